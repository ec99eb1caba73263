// Stub resolution and unloading: a stub's references handed to the object read for it, judged
// by their histories and the reference handlers; references to a loaded object turned into stub
// references, one field at a time and for every referencer of an object.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kelp/om/access/om_access.h"
#include "kelp/om/access/om_pointer.h"
#include "kelp/om/access/om_tag_access.h"
#include "kelp/om/refs/om_file_history_private.h"
#include "kelp/om/refs/om_ref_handlers_fixture.h"
#include "testkit/kelp_test.h"

namespace om_ref_handlers_test {
namespace {

using testkit::caught;
// The refusals tested in this part share this one code, so where a test needs to know which
// refusal it met, it compares the message text as well.
constexpr int kResolveInternal = 65;

using StubResolve = RefHandlersTest;

// Two pointer fields of one holder and a tag field of another make three references to one stub.
// With no object to hand over and no handler registered here, the resolution clears the three
// fields, and the stub goes with them.
TEST_F(StubResolve, WithoutAnObjectOrHandlerEveryFieldClearsAndTheStubTakesItsTagAndFile) {
  OM_stub_s* stub = stub_with_tag(TAG_create_file(OM_ask_tag_data_manager_id(), "stub_alone"));
  const unsigned tag = stub->tag;
  OM_object_s* a = holder();
  OM_object_s* b = holder();
  OM_set_unloaded_pointer(a, c_.ptr, stub, 2);
  OM_set_unloaded_pointer(a, c_.peer, stub, 2);
  OM_set_unloaded_tag(b, c_.tag, tag, 0);
  check_world();
  // The counts are taken after the references exist, so the drops expected below are exact: one
  // stub, and three references for a.ptr, a.peer and b.tag.
  const int stubs = instances(OM_stub_c);
  const int references = instances(OM_stub_reference_c);
  const WorldMark mark = place_mark();

  OM__resolve_stub_references(stub, nullptr, true);

  EXPECT_EQ(nullptr, OM_ask_pointer(a, c_.ptr));
  EXPECT_EQ(nullptr, OM_ask_pointer(a, c_.peer));
  EXPECT_EQ(0u, tag_at(b, offset(c_.tag)));
  EXPECT_EQ(stubs - 1, instances(OM_stub_c));
  EXPECT_EQ(references - 3, instances(OM_stub_reference_c));
  // The stub was the one user of "stub_alone", so freeing its tag empties the tag file and the
  // name is no longer found. Tests that need the file to survive make a second stub in it.
  EXPECT_FALSE(TAG_allocated_tag(tag));
  EXPECT_EQ(nullptr, TAG_ask_file_id_of_filename_tol(OM_ask_tag_data_manager_id(), "stub_alone"));
  check_world();

  // Undo has to bring the stub back at its old address, because the saved pointer is compared with
  // the field and with what the tag resolves to. The check passes a null control, so it returns
  // its status and prints nothing.
  undo(mark);
  EXPECT_EQ(stub, OM_ask_pointer(a, c_.peer));
  EXPECT_EQ(tag, tag_at(b, offset(c_.tag)));
  EXPECT_EQ(stub, TAG_ask_pointer_of_tag(tag));
  EXPECT_EQ(0, OM__check_stub(stub, nullptr));
  check_world();
}

TEST_F(StubResolve, ALocalFileStubIsNeverJudgedAndNoHandlerHearsOfIt) {
  RecordingHandlers handlers;
  // A tombstone answer would show in the fields if a handler were asked about this stub. Finding
  // the object read in both fields therefore backs up the empty call list.
  handlers.answer = OM_REF_TOMBSTONE;
  OM_stub_s* stub = OM__create_local_file_stub(root_, 7);
  OM_object_s* a = holder();
  OM_object_s* b = holder();
  // A reference with a version no object has: a judgement would refuse the new object.
  OM__make_stub_reference(a, offset(c_.ptr), stub, 9, att(c_.ptr), nullptr, false);
  OM__make_stub_reference(b, offset(c_.ptr2), stub, 9, att(c_.ptr2), nullptr, false);
  OM_object_s* read = holder();
  const int stubs = instances(OM_stub_c);

  OM__resolve_stub_references(stub, read, true);

  EXPECT_EQ(read, OM_ask_pointer(a, c_.ptr));
  EXPECT_EQ(read, OM_ask_pointer(b, c_.ptr2));
  EXPECT_TRUE(handlers.calls.empty());
  EXPECT_EQ(stubs - 1, instances(OM_stub_c));
  // The stub was the only one on its root's list, so once both references have moved to the object
  // and the stub is gone, the list head is null again.
  EXPECT_EQ(nullptr, root_->local_file_stubs);
  check_world();
}

TEST_F(StubResolve, AReferenceToTheSameObjectIsRewrittenAndTheHandlersAreToldInOrder) {
  give_saves(other_root_, 1);
  RecordingHandlers handlers;
  OM_stub_s* stub = stub_with_tag();
  OM_object_s* a = holder();
  refer_judged(a, c_.ptr, stub, other_root_);
  // Object id 5 passes as the object the reference was made for, given the one save above. Tests
  // that want the reference judged gone use id 50 instead.
  OM_object_s* read = holder_in(other_root_, 5);

  OM__resolve_stub_references(stub, read, true);

  EXPECT_EQ(read, OM_ask_pointer(a, c_.ptr));
  // The order matters to a handler: the "resolved" call is given the stub as its target, and the
  // "done" call that follows is given the object read, together with the state the judgement
  // reached.
  EXPECT_EQ((std::vector<std::string>{"resolved", "done"}), handlers.names());
  EXPECT_EQ(stub, handlers.calls[0].target);
  EXPECT_EQ(read, handlers.calls[1].target);
  EXPECT_EQ(OM_ref_state_same, handlers.calls[1].state_or_flag);
  check_world();
}

// What ref_deleted's answer writes when the object read is judged another one.
TEST_F(StubResolve, TheActionOfTheDeletedHandlerDecidesWhatAGoneReferenceBecomes) {
  struct Row {
    const char* name;
    int answer;
    bool handler_writes;  // the handler puts another object into the pointer field itself
    // The enumerators index expected_pointer and expected_tag below, so their order must match
    // those arrays: kRead is 0, kNull 1, kTombstone 2 and kHandlers 3. A new outcome needs an
    // entry at the same place in both.
    enum { kRead, kNull, kTombstone, kHandlers } expected;
  };
  // The two keep rows differ only in whether the handler writes. Keep on its own lets the field
  // take the object read, while keep after a write by the handler leaves that write standing.
  const Row rows[] = {
      {"keep", OM_REF_KEEP, false, Row::kRead},
      {"keep after the handler wrote", OM_REF_KEEP, true, Row::kHandlers},
      {"set null", OM_REF_SET_NULL, false, Row::kNull},
      {"tombstone", OM_REF_TOMBSTONE, false, Row::kTombstone},
  };
  give_saves(other_root_, 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row runs between its own mark and undo, so it starts from the same world. The save
    // given to the other root lies before the mark and stays in force for all rows.
    const WorldMark mark = place_mark();
    RecordingHandlers handlers;
    handlers.answer = row.answer;
    OM_stub_s* stub = stub_with_tag();
    // Copied now because the resolution can free the stub, and the checks afterwards still need
    // its tag to compare with what the handlers were told.
    const unsigned stub_tag = stub->tag;
    OM_object_s* a = holder();
    OM_object_s* elsewhere = holder();
    refer_judged(a, c_.ptr, stub, other_root_);
    // Without multiple revisions a tag field keeps what it holds: the stub's tag.
    OM__log_if_unlogged(a);
    // This raw write goes around the access functions, so the holder is logged just before it.
    // Without that, the undo at the end of the row could not put the field back.
    std::memcpy((char*)a + offset(c_.tag), &stub_tag, sizeof stub_tag);
    refer_judged(a, c_.tag, stub, other_root_);
    if (row.handler_writes)
      handlers.on_deleted = [&](OM_object_s* o, int attribute_id, unsigned) {
        // The handler is called for the tag field too. Returning early there keeps its write to
        // the pointer field alone, which is why the two fields end differently in that row.
        if (attribute_id != c_.ptr) return;
        OM__log_if_unlogged(o);
        std::memcpy((char*)o + offset(c_.ptr), &elsewhere, sizeof elsewhere);
      };
    // Object id 50 lies beyond the only save's highest id: not the object referred to.
    OM_object_s* read = holder_in(other_root_, 50);

    // An error is caught here so that it fails the row with its message. The assertion then stops
    // the test, since the field checks below mean nothing after a resolution cut short.
    const auto outcome = caught([&] { OM__resolve_stub_references(stub, read, true); });
    ASSERT_EQ(0, outcome.code) << outcome.message;

    void* tombstone = OM_ask_tombstone();
    void* const expected_pointer[] = {read, nullptr, tombstone, elsewhere};
    EXPECT_EQ(expected_pointer[row.expected], pointer_at(a, offset(c_.ptr)));
    // The last entry is the tag of the object read, not of the handler's object: the handler left
    // the tag field alone, so its keep answer has the usual effect there.
    const unsigned expected_tag[] = {OM_ask_object_tag(read), 0u, OM_ask_tombstone_tag(),
                                     OM_ask_object_tag(read)};
    EXPECT_EQ(expected_tag[row.expected], tag_at(a, offset(c_.tag)));
    ASSERT_EQ(2u, handlers.calls.size());
    for (const HandlerCall& call : handlers.calls) {
      EXPECT_EQ("deleted", call.what);
      EXPECT_EQ(a, call.object);
      EXPECT_EQ(stub_tag, call.tag);
    }
    // One call comes per reference, but the test does not depend on which field is reported first.
    // It asks only that the two calls name different attributes.
    EXPECT_NE(handlers.calls[0].attribute_id, handlers.calls[1].attribute_id);
    check_world();
    undo(mark);
  }
}

TEST_F(StubResolve, AnUnknownActionIsAnInternalErrorAndAHandlerThatRemovesTheReferenceEndsIt) {
  give_saves(other_root_, 1);
  RecordingHandlers handlers;
  handlers.answer = 7;
  OM_stub_s* stub = stub_with_tag();
  OM_object_s* a = holder();
  refer_judged(a, c_.ptr, stub, other_root_);
  OM_object_s* read = holder_in(other_root_, 50);
  // The error cuts the resolution short with the reference still in place. The test therefore
  // takes the being-resolved mark off by hand before it resolves the same stub a second time.
  const auto unknown = caught([&] { OM__resolve_stub_references(stub, read, true); });
  EXPECT_EQ(kResolveInternal, unknown.code);
  EXPECT_EQ("Unknow ref action 7", unknown.message);
  EXPECT_EQ(stub, OM_ask_pointer(a, c_.ptr)) << "nothing written for the unknown action";

  // A handler that drops the reference itself: its answer is not applied.
  OM__set_stub_being_resolved(stub, false);
  OM_object_s* other = holder();
  // Storing another object drops the stub reference while the resolution is working on it. The
  // answer is still 7, which would raise the internal error again if it were applied, so finishing
  // without an error shows that it is ignored.
  handlers.on_deleted = [&](OM_object_s* o, int, unsigned) {
    OM_set_pointer(o, c_.ptr, other);
  };
  OM__resolve_stub_references(stub, read, true);
  EXPECT_EQ(other, OM_ask_pointer(a, c_.ptr));
  check_world();
}

TEST_F(StubResolve, TheDeletedHandlerIsToldTheOwnerOfTheArrayThatHoldsTheField) {
  RecordingHandlers handlers;
  OM_stub_s* stub = stub_with_tag();
  stub_with_tag();  // keeps the file
  OM_object_s* a = holder();
  OM_set_array_length(a, c_.tags, 3, 0, nullptr);
  // The element is addressed by a list of indices, here one index with value 1, so it is the
  // middle one of three elements that refers to the stub.
  const int one[] = {1};
  OM_set_unloaded_tag_elem(a, c_.tags, stub->tag, 1, one, 0);
  // The elements live in an array object of their own, and the stub reference names that array as
  // its holder. The resolution has to get from there back to the owner before it calls the
  // handler.
  auto* array = (OM_object_s*)pointer_at(a, offset(c_.tags));
  ASSERT_NE(nullptr, OM__first_stub_reference(stub));
  ASSERT_EQ(array, OM__first_stub_reference(stub)->object) << "the array holds the field";

  OM__resolve_stub_references(stub, nullptr, true);

  ASSERT_EQ(1u, handlers.calls.size());
  // The handler sees the object and attribute a caller would use, not the internal array that the
  // reference names.
  EXPECT_EQ(a, handlers.calls[0].object);
  EXPECT_EQ(c_.tags, handlers.calls[0].attribute_id);
  EXPECT_EQ(0u, OM_vask_tag_elem(a, c_.tags, 1, 1));
  check_world();
}

TEST_F(StubResolve, ANonStubIsRefusedWithBothObjectsPrinted) {
  OM_object_s* a = holder();
  const auto refused = caught([&] { OM__resolve_stub_references((OM_stub_s*)a, nullptr, true); });
  EXPECT_EQ(kResolveInternal, refused.code);
  char text[64];
  // The address differs from run to run, so the expected text is built with the same %p form that
  // the message uses.
  std::snprintf(text, sizeof text, "Object %p is not a stub", (void*)a);
  EXPECT_EQ(text, refused.message);
}

// The variables are set before the base SetUp, so that whatever it starts already sees multiple
// revisions enabled, and the enabling one is removed only after the base TearDown. The tests
// assert the mode first, as their expected tags depend on it.
class StubResolveMultipleRevisions : public RefHandlersTest {
 public:
  void SetUp() override {
    setenv("ZRII_ENABLE_MULTIREVS", "1", 1);
    unsetenv("ZRII_DISABLE_MULTIREVS");
    RefHandlersTest::SetUp();
  }
  void TearDown() override {
    RefHandlersTest::TearDown();
    unsetenv("ZRII_ENABLE_MULTIREVS");
  }
};

TEST_F(StubResolveMultipleRevisions, AnObjectWithAnotherTagLeavesTheStubToDieWithItsTag) {
  ASSERT_TRUE(OM_ask_multiple_revisions_supported());
  OM_stub_s* stub = stub_with_tag();
  const unsigned tag = stub->tag;
  stub_with_tag();  // keeps the file
  OM_object_s* a = holder();
  OM_set_unloaded_pointer(a, c_.ptr, stub, 0);
  // The object read comes with a tag of its own, which differs from the stub's. With multiple
  // revisions it keeps that tag, so nothing takes over the stub's tag and it is freed with the
  // stub.
  OM_object_s* read = holder_in(other_root_, 60);
  OM__resolve_stub_references(stub, read, false);
  EXPECT_EQ(read, OM_ask_pointer(a, c_.ptr));
  EXPECT_FALSE(TAG_allocated_tag(tag));
  check_world();
}

// The counterpart of the test above, with the same steps and the mode switched off: the stub's tag
// must now outlive the stub, because the object read carries on under it.
TEST_F(StubResolve, WithoutMultipleRevisionsTheObjectReadKeepsTheStubsTag) {
  ASSERT_FALSE(OM_ask_multiple_revisions_supported());
  OM_stub_s* stub = stub_with_tag();
  const unsigned tag = stub->tag;
  OM_object_s* a = holder();
  OM_set_unloaded_pointer(a, c_.ptr, stub, 0);
  OM_object_s* read = holder_in(other_root_, 60);
  OM__resolve_stub_references(stub, read, false);
  EXPECT_EQ(read, OM_ask_pointer(a, c_.ptr));
  EXPECT_TRUE(TAG_allocated_tag(tag));
}

// ---- Making stub references for loaded objects ----

TEST_F(StubResolve, ATagThatIsAStubAlreadyOnlyGainsAReference) {
  OM_stub_s* stub = stub_with_tag();
  OM_object_s* a = holder();
  const int stubs = instances(OM_stub_c);
  // The tag already resolves to a stub, so there is no loaded object to pass and null is given for
  // it. The stub count must stay the same while one reference is added with version 3.
  OM_create_stub_ref_for_object(a, a, offset(c_.ptr), other_root_, stub->tag, nullptr, 3,
                                att(c_.ptr), false);
  EXPECT_EQ(stub, OM_ask_pointer(a, c_.ptr));
  EXPECT_EQ(stubs, instances(OM_stub_c));
  const OM_stub_reference_s* r = OM__ask_stub_reference(stub, a, offset(c_.ptr));
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(3, r->version);
  ASSERT_NE(nullptr, r->file_ref_history);
  // The history entry describes the file referred to, but belongs to the root of the object that
  // refers. Both are checked because the two roots differ here.
  EXPECT_EQ(other_file_, r->file_ref_history->file_id);
  EXPECT_EQ(root_, r->file_ref_history->root_object) << "kept in the referencing root's set";
  check_world();
}

TEST_F(StubResolve, TheLoadedObjectGivesItsTagToAStubAndKeepsItInItsField) {
  OM_object_s* loaded = holder_in(other_root_, 40);
  const unsigned tag = OM_ask_object_tag(loaded);
  OM_object_s* a = holder();
  OM_set_pointer(a, c_.peer, loaded);
  // The holder itself is passed as the referenced object, though the tag resolves to the loaded
  // one. The mismatch has to be found before the tag changes hands.
  const auto wrong = caught([&] {
    OM_create_stub_ref_for_object(a, a, offset(c_.peer), other_root_, tag, a, 0, att(c_.peer),
                                  false);
  });
  EXPECT_EQ(kResolveInternal, wrong.code);
  EXPECT_NE(std::string::npos, wrong.message.find("but referenced_object resolves to"));
  EXPECT_EQ(loaded, TAG_ask_pointer_of_tag(tag)) << "refused before any change";

  OM_create_stub_ref_for_object(a, a, offset(c_.peer), other_root_, tag, loaded, 0, att(c_.peer),
                                false);
  auto* stub = (OM_stub_s*)TAG_ask_pointer_of_tag(tag);
  ASSERT_TRUE(OM_is_stub(stub));
  EXPECT_EQ(tag, stub->tag);
  EXPECT_EQ(stub, pointer_at(a, offset(c_.peer)));
  // Two objects now carry the same tag number, and the flags tell who owns it: the loaded object
  // is marked as having passed it on and no longer owns it, while the tag manager resolves the tag
  // to the stub.
  EXPECT_EQ(tag, ((OM_tagged_object_s*)loaded)->tag);
  EXPECT_NE(0, loaded->om_flags & OM_tag_passed_to_stub_flag);
  EXPECT_EQ(0, loaded->om_flags & OM_owns_tag_flag);
  EXPECT_EQ(0, OM__check_stub(stub, nullptr));
  check_world();
}

TEST_F(StubResolve, ANewRevisionMovesTheFieldToTheFileTheInstallFunctionNames) {
  // A lambda converts to a plain function pointer only if it captures nothing, so the file it
  // returns and the arguments it records are kept in statics. They are set afresh at the start of
  // the test.
  static TAG_file_s* installed = nullptr;
  static std::vector<std::string> asked;
  installed = TAG_create_file(OM_ask_tag_data_manager_id(), "stub_other rev2");
  asked.clear();
  TAG_set_filename(other_file_, "stub_other A");
  TAG_set_user_string_of_file_id(other_file_, "user text");
  OM_object_s* loaded = holder_in(other_root_, 40);
  const unsigned tag = OM_ask_object_tag(loaded);
  OM_object_s* a = holder();
  OM_set_pointer(a, c_.peer, loaded);
  RecordingHandlers handlers;

  // Without an install function the file stays: its object of the tag is loaded, no stub.
  ASSERT_EQ(nullptr, OM_ask_install_filename_fn());
  const auto same_file = caught([&] {
    OM_create_stub_ref_for_object(a, a, offset(c_.peer), other_root_, tag, loaded, 2,
                                  att(c_.peer), true);
  });
  EXPECT_EQ(kResolveInternal, same_file.code);
  EXPECT_EQ(loaded, OM_ask_pointer(a, c_.peer));

  // The refused attempt may have reached the handlers already, so its calls are dropped and the
  // names compared below belong to the second attempt alone.
  handlers.calls.clear();
  OM_register_install_filename_fn([](unsigned char, const char* leaf, const char* text,
                                     const char* suffix) -> TAG_file_s* {
    asked = {leaf, text != nullptr ? text : "(null)", suffix != nullptr ? suffix : "(null)"};
    return installed;
  });
  OM_create_stub_ref_for_object(a, a, offset(c_.peer), other_root_, tag, loaded, 2, att(c_.peer),
                                true);
  // The registration is global. Left in place, it would answer later tests with a file from this
  // one.
  OM_register_install_filename_fn(nullptr);

  // The file name "stub_other A" reaches the function in two pieces, the leaf "stub_other" and the
  // suffix " A" with its leading space, and the file's user string is passed between them.
  EXPECT_EQ((std::vector<std::string>{"stub_other", "user text", " A"}), asked);
  // The object keeps its id, 40, and only the file changes, so the new tag is looked up under the
  // installed file. Since the stub has that tag, the loaded object does not have to give up its
  // own.
  const unsigned moved = TAG_ask_tag_of_handle_info_tol(installed, 40, 0);
  ASSERT_NE(0u, moved);
  auto* stub = (OM_stub_s*)TAG_ask_pointer_of_tag(moved);
  ASSERT_TRUE(OM_is_stub(stub));
  EXPECT_EQ(stub, OM_ask_pointer(a, c_.peer));
  EXPECT_EQ(loaded, TAG_ask_pointer_of_tag(tag)) << "the loaded object keeps its tag";
  EXPECT_EQ((std::vector<std::string>{"before", "after"}), handlers.names());
  // The first call still names the loaded object and the second names the stub that replaced it,
  // so a handler can see both ends of the change.
  EXPECT_EQ(loaded, handlers.calls[0].target);
  EXPECT_EQ(1, handlers.calls[0].state_or_flag);
  EXPECT_EQ(stub, handlers.calls[1].target);
  EXPECT_EQ(1, handlers.calls[1].state_or_flag);
  EXPECT_EQ(2, OM_ask_stub_reference_version(stub, a, offset(c_.peer)));
  check_world();
}

TEST_F(StubResolve, WithoutARootObjectNoStubReferenceIsMade) {
  OM_object_s* loaded = holder_in(other_root_, 40);
  OM_object_s* part = OM_create_object(part_);  // no owner: no root object above it
  const auto refused = caught([&] {
    OM_create_stub_ref_for_object(part, part, OM_ask_attribute_offset(part_, part_ptr_),
                                  other_root_, OM_ask_object_tag(loaded), loaded, 0,
                                  OM_ask_attribute_p(part_, part_ptr_), false);
  });
  EXPECT_EQ(kResolveInternal, refused.code);
  char text[96];
  std::snprintf(text, sizeof text, "Can not create stub ref in %p as it has not root object",
                (void*)part);
  EXPECT_EQ(text, refused.message);
}

// ---- Every reference to an object ----

TEST_F(StubResolve, UnloadingTurnsEveryFieldThatRefersToTheObjectIntoAStubReference) {
  OM_object_s* loaded = holder_in(other_root_, 40);
  const unsigned tag = OM_ask_object_tag(loaded);
  // This object sits in the same file as the unloaded one and is referred to by the same holder.
  // It shows that fields are chosen by the object they name, not by file or holder.
  OM_object_s* keep = holder_in(other_root_, 41);
  OM_object_s* a = holder();
  OM_object_s* b = holder();
  OM_object_s* part = OM_create_object(part_);
  OM_set_pointer(a, c_.sub, part);
  OM_set_pointer(part, part_ptr_, loaded);
  OM_set_pointer(a, c_.peer, loaded);
  OM_set_pointer(a, c_.ptr2, keep);
  OM_vset_pointer_elem(a, c_.four, loaded, 1, 2);
  void* const pointers[] = {keep, loaded, nullptr};
  OM_replace_pointer_elems(a, c_.ptrs, 0, 0, 3, pointers, 0, nullptr);
  OM_set_tag(b, c_.tag, tag);
  const WorldMark mark = place_mark();

  // The part comes first from the back pointers; its owner's walk covers it.
  OM_object_s* referencing[] = {part, b, a, a};
  // The list names one holder twice and includes a part that its owner also covers. Neither may
  // lead to a second reference from the same field, since a duplicate is refused when a reference
  // is made.
  OM__unload_references_to_object(loaded, other_root_, 4, referencing);

  auto* stub = (OM_stub_s*)TAG_ask_pointer_of_tag(tag);
  ASSERT_TRUE(OM_is_stub(stub));
  EXPECT_EQ(stub, OM_ask_pointer(a, c_.peer));
  EXPECT_EQ(stub, OM_ask_pointer(part, part_ptr_));
  EXPECT_EQ(stub, OM_vask_pointer_elem(a, c_.four, 1, 2));
  EXPECT_EQ(stub, OM_vask_pointer_elem(a, c_.ptrs, 1, 1));
  EXPECT_EQ(keep, OM_vask_pointer_elem(a, c_.ptrs, 1, 0));
  EXPECT_EQ(keep, OM_ask_pointer(a, c_.ptr2));
  EXPECT_EQ(tag, tag_at(b, offset(c_.tag)));
  std::vector<const void*> seen;
  for (OM_stub_reference_s* r = OM__first_stub_reference(stub); r != nullptr;
       r = OM__next_stub_reference(stub, r))
    seen.push_back(r->object);
  // The five are a.peer, element 2 of a.four, element 1 of a.ptrs, the part's pointer and b.tag.
  EXPECT_EQ(5u, seen.size()) << "one reference per field, none twice";
  EXPECT_EQ(0, OM__check_stub(stub, nullptr));
  // The sort is in place: by depth, the part last.
  EXPECT_EQ(part, referencing[3]);
  check_world();
  undo(mark);
  EXPECT_EQ(loaded, TAG_ask_pointer_of_tag(tag));
  EXPECT_EQ(loaded, OM_ask_pointer(a, c_.peer));
  check_world();
}

// ---- Sets whose members are unloaded and read again ----

class StubResolveSets : public WithSets<RefHandlersTest> {
 public:
  // The object comes back under its tag, as the reader brings back an object it reads for a
  // stub, before the stub's references are handed to it.
  static void read_again(OM_object_s* object, unsigned tag) { bring_back_under_tag(object, tag); }
};

// Unloading a member puts a stub in its slot, as the unloading of a file does; the set finds the
// stub, stays sound, and finds the object again once the stub is resolved to it.
TEST_F(StubResolveSets, ASetFindsAMemberUnloadedToAStubAndResolvedAgain) {
  // The id runs on through all kinds of set, so holders made for a later kind do not reuse the ids
  // of an earlier one.
  unsigned next_id = 40;
  for (const SetKind& kind : kSetKinds) {
    SCOPED_TRACE(kind.name);
    std::vector<OM_object_s*> members;
    OM_set_s* set = set_of_holders(kind, 6, &next_id, &members);
    OM_object_s* member = members[3];
    const unsigned tag = OM_ask_object_tag(member);
    OM_stub_s* stub = unload_member(kind, set, member);
    EXPECT_TRUE(OM_is_member_of_set(set, (OM_object_s*)stub));
    EXPECT_EQ("", set_check_text(kind, set));
    for (OM_object_s* other : members) {
      if (other == member) continue;
      EXPECT_TRUE(OM_is_member_of_set(set, other));
    }
    EXPECT_EQ(6, OM_sizeof_set(set));

    read_again(member, tag);
    OM__resolve_stub_references(stub, member, false);
    EXPECT_EQ(member, TAG_ask_pointer_of_tag(tag));
    for (OM_object_s* m : members) EXPECT_TRUE(OM_is_member_of_set(set, m));
    // Five is what remains of the six members once this one has been taken out, which also shows
    // that the set can still find its slot.
    expect_holds_then_lets_go(kind, set, member, 5);
  }
}

TEST_F(StubResolve, UnloadingRefusesANullReferencer) {
  OM_object_s* loaded = holder_in(other_root_, 40);
  OM_object_s* a = holder();
  // The null stands behind a valid referencer, so looking at the first entry alone would not be
  // enough to refuse the list.
  OM_object_s* referencing[] = {a, nullptr};
  const auto refused =
      caught([&] { OM__unload_references_to_object(loaded, other_root_, 2, referencing); });
  EXPECT_EQ(kResolveInternal, refused.code);
  EXPECT_EQ("Object referencing object " + std::to_string(OM_ask_object_tag(loaded)) + " is NULL",
            refused.message);
}

}  // namespace
}  // namespace om_ref_handlers_test

namespace om_ref_handlers_test {
namespace {

// The walk of the world's stubs holds the stub it stands at; an undo that frees that stub must
// not leave the walk reading it.
TEST_F(StubResolve, AnUndoThatFreesTheStubAtTheWalkCursorRestartsTheWalk) {
  OM_stub_s* kept = stub_with_tag();
  const WorldMark mark = place_mark();
  OM_stub_s* made = stub_with_tag();
  // This call leaves the walk standing on the newest stub, which is the one the undo is about to
  // free.
  ASSERT_EQ(made, OM__first_inter_file_stub());
  undo(mark);
  // A stub made now takes the freed cell, at the head of the list: a walk still holding the
  // cell would take it for the stub it had reached and go on after it.
  OM_stub_s* fresh = stub_with_tag();
  EXPECT_EQ(fresh, OM__next_inter_file_stub()) << "the walk starts again from the head";
  EXPECT_EQ(kept, OM__next_inter_file_stub());
  EXPECT_EQ(nullptr, OM__next_inter_file_stub());
  // Ending the walk clears its position, so a later test does not go on from a stub of this world.
  OM__end_inter_file_stub_walk();
}

}  // namespace
}  // namespace om_ref_handlers_test
