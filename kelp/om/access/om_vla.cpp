// Variable-length arrays: the array classes and the class of each attribute type, creation,
// storing into a field, and the insert-and-delete core every typed family resizes through.

#include <climits>
#include <cstddef>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/heap/om_leak_track_private.h"
#include "kelp/om/access/om_access_hooks.h"
#include "kelp/om/heap/om_delete_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/sets/om_set_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/tag/tag.h"

namespace {

constexpr int kNumberOfTypes = 20;

// Class ids by attribute type; -1 until the meta schema fills the table.
int vla_class_of_type[kNumberOfTypes] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                         -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

// The two arrays resized most recently. Compared by identity only, never dereferenced: one
// resized again while it is still "last" goes to power-of-two capacity, and two resized by
// turns go to chunks of 64.
const void* last_resized = nullptr;
const void* previous_resized = nullptr;

inline char* bytes(void* p) { return (char*)p; }

struct Layout {
  int fixed;
  int element;
};

#define OM__LAYOUT(TYPE) \
  Layout { (int)offsetof(TYPE, values), (int)sizeof(((TYPE*)nullptr)->values[0]) }

// The layout of the array classes from their C structures, so that arrays can be made while the
// meta schema builds, before their class records are laid out.
bool known_layout(int id, Layout* layout) {
  if (id <= 0) return false;
  const struct {
    int id;
    Layout layout;
  } rows[] = {
      {OM_pointer_vla_c, OM__LAYOUT(OM_pointer_vla_s)},
      {OM_tag_vla_c, OM__LAYOUT(OM_tag_vla_s)},
      {OM_link_set_vla_c, OM__LAYOUT(OM_link_set_vla_s)},
      {OM_int_vla_c, OM__LAYOUT(OM_int_vla_s)},
      {OM_short_vla_c, OM__LAYOUT(OM_short_vla_s)},
      {OM_byte_vla_c, OM__LAYOUT(OM_byte_vla_s)},
      {OM_double_vla_c, OM__LAYOUT(OM_double_vla_s)},
      {OM_float_vla_c, OM__LAYOUT(OM_float_vla_s)},
      {OM_logical_vla_c, OM__LAYOUT(OM_logical_vla_s)},
      {OM_char_vla_c, OM__LAYOUT(OM_char_vla_s)},
      {OM_date_vla_c, OM__LAYOUT(OM_date_vla_s)},
      {OM_string_vla_c, OM__LAYOUT(OM_string_vla_s)},
      {OM_utf8_string_vla_c, OM__LAYOUT(OM_utf8_string_vla_s)},
      {OM_function_vla_c, OM__LAYOUT(OM_function_vla_s)},
      {OM_untyped_pointer_vla_c, OM__LAYOUT(OM_untyped_pointer_vla_s)},
      {OM_ki_tag_vla_c, OM__LAYOUT(OM_ki_tag_vla_s)},
      {OM_attribute_data_c, OM__LAYOUT(OM_attribute_data_s)},
      {OM_attribute_level_index_c, OM__LAYOUT(OM_attribute_level_index_s)},
  };
  for (const auto& row : rows) {
    if (row.id == id) {
      *layout = row.layout;
      return true;
    }
  }
  return false;
}
#undef OM__LAYOUT

const char* class_label(int class_id) {
  const OM_class_s* klass = OM__live_class(class_id);
  return klass != nullptr ? OM__class_name(klass) : "an unknown class";
}

Layout layout_of(int class_id) {
  Layout layout{};
  if (!OM__ask_vla_layout(class_id, &layout.fixed, &layout.element))
    ERROR_raise(ERROR_line, OM__code_vla_impossible,
                "An attempt was made to make a VLA of class %d (%s), for which this is impossible",
                class_id, class_label(class_id));
  return layout;
}

bool is_reference_vla(int class_id) {
  if (class_id <= 0) return false;
  if (class_id == OM_reference_vla_c || class_id == OM_pointer_vla_c ||
      class_id == OM_tag_vla_c || class_id == OM_link_set_vla_c)
    return true;
  // Array classes of other schemas that derive from the reference array.
  int depth = 0;
  for (const OM_class_s* k = OM__live_class(class_id); k != nullptr;
       k = k->superclass_links != nullptr ? k->superclass_links->superclass : nullptr) {
    if (k->id == OM_reference_vla_c) return true;
    if (++depth > OM_number_of_classes) break;
  }
  return false;
}

// Sizes are computed in 64 bits: counts come from files, and a sum that wrapped would hand out
// a small block.
int64_t byte_size(const Layout& layout, int64_t capacity) {
  return (int64_t)layout.fixed + capacity * (int64_t)layout.element;
}

[[noreturn]] void raise_beyond_heap(int64_t size) {
  ERROR_raise(ERROR_line, OM__code_out_of_space, "OM out of space trying to allocate %lld",
              (long long)size);
}

// A block with room for capacity elements, holding n; the fixed part after the element count is
// cleared, the elements are not.
OM_variable_object_s* alloc_vla(int class_id, const Layout& layout, int64_t capacity, int n) {
  const int64_t size = byte_size(layout, capacity);
  if (size > INT_MAX) raise_beyond_heap(size);
  auto* vla = (OM_variable_object_s*)OM__alloc_in_main_area((int)size);
  vla->isa = (int16_t)class_id;
  vla->number_of_elements = n;
  std::memset(bytes(vla) + sizeof(OM_variable_object_s), 0,
              (size_t)layout.fixed - sizeof(OM_variable_object_s));
  if (MACH__checking_level > 0) {
    const OM_class_s* klass = OM__live_class(class_id);
    if (klass != nullptr && (klass->state & OM_class_leak_tracked) != 0)
      OM__track_object((OM_object_s*)vla, klass, 1);
  }
  OM__count_instance(class_id, 1);
  return vla;
}

int64_t next_power_of_two(int64_t n) {
  int64_t p = 1;
  while (p < n) p *= 2;
  return p;
}

int64_t capacity_of(const OM_variable_object_s* vla) {
  const int64_t n = vla->number_of_elements;
  if ((vla->om_flags & OM_power_of_two_capacity_flag) != 0) return next_power_of_two(n);
  if ((vla->om_flags & OM_chunked_capacity_flag) != 0) return (n + 63) / 64 * 64;
  return n;
}

[[noreturn]] void bad_args(int start, int n_add, int n_delete, int length) {
  ERROR_raise(ERROR_line, OM__code_bad_vla_args,
              "Bad args to OM__adjust_vla: start %d nadd %d ndel %d length %d", start, n_add,
              n_delete, length);
}

// The elements need bookkeeping beyond their bytes when they are deleted or moved: back
// pointers, owned subobjects or stub references.
bool needs_reference_bookkeeping(const OM_attribute_s* attribute,
                                 const OM_variable_object_s* vla) {
  if ((vla->om_flags & OM_has_stub_references_flag) != 0) return true;
  return attribute != nullptr &&
         (attribute->properties & (OM_two_way_property | OM_subobject_property)) != 0;
}

// Drops the one reference each deleted string element holds to its shared string; no other
// element type holds anything that needs no reference bookkeeping.
void release_elements(const OM_variable_object_s* vla, const Layout& layout, int start,
                      int count) {
  const int isa = vla->isa;
  if (isa != OM_string_vla_c && isa != OM_utf8_string_vla_c) return;
  for (int i = start; i < start + count; ++i) {
    void* element = nullptr;
    std::memcpy(&element, bytes((void*)vla) + layout.fixed + (int64_t)i * layout.element,
                sizeof element);
    if (isa == OM_string_vla_c) {
      OM__release_string((OM_string_s*)element);
    } else {
      OM__release_utf8_string((OM_utf8_string_s*)element);
    }
  }
}

// The type of the array's elements, from its class's values attribute.
int element_type(const OM_variable_object_s* vla) {
  if (vla->isa == OM_pointer_vla_c) return OM_pointer_type;
  if (vla->isa == OM_tag_vla_c) return OM_tag_type;
  const OM_class_s* klass = OM__live_class(vla->isa);
  const OM_attribute_s* values = klass != nullptr ? klass->variable_attribute : nullptr;
  return values != nullptr ? values->type : -1;
}

// The object a pointer or tag element refers to.
OM_object_s* element_target(int type, const char* at) {
  if (type == OM_pointer_type) {
    OM_object_s* p = nullptr;
    std::memcpy(&p, at, sizeof p);
    return p;
  }
  if (type == OM_tag_type) {
    uint32_t tag = 0;
    std::memcpy(&tag, at, sizeof tag);
    if (tag == 0 || !TAG_allocated_tag(tag)) return nullptr;
    return (OM_object_s*)TAG_ask_pointer_of_tag(tag);
  }
  return nullptr;
}

// The parts the write in progress stores again into the array it resizes.
OM__kept_parts_s kept_parts{};

bool kept_part(const OM_variable_object_s* vla, const void* part) {
  if (kept_parts.vla != vla) return false;
  for (int i = 0; i < kept_parts.n; ++i)
    if (kept_parts.values[i] == part) return true;
  return false;
}

// Whether the part was taken over by another holder: stored into another array or field since,
// it has that holder for owner, and an element left behind here is only a stale copy of the
// pointer. A part owned by this array or by the object that holds it is this array's own.
bool taken_over(OM_variable_object_s* vla, OM_object_s* part) {
  const OM_object_s* owner = ((const OM_subobject_s*)part)->subobject_owner;
  return owner != nullptr && owner != (OM_object_s*)vla &&
         owner != OM__back_pointer_owner((OM_object_s*)vla);
}

// Deleted elements leave the back-pointer records and the stub references, and owned
// subobjects are deleted with them, except those the write in progress puts back.
void release_references(const OM_attribute_s* attribute, OM_variable_object_s* vla,
                        const Layout& layout, int start, int count) {
  const int type = element_type(vla);
  if (type != OM_pointer_type && type != OM_tag_type) return;
  const int properties = attribute != nullptr ? attribute->properties : 0;
  const bool two_way = (properties & OM_two_way_property) != 0;
  const bool subobjects = type == OM_pointer_type && (properties & OM_subobject_property) != 0;
  OM_object_s* owner = two_way ? OM__back_pointer_owner((OM_object_s*)vla) : nullptr;
  for (int i = start; i < start + count; ++i) {
    const int64_t offset = layout.fixed + (int64_t)i * layout.element;
    OM_object_s* target = element_target(type, bytes(vla) + offset);
    if (target == nullptr) continue;
    if (two_way && !OM_is_tombstone(target)) BPM__remove_reference(owner, target, attribute);
    if (subobjects) {
      // Deleting before the write stores its values would free the very parts it puts back,
      // or a part another array has taken over.
      if (!taken_over(vla, target) && !kept_part(vla, target)) OM__delete_owned_subobject(target);
    } else if (OM__is_stub(target)) {
      OM__delete_stub_reference_from((OM_stub_s*)target, (OM_object_s*)vla, (int)offset);
    }
  }
}

// An element that moved from index from of the old array to index to of the result: its stub
// reference follows it, and an owned subobject names the array that now holds it.
void rekey_moved(const OM_attribute_s* attribute, OM_variable_object_s* vla,
                 OM_variable_object_s* result, const Layout& layout, int from, int to) {
  const int type = element_type(vla);
  if (type != OM_pointer_type && type != OM_tag_type) return;
  const int64_t new_offset = layout.fixed + (int64_t)to * layout.element;
  OM_object_s* target = element_target(type, bytes(result) + new_offset);
  if (target == nullptr) return;
  if (OM__is_stub(target)) {
    OM__fixup_stub_reference((OM_stub_s*)target, (OM_object_s*)vla,
                             (int)(layout.fixed + (int64_t)from * layout.element),
                             (OM_object_s*)result, (int)new_offset);
  } else if (type == OM_pointer_type && attribute != nullptr &&
             (attribute->properties & OM_subobject_property) != 0 &&
             !taken_over(vla, target) &&
             ((OM_subobject_s*)target)->subobject_owner != (OM_object_s*)result) {
    // Only a part this array owned follows it; one another array has taken over stays there.
    OM__log_if_unlogged(target);
    ((OM_subobject_s*)target)->subobject_owner = (OM_object_s*)result;
  }
}

// The heap's free takes the capacity the array was made with.
void free_vla(OM_variable_object_s* vla, const Layout& layout) {
  const int64_t size = byte_size(layout, capacity_of(vla));
  OM__untrack_freed_object((OM_object_s*)vla);
  OM__count_instance(vla->isa, -1);
  OM__free(vla, (int)size, false);
}

}  // namespace

