// The schema search over places that hold the TS schema files of the test writer: the order of
// the places, storage files as places, files of the wrong version undone, nested requests, the
// modes of the readers, and the comparison list they fill.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kelp/conv/conv.h"
#include "kelp/conv/conv_classes.h"
#include "kelp/conv/conv_compare.h"
#include "kelp/conv/conv_private.h"
#include "kelp/conv/conv_search_fixture.h"
#include "kelp/conv/conv_storage_input.h"
#include "kelp/om/dictionary/om_layout_private.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/dictionary/om_schema_private.h"
#include "kelp/om/file/om_read.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/undo/undo.h"
#include "platform/cfb/cfb.h"
#include "testkit/omfile/schema_file.h"
#include "testkit/partfile/compound_cfi.h"

namespace {

namespace of = testkit::omfile;
using conv_search_test::contains;
using conv_search_test::transmit_lines;
using testkit::raised;

class ConvSearchFilesTest : public conv_search_test::ConvSearchTest {
 protected:
  void TearDown() override {
    cfb::testonly::reset();
    ConvSearchTest::TearDown();
  }
  // The fixture's storage file: storage "ts" with streams 1, 2 and a correct 12.
  std::string ts_schs(const std::string& leaf = "om_schemas.schs") {
    const std::string path = temp_.path(leaf);
    testkit::partfile::write_compound_tree_cfi(path, of::ts_schema_streams());
    return path;
  }
  std::string read_in(const std::string& path) {
    return "  Read in schema transmit file \"" + path + "\"\n";
  }
  std::string failed(const std::string& path) {
    return "  Failed to read in schema transmit file \"" + path + "\"\n";
  }
};

const char* name_of(const OM_schema_s* schema) { return OM_ask_string_chars(schema->name); }

TEST_F(ConvSearchFilesTest, PlacesAreSearchedInOrderPassingOverEmptyOnes) {
  const std::string a = dir("a");
  const std::string b = dir("b");
  const std::string c = dir("c");
  of::write_ts_schema(b, 1);
  of::write_ts_schema(c, 1);
  CONV_set_schema_directory((";" + a + ";;" + b + ";" + c + ";").c_str());
  new_log();
  OM_schema_s* schema = CONV_read_schema("TS", 1, 0, nullptr);
  ASSERT_NE(nullptr, schema);
  EXPECT_STREQ("TS", name_of(schema));
  EXPECT_EQ(1, schema->version);
  // No current TS was loaded: read as the current one.
  EXPECT_FALSE(schema->doing_schema_evolution);
  EXPECT_EQ(schema, OM_lookup_current_schema("TS"));
  EXPECT_EQ(read_in(b + "/ts_1.om_sch"), transmit_lines(new_log()));
  EXPECT_TRUE(tag_file_exists("OM schema TS 1"));
  EXPECT_FALSE(CONV__is_loading("TS"));
}

TEST_F(ConvSearchFilesTest, TheSpecialDirectoryIsSearchedFirst) {
  const std::string special = dir("special");
  const std::string a = dir("a");
  of::write_ts_schema(special, 2);
  of::write_ts_schema(a, 2);
  CONV_set_schema_directory(a.c_str());
  CONV_set_special_schema_dir(special.c_str());
  new_log();
  ASSERT_NE(nullptr, CONV_read_current_schema("TS", 2));
  EXPECT_EQ(read_in(special + "/ts_2.om_sch"), transmit_lines(new_log()));
}

TEST_F(ConvSearchFilesTest, AStorageFilePlaceServesEachVersionByItsTransmitName) {
  const std::string schs = ts_schs();
  CONV_set_schema_directory((dir("empty") + ";" + schs).c_str());
  for (int version : {12, 2, 1}) {
    SCOPED_TRACE(version);
    new_log();
    OM_schema_s* schema = CONV_read_non_current_schema("TS", version, 0, nullptr);
    ASSERT_NE(nullptr, schema);
    EXPECT_EQ(version, schema->version);
    // Non-current reads are old reads, and with no current TS there is nothing to compare.
    EXPECT_TRUE(schema->doing_schema_evolution);
    EXPECT_EQ(read_in("ts_" + std::to_string(version) + ".om_sch"), transmit_lines(new_log()));
  }
  EXPECT_EQ(nullptr, OM_lookup_current_schema("TS"));
  EXPECT_EQ(0, CONV__count_schema_pairs());
}

TEST_F(ConvSearchFilesTest, AFileOfTheWrongVersionIsUndoneAndTheNextPlaceServes) {
  const std::string a = dir("a");
  of::write_ts_schemas(a);  // its ts_12 says 11
  const std::string schs = ts_schs();
  const int classes = OM_ask_number_of_classes();

  // Alone, the wrong file fails the search with the code of its failure, read as current and
  // as old.
  CONV_set_schema_directory(a.c_str());
  testkit::Raised r;
  for (bool old : {false, true}) {
    SCOPED_TRACE(old ? "old" : "current");
    new_log();
    r = raised([&] {
      old ? CONV_read_old_schema("TS", 12) : CONV_read_schema("TS", 12, 0, nullptr);
    });
    EXPECT_EQ(ERROR_code_internal, r.code);
    EXPECT_TRUE(contains(r.message, "Failed to read version 12 of schema \"TS\" in directory \"" +
                                        a + "\""))
        << r.message;
    const std::string log = new_log();
    EXPECT_TRUE(contains(log, "incorrect schema found in file " + a + "/ts_12.om_sch")) << log;
    EXPECT_EQ(failed(a + "/ts_12.om_sch"), transmit_lines(log));
    // Nothing of the read is left: no schema, no classes, no tag file.
    EXPECT_EQ(nullptr, OM_lookup_schema("TS", 11));
    EXPECT_EQ(nullptr, OM_lookup_schema("TS", 12));
    EXPECT_EQ(nullptr, OM_lookup_current_schema("TS"));
    EXPECT_EQ(classes, OM_ask_number_of_classes());
    EXPECT_FALSE(tag_file_exists("OM schema TS 12"));
    EXPECT_FALSE(tag_file_exists("OM schema TS 11"));
    EXPECT_FALSE(CONV__is_loading("TS"));
    // Nor the classes the read noted for initialising, which the reader initialises after a
    // search.
    r = raised([] { OM__initialise_loaded_classes(); });
    EXPECT_EQ(0, r.code) << r.message;
  }

  // With the storage file after it, the storage file serves.
  CONV_set_schema_directory((a + ";" + schs).c_str());
  OM_schema_s* schema = nullptr;
  r = raised([&] { schema = CONV_read_schema("TS", 12, 0, nullptr); });
  ASSERT_EQ(0, r.code) << r.message;
  ASSERT_NE(nullptr, schema);
  EXPECT_EQ(12, schema->version);
  EXPECT_EQ(failed(a + "/ts_12.om_sch") + read_in("ts_12.om_sch"), transmit_lines(new_log()));
  EXPECT_EQ(schema, OM_lookup_schema("TS", 12));
  EXPECT_EQ(nullptr, OM_lookup_schema("TS", 11));
  EXPECT_TRUE(tag_file_exists("OM schema TS 12"));
  // As the reader does after the search: only the served file's classes are initialised.
  r = raised([] { OM__initialise_loaded_classes(); });
  EXPECT_EQ(0, r.code) << r.message;
  EXPECT_GT(OM_lookup_class("TS_part"), 0);
}

// A schema-version adjuster runs while the schema file's class table is read: a request for the
// schema being read then answers NULL.
struct Nested {
  int calls = 0;
  int answered_null = 0;
  int raised = 0;
};
Nested nested;

int asking_adjuster(const char*, int version) {
  ++nested.calls;
  try {
    if (CONV_read_schema("TS", 1, 0, nullptr) == nullptr) ++nested.answered_null;
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    ++nested.raised;
    ex.doDefaultEndAction(ERROR_recover_default);
  }
  return version;
}

TEST_F(ConvSearchFilesTest, ARequestMadeWhileTheSchemaIsReadAnswersNullAndLogsNothing) {
  const std::string a = dir("a");
  of::write_ts_schema(a, 1);
  CONV_set_schema_directory(a.c_str());
  nested = {};
  const OM_schema_version_adjuster_fn_t previous =
      OM_register_schema_version_adjuster(asking_adjuster);
  new_log();
  OM_schema_s* schema = nullptr;
  const testkit::Raised r = raised([&] { schema = CONV_read_schema("TS", 1, 0, nullptr); });
  OM_register_schema_version_adjuster(previous);
  ASSERT_EQ(0, r.code) << r.message;
  ASSERT_NE(nullptr, schema);
  EXPECT_GT(nested.calls, 0);
  EXPECT_EQ(nested.calls, nested.answered_null);
  EXPECT_EQ(0, nested.raised);
  EXPECT_EQ(read_in(a + "/ts_1.om_sch"), transmit_lines(new_log()));
}

TEST_F(ConvSearchFilesTest, TheReadersModesAndTheComparisonListTheyFill) {
  const std::string a = dir("a");
  of::write_ts_schemas(a);
  CONV_set_schema_directory(a.c_str());
  new_log();
  OM_schema_s* current = nullptr;
  testkit::Raised r = raised([&] { current = CONV_read_current_schema("TS", 2); });
  ASSERT_EQ(0, r.code) << r.message;
  ASSERT_NE(nullptr, current);
  EXPECT_FALSE(current->doing_schema_evolution);
  EXPECT_EQ(current, OM_lookup_current_schema("TS"));
  EXPECT_EQ(read_in(a + "/ts_2.om_sch"), transmit_lines(new_log()));
  // The loaded current version is answered without a read.
  EXPECT_EQ(current, CONV_read_current_schema("TS", 2));
  EXPECT_EQ("", transmit_lines(new_log()));
  EXPECT_EQ(0, CONV__count_schema_pairs());

  // A general read with TS 2 current loads TS 1 as old, and the pair waits for comparison.
  OM_schema_s* old = nullptr;
  r = raised([&] { old = CONV_read_schema("TS", 1, 0, nullptr); });
  ASSERT_EQ(0, r.code) << r.message;
  ASSERT_NE(nullptr, old);
  // As the reader does once a schema is read: the old classes get their converter ids.
  OM__initialise_loaded_classes();
  EXPECT_TRUE(old->doing_schema_evolution);
  EXPECT_EQ(current, OM_lookup_current_schema("TS"));
  EXPECT_EQ(1, CONV__count_schema_pairs());
  EXPECT_FALSE(CONV__comparisons_exist());
  // The directories may change until a comparison is made.
  CONV_set_schema_directory(a.c_str());
  r = raised([] { CONV_schemas_loaded(false); });
  ASSERT_EQ(0, r.code) << r.message;
  EXPECT_EQ(0, CONV__count_schema_pairs());
  EXPECT_TRUE(CONV__comparisons_exist());
  const OM_class_s* old_part = nullptr;
  for (const OM_class_s* c = old->first_class; c != nullptr; c = c->next_class_in_schema)
    if (std::strcmp(OM_ask_string_chars(c->name), "TS_part") == 0) old_part = c;
  ASSERT_NE(nullptr, old_part);
  EXPECT_EQ(OM_lookup_class("TS_part"), CONV_ask_new_class(old_part->id));

  // The comparison the reader's call made closes the directories (their texts are tested with
  // the setters).
  for (void (*set)(const char*) : {CONV_set_schema_directory, CONV_set_special_schema_dir})
    EXPECT_EQ(780015, raised([&] { set(a.c_str()); }).code);
}

// The input functions of a storage file, counting the seeks that go to an absolute position.
int absolute_seeks = 0;
long counting_seek(int descriptor, long offset, int origin) {
  if (origin == 0 && offset != 0) ++absolute_seeks;
  return CONV__ss_seek(descriptor, offset, origin);
}

// The names, object ids and attributes of a schema's classes, in schema order.
std::vector<std::string> dump(const OM_schema_s* schema) {
  std::vector<std::string> lines;
  for (const OM_class_s* c = schema->first_class; c != nullptr; c = c->next_class_in_schema) {
    std::string line = std::string(OM_ask_string_chars(c->name)) + " " +
                       std::to_string(OM_ask_object_id_of_object(c));
    for (const OM_attribute_s* at = c->attributes; at != nullptr; at = at->next_attribute)
      line += " " + std::string(OM_ask_string_chars(at->name)) + ":" + std::to_string(at->type) +
              ":" + std::to_string(OM_ask_object_id_of_object(at));
    lines.push_back(line);
  }
  return lines;
}

TEST_F(ConvSearchFilesTest, ALargeSchemaReadsTheSameFromADirectoryAndFromAStorageFile) {
  const std::string bytes = of::schema_file_bytes(of::generated_schema(of::kGeneratedSchemaObjects));
  const std::string a = dir("a");
  testkit::spit(a + "/gen_1.om_sch", bytes);
  const std::string schs = temp_.path("gen.schs");
  testkit::partfile::write_compound_tree_cfi(schs, {{"gen/1", bytes}});

  // From the directory, through the search, as an old schema, then undone.
  CONV_set_schema_directory(a.c_str());
  const int markpoint = UNDO_set_markpoint();
  const int om_mark = OM_place_undo_mark();
  TAG_undo_mark_set(OM_ask_tag_data_manager_id());
  OM_schema_s* schema = nullptr;
  const testkit::Raised first = raised([&] { schema = CONV_read_old_schema("GEN", 1); });
  ASSERT_EQ(0, first.code) << first.message;
  ASSERT_NE(nullptr, schema);
  const std::vector<std::string> from_directory = dump(schema);
  ASSERT_GT(from_directory.size(), 100u);
  ASSERT_TRUE(OM_undo(om_mark));
  ASSERT_EQ(0, UNDO_to_markpoint(markpoint, nullptr, nullptr));
  ASSERT_EQ(nullptr, OM_lookup_schema("GEN", 1));

  // From the storage file, through its input functions with the seeks counted.
  CONV__ss_set_storage_file(schs.c_str());
  OM_set_io_functions(CONV__ss_open, CONV__ss_read, nullptr, CONV__ss_close, counting_seek);
  absolute_seeks = 0;
  OM_schema_s* again = nullptr;
  const testkit::Raised r = raised([&] {
    again = OM_read_schema_file(OM__establish_schema_file("GEN", 1), "gen_1.om_sch", false, 0,
                                nullptr);
  });
  OM_set_default_io_functions();
  ASSERT_EQ(0, r.code) << r.message;
  ASSERT_NE(nullptr, again);
  EXPECT_EQ(from_directory, dump(again));
  // The offset table crosses the reader's buffer: the reader went back by an absolute seek.
  EXPECT_GT(absolute_seeks, 0);
}

TEST_F(ConvSearchFilesTest, AStreamReadFaultFailsTheSearchWithTheReadersCode) {
  const std::string schs = ts_schs();
  CONV_set_schema_directory(schs.c_str());
  cfb::testonly::fail_next(cfb::testonly::Op::read, 1, cfb::STG_E_READFAULT);
  new_log();
  const testkit::Raised r = raised([] { CONV_read_schema("TS", 1, 0, nullptr); });
  EXPECT_EQ(580028, r.code);
  EXPECT_TRUE(contains(r.message, "Failed to read version 1 of schema \"TS\" in directory \"" +
                                      schs + "\""))
      << r.message;
  const std::string log = new_log();
  EXPECT_TRUE(contains(log, "Error whilst reading file, errno 5")) << log;
  EXPECT_EQ(failed("ts_1.om_sch"), transmit_lines(log));
  EXPECT_EQ(nullptr, OM_lookup_schema("TS", 1));
  EXPECT_FALSE(tag_file_exists("OM schema TS 1"));
}

TEST_F(ConvSearchFilesTest, ANestedReadIsServedByAnotherStorageFile) {
  // "TX" 1 has a class deriving from TS 1's TS_part: reading it reads TS 1 in the middle.
  of::Schema tx;
  tx.name = "TX";
  tx.version = 1;
  of::SchemaClass thing;
  thing.name = "TX_thing";
  thing.object_id = 50;
  thing.superclass = "TS_part";
  thing.superclass_schema = "TS";
  thing.superclass_schema_version = 1;
  of::SchemaAttribute extra;
  extra.name = "extra";
  extra.object_id = 51;
  thing.attributes.push_back(extra);
  tx.classes.push_back(thing);
  const std::string outer = temp_.path("tx.schs");
  testkit::partfile::write_compound_tree_cfi(outer, {{"tx/1", of::schema_file_bytes(tx)}});
  const std::string inner = ts_schs("ts.schs");
  CONV_set_schema_directory((outer + ";" + inner).c_str());
  new_log();
  OM_schema_s* schema = nullptr;
  const testkit::Raised r = raised([&] { schema = CONV_read_schema("TX", 1, 0, nullptr); });
  ASSERT_EQ(0, r.code) << r.message;
  ASSERT_NE(nullptr, schema);
  EXPECT_STREQ("TX", name_of(schema));
  OM_schema_s* ts = OM_lookup_schema("TS", 1);
  ASSERT_NE(nullptr, ts);
  // TS 1 is not in tx.schs: the first place fails it, the second serves it, and the outer read
  // goes on in its own storage file.
  EXPECT_EQ(failed("ts_1.om_sch") + read_in("ts_1.om_sch") + read_in("tx_1.om_sch"),
            transmit_lines(new_log()));
  const int thing_id = OM_lookup_class("TX_thing");
  ASSERT_GT(thing_id, 0);
  EXPECT_TRUE(OM_is_subclass(thing_id, OM_lookup_class("TS_part")));
}

}  // namespace
