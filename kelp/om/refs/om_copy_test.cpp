// Copying objects: shallow, deep and storage copies, OM_copy_objects with its maps and its undo
// mark, stub references of copied fields, post-copy methods, and the filters built on copies.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kelp/bpm/bpm.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/maps/om_init.h"
#include "kelp/om/maps/om_map_private.h"
#include "kelp/om/refs/om_copy.h"
#include "kelp/om/refs/om_link_set.h"
#include "kelp/om/refs/om_link_set_private.h"
#include "kelp/om/sets/om_set_testutil.h"
#include "kelp/om/heap/om_delete.h"
#include "kelp/om/methods/om_descriptor.h"
#include "kelp/om/refs/om_file_history_private.h"
#include "kelp/om/maps/om_basic_schema.h"
#include "kelp/om/methods/om_cascade_private.h"
#include "kelp/om/methods/om_methodic.h"
#include "kelp/om/methods/om_methodic_testutil.h"
#include "kelp/om/refs/om_xfer.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/om/refs/om_reference_fixture.h"
#include "kelp/om/access/om_tag_access.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/sm/sm.h"
#include "testkit/kelp_test.h"

namespace {

using om_reference_test::ReferenceTest;

// Exercises the copy operations on small object graphs: single heap copies, deep copies, copies in
// plain storage, whole-set copies with their maps, the two filters, and the method slots a
// transfer calls. A typical test builds its sources with the base fixture's helpers, copies them,
// finds the copy through the returned pointer or the object map, and then compares fields,
// instance counts and back references with the source. The tests share the class and attribute ids
// in c_, two root objects in different files, and the global checking level, which several of them
// raise to provoke a refusal.
class CopyTest : public ReferenceTest {
 protected:
  // The two set-ups nest: the base fixture comes up first and goes down last, so the OM module
  // starts and exits while the fixture is still in place.
  void SetUp() override {
    ReferenceTest::SetUp();
    OM_init_module();
  }
  void TearDown() override {
    OM_exit_module();
    ReferenceTest::TearDown();
  }

  // Reads the world's table of object counts, indexed by class id. The tests compare the result
  // with an earlier reading and never with a fixed number, so objects made elsewhere do not
  // disturb them.
  int count_of(int class_id) { return OM_ask_world()->object_counts->values[class_id]; }
  std::string log_text() { return testkit::stream_text(log_); }

  // Writes raw bytes at a byte offset and bypasses the attribute setters, so it can build states a
  // setter would not leave. The object is logged before the write, because undo can only restore
  // what was saved beforehand. The width written is that of T, which is why callers cast small
  // numbers to int32_t.
  template <class T>
  static void put(OM_object_s* o, int off, T value) {
    OM__log_if_unlogged(o);
    std::memcpy((char*)o + off, &value, sizeof value);
  }
  // T appears only in the result, so the caller has to name it, and it must have the width of the
  // stored field: a wider type would also read the bytes that follow.
  template <class T>
  static T get(const OM_object_s* o, int off) {
    T value;
    std::memcpy(&value, (const char*)o + off, sizeof value);
    return value;
  }
  OM_object_s* ptr_at(const OM_object_s* o, int attribute_id) {
    return (OM_object_s*)pointer_at(o, offset(attribute_id));
  }

  // The trailing 1 and &k are the number of indices and the list of them, so k picks one element
  // of a one-dimensional array. For an array of length 2 the valid values are 0 and 1, and the
  // length has to be set before an element is.
  static void set_elem(OM_object_s* o, int attribute_id, int k, OM_object_s* value) {
    OM_set_pointer_elem(o, attribute_id, value, 1, &k);
  }
  static OM_object_s* elem(const OM_object_s* o, int attribute_id, int k) {
    return (OM_object_s*)OM_ask_pointer_elem(o, attribute_id, 1, &k);
  }
  static void* field_pointer(const void* o, int off) { return pointer_at(o, off); }

