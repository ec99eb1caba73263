// The one-to-many maps: each of the four classes against a std::unordered_multimap, the sets
// they make and own (wrapping, collection, answers to lookup, cascades), and the refusal of a
// flatten that asks for values.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include "kelp/om/dictionary/om_schema_private.h"
#include "kelp/om/heap/om_delete.h"
#include "kelp/om/maps/om_basic_schema.h"
#include "kelp/om/maps/om_map_test_util.h"
#include "kelp/om/maps/om_one2many.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/om/sets/om_tag_set.h"

namespace {

using namespace om_map_test;

constexpr int kDeletePair = 125;
constexpr int kContainsPair = 126;

int instances(int class_id) { return OM_ask_world()->object_counts->values[class_id]; }
// Every set either kind of map can make.
int live_sets() { return instances(OM_hash_set_c) + instances(OM_2hash_set_c); }

// The class under test: its key kind, how its value is held, and how it is made.
enum class Kind { int_object, tag_object, object_object, tag_tag };

struct Case {
  Kind kind;
  const char* name;
};

const Case kCases[] = {{Kind::int_object, "OM_one2many_int_object_map"},
                       {Kind::tag_object, "OM_one2many_tag_object_map"},
                       {Kind::object_object, "OM_one2many_object_map"},
                       {Kind::tag_tag, "OM_one2many_tag_map"}};

class One2ManyTest : public MapTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    MapTest::SetUp();
    keys_ = things(6);
    values_ = things(8);
  }

  OM_index_for_map_s* make() {
    switch (GetParam().kind) {
      case Kind::int_object: return OM_create_one2many_int_object_map();
      case Kind::tag_object: return OM_create_one2many_tag_object_map();
      case Kind::object_object: return OM_create_one2many_object_map(root_);
      case Kind::tag_tag: return OM_create_one2many_tag_map(root_);
    }
    return nullptr;
  }
  bool tag_values() const { return GetParam().kind == Kind::tag_tag; }

  // Calls with key i of the pool and an object, converted to the class's own kinds.
  template <class R, class... A>
  R call(OM_index_for_map_s* m, int slot, int key, A... rest) {
    switch (GetParam().kind) {
      case Kind::int_object:
        return om_map::pub<R (*)(OM_index_for_map_s*, int, A...)>(m, slot)(m, 1000 + key, rest...);
      case Kind::tag_object:
      case Kind::tag_tag:
        return om_map::pub<R (*)(OM_index_for_map_s*, unsigned, A...)>(m, slot)(
            m, tag_of(keys_[(size_t)key]), rest...);
      case Kind::object_object:
        return om_map::pub<R (*)(OM_index_for_map_s*, OM_object_s*, A...)>(m, slot)(
            m, keys_[(size_t)key], rest...);
    }
    return R();
  }
  unsigned tag_of(OM_object_s* o) { return OM_ask_object_tag(o); }
  // The class's flatten, called with the kinds of its keys and values.
  int flatten(OM_index_for_map_s* m, void** keys, void** values) {
    switch (GetParam().kind) {
      case Kind::int_object: return flatten_as<int, OM_object_s*>(m, keys, values);
      case Kind::tag_object: return flatten_as<unsigned, OM_object_s*>(m, keys, values);
      case Kind::object_object: return flatten_as<OM_object_s*, OM_object_s*>(m, keys, values);
      case Kind::tag_tag: return flatten_as<unsigned, unsigned>(m, keys, values);
    }
    return -1;
  }
  template <class K, class V>
  static int flatten_as(OM_index_for_map_s* m, void** keys, void** values) {
    return om_map::pub<int (*)(OM_index_for_map_s*, K**, V**)>(m, OM_map_flatten_slot)(
        m, (K**)keys, (V**)values);
  }
  template <class R>
  R call_object(OM_index_for_map_s* m, int slot, int key, OM_object_s* o) {
    if (tag_values()) return call<R, unsigned>(m, slot, key, tag_of(o));
    return call<R, OM_object_s*>(m, slot, key, o);
  }
  void insert(OM_index_for_map_s* m, int key, OM_object_s* o) {
    call_object<void>(m, OM_map_insert_slot, key, o);
  }
  void replace(OM_index_for_map_s* m, int key, OM_object_s* o) {
    call_object<void>(m, OM_map_replace_slot, key, o);
  }
  void delete_pair(OM_index_for_map_s* m, int key, OM_object_s* o) {
    call_object<void>(m, kDeletePair, key, o);
  }
  bool contains_pair(OM_index_for_map_s* m, int key, OM_object_s* o) {
    return call_object<bool>(m, kContainsPair, key, o);
  }
  void remove(OM_index_for_map_s* m, int key) { call<void>(m, OM_map_delete_slot, key); }
  // The set lookup answers, as an object.
  OM_set_s* lookup(OM_index_for_map_s* m, int key) {
    if (tag_values())
      return (OM_set_s*)TAG_ask_pointer_of_tag(call<unsigned>(m, OM_map_lookup_slot, key));
    return (OM_set_s*)call<OM_object_s*>(m, OM_map_lookup_slot, key);
  }
  // The members of the answer to lookup, which is then deleted.
  std::multiset<OM_object_s*> members(OM_index_for_map_s* m, int key) {
    OM_set_s* s = lookup(m, key);
    EXPECT_NE(nullptr, s);
    std::multiset<OM_object_s*> out;
    if (s == nullptr) return out;
    EXPECT_TRUE(OM_is_subclass(((OM_object_s*)s)->isa, OM_set_c));
    for (OM_object_s* o = OM_next_member_of_set_obj(s, nullptr); o != nullptr;
         o = OM_next_member_of_set_obj(s, o))
      out.insert(o);
    EXPECT_EQ((int)out.size(), OM_sizeof_set(s));
    OM_delete_object(s);
    return out;
  }

  // The pairs for_all visits, keys by pool index.
  std::multiset<std::pair<int, OM_object_s*>> visited(OM_index_for_map_s* m) {
    struct Data {
      One2ManyTest* self;
      std::multiset<std::pair<int, OM_object_s*>> seen;
    } d{this, {}};
    switch (GetParam().kind) {
      case Kind::int_object:
        for_all<int, OM_object_s*>(
            m,
            [](int k, OM_object_s* v, void* p) {
              ((Data*)p)->seen.insert({k - 1000, v});
              return false;
            },
            &d);
        break;
      case Kind::tag_object:
        for_all<unsigned, OM_object_s*>(
            m,
            [](unsigned k, OM_object_s* v, void* p) {
              auto* dd = (Data*)p;
              dd->seen.insert({dd->self->key_of_tag(k), v});
              return false;
            },
            &d);
        break;
      case Kind::object_object:
        for_all<OM_object_s*, OM_object_s*>(
            m,
            [](OM_object_s* k, OM_object_s* v, void* p) {
              auto* dd = (Data*)p;
              dd->seen.insert({dd->self->key_of_object(k), v});
              return false;
            },
            &d);
        break;
      case Kind::tag_tag:
        for_all<unsigned, unsigned>(
            m,
            [](unsigned k, unsigned v, void* p) {
              auto* dd = (Data*)p;
              dd->seen.insert({dd->self->key_of_tag(k), (OM_object_s*)TAG_ask_pointer_of_tag(v)});
              return false;
            },
            &d);
        break;
    }
    return d.seen;
  }
  int key_of_tag(unsigned t) {
    for (int i = 0; i < (int)keys_.size(); ++i)
      if (tag_of(keys_[(size_t)i]) == t) return i;
    return -1;
  }
  int key_of_object(OM_object_s* o) {
    for (int i = 0; i < (int)keys_.size(); ++i)
      if (keys_[(size_t)i] == o) return i;
    return -1;
  }

  std::vector<OM_object_s*> keys_, values_;
};

