#!/usr/bin/python3
"""Writes the seeds of fuzz/corpus/cgm_uncompress/: compressed drawing data made by Python's zlib
(the data followed by the 40-byte end text), cuts of them, forms laid out by hand, and sheets
whose data starts with a name header. The directory may be given as the argument."""
import os
import random
import sys
import zlib

here = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "corpus", "cgm_uncompress")
END = b"Drawing CGM end of compressed file sign\n"


def cgm_text(n):
    lines = [b"BEGMF 'sheet 1';\nBEGPIC 'Front view';\nBEGPICBODY;\n"]
    r = random.Random(7)
    while sum(map(len, lines)) < n:
        lines.append(b"LINE (%d.%02d,%d.%02d) (%d.%02d,%d.%02d);\n" %
                     tuple(r.randrange(500) for _ in range(8)))
    return b"".join(lines)[:n]


def write(name, data):
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)


def main():
    os.makedirs(here, exist_ok=True)
    text = cgm_text(3000)
    for level in (1, 9):
        write("text_l%d" % level, zlib.compress(text + END, level))
    write("empty_data", zlib.compress(END, 1))
    write("short_text", zlib.compress(b"abc", 1))
    r = random.Random(3)
    write("random_l1", zlib.compress(bytes(r.randrange(256) for _ in range(600)) + END, 1))
    write("zeros_l9", zlib.compress(bytes(400000) + END, 9))
    # About a thousand times its length: whole, and with its checksum wrong, which must cost no
    # block for the 64 MB it would inflate to.
    bomb = zlib.compress(bytes(64 << 20) + END, 9)
    write("zeros_64m_l9", bomb)
    write("zeros_64m_l9_bad_sum", bomb[:-1] + bytes([bomb[-1] ^ 1]))
    form = zlib.compress(text + END, 1)
    for cut in (1, 2, 7, len(form) // 2, len(form) - 4, len(form) - 1):
        write("text_cut_%d" % cut, form[:cut])
    stored = b"\x78\x01\x01\x2b\x00\xd4\xff" + b"abc" + END
    write("stored", stored + zlib.adler32(b"abc" + END).to_bytes(4, "big"))
    write("stored_bad_sum", stored + b"\0\0\0\0")
    write("stored_trailing", stored + zlib.adler32(b"abc" + END).to_bytes(4, "big") + b"more")
    write("dictionary", b"\x78\x20\x00\x00\x00\x01\x03\x00")
    write("first_byte_zero", b"\x00\x78\x01")
    # Named-inside sheets: the name length in either byte order, out of range, or longer than
    # what follows.
    sheet = text[:200]
    headers = {
        "little": b"\x05\x00\x00\x00Plan1" + sheet,
        "big": b"\x00\x00\x00\x05Elev2" + sheet,
        "longest": b"\x1f\x00\x00\x00" + b"n" * 31 + sheet,
        "no_name": b"\x00\x00\x00\x00" + sheet,
        "out_of_range": b"\x20\x01\x00\x00" + sheet,
        "two_bytes": b"\x05\x00",
        "name_cut": b"\x0a\x00\x00\x00short!",
    }
    for name, data in headers.items():
        write("header_" + name, zlib.compress(data + END, 1))


main()
