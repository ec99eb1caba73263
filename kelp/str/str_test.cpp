/*
 * Checks the string module against independent answers (the C library's formatter, strcasecmp,
 * fnmatch, a reference matcher, and hash vectors kept in a text file) and against hand-written
 * rows for the edge cases. The formatter tests change the checking level and the assertion
 * handler, which outlive a test, so their fixture puts both back. Tests that receive new strings
 * run with the storage manager started and free what they get. The random tests use fixed seeds,
 * so a failure comes back with the same input.
 */
#include "kelp/str/str.h"

#include <fnmatch.h>
#include <gtest/gtest.h>
#include <strings.h>

#include <cctype>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "kelp/str/str_test_reference.h"

namespace {

// ---- Bounded formatting ----

class StrFormat : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so a raised checking level or an installed handler cannot
  // change how the next test's cut output is reported.
  void TearDown() override {
    MACH__checking_level = 0;
    ERROR_set_assertion_handler(nullptr);
  }
};

// Declared apart from its definition because GCC takes a trailing attribute only on a declaration.
// With it the compiler checks the arguments from the fourth on against the format, the third.
int quiet(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int quiet(char* buffer, size_t size, const char* format, ...) {
  // STR__vsnprintf_quiet takes only a va_list, so the variable arguments are packed here. The
  // result waits in a local because va_end has to run before the return.
  va_list args;
  va_start(args, format);
  const int needed = STR__vsnprintf_quiet(buffer, size, format, args);
  va_end(args);
  return needed;
}

// glibc's own answer, for comparison.
int libc(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Takes the same parameters as STR_snprintf, so the two lambdas of a table row can differ in
// nothing but the function they call.
int libc(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int needed = std::vsnprintf(buffer, size, format, args);
  va_end(args);
  return needed;
}

TEST_F(StrFormat, AgreesWithTheCLibraryForEverySize) {
  // Each row formats one fixed argument list; the sizes cover nothing, one byte, one short,
  // the exact fit and plenty.
  struct Row {
    const char* name;
    // Lambdas without captures convert to these plain function pointers. Each call builds its
    // argument list afresh, which matters because a va_list cannot be walked twice.
    int (*ours)(char*, size_t);
    int (*theirs)(char*, size_t);
  };
  // Both lambdas of a row must carry the same format and arguments, or the comparison means
  // nothing. The first row gives "-42|    7|ff  |10", 17 characters, so it runs with sizes 0, 1,
  // 17, 18 and 200: 17 loses the last character to the terminator and 18 fits exactly.
  const Row rows[] = {
      {"ints",
       [](char* b, size_t n) { return STR_snprintf(b, n, "%d|%5d|%-4x|%o", -42, 7, 255, 8); },
       [](char* b, size_t n) { return libc(b, n, "%d|%5d|%-4x|%o", -42, 7, 255, 8); }},
      {"strings",
       [](char* b, size_t n) { return STR_snprintf(b, n, "[%s] [%.2s] [%6s]", "abc", "xyz", "r"); },
       [](char* b, size_t n) { return libc(b, n, "[%s] [%.2s] [%6s]", "abc", "xyz", "r"); }},
      {"reals",
       [](char* b, size_t n) { return STR_snprintf(b, n, "%f %.3e %g %%", 3.25, 1e-7, 0.5); },
       [](char* b, size_t n) { return libc(b, n, "%f %.3e %g %%", 3.25, 1e-7, 0.5); }},
      {"longs",
       [](char* b, size_t n) { return STR_snprintf(b, n, "%lld %lu %c", -1LL << 40, 5UL, 'q'); },
       [](char* b, size_t n) { return libc(b, n, "%lld %lu %c", -1LL << 40, 5UL, 'q'); }},
      {"empty", [](char* b, size_t n) { return STR_snprintf(b, n, "%s", ""); },
       [](char* b, size_t n) { return libc(b, n, "%s", ""); }},
  };
  for (const Row& row : rows) {
    const int length = row.theirs(nullptr, 0);
    // A negative length turned into size_t would become a huge size for the 256-byte buffers
    // below, so the test stops here instead.
    ASSERT_GT(length, -1) << row.name;
    const size_t sizes[] = {0, 1, size_t(length), size_t(length) + 1, 200};
    for (size_t size : sizes) {
      SCOPED_TRACE(std::string(row.name) + " size " + std::to_string(size));
      // Both buffers start with the same filler and must stay larger than the largest size, 200.
      // Comparing them as std::string covers all 256 bytes, including those after the terminator,
      // where a C string comparison would stop.
      std::string ours(256, 'x');
      std::string theirs(256, 'x');
      EXPECT_EQ(row.theirs(theirs.data(), size), row.ours(ours.data(), size));
      EXPECT_EQ(theirs, ours);  // the same bytes written, and none past size
    }
  }
}

TEST_F(StrFormat, CutsTerminatesAndReturnsTheNeededLength) {
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  // Size 4 leaves room for three characters and the terminator at index 3, so index 4 must still
  // hold the filler. The result is the 6 characters of the whole text, not the 3 that were
  // written.
  EXPECT_EQ(6, STR_snprintf(buffer, 4, "%s", "abcdef"));
  EXPECT_STREQ("abc", buffer);
  EXPECT_EQ('x', buffer[4]);  // nothing written past size

  EXPECT_EQ(3, STR_snprintf(buffer, 4, "%s", "abc"));  // exact fit
  EXPECT_STREQ("abc", buffer);

  // With one byte there is room for the terminator only, yet the result is still the full 6.
  EXPECT_EQ(6, STR_snprintf(buffer, 1, "%s", "abcdef"));
  EXPECT_STREQ("", buffer);
}

TEST_F(StrFormat, NullBufferOrSizeZeroOnlyMeasures) {
  // 11 is five digits, the dash and five letters. The next call shows that a NULL buffer measures
  // even when the size given with it is not 0.
  EXPECT_EQ(11, STR_snprintf(nullptr, 0, "%d-%s", 12345, "abcde"));
  EXPECT_EQ(11, STR_snprintf(nullptr, 64, "%d-%s", 12345, "abcde"));
  char untouched[4] = {'q', 'q', 'q', '\0'};
  MACH__checking_level = 1;  // no truncation report for a measurement
  EXPECT_EQ(6, STR_snprintf(untouched, 0, "%s", "abcdef"));
  EXPECT_STREQ("qqq", untouched);
  // Longer than the scratch buffer of the call: the length is still the full one.
  const std::string long_text(5000, 'a');
  EXPECT_EQ(5000, STR_snprintf(nullptr, 0, "%s", long_text.c_str()));
}

// No format attribute: lets a test hand over a NULL format.
int unchecked(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int needed = STR_vsnprintf(buffer, size, format, args);
  va_end(args);
  return needed;
}

TEST_F(StrFormat, NullFormatGivesEmptyOutput) {
  // Starts out filled, so the empty string found afterwards proves that the terminator was
  // written.
  char buffer[4] = "zzz";
  EXPECT_EQ(0, unchecked(buffer, sizeof buffer, nullptr));
  EXPECT_STREQ("", buffer);
}

TEST_F(StrFormat, FormatErrorIsNegativeAndTerminated) {
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  // A wide character that the C locale cannot convert.
  EXPECT_LT(STR_snprintf(buffer, sizeof buffer, "ab%ls", L"\x100"), 0);
  // Looks for a terminator anywhere in the 8 bytes, because how much of "ab" remains after a
  // conversion error is left open here.
  EXPECT_NE(nullptr, std::memchr(buffer, '\0', sizeof buffer));
}

TEST_F(StrFormat, TruncationIsAnAssertionFailureWhenChecking) {
  MACH__checking_level = 1;
  // Declared outside the try block so that its contents can still be checked after the exception
  // has left STR_snprintf.
  char buffer[4];
  try {
    STR_snprintf(buffer, sizeof buffer, "%s", "abcdef");
    // Reached only when the call above returns normally; without it a missing report would pass
    // unnoticed.
    FAIL() << "no assertion failure";
  } catch (Kez::Error::Exception& ex) {
    EXPECT_EQ(65, ex.askCode());
    // The required size counts the terminator: 6 characters and 1 make 7, while the function's own
    // result would be 6. The exception's text has the prefix "Assertion failed: ", which the text
    // given to a handler lacks.
    EXPECT_STREQ(
        "Assertion failed: Formatted string is truncated: 4 byte buffer provided, 7 byte buffer "
        "required\n",
        ex.askSyslogMessage());
  }
  EXPECT_STREQ("abc", buffer);  // the output is cut before the report

  EXPECT_EQ(3, STR_snprintf(buffer, sizeof buffer, "%s", "abc"));  // a fit is no failure
}

std::vector<std::string> assertion_texts;
// Stands in for the default reaction: it records the text and returns false, after which the
// formatting call carries on and gives its usual result instead of raising an error.
bool let_pass(const char*, int, const char* text) {
  assertion_texts.emplace_back(text);
  return false;
}

TEST_F(StrFormat, TruncationReachesTheAssertionHandler) {
  MACH__checking_level = 1;
  ERROR_set_assertion_handler(let_pass);
  char buffer[4];
  EXPECT_EQ(6, STR_snprintf(buffer, sizeof buffer, "%s", "abcdef"));
  EXPECT_STREQ("abc", buffer);
  ASSERT_EQ(1u, assertion_texts.size());
  EXPECT_EQ("Formatted string is truncated: 4 byte buffer provided, 7 byte buffer required\n",
            assertion_texts[0]);
  MACH__checking_level = 0;
  EXPECT_EQ(6, STR_snprintf(buffer, sizeof buffer, "%s", "abcdef"));
  // The count is still 1 from the first call, so the second cut, made at level 0, added no text.
  EXPECT_EQ(1u, assertion_texts.size());  // nothing reported without checking
}

TEST_F(StrFormat, QuietFormNeverReports) {
  // Uses a level above the one at which STR_snprintf reports, so a report from the quiet form
  // would surface here as an exception.
  MACH__checking_level = 2;
  char buffer[4];
  EXPECT_EQ(6, quiet(buffer, sizeof buffer, "%s", "abcdef"));
  EXPECT_STREQ("abc", buffer);
}

TEST(StrInit, ProbeFindsTheC99RuleAndTablesFollowTheLocale) {
  STR_init_module();
  EXPECT_TRUE(STR__ask_c99());
  // The range 0 to 255 is also what std::tolower and std::toupper are defined for, apart from EOF;
  // a negative char passed to them would be undefined.
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(std::tolower(b), STR_tolower(b)) << b;
    EXPECT_EQ(std::toupper(b), STR_toupper(b)) << b;
  }
  // 'A' - 256 is -191, which becomes 65 again as an unsigned char and so finds the entry of 'A'.
  EXPECT_EQ('a', STR_tolower('A' - 256));  // a char argument counts as its byte
  // A UTF-8 locale folds no single byte above 127 either; the tables are rebuilt from it.
  if (std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr) {
    STR_init_module();
    for (int b = 0; b < 256; ++b) EXPECT_EQ(std::toupper(b), STR_toupper(b)) << b;
    // Puts the process's character type back for later tests, among them any that count on the C
    // locale failing to convert a wide character. The tables stay as C.UTF-8 built them, which by
    // the note above gives the same folding.
    std::setlocale(LC_CTYPE, "C");
  }
}

TEST(StrInit, HexTables) {
  EXPECT_STREQ("0123456789abcdef", STR_hex_digits);
  for (int b = 0; b < 256; ++b) {
    // strchr would find the terminator when asked for byte 0 and give index 16, so 0 is handled
    // apart. The digits are lower case only, so the values expected for 'A' to 'F' are 0 as well.
    const char* at = b == 0 ? nullptr : std::strchr(STR_hex_digits, b);
    const int expected = at == nullptr ? 0 : int(at - STR_hex_digits);
    EXPECT_EQ(expected, STR_hex_digit_values[b]) << b;
  }
}

// ---- Comparisons ----

int sign(int v) { return (v > 0) - (v < 0); }

TEST(StrCompare, SignRules) {
  struct Row {
    const char* a;
    const char* b;
    // Both expected values are signs, since only the sign of these results is promised in general.
    int compare_i;
    int leaf_i;
  };
  const Row rows[] = {
      {"abc", "ABC", 0, 0},
      {"abc", "ab", 1, 1},
      {"ab", "abc", -1, -1},
      {"", "", 0, 0},
      {"", "a", -1, -1},
      {"a_", "A^", 1, 1},      // '_' (0x5F) is above '^' (0x5E) once both are upper case
      {"\xe9", "a", -1, -1},   // bytes 0x80 and above are negative: before ASCII
      {"a\xe9", "a", -1, -1},  // and so is a longer string that goes on with one
      {"\xe9", "\xe8", 1, 1},
      {"%UL=abc", "%UL=ABC", 0, 1},  // leaf names keep their case
      {"%UL=ABC", "%UL=abc", 0, -1},
      {"%UL=\xe9", "%UL=a", -1, 1},  // and compare as unsigned bytes
      {"%UL=abc", "abc", -1, -1},    // '%' sorts before 'A'; only one is a leaf name
      {"%ul=abc", "%UL=ABC", 0, 0},  // the prefix itself is case-sensitive
      {nullptr, nullptr, 0, 0},
      {nullptr, "", -1, -1},
      {"", nullptr, 1, 1},
  };
  for (const Row& r : rows) {
    // Building a std::string from a NULL pointer is undefined, so the trace names the NULL rows
    // itself. The strncmp calls below need the same guard.
    SCOPED_TRACE(std::string(r.a ? r.a : "(null)") + " vs " + (r.b ? r.b : "(null)"));
    EXPECT_EQ(r.compare_i, sign(STR_compare_i(r.a, r.b)));
    EXPECT_EQ(r.leaf_i, sign(STR_compare_leaf_i(r.a, r.b)));
    const bool both_leaf = r.a != nullptr && r.b != nullptr && std::strncmp(r.a, "%UL=", 4) == 0 &&
                           std::strncmp(r.b, "%UL=", 4) == 0;
    if (both_leaf) {
      // When both names have the prefix the result itself is fixed, so it is compared without
      // sign().
      EXPECT_EQ(r.leaf_i, STR_compare_leaf_i(r.a, r.b));  // exactly -1, 0 or 1
    }
  }
}

// strcasecmp folds to lower case and these comparisons to upper case, so the six characters
// between 'Z' and 'a' ([\]^_`) sort differently against letters; every other character agrees.
TEST(StrCompare, SignAgreesWithStrcasecmpOnAscii) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> len(0, 6);
  // Holds none of the six characters between 'Z' and 'a'. '@' lies below the letters of both cases
  // and '{' and '~' above them, so folding up or down gives the same order.
  const std::string alphabet = "aAbBzZ09 ~!{@";
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  auto random_string = [&] {
    std::string s(size_t(len(rng)), ' ');
    for (char& c : s) c = alphabet[pick(rng)];
    return s;
  };
  for (int i = 0; i < 5000; ++i) {
    const std::string a = random_string();
    const std::string b = random_string();
    ASSERT_EQ(sign(strcasecmp(a.c_str(), b.c_str())), sign(STR_compare_i(a.c_str(), b.c_str())))
        << a << " vs " << b;
    // The strings have at most 6 bytes, so the bounds run from comparing nothing to past the end
    // of both.
    for (int n = 0; n < 8; ++n)
      ASSERT_EQ(sign(strncasecmp(a.c_str(), b.c_str(), size_t(n))),
                sign(STR_ncompare_i(a.c_str(), b.c_str(), n)))
          << a << " vs " << b << " n " << n;
  }
}

