// The hash set and the resolve-rule set: open-addressing tables of members, deleted slots
// holding the world's tombstone, hashed and compared through the class's private methods.

#include "kelp/om/sets/om_hash_set.h"

#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/maps/om_basic_schema.h"
#include "kelp/om/maps/om_class_init.h"
#include "kelp/om/maps/om_map_values.h"
#include "kelp/om/maps/om_resolve_rule_schema.h"
#include "kelp/om/methods/om_cascade_private.h"
#include "kelp/om/methods/om_descriptor.h"
#include "kelp/om/methods/om_methodic.h"
#include "kelp/om/sets/om_open_table.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/om/sets/om_set_private.h"
#include "kelp/sm/sm.h"
#include "kelp/str/str.h"

namespace {

using kelp::om::ClassCascade;
using kelp::om::slot_as;
using kelp::om::slot_word;

// Raised by OM_hash_set_after_read when the slot count or the table length it finds cannot be
// used.
constexpr int kCodeCorrupt = 580044;
// Raised by OM_hash_set_next_member when the member to continue from has no slot in the set.
constexpr int kCodeNotInSet = 580135;
constexpr uint32_t kZeroHash = 99;
// Descriptor sizes are kept in bytes and slots are counted in words, so each bounds check and each
// block size below multiplies by this.
constexpr size_t kWord = OM_DESCRIPTOR_WORD_SIZE;

OM_hash_set_s* as_hash(OM_set_s* set) { return (OM_hash_set_s*)set; }
OM_set_s* as_set(OM_hash_set_s* set) { return (OM_set_s*)set; }

void log(void* object) { OM__log_if_unlogged((OM_object_s*)object); }

// Applied to the hashes of members and of keys alike, so both sides still probe the same path. A
// hash of 0 becomes 99 and shares its path with a true 99; the compare method tells such members
// apart.
uint32_t nonzero(uint32_t h) { return h == 0 ? kZeroHash : h; }

// A slot has three states: null for never used since the last build, the tombstone for deleted,
// anything else for live. Null ends a probe, while a deleted slot must be stepped over.
bool is_deleted(const void* slot) { return slot != nullptr && OM_is_tombstone(slot); }
bool is_live(const void* slot) { return slot != nullptr && !OM_is_tombstone(slot); }

const char* class_name_of(const void* object) {
  return OM_ask_class_name(((const OM_object_s*)object)->isa);
}

// ---- Method slots ----

const OM_method_descriptor_s* descriptor_of(const void* object) {
  const OM_method_descriptor_s* d = ((const OM_methodic_object_s*)object)->om_method_descriptor;
  if (d == nullptr)
    ERROR_internal(ERROR_line, "%s &%p has a NULL class descriptor", class_name_of(object), object);
  return d;
}

// Slot numbers count words from the start of the descriptor, while methods[] begins at the first
// method slot, hence the subtraction. Slot 10 needs a descriptor of at least 11 words; a shorter
// one, or a null entry, is an internal error, so callers may call the result unchecked.
OM_function_fn_t public_slot(const void* object, int slot, const char* what) {
  const OM_method_descriptor_s* d = descriptor_of(object);
  if ((uint64_t)(slot + 1) * kWord > d->size || d->methods[slot - OM_public_descriptor_first_slot] == nullptr)
    ERROR_internal(ERROR_line, "%s &%p has no %s method in slot %d", class_name_of(object), object,
                   what, slot);
  return d->methods[slot - OM_public_descriptor_first_slot];
}

// Same bounds rule as public_slot, but against the private block, which may be absent altogether.
// The table's hash and compare methods are fetched here on each call, so a subclass changes the
// set's notion of equality by filling these slots.
OM_function_fn_t private_slot(const void* object, int slot) {
  const OM_class_descriptor_block_s* b = descriptor_of(object)->private_descriptor;
  if (b == nullptr || (uint64_t)(slot + 1) * kWord > b->size ||
      b->methods[slot - OM_descriptor_block_first_slot] == nullptr)
    ERROR_internal(ERROR_line, "%s &%p has no private method in slot %d", class_name_of(object),
                   object, slot);
  return b->methods[slot - OM_descriptor_block_first_slot];
}

// Hashes something that is or may become a member. Insert, find_slot and rebuild place and seek
// members by this value, so a member's hash must not change while it sits in the table.
uint32_t object_hash(OM_hash_set_s* set, const void* object) {
  return nonzero(slot_as<OM_hash_set_hash_fn_t>(private_slot(set, OM_hash_set_object_hash_slot))(
      as_set(set), object));
}
// Hashes a lookup key, which need not be a member object. It must give the same value as
// object_hash gives for the matching member, or OM_hash_set_lookup follows another path and misses
// it.
uint32_t key_hash(OM_hash_set_s* set, const void* key) {
  return nonzero(
      slot_as<OM_hash_set_hash_fn_t>(private_slot(set, OM_hash_set_key_hash_slot))(as_set(set), key));
}
// Zero means equal; callers test for nothing else, so the sign of other results has no meaning
// here.
int object_compare(OM_hash_set_s* set, const void* object, const OM_object_s* member) {
  return slot_as<OM_hash_set_compare_fn_t>(private_slot(set, OM_hash_set_object_compare_slot))(
      as_set(set), object, member);
}
int lookup_compare(OM_hash_set_s* set, const void* key, const OM_object_s* member) {
  return slot_as<OM_hash_set_compare_fn_t>(private_slot(set, OM_hash_set_lookup_compare_slot))(
      as_set(set), key, member);
}

// ---- The table ----

int table_length(const OM_hash_set_s* set) {
  // A set that has no table yet, or has dropped it, counts as length 0.
  return set->table_object != nullptr ? set->table_object->number_of_elements : 0;
}

// The slots, once they agree with the slot count; a set whose table does not is refused
// before a probe can leave the array.
void** slots(OM_hash_set_s* set) {
  if (set->table_object == nullptr || !OM__open_valid_space(set->space) ||
      set->table_object->number_of_elements != set->space)
    ERROR_internal(ERROR_line, "hash set &%p has incorrect space value %d %d", (void*)set,
                   set->space, table_length(set));
  // This points straight into the current table, so callers fetch it after ensure_hashed and after
  // any rebuild. A pointer taken earlier would still refer to the replaced array.
  return set->table_object->values;
}

void set_table_length(OM_hash_set_s* set, int length) {
  // Changes the table only. The caller keeps space in step, since slots() refuses a set with
  // members whose two figures differ.
  OM_set_array_length(set, ATT_table_object__OM_BASIC9044, length, 0, nullptr);
}

// A stub member that leaves its slot lets go of the reference the slot held.
void store(OM_hash_set_s* set, uint32_t slot, void* value) {
  // The reference is dropped while the old value is still in the slot. Storing the value already
  // there must keep it, hence the test.
  if (set->table_object->values[slot] != value)
    om_map::drop_stub_reference(set->table_object, (int)slot);
  // The table is an object of its own, so logging the set does not cover it; it is logged before
  // the slot is overwritten. Size and count are left to the caller.
  log(set->table_object);
  set->table_object->values[slot] = value;
}

// The slot of the member equal to the object, -1 when none. Every probe ends within `space`
// steps, the step being odd, so a table without an empty slot answers "not found".
void ensure_hashed(OM_hash_set_s* set);

// Follows the probe path of the object's hash until it meets an equal member or an empty slot. It
// may rebuild the table first, so a slot number obtained before this call can be stale after it.
int64_t find_slot(OM_hash_set_s* set, const OM_object_s* object) {
  ensure_hashed(set);
  // An empty set normally has no table, which slots() would refuse, so this return has to come
  // first.
  if (set->size == 0) return -1;
  const uint32_t h = object_hash(set, object);
  void** table = slots(set);
  const int space = set->space;
  const uint32_t step = OM__open_step(h, space);
  uint32_t slot = OM__open_first_slot(h, space);
  for (int probes = 0; probes < space; ++probes, slot = OM__open_next(slot, step, space)) {
    void* member = table[slot];
    if (member == nullptr) return -1;
    // The member sought may have been placed beyond this slot while it was still occupied, so the
    // search goes on.
    if (is_deleted(member)) continue;
    // Identity is tried first and spares a method call when the object itself is the member.
    if (member == object || object_compare(set, object, (const OM_object_s*)member) == 0)
      return slot;
  }
  return -1;
}

// Re-enters the live members into a table of the slot count the target needs, dropping every
// deleted mark; one hash call per member, no compares. The old table stays alive, detached from
// the set, until the members are across: a stub member's reference names the table and the
// slot, and follows the member into the new table, never meeting a reference not moved yet.
void rebuild(OM_hash_set_s* set, int64_t target) {
  // The target can ask for more room than the members need but not for less: target 0 with 10
  // members still gives n = 10 and keeps them all.
  const int64_t n = target > set->size ? target : set->size;
  log(set);
  // With nothing to keep, the table is dropped and the slot count returns to the minimum. The next
  // insert makes a table again.
  if (n <= 0) {
    set_table_length(set, 0);
    set->count = 0;
    set->space = OM__open_min_space;
    return;
  }
  // Worked out before size is reset below, since it depends on the number of members.
  const int space = OM__open_rebuild_space(target, set->size);
  OM_pointer_vla_s* old = set->table_object;
  const int old_length = table_length(set);
  // Clearing the field first makes set_table_length give the set a separate table, leaving the old
  // values in place for the loop to read.
  set->table_object = nullptr;
  set_table_length(set, space);
  set->space = space;
  set->size = 0;
  // Also clears the -1 mark. Both figures are counted up again from the members entered, so a set
  // with size 10 and count 13, three slots being deleted, ends with 10 and 10.
  set->count = 0;
  for (int i = 0; i < old_length; ++i) {
    void* member = old->values[i];
    if (!is_live(member)) continue;
    // Hashes are not stored in the table, so each member is hashed afresh. Only pointers are
    // matched below: two distinct members that compare equal would both be kept.
    const uint32_t h = object_hash(set, member);
    const uint32_t step = OM__open_step(h, space);
    uint32_t slot = OM__open_first_slot(h, space);
    int probes = 0;
    bool present = false;
    while (set->table_object->values[slot] != nullptr) {
      // A table from a file may hold a member twice; the set holds it once, and the other copy
      // goes with the old table.
      if (set->table_object->values[slot] == member) {
        present = true;
        break;
      }
      // With an odd step and a power-of-two slot count, space steps visit every slot once, so
      // reaching this limit proves that the table is full.
      if (++probes >= space)
        ERROR_internal(ERROR_line, "hash set &%p has no empty cell", (void*)set);
      slot = OM__open_next(slot, step, space);
    }
    if (present) continue;
    store(set, slot, member);
    om_map::follow_stub_value(old, i, set->table_object, (int)slot, member);
    ++set->count;
    ++set->size;
  }
  // Released last, because the loop reads the members and their stub references from it.
  om_map::release_detached_array(old);
}

// Members that changed identity (a stub replaced by the object loaded for it) sit where their
// old addresses hashed: such a set, marked with count -1, is built again before it is probed or
// walked, so that every walk of it sees the one order.
void ensure_hashed(OM_hash_set_s* set) {
  if (set->count >= 0) return;
  // Asks for a fifth more than the members: 20 members give a target of 24, and 4 give 4, the
  // division rounding down. The sum is made in 64 bits so that a large size cannot overflow.
  rebuild(set, (int64_t)set->size + set->size / 5);
}

void refuse_tombstone(const OM_object_s* object) {
  // The tombstone in a slot means deleted. Entered as a member it would be counted in size, yet
  // skipped by each probe and walk.
  if (!OM_is_tombstone(object)) return;
  if (MACH__checking_level > 0) ERROR_assertion_failed(ERROR_line, "%s", "!OM_is_tombstone(object)");
  ERROR_internal(ERROR_line, "The tombstone cannot be a member of a hash set");
}

// ---- Iterators ----

int next_live_slot(OM_hash_set_s* set, int64_t from) {
  // The smaller of the two figures bounds the scan, so a mismatch cannot lead outside the array.
  // Without a table the bound is 0 and table_object is never dereferenced.
  const int n = table_length(set) < set->space ? table_length(set) : set->space;
  for (int64_t i = from < 0 ? 0 : from; i < n; ++i)
    if (is_live(set->table_object->values[i])) return (int)i;
  return -1;
}

// The state holds the slot of the current member, and the scan resumes one past it: state 4 starts
// at slot 5. A null state means there is nothing further. The slot number refers to one layout of
// the table, so the set must not be rebuilt between steps.
OM_object_s* iterator_next(OM_set_iterator_s* it) {
  if (it->state == nullptr) return nullptr;
  const int slot = next_live_slot(as_hash(it->set), (int64_t)*it->state + 1);
  if (slot < 0) {
    OM__free_set_iterator_state(it);
    return nullptr;
  }
  *it->state = slot;
  it->current = (OM_object_s*)as_hash(it->set)->table_object->values[slot];
  return it->current;
}

// The walks hold a pointer to the slots across callbacks, and an insert or remove may replace the
// table. They compare the size after each callback and end here when it differs, before touching
// another slot.
[[noreturn]] void raise_size_change(OM_hash_set_s* set, int before) {
  ERROR_internal(ERROR_line,
                 "OM_hash_set &%p changed size from %d to %d inside a OM_for_all_in_hash_set",
                 (void*)set, before, set->size);
}

// ---- Default private methods: identity and the address hash ----

int identity_compare(OM_set_s*, const void* key, const OM_object_s* member) {
  return OM_set_compare_identity(key, member);
}
// The hash comes from the address alone, so a member that moves or is replaced no longer sits on
// its own probe path. This is why the table is rebuilt after a read, a copy or a replaced
// reference.
uint32_t address_hash(OM_set_s*, const void* key) { return MACH_hash_address_unbounded(key); }

// ---- Resolve-rule set: the rules' own equals and hash ----

int rule_compare(OM_set_s*, const void* a, const OM_object_s* b) {
  // The method is taken from the first argument, the object or key being sought, so that must be a
  // rule too. Its true or false is turned into the 0 or 1 of a compare method.
  auto equals = slot_as<OM_ip_resolve_rule_equals_fn_t>(
      public_slot(a, OM_ip_resolve_rule_equals_slot, "equals"));
  return equals((OM_object_s*)a, b) ? 0 : 1;
}
uint32_t rule_hash(OM_set_s*, const void* rule) {
  // Rules that are equal must hash alike; otherwise two equal rules start on different paths and
  // both enter the set.
  auto hash =
      slot_as<OM_ip_resolve_rule_hash_fn_t>(public_slot(rule, OM_ip_resolve_rule_hash_slot, "hash"));
  return hash((OM_object_s*)rule);
}

// ---- Initialiser, creators and cascading own parts ----

using Obj = void*;

void init_hash_set(OM_set_s* s, const void* near_object, int initial_size) {
  OM_hash_set_s* set = as_hash(s);
  OM_init_tagged_object((OM_tagged_object_s*)set, near_object);
  // Only the slot count is fixed here. No table is made until the first insert, so a set that
  // stays empty costs no array.
  const int space = OM__open_space_for(initial_size);
  log(set);
  set->size = 0;
  set->count = 0;
  set->space = space;
}

OM_set_s* create_of_class(int class_id, const void* near_object, int initial_size) {
  auto* set = (OM_set_s*)OM_create_object(class_id);
  // methods[0] of the block is the word the class initialisers store at index 2, after two leading
  // words, which is why three words are required.
  const OM_class_descriptor_block_s* init = descriptor_of(set)->init_descriptor;
  if (init == nullptr || init->size < 3 * kWord || init->methods[0] == nullptr)
    ERROR_internal(ERROR_line, "%s has no initialiser", OM_ask_class_name(class_id));
  slot_as<void (*)(OM_set_s*, const void*, int)>(init->methods[0])(set, near_object, initial_size);
  return set;
}

OM_set_s* create_hash_set(const void* near_object, int initial_size) {
  return create_of_class(OM_hash_set_c, near_object, initial_size);
}
OM_set_s* create_resolve_rule_set(const void* near_object, int initial_size) {
  return create_of_class(OM_resolve_rule_set_c, near_object, initial_size);
}

// Member addresses change when members are read or copied: the table is built again.
// A reference in the table replaced behind the set's back: the members are hashed again when
// the set is next used.
intptr_t reference_replaced(Obj object, int attribute_id) {
  // Returns 0 for an attribute that is not the table, leaving it unhandled, and 1 once the set is
  // marked.
  if (attribute_id != ATT_table_object__OM_BASIC9044) return 0;
  OM_hash_set_s* set = as_hash((OM_set_s*)object);
  log(set);
  // Size stays as it was, because ensure_hashed derives the new slot count from it; count is
  // recomputed by the rebuild. Rebuilding is left until the next use, so several replacements cost
  // one rebuild.
  set->count = -1;
  return 1;
}

int rebuild_after_copy(Obj set) {
  OM_hash_set_s* s = as_hash((OM_set_s*)set);
  rebuild(s, (int64_t)s->size + s->size / 5);
  return 0;
}
int after_read(Obj set) { return OM_hash_set_after_read((OM_set_s*)set); }
// A deleted or unloaded set lets go of its members and its table, through its own method.
int remove_all_members(Obj set) {
  // Called through the slot rather than directly, so that a subclass with its own remove_all has
  // that one run.
  slot_as<void (*)(OM_set_s*)>(public_slot(set, OM_set_remove_all_slot, "remove_all"))((OM_set_s*)set);
  return 0;
}
int check_own(Obj set, OM_check_control_s* control) {
  return OM_hash_set_check((OM_set_s*)set, control);
}

// ---- Method tables ----

constexpr int kPublicWords = 128, kProtectedWords = 14, kPrivateWords = 31, kInitWords = 3,
              kCreatorWords = 3;
constexpr unsigned kPub = OM_public_descriptor_word;
constexpr unsigned kPriv = OM_private_descriptor_word;

// The memory behind one class's descriptor. Its instances are static and so start zeroed, which
// reuse() relies on: a null first word means the tables have not been built.
struct Blocks {
  void* public_block[kPublicWords];
  void* protected_block[kProtectedWords];
  void* private_block[kPrivateWords];
  void* init_block[kInitWords];
  void* creator_block[kCreatorWords];
  OM_public_class_descriptor_s* descriptor() {
    return reinterpret_cast<OM_public_class_descriptor_s*>(public_block);
  }
  // A later start gives the class the tables it has; after its id changed they are built again.
  bool reuse(int class_id) {
    if (public_block[0] == nullptr || descriptor()->class_id != class_id) return false;
    OM_set_class_descriptor(class_id, descriptor());
    return true;
  }
  void build(int class_id, int superclass_id) {
    OM_init_class_descriptor(class_id, superclass_id, kPublicWords * kWord, public_block,
                             kProtectedWords * kWord, protected_block, kPrivateWords * kWord,
                             private_block, kInitWords * kWord, init_block,
                             kCreatorWords * kWord, creator_block);
  }
  void set_private_methods(void* lookup_compare, void* object_compare, void* object_hash,
                           void* key_hash) {
    // These indexes count from the start of the block, leading words included, whereas
    // private_slot subtracts the first slot to index methods[]. Both reach the same word.
    private_block[OM_hash_set_lookup_compare_slot] = lookup_compare;
    private_block[OM_hash_set_object_compare_slot] = object_compare;
    private_block[OM_hash_set_object_hash_slot] = object_hash;
    private_block[OM_hash_set_key_hash_slot] = key_hash;
  }
};

Blocks hash_set_blocks;
Blocks rule_set_blocks;

// A plain function, because the ClassCascade templates take the descriptor as a function argument
// fixed at compile time.
OM_public_class_descriptor_s* hash_set_descriptor() { return hash_set_blocks.descriptor(); }

}  // namespace

