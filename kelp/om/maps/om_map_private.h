// Inside the library only: the layout of the map objects, their method slots, and the key and
// value rules the index, map and bimap classes share.
#ifndef KELP_OM_MAPS_OM_MAP_PRIVATE_H
#define KELP_OM_MAPS_OM_MAP_PRIVATE_H

#include <cstdint>
#include <cstring>
#include <string>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_access_hooks.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/maps/om_map.h"
#include "kelp/om/maps/om_maps_schema.h"
#include "kelp/om/methods/om_cascade_private.h"
#include "kelp/om/om.h"
#include "kelp/om/refs/om_stub_private.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/sm/sm.h"
#include "kelp/str/str.h"
#include "kelp/tag/tag.h"

/* A key that already has another value, or a bimap's object that already has another key. */
#define OM__code_map_second_value 580100
/* A map read from a file whose tables disagree with their own sizes. */
#define OM__code_corrupt_om_file 580044

/* ---- The map objects, as the class layouts place their attributes ---- */

struct OM_index_for_map_s {
  int16_t isa;
  uint16_t om_flags;
  OM_method_descriptor_s* om_method_descriptor;
  OM_root_object_s* root_object;
  int32_t save_label;
  uint32_t tag;
  int32_t size;  /* live entries */
  int32_t space; /* slots: a power of two, at least 16 */
  int32_t count; /* live plus deleted slots */
};

struct OM__int_index_s {
  OM_index_for_map_s h;
  OM_int_vla_s* ints;
  OM_int_vla_s* statuses; /* 2 bits a slot, 16 slots an element */
};

struct OM__object_index_s {
  OM_index_for_map_s h;
  OM_pointer_vla_s* objects;
};

struct OM__string_index_s {
  OM_index_for_map_s h;
  OM_string_vla_s* strings;
  OM_int_vla_s* deleted_entry_map; /* 1 bit a slot, 32 slots an element */
};

struct OM__tag_index_s {
  OM_index_for_map_s h;
  OM_tag_vla_s* objects;
  bool rehashed_in_session;
};

/* A concrete map: its index, then its value array. */
template <class Index, class Array>
struct OM__map_s {
  Index index;
  Array* values;
};

/* The int and string bimaps: the map, then the reverse index over the same slots. */
template <class Index>
struct OM__bimap_s {
  OM__map_s<Index, OM_pointer_vla_s> map;
  OM_int_vla_s* object_indices; /* -1 empty, -2 deleted, else a forward slot */
  int32_t n_object_entries;
};

struct OM__object_bimap_s {
  OM__map_s<OM__object_index_s, OM_pointer_vla_s> map;
  OM_index_for_map_s* backward_map; /* an OM_object_map from values to keys */
};

/* ---- Method slots ---- */

#define OM_map_sizeof_slot 117
#define OM_map_contains_key_slot 118
#define OM_map_insert_slot 119
#define OM_map_replace_slot 120
#define OM_map_lookup_slot 121
#define OM_map_delete_slot 122
#define OM_map_for_all_slot 123
#define OM_map_flatten_slot 124
#define OM_map_lookup_backwards_slot 125
#define OM_map_contains_value_slot 126
#define OM_map_delete_backwards_slot 127
/* Protected. */
#define OM_map_copy_associated_slot 14
#define OM_map_set_associated_object_slot 15
#define OM_map_set_associated_length_slot 16
#define OM_map_find_slot 17
#define OM_map_status_slot 18
/* Initialiser and creator. */
#define OM_map_init_slot 3
#define OM_map_create_slot 2

/* Modes of find. */
#define OM_MAP_LOOKUP 1
#define OM_MAP_INSERT 2
#define OM_MAP_DELETE 3

/* Statuses of an int index's slot. */
#define OM_MAP_ENTRY_EMPTY 1
#define OM_MAP_ENTRY_ALIVE 2
#define OM_MAP_ENTRY_DELETED 3

