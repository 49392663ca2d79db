import math
import os
import re
import warnings

import numpy as np
import pytest

import velmar_core

max_stabilizer_fidelity = velmar_core.max_stabilizer_fidelity

THREADS = len(os.sched_getaffinity(0))  # what threads=0 means
COS2_PI_8 = math.cos(math.pi / 8) ** 2  # 0.853553...


def extent_of(f):
    """ceil(1/f), an f within 1e-12 (relative) of 1/m counting as 1/m."""
    m = round(1 / f)
    return m if m >= 1 and abs(f * m - 1) <= 1e-12 else math.ceil(1 / f)


def random_state(size, seed):
    rng = np.random.default_rng(seed)
    v = rng.normal(size=size) + 1j * rng.normal(size=size)
    return v / np.linalg.norm(v)


@pytest.mark.parametrize(
    "n, d, total, per_k",
    [
        (0, 2, 1, [1]),
        (0, 3, 1, [1]),
        (1, 2, 10, [2, 8]),
        (1, 3, 12, [3, 9]),
        (2, 2, 196, [4, 64, 128]),
        (2, 3, 414, [9, 162, 243]),
        (3, 2, 7560, [8, 384, 3072, 4096]),
    ],
)
def test_counts_and_result_layout(n, d, total, per_k):
    result = max_stabilizer_fidelity(random_state(d**n, seed=n * 10 + d), n, d)
    assert list(result) == [
        "f_max",
        "extent_lb",
        "total_states",
        "elapsed_seconds",
        "f_max_per_k",
        "states_per_k",
        "extent_lower_bound",
    ]
    assert result["total_states"] == total
    assert result["states_per_k"] == per_k
    assert type(result["f_max"]) is float
    assert type(result["extent_lb"]) is int
    assert type(result["total_states"]) is int
    assert type(result["elapsed_seconds"]) is float
    assert all(type(f) is float for f in result["f_max_per_k"])
    assert all(type(c) is int for c in result["states_per_k"])
    assert len(result["f_max_per_k"]) == n + 1
    assert result["f_max"] == max(result["f_max_per_k"])
    assert result["extent_lb"] == extent_of(result["f_max"])
    assert type(result["extent_lower_bound"]) is float
    assert result["extent_lower_bound"] == 1 / result["f_max"]


T_STATE = np.array([1, np.exp(1j * math.pi / 4)]) / math.sqrt(2)


@pytest.mark.parametrize(
    "target, n, d, f_max, per_k, extent_lb",
    [
        (T_STATE, 1, 2, COS2_PI_8, [0.5, COS2_PI_8], 2),
        (2 * T_STATE, 1, 2, 4 * COS2_PI_8, [2.0, 4 * COS2_PI_8], 1),
        (np.array([1, 0, 0, 0], dtype=complex), 2, 2, 1.0, [1.0, 0.5, 0.25], 1),
        (np.full(9, 1 / 3, dtype=complex), 2, 3, 1.0, [1 / 9, 1 / 3, 1.0], 1),
        (np.full(9, 2 / 3, dtype=complex), 2, 3, 4.0, [4 / 9, 4 / 3, 4.0], 1),
        # ceil(1/F) = 10^12 is reported as the largest 32-bit value.
        (np.array([1e-6, 0], dtype=complex), 1, 2, 1e-12, [1e-12, 0.5e-12], 2**31 - 1),
        (np.zeros(3, dtype=complex), 1, 3, 0.0, [0.0, 0.0], 0),
    ],
    ids=["T", "T x2", "basis", "uniform qutrits", "uniform x2", "tiny", "zero"],
)
def test_worked_fidelities(target, n, d, f_max, per_k, extent_lb):
    result = max_stabilizer_fidelity(target, n, d)
    assert result["f_max"] == pytest.approx(f_max, rel=1e-12, abs=1e-15)
    assert result["f_max_per_k"] == pytest.approx(per_k, rel=1e-12, abs=1e-15)
    assert result["extent_lb"] == extent_lb
    assert result["extent_lower_bound"] == (1 / result["f_max"] if extent_lb else 0.0)


S = 1 / math.sqrt(2)
PLUS = np.array([S, S], dtype=complex)
BELL = np.array([S, 0, 0, S], dtype=complex)
GHZ = np.zeros(8, dtype=complex)
GHZ[[0, 7]] = S


