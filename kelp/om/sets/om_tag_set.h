#ifndef KELP_OM_OM_TAG_SET_H
#define KELP_OM_OM_TAG_SET_H

/* Tag sets: two-function hash sets of tagged objects that their users address by tag. The set
   holds the objects; its lookup key is a tag, passed by address. The four functions are
   registered by name, so that a set read back from a file finds them again. */

#include "kelp/om/om.h"
#include "kelp/om/sets/om_set.h"

ZR_BEGIN_C

/* Registers the tag sets' key hash, object hash and lookup compare by name. */
ZR_EXPORT void OM__declare_tag_set_functions(void);

/* Whether the set is a tag set: a two-function set that hashes its members by their tags. */
bool OM__is_tag_set(const OM_set_s* set);

/* A new empty tag set in the file of the near object (null: in no file). */
ZR_EXPORT OM_set_s* OM_create_tag_set(void* near_object);
/* Found by the tag itself: the tag is not resolved. */
ZR_EXPORT bool OM_is_member_of_tag_set(OM_set_s* set, unsigned tag);
/* True when inserted, false when the tag's object was already a member. A tag that resolves to
   no object is an internal error "Tag %u resolves to NULL" and inserts nothing. */
ZR_EXPORT bool OM_insert_into_tag_set(OM_set_s* set, unsigned tag);
/* False when the tag's object is no member or the tag resolves to no object. */
ZR_EXPORT bool OM_delete_from_tag_set(OM_set_s* set, unsigned tag);
typedef bool (*OM_tag_set_apply_fn_t)(unsigned tag, void* data);
/* fn(tag, data) for each member until it answers true; true when it stopped the walk. */
ZR_EXPORT bool OM_for_all_in_tag_set(OM_set_s* set, OM_tag_set_apply_fn_t fn, void* data);
/* *tags is a new transient array of *count tags in the set's order (SM_free); null when empty. */
ZR_EXPORT void OM_flatten_tag_set(OM_set_s* set, int* count, unsigned** tags);
/* The tag of the member after the tag's object in the set's order; NULL_TAG starts at the
   first, 0 after the last. A tag that resolves to no object is the internal error "Tag %u
   resolves to NULL". */
ZR_EXPORT unsigned OM_next_member_of_tag_set(OM_set_s* set, unsigned tag);

ZR_END_C

#endif
