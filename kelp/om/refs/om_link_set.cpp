// Link sets: open addressing with double hashing over object addresses. Removals leave the
// tombstone so that probe sequences through the slot stay unbroken; a set is rebuilt when
// tombstones and members together pass 80 percent of the slots or tombstones outnumber members.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_access_hooks.h"
#include "kelp/om/access/om_access_private.h"
#include "kelp/om/access/om_pointer_private.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/heap/om_delete_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/refs/om_link_set_private.h"
#include "kelp/om/refs/om_ref_handlers_private.h"
#include "kelp/sm/sm.h"

namespace {

constexpr int kFirstSlots = 16;

// Where a relation attribute's set pointer lives and who holds it.
struct Field {
  OM_object_s* object = nullptr;   // the owner of the attribute
  OM_object_s* holding = nullptr;  // the object or the optional attribute's holder
  OM_link_set_vla_s** field = nullptr;
  const OM_attribute_s* record = nullptr;
  const char* name = nullptr;
};

Field find_field(void* object, int attribute_id, bool create, const void* member = nullptr) {
  OM__access_s a;
  OM__access_begin(&a, nullptr, object, attribute_id, true);
  if (a.attribute->type != OM_relation_type)
    ERROR_raise(ERROR_line, OM__code_not_link_set, "Attribute \"%s\" is not of link_set type",
                OM__access_name(&a));
  // A member the store rule refuses is refused before a holder or a set is made for it.
  if (member != nullptr) OM__check_pointer_store(a.object, a.attribute, member);
  Field f;
  f.object = a.object;
  f.record = a.attribute;
  if (!a.optional) {
    f.holding = a.object;
    f.field = (OM_link_set_vla_s**)((char*)a.object + a.attribute->offset);
    return f;
  }
  OM_object_s* holder = OM__access_present_holder(&a, OM__access_holder(&a, create));
  OM__access_check_holder_class(&a, holder);
  f.holding = holder;
  f.field =
      (OM_link_set_vla_s**)((char*)holder + OM__opt_att_value_offset((OM_opt_att_value_s*)holder));
  return f;
}

const char* attribute_name(int attribute_id) { return OM_ask_attribute_name(attribute_id); }

OM_link_set_vla_s* set_in(OM_link_set_vla_s* const* field) {
  OM_link_set_vla_s* set = nullptr;
  std::memcpy(&set, field, sizeof set);
  return set;
}

void store_field(OM_object_s* holding, OM_link_set_vla_s** field, OM_link_set_vla_s* set) {
  OM__log_if_unlogged(holding);
  std::memcpy(field, &set, sizeof set);
}

bool is_member_value(const void* value) {
  return value != nullptr && value != (const void*)OM_ask_tombstone();
}

// The probe sequence of an address in a set of n slots.
struct Probe {
  uint32_t mask, slot, step;
  Probe(const void* member, int n) {
    const uint32_t h = MACH_hash_address_unbounded(member);
    mask = (uint32_t)n - 1u;
    slot = h & mask;
    step = ((h / (uint32_t)n) & mask) | 1u;
  }
  void next() { slot = (slot + step) & mask; }
};

// Transient copies of the slots, freed however a rebuild ends.
class SlotCopy {
 public:
  explicit SlotCopy(const OM_link_set_vla_s* set) : n_(set->number_of_elements) {
    if (n_ > 0) {
      values_ = (OM_object_s**)SM_alloc((size_t)n_ * sizeof(OM_object_s*));
      std::memcpy(values_, set->values, (size_t)n_ * sizeof(OM_object_s*));
    }
  }
  ~SlotCopy() {
    if (values_ != nullptr) SM_free(values_);
  }
  SlotCopy(const SlotCopy&) = delete;
  SlotCopy& operator=(const SlotCopy&) = delete;
  int size() const { return n_; }
  OM_object_s* operator[](int i) const { return values_[i]; }

 private:
  int n_;
  OM_object_s** values_ = nullptr;
};

bool null_or_tombstone_refused(const void* member) {
  if (member == nullptr) {
    ERROR_assertion_failed(ERROR_line, "referenced_object != NULL");
    return true;
  }
  if (member == (const void*)OM_ask_tombstone()) {
    ERROR_assertion_failed(ERROR_line, "referenced_object != TOMBSTONE");
    return true;
  }
  return false;
}

// Clears the slot through the store rule: the member's back pointer, stub reference and owner
// link go with it.
void release_slot(OM_link_set_vla_s* set, int slot, const OM_attribute_s* record) {
  OM__store_pointer((OM_object_s*)set, OM__link_set_slot_offset(slot), record, nullptr, true);
}

}  // namespace

