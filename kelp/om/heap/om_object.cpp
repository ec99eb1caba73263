// Objects: the size of any object, creation of fixed-size instances with their descriptor and
// initial values, and the heap's class facts answered from the world.

#include <climits>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/heap/om_leak_track_private.h"
#include "kelp/om/dictionary/om_layout_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/sets/om_set_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/rdebug/rdebug.h"

namespace {

// These two flags are settled together by the first creation that succeeds and only read by later
// ones, until OM__reset_first_creation clears them.
bool first_creation_done = false;
bool watch_new_objects = false;

inline char* bytes(void* p) { return (char*)p; }

// The size of the fixed part; the four meta classes whose instances exist before their classes
// are laid out answer the size of their records.
int64_t fixed_size(const OM_object_s* object, const OM_class_s* klass, const char* message) {
  // A nonzero laid-out size wins. Only when it is zero is the isa compared with the four meta
  // classes, and an isa of zero or less goes straight to the raise.
  if (klass->size != 0) return klass->size;
  const int isa = object->isa;
  if (isa > 0) {
    if (isa == OM_schema_c) return (int64_t)sizeof(OM_schema_s);
    if (isa == OM_class_c) return (int64_t)sizeof(OM_class_s);
    if (isa == OM_class_link_c) return (int64_t)sizeof(OM_class_link_s);
    if (isa == OM_attribute_c) return (int64_t)sizeof(OM_attribute_s);
  }
  // The caller's message is used as the format, so it must take exactly one string, the class
  // name.
  ERROR_raise(ERROR_line, OM__code_bad_alloc_size, message, OM__class_name(klass));
}

// Counts come from files: the sum is made in 64 bits and a size the heap could not hold is
// refused instead of wrapping to a small one.
int checked_size(const OM_object_s* object, const OM_class_s* klass, int64_t fixed,
                 int64_t elements) {
  // The variable attribute is read without a null test, so callers must first return for classes
  // that have none, as both do.
  const OM_attribute_s* variable = klass->variable_attribute;
  // A UTF-8 string ends with one marker byte after its counted characters.
  const int64_t trailer = object->isa == OM_utf8_string_c ? 1 : 0;
  // With a fixed part of 16 bytes and 10 elements of 4 bytes this gives 56. With 600000000
  // elements of 8 bytes the sum passes 4800000000 and is refused, where 32-bit arithmetic would
  // have wrapped to a plausible size.
  const int64_t size = fixed + (int64_t)variable->size * elements + trailer;
  // The count is tested by itself because the sum can hide a negative one: 16 fixed bytes and -1
  // elements of 4 bytes make 12.
  if (elements < 0 || variable->size < 0 || size > INT_MAX)
    ERROR_raise(ERROR_line, OM__code_bad_alloc_size,
                "Object &%p of class %s has a size beyond the heap (%lld elements of %d bytes)",
                (const void*)object, OM__class_name(klass), (long long)elements, variable->size);
  return (int)size;
}

// Measures an object with its spare capacity, where OM__instance_size counts only the elements in
// use. Five elements under the power-of-two flag are measured here as eight.
int world_sizeof_object(const OM_object_s* object) {
  const OM_class_s* klass = OM__ask_class(object->isa);
  // The cast is made for any object, but the element count behind it is read only once a layout or
  // a variable attribute shows that the object has one.
  const auto* v = (const OM_variable_object_s*)object;
  const bool capacity =
      (object->om_flags & (OM_power_of_two_capacity_flag | OM_chunked_capacity_flag)) != 0;
  // The arrays that the meta schema's build makes, and frees, before their classes are laid
  // out take their layout from their C structures.
  int array_fixed = 0, array_element = 0;
  if (klass->size == 0 && OM__ask_vla_layout(object->isa, &array_fixed, &array_element)) {
    const int64_t n = capacity ? OM__ask_vla_capacity(v) : v->number_of_elements;
    const int64_t size = (int64_t)array_fixed + (int64_t)array_element * n;
    if (n < 0 || size > INT_MAX)
      ERROR_raise(ERROR_line, OM__code_bad_alloc_size,
                  "Object &%p of class %s has a size beyond the heap (%lld elements of %d bytes)",
                  (const void*)object, OM__class_name(klass), (long long)n, array_element);
    return (int)size;
  }
  const int64_t fixed =
      fixed_size(object, klass, "Attempt to find size of instance of uninitialised class %s");
  if (klass->variable_attribute == nullptr) return (int)fixed;
  return checked_size(object, klass, fixed,
                      capacity ? OM__ask_vla_capacity(v) : v->number_of_elements);
}

bool world_valid_class(int class_id) { return OM_valid_class_id(class_id); }

// An id without a live class answers false here, before its properties would be read.
bool world_instantiable(int class_id) {
  const OM_class_s* klass = OM__live_class(class_id);
  return klass != nullptr && (klass->properties & OM_uninstantiable_class_property) == 0;
}

int world_class_id_limit() { return OM_ask_number_of_classes(); }

// Serves both the check made before allocation and the default case of the store itself, so the
// message names initialise_object in either case.
[[noreturn]] void bad_type(int type) {
  ERROR_raise(ERROR_line, OM__code_bad_attribute_type, "Bad attribute type %d in initialise_object",
              type);
}

// The value object's value as a number, whichever value class holds it.
int64_t int_of(const OM_object_s* value) {
  const int isa = value->isa;
  if (isa == OM_int_value_c) return ((const OM_int_value_s*)value)->value;
  if (isa == OM_logical_value_c) return ((const OM_logical_value_s*)value)->value ? 1 : 0;
  // Going through unsigned char keeps high characters positive: the byte 0xE9 gives 233, not -23.
  if (isa == OM_char_value_c) return (unsigned char)((const OM_char_value_s*)value)->value;
  // The fraction is dropped towards zero, so 2.9 gives 2 and -2.9 gives -2.
  if (isa == OM_real_value_c) return (int64_t)((const OM_real_value_s*)value)->value;
  ERROR_internal(ERROR_line, "Initial value &%p of class %d is not a number", (const void*)value,
                 isa);
}

// A real is returned directly because int_of would cut its fraction: 2.5 must not reach a double
// field as 2.
double double_of(const OM_object_s* value) {
  if (value->isa == OM_real_value_c) return ((const OM_real_value_s*)value)->value;
  return (double)int_of(value);
}

// The cast is unchecked, so the value must be a string value. The result points into that value's
// own string, or to an empty literal for a null or empty one, and the caller must copy it, not
// free it.
const char* text_of(const OM_object_s* value) {
  const OM_string_s* s = ((const OM_string_value_s*)value)->value;
  return s != nullptr && s->number_of_elements > 0 ? s->values : "";
}

// The constrained attributes whose initial value initialise_object stores.
bool has_initial_value(const OM_attribute_s* attribute) {
  // The isa test has to come before the cast, since the initial_value field is read only from
  // constrained records. The check, the store and the clean-up all use this test, so they agree on
  // which attributes count.
  return attribute != nullptr && attribute->size > 0 &&
         (attribute->properties & OM_initial_value_property) != 0 &&
         attribute->isa == OM_constrained_attribute_c &&
         ((const OM_constrained_attribute_s*)attribute)->initial_value != nullptr;
}

// This list must match the cases of the switch in initialise_object. A type added only here would
// pass the early check and then raise after the block was taken.
bool storable_type(int type) {
  switch (type) {
    case OM_logical_type:
    case OM_byte_type:
    case OM_char_type:
    case OM_short_type:
    case OM_int_type:
    case OM_float_type:
    case OM_double_type:
    case OM_date_type:
    case OM_function_type:
    case OM_pointer_type:
    case OM_tag_type:
    case OM_u_pointer_type:
    case OM_ki_tag_type:
      return true;
    default:
      return false;
  }
}

// Raises for an initial value initialise_object could not store, before anything is made, so
// that a failed creation leaves neither the object nor any string it would have held.
void check_initial_values(const OM_class_s* klass) {
  const OM_pointer_vla_s* flat = klass->flat_attributes;
  if (flat == nullptr) return;
  for (int i = 0; i < flat->number_of_elements; ++i) {
    const auto* attribute = (const OM_attribute_s*)flat->values[i];
    // By-reference attributes are exempt from the type test because initialise_object stores a
    // pointer for them, a new string or null, whatever their type.
    if (has_initial_value(attribute) && (attribute->properties & OM_deref_property) == 0 &&
        !storable_type(attribute->type))
      bad_type(attribute->type);
  }
}

// Rows of a char array each take a copy of the string, cut to the row.
void fill_char_rows(const OM_attribute_s* attribute, char* field, int64_t count,
                    const char* text) {
  // Without a positive last dimension the whole field is one row. With dimensions 3 by 4 the count
  // is 12 and the row is 4.
  int64_t row = count;
  const OM_int_vla_s* dims = attribute->dims;
  if (dims != nullptr && dims->number_of_elements > 0 && dims->values[dims->number_of_elements - 1] > 0)
    row = dims->values[dims->number_of_elements - 1];
  // The length includes the terminator when it fits. In a row of 4, "ab" is copied as three bytes,
  // while "abcdef" leaves "abcd" with no terminator.
  const int64_t length = (int64_t)std::strlen(text) + 1;
  // Only whole rows are filled: a count of 10 with rows of 4 writes at 0 and 4 and leaves the last
  // two bytes alone.
  for (int64_t at = 0; at + row <= count; at += row)
    std::memcpy(field + at, text, (size_t)(length < row ? length : row));
}

}  // namespace

