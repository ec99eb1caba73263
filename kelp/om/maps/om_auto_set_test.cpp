// The automatic sets: the registries and the one tag-event callback of each class, the events
// that keep both kinds of set up to date, and the tag interface of OM_auto_set against a
// std::set.

#include "kelp/om/maps/om_auto_set.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kelp/bpm/bpm.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_access.h"
#include "kelp/om/heap/om_delete.h"
#include "kelp/om/maps/om_basic_schema.h"
#include "kelp/om/maps/om_map_test_util.h"
#include "kelp/om/maps/om_tag_set_class.h"
#include "kelp/om/methods/om_methodic_private.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/tag/tag_private.h"
#include "kelp/undo/undo.h"
#include "testkit/kelp_test.h"

namespace {

using om_map_test::MapTest;

class AutoSetTest : public MapTest {
 protected:
  void SetUp() override {
    MapTest::SetUp();
    BPM_init_module();
  }
  void TearDown() override {
    MACH__checking_level = 0;
    BPM_exit_module();
    MapTest::TearDown();
  }

  // The calls each kind of automatic set answers, by tag.
  struct Kind {
    const char* name;
    int* class_id;
    std::function<void*(const void*)> make;
    std::function<bool(void*, unsigned)> insert;
    std::function<bool(void*, unsigned)> contains;
    std::function<std::set<unsigned>(void*)> members;
  };
  static std::vector<Kind> kinds() {
    auto tag_slot = [](void* s, int n) {
      return kelp::om::slot_as<bool (*)(void*, unsigned)>(OM__public_slot(s, n));
    };
    return {
        {"OM_tag_auto_set", &OM_tag_auto_set_c,
         [](const void* near) { return (void*)OM__create_tag_auto_set_object(near); },
         [=](void* s, unsigned t) { return tag_slot(s, OM_tag_set_insert_tag_slot)(s, t); },
         [=](void* s, unsigned t) { return tag_slot(s, OM_tag_set_contains_tag_slot)(s, t); },
         [](void* s) {
           std::set<unsigned> out;
           auto next = kelp::om::slot_as<unsigned (*)(void*, unsigned)>(
               OM__public_slot(s, OM_tag_set_next_member_tag_slot));
           for (unsigned t = next(s, 0); t != 0; t = next(s, t)) out.insert(t);
           return out;
         }},
        {"OM_auto_set", &OM_auto_set_c,
         [](const void* near) { return (void*)OM_create_auto_set(near); },
         [](void* s, unsigned t) { return OM_insert_into_auto_set((OM_auto_set_s*)s, t); },
         [](void* s, unsigned t) { return OM_is_member_of_auto_set((OM_auto_set_s*)s, t); },
         [](void* s) {
           std::set<unsigned> out;
           for (unsigned t = OM_next_member_of_auto_set((OM_auto_set_s*)s, 0); t != 0;
                t = OM_next_member_of_auto_set((OM_auto_set_s*)s, t))
             out.insert(t);
           return out;
         }},
    };
  }
  static bool pending(void* s) { return OM_ask_logical(s, ATT_replace_pendi__OM_BASIC7452); }
  static bool registered(int class_id, void* s) {
    OM_set_s* all = OM__ask_auto_set_registry(class_id);
    return all != nullptr && OM_is_member_of_set(all, (OM_object_s*)s);
  }
};

// Deletion, replacement by another object, and replacement by none, on two sets of each kind
// at once; tags outside the sets and tags without objects change nothing.
TEST_F(AutoSetTest, TagEventsKeepEveryRegisteredSetUpToDate) {
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    void* a = k.make(root_);
    void* b = k.make(root_);
    EXPECT_EQ(*k.class_id, ((OM_object_s*)a)->isa);
    EXPECT_TRUE(registered(*k.class_id, a));
    EXPECT_TRUE(registered(*k.class_id, b));
    EXPECT_FALSE(pending(a));
    std::vector<OM_object_s*> o = things(5);
    std::vector<unsigned> t;
    for (OM_object_s* x : o) t.push_back(OM_ask_object_tag(x));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(k.insert(a, t[(size_t)i]));
    ASSERT_TRUE(k.insert(b, t[0]));
    ASSERT_TRUE(k.insert(b, t[1]));

    // A deleted object's tag leaves every set; a tag in no set changes nothing.
    OM_delete_object(o[0]);
    OM_delete_object(o[4]);
    EXPECT_EQ((std::set<unsigned>{t[1], t[2], t[3]}), k.members(a));
    EXPECT_EQ((std::set<unsigned>{t[1]}), k.members(b));

    // A replacement keeps the tag, now for its new object, which takes the tag over.
    OM_object_s* replacement = thing();
    OM_replace_object_tag(o[1], replacement);
    ASSERT_EQ(t[1], OM_ask_object_tag(replacement));
    EXPECT_TRUE(k.contains(a, t[1]));
    EXPECT_TRUE(k.contains(b, t[1]));
    EXPECT_FALSE(pending(a));
    EXPECT_FALSE(pending(b));

    // A replacement that leaves no object takes the tag out.
    TAG_replace_tag_pointer(t[2], nullptr);
    EXPECT_EQ((std::set<unsigned>{t[1], t[3]}), k.members(a));
    EXPECT_FALSE(pending(a));

    // Events for a tag without an object are passed by; so are events not about deletion or
    // replacement.
    TAG_before_replace_pointer(t[2]);
    TAG_after_replace_pointer(t[2]);
    TAG__raise_event(TAG_EVENT_DELETED, t[2]);
    TAG__raise_event(TAG_EVENT_CREATED, t[3]);
    TAG__raise_event(TAG_EVENT_DELETE_UNDONE, t[3]);
    EXPECT_EQ((std::set<unsigned>{t[1], t[3]}), k.members(a));
    EXPECT_EQ((std::set<unsigned>{t[1]}), k.members(b));
  }
}

