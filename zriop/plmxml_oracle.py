#!/usr/bin/python3
"""Reads PLMXML documents of the part reader with xml.etree, independently of the library.

Checks that every id the document names by rootRefs, instanceRefs ("#" pieces and plain
lists), occurrenceRefs, primaryOccurrenceRef and partRef ("#" form) is the id of an element
of the document, and prints, one per line:
  transform <id> <16 values, row after row>   (the document holds them column after column)
  xt <location>                                (every CompoundRep)
  doc <uri>                                    (every reference into another file's document)
each document's lines after a line "document <path>". Failures are printed as "error ..." lines
and give exit status 1.
"""
import sys
import xml.etree.ElementTree as ET

DOC = "#PLMXML(ZRPrt-doc/PLMXML/PLMXML-doc/"
XT = "#PLMXML(ZRPrt-doc/XT/"


def local(tag):
    return tag.rsplit("}", 1)[-1]


def main(path):
    tree = ET.parse(path)
    ids = set()
    for e in tree.iter():
        if "id" in e.attrib:
            ids.add(e.attrib["id"])
    errors = []
    out = []

    def need(ref, where):
        if ref not in ids:
            errors.append("error %s names %r, which is no id" % (where, ref))

    def reference(value, where):
        # One piece of a reference: "#id", or a URI into another file's document.
        if value.startswith("#") and not value.startswith("#PLMXML("):
            need(value[1:], where)
        elif DOC in value:
            out.append("doc " + value)
        else:
            errors.append("error %s holds %r, which is no reference" % (where, value))

    for e in tree.iter():
        name = local(e.tag)
        a = e.attrib
        if "rootRefs" in a:
            for r in a["rootRefs"].split():
                need(r, name + " rootRefs")
        if "primaryOccurrenceRef" in a:
            need(a["primaryOccurrenceRef"], name + " primaryOccurrenceRef")
        if "occurrenceRefs" in a:
            for r in a["occurrenceRefs"].split(" "):
                need(r, name + " occurrenceRefs")
        if "instanceRefs" in a:
            for r in a["instanceRefs"].split(" "):
                if name == "Occurrence":
                    reference(r, name + " instanceRefs")
                elif r:
                    need(r, name + " instanceRefs")
        if "partRef" in a:
            reference(a["partRef"], name + " partRef")
        if "representationRefs" in a:
            reference(a["representationRefs"], name + " representationRefs")
        if name == "Representation" and "location" in a:
            out.append("zrprt " + a["location"])
        if name == "CompoundRep":
            out.append("xt " + a["location"])
            if XT not in a["location"]:
                errors.append("error CompoundRep location %r" % a["location"])
        if name == "Transform":
            values = [float(v) for v in e.text.split()]
            if len(values) != 16:
                errors.append("error Transform %s holds %d values" % (a["id"], len(values)))
                continue
            rows = [values[4 * c + r] for r in range(4) for c in range(4)]
            out.append("transform " + a["id"] + " " + " ".join(repr(v) for v in rows))
    print("document " + path)
    for line in out + errors:
        print(line)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(max(main(path) for path in sys.argv[1:]))