// ---- Sizes ----

int OM__next_power_of_two(int n) {
  // Zero and one both give 1, 5 gives 8 and 8 stays 8.
  if (n < 0) ERROR_internal(ERROR_line, "OM__next_power_of_two given negative value %d", n);
  int p = 1;
  while (p < n) {
    // The test comes before the doubling, so p cannot overflow. The largest n that succeeds is
    // 1073741824; anything above it raises.
    if (p > INT_MAX / 2) ERROR_internal(ERROR_line, "OM__next_power_of_two overflow for %d", n);
    p *= 2;
  }
  return p;
}

// The power-of-two flag wins when both flags are set. An empty array has capacity 1 under that
// flag and 0 under the chunked one.
int OM__ask_vla_capacity(const OM_variable_object_s* vla) {
  const int n = vla->number_of_elements;
  if ((vla->om_flags & OM_power_of_two_capacity_flag) != 0) return OM__next_power_of_two(n);
  if ((vla->om_flags & OM_chunked_capacity_flag) != 0 && n > 0) {
    // Rounds up to a multiple of 64: 1 and 64 give 64, 65 gives 128. The 64-bit sum lets the next
    // line catch counts near INT_MAX.
    const int64_t chunked = ((int64_t)n + 63) / 64 * 64;
    if (chunked > INT_MAX) ERROR_internal(ERROR_line, "Capacity of %d elements overflows", n);
    return (int)chunked;
  }
  return n;
}

