"""Stabilizer states: their descriptions, the tools that check, describe and print them, the named magic states, and the exact arithmetic that certifies decompositions.

``velmar_core.stabilizers`` itself offers the tools (:mod:`velmar_core.stabilizers.tools`).

Example:
    >>> import numpy as np
    >>> from velmar_core import stabilizers
    >>> stabilizers.is_stabilizer_state(np.array([1, 1j]) / np.sqrt(2), 1, 2)
    True
"""

from velmar_core.stabilizers.descriptions import PhasedStabilizerDescription, StabilizerDescription
from velmar_core.stabilizers.tools import (
    DecompositionCheck,
    format_ket,
    is_stabilizer_state,
    stabilizer_description,
    stabilizer_generators,
    stabilizer_state,
    verify_decomposition,
)

__all__ = [
    "StabilizerDescription",
    "PhasedStabilizerDescription",
    "DecompositionCheck",
    "format_ket",
    "is_stabilizer_state",
    "stabilizer_description",
    "stabilizer_generators",
    "stabilizer_state",
    "verify_decomposition",
]
