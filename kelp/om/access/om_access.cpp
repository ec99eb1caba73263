// The checks every typed access makes, in the order all families share: the class, the
// attribute, the family's type, the shape, the subscript ranges and runs; the walk through fixed
// and variable dimensions; and the hook that tests constrained values.

#include <climits>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_access_private.h"
#include "kelp/om/access/om_opt_att_private.h"
#include "kelp/om/access/om_pointer_private.h"
#include "kelp/om/access/om_value_limits.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/dictionary/om_class_private.h"
#include "kelp/om/dictionary/om_layout_private.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/heap/om_object_private.h"

namespace {

// A test's own predicate; null: the attribute's value limits decide.
OM__valid_attribute_value_fn_t valid_value_hook = nullptr;

// The name every message gives the attribute; asking it raises for an id that is not live.
const char* name_of(int attribute_id) { return OM_ask_attribute_name(attribute_id); }

// The format must match the family: two "%s" (class, then attribute) when class_in_names is set,
// and one otherwise. Callers that choose between two wordings test the same condition. A null
// family counts as one that names only the attribute.
[[noreturn]] void raise_named(const OM__access_s* access, const OM__access_family_s* family,
                              int code, const char* format) {
  if (family != nullptr && family->class_in_names)
    ERROR_raise(ERROR_line, code, format, OM__class_name(access->klass),
                name_of(access->attribute_id));
  ERROR_raise(ERROR_line, code, format, name_of(access->attribute_id));
}

// Words the refusal of a wrong number of subscripts for all shapes, with or without the class as
// the family asks.
[[noreturn]] void raise_count(const OM__access_s* access, const OM__access_family_s* family,
                              int n_subscripts) {
  if (family != nullptr && family->class_in_names)
    ERROR_raise(ERROR_line, OM__code_bad_subscripts,
                "Bad number of subscripts %d for attribute \"%s:%s\"", n_subscripts,
                OM__class_name(access->klass), name_of(access->attribute_id));
  ERROR_raise(ERROR_line, OM__code_bad_subscripts,
              "Bad number of subscripts %d for attribute \"%s\"", n_subscripts,
              name_of(access->attribute_id));
}

// Has three wordings. With the class named, both bounds are always given; otherwise a negative
// subscript gives only the lower bound, since the extent may be that of a variable dimension and
// unknown. Subscript 7 in an extent of 5 reads "7 out of range 0..4".
[[noreturn]] void raise_range(const OM__access_s* access, int subscript, int extent,
                              int dimension, bool class_named) {
  if (class_named)
    ERROR_raise(ERROR_line, OM__code_subscript_range,
                "%d out of range 0..%d for dimension %d of attribute \"%s:%s\"", subscript,
                extent - 1, dimension, OM__class_name(access->klass),
                name_of(access->attribute_id));
  if (subscript < 0)
    ERROR_raise(ERROR_line, OM__code_subscript_range,
                "%d out of range 0.. for dimension %d of attribute \"%s\"", subscript, dimension,
                name_of(access->attribute_id));
  ERROR_raise(ERROR_line, OM__code_subscript_range,
              "%d out of range 0..%d for dimension %d of attribute \"%s\"", subscript, extent - 1,
              dimension, name_of(access->attribute_id));
}

}  // namespace

// ---- Step 1 ----

void OM__access_va_subscripts(const OM__access_family_s* family, int n, va_list args, int* out) {
  // The count is checked before anything is copied, because out has room for OM__MAX_SUBSCRIPTS
  // entries only. A negative n copies nothing and is left to the shape check. The family must not
  // be null here, and its message takes n.
  if (n > OM__MAX_SUBSCRIPTS)
    ERROR_raise(ERROR_line, OM__code_bad_subscripts, family->too_many_message, n);
  for (int i = 0; i < n; ++i) out[i] = va_arg(args, int);
}

// ---- Steps 2 to 6 ----

