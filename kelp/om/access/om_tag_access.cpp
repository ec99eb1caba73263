// The tag family of typed access. It shares the checks of every family and differs in the store:
// each tag goes through the store rule, so that back pointers and stub references follow every
// write, also of elements made or dropped by a resize. Tags stay 32-bit values in every field.

#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_access_hooks.h"
#include "kelp/om/access/om_access_private.h"
#include "kelp/om/access/om_pointer_private.h"
#include "kelp/om/access/om_tag_access.h"
#include "kelp/om/access/om_tag_access_private.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/heap/om_delete_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/refs/om_stub.h"
#include "kelp/om/refs/om_stub_private.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"

namespace {

// Decided for the process: a tag that leads to no object is refused until a host allows it.
bool allow_null_tags = false;

bool tag_type(int type) { return type == OM_tag_type; }

// The type test names "class:attribute" in every form, the shape tests only in the writes; the
// type test is made here and the shared checks are asked without one.
const OM__access_family_s kRead = {OM__code_not_tag, nullptr, tag_type, false,
                                   "num_subscripts %d is too big"};
const OM__access_family_s kWrite = {OM__code_not_tag, nullptr, tag_type, true,
                                    "num_subscripts %d is too big"};

static_assert(sizeof(unsigned) == sizeof(uint32_t));

unsigned fetch(const char* p) { return kelp::om::ref_fetch<unsigned>(p); }

const char* class_label(const void* object) {
  const OM_class_s* klass = OM__live_class(((const OM_object_s*)object)->isa);
  return klass != nullptr ? OM__class_name(klass) : "?";
}

// ---- The store rules ----

OM_object_s* object_of(unsigned tag) { return (OM_object_s*)TAG_ask_pointer_of_tag(tag); }

// Whether the class is one the attribute allows (any, when it names none).
bool allowed_class(const OM_attribute_s* attribute, int class_id) {
  const OM_pointer_vla_s* classes = attribute->pointer_classes;
  if (classes == nullptr || classes->number_of_elements == 0) return true;
  for (int i = 0; i < classes->number_of_elements; ++i) {
    const auto* allowed = (const OM_class_s*)classes->values[i];
    if (allowed != nullptr && OM_valid_class_id(class_id) && OM_is_subclass(class_id, allowed->id))
      return true;
  }
  return false;
}

// With checking on: the new tag's object must be of a class the attribute allows; a stub is
// judged by the class of the object it stands for, an unknown class passing.
void check_class(const OM_attribute_s* attribute, const OM_object_s* object, unsigned tag,
                 const OM_object_s* target) {
  if (MACH__checking_level <= 0 || target == nullptr) return;
  int tested = target->isa;
  if (allowed_class(attribute, tested)) return;
  if (OM_is_stub(target)) {
    tested = OM_ask_stub_object_class((const OM_stub_s*)target);
    if (tested == -1 || allowed_class(attribute, tested)) return;
  }
  ERROR_internal(ERROR_line,
                 "Setting tag attribute \"%s\" of object &%p of class \"%s\" to tag (%u) of "
                 "invalid class \"%s\"",
                 OM__attribute_label(attribute), (const void*)object, class_label(object), tag,
                 OM_ask_class_name(tested));
}

bool names_an_object(unsigned tag) { return tag != 0 && tag != OM_ask_tombstone_tag(); }

void set_field(OM_object_s* object, int offset, unsigned tag) {
  OM__log_if_unlogged(object);
  const uint32_t value = tag;
  std::memcpy((char*)object + offset, &value, sizeof value);
}

}  // namespace

namespace {

// The refusals of a new tag, alone; the object it leads to (null for none).
OM_object_s* check_new_tag(const OM_attribute_s* attribute, const OM_object_s* object,
                           unsigned tag) {
  if (!names_an_object(tag)) return nullptr;
  OM_object_s* target = object_of(tag);
  check_class(attribute, object, tag, target);
  if (target == nullptr && !allow_null_tags)
    ERROR_internal(ERROR_line,
                   "new tag value %u for attribute \"%s\" in object &%p resolves to NULL", tag,
                   OM__attribute_label(attribute), (const void*)object);
  if (OM_is_stub(target)) ERROR_internal(ERROR_line, "creating ref to stub");
  return target;
}

// The refusal of a new unloaded tag, alone; the stub it leads to (null for none).
OM_object_s* check_new_unloaded_tag(unsigned tag) {
  OM_object_s* stub = tag != 0 ? object_of(tag) : nullptr;
  if (tag != 0 && !OM_is_stub(stub))
    ERROR_internal(ERROR_line, "set_unloaded_tag called with loaded object %u", tag);
  return stub;
}

}  // namespace

