// Text memory: block sizes, the small-block pool, pads, leak tracking.

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kelp/rdebug/rdebug.h"
#include "kelp/sm/sm.h"
#include "kelp/text/text_test_support.h"
#include "testkit/refusing_storage.h"

namespace text_test {
namespace {

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The block sizes re-derived by the rule with the real pointer size: a header of two links,
// flags and a pad; a small block holds the header, 128 bytes and the trailing pad, rounded up to
// 8 (144 with 4-byte pointers, 152 with 8-byte ones); a larger request n gets (n + header + 8)
// rounded down to 8.
TEST(TextMemorySizes, DerivedFromThePointerSize) {
  const size_t header = 2 * sizeof(void*) + 2;
  EXPECT_EQ(header, TEXT__HEADER_SIZE);
  EXPECT_EQ((header + 128 + 1 + 7) & ~size_t(7), TEXT__SMALL_BLOCK_SIZE);
  if (sizeof(void*) == 8) {
    EXPECT_EQ(152u, TEXT__SMALL_BLOCK_SIZE);
  }
  bool small = false;
  EXPECT_EQ(TEXT__SMALL_BLOCK_SIZE, TEXT__mm_block_size(128, &small));
  EXPECT_TRUE(small);
  EXPECT_EQ((129 + header + 8) & ~size_t(7), TEXT__mm_block_size(129, &small));
  EXPECT_FALSE(small);
  if (sizeof(void*) == 8) {
    EXPECT_EQ(152u, TEXT__mm_block_size(129, &small));
  }
}

using TextMemory0 = TextLevel0;
using TextMemory1 = TextLevel1;
using TextMemory2 = TextLevel2;

TEST_F(TextMemory0, SmallAndLargeBlocks) {
  TEXT_s* small = TEXT_init_char('a', 127);  // 128 bytes with the NUL
  EXPECT_EQ(TEXT__FLAG_SMALL, flags(small));
  EXPECT_EQ(TEXT__PAD_OWNED, header_pad(small));
  EXPECT_EQ(TEXT__PAD_OWNED, trailing_pad(small));
  TEXT_s* large = TEXT_init_char('b', 128);  // 129 bytes
  EXPECT_EQ(0, flags(large));
  const void* block = reinterpret_cast<const char*>(large) - TEXT__HEADER_SIZE;
  bool is_small = true;
  EXPECT_EQ(int(TEXT__mm_block_size(129, &is_small)), SM_length(block));
  EXPECT_EQ(TEXT__mm_ask_area(), SM_ask_area(block));
  EXPECT_STREQ("Text_area", SM_ask_area_name(TEXT__mm_ask_area()));
  // A freed small block is the next one handed out.
  TEXT_free(small);
  TEXT_s* again = TEXT_init_char('c', 3);
  EXPECT_EQ(static_cast<void*>(small), static_cast<void*>(again));
  // The pool grows past its first chunk.
  std::vector<TEXT_s*> many;
  for (int i = 0; i < 2 * TEXT__CHUNK_BLOCKS + 5; ++i) many.push_back(T("x"));
  for (TEXT_s* t : many) TEXT_free(t);
  TEXT_free(again);
  TEXT_free(large);
}

TEST_F(TextMemory1, BadRequestRaises) {
  EXPECT_EQ(TEXT_err_invalid_operation, raised_quietly([] { TEXT__mm_alloc(0); }));
  EXPECT_EQ(TEXT_err_null_pointer, raised_quietly([] { TEXT__mm_free(nullptr); }));
}

TEST_F(TextMemory1, DanglingTextFailsOnItsTrailingPad) {
  RDEBUG_set_flag("Text_validate", RDEBUG_ON);
  TEXT_mm_validate_freed();  // the token turns the validation messages on
  TEXT_s* t = T("gone");
  EXPECT_TRUE(TEXT_mm_validate_string(t));
  TEXT_free(t);
  EXPECT_FALSE(TEXT_mm_validate_string(t));
  EXPECT_NE(std::string::npos, log().find("Invalid trailing pad byte 0"));
  EXPECT_EQ(TEXT_err_invalid_structure, raised_quietly([t] { TEXT_free(t); }));
}

TEST_F(TextMemory1, ReuseOfABlockFreedWithSmFreeIsReported) {
  const std::string long_text(200, 'q');
  TEXT_s* t = T(long_text.c_str());
  void* block = reinterpret_cast<char*>(t) - TEXT__HEADER_SIZE;
  SM_free(block);  // the wrong free: the text's site stays in the tracking
  TEXT_s* u = T(long_text.c_str());
  ASSERT_EQ(static_cast<void*>(t), static_cast<void*>(u)) << "the area did not reuse the block";
  EXPECT_NE(std::string::npos,
            log().find("A TEXT_p_t was detected that was freed with SM_free, use TEXT_free "
                       "instead.  Created at: \n"));
  TEXT_free(u);
  EXPECT_TRUE(TEXT_mm_validate_freed());
}

TEST_F(TextMemory1, LocaleStringsAreTrackedUntilFreed) {
  TEXT_s* t = T("abc");
  char* s = nullptr;
  EXPECT_EQ(1, TEXT_to_locale(&s, t));
  TEXT_free(t);
  TEXT_mm_init_warn_fn(
      [](RSRCTRK_pool_struct_s*, const void*, void* data) { *static_cast<bool*>(data) = false; });
  EXPECT_FALSE(TEXT_mm_validate_freed());
  TEXT_free_locale(s);
  EXPECT_TRUE(TEXT_mm_validate_freed());
}

TEST_F(TextMemory1, MarkPersistentKeepsATextOutOfTheReport) {
  TEXT_s* kept = T("kept");
  TEXT_mm_mark_persistent(kept);
  EXPECT_TRUE(TEXT_mm_validate_freed());
  TEXT_s* a = T("a");
  TEXT_s* b = T("b");
  EXPECT_FALSE(TEXT_mm_validate_freed());
  EXPECT_EQ(2u, count_of(log(), "Unfreed TEXT_p_t created at: \n"));
  TEXT_mm_mark_all_persistent();
  EXPECT_TRUE(TEXT_mm_validate_freed());
  TEXT_free_list(3, &a, &b, &kept);
}

TEST_F(TextMemory1, TwentiethLeakReportRaisesAnInternalError) {
  for (int i = 0; i < 25; ++i) T("leak");
  std::string message;
  EXPECT_EQ(ERROR_code_internal, raised_quietly([] { TEXT_mm_validate_freed(); }, &message));
  EXPECT_NE(std::string::npos, message.find("Excessive unfreed TEXT_p_t. Debug with runtime "
                                            "debugging flag Text_memory_leak"));
  EXPECT_EQ(19u, count_of(log(), "Unfreed TEXT_p_t created at: \n"));
  // Nothing more is reported afterwards.
  EXPECT_FALSE(TEXT_mm_validate_freed());
  EXPECT_EQ(19u, count_of(log(), "Unfreed TEXT_p_t created at: \n"));
}

TEST_F(TextMemory1, ValidateAllFindsADamagedText) {
  TEXT_s* good = T("good");
  TEXT_s* bad = T("bad");
  EXPECT_TRUE(TEXT_mm_validate_all());
  reinterpret_cast<unsigned char*>(bad)[1] = 0xFF;  // no longer UTF-8
  EXPECT_FALSE(TEXT_mm_validate_all());
  EXPECT_NE(std::string::npos, log().find("Invalid TEXT_p_t created at: \n"));
  reinterpret_cast<unsigned char*>(bad)[1] = 'a';
  TEXT_free_list(2, &good, &bad);
}

TEST_F(TextMemory2, PointerFromASearchValidates) {
  TEXT_s* t = T("hello world");
  TEXT_s* sub = T("world");
  TEXT_s* pos = nullptr;
  // A bare pointer into a text has no header pad.
  EXPECT_FALSE(TEXT_mm_validate_string(reinterpret_cast<TEXT_s*>(reinterpret_cast<char*>(t) + 6)));
  ASSERT_TRUE(TEXT_find_string(&pos, t, sub));
  EXPECT_EQ(TEXT__PAD_POINTED_INTO, trailing_pad(t));
  EXPECT_TRUE(TEXT_mm_validate_string(pos));
  TEXT_free_list(2, &t, &sub);
}

TEST_F(TextMemory0, NothingIsTrackedAtLevelZero) {
  T("left");
  EXPECT_TRUE(TEXT_mm_validate_freed());
  EXPECT_TRUE(TEXT_mm_validate_all());
  EXPECT_TRUE(TEXT_mm_validate_string(nullptr));
}

}  // namespace
}  // namespace text_test

