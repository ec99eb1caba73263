// The index classes of the maps: the abstract OM_index_for_map and its four key kinds. Each
// keeps its keys in an open-addressing table (kelp/om/sets/om_open_table.h) in the map's own arrays
// and moves the values through the concrete map's protected methods whenever it rebuilds.

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_tag_access.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/maps/om_class_init.h"
#include "kelp/om/maps/om_map_private.h"
#include "kelp/om/maps/om_maps_schema.h"
#include "kelp/om/methods/om_methodic_private.h"
#include "kelp/om/sets/om_open_table.h"
#include "kelp/sm/sm.h"
#include "kelp/str/str.h"
#include "kelp/tag/tag.h"

using kelp::om::slot_as;
using kelp::om::slot_word;

// ---- Calling methods ----

namespace om_map {

namespace {

const char* class_name_of(const void* object) {
  return OM_ask_class_name(((const OM_object_s*)object)->isa);
}

// Raises an internal error on a null descriptor instead of returning it, so public_method and
// protected_method use the result without a check of their own.
const OM_method_descriptor_s* descriptor_of(const void* map) {
  const OM_method_descriptor_s* d = ((const OM_methodic_object_s*)map)->om_method_descriptor;
  if (d == nullptr)
    ERROR_internal(ERROR_line, "%s &%p has a NULL class descriptor", class_name_of(map), map);
  return d;
}

// Slots are numbered from the start of the block, while methods[] begins at
// OM_descriptor_block_first_slot, hence the subtraction. The block's size is in bytes: slot n
// exists only when n + 1 words fit in it. A null block, a slot past the end and a null entry all
// raise the same error.
OM_function_fn_t block_slot(const OM_class_descriptor_block_s* block, int slot, const char* what,
                            int class_id) {
  if (block == nullptr || (uint64_t)(slot + 1) * OM_DESCRIPTOR_WORD_SIZE > block->size ||
      block->methods[slot - OM_descriptor_block_first_slot] == nullptr)
    ERROR_internal(ERROR_line, "Class %s has no %s method in slot %d",
                   OM_ask_class_name(class_id), what, slot);
  return block->methods[slot - OM_descriptor_block_first_slot];
}

}  // namespace

// Public methods lie in the object's descriptor itself, not in a block hanging off it, so the
// bounds test uses the descriptor's size and the public first slot. The function never returns
// null; a missing method raises.
OM_function_fn_t public_method(const void* map, int slot) {
  const OM_method_descriptor_s* d = descriptor_of(map);
  if ((uint64_t)(slot + 1) * OM_DESCRIPTOR_WORD_SIZE > d->size ||
      d->methods[slot - OM_public_descriptor_first_slot] == nullptr)
    ERROR_internal(ERROR_line, "%s &%p has no method in slot %d", class_name_of(map), map, slot);
  return d->methods[slot - OM_public_descriptor_first_slot];
}

OM_function_fn_t protected_method(const void* map, int slot) {
  return block_slot(descriptor_of(map)->protected_descriptor, slot, "protected",
                    ((const OM_object_s*)map)->isa);
}

// Goes by class id rather than by an object's descriptor. A class with no descriptor at all gets
// its own error, since block_slot could only complain of a single slot.
OM_function_fn_t init_method(int class_id, int slot) {
  const OM_public_class_descriptor_s* d = OM_ask_class_descriptor(class_id);
  if (d == nullptr)
    ERROR_internal(ERROR_line, "Class %s has no methods", OM_ask_class_name(class_id));
  return block_slot(d->init_descriptor, slot, "initialiser", class_id);
}

OM_function_fn_t creator_method(int class_id, int slot) {
  const OM_public_class_descriptor_s* d = OM_ask_class_descriptor(class_id);
  if (d == nullptr)
    ERROR_internal(ERROR_line, "Class %s has no methods", OM_ask_class_name(class_id));
  return block_slot(d->creator_descriptor, slot, "creator", class_id);
}

// The returned pointer comes from the concrete class's own creator, cast back to its real
// signature. A creator registered in this slot must therefore have exactly the type Create.
OM_index_for_map_s* create(int class_id, const void* near_object) {
  using Create = OM_index_for_map_s* (*)(const void*);
  return slot_as<Create>(creator_method(class_id, OM_map_create_slot))(near_object);
}

// ---- Printing keys and values ----

Shown show(int v) { return Shown{std::to_string(v)}; }
Shown show(unsigned v) { return Shown{std::to_string(v)}; }
Shown show(const OM_object_s* v) {
  char text[32];
  std::snprintf(text, sizeof text, "&%p", (const void*)v);
  return Shown{text};
}
// Texts are shown by the rule of every message: whole up to its limit, a longer one by its
// head and its length.
Shown show(const char* v) {
  // NULL is printed without quotes, so a null pointer can be told from the text "NULL" in a
  // message.
  if (v == nullptr) return Shown{"NULL"};
  // Appended piece by piece: g++ 12 at -O3 warns about a quote prepended to a string.
  std::string quoted(1, '"');
  quoted += ERROR__text_in_message(v);
  quoted += '"';
  return Shown{quoted};
}
// The same text without the quotes. Here a null pointer and the text "NULL" print alike.
Shown show_bare(const char* v) {
  if (v == nullptr) return Shown{"NULL"};
  return Shown{ERROR__text_in_message(v)};
}

}  // namespace om_map

