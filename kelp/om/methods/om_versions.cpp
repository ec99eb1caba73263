// Version stamps of versioned objects, owner chains of subobjects and reference arrays, and
// the world's tombstone.

#include <cstdint>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/methods/om_methodic_private.h"

namespace {

// With checking on, an object of another class raises an error here. With it off the cast is
// blind, so callers must pass a versioned object.
OM_versioned_object_s* versioned(void* object) {
  if (MACH__checking_level > 0) OM_check_ptr_class(ERROR_line, object, OM_versioned_object_c);
  return (OM_versioned_object_s*)object;
}

// The version of the object's file; 0 when it has no root object.
int16_t root_version(const OM_versioned_object_s* o) {
  const OM_root_object_s* root = o->root_object;
  if (root == nullptr) return 0;
  int16_t v;
  // The place of the version comes from the dictionary's attribute offset, and the bytes are
  // copied, so the read needs no aligned field of a known structure.
  std::memcpy(&v, (const char*)root + OM_ask_attribute_offset(OM_root_object_c, ATT_version),
              sizeof v);
  return v;
}

void write_stamps(OM_versioned_object_s* o, int16_t major, int16_t minor) {
  // Logging comes before the writes, so that the object still holds its old stamps when it is
  // logged. The callers skip this function when nothing would change.
  OM__log_if_unlogged((OM_object_s*)o);
  o->major_version = major;
  o->minor_version = minor;
}

bool is_owned_kind(const OM_object_s* o) {
  return OM_is_subclass(o->isa, OM_subobject_c) || OM_is_subclass(o->isa, OM_reference_vla_c);
}

// The owner of a subobject or a reference array; the two keep it at their own places.
OM_object_s* owner_of(const OM_object_s* o) {
  // Whatever is not a reference array is read as a subobject, so the object must be of one of
  // these two kinds.
  if (OM_is_subclass(o->isa, OM_reference_vla_c))
    return ((const OM_reference_vla_s*)o)->reference_vla_owner;
  return ((const OM_subobject_s*)o)->subobject_owner;
}

}  // namespace

void OM_init_versioned_object(OM_versioned_object_s* object, const void* near_object) {
  OM_init_tagged_object((OM_tagged_object_s*)object, near_object);
  // Without a root object there is no file version to take, and the stamps stay as the tagged
  // initialiser left them.
  if (object->root_object != nullptr) {
    const int16_t v = root_version(object);
    write_stamps(object, v, v);
  }
}

bool OM_set_major_version(void* object) {
  OM_versioned_object_s* o = versioned(object);
  const int16_t v = root_version(o);
  if (o->major_version == v) return false;
  // Both stamps are written, because a major change counts as a minor one too and the major
  // version must not exceed the minor.
  write_stamps(o, v, v);
  return true;
}

bool OM_set_minor_version(void* object) {
  OM_versioned_object_s* o = versioned(object);
  const int16_t v = root_version(o);
  if (o->minor_version == v) return false;
  // The major stamp is kept: an object at 3 and 3 in a file at version 4 becomes 3 and 4.
  write_stamps(o, o->major_version, v);
  return true;
}

bool OM_is_object_modified(void* object) {
  const OM_versioned_object_s* o = versioned(object);
  // Only the major stamp counts, so a minor change in the current version does not make the object
  // modified.
  return o->major_version != 1 && o->major_version == root_version(o);
}

int OM_ask_major_version(void* object) { return versioned(object)->major_version; }
int OM_ask_minor_version(void* object) { return versioned(object)->minor_version; }

bool OM_had_minor_modification(void* object) {
  const OM_versioned_object_s* o = versioned(object);
  if (MACH__checking_level > 0 && o->major_version > o->minor_version)
    ERROR_internal(ERROR_line, "Object &%p has major version %d and minor version %d", object,
                   (int)o->major_version, (int)o->minor_version);
  // Without checking, a major version above the minor also answers true, for example 5 and 2.
  return o->major_version != o->minor_version;
}

OM_object_s* OM_ask_subobject_owner(void* object) {
  if (object == nullptr) return nullptr;
  // Rejects what is neither a subobject nor a reference array, with its own texts.
  if (MACH__checking_level > 0 &&
      !(OM_valid_pointer(object) && is_owned_kind((const OM_object_s*)object)))
    OM_check_ptr_class(ERROR_line, object, OM_subobject_c);
  return owner_of((const OM_object_s*)object);
}

// Climbs from owner to owner and returns the first object that has none by its kind, which may be
// the object itself. A chain that ends in a NULL owner gives NULL.
OM_object_s* OM_ask_top_object(void* object) {
  auto* o = (OM_object_s*)object;
  for (int depth = 0; o != nullptr && is_owned_kind(o); ++depth) {
    // A loop of owners would never end, so the climb gives up after 1 << 20 steps, that is
    // 1048576.
    if (depth > 1 << 20) ERROR_internal(ERROR_line, "The owners of &%p form a loop", object);
    o = owner_of(o);
  }
  return o;
}

bool OM_is_an_owner(const void* owner, const void* object) {
  auto* o = (const OM_object_s*)object;
  // The comparison comes before each step up, so an object counts as its own owner, and a NULL
  // owner matches a chain that runs out.
  for (int depth = 0; o != nullptr && o != owner && is_owned_kind(o); ++depth) {
    if (depth > 1 << 20) ERROR_internal(ERROR_line, "The owners of &%p form a loop", object);
    o = owner_of(o);
  }
  return o == owner;
}

OM_object_s* OM__ask_opt_att_owner(void* object) {
  if (object == nullptr) return nullptr;
  // The kind is not checked here, even with checking on; the caller must pass a subobject or a
  // reference array.
  OM_object_s* o = owner_of((const OM_object_s*)object);
  for (int depth = 0; o != nullptr && OM_is_subclass(o->isa, OM_opt_att_value_c); ++depth) {
    if (depth > 1 << 20) ERROR_internal(ERROR_line, "The owners of &%p form a loop", object);
    o = owner_of(o);
  }
  return o;
}

OM_tombstone_s* OM_ask_tombstone(void) {
  const OM_world_s* w = OM_ask_world();
  return w != nullptr ? w->tombstone : nullptr;
}

unsigned OM_ask_tombstone_tag(void) {
  const OM_world_s* w = OM_ask_world();
  return w != nullptr ? w->tombstone_tag : 0;
}

bool OM_is_tombstone(const void* object) {
  // The test for NULL is needed: without a world the tombstone is NULL too, and the two would
  // compare equal.
  return object != nullptr && object == (const void*)OM_ask_tombstone();
}
