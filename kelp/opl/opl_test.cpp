// The occurrence loader: the header check in both byte orders, the occurrence partition found
// through the table and through the old chained directory (with chains that loop), and the
// load, listing and use test over synthetic assemblies in plain and compound part files, with
// everything they read undone again. The schemas are synthetic (testkit/schemas).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_files_private.h"
#include "kelp/error/error.h"
#include "kelp/om/access/om_access.h"
#include "kelp/om/dictionary/om_boot.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_io.h"
#include "kelp/om/file/om_codeset.h"
#include "kelp/om/file/om_file_private.h"
#include "kelp/om/file/om_read.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/maps/om_init.h"
#include "kelp/om/om.h"
#include "kelp/opl/opl.h"
#include "kelp/opl/opl_private.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"
#include "kelp/undo/undo.h"
#include "testkit/files.h"
#include "testkit/kelp_files_test.h"
#include "testkit/kelp_test.h"
#include "testkit/om/meta_world.h"
#include "testkit/om/world_summary.h"
#include "testkit/partfile/partfile.h"
#include "testkit/schemas/opl_schemas.h"

namespace {

namespace pf = testkit::partfile;
namespace sc = testkit::schemas;
namespace of = testkit::omfile;

// An internal error. It reaches the tests in two ways: as a raised code, and as the status of a
// load from a file that has no occurrence partition.
constexpr int kInternal = 65;
// What the loader answers for damaged object data: a chain of instances that loops, or a top
// object that is not of the expected class.
constexpr int kCorrupt = 580044;

// ---- The header check ----

class HeaderTest : public testkit::TempDirTest {
 protected:
  HeaderTest() : TempDirTest("oplhdr") {}

  // The starting values of -1 differ from what the tests expect, so an output that the check
  // leaves unwritten shows up as a failure.
  struct Result {
    int status = -1;
    int first_directory = -1;
    bool has_table = false;
    PART_units units = PART_UNITS_UNKNOWN;
    int position = -1;  // the channel's, afterwards
  };
  // Writes the bytes to a file, opens it as a channel and runs the header check on it. The
  // position is asked for before the close, while the channel still exists.
  Result check(const std::string& bytes) {
    const std::string file = path("h.prt");
    testkit::spit(file, bytes);
    int chan = -1;
    Result r;
    EXPECT_EQ(0, CFI_open_file(file.c_str(), 1, 2, 1, &chan));
    r.status = OPL__validate_part_file_hdr(chan, &r.first_directory, &r.has_table, &r.units);
    // Kept apart from r.status, so that asking for the position cannot overwrite the header
    // check's own answer.
    int status = 0;
    fm1310a(&chan, &r.position, &status);
    CFI_close_file(&chan, 0);
    return r;
  }
};

TEST_F(HeaderTest, TwinsOfBothByteOrdersGiveTheSameAnswers) {
  for (pf::Order order : {pf::Order::little, pf::Order::big}) {
    SCOPED_TRACE(order == pf::Order::big ? "big-endian" : "little-endian");
    pf::PartFile f;
    f.order = order;
    f.units = 2;
    // Four different bytes, so a wrong conversion cannot go unnoticed: read in the wrong order the
    // value would be 0x56341200.
    f.first_directory = 0x00123456;
    const Result r = check(f.build());
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0x00123456, r.first_directory);
    EXPECT_TRUE(r.has_table);
    EXPECT_EQ(PART_UNITS_INCH, r.units);
    // The check must stop exactly behind the 540-byte header, because what reads the file next
    // goes on from the channel's position.
    EXPECT_EQ(540, r.position);
  }
  // The code set word goes to the object manager for the strings read after it.
  pf::PartFile greek;
  greek.codeset = TEXT_CODESET_ISO8859_7;
  ASSERT_EQ(0, check(greek.build()).status);
  EXPECT_EQ(TEXT_CODESET_ISO8859_7, OM_ask_file_codeset());
  // A word that names no code set is not handed on as one.
  greek.codeset = -7968;
  // The code set is state of the object manager and still holds the Greek one from the check
  // before. Finding "unsupported" here proves that the header replaced it and did not just skip
  // the unknown word.
  ASSERT_EQ(0, check(greek.build()).status);
  EXPECT_EQ(TEXT_CODESET_UNSUPPORTED, OM_ask_file_codeset());
  // The setting outlives this test, and the fixture does not reset it, so it is put back here.
  OM_set_file_codeset(TEXT_CODESET_ASCII);
  // The big-endian twin's word 0 as stored, read on this machine.
  pf::PartFile big;
  big.order = pf::Order::big;
  const std::string bytes = big.build();
  // The stored word count is 0x010D, which is 269. Read in the opposite order the same two bytes
  // give 0x0D01, or 3329, and from this difference the check can tell the file's byte order.
  EXPECT_EQ(0x01, (unsigned char)bytes[0]);
  EXPECT_EQ(0x0D, (unsigned char)bytes[1]);
}

