#ifndef KELP_OM_OM_ACCESS_PRIVATE_H
#define KELP_OM_OM_ACCESS_PRIVATE_H

/* Inside the library only: the checks every typed access makes, in the one order all families
   share, and the hooks typed access calls before the modules that answer them exist. */

#include <stdarg.h>

#include "kelp/om/om.h"

/* Codes raised by typed access (580001, 580039, 580058 are in om_object_private.h, 580018 and
   580042 in om_class_private.h, 580055 in om_vla_private.h). */
#define OM__code_not_character 580002
#define OM__code_not_integral 580003
#define OM__code_not_logical 580004
#define OM__code_not_pointer 580005
#define OM__code_not_real 580006
#define OM__code_not_tag 580007
#define OM__code_not_date 580008
#define OM__code_subscript_range 580009
#define OM__code_out_of_limits 580048
#define OM__code_bad_subscripts 580056
#define OM__code_wrong_replace 580069
#define OM__code_not_function 580070
#define OM__code_not_present 580152

/* The most subscripts an access takes. */
#define OM__MAX_SUBSCRIPTS 32

ZR_BEGIN_C

/* What a family says in the messages of the shared checks. */
typedef struct OM__access_family_s {
  /* Raised with type_message when the attribute's type is not the family's. */
  int type_code;
  const char* type_message;
  /* Whether the attribute type belongs to the family. */
  bool (*accepts)(int type);
  /* Whether the type and shape messages name "class:attribute" instead of the attribute. */
  bool class_in_names;
  /* The v-forms' refusal of more than 32 subscripts: "num_subscripts %d is too big" or
     "nsubscripts %d is too big". */
  const char* too_many_message;
} OM__access_family_s;

/* The shape an operation addresses (step 5 of the shared checks). */
typedef enum OM__access_shape_e {
  OM__access_simple = 0,  /* no dimensions */
  OM__access_element = 1, /* one subscript per dimension */
  OM__access_plural = 2,  /* exactly one dimension */
  OM__access_replace = 3, /* one subscript fewer than the dimensions, selecting a variable one */
  OM__access_shape = 4,   /* array-shape operations: fewer subscripts than dimensions; the
                             subscripts are left to the operation */
  OM__access_row = 5      /* one subscript fewer than the dimensions, selecting a row of the
                             last one */
} OM__access_shape_t;

/* An access after its checks: the records found and the attribute's geometry. */
typedef struct OM__access_s {
  OM_object_s* object;
  OM_class_s* klass;
  OM_attribute_s* attribute;
  int attribute_id;
  int n_dims;
  const int32_t* dims;    /* n_dims extents, -1 for a variable dimension */
  const int32_t* strides; /* n_dims byte strides */
  int element_size;       /* bytes of one element of the attribute's type */
  bool optional;
  /* How a subscript refusal names the attribute: "class:attribute" beyond the current extent
     of a variable dimension (class_in_variable_ranges), or beyond a fixed extent of an optional
     attribute (class_in_optional_ranges); else the attribute alone. OM__access_begin clears
     both; the families that want them set them before the shape check. */
  bool class_in_variable_ranges;
  bool class_in_optional_ranges;
} OM__access_s;

/* Step 1 of a v-form: copies the n subscripts that follow in the argument list into out (room
   for OM__MAX_SUBSCRIPTS); 580056 with the family's words for more than 32, before anything
   else. */
void OM__access_va_subscripts(const OM__access_family_s* family, int n, va_list args, int* out);

/* Steps 2 to 4: the class record (580039 "Bad class id %d" with checking on; without, a class id
   with no record counts as an attribute not in the class), the attribute record of the id for
   the class (580001 "Attribute \"%s\" not in class \"%s\"", with a final new line when
   newline is true, after the name lookup's own 580042 or 580058 for an id that is not live),
   and the family's type test. */
void OM__access_begin(OM__access_s* access, const OM__access_family_s* family, void* object,
                      int attribute_id, bool newline);
/* Steps 5 and 6: the shape test of the operation and the range of each subscript of a fixed
   dimension (negative subscripts of variable dimensions too). */
void OM__access_check_shape(const OM__access_s* access, const OM__access_family_s* family,
                            OM__access_shape_t shape, int n_subscripts, const int* subscripts);
