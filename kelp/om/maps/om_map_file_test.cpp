// Sets and maps as the object-file reader leaves them, from files laid out by the independent
// writer: the writer's stored order of their classes against this library's layout; maps whose
// keys keep their slots (ints, strings) answer as before the save; maps and sets keyed by tags and
// objects, whose keys are new after a read, find the read members; and tables that disagree with
// their own sizes end the read with 580044 naming the class and the field, while a table without
// an empty slot is probed to its end. Balanced-tree sets read from files are walked and printed,
// and a tree whose links loop back, or whose nodes hold no member, one member twice or are
// reached by two links, is refused (580045 for a path without end, 580078 for a corrupt tree)
// instead of walked for ever or handed to the compare functions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelp/bpm/bpm.h"
#include "kelp/mach/mach.h"
#include "kelp/om/maps/om_map_private.h"
#include "kelp/om/maps/om_map_file_test_util.h"
#include "kelp/om/maps/om_map_test_util.h"
#include "kelp/om/sets/om_b2tree_set.h"
#include "kelp/om/sets/om_hash_set.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/om/check/om_print.h"
#include "kelp/om/dictionary/om_meta_order_testutil.h"
#include "kelp/om/file/om_read.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/refs/om_stub.h"
#include "kelp/om/refs/om_stub_private.h"
#include "kelp/om/dictionary/om_schema.h"
#include "testkit/om/memory_io.h"
#include "testkit/om/record_schema.h"
#include "testkit/omfile/collections.h"
#include "testkit/omfile/meta_order.h"

