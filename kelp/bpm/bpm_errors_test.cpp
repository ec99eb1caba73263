/*
 * Tests the error table through the shared fixture, which takes the module's start and stop
 * functions as template arguments.
 */
#include "kelp/bpm/bpm_errors.h"

#include <gtest/gtest.h>

#include "testkit/error_tables.h"

namespace {

using BpmErrorTableTest = testkit::ErrorTableTest<BPM__init_error_table, BPM__exit_error_table>;

// The last list holds codes of the range without a row: the base itself, 620007 just after the
// last row, and 624999 at the end.
TEST_F(BpmErrorTableTest, HoldsItsRowsAndNoOtherCodeOfItsRange) {
  // Typed from the message list, not taken from the table under test.
  testkit::expect_error_table(
      620000, 6, 620001, 620006,
      {
          {620001, "An attempt was made to remove or replace a non-existent reference"},
          {620002, "A BPM routine was called before the BPM was initialised"},
          {620005, "An unknown reference type was passed in"},
          {620006, "The general reference type was used where forbidden"},
      },
      {620000, 620007, 624999});
}

TEST_F(BpmErrorTableTest, TextsGoAtTheStopAndComeBackAtTheNextStart) {
  testkit::expect_error_table_follows_start_and_stop(620000, 620002, BPM__init_error_table,
                                                     BPM__exit_error_table);
}

}  // namespace
