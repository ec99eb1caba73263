/*
 * Builds part files for tests in memory from plain descriptions, together with the schema files
 * needed to read them. part_schemas() is the one source of class layouts: it is written out as
 * schema files or streams, and each Graph loads it to lay out its records. The object, occurrence
 * and facet builders make objects in a Graph by handle and set attributes by name. Graph::finish()
 * then turns handles into object numbers, hands out sub-file ids and emits the records, so it has
 * to come last. part_file() wraps the finished object files in partitions, the object partition
 * first, and random_part() and sample_part() supply ready descriptions.
 */
#include "testkit/partdata/partdata.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

namespace testkit::partdata {

using namespace testkit::omfile;

namespace {

SchemaAttribute att(std::string name, int type, uint32_t id, std::vector<int> dims = {},
                    std::string pointer_class = {}) {
  // Dims follow SchemaAttribute: none for a scalar, {-1} for an array of variable length, {n} for
  // a fixed one. defaults() and the setters below depend on this distinction.
  return schemas::schema_attribute(std::move(name), type, id, std::move(dims),
                                   std::move(pointer_class));
}

// A class of the schema, or (superclass_schema given) one deriving from a class of another.
SchemaClass cls(std::string name, uint32_t id, std::vector<SchemaAttribute> attributes,
                std::string superclass = "OM_tagged_object", std::string superclass_schema = "OM",
                int32_t superclass_version = 1) {
  SchemaClass c;
  c.name = std::move(name);
  c.object_id = id;
  c.attributes = std::move(attributes);
  c.superclass = std::move(superclass);
  c.superclass_schema = std::move(superclass_schema);
  c.superclass_schema_version = superclass_version;
  return c;
}

Schema schema(std::string name, int32_t version, std::vector<SchemaClass> classes) {
  return schemas::make_schema(std::move(name), version, std::move(classes));
}

// The solid classes, under the current names or (old) those of ES_solids 8.
std::vector<SchemaClass> solid_classes(bool old) {
  const std::string base = old ? "ES_korvadine" : "SOLID";
  const std::string body = old ? "ES_solid_body" : "SOLID_body";
  const std::string face = old ? "ES_solid_face" : "SOLID_face";
  // The superclass schema passed for the classes derived from base is a placeholder.
  // own_superclasses() fills in the real schema and version once the schema is complete, which is
  // why one list can serve ES_solids 8 and both SOLID versions.
  return {cls(base, 10, {att("kernel_tag", kKiTag, 11)}, "RM_displayable_entity", "RM", 30),
          cls(old ? "ES_solid_element" : "SOLID_subbody", 20, {}, base, ""),
          cls(old ? "ES_solid_edge" : "SOLID_edge", 30, {}, base, ""),
          cls(face, 40, {att("owning_body", kPointer, 41, {}, body)}, base, ""),
          cls(body, 50, {att("faces", kPointer, 51, {-1}, face)}, base, "")};
}

// Model data: the three counts and the topologies that use them; the coordinate and normal
// arrays are in the float and double subclasses.
SchemaClass facet_model_data_class() {
  return cls("FACET_model_data", 30,
             {att("num_vertices", kInt, 31), att("num_normals", kInt, 32),
              att("num_parameters", kInt, 33),
              att("topologies", kPointer, 34, {}, "OM_tagged_object")});
}

// The array attributes take the two ids after the class's own: class 40 has 41 and 42, class 50
// has 51 and 52. Keep these free when adding classes to FACET.
SchemaClass model_data_class(const std::string& name, uint32_t id, int type) {
  return cls(name, id,
             {att("vertex_coordinates", type, id + 1, {-1}),
              att("normal_components", type, id + 2, {-1})},
             "FACET_model_data", "");
}

// The attributes of a topology that the reader does not use, one of each kind a topology
// holds, with object ids from `first`.
std::vector<SchemaAttribute> other_topology_attributes(uint32_t first) {
  const char* const logicals[] = {"generated_from_solid", "specify_convex_facets",
                                  "specify_parameters",   "specify_view_direction",
                                  "draw_all_facet_edges", "split_near_inflect"};
  const char* const per_face_reals[] = {"plane_equations", "occurrence_plane_equations",
                                        "face_bboxes"};
  const char* const functions[] = {"ignore_holes_func", "process_edges_func", "calc_color_func"};
  const char* const pointers[] = {"surface_data", "calc_color_data", "transient_data",
                                  "additional_data"};
  // Ids are handed out in list order, and braced initialisers are evaluated left to right, so the
  // order of the entries is part of the result. The 21 attributes take first to first + 20: from
  // 300, name is 300, rm_topology 304, the logicals 305 to 310, the reals 311 to 313, the
  // functions 314 to 316 and the pointers 317 to 320. Inserting an entry shifts every later id,
  // and ids are what identify attributes across versions.
  uint32_t id = first;
  std::vector<SchemaAttribute> out{
      att("name", kString, id++), att("face_tag_info", kInt, id++, {-1}),
      att("face_facet_display_props", kInt, id++, {-1}),
      att("silh_view_direction", kDouble, id++, {3}), att("rm_topology", kTag, id++)};
  for (const char* n : logicals) out.push_back(att(n, kLogical, id++));
  for (const char* n : per_face_reals) out.push_back(att(n, kDouble, id++, {-1}));
  for (const char* n : functions) out.push_back(att(n, kFunction, id++));
  for (const char* n : pointers) out.push_back(att(n, kPointer, id++, {}, "OM_tagged_object"));
  return out;
}

std::vector<SchemaAttribute> with(std::vector<SchemaAttribute> a,
                                  const std::vector<SchemaAttribute>& more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// A topology whose index arrays hold entries of the type (int or short). The 32-bit one keeps
// the object ids its index arrays had since FACET 12, which the move from FACET 11 maps to, and
// the ids of its other attributes since FACET 11.
SchemaClass topology_class(const std::string& name, uint32_t id, int type) {
  // For the int class with id 60 the plain attributes get 61 to 63 and 69 to 71, the five mapped
  // arrays 2152 to 2160 and the rest 300 to 320. The short class with id 80 counts straight
  // through from 81 to 91 and takes 400 to 420 for the rest, so the two classes share no attribute
  // id within FACET 23.
  const bool wide = type == kInt;
  return cls(name, id,
             with({att("number_of_faces", kInt, id + 1), att("number_of_facets", kInt, id + 2),
                   att("num_vertices_per_facet", kInt, id + 3, {-1}),
                   att("vertex_indices", type, wide ? 2152 : id + 4, {-1}),
                   att("normal_indices", type, wide ? 2154 : id + 5, {-1}),
                   att("cw_faces_at_vertex_indices", type, wide ? 2156 : id + 6, {-1}),
                   att("param_indices", type, wide ? 2158 : id + 7, {-1}),
                   att("face_facet_info", kInt, wide ? 2160 : id + 8, {-1}),
                   att("tolerances", kDouble, id + 9, {4}),
                   att("model", kPointer, id + 10, {}, "FACET_model_data"),
                   att("next_topology", kPointer, id + 11, {}, "OM_tagged_object")},
                  other_topology_attributes(wide ? 300 : 400)));
}

// The old topology of FACET 11 and its renumbered successor of FACET 12: the five index arrays
// carry the object ids that the move from one to the other maps.
SchemaClass old_topology_class(const std::string& name, uint32_t id, bool twelve) {
  // The pairs are 2106 to 2152, 2108 to 2154, 2107 to 2156, 2109 to 2158 and 2112 to 2160. The old
  // ids do not ascend in attribute order: normal_indices is 2108 and cw_faces_at_vertex_indices
  // 2107, so they must not be tidied into a sequence.
  const uint32_t vertex = twelve ? 2152 : 2106, normal = twelve ? 2154 : 2108,
                 cw = twelve ? 2156 : 2107, param = twelve ? 2158 : 2109,
                 faces = twelve ? 2160 : 2112;
  // With twelve set and id 60 this gives the same attributes and ids as topology_class() does for
  // the int type, so FACET 12 and 23 agree on them. A change to one list belongs in the other too.
  return cls(
      name, id,
      with({att("number_of_faces", kInt, id + 1), att("number_of_facets", kInt, id + 2),
            att("num_vertices_per_facet", kInt, id + 3, {-1}),
            att("vertex_indices", kInt, vertex, {-1}), att("normal_indices", kInt, normal, {-1}),
            att("cw_faces_at_vertex_indices", kInt, cw, {-1}),
            att("param_indices", kInt, param, {-1}), att("face_facet_info", kInt, faces, {-1}),
            att("tolerances", kDouble, id + 9, {4}),
            att("model", kPointer, id + 10, {}, "FACET_model_data"),
            att("next_topology", kPointer, id + 11, {}, "OM_tagged_object")},
           other_topology_attributes(300)));
}

// FACET 11 and 12: model data as in 23, and one 32-bit topology class.
Schema old_facet_schema(int32_t version) {
  // The topology keeps class id 60 under both names, so the class is still the same one after its
  // renaming between 11 and 12. Any version but 11 gets the layout of 12.
  return schema("FACET", version,
                {facet_model_data_class(), model_data_class("FACET_float_model_data", 40, kFloat),
                 model_data_class("FACET_double_model_data", 50, kDouble),
                 version == 11 ? old_topology_class("FACET_topology_data", 60, false)
                               : old_topology_class("FACET_int_topology_data", 60, true)});
}

// ES_base 11 and both REFSET versions use this one definition, so the class has object id 10 in
// each of them.
SchemaClass refset_class() { return cls("ES_base_reference_set", 10, {}, "RM_entity", "RM", 30); }

// A superclass that is a class of the schema is named with the schema (the schema-file builder
// finds it by name alone).
void own_superclasses(Schema& s) {
  // The match is by name within one schema. A superclass found there overrides whatever schema was
  // given, while one not found, such as RM_entity of RM 30, keeps its explicit reference. A schema
  // must therefore not declare a class with the same name as a foreign superclass it derives from.
  for (SchemaClass& c : s.classes)
    for (const SchemaClass& other : s.classes)
      if (other.name == c.superclass)
        c.superclass_schema = s.name, c.superclass_schema_version = s.version;
}

// The occurrence tree of OCC 74's part occurrences: children in order, the reference set, the
// occurrence's own colour and its entity occurrences.
void add_occurrence_tree_attributes(std::vector<Schema>& schemas) {
  // The attributes are appended to the declaration list only; where they land in a record is
  // decided by record_order(). occurrence_file() sets all five, and record_of() throws if a set
  // attribute is not in the class.
  for (Schema& s : schemas) {
    if (s.name != "OCC" || s.version != 74) continue;
    for (SchemaClass& c : s.classes)
      if (c.name == "OCC_part_occurrence") {
        // The tree is a first-child and next-sibling list: children holds one reference to the
        // first child, and next_child leads from each child to the following one.
        c.attributes.push_back(att("children", kPointer, 130, {}, "OCC_part_occurrence"));
        c.attributes.push_back(att("next_child", kPointer, 131, {}, "OCC_part_occurrence"));
        c.attributes.push_back(att("reference_set_name", kString, 132));
        c.attributes.push_back(att("color", kShort, 133));
        c.attributes.push_back(
            att("entity_occurrences", kPointer, 134, {-1}, "OCC_entity_occurrence"));
      }
  }
}

}  // namespace

std::vector<Schema> part_schemas() {
  // The opl schemas come first and are extended in place. schema_of() returns the first match of
  // name and version, so a schema added below under a name and version already in the list would
  // not be found by Graph.
  std::vector<Schema> out = schemas::opl_schemas();
  add_occurrence_tree_attributes(out);
  out.push_back(schema("ES_solids", 10,
                       {cls("ES_part_attribute", 10,
                            {att("title", kUtf8String, 11), att("value", kUtf8String, 12)})}));
  out.push_back(schema("ES_solids", 8, solid_classes(true)));
  out.push_back(schema("ES_base", 11, {refset_class()}));
  out.push_back(schema("REFSET", 1, {refset_class()}));
  // REFSET 2 is the version object_file() uses for reference sets and for their NAMREC names.
  // REFSET 1 has no NAMREC, so a named set cannot be built from it alone.
  out.push_back(
      schema("REFSET", 2, {refset_class(), cls("NAMREC", 20, {att("name", kString, 21)})}));
  // One class that nothing reads: a schema without classes never counts as current, so each
  // read of a part's data would read its file again, and a second read under one mark fails.
  out.push_back(schema("ASSY", 1, {cls("ASSY_data", 10, {att("assy_flags", kInt, 11)})}));
  out.push_back(schema("SOLID", 1, solid_classes(false)));
  out.push_back(schema("SOLID", 4, solid_classes(false)));
  out.push_back(
      schema("FACET", 23,
             {cls("FACET_model", 10, {att("facet_topology", kPointer, 11, {}, "OM_tagged_object")},
                  "RM_displayable_entity", "RM", 30),
              cls("FACET_topology", 20, {}, "FACET_model", ""), facet_model_data_class(),
              model_data_class("FACET_float_model_data", 40, kFloat),
              model_data_class("FACET_double_model_data", 50, kDouble),
              topology_class("FACET_int_topology_data", 60, kInt),
              topology_class("FACET_short_topology_data", 80, kShort)}));
  out.push_back(old_facet_schema(11));
  out.push_back(old_facet_schema(12));
  out.push_back(schema(
      "COLOR", 1,
      {cls("CLRDEF", 10,
           {att("red", kDouble, 11), att("green", kDouble, 12), att("blue", kDouble, 13)})}));
  // This pass runs after the last schema is added, so that it covers the opl schemas as well. Both
  // the schema files and Graph need its result: Graph::entry() follows superclass_schema to find
  // parents, and defaults() recognises a string attribute by kString alone.
  for (Schema& s : out) {
    own_superclasses(s);
    // A schema file of an empty class list is refused by nobody, but the utf8 property goes
    // with the type: the builder expects strings with the property.
    for (SchemaClass& c : s.classes)
      for (SchemaAttribute& a : c.attributes)
        if (a.type == kUtf8String) a.type = kString, a.properties |= kUtf8Property;
  }
  return out;
}

std::vector<std::string> write_part_schemas(const std::string& dir) {
  std::vector<std::string> paths;
  for (const Schema& s : part_schemas()) {
    // The name is formed from schema and version, for example facet_23.om_sch for FACET 23, so
    // each pair of name and version needs to occur once in the list to get a file of its own.
    const std::string path = dir + "/" + schema_file_name(s.name, s.version);
    partfile::write_file(path, schema_file_bytes(s));
    paths.push_back(path);
  }
  return paths;
}

std::vector<std::pair<std::string, std::string>> part_schema_streams() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Schema& s : part_schemas()) {
    // The path has the storage/stream form that write_compound() demands, with exactly one slash.
    // SOLID 1 and SOLID 4 become "solid/1" and "solid/4", two streams of one storage.
    std::string storage = s.name;
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char may hold.
    std::transform(storage.begin(), storage.end(), storage.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    out.emplace_back(storage + "/" + std::to_string(s.version), schema_file_bytes(s));
  }
  return out;
}

namespace {

// An object file built as a graph: objects are made by class and refer to each other by
// handle; numbering (grouped by class-table entry, as the file's counts require), sub-file ids
// and the records are worked out at the end.
class Graph {
 public:
  // The four OM entries must be made first and in this order. finish() counts the root in entry 0
  // and names entries 2 and 3 as the classes of the save trail, and entry 1 is the parent that the
  // chains of superclasses lead to.
  explicit Graph(ByteOrder order) : schemas_(part_schemas()) {
    file_.order = order;
    entry("OM", 1, "OM_root_object");
    entry("OM", 1, "OM_tagged_object");
    entry("OM", 1, "OM_save_audit_trail");
    entry("OM", 1, "OM_save_audit_trail_entry");
  }