void OM__access_begin(OM__access_s* access, const OM__access_family_s* family, void* object,
                      int attribute_id, bool newline) {
  // Fills in the whole record that the other functions here read, so it must run before them. The
  // object must not be null: its class id is read before anything is checked.
  auto* o = (OM_object_s*)object;
  const int class_id = o->isa;
  OM_class_s* klass = nullptr;
  // Under checking a bad class id is an error of its own. Without checking the id is only kept
  // inside the table, and one that has no record ends in the "not in class" refusal below with "?"
  // as the class name.
  if (MACH__checking_level > 0) {
    if (class_id < 0 || !OM_valid_class_id(class_id))
      ERROR_raise(ERROR_line, OM__code_bad_class_id, "Bad class id %d", class_id);
    klass = OM__class_table[class_id];
  } else if (class_id >= 0 && class_id < OM_number_of_classes) {
    // Unchecked, the table is indexed as it stands; an id without a record finds no
    // attribute rather than reading through an empty slot.
    klass = OM__class_table[class_id];
  }
  OM_attribute_s* attribute =
      klass != nullptr ? OM__indexed_attribute(klass, attribute_id) : nullptr;
  if (attribute == nullptr) {
    // Asked for first because it raises by itself when the attribute id is not live, so an unknown
    // id is reported as such and not as missing from the class.
    const char* attribute_name = name_of(attribute_id);
    const char* class_name = klass != nullptr ? OM__class_name(klass) : "?";
    if (newline)
      ERROR_raise(ERROR_line, OM__code_attribute_not_in_class,
                  "Attribute \"%s\" not in class \"%s\"\n", attribute_name, class_name);
    ERROR_raise(ERROR_line, OM__code_attribute_not_in_class, "Attribute \"%s\" not in class \"%s\"",
                attribute_name, class_name);
  }
  access->object = o;
  access->klass = klass;
  access->attribute = attribute;
  access->attribute_id = attribute_id;
  // An attribute without dimensions gets n_dims 0 and null dims and strides, so later code must
  // look at n_dims before it indexes either of them.
  access->n_dims = attribute->dims != nullptr ? attribute->dims->number_of_elements : 0;
  access->dims = access->n_dims > 0 ? attribute->dims->values : nullptr;
  access->strides =
      access->n_dims > 0 && attribute->strides != nullptr ? attribute->strides->values : nullptr;
  // The geometry functions index strides without looking, so an attribute with dimensions but too
  // few strides stops here.
  if (access->n_dims > 0 &&
      (access->strides == nullptr || attribute->strides->number_of_elements < access->n_dims))
    ERROR_internal(ERROR_line, "Attribute %s of class %s has no strides for its %d dimensions",
                   name_of(attribute_id), OM__class_name(klass), access->n_dims);
  // Layout gives an optional attribute no element size of its own: the type has it.
  access->element_size =
      attribute->size > 0 ? attribute->size : OM__type_element_size(attribute->type);
  access->optional = (attribute->properties & OM_optional_property) != 0;
  // Both flags start off, and a caller that wants the class in range messages sets them after this
  // call. OM__access_check goes straight on to the shape check, so for class_in_optional_ranges to
  // matter there, the two steps must be called separately.
  access->class_in_variable_ranges = false;
  access->class_in_optional_ranges = false;
  // The type is judged last, so a missing attribute is reported before a wrong type. A null family
  // skips the test, which OM__access_begin_replace uses to make it later with its own message.
  if (family != nullptr && !family->accepts(attribute->type))
    raise_named(access, family, family->type_code, family->type_message);
}

