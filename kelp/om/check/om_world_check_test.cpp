// The world checker: one hand-damaged object per rule, the entry points' codes, the class
// checkers' order, the list blocks, deferred deletions and the two searches.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kelp/mach/mach.h"
#include "kelp/om/dictionary/om_boot.h"
#include "kelp/om/check/om_check_private.h"
#include "kelp/om/refs/om_reference.h"
#include "kelp/om/check/om_reports.h"
#include "kelp/om/sets/om_set_testutil.h"
#include "kelp/om/refs/om_reference_fixture.h"
#include "kelp/om/access/om_tag_access.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/sm/sm.h"
#include "testkit/kelp_test.h"

namespace {

using testkit::caught;

// Extra classes with the value types the reference classes lack.
struct ValueClasses {
  // The holder is a class id and the other members are attribute ids on that class.
  // WorldCheckTest::SetUp fills them all, so they stay 0 until then.
  int holder = 0;
  int flag = 0, real = 0, when = 0, text = 0, utext = 0, reals = 0, only_other = 0;
};

// Fixture for damaging objects by hand and checking them. Where put writes bytes straight into a
// field, it bypasses the bookkeeping that setters such as OM_set_pointer do, which is how a test
// breaks one rule at a time. Single objects go through check, which returns the status instead of
// raising it. Tests of the whole world must use make_reached, since a world check meets only what
// can be reached from the world.
class WorldCheckTest : public om_reference_test::ReferenceTest {
 protected:
  // The base set-up has to come first: the classes in c_ must exist before only_other can name
  // c_.other as its allowed class.
  void SetUp() override {
    ReferenceTest::SetUp();
    // A dimension of -1 makes the attribute a variable array: the field then holds a pointer to a
    // separate array object with its own element count.
    const int variable[] = {-1};
    v_.holder = OM_create_class(nullptr, OM_tagged_object_c, "Values");
    v_.flag = OM_create_attribute(v_.holder, "flag", OM_logical_type, 0, nullptr, 0, -1);
    v_.real = OM_create_attribute(v_.holder, "real", OM_double_type, 0, nullptr, 0, -1);
    v_.when = OM_create_attribute(v_.holder, "when", OM_date_type, 0, nullptr, 0, -1);
    v_.text = OM_create_attribute(v_.holder, "text", OM_string_type, 0, nullptr, 0, -1);
    v_.utext = OM_create_attribute(v_.holder, "utext", OM_utf8_string_type, 0, nullptr, 0, -1);
    v_.reals = OM_create_attribute(v_.holder, "reals", OM_double_type, 1, variable, 0, -1);
    // The last argument limits the class that the pointer may name. A RefOther object passes here,
    // while a Values object is reported as being of invalid class.
    v_.only_other =
        OM_create_attribute(v_.holder, "only_other", OM_pointer_type, 0, nullptr, 0, c_.other);
    OM_initialise_class(v_.holder);
  }
  void TearDown() override {
    // The limit is a plain global that neither boot nor shutdown resets, so a limit set by one
    // test would otherwise still hold in the next.
    OM_set_max_valid_reals(0, 0);
    ReferenceTest::TearDown();
  }

