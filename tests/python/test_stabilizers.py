"""The stabilizer-state tools against an exhaustive enumeration of every
stabilizer state of a few qudits, each written once in canonical form."""

import functools
import itertools
import math
import re

import numpy as np
import pytest

import velmar_core
from velmar_core import (
    format_ket,
    is_stabilizer_state,
    stabilizer_description,
    stabilizer_generators,
    stabilizer_state,
    verify_decomposition,
)

SIZES = [(1, 2), (2, 2), (3, 2), (1, 3), (2, 3), (1, 5)]


def amplitudes(d, n, p):
    """The state a description stands for, point by point."""
    k, period = d["k"], 4 if p == 2 else p
    state = np.zeros(p**n, complex)
    for t in itertools.product(range(p), repeat=k):
        x = [(d["offset"][c] + sum(t[r] * d["basis"][r][c] for r in range(k))) % p for c in range(n)]
        pairs = sum(c * t[a] * t[b] for c, (a, b) in zip(d["cross"], itertools.combinations(range(k), 2)))
        if p == 2:
            s = 2 * sum(l * ti for l, ti in zip(d["linear"], t)) + 2 * pairs + sum(w * ti for w, ti in zip(d["quarter"], t))
        else:
            s = sum(l * ti + q * ti * ti for l, q, ti in zip(d["linear"], d["diagonal"], t)) + pairs
        state[sum(digit * p ** (n - 1 - c) for c, digit in enumerate(x))] += np.exp(2j * np.pi * s / period)
    return state / np.sqrt(p**k)


@functools.cache
def canonical_descriptions(n, p):
    """Every stabilizer state once: reduced row-echelon bases, offsets 0 on the
    pivots, and the coefficient ranges of the canonical form."""
    out = []
    for k in range(n + 1):
        for pivots in itertools.combinations(range(n), k):
            free_cells = [(r, c) for r in range(k) for c in range(pivots[r] + 1, n) if c not in pivots]
            free_columns = [c for c in range(n) if c not in pivots]
            for fill in itertools.product(range(p), repeat=len(free_cells)):
                basis = [[int(c == pivots[r]) for c in range(n)] for r in range(k)]
                for (r, c), v in zip(free_cells, fill):
                    basis[r][c] = v
                for shift in itertools.product(range(p), repeat=len(free_columns)):
                    offset = [0] * n
                    for c, v in zip(free_columns, shift):
                        offset[c] = v
                    pairs = k * (k - 1) // 2
                    if p == 2:
                        phases = [([0] * k, [0] * k, list(c), list(w))
                                  for c in itertools.product(range(2), repeat=pairs)
                                  for w in itertools.product(range(4), repeat=k)]
                    else:
                        phases = [(list(l), list(q), list(c), [0] * k)
                                  for l in itertools.product(range(p), repeat=k)
                                  for q in itertools.product(range(p), repeat=k)
                                  for c in itertools.product(range(p), repeat=pairs)]
                    for linear, diagonal, cross, quarter in phases:
                        out.append({"k": k, "offset": offset, "basis": basis, "linear": linear,
                                    "diagonal": diagonal, "cross": cross, "quarter": quarter})
    return out


def without_phase(d):
    return {key: value for key, value in d.items() if key != "phase"}


@pytest.mark.parametrize("n, p", SIZES)
def test_every_stabilizer_state_is_accepted_and_described_canonically(n, p):
    rng = np.random.default_rng(n * 10 + p)
    descriptions = canonical_descriptions(n, p)
    states = np.array([amplitudes(d, n, p) for d in descriptions])
    # The enumeration holds the known number of stabilizer states, pairwise
    # distinct even up to a global phase: so one state, one description.
    assert len(states) == p**n * math.prod(p**i + 1 for i in range(1, n + 1))
    overlaps = np.abs(states.conj() @ states.T) - np.eye(len(states))
    assert overlaps.max() < 1 - 1e-6
    for i, (d, state) in enumerate(zip(descriptions, states)):
        phase = rng.uniform(-np.pi, np.pi)
        psi = np.exp(1j * phase) * state
        assert is_stabilizer_state(psi, n, p)
        found = stabilizer_description(psi, n, p)
        assert without_phase(found) == d
        assert abs(np.exp(1j * found["phase"]) - np.exp(1j * phase)) < 1e-9
        assert np.abs(np.exp(1j * found["phase"]) * stabilizer_state(found, n, p) - psi).max() < 1e-12
        if i % 5:
            continue
        # A change far above atol of one amplitude, then renormalised, is
        # caught (one that is not a global phase: off the support for k = 0).
        bent = psi.copy()
        where = np.flatnonzero(state == 0) if d["k"] == 0 else np.arange(p**n)
        bent[rng.choice(where)] += 1e-6 * np.exp(1j * rng.uniform(0, 2 * np.pi))
        assert not is_stabilizer_state(bent / np.linalg.norm(bent), n, p)
        assert is_stabilizer_state(psi + 1e-12, n, p)