TEST(StrCompare, BoundedForms) {
  struct Row {
    const char* a;
    const char* b;
    int n;
    int expected;
  };
  // These rows pin exact values, not signs. When both strings still have a byte the difference is
  // signed: 0xe9 counts as -23, and -23 - 65 gives -88. When one string has ended, the other's
  // byte counts unsigned: 0xe9 gives 233, or -233 if it belongs to b.
  const Row rows[] = {
      {"abc", "abd", 2, 0},
      {"abc", "abd", 3, 'C' - 'D'},
      {"ab", "abc", 5, -'C'},     // a ends first: minus b's upper-cased byte
      {"abc", "ab", 5, 'C'},      // b ends first: a's upper-cased byte
      {"ab\xe9", "ab", 5, 0xe9},  // taken unsigned there
      {"ab", "ab\xe9", 5, -0xe9},
      {"\xe9", "a", 1, int(static_cast<signed char>(0xe9)) - 'A'},  // a difference is signed
      {"abc", "xyz", 0, 0},
      {"abc", "xyz", -3, 0},
  };
  for (const Row& r : rows)
    EXPECT_EQ(r.expected, STR_ncompare_i(r.a, r.b, r.n)) << r.a << r.b << r.n;

  // The fifth byte is the first after the prefix, so 'a' against 'A' decides under strncmp. With n
  // 4 only the equal prefixes are compared.
  EXPECT_GT(STR_ncompare_leaf_i("%UL=abc", "%UL=ABC", 5), 0);  // strncmp
  EXPECT_EQ(0, STR_ncompare_leaf_i("%UL=abc", "%UL=ABC", 4));  // 4 or less: case-insensitive
  EXPECT_EQ(0, STR_ncompare_leaf_i("abc", "ABC", 9));
  // Seven bytes cover "%UL=abc" and stop just before the X and the Y.
  EXPECT_EQ(0, STR_ncompare_leaf_i("%UL=abcX", "%UL=abcY", 7));
}

