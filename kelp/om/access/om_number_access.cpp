// The integer and real families of typed access. One template serves both: they differ in
// the types they accept, how values narrow and widen, their bound texts and the order of the
// real family's bounds test.

#include <cstdarg>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_access_private.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/dictionary/om_class_private.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_undo.h"

namespace {

// The test compares exact type codes, so logical, date and real attributes fail it. It decides
// what store and fetch of the integer family may be handed, and a type added here needs its own
// width there.
bool integral_type(int type) {
  return type == OM_int_type || type == OM_short_type || type == OM_byte_type;
}
bool real_type(int type) { return type == OM_double_type || type == OM_float_type; }

// The first text is a format whose %s takes the attribute name, and the last takes the subscript
// count. This record serves the simple and plural forms and the subscript reader of the variadic
// forms.
const OM__access_family_s kInt = {OM__code_not_integral, "Attribute \"%s\" is not of int type",
                                  integral_type, false, "num_subscripts %d is too big"};
// The run workers, and so the element and v-forms, word the type test differently.
const OM__access_family_s kIntegral = {OM__code_not_integral,
                                       "Attribute \"%s\" is not of integral type", integral_type,
                                       false, "num_subscripts %d is too big"};
const OM__access_family_s kReal = {OM__code_not_real, "Attribute \"%s\" is not of real type",
                                   real_type, false, "num_subscripts %d is too big"};

// A set of static members used as a template argument; no object of it is made. The templates
// below take from it the value type, the narrowing, the error texts and the array replacement, so
// both families must offer the same names.
struct IntFamily {
  using Value = int;
  // The type of the caller's values, not of the attribute. The bounds test is given this type with
  // a pointer to the caller's int, so a short attribute is judged on the full value before it is
  // narrowed.
  static constexpr int kValueType = OM_int_type;
  static const OM__access_family_s& simple() { return kInt; }
  static const OM__access_family_s& run() { return kIntegral; }
  static const OM__access_family_s& plural() { return kInt; }
  // An integer array attribute set through the simple form is therefore reported as not simple,
  // even when the value is out of bounds as well.
  static constexpr bool kBoundsBeforeShape = false;

  // Narrowing keeps the low bits and raises nothing: 65537 goes into a short as 1, and 256 into a
  // byte as 0. Exactly the width of the type is written, so fields next to a narrow one stay as
  // they were.
  static void store(int type, char* p, int v) {
    if (type == OM_short_type) {
      const auto s = (int16_t)v;
      std::memcpy(p, &s, sizeof s);
    } else if (type == OM_byte_type) {
      *(uint8_t*)p = (uint8_t)v;
    } else {
      // Types other than short and byte are written as a whole int. That is right because the
      // family's type test has let through just the three integral types before a store.
      std::memcpy(p, &v, sizeof v);
    }
  }
  // A short is widened with its sign and a byte without one, so after storing -1 a short reads
  // back as -1 and a byte as 255. The type must be that of the stored element, since it decides
  // how many bytes are read.
  static int fetch(int type, const char* p) {
    if (type == OM_short_type) {
      int16_t s;
      std::memcpy(&s, p, sizeof s);
      return s;
    }
    if (type == OM_byte_type) return *(const uint8_t*)p;
    int v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  // Does not return, which is why check_bounds needs no else between the plural and the plain
  // report.
  [[noreturn]] static void raise_out_of_limits(const char* name, int v) {
    ERROR_raise(ERROR_line, OM__code_out_of_limits,
                "Attempt to set attribute \"%s\" to out of range value %d", name, v);
  }
  // The index is the position in the attribute, not in the caller's array; check_bounds adds the
  // start of the run to it.
  [[noreturn]] static void raise_plural_out_of_limits(const char* name, int index, int v) {
    ERROR_raise(ERROR_line, OM__code_out_of_limits,
                "Attempt to set attribute \"%s[%d]\" to out of range value %d", name, index, v);
  }
  // The caller's values are ints whatever the array holds, so short and byte arrays go to routines
  // of their own that take ints. The general routine is left for arrays whose elements are already
  // ints.
  static OM_variable_object_s* replace(const OM_attribute_s* attribute, OM_variable_object_s* vla,
                                       int start, int n_delete, int n_add, const int* values) {
    if (attribute->type == OM_short_type)
      return OM__replace_short_vla_elems(vla, start, n_delete, n_add, values);
    if (attribute->type == OM_byte_type)
      return OM__replace_byte_vla_elems(vla, start, n_delete, n_add, values);
    return OM__replace_vla_elems(attribute, vla, start, n_delete, n_add, values);
  }
};

struct RealFamily {
  using Value = double;
  static constexpr int kValueType = OM_double_type;
  // Real messages have one wording in the simple, run and plural forms, so the three accessors
  // return the same record.
  static const OM__access_family_s& simple() { return kReal; }
  static const OM__access_family_s& run() { return kReal; }
  static const OM__access_family_s& plural() { return kReal; }
  // An out of range real given to the simple form for an array attribute is reported as out of
  // range, before its shape is looked at. Changing this flag changes which error such a caller
  // sees.
  static constexpr bool kBoundsBeforeShape = true;

