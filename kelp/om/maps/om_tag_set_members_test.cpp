// Tag sets and automatic sets whose members change: an object put in before it has a tag, a
// member unloaded to a stub after it went in, and the member read again.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kelp/om/access/om_pointer.h"
#include "kelp/om/maps/om_auto_set.h"
#include "kelp/om/maps/om_basic_schema.h"
#include "kelp/om/maps/om_tag_set_class.h"
#include "kelp/om/methods/om_methodic_private.h"
#include "kelp/om/refs/om_ref_handlers_fixture.h"
#include "kelp/om/sets/om_tag_set.h"

namespace {

using om_ref_handlers_test::RefHandlersTest;
using om_ref_handlers_test::WithSets;
using testkit::caught;

class TagSetMembers : public WithSets<RefHandlersTest> {
 public:
  template <class Fn>
  static Fn slot(const void* set, int n) {
    return kelp::om::slot_as<Fn>(OM__public_slot(set, n));
  }
  static bool contains_tag(OM_set_s* s, unsigned tag) {
    return slot<bool (*)(void*, unsigned)>(s, OM_tag_set_contains_tag_slot)(s, tag);
  }
  static bool insert_tag(OM_set_s* s, unsigned tag) {
    return slot<bool (*)(void*, unsigned)>(s, OM_tag_set_insert_tag_slot)(s, tag);
  }
  static bool remove_tag(OM_set_s* s, unsigned tag) {
    return slot<bool (*)(void*, unsigned)>(s, OM_tag_set_remove_tag_slot)(s, tag);
  }
  static bool pending(const void* s) { return OM_ask_logical((void*)s, ATT_replace_pendi__OM_BASIC7452); }

  // An object x of the other file that a holder's pointer field refers to.
  struct Unloadable {
    OM_object_s* x;
    OM_object_s* h;
    unsigned tag;
  };
  Unloadable unloadable(unsigned id) {
    Unloadable u{holder_in(other_root_, id), holder(), 0};
    u.tag = OM_ask_object_tag(u.x);
    OM_set_pointer(u.h, c_.ptr, u.x);
    return u;
  }
  // x gives its tag to a stub, and the holder's field refers to the stub (every tag event runs).
  OM_stub_s* unload(const Unloadable& u) {
    OM_create_stub_ref_for_object(u.h, u.h, offset(c_.ptr), other_root_, u.tag, u.x, 0,
                                  att(c_.ptr), false);
    auto* stub = (OM_stub_s*)TAG_ask_pointer_of_tag(u.tag);
    EXPECT_TRUE(OM_is_stub(stub));
    EXPECT_EQ((void*)stub, OM_ask_pointer(u.h, c_.ptr));
    return stub;
  }
  // The object back under its tag, and the stub's references handed to it, as the reader does.
  static void read_again(OM_object_s* object, OM_stub_s* stub, unsigned tag) {
    om_ref_handlers_test::bring_back_under_tag(object, tag);
    OM__resolve_stub_references(stub, object, false);
  }
};

// An object put into a tag set as an object is given its tag, and is found by it and as itself.
TEST_F(TagSetMembers, ATagSetGivesAnObjectPutInWithoutATagItsTag) {
  OM_set_s* s = OM_create_tag_set(root_);
  std::vector<OM_object_s*> objects;
  for (int i = 0; i < 5; ++i) {
    objects.push_back(holder());
    ASSERT_EQ(0u, OM_ask_object_tag_noalloc(objects.back()));
    EXPECT_EQ(nullptr, OM_insert_into_set(s, objects.back()));
  }
  EXPECT_FALSE(OM_is_member_of_tag_set(s, NULL_TAG));
  int n = 0;
  unsigned* tags = nullptr;
  OM_flatten_tag_set(s, &n, &tags);
  EXPECT_EQ(5, n);
  SM_free(tags);
  for (OM_object_s* o : objects) {
    const unsigned tag = OM_ask_object_tag_noalloc(o);
    ASSERT_NE(0u, tag);
    EXPECT_TRUE(OM_is_member_of_tag_set(s, tag));
    EXPECT_TRUE(OM_is_member_of_set(s, o));
    EXPECT_TRUE(OM_delete_from_tag_set(s, tag));
  }
  EXPECT_EQ(0, OM_sizeof_set(s));
}

// A member whose object was unloaded after it went in holds no stub reference; each way of taking
// it out takes it out all the same.
TEST_F(TagSetMembers, AMemberUnloadedAfterItWentInIsRemovedEveryWay) {
  enum Way { kRemoveTag, kDeleteStub, kDeleteAll, kDeleteSet };
  const struct {
    const char* name;
    Way way;
  } rows[] = {{"remove tag", kRemoveTag},
              {"delete the stub", kDeleteStub},
              {"delete all", kDeleteAll},
              {"delete the set", kDeleteSet}};
  unsigned id = 60;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Unloadable u = unloadable(id++);
    OM_object_s* y = holder_in(other_root_, id++);
    OM_set_s* s = OM__create_tag_set_object(holder());
    ASSERT_TRUE(insert_tag(s, u.tag));
    ASSERT_TRUE(insert_tag(s, OM_ask_object_tag(y)));
    OM_stub_s* stub = unload(u);

    const auto raised = caught([&] {
      switch (row.way) {
        case kRemoveTag: EXPECT_TRUE(remove_tag(s, u.tag)); break;
        case kDeleteStub: EXPECT_TRUE(OM_delete_from_set(s, (OM_object_s*)stub)); break;
        case kDeleteAll: OM_delete_all_from_set(s); break;
        case kDeleteSet: OM_delete_object(s); break;
      }
    });
    EXPECT_EQ(0, raised.code) << raised.message;
    if (row.way != kDeleteSet) {
      EXPECT_FALSE(contains_tag(s, u.tag));
      EXPECT_EQ(row.way == kDeleteAll ? 0 : 1, OM_sizeof_set(s));
    }
    EXPECT_EQ((void*)stub, OM_ask_pointer(u.h, c_.ptr));
    check_world();
  }
}

