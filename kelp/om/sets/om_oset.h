#ifndef KELP_OM_OM_OSET_H
#define KELP_OM_OM_OSET_H

/* The calls that work on any set through its method slots, set iterators, the identity
   functions of sets made by address, and the ordered set OM_oset: a small owned subobject of
   distinct objects hashed by their addresses. */

#include "kelp/om/om.h"
#include "kelp/om/sets/om_set.h"

ZR_BEGIN_C

/* ---- Any set, through the methods of its class ---- */

/* With no method in the set's class for the slot an internal error names the set. */
ZR_EXPORT OM_object_s* OM_lookup_in_set(OM_set_s* set, const void* key);
/* Null when inserted, else the member already present that compares equal. */
ZR_EXPORT OM_object_s* OM_insert_into_set(OM_set_s* set, OM_object_s* object);
ZR_EXPORT bool OM_is_member_of_set(OM_set_s* set, const OM_object_s* object);
ZR_EXPORT bool OM_delete_from_set(OM_set_s* set, OM_object_s* object);
/* True when fn stopped the walk. */
ZR_EXPORT bool OM_for_all_in_set(OM_set_s* set, OM_set_apply_fn_t fn, void* data);
ZR_EXPORT int OM_sizeof_set(OM_set_s* set);
ZR_EXPORT void OM_delete_all_from_set(OM_set_s* set);
/* The member after object in the set's own order, the first for null, null after the last. */
ZR_EXPORT OM_object_s* OM_next_member_of_set_obj(OM_set_s* set, const OM_object_s* object);
/* *members is a new transient array the caller frees with SM_free. */
ZR_EXPORT void OM_flatten_set(OM_set_s* set, int* count, OM_object_s*** members);
ZR_EXPORT OM_set_iterator_s* OM_create_set_iterator(OM_set_s* set);
/* The current member, after which the iterator moves on; null at the end. 580093 when the set's
   size changed since the iterator was made. */
ZR_EXPORT OM_object_s* OM_next_member_of_set(OM_set_iterator_s* iterator);
/* Releases what the set's class attached, then the iterator itself. Nothing for null. */
ZR_EXPORT void OM_delete_set_iterator(OM_set_iterator_s* iterator);
/* Same size and every member of a contained in b. */
ZR_EXPORT bool OM_are_sets_identical(OM_set_s* a, OM_set_s* b);

/* Addresses compared as unsigned numbers: -1, 0 or 1. Neither is ever dereferenced. */
ZR_EXPORT int OM_set_compare_identity(const void* a, const void* b);
ZR_EXPORT int OM_set_lookup_identity(const void* a, const void* b);

/* ---- Ordered sets ---- */

typedef struct OM_oset_s {
  int16_t isa;
  uint16_t om_flags;
  OM_method_descriptor_s* om_method_descriptor;
  OM_object_s* subobject_owner;
  OM_pointer_vla_s* table_object; /* the slots: a power of two, at least 16, owned by the set */
  int32_t size;                   /* members */
  int32_t count;                  /* members plus deletion marks */
} OM_oset_s;

ZR_EXPORT OM_oset_s* OM_create_oset(void);
ZR_EXPORT bool OM_is_member_of_oset(OM_oset_s* oset, const OM_object_s* object);
/* True when inserted, false when already a member. */
ZR_EXPORT bool OM_insert_into_oset(OM_oset_s* oset, OM_object_s* object);
ZR_EXPORT bool OM_delete_from_oset(OM_oset_s* oset, OM_object_s* object);
ZR_EXPORT void OM_delete_all_from_oset(OM_oset_s* oset);
ZR_EXPORT bool OM_for_all_in_oset(OM_oset_s* oset, OM_set_apply_fn_t fn, void* data);
ZR_EXPORT int OM_sizeof_oset(OM_oset_s* oset);
/* *members is a new transient array of size entries in table order (null when empty). */
ZR_EXPORT void OM_flatten_oset(OM_oset_s* oset, int* count, OM_object_s*** members);
/* 580135 when object is neither null nor a member. */
ZR_EXPORT OM_object_s* OM_next_member_of_oset(OM_oset_s* oset, const OM_object_s* object);
/* Puts every member back where its address now hashes to, in the same space. */
ZR_EXPORT void OM_rebuild_oset(OM_oset_s* oset);
ZR_EXPORT void OM__rehash_oset(OM_oset_s* oset);
/* The consistency check of an ordered set: an empty slot, every member found again by its
   probe, size and count; each finding is a message with status 3. */
void OM__check_oset(OM_oset_s* oset, OM_check_control_s* control);

/* Registers the identity functions of sets by name. */
ZR_EXPORT void OM__declare_set_functions(void);

ZR_END_C

#endif
