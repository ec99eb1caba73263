// The registry of the checkers that classes add to the consistency checks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelp/om/check/om_check_private.h"
#include "kelp/sm/sm.h"
#include "testkit/om/fixture_world_test.h"

namespace {

using testkit::caught;
using testkit::om::kNumberOfClasses;
using testkit::om::kPlain;
using testkit::om::kRich;
using testkit::om::kVariable;

// The registry only stores these functions and the tests never call them; they serve as two
// addresses to tell apart.
OM_check_status_t checker_a(OM_object_s*, OM_check_control_s*, void*) { return 0; }
OM_check_status_t checker_b(OM_object_s*, OM_check_control_s*, void*) { return 1; }

// Leaves out the link to the next record, so that two lists compare equal by function, data and
// order.
struct Entry {
  OM_class_checker_fn_t fn;
  void* data;
  bool operator==(const Entry&) const = default;
};

// Follows the list from its head. A null head gives an empty vector, so a class with no checkers
// and an id outside the table look alike here.
std::vector<Entry> checkers_of(int class_id) {
  std::vector<Entry> out;
  for (const OM__class_checker_s* c = OM__ask_class_checkers(class_id); c != nullptr; c = c->next)
    out.push_back({c->fn, c->data});
  return out;
}

class ClassCheckerTest : public testkit::om::FixtureWorldTest {
 protected:
  // The registry outlives a single test, so it is emptied before the fixture is taken down. After
  // a test that has already freed it, this call finds no table and frees nothing.
  void TearDown() override {
    OM__free_class_checkers();
    FixtureWorldTest::TearDown();
  }
};

TEST_F(ClassCheckerTest, CheckersAreKeptPerClassInTheOrderAdded) {
  int one = 1, two = 2;
  // The first call grows the table to the world's number of classes, so the later calls only
  // append to a list.
  OM_add_class_checker(kPlain, checker_a, &one);
  OM_add_class_checker(kRich, checker_b, nullptr);
  OM_add_class_checker(kPlain, checker_b, &two);
  OM_add_class_checker(kPlain, checker_a, &two);  // the same function again is a second entry
  static_assert(kRich == kNumberOfClasses - 1);  // the highest id the world has
  OM_add_class_checker(kRich, checker_a, nullptr);
  // The lowest id that is accepted, since 0 is refused.
  OM_add_class_checker(1, checker_b, nullptr);

  EXPECT_EQ((std::vector<Entry>{{checker_a, &one}, {checker_b, &two}, {checker_a, &two}}),
            checkers_of(kPlain));
  EXPECT_EQ((std::vector<Entry>{{checker_b, nullptr}, {checker_a, nullptr}}), checkers_of(kRich));
  EXPECT_EQ((std::vector<Entry>{{checker_b, nullptr}}), checkers_of(1));
  // This id lies inside the table but its list is empty; the next two fall outside the table and
  // are answered by the bounds test.
  EXPECT_TRUE(checkers_of(kVariable).empty());
  EXPECT_TRUE(checkers_of(kNumberOfClasses).empty());
  EXPECT_TRUE(checkers_of(-1).empty());
}

TEST_F(ClassCheckerTest, AnIdOutsideTheWorldIsAnInternalErrorAndAddsNothing) {
  const uint64_t before = testkit::live_blocks(SM_persistent_area);
  // Covers both edges: 0 is just below the first valid id and kNumberOfClasses just above the
  // last.
  for (int id : {0, -1, -5, (int)kNumberOfClasses, 100000}) {
    const auto got = caught([&] { OM_add_class_checker(id, checker_a, nullptr); });
    EXPECT_EQ(65, got.code) << id;
    EXPECT_NE(std::string::npos,
              got.message.find("Bad class id " + std::to_string(id) +
                               " passed to OM_add_class_checker"))
        << got.message;
  }
  // The id is tested before either allocation, so a refused call takes no storage.
  EXPECT_EQ(before, testkit::live_blocks(SM_persistent_area));
}

TEST_F(ClassCheckerTest, FreeingReleasesEveryRecordAndTheTable) {
  // Six records and one table are allocated below, and the count must come back to this value once
  // they are freed.
  const uint64_t before = testkit::live_blocks(SM_persistent_area);
  for (int i = 0; i < 5; ++i) OM_add_class_checker(kPlain, checker_a, nullptr);
  OM_add_class_checker(kRich, checker_b, nullptr);
  EXPECT_GT(testkit::live_blocks(SM_persistent_area), before);
  OM__free_class_checkers();
  EXPECT_EQ(before, testkit::live_blocks(SM_persistent_area));
  // The table length is 0 again, so the lookup returns null without reading the table.
  EXPECT_TRUE(checkers_of(kPlain).empty());
  // and the registry starts again.
  OM_add_class_checker(kRich, checker_a, nullptr);
  // The checker_b added for this class before the release must not reappear.
  EXPECT_EQ((std::vector<Entry>{{checker_a, nullptr}}), checkers_of(kRich));
}

using ClassCheckerWithoutWorldTest = testkit::LoggedStorageTest;

TEST_F(ClassCheckerWithoutWorldTest, BeforeTheWorldExistsEveryIdIsRefused) {
  // Id 1 is the lowest that can be valid, so its refusal shows that the bounds test lets no id
  // through yet.
  EXPECT_EQ(65, caught([] { OM_add_class_checker(1, checker_a, nullptr); }).code);
  EXPECT_EQ(nullptr, OM__ask_class_checkers(1));
}

}  // namespace