// ---- Wildcards ----

TEST(StrWildcard, CasesOfTheDesign) {
  struct Row {
    const char* pattern;
    const char* string;
    bool match;
  };
  // Backslashes are doubled for C++: "a\\*c" is the pattern a\*c, which matches a literal star
  // only. A pattern ending in a lone escape fails even against a string that ends in a backslash.
  const Row rows[] = {
      {"a*c", "abbc", true},  {"a*c", "ac", true},     {"a?c", "ac", false},
      {"a\\*c", "a*c", true}, {"a\\*c", "abc", false}, {"a\\*c", "ac", false},
      {"*", "", true},        {"*", "anything", true}, {"**", "", true},
      {"", "", true},         {"", "a", false},        {"a\\", "a", false},
      {"a\\", "a\\", false},  {"*\\", "x\\", false},   {"\\", "", false},
      {"a*b*", "ab", true},   {"?", "", false},        {"a\\\\b", "a\\b", true},
      {"*a", "bba", true},    {"*a", "bab", false},    {"a*a*a*b", "aaaaaaaab", true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.match, STR_compare_wildcard('\\', '*', '?', r.pattern, r.string))
        << r.pattern << " / " << r.string;
    // The reference matcher goes through the same table, so the random tests below compare with
    // something that has itself met these expected answers.
    EXPECT_EQ(r.match, strtest::reference_wildcard('\\', '*', '?', r.pattern, r.string, false))
        << r.pattern << " / " << r.string;
  }
  // Other wildcard characters, and no escape.
  EXPECT_TRUE(STR_compare_wildcard('\0', '%', '_', "a%_", "abc"));
  // With NUL as the escape character a backslash is an ordinary character, so it must appear in
  // the string and the % after it is still a wildcard.
  EXPECT_TRUE(STR_compare_wildcard('\0', '%', '_', "a\\%", "a\\bc"));
  EXPECT_FALSE(STR_compare_wildcard('\0', '%', '_', "a*", "abc"));
  EXPECT_TRUE(STR_compare_wildcard('!', '*', '?', "!*!?", "*?"));
  EXPECT_FALSE(STR_compare_wildcard('\\', '*', '?', nullptr, "a"));
  EXPECT_FALSE(STR_compare_wildcard('\\', '*', '?', "*", nullptr));
  // Case: only the _i form folds, and an escaped character folds too.
  EXPECT_FALSE(STR_compare_wildcard('\\', '*', '?', "A*c", "abC"));
  EXPECT_TRUE(STR_compare_wildcard_i('\\', '*', '?', "A*c", "abC"));
  EXPECT_TRUE(STR_compare_wildcard_i('\\', '*', '?', "\\A", "a"));
  // Backtracking stays linear in the stars: this would take ages tried split by split.
  const std::string many_stars = "*a*a*a*a*a*a*a*a*a*a*a*a*b";
  // Contains no 'b', so every star's choices end in a mismatch; adding one 'b' at the end turns
  // the same search into a match.
  const std::string long_string(2000, 'a');
  EXPECT_FALSE(STR_compare_wildcard('\\', '*', '?', many_stars.c_str(), long_string.c_str()));
  EXPECT_TRUE(
      STR_compare_wildcard('\\', '*', '?', many_stars.c_str(), (long_string + "b").c_str()));
}

