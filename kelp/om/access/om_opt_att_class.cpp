// The holder class of each optional attribute type.

#include "kelp/om/access/om_opt_att_private.h"
#include "kelp/om/dictionary/om_meta.h"

namespace {

// The class ids are read at each call: they are set by the meta schema's build and go back to 0
// when the world is forgotten, and 0 is never a holder class.
int holder(int class_id) { return class_id > 0 ? class_id : -1; }

}  // namespace

// The type selects one of the class id variables and is_array decides which of the two switches is
// asked. Each answer passes through holder(), so an id that is still 0 comes back as -1, and
// callers have a single value to test for "no holder". For example, OM_int_type with is_array true
// gives OM_opt_int_values_c once that id is set, and -1 before.
int OM__opt_att_value_class(OM_type_t type, bool is_array) {
  if (is_array) {
    switch (type) {
      case OM_logical_type: return holder(OM_opt_logical_values_c);
      case OM_char_type: return holder(OM_opt_char_values_c);
      case OM_short_type: return holder(OM_opt_short_values_c);
      case OM_int_type: return holder(OM_opt_int_values_c);
      case OM_pointer_type: return holder(OM_opt_pointer_values_c);
      case OM_float_type: return holder(OM_opt_float_values_c);
      case OM_double_type: return holder(OM_opt_double_values_c);
      case OM_byte_type: return holder(OM_opt_byte_values_c);
      case OM_date_type: return holder(OM_opt_date_values_c);
      case OM_tag_type: return holder(OM_opt_tag_values_c);
      case OM_string_type: return holder(OM_opt_string_values_c);
      case OM_function_type: return holder(OM_opt_function_values_c);
      case OM_u_pointer_type: return holder(OM_opt_untyped_ptr_values_c);
      case OM_utf8_string_type: return holder(OM_opt_utf8_string_values_c);
      case OM_ki_tag_type: return holder(OM_opt_ki_tag_values_c);
      case OM_relation_type: return holder(OM_opt_link_set_values_c);
      // Numbers that belong to no type end here too, so an odd type is answered with -1 and raises
      // no error.
      default: return -1;
    }
  }
  // Reached for scalars only, since each branch of the array switch returns. A type that gains
  // both holders needs a case in both switches.
  switch (type) {
    case OM_logical_type: return holder(OM_opt_logical_value_c);
    case OM_char_type: return holder(OM_opt_char_value_c);
    case OM_short_type: return holder(OM_opt_short_value_c);
    case OM_int_type: return holder(OM_opt_int_value_c);
    case OM_pointer_type: return holder(OM_opt_pointer_value_c);
    case OM_float_type: return holder(OM_opt_float_value_c);
    case OM_double_type: return holder(OM_opt_double_value_c);
    case OM_byte_type: return holder(OM_opt_byte_value_c);
    case OM_date_type: return holder(OM_opt_date_value_c);
    case OM_tag_type: return holder(OM_opt_tag_value_c);
    case OM_string_type: return holder(OM_opt_string_value_c);
    case OM_function_type: return holder(OM_opt_function_value_c);
    // Kept apart from OM_pointer_type: with checking on, OM_ask_pointer tests the holder it finds
    // against the scalar class for the attribute's own type, so these two cases must not share a
    // class.
    case OM_u_pointer_type: return holder(OM_opt_untyped_ptr_value_c);
    case OM_utf8_string_type: return holder(OM_opt_utf8_string_value_c);
    case OM_ki_tag_type: return holder(OM_opt_ki_tag_value_c);
    default: return -1;
  }
}
