// The check that the test file writer's hand-written order of a class's stored attributes is the
// order this library lays the class out in.
#ifndef KELP_OM_OM_META_ORDER_TESTUTIL_H
#define KELP_OM_OM_META_ORDER_TESTUTIL_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelp/om/dictionary/om_meta.h"
#include "kelp/om/sets/om_set.h"
#include "testkit/omfile/meta_order.h"

namespace om_meta_order_test {

// Attributes that a record leaves out: transient, class variables, optional ones.
constexpr int kNotStored = 0x1 | 0x10 | 0x8000;

inline void expect_layout_order(const testkit::omfile::MetaClassOrder& expected) {
  SCOPED_TRACE(expected.name);
  const int class_id = OM_lookup_class(expected.name.c_str());
  ASSERT_GT(class_id, 0);
  OM_initialise_class(class_id);
  const OM_class_s* klass = OM_ask_class_of_class_id(class_id);
  EXPECT_EQ(expected.tagged, OM_is_subclass(class_id, OM_tagged_object_c));
  std::vector<std::string> laid_out, written;
  std::vector<int> laid_out_types, written_types;
  const OM_pointer_vla_s* flat = klass->flat_attributes;
  for (int i = 0; flat != nullptr && i < flat->number_of_elements; ++i) {
    const auto* a = (const OM_attribute_s*)flat->values[i];
    if ((a->properties & kNotStored) != 0) continue;
    laid_out.push_back(OM_ask_string_chars(a->name));
    laid_out_types.push_back(a->type);
  }
  for (const auto& a : expected.attributes) {
    written.push_back(a.name);
    written_types.push_back(a.type);
  }
  EXPECT_EQ(written, laid_out);
  EXPECT_EQ(written_types, laid_out_types);
}

}  // namespace om_meta_order_test

#endif
