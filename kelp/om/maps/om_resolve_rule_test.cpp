// Inter-part resolve rules: a host's rule class over the abstract base, the references it
// governs, its self-deletion, resolving its references into the file its part's group holds,
// its trace, its check, and the hook that finds a rule for a stub.

#include "kelp/om/maps/om_resolve_rule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kelp/om/maps/om_basic_schema.h"
#include "kelp/om/maps/om_init.h"
#include "kelp/om/maps/om_map_test_util.h"
#include "kelp/om/maps/om_resolve_rule_schema.h"
#include "kelp/om/maps/om_rog.h"
#include "kelp/om/access/om_access.h"
#include "kelp/om/heap/om_delete.h"
#include "kelp/om/methods/om_descriptor.h"
#include "kelp/om/refs/om_file_history.h"
#include "kelp/om/sets/om_hash_set.h"
#include "kelp/om/methods/om_cascade_private.h"
#include "kelp/om/methods/om_methodic.h"
#include "kelp/om/methods/om_methodic_private.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/om/access/om_pointer.h"
#include "kelp/om/refs/om_ref_handlers_private.h"
#include "kelp/om/refs/om_stub.h"
#include "kelp/om/refs/om_ref_handlers_fixture.h"
#include "kelp/om/access/om_tag_access.h"
#include "kelp/rdebug/rdebug.h"
#include "kelp/tag/tag_groups.h"

namespace {

using om_ref_handlers_test::RefHandlersTest;
using testkit::caught;

// The code that caught() reports both for ERROR_internal and for a failed assertion, so the tests
// below also compare the message to tell one refusal from another.
constexpr int kInternal = 65;

// The host's rule: rules for the same part are equal.
int evaluated = 0;
// Returns the running number of calls, so a result of 1 shows that the slot reached this function
// and not the refusal inherited from the base.
int evaluate(void*) { return ++evaluated; }
// Only the resolved part counts, not the references or the placeholder; two rules that have no
// part yet are therefore equal too.
bool equals(OM_object_s* a, const OM_object_s* b) {
  return ((const OM_ip_resolve_rule_s*)a)->resolved_part ==
         ((const OM_ip_resolve_rule_s*)b)->resolved_part;
}
// It must read the same field as equals, since equal rules have to hash alike to meet in a set:
// two rules with part 10 both give 70. Unsigned overflow wraps and does no harm.
uint32_t hash(OM_object_s* a) { return ((const OM_ip_resolve_rule_s*)a)->resolved_part * 7u; }

// The host's group answers, for any file, the file the test chooses.
TAG_file_s* group_answer = nullptr;
// A null answer means that the group holds no file for the reference, and transfer then leaves the
// reference on its stub.
TAG_file_s* group_file(void*, TAG_file_s*) { return group_answer; }

// A group that holds another file for one file only.
TAG_file_s* chooser_from = nullptr;
TAG_file_s* chooser_to = nullptr;
// The null for other files lets one walk contain both a reference that moves and one that stays.
TAG_file_s* choose_file(void*, TAG_file_s* file) { return file == chooser_from ? chooser_to : nullptr; }

// A group that, asked first, takes one reference away from its rule.
OM_stub_reference_s* taken_away = nullptr;
// A group that fails when asked for its file.
constexpr int kRefused = 7777;
// The rule asks for the file in the middle of its walk, after it has set its keep bit, so this
// error leaves through the catch block of resolve_references.
TAG_file_s* refuse_file(void*, TAG_file_s*) {
  ERROR_raise(ERROR_line, kRefused, "no file for this group");
}
// Runs inside the rule's walk, which works on a flattened copy made beforehand. The reference
// taken away is still in that copy but no longer in the set, which is the case the membership test
// in the walk exists for.
TAG_file_s* take_one_away(void*, TAG_file_s*) {
  if (taken_away != nullptr) OM_set_stubref_resolve_rule(taken_away, nullptr);
  // Cleared so that later calls in the same walk just answer with the file.
  taken_away = nullptr;
  return group_answer;
}

// The host's answer to the default resolve-rule hook.
std::vector<unsigned> asked_tags;
OM_object_s* hook_answer = nullptr;
// Records each tag asked about, so that a test can also show that the function was not called.
void* ask_rule(unsigned tag) {
  asked_tags.push_back(tag);
  return hook_answer;
}

// The fixture plays the host: it derives a concrete rule class and a group class whose slots are
// the free functions above, and wraps the rule's public slots in typed helpers. The functions get
// their answers from file-level variables, because a slot holds a plain function pointer and
// cannot reach the fixture.
class ResolveRuleTest : public RefHandlersTest {
 protected:
  void SetUp() override {
    RefHandlersTest::SetUp();
    OM_init_module();
    // These are the three methods the base leaves abstract; the remaining slots are inherited, so
    // the tests exercise the base's own code through this class.
    rule_class_.make(OM_ip_resolve_rule_c, "HostRule",
                     {{OM_ip_resolve_rule_evaluate_slot, (void*)&evaluate},
                      {OM_ip_resolve_rule_equals_slot, (void*)&equals},
                      {OM_ip_resolve_rule_hash_slot, (void*)&hash}});
    // Slot 123 here is in the group's table, where the rule asks for a file. It is unrelated to
    // slot 123 of the rule, which is resolve_references.
    group_class_.make(OM_root_object_group_c, "HostGroup", {{123, (void*)&group_file}});
    // The answers are file-level variables that outlive a test, so they are reset before the next
    // one uses them.
    group_answer = nullptr;
    taken_away = nullptr;
    asked_tags.clear();
    hook_answer = nullptr;
  }
  void TearDown() override {
    // The registered function sits in a static pointer of the rule module and would otherwise
    // still be set for the next test.
    OM_register_ask_part_stubref_rule_fn(nullptr);
    OM_exit_module();
    RefHandlersTest::TearDown();
  }

