// Writes of pointer arrays whose values are the array's own parts, parts of another array, or
// values the store rule refuses: the parts stay alive and owned by the array that holds them,
// and a refused write changes nothing.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kelp/om/access/om_access_fixture.h"
#include "kelp/om/access/om_pointer_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/om.h"
#include "kelp/om/refs/om_link_set.h"
#include "testkit/kelp_test.h"
#include "testkit/om/meta_world_test.h"

namespace {

using om_access_test::attribute_of;
using om_access_test::field_of;
using om_access_test::instances;
using om_access_test::is_freed;
using testkit::caught;

struct WriteClasses {
  int owner = 0, part = 0, peer = 0;
  int parts = 0;     // pointer, one variable dimension, SubObject
  int fixed4 = 0;    // pointer, one fixed dimension of 4, SubObject
  int opt_ptr = 0;   // pointer, optional
  int opt_links = 0; // link set, optional
  int links = 0;     // link set
  int vr = 0;        // int, dims {-1, 3}
  int grid = 0;      // pointer, dims {3, 4}
  int imax = 0;      // int, optional, one fixed dimension of INT_MAX
  int rmax = 0;      // double, optional, one fixed dimension of INT_MAX
  int ol8 = 0;       // logical, optional, one fixed dimension of 8
  int opt_refs = 0;  // pointer, optional, one variable dimension
  int opt_ints = 0;  // int, optional, one variable dimension
};

WriteClasses make_write_classes() {
  WriteClasses c;
  c.owner = OM_create_class(nullptr, OM_storable_object_c, "WriteOwner");
  c.part = OM_create_class(nullptr, OM_subobject_c, "WritePart");
  c.peer = OM_create_class(nullptr, OM_storable_object_c, "WritePeer");
  // A dimension of -1 is variable: its length is set or grown in each object. A positive number
  // fixes the length in the class.
  const int variable[] = {-1};
  const int four[] = {4};
  c.parts = OM_create_attribute(c.owner, "parts", OM_pointer_type, 1, variable,
                                OM_subobject_property, -1);
  c.fixed4 =
      OM_create_attribute(c.owner, "fixed4", OM_pointer_type, 1, four, OM_subobject_property, -1);
  c.opt_ptr = OM_create_attribute(c.owner, "opt_ptr", OM_pointer_type, 0, nullptr,
                                  OM_optional_property, -1);
  c.opt_links = OM_create_attribute(c.owner, "opt_links", OM_relation_type, 0, nullptr,
                                    OM_optional_property, -1);
  c.links = OM_create_attribute(c.owner, "links", OM_relation_type, 0, nullptr, 0, -1);
  const int rows[] = {-1, 3};
  const int grid[] = {3, 4};
  c.vr = OM_create_attribute(c.owner, "vr", OM_int_type, 2, rows, 0, -1);
  c.grid = OM_create_attribute(c.owner, "grid", OM_pointer_type, 2, grid, 0, -1);
  // INT_MAX is the largest length an int can give, so index INT_MAX - 1 is still inside the
  // declared range and a refusal must come from growing the holder, not from the range check.
  const int most[] = {INT_MAX};
  c.imax = OM_create_attribute(c.owner, "imax", OM_int_type, 1, most, OM_optional_property, -1);
  c.rmax =
      OM_create_attribute(c.owner, "rmax", OM_double_type, 1, most, OM_optional_property, -1);
  const int eight[] = {8};
  c.ol8 = OM_create_attribute(c.owner, "ol8", OM_logical_type, 1, eight, OM_optional_property, -1);
  c.opt_refs = OM_create_attribute(c.owner, "opt_refs", OM_pointer_type, 1, variable,
                                   OM_optional_property, -1);
  c.opt_ints = OM_create_attribute(c.owner, "opt_ints", OM_int_type, 1, variable,
                                   OM_optional_property, -1);
  OM_initialise_class(c.owner);
  OM_initialise_class(c.part);
  OM_initialise_class(c.peer);
  return c;
}

// Each test gets a new fixture from gtest, hence its own classes and its own empty owner o_. The
// base SetUp has to run first, as the classes and the object are created in the world it prepares.
class PointerWriteTest : public testkit::om::MetaWorldTest {
 protected:
  void SetUp() override {
    MetaWorldTest::SetUp();
    c_ = make_write_classes();
    o_ = OM_create_object(c_.owner);
  }
  OM_object_s* part() { return OM_create_object(c_.part); }
  OM_object_s* peer() { return OM_create_object(c_.peer); }
  // Reads the owner field straight from the object, so p must be an instance of the part class and
  // still alive; test is_freed first. For a part held in a variable array the owner is the array
  // object, not the object that has the attribute.
  static OM_object_s* owner_of(const void* p) {
    return ((const OM_subobject_s*)p)->subobject_owner;
  }
  // Gives the array object whose pointer sits in o's field, or null while none has been made. Use
  // it for variable attributes; the tests read the elements of fixed4 through OM_ask_pointers
  // instead.
  OM_variable_object_s* array(OM_object_s* o, int attribute) {
    return (OM_variable_object_s*)field_of(o, attribute_of(c_.owner, attribute)->offset);
  }
  int length(OM_object_s* o, int attribute) {
    OM_variable_object_s* a = array(o, attribute);
    return a != nullptr ? a->number_of_elements : 0;
  }
  std::vector<void*> elements(OM_object_s* o, int attribute) {
    std::vector<void*> out((size_t)length(o, attribute));
    if (!out.empty()) OM_ask_pointers(o, attribute, 0, (int)out.size(), out.data());
    return out;
  }
  // The parts of o's array in the order given.
  void fill(OM_object_s* o, std::vector<void*> parts) {
    OM_set_pointers(o, c_.parts, 0, (int)parts.size(), parts.data());
  }