TEST_F(HeaderTest, FieldsAndTheirCodes) {
  using Edit = std::function<void(pf::PartFile&, std::string&)>;
  // Adapts an edit of the file's description to the two-argument form. The bytes are ignored, so
  // such a row has its effect before the file is built.
  auto field = [](std::function<void(pf::PartFile&)> edit) -> Edit {
    return [edit](pf::PartFile& f, std::string&) { edit(f); };
  };
  // The units and has_table of a row count only when its status is 0; in the failing rows they are
  // fillers.
  struct Case {
    const char* name;
    Edit edit;
    int status;
    PART_units units;
    bool has_table;
  };
  const PART_units mm = PART_UNITS_MM, other = PART_UNITS_UNKNOWN;
  // The release rows sit on both sides of each limit: 14 is too old, 15 obsolete, 16, 18 and 44
  // pass, and 45 is too new. The word count 0x0909 is 2313 in either byte order, so swapping
  // cannot bring it into range. Units 0 and 7 both read as unknown, but only 0 means that there is
  // no partition table.
  const std::vector<Case> cases = {
      {"word count 268", field([](pf::PartFile& f) { f.word_count = 268; }), 870004, mm, true},
      {"word count still past 2048 swapped", field([](pf::PartFile& f) { f.word_count = 0x0909; }),
       870004, mm, true},
      {"RZII", field([](pf::PartFile& f) { f.magic = "RZII  "; }), 0, mm, true},
      {"ZRIX", field([](pf::PartFile& f) { f.magic = "ZRIX  "; }), 870005, mm, true},
      {"release 14", field([](pf::PartFile& f) { f.release = 14; }), 870004, mm, true},
      {"release 15", field([](pf::PartFile& f) { f.release = 15; }), 870009, mm, true},
      {"release 16", field([](pf::PartFile& f) { f.release = 16; }), 0, mm, true},
      {"release 18", field([](pf::PartFile& f) { f.release = 18; }), 0, mm, true},
      {"release 44", field([](pf::PartFile& f) { f.release = 44; }), 0, mm, true},
      {"release 45", field([](pf::PartFile& f) { f.release = 45; }), 870013, mm, true},
      {"a file of 100 bytes", [](pf::PartFile&, std::string& b) { b.resize(100); }, 870001, mm,
       true},
      {"a file of 1 byte", [](pf::PartFile&, std::string& b) { b.resize(1); }, 870001, mm, true},
      {"units 0: the old form", field([](pf::PartFile& f) { f.units = 0; }), 0, other, false},
      {"units 7", field([](pf::PartFile& f) { f.units = 7; }), 0, other, true},
  };
  for (const Case& c : cases) {
    for (pf::Order order : {pf::Order::little, pf::Order::big}) {
      SCOPED_TRACE(std::string(c.name) + (order == pf::Order::big ? ", big" : ", little"));
      pf::PartFile f;
      f.order = order;
      std::string ignored;
      // Each edit runs twice. This first call changes the description before the build and lets
      // byte edits fall on a throwaway string.
      c.edit(f, ignored);
      std::string bytes = f.build();
      // The second call is for the edits of the built bytes, such as the cut to 100 bytes. A
      // change to the description comes too late here and does no harm.
      c.edit(f, bytes);
      const Result r = check(bytes);
      EXPECT_EQ(c.status, r.status);
      // After a failed check the outputs have no agreed values, so they are not compared.
      if (c.status != 0) continue;
      EXPECT_EQ(c.units, r.units);
      EXPECT_EQ(c.has_table, r.has_table);
    }
  }
}

// ---- Finding the occurrence partition in the old directory ----

class OldDirectoryTest : public testkit::TempDirTest {
 protected:
  OldDirectoryTest() : TempDirTest("opldir") {}

  // The walk over the file's bytes: true/false, or the raised message; the channel's position
  // after a find.
  std::string walk(const std::string& bytes, int* position = nullptr) {
    const std::string file = path("d.prt");
    testkit::spit(file, bytes);
    int chan = -1;
    EXPECT_EQ(0, CFI_open_file(file.c_str(), 1, 2, 1, &chan));
    int first = 0;
    bool has_table = true;
    // The header check has to come before the walk: it gives the first directory position, sets
    // the channel's byte conversion and leaves the channel behind the header.
    EXPECT_EQ(0, OPL__validate_part_file_hdr(chan, &first, &has_table, nullptr));
    bool found = false;
    // A raise is caught here so that the channel is still closed below; found then keeps its false
    // and the code decides the answer.
    const testkit::Raised r = testkit::raised([&] {
      found = OPL__old_find_partition(chan, first, PART_PARTITION_OCCURRENCES);
    });
    int status = 0;
    if (position != nullptr) fm1310a(&chan, position, &status);
    CFI_close_file(&chan, 0);
    // The code and the message go into one text, for example "65 Illegal directory offset : = 0",
    // so a table row can state both at once.
    if (r.code != 0) return std::to_string(r.code) + " " + r.message;
    return found ? "found" : "not found";
  }

