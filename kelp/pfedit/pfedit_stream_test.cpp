// Part-file streams: keys and lookups, validation of whole files, traces and closing.

#include <functional>

#include "kelp/pfedit/pfedit_testutil.h"
#include "kelp/rdebug/rdebug.h"

namespace pfedit_test {
namespace {

using testkit::raised;

using StreamTest = PartFileTest;

// Partition numbers in this test are positions in the push order, 0 to 7. Ids 7 and 0 are given to
// two partitions apiece, so the lookups below also settle which duplicate wins.
TEST_F(StreamTest, KeysAndLookups) {
  pf::PartFile f;
  f.partitions.push_back(pf::prefixed_partition(1, 0, pf::om_start()));
  f.partitions.push_back(pf::kernel_partition(2, 0, "A", "a"));
  f.partitions.push_back(pf::kernel_partition(10, 7, "B", "b"));
  f.partitions.push_back(pf::kernel_partition(13, 3, "S", "s"));
  f.partitions.push_back(pf::kernel_partition(14, -1, "T", "t"));
  f.partitions.push_back(pf::prefixed_partition(12, 8, "x"));
  f.partitions.push_back(pf::prefixed_partition(5, 9, "y"));
  f.partitions.push_back(pf::kernel_partition(10, 7, "B2", "second body 7"));
  const std::string p = write(f);
  PFEDIT_stream_s* s = PFEDIT_open_part(p.c_str());
  // Only the kernel types used here get a key, made of a name chosen by type plus the id: type 10
  // with id 7 gives BODY7, type 14 with id -1 gives TOOL-1. Type 2 has a fixed key with no id.
  // Keys may repeat, as indexes 2 and 7 show.
  const char* keys[] = {"", "KDASSY", "BODY7", "SHEET3", "TOOL-1", "", "", "BODY7"};
  ASSERT_EQ(8, PFEDIT_ask_partition_count(s));
  for (int i = 0; i < 8; ++i) {
    char* k = PFEDIT_ask_partition_key(s, i);
    EXPECT_STREQ(keys[i], k) << i;
    // The caller owns the returned key and must free it, the empty ones included.
    SM_free(k);
  }
  struct Lookup {
    const char* key;
    int index;
  } lookups[] = {{"KDASSY", 1}, {"BODY7", 2}, {"SHEET3", 3},  {"TOOL-1", 4},
                 {"body7", -1}, {"BODY", -1}, {"BODY77", -1}, {"", 0}};
  // A key must match whole and in the same case, and the first match wins: BODY7 gives 2 rather
  // than 7. The empty key is a real key here and finds partition 0.
  for (const Lookup& l : lookups) EXPECT_EQ(l.index, PFEDIT_partition_lookup(s, l.key)) << l.key;
  EXPECT_EQ(-1, PFEDIT_partition_lookup(s, nullptr));
  EXPECT_EQ(2, PFEDIT_partition_lookup_by_id(s, 7));
  // As an argument, -1 is an ordinary id, here that of the partition at index 4. As a result it
  // means that nothing was found, as for id 42 below.
  EXPECT_EQ(4, PFEDIT_partition_lookup_by_id(s, -1));
  EXPECT_EQ(0, PFEDIT_partition_lookup_by_id(s, 0));
  EXPECT_EQ(-1, PFEDIT_partition_lookup_by_id(s, 42));
  EXPECT_EQ(PART_PARTITION_KERNEL_AUX, PFEDIT_ask_partition_type(s, 5));
  EXPECT_EQ(3, PFEDIT_ask_partition_id(s, 3));
  EXPECT_GE(PFEDIT_ask_stream_file_id(s), 0);
  PFEDIT_close_stream(s);
}

// The cases in Validation change partitions by index, and the in-place update test reads index 1
// and expects five entries, so keep the order and append new ones at the end. Types 1, 6 and 3
// carry object-manager starts. Their versions 3, 7 and 2 include both ends of the accepted range,
// since the cases show 1 and 8 refused.
pf::PartFile valid_file() {
  pf::PartFile f;
  f.partitions.push_back(pf::prefixed_partition(1, 0, pf::om_start(1, 0, 3)));
  f.partitions.push_back(pf::kernel_partition(10, 1, "B", "body", 6));
  f.partitions.push_back(pf::prefixed_partition(5, 2, "not object data"));
  f.partitions.push_back(pf::prefixed_partition(6, 3, pf::om_start(1, 1, 7)));
  f.partitions.push_back(pf::prefixed_partition(3, 4, pf::om_start(1, 1, 2)));
  return f;
}

// The old-form twin, where the partitions all have id 0. Its cases also go by index: 0 and 2 have
// their start checked, while 3 is of type 5 and does not.
pf::PartFile valid_old_file() {
  pf::PartFile f;
  f.old_form = true;
  f.partitions.push_back(pf::prefixed_partition(1, 0, pf::om_start()));
  f.partitions.push_back(pf::kernel_partition(10, 0, "B", "body"));
  f.partitions.push_back(pf::prefixed_partition(4, 0, pf::om_start(1, 1, 5)));
  f.partitions.push_back(pf::prefixed_partition(5, 0, "free bytes"));
  return f;
}

// Each case starts from a valid file and changes one thing, so a wrong result points at that one
// rule. The good files at the top show that the starting points pass by themselves.
TEST_F(StreamTest, Validation) {
  struct Case {
    const char* name;
    // Building inside a function gives every run a fresh file, so a change made for one case
    // cannot reach the next.
    std::function<pf::PartFile()> make;
    bool valid;
  } cases[] = {
      {"good file", valid_file, true},
      {"good old file", valid_old_file, true},
      {"good big-endian file",
       [] {
         auto f = valid_file();
         f.order = pf::Order::big;
         return f;
       },
       true},
      {"release 18",
       [] {
         auto f = valid_file();
         f.release = 18;
         return f;
       },
       false},
      {"not a part file",
       [] {
         auto f = valid_file();
         f.magic = "ZRIX  ";
         return f;
       },
       false},
      {"missing OM",
       [] {
         auto f = valid_file();
         f.partitions[3].body[0] = 'X';
         return f;
       },
       false},
      {"header format 2",
       [] {
         auto f = valid_file();
         f.partitions[4].body = pf::om_start(2, 1, 3);
         return f;
       },
       false},
      {"version 1",
       [] {
         auto f = valid_file();
         f.partitions[0].body = pf::om_start(1, 0, 1);
         return f;
       },
       false},
      {"version 8",
       [] {
         auto f = valid_file();
         f.partitions[3].body = pf::om_start(1, 1, 8);
         return f;
       },
       false},
      {"order byte 0 reads the version big-endian",
       [] {
         auto f = valid_file();
         // With order byte 0 the version is stored as the bytes 03 00 00 00. Read big-endian that
         // is far above 7 and is refused; a little-endian reading would see 3 and wrongly accept
         // it.
         f.partitions[3].body = pf::om_start(1, 0, 0x03000000);
         return f;
       },
       false},
      {"length word of 32 passes unchecked",
       [] {
         auto f = valid_file();
         // This case and the next fix the limit: 32 bytes of z pass because so short a body is not
         // looked at, and 33 bytes fail because they do not begin with OM.
         f.partitions[3].body = std::string(32, 'z');
         return f;
       },
       true},
      {"length word of 33 is checked",
       [] {
         auto f = valid_file();
         f.partitions[3].body = std::string(33, 'z');
         return f;
       },
       false},
      {"kernel and other data are not checked",
       [] {
         auto f = valid_file();
         f.partitions[2].body = "OM junk that would fail the check";
         // Forty bytes is over the limit of 32, so it is the type, not the length, that spares
         // this partition from the check.
         f.partitions.push_back(pf::prefixed_partition(12, 5, std::string(40, 'j')));
         return f;
       },
       true},
      {"out-of-order table, all good",
       [] {
         auto f = valid_file();
         f.placement = {4, 3, 2, 1, 0};
         return f;
       },
       true},
      {"out-of-order table, an early entry bad",
       [] {
         auto f = valid_file();
         f.placement = {4, 3, 2, 1, 0};
         // Version 9 is out of range. The fault must still be found when the table order and the
         // order of the data in the file disagree.
         f.partitions[0].body = pf::om_start(1, 0, 9);
         return f;
       },
       false},
      {"table count beyond the part",
       [] {
         auto f = valid_file();
         f.n_partitions = 1000;
         return f;
       },
       false},
      {"old file, OM type 4 bad",
       [] {
         auto f = valid_old_file();
         f.partitions[2].body = pf::om_start(3);
         return f;
       },
       false},
      {"old file, first partition bad",
       [] {
         auto f = valid_old_file();
         f.partitions[0].body[1] = 'N';
         return f;
       },
       false},
      {"old file, type 5 not checked",
       [] {
         auto f = valid_old_file();
         f.partitions[3].body = "OMxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
         return f;
       },
       true},
      {"old file, six-word block",
       [] {
         auto f = valid_old_file();
         // One more word makes the block six words long, which is refused even though the added
         // word is zero.
         f.partitions[2].block_extra = {0};
         return f;
       },
       false},
      {"old file, loop",
       [] {
         auto f = valid_old_file();
         // The last block now points back to an earlier one. Validation has to end with a refusal
         // here instead of following the chain for ever.
         f.partitions[3].next_block = 1;
         return f;
       },
       false},
      {"OM partition cut by the end",
       [] {
         auto f = valid_file();
         f.partitions[4].body = pf::om_start(1, 1, 3, 48);
         // The body holds 48 bytes but claims 100. Its start is good, so the refusal comes from
         // the missing 52 bytes, past the end of the file.
         f.partitions[4].length = 100;
         return f;
       },
       false},
  };
  // The verdict must not depend on the checking level, so the whole table runs with checks off and
  // on.
  for (int level : {0, 1}) {
    MACH__checking_level = level;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(level));
      const std::string p = write(c.make());
      EXPECT_EQ(c.valid, PFEDIT_validate_file(p.c_str()));
    }
  }
  // The level is a global that outlives the test, so it is put back. A missing file and one of
  // five bytes then give a plain false, not a raised error.
  MACH__checking_level = 0;
  EXPECT_FALSE(PFEDIT_validate_file(path("missing.prt").c_str()));
  EXPECT_FALSE(PFEDIT_validate_file(write_bytes("short").c_str()));
}

