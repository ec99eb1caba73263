// Converter ids: the class ids and attribute ids of old schemas' classes, the table of their
// class records and the map from (class id, attribute id) to attribute record and offset.
//
// They belong to one start of the converter: its last stop frees the table and the map, and the
// next use starts from the first ids again. A run of the storage manager that ends first takes
// the table and map with it unread.

#include <climits>
#include <cstring>

#include "kelp/conv/conv.h"
#include "kelp/conv/conv_private.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/undo/undo.h"

namespace {

constexpr int kFirstClassId = -5;
constexpr int kFirstAttributeId = -1;
constexpr int kFirstTableSize = 128;
constexpr int kBuckets = 4096;
constexpr int kCodeAttributeNotFound = 780001;
constexpr int kCodeBadAttributeId = 780002;

struct Entry {
  int class_id;
  int attribute_id;
  OM_attribute_s* attribute;
  int offset;
  Entry* next;
};

struct State {
  // The next id to hand out: ids above it and below -4 (attribute ids: above it and below 0)
  // have been handed out.
  int class_counter = kFirstClassId;
  int attribute_counter = kFirstAttributeId;
  OM_class_s** classes = nullptr;  // by -5 - id
  int capacity = 0;
  Entry** buckets = nullptr;
};

CONV__Kept<State> kept;

State& current() { return kept.current(); }

void take_storage() { kept.take_storage(); }

template <class T>
void save(T* field) {
  UNDO_save_bytes(field, (int)sizeof(T));
}

// ---- The class table ----

struct Regrowth {
  OM_class_s** old_classes;
  OM_class_s** new_classes;
  bool undone;
};

// The table pointer and capacity come back through their saved bytes; the new array goes.
void undo_regrowth(void* data) {
  auto* g = static_cast<Regrowth*>(data);
  g->undone = true;
  SM_free(g->new_classes);
}

// Once no undo can want the old array any more, it goes.
void forget_regrowth(void* data) {
  auto* g = static_cast<Regrowth*>(data);
  if (!g->undone) SM_free(g->old_classes);
  SM_free(g);
}

void ensure_room(State& s, int index) {
  if (index < s.capacity) return;
  const int64_t wanted = s.capacity == 0 ? kFirstTableSize : (int64_t)s.capacity * 2;
  if (wanted > INT_MAX / (int64_t)sizeof(OM_class_s*))
    ERROR_internal(ERROR_line, "Converter class table of %lld entries is too large",
                   (long long)wanted);
  // Both blocks are taken before anything changes.
  auto* grown = (OM_class_s**)SM_calloc_persistent((size_t)wanted, sizeof(OM_class_s*));
  auto* record = (Regrowth*)SM_alloc_persistent(sizeof(Regrowth));
  take_storage();
  if (s.capacity > 0) std::memcpy(grown, s.classes, sizeof(OM_class_s*) * (size_t)s.capacity);
  save(&s.classes);
  save(&s.capacity);
  *record = Regrowth{s.classes, grown, false};
  s.classes = grown;
  s.capacity = (int)wanted;
  UNDO_set_handler(record, undo_regrowth, forget_regrowth);
}

// ---- The attribute map ----

int bucket_of(int class_id, int attribute_id) {
  const uint32_t c = (uint32_t)(kFirstClassId - (int64_t)class_id);
  return (int)(((c * 31u) ^ (uint32_t)attribute_id) & (uint32_t)(kBuckets - 1));
}

Entry* find_entry(State& s, int class_id, int attribute_id) {
  if (s.buckets == nullptr) return nullptr;
  for (Entry* e = s.buckets[bucket_of(class_id, attribute_id)]; e != nullptr; e = e->next)
    if (e->class_id == class_id && e->attribute_id == attribute_id) return e;
  return nullptr;
}

void free_entry(void* data) { SM_free(data); }

Entry* add_entry(State& s, int class_id, int attribute_id, OM_attribute_s* attribute) {
  if (s.buckets == nullptr) {
    // The empty map itself is no change an undo takes back.
    s.buckets = (Entry**)SM_calloc_persistent(kBuckets, sizeof(Entry*));
    take_storage();
  }
  auto* e = (Entry*)SM_alloc_persistent(sizeof(Entry));
  Entry** head = &s.buckets[bucket_of(class_id, attribute_id)];
  *e = Entry{class_id, attribute_id, attribute, -1, *head};
  // Registered before the head is saved: an undo, running newest first, puts the head back
  // and then frees the entry.
  UNDO_set_handler(e, free_entry, nullptr);
  save(head);
  *head = e;
  return e;
}

// ---- Messages ----

const char* attribute_name(const OM_attribute_s* a) {
  return a != nullptr && a->name != nullptr && a->name->number_of_elements > 0 ? a->name->values
                                                                               : "?";
}

// The name of an attribute id: a current id's from the world, a converter id's from any
// record entered with it.
const char* name_of_attribute_id(State& s, int attribute_id) {
  if (attribute_id > 0) {
    const OM_world_s* w = OM_ask_world();
    if (w != nullptr && w->attribute_index != nullptr &&
        attribute_id < w->number_of_attribute_ids &&
        attribute_id < w->attribute_index->number_of_elements) {
      const auto* name = (const OM_string_s*)w->attribute_index->values[attribute_id];
      if (name != nullptr && name->number_of_elements > 0) return name->values;
    }
  }
  if (s.buckets != nullptr)
    for (int b = 0; b < kBuckets; ++b)
      for (const Entry* e = s.buckets[b]; e != nullptr; e = e->next)
        if (e->attribute_id == attribute_id) return attribute_name(e->attribute);
  return "?";
}

bool is_converter_class_id(const State& s, int id) { return id < -4 && id > s.class_counter; }

[[noreturn]] void raise_not_allocated(int class_id) {
  ERROR_raise(ERROR_line, OM__code_bad_class_id, "class_id %d was not allocated by the CONV module",
              class_id);
}

OM_class_s* converter_class(State& s, int id) { return s.classes[kFirstClassId - id]; }

// The map's entry of a converter class's attribute: 780002 for an attribute id not handed out,
// 780001 for a pair not entered.
Entry* entry_of(State& s, int class_id, int attribute_id) {
  if (attribute_id <= s.attribute_counter)
    ERROR_raise(ERROR_line, kCodeBadAttributeId,
                "Attribute-id %d less than smallest allocated id %d", attribute_id,
                s.attribute_counter + 1);
  Entry* e = find_entry(s, class_id, attribute_id);
  if (e == nullptr)
    ERROR_raise(ERROR_line, kCodeAttributeNotFound,
                "Attribute_id %d (%s) not found in class %d (%s)", attribute_id,
                name_of_attribute_id(s, attribute_id), class_id,
                OM__class_name(converter_class(s, class_id)));
  return e;
}

Entry* converter_entry(State& s, int class_id, int attribute_id) {
  if (!is_converter_class_id(s, class_id)) raise_not_allocated(class_id);
  return entry_of(s, class_id, attribute_id);
}

}  // namespace

