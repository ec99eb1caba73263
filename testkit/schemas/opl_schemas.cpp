/*
 * Describes four schemas as in-memory tables, writes them out as schema files, and lays out an
 * object-manager file whose records follow them. Values are given by attribute name and put into
 * the schema's own record order, so the tables decide the layout of the assembly data. In
 * assembly_file the sub-file ids and the records grow in step, one entry per object number. The
 * root record is filled in last, because it carries the next free id, known only after all other
 * objects have theirs.
 */
#include "testkit/schemas/opl_schemas.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>

namespace testkit::schemas {

using namespace testkit::omfile;

namespace {

SchemaAttribute att(std::string name, int type, uint32_t id, std::vector<int> dims = {},
                    std::string pointer_class = {}) {
  return schema_attribute(std::move(name), type, id, std::move(dims), std::move(pointer_class));
}

SchemaClass cls(std::string name, uint32_t id, std::vector<SchemaAttribute> attributes) {
  SchemaClass c;
  c.name = std::move(name);
  c.object_id = id;
  c.attributes = std::move(attributes);
  return c;
}

SchemaClass sub(SchemaClass c, std::string superclass) {
  c.superclass = std::move(superclass);
  return c;
}

Schema schema(std::string name, int32_t version, std::vector<SchemaClass> classes) {
  return make_schema(std::move(name), version, std::move(classes));
}

// The result refers into s, so the schema must outlive it. An unknown name throws instead of
// yielding an empty class.
const SchemaClass& class_of(const Schema& s, const std::string& name) {
  for (const SchemaClass& c : s.classes)
    if (c.name == name) return c;
  throw std::logic_error("no class " + name);
}

// A record from values by attribute name, in the class's record order.
std::vector<Value> record(const SchemaClass& klass,
                          std::map<std::string, std::vector<Value>> by_name) {
  std::vector<Value> out;
  // Each attribute contributes its whole value list in place: one value for a pointer, sixteen for
  // a transform. The count is not compared with dims, so the caller supplies as many values as the
  // attribute's dimensions call for. A name in the map that the class doesn't have is ignored; an
  // attribute without an entry throws.
  for (const SchemaAttribute& a : record_order(klass)) {
    auto found = by_name.find(a.name);
    if (found == by_name.end()) throw std::logic_error("no value for " + klass.name + "." + a.name);
    out.insert(out.end(), found->second.begin(), found->second.end());
  }
  return out;
}

// An empty string becomes a null reference, not a reference to a string of length zero.
Value text(const std::string& s) { return s.empty() ? ref_null() : ref_string(s); }

std::vector<Value> doubles(const Transform& t) {
  std::vector<Value> out;
  for (double v : t) out.push_back(att_double(v));
  return out;
}

}  // namespace

SchemaAttribute schema_attribute(std::string name, int type, uint32_t id, std::vector<int> dims,
                                 std::string pointer_class) {
  SchemaAttribute a;
  a.name = std::move(name);
  a.type = type;
  a.object_id = id;
  a.dims = std::move(dims);
  a.pointer_class = std::move(pointer_class);
  return a;
}

Schema make_schema(std::string name, int32_t version, std::vector<SchemaClass> classes) {
  Schema s;
  s.name = std::move(name);
  s.version = version;
  s.classes = std::move(classes);
  return s;
}

// The order of the list matters: assembly_file takes "OCC" as element 1 and "CONFG" as element 3,
// and repeats their versions, 74 and 17, in its class entries.
std::vector<Schema> opl_schemas() {
  // Ids are unique within a schema and start over in the next one. Classes step by ten and their
  // attributes count on from the class, so OCC_part is 20 and its attributes are 21 to 23; a tenth
  // attribute would run into the next class's id.
  return {
      schema("RM", 30,
             {cls("RM_part", 10, {att("entity_type_chains", kPointer, 11, {-1}, "RM_entity")}),
              cls("RM_entity", 20,
                  {att("next", kPointer, 21, {}, "RM_entity"),
                   att("first_record_area", kPointer, 22, {}, "RM_record_area"),
                   att("entity_subtype", kShort, 23), att("status", kInt, 24),
                   att("color", kShort, 25), att("layer", kShort, 26)}),
              sub(cls("RM_displayable_entity", 30, {}), "RM_entity"),
              cls("RM_record_area", 40,
                  {att("next", kPointer, 41, {}, "RM_record_area"), att("type_code", kInt, 42)}),
              sub(cls("RM_one_link_record_area", 50,
                      {att("records", kPointer, 51, {}, "OM_tagged_object")}),
                  "RM_record_area"),
              sub(cls("RM_complex_record_area", 60,
                      {att("records", kPointer, 61, {-1}, "OM_tagged_object")}),
                  "RM_record_area"),
              cls("BBOXVL", 70,
                  {att("centrd", kDouble, 71, {3}), att("corner", kDouble, 72, {3}),
                   att("orient", kDouble, 73, {9}), att("radius", kDouble, 74)})}),
      schema("OCC", 74,
             {cls("OCC_instance", 10,
                  {att("next_child", kPointer, 11, {}, "OCC_instance"),
                   att("child", kPointer, 12, {}, "OM_tagged_object"),
                   att("transform", kDouble, 13, {16}), att("name", kString, 14),
                   att("reference_set_name", kString, 15)}),
              cls("OCC_part", 20,
                  {att("children", kPointer, 21, {}, "OCC_instance"),
                   att("configuration_manager", kPointer, 22, {}, "OM_tagged_object"),
                   att("root_occurrence", kPointer, 23, {}, "OCC_part_occurrence")}),
              cls("OCC_part_occurrence", 30,
                  {att("expanded_transform", kDouble, 31, {16}), att("display_flags", kInt, 32),
                   att("first_record_area", kPointer, 33, {}, "OM_tagged_object"),
                   att("parent", kPointer, 34, {}, "OCC_part_occurrence"),
                   att("occurrence_instance", kPointer, 35, {}, "OCC_instance"),
                   att("part_reference", kPointer, 36, {}, "OCC_part_reference")}),
              cls("OCC_part_reference", 40,
                  {att("referenced_part", kPointer, 41, {}, "OM_tagged_object")}),
              cls("OCC_entity_occurrence", 50,
                  {att("prototype", kPointer, 51, {}, "OM_tagged_object"),
                   att("occurrence", kPointer, 52, {}, "OCC_part_occurrence"),
                   att("color", kShort, 53)})}),
      schema("RM_complex", 1, {cls("RM_complex_entity", 10, {att("complexity", kInt, 11)})}),
      schema("CONFG", 17,
             {cls("CONFG_instance_position_set", 10,
                  {att("instance_ids", kInt, 11, {-1}), att("transforms", kDouble, 12, {-1})}),
              cls("CONFG_configuration", 20,
                  {att("position_set", kPointer, 21, {}, "CONFG_instance_position_set")}),
              cls("CONFG_manager", 30,
                  {att("active_configuration", kPointer, 31, {}, "CONFG_configuration")}),
              cls("CONFG_component_data", 40, {att("component_flags", kInt, 41)}),
              cls("CONFG_position_cache", 50, {att("cache_state", kInt, 51)})}),
  };
}

// The directory must exist already, and files of the same names are overwritten. A failure throws
// at once, leaving the files written before it in place.
std::vector<std::string> write_opl_schemas(const std::string& dir) {
  std::vector<std::string> paths;
  for (const Schema& s : opl_schemas()) {
    const std::string path = dir + "/" + schema_file_name(s.name, s.version);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot write " + path);
    const std::string bytes = schema_file_bytes(s);
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The close comes first in the test so that the file is closed even after a short write. Its
    // result counts too, since buffered bytes may fail to reach the disk only then.
    if (std::fclose(f) != 0 || !ok) throw std::runtime_error("cannot write " + path);
    paths.push_back(path);
  }
  return paths;
}

FileRef component_ref(const std::string& name, const std::string& text) {
  FileRef r;
  // The split is at the last blank: "B.prt 2" gives name "B.prt" and revision "2", while "B.prt"
  // leaves the revision at its default. A name with a blank of its own therefore needs a revision
  // after it.
  const size_t blank = name.rfind(' ');
  r.name = blank == std::string::npos ? name : name.substr(0, blank);
  if (blank != std::string::npos) r.revision = name.substr(blank + 1);
  if (!text.empty()) {
    r.version = '1';
    r.handle = text;
  }
  return r;
}

Transform counting_transform(double first) {
  Transform t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = first + (double)i;
  return t;
}

File assembly_file(const Assembly& a) {
  // Held in a local for the whole function, because occ, confg and the classes looked up in them
  // are references into it.
  const std::vector<Schema> schemas = opl_schemas();
  const Schema& occ = schemas[1];
  const Schema& confg = schemas[3];
  File f;
  f.order = a.order;
  const auto n = static_cast<int32_t>(a.instances.size());
  const bool configured = a.positions.has_value();
  f.classes.push_back(class_entry("OM", 1, "OM_root_object", 1));
  f.classes.push_back(class_entry("OM", 1, "OM_tagged_object", 0));
  // The position of OM_tagged_object in f.classes, so the two entries above must stay first and in
  // this order.
  const int16_t tagged = 1;
  f.classes.push_back(class_entry("OCC", 74, "OCC_part", 1, tagged));
  if (n > 0) f.classes.push_back(class_entry("OCC", 74, "OCC_instance", n, tagged));
  if (configured) {
    f.classes.push_back(class_entry("CONFG", 17, "CONFG_manager", 1, tagged));
    f.classes.push_back(class_entry("CONFG", 17, "CONFG_configuration", 1, tagged));
    f.classes.push_back(class_entry("CONFG", 17, "CONFG_instance_position_set", 1, tagged));
  }
  // Object numbers: root 0, part 1, instances from 2, then the manager, configuration and set.
  const int32_t part = 1, first_instance = 2;
  // With three instances, they are objects 2 to 4, the manager is 5, the configuration 6 and the
  // set 7. The last three numbers are used only when positions are given.
  const int32_t manager = first_instance + n, configuration = manager + 1, set = manager + 2;
  std::vector<uint32_t> ids(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const uint32_t given = a.instances[static_cast<size_t>(i)].sub_file_id;
    // The default depends on the index, not on a running counter: given ids 0, 50, 0 the instances
    // get 10, 50, 12. Ids that a caller gives should stay clear of 1 and 2, used below, and of
    // these defaults.
    ids[static_cast<size_t>(i)] = given != 0 ? given : static_cast<uint32_t>(10 + i);
  }
  // External references first: their indices depend on the object count only.
  std::vector<std::optional<int32_t>> externals(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const Instance& in = a.instances[static_cast<size_t>(i)];
    if (in.component)
      externals[static_cast<size_t>(i)] = f.refer(*in.component, in.component_id, 1);
  }

  // Entry k is the id of object k, so ids must be pushed in the order of the object numbers: root,
  // part, instances, then the configuration objects.
  f.sub_file_ids.push_back(1);
  f.sub_file_ids.push_back(2);
  Root root;
  root.name = "OPL";
  root.file_head = part;
  f.returned_object = part;
  f.records.push_back({});  // the root, once the ids are known
  f.records.push_back({part, record(class_of(occ, "OCC_part"),
                                    {{"children", {index(n > 0 ? first_instance : -1)}},
                                     {"configuration_manager", {index(configured ? manager : -1)}},
                                     {"root_occurrence", {index(-1)}}})});
  // Starts at the part's id, so an assembly without instances still gets a correct next free id,
  // 3.
  uint32_t max_id = 2;
  for (int32_t i = 0; i < n; ++i) {
    const Instance& in = a.instances[static_cast<size_t>(i)];
    // Siblings are chained by object number: three instances link 2 to 3 to 4, and -1 ends the
    // chain.
    int64_t next = i + 1 < n ? first_instance + i + 1 : -1;
    // Only the last instance's link is replaced: a last_next of 0 points it back at object 2. The
    // index is not range-checked, and without instances it has no effect.
    if (i + 1 == n && a.last_next) next = first_instance + *a.last_next;
    const auto& x = externals[static_cast<size_t>(i)];
    f.sub_file_ids.push_back(static_cast<int32_t>(ids[static_cast<size_t>(i)]));
    max_id = std::max(max_id, ids[static_cast<size_t>(i)]);
    f.records.push_back(
        {first_instance + i, record(class_of(occ, "OCC_instance"),
                                    {{"next_child", {index(next)}},
                                     {"child", {x ? f.external(*x) : index(-1)}},
                                     {"transform", doubles(in.transform)},
                                     {"name", {text(in.name)}},
                                     {"reference_set_name", {text(in.reference_set_name)}}})});
  }
  if (configured) {
    std::vector<Value> instance_ids, transforms;
    for (const Position& p : *a.positions) {
      // A position names its instance by sub-file id, not by object number; an index outside the
      // instances throws std::out_of_range.
      instance_ids.push_back(
          att_int(static_cast<int32_t>(ids.at(static_cast<size_t>(p.instance)))));
      // All transforms go into one flat array, sixteen doubles per position in the order of the
      // ids, so position k starts at element 16 * k.
      for (double v : p.transform) transforms.push_back(att_double(v));
    }
    // The three configuration objects take the ids after the greatest one in use: with instances
    // 10 to 12 they get 13, 14 and 15, and the next free id is 16.
    const uint32_t base = max_id + 1;
    for (uint32_t k = 0; k < 3; ++k) f.sub_file_ids.push_back(static_cast<int32_t>(base + k));
    max_id = base + 2;
    f.records.push_back({manager, record(class_of(confg, "CONFG_manager"),
                                         {{"active_configuration", {index(configuration)}}})});
    f.records.push_back({configuration, record(class_of(confg, "CONFG_configuration"),
                                               {{"position_set", {index(set)}}})});
    // An empty position list still produces the set, with both arrays null; that differs from no
    // list at all, which leaves out all three objects.
    f.records.push_back(
        {set,
         record(class_of(confg, "CONFG_instance_position_set"),
                {{"instance_ids", {instance_ids.empty() ? ref_null() : ref_array(instance_ids)}},
                 {"transforms", {transforms.empty() ? ref_null() : ref_array(transforms)}}})});
  }
  root.next_object_id = static_cast<int32_t>(max_id + 1);
  f.records[0] = {0, root_values(root)};
  return f;
}

}  // namespace testkit::schemas