namespace {

using namespace om_map_test;
namespace of = testkit::omfile;

constexpr int kCorrupt = 580044;
constexpr int kCorruptTree = 580078;

TEST_F(MapFileTest, TheWritersOrderOfSetsAndMapsIsTheLayoutsOrder) {
  ASSERT_FALSE(of::map_class_orders().empty());
  for (const auto& expected : of::map_class_orders()) om_meta_order_test::expect_layout_order(expected);
}

// The tables of a map made here, as a save would write them.
template <class Array>
std::vector<int32_t> ints_of(const Array* a) {
  std::vector<int32_t> v;
  for (int i = 0; a != nullptr && i < a->number_of_elements; ++i) v.push_back((int32_t)a->values[i]);
  return v;
}

of::NamedValues index_values(const OM_index_for_map_s* m) {
  return {{"size", of::att_int(m->size)}, {"space", of::att_int(m->space)}, {"count", of::att_int(m->count)}};
}

// Int and string keys are filed under their own values, so a map saved with its slots answers
// from the same slots after the read; deleted slots stay deleted.
TEST_F(MapFileTest, MapsKeyedByIntsAndStringsAnswerAfterAReadAsBeforeTheSave) {
  for (const bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compact" : "plain");
    // Int keys: 1 to 40 with 7k as the value; every fifth deleted again.
    OM_index_for_map_s* live = OM_create_int_map();
    std::map<int, int> model;
    for (int k = 1; k <= 40; ++k) {
      insert<int, int>(live, k, 7 * k);
      model[k] = 7 * k;
    }
    for (int k = 5; k <= 40; k += 5) {
      remove<int>(live, k);
      model.erase(k);
    }
    using IntMap = OM__map_s<OM__int_index_s, OM_int_vla_s>;
    const auto* im = (const IntMap*)live;
    of::NamedValues values = index_values(live);
    values["ints"] = of::int_array(ints_of(im->index.ints));
    values["statuses"] = of::int_array(ints_of(im->index.statuses));
    values["associated_values"] = of::int_array(ints_of(im->values));
    OM_index_for_map_s* read_map = (OM_index_for_map_s*)read({"OM_int_map", values, 0, {}, compact});
    ASSERT_NE(read_map, nullptr);
    EXPECT_EQ(OM_int_map_c, read_map->isa);
    EXPECT_EQ((int)model.size(), size_of(read_map));
    for (int k = 0; k <= 45; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(model.count(k) != 0, contains_key<int>(read_map, k));
      if (model.count(k) != 0) {
        EXPECT_EQ(model[k], (lookup<int, int>(read_map, k)));
      }
    }
    EXPECT_EQ("", check_text(read_map, 48));
  }

  // String keys, with deleted entries.
  OM_index_for_map_s* live = OM_create_string_int_map(root_);
  std::map<std::string, int> model;
  for (int k = 0; k < 30; ++k) {
    const std::string key = "key " + std::to_string(k);
    insert<const char*, int>(live, key.c_str(), k);
    model[key] = k;
  }
  for (int k = 0; k < 30; k += 4) {
    const std::string key = "key " + std::to_string(k);
    remove<const char*>(live, key.c_str());
    model.erase(key);
  }
  using StringMap = OM__map_s<OM__string_index_s, OM_int_vla_s>;
  const auto* sm = (const StringMap*)live;
  std::vector<std::string> texts;
  std::vector<const char*> keys;
  for (int i = 0; i < sm->index.strings->number_of_elements; ++i) {
    const OM_string_s* s = sm->index.strings->values[i];
    texts.push_back(s != nullptr ? OM_ask_string_chars(s) : "");
  }
  for (int i = 0; i < sm->index.strings->number_of_elements; ++i)
    keys.push_back(sm->index.strings->values[i] != nullptr ? texts[(size_t)i].c_str() : nullptr);
  of::NamedValues values = index_values(live);
  values["strings"] = of::string_array(keys);
  values["deleted_entry_map"] = of::int_array(ints_of(sm->index.deleted_entry_map));
  values["associated_values"] = of::int_array(ints_of(sm->values));
  OM_index_for_map_s* read_map = (OM_index_for_map_s*)read({"OM_string_int_map", values});
  ASSERT_NE(read_map, nullptr);
  EXPECT_EQ((int)model.size(), size_of(read_map));
  for (int k = 0; k < 32; ++k) {
    const std::string key = "key " + std::to_string(k);
    SCOPED_TRACE(key);
    EXPECT_EQ(model.count(key) != 0, contains_key<const char*>(read_map, key.c_str()));
    if (model.count(key) != 0) {
      EXPECT_EQ(model[key], (lookup<int, const char*>(read_map, key.c_str())));
    }
  }
}

// Tags and addresses are new after a read: the saved slots say nothing about where a key is
// filed now, so the maps and sets keyed by them find their read members only by the after-read
// rebuild. The saved slots here are deliberately not where any hash would put them.
TEST_F(MapFileTest, MapsAndSetsKeyedByTagsAndObjectsFindTheReadMembers) {
  constexpr int kThings = 12;
  auto slots = [](int n, int space, auto fill) {
    std::vector<int64_t> v((size_t)space, -1);
    for (int i = 0; i < n; ++i) v[(size_t)(space - 1 - 2 * i)] = fill(i);
    return v;
  };
  std::vector<int32_t> values(32, 0);
  for (int i = 0; i < 10; ++i) values[(size_t)(31 - 2 * i)] = 100 + i;

  // Tag keys: things 0..9 to 100 + i.
  of::NamedValues tag_map = {{"size", of::att_int(10)}, {"space", of::att_int(32)}, {"count", of::att_int(10)}};
  tag_map["objects"] = of::index_array(slots(10, 32, [](int i) { return of::thing_object(i); }));
  tag_map["associated_values"] = of::int_array(values);
  auto* m = (OM_index_for_map_s*)read({"OM_tag_int_map", tag_map, kThings});
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(10, size_of(m));
  for (int i = 0; i < kThings; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(i < 10, contains_key<unsigned>(m, read_thing_tag(i)));
    if (i < 10) {
      EXPECT_EQ(100 + i, (lookup<int, unsigned>(m, read_thing_tag(i))));
    }
  }

  // Object keys to object values: thing i to thing i + 1.
  of::NamedValues object_map = {{"size", of::att_int(10)}, {"space", of::att_int(32)}, {"count", of::att_int(10)}};
  object_map["objects"] = of::index_array(slots(10, 32, [](int i) { return of::thing_object(i); }));
  object_map["associated_objects"] =
      of::index_array(slots(10, 32, [](int i) { return of::thing_object(i + 1); }));
  m = (OM_index_for_map_s*)read({"OM_object_map", object_map, kThings});
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(10, size_of(m));
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read_thing(i + 1), (lookup<OM_object_s*, OM_object_s*>(m, read_thing(i))));
  }
  EXPECT_EQ(nullptr, (lookup<OM_object_s*, OM_object_s*>(m, read_thing(11))));

  // A hash set of things 0..7, one slot redirected to the tombstone (-2) as a saved set may hold.
  std::vector<int64_t> table = slots(8, 16, [](int i) { return of::thing_object(i); });
  table[0] = -2;
  of::NamedValues set = {{"size", of::att_int(9)}, {"count", of::att_int(9)}, {"space", of::att_int(16)},
                         {"table_object", of::index_array(table)}};
  auto* s = (OM_set_s*)read({"OM_hash_set", set, kThings});
  ASSERT_NE(s, nullptr);
  for (int i = 0; i < kThings; ++i) EXPECT_EQ(i < 8, OM_hash_set_contains(s, read_thing(i))) << i;
  int members = 0;
  OM_hash_set_apply_to_all(
      s, [](OM_object_s*, void* n) { return ++*(int*)n, false; }, &members);  // false: go on
  EXPECT_EQ(8, members);
}