  // An old file: the part data, then blocks of type 2 and 6 (each a prefixed partition).
  static pf::PartFile old_file(pf::Order order = pf::Order::little) {
    pf::PartFile f;
    f.order = order;
    // Asks for the chained directory instead of a partition table. The part data at index 0 stands
    // outside the chain, which is why the tests damage the partitions at index 1 and 2.
    f.old_form = true;
    f.partitions.push_back(pf::prefixed_partition(1, 0, "part data"));
    f.partitions.push_back(pf::prefixed_partition(2, 1, "assembly"));
    f.partitions.push_back(pf::prefixed_partition(6, 2, "occurrences"));
    return f;
  }
};

TEST_F(OldDirectoryTest, FindsTheBlockOfTheTypeThroughTheChain) {
  for (pf::Order order : {pf::Order::little, pf::Order::big}) {
    pf::Layout layout;
    const std::string bytes = old_file(order).build(&layout);
    int at = -1;
    EXPECT_EQ("found", walk(bytes, &at));
    // Index 2 is the partition of type 6. The channel must stand at the start of that partition,
    // where the reading of the occurrence data begins.
    EXPECT_EQ((int)layout.offsets[2], at);
  }
  // A chain ends only where it finds the type: its last block's next position of 0 is an error.
  pf::PartFile without = old_file();
  without.partitions[2].type = 3;
  EXPECT_EQ("65 Illegal directory offset : = 0", walk(without.build()));
}

