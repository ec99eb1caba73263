#ifndef KELP_OM_OM_COPY_H
#define KELP_OM_OM_COPY_H

/* Copying objects: a shallow copy in the same file, a deep copy (with everything the object
   owns) into another file, copies kept outside the object heap in ordinary storage, and the
   copy of a whole set of objects between files with maps from old to new objects, tags and ki
   tags. Every copied methodic object runs its post-copy method once its references are fixed. */

#include "kelp/om/maps/om_map.h"
#include "kelp/om/om.h"
#include "kelp/om/sets/om_set.h"

ZR_BEGIN_C

/* A heap copy in the object's own file; a tagged copy owns no tag yet (its tag field is 0) and
   takes one lazily. A SubObject field keeps pointing at the source's subobject, with a note. */
ZR_EXPORT OM_object_s* OM_copy_object(const void* object);
/* A copy, with its own copy of every object it owns, initialised in the file of destination
   (its root object; no destination: no file). */
ZR_EXPORT OM_object_s* OM_deep_copy_object(const void* object, const void* destination);
/* Shallow copies in transient storage, in the storage area, or in persistent storage. They are
   not counted among the heap's objects, refuse every logged write (580014), and are freed by
   the caller with SM_free. */
ZR_EXPORT OM_object_s* OM_sm_copy_object(const void* object);
ZR_EXPORT OM_object_s* OM_sm_copy_object_in_area(const void* object, int area);
ZR_EXPORT OM_object_s* OM_sm_persistent_copy_object(const void* object);

/* Copies every member of object_set. root_object_map takes each member's root object to the
   root object of the file its copy goes to (NULL: each copy stays in its source's file).
   object_map and tag_map: pointing to a map, that map is filled and kept; pointing to NULL, a
   new map is made and handed back; NULL, a map is used for the copy and deleted. ki_tag_map
   takes the ki tags of the copies to their new values (NULL: kept). The copy runs inside an
   undo mark of its own that joins the caller's mark when the copy ends, also when it fails, so
   that the caller's undo takes back a partial copy. */
ZR_EXPORT void OM_copy_objects(OM_set_s* object_set, OM_object_map_s* root_object_map,
                               OM_object_map_s** object_map, OM_tag_map_s** tag_map,
                               OM_int_map_s* ki_tag_map);

/* Keeps in the set only the members for which fn answers true; fn sees every member once. */
ZR_EXPORT void OM_filter_set(OM_set_s* set, OM_set_apply_fn_t fn, void* data);

/* Keeps in the map only the entries for which fn answers true; fn sees every entry once. */
typedef bool (*OM_string_object_map_filter_fn_t)(const char* text, OM_object_s* object,
                                                 void* data);
ZR_EXPORT void OM_filter_string_object_map(OM_string_object_map_s* map,
                                           OM_string_object_map_filter_fn_t fn, void* data);

ZR_END_C

#endif