  // The offset is looked up through the object's own class, so the attribute must belong to that
  // class or be inherited by it.
  char* field(OM_object_s* o, int attribute_id) {
    return (char*)o + OM_ask_attribute_p(o->isa, attribute_id)->offset;
  }
  // Copies exactly sizeof value bytes, so the argument's type must have the width of the field.
  // That is why callers cast tags to uint32_t and object pointers to void*.
  template <class T>
  void put(OM_object_s* o, int attribute_id, T value) {
    std::memcpy(field(o, attribute_id), &value, sizeof value);
  }
  // The object's status and messages through a capturing control.
  static std::pair<int, std::string> check(OM_object_s* o) {
    // With a control of its own the check hands back its status and text, whereas OM_check_object
    // turns a non-zero status into a raised error.
    omtest::CapturedCheck captured;
    const int status = OM__check_object(o, &captured.control);
    return {status, captured.text};
  }
  // A test calls this once and drops the result before the step it watches, so that the next call
  // returns only what that step logged.
  std::string log_since_start() { return testkit::text_since(log_, &read_); }
  // A tag of the stub file's numbering that was never handed out.
  unsigned unallocated_tag() {
    // Creating a real tag gives a number from the right file, and adding 4096 moves well past
    // those handed out so far. The expectation below confirms that the result really is
    // unallocated.
    const unsigned t = TAG_create_tag_for_pointer(stub_file_, ++next_id_, 0, nullptr) + 4096;
    EXPECT_FALSE(TAG_allocated_tag(t));
    return t;
  }
  // Makes o reachable from the world: the file head of the first root object, which the world
  // reaches through its root objects.
  void hang_from_world(OM_object_s* o) { OM_set_file_head(root_, o); }
  // A new object that a world check meets: a link of a list hung from the world refers to it
  // through plain, each link to the next through the first slot of four.
  OM_object_s* make_reached(int class_id = 0) {
    // The head of the list is made on first use, so a test that never asks for a reached object
    // leaves the world's file head alone.
    if (chain_ == nullptr) {
      chain_ = make();
      hang_from_world(chain_);
    }
    OM_object_s* o = make(class_id);
    OM_object_s* link = make();
    put(link, c_.plain, (void*)o);
    // The new link takes over the head's successor before the head is pointed at the link. In the
    // other order the link would refer to itself and the earlier links would be lost. After two
    // calls the list runs from chain_ to the second link and then to the first.
    std::memcpy(field(link, c_.four), field(chain_, c_.four), sizeof(void*));
    put(chain_, c_.four, (void*)link);
    return o;
  }
  // Head of the list that make_reached builds, null until its first call. It stays the head, as
  // new links go in directly behind it.
  OM_object_s* chain_ = nullptr;
  long read_ = 0;
  ValueClasses v_;
};

// The expected texts must show an address just as the reports do. The form %p gives depends on the
// platform, so it is used here rather than a hex format written by hand.
std::string ptr(const void* p) {
  char b[32];
  std::snprintf(b, sizeof b, "%p", p);
  return b;
}

// Each row damages a fresh Values object and names the status and message it must give. Rows with
// status 0 mark the edge of a rule: values that look odd but are accepted.
TEST_F(WorldCheckTest, EachValueRuleReportsItsOwnFinding) {
  // This one string serves two rows: it is valid in the plain string attribute and a finding in
  // the UTF-8 one.
  OM_object_s* plain_string = (OM_object_s*)OM_create_string("x");
  OM_object_s* other = make(c_.other);
  struct Row {
    const char* name;
    std::function<void(OM_object_s*)> damage;
    // 3 is the status of a failed check, 0 that of an object without findings.
    int status;
    std::string message;  // "" for none
  };
  date_s bad_date{};
  bad_date.year = 2020;
  // Months count from zero while days count from one, so month 1 with day 31 is reported as
  // 2020/2/31.
  bad_date.month = 1;
  bad_date.day = 31;  // 31 February
  const Row rows[] = {
      {"logical 2", [&](OM_object_s* o) { *field(o, v_.flag) = 2; }, 3,
       "Logical attribute \"flag\" of object &%O of class \"Values\"  has invalid value 2"},
      {"+infinity",
       [&](OM_object_s* o) { put(o, v_.real, std::numeric_limits<double>::infinity()); }, 3,
       "Real attribute \"real\" of object &%O of class \"Values\" is +infinity"},
      {"-infinity",
       [&](OM_object_s* o) { put(o, v_.real, -std::numeric_limits<double>::infinity()); }, 3,
       "Real attribute \"real\" of object &%O of class \"Values\" is -infinity"},
      {"NaN", [&](OM_object_s* o) { put(o, v_.real, std::nan("")); }, 3,
       "Real attribute \"real\" of object &%O of class \"Values\" is a NaN"},
      {"denormal", [&](OM_object_s* o) { put(o, v_.real, 4.9e-324); }, 0, ""},
      {"bad date", [&](OM_object_s* o) { put(o, v_.when, bad_date); }, 3,
       "Date attribute \"when\" of object &%O has of class \"Values\" invalid value 2020/2/31 "
       "0:0:0"},
      {"null date", [&](OM_object_s* o) {
         // A month of 13 would be out of range in a real date, but with the year and day left at
         // zero the value must pass without a finding.
         date_s d{};
         d.month = 13;
         put(o, v_.when, d);
       }, 0, ""},
      {"string of the wrong class",
       [&](OM_object_s* o) { put(o, v_.text, (void*)other); }, 3,
       "String attribute \"text\" of object &%O of class \"Values\" has invalid value &" +
           ptr(other)},
      {"string", [&](OM_object_s* o) { put(o, v_.text, (void*)plain_string); }, 0, ""},
      {"utf8 string holding a plain one",
       [&](OM_object_s* o) { put(o, v_.utext, (void*)plain_string); }, 3,
       "UTF8 string attribute \"utext\" of object &%O of class \"Values\" has invalid value &" +
           ptr(plain_string)},
      {"pointer of a class not allowed", [&](OM_object_s* o) { put(o, v_.only_other, (void*)o); },
       3,
       "Reference &%O in attribute \"only_other\" of object &%O of class \"Values\" is of invalid "
       "class (Values)"},
      {"pointer of an allowed class", [&](OM_object_s* o) { put(o, v_.only_other, (void*)other); },
       0, ""},
  };
  for (const Row& r : rows) {
    // A new object for each row keeps the damage of one row out of the report of the next.
    OM_object_s* o = make(v_.holder);
    r.damage(o);
    const auto [status, text] = check(o);
    std::string expected = r.message;
    // Puts the object's address in place of each %O, which can only be done now that the object
    // exists. The invalid class message has two of them. The loop ends because an address never
    // contains %O itself.
    for (size_t at; (at = expected.find("%O")) != std::string::npos;)
      expected.replace(at, 2, ptr(o));
    EXPECT_EQ(r.status, status) << r.name << "\n" << text;
    // A clean row must give no text at all, not merely lack a certain message. For the others the
    // added newline makes the message end where expected, so that "invalid value 2" would not
    // match a report of 20.
    if (expected.empty())
      EXPECT_EQ("", text) << r.name;
    else
      EXPECT_NE(std::string::npos, text.find(expected + "\n")) << r.name << "\n" << text;
  }
}

TEST_F(WorldCheckTest, TheRealLimitBoundsBothSigns) {
  // Only the first argument takes effect; OM_set_max_valid_reals ignores the second.
  OM_set_max_valid_reals(1e10, 0);
  const struct {
    // The limit itself is still valid: 1e10 and -1e10 pass, while 2e10 and -2e10 fail, so the
    // comparison is strict and made on the magnitude.
    double value;
    int status;
  } rows[] = {{2e10, 3}, {-1e10, 0}, {1e10, 0}, {-2e10, 3}};
  for (const auto& r : rows) {
    OM_object_s* o = make(v_.holder);
    put(o, v_.real, r.value);
    const auto [status, text] = check(o);
    EXPECT_EQ(r.status, status) << r.value << text;
    if (r.status != 0) {
      // The limit is printed in full digits, 10000000000, and not as 1e+10.
      EXPECT_NE(std::string::npos, text.find("out of range for real limit 10000000000\n")) << text;
    }
  }
}

// As in the table of value rules, each row breaks one reference rule, but here the damage builds
// its own message, because the addresses and tags in it are known only once the objects are made.
TEST_F(WorldCheckTest, EachReferenceRuleReportsItsOwnFinding) {
  // An intact object that several rows use as the wrong owner or as the target of a reference.
  OM_object_s* thing = make();
  struct Row {
    const char* name;
    std::function<std::string(OM_object_s*)> damage;  // returns the expected message
    int status;
  };
  const Row rows[] = {
      {"wild pointer",
       [&](OM_object_s* o) {
         // Two bytes into the object the storage is readable, yet no object starts there, so the
         // pointer must be refused by the validity test and not by a crash.
         void* wild = (char*)o + 2;
         put(o, c_.plain, wild);
         return "Pointer attribute \"plain\" of object &" + ptr(o) +
                " of class \"RefThing\" has invalid value &" + ptr(wild);
       },
       3},
      {"stub without its stub reference",
       [&](OM_object_s* o) {
         // The stub itself is sound. What is missing is the record that OM__make_stub_reference
         // would have made along with the pointer.
         OM_stub_s* s = stub();
         put(o, c_.plain, (void*)s);
         return "Reference &" + ptr(s) + " to stub in attribute \"plain\" of object &" + ptr(o) +
                " of class \"RefThing\" has no stub reference";
       },
       3},
      {"object of another file",
       [&](OM_object_s* o) {
         OM_object_s* far = make(c_.other, second_root_);
         put(o, c_.plain, (void*)far);
         return "&" + ptr(far) + " (RefOther) has different root object from reference plain from " +
                ptr(o) + " (RefThing) (&" + ptr(second_root_) + " vrs &" + ptr(root_) + ")";
       },
       3},
      {"sub-object through a plain attribute",
       [&](OM_object_s* o) {
         // The owner is set correctly so that the kind of the attribute is the only thing wrong
         // with this reference.
         OM_object_s* part = make_part();
         ((OM_subobject_s*)part)->subobject_owner = o;
         put(o, c_.plain, (void*)part);
         return "Subobject &" + ptr(part) + " (RefPart) is referenced by non-subobject attribute "
                "plain in &" + ptr(o) + " (RefThing)";
       },
       3},
      {"plain object through a sub-object attribute",
       [&](OM_object_s* o) {
         OM_object_s* other = make(c_.other);
         put(o, c_.sub, (void*)other);
         return "Non-subobject &" + ptr(other) + " (RefOther) is referenced by subobject "
                "attribute sub in &" + ptr(o) + " (RefThing)";
       },
       3},
      {"sub-object of another owner",
       [&](OM_object_s* o) {
         // Here the attribute is of the right kind and only the owner is wrong: the part says
         // thing while the field belongs to o.
         OM_object_s* part = make_part();
         ((OM_subobject_s*)part)->subobject_owner = thing;
         put(o, c_.sub, (void*)part);
         return "RefPart &" + ptr(part) + " has subobject owner &" + ptr(thing) + " not &" + ptr(o);
       },
       3},
      {"two-way pointer without its back pointer",
       [&](OM_object_s* o) {
         // Writing the bytes leaves out the back pointer that OM_set_pointer records for a two-way
         // attribute; CleanReferencesPass makes such a reference properly.
         put(o, c_.ptr, (void*)thing);
         return "Two way reference to &" + ptr(thing) + " in attribute \"ptr\" of object &" +
                ptr(o) + " of class \"RefThing\" has no BPM link";
       },
       3},
      {"deleted tag",
       [&](OM_object_s* o) {
         const unsigned t = unallocated_tag();
         put(o, c_.plain_tag, (uint32_t)t);
         return "Tag attribute \"plain_tag\" of object &" + ptr(o) +
                " of class \"RefThing\" is deleted. Tag is " + std::to_string(t);
       },
       3},
      {"tag resolving to nothing",
       [&](OM_object_s* o) {
         // Unlike the deleted tag above, this tag is allocated; it was merely created with a null
         // pointer and so resolves to nothing.
         const unsigned t = TAG_create_tag_for_pointer(stub_file_, ++next_id_, 0, nullptr);
         put(o, c_.plain_tag, (uint32_t)t);
         return "Tag attribute \"plain_tag\" of object &" + ptr(o) + " of class \"RefThing\" " +
                std::to_string(t) + " resolves to NULL";
       },
       3},
      {"tag naming storage that is no object",
       [&](OM_object_s* o) {
         const unsigned t = TAG_create_tag_for_pointer(stub_file_, ++next_id_, 0, nullptr);
         void* inside = (char*)thing + 8;
         // The tag now resolves to an address 8 bytes into a live object, which is not null but is
         // no object either.
         TAG_set_tag_pointer(t, inside);
         put(o, c_.plain_tag, (uint32_t)t);
         return "Tag attribute \"plain_tag\" of object &" + ptr(o) + " of class \"RefThing\" " +
                std::to_string(t) + " resolves to invalid object &" + ptr(inside);
       },
       3},
      {"reference array of another owner",
       [&](OM_object_s* o) {
         void* single[] = {make(c_.other)};
         // The array is built properly for thing, which becomes its owner. Copying the bare
         // pointer into o then makes two fields share one array, and the check must notice that o
         // is not the owner.
         OM_replace_pointer_elems(thing, c_.ptrs, 0, 0, 1, single, 0, nullptr);
         void* array = pointer_at(thing, offset(c_.ptrs));
         put(o, c_.ptrs, array);
         return "Reference VLA attribute \"ptrs\" of object &" + ptr(o) + " has owner &" +
                ptr(thing);
       },
       3},
  };
  for (const Row& r : rows) {
    OM_object_s* o = make();
    const std::string expected = r.damage(o);
    const auto [status, text] = check(o);
    EXPECT_EQ(r.status, status) << r.name << "\n" << text;
    EXPECT_NE(std::string::npos, text.find(expected + "\n")) << r.name << "\n" << text;
    // The damage is cleared as it was made, by raw writes, so that no field still holds a bad
    // reference at teardown. These are the five fields the rows write to; a row that damages
    // another one must have it cleared here as well.
    std::memset(field(o, c_.plain), 0, sizeof(void*));
    std::memset(field(o, c_.sub), 0, sizeof(void*));
    std::memset(field(o, c_.ptr), 0, sizeof(void*));
    std::memset(field(o, c_.ptrs), 0, sizeof(void*));
    std::memset(field(o, c_.plain_tag), 0, sizeof(uint32_t));
  }
}

// The counterpart of the damage table: the same kinds of reference, made through the setters, must
// give neither a status nor a text.
TEST_F(WorldCheckTest, CleanReferencesPass) {
  OM_object_s* a = make();
  OM_object_s* b = make(c_.other);
  OM_set_pointer(a, c_.ptr, b);
  OM_set_tag(a, c_.tag, tag_of(b));
  OM_set_pointer(a, c_.plain, b);
  OM_object_s* part = make_part();
  OM_set_pointer(a, c_.sub, part);
  void* many[] = {b, make(c_.other)};
  OM_replace_pointer_elems(a, c_.ptrs, 0, 0, 2, many, 0, nullptr);
  // A tag resolving to nothing passes while that is allowed.
  const unsigned t = TAG_create_tag_for_pointer(stub_file_, ++next_id_, 0, nullptr);
  std::memcpy((char*)a + offset(c_.plain_tag), &t, sizeof t);
  // The setting is global, so it is saved and put back straight after the check, before any
  // expectation can fail.
  const bool before = OM_ask_allow_tags_to_resolve_to_null();
  OM_set_allow_tags_to_resolve_to_null(true);
  const auto [status, text] = check(a);
  OM_set_allow_tags_to_resolve_to_null(before);
  EXPECT_EQ(0, status) << text;
  EXPECT_EQ("", text);
}

TEST_F(WorldCheckTest, AStubOfUnknownClassPassesTheClassRule) {
  OM_object_s* o = make(v_.holder);
  OM_stub_s* s = stub();
  // -1 stands for a class that is not known, and a stub like that cannot be held against the
  // attribute's allowed class.
  ASSERT_EQ(-1, s->object_class);
  OM__make_stub_reference(o, OM_ask_attribute_p(v_.holder, v_.only_other)->offset, s, 0,
                          OM_ask_attribute_p(v_.holder, v_.only_other), nullptr, false);
  EXPECT_EQ(0, check(o).first) << check(o).second;
  // Now the stub is known to stand for a Values object where only RefOther is allowed. The message
  // names the class of the stub itself, OM_stub, and not the class it stands for.
  s->object_class = (int32_t)v_.holder;
  const auto [status, text] = check(o);
  EXPECT_EQ(3, status);
  EXPECT_NE(std::string::npos, text.find("is of invalid class (OM_stub)")) << text;
}

TEST_F(WorldCheckTest, AFieldForStubsHoldsAStubOfAnyObjectClass) {
  const int k = OM_create_class(nullptr, OM_tagged_object_c, "StubHolder");
  // The allowed class is the stub class itself, so the stub satisfies it as a stub. The RefOther
  // class set below would fail if it were compared with OM_stub_c.
  const int att = OM_create_attribute(k, "placeholder", OM_pointer_type, 0, nullptr, 0, OM_stub_c);
  OM_initialise_class(k);
  OM_object_s* o = make(k);
  OM_stub_s* s = stub();
  OM__make_stub_reference(o, OM_ask_attribute_p(k, att)->offset, s, 0, OM_ask_attribute_p(k, att),
                          nullptr, false);
  s->object_class = (int32_t)c_.other;
  const auto [status, text] = check(o);
  EXPECT_EQ(0, status) << text;
}

TEST_F(WorldCheckTest, ACleanStatusRecordedUnderCheckingIsNoRise) {
  // Checking is switched on because a status of 0 is then refused by the escalation, and recording
  // a clean result must not run into that.
  MACH__checking_level = 1;
  omtest::CapturedCheck captured;
  OM_set_check_status(&captured.control, 0);
  EXPECT_EQ(0, captured.control.status);
  // Once 2 is recorded, a later 0 must not lower it: the control keeps the worst status seen.
  OM_set_check_status(&captured.control, 2);
  OM_set_check_status(&captured.control, 0);
  EXPECT_EQ(2, captured.control.status);
  // The methodic objects' own check records a clean status so.
  EXPECT_EQ(0, check(make(c_.other)).first);
}

TEST_F(WorldCheckTest, ADamagedArrayIsNotWalkedPastItsBlock) {
  OM_object_s* o = make(v_.holder);
  const double values[] = {1, 2, 3};
  OM_replace_real_elems(o, v_.reals, 0, 0, 3, values, 0, nullptr);
  auto* array = (OM_variable_object_s*)pointer_at(o, OM_ask_attribute_p(v_.holder, v_.reals)->offset);
  // The block was made for three doubles, 24 bytes, while 1 << 20 elements would take 8 MiB. The
  // check has to compare the count with the block before it reads any element.
  array->number_of_elements = 1 << 20;
  const auto [status, text] = check(o);
  EXPECT_EQ(3, status);
  EXPECT_NE(std::string::npos,
            text.find("VLA attribute \"reals\" of object &" + ptr(o) +
                      " of class \"Values\" has invalid value &" + ptr(array) + "\n"))
      << text;
  // With the true count back the same array passes, which shows that the count alone was at fault.
  array->number_of_elements = 3;
  EXPECT_EQ(0, check(o).first);
}

TEST_F(WorldCheckTest, ADeletedTagStopsTheObjectBeforeItsCheckers) {
  // Static because a checker is a plain function pointer, so the lambda cannot capture. It is
  // reset below since it outlives a single run of the test.
  static int calls;
  calls = 0;
  OM_add_class_checker(c_.thing, [](OM_object_s*, OM_check_control_s*, void*) -> int {
    ++calls;
    return 0;
  }, nullptr);
  OM_object_s* o = make();
  EXPECT_EQ(0, check(o).first);
  EXPECT_EQ(1, calls);
  const unsigned t = unallocated_tag();
  std::memcpy(field(o, c_.plain_tag), &t, sizeof t);
  EXPECT_EQ(3, check(o).first);
  // The count is still 1 from the clean check: the deleted tag ended the second check before the
  // class checker was reached.
  EXPECT_EQ(1, calls);
  std::memset(field(o, c_.plain_tag), 0, sizeof t);
}

TEST_F(WorldCheckTest, CheckersRunSuperclassFirstInRegistrationOrder) {
  static std::string order;
  order.clear();
  const int sub = OM_create_class(nullptr, c_.thing, "RefThingSub");
  OM_initialise_class(sub);
  auto checker = [](OM_object_s*, OM_check_control_s*, void* data) -> int {
    order += (const char*)data;
    // Only the checker that adds the fourth letter returns 1, so a status of 1 also shows that all
    // four ran.
    return order.size() == 4 ? 1 : 0;
  };
  // The registrations are mixed on purpose. In plain registration order the result would be cadb;
  // superclass first, and in order within each class, gives abcd.
  OM_add_class_checker(sub, checker, (void*)"c");
  OM_add_class_checker(c_.thing, checker, (void*)"a");
  OM_add_class_checker(sub, checker, (void*)"d");
  OM_add_class_checker(c_.thing, checker, (void*)"b");
  OM_object_s* o = make(sub);
  EXPECT_EQ(1, check(o).first);
  EXPECT_EQ("abcd", order);
  // The entry point raises the user warnings.
  order.clear();
  // Emptying the string first matters: with the old four letters still in it, the sizes would run
  // from 5 to 8 and no checker would return 1.
  auto got = caught([&] { OM_check_object(o); });
  EXPECT_EQ(580130, got.code);
  EXPECT_NE(std::string::npos, got.message.find("Check of object &" + ptr(o) +
                                                " raised user warnings"));
}

// Each status has one code for a single object or a file and another for the world: 580130 and
// 580131 for 1, 580132 and 580133 for 2, 580097 and 580098 for 3.
TEST_F(WorldCheckTest, TheEntryPointsRaiseTheirCodes) {
  auto bad = caught([&] { OM_check_object((char*)make() + 8); });
  EXPECT_EQ(580015, bad.code);
  EXPECT_NE(std::string::npos, bad.message.find("Invalid pointer &"));
  const struct {
    int status, code;
    const char* text;
  } rows[] = {
      {2, 580132, "raised development warnings"},
      {3, 580097, "failed"},
  };
  static int wanted;
  OM_add_class_checker(c_.other, [](OM_object_s*, OM_check_control_s*, void*) { return wanted; },
                       nullptr);
  for (const auto& r : rows) {
    wanted = r.status;
    // The object must be reachable, or the world check below would never meet it and would raise
    // nothing.
    OM_object_s* o = make_reached(c_.other);
    auto got = caught([&] { OM_check_object(o); });
    EXPECT_EQ(r.code, got.code);
    EXPECT_NE(std::string::npos,
              got.message.find("Check of object &" + ptr(o) + " " + r.text))
        << got.message;
    auto world = caught([&] { OM_check_world(); });
    EXPECT_EQ(r.status == 2 ? 580133 : 580098, world.code) << world.message;
    // The marks and the flag must be given back even when the check ends by raising an error.
    EXPECT_EQ(0, OM__number_of_traversal_marks);
    EXPECT_FALSE(OM_world_being_checked());
    auto file = caught([&] { OM_check_file_structure((OM_object_s*)root_); });
    EXPECT_EQ(r.code, file.code) << file.message;
    EXPECT_NE(std::string::npos, file.message.find("Checking objects under root object &" +
                                                   ptr(root_) + " " + r.text))
        << file.message;
    EXPECT_EQ(0, OM__number_of_traversal_marks);
  }
  // The objects made in the loop are still reachable, so the checker now gives 1 for them and the
  // world raises its user warning code.
  wanted = 1;
  EXPECT_EQ(580131, caught([&] { OM_check_world(); }).code);
  wanted = 0;
}

TEST_F(WorldCheckTest, ACleanWorldChecksSilentlyAndLeavesNoMark) {
  OM_object_s* a = make_reached();
  OM_object_s* b = make(c_.other);
  OM_set_pointer(a, c_.ptr, b);
  OM_set_pointer(a, c_.sub, make_part());
  // Drops what the set-up logged, so that a failure below shows only the text of the check.
  log_since_start();
  // Under checking too: a clean methodic object raises no status at all.
  MACH__checking_level = 1;
  auto got = caught([&] { OM_check_world(); });
  EXPECT_EQ(0, got.code) << got.message << log_since_start();
  EXPECT_EQ(0, OM__number_of_traversal_marks);
  EXPECT_FALSE(OM_world_being_checked());
  EXPECT_EQ(0, caught([&] { OM_check_file_structure((OM_object_s*)root_); }).code)
      << log_since_start();
}

TEST_F(WorldCheckTest, ASecondReferenceToAnOwnedSubobjectFailsTheCount) {
  OM_object_s* a = make_reached();
  OM_object_s* part = make_part();
  OM_set_pointer(a, c_.sub, part);
  OM_object_s* b = make_reached();
  // The second holder's field names the part too, which it does not own.
  put(b, c_.sub, (void*)part);
  log_since_start();
  auto got = caught([&] { OM_check_world(); });
  EXPECT_EQ(580098, got.code);
  const std::string log = log_since_start();
  // The world holds sub-objects of its own; the second reference is one too many.
  int subobjects = -1, references = -1;
  const size_t at = log.find(" subobjects are referenced by ");
  ASSERT_NE(std::string::npos, at) << log;
  // Steps back from the found text to the space before the number and starts reading one past it.
  // If there is no such space, rfind gives npos, and adding 1 wraps to 0, the start of the log.
  ASSERT_EQ(2, std::sscanf(log.c_str() + log.rfind(' ', at - 1) + 1,
                           "%d subobjects are referenced by %d subobject reference attributes",
                           &subobjects, &references));
  // The part is counted once as an object but twice as a reference, from a and from b, whatever
  // other sub-objects the world has.
  EXPECT_EQ(subobjects + 1, references);
  put(b, c_.sub, (void*)nullptr);
}

TEST_F(WorldCheckTest, DeletionsDuringAWorldCheckWaitForItsEnd) {
  static OM_object_s* victim;
  static bool freed_during;
  victim = make_reached(c_.other);
  // Starts as true so that the test fails if the checker never runs and never records what
  // happened.
  freed_during = true;
  OM_add_class_checker(c_.thing, [](OM_object_s*, OM_check_control_s*, void*) -> int {
    // The checker runs for each RefThing object, but only the first call deletes; it clears victim
    // so that the later calls do nothing.
    if (victim == nullptr) return 0;
    EXPECT_TRUE(OM_world_being_checked());
    OM_delete_object(victim);
    freed_during = !OM_valid_pointer(victim);
    victim = nullptr;
    return 0;
  }, nullptr);
  // Keeps the address, because the checker sets victim to null. It is only tested for validity
  // afterwards, never read through.
  OM_object_s* doomed = victim;
  make_reached();
  EXPECT_EQ(0, caught([&] { OM_check_world(); }).code) << log_since_start();
  EXPECT_FALSE(freed_during);
  EXPECT_FALSE(OM_valid_pointer(doomed));
  EXPECT_EQ(0, OM__number_of_traversal_marks);
}

TEST_F(WorldCheckTest, AListBlockHoldsWhatFitsAfterItsHeader) {
  // 8,190 pointers where a pointer takes four bytes; as many as fit after {next, count} here.
  const size_t header = sizeof(void*) + sizeof(void*);
  // With pointers of eight bytes this is (32768 - 16) / 8 = 4094.
  EXPECT_EQ((int)((32768 - header) / sizeof(void*)), OM__check_list_block_capacity());
  // More objects than one block holds are all checked.
  for (int i = 0; i < OM__check_list_block_capacity(); ++i) make_reached(c_.other);
  // Each call of make_reached adds two objects, the one asked for and its link. With 4094 calls
  // and the head that makes 8189, just more than two full blocks.
  EXPECT_EQ(0, caught([&] { OM_check_world(); }).code) << log_since_start();
  EXPECT_EQ(0, OM__number_of_traversal_marks);
}

TEST_F(WorldCheckTest, ReferencersAreFoundOncePerObject) {
  OM_object_s* target = make(c_.other);
  int count = -1;
  OM_object_s** found = nullptr;
  OM_find_referencers(target, &count, &found);
  EXPECT_EQ(0, count);
  // Even with nothing found the search hands over a block, which the caller must free like any
  // other.
  EXPECT_NE(nullptr, found);
  SM_free(found);
  OM_object_s* a = make();
  OM_object_s* b = make();
  OM_set_pointer(a, c_.plain, target);
  // a now refers to the target twice, by pointer and by tag, yet must be listed once. b refers to
  // it by tag alone.
  OM_set_tag(a, c_.plain_tag, tag_of(target));
  OM_set_tag(b, c_.plain_tag, tag_of(target));
  OM_find_referencers(target, &count, &found);
  ASSERT_EQ(2, count);
  EXPECT_EQ(std::vector<OM_object_s*>({a, b}), std::vector<OM_object_s*>(found, found + 2));
  SM_free(found);
}

TEST_F(WorldCheckTest, KiReferencersAreListedPerReference) {
  OM_object_s* a = make();
  put(a, c_.ki, (uint32_t)77);
  const uint32_t three[] = {77, 5, 77};
  std::memcpy(field(a, c_.kis), three, sizeof three);
  int count = -1;
  OM_object_s** found = nullptr;
  OM_find_ki_referencers(77, &count, &found);
  // One hit in the single field and two in the array; the 5 between them does not count. Unlike
  // OM_find_referencers, this search lists the same object once per hit.
  EXPECT_EQ(3, count);
  for (int i = 0; i < count; ++i) EXPECT_EQ(a, found[i]);
  SM_free(found);
  OM_find_ki_referencers(78, &count, &found);
  EXPECT_EQ(0, count);
  SM_free(found);
}

// What a search hands over, its block freed.
template <class Search>
std::vector<OM_object_s*> found_by(Search search) {
  int count = -1;
  OM_object_s** found = nullptr;
  search(&count, &found);
  // A count of 0 or below gives an empty vector, so a search that left the initial -1 in place
  // cannot make a bad range.
  std::vector<OM_object_s*> out(found, found + (count > 0 ? count : 0));
  SM_free(found);
  return out;
}

// The ki-tag search over the whole heap passes over an array whose count runs past its block
// (here over the free block behind it), and searches it again once its count is mended.
TEST_F(WorldCheckTest, TheKiReferencerSearchPassesOverADamagedArray) {
  int kis = 0;
  const int k = make_array_class("KiHolder", OM_ki_tag_type, &kis);
  OM_object_s* o = make(k);
  const OM_attribute_s* a = OM_ask_attribute_p(k, kis);
  OM_variable_object_s* array = OM__create_vla(OM__ask_vla_class_of_attribute(a), 3);
  int fixed = 0, element = 0;
  // fixed is the offset at which the elements start within the array object, and element is the
  // size of one of them.
  ASSERT_TRUE(OM__ask_vla_layout(array->isa, &fixed, &element));
  // The copy below lays down 32-bit values side by side, which is right only if the array's
  // elements are just as wide.
  ASSERT_EQ((int)sizeof(uint32_t), element);
  const uint32_t values[] = {5, 77, 6};
  std::memcpy((char*)array + fixed, values, sizeof values);
  OM__store_vla(o, (OM_variable_object_s**)field(o, kis), array);
  auto listed = [](int ki) {
    return found_by([&](int* count, OM_object_s*** found) {
      OM_find_ki_referencers(ki, count, found);
    });
  };
  const std::vector<OM_object_s*> intact = listed(77);
  ASSERT_NE(intact.end(), std::find(intact.begin(), intact.end(), o));
  // The helper returns the count it replaced, which is needed at the end to mend the array.
  const int count = lengthen_over_free_block(array);
  ASSERT_EQ(3, count);
  // 77 is among the true elements, so its absence shows that the whole array is passed over. 78 is
  // not, so a hit could only come from reading beyond them.
  for (int ki : {77, 78}) {
    const std::vector<OM_object_s*> found = listed(ki);
    EXPECT_EQ(found.end(), std::find(found.begin(), found.end(), o)) << ki;
  }
  array->number_of_elements = count;
  // The whole list is compared, not just the presence of o, so the damage must have left no trace
  // in the results for other objects either.
  EXPECT_EQ(intact, listed(77));
}

}  // namespace