TEST_F(OldDirectoryTest, DamagedChainsAreInternalErrors) {
  struct Case {
    const char* name;
    std::function<void(pf::PartFile&)> damage;
    std::string want;
  };
  // Damage to the block at index 1 is always met, since its type 2 is not the one looked for and
  // the walk has to go on through it. The offset 0x80000000 is read as a signed number and so
  // reported as -2147483648.
  const std::vector<Case> cases = {
      {"count 0", [](pf::PartFile& f) { f.partitions[1].block_count = 0; },
       "65 Part file directory with illegal count : 0"},
      {"count 101", [](pf::PartFile& f) { f.partitions[1].block_count = 101; },
       "65 Part file directory with illegal count : 101"},
      {"next offset 0",
       [](pf::PartFile& f) {
         // With type 6 the walk would stop at this block as found and not use its next position.
         // Type 3 makes it go on to the damaged value.
         f.partitions[2].type = 3;
         f.partitions[2].next_position = 0;
       },
       "65 Illegal directory offset : = 0"},
      {"a negative next offset", [](pf::PartFile& f) { f.partitions[1].next_position = 0x80000000u; },
       "65 Illegal directory offset : = -2147483648"},
      {"a block naming itself", [](pf::PartFile& f) { f.partitions[1].next_block = 1; },
       "65 Illegal directory offset : = "},
      {"two blocks naming each other",
       [](pf::PartFile& f) {
         // Again type 3 so that the walk passes this block. Its next block lies earlier in the
         // file, and that alone is refused: since positions must grow, a loop of whatever length
         // ends without a record of the blocks visited.
         f.partitions[2].type = 3;
         f.partitions[2].next_block = 1;
       },
       "65 Illegal directory offset : = "},
      {"a block of one word", [](pf::PartFile& f) { f.partitions[1].block_words = 1; },
       "65 Illegal directory offset : = 0"},
      {"a next block past the end", [](pf::PartFile& f) { f.partitions[1].next_position = 1000000; },
       "157 File move error"},
      {"a block cut short by the file's end",
       [](pf::PartFile& f) {
         // The block claims five entries, has an empty body and becomes the last partition, so
         // reading the entries runs into the end of the file.
         f.partitions[1].block_count = 5;
         f.partitions[1].block_words = 0;
         f.partitions[1].body.clear();
         f.partitions[2] = f.partitions[1];
         f.partitions.resize(2);
       },
       "23 File Read error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh file for each row, so that one row's damage does not carry over into the next.
    pf::PartFile f = old_file();
    c.damage(f);
    const std::string got = walk(f.build());
    // Compares only as many characters as the row gives. Where the reported offset depends on the
    // layout of the built file, the row stops before the number, and the full text is printed on
    // failure.
    EXPECT_EQ(c.want, got.substr(0, c.want.size())) << got;
  }
}

// ---- Load, listing and use test ----

// The configuration fakes: the manager's active configuration's position set, and the
// transform it lists for the instance's sub-file id.
void* active_position_set(void* manager) {
  // Follows two pointers by attribute name, from the manager to its active configuration and from
  // there to the position set. A manager without an active configuration gives NULL, so there is
  // no set to place instances from.
  void* configuration = OM_ask_pointer(manager, OM_lookup_attribute("active_configuration"));
  return configuration != nullptr
             ? OM_ask_pointer(configuration, OM_lookup_attribute("position_set"))
             : nullptr;
}
// The set holds two parallel arrays: the id at index i belongs to the 16 reals starting at 16 * i,
// so the second id has reals 16 to 31. When no id matches, nothing is written and the caller's
// zeros remain. Should an id occur twice, the later entry wins.
void transform_in_set(void* set, unsigned tag, double transform[16]) {
  const int ids = OM_lookup_attribute("instance_ids");
  const int transforms = OM_lookup_attribute("transforms");
  const int n = OM_ask_array_length(set, ids, 0, nullptr);
  const int want = (int)TAG_ask_sub_file_id_of_tag(tag);
  for (int i = 0; i < n; ++i)
    if (OM_vask_int_elem(set, ids, 1, i) == want) OM_ask_reals(set, transforms, 16 * i, 16, transform);
}

class LoaderTest : public testkit::TempDirTest {
 protected:
  LoaderTest() : TempDirTest("opl") {}
  void SetUp() override {
    TempDirTest::SetUp();
    // Runs the test without class hooks. The hooks in force before are kept and put back in
    // TearDown.
    previous_hooks_ = OM__set_class_hooks(nullptr);
    testkit::om::boot_meta_world();
    schemas_ = path("schemas");
    ASSERT_EQ(0, mkdir(schemas_.c_str(), 0700));
    sc::write_opl_schemas(schemas_);
    ASSERT_EQ(0, mkdir(path("local").c_str(), 0700));
    testkit::spit(path("dirs.map"), "/remote/parts " + path("local") + "\n");
    // The map sends /remote/parts to the "local" directory of this test. The variable is set first
    // and the map forgotten after it, so that a map from an earlier test is not used in its place.
    setenv("ZRII_DIRECTORY_MAP_FILE", path("dirs.map").c_str(), 1);
    CFI__forget_directory_map();
  }
  void TearDown() override {
    // The configuration functions stay registered beyond a test. Left in place, they would go on
    // placing the instances of the tests that follow.
    OPL__set_configuration_fns(nullptr, nullptr);
    unsetenv("ZRII_DIRECTORY_MAP_FILE");
    CFI__forget_directory_map();
    MACH__checking_level = 0;
    // The object manager goes down before its old hooks return, and the storage manager comes
    // last, after everything that may still hold its blocks.
    OM_exit_module();
    OM_shutdown_module();
    OM__set_class_hooks(previous_hooks_);
    TempDirTest::TearDown();
    SM_exit_module();
  }

  // Names the directory outright, so the value of ZRII_SCHEMA plays no part in these tests.
  void start() { OPL_init_with_schema_dir(schemas_.c_str()); }

  // A part file holding the object-manager file as its occurrence partition, between a part
  // data and an assembly partition.
  static std::string part_bytes(const std::string& om, pf::Order order = pf::Order::little) {
    pf::PartFile f;
    // Sets the byte order of the part file around the object data. The object-manager file arrives
    // as finished bytes and keeps the order it was built with.
    f.order = order;
    f.partitions.push_back(pf::prefixed_partition(1, 0, "part data"));
    f.partitions.push_back(pf::prefixed_partition(2, 1, "assembly"));
    f.partitions.push_back(pf::prefixed_partition(6, 2, om));
    return f.build();
  }
  // The same bytes go into either outer form, so a test can expect the same listing from a plain
  // and a compound file.
  std::string write(const std::string& leaf, const std::string& bytes, bool compound = false) {
    const std::string file = path(leaf);
    if (compound) {
      pf::write_compound_gsf(file, bytes);
    } else {
      testkit::spit(file, bytes);
    }
    return file;
  }

  // B.prt through a "%ZRMGR" text, C.PRT through a text the map file maps, "B.prt 2" through a
  // text that names no directory, an instance without a component, and D.prt through a plain
  // reference (no text at all).
  static sc::Assembly assembly() {
    sc::Assembly a;
    auto instance = [](std::optional<of::FileRef> ref, std::string name, std::string refset,
                       double first) {
      sc::Instance i;
      i.component = std::move(ref);
      i.name = std::move(name);
      i.reference_set_name = std::move(refset);
      i.transform = sc::counting_transform(first);
      return i;
    };
    // The first numbers lie 100 apart, so a transform given to the wrong instance is noticed. The
    // fourth instance takes no slot in a listing: five instances give four entries, and D.prt
    // moves from index 4 here to index 3 there.
    a.instances = {
        instance(sc::component_ref("B.prt", "%ZRMGR%B/A"), "first", "MODEL", 1),
        instance(sc::component_ref("C.PRT", "/remote/parts"), "second", "BODY", 101),
        instance(sc::component_ref("B.prt 2", "not*a?dir"), "third", "", 201),
        instance(std::nullopt, "empty", "", 301),
        instance(sc::component_ref("D.prt", ""), "fourth", "MODEL", 401),
    };
    return a;
  }

  // What a listing handed out, the blocks freed.
  struct Listing {
    int status = -1;
    int n = -1;
    std::vector<std::string> names, specs, handles, instance_names, refsets;
    std::vector<std::array<double, 16>> transforms;
  };
  // Makes a missing text differ from an empty one, so a test that expects "" also proves that the
  // text was not NULL.
  static std::string text(const char* s) { return s != nullptr ? s : "(null)"; }
  // Asks for every output, copies it and frees it. The loop relies on n being 0 or less after a
  // failed listing, since the arrays may then still be NULL.
  Listing list(const std::string& file) {
    Listing l;
    const char** names = nullptr;
    const char** specs = nullptr;
    OPL_instance_data_s* data = nullptr;
    l.status = OPL_list_instances(file.c_str(), &l.n, &names, &specs, &data);
    for (int i = 0; i < l.n; ++i) {
      l.names.push_back(text(names[i]));
      l.specs.push_back(text(specs[i]));
      l.handles.push_back(text(data[i].handle));
      l.instance_names.push_back(text(data[i].name));
      l.refsets.push_back(text(data[i].reference_set_name));
      std::array<double, 16> t;
      std::memcpy(t.data(), data[i].transform, sizeof t);
      l.transforms.push_back(t);
      // Each text is a block of its own and must be freed before the array that points to it. The
      // name and the reference set name may be NULL, hence their tests below.
      SM_free((void*)names[i]);
      SM_free((void*)specs[i]);
      SM_free(data[i].handle);
      if (data[i].name != nullptr) SM_free(data[i].name);
      if (data[i].reference_set_name != nullptr) SM_free(data[i].reference_set_name);
    }
    if (names != nullptr) SM_free(names);
    if (specs != nullptr) SM_free(specs);
    if (data != nullptr) SM_free(data);
    return l;
  }

  // The objects, tags and tag files that exist now.
  static std::string world() {
    return testkit::om::world_summary();
  }

  // The schema files read so far, as the system log records them.
  int schema_reads() {
    // The log keeps growing during a test, so this is a running total: a second full start takes
    // it from 4 to 8.
    const std::string log = log_text();
    int n = 0;
    for (size_t at = log.find("Read in schema transmit file"); at != std::string::npos;
         at = log.find("Read in schema transmit file", at + 1))
      ++n;
    return n;
  }

  std::string schemas_;

 private:
  const OM__class_hooks_s* previous_hooks_ = nullptr;
};

TEST_F(LoaderTest, StartsOnceAndAgainAfterAnUndoPastTheStart) {
  // Started before the mark is set, so the undo below takes back the loader's start but not that
  // of the object manager itself.
  OM_init_module();
  const int mark = UNDO_set_markpoint();
  start();
  // One file for each schema the start loads: RM, OCC, RM_complex and CONFG.
  EXPECT_EQ(4, schema_reads());
  for (const char* klass : {"RM_part", "OCC_part", "RM_complex_entity", "CONFG_manager"})
    EXPECT_NE(-1, OM_lookup_class(klass)) << klass;
  for (const char* dm : {"CM", "ES"}) {
    unsigned char id = 0;
    ASSERT_TRUE(TAG_ask_dm_of_name_tol(dm, &id)) << dm;
    EXPECT_EQ(64, TAG_ask_location_of_dm(id));
  }
  EXPECT_STREQ("Ht part file has no assembly structure", ERROR_decode(870008));
  EXPECT_STREQ("Part is a family member", ERROR_decode(870014));
  EXPECT_NE(nullptr, OM__ask_string_conversion_fn());

  // Started: nothing is read or installed again.
  OM_set_string_conversion_fn(nullptr);
  start();
  EXPECT_EQ(4, schema_reads());
  EXPECT_EQ(nullptr, OM__ask_string_conversion_fn());

  // An undo to before the start makes the next one run.
  ASSERT_EQ(0, UNDO_to_markpoint(mark, nullptr, nullptr));
  start();
  EXPECT_NE(nullptr, OM__ask_string_conversion_fn());
}

TEST_F(LoaderTest, ListsTheComponentsOfAnAssemblyAndUndoesWhatItRead) {
  start();
  const std::string om = sc::assembly_file(assembly()).finish();
  for (bool compound : {false, true}) {
    SCOPED_TRACE(compound ? "compound" : "plain");
    if (!compound) {
      ASSERT_EQ(0, mkdir(path("plain").c_str(), 0700));
    }
    // The two files have the same name in different directories, so the specifications that depend
    // on the assembly's directory differ between the rounds.
    const std::string file = write(compound ? "A.prt" : "plain/A.prt", part_bytes(om), compound);
    const std::string dir = file.substr(0, file.rfind('/'));
    // Taken before the listing and compared after it, this shows that the undo removed what was
    // read: objects, tags and tag files.
    const std::string before = world();
    const Listing l = list(file);
    ASSERT_EQ(0, l.status);
    EXPECT_EQ(before, world());
    ASSERT_EQ(4, l.n);
    EXPECT_EQ((std::vector<std::string>{"B", "C", "B", "D"}), l.names);
    // One specification for each way a component can be named: the "%ZRMGR" text stands as it is,
    // the mapped directory is replaced, and a text that names no directory, or none at all, falls
    // back to the directory of the assembly.
    EXPECT_EQ((std::vector<std::string>{"%ZRMGR%B/A", path("local") + "/C.PRT", dir + "/B.prt",
                                        dir + "/D.prt"}),
              l.specs);
    EXPECT_EQ((std::vector<std::string>{"first", "second", "third", "fourth"}), l.instance_names);
    // An absent string reads as an empty one.
    EXPECT_EQ((std::vector<std::string>{"MODEL", "BODY", "", "MODEL"}), l.refsets);
    for (int i = 0; i < 4; ++i) {
      const double first[] = {1, 101, 201, 401};
      EXPECT_EQ(sc::counting_transform(first[i]), l.transforms[(size_t)i]) << i;
    }
    // The handles name the instances of the file read, by sub-file id.
    ASSERT_EQ(4u, l.handles.size());
    const unsigned want_ids[] = {10, 11, 12, 14};  // the instance without a component is 13
    for (size_t i = 0; i < l.handles.size(); ++i) {
      // Starts at 9 because 0 is the expected answer; an id left unwritten would otherwise pass.
      unsigned char dm = 9;
      char* name = nullptr;
      unsigned id = 0, version = 0;
      TAG_decompose_handle(l.handles[i].c_str(), &dm, &name, &id, &version);
      EXPECT_EQ(0, dm);
      EXPECT_STREQ("OPL", name);
      EXPECT_EQ(want_ids[i], id);
      if (name != nullptr) SM_free(name);
    }
  }
}

TEST_F(LoaderTest, PartNamesAreTheComponentFileNamesCutAndStripped) {
  start();
  // The last word goes first, then the suffix. "E.prt rev.B" loses "rev.B" and then ".prt",
  // leaving "E". "My part.prt" loses "part.prt" as its last word, leaving "My". "E.txt" has
  // neither a blank nor the suffix and stays whole.
  const struct {
    std::string file;
    std::string part;
  } cases[] = {
      {"E.prt", "E"},       {"E.PRT", "E"},   {"E.prt 2", "E"},   {"E.prt rev.B", "E"},
      {"E", "E"},           {"E.txt", "E.txt"},
      // Trailing blanks start no word; a blank inside the name starts the last word.
      {"E.prt  ", "E"},     {"E.prt 2  ", "E"}, {"My part.prt", "My"},
  };
  sc::Assembly a;
  for (const auto& c : cases) {
    sc::Instance i;
    of::FileRef ref;
    ref.name = c.file;  // the whole name field, blanks and all
    i.component = ref;
    a.instances.push_back(i);
  }
  const std::string file = write("names.prt", part_bytes(sc::assembly_file(a).finish()));
  int n = 0;
  const char** names = nullptr;
  // Only the names are asked for.
  ASSERT_EQ(0, OPL_list_instances(file.c_str(), &n, &names, nullptr, nullptr));
  // Must hold before the loop, which uses the listing's count as an index into the cases.
  ASSERT_EQ((int)std::size(cases), n);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(cases[i].part, names[i]) << cases[i].file;
    SM_free((void*)names[i]);
  }
  SM_free(names);
  // Nothing asked for but the count.
  EXPECT_EQ(0, OPL_list_instances(file.c_str(), &n, nullptr, nullptr, nullptr));
  EXPECT_EQ((int)std::size(cases), n);
}