// Every entry is read forward to, whatever its type: one that lies past the end of the part
// makes the file invalid, though only object-manager entries have their start checked.
TEST_F(StreamTest, ValidationReadsForwardToTheOffsetOfEveryEntry) {
  // None of these types has its start checked, so a refusal can come only from the offset.
  for (const int32_t type : {10, 5, 2, 13}) {
    for (const bool past_end : {true, false}) {
      SCOPED_TRACE("type " + std::to_string(type) + (past_end ? " past the end" : " in place"));
      pf::PartFile f = valid_file();
      f.partitions.push_back(pf::prefixed_partition(type, 9, "not object data either"));
      // This offset is about 16 million, far beyond a file of this size. The run without it shows
      // that the added partition is harmless in itself.
      if (past_end) f.partitions.back().entry_offset = 0x00FFFFF0;
      const std::string p = write(f);
      EXPECT_EQ(!past_end, PFEDIT_validate_file(p.c_str()));
    }
  }
}

TEST_F(StreamTest, TracesGoToTheLogAndStandardOutput) {
  MACH__checking_level = 1;
  RDEBUG_init_module();
  PFEDIT_init_module();
  // Traces need both the checking level and this flag; NoTracesWithTheTokenOff has the same setup
  // without the flag and expects silence.
  RDEBUG_set_flag("PFEDIT", RDEBUG_ON);
  const std::string good = write(valid_file(), "good.prt");
  const std::string bad = write_bytes("not a part file at all", "bad.prt");
  long read = 0;
  // This call skips what the log already holds and moves the read mark, so the later call returns
  // just the text of the two validations.
  testkit::text_since(log_, &read);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(PFEDIT_validate_file(good.c_str()));
  EXPECT_FALSE(PFEDIT_validate_file(bad.c_str()));
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string log = testkit::text_since(log_, &read);
  const std::string lines[] = {
      "PFEDIT_validate_file '" + good + "'\n", "open_part_file '" + good + "' 1 0\n",
      "leaving PFEDIT_validate_file: true\n",  "PFEDIT_validate_file '" + bad + "'\n",
      "leaving PFEDIT_validate_file: false\n",
  };
  size_t at_out = 0, at_log = 0;
  // The lines must appear in this order in both outputs, but other traces may stand between them.
  for (const std::string& l : lines) {
    SCOPED_TRACE(l);
    const size_t o = out.find(l, at_out);
    ASSERT_NE(std::string::npos, o) << out;
    at_out = o;
    const size_t g = log.find(l, at_log);
    ASSERT_NE(std::string::npos, g) << log;
    at_log = g;
  }
  MACH__checking_level = 0;
}