// ---- The index kinds ----

namespace {

using om_map::IntIndex;
using om_map::log;
using om_map::ObjectIndex;
using om_map::resize;
using om_map::SlotState;
using om_map::StringIndex;
using om_map::TagIndex;

// Declared ahead because the two templates call each other: find rebuilds a table that must grow
// or shrink, and rebuild puts each saved key back through find.
template <class K>
void rebuild(OM_index_for_map_s* map, int64_t target);

// The probe of every find: bounded by `space` steps, since the odd step has then visited every
// slot, so a table without an empty slot answers "not found" instead of probing for ever.
template <class K>
int find(OM_index_for_map_s* map, typename K::Key key, int mode, bool* inserted) {
  auto* m = (typename K::Index*)map;
  // A refused key cannot be in a table, so lookup and delete simply answer -1, and only an insert
  // is an error. This comes before any rebuild, so a refused key never moves the table.
  if (K::refused(key)) {
    if (mode == OM_MAP_INSERT)
      ERROR_internal(ERROR_line, "%s &%p cannot hold a null or deleted key",
                     OM_ask_class_name(map->isa), (void*)map);
    return -1;
  }
  if constexpr (std::is_same_v<K, TagIndex>) {
    // Holds for every mode, so even a lookup in a tag map can move all entries. Slot numbers kept
    // from before the call are then stale.
    if (!m->rehashed_in_session) rebuild<K>(map, map->size);
  }
  // Resizing is decided before the key is looked for, as a rebuild moves entries and would
  // invalidate a slot already found. An insert of a key already present, or a delete of an absent
  // one, can therefore rebuild too. Growth goes by count, which includes deleted slots; shrinking
  // also looks at size, the live entries.
  if (mode == OM_MAP_INSERT && OM__open_must_grow(map->count, map->space))
    rebuild<K>(map, OM__open_rebuild_target(map->size));
  else if (mode == OM_MAP_DELETE && OM__open_may_shrink(map->count, map->size, map->space))
    rebuild<K>(map, OM__open_rebuild_target(map->size));

  // Read only now, because the rebuilds above may have changed it; the first slot and the step
  // must both belong to the current space.
  const int space = map->space;
  const uint32_t h = K::hash(key);
  uint32_t slot = OM__open_first_slot(h, space);
  const uint32_t step = OM__open_step(h, space);
  // Say the probe meets a deleted slot 4, another key in 9 and an empty slot 14: first_deleted is
  // 4, empty is 14, found stays -1. An insert then takes slot 4, which keeps later probes for the
  // key short.
  int first_deleted = -1, empty = -1, found = -1;
  for (int k = 0; k < space; ++k, slot = OM__open_next(slot, step, space)) {
    const SlotState s = K::state(m, (int)slot);
    // An empty slot ends the search: an insert would have used it rather than go further along the
    // path. This holds only because a delete leaves a deleted mark and never an empty slot.
    if (s == SlotState::empty) {
      empty = (int)slot;
      break;
    }
    if (s == SlotState::deleted) {
      // Only the first deleted slot is remembered, and the probe goes on, since the key may still
      // live further along. Stopping here would let an insert store it twice.
      if (first_deleted < 0) first_deleted = (int)slot;
    } else if (K::matches(m, (int)slot, key)) {
      // Only a live entry matches: a slot of a status no entry has is passed over, and with
      // checking on the damaged table is reported where its key is met.
      if (s != SlotState::alive) {
        if (om_map::checking())
          ERROR_assertion_failed(ERROR_line, "cell_status == OM_MAP_ENTRY_ALIVE");
        continue;
      }
      found = (int)slot;
      break;
    }
  }
  switch (mode) {
    case OM_MAP_LOOKUP: return found;
    case OM_MAP_DELETE:
      if (found >= 0) {
        // Size drops but count stays, because the slot is now deleted, not empty, and still
        // lengthens probes. Only a rebuild lowers count. As elsewhere here, log(map) comes before
        // the map's fields are changed.
        K::remove(m, found);
        log(map);
        --map->size;
      }
      return found;
    case OM_MAP_INSERT: break;
    default:
      ERROR_assertion_failed(ERROR_line, "0");
      return -1;
  }
  // An insert of a present key changes nothing in the table and returns its slot, with *inserted
  // false, so the caller can tell an existing entry from a new one.
  if (found >= 0) {
    if (inserted != nullptr) *inserted = false;
    return found;
  }
  // With size 5 and count 7, reusing a deleted slot gives 6 and 7, since that slot was already
  // counted; taking an empty one gives 6 and 8.
  int target = first_deleted;
  if (target >= 0) {
    K::reuse(m, target);
  } else if (empty >= 0) {
    target = empty;
    log(map);
    ++map->count;
  } else {
    // Reached only when the probe used up all its steps and met neither an empty nor a deleted
    // slot.
    ERROR_internal(ERROR_line, "%s &%p has no free slot among its %d", OM_ask_class_name(map->isa),
                   (void*)map, space);
  }
  K::store(m, target, key);
  log(map);
  ++map->size;
  if (inserted != nullptr) *inserted = true;
  return target;
}

// Only a table from a file can hold one key in two live slots (a saved key given twice, or tags
// and addresses that the read made equal). Which value the key keeps is not known, so the table
// is refused whole, before a rebuild moves anything of it.
template <class K>
void refuse_a_key_held_twice(OM_index_for_map_s* map) {
  // The live slots are sorted by the hash of their keys, so that only neighbours with equal hashes
  // need comparing, not every pair. With hash 7 in slots 3 and 9 and hash 2 in slot 5, the order
  // is 5, 3, 9, and only 3 and 9 are compared.
  const auto* m = (const typename K::Index*)map;
  const int space = map->space;
  om_map::Transient<int> slots(space);
  int n = 0;
  for (int i = 0; i < space; ++i)
    if (K::alive(map, i)) slots[n++] = i;
  int* first = &slots[0];
  // Ties are broken by slot number, which makes the order total and the error name the lower slot
  // first.
  std::sort(first, first + n, [&](int a, int b) {
    const uint32_t ha = K::hash(K::key(m, a)), hb = K::hash(K::key(m, b));
    return ha != hb ? ha < hb : a < b;
  });
  for (int a = 0; a < n; ++a) {
    const uint32_t h = K::hash(K::key(m, first[a]));
    // The inner loop ends at the first different hash. Equal hashes alone prove nothing, so
    // K::same decides.
    for (int b = a + 1; b < n && K::hash(K::key(m, first[b])) == h; ++b)
      if (K::same(K::key(m, first[a]), K::key(m, first[b])))
        ERROR_raise(ERROR_line, OM__code_corrupt_om_file,
                    "Corrupt data found when loading an OM file: %s &%p holds one key in slots %d "
                    "and %d",
                    OM_ask_class_name(map->isa), (void*)map, first[a], first[b]);
  }
}

// Moves all live entries to a table of a new space: it saves keys and values, resets the arrays,
// then inserts each key again and carries its value from old slot i to new slot j. Deleted marks
// are dropped on the way, so count equals size afterwards. Every slot number from before is
// invalid.
template <class K>
void rebuild(OM_index_for_map_s* map, int64_t target) {
  auto* m = (typename K::Index*)map;
  refuse_a_key_held_twice<K>(map);
  if constexpr (std::is_same_v<K, TagIndex>) {
    log(map);
    // Must be set before the inserts below: find on a tag map with the flag still false would
    // start another rebuild from inside this one.
    m->rehashed_in_session = true;
  }
  const int64_t size = map->size;
  int space = OM__open_rebuild_space(target, size);
  if constexpr (std::is_same_v<K, TagIndex>) {
    // A tag table that would be more than 80 percent full is given double the space. The division
    // rounds down: 13 entries in 16 slots give 81 and ask for 32, while 12 give 75 and stay. The
    // 64-bit size keeps the product from overflowing.
    if (size * 100 / space > 80) space = OM__open_space_for((int64_t)space * 2);
  }
  const int old_space = map->space;
  // Both the keys and the values must be taken before K::reset and the change of length, which
  // work on the very arrays they are read from.
  typename K::Save saved(m);
  OM__value_copy_s* copy = om_map::copy_associated_objects(map);
  try {
    K::reset(m, space);
    om_map::set_associated_length(map, space);
    log(map);
    // The new space has to be in place before the first find, which probes by map->space. Size and
    // count start from zero because each insert below adds one to both.
    map->space = space;
    map->size = 0;
    map->count = 0;
    // Runs over the old space, as i numbers slots of the saved table; map->space already holds the
    // new one.
    for (int i = 0; i < old_space; ++i) {
      if (!saved.alive(i)) continue;
      bool inserted = false;
      const int j = find<K>(map, saved.key(i), OM_MAP_INSERT, &inserted);
      // Cannot fail for a table that passed refuse_a_key_held_twice: with all live keys different,
      // each insert makes a new entry.
      if (!inserted) ERROR_assertion_failed(ERROR_line, "inserted");
      // Object and tag keys are also told of the move from slot i to slot j; int and string keys
      // have no such step.
      if constexpr (std::is_same_v<K, TagIndex> || std::is_same_v<K, ObjectIndex>)
        saved.placed(m, i, j);
      om_map::set_associated_object(map, j, copy, i);
    }
  } catch (...) {
    // The copy belongs to this function and is released exactly once on either path, here before
    // the error travels on to the caller.
    copy->release(copy);
    throw;
  }
  copy->release(copy);
}

// The key kind of a map, from its class.
enum class Kind { int_keys, object_keys, string_keys, tag_keys };

// Tested by subclass, so a concrete map class is recognised through the index class it derives
// from. A bare OM_index_for_map matches none of the four and raises.
Kind kind_of(const OM_index_for_map_s* map) {
  const int c = map->isa;
  if (OM_is_subclass(c, OM_index_for_int_map_c)) return Kind::int_keys;
  if (OM_is_subclass(c, OM_index_for_object_map_c)) return Kind::object_keys;
  if (OM_is_subclass(c, OM_index_for_string_map_c)) return Kind::string_keys;
  if (OM_is_subclass(c, OM_index_for_tag_map_c)) return Kind::tag_keys;
  ERROR_internal(ERROR_line, "%s &%p is no map with keys", OM_ask_class_name(c), (void*)map);
}

}  // namespace

