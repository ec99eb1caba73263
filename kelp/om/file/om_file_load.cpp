// The loader of the object-file reader: reading one object, binding its references, tagging it,
// the loaders of whole, by-class, listed and remaining reads, the recovery after a bad record
// and the end of a read (traversal marks, post-read methods, orphans).

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_access_hooks.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/check/om_print.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/dictionary/om_root_private.h"
#include "kelp/om/dictionary/om_schema_conversion.h"
#include "kelp/om/file/om_file_classes.h"
#include "kelp/om/file/om_file_load_private.h"
#include "kelp/om/file/om_file_record_private.h"
#include "kelp/om/file/om_file_refs_private.h"
#include "kelp/om/heap/om_delete.h"
#include "kelp/om/heap/om_delete_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/methods/om_cascade_private.h"
#include "kelp/om/methods/om_descriptor.h"
#include "kelp/om/methods/om_methodic.h"
#include "kelp/om/refs/om_link_set_private.h"
#include "kelp/om/refs/om_ref_handlers_private.h"
#include "kelp/om/refs/om_save_audit.h"
#include "kelp/om/refs/om_stub.h"
#include "kelp/om/refs/om_stub_private.h"
#include "kelp/om/sets/om_set_private.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"

namespace {

constexpr int kAfterReadSlot = 13;

struct Pending {
  OM_object_s* holder;
  OM_object_s* target;
  const OM_attribute_s* attribute;
};

struct Frame {
  OM_object_s* holder;
  char* destination;
};

// A growable array in the read's storage mark.
template <typename T>
struct Array {
  T* items = nullptr;
  long n = 0;
  long capacity = 0;
  void push(const T& value) {
    if (n == capacity) reserve(capacity < 16 ? 16 : capacity * 2);
    items[n++] = value;
  }
  // Room for at least `wanted` entries in one block: a list whose length is known up front is
  // not grown through every power of two, each a fresh block to fill and copy.
  void reserve(long wanted) {
    if (wanted <= capacity) return;
    T* bigger = (T*)SM_alloc((size_t)wanted * sizeof(T));
    if (bigger == nullptr)
      ERROR_raise(ERROR_line, OM__code_out_of_space, "No memory to read a file (%ld entries)",
                  wanted);
    if (n > 0) std::memcpy((void*)bigger, (const void*)items, (size_t)n * sizeof(T));
    if (items != nullptr) SM_free(items);
    items = bigger;
    capacity = wanted;
  }
};

}  // namespace

struct OM__file_load_s {
  unsigned char* held;  // N bits: the slot holds the object (or what stands for it)
  Array<Pending> pending;
  Array<OM_link_set_vla_s*> link_sets;
  Array<OM_object_s*> read;   // top-level objects made by this read, in order
  Array<int> read_numbers;    // their object numbers (below the file's count, an int)
  Array<Frame> frames;        // of the record being recovered, innermost first
  Array<OM_object_s*> marked_stubs;  // stubs this read made with a traversal mark
  Array<OM_object_s*> listed;  // objects the object-list loader read
  long n_tagged_read;
  bool listing;
  bool self_reference;
  bool tag_wanted;
  long tagged_id;
  unsigned given_tag;
  bool utf8_corrupt;
  bool took_vector;  // the untagged-object vector is the root's, not this read's
  // Object numbers given a waiting field by the current record, kept while its class has a
  // change-class function: a change of class moves the fields of the object into a new one.
  bool keep_forward;
  Array<long> forward;
  // What the loader asks of the class of each object it makes, kept for the last class asked:
  // records come class by class, and the answers cannot change while the file is read.
  int kinds_class;
  unsigned kinds;
};

