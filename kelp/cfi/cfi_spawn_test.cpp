/*
 * Starts real child processes through the by-reference fm23xx calls and the CFI_ functions, and
 * checks what reaches the child and what comes back. A start draws on one shared argument vector:
 * fm2310 empties it, the add calls fill it, and it keeps its contents after a start, so a test
 * resets it before building a new command. Children started without waiting are then followed by
 * pid, with fm2340 to wait, fm2341 to ask, fm2351 to fetch the return text and fm2301 to drop the
 * record. The second fixture builds on the first and adds a child program that hands text back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_files_testutil.h"
#include "kelp/cfi/cfi_spawn_private.h"
#include "kelp/sm/sm.h"

namespace {

using namespace cfi_files;

constexpr const char* kPython = "/usr/bin/python3";

// Global because the registered routine is a plain function pointer with no context; a test that
// compares the list must clear what earlier waits left in it.
std::vector<int> recorded_events;
void record_event(int when) { recorded_events.push_back(when); }

// Gives each test its own runtime directory and two ways to start a child. Both helpers reset the
// argument vector themselves, so arguments added before calling them are lost.
class SpawnTest : public cfi_files::FilesTest {
 protected:
  void SetUp() override {
    cfi_files::FilesTest::SetUp();
    run_dir_ = path("run");
    ASSERT_EQ(0, mkdir(run_dir_.c_str(), 0700));
    // The return-status directory is created below this one, as run_dir_ + "/zrii", so the tests
    // can inspect it and never touch the user's real runtime directory.
    setenv("XDG_RUNTIME_DIR", run_dir_.c_str(), 1);
    unsetenv("ZRII_EDITOR");
  }
  // Starts argv (program first) and waits; the outcome.
  int run_waited(const std::vector<std::string>& argv, int* pid = nullptr) {
    int st = 0;
    fm2310(&st);
    // Starts at 1 because argv[0] goes to CFI_spawn as the program; the vector takes only the
    // arguments.
    for (size_t i = 1; i < argv.size(); ++i) CFI_add_argument(argv[i].c_str());
    int p = 0, result = 0;
    // Null options mean a start that waits, so result already holds the outcome. EXPECT is used
    // because gtest's ASSERT macros cannot return from a function with a value.
    EXPECT_EQ(0, CFI_spawn(argv[0].c_str(), nullptr, &p, &result));
    if (pid != nullptr) *pid = p;
    return result;
  }
  // Starts argv without waiting and returns the pid; with forget the pid comes back as 0, so the
  // child cannot be followed by number.
  int start(const std::vector<std::string>& argv, bool forget = false) {
    int st = 0;
    fm2310(&st);
    for (size_t i = 1; i < argv.size(); ++i) CFI_add_argument(argv[i].c_str());
    CFI_spawn_options_s o;
    CFI_spawn_initialize_options(&o);
    (forget ? o.start_and_forget : o.no_wait) = true;
    // Neither start value is a valid answer here, so the checks below pass only if CFI_spawn
    // writes result, which is 0 while the outcome is still open.
    int pid = -1, result = -5;
    EXPECT_EQ(0, CFI_spawn(argv[0].c_str(), &o, &pid, &result));
    EXPECT_EQ(0, result);
    return pid;
  }
  std::string run_dir_;
};

// Sends each awkward string through the plain, file-name and switch forms and lets Python write
// down what it received. For "x;y" the child must see x;y, x;y, -S:x;y, -F:x;y, x;y and -N:x;y,
// six arguments in that order.
TEST_F(SpawnTest, ArgumentsArriveVerbatimAsOneArgumentEach) {
  require_tool(kPython, "python3");
  // If a shell ever expanded "touch X", the file would appear in the current directory; moving
  // here makes the final check for X meaningful.
  ASSERT_EQ(0, chdir(dir_.c_str()));
  const std::string out = path("argv.json");
  const std::vector<std::string> tricky = {"a b",       "say \"hi\"", "x;y",        "$(touch X)",
                                           "`touch X`", "",           "back\\slash"};
  int st = 0;
  fm2310(&st);
  CFI_add_argument("-c");
  // With -c, Python's sys.argv[0] is "-c", argv[1] the output file and argv[2:] the arguments
  // under test.
  CFI_add_argument("import json,sys; open(sys.argv[1],'w').write(json.dumps(sys.argv[2:]))");
  CFI_add_filename_argument(out.c_str());
  std::vector<std::string> want;
  for (const std::string& v : tricky) {
    CFI_add_argument(v.c_str());
    CFI_add_filename_argument(v.c_str());
    CFI_add_switch_argument("S", v.c_str());
    CFI_add_filename_switch_argument("F", v.c_str());
    // An empty argument is skipped, as an empty word of a command line would be.
    if (v.empty()) {
      // Only the plain forms vanish for an empty value; the two switch forms still add the name
      // and its colon.
      want.insert(want.end(), {"-S:", "-F:"});
    } else {
      want.insert(want.end(), {v, v, "-S:" + v, "-F:" + v});
    }
    // Keeps the counted calls below their length limit, which ArgumentLimits pins down; a longer
    // string added to the list would be tested through the CFI_ calls only.
    if (v.size() <= 100) {
      C_LINE a = counted_of<C_LINE>(v), name = counted_of<C_LINE>("N");
      fm2320(nullptr, &a, &st);
      EXPECT_EQ(0, st);
      fm2330(&name, &a, &st);
      EXPECT_EQ(0, st);
      if (v.empty()) {
        // fm2330 drops the colon for an empty value, unlike CFI_add_switch_argument, which gives
        // "-S:" for "" and omits the colon only for null.
        want.push_back("-N");
      } else {
        want.insert(want.end(), {v, "-N:" + v});
      }
    }
  }
  CFI_add_switch_argument("BATCH", nullptr);
  want.push_back("-BATCH");
  int pid = 0, result = 0;
  ASSERT_EQ(0, CFI_spawn(kPython, nullptr, &pid, &result));
  EXPECT_GT(pid, 0);
  EXPECT_EQ(1, result);
  // Compares text, not parsed values, so json_of has to produce the same spacing and escapes as
  // Python's json.dumps.
  EXPECT_EQ(json_of(want), slurp(out));
  EXPECT_FALSE(exists(path("X")));
}

TEST_F(SpawnTest, EmptyArgumentsAreSkipped) {
  require_tool(kPython, "python3");
  const std::string out = path("argv.json");
  int st = 0;
  fm2310(&st);
  CFI_add_argument("-c");
  CFI_add_argument("import json,sys; open(sys.argv[1],'w').write(json.dumps(sys.argv[2:]))");
  CFI_add_filename_argument(out.c_str());
  CFI_add_argument("a");
  CFI_add_argument("");
  C_LINE empty = counted_of<C_LINE>("");
  fm2320(nullptr, &empty, &st);
  ASSERT_EQ(0, st);
  CFI_add_filename_argument("");
  CFI_add_argument("b");
  int pid = 0, result = 0;
  ASSERT_EQ(0, CFI_spawn(kPython, nullptr, &pid, &result));
  EXPECT_EQ(1, result);
  EXPECT_EQ(json_of({"a", "b"}), slurp(out));
  const std::string line = CFI__spawn_command_line();
  // The vector still holds the command after the start. An empty slot would show as two blanks in
  // a row, so the script text above must not contain a double blank itself.
  EXPECT_NE(std::string::npos, line.find(" a b")) << line;
  EXPECT_EQ(std::string::npos, line.find("  ")) << line;
}

TEST_F(SpawnTest, CommandLineTextForTheLog) {
  int st = 0;
  fm2310(&st);
  CFI_add_switch_argument("BATCH", nullptr);
  CFI_add_switch_argument("FILET", "3");
  CFI_add_filename_argument("a b");
  CFI_add_filename_switch_argument("IN", "c d");
  CFI_add_filename_argument("plain");
  int pid = 0, result = 0;
  // Even a failed start puts the program in slot 0, which is why the line checked below begins
  // with it.
  EXPECT_EQ(CFI_err_unknown_system_error, CFI_spawn("/nonexistent/prog", nullptr, &pid, &result));
  EXPECT_EQ(0, pid);
  EXPECT_EQ("/nonexistent/prog -BATCH -FILET:3 \"a b\" -IN:\"c d\" plain",
            CFI__spawn_command_line());
  EXPECT_NE(std::string::npos, log_text().find("/nonexistent/prog -BATCH"));
  // A bare name is looked for in PATH only, never in the current directory.
  ASSERT_EQ(0, chdir(dir_.c_str()));
  spit(path("zrlocal"), "#!/bin/sh\nexit 0\n");
  chmod(path("zrlocal").c_str(), 0755);
  setenv("PATH", "/usr/bin:/bin", 1);
  EXPECT_EQ(CFI_err_unknown_system_error, CFI_spawn("zrlocal", nullptr, &pid, &result));
  // The arguments added above are still in the vector; the program true ignores them, so the
  // outcome remains 1.
  EXPECT_EQ(0, CFI_spawn("true", nullptr, &pid, &result));
  EXPECT_EQ(1, result);
}

// The outcome is 1 for exit code 0, -2 for another exit code and -1 for death by a signal. The
// separate exit code follows the shell's habit for signals: SIGKILL is 9, so 128 + 9 = 137. A
// waiting start and a later fm2340 must agree on both.
TEST_F(SpawnTest, OutcomesAreDecodedTheSameOnEveryPath) {
  struct Case {
    std::vector<std::string> argv;
    int outcome;
    int exit_code;
  } const cases[] = {
      {{"/bin/true"}, 1, 0},
      {{"/bin/sh", "-c", "exit 3"}, -2, 3},
      {{"/bin/sh", "-c", "kill -KILL $$"}, -1, 128 + SIGKILL},
  };
  for (const Case& c : cases) {
    const std::string what = c.argv.back();
    int pid = 0;
    EXPECT_EQ(c.outcome, run_waited(c.argv, &pid)) << what;
    bool running = true;
    int code = -7;
    EXPECT_EQ(0, CFI_ask_child_status(pid, &running, &code)) << what;
    EXPECT_FALSE(running) << what;
    EXPECT_EQ(c.exit_code, code) << what;

    pid = start(c.argv);
    ASSERT_GT(pid, 0);
    int result = 0, st = -9;
    fm2340(&pid, &result, &st);
    EXPECT_EQ(0, st) << what;
    EXPECT_EQ(c.outcome, result) << what;
    // Asked again once the child is marked finished.
    fm2340(&pid, &result, &st);
    EXPECT_EQ(c.outcome, result) << what;
    fm2341(&pid, &st);
    EXPECT_EQ(0, st) << what;
    EXPECT_EQ(0, CFI_ask_child_status(pid, &running, &code)) << what;
    EXPECT_FALSE(running);
    EXPECT_EQ(c.exit_code, code) << what;
    // A child that wrote no return status: status 0 and an empty text.
    C_LINE text = counted_of<C_LINE>("stale");
    // The length is read as the room available and overwritten with the length delivered, so it
    // must be set before the call; 0 afterwards proves that the stale text was dropped.
    text.length = CFI_LINE_MAX_LENGTH;
    fm2351(&pid, &text, &st);
    EXPECT_EQ(0, st) << what;
    EXPECT_EQ(0u, text.length) << what;
    // The record is what lets the repeated questions above be answered after the child has ended.
    // Once it is removed, the same pid is unknown and gives -178.
    fm2301(&pid, &st);
    EXPECT_EQ(0, st);
    fm2341(&pid, &st);
    EXPECT_EQ(-178, st) << what;
  }
}

TEST_F(SpawnTest, RunningChildrenAndTheEventsRoutine) {
  const std::string fifo = path("gate");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // The shell blocks while opening the pipe for reading until a writer appears, so this child
  // surely still runs during the checks below.
  const int blocked = start({"/bin/sh", "-c", "read x < " + shell_quoted(fifo)});
  const int quick = start({"/bin/true"});
  int result = 0, st = 0;
  // Waiting for the quick child first removes the race: without it the count of running children
  // could be 1 or 2.
  fm2340(&quick, &result, &st);
  EXPECT_EQ(1, result);
  // Pid 0 addresses all children: fm2341 then returns how many still run, and fm2340 waits for all
  // of them.
  const int all = 0;
  fm2341(&all, &st);
  EXPECT_EQ(1, st);  // only the blocked child still runs
  fm2341(&blocked, &st);
  EXPECT_EQ(1, st);
  bool running = false;
  int code = -1;
  EXPECT_EQ(0, CFI_ask_child_status(blocked, &running, &code));
  EXPECT_TRUE(running);
  fm2301(&blocked, &st);
  EXPECT_EQ(-181, st);

  CFI_register_zr_events_func(record_event);
  // This open returns only once the child has the read end open. The newline lets read succeed, so
  // the shell exits with 0; closing without it would make read fail and the outcome -2.
  int fd = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(1, write(fd, "\n", 1));
  close(fd);
  fm2340(&all, &result, &st);
  EXPECT_EQ(0, st);
  EXPECT_EQ(1, result);
  // The routine is called with 0 and then 1, once each for the wait; it was registered after the
  // earlier wait, so that one left no entries.
  EXPECT_EQ((std::vector<int>{0, 1}), recorded_events);
  fm2341(&all, &st);
  EXPECT_EQ(0, st);
  fm2301(&blocked, &st);
  EXPECT_EQ(0, st);

  recorded_events.clear();
  EXPECT_EQ(1, run_waited({"/bin/true"}));
  EXPECT_EQ((std::vector<int>{0, 1}), recorded_events);
}

TEST_F(SpawnTest, UnknownChildren) {
  // The first number lies far above the highest pid Linux hands out, so no real child can match
  // it.
  const int unknown = 0x7FFFFFF0, negative = -1;
  bool running = false;
  int code = 5;
  EXPECT_EQ(1020178, CFI_ask_child_status(unknown, &running, &code));
  // An unknown child is reported as running with code 0; both variables start with other values to
  // show that the call sets them.
  EXPECT_TRUE(running);
  EXPECT_EQ(0, code);
  int st = 0, result = 3;
  for (int pid : {unknown, negative}) {
    fm2340(&pid, &result, &st);
    EXPECT_EQ(-178, st) << pid;
    fm2341(&pid, &st);
    EXPECT_EQ(-178, st) << pid;
    C_LINE text = counted_of<C_LINE>("old");
    fm2351(&pid, &text, &st);
    EXPECT_EQ(-178, st) << pid;
    EXPECT_EQ(0u, text.length);
  }
  // Forgetting is idempotent: a pid without a record gives 0 here, where the other calls give
  // -178.
  fm2301(&unknown, &st);
  EXPECT_EQ(0, st);
  const int all = 0;
  fm2341(&all, &st);
  EXPECT_EQ(0, st);
  fm2340(&all, &result, &st);
  EXPECT_EQ(0, st);
}

TEST_F(SpawnTest, ChildKeepsOnlyTheStandardDescriptors) {
  require_tool(kPython, "python3");
  const int extra = open("/dev/null", O_RDONLY);  // inheritable on purpose
  ASSERT_GE(extra, 3);
  const std::string out = path("fds");
  // Listing the directory needs a descriptor of its own, closed again before the loop body runs;
  // readlink then fails for it and the script skips it. The output file is opened after the loop,
  // so it is not counted either.
  EXPECT_EQ(1, run_waited({kPython, "-c",
                           "import os,sys\n"
                           "fds=[]\n"
                           "for f in os.listdir('/proc/self/fd'):\n"
                           "  try: os.readlink('/proc/self/fd/'+f); fds.append(int(f))\n"
                           "  except OSError: pass\n"
                           "open(sys.argv[1],'w').write(' '.join(map(str,sorted(fds))))\n",
                           out}));
  close(extra);
  std::istringstream in(slurp(out));
  int fd = -1;
  int seen = 0;
  while (in >> fd) {
    EXPECT_LT(fd, 3);
    ++seen;
  }
  // Without this check an empty output file would pass, as the loop would never run.
  EXPECT_GT(seen, 0);
}

TEST_F(SpawnTest, DetachedChildrenGetTheirOwnSession) {
  require_tool(kPython, "python3");
  const std::string script =
      "import os,sys; open(sys.argv[1],'w').write(str(os.getsid(0)==os.getpid()))";
  // A process whose session id equals its pid leads its own session. A waited child stays in the
  // caller's session; one started without waiting gets a new one.
  EXPECT_EQ(1, run_waited({kPython, "-c", script, path("waited")}));
  EXPECT_EQ("False", slurp(path("waited")));
  int pid = start({kPython, "-c", script, path("detached")});
  int result = 0, st = 0;
  fm2340(&pid, &result, &st);
  EXPECT_EQ("True", slurp(path("detached")));
}

TEST_F(SpawnTest, ForgottenChildrenAreReaped) {
  const std::string children =
      "/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/children";
  // The kernel lists children per thread, hence the thread id. The list must be empty at first
  // because the pid is taken below as its first number; the start itself returned only 0.
  ASSERT_EQ("", slurp(children));
  EXPECT_EQ(0, start({"/bin/true"}, true));
  const int pid = std::atoi(slurp(children).c_str());
  ASSERT_GT(pid, 0);
  siginfo_t info{};
  // Waits for its end without reaping it: it is a zombie now.
  ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT));
  const int all = 0;
  int st = -1;
  // Asking about all children also reaps forgotten ones that have ended; the ECHILD below shows
  // that the zombie is gone.
  fm2341(&all, &st);
  EXPECT_EQ(0, st);  // forgotten children are not counted
  errno = 0;
  EXPECT_EQ(-1, waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG));
  EXPECT_EQ(ECHILD, errno);
}

// Kind 1 puts the root directory in front and fails without one; kinds 3 and 4 pass the name
// through. Kind 5 takes the given name first, then ZRII_EDITOR, then "notepad". Kinds 0, 2 and 6
// are refused.
TEST_F(SpawnTest, ProgramNames) {
  struct Case {
    const char* name;
    int kind;
    const char* root;    // ZRII_ROOT_DIR, null unset
    const char* editor;  // ZRII_EDITOR, null unset
    int code;
    const char* program;
  } const cases[] = {
      {"zr2mcon", 1, "/opt/zr", nullptr, 0, "/opt/zr/zr2mcon"},
      {"zr2mcon", 1, nullptr, nullptr, CFI_err_file_not_found, nullptr},
      {"tool -x", 3, nullptr, nullptr, 0, "tool -x"},
      {"/usr/bin/env", 4, nullptr, nullptr, 0, "/usr/bin/env"},
      {"", 5, nullptr, nullptr, 0, "notepad"},
      {"", 5, nullptr, "my editor --wait", 0, "my editor --wait"},
      {"vi", 5, nullptr, "emacs", 0, "vi"},
      {"x", 6, nullptr, nullptr, CFI_err_bad_parameter, nullptr},
      {"x", 2, nullptr, nullptr, CFI_err_bad_parameter, nullptr},
      {"x", 0, nullptr, nullptr, CFI_err_bad_parameter, nullptr},
  };
  for (const Case& c : cases) {
    if (c.root != nullptr)
      setenv("ZRII_ROOT_DIR", c.root, 1);
    else
      unsetenv("ZRII_ROOT_DIR");
    if (c.editor != nullptr)
      setenv("ZRII_EDITOR", c.editor, 1);
    else
      unsetenv("ZRII_EDITOR");
    char* program = nullptr;
    EXPECT_EQ(c.code, CFI_spawn_format_program_name(c.name, c.kind, 0, &program))
        << c.name << " " << c.kind;
    if (c.program == nullptr) {
      EXPECT_EQ(nullptr, program);
    } else {
      ASSERT_NE(nullptr, program);
      EXPECT_STREQ(c.program, program);
      // The caller owns the returned string and releases it with SM_free; on failure the pointer
      // stays null.
      SM_free(program);
    }
  }
}

TEST_F(SpawnTest, ArgumentLimits) {
  int st = 0;
  C_LINE a = counted_of<C_LINE>(std::string(130, 'a'));
  fm2320(nullptr, &a, &st);
  EXPECT_EQ(0, st);
  a = counted_of<C_LINE>(std::string(131, 'a'));
  fm2320(nullptr, &a, &st);
  EXPECT_EQ(-121, st);
  // The name and value are joined with "-" and ":", so 64 + 65 + 2 = 131 characters still fit and
  // 132 do not, while a plain argument ends at 130.
  C_LINE name = counted_of<C_LINE>(std::string(64, 'n')),
         value = counted_of<C_LINE>(std::string(65, 'v'));
  fm2330(&name, &value, &st);
  EXPECT_EQ(0, st);
  value = counted_of<C_LINE>(std::string(66, 'v'));
  fm2330(&name, &value, &st);
  EXPECT_EQ(-121, st);
  // Only the two accepted calls left an argument. The count also relies on the vector being empty
  // when the test begins, as no fm2310 comes first.
  EXPECT_EQ(2, CFI__argument_count());

  // The vector holds 127 arguments; one more marks it overfull and nothing starts.
  fm2310(&st);
  for (int i = 0; i < 127; ++i) CFI_add_argument("x");
  int pid = 0, result = 0;
  EXPECT_EQ(0, CFI_spawn("/bin/true", nullptr, &pid, &result));
  a = counted_of<C_LINE>("y");
  fm2320(nullptr, &a, &st);
  EXPECT_EQ(-121, st);
  // The refused argument was not stored, yet the overfull mark blocks starts until fm2310 clears
  // it, so a child never runs with a shortened list.
  EXPECT_EQ(CFI_err_bad_parameter, CFI_spawn("/bin/true", nullptr, &pid, &result));
  EXPECT_EQ(0, pid);
  fm2310(&st);
  // CFI_add_argument returns nothing, so the overflow of the 128th argument shows only when
  // CFI_spawn refuses.
  for (int i = 0; i < 128; ++i) CFI_add_argument("x");
  EXPECT_EQ(127, CFI__argument_count());
  EXPECT_EQ(CFI_err_bad_parameter, CFI_spawn("/bin/true", nullptr, &pid, &result));
  name = counted_of<C_LINE>("N");
  fm2330(&name, &a, &st);
  EXPECT_EQ(-121, st);
  fm2310(&st);
  EXPECT_EQ(0, CFI_spawn("/bin/true", nullptr, &pid, &result));
  EXPECT_EQ(1, result);
}

TEST_F(SpawnTest, ByReferenceStart) {
  // The kind also carries the way of starting: 3 waits, 103 starts and forgets, 203 starts without
  // waiting. The refused cases include a bare hundred, a negative kind and a name length of 133.
  struct Case {
    int kind;
    int name_length;
    int status;
  } const cases[] = {{0, 9, -121}, {6, 9, -121}, {300, 9, -121}, {-3, 9, -121}, {3, 133, -121}};
  for (const Case& c : cases) {
    FNAME name = counted_of<FNAME>(std::string("/bin/true").substr(0, 9));
    name.length = static_cast<uint32_t>(c.name_length);
    int pid = 5, result = 5, st = 0;
    fm2300(&c.kind, &name, nullptr, &pid, &result, &st);
    EXPECT_EQ(c.status, st) << c.kind;
    EXPECT_EQ(0, pid);
  }
  int st = 0;
  fm2310(&st);
  const FNAME sh = counted_of<FNAME>("/bin/sh");
  CFI_add_argument("-c");
  CFI_add_argument("exit 4");
  const C_LINE unused = counted_of<C_LINE>("ignored");
  int kind = 3, pid = 0, result = 0;
  fm2300(&kind, &sh, &unused, &pid, &result, &st);
  EXPECT_EQ(0, st);
  EXPECT_GT(pid, 0);
  EXPECT_EQ(-2, result);
  // The vector still holds -c and "exit 4", so the same command runs again; its outcome is 0 now
  // and -2 only after fm2340.
  kind = 203;
  fm2300(&kind, &sh, &unused, &pid, &result, &st);
  EXPECT_EQ(0, st);
  EXPECT_EQ(0, result);
  fm2340(&pid, &result, &st);
  EXPECT_EQ(-2, result);
  kind = 103;
  fm2300(&kind, &sh, &unused, &pid, &result, &st);
  EXPECT_EQ(0, st);
  EXPECT_EQ(0, pid);
  unsetenv("ZRII_ROOT_DIR");
  kind = 1;
  fm2300(&kind, &sh, &unused, &pid, &result, &st);
  EXPECT_EQ(-1, st);

  FNAME any = counted_of<FNAME>("x");
  fm2342(&any, &st);
  EXPECT_EQ(-181, st);
  fm2360(&any, &st);
  EXPECT_EQ(1, st);
  FSPEC spec{};
  // The name is counted, so length must change along with the text: 7 characters for the existing
  // file, 11 for the missing one.
  spec.length = 7;
  memcpy(spec.text, "/bin/sh", 7);
  fm2361(&spec, &st);
  EXPECT_EQ(0, st);
  spec.length = 11;
  memcpy(spec.text, "/bin/zrnone", 11);
  fm2361(&spec, &st);
  EXPECT_EQ(1, st);
  int own = 0;
  fm2370(&own, &st);
  EXPECT_EQ(getpid(), own);
  EXPECT_EQ(0, st);
}

// Adds a child program that writes its argument as return status, for tests of the way back to the
// parent.
class ReturnStatusTest : public SpawnTest {
 protected:
  // Runs the child program without waiting; the parent then reads its return status.
  int start_child(const std::string& text) { return start({CFI_SPAWN_CHILD, text}); }
  // Hidden files are listed too, and a missing directory gives an empty text just like an empty
  // one.
  std::string leftovers(const std::string& dir) {
    return run_ok("ls -A " + shell_quoted(dir) + " 2>/dev/null || true");
  }
};

TEST_F(ReturnStatusTest, ChildHandsTextToItsParent) {
  struct Case {
    const char* written;
    uint32_t room;
    const char* read;
  } const cases[] = {
      {"hello world", CFI_LINE_MAX_LENGTH, "hello world"},
      {"hello world", 5, "hello"},
      {"-", CFI_LINE_MAX_LENGTH, ""},
      {"a;b \"c\" $(touch X)", CFI_LINE_MAX_LENGTH, "a;b \"c\" $(touch X)"},
  };
  const std::string zrii = run_dir_ + "/zrii";
  for (const Case& c : cases) {
    int pid = start_child(c.written);
    ASSERT_GT(pid, 0);
    C_LINE text{};
    text.length = c.room;
    int st = -5;
    // No wait comes before this call, so fm2351 itself must hold on until the child has delivered
    // its text. With room for 5, "hello world" is cut to "hello" and the status is still 0.
    fm2351(&pid, &text, &st);
    EXPECT_EQ(0, st) << c.written;
    EXPECT_EQ(std::string(c.read), std::string(text.text, text.length)) << c.written;
    int result = 0;
    fm2340(&pid, &result, &st);
    EXPECT_EQ(1, result) << c.written;
    EXPECT_EQ("700", run_ok("stat -c %a " + shell_quoted(zrii)));
    // The status file must be gone once it has been read.
    EXPECT_EQ("", leftovers(zrii)) << c.written;
  }
}

TEST_F(ReturnStatusTest, FallsBackToTheTemporaryDirectory) {
  unsetenv("XDG_RUNTIME_DIR");
  setenv("TMPDIR", dir_.c_str(), 1);
  int pid = start_child("via tmp");
  C_LINE text{};
  text.length = CFI_LINE_MAX_LENGTH;
  int st = -5;
  fm2351(&pid, &text, &st);
  EXPECT_EQ(0, st);
  EXPECT_EQ("via tmp", std::string(text.text, text.length));
  // In the shared temporary directory the name carries the effective user id, which keeps the
  // users' directories apart.
  const std::string zrii = dir_ + "/zrii-" + std::to_string(geteuid());
  EXPECT_EQ("700", run_ok("stat -c %a " + shell_quoted(zrii)));
  EXPECT_EQ("", leftovers(zrii));
}

TEST_F(ReturnStatusTest, UnsafeDirectoriesAreRefused) {
  const std::string zrii = run_dir_ + "/zrii";
  const std::string elsewhere = path("elsewhere");
  ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0700));
  struct Case {
    const char* what;
    bool symlink;
  } const cases[] = {{"symlink", true}, {"mode 0777", false}};
  for (const Case& c : cases) {
    if (c.symlink) {
      ASSERT_EQ(0, symlink(elsewhere.c_str(), zrii.c_str()));
    } else {
      ASSERT_EQ(0, mkdir(zrii.c_str(), 0700));
      // A separate chmod is needed because mkdir's mode is reduced by the umask: with 022, 0777
      // would become 0755.
      ASSERT_EQ(0, chmod(zrii.c_str(), 0777));
    }
    int pid = start_child("secret");
    C_LINE text{};
    text.length = CFI_LINE_MAX_LENGTH;
    int st = 0;
    fm2351(&pid, &text, &st);
    EXPECT_EQ(-180, st) << c.what;
    EXPECT_EQ(0u, text.length);
    int result = 0;
    fm2340(&pid, &result, &st);
    EXPECT_EQ(-2, result) << c.what;  // the child was refused too
    EXPECT_NE(std::string::npos, log_text().find(zrii)) << c.what;
    // Nothing may have been written through the link into its target.
    EXPECT_EQ("", leftovers(elsewhere)) << c.what;
    // Both cases use the same path, so it has to be free again for the next one; rmdir also works
    // only if no status file was left inside.
    if (c.symlink)
      unlink(zrii.c_str());
    else
      rmdir(zrii.c_str());
  }
}

}  // namespace