@pytest.mark.parametrize("n, p", SIZES)
def test_any_description_of_a_state_gives_its_canonical_one(n, p):
    """Bases in any order and echelon form, offsets anywhere in the subspace,
    coefficients out of range: the state's description is one of the
    canonical ones, and rebuilds the state."""
    rng = np.random.default_rng(7 * n + p)
    canonical = canonical_descriptions(n, p)
    seen = 0
    while seen < 40:
        k = int(rng.integers(n + 1))
        d = {"k": k, "offset": rng.integers(-p, 2 * p, n).tolist(), "basis": rng.integers(0, p, (k, n)).tolist()}
        for key, length in [("linear", k), ("diagonal", k), ("cross", k * (k - 1) // 2), ("quarter", k)]:
            d[key] = rng.integers(-8, 8, length).tolist()
        rows = np.array(d["basis"], int).reshape(k, n)
        if len({tuple(np.array(t, int) @ rows % p) for t in itertools.product(range(p), repeat=k)}) < p**k:
            continue  # dependent rows
        state = amplitudes(d, n, p)
        seen += 1
        assert np.abs(stabilizer_state(d, n, p) - state).max() < 1e-12
        found = stabilizer_description(state, n, p)
        assert without_phase(found) in canonical
        assert np.abs(np.exp(1j * found["phase"]) * stabilizer_state(found, n, p) - state).max() < 1e-12


ZETA = np.exp(2j * np.pi / 9)
W3 = np.exp(2j * np.pi / 3)
T = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
CCZ = np.ones(8, complex)
CCZ[7] = -1
CS = np.array([1, 1, 1, 1j])
NOT_STABILIZER = {
    "T state": (T, 1, 2),
    "T x |0>": (np.kron(T, [1, 0]), 2, 2),
    "CS|++> (odd pair phase)": (CS / 2, 2, 2),
    "CCZ|+++> (cubic phase)": (CCZ / np.sqrt(8), 3, 2),
    "unequal moduli": (np.array([np.sqrt(0.3), np.sqrt(0.7)]), 1, 2),
    "support of 4 points, not affine": (np.array([1, 1, 1, 0, 1, 0, 0, 0]) / 2, 3, 2),
    "support of 3 points (W)": (np.array([0, 1, 1, 0, 1, 0, 0, 0]) / np.sqrt(3), 3, 2),
    "twice a stabilizer state": (np.array([2, 0]), 1, 2),
    "zero": (np.zeros(4), 2, 2),
    "qutrit strange state": (np.array([0, 1, -1]) / np.sqrt(2), 1, 3),
    "qutrit T state": (np.array([1, ZETA, ZETA**-1]) / np.sqrt(3), 1, 3),
    "qutrit Norrell state": (np.array([-1, 2, -1]) / np.sqrt(6), 1, 3),
    "qutrit support of 3 points, not affine": (np.array([1, 1, 0, 0, 0, 1, 0, 0, 0]) / np.sqrt(3), 2, 3),
    "qutrit cubic phase w^(t0^2 t1)": (
        np.array([W3 ** (a * a * b) for a in range(3) for b in range(3)]) / 3, 2, 3),
    "ququint phase w^(t^3)": (np.exp(2j * np.pi * np.arange(5) ** 3 / 5) / np.sqrt(5), 1, 5),
}


@pytest.mark.parametrize("name", NOT_STABILIZER)
def test_other_states_are_rejected(name):
    state, n, p = NOT_STABILIZER[name]
    assert not is_stabilizer_state(state, n, p)
    with pytest.raises(ValueError, match=r"^state is not a stabilizer state\.$"):
        stabilizer_description(state, n, p)
    if p == 2:
        with pytest.raises(ValueError, match=r"^state is not a stabilizer state\.$"):
            stabilizer_generators(state, n)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: is_stabilizer_state(np.ones(3), 2, 2), "p**n amplitudes"),
        (lambda: is_stabilizer_state(np.ones((2, 2)), 2, 2), "p**n amplitudes"),
        (lambda: is_stabilizer_state(np.ones(4), 1, 4), "p must be a prime"),
        (lambda: stabilizer_state({"k": 2, "offset": [0, 0], "basis": [[1, 1], [2, 2]], "linear": [0, 0],
                                   "diagonal": [0, 0], "cross": [0], "quarter": [0, 0]}, 2, 3),
         "linearly independent"),
        (lambda: stabilizer_state({"k": 1, "offset": [0, 0], "basis": [[1, 1]], "linear": [0],
                                   "diagonal": [0], "cross": [0], "quarter": [0]}, 2, 3),
         "cross must hold 0 integers"),
        (lambda: verify_decomposition(np.ones(2), [np.ones(2)], [1, 2], 1, 2), "same length"),
        (lambda: verify_decomposition(np.zeros(2), [np.ones(2)], [1], 1, 2), "target must be nonzero."),
        (lambda: format_ket(np.array([0.6, 0.8]), 1, 2), "equal moduli"),
        # Non-finite amplitudes are no stabilizer state nor anything else.
        (lambda: is_stabilizer_state(np.array([1, np.nan]), 1, 2), "state must contain only finite values."),
        (lambda: is_stabilizer_state(np.array([np.inf, 0]), 1, 2), "state must contain only finite values."),
        (lambda: stabilizer_generators(np.array([np.inf, 0]), 1), "state must contain only finite values."),
        (lambda: stabilizer_description(np.array([1, np.nan]), 1, 2), "state must contain only finite values."),
        (lambda: format_ket(np.array([1, np.nan]) / np.sqrt(2), 1, 2), "state must contain only finite values."),
        (lambda: verify_decomposition(np.ones(2), [np.array([np.inf, 0])], [1], 1, 2),
         "state must contain only finite values."),
        (lambda: verify_decomposition(np.ones(2), [np.ones(2)], [np.nan], 1, 2),
         "coefficients must contain only finite values."),
        # Settings that used to pass unchecked.
        (lambda: is_stabilizer_state(np.array([1, 0]), 1, 2, atol=np.nan), "atol must be a non-negative finite number."),
        (lambda: is_stabilizer_state(np.array([1, 0]), 1, 2, atol=-1.0), "atol must be a non-negative finite number."),
        (lambda: stabilizer_state({"k": 0, "offset": [0.5], "basis": [], "linear": [], "diagonal": [], "cross": [],
                                   "quarter": []}, 1, 2), "offset must hold integers."),
        # The length is checked before p and p**n, which could cost minutes.
        (lambda: is_stabilizer_state(np.ones(2), 1, 2**61 - 1), "p**n amplitudes"),
        (lambda: is_stabilizer_state(np.ones(2), 10**11, 2), "p**n amplitudes"),
                (lambda: stabilizer_state({"k": 0, "offset": [0] * 64, "basis": [], "linear": [], "diagonal": [],
                                   "cross": [], "quarter": []}, 64, 2),
         "p**n is too large: 2**64 amplitudes do not fit in this machine's memory."),
    ],
)
def test_bad_arguments_raise_value_error(call, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        call()


def test_a_description_missing_a_key_is_told_by_name():
    for key in ["k", "offset", "quarter"]:
        partial = {name: value for name, value in ONE_QUBIT_ZERO.items() if name != key}
        with pytest.raises(ValueError, match=f"^a stabilizer description must have the key '{key}'\\.$"):
            stabilizer_state(partial, 1, 2)


ONE_QUBIT_ZERO = {"k": 0, "offset": [0], "basis": [], "linear": [], "diagonal": [], "cross": [], "quarter": []}
NO_QUDITS = {"k": 0, "offset": [], "basis": [], "linear": [], "diagonal": [], "cross": [], "quarter": []}


@pytest.mark.parametrize("p", [2, 3])
def test_no_qudits_are_one_amplitude_whose_one_stabilizer_state_is_one(p):
    # The rule of every function but the annealing: n >= 0.
    scalar = np.array([0.6 - 0.8j])
    assert stabilizer_state(NO_QUDITS, 0, p).tolist() == [1]
    assert is_stabilizer_state(scalar, 0, p)
    assert stabilizer_description(scalar, 0, p) == dict(NO_QUDITS, phase=pytest.approx(np.angle(scalar[0])))
    assert format_ket(scalar, 0, p) == "1.0000 * (+|>)"
    assert verify_decomposition(scalar, [np.ones(1)], scalar, 0, p).relative_residual == 0
    if p == 2:
        assert stabilizer_generators(scalar, 0) == []
    with pytest.raises(ValueError, match=r"^n must be non-negative\.$"):
        is_stabilizer_state(scalar, -1, p)


PAULI = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]),
         "Z": np.diag([1, -1])}