// A part is often read in steps: some classes, then listed objects, then the rest. A tag map read
// before the objects its tags name holds those tags through stub references; its first find
// rebuilds it, and the references must move with the tags, or reading the objects later writes
// through references into storage the rebuild gave up.
TEST_F(MapFileTest, ATagMapReadBeforeTheObjectsItNamesKeepsThemSoundWhenTheyAreRead) {
  constexpr int kThings = 6;
  std::vector<int64_t> keys(32, -1), values(32, -1);
  std::vector<int32_t> numbers(32, 0);
  for (int i = 0; i < kThings; ++i) {
    keys[(size_t)(31 - 3 * i)] = of::thing_object(i);
    values[(size_t)(31 - 3 * i)] = of::thing_object((i + 1) % kThings);
    numbers[(size_t)(31 - 3 * i)] = 100 + i;
  }
  const of::NamedValues head = {{"size", of::att_int(kThings)}, {"space", of::att_int(32)},
                                {"count", of::att_int(kThings)}};
  for (const bool tag_values : {false, true}) {
    SCOPED_TRACE(tag_values ? "OM_tag_map" : "OM_tag_int_map");
    of::NamedValues v = head;
    v["objects"] = of::index_array(keys);
    if (tag_values) v["associated_objects"] = of::index_array(values);
    else v["associated_values"] = of::int_array(numbers);
    auto* m = (OM_index_for_map_s*)read_collection_first(
        {tag_values ? "OM_tag_map" : "OM_tag_int_map", v, kThings});
    ASSERT_NE(m, nullptr);
    // The first find rebuilds the map while the things are stubs still.
    const unsigned first_key = TAG_ask_tag_of_handle_info_tol(file_read_, (unsigned)of::thing_id(0), 0);
    EXPECT_TRUE(contains_key<unsigned>(m, first_key));
    read_remaining();
    for (int i = 0; i < kThings; ++i) {
      SCOPED_TRACE(i);
      OM_object_s* thing = read_thing(i);
      ASSERT_NE(thing, nullptr);
      ASSERT_FALSE(OM_is_stub(thing));
      EXPECT_STREQ("MF_thing", OM_ask_class_name(thing->isa));
      EXPECT_EQ(i, OM_ask_int(thing, mf_n_));
      if (tag_values) {
        EXPECT_EQ(read_thing_tag((i + 1) % kThings), (lookup<unsigned, unsigned>(m, read_thing_tag(i))));
      } else {
        EXPECT_EQ(100 + i, (lookup<int, unsigned>(m, read_thing_tag(i))));
      }
    }
    EXPECT_EQ(0, OM_check_storage());
  }
}

