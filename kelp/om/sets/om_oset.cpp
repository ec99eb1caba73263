// Calls on any set through its method slots, set iterators, the identity functions, and the
// ordered set: an open-addressing table of object addresses with deletion marks.

#include "kelp/om/sets/om_oset.h"

#include <cstddef>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_access_hooks.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/methods/om_descriptor.h"
#include "kelp/om/methods/om_methodic.h"
#include "kelp/om/refs/om_stub_private.h"
#include "kelp/om/sets/om_set_private.h"
#include "kelp/sm/sm.h"
#include "kelp/str/str.h"

namespace {

constexpr int kCodeModifiedSet = 580093;
constexpr int kCodeNotInOset = 580135;
// It must be a power of two, because Probe turns a hash into a slot by masking with the slot count
// less one.
constexpr int kMinSpace = 16;

// ---- Method slots ----

const char* class_name_of(const void* object) {
  // The lookup can yield no class; the question mark then lets the error message in method still
  // be built.
  const OM_class_s* klass = OM__live_class(((const OM_object_s*)object)->isa);
  return klass != nullptr ? OM__class_name(klass) : "?";
}

// A set made without its descriptor (the name tables are made before the classes have method
// tables) answers through its class's.
template <typename Fn>
Fn method(const OM_set_s* set, int slot, const char* what) {
  // The caller names the signature through Fn and nothing checks it against the function in the
  // slot, so each wrapper's type must match what the descriptors store there.
  const OM_method_descriptor_s* d = set->om_method_descriptor;
  if (d == nullptr && OM__live_class(set->isa) != nullptr) d = OM_ask_class_descriptor(set->isa);
  // Slots are numbered from the start of the descriptor and its size is in bytes. With 8-byte
  // pointers, slot 5 begins at byte 40 and needs a descriptor of at least 48 bytes; a shorter one
  // counts as lacking the method.
  const size_t offset = (size_t)slot * sizeof(void*);
  OM_function_fn_t fn = nullptr;
  if (d != nullptr && offset + sizeof(void*) <= d->size)
    fn = d->methods[slot - OM_public_descriptor_first_slot];
  if (fn == nullptr)
    ERROR_internal(ERROR_line, "%s &%p has no %s method in slot %d", class_name_of(set),
                   (const void*)set, what, slot);
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)(void)>(fn));
}

}  // namespace

OM_object_s* OM_lookup_in_set(OM_set_s* set, const void* key) {
  return method<OM_object_s* (*)(OM_set_s*, const void*)>(set, OM_set_lookup_slot, "lookup")(
      set, key);
}

OM_object_s* OM_insert_into_set(OM_set_s* set, OM_object_s* object) {
  return method<OM_object_s* (*)(OM_set_s*, OM_object_s*)>(set, OM_set_insert_slot, "insert")(
      set, object);
}

bool OM_is_member_of_set(OM_set_s* set, const OM_object_s* object) {
  return method<bool (*)(OM_set_s*, const OM_object_s*)>(set, OM_set_contains_slot, "contains")(
      set, object);
}

bool OM_delete_from_set(OM_set_s* set, OM_object_s* object) {
  return method<bool (*)(OM_set_s*, OM_object_s*)>(set, OM_set_remove_slot, "remove")(set, object);
}

bool OM_for_all_in_set(OM_set_s* set, OM_set_apply_fn_t fn, void* data) {
  return method<bool (*)(OM_set_s*, OM_set_apply_fn_t, void*)>(set, OM_set_apply_to_all_slot,
                                                               "apply_to_all")(set, fn, data);
}

int OM_sizeof_set(OM_set_s* set) {
  return method<int (*)(OM_set_s*)>(set, OM_set_sizeof_slot, "sizeof")(set);
}

void OM_delete_all_from_set(OM_set_s* set) {
  method<void (*)(OM_set_s*)>(set, OM_set_remove_all_slot, "remove_all")(set);
}

