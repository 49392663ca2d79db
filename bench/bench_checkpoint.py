"""What a kill costs a search that keeps a checkpoint.

Runs the closest-state search on a random target of N qubits without a
checkpoint, then again with one in a child process killed with SIGKILL after
KILL seconds, and resumes it here. Prints the wall times, how far apart the
child's writes came, the share of the jobs and the age of the checkpoint at
the kill, the time lost to the kill (kill moment + resumed run -
uninterrupted run) and whether the results agree bit for bit. Wall-clock times include the waits for a core on a machine shared
with other work, so the processor times (of all threads, the killed child's
included) are printed as well: they compare runs even under load.

    python bench/bench_checkpoint.py [N] [KILL] [CHECKPOINT_SECONDS]   # defaults 7 30 10
"""
import os
import resource
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np

import velmar_core

CHILD = """
    import numpy as np, velmar_core
    rng = np.random.default_rng(7)
    target = rng.normal(size=2**{n}) + 1j * rng.normal(size=2**{n})
    velmar_core.closest_stabilizer_state(target, {n}, 2, verbose=False, checkpoint={path!r},
                                         checkpoint_seconds={seconds})
"""


def bits(r):
    return (r["f_max"].hex(), [f.hex() for f in r["f_max_per_k"]], r["states_per_k"], r["extent_lb"],
            r["description"], r["state"].tobytes())


def watch_writes(path, until):
    """The moments the checkpoint at path is replaced (polled every 10 ms)
    until the moment ``until``."""
    writes, last = [], None
    while time.monotonic() < until:
        try:
            stamp = os.stat(path).st_ino, os.stat(path).st_mtime_ns
        except FileNotFoundError:
            stamp = None
        if stamp is not None and stamp != last:
            writes.append(time.monotonic())
            last = stamp
        time.sleep(0.01)
    return writes


def main():
    n, kill, seconds = (int(sys.argv[1]) if len(sys.argv) > 1 else 7, float(sys.argv[2]) if len(sys.argv) > 2 else 30,
                        float(sys.argv[3]) if len(sys.argv) > 3 else 10)
    rng = np.random.default_rng(7)
    target = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
    started, cpu = time.monotonic(), time.process_time()
    whole = velmar_core.closest_stabilizer_state(target, n, 2, verbose=False)
    plain, plain_cpu = time.monotonic() - started, time.process_time() - cpu
    print(f"{n} qubits, uninterrupted: {plain:.1f} s ({plain_cpu:.1f} s of processor time)", flush=True)

    path = os.path.join(tempfile.mkdtemp(), "search.json")
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(CHILD).format(n=n, path=path, seconds=seconds)])
    writes = watch_writes(path, time.monotonic() + kill)
    child.send_signal(signal.SIGKILL)
    child.wait()
    killed_at = time.time()
    child_cpu = resource.getrusage(resource.RUSAGE_CHILDREN)
    child_cpu = child_cpu.ru_utime + child_cpu.ru_stime
    jobs = velmar_core._core._closest_stabilizer_state_jobs(n, 2)["jobs"]
    if os.path.exists(path):
        import json

        with open(path) as file:
            done = sum(b - a for a, b in json.load(file)["payload"]["progress"]["done"])
        age = killed_at - os.path.getmtime(path)
        print(f"killed after {kill:.0f} s ({child_cpu:.1f} s of processor time): checkpoint {age:.1f} s old, "
              f"{done:,} of {jobs:,} jobs done", flush=True)
    else:
        print(f"killed after {kill:.0f} s, before the first write", flush=True)
    gaps = [b - a for a, b in zip(writes, writes[1:])]
    if gaps:
        print(f"{len(writes)} writes before the kill, {min(gaps):.1f} to {max(gaps):.1f} s apart "
              f"(mean {sum(gaps) / len(gaps):.1f} s; longest {max(gaps) / seconds:.2f} x checkpoint_seconds)",
              flush=True)
    started, cpu = time.monotonic(), time.process_time()
    resumed = velmar_core.closest_stabilizer_state(target, n, 2, verbose=False, checkpoint=path)
    again, again_cpu = time.monotonic() - started, time.process_time() - cpu
    print(f"resumed run: {again:.1f} s ({again_cpu:.1f} s of processor time)")
    print(f"lost to the kill: {kill + again - plain:.1f} s of wall time, "
          f"{child_cpu + again_cpu - plain_cpu:.1f} s of processor time")
    print(f"identical result: {bits(resumed) == bits(whole)} (F_max = {whole['f_max']!r})")


if __name__ == "__main__":
    main()
