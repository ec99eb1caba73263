// The hook that makes a class version: a class of an old schema read under another superclass
// than the one it was saved with.

#include <cstring>

#include "kelp/error/error.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_class_private.h"
#include "kelp/om/dictionary/om_layout_private.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/heap/om_delete.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/maps/om_init_private.h"
#include "kelp/om/refs/om_copy.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/tag/tag.h"

namespace {

OM_create_class_version_fn_t create_class_version_fn = nullptr;

}  // namespace

OM_create_class_version_fn_t OM__set_create_class_version_fn(OM_create_class_version_fn_t fn) {
  const OM_create_class_version_fn_t previous = create_class_version_fn;
  create_class_version_fn = fn;
  return previous;
}

void OM_register_create_class_version_fn(OM_create_class_version_fn_t fn) {
  OM__set_create_class_version_fn(fn);
}

OM_class_s* OM_create_class_version(OM_schema_s* schema, OM_class_s* klass,
                                    OM_class_s* superclass) {
  // Refused at every checking level: without a hook there is nothing to call.
  if (create_class_version_fn == nullptr)
    ERROR_internal(ERROR_line, "create_class_version_fn != NULL");
  OM_class_s* version = create_class_version_fn(schema, klass, superclass);
  if (version == nullptr)
    ERROR_internal(ERROR_line, "create_class_version_fn made no version of class %s",
                   OM__class_name(klass));
  return version;
}

// ---- The class version itself ----

