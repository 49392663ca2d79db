"""Ctrl-C stops a long search within about a second with KeyboardInterrupt."""

import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

PRELUDE = textwrap.dedent(
    """
    import signal, sys, time
    import numpy as np
    import velmar_core as vc
    signal.signal(signal.SIGINT, signal.default_int_handler)
    print("started", flush=True)
    try:
        {call}
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    """
)

# A Haar-random state of 9 qubits: the phase tree cuts little of its
# searches, which last minutes on any machine (a state of few distinct
# moduli, such as a pure phase ramp, takes seconds).
HAAR9 = "vc.states.normalise(np.random.default_rng(9).normal(size=(512, 2)) @ [1, 1j])"
HAAR8 = "vc.states.normalise(np.random.default_rng(8).normal(size=(256, 2)) @ [1, 1j])"
# The magic measures of 20 qubits (2^20 transforms of 2^20 points, hours of
# thread time) and of 12 qutrits (3^12 of 3^12): 16 MB and 8 MB of amplitudes.
HAAR20 = "vc.states.normalise(np.random.default_rng(20).normal(size=(2**20, 2)) @ [1, 1j])"
QUTRITS12 = "vc.states.normalise(np.random.default_rng(12).normal(size=(3**12, 2)) @ [1, 1j])"

# Each of these would run for minutes if left alone.
LONG_CALLS = {
    "annealing, one chain": "vc.run_sa_pauli_expansion(np.ones(64, complex) / 8, 6, 2, 4, [], early_exit_threshold=0.0, num_iterations_at_temp=10**6)",
    "annealing, four chains": "vc.run_sa_pauli_expansion(np.ones(64, complex) / 8, 6, 2, 4, [], early_exit_threshold=0.0, num_iterations_at_temp=10**6, num_chains=4)",
    "exhaustive search": "vc.max_stabilizer_fidelity(np.ones(64, complex) / 8, 6, 2)",
    "closest stabilizer state": f"vc.closest_stabilizer_state({HAAR9}, 9, 2)",
    "closest-state job range": f"vc._core._closest_stabilizer_state_range({HAAR9}, 9, 2, 0, vc._core._closest_stabilizer_state_jobs(9, 2)['jobs'])",
    "superset job range": "vc._core._max_stabilizer_fidelity_range(np.ones(64, complex) / 8, 6, 2, 0, vc._core._max_stabilizer_fidelity_jobs(6, 2)['jobs'])",
    "stabilizer extent": "vc.stabilizer_extent(np.exp(1j * np.arange(128) ** 2), 7, 2, verbose=False)",
    # Ctrl-C reaches the main thread, which waits for tasks on threads of its own.
    "closest state with a checkpoint": f"vc.closest_stabilizer_state({HAAR9}, 9, 2, threads=2, verbose=False, checkpoint=__import__('tempfile').mkdtemp() + '/c.json')",
    # Ctrl-C reaches the main thread, which waits for a search on another.
    "beam pursuit": f"vc.pursue_decomposition({HAAR8}, 8, 2, 3, verbose=False)",
    "top-states job range": f"vc._core._top_stabilizer_states_range({HAAR9}, 9, 2, 0, vc._core._closest_stabilizer_state_jobs(9, 2)['jobs'], count=100)",
    # 65,536 sweeps of 65,537 amplitudes, some 25 s.
    "projector, p = 65537": "vc.apply_random_pauli_string(np.ones(65537, complex), 1, 65537)",
    # Interrupted as often while the solver is still being built, before it
    # can be told to stop: the process must still wait for it and exit cleanly.
    # One call of the core on every thread, and (shown) ranges of blocks on
    # the driver's threads while the main thread draws the progress.
    "stabilizer Renyi entropy": f"vc.stabilizer_renyi_entropy({HAAR20}, 20, 2, verbose=False)",
    "stabilizer Renyi entropy, shown": f"vc.stabilizer_renyi_entropy({HAAR20}, 20, 2)",
    "mana": f"vc.mana({QUTRITS12}, 12, 3, verbose=False)",
    "mana, shown": f"vc.mana({QUTRITS12}, 12, 3)",
    "extent's master problem": "vc.searches.extent_master._interruptible(lambda stop: vc.searches.extent_master._solve_master(np.ones(243, complex), np.vstack([np.eye(243), np.random.default_rng(0).normal(size=(3000, 243))]) + 0j, 1e-9, stop))",
}


