// GoogleTest expectations that a world is consistent: the world checker, the check of one file's
// objects and the world's verification raise nothing at checking level 1 and leave no traversal
// mark. What they wrote to the system log is shown with a failure.
#ifndef TESTKIT_OM_CLEAN_WORLD_H
#define TESTKIT_OM_CLEAN_WORLD_H

#include <gtest/gtest.h>

#include <cstdio>

#include "kelp/mach/mach.h"
#include "kelp/om/check/om_reports.h"
#include "kelp/om/om.h"
#include "testkit/kelp_test.h"

namespace testkit::om {

// file_top: an object of the file to check from (null: no file check); verify: whether the
// verification runs too (not for a world that keeps objects nothing refers to).
inline void expect_clean_world(FILE* log, void* file_top, bool verify) {
  const int level = MACH__checking_level;
  MACH__checking_level = 1;
  long read = 0;
  testkit::text_since(log, &read);
  testkit::Raised r = testkit::raised([] { OM_check_world(); });
  EXPECT_EQ(r.code, 0) << r.message << testkit::text_since(log, &read);
  if (file_top != nullptr) {
    r = testkit::raised([&] { OM_check_file_structure((OM_object_s*)file_top); });
    EXPECT_EQ(r.code, 0) << r.message << testkit::text_since(log, &read);
  }
  if (verify) {
    r = testkit::raised([] { OM_verify_world(); });
    EXPECT_EQ(r.code, 0) << r.message << testkit::text_since(log, &read);
  }
  MACH__checking_level = level;
  EXPECT_EQ(OM__number_of_traversal_marks, 0);
}

}  // namespace testkit::om

#endif
