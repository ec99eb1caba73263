#!/usr/bin/python3
"""The exported id variables of the schema "QAF", checked from outside the build: each ATT_
variable quoted below is recomputed from its attribute name and "QAF" by the identifier rule
("ATT_" + name cut to fit 31 characters + "__QAF" + str(h % 10000), h = h * 27 + byte over the
whole name in unsigned 32-bit arithmetic), each quoted identifier is an exported data symbol of
libkelp.so (nm -D --defined-only), and the data file's attributes make exactly these.

    qaf_identifiers_test.py LIBKELP_SO QAF_TSV
"""

import shutil
import subprocess
import sys

# (identifier as the schema's description quotes it, the attribute name it comes from)
QUOTED = [
    ("ATT_filename__QAF2067", "filename"), ("ATT_folders__QAF3641", "folders"),
    ("ATT_storename__QAF888", "storename"), ("ATT_status__QAF8550", "status"),
    ("ATT_next__QAF2115", "next"), ("ATT_children__QAF9059", "children"),
    ("ATT_parent__QAF7938", "parent"), ("ATT_temp_filename__QAF682", "temp_filename"),
    ("ATT_root__QAF7894", "root"), ("ATT_stream__QAF1680", "stream"),
    ("ATT_path_storages__QAF4286", "path_storages"), ("ATT_from_db__QAF7063", "from_db"),
    ("ATT_hijacked__QAF8975", "hijacked"), ("ATT_ext_filename__QAF4629", "ext_filename"),
    ("ATT_location__QAF2845", "location"), ("ATT_mode__QAF9167", "mode"),
    ("ATT_is_new__QAF3871", "is_new"), ("ATT_file_maps__QAF982", "file_maps"),
    ("ATT_open_file_folders__QAF6471", "open_file_folders"), ("ATT_isa__QAF9747", "isa"),
    ("ATT_om_flags__QAF8474", "om_flags"),
    ("ATT_om_method_descript__QAF6512", "om_method_descriptor"),
    ("ATT_root_object__QAF9040", "root_object"), ("ATT_save_label__QAF4042", "save_label"),
    ("ATT_tag__QAF7286", "tag"),
]
CLASSES = ["QAF_file_folders_c", "QAF_ss_node_c", "QAF_file_map_c", "QAF_folder_c",
           "QAF_sstg_folder_c", "QAF_external_folder_c", "QAF_module_root_c"]


def identifier(name, schema):
    h = 0
    for byte in name.encode("ascii"):
        h = (h * 27 + byte) % (1 << 32)
    suffix = "__" + schema + str(h % 10000)
    keep = 31 - len("ATT_") - len(suffix)
    return "ATT_" + name[:keep] + suffix


def tsv_attribute_names(path):
    names, section = [], None
    with open(path, encoding="ascii") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                section, head = line.strip("[]"), True
                continue
            if head:
                head = False
                continue
            cells = line.split("\t")
            if section == "attributes":
                names.append(cells[1])
            elif section == "common":
                names.append(cells[0])
    return names


def main():
    lib, tsv = sys.argv[1], sys.argv[2]
    failures = []
    for quoted, name in QUOTED:
        if identifier(name, "QAF") != quoted:
            failures.append("%s recomputes as %s" % (quoted, identifier(name, "QAF")))
    made = {identifier(n, "QAF") for n in tsv_attribute_names(tsv)}
    if made != {q for q, _ in QUOTED}:
        failures.append("the data file makes %s" % sorted(made ^ {q for q, _ in QUOTED}))
    nm = shutil.which("nm")
    if nm is None:
        sys.exit("nm is missing: install the Debian package binutils")
    out = subprocess.run([nm, "-D", "--defined-only", lib], capture_output=True, text=True,
                         check=True).stdout
    data = {parts[2].split("@")[0] for parts in (l.split() for l in out.splitlines())
            if len(parts) == 3 and parts[1] in "BDGS"}
    for name in [q for q, _ in QUOTED] + CLASSES:
        if name not in data:
            failures.append("%s is not exported as data" % name)
    if failures:
        sys.exit("\n".join(failures))
    print("%d identifiers checked" % (len(QUOTED) + len(CLASSES)))


if __name__ == "__main__":
    main()
