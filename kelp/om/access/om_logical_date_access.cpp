// The logical and date families of typed access. Both address one element at a time (no run
// workers), keep their values at a fixed width, and grow optional arrays by a step of one row;
// they differ in their words, the date family's bounds test and the code of a non-incremental
// extension.

#include <cstdarg>
#include <cstring>

#include "kelp/clock/clock.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_access_private.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_undo.h"

namespace {

// Reads and writes bool and date_s attributes through one set of templates, with a struct per
// value type supplying what differs. A public call enters its template, where OM__access_check
// fills an OM__access_s that the later steps work from. Values then lie in the object's own
// storage or, for an optional attribute, in a holder object, which is written by calling the
// public setters again on the holder. The writing templates test values against the attribute's
// limits before touching storage, and log an object before changing its bytes in place.
// Replacement calls bypass the templates and go straight to OM__replace_elems.
bool logical_type(int type) { return type == OM_logical_type; }
bool date_type(int type) { return type == OM_date_type; }

// The type message takes two names, class and then attribute, as in "access_test:i". Its %s count
// has to stay in step with the arguments the checker supplies.
const OM__access_family_s kLogical = {OM__code_not_logical,
                                      "Attribute \"%s:%s\" is not of logical type", logical_type,
                                      true, "nsubscripts %d is too big"};
// Only the attribute is named here, so the type message has a single %s.
const OM__access_family_s kDate = {OM__code_not_date, "Attribute \"%s\" is not of date type",
                                   date_type, false, "nsubscripts %d is too big"};

// Callback for OM__access_replace_in_field and OM__access_write_run. It passes the values on
// untouched, so callers must supply them already in stored form: set_elem encodes through store
// first, and set_plural relies on a bool being one byte.
OM_variable_object_s* replace_as_bytes(const OM_attribute_s* attribute, OM_variable_object_s* vla,
                                       int start, int n_delete, int n_add, const void* values) {
  return OM__replace_vla_elems(attribute, vla, start, n_delete, n_add, values);
}

// The templates reach the value type only through these members, so DateFamily must offer the same
// names with matching signatures.
struct LogicalFamily {
  using Value = bool;
  static constexpr int kValueType = OM_logical_type;
  static const OM__access_family_s& family() { return kLogical; }
  static void store(char* p, bool v) { *(uint8_t*)p = v ? 1 : 0; }
  // Any nonzero byte reads as true, although store writes nothing but 0 or 1.
  static bool fetch(const char* p) { return *(const uint8_t*)p != 0; }
  // A bool has no limits to test; the empty body lets the templates call this unconditionally.
  static void check_bounds(const OM__access_s&, int, const bool*) {}
  // An optional array may be extended by one step and one element more.
  static constexpr bool kStepAndOneMore = true;
  // Raised when a write to an optional array would skip too far ahead; the date family reports the
  // same refusal as a subscript range error.
  static constexpr int kExtendCode = OM__code_bad_vla_args;
  // Plural reads word their range refusals as writes do, while the length is fixed.
  static constexpr bool kReadsWordedAsWrites = true;
  // Re-enters the public setter with the holder as the object, so the inner call does the logging
  // and storing for the holder. That is why the optional branches of the templates do neither
  // themselves.
  static void set_holder(OM_object_s* holder, bool v) { OM_set_logical(holder, ATT_value, v); }
  static bool ask_holder(OM_object_s* holder) { return OM_ask_logical(holder, ATT_value); }
  // k is the flat index over all dimensions, since a holder keeps its elements in one
  // single-dimensional array whatever the attribute's shape.
  static void set_holder_elem(OM_object_s* holder, int k, bool v) {
    OM_vset_logical_elem(holder, ATT_values, v, 1, k);
  }
  static void set_holder_run(OM_object_s* holder, int start, int n, const bool* values) {
    OM_set_logicals(holder, ATT_values, start, n, values);
  }
};

// Dates travel as whole structs and are the only values here with limits.
struct DateFamily {
  using Value = date_s;
  static constexpr int kValueType = OM_date_type;
  static const OM__access_family_s& family() { return kDate; }
  // Copying bytes puts no alignment demand on p, which may point into an object, a variable array
  // or the local buffer of set_elem.
  static void store(char* p, date_s v) { std::memcpy(p, &v, sizeof v); }
  static date_s fetch(const char* p) {
    date_s v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  // Raises at the first of the n values that breaks the attribute's limits. The templates call it
  // with the attribute the caller named, before going to the holder, because the inner call sees
  // only the holder's own value attribute and not these limits.
  static void check_bounds(const OM__access_s& a, int n, const date_s* values) {
    // An attribute with neither bound accepts any date, even one that is not a real calendar day.
    if ((a.attribute->properties & (OM_lower_bound_property | OM_upper_bound_property)) == 0) return;
    for (int i = 0; i < n; ++i) {
      if (OM__valid_attribute_value(a.attribute, OM_date_type, &values[i])) continue;
      // A date the clock cannot write gets words of its own, never an unset buffer.
      char text[CLOCK_DATE_STRING_SIZE] = {0};
      if (CLOCK_get_date_string(&values[i], true, text) != 0) std::strcpy(text, "invalid date");
      ERROR_raise(ERROR_line, OM__code_out_of_limits,
                  "Attempt to set attribute \"%s\" to out of range value %s", OM__access_name(&a),
                  text);
    }
  }
  // With this false, an index exactly one step past the end is already refused; see the test in
  // set_elem.
  static constexpr bool kStepAndOneMore = false;
  static constexpr int kExtendCode = OM__code_subscript_range;
  // Date reads report start, number and length for every bad range, fixed or variable.
  static constexpr bool kReadsWordedAsWrites = false;
  static void set_holder(OM_object_s* holder, date_s v) { OM_set_date(holder, ATT_value, v); }
  static date_s ask_holder(OM_object_s* holder) { return OM_ask_date(holder, ATT_value); }
  static void set_holder_elem(OM_object_s* holder, int k, date_s v) {
    OM_set_date_elem(holder, ATT_values, v, 1, &k);
  }
  static void set_holder_run(OM_object_s* holder, int start, int n, const date_s* values) {
    OM_set_dates(holder, ATT_values, start, n, values);
  }
};

// A holder without a values array counts as empty, so the first write to it takes the growing path
// in set_elem.
int holder_length(OM_object_s* holder) {
  const OM_variable_object_s* values = OM__access_holder_values(holder);
  return values != nullptr ? values->number_of_elements : 0;
}

// Reads a single value from the object's field or from its holder. The cast drops const only to
// suit OM__access_check; nothing here writes through it. An optional attribute that has no value
// raises instead of returning a default.
template <class F>
typename F::Value ask_simple(const void* object, int attribute_id) {
  OM__access_s a;
  OM__access_check(&a, &F::family(), (void*)object, attribute_id, OM__access_simple, 0, nullptr,
                   true);
  if (a.optional) {
    OM_object_s* holder = OM__access_present_holder(&a, OM__access_holder(&a, false));
    // The date family reads through the holder's own value attribute, which checks it.
    if (F::kValueType != OM_date_type) OM__access_check_holder_class(&a, holder);
    return F::ask_holder(holder);
  }
  return F::fetch((const char*)a.object + a.attribute->offset);
}

// Stores a single value and returns the one it was given, not a fresh read of the field.
template <class F>
typename F::Value set_simple(void* object, int attribute_id, typename F::Value value) {
  OM__access_s a;
  OM__access_check(&a, &F::family(), object, attribute_id, OM__access_simple, 0, nullptr, true);
  // Must precede the request for a holder, so that a refused value does not leave the object with
  // a holder it lacked before.
  F::check_bounds(a, 1, &value);
  if (a.optional) {
    OM_object_s* holder = OM__access_holder(&a, true);
    OM__access_check_holder_class(&a, holder);
    F::set_holder(holder, value);
    return value;
  }
  // Logging has to come before the store: undo can only bring back the old bytes if they were
  // recorded while still in place.
  OM__log_if_unlogged(a.object);
  F::store((char*)a.object + a.attribute->offset, value);
  return value;
}

// Reads one element. An optional array is addressed by flat index within its holder; otherwise
// OM__access_walk follows the subscripts to the element's address.
template <class F>
typename F::Value ask_elem(const void* object, int attribute_id, int n_subscripts,
                           const int* subscripts) {
  OM__access_s a;
  OM__access_check(&a, &F::family(), (void*)object, attribute_id, OM__access_element,
                   n_subscripts, subscripts, true);
  if (a.optional) {
    OM_object_s* holder = OM__access_present_holder(&a, OM__access_holder(&a, false));
    const int64_t k = OM__access_flat_index(&a, n_subscripts, subscripts);
    const int length = holder_length(holder);
    // The holder may hold fewer elements than the subscripts reach.
    if (k >= length)
      ERROR_raise(ERROR_line, OM__code_subscript_range,
                  "Trying to read %u values starting at index %u from attribute \"%s\" of length %u",
                  1u, (unsigned)k, OM__access_name(&a), (unsigned)length);
    int element = 0;
    // The stride comes from the array itself, and k is 64 bits wide, so the byte offset is not
    // computed in int.
    const char* p = OM__access_vla_elements(OM__access_holder_values(holder), &element);
    return F::fetch(p + k * element);
  }
  return F::fetch(OM__access_walk(&a, n_subscripts, subscripts, nullptr));
}

// Writes one element by one of three routes: into the holder of an optional array, in place when
// the last dimension is fixed, or by replacement when it is variable, since that may lengthen the
// array.
template <class F>
typename F::Value set_elem(void* object, int attribute_id, typename F::Value value,
                           int n_subscripts, const int* subscripts) {
  OM__access_s a;
  OM__access_check(&a, &F::family(), object, attribute_id, OM__access_element, n_subscripts,
                   subscripts, true);
  F::check_bounds(a, 1, &value);
  if (a.optional) {
    OM_object_s* holder = OM__access_holder(&a, true);
    const int64_t length = holder_length(holder);
    const int64_t k = OM__access_flat_index(&a, n_subscripts, subscripts);
    // One row at a time: the whole array when it has one fixed dimension.
    const int64_t c = a.n_dims == 1 && a.dims[0] > 0 ? a.dims[0] : a.strides[0] / a.element_size;
    // With rows of three and an empty holder, c is 3 and length 0. Index 2 passes for both
    // families, index 3 passes only for logicals, and index 4 for neither. At index 3 the holder
    // first grows by the row, and the setter then appends the element at its end.
    if (F::kStepAndOneMore ? k > length + c : k >= length + c)
      ERROR_raise(ERROR_line, F::kExtendCode,
                  "Attempt to non-incrementally extend optional attribute \"%s\"", OM__access_name(&a));
    if (k >= length) OM__access_grow_holder(&a, holder, length, c, F::kExtendCode);
    F::set_holder_elem(holder, (int)k, value);
    return value;
  }
  const int last = n_subscripts - 1;
  OM_object_s* target = nullptr;
  // The walk stops one subscript short, because the last dimension decides between storing in
  // place and replacing. It also reports in target the object whose storage p points into, which
  // is the one to log and need not be a.object.
  char* p = OM__access_walk(&a, last, subscripts, &target);
  const int s = subscripts[last];
  if (a.dims[last] > 0) {
    OM__log_if_unlogged(target);
    F::store(p + (int64_t)s * a.strides[last], value);
    return value;
  }
  const OM_variable_object_s* vla = OM__access_vla_at(p);
  const int length = vla != nullptr ? vla->number_of_elements : 0;
  // The replacement copies raw bytes, so the value is first put into its stored form.
  uint8_t bytes[sizeof(typename F::Value)];
  F::store((char*)bytes, value);
  // An index below the length deletes one element and adds one, which overwrites; an index equal
  // to the length deletes none and so appends. A larger index would leave a gap and is refused by
  // the replacement: with three elements, index 3 appends and index 4 raises.
  OM__access_replace_in_field(&a, target, p, s, s < length ? 1 : 0, 1, bytes, replace_as_bytes);
  return value;
}

// The elements of a one-dimensional attribute, and their count: the fixed length, the array's
// count, or the holder's values'.
const char* plural_elements(const OM__access_s& a, OM_object_s* holder, int* length, int* element) {
  *element = a.element_size;
  *length = 0;
  // Only an attribute without a holder keeps a fixed array inside the object. With a holder the
  // count is the number of elements held, which may be less than the declared extent.
  if (holder == nullptr && a.dims[0] > 0) {
    *length = a.dims[0];
    return (const char*)a.object + a.attribute->offset;
  }
  OM_variable_object_s* vla = holder != nullptr
                                  ? OM__access_holder_values(holder)
                                  : OM__access_vla_at((const char*)a.object + a.attribute->offset);
  // The length is 0 here, so the caller's range test lets through only start 0 with n 0, and the
  // null pointer is never read.
  if (vla == nullptr) return nullptr;
  *length = vla->number_of_elements;
  return OM__access_vla_elements(vla, element);
}

// A negative start or count gets the open range "0.."; otherwise the last valid index is shown, so
// a length of 4 prints "0..3". Callers with a variable length get here only for negative
// arguments, so no meaningless upper end is printed.
[[noreturn]] void raise_write_range(const OM__access_s& a, int start, int n, int fixed_length) {
  if (start < 0 || n < 0)
    ERROR_raise(ERROR_line, OM__code_subscript_range,
                "Attempt to write out of range 0.. of attribute \"%s\"", OM__access_name(&a));
  ERROR_raise(ERROR_line, OM__code_subscript_range,
              "Attempt to write out of range 0..%d of attribute \"%s\"", fixed_length - 1,
              OM__access_name(&a));
}

// Copies n elements from start into values, which must have room for them. The whole range is
// tested first, so a refused read leaves values unwritten.
template <class F>
void ask_plural(const void* object, int attribute_id, int start, int n, typename F::Value* values) {
  OM__access_s a;
  OM__access_check(&a, &F::family(), (void*)object, attribute_id, OM__access_plural, 0, nullptr,
                   true);
  OM_object_s* holder =
      a.optional ? OM__access_present_holder(&a, OM__access_holder(&a, false)) : nullptr;
  int length = 0;
  int element = 0;
  const char* p = plural_elements(a, holder, &length, &element);
  // A fixed length stays fixed when an optional attribute's holder keeps the elements.
  const bool fixed = a.dims[0] > 0;
  // Adding in 64 bits keeps a large start and n from wrapping round to a small sum. Start 2 and n
  // 3 against a length of 4 gives 5 and is refused.
  if (start < 0 || n < 0 || (int64_t)start + n > length) {
    if (F::kReadsWordedAsWrites && (fixed || start < 0 || n < 0))
      raise_write_range(a, start, n, fixed ? a.dims[0] : length);
    ERROR_raise(ERROR_line, OM__code_subscript_range,
                "Bad arguments start = %d number = %d length of attribute = %d", start, n, length);
  }
  for (int i = 0; i < n; ++i) values[i] = F::fetch(p + (int64_t)(start + i) * element);
}

// Writes a run of elements. Only a fixed dimension has an upper limit here, as a run may extend a
// variable array past its end.
template <class F>
void set_plural(void* object, int attribute_id, int start, int n, const typename F::Value* values) {
  OM__access_s a;
  OM__access_check(&a, &F::family(), object, attribute_id, OM__access_plural, 0, nullptr, true);
  const int fixed_length = a.dims[0];
  if (start < 0 || n < 0 || (fixed_length > 0 && (int64_t)start + n > fixed_length))
    raise_write_range(a, start, n, fixed_length);
  // Tests the entire run before the first store, so one bad value leaves all elements as they
  // were.
  F::check_bounds(a, n, values);
  if (a.optional) {
    OM_object_s* holder = OM__access_holder(&a, true);
    // Gives an empty holder its full extent first; otherwise a run starting at 2 in an extent of 4
    // would begin past the end of the holder's array.
    if (fixed_length > 0 && holder_length(holder) == 0)
      OM__set_array_length(holder, ATT_values, a.attribute, fixed_length, 0, nullptr);
    F::set_holder_run(holder, start, n, values);
    return;
  }
  char* field = (char*)a.object + a.attribute->offset;
  if (fixed_length > 0) {
    OM__log_if_unlogged(a.object);
    for (int i = 0; i < n; ++i) F::store(field + (int64_t)(start + i) * a.strides[0], values[i]);
    return;
  }
  // Both value types are stored as their own bytes: a bool is one byte, 0 or 1.
  static_assert(sizeof(bool) == 1, "a logical element is one byte");
  // Elements that exist are overwritten and the rest appended: start 2 and n 3 on three elements
  // replaces one and adds two.
  OM__access_write_run(&a, a.object, field, start, n, values, replace_as_bytes);
}

// The count must be vetted while unpacking, because out has only OM__MAX_SUBSCRIPTS slots and the
// array form's own checks run later.
template <class F>
void va_subscripts(int n, va_list args, int* out) {
  OM__access_va_subscripts(&F::family(), n, args, out);
}

}  // namespace

// ---- Logicals ----

bool OM_ask_logical(const void* object, int attribute_id) {
  return ask_simple<LogicalFamily>(object, attribute_id);
}

bool OM_set_logical(void* object, int attribute_id, bool value) {
  return set_simple<LogicalFamily>(object, attribute_id, value);
}

bool OM_ask_logical_elem(const void* object, int attribute_id, int n_subscripts,
                         const int* subscripts) {
  return ask_elem<LogicalFamily>(object, attribute_id, n_subscripts, subscripts);
}

bool OM_set_logical_elem(void* object, int attribute_id, bool value, int n_subscripts,
                         const int* subscripts) {
  return set_elem<LogicalFamily>(object, attribute_id, value, n_subscripts, subscripts);
}

// Unpacks the subscripts into an array and hands over to the array form, so both forms share their
// checks. The variable arguments must be ints, n_subscripts of them.
bool OM_vask_logical_elem(const void* object, int attribute_id, int n_subscripts, ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  va_subscripts<LogicalFamily>(n_subscripts, args, subscripts);
  va_end(args);
  return OM_ask_logical_elem(object, attribute_id, n_subscripts, subscripts);
}

bool OM_vset_logical_elem(void* object, int attribute_id, bool value, int n_subscripts, ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  va_subscripts<LogicalFamily>(n_subscripts, args, subscripts);
  va_end(args);
  return OM_set_logical_elem(object, attribute_id, value, n_subscripts, subscripts);
}

void OM_ask_logicals(const void* object, int attribute_id, int start, int n, bool* values) {
  ask_plural<LogicalFamily>(object, attribute_id, start, n, values);
}

void OM_set_logicals(void* object, int attribute_id, int start, int n, const bool* values) {
  set_plural<LogicalFamily>(object, attribute_id, start, n, values);
}

// The subscripts pick the array to change, not an element, so a one-dimensional attribute takes
// none. The type constant lets the shared routine refuse an attribute of another type.
void OM_replace_logical_elems(void* object, int attribute_id, int start, int n_delete, int n_add,
                              const bool* values, int n_subscripts, const int* subscripts) {
  OM__replace_elems(object, attribute_id, OM_logical_type, start, n_delete, n_add, values,
                    n_subscripts, subscripts);
}

void OM_vreplace_logical_elems(void* object, int attribute_id, int start, int n_delete, int n_add,
                               const bool* values, int n_subscripts, ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  va_subscripts<LogicalFamily>(n_subscripts, args, subscripts);
  va_end(args);
  OM_replace_logical_elems(object, attribute_id, start, n_delete, n_add, values, n_subscripts,
                           subscripts);
}

// ---- Dates ----

date_s OM_ask_date(const void* object, int attribute_id) {
  return ask_simple<DateFamily>(object, attribute_id);
}

date_s OM_set_date(void* object, int attribute_id, date_s value) {
  return set_simple<DateFamily>(object, attribute_id, value);
}

date_s OM_ask_date_elem(const void* object, int attribute_id, int n_subscripts,
                        const int* subscripts) {
  return ask_elem<DateFamily>(object, attribute_id, n_subscripts, subscripts);
}

date_s OM_set_date_elem(void* object, int attribute_id, date_s value, int n_subscripts,
                        const int* subscripts) {
  return set_elem<DateFamily>(object, attribute_id, value, n_subscripts, subscripts);
}

date_s OM_vask_date_elem(const void* object, int attribute_id, int n_subscripts, ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  va_subscripts<DateFamily>(n_subscripts, args, subscripts);
  va_end(args);
  return OM_ask_date_elem(object, attribute_id, n_subscripts, subscripts);
}

date_s OM_vset_date_elem(void* object, int attribute_id, date_s value, int n_subscripts, ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  va_subscripts<DateFamily>(n_subscripts, args, subscripts);
  va_end(args);
  return OM_set_date_elem(object, attribute_id, value, n_subscripts, subscripts);
}

void OM_ask_dates(const void* object, int attribute_id, int start, int n, date_s* values) {
  ask_plural<DateFamily>(object, attribute_id, start, n, values);
}

void OM_set_dates(void* object, int attribute_id, int start, int n, const date_s* values) {
  set_plural<DateFamily>(object, attribute_id, start, n, values);
}

void OM_replace_date_elems(void* object, int attribute_id, int start, int n_delete, int n_add,
                           const date_s* values, int n_subscripts, const int* subscripts) {
  OM__replace_elems(object, attribute_id, OM_date_type, start, n_delete, n_add, values,
                    n_subscripts, subscripts);
}

// With n_subscripts 0 nothing is unpacked, and the array passed on is not filled in.
void OM_vreplace_date_elems(void* object, int attribute_id, int start, int n_delete, int n_add,
                            const date_s* values, int n_subscripts, ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  va_subscripts<DateFamily>(n_subscripts, args, subscripts);
  va_end(args);
  OM_replace_date_elems(object, attribute_id, start, n_delete, n_add, values, n_subscripts,
                        subscripts);
}
