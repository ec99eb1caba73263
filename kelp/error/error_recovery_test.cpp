// Recovery points: failures returning to the innermost point, nesting, cancelling, and raises
// outside any point.
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

namespace {

using Kez::Error::Escape;
using Kez::Error::Exception;
using Kez::Error::Severe;

class RecoveryPoint : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::tmpfile();
    ASSERT_NE(nullptr, log_);
    ERROR__set_log_stream(log_);
    MACH__checking_level = 1;
    Exception::reset();
  }
  void TearDown() override {
    ERROR__set_log_stream(nullptr);
    std::fclose(log_);
    MACH__checking_level = 0;
  }

  std::string logText() {
    std::fflush(log_);
    std::rewind(log_);
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, log_)) > 0) text.append(buffer, n);
    return text;
  }

  static int errors() {
    int n = 0;
    ERROR_ask_statistics(nullptr, &n, nullptr);
    return n;
  }

  // The code of the exception f raises, or 0.
  template <class F>
  static int thrown(F f) {
    try {
      f();
    } catch (Exception& ex) {
      ERROR_CATCH_START(ex, ERROR_recover_quiet);
      const int code = ex.askCode();
      ex.doDefaultEndAction(ERROR_recover_quiet);
      return code;
    }
    return 0;
  }

  FILE* log_ = nullptr;
};

// Protected work: data points at the code to raise; 0 returns.
void raise_code(void* data) {
  const int code = *static_cast<int*>(data);
  if (code != 0) ERROR_raise(ERROR_line, code, "work failed with %d", code);
}

TEST_F(RecoveryPoint, AFailureReturnsWithItsCodeAndIsAcknowledged) {
  ERROR_handler_s point;
  ERROR_set_handler(&point);
  EXPECT_EQ(ERROR__default_handler, point.handler);
  int code = 0;
  EXPECT_TRUE(ERROR_run_protected(raise_code, &code));
  EXPECT_EQ(0, ERROR_ask_failure_code(&point));

  const int before = errors();
  code = 4711;
  EXPECT_FALSE(ERROR_run_protected(raise_code, &code));
  EXPECT_EQ(4711, ERROR_ask_failure_code(&point));
  EXPECT_FALSE(point.acknowledged);
  EXPECT_EQ(before + 1, errors());  // unacknowledged until the point ends it
  ERROR_acknowledge_handled(&point);
  EXPECT_TRUE(point.acknowledged);
  EXPECT_EQ(before, errors());
  ERROR_acknowledge_handled(&point);  // nothing waits any more: no second acknowledgement
  ERROR_cancel_handler(&point);
  EXPECT_EQ(4711, ERROR_ask_failure_code(&point));

  const std::string log = logText();
  EXPECT_NE(std::string::npos, log.find("work failed with 4711")) << log;
  EXPECT_NE(std::string::npos, log.find("caught in file")) << log;
  EXPECT_NE(std::string::npos, log.find("successfully handled and acknowledged")) << log;
  // With no point left, a raise is an ordinary exception again.
  EXPECT_EQ(4711, thrown([&] { raise_code(&code); }));
}

struct Nested {
  ERROR_handler_s* outer;
  int code;
  int inner_code_seen = -1;
};

// Sets a point of its own, protects a raise under it, then raises again after leaving the inner
// point set: the second failure must return to the caller's point, past the abandoned one.
void nested_work(void* data) {
  Nested* n = static_cast<Nested*>(data);
  ERROR_handler_s inner;
  ERROR_set_handler(&inner);
  EXPECT_FALSE(ERROR_run_protected(raise_code, &n->code));
  n->inner_code_seen = ERROR_ask_failure_code(&inner);
  EXPECT_EQ(0, ERROR_ask_failure_code(n->outer));
  ERROR_acknowledge_handled(&inner);
  ERROR_raise(ERROR_line, n->code + 1, "after the inner point");
}

TEST_F(RecoveryPoint, NestedPointsTakeTheInnermost) {
  ERROR_handler_s outer;
  ERROR_handler_s middle;
  ERROR_set_handler(&outer);
  ERROR_set_handler(&middle);
  int code = 11;
  EXPECT_FALSE(ERROR_run_protected(raise_code, &code));
  EXPECT_EQ(11, ERROR_ask_failure_code(&middle));
  EXPECT_EQ(0, ERROR_ask_failure_code(&outer));
  ERROR_acknowledge_handled(&middle);
  ERROR_cancel_handler(&middle);

  Nested n{&outer, 21};
  EXPECT_FALSE(ERROR_run_protected(nested_work, &n));
  EXPECT_EQ(21, n.inner_code_seen);
  EXPECT_EQ(22, ERROR_ask_failure_code(&outer));
  ERROR_acknowledge_handled(&outer);
  // The inner point went with its frame; the outer one is the innermost again.
  ERROR_cancel_handler(&outer);
  EXPECT_EQ(0, Kez::Error::Standard::askCountUnAcknowledged());
}

