#!/usr/bin/python3
"""Writes IEEE single and double vectors for the machine module's conversion tests.

The bytes come from Python's struct module (">d", "<d", ">f", "<f"), which packs through the
platform's own IEEE encoder, apart from the C++ code under test. The binary exponent comes from
math.frexp: the value is 1.fraction * 2^e with e = frexp's exponent - 1; "-" for zeros,
denormals, infinities and NaNs, which have no such form.

Output: one vector a line, "kind name value e big-endian little-endian", kind "d" or "f",
value as Python's repr, bytes in hex.
Regenerate with: /usr/bin/python3 ieee_vectors.py > ieee_vectors.txt
"""

import math
import struct
import sys

DOUBLES = [
    ("one", 1.0),
    ("minus_one", -1.0),
    ("half", 0.5),
    ("sixteenth", 0.0625),
    ("minus_118_625", -118.625),
    ("pi", math.pi),
    ("third", 1.0 / 3.0),
    ("zero", 0.0),
    ("minus_zero", -0.0),
    ("two_pow_minus_200", 2.0 ** -200),
    ("two_pow_minus_128", 2.0 ** -128),
    ("two_pow_minus_129", 2.0 ** -129),
    ("two_pow_minus_256", 2.0 ** -256),
    ("two_pow_minus_257", 2.0 ** -257),
    ("two_pow_126", 2.0 ** 126),
    ("below_two_pow_127", 2.0 ** 127 * (1 - 2.0 ** -53)),
    ("two_pow_127", 2.0 ** 127),
    ("two_pow_251", 2.0 ** 251),
    ("two_pow_252", 2.0 ** 252),
    ("smallest_normal", sys.float_info.min),
    ("smallest_denormal", 5e-324),
    ("largest", sys.float_info.max),
    ("minus_largest", -sys.float_info.max),
    ("inf", math.inf),
    ("minus_inf", -math.inf),
    ("nan", math.nan),
]

FLOATS = [
    ("one", 1.0),
    ("minus_one", -1.0),
    ("half", 0.5),
    ("sixteenth", 0.0625),
    ("minus_118_625", -118.625),
    ("one_and_ulp", 1.0 + 2.0 ** -23),
    ("zero", 0.0),
    ("minus_zero", -0.0),
    ("two_pow_minus_126", 2.0 ** -126),
    ("two_pow_minus_125", 2.0 ** -125),
    ("two_pow_126", 2.0 ** 126),
    ("two_pow_127", 2.0 ** 127),
    ("largest", struct.unpack(">f", bytes.fromhex("7f7fffff"))[0]),
    ("smallest_denormal", struct.unpack(">f", bytes.fromhex("00000001"))[0]),
    ("inf", math.inf),
    ("minus_inf", -math.inf),
    ("nan", math.nan),
]


def exponent(value, smallest_normal):
    if not math.isfinite(value) or abs(value) < smallest_normal:
        return "-"
    return str(math.frexp(value)[1] - 1)


def main():
    print("# kind name value e big-endian little-endian")
    for name, value in DOUBLES:
        print("d %s %r %s %s %s" % (name, value, exponent(value, sys.float_info.min),
                                    struct.pack(">d", value).hex(), struct.pack("<d", value).hex()))
    for name, value in FLOATS:
        # Every listed value is exact in single precision, so repr names it exactly.
        print("f %s %r %s %s %s" % (name, value, exponent(value, 2.0 ** -126),
                                    struct.pack(">f", value).hex(), struct.pack("<f", value).hex()))


if __name__ == "__main__":
    main()