// A lone escape at the end is the one place fnmatch and the design may part.
bool ends_in_lone_escape(const std::string& p) {
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '\\') {
      if (i + 1 == p.size()) return true;
      i += 2;
    } else {
      ++i;
    }
  }
  return false;
}

TEST(StrWildcard, RandomAgainstReferenceAndFnmatch) {
  std::mt19937 rng(20240601);
  const std::string pattern_alphabet = "ab*?\\";
  const std::string string_alphabet = "ab*";
  std::uniform_int_distribution<int> plen(0, 8);
  std::uniform_int_distribution<int> slen(0, 9);
  // Counts the patterns that fnmatch could judge, so the check after the loop fails if the filter
  // ever drops half of the 40000 or more.
  int compared_with_fnmatch = 0;
  for (int i = 0; i < 40000; ++i) {
    std::string p(size_t(plen(rng)), ' ');
    for (char& c : p) c = pattern_alphabet[rng() % pattern_alphabet.size()];
    std::string s(size_t(slen(rng)), ' ');
    for (char& c : s) c = string_alphabet[rng() % string_alphabet.size()];
    const bool ours = STR_compare_wildcard('\\', '*', '?', p.c_str(), s.c_str());
    ASSERT_EQ(strtest::reference_wildcard('\\', '*', '?', p.c_str(), s.c_str(), false), ours)
        << p << " / " << s;
    if (!ends_in_lone_escape(p)) {
      // With flags 0 fnmatch gives '/' and a leading '.' no special meaning and takes a backslash
      // as the escape, as the call above does. '[' must stay out of the pattern alphabet, because
      // fnmatch would read it as the start of a set.
      ASSERT_EQ(fnmatch(p.c_str(), s.c_str(), 0) == 0, ours) << p << " / " << s;
      ++compared_with_fnmatch;
    }
  }
  EXPECT_GT(compared_with_fnmatch, 20000);
}

