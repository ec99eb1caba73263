// Class versions: a class of a schema copied, with its link and attributes, into another schema
// under another superclass, as the converter asks for it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kelp/conv/conv.h"
#include "kelp/conv/conv_classes.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/dictionary/om_schema.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/maps/om_init.h"
#include "kelp/om/om.h"
#include "kelp/tag/tag.h"
#include "kelp/undo/undo.h"
#include "testkit/om/meta_world_test.h"

namespace {

std::string name_of(const OM_attribute_s* a) {
  return a->name != nullptr && a->name->number_of_elements > 0 ? a->name->values : "";
}

std::vector<std::string> attribute_names(const OM_class_s* klass) {
  std::vector<std::string> names;
  for (const OM_attribute_s* a = klass->attributes; a != nullptr; a = a->next_attribute)
    names.push_back(name_of(a));
  return names;
}

class ClassVersionTest : public testkit::om::MetaWorldTest {
 protected:
  void SetUp() override {
    MetaWorldTest::SetUp();
    OM_init_module();
    make_schemas();
  }
  void make_schemas() {
    schema_ = OM_create_schema("S", 1);
    target_ = OM_create_schema("T", 1);
    bare_ = OM_create_class(schema_, OM_tagged_object_c, "S_bare");
    full_ = OM_create_class(schema_, OM_tagged_object_c, "S_full");
    OM_create_attribute(full_, "count", OM_int_type, 0, nullptr, 0, -1);
    OM_create_attribute(full_, "next_one", OM_pointer_type, 0, nullptr, 0, -1);
    OM_create_attribute(full_, "extra", OM_int_type, 0, nullptr, OM_optional_property, -1);
    for (int id : {bare_, full_}) OM_initialise_class(id);
  }
  void TearDown() override {
    OM_exit_module();
    MetaWorldTest::TearDown();
  }
  static OM_class_s* klass(int id) { return OM_ask_class_of_class_id(id); }

