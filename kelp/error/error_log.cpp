// The error module's start and stop, and the system log: its header, records of notes,
// assertions and fatal stops, write failures, and keeping or deleting it at the end.
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/str/str.h"

namespace {

constexpr char default_log_name[] = "system_log";
// Records are formatted into this many bytes.
constexpr size_t record_size = 4096;
// A write failure rewinds to here, which keeps the header.
constexpr off_t rewind_point = 1536;
// Without a way to ask the kernel, the top of the user address space of the ABI.
#if defined(__x86_64__)
constexpr uint64_t highest_user_address = (uint64_t{1} << 47) - 1;
#else
constexpr uint64_t highest_user_address = UINTPTR_MAX;
#endif

int module_state = 0;
char log_name[ERROR_LOG_NAME_MAX + 1] = "system_log";
FILE* log_stream = nullptr;  // where records go
FILE* log_file = nullptr;    // the log this module opened, while it is open
// What log_file is, so that the stop deletes only that file.
bool log_regular = false;
dev_t log_device = 0;
ino_t log_inode = 0;

int keep_policy = ERROR_log_file_none;
bool status_explicit = false;
bool writing_header = false;
bool header_failed = false;
bool rewinding = false;

int note_count = 0;
int assertion_failure_count = 0;
int rewind_count = 0;

bool traceback_on = true;
bool signals_enabled = true;
bool exit_registered = false;

ERROR_note_handler_fn_t note_handler = nullptr;
ERROR_assertion_handler_fn_t assertion_handler = nullptr;

ERROR_collapse_fn_t collapse_routines[ERROR_MAX_COLLAPSE_ROUTINES];
int collapse_routine_count = 0;
int collapse_count = 0;

// Written when the log opens: the start hooks run before it exists.
std::vector<std::string>& notes_for_the_log() {
  static std::vector<std::string> notes;
  return notes;
}

const char* plural(int n) { return n == 1 ? "" : "s"; }

std::string rule(char c, size_t n) { return std::string(n, c) + "\n"; }

// Messages about the log itself go to the standard error stream, since the log is what failed.
void write_framed(const std::string& text) {
  const std::string frame = "\n" + std::string(80, '_') + "\n\n";
  std::fputs((frame + text + frame).c_str(), stderr);
  std::fflush(stderr);
}

std::string with_name(const char* format, const char* name) {
  const int needed = std::snprintf(nullptr, 0, format, name);
  std::string text(static_cast<size_t>(needed > 0 ? needed : 0), '\0');
  std::snprintf(text.data(), text.size() + 1, format, name);
  return text;
}

// The record of a note, an assertion or a collapse; one line end at the message's end is
// dropped because the record ends the line itself.
void write_record(const char* kind, const char* file, int line, const char* message) {
  int length = static_cast<int>(std::strlen(message));
  if (length > 0 && message[length - 1] == '\n') --length;
  ERROR_lprintf("*** %s in line %d of %s at %s\n", kind, line, file != nullptr ? file : "",
                ERROR_timestamp());
  ERROR_lprintf("+++ %.*s\n", length, message);
}

void close_log(bool remove) {
  if (log_file == nullptr) return;
  // The name may meanwhile lead elsewhere (another working directory, a replaced file): only
  // the file that was opened is deleted.
  bool same_file = false;
  if (remove && log_regular) {
    struct stat by_name;
    same_file = stat(log_name, &by_name) == 0 && S_ISREG(by_name.st_mode) &&
                by_name.st_dev == log_device && by_name.st_ino == log_inode;
  }
  if (log_stream == log_file) log_stream = nullptr;
  // The trace-back server may write to the trace-back output from its own thread.
  ERROR_trace_set_output(stderr);
  std::fclose(log_file);
  log_file = nullptr;
  if (same_file) unlink(log_name);
}

void header_write_failed() {
  close_log(false);
  keep_policy = ERROR_log_file_none;
  header_failed = true;
  const std::string stars = rule('=', 52);
  std::fputs(stars.c_str(), stderr);
  std::fputs("Error writing the header information to the log file\n", stderr);
  std::fprintf(stderr, "\"%s\" even though the file could be\n", log_name);
  std::fputs("opened. This could be because there is no disk space\n", stderr);
  std::fputs("available. Startup aborted.\n", stderr);
  std::fputs(stars.c_str(), stderr);
  std::fflush(stderr);
}

// Rewinds to just after the header and cuts the file there, so that no tail of an older
// record is left behind the banner. A stream the module did not open is never moved or cut.
void rewind_after_write_error(FILE* stream) {
  __fpurge(stream);  // what could not be written is lost; keep it from failing again
  std::clearerr(stream);
  if (rewinding || stream != log_file) return;
  rewinding = true;
  ++rewind_count;
  off_t point = rewind_point;
  struct stat st;
  const int fd = fileno(stream);
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // A shorter file would get a hole of zero bytes before the banner.
    if (st.st_size < point) point = st.st_size;
    if (ftruncate(fd, point) != 0) {
      // Nothing better to do: the banner still marks the place.
    }
  }
  fseeko(stream, point, SEEK_SET);
  const std::string stars = rule('*', 53);
  std::fputs("\n", stream);
  std::fputs(stars.c_str(), stream);
  std::fputs(stars.c_str(), stream);
  std::fprintf(stream, "** Log file rewound on error (disk full?) %d time%s **\n", rewind_count,
               plural(rewind_count));
  std::fputs(stars.c_str(), stream);
  std::fputs(stars.c_str(), stream);
  if (std::fflush(stream) != 0) {
    __fpurge(stream);
    std::clearerr(stream);
  }
  rewinding = false;
}

