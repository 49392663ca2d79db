"""Property-based fuzzing of the four module functions.

Every call gets arbitrary arguments: arrays of any dtype, stride, length and
writability with NaN and infinite entries, objects that are no arrays, lists
with bad items, extreme ints and floats and flags that are not bools. A call
must either return a well-formed result or raise ValueError, TypeError,
MemoryError, IndexError, OverflowError or RuntimeError with a message, and
must leave its inputs as they were. Where the argument conversion or a
function's own checks decide the outcome, the exact exception (and message)
is predicted and compared.

The searches only run on tiny problems: argument sets that pass every check
but would ask for real work are skipped, while their checks are fuzzed with
arguments of any size.

The number of examples comes from the hypothesis profile (tests/python/conftest.py):
bounded by default, HYPOTHESIS_PROFILE=long for a long run.
"""

import faulthandler
import math
import warnings

import numpy as np
import pytest
from hypothesis import assume, event, given, note
from hypothesis import strategies as st

import velmar_core as vc

ALLOWED = (ValueError, TypeError, MemoryError, IndexError, OverflowError, RuntimeError)
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
UINT64_MAX = 2**64 - 1
# Largest element count of a std::vector of complex doubles.
MAX_STATE_LENGTH = (2**63 - 1) // 16

NAN, INF = math.nan, math.inf


# A call that takes longer than this (they take milliseconds) is taken for a
# hang: the run ends with every thread's stack instead of stalling.
HANG_SECONDS = 120


# ---------------------------------------------------------------------------
# Argument strategies and what the binding makes of each argument.

# Converted to complex128 by the binding (native byte order).
CONVERTIBLE = [
    "complex128", "complex64", "float64", "float32", "float16",
    "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "bool",
]
# Refused as arrays.
REFUSED = [">c16", ">f8", "object", "U3", "S3", "longdouble", "clongdouble", "datetime64[s]", "V16"]

SPECIAL_FLOATS = [0.0, -0.0, 1.0, -1.0, 0.5, NAN, INF, -INF, 5e-324, -5e-324, 1e-300, 1e300,
                  1.7976931348623157e308, -1.7976931348623157e308]
reals = st.one_of(st.sampled_from(SPECIAL_FLOATS), st.floats(-2.0, 2.0), st.floats())
complexes = st.builds(complex, reals, reals)


class SubArray(np.ndarray):
    pass


@st.composite
def arrays(draw, length, wide=True):
    """A one-dimensional array with `length` visible entries in any layout, NaN and inf included.

    Narrow: an array of a dtype the binding converts, sometimes read-only. Wide:
    any dtype, sometimes of an ndarray subclass.
    """
    names = [st.just("complex128"), st.sampled_from(CONVERTIBLE)] + ([st.sampled_from(REFUSED)] if wide else [])
    dtype = np.dtype(draw(st.one_of(*names)))
    values = np.array(draw(st.lists(complexes, min_size=length, max_size=length)), dtype=complex)
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if dtype.kind in "biufc":
            cast = values.astype(dtype)
        elif dtype.kind == "O":
            cast = values.astype(object)
        else:
            cast = np.zeros(length, dtype)
    layout = draw(st.sampled_from(["contiguous", "every other", "reversed", "column", "zero stride"]))
    if layout == "every other":
        base = np.zeros(2 * length + 1, dtype)
        view = base[1::2]
        view[...] = cast
    elif layout == "reversed":
        view = np.ascontiguousarray(cast[::-1])[::-1]
    elif layout == "column":
        base = np.zeros((length, 3), dtype)
        base[:, 1] = cast
        view = base[:, 1]
    elif layout == "zero stride" and length > 0 and dtype.kind != "O":
        # One element seen `length` times, still writable.
        view = np.lib.stride_tricks.as_strided(cast[:1].copy(), shape=(length,), strides=(0,), writeable=True)
    else:
        view = cast.copy()
    if draw(st.integers(0, 3)) == 0:
        view.flags.writeable = False
    if wide and draw(st.integers(0, 7)) == 0:
        view = view.view(SubArray)
    return view


BAD_ITEM = (TypeError, None)