  // A new object of the class; its attributes hold defaults until set.
  int make(const std::string& schema, int32_t version, const std::string& name) {
    // The handle is the position in objects_, in order of making, and stays valid because objects
    // are never removed. It is not the object number in the file, which is known only in finish().
    objects_.push_back({entry(schema, version, name), {}});
    return static_cast<int>(objects_.size()) - 1;
  }
  void set(int h, const std::string& attribute, std::vector<Value> values) {
    // The list replaces an earlier one for the same attribute. A fixed array takes one value per
    // element, such as 16 for a transform, while a string or variable array takes a single
    // reference value. The attribute name is not checked here but in record_of(), when the object
    // is written. A handle out of range throws from at().
    objects_.at(static_cast<size_t>(h)).values[attribute] = std::move(values);
  }
  // A reference to object h, or none for -1.
  static Value ref(int h) { return index(h < 0 ? -1 : h); }
  // A reference to object sub_file_id of another file.
  Value external(const FileRef& file, int32_t sub_file_id) {
    // Where external references are numbered depends on the final object count, so the position k
    // that refer() returns is parked as kExternal - k until finish(). With k = 2 this stores
    // -1002, and in a file of 10 objects finish() turns it into 12.
    return index(kExternal - file_.refer(file, sub_file_id, 1));
  }

