// The function family: reads that find a named function and keep it, writes that store what
// they are given, optional arrays in holders and the words of refusals.

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <functional>

#include "kelp/om/access/om_access_testutil.h"
#include "kelp/om/access/om_pointer_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/heap/om_undo.h"

namespace {

using om_access_test::says;
using testkit::raised;

void* first(void) { return nullptr; }
void* second(void) { return (void*)&second; }

OM_function_s named(const char* name) {
  return OM_function_s{OM_lookup_unique_function_name(name), nullptr};
}

class FunctionAccess : public om_access_test::AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    fn_ = add("fn", OM_function_type, 0, nullptr);
    f4_ = add("f4", OM_function_type, 1, dims(4));
    vfn_ = add("vfn", OM_function_type, 1, dims(-1));
    f23_ = add("f23", OM_function_type, 2, dims(2, 3));
    ofn_ = add("ofn", OM_function_type, 0, nullptr, OM_optional_property);
    of4_ = add("of4", OM_function_type, 1, dims(4), OM_optional_property);
    of23_ = add("of23", OM_function_type, 2, dims(2, 3), OM_optional_property);
    ofnear_ = add("ofnear", OM_function_type, 1, dims(INT_MAX - 1), OM_optional_property);
    ofmax_ = add("ofmax", OM_function_type, 1, dims(INT_MAX), OM_optional_property);
  }
  // The value the object's field holds now, without resolving it.
  OM_function_s raw(OM_object_s* o, int attribute_id) {
    OM__access_s a;
    OM__access_begin(&a, nullptr, o, attribute_id, true);
    OM_function_s v;
    std::memcpy(&v, (const char*)o + a.attribute->offset, sizeof v);
    return v;
  }
  int fn_ = 0, f4_ = 0, vfn_ = 0, f23_ = 0, ofn_ = 0, of4_ = 0, of23_ = 0, ofnear_ = 0, ofmax_ = 0;
};

TEST_F(FunctionAccess, AReadKeepsTheFunctionItFindsAndAnUndoReturnsTheBareName) {
  const char* name = OM_declare_function("fa_first", first);
  OM_object_s* o = make();
  OM_set_function(o, fn_, named("fa_first"));
  EXPECT_EQ(nullptr, raw(o, fn_).function);
  const int mark = OM_place_undo_mark();
  const OM_function_s got = OM_ask_function(o, fn_);
  EXPECT_EQ(name, got.name);
  EXPECT_EQ(first, got.function);
  EXPECT_EQ(first, raw(o, fn_).function);
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ(name, raw(o, fn_).name);
  EXPECT_EQ(nullptr, raw(o, fn_).function);
  EXPECT_EQ(first, OM_ask_function(o, fn_).function);
}

TEST_F(FunctionAccess, AnUnknownNameReadsNullUntilItIsDeclared) {
  OM_object_s* o = make();
  OM_set_function(o, fn_, named("fa_later"));
  OM_set_function_elem(o, f4_, named("fa_later"), 1, std::array<int, 1>{2}.data());
  EXPECT_EQ(nullptr, OM_ask_function(o, fn_).function);
  EXPECT_EQ(nullptr, OM_vask_function_elem(o, f4_, 1, 2).function);
  EXPECT_STREQ("fa_later", OM_ask_function(o, fn_).name);
  OM_declare_function("fa_later", second);
  EXPECT_EQ(second, OM_ask_function(o, fn_).function);
  EXPECT_EQ(second, OM_vask_function_elem(o, f4_, 1, 2).function);
}

TEST_F(FunctionAccess, AResolvingReadOfAnUnknownNameIsLoggedLikeAnyOther) {
  OM_object_s* o = make();
  OM_set_function(o, fn_, named("fa_never_declared"));
  OM_place_undo_mark();
  EXPECT_TRUE(OM_is_at_undo_mark());
  EXPECT_EQ(nullptr, OM_ask_function(o, fn_).function);
  EXPECT_FALSE(OM_is_at_undo_mark());
}

TEST_F(FunctionAccess, WithCheckingASetChecksTheClassOfTheHolderItFinds) {
  OM_object_s* o = make();
  // A holder of another family, chained as the holder of the function attribute.
  auto* wrong = (OM_opt_att_value_s*)OM_create_object(OM_opt_int_value_c);
  wrong->attr_p = const_cast<OM_attribute_s*>(OM_ask_attribute_p(o->isa, ofn_));
  const int head = OM_ask_attribute_p(o->isa, OM_lookup_attribute("om_opt_att_values"))->offset;
  std::memcpy((char*)o + head, &wrong, sizeof wrong);
  wrong->subobject_owner = o;
  MACH__checking_level = 1;
  const auto r = testkit::caught([&] { OM_set_function(o, ofn_, named("fa_first")); });
  MACH__checking_level = 0;
  EXPECT_EQ(580014, r.code) << r.message;
  EXPECT_NE(std::string::npos,
            r.message.find("is of class OM_opt_int_value, not of class OM_opt_function_value"))
      << r.message;
  OM_opt_att_value_s* none = nullptr;
  std::memcpy((char*)o + head, &none, sizeof none);
  OM_delete_object(wrong);
}

