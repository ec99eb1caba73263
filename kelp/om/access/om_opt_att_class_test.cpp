// The holder class of each optional attribute type, checked against the meta schema's holder
// classes: each answer is a holder whose value attribute has the type asked for.

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "kelp/om/access/om_opt_att_private.h"
#include "kelp/om/dictionary/om_boot.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_meta.h"
#include "kelp/om/om.h"
#include "testkit/om/meta_world_test.h"

namespace {

using OptAttClassTest = testkit::om::MetaWorldTest;

// One attribute type with the names of its two holder classes. The type is a plain int so that
// bare numbers can stand in the table beside the named types.
struct Row {
  int type;
  const char* scalar;  // null: none
  const char* array;   // null: none
};

// A null name is an expectation too: the lookup must answer -1 for that form. A relation has only
// the array name, while a class or descriptor type has neither.
const Row kRows[] = {
    {OM_logical_type, "OM_opt_logical_value", "OM_opt_logical_values"},
    {OM_char_type, "OM_opt_char_value", "OM_opt_char_values"},
    {OM_short_type, "OM_opt_short_value", "OM_opt_short_values"},
    {OM_int_type, "OM_opt_int_value", "OM_opt_int_values"},
    {OM_pointer_type, "OM_opt_pointer_value", "OM_opt_pointer_values"},
    {OM_float_type, "OM_opt_float_value", "OM_opt_float_values"},
    {OM_double_type, "OM_opt_double_value", "OM_opt_double_values"},
    {OM_byte_type, "OM_opt_byte_value", "OM_opt_byte_values"},
    {OM_date_type, "OM_opt_date_value", "OM_opt_date_values"},
    {OM_tag_type, "OM_opt_tag_value", "OM_opt_tag_values"},
    {10, nullptr, nullptr},
    {11, nullptr, nullptr},
    {OM_class_type, nullptr, nullptr},
    {OM_string_type, "OM_opt_string_value", "OM_opt_string_values"},
    {OM_function_type, "OM_opt_function_value", "OM_opt_function_values"},
    {OM_u_pointer_type, "OM_opt_untyped_ptr_value", "OM_opt_untyped_ptr_values"},
    {OM_utf8_string_type, "OM_opt_utf8_string_value", "OM_opt_utf8_string_values"},
    {OM_ki_tag_type, "OM_opt_ki_tag_value", "OM_opt_ki_tag_values"},
    {OM_relation_type, nullptr, "OM_opt_link_set_values"},
    {OM_descriptor_type, nullptr, nullptr},
};

// Each row is tried in both forms. The class id is turned back into a name and then followed into
// the dictionary, so the test depends on no particular id numbers.
TEST_F(OptAttClassTest, EachTypeHasItsScalarAndArrayHolder) {
  const int holder_base = OM_lookup_class("OM_opt_att_value");
  ASSERT_GT(holder_base, 0);
  for (const Row& r : kRows) {
    for (bool is_array : {false, true}) {
      const char* name = is_array ? r.array : r.scalar;
      const int got = OM__opt_att_value_class(r.type, is_array);
      // The rows share the same expectations, so the trace tells which type and form failed.
      SCOPED_TRACE("type " + std::to_string(r.type) + (is_array ? " array" : " scalar"));
      if (name == nullptr) {
        EXPECT_EQ(-1, got);
        // With no class to look into, the dictionary checks below do not apply.
        continue;
      }
      // Fatal, because the id is used for the lookups that follow.
      ASSERT_GT(got, 0);
      EXPECT_STREQ(name, OM_ask_class_name(got));
      EXPECT_TRUE(OM_is_subclass(got, holder_base));
      // The holder keeps a value of the type asked for.
      const int value_att = OM_lookup_attribute(is_array ? "values" : "value");
      // Array holders keep their contents in "values" and scalar holders in "value", so the
      // attribute is looked up by the form and then within the class found.
      const OM_attribute_s* value = OM_ask_attribute_p_ne(got, value_att);
      ASSERT_NE(nullptr, value);
      // Compares the dictionary's own record with the row, so a holder with the right name but a
      // value of another type would still fail.
      EXPECT_EQ(r.type, value->type);
    }
  }
}

// The extremes and 20, which has no row in the table, must reach the default of both switches.
TEST_F(OptAttClassTest, TypesOutsideTheTableHaveNoHolder) {
  for (int type : {-1, 20, 255, INT_MAX, INT_MIN})
    for (bool is_array : {false, true})
      EXPECT_EQ(-1, OM__opt_att_value_class(type, is_array)) << type << " " << is_array;
}

// Runs the table against a world that has been shut down, where even types with a holder must
// answer -1.
TEST_F(OptAttClassTest, NoHolderBeforeTheMetaSchemaIsBuilt) {
  OM_shutdown_module();
  for (const Row& r : kRows) {
    EXPECT_EQ(-1, OM__opt_att_value_class(r.type, false)) << r.type;
    EXPECT_EQ(-1, OM__opt_att_value_class(r.type, true)) << r.type;
  }
  // Building the world again sets the ids again. The expected id is read afterwards, so an answer
  // remembered from the first world is not relied on.
  testkit::om::boot_meta_world();
  EXPECT_EQ(OM_opt_int_values_c, OM__opt_att_value_class(OM_int_type, true));
}

}  // namespace
