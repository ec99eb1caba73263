#ifndef KELP_OM_OM_B2TREE_SET_H
#define KELP_OM_OM_B2TREE_SET_H

/* The ordered set: a height-balanced binary tree of persistent nodes, ordered by two named
   compare functions (lookup compare for keys, object compare for members, each answering
   negative, 0 or positive as the key or object sorts before, with or after the member).

   The functions are taken by name under the function-family rule: both names must serve one
   family, in the lookup-compare and object-compare roles (functions declared through
   OM_declare_function serve the host family in every role). Any other name raises 580082 and
   nothing is called.

   A tree read from a file may be damaged: every walk is bounded by OM_b2tree_max_height levels,
   and a longer path raises 580045 whatever the operation, before anything is changed. A node
   without a member is never handed to a compare function: the operation that meets it raises an
   internal error, and the consistency check reports it. apply_to_all raises an internal error for
   a member held by two nodes. */

#include <stdint.h>

#include "kelp/om/om.h"
#include "kelp/om/sets/om_set.h"

ZR_BEGIN_C

/* Levels a path from the root may have; the root is level 1. */
#define OM_b2tree_max_height 100

typedef struct OM_b2tree_node_s {
  int16_t isa;
  uint16_t om_flags;
  OM_method_descriptor_s* om_method_descriptor;
  OM_root_object_s* root_object;
  int32_t save_label;
  struct OM_b2tree_node_s* left;
  struct OM_b2tree_node_s* right;
  OM_object_s* object;
  int16_t balance; /* height of right less height of left: -1, 0 or +1 */
} OM_b2tree_node_s;

typedef struct OM_b2tree_set_s {
  int16_t isa;
  uint16_t om_flags;
  OM_method_descriptor_s* om_method_descriptor;
  OM_root_object_s* root_object;
  int32_t save_label;
  uint32_t tag;
  int32_t size;
  OM_function_s lookup_compare;
  OM_function_s object_compare;
  OM_b2tree_node_s* b2tree_root;
} OM_b2tree_set_s;

/* A new empty OM_b2tree_set in the file of the near object (null: none). Both functions are
   resolved first under the family rule (580082 before anything is made). */
ZR_EXPORT OM_set_s* OM_create_b2tree_set(const OM_object_s* near_object,
                                         OM_function_s lookup_compare,
                                         OM_function_s object_compare);
/* The same on a set object the caller made. */
ZR_EXPORT void OM_init_b2tree_set(OM_set_s* set, const OM_object_s* near_object,
                                  OM_function_s lookup_compare, OM_function_s object_compare);

/* The set methods of OM_b2tree_set. insert answers null when it inserted, else the equal member
   already present. */
ZR_EXPORT OM_object_s* OM_b2tree_set_lookup(OM_set_s* set, const void* key);
ZR_EXPORT bool OM_b2tree_set_contains(OM_set_s* set, const OM_object_s* object);
ZR_EXPORT OM_object_s* OM_b2tree_set_insert(OM_set_s* set, OM_object_s* object);
ZR_EXPORT bool OM_b2tree_set_remove(OM_set_s* set, OM_object_s* object);
ZR_EXPORT void OM_b2tree_set_remove_all(OM_set_s* set);
/* In ascending order; stops and answers true as soon as fn answers true. */
ZR_EXPORT bool OM_b2tree_set_apply_to_all(OM_set_s* set, OM_set_apply_fn_t fn, void* data);
/* The member after previous (the first for null), null after the last. 580135 when previous
   is not found; an internal error when an equal member other than previous is, when the member
   after does not sort after previous (a damaged tree, whose steps could otherwise go round for
   ever), or when a node on the way holds no member. */
ZR_EXPORT OM_object_s* OM_b2tree_set_next_member(OM_set_s* set, const OM_object_s* previous);
/* An iterator whose state is a chain of persistent cells; its free function frees them. */
ZR_EXPORT OM_set_iterator_s* OM_b2tree_set_create_iterator(OM_set_s* set);
/* The consistency check: balances and order. Every finding raises the control's status to 3.
   Returns the control's status. */
ZR_EXPORT OM_check_status_t OM_b2tree_set_check(OM_set_s* set, OM_check_control_s* control);

/* Builds OM_b2tree_set's descriptors (the set slots, the check and the private delete) the
   first time; later only gives the class record its descriptor again. Runs in the meta
   classes' order, after OM_2hash_set's. */
ZR_EXPORT void OM_b2tree_set__init_class(void);

ZR_END_C

#endif