OM_object_s* OM_next_member_of_set_obj(OM_set_s* set, const OM_object_s* object) {
  return method<OM_object_s* (*)(OM_set_s*, const OM_object_s*)>(set, OM_set_next_member_slot,
                                                                 "next_member")(set, object);
}

void OM_flatten_set(OM_set_s* set, int* count, OM_object_s*** members) {
  *count = method<int (*)(OM_set_s*, OM_object_s***)>(set, OM_set_flatten_slot, "flatten")(
      set, members);
}

OM_set_iterator_s* OM_create_set_iterator(OM_set_s* set) {
  return method<OM_set_iterator_s* (*)(OM_set_s*)>(set, OM_set_create_iterator_slot,
                                                   "create_iterator")(set);
}

OM_object_s* OM_next_member_of_set(OM_set_iterator_s* iterator) {
  // The size remembered in the iterator is compared with the set's present size before the
  // iterator's position is used.
  if (iterator->set->size != iterator->size)
    ERROR_raise(ERROR_line, kCodeModifiedSet, "An iterator has been used on a modified set\n");
  // Read before next_fn runs, since that call moves the iterator on. A null current member marks
  // the end, and next_fn is then not called again.
  OM_object_s* current = iterator->current;
  if (current == nullptr) return nullptr;
  iterator->next_fn(iterator);
  return current;
}

void OM_delete_set_iterator(OM_set_iterator_s* iterator) {
  if (iterator == nullptr) return;
  // free_fn releases only what hangs off the iterator; the iterator itself is freed on the next
  // line, so free_fn must not free it.
  if (iterator->free_fn != nullptr) iterator->free_fn(iterator);
  SM_free(iterator);
}

namespace {
// Returns true to stop the walk at the first member that the other set lacks.
bool not_in(OM_object_s* member, void* other) {
  return !OM_is_member_of_set((OM_set_s*)other, member);
}
}  // namespace

bool OM_are_sets_identical(OM_set_s* a, OM_set_s* b) {
  if (OM_sizeof_set(a) != OM_sizeof_set(b)) return false;
  // With equal sizes and no duplicates, finding every member of a in b is enough; b need not be
  // walked as well.
  return !OM_for_all_in_set(a, not_in, b);
}

int OM_set_compare_identity(const void* a, const void* b) {
  // Compared rather than subtracted, because the difference of two addresses may not fit in an
  // int.
  const auto x = (uintptr_t)a;
  const auto y = (uintptr_t)b;
  return x < y ? -1 : (x > y ? 1 : 0);
}

int OM_set_lookup_identity(const void* a, const void* b) { return OM_set_compare_identity(a, b); }

void OM__declare_set_functions(void) {
  const auto fn = [](auto f) { return (OM_function_fn_t)(void (*)(void))f; };
  OM__declare_family_function("OM_hash_identity", fn(OM_hash_identity), OM__family_identity_sets,
                              OM__role_key_hash);
  // The same function serves both hash roles: in an identity set the key is the object's own
  // address, so key and object must hash alike.
  OM__declare_family_function("OM_hash_identity", fn(OM_hash_identity), OM__family_identity_sets,
                              OM__role_object_hash);
  OM__declare_family_function("OM_set_compare_identity", fn(OM_set_compare_identity),
                              OM__family_identity_sets, OM__role_object_compare);
  OM__declare_family_function("OM_set_lookup_identity", fn(OM_set_lookup_identity),
                              OM__family_identity_sets, OM__role_lookup_compare);
}

// ---- Ordered sets ----