// The four find functions give the templates plain entry points. Each returns the key's slot, or
// -1 when there is none; after a delete it is the slot just vacated. A slot number holds only
// until the next rebuild.
int OM__int_index_find(OM_index_for_map_s* map, int key, int mode, bool* inserted) {
  return find<IntIndex>(map, key, mode, inserted);
}
int OM__object_index_find(OM_index_for_map_s* map, OM_object_s* key, int mode, bool* inserted) {
  return find<ObjectIndex>(map, key, mode, inserted);
}
int OM__string_index_find(OM_index_for_map_s* map, const char* key, int mode, bool* inserted) {
  return find<StringIndex>(map, key, mode, inserted);
}
// Unlike the int, object and string forms, a lookup here may itself rebuild the map, when it has
// not yet been rehashed in this session.
int OM__tag_index_find(OM_index_for_map_s* map, unsigned key, int mode, bool* inserted) {
  return find<TagIndex>(map, key, mode, inserted);
}

// Reads the state of a slot directly, with no probe and no rebuild.
int OM__int_index_status(OM_index_for_map_s* map, int slot) {
  return IntIndex::status((const OM__int_index_s*)map, slot);
}

void OM__rebuild_map_index(OM_index_for_map_s* map, int64_t target) {
  switch (kind_of(map)) {
    case Kind::int_keys: rebuild<IntIndex>(map, target); break;
    case Kind::object_keys: rebuild<ObjectIndex>(map, target); break;
    case Kind::string_keys: rebuild<StringIndex>(map, target); break;
    case Kind::tag_keys: rebuild<TagIndex>(map, target); break;
  }
}