// ---- Creation ----

namespace {
// The class's creator, through its own tables.
OM_set_s* create_through_class(int class_id, const char* name, const void* near_object,
                               int initial_size) {
  // The descriptor is asked for only with a positive class id and an existing world. Otherwise d
  // stays null and the check below reports that the object manager is not started.
  const OM_public_class_descriptor_s* d =
      class_id > 0 && OM_ask_world() != nullptr ? OM_ask_class_descriptor(class_id) : nullptr;
  const OM_class_descriptor_block_s* creator = d != nullptr ? d->creator_descriptor : nullptr;
  if (creator == nullptr || creator->size < kCreatorWords * kWord || creator->methods[0] == nullptr)
    ERROR_internal(ERROR_line, "%s has no creator: the object manager is not started", name);
  return slot_as<OM_set_s* (*)(const void*, int)>(creator->methods[0])(near_object, initial_size);
}
}  // namespace

// Control passes through the class's creator slot to create_hash_set, then create_of_class, which
// makes the object and runs init_hash_set on it.
OM_set_s* OM_create_hash_set(const void* near_object, int initial_size) {
  return create_through_class(OM_hash_set_c, "OM_hash_set", near_object, initial_size);
}

OM_set_s* OM_create_resolve_rule_set(const void* near_object) {
  return create_through_class(OM_resolve_rule_set_c, "OM_resolve_rule_set", near_object, 16);
}