// A random run of insert, replace, delete and delete_pair, after each of which every key's
// objects, the pairs, the size and the walk agree with the model.
TEST_P(One2ManyTest, AgreesWithAStandardMultimapThroughEveryOperation) {
  OM_index_for_map_s* m = make();
  std::unordered_multimap<int, OM_object_s*> model;
  auto model_has = [&](int k, OM_object_s* o) {
    auto r = model.equal_range(k);
    return std::any_of(r.first, r.second, [&](const auto& e) { return e.second == o; });
  };
  std::mt19937 rng(43);
  const int sets_before = live_sets();
  for (int step = 0; step < 300; ++step) {
    const int k = (int)(rng() % keys_.size());
    OM_object_s* o = values_[rng() % values_.size()];
    switch (rng() % 6) {
      case 0:
      case 1:
      case 2:
        insert(m, k, o);
        if (!model_has(k, o)) model.insert({k, o});
        break;
      case 3:
        replace(m, k, o);
        model.erase(k);
        model.insert({k, o});
        break;
      case 4:
        remove(m, k);
        model.erase(k);
        break;
      case 5: {
        delete_pair(m, k, o);
        auto r = model.equal_range(k);
        for (auto it = r.first; it != r.second; ++it)
          if (it->second == o) {
            model.erase(it);
            break;
          }
        break;
      }
    }
    for (int key = 0; key < (int)keys_.size(); ++key) {
      std::multiset<OM_object_s*> want;
      auto r = model.equal_range(key);
      for (auto it = r.first; it != r.second; ++it) want.insert(it->second);
      ASSERT_EQ(want, members(m, key)) << "step " << step << " key " << key;
      for (OM_object_s* v : values_) ASSERT_EQ(model_has(key, v), contains_pair(m, key, v));
    }
    ASSERT_EQ((int)model.size(), size_of(m)) << "step " << step;
    std::multiset<std::pair<int, OM_object_s*>> want_pairs;
    for (const auto& e : model) want_pairs.insert({e.first, e.second});
    ASSERT_EQ(want_pairs, visited(m)) << "step " << step;
  }
  // The lookup answers were all deleted: only the map's own sets remain, and they go with it.
  OM_delete_object(m);
  EXPECT_EQ(sets_before, live_sets());
}

