"""Every script in examples/ runs with small settings and prints consistent results."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
NUMBER = r"([-+]?\d+\.\d+(?:e[-+]\d+)?)"


def close(a, b):
    # Both numbers were printed with the same number of digits.
    return abs(a - b) <= 1e-12 + 2e-3 * max(abs(a), abs(b))


def check_magic_state(out):
    cost = float(re.search(r"as a sum of k=\d+ stabilizer states: residual norm " + NUMBER, out)[1])
    residual = float(re.search(r"least_squares_solve on that basis: residual " + NUMBER, out)[1])
    assert close(cost, residual), (cost, residual)


def check_fidelity_table(out):
    rows = re.findall(
        r"^(\S.*?)\s+([23])\s+(\d)\s+(\d+)\s+(\d\.\d{6})\s+(\d\.\d{6})\s+(\d+\.\d{6})$", out, re.MULTILINE
    )
    names = [row[0] for row in rows]
    assert "|S>^2" in names and "|T>^2" in names, out
    for name, _, _, _, found, known, extent in rows:
        assert found == known, f"{name}: F_max {found}, known {known}"
        assert close(float(extent), 1 / float(known)), (name, extent)
    # ceil(1/F) is no bound on the rank (|S>^2: 3 against rank 2), so no column claims one.
    assert "chi" not in out


def check_qutrit_decomposition(out):
    bound = float(re.search(r"so k=1 leaves at least " + NUMBER, out)[1])
    fits = re.findall(r"^k=(\d+): annealing cost " + NUMBER + r", least_squares_solve residual " + NUMBER, out, re.MULTILINE)
    assert fits and fits[0][0] == "1", out
    for _, cost, residual in fits:
        assert close(float(cost), float(residual)), (cost, residual)
    assert float(fits[0][1]) >= bound - 1e-6  # no single stabilizer state beats F_max


def check_trace_plot(out):
    steps = int(re.search(r"k=\d+: (\d+) steps", out)[1])
    first, best, cost = map(float, re.search(
        r"first cost " + NUMBER + r", final best cost " + NUMBER + r", result cost " + NUMBER, out).groups())
    assert steps > 0 and best <= first and close(best, cost), out
    png = pathlib.Path(re.search(r"saved the plot to (.+)$", out, re.MULTILINE)[1])
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def check_extent_table(out):
    rows = re.findall(
        r"^(\S.*?)\s+([23])\s+(\d)\s+" + r"\s+".join([NUMBER] * 3) + r"\s+(\S+)\s+" + NUMBER + r"\s+(\d+)\s+(\d+)$",
        out, re.MULTILINE,
    )
    names = [row[0] for row in rows]
    assert "|T>^3" in names and "|CCZ>" in names and "|S>^2" in names, out
    for name, _, _, extent, lower, upper, known, fidelity_bound, _, _ in rows:
        assert float(lower) <= float(extent) <= float(upper) and close(float(lower), float(upper)), name
        assert float(fidelity_bound) <= float(extent) + 1e-6, name
        if known != "-":
            assert close(float(extent), float(known)), (name, extent, known)
    assert "|sum c_j phi_j - psi| = " in out and "|<y|psi>|^2 = " in out


# Arguments may name {tmp}, a fresh directory of the test's own.
SMALL_SETTINGS = {
    "magic_state_decomposition.py": (
        ["--qubits", "2", "--k", "2", "--steps-per-temperature", "50", "--cooling-rate", "0.8"],
        check_magic_state,
    ),
    "stabilizer_fidelity.py": (["--max-qubits", "2", "--max-qutrits", "2"], check_fidelity_table),
    "stabilizer_extent.py": (["--max-qubits", "3", "--max-qutrits", "2"], check_extent_table),
    "qutrit_decomposition.py": (
        ["--max-k", "2", "--steps-per-temperature", "50", "--cooling-rate", "0.8"],
        check_qutrit_decomposition,
    ),
    "plot_annealing_trace.py": (
        ["--qubits", "2", "--k", "2", "--steps-per-temperature", "50", "--output", "{tmp}/trace.png"],
        check_trace_plot,
    ),
}
# Modules an example needs beyond velmar_core; the test is skipped without them.
NEEDS = {"plot_annealing_trace.py": ["matplotlib"]}


def test_every_example_has_small_settings():
    # Modules whose names start with an underscore are shared by the scripts.
    scripts = [p.name for p in EXAMPLES.glob("*.py") if not p.name.startswith("_")]
    assert sorted(scripts) == sorted(SMALL_SETTINGS)


@pytest.mark.parametrize("script", sorted(SMALL_SETTINGS))
def test_example_runs(script, tmp_path):
    for module in NEEDS.get(script, []):
        pytest.importorskip(module)
    args, check = SMALL_SETTINGS[script]
    run = subprocess.run(
        [sys.executable, str(EXAMPLES / script), *(arg.format(tmp=tmp_path) for arg in args)],
        capture_output=True, text=True, timeout=300, env={**os.environ, "MPLBACKEND": "Agg"},
    )
    assert run.returncode == 0, run.stderr
    check(run.stdout)
