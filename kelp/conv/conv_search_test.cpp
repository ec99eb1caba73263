// The schema search over places that hold no readable schema: names refused before anything is
// opened, unset and empty places, files that fail to read and leave nothing behind, nested
// requests, and the comparison list.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/conv/conv.h"
#include "kelp/conv/conv_classes.h"
#include "kelp/conv/conv_compare.h"
#include "kelp/conv/conv_private.h"
#include "kelp/om/dictionary/om_io.h"
#include "kelp/om/refs/om_ref_handlers.h"
#include "kelp/om/dictionary/om_schema.h"
#include "kelp/tag/tag.h"
#include "kelp/undo/undo.h"
#include "kelp/conv/conv_search_fixture.h"
#include "testkit/files.h"
#include "testkit/om/old_schema.h"
#include "testkit/omfile/schema_file.h"

namespace {

using testkit::raised;
using namespace testkit::om;
using namespace conv_search_test;

// The four readers, each as (name, version).
struct Reader {
  const char* label;
  OM_schema_s* (*read)(const char* name, int version);
};

const Reader kReaders[] = {
    {"current", [](const char* n, int v) { return CONV_read_current_schema(n, v); }},
    {"old", [](const char* n, int v) { return CONV_read_old_schema(n, v); }},
    {"general", [](const char* n, int v) { return CONV_read_schema(n, v, 0, nullptr); }},
    {"non-current",
     [](const char* n, int v) { return CONV_read_non_current_schema(n, v, 0, nullptr); }},
};

// Garbage where a schema file is expected: the read fails past the open.
const std::string kGarbage = std::string("not an object-manager file at all, ") + std::string(64, 'x');

TEST_F(ConvSearchTest, NamesThatCouldEscapeThePlacesAreRefusedBeforeAnythingIsOpened) {
  // A place, and beside it a planted file that each escaping name would reach from the place.
  const std::string places = dir("places/a");
  const std::string planted = dir("planted");
  // Readable schema files, so that a read of one would load a schema.
  const std::string ts = testkit::omfile::ts_schema_file_bytes(1);
  testkit::spit(planted + "/ts_1.om_sch", ts);
  testkit::spit(temp_.path("places/ts_1.om_sch"), ts);
  testkit::spit(temp_.path("places/a/x\\y_1.om_sch"), ts);
  CONV_set_schema_directory(places.c_str());
  const std::string absolute = planted + "/ts";
  const struct {
    std::string name;
    std::string shown;
  } rows[] = {
      {"../planted/ts", "../planted/ts"},
      {"../ts", "../ts"},
      {"..", ".."},
      {"a..b", "a..b"},
      {absolute, absolute},
      {"sub/ts", "sub/ts"},
      {"x\\y", "x\\y"},
      {"", ""},
      {"ts\n", "ts\\x0A"},
      {std::string("t\x01s"), "t\\x01s"},
      {"ts\x7F", "ts\\x7F"},
  };
  for (const auto& row : rows)
    for (const Reader& reader : kReaders) {
      SCOPED_TRACE(row.shown + " " + reader.label);
      new_log();
      const testkit::Raised r = raised([&] { reader.read(row.name.c_str(), 1); });
      EXPECT_EQ(780013, r.code);
      EXPECT_TRUE(contains(r.message, "Schema name \"" + row.shown +
                                          "\" cannot name a schema transmit file"))
          << r.message;
      EXPECT_EQ("", transmit_lines(new_log())) << "a file was read";
    }
  EXPECT_FALSE(CONV__is_loading("ts"));
  EXPECT_EQ(nullptr, OM_lookup_schema("ts", 1));
  EXPECT_FALSE(tag_file_exists("OM schema TS 1"));
}

// Transmit names from a registered function are checked as well.
char* transmit_name;
char* planted_transmit_name(const char*, int) { return SM_string_copy(transmit_name); }

TEST_F(ConvSearchTest, TransmitNamesThatCouldEscapeAreRefused) {
  const std::string places = dir("places/a");
  testkit::spit(temp_.path("places/ts_1.om_sch"), testkit::omfile::ts_schema_file_bytes(1));
  CONV_set_schema_directory(places.c_str());
  OM_register_transmit_name_fn(planted_transmit_name);
  for (const char* name : {"../ts_1.om_sch", "/etc/passwd", ".", "..", "a/b", ""}) {
    SCOPED_TRACE(name);
    transmit_name = const_cast<char*>(name);
    new_log();
    const testkit::Raised r = raised([&] { CONV_read_schema("TS", 1, 0, nullptr); });
    EXPECT_EQ(780013, r.code);
    EXPECT_TRUE(contains(r.message, std::string("Schema name \"") + name +
                                        "\" cannot name a schema transmit file"))
        << r.message;
    EXPECT_EQ("", transmit_lines(new_log()));
  }
  EXPECT_EQ(nullptr, OM_lookup_schema("TS", 1));
}

TEST_F(ConvSearchTest, AnUnsetSchemaDirectoryIsReportedOnlyWhenTheSearchReachesIt) {
  const char* message = "schema directory is not found - is $ZRII_SCHEMA defined?";
  for (const Reader& reader : kReaders) {
    SCOPED_TRACE(reader.label);
    const testkit::Raised r = raised([&] { reader.read("TS", 1); });
    EXPECT_EQ(780012, r.code);
    EXPECT_TRUE(contains(r.message, message)) << r.message;
  }
  // A special directory without the file: the search goes on to the unset list.
  const std::string special = dir("special");
  CONV_set_special_schema_dir(special.c_str());
  testkit::Raised r = raised([&] { CONV_read_schema("TS", 1, 0, nullptr); });
  EXPECT_EQ(780012, r.code);
  // A file that fails to read in the special directory ends the search there.
  testkit::spit(special + "/ts_1.om_sch", kGarbage);
  new_log();
  r = raised([&] { CONV_read_schema("TS", 1, 0, nullptr); });
  EXPECT_NE(780012, r.code);
  EXPECT_NE(0, r.code);
  EXPECT_TRUE(contains(r.message, "Failed to read version 1 of schema \"TS\" in directory \"\""))
      << r.message;
  EXPECT_EQ("  Failed to read in schema transmit file \"" + special + "/ts_1.om_sch\"\n",
            transmit_lines(new_log()));
}

TEST_F(ConvSearchTest, AMissingFileIsReportedWithThePlacesSearched) {
  const std::string a = dir("a");
  const std::string b = dir("b");
  const std::string places = a + ";;" + b + ";";
  CONV_set_schema_directory(places.c_str());
  for (const Reader& reader : kReaders) {
    SCOPED_TRACE(reader.label);
    new_log();
    const testkit::Raised r = raised([&] { reader.read("TS", 12); });
    EXPECT_EQ(780013, r.code);
    EXPECT_TRUE(contains(r.message, "Could not find schema transmit file for version 12 of "
                                    "schema \"TS\" in directory \"" +
                                        places + "\""))
        << r.message;
    EXPECT_FALSE(contains(r.message, " or in ")) << r.message;
    // Missing files in directories are not read at all.
    EXPECT_EQ("", transmit_lines(new_log()));
  }
  const std::string special = dir("special");
  CONV_set_special_schema_dir(special.c_str());
  const testkit::Raised r = raised([&] { CONV_read_old_schema("TS", 12); });
  EXPECT_EQ(780013, r.code);
  EXPECT_TRUE(contains(r.message, "Could not find schema transmit file for version 12 of schema "
                                  "\"TS\" in directory \"" +
                                      special + "\" or in \"" + places + "\""))
      << r.message;
}

TEST_F(ConvSearchTest, ALongNameThatIsNotFoundIsQuotedByItsHeadAndLength) {
  const std::string places = dir("a");
  CONV_set_schema_directory(places.c_str());
  const std::string name(900, 'n');
  const testkit::Raised r =
      raised([&] { CONV_read_non_current_schema(name.c_str(), 12, 0, nullptr); });
  EXPECT_EQ(780013, r.code);
  EXPECT_TRUE(contains(r.message, "version 12 of schema \"" + std::string(224, 'n') +
                                      "... (900 bytes)\" in directory \"" + places + "\""))
      << r.message;
}

TEST_F(ConvSearchTest, AFileThatFailsToReadLeavesNoTraceAndTheLastFailureIsReported) {
  const std::string a = dir("a");
  const std::string b = dir("b");
  testkit::spit(a + "/ts_12.om_sch", kGarbage);
  struct Row {
    std::string places;
    bool missing_last;  // the last failure is a missing file
  };
  for (const Row& row : {Row{a, false}, Row{a + ";" + b, true}, Row{b + ";" + a, false}}) {
    SCOPED_TRACE(row.places);
    CONV_set_schema_directory(row.places.c_str());
    new_log();
    const testkit::Raised r = raised([&] { CONV_read_schema("TS", 12, 0, nullptr); });
    if (row.missing_last) {
      EXPECT_EQ(780013, r.code);
      EXPECT_TRUE(contains(r.message, "Could not find schema transmit file")) << r.message;
    } else {
      EXPECT_NE(0, r.code);
      EXPECT_NE(780013, r.code);
      EXPECT_TRUE(contains(r.message, "Failed to read version 12 of schema \"TS\" in directory \"" +
                                          row.places + "\""))
          << r.message;
    }
    const std::string log = transmit_lines(new_log());
    EXPECT_EQ("  Failed to read in schema transmit file \"" + a + "/ts_12.om_sch\"\n", log);
    // The tag file of the schema was made under the marks and went with them.
    EXPECT_FALSE(tag_file_exists("OM schema TS 12"));
    EXPECT_FALSE(CONV__is_loading("TS"));
  }
}

TEST_F(ConvSearchTest, AStorageFilePlaceWithoutTheSchemaIsAMissingFile) {
  const std::string a = dir("a");
  // A storage file with another schema only.
  const std::string schs = temp_.path("om_schemas.schs");
  CFI__struct_store_s* root = CFI_open_storage_file(schs.c_str(), "N");
  CFI__struct_store_s* storage = CFI_open_storage(root, "other", "N");
  CFI__struct_store_s* stream = CFI_open_stream(storage, "1", "N");
  ASSERT_EQ(0, CFI_close_stream(stream));
  ASSERT_EQ(0, CFI_close_storage(storage));
  ASSERT_EQ(0, CFI_close_storage(root));
  const std::string places = schs + ";" + a + ";" + temp_.path("nothing.schs");
  CONV_set_schema_directory(places.c_str());
  new_log();
  const testkit::Raised r = raised([&] { CONV_read_schema("TS", 12, 0, nullptr); });
  EXPECT_EQ(780013, r.code) << r.message;
  // The storage places are tried by the transmit name alone.
  EXPECT_EQ(
      "  Failed to read in schema transmit file \"ts_12.om_sch\"\n"
      "  Failed to read in schema transmit file \"ts_12.om_sch\"\n",
      transmit_lines(new_log()));
  EXPECT_FALSE(tag_file_exists("OM schema TS 12"));
}

int custom_open(const char*, OM_io_direction_t) { return -1; }
int custom_deleted(OM_object_s*, int, unsigned) { return 0; }

TEST_F(ConvSearchTest, TheCallersInputFunctionsAndReferenceHandlersComeBack) {
  OM_set_io_functions(custom_open, nullptr, nullptr, nullptr, nullptr);
  OM_ref_handlers_s handlers{};
  handlers.ref_deleted = custom_deleted;
  OM_set_ref_handlers(&handlers);
  const std::string schs = temp_.path("om_schemas.schs");
  for (const std::string& places : {std::string(), dir("a") + ";" + schs}) {
    if (!places.empty()) CONV_set_schema_directory(places.c_str());
    EXPECT_NE(0, raised([&] { CONV_read_schema("TS", 1, 0, nullptr); }).code);
    OM_io_open_fn_t open = nullptr;
    OM_io_read_fn_t read = nullptr;
    OM_ask_io_functions(&open, &read, nullptr, nullptr, nullptr);
    EXPECT_EQ(custom_open, open);
    EXPECT_EQ(nullptr, read);
    OM_ref_handlers_s now{};
    OM_ask_ref_handlers(&now);
    EXPECT_EQ(custom_deleted, now.ref_deleted);
  }
  OM_set_ref_handlers(nullptr);
}

TEST_F(ConvSearchTest, ARequestWhileTheSchemasFileIsReadAnswersNullAndReadsNothing) {
  // No place is set: a request that looked would fail.
  CONV__start_loading("TS");
  new_log();
  for (const Reader& reader : kReaders) {
    SCOPED_TRACE(reader.label);
    OM_schema_s* got = reinterpret_cast<OM_schema_s*>(1);
    EXPECT_EQ(0, raised([&] { got = reader.read("ts", 3); }).code);
    EXPECT_EQ(nullptr, got);
  }
  EXPECT_EQ("", new_log());
  // Other schemas are looked for as usual.
  EXPECT_EQ(780012, raised([] { CONV_read_schema("OTHER", 1, 0, nullptr); }).code);
  CONV__end_loading("TS");
}

const std::vector<ClassSpec> kOneClass = {
    {"SR_a", "OM_tagged_object", 10, {{"n", OM_int_type, 11}}}};

std::vector<ClassSpec> changed_class() {
  std::vector<ClassSpec> two = kOneClass;
  two[0].attributes[0].type = OM_short_type;
  return two;
}

TEST_F(ConvSearchTest, TheLoadedCurrentVersionIsAnsweredWithoutReading) {
  OM_schema_s* current = make_current_schema("SR", 2, changed_class());
  new_log();
  EXPECT_EQ(current, CONV_read_current_schema("SR", 2));
  EXPECT_EQ(current, CONV_read_current_schema("sr", 2));
  EXPECT_EQ("", new_log());
  // Another version is looked for.
  EXPECT_EQ(780012, raised([] { CONV_read_current_schema("SR", 1); }).code);
  // The refusal of names holds here too.
  EXPECT_EQ(780013, raised([] { CONV_read_current_schema("../SR", 2); }).code);
}

TEST_F(ConvSearchTest, SchemasLoadedComparesEachWaitingPairAndEmptiesTheListUndoably) {
  OM_schema_s* current = make_current_schema("SR", 2, changed_class());
  OM_schema_s* old = make_old_schema("SR", 1, kOneClass);
  const int old_class = class_in(old, "SR_a")->id;
  const int before = UNDO_set_markpoint();
  CONV__add_schema_pair(old, current);
  EXPECT_EQ(1, CONV__count_schema_pairs());
  // Told to skip: the list empties with no comparison made.
  const int taken = UNDO_set_markpoint();
  CONV_schemas_loaded(true);
  EXPECT_EQ(0, CONV__count_schema_pairs());
  EXPECT_FALSE(CONV__comparisons_exist());
  ASSERT_EQ(0, UNDO_to_markpoint(taken, nullptr, nullptr));
  EXPECT_EQ(1, CONV__count_schema_pairs());
  CONV_schemas_loaded(false);
  EXPECT_EQ(0, CONV__count_schema_pairs());
  EXPECT_EQ(class_in(current, "SR_a")->id, CONV_ask_new_class(old_class));
  // An undo to before the pair takes the comparison and the pair away.
  ASSERT_EQ(0, UNDO_to_markpoint(before, nullptr, nullptr));
  EXPECT_EQ(0, CONV__count_schema_pairs());
  EXPECT_EQ(-1, CONV_ask_new_class(old_class));
  // Nothing waiting: nothing to do.
  CONV_schemas_loaded(false);
}

TEST_F(ConvSearchTest, APairOfOneSchemaOrOfNoSchemaIsRefused) {
  OM_schema_s* current = make_current_schema("SR", 2, changed_class());
  CONV__add_schema_pair(current, current);
  testkit::Raised r = raised([] { CONV_schemas_loaded(true); });
  EXPECT_EQ(780011, r.code);
  EXPECT_TRUE(contains(r.message, "Schemas SR are the same")) << r.message;
  r = raised([&] { CONV__add_schema_pair(nullptr, current); });
  EXPECT_EQ(780016, r.code);
  EXPECT_TRUE(contains(r.message, "schema is NULL")) << r.message;
}

}  // namespace