// The worked cases: a second object makes a set, which stays a set down to one member and goes
// with the last; replace deletes it; an absent key answers an empty set.
TEST_P(One2ManyTest, ASetHoldsTheObjectsOfAKeyFromTheSecondToTheLast) {
  OM_index_for_map_s* m = make();
  OM_object_s* a = values_[0];
  OM_object_s* b = values_[1];
  OM_object_s* c = values_[2];
  const int empty_sets = live_sets();
  insert(m, 0, a);
  EXPECT_EQ(empty_sets, live_sets()) << "a single value is held bare";
  insert(m, 0, b);
  EXPECT_EQ(empty_sets + 1, live_sets());
  EXPECT_EQ((std::multiset<OM_object_s*>{a, b}), members(m, 0));
  EXPECT_EQ(2, size_of(m));
  delete_pair(m, 0, a);
  EXPECT_EQ(empty_sets + 1, live_sets()) << "one member left: still a set";
  EXPECT_EQ((std::multiset<OM_object_s*>{b}), members(m, 0));
  delete_pair(m, 0, b);
  EXPECT_EQ(empty_sets, live_sets());
  EXPECT_TRUE(members(m, 0).empty());
  EXPECT_EQ(0, size_of(m));

  insert(m, 1, a);
  delete_pair(m, 1, a);
  EXPECT_FALSE(contains_pair(m, 1, a));
  EXPECT_EQ(0, m->size) << "the single value's key is gone";

  insert(m, 2, a);
  insert(m, 2, b);
  replace(m, 2, c);
  EXPECT_EQ(empty_sets, live_sets()) << "replace deleted the set";
  EXPECT_EQ((std::multiset<OM_object_s*>{c}), members(m, 2));
  // Deleting a pair that is not there changes nothing.
  delete_pair(m, 2, a);
  delete_pair(m, 3, a);
  EXPECT_EQ(1, size_of(m));
  OM_delete_object(m);
}

// A set given as the object is stored in a one-member set of the map's own, so that it is
// never taken for the key's collection.
TEST_P(One2ManyTest, ASetGivenAsTheObjectIsWrapped) {
  OM_index_for_map_s* m = make();
  OM_set_s* s = OM_create_set(root_);
  OM_insert_into_set(s, values_[0]);
  OM_insert_into_set(s, values_[1]);
  insert(m, 0, (OM_object_s*)s);
  EXPECT_EQ((std::multiset<OM_object_s*>{(OM_object_s*)s}), members(m, 0));
  EXPECT_EQ(1, size_of(m));
  EXPECT_TRUE(contains_pair(m, 0, (OM_object_s*)s));
  EXPECT_FALSE(contains_pair(m, 0, values_[0]));
  // Deleting the key deletes the wrapper, not the set it wrapped.
  remove(m, 0);
  EXPECT_EQ(2, OM_sizeof_set(s));
  OM_delete_object(m);
  OM_delete_object(s);
}

