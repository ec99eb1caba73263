// The pointer family of typed access: its messages in the shared order of checks, the store
// rule through every form, resizes that release what they drop, optional pointer arrays, and
// the deletion of what attributes refer to.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kelp/om/access/om_access_fixture.h"
#include "kelp/om/access/om_access_hooks_testutil.h"
#include "kelp/om/access/om_pointer_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/om.h"
#include "testkit/kelp_test.h"
#include "testkit/om/meta_world_test.h"

namespace {

using om_access_test::address;
using om_access_test::attribute_of;
using om_access_test::CountingHooks;
using om_access_test::describe;
using om_access_test::HookCall;
using om_access_test::instances;
using om_access_test::is_freed;
using testkit::caught;

using Calls = std::vector<HookCall>;

// Runs the public pointer accessors against one owner object and checks their error codes and
// texts, the reference hooks they call, the owner links of parts and the lengths of pointer
// arrays. SetUp makes the classes and a new owner for each test, so no test depends on what
// another stored. Results are read back through the accessors and also straight from the field,
// which shows whether a part belongs to the owner itself or to the array that holds it. The later
// tests cover resizing, deletion and undo, where a part may be unlinked, freed or brought back.
class PointerAccessTest : public testkit::om::MetaWorldTest {
 protected:
  // The peers are untagged: their Two-Way references are not recorded.
  om_access_test::UntrackedBackPointers untracked_;
  void SetUp() override {
    MetaWorldTest::SetUp();
    c_ = om_access_test::make_access_classes();
    owner_ = OM_create_object(c_.owner);
  }
  const OM_attribute_s* att(int attribute) { return attribute_of(c_.owner, attribute); }
  OM_object_s* part() { return OM_create_object(c_.part); }
  OM_object_s* peer() { return OM_create_object(c_.peer); }
  // The cast is unchecked, so p must be a subobject such as a part. A peer has no owner link to
  // read.
  OM_object_s* owner_of(const void* p) { return ((const OM_subobject_s*)p)->subobject_owner; }
  // Reads the field itself and gives null when the attribute has no array. Call it again after a
  // write instead of keeping the result, since a resize may replace the array.
  OM_variable_object_s* array(int attribute) {
    return (OM_variable_object_s*)om_access_test::field_of(owner_, att(attribute)->offset);
  }