TEST(StrWildcard, FoldedFormAgainstCasefold) {
  std::mt19937 rng(99);
  const std::string pattern_alphabet = "aAbB*?\\";
  const std::string string_alphabet = "aAbB*";
  for (int i = 0; i < 20000; ++i) {
    std::string p(rng() % 8, ' ');
    for (char& c : p) c = pattern_alphabet[rng() % pattern_alphabet.size()];
    std::string s(rng() % 9, ' ');
    for (char& c : s) c = string_alphabet[rng() % string_alphabet.size()];
    const bool ours = STR_compare_wildcard_i('\\', '*', '?', p.c_str(), s.c_str());
    ASSERT_EQ(strtest::reference_wildcard('\\', '*', '?', p.c_str(), s.c_str(), true), ours)
        << p << " / " << s;
    if (!ends_in_lone_escape(p)) {
      // FNM_CASEFOLD is a GNU extension, the counterpart of the _i form; the reference gets the
      // same request through its last argument.
      ASSERT_EQ(fnmatch(p.c_str(), s.c_str(), FNM_CASEFOLD) == 0, ours) << p << " / " << s;
    }
  }
}

// ---- Small helpers ----

TEST(StrHelpers, TokensKeepEmptyOnes) {
  // An array and not a pointer to a literal, because the tokeniser writes terminators into the
  // text.
  char text[] = "a,,b";
  char* save = nullptr;
  std::vector<std::string> tokens;
  // The first call cuts at index 1 and leaves save at 2, the second finds a delimiter there at
  // once and gives "", the third gives "b" and sets save to NULL. The fourth then has neither a
  // string nor a saved place and ends the loop.
  for (char* t = STR_token_r(text, ",", &save); t != nullptr; t = STR_token_r(nullptr, ",", &save))
    tokens.emplace_back(t);
  EXPECT_EQ((std::vector<std::string>{"a", "", "b"}), tokens);
  EXPECT_EQ(nullptr, save);
  EXPECT_EQ(nullptr, STR_token_r(nullptr, ",", &save));  // and NULL again

  char empty[] = "";
  EXPECT_STREQ("", STR_token_r(empty, ",", &save));  // one empty token
  EXPECT_EQ(nullptr, STR_token_r(nullptr, ",", &save));

  // Three delimiters make four tokens, the first and the last of them empty.
  char several[] = " x;y ";
  EXPECT_STREQ("", STR_token_r(several, " ;", &save));  // leading delimiters are not skipped
  EXPECT_STREQ("x", STR_token_r(nullptr, " ;", &save));
  EXPECT_STREQ("y", STR_token_r(nullptr, " ;", &save));
  EXPECT_STREQ("", STR_token_r(nullptr, " ;", &save));
  EXPECT_EQ(nullptr, STR_token_r(nullptr, " ;", &save));
  EXPECT_EQ(nullptr, STR_token_r(nullptr, ",", nullptr));
}

