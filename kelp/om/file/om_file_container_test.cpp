// The object-file container as the reader takes it in: header checks in order, the body tables,
// the representation, the input layer and its paging, diagnostics, damaged files, the recovery
// and the entry points. Files are laid out by the test writer (testkit/omfile) and served by the
// memory I/O table.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/om/file/om_file_private.h"
#include "kelp/om/heap/om_heap_testutil.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/sets/om_set.h"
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

// The golden files hold their bytes as hex text, so tests get the decoded bytes and can cut or
// overwrite them at plain byte offsets.
std::string golden(const std::string& name) {
  return testkit::partfile::read_hex(std::string(ZR_SOURCE_DIR) + "/testdata/om/" + name);
}


// n objects of one class, each with a one-byte record; tagged ones get sub-file ids 1000 + i.
File many_file(int n, const std::string& class_name = "OM_tagged_object", int format = 7,
               bool tagged = true) {
  // The class entry's instance count has to equal the number of records, because the reader checks
  // that the instance counts add up to the number of objects.
  File f;
  f.format = format;
  f.classes.push_back(class_entry("OM", 1, class_name, n));
  for (int i = 0; i < n; ++i) {
    // The mask keeps the value within 0 to 127, so it fits a signed byte however large n is:
    // object 200 gets 200 & 127 = 72.
    f.records.push_back({i, {i8(i & 0x7F)}});
    if (tagged) f.sub_file_ids.push_back(1000 + i);
  }
  return f;
}

// Compares field by field, so padding in the structs can't make two equal representations look
// different. Tests use it to see whether a conversion set before a read is in force again after
// it.
bool same_conversion(const MACH_representation_s& a, const MACH_representation_s& b) {
  return a.byte_order == b.byte_order && a.float_representation == b.float_representation &&
         a.double_representation == b.double_representation && a.character_set == b.character_set;
}

// Fixture for reads from streams held in memory. dump() lets an error out of the read, while
// fails() catches it and hands back its code and message. The counters in io() run on over several
// reads within a test, so a test that reads twice has to compare differences or reset them.
class FileContainerTest : public testkit::om::MemoryIoWorldTest {
 protected:
  // Steps 1 to 9 of a whole read of bytes served as "part".
  OM__file_tables_dump_s dump(const std::string& bytes, OM__file_tables_request_s request = {}) {
    // The bytes are always served as "part". A test that reads under another name adds that stream
    // itself, sets request.name and passes an empty string here.
    io().add("part", bytes);
    // The request is a copy, so filling in the default name doesn't change the caller's request,
    // which can be used again.
    if (request.name == nullptr) request.name = "part";
    OM__file_tables_dump_s d;
    OM__read_file_tables(request, &d);
    return d;
  }

  // Runs the same read as dump() but returns what was raised, and the tables read so far are
  // dropped. A code of 0 in the result means that nothing was raised.
  testkit::Raised fails(const std::string& bytes, OM__file_tables_request_s request = {}) {
    io().add("part", bytes);
    if (request.name == nullptr) request.name = "part";
    return testkit::raised([&] {
      OM__file_tables_dump_s d;
      OM__read_file_tables(request, &d);
    });
  }

  std::string log() { return testkit::stream_text(log_); }

};

// The request keeps only the pointer to the class numbers, so the array must live until the read
// is over. Callers use local arrays declared before the request.
OM__file_tables_request_s by_class(const int* classes, int n, int options = 0) {
  OM__file_tables_request_s r;
  r.by_class = true;
  r.classes = classes;
  r.n_classes = n;
  r.options = options;
  return r;
}

// A read of the root object's class that leaves every class it does not select unresolved, so
// that tables naming schemas nobody can load are read all the same.
const int root_classes[] = {0};
OM__file_tables_request_s unresolved() {
  // root_classes only fills the argument here. The next line points the request at
  // OM_root_object_c itself, so the class number is taken from that variable when the read uses
  // it.
  OM__file_tables_request_s r = by_class(root_classes, -1);
  r.classes = &OM_root_object_c;
  return r;
}

// ---- The golden file ----

TEST_F(FileContainerTest, HandWrittenRootFileGivesItsTables) {
  // With a single object the tables can be checked by hand: the record starts at 109 and the file
  // table at 133, which leaves 24 bytes for the record.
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
  // In format 7 an entry without a parent has -1. Files of older formats have no parent table, and
  // their entries show -2 instead.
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
  // Each case damages a good file in one place, so the message tells which check stopped the read.
  // The offsets used are 0 for the magic, 2 for the container version, 7 for the four-byte format
  // and 42 for the root object's label. The second case has both a bad container version and
  // format 8, and it ends after the format, so the version must be refused before more is read.
  const std::string root = golden("root_le.hex");
  auto with = [&](size_t at, const std::string& bytes) {
    std::string b = root;
    // Replaces as many bytes as it is given, so the length stays the same and the fields behind
    // keep their offsets.
    b.replace(at, bytes.size(), bytes);
    return b;
  };
  // Only passed so that the request is by class. Those cases are refused because of the format, so
  // the class number plays no part.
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
  // A whole read accepts format 3, which a read by class refuses.
  File f = many_file(3, "OM_tagged_object", 3);
  // many_file() has filled the separate id table, which must go for this format.
  f.sub_file_ids.clear();  // format 3 keeps them in the records
  for (Record& r : f.records) r.sub_file_id = 7;
  const OM__file_tables_dump_s d = dump(f.finish());
  EXPECT_EQ(d.format, 3);
  EXPECT_EQ(d.n_objects, 3);
  EXPECT_EQ(d.entries[0].parent, -2);  // no parents before format 7
}

// In these cases only the machine names "DEC VAX" and "DEC Alpha/VMS" give VMS names; a longer or
// shorter name such as "DEC VAXx" or "DEC VA" doesn't. A VMS name is cut after its directory or
// device, so a slash stays in the leaf, while other names are cut after the last slash. With the
// PIM hookup active the saved name is kept whole. In either mode a result equal to the current
// name is dropped, but an empty saved name still counts as a leaf.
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
    File f = root_object_file();
    f.machine = c.machine;
    f.saved = c.saved;
    // The switch outlives the read, so its previous state is kept and put back before the checks,
    // and the next case starts from the same state.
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

// The name "gear.prt A 3" is cut to "gear.prt A". The saved name's leaf is also "gear.prt A", so
// the two are equal and the leaf is dropped. Without the cut they would differ.
TEST_F(FileContainerTest, CurrentNameIsTheOpenNameCutAtItsLastBlank) {
  OM__file_tables_request_s r;
  r.name = "gear.prt A 3";
  File f = root_object_file();
  f.saved = "/x/gear.prt A";
  io().add(r.name, f.finish());
  // The empty stream that dump() adds as "part" isn't opened, because the request names its own
  // stream.
  const OM__file_tables_dump_s d = dump("", r);
  EXPECT_EQ(d.current_name, "gear.prt A");
  EXPECT_FALSE(d.has_saved_leaf);
}

