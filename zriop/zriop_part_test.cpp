// Part records: opening and closing plain and compound part files, the record's fields, the
// options, the header queries and the reopening of a closed file.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>

#include "kelp/om/heap/om_private.h"
#include "kelp/om/maps/om_maps_schema.h"
#include "kelp/om/om.h"
#include "kelp/pfedit/pfedit.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "testkit/files.h"
#include "testkit/partfile/compound_cfi.h"
#include "zriop/zriop_parts_test_support.h"

namespace zriop_parts_test {
namespace {

using PartRecord = PartTest;

// Objects alive in the object manager's heap.
int64_t objects_alive() {
  return static_cast<int64_t>(OM__heap.n_allocs - OM__heap.n_frees);
}

struct OpenFailure {
  const char* name;
  int status;
};

// Every way an open fails gives its code, a null record, and leaves no channel, storage block
// or object behind.
TEST_F(PartRecord, FailedOpensLeaveNothing) {
  const std::string dir = dir_.path("a_directory.prt");
  ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
  pf::write_file(dir_.path("random.prt"), pf::filler_text(4000, 7));
  pf::PartFile part = sample();
  pf::write_file(dir_.path("short.prt"), part.build().substr(0, 539));
  part.magic = "ZRIX  ";
  write(part, "magic.prt");
  part = sample();
  part.release = 0;
  write(part, "old.prt");
  // A header whose partition table is cut off; compound files without the part's storage, and
  // cut short.
  const std::string bytes = sample().build();
  pf::write_file(dir_.path("header_only.prt"), bytes.substr(0, 540));
  pf::write_compound_cfi(dir_.path("no_part_storage.prt"), bytes, "OTHER");
  pf::write_compound_cfi(dir_.path("whole.prt"), bytes);
  pf::write_file(dir_.path("cut_compound.prt"),
                 testkit::slurp(dir_.path("whole.prt")).substr(0, 1024));
  const OpenFailure cases[] = {{"missing.prt", ZRIOP_err_file_not_found},
                               {"a_directory.prt", ZRIOP_err_cannot_open},
                               {"random.prt", ZRIOP_err_not_a_part_file},
                               {"short.prt", ZRIOP_err_not_a_part_file},
                               {"magic.prt", ZRIOP_err_not_a_part_file},
                               // Older than the part-file layer reads: its own code.
                               {"old.prt", PFEDIT_err_too_old},
                               {"header_only.prt", ZRIOP_err_damaged_part_file},
                               {"no_part_storage.prt", ZRIOP_err_not_a_part_file},
                               {"cut_compound.prt", ZRIOP_err_damaged_part_file}};
  // The first use of the object manager and the file layer keeps storage of its own.
  ASSERT_EQ(0, ZRIOP_close_part(open(write(sample(), "warm.prt"))));
  const int64_t objects_before = objects_alive();
  for (const OpenFailure& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t blocks = testkit::live_blocks(1);
    int sentinel = 0;
    auto* part_p = reinterpret_cast<ZRIOP_part_s*>(&sentinel);
    EXPECT_EQ(c.status, ZRIOP_open_part(dir_.path(c.name).c_str(), &part_p));
    EXPECT_EQ(nullptr, part_p);
    EXPECT_EQ(blocks, testkit::live_blocks(1));
    EXPECT_EQ("ZR File Channels in use:\n", channel_users());
    EXPECT_EQ(objects_before, objects_alive()) << "the record's maps outlived the failed open";
    EXPECT_EQ(0, ZRIOP__ask_depth());
  }
}

// A FIFO named as the part has no writer: the open answers at once instead of waiting for one,
// in a child that an alarm ends if it waits.
TEST_F(PartRecord, AFifoIsRefusedWithoutWaiting) {
  const std::string fifo = dir_.path("fifo.prt");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  EXPECT_EQ(10, testkit::in_child([&] {
              alarm(10);
              ZRIOP_part_s* part = nullptr;
              const int status = ZRIOP_open_part(fifo.c_str(), &part);
              return status == ZRIOP_err_not_a_part_file && part == nullptr ? 10 : 20;
            }));
}

// A fresh record as the open makes it, and the interface's view of its layout: fields in the
// order of the record, at the platform's natural alignment.
TEST_F(PartRecord, OpenMakesTheRecord) {
  const std::string path = write(sample(), "a b.prt");
  // The first use of the object manager and the file layer keeps storage of its own.
  ASSERT_EQ(0, ZRIOP_close_part(open(path)));
  const uint64_t blocks = testkit::live_blocks(1);
  const int64_t objects = objects_alive();
  ZRIOP_part_s* part = open(path);
  ASSERT_NE(nullptr, part);
  EXPECT_NE(nullptr, part->stream);
  EXPECT_EQ(0, part->last_save_time);
  EXPECT_EQ(0, part->solid_info_count);
  EXPECT_EQ(0, part->max_solid_info_count);
  EXPECT_EQ(nullptr, part->solid_info);
  EXPECT_FALSE(part->solid_info_sorted);
  ASSERT_NE(nullptr, part->solid_info_map);
  ASSERT_NE(nullptr, part->facet_info_map);
  EXPECT_NE(part->solid_info_map, part->facet_info_map);
  EXPECT_LT(objects, objects_alive());
  EXPECT_EQ(6, part->n_partitions);
  ASSERT_NE(nullptr, part->partition_flags);
  for (int i = 0; i < part->n_partitions; ++i) EXPECT_EQ(0, part->partition_flags[i]);
  EXPECT_EQ(0, part->n_colors);
  EXPECT_EQ(nullptr, part->colors);
  EXPECT_EQ(0, part->n_groups);
  EXPECT_EQ(nullptr, part->groups);
  EXPECT_EQ(3, part->options);
  EXPECT_EQ(nullptr, part->rm_part);
  EXPECT_FALSE(part->has_drawings);
  EXPECT_TRUE(part->process_refsets);
  EXPECT_FALSE(part->keep_read_data);
  EXPECT_STREQ(path.c_str(), part->filename);
  EXPECT_STREQ("a b.prt", part->leaf_name);
  int options = -1;
  EXPECT_EQ(0, ZRIOP_ask_options(part, &options));
  EXPECT_EQ(3, options);
  EXPECT_EQ(0, ZRIOP_set_options(part, 4));
  EXPECT_EQ(0, ZRIOP_ask_options(part, &options));
  EXPECT_EQ(4, options);
  ZRIOP__set_keep_read_data(part, true);
  EXPECT_TRUE(part->keep_read_data);

  EXPECT_EQ(0, ZRIOP_close_part(part));
  EXPECT_EQ(blocks, testkit::live_blocks(1));
  EXPECT_EQ(objects, objects_alive());
  EXPECT_EQ("ZR File Channels in use:\n", channel_users());

  std::vector<size_t> offsets = {
      offsetof(ZRIOP_part_s, stream),          offsetof(ZRIOP_part_s, last_save_time),
      offsetof(ZRIOP_part_s, solid_info_count), offsetof(ZRIOP_part_s, max_solid_info_count),
      offsetof(ZRIOP_part_s, solid_info),      offsetof(ZRIOP_part_s, solid_info_sorted),
      offsetof(ZRIOP_part_s, solid_info_map),  offsetof(ZRIOP_part_s, facet_info_map),
      offsetof(ZRIOP_part_s, n_partitions),    offsetof(ZRIOP_part_s, partition_flags),
      offsetof(ZRIOP_part_s, n_colors),        offsetof(ZRIOP_part_s, colors),
      offsetof(ZRIOP_part_s, n_groups),        offsetof(ZRIOP_part_s, groups),
      offsetof(ZRIOP_part_s, options),         offsetof(ZRIOP_part_s, rm_part),
      offsetof(ZRIOP_part_s, has_drawings),    offsetof(ZRIOP_part_s, process_refsets),
      offsetof(ZRIOP_part_s, keep_read_data),  offsetof(ZRIOP_part_s, bounding_box),
      offsetof(ZRIOP_part_s, filename),        offsetof(ZRIOP_part_s, leaf_name)};
  for (size_t i = 1; i < offsets.size(); ++i) EXPECT_LT(offsets[i - 1], offsets[i]) << i;
  EXPECT_EQ(6 * sizeof(double), sizeof(ZRIOP_part_s::bounding_box));
}

// The leaf name is the file interface's split of the name, which gives a name without an
// extension the part files' own; a name the file interface cannot split keeps what follows its
// last '/'.
TEST_F(PartRecord, LeafNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain.prt", "plain.prt"}, {"no_extension", "no_extension.prt"}, {"a|b.prt", "a|b.prt"}};
  for (const auto& [leaf, want] : cases) {
    SCOPED_TRACE(leaf);
    ZRIOP_part_s* part = open(write(sample(), leaf));
    ASSERT_NE(nullptr, part);
    EXPECT_STREQ(want, part->leaf_name);
    EXPECT_STREQ(dir_.path(leaf).c_str(), part->filename);
    EXPECT_EQ(0, ZRIOP_close_part(part));
  }
}

// Everything the interface says of a part file, as one text.
std::string everything(const std::string& path) {
  std::ostringstream out;
  ZRIOP_part_s* part = nullptr;
  const int status = ZRIOP_open_part(path.c_str(), &part);
  out << status << '\n';
  if (status != 0) return out.str();
  int release = -1;
  char name[32];
  out << ZRIOP_ask_part_format(part, &release, name) << ' ' << release << ' ' << name << '\n';
  for (int property : {1, 3}) {
    int value = -1;
    out << ZRIOP_ask_int_property(part, property, &value) << ' ' << value << '\n';
  }
  out << part->n_partitions << ' ' << part->leaf_name << '\n';
  for (int id : {1, 5, 6, 7, 8, 9}) {
    const std::string bytes = partition_bytes(part, id);
    out << id << ' ' << bytes.size() << ' ' << std::hash<std::string>()(bytes) << '\n';
  }
  EXPECT_EQ(0, ZRIOP_close_part(part));
  return out.str();
}

// A part file in a compound file, made by Debian's gsf and by our own file layer, answers as the
// plain file holding the same bytes.
TEST_F(PartRecord, CompoundTwinsAnswerAsThePlainFile) {
  const std::string bytes = sample().build();
  pf::write_file(dir_.path("twin.prt"), bytes);
  std::string expect = everything(dir_.path("twin.prt"));
  ASSERT_EQ(0u, expect.rfind("0\n0 44 Release 44\n0 1\n0 1\n6 twin.prt\n", 0)) << expect;
  const std::string by_gsf = dir_.path("gsf/twin.prt");
  const std::string by_cfi = dir_.path("cfi/twin.prt");
  ASSERT_EQ(0, mkdir(dir_.path("gsf").c_str(), 0700));
  ASSERT_EQ(0, mkdir(dir_.path("cfi").c_str(), 0700));
  pf::write_compound_gsf(by_gsf, bytes);
  pf::write_compound_cfi(by_cfi, bytes);
  ASSERT_TRUE(CFI_is_storage_file(by_gsf.c_str()));
  ASSERT_TRUE(CFI_is_storage_file(by_cfi.c_str()));
  EXPECT_EQ(expect, everything(by_gsf));
  EXPECT_EQ(expect, everything(by_cfi));
  EXPECT_EQ("ZR File Channels in use:\n", channel_users());
}

struct FormatCase {
  int16_t release;
  const char* name;
};

TEST_F(PartRecord, PartFormatNamesTheRelease) {
  // Releases before 19 do not open (FailedOpensLeaveNothing).
  const FormatCase cases[] = {{44, "Release 44"}, {45, "???"}, {19, "Release 19"}, {255, "???"}};
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.release);
    pf::PartFile f = sample();
    f.release = c.release;
    ZRIOP_part_s* part = open(write(f));
    ASSERT_NE(nullptr, part);
    int release = -1;
    char name[32];
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(0, ZRIOP_ask_part_format(part, &release, name));
    EXPECT_EQ(c.release, release);
    EXPECT_STREQ(c.name, name);
    ZRIOP_close_part(part);
  }
}

