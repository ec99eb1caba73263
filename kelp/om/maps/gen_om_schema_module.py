#!/usr/bin/python3
"""Writes the source of a built-in schema module from its data file: the class table, the
attribute table, the exported OM_<class>_c and ATT_<name>__<SCHEMA><n> variables, and the four
entry points <SCHEMA>_init_ids, <SCHEMA>_boot_schema, <SCHEMA>_init_methods and
<SCHEMA>_init_schema, which run the shared schema-module code over those tables.

    /usr/bin/python3 kelp/om/maps/gen_om_schema_module.py             (every module, beside this script)
    /usr/bin/python3 kelp/om/maps/gen_om_schema_module.py DATA.tsv    (that module, beside this script;
                                                               an absolute DATA.tsv is read where it is,
                                                               and its module written beside it)
    /usr/bin/python3 kelp/om/maps/gen_om_schema_module.py DATA.tsv OUT.h    (only its header, into OUT.h)
    /usr/bin/python3 kelp/om/maps/gen_om_schema_module.py DATA.tsv OUT.cpp  (only its source)

DATA.tsv names om_<stem>.tsv; the module is written to om_<stem>_schema.h and .cpp. The rows
are checked before anything is written: every superclass and pointer class known (made earlier
in the module, a class of the meta schema, or of a module the data file uses), object ids
distinct, class property 0x1000 exactly on the classes whose object id has the high bit set,
every class's methods installed once and after its superclass's, and every ATT_ identifier at
most 31 characters and distinct.
"""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "dictionary"))
import gen_om_meta_schema as meta  # noqa: E402  (the meta schema's types, shapes and checks)

MODULES = ["om_maps.tsv", "om_basic.tsv", "om_resolve_rule.tsv"]

SETTINGS = {
    "name": True, "version": True, "marker": True, "complete_after_boot": True,
    "boot_requires": False, "init_requires": False, "methods_first": False, "uses": False,
    "initialisers": False,
}
LAYOUT = {
    "schema": (["setting", "value"], True),
    "classes": (["class", "superclass", "properties", "object_id", "table"], True),
    "attributes": (["class", "attribute", "type", "shape", "properties", "pointer_class",
                    "object_id"], True),
    "common": (["attribute"], False),
    "methods": (["action", "class", "from"], True),
}
# The module's own shapes: scalars and arrays of one variable dimension.
SHAPES = {"scalar": 0, "array [*]": 1}
# Types whose attributes may name the class they refer to.
POINTING_TYPES = {"pointer", "relation"}
HIGH_BIT = 0x80000000
# Class property of the classes whose fixed object id has the high bit set.
HIGH_ID_PROPERTY = 0x1000
MAX_IDENTIFIER = 31


def att_identifier(name, schema):
    """ATT_, the name cut from its end, __, the schema and h mod 10000, where h = h * 27 + byte
    in unsigned 32-bit arithmetic over the whole name; at most 31 characters."""
    h = 0
    for byte in name.encode("ascii"):
        h = (h * 27 + byte) & 0xFFFFFFFF
    tail = "__%s%d" % (schema, h % 10000)
    room = MAX_IDENTIFIER - len("ATT_") - len(tail)
    if room < 1:
        return None
    return "ATT_" + name[:room] + tail