  // Call this once per graph: it adds to the class counts and appends to the records of file_, so
  // a second call would add everything again. The parameter top is the handle of the object that
  // becomes both file head and returned object.
  File finish(int top, const Root& root_description) {
    // Objects grouped by entry, in the order made within an entry; the root first.
    std::vector<int> order(objects_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    // Objects of one class have to be adjacent, as a class entry holds only their count. The
    // stable sort keeps the order of making within a class, so the output is the same each time.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
      return objects_[static_cast<size_t>(a)].entry < objects_[static_cast<size_t>(b)].entry;
    });
    // Maps a handle to its object number, counting from 1 because the root is object 0. If A and C
    // are of entry 5 and B of entry 4, made in the order A, B, C, the numbers are B = 1, A = 2 and
    // C = 3.
    std::vector<int64_t> number(objects_.size());
    for (size_t i = 0; i < order.size(); ++i)
      number[static_cast<size_t>(order[i])] = static_cast<int64_t>(i) + 1;
    // The counts have to be in place before the object total n is read from the file below, since
    // external references are numbered from n.
    for (const Object& o : objects_) ++file_.classes[static_cast<size_t>(o.entry)].count;
    file_.classes[0].count = 1;
    const int64_t n = file_.objects();
    // Rewrites handles into object numbers and parked external references into n + k, going down
    // into the elements of arrays. A null reference of -1 matches neither branch and stays as it
    // is. The std::function type is needed for the lambda to call itself.
    std::function<void(Value&)> renumber = [&](Value& v) {
      if (v.kind == Value::Kind::index) {
        if (v.number <= kExternal)
          v.number = n + (kExternal - v.number);
        else if (v.number >= 0)
          v.number = number.at(static_cast<size_t>(v.number));
      }
      for (Value& nested : v.nested) renumber(nested);
    };
    Root root = root_description;
    root.file_head = number.at(static_cast<size_t>(top));
    // These are the positions of OM_save_audit_trail and OM_save_audit_trail_entry in the class
    // table, fixed by the constructor's order.
    root.trail_class = 2;
    root.entry_class = 3;
    // Ids handed out in order run from 2, behind the root's 1, to the object count + 1. The
    // maximum therefore starts there and rises if a larger id was given explicitly.
    int32_t max_id = static_cast<int32_t>(objects_.size()) + 1;
    for (const Object& o : objects_) max_id = std::max(max_id, o.sub_file_id);
    // An object numbered in order whose number another was given takes one after them all.
    std::set<int32_t> given;
    for (const Object& o : objects_)
      if (o.sub_file_id != 0) given.insert(o.sub_file_id);
    // Spare ids start above both the ordered range and the given ids, so they collide with
    // neither. Suppose three objects where only the third has an id, 2. Then max_id is 4 and spare
    // 5; the first object's ordered id 2 is taken, so it gets 5, the second gets 3 and the third
    // keeps 2.
    int32_t spare = max_id + 1;
    int32_t clashes = 0;
    for (size_t i = 0; i < order.size(); ++i)
      if (objects_[static_cast<size_t>(order[i])].sub_file_id == 0 &&
          given.count(static_cast<int32_t>(i) + 2) != 0)
        ++clashes;
    // The clashes are counted ahead of the loop that assigns spares because the root record, which
    // holds this number, is written first. In the example above it is 4 + 1 + 1 = 6, the first id
    // nobody has. The condition used for counting must stay the same as the one that takes a
    // spare.
    root.next_object_id = max_id + 1 + clashes;
    file_.returned_object = static_cast<int32_t>(root.file_head);
    // sub_file_ids and records are filled side by side in object number order, the root at
    // position 0, so entry i of both belongs to object i.
    file_.sub_file_ids.push_back(1);
    file_.records.push_back({0, root_values(root)});
    for (size_t i = 0; i < order.size(); ++i) {
      Object& o = objects_[static_cast<size_t>(order[i])];
      // record_of() returns a fresh list, so renumbering changes the copy and leaves the handles
      // stored in the object untouched.
      std::vector<Value> values = record_of(o);
      for (Value& v : values) renumber(v);
      int32_t id = o.sub_file_id;
      if (id == 0) id = given.count(static_cast<int32_t>(i) + 2) == 0 ? static_cast<int32_t>(i) + 2
                                                                       : spare++;
      file_.sub_file_ids.push_back(id);
      file_.records.push_back({static_cast<int32_t>(i) + 1, std::move(values)});
    }
    return file_;
  }

  // An id of 0 means none given. Given ids must differ from each other and from the root's 1:
  // finish() only moves its own ordered ids out of their way and does not compare given ones.
  void give_sub_file_id(int h, int32_t id) { objects_.at(static_cast<size_t>(h)).sub_file_id = id; }

 private:
  // Splits the range of index values: 0 and up are handles, -1 is null, and -1000 and below are
  // external references. It must stay below -1 so that a null is never taken for an external
  // reference.
  static constexpr int64_t kExternal = -1000;
  // The values are keyed by attribute name and hold only what was set; everything else comes from
  // defaults() when the record is made.
  struct Object {
    int entry;
    std::map<std::string, std::vector<Value>> values;
    int32_t sub_file_id = 0;
  };
  // Entry i describes file_.classes[i]. Its klass points into schemas_, so that vector must not
  // change after construction and a Graph must not be copied, and it is null for OM classes, whose
  // attributes are not laid out here.
  struct Entry {
    const Schema* schema;
    const SchemaClass* klass;
  };

  const Schema& schema_of(const std::string& name, int32_t version) const {
    for (const Schema& s : schemas_)
      if (s.name == name && s.version == version) return s;
    // The version has to match exactly. Asking for one that part_schemas() does not hold, such as
    // SOLID 8, is a mistake in the builder and throws.
    throw std::logic_error("no schema " + name + " " + std::to_string(version));
  }

