// The generated rows of the meta schema, checked against facts kept elsewhere: the class-id
// list of om_meta.h, the counts and ids the object manager relies on, and the making order the
// build must follow (every class before what needs it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/om.h"

namespace {

int class_id(const char* name) {
  for (const auto& c : OM__meta_classes)
    if (std::strcmp(c.name, name) == 0) return c.id;
  ADD_FAILURE() << "no class " << name;
  return -1;
}

const OM__meta_attribute_row_s* attribute(const char* class_name, const char* name) {
  const int cls = class_id(class_name);
  for (const auto& a : OM__meta_attributes)
    if (a.class_id == cls && std::strcmp(a.name, name) == 0) return &a;
  return nullptr;
}

bool derives_from(int cls, int ancestor) {
  for (; cls != -1; cls = OM__meta_classes[cls - 1].superclass)
    if (cls == ancestor) return true;
  return false;
}

TEST(OmMetaSchemaTable, CountsOfClassesAttributesAndNames) {
  EXPECT_EQ(87, OM__META_N_CLASSES);
  EXPECT_EQ(204, OM__META_N_ATTRIBUTES);
  EXPECT_EQ(121, OM__META_N_ATTRIBUTE_NAMES);
  EXPECT_EQ(87 + 204, OM__META_N_STEPS);

  // One variable per name, one id per name, and the ids of the names are exactly 1..121.
  std::map<std::string, std::pair<int, int*>> by_name;
  for (const auto& a : OM__meta_attributes) {
    auto [it, fresh] = by_name.emplace(a.name, std::make_pair(a.id, a.id_variable));
    if (!fresh) {
      EXPECT_EQ(it->second.first, a.id) << a.name;
      EXPECT_EQ(it->second.second, a.id_variable) << a.name;
    }
  }
  ASSERT_EQ(121u, by_name.size());
  std::set<int> ids;
  std::set<int*> variables;
  for (const auto& [name, entry] : by_name) {
    ids.insert(entry.first);
    variables.insert(entry.second);
    EXPECT_EQ(0, *entry.second) << "ATT_" << name << " is set before the meta schema is built";
  }
  EXPECT_EQ(121u, variables.size());
  ASSERT_EQ(121u, ids.size());
  EXPECT_EQ(1, *ids.begin());
  EXPECT_EQ(121, *ids.rbegin());
  // Names that other modules reach through their variables.
  const std::vector<std::pair<int*, const char*>> named = {
      {&ATT_isa, "isa"},
      {&ATT_size, "size"},
      {&ATT_class_table, "class_table"},
      {&ATT_attribute_table, "attribute_table"},
      {&ATT_class_index, "class_index"},
      {&ATT_reference_count, "reference_count"},
      {&ATT_next_object_id, "next_object_id"},
      {&ATT_values, "values"},
      {&ATT_upper_bound, "upper_bound"},
  };
  for (const auto& [variable, name] : named) {
    ASSERT_TRUE(by_name.count(name)) << name;
    EXPECT_EQ(variable, by_name[name].second) << name;
  }
  EXPECT_EQ(1, by_name["isa"].first);
  EXPECT_EQ(2, by_name["om_flags"].first);
  EXPECT_EQ(3, by_name["om_method_descriptor"].first);
  EXPECT_EQ(118, by_name["value"].first);
}

// The hand-kept class list of om_meta.h and the generated rows name the same classes with the
// same ids, in the same order, and each row fills the variable of its own name.
TEST(OmMetaSchemaTable, ClassRowsMatchTheExportedClassIdList) {
  struct Listed {
    const char* name;
    int id;
    int* variable;
  };
  const std::vector<Listed> listed = {
#define OM_TEST_LISTED(NAME, ID) {#NAME, ID, &NAME##_c},
      OM__META_CLASSES(OM_TEST_LISTED)
#undef OM_TEST_LISTED
  };
  ASSERT_EQ(static_cast<size_t>(OM__META_N_CLASSES), listed.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    const auto& row = OM__meta_classes[i];
    EXPECT_EQ(static_cast<int>(i) + 1, row.id);
    EXPECT_STREQ(listed[i].name, row.name);
    EXPECT_EQ(listed[i].id, row.id) << row.name;
    EXPECT_EQ(listed[i].variable, row.id_variable) << row.name;
  }
  // One more than the highest id: the class count once the meta schema stands.
  EXPECT_EQ(88, OM__meta_classes[OM__META_N_CLASSES - 1].id + 1);
}

TEST(OmMetaSchemaTable, ChosenClassRows) {
  struct Case {
    const char* name;
    int id;
    const char* superclass;  // nullptr for the root
    int properties;
    int object_id;
  };
  const Case cases[] = {
      {"OM_empty", 1, nullptr, 0x1, 278},
      {"OM_subobject", 4, "OM_methodic_object", 0x201, 253},
      {"OM_class_link", 6, "OM_storable_object", 0, 4},
      {"OM_world", 21, "OM_object", 0, 69},
      {"OM_double_vla", 33, "OM_vla", 0, 66},
      {"OM_tag_vla", 40, "OM_reference_vla", 0, 123},
      {"OM_opt_untyped_ptr_values", 77, "OM_opt_att_value", 0x200, 355},
      {"OM_oset", 79, "OM_subobject", 0x200, 247},
      {"OM_constrained_attribute", 80, "OM_attribute", 0, 95},
      {"OM_value", 81, "OM_storable_object", 0x1, 96},
      {"OM_real_value", 87, "OM_value", 0, 102},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.id, class_id(c.name));
    const auto& row = OM__meta_classes[c.id - 1];
    EXPECT_EQ(c.superclass ? class_id(c.superclass) : -1, row.superclass);
    EXPECT_EQ(c.properties, row.properties);
    EXPECT_EQ(c.object_id, row.object_id);
  }
}