OM__kept_parts_s OM__keep_parts(OM__kept_parts_s parts) {
  const OM__kept_parts_s previous = kept_parts;
  kept_parts = parts;
  return previous;
}

// ---- The class of each attribute type ----

void OM__init_vla_class_table(void) {
  const int ids[kNumberOfTypes] = {
      OM_logical_vla_c, OM_char_vla_c, OM_short_vla_c,  OM_int_vla_c,
      OM_pointer_vla_c, OM_float_vla_c, OM_double_vla_c, OM_byte_vla_c,
      OM_date_vla_c,    OM_tag_vla_c,  -1,               -1,
      -1,               OM_string_vla_c, OM_function_vla_c, OM_untyped_pointer_vla_c,
      OM_utf8_string_vla_c, OM_ki_tag_vla_c, OM_link_set_vla_c, -1};
  for (int type = 0; type < kNumberOfTypes; ++type)
    vla_class_of_type[type] = ids[type] > 0 ? ids[type] : -1;
}

int OM_ask_vla_class_for_type(int type) {
  if (type == OM_class_type) ERROR_assertion_failed(ERROR_line, "type != OM_type_class");
  if (type < 0 || type >= kNumberOfTypes) return -1;
  return vla_class_of_type[type];
}

int OM__ask_vla_class_of_attribute(const OM_attribute_s* attribute) {
  if (attribute->type == OM_string_type &&
      (attribute->properties & OM_utf8_string_property) != 0)
    return OM_ask_vla_class_for_type(OM_utf8_string_type);
  return OM_ask_vla_class_for_type(attribute->type);
}