@pytest.mark.parametrize(
    "target, n, lines",
    [
        # The k = 0 states reach F = 0.4999999999999999, which counts as 1/2.
        (PLUS, 1, ["  New best F=0.5 (k=0) => xi>=2", "  k=0 done (2 states, best F=0.5)"]),
        (BELL, 2, None),
        (GHZ, 3, None),
    ],
    ids=["plus", "Bell", "GHZ"],
)
def test_stabilizer_targets_have_extent_one(capfd, target, n, lines):
    result = max_stabilizer_fidelity(target, n, 2)
    # F carries rounding errors (0.9999999999999996 here); the bound does not.
    assert result["f_max"] == pytest.approx(1.0, rel=1e-12)
    assert result["extent_lb"] == 1
    assert result["extent_lower_bound"] == pytest.approx(1.0, rel=1e-12)
    err = capfd.readouterr().err.splitlines()
    if lines is not None:
        assert err[2:4] == lines
    for xi in re.findall(r"xi>=(\S+)", "\n".join(err)):
        assert float(xi) >= 1
    assert err[-1].endswith("F_max=1 => xi>=1")


def test_console_lines_of_a_small_search(capfd):
    max_stabilizer_fidelity(np.array([1, 0, 0, 0], dtype=complex), 2, 2)
    out, err = capfd.readouterr()
    assert out == ""
    lines = err.splitlines()
    assert lines[:-1] == [
        f"Exhaustive stabilizer fidelity search (n=2, d=2, threads={THREADS})",
        "  Total states to check: 196",
        "  New best F=1 (k=0) => xi>=1",
        "  k=0 done (4 states, best F=1)",
        "  k=1 done (64 states, best F=0.5)",
        "  k=2 done (128 states, best F=0.25)",
    ]
    assert re.fullmatch(r"Done\. Checked 196 states in \d+s\. F_max=1 => xi>=1", lines[-1])


@pytest.mark.parametrize(
    "target, n",
    [
        (random_state(8, seed=3), 3),
        # A real target on many threads: their raises of the best reached the
        # console in another order, and the lines went down and repeated.
        (np.random.default_rng(40).normal(size=16) / 4, 4),
    ],
    ids=["complex 3 qubits", "real 4 qubits"],
)
def test_new_best_lines_report_rises_of_the_best(capfd, target, n):
    target = target / np.linalg.norm(target)
    for _ in range(8 if n == 4 else 1):
        result = max_stabilizer_fidelity(target, n, 2)
        err = capfd.readouterr().err
        found = re.findall(r"^  New best F=(\S+) \(k=(\d+)\) => xi>=(\S+)$", err, re.M)
        assert found
        values = [float(f) for f, _, _ in found]
        # Printed only as the overall best rises: never falling, the last the
        # final maximum (up to the 6 printed digits).
        assert values == sorted(values), values
        assert values[-1] == pytest.approx(result["f_max"], rel=1e-5)
        for f, k, xi in found:
            assert float(f) <= result["f_max_per_k"][int(k)] * (1 + 1e-5)
            # xi is 1/F of the unrounded F, rounded down to 6 digits: a bound
            # on the extent, and the console names no bound on the rank.
            assert 1 / (float(f) * (1 + 1e-5)) * (1 - 1e-5) <= float(xi) <= 1 / (float(f) * (1 - 1e-5))
        assert "chi" not in err
        # No progress lines below the reporter's threshold of 1,000,000 states.
        assert "%]" not in err


def test_default_dimension_is_three():
    result = max_stabilizer_fidelity(np.ones(3, dtype=complex) / math.sqrt(3), 1)
    assert result["total_states"] == 12
    assert result["states_per_k"] == [3, 9]
    assert result["f_max"] == pytest.approx(1.0, rel=1e-12)


def test_strided_and_real_targets_arrive_as_their_values():
    full = random_state(16, seed=9)
    view = full[::2]
    assert not view.flags["C_CONTIGUOUS"]
    from_view = max_stabilizer_fidelity(view, 3, 2)
    from_copy = max_stabilizer_fidelity(np.ascontiguousarray(view), 3, 2)
    assert from_view["f_max_per_k"] == from_copy["f_max_per_k"]

    real = np.array([0.6, 0.8])
    assert max_stabilizer_fidelity(real, 1, 2)["f_max_per_k"][0] == pytest.approx(0.64)