class Module:
    def __init__(self, file_name, seen=()):
        self.file_name = os.path.basename(file_name)
        self.path = file_name if os.path.isabs(file_name) else os.path.join(HERE, file_name)
        # Where the module's sources go, and the include directory they are named by.
        self.out_dir = os.path.dirname(self.path)
        self.include_dir = os.path.relpath(self.out_dir, REPO).replace(os.sep, "/")
        if self.path in seen:
            sys.exit("%s: uses itself through %s" % (self.path, " -> ".join(seen)))
        stem = os.path.splitext(self.file_name)[0]
        self.stem = stem + "_schema"
        sections = meta.read_sections(self.path, LAYOUT)
        self.read_settings(sections["schema"])
        self.used = [Module(os.path.join(os.path.dirname(self.path), f), tuple(seen) + (self.path,))
                     for f in self.uses]
        self.known = self.known_classes()
        self.read_classes(sections["classes"])
        self.read_attributes(sections["attributes"])
        self.read_common(sections["common"])
        self.read_methods(sections["methods"])
        self.check_marker()
        self.check_object_ids()
        self.make_variables()

    def fail(self, line_no, message):
        meta.fail(line_no, message, self.path)

    def read_settings(self, rows):
        values = {}
        for line_no, (key, value) in rows:
            if key not in SETTINGS:
                self.fail(line_no, "unknown setting %s" % key)
            if key in values:
                self.fail(line_no, "setting %s twice" % key)
            values[key] = (line_no, value)
        for key, required in SETTINGS.items():
            if required and key not in values:
                sys.exit("%s: no setting %s" % (self.path, key))
        self.name = values["name"][1]
        if not self.name.isidentifier():
            self.fail(values["name"][0], "%r cannot name the entry points" % self.name)
        line_no, text = values["version"]
        self.version = meta.number(line_no, text, self.path)
        if not 0 <= self.version <= 999:
            self.fail(line_no, "version %d outside 0..999" % self.version)
        line_no, text = values["marker"]
        parts = text.split(" ")
        if len(parts) != 2:
            self.fail(line_no, "the marker is a class and one of its attributes")
        self.marker = (line_no, parts[0], parts[1])
        line_no, text = values["complete_after_boot"]
        if text not in ("yes", "no"):
            self.fail(line_no, "complete_after_boot is yes or no")
        self.complete_after_boot = text == "yes"
        self.requires = {}
        for key in ("boot_requires", "init_requires", "methods_first"):
            line_no, text = values.get(key, (0, ""))
            names = text.split() if text else []
            for n in names:
                if not n.isidentifier():
                    self.fail(line_no, "%r is no entry point" % n)
            self.requires[key] = names
        self.uses = values["uses"][1].split() if "uses" in values else []
        # The header that declares the class initialisers, for a module outside this folder.
        self.initialisers = values["initialisers"][1] if "initialisers" in values else None

    def known_classes(self):
        """Classes made before this module: the meta schema's and those of the modules used."""
        sections = meta.read_sections()
        _, meta_classes = meta.read_classes(sections["classes"])
        known = {name: "the meta schema" for name in meta_classes}
        for m in self.used:
            for c in m.classes:
                known[c["name"]] = m.name
            known.update(m.known)
        return known

    def read_classes(self, rows):
        self.classes = []
        self.by_name = {}
        tables = set()
        folded = {n.lower() for n in self.known}
        for line_no, (name, superclass, props, object_id, table) in rows:
            if not name.isidentifier():
                self.fail(line_no, "%r cannot name an OM_<class>_c variable" % name)
            if len(name) > 27:
                self.fail(line_no, "class name %s is longer than 27 characters" % name)
            if name.lower() in folded:
                self.fail(line_no, "class %s twice (names are found regardless of case)" % name)
            folded.add(name.lower())
            if superclass not in self.by_name and superclass not in self.known:
                self.fail(line_no, "superclass %s not made before %s" % (superclass, name))
            table_row = meta.number(line_no, table, self.path)
            if table_row in tables:
                self.fail(line_no, "class table row %d twice" % table_row)
            tables.add(table_row)
            row = dict(line=line_no, name=name, super=superclass,
                       props=meta.properties(line_no, props, self.path),
                       object_id=meta.number(line_no, object_id, self.path), table=table_row)
            self.classes.append(row)
            self.by_name[name] = row
        if tables != set(range(1, len(self.classes) + 1)):
            sys.exit("%s: the class table rows are not 1 to %d" % (self.path, len(self.classes)))
        self.class_table = sorted(self.classes, key=lambda c: c["table"])

    def read_attributes(self, rows):
        self.attributes = []
        seen = set()
        for line_no, cells in rows:
            class_name, name, type_text, shape, props, pointer_class, object_id = cells
            if class_name not in self.by_name:
                self.fail(line_no, "%s is no class of %s" % (class_name, self.name))
            if (class_name, name) in seen:
                self.fail(line_no, "%s declares %s twice" % (class_name, name))
            seen.add((class_name, name))
            if not name.isidentifier():
                self.fail(line_no, "%r cannot name an ATT_ variable" % name)
            if type_text not in meta.TYPES or type_text == "string (utf8)":
                self.fail(line_no, "unknown type %r" % type_text)
            if shape not in SHAPES:
                self.fail(line_no, "unknown shape %r" % shape)
            if pointer_class != "-":
                if type_text not in POINTING_TYPES:
                    self.fail(line_no, "a pointer class on a %s attribute" % type_text)
                if pointer_class not in self.by_name and pointer_class not in self.known:
                    self.fail(line_no, "unknown pointer class %s" % pointer_class)
            self.attributes.append(dict(
                line=line_no, cls=class_name, name=name, type=meta.TYPES[type_text],
                n_dims=SHAPES[shape], props=meta.properties(line_no, props, self.path),
                pointer=None if pointer_class == "-" else pointer_class,
                object_id=meta.number(line_no, object_id, self.path)))

    def read_common(self, rows):
        self.common = []
        own = {a["name"] for a in self.attributes}
        for line_no, (name,) in rows:
            if not name.isidentifier():
                self.fail(line_no, "%r cannot name an ATT_ variable" % name)
            if name in own or name in self.common:
                self.fail(line_no, "%s is looked up twice" % name)
            self.common.append(name)

    def read_methods(self, rows):
        self.methods = []
        installed = set()
        for line_no, (action, name, source) in rows:
            if name not in self.by_name:
                self.fail(line_no, "%s is no class of %s" % (name, self.name))
            if name in installed:
                self.fail(line_no, "the methods of %s are installed twice" % name)
            superclass = self.by_name[name]["super"]
            if superclass in self.by_name and superclass not in installed:
                self.fail(line_no, "%s gets its methods before its superclass %s" % (name, superclass))
            if action == "initialise":
                if source != "-":
                    self.fail(line_no, "an initialiser takes no class to copy from")
                source = None
            elif action == "descriptor":
                if source in self.by_name and source not in installed:
                    self.fail(line_no, "%s has no methods yet to give %s" % (source, name))
                if source not in self.by_name and source not in self.known:
                    self.fail(line_no, "unknown class %s" % source)
            else:
                self.fail(line_no, "unknown action %r" % action)
            installed.add(name)
            self.methods.append(dict(line=line_no, cls=name, source=source))
        missing = [c["name"] for c in self.classes if c["name"] not in installed]
        if missing:
            sys.exit("%s: no methods for %s" % (self.path, ", ".join(missing)))

    def check_marker(self):
        line_no, class_name, name = self.marker
        if not any(a["cls"] == class_name and a["name"] == name for a in self.attributes):
            self.fail(line_no, "the marker %s is no attribute of %s" % (name, class_name))

    def check_object_ids(self):
        owner = {}
        for row in self.classes + self.attributes:
            object_id = row["object_id"]
            what = row["name"] if "cls" not in row else "%s of %s" % (row["name"], row["cls"])
            if not 0 <= object_id <= 0xFFFFFFFF:
                self.fail(row["line"], "object id %d does not fit 32 bits" % object_id)
            if object_id != 0 and object_id in owner:
                self.fail(row["line"], "object id 0x%X already belongs to %s" % (object_id, owner[object_id]))
            owner[object_id] = what
        for c in self.classes:
            high = c["object_id"] & HIGH_BIT != 0
            if high != (c["props"] & HIGH_ID_PROPERTY != 0):
                self.fail(c["line"], "class property 0x%X goes with an object id of 0x%X and up, "
                          "and only with those" % (HIGH_ID_PROPERTY, HIGH_BIT))

    def make_variables(self):
        """One ATT_ variable per attribute name of the module, table names first."""
        self.variables = {}
        taken = {}
        for name in [a["name"] for a in self.attributes] + self.common:
            if name in self.variables:
                continue
            identifier = att_identifier(name, self.name)
            if identifier is None:
                sys.exit("%s: the schema name %s leaves no room for attribute names"
                         % (self.path, self.name))
            if identifier in taken:
                sys.exit("%s: %s and %s both make %s" % (self.path, taken[identifier], name, identifier))
            taken[identifier] = name
            self.variables[name] = identifier


