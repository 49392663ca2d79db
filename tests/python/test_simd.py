"""The instruction set of the searches' kernels and the updated fit's
products: chosen at import, narrowed by VELMAR_SIMD, and giving the same
results whichever it is."""

import json
import os
import subprocess
import sys

import pytest

import velmar_core as vc

SETS = ("baseline", "avx2", "avx512")

# Searches whose results are printed exactly: fidelities as hex floats, the
# witnesses and the counts. Random targets of 5 and 6 qubits, 3 qutrits and 2
# ququints cover the quarter transform (its coordinates swept in pairs and
# fused into the fidelities, which the sets do at different coordinates), the
# radix-3 one and the direct DFT, runs side by side; the whole search of 6
# qubits would take minutes, so it has the closest-state search only.
SEARCHES = """
import json, sys
import numpy as np
import velmar_core as vc

def state(seed, length):
    rng = np.random.default_rng(seed)
    v = rng.normal(size=length) + 1j * rng.normal(size=length)
    return v / np.linalg.norm(v)

out = {"set": vc.simd_target()}
for n, d in ((5, 2), (6, 2), (3, 3), (2, 5)):
    target = state(n * 10 + d, d**n)
    # One thread: with more, the count of states pruned depends on timing.
    c = vc.closest_stabilizer_state(target, n, d, threads=1, verbose=False)
    out[f"{n},{d}"] = {
        "closest": [float(f).hex() for f in c["f_max_per_k"]],
        "states": list(c["states_per_k"]),
        "evaluated": c["states_evaluated"],
        "witness": repr(c["description"]),
        "amplitudes": [[float(a.real).hex(), float(a.imag).hex()] for a in c["state"]],
    }
    if n < 6:
        m = vc.max_stabilizer_fidelity(target, n, d, verbose=False)
        out[f"{n},{d}"]["whole"] = [float(f).hex() for f in m["f_max_per_k"]]
# Annealing chains with the updated fit, whose products over its factor run on
# the set too: every cost of the trace steers the chain, so the trace, the
# basis and its coefficients differ if one product rounds differently.
chains = []
for n, d, k in ((5, 2, 6), (3, 3, 5)):
    target = state(n * 10 + d + 1, d**n)
    r = vc.run_sa_pauli_expansion(target, n, d, k, [], num_iterations_at_temp=200, cooling_rate=0.6,
                                  min_temperature=1e-3, seed=7, fit="update", enable_tracing=True,
                                  verbose=False, two_func_perturb_prob=0.3, random_replace_prob=0.05)
    chains.append({
        "costs": [float(c).hex() for c in r[3:5]],
        "trace": [repr(row) for row in r[5]],  # floats as repr, which round-trips
        "basis": [[float(a.real).hex(), float(a.imag).hex()] for b in r[1] for a in b],
        "coefficients": [[float(a.real).hex(), float(a.imag).hex()] for a in r[2]],
    })
out["updated fit"] = chains
json.dump(out, sys.stdout)
"""


def run_searches(named):
    env = {key: value for key, value in os.environ.items() if key != "VELMAR_SIMD"}
    if named is not None:
        env["VELMAR_SIMD"] = named
    done = subprocess.run([sys.executable, "-c", SEARCHES], env=env, capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


@pytest.fixture(scope="module")
def widest():
    """What this processor runs at most: the choice without VELMAR_SIMD."""
    return run_searches(None)


def test_the_widest_set_is_chosen_without_the_variable(widest):
    assert widest["set"] in SETS
    # This process was started the same way unless the variable was set.
    if "VELMAR_SIMD" not in os.environ:
        assert vc.simd_target() == widest["set"]


@pytest.mark.parametrize("named", [*SETS, "sse9"])
def test_every_set_gives_the_widest_sets_results(named, widest):
    found = run_searches(named)
    # A set the processor lacks, or a name of none, leaves the widest.
    ranks = {s: i for i, s in enumerate(SETS)}
    expected = named if named in ranks and ranks[named] <= ranks[widest["set"]] else widest["set"]
    assert found["set"] == expected
    for key in ("5,2", "3,3", "updated fit"):
        assert found[key] == widest[key], f"{found['set']} against {widest['set']} at n,d = {key}"
