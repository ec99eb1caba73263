/*
 * Builds object files in memory for tests: schema files from class descriptions, and data files
 * whose records match the TS and TA descriptions. A Schema goes through layout_order, which fixes
 * the order of each class's attributes, then through schema_file, which numbers the objects before
 * it fills in the records that refer to those numbers. The resulting File is turned into bytes by
 * finish(), and write_file puts them on disk. The data builders don't consult layout_order: they
 * list their values in the order it yields for version 1, so a change to the sorting or to those
 * classes must be carried over to them by hand.
 */
#include "testkit/omfile/schema_file.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <stdexcept>
#include <utility>

namespace testkit::omfile {

namespace {

// This name serves to add the holder, to find one already there and to rank it, so an attribute
// that a caller gives this name is treated as the holder and no second one is made.
constexpr const char* kHolderName = "om_opt_att_values";

[[noreturn]] void refuse(const std::string& why) { throw std::invalid_argument(why); }

// Element sizes of the saving machine, whose pointers are 4 bytes; the reader sizes the
// attributes again when it lays the classes out.
int element_size(int type) {
  switch (type) {
    case kLogical:
    case kChar:
    case kByte:
      return 1;
    case kShort:
      return 2;
    case kDouble:
    case kDate:
    case kFunction:
      return 8;
    default:
      return 4;
  }
}

// The type's sort group.
int sort_group(int type) {
  // Ranks 0 and 3 are absent because sort_value gives them to optional attributes and to the
  // holder; the groups here must stay clear of both.
  switch (type) {
    case kDouble:
    case kFunction:
      return 1;
    case kFloat:
      return 4;
    case kInt:
    case kTag:
    case kKiTag:
      return 5;
    case kShort:
    case kDate:
      return 6;
    case kChar:
    case kByte:
      return 7;
    case kLogical:
      return 8;
    default:
      return 2;  // pointer, string, untyped pointer, utf8 string, relation
  }
}

// One -1 in any position is enough: {3, -1} is variable just as {-1} is.
bool variable_dimension(const SchemaAttribute& a) {
  return std::find(a.dims.begin(), a.dims.end(), -1) != a.dims.end();
}

// The attribute as the class holds it once made: utf8 strings take their type, and strings and
// arrays of variable length are dereferenced.
SchemaAttribute as_made(SchemaAttribute a) {
  if (a.type == kString && (a.properties & kUtf8Property) != 0) a.type = kUtf8String;
  if (variable_dimension(a) || a.type == kString || a.type == kUtf8String)
    a.properties |= kDerefProperty;
  if (a.lower_bound) a.properties |= kLowerBoundProperty;
  return a;
}

// The tests run from strongest to weakest, so the first that holds decides. An optional string
// ranks 0 although it is also dereferenced, and an int array of dimension {-1} ranks 2 where a
// plain int ranks 5. The dereference bit is set by as_made, so attributes must pass through that
// first.
int sort_value(const SchemaAttribute& a) {
  if ((a.properties & kOptionalProperty) != 0) return 0;
  if (a.name == kHolderName) return 3;
  if ((a.properties & kDerefProperty) != 0) return 2;
  return sort_group(a.type);
}

// The product stops at the first variable dimension, since what lies beyond it is not stored
// inline. No dimensions or {-1} give 1, {2, 3} gives 6 and {3, -1} gives 3; an optional attribute
// takes no place in the object and gives 0.
int32_t element_count(const SchemaAttribute& a) {
  if ((a.properties & kOptionalProperty) != 0) return 0;
  int64_t n = 1;
  for (int d : a.dims) {
    if (d == -1) break;
    n *= d;
  }
  return static_cast<int32_t>(n);
}

// Works from the last dimension to the first, each stride being the size of what one step there
// skips. Ints of {2, 3} give {12, 4}. A variable dimension is held through a 4-byte pointer, so
// shorts of {3, -1} give {4, 2}: the outer step passes over one pointer.
std::vector<int32_t> strides_of(const SchemaAttribute& a) {
  std::vector<int32_t> out(a.dims.size());
  int64_t s = element_size(a.type);
  for (size_t i = a.dims.size(); i-- > 0;) {
    out[i] = static_cast<int32_t>(s);
    s = a.dims[i] == -1 ? 4 : a.dims[i] * s;
  }
  return out;
}

std::string lower(std::string s) {
  // tolower is undefined for negative arguments, which a plain char may hold, hence the cast to
  // unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the test flushes the buffer, so a failure that shows only at that point still
  // throws. A failed open ends here too, because the stream stays in its failed state.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

SchemaAttribute att(std::string name, int type, uint32_t id, std::vector<int> dims = {},
                    int properties = 0, std::string pointer_class = {}) {
  SchemaAttribute a;
  a.name = std::move(name);
  a.type = type;
  a.object_id = id;
  a.dims = std::move(dims);
  a.properties = properties;
  a.pointer_class = std::move(pointer_class);
  return a;
}

SchemaClass cls(std::string name, uint32_t id, std::string superclass,
                std::vector<SchemaAttribute> attributes) {
  SchemaClass c;
  c.name = std::move(name);
  c.object_id = id;
  c.superclass = std::move(superclass);
  c.attributes = std::move(attributes);
  return c;
}

}  // namespace

std::string schema_file_name(const std::string& name, int version) {
  return lower(name) + "_" + std::to_string(version) + ".om_sch";
}

// For TS version 2, TS_part is declared as count, weight, remark, label, flag with ranks 6, 4, 0,
// 2, 8, and its optional remark adds a holder of rank 3. The result is remark, label, holder,
// weight, count, flag.
std::vector<SchemaAttribute> layout_order(const SchemaClass& klass) {
  std::vector<SchemaAttribute> a;
  bool optional = false;
  for (const SchemaAttribute& x : klass.attributes) {
    a.push_back(as_made(x));
    if ((x.properties & kOptionalProperty) != 0) optional = true;
  }
  // A class's first optional attribute brings the holder of its optional values, made last.
  if (optional && std::none_of(a.begin(), a.end(),
                               [](const SchemaAttribute& x) { return x.name == kHolderName; })) {
    SchemaAttribute holder;
    holder.name = kHolderName;
    holder.type = kPointer;
    holder.properties = kSubObjectProperty;
    holder.pointer_class = "OM_opt_att_value";
    // The class's low 28 bits are kept under a fixed top digit, so class 10 gives 0xC000000A.
    // Classes whose ids differ in those bits get different holder ids.
    holder.object_id = (klass.object_id & 0x0FFFFFFFu) | 0xC0000000u;
    a.push_back(holder);
  }
  // The three passes; the first leaves the holder where it is.
  const int n = static_cast<int>(a.size());
  // Stays -1 when there is no holder; the first pass then skips nothing and sorts the whole list.
  int p = -1;
  for (int i = 0; i < n; ++i)
    if (a[i].name == kHolderName) p = i;
  // This exchange sort is not stable, and the order it leaves among equal ranks is part of the
  // result. In TS version 1 the ints count, remark, old_note come out as remark, count, old_note,
  // which a stable sort would not give. Replacing it with a library sort would move values in the
  // records.
  for (int i = 0; i + 1 < n; ++i) {
    if (i == p) continue;
    for (int j = i + 1; j < n; ++j)
      if (j != p && sort_value(a[i]) > sort_value(a[j])) std::swap(a[i], a[j]);
  }
  // Only the holder can be out of place by now. This pass carries it right past lower ranks if it
  // stood too early.
  for (int i = 0; i + 1 < n; ++i)
    if (sort_value(a[i]) > sort_value(a[i + 1])) std::swap(a[i], a[i + 1]);
  // This pass carries the holder left past higher ranks. In the TS_part example it stands last
  // after the first pass, moves one place in the forward pass and the remaining two here.
  for (int i = n - 2; i >= 0; --i)
    if (sort_value(a[i]) > sort_value(a[i + 1])) std::swap(a[i], a[i + 1]);
  return a;
}

// The order of values in a data record: the layout without its optional attributes. The holder is
// not optional itself, so it keeps its place and stands in for them.
std::vector<SchemaAttribute> record_order(const SchemaClass& klass) {
  std::vector<SchemaAttribute> out;
  for (SchemaAttribute& a : layout_order(klass))
    if ((a.properties & kOptionalProperty) == 0) out.push_back(std::move(a));
  return out;
}

// Attributes are looked up as "class.attribute", for example "TS_part.count", and classes by their
// bare name. An unknown name gives -1.
int32_t SchemaObjects::number_of(const std::string& name) const {
  for (const auto& c : classes)
    if (c.first == name) return c.second;
  for (const auto& a : attributes)
    if (a.first == name) return a.second;
  return -1;
}

// In TS version 1 the root is 0, the schema 1, the classes 2 to 4, their links 5 to 7, the plain
// attributes 8 to 18, the constrained count 19 and its bound 20. The class entries carry only
// counts, so numbers and entries must follow one order. An empty or repeated class name throws.
File schema_file(const Schema& schema, const SchemaFileOptions& options, SchemaObjects* objects) {
  File f;
  f.order = options.order;
  if (options.compact) f.flags |= kCompact;
  f.saved = "schema";

  // Objects in class-table order: root, schema, classes, links, attributes, constrained
  // attributes, their bounds.
  struct Att {
    const SchemaClass* owner;
    SchemaAttribute a;
    int32_t number = -1, bound = -1;
  };
  std::map<std::string, int32_t> class_number;
  std::vector<std::vector<SchemaAttribute>> laid;
  int n_links = 0;
  for (const SchemaClass& c : schema.classes) {
    if (c.name.empty() || class_number.count(c.name) != 0)
      refuse("bad or repeated class " + c.name);
    // A placeholder that lets the next round detect a repeat; the real number is given below, once
    // every class has been checked.
    class_number[c.name] = 0;
    laid.push_back(layout_order(c));
    if (!c.superclass.empty()) ++n_links;
  }
  std::vector<Att> plain, constrained;
  for (size_t i = 0; i < schema.classes.size(); ++i)
    for (const SchemaAttribute& a : laid[i])
      (a.lower_bound ? constrained : plain).push_back({&schema.classes[i], a});

  const int32_t n_classes = static_cast<int32_t>(schema.classes.size());
  int32_t next = 0;
  const int32_t root = next++, schema_object = next++;
  f.returned_object = schema_object;  // the file's top object
  // Classes are numbered before any record is built, so a class can name a superclass or a pointer
  // class that comes later in the schema.
  for (const SchemaClass& c : schema.classes) class_number[c.name] = next++;
  const int32_t first_link = next;
  next += n_links;
  // The key is the only way back from an attribute to its number, so attribute names have to
  // differ within a class.
  std::map<std::string, int32_t> attribute_number;  // "class.attribute"
  for (Att& x : plain) attribute_number[x.owner->name + "." + x.a.name] = x.number = next++;
  for (Att& x : constrained) attribute_number[x.owner->name + "." + x.a.name] = x.number = next++;
  for (Att& x : constrained) x.bound = next++;
  // The cache object is numbered last so that its presence shifts no other number. It becomes the
  // top object in place of the schema, unless root_on_top puts the root there.
  const int32_t cache = options.cache_class.empty() ? -1 : next++;
  if (cache >= 0) f.returned_object = cache;
  if (options.root_on_top) f.returned_object = root;

  auto add_class = [&](const char* name, int32_t count) {
    // A class without objects gets no entry, as with links when no class has a superclass. The
    // cache's parent entry is needed although it is empty, so it bypasses this helper.
    if (count > 0) f.classes.push_back(class_entry("OM", 1, name, count));
  };
  add_class("OM_root_object", 1);
  add_class("OM_schema", 1);
  add_class("OM_class", n_classes);
  add_class("OM_class_link", n_links);
  add_class("OM_attribute", static_cast<int32_t>(plain.size()));
  add_class("OM_constrained_attribute", static_cast<int32_t>(constrained.size()));
  add_class("OM_int_value", static_cast<int32_t>(constrained.size()));
  if (cache >= 0) {
    // Its superclass's entry, as its parent, without objects.
    f.classes.push_back(class_entry("OM", 1, "OM_storable_object", 0));
    // The parent index is worked out before this entry is appended, so size() - 1 is the position
    // of the entry just added above.
    f.classes.push_back(class_entry(options.cache_schema, 1, options.cache_class, 1,
                                    static_cast<int16_t>(f.classes.size() - 1)));
  }

  // Classes outside the schema ("OM" classes unless a superclass names another schema) by
  // reference, one entry each.
  std::map<std::string, int32_t> external;
  // Gives a plain index for a class of this schema and an external reference for another. Entries
  // are keyed by name alone, so the schema and version passed at the first use hold for later
  // uses: the three TS version 1 classes share one entry for OM_tagged_object.
  auto class_value = [&](const std::string& name, const std::string& other_schema = "OM",
                         int32_t other_version = 1) {
    auto own = class_number.find(name);
    if (own != class_number.end()) return index(own->second);
    auto known = external.find(name);
    if (known == external.end()) {
      known = external.emplace(name, static_cast<int32_t>(f.externals.size())).first;
      f.externals.push_back(ext_class(other_schema, other_version, name));
    }
    return f.external(known->second);
  };

  uint32_t max_id = std::max(schema.root_id, schema.schema_id);
  // Sized up front because the records are stored by number, not in the order they are built; the
  // root comes first in the file but is filled in last.
  f.records.resize(static_cast<size_t>(next));

  Root r;
  r.file_head = cache >= 0 ? cache : schema_object;
  if (cache >= 0) f.records[cache] = {cache, {index(options.cache_root_null ? -1 : schema_object)}};
  r.name = lower(schema.name) + "_" + std::to_string(schema.version);
  f.sub_file_ids.push_back(static_cast<int32_t>(schema.root_id));
  f.sub_file_ids.push_back(static_cast<int32_t>(schema.schema_id));

  f.records[schema_object] = {
      schema_object,
      {index(n_classes > 0 ? class_number[schema.classes[0].name] : -1), ref_string(schema.name),
       att_int(schema.stored_version.value_or(schema.version))}};

  // Links are handed out in the same class order in which they were counted, so they exactly fill
  // the range reserved from first_link.
  int32_t link = first_link;
  for (int32_t i = 0; i < n_classes; ++i) {
    const SchemaClass& c = schema.classes[i];
    const int32_t number = class_number[c.name];
    max_id = std::max(max_id, c.object_id);
    f.sub_file_ids.push_back(static_cast<int32_t>(c.object_id));
    int32_t own_link = -1;
    if (!c.superclass.empty()) {
      own_link = link++;
      f.records[own_link] = {own_link, {index(-1), class_value(c.superclass, c.superclass_schema,
                                                                c.superclass_schema_version),
                                                    index(number)}};
    }
    // The chain starts at the first attribute in layout order, optional ones included, and goes on
    // through next_in_class. A class without attributes has -1.
    const int32_t first_attribute =
        laid[i].empty() ? -1 : attribute_number[c.name + "." + laid[i][0].name];
    // The reader lays the classes out again: their flat attributes and pointer offsets are
    // left out.
    f.records[number] = {number,
                         {index(i + 1 < n_classes ? class_number[schema.classes[i + 1].name] : -1),
                          index(-1),  // vla_class
                          index(own_link), index(first_attribute),
                          index(-1),  // variable_attribute
                          ref_string(c.name), ref_null(), ref_null(), ref_null(),
                          att_int(0),                           // size
                          att_int(0),                           // state
                          att_int(c.properties), att_int(0)}};  // alignment
  }

  auto attribute_record = [&](const Att& x, int32_t next_attribute) {
    const SchemaAttribute& a = x.a;
    std::vector<Value> dims, strides;
    for (int d : a.dims) dims.push_back(att_int(d));
    for (int32_t s : strides_of(a)) strides.push_back(att_int(s));
    // The order of these values is the record's format. An optional attribute is written with size
    // -1 and count 0, since it has no place of its own in the object.
    std::vector<Value> v = {
        ref_string(a.name),
        index(next_attribute),
        index(class_number[x.owner->name]),
        a.pointer_class.empty() ? ref_null() : ref_array({class_value(a.pointer_class)}),
        a.dims.empty() ? ref_null() : ref_array(std::move(dims)),
        a.dims.empty() ? ref_null() : ref_array(std::move(strides)),
        att_int((a.properties & kOptionalProperty) != 0 ? -1 : element_size(a.type)),
        att_int(element_count(a)),
        att_int(a.type),
        att_int(a.properties)};
    // Only constrained attributes have a bound number, and their record is the plain one extended
    // by three values.
    if (x.bound >= 0) {
      v.push_back(index(-1));  // initial_value
      v.push_back(index(x.bound));
      v.push_back(index(-1));  // upper_bound
    }
    return v;
  };
  auto next_in_class = [&](const Att& x) {
    // The owner points into schema.classes, so the pointer difference is the class's index, which
    // laid shares. This relies on that vector not being changed or copied in between.
    const std::vector<SchemaAttribute>& order = laid[x.owner - schema.classes.data()];
    // The chain follows the layout even where numbers jump: in TS version 1, remark (13) leads to
    // count (19), and count leads back to old_note (14). The last attribute gives -1.
    for (size_t k = 0; k + 1 < order.size(); ++k)
      if (order[k].name == x.a.name)
        return attribute_number[x.owner->name + "." + order[k + 1].name];
    return -1;
  };
  // Plain before constrained matches the numbering, so the ids are appended in object order.
  // Links, bounds and the cache add no id.
  for (const std::vector<Att>* block : {&plain, &constrained})
    for (const Att& x : *block) {
      max_id = std::max(max_id, x.a.object_id);
      f.sub_file_ids.push_back(static_cast<int32_t>(x.a.object_id));
      f.records[x.number] = {x.number, attribute_record(x, next_in_class(x))};
    }
  for (const Att& x : constrained) f.records[x.bound] = {x.bound, {att_int(*x.a.lower_bound)}};

  r.next_object_id = static_cast<int32_t>(max_id + 1);
  // The root must wait until this point because it stores an id one above the largest used by the
  // root, schema, classes and attributes.
  f.records[root] = {root, root_values(r)};

  if (objects != nullptr) {
    *objects = SchemaObjects{};
    objects->root = root;
    objects->schema = schema_object;
    objects->cache = cache;
    // Classes are reported in schema order, attributes in the alphabetical order of the map.
    for (const SchemaClass& c : schema.classes)
      objects->classes.emplace_back(c.name, class_number[c.name]);
    for (const auto& [name, number] : attribute_number)
      objects->attributes.emplace_back(name, number);
  }
  return f;
}

std::string schema_file_bytes(const Schema& schema, const SchemaFileOptions& options) {
  return schema_file(schema, options).finish();
}

// ---- TS --------------------------------------------------------------------------------------

Schema ts_schema(int version) {
  Schema s;
  s.name = "TS";
  s.version = version;
  const int32_t at = static_cast<int32_t>(version);
  if (at == 1) {
    SchemaAttribute count = att("count", kInt, 11);
    count.lower_bound = kTsCountLowerBound;
    s.classes = {
        cls("TS_part", 10, "OM_tagged_object",
            {count, att("weight", kDouble, 12), att("remark", kInt, 14), att("label", kString, 16),
             att("old_note", kInt, 13), att("old_ref", kPointer, 17), att("old_fn", kFunction, 18),
             att("old_text", kString, 19)}),
        cls("TS_holder", 20, "OM_tagged_object",
            {att("part", kPointer, 21, {}, 0, "TS_part"), att("values", kInt, 22, {-1}),
             att("names", kString, 23, {-1})}),
        cls("TS_legacy", 30, "OM_tagged_object", {att("size_mm", kInt, 32)}),
    };
    return s;
  }
  if (at != 2 && at != 12) refuse("TS has versions 1, 2 and 12");
  // Versions 2 and 12 have the same classes and differ only in their number. Ids that persist from
  // version 1 tie an attribute to its earlier form: count (11) goes from int to short, weight (12)
  // from double to float, and remark (14) becomes optional. TS_special_part has a superclass
  // inside the schema, so its link holds an index rather than an external reference.
  s.classes = {
      cls("TS_part", 10, "OM_tagged_object",
          {att("count", kShort, 11), att("weight", kFloat, 12),
           att("remark", kInt, 14, {}, kOptionalProperty), att("label", kString, 16),
           att("flag", kLogical, 15)}),
      cls("TS_holder", 20, "OM_tagged_object",
          {att("part", kPointer, 21, {}, 0, "TS_part"), att("values", kShort, 22, {-1}),
           att("names", kString, 23, {-1}, kUtf8Property)}),
      cls("TS_modern", 31, "OM_tagged_object", {att("length_mm", kInt, 34)}),
      cls("TS_special_part", 40, "TS_part", {att("grade", kInt, 41)}),
  };
  return s;
}

Schema generated_schema(int n_objects) {
  // Root and schema, then per class: the class, its link and its attributes.
  constexpr int kPerClass = 12;
  // Five is the root, the schema and one class with its link and one attribute.
  if (n_objects < 2 + 3) refuse("a generated schema needs at least 5 objects");
  Schema s;
  s.name = "GEN";
  s.version = 1;
  const int rest = n_objects - 2;
  const int full = rest / kPerClass;
  const int left = rest % kPerClass;
  // Appended rather than "literal" + std::to_string(): g++ 12 at -O3 warns (-Wrestrict) about
  // the inlined insert of that form.
  auto numbered = [](const char* stem, int n) {
    std::string name = stem;
    name += std::to_string(n);
    return name;
  };
  auto make_class = [&](int i, int n_attributes) {
    SchemaClass c;
    c.name = numbered("GEN_class_", i);
    c.object_id = static_cast<uint32_t>(100 * (i + 1));
    for (int j = 0; j < n_attributes; ++j)
      c.attributes.push_back(
          att(numbered("a", j), kInt, static_cast<uint32_t>(100 * (i + 1) + j + 1)));
    s.classes.push_back(std::move(c));
  };
  // With 30 objects, 28 remain after the root and schema: two full classes of 10 attributes, then
  // 4 left over for a third class with 2. Attributes of class i take the ids following 100 * (i +
  // 1).
  for (int i = 0; i < full; ++i) make_class(i, kPerClass - 2);
  if (left >= 2) {
    make_class(full, left - 2);
  } else if (left == 1) {
    // One more attribute on the first class.
    SchemaClass& c = s.classes.front();
    c.attributes.push_back(att("extra", kInt, c.object_id + 99));
  }
  return s;
}

std::string ts_schema_file_bytes(int version, const TsOptions& options) {
  Schema s = ts_schema(version);
  // Changes only the version inside the schema object; the root's name still comes from the
  // version asked for.
  s.stored_version = options.stored_version;
  SchemaFileOptions o;
  o.compact = options.compact;
  return schema_file_bytes(s, o);
}

std::string write_ts_schema(const std::string& dir, int version, const TsOptions& options) {
  const std::string path = dir + "/" + schema_file_name("TS", version);
  write_file(path, ts_schema_file_bytes(version, options));
  return path;
}

std::vector<std::string> write_ts_schemas(const std::string& dir) {
  // The third file is named ts_12.om_sch and its root ts_12, but its schema object says 11, giving
  // a file whose name and content disagree.
  TsOptions wrong;
  wrong.stored_version = 11;
  return {write_ts_schema(dir, 1), write_ts_schema(dir, 2), write_ts_schema(dir, 12, wrong)};
}

std::vector<std::pair<std::string, std::string>> ts_schema_streams() {
  // Here version 12 keeps its own number inside, unlike the file that write_ts_schemas puts on
  // disk.
  return {{"ts/1", ts_schema_file_bytes(1)},
          {"ts/2", ts_schema_file_bytes(2)},
          {"ts/12", ts_schema_file_bytes(12)}};
}

// ---- Data files under TS v1 -------------------------------------------------------------------

TsData ts_data() {
  TsData d;
  // Parts 0 to 2, holders 3 and 4, the legacy object 5: the root refers to holder 3, holder 3
  // to part 0, part 0 to part 2, part 2 to holder 4, holder 4 to part 1, part 1 to the legacy
  // object.
  d.parts = {
      {7, 2.5, 3, "first", 9, 2, "ts_part_fn", "old words", 2},
      {150, -0.125, 40, "big", -4, 5, "", "", 3},
      {-5, 1e10, 0, "", 0, 4, "ts_other_fn", "x", 4},
  };
  d.holders = {
      {0, {1, -2, 300}, {"alpha", "beta"}, 5},
      {1, {}, {}, 6},
  };
  d.legacies = {{25, 7}};
  return d;
}

// old_ref counts from the first part across the following holders and legacy objects too. In
// ts_data part 2 has old_ref 4, which with first_part 1 is object 5, the second holder. A negative
// value becomes a null reference.
std::vector<Value> ts_part_values(const TsPart& p, int64_t first_part) {
  // Record order: weight, old_fn, old_ref, label, old_text, remark, count, old_note.
  return {att_double(p.weight),
          function(p.old_fn),
          index(p.old_ref < 0 ? -1 : first_part + p.old_ref),
          ref_string(p.label),
          ref_string(p.old_text),
          att_int(p.remark),
          att_int(p.count),
          att_int(p.old_note)};
}

std::vector<Value> ts_holder_values(const TsHolder& h, int64_t first_part) {
  std::vector<Value> values, names;
  for (int32_t v : h.values) values.push_back(att_int(v));
  for (const std::string& n : h.names) names.push_back(ref_string(n));
  // Record order: part, values, names.
  return {index(h.part < 0 ? -1 : first_part + h.part),
          h.values.empty() ? ref_null() : ref_array(std::move(values)),
          h.names.empty() ? ref_null() : ref_array(std::move(names))};
}

std::vector<Value> ts_legacy_values(const TsLegacy& l) { return {att_int(l.size_mm)}; }

// Objects are numbered root, parts, holders, legacy objects; for ts_data that is 0, 1 to 3, 4 and
// 5, and 6. The class entries, ids and records below all keep to this order. The first holder is
// the head and top object; without holders the head is null and the root is on top.
File ts_data_file(const TsData& data, const TsDataOptions& options) {
  File f;
  f.order = options.order;
  if (options.compact) f.flags |= kCompact;
  const auto n_parts = static_cast<int32_t>(data.parts.size());
  const auto n_holders = static_cast<int32_t>(data.holders.size());
  const auto n_legacies = static_cast<int32_t>(data.legacies.size());
  f.classes.push_back(class_entry("OM", 1, "OM_root_object", 1));
  // The TS classes' parent, which makes them tagged even for a reader without their classes.
  f.classes.push_back(class_entry("OM", 1, "OM_tagged_object", 0));
  // The position of the OM_tagged_object entry just added, so it has to change if entries are put
  // in front of it.
  const int16_t tagged = 1;
  if (n_parts > 0) f.classes.push_back(class_entry("TS", 1, "TS_part", n_parts, tagged));
  if (n_holders > 0) f.classes.push_back(class_entry("TS", 1, "TS_holder", n_holders, tagged));
  if (n_legacies > 0) f.classes.push_back(class_entry("TS", 1, "TS_legacy", n_legacies, tagged));
  const int64_t first_part = 1;
  const int64_t first_holder = first_part + n_parts;
  uint32_t max_id = 1;
  f.sub_file_ids.push_back(1);
  Root r;
  r.name = options.name;
  r.file_head = n_holders > 0 ? first_holder : -1;
  f.returned_object = n_holders > 0 ? static_cast<int32_t>(first_holder) : 0;
  // Holds slot 0 so that the objects' positions equal their numbers from 1 on.
  f.records.push_back({});  // the root, once the ids are known
  int32_t number = 1;
  for (const TsPart& p : data.parts) {
    f.sub_file_ids.push_back(static_cast<int32_t>(p.sub_file_id));
    max_id = std::max(max_id, p.sub_file_id);
    f.records.push_back({number++, ts_part_values(p, first_part)});
  }
  for (const TsHolder& h : data.holders) {
    f.sub_file_ids.push_back(static_cast<int32_t>(h.sub_file_id));
    max_id = std::max(max_id, h.sub_file_id);
    f.records.push_back({number++, ts_holder_values(h, first_part)});
  }
  for (const TsLegacy& l : data.legacies) {
    f.sub_file_ids.push_back(static_cast<int32_t>(l.sub_file_id));
    max_id = std::max(max_id, l.sub_file_id);
    f.records.push_back({number++, ts_legacy_values(l)});
  }
  r.next_object_id = static_cast<int32_t>(max_id + 1);
  f.records[0] = {0, root_values(r)};
  return f;
}

Schema tb_schema(int version) {
  if (version != 1 && version != 2) refuse("TB has versions 1 and 2");
  Schema s;
  s.name = "TB";
  s.version = version;
  s.classes.push_back(cls("X", 60, "OM_tagged_object", {}));
  if (version == 2)
    s.classes.push_back(cls("TB_other", 62, "OM_tagged_object", {att("other_count", kInt, 63)}));
  return s;
}

Schema ta_schema(int version) {
  if (version != 1 && version != 2) refuse("TA has versions 1 and 2");
  Schema s;
  s.name = "TA";
  s.version = version;
  // The superclass lives in another schema, so schema_file refers to it through an external entry
  // with that schema's name and version. The version follows this schema's own: version 2 points
  // to TB version 2.
  SchemaClass thing = cls("TA_thing", 70, "X", {att("amount", kInt, 71)});
  thing.superclass_schema = "TB";
  thing.superclass_schema_version = version;
  if (version == 2) thing.attributes.push_back(att("extra", kInt, 72));
  s.classes.push_back(thing);
  return s;
}

File ta_data_file(const std::vector<int32_t>& amounts) {
  File f;
  // The last argument is the parent's position in this list: TA_thing points to entry 2, which
  // points to entry 1. The middle entries have no objects and are there to complete the chain.
  f.classes = {class_entry("OM", 1, "OM_root_object", 1), class_entry("OM", 1, "OM_tagged_object", 0),
               class_entry("TB", 2, "X", 0, 1),
               class_entry("TA", 1, "TA_thing", static_cast<int32_t>(amounts.size()), 2)};
  Root root;
  root.file_head = amounts.empty() ? -1 : 1;
  root.name = "ta_data";
  // Objects take ids from 10 on, so three amounts use 10 to 12 and the next free id is 13.
  root.next_object_id = static_cast<int32_t>(10 + amounts.size());
  f.returned_object = amounts.empty() ? 0 : 1;
  f.records.push_back({0, root_values(root)});
  f.sub_file_ids.push_back(1);
  int32_t number = 1;
  for (int32_t amount : amounts) {
    f.records.push_back({number, {att_int(amount)}});
    f.sub_file_ids.push_back(9 + number);
    ++number;
  }
  return f;
}

}  // namespace testkit::omfile
