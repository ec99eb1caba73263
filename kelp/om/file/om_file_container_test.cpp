// The object-file container as the reader takes it in: header checks in order, the body tables,
// the representation, the input layer and its paging, diagnostics, damaged files, the recovery
// and the entry points. Files are laid out by the test writer (testkit/omfile) and served by the
// memory I/O table.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelp/om/file/om_file_private.h"
#include "kelp/om/om_private.h"
#include "testkit/files.h"
#include "testkit/kelp_test.h"
#include "testkit/om/memory_io.h"
#include "testkit/om/meta_world_test.h"
#include "testkit/omfile/omfile.h"
#include "testkit/partfile/partfile.h"

namespace {

using namespace testkit::omfile;
using testkit::hex;
using testkit::unhex;
using testkit::omfile::index;

std::string golden(const std::string& name) {
  return testkit::partfile::read_hex(std::string(ZR_SOURCE_DIR) + "/testdata/om/" + name);
}

// The one-object file of testdata/om/root_le.hex.
File root_file() {
  File f;
  f.classes.push_back(class_entry("OM", 1, "OM_root_object", 1));
  f.sub_file_ids = {1};
  f.records.push_back(
      {0, {index(-1), ref_string("part"), sub_null(), att_int(2), att_short(1), i8(0), i8(0)}});
  return f;
}

// n objects of one class, each with a one-byte record; tagged ones get sub-file ids 1000 + i.
File many_file(int n, const std::string& class_name = "OM_tagged_object", int format = 7,
               bool tagged = true) {
  File f;
  f.format = format;
  f.classes.push_back(class_entry("OM", 1, class_name, n));
  for (int i = 0; i < n; ++i) {
    f.records.push_back({i, {i8(i & 0x7F)}});
    if (tagged) f.sub_file_ids.push_back(1000 + i);
  }
  return f;
}

bool same_conversion(const MACH_representation_s& a, const MACH_representation_s& b) {
  return a.byte_order == b.byte_order && a.float_representation == b.float_representation &&
         a.double_representation == b.double_representation && a.character_set == b.character_set;
}

class FileContainerTest : public testkit::om::MetaWorldTest {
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

  // Steps 1 to 9 of a whole read of bytes served as "part".
  OM__file_tables_dump_s dump(const std::string& bytes, OM__file_tables_request_s request = {}) {
    io().add("part", bytes);
    if (request.name == nullptr) request.name = "part";
    OM__file_tables_dump_s d;
    OM__read_file_tables(request, &d);
    return d;
  }

  testkit::Raised fails(const std::string& bytes, OM__file_tables_request_s request = {}) {
    io().add("part", bytes);
    if (request.name == nullptr) request.name = "part";
    return testkit::raised([&] {
      OM__file_tables_dump_s d;
      OM__read_file_tables(request, &d);
    });
  }

  std::string log() { return testkit::stream_text(log_); }

