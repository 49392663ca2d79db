"""The named magic states against their definitions, tensor powers and normalisation."""

import time

import numpy as np
import pytest
import sympy

from velmar_core import is_stabilizer_state, states

R2, R3 = np.sqrt(2), np.sqrt(3)
W = np.exp(2j * np.pi / 3)

# state, p, n, its amplitudes written from the definition
DEFINITIONS = [
    (states.T, 2, 1, [1 / R2, (1 + 1j) / 2]),
    (states.T_REAL, 2, 1, [np.sqrt(2 + R2) / 2, np.sqrt(2 - R2) / 2]),
    (states.CCZ, 2, 3, [1, 1, 1, 1, 1, 1, 1, -1] / np.sqrt(8)),
    (states.STRANGE, 3, 1, [0, 1 / R2, -1 / R2]),
    (states.NORRELL, 3, 1, [-1 / np.sqrt(6), 2 / np.sqrt(6), -1 / np.sqrt(6)]),
    (states.QUTRIT_T, 3, 1, [1, np.exp(2j * np.pi / 9), np.exp(-2j * np.pi / 9)] / R3),
    (states.FOURIER_PLUS, 3, 1, np.array([1 + R3, 1, 1]) / np.linalg.norm([1 + R3, 1, 1])),
    (states.FOURIER_MINUS, 3, 1, np.array([1 - R3, 1, 1]) / np.linalg.norm([1 - R3, 1, 1])),
    (states.phase_state(5), 5, 1, np.exp(2j * np.pi * np.arange(5) ** 3 / 5) / np.sqrt(5)),
    (states.phase_state(7), 7, 1, np.exp(2j * np.pi * np.arange(7) ** 3 / 7) / np.sqrt(7)),
]
IDS = [d[0].name for d in DEFINITIONS]


@pytest.mark.parametrize("state, p, n, expected", DEFINITIONS, ids=IDS)
def test_named_states_match_their_definitions_are_normalised_and_not_stabilizer_states(state, p, n, expected):
    assert (state.p, state.n) == (p, n)
    assert state.amplitudes.dtype == np.complex128 and state.amplitudes.shape == (p**n,)
    np.testing.assert_allclose(state.amplitudes, expected, atol=1e-15)
    assert np.linalg.norm(state.amplitudes) == pytest.approx(1, abs=1e-15)
    assert not is_stabilizer_state(state.amplitudes, n, p)
    exact = [complex(sympy.N(a, 30)) for a in state.exact()]
    np.testing.assert_allclose(exact, state.amplitudes, atol=1e-15)


def test_fourier_eigenstates_are_the_eigenvectors_of_the_qutrit_fourier_gate():
    fourier = W ** np.outer(np.arange(3), np.arange(3)) / R3
    for state, eigenvalue in [(states.FOURIER_PLUS, 1), (states.FOURIER_MINUS, -1), (states.STRANGE, 1j)]:
        np.testing.assert_allclose(fourier @ state.amplitudes, eigenvalue * state.amplitudes, atol=1e-15)


def test_phase_states_of_two_and_three_are_the_t_states():
    for p, t in [(2, states.T), (3, states.QUTRIT_T)]:
        np.testing.assert_allclose(states.phase_state(p).amplitudes, t.amplitudes, atol=1e-15)
        assert [sympy.simplify(a - b) for a, b in zip(states.phase_state(p).exact(), t.exact())] == [0] * p


@pytest.mark.parametrize("p", [0, 1, 4, 9, 2**31 - 3])
def test_phase_state_refuses_a_dimension_that_is_not_prime(p):
    with pytest.raises(ValueError, match=r"^p must be a prime\.$"):
        states.phase_state(p)


def test_phase_state_of_a_large_prime_has_the_exact_cubic_phases():
    # j^3 passes 2^63 from j = 2^21 on: the phases are those of j^3 mod p in integers.
    p = 3_000_017
    state = states.phase_state(p)
    j = [0, 1, 2**21 + 5, 2_500_000, p - 1]
    expected = [np.exp(2j * np.pi * (x**3 % p) / p) / np.sqrt(p) for x in j]
    np.testing.assert_allclose(state.amplitudes[j], expected, rtol=0, atol=1e-15 / np.sqrt(p))


