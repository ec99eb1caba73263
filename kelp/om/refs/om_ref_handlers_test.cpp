// Reference handlers and the rewriting of references between files: the handler table, replacing
// a reference by the same object of a group's other file, moving a reference between stubs and
// transferring a root object's references to another tag file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelp/callback/callback.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_access.h"
#include "kelp/om/access/om_pointer.h"
#include "kelp/om/access/om_tag_access.h"
#include "kelp/om/dictionary/om_boot.h"
#include "kelp/om/methods/om_descriptor.h"
#include "kelp/om/methods/om_methodic.h"
#include "kelp/om/refs/om_file_history_private.h"
#include "kelp/om/refs/om_ref_handlers_fixture.h"
#include "testkit/kelp_test.h"

namespace om_ref_handlers_test {
namespace {

using testkit::caught;
// The code that caught reports for an internal error; the refusal tests compare it together with
// the message text.
constexpr int kInternal = 65;

// ---- The table ----

int answer_two(OM_object_s*, int, unsigned) { return 2; }
// Does nothing, because the table test needs this handler's address and not an effect of it.
void resolved_nothing(OM_object_s*, int, void*) {}

using Handlers = RefHandlersTest;

TEST_F(Handlers, TheTableIsSetAskedAndClearedAndAnUndoLeavesIt) {
  // Two entries start out non-null on purpose: the null checks below then prove that asking
  // overwrote them, not that they were null already.
  OM_ref_handlers_s seen{answer_two, resolved_nothing, nullptr, nullptr, nullptr};
  OM_ask_ref_handlers(&seen);
  EXPECT_EQ(nullptr, seen.ref_deleted) << "none at start";
  EXPECT_EQ(nullptr, seen.ref_resolved);
  EXPECT_EQ(OM_REF_SET_NULL, OM__ref_deleted(holder(), c_.ptr, 5)) << "the default";

  // The mark comes before the handlers are installed, so the undo passes back over the
  // installation. The table still holds them afterwards, since it is process-wide state and not
  // part of what the object heap or the tags log.
  const WorldMark mark = place_mark();
  const OM_ref_handlers_s mine{answer_two, resolved_nothing, nullptr, nullptr, nullptr};
  OM_set_ref_handlers(&mine);
  undo(mark);
  OM_ask_ref_handlers(&seen);
  EXPECT_EQ(&answer_two, seen.ref_deleted);
  EXPECT_EQ(&resolved_nothing, seen.ref_resolved);
  EXPECT_EQ(nullptr, seen.ref_resolution_done);
  EXPECT_EQ(2, OM__ref_deleted(holder(), c_.ptr, 5));

  OM_set_ref_handlers(nullptr);
  OM_ask_ref_handlers(&seen);
  EXPECT_EQ(nullptr, seen.ref_deleted);
  EXPECT_EQ(nullptr, seen.ref_resolved);
  OM_ask_ref_handlers(nullptr);  // asks nothing
}

// ---- Replacing a reference by the object of a group's other file ----

// A group whose class's public slot 123 answers the file the test chooses.
class ReplaceReference : public RefHandlersTest {
 public:
  // References to FileGroup's statics, so a test that assigns answer changes what slot 123
  // returns. FileGroup::make sets both to null, so a test must assign answer after SetUp has made
  // the group.
  static TAG_file_s*& answer;
  static TAG_file_s*& asked;

  // Sets up three files: the referencing objects lie in root_, the object referred to in
  // other_file_, and third_file_ stands by as the group's answer. The group answers null until a
  // test sets answer.
  void SetUp() override {
    RefHandlersTest::SetUp();
    group_ = files_.make("TestFileGroup", root_);
    third_file_ = TAG_create_file(OM_ask_tag_data_manager_id(), "stub_third");
    third_root_ = OM_create_root_object(nullptr, third_file_);
    // Sub-file id 30 fits the four saves that several tests give with give_saves: their highest
    // object ids are 10, 20, 30 and 40, so the saves know of the object.
    referred_ = holder_in(other_root_, 30);
    referred_tag_ = OM_ask_object_tag(referred_);
  }

