// Floating-point traps on x86-64: both the SSE unit (MXCSR) and the x87 unit are switched, since
// either may compute a double.
#include "kelp/zrfpe/zrfpe.h"

#include <dlfcn.h>
#include <fenv.h>
#include <signal.h>
#include <ucontext.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"

namespace {

constexpr int trapped = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW;
// The denormal-operand exception has no <fenv.h> name: MXCSR bit 8, x87 control bit 1.
constexpr unsigned mxcsr_denormal_mask = 1u << 8;
constexpr unsigned short x87_denormal_mask = 1u << 1;

bool trap_flag = false;
bool disabled_by_request = false;
bool setup_done = false;

unsigned read_mxcsr() {
  unsigned value;
  __asm__ volatile("stmxcsr %0" : "=m"(value));
  return value;
}
void write_mxcsr(unsigned value) { __asm__ volatile("ldmxcsr %0" : : "m"(value)); }
unsigned short read_x87_control() {
  unsigned short value;
  __asm__ volatile("fnstcw %0" : "=m"(value));
  return value;
}
void write_x87_control(unsigned short value) { __asm__ volatile("fldcw %0" : : "m"(value)); }

void fpe_handler(int, siginfo_t* info, void* context);

// The C library and its maths library are built without exceptions through their frames: a
// trap raised inside them cannot be thrown back to the caller. Their load addresses are found
// once, when the handler is installed.
const void* c_library_base = nullptr;
const void* maths_library_base = nullptr;

const void* base_of(const void* address) {
  Dl_info info;
  if (address == nullptr || dladdr(address, &info) == 0) return nullptr;
  return info.dli_fbase;
}

// A name that resolves to a stand-in in the system's own object (a sanitizer's interceptor)
// does not mark a run-time library.
const void* base_of(const char* name) {
  const void* base = base_of(dlsym(RTLD_DEFAULT, name));
  return base != base_of(reinterpret_cast<const void*>(fpe_handler)) ? base : nullptr;
}

void find_runtime_libraries() {
  if (maths_library_base != nullptr) return;
  c_library_base = base_of("getpid");
  maths_library_base = base_of("exp");
}

const char* trap_name(int why) {
  switch (why) {
    case FPE_FLTINV:
      return "invalid operation";
    case FPE_FLTDIV:
      return "division by zero";
    case FPE_FLTOVF:
      return "overflow";
    case FPE_FLTUND:
      return "underflow";
    case FPE_FLTRES:
      return "inexact result";
    default:
      return "floating-point exception";
  }
}

// Ends the process when the trap arose inside the C run-time libraries, with a record that
// says so; a trap in any other code is raised as usual.
void collapse_if_outside(int why, const void* context) {
  if (context == nullptr) return;
  const auto* uc = static_cast<const ucontext_t*>(context);
  const void* pc = reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
  Dl_info info;
  if (dladdr(pc, &info) == 0) return;
  if (info.dli_fbase == nullptr ||
      (info.dli_fbase != c_library_base && info.dli_fbase != maths_library_base))
    return;
  // The trace back of the record starts at the faulting instruction.
  static ERROR_context_s record;
  record = {ERROR_code_signal, static_cast<const struct ucontext_t*>(context)};
  ERROR_save_context(&record);
  ERROR_collapse(ERROR_line,
                 "Floating-point trap (%s) in %s of %s: it arose outside the system's own code "
                 "and cannot be raised as an error there",
                 trap_name(why), info.dli_sname != nullptr ? info.dli_sname : "a routine",
                 info.dli_fname != nullptr ? info.dli_fname : "a library");
}

void install_handler() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = fpe_handler;
  // Left by a throw, which skips the kernel's restore of the signal mask.
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  find_runtime_libraries();
  sigaction(SIGFPE, &action, nullptr);
}

void unmask() {
  feclearexcept(FE_ALL_EXCEPT);
  fedisableexcept(FE_ALL_EXCEPT);
  feenableexcept(trapped);
  write_mxcsr(read_mxcsr() & ~mxcsr_denormal_mask);
  write_x87_control(read_x87_control() & ~x87_denormal_mask);
  install_handler();
}

// The x87 precision is left at its 64 bits rather than set to 53: on x86-64 every double is
// computed in the SSE unit, and only long double goes through the x87 unit, where lowering the
// precision would only make long double results worse than the host expects.
void mask_all() {
  feclearexcept(FE_ALL_EXCEPT);
  fedisableexcept(FE_ALL_EXCEPT);
  write_mxcsr(read_mxcsr() | mxcsr_denormal_mask);
  write_x87_control(read_x87_control() | x87_denormal_mask);
  fesetround(FE_TONEAREST);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGFPE, &action, nullptr);
}

// The kernel hands a signal handler a fresh floating-point unit (everything masked), and the
// throw below keeps it: the traps are armed again here before raising.
void fpe_handler(int, siginfo_t* info, void* context) {
  const int why = info != nullptr ? info->si_code : 0;
  feclearexcept(FE_ALL_EXCEPT);
  unmask();
  collapse_if_outside(why, context);
  const ERROR_context_s* aside = ERROR_save_context(nullptr);
  if (ERROR_signal_action_t handler = ERROR_ask_signal_handler()) handler(ERROR_code_signal);
  ERROR_save_context(aside);
  const char* message = why == FPE_FLTINV   ? "Floating Point Invalid Operation"
                        : why == FPE_FLTDIV ? "Floating Point Division By Zero"
                                            : "Floating Point Exception";
  // The trace back starts at the faulting instruction.
  struct Scope {
    ERROR_context_s record;
    const ERROR_context_s* previous;
    explicit Scope(const void* c)
        : record{ERROR_code_signal, static_cast<const struct ucontext_t*>(c)},
          previous(ERROR_save_context(&record)) {}
    ~Scope() { ERROR_save_context(previous); }
  } scope(context);
  ERROR_raise(ERROR_line, ERROR_code_signal, "%s", message);
}

}  // namespace

extern "C" {

void fpinit(void) {
  if (!setup_done) {
    setup_done = true;
    trap_flag = MACH__checking_level >= 1;
    const char* value = std::getenv("ZRII_CONTINUE_ON_FPE");
    if (value != nullptr && (value[0] == '0' || value[0] == '1')) trap_flag = value[0] == '1';
  }
  if (trap_flag) unmask();
}

void ZRFPE_disable_fpe_errors(void) {
  if (!trap_flag) return;
  disabled_by_request = true;
  trap_flag = false;
  mask_all();
}

void ZRFPE_force_disable_fpe_errors(void) {
  const bool was = trap_flag;
  trap_flag = false;
  if (!was) return;
  disabled_by_request = true;
  mask_all();
}

void ZRFPE_enable_fpe_errors(void) {
  if (!disabled_by_request) return;
  disabled_by_request = false;
  trap_flag = true;
  unmask();
}

int ZRFPE_force_note_flag(int on) {
  const int previous = trap_flag ? 1 : 0;
  trap_flag = on != 0;
  feclearexcept(FE_ALL_EXCEPT);
  if (trap_flag)
    unmask();
  else
    mask_all();
  return previous;
}

void double_nan_to_zero(double* values, const int* n) {
  if (values == nullptr || n == nullptr) return;
  for (int i = 0; i < *n; ++i) {
    uint64_t bits;
    std::memcpy(&bits, &values[i], sizeof bits);
    if ((uint32_t(bits >> 32) & 0x7FF00000u) == 0x7FF00000u) values[i] = 0.0;
  }
}

void fpe_message(void) {}

void ZRFPE_message(char*) {}

}  // extern "C"