namespace {

// Must come before the write it covers. The oset and its table are separate objects, so a change
// to both needs a call for each.
void log(void* object) { OM__log_if_unlogged((OM_object_s*)object); }

void assert_that(bool holds, const char* text) {
  if (MACH__checking_level > 0 && !holds) ERROR_assertion_failed(ERROR_line, "%s", text);
}

void assert_oset(const OM_oset_s* oset) {
  // Leaves before the conditions are evaluated, so with checking off the oset's class is not even
  // read.
  if (MACH__checking_level <= 0) return;
  assert_that(oset != nullptr, "oset != NULL");
  assert_that(oset->isa == OM_oset_c, "OM_ask_object_class(oset) == OM_oset_c");
}

void assert_candidate(const OM_oset_s* oset, const OM_object_s* object) {
  if (MACH__checking_level <= 0) return;
  assert_that((const void*)object != (const void*)oset, "object != (OM_object_pc_t) oset");
  assert_that(!OM_is_tombstone(object), "object != TOMBSTONE");
}

bool is_member_slot(const OM_object_s* slot) { return slot != nullptr && !OM_is_tombstone(slot); }

int space_of(const OM_oset_s* oset) { return oset->table_object->number_of_elements; }

// Walks the slots an object may occupy. With 16 slots and a hash of 1000, the first slot is 1000 &
// 15 = 8 and the step is (62 & 15) | 1 = 15, giving slots 8, 7, 6 and so on. The odd step shares
// no factor with the power-of-two slot count, so that many steps reach every slot once. Insertion,
// search and rebuild must all use this same sequence.
struct Probe {
  uint32_t slot, step, mask;
  Probe(const void* object, int space) {
    const uint32_t h = MACH_hash_address_unbounded(object);
    mask = (uint32_t)space - 1;
    slot = h & mask;
    step = ((h / (uint32_t)space) & mask) | 1u;
  }
  void next() { slot = (slot + step) & mask; }
};

// The slot that holds the object, -1 when an empty slot comes first. The tombstone marks deleted
// slots and is never a member, so it is found nowhere.
int find(const OM_oset_s* oset, const OM_object_s* object) {
  if (OM_is_tombstone(object)) return -1;
  const int space = space_of(oset);
  Probe p(object, space);
  // The bound ends the search even when no slot is empty. Deletion marks are passed over, since
  // the object may lie beyond one.
  for (int i = 0; i < space; ++i, p.next()) {
    const auto* held = (const OM_object_s*)oset->table_object->values[p.slot];
    // Tested before the comparison, so a null object is reported as absent rather than matched to
    // an empty slot.
    if (held == nullptr) return -1;
    if (held == object) return (int)p.slot;
  }
  return -1;
}

OM_pointer_vla_s* new_table(OM_oset_s* oset, int space) {
  auto* table = (OM_pointer_vla_s*)OM__create_simple_vla(OM_pointer_type, space);
  table->reference_vla_owner = (OM_object_s*)oset;
  return table;
}

// Stub references are identified by the byte offset of the slot within the table object, not by
// the slot's index.
int member_offset(int slot) {
  return (int)(offsetof(OM_pointer_vla_s, values) + sizeof(void*) * (size_t)slot);
}

// Whether the slot's member is a stub whose reference names that slot.
bool has_stub_reference(const OM_pointer_vla_s* table, int slot, const OM_object_s* member) {
  return (table->om_flags & OM_has_stub_references_flag) != 0 && OM__is_stub(member) &&
         OM__ask_stub_reference((const OM_stub_s*)member, table, member_offset(slot)) != nullptr;
}

// A member that leaves its slot leaves its stub reference too, or the stub's resolution would
// write the object read into the slot again.
void drop_stub_reference(OM_pointer_vla_s* table, int slot) {
  auto* member = (OM_object_s*)table->values[slot];
  if (has_stub_reference(table, slot, member))
    OM__delete_stub_reference_from((OM_stub_s*)member, (OM_object_s*)table, member_offset(slot));
}

// Puts a member into the first free slot of its probe; the caller has made room. A stub member
// whose reference named its slot in the table `from` takes the reference to its new slot.
void place(OM_oset_s* oset, OM_object_s* member, OM_pointer_vla_s* from, int from_slot) {
  // Expects a table holding no deletion marks and no copy of the member: a mark would be taken for
  // an occupied slot, and duplicates are not looked for. That is also why size and count rise
  // together here.
  Probe p(member, space_of(oset));
  while (oset->table_object->values[p.slot] != nullptr) p.next();
  oset->table_object->values[p.slot] = member;
  ++oset->size;
  ++oset->count;
  if (has_stub_reference(from, from_slot, member))
    OM__fixup_stub_reference((OM_stub_s*)member, (OM_object_s*)from, member_offset(from_slot),
                             (OM_object_s*)oset->table_object, member_offset((int)p.slot));
}

// Moves the live members to a new table of at least the requested slots and leaves the deletion
// marks behind, so the new table may be larger, smaller or the same size. With 12 members a
// request of 23 gives 32 slots; with 6 members and 6 marks a request of 11 gives 16 again, now
// with 6 used.
void resize(OM_oset_s* oset, int64_t requested) {
  // At least one slot more than the members, so an empty slot remains to end a probe. This also
  // absorbs the request of -1 made when the last member is removed.
  int64_t wanted = requested > (int64_t)oset->size + 1 ? requested : (int64_t)oset->size + 1;
  int64_t space = kMinSpace;
  while (space < wanted) space *= 2;
  // The largest slot count that passes is 536870912; the loop runs in 64 bits, so doubling beyond
  // an int is caught here instead of wrapping.
  if (space > INT32_MAX / 2)
    ERROR_raise(ERROR_line, OM__code_out_of_space, "Ordered set of %lld slots is beyond the heap",
                (long long)wanted);
  OM_pointer_vla_s* old_table = oset->table_object;
  const int old_space = old_table->number_of_elements;
  auto** old = (OM_object_s**)SM_alloc(sizeof(OM_object_s*) * (size_t)old_space);
  std::memcpy(old, old_table->values, sizeof(OM_object_s*) * (size_t)old_space);
  try {
    log(oset);
    oset->table_object = new_table(oset, (int)space);
    // Both counters restart at zero because place counts each member again as it goes in.
    oset->size = 0;
    oset->count = 0;
    // The old table goes only once its stub members' references name the new one: a reference
    // left on it would have the stub's resolution write into freed storage.
    for (int i = 0; i < old_space; ++i)
      if (is_member_slot(old[i])) place(oset, old[i], old_table, i);
    OM__delete_member_array(old_table);
  } catch (...) {
    SM_free(old);
    throw;
  }
  SM_free(old);
}

}  // namespace

