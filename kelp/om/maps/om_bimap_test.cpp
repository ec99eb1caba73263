// The three bimaps: their edge cases, the refusals that leave them unchanged, their consistency
// check, random work against a two-way model across the reverse index's thresholds, and the
// reverse index rebuilt after a read.

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kelp/om/maps/om_map_test_util.h"

namespace {

using namespace om_map_test;

constexpr int kBimapRefused = 580100;

// The int, string and object bimaps behind one face: keys by number.
struct Face {
  const char* name;
  std::function<OM_index_for_map_s*()> make;
  std::function<void(OM_index_for_map_s*, int, OM_object_s*)> insert, replace;
  std::function<void(OM_index_for_map_s*, int)> remove;
  std::function<OM_object_s*(OM_index_for_map_s*, int)> lookup;
  // The key of the object, or -1 when absent.
  std::function<int(OM_index_for_map_s*, OM_object_s*)> backwards;
};

class BimapTest : public MapTest {
 protected:
  void SetUp() override {
    MapTest::SetUp();
    keys_ = things(64);
    for (int i = 0; i < 64; ++i) texts_.push_back("k" + std::to_string(i));
    OM_object_s** keys = keys_.data();
    std::vector<std::string>* texts = &texts_;
    faces_ = {
        {"int", [] { return OM_create_int_object_bimap(nullptr); },
         [](OM_index_for_map_s* m, int k, OM_object_s* o) { insert(m, k - 20, o); },
         [](OM_index_for_map_s* m, int k, OM_object_s* o) { replace(m, k - 20, o); },
         [](OM_index_for_map_s* m, int k) { remove(m, k - 20); },
         [](OM_index_for_map_s* m, int k) { return lookup<OM_object_s*>(m, k - 20); },
         [](OM_index_for_map_s* m, OM_object_s* o) {
           const int k = lookup_backwards<int>(m, o);
           return k == INT_MIN ? -1 : k + 20;
         }},
        {"string", [] { return OM_create_string_object_bimap(nullptr); },
         [=](OM_index_for_map_s* m, int k, OM_object_s* o) { insert(m, (*texts)[k].c_str(), o); },
         [=](OM_index_for_map_s* m, int k, OM_object_s* o) { replace(m, (*texts)[k].c_str(), o); },
         [=](OM_index_for_map_s* m, int k) { remove(m, (*texts)[k].c_str()); },
         [=](OM_index_for_map_s* m, int k) {
           return lookup<OM_object_s*>(m, (*texts)[k].c_str());
         },
         [](OM_index_for_map_s* m, OM_object_s* o) {
           const char* k = lookup_backwards<const char*>(m, o);
           return k == nullptr ? -1 : std::stoi(k + 1);
         }},
        {"object", [] { return OM_create_object_bimap(); },
         [=](OM_index_for_map_s* m, int k, OM_object_s* o) { insert(m, keys[k], o); },
         [=](OM_index_for_map_s* m, int k, OM_object_s* o) { replace(m, keys[k], o); },
         [=](OM_index_for_map_s* m, int k) { remove(m, keys[k]); },
         [=](OM_index_for_map_s* m, int k) { return lookup<OM_object_s*>(m, keys[k]); },
         [=](OM_index_for_map_s* m, OM_object_s* o) {
           OM_object_s* k = lookup_backwards<OM_object_s*>(m, o);
           for (int i = 0; i < 64; ++i)
             if (keys[i] == k) return i;
           return -1;
         }},
    };
  }

