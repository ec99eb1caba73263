// TEXT_validate_double over arbitrary texts: a valid answer is always a finite number.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "kelp/text/text.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = false;
  // Set-up happens on the first call only, and the modules stay started for later inputs.
  if (!started) {
    started = true;
    fuzz_support::name_time_zone();
    ERROR__set_log_stream(fuzz_support::discarding_log());
    SM_init_module();
    MACH__checking_level = 0;
    TEXT_init_module();
  }
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // The temporary substring lives until the end of this statement, so its pointer is valid
  // throughout the call.
  TEXT_s* t = TEXT_create_string(bytes.substr(0, bytes.find('\0')).c_str());
  bool ok = false;
  const double value = TEXT_validate_double(t, &ok);
  // The value counts only when ok is set: 1e999 exceeds the double range, so accepting it as
  // infinity would trap here.
  if (ok && !std::isfinite(value)) __builtin_trap();
  TEXT_free(t);
  return 0;
}
