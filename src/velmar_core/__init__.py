"""C++ accelerated velmar core library

Stabilizer decompositions of qudit states, searched by a compiled core.

A state of n qudits of prime dimension p is a one-dimensional NumPy array of
p**n complex amplitudes, qudit 0 the most significant digit of the index.
Stabilizer states are described exactly (see :class:`StabilizerDescription`).

Functions by task:

- Decompose a target into k stabilizer states (the rank hunt):
  :func:`run_sa_pauli_expansion` (simulated annealing; its result is an
  :class:`AnnealingResult`, its trace as an array of :func:`trace_dtype`),
  checked by :func:`verify_decomposition`; chains until one is exact:
  :func:`find_decomposition` (with :func:`hunt_defaults`). For up to about four
  qudits, :func:`pursue_decomposition` (beam pursuit over exact searches)
  finds sums of a few generic stabilizer states that the chains rarely reach.
- The largest stabilizer fidelity, by exhaustive search:
  :func:`max_stabilizer_fidelity` (a fixed superset of the states) and
  :func:`closest_stabilizer_state` (each state once, pruned, with the
  witness), whose 1/F bounds the stabilizer extent of a normalised target
  (it bounds no rank: the strange state's square has 1/F = 3 and rank 2).
- The stabilizer extent, exactly, with a decomposition and a dual witness
  that prove it: :func:`stabilizer_extent` (column generation over the
  exact search).
- Keep results: :func:`save_decomposition` and :func:`load_decomposition`
  (data files, verified on load); long searches and hunts take a
  ``checkpoint=`` file and resume from it.
- Fit a target by the span of given states: :func:`least_squares_solve`.
- Project onto a random Pauli string's eigenspace: :func:`apply_random_pauli_string`.
- Prove a decomposition exact, in exact arithmetic: :func:`certify_decomposition`.
- Prove a small target's exact stabilizer rank (no fewer states suffice):
  :func:`stabilizer_rank`.
- Well-known magic states, with their exact amplitudes: the module
  ``velmar_core.states`` (``states.T``, ``states.CCZ``, ``states.NORRELL``, ...),
  with :func:`tensor_power` and :func:`normalise`.
- Check, describe and print stabilizer states: :func:`is_stabilizer_state`,
  :func:`stabilizer_description`, :func:`stabilizer_state`,
  :func:`stabilizer_generators`, :func:`format_ket`.
- The everyday magic measures, at the fast transform's cost:
  :func:`stabilizer_renyi_entropy` (with the Pauli spectrum),
  :func:`stabilizer_nullity` and, for odd p, :func:`mana` (with Gross's
  Wigner function).
- Which instruction set the exhaustive searches' kernels run on:
  :func:`simd_target` (``VELMAR_SIMD=baseline`` forces the baseline).

Conventions: the searches and the projector refuse non-prime dimensions and
NaN or infinite amplitudes with ``ValueError`` (the fit lets a NaN through,
to a NaN residual); every function takes primes below 2**31 only; wrong
argument types raise ``TypeError`` naming the argument. The fidelity
searches give the fidelity of the target as it is, and warn when it is not
normalised; the extent is that of the normalised target. Residuals and
thresholds of the annealing search are absolute: normalise targets first.
``threads=0`` means one thread per CPU the process may run on (its
affinity, as ``taskset`` or a batch system sets it). Equal arguments and seeds give equal
results, bit for bit. The compiled searches release the interpreter lock and
stop on Ctrl-C within about a second.

Where to start: for the largest stabilizer fidelity,
:func:`closest_stabilizer_state`, a branch and bound over each stabilizer
state once; :func:`max_stabilizer_fidelity` visits every state of its fixed
superset for the counts per dimension, at thousands of times the work. For
a decomposition, :func:`find_decomposition`, whose defaults hunt (chains
until one is exact, with :func:`hunt_defaults`); the defaults of
:func:`run_sa_pauli_expansion` are the plain annealing schedule, which keeps
earlier results. Then the README's tour and the scripts in ``examples/``.

On a cluster: every search takes ``client=`` (a ``distributed.Client``;
``pip install velmar_core[cluster]``) and runs as Dask tasks with the same
results; ``None``, the default, runs on this machine.

Example:
    >>> import numpy as np, velmar_core
    >>> t = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
    >>> r = velmar_core.closest_stabilizer_state(t, 1, 2, verbose=False)
    >>> round(r["f_max"], 6), r["extent_lb"]
    (0.853553, 2)
"""

from velmar_core.searches.annealing import AnnealingResult, TraceRow, run_sa_pauli_expansion, trace_dtype
from velmar_core.searches.hunt import HUNT_SETTINGS, DecompositionResult, find_decomposition, hunt_defaults
from velmar_core.algebra.fitting import FitResult, least_squares_solve
from velmar_core.algebra.pauli import ProjectionResult, apply_random_pauli_string
from velmar_core.searches.fidelity import FidelityResult, max_stabilizer_fidelity
from velmar_core.searches.fidelity import ClosestResult, closest_stabilizer_state
from velmar_core.stabilizers.descriptions import PhasedStabilizerDescription, StabilizerDescription
from velmar_core.searches.extent import ExtentResult, stabilizer_extent
from velmar_core.searches.pursuit import PursuitResult, pursue_decomposition
from velmar_core.stabilizers.tools import (
    DecompositionCheck,
    format_ket,
    is_stabilizer_state,
    stabilizer_description,
    stabilizer_generators,
    stabilizer_state,
    verify_decomposition,
)
from velmar_core.files.decompositions import SavedDecomposition, load_decomposition, save_decomposition
from velmar_core import states
from velmar_core.stabilizers.named import MagicState, normalise, tensor_power
from velmar_core.stabilizers.certify import Certificate, certify_decomposition
from velmar_core.searches.rank import RankProof, RankResult, stabilizer_rank
from velmar_core.searches.magic import (
    ManaResult,
    NullityResult,
    RenyiResult,
    mana,
    stabilizer_nullity,
    stabilizer_renyi_entropy,
)
from velmar_core._core import simd_target
from velmar_core._version import __version__


__all__ = [
    "run_sa_pauli_expansion",
    "find_decomposition",
    "DecompositionResult",
    "HUNT_SETTINGS",
    "hunt_defaults",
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
    "PhasedStabilizerDescription",
    "is_stabilizer_state",
    "stabilizer_description",
    "stabilizer_state",
    "stabilizer_generators",
    "verify_decomposition",
    "format_ket",
    "DecompositionCheck",
    "save_decomposition",
    "load_decomposition",
    "SavedDecomposition",
    "stabilizer_extent",
    "ExtentResult",
    "pursue_decomposition",
    "PursuitResult",
    "states",
    "MagicState",
    "tensor_power",
    "normalise",
    "certify_decomposition",
    "Certificate",
    "stabilizer_rank",
    "RankResult",
    "RankProof",
    "stabilizer_renyi_entropy",
    "stabilizer_nullity",
    "mana",
    "RenyiResult",
    "NullityResult",
    "ManaResult",
    "simd_target",
]