  // Owns the descriptor tables of the group's class. FileGroup::make writes slot 123 into its
  // vector after the class was initialised with it, so the vectors must live as long as the group
  // is used; a local of SetUp would be gone too early.
  FileGroup files_;
  OM_object_s* group_ = nullptr;
  TAG_file_s* third_file_ = nullptr;
  OM_root_object_s* third_root_ = nullptr;
  OM_object_s* referred_ = nullptr;
  unsigned referred_tag_ = 0;
};
TAG_file_s*& ReplaceReference::answer = FileGroup::answer;
TAG_file_s*& ReplaceReference::asked = FileGroup::asked;

// answer is still null from SetUp. The group is asked nevertheless, and with the file of the tag
// passed in, which is how the recorded file comes to be other_file_.
TEST_F(ReplaceReference, AGroupThatAnswersNoFileChangesNothingAndCallsNoHandler) {
  RecordingHandlers handlers;
  OM_object_s* a = holder();
  OM_set_tag(a, c_.tag, referred_tag_);
  OM_replace_reference(a, c_.tag, referred_tag_, 0, nullptr, group_);
  EXPECT_EQ(other_file_, asked);
  EXPECT_EQ(referred_tag_, OM_ask_tag(a, c_.tag));
  // A group without the slot at all: the base classes answer none.
  OM_object_s* plain = holder();
  // An ordinary holder serves as the group here, so no override of slot 123 exists and the field
  // must again stay as it was.
  OM_replace_reference(a, c_.tag, referred_tag_, 0, nullptr, plain);
  EXPECT_EQ(referred_tag_, OM_ask_tag(a, c_.tag));
  EXPECT_TRUE(handlers.calls.empty());
}

TEST_F(ReplaceReference, TheObjectOfTheSameSubFileIdInTheGroupsFileTakesTheReference) {
  answer = third_file_;
  OM_object_s* there = holder_in(third_root_, 30);
  // The two files are revisions of one part: their saves agree.
  give_saves(other_root_, 4);
  // Both roots now carry the cookies 100 to 103. Agreeing saves are what let the object in the
  // third file be judged the same one; a disagreement would send the reference to the deleted
  // handler instead.
  give_saves(third_root_, 4);
  RecordingHandlers handlers;
  OM_object_s* a = holder();
  OM_set_tag(a, c_.tag, referred_tag_);
  OM_set_pointer(a, c_.peer, referred_);
  // The same tag names the target for both kinds of field: c_.tag holds the tag itself, c_.peer
  // the pointer to the object under it.
  OM_replace_reference(a, c_.tag, referred_tag_, 0, nullptr, group_);
  OM_replace_reference(a, c_.peer, referred_tag_, 0, nullptr, group_);
  EXPECT_EQ(OM_ask_object_tag(there), OM_ask_tag(a, c_.tag));
  EXPECT_EQ(there, OM_ask_pointer(a, c_.peer));
  EXPECT_EQ((std::vector<std::string>{"resolved", "done", "resolved", "done"}), handlers.names());
  // The calls come in pairs, one pair for each field. Even for the tag field, the resolved handler
  // is told the old object by its pointer, and the done handler the new one.
  EXPECT_EQ(referred_, handlers.calls[0].target);
  EXPECT_EQ(there, handlers.calls[1].target);
  EXPECT_EQ(OM_ref_state_same, handlers.calls[1].state_or_flag);
  // A pointer field also has a back pointer entry. It must move along with the field, or the new
  // target would not know that a refers to it.
  EXPECT_TRUE(BPM_has_reference(a, there, att(c_.peer)));
  check_world();

  // An element of an array attribute, through its subscript.
  OM_vset_pointer_elem(a, c_.four, referred_, 1, 3);
  // The subscript 3 selects the element that the line above stored, which passes its one subscript
  // as the trailing arguments 1, 3.
  const int three[] = {3};
  OM_replace_reference(a, c_.four, referred_tag_, 1, three, group_);
  EXPECT_EQ(there, OM_vask_pointer_elem(a, c_.four, 1, 3));
}

TEST_F(ReplaceReference, AnElementOfAReferenceArrayIsFoundThroughItsOneSubscript) {
  answer = third_file_;
  give_saves(other_root_, 4);
  give_saves(third_root_, 4);
  OM_object_s* there = holder_in(third_root_, 30);
  OM_object_s* a = holder();
  // The element in front of the referred object is a itself, so the test can see that replacing
  // element 1 leaves element 0 alone.
  void* const values[] = {a, referred_};
  OM_replace_pointer_elems(a, c_.ptrs, 0, 0, 2, values, 0, nullptr);
  const int one[] = {1};
  OM_replace_reference(a, c_.ptrs, referred_tag_, 1, one, group_);
  EXPECT_EQ(there, OM_vask_pointer_elem(a, c_.ptrs, 1, 1));
  EXPECT_EQ(a, OM_vask_pointer_elem(a, c_.ptrs, 1, 0));

  // The same reference array without a subscript: nothing says which element is meant, so the call
  // is refused before it looks for one.
  const auto refused = caught([&] { OM_replace_reference(a, c_.ptrs, referred_tag_, 0, nullptr, group_); });
  EXPECT_EQ(kInternal, refused.code);
  EXPECT_EQ("can not cope with attribute ptrs in StubHolder", refused.message);
  check_world();
}

// Covers what each answer of the deleted handler does to a tag field in OM_replace_reference. No
// saves are needed, as an object that the group's file does not have cannot be judged the same.
TEST_F(ReplaceReference, AReferenceTheGroupsFileLacksGoesToTheDeletedHandler) {
  answer = third_file_;  // it has no object of sub-file id 30
  struct Row {
    int answer;
    unsigned expected_tag;  // 1: the original tag, 2: the tombstone's
    int checking;
  };
  const unsigned tombstone = OM_ask_tombstone_tag();
  // Each row gives the tag the field must hold afterwards. Keeping leaves the original tag in
  // place here, unlike a transfer, where keeping writes the object of the other file.
  const Row rows[] = {
      {OM_REF_KEEP, referred_tag_, 0},
      {OM_REF_SET_NULL, 0, 0},
      {OM_REF_TOMBSTONE, tombstone, 0},
      {7, tombstone, 0},  // treated as the tombstone
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer);
    // A new recorder for each row starts with no calls. Two recorders must not be nested: their
    // handlers find the recorder through one static pointer, which the destructor sets to null.
    RecordingHandlers handlers;
    handlers.answer = row.answer;
    OM_object_s* a = holder();
    OM_set_tag(a, c_.tag, referred_tag_);
    OM_replace_reference(a, c_.tag, referred_tag_, 0, nullptr, group_);
    EXPECT_EQ(row.expected_tag, OM_ask_tag(a, c_.tag));
    ASSERT_EQ(1u, handlers.calls.size());
    EXPECT_EQ("deleted", handlers.calls[0].what);
    EXPECT_EQ(referred_tag_, handlers.calls[0].tag);
    check_world();
  }
  // With checking on, the unknown answer is the assertion first.
  RecordingHandlers handlers;
  handlers.answer = 7;
  OM_object_s* a = holder();
  OM_set_tag(a, c_.tag, referred_tag_);
  // The checking level is global. It is raised just around the call and lowered before the
  // expectations; caught returns even when the assertion is raised, so the reset is reached.
  MACH__checking_level = 1;
  const auto asserted = caught([&] { OM_replace_reference(a, c_.tag, referred_tag_, 0, nullptr, group_); });
  MACH__checking_level = 0;
  EXPECT_NE(0, asserted.code);
  // The asserted condition appears in the message, so this looks for its beginning and not for a
  // whole text.
  EXPECT_NE(std::string::npos, asserted.message.find("ref_action == OM_REF_KEEP"));
}

TEST_F(ReplaceReference, AStubInTheGroupsFileIsRefused) {
  answer = third_file_;
  // Makes a tag for sub-file id 30 in the third file with no object under it, then puts a stub
  // there, so that the lookup by sub-file id succeeds but ends at a stub.
  const unsigned tag = TAG_create_tag_for_pointer(third_file_, 30, 0, nullptr);
  OM_stub_s* stub = OM__create_inter_file_stub(tag);
  TAG_set_tag_pointer(tag, stub);
  OM_object_s* a = holder();
  OM_set_tag(a, c_.tag, referred_tag_);
  const auto refused = caught([&] { OM_replace_reference(a, c_.tag, referred_tag_, 0, nullptr, group_); });
  EXPECT_EQ(kInternal, refused.code);
  EXPECT_EQ("Can only resolve references into fully loaded parts", refused.message);
  // The refusal comes before the field is written, so the reference still names the original
  // object.
  EXPECT_EQ(referred_tag_, OM_ask_tag(a, c_.tag));
}

// A set's slot whose reference moves to the object of the group's other file: the set finds
// that object there, stays sound, and no longer holds the one it replaced.
using ReplaceReferenceInSets = WithSets<ReplaceReference>;

// A member's slot was chosen when that member was inserted. Writing another object straight into
// the slot is not enough for a set that looks members up by hash, so membership, the consistency
// check and deletion are tried on the object that took the slot.
TEST_F(ReplaceReferenceInSets, ASetFindsTheObjectThatTookAMembersSlot) {
  answer = third_file_;
  give_saves(other_root_, 4);
  give_saves(third_root_, 4);
  OM_object_s* there = holder_in(third_root_, 30);
  // Counts on through the kinds, five ids for each, so that no sub-file id is used twice in
  // other_file_. The first kind takes 40 to 44, the second 45 to 49.
  unsigned next_id = 40;
  for (const SetKind& kind : kSetKinds) {
    SCOPED_TRACE(kind.name);
    OM_set_s* set = kind.make(holder());
    std::vector<OM_object_s*> members{referred_};
    for (int i = 0; i < 5; ++i) members.push_back(holder_in(other_root_, next_id++));
    for (OM_object_s* m : members) OM_insert_into_set(set, m);
    // The member's position in the set's array is the one subscript the replacement needs, so it
    // must be looked up before the member is replaced.
    const int slot[] = {kind.slot(set, referred_)};
    ASSERT_GE(slot[0], 0);
    OM_replace_reference(set, kind.attribute()->id, referred_tag_, 1, slot, group_);
    EXPECT_FALSE(OM_is_member_of_set(set, referred_));
    // The set held six members, referred_ and five more. The replacement keeps that number, and
    // deleting the new object leaves five.
    expect_holds_then_lets_go(kind, set, there, 5);
  }
}

// A set's slot that holds a stub moves with the transfer to the object of the other file: the
// set finds that object there and stays sound.
using TransferInSets = WithSets<RefHandlersTest>;

// The set lies in root_, being made near one of its holders, while its members lie in other_root_.
// That makes the set's slots references from root_ into other_file_, which is what the transfer
// works on.
TEST_F(TransferInSets, ASetFindsTheObjectItsStubMemberWasTransferredTo) {
  TAG_file_s* third = TAG_create_file(OM_ask_tag_data_manager_id(), "stub_third");
  OM_root_object_s* third_root = OM_create_root_object(nullptr, third);
  // The two files are revisions of one part: their saves agree.
  give_saves(other_root_, 4);
  give_saves(third_root, 4);
  // Objects the saves know of: none newer than the last save.
  unsigned next_id = 11;
  for (const SetKind& kind : kSetKinds) {
    SCOPED_TRACE(kind.name);
    std::vector<OM_object_s*> members;
    OM_set_s* set = set_of_holders(kind, 6, &next_id, &members);
    OM_object_s* member = members[2];
    const unsigned tag = OM_ask_object_tag(member);
    // The stub must count as a member before the transfer, otherwise the check afterwards would
    // say nothing about the transfer.
    ASSERT_TRUE(OM_is_member_of_set(set, (OM_object_s*)unload_member(kind, set, member)));
    // The object takes the sub-file id of the unloaded member, for that id is how the transfer
    // pairs objects of the two files.
    OM_object_s* there = holder_in(third_root, TAG_ask_sub_file_id_of_tag(tag));

    OM_transfer_stubs(root_, other_file_, third, nullptr, nullptr);
    expect_holds_then_lets_go(kind, set, there, 5);
  }
}

// ---- Moving a reference between stubs ----

TEST_F(Handlers, AnUnloadedReferenceMovesToTheOtherStubWithItsVersionAndHistory) {
  give_saves(other_root_, 2);
  OM_stub_s* from = stub_with_tag();
  // Read now, because the stub is deleted with its last reference and its tag could not be asked
  // of it afterwards.
  const unsigned from_tag = from->tag;
  TAG_file_s* third = TAG_create_file(OM_ask_tag_data_manager_id(), "stub_third");
  OM_stub_s* to = stub_with_tag(third);
  OM_object_s* a = holder();
  refer_judged(a, c_.ptr, from, other_root_, 2);
  RecordingHandlers handlers;

  OM_replace_unloaded_reference(a, c_.ptr, from, to);

  EXPECT_EQ(to, OM_ask_pointer(a, c_.ptr));
  EXPECT_EQ(2, OM_ask_stub_reference_version(to, a, offset(c_.ptr)));
  const OM_stub_reference_s* r = OM__ask_stub_reference(to, a, offset(c_.ptr));
  // The moved reference has a history for the new stub's file, with the referencing root as its
  // root object. The saves come over from the old reference: give_saves gives save i the cookie
  // 100 + i, so the second of the two is 101.
  ASSERT_NE(nullptr, r->file_ref_history);
  EXPECT_EQ(third, r->file_ref_history->file_id);
  EXPECT_EQ(root_, r->file_ref_history->root_object);
  ASSERT_EQ(2, r->file_ref_history->magic_cookie->number_of_elements);
  EXPECT_EQ(101, r->file_ref_history->magic_cookie->values[1]);
  EXPECT_FALSE(TAG_allocated_tag(from_tag)) << "the old stub went with its last reference";
  EXPECT_EQ((std::vector<std::string>{"before", "after"}), handlers.names());
  EXPECT_EQ(from, handlers.calls[0].target);
  EXPECT_EQ(0, handlers.calls[0].state_or_flag);
  EXPECT_EQ(to, handlers.calls[1].target);
  check_world();
}

// ---- Transfers ----

TEST_F(Handlers, ATransferToTheSameFileDoesNothing) {
  RecordingHandlers handlers;
  OM_stub_s* stub = stub_with_tag();
  OM_object_s* a = holder();
  OM_set_unloaded_pointer(a, c_.ptr, stub, 0);
  OM_transfer_stubs(root_, other_file_, other_file_, nullptr, nullptr);
  EXPECT_EQ(stub, OM_ask_pointer(a, c_.ptr));
  EXPECT_TRUE(handlers.calls.empty());
}

// Three fields refer to one stub, two by pointer and one by tag, and none has a history. The first
// transfer moves two of them and leaves the third to the filter, so the stub must survive it; the
// second transfer moves the last one.
TEST_F(Handlers, ATransferRetargetsToTheLoadedObjectAndTellsOfTheChangedTag) {
  TAG_file_s* third = TAG_create_file(OM_ask_tag_data_manager_id(), "stub_third");
  OM_root_object_s* third_root = OM_create_root_object(nullptr, third);
  OM_stub_s* stub = stub_with_tag();
  const unsigned old_tag = stub->tag;
  const unsigned id = TAG_ask_sub_file_id_of_tag(old_tag);
  OM_object_s* there = holder_in(third_root, id);
  OM_object_s* a = holder();
  OM_object_s* b = holder();
  OM_object_s* stays = holder();
  OM_set_unloaded_pointer(a, c_.peer, stub, 0);
  OM_set_unloaded_tag(b, c_.tag, old_tag, 0);
  OM_set_unloaded_pointer(stays, c_.ptr2, stub, 0);
  struct Heard {
    std::vector<unsigned> words;
  } heard;
  CALLBACK_registered_fn_s* cb = OM_add_tag_changed_on_resolve_cb(
      [](int, const void* call_data, void* data) {
        // The event hands over two words, the old tag followed by the new one.
        const auto* record = (const unsigned*)call_data;
        static_cast<Heard*>(data)->words.push_back(record[0]);
        static_cast<Heard*>(data)->words.push_back(record[1]);
      },
      &heard);
  RecordingHandlers handlers;
  // Placed once the three references exist, so the undo takes back both transfers and returns to
  // the state with the stub.
  const WorldMark mark = place_mark();

  // The filter leaves the field of `stays` where it is.
  OM_transfer_stubs(
      root_, other_file_, third,
      [](OM_object_s*, OM_object_s* object, int, bool, void* data) {
        return object != *(OM_object_s**)data;
      },
      &stays);

  EXPECT_EQ(there, OM_ask_pointer(a, c_.peer));
  EXPECT_EQ(OM_ask_object_tag(there), tag_at(b, offset(c_.tag)));
  EXPECT_EQ(stub, OM_ask_pointer(stays, c_.ptr2));
  EXPECT_TRUE(BPM_has_reference(a, there, att(c_.peer)));
  const unsigned new_tag = OM_ask_object_tag(there);
  // One pair of tags for each field that moved, from a and from b; the filtered field adds none.
  EXPECT_EQ((std::vector<unsigned>{old_tag, new_tag, old_tag, new_tag}), heard.words);
  EXPECT_EQ((std::vector<std::string>{"resolved", "done", "resolved", "done"}), handlers.names());
  EXPECT_EQ(stub, handlers.calls[0].target);
  EXPECT_EQ(0, OM__check_stub(stub, nullptr));
  check_world();

  // Without the filter the last reference goes and the stub with its tag.
  OM_transfer_stubs(root_, other_file_, third, nullptr, nullptr);
  // With the last reference gone the stub is deleted and its tag freed. The undo must therefore
  // bring back the stub itself as well as the fields that referred to it.
  EXPECT_EQ(there, OM_ask_pointer(stays, c_.ptr2));
  EXPECT_FALSE(TAG_allocated_tag(old_tag));
  check_world();
  undo(mark);
  EXPECT_EQ(stub, OM_ask_pointer(a, c_.peer));
  check_world();
  // The callback holds the address of the local heard, so it must be removed before the test
  // returns.
  CALLBACK_remove_function(cb);
}

// A stub is made in the target file when the reference has a history and the file is not fully
// loaded, as the object may still turn up there. In a fully loaded file the missing id settles
// that it is gone, and without a history the reference is judged gone as well.
TEST_F(Handlers, ATransferIntoAFileWithoutTheSubFileIdDependsOnWhatIsKnownOfIt) {
  struct Row {
    const char* name;
    bool with_history;
    TAG_file_load_state_t load_state;
    bool stub_made;  // else the reference is judged gone
  };
  const Row rows[] = {
      {"no history at all", false, TAG_file_not_loaded, false},
      {"history, file not loaded", true, TAG_file_not_loaded, true},
      {"history, file partly loaded", true, TAG_file_partially_loaded, true},
      {"history, file fully loaded", true, TAG_file_fully_loaded, false},
  };
  give_saves(other_root_, 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row makes its own third file under the same name and may use up its stub; undoing to
    // this mark clears the way for the next row. The saves given above the loop stay.
    const WorldMark mark = place_mark();
    TAG_file_s* third = TAG_create_file(OM_ask_tag_data_manager_id(), "stub_third");
    TAG_set_load_state_of_file_id(third, row.load_state);
    OM_stub_s* stub = stub_with_tag();
    const unsigned id = TAG_ask_sub_file_id_of_tag(stub->tag);
    OM_object_s* a = holder();
    if (row.with_history)
      refer_judged(a, c_.ptr, stub, other_root_, 1);
    else
      OM_set_unloaded_pointer(a, c_.ptr, stub, 1);
    RecordingHandlers handlers;

    OM_transfer_stubs(root_, other_file_, third, nullptr, nullptr);

    // Zero means that the file has no tag for this sub-file id, so the transfer made no stub
    // there.
    const unsigned made = TAG_ask_tag_of_handle_info_tol(third, id, 0);
    if (row.stub_made) {
      ASSERT_NE(0u, made);
      auto* new_stub = (OM_stub_s*)TAG_ask_pointer_of_tag(made);
      ASSERT_TRUE(OM_is_stub(new_stub));
      EXPECT_EQ(new_stub, OM_ask_pointer(a, c_.ptr));
      // The version given when the reference was made, 1, must reach the reference on the new
      // stub.
      EXPECT_EQ(1, OM_ask_stub_reference_version(new_stub, a, offset(c_.ptr)));
      EXPECT_EQ((std::vector<std::string>{"before", "after"}), handlers.names());
      const OM_stub_reference_s* r = OM__ask_stub_reference(new_stub, a, offset(c_.ptr));
      ASSERT_NE(nullptr, r->file_ref_history);
      EXPECT_EQ(third, r->file_ref_history->file_id);
    } else {
      EXPECT_EQ(0u, made);
      // The recorder's default answer is OM_REF_SET_NULL, which is why the field ends up null.
      EXPECT_EQ(nullptr, OM_ask_pointer(a, c_.ptr));
      EXPECT_EQ((std::vector<std::string>{"deleted"}), handlers.names());
    }
    check_world();
    undo(mark);
  }
}

TEST_F(Handlers, ATransferJudgedByADisagreeingHistoryAsksTheDeletedHandler) {
  TAG_file_s* third = TAG_create_file(OM_ask_tag_data_manager_id(), "stub_third");
  OM_root_object_s* third_root = OM_create_root_object(nullptr, third);
  give_saves(other_root_, 2);
  give_saves(third_root, 2);
  OM_stub_s* stub = stub_with_tag();
  stub_with_tag();  // keeps the file
  OM_object_s* there = holder_in(third_root, TAG_ask_sub_file_id_of_tag(stub->tag));
  // The referencing root remembers another lineage of the target file.
  OM_file_history_s* own = OM__create_file_history_of_root(third_root, third);
  // The array is written directly, so it must be logged first for an undo to restore it.
  OM__log_if_unlogged((OM_object_s*)own->magic_cookie);
  own->magic_cookie->values[0] = 999;
  OM__add_referenced_save_history(root_, own);
  struct Row {
    int answer;
    bool expect_there;
  };
  for (const Row row : {Row{OM_REF_KEEP, true}, Row{OM_REF_SET_NULL, false}}) {
    SCOPED_TRACE(row.answer);
    // The transfer takes away the stub's one reference and with it the stub. The undo at the end
    // of the pass brings the stub back for the second row.
    const WorldMark mark = place_mark();
    OM_object_s* a = holder();
    refer_judged(a, c_.ptr, stub, other_root_, 1);
    RecordingHandlers handlers;
    handlers.answer = row.answer;
    OM_transfer_stubs(root_, other_file_, third, nullptr, nullptr);
    // Keeping in a transfer does not leave the old stub in the field: the field receives the
    // object of the same sub-file id in the target file, even though the histories disagree.
    EXPECT_EQ(row.expect_there ? there : nullptr, OM_ask_pointer(a, c_.ptr));
    EXPECT_EQ((std::vector<std::string>{"deleted"}), handlers.names());
    check_world();
    undo(mark);
  }
}

// A kept reference receives the other file's object; when that is a stub, the stub must know of
// the field like any other reference to it.
TEST_F(Handlers, KeepingAGoneReferenceOnAStubOfTheOtherFileGivesTheStubItsReference) {
  TAG_file_s* third = TAG_create_file(OM_ask_tag_data_manager_id(), "stub_third");
  give_saves(other_root_, 2);
  OM_stub_s* stub = stub_with_tag();
  stub_with_tag();  // keeps the file
  // The third file has a stub of the transferred stub's sub-file id.
  const unsigned id = TAG_ask_sub_file_id_of_tag(stub->tag);
  const unsigned there_tag = TAG_create_tag_for_pointer(third, id, 0, nullptr);
  OM_stub_s* same_id = OM__create_inter_file_stub(there_tag);
  TAG_set_tag_pointer(there_tag, same_id);
  // The third file has no root object here, so its history is built from the saves of other_root_
  // and then changed in the same way to disagree.
  OM_file_history_s* own = OM__create_file_history_of_root(other_root_, third);
  OM__log_if_unlogged((OM_object_s*)own->magic_cookie);
  own->magic_cookie->values[0] = 999;
  OM__add_referenced_save_history(root_, own);
  OM_object_s* a = holder();
  refer_judged(a, c_.ptr, stub, other_root_, 1);
  RecordingHandlers handlers;
  handlers.answer = OM_REF_KEEP;

  OM_transfer_stubs(root_, other_file_, third, nullptr, nullptr);

  EXPECT_EQ((std::vector<std::string>{"deleted"}), handlers.names());
  EXPECT_EQ(same_id, OM_ask_pointer(a, c_.ptr));
  const OM_stub_reference_s* r = OM__ask_stub_reference(same_id, a, offset(c_.ptr));
  // Resolving a stub works through the references it knows of. A field written without such a
  // reference would be passed over and would still point to the stub after its deletion.
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(1, r->version);
  // The new reference shares the history that root_ keeps for the third file and does not carry
  // over the one it was judged by.
  EXPECT_EQ(own, r->file_ref_history);
  EXPECT_EQ(0, OM__check_stub(same_id, nullptr));
  check_world();
}

// A transfer raises an internal error for an unknown answer even without checking, whereas
// OM_replace_reference treats it as the tombstone. The reference has no history and the third file
// lacks the id, so the deleted handler is sure to be asked.
TEST_F(Handlers, ATransferWithAnUnknownActionIsAnInternalError) {
  RecordingHandlers handlers;
  handlers.answer = 7;
  OM_stub_s* stub = stub_with_tag();
  OM_object_s* a = holder();
  OM_set_unloaded_pointer(a, c_.ptr, stub, 0);
  TAG_file_s* third = TAG_create_file(OM_ask_tag_data_manager_id(), "stub_third");
  const auto refused = caught([&] { OM_transfer_stubs(root_, other_file_, third, nullptr, nullptr); });
  EXPECT_EQ(kInternal, refused.code);
  EXPECT_EQ("Unknow ref action 7", refused.message);
}

// ---- Failures part way and targets that were unloaded ----

// Handlers that answer the resolution-done call with what they can see of the world, and refuse
// a resolution when asked to.
struct Watching {
  // Static because the handlers are plain functions without a data argument. The value -1 stands
  // until a done call has run, and the count also becomes -1 when that call is given no history.
  static inline int histories_alive = -1;
  static inline int history_count = -1;
  static inline bool refuse_resolved = false;
  static inline std::vector<std::string> calls;
  // The world's count of file history objects; a drop shows that a history was freed.
  static int alive() { return OM_ask_world()->object_counts->values[OM_file_history_c]; }
  static int deleted(OM_object_s*, int, unsigned) {
    calls.push_back("deleted");
    return OM_REF_SET_NULL;
  }
  // Records the call before raising. The error leaves the operation after the handler was told but
  // before the field was re-targeted.
  static void resolved(OM_object_s*, int, void*) {
    calls.push_back("resolved");
    if (refuse_resolved) ERROR_raise(ERROR_line, 7777, "resolution refused");
  }
  // Takes its samples during the call, since the history may be freed as soon as the handler has
  // returned.
  static void done(OM_object_s*, int, void*, OM_ref_state_t, int, OM_file_history_s* history) {
    calls.push_back("done");
    histories_alive = alive();
    history_count = history != nullptr ? history->reference_count : -1;
  }
  static void before(OM_object_s*, int, void*, int) { calls.push_back("before"); }
  static void after(OM_object_s*, int, OM_stub_s*, int) { calls.push_back("after"); }
  // Installs the handlers without remembering earlier ones; the fixture's TearDown clears the
  // table. The recorded calls and the refusal are reset here, the two counts are not.
  Watching() {
    calls.clear();
    refuse_resolved = false;
    const OM_ref_handlers_s table = {deleted, resolved, done, before, after};
    OM_set_ref_handlers(&table);
  }
};

TEST_F(ReplaceReference, TheResolutionDoneHandlerIsHandedALiveHistory) {
  answer = third_file_;
  give_saves(other_root_, 4);
  give_saves(third_root_, 4);
  // An object id the saves of both files cover.
  const unsigned tag = TAG_create_tag_for_pointer(other_file_, 35, 0, nullptr);
  OM_stub_s* stub = OM__create_inter_file_stub(tag);
  TAG_set_tag_pointer(tag, stub);
  OM_object_s* there = holder_in(third_root_, 35);
  OM_object_s* a = holder();
  // The stub reference holds the only count on its history.
  refer_judged(a, c_.ptr, stub, other_root_, 0);
  // Counted with the stub reference's history in place. The handler must see this same number, and
  // one less must remain after the call, when the reference and its history are gone.
  const int before = Watching::alive();
  Watching watching;
  OM_replace_reference(a, c_.ptr, tag, 0, nullptr, group_);
  EXPECT_EQ(there, OM_ask_pointer(a, c_.ptr));
  EXPECT_EQ((std::vector<std::string>{"resolved", "done"}), Watching::calls);
  EXPECT_EQ(before, Watching::histories_alive);
  EXPECT_GE(Watching::history_count, 1);
  // Once the handler has returned, the history goes with the reference that held it.
  EXPECT_EQ(before - 1, Watching::alive());
  check_world();
}

TEST_F(ReplaceReference, ATransferThatAHandlerRefusesLeavesTheStubUnflagged) {
  give_saves(other_root_, 2);
  give_saves(third_root_, 2);
  OM_stub_s* stub = stub_with_tag();
  holder_in(third_root_, TAG_ask_sub_file_id_of_tag(stub->tag));
  OM_object_s* a = holder();
  OM_set_unloaded_pointer(a, c_.ptr, stub, 0);
  Watching watching;
  // Set after the constructor, which resets it.
  Watching::refuse_resolved = true;
  const auto refused =
      caught([&] { OM_transfer_stubs(root_, other_file_, third_file_, nullptr, nullptr); });
  EXPECT_EQ(7777, refused.code) << refused.message;
  EXPECT_EQ(stub, OM_ask_pointer(a, c_.ptr));
  // The flag marks a stub whose references are being moved. It must be cleared on the error path
  // too, or later references to the stub would be treated as made during a replacement.
  EXPECT_EQ(0, stub->om_flags & OM_stub_being_resolved_flag);
  // A new reference to the stub is no longer taken for one made while it is replaced.
  OM_object_s* b = holder();
  const auto again = caught([&] { OM_set_unloaded_pointer(b, c_.ptr, stub, 0); });
  EXPECT_EQ(0, again.code) << again.message;
  EXPECT_EQ(stub, OM_ask_pointer(b, c_.ptr));
}

// A tag that is allocated but leads to no object means unloaded, not deleted. One object has the
// stub's sub-file id for the transfer, the other id 30 for the replacement.
TEST_F(ReplaceReference, AnObjectUnloadedWithItsTagKeptIsNotTakenForGone) {
  OM_stub_s* stub = stub_with_tag();
  const unsigned id = TAG_ask_sub_file_id_of_tag(stub->tag);
  OM_object_s* there = holder_in(third_root_, id);
  const unsigned kept = OM_ask_object_tag(there);
  OM_object_s* there_too = holder_in(third_root_, 30);
  const unsigned kept_too = OM_ask_object_tag(there_too);
  OM_unload_object(there);
  OM_unload_object(there_too);
  TAG_set_load_state_of_file_id(third_file_, TAG_file_partially_loaded);
  // These checks secure the starting point: the tags outlived the unloading and lead nowhere. Had
  // they been freed, the test would cover a missing object instead.
  ASSERT_TRUE(TAG_allocated_tag(kept));
  ASSERT_EQ(nullptr, TAG_ask_pointer_of_tag(kept));
  ASSERT_EQ(nullptr, TAG_ask_pointer_of_tag(kept_too));

  // A transfer makes the stub that stands for the kept tag.
  OM_object_s* a = holder();
  // The reference has no history, so for a sub-file id unknown to the file it would be judged
  // gone; here the kept tag is enough for a stub.
  OM_set_unloaded_pointer(a, c_.ptr, stub, 0);
  {
    Watching watching;
    OM_transfer_stubs(root_, other_file_, third_file_, nullptr, nullptr);
    auto* standing = (OM_stub_s*)TAG_ask_pointer_of_tag(kept);
    ASSERT_TRUE(OM_is_stub(standing));
    EXPECT_EQ(standing, OM_ask_pointer(a, c_.ptr));
    EXPECT_NE(nullptr, OM__ask_stub_reference(standing, a, offset(c_.ptr)));
    EXPECT_EQ((std::vector<std::string>{"before", "after"}), Watching::calls);
  }

  // Replacing a reference into it is refused as one into a stub is, and tells no handler.
  answer = third_file_;
  OM_object_s* b = holder();
  OM_set_pointer(b, c_.peer, referred_);
  Watching watching;
  const auto refused =
      caught([&] { OM_replace_reference(b, c_.peer, referred_tag_, 0, nullptr, group_); });
  EXPECT_EQ(kInternal, refused.code);
  EXPECT_EQ("Can only resolve references into fully loaded parts", refused.message);
  EXPECT_EQ(referred_, OM_ask_pointer(b, c_.peer));
  EXPECT_TRUE(Watching::calls.empty());
  check_world();
}

TEST_F(ReplaceReference, TheStubCreatedEventOfATransferFindsTheStubThroughItsTag) {
  TAG_file_s* fourth = TAG_create_file(OM_ask_tag_data_manager_id(), "stub_fourth");
  TAG_set_load_state_of_file_id(fourth, TAG_file_not_loaded);
  give_saves(other_root_, 1);
  OM_stub_s* stub = stub_with_tag();
  OM_object_s* a = holder();
  // The history, together with a file that is not loaded, is what makes the transfer create a stub
  // and so raise the event.
  refer_judged(a, c_.ptr, stub, other_root_, 1);
  struct Seen {
    int events = 0;
    bool leads_to_stub = false;
  } seen;
  place_mark();
  OM__register_stub_created_event(
      fourth,
      [](OM_stub_s* made, void* data) {
        auto* s = static_cast<Seen*>(data);
        ++s->events;
        // Asked inside the event: the tag must already lead to the new stub when listeners run,
        // not just once the transfer is over.
        s->leads_to_stub = TAG_ask_pointer_of_tag(made->tag) == made;
      },
      &seen);
  OM_transfer_stubs(root_, other_file_, fourth, nullptr, nullptr);
  OM__unregister_stub_created_event(fourth);
  EXPECT_EQ(1, seen.events);
  EXPECT_TRUE(seen.leads_to_stub);
}

TEST_F(Handlers, StoringTheSameStubAgainGivesItsReferenceTheNewVersion) {
  OM_stub_s* stub = stub_with_tag();
  OM_object_s* a = holder();
  OM_set_unloaded_pointer(a, c_.ptr, stub, 1);
  OM_set_unloaded_tag(a, c_.tag, stub->tag, 1);
  const WorldMark mark = place_mark();
  // The field already holds this stub, so its value does not change. A store that stopped at equal
  // values would miss the new version, which lies in the stub's reference.
  OM_set_unloaded_pointer(a, c_.ptr, stub, 7);
  OM_set_unloaded_tag(a, c_.tag, stub->tag, 7);
  EXPECT_EQ(stub, OM_ask_pointer(a, c_.ptr));
  EXPECT_EQ(7, OM_ask_stub_reference_version(stub, a, offset(c_.ptr)));
  EXPECT_EQ(7, OM_ask_stub_reference_version(stub, a, offset(c_.tag)));
  check_world();
  undo(mark);
  // The version change is logged like a field, so the undo brings back 1 for both references,
  // which the stub keeps apart by their offsets.
  EXPECT_EQ(1, OM_ask_stub_reference_version(stub, a, offset(c_.ptr)));
  EXPECT_EQ(1, OM_ask_stub_reference_version(stub, a, offset(c_.tag)));
  check_world();
}

}  // namespace
}  // namespace om_ref_handlers_test