  WriteClasses c_;
  OM_object_s* o_ = nullptr;
};

// Each form hands the array parts it already holds. A write that let go of the old elements before
// taking in the new ones would delete a part that is about to be stored again, so the checks cover
// life and owner as well as order.
TEST_F(PointerWriteTest, AWriteOfTheArraysOwnPartsKeepsThemOwnedByTheArray) {
  const struct {
    const char* form;
    std::function<void(void*, void*, void*)> write;
    int want[3];  // 0, 1, 2 for S0, S1, S2; -1 past the end
  } rows[] = {
      {"plural, longer",
       [&](void* s0, void* s1, void* s2) {
         // The array grows from two elements to three. S0 and S1 are both old and new values, and
         // if growth makes a new array object, their owner has to follow it.
         void* v[] = {s0, s1, s2};
         OM_set_pointers(o_, c_.parts, 0, 3, v);
       },
       {0, 1, 2}},
      {"plural, exchanged in place",
       [&](void* s0, void* s1, void*) {
         void* v[] = {s1, s0};
         OM_set_pointers(o_, c_.parts, 0, 2, v);
       },
       {1, 0, -1}},
      {"replace with the same part",
       [&](void* s0, void*, void*) {
         void* v[] = {s0};
         OM_replace_pointer_elems(o_, c_.parts, 0, 1, 1, v, 0, nullptr);
       },
       {0, 1, -1}},
      {"run, exchanged",
       [&](void* s0, void* s1, void*) {
         void* v[] = {s1, s0};
         const int at[] = {0};
         OM__set_pointer_elems(o_, c_.parts, nullptr, 2, v, 1, at);
       },
       {1, 0, -1}},
  };
  for (const auto& r : rows) {
    void* s[] = {part(), part(), part()};
    fill(o_, {s[0], s[1]});
    const auto e = caught([&] { r.write(s[0], s[1], s[2]); });
    EXPECT_EQ(0, e.code) << r.form << ": " << e.message;
    std::vector<void*> want;
    for (int k : r.want)
      if (k >= 0) want.push_back(s[k]);
    EXPECT_EQ(want, elements(o_, c_.parts)) << r.form;
    for (void* p : want) {
      // ASSERT stops the test here, as owner_of would otherwise read a freed part. The array is
      // fetched again after the write, since growing may have replaced it.
      ASSERT_FALSE(is_freed(p)) << r.form;
      EXPECT_EQ((OM_object_s*)array(o_, c_.parts), owner_of(p)) << r.form;
    }
    // A plural write of no elements from a null block must pass without an error. The replace that
    // follows takes out the full length and leaves the array empty for the next row.
    OM_set_pointers(o_, c_.parts, 0, 0, nullptr);
    OM_replace_pointer_elems(o_, c_.parts, 0, length(o_, c_.parts), 0, nullptr, 0, nullptr);
  }
}

// The part s goes into o's array, then into p's, which becomes its owner while o's array still
// points to it. From then on o's element is a stale pointer that must not change the owner or the
// life of s.
TEST_F(PointerWriteTest, APartTakenOverByAnotherArrayIsLeftToIt) {
  OM_object_s* p = OM_create_object(c_.owner);
  void* s = part();
  fill(o_, {s});
  fill(p, {s});
  ASSERT_EQ((OM_object_s*)array(p, c_.parts), owner_of(s));

  // Growing o's array moves its elements: the stale one is not re-owned.
  void* fresh = part();
  const int one[] = {1};
  OM_set_pointer_elem(o_, c_.parts, fresh, 1, one);
  EXPECT_EQ((OM_object_s*)array(p, c_.parts), owner_of(s));

  // Removing the stale element does not delete what p's array holds.
  OM_remove_elems(o_, c_.parts, 0, 1, 0, nullptr);
  ASSERT_FALSE(is_freed(s));
  EXPECT_EQ((OM_object_s*)array(p, c_.parts), owner_of(s));
  EXPECT_EQ(std::vector<void*>{s}, elements(p, c_.parts));
  EXPECT_EQ(std::vector<void*>{fresh}, elements(o_, c_.parts));
}

// These attributes take subobjects, so the peer, a storable object, is refused with 580142. Where
// two values are given the good part comes first: a write that stored values as it tested them
// would already have taken pt into the array.
TEST_F(PointerWriteTest, ARefusedPointerWriteChangesNothing) {
  const struct {
    const char* form;
    int attribute;
    bool holds_part;  // element 0 holds an owned part before the write
    std::function<void(void*, void*)> write;
  } rows[] = {
      {"plural", c_.parts, false,
       [&](void* pt, void* pe) {
         void* v[] = {pt, pe};
         OM_set_pointers(o_, c_.parts, 0, 2, v);
       }},
      {"run", c_.parts, false,
       [&](void* pt, void* pe) {
         void* v[] = {pt, pe};
         const int at[] = {0};
         OM__set_pointer_elems(o_, c_.parts, nullptr, 2, v, 1, at);
       }},
      {"fixed plural", c_.fixed4, false,
       [&](void* pt, void* pe) {
         void* v[] = {pt, pe};
         OM_set_pointers(o_, c_.fixed4, 0, 2, v);
       }},
      {"fixed run", c_.fixed4, false,
       [&](void* pt, void* pe) {
         void* v[] = {pt, pe};
         const int at[] = {0};
         OM__set_pointer_elems(o_, c_.fixed4, nullptr, 2, v, 1, at);
       }},
      {"append", c_.parts, false,
       [&](void*, void* pe) {
         const int at[] = {0};
         OM_set_pointer_elem(o_, c_.parts, pe, 1, at);
       }},
      {"replace", c_.parts, true,
       [&](void*, void* pe) {
         void* v[] = {pe};
         OM_replace_pointer_elems(o_, c_.parts, 0, 1, 1, v, 0, nullptr);
       }},
  };
  for (const auto& r : rows) {
    OM_object_s* held = nullptr;
    if (r.holds_part) {
      held = part();
      fill(o_, {held});
    }
    // elements() goes through a variable array, so only the parts attribute is recorded this way.
    // fixed4 has had no successful write and is expected to be four nulls.
    const std::vector<void*> before =
        r.attribute == c_.parts ? elements(o_, c_.parts) : std::vector<void*>{};
    void* pt = part();
    void* pe = peer();
    const auto e = caught([&] { r.write(pt, pe); });
    EXPECT_EQ(580142, e.code) << r.form << ": " << e.message;
    // pt may not be left with an owner: the refused write has to test its values before it claims
    // a part.
    EXPECT_EQ(nullptr, owner_of(pt)) << r.form;
    if (r.attribute == c_.parts) {
      EXPECT_EQ(before, elements(o_, c_.parts)) << r.form;
    } else {
      void* all[4] = {};
      OM_ask_pointers(o_, c_.fixed4, 0, 4, all);
      for (void* v : all) EXPECT_EQ(nullptr, v) << r.form;
    }
    if (held != nullptr) {
      ASSERT_FALSE(is_freed(held)) << r.form;
      EXPECT_EQ((OM_object_s*)array(o_, c_.parts), owner_of(held)) << r.form;
      OM_replace_pointer_elems(o_, c_.parts, 0, 1, 0, nullptr, 0, nullptr);
    }
  }
}

// An optional attribute is absent until its holder exists, and the first write has to make that
// holder. A refusal must leave none behind, or OM_is_opt_att_present would report an attribute
// that was not set. Two rows share opt_ptr, so the second also needs the first to leave it absent.
TEST_F(PointerWriteTest, ARefusedWriteMakesNoOptionalHolderOrLinkSet) {
  const struct {
    const char* form;
    int attribute;
    int code;
    std::function<void()> write;
  } rows[] = {
      {"simple", c_.opt_ptr, 580142, [&] { OM_set_pointer(o_, c_.opt_ptr, part()); }},
      {"unloaded", c_.opt_ptr, 65,
       [&] { OM_set_unloaded_pointer(o_, c_.opt_ptr, (OM_stub_s*)peer(), 0); }},
      {"element past the end", c_.opt_refs, 580009,
       [&] {
         const int five[] = {5};
         OM_set_pointer_elem(o_, c_.opt_refs, peer(), 1, five);
       }},
      {"link", c_.opt_links, 580142, [&] { OM_add_link(o_, c_.opt_links, part()); }},
      {"length beyond the heap", c_.opt_ints, 580012,
       [&] { OM_set_array_length(o_, c_.opt_ints, INT32_MAX / 2, 0, nullptr); }},
  };
  for (const auto& r : rows) {
    const auto e = caught(r.write);
    EXPECT_EQ(r.code, e.code) << r.form << ": " << e.message;
    EXPECT_FALSE(OM_is_opt_att_present(o_, r.attribute)) << r.form;
  }
  // A plain link-set attribute keeps no new set either.
  const auto e = caught([&] { OM_add_link(o_, c_.links, part()); });
  EXPECT_EQ(580142, e.code) << e.message;
  EXPECT_EQ(nullptr, field_of(o_, attribute_of(c_.owner, c_.links)->offset));
}

TEST_F(PointerWriteTest, ShapeRefusalsNameTheSubscriptAndItsCurrentRangeFirst) {
  // Two rows give the range 0..1 that the messages for vr quote. The range has to be the object's
  // current one, as the declared dimension of -1 has no upper end.
  OM_set_array_length(o_, c_.vr, 2, 0, nullptr);
  void* none[] = {nullptr};
  const struct {
    const char* form;
    std::function<void()> call;
    std::string text;
  } rows[] = {
      {"remove past the rows", [&] { OM_vremove_elems(o_, c_.vr, 0, 1, 1, 5); },
       "5 out of range 0..1 for dimension 0 of attribute \"vr\""},
      {"replace in a fixed grid",
       [&] {
         const int seven[] = {7};
         OM_replace_pointer_elems(o_, c_.grid, 0, 0, 1, none, 1, seven);
       },
       "7 out of range 0..2 for dimension 0 of attribute \"grid\""},
      {"length below the rows", [&] { OM_vask_array_length(o_, c_.vr, 1, -1); },
       "-1 out of range 0..1 for dimension 0 of attribute \"vr\""},
      {"set length below the rows", [&] { OM_vset_array_length(o_, c_.vr, 1, 1, -1); },
       "-1 out of range 0..1 for dimension 0 of attribute \"vr\""},
  };
  for (const auto& r : rows) {
    const auto e = caught(r.call);
    EXPECT_EQ(580009, e.code) << r.form << ": " << e.message;
    EXPECT_NE(std::string::npos, e.message.find(r.text)) << r.form << ": " << e.message;
  }
  // In range, the shape is refused as before.
  EXPECT_EQ(580018, caught([&] { OM_vremove_elems(o_, c_.vr, 0, 1, 1, 1); }).code);
}

// An optional array grows by steps, and for a fixed dimension the step is its whole length. With
// one element present that makes 1 + 2147483647 = 2147483648, one more than an int can count, so
// the sum has to be refused instead of wrapping.
TEST_F(PointerWriteTest, OptionalNumberGrowthPastAnElementCountIsRefusedInItsOwnWords) {
  for (int attribute : {c_.imax, c_.rmax}) {
    OM_set_array_length(o_, attribute, 1, 0, nullptr);
    ASSERT_EQ(1, OM_ask_array_length(o_, attribute, 0, nullptr));
    const auto e = caught([&] {
      if (attribute == c_.imax)
        OM_vset_int_elem(o_, attribute, 6, 1, INT_MAX - 1);
      else
        OM_vset_real_elem(o_, attribute, 6.0, 1, INT_MAX - 1);
    });
    EXPECT_EQ(580055, e.code) << e.message;
    EXPECT_NE(std::string::npos, e.message.find("cannot hold 2147483648 elements")) << e.message;
    EXPECT_EQ(1, OM_ask_array_length(o_, attribute, 0, nullptr));
  }
}

TEST_F(PointerWriteTest, AnOptionalFixedLogicalReadPastTheEndIsWordedByItsFixedLength) {
  const bool set[8] = {true, false, true, false, true, false, true, false};
  OM_set_logicals(o_, c_.ol8, 0, 8, set);
  bool out[8] = {};
  // Reading four from 5 would reach index 8, one past the last index 7. All eight were written
  // first, so the refusal comes from the range and not from an absent holder.
  const auto e = caught([&] { OM_ask_logicals(o_, c_.ol8, 5, 4, out); });
  EXPECT_EQ(580009, e.code) << e.message;
  EXPECT_NE(std::string::npos, e.message.find("Attempt to write out of range 0..7 of attribute \"ol8\""))
      << e.message;
}

}  // namespace
