// Stubs and their references: creation, the fields they write and clear, the world's list and
// its walk, the stub-created event and the check of a stub.

#include <gtest/gtest.h>

#include <vector>

#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <tuple>
#include <string>

#include "kelp/error/error.h"
#include "kelp/om/access/om_access.h"
#include "kelp/om/access/om_access_hooks.h"
#include "kelp/om/heap/om_delete.h"
#include "kelp/om/access/om_pointer.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/om/refs/om_stub_fixture.h"
#include "kelp/om/sets/om_tag_set.h"
#include "kelp/undo/undo.h"
#include "testkit/kelp_test.h"

namespace om_stub_test {
namespace {

using StubReferences = StubTest;
using testkit::caught;

constexpr int kInternal = 65;


// The stub check's status and what it printed.
std::pair<int, std::string> check(const OM_stub_s* stub, bool with_control = true) {
  std::string text;
  // The control collects what the check prints in the string. Without a control the string stays
  // empty, and the status alone tells the result.
  OM_check_control_s control = string_control(&text);
  const int status = OM__check_stub(stub, with_control ? &control : nullptr);
  return {status, text};
}

// The list head in the world is typed as a plain object, so it is cast here. It is null when there
// are no inter-file stubs.
OM_stub_s* world_head() { return (OM_stub_s*)OM_ask_world()->inter_file_stubs; }

// Writes into a locked stub as a damaging hand would.
template <class F>
void damage(OM_stub_s* stub, F f) {
  // Stubs are kept locked between library calls, so a test has to unlock one before it writes to
  // it. It is locked again afterwards, so the code under test meets it in the usual state.
  OM_unlock_object((OM_object_s*)stub);
  f();
  OM_lock_object((OM_object_s*)stub);
}

std::string hex(const void* p) {
  char text[32];
  // The messages print addresses with %p, so expected texts are put together in the same form.
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

TEST_F(StubReferences, APointerFieldTakesTheStubAndGivesItBackWhenTheReferenceGoes) {
  OM_object_s* a = holder();
  OM_stub_s* stub = stub_with_tag();
  const unsigned tag = stub->tag;
  const int stubs = instances(OM_stub_c);
  const int refs = instances(OM_stub_reference_c);

  OM_stub_reference_s* ref = refer(a, c_.ptr, stub, 3);
  ASSERT_NE(nullptr, ref);
  EXPECT_EQ(stub, pointer_at(a, offset(c_.ptr)));
  EXPECT_NE(0, a->om_flags & OM_has_stub_references_flag);
  // A reference is looked up by the holder and the byte offset of the field together, which is
  // also how it is deleted further down.
  EXPECT_EQ(ref, OM__ask_stub_reference(stub, a, offset(c_.ptr)));
  EXPECT_EQ(3, OM_ask_stub_reference_version(stub, a, offset(c_.ptr)));
  EXPECT_EQ(a, OM_ask_stubref_object(ref));
  EXPECT_EQ(offset(c_.ptr), OM_ask_stubref_offset(ref));
  EXPECT_EQ(c_.ptr, OM_ask_stubref_attribute_id(ref));
  EXPECT_FALSE(OM_ask_stubref_reference_by_tag(ref));
  EXPECT_EQ(refs + 1, instances(OM_stub_reference_c));
  // Adding a reference changes the stub itself, so the library must have opened it and then locked
  // it again.
  EXPECT_TRUE(OM_is_object_locked((OM_object_s*)stub));
  EXPECT_EQ(0, OM__check_stub(stub, nullptr));

  // The last reference of an inter-file stub takes the stub and its tag along.
  OM_delete_stub_reference_from(stub, a, offset(c_.ptr));
  EXPECT_EQ(nullptr, pointer_at(a, offset(c_.ptr)));
  EXPECT_EQ(refs, instances(OM_stub_reference_c));
  EXPECT_EQ(stubs - 1, instances(OM_stub_c));
  EXPECT_FALSE(TAG_allocated_tag(tag));
  // It was the only stub in the world, so the list head must fall back to null and not keep the
  // freed address.
  EXPECT_EQ(nullptr, OM_ask_world()->inter_file_stubs);
}

TEST_F(StubReferences, TheStubCheckAndTheTagManagerCountAStubAsNotLoaded) {
  OM_stub_s* stub = stub_with_tag();
  EXPECT_TRUE(OM_is_stub(stub));
  EXPECT_FALSE(OM_is_stub(nullptr));
  EXPECT_FALSE(OM_is_stub(root_));
  // The tag does resolve to an object, the stub, yet both the object side and the tag manager have
  // to report it as not loaded. The ordinary holder below gives the opposite answer.
  EXPECT_FALSE(OM_is_tag_loaded(stub->tag));
  EXPECT_FALSE(TAG_ask_tag_loaded(stub->tag));
  EXPECT_EQ(-1, OM_ask_stub_object_class(stub));
  OM_object_s* a = holder();
  EXPECT_TRUE(OM_is_tag_loaded(OM_ask_object_tag(a)));
}

// The array resize and the deletion worker reach the real stub references now.
TEST_F(StubReferences, ArrayRemovalAndDeletionReleaseAndReKeyTheReferences) {
  OM_object_s* a = holder();
  OM_stub_s* gone = stub_with_tag();
  OM_stub_s* kept = stub_with_tag();
  const unsigned gone_tag = gone->tag;
  const int stubs = instances(OM_stub_c);
  const int refs = instances(OM_stub_reference_c);
  OM_set_array_length(a, c_.ptrs, 3, 0, nullptr);
  auto* v = (OM_pointer_vla_s*)pointer_at(a, offset(c_.ptrs));
  // References are keyed by byte offset within the array object. With 8-byte pointers, element 0
  // is at first and element 2 at first + 16.
  const int first = (int)offsetof(OM_pointer_vla_s, values);
  const int step = (int)sizeof(void*);
  OM__make_stub_reference((OM_object_s*)v, first, gone, 0, att(c_.ptrs), nullptr, false);
  // The references are made on the array object itself, since that is where the elements are
  // stored. Element 1 stays null, so the removal below has to shift an empty slot as well as a
  // stub.
  OM__make_stub_reference((OM_object_s*)v, first + 2 * step, kept, 0, att(c_.ptrs), nullptr, false);
  EXPECT_EQ(refs + 2, instances(OM_stub_reference_c));

  OM_remove_elems(a, c_.ptrs, 0, 1, 0, nullptr);
  // The removed element took its reference and, as the last one, its stub and tag along.
  EXPECT_EQ(refs + 1, instances(OM_stub_reference_c));
  EXPECT_EQ(stubs - 1, instances(OM_stub_c));
  EXPECT_FALSE(TAG_allocated_tag(gone_tag));
  // The array pointer is read again, because the removal may have put another array object in the
  // field.
  auto* w = (OM_pointer_vla_s*)pointer_at(a, offset(c_.ptrs));
  ASSERT_EQ(2, w->number_of_elements);
  EXPECT_EQ(kept, w->values[1]);
  // With element 0 gone, the kept stub has moved from index 2 to index 1, so its reference must
  // now be found at first + 8. A reference left under the old key would describe a slot past the
  // end.
  OM_stub_reference_s* moved = OM__ask_stub_reference(kept, w, first + step);
  ASSERT_NE(nullptr, moved);
  // The only reference is the root of the stub's tree, so the re-keyed one must be what the stub
  // itself points to.
  EXPECT_EQ(moved, kept->referencers);
  EXPECT_EQ(0, OM__check_stub(kept, nullptr));

  OM_delete_object(a);
  EXPECT_EQ(refs, instances(OM_stub_reference_c));
  // Deleting the holder also takes its array and the last reference in it, so the second stub
  // follows the first.
  EXPECT_EQ(stubs - 2, instances(OM_stub_c));
}


TEST_F(StubReferences, AStubMovesToTheTailOnItsFirstReferenceAndToTheHeadOnItsLast) {
  OM_object_s* a = holder();
  OM_stub_s* older = stub_with_tag();
  OM_stub_s* stub = stub_with_tag();
  // New stubs go in at the head, giving the order stub, older. Unreferenced stubs thus gather at
  // the front and referenced ones at the back, an order the deletion of unreferenced stubs relies
  // on.
  EXPECT_EQ(stub, world_head());
  EXPECT_EQ(older, stub->next);
  EXPECT_EQ(older, stub->prev);  // the head's prev is the tail

  refer(a, c_.ptr, stub);
  // The first reference moves the stub behind the older one. The second, made below, must leave it
  // at the tail, since only the change from none to one matters.
  EXPECT_EQ(older, world_head());
  EXPECT_EQ(stub, older->next);
  EXPECT_EQ(stub, older->prev);
  EXPECT_EQ(nullptr, stub->next);
  refer(a, c_.ptr2, stub);
  EXPECT_EQ(stub, world_head()->prev);

  // A stub being resolved outlives its last reference, back at the head.
  damage(stub, [&] { stub->om_flags |= OM_stub_being_resolved_flag; });
  OM_delete_stub_reference_from(stub, a, offset(c_.ptr));
  // One reference is left, so the stub stays at the tail. It goes back to the front only when the
  // second one has gone too.
  EXPECT_EQ(stub, world_head()->prev);
  OM_delete_stub_reference_from(stub, a, offset(c_.ptr2));
  EXPECT_TRUE(OM_is_stub(stub));
  EXPECT_EQ(stub, world_head());
  EXPECT_EQ(older, stub->next);
  EXPECT_EQ(0, check(stub).first);
  EXPECT_EQ(0, check(older).first);
}

TEST_F(StubReferences, TheWalkGoesOnAfterTheStubAtItsCursorIsDeleted) {
  OM_stub_s* s1 = stub_with_tag();
  OM_stub_s* s2 = stub_with_tag();
  OM_stub_s* s3 = stub_with_tag();
  // Each new stub became the head, so the walk meets them as s3, s2, s1.
  EXPECT_EQ(s3, OM__first_inter_file_stub());
  EXPECT_EQ(s2, OM__next_inter_file_stub());
  OM__delete_stub(s2, true);
  // The deletion has to move the walk's position back off the freed stub, so that the next step
  // neither reads freed memory nor skips s1.
  EXPECT_EQ(s1, OM__next_inter_file_stub());
  EXPECT_EQ(nullptr, OM__next_inter_file_stub());
  // Deleting the head at the cursor starts the walk again from the new head.
  EXPECT_EQ(s3, OM__first_inter_file_stub());
  OM__delete_stub(s3, true);
  EXPECT_EQ(s1, OM__next_inter_file_stub());
  OM__end_inter_file_stub_walk();
  // The walk already stood on s1, the only stub left, so going on would have given null. Getting
  // s1 again shows that ending the walk makes the next call start from the head.
  EXPECT_EQ(s1, OM__next_inter_file_stub());
}

TEST_F(StubReferences, DeletingUnreferencedStubsKeepsOneBeingResolvedAndStopsAtAReferencedOne) {
  OM_object_s* a = holder();
  OM_stub_s* referenced = stub_with_tag();
  refer(a, c_.ptr, referenced);
  OM_stub_s* behind = stub_with_tag();
  refer(a, c_.ptr2, behind);  // behind the referenced one, at the tail
  // With these three the list reads free2, resolving, free1, referenced, behind. The deletion must
  // get past the one being resolved to reach free1, and end at the first referenced one.
  OM_stub_s* free1 = stub_with_tag();
  OM_stub_s* resolving = stub_with_tag();
  OM_stub_s* free2 = stub_with_tag();
  const unsigned free_tag = free1->tag;
  damage(resolving, [&] { resolving->om_flags |= OM_stub_being_resolved_flag; });
  // Hand-damaged: the stub behind the first referenced one shows no references; the walk must
  // stop before it.
  OM_stub_reference_s* saved = behind->referencers;
  damage(behind, [&] { behind->referencers = nullptr; });
  const int stubs = instances(OM_stub_c);

  OM__delete_unreferenced_inter_file_stubs();
  // Only free1 and free2 go. The stub being resolved has no references either, but its flag keeps
  // it.
  EXPECT_EQ(stubs - 2, instances(OM_stub_c));
  EXPECT_FALSE(OM_valid_pointer(free1));
  EXPECT_FALSE(OM_valid_pointer(free2));
  EXPECT_FALSE(TAG_allocated_tag(free_tag));
  EXPECT_EQ(resolving, world_head());
  EXPECT_EQ(referenced, resolving->next);
  EXPECT_EQ(behind, referenced->next);
  // The reference is put back so that the stub and the field that still names it agree again
  // before the fixture is torn down.
  damage(behind, [&] { behind->referencers = saved; });
}

TEST_F(StubReferences, ATagFieldKeepsItsValueWithoutMultipleRevisions) {
  ASSERT_FALSE(OM_ask_multiple_revisions_supported());
  OM_object_s* a = holder();
  OM_stub_s* stub = stub_with_tag();
  OM__log_if_unlogged(a);
  // In this mode making a reference does not write a tag field, so the test stores the tag itself
  // first, after logging the holder so the raw write can be undone.
  std::memcpy((char*)a + offset(c_.tag), &stub->tag, sizeof stub->tag);
  OM_stub_reference_s* ref = refer(a, c_.tag, stub);
  EXPECT_TRUE(OM_ask_stubref_reference_by_tag(ref));
  EXPECT_EQ(stub->tag, tag_at(a, offset(c_.tag)));
  EXPECT_EQ(0, check(stub).first);

  // A field that held nothing keeps nothing.
  OM_object_s* b = holder();
  refer(b, c_.tag, stub);
  // The stub was checked before this reference was made, because a reference from a field that
  // holds 0 counts as a fault in the stub check.
  EXPECT_EQ(0u, tag_at(b, offset(c_.tag)));
}

class MultipleRevisions : public StubTest {
 protected:
  void SetUp() override {
    // The mode is chosen before the base SetUp runs, so that the library started there already
    // sees it.
    setenv("ZRII_ENABLE_MULTIREVS", "1", 1);
    unsetenv("ZRII_DISABLE_MULTIREVS");
    StubTest::SetUp();
  }
};

TEST_F(MultipleRevisions, ATagFieldTakesTheStubsTag) {
  ASSERT_TRUE(OM_ask_multiple_revisions_supported());
  OM_object_s* a = holder();
  OM_stub_s* stub = stub_with_tag();
  refer(a, c_.tag, stub);
  // Nothing stored the tag beforehand, so the value can only come from making the reference.
  // Deleting the reference clears the field again.
  EXPECT_EQ(stub->tag, tag_at(a, offset(c_.tag)));
  OM_delete_stub_reference_from(stub, a, offset(c_.tag));
  EXPECT_EQ(0u, tag_at(a, offset(c_.tag)));
}

TEST_F(MultipleRevisions, AReferenceToAStubOfAnUnconfiguredFileWantsAResolveRule) {
  TAG_file_s* loose = TAG_establish_unconfigured_file(OM_ask_tag_data_manager_id(), "loose");
  OM_object_s* a = holder();
  OM_stub_s* stub = stub_with_tag(loose);
  OM_stub_reference_s* ref = refer(a, c_.ptr, stub);
  const auto [status, text] = check(stub);
  // Status 3 is what the tests here see for a stub that fails its check; a sound one gives 0. The
  // message names the reference by its address, so the exact one can be found.
  EXPECT_EQ(3, status);
  EXPECT_NE(std::string::npos, text.find("is missing a resolve rule on stub reference " + hex(ref)))
      << text;
  // A configured file wants none.
  OM_stub_s* other = stub_with_tag();
  refer(a, c_.ptr2, other);
  EXPECT_EQ(0, check(other).first);
}

TEST_F(StubReferences, ASecondReferenceFromOneFieldIsRefusedAndAnotherOffsetIsNot) {
  OM_object_s* a = holder();
  OM_stub_s* stub = stub_with_tag();
  refer(a, c_.ptr, stub);
  // Counted before the refused call, so that a reference made and then left behind by the failure
  // would show.
  const int refs = instances(OM_stub_reference_c);
  const auto e = caught([&] { refer(a, c_.ptr, stub); });
  EXPECT_EQ(kInternal, e.code);
  EXPECT_NE(std::string::npos,
            e.message.find("duplicate stub reference: offset " + std::to_string(offset(c_.ptr))))
      << e.message;
  EXPECT_EQ(refs, instances(OM_stub_reference_c));  // nothing was made for it
  // The same holder and stub are accepted at another offset, because the key is made of holder and
  // offset together.
  refer(a, c_.ptr2, stub);
  EXPECT_EQ(refs + 1, instances(OM_stub_reference_c));
  EXPECT_EQ(0, check(stub).first);
}

TEST_F(StubReferences, MissingStubsAndReferencesAreReportedWith580101) {
  OM_object_s* a = holder();
  OM_stub_s* stub = stub_with_tag();
  refer(a, c_.ptr, stub);
  // The stub has one reference, at c_.ptr. Asking about c_.ptr2 gives a real field of the same
  // holder that has no reference to this stub.
  const int off = offset(c_.ptr2);
  struct Row {
    const char* what;
    std::function<void()> call;
    std::string text;
  } rows[] = {
      {"null", [&] { OM_ask_stub_reference_version(nullptr, a, off); }, hex(nullptr) + " is not a stub"},
      {"not a stub", [&] { OM_ask_stub_reference_version((OM_stub_s*)a, a, off); },
       hex(a) + " is not a stub"},
      {"no reference", [&] { OM_ask_stub_reference_version(stub, a, off); },
       "There is no stub reference from " + hex(a) + " to " + hex(stub)},
      {"delete", [&] { OM_delete_stub_reference_from(stub, a, off); },
       "Could not find stub reference for object StubHolder &" + hex(a) + " offset " +
           std::to_string(off) + " in stub &" + hex(stub)},
      {"fixup", [&] { OM_fixup_stub_reference(stub, a, off, a, off + 8); },
       "Could not find stub reference for object &" + hex(a) + " offset " + std::to_string(off) +
           " in stub &" + hex(stub)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto e = caught(row.call);
    EXPECT_EQ(580101, e.code);
    // The whole text is compared, since the messages for a failed delete and a failed fixup are
    // nearly alike: the delete names the holder's class and the fixup says only "object".
    EXPECT_EQ(row.text, e.message);
  }
  // The refused calls, including the delete and the fixup, must have left the one real reference
  // and its tree as they were.
  EXPECT_EQ(0, check(stub).first);
}

// Keys are whole addresses: two fields whose addresses differ only above bit 31 are two keys.
// The tree is searched without reading the fields, so the nodes may name any address.
TEST_F(StubReferences, KeysThatDifferOnlyAboveBit31AreDistinct) {
  // The three addresses are 0x100001000, 0x200001000 and 0x8000001000. Cut to 32 bits, each would
  // be 0x1000, and the keys would fall together.
  const uintptr_t low = 0x00001000u;
  auto* o1 = (OM_object_s*)(((uintptr_t)1 << 32) | low);
  auto* o2 = (OM_object_s*)(((uintptr_t)2 << 32) | low);
  auto* o3 = (OM_object_s*)(((uintptr_t)0x80 << 32) | low);
  EXPECT_LT(OM__stub_reference_key(o1, 8), OM__stub_reference_key(o2, 8));
  EXPECT_LT(OM__stub_reference_key(o2, 8), OM__stub_reference_key(o3, 8));
  OM_stub_reference_s n1{}, n2{}, n3{};
  n1.object = o1;
  n2.object = o2;
  n3.object = o3;
  n1.offset = n2.offset = n3.offset = 8;
  n2.left = &n1;
  n2.right = &n3;
  // The tree is built by hand as a black root with two red children, which is a valid shape, so
  // only the comparison of keys is on trial.
  n1.om_flags = n3.om_flags = OM_stub_red_flag;
  OM_stub_s* stub = stub_with_tag();
  damage(stub, [&] { stub->referencers = &n2; });
  EXPECT_EQ(&n1, OM__ask_stub_reference(stub, o1, 8));
  EXPECT_EQ(&n2, OM__ask_stub_reference(stub, o2, 8));
  EXPECT_EQ(&n3, OM__ask_stub_reference(stub, o3, 8));
  // This address has the same low half as the three holders and nothing above it. A search that
  // ignored the upper bits would wrongly find a node here.
  EXPECT_EQ(nullptr, OM__ask_stub_reference(stub, (void*)low, 8));
  EXPECT_EQ(&n1, OM__first_stub_reference(stub));
  EXPECT_EQ(&n2, OM__next_stub_reference(stub, &n1));
  EXPECT_EQ(&n3, OM__next_stub_reference(stub, &n2));
  EXPECT_EQ(nullptr, OM__next_stub_reference(stub, &n3));
  // The nodes live on this function's stack, so they are detached before it returns. Otherwise the
  // stub would be left pointing to memory that is gone.
  damage(stub, [&] { stub->referencers = nullptr; });
}

// A referenced stub r and an unreferenced one u, the list swapped by hand to r, u.
std::pair<OM_stub_s*, OM_stub_s*> swapped_pair(StubReferences* t) {
  OM_object_s* a = t->holder();
  OM_stub_s* u = t->stub_with_tag();
  OM_stub_s* r = t->stub_with_tag();
  t->refer(a, t->c_.ptr, r);  // list: u, r
  // The world is logged before its list head is overwritten, so the undo that follows each row can
  // put the head back.
  OM__log_if_unlogged((OM_object_s*)OM_ask_world());
  OM_ask_world()->inter_file_stubs = (OM_object_s*)r;
  // The head's prev is the tail, so in a list of two, r has u on both sides. The links are
  // consistent in themselves, which leaves the order, a referenced stub ahead of an unreferenced
  // one, as the fault to find.
  damage(r, [&] { r->next = u, r->prev = u; });
  damage(u, [&] { u->next = nullptr, u->prev = r; });
  return {r, u};
}

// A stub with two references from one holder: a root and one red child.
OM_stub_s* two_reference_stub(StubReferences* t) {
  OM_object_s* a = t->holder();
  OM_stub_s* s = t->stub_with_tag();
  t->refer(a, t->c_.ptr, s);
  t->refer(a, t->c_.ptr2, s);
  return s;
}

// One hand-damaged list or tree per row. Without a check control nothing is told, though the
// check fails all the same (the colour and height faults are told only to a control).
TEST_F(StubReferences, TheStubCheckNamesEachFault) {
  struct Row {
    const char* message;
    // Each function builds its own small world, damages it and returns the stub to check, which
    // need not be the one whose fields were changed.
    std::function<const OM_stub_s*(StubReferences*)> damage_world;
  };
  const Row rows[] = {
      {"has no referencers but prev stub does",
       [](StubReferences* t) { return (const OM_stub_s*)swapped_pair(t).second; }},
      {"has referencers but next stub does",
       [](StubReferences* t) { return (const OM_stub_s*)swapped_pair(t).first; }},
      {"has NULL next but isn't last in world",
       [](StubReferences* t) {
         t->stub_with_tag();
         OM_stub_s* s2 = t->stub_with_tag();  // list: s2, s1
         // The list is s2, s1, so a null next on s2 claims the end of the list while the world's
         // tail is still s1.
         damage(s2, [&] { s2->next = nullptr; });
         return (const OM_stub_s*)s2;
       }},
      {"has prev of itself but isn't first in world",
       [](StubReferences* t) {
         OM_stub_s* s1 = t->stub_with_tag();
         t->stub_with_tag();
         // A prev that points to the stub itself is right for a stub alone in the list, being both
         // head and tail. Here a newer stub is the head, so it is a fault.
         damage(s1, [&] { s1->prev = s1; });
         return (const OM_stub_s*)s1;
       }},
      {"has next of itself",
       [](StubReferences* t) {
         OM_stub_s* s1 = t->stub_with_tag();
         damage(s1, [&] { s1->next = s1; });
         return (const OM_stub_s*)s1;
       }},
      {"references it by tag but it doesn't",
       [](StubReferences* t) {
         OM_object_s* a = t->holder();
         OM_stub_s* s = t->stub_with_tag();
         t->refer(a, t->c_.tag, s);  // the field keeps 0
         return (const OM_stub_s*)s;
       }},
      {"references it by pointer but it doesn't",
       [](StubReferences* t) {
         OM_object_s* a = t->holder();
         OM_stub_s* s = t->stub_with_tag();
         t->refer(a, t->c_.ptr, s);
         OM__log_if_unlogged(a);
         // The reference stays in the tree while the field it describes is emptied, so the two no
         // longer agree.
         std::memset((char*)a + t->offset(t->c_.ptr), 0, sizeof(void*));
         return (const OM_stub_s*)s;
       }},
      {"tree out of order",
       [](StubReferences* t) {
         OM_stub_s* s = two_reference_stub(t);
         OM_stub_reference_s* root = s->referencers;
         OM__log_if_unlogged((OM_object_s*)root);
         // Swapping the root's two links puts its one child on the other side, where its key no
         // longer fits. The colours and the shape stay valid.
         std::swap(root->left, root->right);  // the child on the wrong side
         return (const OM_stub_s*)s;
       }},
      {"has corrupt red-black tree, red node",
       [](StubReferences* t) {
         OM_stub_s* s = two_reference_stub(t);
         OM__log_if_unlogged((OM_object_s*)s->referencers);
         // The root becomes red above a red child, which breaks the rule that a red node has no
         // red child.
         s->referencers->om_flags |= OM_stub_red_flag;
         return (const OM_stub_s*)s;
       }},
      {"has corrupt red-black tree\n",
       [](StubReferences* t) {
         OM_stub_s* s = two_reference_stub(t);
         OM_stub_reference_s* root = s->referencers;
         // Which side the second reference lands on depends on the offsets of the two fields, so
         // both sides are looked at.
         OM_stub_reference_s* child = root->left != nullptr ? root->left : root->right;
         OM__log_if_unlogged((OM_object_s*)child);
         // With the child turned black, the root has one black node on one side and none on the
         // other, so the black heights differ. The message of this row ends in a newline so that
         // the longer red-node message cannot match it.
         child->om_flags &= (uint16_t)~OM_stub_red_flag;
         return (const OM_stub_s*)s;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    // The mark is set before the row builds its world, so the undo removes the new stubs and
    // holders along with the damage.
    const int mark = OM_place_undo_mark();
    const OM_stub_s* stub = row.damage_world(this);
    const auto [status, text] = check(stub);
    EXPECT_EQ(3, status);
    EXPECT_NE(std::string::npos, text.find(row.message)) << text;
    // The second check runs without a control on the same damage. It must fail with the same
    // status and leave the text empty.
    const auto [quiet_status, quiet_text] = check(stub, false);
    EXPECT_EQ(3, quiet_status);
    EXPECT_EQ("", quiet_text);
    // If the undo failed, the next row would start from a damaged world, so the test stops here.
    ASSERT_TRUE(OM_undo(mark));
  }
}

void count_created(OM_stub_s* stub, void* data) {
  // The data pointer is the one given at registration, here the vector in which the test collects
  // the stubs it is told of.
  static_cast<std::vector<OM_stub_s*>*>(data)->push_back(stub);
}

TEST_F(StubReferences, TheStubCreatedEventFiresForItsFileOnlyAndGoesWithItsMarkpoint) {
  std::vector<OM_stub_s*> created;
  EXPECT_EQ(kInternal, caught([&] {
              OM__register_stub_created_event(other_file_, count_created, &created);
            }).code);  // outside a markpoint nothing would free the record
  const int markpoint = UNDO_set_markpoint();
  OM__register_stub_created_event(other_file_, count_created, &created);
  // The second registration names another file and is refused all the same: there is room for one
  // event in total, not one for each file.
  const auto second = caught([&] { OM__register_stub_created_event(file_, count_created, &created); });
  EXPECT_EQ(kInternal, second.code);
  EXPECT_NE(std::string::npos, second.message.find("Only one stub created event allowed"));

  OM_stub_s* mine = stub_with_tag(other_file_);
  stub_with_tag(TAG_create_file(OM_ask_tag_data_manager_id(), "third"));
  OM__create_inter_file_stub(0);
  // Three stubs were made: one in the watched file, one in a third file and one with tag 0. Only
  // the first is reported.
  ASSERT_EQ(1u, created.size());
  EXPECT_EQ(mine, created[0]);

  void* (*fn)(void) = nullptr;
  void* reason = nullptr;
  EXPECT_EQ(0, UNDO_to_markpoint(markpoint, &fn, &reason));
  // The record went with the markpoint: the event is silent and may be registered again.
  stub_with_tag(other_file_);
  EXPECT_EQ(1u, created.size());
  // The earlier markpoint has been used up by the undo, so a new one is needed before the event
  // can be registered again.
  UNDO_set_markpoint();
  OM__register_stub_created_event(other_file_, count_created, &created);
  OM__unregister_stub_created_event(other_file_);
  stub_with_tag(other_file_);
  // The vector still holds the single stub from the first registration, so an unregistered event
  // is as silent as one removed by undo.
  EXPECT_EQ(1u, created.size());
}

// A two-hash set that grows moves a stub member to a new member array: its reference follows,
// and emptying the set releases it.
TEST_F(StubReferences, ASetRehashReKeysItsStubMembersAndRemoveAllReleasesThem) {
  OM_set_s* set = OM_create_tag_set(root_);
  OM_stub_s* stub = stub_with_tag();
  OM_stub_s* spare = stub_with_tag();  // keeps the list from emptying
  {
    // The set is given the stub's tag but keeps a pointer in its member array, which is why the
    // stub itself is searched for in the slots below.
    const auto e = caught([&] { OM_insert_into_tag_set(set, stub->tag); });
    ASSERT_EQ(0, e.code) << e.message;
  }
  auto* hs = (OM_2hash_set_s*)set;
  auto slot_of = [&](const void* member) {
    for (int i = 0; i < hs->table_object->number_of_elements; ++i)
      if (hs->table_object->values[i] == member) return i;
    // The caller asserts that the result is not negative, because it goes on to compute a byte
    // offset from it.
    return -1;
  };
  const int first = (int)offsetof(OM_pointer_vla_s, values);
  const int at = slot_of(stub);
  ASSERT_GE(at, 0);
  const OM_attribute_s* values = OM_ask_attribute_p(OM_pointer_vla_c, ATT_values);
  // The reference is made by hand for the slot the stub was hashed to, 8 bytes for each slot after
  // the start of the values. This is the key that the growth of the set has to change.
  OM__make_stub_reference((OM_object_s*)hs->table_object, first + at * 8, stub, 0, values, nullptr,
                          false);
  OM_pointer_vla_s* before = hs->table_object;
  for (int i = 0; i < 40; ++i) {
    const auto e = caught([&] { OM_insert_into_tag_set(set, OM_ask_object_tag(holder())); });
    ASSERT_EQ(0, e.code) << i << e.message;
  }
  // Forty more members are meant to make the set grow. If the member array had not been replaced,
  // the checks below would prove nothing, so the test stops in that case.
  ASSERT_NE(before, hs->table_object);
  const int now = slot_of(stub);
  ASSERT_GE(now, 0);
  OM_stub_reference_s* ref = stub->referencers;
  ASSERT_NE(nullptr, ref);
  // The one reference has to name the new array and the slot found there, since hashing into a
  // larger table may give another index.
  EXPECT_EQ((OM_object_s*)hs->table_object, ref->object);
  EXPECT_EQ(first + now * 8, ref->offset);
  // The stub has a single reference, so its node must have no children. A link left over from the
  // re-keying would show here.
  EXPECT_EQ(nullptr, ref->left);
  EXPECT_EQ(nullptr, ref->right);
  EXPECT_EQ(0, check(stub).first);

  const int refs = instances(OM_stub_reference_c);
  {
    const auto e = caught([&] { OM_2hash_set_remove_all(set); });
    ASSERT_EQ(0, e.code) << e.message;
  }
  EXPECT_EQ(refs - 1, instances(OM_stub_reference_c));
  // The stub has been freed, so it is only asked whether its address is still valid, and its
  // fields are not read.
  EXPECT_FALSE(OM_valid_pointer(stub));  // it went with its last reference
  EXPECT_EQ(spare, world_head());
}

TEST_F(StubReferences, ReorderingTwoElementsThatReferToOneStubReKeysBoth) {
  OM_object_s* a = holder();
  OM_stub_s* stub = stub_with_tag();
  OM_set_array_length(a, c_.ptrs, 4, 0, nullptr);
  auto* v = (OM_pointer_vla_s*)pointer_at(a, offset(c_.ptrs));
  const int first = (int)offsetof(OM_pointer_vla_s, values);
  OM__make_stub_reference((OM_object_s*)v, first + 8, stub, 0, att(c_.ptrs), nullptr, false);
  // Elements 1 and 2 refer to the same stub, so both references sit in one tree, under the keys
  // first + 8 and first + 16.
  OM__make_stub_reference((OM_object_s*)v, first + 16, stub, 0, att(c_.ptrs), nullptr, false);
  // Elements 1 and 2 move to 2 and 3: the first lands on the old key of the second.
  OM_reorder_elems(a, c_.ptrs, 1, 2, 2, 0, nullptr);
  v = (OM_pointer_vla_s*)pointer_at(a, offset(c_.ptrs));
  // Element 3, which was null, has moved to the front of the shifted pair: [0, s, s, 0] becomes
  // [0, 0, s, s].
  EXPECT_EQ(nullptr, v->values[1]);
  EXPECT_EQ(stub, v->values[2]);
  EXPECT_EQ(stub, v->values[3]);
  std::vector<int> offsets;
  for (OM_stub_reference_s* r = OM__first_stub_reference(stub); r != nullptr;
       r = OM__next_stub_reference(stub, r)) {
    EXPECT_EQ((OM_object_s*)v, r->object);
    offsets.push_back(r->offset);
  }
  // The new keys are first + 16 and first + 24. Re-keying the first reference to first + 16 while
  // the second still held that key would make a duplicate, so the two have to be handled as a
  // group.
  EXPECT_EQ((std::vector<int>{first + 16, first + 24}), offsets);
  EXPECT_EQ(0, check(stub).first);
}

// Tag elements that name stubs follow their move as pointer elements do: each reference is keyed
// where its element now is, so storing into the element later drops the right reference.
TEST_F(StubReferences, ReorderingTagElementsReKeysTheirStubReferences) {
  OM_object_s* a = holder();
  OM_stub_s* s = stub_with_tag();
  OM_stub_s* t = stub_with_tag();
  OM_object_s* loaded = holder();
  OM_set_array_length(a, c_.tags, 4, 0, nullptr);
  const int zero[] = {0}, two[] = {2}, three[] = {3};
  // The stub s goes into element 0, a loaded object into 2 and t into 3, with element 1 left at 0.
  // The mix shows that empty and loaded entries are shifted without being taken for stubs.
  OM_set_unloaded_tag_elem(a, c_.tags, s->tag, 1, zero, 0);
  OM_set_tag_elem(a, c_.tags, OM_ask_object_tag(loaded), 1, two);
  OM_set_unloaded_tag_elem(a, c_.tags, t->tag, 1, three, 0);
  // [s, 0, loaded, t]: moving entry 0 to 3 gives [0, loaded, t, s].
  OM_reorder_elems(a, c_.tags, 0, 1, 3, 0, nullptr);
  auto* v = (OM_tag_vla_s*)pointer_at(a, offset(c_.tags));
  const int first = (int)offsetof(OM_tag_vla_s, values);
  ASSERT_EQ(s->tag, (unsigned)v->values[3]);
  ASSERT_EQ(t->tag, (unsigned)v->values[2]);
  ASSERT_EQ(OM_ask_object_tag(loaded), (unsigned)v->values[1]);
  // Collects the offsets at which a stub is referred to, checking along the way that each
  // reference names the current array and not an earlier one.
  const auto offsets_of = [&](OM_stub_s* stub) {
    std::vector<int> out;
    for (OM_stub_reference_s* r = OM__first_stub_reference(stub); r != nullptr;
         r = OM__next_stub_reference(stub, r)) {
      EXPECT_EQ((OM_object_s*)v, r->object);
      out.push_back(r->offset);
    }
    return out;
  };
  // Tags take 4 bytes each, so s at index 3 is keyed at first + 12 and t at index 2 at first + 8.
  EXPECT_EQ(std::vector<int>{first + 3 * 4}, offsets_of(s));
  EXPECT_EQ(std::vector<int>{first + 2 * 4}, offsets_of(t));
  EXPECT_EQ(0, check(s).first);
  EXPECT_EQ(0, check(t).first);
  // Clearing the element that now names s drops s's one reference, and s with it.
  OM_set_tag_elem(a, c_.tags, 0, 1, three);
  EXPECT_FALSE(OM_valid_pointer(s));
  // The reference to t must be untouched. Had the references kept their old keys, the one at index
  // 3 would have been t's, and clearing that element would have dropped the wrong one.
  EXPECT_EQ(std::vector<int>{first + 2 * 4}, offsets_of(t));
}

TEST_F(StubReferences, StoringTheSameUnloadedStubAgainKeepsItAndItsOneReference) {
  OM_object_s* a = holder();
  OM_stub_s* stub = stub_with_tag();
  OM_set_unloaded_pointer(a, c_.ptr, stub, 0);
  const int refs = instances(OM_stub_reference_c);
  // The field already names this stub by its only reference. Dropping the old reference before
  // making the new one would free the very stub being stored, so the store has to cope with old
  // and new being the same.
  OM_set_unloaded_pointer(a, c_.ptr, stub, 0);
  ASSERT_TRUE(OM_is_stub(stub));
  EXPECT_EQ(stub, pointer_at(a, offset(c_.ptr)));
  EXPECT_EQ(refs, instances(OM_stub_reference_c));
  EXPECT_EQ(0, check(stub).first);
  // Storing null this way releases the reference, and the stub goes with it as it was the last.
  OM_set_unloaded_pointer(a, c_.ptr, nullptr, 0);
  EXPECT_EQ(refs - 1, instances(OM_stub_reference_c));
  EXPECT_FALSE(OM_valid_pointer(stub));
}

// The store rule refuses a stub before it changes anything: the old stub reference stays.
TEST_F(StubReferences, ARefusedPointerStoreLeavesTheOldStubReference) {
  OM_object_s* a = holder();
  OM_stub_s* old_stub = stub_with_tag();
  OM_stub_s* new_stub = stub_with_tag();
  OM_set_unloaded_pointer(a, c_.ptr, old_stub, 0);
  // The ordinary store does not accept a stub; a stub reference is made through
  // OM_set_unloaded_pointer, as above.
  const auto e = caught([&] { OM_set_pointer(a, c_.ptr, new_stub); });
  EXPECT_EQ(kInternal, e.code);
  EXPECT_NE(std::string::npos, e.message.find("creating ref to stub"));
  EXPECT_EQ(old_stub, pointer_at(a, offset(c_.ptr)));
  EXPECT_NE(nullptr, OM__ask_stub_reference(old_stub, a, offset(c_.ptr)));
  // The refused stub must not have gained a reference either, so the failure is clean on both
  // sides of the store.
  EXPECT_EQ(nullptr, new_stub->referencers);
  EXPECT_EQ(0, check(old_stub).first);
  // An ordinary store over the stub drops its reference.
  OM_object_s* b = holder();
  OM_set_pointer(a, c_.ptr, b);
  EXPECT_EQ(b, pointer_at(a, offset(c_.ptr)));
  EXPECT_FALSE(OM_valid_pointer(old_stub));
}

// The callback takes no data pointer, so the events it receives are collected in a variable at
// namespace level. The test empties it before registering.
std::vector<std::tuple<const void*, const void*, int>> events;
void note_event(OM_stub_reference_s* ref, OM_stub_s* stub, int event) {
  events.emplace_back(ref, stub, event);
}

TEST_F(StubReferences, TheReferenceEventIsToldOfInterFileStubsOnly) {
  events.clear();
  OM_register_stub_reference_event_cb(note_event);
  OM_object_s* a = holder();
  OM_stub_s* stub = stub_with_tag();
  OM_stub_reference_s* made = refer(a, c_.ptr, stub);
  // This reference is made with the last argument true, and its event is expected as 3, not the 1
  // of the ordinary reference above.
  OM_stub_reference_s* copied = OM__make_stub_reference(a, offset(c_.ptr2), stub, 0, att(c_.ptr2),
                                                        nullptr, true);
  OM_stub_s* local = OM__create_local_file_stub(root_, 7);
  OM_stub_reference_s* local_ref = refer(a, c_.peer, local);
  // The second reference still holds the stub, so this deletes a reference and not the stub. The
  // deletion is expected as event 2, with the same reference address as when it was made.
  OM_delete_stub_reference_from(stub, a, offset(c_.ptr));
  OM_delete_stub_reference_from(local, a, offset(c_.peer));
  (void)local_ref;
  // Three events are expected for five operations: the making and the deletion of the local-file
  // stub's reference must leave no trace.
  const std::vector<std::tuple<const void*, const void*, int>> expected = {
      {made, stub, 1}, {copied, stub, 3}, {made, stub, 2}};
  EXPECT_EQ(expected, events);
  // The callback is global, so it is taken off before other tests make references of their own.
  OM_register_stub_reference_event_cb(nullptr);
  OM__delete_local_file_stub(local);
  EXPECT_EQ(nullptr, root_->local_file_stubs);
}

TEST_F(StubReferences, LocalFileStubsStackOnTheirRootAndAReferencedOneIsNotDeleted) {
  OM_stub_s* s1 = OM__create_local_file_stub(root_, 11);
  OM_stub_s* s2 = OM__create_local_file_stub(root_, 12);
  EXPECT_EQ((OM_object_s*)s2, root_->local_file_stubs);
  EXPECT_EQ(s1, s2->next);
  EXPECT_EQ(s2, s1->prev);
  // On this list the head's prev is null, whereas on the world's list of inter-file stubs the
  // head's prev is the tail.
  EXPECT_EQ(nullptr, s2->prev);
  EXPECT_EQ(0u, s1->tag);
  EXPECT_EQ(11, s1->save_label);
  EXPECT_FALSE(OM__is_inter_file_stub(s1));
  EXPECT_EQ(0, check(s1).first);  // a local-file stub is not checked
  OM_object_s* a = holder();
  refer(a, c_.ptr, s1);
  // Deleting a stub that a field still names would leave that field pointing to freed memory, so
  // it is refused until the reference has gone.
  EXPECT_EQ(kInternal, caught([&] { OM__delete_local_file_stub(s1); }).code);
  OM_delete_stub_reference_from(s1, a, offset(c_.ptr));
  EXPECT_TRUE(OM_is_stub(s1));  // a local-file stub is deleted only explicitly
  OM__delete_local_file_stub(s1);
  // s1 lay behind s2, so its removal must clear the link from s2. Otherwise the root's list would
  // lead to a freed stub.
  EXPECT_EQ(nullptr, s2->next);
  OM__delete_local_file_stub(s2);
  EXPECT_EQ(nullptr, root_->local_file_stubs);
}

TEST_F(StubReferences, AStubBeingResolvedTakesNoNewReference) {
  OM_object_s* a = holder();
  OM_stub_s* stub = stub_with_tag();
  damage(stub, [&] { stub->om_flags |= OM_stub_being_resolved_flag; });
  const auto e = caught([&] { refer(a, c_.ptr, stub); });
  EXPECT_EQ(kInternal, e.code);
  EXPECT_NE(std::string::npos, e.message.find("while it is being replaced"));
  // The refusal has to come before the field is written, or the holder would name a stub that
  // knows of no reference from it.
  EXPECT_EQ(nullptr, pointer_at(a, offset(c_.ptr)));
}

TEST_F(StubReferences, DeletingATaggedStubTakesAnEmptiedTagFileAlong) {
  const unsigned char dm = OM_ask_tag_data_manager_id();
  TAG_file_s* lone = TAG_create_file(dm, "lone");
  TAG_file_s* shared = TAG_create_file(dm, "shared");
  OM_stub_s* stub = stub_with_tag(lone);
  OM_stub_s* kept = stub_with_tag(shared);
  const unsigned kept_tag = kept->tag;
  // With false the tag is left allocated, so the file "shared" still has a tag in use and has to
  // stay. The stub below is deleted with true, and its tag and its emptied file go with it.
  OM__delete_stub(kept, false);  // the tag stays, for the object that took it over
  EXPECT_TRUE(TAG_allocated_tag(kept_tag));
  EXPECT_EQ(shared, TAG_ask_file_id_of_filename_tol(dm, "shared"));
  OM__delete_stub(stub, true);
  EXPECT_EQ(nullptr, TAG_ask_file_id_of_filename_tol(dm, "lone"));
  EXPECT_EQ(nullptr, world_head());
}

// The tag manager keeps a tag file whose objects are all sound stubs, not loaded; a stub that
// fails its check is not counted as unloaded, and the file is refused with the check's words in
// the log.
TEST_F(StubReferences, DeletingATagFileChecksItsStubsAndRefusesADamagedOne) {
  const unsigned char dm = OM_ask_tag_data_manager_id();
  struct Row {
    const char* what;
    bool damaged;
  };
  for (const Row row : {Row{"sound", false}, Row{"damaged", true}}) {
    SCOPED_TRACE(row.what);
    TAG_file_s* file = TAG_create_file(dm, row.what);
    OM_object_s* a = holder();
    OM_stub_s* stub = stub_with_tag(file);
    refer(a, c_.ptr, stub);
    // The file is marked fully loaded first, so that the outcomes can be told apart: the sound row
    // must end as not loaded, and the refused one must still be fully loaded.
    TAG_set_load_state_of_file_id(file, TAG_file_fully_loaded);
    void* stray = nullptr;
    // The reference stays in the stub's tree while the field is emptied by a raw write, so the
    // stub check finds that the two disagree.
    if (row.damaged) std::memcpy((char*)a + offset(c_.ptr), &stray, sizeof stray);
    const auto e = caught([&] { TAG_delete_file(file); });
    if (!row.damaged) {
      EXPECT_EQ(0, e.code) << e.message;
      // A successful call does not remove the file here: a sound stub still uses one of its tags,
      // so the name must still be found and only the load state changes.
      EXPECT_EQ(file, TAG_ask_file_id_of_filename_tol(dm, row.what));
      EXPECT_EQ(TAG_file_not_loaded, TAG_ask_load_state_of_file_id(file));
      continue;
    }
    EXPECT_EQ(kInternal, e.code);
    // The count of 1 is the damaged stub's tag, the only one made in this file.
    EXPECT_EQ(std::string("File damaged has some active tags (1) which could not be deleted"),
              e.message);
    // The error gives only the number of tags; the reason is in the log, where the check names the
    // stub's tag and the holder whose field no longer agrees.
    const std::string log = testkit::stream_text(log_);
    EXPECT_NE(std::string::npos,
              log.find("Stub: " + std::to_string(stub->tag) + "  thinks that &" + hex(a) +
                       " references it by pointer but it doesn't"))
        << log;
    EXPECT_EQ(TAG_file_fully_loaded, TAG_ask_load_state_of_file_id(file));
    // The stub's address is written back into the field, so that field and reference agree again
    // before the fixture is torn down.
    std::memcpy((char*)a + offset(c_.ptr), &stub, sizeof stub);
  }
}

}  // namespace
}  // namespace om_stub_test
