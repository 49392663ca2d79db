"""Exact certificates: found and hand-made decompositions are certified, near misses are not."""

import numpy as np
import pytest
import sympy

import velmar_core
from velmar_core import certify_decomposition, stabilizer_description, stabilizer_state, states

PLUS = np.array([1, 1]) / np.sqrt(2)
# The one-qudit states |0> and |1>.
ZERO = {"k": 0, "offset": [0], "basis": [], "linear": [], "diagonal": [], "cross": [], "quarter": []}
ONE = dict(ZERO, offset=[1])
Q = sympy.Rational


def annealed(target, p, k, **schedule):
    """Descriptions of a decomposition the annealing search finds, checked numerically first."""
    result = velmar_core.run_sa_pauli_expansion(target.amplitudes, target.n, p, k, [], seed=1, verbose=False,
                                                **schedule)
    assert result.cost < 1e-12
    return [stabilizer_description(state, target.n, p) for state in result.basis]


def ccz_by_hand():
    # CCZ|+++> = (|0>|++> + |1> CZ|++>) / sqrt(2), both terms stabilizer states.
    plus_plus = np.kron(PLUS, PLUS)
    cz_plus_plus = plus_plus * [1, 1, 1, -1]
    return [stabilizer_description(np.kron([1, 0], plus_plus), 3, 2),
            stabilizer_description(np.kron([0, 1], cz_plus_plus), 3, 2)]


@pytest.fixture(scope="module")
def decompositions():
    """target, p, descriptions, the field they are certified in."""
    t3 = states.tensor_power(states.T, 3)
    s2 = states.tensor_power(states.STRANGE, 2)
    return {
        "T^3, k=3": (t3, 2, annealed(t3, 2, 3, cooling_rate=0.9, num_iterations_at_temp=100, clifford_ratio=0.5), 8),
        "CCZ, k=2": (states.CCZ, 2, ccz_by_hand(), 4),
        "STRANGE^2, k=2": (s2, 3, annealed(s2, 3, 2, cooling_rate=0.97, num_iterations_at_temp=200), 3),
    }


NAMES = ["T^3, k=3", "CCZ, k=2", "STRANGE^2, k=2"]


def rebuilt(coefficients, descriptions, n, p):
    return sum(complex(sympy.N(c, 30)) * stabilizer_state(d, n, p) for c, d in zip(coefficients, descriptions))


@pytest.mark.parametrize("name", NAMES)
def test_exact_decompositions_are_certified_with_their_coefficients(decompositions, name):
    target, p, descriptions, field = decompositions[name]
    assert len(descriptions) == int(name[-1])
    certificate = certify_decomposition(target, descriptions, target.n, p)
    assert certificate.certified and certificate.field == field
    assert len(certificate.coefficients) == len(descriptions)
    np.testing.assert_allclose(rebuilt(certificate.coefficients, descriptions, target.n, p), target.amplitudes,
                               atol=1e-14)


def test_ccz_coefficients_are_exact_numbers():
    certificate = certify_decomposition(states.CCZ, ccz_by_hand(), 3, 2)
    assert certificate.coefficients == [sympy.sqrt(2) / 2, sympy.sqrt(2) / 2]


@pytest.mark.parametrize("name", NAMES)
def test_a_decomposition_with_one_state_swapped_for_a_near_one_is_refused(decompositions, name):
    target, p, descriptions, _ = decompositions[name]
    near = dict(descriptions[0])
    # One phase-polynomial coefficient moved by one step: a different stabilizer state on the same support.
    key = "quarter" if p == 2 else "linear"
    near[key] = [(near[key][0] + 1) % (4 if p == 2 else p)] + near[key][1:]
    assert velmar_core.least_squares_solve(target.amplitudes,
                                           [stabilizer_state(near, target.n, p)] +
                                           [stabilizer_state(d, target.n, p) for d in descriptions[1:]]).residual_norm > 1e-3
    certificate = certify_decomposition(target, [near, *descriptions[1:]], target.n, p)
    assert certificate == (False, [], certificate.field)