void OM__store_tag(const OM_attribute_s* attribute, OM_object_s* object, int offset, unsigned tag) {
  const unsigned old = fetch((const char*)object + offset);
  if (old == tag) return;
  const bool two_way = (attribute->properties & OM_two_way_property) != 0;
  // Every refusal comes first, so that a refused store leaves the field, its back pointers and
  // its stub reference as they were.
  OM_object_s* target = check_new_tag(attribute, object, tag);
  OM_object_s* previous = nullptr;
  if (names_an_object(old)) {
    previous = object_of(old);
    if (previous == nullptr && !allow_null_tags)
      ERROR_internal(ERROR_line,
                     "old tag value %u for attribute \"%s\" in object &%p resolves to NULL", old,
                     OM__attribute_label(attribute), (void*)object);
  }
  OM_object_s* owner = two_way ? OM__back_pointer_owner(object) : nullptr;
  if (previous != nullptr) {
    if (two_way) BPM__remove_reference(owner, previous, attribute);
    if (OM_is_stub(previous)) OM__delete_stub_reference_from((OM_stub_s*)previous, object, offset);
  }
  if (target != nullptr && two_way) BPM__add_reference(owner, target, attribute);
  set_field(object, offset, tag);
}

void OM__store_unloaded_tag(OM_object_s* object, const OM_attribute_s* attribute, int offset,
                            unsigned tag, uint32_t version, OM_file_history_s* file_history) {
  const unsigned old = fetch((const char*)object + offset);
  if (old == tag) {
    // The same stub again keeps its reference, which takes this store's version and history.
    OM_object_s* same = tag != 0 ? object_of(tag) : nullptr;
    OM_stub_reference_s* reference =
        OM_is_stub(same) ? OM__ask_stub_reference((OM_stub_s*)same, object, offset) : nullptr;
    if (reference != nullptr) OM__renew_stub_reference(reference, version, file_history);
    return;
  }
  // Refused before the old tag is dropped, so that a refused store changes nothing.
  OM_object_s* stub = check_new_unloaded_tag(tag);
  const bool two_way = (attribute->properties & OM_two_way_property) != 0;
  OM_object_s* owner = two_way ? OM__back_pointer_owner(object) : nullptr;
  OM_object_s* previous = names_an_object(old) ? object_of(old) : nullptr;
  if (previous != nullptr) {
    if (two_way) BPM__remove_reference(owner, previous, attribute);
    if (OM_is_stub(previous)) OM__delete_stub_reference_from((OM_stub_s*)previous, object, offset);
  }
  if (stub != nullptr) {
    OM__create_stub_reference(object, offset, (OM_stub_s*)stub, version, attribute, file_history,
                              false);
    if (two_way) BPM__add_reference(owner, stub, attribute);
  }
  set_field(object, offset, tag);
}

void OM_set_allow_tags_to_resolve_to_null(bool allow) { allow_null_tags = allow; }

bool OM_ask_allow_tags_to_resolve_to_null(void) { return allow_null_tags; }

namespace {

// One store, loaded or unloaded.
struct Store {
  bool unloaded = false;
  uint32_t version = 0;

  void operator()(const OM_attribute_s* attribute, OM_object_s* object, int offset,
                  unsigned tag) const {
    if (unloaded) {
      OM__store_unloaded_tag(object, attribute, offset, tag, version, nullptr);
    } else {
      OM__store_tag(attribute, object, offset, tag);
    }
  }

  // Every tag of a write is judged before its first change: a refused write stores nothing.
  void check(const OM_attribute_s* attribute, const OM_object_s* object, const unsigned* tags,
             int n) const {
    for (int i = 0; i < n; ++i) {
      if (unloaded) {
        check_new_unloaded_tag(tags[i]);
      } else {
        check_new_tag(attribute, object, tags[i]);
      }
    }
  }
};

using Elements = kelp::om::RefElements<unsigned>;

Elements elements_of(OM_variable_object_s* vla) { return kelp::om::ref_elements_of<unsigned>(vla); }

// Writes n tags from element start of the array in field (start at most its length): the
// elements that exist are written over in place, each through the store rule with the tag it
// holds, and the rest appended. Writing an element the tag it holds so changes nothing, where
// releasing it first would drop its stub reference, and an inter-file stub left without
// references goes with its tag.
void write_into_vla(const OM_attribute_s* rule, const OM_attribute_s* attribute, OM_object_s* owner,
                    OM_variable_object_s** field, int start, int n, const unsigned* values,
                    const Store& store) {
  OM_variable_object_s* vla = OM__access_vla_at((const char*)field);
  const int length = vla != nullptr ? vla->number_of_elements : 0;
  const int in_place = start < length ? (n < length - start ? n : length - start) : 0;
  OM_variable_object_s* result = vla;
  if (in_place < n) {
    // A start beyond the end is refused by the resize, before any change.
    result = OM__adjust_vla(rule, OM__ask_vla_class_of_attribute(attribute), vla, start + in_place,
                            0, n - in_place);
    if (result != vla) OM__store_vla(owner, field, result);
  }
  const Elements e = elements_of(result);
  for (int i = 0; i < n; ++i)
    store(rule, (OM_object_s*)result, e.fixed + (start + i) * e.element, values[i]);
}

struct Tags {
  using Value = unsigned;