// ---- Fields and sets ----

OM_link_set_vla_s** OM__ask_link_set_field(void* object, int attribute_id,
                                           const OM_attribute_s** record, bool create) {
  Field f = find_field(object, attribute_id, create);
  if (record != nullptr) *record = f.record;
  return f.field;
}

OM_link_set_vla_s* OM__create_link_set(int n, OM_object_s* owner) {
  if (n <= 0) ERROR_assertion_failed(ERROR_line, "size > 0");
  if (n <= 0) n = kFirstSlots;
  auto* set = (OM_link_set_vla_s*)OM__create_vla(OM_link_set_vla_c, n);
  set->reference_vla_owner = owner;
  set->size = 0;
  set->n_deleted_entries = 0;
  std::memset((void*)set->values, 0, (size_t)n * sizeof(OM_object_s*));
  return set;
}

int OM__index_in_link_set(const OM_link_set_vla_s* set, const void* member) {
  if (set == nullptr || !is_member_value(member)) return -1;
  const int n = set->number_of_elements;
  if (n <= 0) return -1;
  Probe p(member, n);
  // An unhashed set may have no empty slot: the probes stop after every slot.
  for (int k = 0; k < n; ++k, p.next()) {
    const OM_object_s* value = set->values[p.slot];
    if (value == member) return (int)p.slot;
    if (value == nullptr) return -1;
  }
  return -1;
}

int OM__insert_in_link_set(OM_link_set_vla_s* set, const OM_attribute_s* record, void* member) {
  const int n = set->number_of_elements;
  const void* tombstone = OM_ask_tombstone();
  Probe p(member, n);
  const uint32_t first = p.slot;
  int reuse = -1;
  for (;;) {
    const OM_object_s* value = set->values[p.slot];
    if (value == nullptr) break;
    if (value == tombstone) {
      if (reuse < 0) reuse = (int)p.slot;
    } else if (value == member) {
      return OM_ALREADY_IN_LINK_SET;
    }
    p.next();
    if (p.slot == first) ERROR_internal(ERROR_line, "Failed to find empty slot!!!");
  }
  const int slot = reuse >= 0 ? reuse : (int)p.slot;
  // The store comes first: a store the rule refuses leaves the set as it was. Storing over the
  // tombstone releases nothing.
  if (record != nullptr) {
    OM__store_pointer((OM_object_s*)set, OM__link_set_slot_offset(slot), record, member, true);
  } else {
    OM__log_if_unlogged((OM_object_s*)set);
    set->values[slot] = (OM_object_s*)member;
  }
  OM__log_if_unlogged((OM_object_s*)set);
  if (reuse >= 0) --set->n_deleted_entries;
  ++set->size;
  return slot;
}

void OM__resize_link_set(OM_object_s* owner, OM_object_s* holding, OM_link_set_vla_s** field,
                         int request) {
  OM_link_set_vla_s* old = set_in(field);
  if (request < old->size + 1) request = old->size + 1;
  int n = kFirstSlots;
  while (n < request) {
    if (n > INT32_MAX / 2)
      ERROR_raise(ERROR_line, OM__code_bad_vla_args, "Link set of %d members is too large",
                  old->size);
    n *= 2;
  }
  SlotCopy copy(old);
  OM__log_if_unlogged(holding);
  OM_link_set_vla_s* set = OM__create_link_set(n, owner);
  store_field(holding, field, set);
  // A stub member's reference names the set and the slot; it moves with the member, so that
  // it neither names the freed set nor is dropped with it.
  bool moved_stub = false;
  for (int i = 0; i < copy.size(); ++i) {
    OM_object_s* member = copy[i];
    if (!is_member_value(member)) continue;
    const int slot = OM__insert_in_link_set(set, nullptr, member);
    if (slot == OM_ALREADY_IN_LINK_SET) continue;
    if (OM__is_stub(member)) {
      OM__fixup_stub_reference((OM_stub_s*)member, (OM_object_s*)old, OM__link_set_slot_offset(i),
                               (OM_object_s*)set, OM__link_set_slot_offset(slot));
      moved_stub = true;
    }
  }
  if (moved_stub) {
    OM__log_if_unlogged((OM_object_s*)set);
    set->om_flags |= OM_has_stub_references_flag;
  }
  // The old set keeps no references of its own now: its deletion must not drop the moved ones.
  if ((old->om_flags & OM_has_stub_references_flag) != 0) {
    OM__log_if_unlogged((OM_object_s*)old);
    old->om_flags &= (uint16_t)~OM_has_stub_references_flag;
  }
  OM_delete_object(old);
}