/* Steps 2 to 6 in their order: the one check every family runs. */
void OM__access_check(OM__access_s* access, const OM__access_family_s* family, void* object,
                      int attribute_id, OM__access_shape_t shape, int n_subscripts,
                      const int* subscripts, bool newline);
/* Step 12: the run of n values from the subscripted element stays inside the array (580009
   "Trying to read too many values ..." or "Trying to add too many values ..."); reads of more
   than one value from an attribute with a variable dimension after the first raise 580056. */
void OM__access_check_run(const OM__access_s* access, int n_values, int n_subscripts,
                          const int* subscripts, bool write);
/* A write run of n values from p into a fixed last dimension (stride bytes apart) in target,
   the object or the VLA the walk last entered: inside a VLA the run stays inside its elements
   (580009 "Trying to add too many values to attribute \"%s\""). */
void OM__access_check_fixed_run(const OM__access_s* access, const OM_object_s* target,
                                const char* p, int stride, int n_values);

/* The element number of the subscripted element in the row-major flattening an optional
   array's holder keeps: the sum of subscript times stride, over the element size. */
int64_t OM__access_flat_index(const OM__access_s* access, int n_subscripts, const int* subscripts);
/* The growth step of an optional array's holder, in elements: one entry of the first dimension
   when it is variable or the attribute has a run-time code, the whole fixed array otherwise. */
int64_t OM__access_growth_step(const OM__access_s* access);
/* The current extent of dimension i whose field (or VLA pointer) is at *field: the fixed
   extent, or the VLA's element count over the elements of one entry of the dimension. */
int OM__access_extent(const OM__access_s* access, int i, void* field);

/* Step 8: walks n subscripts from the attribute's field, checking each subscript of a
   variable dimension against its current extent (580009). Returns the address reached and in
   *target the object to log before writing there: the object, or the VLA last entered. */
char* OM__access_walk(const OM__access_s* access, int n, const int* subscripts,
                      OM_object_s** target);

/* ---- Variable-length arrays in fields ---- */

/* Replaces n_delete elements from start by the n_add values, narrowing them as the attribute's
   type needs; returns the resulting array (see OM__adjust_vla). */
typedef OM_variable_object_s* (*OM__access_replace_fn_t)(const OM_attribute_s* attribute,
                                                         OM_variable_object_s* vla, int start,
                                                         int n_delete, int n_add,
                                                         const void* values);
/* The array whose pointer is at field, null when none. */
OM_variable_object_s* OM__access_vla_at(const char* field);
/* Its elements, and in *element_size the bytes of one. */
char* OM__access_vla_elements(OM_variable_object_s* vla, int* element_size);
/* Replaces through replace and stores a new array into the owner's field (logging both). */
void OM__access_replace_in_field(const OM__access_s* access, OM_object_s* owner, char* field,
                                 int start, int n_delete, int n_add, const void* values,
                                 OM__access_replace_fn_t replace);
/* The plural write into a variable array: the n values overwrite the elements from start that
   exist and the rest are appended; start past the end is refused with 580055. */
void OM__access_write_run(const OM__access_s* access, OM_object_s* owner, char* field, int start,
                          int n, const void* values, OM__access_replace_fn_t replace);

/* The reference families' run into an optional array: the holder's values grow, one row at a
   time or by the whole of a fixed first dimension addressed alone, to take the n values from the
   subscripted element (580009 "Attempt to non-incrementally extend optional attribute \"%s\""
   for a start past the next row); returns the element number of the first. */
int OM__access_grow_optional_run(const OM__access_s* access, OM_object_s* holder, int n_subscripts,
                                 const int* subscripts, int n_values);
/* An element write into an optional array that reaches past its holder's length: the holder's
   values are lengthened from length by one growth step. A step that would take them past what an
   element count holds is refused with code (the family's code for a step too far, "Optional
   attribute \"%s\" cannot hold %lld elements") before anything grows. */
void OM__access_grow_holder(const OM__access_s* access, OM_object_s* holder, int64_t length,
                            int64_t step, int code);
/* The reference families' plural writes: 580009 for a negative start or count, or a run past a
   fixed length. */
void OM__access_check_plural_write(const OM__access_s* access, int start, int n);

/* The front of the reference families' replace workers: steps 2 and 3, the subscript count
   (580056 "Bad number of subscripts %d for attribute \"%s\""), only then the family's type
   (580069 "Incorrect replace routine called for attribute \"%s:%s\"") and the shape. */
