// Bimaps: object-valued maps that also answer from a value to its key and keep the relation one
// to one. The int and string bimaps keep a reverse index over the same slots inside the map; the
// object bimap keeps a second object map from values to keys.

#include <climits>
#include <cstddef>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/om/maps/om_class_init.h"
#include "kelp/om/maps/om_map_private.h"
#include "kelp/om/maps/om_map_values.h"
#include "kelp/om/maps/om_maps_schema.h"
#include "kelp/om/sets/om_open_table.h"

namespace {

using kelp::om::ClassCascade;
using kelp::om::slot_as;
using om_map::IntIndex;
using om_map::log;
using om_map::Map;
using om_map::Obj;
using om_map::ObjectIndex;
using om_map::ObjectValues;
using om_map::StringIndex;
using kelp::om::slot_word;

constexpr unsigned kPub = OM_public_descriptor_word;
constexpr unsigned kPriv = OM_private_descriptor_word;
// Marks in the reverse index, where an entry of 0 or more is a forward slot. kEmpty ends a probe.
// kDeleted does not, because an object placed further along the same probe must still be found
// after an earlier one goes.
constexpr int kEmpty = -1, kDeleted = -2;

// A key as the bimaps' messages print a stored key: ints as numbers, texts bare, objects by
// address.
om_map::Shown stored(int key) { return om_map::show(key); }
om_map::Shown stored(const char* key) { return om_map::show_bare(key); }
om_map::Shown stored(const OM_object_s* key) { return om_map::show(key); }

// A key that outlives a deletion: the stored text may go with its entry.
struct KeyCopy {
  explicit KeyCopy(int key) : key_(key) {}
  int get() const { return key_; }
  int key_;
};
struct TextCopy {
  // Holds its own copy of the text and frees it in the destructor. Copying is disabled because two
  // holders of one pointer would free it twice.
  explicit TextCopy(const char* key) : key_(SM_string_copy(key)) {}
  ~TextCopy() { SM_free(key_); }
  TextCopy(const TextCopy&) = delete;
  TextCopy& operator=(const TextCopy&) = delete;
  const char* get() const { return key_; }
  char* key_;
};

// What differs by key type: the name used in check messages, the key that stands for "not found",
// and the holder that keeps a key usable while its entry is deleted.
template <class Key>
struct Names;
template <>
struct Names<int> {
  static constexpr const char* kind = "int object bimap";
  // lookup_backwards answers INT_MIN for an object that is not in the map. contains_value answers
  // presence without relying on a reserved key.
  static int absent() { return INT_MIN; }
  using Copy = KeyCopy;
};
template <>
struct Names<const char*> {
  static constexpr const char* kind = "string object bimap";
  static const char* absent() { return nullptr; }
  using Copy = TextCopy;
};

// A NULL value is how a forward slot shows that it has no object, so it can't be stored as one.
// The callers have no return after this call and count on ERROR_internal not coming back.
void refuse_null_object(OM_index_for_map_s* m) {
  ERROR_internal(ERROR_line, "%s &%p cannot hold a NULL object", OM_ask_class_name(m->isa),
                 (void*)m);
}

// The consistency check every bimap shares: flatten, then each pair both ways.
template <class Key>
int check_pairs(OM_index_for_map_s* m, OM_check_control_s* control, const char* kind) {
  using Flatten = int (*)(OM_index_for_map_s*, Key**, OM_object_s***);
  using Sizeof = int (*)(OM_index_for_map_s*);
  using Backwards = Key (*)(OM_index_for_map_s*, OM_object_s*);
  using Lookup = OM_object_s* (*)(OM_index_for_map_s*, Key);
  // Everything here goes through the public slots, so one routine serves bimaps with a reverse
  // index and those with a second map. The two arrays from flatten are freed on each way out; the
  // keys they point to are not freed here.
  Key* keys = nullptr;
  OM_object_s** values = nullptr;
  const int n = om_map::pub<Flatten>(m, OM_map_flatten_slot)(m, &keys, &values);
  const int s = om_map::pub<Sizeof>(m, OM_map_sizeof_slot)(m);
  auto finding = [&]() { OM_set_check_status(control, 3); };
  try {
    // A differing count is reported but does not end the check: the pairs that flatten did return
    // are still tried both ways.
    if (n != s) {
      finding();
      OM_check_message(control, "%s &%p flatten returned %d, ask_size returned %d", kind,
                       (void*)m, n, s);
    }
    for (int i = 0; i < n; ++i) {
      const Key k = om_map::pub<Backwards>(m, OM_map_lookup_backwards_slot)(m, values[i]);
      bool same = false;
      // Texts are compared by content, since equal keys need not share an address. A NULL on
      // either side counts as a mismatch, which covers an object the reverse lookup does not find.
      if constexpr (std::is_same_v<Key, const char*>)
        same = k != nullptr && keys[i] != nullptr && std::strcmp(k, keys[i]) == 0;
      else
        same = k == keys[i];
      if (!same) {
        finding();
        OM_check_message(control, "%s &%p reverse lookup of &%p gave %s not %s", kind, (void*)m,
                         (void*)values[i], stored(k).c_str(), stored(keys[i]).c_str());
      }
      OM_object_s* v = om_map::pub<Lookup>(m, OM_map_lookup_slot)(m, keys[i]);
      if (v != values[i]) {
        finding();
        OM_check_message(control, "%s &%p forward lookup of %s gave &%p not &%p", kind, (void*)m,
                         stored(keys[i]).c_str(), (void*)v, (void*)values[i]);
      }
    }
  } catch (...) {
    // A lookup can raise in the middle of the loop, so the arrays are released before the error is
    // passed on.
    SM_free(keys);
    SM_free(values);
    throw;
  }
  SM_free(keys);
  SM_free(values);
  return control != nullptr ? control->status : 0;
}

// The methods every bimap adds to its map's: the check, the pair operations both ways and the
// creator of its own class.
template <auto& B, class Impl>
void install_bimap_methods() {
  using Check = ClassCascade<om_map::start<B>, kPub, 49, false, int, Obj, OM_check_control_s*>;
  // Slot 48 gets the runner built over slot 49, and slot 49 the class's own check. The runner
  // starts from this class's blocks, so both have to be set for the same B.
  B.pub[48] = slot_word(Check::run);
  B.pub[49] = slot_word(Impl::check);
  B.pub[OM_map_insert_slot] = slot_word(Impl::insert);
  B.pub[OM_map_replace_slot] = slot_word(Impl::replace);
  B.pub[OM_map_delete_slot] = slot_word(Impl::remove);
  B.pub[OM_map_lookup_backwards_slot] = slot_word(Impl::lookup_backwards);
  B.pub[OM_map_contains_value_slot] = slot_word(Impl::contains_value);
  B.pub[OM_map_delete_backwards_slot] = slot_word(Impl::delete_backwards);
  // Own is the map instantiated with the bimap's class, unlike Super, so the creator makes a bimap
  // and not the plain map it derives from.
  B.creator[OM_map_create_slot] = slot_word(Impl::Own::create);
}

// ---- The int and string bimaps ----

template <class K, const int* Class, const int* SuperClass, const int* Att>
struct Bimap {
  using Key = typename K::Key;
  using Layout = OM__bimap_s<typename K::Index>;
  using Super = Map<K, ObjectValues, SuperClass, Att>;
  using Own = Map<K, ObjectValues, Class, Att>;

