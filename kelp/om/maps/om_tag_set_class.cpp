// The class OM_tag_set: a set held as an open-addressing table of member tags, so that what it
// holds survives the replacement of an object behind a tag. Tag-level methods do the work; the
// object-level set methods convert and call them.

#include "kelp/om/maps/om_tag_set_class.h"

#include <algorithm>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/maps/om_basic_schema.h"
#include "kelp/om/maps/om_class_init.h"
#include "kelp/om/maps/om_map_private.h"
#include "kelp/om/om.h"
#include "kelp/om/methods/om_cascade_private.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/methods/om_descriptor.h"
#include "kelp/om/access/om_access_hooks.h"
#include "kelp/om/sets/om_open_table.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/sets/om_set_private.h"
#include "kelp/om/refs/om_special_tag.h"
#include "kelp/om/access/om_tag_access.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/sm/sm.h"
#include "kelp/str/str.h"
#include "kelp/tag/tag.h"

namespace {

using kelp::om::ClassCascade;
using kelp::om::slot_word;
using Obj = void*;
using Set = OM__tag_set_s;

constexpr int kCodeCorrupt = 580044;
constexpr unsigned kPriv = OM_private_descriptor_word;

void log(const void* object) { OM__log_if_unlogged((OM_object_s*)object); }
Set* as_tag_set(const void* s) { return (Set*)s; }
int space(const Set* s) { return s->entries != nullptr ? s->entries->number_of_elements : 0; }
unsigned tombstone() { return OM_ask_tombstone_tag(); }
bool live(unsigned t) { return t != NULL_TAG && t != tombstone(); }
uint32_t hash_of(unsigned tag) { return OM_hash_int((int)tag); }

void remove_all(Set* s);
bool insert_tag(Set* s, unsigned tag);

// The slot of the tag, or -1; *reached is the slot the probe stopped at. Every probe ends after
// one pass over the table, whatever the table holds.
int find(const Set* s, unsigned tag, int* reached = nullptr) {
  const int n = space(s);
  if (n == 0) {
    if (reached != nullptr) *reached = -1;
    return -1;
  }
  const uint32_t h = hash_of(tag);
  const uint32_t step = OM__open_step(h, n);
  uint32_t i = OM__open_first_slot(h, n);
  for (int k = 0; k < n; ++k, i = OM__open_next(i, step, n)) {
    const unsigned there = s->entries->values[i];
    if (reached != nullptr) *reached = (int)i;
    if (there == tag) return (int)i;
    if (there == NULL_TAG) return -1;
  }
  return -1;
}

void store(Set* s, int slot, unsigned tag) {
  log(s->entries);
  s->entries->values[slot] = tag;
}

void set_figures(Set* s, int size, int count) {
  log(s);
  s->size = size;
  s->count = count;
}

// A member read before its object is held through a stub reference keyed by the element it sits
// in. The rehash moves members between elements and may move the array, so each such reference
// is parked on the set first and moved to the element where its tag lands. A tag that a file
// gave twice keeps one element: the other copies are cleared in place, with their references.
struct Kept {
  unsigned tag;
  int slot;
  OM_stub_s* held;
};

void resize(Set* s, int64_t target) {
  if (target < s->size) target = s->size;
  if (target == 0) {
    remove_all(s);
    return;
  }
  const int n = OM__open_space_for(target);
  const int old = space(s);
  auto* map = (OM_index_for_map_s*)s;  // the parking helpers take any object as the map
  Kept* kept = (Kept*)SM_alloc((size_t)(old > 0 ? old : 1) * sizeof(Kept));
  int n_kept = 0;
  for (int i = 0; i < old; ++i)
    if (live(s->entries->values[i])) kept[n_kept++] = Kept{s->entries->values[i], i, nullptr};
  std::sort(kept, kept + n_kept, [](const Kept& a, const Kept& b) {
    return a.tag != b.tag ? a.tag < b.tag : a.slot < b.slot;
  });
  auto release_parked = [&] {
    for (int i = 0; i < n_kept; ++i)
      if (kept[i].held != nullptr)
        OM__delete_stub_reference_from(kept[i].held, (OM_object_s*)s,
                                       om_map::parked_key_offset(kept[i].slot));
  };
  try {
    int unique = 0;
    for (int i = 0; i < n_kept; ++i) {
      if (unique > 0 && kept[unique - 1].tag == kept[i].tag) {
        om_map::drop_tag_reference(s->entries, kept[i].slot);
        continue;
      }
      kept[unique++] = kept[i];
    }
    n_kept = unique;
    for (int i = 0; i < n_kept; ++i)
      kept[i].held = om_map::park_tag_reference(map, s->entries, kept[i].slot,
                                                om_map::parked_key_offset(kept[i].slot));
    if (old > 0) {
      log(s->entries);
      std::memset(s->entries->values, 0, (size_t)old * sizeof(uint32_t));
    }
    OM_set_array_length(s, ATT_entries__OM_BASIC3900, n, 0, nullptr);
    set_figures(s, 0, 0);
    for (int i = 0; i < n_kept; ++i) {
      insert_tag(s, kept[i].tag);
      OM_stub_s* held = kept[i].held;
      kept[i].held = nullptr;
      om_map::unpark_tag_reference(map, held, om_map::parked_key_offset(kept[i].slot),
                                   s->entries, find(s, kept[i].tag));
    }
  } catch (...) {
    release_parked();
    SM_free(kept);
    throw;
  }
  SM_free(kept);
}

void remove_all(Set* s) {
  if (s->entries != nullptr) {
    // A member not loaded is held through a stub reference keyed by its element, which goes with
    // it: once the elements are zeroed the array's release sees no stub, and the reference would
    // outlive the array it names.
    for (int i = 0; i < space(s); ++i)
      if (live(s->entries->values[i])) om_map::drop_tag_reference(s->entries, i);
    log(s->entries);
    std::memset(s->entries->values, 0, (size_t)space(s) * sizeof(uint32_t));
    OM_set_array_length(s, ATT_entries__OM_BASIC3900, 0, 0, nullptr);
  }
  set_figures(s, 0, 0);
}

// A reference in the table replaced behind the set's back may have put another tag, or none, in
// a slot: such a set, marked with count -1, is counted and hashed again before it is probed or
// walked.
void ensure_hashed(Set* s) {
  if (s->count >= 0) return;
  int size = 0, count = 0;
  for (int i = 0; i < space(s); ++i) {
    const unsigned t = s->entries->values[i];
    if (live(t)) ++size;
    if (t != NULL_TAG) ++count;
  }
  set_figures(s, size, count);
  resize(s, size);
}

bool contains_tag(Obj s, unsigned tag) {
  ensure_hashed(as_tag_set(s));
  return live(tag) && find(as_tag_set(s), tag) >= 0;
}

bool insert_tag(Set* s, unsigned tag) {
  ensure_hashed(s);
  if (!live(tag))
    ERROR_internal(ERROR_line, "Tag %u cannot be a member of tag set &%p", tag, (void*)s);
  if (space(s) == 0)
    resize(s, OM__open_min_space);
  else if (OM__open_must_grow(s->count, space(s)))
    resize(s, OM__open_rebuild_target(s->size));
  const int n = space(s);
  const uint32_t h = hash_of(tag);
  const uint32_t step = OM__open_step(h, n);
  uint32_t i = OM__open_first_slot(h, n);
  int deleted = -1, empty = -1;
  for (int k = 0; k < n; ++k, i = OM__open_next(i, step, n)) {
    const unsigned there = s->entries->values[i];
    if (there == tag) return false;
    if (there == NULL_TAG) {
      empty = (int)i;
      break;
    }
    if (there == tombstone() && deleted < 0) deleted = (int)i;
  }
  const int slot = deleted >= 0 ? deleted : empty;
  if (slot < 0) ERROR_internal(ERROR_line, "Tag set &%p has no free slot", (void*)s);
  set_figures(s, s->size + 1, deleted >= 0 ? s->count : s->count + 1);
  store(s, slot, tag);
  return true;
}
bool insert_tag_method(Obj s, unsigned tag) { return insert_tag(as_tag_set(s), tag); }

bool remove_tag(Obj object, unsigned tag) {
  Set* s = as_tag_set(object);
  ensure_hashed(s);
  if (!live(tag)) return false;
  const int slot = find(s, tag);
  if (slot < 0) return false;
  // A member not loaded may be held through a stub reference, which goes with it; one unloaded
  // after it went in, or put in while a stub, has none, and is removed all the same.
  om_map::drop_tag_reference(s->entries, slot);
  store(s, slot, tombstone());
  set_figures(s, s->size - 1, s->count);
  if (s->size == 0)
    resize(s, 0);
  else if (space(s) >= 17 && s->count > 2 * s->size)
    resize(s, OM__open_rebuild_target(s->size));
  return true;
}

bool apply_to_all_tags(Obj object, bool (*fn)(unsigned, void*), void* data) {
  Set* s = as_tag_set(object);
  ensure_hashed(s);
  for (int i = 0; i < space(s); ++i)
    if (live(s->entries->values[i]) && fn(s->entries->values[i], data)) return true;
  return false;
}

int flatten_tags(Obj object, unsigned** out) {
  Set* s = as_tag_set(object);
  ensure_hashed(s);
  int n = 0;
  for (int i = 0; i < space(s); ++i)
    if (live(s->entries->values[i])) ++n;
  if (MACH__checking_level > 0 && n != s->size)
    ERROR_assertion_failed(ERROR_line, "j == self->size");
  if (out != nullptr) {
    unsigned* tags = (unsigned*)SM_alloc((size_t)(n > 0 ? n : 1) * sizeof(unsigned));
    int j = 0;
    for (int i = 0; i < space(s); ++i)
      if (live(s->entries->values[i])) tags[j++] = s->entries->values[i];
    *out = tags;
  }
  return n;
}

unsigned next_member_tag(Obj object, unsigned previous) {
  Set* s = as_tag_set(object);
  ensure_hashed(s);
  int from = 0;
  if (previous != NULL_TAG) {
    int reached = -1;
    const int slot = find(s, previous, &reached);
    if (slot < 0) ERROR_internal(ERROR_line, "tag %u not found in set @%d", previous, reached);
    from = slot + 1;
  }
  for (int i = from; i < space(s); ++i)
    if (live(s->entries->values[i])) return s->entries->values[i];
  return NULL_TAG;
}

// ---- Object level ----

OM_object_s* object_of(unsigned tag) {
  return tag != NULL_TAG ? (OM_object_s*)TAG_ask_pointer_of_tag(tag) : nullptr;
}

// The object-level methods take the set as the set calls declare it.
OM_object_s* lookup(OM_set_s* s, const void* key) {
  const unsigned tag = key != nullptr ? *(const unsigned*)key : NULL_TAG;
  return contains_tag(s, tag) ? object_of(tag) : nullptr;
}
bool contains(OM_set_s* s, const OM_object_s* o) {
  return o != nullptr && contains_tag(s, OM_ask_object_tag(o));
}
OM_object_s* insert(OM_set_s* s, OM_object_s* o) {
  return insert_tag(as_tag_set(s), OM_ask_object_tag(o)) ? nullptr : o;
}
bool remove_object(OM_set_s* s, OM_object_s* o) { return o != nullptr && remove_tag(s, OM_ask_object_tag(o)); }
void remove_all_method(OM_set_s* s) { remove_all(as_tag_set(s)); }
int remove_all_own(Obj s) {
  remove_all(as_tag_set(s));
  return 0;
}
bool apply_to_all(OM_set_s* object, OM_set_apply_fn_t fn, void* data) {
  Set* s = as_tag_set(object);
  ensure_hashed(s);
  for (int i = 0; i < space(s); ++i)
    if (live(s->entries->values[i]) && fn(object_of(s->entries->values[i]), data)) return true;
  return false;
}
OM_object_s* next_member(OM_set_s* s, const OM_object_s* previous) {
  return object_of(next_member_tag(s, previous != nullptr ? OM_ask_object_tag(previous) : NULL_TAG));
}

int next_live_slot(const Set* s, int from) {
  for (int i = from < 0 ? 0 : from; i < space(s); ++i)
    if (live(s->entries->values[i])) return i;
  return -1;
}
OM_object_s* iterator_next(OM_set_iterator_s* it) {
  if (it->state == nullptr) return nullptr;
  const Set* s = as_tag_set(it->set);
  const int slot = next_live_slot(s, *it->state + 1);
  if (slot < 0) {
    OM__free_set_iterator_state(it);
    return nullptr;
  }
  *it->state = slot;
  it->current = object_of(s->entries->values[slot]);
  return it->current;
}
OM_set_iterator_s* create_iterator(OM_set_s* object) {
  Set* s = as_tag_set(object);
  ensure_hashed(s);
  OM_set_iterator_s* it = OM__new_set_iterator((OM_set_s*)object, s->size, iterator_next,
                                               OM__free_set_iterator_state);
  const int slot = next_live_slot(s, 0);
  if (slot >= 0) {
    it->state = (int*)SM_alloc_persistent(sizeof(int));
    *it->state = slot;
    it->current = object_of(s->entries->values[slot]);
  }
  return it;
}

// ---- Private methods ----

// The table read from a file is checked before anything probes it: its length must be one a
// table can have, and its figures are recounted from its slots, since saved slots may have been
// redirected to the tombstone. Then it is rehashed for this session's tags.
int after_read(Obj object) {
  Set* s = as_tag_set(object);
  const int n = space(s);
  if (n != 0 && !OM__open_valid_space(n))
    ERROR_raise(ERROR_line, kCodeCorrupt,
                "Corrupt data found when loading an OM file: %s &%p field entries has %d "
                "elements, not a power of two of at least 16",
                OM_ask_class_name(s->isa), (void*)s, n);
  int size = 0, count = 0;
  for (int i = 0; i < n; ++i) {
    const unsigned t = s->entries->values[i];
    if (live(t)) ++size;
    if (t != NULL_TAG) ++count;
  }
  if (size != s->size || count != s->count) {
    ERROR_lprintf("%s &%p read with size %d count %d; its slots give size %d count %d\n",
                  OM_ask_class_name(s->isa), (void*)s, s->size, s->count, size, count);
    set_figures(s, size, count);
  }
  resize(s, s->size);
  return 0;
}
intptr_t reference_replaced(Obj object, int attribute_id) {
  if (attribute_id != ATT_entries__OM_BASIC3900) return 0;
  Set* s = as_tag_set(object);
  log(s);
  s->count = -1;
  return 1;
}

int after_copy(Obj object) {
  resize(as_tag_set(object), as_tag_set(object)->size);
  return 0;
}

void init_tag_set(Obj s, const void* near_object, int) {
  OM_init_tagged_object((OM_tagged_object_s*)s, near_object);
  set_figures(as_tag_set(s), 0, 0);
}
OM_set_s* create_tag_set(const void* near_object, int initial_size) {
  auto* s = (OM_set_s*)OM_create_object(OM_tag_set_c);
  init_tag_set(s, near_object, initial_size);
  return s;
}

struct Blocks {
  void* pub[133];
  void* prot[14];
  void* priv[27];
  void* init[3];
  void* creator[3];
};
Blocks blocks;
OM_public_class_descriptor_s* descriptor() { return (OM_public_class_descriptor_s*)blocks.pub; }

}  // namespace

