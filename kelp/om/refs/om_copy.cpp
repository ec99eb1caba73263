// Copying objects: the copy worker that duplicates an object's bytes and everything it owns,
// the fix-up that redirects the copies' references through the maps of old to new objects and
// tags, and the post-copy methods of the copies.

#include "kelp/om/heap/om_leak_track_private.h"
#include "kelp/om/refs/om_copy.h"

#include <cstring>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_access_hooks.h"
#include "kelp/om/access/om_pointer_private.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/heap/om_delete.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/maps/om_map_private.h"
#include "kelp/om/methods/om_methodic.h"
#include "kelp/om/refs/om_file_history_private.h"
#include "kelp/om/refs/om_link_set_private.h"
#include "kelp/om/refs/om_stub_private.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"

namespace {

// A copy starts as a raw byte image of its source, so the work here lies in what the bytes get
// wrong: owned parts, string reader counts, stub references, tags and owner links. A Worker
// carries the settings of one copy down the recursion, and the public functions differ mainly in
// the Worker they build. Redirecting references is a separate pass that needs the whole group
// copied first, and post-copy methods run after it, so they see finished objects. The filters at
// the end use a shallow copy as a stable list to walk while the original shrinks.
constexpr int32_t kUnsharedString = 0x7FFFFFFF;

using Allocator = void* (*)(int size, void* data);

// Passed unchanged through the whole recursion, so a part gets the same allocator, flags and map
// as the object that owns it.
struct Worker {
  OM_root_object_s* destination;  // null: none
  bool deep;
  // Zero means a heap copy, which is counted as an instance and keeps the flags its allocation
  // came with. Any other value becomes the complete om_flags of the copy, and no instance is
  // counted.
  uint16_t extra_flags;
  Allocator allocate;
  void* data;
  // Receives the parts copied on the way down as well as the top object, so a reference to a part
  // can later be redirected too.
  OM_object_map_s* object_map;  // null: none
};

void* heap_allocate(int size, void*) { return OM__alloc_in_main_area(size); }
void* transient_allocate(int size, void*) { return SM_alloc((size_t)size); }
// The area number travels inside the data pointer itself; nothing is dereferenced, and
// OM_sm_copy_object_in_area does the matching cast.
void* area_allocate(int size, void* data) { return SM_alloc_in_area((int)(intptr_t)data, (size_t)size); }
void* persistent_allocate(int size, void*) { return SM_alloc_persistent((size_t)size); }

// Gates the costlier consistency checks. At level 0 the code carries on past them, so what follows
// a check must still cope with the case it tests, as copy_stub_reference does with a missing
// reference.
bool checking() { return MACH__checking_level > 0; }

char* at(void* object, int64_t offset) { return (char*)object + offset; }

// Fields are reached by byte offset from attribute descriptions, not through their declared type;
// memcpy keeps that within the language's aliasing and alignment rules.
template <class T>
T read_field(const void* object, int64_t offset) {
  T value;
  std::memcpy(&value, (const char*)object + offset, sizeof value);
  return value;
}

template <class T>
void write_field(void* object, int64_t offset, T value) {
  std::memcpy(at(object, offset), &value, sizeof value);
}

bool derives(const OM_object_s* object, int class_id) {
  // A class id of zero or less is answered with false before the lookup, so an id that is not set
  // matches no object.
  return class_id > 0 && OM__derives_from_class_id(OM__ask_class(object->isa), class_id);
}

bool is_holder(const OM_object_s* object) { return derives(object, OM_opt_att_value_c); }

// The holder fields that belong to the holder itself rather than to the value it holds.
bool holder_own_field(const OM_attribute_s* a) {
  // The comparison is by attribute name, so renaming either field in the class description would
  // make the holder's own link count as part of the held value.
  const OM_string_s* name = a->name;
  if (name == nullptr || name->number_of_elements <= 0) return false;
  const char* text = name->values;
  return std::strcmp(text, "attr_p") == 0 || std::strcmp(text, "subobject_owner") == 0;
}

// The first flat attribute after the header fields: isa, om_flags and, for methodic and
// variable objects, the descriptor or the element count.
int first_field(const OM_object_s* object) {
  // The result is an index into flat_attributes, not a byte offset. A plain object starts at index
  // 2; a methodic or variable one starts at 3, because its descriptor or count takes index 2.
  const OM_class_s* klass = OM__ask_class(object->isa);
  return (klass->state & OM_class_methodic) != 0 || klass->variable_attribute != nullptr ? 3 : 2;
}

bool is_named(const OM_attribute_s* a, const char* text) {
  return a->name != nullptr && a->name->number_of_elements > 0 &&
         std::strcmp(a->name->values, text) == 0;
}

// The attribute whose properties steer a field: in a holder, the optional attribute that the
// holder holds its value for stands for the value's, except for the holder's own links. The
// holder is reached through a SubObject link of its owner; steered by that link, a value that is
// no SubObject of its own (a pointer or a link set to objects outside the copy) would be copied
// as an owned part.
const OM_attribute_s* steering_attribute(const OM_object_s* object, const OM_attribute_s* field,
                                         const OM_attribute_s* owner) {
  // Without an owner attribute, as for the top object of a copy, a field is steered by its own
  // properties even inside a holder.
  if (owner != nullptr && is_holder(object) && !holder_own_field(field) &&
      !is_named(field, "next")) {
    const OM_attribute_s* held = ((const OM_opt_att_value_s*)object)->attr_p;
    // A holder whose attr_p is null falls back to the link it was reached through.
    return held != nullptr ? held : owner;
  }
  return field;
}

int element_step(const OM_attribute_s* a) {
  // A field stored by reference occupies one pointer per element, whatever size the attribute
  // gives. With 8-byte pointers, three such elements at offset 16 lie at 16, 24 and 32.
  return (a->properties & OM_deref_property) != 0 ? (int)sizeof(void*) : a->size;
}

// Sets the owner field of a copied part to its new owner.
void set_owner_of_part(OM_object_s* part, OM_object_s* owner) {
  // The two classes keep their owner in different fields. A part of neither class has no owner
  // link and is left untouched; the others are logged before the write so that an undo can restore
  // them.
  if (derives(part, OM_reference_vla_c)) {
    OM__log_if_unlogged(part);
    ((OM_reference_vla_s*)part)->reference_vla_owner = owner;
  } else if (derives(part, OM_subobject_c)) {
    OM__log_if_unlogged(part);
    ((OM_subobject_s*)part)->subobject_owner = owner;
  }
}

// Null means either that the part has no owner field or that the field is empty; callers compare
// the result with a known owner, so both count as not owned by it.
OM_object_s* owner_of_part(const OM_object_s* part) {
  if (derives(part, OM_reference_vla_c)) return ((const OM_reference_vla_s*)part)->reference_vla_owner;
  if (derives(part, OM_subobject_c)) return ((const OM_subobject_s*)part)->subobject_owner;
  return nullptr;
}

// The parts held in a copied array of references that the source object owned directly are
// owned by its copy.
void adopt_elements(OM_object_s* array, const OM_object_s* source, OM_object_s* copy) {
  const OM_class_s* klass = OM__ask_class(array->isa);
  const OM_attribute_s* variable = klass->variable_attribute;
  // Only arrays that store plain pointers are walked. Strings and other elements kept by reference
  // have no owner link to correct.
  if (!derives(array, OM_reference_vla_c) || variable == nullptr ||
      variable->type != OM_pointer_type || (variable->properties & OM_deref_property) != 0)
    return;
  const int n = ((const OM_variable_object_s*)array)->number_of_elements;
  for (int k = 0; k < n; ++k) {
    auto* e = read_field<OM_object_s*>(array, variable->offset + (int64_t)k * (int64_t)sizeof(void*));
    if (e == nullptr || e == (OM_object_s*)OM_ask_tombstone() || OM__is_stub(e)) continue;
    // A copied element still carries its source's owner link, taken over with the bytes. If the
    // array itself was the owner, copy_variable_elements has already corrected it; a link that
    // still names the source object is corrected here, once the array's new owner is known.
    if (owner_of_part(e) == source) set_owner_of_part(e, copy);
  }
}

// The history the copy's stub reference holds: the source's, unless the copy goes to another
// file, whose root object then keeps a history of the referenced file of its own.
OM_file_history_s* history_for_copy(const Worker& w, const OM_object_s* source,
                                    OM_file_history_s* history) {
  // With no history, no destination or a copy within the same file, the source's history can be
  // shared as it is.
  if (history == nullptr || w.destination == nullptr ||
      w.destination == OM_ask_root_object(source))
    return history;
  OM_set_s* set = w.destination->referenced_save_histories;
  if (set != nullptr) {
    // Looking up the file id first keeps one history per referenced file in the destination: a
    // second copied reference to the same file finds the entry and makes no further copy.
    auto* present = (OM_file_history_s*)OM_lookup_in_set(set, history->file_id);
    if (present != nullptr) return present;
  }
  return OM__copy_file_history_to_root(w.destination, history, history->file_id);
}

void copy_stub_reference(const Worker& w, const OM_object_s* source, OM_object_s* copy,
                         int64_t offset, OM_stub_s* stub, const OM_attribute_s* attribute,
                         bool by_tag) {
  // The copied bytes already name the stub, but the stub knows its referencers by object and
  // offset. Without a reference of its own, the copy's field would be unknown to it. The offset is
  // the same in source and copy, which is why one value serves for both the lookup and the
  // creation.
  OM_stub_reference_s* reference = OM__ask_stub_reference(stub, source, (int)offset);
  if (reference == nullptr) {
    if (checking()) {
      if (by_tag)
        ERROR_internal(ERROR_line,
                       "Could not find stub reference for object &%p (copy &%p) offset %d in stub "
                       "&%p",
                       (const void*)source, (void*)copy, (int)offset, (void*)stub);
      ERROR_internal(ERROR_line, "Could not find stub reference for object &%p offset %d in stub &%p",
                     (const void*)source, (int)offset, (void*)stub);
    }
  }
  if (checking()) {
    if (!OM__is_inter_file_stub(stub))
      ERROR_internal(ERROR_line,
                     "Referenced object &%p is not an interfile stub (at offset %d in &%p)",
                     (void*)stub, (int)offset, (void*)copy);
    if (attribute == nullptr) ERROR_assertion_failed(ERROR_line, "att != NULL");
  }
  // With checking off, a reference that was not found yields version 0 and no history, and the
  // copy still gets its reference.
  const int32_t version = reference != nullptr ? reference->version : 0;
  OM_file_history_s* history =
      history_for_copy(w, source, reference != nullptr ? reference->file_ref_history : nullptr);
  OM__create_stub_reference(copy, (int)offset, stub, (uint32_t)version, attribute, history, true);
}

OM_object_s* copy_worker(const Worker& w, const OM_object_s* object,
                         const OM_attribute_s* owner_attribute);

// A string in a field stored by reference: shared ones gain a reader, unshared ones are copied.
OM_object_s* copy_string(const Worker& w, OM_object_s* string) {
  auto* s = (OM_string_s*)string;  // OM_utf8_string_s starts with the same fields
  // The largest 32-bit value marks a string that is not shared and is never counted up. A shared
  // string with count 2 goes to 3 and the same pointer is returned, so source and copy then hold
  // one string between them.
  if (s->reference_count != kUnsharedString) {
    // The string belongs to the source as well, so its old count must be logged before it changes,
    // or an undo would leave a reader too many.
    OM__log_if_unlogged(string);
    ++s->reference_count;
    return string;
  }
  return copy_worker(w, string, nullptr);
}

void note_shallow_subobject(const OM_object_s* object) {
  ERROR_note(ERROR_line, "Attempt to make shallow copy of object %s &%p which has subobjects",
             OM__class_name(OM__ask_class(object->isa)), (const void*)object);
}

// One element of a fixed-length attribute of the copy (step 4 of the worker).
void copy_fixed_element(const Worker& w, const OM_object_s* source, OM_object_s* copy,
                        const OM_attribute_s* field, const OM_attribute_s* owner,
                        int64_t offset) {
  // The field decides how the value is stored, the steering attribute whether it is owned. Inside
  // a holder the two can differ.
  const OM_attribute_s* a = steering_attribute(source, field, owner);
  const bool by_reference = (field->properties & OM_deref_property) != 0;
  const int type = field->type;
  if (type == OM_tag_type && !by_reference) {
    // The value is read from the copy, which still holds the source's bytes here. A tag of a
    // loaded object needs no more work in this pass; only one that leads to a stub needs a new
    // stub reference.
    const auto tag = read_field<uint32_t>(copy, offset);
    if (tag == 0 || tag == OM_ask_tombstone_tag()) return;
    void* target = TAG_ask_pointer_of_tag(tag);
    if (OM__is_stub(target))
      copy_stub_reference(w, source, copy, offset, (OM_stub_s*)target, field, true);
    return;
  }
  if (type != OM_pointer_type && type != OM_string_type && type != OM_utf8_string_type &&
      !by_reference)
    return;
  auto* p = read_field<OM_object_s*>(copy, offset);
  if (p == nullptr || p == (OM_object_s*)OM_ask_tombstone()) return;
  if (by_reference) {
    // Strings are told apart by class rather than by attribute type, because they may be shared,
    // while anything else stored by reference is duplicated even in a shallow copy.
    if (p->isa == OM_string_c || p->isa == OM_utf8_string_c) {
      write_field(copy, offset, copy_string(w, p));
      return;
    }
    OM_object_s* part = copy_worker(w, p, steering_attribute(source, field, owner));
    // The part's bytes still name the source as owner. The new link must be in place before the
    // redirecting pass, which enters a part only when the copy owns it.
    set_owner_of_part(part, copy);
    if (w.deep) adopt_elements(part, source, copy);
    write_field(copy, offset, part);
    return;
  }
  if ((a->properties & OM_subobject_property) != 0 &&
      (a == field || (!holder_own_field(field) && !is_named(field, "next")))) {
    if (w.deep) {
      OM_object_s* part = copy_worker(w, p, a);
      set_owner_of_part(part, copy);
      write_field(copy, offset, part);
    } else {
      // The pointer stays as copied, so the shallow copy and its source now share the part, whose
      // owner link still names the source. Later passes rely on that link to leave the part alone.
      note_shallow_subobject(source);
    }
    return;
  }
  // Reached only for a pointer that is not an owned part. An ordinary target stays as it is until
  // fix_references; a stub needs its reference now.
  if (OM__is_stub(p)) {
    if (checking() && !OM__is_inter_file_stub(p))
      ERROR_internal(ERROR_line, "Cannot copy reference to non-interfile stub &%p from &%p",
                     (void*)p, (const void*)source);
    copy_stub_reference(w, source, copy, offset, (OM_stub_s*)p, field, false);
  }
}

// The elements of the variable attribute of the copy (step 5 of the worker).
void copy_variable_elements(const Worker& w, const OM_object_s* source, OM_object_s* copy,
                            const OM_attribute_s* variable, const OM_attribute_s* owner) {
  // The count comes from the source; the byte copy gave the copy the same number of elements. An
  // empty array is done here.
  const int n = ((const OM_variable_object_s*)source)->number_of_elements;
  if (n <= 0) return;
  // An array says little about what it holds, so the attribute of the object that owns it
  // describes the elements when there is one.
  const OM_attribute_s* described = owner != nullptr ? owner : variable;
  if ((variable->properties & OM_deref_property) != 0) {
    for (int k = 0; k < n; ++k) {
      const int64_t offset = variable->offset + (int64_t)k * (int64_t)sizeof(void*);
      auto* p = read_field<OM_object_s*>(copy, offset);
      if (p == nullptr) continue;
      if (variable->type == OM_string_type) {
        if (p->isa != OM_string_c)
          ERROR_internal(ERROR_line, "Found %s rather than a string",
                         OM__class_name(OM__ask_class(p->isa)));
      } else if (variable->type == OM_utf8_string_type) {
        if (p->isa != OM_utf8_string_c)
          ERROR_internal(ERROR_line, "Found %s rather than a UTF8 string",
                         OM__class_name(OM__ask_class(p->isa)));
      } else {
        // Only the two string types may be stored by reference in a variable attribute; any other
        // type is an error whatever the checking level. Null elements are passed over before this
        // test.
        ERROR_internal(ERROR_line, "Bad attribute type %d", variable->type);
      }
      write_field(copy, offset, copy_string(w, p));
    }
    return;
  }
  switch (variable->type) {
    case OM_tag_type:
      for (int k = 0; k < n; ++k) {
        const int64_t offset = variable->offset + (int64_t)k * (int64_t)sizeof(uint32_t);
        const auto tag = read_field<uint32_t>(copy, offset);
        if (tag == 0 || tag == OM_ask_tombstone_tag()) continue;
        void* target = TAG_ask_pointer_of_tag(tag);
        if (OM__is_stub(target))
          copy_stub_reference(w, source, copy, offset, (OM_stub_s*)target, described, true);
      }
      return;
    case OM_class_type:
      ERROR_internal(ERROR_line, "Attempt to copy object with embedded_class in it");
    case OM_pointer_type: {
      const bool owned = owner != nullptr && (owner->properties & OM_subobject_property) != 0;
      bool noted = false;
      for (int k = 0; k < n; ++k) {
        const int64_t offset = variable->offset + (int64_t)k * (int64_t)sizeof(void*);
        auto* p = read_field<OM_object_s*>(copy, offset);
        if (p == nullptr || p == (OM_object_s*)OM_ask_tombstone()) continue;
        // Tested before ownership: a stub in an array of owned parts is not duplicated but gets
        // another reference.
        if (OM__is_stub(p)) {
          if (checking() && !OM__is_inter_file_stub(p))
            ERROR_internal(ERROR_line, "Cannot copy reference to non-interfile stub &%p from &%p",
                           (void*)p, (const void*)source);
          copy_stub_reference(w, source, copy, offset, (OM_stub_s*)p, described, false);
        } else if (owned) {
          if (w.deep) {
            OM_object_s* part = copy_worker(w, p, owner);
            // A part owned by the array's owner rather than the array is adopted by the owner's
            // copy once the array has one.
            if (owner_of_part(p) == source) set_owner_of_part(part, copy);
            write_field(copy, offset, part);
          } else if (!noted) {
            // One note is enough for the whole array, so ten shared parts produce a single
            // message.
            note_shallow_subobject(source);
            noted = true;
          }
        }
      }
      return;
    }
    default:
      return;
  }
}

// Returns a copy whose owned parts and stub references are in place, but whose ordinary references
// still lead to the old targets. Callers must run fix_references afterwards. The owner attribute
// is the one the object was reached through, and null for a top object or a string.
OM_object_s* copy_worker(const Worker& w, const OM_object_s* object,
                         const OM_attribute_s* owner_attribute) {
  const OM_class_s* klass = OM__ask_class(object->isa);
  if (checking()) {
    if (klass->id < 0)
      ERROR_internal(ERROR_line, "Cannot copy object &%p with -ve class-id %d",
                     (const void*)object, klass->id);
    if (OM__is_stub(object)) ERROR_internal(ERROR_line, "Cannot copy stub &%p", (const void*)object);
    if (OM_is_tombstone(object))
      ERROR_assertion_failed(ERROR_line, "object != (OM_object_p_t)OM_world->tombstone");
  }
  // The size is asked of the object, not of its class, since variable objects of one class differ
  // in length.
  const int size = OM__instance_size(object);
  auto* copy = (OM_object_s*)w.allocate(size, w.data);
  if (copy == nullptr)
    ERROR_raise(ERROR_line, OM__code_out_of_space, "OM out of space trying to allocate %d", size);
  // Must be read before the byte copy below, which overwrites the flags set by the allocation with
  // those of the source.
  const uint16_t given_flags = w.extra_flags == 0 ? copy->om_flags : 0;
  if (w.extra_flags == 0) {
    if (checking() && (klass->state & OM_class_leak_tracked) != 0) OM__track_object(copy, klass, 1);
    OM_int_vla_s* counts = OM_ask_world()->object_counts;
    // The count is indexed by class id, so an id equal to the table's length is already out of
    // range: with 50 entries the last valid id is 49.
    if (counts == nullptr || object->isa >= counts->number_of_elements)
      ERROR_internal(ERROR_line, "No instance count for class id %d", object->isa);
    OM__log_if_unlogged((OM_object_s*)counts);
    ++counts->values[object->isa];
  }
  std::memcpy(copy, object, (size_t)size);
  // Replaces the flags that came over with the source's bytes, since they describe the source's
  // state and not that of the new object.
  copy->om_flags = (uint16_t)(given_flags | w.extra_flags);

  const OM_pointer_vla_s* flat = klass->flat_attributes;
  const int n_flat = flat != nullptr ? flat->number_of_elements : 0;
  for (int i = 0; i < n_flat; ++i) {
    const auto* field = (const OM_attribute_s*)flat->values[i];
    // A negative length marks the variable attribute, which is handled after this loop with the
    // object's real element count.
    if (field == nullptr || field->length < 0 || field->offset < 0) continue;
    // Optional attributes are not read at an offset in the object; their values sit in holders,
    // which are copied through the link that leads to them.
    if ((field->properties & OM_optional_property) != 0) continue;
    const int step = element_step(field);
    if (step <= 0) continue;
    for (int k = 0; k < field->length; ++k)
      copy_fixed_element(w, object, copy, field, owner_attribute,
                         field->offset + (int64_t)k * step);
  }
  if (klass->variable_attribute != nullptr)
    copy_variable_elements(w, object, copy, klass->variable_attribute, owner_attribute);

  if (checking() && copy->isa != object->isa)
    ERROR_internal(ERROR_line, "Object &%p is of class %s but its copy &%p is of class %s",
                   (const void*)object, OM__class_name(klass), (void*)copy,
                   OM__class_name(OM__ask_class(copy->isa)));
  // Variable objects such as arrays are left out of the map, so a reference to one is not
  // redirected. Parts enter the map before their owner, because the recursion has finished by now.
  if (w.object_map != nullptr && !derives(object, OM_variable_object_c))
    OM_insert_into_map(w.object_map, (OM_object_s*)object, copy);
  return copy;
}

// ---- Reference fix-up ----

struct Maps {
  // A null map here or below means that references of that kind keep their old values.
  OM_object_map_s* objects;
  OM_tag_map_s* tags;
  OM_int_map_s* ki_tags;
  // Pointers replaced by their images so far: a link set that had any is hashed again.
  mutable int64_t rewritten = 0;
};

// The object a back pointer is recorded from: the owner of an array of references, and a
// holder's first owner that is no holder.
OM_object_s* referencing_owner(OM_object_s* object) {
  // Back pointers should name an object that users of the reference know, so arrays and holders
  // are climbed past. For a holder in an array owned by X the result is X.
  OM_object_s* o = object;
  for (int depth = 0; o != nullptr; ++depth) {
    if (depth > 10000)
      ERROR_internal(ERROR_line, "Owners of &%p form a loop", (void*)object);
    if (is_holder(o))
      o = ((OM_opt_att_value_s*)o)->subobject_owner;
    else if (derives(o, OM_reference_vla_c))
      o = ((OM_reference_vla_s*)o)->reference_vla_owner;
    else
      break;
  }
  // If the chain ends in a missing owner, the object started from stands in, so the result is null
  // only for a null argument.
  return o != nullptr ? o : object;
}

// A part that the copy owns, not one it shares with its source.
bool owned_by(const OM_object_s* part, const OM_object_s* owner) {
  if (derives(part, OM_reference_vla_c))
    return ((const OM_reference_vla_s*)part)->reference_vla_owner == owner;
  if (derives(part, OM_subobject_c)) return ((const OM_subobject_s*)part)->subobject_owner == owner;
  return false;
}

void fix_references(OM_object_s* copy, const Maps& m, const OM_attribute_s* owner);

void fix_element(OM_object_s* copy, const Maps& m, const OM_attribute_s* a, int type,
                 bool is_tag_field, int64_t offset) {
  const bool sm_copy = (copy->om_flags & OM_copy_flag) != 0;
  switch (type) {
    case OM_pointer_type: {
      auto* p = read_field<OM_object_s*>(copy, offset);
      if (p == nullptr || p == (OM_object_s*)OM_ask_tombstone()) return;
      if ((a->properties & OM_subobject_property) != 0) {
        // A part still owned by someone else is shared with the source after a shallow copy;
        // entering it would rewrite references of the source.
        if (owned_by(p, copy)) fix_references(p, m, a);
        return;
      }
      // The stub reference was already created while copying, and a stub is neither mapped nor
      // given a back pointer.
      if (OM__is_stub(p)) return;
      if (m.objects != nullptr) {
        // A target with no image was not copied, so the reference keeps leading to the old object.
        // If A and B are copied and A refers to B and C, the new A refers to the new B and the old
        // C.
        OM_object_s* image = OM_lookup_in_map(m.objects, p);
        if (image != nullptr) {
          OM__log_if_unlogged(copy);
          write_field(copy, offset, image);
          p = image;
          ++m.rewritten;
        }
      }
      // A copy outside the heap leaves no record behind that would outlive it.
      if ((a->properties & OM_two_way_property) != 0 && !sm_copy)
        BPM__add_reference(referencing_owner(copy), p, a);
      return;
    }
    case OM_tag_type: {
      // An object's own tag names the object and is no reference; mapping it could give the object
      // another one's identity.
      if (is_tag_field) return;
      auto tag = read_field<uint32_t>(copy, offset);
      if (tag == 0 || tag == OM_ask_tombstone_tag()) return;
      if (m.tags != nullptr) {
        // Zero is the null tag, so it can stand for an absent entry, and the old tag is then kept.
        const unsigned image = OM_lookup_in_tag_map(m.tags, tag);
        if (image != 0) {
          OM__log_if_unlogged(copy);
          write_field(copy, offset, (uint32_t)image);
          tag = image;
        }
      }
      if ((a->properties & OM_two_way_property) != 0 && !sm_copy) {
        auto* target = (OM_object_s*)TAG_ask_pointer_of_tag(tag);
        if (target != nullptr && !OM__is_stub(target))
          BPM__add_reference(referencing_owner(copy), target, a);
      }
      return;
    }
    case OM_ki_tag_type: {
      const auto ki = read_field<int32_t>(copy, offset);
      if (ki == 0 || m.ki_tags == nullptr) return;
      using Contains = bool (*)(OM_index_for_map_s*, int);
      using Lookup = int (*)(OM_index_for_map_s*, int);
      // Unlike object and tag references, a nonzero value missing from a given map is an error
      // rather than a reference to something outside the copy.
      if (!om_map::pub<Contains>(m.ki_tags, OM_map_contains_key_slot)(m.ki_tags, ki))
        ERROR_internal(ERROR_line, "ki_tag %d is not in ki_tag_map &%p", ki, (void*)m.ki_tags);
      const int image = om_map::pub<Lookup>(m.ki_tags, OM_map_lookup_slot)(m.ki_tags, ki);
      OM__log_if_unlogged(copy);
      write_field(copy, offset, (int32_t)image);
      return;
    }
    case OM_class_type:
      ERROR_internal(ERROR_line, "can't cope with object &%p with embedded class", (void*)copy);
    default:
      return;
  }
}

void fix_references(OM_object_s* copy, const Maps& m, const OM_attribute_s* owner) {
  const OM_class_s* klass = OM__ask_class(copy->isa);
  const bool holder = is_holder(copy);
  const bool reference_vla = derives(copy, OM_reference_vla_c);
  const bool subobject = derives(copy, OM_subobject_c);
  const bool tagged = derives(copy, OM_tagged_object_c);
  const OM_pointer_vla_s* flat = klass->flat_attributes;
  const int n_flat = flat != nullptr ? flat->number_of_elements : 0;
  // Starting past the header keeps class id, flags and element count from being treated as
  // references.
  for (int i = first_field(copy); i < n_flat; ++i) {
    const auto* field = (const OM_attribute_s*)flat->values[i];
    if (field == nullptr || field->offset < 0) continue;
    if ((field->properties & OM_optional_property) != 0) continue;
    if (holder && holder_own_field(field)) continue;
    // The owner links were set while copying and point upwards; following them as references would
    // leave the part being worked on.
    if ((reference_vla && is_named(field, "reference_vla_owner")) ||
        (subobject && is_named(field, "subobject_owner")))
      continue;
    const bool variable = field->length < 0;
    // A variable attribute has no fixed length, so its element count is taken from the copy
    // itself.
    const int n = variable ? ((const OM_variable_object_s*)copy)->number_of_elements : field->length;
    const int step = element_step(field);
    if (n <= 0 || step <= 0) continue;
    const OM_attribute_s* a = field;
    if (holder && owner != nullptr && !is_named(field, "next")) a = owner;
    if (reference_vla && variable && owner != nullptr) a = owner;
    if ((field->properties & OM_deref_property) != 0) {
      for (int k = 0; k < n; ++k) {
        auto* p = read_field<OM_object_s*>(copy, field->offset + (int64_t)k * step);
        // Of the values stored by reference only arrays owned by this copy are entered. Strings
        // hold no references, and a shared array belongs to the source.
        if (p == nullptr || !derives(p, OM_reference_vla_c) || !owned_by(p, copy)) continue;
        const int64_t before = m.rewritten;
        fix_references(p, m, field);
        // Its members sit where their sources' addresses hashed.
        if (m.rewritten != before && derives(p, OM_link_set_vla_c))
          OM__rehash_link_set((OM_link_set_vla_s*)p);
      }
      continue;
    }
    const bool is_tag_field = tagged && is_named(field, "tag") && field->type == OM_tag_type;
    for (int k = 0; k < n; ++k)
      fix_element(copy, m, a, field->type, is_tag_field, field->offset + (int64_t)k * step);
  }
}

// ---- Post-copy ----

bool is_methodic(const OM_object_s* object) {
  return (OM__ask_class(object->isa)->state & OM_class_methodic) != 0;
}

void post_copy(OM_object_s* copy) {
  if (is_methodic(copy)) OM__call_post_copy_methods(copy);
}

// Runs the post-copy method of the copy and of every part it owns.
void post_copy_owned(OM_object_s* copy) {
  // The owner's methods run before those of its parts, and the parts are reached by recursion
  // through their owner links.
  post_copy(copy);
  const OM_class_s* klass = OM__ask_class(copy->isa);
  const OM_pointer_vla_s* flat = klass->flat_attributes;
  const int n_flat = flat != nullptr ? flat->number_of_elements : 0;
  for (int i = first_field(copy); i < n_flat; ++i) {
    const auto* field = (const OM_attribute_s*)flat->values[i];
    if (field == nullptr || field->offset < 0 || field->type != OM_pointer_type) continue;
    if ((field->properties & OM_optional_property) != 0) continue;
    const bool variable = field->length < 0;
    const int n = variable ? ((const OM_variable_object_s*)copy)->number_of_elements : field->length;
    const bool by_reference = (field->properties & OM_deref_property) != 0;
    // Pointers that are neither stored by reference, nor marked as subobjects, nor elements of a
    // reference array are skipped. Those that pass must still name this copy as their owner below.
    if (!by_reference && (field->properties & OM_subobject_property) == 0 &&
        !(variable && derives(copy, OM_reference_vla_c)))
      continue;
    for (int k = 0; k < n; ++k) {
      auto* p = read_field<OM_object_s*>(copy, field->offset + (int64_t)k * (int64_t)sizeof(void*));
      if (p != nullptr && p != (OM_object_s*)OM_ask_tombstone() && !OM__is_stub(p) &&
          owned_by(p, copy))
        post_copy_owned(p);
    }
  }
}

// ---- The copies of one object ----

void clear_tag(OM_object_s* copy) {
  if (!derives(copy, OM_tagged_object_c)) return;
  // The byte copy took over the source's tag. Left in place, two objects would claim one tag, and
  // the copy might pass for its owner.
  auto* t = (OM_tagged_object_s*)OM__log_if_unlogged(copy);
  t->tag = 0;
  t->om_flags &= (uint16_t)~OM_owns_tag_flag;
}

// Puts a storable deep copy into the destination's file.
void init_in_destination(OM_object_s* copy, OM_root_object_s* destination) {
  // The first match wins, so the more special class has to be tested first; an object that is both
  // versioned and tagged would otherwise get only the tagged set-up.
  if (derives(copy, OM_versioned_object_c))
    OM_init_versioned_object((OM_versioned_object_s*)copy, destination);
  else if (derives(copy, OM_tagged_object_c))
    OM_init_tagged_object((OM_tagged_object_s*)copy, destination);
  else if (derives(copy, OM_storable_object_c))
    OM_init_storable_object((OM_storable_object_s*)copy, destination);
}

// References are not yet redirected when this returns, so a group can be copied completely first.
// The old tag is cleared before the object is put into its file. A subobject that is not storable
// has no file entry and takes the destination root as its owner.
OM_object_s* deep_copy(const OM_object_s* object, OM_root_object_s* destination,
                       OM_object_map_s* map) {
  const Worker w{destination, true, 0, heap_allocate, nullptr, map};
  OM_object_s* copy = copy_worker(w, object, nullptr);
  clear_tag(copy);
  if (derives(copy, OM_storable_object_c)) {
    init_in_destination(copy, destination);
  } else if (derives(copy, OM_subobject_c)) {
    ((OM_subobject_s*)OM__log_if_unlogged(copy))->subobject_owner = (OM_object_s*)destination;
  }
  return copy;
}

OM_object_s* shallow_copy(const void* object, uint16_t extra_flags, Allocator allocate,
                          void* data) {
  if (object == nullptr) ERROR_internal(ERROR_line, "Cannot copy a NULL object");
  // There is no destination, so stub references share the source's histories, and no map, so
  // nothing is redirected later.
  const Worker w{nullptr, false, extra_flags, allocate, data, nullptr};
  OM_object_s* copy = copy_worker(w, (const OM_object_s*)object, nullptr);
  // Copies outside the heap keep the tag value of their source; a heap copy is left with tag 0.
  if (extra_flags == 0) clear_tag(copy);
  // With all maps null no reference changes its target; what remains is recording the back
  // pointers of two-way references, which only heap copies get.
  fix_references(copy, Maps{nullptr, nullptr, nullptr}, nullptr);
  post_copy(copy);
  return copy;
}

}  // namespace

