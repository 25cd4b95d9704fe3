#!/usr/bin/env python3
"""Exact bits of the engine's vector_exp for a table of inputs, computed independently.

Every step is done in exact rational arithmetic and rounded once to the nearest f32
(ties to even), as an IEEE fused multiply-add or product does; the power of two is
built from its bits as the engine builds it. Prints one C++ table row per input:
    python3 tools/vector_exp_reference.py
"""
import math
import struct
from fractions import Fraction


def f32(x: float) -> Fraction:
    """The f32 nearest the literal x, as an exact fraction."""
    return Fraction(struct.unpack("<f", struct.pack("<f", x))[0])


def round_f32(q: Fraction) -> Fraction:
    """q rounded to the nearest f32, ties to even (no overflow in this table)."""
    if q == 0:
        return Fraction(0)
    sign = -1 if q < 0 else 1
    a = abs(q)
    e = math.floor(math.log2(a.numerator) - math.log2(a.denominator))
    while Fraction(2) ** e > a:
        e -= 1
    while Fraction(2) ** (e + 1) <= a:
        e += 1
    e = max(e, -126)  # subnormals share the smallest exponent
    scaled = a / Fraction(2) ** (e - 23)
    m = math.floor(scaled)
    rest = scaled - m
    if rest > Fraction(1, 2) or (rest == Fraction(1, 2) and m % 2 == 1):
        m += 1
    return sign * Fraction(m) * Fraction(2) ** (e - 23)


def fma(a, b, c):
    return round_f32(a * b + c)


def mul(a, b):
    return round_f32(a * b)


def round_half_even(q: Fraction) -> int:
    n = math.floor(q)
    rest = q - n
    if rest > Fraction(1, 2) or (rest == Fraction(1, 2) and n % 2 == 1):
        n += 1
    return n


def bits(q: Fraction) -> int:
    return struct.unpack("<I", struct.pack("<f", float(q)))[0]


def vector_exp(t: Fraction) -> int:
    top = f32(88.37626)
    t = min(max(t, -top), top)
    nf = Fraction(round_half_even(mul(t, f32(1.442695))))
    r = fma(-nf, f32(0.693359375), t)
    r = fma(nf, f32(2.1219444e-4), r)
    p = fma(f32(1.9875691e-4), r, f32(1.3981999e-3))
    p = fma(p, r, f32(8.3334519e-3))
    p = fma(p, r, f32(4.1665796e-2))
    p = fma(p, r, f32(0.16666666))
    p = fma(p, r, f32(0.5))
    e = fma(mul(r, r), p, r)
    n = int(nf)
    pow2_bits = (0x3F800000 + n * (1 << 23)) & 0xFFFFFFFF
    if pow2_bits == 0x7F800000:
        return 0x7F800000  # 2^128 is infinite, and so is inf x (1 + e)
    pow2 = Fraction(struct.unpack("<f", struct.pack("<I", pow2_bits))[0])
    return bits(fma(pow2, e, pow2))


INPUTS = [0.0, 1.0, -1.0, 0.5, -0.5, 0.1, -0.1, 1e-3, 0.6931472, -0.6931472, 2.5, -3.3,
          10.0, -10.0, 17.25, -17.25, 42.0, 50.5, -60.125, -87.0, 87.5, 88.0, -88.0,
          88.37626, -88.37626, 100.0, -100.0]

for x in INPUTS:
    t = f32(x)
    in_bits = bits(t)
    print(f"    {{0x{in_bits:08X}u, 0x{vector_exp(t):08X}u}},  // {x!r}")
