// Raises an error whose code and %s argument come from the input and catches it the way
// every catch site does, without and with checking.
//
// Input: the first four bytes (little-endian) are the code, the rest is the text; shorter
// input is all text with code 0.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"

#include "fuzz_support.h"

namespace {

using fuzz_support::check;

void raise_and_catch(int code, const std::string& text, int level) {
  MACH__checking_level = level;
  try {
    try {
      ERROR_raise(ERROR_line, code, "%s", text.c_str());
    } catch (Kez::Error::Exception& ex) {
      ERROR_CATCH_START(ex, ERROR_recover_default);
      check(ex.askCode() >= 0);
      check(std::strlen(ex.askSyslogMessage()) <= ERROR_MESSAGE_MAX);
      ex.doDefaultEndAction(ERROR_recover_default);
    }
  } catch (Kez::Error::Exception& ex) {
    // Only the unstoppable code passes a default catch site.
    check(ex.askCode() == ERROR_code_unstoppable);
  }
  MACH__checking_level = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = [] {
    fuzz_support::name_time_zone();
    FILE* f = fuzz_support::discarding_log();
    ERROR__set_log_stream(f);
    return f;
  }();
  (void)sink;
  int code = 0;
  if (size >= 4) {
    const uint32_t raw = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                         uint32_t(data[3]) << 24;
    std::memcpy(&code, &raw, sizeof code);
    data += 4;
    size -= 4;
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  raise_and_catch(code, text, 0);
  raise_and_catch(code, text, 1);
  return 0;
}