OM_object_s* OM_copy_object(const void* object) {
  return shallow_copy(object, 0, heap_allocate, nullptr);
}

OM_object_s* OM_sm_copy_object(const void* object) {
  return shallow_copy(object, OM_copy_flag, transient_allocate, nullptr);
}

OM_object_s* OM_sm_copy_object_in_area(const void* object, int area) {
  return shallow_copy(object, OM_copy_flag, area_allocate, (void*)(intptr_t)area);
}

OM_object_s* OM_sm_persistent_copy_object(const void* object) {
  return shallow_copy(object, OM_copy_flag, persistent_allocate, nullptr);
}

OM_object_s* OM_deep_copy_object(const void* object, const void* destination) {
  if (object == nullptr) ERROR_internal(ERROR_line, "Cannot copy a NULL object");
  const auto* source = (const OM_object_s*)object;
  // The destination may be any object of the target file, since only its root object is used.
  OM_root_object_s* root = destination != nullptr ? OM_ask_root_object(destination) : nullptr;
  if (checking()) {
    if (derives(source, OM_storable_object_c)) {
      const bool has_root = OM_ask_root_object(source) != nullptr;
      // Both must be present or both absent: a storable object outside any file can only be copied
      // without a destination root, and one inside a file needs one.
      if (has_root != (root != nullptr))
        ERROR_assertion_failed(ERROR_line,
                               "a storable object has a root object exactly when its "
                               "destination has one");
    } else if (root == nullptr) {
      ERROR_assertion_failed(ERROR_line, "a non-storable object needs a destination root object");
    }
  }
  OM_object_s* copy = deep_copy(source, root, nullptr);
  // No map was kept, so a reference inside the copy that led to one of the source's own parts
  // still leads to the old part. OM_copy_objects is the call that redirects such references.
  fix_references(copy, Maps{nullptr, nullptr, nullptr}, nullptr);
  post_copy(copy);
  return copy;
}

