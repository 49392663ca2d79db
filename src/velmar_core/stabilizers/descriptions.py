"""The exact description of a stabilizer state: an affine subspace and a phase polynomial."""

from typing import TypedDict


class StabilizerDescription(TypedDict):
    """A stabilizer state as an affine subspace and a phase polynomial.

    For each t in Z_p^k the point x = offset + sum_r t_r basis[r] (mod p),
    qudit 0 most significant, carries the amplitude e^(2 pi i s(t)/T) / sqrt(p^k),
    with T = 4 and s = 2 sum l_i t_i + 2 sum_{a<b} c_ab t_a t_b + sum w_i t_i
    for p = 2, and T = p and s = sum l_i t_i + sum d_i t_i^2 + sum_{a<b} c_ab t_a t_b
    for p > 2 (l: ``linear``, d: ``diagonal``, all 0 for p = 2, c: ``cross``
    for the pairs (0,1), (0,2), ..., (1,2), ..., w: ``quarter`` in 0..3, all 0
    for p != 2).
    """

    k: int
    offset: list[int]
    basis: list[list[int]]
    linear: list[int]
    diagonal: list[int]
    cross: list[int]
    quarter: list[int]


class PhasedStabilizerDescription(StabilizerDescription):
    """A :class:`StabilizerDescription` with the global phase, in radians,
    that multiplies it: the form :func:`stabilizer_description` returns and
    the witness of :func:`closest_stabilizer_state` comes in."""

    phase: float
