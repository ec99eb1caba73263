// Signals: faults and interrupts as Kez::Error::Signal exceptions, and faults left to the system.
// Every fault happens in a forked child (a death test) that reports by its exit status.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "testkit/kelp_test.h"

namespace {

using Kez::Error::Exception;
using Kez::Error::Signal;

// The faults live in routines of their own, so that the trace back can be seen to start there.
__attribute__((noinline, no_sanitize("undefined", "address"))) void write_through_null() {
  *static_cast<volatile int*>(nullptr) = 1;
}
__attribute__((noinline)) void illegal_instruction() { __builtin_trap(); }
// The C library declares raise as never throwing: a call straight from a try block would not
// be covered by it. Through a routine of its own, the exception unwinds past the library.
__attribute__((noinline)) void send(int signal) {
  raise(signal);
  __asm__ volatile("" ::: "memory");
}
__attribute__((noinline)) void call_abort() {
  abort();
  __asm__ volatile("" ::: "memory");
}

using testkit::stream_text;

// In the child: runs f, expects a Signal with code, the message and a log with a trace back
// whose first frame is the routine first_frame (when given: the faulting one; a signal sent by
// raise starts inside the system library). Exits with a status above 0 when something failed.
template <class F>
void expect_signal(F f, int code, const char* first_frame) {
  FILE* log = std::tmpfile();
  ERROR__set_log_stream(log);
  try {
    f();
    std::fputs("no exception\n", stderr);
    std::_Exit(2);
  } catch (Signal& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    if (ex.askCode() != code ||
        std::strcmp(ex.askSyslogMessage(), "General Fault Exception") != 0) {
      std::fprintf(stderr, "code %d message %s\n", ex.askCode(), ex.askSyslogMessage());
      std::_Exit(3);
    }
    ex.doDefaultEndAction(ERROR_recover_default);
  }
  const std::string text = stream_text(log);
  char leader[64];
  std::snprintf(leader, sizeof leader, "*** EXCEPTION: O/S ERROR: signal  %d in line", code);
  const size_t frames = text.find("\n[ 1] ");
  if (text.find(leader) != 0 || frames == std::string::npos ||
      (first_frame != nullptr && text.find(first_frame, frames) > text.find('\n', frames + 1))) {
    std::fprintf(stderr, "log:\n%s", text.c_str());
    std::_Exit(4);
  }
}

void start_with_signals() {
  ERROR_set_signals_enabled(true);
  ERROR_init_module_no_log_file();
}

TEST(SignalDeathTest, AccessFaultsBecomeSignalElevenEveryTime) {
  EXPECT_EXIT(
      {
        start_with_signals();
        expect_signal(write_through_null, 11, "write_through_null");
        // The handler was left by a throw: the signal must not stay blocked.
        expect_signal(write_through_null, 11, "write_through_null");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SignalDeathTest, IllegalInstructionIsFour) {
  EXPECT_EXIT(
      {
        start_with_signals();
        expect_signal(illegal_instruction, 4, "illegal_instruction");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The C library's own allocator, not the sanitizer's that stands in front of it: its heap
// checks are the ones that abort, and with a second thread running they do so holding the
// arena's lock.
__attribute__((noinline)) void double_free_in_the_c_library() {
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (libc == nullptr) std::_Exit(6);
  auto* c_malloc = reinterpret_cast<void* (*)(size_t)>(dlsym(libc, "malloc"));
  auto* c_free = reinterpret_cast<void (*)(void*)>(dlsym(libc, "free"));
  if (c_malloc == nullptr || c_free == nullptr) std::_Exit(7);
  // Too large for the per-thread cache, and kept off the top of the heap by a neighbour, so
  // the second free is checked under the lock.
  void* block = c_malloc(8192);
  void* neighbour = c_malloc(64);
  c_free(block);
  c_free(block);
  c_free(neighbour);
}

// An abort may come from inside the C library with its locks held: the record is written
// without allocating and the process ends by the abort, every time and at once.
TEST(SignalDeathTest, AnAbortEndsTheProcessWithARecordAndNeverHangs) {
  const struct {
    const char* name;
    void (*abort)();
  } rows[] = {{"double free in the C library", double_free_in_the_c_library},
              {"abort called by the program", call_abort}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EXIT(
        {
          // A hang ends by the alarm, which the expectation does not accept.
          alarm(60);
          start_with_signals();
          // The log on a stream of its own shows the record a second time.
          ERROR__set_log_stream(fdopen(dup(STDERR_FILENO), "w"));
          int idle[2];
          if (pipe(idle) != 0) std::_Exit(8);
          std::thread([fd = idle[0]] {
            char c;
            while (read(fd, &c, 1) != 0) {
            }
          }).detach();
          try {
            row.abort();
          } catch (...) {
            std::_Exit(9);
          }
          std::_Exit(10);
        },
        ::testing::KilledBySignal(SIGABRT),
        "\\+\\+\\+\\+ Fatal system exception: signal 22 Abort - the C library stopped the process\n"
        "\\+\\+\\+\\+ Fatal system exception: signal 22 Abort - the C library stopped the "
        "process\n");
  }
}

int pass_interrupts(int signal) { return signal == ERROR_signal_code_interrupt ? 0 : 1; }
int resets = 0;
void count_reset() { ++resets; }

TEST(SignalDeathTest, AHostHandlerAnsweringZeroLetsTheSignalPass) {
  EXPECT_EXIT(
      {
        start_with_signals();
        ERROR_set_signal_handler(pass_interrupts);
        ERROR_set_signal_resetter(count_reset);
        if (ERROR_ask_signal_handler() != pass_interrupts) std::_Exit(2);
        send(SIGINT);  // passes
        if (resets != 1) std::_Exit(3);
        // Termination is raised: the handler answers 1.
        expect_signal([] { send(SIGTERM); }, 15, nullptr);
        ERROR_set_signal_handler(nullptr);
        expect_signal([] { send(SIGINT); }, 2, nullptr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SignalDeathTest, OtherModeWhileCheckingLogsTheFaultAndLetsItEndTheProcess) {
  EXPECT_EXIT(
      {
        MACH__checking_level = 1;
        start_with_signals();
        ERROR_set_signal_mode(ERROR_signal_mode_fatal);
        ERROR__set_log_stream(stderr);
        write_through_null();
      },
      ::testing::KilledBySignal(SIGSEGV),
      "\\+\\+\\+\\+ Fatal system exception: c0000005 Access Violation\n"
      "\\[ 1\\] [0-9A-F]+ [^\n]*write_through_null");
  EXPECT_EXIT(
      {
        MACH__checking_level = 1;
        ERROR_set_signal_mode(ERROR_signal_mode_fatal);
        start_with_signals();
        ERROR__set_log_stream(stderr);
        illegal_instruction();
      },
      ::testing::KilledBySignal(SIGILL),
      "\\+\\+\\+\\+ Fatal system exception: c000001d Illegal Instruction\n\\[ 1\\] ");
}

TEST(SignalDeathTest, ModeBackToOneTurnsFaultsIntoExceptionsAgain) {
  EXPECT_EXIT(
      {
        MACH__checking_level = 1;
        start_with_signals();
        ERROR_set_signal_mode(ERROR_signal_mode_fatal);
        ERROR_set_signal_mode(ERROR_signal_mode_exception);
        expect_signal(write_through_null, 11, "write_through_null");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

void host_interrupt_handler(int) {}

TEST(SignalDeathTest, ChangingTheModeWithSignalsDisabledLeavesTheHostsHandlers) {
  EXPECT_EXIT(
      {
        start_with_signals();
        ERROR_set_signals_enabled(false);
        struct sigaction host {};
        host.sa_handler = host_interrupt_handler;
        sigemptyset(&host.sa_mask);
        sigaction(SIGINT, &host, nullptr);
        ERROR_set_signal_mode(ERROR_signal_mode_fatal);
        ERROR_set_signal_mode(ERROR_signal_mode_exception);
        struct sigaction now {};
        sigaction(SIGINT, nullptr, &now);
        std::_Exit(now.sa_handler == host_interrupt_handler ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Signals, HardSignalsHandledTable) {
  const struct {
    int mode, level;
    bool debugger, handled;
  } rows[] = {
      {1, 0, false, true},  {1, 1, false, true},  {0, 0, false, true}, {2, 0, false, true},
      {0, 1, false, false}, {2, 3, false, false}, {1, 0, true, false}, {0, 1, true, false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(row.handled, ERROR__hard_signals_handled(row.mode, row.level, row.debugger))
        << row.mode << " " << row.level << " " << row.debugger;
  EXPECT_FALSE(ERROR__debugger_attached());  // tests do not run under a tracer
}

TEST(Signals, FilterOfAnUnexpectedBreakpointIsAnInternalError) {
  MACH__checking_level = 0;
  EXPECT_EQ(0, ERROR_filter_exception(0xC0000005u, nullptr));
  try {
    ERROR_filter_exception(0x80000003u, nullptr);
    ADD_FAILURE() << "no error";
  } catch (Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_quiet);
    EXPECT_EQ(ERROR_code_internal, ex.askCode());
    EXPECT_STREQ("Breakpoint hit, possible use of uninitialized variable?", ex.askSyslogMessage());
    ex.doDefaultEndAction(ERROR_recover_quiet);
  }
  EXPECT_EQ(0, zrUnhandledExceptionFilter(nullptr));
}

}  // namespace
