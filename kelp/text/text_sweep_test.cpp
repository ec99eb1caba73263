// Every operation that makes a text, with the storage refusing each of its allocations in turn,
// at checking levels 0 and 1, under the storage manager's own handler (which raises) and under
// one that returns: the operation gives its result or a refusal's code, and the storage, the
// text memory and its tracking are left as they were.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "kelp/text/text.h"
#include "kelp/text/text_private.h"
#include "testkit/kelp_test.h"
#include "testkit/refusing_storage.h"

namespace {

// What a caller holds after one run, freed by the harness whether the operation succeeded or not.
struct Held {
  // Entries can be null, since text() records whatever creation returned, whereas keep() leaves
  // null out.
  std::vector<TEXT_s*> texts;
  std::vector<char*> locales;
  std::vector<void*> blocks;
  std::vector<TEXT_lines_s> lines;
  long refuse_at = 0;

  // Makes an input for the operation. Call it before arm(), so that the input's own allocations
  // are not among those refused.
  TEXT_s* text(const std::string& s) {
    TEXT_s* t = TEXT_create_string(s.c_str());
    texts.push_back(t);
    return t;
  }
  // Records a result for freeing and passes it on, so that one call can feed the next. Null means
  // that nothing was made, and there is nothing to free.
  TEXT_s* keep(TEXT_s* t) {
    if (t != nullptr) texts.push_back(t);
    return t;
  }
  // A consuming operation took the text: it is no longer the caller's to free.
  void consumed(TEXT_s* t) { texts.erase(std::find(texts.begin(), texts.end(), t)); }
  // The operation starts: what came before it is the caller's, not the operation's.
  void arm() const { refusing_storage::arm(refuse_at); }
  // Releases each kind of holding with its own function, then resets the whole record, refuse_at
  // included. It also runs after a raise, so a line list that was added but never filled is passed
  // to TEXT_free_lines as well.
  void free_all() {
    for (TEXT_s* t : texts) TEXT_free(t);
    for (char* s : locales) TEXT_free_locale(s);
    for (void* b : blocks) SM_free(b);
    for (TEXT_lines_s& l : lines) TEXT_free_lines(&l);
    *this = Held{};
  }
};

// Live blocks of every area, and the text memory's own count of small blocks in use.
struct Census {
  // Pairs of area number and net live blocks, in the order the storage manager lists its areas.
  std::vector<std::pair<int, int64_t>> live;
  int small_in_use = 0;
  int live_texts = 0;