@functools.cache
def pauli_matrix(letters):
    """Qubit 0's letter acts on the most significant bit, as np.kron puts it first."""
    return functools.reduce(np.kron, [PAULI[letter] for letter in letters])


@pytest.mark.parametrize("n", [1, 2, 3])
def test_generators_rebuild_the_state(n):
    stim = pytest.importorskip("stim")
    rng = np.random.default_rng(n)
    for d in canonical_descriptions(n, 2):
        psi = np.exp(1j * rng.uniform(0, 2 * np.pi)) * amplitudes(d, n, 2)
        generators = stabilizer_generators(psi, n)
        assert len(generators) == n and all(g[0] in "+-" and len(g) == n + 1 for g in generators)
        # The product of the projectors (1 + g)/2 is the projector onto psi.
        projector = np.eye(2**n)
        for g in generators:
            projector = projector @ (np.eye(2**n) + (1 if g[0] == "+" else -1) * pauli_matrix(g[1:])) / 2
        assert np.abs(projector - np.outer(psi, psi.conj())).max() < 1e-12
        # stim puts qubit 0 in the most significant bit with endian="big".
        rebuilt = stim.Tableau.from_stabilizers([stim.PauliString(g) for g in generators]).to_state_vector(
            endian="big")
        assert abs(np.vdot(rebuilt, psi)) == pytest.approx(1, abs=1e-6)


