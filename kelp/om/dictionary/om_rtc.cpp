// The run-time-code table of a class: small codes that schema modules give attributes, which
// also change how an optional number array grows.

#include <cstdint>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/dictionary/om_class_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_undo.h"

// The table is an untyped-pointer array in the object heap, two elements per pair: the code,
// then the attribute. It lives and rolls back with the class record that points to it, and
// goes with the heap, so it needs no storage of its own to free.
void OM_set_att_of_rtc(int class_id, int attribute_id, int rtc) {
  if (MACH__checking_level > 0 && !OM_valid_class_id(class_id))
    ERROR_raise(ERROR_line, OM__code_bad_class_id, "Bad class id %d", class_id);
  OM_attribute_s* attribute = OM_ask_attribute_p(class_id, attribute_id);
  OM_class_s* klass = OM__ask_class(class_id);
  auto* table = (OM_variable_object_s*)klass->rtc_to_att_table;
  const int n = table != nullptr ? table->number_of_elements : 0;
  OM_variable_object_s* result = OM__adjust_vla(nullptr, OM_untyped_pointer_vla_c, table, n, 0, 2);
  auto* pairs = (OM_untyped_pointer_vla_s*)result;
  pairs->values[n] = (void*)(intptr_t)rtc;
  pairs->values[n + 1] = attribute;
  if (result != table) {
    OM__log_if_unlogged((OM_object_s*)klass);
    klass->rtc_to_att_table = result;
  }
  OM__log_if_unlogged((OM_object_s*)attribute);
  attribute->rtc = rtc;
}

OM_attribute_s* OM_ask_att_of_rtc(int class_id, int rtc) {
  const OM_class_s* klass = OM__ask_class(class_id);
  const auto* pairs = (const OM_untyped_pointer_vla_s*)klass->rtc_to_att_table;
  if (pairs == nullptr) return nullptr;
  for (int i = 0; i + 1 < pairs->number_of_elements; i += 2)
    if ((int)(intptr_t)pairs->values[i] == rtc) return (OM_attribute_s*)pairs->values[i + 1];
  return nullptr;
}

void OM__drop_rtc_pairs_of(OM_class_s* klass, const OM_attribute_s* attribute) {
  auto* table = (OM_variable_object_s*)klass->rtc_to_att_table;
  if (table == nullptr) return;
  OM_variable_object_s* result = table;
  for (int i = 0; i + 1 < result->number_of_elements;) {
    if (((OM_untyped_pointer_vla_s*)result)->values[i + 1] != attribute) {
      i += 2;
      continue;
    }
    result = OM__adjust_vla(nullptr, OM_untyped_pointer_vla_c, result, i, 2, 0);
    if (result == nullptr) break;
  }
  if (result != table) {
    OM__log_if_unlogged((OM_object_s*)klass);
    klass->rtc_to_att_table = result;
  }
}