// A value that a file leaves in a slot without a key belongs to no entry. When it is the tag of an
// object not read yet, its stub reference must go at the map's first rebuild: a reference left
// parked on the map would be resolved, once the object is read, into the storage in front of it.
TEST_F(MapFileTest, AStubValueBesideNoKeyIsLetGoWhenTheMapIsRebuilt) {
  constexpr int kThings = 6;
  constexpr int kLone = kThings - 1;
  std::vector<int64_t> keys(32, -1), values(32, -1);
  for (int i = 0; i < kLone; ++i) {
    keys[(size_t)(31 - 3 * i)] = of::thing_object(i);
    values[(size_t)(31 - 3 * i)] = of::thing_object((i + 1) % kLone);
  }
  values[0] = of::thing_object(kLone);
  auto* m = (OM_index_for_map_s*)read_collection_first(
      {"OM_tag_map",
       {{"size", of::att_int(kLone)}, {"space", of::att_int(32)}, {"count", of::att_int(kLone)},
        {"objects", of::index_array(keys)}, {"associated_objects", of::index_array(values)}},
       kThings});
  ASSERT_NE(m, nullptr);
  // The first find rebuilds the map while the things are stubs still.
  const unsigned first_key = TAG_ask_tag_of_handle_info_tol(file_read_, (unsigned)of::thing_id(0), 0);
  EXPECT_TRUE(contains_key<unsigned>(m, first_key));
  // The lone thing's stub may have gone with its last reference.
  const unsigned lone = TAG_ask_tag_of_handle_info_tol(file_read_, (unsigned)of::thing_id(kLone), 0);
  if (lone != 0 && OM_is_stub(TAG_ask_pointer_of_tag(lone))) {
    auto* stub = (OM_stub_s*)TAG_ask_pointer_of_tag(lone);
    for (OM_stub_reference_s* r = OM__first_stub_reference(stub); r != nullptr;
         r = OM__next_stub_reference(stub, r))
      EXPECT_NE((OM_object_s*)m, OM_ask_stubref_object(r));
  }
  // Nothing holds the lone thing now: the remaining read deletes it as an orphan.
  read_remaining();
  for (int i = 0; i < kLone; ++i) {
    SCOPED_TRACE(i);
    OM_object_s* thing = read_thing(i);
    ASSERT_NE(thing, nullptr);
    ASSERT_FALSE(OM_is_stub(thing));
    EXPECT_EQ(i, OM_ask_int(thing, mf_n_));
  }
  for (int i = 0; i < kLone; ++i)
    EXPECT_EQ(read_thing_tag((i + 1) % kLone), (lookup<unsigned, unsigned>(m, read_thing_tag(i))));
  EXPECT_EQ(kLone, m->size);
  EXPECT_EQ(0, OM_check_storage());
}

// The same for a map keyed by objects, whose stub keys are held in an array of pointers, full so
// that its first rebuild also moves the array: the things read later are whole. And a hash set
// that a file gives a member twice holds it once.
TEST_F(MapFileTest, AFullObjectMapReadBeforeItsKeysKeepsThemSoundWhenTheyAreRead) {
  constexpr int kThings = 16;
  std::vector<int64_t> keys(16), values(16);
  for (int i = 0; i < kThings; ++i) {
    keys[(size_t)(3 * i % 16)] = of::thing_object(i);
    values[(size_t)(3 * i % 16)] = of::thing_object((i + 5) % kThings);
  }
  of::NamedValues v = {{"size", of::att_int(kThings)}, {"space", of::att_int(16)},
                       {"count", of::att_int(kThings)}};
  v["objects"] = of::index_array(keys);
  v["associated_objects"] = of::index_array(values);
  auto* m = (OM_index_for_map_s*)read_collection_first({"OM_object_map", v, kThings});
  ASSERT_NE(m, nullptr);
  read_remaining();
  for (int i = 0; i < kThings; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(read_thing(i), nullptr);
    ASSERT_FALSE(OM_is_stub(read_thing(i)));
    EXPECT_STREQ("MF_thing", OM_ask_class_name(read_thing(i)->isa));
    EXPECT_EQ(i, OM_ask_int(read_thing(i), mf_n_));
  }
  EXPECT_EQ(kThings, size_of(m));
  EXPECT_EQ(0, OM_check_storage());

  std::vector<int64_t> table(16, -1);
  for (int i = 0; i < 4; ++i) table[(size_t)(1 + 4 * i)] = of::thing_object(i);
  table[14] = of::thing_object(2);
  auto* s = (OM_set_s*)read({"OM_hash_set",
                             {{"size", of::att_int(5)}, {"count", of::att_int(5)}, {"space", of::att_int(16)},
                              {"table_object", of::index_array(table)}},
                             4});
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(4, OM_sizeof_set(s));
  std::vector<OM_object_s*> stepped;
  for (OM_object_s* x = OM_next_member_of_set_obj(s, nullptr); x != nullptr; x = OM_next_member_of_set_obj(s, x))
    stepped.push_back(x);
  EXPECT_EQ(4u, stepped.size());
}

