"""The package is typed: the extension's checked-in stubs describe the module
that was built, ship inside the package with py.typed, and mypy --strict
reads the package's types."""

import ast
import difflib
import pathlib
import subprocess
import sys
import textwrap

import pytest

import velmar_core
from velmar_core import _core

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUB = ROOT / "src" / "velmar_core" / "_core.pyi"
PATTERNS = ROOT / "scripts" / "core_stubs.pattern"
PACKAGE_DIR = pathlib.Path(velmar_core.__file__).resolve().parent


def stubgen(path, *options):
    subprocess.run(
        [sys.executable, "-m", "nanobind.stubgen", "-q", "-m", "velmar_core._core", *options, "-o", str(path)],
        check=True,
    )
    return path.read_text()


def test_checked_in_stubs_equal_what_stubgen_makes_of_the_extension(tmp_path):
    generated = stubgen(tmp_path / "_core.pyi", "-p", str(PATTERNS))
    diff = "".join(
        difflib.unified_diff(
            STUB.read_text().splitlines(keepends=True),
            generated.splitlines(keepends=True),
            "src/velmar_core/_core.pyi (checked in)",
            "stubgen of the built extension",
        )
    )
    assert not diff, (
        "The checked-in stubs are out of date. Rebuild the module, then run\n"
        "  python -m nanobind.stubgen -m velmar_core._core -p scripts/core_stubs.pattern -o src/velmar_core/_core.pyi\n"
        + diff
    )


class _WithoutTypeArguments(ast.NodeTransformer):
    """``list[X]``, ``tuple[X, Y]`` and ``dict[K, V]`` as the bare names."""

    def visit_Subscript(self, node):
        if isinstance(node.value, ast.Name) and node.value.id in ("list", "tuple", "dict"):
            return node.value
        return self.generic_visit(node)


def functions(stub):
    return {
        node.name: ast.dump(_WithoutTypeArguments().visit(node))
        for node in ast.parse(stub).body
        if isinstance(node, ast.FunctionDef)
    }


def test_stub_patterns_add_only_type_arguments_to_what_stubgen_declares(tmp_path):
    # A pattern replaces stubgen's declaration whole: one left behind by a
    # change of the binding would describe a function that no longer exists.
    declared = functions(stubgen(tmp_path / "_core.pyi"))
    refined = functions(STUB.read_text())
    assert refined == declared, (
        "A declaration in scripts/core_stubs.pattern differs from stubgen's other than by the type arguments of "
        "list, tuple and dict: update it to the binding's signature."
    )


def test_stubs_and_marker_ship_inside_the_package():
    assert pathlib.Path(_core.__file__).resolve().parent == PACKAGE_DIR
    assert (PACKAGE_DIR / "_core.pyi").read_text() == STUB.read_text()
    assert (PACKAGE_DIR / "py.typed").exists()


CORRECT = """
    import numpy as np
    import velmar_core

    target = np.ones(4) / 2  # float64: the extension converts it
    r = velmar_core.run_sa_pauli_expansion(target, 2, 2, 1, [], verbose=False)
    cost: float = r.cost
    k, basis, coefficients, error, _, trace = r
    fit = velmar_core.least_squares_solve(target, basis)
    ok: bool = fit.success
    d = velmar_core.max_stabilizer_fidelity(target, 2, 2)
    f: float = d["f_max"]
    letters: str = velmar_core.apply_random_pauli_string(target, 2, 2).letters
    description = velmar_core.stabilizer_description(target, 2, 2)
    dimension: int = description["k"]
    phase: float = description["phase"]
    rebuilt = velmar_core.stabilizer_state(description, 2, 2) * np.exp(1j * phase)
    check = velmar_core.verify_decomposition(target, basis, coefficients, 2, 2)
    flags: list[bool] = check.is_stabilizer
    generators: list[str] = velmar_core.stabilizer_generators(rebuilt, 2)
    ket: str = velmar_core.format_ket(rebuilt, 2, 2)
    t2 = velmar_core.tensor_power(velmar_core.states.T, 2)
    name: str = t2.name
    unit = velmar_core.normalise(velmar_core.tensor_power(t2.amplitudes, 1))
    certificate = velmar_core.certify_decomposition(t2, [description], 2, 2)
    certified: bool = certificate.certified
    field: int = certificate.field
"""

MISUSE = """
    import numpy as np
    import velmar_core

    r = velmar_core.run_sa_pauli_expansion(np.ones(4), 2, 2, 1, [])
    r.cost.upper()
    d = velmar_core.max_stabilizer_fidelity(np.ones(4), 2, 2)
    d["fmax"]
    velmar_core.stabilizer_description(np.ones(4) / 2, 2, 2)["dimension"]
    velmar_core.tensor_power(velmar_core.states.T, 2).amplitudes.name


    def phase_of(description: velmar_core.StabilizerDescription) -> float:
        return description["phase"]
"""


def mypy(tmp_path, source):
    script = tmp_path / "script.py"
    script.write_text(textwrap.dedent(source))
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         str(script)],
        capture_output=True, text=True, cwd=tmp_path,
    )


def test_mypy_strict_accepts_correct_use_and_rejects_misuse(tmp_path):
    pytest.importorskip("mypy")
    installed = pathlib.Path(velmar_core.__file__).resolve()
    if ROOT / "build" in installed.parents:
        pytest.skip("velmar_core is imported from a build tree; mypy reads the installed package")
    ok = mypy(tmp_path, CORRECT)
    assert ok.returncode == 0, ok.stdout + ok.stderr
    bad = mypy(tmp_path, MISUSE)
    assert bad.returncode == 1, bad.stdout + bad.stderr
    assert '"float" has no attribute "upper"' in bad.stdout
    assert '"FidelityResult" has no key "fmax"' in bad.stdout
    assert '"PhasedStabilizerDescription" has no key "dimension"' in bad.stdout
    assert 'has no attribute "name"' in bad.stdout
    # Only the phased form has a phase.
    assert '"StabilizerDescription" has no key "phase"' in bad.stdout