  static Layout* b(OM_index_for_map_s* m) { return (Layout*)m; }
  // The forward value at a slot. The reverse index stores only slot numbers, so each question
  // about an object comes back here to compare the real pointer.
  static OM_object_s* value(OM_index_for_map_s* m, int slot) {
    return (OM_object_s*)b(m)->map.values->values[slot];
  }
  static Key key(OM_index_for_map_s* m, int slot) {
    return K::key((const typename K::Index*)m, slot);
  }
  static int entry(OM_index_for_map_s* m, int r) { return b(m)->object_indices->values[r]; }
  static void set_entry(OM_index_for_map_s* m, int r, int e) {
    // The index is logged before it is written, so that an undo brings back the old entry together
    // with the forward table.
    log(b(m)->object_indices);
    b(m)->object_indices->values[r] = e;
  }
  // An entry leads to the object when the forward value it names is the object.
  static bool leads_to(OM_index_for_map_s* m, int e, const OM_object_s* object) {
    // The range test comes first: it turns away both negative marks and a slot beyond the table
    // before value() indexes with it.
    return e >= 0 && e < m->space && value(m, e) == object;
  }

  // Gives the position in the reverse index, not the forward slot; entry() turns one into the
  // other. It probes from the object's hash, passes over kDeleted, stops at the first kEmpty and
  // gives up after space probes, so a table without an empty slot still ends the search.
  static int reverse_find(OM_index_for_map_s* m, const OM_object_s* object) {
    const int space = m->space;
    const uint32_t h = OM_hash_identity(object);
    uint32_t r = OM__open_first_slot(h, space);
    const uint32_t step = OM__open_step(h, space);
    for (int k = 0; k < space; ++k, r = OM__open_next(r, step, space)) {
      const int e = entry(m, (int)r);
      if (e == kEmpty) return -1;
      if (leads_to(m, e, object)) return (int)r;
    }
    return -1;
  }
  // Adds an entry without looking for an earlier one for the same object, so callers use it only
  // while refilling a cleared index. It takes only kEmpty slots. n_object_entries therefore counts
  // used slots, kDeleted ones included, and is not lowered when a pair is deleted.
  static void reverse_place(OM_index_for_map_s* m, const OM_object_s* object, int forward) {
    const int space = m->space;
    const uint32_t h = OM_hash_identity(object);
    uint32_t r = OM__open_first_slot(h, space);
    const uint32_t step = OM__open_step(h, space);
    for (int k = 0; k < space; ++k, r = OM__open_next(r, step, space)) {
      if (entry(m, (int)r) != kEmpty) continue;
      set_entry(m, (int)r, forward);
      log(m);
      ++b(m)->n_object_entries;
      return;
    }
    ERROR_internal(ERROR_line, "Corrupted bimap");
  }
  // Makes the index again from the forward values alone. This drops the kDeleted marks, so
  // n_object_entries falls back to the number of live values, and it places each object by its
  // present hash.
  static void reverse_rebuild(OM_index_for_map_s* m) {
    OM_int_vla_s* indices = b(m)->object_indices;
    log(indices);
    for (int i = 0; i < m->space; ++i) indices->values[i] = kEmpty;
    log(m);
    b(m)->n_object_entries = 0;
    // A value left at a slot without a live key, as a damaged file may hold it, gets no entry.
    for (int i = 0; i < m->space; ++i)
      if (value(m, i) != nullptr && K::alive(m, i)) reverse_place(m, value(m, i), i);
  }