TEST(StrHelpers, LastOccurrence) {
  const char* text = "abababa";
  // "aba" occurs at 0, 2 and 4, each overlapping the one before. Comparing pointers rather than
  // text shows which occurrence was found.
  EXPECT_EQ(text + 4, STR_find_last_occurrence(text, "aba"));  // overlapping ones count
  EXPECT_EQ(text + 6, STR_find_last_occurrence(text, "a"));
  EXPECT_EQ(nullptr, STR_find_last_occurrence(text, "c"));
  EXPECT_EQ(text + 7, STR_find_last_occurrence(text, ""));  // the terminator, not beyond
  const char* empty = "";
  EXPECT_EQ(empty, STR_find_last_occurrence(empty, ""));
  EXPECT_EQ(nullptr, STR_find_last_occurrence(nullptr, "a"));
  EXPECT_EQ(nullptr, STR_find_last_occurrence(text, nullptr));
}

TEST(StrHelpers, CaseCopiesAndAscii) {
  char out[16];
  // 0xc9 is a letter in Latin-1, but the tables leave bytes above 127 as they are, so the copy
  // keeps it.
  STR_copy_lc(out, "MiXeD 1\xc9");
  EXPECT_STREQ("mixed 1\xc9", out);
  STR_copy_uc(out, "MiXeD 1\xe9");
  EXPECT_STREQ("MIXED 1\xe9", out);
  STR_copy_uc(out, "");
  EXPECT_STREQ("", out);
  EXPECT_TRUE(STR_is_ascii(""));
  EXPECT_TRUE(STR_is_ascii("plain \x7f text"));
  EXPECT_FALSE(STR_is_ascii("caf\xc3\xa9"));
  EXPECT_FALSE(STR_is_ascii(nullptr));
}

