"""The master problem of the stabilizer extent's column generation.

Over a working set of stabilizer states (the columns), min sum_j |c_j|
subject to sum_j c_j phi_j = psi, a second-order cone program solved by
Clarabel on a thread of its own, so that Ctrl-C ends it within about a
second; and its solution turned into a decomposition that rebuilds the
target exactly, with the upper bound on the extent that it gives.
"""

import threading
from collections.abc import Callable
from typing import Any

import numpy as np
from numpy.typing import NDArray

# Coefficients this far below the largest are left out of the decomposition;
# the residual, folded into the computational basis, accounts for them.
_NEGLIGIBLE = 1e-9
_ROUNDING = 1e-13

# Solves the master problem over the columns given: (c, y, optimum).
Master = Callable[[NDArray[np.complex128]], tuple[NDArray[np.complex128], NDArray[np.complex128], float]]


def _real_states_only(psi: NDArray[np.complex128], d: int) -> bool:
    """Whether the run keeps to the real stabilizer states: for a real qubit
    target, whose extent they attain (see the guide's page on real
    targets), and whose real dual vectors no complex state violates more
    than the real ones do."""
    return d == 2 and not np.any(psi.imag)


def _solve_master(
    psi: NDArray[np.complex128], columns: NDArray[np.complex128], accuracy: float,
    stop: threading.Event | None = None, real: bool = False,
) -> tuple[NDArray[np.complex128], NDArray[np.complex128], float]:
    """min sum t_j subject to |c_j| <= t_j and sum_j c_j columns[j] = psi:
    the coefficients c, the dual vector y (with |<phi_j|y>| <= 1 on the
    columns, Re <y|psi> the optimum) and the optimum. With ``real`` (a real
    target and real columns, to rounding) c and y are real, from the linear
    programme of the real parts. Once ``stop`` is set, the solver gives up
    after its current iteration (its result is then meaningless)."""
    # Neither ships type information (clarabel is a compiled module with no
    # stubs, SciPy has no py.typed), and what is used of them is a solver's
    # construction: their names are Any here, and the signature types what
    # comes back.
    import clarabel  # type: ignore[import-untyped]
    from scipy import sparse  # type: ignore[import-untyped]

    m, size = columns.shape
    if real:
        # A linear programme in (c+, c-) >= 0, c = c+ - c-: a third fewer
        # variables than the cones', and half the equations.
        phi = sparse.csc_matrix(columns.real.T)
        a = sparse.vstack([sparse.hstack([phi, -phi]), -sparse.identity(2 * m)], format="csc")
        b = np.concatenate([psi.real, np.zeros(2 * m)])
        q = np.ones(2 * m)
        cones = [clarabel.ZeroConeT(size), clarabel.NonnegativeConeT(2 * m)]
    else:
        phi = sparse.csc_matrix(columns.T)
        # Variables (Re c, Im c, t); the equations' real parts, then imaginary parts.
        none = sparse.csc_matrix((2 * size, m))
        equations = sparse.hstack([sparse.bmat([[phi.real, -phi.imag], [phi.imag, phi.real]]), none], format="csc")
        # Each cone (t_j, Re c_j, Im c_j): rows -x so that s = x lies in it.
        order = np.stack([2 * m + np.arange(m), np.arange(m), m + np.arange(m)], axis=1).reshape(-1)
        cones_rows = sparse.csc_matrix((-np.ones(3 * m), (np.arange(3 * m), order)), shape=(3 * m, 3 * m))
        a = sparse.vstack([equations, cones_rows], format="csc")
        b = np.concatenate([psi.real, psi.imag, np.zeros(3 * m)])
        q = np.concatenate([np.zeros(2 * m), np.ones(m)])
        cones = [clarabel.ZeroConeT(2 * size)] + [clarabel.SecondOrderConeT(3)] * m
    settings = clarabel.DefaultSettings()
    settings.verbose = False
    settings.tol_gap_abs = settings.tol_gap_rel = settings.tol_feas = accuracy
    settings.max_threads = 1
    # faer's supernodal factorisation of the KKT system, whose dense columns
    # (a stabilizer state of dimension k has p**k entries) fill QDLDL's in:
    # the same optimum, a third of QDLDL's time at 7 qubits and 3,000
    # columns, as fast at 8 qubits and 2,300.
    settings.direct_solve_method = "faer"
    solver = clarabel.DefaultSolver(sparse.csc_matrix((q.size, q.size)), q, a, b, cones, settings)
    if stop is not None:
        # Set while the solver was being built, it ends the solve at once.
        solver.set_termination_callback(lambda info: stop.is_set())
    solution = solver.solve()
    x = np.asarray(solution.x)
    z = np.asarray(solution.z)
    if real:
        return (x[:m] - x[m:]).astype(np.complex128), -z[:size].astype(np.complex128), float(solution.obj_val)
    c = x[:m] + 1j * x[m : 2 * m]
    y = -(z[:size] + 1j * z[size : 2 * size])
    return c, y, float(solution.obj_val)


def _master(psi: NDArray[np.complex128], tol: float, real: bool) -> Master:
    """The master problem over the columns given, solved to the accuracy
    ``tol`` asks for, interruptibly (over the reals with ``real``)."""
    return lambda columns: _interruptible(
        lambda stop: _solve_master(psi, columns, min(1e-9, tol / 100), stop, real)
    )


def _interruptible(solve: Callable[[threading.Event], Any]) -> Any:
    """solve(stop) on a thread of its own while this one waits in short
    waits: Python raises KeyboardInterrupt only on the main thread between
    its own steps, so a long solve there would hold Ctrl-C up. On an
    interrupt, ``stop`` is set and the solve gives up after its current
    iteration; the thread is no daemon, so the interpreter waits for that
    before it exits rather than tear down a thread inside the solver.

    The wait is on an event, never in ``Thread.join``: an interrupt inside
    ``join(timeout)`` makes Python take the thread for ended and release its
    lock, and the interpreter would then exit under the running solver,
    whose thread dies in a forced unwind."""
    outcome: dict[str, Any] = {}
    stop = threading.Event()
    done = threading.Event()

    def run() -> None:
        try:
            outcome["value"] = solve(stop)
        except BaseException as error:  # handed to the caller as it is
            outcome["error"] = error
        finally:
            done.set()

    thread = threading.Thread(target=run)
    try:
        # An interrupt inside start() too must stop the solve it may have begun.
        thread.start()
        while not done.wait(0.1):
            pass
    except BaseException:
        stop.set()
        raise
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def _decomposition(
    psi: NDArray[np.complex128], columns: NDArray[np.complex128], c: NDArray[np.complex128]
) -> tuple[NDArray[np.complex128], float]:
    """The coefficients, negligible ones dropped, with the residual added to
    those of the computational basis (the first p**n columns), so that they
    rebuild psi, and the upper bound (sum |c_j|)^2 that they give. Entries
    at the level of rounding are then dropped too, the bound counting them."""
    c = c.copy()
    c[np.abs(c) <= _NEGLIGIBLE * np.max(np.abs(c))] = 0.0
    residual = psi - columns.T @ c
    c[: psi.size] += residual
    upper = float(np.sum(np.abs(c)) ** 2)
    c[np.abs(c) <= _ROUNDING * np.max(np.abs(c))] = 0.0
    return c, upper