void CONV__free_ids() {
  State& s = current();
  SM_free(s.classes);
  CONV__free_chains(s.buckets, kBuckets, free_entry);
  kept.forget();
}

bool CONV_valid_class_id(int id) { return is_converter_class_id(current(), id); }

int CONV_ask_min_class_id(void) { return current().class_counter + 1; }

int CONV_allocate_class_id(OM_class_s* klass) {
  State& s = current();
  if (s.class_counter == INT_MIN)
    ERROR_internal(ERROR_line, "No converter class id is left to give");
  const int id = s.class_counter;
  OM__log_if_unlogged((OM_object_s*)klass);
  ensure_room(s, kFirstClassId - id);
  take_storage();
  save(&s.class_counter);
  save(&s.classes[kFirstClassId - id]);
  klass->id = id;
  s.classes[kFirstClassId - id] = klass;
  s.class_counter = id - 1;
  return id;
}

OM_class_s* CONV_ask_class_p(int id) {
  State& s = current();
  if (id <= kFirstClassId) {
    if (!is_converter_class_id(s, id)) raise_not_allocated(id);
    return converter_class(s, id);
  }
  // The caller vouches for a current id; a wrong one would read outside the class table, so it
  // is refused at every checking level.
  OM_class_s* klass = OM__live_class(id);
  if (klass == nullptr) ERROR_raise(ERROR_line, OM__code_bad_class_id, "Bad class id %d", id);
  return klass;
}

void CONV_allocate_attribute(int class_id, OM_attribute_s* attribute) {
  State& s = current();
  if (attribute->id == 0) {
    if (s.attribute_counter == INT_MIN)
      ERROR_internal(ERROR_line, "No converter attribute id is left to give");
    OM__log_if_unlogged((OM_object_s*)attribute);
    take_storage();
    save(&s.attribute_counter);
    attribute->id = s.attribute_counter--;
  } else if (attribute->id <= s.attribute_counter) {
    ERROR_raise(ERROR_line, kCodeBadAttributeId, "Bad attribute-id %d, smallest allocated id %d",
                attribute->id, s.attribute_counter + 1);
  }
  if (Entry* e = find_entry(s, class_id, attribute->id)) {
    save(&e->attribute);
    e->attribute = attribute;
    return;
  }
  add_entry(s, class_id, attribute->id, attribute);
}

OM_attribute_s* CONV_ask_attribute_p(int class_id, int attribute_id) {
  State& s = current();
  if (is_converter_class_id(s, class_id)) return entry_of(s, class_id, attribute_id)->attribute;
  if (class_id < 0 && class_id > kFirstClassId)
    ERROR_internal(ERROR_line, "Bad class_id %d when asking for attribute id %s (%d)", class_id,
                   name_of_attribute_id(s, attribute_id), attribute_id);
  return OM_ask_attribute_p(class_id, attribute_id);
}

void CONV_set_attribute_offset(int class_id, int attribute_id, int offset) {
  Entry* e = converter_entry(current(), class_id, attribute_id);
  save(&e->offset);
  e->offset = offset;
}

int CONV_ask_attribute_offset(int class_id, int attribute_id) {
  return converter_entry(current(), class_id, attribute_id)->offset;
}