NOT_ARRAYS = [None, [0.5, 0.5], (0.5,), "ab", 1.0, 3, np.zeros((2, 2), complex), np.array(1.0 + 0j),
              np.zeros((0, 0)), memoryview(b"abcd"), {0: 1.0}]


def any_array(length):
    """An array of the given length (an int or a strategy), or an object that is none."""
    lengths = length if isinstance(length, st.SearchStrategy) else st.just(length)
    other = st.integers(0, 12)
    return st.one_of(lengths.flatmap(arrays), lengths.flatmap(arrays), other.flatmap(arrays),
                     st.sampled_from(NOT_ARRAYS))


def array_verdict(a):
    """'ok' if the wrappers accept `a` as an array (any one-dimensional ndarray
    of numbers, of any subclass, byte order or precision), 'refused' if not."""
    if isinstance(a, np.ndarray) and a.ndim == 1 and a.dtype.kind in "biufc":
        return "ok"
    return "refused"


EXTREME_INTS = [INT32_MIN - 1, INT32_MIN, -(2**63), -1, 0, 1, 2, INT32_MAX, INT32_MAX + 1, 2**63 - 1, 2**63, UINT64_MAX,
                UINT64_MAX + 1, 10**30]
NOT_INTS = [2.0, 1.5, None, "3", 1j, np.float64(2.0)]


def any_int(lo=INT32_MIN, hi=INT32_MAX):
    """Any int in [lo, hi] or an extreme one, a numpy or bool integer, or no int at all."""
    return st.one_of(st.integers(lo, hi), st.integers(-3, 70), st.sampled_from(EXTREME_INTS),
                     st.sampled_from(NOT_INTS), st.integers(-(2**63), 2**63 - 1).map(np.int64), st.booleans())


def int_verdict(x, lo=INT32_MIN, hi=INT32_MAX):
    """'ok', 'refused' (no integer: TypeError) or 'range' (ValueError)."""
    if isinstance(x, (bool, np.bool_)) or not isinstance(x, (int, np.integer)):
        return "refused"
    return "ok" if lo <= int(x) <= hi else "range"


NOT_FLOATS = [None, "1.0", 1j, 10**400, -(10**400), [1.0]]

# Any double, an int of any size, a numpy scalar, or no number at all.
any_float = st.one_of(reals, reals, st.integers(-(2**1100), 2**1100), st.sampled_from(NOT_FLOATS),
                      st.floats(width=32).map(np.float32), st.booleans())


def float_verdict(x, tolerance=False):
    """As int_verdict for a real number; a tolerance must also be finite and >= 0."""
    if isinstance(x, (bool, np.bool_)) or not isinstance(x, (int, float, np.integer, np.floating)):
        return "refused"
    try:
        value = float(x)
    except OverflowError:
        return "range"
    if tolerance and not (math.isfinite(value) and value >= 0.0):
        return "range"
    return "ok"


any_flag = st.one_of(st.booleans(), st.sampled_from([0, 1, None, np.bool_(True), "True"]))


def flag_verdict(x):
    return "ok" if isinstance(x, (bool, np.bool_)) else "refused"


class SubList(list):
    pass


def any_list(items):
    """Lists (or list subclasses) of the items, and sequences that are no lists."""
    return st.one_of(st.lists(items, max_size=5), st.lists(items, max_size=3).map(SubList),
                     st.lists(items, max_size=3).map(tuple), st.sampled_from([None, np.zeros(3)]))


def list_verdict(x):
    return "ok" if isinstance(x, (list, tuple)) else "refused"


def power(base, exponent, cap):
    """base ** exponent for base, exponent >= 0, or None once it exceeds cap (never computed in full)."""
    value = 1
    for _ in range(exponent):
        value *= base
        if value > cap:
            return None
        if value <= 1:
            break
    return value


def is_prime(m):
    return m >= 2 and all(m % d for d in range(2, math.isqrt(m) + 1))


def combine(verdicts):
    """The first verdict, in the order the arguments are checked, that is not 'ok'."""
    return next((v for v in verdicts if v != "ok"), "ok")


class Arguments:
    """Draws a call's arguments. Each example picks up to three parameters that get
    arbitrary values; the others get well-typed values in a small working range."""

    def __init__(self, data, names):
        self.data = data
        self.wide = data.draw(st.sets(st.sampled_from(names), max_size=3), label="arbitrary parameters")

    def __call__(self, name, narrow, wide):
        return self.data.draw(wide if name in self.wide else narrow, label=name)


