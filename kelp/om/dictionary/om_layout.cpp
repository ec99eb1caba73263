// Class layout: the type facts of this machine, class levels and indexes, and the attribute
// index through which typed access finds the record of (class, attribute id).

#include <algorithm>
#include <cstring>

#include "kelp/conv/conv.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/heap/om_leak_track_private.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_class_private.h"
#include "kelp/om/dictionary/om_layout_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/dictionary/om_root_private.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/tag/tag.h"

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

// ---- Laying out a class ----

namespace {

constexpr int kKeptInitialised = OM__class_kept_initialised_property;
constexpr int kFixedObjectIds = OM__class_fixed_object_ids_property;
constexpr const char* kHolderName = "om_opt_att_values";

// Scratch memory for one layout, returned however the layout ends.
template <class T>
class Scratch {
 public:
  explicit Scratch(int64_t n) {
    if (n <= 0) return;
    if (n > INT32_MAX / (int64_t)sizeof(T))
      ERROR_raise(ERROR_line, OM__code_bad_alloc_size, "No room to lay out %lld attributes",
                  (long long)n);
    p_ = (T*)SM_alloc((size_t)n * sizeof(T));
    if (p_ == nullptr)
      ERROR_raise(ERROR_line, OM__code_bad_alloc_size, "No room to lay out %lld attributes",
                  (long long)n);
  }
  ~Scratch() { SM_free(p_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  T& operator[](int64_t i) { return p_[i]; }
  T* data() { return p_; }

 private:
  T* p_ = nullptr;
};

inline void log(void* object) { OM__log_if_unlogged((OM_object_s*)object); }

inline bool has_name(const OM_attribute_s* attribute, const char* name) {
  return std::strcmp(attribute_name(attribute), name) == 0;
}

// Classes of the running world and of the old schemas together bound any chain of superclass
// links; a longer walk has met a loop.
void check_depth(const OM_class_s* klass, int depth) {
  if (depth > OM_number_of_classes - CONV_ask_min_class_id())
    ERROR_internal(ERROR_line, "Superclass links of class %s form a loop", OM__class_name(klass));
}

bool is_empty_class(const OM_class_s* klass) {
  return (OM_empty_c > 0 && klass == OM__live_class(OM_empty_c)) ||
         std::strcmp(OM__class_name(klass), "OM_empty") == 0;
}

[[noreturn]] void raise_two_variable_attributes(const OM_class_s* klass) {
  ERROR_raise(ERROR_line, OM__code_two_variable_attributes,
              "Attempt to have two variable attributes in class \"%s\"", OM__class_name(klass));
}

// The class's own variable attribute: the one of its own chain without a fixed length.
OM_attribute_s* own_variable_attribute(const OM_class_s* klass) {
  OM_attribute_s* found = nullptr;
  for (OM_attribute_s* a = klass->attributes; a != nullptr; a = a->next_attribute) {
    if (a->length >= 0) continue;
    if (found != nullptr) raise_two_variable_attributes(klass);
    found = a;
  }
  return found;
}

int64_t count_own_fixed(const OM_class_s* klass) {
  int64_t n = 0;
  for (const OM_attribute_s* a = klass->attributes; a != nullptr; a = a->next_attribute)
    if (a->length >= 0) ++n;
  return n;
}

// The fixed attributes of the class and its superclasses, counted once per path.
int64_t count_flat_bound(const OM_class_s* klass, int depth) {
  check_depth(klass, depth);
  int64_t n = count_own_fixed(klass);
  for (const OM_class_link_s* link = klass->superclass_links; link != nullptr;
       link = link->next_superclass_link)
    if (link->superclass != nullptr) n += count_flat_bound(link->superclass, depth + 1);
  return n;
}

bool already_in(Scratch<OM_attribute_s*>& list, int64_t n, const OM_attribute_s* a) {
  for (int64_t i = 0; i < n; ++i)
    if (list[i] == a) return true;
  return false;
}

// Superclasses before the class's own attributes; a superclass reached twice adds nothing the
// second time.
void collect_flat(const OM_class_s* klass, Scratch<OM_attribute_s*>& list, int64_t* n) {
  for (const OM_class_link_s* link = klass->superclass_links; link != nullptr;
       link = link->next_superclass_link)
    if (link->superclass != nullptr) collect_flat(link->superclass, list, n);
  for (OM_attribute_s* a = klass->attributes; a != nullptr; a = a->next_attribute)
    if (a->length >= 0 && !already_in(list, *n, a)) list[(*n)++] = a;
}

// The name of an attribute for messages, read only when it is a string of the heap: an
// attribute read from a file may hold anything there.
const char* checked_attribute_name(const OM_attribute_s* attribute) {
  const OM_string_s* name = attribute->name;
  if (name == nullptr || !OM_valid_pointer(name) || name->isa != OM_string_c) return "?";
  return attribute_name(attribute);
}

// An attribute read from a file brings its element count beside its dimensions, and the layout
// goes by the count: it must be the one the dimensions describe, as the attribute's creation
// makes it, so that a class never holds more than its attributes and their dimensions say.
void check_length(const OM_class_s* klass, const OM_attribute_s* a) {
  if (a->length < 0) return;  // the variable attribute: its elements are an instance's own
  const OM_int_vla_s* dims = a->dims;
  int64_t elements = 1;
  for (int i = 0; dims != nullptr && i < dims->number_of_elements; ++i) {
    const int d = dims->values[i];
    if (d < -1)
      ERROR_raise(ERROR_line, OM__code_bad_attribute_property,
                  "Bad dimension %d of attribute \"%s\" in class \"%s\"", d,
                  checked_attribute_name(a), OM__class_name(klass));
    if (d == -1) break;
    elements *= d;
    if (elements > INT32_MAX) break;
  }
  if ((a->properties & OM_optional_property) != 0) elements = 0;
  if (a->length != elements)
    ERROR_raise(ERROR_line, OM__code_bad_attribute_property,
                "Attribute \"%s\" in class \"%s\" has %d elements where its dimensions describe "
                "%lld",
                checked_attribute_name(a), OM__class_name(klass), a->length, (long long)elements);
}

// Step: element size and strides of an own attribute.
void size_attribute(OM_class_s* klass, OM_attribute_s* a) {
  const bool optional = (a->properties & OM_optional_property) != 0;
  if ((a->properties & OM_classvar_property) != 0) {
    if (!optional && a->size != 0) {
      log(a);
      a->size = 0;
    }
    return;
  }
  const int element = OM__type_element_size(a->type);
  const int n_dims = a->dims != nullptr ? a->dims->number_of_elements : 0;
  if (n_dims > 0) {
    if (a->strides == nullptr || a->strides->number_of_elements != n_dims) {
      OM_variable_object_s* strides = OM__create_simple_vla(OM_int_type, n_dims);
      OM_variable_object_s* old = (OM_variable_object_s*)a->strides;
      OM__store_vla((OM_object_s*)a, (OM_variable_object_s**)&a->strides, strides);
      discard_array(old);
    }
    log(a->strides);
    int64_t s = element;
    for (int i = n_dims - 1; i >= 0; --i) {
      if (s > INT32_MAX)
        ERROR_raise(ERROR_line, OM__code_bad_alloc_size,
                    "Attribute %s of class %s is too large to lay out", attribute_name(a),
                    OM__class_name(klass));
      a->strides->values[i] = (int32_t)s;
      const int d = a->dims->values[i];
      s = d == -1 ? kPointerSize : (int64_t)d * s;
    }
  }
  if (!optional && a->size != element) {
    log(a);
    a->size = element;
  }
}

// Step: the own attributes with a length in sort-value order, the own variable attribute last.
void order_own_attributes(OM_class_s* klass) {
  OM_attribute_s* variable = own_variable_attribute(klass);
  const int64_t n = count_own_fixed(klass);
  Scratch<OM_attribute_s*> chain(n);
  Scratch<int> values(n);
  Scratch<int> order(n);
  int held = -1;
  int i = 0;
  for (OM_attribute_s* a = klass->attributes; a != nullptr; a = a->next_attribute) {
    if (a->length < 0) continue;
    if (a == klass->om_opt_att_values_att) held = i;
    chain[i] = a;
    values[i] = OM__attribute_sort_value(a);
    ++i;
  }
  OM__order_by_sort_value(values.data(), (int)n, held, order.data());
  OM_attribute_s* first = n > 0 ? chain[order[0]] : variable;
  if (klass->attributes != first) {
    log(klass);
    klass->attributes = first;
  }
  for (int k = 0; k < n; ++k) {
    OM_attribute_s* a = chain[order[k]];
    OM_attribute_s* next = k + 1 < n ? chain[order[k + 1]] : variable;
    if (a->next_attribute != next) {
      log(a);
      a->next_attribute = next;
    }
  }
  if (variable != nullptr && variable->next_attribute != nullptr) {
    log(variable);
    variable->next_attribute = nullptr;
  }
}

// The object id of a class record, 0 when it has none yet.
unsigned object_id_of(const OM_class_s* klass) {
  return (klass->om_flags & OM_owns_tag_flag) != 0 ? TAG_ask_sub_file_id_of_tag(klass->tag)
                                                   : klass->tag;
}

// Step: the optional-value holder, taken from the superclass or made for the class's own
// optional attributes.
void find_holder(OM_class_s* klass) {
  const OM_class_link_s* link = klass->superclass_links;
  const OM_class_s* superclass = link != nullptr ? link->superclass : nullptr;
  if (superclass == nullptr) return;
  OM_attribute_s* own_holder = nullptr;
  bool has_optional = false;
  for (OM_attribute_s* a = klass->attributes; a != nullptr; a = a->next_attribute) {
    if (own_holder == nullptr && has_name(a, kHolderName)) own_holder = a;
    if ((a->properties & OM_optional_property) != 0) has_optional = true;
  }
  auto* inherited = (OM_attribute_s*)superclass->om_opt_att_values_att;
  if (inherited != nullptr) {
    if (own_holder != nullptr && own_holder != inherited)
      ERROR_internal(ERROR_line, "Trying to create duplicate om_opt_att_values_att values");
    if (klass->om_opt_att_values_att != inherited) {
      log(klass);
      klass->om_opt_att_values_att = inherited;
    }
    return;
  }
  if (!has_optional || own_holder != nullptr) return;
  // The attribute check refuses a new attribute in an initialised class.
  const int state = klass->state;
  log(klass);
  klass->state &= ~OM_class_initialised;
  OM_create_attribute(klass->id, kHolderName, OM_pointer_type, 0, nullptr, OM_subobject_property,
                      OM_lookup_class("OM_opt_att_value"));
  log(klass);
  klass->state = state;
}

struct Placed {
  int64_t size;
  int alignment;
};

// An attribute's id comes from its name, and the attribute index holds one attribute per id of a
// class: a class that a file gave two attributes of one name (its own, or its own and an
// inherited one) is refused before either is entered.
void refuse_two_attributes_of_one_id(const OM_class_s* klass) {
  const OM_pointer_vla_s* flat = klass->flat_attributes;
  const int n = flat != nullptr ? flat->number_of_elements : 0;
  Scratch<const OM_attribute_s*> by_id(n);
  for (int i = 0; i < n; ++i) by_id[i] = (const OM_attribute_s*)flat->values[i];
  std::sort(by_id.data(), by_id.data() + n,
            [](const OM_attribute_s* x, const OM_attribute_s* y) { return x->id < y->id; });
  for (int i = 1; i < n; ++i)
    if (by_id[i]->id == by_id[i - 1]->id && by_id[i] != by_id[i - 1])
      ERROR_raise(ERROR_line, OM__code_duplicate_name, "Class %s has two attributes named %s",
                  OM__class_name(klass), attribute_name(by_id[i]));
}

// Step: offsets of the flat attributes, entered in the attribute index with ids, or given to
// the converter without.
Placed place_flat_attributes(OM_class_s* klass, bool with_ids,
                             Scratch<OM__layout_field_s>& fields) {
  const OM_pointer_vla_s* flat = klass->flat_attributes;
  const int n = flat != nullptr ? flat->number_of_elements : 0;
  for (int i = 0; i < n; ++i) {
    const auto* a = (const OM_attribute_s*)flat->values[i];
    // A class kept initialised through a read brings its flat attributes from the file.
    if (a == nullptr)
      ERROR_internal(ERROR_line, "Class %s has no attribute at flat position %d",
                     OM__class_name(klass), i);
    if ((a->length < 0 && i != n - 1) || (a->length > 0 && a->size < 0))
      ERROR_internal(ERROR_line, "Attribute %s of class %s has length %d and size %d",
                     attribute_name(a), OM__class_name(klass), a->length, a->size);
    fields[i] = {a->length, a->size, OM__attribute_alignment(a), is_deref(a), -1};
  }
  Placed placed{0, 1};
  placed.size = OM__place_fields(fields.data(), n, &placed.alignment);
  if (placed.size > INT32_MAX)
    ERROR_raise(ERROR_line, OM__code_bad_alloc_size,
                "Class %s is too large to lay out (%lld bytes)", OM__class_name(klass),
                (long long)placed.size);
  if (with_ids) refuse_two_attributes_of_one_id(klass);
  for (int i = 0; i < n; ++i) {
    auto* a = (OM_attribute_s*)flat->values[i];
    const int o = (int)fields[i].offset;
    if (!with_ids) {
      CONV_set_attribute_offset(klass->id, a->id, o);
      continue;
    }
    OM__update_attribute_index(klass, a, true);
    if (a->offset == -1) {
      log(a);
      a->offset = o;
    } else if (a->offset != o) {
      ERROR_internal(ERROR_line, "problem setting offset of %s (%d,%d) in %s (class-id %d)",
                     attribute_name(a), a->offset, o, OM__class_name(klass), klass->id);
    }
  }
  return placed;
}

void give_own_attributes_ids(OM_class_s* klass) {
  for (OM_attribute_s* a = klass->attributes; a != nullptr; a = a->next_attribute)
    if (a->id == 0) OM__allocate_attribute_id(a);
}

// The references of an instance: the elements of Deref and reference attributes, and tag
// elements negated, all but the tag of the tagged object itself.
int reference_offsets(const OM_pointer_vla_s* flat, Scratch<OM__layout_field_s>& fields,
                      OM_int_vla_s* offsets, OM_int_vla_s* properties) {
  const OM_class_s* tagged = OM_tagged_object_c > 0 ? OM__live_class(OM_tagged_object_c) : nullptr;
  int n = 0;
  for (int i = 0; flat != nullptr && i < flat->number_of_elements; ++i) {
    const auto* a = (const OM_attribute_s*)flat->values[i];
    // A class variable has no storage in instances: its size of 0 would otherwise name the
    // field after it, whatever that holds, as a reference.
    if (a->length <= 0 || (a->properties & OM_classvar_property) != 0) continue;
    int sign = 0;
    if (is_deref(a)) {
      sign = 1;
    } else {
      switch (a->type) {
        case OM_pointer_type:
        case OM_string_type:
        case OM_utf8_string_type:
        case OM_relation_type:
          sign = 1;
          break;
        case OM_tag_type:
          if (a->defining_class == nullptr || a->defining_class != tagged || !has_name(a, "tag"))
            sign = -1;
          break;
        default:
          break;
      }
    }
    if (sign == 0) continue;
    const int step = is_deref(a) ? kPointerSize : a->size;
    for (int k = 0; k < a->length; ++k, ++n) {
      if (offsets == nullptr) continue;
      offsets->values[n] = sign * (int)(fields[i].offset + (int64_t)k * step);
      properties->values[n] = a->properties;
    }
  }
  return n;
}

// Replaces an array field of the class (null: none), freeing the old array.
void replace_array(OM_class_s* klass, void* field, OM_variable_object_s* array) {
  auto** slot = (OM_variable_object_s**)field;
  OM_variable_object_s* old = *slot;
  OM__store_vla((OM_object_s*)klass, slot, array);
  discard_array(old);
}

// The offsets are those just placed: an old class's attribute records keep none of their own.
void make_reference_offsets(OM_class_s* klass, Scratch<OM__layout_field_s>& fields) {
  OM_int_vla_s* offsets = nullptr;
  OM_int_vla_s* properties = nullptr;
  const int n = reference_offsets(klass->flat_attributes, fields, nullptr, nullptr);
  if (n > 0) {
    offsets = (OM_int_vla_s*)OM__create_simple_vla(OM_int_type, n);
    properties = (OM_int_vla_s*)OM__create_simple_vla(OM_int_type, n);
    reference_offsets(klass->flat_attributes, fields, offsets, properties);
  }
  replace_array(klass, &klass->pointer_offsets, (OM_variable_object_s*)offsets);
  replace_array(klass, &klass->pointer_properties, (OM_variable_object_s*)properties);
}

void layout_class(OM_class_s* klass, bool with_ids, int depth) {
  if ((klass->state & OM_class_initialised) != 0) return;
  check_depth(klass, depth);
  if (!with_ids) {
    // The class counts as initialised while its superclasses are laid out.
    log(klass);
    klass->state |= OM_class_initialised;
  }
  bool initial_values = false;
  OM_attribute_s* variable = klass->variable_attribute;
  for (const OM_class_link_s* link = klass->superclass_links; link != nullptr;
       link = link->next_superclass_link) {
    OM_class_s* superclass = link->superclass;
    if (superclass == nullptr) continue;
    layout_class(superclass, with_ids || superclass->id > 0, depth + 1);
    OM_attribute_s* inherited = superclass->variable_attribute;
    if (inherited != nullptr) {
      if (variable != nullptr && variable != inherited) raise_two_variable_attributes(klass);
      variable = inherited;
    }
    if ((superclass->state & OM_class_has_initial_values) != 0) initial_values = true;
  }
  if (variable == nullptr) variable = own_variable_attribute(klass);
  if (klass->variable_attribute != variable) {
    log(klass);
    klass->variable_attribute = variable;
  }
  find_holder(klass);
  if (with_ids) OM__set_class_level_and_index(klass);

  bool holder_seen = false;
  for (OM_attribute_s* a = klass->attributes; a != nullptr; a = a->next_attribute) {
    size_attribute(klass, a);
    if ((a->properties & OM_initial_value_property) != 0) initial_values = true;
    if (!holder_seen && has_name(a, kHolderName)) {
      holder_seen = true;
      if (klass->om_opt_att_values_att != a) {
        log(klass);
        klass->om_opt_att_values_att = a;
      }
      // The holder's id derives from its class's, in the range no counter hands out.
      if ((a->om_flags & OM_owns_tag_flag) == 0)
        OM_force_set_object_id(a, (object_id_of(klass) & 0x0FFFFFFFu) | 0xC0000000u);
    }
  }
  order_own_attributes(klass);

  // Flat attributes: inherited first, the variable attribute last.
  const int64_t bound = count_flat_bound(klass, depth) + (variable != nullptr ? 1 : 0);
  Scratch<OM_attribute_s*> list(bound);
  int64_t n = 0;
  if (bound > 0) collect_flat(klass, list, &n);
  if (variable != nullptr) list[n++] = variable;
  OM_pointer_vla_s* flat = nullptr;
  if (n > 0) {
    flat = (OM_pointer_vla_s*)OM__create_simple_vla(OM_pointer_type, (int)n);
    for (int64_t i = 0; i < n; ++i) flat->values[i] = list[i];
  }
  replace_array(klass, &klass->flat_attributes, (OM_variable_object_s*)flat);

  if (with_ids) {
    give_own_attributes_ids(klass);
  } else {
    for (int64_t i = 0; i < n; ++i) CONV_allocate_attribute(klass->id, list[i]);
  }
  Scratch<OM__layout_field_s> fields(n);
  const Placed placed = place_flat_attributes(klass, with_ids, fields);
  if (n == 0 && !is_empty_class(klass))
    ERROR_raise(ERROR_line, OM__code_zero_size_class, "Attempt to create zero size class \"%s\"",
                OM__class_name(klass));
  log(klass);
  klass->size = (int32_t)placed.size;
  klass->alignment = placed.alignment;
  make_reference_offsets(klass, fields);

  int state = klass->state | OM_class_initialised;
  if (initial_values) state |= OM_class_has_initial_values;
  if (OM_methodic_object_c > 0 && OM__derives_from_class_id(klass, OM_methodic_object_c))
    state |= OM_class_methodic;
  else
    state &= ~OM_class_methodic;
  log(klass);
  klass->state = state;
  if (with_ids) {
    OM__build_superclass_vector(klass);
    OM__track_deferred_class(klass);
  }
}

// ---- Uninitialising ----

// Every class that uninitialise would free the ids of, refused when it has instances: checked
// over the whole tree first, so that a refusal changes no class, the subclasses included.
void refuse_tree_with_instances(const OM_class_s* klass, int depth) {
  if ((klass->state & OM_class_initialised) == 0 || klass->id < 0) return;
  check_depth(klass, depth);
  // A class whose id lies outside the world is damage: it is reported before its counts or its
  // subclass links are trusted, as the uninitialising itself reports it.
  if (MACH__checking_level > 0 && klass->id >= OM_number_of_classes)
    ERROR_assertion_failed(ERROR_line,
                           "class_id >= 0 && (class_id < OM_number_of_classes || undoing)");
  OM__refuse_class_with_instances(klass);
  // The walk runs before anything else has looked at the tree, so a class read from a damaged
  // file is refused here rather than followed into whatever its links hold.
  for (const OM_class_link_s* link = klass->subclass_links; link != nullptr;
       link = link->next_subclass_link) {
    if (!OM_valid_pointer(link) ||
        (link->subclass != nullptr && !OM_valid_pointer(link->subclass)))
      ERROR_internal(ERROR_line, "Class %s has a bad subclass link &%p", OM__class_name(klass),
                     (const void*)link);
    if (link->subclass != nullptr) refuse_tree_with_instances(link->subclass, depth + 1);
  }
}

void uninitialise(OM_class_s* klass, bool free_ids, int depth) {
  if ((klass->state & OM_class_initialised) == 0) return;
  check_depth(klass, depth);
  if (klass->id < 0) free_ids = false;
  if (free_ids) {
    if (MACH__checking_level > 0 && (klass->id < 0 || klass->id >= OM_number_of_classes))
      ERROR_assertion_failed(ERROR_line,
                             "class_id >= 0 && (class_id < OM_number_of_classes || undoing)");
    OM__free_superclass_vector(klass->id);
  }
  for (const OM_class_link_s* link = klass->subclass_links; link != nullptr;
       link = link->next_subclass_link)
    if (link->subclass != nullptr) uninitialise(link->subclass, free_ids, depth + 1);
  if (free_ids) {
    OM__refuse_class_with_instances(klass);
    const OM_pointer_vla_s* flat = klass->flat_attributes;
    if (klass->level >= 0 && klass->index >= 0)
      for (int i = 0; flat != nullptr && i < flat->number_of_elements; ++i)
        OM__update_attribute_index(klass, (OM_attribute_s*)flat->values[i], false);
  }
  log(klass);
  if (klass->variable_attribute != nullptr && klass->variable_attribute->defining_class != klass)
    klass->variable_attribute = nullptr;
  klass->level = -1;
  klass->index = -1;
  replace_array(klass, &klass->flat_attributes, nullptr);
  replace_array(klass, &klass->pointer_offsets, nullptr);
  replace_array(klass, &klass->pointer_properties, nullptr);
  // A holder the class defines stays in its attribute chain, where its next layout finds it
  // again: attribute records are deleted with object deletion.
  klass->om_opt_att_values_att = nullptr;
  klass->state &= ~(OM_class_initialised | OM_class_has_initial_values);
}

}  // namespace

void OM__initialise_class(OM_class_s* klass) { layout_class(klass, true, 0); }

void OM__layout_class(OM_class_s* klass, bool with_ids) { layout_class(klass, with_ids, 0); }

void OM__uninitialise_class(OM_class_s* klass) {
  refuse_tree_with_instances(klass, 0);
  uninitialise(klass, true, 0);
}

void OM__refuse_class_with_instances(const OM_class_s* klass) {
  const OM_int_vla_s* counts = ask_world()->object_counts;
  if (counts != nullptr && klass->id >= 0 && klass->id < counts->number_of_elements &&
      counts->values[klass->id] != 0)
    ERROR_raise(ERROR_line, OM__code_class_has_instances,
                "Class \"%s\" still has existing instances", OM__class_name(klass));
}

void OM_initialise_class(int class_id) {
  OM_class_s* klass = OM__live_class(class_id);
  if (klass == nullptr)
    ERROR_raise(ERROR_line, OM__code_bad_class_id, "Bad class id %d", class_id);
  OM__initialise_class(klass);
}

// ---- Classes read from files ----

namespace {

struct LoadedCell {
  OM_class_s* klass;
  LoadedCell* next;
  uint64_t number;  // of the notes over the process, counting from 1
};

uint64_t notes_made = 0;

// The cells live in the persistent area; a stop of the storage manager takes them with it, and
// the list is forgotten unread at its next use.
LoadedCell* loaded_classes = nullptr;
SM__Hold loaded_hold;

LoadedCell* loaded_list() {
  if (loaded_classes != nullptr && loaded_hold.lapsed()) {
    loaded_classes = nullptr;
    loaded_hold.drop();
  }
  return loaded_classes;
}

// Subclass links are not stored with a class and are rebuilt as its subclasses are read; a link
// made in this run is in its chain already and must not be pushed twice.
void push_subclass_link(OM_class_link_s* link, OM_class_s* superclass) {
  for (const OM_class_link_s* l = superclass->subclass_links; l != nullptr;
       l = l->next_subclass_link)
    if (l == link) return;
  log(link);
  link->next_subclass_link = superclass->subclass_links;
  log(superclass);
  superclass->subclass_links = link;
}

void enter_class_table(OM_class_s* klass) {
  OM__allocate_class_id(klass);
  OM_2hash_set_insert((OM_set_s*)ask_world()->class_table, (OM_object_s*)klass);
}

void current_loaded_class(OM_class_s* klass, int depth) {
  if (klass->level > 0) return;
  check_depth(klass, depth);
  if (klass->id == 0) enter_class_table(klass);
  for (OM_class_link_s* link = klass->superclass_links; link != nullptr;
       link = link->next_superclass_link) {
    OM_class_s* superclass = link->superclass;
    if (superclass == nullptr) continue;
    if (superclass->id < 0)
      ERROR_internal(ERROR_line,
                     "old class %s seems to have a current subclass %s - are schemas "
                     "initialised correctly?",
                     OM__class_name(superclass), OM__class_name(klass));
    current_loaded_class(superclass, depth + 1);
    push_subclass_link(link, superclass);
  }
  if ((klass->state & OM_class_initialised) == 0) {
    layout_class(klass, true, depth);
    return;
  }
  // Kept initialised through the read: only what is not stored is given again.
  OM__set_class_level_and_index(klass);
  give_own_attributes_ids(klass);
  const int n = klass->flat_attributes != nullptr ? klass->flat_attributes->number_of_elements : 0;
  Scratch<OM__layout_field_s> fields(n);
  place_flat_attributes(klass, true, fields);
}

void old_loaded_class(OM_class_s* klass, int depth) {
  if (klass->level > 0) return;
  check_depth(klass, depth);
  // An old schema's classes are laid out when they are first needed, not after their read.
  int n = 0;
  for (const OM_attribute_s* a = klass->attributes; a != nullptr && n < (1 << 20);
       a = a->next_attribute, ++n)
    check_length(klass, a);
  if (klass->id == 0 && klass->superclass_links != nullptr) {
    CONV_allocate_class_id(klass);
    for (OM_class_link_s* link = klass->superclass_links; link != nullptr;
         link = link->next_superclass_link) {
      if (link->superclass == nullptr) continue;
      old_loaded_class(link->superclass, depth + 1);
      push_subclass_link(link, link->superclass);
    }
  }
  if ((klass->state & OM_class_initialised) == 0) layout_class(klass, klass->id > 0, depth);
}

// A class of fixed object ids is laid out only under OM_empty.
bool reaches_empty(const OM_class_s* klass) {
  int depth = 0;
  for (const OM_class_s* k = klass; k != nullptr;) {
    if (is_empty_class(k)) return true;
    check_depth(klass, ++depth);
    const OM_class_link_s* link = k->superclass_links;
    if (link == nullptr) return false;
    k = link->superclass;
  }
  return false;
}

void initialise_loaded_class(OM_class_s* klass) {
  const int properties = klass->properties;
  const OM_schema_s* schema = klass->root_object != nullptr ? OM__ask_class_schema(klass) : nullptr;
  if (schema != nullptr && schema->doing_schema_evolution &&
      (properties & (kFixedObjectIds | kKeptInitialised)) == 0) {
    old_loaded_class(klass, 0);
  } else if ((properties & kFixedObjectIds) != 0) {
    if (reaches_empty(klass)) current_loaded_class(klass, 0);
  } else {
    current_loaded_class(klass, 0);
  }
}

// The name of a class read from a file, for messages: its name field may hold anything too.
const char* read_class_name(const OM_class_s* klass) {
  const OM_string_s* name = klass->name;
  if (name == nullptr || !OM_valid_pointer(name) || name->isa != OM_string_c) return "?";
  return OM__class_name(klass);
}

// A file may name any of its objects in a field of a class record; what the layout follows must
// be what the field's attribute says, or the walk would read one kind of object as another.
void expect_class_of(const OM_class_s* klass, const void* object, int class_id, const char* field) {
  if (object == nullptr) return;
  // Only what the heap holds is read: a damaged record may leave any value in the field.
  const int isa = OM_valid_pointer(object) ? ((const OM_object_s*)object)->isa : -1;
  if (!OM_valid_class_id(isa) || !OM_is_subclass(isa, class_id))
    ERROR_raise(ERROR_line, OM__code_inconsistent, "The %s of class %s read from a file is not a %s",
                field, read_class_name(klass), OM_ask_class_name(class_id));
}

// Walks longer than any chain of a world end here; loops are reported where the chains are used.
constexpr int kChainLimit = 1 << 20;

void check_read_class(const OM_class_s* klass) {
  expect_class_of(klass, klass->next_class_in_schema, OM_class_c, "next class in its schema");
  expect_class_of(klass, klass->vla_class, OM_class_c, "array class");
  expect_class_of(klass, klass->variable_attribute, OM_attribute_c, "variable attribute");
  int n = 0;
  for (const OM_class_link_s* link = klass->superclass_links; link != nullptr && n < kChainLimit;
       link = link->next_superclass_link, ++n) {
    expect_class_of(klass, link, OM_class_link_c, "superclass link");
    expect_class_of(klass, link->superclass, OM_class_c, "superclass");
  }
  n = 0;
  for (const OM_attribute_s* a = klass->attributes; a != nullptr && n < kChainLimit;
       a = a->next_attribute, ++n) {
    expect_class_of(klass, a, OM_attribute_c, "attribute");
    expect_class_of(klass, a->defining_class, OM_class_c, "defining class of an attribute");
    const OM_pointer_vla_s* classes = a->pointer_classes;
    expect_class_of(klass, classes, OM_pointer_vla_c, "pointer classes of an attribute");
    for (int i = 0; classes != nullptr && i < classes->number_of_elements; ++i)
      expect_class_of(klass, classes->values[i], OM_class_c, "pointer class of an attribute");
    expect_class_of(klass, a->dims, OM_int_vla_c, "dimensions of an attribute");
    check_length(klass, a);
  }
  const OM_pointer_vla_s* flat = klass->flat_attributes;
  expect_class_of(klass, flat, OM_pointer_vla_c, "flat attributes");
  for (int i = 0; flat != nullptr && i < flat->number_of_elements; ++i)
    expect_class_of(klass, flat->values[i], OM_attribute_c, "flat attribute");
}

}  // namespace

void OM__note_loaded_class(OM_class_s* klass) {
  LoadedCell* head = loaded_list();
  auto* cell = (LoadedCell*)SM_alloc_persistent(sizeof(LoadedCell));
  if (cell == nullptr)
    ERROR_raise(ERROR_line, OM__code_bad_alloc_size, "No room to note loaded class %s",
                OM__class_name(klass));
  cell->klass = klass;
  cell->next = head;
  cell->number = ++notes_made;
  if (head == nullptr) loaded_hold.take();
  loaded_classes = cell;
}

uint64_t OM__loaded_classes_noted(void) { return notes_made; }

void OM__forget_loaded_classes_since(uint64_t noted) {
  // Newest first: the notes made after the count are at the head.
  while (loaded_list() != nullptr && loaded_classes->number > noted) {
    LoadedCell* cell = loaded_classes;
    loaded_classes = cell->next;
    SM_free(cell);
  }
  if (loaded_classes == nullptr) loaded_hold.drop();
}

void OM__initialise_old_loaded_class(OM_class_s* klass) { old_loaded_class(klass, 0); }

void OM__initialise_loaded_classes(void) {
  try {
    for (LoadedCell* cell = loaded_list(); cell != nullptr; cell = cell->next)
      check_read_class(cell->klass);
    for (LoadedCell* cell = loaded_list(); cell != nullptr; cell = cell->next)
      if ((cell->klass->properties & kKeptInitialised) == 0) uninitialise(cell->klass, false, 0);
    while (loaded_classes != nullptr) {
      LoadedCell* cell = loaded_classes;
      loaded_classes = cell->next;
      OM_class_s* klass = cell->klass;
      SM_free(cell);
      initialise_loaded_class(klass);
    }
  } catch (...) {
    // The list never outlives a failure.
    while (loaded_classes != nullptr) {
      LoadedCell* cell = loaded_classes;
      loaded_classes = cell->next;
      SM_free(cell);
    }
    loaded_hold.drop();
    throw;
  }
  loaded_hold.drop();
}
