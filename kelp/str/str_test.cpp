#include "kelp/str/str.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"

namespace {

class StrFormat : public ::testing::Test {
 protected:
  void TearDown() override { MACH__checking_level = 0; }
};

int quiet(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int quiet(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int needed = STR__vsnprintf_quiet(buffer, size, format, args);
  va_end(args);
  return needed;
}

TEST_F(StrFormat, CutsTerminatesAndReturnsTheNeededLength) {
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(6, STR_snprintf(buffer, 4, "%s", "abcdef"));
  EXPECT_STREQ("abc", buffer);
  EXPECT_EQ('x', buffer[4]);  // nothing written past size

  EXPECT_EQ(3, STR_snprintf(buffer, 4, "%s", "abc"));  // exact fit
  EXPECT_STREQ("abc", buffer);

  EXPECT_EQ(6, STR_snprintf(buffer, 1, "%s", "abcdef"));
  EXPECT_STREQ("", buffer);
}

TEST_F(StrFormat, NullBufferOrSizeZeroOnlyMeasures) {
  EXPECT_EQ(11, STR_snprintf(nullptr, 0, "%d-%s", 12345, "abcde"));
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
  char buffer[4] = "zzz";
  EXPECT_EQ(0, unchecked(buffer, sizeof buffer, nullptr));
  EXPECT_STREQ("", buffer);
}

TEST_F(StrFormat, FormatErrorIsNegativeAndTerminated) {
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  // A wide character that the C locale cannot convert.
  EXPECT_LT(STR_snprintf(buffer, sizeof buffer, "ab%ls", L"\x100"), 0);
  EXPECT_NE(nullptr, std::memchr(buffer, '\0', sizeof buffer));
}

TEST_F(StrFormat, TruncationIsAnAssertionFailureWhenChecking) {
  MACH__checking_level = 1;
  char buffer[4];
  try {
    STR_snprintf(buffer, sizeof buffer, "%s", "abcdef");
    FAIL() << "no assertion failure";
  } catch (Kez::Error::Exception& ex) {
    EXPECT_EQ(65, ex.askCode());
    EXPECT_STREQ(
        "Assertion failed: Formatted string is truncated: 4 byte buffer provided, 7 byte buffer "
        "required\n",
        ex.askSyslogMessage());
  }
  EXPECT_STREQ("abc", buffer);  // the output is cut before the report

  EXPECT_EQ(3, STR_snprintf(buffer, sizeof buffer, "%s", "abc"));  // a fit is no failure
}

TEST_F(StrFormat, QuietFormNeverReports) {
  MACH__checking_level = 2;
  char buffer[4];
  EXPECT_EQ(6, quiet(buffer, sizeof buffer, "%s", "abcdef"));
  EXPECT_STREQ("abc", buffer);
}

}  // namespace