  std::unique_ptr<testkit::om::MemoryIo> io_;
};

OM__file_tables_request_s by_class(const int* classes, int n, int options = 0) {
  OM__file_tables_request_s r;
  r.by_class = true;
  r.classes = classes;
  r.n_classes = n;
  r.options = options;
  return r;
}

// ---- The golden file ----

TEST_F(FileContainerTest, HandWrittenRootFileGivesItsTables) {
  const OM__file_tables_dump_s d = dump(golden("root_le.hex"));
  EXPECT_EQ(d.format, 7);
  EXPECT_EQ(d.flags, 0);
  EXPECT_FALSE(d.conversion_needed);
  EXPECT_EQ(d.n_objects, 1);
  EXPECT_EQ(d.returned_object, 0);
  EXPECT_EQ(d.n_entries, 1);
  EXPECT_EQ(d.n_external, 0);
  EXPECT_EQ(d.n_files, 0);
  EXPECT_EQ(d.files_offset, 133);
  ASSERT_EQ(d.entries.size(), 1u);
  EXPECT_EQ(d.entries[0].kind, 2);
  EXPECT_STREQ(d.entries[0].schema_name, "OM");
  EXPECT_EQ(d.entries[0].schema_version, 1);
  EXPECT_STREQ(d.entries[0].class_name, "OM_root_object");
  EXPECT_EQ(d.entries[0].parent, -1);
  EXPECT_EQ(d.entries[0].instance_count, 1);
  EXPECT_EQ(d.entries[0].first_object, 0);
  EXPECT_EQ(d.offsets, std::vector<long>{109});
  EXPECT_EQ(d.sub_file_ids, std::vector<unsigned>{1});
  // Saved as "part" and opened as "part": the leaf is the current name and is dropped.
  EXPECT_EQ(d.current_name, "part");
  EXPECT_FALSE(d.has_saved_leaf);
  EXPECT_EQ(io().opens, 1);
  EXPECT_EQ(io().closes, 1);
}

// ---- Header checks, in order ----

TEST_F(FileContainerTest, HeaderChecksInOrder) {
  const std::string root = golden("root_le.hex");
  auto with = [&](size_t at, const std::string& bytes) {
    std::string b = root;
    b.replace(at, bytes.size(), bytes);
    return b;
  };
  const int format3_classes[] = {1};
  const struct {
    const char* what;
    std::string bytes;
    bool by_class;
    int code;
    const char* message;
  } cases[] = {
      {"magic reversed", with(0, "MO"), false, 580062,
       "File part is not saved by the object manager"},
      // A bad container version wins over a bad format after it.
      {"container version 2", with(2, "\x02") .substr(0, 7) + unhex("08000000"), false, 580037,
       "Can not cope with old file formats"},
      {"format 1", with(7, unhex("01000000")), false, 580037, "Can not cope with file format 1"},
      {"format 8", with(7, unhex("08000000")), false, 580037, "Can not cope with file format 8"},
      {"by class, format 3", with(7, unhex("03000000")), true, 580037,
       "Can not do selective load from file format 3"},
      {"by class, format 2", with(7, unhex("02000000")), true, 580037,
       "Can not do selective load from file format 2"},
      {"root label 1", with(42, unhex("01000000")), false, 65, "root object label wasn't 0 but 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const testkit::Raised r =
        fails(c.bytes, c.by_class ? by_class(format3_classes, 1) : OM__file_tables_request_s{});
    EXPECT_EQ(r.code, c.code);
    EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
  }
}

TEST_F(FileContainerTest, WholeReadOfFormat3PassesTheHeader) {
  File f = many_file(3, "OM_tagged_object", 3);
  f.sub_file_ids.clear();  // format 3 keeps them in the records
  for (Record& r : f.records) r.sub_file_id = 7;
  const OM__file_tables_dump_s d = dump(f.finish());
  EXPECT_EQ(d.format, 3);
  EXPECT_EQ(d.n_objects, 3);
  EXPECT_EQ(d.entries[0].parent, -2);  // no parents before format 7
}

TEST_F(FileContainerTest, MachineNameDecidesTheLeafOfTheSavedName) {
  const struct {
    const char* machine;
    const char* saved;
    bool pim;
    bool vms;
    const char* leaf;  // nullptr: dropped
  } cases[] = {
      {"DEC VAX", "DISK$A:[PARTS.OLD]gear.prt", false, true, "gear.prt"},
      {"DEC Alpha/VMS", "DISK$A:gear.prt", false, true, "gear.prt"},
      {"DEC Alpha/VMS", "gear/x.prt", false, true, "gear/x.prt"},
      {"DEC VAXx", "DISK$A:[PARTS]gear/x.prt", false, false, "x.prt"},
      {"DEC VA", "a:b", false, false, "a:b"},
      {"x86", "/work/parts/gear.prt", false, false, "gear.prt"},
      {"x86", "/work/parts/part", false, false, nullptr},  // the leaf is the current name
      {"x86", "/work/parts/gear.prt", true, false, "/work/parts/gear.prt"},
      {"x86", "part", true, false, nullptr},
      {"x86", "", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.machine) + " " + c.saved);
    File f = root_file();
    f.machine = c.machine;
    f.saved = c.saved;
    const bool previous = OM_set_pim_hookup_active(c.pim);
    const OM__file_tables_dump_s d = dump(f.finish());
    OM_set_pim_hookup_active(previous);
    EXPECT_EQ(d.vms_names, c.vms);
    EXPECT_EQ(d.has_saved_leaf, c.leaf != nullptr);
    if (c.leaf != nullptr) {
      EXPECT_EQ(d.saved_leaf, c.leaf);
    }
  }
}

TEST_F(FileContainerTest, CurrentNameIsTheOpenNameCutAtItsLastBlank) {
  OM__file_tables_request_s r;
  r.name = "gear.prt A 3";
  File f = root_file();
  f.saved = "/x/gear.prt A";
  io().add(r.name, f.finish());
  const OM__file_tables_dump_s d = dump("", r);
  EXPECT_EQ(d.current_name, "gear.prt A");
  EXPECT_FALSE(d.has_saved_leaf);
}

// ---- Schema versions ----

int adjuster_calls = 0;
int add_ten_to_s(const char* name, int version) {
  ++adjuster_calls;
  return std::strcmp(name, "S") == 0 ? version + 10 : version;
}

TEST_F(FileContainerTest, SchemaVersionZeroIsOneUnlessTheTransientSchemaWasSaved) {
  OM_transient_schema_saved("KEEP0");
  File f;
  f.classes = {class_entry("KEEP0", 0, "a", 0), class_entry("OTHER", 0, "b", 0),
               class_entry("S", 0, "c", 0), class_entry("S", 3, "d", 0),
               class_entry("OTHER", -4, "e", 0)};
  adjuster_calls = 0;
  OM_schema_version_adjuster_fn_t previous = OM_register_schema_version_adjuster(add_ten_to_s);
  EXPECT_EQ(previous, nullptr);
  const OM__file_tables_dump_s d = dump(f.finish());
  EXPECT_EQ(OM_register_schema_version_adjuster(previous), add_ten_to_s);
  EXPECT_EQ(adjuster_calls, 5);  // once per entry
  ASSERT_EQ(d.entries.size(), 5u);
  EXPECT_EQ(d.entries[0].schema_version, 0);
  EXPECT_EQ(d.entries[1].schema_version, 1);
  EXPECT_EQ(d.entries[2].schema_version, 10);
  EXPECT_EQ(d.entries[3].schema_version, 13);
  EXPECT_EQ(d.entries[4].schema_version, -4);
}

TEST_F(FileContainerTest, IgnoringBadPointersReadsEveryVersionZeroAsOne) {
  // The variable is read once per process, so the read runs in a process of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  File f;
  f.classes = {class_entry("KEEP0", 0, "a", 0)};
  const std::string bytes = f.finish();
  EXPECT_EXIT(
      {
        setenv("OM_IGNORE_BAD_POINTERS", "", 1);
        OM_transient_schema_saved("KEEP0");
        const OM__file_tables_dump_s d = dump(bytes);
        std::exit(d.entries.size() == 1 && d.entries[0].schema_version == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- Representation ----

TEST_F(FileContainerTest, ByteOrderAndRepresentationTwinsGiveTheSameTables) {
  File local = many_file(5);
  local.classes.insert(local.classes.begin(), class_entry_id("SCHEMA_X", 4, "thing_y", 77, 0));
  local.flags = kOptAttTable;
  local.opt_atts = {opt_att("SCHEMA_X", 4, "thing_y", "colour"),
                    opt_att_id("OM", 1, "OM_object", "owner", 9)};
  local.machine = "DEC VAX";
  local.saved = "D:[P]gear";
  const std::string want = dump(local.finish()).text();

  File big = local;
  big.order = ByteOrder::big;
  const OM__file_tables_dump_s b = dump(big.finish());
  EXPECT_TRUE(b.conversion_needed);
  EXPECT_EQ(b.text(), want);

  File foreign = local;  // 00 02 02 01: big-endian, IBM reals, EBCDIC
  foreign.order = ByteOrder::big;
  foreign.real = RealForm::ibm;
  foreign.charset = Charset::ebcdic;
  const std::string bytes = foreign.finish();
  EXPECT_EQ(hex(bytes.substr(3, 4)), "00 02 02 01");
  EXPECT_EQ(dump(bytes).text(), want);
}

TEST_F(FileContainerTest, ConversionIsPutBackAfterAReadAndAfterAFailure) {
  MACH_representation_s vax = *MACH_ask_local_representation();
  vax.double_representation = MACH_real_vax;
  MACH_set_conversion(&vax, MACH_ask_local_representation());
  MACH_representation_s source, target;
  File big = root_file();
  big.order = ByteOrder::big;
  dump(big.finish());
  MACH_get_conversion(&source, &target);
  EXPECT_TRUE(same_conversion(source, vax));
  fails(big.finish().substr(0, 60));
  MACH_get_conversion(&source, &target);
  EXPECT_TRUE(same_conversion(source, vax));
  MACH_set_conversion(MACH_ask_local_representation(), MACH_ask_local_representation());
}

}  // namespace