// ---- Initialisers ----

void OM__init_index_for_map(OM_index_for_map_s* map, const void* near_object) {
  OM_init_tagged_object((OM_tagged_object_s*)map, near_object);
  log(map);
  map->space = OM__open_min_space;
  map->count = 0;
  map->size = 0;
  // The value arrays are the concrete map's, so they are sized through its protected method. They
  // must be as long as the key arrays, since a key and its value share one slot number.
  om_map::set_associated_length(map, OM__open_min_space);
  const int space = map->space;
  switch (kind_of(map)) {
    case Kind::int_keys: {
      auto* m = (OM__int_index_s*)map;
      resize(map, ATT_ints__OM_maps152, space);
      // Sixteen slots share one 32-bit word, two bits each, so the minimum space must be a
      // multiple of 16.
      resize(map, ATT_statuses__OM_maps9952, space / 16);
      log(m->statuses);
      // The byte 0x55 is 01010101 in binary, so every two-bit status becomes 01, the status of an
      // unused slot. A fill with zeros would give each slot 00 instead.
      std::memset(m->statuses->values, 0x55, (size_t)(space / 16) * sizeof(int32_t));
      break;
    }
    case Kind::object_keys: resize(map, ATT_objects__OM_maps352, space); break;
    case Kind::string_keys:
      resize(map, ATT_strings__OM_maps562, space);
      // One bit for each slot, rounded up to whole words: 16 slots need (16 + 31) / 32 = 1 word,
      // 64 slots need 2.
      resize(map, ATT_deleted_entry___OM_maps2369, (space + 31) / 32);
      break;
    case Kind::tag_keys:
      resize(map, ATT_objects__OM_maps352, space);
      log(map);
      ((OM__tag_index_s*)map)->rehashed_in_session = true;
      break;
  }
}