// A map that a file gives one key in two slots, keyed by tags or by objects, with values that may
// differ: no value can be chosen for the key, so the read fails cleanly at whatever checking level,
// naming the map and both slots, instead of keeping one value or stopping on an assertion.
TEST_F(MapFileTest, AMapHoldingOneKeyInTwoSlotsFailsTheRead) {
  std::vector<int64_t> keys(16, -1), values(16, -1);
  std::vector<int32_t> numbers(16, 0);
  for (int i = 0; i < 3; ++i) {
    keys[(size_t)(1 + 4 * i)] = of::thing_object(i);
    values[(size_t)(1 + 4 * i)] = of::thing_object(i + 1);
    numbers[(size_t)(1 + 4 * i)] = 100 + i;
  }
  keys[14] = of::thing_object(1);
  values[14] = of::thing_object(0);
  numbers[14] = 7;
  const of::NamedValues head = {{"size", of::att_int(4)}, {"space", of::att_int(16)},
                                {"count", of::att_int(4)}, {"objects", of::index_array(keys)}};
  of::NamedValues tag_int = head, tag_object = head, object_object = head;
  tag_int["associated_values"] = of::int_array(numbers);
  tag_object["associated_objects"] = of::index_array(values);
  object_object["associated_objects"] = of::index_array(values);
  const of::Collection maps[] = {{"OM_tag_int_map", tag_int, 4},
                                 {"OM_tag_map", tag_object, 4},
                                 {"OM_object_map", object_object, 4}};
  for (const int checking : {0, 1}) {
    for (const auto& c : maps) {
      SCOPED_TRACE(std::string(c.cls) + (checking ? ", checking" : ""));
      MACH__checking_level = checking;
      testkit::Raised r;
      OM_object_s* read_map = read(c, &r);
      MACH__checking_level = 0;
      EXPECT_EQ(nullptr, read_map);
      EXPECT_EQ(kCorrupt, r.code) << r.message;
      EXPECT_NE(std::string::npos, r.message.find(c.cls)) << r.message;
      EXPECT_NE(std::string::npos, r.message.find("holds one key in slots 5 and 14")) << r.message;
    }
  }
  EXPECT_EQ(0, OM_check_storage());
}