// Judges the number of subscripts against the shape first, then their ranges. Simple, plural and
// shape accesses return without the range loop; element, row and replace accesses go through it.
void OM__access_check_shape(const OM__access_s* access, const OM__access_family_s* family,
                            OM__access_shape_t shape, int n_subscripts, const int* subscripts) {
  const int n_dims = access->n_dims;
  switch (shape) {
    case OM__access_simple:
      if (n_dims != 0)
        raise_named(access, family, OM__code_bad_subscripts,
                    family != nullptr && family->class_in_names
                        ? "Attribute \"%s:%s\" is not simple"
                        : "Attribute \"%s\" is not simple");
      return;
    case OM__access_element:
      // A simple attribute has no element to address, even with no subscripts.
      if (n_subscripts != n_dims || n_dims == 0) raise_count(access, family, n_subscripts);
      break;
    case OM__access_plural:
      if (n_dims != 1)
        raise_named(access, family, OM__code_bad_subscripts,
                    family != nullptr && family->class_in_names
                        ? "Attribute \"%s:%s\" is not single dimensional"
                        : "Attribute \"%s\" is not single dimensional");
      return;
    case OM__access_replace:
      // A replace addresses a whole last dimension, so it takes one subscript fewer than there are
      // dimensions, which is none for a one-dimensional attribute. The test for a negative count
      // keeps out a simple attribute called with -1, which would otherwise match 0 - 1.
      if (n_subscripts != n_dims - 1 || n_subscripts < 0) raise_count(access, family, n_subscripts);
      break;
    case OM__access_row:
      // Takes the same count as a replace; here n_dims == 0 keeps out the simple attribute.
      if (n_subscripts != n_dims - 1 || n_dims == 0) raise_count(access, family, n_subscripts);
      break;
    case OM__access_shape:
      // Each shape operation words its own subscript refusals.
      if (n_subscripts < 0 || n_subscripts >= n_dims) raise_count(access, family, n_subscripts);
      return;
  }
  for (int i = 0; i < n_subscripts; ++i) {
    const int s = subscripts[i];
    const int d = access->dims[i];
    // In a variable dimension (d of 0 or less) only a negative subscript can be refused here. Its
    // upper bound depends on the array held by the object and is tested by OM__access_walk.
    if (s < 0 || (d > 0 && s >= d))
      raise_range(access, s, d, i, d > 0 && access->optional && access->class_in_optional_ranges);
  }
  // The subscripts come first: the dimension they lead to is judged only once they are in range.
  if (shape == OM__access_replace && access->dims[n_subscripts] > 0)
    ERROR_raise(ERROR_line, OM__code_not_variable_class,
                "Dimension %d of attribute \"%s\" is not variable length", n_subscripts,
                name_of(access->attribute_id));
}

// The usual entry: fills the record and checks the shape in one call. Variable dimensions and runs
// of values still need OM__access_walk and OM__access_check_run.
void OM__access_check(OM__access_s* access, const OM__access_family_s* family, void* object,
                      int attribute_id, OM__access_shape_t shape, int n_subscripts,
                      const int* subscripts, bool newline) {
  OM__access_begin(access, family, object, attribute_id, newline);
  OM__access_check_shape(access, family, shape, n_subscripts, subscripts);
}

const char* OM__access_name(const OM__access_s* access) { return name_of(access->attribute_id); }

// ---- Geometry ----

int64_t OM__access_flat_index(const OM__access_s* access, int n_subscripts, const int* subscripts) {
  // Strides are in bytes, so the sum is divided by the element size to give an element number.
  // With 8-byte elements and strides of 24 and 8, subscripts 2 and 1 give 56 bytes, which is
  // element 7. Leaving out the last subscript gives the first element of the row.
  int64_t bytes = 0;
  for (int i = 0; i < n_subscripts; ++i) bytes += (int64_t)subscripts[i] * access->strides[i];
  return bytes / access->element_size;
}

// The number of elements by which an optional array grows at a time: one row when the first
// dimension is variable or the attribute has a run-time code, otherwise the whole fixed array.
// With a stride of 24, 8-byte elements and a first dimension of 4, that is 3 or 12. The attribute
// must have at least one dimension.
int64_t OM__access_growth_step(const OM__access_s* access) {
  if (access->dims[0] <= 0 || access->attribute->rtc != 0)
    return access->strides[0] / access->element_size;
  return (int64_t)access->strides[0] * access->dims[0] / access->element_size;
}

