// The pointer family of typed access. It shares the checks of every family and differs in the
// store: each value goes through the store rule, so that subobject owners, back pointers and
// stub references follow every write, also of elements made or dropped by a resize.

#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_access_hooks.h"
#include "kelp/om/access/om_access_private.h"
#include "kelp/om/access/om_pointer_private.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/heap/om_delete_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"

namespace {

bool pointer_type(int type) { return type == OM_pointer_type || type == OM_u_pointer_type; }

// The type test names "class:attribute" in every form, the shape tests only in the writes; the
// type test is made here and the shared checks are asked without one.
const OM__access_family_s kRead = {OM__code_not_pointer, nullptr, pointer_type, false,
                                   "num_subscripts %d is too big"};
const OM__access_family_s kWrite = {OM__code_not_pointer, nullptr, pointer_type, true,
                                    "num_subscripts %d is too big"};

void* fetch(const char* p) { return kelp::om::ref_fetch<void*>(p); }

using Elements = kelp::om::RefElements<void*>;

Elements elements_of(OM_variable_object_s* vla) { return kelp::om::ref_elements_of<void*>(vla); }

struct Pointers {
  using Value = void*;

  static const OM__access_family_s& read() { return kRead; }

  static void begin(OM__access_s* a, void* object, int attribute_id) {
    OM__access_begin(a, nullptr, object, attribute_id, true);
    if (!pointer_type(a->attribute->type))
      ERROR_raise(ERROR_line, OM__code_not_pointer, "Attribute \"%s:%s\" is not of pointer type",
                  OM__class_name(a->klass), OM__access_name(a));
  }

  static void store(const OM_attribute_s* rule, OM_object_s* holding, int offset, void* value) {
    OM__store_pointer(holding, offset, rule, value, true);
  }

  static void check(const OM_attribute_s* rule, const OM_object_s* object, void* const* values,
                    int n) {
    OM__check_pointer_stores(object, rule, values, n);
  }

  static void settle(const OM_attribute_s* rule, OM_object_s* holding, void* const* values,
                     int n) {
    OM__settle_part_owners(holding, rule, values, n);
  }