bool OM__ask_vla_layout(int class_id, int* fixed_size, int* element_size) {
  Layout layout{};
  if (!known_layout(class_id, &layout)) {
    // Array classes of other schemas answer from their laid-out class records.
    const OM_class_s* klass = OM__live_class(class_id);
    const OM_attribute_s* values = klass != nullptr ? klass->variable_attribute : nullptr;
    if (values == nullptr || klass->size < (int)sizeof(OM_variable_object_s) ||
        values->size <= 0)
      return false;
    layout = Layout{klass->size, values->size};
  }
  *fixed_size = layout.fixed;
  *element_size = layout.element;
  return true;
}

bool OM__array_within_block(const OM_variable_object_s* array) {
  int fixed = 0, element = 0;
  if (!OM__ask_vla_layout(array->isa, &fixed, &element) || array->number_of_elements < 0)
    return false;
  const int64_t need = (int64_t)fixed + (int64_t)array->number_of_elements * element;
  if (need > INT32_MAX) return false;
  return (int64_t)OM__readable_heap_bytes(array, (size_t)need) >= need;
}

int OM_ask_index_of_offset_in_vla(const OM_variable_object_s* vla, int offset) {
  const Layout layout = layout_of(vla->isa);
  const int64_t from_values = (int64_t)offset - layout.fixed;
  if (from_values < 0 || from_values % layout.element != 0 ||
      from_values / layout.element >= vla->number_of_elements)
    ERROR_internal(ERROR_line, "Offset %d is not an element of VLA &%p of %d elements", offset,
                   (const void*)vla, vla->number_of_elements);
  return (int)(from_values / layout.element);
}