void write_header() {
  unsigned long swap_total_kb = 0, swap_free_kb = 0;
  bool swap_flag = false;
  MACH_ask_swap_details(&swap_total_kb, &swap_free_kb, &swap_flag);
  // One line at a time: after a failed line the log is closed and the rest would go to the
  // standard error stream.
  ERROR_lprintf("*** %s\n", log_name);
  if (header_failed) return;
  ERROR_lprintf("*** system log created by %s on %s\n\n", MACH_ask_username(), ERROR_timestamp());
  if (header_failed) return;
  ERROR_lprintf("Node Name    :- %s\n", MACH_ask_nodename());
  if (header_failed) return;
  ERROR_lprintf("Machine type :- %s\n", MACH_ask_machine());
  if (header_failed) return;
  ERROR_lprintf("OS           :- %s %s\n", MACH_ask_os_name(), MACH_ask_os_version());
  if (header_failed) return;
  ERROR_lprintf("# Processors :- %d\n", MACH_ask_number_of_processors());
  if (header_failed) return;
  ERROR_lprintf("Memory       :- %luMb\n", MACH_ask_physical_memory() / 1024);
  if (header_failed) return;
  ERROR_lprintf("Total Swap   :- %luMb\n", swap_total_kb / 1024);
  if (header_failed) return;
  ERROR_lprintf("Free  Swap   :- %luMb\n", swap_free_kb / 1024);
  if (header_failed) return;
  constexpr uint64_t gib = uint64_t{1} << 30;
  if (highest_user_address > 3 * gib) {
    ERROR_lprintf("Machine supports 4G address space\n");
  } else if (highest_user_address > 2 * gib) {
    ERROR_lprintf("Machine supports 3G address space\n");
  }
}

