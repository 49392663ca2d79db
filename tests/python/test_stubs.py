"""The checked-in type stubs describe the module that was built, and ship with it."""

import difflib
import importlib.metadata
import pathlib
import subprocess
import sys

import pytest

import velmar_core

STUB = pathlib.Path(__file__).resolve().parents[2] / "src" / "module" / "velmar_core.pyi"
MODULE_DIR = pathlib.Path(velmar_core.__file__).resolve().parent


def test_checked_in_stubs_equal_what_stubgen_makes_of_the_module(tmp_path):
    generated = tmp_path / "velmar_core.pyi"
    subprocess.run(
        [sys.executable, "-m", "nanobind.stubgen", "-q", "-i", str(MODULE_DIR), "-m", "velmar_core", "-o", str(generated)],
        check=True,
    )
    diff = "".join(
        difflib.unified_diff(
            STUB.read_text().splitlines(keepends=True),
            generated.read_text().splitlines(keepends=True),
            "src/module/velmar_core.pyi (checked in)",
            "stubgen of the built module",
        )
    )
    assert not diff, (
        "The checked-in stubs are out of date. Rebuild the module, then run\n"
        "  python -m nanobind.stubgen -m velmar_core -o src/module/velmar_core.pyi\n" + diff
    )


def test_stubs_lie_beside_the_module_and_in_the_stub_package():
    assert (MODULE_DIR / "velmar_core.pyi").read_text() == STUB.read_text()
    try:
        files = importlib.metadata.distribution("velmar_core").files or []
    except importlib.metadata.PackageNotFoundError:
        files = []
    installed = {str(f): f for f in files}
    extension = pathlib.Path(velmar_core.__file__).name
    if extension not in installed or pathlib.Path(installed[extension].locate()).resolve() != MODULE_DIR / extension:
        pytest.skip("velmar_core is imported from a build tree, not from an installed distribution")
    for name in ("velmar_core.pyi", "velmar_core-stubs/__init__.pyi", "velmar_core-stubs/py.typed"):
        assert name in installed, f"{name} is missing from the installed distribution"
    for name in ("velmar_core.pyi", "velmar_core-stubs/__init__.pyi"):
        assert pathlib.Path(installed[name].locate()).read_text() == STUB.read_text()
