// Sets: the abstract OM_set's methods and the two-function hash set, an open-addressing table
// that keeps each member's hash beside it so that a rehash calls no user function.

#include <climits>
#include <cstddef>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_access_hooks.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/heap/om_leak_track_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/methods/om_cascade_private.h"
#include "kelp/om/methods/om_methodic.h"
#include "kelp/om/refs/om_xfer.h"
#include "kelp/om/sets/om_hash_set.h"
#include "kelp/om/sets/om_open_table.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/om/sets/om_set_private.h"
#include "kelp/sm/sm.h"

namespace {

constexpr int kMinSpace = OM__open_min_space;
constexpr int kCodeNoFunction = 580082;
constexpr int kCodeNotInSet = 580135;

// No class check happens here. The cast relies on OM_2hash_set_s beginning with the same fields in
// the same order as OM_set_s, so size is read at the same place through either type.
OM_2hash_set_s* as_2hash(OM_set_s* set) { return (OM_2hash_set_s*)set; }

// Call this before the first write to an object, not after it: an undo brings back the content the
// object had when it was logged.
void log(void* object) { OM__log_if_unlogged((OM_object_s*)object); }

// A hash must pass through here both before it is stored and before it is searched for. A member
// hashing to 1 is stored as 99, and a search for it probes for 99 too. Members that share 99 this
// way are told apart by the compare function.
uint32_t stored_hash(uint32_t h) {
  return h == OM_2hash_empty || h == OM_2hash_deleted ? OM_2hash_substitute : h;
}

int space_for(int64_t wanted) { return OM__open_space_for(wanted); }
uint32_t first_slot(uint32_t h, int space) { return OM__open_first_slot(h, space); }
uint32_t probe_step(uint32_t h, int space) { return OM__open_step(h, space); }

// The pointer half of a function value, looked up by name and stored (logged) when missing.
// The names come from files: a name is taken only when the set's four names all serve one
// family, each in its own place, so that no function meets values of a type it does not know.
// Any other name is as good as unknown.
OM_function_fn_t resolve(OM_2hash_set_s* set, OM_function_s* function) {
  if (function->function != nullptr) return function->function;
  // The order is that of the roles: lookup compare, object compare, key hash, object hash.
  // Swapping two entries would make the family test judge names in the wrong places.
  const char* const names[OM__role_count] = {set->lookup_compare.name, set->object_compare.name,
                                             set->key_hash.name, set->object_hash.name};
  OM_function_fn_t fn = function->name != nullptr && OM__function_families_of(names) != 0
                            ? OM_lookup_function(function->name)
                            : nullptr;
  if (fn == nullptr)
    ERROR_raise(ERROR_line, kCodeNoFunction, "No function \"%s\" found to call",
                function->name != nullptr ? function->name : "(null)");
  // The lookup has succeeded by now, so a failed one leaves the set neither logged nor changed.
  // Later calls return at the first test without looking at names.
  log(set);
  function->function = fn;
  return fn;
}

// The stored pointer has one general type, and the cast gives it the signature it is called with.
// Pass key_hash or object_hash here, and the two compare functions to compare_fn.
OM_set_hash_fn_t hash_fn(OM_2hash_set_s* set, OM_function_s* f) {
  return (OM_set_hash_fn_t)(void (*)(void))resolve(set, f);
}
OM_set_compare_fn_t compare_fn(OM_2hash_set_s* set, OM_function_s* f) {
  return (OM_set_compare_fn_t)(void (*)(void))resolve(set, f);
}

// ---- The two arrays: objects of their classes, sized from their records ----

OM_int_vla_s* new_hash_array(int n) {
  // The callers probe the new array without filling it first, so its elements have to start at 0,
  // which is OM_2hash_empty.
  return (OM_int_vla_s*)OM__create_simple_vla(OM_int_type, n);
}

OM_pointer_vla_s* new_member_array(int n, OM_object_s* owner) {
  auto* v = (OM_pointer_vla_s*)OM__create_simple_vla(OM_pointer_type, n);
  v->reference_vla_owner = owner;
  return v;
}

// The byte count is worked out from the element count in 64 bits and then narrowed. For 16 slots
// it is the record plus 64 bytes.
void delete_hash_array(OM_int_vla_s* v) {
  OM__free_counted(
      (OM_object_s*)v,
      (int)((int64_t)sizeof(OM_int_vla_s) + (int64_t)sizeof(int32_t) * v->number_of_elements));
}

// The byte distance of a slot from the start of the array, by which the stub functions name the
// place that holds a reference. With 8-byte pointers slot 3 lies 24 bytes after the start of
// values.
int member_offset(int slot) {
  return (int)(offsetof(OM_pointer_vla_s, values) + sizeof(void*) * (size_t)slot);
}

// A member array that refers to stubs leaves their references before it goes.
void release_stub_members(OM_pointer_vla_s* v) {
  // The flag spares arrays without stub references the scan. This has to run before
  // delete_member_array, which clears the slots that the loop reads.
  if ((v->om_flags & OM_has_stub_references_flag) == 0) return;
  for (int i = 0; i < v->number_of_elements; ++i) {
    auto* member = (OM_object_s*)v->values[i];
    if (OM__is_stub(member))
      OM__delete_stub_reference_from((OM_stub_s*)member, (OM_object_s*)v, member_offset(i));
  }
}

void delete_member_array(OM_pointer_vla_s* v) {
  // The elements are cleared first so that an undo restores them with the array.
  log(v);
  std::memset(v->values, 0, sizeof(void*) * (size_t)v->number_of_elements);
  OM__free_counted(
      (OM_object_s*)v,
      (int)((int64_t)sizeof(OM_pointer_vla_s) + (int64_t)sizeof(void*) * v->number_of_elements));
}

// ---- Rehash ----

void rehash(OM_2hash_set_s* set, int64_t target) {
  // The target is a number of members to make room for, not of slots. It is raised to size so that
  // the live members fit whatever the caller asks for.
  if (target < set->size) target = set->size;
  OM_int_vla_s* old_hash = set->table_hash;
  OM_pointer_vla_s* old_members = set->table_object;
  log(set);
  // With no members left the set returns to the state before its first insert: no arrays, count 0
  // and the smallest space. The next insert makes new arrays from that space.
  if (target == 0) {
    if (old_hash != nullptr) delete_hash_array(old_hash);
    if (old_members != nullptr) delete_member_array(old_members);
    set->table_hash = nullptr;
    set->table_object = nullptr;
    set->space = kMinSpace;
    set->count = 0;
    return;
  }
  // The set's fields still name the old arrays until the end of the move, so a failure while the
  // new ones are being made leaves the old table in place.
  const int space = space_for(target);
  // The new arrays are made before the old ones go, so the members are moved straight across.
  OM_pointer_vla_s* members = new_member_array(space, (OM_object_s*)set);
  OM_int_vla_s* hashes = new_hash_array(space);
  int n = 0;
  // Only slots present in both arrays are moved. If either array is missing nothing is moved, and
  // size and count both end as 0.
  const int old_n = old_members != nullptr && old_hash != nullptr
                        ? (old_members->number_of_elements < old_hash->number_of_elements
                               ? old_members->number_of_elements
                               : old_hash->number_of_elements)
                        : 0;
  for (int i = 0; i < old_n; ++i) {
    auto* member = (OM_object_s*)old_members->values[i];
    if (member == nullptr) continue;
    // Reading the old hash back through stored_hash keeps a member whose slot says 0 or 1 from
    // being filed as empty or deleted: it goes in under 99.
    const uint32_t h = stored_hash((uint32_t)old_hash->values[i]);
    const uint32_t step = probe_step(h, space);
    // Members of one table are already distinct, so no compare is needed and the first empty slot
    // will do. The loop has no probe limit: it depends on the new table having more slots than
    // members and on the step reaching an empty one.
    uint32_t slot = first_slot(h, space);
    while (hashes->values[slot] != (int32_t)OM_2hash_empty) slot = OM__open_next(slot, step, space);
    hashes->values[slot] = (int32_t)h;
    members->values[slot] = member;
    // A stub member's reference moves with it to the new array.
    if (OM__is_stub(member)) {
      // The reference is recorded by array and offset, so both change: a stub going from slot 3 to
      // slot 12 is re-registered under the new array with the offset of slot 12.
      OM__fixup_stub_reference((OM_stub_s*)member, (OM_object_s*)old_members, member_offset(i),
                               (OM_object_s*)members, member_offset((int)slot));
      // The old slot is cleared because its reference now belongs to the new array. Logging first
      // lets an undo put the stub back.
      log(old_members);
      old_members->values[i] = nullptr;
    }
    ++n;
  }
  if (old_hash != nullptr) delete_hash_array(old_hash);
  if (old_members != nullptr) delete_member_array(old_members);
  set->table_hash = hashes;
  set->table_object = members;
  set->space = space;
  // Size is recounted from the members actually moved, and deleted marks are left behind, so both
  // numbers agree afterwards. A table with 5 live and 3 deleted slots goes from count 8 to count
  // 5.
  set->size = n;
  set->count = n;
}

// Whether the set's object hash answers for a stub as for the object it stands for: a set keyed
// by address or by tag hashes what a stub carries itself. Any other set keys its members by
// what only a loaded object holds.
bool hashes_stubs(const OM_2hash_set_s* set) {
  const char* name = set->object_hash.name;
  return OM__lookup_family_function(name, OM__family_identity_sets, OM__role_object_hash) != nullptr ||
         OM__lookup_family_function(name, OM__family_tag_sets, OM__role_object_hash) != nullptr;
}

// The hash a member must be stored with: a stub that the set cannot hash keeps the one stored.
bool keeps_stored_hash(const OM_2hash_set_s* set, const OM_object_s* member) {
  return OM__is_in_stub_space(member) && !hashes_stubs(set);
}

// Works in two passes: first each stored hash is recomputed in its present slot, then rehash moves
// the members to the slots those hashes call for. Between the passes probing would miss members. A
// negative count stays negative until rehash ends, so an interrupted run is started again by the
// next ensure_hashed.
void rehash_members(OM_2hash_set_s* set) {
  if (set->table_object == nullptr || set->table_hash == nullptr) {
    // Without both arrays there is nothing to hash, so it is enough to take back the stale mark.
    if (set->count < 0) {
      log(set);
      set->count = 0;
    }
    return;
  }
  OM_set_hash_fn_t hash = hash_fn(set, &set->object_hash);
  log(set->table_hash);
  const int n = set->table_object->number_of_elements;
  for (int i = 0; i < n && i < set->table_hash->number_of_elements; ++i) {
    const auto* member = (const OM_object_s*)set->table_object->values[i];
    // A stub keeps the hash it had when inserted where its object's key is not loaded with it.
    if (member == nullptr || keeps_stored_hash(set, member)) continue;
    set->table_hash->values[i] = (int32_t)stored_hash(hash(member));
  }
  // A fifth more than the present size leaves some room to grow: 100 members ask for 120. Size 0
  // asks for 0, which drops the arrays.
  rehash(set, (int64_t)set->size + set->size / 5);
}

// Methods that probe by hash call this first. It lets a replaced reference merely mark the set,
// with the user's hash function run at the next use.
void ensure_hashed(OM_2hash_set_s* set) {
  if (set->count < 0) rehash_members(set);
}

// One array without the other counts as no table, since a slot means something only with its hash
// and its member together.
bool has_tables(const OM_2hash_set_s* set) {
  return set->table_hash != nullptr && set->table_object != nullptr;
}

// The slot holding object (or a member equal to it), -1 when none.
int find_slot(OM_2hash_set_s* set, const OM_object_s* object, uint32_t h,
              OM_set_compare_fn_t compare) {
  // Both arrays must exist, which callers test beforehand.
  const int space = set->table_hash->number_of_elements;
  // Probing wraps within a power of two: 16 & 15 is 0 and passes, while 24 & 23 is 16 and is
  // turned away. Arrays of unequal length are turned away too, and the object then counts as not
  // found.
  if (space <= 0 || (space & (space - 1)) != 0 || set->table_object->number_of_elements != space)
    return -1;
  const uint32_t step = probe_step(h, space);
  uint32_t slot = first_slot(h, space);
  // The limit ends the search in a table without an empty slot. Deleted slots do not end it: their
  // mark is 1, which h can never be after stored_hash, so they are stepped over.
  for (int probes = 0; probes < space; ++probes) {
    const auto stored = (uint32_t)set->table_hash->values[slot];
    if (stored == OM_2hash_empty) return -1;
    if (stored == h) {
      const auto* member = (const OM_object_s*)set->table_object->values[slot];
      // Identity is tried first and saves a call of the compare function, which runs only for
      // members whose whole stored hash is equal.
      if (member != nullptr && (member == object || compare(object, member) == 0)) return (int)slot;
    }
    slot = OM__open_next(slot, step, space);
  }
  return -1;
}

// Because this never returns, the abstract methods that use it need no return value of their own.
// The class may not be live yet, in which case a question mark stands for its name.
[[noreturn]] void raise_abstract(const char* method, OM_set_s* set) {
  const OM_class_s* klass = OM__live_class(set->isa);
  ERROR_internal(ERROR_line, "Attempt to invoke abstract method %s on %s &%p", method,
                 klass != nullptr ? OM__class_name(klass) : "?", (void*)set);
}

// ---- The iterator ----

int next_slot_with_member(const OM_2hash_set_s* set, int from) {
  // The slot given as from is itself examined, so a caller going on from a slot passes that slot
  // plus one. Hashes are not consulted, so this also works while they are stale.
  if (set->table_object == nullptr) return -1;
  for (int i = from; i < set->table_object->number_of_elements; ++i)
    if (set->table_object->values[i] != nullptr) return i;
  return -1;
}


// The iterator is created standing on the first member, so the first call here gives the second.
// The state is a slot number and not a member, so the set must not be rehashed during the walk:
// members would change slots under it.
OM_object_s* iterator_next(OM_set_iterator_s* it) {
  if (it->state == nullptr) return nullptr;
  const auto* set = (const OM_2hash_set_s*)it->set;
  const int slot = next_slot_with_member(set, *it->state + 1);
  if (slot < 0) {
    // Freeing the state at the end also marks the iterator as exhausted, and further calls return
    // null at the first test.
    OM__free_set_iterator_state(it);
    return nullptr;
  }
  *it->state = slot;
  it->current = (OM_object_s*)set->table_object->values[slot];
  return it->current;
}

}  // namespace