// ---- Set methods ----

OM_object_s* OM_hash_set_lookup(OM_set_s* s, const void* key) {
  OM_hash_set_s* set = as_hash(s);
  ensure_hashed(set);
  if (set->size == 0) return nullptr;
  // The key goes through its own hash method, while the members met are hashed as objects, so a
  // key of another type can find a member.
  const uint32_t h = key_hash(set, key);
  void** table = slots(set);
  const int space = set->space;
  const uint32_t step = OM__open_step(h, space);
  uint32_t slot = OM__open_first_slot(h, space);
  for (int probes = 0; probes < space; ++probes, slot = OM__open_next(slot, step, space)) {
    auto* member = (OM_object_s*)table[slot];
    if (member == nullptr) return nullptr;
    if (is_deleted(member)) continue;
    // The path also holds members with other hashes, so the hashes are compared before the compare
    // method is called. Each live member met costs one hash call.
    if (object_hash(set, member) == h && lookup_compare(set, key, member) == 0) return member;
  }
  return nullptr;
}

bool OM_hash_set_contains(OM_set_s* s, const OM_object_s* object) {
  refuse_tombstone(object);
  return find_slot(as_hash(s), object) >= 0;
}

// Returns null when the object was entered, or the equal member already present, in which case
// that member stays and the object is not stored.
OM_object_s* OM_hash_set_insert(OM_set_s* s, OM_object_s* object) {
  OM_hash_set_s* set = as_hash(s);
  if (object == nullptr) {
    if (MACH__checking_level > 0) ERROR_assertion_failed(ERROR_line, "%s", "object!=NULL");
    ERROR_internal(ERROR_line, "NULL cannot be a member of hash set &%p", (void*)set);
  }
  refuse_tombstone(object);
  // A set made without its initialiser has no slot count to grow from.
  if (!OM__open_valid_space(set->space))
    ERROR_internal(ERROR_line, "hash set &%p has incorrect space value %d %d", (void*)set,
                   set->space, table_length(set));
  // Must precede the load test, since a count of -1 says nothing about how full the table is.
  ensure_hashed(set);
  // In 64 bits, so that a count read from a file cannot wrap the load test.
  if (OM__open_must_grow(set->count, set->space))
    rebuild(set, OM__open_rebuild_target(set->size));
  if (set->size == 0) {
    // An empty set holds 16 slots, or the larger power of two it was created for.
    if (MACH__checking_level > 0 && !OM__open_valid_space(set->space))
      ERROR_assertion_failed(ERROR_line, "%s", "table_size == 16");
    log(set);
    // An empty set may have a table of length 0, and the probe below needs one that matches space.
    set_table_length(set, set->space);
  }
  const uint32_t h = object_hash(set, object);
  void** table = slots(set);
  const int space = set->space;
  const uint32_t step = OM__open_step(h, space);
  uint32_t slot = OM__open_first_slot(h, space);
  // The first deleted slot is remembered, but the probe goes on, as an equal member may lie
  // further along. On a path of deleted slot 3, live slot 8 and empty slot 13, the object goes
  // into 3 unless the member in 8 is equal.
  int64_t deleted = -1;
  int probes = 0;
  for (;; ++probes, slot = OM__open_next(slot, step, space)) {
    if (probes >= space) {
      // A full table still takes the object into a deleted slot met on the way.
      if (deleted >= 0) break;
      ERROR_internal(ERROR_line, "hash set &%p has no empty cell", (void*)set);
    }
    auto* member = (OM_object_s*)table[slot];
    if (member == nullptr) break;
    if (is_deleted(member)) {
      if (deleted < 0) deleted = slot;
      continue;
    }
    if (member == object || object_compare(set, object, member) == 0) return member;
  }
  log(set);
  // Count covers live and deleted slots together, so reusing a deleted one leaves it alone. From
  // size 5 and count 7, a reused slot gives 6 and 7, an empty one 6 and 8.
  if (deleted >= 0) {
    slot = (uint32_t)deleted;
  } else {
    ++set->count;
  }
  ++set->size;
  store(set, slot, object);
  return nullptr;
}