// ---- After a read ----

namespace {

// The format must take two long long values, in the order a, b. The detail is cut at 159
// characters if it is longer.
[[noreturn]] void corrupt(const OM_index_for_map_s* map, const char* field, const char* format,
                          int64_t a, int64_t b) {
  char detail[160];
  std::snprintf(detail, sizeof detail, format, (long long)a, (long long)b);
  ERROR_raise(ERROR_line, OM__code_corrupt_om_file,
              "Corrupt data found when loading an OM file: %s &%p field %s %s",
              OM_ask_class_name(map->isa), (const void*)map, field, detail);
}

void expect_length(const OM_index_for_map_s* map, const char* field, int length, int64_t wanted) {
  if (length != wanted)
    corrupt(map, field, "has %lld elements, not %lld", length, wanted);
}

// The length of an array attribute of the map's class; -1 when the class has no such attribute.
int array_length(const OM_index_for_map_s* map, int attribute_id) {
  // The id is tested before the class is asked, so an attribute whose id is not positive counts as
  // absent.
  if (attribute_id <= 0 || OM_ask_attribute_p_ne(map->isa, attribute_id) == nullptr) return -1;
  return OM_ask_array_length(map, attribute_id, 0, nullptr);
}

// Counts that disagree with the slots are put right with a note, not refused, because the slots
// alone determine them. With 5 live and 2 deleted slots the map must say size 5 and count 7.
// Anything that is not empty counts as used, whatever its status.
template <class K>
void recount(OM_index_for_map_s* map) {
  const auto* m = (const typename K::Index*)map;
  int size = 0, count = 0;
  for (int i = 0; i < map->space; ++i) {
    const SlotState s = K::state(m, i);
    if (s == SlotState::alive) ++size;
    if (s != SlotState::empty) ++count;
  }
  if (size != map->size || count != map->count) {
    ERROR_note(ERROR_line, "%s &%p read with size %d and count %d holds %d and %d",
               OM_ask_class_name(map->isa), (void*)map, map->size, map->count, size, count);
    log(map);
    map->size = size;
    map->count = count;
  }
}

}  // namespace

