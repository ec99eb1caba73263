// Schema files as the reader takes them in: the TS fixture written by the test writer
// (testkit/omfile/schema_file.h), read as the current version of its schema and as an old one,
// and the result rule of a schema-file read.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/om/access/om_access.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/access/om_pointer.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/file/om_read.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/dictionary/om_schema.h"
#include "kelp/om/dictionary/om_schema_private.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/om/access/om_value_limits.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"
#include "testkit/om/clean_world.h"
#include "testkit/kelp_test.h"
#include "testkit/om/memory_io.h"
#include "testkit/om/meta_world_test.h"
#include "testkit/omfile/schema_file.h"

namespace {

namespace of = testkit::omfile;

class SchemaFileTest : public testkit::om::MemoryIoWorldTest {
 protected:
  // Reads the bytes as the file of (name, version); the raised error, if any, in *raised.
  OM_schema_s* read(const std::string& bytes, const char* name, int version, bool as_current,
                    testkit::Raised* raised = nullptr) {
    const std::string file_name = of::schema_file_name(name, version);
    io().add(file_name, bytes);
    OM_schema_s* schema = nullptr;
    const testkit::Raised r = testkit::raised([&] {
      TAG_file_s* file = OM__establish_schema_file(name, version);
      schema = OM_read_schema_file(file, file_name.c_str(), as_current, 0, nullptr);
    });
    if (raised != nullptr)
      *raised = r;
    else
      EXPECT_EQ(r.code, 0) << r.message;
    return schema;
  }

};

const OM_class_s* class_of_schema(const OM_schema_s* schema, const char* name) {
  for (const OM_class_s* c = schema->first_class; c != nullptr; c = c->next_class_in_schema)
    if (std::strcmp(OM_ask_string_chars(c->name), name) == 0) return c;
  return nullptr;
}

const OM_attribute_s* own_attribute(const OM_class_s* klass, const char* name) {
  for (const OM_attribute_s* a = klass->attributes; a != nullptr; a = a->next_attribute)
    if (std::strcmp(OM_ask_string_chars(a->name), name) == 0) return a;
  return nullptr;
}

// What a class of a schema read holds, attribute by attribute: name, type, object id,
// dimensions, properties.
struct Expected {
  const char* name;
  int type;
  unsigned object_id;
  std::vector<int> dims;
  int properties;
};

void expect_attributes(const OM_class_s* klass, const std::vector<Expected>& expected) {
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    const OM_attribute_s* a = own_attribute(klass, e.name);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->type, e.type);
    EXPECT_EQ(OM_ask_object_id_of_object(a), e.object_id);
    std::vector<int> dims;
    for (int i = 0; a->dims != nullptr && i < a->dims->number_of_elements; ++i)
      dims.push_back(a->dims->values[i]);
    EXPECT_EQ(dims, e.dims);
    EXPECT_EQ(a->properties, e.properties);
    EXPECT_EQ(a->defining_class, klass);
  }
  int n = 0;
  for (const OM_attribute_s* a = klass->attributes; a != nullptr; a = a->next_attribute) ++n;
  EXPECT_EQ(n, (int)expected.size());
}

// Each read in a fresh world: the schema's tag file stays loaded past an undo of the objects.
class TsCurrentTest : public SchemaFileTest, public testing::WithParamInterface<bool> {};