void OM__rehash_link_set(OM_link_set_vla_s* set) {
  SlotCopy copy(set);
  OM__log_if_unlogged((OM_object_s*)set);
  set->size = 0;
  set->n_deleted_entries = 0;
  std::memset((void*)set->values, 0, (size_t)copy.size() * sizeof(OM_object_s*));
  for (int i = 0; i < copy.size(); ++i) {
    OM_object_s* member = copy[i];
    if (!is_member_value(member)) continue;
    const int slot = OM__insert_in_link_set(set, nullptr, member);
    if (slot == OM_ALREADY_IN_LINK_SET) {
      ERROR_assertion_failed(ERROR_line, "index != OM_ALREADY_IN_LINK_SET");
      // The slot that held the second copy is gone: so is its reference.
      if (OM__is_stub(member))
        OM__delete_stub_reference_from((OM_stub_s*)member, (OM_object_s*)set,
                                       OM__link_set_slot_offset(i));
      continue;
    }
    if (slot != i && OM__is_stub(member))
      OM__fixup_stub_reference((OM_stub_s*)member, (OM_object_s*)set, OM__link_set_slot_offset(i),
                               (OM_object_s*)set, OM__link_set_slot_offset(slot));
  }
}

void OM__mark_link_set_unhashed(OM_link_set_vla_s* set) {
  OM__log_if_unlogged((OM_object_s*)set);
  set->size = set->number_of_elements;
  set->n_deleted_entries = set->number_of_elements;
}

// ---- Replacing members ----

void OM__replace_link_at_index(OM_link_set_vla_s* set, int i, void* old_member, void* new_member) {
  if (is_member_value(old_member)) {
    // The slot that holds old is replaced even where old's hash does not lead to it (a member
    // written over in place): leaving it would keep a member the caller is about to free.
    // Without old in slot i there is nothing to replace, and nothing is written.
    const bool in_slot = i >= 0 && i < set->number_of_elements && set->values[i] == old_member;
    if (!in_slot && i != OM__index_in_link_set(set, old_member)) {
      ERROR_assertion_failed(ERROR_line,
                             "old_index == OM__index_in_link_set(link_set, old_object)");
      return;
    }
    OM__log_if_unlogged((OM_object_s*)set);
    set->values[i] = (OM_object_s*)OM_ask_tombstone();
    ++set->n_deleted_entries;
    --set->size;
  }
  // A null member would count as one; it removes, as the tombstone does.
  if (!is_member_value(new_member)) return;
  if (set->number_of_elements <= set->n_deleted_entries + 1 + set->size) OM__rehash_link_set(set);
  OM__insert_in_link_set(set, nullptr, new_member);
}

void OM__replace_link(void* object, int attribute_id, void* old_member, void* new_member) {
  Field f = find_field(object, attribute_id, false);
  OM_link_set_vla_s* set = set_in(f.field);
  const int i = OM__index_in_link_set(set, old_member);
  // Without old's slot there is nothing to replace: nothing is written.
  if (set == nullptr || (i < 0 && is_member_value(old_member))) {
    ERROR_assertion_failed(ERROR_line, "old_index == OM__index_in_link_set(link_set, old_object)");
    return;
  }
  OM__replace_link_at_index(set, i, old_member, new_member);
}

void OM__replace_link_in_slot(OM_link_set_vla_s* set, OM_object_s** slot, void* new_member) {
  OM_object_s** first = set->values;
  if (slot < first || slot >= first + set->number_of_elements) {
    ERROR_assertion_failed(ERROR_line,
                           "old_object_p >= &OM_ask_vla_nth(link_set, 0) && old_object_p < "
                           "&OM_ask_vla_nth(link_set, OM_ask_vla_length(link_set))");
    return;
  }
  if (set->size == set->number_of_elements) {
    if (set->n_deleted_entries != set->size)
      ERROR_assertion_failed(ERROR_line, "link_set->n_deleted_entries == link_set->size");
    OM__log_if_unlogged((OM_object_s*)set);
    *slot = (OM_object_s*)new_member;
    return;
  }
  OM__replace_link_at_index(set, (int)(slot - first), *slot, new_member);
}

