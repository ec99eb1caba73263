// The standard start. It runs once per process, and every test here is a process of its own.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "kelp/env/env.h"
#include "kelp/env/env_test_support.h"
#include "kelp/rdebug/rdebug.h"

namespace {

using envtest::raised;
using envtest::tr;

// Builds three separate places below dir_ for the search to look in and makes cwd the working
// directory, so that ./zrii_env.dat is whatever the test put there. SetUp sets none of
// ZRII_ENV_FILE, HOME and ZRII_ROOT_DIR; a test sets those its case needs.
class ZrInit : public envtest::EnvFixture {
 protected:
  void SetUp() override {
    EnvFixture::SetUp();
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    previous_cwd_ = here;
    cwd_ = dir_ + "/cwd";
    home_ = dir_ + "/home";
    root_ = dir_ + "/root";
    // The empty .keep files bring the directories into being, which chdir below needs, without
    // putting a zrii_env.dat or a master file into them.
    file("cwd/.keep", "");
    file("home/.keep", "");
    file("root/.keep", "");
    ASSERT_EQ(0, chdir(cwd_.c_str()));
    ENV_init_module();
  }
  // The process leaves cwd_ before the base TearDown runs, so that no cleanup happens while it
  // still stands in a directory below dir_.
  void TearDown() override {
    EXPECT_EQ(0, chdir(previous_cwd_.c_str()));
    EnvFixture::TearDown();
  }

  std::string previous_cwd_, cwd_, home_, root_;
};

// A is defined in three layers with three values: master 1, process 2, environment file 9. Reading
// 1 shows that the locked definition wins over both others.
TEST_F(ZrInit, MasterFileAndEnvironmentFile) {
  const std::string master = file("root/zrii_env.master", "A=1\nMASTER_ONLY=m\n");
  const std::string env = file("chosen.env", "A=9\nB=1\n");
  file("cwd/zrii_env.dat", "FROM_CWD=1\n");  // not read: the named file loads
  setenv("ZRII_ROOT_DIR", root_.c_str(), 1);
  setenv("ZRII_ENV_FILE", env.c_str(), 1);
  setenv("A", "2", 1);
  setenv("B", "2", 1);

  EXPECT_EQ(0, ENV_zr_init());
  EXPECT_EQ("1", tr("A"));  // locked beats the process
  EXPECT_EQ("2", tr("B"));  // the process beats unlocked
  // Removing the process value uncovers the unlocked definition, which was loaded but hidden until
  // now.
  unsetenv("B");
  EXPECT_EQ("1", tr("B"));
  EXPECT_EQ("m", tr("MASTER_ONLY"));
  EXPECT_EQ("<null>", tr("FROM_CWD"));
  EXPECT_EQ("v4", tr("ZRII_VERSION"));
  EXPECT_EQ("v4.0.0.25", tr("ZRII_FULL_VERSION"));
  // The version variables are locked definitions made by the start itself, so a second locked
  // definition is refused.
  EXPECT_EQ(ENV_err_cannot_set, ENV_set_process_variable("ZRII_VERSION", "v5"));

  // Discards what has been logged so far, so that the comparison below sees the text of one call.
  new_log();
  ENV_output_location(ENV_locked_variables);
  EXPECT_EQ("\n Locked configuration variables are from master env file " + master + "\n",
            new_log());
  ENV_output_location(ENV_unlocked_variables);
  EXPECT_EQ("\n Using zrii_env file " + env + "\n", new_log());
  // Each place is reported once.
  ENV_output_location(ENV_all_variables);
  // Both places were reported by the two calls above, so asking for both kinds again gives the two
  // texts used when there is no place left to tell.
  EXPECT_EQ("A master env file has not been loaded\nThe env file could not be loaded\n", new_log());
  ENV_output_location(ENV_process_environment);
  EXPECT_EQ("", new_log());
}

// One call with ENV_all_variables reports the master file first and the environment file second.
// For a file found in the working directory the text names the directory, not the path of the
// file.
TEST_F(ZrInit, BothLocationsAtOnce) {
  file("root/zrii_env.master", "M=1\n");
  file("cwd/zrii_env.dat", "C=1\n");
  setenv("ZRII_ROOT_DIR", root_.c_str(), 1);
  EXPECT_EQ(0, ENV_zr_init());
  new_log();
  ENV_output_location(ENV_all_variables);
  EXPECT_EQ("\n Locked configuration variables are from master env file " + root_ +
                "/zrii_env.master\n\n Using zrii_env.dat file from " + cwd_ + "\n",
            new_log());
}

// The search for the environment file: which places hold a file, which variables are set,
// and where the definitions come from.
struct SearchCase {
  const char* what;
  // Set and present are separate flags, so a case can name a variable whose file is missing, or
  // leave a file where no variable leads. The working directory needs no variable and so has one
  // flag.
  bool env_file_set, env_file_present, in_cwd, home_set, in_home, root_set, in_root;
  int status;
  const char* where;     // the value of WHERE afterwards
  const char* location;  // the env file's location text; {cwd}, {home}, {root}, {env} replaced
};

// gtest finds this overload by the parameter's type and prints a failing case by its name instead
// of its bytes.
void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.what; }

