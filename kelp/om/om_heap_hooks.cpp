// What the heap asks of the rest of the object manager before the class records, the world and
// undo marks exist: one table of class facts, and the undo-mark steps of allocation and freeing.

#include "kelp/error/error.h"
#include "kelp/om/om_private.h"

namespace {

bool no_class(int) { return false; }
int no_class_ids() { return 0; }
int unknown_size(const OM_object_s* object) {
  ERROR_internal(ERROR_line, "No class to give the size of object &%p (class %d)",
                 (const void*)object, object->isa);
}

// No class exists: only free blocks and free cells are recognised.
const OM__class_hooks_s kNoClasses = {no_class, no_class, no_class_ids, unknown_size, -1, -1};
const OM__class_hooks_s* hooks = &kNoClasses;

}  // namespace

const OM__class_hooks_s* OM__set_class_hooks(const OM__class_hooks_s* h) {
  const OM__class_hooks_s* old = hooks;
  hooks = h != nullptr ? h : &kNoClasses;
  return old;
}

const OM__class_hooks_s* OM__ask_class_hooks(void) { return hooks; }

int OM__sizeof_object(const OM_object_s* object) {
  if ((object->om_flags & OM_cell_object_flag) != 0) return (int)OM__CELL_SIZE;
  if (object->isa == OM_not_in_use) return (int)OM__free_block_size(object);
  return hooks->sizeof_object(object);
}

bool OM__world_exists(void) { return false; }
