// The TS schema files in a structured-storage schema file: "om_schemas.schs" made through the
// file layer and again by gsf from a directory tree, checked with olefile and gsf, and read by
// the object-file reader through the storage input functions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/conv/conv_storage_input.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_io.h"
#include "kelp/om/dictionary/om_schema_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/sets/om_set.h"
#include "testkit/files.h"
#include "testkit/kelp_test.h"
#include "testkit/om/meta_world_test.h"
#include "testkit/omfile/schema_file.h"
#include "testkit/partfile/compound_cfi.h"
#include "testkit/partfile/partfile.h"

namespace {

namespace of = testkit::omfile;
using testkit::shell_quoted;

// A booted world with the file layer started over a private directory.
class SchemaStorageTest : public testkit::om::MetaWorldTest {
 protected:
  void SetUp() override {
    MetaWorldTest::SetUp();
    ASSERT_FALSE(temp_.name().empty());
    ASSERT_EQ(0, CFI_initialize());
  }
  void TearDown() override {
    OM_set_default_io_functions();
    int status = 0;
    fm1901(&status);
    temp_.remove();
    MetaWorldTest::TearDown();
  }
  std::string path(const std::string& leaf) const { return temp_.name() + "/" + leaf; }

  // The storage file of the fixture, through the file layer or by gsf.
  std::string make(bool by_gsf) {
    const std::string file = path(by_gsf ? "gsf.schs" : "om_schemas.schs");
    if (by_gsf)
      testkit::partfile::write_compound_tree_gsf(file, of::ts_schema_streams());
    else
      testkit::partfile::write_compound_tree_cfi(file, of::ts_schema_streams());
    return file;
  }

  // Names, sizes and MD5s (by md5sum) of the fixture's storage and streams, as olefile lists
  // them.
  std::string expected_listing() {
    std::string want = "S ts\n";
    std::vector<std::pair<std::string, std::string>> streams = of::ts_schema_streams();
    std::sort(streams.begin(), streams.end());
    for (const auto& [where, bytes] : streams) {
      const std::string copy = path("stream");
      testkit::spit(copy, bytes);
      want += "F " + where + " " + std::to_string(bytes.size()) + " " +
              testkit::run_ok("md5sum " + shell_quoted(copy)).substr(0, 32) + "\n";
    }
    return want;
  }
  // A listing without its first line, the root's class id, which is each writer's own.
  static std::string body(const std::string& listing) {
    return listing.substr(listing.find('\n') + 1);
  }

  testkit::TempDir temp_{"convschs"};
};

bool have_gsf() { return testkit::have("/usr/bin/gsf", "libgsf-bin"); }

TEST_F(SchemaStorageTest, BothStorageFilesListTheSameStreams) {
  if (!have_gsf()) return;
  const std::string ours = make(false), theirs = make(true);
  const std::vector<std::string> listings = testkit::partfile::ole_listings({ours, theirs});
  ASSERT_EQ(listings.size(), 2u);
  EXPECT_EQ(body(listings[0]), body(listings[1]));
  EXPECT_EQ(body(listings[0]), expected_listing());
  // gsf gives back the bytes of ts_1 from the file the file layer wrote.
  EXPECT_EQ(testkit::run("/usr/bin/gsf cat " + shell_quoted(ours) + " ts/1"),
            of::ts_schema_file_bytes(1));
  EXPECT_EQ(testkit::run("/usr/bin/gsf cat " + shell_quoted(ours) + " ts/12"),
            of::ts_schema_file_bytes(12));
}

// Reading each version out of the storage file, as the schema search does: the storage input
// functions installed for the file, the transmit name opened.
class ServedSchemaTest : public SchemaStorageTest, public testing::WithParamInterface<bool> {};

TEST_P(ServedSchemaTest, EachVersionIsServedFromItsStream) {
  if (GetParam() && !have_gsf()) return;
  const std::string file = make(GetParam());
  const struct {
    int version;
    bool as_current;
    const char* class_name;  // a class of that version only
  } reads[] = {{1, true, "TS_legacy"}, {2, false, "TS_modern"}, {12, false, "TS_special_part"}};
  for (const auto& r : reads) {
    SCOPED_TRACE(r.version);
    const std::string name = of::schema_file_name("TS", r.version);
    CONV__ss_set_storage_file(file.c_str());
    OM_schema_s* schema = nullptr;
    const testkit::Raised raised = testkit::raised([&] {
      schema = OM_read_schema_file(OM__establish_schema_file("TS", r.version), name.c_str(),
                                   r.as_current, 0, nullptr);
    });
    CONV__ss_restore_io();
    ASSERT_EQ(raised.code, 0) << raised.message;
    ASSERT_NE(schema, nullptr);
    EXPECT_EQ(schema->version, r.version);
    EXPECT_EQ(schema->doing_schema_evolution, !r.as_current);
    bool found = false;
    for (const OM_class_s* c = schema->first_class; c != nullptr; c = c->next_class_in_schema)
      found = found || std::strcmp(OM_ask_string_chars(c->name), r.class_name) == 0;
    EXPECT_TRUE(found);
  }
}

INSTANTIATE_TEST_SUITE_P(FileLayerAndGsf, ServedSchemaTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "gsf" : "file_layer";
                         });

// The committed fixtures (testdata/om) are what the writer makes now: ts_1.om_sch byte for
// byte, and om_schemas.schs (made by gsf) stream for stream; the latter serves version 12.
TEST_F(SchemaStorageTest, TheCommittedFilesAreCurrent) {
  const std::string dir = std::string(ZR_SOURCE_DIR) + "/testdata/om/";
  EXPECT_EQ(testkit::slurp(dir + "ts_1.om_sch"), of::ts_schema_file_bytes(1));
  const std::string schs = dir + "om_schemas.schs";
  EXPECT_EQ(body(testkit::partfile::ole_listing(schs)), expected_listing());
  CONV__ss_set_storage_file(schs.c_str());
  OM_schema_s* schema = nullptr;
  const testkit::Raised raised = testkit::raised([&] {
    schema =
        OM_read_schema_file(OM__establish_schema_file("TS", 12), "ts_12.om_sch", true, 0, nullptr);
  });
  CONV__ss_restore_io();
  ASSERT_EQ(raised.code, 0) << raised.message;
  ASSERT_NE(schema, nullptr);
  EXPECT_EQ(schema->version, 12);
  EXPECT_GT(OM_lookup_class("TS_special_part"), 0);
}

// The directory fixture: each file under its transmit name, read with the default input
// functions; ts_12's schema object says 11.
TEST_F(SchemaStorageTest, TheDirectoryFilesReadUnderTheirTransmitNames) {
  const std::vector<std::string> paths = of::write_ts_schemas(temp_.name());
  ASSERT_EQ(paths.size(), 3u);
  const struct {
    int version, says;
    bool as_current;
  } reads[] = {{1, 1, true}, {2, 2, false}, {12, 11, false}};
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(paths[i], path(of::schema_file_name("TS", reads[i].version)));
    OM_schema_s* schema = nullptr;
    const testkit::Raised raised = testkit::raised([&] {
      schema = OM_read_schema_file(OM__establish_schema_file("TS", reads[i].version),
                                   paths[i].c_str(), reads[i].as_current, 0, nullptr);
    });
    ASSERT_EQ(raised.code, 0) << raised.message;
    ASSERT_NE(schema, nullptr);
    EXPECT_EQ(schema->version, reads[i].says);
  }
}

}  // namespace
