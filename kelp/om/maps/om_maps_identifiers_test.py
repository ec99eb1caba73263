#!/usr/bin/python3
"""The exported id variables of the built-in schema modules, checked from outside the build:

- every identifier quoted below exists in libkelp.so as an exported data symbol
  (nm -D --defined-only);
- every ATT_ variable is recomputed here from its attribute name and schema name by the rule:
  "ATT_" + name + "__" + schema + str(h % 10000), where h = h * 27 + byte over the bytes of the
  whole name in unsigned 32-bit arithmetic from 0, and the name is cut from its end so that the
  identifier has at most 31 characters; the library exports exactly those (no other ATT_ variable
  of these schemas), and each class of the data files has its OM_<class>_c.

    om_maps_identifiers_test.py LIBKELP_SO MAPS_SOURCE_DIR
"""

import os
import re
import shutil
import subprocess
import sys

# Identifiers as the schema descriptions quote them.
QUOTED = """
ATT_isa__OM_BASIC9747 ATT_isa__OM_RESOLVE_RULE9747 ATT_replace_pendi__OM_BASIC7452
ATT_table___OM_RESOLVE_RULE9044 ATT_table_object__OM_BASIC9044 ATT_count__OM_BASIC5851
ATT_space__OM_BASIC3698 ATT_entries__OM_BASIC3900 ATT_links__OM_BASIC5537
ATT_undo_set_data__OM_BASIC9722 ATT_rog__OM_BASIC6206 ATT_reference_cou__OM_BASIC3531
ATT_check_referen__OM_BASIC4380 ATT_root_objects__OM_BASIC5827 ATT_root_object_g__OM_BASIC5815
ATT_tag_file_grou__OM_BASIC4533 ATT_referencing_ro__OM_BASIC620 ATT_om_flags__OM_BASIC8474
ATT_om_method_des__OM_BASIC6512 ATT_root_object__OM_BASIC9040 ATT_save_label__OM_BASIC4042
ATT_tag__OM_BASIC7286 ATT_size__OM_BASIC3485
ATT_stub_r__OM_RESOLVE_RULE4137 ATT_resolv__OM_RESOLVE_RULE6538 ATT_rule_s__OM_RESOLVE_RULE3082
ATT_placeh__OM_RESOLVE_RULE6147 ATT_om_fla__OM_RESOLVE_RULE8474 ATT_om_met__OM_RESOLVE_RULE6512
ATT_root_o__OM_RESOLVE_RULE9040 ATT_save_l__OM_RESOLVE_RULE4042 ATT_tag__OM_RESOLVE_RULE7286
ATT_size__OM_RESOLVE_RULE3485 ATT_count__OM_RESOLVE_RULE5851 ATT_space__OM_RESOLVE_RULE3698
ATT_associated_val__OM_maps4659 ATT_isa__OM_maps9747 ATT_om_flags__OM_maps8474
ATT_om_method_desc__OM_maps6512 ATT_root_object__OM_maps9040 ATT_save_label__OM_maps4042
ATT_tag__OM_maps7286
OM_tag_int_map_c OM_index_for_map_c OM_resolve_rule_set_c OM_hash_set_c OM_tag_auto_set_c
OM_root_object_group_c OM_ip_resolve_rule_c OM_root_object_group_ref_c OM_tag_set_c
""".split()

SCHEMAS = ("OM_maps", "OM_BASIC", "OM_RESOLVE_RULE")
DATA_FILES = ("om_maps.tsv", "om_basic.tsv", "om_resolve_rule.tsv")


def identifier(name, schema):
    h = 0
    for byte in name.encode("ascii"):
        h = (h * 27 + byte) % (1 << 32)
    suffix = "__" + schema + str(h % 10000)
    keep = 31 - len("ATT_") - len(suffix)
    return "ATT_" + name[:keep] + suffix


def sections(path):
    """{section: [cells of each row after the column heads]}"""
    out, current = {}, None
    with open(path, encoding="ascii") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                current = line.strip("[]")
                out[current] = []
                continue
            out[current].append(line.split("\t"))
    return {k: v[1:] for k, v in out.items()}


def exported_data(lib):
    nm = shutil.which("nm")
    if nm is None:
        sys.exit("nm not found: install the Debian package binutils")
    text = subprocess.run([nm, "-D", "--defined-only", lib], check=True, capture_output=True,
                          text=True).stdout
    data = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 3:
            data[parts[2].split("@")[0]] = parts[1]
    return {name for name, kind in data.items() if kind in "BDG"}


def main():
    lib, source_dir = sys.argv[1], sys.argv[2]
    exported = exported_data(lib)
    failures = []
    for name in QUOTED:
        if name not in exported:
            failures.append("quoted identifier %s is not an exported data symbol" % name)

    expected = set()
    for file_name in DATA_FILES:
        rows = sections(os.path.join(source_dir, file_name))
        schema = dict(rows["schema"])["name"]
        if schema not in SCHEMAS:
            failures.append("%s: unexpected schema %s" % (file_name, schema))
        names = [r[1] for r in rows["attributes"]] + [r[0] for r in rows.get("common", [])]
        for name in names:
            ident = identifier(name, schema)
            if len(ident) > 31:
                failures.append("%s is longer than 31 characters" % ident)
            expected.add(ident)
        for r in rows["classes"]:
            if r[0] + "_c" not in exported:
                failures.append("class variable %s_c is not an exported data symbol" % r[0])
    for ident in sorted(expected):
        if ident not in exported:
            failures.append("%s (recomputed) is not an exported data symbol" % ident)
    pattern = re.compile(r"^ATT_.*__(%s)\d+$" % "|".join(SCHEMAS))
    for name in sorted(exported):
        if pattern.match(name) and name not in expected:
            failures.append("%s is exported but no attribute name gives it" % name)
    # The quoted identifiers are what the rule gives.
    for name in QUOTED:
        if name.startswith("ATT_") and name not in expected:
            failures.append("the rule does not give the quoted %s" % name)
    if failures:
        sys.exit("\n".join(failures))
    print("%d identifiers checked" % len(expected | set(QUOTED)))


if __name__ == "__main__":
    main()
