#!/usr/bin/python3
"""Writes om_meta_schema_table.h and om_meta_schema_table.cpp from om_meta_schema.tsv: the rows
the meta-schema build walks to make the object manager's own classes and attributes, the order
it makes them in, and the ATT_<name> variables that receive the attribute ids.

    /usr/bin/python3 kelp/om/dictionary/gen_om_meta_schema.py            (both files, beside this script)
    /usr/bin/python3 kelp/om/dictionary/gen_om_meta_schema.py OUT.h       (only the header, into OUT.h)
    /usr/bin/python3 kelp/om/dictionary/gen_om_meta_schema.py OUT.cpp     (only the source, into OUT.cpp)

The rows are checked before anything is written, so that a slip in the data file stops the
script instead of reaching the build: ids numbered in making order, every superclass and pointer
class made before it is needed, one attribute id per name, object ids all distinct.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "om_meta_schema.tsv")
HEADER = "om_meta_schema_table.h"
SOURCE = "om_meta_schema_table.cpp"

# The schema object's own fixed object id; no class or attribute may take it.
SCHEMA_OBJECT_ID = 283

TYPES = {
    "logical": "OM_logical_type",
    "char": "OM_char_type",
    "short": "OM_short_type",
    "int": "OM_int_type",
    "pointer": "OM_pointer_type",
    "float": "OM_float_type",
    "double": "OM_double_type",
    "byte": "OM_byte_type",
    "date": "OM_date_type",
    "tag": "OM_tag_type",
    "string": "OM_string_type",
    # Made as a string attribute; its 0x10000000 property turns it into a UTF-8 one.
    "string (utf8)": "OM_string_type",
    "function": "OM_function_type",
    "u_pointer": "OM_u_pointer_type",
    "utf8_string": "OM_utf8_string_type",
    "ki_tag": "OM_ki_tag_type",
    "relation": "OM_relation_type",
    "descriptor": "OM_descriptor_type",
}
UTF8_STRING_PROPERTY = 0x10000000
# Dimension count for each shape.
SHAPES = {"scalar": 0, "array [*]": 1, "variable part": -1}

CLASS_COLUMNS = ["id", "class", "superclass", "properties", "object_id"]
ATTRIBUTE_COLUMNS = ["class", "attribute", "att_id", "type", "shape", "properties",
                     "pointer_class", "object_id"]


def fail(line_no, message, path=None):
    sys.exit("%s:%s: %s" % (path or DATA, line_no, message))


def number(line_no, text, path=None):
    try:
        return int(text, 0)
    except ValueError:
        fail(line_no, "not a number: %r" % text, path)


def properties(line_no, text, path=None):
    """A sum of bits as the table writes it ("0x1 + 0x200"); each bit given once."""
    total = 0
    for part in text.split("+"):
        bits = number(line_no, part.strip(), path)
        if bits < 0 or bits & total:
            fail(line_no, "bad properties %r" % text, path)
        total |= bits
    if total >= 1 << 31:
        fail(line_no, "properties %r do not fit an int" % text, path)
    return total


def read_sections(path=None, layout=None):
    """The rows of each [section] of a data file, checked against the section's columns:
    layout maps each section name to (its columns, whether the file must have it)."""
    path = path or DATA
    if layout is None:
        layout = {"classes": (CLASS_COLUMNS, True), "attributes": (ATTRIBUTE_COLUMNS, True)}
    sections = {}
    current = None
    with open(path, encoding="ascii") as f:
        for line_no, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            if line.startswith("[") and line.endswith("]"):
                current = line[1:-1]
                if current in sections:
                    fail(line_no, "section [%s] twice" % current, path)
                sections[current] = []
                continue
            if current is None:
                fail(line_no, "row before the first section", path)
            sections[current].append((line_no, line.split("\t")))
    if not set(sections) <= set(layout):
        sys.exit("%s: unknown sections %s" % (path, sorted(set(sections) - set(layout))))
    for name, (columns, required) in layout.items():
        rows = sections.get(name)
        if not rows:
            if required:
                sys.exit("%s: no [%s] section" % (path, name))
            sections[name] = []
            continue
        line_no, head = rows[0]
        if head != columns:
            fail(line_no, "columns of [%s] are %s, expected %s" % (name, head, columns), path)
        for line_no, cells in rows[1:]:
            if len(cells) != len(columns) or any(c != c.strip() or not c for c in cells):
                fail(line_no, "expected %d non-empty tab-separated cells" % len(columns), path)
        sections[name] = rows[1:]
    return sections


def read_classes(rows):
    classes = []
    by_name = {}
    folded = set()
    for line_no, (id_text, name, superclass, props, object_id) in rows:
        class_id = number(line_no, id_text)
        if class_id != len(classes) + 1:
            fail(line_no, "class id %d out of order" % class_id)
        if name.lower() in folded:
            fail(line_no, "class %s twice (names are found regardless of case)" % name)
        if superclass == "(none)":
            if classes:
                fail(line_no, "only the first class is the root")
            super_id = -1
        else:
            if superclass not in by_name:
                fail(line_no, "superclass %s not made before %s" % (superclass, name))
            super_id = by_name[superclass]["id"]
        row = dict(line=line_no, id=class_id, name=name, super=super_id,
                   props=properties(line_no, props), object_id=number(line_no, object_id))
        classes.append(row)
        by_name[name] = row
        folded.add(name.lower())
    return classes, by_name


def is_subclass(classes, class_id, ancestor_id):
    while class_id != -1:
        if class_id == ancestor_id:
            return True
        class_id = classes[class_id - 1]["super"]
    return False


def read_attributes(rows, classes, by_name):
    attributes = []
    ids = {}  # attribute name -> id
    seen = set()
    variable_object = by_name["OM_variable_object"]["id"]
    for line_no, cells in rows:
        class_name, name, att_id, type_text, shape, props, pointer_class, object_id = cells
        if class_name not in by_name:
            fail(line_no, "unknown class %s" % class_name)
        cls = by_name[class_name]
        if (cls["id"], name) in seen:
            fail(line_no, "%s declares %s twice" % (class_name, name))
        seen.add((cls["id"], name))
        if not name.isidentifier():
            fail(line_no, "%r cannot name an ATT_ variable" % name)
        att_id = number(line_no, att_id)
        expected = ids.get(name, len(ids) + 1)
        if att_id != expected:
            fail(line_no, "%s would take attribute id %d, not %d" % (name, expected, att_id))
        ids[name] = att_id
        if type_text not in TYPES:
            fail(line_no, "unknown type %r" % type_text)
        if shape not in SHAPES:
            fail(line_no, "unknown shape %r" % shape)
        prop_bits = properties(line_no, props)
        if type_text == "string (utf8)" and not prop_bits & UTF8_STRING_PROPERTY:
            fail(line_no, "a UTF-8 string attribute needs property 0x%X" % UTF8_STRING_PROPERTY)
        if shape == "variable part" and not is_subclass(classes, cls["id"], variable_object):
            fail(line_no, "a variable part in %s, which is not a variable object" % class_name)
        if pointer_class == "-":
            pointer_id = -1
        else:
            if type_text != "pointer":
                fail(line_no, "a pointer class on a %s attribute" % type_text)
            if pointer_class not in by_name:
                fail(line_no, "unknown pointer class %s" % pointer_class)
            pointer_id = by_name[pointer_class]["id"]
        attributes.append(dict(line=line_no, cls=cls["id"], name=name, id=att_id,
                               type=TYPES[type_text], n_dims=SHAPES[shape], props=prop_bits,
                               pointer=pointer_id, object_id=number(line_no, object_id)))
    return attributes, ids


def find_attribute(attributes, by_name, class_name, name):
    for i, a in enumerate(attributes):
        if a["cls"] == by_name[class_name]["id"] and a["name"] == name:
            return i
    sys.exit("%s: no attribute %s of %s, where the making order turns" % (DATA, name, class_name))


def making_order(classes, attributes, by_name):
    """The order of the build: the first 32 classes; the attributes up to the schema's; each
    typed array class followed by its values; the classes up to OM_oset; the attributes up to
    OM_oset's; the remaining classes; their attributes."""
    first_typed = by_name["OM_double_vla"]["id"]
    last_typed = by_name["OM_ki_tag_vla"]["id"]
    last_preset = by_name["OM_oset"]["id"]
    schema_end = find_attribute(attributes, by_name, "OM_schema", "doing_schema_evolution") + 1
    oset_end = find_attribute(attributes, by_name, "OM_oset", "count") + 1
    steps = []
    next_attribute = 0

    def make_classes(first, last):
        for class_id in range(first, last + 1):
            steps.append((True, class_id - 1))

    def make_attributes(end):
        nonlocal next_attribute
        if end < next_attribute:
            sys.exit("%s: the making order runs backwards at attribute row %d" % (DATA, end))
        for i in range(next_attribute, end):
            steps.append((False, i))
        next_attribute = end

    make_classes(1, first_typed - 1)
    make_attributes(schema_end)
    for class_id in range(first_typed, last_typed + 1):
        make_classes(class_id, class_id)
        end = next_attribute
        while end < len(attributes) and attributes[end]["cls"] == class_id:
            end += 1
        if end != next_attribute + 1:
            sys.exit("%s: typed array class %s needs exactly one attribute row next"
                     % (DATA, classes[class_id - 1]["name"]))
        make_attributes(end)
    make_classes(last_typed + 1, last_preset)
    make_attributes(oset_end)
    make_classes(last_preset + 1, len(classes))
    make_attributes(len(attributes))

    made = set()
    for is_class, row in steps:
        if is_class:
            made.add(row + 1)
            continue
        a = attributes[row]
        for needed in (a["cls"], a["pointer"]):
            if needed != -1 and needed not in made:
                fail(a["line"], "%s needs class %s, which is not made yet"
                     % (a["name"], classes[needed - 1]["name"]))
    return steps