// ---- Creation and storing ----

OM_variable_object_s* OM__create_vla(int class_id, int n) {
  if (n < 0) ERROR_internal(ERROR_line, "Bad element count %d for %s", n, class_label(class_id));
  const Layout layout = layout_of(class_id);
  return alloc_vla(class_id, layout, n, n);
}

OM_variable_object_s* OM__create_simple_vla(int type, int n) {
  int class_id = 0;
  if (type == OM_int_type)
    class_id = OM_int_vla_c;
  else if (type == OM_pointer_type)
    class_id = OM_pointer_vla_c;
  else
    ERROR_raise(ERROR_line, OM__code_bad_alloc_size, "Bad type %d passed to OM__create_simple_vla",
                type);
  OM_variable_object_s* vla = OM__create_vla(class_id, n);
  const Layout layout = layout_of(class_id);
  std::memset(bytes(vla) + layout.fixed, 0, (size_t)n * (size_t)layout.element);
  return vla;
}

void OM__store_vla(OM_object_s* owner, OM_variable_object_s** field, OM_variable_object_s* vla) {
  if (vla != nullptr && is_reference_vla(vla->isa)) {
    OM__log_if_unlogged((OM_object_s*)vla);
    ((OM_reference_vla_s*)vla)->reference_vla_owner = owner;
  }
  OM__log_if_unlogged(owner);
  *field = vla;
}

