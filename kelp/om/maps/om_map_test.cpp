// The index classes and the ten single-valued maps: each map against a standard container,
// the table figures of growth, shrink and probing, the refusal texts, a tag map whose tags
// changed, a stub value carried through a rebuild, and the exported access functions.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelp/om/heap/om_undo.h"
#include "kelp/om/maps/om_map_test_util.h"
#include "kelp/om/maps/om_map_values.h"
#include "kelp/om/refs/om_stub_private.h"

namespace {

using namespace om_map_test;

constexpr int kRefused = 580100;

// The things a test draws keys and values from: ids 0..99 are keys, 100..199 values.
struct Pools {
  std::vector<OM_object_s*> objects;
  std::vector<unsigned> tags;
  std::vector<std::string> texts;
};

template <class T>
struct Kind;
template <>
struct Kind<int> {
  static int make(const Pools&, int i) { return i - 110 + (i < 100 ? 100 : 0); }
  static int null() { return 0; }
  static bool same(int a, int b) { return a == b; }
};
template <>
struct Kind<unsigned> {
  static unsigned make(const Pools& p, int i) { return p.tags[(size_t)i]; }
  static unsigned null() { return 0; }
  static bool same(unsigned a, unsigned b) { return a == b; }
};
template <>
struct Kind<OM_object_s*> {
  static OM_object_s* make(const Pools& p, int i) { return p.objects[(size_t)i]; }
  static OM_object_s* null() { return nullptr; }
  static bool same(OM_object_s* a, OM_object_s* b) { return a == b; }
};
template <>
struct Kind<const char*> {
  static const char* make(const Pools& p, int i) { return p.texts[(size_t)i].c_str(); }
  static const char* null() { return nullptr; }
  static bool same(const char* a, const char* b) {
    return a == b || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
  }
};

template <class T>
std::string text_of(T v) {
  if constexpr (std::is_same_v<T, const char*>) {
    return v != nullptr ? v : "(null)";
  } else if constexpr (std::is_same_v<T, OM_object_s*>) {
    return pointer_text(v);
  } else {
    return std::to_string(v);
  }
}

class MapModelTest : public MapTest {
 protected:
  void SetUp() override {
    MapTest::SetUp();
    pools_.objects = things(200);
    for (OM_object_s* o : pools_.objects) pools_.tags.push_back(OM_ask_object_tag(o));
    for (int i = 0; i < 200; ++i) {
      // Every seventh text is long, so that texts of many lengths are copied and moved.
      std::string t = (i < 100 ? "key-" : "value-") + std::to_string(i);
      if (i % 7 == 0) t += std::string(70, 'x');
      pools_.texts.push_back(t);
    }
  }

  // The map's content against the model: lookups, contains_key, sizeof, for_all and flatten.
  template <class K, class V>
  void expect_content(OM_index_for_map_s* m, const std::map<int, int>& model) {
    for (int k = 0; k < 60; ++k) {
      const K key = Kind<K>::make(pools_, k);
      const auto it = model.find(k);
      const V want = it != model.end() ? Kind<V>::make(pools_, 100 + it->second) : Kind<V>::null();
      ASSERT_TRUE(Kind<V>::same(want, lookup<V>(m, key))) << "key " << k;
      ASSERT_EQ(it != model.end(), contains_key(m, key)) << "key " << k;
    }
    ASSERT_EQ((int)model.size(), size_of(m));
    std::map<std::string, std::string> want;
    for (const auto& [k, v] : model)
      want[text_of(Kind<K>::make(pools_, k))] = text_of(Kind<V>::make(pools_, 100 + v));
    std::map<std::string, std::string> walked;
    auto collect = [](K k, V v, void* data) {
      (*(std::map<std::string, std::string>*)data)[text_of(k)] = text_of(v);
      return false;
    };
    EXPECT_FALSE((for_all<K, V>(m, collect, &walked)));
    EXPECT_EQ(want, walked);
    K* keys = nullptr;
    V* values = nullptr;
    const int n = flatten<K, V>(m, &keys, &values);
    std::map<std::string, std::string> flat;
    for (int i = 0; i < n; ++i) flat[text_of(keys[i])] = text_of(values[i]);
    SM_free(keys);
    SM_free(values);
    EXPECT_EQ(want, flat);
    EXPECT_EQ((int)model.size(), (flatten<K, V>(m, nullptr, nullptr)));
  }