  // The class-table entry of the class, its superclasses' entries first.
  int entry(const std::string& schema, int32_t version, const std::string& name) {
    // An entry is shared by all objects of the same schema, version and class, so repeated make()
    // calls only look it up.
    for (size_t i = 0; i < file_.classes.size(); ++i) {
      const ClassEntry& e = file_.classes[i];
      if (e.schema == schema && e.version == version && e.name == name) return static_cast<int>(i);
    }
    int16_t parent = -1;
    const SchemaClass* klass = nullptr;
    if (schema != "OM") {
      const Schema& s = schema_of(schema, version);
      for (const SchemaClass& c : s.classes)
        if (c.name == name) klass = &c;
      if (klass == nullptr) throw std::logic_error("no class " + name);
      // The recursion enters the parent before the class is appended, so a parent's index is
      // always lower than its child's. SOLID_body of SOLID 4 first enters SOLID, which first
      // enters RM_displayable_entity of RM 30. The recursion ends at an OM class, whose parent is
      // -1.
      parent = static_cast<int16_t>(
          entry(klass->superclass_schema, klass->superclass_schema_version, klass->superclass));
    }
    // Both vectors grow together here and nowhere else, which keeps their indexes equal.
    file_.classes.push_back(class_entry(schema, version, name, 0, parent));
    entries_.push_back({nullptr, klass});
    return static_cast<int>(file_.classes.size()) - 1;
  }

  static std::vector<Value> defaults(const SchemaAttribute& a) {
    // Variable arrays and strings are stored as one reference, so their default is a single null
    // whatever the element type. This test must precede the multiplication below, where a length
    // of -1 would give a huge count.
    if (!a.dims.empty() && a.dims[0] < 0) return {ref_null()};
    if (a.type == kString) return {ref_null()};
    // A scalar has no dims, so the product stays 1; dims of {3} give three values. The record has
    // to hold every element of a fixed array even when nothing was set.
    size_t n = 1;
    for (int d : a.dims) n *= static_cast<size_t>(d);
    Value v;
    switch (a.type) {
      case kPointer:
        v = index(-1);
        break;
      case kShort:
        v = att_short(0);
        break;
      case kDouble:
        v = att_double(0);
        break;
      case kFloat:
        v = f32(0);
        break;
      case kKiTag:
        v = kernel_tag(0, 0, 0);
        break;
      case kLogical:
        v = i8(0);
        break;
      case kTag:
        // A tag is written as an object reference, so its default is a null reference;
        // set_other_attributes() sets rm_topology in the same form.
        v = index(-1);
        break;
      case kFunction:
        v = function("");
        break;
      default:
        v = att_int(0);
        break;
    }
    return std::vector<Value>(n, v);
  }

  // The record: the stored attributes of the superclasses, outermost first, then the class's.
  std::vector<Value> record_of(const Object& o) {
    // Collects the classes from the object's own up to the last one below OM and walks them
    // backwards. For a SOLID_face this puts the RM attributes first, then kernel_tag from SOLID,
    // then owning_body.
    std::vector<const SchemaClass*> chain;
    for (int e = o.entry; e >= 0 && entries_[static_cast<size_t>(e)].klass != nullptr;
         e = file_.classes[static_cast<size_t>(e)].parent)
      chain.push_back(entries_[static_cast<size_t>(e)].klass);
    std::vector<Value> out;
    size_t used = 0;
    for (auto c = chain.rbegin(); c != chain.rend(); ++c)
      for (const SchemaAttribute& a : record_order(**c)) {
        auto given = o.values.find(a.name);
        // The given values are copied as they are, with no check of count or type against the
        // attribute. A wrong number of values would shift all that follows in the record.
        const std::vector<Value> v = given != o.values.end() ? given->second : defaults(a);
        used += given != o.values.end() ? 1 : 0;
        out.insert(out.end(), v.begin(), v.end());
      }
    // Each set attribute must be used exactly once. A misspelt name, one of another class or an
    // optional attribute, which record_order() leaves out, makes the counts differ and throws
    // instead of being dropped silently.
    if (used != o.values.size()) {
      std::string names;
      for (const auto& v : o.values) names += " " + v.first;
      throw std::logic_error("a value for an attribute that " +
                             file_.classes[static_cast<size_t>(o.entry)].name + " lacks among" +
                             names);
    }
    return out;
  }

  std::vector<Schema> schemas_;
  File file_;
  std::vector<Object> objects_;
  std::vector<Entry> entries_;
};

// Entities of a chain, linked in a ring through `next` (or a damaged one).
void link_chain(Graph& g, const std::vector<int>& entities, std::optional<int> loop_to) {
  // The last entity links back to the first, so a chain of one links to itself. loop_to is a
  // position in the list that replaces this target: with two entities and loop_to 1 the links are
  // 0 to 1 and 1 to 1, and a reader waiting to come back to the head never does.
  for (size_t i = 0; i < entities.size(); ++i) {
    int next = i + 1 < entities.size() ? entities[i + 1] : entities[0];
    if (i + 1 == entities.size() && loop_to) next = entities.at(static_cast<size_t>(*loop_to));
    g.set(entities[i], "next", {Graph::ref(next)});
  }
}

// Record areas on an entity, chained by `next`.
void attach_areas(Graph& g, int entity, const std::vector<int>& areas) {
  // Unlike entity chains, area chains end in a null reference. Since this overwrites next on every
  // area, a deliberate change to a link has to follow this call.
  for (size_t i = 0; i < areas.size(); ++i)
    g.set(areas[i], "next", {Graph::ref(i + 1 < areas.size() ? areas[i + 1] : -1)});
  g.set(entity, "first_record_area", {Graph::ref(areas.empty() ? -1 : areas[0])});
}

int one_link_area(Graph& g, int32_t type, int record) {
  const int a = g.make("RM", 30, "RM_one_link_record_area");
  g.set(a, "type_code", {att_int(type)});
  // Here records is a single reference, not an array; -1 gives an area without a record.
  g.set(a, "records", {Graph::ref(record)});
  return a;
}

int complex_area(Graph& g, int32_t type, const std::vector<int>& records) {
  const int a = g.make("RM", 30, "RM_complex_record_area");
  g.set(a, "type_code", {att_int(type)});
  // Elements of -1 are kept as null references, so positions survive: an undefined colour or a
  // null member still takes its place. Only a list with no elements at all becomes a null array.
  std::vector<Value> elements;
  for (int r : records) elements.push_back(Graph::ref(r));
  g.set(a, "records", {elements.empty() ? ref_null() : ref_array(elements)});
  return a;
}

std::vector<Value> doubles(const double* v, size_t n) {
  // The values go into the record one after another, as a fixed array needs. The pointer must have
  // n elements, and n must be the attribute's declared length.
  std::vector<Value> out;
  for (size_t i = 0; i < n; ++i) out.push_back(att_double(v[i]));
  return out;
}

int box_record(Graph& g, const Box& b) {
  const int r = g.make("RM", 30, "BBOXVL");
  g.set(r, "centrd", doubles(b.centre.data(), 3));
  // The corner attribute takes the half sizes of the box, measured from the centre, not a point in
  // part coordinates.
  g.set(r, "corner", doubles(b.half.data(), 3));
  g.set(r, "orient", doubles(b.orient.data(), 9));
  g.set(r, "radius", {att_double(b.radius)});
  return r;
}

void entity_values(Graph& g, int h, int16_t subtype, int32_t status, int16_t color, int16_t layer) {
  g.set(h, "entity_subtype", {att_short(subtype)});
  g.set(h, "status", {att_int(status)});
  g.set(h, "color", {att_short(color)});
  g.set(h, "layer", {att_short(layer)});
}

FileRef file_of(const std::string& leaf, const std::string& suffix) {
  // Only name and revision are set. The revision tells the partitions of one part apart: "F" and
  // the partition id for facet data, "R" for the prototypes of entity occurrences.
  FileRef r;
  r.name = leaf;
  r.revision = suffix;
  return r;
}

}  // namespace

