#!/usr/bin/python3
"""Writes text_cs_tables.cpp: the code-set byte tables, the double-byte tables, the Korean
table and the case tables of the text module, taken from the C library's iconv(3) and
towlower/towupper (C.UTF-8).

    /usr/bin/python3 kelp/text/gen_text_cs_tables.py [output]   (default: beside this script)

The tables differ from the C library's converters in a few pinned places (older editions of
some standards, characters the system never had); each is checked against the value the C
library gives, so a changed C library stops the script instead of slipping through. Every
value is one code point of the BMP; anything else (a code that gives two code points or one
beyond U+FFFF) is stored as 0xFFFF and reported on the standard error stream.
"""

import ctypes
import os
import sys

NONE = 0xFFFF
# Base of the test mapping's block of private-use code points (a multiple of 256).
SCRAMBLE_BASE = 0xE000
TRAIL_FIRST = 0x40  # the double-byte rows hold trails 0x40 to 0xFF

libc = ctypes.CDLL("libc.so.6", use_errno=True)
libc.iconv_open.restype = ctypes.c_void_p
libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
libc.iconv.restype = ctypes.c_size_t
libc.iconv.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p),
                       ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(ctypes.c_char_p),
                       ctypes.POINTER(ctypes.c_size_t)]
libc.iconv_close.argtypes = [ctypes.c_void_p]
libc.setlocale.restype = ctypes.c_char_p
libc.setlocale.argtypes = [ctypes.c_int, ctypes.c_char_p]
libc.towlower.restype = ctypes.c_uint
libc.towlower.argtypes = [ctypes.c_uint]
libc.towupper.restype = ctypes.c_uint
libc.towupper.argtypes = [ctypes.c_uint]

reports = []


class Converter:
    def __init__(self, charset):
        self.charset = charset
        self.cd = libc.iconv_open(b"UTF-32LE", charset.encode())
        if self.cd in (None, ctypes.c_void_p(-1).value):
            sys.exit("iconv cannot convert from %s (the C library's gconv modules: libc-bin)"
                     % charset)

    def decode(self, data):
        """The code points of data, or None when iconv rejects it or leaves a byte over."""
        libc.iconv(self.cd, None, None, None, None)
        inbuf = ctypes.create_string_buffer(data, len(data))
        outbuf = ctypes.create_string_buffer(64)
        inp = ctypes.c_char_p(ctypes.addressof(inbuf))
        inleft = ctypes.c_size_t(len(data))
        outp = ctypes.c_char_p(ctypes.addressof(outbuf))
        outleft = ctypes.c_size_t(64)
        r = libc.iconv(self.cd, ctypes.byref(inp), ctypes.byref(inleft), ctypes.byref(outp),
                       ctypes.byref(outleft))
        if r == ctypes.c_size_t(-1).value or inleft.value != 0:
            return None
        r = libc.iconv(self.cd, None, None, ctypes.byref(outp), ctypes.byref(outleft))
        if r == ctypes.c_size_t(-1).value:
            return None
        raw = outbuf.raw[:64 - outleft.value]
        return [int.from_bytes(raw[i:i + 4], "little") for i in range(0, len(raw), 4)]

    def value(self, data, where):
        cps = self.decode(data)
        if not cps:
            return NONE
        if len(cps) != 1 or cps[0] > 0xFFFF:
            reports.append("%s %s: %s stored as 0xFFFF" % (self.charset, where,
                                                           " ".join("U+%04X" % c for c in cps)))
            return NONE
        return cps[0]


def byte_table(charset):
    conv = Converter(charset)
    return [conv.value(bytes([b]), "0x%02X" % b) for b in range(256)]


def pin(table, name, pos, glibc_value, value):
    if table[pos] != glibc_value:
        sys.exit("%s 0x%X: the C library gives U+%04X, expected U+%04X" %
                 (name, pos, table[pos], glibc_value))
    table[pos] = value


