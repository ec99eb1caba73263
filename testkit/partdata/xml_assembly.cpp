/*
 * Builds small assemblies as in-memory part descriptions and then writes them as files. Helpers
 * fill in the shared shape of a part, an instance and an occurrence, and the two builders join the
 * results into maps keyed by leaf name. Files refer to each other by tag-file name and object id,
 * while links inside one part are positions in its vectors, so the order in which entries are
 * added matters. Nothing reaches the disk until such a map is passed to write_parts.
 */
#include "testkit/partdata/xml_assembly.h"

namespace testkit::partdata {

namespace {

// A reference to an object of a part file's tag file ("comp.prt O"): part files are the part
// data manager's ("RM"), under which the reader reads them, so that a reference resolves once
// the file it names is read.
omfile::FileRef rm_ref(const std::string& tag_file) {
  omfile::FileRef r = schemas::component_ref(tag_file, "");
  r.manager = "RM";
  return r;
}

// Row by row with the offsets in the fourth column: translation(100, 0, 0) puts 100 at index 3, y
// goes to index 7 and z to index 11.
schemas::Transform translation(double x, double y, double z) {
  return {1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1};
}

// A part file of the assembly: one body of that id, the colour table of six entries.
Part member(const std::string& leaf, int32_t body_id, int16_t color) {
  Part p;
  p.leaf = leaf;
  Solid b;
  b.body_id = body_id;
  // Leaves room for face entities beside their body: body 1 gets 10 and its face in comp.prt takes
  // 11.
  b.entity = 10 * body_id;
  b.color = color;
  p.solids = {b};
  p.colors = std::vector<std::optional<Rgb>>{Rgb{0, 0, 0}, Rgb{1, 0, 0},       Rgb{0, 1, 0},
                                             Rgb{0, 0, 1}, Rgb{0.5, 0.5, 0.5}, Rgb{1, 1, 0}};
  p.bodies = {{10, body_id, leaf + " body"}};
  p.uid = leaf + "-uid";
  return p;
}

// Takes the bare leaf and appends the " O" itself; direct callers of rm_ref pass the suffix.
schemas::Instance instance(const std::string& component, uint32_t sub_file_id,
                           schemas::Transform t) {
  schemas::Instance in;
  in.component = rm_ref(component + " O");
  // The component's OCC_part, the first object of its occurrence file.
  in.component_id = 2;
  in.sub_file_id = sub_file_id;
  in.transform = t;
  return in;
}

// parent and instance are positions in the same part's occurrence and instance lists, with -1 for
// none.
Occurrence occurrence(int parent, int instance, int32_t sub_file_id) {
  Occurrence o;
  o.parent = parent;
  o.instance = instance;
  o.part_reference = true;
  o.tree.sub_file_id = sub_file_id;
  return o;
}

}  // namespace

std::map<std::string, Part> xml_assembly_parts() {
  std::map<std::string, Part> parts;

  Part comp = member("comp.prt", 1, 1);
  Solid face;
  face.face = true;
  face.body_id = 1;
  face.entity = 11;
  face.color = 2;
  // Position of the owning body in comp.solids, so the order of the push_back calls below must
  // hold: body 0, face 1, hidden body 2, its face 3.
  face.owner = 0;
  face.sub_file_id = 1002;
  Solid hidden;
  hidden.body_id = 2;
  hidden.entity = 20;
  hidden.status = 3 | 64;
  hidden.color = 1;
  hidden.sub_file_id = 1004;
  Solid hidden_face;
  hidden_face.face = true;
  hidden_face.body_id = 2;
  hidden_face.entity = 21;
  hidden_face.subtype = 1;
  hidden_face.owner = 2;
  hidden_face.sub_file_id = 1005;
  comp.solids[0].sub_file_id = 1001;
  comp.solids.push_back(face);
  comp.solids.push_back(hidden);
  comp.solids.push_back(hidden_face);
  comp.bodies.push_back({10, 2, "comp.prt body 2"});
  Facet facet;
  facet.partition = 100;
  facet.topology_id = 2;
  facet.sub_file_id = 1003;
  comp.facets = {facet};
  // Repeats the facet's partition and topology_id, so change both places together.
  comp.facet_partitions = {{100, 2}};
  RefSet model;
  model.name = "MODEL";
  model.members = {{Member::Kind::solid, 0}};
  comp.refsets = {model};
  parts["comp.prt"] = comp;

  parts["leaf.prt"] = member("leaf.prt", 5, 4);

  Part sub = member("sub.prt", 3, 3);
  sub.assembly.instances = {instance("leaf.prt", 60, translation(0, 0, 10))};
  Occurrence sub_root = occurrence(-1, -1, 70);
  Occurrence sub_leaf = occurrence(0, 0, 71);
  sub_leaf.tree.referenced_part = rm_ref("leaf.prt O");
  sub_leaf.tree.referenced_part_id = 2;
  sub.occurrences.occurrences = {sub_root, sub_leaf};
  parts["sub.prt"] = sub;

  Part late = member("late.prt", 7, 1);
  late.occurrence_partition = false;
  parts["late.prt"] = late;

  Part assy = member("assy.prt", 9, 5);
  // Occurrences pick these by position, not by id: occurrence(0, 2, 43) is instance 22 of sub.prt.
  assy.assembly.instances = {instance("comp.prt", 20, translation(100, 0, 0)),
                             instance("comp.prt", 21, translation(0, 200, 0)),
                             instance("sub.prt", 22, translation(0, 0, 300)),
                             instance("gone.prt", 23, translation(0, 0, 0)),
                             instance("late.prt", 24, translation(0, 0, 0))};
  schemas::Instance empty;
  empty.sub_file_id = 25;
  // Appended last, which leaves positions 0 to 4 unchanged.
  assy.assembly.instances.push_back(empty);
  auto comp_reference = [](Occurrence& o, const std::string& leaf) {
    o.tree.referenced_part = rm_ref(leaf + " O");
    o.tree.referenced_part_id = 2;
  };
  Occurrence root = occurrence(-1, -1, 40);
  Occurrence first = occurrence(0, 0, 41);
  comp_reference(first, "comp.prt");
  first.tree.reference_set_name = "MODEL";
  first.display_flags = 1;
  first.tree.color = 2;
  first.transform = translation(100, 0, 0);
  Occurrence second = occurrence(0, 1, 42);
  comp_reference(second, "comp.prt");
  second.tree.reference_set_name = "None";
  second.transform = translation(0, 200, 0);
  Occurrence of_sub = occurrence(0, 2, 43);
  comp_reference(of_sub, "sub.prt");
  of_sub.transform = translation(0, 0, 300);
  // Its instance belongs to sub.prt, not to this part, so the position is -1 and file and id 60
  // name it instead.
  Occurrence deep = occurrence(3, -1, 44);
  deep.tree.instance_file = rm_ref("sub.prt O");
  deep.tree.instance_id = 60;
  // The reference itself is an object of the leaf's file.
  deep.tree.reference_file = rm_ref("leaf.prt O");
  deep.tree.reference_id = 2;
  deep.tree.reference_set_name = "NOPE";
  // Measured from the top assembly: 300 for sub.prt plus 10 for the leaf within it.
  deep.transform = translation(0, 0, 310);
  Occurrence ghost = occurrence(0, -1, 45);
  ghost.tree.instance_file = rm_ref("ghost.prt O");
  ghost.tree.instance_id = 5;
  Occurrence under_ghost = occurrence(5, 0, 46);
  Occurrence gone = occurrence(0, 3, 47);
  comp_reference(gone, "gone.prt");
  // Parents 3 and 5 mean of_sub and ghost here, and the entity overrides use position 1, so an
  // entry inserted earlier would shift them all.
  assy.occurrences.occurrences = {root, first, second, of_sub, deep, ghost, under_ghost, gone};
  // On occurrence 41: comp's body in colour 3, its face in colour 4, its facetted model in no
  // colour of its own, the hidden body and the face of the hidden body, which are left out.
  auto entity = [](int32_t prototype, int16_t color) {
    EntityOccurrence e;
    e.occurrence = 1;
    e.prototype_id = prototype;
    e.color = color;
    e.prototype_file = rm_ref("comp.prt R");
    return e;
  };
  // The ids are the sub_file_id values given to the solids and the facet of comp.prt; renumber
  // both together.
  assy.occurrences.entity_occurrences = {entity(1001, 3), entity(1002, 4), entity(1003, 0),
                                         entity(1004, 3), entity(1005, 3)};
  parts["assy.prt"] = assy;
  return parts;
}

std::map<std::string, Part> xml_cycle_parts() {
  std::map<std::string, Part> parts;
  // The first pair names its type so that the list's type can be deduced; the second converts to
  // it.
  for (const auto& [self, other] : {std::pair<std::string, std::string>{"cyc_a.prt", "cyc_b.prt"},
                                    {"cyc_b.prt", "cyc_a.prt"}}) {
    Part p = member(self, self == "cyc_a.prt" ? 1 : 2, 1);
    // The loop closes only through file names, so each description stays finite.
    p.assembly.instances = {instance(other, 30, translation(0, 0, 0))};
    Occurrence root = occurrence(-1, -1, 31);
    Occurrence child = occurrence(0, 0, 32);
    child.tree.referenced_part = rm_ref(other + " O");
    child.tree.referenced_part_id = 2;
    p.occurrences.occurrences = {root, child};
    parts[self] = p;
  }
  return parts;
}

void write_parts(const std::string& dir, const std::map<std::string, Part>& parts) {
  // The map key names the file, not the part's own leaf field; the builders above keep the two
  // equal.
  for (const auto& [leaf, part] : parts) partfile::write_file(dir + "/" + leaf, part_bytes(part));
}

}  // namespace testkit::partdata