def test_verify_decomposition_checks_a_search_result_and_an_initial_basis():
    target = np.kron(T, T)
    r = velmar_core.run_sa_pauli_expansion(
        target, 2, 2, 2, [], num_iterations_at_temp=100, cooling_rate=0.8, verbose=False)
    check = verify_decomposition(target, r.basis, r.coefficients, 2, 2)
    assert check.residual_norm == pytest.approx(r.cost, abs=1e-12)
    assert check.is_stabilizer == [True, True]

    # A basis holding the target itself is an exact fit from the start; the
    # search returns it as it is, non-stabilizer state and all.
    zero = np.array([1, 0, 0, 0], complex)
    r = velmar_core.run_sa_pauli_expansion(
        target, 2, 2, 2, [zero, target], num_iterations_at_temp=10, cooling_rate=0.5, verbose=False)
    check = verify_decomposition(target, r.basis, r.coefficients, 2, 2)
    assert check.residual_norm < 1e-9 and r.cost < 1e-9
    assert check.is_stabilizer == [True, False]

    # Scale belongs to the coefficient; a zero state is no stabilizer state.
    plus = np.array([1, 1]) / np.sqrt(2)
    check = verify_decomposition(plus, [3 * plus, np.zeros(2)], [1 / 3, 5], 1, 2)
    assert check == (pytest.approx(0, abs=1e-15), [True, False], pytest.approx(0, abs=1e-15))
    assert verify_decomposition(plus, [plus], [0.5], 1, 2).residual_norm == pytest.approx(0.5)


W5 = np.exp(2j * np.pi / 5)


@pytest.mark.parametrize(
    "state, n, p, global_phase, text",
    [
        (np.kron(T, [1, 0]), 2, 2, True, "0.7071 * (+|00> +e^(ipi/4)|10>)"),
        (1j * np.kron(T, [1, 0]), 2, 2, True, "0.7071 * (+i|00> +e^(i3pi/4)|10>)"),
        (1j * np.kron(T, [1, 0]), 2, 2, False, "0.7071 * (+|00> +e^(ipi/4)|10>)"),
        (np.array([1, np.exp(-1j * np.pi / 4)]) / np.sqrt(2), 1, 2, False, "0.7071 * (+|0> +e^(i7pi/4)|1>)"),
        # Digits of two figures and more are separated by commas.
        (np.eye(11**2)[10 * 11 + 3], 2, 11, False, "1.0000 * (+|10,3>)"),
        (np.eye(37**2)[[36, 36 * 37 + 1]].sum(axis=0) / np.sqrt(2), 2, 37, False, "0.7071 * (+|0,36> +|36,1>)"),
        (np.eye(7**2)[[6, 7 * 6]].sum(axis=0) / np.sqrt(2), 2, 7, False, "0.7071 * (+|06> +|60>)"),
        (np.array([0, -1, -W3, 0, 0, 0, 0, 0, 0]) / np.sqrt(2), 2, 3, False, "0.7071 * (+|01> +w|02>)"),
        (np.array([1, W5**4, W5**3, W5**2, W5]) / np.sqrt(5), 1, 5, True,
         "0.4472 * (+|0> +w^4|1> +w^3|2> +w^2|3> +w|4>)"),
        # Phases off the nice angles print as numbers: the qutrit T state is
        # no stabilizer state and must not print as one.
        (np.exp(2j * np.pi * np.array([0, 1, -1]) / 9) / np.sqrt(3), 1, 3, False,
         "0.5774 * (+|0> +e^(i0.698)|1> +e^(i-0.698)|2>)"),
        (np.array([1, np.exp(0.3j)]) / np.sqrt(2), 1, 2, False, "0.7071 * (+|0> +e^(i0.300)|1>)"),
    ],
)
def test_format_ket(state, n, p, global_phase, text):
    assert format_ket(state, n, p, global_phase=global_phase) == text