  OM_schema_s* schema_ = nullptr;
  OM_schema_s* target_ = nullptr;
  int bare_ = 0, full_ = 0;
};

TEST_F(ClassVersionTest, AClassWithoutAttributesCopiesOnlyItsLinkAndHeadsTheSchema) {
  OM_class_s* source = klass(bare_);
  OM_class_s* under = klass(OM_storable_object_c);
  OM_class_s* first_before = target_->first_class;
  OM_class_s* v = OM_create_class_version(target_, source, under);
  ASSERT_NE(nullptr, v);
  EXPECT_NE(source, v);
  EXPECT_EQ(v, target_->first_class);
  EXPECT_EQ(first_before, v->next_class_in_schema);
  EXPECT_EQ(nullptr, v->attributes);
  ASSERT_NE(nullptr, v->superclass_links);
  EXPECT_NE(source->superclass_links, v->superclass_links);
  EXPECT_EQ(under, v->superclass_links->superclass);
  EXPECT_EQ(v, v->superclass_links->subclass);
  EXPECT_EQ(target_->root_object, v->root_object);
  // Numbered and laid out by the converter.
  EXPECT_TRUE(CONV_valid_class_id(v->id)) << v->id;
  EXPECT_EQ(v, CONV_ask_class_p(v->id));
  EXPECT_NE(0, v->state & OM_class_initialised);
  // The source is left as it was.
  EXPECT_EQ(bare_, source->id);
  EXPECT_EQ(klass(OM_tagged_object_c), source->superclass_links->superclass);
  EXPECT_EQ(source, klass(bare_));
}

TEST_F(ClassVersionTest, CopiesKeepTheirSourcesObjectIdsAndOwnNoTags) {
  OM_class_s* source = klass(full_);
  OM_class_s* v = OM_create_class_version(target_, source, klass(OM_tagged_object_c));
  EXPECT_EQ(0, v->om_flags & OM_owns_tag_flag);
  EXPECT_EQ(TAG_ask_sub_file_id_of_tag(source->tag), v->tag);
  std::vector<const OM_attribute_s*> sources;
  for (const OM_attribute_s* a = source->attributes; a != nullptr; a = a->next_attribute)
    if (name_of(a) != "om_opt_att_values") sources.push_back(a);
  // The layout gives the version a holder attribute of its own; the source's is not copied.
  size_t i = 0;
  for (const OM_attribute_s* a = v->attributes; a != nullptr; a = a->next_attribute) {
    if (name_of(a) == "om_opt_att_values") continue;
    ASSERT_LT(i, sources.size());
    EXPECT_NE(sources[i], a);
    EXPECT_EQ(name_of(sources[i]), name_of(a));
    EXPECT_EQ(v, a->defining_class);
    EXPECT_EQ(0, a->om_flags & OM_owns_tag_flag);
    EXPECT_EQ(TAG_ask_sub_file_id_of_tag(sources[i]->tag), a->tag) << name_of(a);
    ++i;
  }
  EXPECT_EQ(sources.size(), i);
}

TEST_F(ClassVersionTest, TheOptionalValuesAttributeIsDropped) {
  OM_class_s* source = klass(full_);
  const std::vector<std::string> before = attribute_names(source);
  ASSERT_NE(before.end(), std::find(before.begin(), before.end(), "om_opt_att_values"));
  const auto* source_holder = (const OM_attribute_s*)source->om_opt_att_values_att;
  ASSERT_NE(nullptr, source_holder);
  const int attributes_before = OM_ask_world()->object_counts->values[OM_attribute_c];
  OM_class_s* v = OM_create_class_version(target_, source, klass(OM_tagged_object_c));
  // Only the holder that the version's own layout makes is left; the copy of the source's
  // was deleted.
  int holders = 0;
  for (const OM_attribute_s* a = v->attributes; a != nullptr; a = a->next_attribute) {
    if (name_of(a) == "om_opt_att_values") {
      ++holders;
      EXPECT_EQ(a, v->om_opt_att_values_att);
      EXPECT_NE(source_holder, a);
    }
  }
  EXPECT_EQ(1, holders);
  // count, next_one and extra copied, the source's holder copied and deleted, a new holder.
  EXPECT_EQ(attributes_before + 4, OM_ask_world()->object_counts->values[OM_attribute_c]);
  EXPECT_EQ(before, attribute_names(source));
}

// The converter's ids, class table and class-version cache belong to one start of the object
// manager: after a restart the ids begin again and a version goes into the new world's schema.
TEST_F(ClassVersionTest, ARestartOfTheObjectManagerStartsTheConverterAfresh) {
  OM_class_s* before = CONV_lookup_class_version("S_bare", schema_, klass(OM_storable_object_c));
  ASSERT_NE(nullptr, before);
  EXPECT_EQ(-5, before->id);
  EXPECT_EQ(-6, CONV_allocate_class_id((OM_class_s*)OM_create_object(OM_class_c)));

  OM_exit_module();
  OM_init_module();
  EXPECT_EQ(-4, CONV_ask_min_class_id());
  EXPECT_FALSE(CONV_valid_class_id(-5));
  EXPECT_FALSE(CONV_valid_class_id(-6));

  make_schemas();
  EXPECT_EQ(nullptr, OM_lookup_schema("Special conversion schema", 1));
  OM_class_s* after = CONV_lookup_class_version("S_bare", schema_, klass(OM_storable_object_c));
  ASSERT_NE(nullptr, after);
  EXPECT_EQ(-5, after->id);
  OM_schema_s* special = OM_lookup_schema("Special conversion schema", 1);
  ASSERT_NE(nullptr, special);
  EXPECT_EQ(after, special->first_class);
  EXPECT_EQ(after, CONV_ask_class_p(-5));
}

TEST_F(ClassVersionTest, AnUndoTakesBackTheVersionAndItsCacheEntry) {
  // A first version made before the marks brings the special schema.
  OM_class_s* first = CONV_lookup_class_version("S_bare", schema_, klass(OM_storable_object_c));
  ASSERT_NE(nullptr, first);
  OM_schema_s* special = OM_lookup_schema("Special conversion schema", 1);
  ASSERT_NE(nullptr, special);
  ASSERT_EQ(first, special->first_class);
  const int classes_before = OM_ask_world()->object_counts->values[OM_class_c];
  // The converter's cache is undone by the system's markpoints, the objects by the object
  // manager's marks: a host places and undoes both.
  const int markpoint = UNDO_set_markpoint();
  const int mark = OM_place_undo_mark();
  OM_class_s* v = CONV_lookup_class_version("S_full", schema_, klass(OM_storable_object_c));
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(v, special->first_class);
  EXPECT_EQ(first, v->next_class_in_schema);
  EXPECT_EQ(v, CONV_lookup_class_version("S_full", schema_, klass(OM_storable_object_c)));
  const int id = v->id;
  ASSERT_TRUE(OM_undo(mark));
  ASSERT_EQ(0, UNDO_to_markpoint(markpoint, nullptr, nullptr));
  EXPECT_EQ(first, special->first_class);
  EXPECT_EQ(classes_before, OM_ask_world()->object_counts->values[OM_class_c]);
  EXPECT_FALSE(CONV_valid_class_id(id));
  // The cache no longer answers the old version: a new one is made.
  OM_class_s* again = CONV_lookup_class_version("S_full", schema_, klass(OM_storable_object_c));
  ASSERT_NE(nullptr, again);
  EXPECT_EQ(again, special->first_class);
  EXPECT_EQ(first, again->next_class_in_schema);
  EXPECT_EQ(classes_before + 1, OM_ask_world()->object_counts->values[OM_class_c]);
}

}  // namespace