TEST_P(TsCurrentTest, TsVersion1LoadsAsTheCurrentSchema) {
  {
    const bool compact = GetParam();
    const int mark = OM_place_undo_mark();
    of::TsOptions options;
    options.compact = compact;
    OM_schema_s* schema = read(of::ts_schema_file_bytes(1, options), "TS", 1, true);
    ASSERT_NE(schema, nullptr);
    EXPECT_STREQ(OM_ask_string_chars(schema->name), "TS");
    EXPECT_EQ(schema->version, 1);
    EXPECT_FALSE(schema->doing_schema_evolution);
    EXPECT_EQ(OM_ask_object_id_of_object(schema), 2u);
    EXPECT_EQ(io().open_handles(), 0);

    // Current classes, by their object ids.
    const struct {
      const char* name;
      unsigned object_id;
    } classes[] = {{"TS_part", 10}, {"TS_holder", 20}, {"TS_legacy", 30}};
    for (const auto& c : classes) {
      SCOPED_TRACE(c.name);
      const int id = OM_lookup_class(c.name);
      ASSERT_GT(id, 0);
      const OM_class_s* klass = OM_ask_class_of_class_id(id);
      EXPECT_EQ(klass, class_of_schema(schema, c.name));
      EXPECT_EQ(OM_ask_object_id_of_object(klass), c.object_id);
      EXPECT_TRUE(OM_is_subclass(id, OM_tagged_object_c));
      EXPECT_NE(klass->state & OM_class_initialised, 0);
    }
    const OM_class_s* part = OM_ask_class_of_class_id(OM_lookup_class("TS_part"));
    const OM_class_s* holder = OM_ask_class_of_class_id(OM_lookup_class("TS_holder"));
    expect_attributes(part, {{"count", 3, 11, {}, 0x4},
                             {"weight", 6, 12, {}, 0},
                             {"remark", 3, 14, {}, 0},
                             {"label", 13, 16, {}, 0x200},
                             {"old_note", 3, 13, {}, 0},
                             {"old_ref", 4, 17, {}, 0},
                             {"old_fn", 14, 18, {}, 0},
                             {"old_text", 13, 19, {}, 0x200}});
    expect_attributes(
        holder,
        {{"part", 4, 21, {}, 0}, {"values", 3, 22, {-1}, 0x200}, {"names", 13, 23, {-1}, 0x200}});
    // The pointer class, and the constrained count with its lower bound.
    const OM_attribute_s* to_part = own_attribute(holder, "part");
    ASSERT_NE(to_part->pointer_classes, nullptr);
    ASSERT_EQ(to_part->pointer_classes->number_of_elements, 1);
    EXPECT_EQ(to_part->pointer_classes->values[0], (void*)part);
    const OM_attribute_s* count = own_attribute(part, "count");
    EXPECT_EQ(count->isa, OM_constrained_attribute_c);
    OM_value_s* bound = nullptr;
    ASSERT_TRUE(OM_ask_attribute_lower_bound(part->id, count->id, &bound));
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(bound->isa, OM_int_value_c);
    int lower = 0;
    std::memcpy(
        &lower,
        (const char*)bound + OM_ask_attribute_offset(OM_int_value_c, OM_lookup_attribute("value")),
        sizeof lower);
    EXPECT_EQ(lower, of::kTsCountLowerBound);
    OM_undo(mark);
    EXPECT_LE(OM_lookup_class("TS_part"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndCompact, TsCurrentTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "compact" : "plain";
                         });

TEST_F(SchemaFileTest, TsVersion1ReadAsOldIsMarkedForEvolution) {
  OM_schema_s* schema = read(of::ts_schema_file_bytes(1), "TS", 1, false);
  ASSERT_NE(schema, nullptr);
  EXPECT_TRUE(schema->doing_schema_evolution);
  EXPECT_EQ(schema->version, 1);
  // Its classes are not current: the class table does not know them.
  EXPECT_LE(OM_lookup_class("TS_part"), 0);
  const OM_class_s* part = class_of_schema(schema, "TS_part");
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(OM_ask_object_id_of_object(part), 10u);
  EXPECT_NE(own_attribute(part, "old_fn"), nullptr);
}

// The writer works out the own-attribute order of the TS classes by itself; the layout of the
// classes read must give the same chain.
TEST_F(SchemaFileTest, TsVersion2LaysItsClassesOutInTheWritersOrder) {
  OM_schema_s* schema = read(of::ts_schema_file_bytes(2), "TS", 2, true);
  ASSERT_NE(schema, nullptr);
  for (const of::SchemaClass& c : of::ts_schema(2).classes) {
    SCOPED_TRACE(c.name);
    const int id = OM_lookup_class(c.name.c_str());
    ASSERT_GT(id, 0);
    const OM_class_s* klass = OM_ask_class_of_class_id(id);
    std::vector<std::string> chain, written;
    for (const OM_attribute_s* a = klass->attributes; a != nullptr; a = a->next_attribute)
      chain.push_back(OM_ask_string_chars(a->name));
    for (const of::SchemaAttribute& a : of::layout_order(c)) written.push_back(a.name);
    EXPECT_EQ(chain, written);
  }
  const int part = OM_lookup_class("TS_part");
  EXPECT_TRUE(OM_is_subclass(OM_lookup_class("TS_special_part"), part));
  const OM_class_s* klass = OM_ask_class_of_class_id(part);
  const OM_attribute_s* holder = own_attribute(klass, "om_opt_att_values");
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(klass->om_opt_att_values_att, holder);
  EXPECT_EQ(OM_ask_object_id_of_object(holder), 0xC000000Au);
  expect_attributes(klass, {{"count", 2, 11, {}, 0},
                            {"weight", 5, 12, {}, 0},
                            {"remark", 3, 14, {}, 0x8000},
                            {"label", 13, 16, {}, 0x200},
                            {"flag", 0, 15, {}, 0},
                            {"om_opt_att_values", 4, 0xC000000A, {}, 0x10000}});
  expect_attributes(OM_ask_class_of_class_id(OM_lookup_class("TS_holder")),
                    {{"part", 4, 21, {}, 0},
                     {"values", 2, 22, {-1}, 0x200},
                     {"names", 16, 23, {-1}, 0x10000200}});
}

// A cache of schemas: a current class "DDS_cache" with one pointer, "cache_root", made at run
// time as a host would.
void make_cache_class() {
  OM_schema_s* dds = OM_create_schema("DDS", 1);
  const int cache = OM_create_class(dds, OM_storable_object_c, "DDS_cache");
  OM_create_attribute(cache, "cache_root", OM_pointer_type, 0, nullptr, 0, -1);
  OM_initialise_class(cache);
}

// What the read hands out: the schema on top, or the one a cache's root points at; a schema read
// as old is marked for evolution either way.
TEST_F(SchemaFileTest, TheResultIsTheSchemaOnTopOrTheCachesRoot) {
  make_cache_class();
  const struct {
    const char* name;
    bool cache;
    bool as_current;
  } cases[] = {{"schema on top, current", false, true},
               {"schema on top, old", false, false},
               {"cache on top, current", true, true},
               {"cache on top, old", true, false}};
  int version = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A version per case: the tag file of each stays loaded past the undo.
    of::Schema s = of::ts_schema(1);
    s.version = version;
    const int mark = OM_place_undo_mark();
    of::SchemaFileOptions options;
    if (c.cache) options.cache_class = "DDS_cache";
    of::SchemaObjects objects;
    const std::string bytes = of::schema_file(s, options, &objects).finish();
    ASSERT_EQ(objects.cache >= 0, c.cache);
    OM_schema_s* schema = read(bytes, "TS", version, c.as_current);
    ASSERT_NE(schema, nullptr);
    EXPECT_EQ(schema->isa, OM_schema_c);
    EXPECT_EQ(schema->version, version);
    EXPECT_EQ(schema->doing_schema_evolution, !c.as_current);
    // The classes know their schema through the cache too.
    const int part = OM_lookup_class("TS_part");
    EXPECT_EQ(part > 0, c.as_current);
    if (part > 0) {
      EXPECT_EQ(OM_ask_class_schema(part), schema);
    }
    EXPECT_TRUE(OM_undo(mark));
    ++version;
  }
}

// Any other top, or a cache that points at nothing, is no schema: the read says so (580504, as
// the schema search does; behind an empty cache the classes read are in no schema, 580036)
// rather than handing out another object as a schema or marking it; with checking on too, since
// the top is the file's.
TEST_F(SchemaFileTest, AnotherTopIsNoSchema) {
  make_cache_class();
  const struct {
    const char* name;
    of::SchemaFileOptions options;
    int checking;
    int code;
    const char* message;
  } cases[] = {
      {"root on top",
       [] {
         of::SchemaFileOptions o;
         o.root_on_top = true;
         return o;
       }(),
       0, 580504, "OM_ask_class_schema: can't find schema from file head"},
      {"empty cache",
       [] {
         of::SchemaFileOptions o;
         o.cache_class = "DDS_cache";
         o.cache_root_null = true;
         return o;
       }(),
       0, 580036, "OM__delete_class: class id \"TS_part\" not in a schema!"},
      {"root on top, checking",
       [] {
         of::SchemaFileOptions o;
         o.root_on_top = true;
         return o;
       }(),
       1, 580504, "OM_ask_class_schema: can't find schema from file head"},
  };
  int version = 1;
  for (const auto& c : cases) {
    for (bool as_current : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (as_current ? ", current" : ", old"));
      of::Schema s = of::ts_schema(1);
      s.version = version++;
      const std::string bytes = of::schema_file(s, c.options).finish();
      // The classes read stay current until the caller undoes the read, as the search does.
      const int mark = OM_place_undo_mark();
      MACH__checking_level = c.checking;
      testkit::Raised raised;
      EXPECT_EQ(read(bytes, "TS", s.version, as_current, &raised), nullptr);
      MACH__checking_level = 0;
      EXPECT_EQ(raised.code, c.code);
      EXPECT_NE(raised.message.find(c.message), std::string::npos) << raised.message;
      EXPECT_EQ(io().open_handles(), 0);
      EXPECT_TRUE(OM_undo(mark));
    }
  }
}

