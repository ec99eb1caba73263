/*
 * Checks the converter's error texts through the shared error-table fixture, which takes the
 * module's start and stop functions as template arguments.
 */
#include "kelp/conv/conv_errors.h"

#include <gtest/gtest.h>

#include "testkit/error_tables.h"

namespace {

using ConvErrorTableTest = testkit::ErrorTableTest<CONV__init_error_table, CONV__exit_error_table>;

// The 18 is 780018 - 780001 + 1, as the codes run without a gap. The last list probes codes
// without a row: just before the first, just after the last, and the end of the range.
TEST_F(ConvErrorTableTest, HoldsItsRowsAndNoOtherCodeOfItsRange) {
  // Typed from the message list, not taken from the table under test.
  testkit::expect_error_table(
      780000, 18, 780001, 780018,
      {
          {780001, "Attribute not found in class"},
          {780003, "Class id was not allocated by the CONV module"},
          {780008, "Cannot convert between incompatible types"},
          {780015, "Operation invalid because schema transmit files have been already loaded"},
          {780017, "Value out of range for conversion to a byte"},
          {780018, "No CONV info for the given class lookup"},
      },
      {780000, 780019, 784999});
}

TEST_F(ConvErrorTableTest, TextsGoAtTheStopAndComeBackAtTheNextStart) {
  testkit::expect_error_table_follows_start_and_stop(780000, 780008, CONV__init_error_table,
                                                     CONV__exit_error_table);
}

}  // namespace