def single_byte_tables():
    t = {}
    t["iso8859_1"] = byte_table("ISO-8859-1")
    t["iso8859_2"] = byte_table("ISO-8859-2")
    for b in range(0x80, 0xA0):
        pin(t["iso8859_2"], "ISO-8859-2", b, b, NONE)
    t["iso8859_4"] = byte_table("ISO-8859-4")
    t["iso8859_5"] = byte_table("ISO-8859-5")
    t["iso8859_7"] = byte_table("ISO-8859-7")
    for pos, glibc in ((0xA4, 0x20AC), (0xA5, 0x20AF), (0xAA, 0x037A)):
        pin(t["iso8859_7"], "ISO-8859-7", pos, glibc, NONE)
    t["iso8859_8"] = byte_table("ISO-8859-8")
    pin(t["iso8859_8"], "ISO-8859-8", 0xAF, 0x00AF, 0x203E)
    pin(t["iso8859_8"], "ISO-8859-8", 0xFD, 0x200E, NONE)
    pin(t["iso8859_8"], "ISO-8859-8", 0xFE, 0x200F, NONE)
    t["iso8859_15"] = byte_table("ISO-8859-15")
    t["cp1250"] = byte_table("CP1250")
    pin(t["cp1250"], "CP1250", 0xAC, 0x00AC, NONE)
    t["cp1251"] = byte_table("CP1251")
    t["cp1252"] = byte_table("CP1252")
    t["cp1253"] = byte_table("CP1253")
    t["cp1255"] = byte_table("CP1255")
    for pos, glibc in ((0xA1, 0x00A1), (0xAA, 0x00D7), (0xB8, 0x00B8), (0xBA, 0x00F7),
                       (0xBF, 0x00BF), (0xD7, 0x05F3), (0xD8, 0x05F4)):
        pin(t["cp1255"], "CP1255", pos, glibc, NONE)
    pin(t["cp1255"], "CP1255", 0xCA, NONE, 0x05BA)
    return t


def dbcs_table(charset, leads, keep=lambda code: True):
    """singles (256) and {lead: [192 values for trails 0x40..0xFF]}."""
    conv = Converter(charset)
    singles = []
    for b in range(256):
        v = NONE if b in leads else conv.value(bytes([b]), "0x%02X" % b)
        singles.append(v if keep(b) else NONE)
    rows = {}
    for lead in leads:
        row = []
        for trail in range(TRAIL_FIRST, 0x100):
            code = lead * 256 + trail
            v = conv.value(bytes([lead, trail]), "0x%04X" % code) if keep(code) else NONE
            row.append(v)
        if any(v != NONE for v in row):
            rows[lead] = row
    return singles, rows


def sjis_keep(code):
    if code < 0x100:
        return code <= 0x7E or 0xA1 <= code <= 0xDF
    lead = code >> 8
    return 0x81 <= lead <= 0x84 or 0x88 <= lead <= 0xEA or 0x8740 <= code <= 0x875D


def dbcs_tables():
    d = {}
    d["sjis"] = dbcs_table("CP932", list(range(0x81, 0xA0)) + list(range(0xE0, 0xF0)), sjis_keep)
    d["big5"] = dbcs_table("CP950", list(range(0xA1, 0xFF)))
    d["ksc"] = dbcs_table("CP949", list(range(0x81, 0xFF)))
    d["gb2312"] = dbcs_table("CP936", list(range(0x81, 0xFF)))

    def pin2(name, code, glibc):
        singles, rows = d[name]
        row = rows[code >> 8]
        if row[(code & 0xFF) - TRAIL_FIRST] != glibc:
            sys.exit("%s 0x%04X: the C library gives U+%04X, expected U+%04X" %
                     (name, code, row[(code & 0xFF) - TRAIL_FIRST], glibc))
        row[(code & 0xFF) - TRAIL_FIRST] = NONE

    pin2("big5", 0xA3E1, 0x20AC)
    pin2("big5", 0xA2CC, 0x5341)
    pin2("big5", 0xA2CE, 0x5345)
    pin2("ksc", 0xA2E6, 0x20AC)
    pin2("ksc", 0xA2E7, 0x00AE)
    return d


def case_pairs():
    if libc.setlocale(0, b"C.UTF-8") is None:  # LC_CTYPE
        sys.exit("the C.UTF-8 locale is missing (libc-bin)")
    lower, upper = {}, {}
    ranges = [(0x0000, 0x05FF), (0x1E00, 0x24FF), (0xFF00, 0xFFFE)]
    for first, last in ranges:
        for c in range(first, last + 1):
            lo, up = libc.towlower(c), libc.towupper(c)
            if lo != c and lo <= 0xFFFF:
                lower[c] = lo
            if up != c and up <= 0xFFFF:
                upper[c] = up
    # Pinned: the early edition's simple mappings.
    lower[0x0130] = ord("i")
    upper[0x0131] = ord("I")
    upper.pop(0x00B5, None)
    lower.pop(0x00B5, None)
    upper.pop(0x00DF, None)
    lower.pop(0x00DF, None)
    for c in range(ord("a"), ord("z") + 1):
        upper[SCRAMBLE_BASE + c] = SCRAMBLE_BASE + c - 32
        lower[SCRAMBLE_BASE + c - 32] = SCRAMBLE_BASE + c
    return sorted(lower.items()), sorted(upper.items())