// The data files under TS 1, plain and compact, read with TS 1 current: every value of the
// fixture's objects, in the record order the writer worked out.
class TsDataTest : public SchemaFileTest, public testing::WithParamInterface<bool> {};

TEST_P(TsDataTest, ObjectsOfEachClassReadWithTheirValues) {
  ASSERT_NE(read(of::ts_schema_file_bytes(1), "TS", 1, true), nullptr);
  of::TsDataOptions options;
  options.compact = GetParam();
  const of::TsData data = of::ts_data();
  io().add("ts_data", of::ts_data_file(data, options).finish());
  TAG_file_s* file = TAG_create_file(OM_ask_tag_data_manager_id(), "ts_data");
  void* top = nullptr;
  const testkit::Raised r = testkit::raised([&] { top = OM_read_file(file, "ts_data"); });
  ASSERT_EQ(r.code, 0) << r.message;
  ASSERT_NE(top, nullptr);
  auto att = [](const char* name) { return OM_lookup_attribute(name); };
  // The object of a sub-file id, of the class named.
  auto by_id = [&](uint32_t id, const char* klass) {
    auto* o = (OM_object_s*)TAG_ask_pointer_of_tag(TAG_ask_tag_of_handle_info_tol(file, id, 1));
    EXPECT_NE(o, nullptr) << id;
    if (o != nullptr) {
      EXPECT_EQ(o->isa, OM_lookup_class(klass)) << id;
    }
    return o;
  };
  auto part_at = [&](int64_t i) -> void* {
    return i < 0 ? nullptr : by_id(data.parts[i].sub_file_id, "TS_part");
  };
  // An object by its position among the parts, holders and legacy objects.
  auto object_at = [&](int64_t i) -> void* {
    const int64_t n_parts = (int64_t)data.parts.size(), n_holders = (int64_t)data.holders.size();
    if (i < 0) return nullptr;
    if (i < n_parts) return part_at(i);
    if (i < n_parts + n_holders) return by_id(data.holders[i - n_parts].sub_file_id, "TS_holder");
    return by_id(data.legacies[i - n_parts - n_holders].sub_file_id, "TS_legacy");
  };
  for (const of::TsPart& p : data.parts) {
    SCOPED_TRACE(p.label);
    const OM_object_s* o = by_id(p.sub_file_id, "TS_part");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(OM_ask_int(o, att("count")), p.count);
    EXPECT_EQ(OM_ask_real(o, att("weight")), p.weight);
    EXPECT_EQ(OM_ask_int(o, att("remark")), p.remark);
    EXPECT_STREQ(OM_ask_string(o, att("label")), p.label.c_str());
    EXPECT_EQ(OM_ask_int(o, att("old_note")), p.old_note);
    EXPECT_EQ(OM_ask_pointer(o, att("old_ref")), object_at(p.old_ref));
    const OM_function_s fn = OM_ask_function(o, att("old_fn"));
    EXPECT_EQ(fn.name != nullptr ? std::string(fn.name) : std::string(), p.old_fn);
    EXPECT_STREQ(OM_ask_string(o, att("old_text")), p.old_text.c_str());
  }
  for (const of::TsHolder& h : data.holders) {
    SCOPED_TRACE(h.sub_file_id);
    const OM_object_s* o = by_id(h.sub_file_id, "TS_holder");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(OM_ask_pointer(o, att("part")), part_at(h.part));
    const int n_values = OM_ask_array_length(o, att("values"), 0, nullptr);
    ASSERT_EQ(n_values, (int)h.values.size());
    std::vector<int> values(h.values.size());
    if (n_values > 0) OM_ask_ints(o, att("values"), 0, n_values, values.data());
    EXPECT_EQ(values, std::vector<int>(h.values.begin(), h.values.end()));
    const int n_names = OM_ask_array_length(o, att("names"), 0, nullptr);
    ASSERT_EQ(n_names, (int)h.names.size());
    std::vector<const char*> names(h.names.size());
    if (n_names > 0) OM_ask_strings(o, att("names"), 0, n_names, names.data());
    for (size_t i = 0; i < names.size(); ++i) EXPECT_STREQ(names[i], h.names[i].c_str());
  }
  EXPECT_EQ(top, by_id(data.holders[0].sub_file_id, "TS_holder"));
  const OM_object_s* legacy = by_id(data.legacies[0].sub_file_id, "TS_legacy");
  ASSERT_NE(legacy, nullptr);
  EXPECT_EQ(OM_ask_int(legacy, att("size_mm")), data.legacies[0].size_mm);
}