@pytest.mark.parametrize(
    "size, n, d, message",
    [
        (4, -1, 2, "n must be non-negative."),
        (4, 2, 1, "d must be at least 2."),
        (4, 2, -3, "d must be at least 2."),
        (3, 2, 2, "target must have d**n = 4 entries (n = 2, d = 2); it has 3."),
        (0, 0, 2, "target must have d**n = 1 entries (n = 0, d = 2); it has 0."),
        (8, 64, 2, "target must have d**n = 2**64 entries (n = 64, d = 2); it has 8."),
        (8, 2**31 - 1, 2, "target must have d**n = 2**2147483647 entries (n = 2147483647, d = 2); it has 8."),
        # A power-of-two length for the default d = 3 is most likely a qubit state.
        (8, 3, 3, "target must have d**n = 27 entries (n = 3, d = 3); it has 8. For qubits pass d=2."),
        (1, 1, 3, "target must have d**n = 3 entries (n = 1, d = 3); it has 1."),
        (6, 2, 3, "target must have d**n = 9 entries (n = 2, d = 3); it has 6."),
        (512, 9, 2, "n and d give more stabilizer states than a signed 64-bit count can hold."),
        # A non-prime d after the checks above, which still come first.
        (16, 2, 4, "d must be a prime."),
        (1, 0, 6, "d must be a prime."),
        (36, 2, 6, "d must be a prime."),
        (3, 2, 4, "target must have d**n = 16 entries (n = 2, d = 4); it has 3."),
    ],
)
def test_rejects_what_cannot_be_searched_before_starting(capfd, size, n, d, message):
    with pytest.raises(ValueError) as info:
        max_stabilizer_fidelity(np.zeros(size, dtype=complex), n, d)
    assert str(info.value) == message
    assert capfd.readouterr().err == ""  # not even the header line


@pytest.mark.parametrize(
    "values",
    [[math.nan, 1], [1, math.inf], [complex(0, -math.inf), 0], [complex(1, math.nan), 0]],
    ids=["nan", "inf", "imaginary -inf", "imaginary nan"],
)
def test_rejects_targets_with_non_finite_entries(capfd, values):
    with pytest.raises(ValueError, match=r"^target must contain only finite values\.$"):
        max_stabilizer_fidelity(np.array(values, dtype=complex), 1, 2)
    assert capfd.readouterr().err == ""
    # The length is checked first.
    with pytest.raises(ValueError, match=r"^target must have d\*\*n = 2 entries \(n = 1, d = 2\); it has 3\.$"):
        max_stabilizer_fidelity(np.array(values + [0], dtype=complex), 1, 2)


def test_verbose_false_writes_nothing_to_standard_error(capfd):
    # capfd redirects file descriptor 2 itself, where the C++ lines go.
    target = random_state(27, seed=4)
    loud = max_stabilizer_fidelity(target, 3, 3)
    assert capfd.readouterr().err.startswith("Exhaustive stabilizer fidelity search")
    quiet = max_stabilizer_fidelity(target, 3, 3, verbose=False)
    assert capfd.readouterr() == ("", "")
    assert quiet["f_max_per_k"] == loud["f_max_per_k"]
    with pytest.raises(TypeError):
        max_stabilizer_fidelity(target, 3, 3, False)  # keyword only


@pytest.mark.parametrize(
    "args",
    [
        (np.zeros((2, 2), dtype=complex), 2, 2),
        (None, 1, 2),
        ([1.0, 0.0], 1, 2),
        (np.zeros(2, dtype=complex), 1.0, 2),
        (np.zeros(2, dtype=complex), 1, "2"),
    ],
    ids=["2-D array", "None", "list", "float n", "str d"],
)
def test_wrong_types_raise_type_error(args):
    with pytest.raises(TypeError):
        max_stabilizer_fidelity(*args)


# Sizes out of range are values the search refuses, whatever their magnitude.
@pytest.mark.parametrize("n, message", [(2**31, "n is out of range."), (100, None), (-(2**40), "n is out of range.")])
def test_sizes_out_of_range_raise_value_error(n, message):
    with pytest.raises(ValueError) as info:
        max_stabilizer_fidelity(np.zeros(2, dtype=complex), n, 2)
    assert message is None or str(info.value) == message


def test_final_line_bounds_the_extent_only(capfd):
    # The extent's bound is 1/F = 1.1715..., printed rounded down; ceil(1/F)
    # bounds no rank (the strange state's square has 1/F > 2 and rank 2), so
    # the line names none.
    t = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
    for search in (max_stabilizer_fidelity, velmar_core.closest_stabilizer_state):
        search(t, 1, 2)
        last = capfd.readouterr().err.splitlines()[-1]
        assert last.endswith("F_max=0.853553 => xi>=1.17157"), last


def test_fidelities_of_normalised_targets_never_exceed_one():
    # Two-qutrit stabilizer targets whose fidelity rounded to 1.0000000000000007.
    rng = np.random.default_rng(3)
    for _ in range(20):
        phases = np.exp(2j * np.pi * rng.integers(0, 3, size=(2, 3)) / 3)
        target = np.kron(phases[0], phases[1]) / 3
        for search in (max_stabilizer_fidelity, velmar_core.closest_stabilizer_state):
            r = search(target, 2, 3, verbose=False)
            assert max(r["f_max_per_k"]) == r["f_max"] <= 1.0
            assert r["extent_lower_bound"] >= 1.0 and r["extent_lb"] == 1


