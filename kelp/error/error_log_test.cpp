// The error module's start and stop and the system log. Every test runs in a temporary working
// directory of its own, so that "system_log" and relative log names land there.
#include <grp.h>
#include <gtest/gtest.h>
#include <regex.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"

namespace {

using Kez::Error::Exception;
using Kez::Error::Severe;
namespace fs = std::filesystem;

// The shape of what ERROR_timestamp returns: the text of asctime with its line end turned into a
// space, then the zone name. The day may be padded with a blank, and the zone may be empty, which
// the last bracket also accepts.
const std::string kLogStamp =
    "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4} [^ \n]*";

// POSIX extended expressions: std::regex trips a false warning of g++ 12 in this build.
class Regex {
 public:
  explicit Regex(const std::string& pattern) {
    // Without REG_NEWLINE, ^ and $ match only at the two ends of the whole text, not at each line.
    // A pattern that ends in "\n$" therefore also proves that nothing follows the record in the
    // log.
    ok_ = regcomp(&re_, pattern.c_str(), REG_EXTENDED) == 0;
    EXPECT_TRUE(ok_) << "bad pattern " << pattern;
  }
  ~Regex() {
    // A pattern that failed to compile leaves nothing in re_ to free.
    if (ok_) regfree(&re_);
  }
  // re_ owns memory that regcomp allocated; a copy would free it a second time.
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Whether the pattern matches somewhere in text; groups[0] is the whole match.
  bool log_search(const std::string& text, regmatch_t* groups = nullptr, size_t n = 0) const {
    // A bad pattern answers false, after the constructor has already failed the test. With n == 0
    // regexec ignores groups, so the null default is fine. The search ends at the first zero byte
    // of text, because it works on the C string.
    return ok_ && regexec(&re_, text.c_str(), n, groups, 0) == 0;
  }

 private:
  regex_t re_;
  bool ok_ = false;
};

bool log_search(const std::string& text, const std::string& pattern) {
  return Regex(pattern).log_search(text);
}

// Returns the bytes unchanged, and "" for a file that cannot be opened, so a caller that must tell
// a missing file from an empty one checks that separately. The tests also read logs that are still
// open: ERROR_lprintf flushes after every call, so the file is up to date.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// True for whatever stat can reach, directories and devices included. A stat that fails for
// another reason, such as a directory without access, counts as absent too.
bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The last line without its line end. For "a\nb\n" end is 3, the search backwards from 2 finds the
// line end at 1, and the result is the one character from 2, "b".
std::string lastLine(const std::string& text) {
  if (text.empty()) return "";
  const size_t end = text.back() == '\n' ? text.size() - 1 : text.size();
  const size_t start = text.rfind('\n', end - 1);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1));
}

// What write_framed puts both before and after its message.
const std::string kFrame = "\n" + std::string(80, '_') + "\n\n";
// The frame lines of a trace back (POSIX extended; the line ends are real ones).
const std::string kLogFrames = "(\\[[ 0-9]+\\] [^\n]*\n)+";

// The code of the exception that f raises (0 when none), ended as a catch site would.
template <class F>
int raisedCode(F f, std::string* message = nullptr) {
  try {
    // An exception of another type is not caught here and goes on to the caller.
    f();
  } catch (Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    // Code and message are copied out before the end action, the last step of the handling, so
    // that nothing is read from ex after it.
    const int code = ex.askCode();
    if (message != nullptr) *message = ex.askSyslogMessage();
    ex.doDefaultEndAction(ERROR_recover_default);
    return code;
  }
  return 0;
}

class LogTest : public ::testing::Test {
 protected:
  // The module keeps its state in statics, which tests run in one process share. This resets the
  // checking level, the TRACEBACK variable and the trace back switch; the log name, the explicit
  // status flag and the registered collapse routines carry over.
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be an array that can be
    // modified.
    char pattern[] = "/tmp/error_log_test_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
    // Other users must reach the directory when a test drops its privileges.
    ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
    ASSERT_NE(nullptr, getcwd(cwd_, sizeof cwd_));
    ASSERT_EQ(0, chdir(dir_.c_str()));
    MACH__checking_level = 0;
    unsetenv("TRACEBACK");
    ERROR_set_traceback(true);
  }
  void TearDown() override {
    stopAnyway();
    MACH__checking_level = 0;
    // Going back comes before the removal: in a deleted working directory the getcwd of the next
    // SetUp would fail.
    ASSERT_EQ(0, chdir(cwd_));
    std::error_code ignored;
    // A test may leave "locked" without write permission, which can keep remove_all from emptying
    // it. For the other tests the path does not exist, and the error is dropped.
    fs::permissions(dir_ + "/locked", fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
  }

  // Brings the module back to "not started", whatever the policy was.
  static void stopAnyway() {
    // ERROR_exit_module returns at once while the policy is ERROR_log_file_none, so a policy is
    // set before the stop. That also sets the explicit status flag for the rest of the process,
    // which matters to the summary test.
    if (ERROR__ask_module_state() == 0) return;
    // Without a log, "keep" would write the closing line to the standard error stream.
    ERROR_set_log_file_status(ERROR__ask_module_state() == 2 ? ERROR_log_file_keep
                                                             : ERROR_log_file_keep_if_errors);
    ERROR_exit_module();
  }

  std::string dir_;
  char cwd_[PATH_MAX];
};

using LogDeathTest = LogTest;

/* ---- the summary at the stop ---- */

