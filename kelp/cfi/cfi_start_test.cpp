/*
 * Checks the start and end of a session, option parsing, default directories, unique names, the
 * write probe, user settings and the manager privilege. The tests work on process-wide state
 * (environment, working directory and CFI state), so what one sets can reach the next. The test
 * that needs the first start-up attempt to fail therefore runs it in a forked child. Some expected
 * values come from shell commands, read through run_command.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_channel_private.h"
#include "kelp/cfi/cfi_private.h"
#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

namespace {

// Trailing newlines are trimmed, so a caller that compares whole lines must add the last one back.
std::string run_command(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class Start : public ::testing::Test {
 protected:
  void SetUp() override {
    MACH_init_module();
    SM_init_module();
  }
  void TearDown() override { MACH__checking_level = 0; }
};

TEST_F(Start, OptionsFoldAndPrefixes) {
  // From the root, folding the current directory cannot make it unreachable.
  ASSERT_EQ(chdir("/"), 0);
  unsetenv("cwd");
  ASSERT_EQ(setenv("ZRII_OPTION", "-UPPER-PREFIX=%&", 1), 0);
  ASSERT_EQ(CFI_initialize(), 0);
  EXPECT_NE(CFI__state().options & CFI_OPTION_UPPER, 0u);
  EXPECT_EQ(CFI__state().prefix_char[0], '%');
  EXPECT_EQ(CFI__state().prefix_char[1], '&');
  char* out = nullptr;
  ASSERT_EQ(CFI_expand_filename("/work/abc", 0, &out), 0);
  EXPECT_STREQ(out, "/WORK/ABC");
  SM_free(out);
}

TEST_F(Start, OptionValuesThatAreIgnored) {
  // PREFIX refuses letters, digits and the slash. DBUG drops non-digits and then accepts 1000 to
  // 2999, which is why 999 and 3000 leave 0 while 1x4y2z0 gives 1420.
  const struct {
    const char* option;
    char first;
    int debug;
  } cases[] = {
      {"-PREFIX=a", '$', 0},  {"-PREFIX=/", '$', 0},        {"-DBUG=999", '$', 0},
      {"-DBUG=3000", '$', 0}, {"-dbug=1x4y2z0", '$', 1420}, {"-NOSUCH=1-EDITOS", '$', 0},
  };
  for (const auto& c : cases) {
    CFI__reset_state();
    CFI__start_state() = CFI__start_state_s{};
    CFI__apply_options(c.option);
    EXPECT_EQ(CFI__state().prefix_char[0], c.first) << c.option;
    EXPECT_EQ(CFI__start_state().debug_number, c.debug) << c.option;
  }
  // Only 132 characters are held.
  CFI__start_state() = CFI__start_state_s{};
  // 131 dashes plus the option's own dash fill the 132 places, so the keyword itself is cut off
  // and the number stays 0.
  std::string options(131, '-');
  options += "-DBUG=1430";
  CFI__apply_options(options.c_str());
  EXPECT_EQ(CFI__start_state().debug_number, 0);
}

TEST_F(Start, DefaultDirectoriesAndEnd) {
  unsetenv("ZRII_PRINTER");
  unsetenv("ZRII_LIB1");
  ASSERT_EQ(CFI_initialize(), 0);
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  char* dir = nullptr;
  ASSERT_EQ(CFI_get_default_directory(1, &dir), 0);
  EXPECT_EQ(std::string(dir), std::string(here));
  SM_free(dir);
  EXPECT_EQ(CFI__state().default_directory[5], "");
  // Slot 4 exists in the state but can be neither read nor set by number, while 1002 below is
  // reduced to slot 2.
  EXPECT_EQ(CFI_get_default_directory(4, &dir), 1020121);
  EXPECT_EQ(CFI_get_default_directory(1, nullptr), 1020121);
  EXPECT_EQ(CFI_set_default_directory(2, "/no/such/dir"), 1020001);
  EXPECT_EQ(CFI_set_default_directory(4, "/tmp"), 1020121);
  EXPECT_EQ(CFI_set_default_directory(1002, "/tmp"), 0);
  // The same call is refused during a session and accepted once fm1901 has ended it.
  EXPECT_EQ(CFI_enhance_filelength_limits(), 1020039);
  int status = 5;
  fm1901(&status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(CFI_enhance_filelength_limits(), 0);
  status = 5;
  fm1901(&status);
  EXPECT_EQ(status, 5) << "ending twice does nothing";
}

TEST_F(Start, CaseOptionsDisabledWhenCurrentDirectoryFails) {
  char templ[] = "/tmp/cfistartXXXXXX";
  const std::string dir = mkdtemp(templ);
  // The child keeps its changed directory, environment and log stream away from the other tests.
  // Its exit codes 9 to 13 tell which step failed.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FILE* log = fopen((dir + "/sys.log").c_str(), "w");
    if (log == nullptr) _exit(9);
    ERROR__set_log_stream(log);
    if (chdir(dir.c_str()) != 0) _exit(10);
    // The directory's path has lower-case letters, so UPPER turns it into one that does not exist
    // and the first attempt fails.
    setenv("ZRII_OPTION", "-UPPER", 1);
    unsetenv("cwd");
    if (CFI_initialize() != 0) _exit(11);
    if ((CFI__state().options & CFI_OPTION_UPPER) != 0) _exit(12);
    // _exit does not flush stdio buffers, so the log must be flushed by hand.
    fflush(log);
    FILE* cwd = fopen((dir + "/cwd.txt").c_str(), "w");
    if (cwd == nullptr) _exit(13);
    fputs(CFI__state().default_directory[1].c_str(), cwd);
    fclose(cwd);
    _exit(0);
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  ASSERT_TRUE(WIFEXITED(ws));
  ASSERT_EQ(WEXITSTATUS(ws), 0);
  // The retry found the directory as it is spelt.
  const std::string cwd = run_command("cat '" + dir + "/cwd.txt'");
  EXPECT_TRUE(cwd == dir || cwd == dir + "/") << cwd;
  const std::string stars(48, '*');
  const std::string block = stars + "\nDisabled use of ZRII_OPTION to start Calvermoore\n" +
                            "  ZRII_OPTION:       -UPPER\n" + "  Current Directory: " + cwd + "\n" +
                            stars + "\n";
  // Puts back the newline that run_command trimmed, since the expected block ends with one.
  const std::string log = run_command("cat '" + dir + "/sys.log'") + "\n";
  const size_t at = log.find(block);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(block, at + 1), std::string::npos) << "written once";
  run_command("rm -rf '" + dir + "'");
}

TEST_F(Start, UniqueNamesCountInBaseThirtySix) {
  char* a = nullptr;
  char* b = nullptr;
  ASSERT_EQ(CFI_create_unique_filename(&a), 0);
  ASSERT_EQ(CFI_create_unique_filename(&b), 0);
  const std::string x = a, y = b;
  SM_free(a);
  SM_free(b);
  ASSERT_EQ(x.size(), y.size());
  EXPECT_EQ(x.substr(0, x.size() - 4), y.substr(0, y.size() - 4));
  auto value = [](const std::string& s) { return std::stol(s.substr(s.size() - 4), nullptr, 36); };
  EXPECT_EQ(value(y), value(x) + 1);
  std::string user = run_command("id -un");
  ASSERT_FALSE(user.empty()) << "id missing: install the Debian package coreutils";
  std::string want;
  for (char c : user)
    if (want.size() < 4 && static_cast<unsigned char>(c) < 0x80 &&
        CFI_ask_character_valid(c) == CFI_char_valid)
      want.push_back(c);
  // With four valid characters the length is fixed: 4 from the user name, 4 hex digits and 4
  // base-36 digits. A user name with fewer is padded with escapes, which this test does not check.
  if (want.size() == 4) {
    EXPECT_EQ(x.substr(0, 4), want);
    EXPECT_EQ(x.size(), 12u);
  }
  // The base-36 step wraps from the last value to 1.
  CFI__start_state().counter = 36 * 36 * 36 * 36 - 1;
  ASSERT_EQ(CFI_create_unique_filename(&a), 0);
  EXPECT_EQ(std::string(a).substr(std::string(a).size() - 4), "0001");
  SM_free(a);
  FNAME f{};
  int status = 1;
  fm1811(&f, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(std::string(f.text, f.length).substr(f.length - 4), "0002");
}

TEST_F(Start, WritableProbeLeavesNothing) {
  char templ[] = "/tmp/cfiprobeXXXXXX";
  const std::string dir = mkdtemp(templ);
  EXPECT_EQ(CFI__probe_access(dir.c_str(), 'w'), 0);
  // The -A flag also lists names that begin with a dot, as the probe's own file does.
  EXPECT_EQ(run_command("ls -A '" + dir + "' | wc -l"), "0");
  EXPECT_EQ(CFI__probe_access((dir + "/none").c_str(), 'e'), -1);
  const std::string file = dir + "/ro";
  FILE* f = fopen(file.c_str(), "w");
  fclose(f);
  chmod(file.c_str(), 0444);
  // Root may write whatever the mode bits say, so the refusal shows only for other users.
  if (geteuid() != 0) {
    EXPECT_EQ(CFI__probe_access(file.c_str(), 'w'), -10);
  }
  EXPECT_EQ(CFI__probe_access(file.c_str(), 'r'), 0);
  run_command("rm -rf '" + dir + "'");
}

TEST_F(Start, UserSettingsAndManager) {
  int code = 13, value = 0, status = 1;
  fm1920(&code, &value, &status);
  EXPECT_EQ(value, 4);
  const int nine = 9;
  fm1921(&code, &nine, &status);
  fm1920(&code, &value, &status);
  EXPECT_EQ(value, 9);
  code = 1014;
  fm1920(&code, &value, &status);
  EXPECT_EQ(value, 253);
  code = 21;
  fm1920(&code, &value, &status);
  EXPECT_EQ(value, 103);
  code = 15;
  fm1920(&code, &value, &status);
  EXPECT_EQ(status, -123);
  code = 1012;
  fm1921(&code, &nine, &status);
  EXPECT_EQ(status, -121);
  code = 12;
  FNAME user{};
  fm1920(&code, &user, &status);
  EXPECT_EQ(std::string(user.text, user.length), run_command("id -un"));

  const std::vector<std::string> manager = {"users", "ZRII_MANAGER"};
  const std::vector<std::string> lower = {"zrii_manager"};
  int priv = CFI_PRIV_MANAGER;
  // The state holds only a pointer to these local lists, so it must be set back to null before the
  // test returns. The lower-case list shows that the case of the group name matters.
  CFI__start_state().injected_groups = &manager;
  fm1925(&priv, &status);
  EXPECT_EQ(status, 1);
  CFI__start_state().injected_groups = &lower;
  fm1925(&priv, &status);
  EXPECT_EQ(status, 0);
  priv = 99;
  // The 5 proves that status is written, as 0, even for a privilege that is not known.
  status = 5;
  fm1925(&priv, &status);
  EXPECT_EQ(status, 0);
  CFI__start_state().injected_groups = nullptr;
  priv = 1007;
  fm1925(&priv, &status);
  // The added spaces let the search match a whole group name, even the first or last in the list.
  const std::string groups = " " + run_command("id -Gn") + " ";
  EXPECT_EQ(status, groups.find(" ZRII_MANAGER ") != std::string::npos ? 1 : 0);
}

}  // namespace