// For a fixed dimension the answer is the declared size and field is not read. For a variable one,
// field must be the address of the pointer to the array, and a null or empty array has extent 0.
int OM__access_extent(const OM__access_s* access, int i, void* field) {
  if (access->dims[i] > 0) return access->dims[i];
  const OM_variable_object_s* vla = nullptr;
  std::memcpy(&vla, field, sizeof vla);
  if (vla == nullptr || vla->number_of_elements <= 0) return 0;
  // An array holds the elements of all its rows in one sequence, so its length is divided by the
  // elements in a row: 12 elements with a stride of 24 bytes and 8-byte elements make 4 entries.
  const int per_entry = access->strides[i] / access->element_size;
  return per_entry > 1 ? vla->number_of_elements / per_entry : vla->number_of_elements;
}

// Turns subscripts into an address. Within a fixed dimension it only adds the stride; at a
// variable one it reads the array pointer stored at p and goes on among that array's elements. The
// target is the object whose memory holds the result: the object itself, or the last array
// entered. Fixed subscripts are not tested here, so the shape check must come first.
char* OM__access_walk(const OM__access_s* access, int n, const int* subscripts,
                      OM_object_s** target) {
  char* p = (char*)access->object + access->attribute->offset;
  OM_object_s* owner = access->object;
  for (int i = 0; i < n; ++i) {
    const int s = subscripts[i];
    if (access->dims[i] <= 0) {
      const int extent = OM__access_extent(access, i, p);
      // Also protects the read of the array below: a null pointer has extent 0, so every subscript
      // is refused before it is followed.
      if (s < 0 || s >= extent) raise_range(access, s, extent, i, access->class_in_variable_ranges);
      OM_variable_object_s* vla = nullptr;
      std::memcpy(&vla, p, sizeof vla);
      int fixed = 0;
      int element = 0;
      if (!OM__ask_vla_layout(vla->isa, &fixed, &element))
        ERROR_internal(ERROR_line, "Attribute %s of %s holds an object of class %d, not an array",
                       name_of(access->attribute_id), OM__class_name(access->klass), vla->isa);
      p = (char*)vla + fixed;
      owner = (OM_object_s*)vla;
    }
    // A last dimension left without a subscript is not entered, so for a variable one the result
    // is the address of the array pointer itself, which is what a replace needs.
    p += (int64_t)s * access->strides[i];
  }
  if (target != nullptr) *target = owner;
  return p;
}

// ---- Step 12 ----

void OM__access_check_run(const OM__access_s* access, int n_values, int n_subscripts,
                          const int* subscripts, bool write) {
  // Refused even when there are no subscripts; a run of 0 or 1 values needs no further check.
  // Beyond that, subscripts must hold an entry for every dimension, since all n_dims of them are
  // read below.
  if (n_values < 0)
    ERROR_raise(ERROR_line, OM__code_subscript_range,
                "Bad number of values %d for attribute \"%s\"", n_values,
                name_of(access->attribute_id));
  if (n_values <= 1 || n_subscripts == 0) return;
  const int n_dims = access->n_dims;
  // Only an array has a run to check; its subscripts fit the carry below.
  if (n_dims < 1 || n_dims > OM__MAX_SUBSCRIPTS) return;
  // Rows held in arrays of their own have no common length, so a run cannot be carried from one to
  // the next. Reads are refused, while writes are left to the later steps.
  bool later_variable = false;
  for (int i = 1; i < n_dims; ++i)
    if (access->dims[i] <= 0) later_variable = true;
  if (later_variable) {
    if (write) return;
    ERROR_raise(ERROR_line, OM__code_bad_subscripts,
                "Attribute \"%s\" has variable dimension that is not in first position",
                name_of(access->attribute_id));
  }
  int64_t first_extent = access->dims[0];
  if (first_extent <= 0) {
    // Writes into a variable dimension grow it; reads of an optional array are checked
    // against the holder's values.
    if (write || access->optional) return;
    first_extent = OM__access_extent(access, 0, (char*)access->object + access->attribute->offset);
  }
  // Finds the subscripts of the last value by carrying, as in long addition. With dimensions 4 and
  // 3, a run of 2 from (3, 1) ends at (3, 2) and fits; a run of 3 reaches (3, 3), carries to (4,
  // 0) and is refused. The 64-bit type keeps a large n_values from overflowing the sum.
  int64_t carried[OM__MAX_SUBSCRIPTS];
  for (int i = 0; i < n_dims; ++i) carried[i] = subscripts[i];
  carried[n_dims - 1] += n_values - 1;
  for (int i = n_dims - 1; i > 0; --i) {
    // Cannot be zero: a variable dimension after the first has already left the function.
    const int64_t d = access->dims[i];
    if (carried[i] >= d) {
      carried[i - 1] += carried[i] / d;
      carried[i] %= d;
    }
  }
  if (carried[0] >= first_extent) {
    if (write)
      ERROR_raise(ERROR_line, OM__code_subscript_range,
                  "Trying to add too many values to attribute \"%s\"",
                  name_of(access->attribute_id));
    ERROR_raise(ERROR_line, OM__code_subscript_range,
                "Trying to read too many values from attribute \"%s\"",
                name_of(access->attribute_id));
  }
}