// Spare capacity is ignored: a chunked array of five 4-byte elements after 16 fixed bytes is 36
// here but 272 in world_sizeof_object. The C-structure layouts for early arrays are not consulted
// either.
int OM__instance_size(const OM_object_s* object) {
  const OM_class_s* klass = OM__ask_class(object->isa);
  const int64_t fixed =
      fixed_size(object, klass, "Attempt to find size of instance of uninitialised class '%s'");
  if (klass->variable_attribute == nullptr) return (int)fixed;
  return checked_size(object, klass, fixed,
                      ((const OM_variable_object_s*)object)->number_of_elements);
}

// ---- What the heap asks about classes, answered from the world ----

namespace {
OM__class_hooks_s world_hooks = {world_valid_class, world_instantiable, world_class_id_limit,
                                 world_sizeof_object, -1, -1};
}  // namespace

// The same static record is returned each time, so the caller must not free it. Its two stub ids
// are brought up to date only by a call, so a kept pointer shows them as of the latest one.
const OM__class_hooks_s* OM__world_class_hooks(void) {
  // The cell classes get their ids with the meta schema; until then no cell has a class.
  world_hooks.stub_class = OM_stub_c > 0 ? OM_stub_c : -1;
  world_hooks.stub_reference_class = OM_stub_reference_c > 0 ? OM_stub_reference_c : -1;
  return &world_hooks;
}

