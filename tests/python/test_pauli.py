"""apply_random_pauli_string: argument handling and the projector it applies."""

import inspect
from functools import reduce

import numpy as np
import pytest

import velmar_core

apply = velmar_core.apply_random_pauli_string


def random_state(length, seed):
    rng = np.random.default_rng(seed)
    return rng.normal(size=length) + 1j * rng.normal(size=length)


def string_matrix(letters, p):
    """The string's operator as a dense matrix, qudit 0 the leftmost factor."""
    omega = np.exp(2j * np.pi / p)
    shift = np.roll(np.eye(p), 1, axis=0)  # X|k> = |k+1 mod p>
    clock = np.diag(omega ** np.arange(p))  # Z|k> = omega^k |k>
    single = {"I": np.eye(p), "X": shift, "Z": clock, "Y": shift @ clock}
    return reduce(np.kron, [single[letter] for letter in letters], np.eye(1))


def sum_of_powers(letters, p, psi):
    """sum_m omega^m P^m psi for m = 0 ... p-1."""
    omega = np.exp(2j * np.pi / p)
    op = string_matrix(letters, p)
    result, term = psi.copy(), psi.copy()
    for m in range(1, p):
        term = op @ term
        result = result + omega**m * term
    return result


SHAPES = [(1, 2), (3, 2), (5, 2), (1, 3), (2, 3), (3, 3), (2, 5), (1, 7)]


@pytest.mark.parametrize("n, p", SHAPES)
def test_result_is_the_sum_of_powers_of_the_returned_string(n, p):
    psi = random_state(p**n, seed=n * 10 + p)
    for seed in range(6):
        result, letters = apply(psi, n, p, seed)
        assert isinstance(letters, str) and len(letters) == n
        assert set(letters) <= set("IXYZ")
        assert result.dtype == np.complex128 and result.shape == (p**n,)
        np.testing.assert_allclose(result, sum_of_powers(letters, p, psi), atol=1e-12)


@pytest.mark.parametrize("n, p, even_y", [(3, 3, False), (2, 5, False), (1, 7, False), (4, 2, True)])
def test_result_is_an_eigenvector_of_the_string(n, p, even_y):
    psi = random_state(p**n, seed=7)
    for seed in range(8):
        result, letters = apply(psi, n, p, seed, even_y)
        image = string_matrix(letters, p) @ result
        np.testing.assert_allclose(image, np.exp(-2j * np.pi / p) * result, atol=1e-12)


def test_defaults_are_seed_42_and_no_constraint():
    psi = random_state(2**6, seed=1)
    default = apply(psi, 6, 2)
    explicit = apply(psi, 6, 2, seed=42, even_y_constraint=False)
    np.testing.assert_array_equal(default[0], explicit[0])
    assert default[1] == explicit[1]
    assert apply(psi, 6, 2, seed=43)[1] != default[1]


def test_same_arguments_give_the_same_tuple():
    psi = random_state(27, seed=2)
    first = apply(psi, 3, 3, 2024, False)
    second = apply(psi, 3, 3, 2024, False)
    assert isinstance(first, tuple) and len(first) == 2
    np.testing.assert_array_equal(first[0], second[0])
    assert first[1] == second[1]
    assert not np.shares_memory(first[0], second[0])


def test_input_is_untouched_and_result_owns_its_buffer():
    psi = random_state(9, seed=3)
    original = psi.copy()
    result, _ = apply(psi, 2, 3, 5)
    np.testing.assert_array_equal(psi, original)
    assert not np.shares_memory(result, psi)
    expected = result.copy()
    result[:] = 0
    np.testing.assert_array_equal(apply(psi, 2, 3, 5)[0], expected)


def test_strided_view_is_read_element_by_element():
    backing = random_state(16, seed=4)
    view = backing[::2]
    assert not view.flags.c_contiguous
    strided = apply(view, 3, 2, 11)
    contiguous = apply(np.ascontiguousarray(view), 3, 2, 11)
    np.testing.assert_array_equal(strided[0], contiguous[0])
    assert strided[1] == contiguous[1]


def test_real_input_is_converted():
    psi = np.linspace(-1.0, 1.0, 9)
    result, letters = apply(psi, 2, 3, 8)
    np.testing.assert_allclose(result, sum_of_powers(letters, 3, psi.astype(complex)), atol=1e-12)


def test_even_y_constraint_for_qubits():
    psi = random_state(8, seed=5)
    odd_without = 0
    for seed in range(200):
        _, letters = apply(psi, 3, 2, seed, True)
        assert letters.count("Y") % 2 == 0, (seed, letters)
        _, free = apply(psi, 3, 2, seed, False)
        odd_without += free.count("Y") % 2
    assert odd_without > 0  # the flag had strings to change


def test_even_y_constraint_changes_nothing_for_odd_p():
    psi = random_state(27, seed=6)
    for seed in range(20):
        with_flag = apply(psi, 3, 3, seed, True)
        without = apply(psi, 3, 3, seed, False)
        np.testing.assert_array_equal(with_flag[0], without[0])
        assert with_flag[1] == without[1]