// The saved name has 150000 + 1 + 70000 = 220001 characters, many times the 8192 bytes of one
// buffer fill, and the leaf alone is longer than eight fills.
TEST_F(FileContainerTest, LongSavedNamesAreReadWhole) {
  File f = root_object_file();
  f.saved = std::string(150000, 'd') + "/" + std::string(70000, 'e');
  const OM__file_tables_dump_s d = dump(f.finish());
  EXPECT_EQ(d.saved_leaf, std::string(70000, 'e'));
  // The object count is right only if the cursor stood exactly behind the name when reading went
  // on.
  EXPECT_EQ(d.n_objects, 1);
}

// ---- Schema versions ----

int adjuster_calls = 0;
// Changes the version of one schema only, so the results show that the name reaches the adjuster
// along with the version. It is a plain function pointer without state of its own, hence the
// global counter.
int add_ten_to_s(const char* name, int version) {
  ++adjuster_calls;
  return std::strcmp(name, "S") == 0 ? version + 10 : version;
}

// The adjuster runs before the rule that turns 0 into 1: schema S with version 0 gives 0 + 10 =
// 10, where the other order would give 11. S with 3 gives 13. OTHER with 0 is still 0 after the
// adjuster and becomes 1, KEEP0 stays 0 because its name was registered, and a negative version
// passes through unchanged.
TEST_F(FileContainerTest, SchemaVersionZeroIsOneUnlessTheTransientSchemaWasSaved) {
  OM_transient_schema_saved("KEEP0");
  File f;
  f.classes = {class_entry("KEEP0", 0, "a", 0), class_entry("OTHER", 0, "b", 0),
               class_entry("S", 0, "c", 0), class_entry("S", 3, "d", 0),
               class_entry("OTHER", -4, "e", 0)};
  adjuster_calls = 0;
  // Registering returns the adjuster that was there before. It is put back after the read, since
  // the registration would otherwise affect later reads in the same process.
  OM_schema_version_adjuster_fn_t previous = OM_register_schema_version_adjuster(add_ten_to_s);
  EXPECT_EQ(previous, nullptr);
  // The schemas named here can't be loaded, so the request must leave the entries unresolved.
  const OM__file_tables_dump_s d = dump(f.finish(), unresolved());
  EXPECT_EQ(OM_register_schema_version_adjuster(previous), add_ten_to_s);
  EXPECT_EQ(adjuster_calls, 5);  // once per entry
  ASSERT_EQ(d.entries.size(), 5u);
  EXPECT_EQ(d.entries[0].schema_version, 0);
  EXPECT_EQ(d.entries[1].schema_version, 1);
  EXPECT_EQ(d.entries[2].schema_version, 10);
  EXPECT_EQ(d.entries[3].schema_version, 13);
  EXPECT_EQ(d.entries[4].schema_version, -4);
}

// The names are kept in persistent storage-manager memory: a refusal leaves the list as it was,
// and the list goes with the storage manager's run.
TEST_F(FileContainerTest, ARefusedTransientSchemaNameLeavesTheListAsItWas) {
  // Registered before the refusal, so the later checks can tell a list left alone from one that
  // was lost or emptied.
  OM_transient_schema_saved("KEPT");
  // A name larger than any block the storage manager holds already.
  const std::string big(8u << 20, 'n');
  int code = 0;
  {
    // Blocks are refused only while this object lives. The inner scope ends before the checks, so
    // these run with memory available again.
    omtest::RefusedBlocks refused;
    code = testkit::caught([&] { OM_transient_schema_saved(big.c_str()); }).code;
  }
  EXPECT_TRUE(ERROR_is_out_of_memory_code(code)) << code;
  // Version 0 read as 1 shows that the refused name didn't get into the list, while "KEPT" still
  // gives 0.
  EXPECT_EQ(1, OM__adjust_schema_version(big.c_str(), 0));
  EXPECT_EQ(0, OM__adjust_schema_version("KEPT", 0));
  // The list grows past its first capacity and keeps every name.
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) names.push_back("T" + std::to_string(i));
  for (const std::string& name : names) OM_transient_schema_saved(name.c_str());
  // A name registered a second time must do no harm to the entries already there.
  OM_transient_schema_saved("T3");
  for (const std::string& name : names) EXPECT_EQ(0, OM__adjust_schema_version(name.c_str(), 0));
  EXPECT_EQ(0, OM__adjust_schema_version("KEPT", 0));
}