TEST_F(LoaderTest, ThePartitionTableGivesTheFirstOccurrencePartition) {
  start();
  const std::string om = sc::assembly_file(assembly()).finish();
  pf::PartFile f;
  f.partitions.push_back(pf::prefixed_partition(1, 0, "part data"));
  f.partitions.push_back(pf::prefixed_partition(6, 1, om));
  f.partitions.push_back(pf::prefixed_partition(6, 2, "not object data"));
  EXPECT_EQ(4, list(write("first.prt", f.build())).n);
  // Now the unreadable partition comes first. The load fails and does not go on to the good one
  // behind it, so the order in the table decides.
  std::swap(f.partitions[1], f.partitions[2]);
  EXPECT_NE(0, list(write("second.prt", f.build())).status);

  // A table claiming more entries than the file holds ends at the file's end.
  pf::PartFile claims;
  claims.partitions.push_back(pf::prefixed_partition(1, 0, "part data"));
  claims.n_partitions = 50;
  const int short_table = list(write("claims.prt", claims.build())).status;
  EXPECT_NE(0, short_table);
  // Running out of file is reported with the read failure's own code and not as 65, which would
  // look like a file without occurrence data.
  EXPECT_NE(kInternal, short_table);
  EXPECT_NE(std::string::npos, log_text().find("File Read error"));

  f.index_format = 2;
  // Remembers where the log ends, so that the search below looks only at what this listing adds.
  const long at = std::ftell(log_);
  EXPECT_EQ(kInternal, list(write("format.prt", f.build())).status);
  EXPECT_NE(std::string::npos,
            log_text().find("can not cope with index format 2", (size_t)at));
}

