/*
 * Builds class and attribute records from short spec lists, by two routes. A current schema goes
 * through the dictionary's creation calls; an old one is assembled record by record, with its
 * lists linked by hand, and then passed on to be initialised as loaded classes. Both routes stamp
 * the spec's object ids on the records and resolve superclasses by name, so a base class has to
 * stand before its subclasses in the list. The lookup functions and the two TS spec lists then let
 * tests compare what the versions hold.
 */
#include "testkit/om/old_schema.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "kelp/om/dictionary/om_layout_private.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/dictionary/om_schema_private.h"
#include "kelp/om/access/om_vla_private.h"

namespace testkit::om {

namespace {

// make_old_schema calls this on the schema and on each class, link and attribute record before the
// first direct write to its fields.
void log(void* object) { OM__log_if_unlogged((OM_object_s*)object); }

// The schema under construction is asked first, so that a subclass gets the base of its own
// version even when a current class has the same name. A null name means no superclass. A name
// found nowhere throws, which stops a misspelt spec early.
OM_class_s* resolve_superclass(const OM_schema_s* schema, const char* name) {
  if (name == nullptr) return nullptr;
  if (OM_class_s* own = OM__lookup_class_in_schema(schema, name)) return own;
  const int id = OM_lookup_class(name);
  if (id <= 0) throw std::runtime_error(std::string("no superclass ") + name);
  return OM_ask_class_of_class_id(id);
}

// Multiplies the fixed dimensions and stops at the first variable one: {3, 4} gives 12, {3, -1}
// gives 3, and {-1} or no dimensions give 1. An optional attribute gives 0 whatever its
// dimensions.
int element_count(const AttributeSpec& a) {
  if ((a.properties & OM_optional_property) != 0) return 0;
  int n = 1;
  for (int d : a.dims) {
    if (d == -1) break;
    n *= d;
  }
  return n;
}

}  // namespace

OM_schema_s* make_current_schema(const char* name, int version,
                                 const std::vector<ClassSpec>& classes) {
  OM_schema_s* schema = OM_create_schema(name, version);
  for (const ClassSpec& c : classes) {
    OM_class_s* superclass = resolve_superclass(schema, c.superclass);
    const int id = OM_create_class(schema, superclass != nullptr ? superclass->id : -1, c.name);
    OM_force_set_object_id(OM_ask_class_of_class_id(id), c.object_id);
    for (const AttributeSpec& a : c.attributes) {
      const int n_dims = (int)a.dims.size();
      const int att = OM_create_attribute(id, a.name, a.type, n_dims,
                                          n_dims > 0 ? a.dims.data() : nullptr, a.properties, -1);
      OM_force_set_object_id(OM_ask_attribute_p(id, att), a.object_id);
    }
  }
  // A second pass, so that every class of the list has its attributes before the first one is
  // initialised.
  for (const ClassSpec& c : classes) OM_initialise_class(OM_lookup_class(c.name));
  return schema;
}

OM_schema_s* make_old_schema(const char* name, int version, const std::vector<ClassSpec>& classes) {
  OM_schema_s* schema = OM_create_schema(name, version);
  log(schema);
  schema->doing_schema_evolution = true;
  std::vector<OM_class_s*> made;
  for (const ClassSpec& c : classes) {
    auto* klass = (OM_class_s*)OM_create_object(OM_class_c);
    log(klass);
    klass->root_object = schema->root_object;
    klass->name = OM_create_string(c.name);
    // Placeholders, like the id, offset and size of the attributes below; the real values come
    // when the loaded classes are initialised at the end.
    klass->level = -1;
    klass->index = -1;
    klass->id = 0;
    OM_force_set_object_id(klass, c.object_id);
    OM_class_s* superclass = resolve_superclass(schema, c.superclass);
    if (superclass != nullptr) {
      auto* link = (OM_class_link_s*)OM_create_object(OM_class_link_c);
      log(link);
      link->root_object = schema->root_object;
      link->superclass = superclass;
      link->subclass = klass;
      klass->superclass_links = link;
    }
    // Points at the link to fill next, first the class's own and then that of the last attribute,
    // so the list keeps the order of the spec without a special case for the first entry.
    OM_attribute_s** tail = &klass->attributes;
    for (const AttributeSpec& a : c.attributes) {
      auto* att = (OM_attribute_s*)OM_create_object(OM_attribute_c);
      log(att);
      att->root_object = schema->root_object;
      att->name = OM_create_string(a.name);
      att->defining_class = klass;
      att->type = a.type;
      att->length = element_count(a);
      att->properties = a.properties;
      if (!a.dims.empty()) {
        att->dims = (OM_int_vla_s*)OM__create_simple_vla(OM_int_type, (int)a.dims.size());
        std::memcpy(att->dims->values, a.dims.data(), sizeof(int) * a.dims.size());
        att->strides = (OM_int_vla_s*)OM__create_simple_vla(OM_int_type, (int)a.dims.size());
        // One variable dimension is enough to set the flag, so {-1} ends up with length 1 and the
        // deref property.
        for (int d : a.dims)
          if (d == -1) att->properties |= OM_deref_property;
      }
      // Strings get the flag with or without dimensions, so a scalar such as label has it too.
      if (a.type == OM_string_type || a.type == OM_utf8_string_type)
        att->properties |= OM_deref_property;
      att->id = 0;
      att->offset = -1;
      att->size = -1;
      OM_force_set_object_id(att, a.object_id);
      *tail = att;
      tail = &att->next_attribute;
    }
    // Pushing at the head leaves the schema's list in reverse: specs A, B give B, A. It happens
    // before the next spec is handled, because that one may name this class as its superclass.
    klass->next_class_in_schema = schema->first_class;
    schema->first_class = klass;
    made.push_back(klass);
  }
  // The vector has the classes in spec order, so a superclass from the list is noted before its
  // subclasses. All are noted before any is initialised.
  for (OM_class_s* klass : made) OM__note_loaded_class(klass);
  OM__initialise_loaded_classes();
  return schema;
}

OM_class_s* class_in(const OM_schema_s* schema, const char* name) {
  return OM__lookup_class_in_schema(schema, name);
}

// Searches the class's own attributes, then climbs through the first superclass link of each
// class, so the nearest definition of a name wins. A null class gives null.
OM_attribute_s* attribute_in(const OM_class_s* klass, const char* name) {
  for (const OM_class_s* c = klass; c != nullptr;
       c = c->superclass_links != nullptr ? c->superclass_links->superclass : nullptr)
    for (OM_attribute_s* a = c->attributes; a != nullptr; a = a->next_attribute)
      if (std::strcmp(a->name->values, name) == 0) return a;
  return nullptr;
}

// A class without a flat attribute array gives an empty list.
std::vector<std::string> stored_attribute_names(const OM_class_s* klass) {
  std::vector<std::string> names;
  const OM_pointer_vla_s* flat = klass->flat_attributes;
  for (int i = 0; flat != nullptr && i < flat->number_of_elements; ++i) {
    const auto* a = (const OM_attribute_s*)flat->values[i];
    if ((a->properties & (OM_transient_property | OM_optional_property | OM_classvar_property)) != 0)
      continue;
    const std::string name = OM_ask_string_chars(a->name);
    // Both tests are needed: an attribute that another class happens to call "tag" stays in the
    // list.
    if (name == "tag" && a->defining_class != nullptr && a->defining_class->id == OM_tagged_object_c)
      continue;
    names.push_back(name);
  }
  return names;
}

std::vector<ClassSpec> ts_v1_classes() {
  return {
      {"TS_part", "OM_tagged_object", 10,
       {{"count", OM_int_type, 11},
        {"weight", OM_double_type, 12},
        {"remark", OM_int_type, 14},
        {"label", OM_string_type, 16},
        {"old_note", OM_int_type, 13},
        {"old_ref", OM_pointer_type, 17},
        {"old_fn", OM_function_type, 18},
        {"old_text", OM_string_type, 19}}},
      {"TS_holder", "OM_tagged_object", 20,
       {{"part", OM_pointer_type, 21},
        {"values", OM_int_type, 22, {-1}},
        {"names", OM_string_type, 23, {-1}}}},
      {"TS_legacy", "OM_tagged_object", 30, {{"size_mm", OM_int_type, 32}}},
  };
}

// remark keeps id 14 but is optional here, so stored_attribute_names leaves it out for this
// version and lists it for version 1. TS_special_part has to come after TS_part, its superclass.
std::vector<ClassSpec> ts_v2_classes() {
  return {
      {"TS_part", "OM_tagged_object", 10,
       {{"count", OM_short_type, 11},
        {"weight", OM_float_type, 12},
        {"remark", OM_int_type, 14, {}, OM_optional_property},
        {"label", OM_string_type, 16},
        {"flag", OM_logical_type, 15}}},
      {"TS_holder", "OM_tagged_object", 20,
       {{"part", OM_pointer_type, 21},
        {"values", OM_short_type, 22, {-1}},
        {"names", OM_string_type, 23, {-1}, OM_utf8_string_property}}},
      {"TS_modern", "OM_tagged_object", 31, {{"length_mm", OM_int_type, 34}}},
      {"TS_special_part", "TS_part", 40, {{"grade", OM_int_type, 41}}},
  };
}

// Ids 32 and 34 differ, as do those of the two classes, so matching by object id alone would not
// pair these attributes. The names and ids must agree with the two spec lists above.
const OM_attribute_mapping_s ts_legacy_mapping[1] = {{"size_mm", 32, "length_mm", 34}};

}  // namespace testkit::om