  // Shared by insert and replace. Example for replace: with 1→x and 2→y, replace(1, y) finds y
  // under 2, marks its entry deleted and removes key 2, then marks the entry of x deleted, and
  // last stores y at the slot of key 1. One pair is left, 1→y. An insert of the same pair is
  // refused at the first step.
  static void associate(OM_index_for_map_s* m, Key key, OM_object_s* object, bool replace) {
    if (object == nullptr) refuse_null_object(m);
    const int r = reverse_find(m, object);
    if (r >= 0) {
      // Read while the entry is still live: once it is kDeleted, this_key would index the keys
      // with -2.
      const Key old_key = this_key(m, r);
      if (K::same(old_key, key)) return;
      // Refused before any change: the object belongs to another key.
      if (!replace)
        ERROR_raise(ERROR_line, OM__code_map_second_value,
                    "attempt to associate %s with &%p which already is in the map as %s",
                    om_map::show(key).c_str(), (void*)object, stored(old_key).c_str());
      // The copy is needed because the next find deletes the entry that owns the text while still
      // being given that text as its key.
      const typename Names<Key>::Copy old(old_key);
      set_entry(m, r, kDeleted);
      const int j = K::find(m, old.get(), OM_MAP_DELETE, nullptr);
      if (j >= 0) ObjectValues::store(m, *Att, b(m)->map.values, j, nullptr);
    }
    if (replace) {
      const int j = K::find(m, key, OM_MAP_LOOKUP, nullptr);
      // The value being displaced loses its reverse entry now, while the forward slot still holds
      // it; reverse_find recognises an object only through that slot. A value without an entry
      // means that the two directions disagree.
      if (j >= 0 && value(m, j) != nullptr) {
        const int r2 = reverse_find(m, value(m, j));
        if (r2 < 0) ERROR_internal(ERROR_line, "Corrupted bimap");
        set_entry(m, r2, kDeleted);
      }
    }
    bool inserted = false;
    const int j = K::find(m, key, OM_MAP_INSERT, &inserted);
    // Reached on an insert when the key already has another object. The object itself was not
    // found above, so nothing in the reverse index has been changed when this raises.
    if (!inserted && !replace && value(m, j) != object)
      ERROR_raise(ERROR_line, OM__code_map_second_value,
                  "attempt to associate %s with &%p as well as &%p", om_map::show(key).c_str(),
                  (void*)object, (void*)value(m, j));
    // Taken only after the insert, so that the probe below fits the table as it now stands.
    const int space = m->space;
    // Counts used slots, deleted marks included, and rebuilds before the index runs out of empty
    // ones. With space 11 the limit is 880 / 100 = 8, so 9 used slots trigger it. With space 4 the
    // limit is 3, which 3 does not exceed, and the space - 1 test catches that case.
    if (b(m)->n_object_entries == space - 1 || b(m)->n_object_entries > space * 80 / 100)
      reverse_rebuild(m);
    const uint32_t h = OM_hash_identity(object);
    uint32_t slot = OM__open_first_slot(h, space);
    const uint32_t step = OM__open_step(h, space);
    // The probe runs on to an empty slot even after a deleted one was seen, so that an entry
    // already leading to the object is preferred to a reused slot.
    int first_deleted = -1, match = -1, empty = -1;
    for (int k = 0; k < space; ++k, slot = OM__open_next(slot, step, space)) {
      const int e = entry(m, (int)slot);
      if (e == kEmpty) {
        empty = (int)slot;
        break;
      }
      if (e == kDeleted) {
        if (first_deleted < 0) first_deleted = (int)slot;
      } else if (match < 0 && leads_to(m, e, object)) {
        match = (int)slot;
      }
    }
    int target = match >= 0 ? match : first_deleted;
    // Only a slot that was empty raises the count. A reused kDeleted slot has been counted since
    // it was first filled.
    if (target < 0) {
      if (empty < 0) ERROR_internal(ERROR_line, "Corrupted bimap");
      target = empty;
      log(m);
      ++b(m)->n_object_entries;
    }
    // The entry records j, the forward slot, and not the key, so both writes must use the same j
    // for the two directions to agree.
    ObjectValues::store(m, *Att, b(m)->map.values, j, object);
    set_entry(m, target, j);
  }
  // r must be a position that reverse_find has just returned, with its entry not yet marked
  // deleted.
  static Key this_key(OM_index_for_map_s* m, int r) { return key(m, entry(m, r)); }

