// Helpers of the methodic tests.
#ifndef KELP_OM_OM_METHODIC_TESTUTIL_H
#define KELP_OM_OM_METHODIC_TESTUTIL_H

#include <cstdio>
#include <string>

namespace om_methodic_test {

// The address as the library's messages print it.
inline std::string address(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

}  // namespace om_methodic_test

#endif
