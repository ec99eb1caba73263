// Inside the library only: the value kinds of the maps and the one pattern of the single-valued
// maps, which the bimaps extend.
#ifndef KELP_OM_MAPS_OM_MAP_VALUES_H
#define KELP_OM_MAPS_OM_MAP_VALUES_H

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "kelp/om/access/om_access_hooks.h"
#include "kelp/om/maps/om_map_private.h"
#include "kelp/om/refs/om_stub_private.h"

namespace om_map {

using Obj = void*;
using kelp::om::slot_as;
using kelp::om::slot_word;

// The copy of a value array that a rebuild refills from.
template <class Value>
struct PlainCopy {
  OM__value_copy_s header;
  int n;
  Value values[];
};

template <class Value>
inline void release_plain(OM__value_copy_s* copy) {
  SM_free(copy);
}

// Int and tag values: plain words, written in place.
template <class ArrayT, class ValueT>
struct PlainValues {
  using Array = ArrayT;
  using Value = ValueT;
  static Value null() { return 0; }
  static bool equal(Value a, Value b) { return a == b; }
  static Value get(const Array* a, int slot) { return a->values[slot]; }
  static void store(OM_index_for_map_s*, int, Array* a, int slot, Value v) {
    log(a);
    a->values[slot] = v;
  }
  static OM__value_copy_s* copy(OM_index_for_map_s*, int, Array*& a) {
    const int n = om_map::length_of(a);
    auto* c = (PlainCopy<Value>*)SM_alloc(sizeof(PlainCopy<Value>) + (size_t)n * sizeof(Value));
    c->header.release = release_plain<Value>;
    c->n = n;
    if (n > 0) std::memcpy(c->values, a->values, (size_t)n * sizeof(Value));
    return &c->header;
  }
  static void set_from_copy(OM_index_for_map_s* m, int att, Array* a, int new_slot,
                            OM__value_copy_s* copy, int old_slot) {
    store(m, att, a, new_slot, ((PlainCopy<Value>*)copy)->values[old_slot]);
  }
  static void set_length(OM_index_for_map_s* m, int att, Array*& a, int n) {
    if (a != nullptr) {
      log(a);
      std::memset(a->values, 0, (size_t)a->number_of_elements * sizeof(Value));
    }
    OM_set_array_length(m, att, n, 0, nullptr);
  }
  // A block of `n` values for flatten.
  static Value* flatten_block(int n) { return (Value*)SM_alloc((size_t)(n > 0 ? n : 1) * sizeof(Value)); }
  static void flatten_put(Value* block, int j, Value v, int) { block[j] = v; }
};

using IntValues = PlainValues<OM_int_vla_s, int>;

// Tag values: plain words too, but a tag of an object not loaded keeps its stub reference, parked
// on the map while the rebuild runs (om_map_private.h).
struct TagCopy {
  OM__value_copy_s header;
  OM_index_for_map_s* map;
  int n;
  OM_stub_s** held;
  unsigned values[];
};

inline void release_tag_copy(OM__value_copy_s* copy) {
  auto* c = (TagCopy*)copy;
  for (int i = 0; i < c->n; ++i) drop_parked_reference(c->map, c->held[i], parked_value_offset(i));
  SM_free(c->held);
  SM_free(c);
}

struct TagValues : PlainValues<OM_tag_vla_s, unsigned> {
  // A tag value of an object not loaded holds the stub reference of its element; a value that
  // replaces it, or the clearing of a deleted entry, lets go of it, as object values do. Left, the
  // reference would write the old tag back over the new value when the object is read.
  static void store(OM_index_for_map_s*, int, Array* a, int slot, Value v) {
    if (a->values[slot] == v) return;
    drop_tag_reference(a, slot);
    log(a);
    a->values[slot] = v;
  }
  static OM__value_copy_s* copy(OM_index_for_map_s* m, int, Array*& a) {
    const int n = om_map::length_of(a);
    auto* held = (OM_stub_s**)SM_alloc((size_t)(n > 0 ? n : 1) * sizeof(OM_stub_s*));
    TagCopy* c = nullptr;
    try {
      c = (TagCopy*)SM_alloc(sizeof(TagCopy) + (size_t)n * sizeof(Value));
    } catch (...) {
      SM_free(held);
      throw;
    }
    c->header.release = release_tag_copy;
    c->map = m;
    c->n = n;
    c->held = held;
    for (int i = 0; i < n; ++i) {
      c->values[i] = a->values[i];
      c->held[i] = park_tag_reference(m, a, i, parked_value_offset(i));
    }
    return &c->header;
  }
  static void set_from_copy(OM_index_for_map_s* m, int att, Array* a, int new_slot,
                            OM__value_copy_s* copy, int old_slot) {
    auto* c = (TagCopy*)copy;
    store(m, att, a, new_slot, c->values[old_slot]);
    unpark_tag_reference(m, c->held[old_slot], parked_value_offset(old_slot), a, new_slot);
    c->held[old_slot] = nullptr;
  }
};

// Object values. The copy keeps the old array alive, detached from the map, until the refill is
// over: a stub value's reference is keyed by the array and the element, and re-keying it into
// an array that reused the old one's storage could meet a reference not moved yet.
struct ObjectCopy {
  OM__value_copy_s header;
  OM_pointer_vla_s* array;
  int n;
  OM_object_s* values[];
};

inline int element_offset(int slot) {
  return (int)(offsetof(OM_pointer_vla_s, values) + (size_t)slot * sizeof(void*));
}

// Drops the stub reference that the element holds, if any; the element is then NULL.
inline void drop_stub_reference(OM_pointer_vla_s* a, int slot) {
  void* v = a->values[slot];
  if ((a->om_flags & OM_has_stub_references_flag) == 0 || !OM__is_stub(v)) return;
  if (OM__ask_stub_reference((OM_stub_s*)v, a, element_offset(slot)) != nullptr)
    OM__delete_stub_reference_from((OM_stub_s*)v, (OM_object_s*)a, element_offset(slot));
}

// A stub value that moved from an element of one array to an element of another (or of the
// same one) takes its reference along, when it had one.
inline void follow_stub_value(OM_pointer_vla_s* from, int old_slot, OM_pointer_vla_s* to,
                              int new_slot, const void* v) {
  if (from != nullptr && (from->om_flags & OM_has_stub_references_flag) != 0 && OM__is_stub(v) &&
      OM__ask_stub_reference((const OM_stub_s*)v, from, element_offset(old_slot)) != nullptr)
    OM__fixup_stub_reference((OM_stub_s*)v, (OM_object_s*)from, element_offset(old_slot),
                             (OM_object_s*)to, element_offset(new_slot));
}

// Deletes an array detached from its holder once its values were carried over; references of
// values that were not carried over go with it.
inline void release_detached_array(OM_pointer_vla_s* old) {
  if (old == nullptr) return;
  for (int i = 0; i < old->number_of_elements; ++i) drop_stub_reference(old, i);
  log(old);
  std::memset((void*)old->values, 0, (size_t)old->number_of_elements * sizeof(void*));
  old->om_flags &= (uint16_t)~OM_has_stub_references_flag;
  OM_delete_object(old);
}

inline void release_object_copy(OM__value_copy_s* copy) {
  auto* c = (ObjectCopy*)copy;
  OM_pointer_vla_s* old = c->array;
  SM_free(c);
  release_detached_array(old);
}

struct ObjectValues {
  using Array = OM_pointer_vla_s;
  using Value = OM_object_s*;
  static Value null() { return nullptr; }
  static bool equal(Value a, Value b) { return a == b; }
  static Value get(const Array* a, int slot) { return (Value)a->values[slot]; }
  static void store(OM_index_for_map_s*, int, Array* a, int slot, Value v) {
    if (a->values[slot] == v) return;
    drop_stub_reference(a, slot);
    log(a);
    a->values[slot] = v;
  }
  static OM__value_copy_s* copy(OM_index_for_map_s* m, int, Array*& a) {
    const int n = om_map::length_of(a);
    auto* c = (ObjectCopy*)SM_alloc(sizeof(ObjectCopy) + (size_t)n * sizeof(Value));
    c->header.release = release_object_copy;
    c->array = a;
    c->n = n;
    if (n > 0) std::memcpy((void*)c->values, (const void*)a->values, (size_t)n * sizeof(Value));
    log(m);
    a = nullptr;
    return &c->header;
  }
  static void set_from_copy(OM_index_for_map_s* m, int att, Array* a, int new_slot,
                            OM__value_copy_s* copy, int old_slot) {
    auto* c = (ObjectCopy*)copy;
    // A map read from a damaged file can hold fewer values than key slots: a slot past them
    // has no value to move.
    const Value v = old_slot < c->n ? c->values[old_slot] : nullptr;
    store(m, att, a, new_slot, v);
    // The stub's reference names the element the value left: it follows the value.
    if (old_slot < c->n) follow_stub_value(c->array, old_slot, a, new_slot, v);
  }
  static void set_length(OM_index_for_map_s* m, int att, Array*& a, int n) {
    if (a != nullptr)
      for (int i = 0; i < a->number_of_elements; ++i) store(m, att, a, i, nullptr);
    OM_set_array_length(m, att, n, 0, nullptr);
  }
  static Value* flatten_block(int n) { return (Value*)SM_alloc((size_t)(n > 0 ? n : 1) * sizeof(Value)); }
  static void flatten_put(Value* block, int j, Value v, int) { block[j] = v; }
};

// String values: shared strings through the typed setters.
struct StringCopy {
  OM__value_copy_s header;
  int n;
  char* texts[];
};

inline void release_string_copy(OM__value_copy_s* copy) { SM_free(copy); }

struct StringValues {
  using Array = OM_string_vla_s;
  using Value = const char*;
  static Value null() { return nullptr; }
  static bool equal(Value a, Value b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }
  // A map read from a file may hold a live key without its text.
  static Value get(const Array* a, int slot) {
    const OM_string_s* s = a->values[slot];
    return s != nullptr ? OM_ask_string_chars(s) : nullptr;
  }
  static void store(OM_index_for_map_s* m, int att, Array*, int slot, Value v) {
    OM_set_string_elem(m, att, v, 1, &slot);
  }
  static OM__value_copy_s* copy(OM_index_for_map_s*, int, Array*& a) {
    const int n = om_map::length_of(a);
    size_t bytes = sizeof(StringCopy) + (size_t)n * sizeof(char*);
    for (int i = 0; i < n; ++i)
      if (a->values[i] != nullptr) bytes += std::strlen(get(a, i)) + 1;
    auto* c = (StringCopy*)SM_alloc(bytes);
    c->header.release = release_string_copy;
    c->n = n;
    char* next = (char*)(c->texts + n);
    for (int i = 0; i < n; ++i) {
      c->texts[i] = nullptr;
      if (a->values[i] == nullptr) continue;
      const size_t len = std::strlen(get(a, i)) + 1;
      std::memcpy(next, get(a, i), len);
      c->texts[i] = next;
      next += len;
    }
    return &c->header;
  }
  static void set_from_copy(OM_index_for_map_s* m, int att, Array* a, int new_slot,
                            OM__value_copy_s* copy, int old_slot) {
    store(m, att, a, new_slot, ((StringCopy*)copy)->texts[old_slot]);
  }
  static void set_length(OM_index_for_map_s* m, int att, Array*&, int n) {
    OM_set_array_length(m, att, 0, 0, nullptr);
    OM_set_array_length(m, att, n, 0, nullptr);
  }
};

// ---- The pattern ----

template <class K, class V, const int* Class, const int* Att>
struct Map {
  using Key = typename K::Key;
  using Value = typename V::Value;
  using Layout = OM__map_s<typename K::Index, typename V::Array>;