// No release has a name of 32 characters, so the cut is checked on the copy alone.
TEST(ZriopReleaseName, CopyKeepsAtMost31Characters) {
  const std::string long_name(40, 'r');
  char name[ZRIOP_RELEASE_NAME_SIZE + 4];
  std::memset(name, 'x', sizeof name);
  ZRIOP__copy_release_name(long_name.c_str(), long_name.size(), name);
  EXPECT_EQ(std::string(31, 'r'), name);
  EXPECT_EQ('x', name[ZRIOP_RELEASE_NAME_SIZE]);
  ZRIOP__copy_release_name("Release 7", 9, name);
  EXPECT_STREQ("Release 7", name);
  ZRIOP__copy_release_name("Release 7", 0, name);
  EXPECT_STREQ("", name);
}

struct PropertyCase {
  const char* name;
  int16_t hints;
  int16_t units;  // -1: an old file without a units word
  int property;
  int status;
  int value;  // 77: left alone
};

TEST_F(PartRecord, IntegerProperties) {
  const PropertyCase cases[] = {
      {"hint 8 clear", 0, 1, 1, 0, 1},
      {"hint 8 set", 8, 1, 1, 0, 0},
      {"other hints", 0x7ff7, 1, 1, 0, 1},
      {"millimetres", 0, 1, 3, 0, 1},
      {"inches", 0, 2, 3, 0, 2},
      {"units not known", 0, 3, 3, 0, 2},
      {"old file without units", 0, -1, 3, 0, 2},
      {"unknown property", 0, 1, 7, ZRIOP_err_unknown_property, 77},
      {"property 0", 0, 1, 0, ZRIOP_err_unknown_property, 77},
      // Drawings need the object data, and no schema directory is named: the search's code.
      {"drawings", 0, 1, 2, 780012, 77},
  };
  for (const PropertyCase& c : cases) {
    SCOPED_TRACE(c.name);
    pf::PartFile f = sample();
    f.hints = c.hints;
    if (c.units >= 0) {
      f.units = c.units;
    } else {
      f.old_form = true;
      f.units_block.clear();
      f.units = 0;
    }
    ZRIOP_part_s* part = open(write(f));
    ASSERT_NE(nullptr, part);
    int value = 77;
    EXPECT_EQ(c.status, ZRIOP_ask_int_property(part, c.property, &value));
    EXPECT_EQ(c.value, value);
    ZRIOP_close_part(part);
  }
}