TEST_F(LoaderTest, TransformsComeFromTheActivePositionSetWhenTheConfigurationGivesOne) {
  start();
  sc::Assembly a = assembly();
  // Positions count all instances, including the one without a component. Index 4 is therefore
  // D.prt, which the listing gives at index 3.
  a.positions = std::vector<sc::Position>{{0, sc::counting_transform(-50)},
                                          {4, sc::counting_transform(-90)}};
  const std::string file = write("A.prt", part_bytes(sc::assembly_file(a).finish()));
  // Without the configuration's methods the stored transforms stand.
  Listing l = list(file);
  ASSERT_EQ(0, l.status);
  EXPECT_EQ(sc::counting_transform(1), l.transforms[0]);
  // The functions take effect with the next listing of the same file; nothing has to be started
  // again.
  OPL__set_configuration_fns(active_position_set, transform_in_set);
  l = list(file);
  ASSERT_EQ(0, l.status);
  ASSERT_EQ(4, l.n);
  EXPECT_EQ(sc::counting_transform(-50), l.transforms[0]);
  // An instance the set does not place gets the zeros it started from.
  EXPECT_EQ(sc::Transform{}, l.transforms[1]);
  EXPECT_EQ(sc::counting_transform(-90), l.transforms[3]);
}

TEST_F(LoaderTest, TellsWhetherAnAssemblyUsesAPart) {
  start();
  const std::string file = write("A.prt", part_bytes(sc::assembly_file(assembly()).finish()));
  const std::string before = world();
  // Two instances name B, through "B.prt" and "B.prt 2", so counting gives 2 and stopping at the
  // first gives 1. C matches although its file is "C.PRT", because the suffix is cut in either
  // case. "B.prt" and "b" find nothing: the comparison is exact and made with the cut name.
  const struct {
    const char* part;
    bool count_all;
    int want;
  } cases[] = {{"B", true, 2}, {"B", false, 1}, {"C", true, 1}, {"D", false, 1},
               {"E", true, 0}, {"B.prt", true, 0}, {"b", true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.part) + (c.count_all ? " all" : " first"));
    int status = -1;
    EXPECT_EQ(c.want, OPL_is_used(file.c_str(), c.part, c.count_all, &status));
    EXPECT_EQ(0, status);
    EXPECT_EQ(before, world());
  }
  int status = 0;
  EXPECT_EQ(kInternal, testkit::raised([&] { OPL_is_used(file.c_str(), nullptr, true, &status); }).code);
}

