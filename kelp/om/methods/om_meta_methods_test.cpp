// The method tables of the meta classes: the order and sharing of their descriptors, the
// deletion of tagged objects with their tags, of classes, attributes, schemas and root objects,
// the after-read parts, the debug names and the check texts. After each deletion the tag
// manager and the back-pointer manager are sound, and an undo brings everything back.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kelp/bpm/bpm.h"
#include "kelp/callback/callback.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_opt_att.h"
#include "kelp/om/access/om_pointer_private.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/check/om_check_private.h"
#include "kelp/om/dictionary/om_boot_private.h"
#include "kelp/om/dictionary/om_class_private.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/dictionary/om_schema.h"
#include "kelp/om/dictionary/om_schema_private.h"
#include "kelp/om/heap/om_delete_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/methods/om_methodic_private.h"
#include "kelp/om/methods/om_methodic_testutil.h"
#include "kelp/om/om.h"
#include "kelp/om/refs/om_stub_fixture.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"
#include "testkit/kelp_test.h"

namespace {

using om_methodic_test::address;
using om_stub_test::string_control;
using testkit::caught;

// Held as an int so that it compares directly with the code of a caught error.
constexpr int kInternal = ERROR_code_internal;
// Index into an object's public method table; check() calls the function in this slot with the
// object and a check control record.
constexpr int kCheckDispatcher = 48;

// Turns a name returned by OM into a std::string and gives the original back to SM, so pass it
// only strings that the caller owns. A null pointer becomes "(null)", which makes a comparison
// fail with readable text instead of building a string from null.
std::string take(char* s) {
  std::string r = s != nullptr ? s : "(null)";
  SM_free(s);
  return r;
}

// Adds to the stub fixture what the deletion tests share. Their usual course is place(), a
// deletion, expect_sound(), undo(), and then the same questions again, with the answers compared
// to those from before the deletion.
class MetaMethodsTest : public om_stub_test::StubTest {
 protected:
  // The callback is removed here and not in the test body, so that it goes even when an ASSERT has
  // ended the body early. It goes before the base class cleans up, so keep_tag has no say in
  // deletions made there.
  void TearDown() override {
    if (keep_callback_ != nullptr) CALLBACK_remove_function(keep_callback_);
    StubTest::TearDown();
  }

  // The data manager id that OM's tags and files are registered under; the TAG calls on undo marks
  // and file names need it.
  unsigned char dm() const { return OM_ask_tag_data_manager_id(); }

  // Both undo marks: the object heap's and the tag manager's.
  struct Marks {
    // Object memory and tags are undone separately, so a test that deletes a tagged object needs
    // both marks from the same moment.
    int om = 0, tag = 0;
  };
  // The braces evaluate from left to right: the object heap's mark is placed first, then the tag
  // manager's.
  Marks place() { return {OM_place_undo_mark(), TAG_place_undo_mark(dm())}; }
  // Takes the objects back first and then the tags. The two calls report success differently,
  // OM_undo with true and TAG_undo with 0. A failing ASSERT leaves only this helper, so the
  // calling test carries on after it.
  void undo(const Marks& m) {
    ASSERT_TRUE(OM_undo(m.om));
    ASSERT_EQ(0, TAG_undo(dm(), m.tag));
  }
  // The tag manager and the back-pointer manager raise what they find.
  void expect_sound() {
    // caught() gives code 0 when nothing was raised, so a zero here means that the validation ran
    // to its end.
    EXPECT_EQ(0, caught([] { TAG_validate_world(false); }).code);
    EXPECT_EQ(0, caught([] { BPM_check_structures(); }).code);
    EXPECT_EQ(0, OM_check_storage());
  }

  // Returns the log text written since the previous call and moves log_read_ past it. Tests
  // therefore call it once and drop the result just before the step they watch, so that earlier
  // lines cannot satisfy or spoil a search.
  std::string log_since() { return testkit::text_since(log_, &log_read_); }

  // What the object's check cascade prints, and the status it leaves.
  std::string check(void* object, int* status = nullptr) {
    // Calls the check through the object's own method table, so the class of the object decides
    // which checks run. The verdict is read from the control record and the call's return value is
    // dropped. In these tests a damaged object leaves status 3 and a sound one 0.
    std::string text;
    OM_check_control_s control = string_control(&text);
    // The slot holds an untyped function, so it is cast to its real signature first. The object is
    // passed again as an argument because the looked-up function is not bound to it.
    kelp::om::slot_as<int (*)(void*, OM_check_control_s*)>(
        OM__public_slot(object, kCheckDispatcher))(object, &control);
    if (status != nullptr) *status = control.status;
    return without_routines(text);
  }

  // The lines without the "(from routine ...) " that names the function which printed them.
  static std::string without_routines(const std::string& text) {
    // The prefix includes the opening parenthesis of the routine note, which is why the depth
    // count below starts at 1.
    const std::string prefix = "CHECK: (from routine ";
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
      // Anything that does not start a routine note is copied one character at a time, so message
      // text and line breaks come through unchanged.
      if (text.compare(at, prefix.size(), prefix) != 0) {
        out += text[at++];
        continue;
      }
      out += "CHECK: ";
      size_t i = at + prefix.size();
      // Routine names may hold parentheses themselves, so the matching one is found by counting.
      // For "f(int)) Object" the depth goes 1, 2 at "(", 1 at the first ")" and 0 at the second,
      // and i then stands on the blank before "Object". If the note is never closed, i ends at the
      // text's length and the outer loop stops.
      for (int depth = 1; i < text.size() && depth > 0; ++i)
        depth += text[i] == '(' ? 1 : text[i] == ')' ? -1 : 0;
      at = i + 1;  // the blank after the routine
    }
    return out;
  }

  // Registered for the reason OM raises when it deletes a tagged object. Setting keep_tag in the
  // call data is the answer that the deletion reads back, so the const of the callback interface
  // has to be cast away.
  static void keep_tag(int, const void* call_data, void*) {
    // The record is the deleting code's own, handed over for the answer.
    const_cast<OM_delete_tagged_object_cb_data_s*>(
        static_cast<const OM_delete_tagged_object_cb_data_s*>(call_data))
        ->keep_tag = true;
  }

  // Null unless a test has registered keep_tag; TearDown removes whatever is held here.
  CALLBACK_registered_fn_s* keep_callback_ = nullptr;
  // How far into the log log_since() has read.
  long log_read_ = 0;
};

// An empty slot of the table other than the one given.
int empty_slot_besides(const OM_pointer_vla_s* table, int slot) {
  // Returns the lowest such index. When the table has none, the test is marked as failed and the
  // given slot comes back, so the caller still indexes inside the table.
  for (int i = 0; i < table->number_of_elements; ++i)
    if (i != slot && table->values[i] == nullptr) return i;
  ADD_FAILURE() << "no empty slot";
  return slot;
}

// ---- Installation ----