# ---------------------------------------------------------------------------
# Calling: allowed outcomes, untouched inputs.


def snapshot(values):
    """What every array and list among the arguments holds, to compare after the call."""
    taken = []

    def visit(v):
        if isinstance(v, np.ndarray):
            taken.append((v, np.array(v, copy=True), v.flags.writeable))
        elif isinstance(v, (list, tuple)):
            taken.append((v, list(v), None))
            for item in v:
                visit(item)

    for v in values:
        visit(v)
    return taken


def assert_unchanged(taken):
    for obj, before, writeable in taken:
        if isinstance(obj, np.ndarray):
            assert obj.flags.writeable == writeable
            assert obj.tobytes() == before.tobytes(), "an input array was modified"
        else:
            assert len(obj) == len(before) and all(a is b for a, b in zip(obj, before)), "an input list was modified"


def call(function, *args):
    """Calls function(*args); returns (result, None) or (None, exception)."""
    taken = snapshot(args)
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
    try:
        result, error = function(*args), None
    except ALLOWED as e:
        result, error = None, e
        assert str(e).strip(), f"{type(e).__name__} without a message"
    finally:
        faulthandler.cancel_dump_traceback_later()
    assert_unchanged(taken)
    if error is not None:
        note(f"raised {type(error).__name__}: {str(error)[:200]}")
        event(f"{type(error).__name__}: {str(error).splitlines()[0][:60]}")
    else:
        event("returned a result")
    return result, error


def expect(error, expected):
    """Compares a call's exception with a predicted (type, message) pair; message None: any."""
    kind, message = expected
    assert isinstance(error, kind), f"expected {kind.__name__}, got {error!r}"
    if message is not None:
        assert str(error) == message


def outcome_settled(error, verdict, expected):
    """Checks what the arguments alone decide: a refused type ("refused"), an
    integer or number out of range ("range") or a predicted error. True when nothing is
    left to check; otherwise the call must have succeeded."""
    if verdict == "refused":
        expect(error, (TypeError, None))
        return True
    if verdict == "range":
        expect(error, (ValueError, None))
        return True
    if expected is not None:
        expect(error, expected)
        return True
    assert error is None, f"unexpected {error!r}"
    return False


def assert_new_array(a, length, inputs):
    assert type(a) is np.ndarray and a.dtype == np.complex128 and a.shape == (length,)
    for x in inputs:
        if isinstance(x, np.ndarray):
            assert not np.may_share_memory(a, x), "a result shares memory with an input"


def is_nonnegative_or_nan(x):
    return isinstance(x, float) and not x < 0.0


# ---------------------------------------------------------------------------
# least_squares_solve


@given(data=st.data())
def test_least_squares_solve(data):
    draw = Arguments(data, ["target", "basis_funcs", "rtol", "atol"])
    length = data.draw(st.one_of(st.integers(0, 8), st.sampled_from([0, 1, 2, 4, 9, 16, 27])), label="length")
    target = draw("target", arrays(length, wide=False), any_array(length))
    narrow_item = arrays(length, wide=False)
    wide_item = st.one_of(narrow_item, any_array(length))
    basis = draw("basis_funcs", st.lists(narrow_item, max_size=6), any_list(wide_item))
    rtol = draw("rtol", st.floats(0.0, 1.0), any_float)
    atol = draw("atol", st.floats(0.0, 1.0), any_float)

    result, error = call(vc.least_squares_solve, target, basis, rtol, atol)

    # The order of the checks: the target, the list and its entries, the
    # tolerances, infinite values, then each entry's length.
    entries = [array_verdict(entry) for entry in basis] if list_verdict(basis) == "ok" else []
    verdict = combine([array_verdict(target), list_verdict(basis), *entries,
                       float_verdict(rtol, tolerance=True), float_verdict(atol, tolerance=True)])
    if verdict != "ok":
        outcome_settled(error, verdict, None)
        return
    if np.isinf(target.astype(complex)).any() or any(np.isinf(e.astype(complex)).any() for e in basis):
        return expect(error, (ValueError, "target and basis_funcs must not hold infinite values."))
    for entry in basis:
        if entry.shape[0] != target.shape[0]:
            return expect(error, (ValueError, "every basis_funcs entry must have the same length as target."))
    assert error is None, f"unexpected {error!r}"
    assert isinstance(result, tuple) and len(result) == 3
    success, coefficients, residual = result
    assert type(success) is bool
    assert_new_array(coefficients, len(basis), [target, *basis])
    assert is_nonnegative_or_nan(residual)
    if not basis:
        assert success == (float(atol) > residual)


