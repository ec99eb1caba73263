/*
 * Provides the C interface to the exception classes. The raising functions choose a class,
 * directly or through dispatch, and leave by a C++ throw. The query functions read the last
 * exception kept by Exception, and those that need a real error go through last_failure, which
 * raises an internal error itself if there is none. The rest cuts long texts for messages, adds up
 * the error counts and links the module to the C++ terminate and allocation-failure hooks, which
 * are installed and restored as a pair.
 */
#include "kelp/error/error.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "kelp/error/error_private.h"

using Kez::Error::Escape;
using Kez::Error::Exception;
using Kez::Error::Severe;
using Kez::Error::Signal;
using Kez::Error::Standard;

namespace {

[[noreturn]] void dispatch(const char* file, int line, int code, bool report, const char* format,
                           va_list args) __attribute__((format(printf, 5, 0)));

void dispatch(const char* file, int line, int code, bool report, const char* format, va_list args) {
  // The cases need no break because no vraise returns. The choice uses the absolute code, so -8
  // becomes a Signal just as 8 does. The fixed cases pass their constant on, while the default
  // passes the code with its sign, which still carries the request to force a report.
  switch (ERROR__absolute_code(code)) {
    case 0:
    case ERROR_code_internal:
      Severe::vraise(file, line, ERROR_code_internal, format, args);
    case ERROR_code_signal:
      Signal::vraise(file, line, ERROR_code_signal, format, args);
    case ERROR_code_user_abort:
      Standard::vraise(file, line, ERROR_code_user_abort, false, format, args);
    default:
      Standard::vraise(file, line, code, report, format, args);
  }
}

// The last exception, for the queries that need an error and not an escape.
Exception* last_failure() {
  Exception* last = Exception::askLastException();
  // ERROR_internal throws, so callers can use the result without a null check.
  if (last == nullptr || last->askType() == ERROR_exception_escape) {
    ERROR_internal(ERROR_line, "Invalid exception pointer for this function.");
  }
  return last;
}

void copy_cut(char* to, size_t size, const char* from) {
  if (to == nullptr || size == 0) return;
  // One byte is reserved for the terminator: with size 5, "system" gives n = 4 and the buffer
  // holds "syst".
  const size_t n = std::min(std::strlen(from), size - 1);
  std::memcpy(to, from, n);
  to[n] = '\0';
}

std::terminate_handler previous_terminate_handler = nullptr;
std::new_handler previous_new_handler = nullptr;
bool handlers_installed = false;
bool in_new_handler = false;

}  // namespace

std::string ERROR__text_in_message(const char* text, size_t length) {
  if (length <= ERROR__message_text_limit) return std::string(text, length);
  // The note takes at most 32 bytes: 5 for "... (", up to 20 digits for a 64-bit length and 7 for
  // " bytes)". The loop below then steps back while the first dropped byte is a UTF-8 continuation
  // byte (binary 10xxxxxx), so a character is dropped whole and never split. Moving back only
  // shortens the text, so the result stays within the limit.
  size_t head = ERROR__message_text_limit - 32;  // the rest holds the note of the cut
  while (head > 0 && (static_cast<unsigned char>(text[head]) & 0xC0) == 0x80) --head;
  return std::string(text, head) + ERROR__note_of_cut(length);
}

std::string ERROR__note_of_cut(size_t length) {
  return "... (" + std::to_string(length) + " bytes)";
}

std::string ERROR__text_in_message(const char* text) {
  return text != nullptr ? ERROR__text_in_message(text, std::strlen(text)) : std::string("(null)");
}

