/*
 * Carries an error from construction to the end of its catch clause. Building an exception from a
 * code settles its suppression and calls the raise handlers; throwException then stores a copy as
 * the last exception and throws. At the catch site doDefaultStartAction may log or rethrow, and
 * doDefaultEndAction later finishes, rethrows or parks the exception according to the recovery
 * kind. A parked one waits until throwCallbackException raises it again. The last exception, the
 * parked one, the hooks and the handler list are process-wide state without locking, shared by all
 * raises.
 */
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/str/str.h"

namespace {

// Raise handlers in call order; the storage goes back at process exit.
std::vector<ERROR_raise_handler_fn_t> raise_handlers;
bool raise_handlers_running = false;
// The handler being called; a handler cancelled at or before it moves it back one, so that the
// walk goes on with the handler that followed.
std::ptrdiff_t raise_handler_walk = 0;

int trace_back_depth = 0;

}  // namespace

namespace Kez::Error {

Exception* Exception::pThrownException = nullptr;
Exception* Exception::pCallbackException = nullptr;
// Tells whether pCallbackException is still waiting; the pointer alone cannot, since the object is
// kept after it has been thrown.
bool Exception::bCallbackException = false;
ERROR_suppressor_fn_t Exception::pfnAskErrorSuppression = nullptr;
ERROR_debug_handler_s Exception::tDebugHandler = {nullptr, nullptr};

Exception::Exception() : bAcknowledged(false), bSuppressed(false), nCode(0), nLineNumber(0) {}

Exception::Exception(const Exception& other) = default;
Exception& Exception::operator=(const Exception& other) = default;
Exception::~Exception() = default;

// A negative code forces reporting: code -5 with report false gives nCode 5 and bSuppressed false,
// whereas code 5 with report false starts suppressed.
Exception::Exception(const char* file, int line, int code, bool report, const char* message)
    : bAcknowledged(false),
      bSuppressed(code >= 0 && !report),
      nCode(ERROR__absolute_code(code)),
      sFileName(file != nullptr ? file : ""),
      nLineNumber(line),
      sLogMessage(message != nullptr ? message : "") {
  if (sLogMessage.size() > ERROR_MESSAGE_MAX) sLogMessage.resize(ERROR_MESSAGE_MAX);
  initialize();
}

Exception::Exception(const char* file, int line, int code, bool report, const char* format,
                     va_list args)
    : bAcknowledged(false),
      bSuppressed(code >= 0 && !report),
      nCode(ERROR__absolute_code(code)),
      sFileName(file != nullptr ? file : ""),
      nLineNumber(line) {
  if (format != nullptr) {
    char buffer[ERROR_MESSAGE_MAX + 1];
    STR_vsnprintf(buffer, sizeof buffer, format, args);
    sLogMessage = buffer;
  }
  initialize();
}

void Exception::initialize() {
  // The suppressor is asked only about exceptions not yet suppressed, so it can silence one but
  // never bring one back.
  if (!bSuppressed && pfnAskErrorSuppression != nullptr) {
    bSuppressed = pfnAskErrorSuppression(nCode);
  }
  if (raise_handlers_running) {
    // A raise inside a raise handler: its exception leaves the outer loop, and the handlers
    // run again for the next raise.
    raise_handlers_running = false;
    return;
  }
  // The destructor clears the flag even when a handler leaves by throwing, so the next raise calls
  // the handlers again.
  struct Running {
    Running() { raise_handlers_running = true; }
    ~Running() { raise_handlers_running = false; }
  } running;
  // By index: a handler may append or cancel handlers (itself too) while the list is walked.
  for (raise_handler_walk = 0; raise_handler_walk < std::ssize(raise_handlers);
       ++raise_handler_walk)
    raise_handlers[size_t(raise_handler_walk)](nCode);
}

const char* Exception::what() const noexcept {
  return "Use askUserMessage ( ) or askSyslogMessage ( )";
}

void Exception::acknowledge() {
  if (MACH__checking_level >= 1)
    ERROR_internal(ERROR_line, "%s cannot be acknowledged.", askLeaderLine());
}

ERROR_exception_type_t Exception::askType() const { return ERROR_exception_error; }

void Exception::throwException() {
  // Throwing the stored exception itself must skip this step, because deleting pThrownException
  // would destroy the object being thrown.
  if (this != pThrownException) {
    // Copy first: the previous last exception must stay valid if the copy cannot be made.
    Exception* copy = makeCopy();
    delete pThrownException;
    pThrownException = copy;
  }
  if (tDebugHandler.fn != nullptr && askType() == ERROR_exception_error) {
    tDebugHandler.fn(nCode, tDebugHandler.data);
  }
  if (bAcknowledged && !bSuppressed && MACH__checking_level >= 1) {
    ERROR_internal(ERROR_line, "Cannot reraise an exception that has been acknowledged.");
  }
  doThrow();
  __builtin_unreachable();  // the call is virtual, so its noreturn is not seen here
}

void Exception::doErrorEndAction() {}

void Exception::doEscapeEndAction() { doErrorEndAction(); }

void Exception::doDefaultStartAction(const char* file, int line, int kind) {
  // At checking level 0 only unsuppressed errors are logged; at higher levels the type and
  // suppression no longer matter. Without a log stream nothing is written.
  if ((MACH__checking_level > 0 || (askType() == ERROR_exception_error && !bSuppressed)) &&
      ERROR_ask_system_log_stream() != nullptr) {
    ERROR_lprintf(">>>> %s caught in file \"%s\" at line number %d\n", askLeaderLine(),
                  file != nullptr ? file : "", line);
  }
  // An unstoppable code is thrown on from each kind of catch site except catch-all.
  if (nCode == ERROR_code_unstoppable && kind != ERROR_recover_catch_all) reThrow();
}

void Exception::doDefaultEndAction(int kind) {
  // An acknowledgement made through ERROR_acknowledge_handled_fn during the clause went to the
  // last exception; it counts for the caught copy too.
  if (pThrownException != nullptr) bAcknowledged = pThrownException->bAcknowledged;
  switch (kind) {
    case ERROR_recover_default:
      doErrorEndAction();
      break;
    case ERROR_recover_escape:
    case ERROR_recover_escape_4:
      doEscapeEndAction();
      break;
    case ERROR_recover_quiet:
    case ERROR_recover_quiet_3:
    case ERROR_recover_deferred:
    case ERROR_recover_catch_all:
      break;
    case ERROR_recover_callback:
      doCallbackEndAction();
      break;
    case ERROR_recover_event_dispatch:
      ERROR_lprintf("Throw over event dispatch - missing CALLBACK_PROTECT\n");
      // reThrow does not return, so this case and the next need no break.
      reThrow();
    case ERROR_recover_rethrow:
      reThrow();
    default:
      ERROR_internal(ERROR_line, "Unrecognized ERROR_recover_type_t %d\n", kind);
  }
}

void Exception::doCallbackEndAction() {
  if (MACH__checking_level >= 1 && bCallbackException) {
    ERROR_internal(ERROR_line,
                   "CALLBACK_PROTECT with pending exception unprocessed - possible nested "
                   "CALLBACK_PROTECTs?");
  }
  // Copying comes before the delete so that a failed copy leaves the earlier pending exception
  // intact.
  Exception* copy = makeCopy();
  delete pCallbackException;
  pCallbackException = copy;
  bCallbackException = true;
}

void Exception::reThrow() {
  if (MACH__checking_level >= 1 && bAcknowledged && !bSuppressed) {
    ERROR_internal(ERROR_line, "Cannot reraise an exception that has been acknowledged.");
  }
  // Outside a catch clause a bare rethrow would end the process; throw this exception instead.
  if (!std::current_exception()) doThrow();
  // Rethrows the exception now being handled, keeping its dynamic type, rather than throwing a
  // copy of this object.
  throw;
}

int Exception::askCode() const { return nCode; }
const char* Exception::askFileName() const { return sFileName.c_str(); }
int Exception::askLineNumber() const { return nLineNumber; }
const char* Exception::askSyslogMessage() const { return sLogMessage.c_str(); }
const char* Exception::askUserMessage() const {
  return "Need to implement Kez::Error::Exception::askUserMessage ( )";
}
bool Exception::isAcknowledged() const { return bAcknowledged; }
bool Exception::isSuppressed() const { return bSuppressed; }

// The caught object and the stored last exception are separate copies, so both are marked;
// otherwise doDefaultEndAction would overwrite the caught copy's flag with the old value.
void Exception::setAcknowledge() {
  bAcknowledged = true;
  if (pThrownException != nullptr) pThrownException->bAcknowledged = true;
}

void Exception::validate() const {}

void Exception::doTraceback(bool report) {
  if (bSuppressed || !report) return;
  printLeaderLine();
  ERROR__trace_back_into_log();
}

void Exception::printLeaderLine() const {
  // Linux always has the console branch: the leader line goes to the log (or stderr).
  ERROR_lprintf("*** EXCEPTION: %s in line %d of %s at %s\n", askLeaderLine(), nLineNumber,
                sFileName.c_str(), ERROR_timestamp());
  ERROR_lprintf("+++ %s\n", sLogMessage.c_str());
}

Exception* Exception::askLastException() { return pThrownException; }

bool Exception::hasCallbackException() { return bCallbackException; }

void Exception::throwCallbackException() {
  if (!bCallbackException) return;
  // Cleared before the throw, since control does not come back here. The object stays allocated
  // until doCallbackEndAction replaces it.
  bCallbackException = false;
  pCallbackException->throwException();
}

void Exception::reset() {
  Severe::nCountRaises = 0;
  Signal::nCountRaises = 0;
  Standard::nCountUnAcknowledged = 0;
  // Swapping with an empty vector also releases the storage, which clear() would keep. The
  // suppressor, debug handler and stored exceptions are left as they were.
  std::vector<ERROR_raise_handler_fn_t>().swap(raise_handlers);
}

ERROR_suppressor_fn_t Exception::setSuppressor(ERROR_suppressor_fn_t fn) {
  ERROR_suppressor_fn_t previous = pfnAskErrorSuppression;
  pfnAskErrorSuppression = fn;
  return previous;
}

// Returns fn itself, not a previous handler, because handlers add up. One registered twice is in
// the list twice and needs two cancels.
ERROR_raise_handler_fn_t Exception::setRaiseHandler(ERROR_raise_handler_fn_t fn) {
  raise_handlers.push_back(fn);
  return fn;
}

void Exception::cancelRaiseHandler(ERROR_raise_handler_fn_t fn) {
  for (auto it = raise_handlers.begin(); it != raise_handlers.end(); ++it) {
    if (*it == fn) {
      // With handlers A, B, C and the walk at B (index 1), cancelling A moves C to index 1; the
      // walk drops to 0 and the loop's increment lands on C.
      if (raise_handlers_running && it - raise_handlers.begin() <= raise_handler_walk)
        --raise_handler_walk;
      raise_handlers.erase(it);
      return;
    }
  }
  // %p: an address does not fit an int on LP64.
  ERROR_internal(ERROR_line, "Cancelling non existant handler %p", reinterpret_cast<void*>(fn));
}

ERROR_debug_handler_s Exception::setDebugHandler(const ERROR_debug_handler_s& handler) {
  const ERROR_debug_handler_s previous = tDebugHandler;
  tDebugHandler = handler;
  return previous;
}

}  // namespace Kez::Error

extern "C" {

int ERROR__absolute_code(int code) {
  // Negating INT_MIN would overflow int, so it maps to the largest positive code.
  if (code == INT_MIN) return INT_MAX;
  return code < 0 ? -code : code;
}

ERROR__OWN_FRAME void ERROR__trace_back_into_log(void) {
  const uintptr_t from =
      reinterpret_cast<uintptr_t>(__builtin_extract_return_addr(__builtin_return_address(0)));
  FILE* log = ERROR_ask_system_log_stream();
  if (log == nullptr) {
    std::fputs("*** ERROR system log never initialised, sending output to stderr ***\n", stderr);
    ERROR__set_log_stream(stderr);
    log = stderr;
  }
  struct Depth {
    Depth() { ++trace_back_depth; }
    ~Depth() { --trace_back_depth; }
  } depth;
  // Depth 2 means that a trace was requested while another was being written; returning here keeps
  // traces from nesting without end.
  if (trace_back_depth > 1) {
    ERROR_lprintf("**** Recursive call to trace back - level %d ****\n", trace_back_depth);
    return;
  }
  ERROR__trace_back_from(log, from);
  std::fflush(log);
}

}  // extern "C"