// The host keeps running when no log can be made: the start raises instead of ending the
// process, after the messages on the standard error stream have said why.
void open_log() {
  if (log_name[0] == '\0') std::strcpy(log_name, default_log_name);
  FILE* file = std::fopen(log_name, "w+");
  if (file == nullptr) {
    // Never delete what could not be opened: it may be a file the host named by mistake or
    // another user's log.
    write_framed(with_name("Failed to open the log file \"%s\".\n", log_name) +
                 "This could be because the file name is invalid, the directory\n"
                 "does not exist or the access rights on the directory\n"
                 "will not allow files to be created by you or the file already\n"
                 "exists and is not owned by you.\n");
    if (std::strcmp(log_name, default_log_name) == 0) {
      ERROR_exception(ERROR_line, ERROR_code_log_not_opened, "Failed to open the log file \"%s\".",
                      log_name);
    }
    std::strcpy(log_name, default_log_name);
    file = std::fopen(log_name, "w+");
    if (file == nullptr) {
      write_framed("Tried to open the default named system log instead,\n" +
                   with_name("but failed (default log file was \"%s\").\n", log_name) +
                   "This is probably because the access rights on the current directory\n"
                   "will not allow files to be created by you.\n");
      ERROR_exception(ERROR_line, ERROR_code_log_not_opened,
                      "Tried to open the default named system log instead, but failed (default "
                      "log file was \"%s\").",
                      log_name);
    }
  }
  struct stat st;
  log_regular = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
  log_device = log_regular ? st.st_dev : 0;
  log_inode = log_regular ? st.st_ino : 0;
  log_file = file;
  log_stream = file;
  keep_policy = ERROR_log_file_keep;

  writing_header = true;
  header_failed = false;
  write_header();
  writing_header = false;
  if (header_failed) {
    ERROR_exception(ERROR_line, ERROR_code_log_not_written,
                    "Error writing the header information to the log file \"%s\" even though the "
                    "file could be opened. This could be because there is no disk space "
                    "available. Startup aborted.",
                    log_name);
  }
  ERROR_lprintf(MACH__checking_level == 0 ? "Running customer environment\n"
                                          : "Running with CHECKING enabled\n");
  ERROR_trace_set_output(log_stream);
  for (const std::string& note : notes_for_the_log()) ERROR_lprintf("%s", note.c_str());
  notes_for_the_log().clear();
}

void vnote(const char* file, int line, const char* format, va_list args, bool always_trace) {
  if (note_handler != nullptr) {
    va_list copy;
    va_copy(copy, args);
    note_handler(file, line, format, copy);
    va_end(copy);
  }
  char message[record_size];
  STR_vsnprintf(message, sizeof message, format, args);
  write_record("NOTE::", file, line, message);
  ++note_count;
  if (traceback_on && (always_trace || MACH__checking_level >= 1)) ERROR__trace_back_into_log();
}

}  // namespace

