"""The magic measures against their definitions, closed forms and identities."""

import math
import threading

import numpy as np
import pytest

import velmar_core
from velmar_core import _core, states
from velmar_core.states import tensor_power

from conftest import sanitized
from states import clifford_generators, random_stabilizer_state


def weyl(z, x, n, d):
    """Z^z X^x on n qudits (z, x numbered as basis states), as a matrix."""
    size = d**n
    digits = (np.arange(size)[:, None] // d ** np.arange(n - 1, -1, -1)) % d
    zd, xd = digits[z], digits[x]
    shifted = (digits + xd) % d @ d ** np.arange(n - 1, -1, -1)
    phases = np.exp(2j * np.pi * (((digits + xd) % d) @ zd) / d)
    m = np.zeros((size, size), dtype=complex)
    m[shifted, np.arange(size)] = phases
    return m


def naive_spectrum(psi, n, d):
    """|<psi|Z^z X^x|psi>|^2 / d^n by the d^(2n) products, for every (x, z)."""
    psi = psi / np.linalg.norm(psi)
    size = d**n
    return np.array(
        [[abs(np.vdot(psi, weyl(z, x, n, d) @ psi)) ** 2 / size for z in range(size)] for x in range(size)]
    )


def naive_wigner(rho, n, d):
    """Gross's W(q, p) = d^-n Tr(A_(q,p) rho), A_(q,p) = X^q Z^p A_0 Z^-p X^-q,
    A_0 = sum_s |-s><s|, from the operators themselves."""
    size = d**n
    rho = rho / np.trace(rho)
    digits = (np.arange(size)[:, None] // d ** np.arange(n - 1, -1, -1)) % d
    minus = ((-digits) % d) @ d ** np.arange(n - 1, -1, -1)
    parity = np.zeros((size, size))
    parity[minus, np.arange(size)] = 1
    w = np.empty((size, size))
    for q in range(size):
        for p in range(size):
            u = weyl(p, q, n, d)  # Z^p X^q; the order does not change the conjugation's result up to phase
            a = u @ parity @ u.conj().T
            w[q, p] = np.trace(a @ rho).real / size
    return w


def naive_renyi(spectrum, n, d, alpha):
    xi = spectrum.ravel()
    if alpha == 1:
        nonzero = xi[xi > 0]
        return float(-(nonzero * np.log2(nonzero)).sum() - n * np.log2(d))
    if alpha == math.inf:
        e = xi * d**n
        return float(-np.log2(np.delete(e, 0).max()))
    return float(np.log2((xi**alpha).sum()) / (1 - alpha) - n * np.log2(d))


def haar(size, rng):
    v = rng.normal(size=size) + 1j * rng.normal(size=size)
    return v / np.linalg.norm(v)


def random_clifford(n, p, rng):
    gates = clifford_generators(n, p)
    u = np.eye(p**n, dtype=complex)
    for index in rng.integers(len(gates), size=20 * n * n):
        u = gates[index] @ u
    return u


T = states.T.amplitudes


@pytest.mark.parametrize("n, d", [(1, 2), (3, 2), (4, 2), (1, 3), (2, 3), (3, 3), (2, 5)])
def test_the_transform_gives_the_naive_spectrum_and_entropies(n, d):
    rng = np.random.default_rng(10 * n + d)
    psi = haar(d**n, rng) * 3.0  # not normalised: the measures normalise
    expected = naive_spectrum(psi, n, d)
    r = velmar_core.stabilizer_renyi_entropy(psi, n, d, 2, spectrum=True, verbose=False)
    assert r["spectrum"].shape == (d**n, d**n)
    np.testing.assert_allclose(r["spectrum"], expected, rtol=0, atol=1e-14)
    for alpha in (1, 2, 3, math.inf):
        got = velmar_core.stabilizer_renyi_entropy(psi, n, d, alpha, verbose=False)["entropy"]
        assert got == pytest.approx(naive_renyi(expected, n, d, alpha), abs=1e-12)


@pytest.mark.parametrize("n, d", [(1, 3), (2, 3), (3, 3), (1, 5), (2, 5)])
def test_the_transform_gives_gross_s_wigner_function_of_pure_and_mixed_states(n, d):
    rng = np.random.default_rng(n + 7 * d)
    psi = haar(d**n, rng)
    expected = naive_wigner(np.outer(psi, psi.conj()), n, d)
    r = velmar_core.mana(psi, n, d, wigner=True, verbose=False)
    np.testing.assert_allclose(r["wigner"], expected, rtol=0, atol=1e-14)
    assert r["mana"] == pytest.approx(np.log(np.abs(expected).sum()), abs=1e-12)
    # A mixture of two states, given as its density matrix (not normalised).
    phi = haar(d**n, rng)
    rho = 2.0 * (0.3 * np.outer(psi, psi.conj()) + 0.7 * np.outer(phi, phi.conj()))
    expected = naive_wigner(rho, n, d)
    r = velmar_core.mana(rho, n, d, wigner=True, verbose=False)
    np.testing.assert_allclose(r["wigner"], expected, rtol=0, atol=1e-14)
    assert r["mana"] == pytest.approx(np.log(np.abs(expected).sum()), abs=1e-12)
    assert r["negativity"] == pytest.approx(-expected[expected < 0].sum(), abs=1e-13)


@pytest.mark.parametrize("n, p", [(1, 2), (3, 2), (5, 2), (1, 3), (2, 3), (3, 3), (1, 5), (2, 5)])
def test_every_stabilizer_state_has_no_magic(n, p):
    rng = np.random.default_rng(100 + 10 * n + p)
    for _ in range(3):
        psi = random_stabilizer_state(n, p, rng)
        for alpha in (1, 2, 4, math.inf):
            assert abs(velmar_core.stabilizer_renyi_entropy(psi, n, p, alpha, verbose=False)["entropy"]) < 1e-12
        assert velmar_core.stabilizer_nullity(psi, n, p, verbose=False)["nullity"] == 0
        if p != 2:
            assert abs(velmar_core.mana(psi, n, p, verbose=False)["mana"]) < 1e-12


@pytest.mark.parametrize("m", [1, 2, 5, 8])
def test_t_powers_closed_forms(m):
    psi = tensor_power(T, m)
    for alpha, single in ((2, np.log2(4 / 3)), (3, np.log2(8 / 5) / 2), (1, 0.5)):
        got = velmar_core.stabilizer_renyi_entropy(psi, m, 2, alpha, verbose=False)["entropy"]
        assert got == pytest.approx(m * single, abs=1e-12)
    assert velmar_core.stabilizer_nullity(psi, m, 2, verbose=False)["nullity"] == m


@pytest.mark.parametrize(
    "state, n, d, nullity",
    [(states.CCZ.amplitudes, 3, 2, 3), (states.STRANGE.amplitudes, 1, 3, 1), (states.NORRELL.amplitudes, 1, 3, 1)],
)
def test_nullity_of_named_states(state, n, d, nullity):
    r = velmar_core.stabilizer_nullity(state, n, d, verbose=False)
    assert r["nullity"] == nullity
    assert r["unit_count"] == d ** (n - nullity)
    assert r["smallest_unit"] > 1 - 1e-13 and r["largest_below"] < 0.99


@pytest.mark.parametrize("state", [states.STRANGE, states.NORRELL])
@pytest.mark.parametrize("m", [1, 2, 3])
def test_mana_of_strange_and_norrell_powers_is_that_of_the_definition(state, m):
    single = naive_wigner(np.outer(state.amplitudes, state.amplitudes.conj()), 1, 3)
    expected = m * np.log(np.abs(single).sum())
    assert velmar_core.mana(tensor_power(state, m).amplitudes, m, 3, verbose=False)["mana"] == pytest.approx(expected, abs=1e-12)
    assert velmar_core.mana(state.amplitudes, 1, 3, base=3, verbose=False)["mana"] == pytest.approx(
        expected / m / np.log(3), abs=1e-12
    )
    if state is states.STRANGE:
        assert expected / m == pytest.approx(np.log(5 / 3), abs=1e-14)


@pytest.mark.parametrize("d, n1, n2", [(2, 2, 3), (3, 1, 2), (5, 1, 1)])
def test_every_measure_adds_over_tensor_products(d, n1, n2):
    rng = np.random.default_rng(d + n1 + n2)
    a, b = haar(d**n1, rng), haar(d**n2, rng)
    ab = np.kron(a, b)
    for alpha in (1, 2, 3):
        sre = [velmar_core.stabilizer_renyi_entropy(s, k, d, alpha, verbose=False)["entropy"]
               for s, k in ((a, n1), (b, n2), (ab, n1 + n2))]
        assert sre[2] == pytest.approx(sre[0] + sre[1], abs=1e-12)
    nullity = [velmar_core.stabilizer_nullity(s, k, d, verbose=False)["nullity"] for s, k in ((a, n1), (b, n2), (ab, n1 + n2))]
    assert nullity[2] == nullity[0] + nullity[1]
    if d != 2:
        mana = [velmar_core.mana(s, k, d, verbose=False)["mana"] for s, k in ((a, n1), (b, n2), (ab, n1 + n2))]
        assert mana[2] == pytest.approx(mana[0] + mana[1], abs=1e-12)


@pytest.mark.parametrize("n, p", [(3, 2), (2, 3), (2, 5)])
def test_a_random_clifford_changes_no_measure(n, p):
    rng = np.random.default_rng(7 * n + p)
    psi = haar(p**n, rng) if p == 2 else tensor_power(states.NORRELL.amplitudes if p == 3 else haar(p, rng), n)
    moved = random_clifford(n, p, rng) @ psi

    def measures(s):
        values = [velmar_core.stabilizer_renyi_entropy(s, n, p, a, verbose=False)["entropy"] for a in (1, 2, math.inf)]
        values.append(velmar_core.stabilizer_nullity(s, n, p, verbose=False)["nullity"])
        if p != 2:
            values.append(velmar_core.mana(s, n, p, verbose=False)["mana"])
        return values

    assert measures(moved) == pytest.approx(measures(psi), abs=1e-12)


def test_the_histogram_and_the_spectrum_count_every_operator():
    rng = np.random.default_rng(3)
    psi = haar(27, rng)
    r = velmar_core.stabilizer_renyi_entropy(psi, 3, 3, spectrum=True, histogram_bins=10, verbose=False)
    e = r["spectrum"].ravel() * 27
    assert r["histogram"] == np.histogram(e, bins=10, range=(0, 1))[0].tolist()
    assert r["spectrum"].sum() == pytest.approx(1.0, abs=1e-14)  # sum_P Xi_P = 1 for a pure state
    assert r["moment"] == pytest.approx((e**2).sum(), rel=1e-14)


@pytest.mark.parametrize("threads", [1, 2, 5])
def test_results_are_the_same_for_every_thread_count(threads):
    rng = np.random.default_rng(11)
    qubits, qutrits = haar(2**9, rng), haar(3**5, rng)
    one = (velmar_core.stabilizer_renyi_entropy(qubits, 9, 2, threads=1, verbose=False),
           velmar_core.mana(qutrits, 5, 3, threads=1, verbose=False))
    many = (velmar_core.stabilizer_renyi_entropy(qubits, 9, 2, threads=threads, verbose=False),
            velmar_core.mana(qutrits, 5, 3, threads=threads, verbose=False))
    assert [one[0]["entropy"], one[0]["moment"], one[1]["mana"]] == [
        many[0]["entropy"], many[0]["moment"], many[1]["mana"]]


@pytest.mark.skipif(sanitized(), reason="the cluster layer adds no C++ of its own to sanitize")
def test_a_cluster_run_gives_the_same_results(client):
    rng = np.random.default_rng(12)
    qubits, qutrits = haar(2**8, rng), haar(3**4, rng)
    here = (velmar_core.stabilizer_renyi_entropy(qubits, 8, 2, 3, spectrum=True, verbose=False),
            velmar_core.stabilizer_nullity(qubits, 8, 2, verbose=False),
            velmar_core.mana(qutrits, 4, 3, wigner=True, verbose=False))
    there = (velmar_core.stabilizer_renyi_entropy(qubits, 8, 2, 3, spectrum=True, verbose=False, client=client),
             velmar_core.stabilizer_nullity(qubits, 8, 2, verbose=False, client=client),
             velmar_core.mana(qutrits, 4, 3, wigner=True, verbose=False, client=client))
    assert here[0]["entropy"] == there[0]["entropy"] and here[0]["moment"] == there[0]["moment"]
    np.testing.assert_array_equal(here[0]["spectrum"], there[0]["spectrum"])
    assert here[1]["nullity"] == there[1]["nullity"] and here[1]["largest_below"] == there[1]["largest_below"]
    assert here[2]["mana"] == there[2]["mana"]
    np.testing.assert_array_equal(here[2]["wigner"], there[2]["wigner"])


def test_ranges_of_blocks_cover_the_whole_run_in_any_cut():
    rng = np.random.default_rng(13)
    psi = haar(2**6, rng)
    layout = _core._magic_blocks(6, 2)
    whole = _core._pauli_sums_range(psi, 6, 2, 0, layout["blocks"], threads=3)
    cut = [_core._pauli_sums_range(psi, 6, 2, a, b, threads=1) for a, b in ((0, 5), (5, 6), (6, layout["blocks"]))]
    assert [v for part in cut for v in part["power"]] == whole["power"]


def test_a_stop_request_ends_the_run_with_an_error():
    asked = threading.Event()

    def stop():
        asked.set()
        return True

    psi = haar(2**16, np.random.default_rng(14))
    with pytest.raises(RuntimeError, match="stopped before it ended"):
        _core._pauli_sums_range(psi, 16, 2, 0, _core._magic_blocks(16, 2)["blocks"], threads=1, _should_stop=stop)
    assert asked.is_set()


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: velmar_core.stabilizer_renyi_entropy(np.ones(16), 2, 4), ValueError, "d must be a prime."),
        (lambda: velmar_core.stabilizer_renyi_entropy(np.ones(8), 2, 2), ValueError, "d\\*\\*n = 4 entries"),
        (lambda: velmar_core.stabilizer_renyi_entropy(np.zeros(4), 2, 2), ValueError, "positive finite norm."),
        (lambda: velmar_core.stabilizer_renyi_entropy(np.array([1, np.nan]), 1, 2), ValueError, "finite amplitudes"),
        (lambda: velmar_core.stabilizer_renyi_entropy(T, 1, 2, 0.5), ValueError, "alpha must be"),
        (lambda: velmar_core.stabilizer_renyi_entropy(T, 1, 2, 0), ValueError, "alpha must be"),
        (lambda: velmar_core.stabilizer_renyi_entropy(T, 1, 2, base=1), ValueError, "base must be"),
        (lambda: velmar_core.stabilizer_renyi_entropy(T, 1, 2, histogram_bins=-1), ValueError, "out of range."),
        (lambda: _core._magic_blocks(40, 2), ValueError, "64-bit size"),
        (lambda: velmar_core.stabilizer_nullity(T, 1, 2, tolerance=0.7), ValueError, "tolerance must be below"),
        (lambda: velmar_core.stabilizer_nullity(T, 1, 2, exact=True), ValueError, "needs a MagicState"),
        (lambda: velmar_core.stabilizer_nullity(states.T, 2, 2, exact=True), ValueError, "entries"),
        (lambda: velmar_core.mana(T, 1, 2), ValueError, "odd prime"),
        (lambda: velmar_core.mana(np.ones((3, 3)) + 1j * np.triu(np.ones((3, 3))), 1, 3), ValueError, "Hermitian."),
        (lambda: velmar_core.mana(np.eye(3)[:2], 1, 3), ValueError, "square matrix."),
        (lambda: velmar_core.mana(np.eye(9), 1, 3), ValueError, "d\\*\\*n entries."),
        (lambda: velmar_core.mana(-np.eye(3), 1, 3), ValueError, "positive trace."),
        (lambda: _core._pauli_sums_range(T, 1, 2, 1, 0), ValueError, "first and last"),
    ],
)
def test_arguments_that_cannot_be_measured_are_refused(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_a_tolerance_that_does_not_separate_the_unit_operators_is_refused():
    # Two qubits of <Z> = 0.8 each: |<ZI>|^2 = |<IZ>|^2 = 0.64 and
    # |<ZZ>|^2 = 0.41, so a tolerance of 0.4 counts three operators, which are
    # no group.
    v = np.array([0.9486832980505138, 0.31622776601683794])
    psi = np.kron(v, v)
    assert velmar_core.stabilizer_nullity(psi, 2, 2, verbose=False)["nullity"] == 2
    with pytest.raises(ValueError, match="does not decide"):
        velmar_core.stabilizer_nullity(psi, 2, 2, tolerance=0.4, verbose=False)


def test_a_run_shown_by_ranges_gives_the_one_call_s_results(monkeypatch):
    # Long runs go through the ranged driver on local threads, to show their
    # progress; a threshold of one point sends this small one there too.
    from velmar_core.searches import magic

    rng = np.random.default_rng(15)
    psi, qutrits = haar(2**7, rng), haar(3**4, rng)
    direct = (velmar_core.stabilizer_renyi_entropy(psi, 7, 2, 2, spectrum=True, verbose=False),
              velmar_core.mana(qutrits, 4, 3, verbose=False))
    monkeypatch.setattr(magic, "_SHOWN_POINTS", 1)
    ranged = (velmar_core.stabilizer_renyi_entropy(psi, 7, 2, 2, spectrum=True, threads=3),
              velmar_core.mana(qutrits, 4, 3, threads=3))
    assert ranged[0]["moment"] == direct[0]["moment"] and ranged[1]["mana"] == direct[1]["mana"]
    np.testing.assert_array_equal(ranged[0]["spectrum"], direct[0]["spectrum"])


@pytest.mark.parametrize(
    "measure, n, d, unit",
    [
        (lambda psi, **options: velmar_core.stabilizer_renyi_entropy(psi, 12, 2, 2, **options)["moment"], 12, 2, "operator"),
        (lambda psi, **options: velmar_core.mana(psi, 8, 3, **options)["mana"], 8, 3, "point"),
    ],
    ids=["renyi", "mana"],
)
def test_a_run_shown_prints_its_progress_as_its_ranges_end(measure, n, d, unit, capfd, monkeypatch):
    # Without tqdm the progress is a line per few seconds; with no seconds
    # between lines, one per range that ends (these sizes are cut into
    # several): the lines count the work done.
    import re
    import sys

    from velmar_core.running import progress
    from velmar_core.searches import magic

    psi = haar(d**n, np.random.default_rng(16))
    direct = measure(psi, verbose=False)
    capfd.readouterr()
    monkeypatch.setattr(magic, "_SHOWN_POINTS", 1)
    monkeypatch.setattr(progress, "_LINE_SECONDS", 0.0)
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    assert measure(psi, threads=2, verbose=True) == direct
    total = d ** (2 * n)
    lines = capfd.readouterr().err.splitlines()
    done = [int(m[1].replace(",", "")) for m in (re.fullmatch(rf"  ([\d,]+) of {total:,} {unit}s, \d+ s", x) for x in lines) if m]
    assert len(done) == len(lines) >= 2, lines
    assert done == sorted(done) and done[-1] == total


def _exact_state(name, p, n, exact):
    import sympy

    values = [sympy.sympify(a) for a in exact]
    return velmar_core.states.MagicState(name, p, n, np.array([complex(a) for a in values]), lambda: values)


def test_exact_nullity_drops_what_only_rounding_counts():
    # (m, l)/k with m^2 + l^2 = k^2, l/k about 1e-5: |<Z>|^2 = (1 - 2 l^2/k^2)^2
    # lies within 1e-9 of 1, so the tolerance counts Z, which does not
    # stabilize the state: only the exact check gets nullity 1.
    t = 100_000
    m, l, k = 2 * t * t + 2 * t, 2 * t + 1, 2 * t * t + 2 * t + 1
    import sympy

    near = _exact_state("NEAR_ZERO", 2, 1, [sympy.Rational(m, k), sympy.Rational(l, k)])
    assert velmar_core.stabilizer_nullity(near.amplitudes, 1, 2, verbose=False)["nullity"] == 0
    r = velmar_core.stabilizer_nullity(near, 1, 2, exact=True, verbose=False)
    assert (r["nullity"], r["unit_count"], r["exact"]) == (1, 1, True)


@pytest.mark.parametrize(
    "state, n, p, nullity, units",
    [
        (lambda: _exact_state("BELL_I", 2, 2, ["1/sqrt(2)", 0, 0, "I/sqrt(2)"]), 2, 2, 0, 4),
        (lambda: _exact_state("PLUS3", 3, 1, ["1/sqrt(3)", "1/sqrt(3)", "1/sqrt(3)"]), 1, 3, 0, 3),
        (lambda: tensor_power(states.T, 3), 3, 2, 3, 1),
        (lambda: tensor_power(states.NORRELL, 2), 2, 3, 2, 1),
    ],
)
def test_exact_nullity_of_exact_states(state, n, p, nullity, units):
    r = velmar_core.stabilizer_nullity(state(), n, p, exact=True, verbose=False)
    assert (r["nullity"], r["unit_count"], r["exact"]) == (nullity, units, True)
