"""Target states shared by the tests."""

from velmar_core.states import T, tensor_power


def t_state_power(n):
    """|T>^n for the single-qubit T state (|0> + e^(i pi/4)|1>)/sqrt(2)."""
    return tensor_power(T, n).amplitudes