TEST_F(StreamTest, TheHeaderQueryTracesItsCall) {
  MACH__checking_level = 1;
  RDEBUG_init_module();
  PFEDIT_init_module();
  RDEBUG_set_flag("PFEDIT", RDEBUG_ON);
  const std::string p = write(valid_file(), "good.prt");
  long read = 0;
  testkit::text_since(log_, &read);
  testing::internal::CaptureStdout();
  CFI_header_s h{};
  const int status = PFEDIT_get_part_file_header(p.c_str(), CFI_HDR_STATUS, &h);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(0, status);
  CFI_free_file_header(&h);
  // Mask 4 is the value of CFI_HDR_STATUS passed above. The wording is matched exactly, so a
  // change to the trace text must be made here too.
  const std::string line = "PFEDIT_get_part_file header '" + p + "' mask 4\n";
  EXPECT_NE(std::string::npos, out.find(line)) << out;
  EXPECT_NE(std::string::npos, testkit::text_since(log_, &read).find(line));
  MACH__checking_level = 0;
}

TEST_F(StreamTest, NoTracesWithTheTokenOff) {
  MACH__checking_level = 1;
  RDEBUG_init_module();
  PFEDIT_init_module();
  const std::string good = write(valid_file());
  testing::internal::CaptureStdout();
  EXPECT_TRUE(PFEDIT_validate_file(good.c_str()));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  MACH__checking_level = 0;
}

