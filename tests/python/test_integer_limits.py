"""Every integer argument at the limits of C's integer types reaches a clear
error or an answer, never a crash.

The calls run in a child process, so that a crash fails the test that shows
it instead of ending the test run. Values that are valid and would only mean
a long run (a huge number of chains, say) are left out of that argument's row.
"""

import json
import subprocess
import sys
import textwrap

import pytest

LIMITS = [-1, 0, 2**31 - 1, 2**31, 2**63 - 1, 2**64]

# A call with `{v}` for the integer under test; every other argument is small
# and valid. The plus state of one qubit: a stabilizer state, so the annealing
# ends at its first step.
PLUS = "np.ones(2, complex) / 2**0.5"
QUIET_ANNEAL = "verbose=False, num_iterations_at_temp=3, cooling_rate=0.5"
CALLS = {
    "run_sa_pauli_expansion n_orig, empty target": f"vc.run_sa_pauli_expansion(np.array([], complex), {{v}}, 2, 3, [])",
    "run_sa_pauli_expansion n_orig": f"vc.run_sa_pauli_expansion({PLUS}, {{v}}, 2, 1, [], {QUIET_ANNEAL})",
    "run_sa_pauli_expansion p_prime": f"vc.run_sa_pauli_expansion({PLUS}, 1, {{v}}, 1, [], {QUIET_ANNEAL})",
    "run_sa_pauli_expansion k_subset_size": f"vc.run_sa_pauli_expansion({PLUS}, 1, 2, {{v}}, [], {QUIET_ANNEAL})",
    "run_sa_pauli_expansion fixed_dimension": f"vc.run_sa_pauli_expansion({PLUS}, 1, 2, 1, [], fixed_dimension={{v}}, {QUIET_ANNEAL})",
    "run_sa_pauli_expansion seed": f"vc.run_sa_pauli_expansion({PLUS}, 1, 2, 1, [], seed={{v}}, {QUIET_ANNEAL})",
    "run_sa_pauli_expansion num_iterations_at_temp": f"vc.run_sa_pauli_expansion({PLUS}, 1, 2, 1, [], verbose=False, num_iterations_at_temp={{v}})",
    "max_stabilizer_fidelity n": f"vc.max_stabilizer_fidelity({PLUS}, {{v}}, 2, verbose=False)",
    "max_stabilizer_fidelity d": f"vc.max_stabilizer_fidelity({PLUS}, 1, {{v}}, verbose=False)",
    "closest_stabilizer_state n": f"vc.closest_stabilizer_state({PLUS}, {{v}}, 2, verbose=False)",
    "closest_stabilizer_state d": f"vc.closest_stabilizer_state({PLUS}, 1, {{v}}, verbose=False)",
    "closest_stabilizer_state threads": f"vc.closest_stabilizer_state({PLUS}, 1, 2, verbose=False, threads={{v}})",
    "apply_random_pauli_string n": "vc.apply_random_pauli_string(np.ones(2, complex), {v}, 2)",
    "apply_random_pauli_string n, empty state": "vc.apply_random_pauli_string(np.array([], complex), {v}, 2)",
    "apply_random_pauli_string p": "vc.apply_random_pauli_string(np.ones(2, complex), 1, {v})",
    "apply_random_pauli_string seed": "vc.apply_random_pauli_string(np.ones(2, complex), 1, 2, seed={v})",
    "stabilizer_extent n": f"vc.stabilizer_extent({PLUS}, {{v}}, 2, verbose=False)",
    "stabilizer_extent threads": f"vc.stabilizer_extent({PLUS}, 1, 2, verbose=False, threads={{v}})",
    "pursue_decomposition k": f"vc.pursue_decomposition({PLUS}, 1, 2, {{v}}, verbose=False)",
    "fidelity jobs n": "vc._core._max_stabilizer_fidelity_jobs({v}, 2)",
    "fidelity jobs d": "vc._core._max_stabilizer_fidelity_jobs(1, {v})",
    "fidelity range first": f"vc._core._max_stabilizer_fidelity_range({PLUS}, 1, 2, {{v}}, 1)",
    "fidelity range last": f"vc._core._max_stabilizer_fidelity_range({PLUS}, 1, 2, 0, {{v}})",
    "fidelity range threads": f"vc._core._max_stabilizer_fidelity_range({PLUS}, 1, 2, 0, 1, threads={{v}})",
    "closest jobs n": "vc._core._closest_stabilizer_state_jobs({v}, 2)",
    "closest jobs d": "vc._core._closest_stabilizer_state_jobs(1, {v})",
    "closest range first": f"vc._core._closest_stabilizer_state_range({PLUS}, 1, 2, {{v}}, 1)",
    "closest range last": f"vc._core._closest_stabilizer_state_range({PLUS}, 1, 2, 0, {{v}})",
    "top states count": f"vc._core._top_stabilizer_states_range({PLUS}, 1, 2, 0, 1, count={{v}})",
    "top states n": f"vc._core._top_stabilizer_states_range({PLUS}, {{v}}, 2, 0, 1, count=1)",
    "describe top states job": f"vc._core._describe_top_stabilizer_states({PLUS}, 1, 2, [({{v}}, 0)])",
    "describe top states phase": f"vc._core._describe_top_stabilizer_states({PLUS}, 1, 2, [(0, {{v}})])",
}
# Valid and long: this many chains would run for years, as asked.
LONG_RUNS = {("run_sa_pauli_expansion num_chains", 2**31 - 1)}
CALLS["run_sa_pauli_expansion num_chains"] = f"vc.run_sa_pauli_expansion({PLUS}, 1, 2, 1, [], num_chains={{v}}, {QUIET_ANNEAL})"

CHILD = textwrap.dedent(
    """
    import json, sys
    import numpy as np
    import velmar_core as vc
    for name, call in json.loads(sys.argv[1]):
        try:
            eval(call)
            outcome = "answer"
        except (ValueError, TypeError, OverflowError) as error:
            text = str(error)
            # A clear error: one sentence, or the binding's account of the types it takes.
            outcome = "error" if text.endswith(".") or "incompatible function arguments" in text else repr(error)
        except Exception as error:
            outcome = repr(error)
        print(json.dumps([name, outcome]), flush=True)
    """
)


@pytest.mark.parametrize("name", sorted(CALLS))
def test_integer_limits_reach_a_clear_error_or_an_answer(name):
    calls = [(f"{name} = {v}", CALLS[name].format(v=v)) for v in LIMITS if (name, v) not in LONG_RUNS]
    child = subprocess.run([sys.executable, "-c", CHILD, json.dumps(calls)], capture_output=True, text=True,
                           timeout=600)
    outcomes = dict(json.loads(line) for line in child.stdout.splitlines())
    crashed = [call for call, _ in calls if call not in outcomes]
    assert child.returncode == 0 and not crashed, (
        f"exit {child.returncode} at {crashed[:1]}: {child.stderr[-2000:]}")
    unclear = {call: outcome for call, outcome in outcomes.items() if outcome not in ("answer", "error")}
    assert not unclear, unclear