TEST_F(LogTest, SummaryOnlyWhenTheStatusWasSetAndChecking) {
  // One whole session with a log of its own; returns what the stop alone wrote to the standard
  // error stream. The two raises end without being acknowledged, which is why they count as the 2
  // errors of the expected summary.
  auto run = [](const char* name, bool set_status, int level) {
    MACH__checking_level = level;
    ERROR_set_system_log(name);
    ERROR_init_module();
    ERROR_note("s.cpp", 1, "one note");
    for (int code : {1234, 1235}) {
      try {
        ERROR_raise("s.cpp", 2, code, "unacknowledged");
      } catch (Exception& ex) {
        ex.doDefaultStartAction("s.cpp", 3, ERROR_recover_default);
        ex.doDefaultEndAction(ERROR_recover_default);
      }
    }
    // Set after the start, because opening the log puts the policy back to ERROR_log_file_keep.
    // With two errors the log is kept under this policy as well.
    if (set_status) ERROR_set_log_file_status(ERROR_log_file_keep_if_errors);
    ::testing::internal::CaptureStderr();
    ERROR_exit_module();
    return ::testing::internal::GetCapturedStderr();
  };
  // The flag is never cleared in a process, so the runs without it come first, and this test
  // comes before every other that sets a status.
  EXPECT_EQ("", run("log_a", false, 1));
  // The status is set, but at checking level 0 the stop prints no summary; the run before had the
  // level without the status. Both are needed, as in the third run.
  EXPECT_EQ("", run("log_b", true, 0));
  const std::string rule(50, '=');
  EXPECT_EQ(rule +
                "\nThere were 1 note and 2 errors during this run\nPlease see log file in log_c\n" +
                rule + "\n",
            run("log_c", true, 1));
  EXPECT_TRUE(exists("log_c"));
}

/* ---- the golden log ---- */

struct MaskRule {
  std::string pattern;
  std::string replacement;
};

// Reads one rule from each line: the pattern, a tab, the replacement. Empty lines and lines that
// start with # are skipped. The first tab splits the line, so a replacement may hold tabs but a
// pattern may not.
std::vector<MaskRule> maskRules() {
  std::ifstream in(ZR_SOURCE_DIR "/kelp/error/testdata/golden_log.mask");
  // EXPECT rather than ASSERT, since the fatal form can be used only in functions that return
  // void.
  EXPECT_TRUE(in.good()) << "kelp/error/testdata/golden_log.mask is missing";
  std::vector<MaskRule> rules;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    EXPECT_NE(std::string::npos, tab) << line;
    rules.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return rules;
}

// Replaces the first match of rule in line; $1 to $9 in the replacement stand for the groups.
std::string applyRule(const MaskRule& rule, const std::string& line) {
  // The whole match and the nine groups that $1 to $9 can name.
  regmatch_t groups[10];
  if (!Regex(rule.pattern).log_search(line, groups, 10)) return line;
  std::string with;
  for (size_t i = 0; i < rule.replacement.size(); ++i) {
    const char c = rule.replacement[i];
    // A $ that is not followed by a digit from 1 to 9 is copied as it stands, and so is a $ at the
    // end of the replacement.
    if (c == '$' && i + 1 < rule.replacement.size() && rule.replacement[i + 1] >= '1' &&
        rule.replacement[i + 1] <= '9') {
      // The increment steps over the digit, so the loop goes on behind it. With the pattern
      // "(Node) .*" and the replacement "$1 <X>", the line "Node abc" becomes "Node <X>".
      const regmatch_t& g = groups[rule.replacement[++i] - '0'];
      // A group that took no part in the match has rm_so == -1 and adds nothing.
      if (g.rm_so >= 0) with += line.substr(g.rm_so, g.rm_eo - g.rm_so);
    } else {
      with += c;
    }
  }
  return line.substr(0, groups[0].rm_so) + with + line.substr(groups[0].rm_eo);
}

// The frames of a trace back depend on the build: each run of frame lines becomes one line
// "<TRACE BACK>".
std::string mask(const std::string& log) {
  const std::vector<MaskRule> rules = maskRules();
  const Regex frame("^\\[[ 0-9]+\\] ");
  std::istringstream in(log);
  std::string out, line;
  bool in_frames = false;
  while (std::getline(in, line)) {
    if (frame.log_search(line)) {
      // Only the first line of a run writes the marker: three frame lines in a row give one
      // "<TRACE BACK>", and any other line between them starts a new run.
      if (!in_frames) out += "<TRACE BACK>\n";
      in_frames = true;
      continue;
    }
    in_frames = false;
    // Each rule works on the result of the rule before it, so the order of the lines in the mask
    // file matters.
    for (const MaskRule& rule : rules) line = applyRule(rule, line);
    // Every line gets a line end here, so a log whose last line lacks one would look the same as
    // one that has it.
    out += line + "\n";
  }
  return out;
}

// Answers false, which lets the assertion pass, only when all three arguments arrive as the golden
// test gave them. Any difference answers true, and ERROR_assertion_failed then raises an internal
// error that fails the test.
bool pass_assertion(const char* file, int line, const char* text) {
  return std::strcmp(file, "golden.cpp") != 0 || line != 12 || std::strcmp(text, "count == 3") != 0;
}