TEST_F(MetaMethodsTest, EachMetaClassHasItsOwnOrItsListedAncestorsDescriptor) {
  // Descriptor sizes are listed in pointer-sized words, so the rows hold whatever the pointer
  // width: 116 words are 928 bytes with 8-byte pointers.
  const size_t W = sizeof(void*);
  struct Row {
    int class_id;
    int owner;  // the class whose tables it answers with
    // Expected descriptor size in words. Rows with the same owner have the same size, as they
    // answer with the same table: OM_class_link_c has the 116 words of OM_storable_object_c.
    size_t words;
  } rows[] = {
      {OM_methodic_object_c, OM_methodic_object_c, 116},
      {OM_subobject_c, OM_subobject_c, 116},
      {OM_storable_object_c, OM_storable_object_c, 116},
      {OM_class_link_c, OM_storable_object_c, 116},
      {OM_tagged_object_c, OM_tagged_object_c, 117},
      {OM_versioned_object_c, OM_versioned_object_c, 117},
      {OM_class_c, OM_class_c, 117},
      {OM_attribute_c, OM_attribute_c, 117},
      {OM_schema_c, OM_schema_c, 117},
      {OM_root_object_c, OM_root_object_c, 117},
      {OM_set_c, OM_set_c, 127},
      {OM_2hash_set_c, OM_2hash_set_c, 127},
      {OM_b2tree_node_c, OM_storable_object_c, 116},
      {OM_b2tree_set_c, OM_b2tree_set_c, 127},
      {OM_save_audit_trail_entry_c, OM_subobject_c, 116},
      {OM_save_audit_trail_c, OM_subobject_c, 116},
      {OM_stub_c, OM_stub_c, 117},
      {OM_tombstone_c, OM_tagged_object_c, 117},
      {OM_opt_att_value_c, OM_opt_att_value_c, 116},
      {OM_opt_int_value_c, OM_opt_att_value_c, 116},
      {OM_opt_ki_tag_values_c, OM_opt_att_value_c, 116},
      {OM_opt_untyped_ptr_values_c, OM_opt_att_value_c, 116},
      {OM_oset_c, OM_oset_c, 116},
      {OM_constrained_attribute_c, OM_constrained_attribute_c, 117},
      {OM_value_c, OM_storable_object_c, 116},
      {OM_real_value_c, OM_storable_object_c, 116},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(OM_ask_class_name(r.class_id));
    const OM_public_class_descriptor_s* d = OM_ask_class_descriptor(r.class_id);
    // The next two lines read through the descriptor, so a missing one has to end the test here.
    ASSERT_NE(nullptr, d);
    // Sharing shows in the descriptor naming its owner: for OM_class_link_c it names
    // OM_storable_object_c, while OM_set_c has a table of its own and names itself.
    EXPECT_EQ(r.owner, OM_ask_class_of_descriptor(d));
    EXPECT_EQ(r.words * W, d->size);
  }
  // Every meta object holds its class's descriptor.
  EXPECT_EQ(OM_ask_class_descriptor(OM_root_object_c),
            ((OM_methodic_object_s*)root_)->om_method_descriptor);
}

TEST_F(MetaMethodsTest, TheTagPointerAndLinkSetHoldersTakeTheirAncestorsAtTheirFirstCreation) {
  for (int class_id : {OM_opt_tag_value_c, OM_opt_tag_values_c, OM_opt_pointer_value_c,
                       OM_opt_pointer_values_c, OM_opt_link_set_values_c}) {
    SCOPED_TRACE(OM_ask_class_name(class_id));
    // This must be asked before the creation below, because creating the first object of the class
    // is what installs the descriptor.
    EXPECT_EQ(nullptr, OM_ask_class_descriptor(class_id));
    auto* holder = (OM_methodic_object_s*)OM_create_object(class_id);
    // The new object and its class both have to end up with the very table of OM_opt_att_value_c,
    // not with a copy, hence the comparison of addresses.
    EXPECT_EQ(OM_ask_class_descriptor(OM_opt_att_value_c), holder->om_method_descriptor);
    EXPECT_EQ(OM_ask_class_descriptor(OM_opt_att_value_c), OM_ask_class_descriptor(class_id));
    OM_delete_object(holder);
  }
}

// ---- Tagged objects ----

TEST_F(MetaMethodsTest, DeletingATaggedObjectDeletesItsTagAndAnUndoBringsBoth) {
  OM_object_s* o = holder();
  const unsigned tag = OM_ask_object_tag(o);
  ASSERT_TRUE(TAG_allocated_tag(tag));
  // The marks are placed once the object and its tag exist, so the undo returns to a state that
  // holds both.
  const Marks m = place();
  OM_delete_object(o);
  EXPECT_FALSE(TAG_allocated_tag(tag));
  expect_sound();
  undo(m);
  EXPECT_TRUE(TAG_allocated_tag(tag));
  // The object comes back at its old address, so the pointer held since before the deletion is
  // valid again.
  EXPECT_EQ(o, TAG_ask_pointer_of_tag(tag));
  EXPECT_EQ(c_.holder, o->isa);
  expect_sound();
}

TEST_F(MetaMethodsTest, AKeepFlagCallbackLeavesTheTagAllocatedWithANullPointer) {
  // With this callback in place, the deletion asks keep_tag and gets the answer that the tag
  // should stay.
  keep_callback_ = CALLBACK_add_function(OM__delete_tagged_object_reason(), keep_tag, nullptr);
  ASSERT_NE(nullptr, keep_callback_);
  OM_object_s* o = holder();
  const unsigned tag = OM_ask_object_tag(o);
  OM_delete_object(o);
  // The tag outlives its object: it is still allocated but resolves to nothing, and the validation
  // must accept that state.
  EXPECT_TRUE(TAG_allocated_tag(tag));
  EXPECT_EQ(nullptr, TAG_ask_pointer_of_tag(tag));
  expect_sound();
}

TEST_F(MetaMethodsTest, UnderCheckingAReferencedObjectIsLoggedAndKept) {
  OM_object_s* target = holder();
  OM_object_s* referrer = holder();
  const unsigned tag = OM_ask_object_tag(target);
  // This pointer is the one outstanding back reference that the error message counts.
  OM_set_pointer(referrer, c_.peer, target);
  // The refusal is tested with checking switched on, so the level is raised before the deletion is
  // tried.
  MACH__checking_level = 1;
  // Drops what has been logged so far, so that the search below sees only the text of the refused
  // deletion.
  log_since();
  // The refusal speaks twice: the raised error gives the number of references, and the log names
  // the objects that hold them.
  const testkit::Raised r = caught([&] { OM_delete_object(target); });
  EXPECT_EQ(kInternal, r.code);
  EXPECT_NE(std::string::npos, r.message.find("Object StubHolder &" + address(target) + " (tag " +
                                              std::to_string(tag) +
                                              ") has 1 outstanding back references"))
      << r.message;
  const std::string log = log_since();
  EXPECT_NE(std::string::npos,
            log.find("Trying to delete object StubHolder &" + address(target) + " (tag " +
                     std::to_string(tag) + ") which has 1 references from the following objects\n"))
      << log;
  EXPECT_NE(std::string::npos, log.find(address(referrer))) << log;
  // The refusal must come before anything is taken apart: the tag is still allocated and still
  // resolves to the target.
  EXPECT_TRUE(TAG_allocated_tag(tag));
  EXPECT_EQ(target, TAG_ask_pointer_of_tag(tag));
  // Once the reference is gone the deletion goes ahead.
  OM_set_pointer(referrer, c_.peer, nullptr);
  OM_delete_object(target);
  EXPECT_FALSE(TAG_allocated_tag(tag));
  expect_sound();
}

TEST_F(MetaMethodsTest, ATagOfAPartiallyLoadedFileIsNotDeletedButUnloadingEmptiesIt) {
  OM_object_s* kept = holder();
  const unsigned kept_tag = OM_ask_object_tag(kept);
  // From here to the end of the test the fixture's file counts as partially loaded, and deleting
  // one of its tags is an error.
  TAG_set_load_state_of_file_id(file_, TAG_file_partially_loaded);
  const testkit::Raised r = caught([&] { OM_delete_object(kept); });
  EXPECT_EQ(kInternal, r.code);
  EXPECT_NE(std::string::npos,
            r.message.find("trying to delete tag " + std::to_string(kept_tag) +
                           " in partially loaded file stub_home"))
      << r.message;
  EXPECT_TRUE(TAG_allocated_tag(kept_tag));
  // Unloading leaves the tag, emptied, for the object to be read again.
  OM_unload_object(kept);
  // Unlike a deletion, unloading is accepted for a partially loaded file, because the tag itself
  // stays and only its pointer is cleared.
  EXPECT_TRUE(TAG_allocated_tag(kept_tag));
  EXPECT_EQ(nullptr, TAG_ask_pointer_of_tag(kept_tag));
  // The file belongs to the fixture and not to this test, so its load state is put back.
  TAG_set_load_state_of_file_id(file_, TAG_file_fully_loaded);
}