# ---------------------------------------------------------------------------
# apply_random_pauli_string


@given(data=st.data())
def test_apply_random_pauli_string(data):
    draw = Arguments(data, ["state", "n", "p", "seed", "even_y_constraint"])
    n = draw("n", st.integers(0, 4), any_int())
    p = draw("p", st.integers(2, 7), any_int())
    dims = int_verdict(n) == "ok" and int_verdict(p) == "ok" and 0 <= int(n) and 2 <= int(p)
    natural = power(int(p), int(n), 256) if dims else None
    length = st.integers(0, 40) if natural is None else st.just(natural)
    state = draw("state", length.flatmap(lambda m: arrays(m, wide=False)), any_array(length))
    seed = draw("seed", st.integers(0, UINT64_MAX), any_int(0, UINT64_MAX))
    even_y = draw("even_y_constraint", st.booleans(), any_flag)

    verdict = combine([array_verdict(state), int_verdict(n), int_verdict(p),
                       int_verdict(seed, 0, UINT64_MAX), flag_verdict(even_y)])
    expected = None
    if verdict == "ok":
        n, p = int(n), int(p)
        if n < 0:
            expected = (ValueError, "n must be non-negative.")
        elif p < 2:
            expected = (ValueError, "p must be at least 2.")
        elif not is_prime(p):
            expected = (ValueError, "p must be a prime.")
        elif not np.all(np.isfinite(state.astype(complex))):
            expected = (ValueError, "state must contain only finite values.")
        elif power(p, n, MAX_STATE_LENGTH) is None:
            expected = (ValueError, "p**n exceeds the addressable range.")
        elif state.shape[0] != p**n:
            expected = (ValueError, "state must have length p**n.")
        else:
            # Without qudits the projector sums p powers of omega: keep p small.
            assume(n > 0 or p <= 10**5)

    result, error = call(vc.apply_random_pauli_string, state, n, p, seed, even_y)

    if outcome_settled(error, verdict, expected):
        return
    assert isinstance(result, tuple) and len(result) == 2
    projected, letters = result
    assert_new_array(projected, p**n, [state])
    assert type(letters) is str and len(letters) == n and set(letters) <= set("IXYZ")
    if even_y and p == 2:
        assert letters.count("Y") % 2 == 0
    # The same arguments give the same tuple.
    again, _ = call(vc.apply_random_pauli_string, state, n, p, seed, even_y)
    assert again[1] == letters
    np.testing.assert_array_equal(again[0], projected)


# ---------------------------------------------------------------------------
# max_stabilizer_fidelity


def length_message(length, n, d):
    """The package's sentence for a target of the wrong length."""
    power_text = str(d**n) if n <= 64 and d**n < 2**64 else f"{d}**{n}"
    hint = " For qubits pass d=2." if d == 3 and length >= 2 and length & (length - 1) == 0 else ""
    return f"target must have d**n = {power_text} entries (n = {n}, d = {d}); it has {length}.{hint}"