TEST_F(RecoveryPoint, CancelWithoutAFailureLeavesNothingBehind) {
  const int before = errors();
  ERROR_handler_s point;
  ERROR_set_handler(&point);
  int code = 0;
  EXPECT_TRUE(ERROR_run_protected(raise_code, &code));
  ERROR_cancel_handler(&point);
  EXPECT_EQ(0, ERROR_ask_failure_code(&point));
  EXPECT_EQ(nullptr, point.outer);
  EXPECT_EQ(before, errors());
  EXPECT_EQ("", logText());
  // Nothing is set: protected work has no point to return to.
  EXPECT_EQ(ERROR_code_internal, thrown([&] { ERROR_run_protected(raise_code, &code); }));
  // The same record can be set again.
  ERROR_set_handler(&point);
  ERROR_cancel_handler(&point);
}

TEST_F(RecoveryPoint, ARaiseOutsideProtectedWorkIsAnOrdinaryException) {
  int code = 303;
  EXPECT_EQ(303, thrown([&] { raise_code(&code); }));
  ERROR_handler_s point;
  ERROR_set_handler(&point);
  EXPECT_EQ(303, thrown([&] { raise_code(&code); }));
  EXPECT_EQ(0, ERROR_ask_failure_code(&point));
  ERROR_cancel_handler(&point);
}

void escape_work(void*) { ERROR_escape(ERROR_line, ERROR_code_interrupt); }
void foreign_work(void* data) {
  ERROR_handler_s* inner = static_cast<ERROR_handler_s*>(data);
  ERROR_set_handler(inner);
  throw std::runtime_error("not ours");
}

TEST_F(RecoveryPoint, EscapesAndForeignExceptions) {
  ERROR_handler_s point;
  ERROR_set_handler(&point);
  // An escape returns to the point too, and acknowledging it throws it on as the default end
  // action does.
  EXPECT_FALSE(ERROR_run_protected(escape_work, nullptr));
  EXPECT_EQ(ERROR_code_interrupt, ERROR_ask_failure_code(&point));
  bool escaped = false;
  try {
    ERROR_acknowledge_handled(&point);
  } catch (Escape& ex) {
    escaped = ex.askCode() == ERROR_code_interrupt;
  }
  EXPECT_TRUE(escaped);

  // A foreign exception passes on; the point the work set is abandoned with it.
  ERROR_handler_s inner;
  EXPECT_THROW(ERROR_run_protected(foreign_work, &inner), std::runtime_error);
  ERROR_cancel_handler(&point);  // the innermost again
}

void leave_point_set(void* data) { ERROR_set_handler(static_cast<ERROR_handler_s*>(data)); }

TEST_F(RecoveryPoint, MisuseIsAnInternalError) {
  ERROR_handler_s a;
  ERROR_handler_s b;
  EXPECT_EQ(ERROR_code_internal, thrown([] { ERROR_set_handler(nullptr); }));
  ERROR_set_handler(&a);
  EXPECT_EQ(ERROR_code_internal, thrown([&] { ERROR_set_handler(&a); }));
  ERROR_set_handler(&b);
  EXPECT_EQ(ERROR_code_internal, thrown([&] { ERROR_cancel_handler(&a); }));
  EXPECT_EQ(ERROR_code_internal, thrown([&] { ERROR_run_protected(nullptr, nullptr); }));
  // A point the work leaves set goes with the work's frames.
  ERROR_handler_s left;
  EXPECT_TRUE(ERROR_run_protected(leave_point_set, &left));
  ERROR_cancel_handler(&b);
  ERROR_cancel_handler(&a);
  EXPECT_EQ(ERROR_code_internal, thrown([] { ERROR_cancel_handler(nullptr); }));
}

TEST_F(RecoveryPoint, AStorageManagerRestartBetweenUsesLeavesNothingStale) {
  for (int run = 0; run < 2; ++run) {
    SM_init_module();
    ERROR_handler_s point;
    ERROR_set_handler(&point);
    int code = 500 + run;
    EXPECT_FALSE(ERROR_run_protected(raise_code, &code));
    EXPECT_EQ(500 + run, ERROR_ask_failure_code(&point));
    // A failure left waiting when the manager stops is still the point's to end.
    SM_exit_module();
    ERROR_acknowledge_handled(&point);
    ERROR_cancel_handler(&point);
  }
  EXPECT_EQ(0, Kez::Error::Standard::askCountUnAcknowledged());
}

}  // namespace