void OM__access_begin_replace(OM__access_s* access, const OM__access_family_s* family, void* object,
                              int attribute_id, int n_subscripts, const int* subscripts);
/* Their resize: the VLA in the field the subscripts lead to loses n_delete elements from start
   and gains n_add zero ones, released and moved by the acting record's rules, and is stored
   back. Returns the array that holds the result (null when empty). */
OM_variable_object_s* OM__access_replace_in_place(const OM__access_s* access,
                                                  const OM_attribute_s* acting, int n_subscripts,
                                                  const int* subscripts, int start, int n_delete,
                                                  int n_add);

/* The attribute's name for a message, as the name lookup gives it. */
const char* OM__access_name(const OM__access_s* access);

/* Step 9: the holder of the optional attribute of the access on its object's chain; when
   absent, null, or with create a new holder at the head of the chain. */
OM_object_s* OM__access_holder(const OM__access_s* access, bool create);
/* 580152 "Attribute \"%s\" is not present" when the holder is null; else the holder. */
OM_object_s* OM__access_present_holder(const OM__access_s* access, OM_object_s* holder);
/* With checking on, the holder must be of the holder class of the attribute's type and shape
   (OM_check_ptr_class). */
void OM__access_check_holder_class(const OM__access_s* access, OM_object_s* holder);
/* The VLA of the holder's values (null while empty). */
OM_variable_object_s* OM__access_holder_values(OM_object_s* holder);

/* ---- Array shape (the workers of OM_set_array_length and OM_remove_elems) ----

   acting, when not null, is the record whose elements these are for the releases and moves of
   the resize: an optional attribute's own record when its holder's values are resized. */
void OM__set_array_length(void* object, int attribute_id, const OM_attribute_s* acting, int length,
                          int n_subscripts, const int* subscripts);
void OM__remove_elems(void* object, int attribute_id, const OM_attribute_s* acting, int start,
                      int count, int n_subscripts, const int* subscripts);

/* ---- Hooks answered by modules to come ---- */

/* Whether the value (an int for type int, a double for double, a date_s for date, a char for
   char, the characters themselves for string) lies within the bounds of the constrained
   attribute: OM__test_attribute_value unless a test installed a predicate. Returns the
   previous predicate; null restores the default. */
typedef bool (*OM__valid_attribute_value_fn_t)(const OM_attribute_s* attribute, int type,
                                               const void* value);
OM__valid_attribute_value_fn_t OM__set_valid_attribute_value_hook(
    OM__valid_attribute_value_fn_t fn);
bool OM__valid_attribute_value(const OM_attribute_s* attribute, int type, const void* value);

ZR_END_C

#ifdef __cplusplus

#include <cstring>

#include "kelp/error/error.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"

namespace kelp::om {

/* The workers the reference families (pointer and tag) share. Both keep each value whole in a
   field of type Value and differ in their type test and in the store rule every write goes
   through. F gives:
     Value;
     begin(access, object, attribute_id): the records of the access and the family's type test;
     read(): the family record of the reads and of the plural and replace writes;
     store(rule, holding, offset, value): one value into the field at offset of holding by the
       rule of the acting record;
     write_plural_vla(rule, access, field, start, n, values): the plural write into the
       attribute's variable array. */

template <class Value>
Value ref_fetch(const char* p) {
  Value value{};
  std::memcpy(&value, p, sizeof value);
  return value;
}

/* The elements of a reference array and where they start. */
template <class Value>
struct RefElements {
  char* first = nullptr;
  int element = (int)sizeof(Value);
  int fixed = 0;
  int length = 0;
};

template <class Value>
RefElements<Value> ref_elements_of(OM_variable_object_s* vla) {
  RefElements<Value> e;
  if (vla == nullptr) return e;
  OM__ask_vla_layout(vla->isa, &e.fixed, &e.element);
  e.first = (char*)vla + e.fixed;
  e.length = vla->number_of_elements;
  return e;
}

/* While alive, a resize of vla that drops one of the values a SubObject write is about to
   store leaves that part alive for the store (nothing for other attributes). */
class KeepParts {
 public:
  KeepParts(const OM_attribute_s* rule, const OM_variable_object_s* vla, void* const* values,
            int n)
      : active_(vla != nullptr && n > 0 && rule->type == OM_pointer_type &&
                (rule->properties & OM_subobject_property) != 0) {
    if (active_) previous_ = OM__keep_parts(OM__kept_parts_s{vla, values, n});
  }
  KeepParts(const OM_attribute_s*, const OM_variable_object_s*, const unsigned*, int) {}
  ~KeepParts() {
    if (active_) OM__keep_parts(previous_);
  }
  KeepParts(const KeepParts&) = delete;
  KeepParts& operator=(const KeepParts&) = delete;

