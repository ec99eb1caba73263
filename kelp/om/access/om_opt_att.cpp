// Holders of optional attributes: finding, creating, testing and removing them. The object's
// hidden head field points at the newest holder; each holder owns the next older one.

#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_access_hooks.h"
#include "kelp/om/heap/om_delete_private.h"
#include "kelp/om/refs/om_link_set_private.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/access/om_opt_att_private.h"
#include "kelp/om/access/om_pointer_private.h"
#include "kelp/om/access/om_tag_access_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/access/om_vla_private.h"

namespace {

// The head field of the object's chain; -1 when its class has no optional attributes.
int head_offset(const OM_class_s* klass) {
  const auto* head = (const OM_attribute_s*)klass->om_opt_att_values_att;
  return head != nullptr ? head->offset : -1;
}

// The head's place is known only as a byte offset, so it is copied out bytewise. The offset must
// not be -1; callers test that first.
OM_opt_att_value_s* head_of(const OM_object_s* object, int offset) {
  OM_opt_att_value_s* head = nullptr;
  std::memcpy(&head, (const char*)object + offset, sizeof head);
  return head;
}

void set_head(OM_object_s* object, int offset, OM_opt_att_value_s* head) {
  // Logging has to come before the copy, while the object still holds its old head.
  OM__log_if_unlogged(object);
  std::memcpy((char*)object + offset, &head, sizeof head);
}

const OM_attribute_s* holder_attribute(int attribute_id) {
  return OM_ask_attribute_p(OM_opt_att_value_c, attribute_id);
}

// Unlike the head, which is copied in raw, this link is stored through OM__store_pointer as an
// attribute of the holder.
void set_next(OM_opt_att_value_s* holder, OM_opt_att_value_s* next) {
  const OM_attribute_s* a = holder_attribute(ATT_next);
  OM__store_pointer((OM_object_s*)holder, a->offset, a, next, true);
}

// Missing dims and dims with no elements both count as a single value. The answer picks the holder
// class on creation and the way the value is emptied on removal.
bool is_array(const OM_attribute_s* attribute) {
  return attribute->dims != nullptr && attribute->dims->number_of_elements > 0;
}

// A chain longer than the heap's objects has a loop.
[[noreturn]] void chain_loop(const OM_object_s* object) {
  ERROR_internal(ERROR_line, "Optional attribute chain of &%p forms a loop", (const void*)object);
}

}  // namespace

int OM__opt_att_value_offset(const OM_opt_att_value_s* holder) {
  const OM_class_s* klass = OM__ask_class(holder->isa);
  // A single value sits under ATT_value and an array under ATT_values. The first lookup may return
  // null, which is how the two kinds are told apart.
  const OM_attribute_s* value =
      OM_ask_attribute_p_ne(klass->id, ATT_value) != nullptr ? OM_ask_attribute_p(klass->id, ATT_value)
                                                            : OM_ask_attribute_p(klass->id, ATT_values);
  return value->offset;
}

// Walks from the newest holder and matches by attribute address, not by id. The class passed must
// be the object's own, since it supplies the head offset.
OM_opt_att_value_s* OM__find_opt_att_value(OM_object_s* object, const OM_class_s* klass,
                                           const OM_attribute_s* attribute, bool create) {
  const int offset = head_offset(klass);
  if (offset >= 0) {
    uint64_t steps = 0;
    for (OM_opt_att_value_s* h = head_of(object, offset); h != nullptr; h = h->next) {
      if (h->attr_p == attribute) return h;
      // With 3 allocations on the heap, stepping past a fourth holder raises the error instead of
      // walking forever.
      if (++steps > OM__heap.n_allocs) chain_loop(object);
    }
  }
  // A class without a head field also gets here: null without create, an internal error with it.
  return create ? OM__create_opt_att_value(object, attribute) : nullptr;
}

