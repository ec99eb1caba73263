// Ranges of error codes, decoders and the out-of-memory list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"

namespace {

using Kez::Error::Exception;
using Kez::Error::Severe;

// Exercises the registration, lookup and removal of error code ranges, and the list of
// out-of-memory codes. A test registers ranges with a decoder and its data, usually
// ERROR_decode_in_table with a local table, then compares what ERROR_decode and ERROR_ask_base
// answer. Ranges and list are state shared by the whole process, so the fixture empties them
// around each test. Checks on registration run only at checking level 1, which the tests that need
// them set themselves. Ranges keep only a pointer to their table, so a table must live until the
// last decode that can reach it.
const ERROR_code_message_s om_table[] = {
    {580012, "Out of memory in the object manager"},
    {580013, "Thirteen"},
    {580013, "Thirteen again (never found)"},
    {0, nullptr},
};

// A null answer sends ERROR_decode on to the next range holding the code; ERROR_ask_base calls no
// decoder and still reports this range.
const char* never_answers(int, const void*) { return nullptr; }

class DecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MACH__checking_level = 0;
    // Empties the out-of-memory list as well as the ranges.
    ERROR_reset_all_decoder_fns();
  }
  void TearDown() override {
    MACH__checking_level = 0;
    // The handler outlives the test that set it: with record_only left in place, later failed
    // assertions would return instead of raising, and internalError would give "".
    ERROR_set_assertion_handler(nullptr);
    ERROR_reset_all_decoder_fns();
  }

  // The message of the internal error that f raises, or "" when it raises none.
  template <class F>
  static std::string internalError(F f) {
    try {
      f();
    } catch (Severe& ex) {
      // EXPECT, not ASSERT: the ASSERT macros return without a value, so they don't compile in a
      // function that returns a string.
      EXPECT_EQ(65, ex.askCode());
      return ex.askSyslogMessage();
    } catch (Exception& ex) {
      ADD_FAILURE() << "not an internal error: " << ex.askLeaderLine();
    }
    // Also reached after the ADD_FAILURE above, so a caller expecting "" sees a match, but the
    // test has already failed.
    return "";
  }
};

