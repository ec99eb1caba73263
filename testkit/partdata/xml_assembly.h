// Assemblies of several part files for the XML part description: a top assembly with two
// instances of one component, a sub-assembly two levels deep, a component that is missing, one
// that fails late, an instance of a file that is never read, colour and entity overrides, and
// files whose components refer back to them.
#ifndef TESTKIT_PARTDATA_XML_ASSEMBLY_H
#define TESTKIT_PARTDATA_XML_ASSEMBLY_H

#include <map>
#include <string>

#include "testkit/partdata/partdata.h"

namespace testkit::partdata {

// Parts by leaf name, all in one directory:
//   "assy.prt"  instances 20, 21 of "comp.prt", 22 of "sub.prt", 23 of "gone.prt" (never
//               written), 24 of "late.prt", and one without a component; occurrences 40 (root),
//               41 and 42 of comp (41 with its own colour and entity overrides, 42 of set
//               "None"), 43 of sub with 44 under it (sub's instance 60 of "leaf.prt", set "NOPE"),
//               45 of an instance of "ghost.prt" (never read) with 46 under it, 47 of gone;
//   "sub.prt"   instance 60 of "leaf.prt", occurrences 70 (root) and 71;
//   "comp.prt"  bodies 1 (colour 1, with a face of colour 2), 2 (hidden), a facetted model of
//               partition 100, sub-file 2, set "MODEL", no occurrences;
//   "leaf.prt"  one body;
//   "late.prt"  a part without an occurrence partition.
std::map<std::string, Part> xml_assembly_parts();
// "cyc_a.prt" and "cyc_b.prt", each an instance of the other.
std::map<std::string, Part> xml_cycle_parts();
// Writes each part under its leaf into dir.
void write_parts(const std::string& dir, const std::map<std::string, Part>& parts);

}  // namespace testkit::partdata

#endif