// Class property 0x200 marks OM_subobject and everything derived from it, and nothing else.
TEST(OmMetaSchemaTable, SubobjectPropertyFollowsTheClassTree) {
  const int subobject = class_id("OM_subobject");
  int marked = 0;
  for (const auto& c : OM__meta_classes) {
    const bool derived = derives_from(c.id, subobject);
    EXPECT_EQ(derived, (c.properties & 0x200) != 0) << c.name;
    marked += derived;
  }
  // OM_subobject, the two save-audit classes, OM_opt_att_value and its 31 holders, OM_oset.
  EXPECT_EQ(1 + 2 + 1 + 31 + 1, marked);
}

TEST(OmMetaSchemaTable, SizeIsOneAttributeIdAcrossClasses) {
  std::vector<std::string> classes;
  for (const auto& a : OM__meta_attributes) {
    if (std::strcmp(a.name, "size") != 0) continue;
    classes.push_back(OM__meta_classes[a.class_id - 1].name);
    EXPECT_EQ(&ATT_size, a.id_variable);
    EXPECT_EQ(24, a.id);
  }
  EXPECT_EQ((std::vector<std::string>{"OM_class", "OM_attribute", "OM_link_set_vla", "OM_set",
                                      "OM_oset"}),
            classes);
  EXPECT_EQ(nullptr, attribute("OM_world", "size"));
  // Names shared by records of different types keep one id too.
  ASSERT_NE(nullptr, attribute("OM_schema", "version"));
  ASSERT_NE(nullptr, attribute("OM_root_object", "version"));
  EXPECT_EQ(OM_int_type, attribute("OM_schema", "version")->type);
  EXPECT_EQ(OM_short_type, attribute("OM_root_object", "version")->type);
  EXPECT_EQ(attribute("OM_schema", "version")->id, attribute("OM_root_object", "version")->id);
}

TEST(OmMetaSchemaTable, ChosenAttributeRows) {
  struct Case {
    const char* cls;
    const char* name;
    int id;
    int type;
    int n_dims;
    int properties;
    const char* pointer_class;  // nullptr for any object
    int object_id;
  };
  const Case cases[] = {
      {"OM_object", "isa", 1, OM_short_type, 0, 0x1, nullptr, 10},
      {"OM_methodic_object", "om_method_descriptor", 3, OM_descriptor_type, 0, 0x1, nullptr, 254},
      {"OM_tagged_object", "tag", 7, OM_tag_type, 0, 0, nullptr, 15},
      {"OM_class", "subclass_links", 13, OM_pointer_type, 0, 0x2000001, "OM_class_link", 91},
      {"OM_class", "name", 16, OM_string_type, 0, 0x20000000, nullptr, 20},
      {"OM_class", "flat_attributes", 17, OM_pointer_type, 1, 0x2000000, nullptr, 22},
      {"OM_string", "chars", 38, OM_char_type, -1, 0, nullptr, 33},
      {"OM_utf8_string", "reference_count", 37, OM_int_type, 0, 0, nullptr, 276},
      {"OM_attribute_level_index", "values", 51, OM_pointer_type, -1, 0x200, "OM_attribute_data",
       48},
      {"OM_root_object", "world_next", 55, OM_pointer_type, 0, 0x40000001, "OM_root_object", 82},
      {"OM_world", "tombstone_tag", 86, OM_tag_type, 0, 0, nullptr, 263},
      {"OM_utf8_string_vla", "values", 51, OM_string_type, -1, 0x10000000, nullptr, 274},
      {"OM_2hash_set", "key_hash", 92, OM_function_type, 0, 0, nullptr, 173},
      {"OM_opt_utf8_string_value", "value", 118, OM_utf8_string_type, 0, 0, nullptr, 296},
      {"OM_opt_link_set_values", "values", 51, OM_relation_type, 0, 0, nullptr, 323},
      {"OM_opt_untyped_ptr_values", "values", 51, OM_u_pointer_type, 1, 0x1, nullptr, 324},
      {"OM_constrained_attribute", "upper_bound", 121, OM_pointer_type, 0, 0, "OM_value", 105},
      {"OM_real_value", "value", 118, OM_double_type, 0, 0, nullptr, 111},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cls) + "." + c.name);
    const auto* a = attribute(c.cls, c.name);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(c.id, a->id);
    EXPECT_EQ(c.type, a->type);
    EXPECT_EQ(c.n_dims, a->n_dims);
    EXPECT_EQ(c.properties, a->properties);
    EXPECT_EQ(c.pointer_class ? class_id(c.pointer_class) : -1, a->pointer_class);
    EXPECT_EQ(c.object_id, a->object_id);
  }
}

