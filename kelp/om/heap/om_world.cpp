// The world record, the module mirrors of its class table, level-index table and class count,
// and the lookup of an attribute record by (class id, attribute id).

#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/sm/sm_private.h"

#define OM__DEFINE_CLASS_ID(NAME, ID) int NAME##_c = 0;
OM__META_CLASSES(OM__DEFINE_CLASS_ID)
#undef OM__DEFINE_CLASS_ID

int OM_number_of_classes = 0;
OM_class_s** OM__class_table = nullptr;
OM_attribute_level_index_s** OM__level_index_table = nullptr;

namespace {

OM_world_s* the_world = nullptr;
// The attribute-id bound the level-index table and the name index both cover.
int attribute_id_limit = 0;
unsigned char tag_data_manager_id = 0;

// The world lives in the object heap; a stop of the storage manager takes it with the heap,
// and the mirrors are forgotten unread at the next use.
SM__Hold hold;

void forget() {
  the_world = nullptr;
  OM__class_table = nullptr;
  OM__level_index_table = nullptr;
  OM_number_of_classes = 0;
  attribute_id_limit = 0;
  hold.drop();
}

inline OM_world_s* world() {
  if (the_world != nullptr && hold.lapsed()) forget();
  return the_world;
}

inline bool live_attribute(int attribute_id) {
  return attribute_id >= 0 && attribute_id < attribute_id_limit &&
         the_world->attribute_index->values[attribute_id] != nullptr;
}

const char* attribute_name(int attribute_id) {
  const OM_string_s* name = (const OM_string_s*)the_world->attribute_index->values[attribute_id];
  return name != nullptr && name->number_of_elements > 0 ? name->values : "?";
}

// Steps 3 and 4 of the lookup: two indexings and two range checks.
inline OM_attribute_s* indexed(const OM_class_s* klass, int attribute_id) {
  const OM_attribute_level_index_s* levels = OM__level_index_table[attribute_id];
  if (levels == nullptr || klass->level < 0 || klass->level >= levels->number_of_elements)
    return nullptr;
  const OM_attribute_data_s* data = levels->values[klass->level];
  if (data == nullptr) return nullptr;
  const int i = klass->index - data->first_index;
  if (i < 0 || i >= data->number_of_elements) return nullptr;
  return data->values[i];
}

[[noreturn]] void raise_not_in_class(OM_class_s* klass, int attribute_id) {
  ERROR_raise(ERROR_line, OM__code_attribute_not_in_class, "Attribute \"%s\" not in class \"%s\"\n",
              attribute_name(attribute_id), OM__class_name(klass));
}

OM_attribute_s* find_in_class(const OM_class_s* klass, int attribute_id, bool superclasses,
                              int depth) {
  // Superclass links come from schema files; a loop among them must not hang the lookup.
  if (depth > OM_number_of_classes)
    ERROR_internal(ERROR_line, "Superclass links of class %s form a loop",
                   OM__class_name(klass));
  for (OM_attribute_s* a = klass->attributes; a != nullptr; a = a->next_attribute)
    if (a->id == attribute_id) return a;
  if (!superclasses) return nullptr;
  for (const OM_class_link_s* link = klass->superclass_links; link != nullptr;
       link = link->next_superclass_link) {
    if (link->superclass == nullptr) continue;
    OM_attribute_s* a = find_in_class(link->superclass, attribute_id, true, depth + 1);
    if (a != nullptr) return a;
  }
  return nullptr;
}

}  // namespace

// ---- The world ----

void OM__set_world(OM_world_s* w) {
  forget();
  if (w == nullptr) return;
  the_world = w;
  hold.take();
  OM__refresh_world_mirrors();
}