  OM_object_s* new_rule() {
    auto* r = OM_create_object(rule_class_.id);
    OM_init_storable_object((OM_storable_object_s*)r, nullptr);
    return r;
  }
  static OM_ip_resolve_rule_s* fields(OM_object_s* rule) { return (OM_ip_resolve_rule_s*)rule; }

  template <class Fn>
  static Fn slot(const void* rule, int n) {
    // The cast is unchecked: Fn must be the exact type of the function in the slot, including the
    // bool or int result.
    return kelp::om::slot_as<Fn>(OM__public_slot(rule, n));
  }
  // When the last reference has gone the rule deletes itself before this returns, so a caller that
  // expects this must take what it needs from the rule, such as its name, beforehand.
  static bool resolve(OM_object_s* rule) {
    return slot<bool (*)(void*)>(rule, OM_ip_resolve_rule_resolve_references_slot)(rule);
  }
  static void set_part(OM_object_s* rule, unsigned tag) {
    slot<int (*)(void*, unsigned)>(rule, OM_ip_resolve_rule_set_resolved_part_slot)(rule, tag);
  }
  static bool keep(OM_object_s* rule) {
    return slot<bool (*)(void*)>(rule, OM_ip_resolve_rule_ask_keep_slot)(rule);
  }
  static void set_keep(OM_object_s* rule, bool on) {
    slot<int (*)(void*, bool)>(rule, OM_ip_resolve_rule_set_keep_slot)(rule, on);
  }
  static int count(OM_object_s* rule) {
    // With a null output the slot returns the size of the set without flattening it, so there is
    // no block to free.
    return slot<int (*)(void*, OM_object_s***)>(rule, OM_ip_resolve_rule_ask_stub_refs_slot)(
        rule, nullptr);
  }
  int rules() { return instances(rule_class_.id); }
  // The object check of the rule, through its cascade.
  struct Checked {
    int status;
    std::string text;
  };
  static Checked check(OM_object_s* rule) {
    std::string text;
    OM_check_control_s control = om_stub_test::string_control(&text);
    // Slot 48 is the cascade that dispatches the check to the classes' own checks; the base's own
    // one is in slot 49. Calling 48 shows that a subclass without a check still gets the base's.
    slot<int (*)(void*, OM_check_control_s*)>(rule, 48)(rule, &control);
    return {control.status, text};
  }
  // Counts both set classes, so that a rule's set is counted whichever of the two it belongs to.
  // Comparing before and after shows whether a deleted rule left its set behind.
  static int live_sets() { return instances(OM_hash_set_c) + instances(OM_2hash_set_c); }

  // The stub reference of a holder's field to a new stub of the file, governed by the rule.
  OM_stub_reference_s* governed(OM_object_s* rule, OM_object_s* holder, int attribute_id,
                                TAG_file_s* file = nullptr) {
    // Without a file the tests take the stub to be one of other_file_; the cases that compare or
    // choose files rely on that.
    OM_stub_s* stub = stub_with_tag(file);
    // A tag field stores the stub's tag and a pointer field its address. Both kinds have to be
    // covered, because a transfer must rewrite the field in its own form.
    if (att(attribute_id)->type == OM_tag_type)
      OM_set_unloaded_tag(holder, attribute_id, stub->tag, 0);
    else
      OM_set_unloaded_pointer(holder, attribute_id, stub, 0);
    // The reference is identified by stub, holder and field offset together, so two fields of the
    // same holder give two references.
    OM_stub_reference_s* ref = OM__ask_stub_reference(stub, holder, offset(attribute_id));
    EXPECT_NE(nullptr, ref);
    // A null rule leaves the reference ungoverned.
    if (rule != nullptr) OM_set_stubref_resolve_rule(ref, rule);
    return ref;
  }

