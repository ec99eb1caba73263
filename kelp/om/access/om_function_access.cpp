// The function family of typed access. A value is a name and a pointer; files hold only the
// name, so a read finds the pointer in the function registry the first time and keeps it in
// the field (logged, so that an undo returns the field to the bare name). Writes store both
// halves as given.

#include <cstdarg>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/om/access/om_access_private.h"
#include "kelp/om/access/om_text_access_private.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_undo.h"

namespace {

// Reads and writes attributes whose value is a name paired with a function pointer, singly, by
// element or as a run. After the shared access check, an optional attribute is served by calling
// the same function again on its holder, while other values are reached in the object or its
// variable array. Reads go through resolved(), which may store the pointer it finds, so even a
// read can log and change its object. Writes log before storing in place and leave changes of
// length to the shared array helpers. The variadic forms only gather subscripts and forward.
bool function_type(int type) { return type == OM_function_type; }

const OM__access_family_s kFunction = {OM__code_not_function,
                                       "Attribute \"%s\" is not of OM_function_t type",
                                       function_type, false, "nsubscripts %d is too big"};

// The value at p, its pointer looked up by name when missing. A name the registry cannot give a
// function for is no error: it stays unresolved and is looked up again at the next read.
OM_function_s resolved(OM_object_s* holding, char* p) {
  OM_function_s value;
  std::memcpy(&value, p, sizeof value);
  // An already resolved value, or one with no name to look up, returns before the logging, so such
  // reads do not count as changes.
  if (value.function != nullptr || value.name == nullptr) return value;
  value.function = OM_lookup_function(value.name);
  // Logged whatever the lookup gives, as every resolving read is: a read of a name not yet
  // declared counts as a change since the mark like the one that finds its function.
  OM__log_if_unlogged(holding);
  if (value.function == nullptr) return value;
  // Comes after the log call, which has to see the field with its bare name for an undo to restore
  // it.
  std::memcpy(p, &value, sizeof value);
  return value;
}

int holder_length(OM_object_s* holder) {
  const OM_variable_object_s* values = OM__access_holder_values(holder);
  return values != nullptr ? values->number_of_elements : 0;
}

void store(char* p, OM_function_s value) { std::memcpy(p, &value, sizeof value); }

}  // namespace

// The callback given to the shared array writers; a name and pointer pair gets no work per element
// here, so the arguments pass on unchanged.
OM_variable_object_s* OM__replace_as_bytes(const OM_attribute_s* attribute,
                                           OM_variable_object_s* vla, int start, int n_delete,
                                           int n_add, const void* values) {
  return OM__replace_vla_elems(attribute, vla, start, n_delete, n_add, values);
}

OM_function_s OM_ask_function(const void* object, int attribute_id) {
  OM__access_s a;
  // The const is cast away because resolving may write the found pointer back into the object.
  OM__access_check(&a, &kFunction, (void*)object, attribute_id, OM__access_simple, 0, nullptr,
                   true);
  if (a.optional)
    return OM_ask_function(OM__access_present_holder(&a, OM__access_holder(&a, false)), ATT_value);
  return resolved(a.object, (char*)a.object + a.attribute->offset);
}

OM_function_s OM_set_function(void* object, int attribute_id, OM_function_s value) {
  OM__access_s a;
  OM__access_check(&a, &kFunction, object, attribute_id, OM__access_simple, 0, nullptr, true);
  if (a.optional) {
    OM_object_s* holder = OM__access_holder(&a, true);
    OM__access_check_holder_class(&a, holder);
    return OM_set_function(holder, ATT_value, value);
  }
  OM__log_if_unlogged(a.object);
  store((char*)a.object + a.attribute->offset, value);
  return value;
}