namespace {

// Only the flattened member array is freed by the destructor. The maps must be released through
// delete_temporary_maps, on success and on failure alike.
struct CopyObjects {
  OM_object_s** members = nullptr;
  int count = 0;
  OM_object_map_s* objects = nullptr;
  OM_tag_map_s* tags = nullptr;
  bool temporary_objects = false;
  bool temporary_tags = false;

  ~CopyObjects() {
    if (members != nullptr) SM_free(members);
  }
};

void run_copy(CopyObjects& c, OM_object_map_s* root_object_map, OM_int_map_s* ki_tag_map) {
  std::vector<OM_object_s*> copies((size_t)c.count, nullptr);
  // All members are copied before any reference is touched. If the first member refers to the
  // last, its image exists only once this loop is done.
  for (int i = 0; i < c.count; ++i) {
    OM_object_s* member = c.members[i];
    // Without a root map each copy goes into the file of its own member; with one, that file's
    // root must have an entry, or the call fails. A member with no root stays without one.
    OM_root_object_s* destination = OM_ask_root_object(member);
    if (root_object_map != nullptr && destination != nullptr) {
      auto* mapped = (OM_root_object_s*)OM_lookup_in_map(root_object_map, (OM_object_s*)destination);
      if (mapped == nullptr)
        ERROR_internal(ERROR_line,
                       "OM_copy_objects: object &%p has root object &%p that wasn't in the "
                       "argument list",
                       (void*)member, (void*)destination);
      destination = mapped;
    }
    OM_object_s* copy = deep_copy(member, destination, c.objects);
    copies[(size_t)i] = copy;
    // The copy's tag can be read only after deep_copy has put it into its file, since the tag
    // taken over from the source was cleared there.
    if (derives(member, OM_tagged_object_c))
      OM_insert_into_tag_map(c.tags, OM_ask_object_tag(member), OM_ask_object_tag(copy));
  }
  const Maps maps{c.objects, c.tags, ki_tag_map};
  for (int i = 0; i < c.count; ++i) fix_references(copies[(size_t)i], maps, nullptr);
  // A separate loop, so that a method that looks from one copy to another finds references already
  // redirected in both.
  for (int i = 0; i < c.count; ++i) post_copy_owned(copies[(size_t)i]);
}

void delete_temporary_maps(CopyObjects& c) {
  // Only maps the caller did not ask for are deleted; the pointers are cleared afterwards so that
  // a further call finds nothing to do.
  if (c.temporary_objects && c.objects != nullptr) OM_delete_object(c.objects);
  if (c.temporary_tags && c.tags != nullptr) OM_delete_object(c.tags);
  c.objects = nullptr;
  c.tags = nullptr;
}

}  // namespace

