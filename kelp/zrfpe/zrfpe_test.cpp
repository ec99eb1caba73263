/*
 * Exercises switching floating-point traps on and off, from the hardware control words up to the
 * raised Signal. Small volatile operations cause the faults, signal_of turns a raise into a code
 * and message, and traps_on, traps_off and fpe_handler_installed read the real state of the
 * process. Tests on FpeTest share the process-wide trap setting, so the fixture masks traps again
 * after each one. Cases that decide something once per process, or that end it, run in death-test
 * children and report through exit codes.
 */
#include "kelp/zrfpe/zrfpe.h"

#include <fenv.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"

namespace {

using Kez::Error::Signal;

// Volatile operands keep the compiler from folding the divisions, so the faulting instruction
// really executes at run time.
volatile double zero = 0.0;
volatile double one = 1.0;
volatile double result = 0.0;

// Kept out of line so that each has a frame of its own: the log test looks for divide_by_zero in
// the trace back.
__attribute__((noinline)) void invalid_operation() { result = zero / zero; }
__attribute__((noinline)) void divide_by_zero() { result = one / zero; }

unsigned short x87_control() {
  unsigned short value;
  __asm__ volatile("fnstcw %0" : "=m"(value));
  return value;
}
unsigned mxcsr() {
  unsigned value;
  __asm__ volatile("stmxcsr %0" : "=m"(value));
  return value;
}

// A set bit in either control word masks its exception. The denormal operand has no standard FE_
// macro, so its mask is read directly: bit 8 of MXCSR and bit 1 (value 2) of the x87 control word.
bool traps_on() {
  return (fegetexcept() & (FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW)) ==
             (FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW) &&
         !(mxcsr() & (1u << 8)) && !(x87_control() & 2);
}
// Not the negation of traps_on: a state with only some exceptions unmasked, or with the two units
// disagreeing on denormals, satisfies neither.
bool traps_off() { return fegetexcept() == 0 && (mxcsr() & (1u << 8)) && (x87_control() & 2); }

// This module's handler, named by the trace-back service (the sanitizer has one of its own).
bool fpe_handler_installed() {
  struct sigaction current;
  sigaction(SIGFPE, nullptr, &current);
  // Without SA_SIGINFO the handler is held as sa_handler, and sa_sigaction must not be read.
  if (!(current.sa_flags & SA_SIGINFO)) return false;
  char name[ERROR_ROUTINE_NAME_SIZE];
  ERROR_routine_name(reinterpret_cast<const void*>(current.sa_sigaction), name);
  return std::strstr(name, "fpe_handler") != nullptr;
}

// The code and message of the Signal that f raises; code 0 when none.
template <class F>
std::pair<int, std::string> signal_of(F f) {
  try {
    f();
  } catch (Signal& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_quiet);
    // The pair owns its text, so it can be returned after the end action has finished with the
    // exception.
    std::pair<int, std::string> r{ex.askCode(), ex.askSyslogMessage()};
    ex.doDefaultEndAction(ERROR_recover_quiet);
    return r;
  }
  return {0, ""};
}

class FpeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::tmpfile();
    ERROR__set_log_stream(log_);
    MACH__checking_level = 0;
  }
  void TearDown() override {
    // Masks the traps before the clean-up below, and the log stream is detached before its file is
    // closed.
    ZRFPE_force_note_flag(0);
    ERROR__set_log_stream(nullptr);
    std::fclose(log_);
  }
  FILE* log_ = nullptr;
};

TEST_F(FpeTest, TrapsRaiseSignalEightWithTheKindAndStayArmed) {
  EXPECT_EQ(0, ZRFPE_force_note_flag(1));
  ASSERT_TRUE(traps_on());
  ASSERT_TRUE(fpe_handler_installed());
  // The second round fails if the first raise left the traps masked or SIGFPE blocked.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(std::make_pair(8, std::string("Floating Point Invalid Operation")),
              signal_of(invalid_operation));
    EXPECT_EQ(std::make_pair(8, std::string("Floating Point Division By Zero")),
              signal_of(divide_by_zero));
    // The handler armed the traps again: leaving it by a throw keeps its unit.
    EXPECT_TRUE(traps_on()) << round;
  }
  // The log shows the raise with its trace back from the faulting routine.
  std::fflush(log_);
  std::rewind(log_);
  char text[8192] = "";
  // Reading at most 8191 bytes leaves room for the terminator that strstr needs.
  text[std::fread(text, 1, sizeof text - 1, log_)] = '\0';
  EXPECT_NE(nullptr, std::strstr(text, "O/S ERROR: signal  8"));
  EXPECT_NE(nullptr, std::strstr(text, "+++ Floating Point Division By Zero\n[ 1] "));
  EXPECT_NE(nullptr, std::strstr(text, "divide_by_zero"));
  // Masked, the same operations just give their IEEE results.
  EXPECT_EQ(1, ZRFPE_force_note_flag(0));
  EXPECT_EQ(0, signal_of(invalid_operation).first);
  EXPECT_TRUE(std::isnan(result));
  EXPECT_FALSE(fpe_handler_installed());
}

// Any non-zero argument counts as on: after 5 the next call reports 1, not 5.
TEST_F(FpeTest, ForceNoteFlagReturnsThePreviousSettingAsZeroOrOne) {
  EXPECT_EQ(0, ZRFPE_force_note_flag(5));
  EXPECT_TRUE(traps_on());
  EXPECT_EQ(1, ZRFPE_force_note_flag(0));
  EXPECT_TRUE(traps_off());
  EXPECT_EQ(0, ZRFPE_force_note_flag(0));
}

