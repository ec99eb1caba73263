// Comparisons of old classes with current classes over schemas made at run time: the pairing
// of attributes (by name, by object id, through moved-class renames), the entries and the
// queries the reader makes of them, their undo, and the default comparison functions.

#include "kelp/conv/conv_compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "kelp/conv/conv.h"
#include "kelp/conv/conv_classes.h"
#include "kelp/conv/conv_private.h"
#include "kelp/om/dictionary/om_schema_conversion.h"
#include "kelp/undo/undo.h"
#include "testkit/om/meta_world_test.h"
#include "testkit/om/old_schema.h"

namespace {

using testkit::caught;
using namespace testkit::om;

constexpr int kInternal = 65;

std::vector<ClassSpec> ts_v1() { return ts_v1_classes(); }
std::vector<ClassSpec> ts_v2() { return ts_v2_classes(); }

const OM_attribute_mapping_s* const kLegacyMapping = ts_legacy_mapping;

struct Info {
  bool changed = false;
  int offset = 0;
  int properties = 0;
  OM_attribute_s* attribute = nullptr;
  CONV_conversion_fn_t conversion = nullptr;
};

struct Seen {
  int old_type, new_type, old_id, new_id, old_offset, new_offset, old_properties, new_properties;
};

void collect(int old_type, int new_type, int old_id, int new_id, int old_offset, int new_offset,
             int old_properties, int new_properties, void* data) {
  static_cast<std::vector<Seen>*>(data)->push_back(
      {old_type, new_type, old_id, new_id, old_offset, new_offset, old_properties, new_properties});
}

class ConvCompareTest : public MetaWorldTest {
 protected:
  void SetUp() override {
    MetaWorldTest::SetUp();
    markpoint_ = UNDO_set_markpoint();
    om_mark_ = OM_place_undo_mark();
  }

  void make_ts() {
    current_ = make_current_schema("TS", 2, ts_v2());
    old_ = make_old_schema("TS", 1, ts_v1());
  }

  // Takes everything back to the marks of SetUp, and sets them again.
  void undo_all() {
    ASSERT_TRUE(OM_undo(om_mark_));
    ASSERT_EQ(0, UNDO_to_markpoint(markpoint_, nullptr, nullptr));
    markpoint_ = UNDO_set_markpoint();
    om_mark_ = OM_place_undo_mark();
  }

  OM_class_s* old_class(const char* name) const { return class_in(old_, name); }
  int current_id(const char* name) const { return OM_lookup_class(name); }

  Info info(const char* class_name, const char* attribute_name) const {
    OM_class_s* klass = old_class(class_name);
    Info i;
    CONV_ask_attribute_info(klass, attribute_in(klass, attribute_name), &i.changed, &i.offset,
                            &i.properties, &i.attribute, &i.conversion);
    return i;
  }

  OM_attribute_s* current_attribute(const char* class_name, const char* name) const {
    return attribute_in(OM_ask_class_of_class_id(current_id(class_name)), name);
  }

