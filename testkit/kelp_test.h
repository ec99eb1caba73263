// Helpers that the tests of several kelp modules share: what a call raises, the system log in a
// temporary file with a started storage manager, and reading back what was written to a stream.
#ifndef TESTKIT_KELP_TEST_H
#define TESTKIT_KELP_TEST_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

namespace testkit {

// Everything written to f from its start; leaves f positioned at its end.
std::string stream_text(FILE* f);

// What was written to f since the offset *read, which moves on to the end.
std::string text_since(FILE* f, long* read);

// A printer for the functions that print through (destination, format, ...): appends each line
// to the std::string that destination points at.
int print_to_string(void* destination, const char* format, ...);

struct Raised {
  int code = 0;
  std::string message;
};

// What f raises, ended as a catch site would; code 0 when it raises nothing.
template <class F>
Raised raised(F f) {
  try {
    f();
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    Raised r{ex.askCode(), ex.askSyslogMessage()};
    ex.doDefaultEndAction(ERROR_recover_default);
    return r;
  }
  return {};
}

// What f raises, taken without the ending of a catch site; code 0 when it raises nothing.
template <class F>
Raised caught(F f) {
  try {
    f();
  } catch (Kez::Error::Exception& ex) {
    return {ex.askCode(), ex.askSyslogMessage()};
  }
  return {};
}

// The code f raises (0 when none) and its log message, ended as a quiet catch site would.
template <class F>
int raised_quietly(F f, std::string* message = nullptr) {
  try {
    f();
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_quiet);
    const int code = ex.askCode();
    if (message != nullptr) *message = ex.askSyslogMessage();
    ex.doDefaultEndAction(ERROR_recover_quiet);
    return code;
  }
  return 0;
}

// Persistent blocks allocated in the area and not freed yet.
inline uint64_t live_blocks(int area) {
  SM_statistics_s s;
  SM_ask_area_statistics(area, &s);
  return s.persistent_allocs - s.persistent_frees;
}

// The system log in a temporary file, no checking, and a storage manager started for the test
// and ended after it.
class LoggedStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::tmpfile();
    ERROR__set_log_stream(log_);
    MACH__checking_level = 0;
    SM_init_module();
  }
  void TearDown() override {
    SM_exit_module();
    ERROR__set_log_stream(nullptr);
    std::fclose(log_);
  }
  FILE* log_ = nullptr;
};

}  // namespace testkit

#endif