// ---- Creation ----

void initialise_object(OM_class_s* klass, OM_object_s* object) {
  const OM_pointer_vla_s* flat = klass->flat_attributes;
  if (flat == nullptr) return;
  // The leading attributes, two or three when the class has a variable part, get no initial value
  // here.
  const int skip = klass->variable_attribute != nullptr ? 3 : 2;
  const int64_t object_size = OM__sizeof_object(object);
  for (int i = skip; i < flat->number_of_elements; ++i) {
    const auto* attribute = (const OM_attribute_s*)flat->values[i];
    // Only constrained attribute records carry an initial value after their fields.
    if (!has_initial_value(attribute)) continue;
    const OM_object_s* value = ((const OM_constrained_attribute_s*)attribute)->initial_value;
    // A length of -1 stands for the object's own element count, so that count must be set before
    // this function runs on a variable object.
    const int64_t count = attribute->length == -1
                              ? ((const OM_variable_object_s*)object)->number_of_elements
                              : attribute->length;
    const bool by_reference = (attribute->properties & OM_deref_property) != 0;
    const int64_t step = by_reference ? (int64_t)sizeof(void*) : attribute->size;
    // An attribute with no elements is passed over before the bounds test, so its offset cannot
    // cause a failure.
    if (count <= 0) continue;
    // Checked before the attribute's first write. Three 4-byte elements at offset 16 end at 28,
    // which a 28-byte object just holds.
    if (attribute->offset < 4 || attribute->offset + step * count > object_size)
      ERROR_internal(ERROR_line, "Attribute of type %d at offset %d lies outside object &%p",
                     attribute->type, attribute->offset, (const void*)object);
    char* field = bytes(object) + attribute->offset;
    if (by_reference) {
      for (int64_t k = 0; k < count; ++k) {
        void* element = nullptr;
        // Each element gets a string of its own, so abandon_object can release them one by one.
        // References of other types are stored as null.
        if (attribute->type == OM_string_type) element = OM_create_string(text_of(value));
        std::memcpy(field + k * step, &element, sizeof element);
      }
      continue;
    }
    switch (attribute->type) {
      case OM_logical_type:
      case OM_byte_type: {
        // Only the low eight bits are kept, so 300 is stored as 44.
        const auto b = (unsigned char)int_of(value);
        for (int64_t k = 0; k < count; ++k) field[k * step] = (char)b;
        break;
      }
      case OM_char_type:
        // A string value is laid out row by row, while any other value becomes one character
        // repeated in every element.
        if (value->isa == OM_string_value_c) {
          fill_char_rows(attribute, field, count, text_of(value));
        } else {
          const auto c = (char)int_of(value);
          for (int64_t k = 0; k < count; ++k) field[k * step] = c;
        }
        break;
      case OM_short_type: {
        const auto s = (int16_t)int_of(value);
        for (int64_t k = 0; k < count; ++k) std::memcpy(field + k * step, &s, sizeof s);
        break;
      }
      case OM_int_type: {
        const auto n = (int32_t)int_of(value);
        for (int64_t k = 0; k < count; ++k) std::memcpy(field + k * step, &n, sizeof n);
        break;
      }
      case OM_float_type: {
        const auto f = (float)double_of(value);
        for (int64_t k = 0; k < count; ++k) std::memcpy(field + k * step, &f, sizeof f);
        break;
      }
      case OM_double_type: {
        const double d = double_of(value);
        for (int64_t k = 0; k < count; ++k) std::memcpy(field + k * step, &d, sizeof d);
        break;
      }
      case OM_date_type: {
        if (value->isa != OM_date_value_c)
          ERROR_internal(ERROR_line, "Initial value &%p of a date is of class %d",
                         (const void*)value, value->isa);
        const date_s date = ((const OM_date_value_s*)value)->value;
        // The copy is limited to the smaller of the date and the element, so a narrow element
        // cannot spill into the next.
        for (int64_t k = 0; k < count; ++k)
          std::memcpy(field + k * step, &date, sizeof date < (size_t)step ? sizeof date : (size_t)step);
        break;
      }
      case OM_function_type:
      case OM_pointer_type:
      case OM_tag_type:
      case OM_u_pointer_type:
      case OM_ki_tag_type:
        // The initial value is not read for these types; the whole field is cleared.
        std::memset(field, 0, (size_t)(step * count));
        break;
      default:
        bad_type(attribute->type);
    }
  }
}

