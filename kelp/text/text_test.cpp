// Texts: creation, freeing, export and the UTF-8 decoder.

#include <cstring>

#include "kelp/sm/sm.h"
#include "kelp/text/text_test_support.h"

namespace text_test {
namespace {

using Text0 = TextLevel0;
using Text1 = TextLevel1;

TEST_F(Text0, DecoderTableAndSwitches) {
  EXPECT_STREQ("An invalid structure pointer was received.", ERROR_decode(1510011));
  EXPECT_STREQ("The ASCII locale does not support 8-bit characters. ", ERROR_decode(1510021));
  // A code without an entry decodes to null, not to a substitute message.
  EXPECT_EQ(nullptr, ERROR_decode(1510009));
  EXPECT_EQ(0, TEXT_ask_locale_index());  // LC_ALL=C
  EXPECT_FALSE(TEXT_is_multibyte_locale());
  EXPECT_TRUE(TEXT_ask_raise_error());
  TEXT_error_raise_error(false);
  EXPECT_FALSE(TEXT_ask_raise_error());
}

TEST_F(Text0, CreateKeepsTheValidStartAtLevelZero) {
  // C3 opens a two-byte character and 28 cannot continue it, so the text ends before C3 and the
  // valid "cd" further on is lost too. The literal is split to show where the bad pair ends.
  TEXT_s* t =
      T("ab\xC3\x28"
        "cd");
  EXPECT_EQ("ab", S(t));
  // A four-byte character is not accepted, so no valid start remains. The result is an empty text,
  // not null, and has to be freed.
  TEXT_s* bad_first = T("\xF0\x9F\x98\x80x");
  EXPECT_EQ("", S(bad_first));
  EXPECT_EQ(nullptr, TEXT_create_string(nullptr));
  EXPECT_NE(std::string::npos, log().find("Warning:The input char pointer is NULL \n"));
  TEXT_s* q = nullptr;
  // Unlike the plain form, the quiet one keeps no valid start: it answers false and gives no text.
  EXPECT_FALSE(TEXT_create_string_quiet(&q, "a\xFF"));
  EXPECT_EQ(nullptr, q);
  EXPECT_TRUE(TEXT_create_string_quiet(&q, "\xC3\xA9t\xC3\xA9"));
  EXPECT_EQ("\xC3\xA9t\xC3\xA9", S(q));
  TEXT_free_list(3, &t, &bad_first, &q);
}

TEST_F(Text1, InvalidInputRaisesAtLevelOne) {
  EXPECT_EQ(TEXT_err_invalid_structure, raised_quietly([] { T("\xF0\x9F\x98\x80"); }));
  EXPECT_EQ(TEXT_err_null_pointer, raised_quietly([] { TEXT_create_string(nullptr); }));
  EXPECT_EQ(TEXT_err_null_pointer, raised_quietly([] {
              TEXT_s* q;
              TEXT_create_string_quiet(&q, nullptr);
            }));
  EXPECT_EQ(TEXT_err_invalid_input, raised_quietly([] { TEXT_init_char('\xE9', 2); }));
  EXPECT_EQ(TEXT_err_invalid_input, raised_quietly([] { TEXT_init_char('x', -1); }));
  // An empty list is an error at this level, unlike a list that holds null variables.
  EXPECT_EQ(TEXT_err_invalid_input, raised_quietly([] { TEXT_free_list(0); }));
}

TEST_F(Text0, InitChar) {
  TEXT_s* empty = TEXT_init_char('x', 0);
  EXPECT_EQ("", S(empty));
  // A byte beyond ASCII becomes "#" at level 0, once for each requested repeat, where level 1
  // raises.
  TEXT_s* hashes = TEXT_init_char('\xE9', 3);
  EXPECT_EQ("###", S(hashes));
  EXPECT_EQ(nullptr, TEXT_init_char('x', -1));
  TEXT_free_list(2, &empty, &hashes);
}

TEST_F(Text0, StrncpyNeverSplitsACharacter) {
  TEXT_s* t = T("a\xC3\xA9");
  char buffer[8];
  std::memset(buffer, 'z', sizeof buffer);
  // The limit is in bytes. "a" takes one and the next character needs two, 3 in all, so with a
  // limit of 2 the copy stops after "a" and returns 1.
  EXPECT_EQ(1, TEXT_strncpy(buffer, t, 2));
  EXPECT_EQ('a', buffer[0]);
  EXPECT_EQ('z', buffer[1]);  // no terminator
  EXPECT_EQ(3, TEXT_strncpy(buffer, t, 10));
  EXPECT_EQ(0, std::memcmp(buffer, "a\xC3\xA9", 3));
  // A null text copies nothing but does write a terminator, unlike the copies above.
  EXPECT_EQ(0, TEXT_strncpy(buffer, nullptr, 3));
  EXPECT_EQ('\0', buffer[0]);
  EXPECT_EQ(0, TEXT_strncpy(buffer, t, -1));
  TEXT_strcpy(buffer, t);
  EXPECT_STREQ("a\xC3\xA9", buffer);
  TEXT_strcpy(buffer, nullptr);
  EXPECT_STREQ("", buffer);
  TEXT_free(t);
}

TEST_F(Text1, FreeingAPointerIntoATextIsRefused) {
  TEXT_s* t = T("abc");
  TEXT_s* p = TEXT_skip_characters(t, 1);
  std::string message;
  // The refusal comes before anything is released, so t stays whole and is still the test's to
  // free.
  EXPECT_EQ(TEXT_err_invalid_structure, raised_quietly([p] { TEXT_free(p); }, &message));
  EXPECT_NE(std::string::npos, message.find("Did you try to free an OM text string"));
  EXPECT_EQ("abc", S(t));
  TEXT_free(t);
}

TEST_F(Text0, FreeingAPointerIntoATextDoesNothingAtLevelZero) {
  TEXT_s* t = T("abc");
  TEXT_free(TEXT_skip_characters(t, 1));
  EXPECT_EQ("abc", S(t));
  TEXT_free(t);
}

TEST_F(Text0, FreeListClearsTheVariables) {
  TEXT_s* a = T("a");
  TEXT_s* b = nullptr;
  // Takes the addresses of the variables, which lets it set them to null. A null text in the list
  // is accepted, and the count must match the number of addresses.
  TEXT_free_list(2, &a, &b);
  EXPECT_EQ(nullptr, a);
  EXPECT_EQ(nullptr, b);
}

TEST_F(Text0, ToLocaleInAsciiGivesHashesAndReportsIt) {
  TEXT_s* t = T("caf\xC3\xA9");
  char* s = nullptr;
  // The answer is 0 when a character had no equivalent. The two bytes of the accented letter give
  // one "#", not two.
  EXPECT_EQ(0, TEXT_to_locale(&s, t));
  EXPECT_STREQ("caf#", s);
  EXPECT_NE(std::string::npos,
            log().find("Warning: The TEXT_p_t could not be translated completely\n"));
  TEXT_free_locale(s);
  // Cut to two characters, the export never reaches the accented letter, so it counts as complete.
  EXPECT_EQ(1, TEXT_to_locale_sized(&s, t, 2));
  EXPECT_STREQ("ca", s);
  TEXT_free_locale(s);
  EXPECT_EQ(1, TEXT_to_locale(&s, nullptr));
  EXPECT_EQ(nullptr, s);
  TEXT_s* empty = T("");
  // An empty text gives an allocated empty string that must be freed, whereas a null text gives
  // null. Both count as complete.
  EXPECT_EQ(1, TEXT_to_locale(&s, empty));
  EXPECT_STREQ("", s);
  TEXT_free_locale(s);
  TEXT_free_list(2, &t, &empty);
}

TEST_F(Text0, InitStringFromTheSessionCodeSet) {
  TEXT_s* t = TEXT_init_string("plain");
  EXPECT_EQ("plain", S(t));
  TEXT_free(t);
  EXPECT_EQ(nullptr, TEXT_init_string(nullptr));
  // ASCII session: an 8-bit byte raises at every level.
  EXPECT_EQ(TEXT_err_ascii_8bit, raised_quietly([] { TEXT_init_string("caf\xE9"); }));
  TEXT_s* q = nullptr;
  // The quiet form answers false yet still hands over a text, with "#" for the bad byte, and the
  // caller must free it.
  EXPECT_FALSE(TEXT_init_string_quiet(&q, "caf\xE9"));
  EXPECT_EQ("caf#", S(q));
  TEXT_free(q);
  EXPECT_TRUE(TEXT_init_string_quiet(&q, nullptr));
  EXPECT_EQ(nullptr, q);
}

TEST_F(Text1, InitStringReportsAnIncompleteConversion) {
  TEXT__session_codeset = 3;  // Shift-JIS: 0x80 has no character
  std::string message;
  EXPECT_EQ(TEXT_err_no_translation, raised_quietly([] { TEXT_init_string("a\x80"); }, &message));
  EXPECT_NE(std::string::npos, message.find(" The instring a\x80  could not be completely"));
  // Put back because the code set is a global and would otherwise carry over into later tests.
  TEXT__session_codeset = 0;
}

// The strict and lenient decoders on every kind of bad character (messages and codes).
TEST_F(Text0, DecoderDropsOrReplacesBadCharacters) {
  struct Case {
    const char* in;
    // Codes expected with the decoder's last argument false (strict) and true (lenient).
    std::vector<unsigned> strict, lenient;
    const char* message;
  };
  // A bad trailing byte drops the lead but keeps the byte itself, so "(" survives, and the lenient
  // form puts "#" for the lead. An unexpected lead is dropped by both forms. C0 AF spells 0
  // shifted left by 6 plus 2F, which is "/", and so is rejected as overlong. E2 82 AC gives 2000 +
  // 80 + 2C = 20AC in hexadecimal.
  const Case cases[] = {
      {"a\xC3(b", {'a', '(', 'b'}, {'a', '#', '(', 'b'}, "Invalid trailing byte 28\n"},
      {"a\x80\x80z", {'a', 'z'}, {'a', 'z'}, "unexpected lead byte 80\n"},
      {"a\xF0\x9F\x98\x80z", {'a', 'z'}, {'a', 'z'}, "unexpected lead byte f0\n"},
      // Overlong forms: dropped, never stored as the NUL or "/" they spell.
      {"a\xC0\x80z", {'a', 'z'}, {'a', '#', 'z'}, "Invalid rune 0\n"},
      {"a\xC0\xAFz", {'a', 'z'}, {'a', '#', 'z'}, "Invalid rune 2f\n"},
      {"a\xE0\x80\xAFz", {'a', 'z'}, {'a', '#', 'z'}, "Invalid rune 2f\n"},
      {"\xE2\x82\xAC", {0x20AC}, {0x20AC}, nullptr},
  };
  for (const Case& c : cases) {
    unsigned out[16];
    int count = -1;
    const bool ok = TEXT__cs_utf8_to_unicode(c.in, out, &count, false);
    EXPECT_EQ(c.message == nullptr, ok) << c.in;
    EXPECT_EQ(c.strict, std::vector<unsigned>(out, out + count)) << c.in;
    // The codes end with a zero that is not part of the count, so the array needs room for one
    // more.
    EXPECT_EQ(0u, out[count]);
    TEXT__cs_utf8_to_unicode(c.in, out, &count, true);
    EXPECT_EQ(c.lenient, std::vector<unsigned>(out, out + count)) << c.in;
    if (c.message != nullptr) {
      EXPECT_NE(std::string::npos, log().find(std::string("Error: ") + c.message)) << c.message;
    }
  }
}

TEST_F(Text0, OverlongFormsDoNotReachTheExportedString) {
  // Creation refuses overlong forms; in a text that was not checked (data pointed into),
  // export must not turn them into "/" or cut at a NUL, and says it dropped them.
  TEXT_s* slash = TEXT__make(
      "a\xC0\xAF"
      "b",
      4);
  // The literal is split because "b" is a hexadecimal digit and would otherwise be read as part of
  // the escape before it. The length of 4 is the bytes a, C0, 80 and b.
  TEXT_s* nul = TEXT__make(
      "a\xC0\x80"
      "b",
      4);
  char* s = nullptr;
  EXPECT_EQ(0, TEXT_to_locale(&s, slash));
  EXPECT_STREQ("ab", s);
  TEXT_free_locale(s);
  TEXT__session_codeset = 21;
  EXPECT_EQ(0, TEXT_to_locale(&s, nul));
  EXPECT_STREQ("ab", s);
  TEXT_free_locale(s);
  TEXT__session_codeset = 0;
  unsigned short* u = TEXT_to_utf16(nul);
  EXPECT_EQ('a', u[0]);
  EXPECT_EQ('b', u[1]);
  EXPECT_EQ(0, u[2]);
  SM_free(u);
  TEXT_free_list(2, &slash, &nul);
}

TEST_F(Text1, StrictDecoderRaisesAtLevelOne) {
  // TEXT__make takes the bytes unchecked, which is how a test at level 1 gets an invalid text at
  // all.
  TEXT_s* t = TEXT__make("a\xC0\xAF", 3);
  // The raise comes out of the conversion, so SM_free is not reached and there is no result to
  // release.
  EXPECT_EQ(TEXT_err_invalid_lead, raised_quietly([t] { SM_free(TEXT_to_utf16(t)); }));
  MACH__checking_level = 0;  // the text is invalid: freeing it at level 1 raises
  TEXT_free(t);
  MACH__checking_level = 1;
  unsigned out[8];
  EXPECT_EQ(TEXT_err_lead_too_long,
            raised_quietly([&] { TEXT__cs_utf8_to_unicode("\xF8z", out, nullptr, false); }));
  // The lenient form notes instead.
  EXPECT_FALSE(TEXT__cs_utf8_to_unicode("\xF8z", out, nullptr, true));
}

TEST_F(Text0, EncodingStopsBeyondTheBmp) {
  unsigned codes[] = {'a', 0x10000, 'b', 0};
  TEXT_s* t = nullptr;
  // 10000 hexadecimal is the first code past the three-byte forms, which end at FFFF. The text is
  // cut there, so the "b" after it is lost although it could be encoded.
  EXPECT_EQ(1, TEXT_cs_unicode_to_utf8(codes, &t));
  EXPECT_EQ("a", S(t));
  EXPECT_NE(std::string::npos, log().find("Error: unexpected unicode character 10000\n"));
  TEXT_free(t);
}

TEST_F(Text1, EncodingBeyondTheBmpRaisesAtLevelOne) {
  unsigned codes[] = {'a', 0x10000, 0};
  TEXT_s* t = nullptr;
  EXPECT_EQ(TEXT_err_lead_too_long, raised_quietly([&] { TEXT_cs_unicode_to_utf8(codes, &t); }));
  // The text begun before the bad code must have been released by the raising call, since t never
  // received it.
  EXPECT_TRUE(TEXT_mm_validate_freed());  // nothing left behind
}

TEST_F(Text0, Utf16AgreesWithIconv) {
  const std::string text = "A\xC3\xA9\xE2\x82\xAC\xE4\xB8\x80z";
  TEXT_s* t = T(text.c_str());
  unsigned short* u = TEXT_to_utf16(t);
  bool ok = false;
  const std::string want = run_iconv("UTF-8", "UTF-16LE", text, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(want.size() / 2, 5u);
  for (size_t i = 0; i < 5; ++i) {
    // The low byte comes first in UTF-16LE: AC 20 gives AC + 2000 = 20AC in hexadecimal. iconv
    // writes no byte order mark for this encoding, so the five characters are exactly ten bytes.
    const unsigned expected =
        static_cast<unsigned char>(want[2 * i]) | static_cast<unsigned char>(want[2 * i + 1]) << 8;
    EXPECT_EQ(expected, u[i]) << i;
  }
  EXPECT_EQ(0, u[5]);
  EXPECT_TRUE(SM_is_transient(u));
  SM_free(u);
  EXPECT_EQ(nullptr, TEXT_to_utf16(nullptr));
  TEXT_free(t);
}

TEST_F(Text0, CopyAndFreeLines) {
  TEXT_s* a = T("x");
  TEXT_s* c = TEXT_copy(a);
  EXPECT_NE(static_cast<void*>(a), static_cast<void*>(c));
  EXPECT_EQ("x", S(c));
  EXPECT_EQ(nullptr, TEXT_copy(nullptr));
  const TEXT_s* const texts[] = {a, c};
  TEXT_lines_s lines;
  TEXT_init_lines(2, texts, &lines);
  // Releases the list and resets it. The texts it was made from stay with the test, which frees
  // them below.
  TEXT_free_lines(&lines);
  EXPECT_EQ(0, lines.count);
  EXPECT_EQ(nullptr, lines.lines);
  TEXT_free_list(2, &a, &c);
}

}  // namespace
}  // namespace text_test

namespace text_test {
namespace {

// An overlong form (C0 80 is NUL, C0 AF is "/", E0 80 80 NUL again) is invalid UTF-8 to every
// reader of the module: creation refuses it, counting stops at it, and no conversion that drops
// it answers complete. The shortest forms at the same boundaries stay valid.
constexpr char overlong[] =
    "a\xC0\x80"
    "b\xC0\xAF"
    "c\xE0\x80\x80"
    "d\xE0\x9F\xBF";

TEST_F(Text0, OverlongFormsAreInvalidUtf8EverywhereAtLevelZero) {
  TEXT_s* created = T(overlong);
  EXPECT_EQ("a", S(created));  // the valid start, as for any invalid UTF-8
  TEXT_s* quiet = nullptr;
  EXPECT_FALSE(TEXT_create_string_quiet(&quiet, overlong));
  EXPECT_EQ(nullptr, quiet);
  // 80 and 800 hexadecimal, the lowest codes that need two and three bytes: one less in either
  // case would be overlong.
  TEXT_s* shortest = T("\xC2\x80\xE0\xA0\x80");
  EXPECT_EQ(2, TEXT_count_characters(shortest));

  // The bytes as a text that was not checked at its creation (data pointed into).
  TEXT_s* raw = TEXT__make(overlong, std::strlen(overlong));
  int count = -1;
  // The count is set even when the answer is false, and covers the valid characters before the
  // first bad one, here just "a".
  EXPECT_FALSE(TEXT__validate_and_count(raw, &count));
  EXPECT_EQ(1, count);
  EXPECT_EQ(1, TEXT_count_characters(raw));
  bool complete = true;
  // Decoding goes on past each bad form where counting stops, so all four letters come out. The
  // last form, E0 9F BF, spells 7FF, which fits in two bytes.
  EXPECT_EQ((std::vector<unsigned>{'a', 'b', 'c', 'd', 0}), TEXT__decode(raw, &complete));
  EXPECT_FALSE(complete);
  // Read one by one, a byte that starts no valid character is itself.
  EXPECT_EQ(0xC0u, TEXT__runes(raw)[1]);
  char* locale = nullptr;
  EXPECT_EQ(0, TEXT_to_locale(&locale, raw));
  EXPECT_STREQ("abcd", locale);
  TEXT_free_locale(locale);
  int status = 0;
  char* utf8 = TEXT_cs_convert_to_codeset(raw, 64, TEXT_CODESET_UTF8, &status);
  // The status reports the dropped characters even though source and target are both UTF-8, so
  // equal encodings do not excuse an invalid text.
  EXPECT_NE(0, status);
  EXPECT_STREQ("abcd", utf8);
  SM_free(utf8);
  unsigned short* utf16 = TEXT_to_utf16(raw);
  EXPECT_EQ((std::vector<unsigned short>{'a', 'b', 'c', 'd', 0}),
            std::vector<unsigned short>(utf16, utf16 + 5));
  SM_free(utf16);
  TEXT_free_list(3, &created, &shortest, &raw);
}

TEST_F(Text1, OverlongFormsAreRefusedAtCreationAtLevelOne) {
  for (const char* bytes : {"a\xC0\x80", "\xC0\xAF", "x\xE0\x80\x80y", "\xE0\x9F\xBF"})
    EXPECT_EQ(TEXT_err_invalid_structure, raised_quietly([&] { T(bytes); })) << bytes;
  TEXT_s* raw = TEXT__make(overlong, std::strlen(overlong));
  EXPECT_EQ(TEXT_err_invalid_structure, raised_quietly([&] { TEXT_count_characters(raw); }));
  // The same bytes raise a different code here than in counting, because the decoder reports the
  // lead byte and not the text as a whole.
  EXPECT_EQ(TEXT_err_invalid_lead, raised_quietly([&] { TEXT_to_utf16(raw); }));
  // Freeing checks the text at level 1: the unchecked one goes at level 0.
  EXPECT_EQ(TEXT_err_invalid_structure, raised_quietly([&] { TEXT_free(raw); }));
  MACH__checking_level = 0;
  TEXT_free(raw);
}

}  // namespace
}  // namespace text_test