void OM__refresh_world_mirrors(void) {
  OM_world_s* w = world();
  if (w == nullptr) return;
  const OM_pointer_vla_s* classes = w->class_index;
  const OM_pointer_vla_s* levels = w->level_index;
  const OM_pointer_vla_s* names = w->attribute_index;
  const int n_classes = w->number_of_classes;
  const int n_attributes = w->number_of_attribute_ids;
  // Every lookup trusts the counts to lie within the arrays, so a world that breaks that is
  // refused here rather than read past its arrays later.
  if (n_classes < 0 || (n_classes > 0 && (classes == nullptr || classes->number_of_elements < n_classes)))
    ERROR_internal(ERROR_line, "World class count %d exceeds its class index", n_classes);
  if (n_attributes < 0 ||
      (n_attributes > 0 &&
       (levels == nullptr || names == nullptr || levels->number_of_elements < n_attributes ||
        names->number_of_elements < n_attributes)))
    ERROR_internal(ERROR_line, "World attribute-id count %d exceeds its attribute indexes",
                   n_attributes);
  OM__class_table = classes != nullptr ? (OM_class_s**)classes->values : nullptr;
  OM__level_index_table = levels != nullptr ? (OM_attribute_level_index_s**)levels->values : nullptr;
  OM_number_of_classes = n_classes;
  attribute_id_limit = n_attributes;
}

void OM__set_tag_data_manager_id(unsigned char id) { tag_data_manager_id = id; }

OM_world_s* OM_ask_world(void) { return world(); }

int OM_ask_number_of_classes(void) {
  world();
  return OM_number_of_classes;
}

unsigned char OM_ask_tag_data_manager_id(void) { return tag_data_manager_id; }

bool OM__world_exists(void) { return world() != nullptr; }

// ---- Class records ----

OM_class_s* OM__live_class(int class_id) {
  if (world() == nullptr || class_id < 0 || class_id >= OM_number_of_classes) return nullptr;
  return OM__class_table[class_id];
}

OM_class_s* OM__ask_class(int class_id) {
  OM_class_s* klass = OM__live_class(class_id);
  if (klass == nullptr) ERROR_raise(ERROR_line, OM__code_bad_class_id, "Bad class id %d", class_id);
  return klass;
}

const char* OM__class_name(const OM_class_s* klass) {
  const OM_string_s* name = klass != nullptr ? klass->name : nullptr;
  return name != nullptr && name->number_of_elements > 0 ? name->values : "?";
}

OM_attribute_s* OM__find_attribute_in_class(int class_id, int attribute_id,
                                            bool search_superclasses) {
  // Negative ids belong to the schema converter, which keeps no classes yet.
  if (world() != nullptr && class_id >= 0 && class_id < OM_number_of_classes &&
      OM__class_table[class_id] == nullptr)
    ERROR_raise(ERROR_line, OM__code_bad_class_id, "Class id %d has been deleted", class_id);
  return find_in_class(OM__ask_class(class_id), attribute_id, search_superclasses, 0);
}

// ---- Attribute lookup ----

OM_attribute_s* OM__indexed_attribute(const OM_class_s* klass, int attribute_id) {
  if (attribute_id < 0 || attribute_id >= attribute_id_limit || world() == nullptr) return nullptr;
  return indexed(klass, attribute_id);
}

OM_attribute_s* OM_ask_attribute_p(int class_id, int attribute_id) {
  // Negative ids would go to the schema converter, which holds no classes yet: they are as
  // dead as any other id outside the class table.
  OM_class_s* klass = OM__live_class(class_id);
  if (klass == nullptr)
    ERROR_raise(ERROR_line, OM__code_bad_class_id, "Deleted or invalid class_id %d", class_id);
  if (!live_attribute(attribute_id))
    ERROR_raise(ERROR_line, OM__code_bad_attribute_id, "Deleted or invalid attribute_id %d",
                attribute_id);
  OM_attribute_s* attribute = indexed(klass, attribute_id);
  if (attribute == nullptr) raise_not_in_class(klass, attribute_id);
  return attribute;
}

int OM_ask_attribute_offset(int class_id, int attribute_id) {
  OM_class_s* klass = OM__ask_class(class_id);
  if (!live_attribute(attribute_id))
    ERROR_raise(ERROR_line, OM__code_bad_attribute_id, "Deleted or invalid attribute_id %d",
                attribute_id);
  OM_attribute_s* attribute = indexed(klass, attribute_id);
  if (attribute == nullptr) raise_not_in_class(klass, attribute_id);
  return attribute->offset;
}

OM_attribute_s* OM_ask_attribute_p_ne(int class_id, int attribute_id) {
  OM_class_s* klass = OM__ask_class(class_id);
  if (!live_attribute(attribute_id)) return nullptr;
  if ((klass->state & OM_class_initialised) == 0)
    return find_in_class(klass, attribute_id, true, 0);
  return indexed(klass, attribute_id);
}