class StrStorage : public ::testing::Test {
 protected:
  // The strip and digit functions return strings from the storage manager, so it has to run before
  // they are called. Each test frees its strings before TearDown stops it.
  void SetUp() override { SM_init_module(); }
  void TearDown() override { SM_exit_module(); }
};

TEST_F(StrStorage, StripGivesANewTransientString) {
  char* s = STR_strip_ending_whitespace("  x y \t\n");
  ASSERT_NE(nullptr, s);
  EXPECT_STREQ("x y", s);
  EXPECT_EQ(SM_type_transient, SM_ask_type(s));
  // Three characters and the terminator: the length covers only what was kept, and the inner space
  // is part of that.
  EXPECT_EQ(4, SM_length(s));
  SM_free(s);
  EXPECT_EQ(nullptr, STR_strip_ending_whitespace("   "));
  EXPECT_EQ(nullptr, STR_strip_ending_whitespace(""));
  EXPECT_EQ(nullptr, STR_strip_ending_whitespace(nullptr));
  s = STR_strip_ending_whitespace("z");
  EXPECT_STREQ("z", s);
  SM_free(s);
}

TEST_F(StrStorage, AllDigits) {
  struct Row {
    const char* in;
    const char* digits;  // null: false
  };
  const Row rows[] = {{" 0123 ", "0123"}, {"7", "7"},       {"12a", nullptr}, {"", nullptr},
                      {"   ", nullptr},   {"1 2", nullptr}, {"-1", nullptr},  {nullptr, nullptr}};
  for (const Row& r : rows) {
    // A non-null start value that is never dereferenced; the false rows can then show that the
    // function itself sets out to NULL.
    char* out = reinterpret_cast<char*>(1);
    const bool all = STR_is_all_digits(r.in, &out);
    EXPECT_EQ(r.digits != nullptr, all) << (r.in ? r.in : "(null)");
    if (r.digits != nullptr) {
      ASSERT_NE(nullptr, out);
      EXPECT_STREQ(r.digits, out);
      EXPECT_EQ(SM_type_transient, SM_ask_type(out));
      SM_free(out);
    } else {
      EXPECT_EQ(nullptr, out);
    }
  }
  // A NULL out is accepted when only the answer is wanted.
  EXPECT_TRUE(STR_is_all_digits("42", nullptr));
}

// ---- Hashes ----

std::string source_file(const std::string& relative) {
  return std::string(ZR_SOURCE_DIR) + "/" + relative;
}

