/*
 * Checks how file names split at "%MRN=" and when multiple revisions count as switched on. The
 * name tests run tables of cases under a storage fixture and give each returned string back with
 * SM_free. The switch is decided once per process, so its tests run each case in a child process,
 * which sets up logging, storage and environment itself and packs the answer and the count of log
 * lines into one number.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kelp/env/env.h"
#include "kelp/om/om.h"
#include "testkit/files.h"
#include "testkit/kelp_test.h"

namespace {

using RevisionNameTest = testkit::LoggedStorageTest;

TEST_F(RevisionNameTest, ANameHasARevisionWhenTheSeparatorOccursAnywhere) {
  // The match is exact: lower case, a missing "=" or a space in place of "%" all fail. "%%MRN=A"
  // passes because the match can begin at the second percent sign.
  const struct {
    const char* name;
    bool has;
  } cases[] = {{"part.prt%MRN=A", true}, {"%MRN=", true},        {"a%MRN=b%MRN=c", true},
               {"%MRN=leading", true},   {"part.prt", false},    {"", false},
               {"%mrn=A", false},        {"part%MRN", false},    {"part%MRNA", false},
               {"part MRN=A", false},    {"%%MRN=A", true},      {"/work/a%MRN=/b.prt", true}};
  for (const auto& c : cases) EXPECT_EQ(c.has, OM_has_mr_revision(c.name)) << c.name;
  EXPECT_FALSE(OM_has_mr_revision(nullptr));
}

TEST_F(RevisionNameTest, TheSeparatorIsANewCopyEachTime) {
  char* first = OM_ask_revision_separator();
  char* second = OM_ask_revision_separator();
  EXPECT_STREQ("%MRN=", first);
  EXPECT_STREQ("%MRN=", second);
  EXPECT_NE(first, second);
  EXPECT_EQ(SM_type_transient, SM_ask_type(first));
  // If the copies shared storage with the constant, this write would show up in the third one.
  first[0] = 'X';  // the caller's own
  char* third = OM_ask_revision_separator();
  EXPECT_STREQ("%MRN=", third);
  SM_free(first);
  SM_free(second);
  SM_free(third);
}

TEST_F(RevisionNameTest, ANameSplitsAtItsLastSeparator) {
  const struct {
    const char* name;
    const char* leaf;
    const char* revision;  // nullptr: no separator
  } cases[] = {
      {"part.prt%MRN=A", "part.prt", "A"},
      // Two separators: the leaf keeps the first one and what follows it.
      {"a%MRN=b%MRN=c", "a%MRN=b", "c"},
      {"%MRN=%MRN=", "%MRN=", ""},
      {"part.prt", "part.prt", nullptr},
      {"", "", nullptr},
      {"%MRN=", "", ""},
      {"x%MRN=", "x", ""},
      {"%MRN=rev", "", "rev"},
      {"a%MRN%MRN=b", "a%MRN", "b"},
      {"/work/assy%MRN=1/part.prt%MRN=002/B", "/work/assy%MRN=1/part.prt", "002/B"},
      {"part%mrn=A", "part%mrn=A", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A junk value that is not null, so the checks for null below pass only if the function itself
    // cleared the pointer.
    char* revision = reinterpret_cast<char*>(1);
    char* leaf = OM_ask_stripped_leaf_and_revision(c.name, &revision);
    ASSERT_NE(nullptr, leaf);
    EXPECT_STREQ(c.leaf, leaf);
    // Compares addresses, not text: even a name without a separator must come back as a new string
    // that the caller can free.
    EXPECT_NE(c.name, leaf);
    EXPECT_EQ(SM_type_transient, SM_ask_type(leaf));
    if (c.revision == nullptr) {
      EXPECT_EQ(nullptr, revision);
    } else {
      ASSERT_NE(nullptr, revision);
      EXPECT_STREQ(c.revision, revision);
      SM_free(revision);
    }
    SM_free(leaf);
    // Without room for the revision only the leaf is made.
    leaf = OM_ask_stripped_leaf_and_revision(c.name, nullptr);
    EXPECT_STREQ(c.leaf, leaf);
    SM_free(leaf);
  }
  char* revision = reinterpret_cast<char*>(1);
  EXPECT_EQ(nullptr, OM_ask_stripped_leaf_and_revision(nullptr, &revision));
  EXPECT_EQ(nullptr, revision);
}

// What a fresh process answers: 1 when on, plus 2 for each line in the log that says so,
// over two questions; 255 when the process could not be set up.
int ask_in_a_fresh_process(const char* enable, const char* disable,
                           const char* env_file = nullptr) {
  // The answer sits in a static variable that nothing resets, so a second case in the same process
  // would only see the first one's answer.
  return testkit::in_child([&] {
    FILE* log = std::tmpfile();
    if (log == nullptr) return 255;
    // The log goes to the temporary file before the first question, because the line is written
    // only while the answer is being decided.
    ERROR__set_log_stream(log);
    SM_init_module();
    ENV_init_module();
    // Variables that a case leaves out are removed, since the child may inherit them from whoever
    // runs the tests.
    if (enable != nullptr) setenv("ZRII_ENABLE_MULTIREVS", enable, 1);
    else unsetenv("ZRII_ENABLE_MULTIREVS");
    if (disable != nullptr) setenv("ZRII_DISABLE_MULTIREVS", disable, 1);
    else unsetenv("ZRII_DISABLE_MULTIREVS");
    if (env_file != nullptr && ENV_load_file(env_file) != 0) return 255;
    const bool first = OM_ask_multiple_revisions_supported();
    // Decided once: what the environment says later changes nothing.
    if (first) setenv("ZRII_DISABLE_MULTIREVS", "1", 1);
    else setenv("ZRII_ENABLE_MULTIREVS", "1", 1), unsetenv("ZRII_DISABLE_MULTIREVS");
    const bool second = OM_ask_multiple_revisions_supported();
    // 254 marks an answer that changed between the two questions; no case in the tables expects
    // it.
    if (first != second) return 254;
    const std::string text = testkit::stream_text(log);
    int lines = 0;
    const std::string line = "Session is running with Multiple Revisions enabled\n";
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
      ++lines;
    // On with one log line gives 1 + 2 = 3, and off without a line gives 0. Logging on both
    // questions would give 1 + 4 = 5 and fail the case.
    return (first ? 1 : 0) + 2 * lines;
  });
}

TEST(MultipleRevisions, AreOnWhenEnabledAndNotDisabledAndSaySoOnce) {
  const struct {
    const char* what;
    const char* enable;
    const char* disable;
    int want;
  } cases[] = {
      {"neither", nullptr, nullptr, 0},
      {"enabled", "1", nullptr, 3},
      {"enabled with any value", "no", nullptr, 3},
      {"enabled with an empty value", "", nullptr, 3},
      {"disabled alone", nullptr, "1", 0},
      {"both", "1", "1", 0},
      {"both, the disable empty", "1", "", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.want, ask_in_a_fresh_process(c.enable, c.disable)) << c.what;
}

TEST(MultipleRevisions, ReadTheVariablesThroughTheEnvironmentFiles) {
  testkit::TempDir dir("om_revision");
  testkit::spit(dir.path("on.env"), "ZRII_ENABLE_MULTIREVS=1\n");
  testkit::spit(dir.path("both.env"), "ZRII_ENABLE_MULTIREVS=1\nZRII_DISABLE_MULTIREVS=1\n");
  // Both variables are unset in the child, so a 3 here can only come from the file.
  EXPECT_EQ(3, ask_in_a_fresh_process(nullptr, nullptr, dir.path("on.env").c_str()));
  EXPECT_EQ(0, ask_in_a_fresh_process(nullptr, nullptr, dir.path("both.env").c_str()));
  // The process environment disables what a file enables.
  EXPECT_EQ(0, ask_in_a_fresh_process(nullptr, "1", dir.path("on.env").c_str()));
}

}  // namespace