OM_oset_s* OM_create_oset(void) {
  auto* oset = (OM_oset_s*)OM_create_object(OM_oset_c);
  oset->subobject_owner = nullptr;
  oset->size = 0;
  oset->count = 0;
  // Every operation reads the slot count through the table, so an oset needs one from the start,
  // even when empty.
  oset->table_object = new_table(oset, kMinSpace);
  return oset;
}

bool OM_is_member_of_oset(OM_oset_s* oset, const OM_object_s* object) {
  assert_oset(oset);
  assert_candidate(oset, object);
  return find(oset, object) >= 0;
}

bool OM_insert_into_oset(OM_oset_s* oset, OM_object_s* object) {
  assert_oset(oset);
  assert_that(object != nullptr, "object != NULL");
  assert_candidate(oset, object);
  // In 64 bits: a 32-bit product wraps above about 21 million slots and the table would never
  // grow again.
  if (((int64_t)oset->count + 1) * 100 / space_of(oset) > 80)
    resize(oset, (int64_t)oset->size * 2 - 1);
  const int space = space_of(oset);
  Probe p(object, space);
  int tombstone = -1;
  int empty = -1;
  for (int i = 0; i < space; ++i, p.next()) {
    const auto* held = (const OM_object_s*)oset->table_object->values[p.slot];
    if (held == nullptr) {
      empty = (int)p.slot;
      break;
    }
    if (held == object) return false;
    // Only the first mark is remembered, and the probe goes on to an empty slot, because the
    // object may already sit further along.
    if (tombstone < 0 && OM_is_tombstone(held)) tombstone = (int)p.slot;
  }
  // Logged only once the object is known to be new, and after any resize, so the table logged is
  // the one about to be written.
  log(oset);
  log(oset->table_object);
  if (tombstone >= 0) {
    // count covers members and deletion marks alike, so reusing a marked slot leaves it unchanged
    // and only size grows.
    oset->table_object->values[tombstone] = object;
  } else {
    if (empty < 0) ERROR_internal(ERROR_line, "Ordered set &%p has no free slot", (void*)oset);
    oset->table_object->values[empty] = object;
    ++oset->count;
  }
  ++oset->size;
  return true;
}