// Tables that disagree with their own sizes fail the read cleanly, naming class and field.
TEST_F(MapFileTest, TablesThatDisagreeWithTheirSpaceFailTheRead) {
  auto ints = [](int n) { return of::int_array(std::vector<int32_t>((size_t)n, 0)); };
  auto nulls = [](int n) { return of::index_array(std::vector<int64_t>((size_t)n, -1)); };
  auto int_map = [&](int space, int n_ints, int n_statuses, int n_values) {
    return of::Collection{"OM_int_map",
                          {{"size", of::att_int(0)},
                           {"space", of::att_int(space)},
                           {"count", of::att_int(0)},
                           {"ints", ints(n_ints)},
                           {"statuses", of::int_array(std::vector<int32_t>((size_t)n_statuses, 0x55555555))},
                           {"associated_values", ints(n_values)}}};
  };
  const struct {
    const char* name;
    of::Collection c;
    const char* text;
  } cases[] = {
      {"space not a power of two", int_map(24, 24, 1, 24), "space is 24"},
      {"space below 16", int_map(8, 8, 1, 8), "space is 8"},
      {"space far beyond the arrays", int_map(1 << 30, 16, 1, 16), "ints has 16 elements"},
      {"statuses", int_map(16, 16, 3, 16), "statuses has 3 elements, not 1"},
      {"values", int_map(32, 32, 2, 16), "associated_values has 16 elements, not 32"},
      {"tag keys",
       {"OM_tag_map",
        {{"size", of::att_int(0)}, {"space", of::att_int(16)}, {"count", of::att_int(0)},
         {"objects", nulls(17)}, {"associated_objects", nulls(16)}}},
       "objects has 17 elements, not 16"},
      {"strings",
       {"OM_string_object_map",
        {{"size", of::att_int(0)}, {"space", of::att_int(16)}, {"count", of::att_int(0)},
         {"strings", of::string_array(std::vector<const char*>(15, nullptr))},
         {"deleted_entry_map", ints(1)}, {"associated_objects", nulls(16)}}},
       "strings has 15 elements, not 16"},
      {"hash set space",
       {"OM_hash_set",
        {{"size", of::att_int(0)}, {"count", of::att_int(0)}, {"space", of::att_int(20)},
         {"table_object", nulls(20)}}},
       "space"},
      {"hash set table",
       {"OM_hash_set",
        {{"size", of::att_int(0)}, {"count", of::att_int(0)}, {"space", of::att_int(32)},
         {"table_object", nulls(16)}}},
       "table_object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::Raised r;
    EXPECT_EQ(nullptr, read(c.c, &r));
    EXPECT_EQ(kCorrupt, r.code) << r.message;
    EXPECT_NE(std::string::npos, r.message.find(c.c.cls)) << r.message;
    EXPECT_NE(std::string::npos, r.message.find(c.text)) << r.message;
  }
}

// A saved table may be full: every slot holds a key and none is empty. Probes for a key that is
// not there end after one pass, and the counts that lied are recounted from the slots.
TEST_F(MapFileTest, AFullTableIsProbedToItsEndAndItsCountsAreRecounted) {
  std::vector<int32_t> keys(16), values(16);
  for (int i = 0; i < 16; ++i) {
    keys[(size_t)i] = 1000 + i;
    values[(size_t)i] = i;
  }
  // Status 2 (a live entry) for every slot: 2 bits a slot.
  auto* m = (OM_index_for_map_s*)read({"OM_int_map",
                                       {{"size", of::att_int(3)},
                                        {"space", of::att_int(16)},
                                        {"count", of::att_int(99)},
                                        {"ints", of::int_array(keys)},
                                        {"statuses", of::int_array({(int32_t)0xAAAAAAAAu})},
                                        {"associated_values", of::int_array(values)}}});
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(contains_key<int>(m, 7));
  EXPECT_EQ(16, m->size);
  EXPECT_EQ(16, m->count);

  // A hash set whose every slot holds a member.
  std::vector<int64_t> table(16);
  for (int i = 0; i < 16; ++i) table[(size_t)i] = of::thing_object(i);
  auto* s = (OM_set_s*)read({"OM_hash_set",
                             {{"size", of::att_int(1)}, {"count", of::att_int(1)}, {"space", of::att_int(16)},
                              {"table_object", of::index_array(table)}},
                             17});
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(OM_hash_set_contains(s, read_thing(16)));
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(OM_hash_set_contains(s, read_thing(i))) << i;
}

int print_into(void* destination, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  *(std::string*)destination += line;
  return n;
}

class TreeFileTest : public MapFileTest {
 protected:
  int thing_number(const void* thing) const { return OM_ask_int(thing, mf_n_); }

  // A tree set of things 0..6 in seven nodes (ordered by the functions of
  // testkit::om::make_collection_things), balanced: node 0 holds thing 3 and is the root,
  // nodes 1 and 2 hold things 1 and 5, nodes 3 to 6 things 0, 2, 4 and 6.
  static of::Collection tree() {
    of::Collection c{"OM_b2tree_set", {}, 7};
    auto node = [&](int thing, int left, int right) {
      return of::NamedValues{{"left", of::index(left < 0 ? -1 : node_object(c, left))},
                             {"right", of::index(right < 0 ? -1 : node_object(c, right))},
                             {"object", of::index(of::thing_object(thing))},
                             {"balance", of::att_short(0)}};
    };
    c.nodes = {node(3, 1, 2), node(1, 3, 4), node(5, 5, 6), node(0, -1, -1),
               node(2, -1, -1), node(4, -1, -1), node(6, -1, -1)};
    c.values = {{"size", of::att_int(7)},
                {"lookup_compare", of::function("mf_lookup")},
                {"object_compare", of::function("mf_object")},
                {"b2tree_root", of::index(node_object(c, 0))}};
    return c;
  }
};

TEST_F(TreeFileTest, ATreeSetReadFromAFileIsWalkedLookedUpAndPrinted) {
  auto* s = (OM_set_s*)read(tree());
  ASSERT_NE(s, nullptr);
  std::vector<int> walked;
  for (OM_object_s* m = OM_b2tree_set_next_member(s, nullptr); m != nullptr;
       m = OM_b2tree_set_next_member(s, m))
    walked.push_back(thing_number(m));
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6}), walked);
  for (int k = 0; k < 7; ++k) EXPECT_EQ(read_thing(k), OM_b2tree_set_lookup(s, &k)) << k;
  const int missing = 9;
  EXPECT_EQ(nullptr, OM_b2tree_set_lookup(s, &missing));
  CapturedCheck check;
  EXPECT_EQ(0, (int)OM_b2tree_set_check(s, &check.control)) << check.text;
  EXPECT_EQ("", check.text);
  // The printer shows the set's functions and root.
  std::string text;
  OM_custom_print_object(&text, print_into, s);
  EXPECT_NE(std::string::npos, text.find("mf_lookup")) << text;
  EXPECT_NE(std::string::npos, text.find("b2tree_root")) << text;
}