  om_access_test::AccessClasses c_;
  OM_object_s* owner_ = nullptr;
};

// One call per row, each of which must be refused. The texts differ between forms: asking for
// links as a simple pointer names it bare, while setting it puts the class in front, so the
// wording of one form can't be reused for another.
TEST_F(PointerAccessTest, EachFormWordsItsRefusalsAsTheFamilyDoes) {
  void* o = owner_;
  void* values[4] = {};
  const int one[] = {0};
  // A C++ array can't have zero elements, so this holds one that goes unused: it is passed with a
  // subscript count of 0.
  const int none[] = {0};
  // The calls are wrapped in lambdas so that they run in the loop below, inside caught, and not
  // while the table is built.
  const struct {
    const char* form;
    std::function<void()> call;
    int code;
    std::string text;
  } rows[] = {
      {"ask type", [&] { OM_ask_pointer(o, c_.count); }, 580005,
       "Attribute \"AccessOwner:count\" is not of pointer type"},
      {"set type", [&] { OM_set_pointer(o, c_.count, nullptr); }, 580005,
       "Attribute \"AccessOwner:count\" is not of pointer type"},
      {"plural type", [&] { OM_ask_pointers(o, c_.watched, 0, 1, values); }, 580005,
       "Attribute \"AccessOwner:watched\" is not of pointer type"},
      {"ask shape", [&] { OM_ask_pointer(o, c_.links); }, 580056,
       "Attribute \"links\" is not simple"},
      {"set shape", [&] { OM_set_pointer(o, c_.links, nullptr); }, 580056,
       "Attribute \"AccessOwner:links\" is not simple"},
      {"unloaded shape", [&] { OM_set_unloaded_pointer(o, c_.links, nullptr, 0); }, 580056,
       "Attribute \"AccessOwner:links\" is not simple"},
      {"read count", [&] { OM_ask_pointer_elem(o, c_.links, 0, none); }, 580056,
       "Bad number of subscripts 0 for attribute \"links\""},
      {"write count", [&] { OM_set_pointer_elem(o, c_.friend_, nullptr, 1, one); }, 580056,
       "Bad number of subscripts 1 for attribute \"AccessOwner:friend\""},
      {"plural shape", [&] { OM_ask_pointers(o, c_.friend_, 0, 1, values); }, 580056,
       "Attribute \"friend\" is not single dimensional"},
      {"v-form count", [&] { OM_vask_pointer_elem(o, c_.links, 33); }, 580056,
       "num_subscripts 33 is too big"},
      {"replace type", [&] { OM_replace_pointer_elems(o, c_.watched, 0, 0, 0, values, 0, none); },
       580069, "Incorrect replace routine called for attribute \"AccessOwner:watched\""},
      {"replace count", [&] { OM_replace_pointer_elems(o, c_.links, 0, 0, 0, values, 1, one); },
       580056, "Bad number of subscripts 1 for attribute \"links\""},
      {"not in class", [&] { OM_set_pointer(o, c_.peer_only, nullptr); }, 580001,
       "Attribute \"peer_only\" not in class \"AccessOwner\"\n"},
      {"replace not in class",
       [&] { OM_replace_pointer_elems(o, c_.peer_only, 0, 0, 0, values, 0, none); }, 580001,
       "Attribute \"peer_only\" not in class \"AccessOwner\""},
      {"plural read range", [&] { OM_ask_pointers(o, c_.links, 0, 1, values); }, 580009,
       "Bad arguments start = 0 number = 1 length of attribute = 0"},
      {"plural write range", [&] { OM_set_pointers(o, c_.links, -1, 1, values); }, 580009,
       "Attempt to write out of range 0.. of attribute \"links\""},
      {"absent optional", [&] { OM_ask_pointer(o, c_.opt_ptr); }, 580152,
       "Attribute \"opt_ptr\" is not present"},
  };
  for (const auto& r : rows) {
    const auto e = caught(r.call);
    EXPECT_EQ(r.code, e.code) << r.form << ": " << e.message;
    // Looks for the text anywhere in the message, so a row need not spell out what stands around
    // it.
    EXPECT_NE(std::string::npos, e.message.find(r.text)) << r.form << ": " << e.message;
    // The 580001 of the replace forms has no final new line.
    if (std::string(r.form) == "replace not in class") {
      // The search above passes with or without a new line after the text, so its absence needs a
      // check of its own.
      EXPECT_EQ(std::string::npos, e.message.find(r.text + "\n")) << e.message;
    }
  }
}

// Stores into a plain field, an optional attribute and an array element. The hooks must name
// owner_ in each case, although the last two values live in a holder and in an array.
TEST_F(PointerAccessTest, EveryFormStoresByTheRuleAndNamesTheOwnerAboveHoldersAndArrays) {
  OM_object_s* b = peer();
  OM_object_s* c = peer();
  const OM_attribute_s* f = att(c_.friend_);
  const OM_attribute_s* o = att(c_.opt_ptr);
  const OM_attribute_s* l = att(c_.links);
  {
    CountingHooks hooks;
    EXPECT_EQ(b, OM_set_pointer(owner_, c_.friend_, b));
    EXPECT_EQ(c, OM_set_pointer(owner_, c_.friend_, c));
    OM_set_pointer(owner_, c_.friend_, nullptr);
    // The field is null already, so this store makes no call. The friend attribute thus gives four
    // calls in all: add b, remove b, add c, remove c.
    OM_set_pointer(owner_, c_.friend_, nullptr);
    OM_set_pointer(owner_, c_.opt_ptr, b);
    const int zero[] = {0};
    OM_set_pointer_elem(owner_, c_.links, c, 1, zero);
    // Overwrites the c stored at element 0 just before, which gives a remove of c and then an add
    // of b. The v-form takes its subscripts as plain arguments, not as an array.
    OM_vset_pointer_elem(owner_, c_.links, b, 1, 0);
    EXPECT_EQ((Calls{{"add", owner_, b, f},
                     {"remove", owner_, b, f},
                     {"add", owner_, c, f},
                     {"remove", owner_, c, f},
                     {"add", owner_, b, o},
                     {"add", owner_, c, l},
                     {"remove", owner_, c, l},
                     {"add", owner_, b, l}}),
              hooks.calls)
        << describe(hooks.calls);
  }
  EXPECT_EQ(nullptr, OM_ask_pointer(owner_, c_.friend_));
  EXPECT_EQ(b, OM_ask_pointer(owner_, c_.opt_ptr));
  EXPECT_EQ(b, OM_vask_pointer_elem(owner_, c_.links, 1, 0));
  // Without back pointers, only the field and the owners change.
  CountingHooks hooks;
  OM_object_s* s = part();
  // The peer shows that the field is written, and the part below shows that the owner link is
  // still set. Both are needed, because a peer has no owner link.
  EXPECT_EQ(c, OM__set_pointer_no_bpm(owner_, c_.friend_, c));
  OM__set_pointer_no_bpm(owner_, c_.sub, s);
  EXPECT_TRUE(hooks.calls.empty()) << describe(hooks.calls);
  EXPECT_EQ(c, OM_ask_pointer(owner_, c_.friend_));
  EXPECT_EQ(owner_, owner_of(s));
}

// Whether old parts survive a plural write depends on its end. With four elements, 1 + 2 = 3 fits
// and the old parts are only unlinked; 2 + 3 = 5 does not, and the tail is deleted.
TEST_F(PointerAccessTest, SettingPastTheEndReleasesTheTailWhereOverwritingOnlyUnlinks) {
  // A variable SubObject array of four owned parts.
  OM_object_s* old[4];
  for (OM_object_s*& p : old) p = part();
  const int zero[] = {0};
  OM_set_pointer_elem(owner_, c_.parts, old[0], 1, zero);
  // Each index equals the current length, so each store appends one element: 1, 2, 3 bring the
  // length from 1 to 4.
  for (int i = 1; i < 4; ++i) {
    const int at[] = {i};
    OM_set_pointer_elem(owner_, c_.parts, old[i], 1, at);
  }
  ASSERT_EQ(4, array(c_.parts)->number_of_elements);
  // The owner of a part in an array is the array object, not owner_.
  EXPECT_EQ(array(c_.parts), (OM_variable_object_s*)owner_of(old[3]));

  // Two values from 1 fit: elements 1 and 2 are overwritten in place, their parts unlinked.
  void* two[] = {part(), part()};
  OM_set_pointers(owner_, c_.parts, 1, 2, two);
  EXPECT_FALSE(is_freed(old[1]));
  EXPECT_FALSE(is_freed(old[2]));
  // The replaced parts stay alive without an owner, so deleting the array later would not reach
  // them.
  EXPECT_EQ(nullptr, owner_of(old[1]));
  EXPECT_EQ(nullptr, owner_of(old[2]));
  EXPECT_EQ(4, array(c_.parts)->number_of_elements);

  // Three values from 2 do not: elements 2 and 3 are removed first, their parts deleted.
  void* three[] = {part(), part(), part()};
  // The write from 1 put two[1] at element 1 + 1 = 2, inside the tail that the next write drops.
  // Together with old[3] it is what must be freed.
  OM_object_s* at2 = (OM_object_s*)two[1];
  OM_set_pointers(owner_, c_.parts, 2, 3, three);
  EXPECT_TRUE(is_freed(at2));
  EXPECT_TRUE(is_freed(old[3]));
  EXPECT_EQ(5, array(c_.parts)->number_of_elements);
  void* back[5] = {};
  OM_ask_pointers(owner_, c_.parts, 0, 5, back);
  // The expected order is old[0], two[0], then the three new parts: elements below the start of
  // the write keep their values.
  EXPECT_EQ((void*)old[0], back[0]);
  EXPECT_EQ(two[0], back[1]);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(three[i], back[2 + i]);
    EXPECT_EQ(array(c_.parts), (OM_variable_object_s*)owner_of(three[i]));
  }
  // Reading past the current length names it.
  const auto e = caught([&] { OM_ask_pointers(owner_, c_.parts, 3, 3, back); });
  EXPECT_EQ(580009, e.code);
  EXPECT_NE(std::string::npos,
            e.message.find("Bad arguments start = 3 number = 3 length of attribute = 5"))
      << e.message;
  EXPECT_EQ(0, OM_check_storage());
}

