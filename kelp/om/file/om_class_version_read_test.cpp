// A part saved with a base schema's new version and an application schema's old one, whose old
// schema file derives a class from the base schema's old version: its objects read through one
// class version of that class under the current superclass, made once and then found again.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kelp/bpm/bpm.h"
#include "kelp/conv/conv.h"
#include "kelp/cfi/cfi.h"
#include "kelp/conv/conv_classes.h"
#include "kelp/om/maps/om_init.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_class_queries.h"
#include "kelp/om/dictionary/om_layout_private.h"
#include "kelp/om/file/om_read.h"
#include "kelp/om/dictionary/om_schema.h"
#include "kelp/om/dictionary/om_schema_private.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"
#include "testkit/files.h"
#include "testkit/om/clean_world.h"
#include "testkit/om/memory_io.h"
#include "testkit/om/meta_world_test.h"
#include "testkit/omfile/omfile.h"
#include "testkit/omfile/schema_file.h"

namespace {

namespace of = testkit::omfile;

class ClassVersionReadTest : public testkit::om::MetaWorldTest {
 protected:
  void SetUp() override {
    MetaWorldTest::SetUp();
    OM_init_module();
    BPM_init_module();
    CONV_init_module();
    io_ = std::make_unique<testkit::om::MemoryIo>();
  }
  void TearDown() override {
    io_.reset();
    CONV_exit_module();
    BPM_exit_module();
    OM_exit_module();
    MetaWorldTest::TearDown();
  }

  // Reads the schema file, as the current version or as an old one laid out as the reader lays
  // out a schema it read.
  testkit::Raised read_schema(const of::Schema& schema, bool as_current) {
    const std::string name = of::schema_file_name(schema.name, schema.version);
    io_->add(name, of::schema_file_bytes(schema));
    return testkit::raised([&] {
      TAG_file_s* file = OM__establish_schema_file(schema.name.c_str(), schema.version);
      OM_read_schema_file(file, name.c_str(), as_current, 0, nullptr);
      if (!as_current) OM__initialise_loaded_classes();
    });
  }

  // Reads every TA_thing of the part; objects[i] is the object of sub-file id 10 + i.
  testkit::Raised read_part(const std::string& file_name, const std::vector<int32_t>& amounts,
                            std::vector<OM_object_s*>* objects) {
    io_->add(file_name, of::ta_data_file(amounts).finish());
    TAG_file_s* f = TAG_create_file(OM_ask_tag_data_manager_id(), file_name.c_str());
    TAG_set_load_state_of_file_id(f, TAG_file_not_loaded);
    int thing = OM_lookup_class("TA_thing");
    const testkit::Raised r = testkit::raised([&] {
      int n = 0;
      OM_object_s** read = nullptr;
      OM_read_file_by_class(nullptr, f, file_name.c_str(), 1, &thing, 0, &n, &read);
      if (read != nullptr) SM_free(read);
    });
    for (size_t i = 0; i < amounts.size(); ++i) {
      const unsigned tag = TAG_ask_tag_of_handle_info_tol(f, 10 + (unsigned)i, 0);
      objects->push_back(tag != 0 ? (OM_object_s*)TAG_ask_pointer_of_tag(tag) : nullptr);
    }
    return r;
  }

  // The classes named TA_thing that the converter has made as versions.
  static std::vector<OM_class_s*> versions() {
    std::vector<OM_class_s*> out;
    OM_schema_s* special = OM_lookup_schema("Special conversion schema", 1);
    if (special == nullptr) return out;
    int n = 0;
    int* ids = OM_ask_classes_in_schema(special, &n);
    for (int i = 0; i < n; ++i)
      if (std::strcmp(OM_ask_class_name(ids[i]), "TA_thing") == 0)
        out.push_back(OM_ask_class_of_class_id(ids[i]));
    SM_free(ids);
    return out;
  }

  // An int attribute of the object's class itself.
  static int32_t int_of(const OM_object_s* o, const char* attribute) {
    for (const OM_attribute_s* a = OM_ask_class_of_class_id(o->isa)->attributes; a != nullptr;
         a = a->next_attribute) {
      if (a->name == nullptr || std::strcmp(a->name->values, attribute) != 0) continue;
      int32_t v = 0;
      std::memcpy(&v, (const char*)o + a->offset, sizeof v);
      return v;
    }
    ADD_FAILURE() << "no attribute " << attribute;
    return -1;
  }