// What the reader builds from these files is a world the checker and the verification accept.
TEST_P(TsDataTest, TheWorldReadChecksAndVerifiesClean) {
  ASSERT_NE(read(of::ts_schema_file_bytes(1), "TS", 1, true), nullptr);
  of::TsDataOptions options;
  options.compact = GetParam();
  io().add("ts_data", of::ts_data_file(of::ts_data(), options).finish());
  TAG_file_s* file = TAG_create_file(OM_ask_tag_data_manager_id(), "ts_data");
  void* top = nullptr;
  testkit::Raised r = testkit::raised([&] { top = OM_read_file(file, "ts_data"); });
  ASSERT_EQ(r.code, 0) << r.message;
  ASSERT_NE(top, nullptr);
  testkit::om::expect_clean_world(log_, top, true);
}

INSTANTIATE_TEST_SUITE_P(PlainAndCompact, TsDataTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "compact" : "plain";
                         });

// About 2,100 objects: the offset table passes the reader's 8,192-byte buffer, and every class
// and attribute is read with its object id, as current, its classes (which share their
// attributes' names) each in its own place of the attribute index, whether they were saved laid
// out or not.
class GeneratedTest : public SchemaFileTest, public testing::WithParamInterface<int> {};

TEST_P(GeneratedTest, AGeneratedSchemaPastOneOffsetBufferReads) {
  const of::Schema generated = of::generated_schema(of::kGeneratedSchemaObjects);
  of::Layout layout;
  of::SchemaFileOptions options;
  options.class_state = GetParam();
  const std::string bytes = of::schema_file(generated, options).finish(&layout);
  EXPECT_EQ(layout.n, of::kGeneratedSchemaObjects);
  EXPECT_GT(layout.sub_file_ids - layout.offsets, 8192u);
  OM_schema_s* schema = read(bytes, "GEN", 1, true);
  ASSERT_NE(schema, nullptr);
  int n_classes = 0, n_attributes = 0;
  for (const OM_class_s* c = schema->first_class; c != nullptr; c = c->next_class_in_schema) {
    const of::SchemaClass& want = generated.classes.at(n_classes++);
    EXPECT_STREQ(OM_ask_string_chars(c->name), want.name.c_str());
    EXPECT_EQ(OM_ask_object_id_of_object(c), want.object_id);
    size_t k = 0;
    for (const OM_attribute_s* a = c->attributes; a != nullptr; a = a->next_attribute, ++k) {
      ASSERT_LT(k, want.attributes.size());
      EXPECT_EQ(OM_ask_object_id_of_object(a), want.attributes[k].object_id);
      ++n_attributes;
    }
  }
  EXPECT_EQ(n_classes, (int)generated.classes.size());
  // Root, schema, and per class the class, its link and its attributes.
  EXPECT_EQ(2 + 2 * n_classes + n_attributes, of::kGeneratedSchemaObjects);
  EXPECT_GE(io().seeks, 2);
  const int first = OM_lookup_class("GEN_class_0"), last = OM_lookup_class("GEN_class_173");
  ASSERT_GT(first, 0);
  ASSERT_GT(last, 0);
  const int a0 = OM_lookup_attribute("a0");
  EXPECT_EQ(OM_ask_attribute_p(first, a0)->defining_class, OM_ask_class_of_class_id(first));
  EXPECT_EQ(OM_ask_attribute_p(last, a0)->defining_class, OM_ask_class_of_class_id(last));
}

