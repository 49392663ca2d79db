"""The rank prover agrees with brute force, finds planted decompositions, and
decides near misses exactly."""

import itertools
from pathlib import Path
from typing import Any

import numpy as np
import pytest
import sympy

import velmar_core
from velmar_core import states
from velmar_core.files import datafile as _datafile
from velmar_core.searches import rank_record
from velmar_core.stabilizers import table as _stabilizer_table

RANKS = sorted((Path(__file__).resolve().parents[2] / "results" / "ranks").glob("rank-*.json"))


def exact_row(n: int, p: int, row: int) -> list[Any]:
    """A table state's amplitudes, exactly."""
    state = _stabilizer_table.all_states(n, p)[row]
    period = 4 if p == 2 else p
    values = []
    for a in state:
        turns = round(float(np.angle(a)) * period / (2 * np.pi)) % period
        size = round(1 / abs(a) ** 2) if abs(a) > 1e-9 else 1
        root = sympy.exp(2 * sympy.pi * sympy.I * sympy.Rational(turns, period))
        values.append(0 if abs(a) < 1e-9 else root / sympy.sqrt(size))
    return values


def planted(n: int, p: int, k: int, seed: int, small: sympy.Rational | None = None) -> list[Any]:
    """A sum of k distinct table states with Gaussian-integer weights, exactly;
    ``small`` times one more state added."""
    rng = np.random.default_rng(seed)
    rows = rng.choice(_stabilizer_table.state_count(n, p), k + (small is not None), replace=False)
    weights = [int(rng.integers(1, 4)) + int(rng.integers(-2, 3)) * sympy.I for _ in range(k)]
    if small is not None:
        weights.append(small)
    total = [sympy.Integer(0)] * p**n
    for w, row in zip(weights, rows):
        total = [t + w * a for t, a in zip(total, exact_row(n, p, int(row)))]
    return [sympy.expand(t) for t in total]