def check_object_ids(classes, attributes):
    owner = {SCHEMA_OBJECT_ID: "the schema object"}
    for row in classes + attributes:
        if row["object_id"] <= 0:
            fail(row["line"], "object id %d is not positive" % row["object_id"])
        if row["object_id"] in owner:
            fail(row["line"], "object id %d already belongs to %s"
                 % (row["object_id"], owner[row["object_id"]]))
        owner[row["object_id"]] = row["name"]


def c_int(value):
    return "0x%X" % value if value > 9 else str(value)


PREAMBLE = [
    "// Generated by kelp/om/dictionary/gen_om_meta_schema.py from kelp/om/dictionary/om_meta_schema.tsv; do not edit.",
    "// Change the data file and run the script again.",
    "// clang-format off",
]


def header_text(classes, attributes, ids, steps):
    out = list(PREAMBLE)
    w = out.append
    w("#ifndef KELP_OM_OM_META_SCHEMA_TABLE_H")
    w("#define KELP_OM_OM_META_SCHEMA_TABLE_H")
    w("")
    w("#include <stdbool.h>")
    w("")
    w("#include \"kelp/zr_export.h\"")
    w("")
    w("ZR_BEGIN_C")
    w("")
    w("/* The attribute id of each attribute name of the meta schema; 0 until the meta schema is")
    w("   built. Attributes of the same name in different classes share the id. */")
    for name in ids:
        w("extern ZR_EXPORT int ATT_%s;" % name)
    w("")
    w("#define OM__META_N_CLASSES %d" % len(classes))
    w("#define OM__META_N_ATTRIBUTES %d" % len(attributes))
    w("#define OM__META_N_ATTRIBUTE_NAMES %d" % len(ids))
    w("#define OM__META_N_STEPS %d" % len(steps))
    w("")
    w("/* One class of the meta schema. */")
    w("typedef struct OM__meta_class_row_s {")
    w("  int id;            /* the id it must get */")
    w("  const char* name;")
    w("  int superclass;    /* class id; -1 for the root */")
    w("  int properties;")
    w("  int object_id;     /* fixed object id of the class object */")
    w("  int* id_variable;  /* OM_<name>_c */")
    w("} OM__meta_class_row_s;")
    w("")
    w("/* One attribute a class of the meta schema declares. */")
    w("typedef struct OM__meta_attribute_row_s {")
    w("  int class_id;")
    w("  const char* name;")
    w("  int id;            /* the id its name must get */")
    w("  int type;          /* OM_<type>_type */")
    w("  int n_dims;        /* 0 scalar; 1 one dimension of variable length (-1); -1 variable part */")
    w("  int properties;")
    w("  int pointer_class; /* class id a pointer must point to; -1 for any object */")
    w("  int object_id;     /* fixed object id of the attribute object */")
    w("  int* id_variable;  /* ATT_<name> */")
    w("} OM__meta_attribute_row_s;")
    w("")
    w("/* One step of the build: make a class or an attribute, by its row. */")
    w("typedef struct OM__meta_step_s {")
    w("  bool is_class;")
    w("  int row;          /* into OM__meta_classes or OM__meta_attributes */")
    w("} OM__meta_step_s;")
    w("")
    w("/* Classes by id (row i holds class i + 1). */")
    w("extern const OM__meta_class_row_s OM__meta_classes[OM__META_N_CLASSES];")
    w("/* Attributes in the order they are made. */")
    w("extern const OM__meta_attribute_row_s OM__meta_attributes[OM__META_N_ATTRIBUTES];")
    w("/* Every class and attribute, in the order the build makes them. */")
    w("extern const OM__meta_step_s OM__meta_steps[OM__META_N_STEPS];")
    w("")
    w("ZR_END_C")
    w("")
    w("#endif")
    return "\n".join(out) + "\n"