INSTANTIATE_TEST_SUITE_P(SavedLaidOutOrNot, GeneratedTest, testing::Values(1, 0),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param != 0 ? "laid_out" : "not_laid_out";
                         });

// A file may put any of its objects in the fields of its class, link, attribute and schema
// records. Where the layout or the schema's users would follow the field as another kind of
// object, the read fails instead.
TEST_F(SchemaFileTest, FieldsNamingTheWrongKindOfObjectAreRefused) {
  of::SchemaObjects at;
  const of::File base = of::schema_file(of::ts_schema(1), {}, &at);
  const int32_t part = at.number_of("TS_part"), holder = at.number_of("TS_holder");
  const int32_t weight = at.number_of("TS_part.weight"), to_part = at.number_of("TS_holder.part");
  // Class records: next_class_in_schema 0, vla_class 1, superclass_links 2, attributes 3,
  // variable_attribute 4, name 5, flat_attributes 6. Attribute records: name 0,
  // next_attribute 1, defining_class 2, pointer_classes 3. The schema: first_class 0.
  const struct {
    const char* name;
    int32_t object;
    size_t value;
    of::Value v;
    const char* message;
  } cases[] = {
      {"superclass link", holder, 2, of::index(weight),
       "The superclass link of class TS_holder read from a file is not a OM_class_link"},
      {"attribute chain", at.number_of("TS_legacy.size_mm"), 1, of::index(part),
       "The attribute of class TS_legacy read from a file is not a OM_attribute"},
      {"array class", part, 1, of::index(weight),
       "The array class of class TS_part read from a file is not a OM_class"},
      {"variable attribute", part, 4, of::index(holder),
       "The variable attribute of class TS_part read from a file is not a OM_attribute"},
      {"next class", part, 0, of::index(weight),
       "The next class in its schema of class TS_part read from a file is not a OM_class"},
      {"flat attributes", part, 6, of::ref_array({of::index(holder)}),
       "The flat attribute of class TS_part read from a file is not a OM_attribute"},
      {"defining class", weight, 2, of::index(to_part),
       "The defining class of an attribute of class TS_part read from a file is not a OM_class"},
      {"pointer class", to_part, 3, of::ref_array({of::index(weight)}),
       "The pointer class of an attribute of class TS_holder read from a file is not a OM_class"},
      {"first class", at.schema, 0, of::index(weight),
       "The first class of a schema read from file ts_"},
  };
  int version = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    of::File f = base;
    for (of::Record& r : f.records)
      if (r.object == c.object) r.values.at(c.value) = c.v;
    const int mark = OM_place_undo_mark();
    testkit::Raised raised;
    EXPECT_EQ(read(f.finish(), "TS", version++, true, &raised), nullptr);
    EXPECT_EQ(raised.code, 580504);
    EXPECT_NE(raised.message.find(c.message), std::string::npos) << raised.message;
    EXPECT_TRUE(OM_undo(mark));
  }
}