  OM_schema_s* current_ = nullptr;
  OM_schema_s* old_ = nullptr;
  int markpoint_ = 0;
  int om_mark_ = 0;
};

TEST_F(ConvCompareTest, OldClassesOfASchemaPairWithTheirCurrentClassesAttributeByAttribute) {
  make_ts();
  OM_declare_class_moved("TS", 1, "TS_legacy", "TS", 2, "TS_modern", 1, kLegacyMapping);
  ASSERT_LT(old_class("TS_part")->id, -4);
  EXPECT_FALSE(CONV__comparisons_exist());
  CONV_compare_schemas(old_, current_);
  EXPECT_TRUE(CONV__comparisons_exist());

  EXPECT_EQ(current_id("TS_part"), CONV_ask_new_class(old_class("TS_part")->id));
  EXPECT_EQ(current_id("TS_holder"), CONV_ask_new_class(old_class("TS_holder")->id));
  // The moved class stands in for the class it replaces.
  EXPECT_EQ(current_id("TS_modern"), CONV_ask_new_class(old_class("TS_legacy")->id));
  bool identical = true;
  EXPECT_EQ(OM_ask_class_of_class_id(current_id("TS_part")),
            CONV_ask_new_class_p(old_class("TS_part"), &identical));
  EXPECT_FALSE(identical);

  // Changed types answer with their conversion; string to UTF-8 string is no change.
  const Info count = info("TS_part", "count");
  EXPECT_TRUE(count.changed);
  EXPECT_EQ(CONV_ask_conversion_function(OM_int_type, OM_short_type), count.conversion);
  EXPECT_EQ(current_attribute("TS_part", "count"), count.attribute);
  EXPECT_EQ(OM_ask_attribute_offset(current_id("TS_part"), count.attribute->id), count.offset);
  const int32_t big = 40000, small = -5;
  int16_t out = 0;
  EXPECT_EQ(780006, caught([&] { count.conversion(1, &big, &out); }).code);
  count.conversion(1, &small, &out);
  EXPECT_EQ(-5, out);
  const Info weight = info("TS_part", "weight");
  EXPECT_TRUE(weight.changed);
  float f = 0;
  for (double ok : {3.4028234663852886e38, -3.4028234663852886e38, (double)NAN}) {
    weight.conversion(1, &ok, &f);
    EXPECT_EQ(std::isnan(ok), std::isnan(f));
  }
  const double too_big = 1e39;
  EXPECT_EQ(780007, caught([&] { weight.conversion(1, &too_big, &f); }).code);
  const Info remark = info("TS_part", "remark");
  EXPECT_FALSE(remark.changed);
  EXPECT_NE(0, remark.properties & OM_optional_property);
  EXPECT_FALSE(info("TS_part", "label").changed);
  EXPECT_FALSE(info("TS_holder", "names").changed);
  EXPECT_TRUE(info("TS_holder", "values").changed);
  // A dropped attribute lands nowhere.
  for (const char* dropped : {"old_note", "old_ref", "old_fn", "old_text"}) {
    const Info d = info("TS_part", dropped);
    EXPECT_EQ(-1, d.offset) << dropped;
    EXPECT_EQ(nullptr, d.attribute) << dropped;
    EXPECT_EQ(nullptr, d.conversion) << dropped;
  }
  // The rename of the move pairs attributes of different names and ids.
  EXPECT_EQ(current_attribute("TS_modern", "length_mm"), info("TS_legacy", "size_mm").attribute);

  // The entries in old-id order (signed): the old schema's own attributes first, the added
  // attribute (old id 0) next, the attributes inherited from current classes last.
  std::vector<Seen> seen;
  CONV_filter_attributes(current_id("TS_part"), 1, collect, &seen);
  ASSERT_FALSE(seen.empty());
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1].old_id, seen[i].old_id);
  const int flag_id = current_attribute("TS_part", "flag")->id;
  // Added: flag, and the holder of optional values that the optional remark brought.
  std::vector<int> added;
  for (const Seen& s : seen) {
    if (s.old_id != 0) continue;
    added.push_back(s.new_id);
    EXPECT_EQ(-1, s.old_type);
    EXPECT_EQ(-1, s.old_offset);
    EXPECT_EQ(0, s.old_properties);
    if (s.new_id == flag_id) {
      EXPECT_EQ(OM_logical_type, s.new_type);
    }
  }
  std::sort(added.begin(), added.end());
  std::vector<int> expected = {flag_id, current_attribute("TS_part", "om_opt_att_values")->id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, added);
  int dropped = 0;
  for (const Seen& s : seen) dropped += s.new_type == -1 ? 1 : 0;
  EXPECT_EQ(4, dropped);

  // Old attribute of a new one; the new id itself when unpaired.
  EXPECT_EQ(attribute_in(old_class("TS_part"), "count")->id,
            CONV_ask_old_attribute(old_, current_id("TS_part"),
                                   current_attribute("TS_part", "count")->id));
  EXPECT_EQ(flag_id, CONV_ask_old_attribute(old_, current_id("TS_part"), flag_id));
  EXPECT_EQ(flag_id, CONV_ask_old_attribute(old_, current_id("TS_special_part"), flag_id));

  // The class of the old schema that stands for a current class.
  EXPECT_EQ(old_class("TS_part")->id, CONV_ask_old_class(old_, current_id("TS_part")));
  const auto r = caught([&] { CONV_ask_old_class(old_, current_id("TS_special_part")); });
  EXPECT_EQ(580063, r.code);
  EXPECT_NE(std::string::npos,
            r.message.find("Class \"TS_special_part\" not found in old schema \"TS 1\""))
      << r.message;

  EXPECT_EQ(780018, caught([&] { CONV_filter_attributes(current_id("TS_part"), 7, collect, &seen); }).code);
  EXPECT_EQ(780003,
            caught([&] { CONV_filter_attributes(current_id("TS_special_part"), 1, collect, &seen); })
                .code);
}

