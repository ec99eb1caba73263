#!/usr/bin/python3
"""Writes the seeds of fuzz/corpus/cgm_drawing/: a flags byte and the pieces of the target's
folders separated by "####" (a sheet named inside and one named in its location in each row, then
the annotations); a piece whose flag bit is set is the stored form, made here by Python's zlib,
the others are data the target compresses. Sheets with good headers, a header in the other byte
order, headers that name nothing or more than the data holds, names that clash, damaged forms, a
form that needs a dictionary, one cut short, one shorter than the end text, and a null-led one.
    /usr/bin/python3 fuzz/make_cgm_drawing_seeds.py fuzz/corpus/cgm_drawing"""
import os
import struct
import sys
import zlib

END = b"Drawing CGM end of compressed file sign\n"
SEP = b"####"


def cgm(tag, n=200):
    s = b"BEGMF '" + tag + b"';\n"
    i = 0
    while len(s) < n:
        s += bytes([(i * 37 + len(tag)) & 0xFF])
        i += 1
    return s[:n]


def named(name, data, big=False):
    return struct.pack(">I" if big else "<I", len(name)) + name + data


def stored(data):
    return zlib.compress(data + END, 6)


def seed(flags, pieces):
    return bytes([flags]) + SEP.join(pieces)


ANN = b'<PLMXML xmlns="http://www.plmxml.org/Schemas/PLMXMLSchema"><Ann3D id="a1"/></PLMXML>'
PLAIN = [named(b"Sheet 1", cgm(b"one")), cgm(b"front"), named(b"Original", cgm(b"orig")),
         cgm(b"back"), ANN]

with_dictionary = zlib.compressobj(zdict=b"BEGMF dictionary")
needs_dictionary = with_dictionary.compress(cgm(b"dict") + END) + with_dictionary.flush()

SEEDS = {
    "plain": seed(0, PLAIN),
    "stored": seed(0x1F, [stored(p) for p in PLAIN]),
    "mixed": seed(0x05, [stored(PLAIN[0]), PLAIN[1], stored(PLAIN[2]), PLAIN[3], PLAIN[4]]),
    "other_byte_order": seed(0, [named(b"Swapped", cgm(b"sw"), big=True), cgm(b"f")]),
    "headers_name_nothing": seed(0, [named(b"", cgm(b"none")), cgm(b"f"),
                                     struct.pack("<I", 40) + cgm(b"long"), cgm(b"b")]),
    "header_past_data": seed(0, [struct.pack("<I", 20) + b"short", cgm(b"f"), b"\x03\x00"]),
    "clashing_names": seed(0, [named(b"FRONT VIEW", cgm(b"a")), cgm(b"front"),
                               named(b"Back", cgm(b"c")), cgm(b"back")]),
    "damaged": seed(0x1F, [stored(PLAIN[0])[:-9], b"\x78\x9c garbage", needs_dictionary,
                           stored(PLAIN[3])[:30], b"\x00" + stored(ANN)]),
    "shorter_than_end": seed(0x1B, [zlib.compress(b"tiny"), zlib.compress(b""), b"",
                                    zlib.compress(END[:39]), zlib.compress(ANN)]),
    "only_one_sheet": seed(0, [named(b"Alone", cgm(b"alone", 5000))]),
    "annotations_only": seed(0x10, [b"", b"", b"", b"", stored(ANN * 60)]),
    "empty": bytes([0]),
}

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