  OM_set_s* set_of(std::initializer_list<OM_object_s*> members) {
    OM_set_s* s = OM_create_set(nullptr);
    for (OM_object_s* m : members) OM_insert_into_set(s, m);
    return s;
  }
};

// ---- Single copies ----

TEST_F(CopyTest, AShallowCopySharesItsSubobjectAndSaysSo) {
  OM_object_s* thing = make();
  OM_object_s* part = make_part();
  OM_set_pointer(thing, c_.sub, part);
  OM_set_int(thing, c_.count, 42);
  // Asking for the tag makes the source take one now. Without this the source might have no tag
  // either, and the zero tag expected of the copy below would prove nothing.
  OM_ask_object_tag(thing);
  const int before = count_of(c_.thing);

  OM_object_s* copy = OM_copy_object(thing);
  // Both objects now point at the same part, but the part names only the source as its owner. The
  // copy therefore must not be treated as owning it.
  EXPECT_EQ(part, ptr_at(copy, c_.sub));
  EXPECT_EQ(thing, ((OM_subobject_s*)part)->subobject_owner);
  EXPECT_EQ(42, OM_ask_int(copy, c_.count));
  // The copy owns no tag yet and is counted.
  EXPECT_EQ(0u, ((OM_tagged_object_s*)copy)->tag);
  // The flag has to be cleared together with the tag field. A copy that kept the source's flag
  // would claim to own a tag that it does not have.
  EXPECT_EQ(0, copy->om_flags & OM_owns_tag_flag);
  EXPECT_EQ(before + 1, count_of(c_.thing));
  EXPECT_EQ(root_, OM_ask_root_object(copy));
  const std::string expected = "Attempt to make shallow copy of object RefThing &" +
                               om_methodic_test::address(thing) + " which has subobjects";
  // The shared subobject is only reported in the log; the copy itself still succeeds. A substring
  // search is used so that other log lines do not matter.
  EXPECT_NE(std::string::npos, log_text().find(expected)) << log_text();
}

TEST_F(CopyTest, ADeepCopyOwnsCopiesOfItsPartsInTheDestinationFile) {
  OM_object_s* thing = make();
  OM_object_s* part = make_part();
  OM_set_pointer(thing, c_.sub, part);
  OM_object_s* listed[2] = {make_part(), make_part()};
  OM_set_array_length(thing, c_.parts, 2, 0, nullptr);
  set_elem(thing, c_.parts, 0, listed[0]);
  set_elem(thing, c_.parts, 1, listed[1]);
  // Read after all three source parts exist, so the later difference of 3 is made up of the copies
  // alone: one for the sub field and two for the array elements.
  const int parts_before = count_of(c_.part);

  OM_object_s* copy = OM_deep_copy_object(thing, second_root_);
  OM_object_s* sub_copy = ptr_at(copy, c_.sub);
  ASSERT_NE(nullptr, sub_copy);
  EXPECT_NE(part, sub_copy);
  EXPECT_EQ(copy, ((OM_subobject_s*)sub_copy)->subobject_owner);
  for (int k = 0; k < 2; ++k) {
    auto* p = (OM_object_s*)elem(copy, c_.parts, k);
    EXPECT_NE(listed[k], p);
    // Ownership is checked from both ends: the copied part leads up to the copy, and the original
    // part still leads up to the source. A part that had been moved instead of copied would fail
    // the second check.
    EXPECT_EQ(copy, OM_ask_top_object(p));
    EXPECT_EQ(thing, OM_ask_top_object(listed[k]));
  }
  EXPECT_EQ(parts_before + 3, count_of(c_.part));
  EXPECT_EQ(second_root_, OM_ask_root_object(copy));
  // Initialised in the destination: its tag belongs to the second file.
  EXPECT_EQ(second_file_, TAG_ask_file_id_of_tag(OM_ask_object_tag(copy)));
  // The source keeps its own parts.
  EXPECT_EQ(part, ptr_at(thing, c_.sub));
  EXPECT_EQ(thing, ((OM_subobject_s*)part)->subobject_owner);
  check_world();
}

// Under checking a deep copy must keep a storable object in a file exactly when it came from
// one, and needs a file for any other object.
TEST_F(CopyTest, ADeepCopyIntoNoFileIsRefusedUnderChecking) {
  OM_object_s* thing = make();
  OM_object_s* part = make_part();
  OM_set_pointer(thing, c_.sub, part);
  MACH__checking_level = 1;
  struct Case {
    const char* name;
    OM_object_s* object;
    const void* destination;
    const char* text;
  };
  const Case cases[] = {
      {"storable into no file", thing, nullptr, "exactly when its destination has one"},
      {"part into no file", part, nullptr, "needs a destination root object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    // raised_quietly hands back the code of the error raised, with 0 meaning that none was, and
    // stores the text in message. The text is compared too, since the two cases must fail for
    // different reasons.
    EXPECT_NE(0, testkit::raised_quietly([&] { OM_deep_copy_object(c.object, c.destination); },
                                         &message));
    EXPECT_NE(std::string::npos, message.find(c.text)) << message;
  }
  // A part copied into a file is owned by that file's root object.
  OM_object_s* copy = OM_deep_copy_object(part, second_root_);
  EXPECT_EQ((OM_object_s*)second_root_, ((OM_subobject_s*)copy)->subobject_owner);
}

TEST_F(CopyTest, SharedStringsGainAReaderAndUnsharedOnesAreDuplicated) {
  const int text_class = OM_create_class(nullptr, OM_tagged_object_c, "CopyText");
  const int shared_att = OM_create_attribute(text_class, "shared", OM_string_type, 0, nullptr, 0, -1);
  const int own_att = OM_create_attribute(text_class, "own", OM_string_type, 0, nullptr, 0, -1);
  OM_initialise_class(text_class);
  OM_object_s* o = make(text_class);
  OM_string_s* shared = OM_create_string("shared text");
  OM_string_s* own = OM_create_string("own text");
  OM__log_if_unlogged((OM_object_s*)shared);
  // The counts are set by hand instead of creating real holders. A count of 3 makes the string
  // shared, so the copy points at the same string and the count becomes 4. The value 0x7FFFFFFF
  // marks a string that is not shared: the copy gets a new string with equal text and the same
  // mark, and no count is raised.
  shared->reference_count = 3;
  OM__log_if_unlogged((OM_object_s*)own);
  own->reference_count = 0x7FFFFFFF;
  const int shared_off = OM_ask_attribute_offset(text_class, shared_att);
  const int own_off = OM_ask_attribute_offset(text_class, own_att);
  // The pointers are stored with put, not through a string setter, so the counts chosen above stay
  // exactly as they are until the copy is made.
  put(o, shared_off, shared);
  put(o, own_off, own);

  OM_object_s* copy = OM_copy_object(o);
  EXPECT_EQ(shared, get<OM_string_s*>(copy, shared_off));
  EXPECT_EQ(4, shared->reference_count);
  auto* own_copy = get<OM_string_s*>(copy, own_off);
  ASSERT_NE(nullptr, own_copy);
  EXPECT_NE(own, own_copy);
  EXPECT_STREQ("own text", own_copy->values);
  EXPECT_EQ(0x7FFFFFFF, own_copy->reference_count);
}

// Copies outside the heap, one per allocator.
TEST_F(CopyTest, StorageCopiesAreUncountedAndRefuseLoggedWrites) {
  const int area = SM_create_area("copy area", 4096);
  struct Case {
    const char* name;
    OM_object_s* (*copy)(const void*, int);
  };
  // The lambdas capture nothing, so they convert to plain function pointers. The area therefore
  // travels as an argument, which only the second case uses.
  const Case cases[] = {
      {"transient", [](const void* o, int) { return OM_sm_copy_object(o); }},
      {"area", [](const void* o, int a) { return OM_sm_copy_object_in_area(o, a); }},
      {"persistent", [](const void* o, int) { return OM_sm_persistent_copy_object(o); }},
  };
  OM_object_s* thing = make();
  OM_set_int(thing, c_.count, 7);
  OM_object_s* other = make(c_.other);
  OM_set_pointer(thing, c_.ptr, other);
  // The mark stays in place for the whole loop, so that the attempt to change a copy is a write
  // that undo would need logged, which is what a storage copy refuses.
  const int place = OM_place_undo_mark();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = count_of(c_.thing);
    // Taken anew for each case. The copy holds the same pointer to other as the source does, yet
    // the number of back references to other must not grow.
    const int back_before = BPM_count_all_backreferences(other);
    OM_object_s* copy = c.copy(thing, area);
    EXPECT_NE(0, copy->om_flags & OM_copy_flag);
    EXPECT_EQ(before, count_of(c_.thing));
    EXPECT_EQ(7, OM_ask_int(copy, c_.count));
    EXPECT_EQ(other, ptr_at(copy, c_.ptr));
    // No back pointer is left to name storage the caller frees.
    EXPECT_EQ(back_before, BPM_count_all_backreferences(other));
    EXPECT_EQ(580014, testkit::raised_quietly([&] { OM_set_int(copy, c_.count, 8); }));
    // Each copy is freed by itself, the one in the area included, and the area goes only after the
    // loop. The opposite order would hand SM_free storage that is already gone.
    SM_free(copy);
  }
  OM_remove_undo_mark(place);
  SM_free_area(area);
}

// ---- OM_copy_objects ----

TEST_F(CopyTest, CopiedMembersReferToEachOthersCopiesAndOutsidersStay) {
  OM_object_s* a = make();
  OM_object_s* b = make();
  OM_object_s* outside = make(c_.other);
  // a reaches b, which is in the set, and outside, which is not, through pointers, tags and array
  // elements. b points back at a, so whichever of the two is copied first refers to an object that
  // has no copy yet. The references can only be settled once both copies exist.
  OM_set_pointer(a, c_.ptr, b);
  OM_set_pointer(a, c_.plain, outside);
  OM_set_tag(a, c_.plain_tag, tag_of(b));
  OM_set_tag(a, c_.tag, tag_of(outside));
  OM_set_array_length(a, c_.ptrs, 2, 0, nullptr);
  set_elem(a, c_.ptrs, 0, b);
  set_elem(a, c_.ptrs, 1, outside);
  OM_set_pointer(b, c_.ptr, a);

  OM_object_map_s* objects = nullptr;
  OM_tag_map_s* tags = nullptr;
  OM_copy_objects(set_of({a, b}), nullptr, &objects, &tags, nullptr);
  ASSERT_NE(nullptr, objects);
  ASSERT_NE(nullptr, tags);
  OM_object_s* a2 = OM_lookup_in_map(objects, a);
  OM_object_s* b2 = OM_lookup_in_map(objects, b);
  ASSERT_NE(nullptr, a2);
  ASSERT_NE(nullptr, b2);
  EXPECT_EQ(b2, ptr_at(a2, c_.ptr));
  EXPECT_EQ(a2, ptr_at(b2, c_.ptr));
  EXPECT_EQ(outside, ptr_at(a2, c_.plain));
  EXPECT_EQ(b2, elem(a2, c_.ptrs, 0));
  EXPECT_EQ(outside, elem(a2, c_.ptrs, 1));
  EXPECT_EQ(tag_of(b2), tag_at(a2, offset(c_.plain_tag)));
  EXPECT_EQ(tag_of(outside), tag_at(a2, offset(c_.tag)));
  // The tag map is keyed by the source's tag and gives the tag of the copy, just as the object map
  // goes from the source to the copy.
  EXPECT_EQ(tag_of(a2), OM_lookup_in_tag_map(tags, tag_of(a)));
  // The copies stay in their sources' file and have their own back pointers.
  EXPECT_EQ(root_, OM_ask_root_object(a2));
  EXPECT_TRUE(refers(a2, b2, c_.ptr));
  EXPECT_TRUE(refers(a2, outside, c_.tag));
  EXPECT_TRUE(refers(a2, b2, c_.ptrs));
  EXPECT_TRUE(refers(b2, a2, c_.ptr));
  // The sources are untouched.
  EXPECT_EQ(b, ptr_at(a, c_.ptr));
  EXPECT_EQ(tag_of(b), tag_at(a, offset(c_.plain_tag)));
  check_world();
}

// The copy's link set holds the members' copies at new addresses: it finds each of them, takes
// none of them twice, and lets a deleted one go.
TEST_F(CopyTest, ACopiedLinkSetFindsTheCopiesOfItsMembers) {
  OM_object_s* a = make();
  std::vector<OM_object_s*> members;
  // Objects between the members place their copies at other distances from each other.
  for (int i = 0; i < 6; ++i) {
    members.push_back(make());
    make(c_.other);
  }
  for (OM_object_s* m : members) ASSERT_TRUE(OM_add_link(a, c_.links, m));
  OM_set_s* originals = set_of({a});
  for (OM_object_s* m : members) OM_insert_into_set(originals, m);

  OM_object_map_s* objects = nullptr;
  OM_copy_objects(originals, nullptr, &objects, nullptr, nullptr);
  OM_object_s* a2 = OM_lookup_in_map(objects, a);
  ASSERT_NE(nullptr, a2);
  std::vector<OM_object_s*> copies;
  for (OM_object_s* m : members) copies.push_back(OM_lookup_in_map(objects, m));
  for (size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(nullptr, copies[i]);
    // Three answers are needed for each member: the copied set finds the copy, it no longer finds
    // the original, and the source's set still finds the original. Together they show that entries
    // were replaced and not added, and that the two objects do not share one table.
    EXPECT_TRUE(OM_has_link(a2, c_.links, copies[i]));
    EXPECT_FALSE(OM_has_link(a2, c_.links, members[i]));
    EXPECT_TRUE(OM_has_link(a, c_.links, members[i]));
  }
  // Adding a member that is already linked answers false and leaves the count at 6. A set that
  // could not find its copied entries would take the same object a second time.
  EXPECT_FALSE(OM_add_link(a2, c_.links, copies[0]));
  EXPECT_EQ(6, OM_ask_link_count(a2, c_.links));
  const auto check_text = [&] {
    // Runs the link set's own consistency check and returns what it reported. An empty text means
    // that it had no complaint.
    omtest::CapturedCheck check;
    OM__check_link_set(*OM__ask_link_set_field(a2, c_.links, nullptr, false), &check.control);
    return check.text;
  };
  EXPECT_EQ("", check_text());

  // A copy taken out of the set can go without a reference left behind, at every checking level.
  for (int level : {0, 1}) {
    SCOPED_TRACE(level);
    // The level also serves as the index: level 0 removes copies[0] and leaves 5 links, level 1
    // removes copies[1] and leaves 4, hence 5 - level. The link is taken out before the object is
    // deleted, so the deletion finds no reference from a2.
    OM_object_s* gone = copies[(size_t)level];
    EXPECT_TRUE(OM_remove_link(a2, c_.links, gone));
    MACH__checking_level = level;
    OM_delete_object(gone);
    // The level goes back to 0 at once, so that only the deletion runs under the raised level.
    MACH__checking_level = 0;
    EXPECT_EQ(5 - level, OM_ask_link_count(a2, c_.links));
    EXPECT_EQ("", check_text());
  }
  for (size_t i = 2; i < copies.size(); ++i) EXPECT_TRUE(OM_has_link(a2, c_.links, copies[i]));
  EXPECT_EQ(6, OM_ask_link_count(a, c_.links));
  check_world();
}

// An optional attribute's value is steered by that attribute, whatever link reached its holder:
// what it refers to outside the copied set stays as it is, and what was copied with the set
// becomes its copy.
TEST_F(CopyTest, AnOptionalReferenceThatIsNoSubObjectKeepsOutsidersAndFollowsTheCopiedSet) {
  // The copy of a alone, which copies nothing a refers to.
  const auto copy_alone = [&](OM_object_s* a) {
    // The count of this class shows whether the outsider was copied too. Had the optional
    // reference been followed as if it owned its target, the number would have risen by one.
    const int others = count_of(c_.other);
    OM_object_map_s* objects = nullptr;
    OM_copy_objects(set_of({a}), nullptr, &objects, nullptr, nullptr);
    EXPECT_EQ(others, count_of(c_.other));
    return OM_lookup_in_map(objects, a);
  };
  {
    SCOPED_TRACE("a link set of an outsider and of a member copied with it");
    OM_object_s* a = make();
    OM_object_s* outside = make(c_.other);
    OM_object_s* inside = make(c_.other);
    ASSERT_TRUE(OM_add_link(a, c_.opt_links, outside));
    ASSERT_TRUE(OM_add_link(a, c_.opt_links, inside));
    OM_object_map_s* objects = nullptr;
    const auto raised = testkit::caught(
        [&] { OM_copy_objects(set_of({a, inside}), nullptr, &objects, nullptr, nullptr); });
    // The error is caught and asserted on first, with its message shown. Going on after a failed
    // copy would look things up in a map that may never have been handed back.
    ASSERT_EQ(0, raised.code) << raised.message;
    OM_object_s* a2 = OM_lookup_in_map(objects, a);
    OM_object_s* inside2 = OM_lookup_in_map(objects, inside);
    ASSERT_NE(nullptr, a2);
    EXPECT_TRUE(OM_has_link(a2, c_.opt_links, outside));
    EXPECT_TRUE(OM_has_link(a2, c_.opt_links, inside2));
    EXPECT_FALSE(OM_has_link(a2, c_.opt_links, inside));
    // The two links are outside, kept as it was, and inside2, which took the place of inside. A
    // count of 3 would mean that the copy had been added next to the original entry.
    EXPECT_EQ(2, OM_ask_link_count(a2, c_.opt_links));
    EXPECT_TRUE(OM_has_link(a, c_.opt_links, inside));
  }
  {
    SCOPED_TRACE("a link set of an outsider only");
    OM_object_s* a = make();
    OM_object_s* outside = make(c_.other);
    ASSERT_TRUE(OM_add_link(a, c_.opt_links, outside));
    OM_object_s* a2 = copy_alone(a);
    ASSERT_NE(nullptr, a2);
    EXPECT_TRUE(OM_has_link(a2, c_.opt_links, outside));
    EXPECT_EQ(1, OM_ask_link_count(a2, c_.opt_links));
  }
  {
    SCOPED_TRACE("an optional pointer to an outsider");
    OM_object_s* a = make();
    OM_object_s* target = make(c_.other);
    OM_set_pointer(a, c_.opt_ptr, target);
    OM_object_s* a2 = copy_alone(a);
    ASSERT_NE(nullptr, a2);
    EXPECT_EQ(target, OM_ask_pointer(a2, c_.opt_ptr));
  }
  check_world();
}

TEST_F(CopyTest, GivenMapsAreFilledAndTemporaryOnesLeaveNothing) {
  OM_object_s* a = make();
  OM_object_s* b = make();
  OM_set_pointer(a, c_.plain, b);
  OM_object_map_s* objects = OM_create_object_map();
  OM_tag_map_s* tags = OM_create_tag_map();
  // The copy function gets the address of the pointer and could replace the map, so the original
  // value is kept for comparison. Equality shows that the caller's own map was filled.
  OM_object_map_s* given_objects = objects;
  OM_copy_objects(set_of({a, b}), nullptr, &objects, &tags, nullptr);
  EXPECT_EQ(given_objects, objects);
  EXPECT_NE(nullptr, OM_lookup_in_map(objects, a));

  // The maps made above are already in this reading. The next copy needs maps while it runs, and
  // an unchanged count afterwards shows that they were deleted, while the two copied things
  // remain.
  const int maps_before = count_of(OM_object_map_c) + count_of(OM_tag_map_c);
  const int things_before = count_of(c_.thing);
  OM_copy_objects(set_of({a, b}), nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(maps_before, count_of(OM_object_map_c) + count_of(OM_tag_map_c));
  EXPECT_EQ(things_before + 2, count_of(c_.thing));
  // An empty set copies nothing and makes no map.
  OM_object_map_s* none = nullptr;
  OM_copy_objects(OM_create_set(nullptr), nullptr, &none, nullptr, nullptr);
  EXPECT_EQ(nullptr, none);
}

TEST_F(CopyTest, MembersGoToTheirRootsImageAndAMissingRootIsRefused) {
  OM_object_s* a = make();
  OM_object_s* b = make(c_.thing, second_root_);
  OM_object_map_s* roots = OM_create_object_map();
  // Keys are source roots and values are destination roots. Only root_ has an entry, so a can be
  // copied into the second file, while b, which lives under second_root_, has no destination and
  // is refused further down.
  OM_insert_into_map(roots, (OM_object_s*)root_, (OM_object_s*)second_root_);
  OM_object_map_s* objects = nullptr;
  OM_copy_objects(set_of({a}), roots, &objects, nullptr, nullptr);
  OM_object_s* a2 = OM_lookup_in_map(objects, a);
  EXPECT_EQ(second_root_, OM_ask_root_object(a2));
  EXPECT_EQ(second_file_, TAG_ask_file_id_of_tag(OM_ask_object_tag(a2)));

  MACH__checking_level = 1;
  std::string message;
  EXPECT_NE(0, testkit::raised_quietly(
                   [&] { OM_copy_objects(set_of({b}), roots, nullptr, nullptr, nullptr); },
                   &message));
  EXPECT_NE(std::string::npos, message.find("that wasn't in the argument list")) << message;
  EXPECT_NE(std::string::npos, message.find(om_methodic_test::address(second_root_))) << message;
  // Cleared so that the next search cannot succeed on text left by the previous error.
  message.clear();
  EXPECT_NE(0, testkit::raised_quietly(
                   [&] { OM_copy_objects(nullptr, nullptr, nullptr, nullptr, nullptr); }, &message));
  EXPECT_NE(std::string::npos, message.find("object_set is NULL")) << message;
}

TEST_F(CopyTest, KiTagsGoThroughTheirMap) {
  OM_object_s* a = make();
  put(a, offset(c_.ki), (int32_t)7);
  // The elements are four bytes wide, so offset + 4 is element 1. Element 0 stays zero and has no
  // entry in the map, yet the copy succeeds and keeps it zero: zero is not looked up as a ki tag.
  put(a, offset(c_.kis) + 4, (int32_t)9);
  OM_int_map_s* ki = OM_create_int_map();
  using Insert = void (*)(OM_index_for_map_s*, int, int);
  // pub fetches a public method of the map by slot number and gives it the signature named in
  // Insert. After the two calls, 7 leads to 70 and 9 leads to 90.
  om_map::pub<Insert>(ki, OM_map_insert_slot)(ki, 7, 70);
  om_map::pub<Insert>(ki, OM_map_insert_slot)(ki, 9, 90);
  OM_object_map_s* objects = nullptr;
  OM_copy_objects(set_of({a}), nullptr, &objects, nullptr, ki);
  OM_object_s* a2 = OM_lookup_in_map(objects, a);
  EXPECT_EQ(70, get<int32_t>(a2, offset(c_.ki)));
  EXPECT_EQ(0, get<int32_t>(a2, offset(c_.kis)));
  EXPECT_EQ(90, get<int32_t>(a2, offset(c_.kis) + 4));
  // Without a map they are kept.
  objects = nullptr;
  OM_copy_objects(set_of({a}), nullptr, &objects, nullptr, nullptr);
  EXPECT_EQ(7, get<int32_t>(OM_lookup_in_map(objects, a), offset(c_.ki)));
}

// A copy that fails half-way leaves no mark of its own behind: the caller's undo takes back
// every copy it made.
TEST_F(CopyTest, AFailingCopyMergesItsMarkAndTheCallersUndoRemovesTheCopies) {
  OM_object_s* a = make();
  OM_object_s* b = make();
  put(b, offset(c_.ki), (int32_t)8);
  OM_int_map_s* ki = OM_create_int_map();
  const int before_things = count_of(c_.thing);
  // The sources and the empty map are made before the mark, so undoing to it removes what the copy
  // made and leaves them alone.
  const int caller = OM_place_undo_mark();
  const int marks = OM__count_marks();
  std::string message;
  EXPECT_NE(0, testkit::raised_quietly(
                   [&] { OM_copy_objects(set_of({a, b}), nullptr, nullptr, nullptr, ki); },
                   &message));
  EXPECT_NE(std::string::npos,
            message.find("ki_tag 8 is not in ki_tag_map &" + om_methodic_test::address(ki)))
      << message;
  EXPECT_EQ(marks, OM__count_marks());
  EXPECT_EQ(caller, OM_ask_latest_undo_mark());
  // Both copies are still there after the failure, so the missing ki tag was met only after every
  // member had been copied. The copy's own mark has been merged by then, and a single undo to the
  // caller's mark removes both.
  EXPECT_EQ(before_things + 2, count_of(c_.thing));
  EXPECT_TRUE(OM_undo(caller));
  EXPECT_EQ(before_things, count_of(c_.thing));
  check_world();
}

// ---- Stub references of copied fields ----

TEST_F(CopyTest, ACopiedStubFieldGetsAStubReferenceWithAHistoryOfTheDestination) {
  OM_object_s* a = make();
  OM_stub_s* s = stub();
  OM_file_history_s* history = OM__create_file_history_of_root(second_root_, stub_file_);
  OM__add_referenced_save_history(root_, history);
  const int off = offset(c_.plain);
  // A stub reference is found by the stub, the referring object and the offset of the field, so a
  // copied object needs one of its own. The versions 5 and 6 differ so that the checks can tell
  // which source reference was carried over.
  OM__make_stub_reference(a, off, s, 5, att(c_.plain), history, false);
  const unsigned stub_tag = s->tag;
  OM_object_s* b = make();
  // This field refers to the stub by tag instead of by pointer, and its reference has no history.
  // The copy has to get from the tag to the stub before it can carry the reference over.
  OM__make_stub_reference(b, offset(c_.plain_tag), s, 6, att(c_.plain_tag), nullptr, false);
  put(b, offset(c_.plain_tag), stub_tag);

  // In the same file the copy shares the history.
  OM_object_map_s* objects = nullptr;
  OM_copy_objects(set_of({a, b}), nullptr, &objects, nullptr, nullptr);
  OM_object_s* a2 = OM_lookup_in_map(objects, a);
  OM_stub_reference_s* r = OM__ask_stub_reference(s, a2, off);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(history, r->file_ref_history);
  EXPECT_EQ(5, r->version);
  EXPECT_EQ((OM_object_s*)s, ptr_at(a2, c_.plain));
  OM_stub_reference_s* by_tag = OM__ask_stub_reference(s, OM_lookup_in_map(objects, b), offset(c_.plain_tag));
  ASSERT_NE(nullptr, by_tag);
  EXPECT_EQ(6, by_tag->version);

  // Into another file: that file's root gets a copy of the history.
  OM_object_map_s* roots = OM_create_object_map();
  OM_insert_into_map(roots, (OM_object_s*)root_, (OM_object_s*)second_root_);
  objects = nullptr;
  OM_copy_objects(set_of({a}), roots, &objects, nullptr, nullptr);
  OM_stub_reference_s* moved = OM__ask_stub_reference(s, OM_lookup_in_map(objects, a), off);
  ASSERT_NE(nullptr, moved);
  ASSERT_NE(nullptr, moved->file_ref_history);
  EXPECT_NE(history, moved->file_ref_history);
  EXPECT_EQ(stub_file_, moved->file_ref_history->file_id);
  // The root's set of histories is looked up by file id. Finding the very object that the moved
  // reference uses shows that the history was also registered with the destination root, which is
  // what lets the second copy below reuse it.
  ASSERT_NE(nullptr, second_root_->referenced_save_histories);
  EXPECT_EQ((OM_object_s*)moved->file_ref_history,
            OM_lookup_in_set(second_root_->referenced_save_histories, stub_file_));
  // A second copy there reuses that history.
  objects = nullptr;
  OM_copy_objects(set_of({a}), roots, &objects, nullptr, nullptr);
  EXPECT_EQ(moved->file_ref_history,
            OM__ask_stub_reference(s, OM_lookup_in_map(objects, a), off)->file_ref_history);
}

TEST_F(CopyTest, AMissingStubReferenceIsAnInternalErrorUnderChecking) {
  OM_object_s* a = make();
  OM_stub_s* s = stub();
  // The raw write stores the stub's pointer without making a stub reference for it, so the copy
  // finds a stub in the field and nothing that describes it.
  put(a, offset(c_.plain), s);
  MACH__checking_level = 1;
  std::string message;
  EXPECT_NE(0, testkit::raised_quietly([&] { OM_copy_object(a); }, &message));
  EXPECT_NE(std::string::npos, message.find("Could not find stub reference for object &" +
                                            om_methodic_test::address(a)))
      << message;
}

// ---- Post-copy methods ----

struct PostCopyLog {
  // The members are static because the method is a plain function that receives only the object. A
  // test has to clear the lists and set ptr_offset before it copies anything.
  static inline std::vector<OM_object_s*> calls;
  static inline int ptr_offset = 0;
  static inline std::vector<OM_object_s*> seen_ptrs;
  static int run(void* object) {
    calls.push_back((OM_object_s*)object);
    // The field is read during the call. Looking at it after the copy would not show whether the
    // reference had been redirected before the method ran or later.
    seen_ptrs.push_back(*(OM_object_s**)((char*)object + ptr_offset));
    return 0;
  }
};

TEST_F(CopyTest, PostCopyMethodsRunOncePerCopyAfterTheReferencesAreFixed) {
  const int counted = OM_create_class(nullptr, c_.thing, "CopyCounted");
  OM_initialise_class(counted);
  const OM_public_class_descriptor_s* super = OM_ask_class_descriptor(OM_tagged_object_c);
  // Turns a size in bytes into a number of pointer-sized words, but never fewer than least. With
  // 8-byte pointers, 800 bytes give 100 words, so a minimum of 124 would be used instead.
  const auto words = [](uintptr_t bytes, size_t least) {
    return std::max<size_t>(bytes / sizeof(void*), least);
  };
  // The blocks outlive the test: the objects keep them until the world goes.
  static std::vector<void*> pub, prot, priv, init;
  pub.assign(words(super->size, 124), nullptr);
  prot.assign(words(super->protected_descriptor->size, 2), nullptr);
  priv.assign(words(super->private_descriptor->size, 12), nullptr);
  init.assign(words(super->init_descriptor->size, 2), nullptr);
  const auto W = (int)sizeof(void*);
  OM_init_class_descriptor(counted, OM_tagged_object_c, (int)pub.size() * W, pub.data(),
                           (int)prot.size() * W, prot.data(), (int)priv.size() * W, priv.data(),
                           (int)init.size() * W, init.data(), 0, nullptr);
  // The slot is written after OM_init_class_descriptor has worked on the blocks and before the
  // first object of the class is made.
  priv[OM_private_post_copy_slot] = reinterpret_cast<void*>(&PostCopyLog::run);
  PostCopyLog::calls.clear();
  PostCopyLog::seen_ptrs.clear();
  PostCopyLog::ptr_offset = OM_ask_attribute_offset(counted, c_.ptr);

  OM_object_s* a = make(counted);
  OM_object_s* b = make(counted);
  OM_object_s* plain = make();
  OM_set_pointer(a, c_.ptr, b);
  OM_set_pointer(b, c_.ptr, a);
  OM_object_map_s* objects = nullptr;
  OM_copy_objects(set_of({a, b, plain}), nullptr, &objects, nullptr, nullptr);
  OM_object_s* a2 = OM_lookup_in_map(objects, a);
  OM_object_s* b2 = OM_lookup_in_map(objects, b);
  ASSERT_EQ(2u, PostCopyLog::calls.size());
  // The methods may run in either order, so the calls are compared as a set. The size check before
  // it is still needed, because a set would hide a method that ran twice for one copy.
  const std::set<OM_object_s*> called(PostCopyLog::calls.begin(), PostCopyLog::calls.end());
  EXPECT_EQ((std::set<OM_object_s*>{a2, b2}), called);
  // Each saw its reference already redirected to the other copy.
  for (size_t i = 0; i < 2; ++i)
    EXPECT_EQ(PostCopyLog::calls[i] == a2 ? b2 : a2, PostCopyLog::seen_ptrs[i]);

  PostCopyLog::calls.clear();
  OM_object_s* single = OM_copy_object(a);
  EXPECT_EQ(std::vector<OM_object_s*>{single}, PostCopyLog::calls);
}

// ---- Filters ----

int count_attribute = 0;

// data points to a call counter, which shows that the filter asks about each member once. The
// attribute id comes from a file-level variable, since a plain function cannot reach the fixture's
// c_; the test sets it before filtering.
bool keep_even_count(OM_object_s* member, void* data) {
  ++*(int*)data;
  return OM_ask_int(member, count_attribute) % 2 == 0;
}

TEST_F(CopyTest, FilterSetKeepsExactlyTheAcceptedMembers) {
  std::vector<OM_object_s*> things;
  OM_set_s* s = OM_create_set(nullptr);
  for (int i = 0; i < 40; ++i) {
    OM_object_s* o = make();
    OM_set_int(o, c_.count, i);
    things.push_back(o);
    OM_insert_into_set(s, o);
  }
  count_attribute = c_.count;
  int calls = 0;
  OM_filter_set(s, keep_even_count, &calls);
  EXPECT_EQ(40, calls);
  // The counts run from 0 to 39, so 20 of them are even, while all 40 members had to be asked
  // about.
  EXPECT_EQ(20, OM_sizeof_set(s));
  for (int i = 0; i < 40; ++i) EXPECT_EQ(i % 2 == 0, OM_is_member_of_set(s, things[(size_t)i])) << i;
  // Accepting nothing empties it; the copy walked is gone either way.
  const int sets_before = count_of(OM_hash_set_c);
  OM_filter_set(s, [](OM_object_s*, void*) { return false; }, nullptr);
  EXPECT_EQ(0, OM_sizeof_set(s));
  EXPECT_EQ(sets_before, count_of(OM_hash_set_c));
}

TEST_F(CopyTest, FilterStringObjectMapKeepsExactlyTheAcceptedEntries) {
  OM_string_object_map_s* map = OM_create_string_object_map();
  using Insert = void (*)(OM_index_for_map_s*, const char*, OM_object_s*);
  using Lookup = OM_object_s* (*)(OM_index_for_map_s*, const char*);
  std::map<std::string, OM_object_s*> model;
  for (int i = 0; i < 30; ++i) {
    const std::string key = "key" + std::to_string(i);
    OM_object_s* o = make();
    OM_set_int(o, c_.count, i);
    om_map::pub<Insert>(map, OM_map_insert_slot)(map, key.c_str(), o);
    // The model holds only what the filter should leave: the multiples of 3 from 0 to 27, ten
    // entries in all. The other twenty keys must look up as null afterwards.
    if (i % 3 == 0) model[key] = o;
  }
  static int seen;
  // A static keeps its value if the test runs again in the same process, so it is reset here. It
  // is static in the first place because the filter takes a plain function pointer, which a
  // capturing lambda cannot become.
  seen = 0;
  count_attribute = c_.count;
  OM_filter_string_object_map(
      map,
      [](const char* text, OM_object_s* o, void*) {
        ++seen;
        return std::strncmp(text, "key", 3) == 0 &&
               OM_ask_int(o, count_attribute) % 3 == 0;
      },
      nullptr);
  EXPECT_EQ(30, seen);
  for (int i = 0; i < 30; ++i) {
    const std::string key = "key" + std::to_string(i);
    const auto it = model.find(key);
    EXPECT_EQ(it != model.end() ? it->second : nullptr,
              om_map::pub<Lookup>(map, OM_map_lookup_slot)(map, key.c_str()))
        << key;
  }
  OM_filter_string_object_map(map, [](const char*, OM_object_s*, void*) { return true; }, nullptr);
  EXPECT_EQ(model.begin()->second,
            om_map::pub<Lookup>(map, OM_map_lookup_slot)(map, model.begin()->first.c_str()));
}

// ---- Transfer slots ----

using CopySetFn = int (*)(void*, void*, void*, int*);
using AfterFn = int (*)(void*, void*, void*);

// Slot numbers start at OM_public_descriptor_first_slot, while the methods array starts at 0,
// hence the subtraction. The cast is not checked against the slot, so the caller must name one
// whose method takes these four arguments.
CopySetFn public_slot4(const void* object, int slot) {
  const auto* d = ((const OM_methodic_object_s*)object)->om_method_descriptor;
  return kelp::om::slot_as<CopySetFn>(d->methods[slot - OM_public_descriptor_first_slot]);
}
AfterFn public_slot3(const void* object, int slot) {
  const auto* d = ((const OM_methodic_object_s*)object)->om_method_descriptor;
  return kelp::om::slot_as<AfterFn>(d->methods[slot - OM_public_descriptor_first_slot]);
}

struct Prepared {
  // Static because prepare_dependent is a plain function pointer. It collects the members handed
  // over, so it has to be emptied before use.
  static inline std::vector<OM_object_s*> members;
  static void note(OM_object_s* member, void*, OM_xfer_data_s*) { members.push_back(member); }
};

TEST_F(CopyTest, TheCopySetSlotsTrackWhatATransferCopies) {
  OM_object_s* a = make();
  // The slot helpers read the method descriptor straight from the object, so it is set before the
  // first call through them.
  OM__set_object_descriptor(a);
  OM_xfer_data_s transfer{};
  transfer.copy_set = OM_create_set(nullptr);
  transfer.root_object_set = OM_create_set(nullptr);
  // Slot 9: status 1 for an object outside the copy set (a status already given stays).
  struct StateCase {
    int status_in;
    bool member;
    int status_out;
  };
  for (const StateCase& c : {StateCase{0, false, 1}, StateCase{3, false, 3}}) {
    int status = c.status_in;
    // The status goes in and comes out: 0 becomes 1 while a is outside the copy set, and 3 passes
    // through unchanged. Once a has joined the set, the same call turns 0 into 2.
    public_slot4(a, 8)(a, nullptr, &transfer, &status);
    EXPECT_EQ(c.status_out, status);
  }
  // Slot 10: the object joins the copy set, its root object the transfer's root objects.
  int status = 0;
  public_slot4(a, 10)(a, nullptr, &transfer, &status);
  EXPECT_EQ(1, status);
  EXPECT_TRUE(OM_is_member_of_set(transfer.copy_set, a));
  EXPECT_TRUE(OM_is_member_of_set(transfer.root_object_set, (OM_object_s*)root_));
  status = 0;
  public_slot4(a, 8)(a, nullptr, &transfer, &status);
  EXPECT_EQ(2, status);
  // A second addition is the internal error.
  std::string message;
  EXPECT_NE(0, testkit::raised_quietly(
                   [&] {
                     int s = 0;
                     public_slot4(a, 10)(a, nullptr, &transfer, &s);
                   },
                   &message));
  EXPECT_NE(std::string::npos,
            message.find("&" + om_methodic_test::address(a) + " is already in the copy set"))
      << message;
  // A subobject stays out of the copy set.
  OM_object_s* part = make_part();
  status = 0;
  public_slot4(part, 10)(part, nullptr, &transfer, &status);
  // The status is 1, just as for an object that was added, so it cannot tell the two outcomes
  // apart. Only the membership test below does.
  EXPECT_EQ(1, status);
  EXPECT_FALSE(OM_is_member_of_set(transfer.copy_set, part));
}

TEST_F(CopyTest, AnOsetHandsItsMembersOnAndKeepsOnlyCopiedOnes) {
  OM_oset_s* source = OM_create_oset();
  std::vector<OM_object_s*> members;
  for (int i = 0; i < 3; ++i) {
    members.push_back(make());
    OM_insert_into_oset(source, members.back());
  }
  OM_xfer_data_s transfer{};
  transfer.prepare_dependent = Prepared::note;
  Prepared::members.clear();
  int status = 0;
  public_slot4(source, 10)(source, nullptr, &transfer, &status);
  // Multisets ignore the order in which the members were handed over, but would still reveal one
  // that came twice or not at all.
  EXPECT_EQ(std::multiset<OM_object_s*>(members.begin(), members.end()),
            std::multiset<OM_object_s*>(Prepared::members.begin(), Prepared::members.end()));

  OM_oset_s* copy = OM_create_oset();
  for (OM_object_s* m : members) OM_insert_into_oset(copy, m);
  transfer.object_bimap = OM_create_object_bimap();
  // Members 0 and 2 get an image in the bimap and member 1 gets none, so only member 1 is dropped.
  // The copy still holds the original members 0 and 2, not their images: this slot removes entries
  // and does not redirect them.
  OM_insert_into_map(transfer.object_bimap, members[0], make());
  OM_insert_into_map(transfer.object_bimap, members[2], make());
  public_slot3(copy, 12)(copy, source, &transfer);
  EXPECT_EQ(2, OM_sizeof_oset(copy));
  EXPECT_TRUE(OM_is_member_of_oset(copy, members[0]));
  EXPECT_FALSE(OM_is_member_of_oset(copy, members[1]));
  EXPECT_TRUE(OM_is_member_of_oset(copy, members[2]));
  EXPECT_EQ(3, OM_sizeof_oset(source));
  // An empty source changes nothing.
  OM_oset_s* empty = OM_create_oset();
  public_slot3(copy, 12)(copy, empty, &transfer);
  EXPECT_EQ(2, OM_sizeof_oset(copy));
}

}  // namespace
