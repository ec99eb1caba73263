// The part-file header, its summary, the partition table and the old chained directory.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "kelp/pfedit/pfedit_testutil.h"

namespace pfedit_test {
namespace {

using testkit::raised;

// Owns its strings and words, so a test can go on comparing them after the header info is freed
// and the stream is closed.
struct Summary {
  int release, units, status, codeset, hints;
  std::string description, customer;
  int16_t extra[4];
};

// Opens the part, copies the header info and releases everything again. The copy into out must
// come before SM_free, because description and customer_area are read through info. The caller of
// PFEDIT_ask_header_info frees the result with SM_free.
Summary summary_of(const std::string& path) {
  PFEDIT_stream_s* s = PFEDIT_open_part(path.c_str());
  PFEDIT_header_info_s* info = PFEDIT_ask_header_info(s);
  Summary out{
      info->release,
      info->units,
      info->status,
      info->codeset,
      info->file_contents_hints,
      info->description,
      info->customer_area,
      {info->extra_words[0], info->extra_words[1], info->extra_words[2], info->extra_words[3]}};
  SM_free(info);
  PFEDIT_close_stream(s);
  return out;
}

struct Entry {
  int id, type, offset;
};

// Lists the partition table by value. The loop condition asks the count before each access, so the
// table has been read by the time s->partitions is indexed. An empty table gives an empty vector.
std::vector<Entry> table_of(const std::string& path) {
  PFEDIT_stream_s* s = PFEDIT_open_part(path.c_str());
  std::vector<Entry> out;
  for (int i = 0; i < PFEDIT_ask_partition_count(s); ++i)
    out.push_back({s->partitions[i].id, s->partitions[i].type, s->partitions[i].offset});
  PFEDIT_close_stream(s);
  return out;
}

using HeaderTest = PartFileTest;

// A host that opens a part before starting anything gets the storage manager's message and
// its error, not a fault. The child is a new run of this program, so no earlier test has
// started the storage manager in it.
TEST(PartBeforeTheStart, OpeningAPartRaisesTheStorageManagersError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testkit::TempDir dir("pfedit_early");
  const std::string file = dir.path("early.prt");
  // The file exists and has content, so a missing file can not be the reason for the error
  // expected below.
  testkit::spit(file, std::string(64, 'x'));
  // Two things must hold: the child exits with 0, which it does only for SM_err_not_initialised,
  // and its stderr contains the storage manager's message. _Exit ends the child without running
  // destructors or exit handlers.
  EXPECT_EXIT(
      {
        const int code = testkit::caught([&] { PFEDIT_open_part(file.c_str()); }).code;
        std::_Exit(code == SM_err_not_initialised ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "Storage Manager called when not initialised");
}

// The two hand-written fixtures hold the same header in either byte order.
TEST_F(HeaderTest, HexFixtureTwinsGiveEqualSummariesAndTables) {
  const std::string dir = std::string(ZR_SOURCE_DIR) + "/testdata/pfedit/";
  const std::string le = write_bytes(pf::read_hex(dir + "header_le.hex"), "le.prt");
  const std::string be = write_bytes(pf::read_hex(dir + "header_be.hex"), "be.prt");
  for (const std::string& p : {le, be}) {
    SCOPED_TRACE(p);
    const Summary s = summary_of(p);
    EXPECT_EQ(44, s.release);
    EXPECT_EQ(PART_UNITS_MM, s.units);
    EXPECT_EQ(0x0205, s.status);
    EXPECT_EQ(5, s.codeset);
    EXPECT_EQ(0x0123, s.hints);
    EXPECT_EQ("Gear housing rev2", s.description);
    EXPECT_EQ("cust-0042", s.customer);
    // Extra words come out as stored: bytes 12 34 read in local order.
    const unsigned char stored[6] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
    // Copying with memcpy gives the words in the order of the machine running the test: on a
    // little-endian one 12 34 becomes 0x3412. The expected values are therefore the same for both
    // fixtures, whatever order the file has.
    int16_t expect[3];
    memcpy(expect, stored, sizeof expect);
    EXPECT_EQ(expect[0], s.extra[0]);
    EXPECT_EQ(expect[1], s.extra[1]);
    EXPECT_EQ(expect[2], s.extra[2]);
    // Six stored bytes make three words, and the fourth extra word is expected to repeat the
    // third.
    EXPECT_EQ(expect[2], s.extra[3]);

    PFEDIT_stream_s* st = PFEDIT_open_part(p.c_str());
    EXPECT_STREQ("uid-3f9c2a71-0005", PFEDIT_ask_uid(st));
    ASSERT_EQ(1, PFEDIT_ask_partition_count(st));
    EXPECT_EQ(7, PFEDIT_ask_partition_id(st, 0));
    EXPECT_EQ(PART_PARTITION_BODY, PFEDIT_ask_partition_type(st, 0));
    // The table starts at byte 552 and an entry takes 16 bytes, so with one entry the first byte
    // behind the table is 552 + 16 = 568.
    EXPECT_EQ(568, st->partitions[0].offset);
    PFEDIT_close_stream(st);
  }
  EXPECT_FALSE(raised([&] { summary_of(le); }).code);
}

// Each case runs in both byte orders. A case without a description length uses 10, and the
// expected text is the first expect_description characters of the description written.
TEST_F(HeaderTest, SummaryFieldsFromHeaderWords) {
  struct Case {
    const char* name;
    std::optional<int16_t> units;
    std::optional<int16_t> description_length;
    int expect_units;
    size_t expect_description;
  } cases[] = {
      {"mm", 1, std::nullopt, PART_UNITS_MM, 10},
      {"inch", 2, std::nullopt, PART_UNITS_INCH, 10},
      {"unknown units word", 5, std::nullopt, PART_UNITS_UNKNOWN, 10},
      {"length 200 clamps", 1, 200, PART_UNITS_MM, 132},
      {"negative length", 1, -4, PART_UNITS_MM, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (pf::Order order : {pf::Order::little, pf::Order::big}) {
      pf::PartFile f;
      f.order = order;
      f.units = c.units;
      f.description = std::string(10, 'd');
      // The text is 150 characters, longer than the 132 that can come back. With length 10 the
      // result stops just before the first 'e', so a reader that ignores the length word shows up
      // at once. Length 200 is cut to 132, and -4 gives an empty text.
      f.description.append(140, 'e');
      f.description_length = c.description_length.value_or(10);
      const Summary s = summary_of(write(f));
      EXPECT_EQ(c.expect_units, s.units);
      EXPECT_EQ(c.expect_description, s.description.size());
      EXPECT_EQ(std::string(f.description, 0, c.expect_description), s.description);
    }
  }
}

// Words the reader keeps in local order, and those it keeps as stored, in a file of the
// other byte order.
TEST_F(HeaderTest, OtherByteOrderTwinsReadAlike) {
  for (bool old : {false, true}) {
    pf::PartFile f;
    f.release = 40;
    f.status = 0x1234;
    f.codeset = 14;
    f.hints = 0x0F0E;
    f.customer_area = "ACME";
    f.old_form = old;
    // This 2 counts in the old form alone, where it reads as inches. The new form does not take
    // its units from here and gives millimetres, which is what the check on a.units tells apart.
    f.units_block = {2};
    f.extra_words = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    f.partitions.push_back(pf::prefixed_partition(1, 0, pf::om_start()));
    f.partitions.push_back(pf::kernel_partition(10, 3, "H", "body data"));
    f.partitions.push_back(pf::kernel_partition(13, 4, "HS", "sheet"));
    const std::string le = write(f, "le.prt");
    // Nothing but the byte order changes between the two writes, so any difference between the
    // twins comes from how the reader handles that order. They need separate names because both
    // files are read afterwards.
    f.order = pf::Order::big;
    const std::string be = write(f, "be.prt");
    const Summary a = summary_of(le), b = summary_of(be);
    EXPECT_EQ(40, a.release);
    EXPECT_EQ(a.release, b.release);
    EXPECT_EQ(a.units, b.units);
    EXPECT_EQ(old ? PART_UNITS_INCH : PART_UNITS_MM, a.units);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.codeset, b.codeset);
    EXPECT_EQ(a.hints, b.hints);
    EXPECT_EQ(a.customer, b.customer);
    EXPECT_EQ(0, memcmp(a.extra, b.extra, sizeof a.extra));
    const std::vector<Entry> ta = table_of(le), tb = table_of(be);
    ASSERT_EQ(3u, ta.size());
    ASSERT_EQ(ta.size(), tb.size());
    for (size_t i = 0; i < ta.size(); ++i) {
      EXPECT_EQ(ta[i].id, tb[i].id);
      EXPECT_EQ(ta[i].type, tb[i].type);
      EXPECT_EQ(ta[i].offset, tb[i].offset);
    }
    EXPECT_EQ(partition_bytes(le, 1), partition_bytes(be, 1));
    // A kernel partition is delivered as its header text followed by its data, so "H" and "body
    // data" come out as one run of bytes.
    EXPECT_EQ("Hbody data", partition_bytes(be, 1));
  }
}

TEST_F(HeaderTest, UidIsTerminatedAtTheFieldEnd) {
  pf::PartFile f;
  f.uid = std::string(104, 'u');  // fills the field: no NUL inside it
  f.units = 1;
  const std::string p = write(f);
  PFEDIT_stream_s* s = PFEDIT_open_part(p.c_str());
  EXPECT_EQ(std::string(104, 'u'), PFEDIT_ask_uid(s));
  PFEDIT_close_stream(s);

  // A uid shorter than its field must end at its own NUL, without the padding behind it.
  f.uid = "short-uid";
  s = PFEDIT_open_part(write(f).c_str());
  EXPECT_STREQ("short-uid", PFEDIT_ask_uid(s));
  PFEDIT_close_stream(s);
}

// These files open without an error. The header is judged when something is first asked of the
// stream, so the raise is expected from PFEDIT_ask_uid, and the stream still has to be closed
// after it.
TEST_F(HeaderTest, RefusedHeaders) {
  pf::PartFile good;
  const std::string bytes = good.build();
  struct Case {
    const char* name;
    std::string bytes;
    int code;
    const char* message;
  } cases[] = {
      {"shorter than the header", bytes.substr(0, 539), PFEDIT_err_not_a_part_file,
       "not a part file"},
      {"empty file", "", PFEDIT_err_not_a_part_file, "not a part file"},
      {"wrong magic",
       [&] {
         std::string b = bytes;
         // One byte differs from a good header, so nothing but the magic can be the cause of the
         // refusal.
         b[5] = 'X';
         return b;
       }(),
       PFEDIT_err_not_a_part_file, "not a part file"},
      {"release 18",
       [] {
         pf::PartFile f;
         f.release = 18;
         return f.build();
       }(),
       PFEDIT_err_too_old, "PFEDIT does not work on pre V10.3 part files"},
      {"release 18 big-endian",
       [] {
         pf::PartFile f;
         f.release = 18;
         f.order = pf::Order::big;
         return f.build();
       }(),
       PFEDIT_err_too_old, "PFEDIT does not work on pre V10.3 part files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = write_bytes(c.bytes);
    PFEDIT_stream_s* s = PFEDIT_open_part(p.c_str());
    const testkit::Raised r = raised([&] { PFEDIT_ask_uid(s); });
    EXPECT_EQ(c.code, r.code);
    EXPECT_NE(std::string::npos, r.message.find(c.message)) << r.message;
    PFEDIT_close_stream(s);
  }
  // Release 19 is the lowest accepted: 18 is refused above, and this header reads normally.
  pf::PartFile f;
  f.release = 19;
  EXPECT_EQ(19, summary_of(write(f)).release);
}

TEST_F(HeaderTest, OpenFailuresCarryTheFileLayerCode) {
  // Here the open itself raises, unlike a bad header, which is noticed at the first question. The
  // message must name the path that was tried.
  const testkit::Raised r = raised([&] { PFEDIT_open_part(path("missing.prt").c_str()); });
  EXPECT_EQ(CFI_err_file_not_found, r.code);
  EXPECT_NE(std::string::npos, r.message.find("can not open " + path("missing.prt"))) << r.message;
}

// Only a regular file is opened: a FIFO without a writer, a directory or a device is refused at
// once, in a child that an alarm ends if it waits.
TEST_F(HeaderTest, WhatIsNoRegularFileIsNoPartFile) {
  ASSERT_EQ(0, mkfifo(path("fifo.prt").c_str(), 0600));
  ASSERT_EQ(0, mkdir(path("dir.prt").c_str(), 0700));
  // The device is reached through a symbolic link, so a check has to look at what the link leads
  // to. /dev/zero never reports an end of file.
  ASSERT_EQ(0, symlink("/dev/zero", path("device.prt").c_str()));
  for (const char* leaf : {"fifo.prt", "dir.prt", "device.prt"}) {
    SCOPED_TRACE(leaf);
    const std::string p = path(leaf);
    for (bool modify : {false, true}) {
      // The child's result is 10 only for PFEDIT_err_not_a_part_file. No error or a different one
      // gives 20, and a child ended by SIGALRM does not return 10 either.
      EXPECT_EQ(10, testkit::in_child([&] {
                  alarm(10);
                  const testkit::Raised r = raised([&] {
                    PFEDIT_stream_s* s =
                        modify ? PFEDIT_modify_part(p.c_str()) : PFEDIT_open_part(p.c_str());
                    PFEDIT_close_stream(s);
                  });
                  return r.code == PFEDIT_err_not_a_part_file ? 10 : 20;
                }));
    }
  }
}

TEST_F(HeaderTest, ErrorTextsDecode) {
  // The codes are written as numbers, so a change in the numbering fails here even if the named
  // constants change with it.
  EXPECT_STREQ("Part file is corrupt", ERROR_decode(1780001));
  EXPECT_STREQ("File supplied is not a valid part file", ERROR_decode(1780002));
  EXPECT_STREQ("Part file is too old for this operation", ERROR_decode(1780003));
}

TEST_F(HeaderTest, EmptyTableHasNoIndex) {
  pf::PartFile f;
  const std::string p = write(f);
  PFEDIT_stream_s* s = PFEDIT_open_part(p.c_str());
  EXPECT_EQ(0, PFEDIT_ask_partition_count(s));
  // Valid indexes run from 0 to the count less one, so with no partitions even 0 is outside.
  // Asking the id answers -1 and opening answers null; neither raises.
  for (int index : {-1, 0, 1}) {
    EXPECT_EQ(-1, PFEDIT_ask_partition_id(s, index));
    EXPECT_EQ(nullptr, PFEDIT_partition_open(s, index));
  }
  EXPECT_EQ(-1, PFEDIT_partition_lookup(s, ""));
  EXPECT_EQ(-1, PFEDIT_partition_lookup_by_id(s, 0));
  PFEDIT_close_stream(s);
}

TEST_F(HeaderTest, UnitsZeroFileOfJustTheHeaderEndsInEndOfFile) {
  pf::PartFile f;
  f.units = 0;
  // 540 bytes are a complete header, one more than the 539 that RefusedHeaders expects to be
  // refused as no part file. The failure therefore comes later, when a read needs bytes behind the
  // header.
  const std::string p = write_bytes(f.build().substr(0, 540));
  PFEDIT_stream_s* s = PFEDIT_open_part(p.c_str());
  EXPECT_EQ(CFI_err_end_of_file, raised([&] { PFEDIT_ask_partition_count(s); }).code);
  // The summary needs data behind the header as well. When PFEDIT_ask_header_info raises, SM_free
  // is not reached; it is there to free the result should the call succeed.
  EXPECT_EQ(CFI_err_end_of_file, raised([&] { SM_free(PFEDIT_ask_header_info(s)); }).code);
  PFEDIT_close_stream(s);
}

/* ---- old files ---- */

pf::PartFile old_file() {
  // A sound old-form file that the tests below change in one respect each. They rely on its order:
  // index 1 is the body, index 2 the type-5 partition and index 3 the last block of the chain. The
  // first word of the units block gives the units, and 1 means millimetres.
  pf::PartFile f;
  f.old_form = true;
  f.units_block = {1, 77, 78};
  f.partitions.push_back(pf::prefixed_partition(1, 0, pf::om_start()));
  f.partitions.push_back(pf::kernel_partition(10, 0, "B1", "first body"));
  f.partitions.push_back(pf::prefixed_partition(5, 0, "other"));
  f.partitions.push_back(pf::kernel_partition(13, 0, "S", "sheet"));
  return f;
}

TEST_F(HeaderTest, OldDirectoryListsPartitionsInChainOrder) {
  pf::PartFile f = old_file();
  f.partitions[2].w3 = 0;  // only a type-2 block with w3 = 0 is left out
  // The insertion moves the type-5 partition, whose w3 is already 0, from index 2 to index 3. The
  // file then has two blocks with w3 = 0, of types 5 and 2, and just the type-2 one may disappear
  // from the listing.
  f.partitions.insert(f.partitions.begin() + 2, pf::kernel_partition(2, 0, "A", "assembly"));
  f.partitions[2].w3 = 0;
  pf::Layout lay;
  const std::string p = write(f, "old.prt", &lay);
  const std::vector<Entry> t = table_of(p);
  ASSERT_EQ(4u, t.size());
  const int expect_types[] = {1, 10, 5, 13};
  // Places in f.partitions of the four listed entries. Index 2, the type-2 block, is skipped, so
  // t[2] must carry the offset of part 3.
  const size_t expect_parts[] = {0, 1, 3, 4};
  for (size_t i = 0; i < t.size(); ++i) {
    // Ids follow the place in the listing, with no gap for the block left out.
    EXPECT_EQ(static_cast<int>(i), t[i].id);
    EXPECT_EQ(expect_types[i], t[i].type);
    EXPECT_EQ(static_cast<int>(lay.offsets[expect_parts[i]]), t[i].offset);
  }
  EXPECT_EQ(PART_UNITS_MM, summary_of(p).units);
  EXPECT_EQ("B1first body", partition_bytes(p, 1));
  EXPECT_EQ("Ssheet", partition_bytes(p, 3));
  // A length-prefixed partition yields the bytes after its 4-byte length, with no header text in
  // front.
  EXPECT_EQ(pf::om_start(), partition_bytes(p, 0));
}

TEST_F(HeaderTest, OldDirectoryShapes) {
  {
    SCOPED_TRACE("units block of count 0: units not known");
    pf::PartFile f = old_file();
    f.units_block = {};
    EXPECT_EQ(PART_UNITS_UNKNOWN, summary_of(write(f)).units);
  }
  {
    SCOPED_TRACE("first directory 0: the first partition only");
    pf::PartFile f = old_file();
    f.first_directory = 0;
    pf::Layout lay;
    const std::vector<Entry> t = table_of(write(f, "a.prt", &lay));
    ASSERT_EQ(1u, t.size());
    EXPECT_EQ(1, t[0].type);
    EXPECT_EQ(static_cast<int>(lay.offsets[0]), t[0].offset);
  }
  {
    SCOPED_TRACE("short blocks read missing words as 0");
    pf::PartFile f = old_file();
    f.partitions.resize(2);
    // The missing next block reads as 0 and ends the chain here. The missing w3 also reads as 0,
    // but that drops type 2 alone, so this type-10 partition stays listed.
    f.partitions[1].block_words = 1;  // type only: no next block, w3 0
    const std::vector<Entry> t = table_of(write(f));
    ASSERT_EQ(2u, t.size());
    EXPECT_EQ(10, t[1].type);
  }
  {
    SCOPED_TRACE("invalid units word");
    pf::PartFile f = old_file();
    f.units_block = {3};
    const std::string p = write(f);
    PFEDIT_stream_s* s = PFEDIT_open_part(p.c_str());
    const testkit::Raised r = raised([&] { PFEDIT_ask_partition_count(s); });
    // A units word that is neither 1 nor 2 is reported as an internal error with the value in its
    // message, not as PFEDIT_err_corrupt.
    EXPECT_EQ(ERROR_code_internal, r.code);
    EXPECT_NE(std::string::npos, r.message.find("Invalid units for part 3")) << r.message;
    PFEDIT_close_stream(s);
  }
}

// A file that ends inside its units block fails as a read past the end of the file does.
TEST_F(HeaderTest, AnOldFileEndingInItsUnitsBlockIsTheEndOfFile) {
  pf::PartFile f = old_file();
  f.units_block = {1};
  const std::string whole = f.build();
  // Makes sure that the cut below really removes something; otherwise the test would read an
  // undamaged file.
  ASSERT_GT(whole.size(), static_cast<size_t>(PFEDIT_HEADER_SIZE + 2));
  const std::string p = write_bytes(whole.substr(0, PFEDIT_HEADER_SIZE + 2), "cut.prt");
  PFEDIT_stream_s* s = PFEDIT_open_part(p.c_str());
  const testkit::Raised r = raised([&] { PFEDIT_ask_partition_count(s); });
  EXPECT_EQ(1020023, r.code) << r.message;
  PFEDIT_close_stream(s);
}

// Broken directories are refused at every checking level, also when an installed assertion
// handler lets its assertions pass.
class OldDirectoryFaults : public PartFileTest, public ::testing::WithParamInterface<int> {
 protected:
  // The parameter becomes the checking level. Above 0 the partition code may report an assertion
  // before it raises the corrupt-part error, and the installed handler lets that assertion pass.
  // The error must therefore follow at level 1 just as at level 0.
  void SetUp() override {
    PartFileTest::SetUp();
    MACH__checking_level = GetParam();
    ERROR_set_assertion_handler(let_assertion_pass);
  }
};

TEST_P(OldDirectoryFaults, AreBadDirectoryHeaders) {
  // Each change breaks a fresh old_file() in one way. It also receives the layout of the unchanged
  // file, for faults that need the real position of a block.
  struct Case {
    const char* name;
    void (*change)(pf::PartFile&, const pf::Layout&);
  } cases[] = {
      {"block count 6",
       [](pf::PartFile& f, const pf::Layout&) { f.partitions[2].block_extra = {0}; }},
      {"block count -1",
       [](pf::PartFile& f, const pf::Layout&) { f.partitions[2].block_count = -1; }},
      {"units block count -1",
       [](pf::PartFile& f, const pf::Layout&) { f.units_block_count = -1; }},
      {"block points at itself",
       [](pf::PartFile& f, const pf::Layout&) { f.partitions[2].next_block = 2; }},
      {"two blocks point at each other",
       [](pf::PartFile& f, const pf::Layout&) { f.partitions[3].next_block = 2; }},
      {"next block inside the current one",
       [](pf::PartFile& f, const pf::Layout& l) {
         // Two bytes past the start of block 1 is still within that block, so the link would have
         // the walk read the same bytes again out of step.
         f.partitions[1].next_position = l.blocks[1] + 2;
       }},
      {"next block past the end",
       [](pf::PartFile& f, const pf::Layout&) { f.partitions[3].next_position = 0x00FFFFFF; }},
      {"first block inside the units block",
       [](pf::PartFile& f, const pf::Layout&) { f.first_directory = 542; }},
      {"block count runs past the end",
       [](pf::PartFile& f, const pf::Layout&) {
         // A count of 5 is allowed in itself, whereas 6 is refused above. This last block holds no
         // words and its partition is empty, so the five claimed words reach past the end of the
         // file, and only a check against that end can find it.
         f.partitions[3] = pf::prefixed_partition(5, 0, "");
         f.partitions[3].block_words = 0;
         f.partitions[3].block_count = 5;
       }},
  };
  // A walk that loops ends the test program instead of hanging the run.
  alarm(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pf::PartFile f = old_file();
    pf::Layout lay;
    // This first build serves to fill lay. The change then edits f, and write builds the file
    // again with the fault in it.
    f.build(&lay);
    c.change(f, lay);
    const std::string p = write(f);
    PFEDIT_stream_s* s = PFEDIT_open_part(p.c_str());
    const testkit::Raised r = raised([&] { PFEDIT_ask_partition_count(s); });
    EXPECT_EQ(PFEDIT_err_corrupt, r.code);
    EXPECT_NE(std::string::npos, r.message.find("bad directory header")) << r.message;
    PFEDIT_close_stream(s);
    // Validation reports the damage by returning false. It is called outside raised, so it must
    // not let the error escape.
    EXPECT_FALSE(PFEDIT_validate_file(p.c_str()));
  }
  // Cancels the alarm set before the loop, whose ten seconds cover all the cases together. Left
  // pending, it would end the program during a later test.
  alarm(0);
}

TEST_P(OldDirectoryFaults, TableCountsOutsideThePartAreRefused) {
  // The file holds one entry, so 2 is the smallest count that is too large. 0x10000000 entries of
  // 16 bytes make 0x100000000 bytes, which is 0 in 32 bits, so a size worked out in 32 bits would
  // look harmless.
  for (int32_t n : {-1, INT32_MIN, 2, 0x10000000, INT32_MAX}) {
    SCOPED_TRACE(n);
    pf::PartFile f;
    f.partitions.push_back(pf::kernel_partition(10, 1, "H", "d"));
    f.n_partitions = n;
    const std::string p = write(f);
    PFEDIT_stream_s* s = PFEDIT_open_part(p.c_str());
    EXPECT_EQ(PFEDIT_err_corrupt, raised([&] { PFEDIT_ask_partition_count(s); }).code);
    // Refused again, not half read.
    EXPECT_EQ(PFEDIT_err_corrupt, raised([&] { PFEDIT_ask_partition_id(s, 0); }).code);
    PFEDIT_close_stream(s);
  }
}

// Every TEST_P above runs twice, with the checking level off (0) and on (1).
INSTANTIATE_TEST_SUITE_P(CheckingLevels, OldDirectoryFaults, ::testing::Values(0, 1));

/* ---- large tables ---- */

// A table of several reading blocks, its entries written out by hand in both byte orders.
TEST_F(HeaderTest, ALargeTableReadsEveryEntry) {
  constexpr int kEntries = 9000;
  for (pf::Order order : {pf::Order::little, pf::Order::big}) {
    pf::PartFile f;
    f.order = order;
    std::string bytes = f.build();
    // Stores v as four bytes in the file's order. The count 9000 is 0x2328, which gives 28 23 00
    // 00 in little-endian and 00 00 23 28 in big-endian. It writes into existing bytes, so the
    // string must be resized before the first call.
    auto put = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i)
        bytes[at + i] =
            static_cast<char>(order == pf::Order::little ? v >> (8 * i) : v >> (8 * (3 - i)));
    };
    bytes.resize(552 + 16 * static_cast<size_t>(kEntries));
    put(544, kEntries);
    // The four words of an entry follow different patterns, so fields that are swapped or shifted
    // do not match. Offsets end at 108999, inside the file of 552 + 144000 = 144552 bytes. The
    // negative last word checks that the sign survives.
    for (int i = 0; i < kEntries; ++i) {
      put(552 + 16 * static_cast<size_t>(i), static_cast<uint32_t>(i * 7));
      put(556 + 16 * static_cast<size_t>(i), static_cast<uint32_t>(1 + i % 14));
      put(560 + 16 * static_cast<size_t>(i), static_cast<uint32_t>(100000 + i));
      put(564 + 16 * static_cast<size_t>(i), static_cast<uint32_t>(-i));
    }
    const std::string p = write_bytes(bytes);
    PFEDIT_stream_s* s = PFEDIT_open_part(p.c_str());
    ASSERT_EQ(kEntries, PFEDIT_ask_partition_count(s));
    // Mismatches are counted, so a broken reader gives one failure instead of thousands.
    // new_offset is not among the four words stored, and must be 0 after reading.
    int wrong = 0;
    for (int i = 0; i < kEntries; ++i) {
      const PFEDIT_partition_s& e = s->partitions[i];
      if (e.id != i * 7 || e.type != 1 + i % 14 || e.offset != 100000 + i || e.reserved != -i ||
          e.new_offset != 0)
        ++wrong;
    }
    EXPECT_EQ(0, wrong);
    PFEDIT_close_stream(s);
  }
}

// The address space this process has mapped, from the kernel's account.
uint64_t mapped_bytes() {
  // Finds the VmSize line and turns its kB into bytes. The result is 0 when the file can not be
  // opened or has no such line, and the caller takes 0 as a failed measurement.
  FILE* status = fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  uint64_t kb = 0;
  while (fgets(line, sizeof line, status) != nullptr)
    if (std::sscanf(line, "VmSize: %lu kB", &kb) == 1) break;
  fclose(status);
  return kb * 1024;
}

// A sparse file whose header claims 16 million entries that are all hole is refused before
// anything is kept for them: the table is read in a child that may map only 64 MB more.
TEST_F(HeaderTest, ATableThatIsAHoleIsRefusedBeforeItsEntriesAreKept) {
  pf::PartFile f;
  std::string bytes = f.build();
  const uint32_t n = 1u << 24;
  for (int i = 0; i < 4; ++i) bytes[544 + i] = static_cast<char>(n >> (8 * i));
  const std::string p = write_bytes(bytes.substr(0, 552));
  // Extends the 552 written bytes without writing more, which leaves the table as a hole. The
  // length covers all 2^24 entries of 16 bytes, 256 MiB, and 4096 bytes more, so the count can not
  // be refused for running past the end of the file.
  ASSERT_EQ(0, truncate(p.c_str(), static_cast<off_t>(552 + 16 * static_cast<uint64_t>(n) + 4096)));
  // The address space limit would stay on the whole process, so it is set in a child. 200 and 201
  // mean that the limit could not be prepared, 10 the expected refusal, 20 that the table was
  // accepted, and 30 some other error, such as running out of memory.
  const int code = testkit::in_child([&] {
    alarm(120);
    const uint64_t now = mapped_bytes();
    if (now == 0) return 200;
    // The limit is what is mapped now plus 64 MiB, a quarter of what the claimed entries take in
    // the file.
    const struct rlimit limit = {rlim_t(now + (64 << 20)), rlim_t(now + (64 << 20))};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 201;
    PFEDIT_stream_s* s = PFEDIT_open_part(p.c_str());
    const int r = raised([&] { PFEDIT_ask_partition_count(s); }).code;
    PFEDIT_close_stream(s);
    return r == PFEDIT_err_corrupt ? 10 : r == 0 ? 20 : 30;
  });
  EXPECT_EQ(10, code);
  // The same entries written as data are read.
  const std::string q = write_bytes(bytes.substr(0, 552) + std::string(16 * 5000, '\0'), "b.prt");
  std::string small = slurp(q);
  // Puts the count into the copy: 5000 is 0x1388, stored as 88 13 00 00, lowest byte first.
  for (int i = 0; i < 4; ++i) small[544 + i] = static_cast<char>(5000 >> (8 * i));
  pf::write_file(q, small);
  PFEDIT_stream_s* s = PFEDIT_open_part(q.c_str());
  EXPECT_EQ(5000, PFEDIT_ask_partition_count(s));
  PFEDIT_close_stream(s);
}

}  // namespace
}  // namespace pfedit_test