  static void write_plural_vla(const OM_attribute_s* rule, const OM__access_s& a, char* field,
                               int start, int n, void* const* values) {
    OM_variable_object_s* vla = OM__access_vla_at(field);
    const int length = vla != nullptr ? vla->number_of_elements : 0;
    OM_variable_object_s* result = vla;
    if ((int64_t)length < (int64_t)start + n) {
      // The elements from start are released and n fresh ones take their place; a start beyond
      // the end is refused by the resize. The parts the write puts back are kept through it,
      // not deleted and then stored as freed blocks.
      const kelp::om::KeepParts keep(rule, vla, values, n);
      result = OM__adjust_vla(rule, OM__ask_vla_class_of_attribute(a.attribute), vla, start,
                              length - start, n);
      if (result != vla) OM__store_vla(a.object, (OM_variable_object_s**)field, result);
    }
    const Elements e = elements_of(result);
    for (int i = 0; i < n; ++i)
      store(rule, (OM_object_s*)result, e.fixed + (start + i) * e.element, values[i]);
    settle(rule, (OM_object_s*)result, values, n);
  }
};

// ---- Simple forms ----

void* set_simple(void* object, int attribute_id, void* value, bool keep_back_pointers) {
  OM__access_s a;
  kelp::om::ref_check<Pointers>(&a, &kWrite, object, attribute_id, OM__access_simple, 0, nullptr);
  if (a.optional) {
    // Judged before the holder is made: a refused store leaves the attribute absent.
    OM__check_pointer_store(a.object, a.attribute, value);
    // The holder's value keeps the properties of the attribute it belongs to.
    auto* holder = (OM_opt_att_value_s*)OM__access_holder(&a, true);
    OM__store_pointer((OM_object_s*)holder, OM__opt_att_value_offset(holder), a.attribute, value,
                      keep_back_pointers);
    return value;
  }
  OM__store_pointer(a.object, a.attribute->offset, a.attribute, value, keep_back_pointers);
  return value;
}

// ---- Element and run forms ----

void set_run(void* object, int attribute_id, const OM_attribute_s* override, int n_values,
             void* const* values, int n_subscripts, const int* subscripts) {
  OM__access_s a;
  kelp::om::ref_check<Pointers>(&a, &kWrite, object, attribute_id, OM__access_element, n_subscripts,
                                subscripts);
  OM__access_check_run(&a, n_values, n_subscripts, subscripts, true);
  if (n_values == 0) return;
  const OM_attribute_s* rule = kelp::om::ref_acting(override, a);
  // Every value is judged before the first change: a refused run stores nothing.
  OM__check_pointer_stores(a.object, rule, values, n_values);
  if (a.optional) {
    kelp::om::WriteHolder made(&a);
    const int first =
        OM__access_grow_optional_run(&a, made.get(), n_subscripts, subscripts, n_values);
    set_run(made.get(), ATT_values, rule, n_values, values, 1, &first);
    made.keep();
    return;
  }
  const int last = n_subscripts - 1;
  OM_object_s* target = nullptr;
  char* p = OM__access_walk(&a, last, subscripts, &target);
  if (a.dims[last] > 0) {
    kelp::om::ref_set_fixed_run(a, rule, target, p, last, subscripts[last], n_values, values,
                                Pointers::store);
    Pointers::settle(rule, target, values, n_values);
    return;
  }
  auto** field = (OM_variable_object_s**)p;
  OM_variable_object_s* vla = OM__access_vla_at(p);
  const int length = vla != nullptr ? vla->number_of_elements : 0;
  const int s = subscripts[last];
  if (s < length && n_values == 1) {
    // Overwritten in place: an owned subobject there is only unlinked.
    const Elements e = elements_of(vla);
    OM__store_pointer((OM_object_s*)vla, e.fixed + s * e.element, rule, values[0], true);
    return;
  }
  // Removed elements are released by the resize: owned subobjects there are deleted, except
  // those the run stores again.
  OM_variable_object_s* result = nullptr;
  {
    const kelp::om::KeepParts keep(rule, vla, values, n_values);
    result = OM__adjust_vla(rule, OM__ask_vla_class_of_attribute(a.attribute), vla, s,
                            s < length ? n_values : 0, n_values);
  }
  if (result != vla) OM__store_vla(target, field, result);
  const Elements e = elements_of(result);
  for (int i = 0; i < n_values; ++i)
    OM__store_pointer((OM_object_s*)result, e.fixed + (s + i) * e.element, rule, values[i], true);
  Pointers::settle(rule, (OM_object_s*)result, values, n_values);
}

// The field a simple pointer attribute is stored in: in the object, or in its holder.
struct SimpleField {
  OM_object_s* holding = nullptr;
  int offset = 0;
  const OM_attribute_s* attribute = nullptr;
};

SimpleField simple_field(void* object, int attribute_id, bool create) {
  OM__access_s a;
  kelp::om::ref_check<Pointers>(&a, &kWrite, object, attribute_id, OM__access_simple, 0, nullptr);
  SimpleField f;
  f.attribute = a.attribute;
  if (a.optional) {
    auto* holder = (OM_opt_att_value_s*)OM__access_holder(&a, create);
    if (holder == nullptr) return f;
    f.holding = (OM_object_s*)holder;
    f.offset = OM__opt_att_value_offset(holder);
    return f;
  }
  f.holding = a.object;
  f.offset = a.attribute->offset;
  return f;
}

// A transient block of n pointers, given back however the caller ends.
class PointerBuffer {
 public:
  explicit PointerBuffer(int n) {
    if (n > 0) {
      data_ = (void**)SM_calloc((size_t)n, sizeof(void*));
      if (data_ == nullptr)
        ERROR_raise(ERROR_line, OM__code_out_of_space, "OM out of space trying to allocate %zu",
                    (size_t)n * sizeof(void*));
    }
  }
  ~PointerBuffer() { SM_free(data_); }
  PointerBuffer(const PointerBuffer&) = delete;
  PointerBuffer& operator=(const PointerBuffer&) = delete;
  void** data() { return data_; }