// A class whose file gives it two attributes of one name would put both in one place of the
// attribute index: the schema is refused as one that names two attributes alike, whatever the
// checking level, instead of ending in an internal error.
TEST_F(SchemaFileTest, AClassWithTwoAttributesOfOneNameIsRefused) {
  of::SchemaObjects at;
  const of::Schema s = of::ts_schema(1);
  of::File f = of::schema_file(s, {}, &at);
  const of::SchemaClass* part = nullptr;
  for (const of::SchemaClass& c : s.classes)
    if (c.name == "TS_part") part = &c;
  ASSERT_NE(part, nullptr);
  ASSERT_GE(part->attributes.size(), 2u);
  const std::string first = part->attributes[0].name;
  const int32_t first_record = at.number_of("TS_part." + first);
  const int32_t second_record = at.number_of("TS_part." + part->attributes[1].name);
  // Attribute records: the name first.
  of::Value name;
  for (const of::Record& r : f.records)
    if (r.object == first_record) name = r.values.at(0);
  for (of::Record& r : f.records)
    if (r.object == second_record) r.values.at(0) = name;
  int version = 1;
  for (const int checking : {0, 1}) {
    SCOPED_TRACE(checking);
    const int mark = OM_place_undo_mark();
    MACH__checking_level = checking;
    testkit::Raised raised;
    EXPECT_EQ(read(f.finish(), "TS", version++, true, &raised), nullptr);
    MACH__checking_level = 0;
    EXPECT_EQ(raised.code, 580016) << raised.message;
    EXPECT_NE(raised.message.find("Class TS_part has two attributes named " + first),
              std::string::npos)
        << raised.message;
    EXPECT_EQ(io().open_handles(), 0);
    EXPECT_TRUE(OM_undo(mark));
  }
}

