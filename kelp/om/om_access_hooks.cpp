// The default reference hooks: the back-pointer manager, and stand-ins for the stub references
// until that module replaces them.

#include "kelp/om/om_access_hooks.h"

#include "kelp/bpm/bpm.h"
#include "kelp/error/error.h"

namespace {

// No stub can be made before the stub module exists, so a stub here is a damaged world.
[[noreturn]] void no_stubs(const void* stub) {
  ERROR_internal(ERROR_line, "Stub &%p met before stub references exist", stub);
}

void default_delete_stub_reference_from(OM_stub_s* stub, OM_object_s*, int) { no_stubs(stub); }

OM_stub_reference_s* default_create_stub_reference(OM_object_s*, int, OM_stub_s* stub, uint32_t,
                                                   const OM_attribute_s*, OM_file_history_s*,
                                                   bool) {
  no_stubs(stub);
}

void default_fixup_stub_reference(OM_stub_s* stub, OM_object_s*, int, OM_object_s*, int) {
  no_stubs(stub);
}

const OM__reference_hooks_s default_hooks = {BPM_add_reference, BPM_remove_reference,
                                             default_delete_stub_reference_from,
                                             default_create_stub_reference,
                                             default_fixup_stub_reference};

}  // namespace

const OM__reference_hooks_s* OM__reference_hooks = &default_hooks;

const OM__reference_hooks_s* OM__set_reference_hooks(const OM__reference_hooks_s* hooks) {
  const OM__reference_hooks_s* previous = OM__reference_hooks;
  OM__reference_hooks = hooks != nullptr ? hooks : &default_hooks;
  return previous;
}

const OM__reference_hooks_s* OM__ask_reference_hooks(void) { return OM__reference_hooks; }

const OM__reference_hooks_s* OM__default_reference_hooks(void) { return &default_hooks; }
