// The test file writer keeps its own, hand-written order of the attributes that records of the
// object manager's own classes hold. It must agree with the order this library lays those
// classes out in, or files written for the reader's tests would not be what a real save holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_meta.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/om/dictionary/om_meta_order_testutil.h"
#include "testkit/om/meta_world_test.h"
#include "testkit/omfile/hand_coded.h"
#include "testkit/omfile/meta_order.h"

namespace {

using testkit::omfile::meta_class_orders;

class MetaOrderAgreementTest : public testkit::om::MetaWorldTest {};

TEST_F(MetaOrderAgreementTest, TheWritersOrderIsTheLayoutsOrder) {
  ASSERT_FALSE(meta_class_orders().empty());
  for (const auto& expected : meta_class_orders()) om_meta_order_test::expect_layout_order(expected);
}

// The hand-coded records name the attributes they fill; each must be one of the class's, of the
// type its encoding gives. Fields that nothing keeps have names of the writer's own.
TEST_F(MetaOrderAgreementTest, TheHandCodedFieldsAreAttributesOfTheirTypes) {
  using testkit::omfile::HandCoding;
  ASSERT_FALSE(testkit::omfile::hand_coded_orders().empty());
  for (const auto& order : testkit::omfile::hand_coded_orders()) {
    const int class_id = OM_lookup_class(order.class_name.c_str());
    ASSERT_GT(class_id, 0) << order.class_name;
    OM_initialise_class(class_id);
    for (const auto& field : order.fields) {
      SCOPED_TRACE(order.class_name + "." + field.name);
      if (field.name.rfind("skipped_", 0) == 0 || field.name == "second_name" ||
          field.name == "dropped_index") {
        EXPECT_TRUE(field.coding == HandCoding::skipped_string ||
                    field.coding == HandCoding::flagged_string_dropped ||
                    field.coding == HandCoding::index);
        continue;
      }
      const int id = OM_lookup_attribute(field.name.c_str());
      const OM_attribute_s* a = id > 0 ? OM_ask_attribute_p_ne(class_id, id) : nullptr;
      ASSERT_NE(nullptr, a);
      switch (field.coding) {
        case HandCoding::index:
          EXPECT_EQ(OM_pointer_type, a->type);
          EXPECT_EQ(1, a->length);
          break;
        case HandCoding::flagged_string:
          EXPECT_EQ(OM_string_type, a->type);
          break;
        case HandCoding::flagged_array:
          ASSERT_NE(nullptr, a->dims);
          EXPECT_EQ(-1, a->dims->values[0]);
          break;
        case HandCoding::int_:
        case HandCoding::int32:
          EXPECT_EQ(OM_int_type, a->type);
          break;
        case HandCoding::int16:
          EXPECT_EQ(OM_short_type, a->type);
          break;
        case HandCoding::byte:
          EXPECT_EQ(OM_logical_type, a->type);
          break;
        default:
          ADD_FAILURE() << "coding of a dropped field";
      }
    }
  }
}

}  // namespace
