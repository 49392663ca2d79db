"""C++ accelerated velmar core library"""

from velmar_core.annealing import AnnealingResult, TraceRow, run_sa_pauli_expansion, trace_dtype
from velmar_core.fitting import FitResult, least_squares_solve
from velmar_core.pauli import ProjectionResult, apply_random_pauli_string
from velmar_core.fidelity import FidelityResult, max_stabilizer_fidelity
from velmar_core.fidelity import ClosestResult, StabilizerDescription, closest_stabilizer_state
from velmar_core.extent import ExtentResult, stabilizer_extent
from velmar_core.stabilizers import (
    DecompositionCheck,
    format_ket,
    is_stabilizer_state,
    stabilizer_description,
    stabilizer_generators,
    stabilizer_state,
    verify_decomposition,
)

__version__ = "0.2.0"

__all__ = [
    "run_sa_pauli_expansion",
    "least_squares_solve",
    "apply_random_pauli_string",
    "max_stabilizer_fidelity",
    "closest_stabilizer_state",
    "AnnealingResult",
    "TraceRow",
    "trace_dtype",
    "FitResult",
    "ProjectionResult",
    "FidelityResult",
    "ClosestResult",
    "StabilizerDescription",
    "is_stabilizer_state",
    "stabilizer_description",
    "stabilizer_state",
    "stabilizer_generators",
    "verify_decomposition",
    "format_ket",
    "DecompositionCheck",
    "stabilizer_extent",
    "ExtentResult",
]