namespace {

void take_off_tag(OM_tagged_object_s* copy, uint32_t source_tag) {
  OM__log_if_unlogged((OM_object_s*)copy);
  if ((copy->om_flags & OM_owns_tag_flag) != 0 && copy->tag != 0) TAG_delete_tag(copy->tag);
  copy->om_flags &= (uint16_t)~OM_owns_tag_flag;
  // The copy takes a tag lazily under its source's object id.
  copy->tag = TAG_ask_sub_file_id_of_tag(source_tag);
}

bool is_opt_att_values(const OM_attribute_s* attribute) {
  const OM_string_s* name = attribute->name;
  return name != nullptr && name->number_of_elements > 0 &&
         std::strcmp(name->values, "om_opt_att_values") == 0;
}

// Takes the attribute out of the version's chain before deleting it: the holder attribute of
// optional values may name no defining class, and then its delete leaves the chain alone.
void drop_attribute(OM_class_s* version, OM_attribute_s* attribute) {
  OM_attribute_s* previous = nullptr;
  for (OM_attribute_s* a = version->attributes; a != nullptr && a != attribute; a = a->next_attribute)
    previous = a;
  OM_object_s* holder = previous != nullptr ? (OM_object_s*)previous : (OM_object_s*)version;
  OM__log_if_unlogged(holder);
  if (previous != nullptr)
    previous->next_attribute = attribute->next_attribute;
  else if (version->attributes == attribute)
    version->attributes = attribute->next_attribute;
  OM__log_if_unlogged((OM_object_s*)attribute);
  attribute->next_attribute = nullptr;
  attribute->defining_class = nullptr;
  OM_delete_object(attribute);
}

void delete_owned(void* object) {
  if (object != nullptr) OM_delete_object(object);
}

struct Scratch {
  OM_set_s* set = nullptr;
  OM_object_map_s* roots = nullptr;
  OM_object_map_s* objects = nullptr;
  void release() {
    delete_owned(set);
    delete_owned(roots);
    delete_owned(objects);
    set = nullptr;
    roots = objects = nullptr;
  }
};

OM_class_s* copy_class_objects(Scratch& s, OM_schema_s* schema, OM_class_s* klass) {
  s.set = OM_create_set(nullptr);
  s.roots = OM_create_object_map();
  OM_ask_object_tag(klass);
  OM_insert_into_set(s.set, (OM_object_s*)klass);
  if (klass->superclass_links != nullptr)
    OM_insert_into_set(s.set, (OM_object_s*)klass->superclass_links);
  for (OM_attribute_s* a = klass->attributes; a != nullptr; a = a->next_attribute) {
    OM_ask_object_tag(a);
    OM_insert_into_set(s.set, (OM_object_s*)a);
    if (a->isa == OM_constrained_attribute_c) {
      const auto* c = (const OM_constrained_attribute_s*)a;
      for (OM_object_s* value : {c->initial_value, c->lower_bound, c->upper_bound})
        if (value != nullptr) OM_insert_into_set(s.set, value);
    }
  }
  OM_insert_into_map(s.roots, (OM_object_s*)klass->root_object, (OM_object_s*)schema->root_object);
  OM_copy_objects(s.set, s.roots, &s.objects, nullptr, nullptr);

  auto* copy = (OM_class_s*)OM_lookup_in_map(s.objects, (OM_object_s*)klass);
  if (copy == nullptr) ERROR_internal(ERROR_line, "Class %s was not copied", OM__class_name(klass));
  take_off_tag((OM_tagged_object_s*)copy, klass->tag);
  // The copy stops being the source's class before any attribute copy is deleted: the delete
  // uninitialises the attribute's class, which for a copy still holding the source's id and
  // state would be the source's class id, its index entries and its instance count.
  copy->om_opt_att_values_att = nullptr;
  copy->id = 0;
  copy->level = -1;
  copy->index = -1;
  copy->subclass_links = nullptr;
  copy->state &= ~(OM_class_initialised | OM_class_has_initial_values | 0x40);
  for (OM_attribute_s* a = klass->attributes; a != nullptr; a = a->next_attribute) {
    auto* attribute_copy = (OM_attribute_s*)OM_lookup_in_map(s.objects, (OM_object_s*)a);
    if (attribute_copy == nullptr)
      ERROR_internal(ERROR_line, "Attribute &%p of class %s was not copied", (void*)a,
                     OM__class_name(klass));
    take_off_tag((OM_tagged_object_s*)attribute_copy, a->tag);
    if (is_opt_att_values(a)) drop_attribute(copy, attribute_copy);
  }
  return copy;
}

void link_into_schema(OM_schema_s* schema, OM_class_s* copy, OM_class_s* superclass) {
  OM__log_if_unlogged((OM_object_s*)copy);
  OM__log_if_unlogged((OM_object_s*)schema);
  copy->next_class_in_schema = schema->first_class;
  schema->first_class = copy;
  OM_object_s* arrays[] = {(OM_object_s*)copy->flat_attributes,
                           (OM_object_s*)copy->pointer_offsets,
                           (OM_object_s*)copy->pointer_properties};
  copy->flat_attributes = nullptr;
  copy->pointer_offsets = nullptr;
  copy->pointer_properties = nullptr;
  for (OM_object_s* array : arrays) delete_owned(array);
  if (copy->superclass_links != nullptr) {
    OM__log_if_unlogged((OM_object_s*)copy->superclass_links);
    copy->superclass_links->superclass = superclass;
  }
}

}  // namespace

OM_class_s* OM__copy_class_version(OM_schema_s* schema, OM_class_s* klass,
                                   OM_class_s* superclass) {
  if (schema == nullptr || klass == nullptr)
    ERROR_internal(ERROR_line, "A class version needs a schema and a class");
  if (schema->root_object == nullptr || klass->root_object == nullptr)
    ERROR_internal(ERROR_line, "Class %s or its target schema is in no file",
                   OM__class_name(klass));
  Scratch s;
  OM_class_s* copy = nullptr;
  try {
    copy = copy_class_objects(s, schema, klass);
    s.release();
  } catch (...) {
    try {
      s.release();
    } catch (...) {
      // The first failure is the one reported.
    }
    throw;
  }
  link_into_schema(schema, copy, superclass);
  OM__initialise_old_loaded_class(copy);
  return copy;
}