TEST_F(LogTest, GoldenLogAtLevelsZeroAndOne) {
  // The two levels give different logs. At level 0 the assertion is skipped before its handler is
  // asked, and the plain note has no trace back; at level 1 both leave frames.
  // ERROR_note_traceback writes them at either level.
  for (int level : {0, 1}) {
    SCOPED_TRACE(level);
    MACH__checking_level = level;
    ERROR_set_system_log("golden_log");
    ERROR_init_module();
    // write_record drops the one line end at the end of the text, so the golden log has no empty
    // line after this record.
    ERROR_note("golden.cpp", 10, "a note whose text ends with a line end\n");
    ERROR_note_traceback("golden.cpp", 11, "a note with trace back, %d of %d", 2, 2);
    // After the start, because starting the module clears both handlers.
    ERROR_set_assertion_handler(pass_assertion);
    ERROR_assertion_failed("golden.cpp", 12, "count == %d", 3);
    try {
      ERROR_raise("golden.cpp", 13, 1234, "a reported %s", "error");
    } catch (Exception& ex) {
      ex.doDefaultStartAction("golden.cpp", 14, ERROR_recover_default);
      // Acknowledging keeps this error out of the count: the summary at level 1 reports 1 error,
      // and that is the assertion failure.
      ex.acknowledge();
      ex.doDefaultEndAction(ERROR_recover_default);
    }
    try {
      ERROR_exception("golden.cpp", 15, 1235, "a suppressed error");
    } catch (Exception& ex) {
      ex.doDefaultStartAction("golden.cpp", 16, ERROR_recover_default);
      ex.doDefaultEndAction(ERROR_recover_default);
    }
    ERROR_set_log_file_status(ERROR_log_file_keep);
    ::testing::internal::CaptureStderr();
    ERROR_exit_module();
    const std::string err = ::testing::internal::GetCapturedStderr();

    // Read after the stop, so the closing line is part of the comparison.
    const std::string log = readFile("golden_log");
    const std::string golden =
        readFile(std::string(ZR_SOURCE_DIR "/kelp/error/testdata/golden_log_level") +
                 std::to_string(level) + ".txt");
    // readFile gives "" for a missing golden file; stopping here names that cause instead of
    // showing a long difference.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(golden, mask(log));

    // The masked values are the machine's.
    EXPECT_NE(std::string::npos,
              log.find("*** system log created by " + std::string(MACH_ask_username()) + " on "));
    EXPECT_NE(std::string::npos,
              log.find("Node Name    :- " + std::string(MACH_ask_nodename()) + "\n"));
    EXPECT_NE(std::string::npos,
              log.find("Machine type :- " + std::string(MACH_ask_machine()) + "\n"));
    EXPECT_NE(std::string::npos, log.find("OS           :- " + std::string(MACH_ask_os_name()) +
                                          " " + MACH_ask_os_version() + "\n"));
    EXPECT_NE(
        std::string::npos,
        log.find("Memory       :- " + std::to_string(MACH_ask_physical_memory() / 1024) + "Mb\n"));

    // At level 1 the run had two notes and the assertion failure the handler let pass.
    const std::string rule(50, '=');
    // The status was set explicitly at both levels, so the checking level alone decides whether
    // the summary appears.
    EXPECT_EQ(level == 0 ? ""
                         : rule +
                               "\nThere were 2 notes and 1 error during this run\n"
                               "Please see log file in golden_log\n" +
                               rule + "\n",
              err);
  }
}

/* ---- keeping or deleting the log ---- */

enum class Events { nothing, two_notes, one_error };

// Produces what the keep policies look at. Notes raise only the note count; the error is ended
// without acknowledge(), so that it still counts at the stop.
void produce(Events events) {
  if (events == Events::two_notes) {
    ERROR_note("k.cpp", 1, "one");
    ERROR_note("k.cpp", 2, "two");
  } else if (events == Events::one_error) {
    try {
      ERROR_raise("k.cpp", 3, 1234, "left unacknowledged");
    } catch (Exception& ex) {
      ex.doDefaultStartAction("k.cpp", 4, ERROR_recover_default);
      ex.doDefaultEndAction(ERROR_recover_default);
    }
  }
}

TEST_F(LogTest, KeepPolicyMatrix) {
  const Events N = Events::nothing, T = Events::two_notes, E = Events::one_error;
  // Policy 0 makes the stop do nothing, 1 keeps the log, 2 keeps it when there were notes or
  // errors and 3 only when there were errors. So {3, T} is deleted, since two notes are no error,
  // while {2, T} is kept and gets the closing line.
  const struct {
    int policy;
    Events events;
    bool kept;
    bool closing_line;
  } rows[] = {
      {0, N, true, false}, {0, T, true, false},  {0, E, true, false},  {1, N, true, true},
      {1, T, true, true},  {1, E, true, true},   {2, N, false, false}, {2, T, true, true},
      {2, E, true, true},  {3, N, false, false}, {3, T, false, false}, {3, E, true, true},
      {7, N, true, true},  // any other value keeps
  };
  int n = 0;
  for (const auto& row : rows) {
    // A name of its own for each row, so that a log kept by one row cannot pass for that of the
    // next.
    const std::string name = "matrix_log_" + std::to_string(n++);
    SCOPED_TRACE(name);
    ERROR_set_system_log(name.c_str());
    ERROR_init_module();
    produce(row.events);
    // This has to follow ERROR_init_module, which sets the policy to keep when it opens the log.
    ERROR_set_log_file_status(static_cast<ERROR_log_file_status_t>(row.policy));
    EXPECT_EQ(row.policy, ERROR_ask_log_file_status());
    ::testing::internal::CaptureStderr();
    ERROR_exit_module();
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());  // level 0: no summary

    EXPECT_EQ(row.kept, exists(name));
    const std::string log = readFile(name);
    if (row.kept) {
      // A deleted log reads as "", so the closing line is checked only for rows that keep the
      // file. lastLine has removed the line end, hence the $ directly after the stamp.
      EXPECT_EQ(row.closing_line, log_search(lastLine(log), "^@@@ End of session " + kLogStamp + "$"))
          << lastLine(log);
    }
    if (row.policy == 0) {
      // Nothing happened: the log stays open and the module started.
      EXPECT_EQ(2, ERROR__ask_module_state());
      EXPECT_NE(nullptr, ERROR_ask_system_log_stream());
      // Sets a policy that does stop the module; otherwise the next row's start would find it in
      // state 2 and open no new log.
      stopAnyway();
    }
    EXPECT_EQ(0, ERROR__ask_module_state());
    EXPECT_EQ(nullptr, ERROR_ask_system_log_stream());
  }
}

