#ifndef KELP_OM_OM_REFERENCE_PRIVATE_H
#define KELP_OM_OM_REFERENCE_PRIVATE_H

/* Inside the library only: the low-level write of a new target into one reference field, as
   stub resolution and transfers make it, and the walk over the references an object holds. */

#include "kelp/om/om.h"

ZR_BEGIN_C

/* Writes target into the reference field at offset of object: a tag field takes the target's
   tag (the tombstone's tag for the tombstone, 0 for null), a pointer or link-set slot the
   pointer. A field that holds that value already is left alone. With the Two-Way property the
   back pointer moves from the old target to the new one, recorded for the object that owns the
   reference (climbed out of reference arrays and optional-attribute holders); neither null nor
   the tombstone has one. A link-set slot is replaced through the set, so that a hashed set
   stays hashed. Stub references are the caller's. */
void OM__set_reference_target(OM_object_s* object, int offset, const OM_attribute_s* attribute,
                              OM_object_s* target);

/* Tells the object that owns the reference field (object itself, or the owner of the reference
   array that holds the field) that the field names another object now, through its public
   method 38 with the attribute's id: a set that hashes its members by address must hash them
   again. A null attribute tells nobody. */
void OM__tell_reference_replaced(OM_object_s* object, const OM_attribute_s* attribute);

/* Walks the references object holds, reporting each referenced object of the class (not the
   tombstone) through fn, and walking into owned subobjects, reference arrays and
   optional-attribute holders. owner and deref_attribute are those of an array reached through
   an attribute (both null for the start object). In values mode only the arrays reached
   through short, int, float, double and pointer attributes are reported, each once, as
   fn(array, array, variable attribute id, deref attribute, data). True when fn stopped it. */
bool OM__traverse_referenced_objects(OM_object_s* object, OM_object_s* owner,
                                     OM_attribute_s* deref_attribute, int class_id,
                                     bool values_mode, OM_referenced_fn_t fn, void* data);

ZR_END_C

#endif