  static void insert(OM_index_for_map_s* m, Key key, OM_object_s* object) {
    associate(m, key, object, false);
  }
  static void replace(OM_index_for_map_s* m, Key key, OM_object_s* object) {
    associate(m, key, object, true);
  }
  // The key goes first, but its value stays in slot j until the last line. reverse_find needs it
  // there to recognise the entry, so clearing the value earlier would end in the internal error. A
  // key that is not in the map is passed by quietly.
  static void remove(OM_index_for_map_s* m, Key key) {
    const int j = K::find(m, key, OM_MAP_DELETE, nullptr);
    if (j < 0) return;
    OM_object_s* v = value(m, j);
    if (v != nullptr) {
      const int r = reverse_find(m, v);
      if (r < 0) ERROR_internal(ERROR_line, "object not found in object_indices");
      set_entry(m, r, kDeleted);
    }
    ObjectValues::store(m, *Att, b(m)->map.values, j, nullptr);
  }
  // A text key is answered as the map's own pointer, not a copy, and may not outlive its entry;
  // delete_backwards copies it for that reason.
  static Key lookup_backwards(OM_index_for_map_s* m, OM_object_s* object) {
    const int r = reverse_find(m, object);
    return r >= 0 ? this_key(m, r) : Names<Key>::absent();
  }
  static bool contains_value(OM_index_for_map_s* m, OM_object_s* object) {
    return reverse_find(m, object) >= 0;
  }
  static void delete_backwards(OM_index_for_map_s* m, OM_object_s* object) {
    const int r = reverse_find(m, object);
    if (r < 0) return;
    const typename Names<Key>::Copy k(this_key(m, r));
    // Goes through the public slot, so the delete of the object's actual class runs and clears
    // both directions.
    om_map::pub<void (*)(OM_index_for_map_s*, Key)>(m, OM_map_delete_slot)(m, k.get());
  }
  // Carries one entry to its new forward slot and then indexes it there. The reverse entry names
  // slots, so old ones are useless after such a move; set_associated_length has to have cleared
  // the index beforehand, or the object would get a second entry. A slot without a value gets
  // none.
  static void set_associated_object(OM_index_for_map_s* m, int new_slot, OM__value_copy_s* copy,
                                    int old_slot) {
    Super::set_associated_object(m, new_slot, copy, old_slot);
    if (value(m, new_slot) != nullptr) reverse_place(m, value(m, new_slot), new_slot);
  }
  static void set_associated_length(OM_index_for_map_s* m, int n) {
    Super::set_associated_length(m, n);
    OM_set_array_length(m, ATT_object_indices__OM_maps2819, n, 0, nullptr);
    OM_int_vla_s* indices = b(m)->object_indices;
    if (indices != nullptr) {
      log(indices);
      // A fresh array must be filled with kEmpty, because a 0 would read as a reference to forward
      // slot 0. There may be no array at all, hence the test above.
      for (int i = 0; i < n; ++i) indices->values[i] = kEmpty;
    }
    log(m);
    b(m)->n_object_entries = 0;
  }
  // The values' addresses, and so their hashes, change across a read or a copy.
  static int rehash(Obj m) {
    reverse_rebuild((OM_index_for_map_s*)m);
    return 0;
  }
  static int check(Obj m, OM_check_control_s* control) {
    return check_pairs<Key>((OM_index_for_map_s*)m, control, Names<Key>::kind);
  }
  // A value whose reference was replaced (a stub value resolved to the object read, an object
  // unloaded to a stub) changed its address as a read does: the reverse index is rebuilt, or it
  // would lead from no value back to its key.
  static intptr_t values_replaced(Obj m, int attribute_id) {
    // Only a change to this map's own value attribute matters. The answer is 1 when the index was
    // rebuilt and 0 when nothing was done.
    if (attribute_id == 0 || attribute_id != *Att) return 0;
    reverse_rebuild((OM_index_for_map_s*)m);
    return 1;
  }