TEST_F(LogTest, StopDeletesOnlyTheFileItOpened) {
  ERROR_set_system_log("moved_log");
  ERROR_init_module();
  // The opened file keeps its inode under the new name. The file then created as "moved_log" has
  // another one, so the comparison with what was recorded at the opening fails and nothing is
  // unlinked.
  ASSERT_EQ(0, std::rename("moved_log", "opened_log"));
  { std::ofstream("moved_log") << "someone else's file\n"; }
  // Without notes or errors this policy asks for deletion, so only the comparison of device and
  // inode protects the other file.
  ERROR_set_log_file_status(ERROR_log_file_keep_if_errors);
  ERROR_exit_module();
  EXPECT_EQ("someone else's file\n", readFile("moved_log"));

  // Nor is anything deleted by the log's relative name from another working directory.
  ERROR_set_system_log("relative_log");
  ERROR_init_module();
  fs::create_directory("elsewhere");
  { std::ofstream("elsewhere/relative_log") << "keep me\n"; }
  // The relative name now leads to elsewhere/relative_log, which is not the file that was opened.
  ASSERT_EQ(0, chdir("elsewhere"));
  ERROR_set_log_file_status(ERROR_log_file_keep_if_errors);
  ERROR_exit_module();
  ASSERT_EQ(0, chdir(dir_.c_str()));
  EXPECT_EQ("keep me\n", readFile("elsewhere/relative_log"));
  // The real log stays as well: the stop looks it up by name, and that name led to another file.
  EXPECT_TRUE(exists("relative_log"));
}

TEST_F(LogTest, StartInstallsTheTerminateHandlerAndStopPutsItBack) {
  const std::terminate_handler before = std::get_terminate();
  // The call returns the previous setting, so this also checks that signals were enabled to begin
  // with.
  EXPECT_TRUE(ERROR_set_signals_enabled(true));
  ERROR_init_module_no_log_file();
  EXPECT_EQ(&ERROR__terminate_handler, std::get_terminate());
  // The stop puts the old handler back only while signals are enabled, so the switch is changed
  // between sessions and not during one.
  stopAnyway();
  EXPECT_EQ(before, std::get_terminate());

  EXPECT_TRUE(ERROR_set_signals_enabled(false));
  ERROR_init_module_no_log_file();
  EXPECT_EQ(before, std::get_terminate());
  stopAnyway();
  // Enables signals again for the tests that follow; the returned value is the false set above.
  EXPECT_FALSE(ERROR_set_signals_enabled(true));
}

/* ---- write failures ---- */

TEST_F(LogDeathTest, HeaderThatCannotBeWrittenFailsTheStartAndTheProcessGoesOn) {
  // Opening this device succeeds and every write to it fails for lack of space, which is the case
  // of a log that opens but cannot take its header.
  ASSERT_TRUE(exists("/dev/full")) << "/dev/full is missing (a device every Linux system has)";
  const std::string rule(52, '=');
  // The child leaves through _Exit, so the exit handler adds no output. The pattern is anchored at
  // both ends: the message must appear once, with nothing from the header lines that were skipped
  // after the first failure.
  EXPECT_EXIT(
      {
        ERROR_set_system_log("/dev/full");
        const int code = raisedCode([] { ERROR_init_module(); });
        // Still running, started without a log, and nothing left to close.
        const bool sound = ERROR__ask_module_state() == 1 &&
                           ERROR_ask_log_file_status() == ERROR_log_file_none &&
                           ERROR_ask_system_log_stream() == nullptr;
        std::_Exit(sound ? code : 1);
      },
      ::testing::ExitedWithCode(ERROR_code_log_not_written),
      "^" + rule +
          "\nError writing the header information to the log file\n"
          "\"/dev/full\" even though the file could be\n"
          "opened\\. This could be because there is no disk space\n"
          "available\\. Startup aborted\\.\n" +
          rule + "\n$");
  EXPECT_TRUE(exists("/dev/full"));
}

// The text that rewind_after_write_error writes, with its leading line end. The count is that of
// all rewinds so far, so the second banner says "2 times".
std::string banner(int count) {
  const std::string stars = std::string(53, '*') + "\n";
  return "\n" + stars + stars + "** Log file rewound on error (disk full?) " +
         std::to_string(count) + (count == 1 ? " time" : " times") + " **\n" + stars + stars;
}

// Must leave room for the banner after the cut at 1536 bytes: the first banner takes 269, so it
// ends at 1805, well below the limit. A limit under that would make the banner itself fail.
constexpr rlim_t kFileLimit = 4096;

