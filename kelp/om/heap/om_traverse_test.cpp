// Walking the object graph and recovering from stray traversal marks, over the fixture world.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/om.h"
#include "testkit/om/fixture_world_test.h"

namespace {

using testkit::caught;
using namespace testkit::om;

// Tests the graph walk and the mark recovery on small graphs of fixture objects linked through
// their next and owned fields. The callbacks record what they are shown in a struct passed as
// data, so that a test can compare the visiting order, the mark count or the number of live stack
// blocks with what the graph should give. The mark count is global, so tests that set marks by
// hand also set the count, and bring both back to zero either directly or through the code under
// test.
class TraverseTest : public FixtureWorldTest {
 protected:
  Rich* rich() { return (Rich*)OM_create_object(kRich); }
  OM_pointer_vla_s* pointer_vla(int n) {
    const int size = (int)sizeof(OM_pointer_vla_s) + n * (int)sizeof(void*);
    auto* v = (OM_pointer_vla_s*)OM__alloc_in_main_area(size);
    // The first four bytes stay as the allocation left them; the rest is cleared so that elements
    // a test does not set are null and get skipped.
    std::memset((char*)v + 4, 0, (size_t)size - 4);
    v->isa = (int16_t)OM_pointer_vla_c;
    v->number_of_elements = n;
    // This array does not come from OM_create_object, so its instance is counted by hand; the
    // storage check in a later test expects no faults.
    ++fx_.world->object_counts->values[OM_pointer_vla_c];
    return v;
  }
};

// Marks what it is shown and stops at what is already marked, as callers that must not visit
// twice do.
struct Visits {
  std::vector<OM_object_s*> order;
  std::set<OM_object_s*> stop_at;
  bool mark = true;
};

// With marking on, an object already marked answers true before it is recorded, so it appears in
// the order once and a cycle ends. With marking off nothing guards against a cycle, so such tests
// use acyclic graphs.
bool visit(OM_object_s* o, void* data) {
  auto* v = (Visits*)data;
  if (v->mark) {
    if ((o->om_flags & OM__traversal_mark_flag) != 0) return true;
    o->om_flags |= OM__traversal_mark_flag;
    ++OM__number_of_traversal_marks;
  }
  v->order.push_back(o);
  return v->stop_at.count(o) != 0;
}

// Valid only for a visit made with marking on: it lowers the count once for each recorded object.
void unmark(const Visits& v) {
  for (OM_object_s* o : v.order) {
    o->om_flags &= (uint16_t)~OM__traversal_mark_flag;
    --OM__number_of_traversal_marks;
  }
}

TEST_F(TraverseTest, ACycleIsVisitedOnceAndMarksAreCounted) {
  Rich* a = rich();
  Rich* b = rich();
  Rich* c = rich();
  a->next = (OM_object_s*)b;
  b->next = (OM_object_s*)c;
  c->next = (OM_object_s*)a;
  Visits v;
  OM_traverse(a, visit, 0, &v);
  // The pointer from c back to a is shown to the callback too, but a is already marked, so it is
  // neither recorded nor pushed.
  EXPECT_EQ((std::vector<OM_object_s*>{(OM_object_s*)a, (OM_object_s*)b, (OM_object_s*)c}),
            v.order);
  EXPECT_EQ(3, OM__number_of_traversal_marks);
  EXPECT_FALSE(OM_validate_traversal());
  unmark(v);
  EXPECT_TRUE(OM_validate_traversal());
}

TEST_F(TraverseTest, TheCallbacksAnswerStopsTheDescent) {
  Rich* a = rich();
  Rich* b = rich();
  Rich* c = rich();
  a->next = (OM_object_s*)b;
  b->next = (OM_object_s*)c;
  Visits at_start;
  // Without marks the same graph can be walked again without cleaning up in between.
  at_start.mark = false;
  at_start.stop_at = {(OM_object_s*)a};
  OM_traverse(a, visit, 0, &at_start);
  EXPECT_EQ(1u, at_start.order.size());
  Visits at_b;
  at_b.mark = false;
  at_b.stop_at = {(OM_object_s*)b};
  OM_traverse(a, visit, 0, &at_b);
  // The stopping object itself is recorded; only what lies below it, here c, is not reached.
  EXPECT_EQ((std::vector<OM_object_s*>{(OM_object_s*)a, (OM_object_s*)b}), at_b.order);
  // A null start does nothing.
  Visits none;
  OM_traverse(nullptr, visit, 0, &none);
  EXPECT_TRUE(none.order.empty());
}

TEST_F(TraverseTest, DerefFieldsArePushedWithoutTheCallbackAndCanBeExcluded) {
  Rich* a = rich();
  Rich* owned = rich();
  Rich* beyond = rich();
  a->owned = (OM_object_s*)owned;
  owned->next = (OM_object_s*)beyond;
  Visits v;
  v.mark = false;
  OM_traverse(a, visit, 0, &v);
  // The object in the owned field is pushed silently and so is absent from the order, yet its next
  // field is still followed to beyond.
  EXPECT_EQ((std::vector<OM_object_s*>{(OM_object_s*)a, (OM_object_s*)beyond}), v.order);
  Visits excluded;
  excluded.mark = false;
  OM_traverse(a, visit, OM_deref_property, &excluded);
  EXPECT_EQ((std::vector<OM_object_s*>{(OM_object_s*)a}), excluded.order);
  // The subobject property excludes the same field.
  Visits sub;
  sub.mark = false;
  OM_traverse(a, visit, OM_subobject_property, &sub);
  EXPECT_EQ(1u, sub.order.size());
}

TEST_F(TraverseTest, PointerElementsOfAVariableObjectAreVisited) {
  Rich* a = rich();
  OM_pointer_vla_s* vla = pointer_vla(3);
  Rich* x = rich();
  Rich* y = rich();
  vla->values[0] = x;
  vla->values[2] = y;
  a->owned = (OM_object_s*)vla;
  Visits v;
  v.mark = false;
  OM_traverse(a, visit, 0, &v);
  // The array hangs on a deref field and is not recorded itself. Its null element 1 is skipped,
  // and the others come in index order.
  EXPECT_EQ((std::vector<OM_object_s*>{(OM_object_s*)a, (OM_object_s*)x, (OM_object_s*)y}),
            v.order);
  // The elements' own properties are those of the variable attribute.
  Visits excluded;
  excluded.mark = false;
  OM_traverse(vla, visit, 0x2000000, &excluded);
  EXPECT_EQ(1u, excluded.order.size());
  EXPECT_EQ(0, OM_check_storage());
}

// Counts the transient blocks alive while the walk runs.
struct BlockWatch {
  uint64_t most = 0;
  int seen = 0;
};

bool watch_blocks(OM_object_s*, void* data) {
  auto* w = (BlockWatch*)data;
  SM_statistics_s s;
  SM_ask_area_statistics(SM_transient_area, &s);
  // Allocations less frees gives the blocks alive at this moment; the answer is false so that all
  // objects get pushed.
  w->most = std::max<uint64_t>(w->most, s.transient_allocs - s.transient_frees);
  ++w->seen;
  return false;
}

TEST_F(TraverseTest, MoreThan4096PendingObjectsTakeASecondBlockAndAllAreFreed) {
  constexpr int n = 5000;
  OM_pointer_vla_s* vla = pointer_vla(n);
  for (int i = 0; i < n; ++i) vla->values[i] = OM_create_object(kPlain);
  SM_statistics_s before;
  SM_ask_area_statistics(SM_transient_area, &before);
  BlockWatch w;
  OM_traverse(vla, watch_blocks, 0, &w);
  // The array itself is the extra call. Once it is popped, its 5000 elements fill the first block
  // with 4096 entries and put 904 in the second.
  EXPECT_EQ(n + 1, w.seen);
  EXPECT_EQ(before.transient_allocs - before.transient_frees + 2, w.most);
  SM_statistics_s after;
  SM_ask_area_statistics(SM_transient_area, &after);
  EXPECT_EQ(before.transient_allocs - before.transient_frees,
            after.transient_allocs - after.transient_frees);
  // Two allocations in total show that popping back into the first block costs no further one.
  EXPECT_EQ(before.transient_allocs + 2, after.transient_allocs);
}

bool raise_at_third(OM_object_s*, void* data) {
  // The start is call 1 and element 0 is call 2, so element 1 raises while the stack already holds
  // a block, which unwinding must free.
  if (++*(int*)data == 3) ERROR_raise(ERROR_line, 1234, "callback failed");
  return false;
}

TEST_F(TraverseTest, AFailingCallbackLeavesNoBlockBehind) {
  OM_pointer_vla_s* vla = pointer_vla(5);
  for (int i = 0; i < 5; ++i) vla->values[i] = OM_create_object(kPlain);
  SM_statistics_s before;
  SM_ask_area_statistics(SM_transient_area, &before);
  int calls = 0;
  EXPECT_EQ(1234, caught([&] { OM_traverse(vla, raise_at_third, 0, &calls); }).code);
  SM_statistics_s after;
  SM_ask_area_statistics(SM_transient_area, &after);
  EXPECT_EQ(before.transient_allocs - before.transient_frees,
            after.transient_allocs - after.transient_frees);
}

TEST_F(TraverseTest, ABadStartRaises580015) {
  int on_stack = 0;
  Rich* freed = rich();
  OM__free(freed, (int)sizeof(Rich), false);
  OM_object_s* abstract = OM_create_object(kPlain);
  // The object stays allocated and only its class id is changed, so the pointer must be refused
  // for its class. The real id is put back at the end.
  abstract->isa = 2;
  for (void* bad : {(void*)&on_stack, (void*)freed, (void*)abstract}) {
    Visits v;
    auto r = caught([&] { OM_traverse(bad, visit, 0, &v); });
    EXPECT_EQ(580015, r.code);
    char text[64];
    std::snprintf(text, sizeof text, "Bad pointer &%p given to OM_traverse", bad);
    EXPECT_NE(std::string::npos, r.message.find(text)) << r.message;
    // The start is checked before the callback runs, so nothing is recorded.
    EXPECT_TRUE(v.order.empty());
  }
  abstract->isa = (int16_t)kPlain;
}

TEST_F(TraverseTest, ABadPointerInAFieldIsAnInternalErrorUnderChecking) {
  // Pointers in fields are checked only at a level above 0.
  MACH__checking_level = 1;
  Rich* a = rich();
  long on_stack[4] = {};
  a->next = (OM_object_s*)on_stack;
  Visits v;
  v.mark = false;
  auto r = caught([&] { OM_traverse(a, visit, 0, &v); });
  EXPECT_EQ(65, r.code);
  char text[96];
  std::snprintf(text, sizeof text, "Bad pointer &%p found in object &%p during traversal",
                (void*)on_stack, (void*)a);
  EXPECT_NE(std::string::npos, r.message.find(text)) << r.message;
  // The object holding the bad pointer is printed to the log before the error is raised.
  std::snprintf(text, sizeof text, "Object &%p is an instance of fx_rich\n", (void*)a);
  EXPECT_NE(std::string::npos, testkit::stream_text(log_).find(text));
}

TEST_F(TraverseTest, RecoveryClearsEveryMark) {
  std::vector<Rich*> objects;
  for (int i = 0; i < 5; ++i) objects.push_back(rich());
  for (int i : {0, 2, 4}) {
    objects[i]->om_flags |= OM__traversal_mark_flag;
    ++OM__number_of_traversal_marks;
  }
  OM_recover_from_traversal_fail(false);
  // Three counted and three found leaves nothing over, so the call returns without raising even
  // though note is false.
  EXPECT_TRUE(OM_validate_traversal());
  for (Rich* o : objects) EXPECT_EQ(0, o->om_flags & OM__traversal_mark_flag);
  EXPECT_NE(std::string::npos,
            testkit::stream_text(log_).find(
                "**** OM_recover_from_traversal_fail clearing 3 outstanding marks by brute force\n"));
}

TEST_F(TraverseTest, MarksTheWalkCannotFindAreNotedOrRaised) {
  for (bool note : {true, false}) {
    Rich* o = rich();
    o->om_flags |= OM__traversal_mark_flag;
    // One real mark against a count of 3: the walk clears that one and 2 remain to be reported.
    OM__number_of_traversal_marks = 3;
    auto r = caught([&] { OM_recover_from_traversal_fail(note); });
    // Code 0 means nothing was raised; the count and the flag are cleared on both paths.
    EXPECT_EQ(note ? 0 : 580504, r.code);
    EXPECT_EQ(0, OM__number_of_traversal_marks);
    EXPECT_EQ(0, o->om_flags & OM__traversal_mark_flag);
    const std::string text = "resetting 2 outstanding marks, data may be corrupt";
    if (note)
      EXPECT_NE(std::string::npos, testkit::stream_text(log_).find(text));
    else
      EXPECT_NE(std::string::npos, r.message.find(text));
  }
}

TEST_F(TraverseTest, FreeingAMarkedObjectLowersTheCount) {
  Rich* o = rich();
  o->om_flags |= OM__traversal_mark_flag;
  OM__number_of_traversal_marks = 1;
  OM__free(o, (int)sizeof(Rich), false);
  EXPECT_TRUE(OM_validate_traversal());
  // The heap's end forgets marks with the objects.
  Rich* p = rich();
  p->om_flags |= OM__traversal_mark_flag;
  OM__number_of_traversal_marks = 1;
  OM__shutdown_heap();
  EXPECT_TRUE(OM_validate_traversal());
  EXPECT_EQ(nullptr, OM_ask_world());
}

using TraverseDeathTest = TraverseTest;

TEST_F(TraverseDeathTest, AWalkThatFailsDuringRecoveryCollapses) {
  // In this style the child process runs the test again from its start instead of continuing from
  // a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Rich* o = rich();
  o->om_flags |= OM__traversal_mark_flag;
  OM__number_of_traversal_marks = 1;
  o->isa = 4;  // a class id without a record: the walk cannot size the object
  EXPECT_EXIT(OM_recover_from_traversal_fail(true), testing::ExitedWithCode(1), "");
  // The collapse happens in the child, so the parent still has the altered object and the mark,
  // and must restore both itself.
  o->isa = (int16_t)kRich;
  o->om_flags &= (uint16_t)~OM__traversal_mark_flag;
  OM__number_of_traversal_marks = 0;
}

}  // namespace