TEST_F(FunctionAccess, ANullPairIsReadWithoutLoggingAndAWriteStoresThePointerGiven) {
  OM_object_s* o = make();
  OM_declare_function("fa_first", first);
  const int mark = OM_place_undo_mark();
  const OM_function_s none = OM_ask_function(o, fn_);
  EXPECT_EQ(nullptr, none.name);
  EXPECT_EQ(nullptr, none.function);
  EXPECT_EQ(0, o->om_flags & OM__logged_flag);
  // The registry is not asked: the pointer given stays, even against the name.
  const OM_function_s odd{OM_lookup_unique_function_name("fa_first"), second};
  EXPECT_EQ(second, OM_set_function(o, fn_, odd).function);
  EXPECT_EQ(second, OM_ask_function(o, fn_).function);
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ(nullptr, raw(o, fn_).name);
}

// Whatever its families, any declared name resolves in an attribute: the pair is only handed
// back, never called by the object manager.
TEST_F(FunctionAccess, AnAttributeResolvesTheSystemsSetFunctionsToo) {
  OM_object_s* o = make();
  OM_set_function(o, fn_, named("string_key_hash"));
  EXPECT_EQ(OM_lookup_function("string_key_hash"), OM_ask_function(o, fn_).function);
  EXPECT_NE(nullptr, OM_ask_function(o, fn_).function);
}

TEST_F(FunctionAccess, ArraysResolveEveryElementTheyHandOut) {
  OM_declare_function("fa_first", first);
  OM_declare_function("fa_second", second);
  OM_object_s* o = make();
  const OM_function_s pair[2] = {named("fa_first"), named("fa_second")};
  OM_set_functions(o, vfn_, 0, 2, pair);
  OM_set_functions(o, f4_, 1, 2, pair);
  OM_vset_function_elem(o, f23_, named("fa_second"), 2, 1, 2);
  OM_function_s out[4] = {};
  OM_ask_functions(o, vfn_, 0, 2, out);
  EXPECT_EQ(first, out[0].function);
  EXPECT_EQ(second, out[1].function);
  OM_ask_functions(o, f4_, 0, 4, out);
  EXPECT_EQ(nullptr, out[0].name);
  EXPECT_EQ(first, out[1].function);
  EXPECT_EQ(second, out[2].function);
  EXPECT_EQ(second, OM_vask_function_elem(o, f23_, 2, 1, 2).function);
  // A variable array takes a run past its end and an element at its end.
  OM_set_functions(o, vfn_, 1, 3, std::array<OM_function_s, 3>{pair[0], pair[0], pair[1]}.data());
  OM_vset_function_elem(o, vfn_, pair[1], 1, 4);
  EXPECT_EQ(5, OM_vask_array_length(o, vfn_, 0));
  OM_replace_function_elems(o, vfn_, 0, 4, 1, pair, 0, nullptr);
  EXPECT_EQ(2, OM_vask_array_length(o, vfn_, 0));
  OM_ask_functions(o, vfn_, 0, 2, out);
  EXPECT_EQ(first, out[0].function);
  EXPECT_EQ(second, out[1].function);
}

// An element of a function array is two pointers, 16 bytes here: an optional array's holder
// counts elements by the byte offset over 16 and grows one row (strides[0] / 16) at a time.
TEST_F(FunctionAccess, OptionalArraysGrowInHoldersByWholeRows) {
  static_assert(sizeof(OM_function_s) == 2 * sizeof(void*));
  OM_declare_function("fa_first", first);
  OM_object_s* o = make();
  EXPECT_EQ(580152, raised([&] { OM_ask_function(o, ofn_); }).code);
  OM_set_function(o, ofn_, named("fa_first"));
  EXPECT_EQ(first, OM_ask_function(o, ofn_).function);

  // One fixed dimension of 4: the first write gives the holder all 4.
  OM_vset_function_elem(o, of4_, named("fa_first"), 1, 2);
  EXPECT_EQ(4, OM_vask_array_length(o, of4_, 0));
  for (int i = 0; i < 4; ++i) {
    const OM_function_s v = OM_vask_function_elem(o, of4_, 1, i);
    EXPECT_EQ(i == 2 ? first : nullptr, v.function) << i;
    if (i != 2) {
      EXPECT_EQ(nullptr, v.name) << i;
    }
  }

  // Two by three: rows of 3 elements; (1, 2) is element 5, beyond one row from an empty holder.
  testkit::Raised r = raised([&] { OM_vset_function_elem(o, of23_, named("fa_first"), 2, 1, 2); });
  EXPECT_EQ(580009, r.code);
  EXPECT_TRUE(says(r, "Attempt to non-incrementally extend optional attribute \"of23\"")) << r.message;
  OM_vset_function_elem(o, of23_, named("fa_first"), 2, 0, 1);
  OM_vset_function_elem(o, of23_, named("fa_first"), 2, 1, 2);
  EXPECT_EQ(first, OM_vask_function_elem(o, of23_, 2, 1, 2).function);
  EXPECT_EQ(nullptr, OM_vask_function_elem(o, of23_, 2, 1, 1).function);
}

