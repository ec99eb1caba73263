/*
 * Checks a module's message table from outside, by asking ERROR_decode for each code in a range.
 * codes_with_text collects the codes that answer, and the two expectation helpers compare that
 * list with what the test states or with its state around stop and start.
 */
#include "testkit/error_tables.h"

#include <cstring>
#include <string>

#include "kelp/error/error.h"

namespace testkit {

std::vector<int> codes_with_text(int base, int count) {
  std::vector<int> codes;
  for (int code = base; code < base + count; ++code) {
    if (ERROR_decode(code) != nullptr) codes.push_back(code);
  }
  return codes;
}

void expect_error_table(int base, size_t rows, int first, int last,
                        std::initializer_list<CodeText> sample,
                        std::initializer_list<int> without_text) {
  SCOPED_TRACE(base);
  constexpr int count = 5000;
  // Asks with the last code of the range, which shows that the range reaches that far.
  EXPECT_EQ(base, ERROR_ask_base(base + count - 1));
  const std::vector<int> codes = codes_with_text(base, count);
  // A wrong count ends the helper here, before front and back are used.
  ASSERT_EQ(rows, codes.size());
  EXPECT_EQ(first, codes.front());
  EXPECT_EQ(last, codes.back());
  for (const CodeText& row : sample) {
    SCOPED_TRACE(row.code);
    ASSERT_NE(nullptr, ERROR_decode(row.code));
    EXPECT_STREQ(row.text, ERROR_decode(row.code));
  }
  for (int code : without_text) EXPECT_EQ(nullptr, ERROR_decode(code)) << code;
  for (int code : codes) EXPECT_EQ(nullptr, std::strchr(ERROR_decode(code), '%')) << code;
}

void expect_error_table_follows_start_and_stop(int base, int code, void (*start)(),
                                               void (*stop)()) {
  SCOPED_TRACE(code);
  // Copied because it is compared again after the table has been removed and registered anew.
  const std::string text = ERROR_decode(code) != nullptr ? ERROR_decode(code) : "";
  ASSERT_FALSE(text.empty());
  const size_t rows = codes_with_text(base, 5000).size();
  stop();
  EXPECT_EQ(nullptr, ERROR_decode(code));
  EXPECT_EQ(0, ERROR_ask_base(code));
  EXPECT_TRUE(codes_with_text(base, 5000).empty());
  start();
  EXPECT_EQ(text, ERROR_decode(code) != nullptr ? ERROR_decode(code) : "");
  EXPECT_EQ(rows, codes_with_text(base, 5000).size());
  // Two starts are now outstanding, so the first stop must leave the texts and the second must
  // remove them.
  start();
  stop();
  EXPECT_NE(nullptr, ERROR_decode(code));
  stop();
  EXPECT_EQ(nullptr, ERROR_decode(code));
  // Leaves the module started, as the caller had it, so that the caller's own stop still has a
  // match.
  start();
}

}  // namespace testkit