def expand(dbcs):
    """The 65536 codes of a double-byte table from its singles and rows."""
    singles, rows = dbcs
    table = list(singles) + [NONE] * (0x10000 - 256)
    for lead, row in rows.items():
        for i, v in enumerate(row):
            table[lead * 256 + TRAIL_FIRST + i] = v
    return table


def korean_pairs(dbcs):
    """Korean text whose bytes were read as Big5: each character the Big5 table gives for a
    double-byte code, to the character the KSC table gives for the same code. The code is the
    one converting the character to Big5 writes (the higher code where two share it)."""
    big5, ksc = expand(dbcs["big5"]), expand(dbcs["ksc"])
    big5_code = {}
    for code in range(0x100, 0x10000):
        if big5[code] != NONE:
            big5_code[big5[code]] = code
    pairs = {c: c for c in range(128)}
    for c, code in big5_code.items():
        if ksc[code] != NONE:
            pairs[c] = ksc[code]
    # The replacement character stands for the Big5 code the table leaves out in the KSC symbol
    # row: 0xA2CE, the telephone sign.
    if 0xFFFD in pairs or ksc[0xA2CE] != 0x260F:
        sys.exit("KSC 0xA2CE: the C library gives U+%04X, expected U+260F" % ksc[0xA2CE])
    pairs[0xFFFD] = ksc[0xA2CE]
    for c, want in ((0x00A7, 0x201D), (0x00B0, 0xC929), (0xFF01, 0xC8AE)):
        if pairs.get(c) != want:
            sys.exit("Korean U+%04X: the tables give U+%04X, expected U+%04X" %
                     (c, pairs.get(c, NONE), want))
    return sorted(pairs.items())


def values(vals, indent="  "):
    lines = []
    for i in range(0, len(vals), 12):
        lines.append(indent + " ".join("0x%04X," % v for v in vals[i:i + 12]))
    return "\n".join(lines)


def main():
    out_path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "text_cs_tables.cpp")
    singles = single_byte_tables()
    dbcs = dbcs_tables()
    lower, upper = case_pairs()
    korean = korean_pairs(dbcs)

    o = []
    o.append("// Generated by kelp/text/gen_text_cs_tables.py from the C library's iconv and")
    o.append("// towlower/towupper; do not edit. Run the script again to change it.")
    o.append("// clang-format off")
    o.append('#include "kelp/text/text_cs_tables.h"')
    o.append("")
    o.append("const unsigned TEXT__cs_tables_scramble_base = 0x%04X;" % SCRAMBLE_BASE)
    o.append("")
    for name, table in singles.items():
        o.append("const unsigned short TEXT__cs_table_%s[256] = {" % name)
        o.append(values(table))
        o.append("};")
        o.append("")
    for name, (s, rows) in dbcs.items():
        leads = sorted(rows)
        o.append("static const unsigned short %s_singles[256] = {" % name)
        o.append(values(s))
        o.append("};")
        o.append("static const unsigned char %s_leads[%d] = {" % (name, len(leads)))
        o.append("  " + " ".join("0x%02X," % l for l in leads))
        o.append("};")
        o.append("static const unsigned short %s_rows[%d][TEXT__CS_ROW_WIDTH] = {" %
                 (name, len(leads)))
        for lead in leads:
            o.append("  { // lead 0x%02X" % lead)
            o.append(values(rows[lead], "    "))
            o.append("  },")
        o.append("};")
        o.append("const TEXT__cs_dbcs_data_s TEXT__cs_dbcs_%s = {%s_singles, %d, %s_leads, %s_rows};"
                 % (name, name, len(leads), name, name))
        o.append("")
    for name, pairs in (("lower", lower), ("upper", upper), ("korean", korean)):
        o.append("const int TEXT__cs_%s_count = %d;" % (name, len(pairs)))
        o.append("const unsigned short TEXT__cs_%s_pairs[][2] = {" % name)
        for i in range(0, len(pairs), 6):
            o.append("  " + " ".join("{0x%04X, 0x%04X}," % p for p in pairs[i:i + 6]))
        o.append("};")
        o.append("")
    with open(out_path, "w") as f:
        f.write("\n".join(o))
    for r in reports:
        print("gen_text_cs_tables: " + r, file=sys.stderr)


if __name__ == "__main__":
    main()