int OM__link_set_stub_offset(OM_object_s* object, int offset, OM_stub_s* stub) {
  if (object == nullptr || !OM__is_of_class(object, OM_link_set_vla_c)) return offset;
  auto* set = (OM_link_set_vla_s*)object;
  const int first = OM__link_set_slot_offset(0);
  const int n = set->number_of_elements;
  if (offset < first || (offset - first) % (int)sizeof(OM_object_s*) != 0) return offset;
  const int i = (offset - first) / (int)sizeof(OM_object_s*);
  // A set just read is placed by the rehash after the read, which moves the references too.
  if (i >= n || set->size == n) return offset;
  // A stub written straight into the member's slot would sit where its hash does not lead, and
  // one written into a slot that the set has already moved it from would be held twice.
  if (OM__index_in_link_set(set, stub) < 0) OM__replace_link_in_slot(set, &set->values[i], stub);
  const int j = OM__index_in_link_set(set, stub);
  return j >= 0 ? OM__link_set_slot_offset(j) : offset;
}

// ---- The operations ----

namespace {

// The field's set, made when there is none.
OM_link_set_vla_s* made_set(const Field& f) {
  OM_link_set_vla_s* set = set_in(f.field);
  if (set == nullptr) {
    set = OM__create_link_set(kFirstSlots, f.object);
    store_field(f.holding, f.field, set);
  }
  return set;
}

// The field's set, grown first when one more member would fill it past 80 percent.
OM_link_set_vla_s* set_with_room(const Field& f) {
  OM_link_set_vla_s* set = made_set(f);
  if ((int64_t)(set->n_deleted_entries + (int64_t)set->size + 1) * 100 / set->number_of_elements >
      80) {
    OM__resize_link_set(f.object, f.holding, f.field, 2 * set->size - 1);
    set = set_in(f.field);
  }
  return set;
}

}  // namespace

bool OM_add_link(void* object, int attribute_id, void* member) {
  Field f = find_field(object, attribute_id, true, member);
  made_set(f);
  // A null or tombstone member would be counted and never found again.
  if (null_or_tombstone_refused(member)) return false;
  return OM__insert_in_link_set(set_with_room(f), f.record, member) != OM_ALREADY_IN_LINK_SET;
}

bool OM__add_stub_link(void* object, int attribute_id, OM_stub_s* stub) {
  Field f = find_field(object, attribute_id, true);
  if (OM__index_in_link_set(set_in(f.field), stub) >= 0) return false;
  OM_link_set_vla_s* set = set_with_room(f);
  const int slot = OM__insert_in_link_set(set, nullptr, stub);
  OM__create_stub_reference((OM_object_s*)set, OM__link_set_slot_offset(slot), stub, 0, f.record,
                            nullptr, false);
  // A stub member of a Two-Way set has its back pointer, as one stored through typed access does:
  // the resolution takes it away when it puts the object read in the stub's place.
  if ((f.record->properties & OM_two_way_property) != 0)
    BPM__add_reference(OM__back_pointer_owner((OM_object_s*)set), (OM_object_s*)stub, f.record);
  return true;
}

bool OM_remove_link(void* object, int attribute_id, void* member) {
  Field f = find_field(object, attribute_id, false);
  OM_link_set_vla_s* set = set_in(f.field);
  const int slot = OM__index_in_link_set(set, member);
  if (slot < 0) return false;
  release_slot(set, slot, f.record);
  OM__log_if_unlogged((OM_object_s*)set);
  set->values[slot] = (OM_object_s*)OM_ask_tombstone();
  ++set->n_deleted_entries;
  --set->size;
  if (set->size < set->n_deleted_entries)
    OM__resize_link_set(f.object, f.holding, f.field, (3 * set->size) / 2);
  return true;
}

bool OM_has_link(void* object, int attribute_id, const void* member) {
  Field f = find_field(object, attribute_id, false);
  return OM__index_in_link_set(set_in(f.field), member) >= 0;
}

int OM_ask_link_count(void* object, int attribute_id) {
  Field f = find_field(object, attribute_id, false);
  const OM_link_set_vla_s* set = set_in(f.field);
  return set != nullptr ? set->size : 0;
}