// The registry is made on the first set of a class, undone with the marks it was made in (the
// object manager's and the system's, which restores the module's record of it), and made again
// after; the class's callback is registered once for all of it. A second callback
// would see the before-replace event after the first had set the pending flag, which checking
// refuses.
TEST_F(AutoSetTest, OneCallbackPerClassAndRegistriesUndoneWithTheirMark) {
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(nullptr, OM__ask_auto_set_registry(*k.class_id));
    const int mark = OM_place_undo_mark();
    const int markpoint = UNDO_set_markpoint();
    void* first = k.make(root_);
    ASSERT_NE(nullptr, OM__ask_auto_set_registry(*k.class_id));
    const int callback = OM__ask_auto_set_event_cb(*k.class_id);
    EXPECT_GT(callback, 0);
    k.make(root_);
    EXPECT_EQ(callback, OM__ask_auto_set_event_cb(*k.class_id));
    (void)first;
    ASSERT_EQ(0, UNDO_to_markpoint(markpoint, nullptr, nullptr));
    ASSERT_TRUE(OM_undo(mark));
    EXPECT_EQ(nullptr, OM__ask_auto_set_registry(*k.class_id));
    EXPECT_EQ(callback, OM__ask_auto_set_event_cb(*k.class_id));

    void* again = k.make(root_);
    EXPECT_TRUE(registered(*k.class_id, again));
    EXPECT_EQ(callback, OM__ask_auto_set_event_cb(*k.class_id));
    OM_object_s* member = thing();
    const unsigned tag = OM_ask_object_tag(member);
    ASSERT_TRUE(k.insert(again, tag));
    MACH__checking_level = 1;
    TAG_replace_tag_pointer(tag, thing());
    MACH__checking_level = 0;
    EXPECT_TRUE(k.contains(again, tag));
  }
}

// A set that is deleted or unloaded leaves its registry, and events after it touch nothing of
// it (the sanitizers watch the unloaded one).
TEST_F(AutoSetTest, DeletedAndUnloadedSetsLeaveTheRegistry) {
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    OM_object_s* member = thing();
    const unsigned tag = OM_ask_object_tag(member);
    void* deleted = k.make(root_);
    void* unloaded = k.make(root_);
    void* kept = k.make(root_);
    for (void* s : {deleted, unloaded, kept}) ASSERT_TRUE(k.insert(s, tag));
    OM_delete_object(deleted);
    OM_unload_object(unloaded);
    OM_set_s* all = OM__ask_auto_set_registry(*k.class_id);
    ASSERT_NE(nullptr, all);
    EXPECT_EQ(1, OM_sizeof_set(all));
    EXPECT_TRUE(registered(*k.class_id, kept));
    TAG_replace_tag_pointer(tag, nullptr);
    EXPECT_FALSE(k.contains(kept, tag));
  }
}