void OM__delete_member_array(OM_pointer_vla_s* table) { delete_member_array(table); }

// Calling this again is harmless because the state is null after the first time. An iterator that
// ran to its end can therefore still be given to free_fn.
void OM__free_set_iterator_state(OM_set_iterator_s* it) {
  if (it->state != nullptr) SM_free(it->state);
  it->state = nullptr;
  it->current = nullptr;
}

// ---- OM_set ----

int OM_set_sizeof(OM_set_s* set) { return set->size; }

namespace {
// Carries the output array through the untyped data argument of an apply function. The capacity is
// the set's size before the walk.
struct Collector {
  OM_object_s** members;
  int n;
  int capacity;
};
// The limit is tested before the write, so a set that yields more members than its size says
// cannot run past the array. Returning false keeps the walk going.
bool collect(OM_object_s* member, void* data) {
  auto* c = (Collector*)data;
  if (c->n >= c->capacity)
    ERROR_internal(ERROR_line, "Set yielded more than its %d members", c->capacity);
  c->members[c->n++] = member;
  return false;
}
}  // namespace

int OM_set_flatten(OM_set_s* set, OM_object_s*** members) {
  const int size = set->size;
  if (size < 0) ERROR_internal(ERROR_line, "Set &%p has size %d", (void*)set, size);
  // An empty set still gets a block of one pointer, so the caller has an array to free in that
  // case too.
  Collector c{(OM_object_s**)SM_alloc(sizeof(OM_object_s*) * (size_t)(size > 0 ? size : 1)), 0,
              size};
  try {
    // The name tables flatten before their class has method tables; any other set walks
    // through its own apply_to_all.
    if (set->isa == OM_2hash_set_c) OM_2hash_set_apply_to_all(set, collect, &c);
    else OM_for_all_in_set(set, collect, &c);
  } catch (...) {
    // The caller has not been given the array yet, as *members is set only on success, so it must
    // be freed here.
    SM_free(c.members);
    throw;
  }
  *members = c.members;
  return c.n;
}

