#ifndef KELP_OM_OM_POINTER_PRIVATE_H
#define KELP_OM_OM_POINTER_PRIVATE_H

/* Inside the library only: the store rule of pointer fields, and the holders of optional
   attributes chained from their object. */

#include <stdint.h>

#include "kelp/om/om.h"

/* Code of the store rule (the others of the pointer family are in om_access_private.h). */
#define OM__code_inconsistent_subobject 580142

ZR_BEGIN_C

/* An optional-value holder: a subobject that keeps the value of one optional attribute of its
   object, chained from the object through next. */
typedef struct OM_opt_att_value_s {
  int16_t isa;
  uint16_t om_flags;
  OM_method_descriptor_s* om_method_descriptor;
  OM_object_s* subobject_owner;
  struct OM_opt_att_value_s* next;
  OM_attribute_s* attr_p;
} OM_opt_att_value_s;

/* Stores value into the pointer field at offset of the holding object by the store rule of the
   attribute record: the owner link of a subobject, back pointers when keep_back_pointers and
   the attribute is Two-Way, and the stub reference of the old value. 580142 when the value's
   being a subobject disagrees with the attribute, and the internal error "creating ref to stub"
   for a stub; both before any change. */
void OM__store_pointer(OM_object_s* object, int offset, const OM_attribute_s* attribute,
                       void* value, bool keep_back_pointers);
/* The refusals of OM__store_pointer for value in a field of object, alone: a write of several
   values asks them of each before its first change. */
void OM__check_pointer_store(const OM_object_s* object, const OM_attribute_s* attribute,
                             const void* value);
void OM__check_pointer_stores(const OM_object_s* object, const OM_attribute_s* attribute,
                              void* const* values, int n);
/* Makes holding the owner of each of the parts a write of a SubObject attribute stored into it.
   The store rule unlinks the value a store replaces; when the write stores that part again
   elsewhere in the same array (parts exchanged in place), the unlink would leave it without an
   owner. */
void OM__settle_part_owners(OM_object_s* holding, const OM_attribute_s* attribute,
                            void* const* values, int n);
/* Stores a stub (or null) into the field, making its stub reference. The internal error
   "set_unloaded_pointer called with loaded object &%p" for anything else, before any change. */
void OM__store_unloaded_pointer(OM_object_s* object, const OM_attribute_s* attribute,
                                int offset, OM_stub_s* stub, uint32_t version,
                                OM_file_history_s* file_history);

/* The holder of the attribute in the object's chain; when there is none, NULL, or with create
   a new one at the head of the chain. klass is the object's class record. */
OM_opt_att_value_s* OM__find_opt_att_value(OM_object_s* object, const OM_class_s* klass,
                                           const OM_attribute_s* attribute, bool create);
/* A new holder of the attribute at the head of the object's chain. With checking on, 580039
   for a bad class id of the object and an assertion when the object is not of the attribute's
   class. */
OM_opt_att_value_s* OM__create_opt_att_value(OM_object_s* object,
                                             const OM_attribute_s* attribute);
/* The attribute's name for a message, "?" for a record without one. */
const char* OM__attribute_label(const OM_attribute_s* attribute);
/* The byte offset of the holder's value (scalar holders) or values (array holders) field. */
int OM__opt_att_value_offset(const OM_opt_att_value_s* holder);

ZR_END_C

#endif