// A node whose link leads back to the root: a descent that follows it, and a walk, are refused.
TEST_F(TreeFileTest, ATreeWhoseLinksLoopBackIsRefusedNotWalkedForEver) {
  of::Collection c = tree();
  c.nodes[6]["right"] = of::index(node_object(c, 0));  // thing 6's node back to the root
  auto* s = (OM_set_s*)read(c);
  ASSERT_NE(s, nullptr);
  const int beyond = 9;
  EXPECT_EQ(580045, testkit::caught([&] { OM_b2tree_set_lookup(s, &beyond); }).code);
  EXPECT_NE(0, testkit::caught([&] {
                 OM_b2tree_set_apply_to_all(s, [](OM_object_s*, void*) { return false; }, nullptr);
               }).code);
  CapturedCheck check;
  EXPECT_EQ(580045, testkit::caught([&] { OM_b2tree_set_check(s, &check.control); }).code);
}

// A link that names an object that is no node (here a thing) is refused wherever the tree is
// followed, instead of being read as a node.
TEST_F(TreeFileTest, ATreeWhoseLinkNamesAnotherObjectIsRefusedNotFollowed) {
  of::Collection c = tree();
  c.nodes[6]["right"] = of::index(of::thing_object(2));  // thing 6's node
  auto* s = (OM_set_s*)read(c);
  ASSERT_NE(s, nullptr);
  const int beyond = 9;
  const struct {
    const char* name;
    std::function<void()> call;
  } calls[] = {
      {"lookup", [&] { OM_b2tree_set_lookup(s, &beyond); }},
      {"walk", [&] { OM_b2tree_set_apply_to_all(s, [](OM_object_s*, void*) { return false; }, nullptr); }},
      {"step", [&] {
         for (OM_object_s* m = OM_b2tree_set_next_member(s, nullptr); m != nullptr;
              m = OM_b2tree_set_next_member(s, m)) {
         }
       }},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.name);
    EXPECT_EQ(kCorruptTree, testkit::caught(call.call).code);
  }
  // What lies before that link is still found.
  const int six = 6;
  EXPECT_EQ(read_thing(6), OM_b2tree_set_lookup(s, &six));
}

// A node whose member the file leaves null (here thing 0's, the leftmost): the compare functions
// are the host's and expect things, so every descent that reaches the node is refused, and the
// check reports the node instead of comparing it.
TEST_F(TreeFileTest, ANodeWithoutAMemberIsRefusedNotHandedToTheCompareFunctions) {
  of::Collection c = tree();
  c.nodes[3]["object"] = of::index(-1);
  auto* s = (OM_set_s*)read(c);
  ASSERT_NE(s, nullptr);
  const int zero = 0;
  // Thing 0 itself is not read (nothing refers to it): a new thing that sorts first stands in.
  ASSERT_NE(read_thing(2), nullptr);
  OM_object_s* thing0 = OM_create_object(read_thing(2)->isa);
  OM_set_int(thing0, mf_n_, 0);
  const struct {
    const char* name;
    std::function<void()> call;
  } calls[] = {
      {"lookup", [&] { OM_b2tree_set_lookup(s, &zero); }},
      {"contains", [&] { OM_b2tree_set_contains(s, thing0); }},
      {"insert", [&] { OM_b2tree_set_insert(s, thing0); }},
      {"remove", [&] { OM_b2tree_set_remove(s, thing0); }},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.name);
    EXPECT_EQ(kCorruptTree, testkit::caught(call.call).code);
  }
  EXPECT_EQ(7, s->size);
  CapturedCheck check;
  EXPECT_EQ(3, (int)OM_b2tree_set_check(s, &check.control)) << check.text;
  EXPECT_NE(std::string::npos, check.text.find("holds no member")) << check.text;
  EXPECT_EQ(std::string::npos, check.text.find("not ordered")) << check.text;
  // The rest of the tree still answers.
  const int six = 6;
  EXPECT_EQ(read_thing(6), OM_b2tree_set_lookup(s, &six));
}

