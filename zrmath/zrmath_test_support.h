#ifndef ZRMATH_ZRMATH_TEST_SUPPORT_H
#define ZRMATH_ZRMATH_TEST_SUPPORT_H

// Shared by the math library's tests: settings made the way a host makes them, the checking
// level with an assertion handler that collects the texts, a system log in a temporary
// directory, and the storage manager.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "zrmath/zrmath.h"

namespace zrmath_test {

inline constexpr double pi = std::numbers::pi;
inline constexpr double nan = std::numeric_limits<double>::quiet_NaN();
inline VEC3_s v(double x, double y, double z) { return VEC3_s{{x, y, z}}; }

// The record as a host sets it: sys10, then the two inputs of the tolerances written
// directly, then sys21. Nothing inside the system does this.
inline void host_settings(int mode, int precision_flag, double mec) {
  sys10(&mode);
  acom.precision_flag = precision_flag;
  acom.MEC = mec;
  sys21();
}

// Texts of the assertions that failed while a Checking object lived.
inline std::vector<std::string>& failed_assertions() {
  static std::vector<std::string> texts;
  return texts;
}

inline bool collect_assertion(const char*, int, const char* text) {
  failed_assertions().push_back(text);
  return false;  // go on, as the operations do under a handler that lets them
}

// Sets the checking level; with collect, a handler keeps the failed assertions so that the
// operations run on, and writes their records to the standard error stream.
class Checking {
 public:
  explicit Checking(int level, bool collect = true) : saved_level_(MACH__checking_level) {
    MACH__checking_level = level;
    failed_assertions().clear();
    if (collect) saved_handler_ = ERROR_set_assertion_handler(collect_assertion);
    collecting_ = collect;
  }
  ~Checking() {
    if (collecting_) ERROR_set_assertion_handler(saved_handler_);
    MACH__checking_level = saved_level_;
  }
  Checking(const Checking&) = delete;
  Checking& operator=(const Checking&) = delete;

  const std::vector<std::string>& texts() const { return failed_assertions(); }

 private:
  int saved_level_;
  bool collecting_ = false;
  decltype(ERROR_set_assertion_handler(nullptr)) saved_handler_ = nullptr;
};

// The system log of this test process, in a directory of its own.
class TempLog {
 public:
  TempLog() {
    char pattern[] = "/tmp/zrmath_log_XXXXXX";
    const char* dir = mkdtemp(pattern);
    EXPECT_NE(dir, nullptr);
    dir_ = dir != nullptr ? dir : "/tmp";
    path_ = dir_ + "/system_log";
    ERROR_set_signals_enabled(false);
    ERROR_set_system_log(path_.c_str());
    ERROR_init_module();
  }
  ~TempLog() {
    ERROR_set_log_file_status(ERROR_log_file_keep);
    ERROR_exit_module();
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  TempLog(const TempLog&) = delete;
  TempLog& operator=(const TempLog&) = delete;

  std::string text() const {
    std::ifstream in(path_);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size())) {
      ++n;
    }
    return n;
  }

 private:
  std::string dir_;
  std::string path_;
};

// The storage manager started as the system starts it, for the scratch of ludcmp_a.
class StorageManager {
 public:
  StorageManager() { SM_init_module(); }
  ~StorageManager() { SM_exit_module(); }
  StorageManager(const StorageManager&) = delete;
  StorageManager& operator=(const StorageManager&) = delete;
};

inline MTX3_s filled(double value) {
  MTX3_s m;
  for (double& e : m.m3) e = value;
  return m;
}

inline bool same_bytes(const MTX3_s& a, const MTX3_s& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Largest element difference.
inline double distance(const MTX3_s& a, const MTX3_s& b) {
  double d = 0.0;
  for (int i = 0; i < 9; ++i) d = std::fmax(d, std::fabs(a.m3[i] - b.m3[i]));
  return d;
}

inline double determinant(const MTX3_s& m) {
  const double* a = m.m3;
  return a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) +
         a[2] * (a[3] * a[7] - a[4] * a[6]);
}

}  // namespace zrmath_test

#endif