  template <auto& B>
  static void install() {
    // When build_class answers false, the blocks are left as they are.
    if (!om_map::build_class<B>(*Class, *SuperClass)) return;
    install_bimap_methods<B, Bimap>();
    using PostRead = ClassCascade<om_map::start<B>, kPriv, 3, false, int, Obj>;
    using PostCopy = ClassCascade<om_map::start<B>, kPriv, 11, false, int, Obj>;
    B.prot[OM_map_set_associated_object_slot] = slot_word(set_associated_object);
    B.prot[OM_map_set_associated_length_slot] = slot_word(set_associated_length);
    B.priv[2] = slot_word(PostRead::run);
    // The same rehash is hooked in at slots 3 and 11, each behind its runner in the slot before: a
    // read and a copy both leave the index arranged by old addresses.
    B.priv[3] = slot_word(rehash);
    B.priv[10] = slot_word(PostCopy::run);
    B.priv[11] = slot_word(rehash);
    B.pub[38] = slot_word(values_replaced);
  }
};

using IntObjectBimap = Bimap<IntIndex, &OM_int_object_bimap_c, &OM_int_object_map_c,
                             &ATT_associated_val__OM_maps4659>;
using StringObjectBimap = Bimap<StringIndex, &OM_string_object_bimap_c, &OM_string_object_map_c,
                                &ATT_associated_obj__OM_maps3527>;

// ---- The object bimap ----

struct ObjectBimap {
  using Super = Map<ObjectIndex, ObjectValues, &OM_object_map_c, &ATT_associated_obj__OM_maps3527>;
  using Own =
      Map<ObjectIndex, ObjectValues, &OM_object_bimap_c, &ATT_associated_obj__OM_maps3527>;
  using Insert = void (*)(OM_index_for_map_s*, OM_object_s*, OM_object_s*);
  using Lookup = OM_object_s* (*)(OM_index_for_map_s*, OM_object_s*);
  using Delete = void (*)(OM_index_for_map_s*, OM_object_s*);
  using Contains = bool (*)(OM_index_for_map_s*, OM_object_s*);