AFFINITY_RUN = """
import os, sys
import numpy as np
import velmar_core
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
t = np.ones(16) / 4
plain = velmar_core.max_stabilizer_fidelity(t, 4, 2)
one = velmar_core.max_stabilizer_fidelity(t, 4, 2, threads=1)
velmar_core.closest_stabilizer_state(t, 4, 2)
from velmar_core import _checks
print(_checks.usable_cpus(), plain == {**one, "elapsed_seconds": plain["elapsed_seconds"]})
"""


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 3, reason="needs a wider affinity to narrow")
def test_threads_zero_counts_the_cpus_the_process_may_run_on():
    # Under taskset (or a batch system's allocation) threads=0 started a
    # thread per CPU of the machine, 15 on two.
    import subprocess
    import sys

    run = subprocess.run([sys.executable, "-c", AFFINITY_RUN], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    headers = re.findall(r"^(?:Exhaustive|Closest) stabilizer .*\(n=4, d=2, threads=(\d+)\)$", run.stderr, re.M)
    assert headers == ["2", "1", "2"], run.stderr
    # The keyword-only threads of the superset search changes no result.
    assert run.stdout.split() == ["2", "True"]


TOO_SMALL = "target is too small: every real and imaginary part is below 2**-400 in magnitude; scale it up."


@pytest.mark.parametrize(
    "search",
    [
        lambda t, path: max_stabilizer_fidelity(t, 1, 2, verbose=False),
        lambda t, path: max_stabilizer_fidelity(t, 1, 2, verbose=False, checkpoint=path),
        lambda t, path: velmar_core.closest_stabilizer_state(t, 1, 2, verbose=False),
        lambda t, path: velmar_core.closest_stabilizer_state(t, 1, 2, verbose=False, checkpoint=path),
        lambda t, path: velmar_core.closest_stabilizer_state(t, 1, 2, verbose=False, prune=False),
        lambda t, path: velmar_core.pursue_decomposition(t, 1, 2, k=1, verbose=False),
    ],
    ids=["superset", "superset by ranges", "closest", "closest by ranges", "closest unpruned", "pursuit"],
)
@pytest.mark.parametrize("target", [[5e-324, 0], [1e-125, 1e-130j]], ids=["subnormal", "1e-125"])
def test_targets_whose_fidelities_underflow_are_refused_on_every_path(tmp_path, search, target):
    # F is of the second degree in the target: [5e-324, 0] gave F = 0 and the
    # witness |1>. The fidelity is the target's own, so it is refused rather
    # than scaled; the extent, of the normalised target, scales it instead.
    with pytest.raises(ValueError) as info:
        search(np.array(target, complex), tmp_path / "c.json")
    assert str(info.value) == TOO_SMALL
    assert not (tmp_path / "c.json").exists()


def test_the_smallest_target_searched_gives_its_scaled_fidelity_exactly():
    # At 2^-400 the search runs unscaled and exactly: F scales by 2^-800.
    t = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
    scaled = max_stabilizer_fidelity(t * 2.0**-399, 1, 2, verbose=False)
    plain = max_stabilizer_fidelity(t, 1, 2, verbose=False)
    assert scaled["f_max"] == plain["f_max"] * 2.0**-798


T3 = np.kron(np.kron(T_STATE, T_STATE), T_STATE)


@pytest.mark.parametrize(
    "search",
    [
        lambda t, path: max_stabilizer_fidelity(t, 3, 2, verbose=False),
        lambda t, path: max_stabilizer_fidelity(t, 3, 2, verbose=False, checkpoint=path),
        lambda t, path: velmar_core.closest_stabilizer_state(t, 3, 2, verbose=False),
        lambda t, path: velmar_core.closest_stabilizer_state(t, 3, 2, verbose=False, checkpoint=path),
    ],
    ids=["superset", "superset by ranges", "closest", "closest by ranges"],
)
@pytest.mark.parametrize("scale", [3.0, 0.5, 1 + 1e-9])
def test_unnormalised_targets_warn_that_the_bound_is_of_normalised_ones(tmp_path, search, scale):
    # 3|T>^3 gave extent_lower_bound 0.1787 (the extent of |T>^3 is 1.608),
    # and |T>^3 / 2 a figure 4 times too large, without a word.
    with pytest.warns(UserWarning, match=r"^target is not normalised \(\|target\|\^2 = [\d.e+-]+\): f_max is its own"):
        result = search(scale * T3, tmp_path / "c.json")
    plain = max_stabilizer_fidelity(T3, 3, 2, verbose=False)
    assert result["f_max"] == pytest.approx(scale**2 * plain["f_max"], rel=1e-12)
    # A normalised target, to rounding, gives no warning.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        search(T3 * (1 + 1e-15), tmp_path / "d.json")