OM_function_s OM_ask_function_elem(const void* object, int attribute_id, int n_subscripts,
                                   const int* subscripts) {
  OM__access_s a;
  OM__access_check(&a, &kFunction, (void*)object, attribute_id, OM__access_element, n_subscripts,
                   subscripts, true);
  if (a.optional) {
    OM_object_s* holder = OM__access_present_holder(&a, OM__access_holder(&a, false));
    // The holder takes a single subscript, so the given ones are folded into one: with rows of
    // three, [2][1] becomes 2 * 3 + 1 = 7.
    const int k = (int)OM__access_flat_index(&a, n_subscripts, subscripts);
    return OM_ask_function_elem(holder, ATT_values, 1, &k);
  }
  OM_object_s* holding = nullptr;
  char* p = OM__access_walk(&a, n_subscripts, subscripts, &holding);
  return resolved(holding, p);
}

OM_function_s OM_set_function_elem(void* object, int attribute_id, OM_function_s value,
                                   int n_subscripts, const int* subscripts) {
  OM__access_s a;
  OM__access_check(&a, &kFunction, object, attribute_id, OM__access_element, n_subscripts,
                   subscripts, true);
  if (a.optional) {
    OM_object_s* holder = OM__access_holder(&a, true);
    const int64_t length = holder_length(holder);
    const int64_t k = OM__access_flat_index(&a, n_subscripts, subscripts);
    // One row at a time: the whole array when it has one fixed dimension.
    const int64_t c =
        n_subscripts <= 1 && a.dims[0] > 0 ? a.dims[0] : a.strides[0] / a.element_size;
    // Growth is one step of c elements at most. With rows of three and six elements present, index
    // 8 adds the row 6..8, while index 9 would skip that row and is refused.
    if (k >= length + c)
      ERROR_raise(ERROR_line, OM__code_subscript_range,
                  "Attempt to non-incrementally extend optional attribute \"%s\"",
                  OM__access_name(&a));
    if (k >= length) OM__access_grow_holder(&a, holder, length, c, OM__code_subscript_range);
    const int index = (int)k;
    return OM_set_function_elem(holder, ATT_values, value, 1, &index);
  }
  // The walk stops one subscript short, because a variable last dimension may need its array
  // replaced, and that takes the field holding the array, not an element.
  const int last = n_subscripts - 1;
  OM_object_s* target = nullptr;
  char* p = OM__access_walk(&a, last, subscripts, &target);
  const int s = subscripts[last];
  if (a.dims[last] > 0) {
    OM__log_if_unlogged(target);
    store(p + (int64_t)s * a.strides[last], value);
    return value;
  }
  const OM_variable_object_s* vla = OM__access_vla_at(p);
  const int length = vla != nullptr ? vla->number_of_elements : 0;
  // An index below the length swaps one element for one; an index equal to it deletes none and
  // adds one, which appends: s = 4 in an array of four becomes the fifth.
  OM__access_replace_in_field(&a, target, p, s, s < length ? 1 : 0, 1, &value, OM__replace_as_bytes);
  return value;
}

// Gathers the variable arguments and calls the array form; callers must pass as many ints as
// n_subscripts says, since a variadic function cannot count them.
OM_function_s OM_vask_function_elem(const void* object, int attribute_id, int n_subscripts, ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  OM__access_va_subscripts(&kFunction, n_subscripts, args, subscripts);
  va_end(args);
  return OM_ask_function_elem(object, attribute_id, n_subscripts, subscripts);
}

OM_function_s OM_vset_function_elem(void* object, int attribute_id, OM_function_s value,
                                    int n_subscripts, ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  OM__access_va_subscripts(&kFunction, n_subscripts, args, subscripts);
  va_end(args);
  return OM_set_function_elem(object, attribute_id, value, n_subscripts, subscripts);
}