OM_object_s* OM_set_lookup(OM_set_s* set, const void*) { raise_abstract("lookup", set); }
bool OM_set_contains(OM_set_s* set, const OM_object_s*) { raise_abstract("contains", set); }
OM_object_s* OM_set_insert(OM_set_s* set, OM_object_s*) { raise_abstract("insert", set); }
bool OM_set_remove(OM_set_s* set, OM_object_s*) { raise_abstract("remove", set); }
void OM_set_remove_all(OM_set_s* set) { raise_abstract("remove_all", set); }
bool OM_set_apply_to_all(OM_set_s* set, OM_set_apply_fn_t, void*) {
  raise_abstract("apply_to_all", set);
}
OM_object_s* OM_set_next_member(OM_set_s* set, const OM_object_s*) {
  raise_abstract("next_member", set);
}
OM_set_iterator_s* OM_set_create_iterator(OM_set_s* set) {
  raise_abstract("create_iterator", set);
}

OM_set_s* OM_create_set(const void* near_object) { return OM_create_hash_set(near_object, 0); }

// ---- Transfer ----

int OM_set_prepare_dependents(OM_set_s* set, void* argument, OM_xfer_data_s* transfer) {
  if (transfer == nullptr || transfer->prepare_dependent == nullptr)
    ERROR_internal(ERROR_line, "Transfer of set &%p has no prepare_dependent function", (void*)set);
  // Each step passes m back to find its successor, so m has to stay in the set while
  // prepare_dependent runs.
  for (OM_object_s* m = OM_next_member_of_set_obj(set, nullptr); m != nullptr;
       m = OM_next_member_of_set_obj(set, m))
    transfer->prepare_dependent(m, argument, transfer);
  return 0;
}

