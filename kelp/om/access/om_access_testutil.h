// Test classes for typed access, made at run time in the meta world: one attribute of each
// shape the families address, and a hook that refuses chosen values of constrained attributes.
#ifndef KELP_OM_OM_ACCESS_TESTUTIL_H
#define KELP_OM_OM_ACCESS_TESTUTIL_H

#include <cstring>
#include <set>
#include <string>

#include "kelp/om/access/om_access_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "testkit/om/meta_world_test.h"

namespace om_access_test {

// Builds, before each test, a class with plain, array, constrained and optional attributes, and
// keeps their ids in members for the tests to address. SetUp fills the ids through add, make
// creates objects of the class, and refuse installs refuse_chosen as the predicate for constrained
// values. That predicate and its set of refused ints are static state that outlives a test, so
// TearDown resets both. A derived fixture with its own SetUp must call this one first, or the ids
// stay 0.
class AccessTest : public testkit::om::MetaWorldTest {
 protected:
  void SetUp() override {
    MetaWorldTest::SetUp();
    klass_ = OM_create_class(nullptr, OM_storable_object_c, "access_test");
    i_ = add("i", OM_int_type, 0, nullptr);
    s_ = add("s", OM_short_type, 0, nullptr);
    b_ = add("b", OM_byte_type, 0, nullptr);
    d_ = add("d", OM_double_type, 0, nullptr);
    f_ = add("f", OM_float_type, 0, nullptr);
    l_ = add("l", OM_logical_type, 0, nullptr);
    dt_ = add("dt", OM_date_type, 0, nullptr);
    a10_ = add("a10", OM_int_type, 1, dims(10));
    b10_ = add("b10", OM_byte_type, 1, dims(10));
    m23_ = add("m23", OM_int_type, 2, dims(2, 3));
    v_ = add("v", OM_int_type, 1, dims(-1));
    vs_ = add("vs", OM_short_type, 1, dims(-1));
    vb_ = add("vb", OM_byte_type, 1, dims(-1));
    vd_ = add("vd", OM_double_type, 1, dims(-1));
    vf_ = add("vf", OM_float_type, 1, dims(-1));
    // The variable dimension comes first here, so one array holds whole rows of 3 ints: 2 rows are
    // 6 elements. In rv below it comes last, so each of the 2 rows leads to an array with a length
    // of its own.
    vr_ = add("vr", OM_int_type, 2, dims(-1, 3));
    rv_ = add("rv", OM_int_type, 2, dims(2, -1));
    a4d_ = add("a4d", OM_double_type, 1, dims(4));
    ci_ = add("ci", OM_int_type, 0, nullptr, OM_lower_bound_property);
    cr_ = add("cr", OM_double_type, 0, nullptr, OM_upper_bound_property);
    cia_ = add("cia", OM_int_type, 1, dims(2), OM_lower_bound_property);
    cra_ = add("cra", OM_double_type, 1, dims(2), OM_lower_bound_property);
    cv_ = add("cv", OM_int_type, 1, dims(-1), OM_lower_bound_property);
    l4_ = add("l4", OM_logical_type, 1, dims(4));
    vl_ = add("vl", OM_logical_type, 1, dims(-1));
    l23_ = add("l23", OM_logical_type, 2, dims(2, 3));
    dt3_ = add("dt3", OM_date_type, 1, dims(3));
    vdt_ = add("vdt", OM_date_type, 1, dims(-1));
    cdt_ = add("cdt", OM_date_type, 0, nullptr, OM_upper_bound_property);
    const int opt = OM_optional_property;
    oi_ = add("oi", OM_int_type, 0, nullptr, opt);
    os_ = add("os", OM_short_type, 0, nullptr, opt);
    of_ = add("of", OM_float_type, 0, nullptr, opt);
    ol_ = add("ol", OM_logical_type, 0, nullptr, opt);
    odt_ = add("odt", OM_date_type, 0, nullptr, opt);
    ov_ = add("ov", OM_int_type, 1, dims(-1), opt);
    ovb_ = add("ovb", OM_byte_type, 1, dims(-1), opt);
    o8_ = add("o8", OM_int_type, 1, dims(8), opt);
    o23_ = add("o23", OM_int_type, 2, dims(2, 3), opt);
    ovr_ = add("ovr", OM_double_type, 2, dims(-1, 3), opt);
    ol8_ = add("ol8", OM_logical_type, 1, dims(8), opt);
    ovl_ = add("ovl", OM_logical_type, 1, dims(-1), opt);
    ovdt_ = add("ovdt", OM_date_type, 1, dims(-1), opt);
    odt3_ = add("odt3", OM_date_type, 1, dims(3), opt);
    vp_ = add("vp", OM_pointer_type, 1, dims(-1));
  }
  void TearDown() override {
    // Null brings back the default predicate; without this the refusals of one test would carry
    // over into the next.
    OM__set_valid_attribute_value_hook(nullptr);
    refused_ints().clear();
    MetaWorldTest::TearDown();
  }