// The array of an optional attribute hangs from a holder chained to the object, and its length
// comes from the attribute's dimension and not from the highest subscript stored.
TEST_F(PointerAccessTest, AnOptionalPointerArrayGrowsByItsFixedDimensionAndOwnsThroughIt) {
  OM_object_s* p = part();
  const int one[] = {1};
  OM_set_pointer_elem(owner_, c_.opt_parts, p, 1, one);
  // Passing false only looks the holder up, so finding one proves that the store above made it.
  auto* holder = (OM_opt_att_value_s*)OM__find_opt_att_value(
      owner_, OM_ask_class_of_class_id(c_.owner), att(c_.opt_parts), false);
  ASSERT_NE(nullptr, holder);
  auto* values = (OM_variable_object_s*)om_access_test::field_of(
      holder, OM__opt_att_value_offset(holder));
  ASSERT_NE(nullptr, values);
  // Only subscript 1 was stored, yet the array has all four elements at once.
  EXPECT_EQ(4, values->number_of_elements);
  // The element lives in the holder's array, which owns it.
  EXPECT_EQ((OM_object_s*)values, owner_of(p));
  EXPECT_EQ((void*)p, OM_ask_pointer_elem(owner_, c_.opt_parts, 1, one));
  const int zero[] = {0};
  // Element 0 was not stored but lies inside the array, so it reads as null and is not refused.
  EXPECT_EQ(nullptr, OM_ask_pointer_elem(owner_, c_.opt_parts, 1, zero));
  // The first subscript past the dimension, whose range is 0..3. The array does not grow to take
  // it, as the variable parts array does.
  const int four[] = {4};
  const auto e = caught([&] { OM_set_pointer_elem(owner_, c_.opt_parts, part(), 1, four); });
  EXPECT_EQ(580009, e.code);
  EXPECT_NE(std::string::npos,
            e.message.find("4 out of range 0..3 for dimension 0 of attribute \"opt_parts\""))
      << e.message;
  // Removing the attribute deletes what it owns.
  OM_remove_opt_att(owner_, c_.opt_parts);
  // The deletion goes down through the holder and its array to the part.
  EXPECT_TRUE(is_freed(p));
  EXPECT_FALSE(OM_is_opt_att_present(owner_, c_.opt_parts));
}

