// Class layout: the type facts of this machine, class levels and indexes, and the attribute
// index through which typed access finds the record of (class, attribute id).

#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/om_layout_private.h"
#include "kelp/om/om_object_private.h"
#include "kelp/om/om_private.h"
#include "kelp/om/om_undo.h"
#include "kelp/om/om_vla_private.h"

namespace {

// Index arrays are made with this many elements beyond the one needed less one, so that the
// classes laid out one after another at a level rarely replace them.
constexpr int kIndexSlack = 6;

constexpr int kPointerSize = (int)sizeof(void*);
constexpr int kPointerAlignment = (int)alignof(void*);

struct TypeFacts {
  int size;       // 0: no such attribute type
  int alignment;
  int sort_group;
};

// Types 0 to 9 take their size and alignment from the machine's basic-type table; the rest are
// this object manager's own.
TypeFacts type_facts(int type) {
  switch (type) {
    case OM_logical_type:
    case OM_char_type:
    case OM_short_type:
    case OM_int_type:
    case OM_pointer_type:
    case OM_float_type:
    case OM_double_type:
    case OM_byte_type:
    case OM_date_type:
    case OM_tag_type: {
      static const int groups[] = {8, 7, 6, 5, 2, 4, 1, 7, 6, 5};
      const int size = MACH__ask_type_size(type);
      if (size == 0)
        ERROR_internal(ERROR_line, "Machine facts for type %d are not known: is the machine "
                                   "module started?", type);
      return {size, MACH__ask_type_alignment(type), groups[type]};
    }
    case OM_string_type:
    case OM_u_pointer_type:
    case OM_utf8_string_type:
    case OM_relation_type:
    case OM_descriptor_type:
      return {kPointerSize, kPointerAlignment, 2};
    case OM_function_type:
      return {(int)sizeof(OM_function_s), (int)alignof(OM_function_s), 1};
    case OM_ki_tag_type:
      return {(int)sizeof(int32_t), (int)alignof(int32_t), 5};
    default:
      return {0, 0, 0};
  }
}

inline int64_t round_up(int64_t n, int64_t alignment) {
  return alignment > 1 ? (n + alignment - 1) / alignment * alignment : n;
}

inline bool is_deref(const OM_attribute_s* attribute) {
  return (attribute->properties & OM_deref_property) != 0;
}

OM_world_s* ask_world() {
  OM_world_s* world = OM_ask_world();
  if (world == nullptr) ERROR_internal(ERROR_line, "Classes cannot be laid out without a world");
  return world;
}

const char* attribute_name(const OM_attribute_s* attribute) {
  const OM_string_s* name = attribute->name;
  return name != nullptr && name->number_of_elements > 0 ? name->values : "?";
}

// A new array of the class holding n null elements.
OM_variable_object_s* new_null_array(int class_id, int n) {
  OM_variable_object_s* array = OM__create_vla(class_id, n);
  int fixed = 0, element = 0;
  OM__ask_vla_layout(class_id, &fixed, &element);
  std::memset((char*)array + fixed, 0, (size_t)n * (size_t)element);
  return array;
}

// Frees an array the object manager made, taking it off its class's count.
void discard_array(OM_variable_object_s* array) {
  if (array != nullptr)
    OM__adjust_vla(nullptr, array->isa, array, 0, array->number_of_elements, 0);
}

// ---- Levels ----

void set_level_and_index(OM_class_s* klass, int depth) {
  if (klass->level >= 0) return;
  // Superclass links can come from files; a loop among them must not recurse for ever.
  if (depth > OM_number_of_classes)
    ERROR_internal(ERROR_line, "Superclass links of class %s form a loop", OM__class_name(klass));
  int level = 0;
  for (const OM_class_link_s* link = klass->superclass_links; link != nullptr;
       link = link->next_superclass_link) {
    OM_class_s* superclass = link->superclass;
    if (superclass == nullptr) continue;
    set_level_and_index(superclass, depth + 1);
    if (superclass->level + 1 > level) level = superclass->level + 1;
  }
  OM_world_s* world = ask_world();
  while (level >= world->n_levels) {
    const int n = world->max_indices != nullptr ? world->max_indices->number_of_elements : 0;
    if (n != world->n_levels)
      ERROR_internal(ERROR_line, "World has %d levels but %d level counts", world->n_levels, n);
    auto* grown = (OM_int_vla_s*)OM__adjust_vla(nullptr, OM_int_vla_c,
                                                (OM_variable_object_s*)world->max_indices, n, 0, 1);
    OM__store_vla((OM_object_s*)world, (OM_variable_object_s**)&world->max_indices,
                  (OM_variable_object_s*)grown);
    OM__log_if_unlogged((OM_object_s*)world);
    world->n_levels = n + 1;
  }
  OM_int_vla_s* max_indices = world->max_indices;
  OM__log_if_unlogged((OM_object_s*)max_indices);
  const int index = max_indices->values[level]++;
  OM__log_if_unlogged((OM_object_s*)klass);
  klass->level = level;
  klass->index = index;
}

// ---- The attribute index ----

// The level array of the attribute id, replaced by one that has an element for level when it
// has none.
OM_attribute_level_index_s* level_array(OM_world_s* world, int id, int level) {
  OM_pointer_vla_s* table = world->level_index;
  auto* old = (OM_attribute_level_index_s*)table->values[id];
  if (old != nullptr && level < old->number_of_elements) return old;
  auto* levels = (OM_attribute_level_index_s*)new_null_array(OM_attribute_level_index_c,
                                                             level + kIndexSlack);
  if (old != nullptr)
    std::memcpy(levels->values, old->values, sizeof(void*) * (size_t)old->number_of_elements);
  OM__log_if_unlogged((OM_object_s*)table);
  table->values[id] = levels;
  discard_array((OM_variable_object_s*)old);
  return levels;
}

// The data array of the level that covers the class index, replaced by one that does when it
// does not.
OM_attribute_data_s* data_array(OM_attribute_level_index_s* levels, int level, int index) {
  OM_attribute_data_s* old = levels->values[level];
  int first = index;
  int64_t n = kIndexSlack;
  int shift = 0;
  if (old != nullptr) {
    const int64_t old_first = old->first_index;
    const int64_t old_n = old->number_of_elements;
    if (index >= old_first && index < old_first + old_n) return old;
    if (index >= old_first) {
      first = old->first_index;
      n = (int64_t)index - old_first + kIndexSlack;
    } else {
      shift = (int)(old_first - index);
      n = old_n + shift;
    }
  }
  if (n > INT32_MAX) ERROR_internal(ERROR_line, "Class index %d is beyond the attribute index", index);
  auto* data = (OM_attribute_data_s*)new_null_array(OM_attribute_data_c, (int)n);
  data->first_index = first;
  if (old != nullptr)
    std::memcpy(data->values + shift, old->values,
                sizeof(void*) * (size_t)old->number_of_elements);
  OM__log_if_unlogged((OM_object_s*)levels);
  levels->values[level] = data;
  discard_array((OM_variable_object_s*)old);
  return data;
}

}  // namespace

