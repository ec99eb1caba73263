// Tag sets, automatic sets and one-to-many maps as the object-file reader leaves them, from files
// laid out by the independent writer: tables that hold their members read and find them under
// their new tags; full tables and figures that lie are recounted; tables of a length no table
// can have end the read with 580044 naming the class and the field, and arrays whose length
// claims more than the file holds end it as a short file. An auto set read from a file joins its registry and follows
// the tag events.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelp/om/heap/om_delete.h"
#include "kelp/om/maps/om_auto_set.h"
#include "kelp/om/maps/om_basic_schema.h"
#include "kelp/om/maps/om_map_file_test_util.h"
#include "kelp/om/maps/om_tag_set_class.h"
#include "kelp/om/methods/om_methodic_private.h"
#include "kelp/om/refs/om_stub.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/om/sets/om_set.h"

namespace {

using om_map_test::MapFileTest;
namespace of = testkit::omfile;

constexpr int kCorrupt = 580044;
constexpr int kShort = 580066;
constexpr int kThings = 18;

class TagSetFileTest : public MapFileTest {
 protected:
  static bool contains(OM_object_s* s, unsigned t) {
    return kelp::om::slot_as<bool (*)(void*, unsigned)>(
        OM__public_slot(s, OM_tag_set_contains_tag_slot))(s, t);
  }
  std::set<unsigned> things_read(const std::vector<int>& numbers) const {
    std::set<unsigned> out;
    for (int i : numbers) out.insert(read_thing_tag(i));
    return out;
  }
  static std::set<unsigned> members(OM_object_s* s) {
    std::set<unsigned> out;
    auto next = kelp::om::slot_as<unsigned (*)(void*, unsigned)>(
        OM__public_slot(s, OM_tag_set_next_member_tag_slot));
    for (unsigned t = next(s, 0); t != 0; t = next(s, t)) out.insert(t);
    return out;
  }
  // The slots as object indices: -1 an empty slot, -2 the tombstone.
  static of::Collection tag_set(const char* cls, const std::vector<int64_t>& slots, int size,
                                int count, std::optional<int64_t> claimed = std::nullopt) {
    of::Value entries = of::index_array(slots);
    entries.count = claimed;
    return {cls,
            {{"size", of::att_int(size)}, {"count", of::att_int(count)}, {"entries", entries}},
            kThings};
  }
};

// Slots as a save leaves them, and slots a damaged file gives, for both tag set classes. (Things
// that no set holds go after the read, as every object of a file that nothing refers to.)
TEST_F(TagSetFileTest, TagSetsReadOrFailNamingTheClassAndField) {
  std::vector<int64_t> sparse(16, -1);
  for (int i = 0; i < 5; ++i) sparse[(size_t)(15 - 3 * i)] = of::thing_object(i);
  std::vector<int64_t> twice = sparse;
  twice[2] = of::thing_object(3);
  std::vector<int64_t> full(16);
  for (int i = 0; i < 16; ++i) full[(size_t)i] = of::thing_object(i);
  std::vector<int> first_five = {0, 1, 2, 3, 4}, first_sixteen;
  for (int i = 0; i < 16; ++i) first_sixteen.push_back(i);
  struct Case {
    const char* name;
    std::vector<int64_t> slots;
    int size, count;
    std::optional<int64_t> claimed;
    int code;
    const char* field;  // named in the message of a refusal
    std::vector<int> members;
  };
  const Case cases[] = {
      {"saved", sparse, 5, 6, std::nullopt, 0, nullptr, first_five},
      {"full", full, 16, 16, std::nullopt, 0, nullptr, first_sixteen},
      {"lying figures", sparse, 1 << 30, -7, std::nullopt, 0, nullptr, first_five},
      {"a member twice", twice, 5, 5, std::nullopt, 0, nullptr, first_five},
      {"absent", {}, 4, 4, std::nullopt, 0, nullptr, {}},
      {"17 slots", std::vector<int64_t>(17, -1), 0, 0, std::nullopt, kCorrupt, "entries", {}},
      {"8 slots", std::vector<int64_t>(8, -1), 0, 0, std::nullopt, kCorrupt, "entries", {}},
      {"claims more slots than the file holds", sparse, 5, 5, int64_t{1} << 30, kShort, nullptr,
       {}},
      {"claims a negative length", sparse, 5, 5, -16, kCorrupt, nullptr, {}},
  };
  for (const char* cls : {"OM_tag_set", "OM_tag_auto_set"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(cls) + ": " + c.name);
      testkit::Raised r;
      OM_object_s* s = read(tag_set(cls, c.slots, c.size, c.count, c.claimed), &r);
      EXPECT_EQ(c.code, r.code) << r.message;
      if (c.code != 0) {
        EXPECT_EQ(nullptr, s);
        if (c.field != nullptr) {
          EXPECT_NE(std::string::npos, r.message.find(cls)) << r.message;
          EXPECT_NE(std::string::npos, r.message.find(c.field)) << r.message;
        }
        continue;
      }
      ASSERT_NE(nullptr, s);
      EXPECT_STREQ(cls, OM_ask_class_name(s->isa));
      const std::set<unsigned> expected = things_read(c.members);
      EXPECT_EQ(expected, members(s));
      EXPECT_EQ((int)expected.size(), OM_sizeof_set((OM_set_s*)s));
      for (int i = 0; i < kThings; ++i)
        EXPECT_EQ(expected.count(read_thing_tag(i)) == 1, contains(s, read_thing_tag(i))) << i;
      // The object-level calls present the same members.
      std::vector<OM_object_s*> visited, stepped;
      OM_for_all_in_set(
          (OM_set_s*)s,
          [](OM_object_s* m, void* d) { return ((std::vector<OM_object_s*>*)d)->push_back(m), false; },
          &visited);
      for (OM_object_s* m = OM_next_member_of_set_obj((OM_set_s*)s, nullptr); m != nullptr;
           m = OM_next_member_of_set_obj((OM_set_s*)s, m))
        stepped.push_back(m);
      EXPECT_EQ(visited, stepped);
      for (OM_object_s* m : visited) {
        EXPECT_TRUE(OM_is_member_of_set((OM_set_s*)s, m));
        EXPECT_EQ(1u, expected.count(OM_ask_object_tag(m)));
      }
      // The set goes on as a set: a new member, and one taken out.
      OM_object_s* extra = thing();
      EXPECT_EQ(nullptr, OM_insert_into_set((OM_set_s*)s, extra));
      EXPECT_TRUE(OM_is_member_of_set((OM_set_s*)s, extra));
      EXPECT_TRUE(OM_delete_from_set((OM_set_s*)s, extra));
      EXPECT_EQ(0, OM_check_storage());
    }
  }
}