TEST_F(FileContainerTest, IgnoringBadPointersReadsEveryVersionZeroAsOne) {
  // The variable is read once per process, so the read runs in a process of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  File f;
  f.classes = {class_entry("KEEP0", 0, "a", 0)};
  const std::string bytes = f.finish();
  // Checks made in the child don't count in the parent, so the result travels in the exit code. It
  // is 0 only if the single entry was read as version 1 although its schema is registered as a
  // transient one.
  EXPECT_EXIT(
      {
        setenv("OM_IGNORE_BAD_POINTERS", "", 1);
        OM_transient_schema_saved("KEEP0");
        const OM__file_tables_dump_s d = dump(bytes, unresolved());
        std::exit(d.entries.size() == 1 && d.entries[0].schema_version == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- Representation ----

TEST_F(FileContainerTest, ByteOrderAndRepresentationTwinsGiveTheSameTables) {
  // The reference text comes from the file in local representation. The same contents are then
  // written in two other representations, and the tables must come out equal to the last
  // character.
  File local = many_file(5);
  // Placed in front with no instances, so the tagged objects belong to the second entry while the
  // instance counts still add up to five.
  local.classes.insert(local.classes.begin(), class_entry_id("SCHEMA_X", 4, "thing_y", 77, 0));
  local.flags = kOptAttTable;
  local.opt_atts = {opt_att("OM", 1, "OM_root_object", "name"),
                    opt_att_id("OM", 1, "OM_root_object", "version", 9)};
  local.machine = "DEC VAX";
  local.saved = "D:[P]gear";
  const std::string want = dump(local.finish(), unresolved()).text();

  File big = local;
  big.order = ByteOrder::big;
  const OM__file_tables_dump_s b = dump(big.finish(), unresolved());
  EXPECT_TRUE(b.conversion_needed);
  EXPECT_EQ(b.text(), want);

  File foreign = local;  // 00 02 02 01: big-endian, IBM reals, EBCDIC
  foreign.order = ByteOrder::big;
  foreign.real = RealForm::ibm;
  foreign.charset = Charset::ebcdic;
  const std::string bytes = foreign.finish();
  // Makes sure the file really carries the foreign representation in bytes 3 to 6. Otherwise equal
  // tables would prove nothing about the conversion.
  EXPECT_EQ(hex(bytes.substr(3, 4)), "00 02 02 01");
  EXPECT_EQ(dump(bytes, unresolved()).text(), want);
}

// The conversion is state shared by the whole process. A read sets its own for the file's
// representation and must put back the caller's, both at the normal end and when it raises.
TEST_F(FileContainerTest, ConversionIsPutBackAfterAReadAndAfterAFailure) {
  // A conversion other than local to local is set first. With the plain one in force, a read that
  // merely reset the conversion would look the same as one that restored it.
  MACH_representation_s vax = *MACH_ask_local_representation();
  vax.double_representation = MACH_real_vax;
  MACH_set_conversion(&vax, MACH_ask_local_representation());
  MACH_representation_s source, target;
  File big = root_object_file();
  big.order = ByteOrder::big;
  dump(big.finish());
  MACH_get_conversion(&source, &target);
  EXPECT_TRUE(same_conversion(source, vax));
  // Cut off at 60 bytes, the file ends within the tables, so the error comes when the
  // representation has been read and the file's conversion is in force.
  fails(big.finish().substr(0, 60));
  MACH_get_conversion(&source, &target);
  EXPECT_TRUE(same_conversion(source, vax));
  // Leaves the conversion at local to local for the tests that follow.
  MACH_set_conversion(MACH_ask_local_representation(), MACH_ask_local_representation());
}

// ---- Input layer ----

// The input layer over a stream opened as the reader opens it.
struct OpenStream {
  // Lets a test call the input functions one by one without a header having been read, so a test
  // sets the fields it needs itself. It owns the open handle and must not be copied, or the handle
  // would be closed twice.
  OM_read_data_s data{};
  explicit OpenStream(const char* name) {
    OM__file_init_input(&data);
    OM_io_open_fn_t open = nullptr;
    OM_io_seek_fn_t seek = nullptr;
    OM_ask_io_functions(&open, nullptr, nullptr, nullptr, &seek);
    data.handle = open(name, OM_io_read);
    // Moving by 0 from the current place (1 is SEEK_CUR) only asks where the handle stands after
    // the open. Positions in the data count from this base.
    data.base = seek(data.handle, 0, 1);
  }
  // Closes the handle at the end of the scope, also when an ASSERT leaves the test early.
  ~OpenStream() {
    OM_io_close_fn_t close = nullptr;
    OM_ask_io_functions(nullptr, nullptr, nullptr, &close, nullptr);
    close(data.handle);
  }
};

// The first string is exactly at the limit and the second is one character over it. The second
// read starts right behind the first string's NUL, so it also shows that the cursor was left
// there.
TEST_F(FileContainerTest, CStringsOfUpTo255Characters) {
  io().add("s", std::string(255, 'a') + '\0' + std::string(256, 'b') + '\0');
  OpenStream s("s");
  const OM_string_s* text = OM__file_read_c_string(&s.data);
  EXPECT_EQ(std::string(OM_ask_string_chars(text)), std::string(255, 'a'));
  const testkit::Raised r = testkit::raised([&] { OM__file_read_c_string(&s.data); });
  EXPECT_EQ(r.code, 580136);
  EXPECT_NE(r.message.find("missaved string too long"), std::string::npos);
}

// The length is a four-byte number in the file's byte order and the characters follow in the
// file's character set. Both have to be converted, and the NUL isn't part of the file. A length of
// 0 gives an empty string and not a null pointer.
TEST_F(FileContainerTest, CountedCharactersAreConvertedAndEndedWithNul) {
  io().add("s", unhex("00 00 00 03") + to_ebcdic("OM_") + unhex("00 00 00 00"));
  OpenStream s("s");
  const MACH_representation_s ibm = {MACH_big_endian, MACH_real_ibm, MACH_real_ibm,
                                     MACH_chars_ebcdic};
  MACH_representation_s source, target;
  // Keeps the conversion in force, which the last line of the test puts back.
  MACH_get_conversion(&source, &target);
  // No header is read here, so the test does that part itself: it sets the conversion and notes in
  // conversion_needed that there is something to convert.
  s.data.conversion_needed = MACH_set_conversion(&ibm, MACH_ask_local_representation());
  EXPECT_STREQ(OM__file_read_counted_chars(&s.data, "a name"), "OM_");
  EXPECT_STREQ(OM__file_read_counted_chars(&s.data, "a name"), "");
  MACH_set_conversion(&source, &target);
}

TEST_F(FileContainerTest, MovesWithinTheFilledPartDoNotSeek) {
  std::string bytes;
  // Since 7 and 256 have no common factor, 256 neighbouring bytes are all different. A read that
  // is off by a few positions therefore gives a wrong value.
  for (int i = 0; i < 20000; ++i) bytes += (char)(i * 7);
  // The handle stands at 4096 when the stream is opened, so a seek that leaves out the base can be
  // told from a right one.
  io().add("s", bytes, 4096);
  OpenStream s("s");
  EXPECT_EQ(s.data.base, 4096);
  // Opening already made one seek to ask for the base, so the count starts from here.
  const int open_seeks = io().seeks;
  unsigned char b[4];
  OM__file_read_bytes(&s.data, 0, b, 4);
  OM__file_move(&s.data, 0, 0);
  // From position 0 the cursor goes to 100 here, back by 104 would be too far unless the fill
  // still began earlier: see the next two moves for the limits.
  OM__file_move(&s.data, 0, 100);
  OM__file_move(&s.data, 0, -104);  // back to the start of the fill
  OM__file_move(&s.data, 0, 8192);  // to the end of the filled part
  EXPECT_EQ(io().seeks, open_seeks);
  EXPECT_EQ(OM__file_position(&s.data, 0), 8192);
  // The cursor stands at the end of the first 8192 bytes and the handle does too, so the next fill
  // is a plain read without a seek.
  OM__file_read_bytes(&s.data, 0, b, 1);
  EXPECT_EQ(b[0], (unsigned char)bytes[8192]);
  EXPECT_EQ(io().seeks, open_seeks);
  // Out of the filled part: one seek from the start, to base + position.
  OM__file_move(&s.data, 0, 9000);
  ASSERT_EQ(io().seeks, open_seeks + 1);
  EXPECT_EQ(io().seek_log.back(), std::make_pair(4096L + 8193 + 9000, 0));
  OM__file_read_bytes(&s.data, 0, b, 1);
  EXPECT_EQ(b[0], (unsigned char)bytes[8193 + 9000]);
  // The one-byte read moved the cursor to 17194, so this goes back to 8194, before the current
  // fill, and needs a seek to 4096 + 8194 = 12290.
  OM__file_move(&s.data, 0, -9000);
  EXPECT_EQ(io().seeks, open_seeks + 2);
  EXPECT_EQ(io().seek_log.back(), std::make_pair(4096L + 8193 + 9001 - 9000, 0));
  OM__file_read_bytes(&s.data, 0, b, 1);
  EXPECT_EQ(b[0], (unsigned char)bytes[8193 + 9001 - 9000]);
  // Before the data's start is no position.
  const testkit::Raised r = testkit::raised([&] { OM__file_move(&s.data, 0, -100000); });
  EXPECT_EQ(r.code, 580028);
  EXPECT_NE(r.message.find("Seek of buffer 0 by offset -100000 failed"), std::string::npos);
  EXPECT_EQ(testkit::raised([&] { OM__file_fill(&s.data, 2); }).message.find("Unknown buffer 2") !=
                std::string::npos,
            true);
}

// With at most 3 bytes to a read, even a four-byte number arrives in pieces. A short read must not
// be taken for the end of the data, and the tables must be the same as with full reads.
TEST_F(FileContainerTest, ShortReadsAreReadOn) {
  const std::string bytes = golden("root_le.hex");
  const std::string want = dump(bytes).text();
  io().max_read = 3;
  EXPECT_EQ(dump(bytes).text(), want);
}

// The buffers share one handle, so a fill has to know whether the handle still stands where its
// own buffer ended. If not, it seeks first and compares the position it gets back with the one it
// asked for.
TEST_F(FileContainerTest, AFillAfterAnotherBufferMovedTheHandleSeeksAndChecksTheAnswer) {
  io().add("s", std::string(100, 'x'));
  OpenStream s("s");
  unsigned char b[4];
  // Takes in the whole stream of 100 bytes, so the handle now belongs to buffer 0.
  OM__file_read_bytes(&s.data, 0, b, 4);
  // Another buffer took the handle: the next fill must seek back.
  s.data.following = OM__offset_buffer;
  // With nothing left in the buffer the next read must fill it, although bytes of the first fill
  // haven't been used.
  s.data.buffers[0].left = 0;
  // Makes the very next seek answer with a position that is one too high.
  io().skew_seek = io().seeks + 1;
  io().seek_skew = 1;
  const testkit::Raised r = testkit::raised([&] { OM__file_read_bytes(&s.data, 0, b, 1); });
  EXPECT_EQ(r.code, 580104);
  EXPECT_NE(r.message.find("seek to buffer 0 failed"), std::string::npos);
}

// A failing read and the end of the data are different errors: the first reports errno, here EIO,
// and the second has a code of its own.
TEST_F(FileContainerTest, ReadErrorsAndTheEndOfTheData) {
  const std::string bytes = golden("root_le.hex");
  io().fail_read_from = 1;
  io().read_errno = EIO;
  testkit::Raised r = fails(bytes);
  EXPECT_EQ(r.code, 580028);
  EXPECT_NE(r.message.find("Error whilst reading file, errno 5"), std::string::npos);
  io().fail_read_from = 0;
  // The cuts go from an empty file to one byte short of the first record at 109, so the data ends
  // at different stages of the table reading. An empty file and one holding half the magic also
  // count as ended too early, not as files of another kind.
  for (size_t cut : {0, 1, 20, 50, 60, 70, 104, 108}) {
    SCOPED_TRACE(cut);
    r = fails(bytes.substr(0, cut));
    EXPECT_EQ(r.code, 580066);
    EXPECT_NE(r.message.find("Unexpected end of file whilst reading"), std::string::npos);
  }
}

// The size is the smaller of 4 * n and 8192. With 300 objects it is 1200, with 2048 exactly 8192,
// and 3000 would need 12000, so there the offsets don't fit at once and the buffer has to be
// filled again.
TEST_F(FileContainerTest, OffsetBufferIsFourBytesAnObjectUpTo8192) {
  const struct {
    int n;
    long size;
  } cases[] = {{300, 1200}, {1, 4}, {2048, 8192}, {3000, 8192}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    Layout layout;
    const std::string bytes = many_file(c.n).finish(&layout);
    const OM__file_tables_dump_s d = dump(bytes);
    EXPECT_EQ(d.offset_buffer_size, c.size);
    ASSERT_EQ(d.offsets.size(), (size_t)c.n);
    // The offsets are compared with the places where the writer really put the records, not with
    // values worked out from the format a second time.
    for (int i = 0; i < c.n; ++i) ASSERT_EQ(d.offsets[i], (long)layout.records[i]) << i;
    for (int i = 0; i < c.n; ++i) ASSERT_EQ(d.sub_file_ids[i], 1000u + i) << i;
  }
}

// The sub-file ids that come in with the tables stay in memory, and the rest is split into pages
// of 2048 entries that are loaded on demand. The first read stays within the part in memory and so
// gives the cost of a read without pages.
TEST_F(FileContainerTest, PartialReadLoadsOnlyThePagesItsLookupsTouch) {
  const std::string bytes = many_file(10000).finish();
  const int classes[] = {OM_tagged_object_c};
  OM__file_tables_request_s r = by_class(classes, 1);
  r.all_offsets = false;
  r.all_sub_file_ids = false;
  r.sub_file_id_lookups = {0, 5};
  const OM__file_tables_dump_s base = dump(bytes, r);
  EXPECT_EQ(base.n_sub_file_ids, 10000);
  ASSERT_GT(base.n_sub_file_ids_in_memory, 0);
  ASSERT_LT(base.n_sub_file_ids_in_memory, 10000);
  // How many ids are in memory is taken from the read itself and not fixed here. The checks below
  // work for other values as long as some ids are in memory and some are not.
  const int held = base.n_sub_file_ids_in_memory;
  // Rounds up to whole pages. With 1000 ids in memory, 9000 are left, and (9000 + 2047) / 2048
  // gives 5 pages.
  EXPECT_EQ(base.n_pages, (10000 - held + 2047) / 2048);
  // The counters began at 0 for this test, so these values are the full cost of the first read.
  const int reads = io().reads, seeks = io().seeks;
  const long bytes_read = io().bytes_read;

  // Pages 0 and 2, page 0 twice, and the last entry of the last (short) page.
  r.sub_file_id_lookups = {held, held + 2047, held + 2 * 2048 + 1, 9999, held + 10};
  const OM__file_tables_dump_s d = dump(bytes, r);
  // With 1000 ids in memory the last page is 8999 / 2048 = 4, and it holds 10000 - 1000 - 4 * 2048
  // = 808 entries.
  const long last_page = (9999 - held) / 2048;
  const long last_page_entries = 10000 - held - last_page * 2048;
  // The second read costs as much as the first plus one read and one seek for each of the three
  // pages. The lookup of held + 10 comes after page 0 was loaded, so it must not add a fourth.
  EXPECT_EQ(io().reads - reads, reads + 3);
  EXPECT_EQ(io().seeks - seeks, seeks + 3);
  // Two full pages of 8192 bytes and a short last one: only the entries that exist are read, so
  // 808 entries make 3232 bytes.
  EXPECT_EQ(io().bytes_read - bytes_read, bytes_read + 2 * 8192 + 4 * last_page_entries);
  std::vector<unsigned> want;
  for (long k : r.sub_file_id_lookups) want.push_back(1000 + (unsigned)k);
  EXPECT_EQ(d.sub_file_ids, want);

  // A whole read takes the table in at once.
  const OM__file_tables_dump_s whole = dump(bytes);
  EXPECT_EQ(whole.n_pages, 0);
  EXPECT_EQ(whole.n_sub_file_ids_in_memory, 10000);
}

// The same lookups are made with the data at two places on the stream. The tables must be equal,
// because the offsets in a file count from the start of its data and the base is added only for
// the seek.
TEST_F(FileContainerTest, PositionsCountFromWhereTheHandleStoodAfterOpen) {
  const std::string bytes = many_file(10000).finish();
  const int classes[] = {OM_tagged_object_c};
  OM__file_tables_request_s r = by_class(classes, 1);
  r.all_sub_file_ids = false;
  // The lookups jump from the end of the tables back to the start, so the reader has to seek in
  // both directions.
  r.sub_file_id_lookups = {9999, 0};
  r.all_offsets = false;
  r.offset_lookups = {9999, 0, 5000};
  const std::string want = dump(bytes, r).text();
  io().seek_log.clear();
  // Serves the same bytes with the handle at 4096. The read below is called directly, because
  // dump() would add "part" again without this offset.
  io().add("part", bytes, 4096);
  r.name = "part";
  OM__file_tables_dump_s d;
  OM__read_file_tables(r, &d);
  EXPECT_EQ(d.text(), want);
  // Without seeks behind the first one the loop below would check nothing.
  ASSERT_GT(io().seek_log.size(), 2u);
  EXPECT_EQ(io().seek_log[0], std::make_pair(0L, 1));  // where the data starts
  for (size_t i = 1; i < io().seek_log.size(); ++i) {
    EXPECT_EQ(io().seek_log[i].second, 0) << i;
    // A position used without the base would show up here as a seek to somewhere before 4096.
    EXPECT_GE(io().seek_log[i].first, 4096) << i;
  }
}

// The file has three ids, so index 3 is the first one past the end. The hint about
// load_classes_pre_v7 is given only for this older format when n_classes is -1 and the option
// isn't set. With the option set, or with a count of 1, the plain message comes with another code.
TEST_F(FileContainerTest, FallingOffTheSubFileIdTable) {
  File f = many_file(3, "OM_tagged_object", 6);
  const std::string bytes = f.finish();
  const int classes[] = {OM_tagged_object_c};
  const struct {
    int n_classes;
    int options;
    int code;
    const char* message;
  } cases[] = {
      {-1, 0, 580037, "Fell off end of sub_file_id table - should load_classes_pre_v7 be set?"},
      {-1, OM_read_load_classes_pre_v7, 65, "Fell off end of sub_file_id table"},
      {1, 0, 65, "Fell off end of sub_file_id table"},
  };
  for (const auto& c : cases) {
    OM__file_tables_request_s r = by_class(classes, c.n_classes, c.options);
    r.all_sub_file_ids = false;
    r.sub_file_id_lookups = {3};
    const testkit::Raised raised = fails(bytes, r);
    EXPECT_EQ(raised.code, c.code);
    EXPECT_NE(raised.message.find(c.message), std::string::npos) << raised.message;
  }
}

// ---- Diagnostics ----

TEST_F(FileContainerTest, DiagnosticsShowWhereTheMainBufferStood) {
  // The class name's length is refused before its characters are read, which fixes the place of
  // the cursor when the diagnostics are written.
  File f = root_object_file();
  f.classes[0].name_length = 28;
  Layout layout;
  const std::string bytes = f.finish(&layout);
  // The cursor stands after the class name's length.
  const long at = (long)layout.class_entries[0] + 1 + 2 + 2 + 4 + 2;
  // With -1 the stream has no known place in a physical file, so positions are given from the
  // start of the data. With 4096 the same cursor is shown as 4096 + at.
  for (long physical : {-1L, 4096L}) {
    SCOPED_TRACE(physical);
    io().physical_base = physical;
    long seen = 0;
    // Moves the mark past what is already in the log, so the next call returns only the text this
    // failure wrote.
    testkit::text_since(log_, &seen);
    EXPECT_EQ(fails(bytes).code, 580044);
    const std::string text = testkit::text_since(log_, &seen);
    char want[200];
    if (physical < 1)
      std::snprintf(want, sizeof want,
                    "OM_read_file: main buffer currently at %ld (0x%lx) relative to start of OM data\n",
                    at, at);
    else
      std::snprintf(want, sizeof want,
                    "OM_read_file: main buffer currently at %ld (0x%lx) relative to start of "
                    "physical file\n",
                    4096 + at, 4096 + at);
    EXPECT_NE(text.find(want), std::string::npos) << text;
    // 32 bytes before the cursor and 32 after it.
    std::string line = "...";
    // hex() puts blanks between the bytes of a longer string, so it is called for one byte at a
    // time to get the unbroken digits of the log line.
    for (long i = at - 32; i < at; ++i) line += hex(bytes.substr(i, 1));
    line += " * ";
    for (long i = at; i < at + 32; ++i) line += hex(bytes.substr(i, 1));
    // The log uses lower-case digits, and hex() may give upper-case ones.
    for (char& c : line)
      if (c >= 'A' && c <= 'F') c = (char)(c - 'A' + 'a');
    EXPECT_NE(text.find(line + "...\n"), std::string::npos) << text;
    EXPECT_NE(text.find("OM_read_file: Cannot print diagnostics for offset buffer\n"),
              std::string::npos);
  }
}

// The window is 64 bytes wide, normally 32 on each side of the cursor. When fewer follow, the part
// before the cursor grows by what is lacking: 64 - 10 = 54.
TEST_F(FileContainerTest, DiagnosticsNearTheEndShowWhatFollowsAndFillUpBefore) {
  // S of 1 for no objects, and 10 bytes after it: 10 bytes after the cursor, 54 before it.
  File f;
  f.classes = {class_entry("OM", 1, "OM_root_object", 0)};
  f.n_sub_file_ids = 1;
  Layout layout;
  std::string bytes = f.finish(&layout);
  // A patch at the file's old end makes it longer. The first finish() is needed to learn where
  // that end is.
  f.patches.emplace_back(bytes.size(), "0123456789");
  bytes = f.finish();
  long seen = 0;
  testkit::text_since(log_, &seen);
  EXPECT_EQ(fails(bytes).code, 580044);
  const std::string text = testkit::text_since(log_, &seen);
  // The count of ids is refused as soon as it has been read, so the cursor stands right behind its
  // four bytes.
  const long at = (long)layout.sub_file_ids + 4;
  ASSERT_EQ((long)bytes.size() - at, 10);
  std::string line = "...";
  for (long i = at - 54; i < at; ++i) line += hex(bytes.substr(i, 1));
  line += " * ";
  for (long i = at; i < (long)bytes.size(); ++i) line += hex(bytes.substr(i, 1));
  for (char& c : line)
    if (c >= 'A' && c <= 'F') c = (char)(c - 'A' + 'a');
  EXPECT_NE(text.find(line + "...\n"), std::string::npos) << text;
}

// An object ends where the next one starts. Object 0 runs from 4096 + 100 = 4196 to 4096 + 140 =
// 4236. Object 2 is the last, so its end is taken from the file table's offset, 4096 + 250 = 4346.
TEST_F(FileContainerTest, DiagnosticsGiveWhereTheObjectBeingReadStarts) {
  // An offset table of three objects at the data's start, in the local representation.
  std::string table;
  for (int32_t offset : {100, 140, 190}) table.append((const char*)&offset, 4);
  io().add("s", table + std::string(300, 'r'));
  io().physical_base = 4096;
  OpenStream s("s");
  // These fields normally come from the header, which this stream doesn't have. They are set
  // before the offsets are started.
  s.data.n_objects = 3;
  s.data.files_offset = 250;
  OM__file_start_offsets(&s.data);
  const struct {
    long object;
    const char* line;
  } cases[] = {
      {0, "This object started at 4196 (0x00001064) in the file, next object at 4236 (0x0000108c)\n"},
      {2, "This object started at 4286 (0x000010be) in the file, next object at 4346 (0x000010fa)\n"},
  };
  for (const auto& c : cases) {
    s.data.current_object = c.object;
    long seen = 0;
    testkit::text_since(log_, &seen);
    OM__file_write_diagnostics(&s.data);
    const std::string text = testkit::text_since(log_, &seen);
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
  }
}

// ---- Damaged files ----

TEST_F(FileContainerTest, DamagedCountsAndLengthsAreCorruptData) {
  // One damage to an otherwise good file, and the error it must lead to. The function gets the
  // layout of the undamaged file, so it can either change what the writer puts down or patch bytes
  // at a known place.
  struct Case {
    const char* what;
    std::function<void(File&, const Layout&)> damage;
    int code;
    const char* message;
  };
  // Overwrites a number at a given place. File::number() makes the bytes for the given width, and
  // the patch takes effect at the next finish().
  auto patch = [](File& f, size_t at, int64_t v, int width) {
    f.patches.emplace_back(at, f.number(v, width));
  };
  const Case cases[] = {
      {"N -1", [](File& f, const Layout&) { f.n_objects = -1; }, 580044,
       "the number of objects is -1"},
      {"C -1", [](File& f, const Layout&) { f.n_classes = -1; }, 580044,
       "the number of classes is -1"},
      {"X -1", [](File& f, const Layout&) { f.n_external = -1; }, 580044,
       "the number of external references is -1"},
      {"F -1", [](File& f, const Layout&) { f.n_files = -1; }, 580044,
       "the number of file references is -1"},
      {"file table offset -1", [](File& f, const Layout&) { f.files_offset = -1; }, 580044,
       "the file reference table's offset is -1"},
      {"machine name -1", [](File& f, const Layout&) { f.machine_length = -1; }, 580044,
       "the machine name's length is -1"},
      {"saved name -1", [](File& f, const Layout&) { f.saved_length = -1; }, 580044,
       "the saved file name's length is -1"},
      {"S -1", [](File& f, const Layout&) { f.n_sub_file_ids = -1; }, 580044,
       "the number of sub-file ids is -1"},
      {"S above N", [](File& f, const Layout&) { f.n_sub_file_ids = 4; }, 580044,
       "4 sub-file ids for 3 objects"},
      {"H -1",
       [](File& f, const Layout&) {
         f.flags |= kOptAttTable;
         f.n_opt_atts = -1;
       },
       580044, "the number of optional attributes is -1"},
      {"counts short of N", [](File& f, const Layout&) { f.n_objects = 4; }, 580044,
       "instance counts add up to 3, not 4"},
      {"negative count",
       [&](File& f, const Layout& l) {
         // The counts -1 and 4 still add up to 3, so the check of the sum can't find this and the
         // negative count has to be caught by itself.
         patch(f, l.counts, -1, 4);
         patch(f, l.counts + 4, 4, 4);
       },
       580044, "instance count -1 of class entry 0"},
      {"parent C", [&](File& f, const Layout& l) { patch(f, l.parents, 2, 2); }, 580044,
       "class entry 0 has parent index 2 outside the class table of 2 entries"},
      {"parent -2", [&](File& f, const Layout& l) { patch(f, l.parents + 2, -2, 2); }, 580044,
       "class entry 1 has parent index -2 outside"},
      {"self parent", [&](File& f, const Layout& l) { patch(f, l.parents + 2, 1, 2); }, 580044,
       "the parent indices of class entry 1 run in a circle"},
      {"two-entry cycle",
       [&](File& f, const Layout& l) {
         // Entry 0 names entry 1 as its parent and entry 1 names entry 0. Each index is within the
         // table, so only following the chain shows the circle.
         patch(f, l.parents, 1, 2);
         patch(f, l.parents + 2, 0, 2);
       },
       580044, "run in a circle"},
      {"schema name 0", [](File& f, const Layout&) { f.classes[1].schema_length = 0; }, 580044,
       "the schema name of entry 1 has 0 characters"},
      {"schema name -3", [](File& f, const Layout&) { f.classes[1].schema_length = -3; }, 580044,
       "the schema name of entry 1 has -3 characters"},
      {"schema name 19",
       [](File& f, const Layout&) { f.classes[1].schema = std::string(19, 'S'); }, 580044,
       "the schema name of entry 1 has 19 characters"},
      {"class name 0", [](File& f, const Layout&) { f.classes[0].name_length = 0; }, 580044,
       "the class name of entry 0 has 0 characters"},
      {"class name 28",
       [](File& f, const Layout&) { f.classes[0].name = std::string(28, 'c'); }, 580044,
       "the class name of entry 0 has 28 characters"},
      {"kind 3", [](File& f, const Layout&) { f.classes[1].kind = 3; }, 580504,
       "Unknown type for class table entry 1"},
      {"kind 7", [](File& f, const Layout&) { f.classes[0].kind = 7; }, 580504,
       "Unknown type for class table entry 0"},
      {"optional attribute schema 19",
       [](File& f, const Layout&) {
         f.flags |= kOptAttTable;
         f.opt_atts = {opt_att(std::string(19, 's'), 1, "c", "a")};
       },
       580044, "the optional attribute's schema name of entry 0 has 19 characters"},
      {"optional attribute name 28",
       [](File& f, const Layout&) {
         // The first entry is good, so the message must name entry 1 and not simply the start of
         // the table.
         f.flags |= kOptAttTable;
         f.opt_atts = {opt_att("OM", 1, "OM_root_object", "name"),
                       opt_att("s", 1, "c", std::string(28, 'a'))};
       },
       580044, "the optional attribute's name of entry 1 has 28 characters"},
      // Counts beyond the data end at the data's end.
      {"N huge",
       [&](File& f, const Layout& l) {
         f.n_objects = 0x7FFFFFFF;
         // The first entry keeps its count of 2 and the second gets the rest, so the sum matches
         // the huge number of objects. The read gets past that check and has to stop at the end of
         // the data.
         patch(f, l.counts + 4, 0x7FFFFFFF - 2, 4);
       },
       580066, "Unexpected end of file"},
      {"C huge", [](File& f, const Layout&) { f.n_classes = 0x7FFFFFFF; }, 580066,
       "Unexpected end of file"},
      {"machine name huge", [](File& f, const Layout&) { f.machine_length = 0x7FFFFFF0; },
       580066, "Unexpected end of file"},
      {"saved name huge", [](File& f, const Layout&) { f.saved_length = 0x7FFFFFFF; }, 580066,
       "Unexpected end of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh file: two class entries with 2 and 1 instances, the second
    // having the first as its parent, and three ids.
    File f;
    f.classes = {class_entry("OM", 1, "OM_tagged_object", 2), class_entry("S", 1, "thing", 1, 0)};
    f.sub_file_ids = {5, 6, 7};
    for (int i = 0; i < 3; ++i) f.records.push_back({i, {i8(i)}});
    Layout layout;
    // This first run only yields the layout for the patches. The bytes that are read come from the
    // finish() after the damage.
    f.finish(&layout);
    c.damage(f, layout);
    const std::string bytes = f.finish();
    const testkit::Raised r = fails(bytes, unresolved());
    EXPECT_EQ(r.code, c.code);
    EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
    // The handle must be closed after each kind of failure, not only when the read comes to its
    // normal end.
    EXPECT_EQ(io().open_handles(), 0);
  }
}

// An entry with an unknown kind isn't refused but read as one without an id, which is kind 3. Kind
// 7 carries a sub-file id, and that id must come through along with the name.
TEST_F(FileContainerTest, OptionalAttributeKindsOtherThan7ReadAs3) {
  File f = root_object_file();
  f.flags = kOptAttTable;
  OptAttEntry odd = opt_att("OM", 1, "OM_root_object", "name");
  odd.kind = 5;
  f.opt_atts = {odd, opt_att_id("OM", 1, "OM_root_object", "version", 44)};
  const OM__file_tables_dump_s d = dump(f.finish());
  ASSERT_EQ(d.opt_atts.size(), 2u);
  EXPECT_EQ(d.opt_atts[0].kind, 3);
  EXPECT_NE(d.opt_atts[0].current_attribute, nullptr);
  EXPECT_EQ(d.opt_atts[1].kind, 7);
  EXPECT_EQ(d.opt_atts[1].sub_file_id, 44);
  EXPECT_STREQ(d.opt_atts[1].attribute_name, "version");
}

// The count can't be trusted for the size of the memory. The peak may rise by less than 256 KiB
// although more than two billion entries are claimed, so the table has to grow with the data
// really read.
TEST_F(FileContainerTest, ATableClaimingMoreThanTheDataHoldsEndsAtTheEnd) {
  File f = root_object_file();
  f.flags = kOptAttTable;
  Layout layout;
  f.finish(&layout);
  f.n_opt_atts = 0x7FFFFFFF;
  const std::string bytes = f.finish().substr(0, layout.opt_att + 7 + 4);
  SM_statistics_s before, after;
  SM_ask_statistics(&before);
  EXPECT_EQ(fails(bytes).code, 580066);
  SM_ask_statistics(&after);
  EXPECT_LT(after.transient_max_bytes_in_use, before.transient_bytes_in_use + 256 * 1024);
}

TEST_F(FileContainerTest, AFileClaimingTwoBillionObjectsFailsWithoutALargeAllocation) {
  File f = root_object_file();
  f.n_objects = 0x7FFFFFFF;
  Layout layout;
  f.finish(&layout);
  // The instance count is raised to the same number, or the read would stop at the check of the
  // sum and never reach the tables sized by the number of objects.
  f.patches.emplace_back(layout.counts, f.number(0x7FFFFFFF, 4));
  std::string bytes = f.finish();
  // Brings the data to exactly 200 bytes, so it must run out long before the claimed objects do.
  bytes.resize(200, '\0');
  SM_statistics_s before, after;
  SM_ask_statistics(&before);
  const testkit::Raised r = fails(bytes);
  SM_ask_statistics(&after);
  EXPECT_EQ(r.code, 580066);
  EXPECT_LT(after.transient_max_bytes_in_use, before.transient_bytes_in_use + 256 * 1024);
}

// ---- Recovery and entry points ----

TEST_F(FileContainerTest, AfterAFailureOneCloseAndNothingLeft) {
  // The three files fail at different stages: at the magic, at the end of the data after 40 bytes,
  // and at a count of 9 ids for one object. The cleanup must be complete at each of them.
  const std::string root = golden("root_le.hex");
  std::string not_om = root;
  not_om[0] = 'X';
  File corrupt = root_object_file();
  corrupt.n_sub_file_ids = 9;
  const std::string cases[] = {not_om, root.substr(0, 40), corrupt.finish()};
  const int classes[] = {OM_root_object_c};
  for (const std::string& bytes : cases) {
    io().add("part", bytes);
    // The counter runs on over the cases, so it is set back to check for one close in each.
    io().closes = 0;
    SM_statistics_s before, after;
    SM_ask_statistics(&before);
    int count = 99;
    // Both results start with values that aren't empty, so the checks show that the failing call
    // cleared them. The pointer is only a non-null filler and is not followed.
    OM_object_s** array = (OM_object_s**)&count;
    const testkit::Raised r = testkit::raised(
        [&] { OM_read_file_by_class(nullptr, nullptr, "part", 1, classes, 0, &count, &array); });
    SM_ask_statistics(&after);
    EXPECT_NE(r.code, 0);
    EXPECT_EQ(io().closes, 1);
    EXPECT_EQ(io().open_handles(), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(after.transient_bytes_in_use, before.transient_bytes_in_use);
  }
}

// Goes through the public entry point and not only the table reading, so the object itself is
// built. Its class must be the one named in the file, and the file is opened and closed once.
TEST_F(FileContainerTest, PublicReadsReadTheRootObject) {
  io().add("part", golden("root_le.hex"));
  void* top = nullptr;
  const testkit::Raised r = testkit::raised([&] { top = OM_read_file(nullptr, "part"); });
  ASSERT_EQ(r.code, 0) << r.message;
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(((OM_object_s*)top)->isa, OM_root_object_c);
  EXPECT_EQ(io().opens, 1);
  EXPECT_EQ(io().closes, 1);
}

// Two errors meet here: the data ends early, and then closing fails as well. The caller gets the
// error of the close, so the first one would be lost if it weren't in the log.
TEST_F(FileContainerTest, AFailingCloseIsTheErrorAndTheFirstOneIsLogged) {
  io().fail_close = true;
  long seen = 0;
  testkit::text_since(log_, &seen);
  const testkit::Raised r = fails(golden("root_le.hex").substr(0, 50));
  EXPECT_EQ(r.code, 580038);
  EXPECT_NE(r.message.find("failed to close file properly - errno"), std::string::npos);
  EXPECT_EQ(io().closes, 1);
  EXPECT_NE(testkit::text_since(log_, &seen).find("Unexpected end of file whilst reading"),
            std::string::npos);
  // With no error before it, the failing close is the error.
  const testkit::Raised end = fails(golden("root_le.hex"));
  EXPECT_EQ(end.code, 580038);
  EXPECT_NE(end.message.find("failed to close file properly - errno"), std::string::npos);
  // One more than before: a close that failed is not tried again.
  EXPECT_EQ(io().closes, 2);
}

// A tag file marked as fully loaded has nothing left to read, so the entry points return null
// before they open anything. This holds for whole, selective, remaining and schema reads.
TEST_F(FileContainerTest, ReadsThatHaveNothingToDoOpenNothing) {
  TAG_file_s* file = TAG_create_file(OM_ask_tag_data_manager_id(), "part");
  TAG_set_load_state_of_file_id(file, TAG_file_fully_loaded);
  io().add("part", golden("root_le.hex"));
  const int classes[] = {OM_root_object_c};
  EXPECT_EQ(OM_read_file(file, "part"), nullptr);
  EXPECT_EQ(OM_selective_read_file(nullptr, file, "part", 1, classes, 0), nullptr);
  EXPECT_EQ(OM_read_remaining_objects(nullptr, file), nullptr);
  EXPECT_EQ(OM_read_schema_file(file, "part", true, 0, nullptr), nullptr);
  EXPECT_EQ(io().opens, 0);

  // Tags whose objects are loaded already.
  TAG_set_load_state_of_file_id(file, TAG_file_partially_loaded);
  OM_object_s* loaded = nullptr;
  unsigned tag = 0;
  const testkit::Raised made = testkit::raised([&] {
    loaded = (OM_object_s*)OM_create_string("loaded");
    // The tag already points to an object in memory, so a selective read of this tag has nothing
    // to fetch.
    tag = TAG_create_tag_for_pointer(file, 5, 1, loaded);
  });
  ASSERT_EQ(made.code, 0) << made.message;
  EXPECT_EQ(OM_selective_read_objects(nullptr, file, 1, &tag, nullptr, nullptr), nullptr);
  EXPECT_EQ(io().opens, 0);
}

// Bad counts are refused before the file is touched. The results of the read by class are cleared
// even then, which is why they start with values that aren't empty.
TEST_F(FileContainerTest, EntryPointFronts) {
  const int classes[] = {OM_root_object_c};
  int count = 5;
  OM_object_s** array = (OM_object_s**)&count;
  testkit::Raised r = testkit::raised(
      [&] { OM_read_file_by_class(nullptr, nullptr, "part", 0, classes, 0, &count, &array); });
  EXPECT_EQ(r.code, 65);
  EXPECT_NE(r.message.find("no classes specified for OM_selective_read_file"), std::string::npos);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(array, nullptr);
  const unsigned tags[] = {1};
  for (int n : {0, -3}) {
    // The other arguments are null, so the count has to be checked before they are needed.
    r = testkit::raised([&] { OM_selective_read_objects(nullptr, nullptr, n, tags, nullptr, nullptr); });
    EXPECT_EQ(r.code, 580107);
    EXPECT_NE(r.message.find("bad n_objects (" + std::to_string(n) + ") for OM_selective_read_objects"),
              std::string::npos);
  }
  EXPECT_EQ(io().opens, 0);
}

// Both calls raise the same error, but only the ordinary read writes it to the log. A missing
// schema file is left to the caller. No handle was opened, so there must be no close either.
TEST_F(FileContainerTest, OpenFailureIsReportedExceptForSchemaFiles) {
  long seen = 0;
  testkit::text_since(log_, &seen);
  testkit::Raised r = testkit::raised([&] { OM_read_file(nullptr, "nothere"); });
  EXPECT_EQ(r.code, 580027);
  EXPECT_NE(r.message.find("Could not open file nothere"), std::string::npos);
  // This call also moves the mark on, so the check after the schema read sees only that read's
  // text.
  EXPECT_NE(testkit::text_since(log_, &seen).find("Could not open file nothere"), std::string::npos);
  r = testkit::raised([&] { OM_read_schema_file(nullptr, "noschema", true, 0, nullptr); });
  EXPECT_EQ(r.code, 580027);
  EXPECT_EQ(testkit::text_since(log_, &seen).find("Could not open file noschema"), std::string::npos);
  EXPECT_EQ(io().closes, 0);
}

// The name given in the call, "other", isn't served by the I/O table. The read succeeds because
// the tag file's own name is the one opened.
TEST_F(FileContainerTest, PartialReadsOpenTheTagFilesName) {
  TAG_file_s* file = TAG_create_file(OM_ask_tag_data_manager_id(), "gear.prt");
  TAG_set_load_state_of_file_id(file, TAG_file_not_loaded);
  io().add("gear.prt", golden("root_le.hex"));
  const int classes[] = {OM_root_object_c};
  const testkit::Raised r =
      testkit::raised([&] { OM_selective_read_file(nullptr, file, "other", 1, classes, 0); });
  EXPECT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(io().opened, std::vector<std::string>{"gear.prt"});
}

// A read by class may leave objects unread, so afterwards the tag file counts as partially loaded
// and not as fully loaded.
TEST_F(FileContainerTest, ReadSetsTheTagFileLoadState) {
  TAG_file_s* file = TAG_create_file(OM_ask_tag_data_manager_id(), "part");
  const int classes[] = {OM_root_object_c};
  OM__file_tables_request_s r = by_class(classes, 1);
  r.file = file;
  TAG_set_load_state_of_file_id(file, TAG_file_not_loaded);
  dump(golden("root_le.hex"), r);
  EXPECT_EQ(TAG_ask_load_state_of_file_id(file), TAG_file_partially_loaded);
}

// The split is at the last blank, and the suffix includes that blank: "my gear.prt B.2" gives "my
// gear.prt" and " B.2". A trailing blank gives the suffix " " and a leading one an empty leaf.
// Without a blank the leaf is the whole name and the suffix is null, not empty.
TEST_F(FileContainerTest, LeafAndSuffixOfHandleNames) {
  const struct {
    const char* name;
    const char* leaf;
    const char* suffix;
  } cases[] = {
      {"gear.prt", "gear.prt", nullptr}, {"gear.prt A", "gear.prt", " A"},
      {"my gear.prt B.2", "my gear.prt", " B.2"}, {"gear ", "gear", " "},
      {" x", "", " x"}, {"", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(OM_get_leafname_of_handle_name(c.name), c.leaf);
    const char* suffix = OM_get_suffix_of_handle_name(c.name);
    if (c.suffix == nullptr) {
      EXPECT_EQ(suffix, nullptr);
    } else {
      EXPECT_STREQ(suffix, c.suffix);
    }
  }
}

}  // namespace