TEST_F(PartRecord, NullArgumentsAreRefused) {
  int value = 77;
  char name[32] = "kept";
  EXPECT_EQ(0, ZRIOP_close_part(nullptr));
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_ask_int_property(nullptr, 1, &value));
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_ask_part_format(nullptr, &value, name));
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_ask_options(nullptr, &value));
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_set_options(nullptr, 1));
  EXPECT_EQ(77, value);
  EXPECT_STREQ("kept", name);
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_open_part(dir_.path("a.prt").c_str(), nullptr));
  auto* part = reinterpret_cast<ZRIOP_part_s*>(&value);
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_open_part(nullptr, &part));
  EXPECT_EQ(nullptr, part);
  part = open(write(sample()));
  ASSERT_NE(nullptr, part);
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_ask_int_property(part, 1, nullptr));
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_ask_options(part, nullptr));
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_ask_part_format(part, nullptr, name));
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_ask_part_format(part, &value, nullptr));
  ZRIOP_close_part(part);
  EXPECT_EQ(0, ZRIOP__ask_depth());
}

// A record whose file was closed opens it again for the next query that needs it, without
// reading the partition count again; a file that has gone gives the query its code.
TEST_F(PartRecord, ClosedFileReopensOnDemand) {
  const std::string path = write(sample());
  ZRIOP_part_s* part = open(path);
  ASSERT_NE(nullptr, part);
  const int reads = ZRIOP__ask_partition_count_reads();
  const std::string occurrences = partition_bytes(part, 7);

  ZRIOP__close_part_file(part);
  EXPECT_EQ(nullptr, part->stream);
  EXPECT_EQ("ZR File Channels in use:\n", channel_users());
  int value = -1;
  EXPECT_EQ(0, ZRIOP_ask_int_property(part, 1, &value));
  EXPECT_EQ(1, value);
  EXPECT_NE(nullptr, part->stream);

  ZRIOP__close_part_file(part);
  EXPECT_EQ(occurrences, partition_bytes(part, 7));
  EXPECT_NE(nullptr, part->stream);

  ZRIOP__close_part_file(part);
  CSTREAM_s* stream = nullptr;
  EXPECT_EQ(0, ZRIOP__open_partition(part, 6, &stream));
  EXPECT_EQ(0, ZRIOP_stream_close(stream));
  EXPECT_EQ(reads, ZRIOP__ask_partition_count_reads());
  EXPECT_EQ(6, part->n_partitions);

  ZRIOP__close_part_file(part);
  ZRIOP__close_part_file(part);  // closing a closed file does nothing
  ASSERT_EQ(0, unlink(path.c_str()));
  value = 77;
  EXPECT_EQ(ZRIOP_err_file_not_found, ZRIOP_ask_int_property(part, 3, &value));
  EXPECT_EQ(77, value);
  int release = -1;
  char name[32];
  EXPECT_EQ(ZRIOP_err_file_not_found, ZRIOP_ask_part_format(part, &release, name));
  EXPECT_EQ(0, release);
  EXPECT_STREQ("", name);
  EXPECT_EQ(nullptr, part->stream);
  EXPECT_EQ(0, ZRIOP_close_part(part));
  EXPECT_EQ("ZR File Channels in use:\n", channel_users());
}