// A tag set read before the objects it names holds them through stub references, which its
// rehash must carry to the elements where their tags land: otherwise reading the objects later
// writes through references into elements, or storage, the rehash gave up. The table is full,
// so that the rehash also moves the array, and names one thing twice.
TEST_F(TagSetFileTest, ATagSetReadBeforeItsMembersKeepsThemSoundWhenTheyAreRead) {
  constexpr int kMembers = 15;
  std::vector<int64_t> slots(16);
  for (int i = 0; i < kMembers; ++i) slots[(size_t)(3 * i % 16)] = of::thing_object(i);
  slots[3 * kMembers % 16] = of::thing_object(4);
  for (const char* cls : {"OM_tag_set", "OM_tag_auto_set"}) {
    SCOPED_TRACE(cls);
    OM_object_s* s = read_collection_first(tag_set(cls, slots, 16, 16));
    ASSERT_NE(nullptr, s);
    std::set<unsigned> handles;
    for (int i = 0; i < kMembers; ++i)
      handles.insert(TAG_ask_tag_of_handle_info_tol(file_read_, (unsigned)of::thing_id(i), 0));
    EXPECT_EQ(handles, members(s));
    read_remaining();
    std::vector<int> all;
    for (int i = 0; i < kMembers; ++i) {
      ASSERT_NE(nullptr, read_thing(i)) << i;
      ASSERT_FALSE(OM_is_stub(read_thing(i))) << i;
      EXPECT_EQ(i, OM_ask_int(read_thing(i), mf_n_)) << i;
      all.push_back(i);
    }
    EXPECT_EQ(things_read(all), members(s));
    for (int i = 0; i < kMembers; ++i) EXPECT_TRUE(OM_is_member_of_set((OM_set_s*)s, read_thing(i))) << i;
    EXPECT_EQ(0, OM_check_storage());
  }
}

