#!/usr/bin/python3
"""Bucket vectors of the fixed-bucket hash table: one line per key, "n w0 [w1 [w2]] bucket".

The hash is worked out here with explicit 32-bit cuts, apart from the C++ code: the first word
modulo 1009, each further word shifted in by 10 bits, and the whole modulo 1009 for keys of more
than one word.
"""

import random

BUCKETS = 1009
MASK = 0xFFFFFFFF


def bucket(words):
    h = words[0] % BUCKETS
    for w in words[1:]:
        h = ((h << 10) & MASK) | (w % BUCKETS)
    if len(words) > 1:
        h %= BUCKETS
    return h


def main():
    rng = random.Random(1127)
    special = [0, 1, 1008, 1009, 1010, 2018, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF]
    for n in (1, 2, 3):
        keys = [[w] * n for w in special]
        keys += [[special[(i + j) % len(special)] for j in range(n)] for i in range(len(special))]
        keys += [[rng.getrandbits(32) for _ in range(n)] for _ in range(40)]
        for key in keys:
            print(n, " ".join(str(w) for w in key), bucket(key))


main()
