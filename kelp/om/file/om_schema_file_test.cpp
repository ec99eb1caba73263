// Schema files as the reader takes them in: the TS fixture written by the test writer
// (testkit/omfile/schema_file.h), read as the current version of its schema and as an old one,
// and the result rule of a schema-file read.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kelp/om/om_private.h"
#include "kelp/om/om_root.h"
#include "kelp/om/om_schema_private.h"
#include "kelp/om/om_set.h"
#include "kelp/om/om_value_limits.h"
#include "testkit/kelp_test.h"
#include "testkit/om/memory_io.h"
#include "testkit/om/meta_world_test.h"
#include "testkit/omfile/schema_file.h"

namespace {

namespace of = testkit::omfile;

class SchemaFileTest : public testkit::om::MetaWorldTest {
 protected:
  void SetUp() override {
    MetaWorldTest::SetUp();
    io_ = std::make_unique<testkit::om::MemoryIo>();
  }
  void TearDown() override {
    io_.reset();
    MetaWorldTest::TearDown();
  }

  testkit::om::MemoryIo& io() { return *io_; }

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

  std::unique_ptr<testkit::om::MemoryIo> io_;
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

}  // namespace
