// The world, its mirrors and the attribute lookups, over the hand-built fixture world.

#include <gtest/gtest.h>

#include <string>

#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/om.h"
#include "testkit/om/fixture_world_test.h"

namespace {

using testkit::caught;
using namespace testkit::om;

using WorldTest = FixtureWorldTest;

// The mirrors hold the addresses of the world's own arrays, not copies, so the table check
// compares pointers.
TEST_F(WorldTest, TheWorldAndItsMirrors) {
  EXPECT_EQ(fx_.world, OM_ask_world());
  EXPECT_EQ(kNumberOfClasses, OM_ask_number_of_classes());
  EXPECT_EQ(kNumberOfClasses, OM_number_of_classes);
  EXPECT_EQ((OM_class_s**)fx_.world->class_index->values, OM__class_table);
  EXPECT_EQ(21, OM_world_c);
  EXPECT_EQ(18, OM_int_vla_c);
  EXPECT_EQ(0, OM_ask_tag_data_manager_id());
  OM__set_tag_data_manager_id(7);
  EXPECT_EQ(7, OM_ask_tag_data_manager_id());
  // The id is a plain module variable that forgetting the world leaves alone, so it is put back to
  // 0 by hand or later tests in this process would see 7.
  OM__set_tag_data_manager_id(0);
  // The heap's statistics read the world's instance counts.
  OM_statistics_s st;
  OM_ask_statistics(&st);
  EXPECT_EQ(fx_.world->object_counts->values, st.object_counts);
  // A world whose counts outrun its arrays is refused rather than read past them.
  fx_.world->number_of_classes = kClassIndexLength + 1;
  // The limit is the length of the class index, so the count must pass kClassIndexLength, not just
  // the number of classes, before the refresh raises its internal error, seen here as code 65.
  EXPECT_EQ(65, caught([] { OM__refresh_world_mirrors(); }).code);
  fx_.world->number_of_classes = kNumberOfClasses;
  // The class count has to be good again by now: it is checked first and raises the same 65, which
  // would hide whether the attribute-id check works.
  fx_.world->number_of_attribute_ids = kNumberOfAttributeIds + 1;
  EXPECT_EQ(65, caught([] { OM__refresh_world_mirrors(); }).code);
  fx_.world->number_of_attribute_ids = kNumberOfAttributeIds;
  // Both refusals came before any mirror was assigned, so the mirrors still held their earlier
  // values; this call must pass without raising.
  OM__refresh_world_mirrors();
}

// Restarting the storage manager makes the world's hold lapse. Nothing is cleared at that moment:
// the next call that goes through world() notices the lapse and resets the mirrors.
TEST_F(WorldTest, TheWorldIsForgottenWithTheStorageItLivesIn) {
  SM_exit_module();
  SM_init_module();
  EXPECT_EQ(nullptr, OM_ask_world());
  EXPECT_EQ(0, OM_ask_number_of_classes());
  EXPECT_EQ(nullptr, OM__live_class(kPlain));
  // With no world every class id is dead, so the lookup raises the class error before it reaches
  // the attribute check, which would read through the null world pointer.
  EXPECT_EQ(580039, caught([] { OM_ask_attribute_p(kPlain, kAttCount); }).code);
  EXPECT_EQ(580039, caught([] { OM_create_object(kPlain); }).code);
}

TEST_F(WorldTest, LookupsFindOwnAndInheritedRecords) {
  OM_attribute_s* count = OM_ask_attribute_p(kPlain, kAttCount);
  EXPECT_EQ(kAttCount, count->id);
  EXPECT_EQ(fx_.klass(kPlain), count->defining_class);
  EXPECT_EQ((int)offsetof(Plain, count), OM_ask_attribute_offset(kPlain, kAttCount));
  // Inherited attributes are found through the subclass's own entry.
  EXPECT_EQ(count, OM_ask_attribute_p(kRich, kAttCount));
  // Class 2 defines this attribute, and both kRich and OM_world lead to the same record, so the
  // pointers can be compared directly.
  OM_attribute_s* isa = OM_ask_attribute_p(kRich, kAttIsa);
  EXPECT_EQ(fx_.klass(2), isa->defining_class);
  EXPECT_EQ(isa, OM_ask_attribute_p(OM_world_c, kAttIsa));
  EXPECT_EQ((int)offsetof(Rich, slot), OM_ask_attribute_offset(kRich, kAttSlot));
  EXPECT_EQ((int)offsetof(OM_world_s, object_counts),
            OM_ask_attribute_offset(OM_world_c, kAttObjectCounts));
  // One attribute id, several classes, several records.
  OM_attribute_s* int_values = OM_ask_attribute_p(OM_int_vla_c, kAttValues);
  OM_attribute_s* pointer_values = OM_ask_attribute_p(OM_pointer_vla_c, kAttValues);
  EXPECT_NE(int_values, pointer_values);
  EXPECT_EQ(kAttValues, int_values->id);
  EXPECT_EQ(kAttValues, pointer_values->id);
  EXPECT_EQ(OM_int_type, int_values->type);
  EXPECT_EQ(OM_pointer_type, pointer_values->type);
  // The offset belongs to the pair of class and attribute: the same id gives 8 in one class and 16
  // in the other, so it must not be cached by attribute id alone.
  EXPECT_EQ(8, OM_ask_attribute_offset(OM_int_vla_c, kAttValues));
  EXPECT_EQ(16, OM_ask_attribute_offset(OM_pointer_vla_c, kAttValues));
  EXPECT_EQ(count, OM_ask_attribute_p_ne(kRich, kAttCount));
}

// The lookups check the class first, then the attribute id, then whether the class has the
// attribute, and each row fails at one of these steps. With 91 classes the valid ids are 0 to 90:
// -5 and 91 fail the range check, while 0 and 4 pass it and meet a null table entry.
TEST_F(WorldTest, LookupFailures) {
  struct Row {
    int class_id;
    int attribute_id;
    int code;
    std::string p_text;       // OM_ask_attribute_p
    std::string offset_text;  // OM_ask_attribute_offset
    bool ne_raises;           // OM_ask_attribute_p_ne raises 580039 rather than answering null
  } rows[] = {
      {0, kAttIsa, 580039, "Deleted or invalid class_id 0", "Bad class id 0", true},
      {-5, kAttIsa, 580039, "Deleted or invalid class_id -5", "Bad class id -5", true},
      {4, kAttIsa, 580039, "Deleted or invalid class_id 4", "Bad class id 4", true},
      {kNumberOfClasses, kAttIsa, 580039, "Deleted or invalid class_id 91", "Bad class id 91",
       true},
      {kPlain, 0, 580058, "Deleted or invalid attribute_id 0", "Deleted or invalid attribute_id 0",
       false},
      {kPlain, 4, 580058, "Deleted or invalid attribute_id 4", "Deleted or invalid attribute_id 4",
       false},
      {kPlain, -1, 580058, "Deleted or invalid attribute_id -1",
       "Deleted or invalid attribute_id -1", false},
      {kPlain, kNumberOfAttributeIds, 580058,
       "Deleted or invalid attribute_id " + std::to_string(kNumberOfAttributeIds),
       "Deleted or invalid attribute_id " + std::to_string(kNumberOfAttributeIds), false},
      {OM_world_c, kAttSize, 580001, "Attribute \"size\" not in class \"OM_world\"\n",
       "Attribute \"size\" not in class \"OM_world\"\n", false},
      {kPlain, kAttNext, 580001, "Attribute \"next\" not in class \"fx_plain\"\n",
       "Attribute \"next\" not in class \"fx_plain\"\n", false},
      {kRich, kAttUnused, 580001, "Attribute \"unused\" not in class \"fx_rich\"\n",
       "Attribute \"unused\" not in class \"fx_rich\"\n", false},
      {OM_int_vla_c, kAttFirstIndex, 580001,
       "Attribute \"first_index\" not in class \"OM_int_vla\"\n",
       "Attribute \"first_index\" not in class \"OM_int_vla\"\n", false},
  };
  for (const Row& r : rows) {
    auto got = caught([&] { OM_ask_attribute_p(r.class_id, r.attribute_id); });
    EXPECT_EQ(r.code, got.code) << r.class_id << "/" << r.attribute_id;
    EXPECT_NE(std::string::npos, got.message.find(r.p_text)) << got.message;
    got = caught([&] { OM_ask_attribute_offset(r.class_id, r.attribute_id); });
    EXPECT_EQ(r.code, got.code) << r.class_id << "/" << r.attribute_id;
    EXPECT_NE(std::string::npos, got.message.find(r.offset_text)) << got.message;
    // Reset for each row, so the null check at the end holds both when the call raises before
    // assigning and when it answers null.
    OM_attribute_s* found = nullptr;
    got = caught([&] { found = OM_ask_attribute_p_ne(r.class_id, r.attribute_id); });
    EXPECT_EQ(r.ne_raises ? 580039 : 0, got.code) << r.class_id << "/" << r.attribute_id;
    if (r.ne_raises) {
      // This lookup gets its class from OM__ask_class, as the offset lookup does, so the two share
      // the "Bad class id" wording.
      EXPECT_NE(std::string::npos, got.message.find(r.offset_text)) << got.message;
    }
    EXPECT_EQ(nullptr, found);
  }
}

TEST_F(WorldTest, AnUninitialisedClassIsSearchedThroughItsAttributeLists) {
  OM_class_s* rich = fx_.klass(kRich);
  // Without this flag OM_ask_attribute_p_ne leaves the index alone and walks the class's own
  // attribute list, then its superclass links, depth first.
  rich->state &= ~OM_class_initialised;
  rich->level = 99;  // its index entries are not to be trusted
  EXPECT_EQ(OM_ask_attribute_p(kPlain, kAttCount), OM_ask_attribute_p_ne(kRich, kAttCount));
  EXPECT_EQ(OM_ask_attribute_p(OM_world_c, kAttIsa), OM_ask_attribute_p_ne(kRich, kAttIsa));
  EXPECT_EQ(kAttSlot, OM_ask_attribute_p_ne(kRich, kAttSlot)->id);
  EXPECT_EQ(nullptr, OM_ask_attribute_p_ne(kRich, kAttUnused));
  // OM_ask_attribute_p does not look at the flag and still uses the index. Level 99 lies beyond
  // the level entries, so an attribute the list walk finds is reported as not in the class.
  EXPECT_EQ(580001, caught([] { OM_ask_attribute_p(kRich, kAttCount); }).code);
}

TEST_F(WorldTest, FindAttributeInClass) {
  EXPECT_EQ(kAttSlot, OM__find_attribute_in_class(kRich, kAttSlot, false)->id);
  // With the superclass search off, only the class's own list is read, so an inherited attribute
  // gives null, not an error.
  EXPECT_EQ(nullptr, OM__find_attribute_in_class(kRich, kAttCount, false));
  EXPECT_EQ(OM_ask_attribute_p(kPlain, kAttCount),
            OM__find_attribute_in_class(kRich, kAttCount, true));
  EXPECT_EQ(nullptr, OM__find_attribute_in_class(kRich, kAttUnused, true));
  // A loop of superclass links ends instead of hanging.
  OM_class_link_s* link = fx_.klass(2)->superclass_links;
  // Class 2 is an ancestor of kRich, so this closes a loop. The attribute sought is in none of the
  // lists, so no match ends the search early; the depth grows from 0 until it exceeds the 91
  // classes, and the call at depth 92 raises.
  link->superclass = fx_.klass(kRich);
  EXPECT_EQ(65, caught([] { OM__find_attribute_in_class(kRich, kAttUnused, true); }).code);
  link->superclass = fx_.klass(1);

  // An id past the table skips the deleted-class check, which needs an id in range, and gets the
  // general message from OM__ask_class.
  auto got = caught([] { OM__find_attribute_in_class(kNumberOfClasses, kAttIsa, true); });
  EXPECT_EQ(580039, got.code);
  EXPECT_NE(std::string::npos, got.message.find("Bad class id 91"));
  // The class table mirror points at this same array, so the cleared entry counts at once, with no
  // refresh. Id 89 is still in range, which is what selects the "has been deleted" wording.
  fx_.world->class_index->values[kVariable] = nullptr;
  got = caught([] { OM__find_attribute_in_class(kVariable, kAttIsa, true); });
  EXPECT_EQ(580039, got.code);
  EXPECT_NE(std::string::npos, got.message.find("Class id 89 has been deleted"));
  // OM_ask_attribute_p has one message for both cases, since OM__live_class answers null for a
  // cleared entry and for an id out of range.
  got = caught([] { OM_ask_attribute_p(kVariable, kAttIsa); });
  EXPECT_NE(std::string::npos, got.message.find("Deleted or invalid class_id 89"));
}

}  // namespace