std::string bytes_of(const std::string& hex) {
  std::string out;
  // An empty string is written as "-", since reading a field with >> skips white space and could
  // not yield an empty one. Otherwise two digits make a byte: "6162" gives "ab".
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(StrHash, DesignExamples) {
  // 'a' is 97 and 'b' is 98, so the hash is 97 * 27 + 98 = 2717. "AB" reaches the same value in
  // the _i form because that lower-cases first.
  EXPECT_EQ(2717u, OM_hash_string("ab"));
  EXPECT_EQ(2717u, OM_hash_string_i("AB"));
  EXPECT_EQ(0u, OM_hash_string(""));
  EXPECT_EQ(0x9E3779B7u, OM_hash_int(1));
  EXPECT_EQ(OM_hash_string("ab"), OM_hash_string_n("abc", 2));
  // A bound beyond the end changes nothing: hashing stops at the terminator.
  EXPECT_EQ(OM_hash_string("abc"), OM_hash_string_n("abc", 99));
  EXPECT_EQ(0u, OM_hash_string_n("abc", 0));
  EXPECT_EQ(0u, OM_hash_string_n("abc", -1));
  const double object = 0;
  EXPECT_EQ(MACH_hash_address_unbounded(&object), OM_hash_identity(&object));
}

TEST(StrHash, VectorsFromTheScript) {
  std::ifstream in(source_file("kelp/str/testdata/hash_vectors.txt"));
  ASSERT_TRUE(in) << "kelp/str/testdata/hash_vectors.txt is missing";
  std::string line;
  int strings = 0, ints = 0, doubles = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string kind;
    f >> kind;
    if (kind == "string") {
      std::string hex;
      unsigned h, hi, leaf;
      // A string line holds the bytes in hexadecimal, then the plain, the case-insensitive and the
      // leaf hash, in this order.
      f >> hex >> h >> hi >> leaf;
      const std::string s = bytes_of(hex);
      EXPECT_EQ(h, OM_hash_string(s.c_str())) << line;
      EXPECT_EQ(hi, OM_hash_string_i(s.c_str())) << line;
      EXPECT_EQ(leaf, OM_hash_string_leaf_i(s.c_str())) << line;
      EXPECT_EQ(h, OM_hash_string_n(s.c_str(), int(s.size()))) << line;
      ++strings;
    } else if (kind == "int") {
      int v;
      unsigned h;
      f >> v >> h;
      EXPECT_EQ(h, OM_hash_int(v)) << line;
      ++ints;
    } else if (kind == "double") {
      std::string hex;
      unsigned h;
      f >> hex >> h;
      const unsigned long long bits = std::stoull(hex, nullptr, 16);
      double d;
      // The file gives the 64 bits themselves and they are copied unchanged, so values such as a
      // negative zero or a NaN arrive exactly as written.
      std::memcpy(&d, &bits, sizeof d);
      EXPECT_EQ(h, OM_hash_double(d)) << line;
      ++doubles;
    } else {
      ADD_FAILURE() << "unknown line " << line;
    }
  }
  // Without these minimums a file that had lost its lines would pass, since the loop would have
  // nothing to compare.
  EXPECT_GT(strings, 10);
  EXPECT_GT(ints, 5);
  EXPECT_GT(doubles, 8);
}

// The committed vectors are what the script writes today.
TEST(StrHash, CommittedVectorsMatchTheScript) {
  const std::string script = source_file("kelp/str/testdata/make_hash_vectors.py");
  // Error output is joined to standard output so that the failure message below can show why the
  // script failed. It also means that a mere warning from the script makes the comparison fail.
  std::FILE* p = popen(("/usr/bin/python3 " + script + " --print 2>&1").c_str(), "r");
  ASSERT_NE(nullptr, p);
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  // The output has been read to its end first, so the script is not cut off while writing. pclose
  // gives the wait status, and 0 means a normal exit with code 0.
  const int status = pclose(p);
  ASSERT_EQ(0, status) << "/usr/bin/python3 failed (Debian package python3): " << out;
  std::string committed;
  // The script's output is compared as one text, so the files must be joined in the order in which
  // it prints them.
  for (const char* f :
       {"kelp/str/testdata/hash_vectors.txt", "kelp/rt_hash/testdata/rt_hash_vectors.txt"}) {
    std::ifstream in(source_file(f), std::ios::binary);
    ASSERT_TRUE(in) << f;
    committed += std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(committed, out);
}

}  // namespace
