#!/usr/bin/python3
"""Writes the seeds of fuzz/corpus/zriop_kernel_files/ (or of the directory given): a control
byte (bit 0 text, bit 1 no header skipping), four read-size bytes and the data of a kernel
file: headers as zriop/kd_header.py writes them, with data after them, with CRLF line ends, a
long line and cut short, data with no header, and GUID texts."""
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "zriop"))
import kd_header  # noqa: E402

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "zriop_kernel_files")

HEADER = kd_header.header(4, 2, "stream:55d0c0ffee10", "stream:55d0c0ffee10",
                          "TRANSMIT_VERSION=13;SCH=SCH_1302000_13006;").encode()
PRE1, PRE2 = HEADER.split(b"\n")[:2]
END = HEADER.split(b"\n")[-2]
DATA = b"KD\x00\x00\x00\x04free\x00\x00\x00\x11SCH_1302000_13006\x01\x02"
TEXT = b"KD\nbody 1\nface 10 7 1\n"


def seed(control, sizes, data):
    return bytes([control]) + bytes(sizes) + data


SEEDS = [
    ("header_text", seed(1, [20, 0, 1, 255], HEADER + TEXT)),
    ("header_binary", seed(0, [0, 3, 64, 2], HEADER + DATA)),
    ("header_crlf", seed(1, [20, 20, 0, 5], HEADER.replace(b"\n", b"\r\n") + TEXT)),
    ("header_long_line", seed(1, [80, 0, 7, 3], PRE1 + b"\n" + b"x" * 1000 + b"\n" + END + b"\n"
                              + TEXT)),
    ("header_cut", seed(0, [1, 1, 1, 1], PRE1 + b"\n" + PRE2 + b"\n**PART1;\n")),
    ("no_header", seed(1, [2, 0, 30, 1], b"first\r\nsecond\nthird")),
    ("not_skipped", seed(2, [5, 5, 5, 5], HEADER + DATA)),
    ("guid_upper", b"{12345678-9ABC-DEF0-0102-030405060708}"),
    ("guid_short", b"{0000000900004a2c9f}"),
    # A fuzzer finding: 37 characters up to its NUL, every field starting inside the text with
    # a hex digit, so it parses though it is short of the full form.
    ("guid_short_fields", b"{00cccsc**END_OF_HEAccccccccccccccccc\x00cccc\x01\x00`0c"),
]

if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else here
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS:
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
