"""The rank prover's problem: the target, the table of every stabilizer state, its symmetries and the sets to try."""

from collections.abc import Iterator, Sequence
from typing import Any

import numpy as np
from numpy.typing import NDArray

from velmar_core import _checks
from velmar_core.searches import rank_symmetry as _rank_symmetry
from velmar_core.stabilizers import table as _stabilizer_table
from velmar_core.stabilizers.certify import _exact_target, _ratios, certify_decomposition
from velmar_core.stabilizers.descriptions import StabilizerDescription
from velmar_core.stabilizers.named import MagicState
from velmar_core.stabilizers.tools import stabilizer_description

ComplexArray = NDArray[np.complex128]


def _numeric(target: MagicState | Sequence[Any]) -> ComplexArray:
    if isinstance(target, MagicState):
        return np.array(target.amplitudes, dtype=np.complex128)
    return np.array([complex(a) for a in target], dtype=np.complex128)


def _description(state: ComplexArray, n: int, p: int) -> StabilizerDescription:
    d = dict(stabilizer_description(state, n, p))
    d.pop("phase")
    return d  # type: ignore[return-value]


class _Problem:
    """The target, the table of states and what the levels share."""

    def __init__(self, target: MagicState | Sequence[Any], n: int, p: int, symmetries: Sequence[Any] | None,
                 reduce: bool) -> None:
        self.target, self.n, self.p = target, n, p
        exact = _exact_target(target, n, p)
        self.exact_ratios = _ratios(exact)[1]
        self.unit = _checks.unit(_numeric(target), "target")
        self.table = _stabilizer_table.all_states(n, p)
        self.fits = np.abs(self.table.conj() @ self.unit) ** 2
        self.dims = np.rint(np.log(np.count_nonzero(np.abs(self.table) > 1e-9, axis=1)) / np.log(p)).astype(np.int64)
        index = _stabilizer_table.Index(self.table, p)
        states = self.table.shape[0]
        if symmetries is not None:
            self.symmetry = _rank_symmetry.caller_symmetry(symmetries, self.unit, self.table, index)
        elif reduce:
            self.symmetry = _rank_symmetry.tensor_power_symmetry(self.exact_ratios, self.unit, n, p, self.table, index)
        else:
            self.symmetry = _rank_symmetry._group([], "none", states, 1)
        labels = _rank_symmetry.orbits(self.symmetry, states)
        representatives = np.flatnonzero(labels == np.arange(states))
        # Likely members of a decomposition first: those closest to the target.
        self.representatives = representatives[np.argsort(-self.fits[representatives], kind="stable")]
        position = np.empty(states, dtype=np.int64)
        position[self.representatives] = np.arange(self.representatives.size)
        self.orbit_position = position[labels]
        # The table's conjugate by orbit position: a set whose last state is in
        # orbit j needs only the states of orbits j, j + 1, ... (see sets()).
        self.order = np.argsort(self.orbit_position, kind="stable")
        self.sorted_row = np.argsort(self.order)
        self.conjugate = np.ascontiguousarray(self.table[self.order].conj())
        self.start = np.searchsorted(self.orbit_position[self.order], np.arange(self.representatives.size))

    def certify(self, rows: Sequence[int]) -> Any:
        """Whether the target lies in the span of the rows' states, exactly: a Certificate."""
        descriptions = [_description(self.table[r], self.n, self.p) for r in rows]
        return certify_decomposition(self.target, descriptions, self.n, self.p)

    def sets(self, k: int) -> Iterator[tuple[int, ...]]:
        """The (k-1)-sets of states to try, one per class under the symmetries,
        each to be completed by the states of its last state's orbit or later
        ones: a set {a, b, c} with orbit positions a <= b <= c is mapped by
        the group to (r, s, c'), r a representative, s canonical under the
        group elements that fix r, and positions are invariant."""
        for r in self.representatives.tolist():
            if k == 2:
                yield (r,)
                continue
            later = self.order[self.start[self.orbit_position[r]]:]
            later = later[later != r]
            elements = self.symmetry.elements
            if elements is not None:
                fixing = [g for g in elements if g[r] == r]
                canonical = np.min(np.stack([g[later] for g in fixing]), axis=0)
                later = later[canonical == later]
            for s in later.tolist():
                yield (r, s)
