// Operations on texts.

#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kelp/rdebug/rdebug.h"
#include "kelp/sm/sm.h"
#include "kelp/text/text_test_support.h"

namespace text_test {
namespace {

using Ops0 = TextLevel0;
using Ops1 = TextLevel1;

// At level 0 a null text measures as 0 in both bytes and characters. The level 1 test below shows
// the same character count raising instead.
TEST_F(Ops0, Measuring) {
  TEXT_s* t = T("a\xC3\xA9\xE2\x82\xAC");
  // The text is "a" in 1 byte, é in 2 and the euro sign in 3, so 6 bytes make 3 characters.
  EXPECT_EQ(6, TEXT_strlen(t));
  EXPECT_EQ(3, TEXT_count_characters(t));
  EXPECT_EQ(0, TEXT_strlen(nullptr));
  EXPECT_EQ(0, TEXT_count_characters(nullptr));
  TEXT_s* aaaa = T("aaaa");
  TEXT_s* aa = T("aa");
  TEXT_s* empty = T("");
  // Matches do not overlap: after the "aa" at byte 0 the count goes on at byte 2, so the one at
  // byte 1 is not counted.
  EXPECT_EQ(2, TEXT_count_substrings(aaaa, aa));
  EXPECT_EQ(0, TEXT_count_substrings(aaaa, empty));
  EXPECT_TRUE(TEXT_is_null_text(empty));
  EXPECT_TRUE(TEXT_is_null_text(nullptr));
  int first = -1;
  EXPECT_TRUE(TEXT_is_ascii(aa, &first));
  EXPECT_EQ('a', first);
  EXPECT_FALSE(TEXT_is_ascii(t, &first));
  EXPECT_EQ('a', first);
  TEXT_s* e = T("\xC3\xA9");
  // When the leading character is not ASCII, the out value is set to 0, so a caller does not keep
  // the 'a' of an earlier call.
  EXPECT_FALSE(TEXT_is_ascii(e, &first));
  EXPECT_EQ(0, first);
  // C3 A9 decodes as (0x03 << 6) + 0x29 = 0xE9.
  EXPECT_EQ(0xE9u, TEXT_to_rune(e));
  EXPECT_EQ(0u, TEXT_to_rune(nullptr));
  TEXT_free_list(5, &t, &aaaa, &aa, &empty, &e);
}

TEST_F(Ops1, CountCharactersOfANullTextRaises) {
  EXPECT_EQ(TEXT_err_null_pointer, raised_quietly([] { TEXT_count_characters(nullptr); }));
}

TEST_F(Ops0, SkipCharacters) {
  TEXT_s* t = T("a\xC3\xA9");
  // The text has only two characters, so a skip of 3 stops on the NUL at byte 3 (1 + 2 bytes).
  TEXT_s* end = TEXT_skip_characters(t, 3);
  EXPECT_EQ(reinterpret_cast<char*>(t) + 3, reinterpret_cast<char*>(end));
  TEXT_s* second = TEXT_skip_characters(t, 1);
  EXPECT_EQ(reinterpret_cast<char*>(t) + 1, reinterpret_cast<char*>(second));
  // A backward skip that is too long is cut at the first byte. The walk knows the start by the
  // header pad in front of it, not by a stored length.
  EXPECT_EQ(static_cast<void*>(t), static_cast<void*>(TEXT_skip_characters(second, -5)));
  EXPECT_EQ(static_cast<void*>(second), static_cast<void*>(TEXT_skip_characters(end, -1)));
  EXPECT_EQ(static_cast<void*>(t), static_cast<void*>(TEXT_skip_characters(t, 0)));
  TEXT_free(t);
}

TEST_F(Ops1, SkipBeyondTheStartRaises) {
  TEXT_s* t = T("ab");
  TEXT_s* second = TEXT_skip_characters(t, 1);
  // The walk that level 0 cuts at the start is an error here. Running past the end by bytes has a
  // code of its own.
  EXPECT_EQ(TEXT_err_past_end, raised_quietly([second] { TEXT_skip_characters(second, -5); }));
  EXPECT_EQ(TEXT_err_invalid_operation, raised_quietly([t] { TEXT_skip_bytes(t, 3); }));
  TEXT_free(t);
}

// An object-manager string carries 0xFC as its header pad: walking back stops there too.
TEST_F(Ops0, SkippingBackStopsAtAnObjectManagerString) {
  // The text proper starts at index 3, behind the pad. Going back 5 from index 4 would leave the
  // array, and the two 'z' bytes would show a walk that missed the pad.
  unsigned char om[] = {'z', 'z', 0xFC, 'a', 'b', 0, 0xFC};
  TEXT_s* start = reinterpret_cast<TEXT_s*>(om + 3);
  TEXT_s* b = reinterpret_cast<TEXT_s*>(om + 4);
  EXPECT_EQ(static_cast<void*>(start), static_cast<void*>(TEXT_skip_characters(b, -5)));
  EXPECT_EQ(static_cast<void*>(start), static_cast<void*>(TEXT_skip_bytes(b, -5)));
}

TEST_F(Ops0, SkipBytesIntoACharacterMovesToAStart) {
  TEXT_s* t =
      T("a\xE2\x82\xAC"
        "b");
  char* s = reinterpret_cast<char*>(t);
  // The euro sign fills bytes 1 to 3, so byte 2 is inside it and a forward skip moves on to "b" at
  // byte 4.
  EXPECT_EQ(s + 4, reinterpret_cast<char*>(TEXT_skip_bytes(t, 2)));
  TEXT_s* end = TEXT_skip_bytes(t, 5);
  // Backward the rounding goes the other way: 5 - 3 = 2 is again inside the euro sign, and the
  // result is its first byte, 1.
  EXPECT_EQ(s + 1, reinterpret_cast<char*>(TEXT_skip_bytes(end, -3)));
  // Handing out a pointer into the text changes its trailing pad from the owned value to the
  // pointed-into one.
  EXPECT_EQ(TEXT__PAD_POINTED_INTO, trailing_pad(t));
  // A skip of 9 in a 5-byte text stops on the NUL.
  EXPECT_EQ(s + 5, reinterpret_cast<char*>(TEXT_skip_bytes(t, 9)));
  TEXT_free(t);
}

TEST_F(Ops1, SkipBytesIntoACharacterRaises) {
  TEXT_s* t = T("a\xE2\x82\xAC");
  // Byte 2 is inside the euro sign. Level 1 reports that instead of moving to a neighbouring
  // start.
  EXPECT_EQ(TEXT_err_not_character_start, raised_quietly([t] { TEXT_skip_bytes(t, 2); }));
  TEXT_free(t);
}

TEST_F(Ops0, CuttingNeverSplitsACharacter) {
  TEXT_s* t = T("a\xE2\x82\xAC");
  TEXT_s* r = nullptr;
  // A limit of 2 bytes would keep one byte of the euro sign, so the cut falls back to byte 1. The
  // result is the number of bytes kept.
  EXPECT_EQ(1, TEXT_truncate(&r, t, 2));
  EXPECT_EQ("a", S(r));
  TEXT_free(r);
  EXPECT_EQ(4, TEXT_truncate(&r, t, 10));
  EXPECT_EQ(S(t), S(r));
  TEXT_free(r);
  // r still holds the freed pointer of the call before, so the null check after this proves that
  // the out value is written even when there is no source.
  EXPECT_EQ(0, TEXT_truncate(&r, nullptr, 3));
  EXPECT_EQ(nullptr, r);
  // This one cuts in place. A position beyond the end leaves the 4 bytes alone, while position 3
  // is inside the euro sign and cuts at 1.
  EXPECT_EQ(4, TEXT_null_terminate(t, 7));
  EXPECT_EQ(1, TEXT_null_terminate(t, 3));
  EXPECT_EQ("a", S(t));
  // The pad has to move along with the NUL, or the shortened text would no longer pass as a valid
  // one.
  EXPECT_EQ(TEXT__PAD_OWNED, trailing_pad(t));
  TEXT_free(t);
  t = T("\xC3\xA9t\xC3\xA9");
  // The count here is in characters: é and "t" stay, which is 3 bytes. Asking for 9 afterwards
  // changes nothing.
  TEXT_terminate_chars(t, 2);
  EXPECT_EQ("\xC3\xA9t", S(t));
  TEXT_terminate_chars(t, 9);
  EXPECT_EQ("\xC3\xA9t", S(t));
  TEXT_free(t);
}

TEST_F(Ops1, TruncateOfNothingRaises) {
  TEXT_s* r = nullptr;
  EXPECT_EQ(TEXT_err_invalid_operation, raised_quietly([&] { TEXT_truncate(&r, nullptr, 1); }));
  EXPECT_EQ(ERROR_code_internal, raised_quietly([] { TEXT_terminate_chars(nullptr, -1); }));
}

TEST_F(Ops0, Extracting) {
  TEXT_s* t = T("h\xC3\xA9llo");
  TEXT_s* r = nullptr;
  // Start and count are in characters: this skips "h" and takes é, "l" and "l", 4 bytes in all.
  EXPECT_TRUE(TEXT_extract_characters(&r, t, 1, 3));
  EXPECT_EQ("\xC3\xA9ll", S(r));
  TEXT_free(r);
  // Taking nothing succeeds even from a start beyond the end and gives an empty text, which still
  // has to be freed. Taking one character from there fails.
  EXPECT_TRUE(TEXT_extract_characters(&r, t, 9, 0));
  EXPECT_EQ("", S(r));
  TEXT_free(r);
  EXPECT_FALSE(TEXT_extract_characters(&r, t, 9, 1));
  // Two characters remain from position 3, but five are asked for. The call fails as a whole and
  // leaves null, not a shorter piece.
  EXPECT_FALSE(TEXT_extract_characters(&r, t, 3, 5));
  EXPECT_EQ(nullptr, r);
  TEXT_s* a = TEXT_skip_characters(t, 1);
  TEXT_s* b = TEXT_skip_characters(t, 3);
  // The two pointers may come in either order. The result runs from the earlier one up to, but not
  // including, the later one: characters 1 and 2.
  r = TEXT_extract_between(b, a);
  EXPECT_EQ("\xC3\xA9l", S(r));
  TEXT_free(r);
  TEXT_s* other = T("zz");
  // Pointers into two different texts have nothing between them, so level 0 gives an empty text;
  // level 1 raises.
  r = TEXT_extract_between(a, other);
  EXPECT_EQ("", S(r));
  TEXT_free(r);
  TEXT_free_list(2, &t, &other);
}

TEST_F(Ops1, ExtractingBeyondTheEndNotesFourTimes) {
  TEXT_s* t = T("ab");
  TEXT_s* r = nullptr;
  // Six failing calls but four notes in the log: the note is limited so that a loop cannot flood
  // it.
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(TEXT_extract_characters(&r, t, 5, 1));
  const std::string text = log();
  size_t notes = 0;
  // The two spaces before "string" belong to the logged message; the search finds nothing without
  // them.
  for (size_t at = text.find("The routine is being asked to skip beyond the  string");
       at != std::string::npos;
       at = text.find("The routine is being asked to skip beyond the  string", at + 1))
    ++notes;
  EXPECT_EQ(4u, notes);
  EXPECT_NE(std::string::npos,
            text.find("TEXT_extract_characters being asked to skip beyond the end of the string"));
  TEXT_s* other = T("zz");
  EXPECT_EQ(TEXT_err_invalid_operation, raised_quietly([&] { TEXT_extract_between(t, other); }));
  TEXT_free_list(2, &t, &other);
}

TEST_F(Ops0, StripAndRemove) {
  TEXT_s* t = T(" \t a b \r\n");
  // Stripping works in place and takes blanks, tabs and line ends from both ends; the space
  // between "a" and "b" stays.
  TEXT_strip_spaces(t);
  EXPECT_EQ("a b", S(t));
  TEXT_s* blank = T(" \n ");
  TEXT_strip_spaces(blank);
  EXPECT_EQ("", S(blank));
  // Go on with the returned pointer only: the argument is handed over, which is why the temporary
  // text is not freed here.
  TEXT_s* r = TEXT_remove_ascii_substrings(T("xabyabz"), "ab");
  EXPECT_EQ("xyz", S(r));
  r = TEXT_remove_ascii_substrings(r, "");  // an empty string leaves the text as it is
  EXPECT_EQ("xyz", S(r));
  EXPECT_EQ(nullptr, TEXT_remove_ascii_substrings(nullptr, "a"));
  TEXT_free_list(3, &t, &blank, &r);
}

TEST_F(Ops0, Sets) {
  TEXT_s* t = T("ab,cd");
  TEXT_s* pos = nullptr;
  // pos points into t and is no text of its own, so only t is freed at the end.
  EXPECT_TRUE(TEXT_first_in_set(&pos, t, ",;"));
  EXPECT_EQ(",cd", S(pos));
  EXPECT_FALSE(TEXT_first_in_set(&pos, t, "xyz"));
  EXPECT_EQ(nullptr, pos);
  // A byte above 0x7F in the set makes the search fail at level 0. Level 1 raises for it, as the
  // next test shows.
  EXPECT_FALSE(TEXT_first_in_set(&pos, t, "\xE9"));
  EXPECT_TRUE(TEXT_first_not_in_set(&pos, t, "ab"));
  EXPECT_EQ(",cd", S(pos));
  // No character is in an empty set, so the very first one already qualifies.
  EXPECT_TRUE(TEXT_first_not_in_set(&pos, t, ""));
  EXPECT_EQ(static_cast<void*>(t), static_cast<void*>(pos));
  // Every character of the text is in the set, so there is no position to return.
  EXPECT_FALSE(TEXT_first_not_in_set(&pos, t, "abcd,"));
  TEXT_free(t);
}

TEST_F(Ops1, SetMisuseRaises) {
  TEXT_s* t = T("ab");
  TEXT_s* pos = nullptr;
  EXPECT_EQ(TEXT_err_null_pointer, raised_quietly([&] { TEXT_first_in_set(&pos, t, nullptr); }));
  EXPECT_EQ(TEXT_err_non_ascii_replace,
            raised_quietly([&] { TEXT_first_in_set(&pos, t, "\xE9"); }));
  EXPECT_EQ(TEXT_err_non_ascii_replace,
            raised_quietly([&] { TEXT_first_not_in_set(&pos, t, "\xE9"); }));
  TEXT_free(t);
}

TEST_F(Ops0, FindString) {
  TEXT_s* t = T("one two two");
  TEXT_s* sub = T("two");
  TEXT_s* pos = nullptr;
  // The first of the two matches wins, and the text read from pos runs on to the end of t.
  EXPECT_TRUE(TEXT_find_string(&pos, t, sub));
  EXPECT_EQ("two two", S(pos));
  TEXT_s* upper = T("TWO");
  EXPECT_FALSE(TEXT_find_string(&pos, t, upper));
  EXPECT_TRUE(TEXT_find_string_i(&pos, t, upper));
  EXPECT_EQ("two two", S(pos));
  TEXT_free_list(3, &t, &sub, &upper);
}

// Upper case changes byte lengths (dotless i, 2 bytes, uppers to "I"): the match is placed by
// character, never in the middle of a character.
TEST_F(Ops0, FindStringIgnoringCaseAfterALengthChange) {
  TEXT_s* t = T("\xC4\xB1x");
  TEXT_s* sub = T("X");
  TEXT_s* pos = nullptr;
  ASSERT_TRUE(TEXT_find_string_i(&pos, t, sub));
  // In upper case the text is "IX" with the match at byte 1, which in t is the middle of the
  // dotless i. Counted as character 1 it lands on byte 2.
  EXPECT_EQ(reinterpret_cast<char*>(t) + 2, reinterpret_cast<char*>(pos));
  EXPECT_EQ("x", S(pos));
  TEXT_free_list(2, &t, &sub);
}

TEST_F(Ops0, Comparing) {
  TEXT_s* a = T("abc");
  TEXT_s* b = T("ABC");
  TEXT_s* ab = T("ab");
  EXPECT_TRUE(TEXT_is_equal(nullptr, nullptr));
  EXPECT_FALSE(TEXT_is_equal(a, nullptr));
  EXPECT_FALSE(TEXT_is_equal(a, b));
  EXPECT_TRUE(TEXT_compare_ascii(a, "abc"));
  EXPECT_FALSE(TEXT_compare_ascii(a, "abcd"));
  // Only the first two characters count, so the differing third one does not matter. A text
  // shorter than the count, as on the next line, is no match.
  EXPECT_TRUE(TEXT_compare_ascii_characters(a, "abX", 2));
  EXPECT_FALSE(TEXT_compare_ascii_characters(ab, "abc", 3));
  EXPECT_TRUE(TEXT_compare_i(a, b));
  EXPECT_FALSE(TEXT_compare_i(a, ab));
  EXPECT_TRUE(TEXT_compare_characters_i(a, b, 2));
  EXPECT_TRUE(TEXT_compare_characters_i(a, ab, 0));
  // "ab" ends where "abc" still has a third character, so they differ. Two texts that end together
  // are equal even for a larger count.
  EXPECT_FALSE(TEXT_compare_characters_i(a, ab, 3));
  EXPECT_TRUE(TEXT_compare_characters_i(ab, ab, 5));
  // A null text sorts before every other text, and two nulls are equal.
  EXPECT_EQ(-1, TEXT_strcmp(nullptr, a));
  EXPECT_EQ(1, TEXT_strcmp(a, nullptr));
  EXPECT_EQ(0, TEXT_strcmp(nullptr, nullptr));
  // The order is by character value: 'a' (0x61) comes after 'A' (0x41).
  EXPECT_EQ(1, TEXT_strcmp(a, b));
  EXPECT_EQ(-1, TEXT_strcmp(ab, a));
  EXPECT_EQ(0, TEXT_strcmp_i(a, b));
  EXPECT_EQ(0, TEXT_strncmp(a, ab, 2));
  EXPECT_EQ(1, TEXT_strncmp(a, ab, 3));
  EXPECT_EQ(0, TEXT_strncmp(a, b, 0));
  TEXT_free_list(3, &a, &b, &ab);
}

TEST_F(Ops0, ChangingCaseAndAppending) {
  // The literal is split because a hex escape takes all hex digits that follow: "\x9F" directly
  // before "e" would be read as one number.
  TEXT_s* t =
      T("Stra\xC3\x9F"
        "e \xC4\xB0");  // Straße İ
  // Mapping goes code point by code point, so ß, whose upper case would be two letters, stays as
  // it is.
  TEXT_s* up = TEXT_to_upper(t);
  EXPECT_EQ(
      "STRA\xC3\x9F"
      "E \xC4\xB0",
      S(up));
  // The dotted capital I (C4 B0) becomes a plain "i", so the result can have fewer bytes than its
  // source.
  TEXT_s* low = TEXT_to_lower(t);
  EXPECT_EQ(
      "stra\xC3\x9F"
      "e i",
      S(low));
  EXPECT_EQ(nullptr, TEXT_to_upper(nullptr));
  // The first argument is taken over by the result, so the text made here is not freed on its own.
  // The second stays the caller's.
  TEXT_s* joined = TEXT_append(T("ab"), low);
  EXPECT_EQ(
      "abstra\xC3\x9F"
      "e i",
      S(joined));
  EXPECT_EQ(static_cast<void*>(joined), static_cast<void*>(TEXT_append(joined, nullptr)));
  // With no first text the result is a new copy, freed apart from t.
  TEXT_s* copy = TEXT_append(nullptr, t);
  EXPECT_EQ(S(t), S(copy));
  EXPECT_EQ(nullptr, TEXT_append(nullptr, nullptr));
  // The first character is overwritten in place, here 'S' by 's'. A byte that is not ASCII is
  // refused.
  EXPECT_TRUE(TEXT_replace_ascii(copy, 's'));
  EXPECT_EQ('s', S(copy)[0]);
  EXPECT_FALSE(TEXT_replace_ascii(copy, '\xE9'));
  TEXT_free_list(5, &t, &up, &low, &joined, &copy);
}

TEST_F(Ops0, Numbers) {
  struct Case {
    const char* text;
    // The flag and the value are separate results: "1.2.3" is not valid, yet the 1.2 read so far
    // is returned.
    bool ok;
    double value;
  };
  // The limits are narrower than those of a double: 1E36 and 1E-38 pass, 1E37 and 1E-39 do not.
  // Letters behind the number are tolerated ("12abc"), a second sign or point is not.
  const Case cases[] = {
      {"  -1.5E3", true, -1500.0},
      {"1.2.3", false, 1.2},
      {"E5", false, 0.0},
      {"1+2", false, 1.0},
      {"1E99", false, 1e99},
      {"12abc", true, 12.0},
      {"0.000123", true, 0.000123},
      {"1E37", false, 1e37},
      {"1E36", true, 1e36},
      {"1E-38", true, 1e-38},
      {"1E-39", false, 1e-39},
      {"1E+5.", false, 1e5},
      {"+7", true, 7.0},
      {"", false, 0.0},
      {"-", false, 0.0},
      {"1E9999999999999999", false, HUGE_VAL},
      // The C library reads a lower-case exponent too: what overflows or underflows to zero
      // is no valid number, what stays in range is.
      {"19e009989999999", false, HUGE_VAL},
      {"-2e400", false, -HUGE_VAL},
      {"3e-400", false, 0.0},
      {"0e-400", true, 0.0},
      {"2e5", true, 2e5},
  };
  for (const Case& c : cases) {
    TEXT_s* t = T(c.text);
    // Starting from the opposite of the expected flag makes a call that does not set it fail the
    // test.
    bool ok = !c.ok;
    EXPECT_EQ(c.value, TEXT_validate_double(t, &ok)) << c.text;
    EXPECT_EQ(c.ok, ok) << c.text;
    TEXT_free(t);
  }
  bool ok = true;
  EXPECT_EQ(0.0, TEXT_validate_double(nullptr, &ok));
  EXPECT_FALSE(ok);
  TEXT_s* n = T("42x");
  EXPECT_EQ(42, TEXT_atoi(n));
  EXPECT_EQ(42.0, TEXT_atof(n));
  TEXT_free(n);
  // Beyond an int the nearest int, never a wrapped one.
  const struct {
    const char* text;
    // 4294967338 is 2^32 + 42, so a conversion that wrapped would give a plausible 42 here.
    int value;
  } integers[] = {{"2147483647", INT_MAX},  {"2147483648", INT_MAX},
                  {"-2147483649", INT_MIN}, {"99999999999999999999", INT_MAX},
                  {"4294967338", INT_MAX},  {"-12", -12}};
  for (const auto& row : integers) {
    n = T(row.text);
    EXPECT_EQ(row.value, TEXT_atoi(n)) << row.text;
    TEXT_free(n);
  }
}

TEST_F(Ops0, Lines) {
  TEXT_s* t = T("the quick brown fox");
  TEXT_lines_s lines;
  // "the quick" has 9 characters, and " brown" would make it 15, over the width of 10, so the
  // break falls at the space.
  TEXT_lines_wrap_text(10, t, &lines);
  ASSERT_EQ(2, lines.count);
  EXPECT_EQ("the quick", S(lines.lines[0]));
  EXPECT_EQ("brown fox", S(lines.lines[1]));
  // The array has one entry more than count, and it is null.
  EXPECT_EQ(nullptr, lines.lines[2]);
  TEXT_s* sep = T("|");
  TEXT_s* joined = TEXT_lines_append_text(sep, &lines);
  EXPECT_EQ("the quick|brown fox", S(joined));
  TEXT_lines_s copy;
  // The copy has lines of its own, so each set needs its own free.
  TEXT_copy_lines(&lines, &copy);
  EXPECT_TRUE(TEXT_lines_are_equal(&lines, &copy));
  TEXT_free_lines(&copy);
  TEXT_free_lines(&lines);
  // A word longer than the width is cut: 12 letters give 5, 5 and 2. "kl" and "xy" would fit on
  // one line of 5, but the newline keeps them apart. The spaces at the end add no line.
  TEXT_s* many = T("abcdefghijkl\nxy\t\tz   ");
  TEXT_lines_wrap_text(5, many, &lines);
  ASSERT_EQ(5, lines.count);
  EXPECT_EQ("abcde", S(lines.lines[0]));
  EXPECT_EQ("fghij", S(lines.lines[1]));
  EXPECT_EQ("kl", S(lines.lines[2]));
  EXPECT_EQ("xy", S(lines.lines[3]));
  EXPECT_EQ("z", S(lines.lines[4]));
  TEXT_free_lines(&lines);
  TEXT_s* blank = T("  ");
  // Only blanks give no lines and no array, so there is nothing to free.
  TEXT_lines_wrap_text(5, blank, &lines);
  EXPECT_EQ(0, lines.count);
  EXPECT_EQ(nullptr, lines.lines);
  // A width below 1 has no lines (it used to loop for ever).
  TEXT_lines_wrap_text(0, t, &lines);
  EXPECT_EQ(0, lines.count);
  EXPECT_EQ(nullptr, lines.lines);
  TEXT_lines_wrap_text(-3, t, &lines);
  EXPECT_EQ(0, lines.count);
  TEXT_free_list(5, &t, &sep, &joined, &many, &blank);
}

TEST_F(Ops1, WrapWidthBelowOneRaises) {
  TEXT_s* t = T("abc");
  TEXT_lines_s lines;
  EXPECT_EQ(TEXT_err_invalid_input, raised_quietly([&] { TEXT_lines_wrap_text(0, t, &lines); }));
  TEXT_free(t);
}

TEST_F(Ops0, FormatWithTexts) {
  TEXT_s* ab = T("ab");
  struct Case {
    const char* format;
    const char* want;
  };
  // The precision is the number of characters taken, the width the least number written: "%5.1T"
  // takes "a" and puts four spaces before it.
  const Case cases[] = {{"%-5T|", "ab   |"}, {"%5.1T|", "    a|"}, {"%T", "ab"}};
  for (const Case& c : cases) {
    TEXT_s* r = TEXT_format_string(c.format, ab);
    EXPECT_EQ(c.want, S(r)) << c.format;
    TEXT_free(r);
  }
  TEXT_s* r = TEXT_format_string("100%%");
  EXPECT_EQ("100%", S(r));
  TEXT_free(r);
  TEXT_s* e = T("\xC3\xA9t\xC3\xA9");
  // Each * takes an int before its text, width first and then precision. Both count characters:
  // é-t-é is 5 bytes but 3 characters, so a width of 4 adds one space, and 5 with 2 gives two
  // characters and three spaces.
  r = TEXT_format_string("[%*T] [%-*.*T] %d%%", 4, e, 5, 2, e, 7);
  EXPECT_EQ("[ \xC3\xA9t\xC3\xA9] [\xC3\xA9t   ] 7%", S(r));
  TEXT_free(r);
  r = TEXT_format_string("no directive");
  EXPECT_EQ("no directive", S(r));
  TEXT_free_list(3, &ab, &e, &r);
}

// Every argument is taken at its own width: the walk never slips on 64-bit values.
TEST_F(Ops0, FormatTakesArgumentsByTheirTypes) {
  TEXT_s* t = T("T");
  void* p = reinterpret_cast<void*>(uintptr_t(0x123456789abcULL));
  // The extreme values need all their bits, so a directive that takes too few or too many would
  // spoil its own output or that of a later one. %hhd keeps the low byte: 300 - 256 = 44.
  TEXT_s* r = TEXT_format_string("%p|%ld|%lld|%zu|%e|%s|%hhd|%c|%I64d|%5.2f|%T|%x|%jd|%Lg", p,
                                 LONG_MIN, LLONG_MAX, SIZE_MAX, 1.5, "str", 300, 'c', (long long)-5,
                                 3.14159, t, 255u, intmax_t(-9), 2.5L);
  char want[512];
  // The C library supplies the expected text. It has no %T, so that is a literal T here, and %I64d
  // is written as %lld.
  std::snprintf(want, sizeof want, "%p|%ld|%lld|%zu|%e|%s|%hhd|%c|%lld|%5.2f|T|%x|%jd|%Lg", p,
                LONG_MIN, LLONG_MAX, SIZE_MAX, 1.5, "str", 300, 'c', -5LL, 3.14159, 255u,
                intmax_t(-9), 2.5L);
  EXPECT_EQ(want, S(r));
  TEXT_free(r);
  r = TEXT_format_string("%6000d|", 1);  // wider than the starting buffer
  EXPECT_EQ(6001, TEXT_strlen(r));
  // The number is padded to 6000 characters, so from index 5999 only its digit and the bar are
  // left.
  EXPECT_EQ("1|", S(r).substr(5999));
  TEXT_free(r);
  const std::string wide(9000, 'w');
  r = TEXT_format_string("<%s><%*d>", wide.c_str(), 7000, 3);
  // 9000 letters, a field of 7000 and the four angle brackets.
  EXPECT_EQ(9000u + 7000u + 4u, S(r).size());
  TEXT_free_list(2, &r, &t);
}

// %C and %S take a wide character and a wide string, as the C library does, and the walk stays
// in step behind them.
TEST_F(Ops0, FormatTakesWideCharactersAndStringsByCAndS) {
  // The plain directives behind %C and %S are the real check: "ok", 42 and 7 come out right only
  // if each wide argument was taken at its own size.
  TEXT_s* r = TEXT_format_string("%C|%s|%S|%d|%3C|%-5S|%u", wint_t(L'x'), "ok", L"wide", 42,
                                 wint_t(L'y'), L"ab", 7u);
  EXPECT_EQ("x|ok|wide|42|  y|ab   |7", S(r));
  TEXT_free(r);
}

// What cannot be formatted is refused with the module's error, never dropped with the rest of
// the text behind it.
TEST_F(Ops0, FormatRefusesAWidthOrPrecisionBeyondAnInt) {
  const struct {
    const char* format;
    // The piece of the format that the error message has to name.
    const char* directive;
  } rows[] = {
      {"[%2147483648d]", "%2147483648d"},
      {"[%.2147483648f]", "%.2147483648f"},
      {"[%99999999999999999999s]", "%99999999999999999999s"},
      {"[%2147483648T]", "%2147483648T"},
      {"[%2147483647d]", "%2147483647d"},  // fits an int, but the output would not
  };
  TEXT_s* t = T("t");
  for (const auto& row : rows) {
    std::string message;
    EXPECT_EQ(TEXT_err_invalid_input,
              raised_quietly([&] { TEXT_format_string(row.format, 1, 2.0, "s", t); }, &message))
        << row.format;
    EXPECT_NE(std::string::npos, message.find(row.directive)) << message;
  }
  // A wide character the locale (C here) cannot show is refused the same way.
  EXPECT_EQ(TEXT_err_invalid_input,
            raised_quietly([] { TEXT_format_string("%C.", wint_t(0xE9)); }));
  TEXT_s* r = TEXT_format_string("[%2147483d]", 1);  // large, but formattable
  // The width plus the two brackets.
  EXPECT_EQ(2147483 + 2, TEXT_strlen(r));
  TEXT_free_list(2, &r, &t);
}

}  // namespace
}  // namespace text_test

