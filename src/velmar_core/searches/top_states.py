"""The best stabilizer states for a vector over a range of jobs: the task of the extent and the pursuit.

Example:
    >>> import numpy as np
    >>> from velmar_core.searches.top_states import top_states_range
    >>> found = top_states_range(lambda: False, np.array([1, 1j]) / np.sqrt(2), 1, 2, 0, 3, 2, None)
    >>> [round(state["fidelity"], 6) for state in found["states"]]
    [1.0, 0.5]
"""

from collections.abc import Callable
from typing import Any

from velmar_core import _core
from velmar_core._types import StateArray

# The extension's top-states entry: private, so its stubs leave it out.
_entries: Any = _core


def top_states_range(
    should_stop: Callable[[], bool], vector: StateArray, n: int, d: int, first: int, last: int, count: int,
    known: float | None, above: float = 0.0, real_states: bool = False,
) -> dict[str, Any]:
    """The ``count`` states of largest |<phi|vector>|^2 among the jobs
    first ... last - 1 of those of |<phi|vector>|^2 at least ``above`` (of
    the real states alone with ``real_states``), on one thread, pruned by a
    fidelity ``known`` to be reached (None: none)."""
    partial: dict[str, Any] = _entries._top_stabilizer_states_range(
        vector, n, d, first, last, count=count, known=known or 0.0, above=above, real_states=real_states,
        threads=1, _should_stop=should_stop,
    )
    return partial