TEST_F(StreamTest, ModifyOpensForUpdateInPlace) {
  const std::string p = write(valid_file());
  const std::string before = slurp(p);
  PFEDIT_stream_s* s = PFEDIT_modify_part(p.c_str());
  EXPECT_EQ(5, PFEDIT_ask_partition_count(s));
  EXPECT_EQ("Bbody", [&] {
    PFEDIT_partition_stream_s* ps = PFEDIT_partition_open(s, 1);
    // Requests of 3 bytes for the 5 bytes of "Bbody" make the read cross a request boundary and
    // end on a short one.
    std::string b = read_all(ps, 3);
    PFEDIT_partition_close(ps);
    return b;
  }());
  // Update in place writes through the same channel.
  const int chan = PFEDIT_ask_stream_file_id(s);
  // Byte offset of the status word in the part, the same place that the expected bytes 30 and 31
  // are changed below.
  const int at = 30;
  const char status_word[2] = {0x44, 0x00};
  const int two = 2;
  int st = 0;
  // The channel is positioned first, because the write that follows goes to the current position.
  // Both calls take their arguments by address and report through st, where 0 is success.
  fm1311a(&chan, &at, &st);
  ASSERT_EQ(0, st);
  fm1203(&chan, &two, status_word, &st);
  ASSERT_EQ(0, st);
  PFEDIT_close_stream(s);
  // Comparing the whole file shows that opening for update and closing again change nothing beyond
  // the two bytes written.
  std::string expect = before;
  expect[30] = 0x44;
  expect[31] = 0x00;
  EXPECT_EQ(expect, slurp(p));
  EXPECT_EQ(CFI_err_file_not_found,
            raised([&] { PFEDIT_modify_part(path("absent.prt").c_str()); }).code);
}