  std::vector<OM_object_s*> keys_;
  std::vector<std::string> texts_;
  std::vector<Face> faces_;
};

TEST_F(BimapTest, ReplaceMovesAnObjectFromItsOldKeyAndFreesTheOldValue) {
  for (const Face& f : faces_) {
    SCOPED_TRACE(f.name);
    OM_index_for_map_s* m = f.make();
    OM_object_s* o = thing();
    OM_object_s* o1 = thing();
    OM_object_s* o2 = thing();
    f.insert(m, 2, o);
    f.insert(m, 1, o1);
    // o belongs to 2: replace(1, o) leaves 1 -> o and no 2.
    f.replace(m, 1, o);
    EXPECT_EQ(o, f.lookup(m, 1));
    EXPECT_EQ(nullptr, f.lookup(m, 2));
    EXPECT_EQ(1, f.backwards(m, o));
    EXPECT_EQ(-1, f.backwards(m, o1));
    // 1 maps to o: replace(1, o2) leaves o without a key.
    f.replace(m, 1, o2);
    EXPECT_EQ(-1, f.backwards(m, o));
    EXPECT_EQ(1, f.backwards(m, o2));
    EXPECT_FALSE(contains_value(m, o));
    EXPECT_TRUE(contains_value(m, o2));
    // A pair inserted twice, or replaced by itself, stays.
    f.insert(m, 1, o2);
    f.replace(m, 1, o2);
    EXPECT_EQ(1, size_of(m));
    EXPECT_EQ("", check_text(m));
    // An unknown object has no key.
    EXPECT_EQ(-1, f.backwards(m, thing()));
  }
  EXPECT_EQ(INT_MIN, lookup_backwards<int>(OM_create_int_object_bimap(nullptr), thing()));
}

// Both ways are refused before anything changes, outside any undo mark.
TEST_F(BimapTest, EveryRefusalLeavesTheBimapWhole) {
  for (const Face& f : faces_) {
    SCOPED_TRACE(f.name);
    OM_index_for_map_s* m = f.make();
    OM_object_s* a = thing();
    OM_object_s* b = thing();
    f.insert(m, 1, a);
    f.insert(m, 2, b);
    EXPECT_EQ(kBimapRefused, testkit::raised([&] { f.insert(m, 1, b); }).code);  // 1 has a
    EXPECT_EQ(kBimapRefused, testkit::raised([&] { f.insert(m, 3, a); }).code);  // a has 1
    EXPECT_EQ(a, f.lookup(m, 1));
    EXPECT_EQ(b, f.lookup(m, 2));
    EXPECT_EQ(nullptr, f.lookup(m, 3));
    EXPECT_EQ(1, f.backwards(m, a));
    EXPECT_EQ(2, size_of(m));
    EXPECT_EQ("", check_text(m));
    EXPECT_EQ("", check_text(m, 48));
    EXPECT_NE(0, testkit::raised([&] { f.insert(m, 4, nullptr); }).code);
    EXPECT_EQ(2, size_of(m));
  }
}

TEST_F(BimapTest, TheRefusalsSayWhichKeyHasTheObject) {
  OM_object_s* a = thing();
  OM_object_s* b = thing();
  OM_object_s* k1 = keys_[1];
  OM_object_s* k2 = keys_[2];
  const std::string A = pointer_text(a), B = pointer_text(b);
  // Texts of 70 bytes are shown whole.
  const std::string kLongSeven = "seven-" + std::string(64, 's');
  const std::string kLongEight = "eight-" + std::string(64, 'e');
  const struct {
    const char* name;
    std::function<void()> run;
    std::string text;
  } cases[] = {
      {"int object", [&] {
         auto* m = OM_create_int_object_bimap(nullptr);
         insert(m, 7, a);
         insert(m, 8, a);
       }, "attempt to associate 8 with &" + A + " which already is in the map as 7"},
      {"int key", [&] {
         auto* m = OM_create_int_object_bimap(nullptr);
         insert(m, 7, a);
         insert(m, 7, b);
       }, "attempt to associate 7 with &" + B + " as well as &" + A},
      {"string object", [&] {
         auto* m = OM_create_string_object_bimap(nullptr);
         insert(m, "seven", a);
         insert(m, "eight", a);
       }, "attempt to associate \"eight\" with &" + A + " which already is in the map as seven"},
      {"string key", [&] {
         auto* m = OM_create_string_object_bimap(nullptr);
         insert(m, "seven", a);
         insert(m, "seven", b);
       }, "attempt to associate \"seven\" with &" + B + " as well as &" + A},
      {"long string object", [&] {
         auto* m = OM_create_string_object_bimap(nullptr);
         insert(m, kLongSeven.c_str(), a);
         insert(m, kLongEight.c_str(), a);
       }, "attempt to associate \"" + kLongEight + "\" with &" + A +
              " which already is in the map as " + kLongSeven},
      {"long string key", [&] {
         auto* m = OM_create_string_object_bimap(nullptr);
         insert(m, kLongSeven.c_str(), a);
         insert(m, kLongSeven.c_str(), b);
       }, "attempt to associate \"" + kLongSeven + "\" with &" + B + " as well as &" + A},
      {"object object", [&] {
         auto* m = OM_create_object_bimap();
         insert(m, k1, a);
         insert(m, k2, a);
       }, "attempt to associate &" + A + " with &" + pointer_text(k2) + " as well as &" +
              pointer_text(k1)},
      {"object key", [&] {
         auto* m = OM_create_object_bimap();
         insert(m, k1, a);
         insert(m, k1, b);
       }, "attempt to associate &" + pointer_text(k1) + " with &" + B + " as well as &" + A},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testkit::Raised r = testkit::raised(c.run);
    EXPECT_EQ(kBimapRefused, r.code);
    EXPECT_NE(std::string::npos, r.message.find(c.text)) << r.message;
  }
}

// Random inserts, replaces and deletes in all three ways against a two-way model, with the
// check silent after each step, many deletions crossing the reverse index's rebuild points.
TEST_F(BimapTest, RandomWorkKeepsBothWaysRightAndTheCheckSilent) {
  MACH__checking_level = 1;
  const std::vector<OM_object_s*> objects = things(40);
  for (const Face& f : faces_) {
    SCOPED_TRACE(f.name);
    OM_index_for_map_s* m = f.make();
    std::map<int, int> forward;  // key -> object index
    std::mt19937 rng(7);
    for (int step = 0; step < 1500; ++step) {
      const int k = (int)(rng() % 48), o = (int)(rng() % 40), op = (int)(rng() % 10);
      int owner = -1;
      for (const auto& [key, obj] : forward)
        if (obj == o) owner = key;
      if (op < 4) {
        const bool refused = (forward.count(k) != 0 && forward[k] != o) || (owner >= 0 && owner != k);
        const testkit::Raised r = testkit::raised([&] { f.insert(m, k, objects[(size_t)o]); });
        ASSERT_EQ(refused ? kBimapRefused : 0, r.code) << "step " << step << " " << r.message;
        if (!refused) forward[k] = o;
      } else if (op < 7) {
        f.replace(m, k, objects[(size_t)o]);
        if (owner >= 0) forward.erase(owner);
        forward[k] = o;
      } else if (op < 9) {
        f.remove(m, k);
        forward.erase(k);
      } else {
        delete_backwards(m, objects[(size_t)o]);
        if (owner >= 0) forward.erase(owner);
      }
      ASSERT_EQ((int)forward.size(), size_of(m)) << "step " << step;
      if (step % 25 == 0) {
        ASSERT_EQ("", check_text(m)) << "step " << step;
        for (int i = 0; i < 40; ++i) {
          int key = -1;
          for (const auto& [kk, obj] : forward)
            if (obj == i) key = kk;
          ASSERT_EQ(key, f.backwards(m, objects[(size_t)i])) << "step " << step;
        }
      }
    }
    EXPECT_EQ("", check_text(m));
  }
}

// The check reports a bimap whose two ways disagree, in its class's words.
TEST_F(BimapTest, TheCheckReportsAReverseIndexThatLostAnEntry) {
  OM_object_s* a = thing();
  OM_index_for_map_s* ints = OM_create_int_object_bimap(nullptr);
  insert(ints, 4, a);
  auto* layout = (OM__bimap_s<OM__int_index_s>*)ints;
  for (int i = 0; i < ints->space; ++i) layout->object_indices->values[i] = -1;
  const std::string text = check_text(ints, 48);
  EXPECT_NE(std::string::npos, text.find("CHECK: ")) << text;
  EXPECT_NE(std::string::npos,
            text.find("int object bimap &" + pointer_text(ints) + " reverse lookup of &" +
                      pointer_text(a) + " gave -2147483648 not 4"))
      << text;
  // A delete then finds the reverse index inconsistent.
  EXPECT_NE(std::string::npos,
            testkit::raised([&] { remove(ints, 4); }).message.find(
                "object not found in object_indices"));

  OM_index_for_map_s* strings = OM_create_string_object_bimap(nullptr);
  insert(strings, "four", a);
  auto* s_layout = (OM__bimap_s<OM__string_index_s>*)strings;
  for (int i = 0; i < strings->space; ++i) s_layout->object_indices->values[i] = -1;
  EXPECT_NE(std::string::npos, check_text(strings).find("string object bimap &" +
                                                        pointer_text(strings) +
                                                        " reverse lookup of &" + pointer_text(a) +
                                                        " gave NULL not four"));

  OM_index_for_map_s* objects = OM_create_object_bimap();
  insert(objects, keys_[0], a);
  remove(((OM__object_bimap_s*)objects)->backward_map, a);
  EXPECT_NE(std::string::npos, check_text(objects).find("object bimap &" + pointer_text(objects) +
                                                        " reverse lookup of &" + pointer_text(a) +
                                                        " gave &(nil) not &" +
                                                        pointer_text(keys_[0])));
}

// After a read every value has a new address: the after-read cascade rebuilds the reverse
// index, here left empty as a stand-in for one hashed at the old addresses.
TEST_F(BimapTest, AfterAReadTheReverseIndexIsBuiltAgain) {
  for (const Face& f : faces_) {
    if (std::string(f.name) == "object") continue;  // its backward map is an object map
    SCOPED_TRACE(f.name);
    OM_index_for_map_s* m = f.make();
    const std::vector<OM_object_s*> objects = things(20);
    for (int i = 0; i < 20; ++i) f.insert(m, i, objects[(size_t)i]);
    auto* indices = *(OM_int_vla_s**)((char*)m + OM_ask_attribute_offset(
                                                     m->isa, ATT_object_indices__OM_maps2819));
    for (int i = 0; i < m->space; ++i) indices->values[i] = -1;
    ASSERT_EQ(-1, f.backwards(m, objects[3]));
    OM__call_post_read_methods(m);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(i, f.backwards(m, objects[(size_t)i]));
    EXPECT_EQ("", check_text(m));
  }
}

// The object bimap owns its backward map and deletes it with itself.
TEST_F(BimapTest, DeletingAnObjectBimapDeletesItsBackwardMap) {
  OM_index_for_map_s* m = OM_create_object_bimap();
  insert(m, keys_[0], keys_[1]);
  const int before = OM_ask_world()->object_counts->values[OM_object_map_c];
  ASSERT_EQ(1, before);
  OM_delete_object(m);
  EXPECT_EQ(0, OM_ask_world()->object_counts->values[OM_object_map_c]);
  EXPECT_EQ(0, OM_ask_world()->object_counts->values[OM_object_bimap_c]);
}

}  // namespace