TEST_F(ConvCompareTest, AClassOfTheSameLayoutHasNoEntriesAndAnswersIdentical) {
  const std::vector<ClassSpec> same = {
      {"TI_same", "OM_tagged_object", 10, {{"a", OM_int_type, 11}, {"b", OM_double_type, 12}}}};
  OM_schema_s* current = make_current_schema("TI", 2, same);
  OM_schema_s* old = make_old_schema("TI", 1, same);
  CONV_compare_schemas(old, current);
  OM_class_s* klass = class_in(old, "TI_same");
  bool identical = false;
  EXPECT_EQ(OM_ask_class_of_class_id(OM_lookup_class("TI_same")),
            CONV_ask_new_class_p(klass, &identical));
  EXPECT_TRUE(identical);
  // Callers ask only about classes not reported identical: every attribute is missing.
  Info i;
  const auto r = caught([&] {
    CONV_ask_attribute_info(klass, attribute_in(klass, "a"), &i.changed, &i.offset, &i.properties,
                            &i.attribute, &i.conversion);
  });
  EXPECT_EQ(780005, r.code);
  EXPECT_NE(std::string::npos, r.message.find("not found in conversion table")) << r.message;
}

TEST_F(ConvCompareTest, ASchemaIsComparedOnceAndAgainAfterAnUndo) {
  make_ts();
  const int old_part = old_class("TS_part")->id;
  // A mark after the schemas, so that the undo takes back only the comparison.
  const int markpoint = UNDO_set_markpoint();
  const int om_mark = OM_place_undo_mark();
  CONV_compare_schemas(old_, current_);
  EXPECT_EQ(current_id("TS_part"), CONV_ask_new_class(old_part));
  EXPECT_EQ(-1, info("TS_part", "old_note").offset);
  // A current class deleted afterwards maps to no class: every old attribute is dropped.
  CONV_delete_class(current_id("TS_part"));
  EXPECT_EQ(-1, CONV_ask_new_class(old_part));
  bool identical = true;
  EXPECT_EQ(nullptr, CONV_ask_new_class_p(old_class("TS_part"), &identical));
  EXPECT_FALSE(identical);
  EXPECT_EQ(nullptr, info("TS_part", "count").attribute);
  // The second comparison finds the schema compared and changes nothing.
  CONV_compare_schemas(old_, current_);
  EXPECT_EQ(-1, CONV_ask_new_class(old_part));

  ASSERT_TRUE(OM_undo(om_mark));
  ASSERT_EQ(0, UNDO_to_markpoint(markpoint, nullptr, nullptr));
  EXPECT_EQ(-1, CONV_ask_new_class(old_part));
  bool none = false;
  EXPECT_EQ(nullptr, CONV_ask_new_class_p(old_class("TS_part"), &none));
  EXPECT_TRUE(none);
  // The cache of the last class asked is gone with the comparison.
  EXPECT_EQ(nullptr, info("TS_part", "count").attribute);
  CONV_compare_schemas(old_, current_);
  EXPECT_EQ(current_id("TS_part"), CONV_ask_new_class(old_part));
  EXPECT_EQ(current_attribute("TS_part", "count"), info("TS_part", "count").attribute);
}

