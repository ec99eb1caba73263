/*
 * Checks the names that udrel gives to release numbers and the revision that the two revision
 * queries report. The name tests hand in a buffer filled with 0xAA, so a missing terminator or a
 * write past the end shows. The revision tests set up ZRII_RUNNING_BENCHMARK first and ask
 * afterwards; since the answer is then kept, they need a process in which nothing has asked
 * before. The last test gives the same value through ENV_set_process_variable, with the
 * environment variable removed.
 */
#include "kelp/udrel/udrel.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <set>
#include <string>

#include "kelp/cfi/cfi.h"
#include "kelp/env/env.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

namespace {

std::string name_of(const FSPEC& f) { return std::string(f.text, f.length); }

TEST(Udrel, CountedStringLayout) {
  EXPECT_EQ(0u, offsetof(FSPEC, length));
  EXPECT_EQ(4u, sizeof(FSPEC::length));
  EXPECT_EQ(4u, offsetof(FSPEC, text));
  // One byte more than the longest name, so that a name of full length still has room for its
  // terminator.
  EXPECT_EQ(size_t(CFI_FSPEC_MAX_LENGTH + 1), sizeof(FSPEC::text));

  // The bytes of "???" as written: length 3 in the host's order, the text, a terminator, and
  // nothing after it touched.
  FSPEC f;
  std::memset(&f, 0xAA, sizeof f);
  const int release = 0;
  udrel(&release, &f);
  unsigned char bytes[9];
  std::memcpy(bytes, &f, sizeof bytes);
  // Four length bytes, three characters and a terminator make eight; the ninth is text[4], which
  // must still hold the fill. The 3 is spelled with its least significant byte first.
  const unsigned char expected[9] = {0x03, 0x00, 0x00, 0x00, '?', '?', '?', 0x00, 0xAA};
  EXPECT_EQ(0, std::memcmp(expected, bytes, sizeof bytes));
}

TEST(Udrel, ReleaseNames) {
  std::set<std::string> names;
  for (int release = 1; release <= REL_NUM; ++release) {
    FSPEC f;
    std::memset(&f, 0xAA, sizeof f);
    udrel(&release, &f);
    const std::string name = name_of(f);
    EXPECT_GE(f.length, 1u) << release;
    EXPECT_LE(f.length, 17u) << release;
    EXPECT_EQ('\0', f.text[f.length]) << release;
    EXPECT_EQ(std::strlen(f.text), f.length) << release;
    EXPECT_NE("???", name) << release;
    names.insert(name);
  }
  // Two releases sharing a name would collapse in the set and leave fewer than 44.
  EXPECT_EQ(size_t(REL_NUM), names.size());

  // Both neighbours of the valid range, and the extremes of int, where arithmetic on the number
  // could overflow.
  for (const int release : {0, REL_NUM + 1, -1, INT_MIN, INT_MAX}) {
    FSPEC f;
    std::memset(&f, 0xAA, sizeof f);
    udrel(&release, &f);
    EXPECT_EQ(3u, f.length) << release;
    EXPECT_STREQ("???", f.text) << release;
  }
  FSPEC f;
  udrel(nullptr, &f);
  EXPECT_STREQ("???", f.text);
  const int one = 1;
  udrel(&one, nullptr);  // nothing to write into, and no fault
}

// The revision is kept from the first question on, so each case is a process of its own.
struct RevisionCase {
  const char* what;
  const char* value;  // nullptr: unset
  int revision;
};

void PrintTo(const RevisionCase& c, std::ostream* os) { *os << c.what; }

class Revision : public ::testing::TestWithParam<RevisionCase> {};

TEST_P(Revision, FromTheBenchmarkVariable) {
  MACH__checking_level = 1;
  const RevisionCase& c = GetParam();
  if (c.value != nullptr) {
    setenv("ZRII_RUNNING_BENCHMARK", c.value, 1);
  } else {
    unsetenv("ZRII_RUNNING_BENCHMARK");
  }
  EXPECT_EQ(c.revision, ZR_ask_current_part_revision());
  // Derived from the revision: 1044 differs from 44 and means benchmarking, 44 means not.
  EXPECT_EQ(c.revision != REL_NUM, ZR_ask_benchmarking());
  // Read once: a later change has no effect.
  setenv("ZRII_RUNNING_BENCHMARK", c.revision == REL_NUM ? "Platforms" : "no", 1);
  EXPECT_EQ(c.revision, ZR_ask_current_part_revision());
  EXPECT_EQ(c.revision != REL_NUM, ZR_ask_benchmarking());
  MACH__checking_level = 0;
}

INSTANTIATE_TEST_SUITE_P(Values, Revision,
                         ::testing::Values(RevisionCase{"unset", nullptr, 44},
                                           RevisionCase{"Platforms", "Platforms", 1044},
                                           RevisionCase{"lower_case", "platforms", 44},
                                           RevisionCase{"blank_before", " Platforms", 44},
                                           RevisionCase{"longer", "Platforms2", 44},
                                           RevisionCase{"empty", "", 44}),
                         [](const ::testing::TestParamInfo<RevisionCase>& info) {
                           // This becomes part of the test's name, which takes letters, digits and
                           // underscores, hence lower_case and not a blank.
                           return info.param.what;
                         });

TEST(Udrel, RevisionReadsThroughTheConfiguration) {
  SM_init_module();  // a definition lives in the persistent area
  // Removed first, so 1044 can come only from the definition made on the next line.
  unsetenv("ZRII_RUNNING_BENCHMARK");
  ASSERT_EQ(0, ENV_set_process_variable("ZRII_RUNNING_BENCHMARK", "Platforms"));
  EXPECT_EQ(1044, ZR_ask_current_part_revision());
  EXPECT_TRUE(ZR_ask_benchmarking());
}

}  // namespace