bool OM_hash_set_remove(OM_set_s* s, OM_object_s* object) {
  OM_hash_set_s* set = as_hash(s);
  refuse_tombstone(object);
  const int64_t slot = find_slot(set, object);
  if (slot < 0) return false;
  log(set);
  // Writing null here would cut the probe paths that run through this slot and hide members
  // further along. Count is unchanged, since the slot is still in use as a deleted one.
  store(set, (uint32_t)slot, OM_ask_tombstone());
  --set->size;
  // Removing the last member drops the table along with its deleted marks. Otherwise a rebuild
  // happens only when the load figures allow a smaller table.
  if (set->size == 0)
    rebuild(set, 0);
  else if (OM__open_may_shrink(set->count, set->size, set->space))
    rebuild(set, OM__open_rebuild_target(set->size));
  return true;
}

void OM_hash_set_remove_all(OM_set_s* s) {
  OM_hash_set_s* set = as_hash(s);
  // A set with nothing to clear returns before it is logged, and keeps the slot count it was
  // created with.
  if (set->size == 0 && set->table_object == nullptr && set->count == 0) return;
  log(set);
  if (set->table_object != nullptr) {
    // Stub references name the table and the slot, so they are dropped for each slot before the
    // values are wiped.
    for (int i = 0; i < set->table_object->number_of_elements; ++i)
      om_map::drop_stub_reference(set->table_object, i);
    log(set->table_object);
    std::memset(set->table_object->values, 0,
                sizeof(void*) * (size_t)set->table_object->number_of_elements);
  }
  set->count = 0;
  set->size = 0;
  set_table_length(set, 0);
  set->space = OM__open_min_space;
}