def test_a_target_only_approximately_in_the_span_is_refused(decompositions):
    target, p, descriptions, _ = decompositions["T^3, k=3"]
    # The binary fractions the floats hold: within 1e-16 of the span, not in it.
    rounded = [sympy.Rational(a.real) + sympy.I * sympy.Rational(a.imag) for a in target.amplitudes]
    basis = [stabilizer_state(d, 3, 2) for d in descriptions]
    assert velmar_core.least_squares_solve(target.amplitudes, basis).residual_norm < 1e-14
    assert not certify_decomposition(rounded, descriptions, 3, 2).certified


def test_sympy_vector_targets_are_read_like_the_named_states(decompositions):
    target, p, descriptions, _ = decompositions["T^3, k=3"]
    omega = sympy.exp(sympy.I * sympy.pi / 4)
    by_hand = sympy.Matrix([omega ** bin(x).count("1") / (2 * sympy.sqrt(2)) for x in range(8)])
    assert certify_decomposition(by_hand, descriptions, 3, 2) == certify_decomposition(target, descriptions, 3, 2)
    # SymPy writes cos(pi/8) and sin(pi/8) as nested square roots; the named state keeps them unevaluated.
    real = [sympy.cos(sympy.pi / 8), sympy.sin(sympy.pi / 8)]
    points = [dict(ZERO, offset=[a, b]) for a in range(2) for b in range(2)]
    named = certify_decomposition(states.tensor_power(states.T_REAL, 2), points, 2, 2)
    radicals = certify_decomposition([a * b for a in real for b in real], points, 2, 2)
    assert named.certified and radicals.certified and named.field == radicals.field == 16
    np.testing.assert_allclose([complex(c) for c in radicals.coefficients], [complex(c) for c in named.coefficients],
                               atol=1e-15)


def test_no_qudits_certify_as_the_one_amplitude_they_are():
    empty = {"k": 0, "offset": [], "basis": [], "linear": [], "diagonal": [], "cross": [], "quarter": []}
    assert certify_decomposition([Q(3, 5)], [empty], 0, 3) == (True, [Q(3, 5)], 3)


def test_a_common_factor_outside_every_cyclotomic_field_cancels():
    # The Fourier eigenstate's normalisation sqrt(6 + 2 sqrt(3)) is not cyclotomic; its ratios are.
    points = [dict(ZERO, offset=[j]) for j in range(3)]
    certificate = certify_decomposition(states.FOURIER_PLUS, points, 1, 3)
    assert certificate.certified and certificate.field == 12
    assert [sympy.simplify(c - a) for c, a in zip(certificate.coefficients, states.FOURIER_PLUS.exact())] == [0] * 3
    assert not certify_decomposition(states.FOURIER_PLUS, points[:2], 1, 3).certified
    assert not certify_decomposition(states.FOURIER_PLUS, [], 1, 3).certified


def test_linearly_dependent_states_still_certify(decompositions):
    target, p, descriptions, _ = decompositions["CCZ, k=2"]
    certificate = certify_decomposition(target, descriptions + descriptions[:1], 3, 2)
    assert certificate.certified
    np.testing.assert_allclose(rebuilt(certificate.coefficients, descriptions + descriptions[:1], 3, 2),
                               target.amplitudes, atol=1e-14)