namespace {
// The copy the transfer made of the object, NULL when none: the lookup of the object bimap,
// through its own method table.
constexpr int kMapLookupSlot = 121;
OM_object_s* copy_of(OM_object_bimap_s* map, OM_object_s* original) {
  const OM_method_descriptor_s* d = ((const OM_methodic_object_s*)map)->om_method_descriptor;
  // The descriptor's size is in bytes and has to cover slot 121, which takes 122 pointers, or 976
  // bytes at 8 bytes each. The methods array begins at the first public slot, hence the
  // subtraction in the index.
  if (d == nullptr || (uint64_t)(kMapLookupSlot + 1) * sizeof(void*) > d->size ||
      d->methods[kMapLookupSlot - OM_public_descriptor_first_slot] == nullptr)
    ERROR_internal(ERROR_line, "Object map &%p has no lookup method in slot %d", (void*)map,
                   kMapLookupSlot);
  using Lookup = OM_object_s* (*)(OM_object_bimap_s*, const void*);
  return kelp::om::slot_as<Lookup>(d->methods[kMapLookupSlot - OM_public_descriptor_first_slot])(
      map, original);
}
}  // namespace

int OM_set_after_transfer(OM_set_s* copy, OM_set_s* source, OM_xfer_data_s* transfer) {
  if (MACH__checking_level > 0) OM_check_ptr_class(ERROR_line, source, OM_set_c);
  if (transfer == nullptr || transfer->object_bimap == nullptr)
    ERROR_internal(ERROR_line, "Transfer of set &%p has no object bimap", (void*)source);
  int n = 0;
  OM_object_s** members = nullptr;
  // The members are listed from the source and deleted from the copy by their original pointers,
  // so the source stays as it was. Members that have a copy in the bimap are left alone.
  OM_flatten_set(source, &n, &members);
  try {
    for (int i = 0; i < n; ++i)
      if (copy_of(transfer->object_bimap, members[i]) == nullptr)
        OM_delete_from_set(copy, members[i]);
  } catch (...) {
    SM_free(members);
    throw;
  }
  SM_free(members);
  return 0;
}