  // Both extents live in one static array, so the next call overwrites what an earlier pointer
  // shows: use the result within the same statement. The second extent is 0 when left out; n_dims
  // tells how many count.
  static const int* dims(int a, int b = 0) {
    static int d[2];
    d[0] = a;
    d[1] = b;
    return d;
  }
  int add(const char* name, int type, int n_dims, const int* d, int properties = 0) {
    return OM_create_attribute(klass_, name, type, n_dims, d, properties, -1);
  }
  OM_object_s* make() { return OM_create_object(klass_); }

  // Refuses the ints in refused_ints() and doubles above 100 when installed.
  static std::set<int>& refused_ints() {
    static std::set<int> s;
    return s;
  }
  // Returns true for a value that may be stored. The type decides how value is read, so it must
  // match what the pointer leads to; types without a rule here pass.
  static bool refuse_chosen(const OM_attribute_s*, int type, const void* value) {
    if (type == OM_int_type) return refused_ints().count(*(const int*)value) == 0;
    if (type == OM_double_type) return *(const double*)value <= 100.0;
    // Dates after the end of 2008, and dates the clock cannot write.
    if (type == OM_date_type) {
      const auto* d = (const date_s*)value;
      return d->year <= 2008 && d->month < 12;
    }
    return true;
  }
  // Adds to the ints already refused rather than replacing them. The predicate's rules for doubles
  // and dates come with it, so even an empty list refuses 100.5 and a date in 2009.
  void refuse(std::initializer_list<int> values) {
    refused_ints().insert(values);
    OM__set_valid_attribute_value_hook(refuse_chosen);
  }

  int klass_ = 0;
  int i_ = 0, s_ = 0, b_ = 0, d_ = 0, f_ = 0, l_ = 0, dt_ = 0;
  int a10_ = 0, b10_ = 0, m23_ = 0, v_ = 0, vs_ = 0, vb_ = 0, vd_ = 0, vf_ = 0, vr_ = 0, rv_ = 0;
  int a4d_ = 0, ci_ = 0, cr_ = 0, cia_ = 0, cra_ = 0, cv_ = 0;
  int l4_ = 0, vl_ = 0, l23_ = 0, dt3_ = 0, vdt_ = 0, cdt_ = 0;
  int oi_ = 0, os_ = 0, of_ = 0, ol_ = 0, odt_ = 0, ov_ = 0, ovb_ = 0, o8_ = 0, o23_ = 0, ovr_ = 0;
  int ol8_ = 0, ovl_ = 0, ovdt_ = 0, odt3_ = 0, vp_ = 0;
};

// Whether the message holds the text.
inline bool says(const testkit::Raised& r, const std::string& text) {
  return r.message.find(text) != std::string::npos;
}

}  // namespace om_access_test

#endif
