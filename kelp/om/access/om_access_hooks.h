#ifndef KELP_OM_OM_ACCESS_HOOKS_H
#define KELP_OM_OM_ACCESS_HOOKS_H

/* Inside the library only: the one table through which pointer and tag stores, array resizing
   and reordering, and deletion reach the back-pointer manager and the stub references. The
   defaults are those modules' functions (kelp/bpm/bpm.h, kelp/om/refs/om_stub_private.h); tests
   that count the calls install a table of their own. */

#include <stdint.h>

#include "kelp/om/om.h"

ZR_BEGIN_C

typedef struct OM__reference_hooks_s {
  /* Records that owner refers to target through the attribute. */
  void (*add_reference)(OM_object_s* owner, OM_object_s* target, const OM_attribute_s* attribute);
  /* Drops that record; a null attribute drops the newest record from owner, whatever its
     attribute. */
  void (*remove_reference)(OM_object_s* owner, OM_object_s* target,
                           const OM_attribute_s* attribute);
  /* Drops the stub reference of the field (object, offset) and clears the field. */
  void (*delete_stub_reference_from)(OM_stub_s* stub, OM_object_s* object, int offset);
  /* Makes the stub reference of the field (object, offset), stores the stub in the field and
     marks the object as having stub references. */
  OM_stub_reference_s* (*create_stub_reference)(OM_object_s* object, int offset, OM_stub_s* stub,
                                                uint32_t version, const OM_attribute_s* attribute,
                                                OM_file_history_s* file_history, bool copied);
  /* Re-keys the stub reference of a field that moved. */
  void (*fixup_stub_reference)(OM_stub_s* stub, OM_object_s* old_object, int old_offset,
                               OM_object_s* new_object, int new_offset);
} OM__reference_hooks_s;

/* Installs hooks (null: the defaults) and returns the previous table. Each entry must be set. */
const OM__reference_hooks_s* OM__set_reference_hooks(const OM__reference_hooks_s* hooks);
const OM__reference_hooks_s* OM__ask_reference_hooks(void);
/* The defaults, for a table that replaces only some entries. */
const OM__reference_hooks_s* OM__default_reference_hooks(void);

/* The calls as the rest of the module makes them. */
extern const OM__reference_hooks_s* OM__reference_hooks;
static inline void BPM__add_reference(OM_object_s* owner, OM_object_s* target,
                                      const OM_attribute_s* attribute) {
  OM__reference_hooks->add_reference(owner, target, attribute);
}
static inline void BPM__remove_reference(OM_object_s* owner, OM_object_s* target,
                                         const OM_attribute_s* attribute) {
  OM__reference_hooks->remove_reference(owner, target, attribute);
}
static inline void OM__delete_stub_reference_from(OM_stub_s* stub, OM_object_s* object,
                                                  int offset) {
  OM__reference_hooks->delete_stub_reference_from(stub, object, offset);
}
static inline OM_stub_reference_s* OM__create_stub_reference(OM_object_s* object, int offset,
                                                             OM_stub_s* stub, uint32_t version,
                                                             const OM_attribute_s* attribute,
                                                             OM_file_history_s* file_history,
                                                             bool copied) {
  return OM__reference_hooks->create_stub_reference(object, offset, stub, version, attribute,
                                                    file_history, copied);
}
static inline void OM__fixup_stub_reference(OM_stub_s* stub, OM_object_s* old_object,
                                            int old_offset, OM_object_s* new_object,
                                            int new_offset) {
  OM__reference_hooks->fixup_stub_reference(stub, old_object, old_offset, new_object, new_offset);
}

/* Whether the object is a stub: exactly of the class OM_stub. */
static inline bool OM__is_stub(const void* object) {
  return object != NULL && OM_stub_c > 0 && ((const OM_object_s*)object)->isa == OM_stub_c;
}

ZR_END_C

#endif