@pytest.mark.parametrize(
    "call, message",
    [
        # Primes whose states no memory holds: refused at once, not after a primality test by trial division.
        # Beyond 2**31, where the package's primality test is exact, as every function refuses them.
        (lambda: states.phase_state(2**61 - 1), r"^p must be below 2\*\*31\.$"),
        (lambda: states.phase_state((2**31 - 1) * (2**61 - 1)), r"^p must be below 2\*\*31\.$"),
        (lambda: states.phase_state(2**31 - 1), r"^p\*\*n is too large: 2147483647\*\*1 amplitudes do not fit"),
        (lambda: states.tensor_power(states.T, 40), r"^p\*\*n is too large: 2\*\*40 amplitudes do not fit"),
        (lambda: states.tensor_power(states.NORRELL, 10**9), r"^p\*\*n is too large: 3\*\*1000000000 amplitudes"),
        (lambda: states.tensor_power(np.ones(4), 30), r"^p\*\*n is too large: 4\*\*30 amplitudes do not fit"),
    ],
    ids=["phase 2^61-1", "phase composite", "phase 2^31-1", "T^40", "NORRELL^(10^9)", "array^30"],
)
def test_states_too_large_for_memory_are_refused_at_once(call, message):
    started = time.monotonic()
    with pytest.raises(ValueError, match=message):
        call()
    assert time.monotonic() - started < 1.0


@pytest.mark.parametrize("call", [lambda: states.tensor_power(states.T, 2.0), lambda: states.phase_state(5.0)])
def test_counts_and_dimensions_must_be_integers(call):
    with pytest.raises(TypeError, match=r"^(m|p) must be an integer\.$"):
        call()


def test_amplitudes_are_a_read_only_copy_of_p_to_the_n_numbers():
    given = np.array([1.0, 0.0])
    state = states.MagicState("ZERO", 2, 1, given, lambda: [1, 0])
    given[0] = 0
    assert state.amplitudes.tolist() == [1, 0]
    with pytest.raises(ValueError):
        states.T.amplitudes[0] = 1
    with pytest.raises(ValueError, match=r"^amplitudes must be a one-dimensional array of p\*\*n numbers\.$"):
        states.MagicState("ZERO", 3, 1, given, lambda: [1, 0])


def test_tensor_power_of_a_named_state_holds_its_products_exactly_and_numerically():
    t3 = states.tensor_power(states.T, 3)
    assert (t3.name, t3.p, t3.n, t3.amplitudes.shape) == ("T^3", 2, 3, (8,))
    weights = np.array([bin(x).count("1") for x in range(8)])
    np.testing.assert_allclose(t3.amplitudes, np.exp(1j * np.pi * weights / 4) / np.sqrt(8), atol=1e-15)
    exact = t3.exact()
    assert exact[7] == sympy.exp(3 * sympy.I * sympy.pi / 4) * sympy.sqrt(2) / 4
    np.testing.assert_allclose([complex(a) for a in exact], t3.amplitudes, atol=1e-15)
    # Qudit 0 is the most significant digit: the first copy's.
    mixed = states.tensor_power(states.tensor_power(states.STRANGE, 1), 2)
    assert mixed.exact()[3 * 1 + 2] == -sympy.Rational(1, 2)
    np.testing.assert_array_equal(mixed.amplitudes, np.kron(states.STRANGE.amplitudes, states.STRANGE.amplitudes))


def test_tensor_power_of_an_array_is_its_kronecker_power():
    np.testing.assert_array_equal(states.tensor_power(np.array([1, 2]), 3), [1, 2, 2, 4, 2, 4, 4, 8])
    np.testing.assert_array_equal(states.tensor_power([1j, 0, 1], 1), [1j, 0, 1])


@pytest.mark.parametrize("state, m", [(states.T, 0), (np.ones(2), -1), (np.ones((2, 2)), 2)])
def test_tensor_power_refuses_no_copies_and_arrays_that_are_not_vectors(state, m):
    with pytest.raises(ValueError, match=r"\.$"):
        states.tensor_power(state, m)


@pytest.mark.parametrize(
    "scale",
    # Subnormal amplitudes (3 and 4 times them exact), where dividing by the
    # largest modulus returned NaN.
    [1.0, 1e300, 1e-300, -2j, 2.0**-1070, -1j * 2.0**-1072],
)
def test_normalise_gives_a_unit_vector_along_the_state_at_any_scale(scale):
    state = np.array([3, 4j, 0]) * scale
    unit = states.normalise(state)
    assert unit.dtype == np.complex128 and unit is not state
    np.testing.assert_allclose(unit, np.array([3, 4j, 0]) / 5 * (scale / abs(scale)), atol=1e-15)


@pytest.mark.parametrize(
    "state, message",
    [
        (np.zeros(3), r"^state must be nonzero\.$"),
        ([1, np.nan], r"^state must have finite amplitudes\.$"),
        ([np.inf, 0], r"^state must have finite amplitudes\.$"),
        (np.ones((2, 2)), r"^state must be a one-dimensional array of amplitudes\.$"),
    ],
)
def test_normalise_refuses_zero_non_finite_and_non_vector_states(state, message):
    with pytest.raises(ValueError, match=message):
        states.normalise(state)