// The class itself counts as its own ancestor, and a null class gives false. Only the first
// superclass link of each class is followed, and more steps than there are classes can only mean a
// loop.
bool OM__derives_from_class_id(const OM_class_s* klass, int ancestor) {
  int depth = 0;
  for (const OM_class_s* c = klass; c != nullptr;
       c = c->superclass_links != nullptr ? c->superclass_links->superclass : nullptr) {
    if (c->id == ancestor) return true;
    if (++depth > OM_number_of_classes)
      ERROR_internal(ERROR_line, "Superclass links of class %s form a loop", OM__class_name(klass));
  }
  return false;
}

namespace {

// What creation does once the block is taken: the method descriptor, the initial values, the
// tracking (told in tracked) and the count.
void finish_object(OM_class_s* klass, OM_object_s* object, bool* tracked) {
  const int class_id = object->isa;
  if ((klass->state & OM_class_methodic) != 0) {
    // A class without a descriptor takes the one of its nearest ancestor that has one and keeps
    // it, so later creations skip the search. If no ancestor has one, it stays null and the next
    // creation looks again.
    if (klass->class_descriptor == nullptr) {
      void* descriptor = nullptr;
      int depth = 0;
      for (const OM_class_link_s* link = klass->superclass_links;
           link != nullptr && link->superclass != nullptr && descriptor == nullptr;
           link = link->superclass->superclass_links) {
        if (++depth > OM_number_of_classes)
          ERROR_internal(ERROR_line, "Superclass links of class %s form a loop",
                         OM__class_name(klass));
        descriptor = link->superclass->class_descriptor;
      }
      // The class must be logged before the write, so that undoing a mark can put the old
      // descriptor back.
      OM__log_if_unlogged((OM_object_s*)klass);
      klass->class_descriptor = descriptor;
    }
    ((OM_methodic_object_s*)object)->om_method_descriptor =
        (OM_method_descriptor_s*)klass->class_descriptor;
  }
  if ((klass->state & OM_class_has_initial_values) != 0) initialise_object(klass, object);
  if (MACH__checking_level > 0 && (klass->state & OM_class_leak_tracked) != 0) {
    // The flag is set only after this call returns, so a failure inside it does not make
    // abandon_object release a registration that was not completed.
    OM__track_object(object, klass, 1);
    *tracked = true;
  }

  OM_int_vla_s* counts = OM_ask_world()->object_counts;
  if (counts == nullptr || class_id >= counts->number_of_elements)
    ERROR_internal(ERROR_line, "No instance count for class id %d", class_id);
  // Counting comes last because abandon_object does not lower the count: anything that raises
  // earlier leaves it untouched. The array is logged first so that an undo restores the old
  // number.
  OM__log_if_unlogged((OM_object_s*)counts);
  ++counts->values[class_id];
}

// Gives back a block whose creation failed, with the strings its initial values made.
void abandon_object(const OM_class_s* klass, OM_object_s* object, int size, bool tracked) {
  const OM_pointer_vla_s* flat = klass->flat_attributes;
  for (int i = 0; flat != nullptr && i < flat->number_of_elements; ++i) {
    const auto* attribute = (const OM_attribute_s*)flat->values[i];
    if (attribute->type != OM_string_type || (attribute->properties & OM_deref_property) == 0 ||
        attribute->length <= 0 || !has_initial_value(attribute))
      continue;
    for (int k = 0; k < attribute->length; ++k) {
      OM_string_s* string = nullptr;
      // With 8-byte pointers and an offset of 24, element 2 is read from byte 40.
      std::memcpy(&string, bytes(object) + attribute->offset + (int64_t)k * (int64_t)sizeof(void*),
                  sizeof string);
      // Relies on the block having been zeroed: if the third of four strings fails, the first two
      // are released and the remaining slots read as null.
      if (string != nullptr) OM__release_string(string);
    }
  }
  // Tracking is released while the object still exists, and so before the block is freed.
  if (tracked) OM__untrack_freed_object(object);
  OM__free(object, size, false);
}

}  // namespace

