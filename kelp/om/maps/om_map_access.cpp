// The exported interface of the maps: each function calls the map's own method through its
// class descriptor, so a bimap answers with its own rules.

#include "kelp/error/error.h"
#include "kelp/om/maps/om_map_private.h"
#include "kelp/om/maps/om_maps_schema.h"
#include "kelp/om/methods/om_methodic_private.h"

namespace {

// Refuses what is no map before a slot of another class's table is called as a map's method.
OM_index_for_map_s* as_map(void* map) {
  // Null gets its own message here, ahead of the class check, which is handed the pointer as an
  // object.
  if (map == nullptr) ERROR_raise(ERROR_line, OM__code_bad_object, "NULL is not a map");
  // This proves only that the object is some map; it does not compare key or value types, so
  // callers must pick the function that fits their map.
  OM_check_ptr_class(ERROR_line, map, OM_index_for_map_c);
  return (OM_index_for_map_s*)map;
}

using ObjectPair = void (*)(OM_index_for_map_s*, OM_object_s*, OM_object_s*);
using ObjectOne = OM_object_s* (*)(OM_index_for_map_s*, OM_object_s*);
using ObjectDelete = void (*)(OM_index_for_map_s*, OM_object_s*);
using TagPair = void (*)(OM_index_for_map_s*, unsigned, unsigned);

}  // namespace

void OM_insert_into_map(OM_object_map_s* map, OM_object_s* key, OM_object_s* value) {
  // as_map runs while the arguments of pub are evaluated, so a refused pointer raises before any
  // slot is fetched or called. ObjectPair must match the signature of the method in that slot,
  // since the call goes through that type.
  om_map::pub<ObjectPair>(as_map(map), OM_map_insert_slot)(map, key, value);
}

void OM_replace_in_map(OM_object_map_s* map, OM_object_s* key, OM_object_s* value) {
  om_map::pub<ObjectPair>(as_map(map), OM_map_replace_slot)(map, key, value);
}

OM_object_s* OM_lookup_in_map(OM_object_map_s* map, OM_object_s* key) {
  return om_map::pub<ObjectOne>(as_map(map), OM_map_lookup_slot)(map, key);
}

void OM_delete_from_map(OM_object_map_s* map, OM_object_s* key) {
  om_map::pub<ObjectDelete>(as_map(map), OM_map_delete_slot)(map, key);
}

bool OM_for_all_in_map(OM_object_map_s* map, OM_map_apply_fn_t fn, void* data) {
  using ForAll = bool (*)(OM_index_for_map_s*, OM_map_apply_fn_t, void*);
  // The method's own answer is passed back, so true means fn stopped the walk early.
  return om_map::pub<ForAll>(as_map(map), OM_map_for_all_slot)(map, fn, data);
}

// All map typedefs name one struct, so the compiler accepts a plain map here; the caller must pass
// a bimap.
OM_object_s* OM_lookup_in_bimap_backwards(OM_object_bimap_s* bimap, OM_object_s* value) {
  // ObjectOne serves again because both directions take one object and return one; here the
  // argument is the value and the result its key.
  return om_map::pub<ObjectOne>(as_map(bimap), OM_map_lookup_backwards_slot)(bimap, value);
}

void OM_delete_from_bimap_backwards(OM_object_bimap_s* bimap, OM_object_s* value) {
  om_map::pub<ObjectDelete>(as_map(bimap), OM_map_delete_backwards_slot)(bimap, value);
}

OM_object_map_s* OM_create_map(void) { return OM_create_object_map(); }

OM_object_bimap_s* OM_create_bimap(void) { return OM_create_object_bimap(); }

void OM_insert_into_tag_map(OM_tag_map_s* map, unsigned key, unsigned value) {
  // The slot is the one OM_insert_into_map uses; only the function type differs, passing tags
  // where that one passes pointers.
  om_map::pub<TagPair>(as_map(map), OM_map_insert_slot)(map, key, value);
}

void OM_replace_in_tag_map(OM_tag_map_s* map, unsigned key, unsigned value) {
  om_map::pub<TagPair>(as_map(map), OM_map_replace_slot)(map, key, value);
}

unsigned OM_lookup_in_tag_map(OM_tag_map_s* map, unsigned key) {
  using Lookup = unsigned (*)(OM_index_for_map_s*, unsigned);
  return om_map::pub<Lookup>(as_map(map), OM_map_lookup_slot)(map, key);
}

void OM_delete_from_tag_map(OM_tag_map_s* map, unsigned key) {
  using Delete = void (*)(OM_index_for_map_s*, unsigned);
  om_map::pub<Delete>(as_map(map), OM_map_delete_slot)(map, key);
}

bool OM_for_all_in_tag_map(OM_tag_map_s* map, OM_tag_map_apply_fn_t fn, void* data) {
  using ForAll = bool (*)(OM_index_for_map_s*, OM_tag_map_apply_fn_t, void*);
  return om_map::pub<ForAll>(as_map(map), OM_map_for_all_slot)(map, fn, data);
}

void OM_flatten_tag_map(OM_tag_map_s* map, int* count, unsigned** keys, unsigned** values) {
  using Flatten = int (*)(OM_index_for_map_s*, unsigned**, unsigned**);
  // The method fills both arrays itself and returns the entry count, so a map of three entries
  // gives n = 3.
  const int n = om_map::pub<Flatten>(as_map(map), OM_map_flatten_slot)(map, keys, values);
  // A caller that wants only the arrays may pass a null count.
  if (count != nullptr) *count = n;
}