// Returns true when the callback stopped the walk, false when the slots ran out or the set was
// empty. Members come in slot order, not in order of insertion.
bool OM_hash_set_apply_to_all(OM_set_s* s, OM_set_apply_fn_t fn, void* data) {
  OM_hash_set_s* set = as_hash(s);
  ensure_hashed(set);
  if (set->size == 0) return false;
  void** table = slots(set);
  const int space = set->space;
  const int size = set->size;
  for (int i = 0; i < space; ++i) {
    auto* member = (OM_object_s*)table[i];
    if (!is_live(member)) continue;
    const bool stop = fn(member, data);
    if (set->size != size) raise_size_change(set, size);
    if (stop) return true;
  }
  return false;
}

// Walks the probe path of a hash the caller supplies, which must be computed as the set's own hash
// method would. Live members with other hashes may share the path and are passed too, so the
// callback has to compare for itself.
bool OM_hash_set_apply_to_all_with_hash(OM_set_s* s, uint32_t hash, OM_set_apply_fn_t fn,
                                        void* data) {
  OM_hash_set_s* set = as_hash(s);
  ensure_hashed(set);
  if (set->size == 0) return false;
  // Members were placed with 0 replaced, so a caller's hash of 0 needs the same replacement to
  // reach them.
  const uint32_t h = nonzero(hash);
  void** table = slots(set);
  const int space = set->space;
  const int size = set->size;
  const uint32_t step = OM__open_step(h, space);
  uint32_t slot = OM__open_first_slot(h, space);
  for (int probes = 0; probes < space; ++probes, slot = OM__open_next(slot, step, space)) {
    auto* member = (OM_object_s*)table[slot];
    if (member == nullptr) break;
    if (is_deleted(member)) continue;
    const bool stop = fn(member, data);
    // Checked after every call: a change may have replaced the table being walked.
    if (set->size != size) raise_size_change(set, size);
    if (stop) return true;
  }
  return false;
}

