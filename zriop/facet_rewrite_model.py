#!/usr/bin/python3
"""The rewrite of one corner of a topology saved under facet schema version 11, from the old
entries V (vertex), N (normal), C (next facet clockwise), P (parameter).

Input lines: "narrow|wide V N C P" (decimal). Output lines: the new "vertex normal next param",
as unsigned decimals of the entry width (16 or 32 bits)."""
import sys


def bit(x, n):
    return (x >> n) & 1


def rewrite(wide, v, n, c, p):
    lower, upper = (30, 31) if wide else (14, 15)
    vertex_field = (1 << 30) - 1 if wide else (1 << 14) - 1
    normal_field = (1 << 24) - 1 if wide else (1 << 14) - 1
    facet_field = vertex_field
    vertex = (v & 0xFFFFFF) & vertex_field
    if bit(v, 28):
        vertex |= (1 << lower) | ((1 << upper) if bit(v, 29) else 0)
    normal = n & normal_field
    if bit(v, 24):
        normal |= (1 << lower) | ((1 << upper) if bit(v, 25) else 0)
    none = (c & ((1 << 27) - 1)) == (1 << 27) - 1
    nxt = facet_field if none else (c & 0xFFFFFF) & facet_field
    if bit(v, 31):
        nxt |= 1 << upper
    if bit(c, 31) or none:
        nxt |= 1 << lower
    param = p & 0xFFFFFFFF if wide else p & 0xFFFF
    return vertex, normal, nxt, param


for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    v, n, c, p = (int(w) & 0xFFFFFFFF for w in words[1:5])
    print(*rewrite(words[0] == "wide", v, n, c, p))
