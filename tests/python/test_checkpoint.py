"""Runs killed at random moments resume from their checkpoints to the result of
an uninterrupted run, bit for bit; bad checkpoints are refused and left alone;
two runs on one checkpoint: the second refuses."""

import copy
import itertools
import json
import os
import queue
import random
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import velmar_core
from velmar_core.running import checkpoint, driver, ranges
from velmar_core.searches import fidelity_progress, hunt_progress
from states import t_state_power

ROOT = os.path.dirname(os.path.abspath(__file__))
# Three qudits of dimension 7: 3,584 jobs, about 3 s on one thread.
N, D = 3, 7
TARGET = np.exp(1j * np.arange(D**N) ** 2 / 5) * np.linspace(1, 3, D**N)
# Chain 37 is the first to reach zero.
HUNT = dict(seed=7, cooling_rate=0.9, num_iterations_at_temp=800, clifford_ratio=0.0, fit="qr")

SEARCH_SCRIPT = """
    import numpy as np, velmar_core
    target = np.exp(1j * np.arange({D}**{N}) ** 2 / 5) * np.linspace(1, 3, {D}**{N})
    # Tasks of few states: the run writes often and lasts long enough to be killed.
    r = velmar_core.closest_stabilizer_state(
        target, {N}, {D}, threads=1, verbose=False, checkpoint={path!r}, checkpoint_seconds=0.01,
        states_per_task=20000)
    print(json.dumps(search_bits(r)))
"""

HUNT_SCRIPT = """
    from distributed import Client
    import velmar_core
    from states import t_state_power
    with Client({address!r}) as client:
        hunt = velmar_core.find_decomposition(
            t_state_power(3), 3, 2, 3, client=client, verbose=False, chains_per_task=2, max_chains=60,
            checkpoint={path!r}, checkpoint_seconds=0.1, **{settings!r})
    print(json.dumps(hunt_bits(hunt)))
"""

EXTENT_SCRIPT = """
    import numpy as np, velmar_core
    rng = np.random.default_rng(5)
    target = rng.normal(size={size}) + 1j * rng.normal(size={size})
    r = velmar_core.stabilizer_extent(
        target, {n}, {d}, threads=1, verbose=False, checkpoint={path!r}, checkpoint_seconds=0.01, **{settings!r})
    print(json.dumps(extent_bits(r)))
"""

LOST_SCHEDULER_SCRIPT = """
    from distributed import Client
    import velmar_core
    import numpy as np
    target = np.exp(1j * np.arange({D}**{N}) ** 2 / 5) * np.linspace(1, 3, {D}**{N})
    with Client(scheduler_file={scheduler!r}) as client:
        try:
            velmar_core.closest_stabilizer_state(target, {N}, {D}, client=client, verbose=False,
                                                 states_per_task=20000, checkpoint={path!r}, checkpoint_seconds=0.01)
        except Exception as error:
            print(json.dumps([type(error).__name__, str(error)]), flush=True)
"""

PRELUDE = """
    import json, sys
    sys.path.insert(0, {root!r})
    from test_checkpoint import search_bits, hunt_bits, extent_bits, superset_bits
    from velmar_core.files import datafile as _datafile
    from velmar_core.running import checkpoint as _checkpoint
    _checkpoint.MIN_SECONDS = 0.01  # writes as often as a kill needs, in searches of a second
    if {paced}:
        # Each write shows the progress it saves and waits for the test's word (see Paced).
        _write = _datafile.write

        def _paced_write(path, kind, version, payload, what):
            print("write", json.dumps(payload["progress"]), flush=True)
            sys.stdin.readline()
            _write(path, kind, version, payload, what)

        _datafile.write = _paced_write
"""


# The superset search of five qubits, in tasks of a few milliseconds: seconds.
SUPERSET_N, SUPERSET_D = 5, 2
SUPERSET_TARGET = np.exp(1j * np.arange(SUPERSET_D**SUPERSET_N) ** 2 / 5) * np.linspace(1, 3, SUPERSET_D**SUPERSET_N)
SUPERSET_SCRIPT = """
    import numpy as np, velmar_core
    target = np.exp(1j * np.arange({D}**{N}) ** 2 / 5) * np.linspace(1, 3, {D}**{N})
    r = velmar_core.max_stabilizer_fidelity(target, {N}, {D}, verbose=False, checkpoint={path!r}, checkpoint_seconds=0.01)
    print(json.dumps(superset_bits(r)))
"""


def superset_bits(r):
    return {
        "f_max": r["f_max"].hex(),
        "f_max_per_k": [f.hex() for f in r["f_max_per_k"]],
        "states_per_k": r["states_per_k"],
        "total_states": r["total_states"],
        "extent_lower_bound": r["extent_lower_bound"].hex(),
    }


def search_bits(r):
    """What must not change, as exact text."""
    return {
        "f_max": r["f_max"].hex(),
        "f_max_per_k": [f.hex() for f in r["f_max_per_k"]],
        "states_per_k": r["states_per_k"],
        "extent_lb": r["extent_lb"],
        "description": r["description"],
        "state": r["state"].tobytes().hex(),
    }


def hunt_bits(hunt):
    return {
        "found": hunt.found,
        "chain": hunt.chain,
        "cost": hunt.result.cost.hex(),
        "coefficients": hunt.result.coefficients.tobytes().hex(),
        "basis": [state.tobytes().hex() for state in hunt.result.basis],
    }


def extent_bits(r):
    return {
        **{key: r[key].hex() for key in ("extent", "lower_bound", "upper_bound")},
        **{key: r[key].tobytes().hex() for key in ("coefficients", "basis", "dual")},
        **{key: r[key] for key in ("converged", "descriptions", "iterations", "searches", "columns")},
    }