// A tag set emptied before the objects it names are read, through its remove-all call or as a
// read unloads an object that nothing reaches, lets go of the stub references through which it
// held them: otherwise they outlive the array they name, and reading the objects writes through
// them into storage that the array gave back.
TEST_F(TagSetFileTest, ATagSetEmptiedBeforeItsMembersAreReadLetsGoOfTheirStubReferences) {
  constexpr int kMembers = 5;
  std::vector<int64_t> slots(16, -1);
  for (int i = 0; i < kMembers; ++i) slots[(size_t)(3 * i)] = of::thing_object(i);
  const struct {
    const char* name;
    void (*empty)(OM_object_s*);
  } ways[] = {
      {"remove all",
       [](OM_object_s* s) {
         kelp::om::slot_as<void (*)(OM_set_s*)>(OM__public_slot(s, OM_set_remove_all_slot))(
             (OM_set_s*)s);
       }},
      {"unloaded", [](OM_object_s* s) { OM_unload_object(s); }},
  };
  for (const char* cls : {"OM_tag_set", "OM_tag_auto_set"}) {
    for (const auto& way : ways) {
      SCOPED_TRACE(std::string(cls) + ": " + way.name);
      OM_object_s* s = read_collection_first(tag_set(cls, slots, kMembers, kMembers));
      ASSERT_NE(nullptr, s);
      for (int i = 0; i < kMembers; ++i) {
        ASSERT_TRUE(OM_is_stub(read_thing(i))) << i;
        ASSERT_NE(nullptr, ((OM_stub_s*)read_thing(i))->referencers) << i;
      }
      way.empty(s);
      // A stub that loses its last reference goes, and its tag with it.
      for (int i = 0; i < kMembers; ++i) {
        const OM_object_s* now = read_thing(i);
        EXPECT_TRUE(now == nullptr || !OM_is_stub(now) ||
                    ((const OM_stub_s*)now)->referencers == nullptr)
            << i;
      }
      read_remaining();
      EXPECT_EQ(0, OM_check_storage());
    }
  }
}

// A tag auto set joins its registry only when it is made; an auto set also when it is read, and
// then follows the events of its members' tags.
TEST_F(TagSetFileTest, AnAutoSetReadFromAFileJoinsItsRegistry) {
  std::vector<int64_t> slots(16, -1);
  for (int i = 0; i < 4; ++i) slots[(size_t)(2 + 3 * i)] = of::thing_object(i);
  slots[0] = -2;
  auto* s = (OM_auto_set_s*)read({"OM_auto_set", {{"links", of::index_array(slots)}}, kThings});
  ASSERT_NE(nullptr, s);
  EXPECT_STREQ("OM_auto_set", OM_ask_class_name(((OM_object_s*)s)->isa));
  OM_set_s* registry = OM__ask_auto_set_registry(OM_auto_set_c);
  ASSERT_NE(nullptr, registry);
  EXPECT_TRUE(OM_is_member_of_set(registry, (OM_object_s*)s));
  EXPECT_EQ(4, OM_sizeof_auto_set(s));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(i < 4, OM_is_member_of_auto_set(s, read_thing_tag(i))) << i;
  OM_delete_object(read_thing(1));
  EXPECT_EQ(3, OM_sizeof_auto_set(s));

  std::vector<int64_t> table(16, -1);
  table[3] = of::thing_object(0);
  OM_object_s* tag_auto = read(tag_set("OM_tag_auto_set", table, 1, 1));
  ASSERT_NE(nullptr, tag_auto);
  OM_set_s* tag_registry = OM__ask_auto_set_registry(OM_tag_auto_set_c);
  EXPECT_TRUE(tag_registry == nullptr || !OM_is_member_of_set(tag_registry, tag_auto));
}

