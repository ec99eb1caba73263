#ifndef KELP_OM_OM_FILE_HISTORY_PRIVATE_H
#define KELP_OM_OM_FILE_HISTORY_PRIVATE_H

/* Inside the library only: the file histories that stub references hold, their counts and the
   per-root sets that keep them. */

#include <stdint.h>

#include "kelp/om/om.h"
#include "kelp/om/refs/om_file_history.h"
#include "kelp/om/maps/om_resolve_rule_schema.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/tag/tag.h"

ZR_BEGIN_C

/* A count that tells a history whose file is being unloaded: releases leave it alone. */
#define OM__FILE_HISTORY_BEING_UNLOADED (-1)

/* The fields of an OM_file_history in layout order. */
struct OM_file_history_s {
  int16_t isa;
  uint16_t om_flags;
  OM_int_vla_s* save_time;
  OM_int_vla_s* magic_cookie;
  TAG_file_s* file_id;
  OM_root_object_s* root_object;
  int32_t reference_count;
};

void OM__add_file_history_reference(OM_file_history_s* history);
/* Drops one count; the last takes the history out of its root's set and deletes it. */
void OM__release_file_history(OM_file_history_s* history);

/* How the newly read target stands to a reference made from referencing_object (may be null)
   with the history (may be null) to the target's major version (0: none in particular). */
OM_ref_state_t OM__evaluate_ref_state(const void* referencing_object,
                                      const OM_file_history_s* history, int version,
                                      const void* target);

/* The set of a root object's histories, one per referenced file, keyed by file_id. */
OM_set_s* OM__create_file_history_set(void);
/* Puts the history in the root's set (made when missing) and gives it the root; when the set
   holds a history of that file already, that one is returned and nothing changes. */
OM_file_history_s* OM__add_referenced_save_history(OM_root_object_s* root,
                                                   OM_file_history_s* history);
void OM__remove_referenced_save_history(OM_root_object_s* root, OM_file_history_s* history);
/* A copy of the history for file_id in the root's set; null for a null history. The internal
   error "File history %p already exists in root_object %p" when the set has one for the file. */
OM_file_history_s* OM__copy_file_history_to_root(OM_root_object_s* root,
                                                 const OM_file_history_s* history,
                                                 TAG_file_s* file_id);
/* The save history of the root's file as it is now, for file_id; in no set. */
OM_file_history_s* OM__create_file_history_of_root(const OM_root_object_s* root,
                                                   TAG_file_s* file_id);
/* Whether b agrees with a over their first n saves (a null a agrees with anything). */
bool OM__file_histories_agree(const OM_file_history_s* a, const OM_file_history_s* b, int n);
bool OM__same_stripped_file(const OM_file_history_s* a, const OM_file_history_s* b);
/* Moves the histories of from_root's set into to_root's; a file to_root has a history of
   already keeps that one, and the stub references switch to it. */
void OM__merge_referenced_save_histories(OM_root_object_s* to_root, OM_root_object_s* from_root);
/* Declares the four functions of history sets in their family (at boot). */
void OM__declare_file_history_functions(void);

/* The class id of inter-part resolve rules (OM_ip_resolve_rule_c) is 0 until the built-in
   schemas make the class. */

/* Whether the object is an inter-part resolve rule. False while that class does not exist. */
bool OM__is_ip_resolve_rule(const void* object);

/* The target of the stub reference's field, through the tag table for a tag attribute. With
   checking on, a target that is not a stub is printed with the top and referencing objects and
   raised as the internal error "unexpected reference to non-stub object at offset %d". */
void* OM__ask_stubref_stub(const OM_stub_reference_s* reference);

/* The public method of the slot of a methodic object, or null when the object is not methodic
   or its descriptor has no such slot. */
OM_function_fn_t OM__ask_public_method(const void* object, int slot);

ZR_END_C

#endif