PREAMBLE = [
    "// Generated by kelp/om/maps/gen_om_schema_module.py from %s/%s; do not edit.",
    "// Change the data file and run the script again.",
    "// clang-format off",
]


def preamble(m):
    return [PREAMBLE[0] % (m.include_dir, m.file_name)] + PREAMBLE[1:]


def header_text(m):
    out = preamble(m)
    w = out.append
    guard = "%s_%s_H" % (re.sub("[^A-Z0-9]", "_", m.include_dir.upper()), m.stem.upper())
    w("#ifndef " + guard)
    w("#define " + guard)
    w("")
    w("/* The built-in schema \"%s\" %d: its class and attribute ids and its four entry points. */"
      % (m.name, m.version))
    w("")
    w("#ifndef __cplusplus")
    w("#include <stdbool.h>")
    w("#endif")
    w("")
    w("#include \"kelp/om/dictionary/om_meta.h\"")
    w("#include \"kelp/zr_export.h\"")
    w("")
    w("ZR_BEGIN_C")
    w("")
    w("/* Class ids; 0 until the schema is booted, -1 after OM_init_ids when the class is absent. */")
    for c in m.class_table:
        w("extern ZR_EXPORT int %s_c;" % c["name"])
    w("")
    w("/* Attribute ids, one per attribute name (the name cut to fit 31 characters); 0 until the")
    w("   schema is ready or when the name is unknown. */")
    for name, identifier in m.variables.items():
        w("extern ZR_EXPORT int %s; /* %s */" % (identifier, name))
    w("")
    w("/* Sets every class and attribute variable from the classes and attributes of the world,")
    w("   undoably. */")
    w("ZR_EXPORT void %s_init_ids(void);" % m.name)
    w("/* The schema when it exists; otherwise makes it with its classes. */")
    w("ZR_EXPORT OM_schema_s* %s_boot_schema(void);" % m.name)
    w("/* Installs the method tables of the schema's classes; the argument is not used. */")
    w("ZR_EXPORT void %s_init_methods(bool unused);" % m.name)
    w("/* Makes the schema ready (classes, attributes, ids, methods) and returns it; a schema")
    w("   found complete is returned untouched. */")
    w("ZR_EXPORT OM_schema_s* %s_init_schema(void);" % m.name)
    w("")
    w("ZR_END_C")
    w("")
    w("#endif")
    return "\n".join(out) + "\n"


