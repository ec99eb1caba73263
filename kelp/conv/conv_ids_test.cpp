// Converter ids: class and attribute ids counted down, the class table, the attribute map with
// its offsets, and undo of all of them.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kelp/conv/conv.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/undo/undo.h"
#include "testkit/om/fixture_world_test.h"

namespace {

using testkit::caught;
using namespace testkit::om;

// Starts the undo module on top of the fixture world, because handing out ids saves the bytes it
// changes and registers undo handlers for the blocks it takes.
class ConvIdsTest : public FixtureWorldTest {
 protected:
  void SetUp() override {
    FixtureWorldTest::SetUp();
    UNDO_init_module();
  }
  // The reverse of SetUp: undo ends while the base fixture is still up.
  void TearDown() override {
    UNDO_exit_module();
    FixtureWorldTest::TearDown();
  }
  // The id is left for CONV_allocate_class_id to write. The name matters too, since the refusal
  // messages quote it.
  OM_class_s* old_class(const char* name) {
    auto* c = (OM_class_s*)OM_create_object(OM_class_c);
    c->name = OM_create_string(name);
    c->level = -1;
    return c;
  }
  // The id picks the path in CONV_allocate_attribute: 0 takes a new id from the counter, while any
  // other value is kept if it lies above the counter and refused if not.
  OM_attribute_s* old_attribute(const char* name, int id = 0) {
    auto* a = (OM_attribute_s*)OM_create_object(OM_attribute_c);
    a->name = OM_create_string(name);
    a->id = id;
    return a;
  }
};

TEST_F(ConvIdsTest, ClassIdsCountDownFromMinusFive) {
  // The smallest id is the counter plus 1. With nothing handed out the counter is -5, so the
  // answer is -4, which is not itself a valid id.
  EXPECT_EQ(-4, CONV_ask_min_class_id());
  for (int id : {-1, -4, -5, 0, 5}) EXPECT_FALSE(CONV_valid_class_id(id)) << id;
  OM_class_s* a = old_class("old_a");
  OM_class_s* b = old_class("old_b");
  EXPECT_EQ(-5, CONV_allocate_class_id(a));
  EXPECT_EQ(-6, CONV_allocate_class_id(b));
  EXPECT_EQ(-5, a->id);
  EXPECT_EQ(-6, b->id);
  EXPECT_EQ(-6, CONV_ask_min_class_id());
  // Two allocations leave the counter at -7, and a valid id must lie strictly between it and -4,
  // so just -5 and -6 pass.
  const struct {
    int id;
    bool valid;
  } rows[] = {{-4, false}, {-5, true}, {-6, true}, {-7, false}, {-1, false}, {INT32_MIN, false}};
  for (const auto& r : rows) EXPECT_EQ(r.valid, CONV_valid_class_id(r.id)) << r.id;
  EXPECT_EQ(a, CONV_ask_class_p(-5));
  EXPECT_EQ(b, CONV_ask_class_p(-6));
  // Current ids answer from the world's class table.
  EXPECT_EQ(fx_.klass(kPlain), CONV_ask_class_p(kPlain));
}

TEST_F(ConvIdsTest, ClassIdsNotHandedOutAreRefused) {
  CONV_allocate_class_id(old_class("old_a"));
  // One code covers two refusals. Ids of -5 and below are checked against the counter, now -6,
  // before they index the converter's table; the others are looked up among the world's live
  // classes and get the "Bad class id" text.
  const struct {
    int id;
    const char* message;
  } rows[] = {
      {-6, "class_id -6 was not allocated by the CONV module"},
      {INT32_MIN, "class_id -2147483648 was not allocated by the CONV module"},
      {-1, "Bad class id -1"},
      {-4, "Bad class id -4"},
      {kNumberOfClasses, "Bad class id 91"},
      {8, "Bad class id 8"},  // a hole in the fixture's class table
  };
  for (const auto& r : rows) {
    const testkit::Raised got = caught([&] { CONV_ask_class_p(r.id); });
    EXPECT_EQ(580039, got.code) << r.id;
    EXPECT_NE(std::string::npos, got.message.find(r.message)) << got.message;
  }
}

TEST_F(ConvIdsTest, TheClassTableGrowsPastItsFirstSize) {
  std::vector<OM_class_s*> made;
  // The table starts with 128 entries and doubles when an index reaches its capacity. Index 128
  // (id -133) makes it 256 and index 256 (id -261) makes it 512, so 300 classes cross two growths.
  for (int i = 0; i < 300; ++i) {
    made.push_back(old_class(("old_" + std::to_string(i)).c_str()));
    EXPECT_EQ(-5 - i, CONV_allocate_class_id(made.back()));
  }
  // Read back only after the last growth, so the early entries must have survived being copied
  // twice.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(made[i], CONV_ask_class_p(-5 - i)) << i;
  EXPECT_EQ(-304, CONV_ask_min_class_id());
}

TEST_F(ConvIdsTest, AttributeIdsCountDownFromMinusOneAndAreFoundByClass) {
  const int a_class = CONV_allocate_class_id(old_class("old_a"));
  const int b_class = CONV_allocate_class_id(old_class("old_b"));
  OM_attribute_s* x = old_attribute("x");
  OM_attribute_s* y = old_attribute("y");
  OM_attribute_s* count = old_attribute("count", kAttCount);  // keeps its current id
  // x and y arrive with id 0 and take -1 and -2 from the counter. The positive id of count passes
  // the check against the counter and leaves it where it was.
  CONV_allocate_attribute(a_class, x);
  CONV_allocate_attribute(a_class, y);
  CONV_allocate_attribute(a_class, count);
  EXPECT_EQ(-1, x->id);
  EXPECT_EQ(-2, y->id);
  EXPECT_EQ(kAttCount, count->id);
  // The same attribute in a second class keeps its id and gets an entry of its own.
  CONV_allocate_attribute(b_class, x);
  EXPECT_EQ(-1, x->id);
  EXPECT_EQ(x, CONV_ask_attribute_p(a_class, -1));
  EXPECT_EQ(y, CONV_ask_attribute_p(a_class, -2));
  EXPECT_EQ(count, CONV_ask_attribute_p(a_class, kAttCount));
  EXPECT_EQ(x, CONV_ask_attribute_p(b_class, -1));
  // Entering a pair again replaces its record.
  OM_attribute_s* x2 = old_attribute("x", -1);
  // x2 already carries -1, so the counter stays put. The pair (b_class, -1) has an entry, and just
  // its record pointer changes; a_class has a separate entry and still answers x.
  CONV_allocate_attribute(b_class, x2);
  EXPECT_EQ(x2, CONV_ask_attribute_p(b_class, -1));
  EXPECT_EQ(x, CONV_ask_attribute_p(a_class, -1));
  // Current classes answer through the attribute index.
  EXPECT_EQ(OM_ask_attribute_p(kPlain, kAttCount), CONV_ask_attribute_p(kPlain, kAttCount));
}

TEST_F(ConvIdsTest, AttributeErrorsNameWhatIsMissing) {
  const int a_class = CONV_allocate_class_id(old_class("old_a"));
  const int b_class = CONV_allocate_class_id(old_class("old_b"));
  OM_attribute_s* x = old_attribute("x");
  OM_attribute_s* y = old_attribute("y");
  CONV_allocate_attribute(a_class, x);
  CONV_allocate_attribute(a_class, y);
  // The counters now stand at -7 for classes and -3 for attributes. Attribute -3 therefore fails
  // against the counter (780002), while -2 was handed out but never entered for b_class (780001).
  // The message can still name it y, because the name is taken from any entry with that id. Class
  // -9 is neither a converter id nor between -4 and -1, so the question passes on to
  // OM_ask_attribute_p, which words its own refusal.
  const struct {
    const char* what;
    std::function<void()> call;
    int code;
    const char* message;
  } rows[] = {
      {"not handed out", [&] { CONV_ask_attribute_p(a_class, -3); }, 780002,
       "Attribute-id -3 less than smallest allocated id -2"},
      {"not in the class", [&] { CONV_ask_attribute_p(b_class, -2); }, 780001,
       "Attribute_id -2 (y) not found in class -6 (old_b)"},
      {"current id not in the class", [&] { CONV_ask_attribute_p(b_class, kAttCount); }, 780001,
       "Attribute_id 122 (count) not found in class -6 (old_b)"},
      {"offset of a pair not entered", [&] { CONV_ask_attribute_offset(b_class, -1); }, 780001,
       "Attribute_id -1 (x) not found in class -6 (old_b)"},
      {"offset of a current class", [&] { CONV_set_attribute_offset(kPlain, kAttCount, 8); },
       580039, "class_id 88 was not allocated by the CONV module"},
      {"offset of an id not handed out", [&] { CONV_ask_attribute_offset(-7, -1); }, 580039,
       "class_id -7 was not allocated by the CONV module"},
      {"an id between -1 and -4", [&] { CONV_ask_attribute_p(-3, -1); }, ERROR_code_internal,
       "Bad class_id -3 when asking for attribute id x (-1)"},
      {"a class id beyond the counter", [&] { CONV_ask_attribute_p(-9, -1); }, 580039,
       "Deleted or invalid class_id -9"},
  };
  for (const auto& r : rows) {
    const testkit::Raised got = caught(r.call);
    EXPECT_EQ(r.code, got.code) << r.what;
    EXPECT_NE(std::string::npos, got.message.find(r.message)) << r.what << ": " << got.message;
  }
  // An attribute that claims an id the converter never gave is refused before any change.
  OM_attribute_s* stray = old_attribute("stray", -3);
  const testkit::Raised got = caught([&] { CONV_allocate_attribute(a_class, stray); });
  EXPECT_EQ(780002, got.code);
  EXPECT_NE(std::string::npos, got.message.find("Bad attribute-id -3, smallest allocated id -2"))
      << got.message;
  EXPECT_EQ(-3, stray->id);
  // The refused call left the counter at -3, so the next attribute without an id receives that
  // very number.
  OM_attribute_s* next = old_attribute("next");
  CONV_allocate_attribute(a_class, next);
  EXPECT_EQ(-3, next->id);
}

TEST_F(ConvIdsTest, OffsetsStartUnsetAndKeepWhatIsSet) {
  const int a_class = CONV_allocate_class_id(old_class("old_a"));
  OM_attribute_s* x = old_attribute("x");
  CONV_allocate_attribute(a_class, x);
  // A new entry carries -1 until an offset is set.
  EXPECT_EQ(-1, CONV_ask_attribute_offset(a_class, -1));
  CONV_set_attribute_offset(a_class, -1, 24);
  EXPECT_EQ(24, CONV_ask_attribute_offset(a_class, -1));
}

// Everything made under a markpoint goes back with it: counters, the table (grown past its
// first size), the map's entries and the offsets; the blocks they took are given back.
TEST_F(ConvIdsTest, AnUndoRestoresCountersTableAndMap) {
  const int kept_class = CONV_allocate_class_id(old_class("kept"));
  OM_attribute_s* kept = old_attribute("kept");
  CONV_allocate_attribute(kept_class, kept);
  CONV_set_attribute_offset(kept_class, -1, 8);
  // Counted once the first table, the bucket array and one entry exist, so that only blocks taken
  // after the markpoint can make a difference.
  const uint64_t blocks = testkit::live_blocks(SM_persistent_area);
  // Two marks are needed: the ids written into class and attribute objects are logged by OM, while
  // the counters, table and map are saved through UNDO.
  const int om_mark = OM_place_undo_mark();
  const int markpoint = UNDO_set_markpoint();

  // These take indexes 1 to 200, so the table of 128 is replaced once, by one of 256.
  for (int i = 0; i < 200; ++i) CONV_allocate_class_id(old_class("old"));
  for (int i = 0; i < 50; ++i) CONV_allocate_attribute(kept_class, old_attribute("a"));
  CONV_set_attribute_offset(kept_class, -1, 16);
  EXPECT_EQ(-205, CONV_ask_min_class_id());

  void* (*function)(void) = nullptr;
  void* reason = nullptr;
  ASSERT_EQ(0, UNDO_to_markpoint(markpoint, &function, &reason));
  ASSERT_TRUE(OM_undo(om_mark));
  EXPECT_EQ(-5, CONV_ask_min_class_id());
  EXPECT_TRUE(CONV_valid_class_id(kept_class));
  EXPECT_FALSE(CONV_valid_class_id(-6));
  EXPECT_EQ(8, CONV_ask_attribute_offset(kept_class, -1));
  // The attribute counter is back at -2, and an id equal to the counter counts as not handed out.
  EXPECT_EQ(780002, caught([&] { CONV_ask_attribute_p(kept_class, -2); }).code);
  // The larger table, the record of its growth and the 50 map entries must all have been freed for
  // the counts to agree.
  EXPECT_EQ(blocks, testkit::live_blocks(SM_persistent_area));
  // The ids are handed out again from where they stood.
  OM_class_s* again = old_class("again");
  EXPECT_EQ(-6, CONV_allocate_class_id(again));
  EXPECT_EQ(again, CONV_ask_class_p(-6));
  OM_attribute_s* next = old_attribute("next");
  CONV_allocate_attribute(kept_class, next);
  EXPECT_EQ(-2, next->id);
}

// Forgetting the markpoint keeps everything and gives back the table that growing replaced.
TEST_F(ConvIdsTest, ForgettingTheMarkpointKeepsTheIds) {
  CONV_allocate_class_id(old_class("first"));
  const int markpoint = UNDO_set_markpoint();
  const uint64_t blocks = testkit::live_blocks(SM_persistent_area);
  std::vector<OM_class_s*> made;
  for (int i = 0; i < 200; ++i) {
    made.push_back(old_class("old"));
    CONV_allocate_class_id(made.back());
  }
  // Until this call the old table is kept beside the new one, as an undo would need it again.
  ASSERT_EQ(0, UNDO_forget_markpoint(markpoint));
  EXPECT_EQ(-205, CONV_ask_min_class_id());
  // The first class holds -5, so made[0] has -6.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(made[i], CONV_ask_class_p(-6 - i));
  // The one table of 256 entries replaced the one of 128.
  EXPECT_EQ(blocks, testkit::live_blocks(SM_persistent_area));
}

}  // namespace