TEST_F(ConvCompareTest, ObjectIdsMoreThanHalfTheRangeApartAreOrderedAsUnsignedNumbers) {
  // Ids above 0xC0000000 sort after small ones; a wrapping difference would sort them first
  // and pair nothing.
  const std::vector<ClassSpec> wide = {
      {"TW_low", "OM_tagged_object", 5, {{"x", OM_int_type, 6}}},
      {"TW_high", "OM_tagged_object", 0xC0000005u, {{"y", OM_int_type, 0xC0000006u}}},
      {"TW_mid", "OM_tagged_object", 0x50000000u, {{"z", OM_int_type, 0x50000001u}}},
  };
  std::vector<ClassSpec> wide_new = wide;
  wide_new[0].attributes.push_back({"x2", OM_int_type, 7});
  wide_new[1].attributes.push_back({"y2", OM_int_type, 0xC0000007u});
  wide_new[2].attributes.push_back({"z2", OM_int_type, 0x50000002u});
  OM_schema_s* current = make_current_schema("TW", 2, wide_new);
  OM_schema_s* old = make_old_schema("TW", 1, wide);
  CONV_compare_schemas(old, current);
  for (const char* name : {"TW_low", "TW_high", "TW_mid"})
    EXPECT_EQ(OM_lookup_class(name), CONV_ask_new_class(class_in(old, name)->id)) << name;

  const CONV_compare_classes_fn_t classes = CONV_register_compare_classes(nullptr);
  const CONV_compare_attrs_fn_t attrs = CONV_register_compare_attrs(nullptr);
  EXPECT_EQ(classes, CONV_register_compare_classes(nullptr));
  EXPECT_EQ(attrs, CONV_register_compare_attrs(nullptr));
  const OM_class_s* low = class_in(old, "TW_low");
  const OM_class_s* high = class_in(old, "TW_high");
  EXPECT_EQ(-1, classes(low, high));
  EXPECT_EQ(1, classes(high, low));
  EXPECT_EQ(0, classes(low, low));
  EXPECT_EQ(-1, attrs(attribute_in(low, "x"), attribute_in(high, "y")));
  EXPECT_EQ(1, attrs(attribute_in(high, "y"), attribute_in(low, "x")));
  // Equal ids: the schema names decide, then the defining classes.
  const OM_class_s* low_now = OM_ask_class_of_class_id(OM_lookup_class("TW_low"));
  EXPECT_EQ(0, classes(low, low_now));
  EXPECT_EQ(0, attrs(attribute_in(low, "x"), attribute_in(low_now, "x")));
  OM_schema_s* other = make_old_schema("TV", 1, {{"TV_low", "OM_tagged_object", 5}});
  EXPECT_EQ(1, classes(low, class_in(other, "TV_low")));
  EXPECT_EQ(-1, classes(class_in(other, "TV_low"), low));
}

TEST_F(ConvCompareTest, RegisteredComparisonFunctionsDecideThePairing) {
  make_ts();
  // A class comparison that pairs nothing: every old class is gone.
  const CONV_compare_classes_fn_t previous =
      CONV_register_compare_classes([](const OM_class_s*, const OM_class_s*) { return -1; });
  CONV_compare_schemas(old_, current_);
  CONV_register_compare_classes(previous);
  EXPECT_EQ(-1, CONV_ask_new_class(old_class("TS_part")->id));
  EXPECT_EQ(-1, CONV_ask_new_class(old_class("TS_holder")->id));
}

TEST_F(ConvCompareTest, AClassIsLookedUpThroughAtMostSixtyFourLevelsOfItsSchema) {
  std::vector<ClassSpec> chain;
  static std::vector<std::string> names;
  names.clear();
  for (int i = 0; i < 65; ++i) names.push_back("TN_c" + std::to_string(i));
  for (int i = 0; i < 65; ++i)
    chain.push_back({names[i].c_str(), i == 0 ? "OM_tagged_object" : names[i - 1].c_str(),
                     (unsigned)(100 + i)});
  chain[0].attributes.push_back({"n", OM_int_type, 99});
  make_current_schema("TN", 2, chain);
  OM_schema_s* old = make_old_schema("TN", 1, chain);
  EXPECT_EQ(class_in(old, names[63].c_str())->id,
            CONV_ask_old_class(old, OM_lookup_class(names[63].c_str())));
  const auto r = caught([&] { CONV_ask_old_class(old, OM_lookup_class(names[64].c_str())); });
  EXPECT_EQ(kInternal, r.code);
  EXPECT_NE(std::string::npos, r.message.find("Class nesting too deep")) << r.message;
}

}  // namespace
