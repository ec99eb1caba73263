#ifndef KELP_OM_OM_SAVE_AUDIT_H
#define KELP_OM_OM_SAVE_AUDIT_H

/* The save audit trail of a file of objects: who saved it, when, with which program and how far
   its object ids had grown. One trail per program version string, newest first, hangs from the
   root object; each trail holds its entries newest first. Every change is undo-logged. */

#include <stdbool.h>

#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/om.h"

ZR_BEGIN_C

/* Adds a save entry for the running program, unless the newest entry of a trail of the same
   program already records the root's version and highest object id. */
ZR_EXPORT void OM_add_save_audit_entry(OM_root_object_s* root);
/* Adds an event: the text as version string, time and cookie 0; not among the sorted entries. */
ZR_EXPORT void OM_add_save_audit_entry_event(OM_root_object_s* root, const char* text);
/* Removes the newest entry when it records no new objects since the one before it. */
ZR_EXPORT void OM_purge_duplicate_save_audit(OM_root_object_s* root);

typedef bool (*OM_save_audit_fn_t)(const char* program_version, const char* user, int save_time,
                                   int version, unsigned max_object_id, int machine, void* data);
/* Every entry, newest trail first and each trail newest first; the user is the entry's own, else
   that of the nearest older entry of the trail that has one, else "Unknown User". True when fn
   stopped the walk. */
ZR_EXPORT bool OM_for_all_save_audit_entries(OM_root_object_s* root, OM_save_audit_fn_t fn,
                                             void* data);

/* Rebuilds the trails in ascending time (equal times keep their trail order); every cookie of
   the new entries is 0. */
ZR_EXPORT void OM__sort_save_audit_trails(OM_root_object_s* root);
/* Rebuilds sorted_entries from the trails: the save entries, oldest first. */
ZR_EXPORT void OM__rebuild_sorted_save_entries(OM_root_object_s* root);

/* The newest entry with a non-zero time or cookie; when none, null if quiet, else the internal
   error "Could not find save entry for root object &%p". */
ZR_EXPORT OM_object_s* OM__ask_newest_save_entry(OM_root_object_s* root, bool quiet);
/* Sets the newest save entry's time to now and its highest object id; an entry of another
   version than the root's is an internal error. */
ZR_EXPORT void OM__stamp_save_entry(OM_root_object_s* root);
ZR_EXPORT void OM__update_save_entry_version(OM_root_object_s* root);
/* Nothing when there is no save entry. */
ZR_EXPORT void OM__update_save_entry_max_object_id(OM_root_object_s* root);
/* The entry's previous_save, else the newest entry of the next older trail. */
ZR_EXPORT OM_object_s* OM__ask_previous_save_entry(OM_object_s* entry, OM_object_s* trail);
/* For a root whose trail has exactly one entry: deletes the trail and empties sorted_entries. */
ZR_EXPORT void OM__clear_save_audit(OM_root_object_s* root);

ZR_END_C

#endif