// The three numbers after the attribute are the start, how many elements to delete and how many to
// add. The deleted parts are freed, not just unlinked as in an overwrite.
TEST_F(PointerAccessTest, ReplacingReleasesTheDeletedAndStoresTheAddedByTheRule) {
  OM_object_s* first = part();
  OM_object_s* second = part();
  void* initial[] = {first, second};
  const int none[] = {0};
  // Deleting none and adding two on an empty attribute creates the array.
  OM_replace_pointer_elems(owner_, c_.parts, 0, 0, 2, initial, 0, none);
  void* added[] = {part(), part()};
  // Deletes first and puts two parts in its place, so the length is 2 - 1 + 2 = 3 and second moves
  // from element 1 to element 2.
  OM_vreplace_pointer_elems(owner_, c_.parts, 0, 1, 2, added, 0);
  EXPECT_TRUE(is_freed(first));
  EXPECT_EQ(3, array(c_.parts)->number_of_elements);
  void* back[3] = {};
  OM_ask_pointers(owner_, c_.parts, 0, 3, back);
  EXPECT_EQ(added[0], back[0]);
  EXPECT_EQ(added[1], back[1]);
  EXPECT_EQ((void*)second, back[2]);
  // The part that was only moved must name the current array as its owner too, just like the added
  // ones.
  for (void* p : back) EXPECT_EQ(array(c_.parts), (OM_variable_object_s*)owner_of(p));
  // Everything replaced away leaves no array.
  OM_replace_pointer_elems(owner_, c_.parts, 0, 3, 0, nullptr, 0, none);
  EXPECT_EQ(nullptr, array(c_.parts));
  // The test made four parts, and none may be left: first went in the earlier replace, the other
  // three in this one.
  EXPECT_EQ(0, instances(c_.part));
}

// Two hooks see the same store from different levels. The stub reference names the holder, since
// the offset it records counts from there, while the back pointer names the object above it.
TEST_F(PointerAccessTest, AnUnloadedPointerInAnOptionalAttributeIsKeptByItsHolder) {
  OM_stub_s stub{};
  stub.isa = (int16_t)OM_stub_c;
  const OM_attribute_s* o = att(c_.opt_ptr);
  CountingHooks hooks;
  EXPECT_EQ(&stub, OM_set_unloaded_pointer(owner_, c_.opt_ptr, &stub, 3));
  // Looked up after the store, because it is the store that creates the holder.
  auto* holder = OM__find_opt_att_value(owner_, OM_ask_class_of_class_id(c_.owner), o, false);
  ASSERT_NE(nullptr, holder);
  EXPECT_EQ((Calls{{"create_stub", &stub, holder, o, OM__opt_att_value_offset(holder)},
                   {"add", owner_, &stub, o}}),
            hooks.calls)
      << describe(hooks.calls);
}

