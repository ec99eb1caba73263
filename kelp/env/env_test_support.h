#ifndef KELP_ENV_ENV_TEST_SUPPORT_H
#define KELP_ENV_ENV_TEST_SUPPORT_H

// Shared by the environment module's tests: a fixture with a scratch directory for environment
// files, the system log in a temporary file, and what a call raises.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "kelp/env/env.h"
#include "kelp/env/env_private.h"
#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "testkit/kelp_test.h"

namespace envtest {

using testkit::Raised;
using testkit::raised;

// The translation as text; "<null>" for none.
inline std::string tr(const char* name) {
  const char* v = ENV_translate_variable(name);
  return v != nullptr ? v : "<null>";
}

// Everything written through capture() since the last clear.
inline std::string& printed() {
  static std::string text;
  return text;
}
inline int capture(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
  std::vsnprintf(s.data(), s.size() + 1, format, again);
  va_end(again);
  va_end(args);
  printed() += s;
  return n;
}

// Variables of the process environment that the module reads by itself; a test sets what it
// needs.
inline void clear_module_variables() {
  for (const char* name :
       {"ZRII_ROOT_DIR", "ZRII_ENV_FILE", "ZRII_ENV_WATCH", "ZRII_DEBUG", "USER", "HOME"})
    unsetenv(name);
}

class EnvFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    MACH__checking_level = 0;
    clear_module_variables();
    log_ = std::tmpfile();
    ASSERT_NE(log_, nullptr);
    previous_log_ = ERROR__set_log_stream(log_);
    SM_init_module();
    ERROR_set_traceback(false);  // the errors raised here are expected
    char pattern[] = "/tmp/env_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    printed().clear();
  }
  void TearDown() override {
    MACH__checking_level = 0;
    ERROR__set_log_stream(previous_log_);
    std::fclose(log_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Writes an environment file into the scratch directory; returns its path.
  std::string file(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
    return path;
  }

  // The system log written since the last call.
  std::string new_log() { return testkit::text_since(log_, &read_); }

  std::string dir_;
  FILE* log_ = nullptr;
  FILE* previous_log_ = nullptr;
  long read_ = 0;
};

}  // namespace envtest

#endif