void OM_tag_set__init_class(void) {
  if (blocks.pub[0] != nullptr && (int)descriptor()->class_id == OM_tag_set_c) {
    OM_set_class_descriptor(OM_tag_set_c, descriptor());
    return;
  }
  if (blocks.pub[0] != nullptr) std::memset(&blocks, 0, sizeof blocks);
  OM_init_class_descriptor(OM_tag_set_c, OM_set_c, sizeof blocks.pub, blocks.pub,
                           sizeof blocks.prot, blocks.prot, sizeof blocks.priv, blocks.priv,
                           sizeof blocks.init, blocks.init, sizeof blocks.creator, blocks.creator);
  using PostRead = ClassCascade<descriptor, kPriv, 3, false, int, Obj>;
  using DeleteOwn = ClassCascade<descriptor, kPriv, 5, true, int, Obj>;
  using Unload = ClassCascade<descriptor, kPriv, 7, true, int, Obj>;
  using PostCopy = ClassCascade<descriptor, kPriv, 11, false, int, Obj>;
  void** pub = blocks.pub;
  pub[38] = slot_word(reference_replaced);
  pub[OM_set_lookup_slot] = slot_word(lookup);
  pub[OM_set_contains_slot] = slot_word(contains);
  pub[OM_set_insert_slot] = slot_word(insert);
  pub[OM_set_remove_slot] = slot_word(remove_object);
  pub[OM_set_remove_all_slot] = slot_word(remove_all_method);
  pub[OM_set_apply_to_all_slot] = slot_word(apply_to_all);
  pub[OM_set_next_member_slot] = slot_word(next_member);
  pub[OM_set_create_iterator_slot] = slot_word(create_iterator);
  pub[OM_tag_set_contains_tag_slot] = slot_word(contains_tag);
  pub[OM_tag_set_insert_tag_slot] = slot_word(insert_tag_method);
  pub[OM_tag_set_remove_tag_slot] = slot_word(remove_tag);
  pub[OM_tag_set_apply_to_all_tags_slot] = slot_word(apply_to_all_tags);
  pub[OM_tag_set_flatten_tags_slot] = slot_word(flatten_tags);
  pub[OM_tag_set_next_member_tag_slot] = slot_word(next_member_tag);
  blocks.priv[2] = slot_word(PostRead::run);
  blocks.priv[3] = slot_word(after_read);
  blocks.priv[4] = slot_word(DeleteOwn::run);
  blocks.priv[5] = slot_word(remove_all_own);
  blocks.priv[6] = slot_word(Unload::run);
  blocks.priv[7] = slot_word(remove_all_own);
  blocks.priv[10] = slot_word(PostCopy::run);
  blocks.priv[11] = slot_word(after_copy);
  blocks.init[2] = slot_word(init_tag_set);
  blocks.creator[2] = slot_word(create_tag_set);
}

OM_set_s* OM__create_tag_set_object(const void* near_object) {
  return create_tag_set(near_object, 0);
}
