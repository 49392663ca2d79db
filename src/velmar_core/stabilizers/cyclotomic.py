"""Exact numbers of cyclotomic fields Q(zeta_m), zeta_m = e^(2 pi i / m).

An element is a polynomial in zeta_m with rational coefficients, reduced
modulo the cyclotomic polynomial Phi_m, so that its coefficients are its
coordinates in the rational basis 1, zeta_m, ..., zeta_m^(phi(m)-1). Elements
of different fields combine in the field of the least common multiple.

>>> x = from_sympy(sympy.sqrt(2) / 2 + sympy.I * sympy.sqrt(2) / 2)
>>> x.m, coordinates(x, 8)
(8, [0, 1, 0, 0])
"""

import functools
import math
from typing import Any, NamedTuple

import sympy  # type: ignore[import-untyped]
from flint import fmpq, fmpq_poly, fmpz, fmpz_poly
from sympy.polys.polyerrors import IsomorphismFailed  # type: ignore[import-untyped]


_UNREADABLE = (
    "target amplitudes must be exact numbers of a cyclotomic field: rationals, I, exp(I*pi*q), cos(pi*q) "
    "and sin(pi*q) for rational q, combined by +, * and integer powers, and square roots."
)


class Cyclotomic(NamedTuple):
    """An element of Q(zeta_m): ``value`` reduced modulo Phi_m."""

    m: int
    value: fmpq_poly


# The largest field degree phi(m) solved in: a certificate's system has
# p**n * phi(m) equations in (states * phi(m)) unknowns, and degree 1008
# (exp(I*pi/1009)) already takes 34 s and 1.5 GB for one qubit.
MAX_DEGREE = 256
_TOO_LARGE = f"target amplitudes lie in a cyclotomic field of degree above {MAX_DEGREE}, the largest solved in."


def _checked_field(m: int) -> int:
    """m, once Q(zeta_m) has degree at most MAX_DEGREE: checked before any
    list or polynomial of its size is made (phi(m) >= sqrt(m / 2), so a
    larger m is refused without factoring it)."""
    if m > 2 * MAX_DEGREE**2 or _totient(m) > MAX_DEGREE:
        raise ValueError(_TOO_LARGE)
    return m


def _totient(m: int) -> int:
    """phi(m), by trial division: m is at most 2 * MAX_DEGREE**2 here."""
    result, rest, q = m, m, 2
    while q * q <= rest:
        if rest % q == 0:
            result -= result // q
            while rest % q == 0:
                rest //= q
        q += 1
    return result - result // rest if rest > 1 else result


@functools.cache
def _modulus(m: int) -> fmpq_poly:
    return fmpq_poly(fmpz_poly.cyclotomic(_checked_field(m)).coeffs())


def degree(m: int) -> int:
    """phi(m), the dimension of Q(zeta_m) over Q; ``ValueError`` above MAX_DEGREE."""
    return _totient(_checked_field(m))


def rational(q: int | fmpq) -> Cyclotomic:
    return Cyclotomic(1, fmpq_poly([q]))


