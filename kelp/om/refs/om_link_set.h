#ifndef KELP_OM_OM_LINK_SET_H
#define KELP_OM_OM_LINK_SET_H

/* Link sets: unordered sets of objects kept in relation attributes (type 18). Membership,
   insertion and removal take constant time; members are visited in slot order, which follows
   their addresses and not the order they were added in. Storing and releasing a member keeps
   back pointers and stub references as any pointer field does. An optional relation attribute
   that is absent raises 580152 in every operation except OM_add_link, which creates it. */

#include "kelp/om/om.h"

ZR_BEGIN_C

/* Called on a member with the caller's data; true stops the walk. The same shape as the
   functions the sets apply. */
typedef bool (*OM_link_apply_fn_t)(OM_object_s* member, void* data);

/* True if the member was added, false if it already was one. */
ZR_EXPORT bool OM_add_link(void* object, int attribute_id, void* member);
/* True if the member was one and is now removed. */
ZR_EXPORT bool OM_remove_link(void* object, int attribute_id, void* member);
ZR_EXPORT bool OM_has_link(void* object, int attribute_id, const void* member);
/* 0 while the attribute holds no link set. */
ZR_EXPORT int OM_ask_link_count(void* object, int attribute_id);
/* The members in slot order in a new transient storage-manager array in *members (the caller
   frees it); null and 0 for no members. */
ZR_EXPORT int OM_ask_links(void* object, int attribute_id, OM_object_s*** members);
/* The member after the given one in slot order: the first for null, null after the last. A
   member that is not in the set is an internal error. */
ZR_EXPORT OM_object_s* OM_next_link(void* object, int attribute_id, const void* member);
/* Calls fn on each member in slot order until it returns true; true if it did. */
ZR_EXPORT bool OM_for_all_links(void* object, int attribute_id, OM_link_apply_fn_t fn, void* data);
/* Releases every member, deletes the link set and leaves the attribute null. */
ZR_EXPORT void OM_remove_all_links(void* object, int attribute_id);

ZR_END_C

#endif