// The order matters: first the space, from which every wanted length is computed, then the
// lengths, and last the recount, which reads slots 0 to space - 1 and would run past a short
// array. Each failed check raises, so later steps can rely on the earlier ones.
void OM__validate_read_map(OM_index_for_map_s* map) {
  const int64_t space = map->space;
  if (!OM__open_valid_space(space))
    corrupt(map, "space", "is %lld, not a power of two of at least %lld", space,
            OM__open_min_space);
  const Kind kind = kind_of(map);
  switch (kind) {
    case Kind::int_keys: {
      const auto* m = (const OM__int_index_s*)map;
      expect_length(map, "ints", om_map::length_of(m->ints), space);
      expect_length(map, "statuses", om_map::length_of(m->statuses), space / 16);
      break;
    }
    case Kind::object_keys:
      expect_length(map, "objects", om_map::length_of(((const OM__object_index_s*)map)->objects), space);
      break;
    case Kind::string_keys: {
      const auto* m = (const OM__string_index_s*)map;
      expect_length(map, "strings", om_map::length_of(m->strings), space);
      expect_length(map, "deleted_entry_map", om_map::length_of(m->deleted_entry_map), (space + 31) / 32);
      break;
    }
    case Kind::tag_keys:
      expect_length(map, "objects", om_map::length_of(((const OM__tag_index_s*)map)->objects), space);
      break;
  }
  const struct {
    const int* attribute;
    const char* name;
  } values[] = {{&ATT_associated_val__OM_maps4659, "associated_values"},
                {&ATT_associated_obj__OM_maps3527, "associated_objects"},
                {&ATT_associated_str__OM_maps3737, "associated_strings"},
                {&ATT_object_indices__OM_maps2819, "object_indices"}};
  for (const auto& v : values) {
    // A concrete map need not have all of these attributes; -1 marks one its class lacks, and it
    // is skipped. One that is present must have an element for every slot, even if the table is
    // empty.
    const int n = array_length(map, *v.attribute);
    if (n >= 0) expect_length(map, v.name, n, space);
  }
  switch (kind) {
    case Kind::int_keys: recount<IntIndex>(map); break;
    case Kind::object_keys: recount<ObjectIndex>(map); break;
    case Kind::string_keys: recount<StringIndex>(map); break;
    case Kind::tag_keys: recount<TagIndex>(map); break;
  }
}