@pytest.mark.parametrize("call", LONG_CALLS.values(), ids=LONG_CALLS.keys())
def test_sigint_raises_keyboard_interrupt_promptly(call):
    child = subprocess.Popen(
        [sys.executable, "-c", PRELUDE.replace("{call}", call)],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
    )
    try:
        assert child.stdout.readline().strip() == "started"
        time.sleep(1.0)  # well inside the search
        assert child.poll() is None
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out = child.stdout.readline()
        elapsed = time.monotonic() - sent
        # A solver thread told to stop ends its current iteration before the
        # interpreter exits, cleanly.
        child.wait(timeout=60)
    finally:
        child.kill()
    assert out.strip() == "interrupted"
    # A search looks up about once a second; the bound holds where a loaded
    # machine stretches that second several times, and each call would run
    # on for 25 s (the projector) to minutes had it not looked up.
    assert elapsed < 10
    assert child.returncode == 0


# The same long calls, in this process, through the private question that the
# cluster layer uses to end a cancelled task.
STOPPABLE_CALLS = {
    "annealing": lambda vc, stop: vc._core.run_sa_pauli_expansion(
        np.ones(64, complex) / 8, 6, 2, 4, [], **{**vc._core._annealing_defaults(), "verbose": False,
        "num_iterations_at_temp": 10**6, "early_exit_threshold": 0.0, "trace_columns": False}, _should_stop=stop),
    "closest-state job range": lambda vc, stop: vc._core._closest_stabilizer_state_range(
        eval(HAAR9), 9, 2, 0, vc._core._closest_stabilizer_state_jobs(9, 2)["jobs"], _should_stop=stop),
    "superset job range": lambda vc, stop: vc._core._max_stabilizer_fidelity_range(
        np.ones(64, complex) / 8, 6, 2, 0, vc._core._max_stabilizer_fidelity_jobs(6, 2)["jobs"], _should_stop=stop),
    "top-states job range": lambda vc, stop: vc._core._top_stabilizer_states_range(
        eval(HAAR9), 9, 2, 0, vc._core._closest_stabilizer_state_jobs(9, 2)["jobs"], count=100, _should_stop=stop),
}


@pytest.mark.parametrize("call", STOPPABLE_CALLS.values(), ids=STOPPABLE_CALLS.keys())
def test_should_stop_ends_a_long_call(call):
    import velmar_core as vc

    asked = []

    def stop_at_second_question():
        asked.append(time.monotonic())
        return len(asked) >= 2

    started = time.monotonic()
    with pytest.raises(RuntimeError, match=r"^the search was stopped before it ended\.$"):
        call(vc, stop_at_second_question)
    assert len(asked) == 2
    assert time.monotonic() - started < 4.0

    def broken():
        raise ZeroDivisionError("from the question")

    with pytest.raises(ZeroDivisionError, match="from the question"):
        call(vc, broken)


