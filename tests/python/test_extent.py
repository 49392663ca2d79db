"""stabilizer_extent: known extents, agreement with the full cone program over
every stabilizer state, the certificate it returns, its refusals, its console
lines, and the finished runs its checkpoints keep."""

import functools
import json
import re
import warnings

import numpy as np
import pytest

import velmar_core
from velmar_core.files import datafile as _datafile
from velmar_core.searches import extent, extent_console, extent_master
from states import every_stabilizer_state, t_state_power
from test_checkpoint import extent_bits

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
    # Priced by the real states alone, and certified against every state.
    "3 qubits, real": (random_state(8, 3).real, 3, 2),
    "1 qutrit": (random_state(3, 4), 1, 3),
    "2 qutrits": (random_state(9, 5), 2, 3),
    "strange": (STRANGE, 1, 3),
    "strange^2": (np.kron(STRANGE, STRANGE), 2, 3),
    "2 ququints": (random_state(25, 6), 2, 5),
    # Qudit dimensions of two digits and more, in the computational basis's indices.
    "1 qudit, d = 11": (random_state(11, 7), 1, 11),
    "1 qudit, d = 37": (random_state(37, 8), 1, 37),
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
    # Every search's states, or for a real qubit target the real ones, which alone are searched.
    first_entries = states[np.arange(len(states)), np.argmax(np.abs(states) > 1e-9, axis=1)]
    real_states = np.all(np.abs((states * np.conj(first_entries / np.abs(first_entries))[:, None]).imag) < 1e-12, 1)
    searched = np.count_nonzero(real_states) if p == 2 and not np.any(target.imag) else len(states)
    assert r["columns"] >= len(c) and r["iterations"] >= 1 and r["states_evaluated"] >= searched


def test_a_real_qubit_target_is_decomposed_into_real_states_with_a_real_dual(monkeypatch):
    """Its searches price real vectors by the real states alone, and the
    computational basis and what they find decompose the target."""
    priced = []
    search = extent._entries._top_stabilizer_states_range

    def recorded(vector, *arguments, **options):
        priced.append((np.array(vector), options.get("real_states", False)))
        return search(vector, *arguments, **options)

    monkeypatch.setattr(extent._entries, "_top_stabilizer_states_range", recorded)
    target = random_state(32, 12).real
    r = velmar_core.stabilizer_extent(target, 5, 2, verbose=False)
    assert r["converged"] and r["searches"] >= 2
    searches = priced[1:]  # the first call checks the arguments
    assert len(searches) == r["searches"] and all(real and not vector.imag.any() for vector, real in searches)
    assert not r["dual"].imag.any()
    # i^2 = -1: the quarter terms of a real state are even.
    assert all(q % 2 == 0 for description in r["descriptions"] for q in description["quarter"])
    assert np.abs(r["basis"].imag).max() <= 1e-15
    np.testing.assert_allclose(r["coefficients"] @ r["basis"], target / np.linalg.norm(target), atol=1e-12)
    complex_run = velmar_core.stabilizer_extent(target * np.exp(0.3j), 5, 2, verbose=False)
    assert r["extent"] == pytest.approx(complex_run["extent"], rel=2e-6)


BAD_ARGUMENTS = {
    "zero target": ((np.zeros(4), 2, 2), {}, "target must be nonzero."),
    "NaN": ((np.array([1, np.nan, 0, 0]), 2, 2), {}, "target must contain only finite values."),
    "wrong size": ((np.ones(5), 2, 2), {}, "target must have d**n = 4 entries (n = 2, d = 2); it has 5."),
    "d not prime": ((np.ones(16), 2, 4), {}, "d must be a prime."),
    "tol zero": ((np.ones(4), 2, 2), {"tol": 0.0}, "tol must be a positive finite number."),
    "tol NaN": ((np.ones(4), 2, 2), {"tol": float("nan")}, "tol must be a positive finite number."),
    "threads": ((np.ones(4), 2, 2), {"threads": -1}, "threads must be 0 (every hardware thread) or positive."),
    "columns": ((np.ones(4), 2, 2), {"columns_per_pass": 0}, "columns_per_pass must be at least 1."),
    "no passes": ((np.ones(4), 2, 2), {"max_iterations": 0}, "max_iterations must be at least 1."),
    "negative passes": ((np.ones(4), 2, 2), {"max_iterations": -4}, "max_iterations must be at least 1."),
}