  // A double is rounded to float on the way into a float attribute, so the stored value may differ
  // from the one given. A double attribute keeps every bit.
  static void store(int type, char* p, double v) {
    if (type == OM_float_type) {
      const auto f = (float)v;
      std::memcpy(p, &f, sizeof f);
    } else {
      std::memcpy(p, &v, sizeof v);
    }
  }
  // Widening a float to double is exact, but it does not bring back what the store rounded away.
  static double fetch(int type, const char* p) {
    if (type == OM_float_type) {
      float f;
      std::memcpy(&f, p, sizeof f);
      return f;
    }
    double v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  [[noreturn]] static void raise_out_of_limits(const char* name, double v) {
    ERROR_raise(ERROR_line, OM__code_out_of_limits,
                "Attempt to set attribute \"%s\" to out of range value %g", name, v);
  }
  // The index is dropped: a real run reports the attribute name without the element, where the
  // integer family would print the name followed by the index in brackets.
  [[noreturn]] static void raise_plural_out_of_limits(const char* name, int, double v) {
    raise_out_of_limits(name, v);
  }
  // Float arrays have a routine that takes doubles; double arrays need no conversion and use the
  // general one.
  static OM_variable_object_s* replace(const OM_attribute_s* attribute, OM_variable_object_s* vla,
                                       int start, int n_delete, int n_add, const double* values) {
    if (attribute->type == OM_float_type)
      return OM__replace_float_vla_elems(vla, start, n_delete, n_add, values);
    return OM__replace_vla_elems(attribute, vla, start, n_delete, n_add, values);
  }
};

// Gives both families one untyped signature, so that the shared write routines can take it as a
// callback. The cast holds because the callers below pass values of the same F they name here.
template <class F>
OM_variable_object_s* replace_values(const OM_attribute_s* attribute, OM_variable_object_s* vla,
                                     int start, int n_delete, int n_add, const void* values) {
  return F::replace(attribute, vla, start, n_delete, n_add, (const typename F::Value*)values);
}

// One bound is enough to make the attribute constrained.
bool constrained(const OM_attribute_s* attribute) {
  return (attribute->properties & (OM_lower_bound_property | OM_upper_bound_property)) != 0;
}

// Step 7: every value is tested before any is stored.
template <class F>
void check_bounds(const OM__access_s& a, int n, const typename F::Value* values, int plural_start,
                  bool plural) {
  // Attributes without a bound skip the loop, so the validity test is not called for them at all.
  if (!constrained(a.attribute)) return;
  for (int i = 0; i < n; ++i) {
    if (OM__valid_attribute_value(a.attribute, F::kValueType, &values[i])) continue;
    // For a run starting at 5 whose fifth value is bad, i is 4 and the integer message names
    // element 9.
    if (plural) F::raise_plural_out_of_limits(OM__access_name(&a), plural_start + i, values[i]);
    F::raise_out_of_limits(OM__access_name(&a), values[i]);
  }
}

// Counts elements, not rows. A holder whose array has not been made yet counts as zero, which lets
// the callers treat a missing and an empty array alike.
int values_length(OM_object_s* holder) {
  const OM_variable_object_s* values = OM__access_holder_values(holder);
  return values != nullptr ? values->number_of_elements : 0;
}

// Type and shape are checked first, then the value is fetched from one of two places: the object
// itself, or for an optional attribute the separate holder object, under ATT_value.
template <class F>
typename F::Value ask_simple(const void* object, int attribute_id) {
  OM__access_s a;
  OM__access_check(&a, &F::simple(), (void*)object, attribute_id, OM__access_simple, 0, nullptr,
                   true);
  if (a.optional) {
    // Reads pass false here where the writes pass true. The result goes through
    // OM__access_present_holder and the class check before its memory is read.
    OM_object_s* holder = OM__access_present_holder(&a, OM__access_holder(&a, false));
    OM__access_check_holder_class(&a, holder);
    OM__access_s h;
    // A second lookup, on the holder: the type and offset of ATT_value belong to the holder's
    // class, not to the attribute the caller named. No family is passed, as the type was already
    // tested on the outer attribute.
    OM__access_begin(&h, nullptr, holder, ATT_value, true);
    return F::fetch(h.attribute->type, (const char*)holder + h.attribute->offset);
  }
  return F::fetch(a.attribute->type, (const char*)a.object + a.attribute->offset);
}

// Returns the value as given, not as narrowed. The set_holder argument is the public setter of the
// same family, so a value bound for a holder is written by a second, complete set on that holder.
template <class F>
typename F::Value set_simple(void* object, int attribute_id, typename F::Value value,
                             typename F::Value (*set_holder)(void*, int, typename F::Value)) {
  OM__access_s a;
  // The lookup and the shape check are separate calls here, where ask_simple makes one, because
  // the bounds test has to fit between them for reals and after them for integers. Just one of the
  // two bounds lines runs in each family.
  OM__access_begin(&a, &F::simple(), object, attribute_id, true);
  if (F::kBoundsBeforeShape) check_bounds<F>(a, 1, &value, 0, false);
  OM__access_check_shape(&a, &F::simple(), OM__access_simple, 0, nullptr);
  if (!F::kBoundsBeforeShape) check_bounds<F>(a, 1, &value, 0, false);
  if (a.optional) {
    OM_object_s* holder = OM__access_holder(&a, true);
    OM__access_check_holder_class(&a, holder);
    set_holder(holder, ATT_value, value);
    return value;
  }
  // Logging must come before the store: undo restores what the object held when it was logged, so
  // the other order would save the new value.
  OM__log_if_unlogged(a.object);
  F::store(a.attribute->type, (char*)a.object + a.attribute->offset, value);
  return value;
}

// Reads n_values consecutive elements from the one the subscripts name, going on into the next row
// where the rows are of fixed length. The checks come first, then the elements are widened one by
// one into the caller's array.
template <class F>
void ask_run(const void* object, int attribute_id, int n_values, int n_subscripts,
             const int* subscripts, typename F::Value* values) {
  OM__access_s a;
  OM__access_check(&a, &F::run(), (void*)object, attribute_id, OM__access_element, n_subscripts,
                   subscripts, true);
  OM__access_check_run(&a, n_values, n_subscripts, subscripts, false);
  // An empty run returns after the checks, so a wrong type or a bad subscript still raises, but
  // the holder of an optional attribute is not looked for.
  if (n_values == 0) return;
  if (a.optional) {
    OM_object_s* holder = OM__access_present_holder(&a, OM__access_holder(&a, false));
    // The holder keeps its elements in one flat array, so the subscripts are folded into a single
    // index. It is 64-bit, which keeps the sum in the test below from wrapping.
    const int64_t k = OM__access_flat_index(&a, n_subscripts, subscripts);
    const int length = values_length(holder);
    if (k + n_values > length)
      ERROR_raise(ERROR_line, OM__code_subscript_range,
                  "Trying to read %u values starting at index %u from attribute \"%s\" of length %u",
                  (unsigned)n_values, (unsigned)k, OM__access_name(&a), (unsigned)length);
    // A holder without an array has length zero, and a run of one value or more from index zero up
    // has already failed the test above. The pointer can therefore be used without a null test.
    const OM_variable_object_s* vla = OM__access_holder_values(holder);
    int fixed = 0, element = 0;
    // The class id of the array gives the bytes before the first element and the size of one
    // element; both are needed to turn the flat index into an address.
    OM__ask_vla_layout(vla->isa, &fixed, &element);
    const char* p = (const char*)vla + fixed + k * element;
    for (int i = 0; i < n_values; ++i) values[i] = F::fetch(a.attribute->type, p + (int64_t)i * element);
    return;
  }
  const char* p = OM__access_walk(&a, n_subscripts, subscripts, nullptr);
  // Values of a run lie one step of the last dimension apart, also where the run carries into the
  // next row. The count of subscripts is at least one here, as the element check refuses zero.
  const int stride = a.strides[n_subscripts - 1];
  for (int i = 0; i < n_values; ++i)
    values[i] = F::fetch(a.attribute->type, p + (int64_t)i * stride);
}

// Writes a run into the holder of an optional attribute in two stages: the array is first grown to
// cover the run, then the public run setter is called on the holder and finds each element in
// place.
template <class F>
void set_holder_run(const OM__access_s& a, int n_values, const typename F::Value* values,
                    int n_subscripts, const int* subscripts,
                    void (*set_run)(void*, int, int, const typename F::Value*, int, const int*)) {
  OM_object_s* holder = OM__access_holder(&a, true);
  const int64_t k = OM__access_flat_index(&a, n_subscripts, subscripts);
  const int64_t c = OM__access_growth_step(&a);
  const int64_t length = values_length(holder);
  // The run may start inside the array or within the first step added to it. With length 6 and a
  // step of 3, index 8 is accepted and index 9 would leave a whole step unwritten, so it is
  // refused.
  if (k >= length + c)
    ERROR_raise(ERROR_line, OM__code_subscript_range,
                "Attempt to non-incrementally extend optional attribute \"%s\"", OM__access_name(&a));
  const int64_t last = k + n_values - 1;
  // Growth is by whole steps, enough to cover the last value. With length 6, step 3 and a run of 3
  // from index 7, last is 9, steps is (9 - 6) / 3 + 1 = 2, and 6 elements are added.
  if (last >= length) {
    // The grown length is 64-bit: one past an element count is refused, not wrapped.
    const int64_t steps = (last - length) / c + 1;
    OM__access_grow_holder(&a, holder, length, steps * c, OM__code_bad_vla_args);
  }
  // The array in the holder has one dimension, so the nested call gets the flat index as its
  // single subscript.
  const int first = (int)k;
  set_run(holder, ATT_values, n_values, values, 1, &first);
}

// Checks the attribute, the run and the bounds before touching storage, then takes one of three
// ways: the holder of an optional attribute, a last dimension of fixed length written in place, or
// a variable one whose array is replaced.
template <class F>
void set_run(void* object, int attribute_id, int n_values, const typename F::Value* values,
             int n_subscripts, const int* subscripts,
             void (*set_run_again)(void*, int, int, const typename F::Value*, int, const int*)) {
  OM__access_s a;
  OM__access_check(&a, &F::run(), object, attribute_id, OM__access_element, n_subscripts,
                   subscripts, true);
  OM__access_check_run(&a, n_values, n_subscripts, subscripts, true);
  check_bounds<F>(a, n_values, values, 0, false);
  // This return stands before the holder is asked for, so an empty write to an optional attribute
  // does not reach the call that passes true for it.
  if (n_values == 0) return;
  if (a.optional) {
    set_holder_run<F>(a, n_values, values, n_subscripts, subscripts, set_run_again);
    return;
  }
  const int last = n_subscripts - 1;
  OM_object_s* target = nullptr;
  // The walk leaves out the last subscript and stops at the start of the last dimension. It also
  // sets target to the object to be logged, which need not be the one the caller passed.
  char* p = OM__access_walk(&a, last, subscripts, &target);
  if (a.dims[last] > 0) {
    const int stride = a.strides[last];
    p += (int64_t)subscripts[last] * stride;
    // The whole run is checked before the object is logged and the first value stored, so a run
    // that is too long changes nothing.
    OM__access_check_fixed_run(&a, target, p, stride, n_values);
    OM__log_if_unlogged(target);
    for (int i = 0; i < n_values; ++i)
      F::store(a.attribute->type, p + (int64_t)i * stride, values[i]);
    return;
  }
  // Elements that exist are overwritten, a run reaching past the end is refused, and a run at
  // the end is appended.
  const OM_variable_object_s* vla = OM__access_vla_at(p);
  // The field holds a pointer to the array, null until something is stored, and null is taken as
  // length zero.
  const int length = vla != nullptr ? vla->number_of_elements : 0;
  const int s = subscripts[last];
  // Inside the array as many elements are deleted as added; from the end on none are. With length
  // 5, two values at 3 overwrite, at 5 append, at 4 are refused for deleting past the end, and at
  // 6 for leaving a gap.
  OM__access_replace_in_field(&a, target, p, s, s < length ? n_values : 0, n_values, values,
                              replace_values<F>);
}

// Reduces three kinds of storage to a first address, an element step and a length, after which one
// range test and one loop serve them all.
template <class F>
void ask_plural(const void* object, int attribute_id, int start, int n, typename F::Value* values) {
  OM__access_s a;
  OM__access_check(&a, &F::plural(), (void*)object, attribute_id, OM__access_plural, 0, nullptr,
                   true);
  // Where no array exists, p stays null and length zero. The range test then lets through just
  // start 0 with n 0, and the loop does not use p.
  const char* p = nullptr;
  int element = a.element_size;
  int length = 0;
  if (a.optional) {
    OM_object_s* holder = OM__access_present_holder(&a, OM__access_holder(&a, false));
    const OM_variable_object_s* vla = OM__access_holder_values(holder);
    if (vla != nullptr) {
      int fixed = 0;
      OM__ask_vla_layout(vla->isa, &fixed, &element);
      p = (const char*)vla + fixed;
      length = vla->number_of_elements;
    }
  } else if (a.dims[0] > 0) {
    p = (const char*)a.object + a.attribute->offset;
    element = a.strides[0];
    length = a.dims[0];
  } else {
    // A variable attribute stores a pointer in the object, not the elements, so the pointer is
    // copied out first.
    const OM_variable_object_s* vla = nullptr;
    std::memcpy(&vla, (const char*)a.object + a.attribute->offset, sizeof vla);
    if (vla != nullptr) {
      int fixed = 0;
      OM__ask_vla_layout(vla->isa, &fixed, &element);
      p = (const char*)vla + fixed;
      length = vla->number_of_elements;
    }
  }
  // The sum is taken in 64 bits, so a start near the largest int cannot wrap round and pass.
  if (start < 0 || n < 0 || (int64_t)start + n > length)
    ERROR_raise(ERROR_line, OM__code_subscript_range,
                "Bad arguments start = %d num_values = %d length of attribute = %d", start, n,
                a.optional || a.dims[0] <= 0 ? length : a.dims[0]);
  for (int i = 0; i < n; ++i)
    values[i] = F::fetch(a.attribute->type, p + (int64_t)(start + i) * element);
}

// The start is an element index in a one-dimensional attribute. Range and bounds are settled
// first, so a refused call makes no holder, logs nothing and stores nothing.
template <class F>
void set_plural(void* object, int attribute_id, int start, int n,
                const typename F::Value* values,
                void (*set_plural_again)(void*, int, int, int, const typename F::Value*)) {
  OM__access_s a;
  OM__access_check(&a, &F::plural(), object, attribute_id, OM__access_plural, 0, nullptr, true);
  const int fixed_length = a.dims[0];
  if (start < 0 || n < 0)
    ERROR_raise(ERROR_line, OM__code_subscript_range,
                "Attempt to write out of range 0.. of attribute \"%s\"", OM__access_name(&a));
  // The upper end is tested here just for fixed lengths, as a variable array may grow by the
  // write. For a length of 10, start 8 with 3 values reaches 11 and is refused with the range
  // 0..9.
  if (fixed_length > 0 && (int64_t)start + n > fixed_length)
    ERROR_raise(ERROR_line, OM__code_subscript_range,
                "Attempt to write out of range 0..%d of attribute \"%s\"", fixed_length - 1,
                OM__access_name(&a));
  check_bounds<F>(a, n, values, start, true);
  if (a.optional) {
    OM_object_s* holder = OM__access_holder(&a, true);
    // An array that grows by rows starts with what the run reaches, not with n: a run from the
    // middle would otherwise leave a gap the write below refuses, after the holder had grown.
    if (fixed_length > 0 && values_length(holder) == 0)
      OM__set_array_length(holder, ATT_values, a.attribute,
                           a.attribute->rtc != 0 ? start + n : fixed_length, 0, nullptr);
    // The holder's array is written by the same public setter, which repeats the checks against
    // the holder's own attribute and does the logging.
    set_plural_again(holder, ATT_values, start, n, values);
    return;
  }
  char* field = (char*)a.object + a.attribute->offset;
  if (fixed_length > 0) {
    // One log entry ahead of the loop covers the whole run, as its elements lie inside this
    // object.
    OM__log_if_unlogged(a.object);
    for (int i = 0; i < n; ++i)
      F::store(a.attribute->type, field + (int64_t)(start + i) * a.strides[0], values[i]);
    return;
  }
  // Overwrites the elements that exist and appends the rest: 3 values from index 2 of an array of
  // 3 leave it with 5. A start beyond the length is refused.
  OM__access_write_run(&a, a.object, field, start, n, values, replace_values<F>);
}

}  // namespace

// ---- Integers ----

int OM_ask_int(const void* object, int attribute_id) {
  return ask_simple<IntFamily>(object, attribute_id);
}

// Passes itself as the setter for holders, so a value of an optional attribute comes through here
// twice, the second time with the holder as object.
int OM_set_int(void* object, int attribute_id, int value) {
  return set_simple<IntFamily>(object, attribute_id, value, OM_set_int);
}

void OM__ask_int_elems(const void* object, int attribute_id, int n_values, int n_subscripts,
                       const int* subscripts, int* values) {
  ask_run<IntFamily>(object, attribute_id, n_values, n_subscripts, subscripts, values);
}

void OM__set_int_elems(void* object, int attribute_id, int n_values, const int* values,
                       int n_subscripts, const int* subscripts) {
  set_run<IntFamily>(object, attribute_id, n_values, values, n_subscripts, subscripts,
                     OM__set_int_elems);
}

// A run of one value, so a wrong type is reported in the words of the run form, as not integral.
int OM_ask_int_elem(const void* object, int attribute_id, int n_subscripts, const int* subscripts) {
  int value = 0;
  OM__ask_int_elems(object, attribute_id, 1, n_subscripts, subscripts, &value);
  return value;
}

int OM_set_int_elem(void* object, int attribute_id, int value, int n_subscripts,
                    const int* subscripts) {
  OM__set_int_elems(object, attribute_id, 1, &value, n_subscripts, subscripts);
  return value;
}

// The count is checked while the subscripts are copied into the fixed array, before the object is
// looked at. The variadic list is closed before the array form is called, since that call may
// raise.
int OM_vask_int_elem(const void* object, int attribute_id, int n_subscripts, ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  OM__access_va_subscripts(&kInt, n_subscripts, args, subscripts);
  va_end(args);
  return OM_ask_int_elem(object, attribute_id, n_subscripts, subscripts);
}

int OM_vset_int_elem(void* object, int attribute_id, int value, int n_subscripts, ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  OM__access_va_subscripts(&kInt, n_subscripts, args, subscripts);
  va_end(args);
  return OM_set_int_elem(object, attribute_id, value, n_subscripts, subscripts);
}

void OM_ask_ints(const void* object, int attribute_id, int start, int n, int* values) {
  ask_plural<IntFamily>(object, attribute_id, start, n, values);
}

void OM_set_ints(void* object, int attribute_id, int start, int n, const int* values) {
  set_plural<IntFamily>(object, attribute_id, start, n, values, OM_set_ints);
}

// Does not go through the family templates: the shared routine gets the type of the caller's
// values and refuses an attribute that does not fit it. The subscripts select the array, while
// start and n_delete count elements within it.
void OM_replace_int_elems(void* object, int attribute_id, int start, int n_delete, int n_add,
                          const int* values, int n_subscripts, const int* subscripts) {
  OM__replace_elems(object, attribute_id, OM_int_type, start, n_delete, n_add, values,
                    n_subscripts, subscripts);
}

// The trailing arguments name the array, not an element, so a plain one-dimensional attribute
// takes a count of zero.
void OM_vreplace_int_elems(void* object, int attribute_id, int start, int n_delete, int n_add,
                           const int* values, int n_subscripts, ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  OM__access_va_subscripts(&kInt, n_subscripts, args, subscripts);
  va_end(args);
  OM_replace_int_elems(object, attribute_id, start, n_delete, n_add, values, n_subscripts,
                       subscripts);
}

// ---- Reals ----

double OM_ask_real(const void* object, int attribute_id) {
  return ask_simple<RealFamily>(object, attribute_id);
}

// Returns the double it was given. For a float attribute a following OM_ask_real may return a
// slightly different number.
double OM_set_real(void* object, int attribute_id, double value) {
  return set_simple<RealFamily>(object, attribute_id, value, OM_set_real);
}

void OM__ask_real_elems(const void* object, int attribute_id, int n_values, int n_subscripts,
                        const int* subscripts, double* values) {
  ask_run<RealFamily>(object, attribute_id, n_values, n_subscripts, subscripts, values);
}

void OM__set_real_elems(void* object, int attribute_id, int n_values, const double* values,
                        int n_subscripts, const int* subscripts) {
  set_run<RealFamily>(object, attribute_id, n_values, values, n_subscripts, subscripts,
                      OM__set_real_elems);
}

double OM_ask_real_elem(const void* object, int attribute_id, int n_subscripts,
                        const int* subscripts) {
  double value = 0;
  OM__ask_real_elems(object, attribute_id, 1, n_subscripts, subscripts, &value);
  return value;
}

double OM_set_real_elem(void* object, int attribute_id, double value, int n_subscripts,
                        const int* subscripts) {
  OM__set_real_elems(object, attribute_id, 1, &value, n_subscripts, subscripts);
  return value;
}

double OM_vask_real_elem(const void* object, int attribute_id, int n_subscripts, ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  OM__access_va_subscripts(&kReal, n_subscripts, args, subscripts);
  va_end(args);
  return OM_ask_real_elem(object, attribute_id, n_subscripts, subscripts);
}

// The value is a named parameter ahead of the count, so the variadic part holds nothing but
// subscripts.
double OM_vset_real_elem(void* object, int attribute_id, double value, int n_subscripts, ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  OM__access_va_subscripts(&kReal, n_subscripts, args, subscripts);
  va_end(args);
  return OM_set_real_elem(object, attribute_id, value, n_subscripts, subscripts);
}

void OM_ask_reals(const void* object, int attribute_id, int start, int n, double* values) {
  ask_plural<RealFamily>(object, attribute_id, start, n, values);
}

void OM_set_reals(void* object, int attribute_id, int start, int n, const double* values) {
  set_plural<RealFamily>(object, attribute_id, start, n, values, OM_set_reals);
}

// The type passed is double because that is what values points to; float attributes are accepted
// too, and their elements are narrowed on the way in.
void OM_replace_real_elems(void* object, int attribute_id, int start, int n_delete, int n_add,
                           const double* values, int n_subscripts, const int* subscripts) {
  OM__replace_elems(object, attribute_id, OM_double_type, start, n_delete, n_add, values,
                    n_subscripts, subscripts);
}

void OM_vreplace_real_elems(void* object, int attribute_id, int start, int n_delete, int n_add,
                            const double* values, int n_subscripts, ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  OM__access_va_subscripts(&kReal, n_subscripts, args, subscripts);
  va_end(args);
  OM_replace_real_elems(object, attribute_id, start, n_delete, n_add, values, n_subscripts,
                        subscripts);
}
