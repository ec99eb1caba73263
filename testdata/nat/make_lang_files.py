#!/usr/bin/python3
"""Translation files ("LANG", file type 84) laid out byte by byte with struct, apart from the
C++ reader, and the seeds of the nat_reader and array_read fuzz targets.

  make_lang_files.py                 writes testdata/nat/*.lng and the two seed folders
  make_lang_files.py --out DIR       writes the *.lng files into DIR only
  make_lang_files.py --big DIR       writes big_index.lng into DIR (too big to commit)

Layout: the header in block 0, the index from block 1, the text area from the next block after
the index; the file ends where the text area ends. New form: "LANG", the byte-order byte (0 big-
endian, 1 little-endian), 11 bytes that are not read (0xAA), nine 32-bit integers at 16-48 in
that order and the 20-byte name. Old form: the 56-byte header record little-endian, each 16-bit
field followed by 2 padding bytes.
"""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BLOCK = 512

FR = [
    (b"Cancel", b"Annuler"),
    (b"File", b"Fichier"),
    (b"OK", b"Valider"),
    (b"Open-", b"Ouvrir-"),
    (b"Part Files", b"Fichiers de piece"),
    (b"Save", b"Save"),
]
# A test translation marks every translation with "#".
TEST = [(s, b"#" + t) for s, t in FR if s != b"OK"] + [(b"OK", b"#OK")]
UTF8 = [
    (b"Color", "Couleur".encode()),
    (b"Euro", "\u20acuro".encode()),
    (b"Resume", "R\u00e9sum\u00e9".encode()),
]


def pad(data, size=BLOCK):
    return data + b"\0" * (-len(data) % size)


def layout(entries, name=b"FRANCAIS", version=3, big=False, old=False, fields=None,
           text_tail=b"", pair_order=None):
    """The file's bytes. fields overrides header integers by name after the layout is made;
    text_tail replaces the area's final NUL when given; pair_order packs the index in another
    byte order than the header's."""
    entries = sorted(entries)
    area = b""
    pairs = []
    for source, translation in entries:
        s = len(area)
        area += source + b"\0"
        t = len(area)
        area += translation + b"\0"
        pairs.append((s, t))
    if text_tail:
        area = area[:-1] + text_tail
    o = ">" if big else "<"
    po = pair_order or o
    index = b"".join(struct.pack(po + "ii", s, t) for s, t in pairs)
    index_block = 1
    text_block = index_block + len(pad(index)) // BLOCK
    f = dict(type=84, version=version, carried=7, carried16=0x1234, n=len(pairs),
             index_block=index_block, index_size=len(index), text_block=text_block,
             text_size=len(area))
    f.update(fields or {})
    name20 = name[:20].ljust(20, b"\0")
    if old:
        header = struct.pack("<iiih2xih2xih2xi20s", f["type"], f["version"], f["carried"],
                             f["carried16"], f["n"], f["index_block"], f["index_size"],
                             f["text_block"], f["text_size"], name20)
        assert len(header) == 56
    else:
        header = b"LANG" + bytes([0 if big else 1]) + b"\xAA" * 11 + struct.pack(
            o + "9i", f["type"], f["version"], f["carried"], f["carried16"], f["n"],
            f["index_block"], f["index_size"], f["text_block"], f["text_size"]) + name20
        assert len(header) == 72
    return pad(header) + pad(index) + area


