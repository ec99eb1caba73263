// The one-to-many maps: single-valued maps whose stored value is the one object of a key or,
// once a second object comes, a set the map makes and owns holding all of them. The four classes
// differ in key kind, in how a value is held (object or tag) and in where their sets live.

#include "kelp/om/maps/om_one2many.h"

#include "kelp/error/error.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/dictionary/om_schema_private.h"
#include "kelp/om/heap/om_delete.h"
#include "kelp/om/maps/om_basic_schema.h"
#include "kelp/om/maps/om_class_init.h"
#include "kelp/om/maps/om_map_private.h"
#include "kelp/om/maps/om_map_values.h"
#include "kelp/om/maps/om_maps_schema.h"
#include "kelp/om/methods/om_methodic.h"
#include "kelp/om/refs/om_copy.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/om/sets/om_tag_set.h"

namespace {

using om_map::Obj;
using kelp::om::ClassCascade;
using kelp::om::slot_as;
using kelp::om::slot_word;

constexpr unsigned kPriv = OM_private_descriptor_word;

constexpr int kDeletePairSlot = 125;
constexpr int kContainsPairSlot = 126;

OM_root_object_s* meta_root() { return OM_ask_root_object(OM__ask_meta_schema()); }

// The root object of the map's file, or the meta schema's when the map belongs to none.
OM_root_object_s* home_of(const void* map) {
  OM_root_object_s* root = OM_ask_root_object(map);
  return root != nullptr ? root : meta_root();
}

OM_set_s* made(OM_set_s* set) {
  if (om_map::checking()) OM_check_ptr_class(ERROR_line, set, OM_object_c);
  return set;
}

OM_set_s* as_set_object(void* object) {
  auto* o = (OM_object_s*)object;
  if (o == nullptr || !OM_is_subclass(o->isa, OM_set_c)) return nullptr;
  if (om_map::checking()) OM_check_ptr_class(ERROR_line, o, OM_set_c);
  return (OM_set_s*)o;
}

// The caller's own copy of one of the map's sets, with its own table, in the file of the
// destination.
OM_set_s* copy_set(OM_set_s* set, const void* destination) {
  return made((OM_set_s*)OM_deep_copy_object(set, destination));
}

// Values held as objects.
struct ObjectValue {
  using Value = OM_object_s*;
  static OM_set_s* set_of(Value v) { return as_set_object(v); }
  static void insert(OM_set_s* s, Value v) {
    // A tag set files a member under its tag: one given later would leave it filed under 0.
    if (OM__is_tag_set(s)) OM_ask_object_tag(v);
    OM_insert_into_set(s, v);
  }
  static bool remove(OM_set_s* s, Value v) { return OM_delete_from_set(s, v); }
  static bool contains(OM_set_s* s, Value v) { return OM_is_member_of_set(s, v); }
  static Value next(OM_set_s* s, Value previous) { return OM_next_member_of_set_obj(s, previous); }
  static Value held(OM_set_s* s) { return (Value)s; }
};

// Values held as tags of objects; a tag whose object is not loaded is a single value.
struct TagValue {
  using Value = unsigned;
  static OM_set_s* set_of(Value v) {
    return v == NULL_TAG ? nullptr : as_set_object(TAG_ask_pointer_of_tag(v));
  }
  static void insert(OM_set_s* s, Value v) { OM_insert_into_tag_set(s, v); }
  static bool remove(OM_set_s* s, Value v) { return OM_delete_from_tag_set(s, v); }
  static bool contains(OM_set_s* s, Value v) { return OM_is_member_of_tag_set(s, v); }
  static Value next(OM_set_s* s, Value previous) { return OM_next_member_of_tag_set(s, previous); }
  static Value held(OM_set_s* s) { return OM_ask_object_tag(s); }
};

// The int- and tag-keyed object maps: their sets live in the map's file, a set value wrapped in
// a tag set; lookup answers a new set in the meta schema's file.
struct InFileSets {
  static constexpr bool unload_deletes = true;
  static OM_set_s* wrapper(const void* map) { return made(OM_create_tag_set(home_of(map))); }
  static OM_set_s* collection(const void* map) { return made(OM_create_set(home_of(map))); }
  static OM_set_s* empty_answer(const void*) { return made(OM_create_set(meta_root())); }
  static OM_set_s* copy_answer(const void*, OM_set_s* s) { return copy_set(s, meta_root()); }
};

// The object-keyed map: its sets are made near the map; lookup of a set copies it into the meta
// schema's file when the map belongs to a file, else into the set's own.
struct NearMapSets {
  static constexpr bool unload_deletes = false;
  static OM_set_s* wrapper(const void* map) { return made(OM_create_set(map)); }
  static OM_set_s* collection(const void* map) { return made(OM_create_set(map)); }
  static OM_set_s* empty_answer(const void*) { return made(OM_create_set(nullptr)); }
  static OM_set_s* copy_answer(const void* map, OM_set_s* s) {
    // A map in no file hands out a copy in the file of the set itself.
    if (OM_ask_root_object(map) == nullptr) return made((OM_set_s*)OM_copy_object(s));
    return copy_set(s, meta_root());
  }
};

// The tag map: every set is a tag set, held by its tag.
struct TagSets {
  static constexpr bool unload_deletes = true;
  static OM_set_s* wrapper(const void* map) { return made(OM_create_tag_set(home_of(map))); }
  static OM_set_s* collection(const void* map) { return made(OM_create_tag_set(home_of(map))); }
  static OM_set_s* empty_answer(const void*) { return made(OM_create_tag_set(meta_root())); }
  static OM_set_s* copy_answer(const void*, OM_set_s* s) { return copy_set(s, meta_root()); }
};

template <class KeyT, class V, class Sets, const int* Class, auto& B>
struct One2Many {
  using Key = KeyT;
  using Value = typename V::Value;
  using Map = OM_index_for_map_s;
  using WalkFn = bool (*)(Key, Value, void*);