// The tag interface of OM_auto_set against a std::set, with an undo back to a mark.
TEST_F(AutoSetTest, TheTagInterfaceOfAnAutoSetAgreesWithAStandardSet) {
  OM_auto_set_s* s = OM_create_auto_set(root_);
  EXPECT_EQ(root_, OM_ask_root_object(s));
  EXPECT_EQ(0, OM_sizeof_auto_set(s));
  EXPECT_FALSE(OM_delete_from_auto_set(s, OM_ask_object_tag(thing())));
  std::vector<unsigned> pool;
  for (OM_object_s* o : things(40)) pool.push_back(OM_ask_object_tag(o));
  std::set<unsigned> model;
  auto flattened = [&] {
    int n = -1;
    unsigned* tags = nullptr;
    EXPECT_EQ(OM_sizeof_auto_set(s), OM_flatten_auto_set(s, &n, &tags));
    std::set<unsigned> out(tags, tags + n);
    EXPECT_EQ((size_t)n, out.size());
    SM_free(tags);
    return out;
  };
  auto visited = [&] {
    std::set<unsigned> out;
    OM_for_all_in_auto_set(
        s, [](unsigned t, void* d) { return ((std::set<unsigned>*)d)->insert(t), false; }, &out);
    return out;
  };
  int mark = 0;
  std::set<unsigned> at_mark;
  for (int step = 0; step < 300; ++step) {
    if (step == 150) {
      mark = OM_place_undo_mark();
      at_mark = model;
    }
    const unsigned t = pool[(size_t)(step * 7 + step / 11) % pool.size()];
    if (step % 3 != 2) {
      ASSERT_EQ(model.insert(t).second, OM_insert_into_auto_set(s, t)) << step;
    } else {
      ASSERT_EQ(model.erase(t) == 1, OM_delete_from_auto_set(s, t)) << step;
    }
    ASSERT_EQ((int)model.size(), OM_sizeof_auto_set(s));
    if (step % 25 == 0) {
      ASSERT_EQ(model, flattened());
      ASSERT_EQ(model, visited());
      for (unsigned p : pool) ASSERT_EQ(model.count(p) == 1, OM_is_member_of_auto_set(s, p));
      std::set<unsigned> walked;
      for (unsigned m = OM_next_member_of_auto_set(s, 0); m != 0; m = OM_next_member_of_auto_set(s, m))
        walked.insert(m);
      ASSERT_EQ(model, walked);
    }
  }
  // fn answering true stops the walk.
  int calls = 0;
  EXPECT_TRUE(OM_for_all_in_auto_set(s, [](unsigned, void* n) { return ++*(int*)n, true; }, &calls));
  EXPECT_EQ(1, calls);
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ(at_mark, flattened());
  OM_delete_all_from_auto_set(s);
  EXPECT_EQ(0, OM_sizeof_auto_set(s));
  EXPECT_EQ(std::set<unsigned>{}, flattened());
}

TEST_F(AutoSetTest, AnAutoSetRefusesWhatIsNoMemberOrNoObject) {
  OM_auto_set_s* s = OM_create_auto_set(root_);
  const unsigned member = OM_ask_object_tag(thing());
  const unsigned outsider = OM_ask_object_tag(thing());
  ASSERT_TRUE(OM_insert_into_auto_set(s, member));
  EXPECT_FALSE(OM_insert_into_auto_set(s, member));
  // A walk from a tag that is no member, or has no object any more, must not start over.
  EXPECT_NE(0, testkit::raised([&] { OM_next_member_of_auto_set(s, outsider); }).code);
  TAG_set_tag_pointer(outsider, nullptr);
  EXPECT_NE(0, testkit::raised([&] { OM_next_member_of_auto_set(s, outsider); }).code);
  // With checking on, a tag must name an object of the object manager.
  MACH__checking_level = 1;
  static int not_an_object[8];
  const unsigned foreign = TAG_create_tag_for_pointer(file_, 9999, 0, not_an_object);
  EXPECT_EQ(580014, testkit::raised([&] { OM_insert_into_auto_set(s, foreign); }).code);
  MACH__checking_level = 0;
  EXPECT_EQ(1, OM_sizeof_auto_set(s));
}

// The links are a link set to the reference kind method, as the classes above answer for any
// relation; the other attributes keep their answers.
TEST_F(AutoSetTest, TheLinksAreALinkSetToTheReferenceKindMethod) {
  OM_auto_set_s* s = OM_create_auto_set(root_);
  using Kind = int (*)(void*, void*, int, void*, int*);
  Kind kind_of = kelp::om::slot_as<Kind>(OM__public_slot(s, 66));
  int kind = -1;
  EXPECT_EQ(2, kind_of(nullptr, s, ATT_links__OM_BASIC5537, nullptr, &kind));
  EXPECT_EQ(2, kind);
  kind_of(nullptr, s, ATT_replace_pendi__OM_BASIC7452, nullptr, &kind);
  EXPECT_EQ(1, kind);
  kind_of(nullptr, s, 0, nullptr, &kind);
  EXPECT_EQ(0, kind);
}

// A tag auto set is a tag set to the object-level set calls.
TEST_F(AutoSetTest, ATagAutoSetAnswersTheObjectLevelSetCalls) {
  OM_set_s* s = OM__create_tag_auto_set_object(root_);
  std::vector<OM_object_s*> o = things(3);
  EXPECT_EQ(nullptr, OM_insert_into_set(s, o[0]));
  EXPECT_EQ(o[0], OM_insert_into_set(s, o[0]));
  EXPECT_EQ(nullptr, OM_insert_into_set(s, o[1]));
  EXPECT_TRUE(OM_is_member_of_set(s, o[1]));
  EXPECT_FALSE(OM_is_member_of_set(s, o[2]));
  EXPECT_EQ(2, OM_sizeof_set(s));
  OM_delete_object(o[1]);
  EXPECT_EQ(1, OM_sizeof_set(s));
  EXPECT_EQ(o[0], OM_next_member_of_set_obj(s, nullptr));
  EXPECT_TRUE(OM_delete_from_set(s, o[0]));
  EXPECT_EQ(0, OM_sizeof_set(s));
}

}  // namespace