TEST_F(PointerAccessTest, DeletingWhatAnAttributeRefersTo) {
  // Another type is refused.
  const auto e = caught([&] { OM_delete_referenced_object(owner_, c_.count); });
  EXPECT_EQ(580005, e.code);
  EXPECT_NE(std::string::npos,
            e.message.find("Attribute \"AccessOwner:count\" is not of pointer or tag type"))
      << e.message;
  // The subobject form words its refusal differently: it does not mention tags.
  const auto e2 = caught([&] { OM_delete_referenced_subobject(owner_, c_.count); });
  EXPECT_EQ(580005, e2.code);
  EXPECT_NE(std::string::npos,
            e2.message.find("Attribute \"AccessOwner:count\" is not of pointer type"))
      << e2.message;
  // A null pointer is only set.
  OM_delete_referenced_object(owner_, c_.friend_);
  EXPECT_EQ(nullptr, OM_ask_pointer(owner_, c_.friend_));

  OM_object_s* b = peer();
  OM_set_pointer(owner_, c_.friend_, b);
  {
    CountingHooks hooks;
    OM_delete_referenced_object(owner_, c_.friend_);
    // The whole list is compared, so a second removal of the same back pointer would fail here.
    EXPECT_EQ((Calls{{"remove", owner_, b, att(c_.friend_)}}), hooks.calls)
        << describe(hooks.calls);
  }
  EXPECT_TRUE(is_freed(b));
  EXPECT_EQ(nullptr, OM_ask_pointer(owner_, c_.friend_));

  OM_object_s* s = part();
  OM_set_pointer(owner_, c_.sub, s);
  OM_delete_referenced_subobject(owner_, c_.sub);
  EXPECT_TRUE(is_freed(s));
  EXPECT_EQ(nullptr, OM_ask_pointer(owner_, c_.sub));

  // Elements of an array, in array order, nulls skipped.
  void* peers[] = {peer(), nullptr, peer(), peer()};
  OM_set_pointers(owner_, c_.links, 0, 4, peers);
  // Covers elements 1 and 2. Element 1 is null and is passed over; the peer at 2 is deleted.
  OM_delete_referenced_objects(owner_, c_.links, 1, 2);
  EXPECT_FALSE(is_freed(peers[0]));
  EXPECT_TRUE(is_freed(peers[2]));
  EXPECT_FALSE(is_freed(peers[3]));
  // Deleting the referenced objects empties their elements but does not take them out: the length
  // stays 4 and peers[3] stays at index 3.
  void* back[4] = {};
  OM_ask_pointers(owner_, c_.links, 0, 4, back);
  EXPECT_EQ(peers[0], back[0]);
  EXPECT_EQ(nullptr, back[1]);
  EXPECT_EQ(nullptr, back[2]);
  EXPECT_EQ(peers[3], back[3]);
  EXPECT_EQ(0, OM_check_storage());
}

// Each change after the mark touches a different kind of state: an owner link, a resized array
// with a freed part, and a new holder.
TEST_F(PointerAccessTest, AnUndoReturnsFieldsOwnersAndDeletedPartsByteForByte) {
  OM_object_s* s = part();
  OM_set_pointer(owner_, c_.sub, s);
  void* two[] = {part(), part()};
  OM_set_pointers(owner_, c_.parts, 0, 2, two);
  // The address is kept because undo must bring back this very array, not another with equal
  // contents.
  OM_variable_object_s* parts = array(c_.parts);
  const int size = OM_ask_object_system_size(owner_);
  // Copies only the owner's own bytes. The array and the parts are separate objects, so they are
  // checked one by one after the undo.
  const std::vector<char> before((char*)owner_, (char*)owner_ + size);
  const int mark = OM_place_undo_mark();
  OM_set_pointer(owner_, c_.sub, part());
  void* three[] = {part(), part(), part()};
  // The write ends at 1 + 3 = 4, past the length of 2, so element 1 is dropped and two[1] is
  // freed. The assertion below makes sure there is a deletion to undo.
  OM_set_pointers(owner_, c_.parts, 1, 3, three);
  ASSERT_TRUE(is_freed(two[1]));
  OM_set_pointer(owner_, c_.opt_ptr, peer());
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ(0, std::memcmp(before.data(), owner_, (size_t)size));
  EXPECT_EQ(owner_, owner_of(s));
  EXPECT_EQ(parts, array(c_.parts));
  // This part was freed after the mark, so its owner link can be read only because undo restored
  // it.
  EXPECT_EQ((OM_object_s*)parts, owner_of(two[1]));
  EXPECT_FALSE(OM_is_opt_att_present(owner_, c_.opt_ptr));
  EXPECT_EQ(0, OM_check_storage());
}

}  // namespace