// For a run whose start was found by OM__access_walk, with target the object it gave. If that is
// the accessed object itself there is no array length to compare with.
void OM__access_check_fixed_run(const OM__access_s* access, const OM_object_s* target,
                                const char* p, int stride, int n_values) {
  if (target == access->object) return;
  // A run in the fixed rows of an array must stay inside the array's elements.
  const auto* vla = (const OM_variable_object_s*)target;
  int fixed = 0, element = 0;
  OM__ask_vla_layout(vla->isa, &fixed, &element);
  // The end of the array in bytes from its start. With a 16-byte fixed part and 6 elements of 8
  // bytes it is 64: three values from offset 40 end at 40 + 16 + 8 = 64 and fit, while a fourth
  // would end at 72.
  const int64_t end = (int64_t)fixed + (int64_t)vla->number_of_elements * element;
  if ((p - (const char*)vla) + (int64_t)(n_values - 1) * stride + access->element_size > end)
    ERROR_raise(ERROR_line, OM__code_subscript_range,
                "Trying to add too many values to attribute \"%s\"", OM__access_name(access));
}

// ---- Constrained values ----

OM__valid_attribute_value_fn_t OM__set_valid_attribute_value_hook(
    OM__valid_attribute_value_fn_t fn) {
  // The previous predicate is handed back so that a test can restore it afterwards. Null brings
  // the value limits back.
  OM__valid_attribute_value_fn_t previous = valid_value_hook;
  valid_value_hook = fn;
  return previous;
}

// A hook replaces the attribute's value limits entirely; they are not consulted as well.
bool OM__valid_attribute_value(const OM_attribute_s* attribute, int type, const void* value) {
  if (valid_value_hook != nullptr) return valid_value_hook(attribute, type, value);
  return OM__test_attribute_value(attribute, type, value);
}

// ---- Optional attributes ----

OM_object_s* OM__access_holder(const OM__access_s* access, bool create) {
  // The values of an optional attribute live in a separate holder object, looked up from the
  // object and the attribute. The result can be null when the attribute is not present, so callers
  // that need one pass it through OM__access_present_holder.
  return (OM_object_s*)OM__find_opt_att_value(access->object, access->klass, access->attribute,
                                              create);
}

// Compares the holder with the class that belongs to the attribute's type and to whether it has
// dimensions, but only under checking.
void OM__access_check_holder_class(const OM__access_s* access, OM_object_s* holder) {
  if (MACH__checking_level <= 0) return;
  OM_check_ptr_class(ERROR_line, holder,
                     OM__opt_att_value_class(access->attribute->type, access->n_dims > 0));
}

OM_object_s* OM__access_present_holder(const OM__access_s* access, OM_object_s* holder) {
  if (holder == nullptr)
    ERROR_raise(ERROR_line, OM__code_not_present, "Attribute \"%s\" is not present",
                name_of(access->attribute_id));
  return holder;
}