TEST_F(StreamTest, ClosingReportsAFailedChannelClose) {
  const std::string p = write(valid_file());
  PFEDIT_stream_s* s = PFEDIT_open_part(p.c_str());
  // Somebody else closed the channel under the stream.
  int chan = PFEDIT_ask_stream_file_id(s);
  // The call gets a local copy of the channel number, so the stream still holds the old number and
  // its own close must fail.
  ASSERT_EQ(0, CFI_close_file(&chan, 0));
  const uint64_t before = testkit::live_blocks(1);
  const testkit::Raised r = raised([&] { PFEDIT_close_stream(s); });
  EXPECT_GT(r.code, CFI_ERROR_BASE);
  EXPECT_NE(std::string::npos, r.message.find("trouble closing")) << r.message;
  // The stream's memory is released even though the close raised an error, so a caller must not
  // close it a second time.
  EXPECT_LT(testkit::live_blocks(1), before);
  PFEDIT_close_stream(nullptr);
}

TEST_F(StreamTest, NullNameIsRefusedAtEveryLevel) {
  for (int level : {0, 1}) {
    MACH__checking_level = level;
    // With checks on, the assertion would come first. This handler lets it go on, so the raised
    // internal error is seen at both levels; the fixture removes the handler at the end.
    ERROR_set_assertion_handler(let_assertion_pass);
    EXPECT_EQ(ERROR_code_internal, raised([] { PFEDIT_open_part(nullptr); }).code);
  }
  MACH__checking_level = 0;
}

// The summary block holds the record and both texts, so one SM_free releases it.
TEST_F(StreamTest, SummaryTextsLiveInTheRecordBlock) {
  pf::PartFile f;
  f.description = "desc";
  f.customer_area = "cust";
  PFEDIT_header_info_s* info = nullptr;
  const std::string p = write(f);
  PFEDIT_stream_s* s = PFEDIT_open_part(p.c_str());
  info = PFEDIT_ask_header_info(s);
  const char* base = reinterpret_cast<const char*>(info);
  EXPECT_EQ(base + sizeof(PFEDIT_header_info_s), info->description);
  // The 5 is the four letters of "desc" and their closing null: the second text follows the first
  // with no padding.
  EXPECT_EQ(base + sizeof(PFEDIT_header_info_s) + 5, info->customer_area);
  EXPECT_STREQ("cust", info->customer_area);
  SM_free(info);
  PFEDIT_close_stream(s);
}

TEST_F(StreamTest, HeaderInfoOfANamedFile) {
  pf::PartFile f;
  f.description = "named";
  f.order = pf::Order::big;
  PFEDIT_header_info_s* info = nullptr;
  // The temporary name from write lives until the end of this full expression, so the pointer
  // stays good for the whole call.
  EXPECT_EQ(0, PFEDIT_get_part_header_info(write(f).c_str(), &info));
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(44, info->release);
  EXPECT_STREQ("named", info->description);
  SM_free(info);
  // Cleared so that the last check can show that a refused file leaves the caller's pointer
  // untouched.
  info = nullptr;
  EXPECT_EQ(PFEDIT_err_not_a_part_file,
            raised([&] { PFEDIT_get_part_header_info(write_bytes("x").c_str(), &info); }).code);
  EXPECT_EQ(nullptr, info);
}

}  // namespace
}  // namespace pfedit_test