 private:
  void** data_ = nullptr;
};

}  // namespace

// ---- Simple forms ----

void* OM_ask_pointer(const void* object, int attribute_id) {
  OM__access_s a;
  kelp::om::ref_check<Pointers>(&a, &kRead, (void*)object, attribute_id, OM__access_simple, 0,
                                nullptr);
  if (a.optional) {
    OM_object_s* holder = OM__access_present_holder(&a, OM__access_holder(&a, false));
    if (MACH__checking_level > 0)
      OM_check_ptr_class(ERROR_line, holder,
                         a.attribute->type == OM_pointer_type ? OM_opt_pointer_value_c
                                                              : OM_opt_untyped_ptr_value_c);
    return fetch((const char*)holder + OM__opt_att_value_offset((OM_opt_att_value_s*)holder));
  }
  return fetch((const char*)a.object + a.attribute->offset);
}

void* OM_set_pointer(void* object, int attribute_id, void* value) {
  return set_simple(object, attribute_id, value, true);
}

void* OM__set_pointer_no_bpm(void* object, int attribute_id, void* value) {
  return set_simple(object, attribute_id, value, false);
}

// ---- Element and run forms ----

void OM__ask_pointer_elems(const void* object, int attribute_id, int n_values, int n_subscripts,
                           const int* subscripts, void** values) {
  kelp::om::ref_ask_run<Pointers>(object, attribute_id, n_values, n_subscripts, subscripts, values);
}

void* OM_ask_pointer_elem(const void* object, int attribute_id, int n_subscripts,
                          const int* subscripts) {
  void* value = nullptr;
  kelp::om::ref_ask_run<Pointers>(object, attribute_id, 1, n_subscripts, subscripts, &value);
  return value;
}

void* OM_vask_pointer_elem(const void* object, int attribute_id, int n_subscripts, ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  OM__access_va_subscripts(&kRead, n_subscripts, args, subscripts);
  va_end(args);
  return OM_ask_pointer_elem(object, attribute_id, n_subscripts, subscripts);
}

void OM__set_pointer_elems(void* object, int attribute_id, const OM_attribute_s* attribute,
                           int n_values, void* const* values, int n_subscripts,
                           const int* subscripts) {
  set_run(object, attribute_id, attribute, n_values, values, n_subscripts, subscripts);
}

void* OM_set_pointer_elem(void* object, int attribute_id, void* value, int n_subscripts,
                          const int* subscripts) {
  set_run(object, attribute_id, nullptr, 1, &value, n_subscripts, subscripts);
  return value;
}

void* OM_vset_pointer_elem(void* object, int attribute_id, void* value, int n_subscripts, ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  OM__access_va_subscripts(&kWrite, n_subscripts, args, subscripts);
  va_end(args);
  return OM_set_pointer_elem(object, attribute_id, value, n_subscripts, subscripts);
}

// ---- Plural forms ----

void OM_ask_pointers(const void* object, int attribute_id, int start, int n, void** values) {
  kelp::om::ref_ask_plural<Pointers>(object, attribute_id, start, n, values);
}

void OM_set_pointers(void* object, int attribute_id, int start, int n, void* const* values) {
  kelp::om::ref_set_plural<Pointers>(object, attribute_id, nullptr, start, n, values);
}

void OM__set_pointers(void* object, int attribute_id, int start, int n, void* const* values) {
  kelp::om::ref_set_plural<Pointers>(object, attribute_id, nullptr, start, n, values);
}

// ---- Replace forms ----