  static const OM__access_family_s& read() { return kRead; }

  static void begin(OM__access_s* a, void* object, int attribute_id) {
    OM__access_begin(a, nullptr, object, attribute_id, true);
    if (!tag_type(a->attribute->type))
      ERROR_raise(ERROR_line, OM__code_not_tag, "Attribute \"%s:%s\" is not of tag type",
                  OM__class_name(a->klass), OM__access_name(a));
    // A subscript beyond a variable dimension names the class with the attribute.
    a->class_in_variable_ranges = true;
  }

  static void store(const OM_attribute_s* rule, OM_object_s* holding, int offset, unsigned tag) {
    OM__store_tag(rule, holding, offset, tag);
  }

  static void check(const OM_attribute_s* rule, const OM_object_s* object, const unsigned* tags,
                    int n) {
    Store{}.check(rule, object, tags, n);
  }

  static void settle(const OM_attribute_s*, OM_object_s*, const unsigned*, int) {}

  static void write_plural_vla(const OM_attribute_s* rule, const OM__access_s& a, char* field,
                               int start, int n, const unsigned* values) {
    write_into_vla(rule, a.attribute, a.object, (OM_variable_object_s**)field, start, n, values,
                   Store{});
  }
};

// ---- Simple forms ----

unsigned set_simple(void* object, int attribute_id, unsigned tag, const Store& store) {
  OM__access_s a;
  kelp::om::ref_check<Tags>(&a, &kWrite, object, attribute_id, OM__access_simple, 0, nullptr);
  if (a.optional) {
    // Judged before the holder is made: a refused store leaves the attribute absent.
    store.check(a.attribute, a.object, &tag, 1);
    // The holder's value keeps the properties of the attribute it belongs to.
    auto* holder = (OM_opt_att_value_s*)OM__access_holder(&a, true);
    store(a.attribute, (OM_object_s*)holder, OM__opt_att_value_offset(holder), tag);
    return tag;
  }
  store(a.attribute, a.object, a.attribute->offset, tag);
  return tag;
}

// ---- Element and run forms ----

void set_run(void* object, int attribute_id, const OM_attribute_s* override, int n_values,
             const unsigned* values, int n_subscripts, const int* subscripts, const Store& store) {
  OM__access_s a;
  kelp::om::ref_check<Tags>(&a, &kWrite, object, attribute_id, OM__access_element, n_subscripts,
                            subscripts);
  OM__access_check_run(&a, n_values, n_subscripts, subscripts, true);
  if (n_values == 0) return;
  const OM_attribute_s* rule = kelp::om::ref_acting(override, a);
  store.check(rule, a.object, values, n_values);
  if (a.optional) {
    kelp::om::WriteHolder made(&a);
    const int first =
        OM__access_grow_optional_run(&a, made.get(), n_subscripts, subscripts, n_values);
    set_run(made.get(), ATT_values, rule, n_values, values, 1, &first, store);
    made.keep();
    return;
  }
  const int last = n_subscripts - 1;
  OM_object_s* target = nullptr;
  char* p = OM__access_walk(&a, last, subscripts, &target);
  if (a.dims[last] > 0) {
    kelp::om::ref_set_fixed_run(a, rule, target, p, last, subscripts[last], n_values, values,
                                store);
    return;
  }
  // A run that starts inside the array stays inside it, as in every family; one from the end
  // appends.
  const OM_variable_object_s* vla = OM__access_vla_at(p);
  const int length = vla != nullptr ? vla->number_of_elements : 0;
  const int s = subscripts[last];
  if (s < length && (int64_t)s + n_values > length)
    ERROR_raise(ERROR_line, OM__code_bad_vla_args,
                "Bad args to OM__adjust_vla: start %d nadd %d ndel %d length %d", s, n_values,
                n_values, length);
  write_into_vla(rule, a.attribute, target, (OM_variable_object_s**)p, s, n_values, values, store);
}

}  // namespace

