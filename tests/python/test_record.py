"""Seeded results of the four functions, recorded exactly.

Every case below is run and its results (every double as a hex float, every
integer, every string) are hashed; record.json holds the hashes. A change to
the core that moves a single bit of a result fails the case that shows it.
After a deliberate change of results, rewrite the record with

    .venv/bin/python tests/python/test_record.py

and say in the commit which cases changed and why.
"""

import hashlib
import json
import math
import pathlib
import sys

import numpy as np
import pytest

import velmar_core as vc
from velmar_core import _core

RECORD = pathlib.Path(__file__).with_name("record.json")

# A short schedule keeps each run to a few thousand steps; every other
# setting is at its default unless the case is about it.
SHORT = dict(num_iterations_at_temp=60, cooling_rate=0.8, min_temperature=1e-4)


def random_state(seed, length):
    """A normal complex vector of unit norm, the same bits on every machine:
    its norm's sum is rounded once, where np.linalg.norm's BLAS kernel, chosen
    by the processor, sums in an order of its own."""
    rng = np.random.default_rng(seed)
    real = rng.normal(size=length)
    imag = rng.normal(size=length)
    norm = math.sqrt(math.fsum(np.concatenate([real, imag]) ** 2))
    state = np.empty(length, complex)
    state.real = real / norm
    state.imag = imag / norm
    return state


def t_power(n):
    t = np.array([1.0, np.exp(1j * np.pi / 4)]) / np.sqrt(2.0)
    state = np.ones(1, complex)
    for _ in range(n):
        state = np.kron(state, t)
    return state


def anneal(target, n, p, k, basis=(), **settings):
    k_out, basis_out, coefficients, error, cost, trace = vc.run_sa_pauli_expansion(
        target, n, p, k, list(basis), **{**SHORT, **settings}
    )
    return [k_out, basis_out, coefficients, error, cost,
            [sorted(row.items()) for row in trace]]


def fit(seed, n, k, dependent=None, **tolerances):
    rng = np.random.default_rng(seed)
    columns = [rng.normal(size=n) + 1j * rng.normal(size=n) for _ in range(k)]
    if dependent == "duplicate":
        columns[-1] = columns[0].copy()
    elif dependent == "zero":
        columns[-1] = np.zeros(n, complex)
    return list(vc.least_squares_solve(rng.normal(size=n) + 1j * rng.normal(size=n), columns, **tolerances))


def fidelity(target, n, d):
    result = vc.max_stabilizer_fidelity(target, n, d)
    return [result[key] for key in ("f_max", "extent_lb", "total_states", "f_max_per_k", "states_per_k")]


CASES = {
    "anneal T^3 qubits k=4": lambda: anneal(t_power(3), 3, 2, 4, seed=7),
    "anneal qubits k=3 traced": lambda: anneal(random_state(1, 8), 3, 2, 3, seed=11, enable_tracing=True),
    "anneal qutrits k=3 traced": lambda: anneal(random_state(2, 9), 2, 3, 3, seed=5, enable_tracing=True),
    "anneal p=5 k=3": lambda: anneal(random_state(3, 25), 2, 5, 3, seed=3),
    "anneal qubits three chains": lambda: anneal(random_state(4, 16), 4, 2, 3, seed=13, num_chains=3),
    "anneal qutrits two chains traced": lambda: anneal(random_state(5, 9), 2, 3, 2, seed=17, num_chains=2,
                                                       enable_tracing=True),
    "anneal k above length (SVD path)": lambda: anneal(random_state(6, 4), 2, 2, 6, seed=19),
    "anneal fixed dimension": lambda: anneal(random_state(7, 27), 3, 3, 3, seed=23, fixed_dimension=2),
    "anneal clifford moves": lambda: anneal(random_state(8, 16), 4, 2, 3, seed=29, clifford_ratio=0.3),
    "anneal real qubit moves": lambda: anneal(t_power(3).real.astype(complex), 3, 2, 3, seed=31,
                                              use_real_qubit_moves=True),
    "anneal given basis": lambda: anneal(random_state(9, 8), 3, 2, 2,
                                         [random_state(10, 8), random_state(11, 8)], seed=37),
    "fit tall": lambda: [fit(s, 16, 5) for s in range(5)],
    "fit square": lambda: [fit(s, 6, 6) for s in range(5)],
    "fit wide (SVD path)": lambda: [fit(s, 4, 7) for s in range(5)],
    "fit duplicate column": lambda: [fit(s, 8, 3, "duplicate") for s in range(3)],
    "fit zero column": lambda: [fit(s, 8, 3, "zero") for s in range(3)],
    "fit tolerances": lambda: [fit(s, 9, 3, rtol=0.5, atol=0.1) for s in range(3)],
    "projector qubits": lambda: [list(vc.apply_random_pauli_string(random_state(s, 32), 5, 2, seed=s))
                                 for s in range(6)],
    "projector qubits even Y": lambda: [list(vc.apply_random_pauli_string(random_state(s, 16), 4, 2, seed=s,
                                                                           even_y_constraint=True))
                                        for s in range(6)],
    "projector qutrits": lambda: [list(vc.apply_random_pauli_string(random_state(s, 81), 4, 3, seed=s))
                                  for s in range(6)],
    "projector p=5": lambda: [list(vc.apply_random_pauli_string(random_state(s, 25), 2, 5, seed=s))
                              for s in range(6)],
    "fidelity qubits n=3": lambda: fidelity(random_state(12, 8), 3, 2),
    "fidelity T^3": lambda: fidelity(t_power(3), 3, 2),
    "fidelity qutrits n=2": lambda: fidelity(random_state(13, 9), 2, 3),
    "fidelity p=5 n=1": lambda: fidelity(random_state(14, 5), 1, 5),
}


def canonical(value):
    """An exact text of a result: hex floats, so that equal text means equal bits."""
    if isinstance(value, (bool, np.bool_)):
        return repr(bool(value))
    if isinstance(value, (int, np.integer)):
        return str(int(value))
    if isinstance(value, (float, np.floating)):
        return float(value).hex()
    if isinstance(value, (complex, np.complexfloating)):
        return f"({complex(value).real.hex()},{complex(value).imag.hex()})"
    if isinstance(value, str):
        return repr(value)
    if isinstance(value, np.ndarray):
        return canonical(value.tolist())
    if isinstance(value, (list, tuple)):
        return "[" + ",".join(canonical(v) for v in value) + "]"
    raise TypeError(f"no canonical text for {type(value).__name__}")


def digest(case):
    return hashlib.sha256(canonical(CASES[case]()).encode()).hexdigest()


def build():
    """What the last bits of a fit depend on (docs/reproducibility.md): Eigen's
    version, and how many complex numbers its reductions add at once."""
    return {"eigen": _core._eigen_version, "complex_packet_size": _core._complex_packet_size}


def differing_build():
    made_with = json.loads(RECORD.read_text())["build"]
    if made_with != build():
        return f"the record was made with {made_with}, this build has {build()}"
    return None


@pytest.mark.skipif(differing_build() is not None, reason=str(differing_build()))
@pytest.mark.parametrize("case", sorted(CASES))
def test_results_match_the_record(case):
    recorded = json.loads(RECORD.read_text())["cases"]
    assert case in recorded, f"case {case!r} is not in the record"
    assert digest(case) == recorded[case], f"case {case!r} changed"


if __name__ == "__main__":
    record = {"build": build(), "cases": {case: digest(case) for case in sorted(CASES)}}
    RECORD.write_text(json.dumps(record, indent=1) + "\n")
    print(f"wrote {len(CASES)} cases to {RECORD}", file=sys.stderr)