// The drawings property needs the object data, as the body and group queries do, and a failed
// collection answers each of them with the same interface code.
TEST_F(PartRecord, DrawingsPropertyGivesTheCodeOfTheBodyQueries) {
  const std::string path = write(sample());
  ZRIOP_part_s* part = open(path);
  ASSERT_NE(nullptr, part);
  ZRIOP__close_part_file(part);
  ASSERT_EQ(0, unlink(path.c_str()));
  int value = 77;
  EXPECT_EQ(ZRIOP_err_file_not_found, ZRIOP_ask_int_property(part, 2, &value));
  EXPECT_EQ(77, value);
  int n = -1;
  EXPECT_EQ(ZRIOP_err_file_not_found, ZRIOP_ask_body_count(part, &n));
  EXPECT_EQ(ZRIOP_err_file_not_found, ZRIOP_ask_group_count(part, &n));
  EXPECT_EQ(0, ZRIOP_close_part(part));
}

// A record is gone with the stop, and a part opens again after a new start.
TEST_F(PartRecord, PartsOpenAgainAfterARestart) {
  const std::string path = write(sample());
  EXPECT_STREQ("Part file is too old for this operation", ERROR_decode(PFEDIT_err_too_old));
  ZRIOP_part_s* part = open(path);
  ASSERT_NE(nullptr, part);
  ZRIOP_exit_module();
  ASSERT_EQ(0, ZRIOP_init_module());
  // The part-file layer's messages are there again for the codes it gives.
  EXPECT_NE(nullptr, ERROR_decode(PFEDIT_err_corrupt));
  part = open(path);
  ASSERT_NE(nullptr, part);
  int value = -1;
  EXPECT_EQ(0, ZRIOP_ask_int_property(part, 3, &value));
  EXPECT_EQ(1, value);
  EXPECT_EQ(0, ZRIOP_close_part(part));
}