  // Each operation that needs the reverse direction passes through here, so a missing backward map
  // is reported rather than followed as NULL.
  static OM_index_for_map_s* backward(OM_index_for_map_s* m) {
    OM_index_for_map_s* back = ((OM__object_bimap_s*)m)->backward_map;
    if (back == nullptr)
      ERROR_internal(ERROR_line, "%s &%p has no backward map", OM_ask_class_name(m->isa), (void*)m);
    return back;
  }
  static OM_object_s* back_lookup(OM_index_for_map_s* m, OM_object_s* object) {
    OM_index_for_map_s* back = backward(m);
    return om_map::pub<Lookup>(back, OM_map_lookup_slot)(back, object);
  }
  // Serves both insert and replace, which share a signature. The arguments are in backward order:
  // a is the object, used as key, and b is the key, stored as value.
  static void back_call(OM_index_for_map_s* m, int slot, OM_object_s* a, OM_object_s* b) {
    OM_index_for_map_s* back = backward(m);
    om_map::pub<Insert>(back, slot)(back, a, b);
  }
  static void back_delete(OM_index_for_map_s* m, OM_object_s* object) {
    OM_index_for_map_s* back = backward(m);
    om_map::pub<Delete>(back, OM_map_delete_slot)(back, object);
  }

  // The object's key is looked up first, so that a refusal leaves both maps as they were.
  static void insert(OM_index_for_map_s* m, OM_object_s* key, OM_object_s* object) {
    if (object == nullptr) refuse_null_object(m);
    OM_object_s* old_key = back_lookup(m, object);
    // Inserting a pair that is already there passes this test; only a different key for the same
    // object is refused.
    if (old_key != nullptr && old_key != key)
      ERROR_raise(ERROR_line, OM__code_map_second_value,
                  "attempt to associate &%p with &%p as well as &%p", (void*)object, (void*)key,
                  (void*)old_key);
    // The forward map goes first: if it refuses the key because of another value, the backward map
    // has not been touched yet.
    Super::insert(m, key, object);
    back_call(m, OM_map_insert_slot, object, key);
  }
  static void replace(OM_index_for_map_s* m, OM_object_s* key, OM_object_s* object) {
    if (object == nullptr) refuse_null_object(m);
    // Both old partners are looked up before anything is deleted. With A→x and B→y, replace(A, y)
    // finds x and B, drops x from the backward map, deletes B in both maps, and then stores A→y
    // and y→A.
    OM_object_s* old_value = Super::lookup(m, key);
    OM_object_s* old_key = back_lookup(m, object);
    if (old_value != nullptr) back_delete(m, old_value);
    if (old_key != nullptr)
      om_map::pub<Delete>(m, OM_map_delete_slot)(m, old_key);
    Super::replace(m, key, object);
    back_call(m, OM_map_replace_slot, object, key);
  }
  static void remove(OM_index_for_map_s* m, OM_object_s* key) {
    // The value has to be read before the key is removed, since it is the key to delete from the
    // backward map.
    OM_object_s* v = Super::lookup(m, key);
    if (v == nullptr) return;
    Super::remove(m, key);
    back_delete(m, v);
  }
  static OM_object_s* lookup_backwards(OM_index_for_map_s* m, OM_object_s* object) {
    return back_lookup(m, object);
  }
  static bool contains_value(OM_index_for_map_s* m, OM_object_s* object) {
    OM_index_for_map_s* back = backward(m);
    return om_map::pub<Contains>(back, OM_map_contains_key_slot)(back, object);
  }
  static void delete_backwards(OM_index_for_map_s* m, OM_object_s* object) {
    OM_object_s* k = back_lookup(m, object);
    if (k == nullptr) return;
    // Super's remove touches the forward map only; the backward entry is deleted on the next line,
    // without a second lookup of the value.
    Super::remove(m, k);
    back_delete(m, object);
  }
  static void init(Obj m, const void* near_object) {
    OM__init_index_for_map((OM_index_for_map_s*)m, near_object);
    // The backward map is a plain object map. A bimap here would make a backward map of its own in
    // its init, and so on without end.
    OM_set_pointer(m, ATT_backward_map__OM_maps1632, om_map::create(OM_object_map_c, near_object));
  }
  // The bimap owns its backward map.
  static int delete_backward(Obj m) {
    // Read directly and not through backward(), so that a bimap without a backward map can still
    // be deleted. The pointer is cleared first, so the bimap does not refer to the map while that
    // is being deleted.
    OM_index_for_map_s* back = ((OM__object_bimap_s*)m)->backward_map;
    OM_set_pointer(m, ATT_backward_map__OM_maps1632, nullptr);
    if (back != nullptr) OM_delete_object(back);
    return 0;
  }
  static int check(Obj m, OM_check_control_s* control) {
    return check_pairs<OM_object_s*>((OM_index_for_map_s*)m, control, "object bimap");
  }
  // A copy of the bimap shares the original's backward map, which each owns and deletes: the copy
  // is given one of its own, made from its pairs as they stand once the copy's references are
  // fixed. A transient copy, which takes no logged write and is never deleted as an object,
  // keeps reading the original's.
  static int own_backward_after_copy(Obj object) {
    auto* m = (OM_index_for_map_s*)object;
    if ((m->om_flags & OM_copy_flag) != 0) return 0;
    OM_index_for_map_s* back = om_map::create(OM_object_map_c, m);
    // Must come before the loop: back_call follows the bimap's backward_map, and would otherwise
    // insert into the map shared with the original.
    OM_set_pointer(m, ATT_backward_map__OM_maps1632, back);
    const auto* index = (const OM__object_index_s*)m;
    const OM_pointer_vla_s* values = ((const OM__map_s<OM__object_index_s, OM_pointer_vla_s>*)m)->values;
    for (int i = 0; i < m->space; ++i) {
      // The values array may be missing or shorter than the key table, so each slot is checked
      // against its length. Dead keys and slots without a value give no backward pair.
      if (!ObjectIndex::alive(m, i) || values == nullptr || i >= values->number_of_elements)
        continue;
      auto* value = (OM_object_s*)values->values[i];
      if (value != nullptr) back_call(m, OM_map_insert_slot, value, (OM_object_s*)index->objects->values[i]);
    }
    return 0;
  }

