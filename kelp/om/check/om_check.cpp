// The check-control record: how every consistency check prints its findings and sums them up.

#include <cstdarg>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/check/om_check_private.h"
#include "kelp/om/sets/om_set.h"

namespace {
OM__check_caller_fn_t check_caller = ERROR_address_of_caller;
}  // namespace

OM__check_caller_fn_t OM__set_check_caller_lookup(OM__check_caller_fn_t lookup) {
  const OM__check_caller_fn_t previous = check_caller;
  check_caller = lookup != nullptr ? lookup : ERROR_address_of_caller;
  return previous;
}

OM_check_status_t OM_escalate_status(OM_check_status_t old_status, OM_check_status_t new_status) {
  if (MACH__checking_level > 0 && (new_status < 1 || new_status > 3))
    ERROR_internal(ERROR_line, "Unrecognised OM_check_status %d passed to OM_escalate_status\n",
                   new_status);
  if (new_status <= old_status) return old_status;
  ERROR_lprintf("OM check status %d\n", new_status);
  return new_status;
}

// Checks that found nothing record 0 here; that is no rise, and not the unknown status the
// escalation refuses under checking.
void OM_set_check_status(OM_check_control_s* control, OM_check_status_t status) {
  if (status == 0) return;
  control->status = OM_escalate_status(control->status, status);
}

__attribute__((noinline)) void OM_check_message(OM_check_control_s* control, const char* format,
                                                ...) {
  // Called from here, so that the stack walk names this function's caller.
  const void* caller = check_caller();
  if (caller == nullptr) {
    control->print_fn(control->destination, "CHECK: ");
  } else {
    char name[ERROR_ROUTINE_NAME_SIZE] = {0};
    ERROR_routine_name(caller, name);
    char demangled[255];
    const char* shown = name;
    if (name[0] != '\0' && ERROR_cxx_demangle(name, demangled, sizeof demangled)) shown = demangled;
    control->print_fn(control->destination, "CHECK: (from routine %s) ", shown);
  }
  va_list args;
  va_start(args, format);
  control->vprint_fn(control->destination, format, args);
  va_end(args);
  control->print_fn(control->destination, "\n");
}