extern "C" {

void ERROR_raise(const char* file, int line, int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  dispatch(file, line, code, ERROR_ask_traceback(), format, args);
}

void ERROR_vraise(const char* file, int line, int code, const char* format, va_list args) {
  dispatch(file, line, code, ERROR_ask_traceback(), format, args);
}

void ERROR_exception(const char* file, int line, int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The report flag is fixed to false here, so the trace-back setting has no say for an ordinary
  // error.
  dispatch(file, line, code, false, format, args);
}

void ERROR_severe(const char* file, int line, int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Bypasses dispatch, so the code is kept as given: 8 stays a Severe error and does not become a
  // Signal.
  Severe::vraise(file, line, code, format, args);
}

void ERROR_internal(const char* file, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Severe::vraise(file, line, ERROR_code_internal, format, args);
}

void ERROR_user_abort(const char* file, int line) {
  Standard::raise(file, line, ERROR_code_user_abort, false, "%s", "");
}

void ERROR_escape(const char* file, int line, int code) { Escape::raise(file, line, code); }

ERROR_suppressor_fn_t ERROR_set_error_suppressor(ERROR_suppressor_fn_t fn) {
  return Exception::setSuppressor(fn);
}

ERROR_raise_handler_fn_t ERROR_set_raise_handler(ERROR_raise_handler_fn_t fn) {
  return Exception::setRaiseHandler(fn);
}

void ERROR_cancel_raise_handler(ERROR_raise_handler_fn_t fn) { Exception::cancelRaiseHandler(fn); }

ERROR_debug_handler_s ERROR_set_debug_handler(const ERROR_debug_handler_s* handler) {
  // A null handler is passed on as an empty record, which removes the current one.
  const ERROR_debug_handler_s none = {nullptr, nullptr};
  return Exception::setDebugHandler(handler != nullptr ? *handler : none);
}

bool ERROR_is_last_failure(void) {
  const Exception* last = Exception::askLastException();
  // Unlike last_failure, this answers false for no exception or an escape and raises nothing, so
  // it can guard the queries that would raise.
  return last != nullptr && last->askType() != ERROR_exception_escape;
}

bool ERROR_is_last_failure_acknowledged(void) { return last_failure()->isAcknowledged(); }

int ERROR_ask_last_failure_code(void) { return last_failure()->askCode(); }

void ERROR_ask_last_error(char* file, int* line, char* message) {
  ERROR_ask_last_error_sized(file, ERROR_LAST_ERROR_FILE_SIZE, line, message,
                             ERROR_LAST_ERROR_MESSAGE_SIZE);
}

void ERROR_ask_last_error_sized(char* file, size_t file_size, int* line, char* message,
                                size_t message_size) {
  // This may throw, and it runs before any output is written, so the caller's buffers are then
  // unchanged.
  const Exception* last = last_failure();
  copy_cut(file, file_size, last->askFileName());
  if (line != nullptr) *line = last->askLineNumber();
  copy_cut(message, message_size, last->askSyslogMessage());
}

ERROR_exception_type_t ERROR_ask_exception_type_fn(void) {
  const Exception* last = Exception::askLastException();
  return last != nullptr ? last->askType() : ERROR_exception_none;
}

void ERROR_acknowledge_handled_fn(void) {
  Exception* last = Exception::askLastException();
  // The call is virtual. For an ordinary error that is not suppressed, a second acknowledgement is
  // an internal error at checking level 1 or more.
  if (last != nullptr) last->acknowledge();
}

void ERROR_reraise_fn(void) {
  Exception* last = Exception::askLastException();
  if (last == nullptr)
    ERROR_collapse(ERROR_line, "ERROR_reraise() on exception that was never thrown");
  // For an ordinary error this reaches the override in Standard, which acknowledges a suppressed
  // error before throwing it.
  last->throwException();
  __builtin_unreachable();  // the call is virtual, so its noreturn is not seen here
}

void ERROR_ask_statistics(int* notes, int* errors, int* hard_errors) {
  // Hard errors are never taken off again, whereas ordinary ones leave the total when
  // acknowledged. One signal, two severe errors and three open ordinary errors give hard = 3 and
  // errors = 6.
  const int hard =
      Signal::askCountRaises() + Severe::askCountRaises() + ERROR__ask_assertion_failure_count();
  if (notes != nullptr) *notes = ERROR__ask_note_count();
  if (hard_errors != nullptr) *hard_errors = hard;
  if (errors != nullptr) *errors = hard + Standard::askCountUnAcknowledged();
}

int ERROR_ask_count_of_signal_errors(void) { return Signal::askCountRaises(); }

int ERROR_ask_signal_code(void) { return 0; }

void ERROR__terminate_handler(void) {
  const Exception* last = Exception::askLastException();
  // An escape is not an error, so it gets no failure banner and no delay, only the fatal stop
  // below.
  if (last != nullptr && last->askType() != ERROR_exception_escape) {
    static const char rule[] = "====================================================\n";
    std::fputs(rule, stderr);
    std::fputs("Failed to handle error condition correctly - exiting\n", stderr);
    std::fprintf(stderr, "%s\n", last->askSyslogMessage());
    std::fputs(rule, stderr);
    std::fflush(stderr);
    // Time to read the message before the console goes; an interrupt needs none.
    if (last->askCode() != ERROR_code_interrupt) sleep(10);
  }
  // A terminate handler must not return, and ERROR_collapse ends the process.
  ERROR_collapse(ERROR_line, "Terminating due to uncaught exception");
}

void ERROR__new_handler(void) {
  // Raising allocates too; when that allocation fails as well, give up with the language's
  // own failure instead of recursing until the stack runs out.
  if (in_new_handler) throw std::bad_alloc();
  // ERROR_raise leaves by a throw, so the flag is cleared by a destructor during unwinding; a
  // plain assignment after the call would never run, and every later allocation failure would end
  // in bad_alloc.
  struct Inside {
    Inside() { in_new_handler = true; }
    ~Inside() { in_new_handler = false; }
  } inside;
  // The language calls a new handler again and again while it returns and memory is still short;
  // throwing ends that loop.
  ERROR_raise(ERROR_line, 903, "Out of memory for plain C++ new");
}

void ERROR__install_handlers(void) {
  // A second installation would save this module's own handlers as the previous ones, and the
  // host's handlers could no longer be restored.
  if (handlers_installed) return;
  previous_terminate_handler = std::set_terminate(ERROR__terminate_handler);
  previous_new_handler = std::set_new_handler(ERROR__new_handler);
  handlers_installed = true;
}

void ERROR__restore_handlers(void) {
  if (!handlers_installed) return;
  std::set_terminate(previous_terminate_handler);
  std::set_new_handler(previous_new_handler);
  // Clearing the flag allows a later installation, which saves the handlers current at that time.
  handlers_installed = false;
}

}  // extern "C"