TEST_F(DecodeTest, SystemTableIsAskedForCodesOneToSixtySevenOnly) {
  // A range over the system codes must not answer for them.
  const ERROR_code_message_s low[] = {
      {3, "three"}, {8, "eight"}, {68, "sixty-eight"}, {0, nullptr}};
  // Holds codes 1 to 100, so 3, 8 and 68 all lie in it, but ERROR_decode turns to ranges only from
  // 68 on. Code 3 therefore gives null although this table has a row for it.
  ERROR_register_decoder_fn(1, 100, ERROR_decode_in_table, low);
  const struct {
    int code;
    const char* text;
  } rows[] = {
      {2, "Interrupt"},
      {3, nullptr},
      {4, "Internal error: illegal instruction"},
      {8, "Floating point error"},
      {11, "Internal error: memory access violation"},
      {22, "Internal error: abort signal"},
      {ERROR_code_log_not_opened, "Failed to open the log file"},
      {ERROR_code_log_not_written, "Error writing the header information to the log file"},
      {65, "Internal error"},
      {66, "User abort"},
      {67, "Error in external library. See system log for details"},
      {1, nullptr},
      {68, "sixty-eight"},
      {0, nullptr},
      {-2, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    const char* text = ERROR_decode(row.code);
    if (row.text == nullptr) {
      EXPECT_EQ(nullptr, text);
    } else {
      ASSERT_NE(nullptr, text);
      EXPECT_STREQ(row.text, text);
    }
  }
  // 0 is the answer both for a system code and for a code that no range holds.
  EXPECT_EQ(0, ERROR_ask_base(65));
  EXPECT_EQ(0, ERROR_ask_base(3));
  EXPECT_EQ(1, ERROR_ask_base(68));
}

TEST_F(DecodeTest, DecodeInTableStopsAtTheEndRowAndTakesTheFirstMatch) {
  EXPECT_STREQ("Thirteen", ERROR_decode_in_table(580013, om_table));
  EXPECT_EQ(nullptr, ERROR_decode_in_table(580014, om_table));
  EXPECT_EQ(nullptr, ERROR_decode_in_table(0, om_table));  // the end row is no row
  EXPECT_EQ(nullptr, ERROR_decode_in_table(580013, nullptr));
}

TEST_F(DecodeTest, EarlierRangeAnswersUnlessItsDecoderGivesNull) {
  const ERROR_code_message_s later[] = {
      {580013, "from the later range"}, {580500, "only the later one"}, {0, nullptr}};
  ERROR_register_decoder_fn(580000, 5000, ERROR_decode_in_table, om_table);
  ERROR_register_decoder_fn(580000, 5000, ERROR_decode_in_table, later);
  EXPECT_STREQ("Thirteen", ERROR_decode(580013));
  // The first range holds 580500 too, but om_table has no row for it, so its null passes the
  // question on.
  EXPECT_STREQ("only the later one", ERROR_decode(580500));
  EXPECT_EQ(nullptr, ERROR_decode(580501));
  EXPECT_EQ(nullptr, ERROR_decode(585000));  // one past the range

  ERROR_reset_all_decoder_fns();
  ERROR_register_decoder_fn(580000, 5000, never_answers, nullptr);
  ERROR_register_decoder_fn(580000, 5000, ERROR_decode_in_table, later);
  EXPECT_STREQ("from the later range", ERROR_decode(580013));
  // Both ranges have this base, so the answer is the same whichever is found.
  EXPECT_EQ(580000, ERROR_ask_base(580013));
  EXPECT_EQ(580000, ERROR_ask_base(584999));
  EXPECT_EQ(0, ERROR_ask_base(585000));
}

TEST_F(DecodeTest, RegisteredTwiceUnregisteredOnceLeavesOne) {
  ERROR_register_decoder_fn(580000, 5000, ERROR_decode_in_table, om_table);
  ERROR_register_decoder_fn(580000, 5000, ERROR_decode_in_table, om_table);
  // Removes just the first entry whose base and count both match.
  ERROR_unregister_decoder_fn(580000, 5000);
  EXPECT_EQ(580000, ERROR_ask_base(580013));
  EXPECT_STREQ("Thirteen", ERROR_decode(580013));
  ERROR_unregister_decoder_fn(580000, 4999);  // not the same range: nothing
  EXPECT_EQ(580000, ERROR_ask_base(580013));
  ERROR_unregister_decoder_fn(580000, 5000);
  EXPECT_EQ(0, ERROR_ask_base(580013));
  EXPECT_EQ(nullptr, ERROR_decode(580013));
  ERROR_unregister_decoder_fn(580000, 5000);  // none left: nothing
}

TEST_F(DecodeTest, UnregisteringTheFirstOfThreeKeepsTheOrderOfTheRest) {
  const ERROR_code_message_s a[] = {{1000, "a"}, {0, nullptr}};
  const ERROR_code_message_s b[] = {{1000, "b"}, {0, nullptr}};
  const ERROR_code_message_s c[] = {{1000, "c"}, {0, nullptr}};
  ERROR_register_decoder_fn(1000, 10, ERROR_decode_in_table, a);
  ERROR_register_decoder_fn(1000, 20, ERROR_decode_in_table, b);
  ERROR_register_decoder_fn(1000, 10, ERROR_decode_in_table, c);
  // Both a and c match base 1000 and count 10. The earlier one, a, goes, and b and c each move
  // down one place, so b is asked next.
  ERROR_unregister_decoder_fn(1000, 10);
  EXPECT_STREQ("b", ERROR_decode(1000));
  ERROR_unregister_decoder_fn(1000, 20);
  EXPECT_STREQ("c", ERROR_decode(1000));
}

const char* unregisters_itself(int, const void*) {
  ERROR_unregister_decoder_fn(580000, 5000);
  return nullptr;
}

const char* unregisters_an_earlier_range(int, const void*) {
  ERROR_unregister_decoder_fn(1000, 10);
  return nullptr;
}

// A decoder that takes ranges away while it answers hides none of the ranges after it.
TEST_F(DecodeTest, ADecoderThatUnregistersARangeHidesNoLaterRange) {
  const ERROR_code_message_s later[] = {{580013, "from the later range"}, {0, nullptr}};
  ERROR_register_decoder_fn(580000, 5000, unregisters_itself, nullptr);
  ERROR_register_decoder_fn(580000, 5000, ERROR_decode_in_table, later);
  // The first range removes itself at index 0 and the later one moves into that place. The walk
  // must ask index 0 again; stepping to 1 would miss it.
  EXPECT_STREQ("from the later range", ERROR_decode(580013));
  EXPECT_STREQ("from the later range", ERROR_decode(580013));  // only the later range is left

  ERROR_reset_all_decoder_fns();
  const ERROR_code_message_s first[] = {{1000, "first"}, {0, nullptr}};
  const ERROR_code_message_s last[] = {{1005, "last"}, {0, nullptr}};
  ERROR_register_decoder_fn(1000, 10, ERROR_decode_in_table, first);
  ERROR_register_decoder_fn(1005, 10, unregisters_an_earlier_range, nullptr);
  ERROR_register_decoder_fn(1005, 20, ERROR_decode_in_table, last);
  // The range at index 0 holds 1005 but has no row for it. The decoder at index 1 then removes
  // index 0, so its own range moves to 0 and the last one to 1. The walk finds the moved range at
  // 0 and goes on at 1; going on at 2 would skip "last".
  EXPECT_STREQ("last", ERROR_decode(1005));
  EXPECT_EQ(0, ERROR_ask_base(1000));  // the earlier range is gone
}

TEST_F(DecodeTest, ManyRangesGrowTheArrayAndStayInOrder) {
  // One table for each range, since the ranges point into these vectors until the reset.
  static std::vector<ERROR_code_message_s> tables[45];
  for (int i = 0; i < 45; ++i) {
    tables[i] = {{100000 + 10 * i, "x"}, {0, nullptr}};
    // Room starts at 20 and doubles, so the 21st and 41st registrations each copy the entries to a
    // larger array.
    ERROR_register_decoder_fn(100000 + 10 * i, 10, ERROR_decode_in_table, tables[i].data());
  }
  for (int i = 0; i < 45; ++i) {
    // The last code of range i; the next code already belongs to range i + 1.
    EXPECT_EQ(100000 + 10 * i, ERROR_ask_base(100000 + 10 * i + 9));
    EXPECT_STREQ("x", ERROR_decode(100000 + 10 * i));
  }
  ERROR_reset_all_decoder_fns();
  EXPECT_EQ(0, ERROR_ask_base(100000));
}

TEST_F(DecodeTest, RangeEndNearIntMaxDoesNotOverflow) {
  const ERROR_code_message_s top[] = {{2147483647, "top"}, {0, nullptr}};
  // The end would be 2147488000, beyond INT_MAX, so the bounds are compared in 64 bits.
  ERROR_register_decoder_fn(2147483000, 5000, ERROR_decode_in_table, top);
  EXPECT_STREQ("top", ERROR_decode(2147483647));
  EXPECT_EQ(2147483000, ERROR_ask_base(2147483647));
  EXPECT_EQ(0, ERROR_ask_base(-5));
}

TEST_F(DecodeTest, ChecksAtLevelOneAreAssertions) {
  MACH__checking_level = 1;
  EXPECT_EQ("Assertion failed: Module has registered 5001 error numbers, starting at 700000",
            internalError([] { ERROR_register_decoder_fn(700000, 5001, never_answers, nullptr); }));
  // The raise leaves the function before the entry is appended.
  EXPECT_EQ(0, ERROR_ask_base(700000));  // nothing registered before the raise
  // The one wide range allowed.
  EXPECT_EQ("",
            internalError([] { ERROR_register_decoder_fn(820000, 9000, never_answers, nullptr); }));

  ERROR_register_decoder_fn(580000, 5000, never_answers, nullptr);
  // The existing range ends at 584999 and the new one runs from 584950 to 585049, so they share 50
  // codes.
  EXPECT_EQ(
      "Assertion failed: Module range of 100 numbers starting from 584950 overlaps with "
      "existing range starting from 580000",
      internalError([] { ERROR_register_decoder_fn(584950, 100, never_answers, nullptr); }));
  // Touching is no overlap, and the same base twice is a module started twice.
  EXPECT_EQ("",
            internalError([] { ERROR_register_decoder_fn(585000, 100, never_answers, nullptr); }));
  EXPECT_EQ("",
            internalError([] { ERROR_register_decoder_fn(580000, 5000, never_answers, nullptr); }));

  // At level 0 nothing is checked.
  MACH__checking_level = 0;
  // Too wide at 9999 and overlapping as well, yet it is accepted; the earlier range still answers
  // for 584950.
  ERROR_register_decoder_fn(584950, 9999, never_answers, nullptr);
  EXPECT_EQ(580000, ERROR_ask_base(584950));
}

// Returning false lets the failed assertion return to its caller, which then carries on.
bool record_only(const char*, int, const char*) { return false; }

TEST_F(DecodeTest, AHandlerThatLetsTheAssertionPassLetsTheRangeIn) {
  MACH__checking_level = 1;
  ERROR_set_assertion_handler(record_only);
  ERROR_register_decoder_fn(580000, 5000, never_answers, nullptr);
  ERROR_register_decoder_fn(584950, 100, never_answers, nullptr);
  EXPECT_EQ(1, ERROR__ask_assertion_failure_count());
  ERROR_unregister_decoder_fn(580000, 5000);
  // 584999 lay in both ranges; with the earlier one gone, the second answers, which shows it was
  // registered despite the assertion.
  EXPECT_EQ(584950, ERROR_ask_base(584999));
}

TEST_F(DecodeTest, OutOfMemoryListHoldsTenDistinctCodes) {
  ERROR_register_out_of_memory_code(903);
  ERROR_register_out_of_memory_code(903);  // no duplicate takes a place
  // Nine codes beside 903 fill the ten places.
  for (int code = 1; code <= 9; ++code) ERROR_register_out_of_memory_code(1020000 + code);
  EXPECT_TRUE(ERROR_is_out_of_memory_code(903));
  EXPECT_TRUE(ERROR_is_out_of_memory_code(1020009));
  // At level 0 a full list drops the new code without a word.
  ERROR_register_out_of_memory_code(580077);  // the eleventh
  EXPECT_FALSE(ERROR_is_out_of_memory_code(580077));

  MACH__checking_level = 1;
  EXPECT_EQ("Assertion failed: no_out_of_memory_codes < N_ELEMENTS(out_of_memory_codes)",
            internalError([] { ERROR_register_out_of_memory_code(580077); }));
  // A listed code returns before the check for room, so a full list raises nothing here.
  EXPECT_EQ("", internalError([] { ERROR_register_out_of_memory_code(903); }));  // listed

  ERROR_reset_all_decoder_fns();
  EXPECT_FALSE(ERROR_is_out_of_memory_code(903));
  ERROR_register_out_of_memory_code(580077);
  EXPECT_TRUE(ERROR_is_out_of_memory_code(580077));
}

}  // namespace
