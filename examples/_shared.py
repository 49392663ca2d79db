"""Pieces the example scripts share: tensor powers and the annealing options.

The scripts import it from their own folder, which Python puts first on the
module path when it runs a script.

>>> tensor_power(T, 2).round(3).tolist()
[(0.5+0j), (0.354+0.354j), (0.354+0.354j), 0.5j]
"""

import argparse

import numpy as np

T = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)  # qubit T state


def tensor_power(state: np.ndarray, n: int) -> np.ndarray:
    result = np.ones(1, dtype=complex)
    for _ in range(n):
        result = np.kron(result, state)
    return result


def annealing_parser(description: str, cooling_rate: float) -> argparse.ArgumentParser:
    """Options of an annealing run on |T>^n: --qubits, --k, --steps-per-temperature,
    --cooling-rate and --seed; scripts add their own."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--qubits", type=int, default=3)
    parser.add_argument("--k", type=int, default=4)
    parser.add_argument("--steps-per-temperature", type=int, default=200)
    parser.add_argument("--cooling-rate", type=float, default=cooling_rate)
    parser.add_argument("--seed", type=int, default=7)
    return parser