// ---- OM_2hash_set ----

OM_set_s* OM_create_2hash_set(const OM_object_s* near_object, OM_function_s lookup_compare,
                              OM_function_s object_compare, OM_function_s key_hash,
                              OM_function_s object_hash, int initial_size) {
  // The class is checked only once there is a world and the class is live, so that sets can be
  // made while the classes themselves are being built.
  if (MACH__checking_level > 0 && OM_ask_world() != nullptr && OM__live_class(OM_2hash_set_c) != nullptr)
    OM__ask_class(OM_2hash_set_c);
  // The initial size only fixes the number of slots. The arrays are not made until the first
  // insert, so an empty set costs just its record.
  const int space = space_for(initial_size);
  auto* set = (OM_2hash_set_s*)OM__alloc_in_main_area((int)sizeof(OM_2hash_set_s));
  // Clears what follows the common object header, which leaves the arrays null and size and count
  // 0, the state that insert takes for a set without a table.
  std::memset((char*)set + sizeof(OM_object_s), 0, sizeof(OM_2hash_set_s) - sizeof(OM_object_s));
  set->isa = (int16_t)OM_2hash_set_c;
  // Sets made while the meta schema is built get their descriptor at the end of the build.
  if (const OM_class_s* klass = OM__live_class(OM_2hash_set_c))
    set->om_method_descriptor = (OM_method_descriptor_s*)klass->class_descriptor;
  OM__track_new_object((OM_object_s*)set);
  OM__count_instance(OM_2hash_set_c, 1);
  set->lookup_compare = lookup_compare;
  set->object_compare = object_compare;
  set->key_hash = key_hash;
  set->object_hash = object_hash;
  set->space = space;
  // A set near an object goes in that object's file; a set that cannot is not left behind.
  if (near_object != nullptr) {
    try {
      OM_init_tagged_object((OM_tagged_object_s*)set, near_object);
    } catch (...) {
      OM__free_counted((OM_object_s*)set, (int)sizeof(OM_2hash_set_s));
      throw;
    }
  }
  return (OM_set_s*)set;
}

// Uses the key pair of functions, while the other methods use the object pair. For a member to be
// found, key_hash of its key must equal object_hash of the member, or the probing starts at
// another slot and stops at an empty one.
OM_object_s* OM_2hash_set_lookup(OM_set_s* s, const void* key) {
  OM_2hash_set_s* set = as_2hash(s);
  ensure_hashed(set);
  if (!has_tables(set)) return nullptr;
  OM_set_hash_fn_t hash = hash_fn(set, &set->key_hash);
  OM_set_compare_fn_t compare = compare_fn(set, &set->lookup_compare);
  const uint32_t h = stored_hash(hash(key));
  const int space = set->table_hash->number_of_elements;
  const uint32_t step = probe_step(h, space);
  uint32_t slot = first_slot(h, space);
  for (int probes = 0; probes < space; ++probes) {
    const auto stored = (uint32_t)set->table_hash->values[slot];
    // An insert would have used this empty slot or an earlier one, so no match can lie beyond it.
    if (stored == OM_2hash_empty) return nullptr;
    auto* member = (OM_object_s*)set->table_object->values[slot];
    if (stored == h && member != nullptr && compare(key, member) == 0) return member;
    slot = OM__open_next(slot, step, space);
  }
  return nullptr;
}

bool OM_2hash_set_contains(OM_set_s* s, const OM_object_s* object) {
  OM_2hash_set_s* set = as_2hash(s);
  ensure_hashed(set);
  // An empty set answers before its functions are resolved, so unknown function names raise
  // nothing here.
  if (!has_tables(set)) return false;
  OM_set_hash_fn_t hash = hash_fn(set, &set->object_hash);
  OM_set_compare_fn_t compare = compare_fn(set, &set->object_compare);
  return find_slot(set, object, stored_hash(hash(object)), compare) >= 0;
}