// ---- Resizing ----

void OM__forget_resized_vlas(void) {
  last_resized = nullptr;
  previous_resized = nullptr;
}

OM_variable_object_s* OM__adjust_vla(const OM_attribute_s* attribute, int class_id,
                                     OM_variable_object_s* vla, int start, int n_delete,
                                     int n_add) {
  if (vla == nullptr) {
    if (start != 0 || n_delete != 0 || n_add < 0) bad_args(start, n_add, n_delete, 0);
    if (n_add == 0) return nullptr;
    // Creation from nothing is no resize: the array starts exact and is not remembered.
    OM_variable_object_s* result = OM__create_vla(class_id, n_add);
    const Layout layout = layout_of(class_id);
    std::memset(bytes(result) + layout.fixed, 0, (size_t)n_add * (size_t)layout.element);
    return result;
  }

  // Every check comes before the first change.
  const int n = vla->number_of_elements;
  if (start < 0 || n_add < 0 || n_delete < 0 || start > n ||
      (n_delete > 0 && (int64_t)start + n_delete > n))
    bad_args(start, n_add, n_delete, n);
  const int64_t m = (int64_t)n + n_add - n_delete;
  if (m > INT_MAX) bad_args(start, n_add, n_delete, n);
  const Layout layout = layout_of(vla->isa);
  const int tail = n - start - n_delete;

  enum { kKeep, kPowerOfTwo, kChunked, kExact } mode = kKeep;
  int64_t capacity = capacity_of(vla);
  if (m != 0 && n_add != n_delete) {
    if ((vla->om_flags & OM_power_of_two_capacity_flag) != 0 || vla == last_resized) {
      mode = kPowerOfTwo;
      capacity = next_power_of_two(m);
    } else if ((vla->om_flags & OM_chunked_capacity_flag) != 0 || vla == previous_resized) {
      mode = kChunked;
      capacity = (m + 63) / 64 * 64;
    } else {
      mode = kExact;
      capacity = m;
    }
    if (byte_size(layout, capacity) > INT_MAX) raise_beyond_heap(byte_size(layout, capacity));
  }
  const bool replaced =
      m == 0 || mode == kExact || (mode != kKeep && capacity != capacity_of(vla));
  const bool moves = (tail > 0 && n_add != n_delete) || (replaced && m > 0 && n - n_delete > 0);
  const bool bookkeeping = needs_reference_bookkeeping(attribute, vla);

  // The new block is taken before anything is released, so that a refused allocation leaves
  // the array as it was.
  OM_variable_object_s* result = vla;
  if (m == 0) {
    result = nullptr;
  } else if (replaced) {
    result = alloc_vla(vla->isa, layout, capacity, (int)m);
    // The owner and the other fields of the fixed part go with the elements.
    std::memcpy(bytes(result) + sizeof(OM_variable_object_s),
                bytes(vla) + sizeof(OM_variable_object_s),
                (size_t)layout.fixed - sizeof(OM_variable_object_s));
  } else {
    OM__log_if_unlogged((OM_object_s*)vla);
  }

  if (bookkeeping && n_delete > 0) {
    try {
      release_references(attribute, vla, layout, start, n_delete);
    } catch (...) {
      // What was released stays released; the array keeps its elements and its block.
      if (result != vla && result != nullptr) {
        OM__untrack_freed_object((OM_object_s*)result);
        OM__count_instance(result->isa, -1);
        OM__free(result, (int)byte_size(layout, capacity), false);
      }
      throw;
    }
  }
  release_elements(vla, layout, start, n_delete);

  if (result != nullptr) {
    char* to = bytes(result) + layout.fixed;
    const char* from = bytes(vla) + layout.fixed;
    const auto element = (size_t)layout.element;
    if (result != vla) {
      std::memcpy(to, from, (size_t)start * element);
      std::memcpy(to + (size_t)(start + n_add) * element,
                  from + (size_t)(start + n_delete) * element, (size_t)tail * element);
    } else if (n_add != n_delete) {
      std::memmove(to + (size_t)(start + n_add) * element,
                   from + (size_t)(start + n_delete) * element, (size_t)tail * element);
    }
    std::memset(to + (size_t)start * element, 0, (size_t)n_add * element);
    if (bookkeeping && moves) {
      // Stub references are keyed by field: the keys move in the order the elements moved,
      // so that no element is re-keyed onto the place of one not yet re-keyed.
      if (result != vla)
        for (int i = 0; i < start; ++i) rekey_moved(attribute, vla, result, layout, i, i);
      if (n_add > n_delete) {
        for (int i = tail - 1; i >= 0; --i)
          rekey_moved(attribute, vla, result, layout, start + n_delete + i, start + n_add + i);
      } else {
        for (int i = 0; i < tail; ++i)
          rekey_moved(attribute, vla, result, layout, start + n_delete + i, start + n_add + i);
      }
    }
    if (mode == kPowerOfTwo) {
      result->om_flags = (uint16_t)((result->om_flags | OM_power_of_two_capacity_flag) &
                                    ~OM_chunked_capacity_flag);
    } else if (mode == kChunked) {
      result->om_flags |= OM_chunked_capacity_flag;
    }
    result->number_of_elements = (int32_t)m;
    if (mode != kKeep) {
      previous_resized = last_resized;
      last_resized = result;
    }
  }

  if (result != vla) {
    if (result != nullptr && MACH__checking_level > 0 && OM_is_object_watched((OM_object_s*)vla))
      OM_watch_object((OM_object_s*)result);
    free_vla(vla, layout);
  }
  return result;
}