// ---- Type facts ----

int OM__type_element_size(int type) {
  const int size = type_facts(type).size;
  if (size == 0) ERROR_internal(ERROR_line, "Never heard of type %d before", type);
  return size;
}

int OM__type_alignment(int type) {
  const TypeFacts facts = type_facts(type);
  if (facts.size == 0)
    ERROR_raise(ERROR_line, OM__code_bad_attribute_type, "Bad attribute type %d in get_alignment",
                type);
  return facts.alignment;
}

int OM__type_sort_group(int type) {
  const TypeFacts facts = type_facts(type);
  if (facts.size == 0)
    ERROR_raise(ERROR_line, OM__code_bad_attribute_type,
                "Bad attribute type %d in attribute_sort_value", type);
  return facts.sort_group;
}

int OM__attribute_sort_value(const OM_attribute_s* attribute) {
  if ((attribute->properties & OM_optional_property) != 0) return 0;
  if (std::strcmp(attribute_name(attribute), "om_opt_att_values") == 0) return 3;
  if (is_deref(attribute)) return OM__type_sort_group(OM_pointer_type);
  return OM__type_sort_group(attribute->type);
}

int OM__attribute_alignment(const OM_attribute_s* attribute) {
  return is_deref(attribute) ? kPointerAlignment : OM__type_alignment(attribute->type);
}