def c_unsigned(value):
    return "0x%Xu" % value if value > 9 else "%du" % value


def quoted(text):
    return "nullptr" if text is None else "\"%s\"" % text


def source_text(m):
    out = preamble(m)
    w = out.append
    w("#include \"%s/%s.h\"" % (m.include_dir, m.stem))
    w("")
    w("#include \"kelp/om/maps/om_class_init.h\"")
    if m.initialisers is not None:
        w("#include \"%s\"" % m.initialisers)
    w("#include \"kelp/om/maps/om_schema_module.h\"")
    for inc in sorted(required_headers(m)):
        w("#include \"kelp/om/maps/%s.h\"" % inc)
    w("")
    for c in m.class_table:
        w("int %s_c = 0;" % c["name"])
    w("")
    for identifier in m.variables.values():
        w("int %s = 0;" % identifier)
    w("")
    w("namespace {")
    w("")
    w("// The class table: {id variable, name, fixed object id}.")
    w("const OM__schema_class_row_s classes[] = {")
    for c in m.class_table:
        w("  {&%s_c, \"%s\", %s}," % (c["name"], c["name"], c_unsigned(c["object_id"])))
    w("};")
    w("")
    w("// The attribute table in making order: {id variable, name, class id variable, fixed object id}.")
    w("const OM__schema_attribute_row_s attributes[] = {")
    for a in m.attributes:
        w("  {&%s, \"%s\", &%s_c, %s}," % (m.variables[a["name"]], a["name"], a["cls"],
                                         c_unsigned(a["object_id"])))
    w("};")
    w("")
    w("// How the boot makes each class, in making order: {class table row, superclass, properties}.")
    w("const OM__schema_class_make_s made_classes[] = {")
    for c in m.classes:
        w("  {%d, \"%s\", 0x%X}," % (c["table"] - 1, c["super"], c["props"]))
    w("};")
    w("")
    w("// How each attribute of the attribute table is made: {type, dimensions, properties,")
    w("// pointer class}.")
    w("const OM__schema_attribute_make_s made_attributes[] = {")
    for a in m.attributes:
        w("  {%s, %d, 0x%X, %s}, /* %s */" % (a["type"], a["n_dims"], a["props"], quoted(a["pointer"]),
                                          a["name"]))
    w("};")
    w("")
    if m.common:
        w("// Ids of attribute names of other schemas.")
        w("const OM__schema_common_row_s common[] = {")
        for name in m.common:
            w("  {&%s, \"%s\"}," % (m.variables[name], name))
        w("};")
        w("")
    w("// The method tables in the order they are installed: an initialiser, or the descriptor")
    w("// of another class.")
    w("const OM__schema_method_row_s methods[] = {")
    for x in m.methods:
        if x["source"] is None:
            w("  {&%s_c, %s__init_class, nullptr}," % (x["cls"], x["cls"]))
        else:
            w("  {&%s_c, nullptr, \"%s\"}," % (x["cls"], x["source"]))
    w("};")
    w("")
    for key, signature in (("boot_requires", "void boot_requires()"),
                           ("init_requires", "void init_requires()"),
                           ("methods_first", "void methods_first()")):
        if not m.requires[key]:
            continue
        w("%s {" % signature)
        for fn in m.requires[key]:
            w("  %s(%s);" % (fn, "false" if fn.endswith("_init_methods") else ""))
        w("}")
        w("")
    w("}  // namespace")
    w("")
    marker_class, marker_name = m.marker[1], m.marker[2]
    w("const OM__schema_module_s %s = {" % module_symbol(m))
    w("    \"%s\", %d," % (m.name, m.version))
    w("    classes, %d, made_classes," % len(m.classes))
    w("    attributes, %d, made_attributes," % len(m.attributes))
    w("    %s, %d," % ("common" if m.common else "nullptr", len(m.common)))
    w("    methods, %d," % len(m.methods))
    w("    \"%s\", \"%s\", %s," % (marker_class, marker_name,
                                  "true" if m.complete_after_boot else "false"))
    w("    %s, %s, %s};" % tuple(k if m.requires[k] else "nullptr"
                                for k in ("boot_requires", "init_requires", "methods_first")))
    w("")
    w("void %s_init_ids(void) { OM__schema_module_init_ids(&%s); }" % (m.name, module_symbol(m)))
    w("OM_schema_s* %s_boot_schema(void) { return OM__schema_module_boot(&%s); }"
      % (m.name, module_symbol(m)))
    w("void %s_init_methods(bool) { OM__schema_module_init_methods(&%s); }" % (m.name, module_symbol(m)))
    w("OM_schema_s* %s_init_schema(void) { return OM__schema_module_init_schema(&%s); }"
      % (m.name, module_symbol(m)))
    return "\n".join(out) + "\n"


