// Seeded sweeps that are too long for every test run: by default a test runs a smaller seeded
// run over the same paths and cases, and the whole sweep when ZR_LONG_TESTS is 1. The CTest
// label "long" runs the sweeps (zr_long_test in cmake/zr.cmake); the test preset leaves it out.
#ifndef TESTKIT_LONG_RUN_H
#define TESTKIT_LONG_RUN_H

#include <cstdlib>
#include <cstring>

namespace testkit {

inline bool long_run() {
  const char* value = std::getenv("ZR_LONG_TESTS");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// The short run's figure by default, the sweep's when the long sweeps are asked for.
template <class T>
T sweep(T short_run, T long_sweep) {
  return long_run() ? long_sweep : short_run;
}

}  // namespace testkit

#endif
