#!/usr/bin/python3
"""Expands a compressed copy of an object, written independently of the library from the rule
for compressed copies: a zero map followed by the object's non-zero bytes in order, where bit i
of map byte j is set when object byte 8j + i is zero.

usage: om_undo_decode.py STORED_FILE OBJECT_SIZE MAP_LENGTH [OFFSET]
Prints the object's bytes in hexadecimal. A map length of 0 means a raw copy."""

import sys


def expand(stored, size, map_length):
    if map_length == 0:
        if len(stored) != size:
            raise ValueError("raw copy of %d bytes for an object of %d" % (len(stored), size))
        return stored
    zero_map = stored[:map_length]
    rest = iter(stored[map_length:])
    out = bytearray()
    for k in range(size):
        j, i = divmod(k, 8)
        if j < map_length and (zero_map[j] >> i) & 1:
            out.append(0)
        else:
            out.append(next(rest))
    if next(rest, None) is not None:
        raise ValueError("non-zero bytes left over")
    return bytes(out)


def main():
    path, size, map_length = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    offset = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    with open(path, "rb") as f:
        data = f.read()[offset:]
    sys.stdout.write(expand(data, size, map_length).hex() + "\n")


if __name__ == "__main__":
    main()
