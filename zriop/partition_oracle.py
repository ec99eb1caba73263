#!/usr/bin/python3
"""The bytes a kernel partition delivers, from the part file alone.

Usage: partition_oracle.py FILE OFFSET

The partition at OFFSET of a little-endian part file is two words (bit 31 of the first: the data
are compressed; its bits 0-30: the header length h; the second: the stored data length d), the
header text and the stored data. It delivers the header text without a final '+', then the data,
inflated by zlib when compressed. Prints them as the tests' hex: upper-case pairs, one blank
between them.
"""
import struct
import sys
import zlib


def main():
    path, offset = sys.argv[1], int(sys.argv[2])
    with open(path, "rb") as f:
        data = f.read()
    word0, d = struct.unpack_from("<II", data, offset)
    compressed = bool(word0 & 0x80000000)
    h = word0 & 0x7FFFFFFF
    start = offset + 8
    header = data[start:start + h]
    if header.endswith(b"+"):
        header = header[:-1]
    stored = data[start + h:start + h + d]
    if len(stored) != d:
        sys.exit("the stored data run past the file")
    body = zlib.decompress(stored) if compressed else stored
    print(" ".join("%02X" % b for b in header + body))


if __name__ == "__main__":
    main()