void OM_copy_objects(OM_set_s* object_set, OM_object_map_s* root_object_map,
                     OM_object_map_s** object_map, OM_tag_map_s** tag_map,
                     OM_int_map_s* ki_tag_map) {
  // The copies are made inside a mark of their own so that filling them logs nothing more; the
  // mark joins the caller's on every exit, so that a copy that fails half-way is still taken
  // back by the caller's undo.
  const int mark = OM_place_undo_mark();
  CopyObjects c;
  try {
    if (object_set == nullptr) {
      // With checking off a null set is accepted and nothing is copied. For a null or empty set
      // the caller's map pointers stay as they were.
      if (checking()) ERROR_internal(ERROR_line, "object_set is NULL");
    } else if (OM_sizeof_set(object_set) > 0) {
      OM_flatten_set(object_set, &c.count, &c.members);
      c.temporary_objects = object_map == nullptr;
      c.temporary_tags = tag_map == nullptr;
      // There are three cases: a null argument gives a temporary map, a pointer to null gets a new
      // map that the caller keeps, and an existing map is extended. Entries already in an existing
      // map take part in redirecting, so a later call can link its copies to those of an earlier
      // one.
      c.objects = object_map != nullptr && *object_map != nullptr ? *object_map : OM_create_object_map();
      if (object_map != nullptr) *object_map = c.objects;
      c.tags = tag_map != nullptr && *tag_map != nullptr ? *tag_map : OM_create_tag_map();
      if (tag_map != nullptr) *tag_map = c.tags;
      run_copy(c, root_object_map, ki_tag_map);
      delete_temporary_maps(c);
    }
  } catch (...) {
    try {
      delete_temporary_maps(c);
    } catch (...) {
      // The failure of the copy is the one reported; the caller's undo removes the maps.
    }
    OM_remove_undo_mark(mark);
    throw;
  }
  OM_remove_undo_mark(mark);
}