// ---- Subobjects ----

TEST_F(MetaMethodsTest, ASubobjectNeedsAnOwnerAndNamesItsTopObject) {
  // Creation alone gives a subobject no owner; OM_init_subobject does that and insists on one. The
  // refused call leaves the part usable, as the second call on the same object shows.
  auto* part = (OM_subobject_s*)OM_create_object(c_.part);
  const testkit::Raised r = caught([&] { OM_init_subobject(part, nullptr); });
  EXPECT_EQ(kInternal, r.code);
  EXPECT_NE(std::string::npos, r.message.find("Subobject " + address(part) + " created with no owner"))
      << r.message;
  OM_object_s* owner = holder();
  OM_init_subobject(part, owner);
  EXPECT_EQ(owner, part->subobject_owner);
  // The name of an owned subobject ends with the full name of its owner, so the owner's name is
  // asked first and built into the expected text.
  const std::string top = take(OM_ask_debug_object_name(owner));
  EXPECT_EQ("<StubPart> &" + address(part) + " owned by " + top,
            take(OM_ask_debug_object_name(part)));
}

TEST_F(MetaMethodsTest, DeletingAnOwnedSubobjectNotesItUnlessTheSwitchIsSet) {
  const std::string note = "trying to delete subobject &";
  // With false the deletion must write the note, with true it must not. In both rounds the
  // deletion itself goes through, since the note is a log line and not an error.
  for (bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    auto* part = (OM_subobject_s*)OM_create_object(c_.part);
    OM_init_subobject(part, holder());
    // Clears the log position after the set-up, so that only the deletion's own text is searched.
    log_since();
    // The switch returns its former value, which is put back straight after the deletion so that
    // the setting does not reach the next round or other tests.
    const bool previous = OM__allow_owned_subobject_delete(allowed);
    OM_delete_object(part);
    OM__allow_owned_subobject_delete(previous);
    const std::string log = log_since();
    const std::string expected =
        note + address(part) + " of class StubPart that is still referenced by owner";
    // Compares two truth values: with allowed false the text has to be found, with allowed true it
    // has to be missing.
    EXPECT_EQ(!allowed, log.find(expected) != std::string::npos) << log;
  }
  // Without an owner there is nothing to note.
  OM_object_s* loose = OM_create_object(c_.part);
  log_since();
  OM_delete_object(loose);
  EXPECT_EQ(std::string::npos, log_since().find(note));
}

TEST_F(MetaMethodsTest, RemovingAnOptionalAttributeBehindAnotherNotesNothing) {
  const int klass = OM_create_class(nullptr, OM_tagged_object_c, "TwoOptionals");
  // Both attributes are optional, so their values live in separate holder objects chained to the
  // object and not in the object itself.
  const int first = OM_create_attribute(klass, "first_opt", OM_int_type, 0, nullptr,
                                        OM_optional_property, -1);
  const int second = OM_create_attribute(klass, "second_opt", OM_int_type, 0, nullptr,
                                         OM_optional_property, -1);
  // The class is laid out only after both attributes have been added and before its first object
  // is made.
  OM_initialise_class(klass);
  OM_object_s* o = OM_create_object(klass);
  OM_set_int(o, first, 1);
  OM_set_int(o, second, 2);
  // Both holders are in place by now, so text found later can come only from the removals.
  log_since();
  // The first holder is behind the second one in the chain.
  OM_remove_opt_att(o, first);
  OM_remove_opt_att(o, second);
  // The holders are subobjects with an owner, so taking one out must not look like deleting a
  // subobject that its owner still refers to, whether it stood first in the chain or behind
  // another.
  EXPECT_EQ(std::string::npos, log_since().find("trying to delete subobject"));
  EXPECT_FALSE(OM_is_opt_att_present(o, first));
  EXPECT_FALSE(OM_is_opt_att_present(o, second));
}

// ---- Debug names ----

TEST_F(MetaMethodsTest, DebugNamesOfStorableTaggedAndStubObjects) {
  OM_object_s* value = OM_create_object(OM_int_value_c);
  // Ties the value to the root object, from which its name gets the file stub_home. loose_value
  // goes without this step and so reports an unknown file.
  OM_init_storable_object((OM_storable_object_s*)value, root_);
  OM_object_s* loose_value = OM_create_object(OM_int_value_c);
  OM_object_s* tagged = holder();
  const unsigned tag = OM_ask_object_tag(tagged);
  // Made directly and not through holder(), so it has neither a root object nor a tag and its name
  // ends in [0].
  OM_object_s* untagged = OM_create_object(c_.holder);
  OM_stub_s* stub = stub_with_tag();
  // The tag is the same in every stub row below, as only the stub's object_class changes.
  const std::string t = std::to_string(stub->tag);
  struct Row {
    const char* what;
    std::string got, expected;
  } rows[] = {
      {"storable", take(OM_ask_debug_object_name(value)),
       "<stub_home>: <OM_int_value> &" + address(value)},
      {"storable without a file", take(OM_ask_debug_object_name(loose_value)),
       "<Unknown File>: <OM_int_value> &" + address(loose_value)},
      {"tagged", take(OM_ask_debug_object_name(tagged)),
       "<stub_home>: <StubHolder> &" + address(tagged) + " [" + std::to_string(tag) + "]"},
      {"tagged without a root", take(OM_ask_debug_object_name(untagged)),
       "<Unknown file>: <StubHolder> &" + address(untagged) + " [0]"},
  };
  // The comparison is exact, down to the case of letters: storable objects report "Unknown File"
  // and tagged ones "Unknown file".
  for (const Row& r : rows) EXPECT_EQ(r.expected, r.got) << r.what;
  // A stub's name also tells the class of the object it stands for. A valid id gives the class
  // name, -2 and -3 have texts of their own, and an id that names no class, such as -7 or 30000,
  // gives "Unknown Class".
  struct StubRow {
    int object_class;
    const char* name;
  } stub_rows[] = {{c_.holder, "StubHolder"},
                   {-2, "Deleted Object"},
                   {-3, "OM_block_end"},
                   {-7, "Unknown Class"},
                   {30000, "Unknown Class"}};
  for (const StubRow& r : stub_rows) {
    // The stub is unlocked just for the write and locked again before its name is asked.
    OM_unlock_object((OM_object_s*)stub);
    stub->object_class = r.object_class;
    OM_lock_object((OM_object_s*)stub);
    EXPECT_EQ("<stub_other>: <OM_stub> &" + address(stub) + " [" + t + "] for a <" + r.name + ">",
              take(OM_ask_debug_object_name(stub)));
  }
  EXPECT_EQ("", take(OM_ask_user_object_name(stub)));
}

// ---- Check texts ----