/* The values a rebuild carries over, as copy_associated_objects makes them; release frees the
   copy and whatever it kept alive for the refill. */
struct OM__value_copy_s {
  void (*release)(OM__value_copy_s* copy);
};

/* ---- Calling a map's methods through its descriptor ---- */

namespace om_map {

/* The public method in the slot of the map's descriptor; an internal error when the map has no
   descriptor or the descriptor no such slot. */
OM_function_fn_t public_method(const void* map, int slot);
OM_function_fn_t protected_method(const void* map, int slot);
OM_function_fn_t init_method(int class_id, int slot);
OM_function_fn_t creator_method(int class_id, int slot);

template <class Fn>
Fn pub(const void* map, int slot) {
  return kelp::om::slot_as<Fn>(public_method(map, slot));
}
template <class Fn>
Fn prot(const void* map, int slot) {
  return kelp::om::slot_as<Fn>(protected_method(map, slot));
}

/* The protected methods of every map, through its descriptor. */
inline OM__value_copy_s* copy_associated_objects(OM_index_for_map_s* map) {
  return prot<OM__value_copy_s* (*)(OM_index_for_map_s*)>(map, OM_map_copy_associated_slot)(map);
}
inline void set_associated_object(OM_index_for_map_s* map, int new_slot, OM__value_copy_s* copy,
                                  int old_slot) {
  prot<void (*)(OM_index_for_map_s*, int, OM__value_copy_s*, int)>(
      map, OM_map_set_associated_object_slot)(map, new_slot, copy, old_slot);
}
inline void set_associated_length(OM_index_for_map_s* map, int n) {
  prot<void (*)(OM_index_for_map_s*, int)>(map, OM_map_set_associated_length_slot)(map, n);
}

/* Makes an instance of a map class through its creator, in the file of the near object. */
OM_index_for_map_s* create(int class_id, const void* near_object);

/* The descriptor blocks of one class: public, protected, private, initialiser and creator. */
template <int Public, int Protected, int Creator>
struct ClassBlocks {
  void* pub[Public];
  void* prot[Protected];
  void* priv[27];
  void* init[4];
  void* creator[Creator > 0 ? Creator : 1];
};

template <auto& B>
OM_public_class_descriptor_s* start() {
  return (OM_public_class_descriptor_s*)B.pub;
}

/* Builds the class's descriptors the first time, and again after a start that gave the class
   another id, and answers true, so that the caller stores its methods; otherwise only gives the
   class record its descriptor again. A superclass without methods is an internal error before
   anything changes. */
template <auto& B>
bool build_class(int class_id, int superclass_id) {
  // Checked on every start: the tables, built once per process, are given again later.
  if (OM_ask_class_descriptor(superclass_id) == nullptr)
    ERROR_internal(ERROR_line, "The superclass of class %s has no methods yet",
                   OM_ask_class_name(class_id));
  if (B.pub[0] != nullptr) {
    // The tables record the class id and their superclass's methods as they were built: a host
    // class made before the schemas shifts every id, and tables given again as they stand would
    // name another class.
    if (OM_ask_class_of_descriptor(start<B>()) == class_id) {
      OM_set_class_descriptor(class_id, start<B>());
      return false;
    }
    std::memset((void*)&B, 0, sizeof B);
  }
  constexpr bool creates = sizeof B.creator > sizeof(void*);
  OM_init_class_descriptor(class_id, superclass_id, sizeof B.pub, B.pub, sizeof B.prot, B.prot,
                           sizeof B.priv, B.priv, sizeof B.init, B.init,
                           creates ? (int)sizeof B.creator : 0, creates ? B.creator : nullptr);
  return true;
}

/* The undo log before a write, once per mark. */
inline void log(void* object) { OM__log_if_unlogged((OM_object_s*)object); }

}  // namespace om_map

/* ---- The index classes ---- */

ZR_BEGIN_C

