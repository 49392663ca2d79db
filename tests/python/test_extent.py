"""stabilizer_extent: known extents, agreement with the full cone program over
every stabilizer state, the certificate it returns, and its refusals."""

import functools

import numpy as np
import pytest

import velmar_core
from states import every_stabilizer_state, t_state_power

CCZ = np.ones(8, dtype=complex) / np.sqrt(8)  # CCZ |+++>
CCZ[7] *= -1
STRANGE = np.array([0, 1, -1]) / np.sqrt(2)  # the qutrit strange state


def random_state(size, seed):
    rng = np.random.default_rng(seed)
    return rng.normal(size=size) + 1j * rng.normal(size=size)


def stabilizer_of(n, p, index):
    return every_stabilizer_state(n, p)[index] * np.exp(0.7j)


KNOWN = {
    **{f"|T>^{t}": (t_state_power(t), t, 2, (4 - 2 * np.sqrt(2)) ** t) for t in range(1, 6)},
    "CCZ|+++>": (CCZ, 3, 2, 16 / 9),
    "stabilizer, 3 qubits": (stabilizer_of(3, 2, 700), 3, 2, 1.0),
    "stabilizer, 2 qutrits": (stabilizer_of(2, 3, 200), 2, 3, 1.0),
    "stabilizer, 2 ququints": (stabilizer_of(2, 5, 3000), 2, 5, 1.0),
}


@pytest.mark.parametrize("target, n, p, expected", KNOWN.values(), ids=KNOWN.keys())
def test_known_extents(target, n, p, expected):
    r = velmar_core.stabilizer_extent(target, n, p, verbose=False)
    assert r["converged"]
    assert r["lower_bound"] <= expected * (1 + 1e-9) and r["upper_bound"] >= expected * (1 - 1e-9)
    assert r["lower_bound"] <= r["extent"] <= r["upper_bound"] <= r["lower_bound"] * (1 + 1e-6)
    assert r["extent"] == pytest.approx(expected, rel=1e-6)


@functools.cache
def stabilizer_states(n, p):
    return every_stabilizer_state(n, p)


def full_program_extent(target, states):
    """min sum_j t_j, |c_j| <= t_j, sum_j c_j states[j] = target, over all the
    states, in variables (t_j, Re c_j, Im c_j) per state."""
    import clarabel
    from scipy import sparse

    m, size = states.shape
    a = np.zeros((2 * size + 3 * m, 3 * m))
    for j, phi in enumerate(states):
        a[:size, 3 * j + 1], a[:size, 3 * j + 2] = phi.real, -phi.imag
        a[size : 2 * size, 3 * j + 1], a[size : 2 * size, 3 * j + 2] = phi.imag, phi.real
    a[2 * size :] = -np.eye(3 * m)
    b = np.concatenate([target.real, target.imag, np.zeros(3 * m)])
    q = np.tile([1.0, 0.0, 0.0], m)
    settings = clarabel.DefaultSettings()
    settings.verbose = False
    settings.tol_gap_abs = settings.tol_gap_rel = settings.tol_feas = 1e-10
    solution = clarabel.DefaultSolver(
        sparse.csc_matrix((3 * m, 3 * m)), q, sparse.csc_matrix(a), b,
        [clarabel.ZeroConeT(2 * size)] + [clarabel.SecondOrderConeT(3)] * m, settings,
    ).solve()
    assert str(solution.status) == "Solved"
    return solution.obj_val**2


AGAINST_FULL_PROGRAM = {
    "1 qubit": (random_state(2, 1), 1, 2),
    "2 qubits": (random_state(4, 2), 2, 2),
    "3 qubits": (random_state(8, 3), 3, 2),
    "1 qutrit": (random_state(3, 4), 1, 3),
    "2 qutrits": (random_state(9, 5), 2, 3),
    "strange": (STRANGE, 1, 3),
    "strange^2": (np.kron(STRANGE, STRANGE), 2, 3),
    "2 ququints": (random_state(25, 6), 2, 5),
}


@pytest.mark.parametrize("target, n, p", AGAINST_FULL_PROGRAM.values(), ids=AGAINST_FULL_PROGRAM.keys())
def test_equals_the_full_program_with_a_checked_certificate(target, n, p):
    """The target is passed unnormalised; the function normalises it."""
    psi = target / np.linalg.norm(target)
    states = stabilizer_states(n, p)
    r = velmar_core.stabilizer_extent(3.5 * target, n, p, verbose=False)
    assert r["extent"] == pytest.approx(full_program_extent(psi, states), rel=1e-7)

    # The decomposition rebuilds the target, its l1 norm squared is the upper
    # bound, and it is made of stabilizer states as described.
    c, basis = r["coefficients"], r["basis"]
    np.testing.assert_allclose(c @ basis, psi, atol=1e-12)
    assert np.sum(np.abs(c)) ** 2 == pytest.approx(r["upper_bound"], rel=1e-12)
    for state, description in zip(basis, r["descriptions"]):
        rebuilt = np.exp(1j * description["phase"]) * velmar_core.stabilizer_state(description, n, p)
        np.testing.assert_allclose(rebuilt, state, atol=1e-12)
        assert np.max(np.abs(states.conj() @ state)) == pytest.approx(1.0, abs=1e-9)

    # The dual witness, by an independent maximum over every stabilizer state.
    y = r["dual"]
    assert np.max(np.abs(states.conj() @ y)) == pytest.approx(1.0, abs=1e-12)
    assert abs(np.vdot(y, psi)) ** 2 == pytest.approx(r["lower_bound"], rel=1e-12)
    assert r["columns"] >= len(c) and r["iterations"] >= 1 and r["states_evaluated"] >= len(states)


BAD_ARGUMENTS = {
    "zero target": ((np.zeros(4), 2, 2), {}, "target must be nonzero."),
    "NaN": ((np.array([1, np.nan, 0, 0]), 2, 2), {}, "target must contain only finite values."),
    "wrong size": ((np.ones(5), 2, 2), {}, "target must have d**n entries."),
    "d not prime": ((np.ones(16), 2, 4), {}, "d must be a prime."),
    "tol zero": ((np.ones(4), 2, 2), {"tol": 0.0}, "tol must be a positive finite number."),
    "tol NaN": ((np.ones(4), 2, 2), {"tol": float("nan")}, "tol must be a positive finite number."),
    "threads": ((np.ones(4), 2, 2), {"threads": -1}, "threads must be 0 (every hardware thread) or positive."),
    "columns": ((np.ones(4), 2, 2), {"columns_per_pass": 0}, "columns_per_pass must be at least 1."),
}


@pytest.mark.parametrize("arguments, options, message", BAD_ARGUMENTS.values(), ids=BAD_ARGUMENTS.keys())
def test_bad_arguments_raise_value_error(arguments, options, message):
    with pytest.raises(ValueError) as error:
        velmar_core.stabilizer_extent(*arguments, verbose=False, **options)
    assert str(error.value) == message


def test_console_lines(capfd):
    velmar_core.stabilizer_extent(random_state(8, 3), 3, 2, verbose=True)
    err = capfd.readouterr().err.splitlines()
    assert err[0].startswith("Stabilizer extent (n=3, d=2")
    assert all(line.startswith("  Pass ") for line in err[1:-1]) and len(err) >= 3
    assert err[-1].startswith("Done. xi=")
