/*
 * Checks the registered texts against a selection of codes, and that they follow the start and the
 * stop of the table.
 */
#include "kelp/tag/tag_errors.h"

#include <gtest/gtest.h>

#include "testkit/error_tables.h"

namespace {

using TagErrorTableTest = testkit::ErrorTableTest<TAG__init_error_table, TAG__exit_error_table>;

// 590000 and 590019 lie just outside the rows 590001 to 590018 and 594999 ends the range, so a row
// too many at either edge shows up.
TEST_F(TagErrorTableTest, HoldsItsRowsAndNoOtherCodeOfItsRange) {
  // Typed from the message list, not taken from the table under test.
  testkit::expect_error_table(
      590000, 18, 590001, 590018,
      {
          {590001, "Ran out of space trying to allocate a tag."},
          {590004, "Attempt to allocate database tag with non zero sub file id."},
          {590010, "An invalid tag was passed to the tag module."},
          {590011, "The tag module has encountered a severe problem."},
          {590017, "An attempt was made to look up a file by name which is not yet registered."},
          {590018, "The undo mechanism has encountered a severe problem."},
      },
      {590000, 590019, 594999});
}

// One code is enough here, because the range is registered and removed as a whole.
TEST_F(TagErrorTableTest, TextsGoAtTheStopAndComeBackAtTheNextStart) {
  testkit::expect_error_table_follows_start_and_stop(590000, 590010, TAG__init_error_table,
                                                     TAG__exit_error_table);
}

}  // namespace
