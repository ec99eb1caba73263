// Arbitrary bytes through every code set into texts and back, and through both UTF-8 decoders.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "kelp/text/text.h"
#include "kelp/text/text_private.h"

#include "fuzz_support.h"

namespace {

// The static flag limits the set-up to the first input; later inputs run on the same started
// modules.
void start() {
  static bool started = false;
  if (started) return;
  started = true;
  fuzz_support::name_time_zone();
  ERROR__set_log_stream(fuzz_support::discarding_log());
  SM_init_module();
  MACH__checking_level = 0;
  TEXT_init_module();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  start();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // With no NUL, find gives npos and substr keeps everything; otherwise the cut makes s.size()
  // agree with the length a C-string callee sees.
  const std::string s = bytes.substr(0, bytes.find('\0'));
  for (int codeset = 1; codeset < TEXT_CODESET_COUNT; ++codeset) {
    int status = 0;
    TEXT_s* t = TEXT_cs_convert_to_utf8(s.c_str(), codeset, &status);
    // Whatever the bytes were, the converted text must validate; the status is not consulted.
    if (!TEXT__validate_and_count(t, nullptr)) __builtin_trap();
    // A negative limit skips the length check. Otherwise the limit bounds the bytes before the
    // NUL, so 0 must give an empty string.
    for (int limit : {-1, 0, 3}) {
      char* back = TEXT_cs_convert_to_codeset(t, limit, codeset, &status);
      if (limit >= 0 && std::strlen(back) > size_t(limit)) __builtin_trap();
      SM_free(back);
    }
    TEXT_free(t);
  }
  // UTF-8 yields at most one code per byte; the extra element keeps the buffer non-empty for an
  // empty input.
  std::vector<unsigned> codes(s.size() + 1);
  int count = 0;
  TEXT__cs_utf8_to_unicode(s.c_str(), codes.data(), &count, false);
  TEXT__cs_utf8_to_unicode(s.c_str(), codes.data(), &count, true);
  // s holds no NUL, so a zero code is as wrong as one above 16 bits.
  for (int i = 0; i < count; ++i)
    if (codes[size_t(i)] > 0xFFFF || codes[size_t(i)] == 0) __builtin_trap();
  TEXT_s* t = TEXT_create_string(s.c_str());
  TEXT_s* upper = TEXT_to_upper(t);
  TEXT_s* pos = nullptr;
  TEXT_find_string_i(&pos, t, upper);
  TEXT_free(upper);
  TEXT_free(t);
  return 0;
}