// ---- Methods and class initialisers ----


namespace {

using Obj = void*;
using kelp::om::ClassCascade;
constexpr unsigned kPub = OM_public_descriptor_word;
constexpr unsigned kPriv = OM_private_descriptor_word;

using om_map::build_class;
using om_map::ClassBlocks;
using om_map::start;

ClassBlocks<118, 17, 0> base_blocks;
ClassBlocks<119, 19, 0> int_blocks;
ClassBlocks<119, 18, 0> object_blocks, string_blocks, tag_blocks;

// Never returns, which is why abstract_copy below needs no return statement.
[[noreturn]] void abstract(const char* method, Obj map) {
  ERROR_internal(ERROR_line, "Attempt to invoke abstract method %s on %s &%p", method,
                 OM_ask_class_name(((OM_object_s*)map)->isa), map);
}
// Typed as the protected calls make them.
OM__value_copy_s* abstract_copy(OM_index_for_map_s* map) {
  abstract("copy_associated_objects", map);
}
void abstract_set_object(OM_index_for_map_s* map, int, OM__value_copy_s*, int) {
  abstract("set_associated_object", map);
}
void abstract_set_length(OM_index_for_map_s* map, int) { abstract("set_associated_length", map); }

// Ends the classify cascade at the base class with nothing to add.
int nothing_to_classify(Obj, Obj, Obj, int*) { return 0; }
// The size of a map is its live entries, not its slots and not count, which includes deleted ones.
int map_sizeof(OM_index_for_map_s* map) { return map->size; }

template <class K>
bool contains_key(OM_index_for_map_s* map, typename K::Key key) {
  // A refused key is simply not contained. Asking a tag map may rebuild it first.
  return find<K>(map, key, OM_MAP_LOOKUP, nullptr) >= 0;
}

// Own parts: addresses and session tags change across a read or a copy.
int rebuild_for_size(Obj map) {
  // The target is the current size, so the table is hashed afresh for what it holds now.
  OM__rebuild_map_index((OM_index_for_map_s*)map, ((OM_index_for_map_s*)map)->size);
  return 0;
}
// The same work under the three-argument signature that public slot 17 is called with.
int rebuild_for_size_3(Obj map, Obj, Obj) { return rebuild_for_size(map); }
int validate_read(Obj map) {
  OM__validate_read_map((OM_index_for_map_s*)map);
  return 0;
}
void init_index(Obj map, const void* near_object) {
  OM__init_index_for_map((OM_index_for_map_s*)map, near_object);
}
int int_status(Obj map, int slot) { return OM__int_index_status((OM_index_for_map_s*)map, slot); }

// A key slot rewritten behind the map's back (a replaced reference, a resolved or unloaded stub)
// holds a key hashed under its old identity, which no find would reach. A tag map rebuilds
// before its next find, as after a read; an object map rebuilds at once in the same space, so
// that the key array the caller is still working on stays where it is.
template <class K>
intptr_t keys_replaced(Obj object, int attribute_id) {
  // Zero is ruled out first, because an attribute variable that is itself still zero would
  // otherwise match it. Replacements in other attributes, such as the values, do not touch the
  // hashing and return 0.
  if (attribute_id == 0 || attribute_id != ATT_objects__OM_maps352) return 0;
  auto* map = (OM_index_for_map_s*)object;
  if constexpr (std::is_same_v<K, TagIndex>) {
    log(map);
    ((OM__tag_index_s*)map)->rehashed_in_session = false;
  } else {
    rebuild<K>(map, map->space);
  }
  return 1;
}

// The methods an index class adds to those of OM_index_for_map.
template <auto& B, class K>
void fill_index(bool rebuilds) {
  // The find template itself goes into the table, so its signature must stay what callers of the
  // find slot cast to.
  B.pub[OM_map_contains_key_slot] = slot_word(contains_key<K>);
  B.prot[OM_map_find_slot] = slot_word(find<K>);
  B.init[OM_map_init_slot] = slot_word(init_index);
  // Every index class has own after-read parts below it: its dispatcher walks from it.
  using PostRead = ClassCascade<start<B>, kPriv, 3, false, int, Obj>;
  // The cascades follow one pattern: the number given to ClassCascade is the slot of the class's
  // own part, and the dispatcher sits in the slot before it. Here that is 3 and 2, further down 17
  // and 16, and 11 and 10.
  B.priv[2] = slot_word(PostRead::run);
  // An int or a string is the same key after a read or a copy, so those kinds stop here. Object
  // and tag keys go on to install the rebuilds.
  if (!rebuilds) return;
  B.pub[38] = slot_word(keys_replaced<K>);
  using Own17 = ClassCascade<start<B>, kPub, 17, false, int, Obj, Obj, Obj>;
  using PostCopy = ClassCascade<start<B>, kPriv, 11, false, int, Obj>;
  B.pub[16] = slot_word(Own17::run);
  B.pub[17] = slot_word(rebuild_for_size_3);
  B.priv[3] = slot_word(rebuild_for_size);
  B.priv[10] = slot_word(PostCopy::run);
  B.priv[11] = slot_word(rebuild_for_size);
}

}  // namespace