// Members that get their tags only after they went into the key's set: both are still found,
// and delete_pair takes each out.
TEST_P(One2ManyTest, AMemberTaggedAfterItWentInIsFoundAndRemoved) {
  OM_index_for_map_s* m = make();
  OM_set_s* s = OM_create_set(root_);
  OM_object_s* a = thing();
  ASSERT_EQ(0u, OM_ask_object_tag_noalloc(a));
  ASSERT_EQ(0u, OM_ask_object_tag_noalloc(s));
  insert(m, 0, (OM_object_s*)s);
  insert(m, 0, a);
  tag_of(a);
  tag_of((OM_object_s*)s);
  EXPECT_EQ(2, size_of(m));
  EXPECT_TRUE(contains_pair(m, 0, a));
  EXPECT_TRUE(contains_pair(m, 0, (OM_object_s*)s));
  delete_pair(m, 0, a);
  EXPECT_FALSE(contains_pair(m, 0, a));
  EXPECT_EQ(1, size_of(m));
  delete_pair(m, 0, (OM_object_s*)s);
  EXPECT_EQ(0, size_of(m));
  EXPECT_EQ((std::multiset<OM_object_s*>{}), members(m, 0));
  OM_delete_object(m);
  OM_delete_object(s);
}

// The answer to lookup is the caller's: changing it leaves the map as it was.
TEST_P(One2ManyTest, LookupAnswersAnIndependentNewSet) {
  OM_index_for_map_s* m = make();
  insert(m, 0, values_[0]);
  insert(m, 0, values_[1]);
  OM_set_s* first = lookup(m, 0);
  OM_set_s* second = lookup(m, 0);
  EXPECT_NE(first, second);
  OM_delete_from_set(first, values_[0]);
  OM_delete_object(first);
  OM_delete_object(second);
  EXPECT_EQ((std::multiset<OM_object_s*>{values_[0], values_[1]}), members(m, 0));
  OM_delete_object(m);
}

// A set answered by lookup is a copy with a table of its own, in the meta schema's file; an
// object-keyed map in no file answers one in the file of its set, which is no file either.
TEST_P(One2ManyTest, LookupCopiesASetWithItsOwnTableIntoTheAnswersFile) {
  const bool object_keys = GetParam().kind == Kind::object_object;
  OM_root_object_s* meta = OM_ask_root_object(OM__ask_meta_schema());
  for (bool in_file : {true, false}) {
    if (!in_file && !object_keys) continue;
    SCOPED_TRACE(in_file ? "map in a file" : "map in no file");
    OM_index_for_map_s* m = in_file ? make() : OM_create_one2many_object_map(nullptr);
    insert(m, 0, values_[0]);
    insert(m, 0, values_[1]);
    // The copy passes the checks of checked runs.
    MACH__checking_level = 1;
    OM_set_s* answer = lookup(m, 0);
    MACH__checking_level = 0;
    EXPECT_EQ(in_file ? meta : nullptr, OM_ask_root_object(answer));
    // Growing the answer's table and deleting it leave the map's set whole.
    for (size_t v = 2; v < values_.size(); ++v) OM_insert_into_set(answer, values_[v]);
    OM_delete_from_set(answer, values_[1]);
    OM_delete_object(answer);
    EXPECT_EQ((std::multiset<OM_object_s*>{values_[0], values_[1]}), members(m, 0));
    OM_delete_object(m);
  }
}

TEST_P(One2ManyTest, DeletingOrUnloadingTheMapDeletesItsSets) {
  for (bool unload : {false, true}) {
    SCOPED_TRACE(unload ? "unload" : "delete");
    const int before = live_sets();
    OM_index_for_map_s* m = make();
    for (int k = 0; k < 4; ++k)
      for (int v = 0; v <= k; ++v) insert(m, k, values_[(size_t)v]);
    EXPECT_EQ(before + 3, live_sets());
    if (!unload) {
      OM_delete_object(m);
      EXPECT_EQ(before, live_sets());
    } else {
      OM_unload_object(m);
      // The object-keyed map keeps its sets when unloaded.
      const bool keeps = GetParam().kind == Kind::object_object;
      EXPECT_EQ(before + (keeps ? 3 : 0), live_sets());
    }
  }
}

