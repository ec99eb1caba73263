#!/usr/bin/python3
"""Writes the seeds of fuzz/corpus/schema_name/ (or of the directory given): a version byte, a
reader byte (0 current, 1 old, 2 general, 3 non-current) and a schema name. The names are those
the places serve, those of versions they lack or hold wrongly, and names that would escape the
places to reach the target's planted schema files."""
import os
import sys

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "schema_name")

SEEDS = [
    ("ts_1_current", 1, 0, b"TS"),
    ("ts_1_general_lower", 1, 2, b"ts"),
    ("ts_2_old", 2, 1, b"TS"),
    ("ts_12_general", 12, 2, b"TS"),
    ("ts_12_noncurrent", 12, 3, b"Ts"),
    ("ts_11_missing", 11, 2, b"TS"),
    ("ts_3_missing", 3, 0, b"TS"),
    ("ts_negative", 0xFB, 1, b"TS"),
    ("other_name", 1, 2, b"OTHER"),
    ("meta_schema_current", 1, 0, b"OM"),
    ("meta_schema_general", 1, 2, b"om"),
    ("escape_parent", 1, 2, b"../ts"),
    ("escape_planted", 1, 0, b"../../planted/ts"),
    ("escape_grandparent", 1, 3, b"../../ts"),
    ("escape_sub", 1, 1, b"sub/ts"),
    ("escape_sibling", 1, 2, b"../p1/sub/ts"),
    ("absolute", 1, 2, b"/tmp/ts"),
    ("backslash", 1, 2, b"..\\ts"),
    ("dots_inside", 1, 2, b"t..s"),
    ("control_byte", 1, 2, b"ts\x01"),
    ("delete_byte", 1, 2, b"ts\x7f"),
    ("high_bytes", 1, 2, b"ts\xc3\xa9"),
    ("empty", 1, 2, b""),
    ("nul_inside", 1, 2, b"TS\x00/../x"),
]


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else here
    os.makedirs(out, exist_ok=True)
    for name, version, reader, text in SEEDS:
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([version, reader]) + text)


if __name__ == "__main__":
    main()