// In a child: a log that may grow to kFileLimit bytes, written line by line until it has been
// rewound the given number of times.
[[noreturn]] void fill_limited_log(const std::string& name, int rewinds) {
  // By default this signal ends a process that writes past its file size limit. Ignored, it lets
  // the write fail with an error, which is what ERROR_lprintf has to handle.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit small;
  small.rlim_cur = small.rlim_max = kFileLimit;
  setrlimit(RLIMIT_FSIZE, &small);
  ERROR_set_system_log(name.c_str());
  ERROR_init_module();
  // The bound ends the loop if no rewind ever comes. A line has 57 bytes, so about 70 fill the
  // file and 1000 are plenty for two rewinds. Stopping at the requested count leaves the banner as
  // the last thing written.
  for (int i = 0; i < 1000 && ERROR__ask_rewind_count() < rewinds; ++i) {
    ERROR_lprintf("line %04d of a log that outgrows its limit of %d bytes\n", i,
                  static_cast<int>(kFileLimit));
  }
  // A normal exit would run the module's stop, which appends the closing line after the banner.
  std::_Exit(ERROR__ask_rewind_count() == rewinds ? 0 : 1);
}

TEST_F(LogDeathTest, WriteFailuresRewindToTheHeaderAndCutTheRest) {
  for (int rewinds : {1, 2}) {
    SCOPED_TRACE(rewinds);
    const std::string name = "limited_log_" + std::to_string(rewinds);
    EXPECT_EXIT(fill_limited_log(name, rewinds), ::testing::ExitedWithCode(0), "");
    const std::string log = readFile(name);
    ASSERT_GT(log.size(), 1536u);
    EXPECT_LE(log.size(), kFileLimit);
    // rfind from position 0 can match only at the start, so this reads as "begins with".
    EXPECT_EQ(0u, log.rfind("*** " + name + "\n", 0));  // the header stays
    // 1536 has to agree with rewind_point in error_log.cpp. After two rewinds there is still one
    // banner, because the second cut removes the first.
    EXPECT_EQ(banner(rewinds), log.substr(1536)) << "the file ends at the banner";
    // Zero bytes would show a hole, left by writing at a position beyond the end of the file.
    EXPECT_EQ(std::string::npos, log.find('\0'));
  }
}

/* ---- opening ---- */

TEST_F(LogTest, MissingDirectoryFallsBackToSystemLogInTheWorkingDirectory) {
  ERROR_set_system_log("missing_dir/log");
  ::testing::internal::CaptureStderr();
  ERROR_init_module();
  EXPECT_EQ(kFrame +
                "Failed to open the log file \"missing_dir/log\".\n"
                "This could be because the file name is invalid, the directory\n"
                "does not exist or the access rights on the directory\n"
                "will not allow files to be created by you or the file already\n"
                "exists and is not owned by you.\n" +
                kFrame,
            ::testing::internal::GetCapturedStderr());
  // The fallback replaces the stored name too, so a host that asks learns where the log really is.
  EXPECT_STREQ("system_log", ERROR_ask_system_log());
  EXPECT_EQ(2, ERROR__ask_module_state());
  EXPECT_EQ(0u, readFile("system_log").rfind("*** system_log\n", 0));
  ERROR_init_module();  // started with the log: nothing more
  EXPECT_EQ(0u, readFile("system_log").rfind("*** system_log\n", 0));
}

TEST_F(LogTest, DefaultNameThatCannotBeOpenedFailsTheStartWithoutAFallback) {
  // No name is set in this test, so the current one must already be "system_log": either the
  // process is new, or the fallback test before it left that name.
  ASSERT_EQ(0, mkdir("system_log", 0755));  // not even root opens a directory for writing
  ::testing::internal::CaptureStderr();
  std::string message;
  EXPECT_EQ(ERROR_code_log_not_opened, raisedCode([] { ERROR_init_module(); }, &message));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ("Failed to open the log file \"system_log\".", message);
  EXPECT_EQ(0u, err.find(kFrame + "Failed to open the log file \"system_log\".\n")) << err;
  EXPECT_EQ(std::string::npos, err.find("Tried to open the default"));
  // The start without a log had finished before open_log raised, so the module stays in state 1
  // and can still be stopped.
  EXPECT_EQ(1, ERROR__ask_module_state());
  struct stat st;
  EXPECT_TRUE(stat("system_log", &st) == 0 && S_ISDIR(st.st_mode));
}

// The log and the fallback can neither be opened: a read-only file named as the log and a
// working directory that takes no new file. Root is made an ordinary user for the try.
TEST_F(LogDeathTest, UnopenableLogIsNeverDeletedAndTheStartFails) {
  { std::ofstream("read_only_log") << "precious\n"; }
  // Together with the locked directory below, this makes both attempts fail: the file cannot be
  // opened for writing, and no system_log can be created where the child stands.
  ASSERT_EQ(0, chmod("read_only_log", 0444));
  ASSERT_EQ(0, mkdir("locked", 0555));
  EXPECT_EXIT(
      {
        if (chdir("locked") != 0) std::_Exit(2);
        if (geteuid() == 0) {
          const gid_t nogroup = 65534;
          const uid_t nobody = 65534;
          // The order matters: once the user id is given up, the process may no longer change its
          // groups.
          if (setgroups(0, nullptr) != 0 || setresgid(nogroup, nogroup, nogroup) != 0 ||
              setresuid(nobody, nobody, nobody) != 0) {
            std::_Exit(3);
          }
        }
        ERROR_set_system_log("../read_only_log");
        std::string message;
        const int code = raisedCode([] { ERROR_init_module(); }, &message);
        const bool sound = ERROR__ask_module_state() == 1 &&
                           message ==
                               "Tried to open the default named system log instead, but "
                               "failed (default log file was \"system_log\").";
        std::_Exit(sound ? code : 1);
      },
      ::testing::ExitedWithCode(ERROR_code_log_not_opened),
      "Failed to open the log file \"\\.\\./read_only_log\"\\.\n"
      "(.|\n)*Tried to open the default named system log instead,\n"
      "but failed \\(default log file was \"system_log\"\\)\\.\n"
      "This is probably because the access rights on the current directory\n"
      "will not allow files to be created by you\\.\n");
  // Opening with "w+" would have emptied the file, so the unchanged content shows that the open
  // failed and that nothing was deleted afterwards.
  EXPECT_EQ("precious\n", readFile("read_only_log"));
  EXPECT_FALSE(exists("locked/system_log"));
}

