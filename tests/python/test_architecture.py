"""The core's parts include only what docs/architecture.md allows them to."""

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
CORE = ROOT / "src" / "core"
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.MULTILINE)


def allowed_arrows() -> dict[str, set[str]]:
    """The table of docs/architecture.md: part -> the parts it may include."""
    text = (ROOT / "docs" / "architecture.md").read_text().split("## The package's layers")[0]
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


PACKAGE = ROOT / "src" / "velmar_core"
BASE = {"_core", "_types", "_checks", "_version"}
TOP = {"__init__", "cluster", "states"}


def allowed_layers() -> dict[str, set[str]]:
    """The package's table of docs/architecture.md: layer -> the layers it may import."""
    text = (ROOT / "docs" / "architecture.md").read_text().split("## The package's layers")[1]
    rows = re.findall(r"^\| `(\w+)` \|[^|]*\| ([\w, ]+) \|$", text, re.MULTILINE)
    return {layer: {name.strip() for name in targets.split(",")} for layer, targets in rows}


def module_name(path: Path) -> str:
    parts = list(path.relative_to(PACKAGE).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(["velmar_core", *parts])


def layer_of(module: str) -> str:
    parts = module.split(".")[1:]
    if not parts:
        return "package"
    if parts[0] in BASE:
        return "base"
    return "package" if parts[0] in TOP else parts[0]


def imports_of(path: Path, modules: set[str]) -> set[str]:
    """The package's modules that the file imports, anywhere in it."""
    import ast

    found = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.Import):
            found |= {alias.name for alias in node.names}
        elif isinstance(node, ast.ImportFrom) and node.module and node.level == 0:
            # A name of a package that is one of its modules imports that module.
            found |= {
                f"{node.module}.{alias.name}" if f"{node.module}.{alias.name}" in modules else node.module
                for alias in node.names
            }
    return {name for name in found if name in modules}


def package_imports() -> dict[str, set[str]]:
    paths = sorted(PACKAGE.rglob("*.py"))
    modules = {module_name(path) for path in paths} | {"velmar_core._core"}
    return {module_name(path): imports_of(path, modules) for path in paths}


def cycle(graph: dict[str, set[str]]) -> list[str]:
    """A cycle of the graph, as the path that closes it, or [] for none."""
    state: dict[str, int] = {}
    path: list[str] = []

    def visit(node: str) -> list[str]:
        state[node] = 1
        path.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                return path[path.index(nxt):] + [nxt]
            if nxt not in state and (found := visit(nxt)):
                return found
        state[node] = 2
        path.pop()
        return []

    for node in sorted(graph):
        if node not in state and (found := visit(node)):
            return found
    return []


def test_every_package_folder_is_a_documented_layer() -> None:
    folders = {p.name for p in PACKAGE.iterdir() if p.is_dir() and p.name != "__pycache__"}
    assert folders | {"base", "package"} == set(allowed_layers())


def test_package_imports_follow_the_layers() -> None:
    layers = allowed_layers()
    crossings = [
        f"{module} imports {target}"
        for module, targets in package_imports().items()
        for target in targets
        if layer_of(target) not in layers[layer_of(module)]
    ]
    assert crossings == []


def test_package_imports_have_no_cycle() -> None:
    # The package's own __init__ imports its modules; a module that imports
    # the package by name (velmar_core) would close a cycle through it.
    assert cycle(package_imports()) == []


def test_the_layer_check_sees_a_crossing_and_a_cycle(tmp_path: Path) -> None:
    layers = allowed_layers()
    assert "searches" not in layers["running"] and "package" not in layers["searches"]
    source = tmp_path / "m.py"
    source.write_text("def f():\n    from velmar_core.searches import annealing\nimport velmar_core.running.jobs\n")
    assert imports_of(source, {"velmar_core.searches.annealing", "velmar_core.running.jobs"}) == {
        "velmar_core.searches.annealing", "velmar_core.running.jobs",
    }
    assert layer_of("velmar_core.searches.annealing") == "searches" and layer_of("velmar_core._checks") == "base"
    assert cycle({"a": {"b"}, "b": {"c"}, "c": {"a"}}) == ["a", "b", "c", "a"]
    assert cycle({"a": {"b"}, "b": {"c"}, "c": set()}) == []


# A module longer than this holds more than one concept: split it by what its parts do.
LONGEST_MODULE = 600


def longer_modules(paths: list[Path]) -> list[str]:
    """The files of more than LONGEST_MODULE lines, with their lengths."""
    lengths = {path: len(path.read_text().splitlines()) for path in paths}
    return [f"{path}: {lines} lines" for path, lines in lengths.items() if lines > LONGEST_MODULE]


def test_no_package_module_is_longer_than_the_limit(tmp_path: Path) -> None:
    edge = tmp_path / "edge.py"
    edge.write_text("x = 1\n" * LONGEST_MODULE)
    over = tmp_path / "over.py"
    over.write_text("x = 1\n" * (LONGEST_MODULE + 1))
    assert longer_modules([edge, over]) == [f"{over}: {LONGEST_MODULE + 1} lines"]
    assert longer_modules(sorted(PACKAGE.rglob("*.py"))) == []