// The order matters: hashes are made current, arrays are made or grown, and only then is a slot
// chosen, because a rehash moves the members. An equal member already present is returned and the
// object is not stored.
OM_object_s* OM_2hash_set_insert(OM_set_s* s, OM_object_s* object) {
  OM_2hash_set_s* set = as_2hash(s);
  ensure_hashed(set);
  OM_set_hash_fn_t hash = hash_fn(set, &set->object_hash);
  OM_set_compare_fn_t compare = compare_fn(set, &set->object_compare);
  log(set);
  if (!has_tables(set)) {
    // If just one array exists it is dropped, so that both are made anew with the same number of
    // slots.
    if (set->table_object != nullptr) delete_member_array(set->table_object);
    if (set->table_hash != nullptr) delete_hash_array(set->table_hash);
    set->table_object = new_member_array(set->space, (OM_object_s*)set);
    set->table_hash = new_hash_array(set->space);
  }
  // In 64 bits: a count near INT_MAX must not wrap the load test.
  if (OM__open_must_grow(set->count, set->space)) rehash(set, 2 * (int64_t)set->size - 1);
  const uint32_t h = stored_hash(hash(object));
  // Read after the possible rehash, which may have changed it. The growth target counts live
  // members alone: 12 members ask for 23, and deleted marks vanish in the move.
  const int space = set->space;
  const uint32_t step = probe_step(h, space);
  uint32_t slot = first_slot(h, space);
  // The first deleted slot is remembered, but the search goes on, as an equal member may lie
  // further along. If slot 5 is deleted, slot 9 holds another member and slot 2 is empty, the
  // object goes into slot 5.
  int64_t deleted = -1;
  for (int probes = 0;; ++probes) {
    if (probes >= space)
      ERROR_internal(ERROR_line, "hash set &%p has no empty cell", (void*)set);
    const auto stored = (uint32_t)set->table_hash->values[slot];
    if (stored == OM_2hash_empty) break;
    if (stored == OM_2hash_deleted) {
      if (deleted < 0) deleted = slot;
    } else if (stored == h) {
      auto* member = (OM_object_s*)set->table_object->values[slot];
      if (member != nullptr && (member == object || compare(object, member) == 0)) return member;
    }
    slot = OM__open_next(slot, step, space);
  }
  // Count already includes deleted slots, so it rises only when an empty one is used. From size 4
  // and count 6, reusing a deleted slot gives 5 and 6, while taking an empty one gives 5 and 7.
  if (deleted >= 0) {
    slot = (uint32_t)deleted;
  } else {
    ++set->count;
  }
  ++set->size;
  // The arrays are logged only here, because a rehash above may have replaced them and a duplicate
  // returns without touching them.
  log(set->table_hash);
  log(set->table_object);
  set->table_hash->values[slot] = (int32_t)h;
  set->table_object->values[slot] = object;
  return nullptr;
}

bool OM_2hash_set_remove(OM_set_s* s, OM_object_s* object) {
  OM_2hash_set_s* set = as_2hash(s);
  ensure_hashed(set);
  // The functions are resolved before the table is looked at, so an unknown name raises even when
  // the set is empty.
  OM_set_hash_fn_t hash = hash_fn(set, &set->object_hash);
  OM_set_compare_fn_t compare = compare_fn(set, &set->object_compare);
  if (!has_tables(set)) return false;
  const int slot = find_slot(set, object, stored_hash(hash(object)), compare);
  if (slot < 0) return false;
  log(set);
  log(set->table_hash);
  log(set->table_object);
  set->table_object->values[slot] = nullptr;
  // The slot is marked deleted rather than empty because other members may have been placed by
  // probing past it, and an empty slot would end their searches too early. Count therefore stays:
  // size 5 and count 5 become 4 and 5.
  set->table_hash->values[slot] = (int32_t)OM_2hash_deleted;
  --set->size;
  // Removing the last member drops both arrays. Otherwise a table that has become too sparse is
  // rebuilt for nearly twice its members, 10 members asking for 19, which also clears the deleted
  // marks.
  if (set->size == 0)
    rehash(set, 0);
  else if (OM__open_may_shrink(set->count, set->size, set->space))
    rehash(set, 2 * (int64_t)set->size - 1);
  return true;
}

// Stale hashes need no repair first, since no member is searched for, and setting count to 0 also
// removes the stale mark. The four functions stay, so the set can be filled again.
void OM_2hash_set_remove_all(OM_set_s* s) {
  OM_2hash_set_s* set = as_2hash(s);
  log(set);
  if (set->table_object != nullptr) {
    // This comes before the array is deleted because the stubs can be found only while the slots
    // still hold them.
    release_stub_members(set->table_object);
    delete_member_array(set->table_object);
  }
  if (set->table_hash != nullptr) delete_hash_array(set->table_hash);
  set->table_object = nullptr;
  set->table_hash = nullptr;
  set->count = 0;
  set->size = 0;
  set->space = kMinSpace;
}

