// Faults and interrupts become Kez::Error::Signal exceptions. Handlers are installed with
// SA_NODEFER: they are left by a throw, which skips the kernel's restore of the signal mask, so
// the signal must not be blocked while its handler runs. The code that faults is compiled with
// -fnon-call-exceptions, so that the throw can unwind from the faulting instruction.
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"

namespace {

// Breakpoint, as filters see it.
constexpr unsigned breakpoint_code = 0x80000003u;
constexpr unsigned access_violation_code = 0xC0000005u;
constexpr unsigned illegal_instruction_code = 0xC000001Du;

constexpr int max_table = 5;
int table[max_table];  // the codes installed, in installation order
int table_count = 0;

int signal_mode = ERROR_signal_mode_exception;
bool setup_done = false;
bool translator_installed = false;
bool debugger_entered = false;

ERROR_signal_resetter_t resetter = nullptr;
ERROR_signal_action_t host_handler = nullptr;

int code_of(int signal) {
  switch (signal) {
    case SIGABRT:
      return ERROR_signal_code_abort;
    case SIGBUS:
      return ERROR_signal_code_access;
    default:
      return signal;
  }
}

using handler_t = void (*)(int, siginfo_t*, void*);

bool install(int signal, handler_t handler) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  return sigaction(signal, &action, nullptr) == 0;
}

void install_or_collapse(int signal, handler_t handler) {
  if (!install(signal, handler))
    ERROR_collapse(ERROR_line, "Got error trying to set signal handler for %d\n", code_of(signal));
}

void restore_default(int signal) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

// The saved context lives only as long as the handler's frame: it is put back when the handler
// is left, by a throw or otherwise.
class ContextScope {
 public:
  ContextScope(int code, const void* context)
      : record_{code, static_cast<const struct ucontext_t*>(context)},
        previous_(ERROR_save_context(&record_)) {}
  ~ContextScope() { ERROR_save_context(previous_); }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  ERROR_context_s record_;
  const ERROR_context_s* previous_;
};

void signal_handler(int signal, siginfo_t*, void* context) {
  if (resetter != nullptr) resetter();
  const int code = code_of(signal);
  bool known = false;
  for (int i = 0; i < table_count; ++i) known = known || table[i] == code;
  if (!known) ERROR_collapse(ERROR_line, "trying to reestablish an unknown signal %d", code);
  install_or_collapse(signal, signal_handler);
  if (host_handler != nullptr && host_handler(code) == 0) return;
  ERROR__restore_fp_control(static_cast<const struct ucontext_t*>(context));
  ContextScope scope(code, context);
  Kez::Error::Signal::raise(ERROR_line, code, "General Fault Exception");
}

void write_all(int fd, const char* text, size_t n) {
  while (n > 0) {
    const ssize_t written = write(fd, text, n);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    n -= size_t(written);
  }
}

// The C library aborts when its own state is broken (a corrupt heap, a failed check), often
// holding its locks: malloc's, stdio's. Nothing here may allocate or lock, and nothing can be
// recovered, so the record is written with write(2) alone and the process ends as abort asked.
// Neither the host's resetter nor its handler is called: they are free to allocate.
void abort_handler(int, siginfo_t*, void*) {
  const int saved = errno;
  static const char record[] =
      "++++ Fatal system exception: signal 22 Abort - the C library stopped the process\n";
  write_all(STDERR_FILENO, record, sizeof record - 1);
  FILE* log = ERROR_ask_system_log_stream();
  const int log_fd = log != nullptr ? fileno_unlocked(log) : -1;
  if (log_fd >= 0 && log_fd != STDERR_FILENO) write_all(log_fd, record, sizeof record - 1);
  restore_default(SIGABRT);
  raise(SIGABRT);
  errno = saved;
}

// Hard faults that are not turned into exceptions: recorded, then left to the system, which
// ends the process when the faulting instruction runs again.
void fatal_fault_handler(int signal, siginfo_t*, void* context) {
  const bool illegal = signal == SIGILL;
  ERROR_lprintf("++++ Fatal system exception: %08x %s\n",
                illegal ? illegal_instruction_code : access_violation_code,
                illegal ? "Illegal Instruction" : "Access Violation");
  {
    ContextScope scope(int(illegal ? illegal_instruction_code : access_violation_code), context);
    ERROR__trace_back_into_log();
  }
  for (int s : {SIGSEGV, SIGBUS, SIGILL}) restore_default(s);
  translator_installed = false;
}

