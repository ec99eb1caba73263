// The store rule of pointer fields: every write of a pointer keeps the owner links of
// subobjects, the back pointers of Two-Way attributes and the stub references consistent with
// the new value, in one fixed order.

#include <cstring>

#include "kelp/error/error.h"
#include "kelp/om/access/om_access_hooks.h"
#include "kelp/om/access/om_pointer_private.h"
#include "kelp/om/heap/om_delete_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/refs/om_stub_private.h"

namespace {

const char* class_label(const void* object) {
  const OM_class_s* klass = OM__live_class(((const OM_object_s*)object)->isa);
  return klass != nullptr ? OM__class_name(klass) : "?";
}

bool is_subobject(const void* object) {
  return OM_subobject_c > 0 && OM_is_subclass(((const OM_object_s*)object)->isa, OM_subobject_c);
}

void* field_value(const OM_object_s* object, int offset) {
  void* value = nullptr;
  std::memcpy(&value, (const char*)object + offset, sizeof value);
  return value;
}

void set_field(OM_object_s* object, int offset, void* value) {
  OM__log_if_unlogged(object);
  std::memcpy((char*)object + offset, &value, sizeof value);
}

}  // namespace

const char* OM__attribute_label(const OM_attribute_s* attribute) {
  return attribute->name != nullptr && attribute->name->number_of_elements > 0
             ? attribute->name->values
             : "?";
}

void OM__check_pointer_store(const OM_object_s* object, const OM_attribute_s* attribute,
                             const void* value) {
  if (attribute->type == OM_u_pointer_type) return;
  if (value == nullptr || value == OM_ask_tombstone()) return;
  const bool owns = (attribute->properties & OM_subobject_property) != 0;
  if (is_subobject(value) != owns)
    ERROR_raise(ERROR_line, OM__code_inconsistent_subobject,
                "Attribute \"%s\" in \"%s\" &%p can not refer \"%s\" &%p",
                OM__attribute_label(attribute), class_label(object), (const void*)object,
                class_label(value), value);
  // Stubs are stored only as unloaded pointers.
  if (OM__is_stub(value)) ERROR_internal(ERROR_line, "creating ref to stub");
}

void OM__check_pointer_stores(const OM_object_s* object, const OM_attribute_s* attribute,
                              void* const* values, int n) {
  for (int i = 0; i < n; ++i) OM__check_pointer_store(object, attribute, values[i]);
}

void OM__settle_part_owners(OM_object_s* holding, const OM_attribute_s* attribute,
                            void* const* values, int n) {
  if (attribute->type == OM_u_pointer_type || (attribute->properties & OM_subobject_property) == 0)
    return;
  const void* tombstone = OM_ask_tombstone();
  for (int i = 0; i < n; ++i) {
    auto* part = (OM_subobject_s*)values[i];
    if (part == nullptr || part == tombstone || part->subobject_owner == holding) continue;
    OM__log_if_unlogged((OM_object_s*)part);
    part->subobject_owner = holding;
  }
}

void OM__store_pointer(OM_object_s* object, int offset, const OM_attribute_s* attribute,
                       void* value, bool keep_back_pointers) {
  void* old = field_value(object, offset);
  const int properties = attribute->properties;
  const bool owns = (properties & OM_subobject_property) != 0;
  // A SubObject field set again to its object goes through every step: they re-assert the
  // owner link.
  if (old == value && (value == nullptr || !owns)) return;
  if (attribute->type != OM_u_pointer_type) {
    const bool two_way = keep_back_pointers && (properties & OM_two_way_property) != 0;
    OM_object_s* owner = two_way ? OM__back_pointer_owner(object) : nullptr;
    const void* tombstone = OM_ask_tombstone();
    const bool new_target = value != nullptr && value != tombstone;
    if (new_target) {
      // Refused here, before the old value is unlinked, so that a refused store leaves the
      // world as it was.
      OM__check_pointer_store(object, attribute, value);
      if (owns) {
        OM__log_if_unlogged((OM_object_s*)value);
        ((OM_subobject_s*)value)->subobject_owner = object;
      }
    }
    if (old != nullptr) {
      // No back pointer is ever recorded for the tombstone.
      if (two_way && old != tombstone) BPM__remove_reference(owner, (OM_object_s*)old, attribute);
      if (OM__is_stub(old)) {
        OM__delete_stub_reference_from((OM_stub_s*)old, object, offset);
      } else if (owns && old != value && OM_valid_pointer(old) &&
                 ((OM_subobject_s*)old)->subobject_owner == object) {
        // The old subobject is unlinked, not deleted.
        OM__log_if_unlogged((OM_object_s*)old);
        ((OM_subobject_s*)old)->subobject_owner = nullptr;
      }
    }
    if (new_target && two_way) BPM__add_reference(owner, (OM_object_s*)value, attribute);
  }
  set_field(object, offset, value);
}

void OM__store_unloaded_pointer(OM_object_s* object, const OM_attribute_s* attribute, int offset,
                                OM_stub_s* stub, uint32_t version,
                                OM_file_history_s* file_history) {
  // Refused before the old value is dropped, so that a refused store changes nothing.
  if (stub != nullptr && !OM__is_stub(stub))
    ERROR_internal(ERROR_line, "set_unloaded_pointer called with loaded object &%p", (void*)stub);
  void* old = field_value(object, offset);
  // The field refers to that stub already: dropping its reference first would delete a stub
  // left without references before the new one is made. The reference is kept and takes the
  // version and file history of this store, as a reference made again would.
  if (old == stub && stub != nullptr) {
    OM_stub_reference_s* reference = OM__ask_stub_reference(stub, object, offset);
    if (reference != nullptr) OM__renew_stub_reference(reference, version, file_history);
    return;
  }
  const bool two_way = (attribute->properties & OM_two_way_property) != 0;
  OM_object_s* owner = two_way ? OM__back_pointer_owner(object) : nullptr;
  if (old != nullptr) {
    if (two_way) BPM__remove_reference(owner, (OM_object_s*)old, attribute);
    if (OM__is_stub(old)) OM__delete_stub_reference_from((OM_stub_s*)old, object, offset);
  }
  if (stub != nullptr) {
    OM__create_stub_reference(object, offset, stub, version, attribute, file_history, false);
    if (two_way) BPM__add_reference(owner, (OM_object_s*)stub, attribute);
  }
  set_field(object, offset, stub);
}