  // Random inserts, replaces, deletes and lookups against a std::map, growing past 64 slots and
  // shrinking back, with an undo back to a mark placed half way.
  template <class K, class V>
  void run_model(int class_id, unsigned seed) {
    OM_index_for_map_s* m = om_map::create(class_id, nullptr);
    ASSERT_EQ(class_id, m->isa);
    std::map<int, int> model, at_mark;
    std::mt19937 rng(seed);
    int mark = 0;
    for (int step = 0; step < 700; ++step) {
      const bool growing = step < 350;
      if (step == 350) {
        mark = OM_place_undo_mark();
        at_mark = model;
      }
      const int k = (int)(rng() % 60), v = (int)(rng() % 8);
      const K key = Kind<K>::make(pools_, k);
      const V value = Kind<V>::make(pools_, 100 + v);
      const int op = (int)(rng() % 10);
      if (op < (growing ? 5 : 2)) {
        const auto it = model.find(k);
        const testkit::Raised r = testkit::raised([&] { insert(m, key, value); });
        if (it != model.end() && it->second != v) {
          ASSERT_EQ(kRefused, r.code) << "step " << step;
        } else {
          ASSERT_EQ(0, r.code) << r.message;
          model[k] = v;
        }
      } else if (op < (growing ? 8 : 4)) {
        replace(m, key, value);
        model[k] = v;
      } else if (op < 9) {
        remove(m, key);
        model.erase(k);
      } else {
        ASSERT_EQ(model.count(k) != 0, contains_key(m, key));
      }
      ASSERT_LE(m->size, m->count);
      if (step % 50 == 49) {
        ASSERT_NO_FATAL_FAILURE((expect_content<K, V>(m, model)));
      }
    }
    ASSERT_NO_FATAL_FAILURE((expect_content<K, V>(m, model)));
    ASSERT_TRUE(OM_undo(mark));
    ASSERT_NO_FATAL_FAILURE((expect_content<K, V>(m, at_mark)));
  }