void OM_replace_pointer_elems(void* object, int attribute_id, int start, int n_delete, int n_add,
                              void* const* values, int n_subscripts, const int* subscripts) {
  kelp::om::ref_replace<Pointers>(object, attribute_id, nullptr, start, n_delete, n_add, values,
                                  n_subscripts, subscripts);
}

void OM_vreplace_pointer_elems(void* object, int attribute_id, int start, int n_delete, int n_add,
                               void* const* values, int n_subscripts, ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  OM__access_va_subscripts(&kRead, n_subscripts, args, subscripts);
  va_end(args);
  OM_replace_pointer_elems(object, attribute_id, start, n_delete, n_add, values, n_subscripts,
                           subscripts);
}

// ---- Unloaded pointers ----

OM_stub_s* OM_set_unloaded_pointer(void* object, int attribute_id, OM_stub_s* stub,
                                   uint32_t version) {
  // Refused before a holder is made for it: a refused store leaves the attribute absent.
  SimpleField f = simple_field(object, attribute_id, false);
  if (f.holding == nullptr) {
    if (stub != nullptr && !OM__is_stub(stub))
      ERROR_internal(ERROR_line, "set_unloaded_pointer called with loaded object &%p",
                     (void*)stub);
    f = simple_field(object, attribute_id, true);
  }
  OM__store_unloaded_pointer(f.holding, f.attribute, f.offset, stub, version, nullptr);
  return stub;
}

// ---- Deleting what attributes refer to ----

void OM_delete_referenced_object(void* object, int attribute_id) {
  OM__access_s a;
  OM__access_begin(&a, nullptr, object, attribute_id, true);
  if (a.attribute->type == OM_tag_type) {
    const unsigned tag = OM_ask_tag(object, attribute_id);
    if (MACH__checking_level > 0) OM_check_tag_class(ERROR_line, tag, OM_object_c);
    OM_set_tag(object, attribute_id, 0);
    // A tag that leads nowhere (allowed by the resolve-to-null switch) has nothing to delete.
    OM_delete_object(tag != 0 && tag != OM_ask_tombstone_tag() ? TAG_ask_pointer_of_tag(tag)
                                                               : nullptr);
    return;
  }
  if (a.attribute->type != OM_pointer_type)
    ERROR_raise(ERROR_line, OM__code_not_pointer,
                "Attribute \"%s:%s\" is not of pointer or tag type", OM__class_name(a.klass),
                OM__access_name(&a));
  void* referenced = OM_ask_pointer(object, attribute_id);
  OM_set_pointer(object, attribute_id, nullptr);
  OM_delete_object(referenced);
}

void OM_delete_referenced_subobject(void* object, int attribute_id) {
  OM__access_s a;
  OM__access_begin(&a, nullptr, object, attribute_id, true);
  if (a.attribute->type != OM_pointer_type)
    ERROR_raise(ERROR_line, OM__code_not_pointer, "Attribute \"%s:%s\" is not of pointer type",
                OM__class_name(a.klass), OM__access_name(&a));
  const SimpleField f = simple_field(object, attribute_id, false);
  if (f.holding == nullptr) return;
  void* referenced = fetch((const char*)f.holding + f.offset);
  if (referenced != nullptr) OM__delete_owned_subobject(referenced);
  // The field of a deleted subobject is cleared as it stands: its owner link and references
  // went with the deletion.
  OM__log_if_unlogged(f.holding);
  void* null_value = nullptr;
  std::memcpy((char*)f.holding + f.offset, &null_value, sizeof null_value);
}

void OM_delete_referenced_objects(void* object, int attribute_id, int start, int n) {
  if (n <= 0) {
    OM_ask_pointers(object, attribute_id, start, n, nullptr);
    return;
  }
  PointerBuffer referenced(n);
  PointerBuffer nulls(n);
  OM_ask_pointers(object, attribute_id, start, n, referenced.data());
  OM_set_pointers(object, attribute_id, start, n, nulls.data());
  for (int i = 0; i < n; ++i) OM_delete_object(referenced.data()[i]);
}