// Thing 1 held by two nodes (its own and thing 2's, its right child): a step from thing 1 would
// lead back to thing 1 for ever, and a walk would present it twice. Both are refused; the check
// reports the order.
TEST_F(TreeFileTest, AMemberHeldByTwoNodesIsRefusedNotSteppedForEver) {
  of::Collection c = tree();
  c.nodes[4]["object"] = of::index(of::thing_object(1));
  auto* s = (OM_set_s*)read(c);
  ASSERT_NE(s, nullptr);
  std::vector<int> stepped;
  const testkit::Raised step = testkit::caught([&] {
    for (OM_object_s* m = OM_b2tree_set_next_member(s, nullptr); m != nullptr && stepped.size() < 20;
         m = OM_b2tree_set_next_member(s, m))
      stepped.push_back(thing_number(m));
  });
  EXPECT_EQ(kCorruptTree, step.code);
  EXPECT_EQ((std::vector<int>{0, 1}), stepped);
  EXPECT_EQ(kCorruptTree, testkit::caught([&] {
              OM_b2tree_set_apply_to_all(s, [](OM_object_s*, void*) { return false; }, nullptr);
            }).code);
  CapturedCheck check;
  EXPECT_EQ(3, (int)OM_b2tree_set_check(s, &check.control)) << check.text;
  EXPECT_NE(std::string::npos, check.text.find("not ordered correctly")) << check.text;
}

// Thing 5's node linked under thing 1's as well (its left child in place of thing 0's): every
// walk of the whole tree refuses it as corrupt before presenting a member, and the check reports
// the node.
TEST_F(TreeFileTest, ANodeReachedByTwoLinksIsRefusedAsACorruptTree) {
  of::Collection c = tree();
  c.nodes[1]["left"] = of::index(node_object(c, 2));
  auto* s = (OM_set_s*)read(c);
  ASSERT_NE(s, nullptr);
  int presented = 0;
  const struct {
    const char* name;
    std::function<void()> call;
  } calls[] = {
      {"walk", [&] {
         OM_b2tree_set_apply_to_all(
             s, [](OM_object_s*, void* n) { return ++*(int*)n, false; }, &presented);
       }},
      {"iterator", [&] { OM_b2tree_set_create_iterator(s); }},
      {"remove all", [&] { OM_b2tree_set_remove_all(s); }},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.name);
    const testkit::Raised r = testkit::caught(call.call);
    EXPECT_EQ(kCorruptTree, r.code);
    EXPECT_NE(std::string::npos, r.message.find("twice")) << r.message;
  }
  EXPECT_EQ(0, presented);
  EXPECT_EQ(7, s->size);
  CapturedCheck check;
  EXPECT_EQ(3, (int)OM_b2tree_set_check(s, &check.control)) << check.text;
  EXPECT_NE(std::string::npos, check.text.find("is reached twice")) << check.text;
}

// Objects of a file that nothing refers to, and what only they reach, are deleted after a whole
// read. Here three tree nodes outside the set: one unreferenced, the other two pointing at each
// other, so that whichever goes last meets a field leading to one deleted before it.
TEST_F(TreeFileTest, OrphansThatPointAtEachOtherAreDeletedAfterAWholeRead) {
  of::Collection c = tree();
  auto orphan = [&](int thing, int left) {
    return of::NamedValues{{"left", of::index(node_object(c, left))},
                           {"right", of::index(-1)},
                           {"object", of::index(of::thing_object(thing))},
                           {"balance", of::att_short(0)}};
  };
  c.nodes.push_back(orphan(0, 8));
  c.nodes.push_back(orphan(1, 9));
  c.nodes.push_back(orphan(2, 8));
  const int nodes_before = OM_ask_world()->object_counts->values[OM_b2tree_node_c];
  auto* s = (OM_set_s*)read(c);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(nodes_before + 7, OM_ask_world()->object_counts->values[OM_b2tree_node_c]);
  EXPECT_EQ(0, OM_check_storage());
  int k = 4;
  EXPECT_EQ(read_thing(4), OM_b2tree_set_lookup(s, &k));
}

}  // namespace