bool OM_delete_from_oset(OM_oset_s* oset, OM_object_s* object) {
  assert_oset(oset);
  const int slot = find(oset, object);
  if (slot < 0) return false;
  log(oset);
  log(oset->table_object);
  // Must precede the overwrite, since the member is read from its slot to find its stub reference.
  drop_stub_reference(oset->table_object, slot);
  // A mark rather than null: an empty slot would end the probes of members that were placed past
  // this one, and they could no longer be found.
  oset->table_object->values[slot] = OM_ask_tombstone();
  --oset->size;
  // count still includes the new mark. With 5 members and 5 marks, a removal leaves size 4 and
  // count 10; 10 > 8 asks for 7 slots and gets the minimum of 16. Removing the last member always
  // rebuilds.
  if (oset->count > 2 * oset->size) resize(oset, (int64_t)oset->size * 2 - 1);
  return true;
}

void OM_delete_all_from_oset(OM_oset_s* oset) {
  assert_oset(oset);
  log(oset);
  log(oset->table_object);
  // The references are dropped while the slots still hold their members; after the memset they
  // could not be traced.
  for (int i = 0; i < space_of(oset); ++i) drop_stub_reference(oset->table_object, i);
  std::memset(oset->table_object->values, 0, sizeof(void*) * (size_t)space_of(oset));
  // Cleared before the resize, which would otherwise make room for the old number of members.
  oset->size = 0;
  oset->count = 0;
  resize(oset, kMinSpace);
}

// Visits members in slot order, which follows from their addresses and not from the order of
// insertion, and returns true as soon as fn does. fn should not insert or delete, as a rebuild
// would move members among the slots during the walk.
bool OM_for_all_in_oset(OM_oset_s* oset, OM_set_apply_fn_t fn, void* data) {
  assert_oset(oset);
  for (int i = 0; i < space_of(oset); ++i) {
    auto* held = (OM_object_s*)oset->table_object->values[i];
    if (is_member_slot(held) && fn(held, data)) return true;
  }
  return false;
}

int OM_sizeof_oset(OM_oset_s* oset) {
  assert_oset(oset);
  return oset->size;
}

// An empty set yields a count of zero and a null array. Otherwise the array comes from SM_alloc
// and passes to the caller; both outputs are filled in only after the checks pass.
void OM_flatten_oset(OM_oset_s* oset, int* count, OM_object_s*** members) {
  assert_oset(oset);
  const int size = oset->size;
  *count = 0;
  *members = nullptr;
  if (size <= 0) return;
  auto** out = (OM_object_s**)SM_alloc(sizeof(OM_object_s*) * (size_t)size);
  int j = 0;
  for (int i = 0; i < space_of(oset); ++i) {
    auto* held = (OM_object_s*)oset->table_object->values[i];
    if (!is_member_slot(held)) continue;
    // Checked before the write, so a size that is too small raises an error instead of running
    // past the array.
    if (j == size) {
      SM_free(out);
      ERROR_internal(ERROR_line, "Ordered set &%p holds more than its %d members", (void*)oset,
                     size);
    }
    out[j++] = held;
  }
  if (MACH__checking_level > 0 && j != size) {
    SM_free(out);
    ERROR_assertion_failed(ERROR_line, "%s", "j == oset->size");
  }
  *count = j;
  *members = out;
}