def test_verify_decomposition_judges_the_residual_relative_to_the_target():
    # A target of norm 1e-10 and a basis that does not span it: the absolute
    # residual is tiny, the relative one is not.
    t = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
    tiny = 1e-10 * np.kron(t, t)
    check = verify_decomposition(tiny, [np.array([1, 0, 0, 0])], [1e-10 / 2], 2, 2)
    assert check.residual_norm < 1e-9
    assert check.relative_residual == pytest.approx(np.sqrt(3) / 2, rel=1e-12)


# A strong pseudoprime to every prime base up to 41: the Miller-Rabin test the
# package used took it for a prime, and save_decomposition ended in a TypeError.
PSEUDOPRIME = 3317044064679887385961981


@pytest.mark.parametrize(
    "call",
    [
        lambda p, path: velmar_core.save_decomposition(path, np.ones(1), [np.ones(1)], [1.0], 0, p),
        lambda p, path: is_stabilizer_state(np.ones(1), 0, p),
        lambda p, path: stabilizer_description(np.ones(1), 0, p),
        lambda p, path: stabilizer_state({"k": 0, "offset": [], "basis": [], "linear": [], "diagonal": [],
                                          "cross": [], "quarter": []}, 0, p),
        lambda p, path: velmar_core.certify_decomposition([1], [], 0, p),
        lambda p, path: velmar_core.stabilizer_rank([1], 0, p, max_k=1, verbose=False),
        lambda p, path: velmar_core.states.phase_state(p),
    ],
    ids=["save", "is_stabilizer_state", "describe", "stabilizer_state", "certify", "rank", "phase_state"],
)
@pytest.mark.parametrize("p", [PSEUDOPRIME, 2**61 - 1, 2**31])
def test_dimensions_of_2_to_the_31_or_more_are_refused_alike(tmp_path, call, p):
    with pytest.raises(ValueError, match=r"^p must be below 2\*\*31\.$"):
        call(p, tmp_path / "d.json")
    assert not (tmp_path / "d.json").exists()


def test_primality_is_exact_below_2_to_the_31():
    from velmar_core._checks import is_prime

    sieve = np.ones(200_000, bool)
    sieve[:2] = False
    for q in range(2, 448):
        sieve[q * q :: q] = False
    assert [is_prime(q) for q in range(sieve.size)] == sieve.tolist()
    # Strong pseudoprimes to the first bases (2047 to base 2, 1373653 to 2 and 3,
    # 25326001 to 2, 3 and 5), Carmichael numbers, and the primes at the top.
    assert not any(is_prime(q) for q in (2047, 1373653, 25326001, 561, 41041, 2**31 - 3))
    assert is_prime(2**31 - 1) and is_prime(2147483629)


@pytest.mark.parametrize(
    "state, n, p, stabilizer",
    [
        # Full supports, where a table of the k coordinates of every point and
        # of their k^2 / 2 products cost 5.2 GB for 16 MB at 20 qubits.
        (np.full(2**18, 2**-9, complex), 18, 2, True),
        (np.full(2**18, 2**-9, complex) * (-1) ** (np.arange(2**18) % 3 == 0), 18, 2, False),
        (np.full(3**11, 3**-5.5, complex), 11, 3, True),
    ],
    ids=["uniform qubits", "not a stabilizer state", "uniform qutrits"],
)
def test_memory_stays_a_few_times_the_state(state, n, p, stabilizer):
    import tracemalloc

    tracemalloc.start()
    try:
        assert is_stabilizer_state(state, n, p) is stabilizer
        if stabilizer:
            assert stabilizer_description(state, n, p)["k"] == n
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 6 * state.nbytes, peak / state.nbytes