// Only the keys flatten. Asking for the values is refused after the stored flatten filled the
// outputs: they are freed and reset.
TEST_P(One2ManyTest, FlattenGivesKeysOnlyAndRefusesValuesWithoutLeaking) {
  OM_index_for_map_s* m = make();
  insert(m, 0, values_[0]);
  insert(m, 0, values_[1]);
  insert(m, 1, values_[2]);
  void* keys = nullptr;
  EXPECT_EQ(2, flatten(m, &keys, nullptr));
  ASSERT_NE(nullptr, keys);
  SM_free(keys);

  struct Ask {
    bool keys, values;
  };
  // The blocks are transient storage-manager blocks, which only the statistics show.
  auto live_transient = [] {
    SM_statistics_s st;
    SM_ask_area_statistics(0, &st);
    return st.transient_allocs - st.transient_frees;
  };
  const uint64_t blocks = live_transient();
  for (Ask ask : {Ask{true, true}, Ask{false, true}, Ask{false, false}}) {
    void* k = (void*)&keys;  // anything but NULL, to see the reset
    void* v = (void*)&keys;
    const testkit::Raised r =
        testkit::raised([&] { flatten(m, ask.keys ? &k : nullptr, ask.values ? &v : nullptr); });
    EXPECT_EQ(ERROR_code_internal, r.code);
    EXPECT_NE(std::string::npos, r.message.find("NYI")) << r.message;
    if (ask.keys) {
      EXPECT_EQ(nullptr, k);
    }
    if (ask.values) {
      EXPECT_EQ(nullptr, v);
    }
    EXPECT_EQ(blocks, live_transient()) << "keys " << ask.keys << " values " << ask.values;
  }
  OM_delete_object(m);
}

template <class K, class V>
bool stop_at_two(K, V, void* calls) {
  return ++*(int*)calls == 2;
}

TEST_P(One2ManyTest, ForAllStopsWhenTheFunctionAnswersTrue) {
  OM_index_for_map_s* m = make();
  for (int v = 0; v < 3; ++v) insert(m, 0, values_[(size_t)v]);
  int calls = 0;
  bool stopped = false;
  switch (GetParam().kind) {
    case Kind::int_object: stopped = for_all<int, OM_object_s*>(m, stop_at_two, &calls); break;
    case Kind::tag_object:
      stopped = for_all<unsigned, OM_object_s*>(m, stop_at_two, &calls);
      break;
    case Kind::object_object:
      stopped = for_all<OM_object_s*, OM_object_s*>(m, stop_at_two, &calls);
      break;
    case Kind::tag_tag: stopped = for_all<unsigned, unsigned>(m, stop_at_two, &calls); break;
  }
  EXPECT_TRUE(stopped);
  EXPECT_EQ(2, calls);
  OM_delete_object(m);
}

// Every change is logged: an undo back to a mark leaves the map and its sets as they were.
TEST_P(One2ManyTest, AnUndoRestoresTheKeysAndRemovesTheSetsMadeSince) {
  OM_index_for_map_s* m = make();
  insert(m, 0, values_[0]);
  const int sets = live_sets();
  const int mark = OM_place_undo_mark();
  insert(m, 0, values_[1]);
  insert(m, 1, values_[2]);
  insert(m, 1, values_[3]);
  remove(m, 0);
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ(sets, live_sets());
  EXPECT_EQ((std::multiset<OM_object_s*>{values_[0]}), members(m, 0));
  EXPECT_TRUE(members(m, 1).empty());
  OM_delete_object(m);
}

INSTANTIATE_TEST_SUITE_P(EachClass, One2ManyTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           return std::string(i.param.name).substr(3);
                         });

// The class of each creator, its file, and the slot counts its descriptors were built with.
TEST_F(MapTest, EachCreatorMakesItsClassInItsFile) {
  struct Row {
    OM_index_for_map_s* map;
    int class_id;
    OM_root_object_s* root;
  };
  const Row rows[] = {
      {OM_create_one2many_int_object_map(), OM_one2many_int_object_map_c, nullptr},
      {OM_create_one2many_tag_object_map(), OM_one2many_tag_object_map_c, nullptr},
      {OM_create_one2many_object_map(root_), OM_one2many_object_map_c, root_},
      {OM_create_one2many_tag_map(root_), OM_one2many_tag_map_c, root_},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.class_id, r.map->isa) << OM_ask_class_name(r.class_id);
    EXPECT_EQ(r.root, OM_ask_root_object(r.map)) << OM_ask_class_name(r.class_id);
    OM_delete_object(r.map);
  }
}

}  // namespace