// ---- The layout core ----

void OM__order_by_sort_value(const int* values, int n, int held, int* order) {
  for (int i = 0; i < n; ++i) order[i] = i;
  auto swap = [order](int i, int j) {
    const int t = order[i];
    order[i] = order[j];
    order[j] = t;
  };
  auto value = [values, order](int i) { return values[order[i]]; };
  for (int i = 0; i < n - 1; ++i) {
    if (i == held) continue;
    for (int j = i + 1; j < n; ++j)
      if (j != held && value(i) > value(j)) swap(i, j);
  }
  for (int i = 0; i < n - 1; ++i)
    if (value(i) > value(i + 1)) swap(i, i + 1);
  for (int i = n - 2; i >= 0; --i)
    if (value(i) > value(i + 1)) swap(i, i + 1);
}

int64_t OM__place_fields(OM__layout_field_s* fields, int n, int* alignment) {
  int largest = 1;
  int64_t o = 0;
  for (int i = 0; i < n; ++i) {
    OM__layout_field_s& f = fields[i];
    if (f.alignment > largest) largest = f.alignment;
    if (f.length != 0) o = round_up(o, f.alignment);
    f.offset = o;
    if (f.length > 0) o += (int64_t)f.length * (f.deref ? kPointerSize : f.size);
  }
  *alignment = largest;
  // The elements of a variable part start where its field is placed, just past the fixed part.
  if (n > 0 && fields[n - 1].length < 0) return fields[n - 1].offset;
  return round_up(o, largest);
}

// ---- Levels and the attribute index ----

void OM__set_class_level_and_index(OM_class_s* klass) { set_level_and_index(klass, 0); }

void OM__update_attribute_index(OM_class_s* klass, OM_attribute_s* attribute, bool insert) {
  OM_world_s* world = ask_world();
  const int id = attribute->id;
  const int level = klass->level;
  const int index = klass->index;
  if (level < 0 || index < 0)
    ERROR_internal(ERROR_line, "Class %s has no level and index for attribute %s",
                   OM__class_name(klass), attribute_name(attribute));
  if (id <= 0 || id >= world->number_of_attribute_ids || world->level_index == nullptr ||
      id >= world->level_index->number_of_elements)
    ERROR_internal(ERROR_line, "Attribute %s has id %d outside the attribute index",
                   attribute_name(attribute), id);

  OM_attribute_data_s* data = nullptr;
  if (insert) {
    data = data_array(level_array(world, id, level), level, index);
  } else {
    // Taking out what is not there changes nothing, so no array is made for it.
    const auto* levels = (const OM_attribute_level_index_s*)world->level_index->values[id];
    if (levels == nullptr || level >= levels->number_of_elements) return;
    data = levels->values[level];
    if (data == nullptr || index < data->first_index ||
        (int64_t)index - data->first_index >= data->number_of_elements)
      return;
  }
  OM_attribute_s** slot = &data->values[index - data->first_index];
  if (insert && *slot != nullptr && *slot != attribute) {
    OM_error_print_object(*slot);
    OM_error_print_object(attribute);
    ERROR_internal(ERROR_line, "problem updating attribute index for %s",
                   attribute_name(attribute));
  }
  OM__log_if_unlogged((OM_object_s*)data);
  *slot = insert ? attribute : nullptr;
}
