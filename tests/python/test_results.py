"""The decompositions kept in results/ load, verify and are proved exact."""

from pathlib import Path

import pytest

import velmar_core
from velmar_core import states

RESULTS = sorted((Path(__file__).resolve().parents[2] / "results").glob("*.json"))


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
