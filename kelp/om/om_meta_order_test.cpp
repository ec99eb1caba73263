// The test file writer keeps its own, hand-written order of the attributes that records of the
// object manager's own classes hold. It must agree with the order this library lays those
// classes out in, or files written for the reader's tests would not be what a real save holds.
#include <gtest/gtest.h>

#include "kelp/om/om_meta_order_testutil.h"
#include "testkit/om/meta_world_test.h"
#include "testkit/omfile/meta_order.h"

namespace {

using testkit::omfile::meta_class_orders;

class MetaOrderAgreementTest : public testkit::om::MetaWorldTest {};

TEST_F(MetaOrderAgreementTest, TheWritersOrderIsTheLayoutsOrder) {
  ASSERT_FALSE(meta_class_orders().empty());
  for (const auto& expected : meta_class_orders()) om_meta_order_test::expect_layout_order(expected);
}

}  // namespace