def stabilizer_state_counts(n, p):
    """States the search visits per subspace dimension k = 0 ... n."""
    counts = []
    for k in range(n + 1):
        if p == 2:
            phases = 2 ** (k * (k - 1) // 2 + k) * 4**k
        else:
            phases = p ** (k * (k - 1) // 2 + 2 * k)
        counts.append(math.comb(n, k) * p ** (k * (n - k)) * p ** (n - k) * phases)
    return counts


# The search is only run when it visits at most this many states.
SEARCH_BUDGET = 500


def squared_norm(target):
    """sum |a|^2 as the searches add it: re^2 + im^2, in index order."""
    total = 0.0
    for a in target.astype(complex):
        total += a.real * a.real + a.imag * a.imag
    return total


# Its targets are arbitrary, so almost none is normalised: the warning that says
# so would fill the log.
@pytest.mark.filterwarnings("ignore:target is not normalised:UserWarning")
@given(data=st.data())
def test_max_stabilizer_fidelity(data):
    draw = Arguments(data, ["target", "n", "d"])
    sizes = st.one_of(
        st.tuples(st.just(0), st.integers(2, INT32_MAX)),  # one state, any d
        st.tuples(st.integers(1, 2), st.integers(2, 3)),
        st.tuples(st.just(1), st.integers(2, 21)),
        # Sizes whose search is too large to run, or whose count overflows.
        st.tuples(st.integers(3, 12), st.just(2)),
        st.tuples(st.integers(3, 6), st.just(3)),
    )
    n, d = data.draw(sizes, label="sizes")
    n = draw("n", st.just(n), any_int())
    d = draw("d", st.just(d), any_int())
    dims = int_verdict(n) == "ok" and int_verdict(d) == "ok" and int(n) >= 0 and int(d) >= 2
    natural = power(int(d), int(n), 4096) if dims else None
    length = st.integers(0, 30) if natural is None else st.just(natural)
    target = draw("target", length.flatmap(lambda m: arrays(m, wide=False)), any_array(length))

    verdict = combine([array_verdict(target), int_verdict(n), int_verdict(d)])
    expected = None
    counts = None
    if verdict == "ok":
        n, d = int(n), int(d)
        if n < 0:
            expected = (ValueError, "n must be non-negative.")
        elif d < 2:
            expected = (ValueError, "d must be at least 2.")
        elif power(d, n, 2**63 - 1) is None or target.shape[0] != d**n:
            expected = (ValueError, length_message(target.shape[0], n, d))
        else:
            counts = stabilizer_state_counts(n, d)
            if sum(counts) > 2**63 - 1:
                expected = (ValueError, "n and d give more stabilizer states than a signed 64-bit count can hold.")
            elif not is_prime(d):
                expected = (ValueError, "d must be a prime.")
            elif verdict == "ok" and not np.all(np.isfinite(target.astype(complex))):
                expected = (ValueError, "target must contain only finite values.")
            elif not math.isfinite(squared_norm(target)):
                expected = (ValueError, "target is too large: its squared norm exceeds the double range; scale it down.")
            elif 0 < np.max(np.abs(target.astype(complex).view(float)), initial=0.0) < 2.0**-400:
                expected = (ValueError, "target is too small: every real and imaginary part is below 2**-400 in "
                            "magnitude; scale it up.")
            else:
                assume(sum(counts) <= SEARCH_BUDGET)

    result, error = call(vc.max_stabilizer_fidelity, target, n, d)

    if outcome_settled(error, verdict, expected):
        return
    assert type(result) is dict
    assert list(result) == ["f_max", "extent_lb", "total_states", "elapsed_seconds", "f_max_per_k", "states_per_k",
                            "extent_lower_bound"]
    assert result["states_per_k"] == counts and result["total_states"] == sum(counts)
    per_k = result["f_max_per_k"]
    assert len(per_k) == n + 1 and all(isinstance(f, float) and f >= 0.0 for f in per_k)
    f_max = result["f_max"]
    assert f_max == max(per_k)
    extent = result["extent_lb"]
    assert type(extent) is int
    if f_max > 1e-15:
        whole = round(1 / f_max)
        near = whole >= 1 and abs(f_max * whole - 1) <= 1e-12  # counts as 1/whole
        assert extent == min(whole if near else math.ceil(1 / f_max), INT32_MAX)
        assert result["extent_lower_bound"] == 1 / f_max
    else:
        assert extent == 0
        assert result["extent_lower_bound"] == 0.0
    assert result["elapsed_seconds"] >= 0.0


# ---------------------------------------------------------------------------
# run_sa_pauli_expansion

SA_CHECKS = [
    "n_orig must be positive.",
    "p_prime must be at least 2.",
    "k_subset_size must be positive.",
    "fixed_dimension must be -1 or between 0 and n_orig.",
    "k_subset_size must be at most {}, the number of stabilizer states of n_orig qudits of dimension p_prime.",
    "num_chains must be positive.",
    "initial_temperature must be positive.",
    "min_temperature must be non-negative.",
    "initial_temperature must exceed min_temperature.",
    "cooling_rate must be in the open interval (0, 1).",
    "num_iterations_at_temp must be positive.",
    "rtol and atol must be non-negative finite values.",
    "move probabilities must be in [0, 1] and sum to at most 1.",
    "clifford_ratio must be in [0, 1].",
    "early_exit_threshold must be non-negative.",
    "p_prime ** n_orig is too large.",
    "target length must equal p_prime ** n_orig.",
    "initial_basis must be empty or have k_subset_size entries.",
    "every initial_basis entry must have the same length as target.",
    "p_prime must be a prime.",
    "target must contain only finite values.",
    "every initial_basis entry must contain only finite values.",
]


def distinct_stabilizer_states(n, p):
    """p^n prod_{j=1..n} (p^j + 1) for n >= 1, p >= 2, or None beyond the signed 64-bit range."""
    if not (1 <= n <= 63 and p >= 2):
        return None
    count = p**n * math.prod(p**j + 1 for j in range(1, n + 1))
    return count if count < 2**63 else None


def first_failing_check(a):
    """Index into SA_CHECKS of the first check the converted arguments fail, None if all pass."""
    finite = math.isfinite
    n, p, k = a["n_orig"], a["p_prime"], a["k_subset_size"]

    def unit(x):
        return 0.0 <= x <= 1.0

    conditions = [
        n <= 0,
        p < 2,
        k <= 0,
        a["fixed_dimension"] < -1 or a["fixed_dimension"] > n,
        (distinct_stabilizer_states(n, p) or k) < k,
        a["num_chains"] <= 0,
        not (finite(a["initial_temperature"]) and a["initial_temperature"] > 0),
        not (finite(a["min_temperature"]) and a["min_temperature"] >= 0),
        not a["initial_temperature"] > a["min_temperature"],
        not (finite(a["cooling_rate"]) and 0 < a["cooling_rate"] < 1),
        a["num_iterations_at_temp"] <= 0,
        not (finite(a["rtol"]) and a["rtol"] >= 0 and finite(a["atol"]) and a["atol"] >= 0),
        not (unit(a["two_func_perturb_prob"]) and unit(a["random_replace_prob"])
             and a["random_replace_prob"] + a["two_func_perturb_prob"] <= 1.0),
        not unit(a["clifford_ratio"]),
        not (finite(a["early_exit_threshold"]) and a["early_exit_threshold"] >= 0),
    ]
    for index, failed in enumerate(conditions):
        if failed:
            return index
    if power(p, n, UINT64_MAX) is None:
        return SA_CHECKS.index("p_prime ** n_orig is too large.")
    if a["target"].shape[0] != p**n:
        return SA_CHECKS.index("target length must equal p_prime ** n_orig.")
    if len(a["initial_basis"]) not in (0, k):
        return SA_CHECKS.index("initial_basis must be empty or have k_subset_size entries.")
    return None


def temperature_blocks(t, cooling_rate, min_temperature, limit):
    """Blocks of steps a chain runs (each at one temperature), or None beyond `limit`."""
    blocks = 0
    if not t > min_temperature:
        return 0
    while blocks <= limit:
        blocks += 1
        following = t * cooling_rate
        if not following > min_temperature or not following < t:
            return blocks
        t = following
    return None


# Largest number of annealing steps (summed over chains) a fuzzed run may take.
STEP_BUDGET = 400

SA_ORDER = ["target", "n_orig", "p_prime", "k_subset_size", "initial_basis", "initial_temperature",
            "cooling_rate", "num_iterations_at_temp", "min_temperature", "rtol", "atol",
            "two_func_perturb_prob", "random_replace_prob", "use_real_qubit_moves", "clifford_ratio",
            "early_exit_threshold", "seed", "num_chains", "enable_tracing", "fixed_dimension"]
SA_INTS = ["n_orig", "p_prime", "k_subset_size", "num_iterations_at_temp", "num_chains", "fixed_dimension"]
SA_FLOATS = ["initial_temperature", "cooling_rate", "min_temperature", "rtol", "atol", "two_func_perturb_prob",
             "random_replace_prob", "clifford_ratio", "early_exit_threshold"]


def inputs_of(a):
    return [a["target"], *a["initial_basis"]]


@given(data=st.data())
def test_run_sa_pauli_expansion(data):
    draw = Arguments(data, SA_ORDER)
    a = {}
    a["n_orig"] = draw("n_orig", st.integers(1, 3), st.one_of(any_int(), st.sampled_from([40, 63, 64, 65])))
    a["p_prime"] = draw("p_prime", st.integers(2, 3), any_int())
    a["k_subset_size"] = draw("k_subset_size", st.integers(1, 3), any_int())
    dims = all(int_verdict(a[x]) == "ok" for x in ("n_orig", "p_prime")) and int(a["n_orig"]) >= 0
    natural = power(int(a["p_prime"]), int(a["n_orig"]), 64) if dims and int(a["p_prime"]) >= 2 else None
    length = st.integers(0, 30) if natural is None else st.just(natural)
    a["target"] = draw("target", length.flatmap(lambda m: arrays(m, wide=False)), any_array(length))

    k = int(a["k_subset_size"]) if int_verdict(a["k_subset_size"]) == "ok" and 0 <= a["k_subset_size"] <= 4 else 2
    narrow_item = length.flatmap(lambda m: arrays(m, wide=False))
    wide_item = st.one_of(narrow_item, any_array(length))
    a["initial_basis"] = draw(
        "initial_basis",
        st.sampled_from([0, k]).flatmap(lambda c: st.lists(narrow_item, min_size=c, max_size=c)),
        st.one_of(st.lists(wide_item, min_size=k, max_size=k), any_list(wide_item)),
    )
    a["initial_temperature"] = draw("initial_temperature", st.floats(1e-3, 2.0), any_float)
    a["cooling_rate"] = draw("cooling_rate", st.floats(0.05, 0.6), any_float)
    a["num_iterations_at_temp"] = draw("num_iterations_at_temp", st.integers(1, 20), any_int())
    a["min_temperature"] = draw("min_temperature", st.floats(1e-3, 0.5), any_float)
    a["rtol"] = draw("rtol", st.floats(0.0, 1e-3), any_float)
    a["atol"] = draw("atol", st.floats(0.0, 1e-3), any_float)
    a["two_func_perturb_prob"] = draw("two_func_perturb_prob", st.floats(0.0, 0.5), any_float)
    a["random_replace_prob"] = draw("random_replace_prob", st.floats(0.0, 0.5), any_float)
    a["use_real_qubit_moves"] = draw("use_real_qubit_moves", st.booleans(), any_flag)
    a["clifford_ratio"] = draw("clifford_ratio", st.floats(0.0, 1.0), any_float)
    a["early_exit_threshold"] = draw("early_exit_threshold", st.floats(0.0, 1e-3), any_float)
    a["seed"] = draw("seed", st.integers(0, UINT64_MAX), any_int(0, UINT64_MAX))
    a["num_chains"] = draw("num_chains", st.integers(1, 3), any_int())
    a["enable_tracing"] = draw("enable_tracing", st.booleans(), any_flag)
    n = int(a["n_orig"]) if int_verdict(a["n_orig"]) == "ok" else 1
    a["fixed_dimension"] = draw("fixed_dimension", st.integers(-1, max(-1, min(n, 3))), any_int())

    # Types and integer ranges first, in the order of the parameters.
    verdicts = []
    for name in SA_ORDER:
        if name == "target":
            verdicts.append(array_verdict(a[name]))
        elif name == "initial_basis":
            verdicts.append(list_verdict(a[name]))
            if verdicts[-1] == "ok":
                verdicts += [array_verdict(entry) for entry in a[name]]
        elif name == "seed":
            verdicts.append(int_verdict(a[name], 0, UINT64_MAX))
        elif name == "use_real_qubit_moves":
            verdicts.append(flag_verdict(a[name]))
        elif name == "enable_tracing":
            verdicts.append("ok" if a[name] == "array" and isinstance(a[name], str) else flag_verdict(a[name]))
        elif name in SA_INTS:
            verdicts.append(int_verdict(a[name]))
        else:
            verdicts.append(float_verdict(a[name]))
    verdict = combine(verdicts)

    expected = None
    if verdict == "ok":
        converted = dict(a, **{x: int(a[x]) for x in SA_INTS}, **{x: float(a[x]) for x in SA_FLOATS})
        failing = first_failing_check(converted)
        if failing is not None:
            expected = (ValueError, SA_CHECKS[failing].format(
                distinct_stabilizer_states(converted["n_orig"], converted["p_prime"])))
        else:
            dim = converted["p_prime"] ** converted["n_orig"]
            for entry in a["initial_basis"]:
                if entry.shape[0] != dim:
                    expected = (ValueError, "every initial_basis entry must have the same length as target.")
                    break
            if expected is None:
                fixed = converted["fixed_dimension"]
                if not is_prime(converted["p_prime"]):
                    expected = (ValueError, "p_prime must be a prime.")
                elif not np.isfinite(a["target"].astype(complex)).all():
                    expected = (ValueError, "target must contain only finite values.")
                elif any(not np.isfinite(entry.astype(complex)).all() for entry in a["initial_basis"]):
                    expected = (ValueError, "every initial_basis entry must contain only finite values.")
                elif fixed >= 0 and any(np.count_nonzero(entry.astype(complex)) != converted["p_prime"] ** fixed
                                        for entry in a["initial_basis"]):
                    expected = (ValueError,
                                "every initial_basis entry must have p_prime ** fixed_dimension nonzero amplitudes.")
            if expected is None:
                # The run itself: keep it tiny.
                blocks = temperature_blocks(converted["initial_temperature"], converted["cooling_rate"],
                                            converted["min_temperature"], STEP_BUDGET)
                steps = None if blocks is None else blocks * converted["num_iterations_at_temp"] * converted["num_chains"]
                assume(steps is not None and steps <= STEP_BUDGET)
                assume(dim <= 27 and converted["k_subset_size"] <= 4 and converted["num_chains"] <= 4)

    result, error = call(vc.run_sa_pauli_expansion, *(a[x] for x in SA_ORDER))

    if outcome_settled(error, verdict, expected):
        return
    assert isinstance(result, tuple) and len(result) == 6
    k_out, basis, coefficients, err, cost, trace = result
    k = converted["k_subset_size"]
    assert type(k_out) is int and type(err) is float and type(cost) is float and type(trace) is list
    if converted["num_chains"] >= 2 and cost == INF and basis == []:
        # No chain reached a cost below infinity (entries whose squares
        # overflow): there is no best chain and so no basis. A chain that
        # searched a scaled copy holds a basis, whose cost beyond the double
        # range is reported as infinity by the checks below.
        assert err == 0.0 and trace == []
        assert_new_array(coefficients, 0, [])
        return
    # Every input is finite here. Where no squared norm overflows either,
    # every cost is a number no larger than the cost of the zero fit, |target|.
    with np.errstate(over="ignore"):  # an overflowing square is what is asked about
        squares_finite = all(math.isfinite(np.sum(np.abs(v.astype(complex)) ** 2)) for v in inputs_of(a))
    if squares_finite:
        # |target| by hypot, which does not underflow as NumPy's norm does.
        target = a["target"].astype(complex)
        ceiling = math.hypot(*target.real, *target.imag) * (1 + 1e-12) + 1e-300
        assert math.isfinite(cost) and cost <= ceiling
        assert all(math.isfinite(row["current_cost"]) and row["current_cost"] <= ceiling for row in trace)
    assert k_out == k
    assert type(basis) is list and len(basis) == k
    inputs = inputs_of(a)
    for state in basis:
        assert_new_array(state, dim, inputs)
    assert_new_array(coefficients, k, inputs)
    assert type(err) is float and type(cost) is float
    assert err == cost or (math.isnan(err) and math.isnan(cost))
    assert type(trace) is list
    if not converted["enable_tracing"]:
        assert trace == []
    keys = ["iteration", "temperature", "current_cost", "best_cost", "accepted", "move_type", "k_values"]
    for row in trace:
        assert list(row) == keys
        assert type(row["iteration"]) is int and type(row["accepted"]) is bool and row["move_type"] in (0, 1, 2)
        assert all(type(row[x]) is float for x in ("temperature", "current_cost", "best_cost"))
        assert len(row["k_values"]) == k and all(type(v) is int for v in row["k_values"])
    if trace and not math.isnan(cost):
        assert trace[-1]["best_cost"] == cost