extern "C" {

/* ---- start and stop ---- */

void ERROR_init_module_no_log_file(void) {
  if (module_state != 0) return;
  CPUTHREAD_init_module();
  if (signals_enabled) {
    ERROR__start_trace_back_server();
    ERROR__install_signal_handlers();
    ERROR__install_handlers();
  }
  Kez::Error::Exception::reset();
  note_count = 0;
  assertion_failure_count = 0;
  note_handler = nullptr;
  assertion_handler = nullptr;
  if (const char* value = std::getenv("TRACEBACK")) {
    if (std::strcmp(value, "ON") == 0 || std::strcmp(value, "on") == 0) traceback_on = true;
    if (std::strcmp(value, "OFF") == 0 || std::strcmp(value, "off") == 0) traceback_on = false;
  }
  ERROR_trace_set_output(stderr);
  if (!exit_registered) {
    std::atexit(ERROR_exit_module);
    exit_registered = true;
  }
  module_state = 1;
}

void ERROR_init_module(void) {
  if (module_state == 2) return;
  ERROR_init_module_no_log_file();
  open_log();
  module_state = 2;
}

void ERROR_exit_module(void) {
  if (module_state == 0 || keep_policy == ERROR_log_file_none) return;
  int notes = 0, errors = 0;
  ERROR_ask_statistics(&notes, &errors, nullptr);
  bool keep = true;
  if (keep_policy == ERROR_log_file_keep_if_notes_or_errors) keep = notes > 0 || errors > 0;
  if (keep_policy == ERROR_log_file_keep_if_errors) keep = errors > 0;
  keep_policy = ERROR_log_file_none;
  if (keep) {
    ERROR_lprintf("@@@ End of session %s\n", ERROR_timestamp());
    close_log(false);
    if (status_explicit && (notes > 0 || errors > 0) && MACH__checking_level >= 1) {
      const std::string equals = rule('=', 50);
      std::fputs(equals.c_str(), stderr);
      std::fprintf(stderr, "There were %d note%s and %d error%s during this run\n", notes,
                   plural(notes), errors, plural(errors));
      std::fprintf(stderr, "Please see log file in %s\n", log_name);
      std::fputs(equals.c_str(), stderr);
    }
    std::fflush(stderr);
  } else {
    close_log(true);
  }
  log_stream = nullptr;
  // The trace-back output must not be left on the closed log.
  ERROR_trace_set_output(stderr);
  if (signals_enabled) ERROR__restore_handlers();
  module_state = 0;
}

bool ERROR_set_signals_enabled(bool on) {
  const bool previous = signals_enabled;
  signals_enabled = on;
  return previous;
}

bool ERROR_disable_exit_handler(void) { return true; }

ERROR_java_status_t ERROR_install_java_signal_handlers(void) { return ERROR_java_ok; }

/* ---- the log ---- */

void ERROR_set_system_log(const char* name) {
  if (name == nullptr || log_file != nullptr) return;
  const size_t length = strnlen(name, ERROR_LOG_NAME_MAX + 1);
  if (length < 1 || length > ERROR_LOG_NAME_MAX) return;
  std::memcpy(log_name, name, length);
  log_name[length] = '\0';
}

const char* ERROR_ask_system_log(void) { return log_name; }

FILE* ERROR_ask_system_log_stream(void) { return log_stream; }

void ERROR_set_log_file_status(ERROR_log_file_status_t status) {
  keep_policy = status;
  status_explicit = true;
}

ERROR_log_file_status_t ERROR_ask_log_file_status(void) {
  return static_cast<ERROR_log_file_status_t>(keep_policy);
}

int ERROR_lprintf(const char* format, ...) {
  if (log_stream == nullptr) {
    std::fputs("*** ERROR system never initialised, sending output to stderr ***\n", stderr);
    log_stream = stderr;
  }
  FILE* stream = log_stream;
  va_list args;
  va_start(args, format);
  const int written = std::vfprintf(stream, format, args);
  va_end(args);
  const bool failed = std::fflush(stream) != 0 || written < 0 || std::ferror(stream) != 0;
  if (failed) {
    if (writing_header && stream == log_file) {
      header_write_failed();
    } else {
      rewind_after_write_error(stream);
    }
  }
  return written;
}

const char* ERROR_timestamp(void) {
  static char stamp[64];
  // A session that notes often stamps many records in one second. The stamp of a second is
  // made once for each value of TZ, which is all the zone's choice depends on (the C library
  // too reads the zone again only when TZ changes).
  static std::time_t stamped_at = -1;
  static bool stamped_with_tz = false;
  static char stamped_tz[256];
  const std::time_t now = std::time(nullptr);
  const char* tz = std::getenv("TZ");
  if (now == stamped_at && stamped_with_tz == (tz != nullptr) &&
      (tz == nullptr || std::strcmp(stamped_tz, tz) == 0))
    return stamp;
  stamped_at = -1;
  tzset();
  std::tm local{};
  char text[64] = "";
  if (localtime_r(&now, &local) == nullptr || asctime_r(&local, text) == nullptr) {
    stamp[0] = '\0';
    return stamp;
  }
  char* end = std::strchr(text, '\n');
  if (end != nullptr) *end = ' ';
  const char* zone = tzname[local.tm_isdst > 0 ? 1 : 0];
  std::snprintf(stamp, sizeof stamp, "%s%s", text, zone != nullptr ? zone : "");
  // A TZ too long to keep is looked at again next time.
  if (tz == nullptr || std::strlen(tz) < sizeof stamped_tz) {
    stamped_at = now;
    stamped_with_tz = tz != nullptr;
    if (tz != nullptr) std::strcpy(stamped_tz, tz);
  }
  return stamp;
}

void ERROR_set_traceback(bool on) { traceback_on = on; }

bool ERROR_ask_traceback(void) { return traceback_on; }

void ERROR_trace_back_to_log(void) { ERROR__trace_back_into_log(); }

void ERROR_log_file_to_stream(long n, FILE* stream) {
  FILE* log = log_stream;
  if (log == nullptr || stream == nullptr || n < 0) return;
  const off_t position = ftello(log);
  if (position < 0) return;  // not a file, for example the standard error stream
  const off_t start = position > n ? position - n : 0;
  if (fseeko(log, start, SEEK_SET) != 0) return;
  char line[1024];
  while (std::fgets(line, sizeof line, log) != nullptr) std::fputs(line, stream);
  std::fflush(stream);
  std::clearerr(log);
  fseeko(log, position, SEEK_SET);
}

void ERROR_log_file_to_stdout(void) { ERROR_log_file_to_stream(4000, stdout); }

/* ---- notes, assertions, collapse ---- */

void ERROR_note(const char* file, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vnote(file, line, format, args, false);
  va_end(args);
}

void ERROR_vnote(const char* file, int line, const char* format, va_list args) {
  vnote(file, line, format, args, false);
}

void ERROR_note_traceback(const char* file, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vnote(file, line, format, args, true);
  va_end(args);
}

void ERROR_set_note_handler(ERROR_note_handler_fn_t fn) { note_handler = fn; }

void ERROR_cancel_note_handler(void) { note_handler = nullptr; }

ERROR_assertion_handler_fn_t ERROR_set_assertion_handler(ERROR_assertion_handler_fn_t fn) {
  const ERROR_assertion_handler_fn_t previous = assertion_handler;
  assertion_handler = fn;
  return previous;
}

void ERROR_assertion_failed(const char* file, int line, const char* format, ...) {
  if (MACH__checking_level == 0) return;
  char text[record_size];
  va_list args;
  va_start(args, format);
  STR_vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (assertion_handler == nullptr) ERROR_internal(file, line, "Assertion failed: %s", text);
  write_record("ASSERTION::", file, line, text);
  ++assertion_failure_count;
  ERROR__trace_back_into_log();
  if (assertion_handler(file, line, text)) {
    --assertion_failure_count;
    ERROR_internal(file, line, "Assertion handler requested internal error for: %s", text);
  }
}

void ERROR_collapse(const char* file, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  ERROR_vcollapse(file, line, format, args);
}

void ERROR_vcollapse(const char* file, int line, const char* format, va_list args) {
  keep_policy = ERROR_log_file_keep;
  ++collapse_count;
  if (collapse_count > 2) std::exit(1);
  if (collapse_count == 2) {
    log_stream = stderr;
    std::fputs("ERROR: recursive call to ERROR_vcollapse\n", stderr);
    std::fputs("ERROR: sending output to stderr\n", stderr);
  }
  // A collapse never returns nor throws, so a text too long for the record is cut here
  // without the truncation assertion, and the record says so.
  char message[record_size];
  const int needed = STR__vsnprintf_quiet(message, sizeof message, format, args);
  if (needed >= int(sizeof message)) {
    static const char cut[] = "... (cut)";
    std::memcpy(message + sizeof message - sizeof cut, cut, sizeof cut);
  }
  write_record("COLLAPSE::", file, line, message);
  ERROR__trace_back_into_log();
  std::fputs("====================\n", stderr);
  std::fputs("Fatal error detected\n", stderr);
  std::fputs("====================\n", stderr);
  std::fflush(stderr);
  // A routine that raises must neither unwind out of the collapse nor keep the older
  // routines from running: the failure is the routine's, and the process ends all the same.
  for (int i = collapse_routine_count - 1; i >= 0; --i) {
    if (collapse_routines[i] == nullptr) continue;
    try {
      collapse_routines[i]();
    } catch (...) {
    }
  }
  std::exit(1);
}

void ERROR_set_collapse_routine(ERROR_collapse_fn_t fn) {
  if (collapse_routine_count >= ERROR_MAX_COLLAPSE_ROUTINES) {
    ERROR_internal(ERROR_line, "Too many collapse functions - please recompile error");
  }
  collapse_routines[collapse_routine_count++] = fn;
}

/* ---- inside the library ---- */

void ERROR__note_at_log_open(const char* text) {
  if (text == nullptr) return;
  if (log_file != nullptr && log_stream == log_file)
    ERROR_lprintf("%s", text);
  else
    notes_for_the_log().push_back(text);
}

int ERROR__ask_note_count(void) { return note_count; }

int ERROR__ask_assertion_failure_count(void) { return assertion_failure_count; }

int ERROR__ask_rewind_count(void) { return rewind_count; }

int ERROR__ask_module_state(void) { return module_state; }

bool ERROR__ask_signals_enabled(void) { return signals_enabled; }

FILE* ERROR__set_log_stream(FILE* stream) {
  FILE* previous = log_stream;
  log_stream = stream;
  return previous;
}

}  // extern "C"
