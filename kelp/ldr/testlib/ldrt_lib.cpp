// A library for the loader's tests: entries for each way LDR_invoke calls, a module entry with
// a version the test sets, and entries that throw each kind of exception.
#include <stdexcept>

#include "kelp/error/error.h"

#define LDRT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
int calls = 0;
int version = 0;
}  // namespace

LDRT_EXPORT void ldrt_void(void) { ++calls; }
LDRT_EXPORT int ldrt_calls(void) { return calls; }
LDRT_EXPORT int ldrt_int(void) { return 42; }
// A null text is told apart from an empty one by the thousands.
LDRT_EXPORT void ldrt_text(const char* text, int* result, int length) {
  *result = (text == nullptr ? 1000 : 0) + length;
}
LDRT_EXPORT void ldrt_set_version(int v) { version = v; }
LDRT_EXPORT int ldrt_module_entry(int* v) {
  *v = version;
  return 7;
}
LDRT_EXPORT void ldrt_throw_std(void) { throw std::runtime_error("library says no"); }
LDRT_EXPORT void ldrt_throw_int(void) { throw 5; }
LDRT_EXPORT void ldrt_throw_system(void) { ERROR_raise(ERROR_line, 4711, "raised inside"); }