  // The superclass's single-valued methods, taken from the inherited slots before they are
  // replaced.
  static inline void (*stored_insert)(Map*, Key, Value) = nullptr;
  static inline void (*stored_replace)(Map*, Key, Value) = nullptr;
  static inline Value (*stored_lookup)(Map*, Key) = nullptr;
  static inline void (*stored_delete)(Map*, Key) = nullptr;
  static inline bool (*stored_for_all)(Map*, WalkFn, void*) = nullptr;
  static inline int (*stored_flatten)(Map*, Key**, Value**) = nullptr;

  static void insert(Map* m, Key key, Value object) {
    const Value e = stored_lookup(m, key);
    if (e == Value{}) {
      if (V::set_of(object) != nullptr) {
        // A set is never stored bare: it would read as the key's collection.
        OM_set_s* wrapper = Sets::wrapper(m);
        V::insert(wrapper, object);
        stored_insert(m, key, V::held(wrapper));
        return;
      }
      stored_insert(m, key, object);
      return;
    }
    if (OM_set_s* s = V::set_of(e)) {
      V::insert(s, object);  // a member already present is not added twice
      return;
    }
    OM_set_s* s = Sets::collection(m);
    V::insert(s, e);
    V::insert(s, object);
    stored_replace(m, key, V::held(s));
  }

  static void replace(Map* m, Key key, Value object) {
    remove(m, key);
    insert(m, key, object);
  }

  static Value lookup(Map* m, Key key) {
    const Value e = stored_lookup(m, key);
    OM_set_s* answer;
    if (e == Value{}) {
      answer = Sets::empty_answer(m);
    } else if (OM_set_s* s = V::set_of(e)) {
      answer = Sets::copy_answer(m, s);
    } else {
      answer = Sets::empty_answer(m);
      V::insert(answer, e);
    }
    return V::held(answer);
  }

  static void remove(Map* m, Key key) {
    const Value e = stored_lookup(m, key);
    if (e == Value{}) return;
    OM_set_s* s = V::set_of(e);
    stored_delete(m, key);
    if (s != nullptr) OM_delete_object(s);
  }

  static void delete_pair(Map* m, Key key, Value object) {
    const Value e = stored_lookup(m, key);
    if (e == Value{}) return;
    if (e == object) {
      stored_delete(m, key);
      return;
    }
    OM_set_s* s = V::set_of(e);
    if (s == nullptr) return;
    V::remove(s, object);
    if (OM_sizeof_set(s) == 0) {
      stored_delete(m, key);
      OM_delete_object(s);
    }
  }

  static bool contains_pair(Map* m, Key key, Value object) {
    const Value e = stored_lookup(m, key);
    if (e == Value{}) return false;
    if (e == object) return true;
    OM_set_s* s = V::set_of(e);
    return s != nullptr && V::contains(s, object);
  }

  struct Walk {
    WalkFn fn;
    void* data;
  };
  static bool visit(Key key, Value value, void* data) {
    const Walk* w = (const Walk*)data;
    OM_set_s* s = V::set_of(value);
    if (s == nullptr) return w->fn(key, value, w->data);
    for (Value member = V::next(s, Value{}); member != Value{}; member = V::next(s, member))
      if (w->fn(key, member, w->data)) return true;
    return false;
  }
  static bool for_all(Map* m, WalkFn fn, void* data) {
    Walk w{fn, data};
    return stored_for_all(m, visit, &w);
  }

  static bool count(Key, Value value, void* data) {
    OM_set_s* s = V::set_of(value);
    *(int*)data += s != nullptr ? OM_sizeof_set(s) : 1;
    return false;
  }
  static int size_of(Map* m) {
    int n = 0;
    stored_for_all(m, count, &n);
    return n;
  }