// ---- Filters ----

namespace {

struct SetFilter {
  OM_set_s* set;
  OM_set_apply_fn_t fn;
  void* data;
};

// The member comes from the walk over the copy, while the deletion goes to the original set. This
// works because a shallow copy holds the same member pointers.
bool filter_member(OM_object_s* member, void* data) {
  const auto* f = (const SetFilter*)data;
  if (!f->fn(member, f->data)) OM_delete_from_set(f->set, member);
  // The answer of fn decides only about the deletion; the walk is given false for each member.
  return false;
}

struct MapFilter {
  OM_string_object_map_s* map;
  OM_string_object_map_filter_fn_t fn;
  void* data;
};

bool filter_entry(const char* text, OM_object_s* object, void* data) {
  const auto* f = (const MapFilter*)data;
  if (!f->fn(text, object, f->data)) {
    using Delete = void (*)(OM_index_for_map_s*, const char*);
    om_map::pub<Delete>(f->map, OM_map_delete_slot)(f->map, text);
  }
  return false;
}

// Walks a copy of the container, which the deletions from the original leave alone, and
// deletes the copy also when fn raises.
template <class Walk>
void walk_copy(void* container, Walk walk) {
  // The copy is shallow, so only the container and what it stores by reference are duplicated, not
  // the objects it lists.
  OM_object_s* copy = OM_copy_object(container);
  try {
    walk(copy);
  } catch (...) {
    OM_delete_object(copy);
    throw;
  }
  OM_delete_object(copy);
}

}  // namespace

