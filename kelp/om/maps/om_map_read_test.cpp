// Maps as a read leaves them: the after-read check refuses tables whose arrays disagree with
// their slot count, recounts size and count from the slots, and a table without an empty slot
// is probed to its end instead of for ever. The maps are damaged by hand in memory, as a file
// could hold them.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kelp/om/maps/om_map_test_util.h"

namespace {

using namespace om_map_test;

constexpr int kCorrupt = 580044;

class MapReadTest : public MapTest {};

TEST_F(MapReadTest, ATableThatDisagreesWithItsSpaceIsCorrupt) {
  auto length = [](OM_index_for_map_s* m, int attribute, int n) {
    OM_set_array_length(m, attribute, n, 0, nullptr);
  };
  const struct {
    const char* name;
    std::function<OM_index_for_map_s*()> make;
    std::function<void(OM_index_for_map_s*)> damage;
    const char* field;
  } cases[] = {
      {"space not a power of two", [] { return OM_create_int_map(); },
       [](OM_index_for_map_s* m) { m->space = 24; }, "space is 24"},
      {"space below 16", [] { return OM_create_tag_map(); },
       [](OM_index_for_map_s* m) { m->space = 8; }, "space is 8"},
      {"space negative", [] { return OM_create_object_map(); },
       [](OM_index_for_map_s* m) { m->space = -16; }, "space is -16"},
      {"space far beyond the arrays", [] { return OM_create_int_map(); },
       [](OM_index_for_map_s* m) { m->space = 1 << 30; }, "ints has 16 elements, not 1073741824"},
      {"ints", [] { return OM_create_int_map(); },
       [&](OM_index_for_map_s* m) { length(m, ATT_ints__OM_maps152, 15); },
       "ints has 15 elements, not 16"},
      {"statuses", [] { return OM_create_int_string_map(); },
       [&](OM_index_for_map_s* m) { length(m, ATT_statuses__OM_maps9952, 3); },
       "statuses has 3 elements, not 1"},
      {"objects", [] { return OM_create_object_map(); },
       [&](OM_index_for_map_s* m) { length(m, ATT_objects__OM_maps352, 32); },
       "objects has 32 elements, not 16"},
      {"strings", [] { return OM_create_string_object_map(); },
       [&](OM_index_for_map_s* m) { length(m, ATT_strings__OM_maps562, 0); },
       "strings has 0 elements, not 16"},
      {"deleted_entry_map", [] { return OM_create_string_int_map(nullptr); },
       [&](OM_index_for_map_s* m) { length(m, ATT_deleted_entry___OM_maps2369, 2); },
       "deleted_entry_map has 2 elements, not 1"},
      {"tag keys", [] { return OM_create_tag_int_map(); },
       [&](OM_index_for_map_s* m) { length(m, ATT_objects__OM_maps352, 17); },
       "objects has 17 elements, not 16"},
      {"int values", [] { return OM_create_tag_int_map(); },
       [&](OM_index_for_map_s* m) { length(m, ATT_associated_val__OM_maps4659, 8); },
       "associated_values has 8 elements, not 16"},
      {"object values", [] { return OM_create_tag_object_map(); },
       [&](OM_index_for_map_s* m) { length(m, ATT_associated_obj__OM_maps3527, 0); },
       "associated_objects has 0 elements, not 16"},
      {"string values", [] { return om_map::create(OM_object_string_map_c, nullptr); },
       [&](OM_index_for_map_s* m) { length(m, ATT_associated_str__OM_maps3737, 20); },
       "associated_strings has 20 elements, not 16"},
      {"reverse index", [] { return OM_create_int_object_bimap(nullptr); },
       [&](OM_index_for_map_s* m) { length(m, ATT_object_indices__OM_maps2819, 4); },
       "object_indices has 4 elements, not 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OM_index_for_map_s* m = c.make();
    c.damage(m);
    const testkit::Raised r = testkit::raised([&] { OM__call_post_read_methods(m); });
    EXPECT_EQ(kCorrupt, r.code);
    const std::string want = std::string("Corrupt data found when loading an OM file: ") +
                             OM_ask_class_name(m->isa) + " &" + pointer_text(m) + " field " +
                             c.field;
    EXPECT_NE(std::string::npos, r.message.find(want)) << r.message;
  }
}

// A saved map may count slots its table no longer holds; the read takes the slots' word.
TEST_F(MapReadTest, SizeAndCountAreRecountedFromTheSlots) {
  const struct {
    const char* name;
    std::function<OM_index_for_map_s*()> make;
    std::function<void(OM_index_for_map_s*, int)> put, drop;
  } cases[] = {
      {"int", [] { return OM_create_int_map(); },
       [](OM_index_for_map_s* m, int k) { insert(m, k, k); },
       [](OM_index_for_map_s* m, int k) { remove(m, k); }},
      {"string", [] { return OM_create_string_int_map(nullptr); },
       [](OM_index_for_map_s* m, int k) { insert(m, std::to_string(k).c_str(), k); },
       [](OM_index_for_map_s* m, int k) { remove(m, std::to_string(k).c_str()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OM_index_for_map_s* m = c.make();
    for (int k = 0; k < 6; ++k) c.put(m, k);
    c.drop(m, 1);
    c.drop(m, 4);
    ASSERT_EQ(4, m->size);
    ASSERT_EQ(6, m->count);
    m->size = 1000;
    m->count = -3;
    OM__call_post_read_methods(m);
    EXPECT_EQ(4, m->size);
    EXPECT_EQ(6, m->count);
  }
}

// Every slot taken: a lookup probes `space` slots and answers "absent"; an insertion grows
// the table first. Status 0, which no table of ours writes, is passed over as taken.
TEST_F(MapReadTest, ATableWithoutAnEmptySlotIsProbedToItsEnd) {
  for (int status : {OM_MAP_ENTRY_ALIVE, 0}) {
    SCOPED_TRACE(status);
    OM_index_for_map_s* m = OM_create_int_map();
    auto* index = (OM__int_index_s*)m;
    auto* values = ((OM__map_s<OM__int_index_s, OM_int_vla_s>*)m)->values;
    for (int i = 0; i < 16; ++i) {
      index->ints->values[i] = 100 + i;
      values->values[i] = i;
    }
    index->statuses->values[0] = status == 0 ? 0 : (int32_t)0xAAAAAAAAu;
    OM__call_post_read_methods(m);
    EXPECT_EQ(16, m->count);
    EXPECT_EQ(status == 0 ? 0 : 16, m->size);
    EXPECT_FALSE(contains_key(m, 5));
    EXPECT_EQ(-1, OM__int_index_find(m, 5, OM_MAP_DELETE, nullptr));
    insert(m, 5, 55);
    EXPECT_EQ(55, lookup<int>(m, 5));
    if (status != 0) {
      EXPECT_EQ(32, m->space);
      for (int i = 0; i < 16; ++i) EXPECT_EQ(i, lookup<int>(m, 100 + i));
    }
  }
  // The same for an object index filled with live keys.
  OM_index_for_map_s* objects = OM_create_object_map();
  auto* index = (OM__object_index_s*)objects;
  for (int i = 0; i < 16; ++i) index->objects->values[i] = thing();
  OM__call_post_read_methods(objects);
  EXPECT_EQ(16, objects->size);
  EXPECT_EQ(nullptr, lookup<OM_object_s*>(objects, thing()));
}

// A damaged string-valued map may hold a live key without its text: it reads as NULL.
TEST_F(MapReadTest, ALiveKeyWithoutItsTextReadsAsNull) {
  OM_index_for_map_s* m = OM_create_int_string_map();
  insert(m, 1, "one");
  insert(m, 2, "two");
  const int slot = OM__int_index_find(m, 1, OM_MAP_LOOKUP, nullptr);
  OM_set_string_elem(m, ATT_associated_str__OM_maps3737, nullptr, 1, &slot);
  OM__call_post_read_methods(m);
  EXPECT_EQ(nullptr, lookup<const char*>(m, 1));
  int* keys = nullptr;
  const char** values = nullptr;
  ASSERT_EQ(2, (flatten<int, const char*>(m, &keys, &values)));
  for (int i = 0; i < 2; ++i) {
    if (keys[i] == 1) {
      EXPECT_EQ(nullptr, values[i]);
    } else {
      EXPECT_STREQ("two", values[i]);
    }
  }
  SM_free(keys);
  SM_free(values);
}

}  // namespace