class ZrInitSearch : public ZrInit, public ::testing::WithParamInterface<SearchCase> {};

// Every file written here defines WHERE with a value of its own, so the value read afterwards
// tells which place was loaded.
TEST_P(ZrInitSearch, FindsTheFirstFileThatLoads) {
  const SearchCase& c = GetParam();
  const std::string env = dir_ + "/named.env";
  if (c.env_file_present) file("named.env", "WHERE=env\n");
  if (c.in_cwd) file("cwd/zrii_env.dat", "WHERE=cwd\n");
  if (c.in_home) file("home/zrii_env.dat", "WHERE=home\n");
  if (c.in_root) file("root/zrii_env.dat", "WHERE=root\n");
  if (c.env_file_set) setenv("ZRII_ENV_FILE", env.c_str(), 1);
  if (c.home_set) setenv("HOME", home_.c_str(), 1);
  if (c.root_set) setenv("ZRII_ROOT_DIR", root_.c_str(), 1);

  EXPECT_EQ(c.status, ENV_zr_init());
  EXPECT_EQ(c.where, tr("WHERE"));
  std::string expected = c.location;
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{cwd}", cwd_},
                                   {"{home}", home_},
                                   {"{root}", root_},
                                   {"{env}", env}}) {
    // A location holds at most one placeholder, so replacing the first match is enough; keys that
    // do not occur are passed over.
    const size_t at = expected.find(key);
    if (at != std::string::npos) expected.replace(at, key.size(), value);
  }
  new_log();
  ENV_output_location(ENV_unlocked_variables);
  // The log adds a line feed to the text. The two {root} texts already end in one, so they are
  // expected with two.
  EXPECT_EQ(expected + "\n", new_log());
}

// The cases remove one place after another from the front of the search. In "no_variables" files
// lie in home and root, but without HOME and ZRII_ROOT_DIR they are not found. The names become
// parts of test names, so they keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Places, ZrInitSearch,
    ::testing::Values(SearchCase{"named", true, true, true, true, true, true, true, 0, "env",
                                 "\n Using zrii_env file {env}"},
                      SearchCase{"named_absent", true, false, true, true, true, true, true, 0,
                                 "cwd", "\n Using zrii_env.dat file from {cwd}"},
                      SearchCase{"cwd_first", false, false, true, true, true, true, true, 0, "cwd",
                                 "\n Using zrii_env.dat file from {cwd}"},
                      SearchCase{"home", false, false, false, true, true, true, true, 0, "home",
                                 "\n Using zrii_env.dat file from {home}/zrii_env.dat"},
                      SearchCase{"root_after_home", false, false, false, true, false, true, true, 0,
                                 "root", " Using zrii_env.dat file from {root}/zrii_env.dat\n"},
                      SearchCase{"root_without_home", false, false, false, false, false, true, true,
                                 0, "root", " Using zrii_env.dat file from {root}/zrii_env.dat\n"},
                      SearchCase{"nothing", true, false, false, true, false, true, false,
                                 ENV_err_no_env_file, "<null>", "The env file could not be loaded"},
                      SearchCase{"no_variables", false, false, false, false, true, false, true,
                                 ENV_err_no_env_file, "<null>",
                                 "The env file could not be loaded"}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return info.param.what; });

