#include "kelp/str/str.h"

#include <climits>
#include <cstdio>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"

namespace {

// glibc's vsnprintf already returns the full needed length, so the scratch-file fallback that
// older C libraries needed is never taken here.
int format_bounded(char* buffer, size_t size, const char* format, va_list args) {
  if (format == nullptr) {
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
    return 0;
  }
  if (buffer == nullptr || size == 0) {
    char scratch[1024];
    return std::vsnprintf(scratch, sizeof scratch, format, args);
  }
  const int needed = std::vsnprintf(buffer, size, format, args);
  if (needed < 0) {
    // What a failed conversion leaves in the buffer is unspecified; never hand back an
    // unterminated string.
    buffer[size - 1] = '\0';
  }
  return needed;
}

// Kept apart from the formatting so that the argument list is closed before the report,
// which raises an internal error unless an assertion handler takes it.
void report_truncation(const char* buffer, size_t size, int needed) {
  if (buffer == nullptr || size == 0 || needed < 0 || MACH__checking_level < 1) return;
  if (static_cast<size_t>(needed) < size) return;
  const int provided = size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
  const int required = needed == INT_MAX ? INT_MAX : needed + 1;
  ERROR_assertion_failed(
      ERROR_line,
      "Formatted string is truncated: %d byte buffer provided, %d byte buffer required\n", provided,
      required);
}

}  // namespace

extern "C" {

int STR_snprintf(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int needed = format_bounded(buffer, size, format, args);
  va_end(args);
  report_truncation(buffer, size, needed);
  return needed;
}

int STR_vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
  const int needed = format_bounded(buffer, size, format, args);
  report_truncation(buffer, size, needed);
  return needed;
}

int STR__vsnprintf_quiet(char* buffer, size_t size, const char* format, va_list args) {
  return format_bounded(buffer, size, format, args);
}

}  // extern "C"
