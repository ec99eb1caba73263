#ifndef KELP_OM_MAPS_OM_MAP_H
#define KELP_OM_MAPS_OM_MAP_H

/* Maps: persistent objects of the schema "OM_maps" that associate one value with each key, kept
   in open-addressing tables inside the map's own arrays. Keys are ints, strings, tags or
   objects; values ints, strings, tags or objects. Bimaps also answer from a value to its key
   and keep the relation one to one. Every change is logged for undo. Included by
   kelp/om/om.h. */

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/om/dictionary/om_meta.h"
#include "kelp/zr_export.h"

ZR_BEGIN_C

/* The map objects; their fields are the map's own. */
typedef struct OM_index_for_map_s OM_index_for_map_s;
typedef OM_index_for_map_s OM_int_map_s;
typedef OM_index_for_map_s OM_int_object_map_s;
typedef OM_index_for_map_s OM_int_string_map_s;
typedef OM_index_for_map_s OM_object_map_s;
typedef OM_index_for_map_s OM_object_string_map_s;
typedef OM_index_for_map_s OM_string_int_map_s;
typedef OM_index_for_map_s OM_string_object_map_s;
typedef OM_index_for_map_s OM_tag_int_map_s;
typedef OM_index_for_map_s OM_tag_map_s;
typedef OM_index_for_map_s OM_tag_object_map_s;
typedef OM_index_for_map_s OM_int_object_bimap_s;
typedef OM_index_for_map_s OM_string_object_bimap_s;
typedef OM_index_for_map_s OM_object_bimap_s;

/* ---- Making maps: new empty maps, in the file of the near object where one is given ---- */

ZR_EXPORT OM_int_map_s* OM_create_int_map(void);
ZR_EXPORT OM_int_object_map_s* OM_create_int_object_map(void);
ZR_EXPORT OM_int_string_map_s* OM_create_int_string_map(void);
ZR_EXPORT OM_object_map_s* OM_create_object_map(void);
ZR_EXPORT OM_string_object_map_s* OM_create_string_object_map(void);
ZR_EXPORT OM_tag_int_map_s* OM_create_tag_int_map(void);
ZR_EXPORT OM_tag_map_s* OM_create_tag_map(void);
ZR_EXPORT OM_tag_object_map_s* OM_create_tag_object_map(void);
ZR_EXPORT OM_string_int_map_s* OM_create_string_int_map(const void* near_object);
ZR_EXPORT OM_int_object_bimap_s* OM_create_int_object_bimap(const void* near_object);
ZR_EXPORT OM_string_object_bimap_s* OM_create_string_object_bimap(const void* near_object);
ZR_EXPORT OM_object_bimap_s* OM_create_object_bimap(void);
/* The general map and bimap: the same as OM_create_object_map and OM_create_object_bimap. */
ZR_EXPORT OM_object_map_s* OM_create_map(void);
ZR_EXPORT OM_object_bimap_s* OM_create_bimap(void);

/* The entries of a string-to-object map: keys as new transient copies of their texts, which the
   caller frees with the two arrays; returns the entry count. Either output may be NULL. */
ZR_EXPORT int OM_string_object_map_sm_flatten(OM_string_object_map_s* map, char*** keys,
                                              OM_object_s*** values);

/* ---- The general map interface: keys and values are objects ----

   Each function calls the map's own method, so any map whose keys and values fit the types
   answers, bimaps with their own rules. Inserting a key that already has another value raises
   580100 and changes nothing; replacing adds or overwrites. */

typedef bool (*OM_map_apply_fn_t)(OM_object_s* key, OM_object_s* value, void* data);

ZR_EXPORT void OM_insert_into_map(OM_object_map_s* map, OM_object_s* key, OM_object_s* value);
ZR_EXPORT void OM_replace_in_map(OM_object_map_s* map, OM_object_s* key, OM_object_s* value);
/* NULL when the key is absent. */
ZR_EXPORT OM_object_s* OM_lookup_in_map(OM_object_map_s* map, OM_object_s* key);
/* An absent key is no error. */
ZR_EXPORT void OM_delete_from_map(OM_object_map_s* map, OM_object_s* key);
/* Calls fn for each entry in slot order until it answers true; true then, else false. fn must
   not change the map. */
ZR_EXPORT bool OM_for_all_in_map(OM_object_map_s* map, OM_map_apply_fn_t fn, void* data);
/* The key of the value in a bimap; NULL when absent. */
ZR_EXPORT OM_object_s* OM_lookup_in_bimap_backwards(OM_object_bimap_s* bimap, OM_object_s* value);
ZR_EXPORT void OM_delete_from_bimap_backwards(OM_object_bimap_s* bimap, OM_object_s* value);

/* ---- Tag maps: keys and values are tags, 0 for none ---- */

typedef bool (*OM_tag_map_apply_fn_t)(unsigned key, unsigned value, void* data);

ZR_EXPORT void OM_insert_into_tag_map(OM_tag_map_s* map, unsigned key, unsigned value);
ZR_EXPORT void OM_replace_in_tag_map(OM_tag_map_s* map, unsigned key, unsigned value);
ZR_EXPORT unsigned OM_lookup_in_tag_map(OM_tag_map_s* map, unsigned key);
ZR_EXPORT void OM_delete_from_tag_map(OM_tag_map_s* map, unsigned key);
ZR_EXPORT bool OM_for_all_in_tag_map(OM_tag_map_s* map, OM_tag_map_apply_fn_t fn, void* data);
/* Stores the entry count through count and the keys and values as new transient arrays, which
   the caller frees (either array output may be NULL). */
ZR_EXPORT void OM_flatten_tag_map(OM_tag_map_s* map, int* count, unsigned** keys,
                                  unsigned** values);

ZR_END_C

#endif
