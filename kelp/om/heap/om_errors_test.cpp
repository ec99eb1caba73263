/*
 * Checks the object manager's error table through its start and stop functions, with the shared
 * fixture and helpers doing most of the work. One test compares rows and gaps with a hand-typed
 * list, one scans whole code ranges for codes that count as out of memory, and one follows the
 * texts over a stop and a new start. The table is global state, so a test that stops it has to
 * start it again.
 */
#include "kelp/om/heap/om_errors.h"

#include <gtest/gtest.h>

#include <vector>

#include "kelp/bpm/bpm_errors.h"
#include "kelp/conv/conv_errors.h"
#include "kelp/error/error.h"
#include "kelp/tag/tag_errors.h"
#include "testkit/error_tables.h"

namespace {

using OmErrorTableTest = testkit::ErrorTableTest<OM__init_error_table, OM__exit_error_table>;

// The 162 rows are 580001 to 580152 (152), 580200 to 580203 (4) and 580500 to 580505 (6). The last
// list holds codes that must have no row: the ends of the range and the edges of both gaps.
TEST_F(OmErrorTableTest, HoldsItsRowsAndNoOtherCodeOfItsRange) {
  // Typed from the message list, not taken from the table under test: the first and last rows,
  // both sides of each gap in the codes, and rows that other modules quote.
  testkit::expect_error_table(
      580000, 162, 580001, 580505,
      {
          {580001,
           "Internal error: an attempt was made to access an attribute not in the relevant class"},
          {580012, "Out of memory"},
          {580076, "For some reason the OM could not be initialized"},
          {580077, "Out of memory"},
          {580081, "The name of an OM registered function was too long"},
          {580116, "OM: Unused Error Code!"},
          {580124, "Requested function has not been declared to the Object Manager"},
          {580126, "Internal error: attempt to free a locked object"},
          {580128, "Attempt to write to freed object"},
          {580129, "Attempt to free an already freed object"},
          {580136, "File contains a subobject which is tagged, possible corruption."},
          {580138, "auto_back_link attributes must be manipulated by OM_..._ref routines"},
          {580152, "Attempt to access an optional attribute that is not present"},
          {580200, "Attempt to assign an object name that is already in use"},
          {580203, "An abstract method was incorrectly called"},
          {580500, "Internal error: Bad attribute type being passed around"},
          {580504, "Internal error: Non-specific OM error"},
          {580505, "Internal error: OM initialization gone wrong"},
      },
      {580000, 580153, 580199, 580204, 580499, 580506, 584999});
}

TEST_F(OmErrorTableTest, OnlyItsTwoOutOfMemoryCodesCountAsOutOfMemory) {
  // The other modules' tables are started too, so that the scan would also catch one of their
  // codes being marked.
  TAG__init_error_table();
  BPM__init_error_table();
  CONV__init_error_table();
  EXPECT_STREQ(ERROR_decode(580012), ERROR_decode(580077));
  std::vector<int> out_of_memory;
  // Each base covers 5000 codes, so the first pass runs from 580000 to 584999.
  for (int base : {580000, 590000, 620000, 780000}) {
    for (int code = base; code < base + 5000; ++code) {
      if (ERROR_is_out_of_memory_code(code)) out_of_memory.push_back(code);
    }
  }
  EXPECT_EQ((std::vector<int>{580012, 580077}), out_of_memory);
  CONV__exit_error_table();
  BPM__exit_error_table();
  TAG__exit_error_table();
  // A failure raised with either code may still be on its way after the stop.
  OM__exit_error_table();
  EXPECT_TRUE(ERROR_is_out_of_memory_code(580012));
  EXPECT_TRUE(ERROR_is_out_of_memory_code(580077));
  // Puts back the started state in which the test began, since each stop must be paired with one
  // start.
  OM__init_error_table();
}

TEST_F(OmErrorTableTest, TextsGoAtTheStopAndComeBackAtTheNextStart) {
  testkit::expect_error_table_follows_start_and_stop(580000, 580001, OM__init_error_table,
                                                     OM__exit_error_table);
}

}  // namespace
