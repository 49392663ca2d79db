"""The decompositions kept in results/ load, verify and are proved exact."""

from pathlib import Path

import pytest

import velmar_core
from velmar_core import states

RESULTS = sorted((Path(__file__).resolve().parents[2] / "results").glob("*.json"))

# The decompositions the README's table of records names: (state, k).
RECORDS = [
    ("T^7", 10),
    ("T^7", 11),
    ("T^6", 7),
    ("NORRELL^4", 7),
    ("NORRELL^3", 4),
    ("QUTRIT_T^2", 3),
    ("QUTRIT_T^3", 8),
]


@pytest.mark.parametrize("path", RESULTS, ids=lambda p: p.name)
def test_saved_decomposition_is_exact(path: Path) -> None:
    saved = velmar_core.load_decomposition(path)  # refuses a file that fails verification
    name, power = saved.metadata["state"].split("^")
    target = states.tensor_power(getattr(states, name), int(power))
    n, p = target.n, target.p
    assert len(saved.basis) == int(path.name.split("-k")[1].split("-")[0])
    certificate = velmar_core.certify_decomposition(target, saved.descriptions, n, p)
    assert certificate.certified
    assert certificate.field == saved.metadata["field"]


@pytest.mark.parametrize("state, k", RECORDS, ids=lambda value: str(value))
def test_each_record_is_kept(state: str, k: int) -> None:
    # The files are re-proved above; this catches a record whose file is missing or holds another state.
    kept = [velmar_core.load_decomposition(path) for path in RESULTS if f"-k{k}-" in path.name]
    assert any(saved.metadata["state"] == state and len(saved.basis) == k for saved in kept)