// Null starts the walk, and passing each returned member back continues it until null comes back.
// The position is found again by probing, so the member passed in must still be in the set, and a
// rebuild between calls changes the order.
OM_object_s* OM_next_member_of_oset(OM_oset_s* oset, const OM_object_s* object) {
  assert_oset(oset);
  int start = 0;
  if (object != nullptr) {
    const int slot = find(oset, object);
    if (slot < 0)
      ERROR_raise(ERROR_line, kCodeNotInOset, "object &%p which should be found in oset &%p is not",
                  (const void*)object, (void*)oset);
    start = slot + 1;
  }
  for (int i = start; i < space_of(oset); ++i) {
    auto* held = (OM_object_s*)oset->table_object->values[i];
    if (is_member_slot(held)) return held;
  }
  return nullptr;
}

// Places the members afresh within the same table. Slots depend on addresses, so members whose
// addresses have changed cannot be found until this is done. Deletion marks vanish, and size and
// count are recomputed from the slots, whatever they held before.
void OM__rehash_oset(OM_oset_s* oset) {
  const int space = space_of(oset);
  auto** old = (OM_object_s**)SM_alloc(sizeof(OM_object_s*) * (size_t)space);
  // The copy is needed because the table is both source and target: it is cleared before the
  // members go back in.
  std::memcpy(old, oset->table_object->values, sizeof(OM_object_s*) * (size_t)space);
  try {
    log(oset);
    log(oset->table_object);
    std::memset(oset->table_object->values, 0, sizeof(void*) * (size_t)space);
    oset->size = 0;
    oset->count = 0;
    // The reader has made the stub members' references before the rebuild runs; each follows
    // its member. The references are keyed by stub, so moving them one at a time in the same
    // table meets no other member's.
    for (int i = 0; i < space; ++i)
      if (is_member_slot(old[i])) place(oset, old[i], oset->table_object, i);
  } catch (...) {
    SM_free(old);
    throw;
  }
  SM_free(old);
}

void OM_rebuild_oset(OM_oset_s* oset) {
  if (MACH__checking_level > 0) {
    assert_that(oset != nullptr, "oset != NULL");
    // Accepts subclasses too, unlike assert_oset, which insists on the exact class.
    assert_that(OM_is_subclass(oset->isa, OM_oset_c),
                "OM_is_subclass(OM_ask_object_class(oset), OM_oset_c)");
  }
  OM__rehash_oset(oset);
}

void OM__check_oset(OM_oset_s* oset, OM_check_control_s* control) {
  const OM_pointer_vla_s* table = oset->table_object;
  // A missing table is treated as having no slots, so it is reported below as having no empty
  // cell.
  const int space = table != nullptr ? table->number_of_elements : 0;
  unsigned members = 0, deleted = 0;
  bool empty = false;
  for (int i = 0; i < space; ++i) {
    const auto* held = (const OM_object_s*)table->values[i];
    if (held == nullptr) {
      empty = true;
    } else if (OM_is_tombstone(held)) {
      ++deleted;
    } else {
      ++members;
      // Catches two kinds of damage: a member cut off from its probe path by an empty slot, and a
      // duplicate, for which find returns the earlier copy's slot.
      if (find(oset, held) != i) {
        OM_check_message(control, "oset &%p failed to refind slot %u", (void*)oset, (unsigned)i);
        OM_set_check_status(control, 3);
      }
    }
  }
  // An empty slot is what lets a search for an absent object stop early, and insertion needs one
  // when no mark can be reused.
  if (!empty) {
    OM_check_message(control, "oset &%p has no empty cell", (void*)oset);
    OM_set_check_status(control, 3);
  }
  if ((int64_t)members != oset->size) {
    OM_check_message(control, "oset &%p size is wrong %u %d", (void*)oset, members, oset->size);
    OM_set_check_status(control, 3);
  }
  // Deletion marks belong in count but not in size, so 5 members and 2 marks must give a size of 5
  // and a count of 7. Mismatches are reported, not repaired.
  if ((int64_t)members + deleted != oset->count) {
    OM_check_message(control, "oset &%p count is wrong %u %u %d", (void*)oset, members, deleted,
                     oset->count);
    OM_set_check_status(control, 3);
  }
}