int OM_ask_links(void* object, int attribute_id, OM_object_s*** members) {
  Field f = find_field(object, attribute_id, false);
  const OM_link_set_vla_s* set = set_in(f.field);
  *members = nullptr;
  if (set == nullptr || set->size <= 0) return 0;
  auto** out = (OM_object_s**)SM_alloc((size_t)set->size * sizeof(OM_object_s*));
  int j = 0;
  for (int i = 0; i < set->number_of_elements && j < set->size; ++i)
    if (is_member_value(set->values[i])) out[j++] = set->values[i];
  if (j != set->size) {
    // Never hand out entries that were not written.
    for (int k = j; k < set->size; ++k) out[k] = nullptr;
    ERROR_assertion_failed(ERROR_line, "j == link_set->size");
  }
  *members = out;
  return j;
}

OM_object_s* OM_next_link(void* object, int attribute_id, const void* member) {
  Field f = find_field(object, attribute_id, false);
  const OM_link_set_vla_s* set = set_in(f.field);
  if (set == nullptr) {
    if (member != nullptr) ERROR_assertion_failed(ERROR_line, "current_object == NULL");
    return nullptr;
  }
  int i = 0;
  if (member != nullptr) {
    const int slot = OM__index_in_link_set(set, member);
    if (slot < 0)
      ERROR_internal(ERROR_line, "Did not find &%p in link_set %s of object &%p", member,
                     attribute_name(attribute_id), object);
    i = slot + 1;
  }
  for (; i < set->number_of_elements; ++i)
    if (is_member_value(set->values[i])) return set->values[i];
  return nullptr;
}

bool OM_for_all_links(void* object, int attribute_id, OM_link_apply_fn_t fn, void* data) {
  Field f = find_field(object, attribute_id, false);
  // The set is asked again after each call: the function may change it, and a rebuild frees the
  // set it was called from.
  for (int i = 0;; ++i) {
    const OM_link_set_vla_s* set = set_in(f.field);
    if (set == nullptr || i >= set->number_of_elements) return false;
    OM_object_s* member = set->values[i];
    if (is_member_value(member) && fn(member, data)) return true;
  }
}

void OM__remove_links_in_field(OM_object_s* holding, OM_link_set_vla_s** field,
                               const OM_attribute_s* record) {
  OM_link_set_vla_s* set = set_in(field);
  if (set == nullptr) return;
  for (int i = 0; i < set->number_of_elements; ++i)
    if (set->values[i] != nullptr) release_slot(set, i, record);
  OM_delete_object(set);
  store_field(holding, field, nullptr);
}

void OM_remove_all_links(void* object, int attribute_id) {
  Field f = find_field(object, attribute_id, false);
  OM__remove_links_in_field(f.holding, f.field, f.record);
}

// ---- The check ----

OM_check_status_t OM__check_link_set(const OM_link_set_vla_s* set, OM_check_control_s* control) {
  OM_check_status_t status = 0;
  auto finding = [&]() {
    status = 3;
    OM_set_check_status(control, 3);
  };
  const int n = set->number_of_elements;
  const void* tombstone = OM_ask_tombstone();
  int empty = 0, deleted = 0, members = 0;
  for (int i = 0; i < n; ++i) {
    const OM_object_s* member = set->values[i];
    if (member == nullptr) {
      ++empty;
      continue;
    }
    if (member == tombstone) {
      ++deleted;
      continue;
    }
    ++members;
    Probe p(member, n);
    int k = 0;
    for (; k < n; ++k, p.next()) {
      const OM_object_s* value = set->values[p.slot];
      if (value == nullptr) {
        finding();
        OM_check_message(control, "link_set &%p failed to refind slot %u", (const void*)set,
                         (unsigned)i);
        break;
      }
      if (value == member) {
        if ((int)p.slot != i) {
          finding();
          OM_check_message(control, "link_set &%p refind item %p at slot %u not %u",
                           (const void*)set, (const void*)member, p.slot, (unsigned)i);
        }
        break;
      }
    }
    if (k == n) {
      finding();
      OM_check_message(control, "link_set &%p is full!", (const void*)set);
    }
  }
  if (empty == 0) {
    finding();
    OM_check_message(control, "link_set &%p has no empty cell", (const void*)set);
  }
  if (members != set->size) {
    finding();
    OM_check_message(control, "link_set &%p size is wrong %u %d", (const void*)set,
                     (unsigned)members, set->size);
  }
  if (deleted != set->n_deleted_entries) {
    finding();
    OM_check_message(control, "link_set &%p count is wrong %d %d", (const void*)set, deleted,
                     set->n_deleted_entries);
  }
  return status;
}