def source(script, paced=False, **fields):
    return (textwrap.dedent(PRELUDE).format(root=ROOT, paced=paced)
            + textwrap.dedent(script).format(**{"N": N, "D": D, **fields}))


def start(script, **fields):
    return subprocess.Popen(
        [sys.executable, "-c", source(script, **fields)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )


# What a paced run may take to reach its next write or its end: far more
# than it takes on the slowest machine, so a bound on a hang only.
NEVER_SO_LONG = 300


class Paced:
    """A script's run whose every checkpoint write shows the progress it
    saves and then waits for :meth:`release`: the test sees each write before
    it is made and decides whether the run goes on, however fast or loaded
    the machine."""

    def __init__(self, script, **fields):
        self.errors = tempfile.TemporaryFile("w+")
        self.process = subprocess.Popen(
            [sys.executable, "-c", source(script, paced=True, **fields)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors, text=True,
        )
        self._lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self._lines.put(line)
        self._lines.put(None)

    def _line(self):
        try:
            return self._lines.get(timeout=NEVER_SO_LONG)
        except queue.Empty:
            raise AssertionError(f"the run neither wrote nor ended in {NEVER_SO_LONG} s") from None

    def _stderr(self):
        """What the run wrote to standard error, for a failure's message: once it is killed, which no wait can hang."""
        self.process.kill()
        self.process.wait()
        self.errors.seek(0)
        return self.errors.read()

    def next_write(self):
        """The progress the run's next write saves (the run waits for :meth:`release`)."""
        line = self._line()
        assert line is not None and line.startswith("write "), (line, self._stderr())
        return json.loads(line[len("write "):])

    def release(self):
        self.process.stdin.write("\n")
        self.process.stdin.flush()

    def output(self):
        """What the run prints once its call ends (None if it prints nothing), every write let through."""
        while (line := self._line()) is not None and line.startswith("write "):
            self.release()
        return None if line is None else json.loads(line)

    def kill(self):
        self.process.kill()
        self.process.wait()
        self.process.stdin.close()
        self.errors.close()


def progress(path):
    with open(path) as file:
        return json.load(file)["payload"]["progress"]


def saved(path):
    """The progress of the checkpoint at ``path``, read as a run reads it (its checksum checked), or None."""
    from velmar_core.files import datafile as _datafile

    if not os.path.exists(path):
        return None
    return _datafile.read(Path(path), checkpoint._FORMAT, checkpoint._VERSION, checkpoint.WHAT)["progress"]


def run_killed(script, path, finished, kills=3, resume=None, **fields):
    """Runs the script paced (see :class:`Paced`), lets one to three of its
    writes through, kills it with SIGKILL at a random moment before its
    next one, and again, each run resuming from the last one's file; then
    runs it to its end (or calls ``resume()`` instead) and returns its output
    (or what ``resume`` returns).

    A write that would save the search finished is never let through, so
    every kill finds the run unfinished, however fast the machine; and the
    file a kill leaves is whole and holds what the last write let through
    saved, or, killed while writing it, what was there before."""
    moments = random.Random(2026)
    for _ in range(kills):
        kept = [saved(path)]
        run = Paced(script, path=path, **fields)
        try:
            for _ in range(moments.randint(1, 3)):
                pending = run.next_write()
                if finished(pending):
                    break
                run.release()
                kept.append(pending)
            time.sleep(moments.uniform(0.0, 0.3))
        finally:
            run.kill()
        assert saved(path) in kept[-2:]
    if resume is not None:
        return resume()
    process = start(script, path=path, **fields)
    out, err = process.communicate(timeout=NEVER_SO_LONG)
    assert process.returncode == 0, err
    return json.loads(out)


def test_a_search_killed_at_random_moments_resumes_to_the_same_result(tmp_path):
    path = str(tmp_path / "search.json")
    jobs = velmar_core._core._closest_stabilizer_state_jobs(N, D)["jobs"]
    resumed = run_killed(SEARCH_SCRIPT, path, lambda p: p["done"] == [[0, jobs]])
    assert resumed == search_bits(velmar_core.closest_stabilizer_state(TARGET, N, D, verbose=False))
    assert progress(path)["done"] == [[0, jobs]]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["search.json"]  # no lock, no temporary file left


def test_the_superset_search_killed_at_random_moments_resumes_to_the_same_result(tmp_path):
    path = str(tmp_path / "superset.json")
    jobs = velmar_core._core._max_stabilizer_fidelity_jobs(SUPERSET_N, SUPERSET_D)["jobs"]
    resumed = run_killed(SUPERSET_SCRIPT, path, lambda p: p["done"] == [[0, jobs]], N=SUPERSET_N, D=SUPERSET_D)
    plain = velmar_core.max_stabilizer_fidelity(SUPERSET_TARGET, SUPERSET_N, SUPERSET_D, verbose=False)
    assert resumed == superset_bits(plain)
    assert progress(path)["done"] == [[0, jobs]]


@pytest.mark.parametrize("seconds", [0.01, 0.3, 100.0])
def test_a_search_gives_the_same_result_however_its_ranges_are_sized(tmp_path, monkeypatch, seconds):
    """Ranges last about a quarter of checkpoint_seconds, sized by the
    throughput measured as the search runs, so differently each time."""
    monkeypatch.setattr(checkpoint, "MIN_SECONDS", 0.01)
    r = velmar_core.closest_stabilizer_state(
        TARGET, N, D, verbose=False, checkpoint=tmp_path / "c.json", checkpoint_seconds=seconds
    )
    assert search_bits(r) == search_bits(velmar_core.closest_stabilizer_state(TARGET, N, D, verbose=False))


def test_a_hunt_killed_at_random_moments_resumes_to_the_same_chain(client, tmp_path):
    path = str(tmp_path / "hunt.json")
    resumed = run_killed(
        HUNT_SCRIPT, path, lambda p: p["hit"] is not None and p["done"] == [[0, p["hit"]["chain"]]],
        address=client.scheduler.address, settings=HUNT,
    )
    whole = velmar_core.find_decomposition(
        t_state_power(3), 3, 2, 3, client=client, verbose=False, chains_per_task=2, max_chains=60, **HUNT
    )
    assert (whole.found, whole.chain) == (True, 37)
    assert resumed == hunt_bits(whole)


# Five qubits, few columns per pass: seven passes, about 3 s on one thread.
EXTENT_N, EXTENT_D, EXTENT = 5, 2, dict(columns_per_pass=8)


def test_an_extent_killed_at_random_moments_resumes_to_the_same_result(client, tmp_path):
    """Killed locally, finished on the cluster: the two share checkpoints."""
    path = str(tmp_path / "extent.json")
    n, d, size = EXTENT_N, EXTENT_D, EXTENT_D**EXTENT_N
    rng = np.random.default_rng(5)
    target = rng.normal(size=size) + 1j * rng.normal(size=size)
    whole = extent_bits(velmar_core.stabilizer_extent(target, n, d, verbose=False, **EXTENT))
    assert whole["searches"] >= 3
    jobs = velmar_core._core._closest_stabilizer_state_jobs(n, d)["jobs"]

    def finished(passes):
        return len(passes) == whole["searches"] and passes[-1]["done"] == [[0, jobs]]

    def resume():
        assert not finished(progress(path))
        return extent_bits(
            velmar_core.stabilizer_extent(target, n, d, client=client, verbose=False, checkpoint=path, **EXTENT)
        )

    resumed = run_killed(EXTENT_SCRIPT, path, finished, resume=resume, size=size, n=n, d=d, settings=EXTENT)
    assert resumed == whole
    assert finished(progress(path))


def test_cluster_searches_resume_from_a_checkpoint_and_share_the_local_one(client, tmp_path):
    n, d = 2, 5
    target = TARGET[: d**n]
    jobs = velmar_core._core._closest_stabilizer_state_jobs(n, d)["jobs"]
    # A local run stopped half way: its first ranges, as the local driver writes them.
    path = tmp_path / "closest.json"
    half = velmar_core._core._closest_stabilizer_state_range(target, n, d, 0, jobs // 2)
    with checkpoint.opened(path, 60, "closest_stabilizer_state", {"n": n, "p": d, "prune": True}, target) as kept:
        half_done = ranges.SearchProgress(jobs)
        half_done.add(0, jobs // 2, half, velmar_core._core._merge_closest_results)
        kept.update(lambda: fidelity_progress.encoded(half_done))
    remote = velmar_core.closest_stabilizer_state(target, n, d, client=client, verbose=False, checkpoint=path)
    local = velmar_core.closest_stabilizer_state(target, n, d, verbose=False)
    # Equal states_per_k: merged counts would double had the first half run again.
    assert search_bits(remote) == search_bits(local)
    assert progress(path)["done"] == [[0, jobs]]

    path = tmp_path / "superset.json"
    first = velmar_core.max_stabilizer_fidelity(target, n, d, client=client, verbose=False, checkpoint=path)
    again = velmar_core.max_stabilizer_fidelity(target, n, d, client=None, verbose=False, checkpoint=path)
    expected = velmar_core.max_stabilizer_fidelity(target, n, d, verbose=False)
    for r in (first, again):
        assert (r["f_max"], r["f_max_per_k"], r["total_states"]) == (
            expected["f_max"], expected["f_max_per_k"], expected["total_states"])


def test_a_lost_scheduler_ends_the_call_and_a_new_cluster_resumes(client, tmp_path):
    """A scheduler and a worker of their own processes; the scheduler killed
    while a checkpointed search runs on it."""
    from velmar_core.running import dask

    scheduler_file, path = str(tmp_path / "scheduler.json"), str(tmp_path / "search.json")
    cli = [sys.executable, "-m"]
    run = None
    started = [subprocess.Popen(
        cli + ["distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
               "--scheduler-file", scheduler_file], stderr=subprocess.DEVNULL,
    )]
    try:
        started.append(subprocess.Popen(
            cli + ["distributed.cli.dask_worker", "--scheduler-file", scheduler_file, "--host", "127.0.0.1",
                   "--nthreads", "1", "--no-nanny", "--no-dashboard"], stderr=subprocess.DEVNULL,
        ))
        run = Paced(LOST_SCHEDULER_SCRIPT, scheduler=scheduler_file, path=path)
        # A few writes let through, the scheduler killed at a random moment
        # before the next one is: the search cannot end before it, however
        # fast the machine (hundreds of tasks are left, two at a time).
        moments = random.Random(23)
        for _ in range(moments.randint(1, 3)):
            run.next_write()
            run.release()
        time.sleep(moments.uniform(0.0, 0.3))
        os.kill(started[0].pid, signal.SIGKILL)
        # Usually at once; after Dask's 30 s connect timeout if a request to
        # the scheduler had begun as it died. Never a hang (output() bounds
        # the wait).
        outcome = run.output()
    finally:
        if run is not None:
            run.kill()
        for process in reversed(started):
            process.kill()
            process.wait()
    assert outcome == ["ConnectionError", dask._LOST_SCHEDULER]
    jobs = velmar_core._core._closest_stabilizer_state_jobs(N, D)["jobs"]
    assert saved(path)["done"] != [[0, jobs]]
    resumed = velmar_core.closest_stabilizer_state(TARGET, N, D, client=client, verbose=False, checkpoint=path)
    assert search_bits(resumed) == search_bits(velmar_core.closest_stabilizer_state(TARGET, N, D, verbose=False))


@pytest.fixture
def finished(tmp_path):
    """A finished checkpoint of a small search."""
    path = tmp_path / "c.json"
    velmar_core.closest_stabilizer_state(TARGET[:8], 3, 2, verbose=False, checkpoint=path)
    return path


def truncate(path):
    path.write_bytes(path.read_bytes()[:-30])


def flip_a_bit(path):
    # A digit of a fidelity's fraction: still JSON, another number.
    data = bytearray(path.read_bytes())
    at = data.index(b".", data.index(b'"f_max_per_k"')) + 3
    data[at] ^= 1
    path.write_bytes(bytes(data))


def later_format(path):
    document = json.loads(path.read_text())
    document["version"] = 7
    path.write_text(json.dumps(document))


def other_version(path):
    from velmar_core.files import datafile as _datafile

    document = json.loads(path.read_text())
    document["payload"]["package_version"] = "0.0.1"
    document["checksum"] = _datafile.checksum(document["payload"])
    path.write_text(json.dumps(document))


def forged_progress(path):
    from velmar_core.files import datafile as _datafile

    document = json.loads(path.read_text())
    document["payload"]["progress"]["done"] = [[0, 10**9]]
    document["checksum"] = _datafile.checksum(document["payload"])
    path.write_text(json.dumps(document))


BAD = {
    "truncated": (truncate, TARGET[:8], "truncated or damaged"),
    "a bit flipped": (flip_a_bit, TARGET[:8], "checksum does not match"),
    "a later format": (later_format, TARGET[:8], "format version 7, written by a later velmar_core"),
    "another package version": (other_version, TARGET[:8], "written by velmar_core 0.0.1"),
    "forged progress": (forged_progress, TARGET[:8], "is malformed"),
    "another target": (lambda path: None, TARGET[1:9], "belongs to another problem"),
}


@pytest.mark.parametrize("damage, target, reason", BAD.values(), ids=BAD.keys())
def test_a_bad_checkpoint_is_refused_and_left_alone(finished, damage, target, reason):
    damage(finished)
    before = finished.read_bytes()
    with pytest.raises(ValueError, match=reason) as caught:
        velmar_core.closest_stabilizer_state(target, 3, 2, verbose=False, checkpoint=finished)
    assert str(finished) in str(caught.value)
    assert finished.read_bytes() == before


EXTENT_TARGET = t_state_power(3)


def extent_checkpoint(path):
    velmar_core.stabilizer_extent(EXTENT_TARGET, 3, 2, verbose=False, checkpoint=path)


def search_checkpoint(path):
    velmar_core.closest_stabilizer_state(EXTENT_TARGET, 3, 2, verbose=False, checkpoint=path)


def forged_pass(change, index=1):
    """An extent's checkpoint whose pass ``index`` (default the second) was
    changed, its checksum made to match."""

    def make(path):
        from velmar_core.files import datafile as _datafile

        extent_checkpoint(path)
        document = json.loads(path.read_text())
        change(document["payload"]["progress"][index])
        document["checksum"] = _datafile.checksum(document["payload"])
        path.write_text(json.dumps(document))

    return make


BAD_FOR_AN_EXTENT = {
    "another target": (extent_checkpoint, EXTENT_TARGET[::-1], {}, "belongs to another problem"),
    "another tol": (extent_checkpoint, EXTENT_TARGET, {"tol": 1e-4}, "belongs to another problem"),
    "a search's checkpoint": (search_checkpoint, EXTENT_TARGET, {}, "of another search, 'closest_stabilizer_state'"),
    "a pass of another vector": (
        forged_pass(lambda saved: saved.update(vector="0" * 64)), EXTENT_TARGET, {}, "its pass 2 priced another vector"
    ),
    "a state of no phase": (
        forged_pass(lambda saved: saved["partial"]["states"][0].__setitem__(2, 10**12)), EXTENT_TARGET, {},
        "is malformed: a state's phase index is not one of its job's",
    ),
}


@pytest.mark.parametrize("make, target, options, reason", BAD_FOR_AN_EXTENT.values(), ids=BAD_FOR_AN_EXTENT.keys())
def test_an_extent_refuses_a_foreign_checkpoint_and_leaves_it_alone(tmp_path, make, target, options, reason):
    path = tmp_path / "extent.json"
    make(path)
    before = path.read_bytes()
    with pytest.raises(ValueError, match=reason) as caught:
        velmar_core.stabilizer_extent(target, 3, 2, verbose=False, checkpoint=path, **options)
    assert str(path) in str(caught.value)
    assert path.read_bytes() == before


def test_a_second_run_on_a_checkpoint_refuses(tmp_path):
    path = str(tmp_path / "search.json")
    first = Paced(SEARCH_SCRIPT, path=path)
    try:
        first.next_write()  # the first run holds the lock, and waits
        with pytest.raises(ValueError, match="is in use by another run"):
            velmar_core.closest_stabilizer_state(TARGET, N, D, verbose=False, checkpoint=path)
    finally:
        first.kill()
    # The lock dies with its holder.
    r = velmar_core.closest_stabilizer_state(TARGET, N, D, verbose=False, checkpoint=path)
    assert search_bits(r) == search_bits(velmar_core.closest_stabilizer_state(TARGET, N, D, verbose=False))
    assert not os.path.exists(path + ".lock")


@pytest.mark.parametrize("seconds", [0, -1.0, float("nan")])
def test_checkpoint_seconds_must_be_positive(tmp_path, seconds):
    with pytest.raises(ValueError, match="checkpoint_seconds must be positive."):
        velmar_core.closest_stabilizer_state(
            TARGET[:8], 3, 2, verbose=False, checkpoint=tmp_path / "c.json", checkpoint_seconds=seconds
        )
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("seconds", [1e-300, 0.01, 0.999])
def test_checkpoint_seconds_has_a_floor(tmp_path, seconds):
    """Tasks are cut to a quarter of the interval: far shorter ones would spend the run on tiny tasks."""
    with pytest.raises(ValueError, match=r"^checkpoint_seconds must be at least 1\.$"):
        velmar_core.closest_stabilizer_state(
            TARGET[:8], 3, 2, verbose=False, checkpoint=tmp_path / "c.json", checkpoint_seconds=seconds
        )
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("seconds, error", [("5", TypeError), (True, TypeError), (None, TypeError)])
def test_checkpoint_seconds_must_be_a_number(tmp_path, seconds, error):
    with pytest.raises(error, match="checkpoint_seconds must be a real number."):
        velmar_core.closest_stabilizer_state(
            TARGET[:8], 3, 2, verbose=False, checkpoint=tmp_path / "c.json", checkpoint_seconds=seconds
        )
    assert list(tmp_path.iterdir()) == []


# --- Forged files: the claims a checkpoint carries the evidence for are recomputed ---


def forge(path, change):
    """Applies ``change`` to the saved progress and recomputes the checksum,
    as a deliberate forger would."""
    from velmar_core.files import datafile as _datafile

    document = json.loads(path.read_text())
    change(document["payload"]["progress"])
    document["checksum"] = _datafile.checksum(document["payload"])
    path.write_text(json.dumps(document))


@pytest.fixture
def partial_search(tmp_path):
    """A checkpoint of the first 30 of the 51 jobs of a 3-qubit search, its
    witness's fidelity about 0.25 of |target|^2 = 20."""
    from velmar_core import _core

    path = tmp_path / "partial.json"
    layout = _core._closest_stabilizer_state_jobs(3, 2)
    progress = ranges.SearchProgress(layout["jobs"])
    progress.add(0, 30, _core._closest_stabilizer_state_range(TARGET[:8], 3, 2, 0, 30), _core._merge_closest_results)
    with checkpoint.opened(path, 60.0, "closest_stabilizer_state", {"n": 3, "p": 2, "prune": True}, TARGET[:8]) as kept:
        kept.update(lambda: fidelity_progress.encoded(progress))
    return path


def raise_the_witness(progress):
    progress["partial"]["witness"]["fidelity"] = 0.9 * 20
    progress["partial"]["f_max_per_k"][-1] = 0.9 * 20


def set_maxima(value):
    return lambda progress: progress["partial"].update(f_max_per_k=[value] * 4)


def another_state(progress):
    t = t_state_power(3)
    progress["partial"]["witness"]["state"] = [[float(z.real), float(z.imag)] for z in t]


def witness_field(key, value):
    return lambda progress: progress["partial"]["witness"].__setitem__(key, value)


FORGED_SEARCHES = {
    "a witness's fidelity and its maximum raised": (raise_the_witness, "partial.witness.fidelity is 18.0, but"),
    "maxima above the witness": (set_maxima(8.0), r"f_max_per_k holds a fidelity outside \[0, its witness's\]"),
    "a maximum of 1e308": (set_maxima(1e308), r"f_max_per_k holds a fidelity outside"),
    "a negative maximum": (set_maxima(-0.5), r"f_max_per_k holds a fidelity outside"),
    "a witness that is no stabilizer state": (another_state, "partial.witness.state is not the state"),
    "a witness of another job": (
        lambda progress: progress["partial"]["witness"].update(job=9, phase=0), "partial.witness.description is not that"
    ),
    "a witness outside the finished ranges": (witness_field("job", 40), "not a job of the finished ranges"),
    # Phase indices take 128 bits: 2**64 is an integer of the file, but no
    # phase index of this job.
    "a phase of 2**64": (witness_field("phase", 2**64), "partial.witness: a state's phase index is not one of its job's"),
    "a phase of 2**127": (witness_field("phase", 2**127), "partial.witness.phase is not an integer"),
    "a counter of 2**63": (
        lambda progress: progress["partial"].update(states_evaluated=2**63), "partial.states_evaluated is not an integer"
    ),
    "states per dimension": (
        lambda progress: progress["partial"]["states_per_k"].__setitem__(2, 32), "partial.states_per_k are not the states"
    ),
}


@pytest.mark.parametrize("change, reason", FORGED_SEARCHES.values(), ids=FORGED_SEARCHES.keys())
def test_a_forged_search_checkpoint_is_refused_and_left_alone(partial_search, change, reason):
    forge(partial_search, change)
    before = partial_search.read_bytes()
    with pytest.raises(ValueError, match=reason) as caught:
        velmar_core.closest_stabilizer_state(TARGET[:8], 3, 2, verbose=False, checkpoint=partial_search)
    assert str(partial_search) in str(caught.value) and "is malformed" in str(caught.value)
    assert partial_search.read_bytes() == before


def test_an_honest_partial_search_resumes_to_the_uninterrupted_result(partial_search):
    resumed = velmar_core.closest_stabilizer_state(TARGET[:8], 3, 2, verbose=False, checkpoint=partial_search)
    assert search_bits(resumed) == search_bits(velmar_core.closest_stabilizer_state(TARGET[:8], 3, 2, verbose=False))


def test_a_target_changed_during_a_checkpointed_search_changes_nothing(tmp_path, monkeypatch):
    """Another thread rewrites the caller's array once the first range is
    written: the search, and the file, are of the array as it was."""
    import threading

    monkeypatch.setattr(checkpoint, "MIN_SECONDS", 0.01)
    path = tmp_path / "c.json"
    target = TARGET.copy()
    seen = threading.Event()

    def change():
        while not path.exists() and not seen.is_set():
            time.sleep(0.001)
        target[:] = TARGET[::-1]

    changer = threading.Thread(target=change)
    changer.start()
    try:
        r = velmar_core.closest_stabilizer_state(
            target, N, D, threads=3, verbose=False, checkpoint=path, checkpoint_seconds=0.05
        )
    finally:
        seen.set()
        changer.join()
    assert progress(path)["done"] != [], "the search ended before the array was changed"
    expected = velmar_core.closest_stabilizer_state(TARGET, N, D, threads=3, verbose=False)
    assert search_bits(r) == search_bits(expected)
    again = velmar_core.closest_stabilizer_state(TARGET, N, D, threads=3, verbose=False, checkpoint=path)
    assert search_bits(again) == search_bits(expected)


def test_many_finished_ranges_are_added_in_linear_time():
    """A resume adds each range it runs into the list of finished ones, between
    as many saved: a bisection and one splice each, the same few lines of
    Python whatever the list's length, where a list rebuilt at each addition
    runs a line per range. Lines counted, not timed, so that it holds on a
    machine of any speed and load."""

    def lines_to_add(count):
        progress = ranges.SearchProgress(2 * count, [[2 * j, 2 * j + 1] for j in range(count)], {"x": 0})
        pending = progress.pending()
        lines = 0

        def counted(frame, event, arg):
            nonlocal lines
            lines += event == "line"
            return counted

        sys.settrace(counted)
        try:
            for first, last in pending:
                progress.add(first, last, {"x": 0}, lambda parts: parts[0])
            done = progress.done
        finally:
            sys.settrace(None)
        assert len(pending) == count and done == [[0, 2 * count]]
        return lines

    small, large = lines_to_add(2000), lines_to_add(8000)
    assert large <= 4 * small + 100, (small, large)


def pass_states(change, index=1):
    return forged_pass(lambda saved: change(saved["partial"]["states"]), index)


def scale_fidelities(states):
    for state in states:
        state[0] *= 0.25


BAD_FOR_AN_EXTENT.update({
    "fidelities scaled by 0.25": (
        pass_states(scale_fidelities), EXTENT_TARGET, {}, "is malformed: pass 2's states hold the fidelity"
    ),
    "its best states dropped": (
        pass_states(lambda states: states.__delitem__(slice(0, 10))), EXTENT_TARGET, {},
        "is malformed: pass 2's states miss the pass's best",
    ),
    "a state twice": (
        pass_states(lambda states: states.__setitem__(1, list(states[0]))), EXTENT_TARGET, {},
        "is malformed: pass 2's states are not distinct",
    ),
    "a phase of 2**127": (
        pass_states(lambda states: states[0].__setitem__(2, 2**127)), EXTENT_TARGET, {},
        r"is malformed: pass 2's partial.states\[0\]'s phase is not an integer",
    ),
    "a damaged first pass": (
        forged_pass(lambda saved: saved.update(vector="0" * 64), 0), EXTENT_TARGET, {},
        r"is malformed: its pass 1 priced another vector than this target \(normalised\)\.$",
    ),
})


# A hunt of one state for |T>^3, which no chain reaches, in a blink per chain.
QUICK_HUNT = dict(seed=3, cooling_rate=0.5, num_iterations_at_temp=50, clifford_ratio=0.0, fit="qr")


def quick_hunt(client, path, max_chains=2, **options):
    return velmar_core.find_decomposition(
        t_state_power(3), 3, 2, 1, client=client, verbose=False, max_chains=max_chains, checkpoint=path,
        **{**QUICK_HUNT, **options},
    )


def a_hit(change):
    """The best chain, changed by ``change``, put in as the hit."""

    def make(progress):
        hit = json.loads(json.dumps(progress["best"]))
        change(hit["result"])
        progress["hit"] = hit

    return make


def t_state_basis(result):
    result.update(basis=[[[float(z.real), float(z.imag)] for z in t_state_power(3)]], coefficients=[[1.0, 0.0]])
    result.update(cost=0.0, error=0.0)


FORGED_HUNTS = {
    "a hit of a state that is no stabilizer state": (a_hit(t_state_basis), 2, r"hit.result.basis\[0\] is not a stabilizer"),
    "a hit whose coefficients leave a residual": (
        a_hit(lambda result: result.update(cost=0.0, error=0.0)), 2, "hit.result.cost is 0.0, but its basis"
    ),
    "a best chain of a lower cost": (
        lambda progress: progress["best"]["result"].update(cost=0.5, error=0.5), 2, "best.result.cost is 0.5, but"
    ),
    "a count of 2**63 chains": (lambda progress: progress.update(chains_run=2**63), 2, "chains_run is not an integer"),
    "fewer chains asked for": (lambda progress: None, 1, r"belongs to another problem \(its hunt ran 2 chains, more "
                               r"than max_chains 1\): delete it"),
}


@pytest.mark.parametrize("change, max_chains, reason", FORGED_HUNTS.values(), ids=FORGED_HUNTS.keys())
def test_a_forged_hunt_checkpoint_is_refused_and_nothing_is_saved(client, tmp_path, change, max_chains, reason):
    path = tmp_path / "hunt.json"
    assert not quick_hunt(client, path).found
    forge(path, change)
    before = path.read_bytes()
    with pytest.raises(ValueError, match=reason) as caught:
        quick_hunt(client, path, max_chains, save_to=tmp_path / "found")
    assert str(path) in str(caught.value)
    assert path.read_bytes() == before and not (tmp_path / "found").exists()


def test_a_hunt_goes_on_when_max_chains_is_raised(client, tmp_path):
    path = tmp_path / "hunt.json"
    first = quick_hunt(client, path, max_chains=2)
    assert progress(path)["done"] == [[0, 2]]
    extended = quick_hunt(client, path, max_chains=4)
    assert progress(path)["done"] == [[0, 4]] and extended.chains_run == first.chains_run + 2
    at_once = quick_hunt(client, tmp_path / "at-once.json", max_chains=4)
    assert hunt_bits(extended) == hunt_bits(at_once)  # found, chain and result, bit for bit


def test_a_hit_that_keeps_a_state_of_the_initial_basis_resumes(client, tmp_path):
    """The initial basis may hold any state, which a chain keeps until it moves it."""
    path = tmp_path / "hunt.json"
    t = t_state_power(3)
    first = quick_hunt(client, path, max_chains=3, initial_basis=[t])
    assert first.found and np.array_equal(first.result.basis[0], t)
    again = quick_hunt(client, path, max_chains=3, initial_basis=[t])
    assert hunt_bits(again) == hunt_bits(first)


def comparable(value):
    """A progress record as exact text: arrays, complex numbers and NumPy scalars by their values."""

    def plain(x):
        if isinstance(x, complex):
            return [x.real.hex(), x.imag.hex()]
        if isinstance(x, (np.ndarray, np.generic)):
            return plain(x.tolist()) if x.dtype.kind == "c" else x.tolist()
        if isinstance(x, list):
            return [plain(y) for y in x]
        return repr(x)

    return json.dumps(value, default=plain, sort_keys=True)


def search_record(progress):
    return comparable([progress.done, progress.partial])


def hunt_record(progress):
    return comparable([progress.done, progress.hit, progress.best, progress.chains_run])


class InterruptAtLine:
    """A tracer that raises KeyboardInterrupt at the line ``line`` (counted
    from 0 over the lines run in the functions ``traced``) of the second call
    of the update ``update``, keeping the record it updates and that
    record as it was before that call and as the call leaves it (run again,
    untraced, on a copy)."""

    def __init__(self, update, traced, line, record):
        self.update, self.traced, self.line, self.record = update, traced, line, record
        self.calls = self.lines = 0
        self.progress = self.before = self.after = None
        self.raised = False

    def __call__(self, frame, event, arg):
        if frame.f_code is self.update and event == "call":
            self.calls += 1
            if self.calls == 2:
                arguments = dict(frame.f_locals)
                self.progress = arguments.pop("self")
                self.before = self.record(self.progress)
                updated = copy.deepcopy(self.progress)
                getattr(updated, self.update.co_name)(**arguments)
                self.after = self.record(updated)
        if self.calls == 2 and not self.raised and frame.f_code in self.traced:
            return self.local
        return None

    def local(self, frame, event, arg):
        if event == "line" and not self.raised:
            if self.lines == self.line:
                self.raised = True
                raise KeyboardInterrupt
            self.lines += 1
        return self.local


def run_search(path):
    return search_bits(velmar_core.closest_stabilizer_state(
        np.exp(1j * np.arange(9) ** 2 / 5) * np.linspace(1, 3, 9), 2, 3, threads=1, verbose=False,
        checkpoint=path, states_per_task=3,
    ))


def run_extent(path):
    return extent_bits(velmar_core.stabilizer_extent(
        EXTENT_TARGET, 3, 2, threads=1, verbose=False, checkpoint=path, states_per_task=100,
    ))


def run_hunt(path):
    return hunt_bits(quick_hunt(None, path, max_chains=4, chains_per_task=1, threads=1))


RECORD_UPDATES = {
    "a search's ranges and result": (run_search, ranges.SearchProgress.add, search_record),
    "an extent's pass": (run_extent, ranges.SearchProgress.add, search_record),
    "a hunt's chains": (run_hunt, hunt_progress.HuntProgress.finished, hunt_record),
}


@pytest.mark.parametrize("run, update, record", RECORD_UPDATES.values(), ids=RECORD_UPDATES.keys())
def test_an_interrupt_at_any_line_of_a_progress_update_leaves_a_checkpoint_that_resumes(tmp_path, run, update, record):
    """A Ctrl-C lands at each line of the update of a progress record in
    turn (and of the functions it calls): the record is left as it was or
    as the update makes it, the checkpoint written as the call ends is
    accepted, and the resumed call returns the uninterrupted result."""
    expected = run(tmp_path / "whole.json")
    traced = {
        update.__code__, ranges.add.__code__, ranges.Finished.folded.__code__, ranges.Finished.plus.__code__,
        ranges.SearchProgress.done.fget.__code__, hunt_progress.HuntProgress.done.fget.__code__,
    }
    for line in itertools.count():
        path = tmp_path / f"interrupted-{line}.json"
        tracer = InterruptAtLine(update.__code__, traced, line, record)
        interrupted = False
        sys.settrace(tracer)
        try:
            run(path)
        except KeyboardInterrupt:
            interrupted = True
        finally:
            sys.settrace(None)
        assert interrupted == tracer.raised
        if not interrupted:
            break
        assert tracer.before != tracer.after
        assert record(tracer.progress) in (tracer.before, tracer.after), f"a half-updated record at line {line}"
        assert run(path) == expected, f"interrupted at line {line} of the update"
    assert line > 3, "the update ran too few lines to be interrupted in it"


# --- The file system: names that do not fit, writes that fail, planted links ---


@pytest.mark.parametrize("length", [234, 250])
def test_a_checkpoint_whose_temporary_file_would_not_fit_is_refused_before_any_work(tmp_path, length):
    """The name fits the file and its lock, but not the temporary file a
    write makes beside it (22 characters longer)."""
    path = tmp_path / ("c" * (length - 5) + ".json")
    with pytest.raises(ValueError, match=r"cannot be written: its name is too long for the temporary file a write "
                                         r"makes beside it\.$") as caught:
        velmar_core.closest_stabilizer_state(TARGET, N, D, verbose=False, checkpoint=path)
    assert str(path) in str(caught.value)
    assert list(tmp_path.iterdir()) == []


FAILING_WRITES_SCRIPT = """
    import resource, warnings
    import numpy as np, velmar_core
    target = np.exp(1j * np.arange({D}**{N}) ** 2 / 5) * np.linspace(1, 3, {D}**{N})
    # A file system that takes no file of more than 100 bytes: the lock (empty) is made, no checkpoint is.
    resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        warnings.filterwarnings("ignore", message="target is not normalised")  # as TARGET is not
        r = velmar_core.closest_stabilizer_state(
            target, {N}, {D}, threads=1, verbose=False, checkpoint={path!r}, checkpoint_seconds={seconds},
            states_per_task=20000)
    print(json.dumps([search_bits(r), [[w.category.__name__, str(w.message), w.filename] for w in caught]]))
"""


@pytest.mark.parametrize("seconds, writes", [(60, "the last"), (0.01, "every")])
def test_a_checkpoint_that_cannot_be_written_costs_no_result(tmp_path, seconds, writes):
    """RLIMIT_FSIZE, as a full disk or a quota: whether only the last write
    fails or every one from the first, the search runs to its end and
    returns its result, with a warning naming the file and the error."""
    path = str(tmp_path / "search.json")
    process = start(FAILING_WRITES_SCRIPT, path=path, seconds=seconds)
    out, err = process.communicate(timeout=300)
    assert process.returncode == 0, err
    bits, caught = json.loads(out)
    assert bits == search_bits(velmar_core.closest_stabilizer_state(TARGET, N, D, verbose=False))
    message = (f"checkpoint {path} could not be written (File too large): the call goes on and returns its result, "
               "but the file keeps only what was written before.")
    assert caught and all(w == ["RuntimeWarning", message, "<string>"] for w in caught), caught
    assert (len(caught) == 1) == (writes == "the last")
    assert list(tmp_path.iterdir()) == []  # no lock, no temporary file left


def test_a_lock_planted_as_a_symbolic_link_is_refused_and_not_followed(tmp_path):
    path = tmp_path / "a.json"
    elsewhere = tmp_path / "elsewhere"
    (tmp_path / "a.json.lock").symlink_to(elsewhere)
    with pytest.raises(ValueError, match=r"checkpoint .*a\.json cannot be locked: a\.json\.lock is a symbolic link\.$"):
        velmar_core.closest_stabilizer_state(TARGET[:8], 3, 2, verbose=False, checkpoint=path)
    assert not elsewhere.exists() and not path.exists()
    assert os.readlink(tmp_path / "a.json.lock") == str(elsewhere)


@pytest.mark.parametrize("real", [False, True], ids=["complex target", "real target"])
def test_a_resumed_extent_takes_the_master_problems_solved_before_from_its_checkpoint(tmp_path, monkeypatch, real):
    """Interrupted as its last search begins, an extent's file holds every
    master problem solved so far: the resumed run solves only those after
    them, and returns the uninterrupted result (a real target's are linear
    programmes, priced by the real states)."""
    from velmar_core.searches import extent_master, extent_progress

    path = tmp_path / "extent.json"
    rng = np.random.default_rng(5)
    target = rng.normal(size=EXTENT_D**EXTENT_N) + (0 if real else 1j) * rng.normal(size=EXTENT_D**EXTENT_N)
    solving = extent_master._solve_master
    solved = []

    def counted(*arguments, **options):
        solved.append(None)
        return solving(*arguments, **options)

    monkeypatch.setattr(extent_master, "_solve_master", counted)
    whole = velmar_core.stabilizer_extent(target, EXTENT_N, EXTENT_D, verbose=False, **EXTENT)
    everything = len(solved)
    assert whole["searches"] >= 3 and everything == whole["iterations"]

    pricing = extent_progress.ExtentProgress.priced

    def interrupted_at_the_last(self, vector):
        if len(self.passes) == whole["searches"] - 1:
            raise KeyboardInterrupt
        return pricing(self, vector)

    solved.clear()
    monkeypatch.setattr(extent_progress.ExtentProgress, "priced", interrupted_at_the_last)
    with pytest.raises(KeyboardInterrupt):
        velmar_core.stabilizer_extent(target, EXTENT_N, EXTENT_D, verbose=False, checkpoint=path, **EXTENT)
    before = len(solved)
    assert sum(len(entry["masters"]) for entry in progress(path)) == before > 0

    solved.clear()
    monkeypatch.setattr(extent_progress.ExtentProgress, "priced", pricing)
    resumed = velmar_core.stabilizer_extent(target, EXTENT_N, EXTENT_D, verbose=False, checkpoint=path, **EXTENT)
    assert len(solved) == everything - before
    assert extent_bits(resumed) == extent_bits(whole)


@pytest.mark.parametrize("layout_of", [
    velmar_core._core._max_stabilizer_fidelity_jobs, velmar_core._core._closest_stabilizer_state_jobs,
], ids=["superset", "closest"])
def test_no_task_of_a_checkpointed_search_is_planned_past_a_quarter_of_checkpoint_seconds(layout_of):
    """Six qubits: the superset search's full dimension is one (subspace,
    offset) of 2**33 states, a third of its states, cut into jobs like the
    closest-state search's, so that every range fits the time between writes."""
    from velmar_core.running import jobs

    layout = layout_of(6, 2)
    longest = checkpoint.MIN_SECONDS / 4
    for first, last, _ in driver.search_ranges(layout, None, 13, longest):
        # A range is cut once it reaches the aim: past it by its last job at most, milliseconds.
        assert jobs.range_cost(layout, first, last, jobs.job_seconds) <= 1.1 * longest, (first, last)
