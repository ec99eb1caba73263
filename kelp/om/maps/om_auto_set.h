/* Automatic sets: sets that the tag manager's events keep up to date. A tag that is deleted leaves
   them, and a tag whose object is replaced leaves them before the replacement and comes back
   after it when it has an object again.

   OM_tag_auto_set is an OM_tag_set (a table of tags) that joins its class's registry when it is
   made. OM_auto_set holds its members as links with back references, and is addressed by tags;
   it joins its class's registry when it is made or read, and leaves it when deleted or
   unloaded. */
#ifndef KELP_OM_MAPS_OM_AUTO_SET_H
#define KELP_OM_MAPS_OM_AUTO_SET_H

#include <stdbool.h>

#include "kelp/om/dictionary/om_meta.h"
#include "kelp/om/sets/om_set.h"

ZR_BEGIN_C

typedef struct OM_auto_set_s OM_auto_set_s;

/* Public slots of OM_auto_set. */
#define OM_auto_set_insert_slot 116
#define OM_auto_set_is_member_slot 117
#define OM_auto_set_delete_slot 118
#define OM_auto_set_flatten_slot 119
#define OM_auto_set_sizeof_slot 120
#define OM_auto_set_delete_all_slot 121

/* A new empty auto set in the file of the near object (NULL: in none). */
ZR_EXPORT OM_auto_set_s* OM_create_auto_set(const void* near_object);
/* The tag's object becomes a member: true if it was not one. With checking on the tag must be
   an object's (580014 otherwise). */
ZR_EXPORT bool OM_insert_into_auto_set(OM_auto_set_s* set, unsigned tag);
ZR_EXPORT bool OM_is_member_of_auto_set(OM_auto_set_s* set, unsigned tag);
/* True if the tag's object was a member. */
ZR_EXPORT bool OM_delete_from_auto_set(OM_auto_set_s* set, unsigned tag);
/* The number of members, and their tags in a new transient array in *tags (the caller frees
   it; NULL when there are none). */
ZR_EXPORT int OM_flatten_auto_set(OM_auto_set_s* set, int* n, unsigned** tags);
ZR_EXPORT int OM_sizeof_auto_set(OM_auto_set_s* set);
ZR_EXPORT void OM_delete_all_from_auto_set(OM_auto_set_s* set);
/* Calls fn with each member's tag until it answers true; true if it did. */
ZR_EXPORT bool OM_for_all_in_auto_set(OM_auto_set_s* set, bool (*fn)(unsigned tag, void* data),
                                      void* data);
/* The member tag after the previous one (0: the first); 0 after the last. */
ZR_EXPORT unsigned OM_next_member_of_auto_set(OM_auto_set_s* set, unsigned previous);

/* A new empty OM_tag_auto_set in the file of the near object (NULL: in none), registered. */
ZR_EXPORT OM_set_s* OM__create_tag_auto_set_object(const void* near_object);
/* The registry of the class (OM_tag_auto_set_c or OM_auto_set_c): NULL before its first
   member; and the id of the class's tag-event callback, -1 before its first member. */
ZR_EXPORT OM_set_s* OM__ask_auto_set_registry(int class_id);
ZR_EXPORT int OM__ask_auto_set_event_cb(int class_id);

ZR_END_C

#endif