OM_object_s* OM_create_object(int class_id) {
  if (class_id == 0)
    ERROR_raise(ERROR_line, OM__code_bad_instantiation,
                "Attempt to instantiate class id zero - did you initialise the schema or class id "
                "correctly?");
  // The id is checked at every level: an id outside the class table must not be read.
  OM_class_s* klass = OM__ask_class(class_id);
  if ((klass->properties & OM_uninstantiable_class_property) != 0)
    ERROR_raise(ERROR_line, OM__code_bad_instantiation,
                "Attempt to instantiate an uninstantiable class '%s'", OM__class_name(klass));
  // The size, the flat attributes and the state bits used below are read only after this step,
  // since a class may reach its first creation uninitialised.
  if ((klass->state & OM_class_initialised) == 0) OM__initialise_class(klass);
  if (MACH__checking_level > 0) {
    if (klass->variable_attribute != nullptr)
      ERROR_raise(ERROR_line, OM__code_variable_create,
                  "Attempt to call OM_create_object with variable object");
    const OM_pointer_vla_s* flat = klass->flat_attributes;
    const OM_attribute_s* first =
        flat != nullptr && flat->number_of_elements > 0 ? (const OM_attribute_s*)flat->values[0]
                                                        : nullptr;
    // The first flat attribute must be one defined by OM_object itself, which shows that the class
    // inherits the common header.
    if (first == nullptr || first->defining_class == nullptr ||
        first->defining_class->id != OM_object_c)
      ERROR_raise(ERROR_line, OM__code_bad_instantiation,
                  "Attempt to call OM_create_object which is not correctly derived from OM_object");
  }
  const int size = klass->size;
  // This floor holds at every checking level. A smaller size would wrap the length of the memset
  // below or put the descriptor outside the block.
  if (size < (int)sizeof(OM_object_s) ||
      ((klass->state & OM_class_methodic) != 0 && size < (int)sizeof(OM_methodic_object_s)))
    ERROR_internal(ERROR_line, "Class '%s' has instance size %d", OM__class_name(klass), size);
  if ((klass->state & OM_class_has_initial_values) != 0) check_initial_values(klass);

  auto* object = (OM_object_s*)OM__alloc_in_main_area(size);
  object->isa = (int16_t)class_id;
  // The clearing starts after the header, so om_flags keeps what the allocation gave it. The
  // zeroes also make unset string slots null, as abandon_object needs.
  std::memset(bytes(object) + sizeof(OM_object_s), 0, (size_t)size - sizeof(OM_object_s));
  bool tracked = false;
  try {
    finish_object(klass, object, &tracked);
  } catch (...) {
    // A creation refused after its block was taken gives the block back, and what the block
    // already holds, before the failure is passed on: it is neither counted nor reachable.
    abandon_object(klass, object, size, tracked);
    throw;
  }

  if (!first_creation_done) {
    first_creation_done = true;
    // Decided once: raising the checking level after the first creation starts no watching until
    // the reset.
    watch_new_objects =
        MACH__checking_level > 0 && RDEBUG_ask_flag("JA_om_watch", 1) == RDEBUG_ON;
    // Watching every new object is for finding a stray write, not for the default handler's
    // notes and refusals.
    if (watch_new_objects) OM_set_watch_handler(nullptr);
  }
  // The first object is covered too, since the decision is made just above. Storable objects are
  // left out.
  if (watch_new_objects && !OM__derives_from_class_id(klass, OM_storable_object_c)) OM_watch_object(object);
  return object;
}

bool OM__watching_new_objects(void) { return watch_new_objects; }

// Makes the next successful creation ask for the flag again; objects already watched and the watch
// handler are not touched.
void OM__reset_first_creation(void) {
  first_creation_done = false;
  watch_new_objects = false;
}