TEST_F(FpeTest, EnableOnlyAfterADisable) {
  ZRFPE_enable_fpe_errors();  // nothing was disabled
  EXPECT_TRUE(traps_off());
  ZRFPE_disable_fpe_errors();  // traps were off: no request is noted
  ZRFPE_enable_fpe_errors();
  EXPECT_TRUE(traps_off());

  ZRFPE_force_note_flag(1);
  ZRFPE_disable_fpe_errors();
  EXPECT_TRUE(traps_off());
  ZRFPE_enable_fpe_errors();
  EXPECT_TRUE(traps_on());
  ZRFPE_force_disable_fpe_errors();
  EXPECT_TRUE(traps_off());
  ZRFPE_enable_fpe_errors();
  EXPECT_TRUE(traps_on());
  ZRFPE_enable_fpe_errors();  // once only
  // Reports 1 because the surplus enable above left the traps on.
  EXPECT_EQ(1, ZRFPE_force_note_flag(1));
}

TEST_F(FpeTest, MaskingAllRoundsToNearestAndKeepsTheX87Precision) {
  // Starts from a rounding mode other than the default, so finding nearest afterwards proves that
  // masking set it.
  fesetround(FE_UPWARD);
  // Bits 8 and 9 of the x87 control word select the precision.
  const unsigned short precision = x87_control() & 0x300;
  ZRFPE_force_note_flag(1);
  ZRFPE_force_note_flag(0);
  EXPECT_EQ(FE_TONEAREST, fegetround());
  EXPECT_EQ(precision, x87_control() & 0x300);
}

// fpinit decides once per process: each row in a child of its own.
TEST(FpeInitDeathTest, CheckingLevelAndTheVariableDecide) {
  // Only the first character of the variable counts, so "1x" acts as "1". A value starting with
  // neither digit, such as "yes" or the empty one, leaves the choice to the level, while "0"
  // overrides level 1.
  const struct {
    const char* value;  // null: unset
    int level;
    bool traps;
  } rows[] = {
      {nullptr, 0, false}, {nullptr, 1, true}, {"1", 0, true},  {"0", 1, false},
      {"yes", 0, false},   {"yes", 1, true},   {"1x", 0, true}, {"", 1, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.value != nullptr ? row.value : "(unset)") + " at level " +
                 std::to_string(row.level));
    // The child exits with 0 on a match, 1 when expected traps are not fully on, and 2 when
    // expected masking is incomplete. Flags and handler must agree in both directions.
    EXPECT_EXIT(
        {
          if (row.value != nullptr)
            setenv("ZRII_CONTINUE_ON_FPE", row.value, 1);
          else
            unsetenv("ZRII_CONTINUE_ON_FPE");
          MACH__checking_level = row.level;
          fpinit();
          // The decision stays: a later fpinit at another level changes nothing.
          MACH__checking_level = 1 - row.level;
          fpinit();
          const bool on = traps_on() && fpe_handler_installed();
          const bool off = traps_off() && !fpe_handler_installed();
          std::_Exit(row.traps ? (on ? 0 : 1) : (off ? 0 : 2));
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// The exponential of 1000 is far beyond the largest double (about 1.8e308), and the logarithm of
// -1000 is invalid.
volatile double large = 1000.0;
__attribute__((noinline)) void overflow_in_the_maths_library() { result = std::exp(large); }
__attribute__((noinline)) void invalid_in_the_maths_library() { result = std::log(-large); }

// The C maths library has no exception paths through its frames: a trap inside it ends the
// process with a record that says where it arose, instead of a throw that cannot get out.
TEST(FpeDeathTest, ATrapInsideTheMathsLibraryEndsWithARecordSayingSo) {
  const struct {
    void (*operation)();
    const char* record;
  } rows[] = {
      {overflow_in_the_maths_library, "Floating-point trap \\(overflow\\) in [^\n]*libm"},
      {invalid_in_the_maths_library, "Floating-point trap \\(invalid operation\\) in [^\n]*libm"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.record);
    // The exit code tells the outcomes apart: 1 is the expected end with a record, 2 means the
    // operation returned without a trap, 3 that an exception came out of the library. The log goes
    // to stderr because that is what the pattern is matched against.
    EXPECT_EXIT(
        {
          ERROR__set_log_stream(stderr);
          MACH__checking_level = 1;
          ZRFPE_force_note_flag(1);
          try {
            row.operation();
          } catch (...) {
            std::_Exit(3);
          }
          std::_Exit(2);
        },
        ::testing::ExitedWithCode(1),
        std::string("\\*\\*\\* COLLAPSE:: in line [0-9]+ of [^\n]*\n\\+\\+\\+ ") + row.record +
            "[^\n]*: it arose outside the system's own code and cannot be raised as an error "
            "there\n\\[ 1\\] ");
  }
}

TEST(Fpe, NanAndInfinityBecomeZero) {
  const double inf = std::numeric_limits<double>::infinity();
  const double denormal = std::numeric_limits<double>::denorm_min();
  // The smallest denormal and the largest finite value must survive, which rules out a replacement
  // based on magnitude.
  double values[] = {1.0,      inf,  std::numeric_limits<double>::quiet_NaN(), -inf,
                     denormal, -0.5, std::numeric_limits<double>::max()};
  const double expected[] = {
      1.0, 0.0, 0.0, 0.0, denormal, -0.5, std::numeric_limits<double>::max()};
  const int n = 7;
  double_nan_to_zero(values, &n);
  for (int i = 0; i < n; ++i) EXPECT_EQ(expected[i], values[i]) << i;
  const int none = 0;
  double untouched = inf;
  double_nan_to_zero(&untouched, &none);
  EXPECT_EQ(inf, untouched);
  // The count is still 7 here, so a null array has to be recognised before any element is touched.
  double_nan_to_zero(nullptr, &n);
  fpe_message();
  ZRFPE_message(nullptr);
}

}  // namespace