/* find(map, key, mode, inserted) of each index class: the key's slot or -1 (every map's protected
   slot 17). A key that cannot be stored (NULL, the tombstone, tag 0) is found nowhere and
   refused by an insertion. */
int OM__int_index_find(OM_index_for_map_s* map, int key, int mode, bool* inserted);
int OM__object_index_find(OM_index_for_map_s* map, OM_object_s* key, int mode, bool* inserted);
int OM__string_index_find(OM_index_for_map_s* map, const char* key, int mode, bool* inserted);
int OM__tag_index_find(OM_index_for_map_s* map, unsigned key, int mode, bool* inserted);
/* The 2-bit status of an int index's slot. */
int OM__int_index_status(OM_index_for_map_s* map, int slot);
/* Rebuilds the key table for a target member count; each index class's own. */
void OM__rebuild_map_index(OM_index_for_map_s* map, int64_t target);

/* The initialiser of OM_index_for_map and of each index class (initialiser slot 3). */
void OM__init_index_for_map(OM_index_for_map_s* map, const void* near_object);

/* Checks a map read from a file against its own figures and recounts its size and count; 580044
   naming the class and the field when an array's length disagrees with space. The own part of
   OM_index_for_map's after-read. */
void OM__validate_read_map(OM_index_for_map_s* map);

ZR_END_C

/* ---- The key kinds ---- */

namespace om_map {

enum class SlotState { empty, alive, deleted, occupied };

// A transient storage-manager block, freed when it goes out of scope.
template <class T>
class Transient {
 public:
  explicit Transient(int64_t n) : p_((T*)SM_alloc((size_t)(n > 0 ? n : 1) * sizeof(T))) {}
  ~Transient() { SM_free(p_); }
  Transient(const Transient&) = delete;
  Transient& operator=(const Transient&) = delete;
  T& operator[](int64_t i) { return p_[i]; }