// Keeps no state between calls: the previous member is probed for again each time and the scan
// continues from the slot after it. Null starts at slot 0, and null is returned after the last
// member.
OM_object_s* OM_hash_set_next_member(OM_set_s* s, const OM_object_s* previous) {
  OM_hash_set_s* set = as_hash(s);
  ensure_hashed(set);
  if (set->size == 0) return nullptr;
  int64_t start = -1;
  if (previous != nullptr) {
    // The tombstone is turned away before probing and reported like any other object that is not
    // in the set.
    start = OM_is_tombstone(previous) ? -1 : find_slot(set, previous);
    if (start < 0)
      ERROR_raise(ERROR_line, kCodeNotInSet, "object &%p which should be found in set &%p is not",
                  (const void*)previous, (void*)set);
  }
  // Called for its check alone: with a null previous, no probe has yet compared the table with the
  // slot count.
  slots(set);
  const int slot = next_live_slot(set, start + 1);
  return slot < 0 ? nullptr : (OM_object_s*)set->table_object->values[slot];
}

// The iterator comes back already standing on the first live member, so iterator_next yields the
// second. For an empty set no state is allocated and iterator_next returns null at once.
OM_set_iterator_s* OM_hash_set_create_iterator(OM_set_s* s) {
  OM_hash_set_s* set = as_hash(s);
  ensure_hashed(set);
  if (set->size > 0) slots(set);
  OM_set_iterator_s* it = OM__new_set_iterator(s, set->size, iterator_next, OM__free_set_iterator_state);
  const int slot = set->size > 0 ? next_live_slot(set, 0) : -1;
  if (slot >= 0) {
    it->state = (int*)SM_alloc_persistent(sizeof(int));
    *it->state = slot;
    it->current = (OM_object_s*)set->table_object->values[slot];
  }
  return it;
}