File object_file(const Part& p) {
  Graph g(p.order);
  const int rm = g.make("RM", 30, "RM_part");
  // Chain number to the handles of its entities, in order. A list appears only when something is
  // pushed to it, so no list in the map is empty and taking its front below is valid.
  std::map<int, std::vector<int>> chains;

  // Solids.
  std::vector<int> solid(p.solids.size());
  const std::string ss = p.old_solids ? "ES_solids" : "SOLID";
  const int32_t sv = p.old_solids ? 8 : 4;
  for (size_t i = 0; i < p.solids.size(); ++i) {
    const Solid& s = p.solids[i];
    // All solids are made before any is filled in, because bodies refer to faces and faces to
    // bodies regardless of which comes first in the description.
    solid[i] = g.make(ss, sv,
                      s.face ? (p.old_solids ? "ES_solid_face" : "SOLID_face")
                             : (p.old_solids ? "ES_solid_body" : "SOLID_body"));
    if (s.sub_file_id != 0) g.give_sub_file_id(solid[i], s.sub_file_id);
  }
  for (size_t i = 0; i < p.solids.size(); ++i) {
    const Solid& s = p.solids[i];
    // A negative entity_type means the usual kernel type for a face or body. Zero counts as given
    // and is written as it is, which random_part() uses for odd tags.
    const int16_t type = s.entity_type >= 0 ? s.entity_type : (s.face ? kKernelFace : kKernelBody);
    entity_values(g, solid[i], s.subtype, s.status, s.color, s.layer);
    g.set(solid[i], "kernel_tag", {kernel_tag(s.body_id, s.entity, type)});
    // The owner is a position in p.solids, not a body id, with -1 for none. A position past the
    // end throws.
    if (s.face) {
      g.set(solid[i], "owning_body",
            {Graph::ref(s.owner < 0 ? -1 : solid.at(static_cast<size_t>(s.owner)))});
    } else {
      // The two directions are described separately: a face with in_face_set false still names its
      // owner, but the owner's list omits it. In sample_part() solid 0 lists faces 1 and 2, and
      // solid 3 has none and gets a null array.
      std::vector<Value> faces;
      for (size_t f = 0; f < p.solids.size(); ++f)
        if (p.solids[f].face && p.solids[f].owner == static_cast<int>(i) && p.solids[f].in_face_set)
          faces.push_back(Graph::ref(solid[f]));
      g.set(solid[i], "faces", {faces.empty() ? ref_null() : ref_array(faces)});
    }
  }

  // Colour table.
  if (p.colors) {
    const int table = g.make("RM", 30, "RM_entity");
    // The position in this list is the colour number that entities use, so a colour that is not
    // defined has to leave a null behind and not be skipped.
    std::vector<int> defs;
    for (const std::optional<Rgb>& c : *p.colors) {
      if (!c) {
        defs.push_back(-1);
        continue;
      }
      const int d = g.make("COLOR", 1, "CLRDEF");
      g.set(d, "red", {att_double(c->red)});
      g.set(d, "green", {att_double(c->green)});
      g.set(d, "blue", {att_double(c->blue)});
      defs.push_back(d);
    }
    if (p.area_loop) {
      // Two areas before the colours; the second links to itself, so the chain never comes
      // back to its head nor ends.
      const int first = one_link_area(g, 1, -1), second = one_link_area(g, 1, -1);
      attach_areas(g, table, {first, second});
      // This has to follow attach_areas(), which has just ended the chain with a null here.
      g.set(second, "next", {Graph::ref(second)});
      // The colours are still made, but no link leads to this area, so following the chain from
      // the table cannot reach them.
      complex_area(g, kColorArea, defs);
    } else {
      attach_areas(g, table, {complex_area(g, kColorArea, defs)});
    }
    chains[kColorChain].push_back(table);
  }

  // The part entity: box and attributes.
  if (p.box || p.attributes) {
    // The entity exists if either part is present. An empty but present attribute list still gets
    // its area, with no records in it, which differs from having no attributes at all.
    const int entity = g.make("RM", 30, "RM_entity");
    std::vector<int> areas;
    if (p.box) areas.push_back(one_link_area(g, kBoxArea, box_record(g, *p.box)));
    if (p.attributes) {
      std::vector<int> records;
      for (const Attribute& a : *p.attributes) {
        const int r = g.make("ES_solids", 10, "ES_part_attribute");
        g.set(r, "title", {ref_utf8(a.title)});
        g.set(r, "value", {ref_utf8(a.value)});
        records.push_back(r);
      }
      // The one-link form can refer to a single record, so only the first attribute is reachable,
      // though all of them are made.
      if (p.attributes_one_link)
        areas.push_back(one_link_area(g, kAttributesArea, records.empty() ? -1 : records[0]));
      else
        areas.push_back(complex_area(g, kAttributesArea, records));
    }
    attach_areas(g, entity, areas);
    chains[kPartEntityChain].push_back(entity);
  }

  if (p.drawings) chains[kDrawingChain].push_back(g.make("RM", 30, "RM_displayable_entity"));

  // Facetted models.
  std::vector<int> facet(p.facets.size());
  for (size_t i = 0; i < p.facets.size(); ++i) {
    const Facet& f = p.facets[i];
    facet[i] = g.make("FACET", 23, "FACET_topology");
    if (f.sub_file_id != 0) g.give_sub_file_id(facet[i], f.sub_file_id);
    entity_values(g, facet[i], 0, f.status, f.color, f.layer);
    // The facet data lives in another partition and is named by revision and sub-file id. In
    // sample_part() partition 100 and topology 2 give revision "F100" and id 2, the id that
    // facet_file() and mesh_file() put on their topology. A file_revision in the description
    // replaces the derived one.
    g.set(facet[i], "facet_topology",
          {g.external(file_of(p.leaf, f.file_revision.value_or("F" + std::to_string(f.partition))),
                      f.topology_id)});
    if (f.body >= 0)
      attach_areas(g, facet[i],
                   {one_link_area(g, kFacetBodyArea, solid.at(static_cast<size_t>(f.body)))});
    chains[kFacetChain].push_back(facet[i]);
  }

  // Reference sets.
  for (const RefSet& r : p.refsets) {
    // Only the class of the set changes with old_refsets; its name record is of REFSET 2 either
    // way.
    const int set = p.old_refsets ? g.make("ES_base", 11, "ES_base_reference_set")
                                  : g.make("REFSET", 2, "ES_base_reference_set");
    entity_values(g, set, 0, 3, r.color, r.layer);
    std::vector<int> areas;
    if (r.name) {
      const int name = g.make("REFSET", 2, "NAMREC");
      g.set(name, "name", {ref_string(*r.name)});
      areas.push_back(one_link_area(g, kRefsetNameArea, name));
    }
    // Members are positions in p.solids or p.facets and are turned into handles here, so both have
    // to be made before the reference sets. Null members keep their place.
    std::vector<int> members;
    for (const Member& m : r.members)
      members.push_back(m.kind == Member::Kind::null    ? -1
                        : m.kind == Member::Kind::solid ? solid.at(static_cast<size_t>(m.index))
                                                        : facet.at(static_cast<size_t>(m.index)));
    // With one_link, only the first member is written; the others are left out of the file.
    if (r.one_link)
      areas.push_back(one_link_area(g, kRefsetMembersArea, members.empty() ? -1 : members[0]));
    else
      areas.push_back(complex_area(g, kRefsetMembersArea, members));
    attach_areas(g, set, areas);
    chains[kRefsetChain].push_back(set);
  }

  std::vector<Value> heads;
  // The array is indexed by chain number and holds n_chains heads, with a null for a chain without
  // entities. A chain numbered n_chains or higher gets no head, although its entities are still
  // made and linked.
  for (int c = 0; c < p.n_chains; ++c) {
    auto found = chains.find(c);
    heads.push_back(Graph::ref(found == chains.end() ? -1 : found->second.front()));
  }
  for (const auto& [c, entities] : chains) {
    std::optional<int> loop;
    if (p.chain_loop && p.chain_loop->first == c) loop = p.chain_loop->second;
    link_chain(g, entities, loop);
  }
  g.set(rm, "entity_type_chains", {heads.empty() ? ref_null() : ref_array(heads)});

  Root root;
  root.name = p.leaf;
  // A part without saves also names no program version.
  root.program_version = p.saves.empty() ? "" : "kit";
  root.saves = p.saves;
  return g.finish(rm, root);
}