TEST_F(LoaderTest, FilesWithoutOccurrenceDataOrInstances) {
  start();
  // No partition 6.
  pf::PartFile none;
  none.partitions.push_back(pf::prefixed_partition(1, 0, "part data"));
  const std::string no_partition = write("none.prt", none.build());
  // An address that is not NULL and is not followed, so the NULL found afterwards must come from
  // the loader.
  OCC_part_s* root = (OCC_part_s*)&none;
  EXPECT_EQ(kInternal, OPL_load_occurrence_data(no_partition.c_str(), &root, nullptr));
  EXPECT_EQ(nullptr, root);
  EXPECT_EQ(kInternal, list(no_partition).status);
  int status = 0;
  EXPECT_EQ(-1, OPL_is_used(no_partition.c_str(), "B", true, &status));
  EXPECT_EQ(kInternal, status);

  // An old file without directory blocks: nothing read, the root left as it was.
  pf::PartFile old;
  old.old_form = true;
  old.partitions.push_back(pf::prefixed_partition(1, 0, "part data"));
  const std::string old_file = write("old.prt", old.build());
  root = (OCC_part_s*)&old;
  // Starts as millimetres so that the change to unknown is visible: the units are handed out even
  // when no occurrence data is read.
  PART_units units = PART_UNITS_MM;
  EXPECT_EQ(0, OPL_load_occurrence_data(old_file.c_str(), &root, &units));
  EXPECT_EQ((OCC_part_s*)&old, root);
  EXPECT_EQ(PART_UNITS_UNKNOWN, units);
  const Listing l = list(old_file);
  EXPECT_EQ(0, l.status);
  EXPECT_EQ(0, l.n);

  // An assembly without instances.
  EXPECT_EQ(870008, list(write("empty.prt", part_bytes(sc::assembly_file({}).finish()))).status);

  // Not there, not a part file.
  EXPECT_EQ(870002, list(path("missing.prt")).status);
  // With 600 bytes the file is long enough for a header, so it is not reported as short. Its first
  // word is 0x7878, or 30840, in both byte orders, and that word count is refused before the
  // missing "ZRII" matters.
  EXPECT_EQ(870004, list(write("text.prt", std::string(600, 'x'))).status);
}