TEST_F(LogTest, SystemLogNameOfOneTo254CharactersBeforeTheLogOpens) {
  const std::string n254(254, 'a');
  const std::string n255(255, 'b');
  // The name is not reset between tests. When they run in one process, it is the default here
  // because the fallback test ended on it; a new test in between that sets a name would break this
  // line.
  EXPECT_STREQ("system_log", ERROR_ask_system_log());
  // One character over the limit is refused as a whole, not cut, and the old name stays.
  ERROR_set_system_log(n255.c_str());
  EXPECT_STREQ("system_log", ERROR_ask_system_log());
  ERROR_set_system_log("");
  ERROR_set_system_log(nullptr);
  EXPECT_STREQ("system_log", ERROR_ask_system_log());
  ERROR_set_system_log(n254.c_str());
  EXPECT_EQ(n254, ERROR_ask_system_log());
  ERROR_init_module();
  EXPECT_TRUE(exists(n254));
  // While a log is open its name is fixed, since the stop uses it to find the file.
  ERROR_set_system_log("too_late");
  EXPECT_EQ(n254, ERROR_ask_system_log());
}

TEST_F(LogTest, TracebackVariable) {
  // Only the four exact spellings change the switch; any other value leaves it as it was. "On"
  // appears with both starting values because a single row could not tell "unchanged" from "set to
  // that value".
  const struct {
    const char* value;  // nullptr: unset
    bool before;
    bool after;
  } rows[] = {
      {"ON", false, true},   {"on", false, true},   {"OFF", true, false}, {"off", true, false},
      {"On", false, false},  {"On", true, true},    {"", true, true},     {nullptr, false, false},
      {nullptr, true, true}, {"ONE", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << (row.value ? row.value : "(unset)") << " " << row.before);
    if (row.value != nullptr) {
      setenv("TRACEBACK", row.value, 1);
    } else {
      unsetenv("TRACEBACK");
    }
    ERROR_set_traceback(row.before);
    ERROR_init_module_no_log_file();
    EXPECT_EQ(row.after, ERROR_ask_traceback());
    // The variable is read only by a start from state 0, so each row has to stop the module again.
    stopAnyway();
  }
}

TEST_F(LogTest, OutputBeforeAnyStartGoesToStandardErrorUntilTheLogOpens) {
  ::testing::internal::CaptureStderr();
  // The returned 6 is the length of "early\n" alone; the warning line is not counted.
  EXPECT_EQ(6, ERROR_lprintf("early\n"));
  EXPECT_EQ("*** ERROR system never initialised, sending output to stderr ***\nearly\n",
            ::testing::internal::GetCapturedStderr());
  // The first output made the standard error stream the log stream, so the warning is not
  // repeated. The name can still be set afterwards, since no log file is open yet.
  EXPECT_EQ(stderr, ERROR_ask_system_log_stream());
  ERROR_set_system_log("late_log");
  ERROR_init_module();
  ERROR_lprintf("late\n");
  EXPECT_EQ("late\n", lastLine(readFile("late_log")) + "\n");
}

TEST_F(LogTest, LogFileToStreamFromNBytesBeforeThePosition) {
  ERROR_set_system_log("copied_log");
  ERROR_init_module();
  ERROR_lprintf("first line\nsecond line\n");
  const std::string log = readFile("copied_log");
  // No bytes, the last 5 ("line\n"), the last 12 ("second line\n"), the whole log, and more than
  // there is, which starts at the beginning.
  for (long n : {0L, 5L, 12L, static_cast<long>(log.size()), static_cast<long>(log.size()) + 100}) {
    SCOPED_TRACE(n);
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    ERROR_log_file_to_stream(n, out);
    // The buffer and size of a memory stream are dependable only after a flush or close. The
    // buffer stays with the caller, who frees it.
    std::fclose(out);
    const size_t from = static_cast<size_t>(n) < log.size() ? log.size() - n : 0;
    EXPECT_EQ(log.substr(from), std::string(text, size));
    std::free(text);
  }
  // The log goes on where it was.
  ERROR_lprintf("third line\n");
  // Copying moves the position of the log's own stream. If it were not put back, this line could
  // land on top of older text.
  EXPECT_EQ(log + "third line\n", readFile("copied_log"));
}

TEST_F(LogTest, LogFileToStreamWithoutAFileLogCopiesNothing) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  ERROR_log_file_to_stream(100, out);  // no log at all
  ERROR__set_log_stream(stderr);
  ERROR_log_file_to_stream(100, out);  // not a file
  // The log stream is shared by the whole process, so it is put back to null for the next test.
  ERROR__set_log_stream(nullptr);
  std::fclose(out);
  EXPECT_EQ(0u, size);
  std::free(text);
}

/* ---- notes and assertions ---- */

std::string note_seen;
// Formatting uses up args. vnote hands the handler a copy, so the record in the log can still be
// formatted from the original.
void note_handler(const char* file, int line, const char* format, va_list args) {
  char text[100];
  std::vsnprintf(text, sizeof text, format, args);
  note_seen = std::string(file) + ":" + std::to_string(line) + ":" + text;
}

