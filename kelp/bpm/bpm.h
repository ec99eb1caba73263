#ifndef KELP_BPM_BPM_H
#define KELP_BPM_BPM_H

/* The back-pointer manager: which objects refer to an object, kept for references that are
   followed both ways. Its records are objects of its own schema, "BPM" version 1, kept under the
   tag of the referenced object, so that they follow the tag when another object takes it over;
   like every object they are undo-logged. */

#include <stdbool.h>

#include "kelp/om/om.h"
#include "kelp/zr_export.h"

ZR_BEGIN_C

/* Fixed object ids of the schema's classes and attributes. */
#define BPM_module_root_id 10
#define BPM_hash_table_entry_id 11
#define BPM_backpointer_id 12

/* What BPM_ask_statistics counts. */
typedef struct BPM_statistics_s {
  int n_backreferences;   /* back references stored */
  int max_backreferences; /* the most of one referenced object */
  int n_entries;          /* objects with back references */
  int hash_table_size;    /* buckets */
  int longest_chain;      /* entries of the longest bucket */
  int n_growths;          /* times the table grew */
} BPM_statistics_s;

/* Bits of a watch record. */
#define BPM_watch_add 0x01
#define BPM_watch_remove 0x02
#define BPM_watch_query 0x04
#define BPM_watch_traverse 0x08
#define BPM_watch_as_referencing 0x10
#define BPM_watch_as_referenced 0x20
#define BPM_watch_as_note 0x40

/* Answers true to stop the walk. */
typedef bool (*BPM_traverse_fn_t)(OM_object_s* referencing, OM_attribute_s* attribute, void* data);
typedef void (*BPM_print_fn_t)(void* stream, const char* format, int value);

/* Starts the module (the object manager's boot does): makes the schema, the module root with
   its root object and a table of 4096 buckets, and registers the error texts (620000 to
   624999). Nothing when it runs already. */
ZR_EXPORT void BPM_init_module(void);
/* Stops the module: frees the watch list and forgets the module root (its objects stay); the
   error codes raise without text until the next start. Nothing when it does not run. */
ZR_EXPORT void BPM_exit_module(void);

/* Records that referencing refers to referenced through the attribute (which may be null).
   referenced is found by its tag, which it is given when it has none. */
ZR_EXPORT void BPM_add_reference(OM_object_s* referencing, OM_object_s* referenced,
                                 const OM_attribute_s* attribute);
/* The same without counting the reference between root object groups. */
ZR_EXPORT void BPM_add_reference_no_rog_ref(OM_object_s* referencing, OM_object_s* referenced,
                                            const OM_attribute_s* attribute);
/* Drops the newest record from referencing with the attribute (any attribute for null); the
   referenced object's entry goes with its last record. 620001 when there is none. */
ZR_EXPORT void BPM_remove_reference(OM_object_s* referencing, OM_object_s* referenced,
                                    const OM_attribute_s* attribute);
/* The newest record from old_referencing with exactly the attribute now names new_referencing.
   620001 when there is none. */
ZR_EXPORT void BPM_replace_referencing_object(OM_object_s* old_referencing,
                                              OM_object_s* new_referencing,
                                              const OM_attribute_s* attribute,
                                              OM_object_s* referenced);

/* ---- Queries: an object that neither owns a tag nor has om_flags 0x4000 has no back
   references, and is not given a tag by asking ---- */

/* Any attribute for null. */
ZR_EXPORT bool BPM_has_reference(OM_object_s* referencing, OM_object_s* referenced,
                                 const OM_attribute_s* attribute);
/* The records from referencing. */
ZR_EXPORT int BPM_count_references(OM_object_s* referencing, OM_object_s* referenced);
ZR_EXPORT int BPM_count_all_backreferences(OM_object_s* referenced);
/* The first max records, newest first: the referencing objects into objects and, when
   attribute_ids is given, the attribute ids (0 for a record without attribute) into it.
   *count_out is the number of all records. 620004 for a negative max. */
ZR_EXPORT void BPM_ask_backreferences(OM_object_s* referenced, int max, OM_object_s** objects,
                                      int* attribute_ids, int* count_out);
/* fn for each record, newest first, until it answers true; true when it did. fn may remove the
   record it is given. */
ZR_EXPORT bool BPM_traverse_backreferences(OM_object_s* referenced, BPM_traverse_fn_t fn,
                                           void* data);

/* ---- Statistics and checks ---- */

ZR_EXPORT BPM_statistics_s BPM_ask_statistics(void);
/* print_fn(stream, format, value) once per line of the report. */
ZR_EXPORT void BPM_custom_print_statistics(void* stream, BPM_print_fn_t print_fn);
/* Walks the table and raises an internal error at the first fault; 620002 before the start. */
ZR_EXPORT void BPM_check_structures(void);

/* ---- Watching objects (process-wide, outside undo) ---- */

/* Replaces the object's flags, or watches it with them. */
ZR_EXPORT void BPM_watch_object(OM_object_s* object, int flags);
ZR_EXPORT void BPM_unwatch_object(OM_object_s* object);
/* The watched objects and their flags, newest first, in two new transient arrays (SM_free);
   both null when none is watched. */
ZR_EXPORT void BPM_list_watched_objects(int* count_out, OM_object_s*** objects_out,
                                        int** flags_out);

/* ---- The schema's classes ---- */

ZR_EXPORT int BPM_ask_backpointer_class(void);

ZR_END_C

#endif
