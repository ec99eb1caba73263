// The check control: how a status rises and how a check message is printed.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/check/om_check_private.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/om/sets/om_set_testutil.h"
#include "testkit/kelp_test.h"

namespace {

using testkit::caught;

using CheckControlTest = testkit::LoggedStorageTest;

// Each row gives an old status, a new one, the status returned and whether a line reaches the log.
// Equal and lower values take the early return, so {3, 3} and {2, 1} must leave the log as it was.
TEST_F(CheckControlTest, AStatusOnlyRisesAndEachRiseIsLogged) {
  const struct {
    int old_status, new_status, result;
    bool logged;
  } rows[] = {
      {0, 1, 1, true},  {0, 3, 3, true},  {1, 2, 2, true},  {2, 1, 2, false},
      {3, 3, 3, false}, {3, 1, 3, false}, {2, 3, 3, true},
  };
  long read = 0;
  // Moves the read position past what the log already holds, so that the first row sees only its
  // own text.
  testkit::text_since(log_, &read);
  for (const auto& r : rows) {
    EXPECT_EQ(r.result, OM_escalate_status(r.old_status, r.new_status))
        << r.old_status << "->" << r.new_status;
    const std::string logged = testkit::text_since(log_, &read);
    // A rise adds exactly one line, so {1, 2} must read "OM check status 2" and nothing more.
    EXPECT_EQ(r.logged ? "OM check status " + std::to_string(r.new_status) + "\n" : "", logged)
        << r.old_status << "->" << r.new_status;
  }
  // The same rule seen through a control: 2 is stored, 1 leaves it at 2, and 3 raises it again.
  omtest::CapturedCheck check;
  OM_set_check_status(&check.control, 2);
  OM_set_check_status(&check.control, 1);
  EXPECT_EQ(2, check.control.status);
  OM_set_check_status(&check.control, 3);
  EXPECT_EQ(3, check.control.status);
}

TEST_F(CheckControlTest, AnUnknownStatusIsAnInternalErrorUnderChecking) {
  // The accepted range is 1 to 3, so 4 lies above it and 0 and -1 below. OM_set_check_status
  // returns on 0 before it gets here, which is why 0 is refused only in a direct call.
  for (int bad : {4, 0, -1}) {
    // Set again on each turn, because the second half of the loop body switches checking off.
    MACH__checking_level = 1;
    auto got = caught([&] { OM_escalate_status(1, bad); });
    EXPECT_EQ(65, got.code) << bad;
    EXPECT_NE(std::string::npos,
              got.message.find("Unrecognised OM_check_status " + std::to_string(bad) +
                               " passed to OM_escalate_status"))
        << got.message;
    MACH__checking_level = 0;
    // Without checking the range test is skipped and the plain comparison decides: 4 is above 1
    // and comes back as it is, while 0 and -1 leave the old status 1.
    EXPECT_EQ(bad > 1 ? bad : 1, OM_escalate_status(1, bad));
  }
}

TEST_F(CheckControlTest, AMessageNamesItsRoutineAndEndsWithANewline) {
  omtest::CapturedCheck check;
  OM_check_message(&check.control, "value %d of %s", 5, "seven");
  // The caller is this test's body: its name is found or the message starts plainly.
  const std::string& text = check.text;
  // The plain form is printed when the stack walk returns null.
  const std::string plain = "CHECK: value 5 of seven\n";
  const std::string named = "CHECK: (from routine ";
  if (text != plain) {
    ASSERT_EQ(0u, text.rfind(named, 0)) << text;
    // A demangled name may itself end in "()", which gives "()) " in the text. The first closing
    // parenthesis is then followed by another, not by a space, so the search stops at the one that
    // ends the prefix.
    const size_t close = text.find(") ", named.size());
    ASSERT_NE(std::string::npos, close) << text;
    EXPECT_NE(std::string::npos,
              text.substr(named.size(), close - named.size())
                  .find("AMessageNamesItsRoutineAndEndsWithANewline"))
        << text;
    EXPECT_EQ("value 5 of seven\n", text.substr(close + 2));
  }
  // Printing a message leaves the status alone; a check raises it separately through
  // OM_set_check_status.
  EXPECT_EQ(0, check.control.status);
  // The print functions write to the control's destination.
  char buffer[256] = {0};
  // The stream writes into the buffer, and fclose flushes it, so the buffer may be read only after
  // the close.
  FILE* f = fmemopen(buffer, sizeof buffer, "w");
  OM_check_control_s to_file{f, (int (*)(void*, const char*, ...))fprintf,
                             (int (*)(void*, const char*, va_list))vfprintf, 0};
  OM_check_message(&to_file, "x=%s", "y");
  std::fclose(f);
  // Only the start and the end are compared, since a routine name may stand between them.
  EXPECT_NE(nullptr, std::strstr(buffer, "x=y\n")) << buffer;
  EXPECT_EQ(0, std::strncmp(buffer, "CHECK: ", 7)) << buffer;
}

// The stack walk may find no caller; the message then starts plainly.
TEST_F(CheckControlTest, AMessageWithoutACallerStartsPlainly) {
  // The lookup is one variable shared by the whole process, so the old one is kept and put back
  // before the test ends.
  const OM__check_caller_fn_t previous =
      OM__set_check_caller_lookup([]() -> void* { return nullptr; });
  EXPECT_EQ(ERROR_address_of_caller, previous);
  omtest::CapturedCheck check;
  OM_check_message(&check.control, "value %d of %s", 5, "seven");
  OM__set_check_caller_lookup(previous);
  EXPECT_EQ("CHECK: value 5 of seven\n", check.text);
}

}  // namespace