  template <auto& B>
  static void install() {
    if (!om_map::build_class<B>(OM_object_bimap_c, OM_object_map_c)) return;
    install_bimap_methods<B, ObjectBimap>();
    using DeleteOwn = ClassCascade<om_map::start<B>, kPriv, 5, true, int, Obj>;
    B.priv[4] = slot_word(DeleteOwn::run);
    // Slot 5 holds this class's own part of deletion and slot 4 the runner over it, as with slots
    // 11 and 10 for the copy.
    B.priv[5] = slot_word(delete_backward);
    using PostCopy = ClassCascade<om_map::start<B>, kPriv, 11, false, int, Obj>;
    B.priv[10] = slot_word(PostCopy::run);
    B.priv[11] = slot_word(own_backward_after_copy);
    B.init[OM_map_init_slot] = slot_word(init);
  }
};

om_map::ClassBlocks<128, 19, 3> int_bimap_blocks;
om_map::ClassBlocks<128, 18, 3> string_bimap_blocks, object_bimap_blocks;

}  // namespace

void OM_int_object_bimap__init_class(void) { IntObjectBimap::install<int_bimap_blocks>(); }
void OM_string_object_bimap__init_class(void) { StringObjectBimap::install<string_bimap_blocks>(); }
void OM_object_bimap__init_class(void) { ObjectBimap::install<object_bimap_blocks>(); }

OM_int_object_bimap_s* OM_create_int_object_bimap(const void* near_object) {
  return om_map::create(OM_int_object_bimap_c, near_object);
}
OM_string_object_bimap_s* OM_create_string_object_bimap(const void* near_object) {
  return om_map::create(OM_string_object_bimap_c, near_object);
}
// Takes no near object, unlike the other two creators, and passes NULL for it.
OM_object_bimap_s* OM_create_object_bimap(void) {
  return om_map::create(OM_object_bimap_c, nullptr);
}