namespace text_test {
namespace {

// A host may stop the storage manager and start it again; texts made afterwards must come from
// the new session's memory, at both levels (the live list and tracking pool exist at level 1).
class TextRestart : public TextTest, public ::testing::WithParamInterface<int> {};

TEST_P(TextRestart, TextsAfterAStorageManagerRestartComeFromTheNewSession) {
  start(GetParam());
  TEXT_s* before = T("before");
  TEXT_free(before);
  TEXT_s* kept = T("kept");  // lost with the old session's memory, never used again
  (void)kept;
  SM_exit_module();
  SM_init_module();
  MACH__checking_level = GetParam();
  for (int i = 0; i < 2 * TEXT__CHUNK_BLOCKS + 1; ++i) {  // past the first chunks of small blocks
    TEXT_s* t = T("after");
    ASSERT_NE(nullptr, t);
    EXPECT_EQ("after", S(t));
    TEXT_free(t);
  }
  TEXT_s* big = TEXT_init_char('x', 4000);
  EXPECT_EQ(std::string(4000, 'x'), S(big));
  TEXT_free(big);
}

INSTANTIATE_TEST_SUITE_P(Levels, TextRestart, ::testing::Values(0, 1));

}  // namespace
}  // namespace text_test

namespace text_test {
namespace {

void restart_storage_manager(int level) {
  SM_exit_module();
  SM_init_module();
  MACH__checking_level = level;
}

// What the text memory kept of a stopped storage manager went with its memory: every call
// that looks at the live texts or the tracking sees the new run's empty text memory.
TEST_F(TextMemory1, CallsAfterARestartSeeTheNewRunsEmptyTextMemory) {
  const struct {
    const char* name;
    void (*call)();
  } rows[] = {
      {"validate_all", [] { EXPECT_TRUE(TEXT_mm_validate_all()); }},
      {"validate_freed", [] { EXPECT_TRUE(TEXT_mm_validate_freed()); }},
      {"mark_persistent", [] { TEXT_mm_mark_persistent(reinterpret_cast<void*>(0x1000)); }},
      {"mark_all_persistent", [] { TEXT_mm_mark_all_persistent(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    T("one");
    T("two");
    restart_storage_manager(1);
    const size_t before = log().size();
    row.call();
    EXPECT_EQ(0, TEXT__mm_live_count());
    EXPECT_EQ(before, log().size()) << log().substr(before);
    // The text memory works on in the new run.
    TEXT_s* t = T("three");
    EXPECT_EQ(1, TEXT__mm_live_count());
    EXPECT_TRUE(TEXT_mm_validate_all());
    TEXT_free(t);
    EXPECT_TRUE(TEXT_mm_validate_freed());
  }
}

// A text released with the storage manager's free is still in the live list when its block
// comes back as a new text: the stale entry leaves the list before the new text joins it.
TEST_F(TextMemory1, ATextFreedWithSmFreeLeavesTheLiveListWhenItsBlockIsReused) {
  const std::string long_text(200, 'q');
  {
    TEXT_s* t = T(long_text.c_str());
    SM_free(reinterpret_cast<char*>(t) - TEXT__HEADER_SIZE);
    TEXT_s* u = T(long_text.c_str());
    ASSERT_EQ(static_cast<void*>(t), static_cast<void*>(u)) << "the area did not reuse the block";
    EXPECT_TRUE(TEXT_mm_validate_all());
    EXPECT_EQ(1, TEXT__mm_live_count());
    TEXT_free(u);
    EXPECT_EQ(0, TEXT__mm_live_count());
  }
  TEXT_s* a = T("a");
  TEXT_s* t = T(long_text.c_str());
  TEXT_s* b = T("b");
  SM_free(reinterpret_cast<char*>(t) - TEXT__HEADER_SIZE);
  TEXT_s* u = T(long_text.c_str());
  ASSERT_EQ(static_cast<void*>(t), static_cast<void*>(u)) << "the area did not reuse the block";
  EXPECT_EQ(3, TEXT__mm_live_count());
  EXPECT_TRUE(TEXT_mm_validate_all());
  reinterpret_cast<unsigned char*>(b)[2] = 0x11;  // b's trailing pad
  EXPECT_FALSE(TEXT_mm_validate_all());
  reinterpret_cast<unsigned char*>(b)[2] = TEXT__PAD_OWNED;
  TEXT_free_list(3, &a, &b, &u);
  EXPECT_EQ(0, TEXT__mm_live_count());
  EXPECT_TRUE(TEXT_mm_validate_freed());
}

// The count of leak reports lasts for the process: a restart of the storage manager does not
// open the report again after the internal error.
TEST_F(TextMemory1, TheLeakReportCountOutlivesARestart) {
  for (int i = 0; i < 25; ++i) T("leak");
  EXPECT_EQ(ERROR_code_internal, raised_quietly([] { TEXT_mm_validate_freed(); }));
  EXPECT_EQ(19u, count_of(log(), "Unfreed TEXT_p_t created at: \n"));
  restart_storage_manager(1);
  T("one more");
  EXPECT_FALSE(TEXT_mm_validate_freed());
  EXPECT_EQ(19u, count_of(log(), "Unfreed TEXT_p_t created at: \n"));
}

}  // namespace
}  // namespace text_test


namespace text_test {
namespace {

// Live blocks of every area, live texts and small blocks in use (the chunks of small blocks,
// which never go back, left out).
std::vector<int64_t> holdings() {
  std::vector<int64_t> h;
  int chunks = 0, in_use = 0;
  TEXT__mm_census(&chunks, &in_use);
  h.push_back(in_use);
  h.push_back(MACH__checking_level >= 1 ? TEXT__mm_live_count() : 0);
  for (int a = SM_next_area(-2); a != -2; a = SM_next_area(a)) {
    SM_statistics_s s;
    SM_ask_area_statistics(a, &s);
    h.push_back(int64_t(s.persistent_allocs - s.persistent_frees) +
                int64_t(s.transient_allocs - s.transient_frees) -
                (a == TEXT__mm_ask_area() ? chunks : 0));
  }
  return h;
}

// The storage refuses the at-th allocation of call: the storage's code comes out, and nothing
// the call took stays behind.
void refused_leaves_nothing(long at, const std::function<void()>& call) {
  const std::vector<int64_t> before = holdings();
  refusing_storage::arm(at);
  const int code = raised_quietly(call);
  refusing_storage::disarm();
  EXPECT_TRUE(refusing_storage::refused);
  EXPECT_EQ(SM_err_out_of_memory, code);
  EXPECT_EQ(before, holdings());
  EXPECT_EQ(0, SM_validate_all());
  EXPECT_TRUE(TEXT_mm_validate_all());
}

// A refused refill of the pool of small blocks keeps the block it had taken, so the next text
// still finds one.
TEST_F(TextMemory1, ARefusedRefillOfSmallBlocksLosesNone) {
  std::vector<TEXT_s*> taken;
  for (;;) {
    int chunks = 0, in_use = 0;
    TEXT__mm_census(&chunks, &in_use);
    if (chunks * TEXT__CHUNK_BLOCKS - in_use == 1) break;
    taken.push_back(T("t"));
  }
  refused_leaves_nothing(1, [] { T("refill"); });
  TEXT_s* t = T("next");
  EXPECT_EQ("next", S(t));
  TEXT_free(t);
  for (TEXT_s* x : taken) TEXT_free(x);
}

// Every operation below takes more than one allocation; a refusal of any of them gives back
// what the earlier ones took.
TEST_F(TextMemory1, ARefusalPartWayGivesBackWhatWasTaken) {
  static TEXT_s* a;
  static TEXT_s* b;
  a = T("Alpha");
  b = T(std::string(300, 'b').c_str());
  TEXT_s* texts[] = {a, b};
  static TEXT_lines_s two;
  TEXT_init_lines(2, texts, &two);
  const struct {
    const char* name;
    std::function<void()> call;
  } rows[] = {
      {"a long text's tracking", [] { T(std::string(300, 'q').c_str()); }},
      {"init_lines",
       [] {
         TEXT_lines_s lines;
         TEXT_init_lines(2, two.lines, &lines);
       }},
      {"copy_lines",
       [] {
         TEXT_lines_s lines;
         TEXT_copy_lines(&two, &lines);
       }},
      {"init_string_quiet",
       [] {
         TEXT_s* t;
         TEXT_init_string_quiet(&t, "quiet");
       }},
      {"to_locale",
       [] {
         char* s;
         TEXT_to_locale(&s, a);
       }},
      {"strcmp_i", [] { TEXT_strcmp_i(a, b); }},
      {"strncmp", [] { TEXT_strncmp(a, b, 3); }},
      {"format_string", [] { TEXT_format_string("%d[%T]", 1, a); }},
      {"format_string of a long text", [] { TEXT_format_string("<%T>", b); }},
      {"format_string without directives", [] { TEXT_format_string("plain"); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.call();  // once whole, so what starts lazily is there
    refusing_storage::arm(1 << 30);
    row.call();
    refusing_storage::disarm();
    const long allocations = refusing_storage::calls;
    EXPECT_GT(allocations, 1);
    for (long at = 1; at <= allocations; ++at) {
      SCOPED_TRACE(at);
      refused_leaves_nothing(at, row.call);
    }
  }
  TEXT_free_lines(&two);
  TEXT_free_list(2, &a, &b);
}

}  // namespace
}  // namespace text_test

namespace text_test {
namespace {

void handler_that_returns(int, const void*, int) {}

// Under a storage handler that returns, a refused block gives "Memory not available", as a
// refused chunk of small blocks does, and nothing is written through it.
TEST_F(TextMemory0, ARefusedBlockUnderAHandlerThatReturnsIsMemoryNotAvailable) {
  static TEXT_s* t;
  t = T(std::string(300, 'a').c_str());
  const struct {
    const char* name;
    std::function<void()> call;
  } rows[] = {
      {"copy of a long text", [] { TEXT_copy(t); }},
      {"to_utf16", [] { TEXT_to_utf16(t); }},
      {"to_locale",
       [] {
         char* s;
         TEXT_to_locale(&s, t);
       }},
      {"init_string_quiet",
       [] {
         TEXT_s* r;
         TEXT_init_string_quiet(&r, "quiet");
       }},
      {"init_lines",
       [] {
         TEXT_lines_s lines;
         TEXT_init_lines(1, &t, &lines);
       }},
      {"lines_wrap_text",
       [] {
         TEXT_lines_s lines;
         TEXT_lines_wrap_text(10, t, &lines);
       }},
  };
  const SM_error_handler_t previous = SM_change_error_handler(handler_that_returns);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<int64_t> before = holdings();
    refusing_storage::arm(1);
    const int code = raised_quietly(row.call);
    refusing_storage::disarm();
    EXPECT_TRUE(refusing_storage::refused);
    EXPECT_EQ(TEXT_err_null_pointer, code);
    EXPECT_EQ(before, holdings());
  }
  SM_change_error_handler(previous);
  TEXT_free(t);
}

}  // namespace
}  // namespace text_test