// Finds the values field through the holder's own class, since its offset depends on the kind of
// holder. The result may be null for a holder that has no array yet, which callers must treat as
// length 0.
OM_variable_object_s* OM__access_holder_values(OM_object_s* holder) {
  const OM_class_s* klass = OM__live_class(holder->isa);
  const OM_attribute_s* values =
      klass != nullptr ? OM__indexed_attribute(klass, ATT_values) : nullptr;
  if (values == nullptr)
    ERROR_internal(ERROR_line, "Holder &%p of class %s has no values", (void*)holder,
                   OM__class_name(klass));
  OM_variable_object_s* vla = nullptr;
  std::memcpy(&vla, (const char*)holder + values->offset, sizeof vla);
  return vla;
}

// ---- Variable-length arrays in fields ----

OM_variable_object_s* OM__access_vla_at(const char* field) {
  // Copies the pointer out of the raw bytes of the field, so no assumption about the field's type
  // or alignment is needed. A null result stands for an empty array.
  OM_variable_object_s* vla = nullptr;
  std::memcpy(&vla, field, sizeof vla);
  return vla;
}

// Unlike the field readers this needs an existing array: vla must not be null, because its class
// id is read to find where the elements begin.
char* OM__access_vla_elements(OM_variable_object_s* vla, int* element_size) {
  int fixed = 0;
  if (!OM__ask_vla_layout(vla->isa, &fixed, element_size))
    ERROR_internal(ERROR_line, "Object &%p of class %d is not an array", (void*)vla, vla->isa);
  return (char*)vla + fixed;
}

// The replace function may return the same array or a different one. Only a different one is
// stored, and it goes through OM__store_vla with the object that holds the field, so owner must be
// the target that belongs to field.
void OM__access_replace_in_field(const OM__access_s* access, OM_object_s* owner, char* field,
                                 int start, int n_delete, int n_add, const void* values,
                                 OM__access_replace_fn_t replace) {
  OM_variable_object_s* vla = OM__access_vla_at(field);
  OM_variable_object_s* result = replace(access->attribute, vla, start, n_delete, n_add, values);
  if (result != vla) OM__store_vla(owner, (OM_variable_object_s**)field, result);
}

void OM__access_write_run(const OM__access_s* access, OM_object_s* owner, char* field, int start,
                          int n, const void* values, OM__access_replace_fn_t replace) {
  const OM_variable_object_s* vla = OM__access_vla_at(field);
  const int length = vla != nullptr ? vla->number_of_elements : 0;
  // A write is made as a replacement: the elements already under the run are deleted and all n
  // values are added. With 5 elements, writing 4 from position 3 replaces 2 and adds 4, so the
  // array ends with 7. A start at or past the end deletes nothing.
  const int overwritten = start < length ? (n < length - start ? n : length - start) : 0;
  OM__access_replace_in_field(access, owner, field, start, overwritten, n, values, replace);
}

// ---- Runs and plurals of the reference families ----

int OM__access_grow_optional_run(const OM__access_s* access, OM_object_s* holder, int n_subscripts,
                                 const int* subscripts, int n_values) {
  // Makes the holder long enough for the run and returns the element number at which it starts, so
  // the caller must fetch the values array again after this call.
  const int64_t k = OM__access_flat_index(access, n_subscripts, subscripts);
  // One row of the array at a time, or the whole of a fixed first dimension addressed
  // alone; the run-time code plays no part.
  const int64_t c = n_subscripts <= 1 && access->dims[0] > 0
                        ? access->dims[0]
                        : (int64_t)access->strides[0] / access->element_size;
  const OM_variable_object_s* values = OM__access_holder_values(holder);
  const int64_t length = values != nullptr ? values->number_of_elements : 0;
  // The run may start within the existing elements or in the next step after them, but no further,
  // as that would leave a whole step unwritten. With 4 elements and a step of 4, a start at 7 is
  // allowed and 8 is refused.
  if (k >= length + c)
    ERROR_raise(ERROR_line, OM__code_subscript_range,
                "Attempt to non-incrementally extend optional attribute \"%s\"",
                OM__access_name(access));
  const int64_t last = k + n_values - 1;
  if (last >= length) {
    // Rounds the growth up to whole steps. With length 4, step 4 and a run that ends at element 6,
    // (6 - 4) / 4 + 1 is 1, so the new length is 8.
    const int64_t grown = length + ((last - length) / c + 1) * c;
    if (grown > INT32_MAX)
      ERROR_raise(ERROR_line, OM__code_bad_vla_args,
                  "Optional attribute \"%s\" cannot hold %lld elements", OM__access_name(access),
                  (long long)grown);
    OM__set_array_length(holder, ATT_values, access->attribute, (int)grown, 0, nullptr);
  }
  return (int)k;
}