def brute_rank(target: list[Any], n: int, p: int, max_k: int) -> int | None:
    """The least k with the target in the span of k table states, by every k-subset."""
    table = _stabilizer_table.all_states(n, p)
    psi = np.array([complex(a) for a in target])
    psi /= np.linalg.norm(psi)
    for k in range(1, max_k + 1):
        subsets = np.array(list(itertools.combinations(range(table.shape[0]), k)))
        for chunk in np.array_split(subsets, max(1, len(subsets) // 20000)):
            q = np.linalg.qr(np.transpose(table[chunk], (0, 2, 1)))[0]
            residual = 1 - np.sum(np.abs(np.einsum("bdk,d->bk", q.conj(), psi)) ** 2, axis=1)
            if residual.min() < 1e-9:
                return k
    return None


@pytest.mark.parametrize(
    "target, n, p, max_k",
    [
        (planted(2, 2, 1, 1), 2, 2, 3),
        (planted(2, 2, 2, 2), 2, 2, 3),
        (planted(2, 2, 3, 3), 2, 2, 3),
        (states.tensor_power(states.T, 2).exact(), 2, 2, 3),
        (states.tensor_power(states.T_REAL, 2).exact(), 2, 2, 3),
        (states.tensor_power(states.T, 3).exact(), 3, 2, 2),
        (states.CCZ.exact(), 3, 2, 2),
        (planted(2, 3, 2, 4), 2, 3, 2),
        (states.tensor_power(states.NORRELL, 2).exact(), 2, 3, 2),
        (states.tensor_power(states.STRANGE, 2).exact(), 2, 3, 2),
    ],
    ids=["2q-planted1", "2q-planted2", "2q-planted3", "T^2", "T_REAL^2", "T^3", "CCZ", "2t-planted2", "N^2", "S^2"],
)
def test_prover_agrees_with_every_subset(target: list[Any], n: int, p: int, max_k: int) -> None:
    result = velmar_core.stabilizer_rank(target, n, p, max_k=max_k, threads=2, verbose=False)
    brute = brute_rank(target, n, p, max_k)
    assert result["rank_at_most"] == brute
    assert result["rank_at_least"] == (max_k + 1 if brute is None else brute)
    assert [proof["k"] for proof in result["proofs"]] == list(range(1, result["rank_at_least"]))
    assert all(proof["margin"] > 0 for proof in result["proofs"])


@pytest.mark.parametrize("n, p, k, seed", [(3, 2, 2, 5), (3, 2, 3, 6), (2, 3, 3, 7), (2, 5, 2, 8)])
def test_planted_sums_are_found_and_certified(n: int, p: int, k: int, seed: int) -> None:
    target = planted(n, p, k, seed)
    result = velmar_core.stabilizer_rank(target, n, p, max_k=k, threads=2, verbose=False)
    assert result["rank_at_most"] is not None and result["rank_at_most"] <= k
    assert result["rank_at_least"] == result["rank_at_most"]
    assert velmar_core.certify_decomposition(target, result["basis"], n, p).certified
    rebuilt = sum(c * velmar_core.stabilizer_state(d, n, p) for c, d in zip(result["coefficients"], result["basis"]))
    assert np.allclose(rebuilt, [complex(a) for a in target], atol=1e-9)


@pytest.mark.parametrize(
    "state, m, max_k", [(states.T, 3, 3), (states.NORRELL, 2, 3), (states.QUTRIT_T, 2, 3), (states.T_REAL, 3, 3)]
)
def test_symmetry_reduction_changes_only_the_work(state: velmar_core.MagicState, m: int, max_k: int) -> None:
    target = states.tensor_power(state, m)
    reduced = velmar_core.stabilizer_rank(target, m, state.p, max_k=max_k, threads=2, verbose=False)
    full = velmar_core.stabilizer_rank(target, m, state.p, max_k=max_k, threads=2, verbose=False, reduce=False)
    assert (reduced["rank_at_least"], reduced["rank_at_most"]) == (full["rank_at_least"], full["rank_at_most"])
    for a, b in zip(reduced["proofs"], full["proofs"]):
        assert a["largest_fit"] == pytest.approx(b["largest_fit"], abs=1e-12)
    later = [(a, b) for a, b in zip(reduced["proofs"], full["proofs"]) if a["k"] >= 2]
    assert later and all(a["sets"] < b["sets"] and a["symmetry_order"] > 1 for a, b in later)


def test_a_callers_symmetries_are_checked_and_used() -> None:
    # CCZ is symmetric under the qubit permutations, and under X on a qubit followed by CZ on the other two.
    swap = np.eye(8)[[0, 2, 1, 3, 4, 6, 5, 7]]
    cycle = np.eye(8)[[0, 2, 4, 6, 1, 3, 5, 7]]
    target = states.CCZ.exact()
    given = velmar_core.stabilizer_rank(target, 3, 2, max_k=2, verbose=False, symmetries=[swap, cycle], threads=2)
    plain = velmar_core.stabilizer_rank(target, 3, 2, max_k=2, verbose=False, threads=2)
    assert given["rank_at_most"] == plain["rank_at_most"] == 2
    assert given["proofs"][0]["largest_fit"] == plain["proofs"][0]["largest_fit"]
    # A rotation about the T state's Bloch axis by no Clifford angle fixes |T> but not the stabilizer states.
    axis = (np.array([[0, 1], [1, 0]]) + np.array([[0, -1j], [1j, 0]])) / np.sqrt(2)
    rotation = np.kron(np.eye(4), np.cos(0.3) * np.eye(2) - 1j * np.sin(0.3) * axis)
    x_first = np.kron(np.array([[0, 1], [1, 0]]), np.eye(4))
    with pytest.raises(ValueError, match="fix the target"):
        velmar_core.stabilizer_rank(target, 3, 2, max_k=2, verbose=False, symmetries=[x_first])
    t3 = states.tensor_power(states.T, 3)
    with pytest.raises(ValueError, match="stabilizer states to stabilizer states"):
        velmar_core.stabilizer_rank(t3, 3, 2, max_k=2, verbose=False, symmetries=[rotation])


@pytest.mark.parametrize("extra, k", [(0, 1), (1, 2)])
def test_a_near_miss_is_decided_exactly(extra: int, k: int) -> None:
    """k states plus 1e-7 of another: the best k-term fit misses by about
    1e-14, far inside the rounding threshold, and is still refused."""
    target = planted(2, 3, k, 11 + extra, small=sympy.Rational(1, 10**7))
    result = velmar_core.stabilizer_rank(target, 2, 3, max_k=k + 1, threads=2, verbose=False)
    assert result["rank_at_least"] == result["rank_at_most"] == k + 1
    last = result["proofs"][k - 1]
    assert last["near_misses"] >= 1 and 0 < last["margin"] < last["threshold"]


def test_a_checkpoint_resumes_the_levels_it_holds(tmp_path: Path) -> None:
    target = states.tensor_power(states.T, 3)
    path = tmp_path / "rank.json"
    first = velmar_core.stabilizer_rank(target, 3, 2, max_k=2, verbose=False, checkpoint=path, threads=2)
    resumed = velmar_core.stabilizer_rank(target, 3, 2, max_k=3, verbose=False, checkpoint=path, threads=2)
    assert resumed["proofs"] == first["proofs"]  # their times too: read back, not searched again
    assert (resumed["rank_at_least"], resumed["rank_at_most"]) == (3, 3)
    with pytest.raises(ValueError, match="another proof"):
        velmar_core.stabilizer_rank(states.CCZ, 3, 2, max_k=2, verbose=False, checkpoint=path)


def test_a_second_proof_on_a_checkpoint_in_use_refuses(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    """A second run, started as the first writes its file, refuses with a
    search's message; the first goes on to its result and lets the lock go."""
    target = states.tensor_power(states.T, 2)
    path = tmp_path / "rank.json"
    writing = rank_record._Record.write
    refused: list[str] = []

    def write_and_start_another(record: rank_record._Record) -> None:
        writing(record)
        if not refused:
            refused.append("")
            with pytest.raises(ValueError) as caught:
                velmar_core.stabilizer_rank(target, 2, 2, max_k=2, verbose=False, checkpoint=path)
            refused[0] = str(caught.value)

    monkeypatch.setattr(rank_record._Record, "write", write_and_start_another)
    first = velmar_core.stabilizer_rank(target, 2, 2, max_k=2, verbose=False, checkpoint=path)
    assert refused == [f"checkpoint {path} is in use by another run (it holds rank.json.lock)."]
    assert (first["rank_at_least"], first["rank_at_most"]) == (2, 2)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["rank.json"]


def test_a_lock_planted_as_a_symbolic_link_is_refused_and_not_followed(tmp_path: Path) -> None:
    elsewhere = tmp_path / "elsewhere"
    (tmp_path / "rank.json.lock").symlink_to(elsewhere)
    with pytest.raises(ValueError, match=r"^checkpoint .*rank\.json cannot be locked: rank\.json\.lock is a symbolic "
                                         r"link\.$"):
        velmar_core.stabilizer_rank(states.T, 1, 2, max_k=1, verbose=False, checkpoint=tmp_path / "rank.json")
    assert not elsewhere.exists() and not (tmp_path / "rank.json").exists()


@pytest.mark.parametrize("seconds, message", [
    (0, "checkpoint_seconds must be positive."),
    (0.999, "checkpoint_seconds must be at least 1."),
])
def test_checkpoint_seconds_has_the_searches_floor(tmp_path: Path, seconds: float, message: str) -> None:
    """Writes at most every second, as a search's checkpoint: refused before the file or its lock is made."""
    with pytest.raises(ValueError) as caught:
        velmar_core.stabilizer_rank(states.T, 1, 2, max_k=1, verbose=False, checkpoint=tmp_path / "rank.json",
                                    checkpoint_seconds=seconds)
    assert str(caught.value) == message
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "arguments, message",
    [
        ({"max_k": 4}, "max_k must be at most 3."),
        ({"max_k": 0}, "max_k must be at least 1."),
        ({"max_k": 2, "known": [{"k": 0, "offset": [0, 0], "basis": [], "linear": [], "diagonal": [], "cross": [],
                                 "quarter": []}]}, "known must be an exact decomposition of the target."),
    ],
)
def test_bad_arguments_are_refused(arguments: dict[str, Any], message: str) -> None:
    with pytest.raises(ValueError, match=message):
        velmar_core.stabilizer_rank(states.tensor_power(states.T, 2), 2, 2, verbose=False, **arguments)


@pytest.mark.parametrize("scale", [sympy.Integer(1), sympy.Rational(1, 10**200), sympy.Integer(10) ** 200])
def test_an_exact_target_at_any_scale_has_the_rank_of_its_ray(scale: Any) -> None:
    # The numeric unit vector was divided by an unscaled norm: 1e-200 |T>
    # became NaN and was refused as "not finite".
    t = [scale, scale * sympy.exp(sympy.I * sympy.pi / 4)]
    result = velmar_core.stabilizer_rank(t, 1, 2, max_k=2, verbose=False)
    assert result["rank_at_least"] == result["rank_at_most"] == 2


def test_a_table_too_large_is_refused() -> None:
    with pytest.raises(ValueError, match="too large"):
        velmar_core.stabilizer_rank(states.tensor_power(states.NORRELL, 4), 4, 3, max_k=2, verbose=False)


def _target(name: str) -> velmar_core.MagicState:
    base, power = name.split("^")
    state = states.phase_state(int(base.split("_")[1])) if base.startswith("PHASE_") else getattr(states, base)
    return states.tensor_power(state, int(power))


@pytest.mark.parametrize("path", RANKS, ids=lambda p: p.name)
def test_saved_rank_proof_holds(path: Path) -> None:
    saved = _datafile.read(path, "velmar_core stabilizer rank", 1, "rank proof")
    target = _target(saved["state"])
    n, p = target.n, target.p
    assert np.array_equal(_datafile.decode_complex(saved["target"]["amplitudes"], None, "target.amplitudes"),
                          target.amplitudes)
    if saved["basis"]:
        assert velmar_core.certify_decomposition(target, saved["basis"], n, p).certified
        assert len(saved["basis"]) == saved["rank_at_most"]
    assert [proof["k"] for proof in saved["proofs"]] == list(range(1, saved["rank_at_least"]))
    if _stabilizer_table.state_count(n, p) > 2000:
        return  # the long proofs are re-run by bench/prove_ranks.py
    again = velmar_core.stabilizer_rank(target, n, p, max_k=saved["max_k"], threads=2, verbose=False,
                                        known=saved["basis"] if saved["upper_bound_from"] != "the search" else None)
    assert (again["rank_at_least"], again["rank_at_most"]) == (saved["rank_at_least"], saved["rank_at_most"])
    for proof, kept in zip(again["proofs"], saved["proofs"]):
        assert (proof["sets"], proof["first_state_orbits"], proof["near_misses"]) == (
            kept["sets"], kept["first_state_orbits"], kept["near_misses"])
        assert proof["largest_fit"] == pytest.approx(kept["largest_fit"], abs=1e-12)


def test_the_cluster_twin_proves_the_same(client: Any) -> None:
    target = states.tensor_power(states.NORRELL, 2)
    remote = velmar_core.stabilizer_rank(target, 2, 3, max_k=3, client=client, verbose=False, batches_per_task=1)
    local = velmar_core.stabilizer_rank(target, 2, 3, max_k=3, verbose=False, threads=2)
    bounds = (remote["rank_at_least"], remote["rank_at_most"])
    assert bounds == (local["rank_at_least"], local["rank_at_most"]) == (3, 3)
    assert remote["basis"] == local["basis"]
    assert remote["proofs"][0]["largest_fit"] == local["proofs"][0]["largest_fit"]
    # k = 1's states_evaluated depends on the threads' pruning; the later levels' counts do not.
    keys = ("sets", "first_state_orbits", "states_evaluated", "largest_fit", "near_misses", "in_span")
    assert [[proof[key] for key in keys] for proof in remote["proofs"][1:]] == [
        [proof[key] for key in keys] for proof in local["proofs"][1:]]
