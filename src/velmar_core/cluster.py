"""The searches on a Dask cluster under their old names, kept for one release.

Every search now takes the cluster itself: ``client=`` (a
``distributed.Client``) runs its tasks on the client's workers, with the
result of the run on this machine, and the cluster's knobs
(``states_per_task``, ``chains_per_task``, ``wave``) sit beside it::

    velmar_core.closest_stabilizer_state(target, n, d, client=client)
    velmar_core.find_decomposition(target, n, p, k, client=client)

The functions here warn (``DeprecationWarning``) and call those with the same
arguments; ``client=None`` still starts a ``LocalCluster`` of one
single-threaded worker process per core, bound to 127.0.0.1, for the call.
Needs ``pip install velmar_core[cluster]``.

Example (starts a cluster of two worker processes)::

    >>> import warnings
    >>> import numpy as np, velmar_core
    >>> from distributed import Client, LocalCluster
    >>> from velmar_core import cluster
    >>> t = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
    >>> target = np.kron(np.kron(t, t), t)
    >>> with (LocalCluster(n_workers=2, threads_per_worker=1, host="127.0.0.1", dashboard_address="127.0.0.1:0")
    ...       as lc, Client(lc) as client, warnings.catch_warnings(record=True) as caught):
    ...     warnings.simplefilter("always")
    ...     old = cluster.closest_stabilizer_state(target, 3, 2, client=client, verbose=False)["f_max"]
    ...     new = velmar_core.closest_stabilizer_state(target, 3, 2, client=client, verbose=False)["f_max"]
    >>> old == new, [w.category.__name__ for w in caught]
    (True, ['DeprecationWarning'])
"""

import warnings
from collections.abc import Callable
from typing import Any, TypeVar

from velmar_core.running import dask, dask_types
from velmar_core.searches import annealing, extent, fidelity, hunt, pursuit, rank
# The hunt's settings and result, still found here too.
from velmar_core.searches.hunt import HUNT_SETTINGS as HUNT_SETTINGS
from velmar_core.searches.hunt import DecompositionResult as DecompositionResult
from velmar_core.searches.hunt import hunt_defaults as hunt_defaults

__all__ = [
    "run_sa_pauli_expansion",
    "find_decomposition",
    "max_stabilizer_fidelity",
    "closest_stabilizer_state",
    "stabilizer_extent",
    "pursue_decomposition",
    "stabilizer_rank",
]

Result = TypeVar("Result")


def _alias(function: Callable[..., Result]) -> Callable[..., Result]:
    """``velmar_core.cluster.<name>``: a warning, then ``function`` with a
    client, the caller's or that of a LocalCluster for the call."""
    name = function.__name__

    def alias(*args: Any, client: dask_types.Client | None = None, **kwargs: Any) -> Result:
        warnings.warn(
            f"velmar_core.cluster.{name} is deprecated: call velmar_core.{name} with client=.",
            DeprecationWarning, stacklevel=2,
        )
        with dask.connected(client) as connected:
            return function(*args, client=connected, **kwargs)

    alias.__name__ = alias.__qualname__ = name
    alias.__doc__ = (
        f"Deprecated: :func:`velmar_core.{name}` with ``client=``, which this calls; ``client=None`` starts a "
        "LocalCluster of this machine's cores for the call."
    )
    return alias


run_sa_pauli_expansion = _alias(annealing.run_sa_pauli_expansion)
find_decomposition = _alias(hunt.find_decomposition)
max_stabilizer_fidelity = _alias(fidelity.max_stabilizer_fidelity)
closest_stabilizer_state = _alias(fidelity.closest_stabilizer_state)
stabilizer_extent = _alias(extent.stabilizer_extent)
pursue_decomposition = _alias(pursuit.pursue_decomposition)
stabilizer_rank = _alias(rank.stabilizer_rank)