bool OM_2hash_set_apply_to_all(OM_set_s* s, OM_set_apply_fn_t fn, void* data) {
  OM_2hash_set_s* set = as_2hash(s);
  ensure_hashed(set);
  if (!has_tables(set)) return false;
  const int size = set->size;
  // The array is read again from the set at each step, since fn could have made the set drop or
  // replace it.
  for (int i = 0; set->table_object != nullptr && i < set->table_object->number_of_elements; ++i) {
    auto* member = (OM_object_s*)set->table_object->values[i];
    if (member == nullptr) continue;
    const bool stop = fn(member, data);
    // Tested before stop is honoured, so a callback that changes the size is reported even if it
    // also asks to end the walk.
    if (set->size != size)
      ERROR_internal(ERROR_line,
                     "OM_2hash_set &%p changed size from %d to %d inside a OM_for_all_in_2hash_set",
                     (void*)set, size, set->size);
    if (stop) return true;
  }
  return false;
}

OM_object_s* OM_2hash_set_next_member(OM_set_s* s, const OM_object_s* previous) {
  OM_2hash_set_s* set = as_2hash(s);
  if (set->table_object == nullptr) return nullptr;
  // Here -1 has two uses: with no previous member it makes the scan begin at slot 0, and with one
  // it means not found yet.
  int start = -1;
  if (previous != nullptr) {
    // The hash is tried only while it is current. ensure_hashed is left out on purpose of the
    // walk: a rehash between two calls would reorder the slots and could skip or repeat members.
    if (set->count >= 0 && set->table_hash != nullptr) {
      OM_set_hash_fn_t hash = hash_fn(set, &set->object_hash);
      OM_set_compare_fn_t compare = compare_fn(set, &set->object_compare);
      start = find_slot(set, previous, stored_hash(hash(previous)), compare);
    }
    // Stale hashes (a replaced reference) cannot find the member by its hash: it is found by
    // identity instead, so the walk goes on in storage order without touching the set.
    if (start < 0) {
      for (int i = 0; i < set->table_object->number_of_elements; ++i)
        if (set->table_object->values[i] == previous) {
          start = i;
          break;
        }
    }
    if (start < 0)
      ERROR_raise(ERROR_line, kCodeNotInSet, "object &%p which should be found in set &%p is not",
                  (const void*)previous, (void*)set);
  }
  const int slot = next_slot_with_member(set, start + 1);
  return slot < 0 ? nullptr : (OM_object_s*)set->table_object->values[slot];
}

// The new iterator starts out exhausted, with null current and state. The method that makes it
// must then place it on the first member, if there is one.
OM_set_iterator_s* OM__new_set_iterator(OM_set_s* set, int size,
                                        OM_object_s* (*next_fn)(OM_set_iterator_s*),
                                        void (*free_fn)(OM_set_iterator_s*)) {
  auto* it = (OM_set_iterator_s*)SM_alloc_persistent(sizeof(OM_set_iterator_s));
  it->set = set;
  it->current = nullptr;
  it->state = nullptr;
  it->size = size;
  it->next_fn = next_fn;
  it->free_fn = free_fn;
  return it;
}

OM_set_iterator_s* OM_2hash_set_create_iterator(OM_set_s* s) {
  OM_2hash_set_s* set = as_2hash(s);
  // Any pending rehash is done now, before a slot number is taken, as it would move the members
  // afterwards.
  ensure_hashed(set);
  OM_set_iterator_s* it = OM__new_set_iterator(s, set->size, iterator_next, OM__free_set_iterator_state);
  const int slot = next_slot_with_member(set, 0);
  // For an empty set no state block is made, and the iterator stays exhausted from the start.
  if (slot >= 0) {
    it->state = (int*)SM_alloc_persistent(sizeof(int));
    *it->state = slot;
    it->current = (OM_object_s*)set->table_object->values[slot];
  }
  return it;
}

bool OM_2hash_set_reference_replaced(OM_set_s* s, int attribute_id) {
  OM_2hash_set_s* set = as_2hash(s);
  const OM_world_s* world = OM_ask_world();
  const OM_pointer_vla_s* names = world != nullptr ? world->attribute_index : nullptr;
  // Index 0 and ids beyond the table are treated as unknown attributes, as is any id while there
  // is no world, and the answer is then false.
  const auto* name = names != nullptr && attribute_id > 0 && attribute_id < names->number_of_elements
                         ? (const OM_string_s*)names->values[attribute_id]
                         : nullptr;
  // The superclasses answer false for every attribute.
  if (name == nullptr || std::strcmp(name->values, "table_object") != 0) return false;
  log(set);
  // Only the mark is set, and no user function runs here. The true count is lost, but the rehash
  // at the next use counts the members again.
  set->count = -1;
  return true;
}

void OM_2hash_set_rehash_members(OM_set_s* s) { rehash_members(as_2hash(s)); }

// ---- The consistency check ----