@pytest.mark.parametrize(
    "amplitude, field",
    [
        (sympy.sqrt(2), 8),
        (sympy.sqrt(5), 20),
        (sympy.sqrt(21), 84),
        (sympy.sqrt(Q(-7, 50)), 56),
        (sympy.sqrt(3) ** 3, 12),
        (1 / (1 + sympy.sqrt(3)), 12),
        ((1 + sympy.sqrt(2)) ** -3, 8),
        (sympy.exp(2 * sympy.pi * sympy.I / 9), 36),
        (sympy.cos(sympy.pi / 9), 36),
        (sympy.sin(sympy.pi / 7), 28),
        ((-1) ** Q(1, 8), 16),
        (sympy.cos(sympy.pi / 8), 16),  # which SymPy writes sqrt(sqrt(2)/4 + 1/2)
        (sympy.sqrt(2 + sympy.sqrt(2 + sympy.sqrt(2))) / 2 - sympy.sin(sympy.pi / 8), 32),
        ((-1) ** Q(1, 3) - sympy.I * Q(2, 3), 12),
    ],
)
def test_every_amplitude_form_is_read_exactly(amplitude, field):
    # |0> + a|1> over |0> and |1>: the coefficient of |1> is a itself.
    certificate = certify_decomposition([1, amplitude], [ZERO, ONE], 1, 2)
    assert certificate.certified and certificate.field == field
    assert complex(sympy.N(certificate.coefficients[1] - amplitude, 40)) == pytest.approx(0, abs=1e-35)


@pytest.mark.parametrize(
    "target, descriptions, message",
    [
        ([1, 0, 0], [], r"^target must hold p\*\*n amplitudes\.$"),
        ([0, 0], [], r"^target must be nonzero\.$"),
        ([sympy.Float(0.5), sympy.Float(0.5)], [], r"^target amplitudes must be exact numbers of a cyclotomic field"),
        ([1, sympy.root(2, 3)], [], r"^target amplitudes must be exact numbers of a cyclotomic field.*roots\.$"),
        ([1, sympy.sqrt(1 + sympy.sqrt(2))], [], r"^target amplitudes must be exact numbers of a cyclotomic field"),
        ([1, sympy.exp(sympy.I)], [], r"^target amplitudes must be exact numbers of a cyclotomic field"),
        ([1, 1], [dict(ZERO, k=1, basis=[[0]], linear=[0], diagonal=[0], quarter=[0])],
         r"^basis rows must be linearly independent\.$"),
        # A description without one of its keys is told by name, not as a bare KeyError.
        ([1, 1], [{k: v for k, v in ZERO.items() if k != "basis"}],
         r"^a stabilizer description must have the key 'basis'\.$"),
        ([1, 1], [{k: v for k, v in ZERO.items() if k != "k"}], r"^a stabilizer description must have the key 'k'\.$"),
    ],
)
def test_bad_targets_and_descriptions_are_refused(target, descriptions, message):
    with pytest.raises(ValueError, match=message):
        certify_decomposition(target, descriptions, 1, 2)


TOO_LARGE = r"^target amplitudes lie in a cyclotomic field of degree above 256, the largest solved in\.$"


@pytest.mark.parametrize(
    "target, p",
    [
        ([1, sympy.exp(sympy.I * sympy.pi / 1009)], 2),  # degree 1008: 34 s and 1.5 GB before the bound
        ([1, sympy.exp(sympy.I * sympy.pi / 10007)], 2),  # FLINT's allocation failed: the interpreter aborted
        ([1, sympy.exp(sympy.I * sympy.pi / 10**30)], 2),  # a list of 10**30 coefficients
        ([1, sympy.sqrt(1000003)], 2),  # a Gauss sum of a million roots
        # Two fields within the bound whose product field is not.
        ([1, sympy.exp(sympy.I * sympy.pi / 127) * sympy.exp(sympy.I * sympy.pi / 131)], 2),
        ([1] + [0] * 262, 263),  # the states' phases need Q(zeta_263), of degree 262
    ],
    ids=["1009", "10007", "10^30", "sqrt", "product", "p=263"],
)
def test_fields_above_the_degree_bound_are_refused_before_any_work(target, p):
    with pytest.raises(ValueError, match=TOO_LARGE):
        certify_decomposition(target, [ZERO], 1, p)


def test_the_largest_field_degree_is_still_solved():
    amplitude = sympy.exp(sympy.I * sympy.pi / 256)  # Q(zeta_512), of degree 256
    certificate = certify_decomposition([1, amplitude], [ZERO, ONE], 1, 2)
    assert certificate.certified and certificate.field == 512