TEST_F(LoaderTest, AChainOfInstancesThatLoopsIsCorruptData) {
  start();
  // The last instance, at index 4, names its successor: 0 closes the loop over the whole chain,
  // and 4 makes the last instance follow itself.
  for (int back_to : {0, 4}) {
    SCOPED_TRACE(back_to);
    sc::Assembly a = assembly();
    a.last_next = back_to;
    const std::string file = write("loop.prt", part_bytes(sc::assembly_file(a).finish()));
    const std::string before = world();
    const Listing l = list(file);
    EXPECT_EQ(kCorrupt, l.status);
    EXPECT_EQ(0, l.n);
    int status = 0;
    // No instance is called "E", so the search cannot end early at a match and has to follow the
    // chain into the loop.
    EXPECT_EQ(-1, OPL_is_used(file.c_str(), "E", true, &status));
    EXPECT_EQ(kCorrupt, status);
    EXPECT_EQ(before, world());
  }
}

TEST_F(LoaderTest, ATopObjectOfAnotherClassIsCorruptData) {
  start();
  of::File om = sc::assembly_file(assembly());
  // The object is sound in itself but of the wrong class, so the load must look at the class of
  // the root before anything walks it as an assembly. What was read is undone on this path too.
  om.returned_object = 2;  // the first instance
  const std::string file = write("top.prt", part_bytes(om.finish()));
  const std::string before = world();
  EXPECT_EQ(kCorrupt, list(file).status);
  int status = 0;
  EXPECT_EQ(-1, OPL_is_used(file.c_str(), "B", true, &status));
  EXPECT_EQ(kCorrupt, status);
  EXPECT_EQ(before, world());
}

TEST_F(LoaderTest, LoadsOldAndBigEndianPartFiles) {
  start();
  for (pf::Order order : {pf::Order::little, pf::Order::big}) {
    SCOPED_TRACE(order == pf::Order::big ? "big" : "little");
    sc::Assembly a = assembly();
    // The object data has a byte order of its own, apart from that of the part file, so both are
    // set to make a file that is wholly of one order.
    a.order = order == pf::Order::big ? of::ByteOrder::big : of::ByteOrder::little;
    const std::string om = sc::assembly_file(a).finish();
    pf::PartFile old;
    old.order = order;
    old.old_form = true;
    old.units_block = {2};
    old.partitions.push_back(pf::prefixed_partition(1, 0, "part data"));
    old.partitions.push_back(pf::prefixed_partition(2, 1, "assembly"));
    old.partitions.push_back(pf::prefixed_partition(6, 2, om));
    // The same object data once through the partition table and once through the old directory.
    // The transform checked below shows that the reals come out right in both byte orders.
    for (const std::string& bytes : {part_bytes(om, order), old.build()}) {
      const Listing l = list(write("A.prt", bytes));
      ASSERT_EQ(0, l.status);
      EXPECT_EQ((std::vector<std::string>{"B", "C", "B", "D"}), l.names);
      EXPECT_EQ(sc::counting_transform(101), l.transforms[1]);
    }
  }
}

TEST_F(LoaderTest, StartsAfreshInANewRunOfTheStorageManager) {
  start();
  ASSERT_EQ(4, schema_reads());
  // Takes everything down in the order TearDown uses. The loader's record of having started must
  // not survive this, or the next start would return with no schemas loaded.
  OM_exit_module();
  OM_shutdown_module();
  SM_exit_module();
  SM_init_module();
  testkit::om::boot_meta_world();
  start();
  // Four files from the first start and four from the second, since the log still holds both.
  EXPECT_EQ(8, schema_reads());
  const std::string file = write("A.prt", part_bytes(sc::assembly_file(assembly()).finish()));
  EXPECT_EQ(4, list(file).n);
}

}  // namespace