void OM_index_for_map__init_class(void) {
  auto& B = base_blocks;
  // When build_class answers false the blocks are left as they are; the slots are filled only
  // after it has answered true.
  if (!build_class<base_blocks>(OM_index_for_map_c, OM_tagged_object_c)) return;
  using Classify = ClassCascade<start<base_blocks>, kPub, 9, true, int, Obj, Obj, Obj, int*>;
  using PostRead = ClassCascade<start<base_blocks>, kPriv, 3, false, int, Obj>;
  B.pub[8] = slot_word(Classify::run);
  B.pub[9] = slot_word(nothing_to_classify);
  B.pub[OM_map_sizeof_slot] = slot_word(map_sizeof);
  // The three value methods raise by name until a concrete map overrides them. Both init and
  // rebuild call them, so a map class cannot work without its own.
  B.prot[OM_map_copy_associated_slot] = slot_word(abstract_copy);
  B.prot[OM_map_set_associated_object_slot] = slot_word(abstract_set_object);
  B.prot[OM_map_set_associated_length_slot] = slot_word(abstract_set_length);
  B.priv[2] = slot_word(PostRead::run);
  // Validation is installed once, at the base, and picks the key kind from the object's class.
  B.priv[3] = slot_word(validate_read);
  B.init[OM_map_init_slot] = slot_word(init_index);
}

void OM_index_for_int_map__init_class(void) {
  if (!build_class<int_blocks>(OM_index_for_int_map_c, OM_index_for_map_c)) return;
  fill_index<int_blocks, IntIndex>(false);
  // Only the int kind has a status method, matching the separate statuses array that only it
  // keeps.
  int_blocks.prot[OM_map_status_slot] = slot_word(int_status);
}

void OM_index_for_object_map__init_class(void) {
  if (!build_class<object_blocks>(OM_index_for_object_map_c, OM_index_for_map_c)) return;
  // True, because object keys are hashed by identities that a read or copy changes.
  fill_index<object_blocks, ObjectIndex>(true);
}

void OM_index_for_string_map__init_class(void) {
  if (!build_class<string_blocks>(OM_index_for_string_map_c, OM_index_for_map_c)) return;
  fill_index<string_blocks, StringIndex>(false);
}

void OM_index_for_tag_map__init_class(void) {
  if (!build_class<tag_blocks>(OM_index_for_tag_map_c, OM_index_for_map_c)) return;
  // A tag map gets the same rebuild slots as an object map, but its keys_replaced only clears the
  // flag and leaves the work to the next find.
  fill_index<tag_blocks, TagIndex>(true);
}