@pytest.mark.parametrize("arguments, options, message", BAD_ARGUMENTS.values(), ids=BAD_ARGUMENTS.keys())
def test_bad_arguments_raise_value_error(arguments, options, message):
    with pytest.raises(ValueError) as error:
        velmar_core.stabilizer_extent(*arguments, verbose=False, **options)
    assert str(error.value) == message


DONE = re.compile(
    r"Done\. xi=\d+\.\d{9} in \[\d+\.\d{9}, \d+\.\d{9}\] after \d+ passes and \d+ searches, "
    r"\d+ states evaluated, in \d+\.\ds\.$"
)


def test_console_lines_of_a_converged_run(capfd):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = velmar_core.stabilizer_extent(random_state(8, 3), 3, 2, threads=2, verbose=True)
    assert r["converged"]
    err = capfd.readouterr().err.splitlines()
    assert err[0] == "Stabilizer extent (n=3, d=2, up to 64 new columns per pass)"
    assert err[1] == "  Stabilizer states: 1,080 per search in 51 jobs, on 2 threads; a search takes less than a second"
    assert all(line.startswith("  Pass ") for line in err[2:-1]) and len(err) >= 4
    assert DONE.match(err[-1]), err[-1]


def test_an_unconverged_run_says_so_and_warns_with_progress_lines_meanwhile(capfd, monkeypatch):
    """Six qubits on one thread, many states kept. A search asks for a
    progress line about once a second; here each is asked once as it starts
    too, so that both searches show a line however quickly they end."""
    monkeypatch.setattr(extent_console, "_PROGRESS_SECONDS", 0.0)
    search = extent._entries._top_stabilizer_states_range

    def asked_as_it_starts(*arguments, _should_stop=None, **options):
        if _should_stop is not None:
            _should_stop()
        return search(*arguments, _should_stop=_should_stop, **options)

    monkeypatch.setattr(extent._entries, "_top_stabilizer_states_range", asked_as_it_starts)
    with pytest.warns(UserWarning, match=r"did not converge: its bounds .* apart \(relative\), above tol=1e-06; "
                      r"max_iterations=1 master problems were solved: raise max_iterations\.$"):
        r = velmar_core.stabilizer_extent(
            random_state(64, 9), 6, 2, threads=1, columns_per_pass=1024, max_iterations=1, verbose=True
        )
    assert not r["converged"] and r["iterations"] == 1 and r["searches"] == 2
    err = capfd.readouterr().err.splitlines()
    assert err[1].startswith("  Stabilizer states: 315,057,600 per search in 26,514 jobs, on 1 thread; a search takes ")
    progress = [line for line in err if line.startswith("  Search ")]
    assert any(line.startswith("  Search 1 (on the target): ") for line in progress)
    # In the second search, the bounds of the first search and of the pass before.
    assert any(re.match(r"  Search 2 \(after pass 1\): .*<= xi <= .*, a gap of .* \(tol 1e-06\); \d+ s in all$", line)
               for line in progress), progress
    assert not DONE.match(err[-1])
    assert err[-1].startswith(
        f"Not converged: xi={r['extent']:.9f} in [{r['lower_bound']:.9f}, {r['upper_bound']:.9f}], a gap of "
    )
    assert "above tol=1e-06 (max_iterations reached), after 1 passes and 2 searches, " in err[-1]


def finished_checkpoint(path, target=STRANGE, n=2, d=3):
    """A finished run's checkpoint, and its result."""
    return velmar_core.stabilizer_extent(np.kron(target, target), n, d, verbose=False, checkpoint=path)


