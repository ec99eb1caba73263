// Tag sets: every operation translates between tags and objects and calls the set's methods.

#include "kelp/om/sets/om_tag_set.h"

#include <cstring>

#include "kelp/error/error.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/sm/sm.h"
#include "kelp/str/str.h"
#include "kelp/tag/tag.h"

namespace {

// A member's tag. Every member has one: hashing gives it.
unsigned member_tag(const void* member) { return OM_ask_object_tag_noalloc(member); }

int lookup_compare(const void* key, const void* member) {
  return *(const unsigned*)key == member_tag(member) ? 0 : 1;
}
uint32_t key_hash(const void* key) { return OM_hash_int((int)*(const unsigned*)key); }
// An object inserted as an object may have no tag yet. Hashing it under tag 0 would file it where
// no lookup by its tag looks once a walk by tag gives it one, so it is given its tag here, before
// the set changes; an object that cannot have one is refused the same way.
uint32_t object_hash(const void* member) { return OM_hash_int((int)OM_ask_object_tag(member)); }

OM_object_s* object_of(unsigned tag) { return (OM_object_s*)TAG_ask_pointer_of_tag(tag); }

OM_object_s* resolved(unsigned tag) {
  OM_object_s* object = object_of(tag);
  if (object == nullptr) ERROR_internal(ERROR_line, "Tag %u resolves to NULL", tag);
  return object;
}

}  // namespace

void OM__declare_tag_set_functions(void) {
  const auto fn = [](auto f) { return (OM_function_fn_t)(void (*)(void))f; };
  OM__declare_family_function("OM__tag_set_key_hash", fn(key_hash), OM__family_tag_sets,
                              OM__role_key_hash);
  OM__declare_family_function("OM__tag_set_object_hash", fn(object_hash), OM__family_tag_sets,
                              OM__role_object_hash);
  OM__declare_family_function("OM__tag_set_lookup_compare", fn(lookup_compare),
                              OM__family_tag_sets, OM__role_lookup_compare);
  // The identity compare is the tag sets' object compare too.
  OM__declare_family_function("OM_set_compare_identity", fn(OM_set_compare_identity),
                              OM__family_tag_sets, OM__role_object_compare);
}

bool OM__is_tag_set(const OM_set_s* set) {
  if (set == nullptr || set->isa != OM_2hash_set_c) return false;
  const char* name = ((const OM_2hash_set_s*)set)->object_hash.name;
  return name != nullptr && std::strcmp(name, "OM__tag_set_object_hash") == 0;
}

OM_set_s* OM_create_tag_set(void* near_object) {
  return OM_create_2hash_set((const OM_object_s*)near_object,
                             OM_lookup_function_t("OM__tag_set_lookup_compare"),
                             OM_lookup_function_t("OM_set_compare_identity"),
                             OM_lookup_function_t("OM__tag_set_key_hash"),
                             OM_lookup_function_t("OM__tag_set_object_hash"), 0);
}

bool OM_is_member_of_tag_set(OM_set_s* set, unsigned tag) {
  return OM_lookup_in_set(set, &tag) != nullptr;
}

bool OM_insert_into_tag_set(OM_set_s* set, unsigned tag) {
  // A null member would read as an empty slot: refused before the set is touched.
  return OM_insert_into_set(set, resolved(tag)) == nullptr;
}

bool OM_delete_from_tag_set(OM_set_s* set, unsigned tag) {
  OM_object_s* object = object_of(tag);
  return object != nullptr && OM_delete_from_set(set, object);
}

namespace {
struct Walk {
  OM_tag_set_apply_fn_t fn;
  void* data;
};
bool call_with_tag(OM_object_s* member, void* data) {
  auto* walk = (Walk*)data;
  return walk->fn(OM_ask_object_tag(member), walk->data);
}

struct Fill {
  unsigned* tags;
  int n;
  int capacity;
};
bool fill(unsigned tag, void* data) {
  auto* f = (Fill*)data;
  if (f->n >= f->capacity)
    ERROR_internal(ERROR_line, "Tag set yielded more than its %d members", f->capacity);
  f->tags[f->n++] = tag;
  return false;
}
}  // namespace

bool OM_for_all_in_tag_set(OM_set_s* set, OM_tag_set_apply_fn_t fn, void* data) {
  Walk walk{fn, data};
  return OM_for_all_in_set(set, call_with_tag, &walk);
}

void OM_flatten_tag_set(OM_set_s* set, int* count, unsigned** tags) {
  const int size = OM_sizeof_set(set);
  *count = 0;
  *tags = nullptr;
  if (size <= 0) return;
  Fill f{(unsigned*)SM_alloc(sizeof(unsigned) * (size_t)size), 0, size};
  try {
    OM_for_all_in_tag_set(set, fill, &f);
  } catch (...) {
    SM_free(f.tags);
    throw;
  }
  *count = f.n;
  *tags = f.tags;
}

unsigned OM_next_member_of_tag_set(OM_set_s* set, unsigned tag) {
  // An unknown tag is refused at every checking level: read as "from the start" it would make
  // a walk by tags go round for ever.
  OM_object_s* object = tag == NULL_TAG ? nullptr : resolved(tag);
  OM_object_s* next = OM_next_member_of_set_obj(set, object);
  return next != nullptr ? OM_ask_object_tag(next) : 0;
}