// A class is laid out from the element counts of its attributes, which a file stores beside
// their dimensions: a count the dimensions do not describe is refused before anything is laid
// out for it, and one they do describe reads.
TEST_F(SchemaFileTest, ElementCountsMustBeWhatTheDimensionsDescribe) {
  of::SchemaObjects at;
  const of::File base = of::schema_file(of::ts_schema(1), {}, &at);
  const int32_t weight = at.number_of("TS_part.weight");
  // Attribute records: dims 4, strides 5, size 6, length 7.
  const struct {
    const char* name;
    std::vector<std::pair<size_t, of::Value>> values;
    const char* message;  // null: the file reads
  } cases[] = {
      {"a scalar of 2^28 elements", {{7, of::att_int(1 << 28)}},
       "Attribute \"weight\" in class \"TS_part\" has 268435456 elements where its dimensions "
       "describe 1"},
      {"more than its dimensions", {{4, of::ref_array({of::att_int(3)})}, {7, of::att_int(4)}},
       "has 4 elements where its dimensions describe 3"},
      {"fewer than its dimensions", {{4, of::ref_array({of::att_int(3), of::att_int(5)})}},
       "has 1 elements where its dimensions describe 15"},
      {"dimensions beyond an int",
       {{4, of::ref_array({of::att_int(65536), of::att_int(65536)})}, {7, of::att_int(0)}},
       "has 0 elements where its dimensions describe 4294967296"},
      {"a dimension below -1", {{4, of::ref_array({of::att_int(-7)})}},
       "Bad dimension -7 of attribute \"weight\" in class \"TS_part\""},
      {"three as its dimensions say", {{4, of::ref_array({of::att_int(3)})}, {7, of::att_int(3)}},
       nullptr},
  };
  int version = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    of::File f = base;
    for (of::Record& r : f.records)
      if (r.object == weight)
        for (const auto& [at_value, v] : c.values) r.values.at(at_value) = v;
    const int mark = OM_place_undo_mark();
    testkit::Raised raised;
    OM_schema_s* schema = read(f.finish(), "TS", version++, true, &raised);
    if (c.message == nullptr) {
      EXPECT_EQ(raised.code, 0) << raised.message;
      ASSERT_NE(schema, nullptr);
      const OM_attribute_s* a = own_attribute(class_of_schema(schema, "TS_part"), "weight");
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->length, 3);
    } else {
      EXPECT_EQ(schema, nullptr);
      EXPECT_EQ(raised.code, 580020);
      EXPECT_NE(raised.message.find(c.message), std::string::npos) << raised.message;
    }
    EXPECT_TRUE(OM_undo(mark));
  }
}

}  // namespace
