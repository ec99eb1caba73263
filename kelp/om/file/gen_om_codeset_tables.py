#!/usr/bin/python3
"""Writes om_codeset_tables.cpp: the object manager's four 8-bit translation tables, Cyrillic
(ISO 8859-5 and Windows 1251) and Greek (ISO 8859-7 and Windows 1253), each way, taken from the
C library's iconv(3) through the text module's generator.

    /usr/bin/python3 kelp/om/file/gen_om_codeset_tables.py [output]   (default: beside this script)

A byte maps to the byte of the same character in the other code set, and to a blank (0x20) when
that code set has no such character. Greek files are of the 1987 edition of ISO 8859-7, which
has no character at 0xA4, 0xA5 and 0xAA (the C library follows the 2003 edition there); those
three read as blanks and nothing writes to them.
"""

import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TEXT_GENERATOR = os.path.join(HERE, "..", "..", "text", "gen_text_cs_tables.py")

spec = importlib.util.spec_from_file_location("gen_text_cs_tables", TEXT_GENERATOR)
text = importlib.util.module_from_spec(spec)
spec.loader.exec_module(text)

BLANK = 0x20
# Bytes of ISO 8859-7 that the 1987 edition leaves without a character, with what the C library
# gives them (checked, so that a changed C library stops the script).
ISO8859_7_1987_GAPS = {0xA4: 0x20AC, 0xA5: 0x20AF, 0xAA: 0x037A}


def characters(charset, gaps=None):
    table = text.byte_table(charset)
    for pos, glibc in (gaps or {}).items():
        if table[pos] != glibc:
            sys.exit("%s 0x%X: the C library gives U+%04X, expected U+%04X" %
                     (charset, pos, table[pos], glibc))
        table[pos] = text.NONE
    return table


def translation(source, target):
    byte_of = {}
    for b in range(0x80, 0x100):
        if target[b] != text.NONE:
            byte_of.setdefault(target[b], b)
    out = list(range(0x80))
    for b in range(0x80, 0x100):
        out.append(BLANK if source[b] == text.NONE else byte_of.get(source[b], BLANK))
    return out


def emit(name, table):
    lines = ["const unsigned char %s[256] = {" % name]
    for row in range(0, 256, 16):
        lines.append("    " + ", ".join("0x%02X" % v for v in table[row:row + 16]) + ",")
    lines.append("};")
    return "\n".join(lines)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "om_codeset_tables.cpp")
    iso5 = characters("ISO-8859-5")
    cp1251 = characters("CP1251")
    iso7 = characters("ISO-8859-7", ISO8859_7_1987_GAPS)
    cp1253 = characters("CP1253")
    tables = [
        ("OM__codeset_iso8859_5_to_cp1251", translation(iso5, cp1251)),
        ("OM__codeset_cp1251_to_iso8859_5", translation(cp1251, iso5)),
        ("OM__codeset_iso8859_7_to_cp1253", translation(iso7, cp1253)),
        ("OM__codeset_cp1253_to_iso8859_7", translation(cp1253, iso7)),
    ]
    body = ["// Written by gen_om_codeset_tables.py from the C library's iconv; do not edit.",
            "",
            '#include "kelp/om/file/om_codeset_private.h"',
            ""]
    for name, table in tables:
        body.append(emit(name, table))
        body.append("")
    with open(out, "w") as f:
        f.write("\n".join(body))


if __name__ == "__main__":
    main()