// Does not look for an existing holder, so search first: a second one for the same attribute would
// go in front and hide the older value.
OM_opt_att_value_s* OM__create_opt_att_value(OM_object_s* object,
                                             const OM_attribute_s* attribute) {
  const OM_class_s* klass = OM__live_class(object->isa);
  if (MACH__checking_level > 0) {
    klass = OM__ask_class(object->isa);
    if (attribute->defining_class == nullptr ||
        !OM_is_subclass(object->isa, attribute->defining_class->id))
      ERROR_assertion_failed(ERROR_line,
                             "OM_is_subclass(OM_ask_object_class(object), att->defining_class->id)");
  }
  if (klass == nullptr) klass = OM__ask_class(object->isa);
  const int offset = head_offset(klass);
  if (offset < 0)
    ERROR_internal(ERROR_line, "Class %s has no optional attributes for \"%s\"",
                   OM__class_name(klass), OM__attribute_label(attribute));
  int type = attribute->type;
  // Only the choice of holder class uses the adjusted type; the attribute keeps its declared one.
  if (type == OM_string_type && (attribute->properties & OM_utf8_string_property) != 0)
    type = OM_utf8_string_type;
  const int holder_class = OM__opt_att_value_class(type, is_array(attribute));
  if (holder_class < 0)
    ERROR_internal(ERROR_line, "No optional value holder for attribute \"%s\" of type %d",
                   OM__attribute_label(attribute), attribute->type);
  auto* holder = (OM_opt_att_value_s*)OM_create_object(holder_class);
  // The new holder is linked to the old head before it becomes the head, so the chain is never
  // cut. With C added to B, A the result is C, B, A.
  set_next(holder, head_of(object, offset));
  set_head(object, offset, holder);
  OM__log_if_unlogged((OM_object_s*)holder);
  // The raw head write records no owner, so it is set by hand.
  holder->subobject_owner = object;
  const OM_attribute_s* attr_p = holder_attribute(ATT_attr_p);
  // This is the key the search compares; until it is stored the holder cannot be found.
  OM__store_pointer((OM_object_s*)holder, attr_p->offset, attr_p, (void*)attribute, true);
  return holder;
}

bool OM_is_opt_att_present(void* object, int attribute_id) {
  auto* o = (OM_object_s*)object;
  const OM_attribute_s* attribute = OM_ask_attribute_p_ne(o->isa, attribute_id);
  // An attribute the class does not know counts as absent, not as an error.
  if (attribute == nullptr) return false;
  return OM__find_opt_att_value(o, OM__ask_class(o->isa), attribute, false) != nullptr;
}

// An unknown attribute is ignored silently, and a known one without a holder only leaves a note.
void OM_remove_opt_att(void* object, int attribute_id) {
  auto* o = (OM_object_s*)object;
  const OM_attribute_s* attribute = OM_ask_attribute_p_ne(o->isa, attribute_id);
  if (attribute == nullptr) return;
  const OM_class_s* klass = OM__ask_class(o->isa);
  const int offset = head_offset(klass);
  OM_opt_att_value_s* previous = nullptr;
  OM_opt_att_value_s* holder = offset >= 0 ? head_of(o, offset) : nullptr;
  uint64_t steps = 0;
  for (; holder != nullptr && holder->attr_p != attribute; holder = holder->next) {
    // Stays null when the first holder matches, which later selects the head case of the
    // unlinking.
    previous = holder;
    if (++steps > OM__heap.n_allocs) chain_loop(o);
  }
  if (holder == nullptr) {
    ERROR_note(ERROR_line, "Trying to remove non-existent optional attribute %s from <%s> %p",
               OM__attribute_label(attribute), OM__class_name(klass), object);
    return;
  }

  // The value's references go first, with the bookkeeping of the attribute it belongs to.
  const int value_offset = OM__opt_att_value_offset(holder);
  // Tested before the array case, so a relation takes this branch whatever its dims.
  if (attribute->type == OM_relation_type) {
    OM__remove_links_in_field((OM_object_s*)holder,
                              (OM_link_set_vla_s**)((char*)holder + value_offset), attribute);
  } else if (is_array(attribute)) {
    OM_variable_object_s* values = nullptr;
    std::memcpy(&values, (char*)holder + value_offset, sizeof values);
    if (values != nullptr) {
      OM_variable_object_s* emptied = OM__adjust_vla(
          attribute, values->isa, values, 0, values->number_of_elements, 0);
      // The array returned by the adjustment is what gets stored, not the pointer read earlier.
      OM__store_vla((OM_object_s*)holder,
                    (OM_variable_object_s**)((char*)holder + value_offset), emptied);
    }
  } else if (attribute->type == OM_pointer_type || attribute->type == OM_u_pointer_type) {
    OM__store_pointer((OM_object_s*)holder, value_offset, attribute, nullptr, true);
  } else if (attribute->type == OM_tag_type) {
    OM__store_tag(attribute, (OM_object_s*)holder, value_offset, 0);
  }

  // Saved first because the next line clears the link. Clearing it detaches the older holders
  // before this one is deleted.
  OM_opt_att_value_s* next = holder->next;
  set_next(holder, nullptr);
  if (previous == nullptr) {
    set_head(o, offset, next);
    OM__log_if_unlogged((OM_object_s*)holder);
    holder->subobject_owner = nullptr;
    if (next != nullptr) {
      OM__log_if_unlogged((OM_object_s*)next);
      // The next holder was owned by the removed one; as the new head it belongs to the object.
      next->subobject_owner = o;
    }
  } else {
    // Removing B from C, B, A makes C point at A; the head stays as it was.
    set_next(previous, next);
  }
  OM_delete_object(holder);
}
