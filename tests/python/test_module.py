"""The module's Python surface: import, registration and argument conversion."""

import inspect
import pickle

import numpy as np
import pytest

import velmar_core as vc


def test_module_docstring_and_function_order():
    assert vc.__doc__.splitlines()[0] == "C++ accelerated velmar core library"
    public = [name for name in vc.__dict__ if not name.startswith("_")]
    expected = [
        "run_sa_pauli_expansion",
        "least_squares_solve",
        "apply_random_pauli_string",
        "max_stabilizer_fidelity",
        "closest_stabilizer_state",
    ]
    assert [name for name in public if name in expected] == [n for n in expected if n in public]


def test_least_squares_signature_shows_python_defaults():
    assert str(inspect.signature(vc.least_squares_solve)) == (
        "(target: NDArray[typing.Any], basis_funcs: list[NDArray[typing.Any]], rtol: float = 1e-05, "
        "atol: float = 1e-08) -> velmar_core.algebra.fitting.FitResult"
    )
    assert vc.least_squares_solve.__doc__.splitlines()[0] == "Solve least-squares for target = sum(c_i * basis_i)."


def fit(target, basis):
    return vc.least_squares_solve(target, basis)


def test_strided_and_float_arrays_arrive_with_their_visible_values():
    rng = np.random.default_rng(0)
    big = rng.normal(size=12) + 1j * rng.normal(size=12)
    view = big[::2]
    basis = [np.eye(6, dtype=complex)[i] for i in range(6)]
    ok, coeffs, residual = fit(view, basis)
    np.testing.assert_array_equal(coeffs, view)
    assert residual == 0.0 and ok

    real = rng.normal(size=6)  # float64, cast to complex128
    _, coeffs, _ = fit(real, basis)
    np.testing.assert_array_equal(coeffs, real.astype(complex))
    # Basis items may also be strided or of another dtype.
    _, coeffs, _ = fit(real, [b.real.copy() for b in basis[:3]] + [np.repeat(b, 2)[::2] for b in basis[3:]])
    np.testing.assert_allclose(coeffs, real)


def test_empty_arrays_round_trip():
    ok, coeffs, residual = fit(np.zeros(0, complex), [])
    assert coeffs.shape == (0,) and coeffs.dtype == np.complex128
    assert residual == 0.0 and ok


@pytest.mark.parametrize(
    "target, basis",
    [
        (np.zeros((2, 2), complex), []),  # two dimensions
        (None, []),
        ([1.0, 2.0], []),  # a plain list is not an array
        (np.zeros(2, complex), np.zeros((1, 2), complex)),  # an array is not a sequence of states
        (np.zeros(2, complex), None),
    ],
)
def test_wrong_argument_types_raise_type_error_naming_the_argument(target, basis):
    with pytest.raises(TypeError, match="^(target|basis_funcs) must be "):
        vc.least_squares_solve(target, basis)


def test_list_subclasses_and_tuples_are_accepted_and_bad_items_fail_at_the_item():
    class Basis(list):
        pass

    target = np.array([1, 2], complex)
    for states in (Basis([np.array([1, 0], complex), np.array([0, 1], complex)]),
                   (np.array([1, 0], complex), np.array([0, 1], complex))):
        ok, _, _ = vc.least_squares_solve(target, states)
        assert ok
    for bad in ("not an array", np.zeros((2, 2), complex), [1, 0], [[1, 0], [0, 1]]):
        with pytest.raises(TypeError, match=r"^every basis_funcs entry must be a one-dimensional NumPy array of numbers\.$"):
            vc.least_squares_solve(target, [np.array([1, 0], complex), bad])
        with pytest.raises(TypeError, match=r"^every initial_basis entry must be a one-dimensional NumPy array"):
            vc.run_sa_pauli_expansion(target, 1, 2, 2, [np.array([1, 0], complex), bad])


def test_basis_vector_of_another_length_is_rejected():
    with pytest.raises(ValueError, match=r"^every basis_funcs entry must have the same length as target\.$"):
        vc.least_squares_solve(np.ones(4, complex), [np.ones(4, complex), np.ones(3, complex)])
    with pytest.raises(ValueError):
        vc.least_squares_solve(np.ones(4, complex), [np.ones(5, complex)])


def test_inputs_are_never_modified_and_results_are_independent():
    rng = np.random.default_rng(1)
    target = rng.normal(size=5) + 1j * rng.normal(size=5)
    basis = [rng.normal(size=5) + 1j * rng.normal(size=5) for _ in range(2)]
    saved = [target.copy()] + [b.copy() for b in basis]
    _, first, _ = vc.least_squares_solve(target, basis)
    _, second, _ = vc.least_squares_solve(target, basis)
    for before, after in zip(saved, [target] + basis):
        np.testing.assert_array_equal(before, after)
    first[:] = 0
    assert np.all(second != 0)
    assert first.flags.owndata or first.base is not None
    assert not np.shares_memory(first, second)


def test_float_parameters_accept_ints_and_reject_strings():
    target = np.array([1, 0], complex)
    assert vc.least_squares_solve(target, [], 0, 2)[0] is True
    with pytest.raises(TypeError):
        vc.least_squares_solve(target, [], "1e-5")


def test_read_only_arrays_are_accepted_everywhere():
    # Broadcast views, arrays frozen by their owner and arrays unpickled from a
    # buffer (as a cluster worker receives them) are all read-only.
    t = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
    frozen = t.copy()
    frozen.setflags(write=False)
    buffers = []
    data = pickle.dumps(frozen, protocol=5, buffer_callback=buffers.append)
    unpickled = pickle.loads(data, buffers=[bytes(b.raw()) for b in buffers])
    # One byte into a bytes object: read-only and not aligned for complex numbers.
    unaligned = np.frombuffer(b"\0" + t.tobytes(), complex, offset=1)
    np.testing.assert_array_equal(vc.least_squares_solve(unaligned, [np.eye(2)[0], np.eye(2)[1]]).coefficients, t)
    for state in (frozen, np.broadcast_to(t[:1], (2,)), np.frombuffer(t.tobytes(), complex), unpickled, unaligned):
        assert not state.flags.writeable
        assert vc.least_squares_solve(state, [frozen, np.broadcast_to(np.ones(1, complex), (2,))]).success
        assert vc.apply_random_pauli_string(state, 1, 2, seed=1).projected_state.shape == (2,)
        assert vc.max_stabilizer_fidelity(state, 1, 2)["f_max"] > 0
        r = vc.run_sa_pauli_expansion(state, 1, 2, 1, [frozen], num_iterations_at_temp=5, cooling_rate=0.5)
        assert r.cost >= 0


def test_package_overview_names_every_public_function():
    overview = vc.__doc__
    assert len(overview.splitlines()) > 20
    for name in vc.__all__:
        if callable(getattr(vc, name)) and not isinstance(getattr(vc, name), type):
            assert f":func:`{name}`" in overview, name