// An automatic set keeps a member through its unloading and its reading again: the unload and
// the read complete, the member stays, and no replacement is left pending.
TEST_F(TagSetMembers, AnAutomaticSetKeepsAMemberUnloadedAndReadAgain) {
  const struct {
    const char* name;
    bool tag_auto;
  } rows[] = {{"OM_tag_auto_set", true}, {"OM_auto_set", false}};
  unsigned id = 80;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Unloadable u = unloadable(id++);
    void* s = row.tag_auto ? (void*)OM__create_tag_auto_set_object(root_)
                           : (void*)OM_create_auto_set(root_);
    const auto holds = [&](unsigned tag) {
      return row.tag_auto ? contains_tag((OM_set_s*)s, tag)
                          : OM_is_member_of_auto_set((OM_auto_set_s*)s, tag);
    };
    if (row.tag_auto)
      ASSERT_TRUE(insert_tag((OM_set_s*)s, u.tag));
    else
      ASSERT_TRUE(OM_insert_into_auto_set((OM_auto_set_s*)s, u.tag));

    OM_stub_s* stub = nullptr;
    auto raised = caught([&] { stub = unload(u); });
    ASSERT_EQ(0, raised.code) << raised.message;
    EXPECT_TRUE(holds(u.tag));
    EXPECT_FALSE(pending(s));

    raised = caught([&] { read_again(u.x, stub, u.tag); });
    ASSERT_EQ(0, raised.code) << raised.message;
    EXPECT_TRUE(holds(u.tag));
    EXPECT_FALSE(pending(s));
    EXPECT_EQ(u.x, OM_ask_pointer(u.h, c_.ptr));
    if (!row.tag_auto) {
      EXPECT_EQ(1, OM_sizeof_auto_set((OM_auto_set_s*)s));
      EXPECT_TRUE(OM_delete_from_auto_set((OM_auto_set_s*)s, u.tag));
    }
    check_world();
  }
}

}  // namespace