// ---- The consistency check ----

int OM_hash_set_check(OM_set_s* s, OM_check_control_s* control) {
  OM_hash_set_s* set = as_hash(s);
  // A marked set is rebuilt first, so the figures examined are those after the rebuild.
  ensure_hashed(set);
  // Records status 3 and the message, then carries on, so one check can report several findings.
  auto finding = [&](auto... args) {
    OM_set_check_status(control, 3);
    OM_check_message(control, args...);
  };
  const int length = table_length(set);
  if (set->size == 0) {
    // An empty set holds 16 slots, or the larger power of two it was created for.
    if (!(length == 0 && OM__open_valid_space(set->space)) && set->space != OM__open_min_space)
      finding("empty hash set &%p has incorrect table size %d should be 16", (void*)set,
              set->space);
    if (length != 0)
      finding("empty hash set &%p has incorrect vla length %d should be 0", (void*)set, length);
    if (set->count != 0)
      finding("empty hash set &%p has incorrect count value %d should be 0", (void*)set,
              set->count);
    return control->status;
  }
  // Without agreement here the members are still tallied, but none is hashed or probed for, as
  // slots() would raise an error and end the check.
  const bool table_ok = length == set->space && OM__open_valid_space(length);
  if (set->space != length)
    finding("hash set &%p has incorrect space value %d %d", (void*)set, set->space, length);
  int live = 0, deleted = 0;
  bool empty = false;
  for (int i = 0; i < length; ++i) {
    auto* member = (OM_object_s*)set->table_object->values[i];
    if (member == nullptr) {
      empty = true;
      continue;
    }
    if (is_deleted(member)) {
      ++deleted;
      continue;
    }
    ++live;
    // Probes are made only in a table whose slot count they can follow.
    if (!table_ok) continue;
    // Each member is sought through the set's public method. A failure means that it does not sit
    // on the path of its present hash, or that the path is broken before it.
    const uint32_t h = object_hash(set, member);
    if (!OM_is_member_of_set(s, member))
      finding("hash set &%p failed to refind slot %d hash %u", (void*)set, i, h);
    const uint32_t step = OM__open_step(h, length);
    // Starts one step past slot i and follows the same path, looking for a second copy of the
    // pointer up to the first empty or deleted slot.
    uint32_t j = OM__open_next((uint32_t)i, step, length);
    for (int k = 1; k < length; ++k, j = OM__open_next(j, step, length)) {
      const void* other = set->table_object->values[j];
      if (other == nullptr || is_deleted(other)) break;
      if (other == member) {
        finding("hash set &%p slot %d contains same object &%p as slot %d", (void*)set, i,
                (void*)member, (int)j);
        break;
      }
    }
  }
  // An empty slot is what lets a search for an absent object end early instead of visiting all the
  // slots.
  if (!empty) finding("hash set &%p has no empty cell", (void*)set);
  if (live != set->size) finding("hash set &%p size is wrong %d %d", (void*)set, live, set->size);
  // With 10 live and 3 deleted slots, count must be 13.
  if (live + deleted != set->count)
    finding("hash set &%p count is wrong %d %d %d", (void*)set, live, deleted, set->count);
  return control->status;
}

// ---- After a read ----