void install_translator() {
  for (int s : {SIGSEGV, SIGBUS, SIGILL}) install(s, fatal_fault_handler);
  translator_installed = true;
}

void remove_translator() {
  for (int s : {SIGSEGV, SIGBUS, SIGILL}) restore_default(s);
  translator_installed = false;
}

void add(int code) {
  if (table_count < max_table) table[table_count++] = code;
}

void setup() {
  table_count = 0;
  const bool hard =
      ERROR__hard_signals_handled(signal_mode, MACH__checking_level, ERROR__debugger_attached());
  if (!hard) {
    // The system-wide error-reporting exclusion of the original platform is not changed: a
    // library has no business with machine-wide settings.
    if (MACH__checking_level >= 1)
      ERROR__note_at_log_open(
          "Hard signals are left to the system; no error-reporting exclusion was set\n");
    install_translator();
  }
  add(ERROR_signal_code_interrupt);
  if (hard) add(ERROR_signal_code_illegal);
  add(ERROR_signal_code_terminate);
  if (hard) add(ERROR_signal_code_access);
  add(ERROR_signal_code_abort);
  install_or_collapse(SIGINT, signal_handler);
  if (hard) install_or_collapse(SIGILL, signal_handler);
  install_or_collapse(SIGTERM, signal_handler);
  if (hard) {
    install_or_collapse(SIGSEGV, signal_handler);
    install_or_collapse(SIGBUS, signal_handler);
  }
  install_or_collapse(SIGABRT, abort_handler);
  setup_done = true;
}

}  // namespace

extern "C" {

bool ERROR__hard_signals_handled(int mode, int checking_level, bool debugger) {
  return (mode == ERROR_signal_mode_exception || checking_level == 0) && !debugger;
}

bool ERROR__debugger_attached(void) {
  FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return false;
  char line[256];
  bool attached = false;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      attached = std::strtol(line + 10, nullptr, 10) != 0;
      break;
    }
  }
  std::fclose(status);
  return attached;
}

void ERROR__install_signal_handlers(void) { setup(); }

void ERROR__restore_fp_control(const struct ucontext_t* context) {
  if (context == nullptr) return;
  const auto* uc = reinterpret_cast<const ucontext_t*>(context);
  if (uc->uc_mcontext.fpregs == nullptr) return;
  unsigned mxcsr = uc->uc_mcontext.fpregs->mxcsr & ~0x3Fu;
  unsigned short control = uc->uc_mcontext.fpregs->cwd;
  __asm__ volatile("fnclex\n\tfldcw %0" : : "m"(control));
  __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
}

void ERROR_set_signal_mode(ERROR_signal_mode_t mode) {
  if (int(mode) == signal_mode) return;
  signal_mode = mode;
  // With signals disabled the handlers belong to the host, even when an earlier start set
  // them up: the new mode is only stored, for the next set-up.
  if (!setup_done || !ERROR__ask_signals_enabled()) return;
  if (mode == ERROR_signal_mode_exception && translator_installed) remove_translator();
  setup();
}

void ERROR_set_signal_resetter(ERROR_signal_resetter_t fn) { resetter = fn; }

void ERROR_set_signal_handler(ERROR_signal_action_t fn) { host_handler = fn; }

ERROR_signal_action_t ERROR_ask_signal_handler(void) { return host_handler; }

void ERROR_enter_debugger(void) {
  debugger_entered = true;
  raise(SIGTRAP);
}

int ERROR_filter_exception(unsigned code, const ERROR_context_s*) {
  if (code == breakpoint_code && !debugger_entered)
    ERROR_internal(ERROR_line, "Breakpoint hit, possible use of uninitialized variable?");
  debugger_entered = false;
  return 0;
}

long zrUnhandledExceptionFilter(const ERROR_context_s*) { return 0; }

}  // extern "C"