// Adds one step to the given current length; the caller chooses the error code for a length that
// is too large.
void OM__access_grow_holder(const OM__access_s* access, OM_object_s* holder, int64_t length,
                            int64_t step, int code) {
  // An element count is an int: the sum must not wrap into a length the resize takes for
  // something else.
  if (length + step > INT_MAX)
    ERROR_raise(ERROR_line, code, "Optional attribute \"%s\" cannot hold %lld elements",
                OM__access_name(access), (long long)(length + step));
  OM__set_array_length(holder, ATT_values, access->attribute, (int)(length + step), 0, nullptr);
}

void OM__access_check_plural_write(const OM__access_s* access, int start, int n) {
  const int fixed_length = access->dims[0];
  if (start < 0 || n < 0)
    ERROR_raise(ERROR_line, OM__code_subscript_range,
                "Attempt to write out of range 0.. of attribute \"%s\"", OM__access_name(access));
  // The sum is made in 64 bits so that a large start cannot wrap past the test. With a fixed
  // length of 4, writing 2 from position 3 is refused, while writing none from position 4 passes.
  // A variable dimension has no upper limit here.
  if (fixed_length > 0 && (int64_t)start + n > fixed_length)
    ERROR_raise(ERROR_line, OM__code_subscript_range,
                "Attempt to write out of range 0..%d of attribute \"%s\"", fixed_length - 1,
                OM__access_name(access));
}

void OM__access_begin_replace(OM__access_s* access, const OM__access_family_s* family, void* object,
                              int attribute_id, int n_subscripts, const int* subscripts) {
  // The family is withheld so that the number of subscripts is judged before the type; a wrong
  // type then gets the replace routine's own code and message.
  OM__access_begin(access, nullptr, object, attribute_id, false);
  if (n_subscripts != access->n_dims - 1)
    ERROR_raise(ERROR_line, OM__code_bad_subscripts,
                "Bad number of subscripts %d for attribute \"%s\"", n_subscripts,
                OM__access_name(access));
  if (!family->accepts(access->attribute->type))
    ERROR_raise(ERROR_line, OM__code_wrong_replace,
                "Incorrect replace routine called for attribute \"%s:%s\"",
                OM__class_name(access->klass), OM__access_name(access));
  // Still needed after the count matched: it tests the subscript ranges, requires the last
  // dimension to be variable, and refuses a simple attribute called with -1 subscripts.
  OM__access_check_shape(access, family, OM__access_replace, n_subscripts, subscripts);
}

// Changes the length of the array without supplying values and returns it for the caller to fill.
// The acting attribute governs the adjustment, while the class of the array comes from the
// accessed attribute.
OM_variable_object_s* OM__access_replace_in_place(const OM__access_s* access,
                                                  const OM_attribute_s* acting, int n_subscripts,
                                                  const int* subscripts, int start, int n_delete,
                                                  int n_add) {
  OM_object_s* target = nullptr;
  // The subscripts stop before the last dimension, so the walk ends on the field that holds the
  // array pointer, and target is the object or outer array that contains this field.
  char* field = OM__access_walk(access, n_subscripts, subscripts, &target);
  OM_variable_object_s* result =
      OM__adjust_vla(acting, OM__ask_vla_class_of_attribute(access->attribute),
                     OM__access_vla_at(field), start, n_delete, n_add);
  // Stored in every case, even if the adjustment kept the same array. The returned pointer is the
  // one now in the field; a pointer read before the call may no longer be valid.
  OM__store_vla(target, (OM_variable_object_s**)field, result);
  return result;
}