TEST_F(LogTest, NotesAreCountedAndShownToTheHandlerFirst) {
  ERROR_set_system_log("note_log");
  ERROR_init_module();
  ERROR_set_note_handler(note_handler);
  ERROR_note("n.cpp", 7, "value %d and %s", 42, "text");
  EXPECT_EQ("n.cpp:7:value 42 and text", note_seen);
  // The $ shows that no frames follow: at level 0 a plain note gets no trace back.
  EXPECT_TRUE(log_search(readFile("note_log"), ("\\*\\*\\* NOTE:: in line 7 of n\\.cpp at " + kLogStamp +
                                            "\n\\+\\+\\+ value 42 and text\n$")));
  ERROR_cancel_note_handler();
  // Emptied so that the check below cannot be met by the text of the first note.
  note_seen.clear();
  ERROR_note_traceback("n.cpp", 8, "again");
  EXPECT_EQ("", note_seen);
  int notes = -1, errors = -1;
  ERROR_ask_statistics(&notes, &errors, nullptr);
  // Notes of both kinds count, whether or not a handler was set.
  EXPECT_EQ(2, notes);
  EXPECT_EQ(0, errors);
}

struct HandlerCall {
  std::string file;
  int line = 0;
  std::string text;
};
HandlerCall handler_call;
bool handler_answer = false;

// Stores its arguments for the test and gives the answer chosen in handler_answer: false lets the
// caller go on, true asks for an internal error.
bool assertion_handler(const char* file, int line, const char* text) {
  handler_call = {file, line, text};
  return handler_answer;
}

TEST_F(LogTest, Assertions) {
  ERROR_set_system_log("assert_log");
  ERROR_init_module();
  const size_t header = readFile("assert_log").size();

  // Level 0: nothing, not even the handler.
  EXPECT_EQ(nullptr, ERROR_set_assertion_handler(assertion_handler));
  ERROR_assertion_failed("as.cpp", 5, "x > %d", 3);
  EXPECT_EQ("", handler_call.text);
  EXPECT_EQ(header, readFile("assert_log").size());

  // Raised only now, so the steps above show that level 0 leaves both the handler and the log
  // alone.
  MACH__checking_level = 1;
  // No handler: the internal error, nothing in the log but its own record.
  EXPECT_EQ(assertion_handler, ERROR_set_assertion_handler(nullptr));
  std::string message;
  EXPECT_EQ(65, raisedCode([] { ERROR_assertion_failed("as.cpp", 5, "x > %d", 3); }, &message));
  EXPECT_EQ("Assertion failed: x > 3", message);
  // Without a handler the internal error is raised before write_record is reached.
  EXPECT_EQ(std::string::npos, readFile("assert_log").find("ASSERTION::"));

  // A handler answering false: the record, the count, and the caller goes on.
  ERROR_set_assertion_handler(assertion_handler);
  // Clears the exception counts, so that the internal error just raised does not appear in the
  // statistics below. The count of assertion failures is separate and is still 0.
  Exception::reset();
  handler_answer = false;
  ERROR_assertion_failed("as.cpp", 6, "y == %s", "z");
  EXPECT_EQ("as.cpp", handler_call.file);
  EXPECT_EQ(6, handler_call.line);
  EXPECT_EQ("y == z", handler_call.text);
  EXPECT_TRUE(log_search(readFile("assert_log"), ("\\*\\*\\* ASSERTION:: in line 6 of as\\.cpp at " +
                                              kLogStamp + "\n\\+\\+\\+ y == z\n" + kLogFrames + "$")));
  int errors = -1, hard = -1;
  ERROR_ask_statistics(nullptr, &errors, &hard);
  EXPECT_EQ(1, errors);
  EXPECT_EQ(1, hard);

  // Answering true: the internal error instead, and the failure no longer counts itself.
  handler_answer = true;
  Exception::reset();
  EXPECT_EQ(65, raisedCode([] { ERROR_assertion_failed("as.cpp", 7, "w"); }, &message));
  EXPECT_EQ("Assertion handler requested internal error for: w", message);
  // The failure is counted before the handler is asked and taken back when it answers true, so the
  // count goes from 1 to 2 and back to 1.
  EXPECT_EQ(1, ERROR__ask_assertion_failure_count());  // only the first one is left
  ERROR_ask_statistics(nullptr, &errors, &hard);
  EXPECT_EQ(2, hard);  // the first assertion failure and the internal error
}

/* ---- collapse ---- */

void routine_a() { std::fputs("routine a\n", stderr); }
void routine_b() { std::fputs("routine b\n", stderr); }
void routine_c() { std::fputs("routine c\n", stderr); }
void routine_d() { std::fputs("routine d\n", stderr); }
void routine_e() { std::fputs("routine e\n", stderr); }
void routine_f() { std::fputs("routine f\n", stderr); }

TEST_F(LogDeathTest, CollapseRecordsKeepsTheLogRunsRoutinesNewestFirstAndExits) {
  EXPECT_EXIT(
      {
        ERROR_set_system_log("collapse_log");
        ERROR_init_module();
        ERROR_set_log_file_status(ERROR_log_file_keep_if_errors);  // no errors: would delete
        ERROR_set_collapse_routine(routine_a);
        ERROR_set_collapse_routine(routine_b);
        ERROR_set_collapse_routine(routine_c);
        ERROR_collapse("c.cpp", 12, "gone %d\n", 4);
      },
      ::testing::ExitedWithCode(1),
      "^====================\nFatal error detected\n====================\n"
      "routine c\nroutine b\nroutine a\n$");
  // The closing line is there because std::exit runs the stop that the start registered with
  // atexit. The log survives the policy set in the child, since a collapse sets it back to keep.
  const std::string log = readFile("collapse_log");
  EXPECT_TRUE(
      log_search(log, ("\\*\\*\\* COLLAPSE:: in line 12 of c\\.cpp at " + kLogStamp +
                   "\n\\+\\+\\+ gone 4\n" + kLogFrames + "@@@ End of session " + kLogStamp + "\n$")))
      << log;
}