namespace {

OM__file_load_s* state(const OM_read_data_s* data) { return data->load; }

bool bit(const unsigned char* bits, long i) { return (bits[i >> 3] & (1u << (i & 7))) != 0; }
void set_bit(unsigned char* bits, long i) { bits[i >> 3] = (unsigned char)(bits[i >> 3] | (1u << (i & 7))); }

bool held(const OM_read_data_s* data, long i) { return bit(state(data)->held, i); }
void hold(OM_read_data_s* data, long i, OM_object_s* object) {
  data->objects[i] = object;
  set_bit(state(data)->held, i);
}
void mark_referenced(OM_read_data_s* data, long i) { set_bit(data->referenced, i); }

bool is_a(int class_id, int superclass) {
  return class_id > 0 && superclass > 0 && OM_is_subclass(class_id, superclass);
}
bool object_is_a(const OM_object_s* object, int superclass) { return is_a(object->isa, superclass); }

enum : unsigned { kRootKind = 1, kStorableKind = 2, kMethodicKind = 4, kTaggedKind = 8 };

unsigned kinds_of(OM_read_data_s* data, int class_id) {
  OM__file_load_s* load = state(data);
  if (class_id != load->kinds_class) {
    unsigned kinds = 0;
    if (is_a(class_id, OM_root_object_c)) kinds |= kRootKind;
    if (is_a(class_id, OM_storable_object_c)) kinds |= kStorableKind;
    if (is_a(class_id, OM_methodic_object_c)) kinds |= kMethodicKind;
    if (is_a(class_id, OM_tagged_object_c)) kinds |= kTaggedKind;
    load->kinds_class = class_id;
    load->kinds = kinds;
  }
  return load->kinds;
}

// Whether an entry of the file holds objects of a root class.
bool names_a_root(OM_read_data_s* data) {
  for (int k = 0; k < data->n_entries; ++k) {
    const OM__file_class_entry_s& entry = data->entries[k];
    if (entry.current_class != nullptr && entry.instance_count > 0 &&
        (kinds_of(data, entry.current_class->id) & kRootKind) != 0)
      return true;
  }
  return false;
}

bool object_is(OM_read_data_s* data, const OM_object_s* object, unsigned kind) {
  return (kinds_of(data, object->isa) & kind) != 0;
}

const char* class_name(int class_id) {
  const OM_class_s* klass = class_id > 0 ? OM_ask_class_of_class_id(class_id) : nullptr;
  return klass != nullptr && klass->name != nullptr ? OM_ask_string_chars(klass->name) : "?";
}

bool traversal_marked(const OM_object_s* object) {
  return (object->om_flags & OM__traversal_mark_flag) != 0;
}

void set_flags(OM_object_s* object, uint16_t set, uint16_t clear) {
  const bool locked = (object->om_flags & OM_locked_flag) != 0 && OM__is_stub(object);
  if (locked) OM_unlock_object(object);
  OM__log_if_unlogged(object);
  object->om_flags = (uint16_t)((object->om_flags | set) & ~clear);
  if (locked) OM_lock_object(object);
}

void set_traversal_mark(OM_object_s* object) {
  if (traversal_marked(object)) return;
  set_flags(object, OM__traversal_mark_flag, 0);
  ++OM__number_of_traversal_marks;
}

void clear_traversal_mark(OM_object_s* object) {
  if (!traversal_marked(object)) return;
  set_flags(object, 0, OM__traversal_mark_flag);
  --OM__number_of_traversal_marks;
}

void set_stub_class(OM_stub_s* stub, int class_id) {
  if (stub->object_class == class_id) return;
  OM_unlock_object((OM_object_s*)stub);
  OM__log_if_unlogged((OM_object_s*)stub);
  stub->object_class = class_id;
  OM_lock_object((OM_object_s*)stub);
}

// Classes whose format-4 records the format-4 roots loader reads and every other loader passes.
bool format_4_root_entry(const OM_read_data_s* data, const OM__file_class_entry_s& entry) {
  if (data->format != 4) return false;
  const OM_class_s* klass = entry.file_class != nullptr ? entry.file_class : entry.current_class;
  if (klass == nullptr) return false;
  return is_a(klass->id, OM_root_object_c) || is_a(klass->id, OM_save_audit_trail_c) ||
         is_a(klass->id, OM_save_audit_trail_entry_c);
}

bool save_audit_entry(const OM_read_data_s* data, const OM__file_class_entry_s& entry) {
  if (data->format != 4) return false;
  const OM_class_s* klass = entry.file_class != nullptr ? entry.file_class : entry.current_class;
  return klass != nullptr &&
         (is_a(klass->id, OM_save_audit_trail_c) || is_a(klass->id, OM_save_audit_trail_entry_c));
}

unsigned sub_file_id_of(OM_read_data_s* data, long i) {
  return OM__file_sub_file_id(data, OM__sub_file_id_index_of_object(data, i));
}

// The tag of a sub-file id of the file, made when there is none.
unsigned tag_of_sub_file_id(OM_read_data_s* data, unsigned sub_file_id) {
  const unsigned tag = TAG_ask_tag_of_handle_info_tol(data->file, sub_file_id, 0);
  if (tag != 0) return tag;
  return TAG_create_tag_for_pointer(data->file, sub_file_id, 0, nullptr);
}

// The tag's object; an inter-file stub made for it when it has none.
OM_object_s* object_of_tag(OM_read_data_s* data, unsigned tag) {
  auto* object = (OM_object_s*)TAG_ask_pointer_of_tag(tag);
  if (object != nullptr) return object;
  OM_stub_s* stub = OM__create_inter_file_stub(tag);
  TAG_set_tag_pointer(tag, stub);
  // A stub made by a whole read stands for an object of this file that the read makes: it is
  // known by its mark when the object takes its place.
  if (data->full_load) {
    set_traversal_mark((OM_object_s*)stub);
    state(data)->marked_stubs.push((OM_object_s*)stub);
  }
  return (OM_object_s*)stub;
}

OM_pointer_vla_s* untagged_vector(const OM_read_data_s* data) {
  return (OM_pointer_vla_s*)data->untagged_objects;
}

void store_in_vector(OM_read_data_s* data, long u, OM_object_s* object) {
  OM_pointer_vla_s* vector = untagged_vector(data);
  OM__log_if_unlogged((OM_object_s*)vector);
  vector->values[u] = object;
}

long untagged_slot(OM_read_data_s* data, long i) {
  const long u = OM__untagged_index_of_object(data, i);
  const OM_pointer_vla_s* vector = untagged_vector(data);
  if (u < 0 || u >= vector->number_of_elements)
    ERROR_raise(ERROR_line, OM__code_corrupt,
                "Corrupt data found when loading an OM file: untagged index %ld of object %ld "
                "beyond the %d of the root object",
                u, i, vector->number_of_elements);
  return u;
}

// What stands for object i, which this read has not made (or not yet): its tag's object or an
// inter-file stub for a tagged class; the untagged-object vector's element or a local-file stub
// for an untagged one. later: i's record may still come in this read.
OM_object_s* stand_in(OM_read_data_s* data, long i, bool later) {
  const int k = OM__file_entry_of_object(data, i);
  const OM__file_class_entry_s& entry = data->entries[k];
  const int class_id = OM__class_id_of_file_object(data, i);
  if (entry.tagged) {
    OM_object_s* object = object_of_tag(data, tag_of_sub_file_id(data, sub_file_id_of(data, i)));
    if (OM__is_stub(object)) set_stub_class((OM_stub_s*)object, class_id);
    return object;
  }
  if (untagged_vector(data) == nullptr) {
    if (later)
      ERROR_internal(ERROR_line, "Have reference to untagged unloaded %s, but we don't have an array",
                     entry.class_name);
    ERROR_internal(ERROR_line,
                   "Have reference to untagged unloaded object, but we don't have an array");
  }
  const long u = untagged_slot(data, i);
  auto* object = (OM_object_s*)untagged_vector(data)->values[u];
  if (object != nullptr) return object;
  // A local-file stub belongs to the file's root object. A by-class read reads the root's entry
  // first when the file lists it first, so a file that names a root later is damaged; one that
  // names none is refused as any read without a root object is in the end.
  if (data->root_object == nullptr) {
    if (names_a_root(data))
      ERROR_raise(ERROR_line, OM__code_corrupt,
                  "Corrupt data found when loading an OM file: reference to unread untagged "
                  "object %ld of class %s before the root object",
                  i, entry.class_name);
    ERROR_raise(ERROR_line, OM__code_no_root,
                "No root object found in file before a reference to untagged unloaded %s",
                entry.class_name);
  }
  OM_stub_s* stub = OM__create_local_file_stub(data->root_object, (int)i);
  store_in_vector(data, u, (OM_object_s*)stub);
  set_stub_class(stub, class_id);
  return (OM_object_s*)stub;
}

void add_pending(OM_read_data_s* data, OM_object_s* holder, OM_object_s* target,
                 const OM_attribute_s* attribute) {
  state(data)->pending.push(Pending{holder, target, attribute});
}

bool two_way(const OM_attribute_s* attribute) {
  return attribute != nullptr && (attribute->properties & OM_two_way_property) != 0;
}

// The field refers to target at once: a stub gets a stub reference, a two-way attribute a
// pending back pointer.
void bind_now(OM_read_data_s* data, OM_object_s* holder, void** field,
              const OM_attribute_s* attribute, OM_object_s* target) {
  if (OM__is_stub(target))
    OM__create_stub_reference(holder, (int)((char*)field - (char*)holder), (OM_stub_s*)target, 0,
                              attribute, nullptr, false);
  if (two_way(attribute) && target != nullptr) add_pending(data, holder, target, attribute);
  *field = target;
}

// ---- The sink of the record decoder ----

void on_pointer(void* d, OM_object_s* object, OM_object_s* holder, void** field,
                const OM_attribute_s* attribute, long i) {
  auto* data = (OM_read_data_s*)d;
  if (field == nullptr) return;
  const long n = data->n_objects;
  if (i >= n) {
    OM__wait_for_external_reference(data, i - n, object, holder, field, attribute);
    return;
  }
  OM__file_load_s* load = state(data);
  mark_referenced(data, i);
  if (held(data, i)) {
    bind_now(data, holder, field, attribute, data->objects[i]);
    return;
  }
  const long current = data->current_object;
  if (i >= current) {
    const OM__file_class_entry_s& entry = data->entries[OM__file_entry_of_object(data, i)];
    // The format-4 roots loader reads every save-audit record, whatever the read selects.
    if (!load->listing && !two_way(attribute) &&
        (data->full_load || entry.selected || format_4_root_entry(data, entry))) {
      *field = data->objects[i];
      data->objects[i] = (OM_object_s*)field;
      if (load->keep_forward && (load->forward.n == 0 || load->forward.items[load->forward.n - 1] != i))
        load->forward.push(i);
      return;
    }
    if (i == current && two_way(attribute)) load->self_reference = true;
    bind_now(data, holder, field, attribute, stand_in(data, i, true));
    return;
  }
  const OM__file_class_entry_s& entry = data->entries[OM__file_entry_of_object(data, i)];
  if (save_audit_entry(data, entry)) {
    ERROR_note(ERROR_line, "Replacing bad pointer out of %s &%p with NULL", class_name(object->isa),
               (void*)object);
    *field = nullptr;
    return;
  }
  OM_object_s* target = stand_in(data, i, false);
  hold(data, i, target);
  bind_now(data, holder, field, attribute, target);
}

void on_tag(void* d, OM_object_s* object, OM_object_s* holder, uint32_t* field,
            const OM_attribute_s* attribute, long i) {
  auto* data = (OM_read_data_s*)d;
  const long n = data->n_objects;
  if (i >= n) {
    OM__wait_for_external_reference(data, i - n, object, holder, field, attribute);
    return;
  }
  const unsigned tag = tag_of_sub_file_id(data, sub_file_id_of(data, i));
  OM_object_s* target = object_of_tag(data, tag);
  *field = tag;
  if (OM__is_stub(target)) {
    set_stub_class((OM_stub_s*)target, OM__class_id_of_file_object(data, i));
    OM__create_stub_reference(holder, (int)((char*)field - (char*)holder), (OM_stub_s*)target, 0,
                              attribute, nullptr, false);
    *field = tag;
  }
  if (two_way(attribute)) {
    add_pending(data, holder, target, attribute);
    if (i == data->current_object) state(data)->self_reference = true;
  }
}

void on_tagged(void* d, OM_object_s*, long sub_file_id) {
  OM__file_load_s* load = state((OM_read_data_s*)d);
  load->tag_wanted = true;
  load->tagged_id = sub_file_id;
}

void on_link_set(void* d, OM_link_set_vla_s* set) { state((OM_read_data_s*)d)->link_sets.push(set); }

void on_failed(void* d, OM_object_s* holder, char* destination) {
  OM__note_failed_frame((OM_read_data_s*)d, holder, destination);
}

void on_utf8_corruption(void* d) { state((OM_read_data_s*)d)->utf8_corrupt = true; }

// ---- Chains ----

// Every field waiting for object i receives object; the slot is left empty.
void walk_chain(OM_read_data_s* data, long i, OM_object_s* object) {
  if (held(data, i)) return;
  auto* field = (void**)data->objects[i];
  while (field != nullptr) {
    auto* next = (void**)*field;
    *field = object;
    field = next;
  }
  data->objects[i] = nullptr;
}

// Takes every waiting field inside [from, to) off its chain.
void unlink_range(OM_read_data_s* data, const char* from, const char* to) {
  for (long i = 0; i < data->n_objects; ++i) {
    if (held(data, i) || data->objects[i] == nullptr) continue;
    auto** link = (void**)&data->objects[i];
    while (*link != nullptr) {
      auto* field = (void**)*link;
      if ((const char*)field >= from && (const char*)field < to) {
        *link = *field;
        *field = nullptr;
      } else {
        link = field;
      }
    }
  }
}

// ---- Tagging a read object ----

void register_pending(OM_read_data_s* data);

void own_tag(OM_object_s* object, unsigned tag) {
  OM__log_if_unlogged(object);
  object->om_flags |= OM_owns_tag_flag;
  ((OM_tagged_object_s*)object)->tag = tag;
}

// The object takes the tag's place of what stood for it.
void replace(OM_read_data_s* data, OM_object_s* replaced, OM_object_s* object, unsigned tag,
             bool evaluate) {
  TAG_before_replace_pointer(tag);
  TAG_set_tag_pointer(tag, object);
  own_tag(object, tag);
  TAG_after_replace_pointer(tag);
  // The back pointers of the object read so far are registered first: the stub's references,
  // its own among them when it refers to itself, take them over to the object.
  register_pending(data);
  if (!OM__is_stub(replaced)) {
    OM_error_print_object(replaced);
    ERROR_internal(ERROR_line, "Object %p is not a stub", (void*)replaced);
  }
  clear_traversal_mark(replaced);
  OM__resolve_stub_references((OM_stub_s*)replaced, object, evaluate);
}

unsigned tag_read_object(OM_read_data_s* data, OM_object_s* object) {
  OM__file_load_s* load = state(data);
  const long number = data->current_object;
  const unsigned given = load->given_tag;
  if (given != 0) {
    auto* there = (OM_object_s*)TAG_ask_pointer_of_tag(given);
    if (there == nullptr) {
      TAG_set_tag_pointer(given, object);
      own_tag(object, given);
    } else if (there != object) {
      replace(data, there, object, given, true);
      mark_referenced(data, number);
    }
    return given;
  }
  const unsigned s =
      load->tagged_id > 0 ? (unsigned)load->tagged_id : sub_file_id_of(data, number);
  if (s == 0) return 0;
  unsigned tag = TAG_ask_tag_of_handle_info_tol(data->file, s, 0);
  if (tag == 0) {
    tag = TAG_create_tag_for_pointer(data->file, s, 0, object);
    own_tag(object, tag);
    return tag;
  }
  auto* there = (OM_object_s*)TAG_ask_pointer_of_tag(tag);
  if (there == nullptr) {
    TAG_set_tag_pointer(tag, object);
    own_tag(object, tag);
    return tag;
  }
  if (there == object) return tag;
  if (!OM__is_stub(there) && data->ignore_bad_pointers) {
    // The new id comes from the root object; a file that has given none by now is refused as
    // any read without a root object is in the end.
    if (OM_ask_root_object(object) == nullptr)
      ERROR_raise(ERROR_line, OM__code_no_root,
                  "No root object found in file to give object &%p a new id for sub file id %u",
                  (void*)object, s);
    ERROR_lprintf("Declash sub file id: %u for the following two objects\n", s);
    OM_error_print_object(there);
    OM_error_print_object(object);
    OM_set_object_id(object);
    const unsigned id = (unsigned)((OM_tagged_object_s*)object)->save_label;
    const unsigned fresh = TAG_create_tag_for_pointer(data->file, id, 0, object);
    own_tag(object, fresh);
    return fresh;
  }
  replace(data, there, object, tag, !traversal_marked(there));
  mark_referenced(data, number);
  return tag;
}

// ---- Change of class ----

// The waiting fields of the kept forward references that lie in the old object move by the
// same distance into the new one. The moved fields are listed: they hold field addresses, not
// objects, until their chains are walked.
void move_chained_fields(OM_read_data_s* data, char* from, long size, char* to,
                         Array<char*>& moved) {
  OM__file_load_s* load = state(data);
  for (long f = 0; f < load->forward.n; ++f) {
    const long i = load->forward.items[f];
    if (held(data, i)) continue;
    auto** link = (void**)&data->objects[i];
    while (*link != nullptr) {
      auto* field = (char*)*link;
      if (field >= from && field < from + size) {
        char* there = to + (field - from);
        *link = there;
        moved.push(there);
        link = (void**)there;
      } else {
        link = (void**)field;
      }
    }
  }
}

bool listed_field(const Array<char*>& moved, const char* field) {
  for (long m = 0; m < moved.n; ++m)
    if (moved.items[m] == field) return true;
  return false;
}

// What the fields of the old object held for it now holds for the new one: the arrays it owns,
// its sub-objects, the stub references of its pointers and tags.
void rehome_fields(OM_object_s* old_object, OM_object_s* fresh, const OM_class_s* old_class,
                   const Array<char*>& moved) {
  const OM_pointer_vla_s* flat = old_class->flat_attributes;
  for (int i = 0; flat != nullptr && i < flat->number_of_elements; ++i) {
    const auto* a = (const OM_attribute_s*)flat->values[i];
    if ((a->properties & OM_classvar_property) != 0 || a->offset < (int)sizeof(OM_object_s))
      continue;
    char* field = (char*)fresh + a->offset;
    if ((a->properties & OM_deref_property) != 0) {
      auto* vla = *(OM_variable_object_s**)field;
      if (vla != nullptr) OM__store_vla(fresh, (OM_variable_object_s**)field, vla);
      continue;
    }
    const int count = a->length > 0 ? a->length : 1;
    if (a->type == OM_pointer_type) {
      for (int e = 0; e < count; ++e) {
        char* element = field + (long)e * a->size;
        if (listed_field(moved, element)) continue;
        auto* target = *(OM_object_s**)element;
        if (target == nullptr) continue;
        if ((a->properties & OM_subobject_property) != 0) {
          OM__log_if_unlogged(target);
          ((OM_subobject_s*)target)->subobject_owner = fresh;
        } else if (OM__is_stub(target)) {
          const int offset = (int)(element - (char*)fresh);
          OM_fixup_stub_reference((OM_stub_s*)target, old_object, offset, fresh, offset);
        }
      }
    } else if (a->type == OM_tag_type) {
      for (int e = 0; e < count; ++e) {
        char* element = field + (long)e * a->size;
        const uint32_t tag = *(uint32_t*)element;
        auto* target = tag != 0 ? (OM_object_s*)TAG_ask_pointer_of_tag(tag) : nullptr;
        if (target == nullptr || !OM__is_stub(target)) continue;
        const int offset = (int)(element - (char*)fresh);
        OM_fixup_stub_reference((OM_stub_s*)target, old_object, offset, fresh, offset);
      }
    }
  }
}

// Moves the object just read into a new object of class_id, a subclass of its class, and frees
// the old one.
OM_object_s* change_class(OM_read_data_s* data, OM_object_s* old_object, int class_id,
                          const void* waits_mark) {
  OM__file_load_s* load = state(data);
  const int old_class_id = old_object->isa;
  const OM_class_s* old_class = OM_ask_class_of_class_id(old_class_id);
  // The new object must hold every byte of the old one at the same place.
  if (!OM_valid_class_id(class_id) || !OM_is_subclass(class_id, old_class_id)) {
    if (MACH__checking_level > 0)
      ERROR_assertion_failed(
          ERROR_line,
          "OM_is_subclass(OM_ask_object_class(new_object), OM_ask_object_class(old_object))");
    ERROR_internal(ERROR_line, "Change of class from %s to class id %d, which is not a subclass",
                   class_name(old_class_id), class_id);
  }
  if (old_class->variable_attribute != nullptr) {
    if (MACH__checking_level > 0)
      ERROR_assertion_failed(ERROR_line, "old_object_class->variable_attribute == NULL");
    ERROR_internal(ERROR_line, "Change of class of %s, which is variable", class_name(old_class_id));
  }
  OM_object_s* fresh = OM_create_object(class_id);
  OM__log_if_unlogged(fresh);
  const long size = OM__sizeof_object(old_object);
  std::memcpy((char*)fresh + sizeof(OM_object_s), (char*)old_object + sizeof(OM_object_s),
              (size_t)size - sizeof(OM_object_s));
  Array<char*> moved;
  move_chained_fields(data, (char*)old_object, size, (char*)fresh, moved);
  if (object_is_a(fresh, OM_methodic_object_c)) OM__set_object_descriptor(fresh);
  rehome_fields(old_object, fresh, old_class, moved);
  if (moved.items != nullptr) SM_free(moved.items);
  for (long p = 0; p < load->pending.n; ++p)
    if (load->pending.items[p].holder == old_object) load->pending.items[p].holder = fresh;
  OM__move_external_waits(data, waits_mark, old_object, fresh);
  if (load->read.n > 0 && load->read.items[load->read.n - 1] == old_object)
    load->read.items[load->read.n - 1] = fresh;
  OM__free_counted(old_object, (int)size);
  return fresh;
}

// ---- Reading one object ----

void register_pending(OM_read_data_s* data) {
  OM__file_load_s* load = state(data);
  for (long p = 0; p < load->pending.n; ++p) {
    const Pending& pending = load->pending.items[p];
    OM_object_s* owner = pending.holder;
    if (object_is_a(owner, OM_reference_vla_c))
      owner = ((OM_reference_vla_s*)owner)->reference_vla_owner;
    while (owner != nullptr && object_is_a(owner, OM_opt_att_value_c))
      owner = ((OM_subobject_s*)owner)->subobject_owner;
    if (owner != nullptr && pending.target != nullptr)
      BPM__add_reference(owner, pending.target, pending.attribute);
  }
  load->pending.n = 0;
  load->self_reference = false;
}

void call_after_read(OM_object_s* object, int version) {
  const OM_method_descriptor_s* d = ((const OM_methodic_object_s*)object)->om_method_descriptor;
  if (d == nullptr || d->private_descriptor == nullptr)
    ERROR_internal(ERROR_line, "%s &%p has a NULL class descriptor", class_name(object->isa),
                   (void*)object);
  const OM_class_descriptor_block_s* block = d->private_descriptor;
  if ((uintptr_t)(kAfterReadSlot + 1) * sizeof(void*) > block->size) return;
  using Fn = int (*)(void*, int);
  kelp::om::slot_as<Fn>(block->methods[kAfterReadSlot - OM_descriptor_block_first_slot])(object,
                                                                                         version);
}

OM_object_s* change_class(OM_read_data_s* data, OM_object_s* old_object, int class_id,
                          const void* waits_mark);

// Reads the record into the object; returns the object, or the object of another class that a
// change-class function moved it into.
OM_object_s* read_values(OM_read_data_s* data, int k, OM_object_s* object, long number) {
  OM__file_load_s* load = state(data);
  // Frames left by another record would be cleared and named as this one's.
  if (load->frames.n != 0) ERROR_internal(ERROR_line, "stack not empty");
  static const OM__record_sink_s sink{nullptr, on_pointer, on_tag, on_tagged, on_link_set,
                                      on_failed, on_utf8_corruption};
  OM__record_sink_s mine = sink;
  mine.data = data;
  const void* waits_mark = OM__external_waits_mark(data);
  OM__read_object_record(data, k, object, number, &mine);
  if (void* fn = data->entries[k].change_class_fn) {
    const int class_id = reinterpret_cast<OM_change_obj_class_fn_t>(fn)(object);
    if (class_id != object->isa) object = change_class(data, object, class_id, waits_mark);
  }
  if (object_is(data, object, kMethodicKind))
    call_after_read(object, data->entries[k].schema_version);
  if (load->tag_wanted || (load->given_tag != 0 && data->entries[k].tagged))
    load->given_tag = tag_read_object(data, object);
  register_pending(data);
  return object;
}

// After an error inside a record that the read goes on from: what the nested records did not
// read is zeroed (with the waiting fields in it unlinked first), the object tagged and its back
// pointers registered. The object itself keeps the values it was made with in the fields its
// record did not reach: zeroing them would wipe its class's initial values.
void recover(OM_read_data_s* data, OM_object_s* object, Kez::Error::Exception& ex) {
  OM__file_load_s* load = state(data);
  if (load->utf8_corrupt)
    ERROR_lprintf("---- attempting to recover from UTF8 string corruption\n");
  else
    ERROR_lprintf("---- attempting to recover from error %d\n", ex.askCode());
  data->resynchronise = true;
  for (long f = 0; f < load->frames.n; ++f) {
    const Frame& frame = load->frames.items[f];
    if (frame.holder == object) continue;
    char* end = (char*)frame.holder + OM__sizeof_object(frame.holder);
    if (frame.destination < (char*)frame.holder || frame.destination >= end) continue;
    // The header of a holder is never part of what is zeroed, nor the method descriptor of a
    // methodic one: the object was made with it and no record holds it.
    const size_t header = object_is(data, frame.holder, kMethodicKind)
                              ? sizeof(OM_methodic_object_s)
                              : sizeof(OM_object_s);
    char* from = std::max(frame.destination, (char*)frame.holder + header);
    unlink_range(data, from, end);
    OM__log_if_unlogged(frame.holder);
    std::memset(from, 0, (size_t)(end - from));
  }
  if (load->tag_wanted || (load->given_tag != 0 && data->entries[OM__file_entry_of_object(data, data->current_object)].tagged))
    load->given_tag = tag_read_object(data, object);
  register_pending(data);
  // The frames name the objects the diagnostics print, so they go only once printed.
  OM__file_write_diagnostics(data);
  load->frames.n = 0;
}

OM_object_s* read_one_object(OM_read_data_s* data, int k, unsigned tag, long number) {
  OM__file_load_s* load = state(data);
  OM__file_class_entry_s& entry = data->entries[k];
  if (entry.current_class == nullptr)
    ERROR_internal(ERROR_line, "do not have a new class for old class %s", entry.class_name);
  if (data->resynchronise || data->ignore_bad_pointers) {
    const long offset = OM__file_object_offset(data, number);
    OM__file_move(data, OM__main_buffer, offset - OM__file_position(data, OM__main_buffer));
    data->resynchronise = false;
  }
  OM__refuse_uninstantiable_entry(&entry);
  OM_object_s* object = OM_create_object(entry.current_class->id);
  ++data->n_created;
  load->read.push(object);
  load->read_numbers.push((int)number);
  const bool root_entry = (kinds_of(data, entry.current_class->id) & kRootKind) != 0;
  if (root_entry) {
    data->root_object = (OM_root_object_s*)object;
    OM__link_root_object_to_world(data->root_object);
  }
  data->current_object = number;
  if (object_is(data, object, kStorableKind) && data->root_object != nullptr)
    OM_set_root_object(object, data->root_object);
  if (data->root_object != nullptr) OM_set_root_object_being_loaded(data->root_object, true);
  load->given_tag = tag;
  load->tag_wanted = false;
  load->tagged_id = -1;
  load->utf8_corrupt = false;
  load->self_reference = false;
  load->keep_forward = entry.change_class_fn != nullptr;
  load->forward.n = 0;
  try {
    object = read_values(data, k, object, number);
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    if (!load->utf8_corrupt && !data->ignore_bad_pointers) ex.reThrow();
    recover(data, object, ex);
    ex.doDefaultEndAction(ERROR_recover_default);
  }
  if (root_entry) OM__rebuild_sorted_save_entries(data->root_object);
  set_traversal_mark(object);
  if (entry.tagged && object_is(data, object, kTaggedKind) &&
      (object->om_flags & OM_owns_tag_flag) != 0)
    ++load->n_tagged_read;
  // A list read makes no chains; walking an empty one costs nothing and leaves none behind.
  walk_chain(data, number, object);
  hold(data, number, object);
  data->current_object = -1;
  return object;
}

// An object already in memory stands for the record of number i.
void adopt(OM_read_data_s* data, long i, OM_object_s* object) {
  walk_chain(data, i, object);
  hold(data, i, object);
  data->resynchronise = true;
}

// The root object found in memory becomes the read's, and its vector of untagged objects too.
void adopt_root(OM_read_data_s* data, OM_root_object_s* root) {
  data->root_object = root;
  OM__file_load_s* load = state(data);
  if (data->untagged_objects != nullptr && !load->took_vector &&
      (OM_object_s*)root->untagged_objects != data->untagged_objects)
    OM_delete_object(data->untagged_objects);
  data->untagged_objects = (OM_object_s*)root->untagged_objects;
  load->took_vector = true;
}

void pass_over(OM_read_data_s* data) { data->resynchronise = true; }

// Whether a loader other than the format-4 roots loader visits the entry's records.
bool visits(OM_read_data_s* data, const OM__file_class_entry_s& entry) {
  if (entry.instance_count <= 0) return false;
  if (!format_4_root_entry(data, entry)) return true;
  pass_over(data);
  return false;
}

// ---- The loaders ----

// The sort rebuilds a format-4 save audit and deletes the trails and entries the read made for
// it. The read forgets them first, so that nothing it does later (clearing traversal marks,
// post-read calls, binding a later record's reference) reaches a deleted object: a reference to
// one of them binds NULL. Each is owned by one field, so the walk from the root ends.
void forget_replaced_save_audit(OM_read_data_s* data) {
  OM_root_object_s* root = data->root_object;
  auto pointer_at = [](OM_object_s* o, int class_id, int attribute_id) {
    OM_object_s* p = nullptr;
    std::memcpy(&p, (char*)o + OM_ask_attribute_offset(class_id, attribute_id), sizeof p);
    return p;
  };
  Array<OM_object_s*> replaced;
  for (OM_object_s* trail = root->save_audit; trail != nullptr;
       trail = pointer_at(trail, OM_save_audit_trail_c, ATT_next)) {
    replaced.push(trail);
    for (OM_object_s* e = pointer_at(trail, OM_save_audit_trail_c, ATT_saves); e != nullptr;
         e = pointer_at(e, OM_save_audit_trail_entry_c, ATT_previous_save))
      replaced.push(e);
  }
  OM__file_load_s* load = state(data);
  long kept = 0;
  for (long j = 0; j < load->read.n; ++j) {
    OM_object_s* object = load->read.items[j];
    const long number = load->read_numbers.items[j];
    if (std::find(replaced.items, replaced.items + replaced.n, object) !=
        replaced.items + replaced.n) {
      clear_traversal_mark(object);
      if (held(data, number)) data->objects[number] = nullptr;
      continue;
    }
    load->read.items[kept] = object;
    load->read_numbers.items[kept] = (int)number;
    ++kept;
  }
  load->read.n = load->read_numbers.n = kept;
}

void load_format_4_roots(OM_read_data_s* data) {
  int handled = 0;
  for (int k = 0; k < data->n_entries && handled < 3; ++k) {
    OM__file_class_entry_s& entry = data->entries[k];
    if (entry.instance_count <= 0 || !format_4_root_entry(data, entry)) continue;
    ++handled;
    OM__plan_class_record(data, k);
    if (!save_audit_entry(data, entry)) {
      const long i = entry.first_object;
      const unsigned tag = tag_of_sub_file_id(data, sub_file_id_of(data, i));
      auto* there = (OM_object_s*)TAG_ask_pointer_of_tag(tag);
      if (there != nullptr && !OM__is_stub(there)) {
        adopt(data, i, there);
        adopt_root(data, (OM_root_object_s*)there);
        break;
      }
      read_one_object(data, k, tag, i);
      continue;
    }
    for (long i = entry.first_object; i < entry.first_object + entry.instance_count; ++i)
      read_one_object(data, k, 0, i);
  }
  if (data->root_object != nullptr) {
    forget_replaced_save_audit(data);
    OM__sort_save_audit_trails(data->root_object);
  }
  data->resynchronise = true;
}

void load_all_objects(OM_read_data_s* data) {
  // Every record is visited: the lists of objects read take at most one entry per object of
  // the file, whose table of that size exists already.
  OM__file_load_s* load = state(data);
  load->read.reserve(data->n_objects);
  load->read_numbers.reserve(data->n_objects);
  for (int k = 0; k < data->n_entries; ++k) {
    OM__file_class_entry_s& entry = data->entries[k];
    if (!visits(data, entry)) continue;
    OM__plan_class_record(data, k);
    for (long i = entry.first_object; i < entry.first_object + entry.instance_count; ++i)
      read_one_object(data, k, 0, i);
  }
}

bool requested(const OM_read_data_s* data, unsigned sub_file_id) {
  return std::binary_search(data->requested_sub_file_ids,
                            data->requested_sub_file_ids + data->n_requested, sub_file_id);
}

bool class_selected(const OM_read_data_s* data, const OM__file_class_entry_s& entry) {
  if (!data->selects_classes) return true;
  return entry.selected;
}

long load_listed_objects(OM_read_data_s* data) {
  OM__file_load_s* load = state(data);
  long read = 0;
  for (int k = 0; k < data->n_entries && read < data->n_requested; ++k) {
    OM__file_class_entry_s& entry = data->entries[k];
    if (entry.instance_count <= 0) continue;
    if (format_4_root_entry(data, entry) || !entry.tagged || entry.current_class == nullptr ||
        !class_selected(data, entry)) {
      pass_over(data);
      continue;
    }
    OM__plan_class_record(data, k);
    for (long i = entry.first_object; i < entry.first_object + entry.instance_count; ++i) {
      const unsigned s = sub_file_id_of(data, i);
      if (!requested(data, s)) {
        pass_over(data);
        continue;
      }
      const unsigned tag = tag_of_sub_file_id(data, s);
      auto* there = (OM_object_s*)TAG_ask_pointer_of_tag(tag);
      if (there == nullptr || OM__is_stub(there)) {
        OM_object_s* object = read_one_object(data, k, tag, i);
        load->listed.push(object);
        ++read;
        continue;
      }
      pass_over(data);
      hold(data, i, there);
      if (entry.root_object_class) adopt_root(data, (OM_root_object_s*)there);
    }
  }
  if (read < data->n_requested)
    ERROR_lprintf("Not all objects loaded %d %d\n", (int)read, data->n_requested);
  return read;
}

// The objects the list load read are sorted by address first.
bool listed_by_this_read(const OM__file_load_s* load, const OM_object_s* object) {
  return std::binary_search(load->listed.items, load->listed.items + load->listed.n, object,
                            std::less<const OM_object_s*>());
}

// Calls the per-object function for each object read, in the caller's order, and reads the tags
// it hands back as a second list.
void follow_up(OM_read_data_s* data, OM_object_s* const* objects, long n_objects) {
  int n_tags = 0;
  unsigned* tags = nullptr;
  for (long j = 0; j < n_objects; ++j)
    data->per_object_fn(data->per_object_data, objects[j], &n_tags, &tags);
  if (n_tags <= 0 || tags == nullptr) {
    if (tags != nullptr) SM_free(tags);
    return;
  }
  const unsigned* caller_tags = data->requested_tags;
  const int caller_tags_n = data->n_requested_tags;
  const int caller_n = data->n_requested;
  unsigned* caller_ids = data->requested_sub_file_ids;
  const bool caller_invert = data->invert;
  const bool caller_subclasses = data->subclasses;
  auto restore = [&] {
    SM_free(tags);
    data->requested_tags = caller_tags;
    data->n_requested_tags = caller_tags_n;
    data->n_requested = caller_n;
    data->requested_sub_file_ids = caller_ids;
    data->invert = caller_invert;
    data->subclasses = caller_subclasses;
  };
  try {
    data->requested_tags = tags;
    data->n_requested_tags = n_tags;
    data->requested_sub_file_ids = nullptr;
    // The follow-up selects the classes of the stubs it was asked for, as they are: the
    // caller's inversion would turn exactly those off.
    data->invert = false;
    data->subclasses = false;
    if (OM__prepare_object_list(data)) {
      OM__resolve_file_classes(data);
      OM__choose_current_classes(data);
      OM__lay_out_file_objects(data);
      data->resynchronise = true;
      state(data)->listing = true;
      load_listed_objects(data);
    }
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

void load_listed_objects_with_callback(OM_read_data_s* data) {
  OM__file_load_s* load = state(data);
  load->listing = true;
  load_listed_objects(data);
  if (data->per_object_fn == nullptr) return;
  // Once for each object this load read, in the order the caller asked for them.
  std::sort(load->listed.items, load->listed.items + load->listed.n, std::less<OM_object_s*>());
  Array<OM_object_s*> in_order;
  for (int j = 0; j < data->n_requested_tags; ++j) {
    auto* object = (OM_object_s*)TAG_ask_pointer_of_tag(data->requested_tags[j]);
    if (object != nullptr && listed_by_this_read(load, object)) in_order.push(object);
  }
  follow_up(data, in_order.items, in_order.n);
}

// A by-class read keeps the objects of unselected untagged classes in a vector of its own, when
// the root object in memory brings none.
void make_untagged_vector(OM_read_data_s* data) {
  long n_untagged = 0;
  for (int k = 0; k < data->n_entries; ++k)
    if (!data->entries[k].tagged) n_untagged += data->entries[k].instance_count;
  if (data->untagged_objects == nullptr && n_untagged > 0) {
    OM_pointer_vla_s* vector = (OM_pointer_vla_s*)OM__create_simple_vla(4, (int)n_untagged);
    data->untagged_objects = (OM_object_s*)vector;
    state(data)->took_vector = false;
  }
}

void load_by_class(OM_read_data_s* data) {
  make_untagged_vector(data);
  Array<OM_object_s*> read_here;
  for (int k = 0; k < data->n_entries; ++k) {
    OM__file_class_entry_s& entry = data->entries[k];
    if (entry.instance_count <= 0) continue;
    if (!entry.selected || format_4_root_entry(data, entry)) {
      pass_over(data);
      continue;
    }
    if (entry.current_class != nullptr) OM__plan_class_record(data, k);
    for (long i = entry.first_object; i < entry.first_object + entry.instance_count; ++i) {
      unsigned tag = 0;
      OM_object_s* there = nullptr;
      long u = -1;
      if (entry.tagged) {
        tag = tag_of_sub_file_id(data, sub_file_id_of(data, i));
        there = (OM_object_s*)TAG_ask_pointer_of_tag(tag);
      } else if (untagged_vector(data) != nullptr) {
        u = untagged_slot(data, i);
        there = (OM_object_s*)untagged_vector(data)->values[u];
      }
      OM_object_s* object = nullptr;
      if (there != nullptr && !OM__is_stub(there)) {
        if (entry.current_class == nullptr)
          ERROR_raise(ERROR_line, OM__code_class_not_known,
                      "Class corresponding to old class \"%s\" not found - has class been renamed?",
                      entry.class_name);
        if (there->isa != entry.current_class->id)
          ERROR_internal(ERROR_line, "Existing object %p is of class %s not %s", (void*)there,
                         class_name(there->isa), class_name(entry.current_class->id));
        adopt(data, i, there);
        if (entry.root_object_class) adopt_root(data, (OM_root_object_s*)there);
        object = there;
      } else {
        object = read_one_object(data, k, tag, i);
        if (!entry.tagged && u >= 0) {
          store_in_vector(data, u, object);
          // A placeholder that stood for the object hands its references over.
          if (OM__is_stub(there)) {
            OM__resolve_stub_references((OM_stub_s*)there, object, false);
            mark_referenced(data, i);
          }
        }
        read_here.push(object);
      }
      if (data->returned != nullptr && entry.explicitly_selected) {
        if (data->n_returned_filled >= data->n_returned_size)
          ERROR_internal(ERROR_line, "miscalculated returned object array %ld %ld",
                         data->n_returned_filled + 1, data->n_returned_size);
        data->returned[data->n_returned_filled++] = object;
      }
    }
  }
  if (data->per_object_fn != nullptr) follow_up(data, read_here.items, read_here.n);
}

void load_remaining_objects(OM_read_data_s* data) {
  for (int k = 0; k < data->n_entries; ++k) {
    OM__file_class_entry_s& entry = data->entries[k];
    if (!visits(data, entry)) continue;
    if (entry.current_class != nullptr) OM__plan_class_record(data, k);
    for (long i = entry.first_object; i < entry.first_object + entry.instance_count; ++i) {
      OM_object_s* target = nullptr;
      unsigned tag = 0;
      long u = -1;
      if (!entry.tagged) {
        if (untagged_vector(data) != nullptr) {
          u = untagged_slot(data, i);
          target = (OM_object_s*)untagged_vector(data)->values[u];
        }
      } else if (entry.current_class != nullptr) {
        tag = tag_of_sub_file_id(data, sub_file_id_of(data, i));
        target = (OM_object_s*)TAG_ask_pointer_of_tag(tag);
      }
      if ((target != nullptr && !OM__is_stub(target)) || entry.current_class == nullptr) {
        adopt(data, i, target);
        continue;
      }
      OM_object_s* object = read_one_object(data, k, tag, i);
      if (!entry.tagged && u >= 0) {
        if (OM__is_stub(target)) {
          OM__resolve_stub_references((OM_stub_s*)target, object, false);
          mark_referenced(data, i);
        }
        store_in_vector(data, u, object);
      }
    }
  }
}

// ---- Orphans ----

struct Reach {
  OM_read_data_s* data;
  Array<OM_object_s*>* found;  // newly reached objects, or NULL
  bool marking;
  const OM_object_s* start;  // entered in found even when it is a sub-object
};

// An object of this file: its root object is the read's (objects without one are the file's
// too unless they are storable under another root).
bool of_this_file(const OM_read_data_s* data, const OM_object_s* object) {
  if (!object_is_a(object, OM_storable_object_c)) return true;
  const OM_root_object_s* root = ((const OM_storable_object_s*)object)->root_object;
  return root == nullptr || root == data->root_object;
}

bool reach(OM_object_s* object, void* d) {
  auto* r = (Reach*)d;
  if (object == nullptr || !OM_valid_pointer(object) || OM__is_stub(object) ||
      object == (OM_object_s*)OM_ask_world()->tombstone)
    return true;
  if (!of_this_file(r->data, object)) return true;
  if (r->marking) {
    if (traversal_marked(object)) return true;
    set_traversal_mark(object);
    if (r->found != nullptr && (object == r->start || !object_is_a(object, OM_subobject_c)))
      r->found->push(object);
    return false;
  }
  if (!traversal_marked(object)) return true;
  clear_traversal_mark(object);
  return false;
}

void delete_orphans(OM_read_data_s* data, Array<OM_object_s*>& candidates) {
  Reach marking{data, nullptr, true, nullptr};
  if (data->root_object != nullptr) OM_traverse(data->root_object, reach, 0, &marking);
  // A candidate the root reaches is kept; what an orphan reaches that the root does not is an
  // orphan too. Each object is marked once, so each orphan is listed once.
  Array<OM_object_s*> orphans;
  for (long c = 0; c < candidates.n; ++c) {
    OM_object_s* candidate = candidates.items[c];
    if (!OM_valid_pointer(candidate) || traversal_marked(candidate)) continue;
    Reach more{data, &orphans, true, candidate};
    OM_traverse(candidate, reach, 0, &more);
  }
  Reach clearing{data, nullptr, false, nullptr};
  if (data->root_object != nullptr) OM_traverse(data->root_object, reach, 0, &clearing);
  for (long o = 0; o < orphans.n; ++o) OM_traverse(orphans.items[o], reach, 0, &clearing);
  // Orphans may point at each other, in cycles too: whichever goes first, another's field then
  // leads to it.
  const bool tolerated = OM__tolerate_dead_targets(true);
  try {
    for (long o = 0; o < orphans.n; ++o) {
      OM_object_s* orphan = orphans.items[o];
      if (!OM_valid_pointer(orphan)) continue;  // went with an orphan deleted before it
      if (object_is_a(orphan, OM_tagged_object_c) && (orphan->om_flags & OM_owns_tag_flag) != 0) {
        const unsigned tag = ((OM_tagged_object_s*)orphan)->tag;
        OM_unload_object(orphan);
        if (tag != 0 && TAG_allocated_tag(tag)) TAG_delete_tag(tag);
      } else {
        OM_delete_object(orphan);
      }
    }
  } catch (...) {
    OM__tolerate_dead_targets(tolerated);
    throw;
  }
  OM__tolerate_dead_targets(tolerated);
}

}  // namespace

bool OM__prepare_object_list(OM_read_data_s* data) {
  const int n = data->n_requested_tags;
  auto* ids = (unsigned*)SM_alloc((size_t)(n > 0 ? n : 1) * sizeof(unsigned));
  auto* classes = (int*)SM_alloc((size_t)(n > 0 ? n : 1) * sizeof(int));
  if (ids == nullptr || classes == nullptr)
    ERROR_raise(ERROR_line, OM__code_out_of_space, "No memory for %d requested objects", n);
  int n_stubs = 0, n_classes = 0;
  bool all_known = true;
  for (int j = 0; j < n; ++j) {
    const unsigned tag = data->requested_tags[j];
    const auto* object = (const OM_object_s*)TAG_ask_pointer_of_tag(tag);
    if (!OM__is_stub(object)) continue;
    const unsigned s = TAG_ask_sub_file_id_of_tag(tag);
    if (s == 0) ERROR_raise(ERROR_line, OM__code_zero_sub_file_id, "Object %u has a sub file id equal to 0", tag);
    ids[n_stubs++] = s;
    const int class_id = ((const OM_stub_s*)object)->object_class;
    if (class_id == -1) all_known = false;
    if (all_known && std::find(classes, classes + n_classes, class_id) == classes + n_classes)
      classes[n_classes++] = class_id;
  }
  std::sort(ids, ids + n_stubs);
  data->requested_sub_file_ids = ids;
  data->n_requested = n_stubs;
  if (all_known && n_classes > 0) {
    data->classes = classes;
    data->n_classes = n_classes;
    data->negative_count = true;
    data->selects_classes = true;
  } else {
    data->classes = nullptr;
    data->n_classes = 0;
    data->selects_classes = false;
  }
  return n_stubs > 0;
}

void OM__start_loading(OM_read_data_s* data) {
  auto* load = (OM__file_load_s*)SM_calloc(1, sizeof(OM__file_load_s));
  const size_t n = data->n_objects > 0 ? (size_t)data->n_objects : 1;
  if (load != nullptr) load->held = (unsigned char*)SM_calloc((n + 7) / 8, 1);
  if (load == nullptr || load->held == nullptr)
    ERROR_raise(ERROR_line, OM__code_out_of_space, "No memory to read %d objects", data->n_objects);
  load->took_vector = data->untagged_objects != nullptr;
  data->load = load;
  data->resynchronise = true;
}

void OM__load_objects(OM_read_data_s* data) {
  if (data->format == 4 && data->root_object == nullptr) {
    // The root object read first may refer to objects the read leaves unread.
    if (data->requested_sub_file_ids == nullptr && data->selects_classes) make_untagged_vector(data);
    load_format_4_roots(data);
  }
  if (data->requested_sub_file_ids != nullptr)
    load_listed_objects_with_callback(data);
  else if (data->selects_classes)
    load_by_class(data);
  else if (data->read_remaining)
    load_remaining_objects(data);
  else
    load_all_objects(data);
}

long OM__count_objects_read(const OM_read_data_s* data) {
  return data->load != nullptr ? data->load->read.n : 0;
}

long OM__count_tagged_objects_read(const OM_read_data_s* data) {
  return data->load != nullptr ? data->load->n_tagged_read : 0;
}

bool OM__made_by_this_read(const OM_read_data_s* data, const OM_object_s* object) {
  if (data->load == nullptr) return false;
  for (long j = 0; j < data->load->read.n; ++j)
    if (data->load->read.items[j] == object) return true;
  return false;
}

OM_object_s* OM__object_read(const OM_read_data_s* data, long i) {
  if (data->load == nullptr || i < 0 || i >= data->n_objects || !held(data, i)) return nullptr;
  return data->objects[i];
}

void OM__mark_object_referenced(OM_read_data_s* data, long i) {
  if (i >= 0 && i < data->n_objects) mark_referenced(data, i);
}

void OM__rehash_read_link_sets(OM_read_data_s* data) {
  OM__file_load_s* load = state(data);
  for (long j = 0; j < load->link_sets.n; ++j) {
    OM_link_set_vla_s* set = load->link_sets.items[j];
    if (!OM_valid_pointer(set)) continue;
    // The probes of a link set visit every slot only when their number is a power of two; any
    // other number from a file could send the rehash round for ever.
    const int n = set->number_of_elements;
    if ((n & (n - 1)) != 0)
      ERROR_raise(ERROR_line, OM__code_corrupt,
                  "Corrupt data found when loading an OM file: link set of %d slots", n);
    OM__rehash_link_set(set);
  }
  load->link_sets.n = 0;
}

void OM__finish_read_objects(OM_read_data_s* data) {
  OM__file_load_s* load = state(data);
  const bool orphans = (data->full_load || data->selects_classes) && data->returned_array == nullptr;
  Array<OM_object_s*> candidates;
  for (long j = 0; j < load->read.n; ++j) {
    OM_object_s* object = load->read.items[j];
    const long number = load->read_numbers.items[j];
    if (orphans && !bit(data->referenced, number) && !object_is(data, object, kRootKind))
      candidates.push(object);
  }
  for (long j = 0; j < load->marked_stubs.n; ++j)
    if (OM__is_stub(load->marked_stubs.items[j])) clear_traversal_mark(load->marked_stubs.items[j]);
  load->marked_stubs.n = 0;
  for (long j = 0; j < load->read.n; ++j) {
    OM_object_s* object = load->read.items[j];
    clear_traversal_mark(object);
    if (object_is(data, object, kMethodicKind)) OM__call_post_read_methods(object);
  }
  if (candidates.n > 0) delete_orphans(data, candidates);
}

void OM__note_failed_frame(OM_read_data_s* data, OM_object_s* holder, char* destination) {
  state(data)->frames.push(Frame{holder, destination});
}

void OM__print_read_stack(OM_read_data_s* data) {
  const OM__file_load_s* load = data->load;
  if (load == nullptr || load->frames.n == 0) return;
  const Array<Frame>& frames = load->frames;
  // The diagnostics follow a failure: a second one while printing must not hide the first.
  try {
    ERROR_lprintf("OM_read_file: error occurred whilst reading\n");
    OM_error_print_object_truncated(frames.items[0].holder);
    if (frames.n >= 3) {
      ERROR_lprintf("which is immediately owned by\n");
      OM_error_print_object_truncated(frames.items[1].holder);
    }
    if (frames.n >= 2) {
      ERROR_lprintf("for which the top object being read is\n");
      OM_error_print_object_truncated(frames.items[frames.n - 1].holder);
    }
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_quiet);
    ex.doDefaultEndAction(ERROR_recover_quiet);
  }
}

void OM__abandon_loading(OM_read_data_s* data) {
  OM__file_load_s* load = data->load;
  if (load == nullptr || data->objects == nullptr) return;
  for (long i = 0; i < data->n_objects; ++i) walk_chain(data, i, nullptr);
  // Without logging, which could raise: the marks are the read's own bookkeeping.
  auto drop_mark = [](OM_object_s* object) {
    if (!OM_valid_pointer(object) || !traversal_marked(object)) return;
    object->om_flags &= (uint16_t)~OM__traversal_mark_flag;
    --OM__number_of_traversal_marks;
  };
  for (long j = 0; j < load->read.n; ++j) drop_mark(load->read.items[j]);
  for (long j = 0; j < load->marked_stubs.n; ++j) drop_mark(load->marked_stubs.items[j]);
}