// ---- Replacing elements by values ----

namespace {

// The elements of the array from start, after the resize that made room for them.
char* elements_from(OM_variable_object_s* vla, int start) {
  const Layout layout = layout_of(vla->isa);
  return bytes(vla) + layout.fixed + (int64_t)start * layout.element;
}

}  // namespace

OM_variable_object_s* OM__replace_vla_elems(const OM_attribute_s* attribute,
                                            OM_variable_object_s* vla, int start, int n_delete,
                                            int n_add, const void* values) {
  if (MACH__checking_level > 0 &&
      (attribute->type == OM_pointer_type || attribute->type == OM_tag_type))
    ERROR_assertion_failed(ERROR_line, "att->type != OM_type_pointer && att->type != OM_type_tag");
  const int class_id = OM__ask_vla_class_of_attribute(attribute);
  OM_variable_object_s* result = OM__adjust_vla(attribute, class_id, vla, start, n_delete, n_add);
  if (n_add > 0) {
    const Layout layout = layout_of(result->isa);
    std::memcpy(elements_from(result, start), values, (size_t)n_add * (size_t)layout.element);
  }
  return result;
}

OM_variable_object_s* OM__replace_byte_vla_elems(OM_variable_object_s* vla, int start,
                                                 int n_delete, int n_add, const int* values) {
  OM_variable_object_s* result = OM__adjust_vla(nullptr, OM_byte_vla_c, vla, start, n_delete, n_add);
  if (n_add > 0) {
    auto* to = (uint8_t*)elements_from(result, start);
    for (int i = 0; i < n_add; ++i) to[i] = (uint8_t)values[i];
  }
  return result;
}

namespace {
// Narrows each value to the array's element type, stored unaligned as the elements may be.
template <typename T, typename V>
OM_variable_object_s* replace_narrowed(int class_id, OM_variable_object_s* vla, int start,
                                       int n_delete, int n_add, const V* values) {
  OM_variable_object_s* result = OM__adjust_vla(nullptr, class_id, vla, start, n_delete, n_add);
  if (n_add > 0) {
    char* to = elements_from(result, start);
    for (int i = 0; i < n_add; ++i) {
      const auto v = (T)values[i];
      std::memcpy(to + (size_t)i * sizeof v, &v, sizeof v);
    }
  }
  return result;
}
}  // namespace

OM_variable_object_s* OM__replace_short_vla_elems(OM_variable_object_s* vla, int start,
                                                  int n_delete, int n_add, const int* values) {
  return replace_narrowed<int16_t>(OM_short_vla_c, vla, start, n_delete, n_add, values);
}

OM_variable_object_s* OM__replace_float_vla_elems(OM_variable_object_s* vla, int start,
                                                  int n_delete, int n_add, const double* values) {
  return replace_narrowed<float>(OM_float_vla_c, vla, start, n_delete, n_add, values);
}
