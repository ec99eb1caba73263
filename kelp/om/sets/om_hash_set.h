#ifndef KELP_OM_OM_HASH_SET_H
#define KELP_OM_OM_HASH_SET_H

/* The general object set: an open-addressing table of members whose deleted slots hold the
   world's tombstone. Members are hashed and compared through four private methods, by default
   the member's address, so that a subclass can key its members by value; the resolve-rule set
   is such a subclass, a set of resolve rules compared by their own equals and hash methods.

   The set methods are reached through the generic set calls (OM_insert_into_set and the
   others); the functions below are the class's method-table entries. */

#include <stdint.h>

#include "kelp/om/sets/om_set.h"

ZR_BEGIN_C

struct OM_hash_set_s {
  int16_t isa;
  uint16_t om_flags;
  OM_method_descriptor_s* om_method_descriptor;
  OM_root_object_s* root_object;
  int32_t save_label;
  uint32_t tag;
  int32_t size;                   /* live members */
  OM_pointer_vla_s* table_object; /* one slot per element; absent while the set is empty */
  int32_t count;                  /* live plus deleted slots */
  int32_t space;                  /* slots in use, or those the first insertion will make */
};
typedef struct OM_hash_set_s OM_hash_set_s;

/* Private method slots of the hash set: the two compares answer 0 for a match. */
#define OM_hash_set_lookup_compare_slot 27
#define OM_hash_set_object_compare_slot 28
#define OM_hash_set_object_hash_slot 29
#define OM_hash_set_key_hash_slot 30
/* The public slot the hash set adds: the members on the probe path of a hash. */
#define OM_hash_set_apply_to_all_with_hash_slot 127
/* The public slots a resolve rule answers. */
#define OM_ip_resolve_rule_equals_slot 119
#define OM_ip_resolve_rule_hash_slot 120

typedef int (*OM_hash_set_compare_fn_t)(OM_set_s* set, const void* key, const OM_object_s* member);
typedef uint32_t (*OM_hash_set_hash_fn_t)(OM_set_s* set, const void* key);
typedef bool (*OM_ip_resolve_rule_equals_fn_t)(OM_object_s* rule, const OM_object_s* other);
typedef uint32_t (*OM_ip_resolve_rule_hash_fn_t)(OM_object_s* rule);

/* A new empty hash set in the file of the near object (null: none) whose first insertion makes
   the smallest power of two of slots, at least 16, that holds initial_size. */
ZR_EXPORT OM_set_s* OM_create_hash_set(const void* near_object, int initial_size);
/* A new empty resolve-rule set in the file of the near object. */
ZR_EXPORT OM_set_s* OM_create_resolve_rule_set(const void* near_object);

/* The class's set methods (public slots 118 to 127 and the check of slot 49). */
ZR_EXPORT OM_object_s* OM_hash_set_lookup(OM_set_s* set, const void* key);
ZR_EXPORT bool OM_hash_set_contains(OM_set_s* set, const OM_object_s* object);
/* Null when inserted, else the present equal member (nothing changes then). */
ZR_EXPORT OM_object_s* OM_hash_set_insert(OM_set_s* set, OM_object_s* object);
ZR_EXPORT bool OM_hash_set_remove(OM_set_s* set, OM_object_s* object);
ZR_EXPORT void OM_hash_set_remove_all(OM_set_s* set);
/* fn must neither insert nor remove: a change of size is an internal error. */
ZR_EXPORT bool OM_hash_set_apply_to_all(OM_set_s* set, OM_set_apply_fn_t fn, void* data);
/* Every live member on the probe path of the hash, whatever its own hash. */
ZR_EXPORT bool OM_hash_set_apply_to_all_with_hash(OM_set_s* set, uint32_t hash,
                                                  OM_set_apply_fn_t fn, void* data);
/* The member of the next live slot after previous (the first for null); 580135 when previous
   is not a member. */
ZR_EXPORT OM_object_s* OM_hash_set_next_member(OM_set_s* set, const OM_object_s* previous);
ZR_EXPORT OM_set_iterator_s* OM_hash_set_create_iterator(OM_set_s* set);
/* Every finding raises the control's status to 3 and is printed through it. */
ZR_EXPORT int OM_hash_set_check(OM_set_s* set, OM_check_control_s* control);
/* After the set was read from a file: refuses with 580044 a slot count or table that the file
   cannot have given, then recounts size and count from the slots and rehashes the members. */
ZR_EXPORT int OM_hash_set_after_read(OM_set_s* set);

ZR_END_C

#endif
