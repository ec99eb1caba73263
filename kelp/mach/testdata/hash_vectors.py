#!/usr/bin/python3
"""Writes address-hash vectors for the machine module's tests.

The hash of an address a modulo n is ((a >> 3) cut to 32 bits) * 0x9E3779B7, kept to 32
bits, then taken modulo n. Python's integers do not wrap, so every cut is explicit here and
the result does not depend on how the C++ code multiplies.

Output: one vector a line, "address n unbounded bounded" (address in hex, the rest decimal).
Regenerate with: /usr/bin/python3 hash_vectors.py > hash_vectors.txt
"""

MULTIPLIER = 0x9E3779B7
MASK32 = (1 << 32) - 1

ADDRESSES = [
    # below 4 GiB
    0x0, 0x7, 0x8, 0x10, 0x1000, 0x12345678, 0x7FFFFFF8, 0x80000000, 0xFFFFFFF8, 0xFFFFFFFF,
    # above 4 GiB: the shifted address has more than 32 bits and is cut
    0x100000000, 0x7FFFFFFF8, 0x800000000, 0x800000008, 0x555555554000, 0x7FFC12345670,
    0x7FFFFFFFFFF8, 0xFFFFFFFFFFFFFFF8, 0xFFFFFFFFFFFFFFFF,
]
MODULI = [1, 2, 7, 1024, 65521, 0x7FFFFFFF, 0xFFFFFFFF]


def unbounded(address):
    return (((address >> 3) & MASK32) * MULTIPLIER) & MASK32


def main():
    print("# address n unbounded bounded")
    for address in ADDRESSES:
        for n in MODULI:
            h = unbounded(address)
            print("0x%016x %d %d %d" % (address, n, h, h % n))


if __name__ == "__main__":
    main()
