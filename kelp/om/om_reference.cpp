// The operations that treat an object's references as a whole: copying one, writing a new
// target into one, and the walks over the references an object holds and the back references
// it is the target of.

#include <cstdint>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/om/om_access_hooks.h"
#include "kelp/om/om_delete_private.h"
#include "kelp/om/om_link_set_private.h"
#include "kelp/om/om_reference_private.h"
#include "kelp/om/om_root.h"
#include "kelp/om/om_undo.h"
#include "kelp/tag/tag.h"

namespace {

uint32_t tag_at(const char* field) {
  uint32_t value = 0;
  std::memcpy(&value, field, sizeof value);
  return value;
}

OM_object_s* pointer_at(const char* field) {
  OM_object_s* value = nullptr;
  std::memcpy(&value, field, sizeof value);
  return value;
}

// The object a tag field names, for its back pointer: none for 0 and the tombstone's tag.
OM_object_s* object_of_tag(uint32_t tag) {
  if (tag == 0 || tag == OM_ask_tombstone_tag()) return nullptr;
  return (OM_object_s*)TAG_ask_pointer_of_tag(tag);
}

}  // namespace

void OM__set_reference_target(OM_object_s* object, int offset, const OM_attribute_s* attribute,
                              OM_object_s* target) {
  char* field = (char*)object + offset;
  OM_object_s* tombstone = (OM_object_s*)OM_ask_tombstone();
  const bool two_way = (attribute->properties & OM_two_way_property) != 0;
  OM_object_s* owner = two_way ? OM__back_pointer_owner(object) : nullptr;
  if (attribute->type == OM_tag_type) {
    const uint32_t value = target == nullptr     ? 0u
                           : target == tombstone ? OM_ask_tombstone_tag()
                                                 : OM_ask_object_tag(target);
    const uint32_t old = tag_at(field);
    if (old == value) return;
    OM_object_s* previous = two_way ? object_of_tag(old) : nullptr;
    if (previous != nullptr) BPM__remove_reference(owner, previous, attribute);
    OM__log_if_unlogged(object);
    std::memcpy(field, &value, sizeof value);
  } else {
    OM_object_s* old = pointer_at(field);
    if (old == target) return;
    if (two_way && old != nullptr && old != tombstone)
      BPM__remove_reference(owner, old, attribute);
    if (attribute->type == OM_relation_type) {
      OM__replace_link_in_slot((OM_link_set_vla_s*)object, (OM_object_s**)field, target);
    } else {
      OM__log_if_unlogged(object);
      std::memcpy(field, &target, sizeof target);
    }
  }
  if (two_way && target != nullptr && target != tombstone)
    BPM__add_reference(owner, target, attribute);
}
