#!/usr/bin/python3
"""The schema-module generator refuses data files with a slip, naming it, and writes nothing:
each case changes one thing in a copy of om_basic.tsv.

    gen_om_schema_module_test.py MAPS_SOURCE_DIR
"""

import os
import subprocess
import sys
import tempfile

# (what is changed, text replaced, replacement, part of the message expected)
CASES = [
    ("unknown superclass", "OM_tag_set\tOM_set\t0\t300", "OM_tag_set\tOM_sett\t0\t300",
     "superclass OM_sett not made before OM_tag_set"),
    ("superclass made later", "OM_tag_auto_set\tOM_tag_set\t", "OM_tag_auto_set\tOM_auto_set\t",
     "superclass OM_auto_set not made before OM_tag_auto_set"),
    ("a meta class again", "OM_auto_set\tOM_storable_object\t0\t200",
     "OM_Set\tOM_storable_object\t0\t200", "class OM_Set twice"),
    ("object id twice", "OM_hash_set\tOM_set\t0\t400", "OM_hash_set\tOM_set\t0\t300",
     "object id 0x12C already belongs to OM_tag_set"),
    ("attribute object id of a class", "OM_hash_set\tcount\tint\tscalar\t0\t-\t402",
     "OM_hash_set\tcount\tint\tscalar\t0\t-\t200", "object id 0xC8 already belongs to OM_auto_set"),
    ("high id without 0x1000", "OM_tag_auto_set\tOM_tag_set\t0x1000\t",
     "OM_tag_auto_set\tOM_tag_set\t0\t", "class property 0x1000 goes with"),
    ("0x1000 without a high id", "OM_auto_set\tOM_storable_object\t0\t200",
     "OM_auto_set\tOM_storable_object\t0x1000\t200", "class property 0x1000 goes with"),
    ("class table row twice", "OM_tag_set\tOM_set\t0\t300\t5", "OM_tag_set\tOM_set\t0\t300\t4",
     "class table row 4 twice"),
    ("unknown pointer class", "OM_set\t0x80000005", "OM_sett\t0x80000005",
     "unknown pointer class OM_sett"),
    ("pointer class of an int", "\treference_count\tint\tscalar\t0x1\t-",
     "\treference_count\tint\tscalar\t0x1\tOM_set", "a pointer class on a int attribute"),
    ("attribute of another schema's class", "OM_hash_set\tspace\t", "OM_set\tspace\t",
     "OM_set is no class of OM_BASIC"),
    ("attribute twice", "OM_tag_set\tentries\t", "OM_tag_set\tcount\t",
     "OM_tag_set declares count twice"),
    ("unknown shape", "entries\ttag\tarray [*]", "entries\ttag\tarray [3]",
     "unknown shape 'array [3]'"),
    ("marker no attribute", "marker\tOM_root_object_group root_objects",
     "marker\tOM_root_object_group root_objectz", "the marker root_objectz is no attribute"),
    ("methods before the superclass's", "initialise\tOM_tag_set\t-\ninitialise\tOM_hash_set\t-\n",
     "initialise\tOM_tag_auto_set\t-\ninitialise\tOM_tag_set\t-\ninitialise\tOM_hash_set\t-\n",
     "OM_tag_auto_set gets its methods before its superclass OM_tag_set"),
    ("a class without methods", "initialise\tOM_tag_auto_set\t-\n", "",
     "no methods for OM_tag_auto_set"),
    ("descriptor of a class without one yet", "descriptor\tOM_stubref_rule_set\tOM_hash_set",
     "descriptor\tOM_stubref_rule_set\tOM_tag_auto_set",
     "OM_tag_auto_set has no methods yet to give OM_stubref_rule_set"),
    ("common name twice", "\nsize\n", "\nsize\nisa\n", "isa is looked up twice"),
    ("entry point of no module", "init_requires\tOM_maps_boot_schema",
     "init_requires\tOM_mapz_boot_schema", "OM_mapz_boot_schema is no entry point"),
    ("schema name leaving no room", "name\tOM_BASIC", "name\tOM_BASIC_SCHEMA_WITH_A_LONG_NAME",
     "leaves no room for attribute names"),
]


def run(generator, data, out):
    return subprocess.run(["/usr/bin/python3", generator, data, out], capture_output=True,
                          text=True)


def main():
    source_dir = sys.argv[1]
    generator = os.path.join(source_dir, "gen_om_schema_module.py")
    with open(os.path.join(source_dir, "om_basic.tsv"), encoding="ascii") as f:
        original = f.read()
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "om_basic.tsv")
        out = os.path.join(tmp, "om_basic_schema.h")
        with open(data, "w", encoding="ascii") as f:
            f.write(original)
        r = run(generator, data, out)
        if r.returncode != 0 or not os.path.exists(out):
            failures.append("the unchanged copy is refused: %s" % r.stderr.strip())
        for what, old, new, message in CASES:
            if original.count(old) != 1:
                failures.append("%s: the text to change is not in om_basic.tsv once" % what)
                continue
            if os.path.exists(out):
                os.remove(out)
            with open(data, "w", encoding="ascii") as f:
                f.write(original.replace(old, new))
            r = run(generator, data, out)
            if r.returncode == 0:
                failures.append("%s: accepted" % what)
            elif message not in r.stderr:
                failures.append("%s: message %r, expected %r" % (what, r.stderr.strip(), message))
            if os.path.exists(out):
                failures.append("%s: wrote %s" % (what, out))
    if failures:
        sys.exit("\n".join(failures))
    print("%d refusals checked" % len(CASES))


if __name__ == "__main__":
    main()