def required_headers(m):
    """The headers of the modules whose entry points this one runs."""
    names = {}
    for file_name in MODULES:
        if file_name != m.file_name:
            path = os.path.join(HERE, file_name)
            settings = dict(cells for _, cells in meta.read_sections(path, LAYOUT)["schema"])
            names[settings["name"]] = os.path.splitext(file_name)[0] + "_schema"
    headers = set()
    for key in ("boot_requires", "init_requires", "methods_first"):
        for fn in m.requires[key]:
            owners = [stem for name, stem in names.items()
                      if fn in ("%s_%s" % (name, e) for e in ENTRY_POINTS)]
            if not owners:
                sys.exit("%s: %s is no entry point of another schema module" % (m.path, fn))
            headers.add(owners[0])
    return headers


ENTRY_POINTS = ("init_ids", "boot_schema", "init_methods", "init_schema")


def module_symbol(m):
    return "OM__%s_module" % m.name


def main():
    args = sys.argv[1:]
    if len(args) > 2:
        sys.exit("usage: gen_om_schema_module.py [DATA.tsv [OUT.h | OUT.cpp]]")
    # A data file named without a directory is one of those beside this script.
    for file_name in ([args[0] if os.path.isabs(args[0]) else os.path.basename(args[0])]
                      if args else MODULES):
        m = Module(file_name)
        texts = {".h": header_text(m), ".cpp": source_text(m)}
        if len(args) == 2:
            suffix = os.path.splitext(args[1])[1]
            if suffix not in texts:
                sys.exit("the output's name must end in .h or .cpp: %s" % args[1])
            targets = {args[1]: texts[suffix]}
        else:
            targets = {os.path.join(m.out_dir, m.stem + s): t for s, t in texts.items()}
        for path, text in targets.items():
            with open(path, "w", encoding="ascii", newline="\n") as f:
                f.write(text)


if __name__ == "__main__":
    main()