File occurrence_file(const Part& p) {
  Graph g(p.order);
  const int part = g.make("OCC", 74, "OCC_part");
  std::vector<int> instances;
  for (size_t i = 0; i < p.assembly.instances.size(); ++i)
    instances.push_back(g.make("OCC", 74, "OCC_instance"));
  // last_next is a position among the instances and gives the last one a successor, so that a list
  // that loops can be described. Without it the list ends in a null.
  const int last_next =
      p.assembly.last_next ? instances.at(static_cast<size_t>(*p.assembly.last_next)) : -1;
  for (size_t i = 0; i < instances.size(); ++i) {
    const schemas::Instance& in = p.assembly.instances[i];
    g.set(instances[i], "next_child",
          {Graph::ref(i + 1 < instances.size() ? instances[i + 1] : last_next)});
    // Components are in other files, so the child is an external reference by file and sub-file
    // id, or null when there is none.
    g.set(instances[i], "child",
          {in.component ? g.external(*in.component, in.component_id) : index(-1)});
    g.set(instances[i], "transform", doubles(in.transform.data(), 16));
    g.set(instances[i], "name", {in.name.empty() ? ref_null() : ref_string(in.name)});
    g.set(instances[i], "reference_set_name",
          {in.reference_set_name.empty() ? ref_null() : ref_string(in.reference_set_name)});
    if (in.sub_file_id != 0) g.give_sub_file_id(instances[i], static_cast<int32_t>(in.sub_file_id));
  }
  g.set(part, "children", {Graph::ref(instances.empty() ? -1 : instances[0])});
  const auto& occs = p.occurrences.occurrences;
  std::vector<int> occ;
  // As with the solids, all occurrences are made first, since parents, children and siblings refer
  // to each other in both directions.
  for (size_t i = 0; i < occs.size(); ++i) occ.push_back(g.make("OCC", 74, "OCC_part_occurrence"));
  for (size_t i = 0; i < occs.size(); ++i) {
    const Occurrence& o = occs[i];
    const OccurrenceTree& t = o.tree;
    g.set(occ[i], "expanded_transform", doubles(o.transform.data(), 16));
    g.set(occ[i], "display_flags", {att_int(o.display_flags)});
    // An attribute left unset here and below is written with its default, a null reference for
    // pointers and strings.
    if (o.parent >= 0) g.set(occ[i], "parent", {Graph::ref(occ.at(static_cast<size_t>(o.parent)))});
    if (t.instance_file)
      g.set(occ[i], "occurrence_instance", {g.external(*t.instance_file, t.instance_id)});
    else if (o.instance >= 0)
      g.set(occ[i], "occurrence_instance",
            {Graph::ref(instances.at(static_cast<size_t>(o.instance)))});
    // A reference file wins over part_reference. Otherwise a reference object is made in this
    // file, which points at the named external part or, without one, at this file's own OCC_part.
    if (t.reference_file) {
      g.set(occ[i], "part_reference", {g.external(*t.reference_file, t.reference_id)});
    } else if (o.part_reference) {
      const int r = g.make("OCC", 74, "OCC_part_reference");
      g.set(r, "referenced_part", {t.referenced_part
                                       ? g.external(*t.referenced_part, t.referenced_part_id)
                                       : Graph::ref(part)});
      g.set(occ[i], "part_reference", {Graph::ref(r)});
    }
    if (o.box) {
      const int area = one_link_area(g, kBoxArea, box_record(g, *o.box));
      g.set(occ[i], "first_record_area", {Graph::ref(area)});
    }
    if (!t.reference_set_name.empty())
      g.set(occ[i], "reference_set_name", {ref_string(t.reference_set_name)});
    if (t.color != 0) g.set(occ[i], "color", {att_short(t.color)});
    if (t.sub_file_id != 0) g.give_sub_file_id(occ[i], t.sub_file_id);
    // An explicit child list is used as given, even if it disagrees with the parent fields, so
    // inconsistent trees can be described. Otherwise the children are the occurrences that name
    // this one as parent, in list order.
    std::vector<int> children;
    if (t.children) {
      children = *t.children;
    } else {
      for (size_t c = 0; c < occs.size(); ++c)
        if (occs[c].parent == static_cast<int>(i)) children.push_back(static_cast<int>(c));
    }
    if (!children.empty())
      g.set(occ[i], "children", {Graph::ref(occ.at(static_cast<size_t>(children[0])))});
    // Links each child to the next: children 1, 2 and 3 give 1 to 2 and 2 to 3, and 3 keeps its
    // null. There is one next_child per occurrence, so one listed under two parents ends up with
    // the link written last.
    for (size_t c = 0; c + 1 < children.size(); ++c)
      g.set(occ.at(static_cast<size_t>(children[c])), "next_child",
            {Graph::ref(occ.at(static_cast<size_t>(children[c + 1])))});
  }
  // The first occurrence is the root whatever its parent says. Without occurrences root_occurrence
  // stays null, the state the sample program asks for.
  if (!occ.empty()) g.set(part, "root_occurrence", {Graph::ref(occ[0])});
  // References are collected per occurrence first, because set() replaces the whole attribute and
  // could not add to a list one element at a time.
  std::map<int, std::vector<Value>> entity_lists;
  for (const EntityOccurrence& e : p.occurrences.entity_occurrences) {
    const int h = g.make("OCC", 74, "OCC_entity_occurrence");
    g.set(h, "occurrence", {Graph::ref(occ.at(static_cast<size_t>(e.occurrence)))});
    g.set(h, "color", {att_short(e.color)});
    // A prototype id of 0 means none. Without a file of its own the prototype is looked up in this
    // part's object data, under revision "R".
    if (e.prototype_id != 0)
      g.set(h, "prototype",
            {g.external(e.prototype_file ? *e.prototype_file : file_of(p.leaf, "R"),
                        e.prototype_id)});
    entity_lists[e.occurrence].push_back(Graph::ref(h));
  }
  for (const auto& [o, list] : entity_lists)
    g.set(occ.at(static_cast<size_t>(o)), "entity_occurrences", {ref_array(list)});
  Root root;
  root.name = p.leaf + " O";
  return g.finish(part, root);
}

File facet_file(int32_t topology_id, ByteOrder order) {
  // The root keeps id 1.
  if (topology_id <= 1) throw std::invalid_argument("facet topology ids start at 2");
  Graph g(order);
  const int topology = g.make("FACET", 23, "FACET_topology");
  // This id is what facet entities refer to from the object partition, so it must equal their
  // topology_id. For id 7 the file has ids 1 and 7, and its next free id is 8.
  g.give_sub_file_id(topology, topology_id);
  Root root;
  root.name = "facets";
  return g.finish(topology, root);
}

