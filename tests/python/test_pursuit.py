"""Beam pursuit: decompositions built one stabilizer state at a time."""

import itertools

import numpy as np
import pytest

import velmar_core
from states import every_stabilizer_state, random_stabilizer_state, t_state_power


def planted(p, n, k, seed):
    rng = np.random.default_rng([seed, p, n, k])
    coefficients = rng.normal(size=k) + 1j * rng.normal(size=k)
    target = sum(c * random_stabilizer_state(n, p, rng) for c in coefficients)
    return target / np.linalg.norm(target)


# Sums of 4 states of 4 qubits or 3 qutrits: annealing chains reach them in
# a few chains of a hundred at best; the pursuit finds most (not all) of them.
@pytest.mark.parametrize("p, n, k", [(2, 3, 3), (2, 4, 4), (3, 2, 3), (3, 3, 4), (5, 2, 3)])
def test_planted_sums_are_found_with_their_exact_states(p, n, k):
    target = planted(p, n, k, seed=2)
    r = velmar_core.pursue_decomposition(target, n, p, k, verbose=False)
    assert r.cost < 1e-9 and len(r.basis) == len(r.descriptions) == len(r.coefficients) <= k
    np.testing.assert_allclose(np.array(r.basis).T @ r.coefficients, target, atol=1e-9)
    for state, description in zip(r.basis, r.descriptions):
        exact = velmar_core.stabilizer_state(description, n, p)
        assert abs(abs(np.vdot(exact, state)) - 1.0) < 1e-12
    assert r.cost == velmar_core.least_squares_solve(target, r.basis).residual_norm


@pytest.mark.parametrize("p, n", [(2, 2), (3, 1), (5, 1), (3, 2), (2, 3)])
@pytest.mark.parametrize("seed", range(4))
def test_every_state_a_candidate_gives_the_best_pair_and_the_best_greedy_pair(p, n, seed):
    # With every state a candidate, a beam that keeps every pair searches
    # them all, and a beam of one takes the closest state and then the best
    # partner of it: both checked against an enumeration of this test's own.
    everything = every_stabilizer_state(n, p)
    rng = np.random.default_rng(seed)
    target = rng.normal(size=p**n) + 1j * rng.normal(size=p**n)

    def residual(a, b):
        pair = np.array([a, b]).T
        return np.linalg.norm(target - pair @ np.linalg.lstsq(pair, target, rcond=None)[0])

    closest = everything[np.argmax(np.abs(everything.conj() @ target))]
    cases = [(1, min(residual(closest, b) for b in everything if abs(abs(np.vdot(closest, b)) - 1) > 1e-9))]
    if len(everything) <= 100:  # every pair
        cases.append((len(everything) ** 2, min(residual(a, b) for a, b in itertools.combinations(everything, 2))))
    for beam_width, expected in cases:
        r = velmar_core.pursue_decomposition(
            target, n, p, 2, beam_width=beam_width, candidates=len(everything), verbose=False
        )
        assert len(r.basis) == 2
        assert r.cost == pytest.approx(expected, rel=1e-9), beam_width


@pytest.mark.parametrize("n, k", [(4, 4), (5, 6)])
def test_a_narrow_beam_reaches_magic_state_ranks_as_it_keeps_one_of_each_set_of_images(n, k):
    # The qubit permutations map a decomposition of |T>^n onto others of the
    # same residual: a beam of 5 that kept them all held copies of one set.
    r = velmar_core.pursue_decomposition(t_state_power(n), n, 2, k, beam_width=5, verbose=False)
    assert r.cost < 1e-9 and len(r.basis) == k


def test_one_state_is_the_closest_stabilizer_state():
    target = t_state_power(3)
    r = velmar_core.pursue_decomposition(target, 3, 2, 1, verbose=False)
    f_max = velmar_core.closest_stabilizer_state(target, 3, 2, verbose=False)["f_max"]
    assert r.cost == pytest.approx(np.sqrt(1.0 - f_max), rel=1e-12)
    assert r.searches == 1