  // Only the keys can be flattened. What the stored flatten handed out before the refusal is
  // taken back, so that a caller who sees the error holds nothing.
  static int flatten(Map* m, Key** keys_out, Value** values_out) {
    const int n = stored_flatten(m, keys_out, values_out);
    if (values_out == nullptr && keys_out != nullptr) return n;
    if (keys_out != nullptr) {
      SM_free(*keys_out);
      *keys_out = nullptr;
    }
    if (values_out != nullptr) {
      SM_free(*values_out);
      *values_out = nullptr;
    }
    ERROR_internal(ERROR_line, "NYI");
  }

  static bool delete_set(Key, Value value, void*) {
    if (OM_set_s* s = V::set_of(value)) OM_delete_object(s);
    return false;
  }
  static int delete_sets(Obj m) {
    stored_for_all((Map*)m, delete_set, nullptr);
    return 0;
  }
  static int keep_sets(Obj) { return 0; }

  static Map* create(const void* near_object) {
    auto* m = (Map*)OM_create_object(*Class);
    using Init = void (*)(Obj, const void*);
    slot_as<Init>(om_map::init_method(*Class, OM_map_init_slot))(m, near_object);
    return m;
  }

  template <class F>
  static void take(F& f, void* word) {
    f = slot_as<F>((OM_function_fn_t)word);
  }

  static void install(int superclass_id) {
    if (!om_map::build_class<B>(*Class, superclass_id)) return;
    take(stored_insert, B.pub[OM_map_insert_slot]);
    take(stored_replace, B.pub[OM_map_replace_slot]);
    take(stored_lookup, B.pub[OM_map_lookup_slot]);
    take(stored_delete, B.pub[OM_map_delete_slot]);
    take(stored_for_all, B.pub[OM_map_for_all_slot]);
    take(stored_flatten, B.pub[OM_map_flatten_slot]);
    B.pub[OM_map_sizeof_slot] = slot_word(size_of);
    B.pub[OM_map_insert_slot] = slot_word(insert);
    B.pub[OM_map_replace_slot] = slot_word(replace);
    B.pub[OM_map_lookup_slot] = slot_word(lookup);
    B.pub[OM_map_delete_slot] = slot_word(remove);
    B.pub[OM_map_for_all_slot] = slot_word(for_all);
    B.pub[OM_map_flatten_slot] = slot_word(flatten);
    B.pub[kDeletePairSlot] = slot_word(delete_pair);
    B.pub[kContainsPairSlot] = slot_word(contains_pair);
    using DeleteOwn = ClassCascade<om_map::start<B>, kPriv, 5, true, int, Obj>;
    using UnloadOwn = ClassCascade<om_map::start<B>, kPriv, 7, true, int, Obj>;
    B.priv[4] = slot_word(DeleteOwn::run);
    B.priv[5] = slot_word(delete_sets);
    B.priv[6] = slot_word(UnloadOwn::run);
    B.priv[7] = slot_word(Sets::unload_deletes ? delete_sets : keep_sets);
    B.creator[OM_map_create_slot] = slot_word(create);
  }
};

om_map::ClassBlocks<127, 19, 3> int_object_blocks;
om_map::ClassBlocks<127, 18, 3> tag_object_blocks, object_blocks, tag_blocks;

using IntObject = One2Many<int, ObjectValue, InFileSets, &OM_one2many_int_object_map_c,
                           int_object_blocks>;
using TagObject = One2Many<unsigned, ObjectValue, InFileSets, &OM_one2many_tag_object_map_c,
                           tag_object_blocks>;
using ObjectObject = One2Many<OM_object_s*, ObjectValue, NearMapSets, &OM_one2many_object_map_c,
                              object_blocks>;
using TagTag = One2Many<unsigned, TagValue, TagSets, &OM_one2many_tag_map_c, tag_blocks>;

}  // namespace

void OM_one2many_int_object_map__init_class(void) { IntObject::install(OM_int_object_map_c); }
void OM_one2many_tag_object_map__init_class(void) { TagObject::install(OM_tag_object_map_c); }
void OM_one2many_object_map__init_class(void) { ObjectObject::install(OM_object_map_c); }
void OM_one2many_tag_map__init_class(void) { TagTag::install(OM_tag_map_c); }

OM_one2many_int_object_map_s* OM_create_one2many_int_object_map(void) {
  OM_maps_init_schema();
  return om_map::create(OM_one2many_int_object_map_c, nullptr);
}
OM_one2many_tag_object_map_s* OM_create_one2many_tag_object_map(void) {
  OM_maps_init_schema();
  return om_map::create(OM_one2many_tag_object_map_c, nullptr);
}
OM_one2many_object_map_s* OM_create_one2many_object_map(const void* near_object) {
  OM_maps_init_schema();
  return om_map::create(OM_one2many_object_map_c, near_object);
}
OM_one2many_tag_map_s* OM_create_one2many_tag_map(const void* near_object) {
  OM_maps_init_schema();
  return om_map::create(OM_one2many_tag_map_c, near_object);
}