  static typename V::Array*& values(OM_index_for_map_s* m) { return ((Layout*)m)->values; }

  static void insert(OM_index_for_map_s* m, Key key, Value value) {
    refuse_null_text(m, value);
    bool inserted = false;
    const int j = K::find(m, key, OM_MAP_INSERT, &inserted);
    if (inserted) {
      V::store(m, *Att, values(m), j, value);
      return;
    }
    const Value stored = V::get(values(m), j);
    if (!V::equal(stored, value))
      ERROR_raise(ERROR_line, OM__code_map_second_value,
                  "attempt to associate %s with %s as well as %s", om_map::show(key).c_str(),
                  om_map::show(value).c_str(), om_map::show(stored).c_str());
  }
  static void replace(OM_index_for_map_s* m, Key key, Value value) {
    refuse_null_text(m, value);
    const int j = K::find(m, key, OM_MAP_INSERT, nullptr);
    V::store(m, *Att, values(m), j, value);
  }
  static Value lookup(OM_index_for_map_s* m, Key key) {
    const int j = K::find(m, key, OM_MAP_LOOKUP, nullptr);
    return j < 0 ? V::null() : V::get(values(m), j);
  }
  static void remove(OM_index_for_map_s* m, Key key) {
    const int j = K::find(m, key, OM_MAP_DELETE, nullptr);
    if (j >= 0) V::store(m, *Att, values(m), j, V::null());
  }
  using ApplyFn = bool (*)(Key, Value, void*);
  static bool for_all(OM_index_for_map_s* m, ApplyFn fn, void* data) {
    const int space = m->space;
    for (int i = 0; i < space; ++i)
      if (K::alive(m, i) && fn(K::key((const typename K::Index*)m, i), V::get(values(m), i), data)) return true;
    return false;
  }
  static int flatten(OM_index_for_map_s* m, Key** keys_out, Value** values_out) {
    // The blocks are sized from the live slots, which a map read from a file may count
    // differently from its size.
    int n = 0;
    for (int i = 0; i < m->space; ++i)
      if (K::alive(m, i)) ++n;
    if (keys_out != nullptr) {
      Key* keys = (Key*)SM_alloc((size_t)(n > 0 ? n : 1) * sizeof(Key));
      int j = 0;
      for (int i = 0; i < m->space; ++i)
        if (K::alive(m, i)) keys[j++] = K::key((const typename K::Index*)m, i);
      *keys_out = keys;
    }
    if (values_out != nullptr) *values_out = flatten_values(m, n);
    if (n != m->size) ERROR_assertion_failed(ERROR_line, "j == self->size");
    return n;
  }
  static Value* flatten_values(OM_index_for_map_s* m, int n) {
    if constexpr (std::is_same_v<V, StringValues>) {
      // One block: the pointers, then copies of the texts they point at.
      size_t bytes = (size_t)(n > 0 ? n : 1) * sizeof(char*);
      for (int i = 0; i < m->space; ++i)
        if (K::alive(m, i) && V::get(values(m), i) != nullptr)
          bytes += std::strlen(V::get(values(m), i)) + 1;
      char** block = (char**)SM_alloc(bytes);
      char* next = (char*)(block + (n > 0 ? n : 1));
      int j = 0;
      for (int i = 0; i < m->space; ++i) {
        if (!K::alive(m, i)) continue;
        const char* text = V::get(values(m), i);
        if (text == nullptr) {
          block[j++] = nullptr;
          continue;
        }
        const size_t len = std::strlen(text) + 1;
        std::memcpy(next, text, len);
        block[j++] = next;
        next += len;
      }
      return (Value*)block;
    } else {
      Value* block = V::flatten_block(n);
      int j = 0;
      for (int i = 0; i < m->space; ++i)
        if (K::alive(m, i)) block[j++] = V::get(values(m), i);
      return block;
    }
  }
  static OM__value_copy_s* copy_associated(OM_index_for_map_s* m) {
    return V::copy(m, *Att, values(m));
  }
  static void set_associated_object(OM_index_for_map_s* m, int new_slot, OM__value_copy_s* copy,
                                    int old_slot) {
    V::set_from_copy(m, *Att, values(m), new_slot, copy, old_slot);
  }
  static void set_associated_length(OM_index_for_map_s* m, int n) {
    V::set_length(m, *Att, values(m), n);
  }
  static OM_index_for_map_s* create(const void* near_object) {
    auto* m = (OM_index_for_map_s*)OM_create_object(*Class);
    using Init = void (*)(Obj, const void*);
    slot_as<Init>(om_map::init_method(*Class, OM_map_init_slot))(m, near_object);
    return m;
  }
  // Every live entry of a string-valued map holds a text, which lookup and flatten read.
  static void refuse_null_text(OM_index_for_map_s* m, Value value) {
    if constexpr (std::is_same_v<V, StringValues>) {
      if (value == nullptr)
        ERROR_internal(ERROR_line, "%s &%p cannot hold a NULL text", OM_ask_class_name(m->isa),
                       (void*)m);
    } else {
      (void)m;
      (void)value;
    }
  }

  template <auto& B>
  static void install(int superclass_id) {
    if (!om_map::build_class<B>(*Class, superclass_id)) return;
    B.pub[OM_map_insert_slot] = slot_word(insert);
    B.pub[OM_map_replace_slot] = slot_word(replace);
    B.pub[OM_map_lookup_slot] = slot_word(lookup);
    B.pub[OM_map_delete_slot] = slot_word(remove);
    B.pub[OM_map_for_all_slot] = slot_word(for_all);
    B.pub[OM_map_flatten_slot] = slot_word(flatten);
    B.prot[OM_map_copy_associated_slot] = slot_word(copy_associated);
    B.prot[OM_map_set_associated_object_slot] = slot_word(set_associated_object);
    B.prot[OM_map_set_associated_length_slot] = slot_word(set_associated_length);
    B.creator[OM_map_create_slot] = slot_word(create);
  }
};

}  // namespace om_map

#endif