int OM_hash_set_after_read(OM_set_s* s) {
  OM_hash_set_s* set = as_hash(s);
  const char* name = class_name_of(set);
  // The slot count and the table come from the file: neither is trusted until they agree.
  if (!OM__open_valid_space(set->space))
    ERROR_raise(ERROR_line, kCodeCorrupt,
                "Corrupt data found when loading an OM file: %s &%p field space %d is not a "
                "power of two of at least 16",
                name, (void*)set, set->space);
  // Length 0 is accepted with a valid slot count: a set saved while empty has no table.
  const int length = table_length(set);
  if (length != 0 && length != set->space)
    ERROR_raise(ERROR_line, kCodeCorrupt,
                "Corrupt data found when loading an OM file: %s &%p field table_object has %d "
                "elements for space %d",
                name, (void*)set, length, set->space);
  // The saved figures may count slots that were redirected to the tombstone.
  int live = 0, deleted = 0;
  for (int i = 0; i < length; ++i) {
    const void* member = set->table_object->values[i];
    if (is_live(member)) ++live;
    else if (member != nullptr) ++deleted;
  }
  // A mismatch is logged and repaired, not refused. A set saved with size 6 and count 6, one of
  // whose slots now holds the tombstone, becomes size 5 and count 6.
  if (live != set->size || live + deleted != set->count) {
    ERROR_lprintf("%s &%p read with size %d count %d; its slots give size %d count %d\n", name,
                  (void*)set, set->size, set->count, live, live + deleted);
    log(set);
    set->size = live;
    set->count = live + deleted;
  }
  // Done even when the figures agreed, because the slots were chosen from hashes made before the
  // save. Deleted marks go as well.
  rebuild(set, (int64_t)set->size + set->size / 5);
  return 0;
}

// ---- Class initialisers ----

void OM_hash_set__init_class(void) {
  if (hash_set_blocks.reuse(OM_hash_set_c)) return;
  // The blocks are built before the class's own entries are written into them below.
  hash_set_blocks.build(OM_hash_set_c, OM_set_c);
  using Check = ClassCascade<hash_set_descriptor, kPub, 49, false, int, Obj, OM_check_control_s*>;
  // The private dispatchers walk from this class, so that its own parts run with those above.
  using PostRead = ClassCascade<hash_set_descriptor, kPriv, 3, false, int, Obj>;
  using DeleteOwn = ClassCascade<hash_set_descriptor, kPriv, 5, true, int, Obj>;
  using Unload = ClassCascade<hash_set_descriptor, kPriv, 7, true, int, Obj>;
  using PostCopy = ClassCascade<hash_set_descriptor, kPriv, 11, false, int, Obj>;
  // The dispatchers and own parts come in pairs: an even slot holds the cascade's run and the next
  // odd slot the part this class adds, the odd number being the one given to ClassCascade. Moving
  // one means changing both.
  void** pub = hash_set_blocks.public_block;
  void** priv = hash_set_blocks.private_block;
  pub[38] = slot_word(reference_replaced);
  pub[48] = slot_word(Check::run);
  pub[49] = slot_word(check_own);
  pub[OM_set_lookup_slot] = slot_word(OM_hash_set_lookup);
  pub[OM_set_contains_slot] = slot_word(OM_hash_set_contains);
  pub[OM_set_insert_slot] = slot_word(OM_hash_set_insert);
  pub[OM_set_remove_slot] = slot_word(OM_hash_set_remove);
  pub[OM_set_remove_all_slot] = slot_word(OM_hash_set_remove_all);
  pub[OM_set_apply_to_all_slot] = slot_word(OM_hash_set_apply_to_all);
  pub[OM_set_next_member_slot] = slot_word(OM_hash_set_next_member);
  pub[OM_set_create_iterator_slot] = slot_word(OM_hash_set_create_iterator);
  pub[OM_hash_set_apply_to_all_with_hash_slot] = slot_word(OM_hash_set_apply_to_all_with_hash);
  priv[2] = slot_word(PostRead::run);
  priv[3] = slot_word(after_read);
  priv[4] = slot_word(DeleteOwn::run);
  priv[5] = slot_word(remove_all_members);
  priv[6] = slot_word(Unload::run);
  priv[7] = slot_word(remove_all_members);
  priv[10] = slot_word(PostCopy::run);
  priv[11] = slot_word(rebuild_after_copy);
  // Lookup and object slots get the same functions, so for this class a lookup key is the address
  // of the member itself.
  hash_set_blocks.set_private_methods(slot_word(identity_compare), slot_word(identity_compare),
                                      slot_word(address_hash), slot_word(address_hash));
  hash_set_blocks.init_block[2] = slot_word(init_hash_set);
  hash_set_blocks.creator_block[2] = slot_word(create_hash_set);
}

void OM_resolve_rule_set__init_class(void) {
  if (rule_set_blocks.reuse(OM_resolve_rule_set_c)) return;
  // The hash set is the superclass, and only the compare, hash and creator entries are stored
  // here. The table code reaches them through private_slot, so no table method is written again.
  rule_set_blocks.build(OM_resolve_rule_set_c, OM_hash_set_c);
  rule_set_blocks.set_private_methods(slot_word(rule_compare), slot_word(rule_compare), slot_word(rule_hash),
                                      slot_word(rule_hash));
  rule_set_blocks.creator_block[2] = slot_word(create_resolve_rule_set);
}