void OM_ask_functions(const void* object, int attribute_id, int start, int n,
                      OM_function_s* values) {
  OM__access_s a;
  OM__access_check(&a, &kFunction, (void*)object, attribute_id, OM__access_plural, 0, nullptr,
                   true);
  const int fixed_length = a.dims[0];
  // The sum is taken in 64 bits because a start and count near INT32_MAX would overflow an int and
  // could slip under the limit. A variable dimension has no limit yet; its length is checked
  // further down.
  if (start < 0 || n < 0 || (fixed_length > 0 && (int64_t)start + n > fixed_length))
    ERROR_raise(ERROR_line, OM__code_subscript_range,
                "Bad arguments start = %d number = %d length of attribute = %d", start, n,
                fixed_length);
  if (a.optional) {
    OM_ask_functions(OM__access_present_holder(&a, OM__access_holder(&a, false)), ATT_values,
                     start, n, values);
    return;
  }
  char* p = (char*)a.object + a.attribute->offset;
  OM_object_s* holding = a.object;
  int length = fixed_length;
  int element = a.strides[0];
  if (fixed_length <= 0) {
    OM_variable_object_s* vla = OM__access_vla_at(p);
    length = vla != nullptr ? vla->number_of_elements : 0;
    if (vla != nullptr) p = OM__access_vla_elements(vla, &element);
    // Found pointers are stored in the array, so the array is what gets logged. For a null field
    // this is null too, but then length is 0, only n = 0 gets past the check below, and the loop
    // never uses it.
    holding = (OM_object_s*)vla;
  }
  if ((int64_t)start + n > length)
    ERROR_raise(ERROR_line, OM__code_subscript_range,
                "Bad arguments to OM_ask_functions start = %d number = %d length of attribute = %d",
                start, n, length);
  for (int i = 0; i < n; ++i) values[i] = resolved(holding, p + (int64_t)(start + i) * element);
}

void OM_set_functions(void* object, int attribute_id, int start, int n,
                      const OM_function_s* values) {
  OM__access_s a;
  OM__access_check(&a, &kFunction, object, attribute_id, OM__access_plural, 0, nullptr, true);
  const int fixed_length = a.dims[0];
  if (start < 0 || n < 0)
    ERROR_raise(ERROR_line, OM__code_subscript_range,
                "Attempt to write out of range 0.. of attribute \"%s\"", OM__access_name(&a));
  if (fixed_length > 0 && (int64_t)start + n > fixed_length)
    ERROR_raise(ERROR_line, OM__code_subscript_range,
                "Attempt to write out of range 0..%d of attribute \"%s\"", fixed_length - 1,
                OM__access_name(&a));
  if (a.optional) {
    OM_object_s* holder = OM__access_holder(&a, true);
    // A fixed optional array is first given its full length, so a partial write such as entries 3
    // and 4 of five lands inside the holder's array instead of beyond its end.
    if (fixed_length > 0 && holder_length(holder) == 0)
      OM__set_array_length(holder, ATT_values, a.attribute, fixed_length, 0, nullptr);
    OM_set_functions(holder, ATT_values, start, n, values);
    return;
  }
  char* field = (char*)a.object + a.attribute->offset;
  if (fixed_length > 0) {
    // One log call covers the whole run, since a fixed array lies inside the object itself.
    OM__log_if_unlogged(a.object);
    for (int i = 0; i < n; ++i) store(field + (int64_t)(start + i) * a.strides[0], values[i]);
    return;
  }
  OM__access_write_run(&a, a.object, field, start, n, values, OM__replace_as_bytes);
}

// The type is passed along for the shared routine; the subscripts pick which array to edit when
// arrays nest.
void OM_replace_function_elems(void* object, int attribute_id, int start, int n_delete, int n_add,
                               const OM_function_s* values, int n_subscripts,
                               const int* subscripts) {
  OM__replace_elems(object, attribute_id, OM_function_type, start, n_delete, n_add, values,
                    n_subscripts, subscripts);
}

void OM_vreplace_function_elems(void* object, int attribute_id, int start, int n_delete,
                                int n_add, const OM_function_s* values, int n_subscripts, ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  OM__access_va_subscripts(&kFunction, n_subscripts, args, subscripts);
  va_end(args);
  OM_replace_function_elems(object, attribute_id, start, n_delete, n_add, values, n_subscripts,
                            subscripts);
}