TEST_F(LogDeathTest, SixthCollapseRoutineIsRefused) {
  // Five routines fill the table. The sixth call raises before it stores anything, so the collapse
  // still runs the first five, newest first.
  EXPECT_EXIT(
      {
        ERROR_set_collapse_routine(routine_a);
        ERROR_set_collapse_routine(routine_b);
        ERROR_set_collapse_routine(routine_c);
        ERROR_set_collapse_routine(routine_d);
        ERROR_set_collapse_routine(routine_e);
        std::string message;
        if (raisedCode([] { ERROR_set_collapse_routine(routine_f); }, &message) == 65) {
          std::fprintf(stderr, "refused: %s\n", message.c_str());
        }
        ERROR__set_log_stream(stdout);
        ERROR_collapse("c.cpp", 1, "stop");
      },
      ::testing::ExitedWithCode(1),
      "refused: Too many collapse functions - please recompile error\n"
      "(.|\n)*Fatal error detected\n====================\n"
      "routine e\nroutine d\nroutine c\nroutine b\nroutine a\n$");
}

// Under checking, a text too long for the record would fail the truncation assertion: the
// collapse cuts it instead, says so, and still ends as the first collapse (no "recursive").
TEST_F(LogDeathTest, CollapseWithALongTextUnderCheckingIsCutAndStillEnds) {
  // 4095 characters and the final zero just fill the record of 4096 bytes, 4096 is the first
  // length that is cut, and 20000 is far beyond it.
  for (const size_t length : {size_t(4095), size_t(4096), size_t(20000)}) {
    SCOPED_TRACE(length);
    EXPECT_EXIT(
        {
          MACH__checking_level = 1;
          ERROR_set_system_log("long_collapse_log");
          ERROR_init_module();
          ERROR_set_collapse_routine(routine_a);
          const std::string text(length, 'x');
          ERROR_collapse("c.cpp", 7, "%s", text.c_str());
        },
        ::testing::ExitedWithCode(1),
        "^====================\nFatal error detected\n====================\nroutine a\n$");
    const std::string log = readFile("long_collapse_log");
    EXPECT_EQ(std::string::npos, log.find("truncated")) << log.substr(0, 300);
    EXPECT_EQ(std::string::npos, log.find("INTERNAL")) << log.substr(0, 300);
    const bool cut = length >= 4096;
    // The mark "... (cut)" takes 9 characters and a zero at the end of the record, so 4096 - 10 =
    // 4086 characters of the text remain.
    const std::string line =
        "+++ " + std::string(cut ? 4086 : length, 'x') + (cut ? "... (cut)" : "") + "\n";
    EXPECT_NE(std::string::npos, log.find(line))
        << log.substr(0, 200);
  }
}

void raising_routine() {
  // Printed before the raise, so the expected output proves that the routine ran.
  std::fputs("routine raises\n", stderr);
  ERROR_raise(ERROR_line, 1, "a collapse routine fails");
}

// A routine that raises is the routine's failure, not the collapse's: the older routines still
// run and the process still ends.
TEST_F(LogDeathTest, CollapseGoesOnPastARoutineThatRaises) {
  EXPECT_EXIT(
      {
        ERROR_set_system_log("raising_routine_log");
        ERROR_init_module();
        ERROR_set_collapse_routine(routine_a);
        ERROR_set_collapse_routine(raising_routine);
        try {
          // Exit codes 3 and 4 tell a collapse that threw from one that returned; the expected 1
          // comes from the collapse itself.
          ERROR_collapse("c.cpp", 3, "stop");
        } catch (...) {
          std::fputs("the collapse threw\n", stderr);
          std::exit(3);
        }
        std::fputs("the collapse returned\n", stderr);
        std::exit(4);
      },
      ::testing::ExitedWithCode(1),
      "^====================\nFatal error detected\n====================\n"
      "routine raises\nroutine a\n$");
}

// Runs as a collapse routine, so it starts the second collapse inside the first. That one runs the
// routines again, and the third call exits at once, before it writes anything.
void collapse_again() { ERROR_collapse("inner.cpp", 2, "inner"); }

TEST_F(LogDeathTest, NestedCollapseGoesToStandardErrorAndAThirdEndsAtOnce) {
  EXPECT_EXIT(
      {
        ERROR_set_system_log("nested_log");
        ERROR_init_module();
        ERROR_set_collapse_routine(collapse_again);
        ERROR_collapse("outer.cpp", 1, "outer");
      },
      ::testing::ExitedWithCode(1),
      "^====================\nFatal error detected\n====================\n"
      "ERROR: recursive call to ERROR_vcollapse\nERROR: sending output to stderr\n"
      "\\*\\*\\* COLLAPSE:: in line 2 of inner\\.cpp at " +
          kLogStamp + "\n\\+\\+\\+ inner\n" + kLogFrames +
          "====================\nFatal error detected\n====================\n"
          // The exit closes the log; its closing line goes where the log stream now is.
          "@@@ End of session " +
          kLogStamp + "\n$");
  // The first record is in the file because the log stream moves to the standard error stream only
  // when the second collapse begins.
  EXPECT_TRUE(log_search(readFile("nested_log"),
                     ("COLLAPSE:: in line 1 of outer\\.cpp at " + kLogStamp + "\n\\+\\+\\+ outer\n")));
}

}  // namespace
