// The table through which stores, resizing, reordering and deletion reach the back-pointer
// manager and the stub references; its defaults are those modules' functions.

#include "kelp/om/access/om_access_hooks.h"

#include "kelp/bpm/bpm.h"
#include "kelp/error/error.h"
#include "kelp/om/refs/om_stub_private.h"

namespace {

const OM__reference_hooks_s default_hooks = {BPM_add_reference, BPM_remove_reference,
                                             OM_delete_stub_reference_from,
                                             OM__make_stub_reference, OM_fixup_stub_reference};

}  // namespace

const OM__reference_hooks_s* OM__reference_hooks = &default_hooks;

const OM__reference_hooks_s* OM__set_reference_hooks(const OM__reference_hooks_s* hooks) {
  const OM__reference_hooks_s* previous = OM__reference_hooks;
  OM__reference_hooks = hooks != nullptr ? hooks : &default_hooks;
  return previous;
}

const OM__reference_hooks_s* OM__ask_reference_hooks(void) { return OM__reference_hooks; }

const OM__reference_hooks_s* OM__default_reference_hooks(void) { return &default_hooks; }