  Pools pools_;
};

// Each of the ten classes, with checking on so that every assertion of the index is live.
TEST_F(MapModelTest, EveryMapAgreesWithAStandardMapThroughGrowthShrinkAndUndo) {
  MACH__checking_level = 1;
  const struct {
    const char* name;
    std::function<void()> run;
  } cases[] = {
      {"OM_int_map", [&] { run_model<int, int>(OM_int_map_c, 1); }},
      {"OM_int_object_map", [&] { run_model<int, OM_object_s*>(OM_int_object_map_c, 2); }},
      {"OM_int_string_map", [&] { run_model<int, const char*>(OM_int_string_map_c, 3); }},
      {"OM_object_map", [&] { run_model<OM_object_s*, OM_object_s*>(OM_object_map_c, 4); }},
      {"OM_object_string_map",
       [&] { run_model<OM_object_s*, const char*>(OM_object_string_map_c, 5); }},
      {"OM_string_int_map", [&] { run_model<const char*, int>(OM_string_int_map_c, 6); }},
      {"OM_string_object_map",
       [&] { run_model<const char*, OM_object_s*>(OM_string_object_map_c, 7); }},
      {"OM_tag_int_map", [&] { run_model<unsigned, int>(OM_tag_int_map_c, 8); }},
      {"OM_tag_map", [&] { run_model<unsigned, unsigned>(OM_tag_map_c, 9); }},
      {"OM_tag_object_map", [&] { run_model<unsigned, OM_object_s*>(OM_tag_object_map_c, 10); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

// ---- Layout, creation and the figures of the table ----

TEST_F(MapTest, TheStructuresLieWhereTheClassLayoutsPutTheAttributes) {
  using L0 = OM__map_s<OM__int_index_s, OM_int_vla_s>;
  using L1 = OM__map_s<OM__int_index_s, OM_pointer_vla_s>;
  using L2 = OM__map_s<OM__int_index_s, OM_string_vla_s>;
  using L3 = OM__map_s<OM__object_index_s, OM_pointer_vla_s>;
  using L4 = OM__map_s<OM__object_index_s, OM_string_vla_s>;
  using L5 = OM__map_s<OM__string_index_s, OM_int_vla_s>;
  using L6 = OM__map_s<OM__string_index_s, OM_pointer_vla_s>;
  using L7 = OM__map_s<OM__tag_index_s, OM_int_vla_s>;
  using L8 = OM__map_s<OM__tag_index_s, OM_tag_vla_s>;
  using L9 = OM__map_s<OM__tag_index_s, OM_pointer_vla_s>;
  using L10 = OM__bimap_s<OM__int_index_s>;
  using L11 = OM__bimap_s<OM__string_index_s>;
  const struct {
    int* class_id;
    int* attribute;
    size_t offset;
  } rows[] = {
      {&OM_index_for_map_c, &ATT_size__OM_maps3485, offsetof(OM_index_for_map_s, size)},
      {&OM_index_for_map_c, &ATT_space__OM_maps3698, offsetof(OM_index_for_map_s, space)},
      {&OM_index_for_map_c, &ATT_count__OM_maps5851, offsetof(OM_index_for_map_s, count)},
      {&OM_int_map_c, &ATT_ints__OM_maps152, offsetof(OM__int_index_s, ints)},
      {&OM_int_map_c, &ATT_statuses__OM_maps9952, offsetof(OM__int_index_s, statuses)},
      {&OM_object_map_c, &ATT_objects__OM_maps352, offsetof(OM__object_index_s, objects)},
      {&OM_string_int_map_c, &ATT_strings__OM_maps562, offsetof(OM__string_index_s, strings)},
      {&OM_string_int_map_c, &ATT_deleted_entry___OM_maps2369,
       offsetof(OM__string_index_s, deleted_entry_map)},
      {&OM_tag_map_c, &ATT_objects__OM_maps352, offsetof(OM__tag_index_s, objects)},
      {&OM_tag_map_c, &ATT_rehashed_in_se__OM_maps5807,
       offsetof(OM__tag_index_s, rehashed_in_session)},
      {&OM_int_map_c, &ATT_associated_val__OM_maps4659,
       offsetof(L0, values)},
      {&OM_int_object_map_c, &ATT_associated_val__OM_maps4659,
       offsetof(L1, values)},
      {&OM_int_string_map_c, &ATT_associated_str__OM_maps3737,
       offsetof(L2, values)},
      {&OM_object_map_c, &ATT_associated_obj__OM_maps3527,
       offsetof(L3, values)},
      {&OM_object_string_map_c, &ATT_associated_str__OM_maps3737,
       offsetof(L4, values)},
      {&OM_string_int_map_c, &ATT_associated_val__OM_maps4659,
       offsetof(L5, values)},
      {&OM_string_object_map_c, &ATT_associated_obj__OM_maps3527,
       offsetof(L6, values)},
      {&OM_tag_int_map_c, &ATT_associated_val__OM_maps4659,
       offsetof(L7, values)},
      {&OM_tag_map_c, &ATT_associated_obj__OM_maps3527,
       offsetof(L8, values)},
      {&OM_tag_object_map_c, &ATT_associated_obj__OM_maps3527,
       offsetof(L9, values)},
      {&OM_int_object_bimap_c, &ATT_object_indices__OM_maps2819,
       offsetof(L10, object_indices)},
      {&OM_int_object_bimap_c, &ATT_n_object_entrie__OM_maps609,
       offsetof(L10, n_object_entries)},
      {&OM_string_object_bimap_c, &ATT_object_indices__OM_maps2819,
       offsetof(L11, object_indices)},
      {&OM_string_object_bimap_c, &ATT_n_object_entrie__OM_maps609,
       offsetof(L11, n_object_entries)},
      {&OM_object_bimap_c, &ATT_backward_map__OM_maps1632,
       offsetof(OM__object_bimap_s, backward_map)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(OM_ask_class_name(*row.class_id)) + " attribute " +
                 std::to_string(*row.attribute));
    OM_initialise_class(*row.class_id);
    EXPECT_EQ((int)row.offset, OM_ask_attribute_offset(*row.class_id, *row.attribute));
  }
}

// A new map of each class: space 16, nothing in it, every array of its length, in its file.
TEST_F(MapTest, ANewMapHasSixteenEmptySlotsInEveryArray) {
  const struct {
    const char* name;
    std::function<OM_index_for_map_s*()> make;
  } cases[] = {
      {"OM_int_map", [] { return OM_create_int_map(); }},
      {"OM_int_object_map", [] { return OM_create_int_object_map(); }},
      {"OM_int_string_map", [] { return OM_create_int_string_map(); }},
      {"OM_object_map", [] { return OM_create_object_map(); }},
      {"OM_object_string_map", [] { return om_map::create(OM_object_string_map_c, nullptr); }},
      {"OM_string_int_map", [&] { return OM_create_string_int_map(root_); }},
      {"OM_string_object_map", [] { return OM_create_string_object_map(); }},
      {"OM_tag_int_map", [] { return OM_create_tag_int_map(); }},
      {"OM_tag_map", [] { return OM_create_tag_map(); }},
      {"OM_tag_object_map", [] { return OM_create_tag_object_map(); }},
      {"OM_int_object_bimap", [&] { return OM_create_int_object_bimap(root_); }},
      {"OM_string_object_bimap", [] { return OM_create_string_object_bimap(nullptr); }},
      {"OM_object_bimap", [] { return OM_create_object_bimap(); }},
      {"OM_object_map", [] { return OM_create_map(); }},
      {"OM_object_bimap", [] { return OM_create_bimap(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OM_index_for_map_s* m = c.make();
    EXPECT_STREQ(c.name, OM_ask_class_name(m->isa));
    EXPECT_EQ(16, m->space);
    EXPECT_EQ(0, m->size);
    EXPECT_EQ(0, m->count);
    const int c_id = m->isa;
    for (int* att : {&ATT_ints__OM_maps152, &ATT_objects__OM_maps352, &ATT_strings__OM_maps562,
                     &ATT_associated_val__OM_maps4659, &ATT_associated_obj__OM_maps3527,
                     &ATT_associated_str__OM_maps3737, &ATT_object_indices__OM_maps2819})
      if (OM_ask_attribute_p_ne(c_id, *att) != nullptr) {
        EXPECT_EQ(16, OM_ask_array_length(m, *att, 0, nullptr)) << *att;
      }
    if (OM_ask_attribute_p_ne(c_id, ATT_statuses__OM_maps9952) != nullptr) {
      EXPECT_EQ(1, OM_ask_array_length(m, ATT_statuses__OM_maps9952, 0, nullptr));
      const int first[] = {0};
      EXPECT_EQ(0x55555555, OM_ask_int_elem(m, ATT_statuses__OM_maps9952, 1, first));
    }
    if (OM_ask_attribute_p_ne(c_id, ATT_deleted_entry___OM_maps2369) != nullptr) {
      EXPECT_EQ(1, OM_ask_array_length(m, ATT_deleted_entry___OM_maps2369, 0, nullptr));
    }
    if (OM_ask_attribute_p_ne(c_id, ATT_rehashed_in_se__OM_maps5807) != nullptr) {
      EXPECT_TRUE(((OM__tag_index_s*)m)->rehashed_in_session);
    }
  }
  EXPECT_EQ(root_, ((OM_index_for_map_s*)OM_create_string_int_map(root_))->root_object);
  EXPECT_EQ(nullptr, ((OM_index_for_map_s*)OM_create_int_map())->root_object);
}

// The index classes are abstract: their protected value methods say so.
TEST_F(MapTest, TheAbstractValueMethodsNameThemselves) {
  OM_index_for_map_s* m = OM_create_int_map();
  // A map whose class gives it the abstract methods: OM_int_map's object with its index's
  // descriptor.
  auto* d = OM_ask_class_descriptor(OM_index_for_int_map_c);
  auto* keep = m->om_method_descriptor;
  m->om_method_descriptor = d;
  const char* names[] = {"copy_associated_objects", "set_associated_object",
                         "set_associated_length"};
  const testkit::Raised r[] = {
      testkit::raised([&] { om_map::copy_associated_objects(m); }),
      testkit::raised([&] { om_map::set_associated_object(m, 0, nullptr, 0); }),
      testkit::raised([&] { om_map::set_associated_length(m, 16); }),
  };
  m->om_method_descriptor = keep;
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(std::string::npos,
              r[i].message.find(std::string("Attempt to invoke abstract method ") + names[i] +
                                " on OM_int_map &"))
        << r[i].message;
  }
}

TEST_F(MapTest, ThirteenIntKeysGrowTheTableTo32BeforeTheLastIsPlaced) {
  OM_index_for_map_s* m = OM_create_int_map();
  for (int k = 1; k <= 12; ++k) insert(m, k, k * 10);
  EXPECT_EQ(16, m->space);
  EXPECT_EQ(12, m->count);
  // (12 + 1) * 100 / 16 = 81 > 80: rebuilt for 2 * 12 - 1 = 23 members.
  insert(m, 13, 130);
  EXPECT_EQ(32, m->space);
  EXPECT_EQ(13, m->size);
  EXPECT_EQ(13, m->count);
  for (int k = 1; k <= 13; ++k) EXPECT_EQ(k * 10, lookup<int>(m, k));
}

// Space 32, size 5, count 11 reached by the table's own rules; the next delete rebuilds to 16
// before it removes its entry.
TEST_F(MapTest, ADeleteFromASparseTableShrinksItFirst) {
  OM_index_for_map_s* m = OM_create_int_map();
  for (int k = 0; k < 23; ++k) insert(m, k, k);
  ASSERT_EQ(32, m->space);
  ASSERT_EQ(23, m->count);
  for (int k = 0; k < 12; ++k) remove(m, k);  // down to 11 live, 23 used
  ASSERT_EQ(11, m->size);
  remove(m, 12);  // 23 > 2 * 11: rebuilt for 21 members, space 32, then removed
  ASSERT_EQ(32, m->space);
  for (int k = 13; k < 18; ++k) remove(m, k);
  ASSERT_EQ(32, m->space);
  ASSERT_EQ(5, m->size);
  ASSERT_EQ(11, m->count);
  remove(m, 18);
  EXPECT_EQ(16, m->space);
  EXPECT_EQ(4, m->size);
  EXPECT_EQ(5, m->count);
  for (int k = 19; k < 23; ++k) EXPECT_EQ(k, lookup<int>(m, k));
}

// Key 0 hashes to 0: slot 0, step 1. Key 16 hashes to a multiple of 16: slot 0 too.
TEST_F(MapTest, IntKeyZeroTakesSlotZeroAndStepsByOne) {
  OM_index_for_map_s* m = OM_create_int_map();
  EXPECT_EQ(0, OM__int_index_find(m, 0, OM_MAP_INSERT, nullptr));
  EXPECT_EQ(OM_MAP_ENTRY_ALIVE, OM__int_index_status(m, 0));
  OM_index_for_map_s* n = OM_create_int_map();
  ASSERT_EQ(0u, OM_hash_int(16) & 15u);
  EXPECT_EQ(0, OM__int_index_find(n, 16, OM_MAP_INSERT, nullptr));
  EXPECT_EQ(1, OM__int_index_find(n, 0, OM_MAP_INSERT, nullptr));
}

// A slot whose status no entry has (0) is passed over; with checking on, meeting the key there is
// reported as the damage it is.
TEST_F(MapTest, AnIntKeyMetInASlotOfNoStatusIsAnAssertionUnderChecking) {
  OM_index_for_map_s* m = OM_create_int_map();
  ASSERT_EQ(0, OM__int_index_find(m, 0, OM_MAP_INSERT, nullptr));
  auto* index = (OM__int_index_s*)m;
  index->statuses->values[0] &= ~3;  // slot 0 of status 0, its key still 0
  ASSERT_EQ(0, OM__int_index_status(m, 0));
  EXPECT_EQ(-1, OM__int_index_find(m, 0, OM_MAP_LOOKUP, nullptr));
  MACH__checking_level = 1;
  const testkit::Raised r =
      testkit::raised([&] { OM__int_index_find(m, 0, OM_MAP_LOOKUP, nullptr); });
  MACH__checking_level = 0;
  EXPECT_NE(0, r.code);
  EXPECT_NE(std::string::npos, r.message.find("cell_status == OM_MAP_ENTRY_ALIVE")) << r.message;
}

TEST_F(MapTest, ADeletedSlotIsReusedWithoutRaisingCount) {
  const unsigned tag = OM_ask_object_tag(thing());
  const struct {
    const char* name;
    std::function<OM_index_for_map_s*()> make;
    std::function<int(OM_index_for_map_s*, int, int)> find;
  } cases[] = {
      {"int", [] { return OM_create_int_map(); },
       [](OM_index_for_map_s* m, int k, int mode) { return OM__int_index_find(m, k, mode, nullptr); }},
      {"string", [] { return OM_create_string_int_map(nullptr); },
       [](OM_index_for_map_s* m, int k, int mode) {
         const std::string t = "k" + std::to_string(k);
         return OM__string_index_find(m, t.c_str(), mode, nullptr);
       }},
      {"tag", [] { return OM_create_tag_int_map(); },
       [&](OM_index_for_map_s* m, int, int mode) {
         return OM__tag_index_find(m, tag, mode, nullptr);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OM_index_for_map_s* m = c.make();
    const int slot = c.find(m, 7, OM_MAP_INSERT);
    ASSERT_EQ(1, m->count);
    ASSERT_EQ(slot, c.find(m, 7, OM_MAP_DELETE));
    EXPECT_EQ(-1, c.find(m, 7, OM_MAP_LOOKUP));
    EXPECT_EQ(0, m->size);
    EXPECT_EQ(1, m->count);
    EXPECT_EQ(slot, c.find(m, 7, OM_MAP_INSERT));
    EXPECT_EQ(1, m->count);
    EXPECT_EQ(1, m->size);
    EXPECT_EQ(-1, c.find(m, 7, 4));  // no such mode
  }
}

TEST_F(MapTest, AnObjectIndexRebuiltForItsSizeGrowsAgainDuringTheRefill) {
  OM_index_for_map_s* m = OM_create_object_map();
  const std::vector<OM_object_s*> keys = things(13);
  for (size_t i = 0; i < keys.size(); ++i) insert(m, keys[i], keys[(i + 1) % keys.size()]);
  ASSERT_EQ(32, m->space);
  // Target 13: space 16, and the 13th re-entry finds (12 + 1) * 100 / 16 > 80.
  OM__rebuild_map_index(m, 13);
  EXPECT_EQ(32, m->space);
  EXPECT_EQ(13, m->size);
  EXPECT_EQ(13, m->count);
  for (size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(keys[(i + 1) % keys.size()], lookup<OM_object_s*>(m, keys[i]));
}

// ---- What the maps refuse ----

TEST_F(MapTest, EachMapRefusesASecondValueInItsOwnWords) {
  OM_object_s* k = thing();
  OM_object_s* a = thing();
  OM_object_s* b = thing();
  const std::string K = pointer_text(k), A = pointer_text(a), B = pointer_text(b);
  const struct {
    const char* name;
    std::function<void()> first, second;
    std::string text;
  } cases[] = {
      {"OM_int_map", [] {}, [] {
         auto* m = OM_create_int_map();
         insert(m, 5, 1);
         insert(m, 5, 2);
       }, "attempt to associate 5 with 2 as well as 1"},
      {"OM_int_object_map", [] {}, [&] {
         auto* m = OM_create_int_object_map();
         insert(m, 5, a);
         insert(m, 5, b);
       }, "attempt to associate 5 with &" + B + " as well as &" + A},
      {"OM_int_string_map", [] {}, [] {
         auto* m = OM_create_int_string_map();
         insert(m, 5, "one");
         insert(m, 5, "two");
       }, "attempt to associate 5 with \"two\" as well as \"one\""},
      {"OM_object_map", [] {}, [&] {
         auto* m = OM_create_object_map();
         insert(m, k, a);
         insert(m, k, b);
       }, "attempt to associate &" + K + " with &" + B + " as well as &" + A},
      {"OM_object_string_map", [] {}, [&] {
         auto* m = om_map::create(OM_object_string_map_c, nullptr);
         insert(m, k, "one");
         insert(m, k, "two");
       }, "attempt to associate &" + K + " with \"two\" as well as \"one\""},
      {"OM_string_int_map", [] {}, [] {
         auto* m = OM_create_string_int_map(nullptr);
         insert(m, "key", 1);
         insert(m, "key", 2);
       }, "attempt to associate \"key\" with 2 as well as 1"},
      {"OM_string_object_map", [] {}, [&] {
         auto* m = OM_create_string_object_map();
         insert(m, "key", a);
         insert(m, "key", b);
       }, "attempt to associate \"key\" with &" + B + " as well as &" + A},
      {"OM_tag_int_map", [] {}, [] {
         auto* m = OM_create_tag_int_map();
         insert(m, 4000000000u, -1);
         insert(m, 4000000000u, 2);
       }, "attempt to associate 4000000000 with 2 as well as -1"},
      {"OM_tag_map", [] {}, [] {
         auto* m = OM_create_tag_map();
         insert(m, 7u, 3000000000u);
         insert(m, 7u, 8u);
       }, "attempt to associate 7 with 8 as well as 3000000000"},
      {"OM_tag_object_map", [] {}, [&] {
         auto* m = OM_create_tag_object_map();
         insert(m, 7u, a);
         insert(m, 7u, b);
       }, "attempt to associate 7 with &" + B + " as well as &" + A},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testkit::Raised r = testkit::raised(c.second);
    EXPECT_EQ(kRefused, r.code);
    EXPECT_NE(std::string::npos, r.message.find(c.text)) << r.message;
  }
}

TEST_F(MapTest, ARefusalShowsLongTextsWhole) {
  const std::string first = "first-" + std::string(64, 'a');
  const std::string second = "second-" + std::string(63, 'b');
  ASSERT_EQ(70u, first.size());
  auto* m = OM_create_string_int_map(nullptr);
  insert(m, first.c_str(), 1);
  const testkit::Raised r = testkit::raised([&] { insert(m, first.c_str(), 2); });
  EXPECT_EQ(kRefused, r.code);
  EXPECT_NE(std::string::npos,
            r.message.find("attempt to associate \"" + first + "\" with 2 as well as 1"))
      << r.message;
  auto* texts = OM_create_int_string_map();
  insert(texts, 5, first.c_str());
  const testkit::Raised t = testkit::raised([&] { insert(texts, 5, second.c_str()); });
  EXPECT_NE(std::string::npos, t.message.find("attempt to associate 5 with \"" + second +
                                              "\" as well as \"" + first + "\""))
      << t.message;
}

TEST_F(MapTest, InsertSameValueTwiceReplaceAndAbsentKeysFollowTheirRules) {
  OM_index_for_map_s* m = OM_create_int_string_map();
  insert(m, 3, "three");
  insert(m, 3, std::string("three").c_str());  // the same text: accepted
  EXPECT_EQ(1, m->size);
  EXPECT_EQ(kRefused, testkit::raised([&] { insert(m, 3, "drei"); }).code);
  EXPECT_STREQ("three", lookup<const char*>(m, 3));
  replace(m, 3, "drei");
  EXPECT_STREQ("drei", lookup<const char*>(m, 3));
  replace(m, 4, "vier");  // absent: added
  EXPECT_EQ(2, m->size);
  EXPECT_EQ(nullptr, lookup<const char*>(m, 5));
  remove(m, 5);  // absent: nothing
  EXPECT_EQ(2, m->size);
  // A string value must be a text; the map is left as it was.
  EXPECT_NE(0, testkit::raised([&] { insert(m, 6, (const char*)nullptr); }).code);
  EXPECT_EQ(2, m->size);
  OM_index_for_map_s* ints = OM_create_int_map();
  replace(ints, 1, 0);
  EXPECT_EQ(0, lookup<int>(ints, 1));
  EXPECT_EQ(0, lookup<int>(ints, 2));
  EXPECT_TRUE(contains_key(ints, 1));
  EXPECT_FALSE(contains_key(ints, 2));
}

// NULL, the tombstone and tag 0 are never keys: found nowhere, refused by an insertion.
TEST_F(MapTest, KeysThatMarkSlotsAreRefused) {
  OM_index_for_map_s* objects = OM_create_object_map();
  OM_index_for_map_s* tags = OM_create_tag_map();
  OM_index_for_map_s* strings = OM_create_string_int_map(nullptr);
  OM_object_s* tombstone = (OM_object_s*)OM_ask_tombstone();
  for (int level : {0, 1}) {
    SCOPED_TRACE(level);
    MACH__checking_level = level;
    // Lookups answer "absent"; with checking on they are assertion failures.
    for (OM_object_s* key : {(OM_object_s*)nullptr, tombstone}) {
      OM_object_s* got = thing();
      const testkit::Raised r = testkit::raised([&] { got = lookup<OM_object_s*>(objects, key); });
      if (level == 0) {
        EXPECT_EQ(0, r.code);
        EXPECT_EQ(nullptr, got);
      } else {
        EXPECT_NE(std::string::npos, r.message.find("Assertion failed")) << r.message;
      }
    }
    EXPECT_NE(0, testkit::raised([&] { insert(objects, tombstone, thing()); }).code);
    EXPECT_NE(0, testkit::raised([&] { insert(tags, 0u, 5u); }).code);
    EXPECT_NE(0, testkit::raised([&] { insert(tags, OM_ask_tombstone_tag(), 5u); }).code);
    EXPECT_NE(0, testkit::raised([&] { insert(strings, (const char*)nullptr, 1); }).code);
    EXPECT_EQ(0, objects->size + tags->size + strings->size);
  }
}

// ---- Tag maps across sessions ----

// Tags are session handles: a tag map read from a file holds its keys where the old tags
// hashed, and rebuilds at its first find or in its after-read cascade.
TEST_F(MapTest, ATagMapAnswersAfterItsTagsChanged) {
  for (bool by_cascade : {false, true}) {
    SCOPED_TRACE(by_cascade ? "after-read cascade" : "first find");
    OM_index_for_map_s* m = OM_create_tag_map();
    const std::vector<OM_object_s*> old_things = things(12), new_things = things(12);
    std::vector<unsigned> old_tags, new_tags;
    for (size_t i = 0; i < old_things.size(); ++i) {
      old_tags.push_back(OM_ask_object_tag(old_things[i]));
      new_tags.push_back(OM_ask_object_tag(new_things[i]));
      insert(m, old_tags[i], (unsigned)(500 + i));
    }
    // What a read gives: the same slots holding the new session's tags, not rehashed.
    auto* t = (OM__tag_index_s*)m;
    for (int s = 0; s < m->space; ++s)
      for (size_t i = 0; i < old_tags.size(); ++i)
        if (t->objects->values[s] == old_tags[i]) t->objects->values[s] = new_tags[i];
    t->rehashed_in_session = false;
    if (by_cascade) {
      OM__call_post_read_methods(m);
      EXPECT_TRUE(t->rehashed_in_session);
    }
    for (size_t i = 0; i < new_tags.size(); ++i)
      EXPECT_EQ(500 + i, lookup<unsigned>(m, new_tags[i])) << i;
    EXPECT_TRUE(t->rehashed_in_session);
    EXPECT_EQ(12, m->size);
  }
}

// ---- A stub value moves with its entry ----

TEST_F(MapTest, AStubValueKeepsItsReferenceOnItsNewElementAfterARebuild) {
  OM_index_for_map_s* m = OM_create_int_object_map();
  TAG_file_s* other = TAG_create_file(OM_ask_tag_data_manager_id(), "map_other");
  const unsigned tag = TAG_create_tag_for_pointer(other, 77, 0, nullptr);
  OM_stub_s* stub = OM__create_inter_file_stub(tag);
  TAG_set_tag_pointer(tag, stub);
  insert(m, 5, thing());
  insert(m, 6, thing());
  // The value of key 5 becomes the stub, with its reference, as a read leaves it.
  auto* layout = (OM__map_s<OM__int_index_s, OM_pointer_vla_s>*)m;
  const int slot = OM__int_index_find(m, 5, OM_MAP_LOOKUP, nullptr);
  const OM_attribute_s* att = OM_ask_attribute_p(OM_int_object_map_c, ATT_associated_val__OM_maps4659);
  OM_pointer_vla_s* before = layout->values;
  ASSERT_NE(nullptr, OM__make_stub_reference((OM_object_s*)before, om_map::element_offset(slot),
                                             stub, 0, att, nullptr, false));
  ASSERT_EQ((void*)stub, before->values[slot]);
  // A second key with the same stub value, so that a move within one array could collide.
  const int slot6 = OM__int_index_find(m, 6, OM_MAP_LOOKUP, nullptr);
  ASSERT_NE(nullptr, OM__make_stub_reference((OM_object_s*)before, om_map::element_offset(slot6),
                                             stub, 0, att, nullptr, false));
  for (int k = 100; k < 130; ++k) insert(m, k, thing());  // grows twice
  ASSERT_EQ(64, m->space);
  OM_pointer_vla_s* after = layout->values;
  for (int key : {5, 6}) {
    SCOPED_TRACE(key);
    const int now = OM__int_index_find(m, key, OM_MAP_LOOKUP, nullptr);
    EXPECT_EQ((OM_object_s*)stub, lookup<OM_object_s*>(m, key));
    EXPECT_NE(nullptr, OM__ask_stub_reference(stub, after, om_map::element_offset(now)));
  }
  EXPECT_NE(0, after->om_flags & OM_has_stub_references_flag);
  // Deleting a key lets go of the reference its value held; the last one takes the stub.
  remove(m, 5);
  EXPECT_TRUE(TAG_allocated_tag(tag));
  replace(m, 6, thing());
  EXPECT_FALSE(TAG_allocated_tag(tag));
}

// ---- The exported access functions ----

TEST_F(MapTest, TheAccessFunctionsCallTheMapsOwnMethods) {
  OM_object_map_s* map = OM_create_map();
  OM_object_s* k = thing();
  OM_object_s* v = thing();
  EXPECT_EQ(nullptr, OM_lookup_in_map(map, k));
  auto count_all = [](OM_object_s*, OM_object_s*, void* data) {
    ++*(int*)data;
    return false;
  };
  auto stop_at_first = [](OM_object_s*, OM_object_s*, void* data) {
    ++*(int*)data;
    return true;
  };
  int calls = 0;
  EXPECT_FALSE(OM_for_all_in_map(map, count_all, &calls));
  EXPECT_EQ(0, calls);
  OM_insert_into_map(map, k, v);
  OM_insert_into_map(map, v, k);
  EXPECT_EQ(kRefused, testkit::raised([&] { OM_insert_into_map(map, k, k); }).code);
  EXPECT_EQ(v, OM_lookup_in_map(map, k));
  OM_replace_in_map(map, k, k);
  EXPECT_EQ(k, OM_lookup_in_map(map, k));
  EXPECT_TRUE(OM_for_all_in_map(map, stop_at_first, &calls));
  EXPECT_EQ(1, calls);
  OM_delete_from_map(map, k);
  EXPECT_EQ(nullptr, OM_lookup_in_map(map, k));

  // Through the same functions a bimap keeps its own rules.
  OM_object_bimap_s* bimap = OM_create_bimap();
  OM_insert_into_map(bimap, k, v);
  EXPECT_EQ(k, OM_lookup_in_bimap_backwards(bimap, v));
  EXPECT_EQ(kRefused, testkit::raised([&] { OM_insert_into_map(bimap, thing(), v); }).code);
  OM_delete_from_bimap_backwards(bimap, v);
  EXPECT_EQ(nullptr, OM_lookup_in_map(bimap, k));
  EXPECT_EQ(nullptr, OM_lookup_in_bimap_backwards(bimap, v));

  // What is no map is refused before any slot is called.
  EXPECT_EQ(580014, testkit::raised([&] { OM_lookup_in_map((OM_object_map_s*)k, v); }).code);
  EXPECT_EQ(580014, testkit::raised([&] { OM_lookup_in_map(nullptr, v); }).code);
}

TEST_F(MapTest, TheTagMapFunctionsGiveZeroForNoneAndFlattenEmptyArrays) {
  OM_tag_map_s* map = OM_create_tag_map();
  const unsigned t12 = OM_ask_object_tag(thing()), t13 = OM_ask_object_tag(thing());
  EXPECT_EQ(0u, OM_lookup_in_tag_map(map, t12));
  int count = -1;
  unsigned* keys = nullptr;
  unsigned* values = nullptr;
  OM_flatten_tag_map(map, &count, &keys, &values);
  EXPECT_EQ(0, count);
  EXPECT_NE(nullptr, keys);
  EXPECT_NE(nullptr, values);
  SM_free(keys);
  SM_free(values);
  OM_insert_into_tag_map(map, t12, 34);
  OM_insert_into_tag_map(map, t13, 35);
  OM_replace_in_tag_map(map, t13, 36);
  EXPECT_EQ(kRefused, testkit::raised([&] { OM_insert_into_tag_map(map, t12, 1); }).code);
  std::vector<std::pair<unsigned, unsigned>> walked;
  auto collect = [](unsigned k, unsigned v, void* data) {
    ((std::vector<std::pair<unsigned, unsigned>>*)data)->emplace_back(k, v);
    return false;
  };
  EXPECT_FALSE(OM_for_all_in_tag_map(map, collect, &walked));
  std::sort(walked.begin(), walked.end());
  EXPECT_EQ((std::vector<std::pair<unsigned, unsigned>>{{t12, 34}, {t13, 36}}), walked);
  OM_flatten_tag_map(map, &count, &keys, nullptr);
  EXPECT_EQ(2, count);
  SM_free(keys);
  OM_delete_from_tag_map(map, t12);
  EXPECT_EQ(0u, OM_lookup_in_tag_map(map, t12));
}

TEST_F(MapTest, TheStringObjectFlattenHandsOutCopiesOfTheKeys) {
  OM_string_object_map_s* map = OM_create_string_object_map();
  OM_object_s* a = thing();
  insert(map, "alpha", a);
  insert(map, "beta", a);
  char** keys = nullptr;
  OM_object_s** values = nullptr;
  ASSERT_EQ(2, OM_string_object_map_sm_flatten(map, &keys, &values));
  std::vector<std::string> got{keys[0], keys[1]};
  std::sort(got.begin(), got.end());
  EXPECT_EQ((std::vector<std::string>{"alpha", "beta"}), got);
  EXPECT_EQ(a, values[0]);
  // The copies stay when the map's own strings go.
  remove(map, "alpha");
  remove(map, "beta");
  EXPECT_TRUE(std::string(keys[0]) == "alpha" || std::string(keys[0]) == "beta");
  SM_free(keys[0]);
  SM_free(keys[1]);
  SM_free(keys);
  SM_free(values);
  EXPECT_EQ(0, OM_string_object_map_sm_flatten(map, nullptr, nullptr));
}

}  // namespace
