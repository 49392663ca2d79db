"""The core's parts include only what docs/architecture.md allows them to."""

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
CORE = ROOT / "src" / "core"
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.MULTILINE)


def allowed_arrows() -> dict[str, set[str]]:
    """The table of docs/architecture.md: part -> the parts it may include."""
    text = (ROOT / "docs" / "architecture.md").read_text()
    rows = re.findall(r"^\| `(\w+)` \|[^|]*\| ([\w, ]+) \|$", text, re.MULTILINE)
    return {part: {p.strip() for p in targets.split(",")} for part, targets in rows}


def core_includes() -> list[tuple[str, str, str]]:
    """(file, its part, the included header) for every include in the core."""
    found = []
    for path in sorted(CORE.rglob("*")):
        if path.suffix in (".h", ".cpp"):
            part = path.relative_to(CORE).parts[0]
            found += [(str(path.relative_to(ROOT)), part, h) for h in INCLUDE.findall(path.read_text())]
    return found


def test_every_core_folder_is_a_documented_part() -> None:
    folders = {p.name for p in CORE.iterdir() if p.is_dir()}
    loose = [p.name for p in CORE.iterdir() if p.suffix in (".h", ".cpp")]
    assert folders == set(allowed_arrows())
    assert loose == []


def test_core_includes_follow_the_arrows() -> None:
    arrows = allowed_arrows()
    crossings = []
    for file, part, header in core_includes():
        if header.startswith("core/"):
            target = header.split("/")[1]
            if target not in arrows[part]:
                crossings.append(f"{file}: {header}")
        elif header.startswith(("module/", "nanobind", "Python")) or header.endswith("Python.h"):
            crossings.append(f"{file}: {header}")
    assert crossings == []


def test_the_check_sees_a_crossing() -> None:
    # The pattern and the table must catch what the rule forbids, or the test
    # above passes on anything.
    arrows = allowed_arrows()
    assert "annealing" not in arrows["exhaustive"] and "exhaustive" not in arrows["annealing"]
    assert INCLUDE.findall('#include "core/annealing/annealing.h"\n#include <nanobind/nanobind.h>') == [
        "core/annealing/annealing.h",
        "nanobind/nanobind.h",
    ]
