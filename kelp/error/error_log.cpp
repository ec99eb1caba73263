// The system log as far as raising and catching need it: where records go, the time stamp,
// the trace-back flag, assertions and the fatal stop. Opening, closing, notes and the keep
// policy come with the log itself.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/str/str.h"

namespace {

FILE* log_stream = nullptr;
bool traceback_on = true;
int collapse_count = 0;

// The record of a note, an assertion or a collapse; one line end at the message's end is
// dropped because the record ends the line itself.
void write_record(const char* kind, const char* file, int line, const char* message) {
  int length = static_cast<int>(std::strlen(message));
  if (length > 0 && message[length - 1] == '\n') --length;
  ERROR_lprintf("*** %s in line %d of %s at %s\n", kind, line, file != nullptr ? file : "",
                ERROR_timestamp());
  ERROR_lprintf("+++ %.*s\n", length, message);
}

}  // namespace

extern "C" {

int ERROR_lprintf(const char* format, ...) {
  if (log_stream == nullptr) {
    std::fputs("*** ERROR system never initialised, sending output to stderr ***\n", stderr);
    log_stream = stderr;
  }
  va_list args;
  va_start(args, format);
  const int written = std::vfprintf(log_stream, format, args);
  va_end(args);
  std::fflush(log_stream);
  return written;
}

const char* ERROR_timestamp(void) {
  static char stamp[64];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char text[64] = "";
  if (localtime_r(&now, &local) == nullptr || asctime_r(&local, text) == nullptr) {
    stamp[0] = '\0';
    return stamp;
  }
  char* end = std::strchr(text, '\n');
  if (end != nullptr) *end = ' ';
  std::snprintf(stamp, sizeof stamp, "%s%s", text, local.tm_zone != nullptr ? local.tm_zone : "");
  return stamp;
}

void ERROR_set_traceback(bool on) { traceback_on = on; }

bool ERROR_ask_traceback(void) { return traceback_on; }

FILE* ERROR_ask_system_log_stream(void) { return log_stream; }

void ERROR_assertion_failed(const char* file, int line, const char* format, ...) {
  if (MACH__checking_level == 0) return;
  char text[4096];
  va_list args;
  va_start(args, format);
  STR_vsnprintf(text, sizeof text, format, args);
  va_end(args);
  ERROR_internal(file, line, "Assertion failed: %s", text);
}

void ERROR_collapse(const char* file, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  ERROR_vcollapse(file, line, format, args);
}

void ERROR_vcollapse(const char* file, int line, const char* format, va_list args) {
  ++collapse_count;
  if (collapse_count > 2) std::exit(1);
  if (collapse_count == 2) {
    log_stream = stderr;
    std::fputs("ERROR: recursive call to ERROR_vcollapse\n", stderr);
    std::fputs("ERROR: sending output to stderr\n", stderr);
  }
  char message[4096];
  STR_vsnprintf(message, sizeof message, format, args);
  write_record("COLLAPSE::", file, line, message);
  ERROR__trace_back_into_log();
  std::fputs("====================\n", stderr);
  std::fputs("Fatal error detected\n", stderr);
  std::fputs("====================\n", stderr);
  std::fflush(stderr);
  std::exit(1);
}

int ERROR__ask_note_count(void) { return 0; }

int ERROR__ask_assertion_failure_count(void) { return 0; }

FILE* ERROR__set_log_stream(FILE* stream) {
  FILE* previous = log_stream;
  log_stream = stream;
  return previous;
}

}  // extern "C"
