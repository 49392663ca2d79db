"""Resources: repeated calls keep memory and threads flat, and a call that needs more
memory than the process may have raises MemoryError instead of crashing."""

import gc
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import velmar_core as vc
from conftest import sanitized


# AddressSanitizer keeps freed memory in quarantine and dies on a failed allocation.
pytestmark = pytest.mark.skipif(sanitized(), reason="memory figures mean nothing under AddressSanitizer")


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def thread_count():
    return len(os.listdir("/proc/self/task"))


def raises(kind, function, *args):
    try:
        function(*args)
    except kind as e:
        assert str(e)
        return
    raise AssertionError(f"expected {kind.__name__}")


RNG = np.random.default_rng(3)
# 2^10 amplitudes (16 KiB): a leaked copy of any state shows up quickly.
BIG = RNG.normal(size=1024) + 1j * RNG.normal(size=1024)
BASIS = [RNG.normal(size=1024) + 1j * RNG.normal(size=1024) for _ in range(3)]
SA_TARGET = BIG[:256] / np.linalg.norm(BIG[:256])  # 8 qubits
SA_BASIS = [BASIS[0][:256], BASIS[1][:256]]
TINY_SCHEDULE = dict(num_iterations_at_temp=3, cooling_rate=0.1, min_temperature=0.05)


def anneal(**kwargs):
    return vc.run_sa_pauli_expansion(SA_TARGET, 8, 2, 2, kwargs.pop("initial_basis", []), **TINY_SCHEDULE, **kwargs)


# Each call is cheap. All but the exhaustive search copy at least 4 KiB of
# state, so a leak of any copy would grow the process by 8 MiB or more over the
# repeats; the search starts and joins a dozen threads per call, which the
# thread count watches. Failing calls are included: their partial copies must
# be released too.
CALLS = {
    "least_squares_solve": lambda: vc.least_squares_solve(BIG, BASIS),
    "least_squares_solve, bad list item": lambda: raises(TypeError, vc.least_squares_solve, BIG, [*BASIS, None]),
    "least_squares_solve, short entry": lambda: raises(ValueError, vc.least_squares_solve, BIG, [BASIS[0], BIG[:-1]]),
    "apply_random_pauli_string": lambda: vc.apply_random_pauli_string(BIG, 10, 2, 5),
    "max_stabilizer_fidelity": lambda: vc.max_stabilizer_fidelity(BIG[:4], 2, 2),
    "run_sa_pauli_expansion": lambda: anneal(enable_tracing=True),
    "run_sa_pauli_expansion, given basis": lambda: anneal(initial_basis=SA_BASIS),
    "run_sa_pauli_expansion, two chains": lambda: anneal(num_chains=2),
    "run_sa_pauli_expansion, short entry": lambda: raises(ValueError, lambda: anneal(initial_basis=[SA_BASIS[0], BIG[:255]])),
    "run_sa_pauli_expansion, bad list item": lambda: raises(TypeError, lambda: anneal(initial_basis=[SA_BASIS[0], "x"])),
}
REPEATS = 2000
ALLOWED_GROWTH = 4 * 2**20


@pytest.mark.parametrize("name", list(CALLS))
def test_repeated_calls_keep_memory_and_threads_flat(name):
    call = CALLS[name]
    for _ in range(200):  # warm-up: allocator pools, module and NumPy caches
        call()
    gc.collect()
    rss, threads = resident_bytes(), thread_count()
    for _ in range(REPEATS):
        call()
    gc.collect()
    growth = resident_bytes() - rss
    assert thread_count() == threads
    assert growth < ALLOWED_GROWTH, f"resident memory grew by {growth / 2**20:.1f} MiB over {REPEATS} calls"


# Run in a child process whose address space is limited to what it has mapped
# plus HEADROOM, so that large allocations fail as they would on a full machine.
HEADROOM = 512 * 2**20
CHILD = textwrap.dedent(
    """
    import resource, sys
    import numpy as np
    import velmar_core as vc

    def limit_address_space(headroom):
        with open("/proc/self/statm") as statm:
            mapped = int(statm.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (mapped + headroom, resource.RLIM_INFINITY))

    {setup}
    limit_address_space({headroom})
    try:
        result = {call}
    except MemoryError as e:
        print("MemoryError", e)
    else:
        print("returned", {summary})
    """
)

# Inputs are built before the limit; the calls then need far more than the
# headroom (the same array object repeated costs the caller nothing).
OUT_OF_MEMORY = {
    "fit of a basis larger than memory": (
        "big = np.ones(2**24, complex)",  # 256 MiB; copies of the basis and workspace need > 2 GiB
        "vc.least_squares_solve(big, [big] * 4)",
    ),
    "projector of a state larger than memory": (
        "big = np.ones(2**24, complex)",
        "vc.apply_random_pauli_string(big, 24, 2)",
    ),
    # The entry point's copy of the basis (320 MiB) fits; the chain's
    # workspace of the same size does not.
    "annealing whose workspace exceeds memory": (
        "target = np.ones(2**20, complex) / 2**10",
        "vc.run_sa_pauli_expansion(target, 20, 2, 20, [target] * 20, num_iterations_at_temp=1)",
    ),
    # Copies of an 80 MiB basis for the entry point and three chains fit; the
    # chains' workspaces and fits, allocated on the chains' threads, do not.
    "annealing chains whose workspaces exceed memory": (
        "target = np.ones(2**18, complex) / 2**9",
        "vc.run_sa_pauli_expansion(target, 18, 2, 20, [target] * 20, num_iterations_at_temp=1, num_chains=3)",
    ),
    # Ten qubits have far more than 2**31 stabilizer states, so that k is not
    # refused as repeating them; their basis needs 32 TiB.
    "annealing with more basis states than memory": (
        "target = np.ones(1024, complex) / 32",
        "vc.run_sa_pauli_expansion(target, 10, 2, 2**31 - 1, [], num_iterations_at_temp=1)",
    ),
}


def run_child(setup, call, summary="type(result).__name__"):
    env = dict(os.environ, MALLOC_ARENA_MAX="2", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    code = CHILD.format(setup=setup, call=call, summary=summary, headroom=HEADROOM)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300, env=env)


@pytest.mark.parametrize("name", list(OUT_OF_MEMORY))
def test_a_call_that_needs_more_memory_than_there_is_raises_memory_error(name):
    setup, call = OUT_OF_MEMORY[name]
    child = run_child(setup, call)
    assert child.returncode == 0, child.stderr[-3000:]
    assert child.stdout.startswith("MemoryError "), child.stdout + child.stderr[-3000:]


@pytest.mark.parametrize(
    "call, summary",
    [
        # Without qudits the dimension is not bounded by the state's length;
        # neither call may need memory in proportion to it.
        ("vc.apply_random_pauli_string(np.ones(1, complex), 0, 2**28 + 3)", "result[1] == ''"),
        ("vc.max_stabilizer_fidelity(np.full(1, 0.5, complex), 0, 2**31 - 1)", "result['f_max']"),
    ],
)
def test_a_huge_dimension_without_qudits_needs_no_memory(call, summary):
    child = run_child("", call, summary)
    assert child.returncode == 0, child.stderr[-3000:]
    assert child.stdout.split() in (["returned", "True"], ["returned", "0.25"]), child.stdout + child.stderr[-3000:]
