// What the heap asks of the rest of the object manager: one table of class facts, answered from
// the world unless a test installs its own.

#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"

namespace {

// Null: the world answers.
const OM__class_hooks_s* hooks = nullptr;

}  // namespace

const OM__class_hooks_s* OM__set_class_hooks(const OM__class_hooks_s* h) {
  const OM__class_hooks_s* old = OM__ask_class_hooks();
  hooks = h;
  return old;
}

const OM__class_hooks_s* OM__ask_class_hooks(void) {
  return hooks != nullptr ? hooks : OM__world_class_hooks();
}

int OM__sizeof_object(const OM_object_s* object) {
  if ((object->om_flags & OM_cell_object_flag) != 0) return (int)OM__CELL_SIZE;
  if (object->isa == OM_not_in_use) return (int)OM__free_block_size(object);
  return OM__ask_class_hooks()->sizeof_object(object);
}