  // A file in a group of the host's group class, and a root object on it.
  struct Revision {
    TAG_file_s* file;
    OM_root_object_s* root;
    OM_root_object_group_s* group;
  };
  // Builds the chain that resolve_references follows: from an object of the part to its root
  // object's group, and from there to the group's slot 123. The file is put into its tag group,
  // and the tag group tied to the group object, before the root object is made on the file.
  Revision revision(const char* name) {
    Revision r;
    r.file = TAG_create_file(OM_ask_tag_data_manager_id(), name);
    TAG_file_group_s* tag_group = TAG_establish_group(name);
    TAG_set_group_of_file(r.file, tag_group);
    r.group = (OM_root_object_group_s*)OM_create_object(group_class_.id);
    // Slot 116 of the group takes its tag group; the number merely coincides with the rule's add
    // slot.
    slot<int (*)(void*, TAG_file_group_s*)>(r.group, 116)(r.group, tag_group);
    TAG_set_group_user_data(tag_group, r.group);
    r.root = OM_create_root_object(nullptr, r.file);
    return r;
  }

  // Tracing needs both a checking level of at least 1 and the flag. The level also switches on the
  // assertions, so the tests that go on to check the world set it back to 0 first.
  void trace_on() {
    MACH__checking_level = 1;
    RDEBUG_init_module();
    RDEBUG_set_flag("MULTIREVS_resolve_rules", RDEBUG_ON);
  }
  std::string log_text() { return testkit::stream_text(log_); }
  // The debug name is an allocated block that the caller must free, hence the copy. For a rule
  // that is about to delete itself, the name has to be taken first.
  static std::string name_of(void* object) {
    char* text = OM_ask_debug_object_name(object);
    std::string name(text);
    SM_free(text);
    return name;
  }