namespace text_test {
namespace {

// A text of 2^31 "b"s without 2 GB of memory: one piece of the bytes mapped over and over, then
// the NUL and the trailing pad. Only its length is read before a refusal.
class HugeText {
 public:
  // Any step that fails returns early with ok_ still false, and text() then gives null. ok_ is set
  // last, when the bytes, the NUL and the pad are all in place.
  HugeText() {
    const int fd = memfd_create("huge_text", 0);
    if (fd < 0 || ftruncate(fd, long(kPiece)) != 0) return;
    void* fill = mmap(nullptr, kPiece, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (fill == MAP_FAILED) return;
    std::memset(fill, 'b', kPiece);
    munmap(fill, kPiece);
    // The whole range is reserved first, without access. MAP_FIXED below replaces whatever is
    // mapped at its address, so it must only hit addresses that belong to this object.
    region_ = static_cast<char*>(mmap(nullptr, kTotal + kPiece, PROT_NONE,
                                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    if (region_ == MAP_FAILED) {
      region_ = nullptr;
      return;
    }
    // 2^31 / 2^20 = 2048 mappings show the same 1 MiB of memory one after the other.
    for (size_t at = 0; at < kTotal; at += kPiece)
      if (mmap(region_ + at, kPiece, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED)
        return;
    // The mappings keep the memory alive without the descriptor.
    close(fd);
    // The last piece is still the private reservation. It is made writable for the NUL and the
    // pad, while the shared pieces stay read-only.
    mprotect(region_ + kTotal, kPiece, PROT_READ | PROT_WRITE);
    region_[kTotal] = '\0';
    region_[kTotal + 1] = char(TEXT__PAD_OWNED);
    ok_ = true;
  }
  ~HugeText() {
    // One call releases the shared pieces and the tail together, as they lie in one range.
    if (region_ != nullptr) munmap(region_, kTotal + kPiece);
  }
  // No header lies in front of the first byte, so this text must not be freed as a text or walked
  // back from its start.
  TEXT_s* text() const { return ok_ ? reinterpret_cast<TEXT_s*>(region_) : nullptr; }

  // MAP_FIXED needs page-aligned addresses, so the piece must be a multiple of the page size, and
  // kTotal a multiple of the piece.
  static constexpr size_t kPiece = size_t(1) << 20;
  // 2^31 is INT_MAX + 1, the smallest length that no longer fits an int.
  static constexpr size_t kTotal = size_t(1) << 31;

 private:
  char* region_ = nullptr;
  bool ok_ = false;
};

// A joined text longer than a text can be is refused with a code at every checking level; the
// first text stays the caller's.
class AppendBeyondAnInt : public TextTest, public ::testing::WithParamInterface<int> {};

TEST_P(AppendBeyondAnInt, IsRefusedWithACode) {
  start(GetParam());
  HugeText huge;
  ASSERT_NE(nullptr, huge.text()) << "cannot map the long text";
  TEXT_s* dest = T("a");
  EXPECT_EQ(TEXT_err_invalid_operation, raised_quietly([&] { TEXT_append(dest, huge.text()); }));
  EXPECT_EQ("a", S(dest));
  TEXT_free(dest);
}

// The parameter is the checking level; the same body runs at 0 and at 1.
INSTANTIATE_TEST_SUITE_P(Levels, AppendBeyondAnInt, ::testing::Values(0, 1));

// The ASCII character 0 ends a text where it stands: the trailing pad follows it, so the text
// validates and can be freed.
TEST_F(Ops1, AsciiZeroEndsTheTextWhereItStands) {
  TEXT_s* replaced = T("abc");
  // The NUL replaces the "a", so the pad has to be at byte 1 now, not at byte 4 where it was for
  // "abc".
  EXPECT_TRUE(TEXT_replace_ascii(replaced, '\0'));
  TEXT_s* filled = TEXT_init_char('\0', 3);
  for (TEXT_s* t : {replaced, filled}) {
    EXPECT_EQ("", S(t));
    EXPECT_EQ(TEXT__PAD_OWNED, trailing_pad(t));
    EXPECT_TRUE(TEXT_mm_validate_string(t));
    // A result of 0 means that nothing was raised.
    EXPECT_EQ(0, raised_quietly([t] { TEXT_free(t); }));
  }
  EXPECT_EQ(0, TEXT__mm_live_count());
}

// With the trace switch on, every operation validates its text arguments and refuses a damaged
// one with 1510011 and an empty message.
TEST_F(Ops1, WithTheTraceOnEveryOperationRefusesADamagedText) {
  RDEBUG_set_flag("Text_validate", RDEBUG_ON);
  TEXT_mm_validate_freed();  // the token switches the trace on
  ASSERT_TRUE(TEXT__trace);
  // The calls in the table are plain function pointers, so their lambdas cannot capture; they
  // reach the two texts only because these are static.
  static TEXT_s* bad;
  static TEXT_s* good;
  bad = T("abc");
  good = T("b");
  // "abc" fills bytes 0 to 2 and the NUL byte 3, so the pad is byte 4. 0x11 is none of the pad
  // values.
  reinterpret_cast<unsigned char*>(bad)[4] = 0x11;  // the trailing pad
  const struct {
    const char* name;
    void (*call)();
  } rows[] = {
      {"copy", [] { TEXT_copy(bad); }},
      {"to_locale", [] { char* s; TEXT_to_locale(&s, bad); }},
      {"to_locale_sized", [] { char* s; TEXT_to_locale_sized(&s, bad, 2); }},
      {"to_utf16", [] { TEXT_to_utf16(bad); }},
      {"to_utf8", [] { TEXT_to_utf8(bad); }},
      {"strcpy", [] { char b[8]; TEXT_strcpy(b, bad); }},
      {"strncpy", [] { char b[8]; TEXT_strncpy(b, bad, 2); }},
      {"free", [] { TEXT_free(bad); }},
      {"strlen", [] { TEXT_strlen(bad); }},
      {"count_characters", [] { TEXT_count_characters(bad); }},
      {"count_substrings", [] { TEXT_count_substrings(bad, good); }},
      {"count_substrings 2", [] { TEXT_count_substrings(good, bad); }},
      {"is_null_text", [] { TEXT_is_null_text(bad); }},
      {"is_ascii", [] { TEXT_is_ascii(bad, nullptr); }},
      {"skip_bytes", [] { TEXT_skip_bytes(bad, 1); }},
      {"truncate", [] { TEXT_s* r; TEXT_truncate(&r, bad, 1); }},
      {"null_terminate", [] { TEXT_null_terminate(bad, 9); }},
      {"terminate_chars", [] { TEXT_terminate_chars(bad, 9); }},
      {"extract_characters", [] { TEXT_s* r; TEXT_extract_characters(&r, bad, 0, 1); }},
      {"extract_between", [] { TEXT_extract_between(bad, bad); }},
      {"strip_spaces", [] { TEXT_strip_spaces(bad); }},
      {"remove_ascii_substrings", [] { TEXT_remove_ascii_substrings(bad, "x"); }},
      {"first_in_set", [] { TEXT_s* r; TEXT_first_in_set(&r, bad, "b"); }},
      {"first_not_in_set", [] { TEXT_s* r; TEXT_first_not_in_set(&r, bad, "b"); }},
      {"find_string", [] { TEXT_s* r; TEXT_find_string(&r, bad, good); }},
      {"find_string 2", [] { TEXT_s* r; TEXT_find_string(&r, good, bad); }},
      {"find_string_i", [] { TEXT_s* r; TEXT_find_string_i(&r, bad, good); }},
      {"is_equal", [] { TEXT_is_equal(bad, good); }},
      {"is_equal 2", [] { TEXT_is_equal(good, bad); }},
      {"compare_ascii", [] { TEXT_compare_ascii(bad, "abc"); }},
      {"compare_ascii_characters", [] { TEXT_compare_ascii_characters(bad, "abc", 2); }},
      {"compare_i", [] { TEXT_compare_i(good, bad); }},
      {"compare_characters_i", [] { TEXT_compare_characters_i(bad, good, 2); }},
      {"strcmp", [] { TEXT_strcmp(good, bad); }},
      {"strcmp_i", [] { TEXT_strcmp_i(bad, good); }},
      {"strncmp", [] { TEXT_strncmp(bad, good, 2); }},
      {"append", [] { TEXT_append(bad, good); }},
      {"append 2", [] { TEXT_append(TEXT_copy(good), bad); }},
      {"replace_ascii", [] { TEXT_replace_ascii(bad, 'x'); }},
      {"to_lower", [] { TEXT_to_lower(bad); }},
      {"to_upper", [] { TEXT_to_upper(bad); }},
      {"atoi", [] { TEXT_atoi(bad); }},
      {"atof", [] { TEXT_atof(bad); }},
      {"validate_double", [] { bool ok; TEXT_validate_double(bad, &ok); }},
      {"init_lines", [] { TEXT_lines_s l; TEXT_init_lines(1, &bad, &l); }},
      {"lines_are_equal", [] {
         // The lines are put together by hand, because TEXT_init_lines would itself refuse the
         // damaged text.
         TEXT_lines_s l{1, &bad};
         TEXT_lines_are_equal(&l, &l);
       }},
      {"lines_append_text", [] {
         // Here the separator is the damaged text; in the next row it is a line.
         TEXT_lines_s l{1, &good};
         TEXT_lines_append_text(bad, &l);
       }},
      {"lines_append_text 2", [] {
         TEXT_lines_s l{1, &bad};
         TEXT_lines_append_text(good, &l);
       }},
      {"lines_wrap_text", [] { TEXT_lines_s l; TEXT_lines_wrap_text(5, bad, &l); }},
      {"format_string", [] { TEXT_format_string("%T", bad); }},
  };
  for (const auto& row : rows) {
    // The starting value shows that the empty message really came from the error and was not just
    // left over.
    std::string message = "unset";
    EXPECT_EQ(TEXT_err_invalid_structure, raised_quietly(row.call, &message)) << row.name;
    EXPECT_EQ("", message) << row.name;
  }
  // The pad is put back first, since freeing a damaged text is refused too. The bytes are then
  // still "abc", so none of the refused calls wrote to them.
  reinterpret_cast<unsigned char*>(bad)[4] = TEXT__PAD_OWNED;
  EXPECT_EQ("abc", S(bad));
  TEXT_free_list(2, &bad, &good);
}

// Directives are read as the format rules say: flags may follow the width, and a character
// that is no conversion still takes its argument, so later directives stay in step.
TEST_F(Ops0, FormatReadsEveryDirectiveCharacter) {
  TEXT_s* ab = T("ab");
  // The unknown directive is written as it stands but uses up the 1, so %d prints 2.
  TEXT_s* r = TEXT_format_string("%k|%d", 1, 2);
  EXPECT_EQ("%k|2", S(r));
  TEXT_free(r);
  r = TEXT_format_string("[%5-T]", ab);
  EXPECT_EQ("[ab   ]", S(r));
  TEXT_free(r);
  // "%5-d" pads 7 on the right to 5 characters, and "%-+4d" writes the sign first and then fills
  // "+8" up to 4.
  r = TEXT_format_string("[%5-d|%-+4d|%05d|% d]", 7, 8, 9, 3);
  EXPECT_EQ("[7    |+8  |00009| 3]", S(r));
  TEXT_free_list(2, &r, &ab);
}

}  // namespace
}  // namespace text_test
