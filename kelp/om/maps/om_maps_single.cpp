// The ten single-valued maps: an index class of one key kind and a value array of the same
// length, indexed by the key's slot. One pattern serves them all; they differ in key and value
// kind only.

#include <cstddef>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/om/maps/om_class_init.h"
#include "kelp/om/maps/om_map_private.h"
#include "kelp/om/maps/om_map_values.h"
#include "kelp/om/maps/om_maps_schema.h"

namespace {

using om_map::IntValues;
using om_map::Map;
using om_map::ObjectValues;
using om_map::StringValues;
using om_map::TagValues;

using om_map::IntIndex;
using om_map::ObjectIndex;
using om_map::StringIndex;
using om_map::TagIndex;

using IntMap = Map<IntIndex, IntValues, &OM_int_map_c, &ATT_associated_val__OM_maps4659>;
using IntObjectMap =
    Map<IntIndex, ObjectValues, &OM_int_object_map_c, &ATT_associated_val__OM_maps4659>;
using IntStringMap =
    Map<IntIndex, StringValues, &OM_int_string_map_c, &ATT_associated_str__OM_maps3737>;
using ObjectMap =
    Map<ObjectIndex, ObjectValues, &OM_object_map_c, &ATT_associated_obj__OM_maps3527>;
using ObjectStringMap =
    Map<ObjectIndex, StringValues, &OM_object_string_map_c, &ATT_associated_str__OM_maps3737>;
using StringIntMap =
    Map<StringIndex, IntValues, &OM_string_int_map_c, &ATT_associated_val__OM_maps4659>;
using StringObjectMap =
    Map<StringIndex, ObjectValues, &OM_string_object_map_c, &ATT_associated_obj__OM_maps3527>;
using TagIntMap = Map<TagIndex, IntValues, &OM_tag_int_map_c, &ATT_associated_val__OM_maps4659>;
using TagMap = Map<TagIndex, TagValues, &OM_tag_map_c, &ATT_associated_obj__OM_maps3527>;
using TagObjectMap =
    Map<TagIndex, ObjectValues, &OM_tag_object_map_c, &ATT_associated_obj__OM_maps3527>;

// Each map class gets a block object of its own, which its initialiser below passes to install as
// a template argument. That needs objects with static storage, so they must not become locals. The
// int-keyed maps take the shape with 19 as its second figure.
om_map::ClassBlocks<125, 19, 3> int_map_blocks, int_object_map_blocks, int_string_map_blocks;
// Maps with object, string or tag keys take 18 there instead, so the shape goes with the key kind
// and not with the value kind.
om_map::ClassBlocks<125, 18, 3> object_map_blocks, object_string_map_blocks,
    string_int_map_blocks, string_object_map_blocks, tag_int_map_blocks, tag_map_blocks,
    tag_object_map_blocks;

}  // namespace

// ---- Class initialisers ----

void OM_int_map__init_class(void) { IntMap::install<int_map_blocks>(OM_index_for_int_map_c); }
// The id passed is that of the index class the map derives from, which must have its methods by
// then. Run too early, an initialiser raises an error saying "has no methods yet" and the map
// class is left without a descriptor.
void OM_int_object_map__init_class(void) {
  IntObjectMap::install<int_object_map_blocks>(OM_index_for_int_map_c);
}
void OM_int_string_map__init_class(void) {
  IntStringMap::install<int_string_map_blocks>(OM_index_for_int_map_c);
}
void OM_object_map__init_class(void) {
  ObjectMap::install<object_map_blocks>(OM_index_for_object_map_c);
}
void OM_object_string_map__init_class(void) {
  ObjectStringMap::install<object_string_map_blocks>(OM_index_for_object_map_c);
}
void OM_string_int_map__init_class(void) {
  StringIntMap::install<string_int_map_blocks>(OM_index_for_string_map_c);
}
void OM_string_object_map__init_class(void) {
  StringObjectMap::install<string_object_map_blocks>(OM_index_for_string_map_c);
}
void OM_tag_int_map__init_class(void) {
  TagIntMap::install<tag_int_map_blocks>(OM_index_for_tag_map_c);
}
void OM_tag_map__init_class(void) { TagMap::install<tag_map_blocks>(OM_index_for_tag_map_c); }
void OM_tag_object_map__init_class(void) {
  TagObjectMap::install<tag_object_map_blocks>(OM_index_for_tag_map_c);
}

// ---- Making maps ----

OM_int_map_s* OM_create_int_map(void) { return om_map::create(OM_int_map_c, nullptr); }
// The class id is read from its variable at each call, so the schema must be started first; a stop
// sets the variable back to 0.
OM_int_object_map_s* OM_create_int_object_map(void) {
  return om_map::create(OM_int_object_map_c, nullptr);
}
OM_int_string_map_s* OM_create_int_string_map(void) {
  return om_map::create(OM_int_string_map_c, nullptr);
}
OM_object_map_s* OM_create_object_map(void) { return om_map::create(OM_object_map_c, nullptr); }
OM_string_object_map_s* OM_create_string_object_map(void) {
  return om_map::create(OM_string_object_map_c, nullptr);
}
OM_tag_int_map_s* OM_create_tag_int_map(void) { return om_map::create(OM_tag_int_map_c, nullptr); }
OM_tag_map_s* OM_create_tag_map(void) { return om_map::create(OM_tag_map_c, nullptr); }
OM_tag_object_map_s* OM_create_tag_object_map(void) {
  return om_map::create(OM_tag_object_map_c, nullptr);
}
// Takes an object from the caller and hands it to create, where the other makers pass nullptr.
OM_string_int_map_s* OM_create_string_int_map(const void* near_object) {
  return om_map::create(OM_string_int_map_c, near_object);
}

// Flattens the map into parallel arrays and returns the number of entries. The key strings are
// copied, so the caller owns both the key array and each string in it; the values come straight
// from the flatten method.
int OM_string_object_map_sm_flatten(OM_string_object_map_s* map, char*** keys,
                                    OM_object_s*** values) {
  const char** stored = nullptr;
  using Flatten = int (*)(OM_index_for_map_s*, const char***, OM_object_s***);
  // The slot's entry is cast to Flatten, so that signature must match the method stored there.
  // Without a wish for keys, nullptr goes down in place of the address of stored.
  const int n = om_map::pub<Flatten>(map, OM_map_flatten_slot)(map, keys != nullptr ? &stored : nullptr,
                                                             values);
  if (keys == nullptr) return n;
  // An empty map still gets an array of one pointer, so the request is not for zero bytes; that
  // element is left unset, and the count of 0 tells the caller not to read it.
  char** copies = (char**)SM_alloc((size_t)(n > 0 ? n : 1) * sizeof(char*));
  for (int i = 0; i < n; ++i) copies[i] = SM_string_copy(stored[i]);
  // Frees the array alone: the strings it pointed to are not this function's to release.
  SM_free(stored);
  *keys = copies;
  return n;
}