namespace {

std::vector<Value> array_of(const std::vector<int32_t>& v, bool shorts) {
  if (v.empty()) return {ref_null()};
  std::vector<Value> out;
  // Short entries are cut to 16 bits, so values must lie between -32768 and 32767 to be kept.
  for (int32_t x : v) out.push_back(shorts ? att_short(static_cast<int16_t>(x)) : att_int(x));
  return {ref_array(out)};
}

std::vector<Value> reals_of(const std::vector<double>& v, bool floats) {
  if (v.empty()) return {ref_null()};
  std::vector<Value> out;
  // The floats flag has to match the element type of the attribute, since record_of() does not
  // convert values.
  for (double x : v) out.push_back(floats ? f32(x) : att_double(x));
  return {ref_array(out)};
}

// The attributes of the topology that the reader does not use: what is not empty or zero.
void set_other_attributes(Graph& g, int topology, const Mesh::Others& o, int32_t version) {
  if (!o.name.empty()) g.set(topology, "name", {ref_string(o.name)});
  if (!o.face_tag_info.empty()) g.set(topology, "face_tag_info", array_of(o.face_tag_info, false));
  if (!o.face_facet_display_props.empty())
    g.set(topology, "face_facet_display_props", array_of(o.face_facet_display_props, false));
  g.set(topology, "silh_view_direction", doubles(o.silh_view_direction.data(), 3));
  const std::pair<const char*, bool> logicals[] = {
      {"generated_from_solid", o.generated_from_solid},
      {"specify_convex_facets", o.specify_convex_facets},
      {"specify_parameters", o.specify_parameters},
      {"specify_view_direction", o.specify_view_direction},
      {"draw_all_facet_edges", o.draw_all_facet_edges},
      {"split_near_inflect", o.split_near_inflect}};
  for (const auto& [name, value] : logicals) g.set(topology, name, {i8(value ? 1 : 0)});
  const std::pair<const char*, const std::vector<double>*> reals[] = {
      {"plane_equations", &o.plane_equations},
      {"occurrence_plane_equations", &o.occurrence_plane_equations},
      {"face_bboxes", &o.face_bboxes}};
  for (const auto& [name, values] : reals)
    if (!values->empty()) g.set(topology, name, reals_of(*values, false));
  const std::pair<const char*, const std::string*> functions[] = {
      {"ignore_holes_func", &o.ignore_holes_func},
      {"process_edges_func", &o.process_edges_func},
      {"calc_color_func", &o.calc_color_func}};
  for (const auto& [name, value] : functions) g.set(topology, name, {function(*value)});
  // A FACET_model_data of no topology stands for whatever the reference refers to.
  auto object = [&](int32_t marker) {
    // The marker goes into num_vertices, so a test can tell which object a reference led to:
    // surface_data = 5 gives an object with num_vertices 5. Each non-zero marker gets its own
    // object, and 0 leaves the reference null.
    const int h = g.make("FACET", version, "FACET_model_data");
    g.set(h, "num_vertices", {att_int(marker)});
    return Graph::ref(h);
  };
  const std::pair<const char*, int32_t> references[] = {{"surface_data", o.surface_data},
                                                        {"calc_color_data", o.calc_color_data},
                                                        {"transient_data", o.transient_data},
                                                        {"additional_data", o.additional_data},
                                                        {"rm_topology", o.rm_topology}};
  for (const auto& [name, marker] : references)
    if (marker != 0) g.set(topology, name, {object(marker)});
}

}  // namespace

File mesh_file(const Mesh& m, int32_t topology_id, ByteOrder order) {
  if (topology_id <= 1) throw std::invalid_argument("facet topology ids start at 2");
  Graph g(order);
  const int32_t version = m.facet_version;
  // An explicit class name comes first, then the version, then the short flag. Of the FACET
  // schemas part_schemas() adds, only 23 has the short class.
  const std::string topology_class = !m.topology_class.empty() ? m.topology_class
                                     : version == 11           ? "FACET_topology_data"
                                     : m.short_topology        ? "FACET_short_topology_data"
                                                               : "FACET_int_topology_data";
  const std::string model_class = !m.model_class.empty() ? m.model_class
                                  : m.float_model        ? "FACET_float_model_data"
                                                         : "FACET_double_model_data";
  const int topology = g.make("FACET", version, topology_class);
  g.give_sub_file_id(topology, topology_id);
  // Any other class, which a test may name, is written with its defaults only, since setting
  // attributes it lacks would throw.
  if (topology_class == "FACET_int_topology_data" ||
      topology_class == "FACET_short_topology_data" || topology_class == "FACET_topology_data") {
    // Taken from the class and not from m.short_topology, so an explicitly named class also gets
    // the matching width. Only the four index arrays vary; the facet table and face_facet_info are
    // int in both classes.
    const bool shorts = topology_class == "FACET_short_topology_data";
    g.set(topology, "number_of_faces", {att_int(m.number_of_faces)});
    g.set(topology, "number_of_facets", {att_int(m.number_of_facets)});
    g.set(topology, "num_vertices_per_facet", array_of(m.facet_table, false));
    g.set(topology, "vertex_indices", array_of(m.vertex_indices, shorts));
    g.set(topology, "normal_indices", array_of(m.normal_indices, shorts));
    g.set(topology, "cw_faces_at_vertex_indices", array_of(m.cw_faces_at_vertex_indices, shorts));
    g.set(topology, "param_indices", array_of(m.param_indices, shorts));
    g.set(topology, "face_facet_info", array_of(m.face_facet_info, false));
    g.set(topology, "tolerances", doubles(m.tolerances.data(), 4));
    set_other_attributes(g, topology, m.others, version);
    if (m.model) {
      const int model = g.make("FACET", version, model_class);
      // The model's id follows the topology's. With topology 2 the model is 3; if one marker
      // object exists, its ordered id would also be 3, so finish() gives it 5.
      g.give_sub_file_id(model, topology_id + 1);
      g.set(topology, "model", {Graph::ref(model)});
      g.set(model, "num_vertices", {att_int(m.counts[0])});
      g.set(model, "num_normals", {att_int(m.counts[1])});
      g.set(model, "num_parameters", {att_int(m.counts[2])});
      // Topology and model refer to each other, so either can be reached from the other.
      g.set(model, "topologies", {Graph::ref(topology)});
      // The coordinate arrays belong to the float and double subclasses; setting them on the plain
      // class would throw in record_of().
      if (model_class != "FACET_model_data") {
        const bool floats = model_class == "FACET_float_model_data";
        g.set(model, "vertex_coordinates", reals_of(m.vertices, floats));
        g.set(model, "normal_components", reals_of(m.normals, floats));
      }
    }
  }
  Root root;
  root.name = "facets";
  return g.finish(topology, root);
}

partfile::PartFile part_file(const Part& p, const std::optional<std::string>& object_bytes) {
  partfile::PartFile f;
  f.order = p.order == ByteOrder::big ? partfile::Order::big : partfile::Order::little;
  // The header word says 1 for millimetres and 2 for inches.
  f.units = static_cast<int16_t>(p.units + 1);
  f.uid = p.uid;
  f.release = p.release;
  // The object partition has to stay first: the sample program inserts its kernel partitions right
  // behind it, at position 1. Given bytes replace the built object file, which is then not built
  // at all.
  f.partitions.push_back(
      partfile::prefixed_partition(1, 1, object_bytes ? *object_bytes : object_file(p).finish()));
  for (const BodyPartition& b : p.bodies)
    f.partitions.push_back(partfile::kernel_partition(b.type, b.id, "", b.data));
  for (const auto& [id, topology] : p.facet_partitions) {
    auto mesh = p.meshes.find(id);
    auto bytes = p.facet_bytes.find(id);
    // Raw bytes for a partition id win over a mesh, and a mesh wins over the bare topology. The
    // topology id applies only to the last two, as raw bytes are stored unread.
    const std::string data = bytes != p.facet_bytes.end() ? bytes->second
                             : mesh != p.meshes.end()
                                 ? mesh_file(mesh->second, topology, p.order).finish()
                                 : facet_file(topology, p.order).finish();
    f.partitions.push_back(partfile::prefixed_partition(p.facet_partition_type, id, data));
  }
  if (p.occurrence_partition)
    f.partitions.push_back(partfile::prefixed_partition(6, 2, occurrence_file(p).finish()));
  return f;
}