// A fixed first dimension addressed alone grows the holder by its whole extent. From one
// element held, the last element of an extent of INT_MAX - 1 asks for INT_MAX elements, which
// the count takes and the heap then refuses; that of an extent of INT_MAX asks for one more than
// a count holds, and is refused before anything grows.
TEST_F(FunctionAccess, AHolderNeverGrowsPastWhatItsCountHolds) {
  OM_declare_function("fa_first", first);
  const struct {
    const char* what;
    int attribute;
    int last;
    int code;
    const char* text;
  } rows[] = {
      {"the largest that fits", ofnear_, INT_MAX - 2, 580012, "OM out of space"},
      {"one past it", ofmax_, INT_MAX - 1, 580009,
       "Optional attribute \"ofmax\" cannot hold 2147483648 elements"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    OM_object_s* o = make();
    OM_set_array_length(o, row.attribute, 1, 0, nullptr);
    OM_vset_function_elem(o, row.attribute, named("fa_first"), 1, 0);
    const testkit::Raised r =
        raised([&] { OM_vset_function_elem(o, row.attribute, named("fa_first"), 1, row.last); });
    EXPECT_EQ(row.code, r.code) << r.message;
    EXPECT_TRUE(says(r, row.text)) << r.message;
    EXPECT_EQ(1, OM_ask_array_length(o, row.attribute, 0, nullptr));
    EXPECT_EQ(first, OM_vask_function_elem(o, row.attribute, 1, 0).function);
  }
}

TEST_F(FunctionAccess, RefusalsNameTheAttribute) {
  OM_object_s* o = make();
  OM_function_s out[8];
  const OM_function_s in[8] = {};
  const struct {
    const char* what;
    std::function<void()> call;
    int code;
    const char* text;
  } rows[] = {
      {"type", [&] { OM_ask_function(o, i_); }, 580070,
       "Attribute \"i\" is not of OM_function_t type"},
      {"simple", [&] { OM_set_function(o, f4_, in[0]); }, 580056,
       "Attribute \"f4\" is not simple"},
      {"count", [&] { OM_vask_function_elem(o, f23_, 1, 0); }, 580056,
       "Bad number of subscripts 1 for attribute \"f23\""},
      {"33", [&] { OM_vask_function_elem(o, f4_, 33, 0); }, 580056, "nsubscripts 33 is too big"},
      {"single", [&] { OM_ask_functions(o, f23_, 0, 1, out); }, 580056,
       "Attribute \"f23\" is not single dimensional"},
      {"read past fixed", [&] { OM_ask_functions(o, f4_, 2, 3, out); }, 580009,
       "Bad arguments start = 2 number = 3 length of attribute = 4"},
      {"read past variable", [&] { OM_ask_functions(o, vfn_, 0, 1, out); }, 580009,
       "Bad arguments to OM_ask_functions start = 0 number = 1 length of attribute = 0"},
      {"read absent", [&] { OM_ask_functions(o, of4_, 0, 1, out); }, 580152,
       "Attribute \"of4\" is not present"},
      {"write negative", [&] { OM_set_functions(o, f4_, -1, 1, in); }, 580009,
       "Attempt to write out of range 0.. of attribute \"f4\""},
      {"write past fixed", [&] { OM_set_functions(o, f4_, 3, 2, in); }, 580009,
       "Attempt to write out of range 0..3 of attribute \"f4\""},
      {"gap", [&] { OM_set_functions(o, vfn_, 1, 1, in); }, 580055, ""},
      {"element gap", [&] { OM_vset_function_elem(o, vfn_, in[0], 1, 1); }, 580055, ""},
      {"replace other", [&] { OM_replace_function_elems(o, v_, 0, 0, 1, in, 0, nullptr); },
       580069, "Incorrect replace routine called for attribute \"v\""},
  };
  for (const auto& row : rows) {
    const testkit::Raised r = raised(row.call);
    EXPECT_EQ(row.code, r.code) << row.what << ": " << r.message;
    EXPECT_TRUE(says(r, row.text)) << row.what << ": " << r.message;
  }
  EXPECT_EQ(0, OM_vask_array_length(o, vfn_, 0));
}

}  // namespace