def files():
    out = {}
    for v in range(5):
        out["fr_le_v%d.lng" % v] = layout(FR, version=v)
        out["fr_be_v%d.lng" % v] = layout(FR, version=v, big=True)
    # Block fields with high bits set (only the low 16 bits count) and a carried value whose
    # high bits are dropped.
    out["fr_le_v2.lng"] = layout(FR, version=2,
                                 fields=dict(index_block=0x10001, text_block=0x7FFF0002,
                                             carried16=0x51234))
    # A name of 20 characters: no terminator.
    out["fr_le_v1.lng"] = layout(FR, version=1, name=b"ABCDEFGHIJKLMNOPQRST")
    out["fr_old_v0.lng"] = layout(FR, version=0, old=True)
    out["fr_old_v3.lng"] = layout(FR, version=3, old=True, name=b"ANCIEN")
    out["test_le_v3.lng"] = layout(TEST, version=3, name=b"TEST")
    out["utf8_be_v4.lng"] = layout(UTF8, version=4, big=True, name=b"UTF8")
    # A big-endian file of version 3 whose pairs are in the machine's order, as the reader
    # takes them below version 4.
    out["fr_be_v3_native_pairs.lng"] = layout(FR, version=3, big=True, pair_order="<")

    good = layout(FR, version=4)
    size = len(good)
    text_size = len(layout(FR)) - 2 * BLOCK
    out["bad_magic.lng"] = b"LAND" + good[4:]
    out["bad_offset_at_size.lng"] = bad_pair(FR, 1, text_size)
    out["bad_offset_negative.lng"] = bad_pair(FR, 0, -1)
    out["bad_n_times_8.lng"] = layout(FR, version=4, fields=dict(n=len(FR) + 1))
    out["bad_no_final_nul.lng"] = layout(FR, version=4, text_tail=b"X")
    out["bad_text_past_end.lng"] = layout(FR, version=4, fields=dict(text_size=text_size + 1))
    out["bad_index_past_end.lng"] = layout(FR, version=4,
                                           fields=dict(index_size=size, n=len(FR)))
    out["bad_block_past_end.lng"] = layout(FR, version=4, fields=dict(text_block=size // BLOCK + 1))
    out["bad_negative_n.lng"] = layout(FR, version=4, fields=dict(n=-1))
    out["bad_negative_size.lng"] = layout(FR, version=4, fields=dict(text_size=-5))
    out["bad_old_v5.lng"] = layout(FR, version=5, old=True)
    out["bad_type.lng"] = layout(FR, version=3, fields=dict(type=83))
    out["bad_version_5.lng"] = layout(FR, version=5)
    out["bad_short_header.lng"] = b"LANG\x01" + b"\0" * 30
    return out


def bad_pair(entries, which, value):
    """A version-4 file whose first pair has its source (0) or translation (1) replaced."""
    data = bytearray(layout(entries, version=4))
    struct.pack_into("<i", data, BLOCK + 4 * which, value)
    return bytes(data)


def big_index():
    """8100 pairs: 64800 bytes of index, three pieces of 63 blocks. Source i is at offset i of
    a text area of 8099 "x" and a NUL; translation i at (7 i) modulo 8100."""
    n = 8100
    area = b"x" * (n - 1) + b"\0"
    index = b"".join(struct.pack("<ii", i, (7 * i) % n) for i in range(n))
    header = b"LANG\x01" + b"\xAA" * 11 + struct.pack(
        "<9i", 84, 3, 0, 0, n, 1, len(index), 1 + len(pad(index)) // BLOCK, len(area))
    header += b"BIG".ljust(20, b"\0")
    return pad(header) + pad(index) + area


def array_seeds():
    def record(length, chunk, capacity):
        return struct.pack("<iii", length, chunk, capacity) + b"\xDE\xAD\xBE\xEF"
    return {
        "three_ints": bytes([4]) + record(3, 8, 8) + struct.pack("<3i", 0x11223344, -2, 7),
        "empty": bytes([4]) + record(0, 6, 0),
        "two_arrays": bytes([1]) + record(2, 2, 2) + b"AB" + record(1, 2, 2) + b"A",
        "length_above_capacity": bytes([4]) + record(9, 8, 8) + b"x" * 36,
        "chunk_zero": bytes([4]) + record(1, 0, 8) + b"x" * 32,
        "capacity_overflow": bytes([16]) + record(1, 8, 1 << 29) + b"x" * 16,
        "short_data": bytes([4]) + record(3, 8, 8) + b"x" * 11,
        "element_size_zero": bytes([0]) + record(2, 2, 2),
    }


def write_all(folder, items):
    os.makedirs(folder, exist_ok=True)
    for name, data in sorted(items.items()):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main(argv):
    if len(argv) == 3 and argv[1] == "--out":
        write_all(argv[2], files())
    elif len(argv) == 3 and argv[1] == "--big":
        write_all(argv[2], {"big_index.lng": big_index()})
    elif len(argv) == 1:
        all_files = files()
        write_all(HERE, all_files)
        seeds = {k[:-4]: all_files[k] for k in (
            "fr_le_v4.lng", "fr_be_v3.lng", "fr_old_v0.lng", "test_le_v3.lng", "utf8_be_v4.lng",
            "bad_offset_at_size.lng", "bad_no_final_nul.lng", "bad_n_times_8.lng")}
        write_all(os.path.join(ROOT, "fuzz", "corpus", "nat_reader"), seeds)
        write_all(os.path.join(ROOT, "fuzz", "corpus", "array_read"), array_seeds())
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
