// Schema files for tests, laid out as the object manager saves one schema version: a root object
// whose file head is the `OM_schema` object, the schema's classes chained from it, a class link
// per superclass, and each class's own attributes chained in layout order; a constrained
// attribute's bounds are `OM_int_value` objects. Arrays of variable length (dims, strides, pointer
// classes) are held inline in their records. Classes of the object manager's own schema ("OM",
// version 1) that the schema's classes derive from or point at are external class references.
//
// Every class and attribute carries the object id given (its sub-file id), which is what
// identifies it across versions of the schema. Record orders are those of meta_order.h; the
// own-attribute order of the schema's classes is worked out here by the layout's sorting passes,
// never taken from the object manager.
//
// Also the schema "TS" of the schema converter's tests, in versions 1, 2 and 12, and data files of
// objects of its classes. Like the rest of testkit/omfile, only the standard library.
#ifndef TESTKIT_OMFILE_SCHEMA_FILE_H
#define TESTKIT_OMFILE_SCHEMA_FILE_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testkit/omfile/meta_order.h"
#include "testkit/omfile/omfile.h"

namespace testkit::omfile {

// Attribute properties a schema file's attributes hold.
enum : int32_t {
  kTransientProperty = 0x1,
  kLowerBoundProperty = 0x4,  // set by the builder on an attribute with a lower bound
  kDerefProperty = 0x200,     // strings and arrays of variable length: set by the builder
  kOptionalProperty = 0x8000,
  kSubObjectProperty = 0x10000,
  kUtf8Property = 0x10000000,  // with type string: the type becomes utf8_string
  kSharedStringProperty = 0x20000000,
};

struct SchemaAttribute {
  std::string name;
  int type = kInt;         // MetaType code
  uint32_t object_id = 0;  // 0: none given (the holder's is derived from its class's)
  std::vector<int> dims;   // {}: a scalar; {-1}: an array of variable length; {n}: fixed
  int properties = 0;      // as declared; the builder adds Deref where the system does
  // A pointer attribute's class: a class of the schema, else an "OM" class by reference.
  std::string pointer_class;
  // Makes the attribute an OM_constrained_attribute whose lower bound is an OM_int_value (and
  // gives it the lower-bound property).
  std::optional<int32_t> lower_bound;
};

struct SchemaClass {
  std::string name;
  uint32_t object_id = 0;
  // A class of the schema (declared before this one), else an "OM" class by reference.
  std::string superclass = "OM_tagged_object";
  // The schema of a superclass that is not a class of this schema, taken by reference.
  std::string superclass_schema = "OM";
  int32_t superclass_schema_version = 1;
  std::vector<SchemaAttribute> attributes;  // in declaration order
  int properties = 0;
};

struct Schema {
  std::string name;
  int32_t version = 1;
  // What the OM_schema object says, when it is not `version` (a wrong-version file).
  std::optional<int32_t> stored_version;
  uint32_t root_id = 1, schema_id = 2;  // sub-file ids of the root and the schema object
  std::vector<SchemaClass> classes;     // the schema's first class first
};

// The transmit name of a schema version: the name in lower case, "_", the version, ".om_sch".
std::string schema_file_name(const std::string& name, int version);

// A schema file's settings.
struct SchemaFileOptions {
  bool compact = false;
  ByteOrder order = ByteOrder::little;
  // The file's top object (the returned object and the root's file head) is then one object of
  // this class (of cache_schema, version 1, the last entry of the class table, whose parent is
  // OM_storable_object's entry), untagged, whose one stored attribute "cache_root" points at the
  // schema, or at nothing.
  std::string cache_class;
  std::string cache_schema = "DDS";
  bool cache_root_null = false;
  // The returned object is the root object instead of the schema.
  bool root_on_top = false;
  // The classes' state: laid out (0x1), as a saved class is; 0 for one saved before its layout.
  int32_t class_state = 0x1;
};

// The attributes of a class as its layout holds them: the own attributes with a length (scalars
// and fixed or variable arrays), after the three sorting passes, with the holder of the optional
// attributes ("om_opt_att_values", added when the class has an optional attribute) among them.
// Optional attributes are in the list too (sort value 0); records leave them out.
std::vector<SchemaAttribute> layout_order(const SchemaClass& klass);
// The attributes a record of the class holds, own ones only, in record order: layout_order()
// without the optional attributes.
std::vector<SchemaAttribute> record_order(const SchemaClass& klass);

// Where schema_file() put the schema's objects: object numbers, by name.
struct SchemaObjects {
  int32_t root = 0, schema = 0, cache = -1;
  std::vector<std::pair<std::string, int32_t>> classes;     // class name, object number
  std::vector<std::pair<std::string, int32_t>> attributes;  // "class.attribute", object number
  int32_t number_of(const std::string& name) const;         // a class or "class.attribute"; -1
};

// The schema file's description, which callers may change before finish(), and its bytes.
File schema_file(const Schema& schema, const SchemaFileOptions& options = {},
                 SchemaObjects* objects = nullptr);
std::string schema_file_bytes(const Schema& schema, const SchemaFileOptions& options = {});

// ---- The schema "TS" ----------------------------------------------------------------------

// TS version 1 or 2 (classes TS_part, TS_holder, TS_legacy in 1; TS_part, TS_holder, TS_modern
// and TS_special_part in 2), with the object ids shared across versions. Version 12 is version 2's
// classes under version 12.
Schema ts_schema(int version);

// A schema of about n objects in all (root, schema, classes, links, attributes), of one schema
// "GEN", version 1: classes of ten int attributes each. Its offset table crosses the reader's
// 8,192-byte buffer from about 2,050 objects on.
Schema generated_schema(int n_objects);

// The TS fixture files, written into dir; each returns the path it wrote.
struct TsOptions {
  bool compact = false;
  // The version the OM_schema object says (ts_12 says 11), when not the one asked.
  std::optional<int32_t> stored_version;
};
std::string ts_schema_file_bytes(int version, const TsOptions& options = {});
std::string write_ts_schema(const std::string& dir, int version, const TsOptions& options = {});
// Every schema file of the fixture under its transmit name in dir: ts_1, ts_2 and ts_12 (whose
// schema object says 11), plain; returns their paths.
std::vector<std::string> write_ts_schemas(const std::string& dir);

// The streams of the fixture's structured-storage schema file ("om_schemas.schs"): storage "ts"
// with streams "1", "2" and "12", plain, the last a correct version 12. As (storage path, bytes)
// pairs for testkit/partfile's compound writers.
std::vector<std::pair<std::string, std::string>> ts_schema_streams();

// The object count of the generated schema of the fixture.
constexpr int kGeneratedSchemaObjects = 2100;

// ---- Data files under TS version 1 ---------------------------------------------------------

// TS_part's count is constrained by this lower bound in version 1.
constexpr int32_t kTsCountLowerBound = -100;

// The values of one object of each TS v1 class. References are positions (-1 for none): a
// holder's part in TsData's parts, a part's old_ref among the parts, holders and legacy objects
// in that order (the object number - 1). sub_file_id is the object's id in the data file.
struct TsPart {
  int32_t count = 0;
  double weight = 0;
  int32_t remark = 0;
  std::string label;
  int32_t old_note = 0;
  int64_t old_ref = -1;  // any object
  std::string old_fn;    // a function name; empty for none
  std::string old_text;
  uint32_t sub_file_id = 0;
};
struct TsHolder {
  int64_t part = -1;  // a part
  std::vector<int32_t> values;
  std::vector<std::string> names;
  uint32_t sub_file_id = 0;
};
struct TsLegacy {
  int32_t size_mm = 0;
  uint32_t sub_file_id = 0;
};
struct TsData {
  std::vector<TsPart> parts;
  std::vector<TsHolder> holders;
  std::vector<TsLegacy> legacies;
};
// Three parts (a negative count, function names, empty strings), two holders (one empty) and a
// legacy object; sub-file ids 2 to 7, the root 1. Each object is referred to by another (the
// first holder by the root), so that a whole read keeps them all.
TsData ts_data();

// The value lists of the records, in record order (for format twins of these objects):
// TS_part weight, old_fn, old_ref, label, old_text, remark, count, old_note; TS_holder part,
// values, names; TS_legacy size_mm. first_part is the object number of parts[0], which the
// references count from.
std::vector<Value> ts_part_values(const TsPart& part, int64_t first_part);
std::vector<Value> ts_holder_values(const TsHolder& holder, int64_t first_part);
std::vector<Value> ts_legacy_values(const TsLegacy& legacy);

struct TsDataOptions {
  bool compact = false;
  ByteOrder order = ByteOrder::little;
  std::string name = "ts_data";  // the root object's name
};
// A format-7 data file: the root (object 0, sub-file id 1, its file head and the returned object
// the first holder), then
// the parts, holders and legacy objects in that order. The class table holds OM_root_object,
// OM_tagged_object (no objects; the TS classes' parent) and TS_part, TS_holder, TS_legacy of TS 1.
File ts_data_file(const TsData& data = ts_data(), const TsDataOptions& options = {});

// ---- A class of an old schema version under a newer base schema ---------------------------

// The base schema "TB": class X (object id 60) in versions 1 and 2, version 2 with the class
// TB_other beside it. The application schema "TA": TA_thing (70) with int amount (71), derived
// from X of TB's same version; version 2 adds int extra (72).
Schema tb_schema(int version);
Schema ta_schema(int version);
// A format-7 part saved with TB 2 and TA 1: the root (sub-file id 1), then one TA_thing per
// amount (sub-file ids from 10, the first the file head), whose class entry names X of TB 2 as
// its parent, where TA 1's schema file derives TA_thing from X of TB 1.
File ta_data_file(const std::vector<int32_t>& amounts);

}  // namespace testkit::omfile

#endif