def source_text(classes, attributes, ids, steps):
    out = list(PREAMBLE)
    w = out.append
    w("#include \"kelp/om/dictionary/om_meta_schema_table.h\"")
    w("")
    w("#include \"kelp/om/om.h\"")
    w("")
    for name in ids:
        w("int ATT_%s = 0;" % name)
    w("")
    w("const OM__meta_class_row_s OM__meta_classes[OM__META_N_CLASSES] = {")
    for c in classes:
        w("  {%d, \"%s\", %d, %s, %d, &%s_c}," % (c["id"], c["name"], c["super"], c_int(c["props"]),
                                             c["object_id"], c["name"]))
    w("};")
    w("")
    w("const OM__meta_attribute_row_s OM__meta_attributes[OM__META_N_ATTRIBUTES] = {")
    for a in attributes:
        w("  {%d, \"%s\", %d, %s, %d, %s, %d, %d, &ATT_%s}, /* %s */"
          % (a["cls"], a["name"], a["id"], a["type"], a["n_dims"], c_int(a["props"]), a["pointer"],
             a["object_id"], a["name"], classes[a["cls"] - 1]["name"]))
    w("};")
    w("")
    w("const OM__meta_step_s OM__meta_steps[OM__META_N_STEPS] = {")
    for is_class, row in steps:
        w("  {%s, %d}," % ("true" if is_class else "false", row))
    w("};")
    return "\n".join(out) + "\n"


def main():
    sections = read_sections()
    classes, by_name = read_classes(sections["classes"])
    attributes, ids = read_attributes(sections["attributes"], classes, by_name)
    steps = making_order(classes, attributes, by_name)
    check_object_ids(classes, attributes)
    texts = {".h": header_text(classes, attributes, ids, steps),
             ".cpp": source_text(classes, attributes, ids, steps)}
    if len(sys.argv) > 2:
        sys.exit("usage: gen_om_meta_schema.py [OUT.h | OUT.cpp]")
    if len(sys.argv) == 2:
        out = sys.argv[1]
        suffix = os.path.splitext(out)[1]
        if suffix not in texts:
            sys.exit("the output's name must end in .h or .cpp: %s" % out)
        targets = {out: texts[suffix]}
    else:
        targets = {os.path.join(HERE, HEADER): texts[".h"], os.path.join(HERE, SOURCE): texts[".cpp"]}
    for path, text in targets.items():
        with open(path, "w", encoding="ascii", newline="\n") as f:
            f.write(text)


if __name__ == "__main__":
    main()