// The stray #endif raises inside the load; the start takes that as a failed load and goes on to
// the working directory. X stays undefined because a file with an error commits nothing.
TEST_F(ZrInit, FileWithAnErrorCountsAsNotLoaded) {
  const std::string bad = file("bad.env", "X=1\n#endif\n");
  file("cwd/zrii_env.dat", "WHERE=cwd\n");
  setenv("ZRII_ENV_FILE", bad.c_str(), 1);
  EXPECT_EQ(0, ENV_zr_init());
  EXPECT_EQ("<null>", tr("X"));
  EXPECT_EQ("cwd", tr("WHERE"));
}

// The home file is the last place tried, since no ZRII_ROOT_DIR is set here, so the code it raised
// comes back as the status instead of ENV_err_no_env_file.
TEST_F(ZrInit, StatusIsThatOfTheLastLoad) {
  file("home/zrii_env.dat", "X=1\n#else\n");
  setenv("HOME", home_.c_str(), 1);
  EXPECT_EQ(ENV_err_else_without_if, ENV_zr_init());
  EXPECT_EQ("<null>", tr("X"));
}

TEST_F(ZrInit, RunsOnce) {
  const std::string path = file("cwd/zrii_env.dat", "ONCE=1\n");
  EXPECT_EQ(0, ENV_zr_init());
  file("cwd/zrii_env.dat", "ONCE=2\nLATER=1\n");
  EXPECT_EQ(0, ENV_zr_init());
  EXPECT_EQ("1", tr("ONCE"));
  // ONCE alone would prove little, because the first definition of a name wins anyway. LATER is
  // new in the rewritten file, so its absence shows that the file was not read again.
  EXPECT_EQ("<null>", tr("LATER"));
}

// R is met twice in a file that then raises, so neither definition is committed and no later file
// supplies one. With checking on, the start must raise this loss as an internal error.
TEST_F(ZrInit, LostRepeatedNameIsAnInternalError) {
  MACH__checking_level = 1;
  const std::string bad = file("bad.env", "R=1\nR=2\n#endif\n");
  setenv("ZRII_ENV_FILE", bad.c_str(), 1);
  const envtest::Raised r = raised([] { ENV_zr_init(); });
  EXPECT_EQ(ERROR_code_internal, r.code);
  EXPECT_EQ("Variable R was not added to the variable list\n", r.message);
}

TEST_F(ZrInit, RepeatedNameDefinedLaterIsFine) {
  MACH__checking_level = 1;
  const std::string bad = file("bad.env", "R=1\nR=2\n#endif\n");
  // The same bad file as above, but the next place defines R, so the check for lost repeated names
  // finds it and the start succeeds.
  file("cwd/zrii_env.dat", "R=3\n");
  setenv("ZRII_ENV_FILE", bad.c_str(), 1);
  EXPECT_EQ(0, ENV_zr_init());
  EXPECT_EQ("3", tr("R"));
}

TEST_F(ZrInit, PrintsEverythingWithArchEnv2) {
  MACH__checking_level = 1;
  // The token must be in ZRII_DEBUG before RDEBUG_init_module reads it, and both must precede the
  // start that prints.
  setenv("ZRII_DEBUG", "arch_env2", 1);
  RDEBUG_init_module();
  file("cwd/zrii_env.dat", "WHERE=cwd\nSITE_PASSWORD=secret\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, ENV_zr_init());
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Value of WHERE \t is   cwd\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Value of SITE_PASSWORD \t is   ******\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Value of ZRII_VERSION \t is   v4\n"), std::string::npos) << out;
  // Searches the whole output, so the password may not show up in some other line either.
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
}

}  // namespace
