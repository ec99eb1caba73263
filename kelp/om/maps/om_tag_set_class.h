// Inside the library only: the layout and method slots of the class OM_tag_set, a set held as
// a table of member tags (not the two-function sets of OM_create_tag_set).
#ifndef KELP_OM_MAPS_OM_TAG_SET_CLASS_H
#define KELP_OM_MAPS_OM_TAG_SET_CLASS_H

#include <stdint.h>

#include "kelp/om/dictionary/om_meta.h"
#include "kelp/om/sets/om_set.h"

/* Slot states: 0 empty, the world's tombstone tag deleted, any other tag a member. */
struct OM__tag_set_s {
  int16_t isa;
  uint16_t om_flags;
  OM_method_descriptor_s* om_method_descriptor;
  OM_root_object_s* root_object;
  int32_t save_label;
  uint32_t tag;
  int32_t size;          /* members */
  int32_t count;         /* members plus deleted slots */
  OM_tag_vla_s* entries; /* a power of two of at least 16 slots; absent or empty when empty */
};
typedef struct OM__tag_set_s OM__tag_set_s;

/* The tag-level public slots: contains(set, tag) -> bool; insert(set, tag) -> true when
   inserted; remove(set, tag) -> true when it was there; apply(set, fn(tag, data), data) -> true
   when fn stopped it; flatten(set, unsigned** out) -> size, with a new transient array;
   next(set, previous tag or 0) -> the next member tag in slot order, 0 at the end (a previous
   tag that is no member is the internal error "tag %u not found in set @%d"). */
#define OM_tag_set_contains_tag_slot 127
#define OM_tag_set_insert_tag_slot 128
#define OM_tag_set_remove_tag_slot 129
#define OM_tag_set_apply_to_all_tags_slot 130
#define OM_tag_set_flatten_tags_slot 131
#define OM_tag_set_next_member_tag_slot 132

ZR_BEGIN_C
/* A new empty OM_tag_set in the file of the near object (NULL: in none). */
ZR_EXPORT OM_set_s* OM__create_tag_set_object(const void* near_object);
ZR_END_C

#endif