OM_check_status_t OM_2hash_set_check(OM_set_s* s, OM_check_control_s* control) {
  OM_2hash_set_s* set = as_2hash(s);
  // Stale hashes are a permitted state and not a finding, so they are brought up to date first.
  // The check can therefore change the set.
  ensure_hashed(set);
  if (set->object_hash.function == nullptr &&
      (set->object_hash.name == nullptr || OM_lookup_function(set->object_hash.name) == nullptr))
    ERROR_raise(ERROR_line, kCodeNoFunction, "No function object_hash found to call");
  OM_set_hash_fn_t hash = hash_fn(set, &set->object_hash);
  auto finding = [&]() { OM_set_check_status(control, 3); };
  const OM_int_vla_s* hashes = set->table_hash;
  const OM_pointer_vla_s* members = set->table_object;
  if ((hashes == nullptr || members == nullptr) && set->size != 0) {
    finding();
    OM_check_message(control, "hash set &%p has NULL VLA but size is %d", (void*)set, set->size);
  }
  if (hashes == nullptr || members == nullptr) {
    if ((hashes == nullptr) != (members == nullptr)) {
      finding();
      OM_check_message(control, "hash set &%p has only one NULL VLA", (void*)set);
    }
    if (set->count != 0) {
      finding();
      OM_check_message(control, "hash set &%p has NULL VLAs but count %d", (void*)set, set->count);
    }
    // Without both arrays there are no slots to walk, so the remaining tests are left out.
    return control->status;
  }
  const int n_hash = hashes->number_of_elements;
  const int n_members = members->number_of_elements;
  if (set->space != n_hash || set->space != n_members) {
    finding();
    OM_check_message(control, "hash set &%p has incorrect space value %d %d %d", (void*)set,
                     set->space, n_hash, n_members);
  }
  // If the lengths differ, which was reported above, the walk covers just the slots that both
  // arrays have.
  const int n = n_hash < n_members ? n_hash : n_members;
  // The probing tests need a power of two. With 24 slots the refind and duplicate tests are
  // skipped, while the hashes and totals are still checked.
  const bool probe_ok = n > 0 && (n & (n - 1)) == 0;
  int live = 0, deleted = 0, empty = 0;
  for (int i = 0; i < n; ++i) {
    const auto stored = (uint32_t)hashes->values[i];
    const auto* member = (const OM_object_s*)members->values[i];
    if (stored == OM_2hash_empty) {
      ++empty;
      if (member != nullptr) {
        finding();
        OM_check_message(control, "hash set &%p slot %d is empty but object is &%p", (void*)set,
                         i, (const void*)member);
      }
      continue;
    }
    if (stored == OM_2hash_deleted) {
      ++deleted;
      if (member != nullptr) {
        finding();
        OM_check_message(control, "hash set &%p slot %d is deleted but object is &%p",
                         (void*)set, i, (const void*)member);
      }
      continue;
    }
    if (member == nullptr) {
      finding();
      OM_check_message(control, "hash set &%p slot %d has NULL entry but non-empty hash value %d",
                       (void*)set, i, (int)stored);
      continue;
    }
    ++live;
    // A stub whose key is not loaded cannot be hashed again, so its stored hash is taken as right.
    const uint32_t expected = keeps_stored_hash(set, member) ? stored : stored_hash(hash(member));
    if (expected != stored) {
      finding();
      OM_check_message(control, "hash set &%p slot %d has bad hash value %d %u", (void*)set, i,
                       (int)stored, expected);
    }
    if (!probe_ok) continue;
    // A right hash is not enough: an empty slot earlier on the probe path would hide the member,
    // and only a real search shows that.
    if (!OM_2hash_set_contains(s, member)) {
      finding();
      OM_check_message(control, "hash set &%p failed to refind slot %d", (void*)set, i);
    }
    // Follows the probe path from this slot for as long as the stored hashes are equal, looking
    // for the same pointer again. With 16 slots, slot 14 and step 5, it visits slots 3 and 8 next.
    // The counter k stops it if the path comes round.
    const uint32_t step = probe_step(stored, n);
    for (uint32_t j = (i + step) & (uint32_t)(n - 1), k = 0;
         k < (uint32_t)n && (uint32_t)hashes->values[j] == stored; j = (j + step) & (uint32_t)(n - 1), ++k) {
      if ((int)j != i && members->values[j] == member) {
        finding();
        OM_check_message(control, "hash set &%p slot %d contains same object &%p as slot %d",
                         (void*)set, (int)j, (const void*)member, i);
      }
    }
  }
  // Insert needs an empty slot to end its probing and raises an internal error without one.
  if (empty == 0) {
    finding();
    OM_check_message(control, "hash set &%p has no empty cell", (void*)set);
  }
  if (live != set->size) {
    finding();
    OM_check_message(control, "hash set &%p size is wrong %d %d", (void*)set, live, set->size);
  }
  if (live + deleted != set->count) {
    finding();
    OM_check_message(control, "hash set &%p count is wrong %d %d %d", (void*)set, live, deleted,
                     set->count);
  }
  return control->status;
}
