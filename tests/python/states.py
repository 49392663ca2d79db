"""Target states shared by the tests."""

import numpy as np


def t_state_power(n):
    """|T>^n for the single-qubit T state (|0> + e^(i pi/4)|1>)/sqrt(2)."""
    t = np.array([1.0, np.exp(1j * np.pi / 4)]) / np.sqrt(2.0)
    state = np.ones(1, dtype=complex)
    for _ in range(n):
        state = np.kron(state, t)
    return state