def root_of_unity(a: int, b: int) -> Cyclotomic:
    """zeta_b^a, in the smallest cyclotomic field that holds it."""
    g = math.gcd(a, b)
    a, b = (a // g) % (b // g), _checked_field(b // g)
    if b % 4 == 2:
        # zeta_2k^a = -zeta_k^((a + k)/2) for odd k and odd a.
        k = b // 2
        return Cyclotomic(k, -fmpq_poly([0] * (((a + k) // 2) % k) + [1]) % _modulus(k))
    return Cyclotomic(b, fmpq_poly([0] * a + [1]) % _modulus(b))


def lift(x: Cyclotomic, m: int) -> fmpq_poly:
    """x's polynomial in Q(zeta_m), for m a multiple of x.m: zeta_(x.m) = zeta_m^(m / x.m)."""
    step = _checked_field(m) // x.m
    coefficients = [fmpq(0)] * (step * max(x.value.degree(), 0) + 1)
    for i, c in enumerate(x.value.coeffs()):
        coefficients[i * step] = c
    return fmpq_poly(coefficients) % _modulus(m)


def add(x: Cyclotomic, y: Cyclotomic) -> Cyclotomic:
    m = math.lcm(x.m, y.m)
    return Cyclotomic(m, lift(x, m) + lift(y, m))


def multiply(x: Cyclotomic, y: Cyclotomic) -> Cyclotomic:
    m = math.lcm(x.m, y.m)
    return Cyclotomic(m, lift(x, m) * lift(y, m) % _modulus(m))


def power(x: Cyclotomic, e: int) -> Cyclotomic:
    if e < 0:
        if x.value.is_zero():
            raise ValueError("target amplitudes must not divide by zero.")
        # Phi_m is irreducible, so s x + t Phi_m = 1 and s is x's inverse.
        _, inverse, _ = x.value.xgcd(_modulus(x.m))
        x, e = Cyclotomic(x.m, inverse % _modulus(x.m)), -e
    result = rational(1)
    while e:
        if e & 1:
            result = multiply(result, x)
        x, e = multiply(x, x), e >> 1
    return result


def _gauss_sum(q: int) -> Cyclotomic:
    """sum_a (a/q) zeta_q^a for an odd prime q: sqrt(q) when q = 1 mod 4, i sqrt(q) when q = 3 mod 4."""
    gauss = rational(0)
    for a in range(1, q):
        gauss = add(gauss, multiply(rational(1 if pow(a, (q - 1) // 2, q) == 1 else -1), root_of_unity(a, q)))
    return gauss


def _sqrt(r: Any) -> Cyclotomic:
    """The principal square root of a SymPy rational r = a/b, as sqrt(|a b|)/b (times i when r < 0)."""
    root = rational(fmpq(1, int(r.q)))
    quarter_turns = 1 if r < 0 else 0
    for prime, e in fmpz(abs(int(r.p) * int(r.q))).factor():
        root = multiply(root, rational(int(prime) ** (e // 2)))
        if e % 2 and prime == 2:
            root = multiply(root, add(root_of_unity(1, 8), root_of_unity(-1, 8)))  # sqrt(2)
        elif e % 2:
            root = multiply(root, _gauss_sum(int(prime)))
            quarter_turns -= prime % 4 == 3
    # The factors i gathered at the end, where pairs of them are -1: sqrt(21) lies in Q(zeta_21).
    return multiply(root, root_of_unity(quarter_turns, 4))


@functools.cache
def _nested_sqrt(base: Any) -> Cyclotomic:
    """The principal square root of a SymPy number that is cyclotomic but not rational,
    such as sqrt(sqrt(2)/4 + 1/2) = cos(pi/8), when it lies in Q(zeta_m), Q(zeta_2m) or
    Q(zeta_4m), m the base's field: SymPy finds it there from its minimal polynomial."""
    m = from_sympy(base).m
    for field in (m, 2 * m, 4 * m):
        try:
            root = sympy.to_number_field(sympy.sqrt(base), sympy.exp(2 * sympy.pi * sympy.I / field))
        except IsomorphismFailed:
            continue
        coefficients = [fmpq(int(c.p), int(c.q)) for c in reversed(root.coeffs())]
        return Cyclotomic(field, fmpq_poly(coefficients) % _modulus(field))
    raise ValueError(_UNREADABLE)


def _turns(angle: Any) -> Any:
    """angle / pi as a SymPy rational, or an error when it is not one."""
    q = angle / sympy.pi
    if not q.is_Rational:
        raise ValueError(_UNREADABLE)
    return q


def from_sympy(expr: Any) -> Cyclotomic:
    """The exact value of a SymPy number in the grammar of ``_UNREADABLE``.

    Raises ValueError for anything else, Floats included: a Float is not exact.
    """
    expr = sympy.sympify(expr)
    if expr.is_Rational:
        return rational(fmpq(int(expr.p), int(expr.q)))
    if expr is sympy.I:
        return root_of_unity(1, 4)
    if isinstance(expr, sympy.exp):
        q = _turns(expr.args[0] / sympy.I)
        return root_of_unity(int(q.p), 2 * int(q.q))
    if isinstance(expr, (sympy.cos, sympy.sin)):
        q = _turns(expr.args[0])
        z, z_inverse = root_of_unity(int(q.p), 2 * int(q.q)), root_of_unity(-int(q.p), 2 * int(q.q))
        if isinstance(expr, sympy.cos):
            return multiply(add(z, z_inverse), rational(fmpq(1, 2)))
        # sin = (z - 1/z) / 2i = -i (z - 1/z) / 2
        return multiply(add(z, multiply(z_inverse, rational(-1))), multiply(root_of_unity(-1, 4), rational(fmpq(1, 2))))
    if expr.is_Add or expr.is_Mul:
        combine = add if expr.is_Add else multiply
        return functools.reduce(combine, (from_sympy(arg) for arg in expr.args))
    if expr.is_Pow:
        base, e = expr.args
        if e.is_Integer:
            return power(from_sympy(base), int(e))
        if base == -1 and e.is_Rational:
            return root_of_unity(int(e.p), 2 * int(e.q))
        if e.is_Rational and e.q == 2:
            return power(_sqrt(base) if base.is_Rational else _nested_sqrt(base), int(e.p))
    raise ValueError(_UNREADABLE)


def coordinates(x: Cyclotomic, m: int) -> list[fmpq]:
    """x's phi(m) rational coordinates in Q(zeta_m), m a multiple of x.m."""
    coefficients = lift(x, m).coeffs()
    return coefficients + [fmpq(0)] * (degree(m) - len(coefficients))


def _sympy_rational(c: fmpq) -> Any:
    return sympy.Rational(int(c.p), int(c.q))


def to_sympy(x: Cyclotomic) -> Any:
    """x as a SymPy expression: a rational times a root of unity when it is one, else
    its coordinates' sum with the roots of unity in radicals where SymPy knows them."""
    for t in range(x.m):
        # x zeta^-t rational: x = q zeta^t.
        turned = multiply(x, root_of_unity(-t, x.m)).value
        if turned.degree() <= 0:
            return _sympy_rational(turned[0]) * sympy.exp(2 * sympy.pi * sympy.I * sympy.Rational(t, x.m))
    terms = [_sympy_rational(c) * sympy.exp(2 * sympy.pi * sympy.I * sympy.Rational(i, x.m))
             for i, c in enumerate(x.value.coeffs()) if c != 0]
    return sympy.expand_complex(sympy.Add(*terms))
