// Helpers for the tests of modules' message tables: the table registered for each test, and
// what a registered table and its module's start and stop must give.
#ifndef TESTKIT_ERROR_TABLES_H
#define TESTKIT_ERROR_TABLES_H

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "kelp/mach/mach.h"

namespace testkit {

// One row of a module's message table, as a test expects it.
struct CodeText {
  int code;
  const char* text;
};

// A module's message table registered for each test, with checking on, so that the registry
// asserts on a wrong count or an overlapping range.
template <void (*Start)(), void (*Stop)()>
class ErrorTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MACH__checking_level = 1;
    Start();
  }
  void TearDown() override {
    Stop();
    MACH__checking_level = 0;
  }
};

// The codes of base .. base + count - 1 that decode to a text, in ascending order.
std::vector<int> codes_with_text(int base, int count);

// Expects of the message table registered at base, over the usual 5000 codes: exactly rows
// codes with a text, from first to last; each of sample decoding to its text; each of
// without_text to none; and no text holding a conversion, since texts are printed as they are.
void expect_error_table(int base, size_t rows, int first, int last,
                        std::initializer_list<CodeText> sample,
                        std::initializer_list<int> without_text);

// Expects of a started module that its stop takes the texts of its range away and its next
// start brings them back, and that each stop undoes exactly one start. code has a text.
void expect_error_table_follows_start_and_stop(int base, int code, void (*start)(), void (*stop)());

}  // namespace testkit

#endif