 private:
  bool active_ = false;
  OM__kept_parts_s previous_{};
};

/* The holder of an optional attribute for a write, made when absent and taken away again
   unless the write keeps it: a refused or failed write leaves the attribute absent. */
class WriteHolder {
 public:
  explicit WriteHolder(const OM__access_s* access)
      : object_(access->object), attribute_id_(access->attribute_id) {
    holder_ = OM__access_holder(access, false);
    if (holder_ == nullptr) {
      holder_ = OM__access_holder(access, true);
      made_ = true;
    }
  }
  ~WriteHolder() {
    if (!made_) return;
    try {
      OM_remove_opt_att(object_, attribute_id_);
    } catch (...) {
      // Failing while another failure unwinds: the first failure is the one to report.
    }
  }
  OM_object_s* get() const { return holder_; }
  void keep() { made_ = false; }
  WriteHolder(const WriteHolder&) = delete;
  WriteHolder& operator=(const WriteHolder&) = delete;

 private:
  OM_object_s* object_;
  int attribute_id_;
  OM_object_s* holder_ = nullptr;
  bool made_ = false;
};

/* The family's type test, then the shared shape checks. */
template <class F>
void ref_check(OM__access_s* a, const OM__access_family_s* family, void* object, int attribute_id,
               OM__access_shape_t shape, int n_subscripts, const int* subscripts) {
  F::begin(a, object, attribute_id);
  OM__access_check_shape(a, family, shape, n_subscripts, subscripts);
}

inline const OM_attribute_s* ref_acting(const OM_attribute_s* override, const OM__access_s& a) {
  return override != nullptr ? override : a.attribute;
}

inline int ref_holder_length(OM_object_s* holder) {
  const OM_variable_object_s* values = OM__access_holder_values(holder);
  return values != nullptr ? values->number_of_elements : 0;
}

template <class F>
void ref_ask_run(const void* object, int attribute_id, int n_values, int n_subscripts,
                 const int* subscripts, typename F::Value* values) {
  using Value = typename F::Value;
  OM__access_s a;
  ref_check<F>(&a, &F::read(), (void*)object, attribute_id, OM__access_element, n_subscripts,
               subscripts);
  OM__access_check_run(&a, n_values, n_subscripts, subscripts, false);
  if (n_values == 0) return;
  if (a.optional) {
    OM_object_s* holder = OM__access_present_holder(&a, OM__access_holder(&a, false));
    const int64_t k = OM__access_flat_index(&a, n_subscripts, subscripts);
    const RefElements<Value> e = ref_elements_of<Value>(OM__access_holder_values(holder));
    if (k + n_values > e.length)
      ERROR_raise(
          ERROR_line, OM__code_subscript_range,
          "Trying to read %u values starting at index %u from attribute \"%s\" of length %u",
          (unsigned)n_values, (unsigned)k, OM__access_name(&a), (unsigned)e.length);
    for (int i = 0; i < n_values; ++i) values[i] = ref_fetch<Value>(e.first + (k + i) * e.element);
    return;
  }
  const char* p = OM__access_walk(&a, n_subscripts, subscripts, nullptr);
  const int stride = a.strides[n_subscripts - 1];
  for (int i = 0; i < n_values; ++i) values[i] = ref_fetch<Value>(p + (int64_t)i * stride);
}

/* A run into a fixed last dimension: p is the row walked to in target, s the first element. */
template <class Value, class Store>
void ref_set_fixed_run(const OM__access_s& a, const OM_attribute_s* rule, OM_object_s* target,
                       char* p, int last, int s, int n_values, const Value* values,
                       const Store& store) {
  const int stride = a.strides[last];
  p += (int64_t)s * stride;
  OM__access_check_fixed_run(&a, target, p, stride, n_values);
  for (int i = 0; i < n_values; ++i)
    store(rule, target, (int)(p - (char*)target) + i * stride, values[i]);
}

template <class F>
void ref_ask_plural(const void* object, int attribute_id, int start, int n,
                    typename F::Value* values) {
  using Value = typename F::Value;
  OM__access_s a;
  ref_check<F>(&a, &F::read(), (void*)object, attribute_id, OM__access_plural, 0, nullptr);
  RefElements<Value> e;
  if (a.optional) {
    OM_object_s* holder = OM__access_present_holder(&a, OM__access_holder(&a, false));
    e = ref_elements_of<Value>(OM__access_holder_values(holder));
  } else if (a.dims[0] > 0) {
    e.first = (char*)a.object + a.attribute->offset;
    e.element = a.strides[0];
    e.length = a.dims[0];
  } else {
    e = ref_elements_of<Value>(OM__access_vla_at((const char*)a.object + a.attribute->offset));
  }
  if (start < 0 || n < 0 || (int64_t)start + n > e.length)
    ERROR_raise(ERROR_line, OM__code_subscript_range,
                "Bad arguments start = %d number = %d length of attribute = %d", start, n,
                e.length);
  for (int i = 0; i < n; ++i)
    values[i] = ref_fetch<Value>(e.first + (int64_t)(start + i) * e.element);
}

template <class F>
void ref_set_plural(void* object, int attribute_id, const OM_attribute_s* override, int start,
                    int n, const typename F::Value* values) {
  OM__access_s a;
  ref_check<F>(&a, &F::read(), object, attribute_id, OM__access_plural, 0, nullptr);
  OM__access_check_plural_write(&a, start, n);
  const int fixed_length = a.dims[0];
  const OM_attribute_s* rule = ref_acting(override, a);
  // Every value is judged before the first change, the holder's making included: a refused
  // write stores nothing.
  F::check(rule, a.object, values, n);
  if (a.optional) {
    WriteHolder made(&a);
    OM_object_s* holder = made.get();
    if (fixed_length > 0 && ref_holder_length(holder) == 0)
      OM__set_array_length(holder, ATT_values, a.attribute, fixed_length, 0, nullptr);
    ref_set_plural<F>(holder, ATT_values, rule, start, n, values);
    made.keep();
    return;
  }
  char* field = (char*)a.object + a.attribute->offset;
  if (fixed_length > 0) {
    for (int i = 0; i < n; ++i)
      F::store(rule, a.object, a.attribute->offset + (start + i) * a.strides[0], values[i]);
    F::settle(rule, a.object, values, n);
    return;
  }
  F::write_plural_vla(rule, a, field, start, n, values);
}

template <class F>
void ref_replace(void* object, int attribute_id, const OM_attribute_s* override, int start,
                 int n_delete, int n_add, const typename F::Value* values, int n_subscripts,
                 const int* subscripts) {
  OM__access_s a;
  OM__access_begin_replace(&a, &F::read(), object, attribute_id, n_subscripts, subscripts);
  const OM_attribute_s* rule = ref_acting(override, a);
  // The values are judged before the resize releases anything: a refused replace changes
  // nothing.
  if (n_add > 0) F::check(rule, a.object, values, n_add);
  if (a.optional) {
    OM_object_s* holder = OM__access_present_holder(&a, OM__access_holder(&a, false));
    ref_replace<F>(holder, ATT_values, rule, start, n_delete, n_add, values, 0, nullptr);
    return;
  }
  // Values that are parts the deleted elements held are stored again, not deleted.
  const OM_variable_object_s* current =
      OM__access_vla_at(OM__access_walk(&a, n_subscripts, subscripts, nullptr));
  const KeepParts keep(rule, current, values, n_add);
  OM_variable_object_s* result =
      OM__access_replace_in_place(&a, rule, n_subscripts, subscripts, start, n_delete, n_add);
  if (result == nullptr) return;
  const RefElements<typename F::Value> e = ref_elements_of<typename F::Value>(result);
  for (int i = 0; i < n_add; ++i)
    F::store(rule, (OM_object_s*)result, e.fixed + (start + i) * e.element, values[i]);
  F::settle(rule, (OM_object_s*)result, values, n_add);
}

}  // namespace kelp::om

#endif

#endif
