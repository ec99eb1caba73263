#ifndef KELP_OM_OM_LINK_SET_PRIVATE_H
#define KELP_OM_OM_LINK_SET_PRIVATE_H

/* Inside the library only: the hash table behind link sets, its rebuilds, the plain stores the
   object-file reader and the reference code make into it, and its consistency check.

   A set holds number_of_elements slots (a power of two, at least 16): null is empty, the world's
   tombstone a deleted member. A member at address a is looked for from slot h & (n - 1) in steps
   of ((h / n) & (n - 1)) | 1, with h = MACH_hash_address_unbounded(a). */

#include <stddef.h>

#include "kelp/om/dictionary/om_meta.h"
#include "kelp/om/refs/om_link_set.h"
#include "kelp/om/sets/om_set.h"

/* Codes raised by link sets (580001, 580039 and 580152 are typed access's). */
#define OM__code_not_link_set 580149

/* What OM__insert_in_link_set answers for a member already in the set. */
#define OM_ALREADY_IN_LINK_SET (-1)

ZR_BEGIN_C

/* The byte offset of a slot in its set: the offset its member's stub reference is keyed by. */
static inline int OM__link_set_slot_offset(int slot) {
  return (int)(offsetof(OM_link_set_vla_s, values) + (size_t)slot * sizeof(OM_object_s*));
}

/* The address of the field holding the attribute's link-set pointer: in the object, or in the
   holder of an optional attribute, made when create is set (580152 when absent otherwise). The
   attribute's record goes to *record. 580039, 580001 and 580149 as typed access checks them. */
OM_link_set_vla_s** OM__ask_link_set_field(void* object, int attribute_id,
                                           const OM_attribute_s** record, bool create);
/* A new empty set of n slots owned by owner. */
OM_link_set_vla_s* OM__create_link_set(int n, OM_object_s* owner);
/* The member's slot, or -1 (also for a null set, and for null or the tombstone). */
int OM__index_in_link_set(const OM_link_set_vla_s* set, const void* member);
/* Stores the member into its slot, through the pointer store rule of the record when one is
   given, plainly otherwise; the slot, or OM_ALREADY_IN_LINK_SET with nothing changed. */
int OM__insert_in_link_set(OM_link_set_vla_s* set, const OM_attribute_s* record, void* member);
/* Rebuilds the set held in field (of the object or holder holding, for the owner object) with
   room for at least request + 1 members, keeping its members and their stub references. */
void OM__resize_link_set(OM_object_s* owner, OM_object_s* holding, OM_link_set_vla_s** field,
                         int request);
/* Hashes the members again in the same slots, taking their stub references along. */
void OM__rehash_link_set(OM_link_set_vla_s* set);
/* The state of a set just read: members where the file put them, size and n_deleted_entries
   both number_of_elements. */
void OM__mark_link_set_unhashed(OM_link_set_vla_s* set);
/* Replaces old by new_member. An old object that is no member writes nothing (an assertion
   with checking on). */
void OM__replace_link(void* object, int attribute_id, void* old_member, void* new_member);
/* Replaces old (slot i) by new_member in a hashed set; a null or tombstone new_member only
   removes old. */
void OM__replace_link_at_index(OM_link_set_vla_s* set, int i, void* old_member, void* new_member);
/* Puts new_member in place of the slot's content: a plain store in an unhashed set. A slot
   address outside the slots writes nothing (an assertion with checking on). */
void OM__replace_link_in_slot(OM_link_set_vla_s* set, OM_object_s** slot, void* new_member);
/* The offset at which a stub reference of the field (object, offset) to stub belongs. For a slot
   of a hashed link set the stub takes the place of the slot's member through the set (the slot
   becomes the deletion mark, the stub goes where its hash leads) unless the set holds it already,
   and the answer is the offset of the slot that holds it. Any other field: offset, unchanged. */
int OM__link_set_stub_offset(OM_object_s* object, int offset, OM_stub_s* stub);
/* Adds a stub as a member, with the stub reference of its slot, so that the stub's resolution
   puts the object read in its place (the store rule of OM_add_link refuses stubs); false when
   the stub is a member already. */
bool OM__add_stub_link(void* object, int attribute_id, OM_stub_s* stub);
/* The link-set part of removing an optional attribute: every member of the set in field (of
   holding) released through the record's store rule, the set deleted and the field null. */
void OM__remove_links_in_field(OM_object_s* holding, OM_link_set_vla_s** field,
                               const OM_attribute_s* record);
/* Reports each inconsistency through the control; 0 when none, else 3. */
OM_check_status_t OM__check_link_set(const OM_link_set_vla_s* set, OM_check_control_s* control);

ZR_END_C

#endif