def test_a_target_that_fits_early_ends_the_pursuit():
    state = random_stabilizer_state(2, 3, np.random.default_rng(5))
    r = velmar_core.pursue_decomposition(2.0 * state, 2, 3, 4, verbose=False)
    assert len(r.basis) == 1 and r.searches == 1 and r.cost < 1e-12
    assert abs(r.coefficients[0] * np.vdot(state, r.basis[0])) == pytest.approx(2.0)


def test_more_candidates_and_a_wider_beam_than_there_are_states_take_them_all(capfd):
    # 1080 stabilizer states of 3 qubits: a billion candidates are those,
    # and a beam of 1080 keeps every one of them, as one of a billion does.
    arguments = (t_state_power(3), 3, 2, 2)
    r = velmar_core.pursue_decomposition(*arguments, beam_width=10**9, candidates=10**9, threads=3)
    assert capfd.readouterr().err.startswith("Beam pursuit (n=3, p=2, k=2, beam 1000000000, 1080 candidates, ")
    every = velmar_core.pursue_decomposition(*arguments, beam_width=1080, candidates=1080, threads=3, verbose=False)
    assert np.array_equal(r.coefficients, every.coefficients) and r.descriptions == every.descriptions


@pytest.mark.parametrize("scale", [1e-12, 1.0, 1e12])
def test_the_tolerance_is_relative_to_the_target_as_well(scale):
    # One state of |T3> leaves a residual of 0.61 of its norm: at 1e-12
    # times the state, 6e-13, below the absolute tolerance.
    target = scale * t_state_power(3)
    r = velmar_core.pursue_decomposition(target, 3, 2, 3, verbose=False)
    assert len(r.basis) == 3 and r.cost / np.linalg.norm(target) < 1e-9


def test_the_result_does_not_depend_on_the_threads():
    target = planted(2, 4, 4, seed=12)
    one, two = (
        velmar_core.pursue_decomposition(target, 4, 2, 4, beam_width=50, threads=t, verbose=False) for t in (1, 2)
    )
    assert all(np.array_equal(a, b) for a, b in zip(one.basis, two.basis))
    assert np.array_equal(one.coefficients, two.coefficients) and one.descriptions == two.descriptions


def test_console_lines(capfd):
    # 64 candidates asked for, of the 60 states there are.
    velmar_core.pursue_decomposition(t_state_power(2), 2, 2, 2)
    lines = capfd.readouterr().err.splitlines()
    assert lines[0].startswith("Beam pursuit (n=2, p=2, k=2, beam 200, 60 candidates, 60 stabilizer states a search)")
    assert lines[1].startswith("  Level 1: ") and lines[-1].startswith("Done. 2 states, residual ")


@pytest.mark.parametrize("arguments, error, message", [
    (dict(k=0), ValueError, "k must be at least 1."),
    (dict(beam_width=0), ValueError, "beam_width must be at least 1."),
    (dict(candidates=0), ValueError, "candidates must be at least 1."),
    (dict(tolerance=-1.0), ValueError, "tolerance must be a non-negative finite number."),
    (dict(tolerance=float("nan")), ValueError, "tolerance must be a non-negative finite number."),
    (dict(p=4), ValueError, None),
    (dict(target=np.ones(5)), ValueError, None),
    (dict(threads=-1), ValueError, None),
    (dict(k=2.0), TypeError, "k must be an integer."),
    (dict(verbose=1), TypeError, "verbose must be True or False."),
])
def test_arguments_are_checked(arguments, error, message):
    call = dict(target=np.ones(4) / 2, n=2, p=2, k=2, verbose=False) | arguments
    with pytest.raises(error) as raised:
        velmar_core.pursue_decomposition(**call)
    if message is not None:
        assert str(raised.value) == message