  static Census take() {
    Census c;
    int chunks = 0;
    TEXT__mm_census(&chunks, &c.small_in_use);
    // The value -2 both starts the walk and ends it.
    for (int a = SM_next_area(-2); a != -2; a = SM_next_area(a)) {
      SM_statistics_s s;
      SM_ask_area_statistics(a, &s);
      // Blocks handed out less blocks given back, over both kinds: 5 persistent allocations with 3
      // frees and 4 transient ones with 4 frees leave 2. If the pool grows by a chunk during a
      // run, this count and chunks both rise by one, and the difference taken below stays the
      // same.
      int64_t n = int64_t(s.persistent_allocs - s.persistent_frees) +
                  int64_t(s.transient_allocs - s.transient_frees);
      if (a == TEXT__mm_ask_area()) n -= chunks;  // the pool of small blocks never shrinks
      c.live.emplace_back(a, n);
    }
    // Live texts are asked for from level 1 up. At level 0 both censuses hold 0 here, so the field
    // cannot make them differ.
    c.live_texts = MACH__checking_level >= 1 ? TEXT__mm_live_count() : 0;
    return c;
  }
  // The area lists are compared element by element, so an area that first appears during a run
  // makes the censuses unequal even if it holds nothing.
  bool operator==(const Census&) const = default;
};

std::string describe(const Census& c) {
  std::string s = "small " + std::to_string(c.small_in_use) + ", texts " +
                  std::to_string(c.live_texts) + ", areas";
  for (const auto& [a, n] : c.live) s += " " + std::to_string(a) + ":" + std::to_string(n);
  return s;
}

// Number of results recorded so far for the running test. A failed expectation adds to it, so
// comparing two readings tells whether one operation failed, which the test's overall failed state
// could not once an earlier operation had.
int parts() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

struct Operation {
  const char* name;
  // Builds its inputs, calls arm(), then runs the operation and records each result at once, so
  // that a raise further on still leaves it to be freed.
  std::function<void(Held&)> run;
};

const std::string kLong(300, 'x');  // larger than a small block

std::vector<Operation> operations() {
  return {
      {"create_string", [](Held& r) { r.arm(); r.keep(TEXT_create_string("abc")); }},
      {"create_string long", [](Held& r) { r.arm(); r.keep(TEXT_create_string(kLong.c_str())); }},
      {"create_string_quiet",
       [](Held& r) {
         r.arm();
         // Starts null, so that a refusal which writes nothing gives keep() a null to skip.
         TEXT_s* t = nullptr;
         TEXT_create_string_quiet(&t, "quiet");
         r.keep(t);
       }},
      {"init_string", [](Held& r) { r.arm(); r.keep(TEXT_init_string("session text")); }},
      {"init_string_quiet",
       [](Held& r) {
         r.arm();
         TEXT_s* t = nullptr;
         TEXT_init_string_quiet(&t, "quiet session text");
         r.keep(t);
       }},
      {"init_char", [](Held& r) { r.arm(); r.keep(TEXT_init_char('c', 7)); }},
      {"init_char long", [](Held& r) { r.arm(); r.keep(TEXT_init_char('c', 700)); }},
      {"copy",
       [](Held& r) {
         TEXT_s* t = r.text("copy me");
         r.arm();
         r.keep(TEXT_copy(t));
       }},
      {"copy long",
       [](Held& r) {
         TEXT_s* t = r.text(kLong);
         r.arm();
         r.keep(TEXT_copy(t));
       }},
      {"to_locale",
       [](Held& r) {
         TEXT_s* t = r.text("locale");
         r.arm();
         char* s = nullptr;
         TEXT_to_locale(&s, t);
         if (s != nullptr) r.locales.push_back(s);
       }},
      {"to_utf16",
       [](Held& r) {
         TEXT_s* t = r.text("wide");
         r.arm();
         if (void* w = TEXT_to_utf16(t)) r.blocks.push_back(w);
       }},
      {"unicode_to_utf8",
       [](Held& r) {
         // A zero-terminated list whose codes take one, two and three bytes in UTF-8, 6 bytes in
         // all.
         unsigned codes[] = {'a', 0xE9, 0x20AC, 0};
         r.arm();
         TEXT_s* t = nullptr;
         TEXT_cs_unicode_to_utf8(codes, &t);
         r.keep(t);
       }},
      {"cs_convert_to_utf8 Latin-1",
       [](Held& r) {
         r.arm();
         int status = 0;
         r.keep(TEXT_cs_convert_to_utf8("caf\xE9", 1, &status));
       }},
      {"cs_convert_to_codeset Latin-1",
       [](Held& r) {
         TEXT_s* t = r.text("caf\xC3\xA9");
         r.arm();
         int status = 0;
         if (char* s = TEXT_cs_convert_to_codeset(t, -1, 1, &status)) r.blocks.push_back(s);
       }},
      {"cs_init_om_string",
       [](Held& r) {
         r.arm();
         int status = 0;
         if (unsigned char* s = TEXT_cs_init_om_string("om string", &status)) r.blocks.push_back(s);
       }},
      {"cs_scramble and descramble",
       [](Held& r) {
         TEXT_s* t = r.text("scrambled");
         r.arm();
         // The scrambled text is recorded before the second call, so it is freed even when
         // descrambling is refused.
         TEXT_s* s = r.keep(TEXT_cs_scramble(t));
         r.keep(TEXT_cs_descramble(s));
       }},
      {"truncate",
       [](Held& r) {
         TEXT_s* t = r.text("truncated");
         r.arm();
         TEXT_s* out = nullptr;
         TEXT_truncate(&out, t, 4);
         r.keep(out);
       }},
      {"extract_characters",
       [](Held& r) {
         TEXT_s* t = r.text("extracted");
         r.arm();
         TEXT_s* out = nullptr;
         TEXT_extract_characters(&out, t, 2, 3);
         r.keep(out);
       }},
      {"extract_between",
       [](Held& r) {
         TEXT_s* t = r.text("between");
         // Points into t and is not a text of its own, so it is not recorded for freeing.
         TEXT_s* at = TEXT_skip_characters(t, 3);
         r.arm();
         r.keep(TEXT_extract_between(t, at));
       }},
      {"remove_ascii_substrings",
       [](Held& r) {
         TEXT_s* t = r.text("a-b-c");
         r.arm();
         TEXT_s* out = TEXT_remove_ascii_substrings(t, "-");
         // Reached when the call returns, even with null: the input then counts as taken. If the
         // call raises, this line is skipped and the harness still frees the input, so a raising
         // operation must leave it intact.
         r.consumed(t);
         r.keep(out);
       }},
      {"append",
       [](Held& r) {
         TEXT_s* a = r.text("front");
         TEXT_s* b = r.text(" back");
         r.arm();
         TEXT_s* out = TEXT_append(a, b);
         // The front text is taken by the append, while the back one stays with the caller and is
         // freed by the harness.
         r.consumed(a);
         r.keep(out);
       }},
      {"append long",
       [](Held& r) {
         TEXT_s* a = r.text(kLong);
         TEXT_s* b = r.text(kLong);
         r.arm();
         TEXT_s* out = TEXT_append(a, b);
         r.consumed(a);
         r.keep(out);
       }},
      {"to_lower",
       [](Held& r) {
         TEXT_s* t = r.text("LOWER \xC3\x89");
         r.arm();
         r.keep(TEXT_to_lower(t));
       }},
      {"to_upper",
       [](Held& r) {
         TEXT_s* t = r.text("upper \xC3\xA9");
         r.arm();
         r.keep(TEXT_to_upper(t));
       }},
      {"strcmp_i and strncmp",
       [](Held& r) {
         TEXT_s* a = r.text("Alpha");
         TEXT_s* b = r.text("alphabet");
         r.arm();
         TEXT_strcmp_i(a, b);
         TEXT_strncmp(a, b, 3);
       }},
      {"init_lines",
       [](Held& r) {
         // A long text between two short ones, so that a refusal can fall after part of the list
         // has been filled.
         TEXT_s* texts[] = {r.text("one"), r.text(kLong), r.text("three")};
         r.lines.emplace_back();
         r.arm();
         TEXT_init_lines(3, texts, &r.lines.back());
       }},
      {"copy_lines",
       [](Held& r) {
         TEXT_s* texts[] = {r.text("one"), r.text("two")};
         r.lines.emplace_back();
         TEXT_init_lines(2, texts, &r.lines.back());
         r.lines.emplace_back();
         r.arm();
         // Both lists are reached by index, because adding the second may have moved the first
         // within the vector.
         TEXT_copy_lines(&r.lines[0], &r.lines[1]);
       }},
      {"lines_append_text",
       [](Held& r) {
         TEXT_s* texts[] = {r.text("one"), r.text("two")};
         r.lines.emplace_back();
         TEXT_init_lines(2, texts, &r.lines.back());
         TEXT_s* separator = r.text(", ");
         r.arm();
         r.keep(TEXT_lines_append_text(separator, &r.lines.back()));
       }},
      {"lines_wrap_text",
       [](Held& r) {
         TEXT_s* t = r.text("the quick brown fox jumps over the lazy dog and on and on");
         r.lines.emplace_back();
         r.arm();
         TEXT_lines_wrap_text(8, t, &r.lines.back());
       }},
      {"format_string",
       [](Held& r) {
         TEXT_s* t = r.text("text");
         r.arm();
         r.keep(TEXT_format_string("%d [%-6T] %s %5.2T|", 42, t, "str", t));
       }},
      {"format_string plain", [](Held& r) { r.arm(); r.keep(TEXT_format_string("plain")); }},
      {"format_string long",
       [](Held& r) {
         TEXT_s* t = r.text(kLong);
         r.arm();
         // Asks for 1 + 300 + 1 + 6000 = 6302 characters, far more than the text argument alone
         // needs.
         r.keep(TEXT_format_string("<%T>%6000d", t, 7));
       }},
  };
}

void start(int level) {
  MACH_init_module();
  MACH__checking_level = level;  // the storage manager's checks follow the level
  SM_init_module();
  // Set again because SM_init_module reads the level from the environment and may have replaced
  // it.
  MACH__checking_level = level;
  SM_set_option(SM_option_check, level >= 1);
  SM_set_check_on_free(level >= 1);
  TEXT_init_module();
}

// Takes small blocks until one is left, so that the next small text refills the pool.
std::vector<TEXT_s*> drain_small_blocks() {
  std::vector<TEXT_s*> taken;
  for (;;) {
    int chunks = 0, in_use = 0;
    TEXT__mm_census(&chunks, &in_use);
    // Free blocks are the blocks of all chunks less those in use. With two free, one more is taken
    // and the next pass stops; with none free, it stops at once and does not cause a refill.
    if (chunks * TEXT__CHUNK_BLOCKS - in_use <= 1) return taken;
    taken.push_back(TEXT_create_string("d"));
  }
}

// The storage manager's handler of a host that goes on after a refusal: the call returns null.
void handler_that_returns(int, const void*, int) {}

// The parameters are the checking level and whether the storage manager's handler returns instead
// of raising.
class TextSweep : public ::testing::TestWithParam<std::tuple<int, bool>> {
 protected:
  void SetUp() override {
    log_ = std::tmpfile();
    ERROR__set_log_stream(log_);
  }
  void TearDown() override {
    refusing_storage::disarm();
    // The stream is detached before its file is closed, so that no later message is written to a
    // closed file.
    ERROR__set_log_stream(nullptr);
    std::fclose(log_);
  }
  FILE* log_ = nullptr;
};

TEST_P(TextSweep, EveryAllocationOfEveryOperationRefusedInTurn) {
  const int level = std::get<0>(GetParam());
  const bool handler_returns = std::get<1>(GetParam());
  long runs = 0;
  // The second pass is there for the pool: while it has free blocks, a small text need not ask the
  // storage for anything, so the refusal of a refill would go untested.
  for (const bool drained : {false, true})
  for (const Operation& op : operations()) {
    SCOPED_TRACE(std::string(op.name) + (drained ? ", one small block left" : ""));
    start(level);
    if (handler_returns) SM_change_error_handler(handler_that_returns);
    {
      // Once whole, so that what the module starts lazily is there before the census.
      Held warm;
      op.run(warm);
      warm.free_all();
    }
    const int parts_before = parts();
    // Refuses the k-th allocation until a run ends with none refused. An operation with three
    // allocations takes four runs: k = 1, 2 and 3 are refused and k = 4 goes through whole.
    for (long k = 1;; ++k) {
      ASSERT_LT(k, 500) << "no end to the allocations";
      // Drained before the census, so that these texts are counted on both sides. They are freed
      // after the comparison.
      const std::vector<TEXT_s*> drain = drained ? drain_small_blocks() : std::vector<TEXT_s*>();
      const Census before = Census::take();
      Held r;
      r.refuse_at = k;
      const int code = testkit::raised_quietly([&] { op.run(r); });
      // Disarmed before the cleanup and the checks, so that these cannot be refused an allocation
      // themselves.
      refusing_storage::disarm();
      const bool refused = refusing_storage::refused;
      r.free_all();
      ++runs;
      // The storage's code, or with a handler that returns, the text module's "Memory not
      // available" (the tracking raises the storage's code itself).
      EXPECT_TRUE(code == 0 || code == SM_err_out_of_memory ||
                  (handler_returns && code == TEXT_err_null_pointer))
          << "refusal " << k << ": " << code;
      // A code needs a refusal behind it, but a refusal need not give a code: a call may also
      // report it by its result.
      if (code != 0) {
        EXPECT_TRUE(refused) << "refusal " << k;
      }
      EXPECT_EQ(0, SM_validate_all()) << "refusal " << k;
      if (level >= 1) {
        EXPECT_TRUE(TEXT_mm_validate_all()) << "refusal " << k;
      }
      const Census after = Census::take();
      EXPECT_TRUE(before == after) << "refusal " << k << "\nbefore: " << describe(before)
                                   << "\nafter:  " << describe(after);
      for (TEXT_s* t : drain) TEXT_free(t);
      if (!refused) {
        EXPECT_EQ(0, code);
        break;
      }
      if (parts() != parts_before) break;  // the first fault of an operation tells it
    }
    SM_exit_module();
  }
  // Guards against a sweep that refuses nothing. Each operation would then end at k = 1 in both
  // passes, which gives 2 runs per operation, below the 3 asked for here.
  EXPECT_GT(runs, 3 * long(operations().size()));
}

INSTANTIATE_TEST_SUITE_P(LevelsAndHandlers, TextSweep,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::Bool()));

}  // namespace
