#!/usr/bin/python3
"""Writes to standard output the text header that the library puts ahead of kernel data.

usage: kd_header.py GUISE FORMAT KEY FILE PART2

GUISE and FORMAT are numbers; PART2 is the kernel's own part-2 text. The lines are written out
from their documented texts, independently of the library's code."""

import sys

GUISES = {1: "rollback", 2: "snapshot", 3: "journal", 4: "transmit", 6: "schema",
          8: "transmit_partition", 9: "transmit_delta", 10: "debug_report"}
FORMATS = {1: "binary", 2: "text"}


def header(guise, fmt, key, file, part2):
    stars = "*" * 26
    pre1 = "**" + "ABCDEFGHIJKLMNOPQRSTUVWXYZ" + "abcdefghijklmnopqrstuvwxyz" + stars
    punctuation = "".join(c for c in map(chr, range(ord("!"), ord("~") + 1))
                          if not c.isalnum())
    pre2 = "**" + "KORVADINE" + " " + punctuation + "0123456789" + stars
    end = "**END_OF_HEADER" + "*" * 65
    for line in (pre1, pre2, end):
        assert len(line) == 80, line
    lines = [pre1, pre2, "**PART1;"]
    lines += [k + "=unknown;" for k in ("MC", "MC_MODEL", "MC_ID", "OS", "OS_RELEASE")]
    lines += ["APPL=zriop_zr_prt_adapter;", "SITE=unknown;", "USER=unknown;"]
    lines += ["FORMAT=%s;" % FORMATS.get(fmt, "unknown"),
              "GUISE=%s;" % GUISES.get(guise, "unknown"),
              "KEY=%s;" % key, "FILE=%s;" % file, "DATE=unknown;", "**PART2;"]
    # Every item of part 2 ends in ';'; what follows the last one is not an item.
    items = part2.split(";")[:-1]
    lines += [item + ";" for item in items]
    lines += ["**PART3;", end]
    return "".join(line + "\n" for line in lines)


if __name__ == "__main__":
    guise, fmt, key, file, part2 = sys.argv[1:6]
    sys.stdout.write(header(int(guise), int(fmt), key, file, part2))