// ---- Simple forms ----

unsigned OM_ask_tag(const void* object, int attribute_id) {
  OM__access_s a;
  kelp::om::ref_check<Tags>(&a, &kRead, (void*)object, attribute_id, OM__access_simple, 0, nullptr);
  if (a.optional) {
    OM_object_s* holder = OM__access_present_holder(&a, OM__access_holder(&a, false));
    if (MACH__checking_level > 0) OM_check_ptr_class(ERROR_line, holder, OM_opt_tag_value_c);
    return fetch((const char*)holder + OM__opt_att_value_offset((OM_opt_att_value_s*)holder));
  }
  return fetch((const char*)a.object + a.attribute->offset);
}

unsigned OM_set_tag(void* object, int attribute_id, unsigned tag) {
  return set_simple(object, attribute_id, tag, Store{});
}

unsigned OM_set_unloaded_tag(void* object, int attribute_id, unsigned tag, uint32_t version) {
  return set_simple(object, attribute_id, tag, Store{true, version});
}

// ---- Element and run forms ----

void OM__ask_tag_elems(const void* object, int attribute_id, int n_values, int n_subscripts,
                       const int* subscripts, unsigned* values) {
  kelp::om::ref_ask_run<Tags>(object, attribute_id, n_values, n_subscripts, subscripts, values);
}

unsigned OM_ask_tag_elem(const void* object, int attribute_id, int n_subscripts,
                         const int* subscripts) {
  unsigned value = 0;
  kelp::om::ref_ask_run<Tags>(object, attribute_id, 1, n_subscripts, subscripts, &value);
  return value;
}

unsigned OM_vask_tag_elem(const void* object, int attribute_id, int n_subscripts, ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  OM__access_va_subscripts(&kRead, n_subscripts, args, subscripts);
  va_end(args);
  return OM_ask_tag_elem(object, attribute_id, n_subscripts, subscripts);
}

void OM__set_tag_elems(void* object, int attribute_id, const OM_attribute_s* attribute,
                       int n_values, const unsigned* values, int n_subscripts,
                       const int* subscripts, bool unloaded, uint32_t version) {
  set_run(object, attribute_id, attribute, n_values, values, n_subscripts, subscripts,
          Store{unloaded, version});
}

unsigned OM_set_tag_elem(void* object, int attribute_id, unsigned tag, int n_subscripts,
                         const int* subscripts) {
  set_run(object, attribute_id, nullptr, 1, &tag, n_subscripts, subscripts, Store{});
  return tag;
}

unsigned OM_vset_tag_elem(void* object, int attribute_id, unsigned tag, int n_subscripts, ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  OM__access_va_subscripts(&kWrite, n_subscripts, args, subscripts);
  va_end(args);
  return OM_set_tag_elem(object, attribute_id, tag, n_subscripts, subscripts);
}

unsigned OM_set_unloaded_tag_elem(void* object, int attribute_id, unsigned tag, int n_subscripts,
                                  const int* subscripts, uint32_t version) {
  set_run(object, attribute_id, nullptr, 1, &tag, n_subscripts, subscripts, Store{true, version});
  return tag;
}

// ---- Plural forms ----

void OM_ask_tags(const void* object, int attribute_id, int start, int n, unsigned* values) {
  kelp::om::ref_ask_plural<Tags>(object, attribute_id, start, n, values);
}

void OM_set_tags(void* object, int attribute_id, int start, int n, const unsigned* values) {
  kelp::om::ref_set_plural<Tags>(object, attribute_id, nullptr, start, n, values);
}

// ---- Replace forms ----

void OM_replace_tag_elems(void* object, int attribute_id, int start, int n_delete, int n_add,
                          const unsigned* values, int n_subscripts, const int* subscripts) {
  kelp::om::ref_replace<Tags>(object, attribute_id, nullptr, start, n_delete, n_add, values,
                              n_subscripts, subscripts);
}

void OM_vreplace_tag_elems(void* object, int attribute_id, int start, int n_delete, int n_add,
                           const unsigned* values, int n_subscripts, ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  OM__access_va_subscripts(&kRead, n_subscripts, args, subscripts);
  va_end(args);
  OM_replace_tag_elems(object, attribute_id, start, n_delete, n_add, values, n_subscripts,
                       subscripts);
}
