#ifndef KELP_OM_MAPS_OM_ONE2MANY_H
#define KELP_OM_MAPS_OM_ONE2MANY_H

/* One-to-many maps: maps of the schema "OM_maps" that associate any number of objects with a
   key. The map keeps a key's one object as its value and, once a second object is added, a set
   of its own holding them all; a set given as an object is kept wrapped in a set of its own.

   They answer the general map calls (OM_insert_into_map and the others of om_map.h) through
   their own methods:
   - insert adds the object to the key's objects (once);
   - replace deletes the key, then inserts;
   - lookup answers a NEW set holding the key's objects (empty when none), which the caller
     deletes with OM_delete_object; the tag map answers the new set's tag;
   - delete removes the key with all its objects;
   - for_all calls fn(key, object, data) for each object of each key;
   - flatten answers the keys only: asking for the values is the internal error "NYI", after
     which the outputs hold NULL;
   - the map's size is the number of associated objects.
   Public slots 125 (delete one pair) and 126 (contains a pair) complete the set. The map owns
   its sets: deleting the map (or unloading any but the object-keyed map) deletes them. */

#include "kelp/om/maps/om_map.h"

ZR_BEGIN_C

typedef OM_index_for_map_s OM_one2many_int_object_map_s;
typedef OM_index_for_map_s OM_one2many_tag_object_map_s;
typedef OM_index_for_map_s OM_one2many_object_map_s;
typedef OM_index_for_map_s OM_one2many_tag_map_s;

/* New empty maps; the first two belong to no file, the others to the file of the near object.
   Each makes the schema "OM_maps" ready first. */
ZR_EXPORT OM_one2many_int_object_map_s* OM_create_one2many_int_object_map(void);
ZR_EXPORT OM_one2many_tag_object_map_s* OM_create_one2many_tag_object_map(void);
ZR_EXPORT OM_one2many_object_map_s* OM_create_one2many_object_map(const void* near_object);
ZR_EXPORT OM_one2many_tag_map_s* OM_create_one2many_tag_map(const void* near_object);

ZR_END_C

#endif