  // Reads two parts: every TA_thing is of the current class with its amount, through one
  // version of TA 1's class under the current X, made by the first read and found by the second.
  void expect_reads_through_one_version() {
    OM_schema_s* ta1 = nullptr;
    const int current_x = OM_lookup_class("X");
    const int current_thing = OM_lookup_class("TA_thing");
    ASSERT_GT(current_x, 0);
    ASSERT_GT(current_thing, 0);
    EXPECT_TRUE(versions().empty());
    const std::vector<std::pair<std::string, std::vector<int32_t>>> parts = {
        {"part_a", {5, -7, 1000}}, {"part_b", {42}}};
    OM_class_s* made = nullptr;
    for (const auto& [name, amounts] : parts) {
      SCOPED_TRACE(name);
      std::vector<OM_object_s*> objects;
      const testkit::Raised r = read_part(name, amounts, &objects);
      ASSERT_EQ(0, r.code) << r.message;
      for (size_t i = 0; i < amounts.size(); ++i) {
        ASSERT_NE(nullptr, objects[i]);
        EXPECT_EQ(current_thing, objects[i]->isa);
        EXPECT_EQ(amounts[i], int_of(objects[i], "amount"));
        EXPECT_EQ(0, int_of(objects[i], "extra"));
      }
      ta1 = OM_lookup_schema("TA", 1);
      ASSERT_NE(nullptr, ta1);
      const std::vector<OM_class_s*> now = versions();
      ASSERT_EQ(1u, now.size());
      ASSERT_NE(nullptr, now[0]->superclass_links);
      EXPECT_EQ(current_x, now[0]->superclass_links->superclass->id);
      EXPECT_EQ(ta1, CONV_schema_of_class_version(now[0]));
      if (made == nullptr) made = now[0];
      EXPECT_EQ(made, now[0]);
      EXPECT_EQ(made,
                CONV_lookup_class_version("TA_thing", ta1, OM_ask_class_of_class_id(current_x)));
      last_read_ = objects[0];
    }
    // Objects read through a class version leave a world the checker finds sound. The part's
    // later things hang from nothing but their tags, so the verification, which would call them
    // unconnected, runs on a world of single things below.
    testkit::om::expect_clean_world(log_, last_read_, false);
  }

  std::unique_ptr<testkit::om::MemoryIo> io_;
  OM_object_s* last_read_ = nullptr;
};

TEST_F(ClassVersionReadTest, AnOldClassUnderANewSuperclassReadsThroughOneCachedClassVersion) {
  for (const auto& [schema, current] : {std::pair{of::tb_schema(2), true}, {of::ta_schema(2), true},
                                        {of::tb_schema(1), false}, {of::ta_schema(1), false}}) {
    const testkit::Raised r = read_schema(schema, current);
    ASSERT_EQ(0, r.code) << schema.name << " " << schema.version << ": " << r.message;
  }
  expect_reads_through_one_version();
}

TEST_F(ClassVersionReadTest, AThingReadThroughAClassVersionLeavesAWorldThatVerifies) {
  for (const auto& [schema, current] : {std::pair{of::tb_schema(2), true}, {of::ta_schema(2), true},
                                        {of::tb_schema(1), false}, {of::ta_schema(1), false}})
    ASSERT_EQ(0, read_schema(schema, current).code);
  for (const char* part : {"part_a", "part_b"}) {
    std::vector<OM_object_s*> objects;
    const testkit::Raised r = read_part(part, {17}, &objects);
    ASSERT_EQ(0, r.code) << r.message;
    ASSERT_NE(nullptr, objects[0]);
    EXPECT_EQ(OM_lookup_class("TA_thing"), objects[0]->isa);
    EXPECT_EQ(17, int_of(objects[0], "amount"));
    last_read_ = objects[0];
  }
  ASSERT_EQ(1u, versions().size());
  testkit::om::expect_clean_world(log_, last_read_, true);
}

// Only the current versions loaded: the read finds TA 1 in the schema directory, and TA 1's
// file TB 1.
TEST_F(ClassVersionReadTest, TheOldSchemasFoundByTheSearchGiveTheSameVersion) {
  testkit::TempDir dir("classversion");
  ASSERT_FALSE(dir.name().empty());
  ASSERT_EQ(0, CFI_initialize());
  for (const of::Schema& s :
       {of::tb_schema(1), of::tb_schema(2), of::ta_schema(1), of::ta_schema(2)})
    testkit::spit(dir.path(of::schema_file_name(s.name, s.version)), of::schema_file_bytes(s));
  CONV_set_schema_directory(dir.name().c_str());
  ASSERT_NE(nullptr, CONV_read_current_schema("TB", 2));
  ASSERT_NE(nullptr, CONV_read_current_schema("TA", 2));
  ASSERT_EQ(nullptr, OM_lookup_schema("TA", 1));
  expect_reads_through_one_version();
  int status = 0;
  fm1901(&status);
}

}  // namespace