TEST_F(MetaMethodsTest, TheTaggedCheckFindsEachBrokenTagOnce) {
  OM_object_s* other = holder();
  const unsigned other_tag = OM_ask_object_tag(other);
  // A second file gives the last row a tag whose file differs from the one the object's root
  // object leads to.
  TAG_file_s* foreign = TAG_create_file(dm(), "foreign file");
  const unsigned foreign_tag = TAG_create_tag_for_pointer(foreign, 7, 0, nullptr);
  struct Row {
    const char* what;
    unsigned tag;  // 0: a NULL tag
    // Makes the tag resolve to the object under test, so that the check gets past the question of
    // whom the tag resolves to and the file ids are the only thing left to disagree on.
    bool allocated_to_self;
    std::string expected;  // %p is the object, %q the tag's object
  } rows[] = {
      {"NULL tag", 0, false, "Object &%p has its tag flag set but a NULL tag"},
      {"free tag", 999999, false,
       "Object &%p has its tag flag set but TAG doesn't think its tag is in use"},
      {"another's tag", other_tag, false, "Object &%p has a tag which resolves to &%q"},
      {"another file's tag", foreign_tag, true,
       "OM (&%r) and TAG (&%f) disagree on the file id of object &%p"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Made without holder(), so that it owns no tag yet and the damaged tag can be written into it
    // by hand.
    auto* o = (OM_tagged_object_s*)OM_create_object(c_.holder);
    OM_init_storable_object((OM_storable_object_s*)o, root_);
    // The flag claims that the object owns a tag; without it the value written to the tag field
    // would not be a contradiction.
    o->om_flags |= OM_owns_tag_flag;
    o->tag = r.tag;
    if (r.allocated_to_self) TAG_set_tag_pointer(r.tag, o);
    std::string expected = r.expected;
    // Replaces the first occurrence of a two-character key with an address and does nothing when
    // the row's text lacks the key. In the last row %r is the fixture's file and %f the foreign
    // one.
    auto put = [&](const char* key, const void* p) {
      const size_t at = expected.find(key);
      if (at != std::string::npos) expected.replace(at, 2, address(p));
    };
    put("%p", o);
    put("%q", other);
    put("%r", file_);
    put("%f", foreign);
    int status = 0;
    // The whole output is compared, not searched, so a second complaint about the same damage
    // would fail the row.
    EXPECT_EQ("CHECK: " + expected + "\n", check(o, &status));
    EXPECT_EQ(3, status);
    // Takes the object off the foreign tag before the object gives up its claim below, so neither
    // side is left pointing at the other.
    if (r.allocated_to_self) TAG_set_tag_pointer(r.tag, nullptr);
    // Flag and tag are cleared together, so the object no longer claims a tag that is not its own.
    o->om_flags &= (uint16_t)~OM_owns_tag_flag;
    o->tag = 0;
  }
  int status = 0;
  // Checked after the loop, because one row borrowed this object's tag: the object itself must
  // have stayed sound.
  EXPECT_EQ("", check(other, &status));
  EXPECT_EQ(0, status);
}

// A fresh versioned object has not taken its tag yet: it is sound, and checking it, the world
// check included, gives it no tag.
TEST_F(MetaMethodsTest, AFreshVersionedObjectIsSoundAndCheckingItTakesNoTag) {
  const int versioned = OM_create_class(nullptr, OM_versioned_object_c, "FreshVersioned");
  OM_initialise_class(versioned);
  auto* v = (OM_versioned_object_s*)OM_create_object(versioned);
  OM_init_versioned_object(v, root_);
  // The raw fields are saved instead of asking for the tag, since OM_ask_object_tag would allocate
  // one and so change the very state under test.
  const uint32_t field = v->tag;
  const uint16_t flags = v->om_flags;
  int status = 0;
  EXPECT_EQ("", check(v, &status));
  EXPECT_EQ(0, status);
  std::string text;
  OM_check_control_s control = string_control(&text);
  // The second way in: the general object check, as distinct from the object's own method that
  // check() calls.
  EXPECT_EQ(0, (int)OM__check_object((OM_object_s*)v, &control)) << text;
  EXPECT_EQ(field, v->tag);
  EXPECT_EQ(flags, v->om_flags);
  // The variant that does not allocate answers 0, which shows that neither check has given the
  // object a tag.
  EXPECT_EQ(0u, OM_ask_object_tag_noalloc(v));
  // Once it has its tag, the tag carries its major version.
  OM_ask_object_tag(v);
  EXPECT_EQ("", check(v, &status));
  EXPECT_EQ(0, status);
}

TEST_F(MetaMethodsTest, TheVersionedSubobjectAndHolderChecksSayWhatIsWrong) {
  const int versioned = OM_create_class(nullptr, OM_versioned_object_c, "CheckVersioned");
  OM_create_attribute(versioned, "weight", OM_int_type, 0, nullptr, 0, -1);
  OM_initialise_class(versioned);
  auto* v = (OM_versioned_object_s*)OM_create_object(versioned);
  OM_init_versioned_object(v, root_);
  // Takes the tag at once, as a versioned object gets one only when asked and the checks below
  // compare the stamps with it.
  const unsigned tag = OM_ask_object_tag(v);
  EXPECT_EQ("", check(v));
  // The tag's version is its object's: the stamps disagree with it only through another
  // object, which the tagged check reports first.
  const int tag_version = (int)TAG_ask_version_of_tag(tag);
  // A major version above the minor one is the damage here: with a tag version of 0 the stamps
  // become 1 and 0. The tag follows its object's stamp, so no disagreement with TAG is reported as
  // well.
  v->major_version = (int16_t)(tag_version + 1);
  v->minor_version = (int16_t)tag_version;
  int status = 0;
  EXPECT_EQ("CHECK: Versioned object &" + address(v) + " has invalid versions, major = " +
                std::to_string(tag_version + 1) + " and minor = " + std::to_string(tag_version) +
                "\n\n",
            check(v, &status));
  EXPECT_EQ(3, status);
  // Makes v sound again, so that the next complaint comes from the tag alone.
  v->major_version = v->minor_version = (int16_t)tag_version;
  auto* w = (OM_versioned_object_s*)OM_create_object(versioned);
  OM_init_versioned_object(w, root_);
  // With the tag pointed at w, TAG answers with w's stamp: for a tag version of 0, v still says 0
  // while TAG says 4. The expected text has two lines, the tagged check's first and then the
  // versioned one's.
  w->major_version = w->minor_version = (int16_t)(tag_version + 4);
  TAG_set_tag_pointer(tag, w);
  EXPECT_EQ("CHECK: Object &" + address(v) + " has a tag which resolves to &" + address(w) +
                "\nCHECK: Versioned object &" + address(v) + " has major version " +
                std::to_string(tag_version) + ", TAG has version " +
                std::to_string(tag_version + 4) + "\n\n",
            check(v, &status));
  EXPECT_EQ(3, status);
  // Gives the tag back to v, which still holds it in its tag field.
  TAG_set_tag_pointer(tag, v);

  auto* part = (OM_subobject_s*)OM_create_object(c_.part);
  // The part was created but never initialised with an owner, which is all the check objects to.
  EXPECT_EQ("CHECK: Subobject &" + address(part) + " has NULL owner\n", check(part, &status));
  EXPECT_EQ(3, status);

  OM_object_s* owner = holder();
  auto* h = (OM_opt_att_value_s*)OM_create_object(OM_opt_int_value_c);
  // The owner is written directly and the attribute pointer is left unset, which gives the
  // "<NULL>" case.
  h->subobject_owner = owner;
  // Both names are taken before the attribute pointer is damaged, and they serve for both expected
  // texts.
  const std::string holder_name = take(OM_ask_debug_object_name(h));
  const std::string owner_name = take(OM_ask_debug_object_name(owner));
  EXPECT_EQ("CHECK: The optional value object " + holder_name + " for attribute <NULL> in " +
                owner_name + " is corrupt\n",
            check(h, &status));
  EXPECT_EQ(3, status);
  // Points the attribute field at an object that is no attribute. The check has to notice this and
  // print "<corrupt>" in place of an attribute name.
  h->attr_p = (OM_attribute_s*)owner;
  EXPECT_EQ("CHECK: The optional value object " + holder_name + " for attribute <corrupt> in " +
                owner_name + " is corrupt\n",
            check(h, &status));
  // Both false links are cut before the deletion: the holder no longer points at something that is
  // not an attribute, and without an owner there is nothing to note.
  h->attr_p = nullptr;
  h->subobject_owner = nullptr;
  OM_delete_object(h);
}

TEST_F(MetaMethodsTest, TheOsetCheckFindsEachDamage) {
  OM_oset_s* oset = OM_create_oset();
  // An oset is a subobject, and the subobject check complains about a missing owner, so it gets
  // one before anything is compared.
  oset->subobject_owner = holder();
  OM_object_s* a = holder();
  OM_object_s* b = holder();
  OM_insert_into_oset(oset, a);
  OM_insert_into_oset(oset, b);
  EXPECT_EQ("", check(oset));
  // The rest of the test damages the table directly, one fault at a time, and repairs each before
  // the next, so that every expected text shows one cause.
  OM_pointer_vla_s* table = oset->table_object;
  const int space = table->number_of_elements;
  int slot_a = -1;
  for (int i = 0; i < space; ++i)
    if (table->values[i] == a) slot_a = i;
  // The slot is used as an index below, so a member that was not found has to end the test.
  ASSERT_GE(slot_a, 0);
  const std::string p = address(oset);
  int status = 0;
  // A member moved to another empty slot: its probe stops at the slot it left.
  const int moved = empty_slot_besides(table, slot_a);
  table->values[moved] = a;
  table->values[slot_a] = nullptr;
  // The member is still in the table and the counts still agree; the fault shows only because the
  // check looks each member up again by its own probe.
  const std::string moved_text = check(oset, &status);
  EXPECT_EQ("CHECK: oset &" + p + " failed to refind slot " + std::to_string(moved) + "\n",
            moved_text);
  EXPECT_EQ(3, status);
  // Puts the member back in its old slot, so the next faults concern the stored numbers alone.
  table->values[slot_a] = a;
  table->values[moved] = nullptr;

  // The text gives the number of members found and then the number stored, here 2 and 5.
  oset->size = 5;
  EXPECT_EQ("CHECK: oset &" + p + " size is wrong 2 5\n", check(oset));
  oset->size = 2;
  // Here the text gives members found, tombstones found and the stored count: 2, 0 and 4. The
  // count covers members and tombstones together, so it should equal the sum of the first two.
  oset->count = 4;
  EXPECT_EQ("CHECK: oset &" + p + " count is wrong 2 0 4\n", check(oset));
  oset->count = 2;
  // Every slot full: the members are lost, and the count and size say so too.
  void* saved[64];
  // Keeps the copy of the table within the array above, should the initial table size ever grow.
  ASSERT_LE(space, 64);
  for (int i = 0; i < space; ++i) {
    // The old contents are kept slot by slot, because afterwards a tombstone put in here could not
    // be told from one that was there before.
    saved[i] = table->values[i];
    if (table->values[i] == nullptr) table->values[i] = OM_ask_tombstone();
  }
  // With 8 slots, for example, the second line would read "2 6 2": two members, six tombstones and
  // a stored count that still says 2. The stored size is still 2 and right, so no size line is
  // expected.
  EXPECT_EQ("CHECK: oset &" + p + " has no empty cell\nCHECK: oset &" + p + " count is wrong 2 " +
                std::to_string(space - 2) + " 2\n",
            check(oset));
  for (int i = 0; i < space; ++i) table->values[i] = saved[i];
  EXPECT_EQ("", check(oset));
}

// ---- Classes and attributes ----

class DictionaryDeletionTest : public MetaMethodsTest {
 protected:
  // Builds a small tree: DelBase with alpha and shared, and below it DelLeaf with beta, both in
  // the schema. DelElsewhere lies outside the schema and has an attribute whose name differs from
  // shared only in case. Laying out the leaf lays out its superclass too, which the refusal test
  // relies on when it compares both layouts.
  void SetUp() override {
    MetaMethodsTest::SetUp();
    schema_ = OM_create_schema("DELETION", 3);
    base_ = OM_create_class(schema_, OM_tagged_object_c, "DelBase");
    alpha_ = OM_create_attribute(base_, "alpha", OM_int_type, 0, nullptr, 0, -1);
    shared_ = OM_create_attribute(base_, "shared", OM_int_type, 0, nullptr, 0, -1);
    leaf_ = OM_create_class(schema_, base_, "DelLeaf");
    beta_ = OM_create_attribute(leaf_, "beta", OM_int_type, 0, nullptr, 0, -1);
    elsewhere_ = OM_create_class(nullptr, OM_tagged_object_c, "DelElsewhere");
    // The id is not kept, as it is the one in shared_: attribute names are matched without regard
    // to case, and attributes of the same name share an id.
    OM_create_attribute(elsewhere_, "SHARED", OM_int_type, 0, nullptr, 0, -1);
    OM_initialise_class(leaf_);
  }
  // A laid-out array class of the schema, made the leaf's variable-array class; its id.
  int give_leaf_an_array_class(const char* name) {
    // The array class is made after the leaf, so it comes before the leaf in the schema's chain of
    // classes. It is tied to the leaf by writing vla_class directly.
    const int array = OM_create_class(schema_, OM_int_vla_c, name);
    OM_initialise_class(array);
    OM_ask_class_of_class_id(leaf_)->vla_class = OM_ask_class_of_class_id(array);
    return array;
  }
  OM_schema_s* schema_ = nullptr;
  int base_ = 0, leaf_ = 0, elsewhere_ = 0, alpha_ = 0, shared_ = 0, beta_ = 0;
};

TEST_F(DictionaryDeletionTest, AnAttributeOfItsOwnNameReleasesItsIdAndAnUndoBringsItBack) {
  const Marks m = place();
  OM_delete_attribute(base_, alpha_);
  // An unknown attribute name is answered with 0, whereas an unknown class name is answered with
  // -1.
  EXPECT_EQ(0, OM_lookup_attribute("alpha"));
  // No other class has an attribute named alpha, so the id itself is released and its places in
  // both world tables are emptied.
  EXPECT_EQ(nullptr, OM_ask_world()->attribute_index->values[alpha_]);
  EXPECT_EQ(nullptr, OM_ask_world()->level_index->values[alpha_]);
  EXPECT_EQ(nullptr, OM_ask_attribute_p_ne(base_, alpha_));
  // The class is laid out again without it.
  OM_initialise_class(leaf_);
  // Laying the class out again must drop alpha alone; the leaf's own attribute is still there.
  EXPECT_NE(nullptr, OM_ask_attribute_p_ne(leaf_, beta_));
  EXPECT_EQ(nullptr, OM_ask_attribute_p_ne(leaf_, alpha_));
  expect_sound();
  undo(m);
  EXPECT_EQ(alpha_, OM_lookup_attribute("alpha"));
  OM_initialise_class(leaf_);
  EXPECT_NE(nullptr, OM_ask_attribute_p_ne(leaf_, alpha_));
  expect_sound();
}

// A deleted attribute answers no run-time code, in its own class or in a subclass that gave it
// one; the other pairs stay, and an undo brings the pairs back.
TEST_F(DictionaryDeletionTest, ADeletedAttributeLosesItsRunTimeCodesAndAnUndoBringsThemBack) {
  // Alpha gets two codes in the base and one in the leaf, while code 8 means shared in the base
  // and beta in the leaf. This way the test can tell whether pairs are removed by attribute or by
  // code.
  OM_set_att_of_rtc(base_, alpha_, 7);
  OM_set_att_of_rtc(base_, shared_, 8);
  OM_set_att_of_rtc(base_, alpha_, 9);
  OM_set_att_of_rtc(leaf_, alpha_, 7);
  OM_set_att_of_rtc(leaf_, beta_, 8);
  // The records are remembered so that after the undo the codes can be shown to lead to the same
  // attributes again, not just to some attribute.
  OM_attribute_s* alpha = OM_ask_att_of_rtc(base_, 7);
  OM_attribute_s* shared = OM_ask_att_of_rtc(base_, 8);
  OM_attribute_s* beta = OM_ask_att_of_rtc(leaf_, 8);
  ASSERT_NE(nullptr, alpha);
  // The subclass answers with the base's own record, since an inherited attribute is not copied.
  // That is why deleting it must clear the leaf's pairs as well.
  ASSERT_EQ(alpha, OM_ask_att_of_rtc(leaf_, 7));

  const Marks m = place();
  OM_delete_attribute(base_, alpha_);
  EXPECT_EQ(nullptr, OM_ask_att_of_rtc(base_, 7));
  EXPECT_EQ(nullptr, OM_ask_att_of_rtc(base_, 9));
  EXPECT_EQ(nullptr, OM_ask_att_of_rtc(leaf_, 7));
  // Code 8 survives in both classes, as neither of its pairs names alpha.
  EXPECT_EQ(shared, OM_ask_att_of_rtc(base_, 8));
  EXPECT_EQ(beta, OM_ask_att_of_rtc(leaf_, 8));
  expect_sound();

  undo(m);
  EXPECT_EQ(alpha, OM_ask_att_of_rtc(base_, 7));
  EXPECT_EQ(alpha, OM_ask_att_of_rtc(base_, 9));
  EXPECT_EQ(alpha, OM_ask_att_of_rtc(leaf_, 7));
  EXPECT_EQ(shared, OM_ask_att_of_rtc(base_, 8));
  expect_sound();
}

// An attribute deletion refused for an instance, of the class or of a subclass, leaves every
// class of the tree laid out as it was.
TEST_F(DictionaryDeletionTest, ARefusedAttributeDeletionLeavesTheClassTreeLaidOut) {
  // An instance of the subclass counts too, because it holds a value for the inherited attribute.
  // The message names the class that has the instance, not the one that loses the attribute.
  const struct {
    const char* what;
    int instance_class;
    std::string message;
  } rows[] = {
      {"instance of the class", base_, "Class \"DelBase\" still has existing instances"},
      {"instance of a subclass", leaf_, "Class \"DelLeaf\" still has existing instances"},
  };
  for (const auto& row : rows) {
    OM_object_s* instance = OM_create_object(row.instance_class);
    const OM_class_s* base = OM_ask_class_of_class_id(base_);
    const OM_class_s* leaf = OM_ask_class_of_class_id(leaf_);
    // The addresses of the layouts are kept, so that a layout torn down and built anew would show,
    // not only one that is missing.
    const void* base_flat = base->flat_attributes;
    const void* leaf_flat = leaf->flat_attributes;
    const int base_vector = OM__superclass_vector_count(base_);
    const int leaf_vector = OM__superclass_vector_count(leaf_);
    // Makes sure there is a vector to lose; otherwise comparing the counts afterwards could pass
    // with 0 on both sides.
    ASSERT_NE(0, leaf_vector) << row.what;
    const testkit::Raised r = caught([&] { OM_delete_attribute(base_, alpha_); });
    EXPECT_EQ(580073, r.code) << row.what;
    EXPECT_EQ(row.message, r.message) << row.what;
    for (const OM_class_s* c : {base, leaf})
      EXPECT_NE(0, c->state & OM_class_initialised) << row.what << " " << c->id;
    // The same address as before means that the refusal came before the layout was touched.
    EXPECT_EQ(base_flat, base->flat_attributes) << row.what;
    EXPECT_EQ(leaf_flat, leaf->flat_attributes) << row.what;
    EXPECT_EQ(base_vector, OM__superclass_vector_count(base_)) << row.what;
    EXPECT_EQ(leaf_vector, OM__superclass_vector_count(leaf_)) << row.what;
    EXPECT_NE(nullptr, OM_ask_attribute_p_ne(leaf_, alpha_)) << row.what;
    EXPECT_NE(nullptr, OM_ask_attribute_p_ne(leaf_, beta_)) << row.what;
    EXPECT_NE(nullptr, OM_ask_attribute_p_ne(base_, alpha_)) << row.what;
    // The instance has to go before the next row, where it could otherwise cause the refusal and
    // put the wrong class in the message.
    OM_delete_object(instance);
    expect_sound();
  }
}

TEST_F(DictionaryDeletionTest, ASameNamedAttributeElsewhereKeepsTheId) {
  // DelElsewhere still has an attribute of this name, so only the base's record goes, while the
  // id, the name and the place in the world's index stay.
  OM_delete_attribute(base_, shared_);
  EXPECT_EQ(shared_, OM_lookup_attribute("shared"));
  EXPECT_EQ(shared_, OM_lookup_attribute("SHARED"));
  EXPECT_NE(nullptr, OM_ask_world()->attribute_index->values[shared_]);
  EXPECT_NE(nullptr, OM_ask_attribute_p_ne(elsewhere_, shared_));
  expect_sound();
}

TEST_F(DictionaryDeletionTest, AClassGoesWithItsAttributesLinksAndTagAndAnUndoBringsItBack) {
  const OM_class_s* leaf = OM_ask_class_of_class_id(leaf_);
  // Classes are tagged objects themselves, so deleting one has to free its tag as well.
  const unsigned leaf_tag = OM_ask_object_tag(leaf);
  ASSERT_TRUE(TAG_allocated_tag(leaf_tag));
  // A class with subclasses or with instances stays as it was.
  EXPECT_EQ(OM__code_class_has_subclasses, caught([&] { OM_delete_class(base_); }).code);
  OM_object_s* instance = OM_create_object(leaf_);
  EXPECT_EQ(580073, caught([&] { OM_delete_class(leaf_); }).code);
  OM_delete_object(instance);
  EXPECT_EQ(leaf_, OM_lookup_class("DelLeaf"));

  // One pair of marks covers both deletions below, so a single undo has to bring back the leaf and
  // the base together.
  const Marks m = place();
  OM_delete_class(leaf_);
  EXPECT_EQ(-1, OM_lookup_class("DelLeaf"));
  EXPECT_FALSE(OM_valid_class_id(leaf_));
  EXPECT_EQ(0, OM_lookup_attribute("beta"));
  EXPECT_FALSE(TAG_allocated_tag(leaf_tag));
  const OM_class_s* base = OM_ask_class_of_class_id(base_);
  // The link from the superclass goes with the leaf. Had it stayed, the base would still count as
  // having a subclass and could not be deleted next.
  EXPECT_EQ(nullptr, base->subclass_links);
  // The leaf, made after the base, stood first in the schema's chain, so its removal moves the
  // head of the chain to the base.
  EXPECT_EQ(base, schema_->first_class);
  expect_sound();
  // The superclass has no subclass left and goes too.
  OM_delete_class(base_);
  EXPECT_EQ(nullptr, schema_->first_class);
  // The name shared lives on through DelElsewhere, while alpha was the base's alone and is gone.
  EXPECT_EQ(shared_, OM_lookup_attribute("shared"));
  EXPECT_EQ(0, OM_lookup_attribute("alpha"));
  expect_sound();

  undo(m);
  EXPECT_EQ(leaf_, OM_lookup_class("DelLeaf"));
  EXPECT_EQ(base_, OM_lookup_class("DelBase"));
  EXPECT_EQ(beta_, OM_lookup_attribute("beta"));
  EXPECT_TRUE(TAG_allocated_tag(leaf_tag));
  OM_initialise_class(leaf_);
  // Making and deleting an instance shows that the restored class works and is not merely listed.
  OM_delete_object(OM_create_object(leaf_));
  expect_sound();
}

// A class in no file, in a file without a head, or in a file whose head is no schema has no
// schema to leave.
TEST_F(DictionaryDeletionTest, AClassOutsideASchemaIsRefused) {
  // This class is put in a file whose root object has no head, so there is a file but nothing that
  // could be its schema.
  const int headless = OM_create_class(nullptr, OM_tagged_object_c, "DelHeadless");
  OM_init_storable_object((OM_storable_object_s*)OM_ask_class_of_class_id(headless),
                          OM_create_root_object(nullptr, nullptr));
  // This file does have a head, but an ordinary object of class DelBase, so looking only for a
  // missing head would not be enough to refuse the third row.
  OM_object_s* head = OM_create_object(base_);
  OM_create_root_object(head, nullptr);
  const int under_object = OM_create_class(nullptr, OM_tagged_object_c, "DelUnderObject");
  OM_init_storable_object((OM_storable_object_s*)OM_ask_class_of_class_id(under_object), head);
  struct Row {
    int klass;
    const char* name;
  } rows[] = {{elsewhere_, "DelElsewhere"},
              {headless, "DelHeadless"},
              {under_object, "DelUnderObject"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto got = caught([&] { OM_delete_class(r.klass); });
    EXPECT_EQ(OM__code_class_not_in_schema, got.code);
    EXPECT_EQ(std::string("OM__delete_class: class id \"") + r.name + "\" not in a schema!",
              got.message);
    // The class can still be found by name, so the refusal came before it was taken out of the
    // dictionary.
    EXPECT_EQ(r.klass, OM_lookup_class(r.name));
  }
}

// The variable-array class of a class goes with it, and comes back with it.
TEST_F(DictionaryDeletionTest, AClassTakesItsVariableArrayClassWithIt) {
  const int array = give_leaf_an_array_class("DelLeafArray");
  OM_class_s* leaf = OM_ask_class_of_class_id(leaf_);
  OM_class_s* array_record = OM_ask_class_of_class_id(array);
  // Placed after the array class has been tied to the leaf, so the undo has to restore that link
  // too.
  const Marks m = place();
  OM_delete_class(leaf_);
  EXPECT_FALSE(OM_valid_class_id(leaf_));
  EXPECT_FALSE(OM_valid_class_id(array));
  EXPECT_EQ(-1, OM_lookup_class("DelLeafArray"));
  // Walks what is left of the schema's chain, since a class deleted along with another must also
  // be unlinked from its own place there.
  for (const OM_class_s* c = schema_->first_class; c != nullptr; c = c->next_class_in_schema)
    EXPECT_NE(array_record, c);
  expect_sound();
  undo(m);
  EXPECT_EQ(leaf_, OM_lookup_class("DelLeaf"));
  EXPECT_EQ(array, OM_lookup_class("DelLeafArray"));
  EXPECT_EQ(array_record, leaf->vla_class);
  // The restored array class can make an array of three elements and delete it again.
  OM_delete_object((OM_object_s*)OM__create_vla(array, 3));
  expect_sound();

  // A schema deleted class by class meets the array class, made later, first: its owner
  // forgets it rather than deleting it a second time.
  ASSERT_EQ(array_record, schema_->first_class);
  const Marks again = place();
  OM_delete_object(schema_);
  EXPECT_FALSE(OM_valid_class_id(leaf_));
  EXPECT_FALSE(OM_valid_class_id(array));
  expect_sound();
  undo(again);
  // The undo also restores the leaf's link, which was cleared when the array class went before it.
  EXPECT_EQ(array_record, leaf->vla_class);
  expect_sound();
}

// What would refuse the deletion of the array class refuses its owner's before the owner
// changes.
TEST_F(DictionaryDeletionTest, AnArrayClassThatCannotGoKeepsItsOwner) {
  // Each row spoils one thing, tries the deletion, compares the leaf with its sound state and
  // repairs the damage, so the rows do not build on one another.
  const int array = give_leaf_an_array_class("DelKeptArray");
  OM_class_s* leaf = OM_ask_class_of_class_id(leaf_);
  OM_class_s* array_record = OM_ask_class_of_class_id(array);
  OM_object_s* instance = nullptr;
  struct Row {
    const char* what;
    // The functions capture by reference, so the first row's repair deletes the instance that its
    // damage made.
    std::function<void()> damage, repair;
    int code;
    std::string message;
  } rows[] = {
      {"an instance", [&] { instance = (OM_object_s*)OM__create_vla(array, 2); },
       [&] { OM_delete_object(instance); }, 580073,
       "Class \"DelKeptArray\" still has existing instances"},
      {"a loop", [&] { array_record->vla_class = leaf; }, [&] { array_record->vla_class = nullptr; },
       580504, "OM__delete_class: variable-array classes of class \"DelLeaf\" form a loop"},
      {"a subclass's array class",
       [&] { leaf->vla_class = OM_ask_class_of_class_id(base_); },
       [&] { leaf->vla_class = array_record; }, 580035,
       "OM__delete_class: class \"DelBase\" has subclasses"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    r.damage();
    // Asked in each round before the deletion is tried, so that the tag can be shown to have
    // survived the refusal.
    const unsigned leaf_tag = OM_ask_object_tag(leaf);
    const auto got = caught([&] { OM_delete_class(leaf_); });
    EXPECT_EQ(r.code, got.code);
    EXPECT_EQ(r.message, got.message);
    EXPECT_EQ(leaf_, OM_lookup_class("DelLeaf"));
    EXPECT_EQ(array, OM_lookup_class("DelKeptArray"));
    // The leaf is still laid out and still has its attributes: the whole line of array classes is
    // examined before anything is taken off the owner.
    EXPECT_NE(0, leaf->state & OM_class_initialised);
    EXPECT_NE(nullptr, leaf->attributes);
    EXPECT_TRUE(TAG_allocated_tag(leaf_tag));
    r.repair();
  }
  // Whole again, both go.
  OM_delete_class(leaf_);
  EXPECT_EQ(-1, OM_lookup_class("DelKeptArray"));
  expect_sound();
}

// ---- Schemas ----

TEST_F(MetaMethodsTest, DeletingTheHeadSchemaMakesTheNextVersionTheHead) {
  OM_schema_s* first = OM_create_schema("VERSIONS", 1);
  OM_schema_s* second = OM_create_schema("VERSIONS", 2);
  OM_schema_s* third = OM_create_schema("VERSIONS", 3);
  // A class in the first version, to show that a schema takes its classes with it.
  OM_create_class(first, OM_tagged_object_c, "VersionsOne");
  // The file bears the name and version of the first schema, so it must disappear with that schema
  // although later versions remain.
  const std::string file_name = "OM schema VERSIONS 1";
  ASSERT_NE(nullptr, TAG_ask_file_id_of_filename(dm(), file_name.c_str()));
  const Marks m = place();
  OM_delete_object(first);
  EXPECT_EQ(nullptr, OM_lookup_schema("VERSIONS", 1));
  // The other versions are reachable only if the chain got a new head when its first schema left.
  EXPECT_EQ(second, OM_lookup_schema("VERSIONS", 2));
  EXPECT_EQ(third, OM_lookup_schema("VERSIONS", 3));
  EXPECT_EQ(-1, OM_lookup_class("VersionsOne"));
  // Looking up an unknown file name raises an error instead of answering null, so the absence is
  // tested through the caught code.
  EXPECT_NE(0, caught([&] { TAG_ask_file_id_of_filename(dm(), file_name.c_str()); }).code);
  expect_sound();
  // A schema behind the head leaves the chain.
  OM_delete_object(third);
  EXPECT_EQ(second, OM_lookup_schema("VERSIONS", 2));
  EXPECT_EQ(nullptr, OM_lookup_schema("VERSIONS", 3));
  expect_sound();
  // Reverses both deletions, that of the head and that of the later version.
  undo(m);
  EXPECT_EQ(first, OM_lookup_schema("VERSIONS", 1));
  EXPECT_EQ(third, OM_lookup_schema("VERSIONS", 3));
  EXPECT_NE(-1, OM_lookup_class("VersionsOne"));
  EXPECT_NE(nullptr, TAG_ask_file_id_of_filename(dm(), file_name.c_str()));
  expect_sound();
}

TEST_F(MetaMethodsTest, ASchemaReadAgainIsADuplicateAndLeavingATableThatLacksItIsRefused) {
  OM_schema_s* schema = OM_create_schema("READ", 4);
  // The schema entered the table when it was created, so running its after-read part now finds its
  // own name and version already taken.
  const testkit::Raised r = caught([&] { OM__call_post_read_methods(schema); });
  EXPECT_EQ(580016, r.code);
  EXPECT_NE(std::string::npos, r.message.find("attempt to load duplicate schema name \"READ\" version 4"))
      << r.message;
  // Takes the schema out of the table without deleting it, so the same object can serve for the
  // refused second removal and for the reading that follows.
  OM__remove_schema_from_table(schema);
  EXPECT_EQ(nullptr, OM_lookup_schema("READ", 4));
  EXPECT_EQ(OM__code_inconsistent, caught([&] { OM__remove_schema_from_table(schema); }).code);
  // With its name free again, the same after-read part now enters the schema in the table.
  OM__call_post_read_methods(schema);
  EXPECT_EQ(schema, OM_lookup_schema("READ", 4));
}

// ---- Root objects ----

TEST_F(MetaMethodsTest, ARootObjectLeavesTheWorldWithItsTagAndFile) {
  // An ordinary object serves as the head; creating the root object sets the head's pointer to it.
  auto* head = (OM_storable_object_s*)OM_create_object(c_.holder);
  TAG_file_s* file = TAG_create_file(dm(), "root deletion");
  OM_root_object_s* root = OM_create_root_object(head, file);
  ASSERT_EQ(root, head->root_object);
  const unsigned root_tag = root->tag;
  ASSERT_NE(0u, root_tag);
  // A new root object goes to the front of the world's chain, and the undo has to bring it back to
  // that place.
  ASSERT_EQ(root, OM_next_root_object(nullptr));
  // No group while root object groups are not made.
  EXPECT_EQ(0, kelp::om::slot_as<intptr_t (*)(void*)>(OM__public_slot(root, 18))(root));
  const Marks m = place();
  OM_delete_object(root);
  // The whole chain is walked, since looking at its front alone would miss a root object that is
  // still linked further back.
  for (const OM_root_object_s* r = OM_next_root_object(nullptr); r != nullptr;
       r = OM_next_root_object(r))
    EXPECT_NE(root, r);
  EXPECT_FALSE(TAG_allocated_tag(root_tag));
  EXPECT_NE(0, caught([&] { TAG_ask_file_id_of_filename(dm(), "root deletion"); }).code);
  // The head outlives its root object, so its pointer has to be cleared or it would refer to a
  // deleted object.
  EXPECT_EQ(nullptr, head->root_object);
  expect_sound();
  undo(m);
  EXPECT_EQ(root, OM_next_root_object(nullptr));
  EXPECT_EQ(root, TAG_ask_pointer_of_tag(root_tag));
  // The very same file record comes back, not a new one under the same name.
  EXPECT_EQ(file, TAG_ask_file_id_of_filename(dm(), "root deletion"));
  EXPECT_EQ(root, head->root_object);
  expect_sound();
}

TEST_F(MetaMethodsTest, ARootObjectOffTheWorldsChainIsRefusedAndAReadOneIsLinkedFirst) {
  OM_root_object_s* root = OM_create_root_object(nullptr, nullptr);
  OM_world_s* world = OM_ask_world();
  ASSERT_EQ(root, world->root_objects);
  // Takes the root object off the chain by hand. This works only while it is the first one, which
  // the ASSERT above makes sure of.
  world->root_objects = root->world_next;
  root->world_next = nullptr;
  // The deletion has to unlink the root object from the chain and raises an error when it cannot
  // find it there.
  const testkit::Raised r = caught([&] { OM_delete_object(root); });
  EXPECT_EQ(OM__code_inconsistent, r.code);
  EXPECT_NE(std::string::npos, r.message.find("Root object not hanging off world")) << r.message;
  // Read: it is linked at the head of the world's root objects.
  OM__call_post_read_methods(root);
  EXPECT_EQ(root, world->root_objects);
  // The same deletion that was refused above now succeeds, since the after-read part has linked
  // the object in.
  OM_delete_object(root);
  EXPECT_NE(root, world->root_objects);
  expect_sound();
}

// ---- After-read parts ----

// Level and index are not saved: a class read from a file comes in at 0, 0 whether it was saved
// laid out or not, and takes its own place in the attribute index only from -1, -1.
TEST_F(MetaMethodsTest, AReadClassComesInWithoutAPlaceInTheAttributeIndexEvenWhenKeptLaidOut) {
  // Both ways a class may have been saved: not laid out, and laid out.
  for (int state : {0, (int)OM_class_initialised}) {
    SCOPED_TRACE(state);
    auto* read = (OM_class_s*)OM_create_object(OM_class_c);
    read->state = state;
    // Sets the state described above by hand: a fresh object with level and index at 0, as a read
    // class would have them.
    read->level = 0;
    read->index = 0;
    OM__call_post_read_methods(read);
    // 0, 0 would look like a real place in the index, so the after-read part has to replace it
    // with -1, -1 for the class to be given its own.
    EXPECT_EQ(-1, read->level);
    EXPECT_EQ(-1, read->index);
  }
}

TEST_F(MetaMethodsTest, AReadAttributeIsLaidOutAgainAndAReadOsetRehashed) {
  const OM_attribute_s* a = att(c_.ptr);
  // The attribute must have an offset to begin with, or the -1 below would prove nothing.
  ASSERT_GE(a->offset, 0);
  // The after-read part changes the attribute, so the const of the test's pointer is cast away.
  OM__call_post_read_methods((void*)a);
  EXPECT_EQ(-1, a->offset);

  OM_oset_s* oset = OM_create_oset();
  oset->subobject_owner = holder();
  OM_object_s* member = holder();
  OM_insert_into_oset(oset, member);
  // As read: the member in a slot its probe does not reach first.
  OM_pointer_vla_s* table = oset->table_object;
  int at = -1;
  for (int i = 0; i < table->number_of_elements; ++i)
    if (table->values[i] == member) at = i;
  ASSERT_GE(at, 0);
  // An empty slot other than the member's own, as if the table had been filled under different
  // hash values.
  const int moved = empty_slot_besides(table, at);
  table->values[moved] = member;
  table->values[at] = nullptr;
  // Proves the damage first: the member is in the table, but the lookup does not find it. Without
  // this the success below could be mere luck.
  EXPECT_FALSE(OM_is_member_of_oset(oset, member));
  // Rehashing puts each member where its probe finds it; the lookup and the full check then
  // confirm the result.
  OM__call_post_read_methods(oset);
  EXPECT_TRUE(OM_is_member_of_oset(oset, member));
  EXPECT_EQ("", check(oset));
}

}  // namespace