void OM_filter_set(OM_set_s* set, OM_set_apply_fn_t fn, void* data) {
  if (set == nullptr || fn == nullptr) ERROR_internal(ERROR_line, "OM_filter_set needs a set and a function");
  SetFilter f{set, fn, data};
  // Members for which fn returns true stay. With a, b and c in the set and false for b alone, all
  // three are visited and a and c remain.
  walk_copy(set, [&](OM_object_s* copy) { OM_for_all_in_set((OM_set_s*)copy, filter_member, &f); });
}

void OM_filter_string_object_map(OM_string_object_map_s* map,
                                 OM_string_object_map_filter_fn_t fn, void* data) {
  if (map == nullptr || fn == nullptr)
    ERROR_internal(ERROR_line, "OM_filter_string_object_map needs a map and a function");
  MapFilter f{map, fn, data};
  walk_copy(map, [&](OM_object_s* copy) {
    using ForAll = bool (*)(OM_index_for_map_s*, bool (*)(const char*, OM_object_s*, void*), void*);
    // The copy is walked through its own table of operations, while filter_entry deletes by key
    // from the original map held in f.
    auto* m = (OM_index_for_map_s*)copy;
    om_map::pub<ForAll>(m, OM_map_for_all_slot)(m, filter_entry, &f);
  });
}