def test_a_finished_checkpoint_returns_its_result_without_solving_again(tmp_path, monkeypatch, capfd):
    path = tmp_path / "extent.json"
    first = finished_checkpoint(path)
    written = path.read_bytes()

    def no_more(*arguments, **options):
        raise AssertionError("a master problem was solved again")

    monkeypatch.setattr(extent_master, "_solve_master", no_more)
    again = velmar_core.stabilizer_extent(np.kron(STRANGE, STRANGE), 2, 3, verbose=True, checkpoint=path)
    assert extent_bits(again) == extent_bits(first)
    assert again["states_evaluated"] == first["states_evaluated"] and again["master_seconds"] == 0.0
    assert path.read_bytes() == written
    err = capfd.readouterr().err.splitlines()
    assert err[2] == f"  Checkpoint {path}: a finished run of {first['searches']} searches, its result kept."
    assert DONE.match(err[-1])


def forged_result(change):
    """A finished checkpoint whose result was changed, its checksum made to match."""

    def make(path):
        finished_checkpoint(path)
        document = json.loads(path.read_text())
        change(document["payload"]["progress"][-1]["result"])
        document["checksum"] = _datafile.checksum(document["payload"])
        path.write_text(json.dumps(document))

    return make


def scaled(key, factor):
    def change(result):
        value = result[key]
        result[key] = [[factor * x for x in pair] for pair in value] if key == "coefficients" else factor * value

    return change


def last_vector_turned(result):
    result["vectors"][-1] = [[-x for x in pair] for pair in result["vectors"][-1]]


FORGED_RESULTS = {
    "coefficients that do not rebuild the target": (scaled("coefficients", 1.01), "does not rebuild the target"),
    "a lower upper bound": (scaled("upper_bound", 0.99), "bounds do not hold"),
    "an extent above the upper bound": (scaled("extent", 1.01), "bounds do not hold"),
    "a state no search kept": (
        lambda result: next(row for row in result["basis"] if len(row) == 3).__setitem__(1, 10**9),
        "not one that its search kept",
    ),
    "a search too many": (lambda result: result["vectors"].append(result["vectors"][-1]), "not those of its finished"),
    "another dual": (last_vector_turned, "priced another vector"),
    "more passes than allowed": (lambda result: result.update(iterations=201), "counts are impossible"),
    "no basis": (lambda result: result.update(basis=[]), "basis is not a list of states"),
}


@pytest.mark.parametrize("change, reason", FORGED_RESULTS.values(), ids=FORGED_RESULTS.keys())
def test_a_forged_finished_result_is_refused_and_left_alone(tmp_path, change, reason):
    path = tmp_path / "extent.json"
    forged_result(change)(path)
    before = path.read_bytes()
    with pytest.raises(ValueError, match=reason) as caught:
        velmar_core.stabilizer_extent(np.kron(STRANGE, STRANGE), 2, 3, verbose=False, checkpoint=path)
    assert str(path) in str(caught.value)
    assert path.read_bytes() == before


def test_numpy_integers_and_pass_counts_as_for_python_integers(tmp_path):
    # n and d as NumPy integers make the same checkpoint as Python ones, and
    # a pass count below 1 is refused.
    target = t_state_power(2)
    kept = velmar_core.stabilizer_extent(target, np.int64(2), np.int64(2), verbose=False, checkpoint=tmp_path / "x.json")
    assert kept["extent"] == velmar_core.stabilizer_extent(target, 2, 2, verbose=False)["extent"]
    with pytest.raises(ValueError, match=r"^max_iterations must be at least 1\.$"):
        velmar_core.stabilizer_extent(target, 2, 2, max_iterations=0, verbose=False)


@pytest.mark.parametrize("scale", [1e-160, 1e-170, 2.0**-1060, 1e150])
def test_tiny_and_huge_targets_have_the_extent_of_their_unit_vector(scale):
    # Normalised without a power-of-two scale, 1e-160 T^3 lost digits in its
    # norm (1.6049 against 1.6081) and 1e-170 T^3 "was zero".
    t3 = t_state_power(3)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = velmar_core.stabilizer_extent(scale * t3, 3, 2, verbose=False)
    assert result["extent"] == pytest.approx(velmar_core.stabilizer_extent(t3, 3, 2, verbose=False)["extent"],
                                             rel=1e-6)
