#ifndef KELP_OM_OM_REF_HANDLERS_PRIVATE_H
#define KELP_OM_OM_REF_HANDLERS_PRIVATE_H

/* Inside the library only: the calls of the reference handlers, the action on a stub
   reference's field, and the resolution and unloading of stub references. */

#include <stdbool.h>
#include <stdint.h>

#include "kelp/om/om.h"
#include "kelp/om/refs/om_ref_handlers.h"

ZR_BEGIN_C

/* Whether the object is of the class or a subclass; false for null and for a class not made. */
static inline bool OM__is_of_class(const void* object, int class_id) {
  if (object == NULL || class_id <= 0) return false;
  const int isa = ((const OM_object_s*)object)->isa;
  return OM_valid_class_id(isa) && OM_is_subclass(isa, class_id);
}

/* The action the ref_deleted handler answers; OM_REF_SET_NULL without one. */
int OM__ref_deleted(OM_object_s* object, int attribute_id, unsigned tag);
/* Each calls its handler when one is installed. */
void OM__ref_resolved(OM_object_s* object, int attribute_id, void* old_target);
void OM__ref_resolution_done(OM_object_s* object, int attribute_id, void* target,
                             OM_ref_state_t state, int version, OM_file_history_s* history);
void OM__ref_before_replace(OM_object_s* object, int attribute_id, void* old_target, int flag);
void OM__ref_after_replace(OM_object_s* object, int attribute_id, OM_stub_s* new_stub, int flag);

/* The object the ref_deleted handler is told of for a field held by object: the owner of a
   reference array, else the object itself. */
OM_object_s* OM__ref_deleted_object(OM_object_s* object);

/* What a stub reference's field held before a handler ran. */
typedef struct OM__ref_field_value_s {
  uint32_t tag;
  void* pointer;
} OM__ref_field_value_s;
OM__ref_field_value_s OM__read_ref_field(const OM_object_s* object, int offset,
                                         const OM_attribute_s* attribute);

/* Applies a ref_deleted answer to the field: OM_REF_KEEP writes keep_target only when the
   field still holds before (else the handler's value stays), OM_REF_SET_NULL writes NULL,
   OM_REF_TOMBSTONE the tombstone; anything else is the internal error "Unknow ref action %d". */
void OM__apply_ref_action(OM_object_s* object, int offset, const OM_attribute_s* attribute,
                          int action, OM__ref_field_value_s before, void* keep_target);

/* Moves the reference of the stub to the object of the same sub-file id in to_file, judged
   against the referencing root object's history of to_file. A null root is accepted only for a
   reference held by an inter-part resolve rule under multiple revisions. */
void OM__transfer_stub_reference(OM_stub_s* stub, OM_stub_reference_s* reference,
                                 OM_root_object_s* referencing_root, TAG_file_s* to_file);

/* Hands every reference of the stub to new_object (may be null), judged against each
   reference's history when evaluate (inter-file stubs only), and deletes the stub. */
void OM__resolve_stub_references(OM_stub_s* stub, OM_object_s* new_object, bool evaluate);

/* Turns every field of the listed objects (those that refer to object, as the back pointers
   give them) that refers to object into a stub reference. */
void OM__unload_references_to_object(OM_object_s* object, OM_root_object_s* target_root,
                                     int count, OM_object_s** referencing_objects);

ZR_END_C

#endif