TEST(OmMetaSchemaTable, EveryRowIsWellFormed) {
  const int variable_object = class_id("OM_variable_object");
  std::set<std::pair<int, std::string>> declared;
  for (const auto& a : OM__meta_attributes) {
    SCOPED_TRACE(std::string(OM__meta_classes[a.class_id - 1].name) + "." + a.name);
    EXPECT_TRUE(declared.emplace(a.class_id, a.name).second) << "declared twice";
    EXPECT_TRUE(a.n_dims == 0 || a.n_dims == 1 || a.n_dims == -1);
    if (a.n_dims == -1) {
      EXPECT_TRUE(derives_from(a.class_id, variable_object));
    }
    if (a.pointer_class != -1) {
      EXPECT_EQ(OM_pointer_type, a.type);
    }
    if ((a.properties & OM_utf8_string_property) != 0) {
      EXPECT_TRUE(a.type == OM_string_type || a.type == OM_utf8_string_type);
    }
  }
  // Classes, attributes and the schema object ("OM", 283) each have their own object id.
  std::set<int> object_ids = {283};
  for (const auto& c : OM__meta_classes) EXPECT_TRUE(object_ids.insert(c.object_id).second) << c.name;
  for (const auto& a : OM__meta_attributes)
    EXPECT_TRUE(object_ids.insert(a.object_id).second) << a.name;
  EXPECT_EQ(1u + 87 + 204, object_ids.size());
}

// The making order: each class and attribute once, classes by id, attributes in row order, a
// class before the attributes it declares or points to, and the three blocks of classes made
// between the attribute runs where the build expects them.
TEST(OmMetaSchemaTable, StepsMakeEverythingOnceAndInOrder) {
  std::vector<int> class_rows, attribute_rows;
  std::set<int> made;
  std::vector<std::string> order;  // "C<id>" or "A<row>"
  for (const auto& step : OM__meta_steps) {
    if (step.is_class) {
      ASSERT_TRUE(step.row >= 0 && step.row < OM__META_N_CLASSES);
      class_rows.push_back(step.row);
      made.insert(OM__meta_classes[step.row].id);
      order.push_back("C" + std::to_string(step.row + 1));
      continue;
    }
    ASSERT_TRUE(step.row >= 0 && step.row < OM__META_N_ATTRIBUTES);
    const auto& a = OM__meta_attributes[step.row];
    EXPECT_TRUE(made.count(a.class_id)) << a.name << " before its class";
    if (a.pointer_class != -1) {
      EXPECT_TRUE(made.count(a.pointer_class)) << a.name;
    }
    attribute_rows.push_back(step.row);
    order.push_back("A" + std::to_string(step.row));
  }
  ASSERT_EQ(87u, class_rows.size());
  ASSERT_EQ(204u, attribute_rows.size());
  for (int i = 0; i < 87; ++i) EXPECT_EQ(i, class_rows[i]);
  for (int i = 0; i < 204; ++i) EXPECT_EQ(i, attribute_rows[i]);

  auto step_of_class = [&](const char* name) {
    return std::find(order.begin(), order.end(), "C" + std::to_string(class_id(name))) -
           order.begin();
  };
  auto step_of_attribute = [&](const char* cls, const char* name) {
    const auto row = attribute(cls, name) - OM__meta_attributes;
    return std::find(order.begin(), order.end(), "A" + std::to_string(row)) - order.begin();
  };
  // Classes 1 to 32 come first.
  for (int i = 0; i < 32; ++i) EXPECT_EQ("C" + std::to_string(i + 1), order[i]);
  // The schema's attributes end the first run; each typed array is followed by its values.
  EXPECT_EQ(step_of_attribute("OM_schema", "doing_schema_evolution") + 1,
            step_of_class("OM_double_vla"));
  for (int id = class_id("OM_double_vla"); id <= class_id("OM_ki_tag_vla"); ++id) {
    const auto at = step_of_class(OM__meta_classes[id - 1].name);
    ASSERT_LT(at + 1, static_cast<long>(order.size()));
    ASSERT_EQ('A', order[at + 1][0]);
    const auto& values = OM__meta_attributes[std::stoi(order[at + 1].substr(1))];
    EXPECT_EQ(id, values.class_id);
    EXPECT_STREQ("values", values.name);
  }
  EXPECT_EQ(step_of_class("OM_ki_tag_vla") + 2, step_of_class("OM_opt_att_value"));
  EXPECT_EQ(step_of_class("OM_oset") + 1, step_of_attribute("OM_set", "size"));
  EXPECT_EQ(step_of_attribute("OM_oset", "count") + 1, step_of_class("OM_constrained_attribute"));
  EXPECT_EQ(step_of_class("OM_real_value") + 1,
            step_of_attribute("OM_constrained_attribute", "initial_value"));
}

}  // namespace
