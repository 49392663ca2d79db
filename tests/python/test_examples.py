"""Every script in examples/ runs with small settings and prints consistent results."""

import math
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
        r"^(\S.*?)\s+([23])\s+(\d)\s+(\d+)\s+(\d\.\d{6})\s+(\d\.\d{6})\s+(\d+\.\d{6})\s+(\d+)$", out, re.MULTILINE
    )
    names = [row[0] for row in rows]
    assert "|S>^2" in names and "|T>^2" in names, out
    for name, _, _, _, found, known, extent, chi in rows:
        assert found == known, f"{name}: F_max {found}, known {known}"
        assert close(float(extent), 1 / float(known)), (name, extent)
        # chi is ceil(extent), a whole extent (up to rounding) counting as itself.
        whole = round(float(extent))
        assert int(chi) == (whole if abs(float(extent) - whole) < 1e-5 else math.ceil(float(extent))), (name, chi)


def check_qutrit_decomposition(out):
    bound = float(re.search(r"so k=1 leaves at least " + NUMBER, out)[1])
    fits = re.findall(r"^k=(\d+): annealing cost " + NUMBER + r", least_squares_solve residual " + NUMBER, out, re.MULTILINE)
    assert fits and fits[0][0] == "1", out
    for _, cost, residual in fits:
        assert close(float(cost), float(residual)), (cost, residual)
    assert float(fits[0][1]) >= bound - 1e-6  # no single stabilizer state beats F_max


SMALL_SETTINGS = {
    "magic_state_decomposition.py": (
        ["--qubits", "2", "--k", "2", "--steps-per-temperature", "50", "--cooling-rate", "0.8"],
        check_magic_state,
    ),
    "stabilizer_fidelity.py": (["--max-qubits", "2", "--max-qutrits", "2"], check_fidelity_table),
    "qutrit_decomposition.py": (
        ["--max-k", "2", "--steps-per-temperature", "50", "--cooling-rate", "0.8"],
        check_qutrit_decomposition,
    ),
}


def test_every_example_has_small_settings():
    assert sorted(p.name for p in EXAMPLES.glob("*.py")) == sorted(SMALL_SETTINGS)


@pytest.mark.parametrize("script", sorted(SMALL_SETTINGS))
def test_example_runs(script):
    args, check = SMALL_SETTINGS[script]
    run = subprocess.run(
        [sys.executable, str(EXAMPLES / script), *args], capture_output=True, text=True, timeout=300
    )
    assert run.returncode == 0, run.stderr
    check(run.stdout)