// Starts are counted, and only the stop of the last one stops the library: it closes the parts
// still open, after which a close of one of them, or a second close of any part, answers
// ZRIOP_err_bad_argument and touches nothing.
TEST_F(PartRecord, TheLastStopClosesThePartsStillOpen) {
  const std::string path = write(sample());
  ASSERT_EQ(0, ZRIOP_init_module());
  ZRIOP_part_s* part = open(path);
  ASSERT_NE(nullptr, part);
  ZRIOP_exit_module();
  EXPECT_TRUE(SM__is_started());
  int value = -1;
  EXPECT_EQ(0, ZRIOP_ask_int_property(part, 3, &value));
  EXPECT_EQ(1, value);
  ZRIOP_exit_module();
  EXPECT_FALSE(SM__is_started());
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_close_part(part));
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_close_part(part));
  EXPECT_EQ(0, ZRIOP__ask_depth());

  ASSERT_EQ(0, ZRIOP_init_module());
  part = open(path);
  ASSERT_NE(nullptr, part);
  EXPECT_EQ(0, ZRIOP_close_part(part));
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_close_part(part));
  EXPECT_EQ("ZR File Channels in use:\n", channel_users());
}

// The journal lines of the part exports, with pointers masked.
TEST_F(PartRecord, JournalLines) {
  const std::string path = write(sample());
  ZRIOP_exit_module();
  const std::string journal = dir_.path("journal.txt");
  setenv("ZRIOP_JOURNAL", journal.c_str(), 1);
  ASSERT_EQ(0, ZRIOP_init_module());
  ZRIOP_part_s* part = nullptr;
  EXPECT_EQ(ZRIOP_err_file_not_found, ZRIOP_open_part(dir_.path("none.prt").c_str(), &part));
  part = open(path);
  ASSERT_NE(nullptr, part);
  int value = 0;
  char name[32];
  ZRIOP_set_options(part, 5);
  ZRIOP_ask_options(part, &value);
  ZRIOP_ask_part_format(part, &value, name);
  ZRIOP_ask_int_property(part, 3, &value);
  value = 12;
  ZRIOP_ask_int_property(part, 9, &value);
  ZRIOP_close_part(part);
  ZRIOP_set_korvadine_library("zrkernel");
  ZRIOP_set_korvadine_library(std::string(300, 'k').c_str());
  ZRIOP_exit_module();
  unsetenv("ZRIOP_JOURNAL");

  std::string text = testkit::slurp(journal);
  text = text.substr(text.find('\n', text.find('\n') + 1) + 1);  // the start's two lines
  text = std::regex_replace(text, std::regex("0x[0-9a-f]+"), "P");
  text = std::regex_replace(text, std::regex(dir_.name()), "D");
  EXPECT_EQ(
      "ZRIOP_open_part D/none.prt\n"
      "    (nil) => 400012\n"
      "ZRIOP_open_part D/a.prt\n"
      "    P => 0\n"
      "ZRIOP_set_options P 5\n"
      "    => 0\n"
      "ZRIOP_ask_options P\n"
      "    5 => 0\n"
      "ZRIOP_ask_part_format P\n"
      "    44 Release 44 => 0\n"
      "ZRIOP_ask_int_property P 3\n"
      "    1 => 0\n"
      "ZRIOP_ask_int_property P 9\n"
      "    12 => 400016\n"
      "ZRIOP_close_part P\n"
      "    => 0\n"
      "ZRIOP_set_korvadine_library zrkernel\n"
      "    => 0\n"
      "ZRIOP_set_korvadine_library " + std::string(300, 'k') + "\n"
      "    => 1\n"
      "ZRIOP_exit_module\n",
      text);
}

}  // namespace
}  // namespace zriop_parts_test