  om_map_test::Subclass rule_class_, group_class_;
};

// ---- The class ----

TEST_F(ResolveRuleTest, TheBaseClassIsAbstractAndAHostClassAnswersItsOwnMethods) {
  // The class cannot be instantiated; a subclass that fills nothing inherits the refusals.
  om_map_test::Subclass bare;
  // No slots are given, so each call below lands in the base's own method.
  bare.make(OM_ip_resolve_rule_c, "BareRule", {});
  auto* base = OM_create_object(bare.id);
  char where[64];
  // The refusal names the object's actual class and its address, so the expected text can be built
  // only once the object exists.
  std::snprintf(where, sizeof where, "on BareRule &%p", (void*)base);
  // Each slot is called as its methods are typed.
  struct Row {
    int slot;
    std::string message;
    void (*call)(OM_object_s*);
  };
  const Row rows[] = {
      {118, std::string("Attempt to invoke abstract method evaluate_rule ") + where,
       [](OM_object_s* r) { slot<int (*)(void*)>(r, 118)(r); }},
      {119, std::string("Attempt to invoke abstract method equals ") + where,
       [](OM_object_s* r) { slot<OM_ip_resolve_rule_equals_fn_t>(r, 119)(r, r); }},
      {120, std::string("Attempt to invoke abstract method hash ") + where,
       [](OM_object_s* r) { slot<OM_ip_resolve_rule_hash_fn_t>(r, 120)(r); }},
      {125, "Objects of class OM_ip_resolve_rule should not exist",
       [](OM_object_s* r) { slot<int (*)(void*)>(r, 125)(r); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.slot);
    // The refusing methods never return, so the call has to end in an error that caught() picks
    // up.
    const auto raised = caught([&] { row.call(base); });
    EXPECT_EQ(kInternal, raised.code);
    EXPECT_EQ(row.message, raised.message);
  }
  // Unlike the abstract ones, these two slots have a usable default that a host class may leave as
  // it is.
  EXPECT_FALSE(slot<bool (*)(void*)>(base, 130)(base));
  EXPECT_FALSE(slot<bool (*)(void*, int, int, void*)>(base, 131)(base, 0, -1, nullptr));
  OM_delete_object(base);

  // The host's rules meet in a rule set through their own equals and hash.
  OM_object_s* a = new_rule();
  OM_object_s* b = new_rule();
  const unsigned part = OM_ask_object_tag(holder());
  set_part(a, part);
  set_part(b, part);
  EXPECT_EQ(1, slot<int (*)(void*)>(a, OM_ip_resolve_rule_evaluate_slot)(a));
  OM_set_s* set = OM_create_resolve_rule_set(nullptr);
  OM_insert_into_set(set, a);
  // The rules are different objects with the same part, so b finds a only if the set goes through
  // the host's hash and equals.
  EXPECT_EQ(a, OM_lookup_in_set(set, b));
  // It is b that changes, and b is not in the set. Changing a would alter the hash of a member
  // while the set holds it.
  set_part(b, OM_ask_object_tag(holder()));
  EXPECT_EQ(nullptr, OM_lookup_in_set(set, b));
  OM_delete_object(set);
}

TEST_F(ResolveRuleTest, ItsFieldsAreSetAndAskedUndoably) {
  OM_object_s* rule = new_rule();
  OM_object_s* a = holder();
  const unsigned part = OM_ask_object_tag(a);
  // The mark comes before the first write, and before the first reference is added, so the undo
  // must also take back the creation of the rule's set.
  const auto mark = place_mark();
  set_part(rule, part);
  slot<int (*)(void*, void*)>(rule, OM_ip_resolve_rule_set_placeholder_slot)(rule, a);
  set_keep(rule, true);
  OM_stub_reference_s* ref = governed(rule, a, c_.ptr);
  EXPECT_EQ(part, slot<unsigned (*)(void*)>(rule, OM_ip_resolve_rule_ask_resolved_part_slot)(rule));
  EXPECT_EQ(a, slot<void* (*)(void*)>(rule, OM_ip_resolve_rule_ask_placeholder_slot)(rule));
  EXPECT_TRUE(keep(rule));
  // Reads the raw field to show that the keep bit is the sole bit set.
  EXPECT_EQ(1, fields(rule)->rule_status_flag);
  OM_object_s** refs = nullptr;
  // The block is a copy of the member list that belongs to the caller; freeing it leaves the
  // rule's set untouched.
  EXPECT_EQ(1, slot<int (*)(void*, OM_object_s***)>(rule, 121)(rule, &refs));
  ASSERT_NE(nullptr, refs);
  EXPECT_EQ((OM_object_s*)ref, refs[0]);
  SM_free(refs);
  EXPECT_EQ(rule, OM_ask_stubref_resolve_rule(ref));

  undo(mark);
  // Each field is back at its value from before the mark. The set pointer is null again, not an
  // empty set, and the count must cope with that.
  EXPECT_EQ(0u, fields(rule)->resolved_part);
  EXPECT_EQ(nullptr, fields(rule)->placeholder);
  EXPECT_FALSE(keep(rule));
  EXPECT_EQ(nullptr, fields(rule)->stub_refs);
  EXPECT_EQ(0, count(rule));
  refs = (OM_object_s**)&refs;  // an output is reset even when there is nothing to hand out
  EXPECT_EQ(0, slot<int (*)(void*, OM_object_s***)>(rule, 121)(rule, &refs));
  EXPECT_EQ(nullptr, refs);
  check_world();
}

TEST_F(ResolveRuleTest, RemovingTheLastReferenceDeletesTheRuleUnlessItIsKept) {
  for (bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept" : "not kept");
    const int rules_before = rules();
    const int sets_before = live_sets();
    OM_object_s* rule = new_rule();
    set_keep(rule, kept);
    OM_object_s* a = holder();
    OM_stub_reference_s* first = governed(rule, a, c_.ptr);
    OM_stub_reference_s* second = governed(rule, a, c_.ptr2);
    EXPECT_EQ(2, count(rule));
    // The set is made when the first reference is added and the second one joins it, so two
    // references cost one set.
    EXPECT_EQ(sets_before + 1, live_sets());
    OM_set_stubref_resolve_rule(first, nullptr);
    EXPECT_EQ(rules_before + 1, rules()) << "one reference is left";
    OM_set_stubref_resolve_rule(second, nullptr);
    // Without the keep bit the rule has been deleted by now and must not be touched; with it the
    // rule stays, empty, and has to be deleted by hand.
    EXPECT_EQ(rules_before + (kept ? 1 : 0), rules());
    if (kept) {
      EXPECT_EQ(0, count(rule));
      OM_delete_object(rule);
    }
    EXPECT_EQ(sets_before, live_sets()) << "the rule's set goes with it";
    EXPECT_EQ(rules_before, rules());
  }
  check_world();
}

TEST_F(ResolveRuleTest, AReferenceTheRuleDoesNotHoldIsTracedAndNothingElse) {
  OM_object_s* rule = new_rule();
  OM_object_s* a = holder();
  // This reference keeps the rule alive: a removal deletes an unkept rule whose set is empty, even
  // if the reference asked for was not in it.
  governed(rule, a, c_.ptr);
  OM_stub_reference_s* stranger = governed(nullptr, a, c_.ptr2);
  trace_on();
  // The slot is called directly, because the stranger names no rule and clearing its rule would
  // not lead here.
  slot<int (*)(void*, OM_stub_reference_s*)>(rule, OM_ip_resolve_rule_remove_slot)(rule, stranger);
  EXPECT_EQ(1, count(rule));
  char line[256];
  std::snprintf(line, sizeof line, "--> '%s': FAILED TO REMOVE OM_stub_reference &%p",
                name_of(rule).c_str(), (void*)stranger);
  EXPECT_NE(std::string::npos, log_text().find(line)) << log_text();
}

// A rule never names a freed reference, nor a reference a deleted rule.
TEST_F(ResolveRuleTest, AGovernedReferenceFreedElsewhereLeavesTheRuleAndTheLastEndsIt) {
  // Each way frees the stub reference of the holder's field.
  using Free = void (*)(ResolveRuleTest* test, OM_object_s* holder, int attribute_id);
  const struct {
    const char* how;
    Free free;
  } ways[] = {
      {"deleted",
       [](ResolveRuleTest* t, OM_object_s* h, int id) {
         OM_delete_stub_reference_from((OM_stub_s*)OM_ask_pointer(h, id), h, t->offset(id));
       }},
      {"resolved",
       [](ResolveRuleTest* t, OM_object_s* h, int id) {
         // The target's id is built from the attribute id, so the two fields resolve to two
         // different objects.
         OM__resolve_stub_references((OM_stub_s*)OM_ask_pointer(h, id),
                                     t->holder_in(t->other_root_, 500 + (unsigned)id), false);
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.how);
    const int rules_before = rules();
    OM_object_s* rule = new_rule();
    OM_object_s* a = holder();
    governed(rule, a, c_.ptr);
    governed(rule, a, c_.ptr2);
    way.free(this, a, c_.ptr);
    // The reference was freed without a call on the rule by the test, so the count shows that
    // freeing takes a reference out of its rule.
    EXPECT_EQ(1, count(rule));
    way.free(this, a, c_.ptr2);
    EXPECT_EQ(rules_before, rules());
    check_world();
  }
}

TEST_F(ResolveRuleTest, DeletingARuleMakesItsReferencesForgetItUndoably) {
  OM_object_s* rule = new_rule();
  OM_object_s* a = holder();
  OM_stub_reference_s* first = governed(rule, a, c_.ptr);
  // A pointer field and a tag field, so that both kinds of reference are seen to forget the rule.
  OM_stub_reference_s* second = governed(rule, a, c_.tag);
  // Counted once the rule has its set, so that deleting the rule must bring the number down by
  // one.
  const int sets_before = live_sets();
  const auto mark = place_mark();
  OM_delete_object(rule);
  EXPECT_EQ(nullptr, OM_ask_stubref_resolve_rule(first));
  EXPECT_EQ(nullptr, OM_ask_stubref_resolve_rule(second));
  EXPECT_EQ(sets_before - 1, live_sets());
  // A reference that forgot its rule leaves without asking the deleted rule anything.
  OM_set_stubref_resolve_rule(first, nullptr);
  undo(mark);
  // The old pointers are good again because the undo brings the rule, its set and both links back
  // in place.
  EXPECT_EQ(rule, OM_ask_stubref_resolve_rule(first));
  EXPECT_EQ(rule, OM_ask_stubref_resolve_rule(second));
  EXPECT_EQ(2, count(rule));
  check_world();
}

// ---- resolve_references ----

TEST_F(ResolveRuleTest, WithoutAResolvedPartNothingChanges) {
  group_answer = nullptr;
  OM_object_s* rule = new_rule();
  OM_object_s* a = holder();
  OM_stub_reference_s* ref = governed(rule, a, c_.ptr);
  void* stub = OM_ask_pointer(a, c_.ptr);
  // With no resolved part the rule returns at once: no group is asked and the keep bit is not
  // touched.
  EXPECT_FALSE(resolve(rule));
  EXPECT_EQ(stub, OM_ask_pointer(a, c_.ptr));
  EXPECT_EQ(1, count(rule));
  EXPECT_EQ(rule, OM_ask_stubref_resolve_rule(ref));
  EXPECT_FALSE(keep(rule));
}

TEST_F(ResolveRuleTest, AGroupWithoutTheReferencedFileLeavesEveryReferenceAndClearsTheKeepBit) {
  Revision part = revision("part_rev_b");
  OM_object_s* rule = new_rule();
  OM_object_s* part_object = holder_in(part.root, 5);
  set_part(rule, OM_ask_object_tag(part_object));
  // The walk borrows the keep bit and clears it at the end without restoring an earlier value, so
  // a rule the host had kept is no longer kept after a resolution that leaves references.
  set_keep(rule, true);
  OM_object_s* a = holder();
  governed(rule, a, c_.ptr);
  governed(rule, a, c_.tag);
  const void* stub = OM_ask_pointer(a, c_.ptr);
  const unsigned tag = OM_ask_tag(a, c_.tag);
  // No file at all, the referenced file itself, and a part no longer loaded, which has no
  // group to ask.
  for (int step : {0, 1, 2}) {
    SCOPED_TRACE(step);
    // In the last step the group would have a usable file, so what stops the move there is the
    // unloaded part alone.
    group_answer = step == 0 ? nullptr : step == 1 ? other_file_ : part.file;
    if (step == 2) {
      OM_unload_object(part_object);
      const unsigned t = fields(rule)->resolved_part;
      void* now = TAG_allocated_tag(t) ? TAG_ask_pointer_of_tag(t) : nullptr;
      // After the unload the tag may be free or may lead to a stub; neither is an object that can
      // name a group.
      ASSERT_TRUE(now == nullptr || OM_is_stub(now));
    }
    // Set again in each step because the resolution before has cleared it.
    set_keep(rule, true);
    EXPECT_FALSE(resolve(rule));
    EXPECT_EQ(stub, OM_ask_pointer(a, c_.ptr));
    EXPECT_EQ(tag, OM_ask_tag(a, c_.tag));
    EXPECT_EQ(2, count(rule));
    EXPECT_FALSE(keep(rule));
  }
  check_world();
}

// Every reference moves to the object of the same sub-file id in the file that the part's group
// holds, and the rule, left without references, deletes itself; under the token the moves are
// traced.
TEST_F(ResolveRuleTest, ATransferThroughTheGroupsFileMovesEveryReferenceAndDeletesTheRule) {
  for (bool traced : {false, true}) {
    SCOPED_TRACE(traced ? "traced" : "quiet");
    Revision part = revision(traced ? "part_rev_t" : "part_rev_q");
    group_answer = part.file;
    const int rules_before = rules();
    const int sets_before = live_sets();
    OM_object_s* rule = new_rule();
    OM_object_s* a = holder();
    OM_object_s* b = holder();
    governed(rule, a, c_.ptr);
    // Read straight after the stub is made, so it is that stub's id. The object created under the
    // same id in the part's file is the one the reference should move to.
    const unsigned a_id = next_id_;
    governed(rule, b, c_.tag);
    const unsigned b_id = next_id_;
    OM_object_s* there_a = holder_in(part.root, a_id);
    OM_object_s* there_b = holder_in(part.root, b_id);
    // Any object of the part will do here, since the rule uses it just to reach the group.
    set_part(rule, OM_ask_object_tag(there_a));
    const std::string rule_name = name_of(rule);
    if (traced) trace_on();
    // The log runs on from the pass before; remembering its length lets this pass look at its own
    // lines alone.
    const long logged = (long)log_text().size();

    EXPECT_TRUE(resolve(rule));
    EXPECT_EQ(there_a, OM_ask_pointer(a, c_.ptr));
    // The tag field must now hold the tag of the new object, not a pointer to it.
    EXPECT_EQ(OM_ask_object_tag(there_b), OM_ask_tag(b, c_.tag));
    EXPECT_EQ(rules_before, rules());
    EXPECT_EQ(sets_before, live_sets());
    MACH__checking_level = 0;
    check_world();

    const std::string log = log_text().substr((size_t)logged);
    if (!traced) {
      EXPECT_EQ(std::string::npos, log.find("transfer reference")) << log;
      continue;
    }
    // Rebuilds the text of one transfer line. The names are asked for after the move, which works
    // because the holders and their targets outlive the rule.
    const auto moved = [](OM_object_s* top, const char* attribute, OM_object_s* to) {
      return "-->\ttransfer reference\n\t\ttop object '" + name_of(top) + "'\tATT_" + attribute +
             "\n\t\tto '" + name_of(to) + "'\n";
    };
    for (const std::string& line :
         {std::string("--> '") + rule_name + "': resolve_references\n", moved(a, "ptr", there_a),
          moved(b, "tag_field", there_b),
          std::string("-->\tAll references resolved. Deleting self '") + rule_name + "'\n"})
      EXPECT_NE(std::string::npos, log.find(line)) << line << "\nin\n" << log;
  }
}

TEST_F(ResolveRuleTest, AReferenceOfAFileTheGroupLacksStaysWhileTheOthersMove) {
  Revision part = revision("part_rev_c");
  TAG_file_s* elsewhere = TAG_create_file(OM_ask_tag_data_manager_id(), "stub_elsewhere");
  chooser_from = other_file_;
  chooser_to = part.file;
  // Replaced after the group was created and still in effect, because the method is looked up in
  // the class when the rule asks for it.
  group_class_.pub[123] = (void*)&choose_file;
  OM_object_s* rule = new_rule();
  OM_object_s* a = holder();
  governed(rule, a, c_.ptr);
  OM_object_s* there = holder_in(part.root, next_id_);
  // Its stub lies in the second file, for which choose_file answers null.
  OM_stub_reference_s* stays = governed(rule, a, c_.ptr2, elsewhere);
  const void* stub = OM_ask_pointer(a, c_.ptr2);
  set_part(rule, OM_ask_object_tag(there));

  // One reference that stays is enough for false, though the other has moved; the rule lives on
  // with what is left.
  EXPECT_FALSE(resolve(rule));
  EXPECT_EQ(there, OM_ask_pointer(a, c_.ptr));
  EXPECT_EQ(stub, OM_ask_pointer(a, c_.ptr2));
  EXPECT_EQ(1, count(rule));
  EXPECT_EQ(rule, OM_ask_stubref_resolve_rule(stays));
  EXPECT_FALSE(keep(rule));
  check_world();
}

// A reference that leaves the rule while the rule works through its references is passed over.
TEST_F(ResolveRuleTest, AReferenceGoneDuringTheResolutionIsPassedOverAndTraced) {
  group_class_.pub[123] = (void*)&take_one_away;
  Revision part = revision("part_rev_d");
  group_answer = part.file;
  OM_object_s* rule = new_rule();
  OM_object_s* a = holder();
  OM_stub_reference_s* first = governed(rule, a, c_.ptr);
  OM_object_s* there_first = holder_in(part.root, next_id_);
  OM_stub_reference_s* second = governed(rule, a, c_.ptr2);
  OM_object_s* there_second = holder_in(part.root, next_id_);
  set_part(rule, OM_ask_object_tag(there_first));
  // Whichever the rule meets first takes the other away.
  OM_object_s** order = nullptr;
  // The rule walks a flattened copy of the same set, so this order tells which reference it will
  // meet first.
  ASSERT_EQ(2, slot<int (*)(void*, OM_object_s***)>(rule, 121)(rule, &order));
  const bool first_first = order[0] == (OM_object_s*)first;
  SM_free(order);
  taken_away = first_first ? second : first;
  const std::string rule_name = name_of(rule);
  trace_on();

  // The reference passed over does not count as unresolved, so the answer is true. The set shrinks
  // from two to one when it is taken away and to none when the other moves; the keep bit holds the
  // rule through both, and the rule deletes itself after the walk.
  EXPECT_TRUE(resolve(rule));
  MACH__checking_level = 0;
  // The one met first moved; the other still refers to its stub.
  EXPECT_EQ(first_first ? there_first : there_second,
            OM_ask_pointer(a, first_first ? c_.ptr : c_.ptr2));
  EXPECT_TRUE(OM_is_stub(OM_ask_pointer(a, first_first ? c_.ptr2 : c_.ptr)));
  char line[128];
  std::snprintf(line, sizeof line,
                "    ---> %p is no longer referenced by the stubref resolve rule\n",
                (void*)(first_first ? second : first));
  const std::string log = log_text();
  EXPECT_NE(std::string::npos, log.find(line)) << log;
  EXPECT_NE(std::string::npos,
            log.find("-->\tAll references resolved. Deleting self '" + rule_name + "'\n"))
      << log;
  check_world();
}

// A governed field that no longer refers to a stub has nothing to move: an internal error when
// checking, left alone otherwise.
TEST_F(ResolveRuleTest, AGovernedFieldHoldingNoStubIsRefusedWhenCheckingAndLeftOtherwise) {
  Revision part = revision("part_rev_e");
  group_answer = part.file;
  OM_object_s* rule = new_rule();
  OM_object_s* a = holder();
  governed(rule, a, c_.ptr);
  set_part(rule, OM_ask_object_tag(holder_in(part.root, next_id_)));
  // The field overwritten behind the object manager's back.
  void* const stub = OM_ask_pointer(a, c_.ptr);
  OM_object_s* other = holder();
  // A raw copy bypasses the object manager, so the stub reference still exists and is still
  // governed while the field holds something else.
  const auto put = [&](void* p) { std::memcpy((char*)a + offset(c_.ptr), &p, sizeof p); };
  put(other);
  // Without checking the field is seen to hold no stub; the reference counts as unresolved and
  // stays in the rule.
  EXPECT_FALSE(resolve(rule));
  EXPECT_EQ(1, count(rule));
  MACH__checking_level = 1;
  const auto raised = caught([&] { resolve(rule); });
  MACH__checking_level = 0;
  EXPECT_EQ(kInternal, raised.code);
  EXPECT_EQ("unexpected reference to non-stub object at offset " + std::to_string(offset(c_.ptr)),
            raised.message);
  // Puts the stub back so that the field and its reference agree again before the teardown.
  put(stub);
}

// A resolution that fails on the way leaves the rule as it found it: not kept, so that the
// removal of its last reference still ends it.
TEST_F(ResolveRuleTest, AFailedResolutionLeavesTheRuleUnkept) {
  group_class_.pub[123] = (void*)&refuse_file;
  Revision part = revision("part_rev_f");
  const int rules_before = rules();
  OM_object_s* rule = new_rule();
  OM_object_s* a = holder();
  OM_stub_reference_s* only = governed(rule, a, c_.ptr);
  set_part(rule, OM_ask_object_tag(holder_in(part.root, next_id_)));
  // The rule passes the group's error on unchanged after clearing its keep bit.
  EXPECT_EQ(kRefused, caught([&] { resolve(rule); }).code);
  EXPECT_FALSE(keep(rule));
  EXPECT_EQ(1, count(rule));
  // This is the effect that matters: had the bit stayed set, the rule would survive the loss of
  // its last reference.
  OM_set_stubref_resolve_rule(only, nullptr);
  EXPECT_EQ(rules_before, rules());
  check_world();
}

TEST_F(ResolveRuleTest, AResolutionAHandlerRefusesLeavesTheReferenceInTheRule) {
  Revision part = revision("part_rev_h");
  group_answer = part.file;
  OM_object_s* rule = new_rule();
  OM_object_s* a = holder();
  OM_stub_reference_s* only = governed(rule, a, c_.ptr);
  void* stub = OM_ask_pointer(a, c_.ptr);
  set_part(rule, OM_ask_object_tag(holder_in(part.root, next_id_)));
  OM_ref_handlers_s previous{};
  OM_ask_ref_handlers(&previous);
  // Only the second handler is filled; it refuses at the point where the transfer is about to
  // resolve the reference, later than the group's refusal in the test above.
  const OM_ref_handlers_s refusing = {
      nullptr,
      [](OM_object_s*, int, void*) { ERROR_raise(ERROR_line, 7777, "resolution refused"); },
      nullptr, nullptr, nullptr};
  OM_set_ref_handlers(&refusing);
  const auto refused = caught([&] { resolve(rule); });
  // The handlers are shared by the whole process, so the previous ones go back before any
  // expectation or cleanup runs.
  OM_set_ref_handlers(&previous);
  EXPECT_EQ(7777, refused.code) << refused.message;
  // The refusal comes before anything has moved, so the field, the reference and the rule's set
  // must all be as they were.
  EXPECT_EQ(stub, OM_ask_pointer(a, c_.ptr));
  EXPECT_EQ(rule, OM_ask_stubref_resolve_rule(only));
  EXPECT_EQ(1, count(rule));
  EXPECT_FALSE(keep(rule));
  OM_set_stubref_resolve_rule(only, nullptr);
  check_world();
}

// ---- Check ----

TEST_F(ResolveRuleTest, TheCheckFailsARuleWhileMultipleRevisionsAreOff) {
  ASSERT_FALSE(OM_ask_multiple_revisions_supported());
  const Checked checked = check(new_rule());
  // The status 3 and the message come from the base's own check, since the host class adds none.
  EXPECT_EQ(3, checked.status);
  EXPECT_NE(std::string::npos,
            checked.text.find("Multiple revisions related objects are present in the session"))
      << checked.text;
}

class ResolveRuleMultipleRevisionsTest : public ResolveRuleTest {
 protected:
  void SetUp() override {
    // The environment is set before the base SetUp, so it is in place when the object manager is
    // initialised there.
    setenv("ZRII_ENABLE_MULTIREVS", "1", 1);
    unsetenv("ZRII_DISABLE_MULTIREVS");
    ResolveRuleTest::SetUp();
  }
  void TearDown() override {
    ResolveRuleTest::TearDown();
    // Removed again so that later tests in the same process do not start with multiple revisions
    // on.
    unsetenv("ZRII_ENABLE_MULTIREVS");
  }
};

TEST_F(ResolveRuleMultipleRevisionsTest, TheCheckPassesARuleWhileMultipleRevisionsAreOn) {
  ASSERT_TRUE(OM_ask_multiple_revisions_supported());
  const Checked checked = check(new_rule());
  EXPECT_EQ(0, checked.status);
  EXPECT_EQ("", checked.text);
}

// ---- The default rule of a stub reference ----

TEST_F(ResolveRuleTest, AnObjectAsksTheRegisteredFunctionForTheRuleOfItsStub) {
  OM_object_s* a = holder();
  // Made without a rule, so the answer below can come only from the registered function.
  OM_stub_reference_s* ref = governed(nullptr, a, c_.ptr);
  const unsigned tag = ((OM_stub_s*)OM_ask_pointer(a, c_.ptr))->tag;
  OM_object_s* rule = new_rule();
  hook_answer = rule;
  OM_register_ask_part_stubref_rule_fn(ask_rule);
  EXPECT_EQ(rule, OM_invoke_ask_stubref_resolve_rule(ref));
  EXPECT_EQ(std::vector<unsigned>{tag}, asked_tags);
  // Only a stub has a tag to ask about.
  using Ask = OM_object_s* (*)(void*, int, int, void*);
  // Asks the object's default method with an ordinary object as the target. It must answer null
  // before reaching the function, so the list of tags stays at one entry.
  EXPECT_EQ(nullptr, slot<Ask>(a, 97)(a, c_.ptr, -1, a));
  EXPECT_EQ(1u, asked_tags.size());

  // Without a function: none, and with checking on an assertion first.
  OM_register_ask_part_stubref_rule_fn(nullptr);
  EXPECT_EQ(nullptr, OM_invoke_ask_stubref_resolve_rule(ref));
  MACH__checking_level = 1;
  // With checking on, the assertion raises before the null is returned, so the same call that was
  // quiet above now ends in an error.
  const auto raised = caught([&] { OM_invoke_ask_stubref_resolve_rule(ref); });
  MACH__checking_level = 0;
  EXPECT_EQ(kInternal, raised.code);
  EXPECT_NE(std::string::npos, raised.message.find("ask_part_stubref_rule_fn != NULL"))
      << raised.message;
  EXPECT_EQ(1u, asked_tags.size());
}

}  // namespace
