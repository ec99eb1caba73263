#!/usr/bin/python3
"""Writes the expected values of the string, integer and double hashes and of the run-time
hash tables' effective keys and slots, computed independently of the library with Python's
own integers, IEEE doubles and the struct module.

    make_hash_vectors.py           rewrite both vector files beside the tests
    make_hash_vectors.py --print   write both to standard output (the tests compare)
"""

import math
import os
import struct
import sys

MASK = 0xFFFFFFFF
GOLDEN = 0x9E3779B7


def hex_of(data):
    return data.hex() if data else "-"


def signed_byte(b):
    return b - 256 if b >= 128 else b


def c_lower(b):
    # The "C" locale's tolower: ASCII letters only.
    return b + 32 if 65 <= b <= 90 else b


def hash_string(data):
    h = 0
    for b in data:
        h = (h * 27 + signed_byte(b)) & MASK
    return h


def hash_string_i(data):
    h = 0
    for b in data:
        h = (h * 27 + c_lower(b)) & MASK
    return h


def hash_string_leaf_i(data):
    return hash_string(data) if data.startswith(b"%UL=") else hash_string_i(data)


def hash_int(v):
    return ((v & MASK) * GOLDEN) & MASK


def double_bits(d):
    return struct.unpack("<Q", struct.pack("<d", d))[0]


def hash_double(d):
    bits = double_bits(d)
    return (((bits >> 32) ^ (bits & MASK)) * GOLDEN) & MASK


def frac(x):
    return math.modf(x)[0]


SCALE = 0.6180339887


def string_key(data):
    k, w = 0, 1
    for i, b in enumerate(data):
        k = (k + b * w) & MASK
        w = 1 if i % 5 == 4 else (w * 97) & MASK
    return k


def four_tags_key(tags):
    s = 0.0
    for i, t in enumerate(tags, 1):
        s += frac(t * SCALE) / i
    return int(s * 0.4798464491362764 * 4294967295.0) & MASK


def slot_of(k, slots):
    """The slot and the effective key after the reduction, and whether it was reduced."""
    f = frac(k * SCALE)
    reduced = f <= 1e-7 and k != 0
    if reduced:
        k = (k >> 16) & MASK
        f = frac(k * SCALE)
    return int(slots * f), k, reduced


def point_slot(coords, slots):
    return ((sum(hash_double(c) for c in coords)) & MASK) % slots


def widen_float(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


STRINGS = [b"", b"a", b"ab", b"AB", b"abc", b"Hello, World", b"%UL=Abc", b"%ul=Abc", b"%UL",
           b"\x80", b"\xff\xfe\xc3\xa9", b"Zz" * 50, bytes(range(1, 256)), b"0123456789abcdef"]
INTS = [0, 1, -1, 2, 12345, 65536, 0x7FFFFFFF, -0x80000000, 2257515, 124013275]
DOUBLES = [0.0, -0.0, 1.0, -1.5, 0.1, 1e300, -2.5e-300, 5e-324, math.pi, float("inf"),
           float("-inf"), struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000000))[0]]
TAGS4 = [(0, 0, 0, 0), (1, 2, 3, 4), (4, 3, 2, 1), (0xFFFFFFFF, 0, 7, 1000000),
         (123456, 654321, 111, 222)]
POINTS = [(0.0, 0.0, 0.0), (1.0, 2.0, 3.0), (-1.5, 0.25, 1e10), (0.1, 0.2, 0.3)]
SLOT_COUNTS = [1, 8, 141, 1000]


def hash_lines():
    out = ["# OM_hash_* expected values; written by make_hash_vectors.py, do not edit",
           "# string <bytes in hex, - for none> <OM_hash_string> <OM_hash_string_i> "
           "<OM_hash_string_leaf_i>",
           "# int <value> <OM_hash_int>",
           "# double <IEEE bits in hex> <OM_hash_double>"]
    for s in STRINGS:
        out.append("string %s %u %u %u" % (hex_of(s), hash_string(s), hash_string_i(s),
                                           hash_string_leaf_i(s)))
    for v in INTS:
        out.append("int %d %u" % (v, hash_int(v)))
    for d in DOUBLES:
        out.append("double %016x %u" % (double_bits(d), hash_double(d)))
    return out


def rt_hash_lines():
    out = ["# RT_HASH effective keys and slots; written by "
           "kelp/str/testdata/make_hash_vectors.py, do not edit",
           "# string <bytes in hex, - for none> <slots> <key> <reduced> <slot>",
           "# int <value> <slots> <key> <reduced> <slot>",
           "# tags4 <t1> <t2> <t3> <t4> <slots> <key> <reduced> <slot>",
           "# point3d <x> <y> <z> (IEEE bits in hex) <slots> <slot>",
           "# point3f <x> <y> <z> (IEEE bits in hex) <slots> <slot>"]
    for n in SLOT_COUNTS:
        for s in STRINGS:
            slot, k, red = slot_of(string_key(s), n)
            out.append("string %s %d %u %d %d" % (hex_of(s), n, k, int(red), slot))
        for v in INTS:
            slot, k, red = slot_of(v & MASK, n)
            out.append("int %d %d %u %d %d" % (v, n, k, int(red), slot))
        for t in TAGS4:
            slot, k, red = slot_of(four_tags_key(t), n)
            out.append("tags4 %u %u %u %u %d %u %d %d" % (t + (n, k, int(red), slot)))
        for p in POINTS:
            out.append("point3d %016x %016x %016x %d %d" %
                       (tuple(double_bits(c) for c in p) + (n, point_slot(p, n))))
            f = tuple(widen_float(c) for c in p)
            bits = tuple(struct.unpack("<I", struct.pack("<f", c))[0] for c in p)
            out.append("point3f %08x %08x %08x %d %d" % (bits + (n, point_slot(f, n))))
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    files = [(os.path.join(here, "hash_vectors.txt"), hash_lines()),
             (os.path.join(here, "..", "..", "rt_hash", "testdata", "rt_hash_vectors.txt"),
              rt_hash_lines())]
    if sys.argv[1:] == ["--print"]:
        for _, lines in files:
            sys.stdout.write("\n".join(lines) + "\n")
        return
    for path, lines in files:
        with open(path, "w", newline="\n") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