def test_should_stop_that_never_says_stop_changes_nothing():
    import velmar_core as vc

    # The question comes about once a second: a range of the 9-qubit jobs of
    # full dimension doubles until a search lasts long enough to be asked,
    # whatever the machine's speed (all of them take minutes).
    target = eval(HAAR9)
    jobs = vc._core._closest_stabilizer_state_jobs(9, 2)
    first = jobs["jobs"] - jobs["jobs_per_k"][9]
    end = first + 16
    while True:
        asked = []
        kept = vc._core._closest_stabilizer_state_range(target, 9, 2, first, end, threads=1, _should_stop=lambda: asked.append(1))
        if asked or end == jobs["jobs"]:
            break
        end = min(jobs["jobs"], first + 2 * (end - first))
    assert asked
    plain = vc._core._closest_stabilizer_state_range(target, 9, 2, first, end, threads=1)
    for key in ("jobs", "f_max_per_k", "states_per_k", "states_evaluated", "jobs_pruned"):
        assert kept[key] == plain[key], key
    assert (kept["witness"]["job"], kept["witness"]["phase"]) == (plain["witness"]["job"], plain["witness"]["phase"])


# A rank proof of |T>^3 in batches of 7 sets, its second level stopped by
# Ctrl-C as it keeps its first batch: the kept batch is the one moment the
# child announces, and it waits there for the signal.
RANK_PROOF = textwrap.dedent(
    """
    import signal, sys, time
    import velmar_core as vc
    from velmar_core.searches import rank_record, rank_search
    signal.signal(signal.SIGINT, signal.default_int_handler)
    rank_search._BATCH_AMPLITUDES = 1 << 14
    keeping = rank_record._Record.keep

    def keep_and_wait(record, level):
        keeping(record, level)
        print("kept", level["k"], level["batches"], flush=True)
        time.sleep(600)

    rank_record._Record.keep = keep_and_wait
    try:
        vc.stabilizer_rank(vc.tensor_power(vc.states.T, 3), 3, 2, max_k=3, threads=2, verbose=False,
                           checkpoint=sys.argv[1], checkpoint_seconds=3600)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    """
)


def test_ctrl_c_writes_the_rank_proof_s_last_batch_and_a_resume_completes_it(tmp_path, monkeypatch):
    import velmar_core as vc
    from velmar_core.files import datafile
    from velmar_core.searches import rank_record, rank_search

    path = tmp_path / "rank.json"
    child = subprocess.Popen([sys.executable, "-c", RANK_PROOF, str(path)], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
    try:
        assert child.stdout.readline().split() == ["kept", "2", "1"]
        child.send_signal(signal.SIGINT)
        assert child.stdout.readline().strip() == "interrupted"
        assert child.wait(timeout=60) == 0
    finally:
        child.kill()
    # The timer never came due: only the level's end and the interrupt wrote.
    saved = datafile.read(path, rank_record._CHECKPOINT_KIND, rank_record._CHECKPOINT_VERSION, "rank proof checkpoint")
    assert [level["k"] for level in saved["levels"]] == [1]
    assert (saved["current"]["k"], saved["current"]["batches"], saved["current"]["sets"]) == (2, 1, 7)

    monkeypatch.setattr(rank_search, "_BATCH_AMPLITUDES", 1 << 14)
    kept: list[int] = []
    keeping = rank_record._Record.keep
    monkeypatch.setattr(rank_record._Record, "keep", lambda record, level: (kept.append(level["batches"]),
                                                                            keeping(record, level))[1])
    target = vc.tensor_power(vc.states.T, 3)
    resumed = vc.stabilizer_rank(target, 3, 2, max_k=3, threads=2, verbose=False, checkpoint=path)
    assert kept[0] == 2  # from the batch after the one written
    whole = vc.stabilizer_rank(target, 3, 2, max_k=3, threads=2, verbose=False)
    assert {key: value for key, value in resumed.items() if key not in ("proofs", "elapsed_seconds")} == {
        key: value for key, value in whole.items() if key not in ("proofs", "elapsed_seconds")}
    # But the times, and the states the closest-state search of k = 1 counts,
    # which depend on how its threads prune.
    for a, b in zip(resumed["proofs"], whole["proofs"], strict=True):
        ignored = {"seconds"} | ({"states_evaluated"} if a["k"] == 1 else set())
        assert {key: value for key, value in a.items() if key not in ignored} == {
            key: value for key, value in b.items() if key not in ignored}