def test_no_qudits_gives_the_empty_string():
    result, letters = apply(np.array([0.6 - 0.8j]), 0, 2)
    assert letters == ""
    assert abs(result[0]) < 1e-15  # (1 + omega) psi


def test_two_qutrits_of_equal_amplitudes():
    result, letters = apply(np.ones(9, complex) / 3, 2, 3)
    assert result.shape == (9,) and len(letters) == 2


@pytest.mark.parametrize(
    "length, n, p, message",
    [
        (1, -1, 2, "n must be non-negative."),
        (1, 0, 1, "p must be at least 2."),
        (1, 0, 0, "p must be at least 2."),
        (1, 2, -3, "p must be at least 2."),
        (4, 64, 2, "p**n exceeds the addressable range."),
        (4, 41, 3, "p**n exceeds the addressable range."),
        (4, 2**31 - 1, 2, "p**n exceeds the addressable range."),
        (8, 2, 3, "state must have length p**n."),
        (10, 2, 3, "state must have length p**n."),
        (0, 0, 2, "state must have length p**n."),
        (4, 1, 2, "state must have length p**n."),
    ],
)
def test_arguments_outside_the_projector_raise_value_error(length, n, p, message):
    with pytest.raises(ValueError) as info:
        apply(np.zeros(length, complex), n, p)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "state, n, p, message",
    [
        # Refused as the searches refuse them, where the projection returned NaN
        # or projected onto an eigenspace of no qudit Pauli string.
        (np.full(9, np.nan), 2, 3, "state must contain only finite values."),
        (np.array([1, np.inf, 0, 0]), 2, 2, "state must contain only finite values."),
        (np.array([1, complex(0, np.nan)]), 1, 2, "state must contain only finite values."),
        (np.ones(16) / 4, 2, 4, "p must be a prime."),
        (np.ones(81) / 9, 2, 9, "p must be a prime."),
        (np.ones(6), 1, 6, "p must be a prime."),
    ],
    ids=["NaN", "inf", "NaN imaginary", "p=4", "p=9", "p=6"],
)
def test_non_finite_states_and_dimensions_that_are_not_prime_are_refused(state, n, p, message):
    with pytest.raises(ValueError) as info:
        apply(state, n, p)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((np.zeros(4, complex), 2, 2), {"even_y_constraint": 1}),
        ((np.zeros(4, complex), 2, 2), {"even_y_constraint": None}),
        ((np.zeros(4, complex), 2, 2), {"even_y_constraint": "yes"}),
        ((np.zeros(4, complex), 2.0, 2), {}),
        ((np.zeros((2, 2), complex), 2, 2), {}),
        ((None, 2, 2), {}),
        ((np.zeros(4, complex), 2), {}),
    ],
)
def test_wrong_types_raise_type_error(args, kwargs):
    with pytest.raises(TypeError):
        apply(*args, **kwargs)


@pytest.mark.parametrize("args, kwargs", [
    ((np.zeros(4, complex), 2, 2), {"seed": -1}),
    ((np.zeros(4, complex), 2, 2), {"seed": 2**64}),
    ((np.zeros(4, complex), 2**31, 2), {}),
])
def test_integers_out_of_range_raise_value_error(args, kwargs):
    with pytest.raises(ValueError, match="is out of range"):
        apply(*args, **kwargs)


def test_signature_and_docstring():
    signature = str(inspect.signature(apply))
    assert "seed: int = 42" in signature
    assert "even_y_constraint: bool = False" in signature
    assert apply.__doc__.splitlines()[0] == "Apply a random Pauli string projector to a state vector."


def one_qudit_sum_of_powers(letter, p, psi):
    """sum_m omega^m P^m psi for one qudit's letter, by vector shifts and phases (no dense matrices)."""
    omega = np.exp(2j * np.pi / p)
    clock = omega ** np.arange(p)
    result, term = psi.copy(), psi.copy()
    for m in range(1, p):
        if letter in "YZ":
            term = term * clock
        if letter in "XY":
            term = np.roll(term, 1)
        result = result + omega**m * term
    return result


# p - 1 sweeps of p amplitudes: some 10^6 updates, run under the interpreter
# lock, and some 4 * 10^6 and 6.7 * 10^7, run on a thread of their own that Ctrl-C stops.
@pytest.mark.parametrize("p", [1021, 2053, 8191])
def test_long_projections_are_the_sum_of_powers_of_the_string(p):
    psi = random_state(p, seed=p)
    for seed in range(4):
        result, letters = apply(psi, 1, p, seed=seed)
        np.testing.assert_allclose(result, one_qudit_sum_of_powers(letters, p, psi), rtol=0, atol=1e-9 * p)
        again, _ = apply(psi, 1, p, seed=seed)
        np.testing.assert_array_equal(again, result)