 private:
  T* p_;
};

inline bool checking() { return MACH__checking_level > 0; }

// The length of an array field; 0 for none.
template <class Array>
inline int length_of(const Array* a) {
  return a != nullptr ? a->number_of_elements : 0;
}

// Gives the attribute's array the length n; new elements are zero.
inline void resize(OM_index_for_map_s* map, int attribute_id, int n) {
  OM_set_array_length(map, attribute_id, n, 0, nullptr);
}

struct IntIndex {
  using Key = int;
  using Index = OM__int_index_s;
  static int find(OM_index_for_map_s* m, Key k, int mode, bool* inserted) {
    return OM__int_index_find(m, k, mode, inserted);
  }
  static bool same(Key a, Key b) { return a == b; }
  static bool alive(const OM_index_for_map_s* m, int slot) {
    return state((const Index*)m, slot) == SlotState::alive;
  }
  static uint32_t hash(Key k) { return OM_hash_int(k); }
  static int status(const Index* m, int slot) {
    return (int)(((uint32_t)m->statuses->values[slot / 16] >> (2 * (slot % 16))) & 3u);
  }
  static void set_status(Index* m, int slot, int status) {
    log(m->statuses);
    uint32_t& cell = (uint32_t&)m->statuses->values[slot / 16];
    const int shift = 2 * (slot % 16);
    cell = (cell & ~(3u << shift)) | ((uint32_t)status << shift);
  }
  static SlotState state(const Index* m, int slot) {
    switch (status(m, slot)) {
      case OM_MAP_ENTRY_EMPTY: return SlotState::empty;
      case OM_MAP_ENTRY_ALIVE: return SlotState::alive;
      case OM_MAP_ENTRY_DELETED: return SlotState::deleted;
      default: return SlotState::occupied;  // status 0 never occurs; probed past
    }
  }
  static bool matches(const Index* m, int slot, Key k) { return m->ints->values[slot] == k; }
  static Key key(const Index* m, int slot) { return m->ints->values[slot]; }
  static bool refused(Key) { return false; }
  static void store(Index* m, int slot, Key k) {
    set_status(m, slot, OM_MAP_ENTRY_ALIVE);
    log(m->ints);
    m->ints->values[slot] = k;
  }
  static void reuse(Index*, int) {}
  static void remove(Index* m, int slot) { set_status(m, slot, OM_MAP_ENTRY_DELETED); }
  // Keys saved for a refill: the key and whether it was alive.
  struct Saved {
    int key;
    bool alive;
  };
  struct Save {
    Transient<Saved> keys;
    explicit Save(const Index* m) : keys(m->h.space) {
      for (int i = 0; i < m->h.space; ++i)
        keys[i] = Saved{m->ints->values[i], status(m, i) == OM_MAP_ENTRY_ALIVE};
    }
    bool alive(int i) { return keys[i].alive; }
    Key key(int i) { return keys[i].key; }
  };
  static void reset(Index* m, int space) {
    log(m->ints);
    std::memset(m->ints->values, 0, (size_t)m->ints->number_of_elements * sizeof(int32_t));
    resize(&m->h, ATT_ints__OM_maps152, space);
    resize(&m->h, ATT_statuses__OM_maps9952, space / 16);
    log(m->statuses);
    std::memset(m->statuses->values, 0x55, (size_t)(space / 16) * sizeof(int32_t));
  }
};

// ---- Keys held through stub references ----
// A tag element that names an object not loaded (a map read before the objects it names) holds a
// stub reference keyed by its array and element, and so does a pointer element that holds the
// object's stub. A rebuild moves keys between elements and
// resizes the array, which may move it; a reference left behind would later be resolved into
// storage the array gave up. So a rebuild first parks each such reference on the map itself,
// under a negative offset that no field has (keys at -(2i + 1), values at -(2i + 2) for old slot
// i), and moves it to the element where its key lands.
inline int tag_element_offset(int slot) {
  return (int)(offsetof(OM_tag_vla_s, values) + (size_t)slot * sizeof(uint32_t));
}
inline int parked_key_offset(int slot) { return -(2 * slot + 1); }
inline int parked_value_offset(int slot) { return -(2 * slot + 2); }

// The stub whose reference the element holds, once that reference is parked; null for none.
inline OM_stub_s* park_tag_reference(OM_index_for_map_s* map, OM_tag_vla_s* a, int slot, int parked) {
  if (a == nullptr || (a->om_flags & OM_has_stub_references_flag) == 0) return nullptr;
  const unsigned tag = a->values[slot];
  if (tag == NULL_TAG || TAG_ask_tag_loaded(tag)) return nullptr;
  auto* stub = (OM_stub_s*)TAG_ask_pointer_of_tag(tag);
  if (!OM__is_stub(stub) || OM__ask_stub_reference(stub, a, tag_element_offset(slot)) == nullptr)
    return nullptr;
  OM__fixup_stub_reference(stub, (OM_object_s*)a, tag_element_offset(slot), (OM_object_s*)map, parked);
  return stub;
}

inline void unpark_tag_reference(OM_index_for_map_s* map, OM_stub_s* stub, int parked, OM_tag_vla_s* a,
                                 int slot) {
  if (stub != nullptr)
    OM__fixup_stub_reference(stub, (OM_object_s*)map, parked, (OM_object_s*)a, tag_element_offset(slot));
}

// Drops the stub reference that the tag element holds, clearing the element. Only an element
// that has one: a tag whose object was unloaded after it went in, or that went in while a stub,
// was stored plainly and holds none.
inline void drop_tag_reference(OM_tag_vla_s* a, int slot) {
  if (a == nullptr || (a->om_flags & OM_has_stub_references_flag) == 0) return;
  const unsigned tag = a->values[slot];
  if (tag == NULL_TAG || TAG_ask_tag_loaded(tag)) return;
  auto* stub = (OM_stub_s*)TAG_ask_pointer_of_tag(tag);
  if (OM__is_stub(stub) && OM__ask_stub_reference(stub, a, tag_element_offset(slot)) != nullptr)
    OM__delete_stub_reference_from(stub, (OM_object_s*)a, tag_element_offset(slot));
}

// A parked reference that no element took back (a value a file left in a slot without a key, or a
// rebuild that failed) goes: it names no field, so there is nothing to clear.
inline void drop_parked_reference(OM_index_for_map_s* map, OM_stub_s* stub, int parked) {
  if (stub == nullptr) return;
  if (OM_stub_reference_s* r = OM__ask_stub_reference(stub, map, parked)) OM__free_stub_reference(stub, r);
}

// The same for an element of an array of pointers whose value is a stub.
inline int pointer_element_offset(int slot) {
  return (int)(offsetof(OM_pointer_vla_s, values) + (size_t)slot * sizeof(void*));
}

inline OM_stub_s* park_pointer_reference(OM_index_for_map_s* map, OM_pointer_vla_s* a, int slot,
                                         int parked) {
  if (a == nullptr || (a->om_flags & OM_has_stub_references_flag) == 0) return nullptr;
  auto* stub = (OM_stub_s*)a->values[slot];
  if (!OM__is_stub(stub) || OM__ask_stub_reference(stub, a, pointer_element_offset(slot)) == nullptr)
    return nullptr;
  OM__fixup_stub_reference(stub, (OM_object_s*)a, pointer_element_offset(slot), (OM_object_s*)map,
                           parked);
  return stub;
}

inline void unpark_pointer_reference(OM_index_for_map_s* map, OM_stub_s* stub, int parked,
                                     OM_pointer_vla_s* a, int slot) {
  if (stub != nullptr)
    OM__fixup_stub_reference(stub, (OM_object_s*)map, parked, (OM_object_s*)a,
                             pointer_element_offset(slot));
}

struct ObjectIndex {
  using Key = OM_object_s*;
  using Index = OM__object_index_s;
  static int find(OM_index_for_map_s* m, Key k, int mode, bool* inserted) {
    return OM__object_index_find(m, k, mode, inserted);
  }
  static bool same(Key a, Key b) { return a == b; }
  static bool alive(const OM_index_for_map_s* m, int slot) {
    return state((const Index*)m, slot) == SlotState::alive;
  }
  static uint32_t hash(Key k) { return OM_hash_identity(k); }
  static SlotState state(const Index* m, int slot) {
    const void* v = m->objects->values[slot];
    if (v == nullptr) return SlotState::empty;
    return v == (const void*)OM_ask_tombstone() ? SlotState::deleted : SlotState::alive;
  }
  static bool matches(const Index* m, int slot, Key k) { return m->objects->values[slot] == k; }
  static Key key(const Index* m, int slot) { return (Key)m->objects->values[slot]; }
  static bool refused(Key k) {
    if (checking()) {
      if (k == nullptr) ERROR_assertion_failed(ERROR_line, "object != NULL");
      OM_object_s* tombstone = (OM_object_s*)OM_ask_tombstone();
      OM_check_ptr_class(ERROR_line, tombstone, OM_object_c);
      if (k == tombstone) ERROR_assertion_failed(ERROR_line, "object != tombstone");
    }
    return k == nullptr || k == (Key)OM_ask_tombstone();
  }
  static void store(Index* m, int slot, Key k) {
    log(m->objects);
    m->objects->values[slot] = k;
  }
  static void reuse(Index*, int) {}
  static void remove(Index* m, int slot) {
    log(m->objects);
    m->objects->values[slot] = OM_ask_tombstone();
  }
  struct Save {
    Transient<Key> keys;
    Transient<OM_stub_s*> held;  // each stub key's stub, once its reference is parked
    const void* tombstone = OM_ask_tombstone();
    explicit Save(Index* m) : keys(m->h.space), held(m->h.space) {
      for (int i = 0; i < m->h.space; ++i) {
        keys[i] = (Key)m->objects->values[i];
        held[i] = park_pointer_reference(&m->h, m->objects, i, parked_key_offset(i));
      }
    }
    bool alive(int i) { return keys[i] != nullptr && keys[i] != tombstone; }
    Key key(int i) { return keys[i]; }
    // Key i now sits in slot j.
    void placed(Index* m, int i, int j) {
      unpark_pointer_reference(&m->h, held[i], parked_key_offset(i), m->objects, j);
      held[i] = nullptr;
    }
  };
  static void reset(Index* m, int space) {
    log(m->objects);
    std::memset((void*)m->objects->values, 0,
                (size_t)m->objects->number_of_elements * sizeof(void*));
    resize(&m->h, ATT_objects__OM_maps352, space);
  }
};

struct StringIndex {
  using Key = const char*;
  using Index = OM__string_index_s;
  static int find(OM_index_for_map_s* m, Key k, int mode, bool* inserted) {
    return OM__string_index_find(m, k, mode, inserted);
  }
  static bool same(Key a, Key b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }
  static bool alive(const OM_index_for_map_s* m, int slot) {
    return state((const Index*)m, slot) == SlotState::alive;
  }
  static uint32_t hash(Key k) { return OM_hash_string(k); }
  static bool deleted_bit(const Index* m, int slot) {
    return (((uint32_t)m->deleted_entry_map->values[slot / 32] >> (slot % 32)) & 1u) != 0;
  }
  static void set_deleted_bit(Index* m, int slot, bool on) {
    log(m->deleted_entry_map);
    uint32_t& cell = (uint32_t&)m->deleted_entry_map->values[slot / 32];
    const uint32_t bit = 1u << (slot % 32);
    cell = on ? (cell | bit) : (cell & ~bit);
  }
  static SlotState state(const Index* m, int slot) {
    if (deleted_bit(m, slot)) return SlotState::deleted;
    return m->strings->values[slot] == nullptr ? SlotState::empty : SlotState::alive;
  }
  static bool matches(const Index* m, int slot, Key k) {
    return std::strcmp(OM_ask_string_chars(m->strings->values[slot]), k) == 0;
  }
  static Key key(const Index* m, int slot) {
    const OM_string_s* s = m->strings->values[slot];
    return s != nullptr ? OM_ask_string_chars(s) : nullptr;
  }
  static bool refused(Key k) {
    if (k == nullptr && checking()) ERROR_assertion_failed(ERROR_line, "string != NULL");
    return k == nullptr;
  }
  static void store(Index* m, int slot, Key k) {
    OM_set_strings(m, ATT_strings__OM_maps562, slot, 1, &k);
  }
  static void reuse(Index* m, int slot) { set_deleted_bit(m, slot, false); }
  static void remove(Index* m, int slot) {
    set_deleted_bit(m, slot, true);
    const char* none = nullptr;
    OM_set_strings(m, ATT_strings__OM_maps562, slot, 1, &none);
  }
  // One block of a pointer per slot and the texts of the live keys after them: the strings
  // themselves go when the array is emptied.
  struct Save {
    char** texts;
    explicit Save(const Index* m) {
      const int n = m->h.space;
      int64_t bytes = (int64_t)n * (int64_t)sizeof(char*);
      for (int i = 0; i < n; ++i)
        if (state(m, i) == SlotState::alive)
          bytes += (int64_t)std::strlen(StringIndex::key(m, i)) + 1;
      texts = (char**)SM_alloc((size_t)bytes);
      char* next = (char*)(texts + n);
      for (int i = 0; i < n; ++i) {
        texts[i] = nullptr;
        if (state(m, i) != SlotState::alive) continue;
        const size_t len = std::strlen(StringIndex::key(m, i)) + 1;
        std::memcpy(next, StringIndex::key(m, i), len);
        texts[i] = next;
        next += len;
      }
    }
    ~Save() { SM_free(texts); }
    Save(const Save&) = delete;
    Save& operator=(const Save&) = delete;
    bool alive(int i) { return texts[i] != nullptr; }
    Key key(int i) { return texts[i]; }
  };
  static void reset(Index* m, int space) {
    resize(&m->h, ATT_strings__OM_maps562, 0);
    resize(&m->h, ATT_deleted_entry___OM_maps2369, 0);
    resize(&m->h, ATT_strings__OM_maps562, space);
    resize(&m->h, ATT_deleted_entry___OM_maps2369, (space + 31) / 32);
  }
};

struct TagIndex {
  using Key = unsigned;
  using Index = OM__tag_index_s;
  static int find(OM_index_for_map_s* m, Key k, int mode, bool* inserted) {
    return OM__tag_index_find(m, k, mode, inserted);
  }
  static bool same(Key a, Key b) { return a == b; }
  static bool alive(const OM_index_for_map_s* m, int slot) {
    return state((const Index*)m, slot) == SlotState::alive;
  }
  static uint32_t hash(Key k) { return OM_hash_int((int)k); }
  static SlotState state(const Index* m, int slot) {
    const unsigned v = m->objects->values[slot];
    if (v == NULL_TAG) return SlotState::empty;
    return v == OM_ask_tombstone_tag() ? SlotState::deleted : SlotState::alive;
  }
  static bool matches(const Index* m, int slot, Key k) { return m->objects->values[slot] == k; }
  static Key key(const Index* m, int slot) { return m->objects->values[slot]; }
  static bool refused(Key k) {
    if (checking()) {
      if (k == NULL_TAG) ERROR_assertion_failed(ERROR_line, "object != NULL_TAG");
      if (k == OM_ask_tombstone_tag()) ERROR_assertion_failed(ERROR_line, "object != tombstone");
    }
    return k == NULL_TAG || k == OM_ask_tombstone_tag();
  }
  static void store(Index* m, int slot, Key k) {
    log(m->objects);
    m->objects->values[slot] = k;
  }
  static void reuse(Index*, int) {}
  static void remove(Index* m, int slot) {
    // A key of an unloaded object may be held through a stub reference, which goes with it.
    if (!TAG_ask_tag_loaded(m->objects->values[slot]))
      OM_set_tag_elem(m, ATT_objects__OM_maps352, NULL_TAG, 1, &slot);
    log(m->objects);
    m->objects->values[slot] = OM_ask_tombstone_tag();
  }
  struct Save {
    Transient<Key> keys;
    Transient<OM_stub_s*> held;  // the stub of each key held through a parked reference
    unsigned tombstone = OM_ask_tombstone_tag();
    explicit Save(Index* m) : keys(m->h.space), held(m->h.space) {
      for (int i = 0; i < m->h.space; ++i) {
        keys[i] = m->objects->values[i];
        held[i] = park_tag_reference(&m->h, m->objects, i, parked_key_offset(i));
      }
    }
    bool alive(int i) { return keys[i] != NULL_TAG && keys[i] != tombstone; }
    Key key(int i) { return keys[i]; }
    // Key i now sits in slot j.
    void placed(Index* m, int i, int j) {
      unpark_tag_reference(&m->h, held[i], parked_key_offset(i), m->objects, j);
      held[i] = nullptr;
    }
  };
  static void reset(Index* m, int space) {
    log(m->objects);
    std::memset(m->objects->values, 0, (size_t)m->objects->number_of_elements * sizeof(uint32_t));
    resize(&m->h, ATT_objects__OM_maps352, space);
  }
};


/* A key or value as the messages print it: %d, &%p, "%s" or %u. */
struct Shown {
  std::string text;
  const char* c_str() const { return text.c_str(); }
};
Shown show(int v);
Shown show(unsigned v);
Shown show(const OM_object_s* v);
Shown show(const char* v);
/* A string key printed bare, as the bimaps' refusals print the stored key. */
Shown show_bare(const char* v);

}  // namespace om_map

#endif
