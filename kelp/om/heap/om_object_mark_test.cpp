// Creation inside an undo mark.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_meta.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/methods/om_descriptor.h"
#include "kelp/om/om.h"
#include "testkit/kelp_test.h"
#include "testkit/om/fixture_world_test.h"
#include "testkit/om/meta_world_test.h"

namespace {

using namespace testkit::om;

using CreateInMarkTest = FixtureWorldTest;

// Compares an object made before the mark, whose flags stay 0, with one made after it, and then
// checks that the undo removes only the second.
TEST_F(CreateInMarkTest, ANewObjectInsideAMarkIsLoggedAndAllocatedThere) {
  OM_object_s* outside = OM_create_object(kPlain);
  EXPECT_EQ(0, outside->om_flags);
  const int before = fx_.world->object_counts->values[kRich];
  const int mark = OM_place_undo_mark();
  OM_object_s* inside = OM_create_object(kRich);
  // Two flag bits, 0x0004 and 0x0008, are both set when an object is created while a mark is open.
  EXPECT_EQ(0x000C, inside->om_flags);
  EXPECT_EQ(before + 1, fx_.world->object_counts->values[kRich]);
  // The descriptor the class took and the instance count roll back with the mark.
  EXPECT_EQ(fx_.plain_descriptor, fx_.klass(kRich)->class_descriptor);
  EXPECT_TRUE(OM_undo(mark));
  EXPECT_EQ(before, fx_.world->object_counts->values[kRich]);
  // The class had no descriptor of its own before the mark, so the undo must bring back null and
  // not the inherited one.
  EXPECT_EQ(nullptr, fx_.klass(kRich)->class_descriptor);
  EXPECT_FALSE(OM_valid_pointer(inside));
  EXPECT_TRUE(OM_valid_pointer(outside));
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(CreateInMarkTest, TheLabelStringMadeInAMarkGoesWithIt) {
  const int strings = fx_.world->object_counts->values[OM_string_c];
  const int mark = OM_place_undo_mark();
  // Creating this object also makes a string for its label from the initial value. After the undo
  // neither may be read, so the test compares the string count instead.
  auto* r = (Rich*)OM_create_object(kRich);
  EXPECT_EQ(0x000C, r->label->om_flags);
  EXPECT_TRUE(OM_undo(mark));
  EXPECT_EQ(strings, fx_.world->object_counts->values[OM_string_c]);
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(CreateInMarkTest, ARollBackRefreshesWhatTheWorldMirrors) {
  const int classes = OM_ask_number_of_classes();
  const int mark = OM_place_undo_mark();
  // The world is logged before it is edited by hand; without that the undo would have no old value
  // to restore.
  OM__log_if_unlogged((OM_object_s*)fx_.world);
  fx_.world->number_of_classes = classes - 1;
  // The edit shows in OM_ask_number_of_classes only after this call. The test does not repeat it
  // after the undo, so the last expectation proves that OM_undo refreshes the mirrors itself.
  OM__refresh_world_mirrors();
  EXPECT_EQ(classes - 1, OM_ask_number_of_classes());
  EXPECT_TRUE(OM_undo(mark));
  EXPECT_EQ(classes, fx_.world->number_of_classes);
  EXPECT_EQ(classes, OM_ask_number_of_classes());
}

TEST_F(CreateInMarkTest, NoRollBackWhileTheWorldIsBeingChecked) {
  const int mark = OM_place_undo_mark();
  OM_object_s* o = OM_create_object(kPlain);
  fx_.world->state |= 1;
  const testkit::Raised r = testkit::raised([&] { OM_undo(mark); });
  // The bit is cleared before the expectations, so the second undo of the same mark can succeed.
  // That also shows the refused call left both the mark and the object in place.
  fx_.world->state &= ~1;
  EXPECT_NE(0, r.code);
  EXPECT_NE(std::string::npos, r.message.find("Can not undo while checking the world")) << r.message;
  EXPECT_TRUE(OM_valid_pointer(o));
  EXPECT_TRUE(OM_undo(mark));
  EXPECT_FALSE(OM_valid_pointer(o));
}

}  // namespace

// ---- Telling the objects of a mark that an undo would take them away ----

namespace {

// The callback is a plain function without a context argument, so it reaches the running test's
// list through this pointer, which must be set before any notification.
std::vector<void*>* told = nullptr;
void on_undo_allocate(void* object) { told->push_back(object); }

class NotifyTest : public testkit::om::MetaWorldTest {
 protected:
  void SetUp() override {
    MetaWorldTest::SetUp();
    told = &told_;
    klass_ = OM_create_class(nullptr, OM_methodic_object_c, "Notified");
    OM_initialise_class(klass_);
  }
  void TearDown() override {
    told = nullptr;
    MetaWorldTest::TearDown();
  }
  // An object whose descriptor is a copy of its class's with the method of slot 77 set.
  OM_object_s* make() {
    auto* o = (OM_methodic_object_s*)OM_create_object(klass_);
    const OM_method_descriptor_s* d = o->om_method_descriptor;
    // The descriptor's size is in bytes, so 640 bytes make 80 slots of 8 bytes. It must cover slot
    // 77, which means at least 624 bytes. The list owns each copy for as long as the fixture
    // lives.
    auto& copy = copies_.emplace_back(d->size / sizeof(void*));
    std::memcpy(copy.data(), d, d->size);
    copy[77] = (void*)&on_undo_allocate;
    // Logging comes before the descriptor is replaced, so that an undo can restore an object made
    // before the mark.
    OM__log_if_unlogged((OM_object_s*)o);
    o->om_method_descriptor = (OM_method_descriptor_s*)copy.data();
    return (OM_object_s*)o;
  }
  int klass_ = 0;
  std::vector<void*> told_;
  std::list<std::vector<void*>> copies_;
};

TEST_F(NotifyTest, EachObjectAllocatedInTheMarkAndStillLiveIsToldOnce) {
  OM_object_s* before = make();
  const int mark = OM_place_undo_mark();
  OM_object_s* a = make();
  OM_object_s* b = make();
  OM_object_s* gone = make();
  // Created and deleted within the same mark, so it must not appear among the objects told.
  OM_delete_object(gone);
  // Newer marks that freed nothing: the objects are still told once, not once per mark.
  OM_place_undo_mark();
  OM_place_undo_mark();
  OM_notify_on_undo_allocate(mark);
  // The order of telling is not part of what is tested, so both lists are sorted before they are
  // compared.
  std::sort(told_.begin(), told_.end());
  std::vector<void*> want{a, b};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, told_);
  EXPECT_EQ(told_.end(), std::find(told_.begin(), told_.end(), (void*)before));
  // A mark already told is left alone.
  told_.clear();
  OM_notify_on_undo_allocate(mark);
  EXPECT_TRUE(told_.empty());
  EXPECT_EQ(580046, testkit::caught([] { OM_notify_on_undo_allocate(9999); }).code);
}

TEST_F(NotifyTest, ANewerMarkThatFreedAnObjectRefusesTheCall) {
  OM_object_s* older = make();
  const int mark = OM_place_undo_mark();
  // Gives the mark an object that could be told, so the empty list at the end shows that the
  // refusal came before any callback.
  make();
  OM_place_undo_mark();
  // The object predates the first mark but is freed under the newer one, and that is what makes
  // the call fail.
  OM_delete_object(older);
  const testkit::Raised r = testkit::caught([&] { OM_notify_on_undo_allocate(mark); });
  EXPECT_EQ(ERROR_code_internal, r.code);
  EXPECT_NE(std::string::npos, r.message.find("Calling OM_notify_on_undo_allocate on bad markpoint"))
      << r.message;
  EXPECT_TRUE(told_.empty());
}

TEST_F(NotifyTest, AnObjectWithoutDescriptorIsLoggedUnderChecking) {
  const int mark = OM_place_undo_mark();
  OM_object_s* bare = make();
  ((OM_methodic_object_s*)bare)->om_method_descriptor = nullptr;
  // Checking is turned on only after the object is made, so it affects the notification and not
  // the creation.
  MACH__checking_level = 1;
  // Remembers where the log ends now, so that only text written by the notification is searched.
  long start = std::ftell(log_);
  OM_notify_on_undo_allocate(mark);
  const std::string log = testkit::text_since(log_, &start);
  char line[200];
  std::snprintf(line, sizeof line,
                "om_alloc.c: object Notified %p has no descriptor, probably class and object both "
                "created in this mark\n",
                (void*)bare);
  EXPECT_NE(std::string::npos, log.find(line)) << log;
  EXPECT_TRUE(told_.empty());
}

}  // namespace