std::string part_bytes(const Part& p) { return part_file(p).build(); }

Part random_part(uint32_t seed) {
  // The engine's sequence is fixed by the standard, but that of uniform_int_distribution is not,
  // so a seed repeats its part only with the same standard library. Adding, removing or moving a
  // draw changes all that follow it.
  std::mt19937 g(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g); };
  Part p;
  p.leaf = "random.prt";
  const int n_bodies = pick(0, 4);
  for (int b = 0; b < n_bodies; ++b) {
    Solid s;
    s.body_id = b + 1;
    s.entity = 10 * (b + 1);
    s.layer = static_cast<int16_t>(pick(0, 300));
    s.color = static_cast<int16_t>(pick(0, 5));
    s.subtype = static_cast<int16_t>(pick(0, 5) == 0 ? 1 : 0);
    p.solids.push_back(s);
  }
  // Without bodies there are no faces, which keeps the owner draw below from being asked for the
  // invalid range 0 to -1.
  const int n_faces = n_bodies == 0 ? 0 : pick(0, 6);
  for (int f = 0; f < n_faces; ++f) {
    Solid s;
    s.face = true;
    // One face in five on average has no owner. It gets body id 99, which no body has, as bodies
    // are numbered 1 to 4 at most.
    s.owner = pick(0, 4) == 0 ? -1 : pick(0, n_bodies - 1);
    s.body_id = s.owner < 0 ? 99 : p.solids[static_cast<size_t>(s.owner)].body_id;
    s.entity = 1000 + f;
    // 32767 stands for the colour of the face's body. The other draws go up to 5, while the
    // largest table has entries 0 to 4, so colours outside the table occur too.
    s.color = static_cast<int16_t>(pick(0, 3) == 0 ? 32767 : pick(0, 5));
    s.in_face_set = pick(0, 3) != 0;
    s.entity_type = static_cast<int16_t>(pick(0, 9) == 0 ? 0 : -1);
    p.solids.push_back(s);
  }
  if (pick(0, 3) != 0) {
    std::vector<std::optional<Rgb>> colors;
    for (int c = pick(0, 5); c > 0; --c)
      colors.push_back(pick(0, 4) == 0
                           ? std::nullopt
                           : std::optional<Rgb>(Rgb{pick(0, 10) / 10.0, pick(0, 10) / 10.0, 0.25}));
    p.colors = colors;
  }
  for (int f = pick(0, 2); f > 0; --f) {
    Facet facet;
    facet.body = n_bodies > 0 && pick(0, 1) == 0 ? pick(0, n_bodies - 1) : -1;
    facet.layer = static_cast<int16_t>(pick(0, 300));
    // All facets share partition 100 and topology 2, so the single facet partition added below
    // serves them both.
    facet.partition = 100;
    facet.topology_id = 2;
    p.facets.push_back(facet);
  }
  if (!p.facets.empty()) p.facet_partitions = {{100, 2}};
  for (int r = pick(0, 2); r > 0; --r) {
    RefSet set;
    if (pick(0, 3) != 0) set.name = "SET" + std::to_string(r);
    for (int m = pick(0, 4); m > 0; --m) {
      const int kind = pick(0, 2);
      if (kind == 0 && !p.solids.empty())
        set.members.push_back(
            {Member::Kind::solid, pick(0, static_cast<int>(p.solids.size()) - 1)});
      else if (kind == 1 && !p.facets.empty())
        set.members.push_back(
            {Member::Kind::facet, pick(0, static_cast<int>(p.facets.size()) - 1)});
      else
        set.members.push_back({Member::Kind::null, 0});
    }
    // Asked for only with exactly one member, because the one-link form writes no more than the
    // first.
    set.one_link = set.members.size() == 1 && pick(0, 1) == 0;
    p.refsets.push_back(set);
  }
  if (pick(0, 1) == 0) {
    Box b;
    b.centre = {1.0 * pick(-5, 5), 1.0 * pick(-5, 5), 1.0 * pick(-5, 5)};
    b.half = {1, 2, 3};
    p.box = b;
  }
  if (pick(0, 1) == 0) p.attributes = std::vector<Attribute>{{"T", "v"}};
  p.drawings = pick(0, 3) == 0;
  for (int k = pick(0, 3); k > 0; --k) {
    Save s;
    s.user = "random";
    s.save_time = pick(0, 2) == 0 ? 0 : 1600000000 + pick(0, 1000);
    p.saves.push_back(s);
  }
  p.units = static_cast<int16_t>(pick(0, 1));
  for (int b = 0; b < n_bodies; ++b) p.bodies.push_back({pick(0, 1) == 0 ? 10 : 13, b + 1, "body"});
  // Corruptions, now and then.
  if (p.colors && pick(0, 7) == 0) p.area_loop = true;
  // Position 1 needs two facets. There are at most two, so the last one then links to itself and
  // the chain never returns to its head.
  if (p.facets.size() > 1 && pick(0, 3) == 0) p.chain_loop = std::make_pair(kFacetChain, 1);
  return p;
}

Part sample_part() {
  Part p;
  p.leaf = "sample.prt";
  // Body 1 on layer 1 with a face of its own colour and one of another; body 2 on layer 5.
  p.solids = {
      {false, 1, 10, -1, 0, 3, 2, 1, -1, true},
      {true, 1, 11, -1, 0, 3, 2, 1, 0, true},
      {true, 1, 12, -1, 0, 3, 4, 1, 0, true},
      {false, 2, 20, -1, 0, 3, 3, 5, -1, true},
  };
  // Colour numbers are positions in this list, so the solids above are green (2), grey (4) and
  // blue (3).
  p.colors = std::vector<std::optional<Rgb>>{Rgb{0, 0, 0}, Rgb{1, 0, 0}, Rgb{0, 1, 0}, Rgb{0, 0, 1},
                                             Rgb{0.5, 0.5, 0.5}};
  RefSet r;
  r.name = "MODEL";
  // Solid members are positions in p.solids, faces included: 0 and 3 are the two bodies.
  r.members = {{Member::Kind::solid, 0}, {Member::Kind::solid, 3}, {Member::Kind::facet, 0}};
  p.refsets = {r};
  p.attributes = std::vector<Attribute>{{"MATERIAL", "steel"}, {"MASS", "1.5"}};
  Box b;
  b.centre = {1, 2, 3};
  b.half = {1, 1, 1};
  p.box = b;
  Facet facet;
  facet.partition = 100;
  facet.topology_id = 2;
  p.facets = {facet};
  // The partition id and topology id must match the facet above, or its external reference leads
  // nowhere.
  p.facet_partitions = {{100, 2}};
  Save newer, older;
  newer.user = "kit";
  newer.save_time = 1700000000;
  older.user = "kit";
  older.save_time = 1600000000;
  p.saves = {newer, older};
  p.bodies = {{2, 1, "body 1"}, {2, 2, "body 2"}};
  return p;
}

}  // namespace testkit::partdata