// An auto set read before the things it links holds stubs for them, and is in its registry: the
// read of the things hands each stub's place in the set to the thing read.
TEST_F(TagSetFileTest, AnAutoSetReadBeforeItsMembersHoldsThemOnceTheyAreRead) {
  std::vector<int64_t> slots(16, -1);
  for (int i = 0; i < 4; ++i) slots[(size_t)(2 + 3 * i)] = of::thing_object(i);
  const std::string name = "auto first";
  io_->add(name, of::collection_file({"OM_auto_set", {{"links", of::index_array(slots)}}, kThings})
                     .finish());
  file_read_ = TAG_create_file(OM_ask_tag_data_manager_id(), name.c_str());
  TAG_set_load_state_of_file_id(file_read_, TAG_file_not_loaded);
  const int classes[] = {OM_root_object_c, OM_auto_set_c};
  int n = 0;
  OM_object_s** objects = nullptr;
  OM_read_file_by_class(nullptr, file_read_, name.c_str(), 2, classes, 0x19, &n, &objects);
  SM_free(objects);
  for (OM_root_object_s* r = OM_next_root_object(nullptr); r != nullptr; r = OM_next_root_object(r))
    if (OM_ask_root_object_file_id(r) == file_read_) root_read_ = r;
  ASSERT_NE(nullptr, root_read_);
  auto* s = (OM_auto_set_s*)collection();
  ASSERT_NE(nullptr, s);
  OM_set_s* registry = OM__ask_auto_set_registry(OM_auto_set_c);
  ASSERT_NE(nullptr, registry);
  ASSERT_TRUE(OM_is_member_of_set(registry, (OM_object_s*)s));
  ASSERT_TRUE(OM_is_stub(read_thing(0)));

  const testkit::Raised r = testkit::raised([&] { read_remaining(); });
  ASSERT_EQ(0, r.code) << r.message;

  EXPECT_EQ(4, OM_sizeof_auto_set(s));
  for (int i = 0; i < 6; ++i) {
    ASSERT_FALSE(OM_is_stub(read_thing(i)));
    EXPECT_EQ(i < 4, OM_is_member_of_auto_set(s, read_thing_tag(i))) << i;
  }
  EXPECT_FALSE(OM_ask_logical(s, ATT_replace_pendi__OM_BASIC7452));
  EXPECT_EQ(0, OM_check_storage());
}

// Link sets and one-to-many tables that claim more than the file holds end the read as a short
// file does; tables whose lengths disagree with their space fail it naming class and field.
TEST_F(TagSetFileTest, LinksAndOneToManyTablesThatLieFailTheRead) {
  of::Value lying_links = of::index_array({of::thing_object(0), -1});
  lying_links.count = int64_t{1} << 30;
  of::Value lying_keys = of::index_array(std::vector<int64_t>(16, -1));
  lying_keys.count = int64_t{1} << 28;
  const of::NamedValues head = {{"size", of::att_int(0)}, {"space", of::att_int(16)},
                                {"count", of::att_int(0)}};
  auto map = [&](const char* cls, const char* keys, of::Value key_table, const char* values,
                 int n_values) {
    of::NamedValues v = head;
    v[keys] = std::move(key_table);
    v[values] = of::index_array(std::vector<int64_t>((size_t)n_values, -1));
    return of::Collection{cls, v, 2};
  };
  const of::Value empty16 = of::index_array(std::vector<int64_t>(16, -1));
  const of::Value seventeen = of::index_array(std::vector<int64_t>(17, -1));
  const struct {
    const char* name;
    of::Collection c;
    int code;
    const char* field;  // named in the message, when the table's own check refuses it
  } cases[] = {
      {"links", {"OM_auto_set", {{"links", lying_links}}, 2}, kShort, nullptr},
      {"tag keys", map("OM_one2many_tag_map", "objects", lying_keys, "associated_objects", 16),
       kShort, nullptr},
      {"object keys",
       map("OM_one2many_object_map", "objects", seventeen, "associated_objects", 16), kCorrupt,
       "objects"},
      {"tag-object values",
       map("OM_one2many_tag_object_map", "objects", empty16, "associated_objects", 15), kCorrupt,
       "associated_objects"},
      {"int-object values",
       of::Collection{"OM_one2many_int_object_map",
                      {{"size", of::att_int(0)},
                       {"space", of::att_int(16)},
                       {"count", of::att_int(0)},
                       {"ints", of::int_array(std::vector<int32_t>(16, 0))},
                       {"statuses", of::int_array({0})},
                       {"associated_values", of::index_array(std::vector<int64_t>(32, -1))}},
                      2},
       kCorrupt, "associated_values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::Raised r;
    EXPECT_EQ(nullptr, read(c.c, &r));
    EXPECT_EQ(c.code, r.code) << r.message;
    if (c.field != nullptr) {
      EXPECT_NE(std::string::npos, r.message.find(c.c.cls)) << r.message;
      EXPECT_NE(std::string::npos, r.message.find(c.field)) << r.message;
    }
  }
  // The same tables told truly read.
  for (const char* cls : {"OM_one2many_tag_map", "OM_one2many_object_map",
                          "OM_one2many_tag_object_map"}) {
    SCOPED_TRACE(cls);
    OM_object_s* m = read(map(cls, "objects", empty16, "associated_objects", 16));
    ASSERT_NE(nullptr, m);
    EXPECT_STREQ(cls, OM_ask_class_name(m->isa));
  }
}

}  // namespace
