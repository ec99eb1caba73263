// The four entry points of a built-in schema module, run over the module's generated tables.

#include "kelp/om/maps/om_schema_module.h"

#include "kelp/error/error.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/dictionary/om_schema.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/methods/om_descriptor.h"
#include "kelp/om/om.h"

namespace {

// Turns a module's constant tables into live schema, classes, attributes and method descriptors,
// and writes the resulting ids through the id variables the tables point to. The boot makes the
// schema and its classes; the init entry point boots if needed, then adds attributes, fixed object
// ids and methods, in that order. Each step relies on ids stored by the one before, so classes
// must exist before attributes and attributes before their object ids. The id variables are shared
// state, zeroed together for the modules listed here; a module left out would keep its old ids.
const OM__schema_module_s* const kModules[] = {&OM__OM_maps_module, &OM__OM_BASIC_module,
                                               &OM__OM_RESOLVE_RULE_module};

// A class the module's tables name by a class of another schema, which exists by then: a
// missing one would make a root class or an unrestricted pointer, so it is refused.
int existing_class(const OM__schema_module_s* m, const char* name, const char* needed_by) {
  const int id = OM_lookup_class(name);
  if (id <= 0)
    ERROR_internal(ERROR_line, "Class %s, needed by %s of schema %s, does not exist", name,
                   needed_by, m->name);
  return id;
}

// Complete means the marker attribute has a record on the marker class; both names merely existing
// is not enough, hence the third test.
bool is_complete(const OM__schema_module_s* m) {
  const int class_id = OM_lookup_class(m->marker_class);
  const int attribute_id = OM_lookup_attribute(m->marker_attribute);
  return class_id > 0 && attribute_id > 0 && OM_ask_attribute_p_ne(class_id, attribute_id) != nullptr;
}

void look_up_common_ids(const OM__schema_module_s* m) {
  for (int i = 0; i < m->n_common; ++i) *m->common[i].id_variable = OM_lookup_attribute(m->common[i].name);
}

void make_attributes(const OM__schema_module_s* m) {
  static const int kVariableLength[1] = {-1};
  for (int i = 0; i < m->n_attributes; ++i) {
    const OM__schema_attribute_row_s& row = m->attributes[i];
    // Shares its index with the attribute table, unlike the class making table, which names its
    // row.
    const OM__schema_attribute_make_s& make = m->made_attributes[i];
    const int pointer_class =
        make.pointer_class != nullptr ? existing_class(m, make.pointer_class, row.name) : -1;
    *row.id_variable =
        OM_create_attribute(*row.class_id_variable, row.name, make.type, make.n_dims,
                            make.n_dims == 1 ? kVariableLength : nullptr, make.properties,
                            pointer_class);
  }
}

void give_attributes_object_ids(const OM__schema_module_s* m) {
  for (int i = 0; i < m->n_attributes; ++i) {
    const OM__schema_attribute_row_s& row = m->attributes[i];
    // Object id 0 means the record keeps whatever id it has.
    if (row.object_id == 0) continue;
    // The record the class itself declares, whether or not the class is laid out yet.
    OM_attribute_s* attribute =
        OM__find_attribute_in_class(*row.class_id_variable, *row.id_variable, false);
    if (attribute == nullptr)
      ERROR_internal(ERROR_line, "Attribute %s of schema %s is not in its class", row.name, m->name);
    OM_force_set_object_id(attribute, row.object_id);
  }
}

}  // namespace

void OM__schema_module_init_ids(const OM__schema_module_s* m) {
  for (int i = 0; i < m->n_classes; ++i)
    OM_special_lookup_class(m->classes[i].id_variable, m->classes[i].name);
  for (int i = 0; i < m->n_attributes; ++i)
    OM_special_lookup_attribute(m->attributes[i].id_variable, m->attributes[i].name);
}

OM_schema_s* OM__schema_module_boot(const OM__schema_module_s* m) {
  OM_schema_s* schema = OM_lookup_schema(m->name, m->version);
  // An existing schema is returned untouched: no class is made and no id variable is written.
  if (schema != nullptr) return schema;
  schema = OM_create_schema(m->name, m->version);
  // Runs once the schema exists, so a call leading back to this boot would return at the lookup
  // above.
  if (m->boot_requires != nullptr) m->boot_requires();
  for (int i = 0; i < m->n_classes; ++i) {
    // Row i of the making table picks the class: with made_classes[0].row = 2, classes[2] is made
    // first. A superclass from this module must come earlier in this order, since it is looked up
    // by name.
    const OM__schema_class_make_s& make = m->made_classes[i];
    const OM__schema_class_row_s& row = m->classes[make.row];
    const int id = OM_create_class(schema, existing_class(m, make.superclass, row.name), row.name);
    *row.id_variable = id;
    if (make.properties != 0) OM_set_class_property(id, make.properties);
  }
  for (int i = 0; i < m->n_classes; ++i) {
    const OM__schema_class_row_s& row = m->classes[m->made_classes[i].row];
    if (row.object_id != 0)
      OM_force_set_object_id(OM_ask_class_of_class_id(*row.id_variable), row.object_id);
  }
  return schema;
}

void OM__schema_module_init_methods(const OM__schema_module_s* m) {
  for (int i = 0; i < m->n_methods; ++i) {
    const OM__schema_method_row_s& row = m->methods[i];
    // A row with an initialiser never reads descriptor_of; otherwise the class shares the
    // descriptor of the named class, which must already have one.
    if (row.init_class != nullptr) {
      row.init_class();
      continue;
    }
    const int from = existing_class(m, row.descriptor_of, "a method table");
    OM_public_class_descriptor_s* descriptor = OM_ask_class_descriptor(from);
    if (descriptor == nullptr)
      ERROR_internal(ERROR_line, "Class %s has no methods to give class %d of schema %s",
                     row.descriptor_of, *row.class_id_variable, m->name);
    OM_set_class_descriptor(*row.class_id_variable, descriptor);
  }
}

OM_schema_s* OM__schema_module_init_schema(const OM__schema_module_s* m) {
  OM_schema_s* schema = OM_lookup_schema(m->name, m->version);
  // A schema that exists but lacks the marker record falls through: the boot is skipped and the
  // remaining steps still run.
  if (schema != nullptr && is_complete(m)) return schema;
  if (schema == nullptr) schema = OM__schema_module_boot(m);
  if (m->init_requires != nullptr) m->init_requires();
  // Tested again because the boot or init_requires may have completed the schema; making the
  // attributes would then repeat work already done.
  if (m->complete_after_boot && is_complete(m)) {
    look_up_common_ids(m);
    return schema;
  }
  make_attributes(m);
  look_up_common_ids(m);
  give_attributes_object_ids(m);
  // Precedes the method rows, so descriptors it installs can be borrowed by them.
  if (m->methods_first != nullptr) m->methods_first();
  OM__schema_module_init_methods(m);
  return schema;
}

void OM__forget_schema_module_ids(void) {
  for (const OM__schema_module_s* m : kModules) {
    // Zero reads as no class, since valid ids are above 0.
    for (int i = 0; i < m->n_classes; ++i) *m->classes[i].id_variable = 0;
    for (int i = 0; i < m->n_attributes; ++i) *m->attributes[i].id_variable = 0;
    for (int i = 0; i < m->n_common; ++i) *m->common[i].id_variable = 0;
  }
}
