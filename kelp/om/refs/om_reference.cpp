// The operations that treat an object's references as a whole: copying one, writing a new
// target into one, the walks over the references an object holds and over the back references
// it is the target of, removing, clearing, locating and replacing references, and collecting
// or rewriting every pointer or ki-tag value of an object.

#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kelp/bpm/bpm.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_access_hooks.h"
#include "kelp/om/access/om_access_private.h"
#include "kelp/om/access/om_pointer_private.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/dictionary/om_layout_private.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/heap/om_delete_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/methods/om_cascade_private.h"
#include "kelp/om/refs/om_file_history_private.h"
#include "kelp/om/refs/om_link_set_private.h"
#include "kelp/om/refs/om_ref_handlers_private.h"
#include "kelp/om/refs/om_reference_private.h"
#include "kelp/om/refs/om_stub_private.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"

// Raised by OM_remove_reference when the last dimension of the attribute has a fixed extent, since
// an element can be taken out only of an array that can shrink.
#define OM__code_not_vla_attribute 580150

namespace {

// ---- Fields ----

uint32_t tag_at(const char* field) {
  // The bytes are copied instead of read through a cast pointer, so the field needs no particular
  // alignment and no declared type; the other field helpers here do the same.
  uint32_t value = 0;
  std::memcpy(&value, field, sizeof value);
  return value;
}

OM_object_s* pointer_at(const char* field) {
  OM_object_s* value = nullptr;
  std::memcpy(&value, field, sizeof value);
  return value;
}

void write_pointer(char* field, const void* value) { std::memcpy(field, &value, sizeof value); }

void write_tag(char* field, uint32_t value) { std::memcpy(field, &value, sizeof value); }

OM_object_s* tombstone() { return (OM_object_s*)OM_ask_tombstone(); }

// The object a tag field names, for its back pointer: none for 0 and the tombstone's tag.
OM_object_s* object_of_tag(uint32_t tag) {
  // Both values are tested before the tag table is asked, so callers can treat a null result as
  // "no back pointer to keep". target_of_tag puts the tombstone back for callers that must tell it
  // from an empty field.
  if (tag == 0 || tag == OM_ask_tombstone_tag()) return nullptr;
  return (OM_object_s*)TAG_ask_pointer_of_tag(tag);
}

// The object a tag field refers to as a pointer field would hold it: the tombstone for its tag.
OM_object_s* target_of_tag(uint32_t tag) {
  if (tag != 0 && tag == OM_ask_tombstone_tag()) return tombstone();
  return object_of_tag(tag);
}

// The tag a tag field holds for the object.
uint32_t tag_for(OM_object_s* target) {
  // The inverse of target_of_tag: null becomes 0 and the tombstone becomes its reserved tag, so
  // neither reaches OM_ask_object_tag.
  if (target == nullptr) return 0;
  if (target == tombstone()) return OM_ask_tombstone_tag();
  // A stub stands for its tag; one without a tag must not be given one here.
  if (OM__is_stub(target)) return ((const OM_stub_s*)target)->tag;
  return OM_ask_object_tag(target);
}

// The test that guards back pointer calls and reports: null and the tombstone are legal field
// contents but are not the target of a recorded reference. A stub does pass, because it stands for
// a real object.
bool names_an_object(const OM_object_s* target) {
  return target != nullptr && target != tombstone();
}

bool is_a(const void* object, int class_id) {
  // The object's own class id is used without checking it, so this suits objects already known to
  // be live; of_class below validates the id first and fits pointers found in fields. A class id
  // of 0 or less matches nothing.
  return class_id > 0 && object != nullptr && OM_is_subclass(((const OM_object_s*)object)->isa,
                                                             class_id);
}

bool of_class(const OM_object_s* object, int class_id) {
  return object != nullptr && OM_valid_class_id(object->isa) &&
         OM_is_subclass(object->isa, class_id);
}

int dims_of(const OM_attribute_s* attribute) {
  // No dims array means a plain single field, reported as 0 dimensions. Callers rely on this: 0
  // means the value lies directly at the attribute's offset, without subscripts.
  return attribute->dims != nullptr ? attribute->dims->number_of_elements : 0;
}

bool is_deref(const OM_attribute_s* attribute) {
  // True when the field holds a pointer to an array object that carries the references, not a
  // reference itself. Relation attributes count even without the property, because their links
  // also live in such an array.
  return (attribute->properties & OM_deref_property) != 0 ||
         attribute->type == OM_relation_type;
}

bool owns_subobject(const OM_attribute_s* attribute) {
  // Decides between descending and reporting: the walks go into a target held by an owning
  // attribute, while a target of any other attribute is handed to the callback as a reference.
  return (attribute->properties & OM_subobject_property) != 0;
}

bool is_two_way(const OM_attribute_s* attribute) {
  // A two-way attribute has its references recorded with BPM as back references of the target, so
  // a write to such a field must remove the record of the old target and add one for the new.
  return (attribute->properties & OM_two_way_property) != 0;
}

int defining_class_id(const OM_attribute_s* attribute) {
  return attribute->defining_class != nullptr ? attribute->defining_class->id : 0;
}

// The owner and root-object fields of the object headers: links the object manager keeps,
// not references the object holds.
bool is_header_field(const OM_attribute_s* attribute) {
  const int defining = defining_class_id(attribute);
  // An attribute without a defining class gives 0 and is treated as an ordinary field, even if one
  // of the compared class ids were 0.
  return defining != 0 && (defining == OM_subobject_c || defining == OM_reference_vla_c ||
                           defining == OM_storable_object_c);
}

const char* attribute_label(int attribute_id) {
  // Error texts may be built for an id that names no attribute at all, so the id is validated
  // before its name is asked.
  return OM_valid_attribute_id(attribute_id) ? OM_ask_attribute_name(attribute_id) : "?";
}

int element_size(const OM_attribute_s* attribute) {
  // The size recorded with the attribute wins; the size of the type is only the fallback when none
  // is recorded.
  return attribute->size > 0 ? attribute->size : OM__type_element_size(attribute->type);
}

// The elements of an array object and their size; null for an object that is not one.
char* array_elements(OM_object_s* array, int* size) {
  int fixed = 0;
  // The class supplies two numbers: the length of the fixed part, after which the elements start,
  // and the size of one element. With a fixed part of 48 and size 8, element 2 lies at byte 48 + 2
  // * 8 = 64 of the object.
  if (!OM__ask_vla_layout(array->isa, &fixed, size)) return nullptr;
  return (char*)array + fixed;
}

int array_length(const OM_object_s* array) {
  // Null counts as an empty array, so a range check against the result refuses subscripts on a
  // missing array before anything reads it. A non-null argument must really be a variable-length
  // object, as the cast is unchecked.
  return array != nullptr ? ((const OM_variable_object_s*)array)->number_of_elements : 0;
}

// The flat attribute list of a class: isa and om_flags come first and are skipped everywhere.
struct FlatAttributes {
  explicit FlatAttributes(const OM_class_s* klass) : list(klass->flat_attributes) {}
  // A class without a flat list simply has no attributes, so loops over it end at once and
  // operator[] is never reached through them.
  int size() const { return list != nullptr ? list->number_of_elements : 0; }
  OM_attribute_s* operator[](int i) const { return (OM_attribute_s*)list->values[i]; }
  const OM_pointer_vla_s* list;
};
constexpr int kFirstReferenceAttribute = 2;

// A transient array grown by ten entries at a time, freed unless released to the caller.
template <class T>
class GrowingArray {
 public:
  GrowingArray() = default;
  // Frees whatever is still held. release() sets values_ to null first, so an array that went to
  // the caller is not freed a second time here.
  ~GrowingArray() { SM_free(values_); }
  GrowingArray(const GrowingArray&) = delete;
  GrowingArray& operator=(const GrowingArray&) = delete;
  void push(T value) {
    if (count_ == capacity_) grow();
    values_[count_++] = value;
  }
  int count() const { return count_; }
  // The array for the caller, null when empty.
  T* release() {
    T* values = count_ > 0 ? values_ : nullptr;
    // An array that never received an entry is given up here and the caller gets null, so a count
    // of 0 goes with a null array in the functions that return both.
    if (count_ == 0) SM_free(values_);
    values_ = nullptr;
    count_ = capacity_ = 0;
    return values;
  }

 private:
  void grow() {
    const int64_t capacity = (int64_t)capacity_ + 10;
    // The limit keeps the byte size within an int and is tested in 64 bits, so the test itself
    // cannot overflow. With 8-byte entries the largest capacity let through is 268435450; the next
    // step of ten is refused.
    if (capacity > INT_MAX / (int64_t)sizeof(T))
      ERROR_raise(ERROR_line, OM__code_out_of_space, "OM out of space trying to allocate %lld",
                  (long long)capacity * (long long)sizeof(T));
    // The result goes into a local first, so values_ still refers to the old block, and the
    // destructor still has it, when the allocation fails.
    T* values = (T*)SM_realloc(values_, (size_t)capacity * sizeof(T));
    if (values == nullptr)
      ERROR_raise(ERROR_line, OM__code_out_of_space, "OM out of space trying to allocate %lld",
                  (long long)capacity * (long long)sizeof(T));
    values_ = values;
    capacity_ = (int)capacity;
  }
  T* values_ = nullptr;
  int count_ = 0;
  int capacity_ = 0;
};

// A transient array of n entries, freed unless released.
template <class T>
class TransientArray {
 public:
  explicit TransientArray(int n) {
    // A size of zero or less allocates nothing and leaves null. Callers use this on purpose to ask
    // for an optional array, as with the ids in OM_ask_referencing_objects.
    if (n <= 0) return;
    // The entries start zeroed, so one that is never filled reads as null or 0 and not as garbage.
    values_ = (T*)SM_calloc((size_t)n, sizeof(T));
    if (values_ == nullptr)
      ERROR_raise(ERROR_line, OM__code_out_of_space, "OM out of space trying to allocate %lld",
                  (long long)n * (long long)sizeof(T));
  }
  ~TransientArray() { SM_free(values_); }
  TransientArray(const TransientArray&) = delete;
  TransientArray& operator=(const TransientArray&) = delete;
  T* get() const { return values_; }
  T* release() {
    // Ownership moves to the caller, who then has to free the array; the destructor finds null.
    T* values = values_;
    values_ = nullptr;
    return values;
  }

 private:
  T* values_ = nullptr;
};

// ---- Writing a new target ----

}  // namespace

void OM__tell_reference_replaced(OM_object_s* object, const OM_attribute_s* attribute) {
  constexpr int kReferenceReplacedSlot = 38;
  if (attribute == nullptr || object == nullptr) return;
  OM_object_s* owner = object;
  // A reference inside a reference array belongs to the array's owner, so the owner's class
  // supplies the method and the owner is passed to it. An array that has no owner tells nobody.
  if (OM__is_of_class(owner, OM_reference_vla_c))
    owner = ((OM_reference_vla_s*)owner)->reference_vla_owner;
  if (owner == nullptr) return;
  const OM_function_fn_t replaced = OM__ask_public_method(owner, kReferenceReplacedSlot);
  // The method gets the owning object and the attribute id, not the element that changed, so a
  // receiver has to look at the attribute as a whole.
  if (replaced != nullptr) kelp::om::slot_as<intptr_t (*)(void*, int)>(replaced)(owner, attribute->id);
}

void OM__set_reference_target(OM_object_s* object, int offset, const OM_attribute_s* attribute,
                              OM_object_s* target) {
  char* field = (char*)object + offset;
  const bool two_way = is_two_way(attribute);
  // The back pointer is recorded for the object that owns the field. When object is an array or a
  // holder, the owner differs from it, so logging below uses object while the BPM calls use owner.
  OM_object_s* owner = two_way ? OM__back_pointer_owner(object) : nullptr;
  if (attribute->type == OM_tag_type) {
    const uint32_t value = tag_for(target);
    const uint32_t old = tag_at(field);
    // Writing the value already present is a no-op: no log entry, and no removal and re-adding of
    // the back pointer, which could change its place among the target's records.
    if (old == value) return;
    OM_object_s* previous = two_way ? object_of_tag(old) : nullptr;
    // The old record is removed while the field still names the old target. A field that held 0 or
    // the tombstone's tag has no record, and previous is null then.
    if (previous != nullptr) BPM__remove_reference(owner, previous, attribute);
    // The object is logged before its bytes change; logging after the write would save the new
    // value as the one to go back to.
    OM__log_if_unlogged(object);
    write_tag(field, value);
  } else {
    OM_object_s* old = pointer_at(field);
    if (old == target) return;
    if (two_way && names_an_object(old)) BPM__remove_reference(owner, old, attribute);
    if (attribute->type == OM_relation_type) {
      // Links are exchanged by the link-set code, which is given the array and the slot, so this
      // branch neither logs nor writes by itself. Back pointers are still handled here, before and
      // after it.
      OM__replace_link_in_slot((OM_link_set_vla_s*)object, (OM_object_s**)field, target);
    } else {
      OM__log_if_unlogged(object);
      write_pointer(field, target);
    }
  }
  // Added last, once the field holds the new target. Null and the tombstone get no record, which
  // matches the removal tests above and keeps fields and records in step.
  if (two_way && names_an_object(target)) BPM__add_reference(owner, target, attribute);
}

// ---- Copying one reference ----

namespace {

// Where one side of a copy lies: the object that holds the field (the object, its reference
// array or its optional attribute's holder) and the field's offset in it.
struct RefField {
  // Holding is what gets logged and what a stub reference is keyed by, together with the offset.
  // It is the array or holder, not the object the caller named, when the value lies in one of
  // those.
  OM_object_s* holding = nullptr;
  int offset = 0;
  const OM_attribute_s* attribute = nullptr;
  char* field() const { return (char*)holding + offset; }
};

[[noreturn]] void raise_range(bool from, int subscript, int last, const char* name) {
  // The two texts differ only in the side they name. An empty array is reported with the range
  // 0..-1, because last is its length minus one.
  if (from)
    ERROR_raise(ERROR_line, OM__code_subscript_range,
                "%d out of range 0..%d for 'from' attribute \"%s\"", subscript, last, name);
  ERROR_raise(ERROR_line, OM__code_subscript_range,
              "%d out of range 0..%d for 'to' attribute \"%s\"", subscript, last, name);
}

// Every refusal of a side, before anything is written.
RefField locate(bool from, void* object, int attribute_id, int subscript) {
  auto* o = (OM_object_s*)object;
  const char* side = from ? "from" : "to";
  OM_class_s* klass = OM__ask_class(o->isa);
  // The lookup variant used here returns null for an attribute the class lacks, which allows the
  // error to say which side of the copy was wrong.
  const OM_attribute_s* a = OM_ask_attribute_p_ne(o->isa, attribute_id);
  const char* name = attribute_label(attribute_id);
  if (a == nullptr)
    ERROR_raise(ERROR_line, OM__code_attribute_not_in_class,
                "'%s' attribute \"%s\" not in class \"%s\"", side, name, OM__class_name(klass));
  // Relation attributes are refused along with plain values: a link belongs to a link set and
  // cannot be copied as a bare field.
  if (a->type != OM_tag_type && a->type != OM_pointer_type)
    ERROR_raise(ERROR_line, OM__code_wrong_replace,
                "'%s' attribute \"%s\" is not of pointer or tag type", side, name);
  const int n_dims = dims_of(a);
  if (n_dims > 1)
    ERROR_raise(ERROR_line, OM__code_bad_subscripts, "Attribute \"%s\" is not single dimensional",
                name);
  // Positive for a fixed extent; a value that is not positive marks a variable dimension whose
  // elements live in a separate array object. For a plain field it is 0 and n_dims tells the two
  // cases apart.
  const int dim = n_dims == 1 ? a->dims->values[0] : 0;
  if (n_dims == 0 && subscript != 0)
    ERROR_raise(ERROR_line, OM__code_subscript_range,
                "'%s' subscript must be zero for attribute \"%s\"", side, name);
  if (n_dims == 1 && subscript < 0) {
    if (from)
      ERROR_raise(ERROR_line, OM__code_subscript_range,
                  "%d out of range 0.. for dimension 0 of attribute \"%s\"", subscript, name);
    ERROR_raise(ERROR_line, OM__code_subscript_range,
                "%d out of range 0.. for dimension of attribute \"%s\"", subscript, name);
  }
  // For an extent of 4 the subscripts 0 to 3 pass and 4 is refused with "4 out of range 0..3".
  // Negative ones were refused above, so later arithmetic can take subscript as not negative.
  if (dim > 0 && subscript >= dim)
    ERROR_raise(ERROR_line, OM__code_subscript_range,
                "%d out of range 0..%d for dimension 0 of attribute \"%s\"", subscript, dim - 1,
                name);
  RefField f;
  f.attribute = a;
  OM_object_s* array = nullptr;
  if ((a->properties & OM_optional_property) != 0) {
    // The holder is only looked up and not created, so a copy into an absent optional attribute is
    // refused and the object stays unchanged.
    auto* holder = OM__find_opt_att_value(o, klass, a, false);
    if (holder == nullptr)
      ERROR_raise(ERROR_line, OM__code_not_present, "Attribute \"%s\" is not present", name);
    if (n_dims == 0) {
      f.holding = (OM_object_s*)holder;
      f.offset = OM__opt_att_value_offset(holder);
      return f;
    }
    // The holder's array grows with the values written: a fixed extent is no bound on it.
    array = (OM_object_s*)OM__access_holder_values((OM_object_s*)holder);
  } else if (n_dims == 0 || dim > 0) {
    // Plain fields and fixed arrays are stored in the object itself. With offset 16, elements of 8
    // bytes and subscript 3 the field lies at 16 + 3 * 8 = 40; a plain field has subscript 0 and
    // lies at the offset.
    f.holding = o;
    f.offset = a->offset + subscript * element_size(a);
    return f;
  } else {
    array = pointer_at((char*)o + a->offset);
  }
  // A missing array has length 0, so each subscript is refused on the next line. This has to come
  // before array_elements, which reads the class id of the array.
  const int length = array_length(array);
  if (subscript >= length) raise_range(from, subscript, length - 1, name);
  int size = 0;
  char* elements = array_elements(array, &size);
  if (elements == nullptr)
    ERROR_internal(ERROR_line, "Attribute %s holds an object of class %d, not an array", name,
                   array->isa);
  f.holding = array;
  // The offset is counted from the start of the array object, because holding is now the array; it
  // includes the array's fixed part.
  f.offset = (int)(elements - (char*)array) + subscript * size;
  return f;
}

// The history a copied stub reference keeps, and its version.
void history_for_copy(const OM_stub_reference_s* reference, const OM_stub_s* stub,
                      void* context_object, OM_file_history_s** history, uint32_t* version) {
  // The file the stub's object belongs to comes from the recorded history if there is one,
  // otherwise from the stub's tag. With neither, no history can be found and the copy gets none.
  OM_file_history_s* from_history = reference->file_ref_history;
  TAG_file_s* file = from_history != nullptr ? from_history->file_id
                     : stub->tag != 0       ? TAG_ask_file_id_of_tag(stub->tag)
                                            : nullptr;
  // The history is looked up under the root object of the context, because a history belongs to
  // the root that saved it and the source's may not apply to the copy. The version is meaningful
  // only together with the same history, so it drops to 0 when the lookup gives another one.
  OM_root_object_s* root =
      context_object != nullptr ? OM_ask_root_object(context_object) : nullptr;
  OM_file_history_s* kept = nullptr;
  if (root != nullptr && root->referenced_save_histories != nullptr && file != nullptr)
    kept = (OM_file_history_s*)OM_2hash_set_lookup(root->referenced_save_histories, file);
  *history = kept;
  *version = kept == from_history ? (uint32_t)reference->version : 0u;
}

void copy_ref(void* from_object, int from_attribute, int from_subscript, void* context_object,
              void* to_object, int to_attribute, int to_subscript, bool copied) {
  // Both sides are resolved first, so an error on either side leaves the objects, back pointers
  // and stub references untouched.
  const RefField from = locate(true, from_object, from_attribute, from_subscript);
  const RefField to = locate(false, to_object, to_attribute, to_subscript);
  // A field copied onto itself already holds its value, and its stub reference must not be
  // dropped before it is copied.
  if (from.holding == to.holding && from.offset == to.offset) return;
  const bool from_tag = from.attribute->type == OM_tag_type;
  const bool to_tag = to.attribute->type == OM_tag_type;
  // The raw tag is kept beside the resolved pointer. A copy from tag to tag writes that tag back
  // unchanged, without deriving it again from the object.
  const uint32_t from_value_tag = from_tag ? tag_at(from.field()) : 0u;
  OM_object_s* value = from_tag ? target_of_tag(from_value_tag) : pointer_at(from.field());
  OM_stub_reference_s* from_reference = nullptr;
  if (OM__is_stub(value)) {
    // A stub in a field must come with a stub reference keyed by that field. It is fetched before
    // the target field is altered, so a missing one stops the copy with nothing changed.
    from_reference = OM__ask_stub_reference((OM_stub_s*)value, from.holding, from.offset);
    if (from_reference == nullptr)
      ERROR_internal(ERROR_line, "did not find expected stub reference for from object &%p",
                     from_object);
  }
  // The old target is resolved with target_of_tag, so the back pointer and the stub reference of
  // the value about to be overwritten can both be dropped while the field still holds it.
  OM_object_s* old = to_tag ? target_of_tag(tag_at(to.field())) : pointer_at(to.field());
  const bool two_way = is_two_way(to.attribute);
  OM_object_s* owner = two_way ? OM__back_pointer_owner(to.holding) : nullptr;
  if (two_way && names_an_object(old)) BPM__remove_reference(owner, old, to.attribute);
  // The stub reference of the old value is keyed by this field and would describe a value that is
  // gone, so it goes before the field is written and before a new one is made for the same field.
  if (OM__is_stub(old)) OM__delete_stub_reference_from((OM_stub_s*)old, to.holding, to.offset);
  OM__log_if_unlogged(to.holding);
  if (to_tag)
    write_tag(to.field(), from_tag ? from_value_tag : tag_for(value));
  else
    write_pointer(to.field(), value);
  if (two_way && names_an_object(value)) BPM__add_reference(owner, value, to.attribute);
  if (from_reference != nullptr) {
    OM_file_history_s* history = nullptr;
    uint32_t version = 0;
    history_for_copy(from_reference, (OM_stub_s*)value, context_object, &history, &version);
    // Made after the write, so the field already holds the stub when its stub reference is
    // recorded. The copied flag is the only thing in which the two public entry points differ.
    OM__create_stub_reference(to.holding, to.offset, (OM_stub_s*)value, version, to.attribute,
                              history, copied);
  }
}

}  // namespace

void OM_copy_ref(void* from_object, int from_attribute, int from_subscript, void* context_object,
                 void* to_object, int to_attribute, int to_subscript) {
  copy_ref(from_object, from_attribute, from_subscript, context_object, to_object, to_attribute,
           to_subscript, true);
}

void OM_copy_ref_dont_partition_stubrefs(void* from_object, int from_attribute,
                                         int from_subscript, void* context_object,
                                         void* to_object, int to_attribute, int to_subscript) {
  copy_ref(from_object, from_attribute, from_subscript, context_object, to_object, to_attribute,
           to_subscript, false);
}

// ---- The objects that refer to an object ----

void OM_ask_referencing_objects(OM_object_s* object, int* count_out, OM_object_s*** objects_out,
                                int** attribute_ids_out) {
  // The count fixes the array sizes, and the fill must return the same number; a mismatch is an
  // assertion failure. Entries of the two arrays correspond by index, and an object that refers
  // several times can appear several times.
  const int n = BPM_count_all_backreferences(object);
  TransientArray<OM_object_s*> objects(n);
  TransientArray<int> ids(attribute_ids_out != nullptr ? n : 0);
  int result = 0;
  if (n > 0) BPM_ask_backreferences(object, n, objects.get(), ids.get(), &result);
  if (result != n) ERROR_assertion_failed(ERROR_line, "result == n_back_refs");
  *count_out = n;
  *objects_out = objects.release();
  // The arrays pass to the caller, who frees them with SM_free as OM_replace_object does. With no
  // back references both are null and the count is 0.
  if (attribute_ids_out != nullptr) *attribute_ids_out = ids.release();
}

void OM_ask_referencing_top_objects(OM_object_s* object, int class_id, int* count_out,
                                    OM_object_s*** objects_out) {
  int n = 0;
  OM_object_s** referencing = nullptr;
  // Back references name the direct referencer, which may be a subobject deep inside a part, so
  // each one is then lifted to its top object and tested against the class.
  OM_ask_referencing_objects(object, &n, &referencing, nullptr);
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    OM_object_s* top = OM_ask_top_object(referencing[i]);
    // The array is compacted in place; kept never runs ahead of i, so no unread entry is
    // overwritten. Duplicates stay: two subobjects of one top object that both refer to the target
    // give that top object twice.
    if (top != nullptr && of_class(top, class_id)) referencing[kept++] = top;
  }
  if (kept == 0) {
    SM_free(referencing);
    referencing = nullptr;
  }
  *count_out = kept;
  *objects_out = referencing;
}

int OM_count_referencing_top_objects(OM_object_s* object, int class_id) {
  if (MACH__checking_level > 0) OM_check_ptr_class(ERROR_line, object, OM_object_c);
  const int n = BPM_count_all_backreferences(object);
  // For OM_object_c the number of back references is returned directly, without finding any top
  // object. In general the result counts references whose top object fits, not distinct top
  // objects.
  if (class_id == OM_object_c) return n;
  constexpr int kLocal = 256;
  OM_object_s* local[kLocal];
  // Up to 256 back references fit in the local array and nothing is allocated; the heap array is
  // sized only when there are more, for example 300, and is freed on return.
  TransientArray<OM_object_s*> heap(n > kLocal ? n : 0);
  OM_object_s** referencing = n > kLocal ? heap.get() : local;
  int result = 0;
  if (n > 0) BPM_ask_backreferences(object, n, referencing, nullptr, &result);
  int count = 0;
  // The loop is bounded by both numbers, so entries that the query did not fill are not read from
  // the local array, which is not initialised.
  for (int i = 0; i < n && i < result; ++i) {
    OM_object_s* top = OM_ask_top_object(referencing[i]);
    if (top != nullptr && of_class(top, class_id)) ++count;
  }
  return count;
}

namespace {

// The three public walks differ in what they hand to the callback, so one visitor serves them and
// this value selects the behaviour.
enum class BackWalk { kTopObjects, kLinkingTopObjects, kReferencingObjects };

struct BackWalkData {
  BackWalk kind;
  int class_id;
  // Held as an untyped pointer because the callbacks have three different signatures. The visitor
  // casts it back according to kind, so kind and fn must be set together, as the three public
  // walks do.
  void* fn;
  void* data;
};

bool visit_back_reference(OM_object_s* referencing, OM_attribute_s* attribute, void* data) {
  auto* w = (BackWalkData*)data;
  // A back reference recorded without an attribute is passed on with attribute id 0.
  const int attribute_id = attribute != nullptr ? attribute->id : 0;
  switch (w->kind) {
    case BackWalk::kTopObjects: {
      OM_object_s* top = OM_ask_top_object(referencing);
      return top != nullptr && of_class(top, w->class_id) &&
             ((OM_referencing_top_fn_t)w->fn)(top, w->data);
    }
    case BackWalk::kLinkingTopObjects: {
      // Only references whose attribute has a nonzero rtc reach a linking callback; the test comes
      // first, so the top object is not looked for in vain.
      if (attribute == nullptr || attribute->rtc == 0) return false;
      OM_object_s* top = OM_ask_top_object(referencing);
      return top != nullptr && of_class(top, w->class_id) &&
             ((OM_linking_top_fn_t)w->fn)(top, attribute_id, w->data);
    }
    case BackWalk::kReferencingObjects:
      return of_class(referencing, w->class_id) &&
             ((OM_referencing_fn_t)w->fn)(referencing, attribute_id, w->data);
  }
  return false;
}

bool walk_back_references(OM_object_s* object, BackWalk kind, int class_id, void* fn,
                          void* data) {
  // The record lives on this stack frame, which is enough because the traversal has finished when
  // the call returns. The callback's answer is the visitor's answer to
  // BPM_traverse_backreferences.
  BackWalkData w{kind, class_id, fn, data};
  return BPM_traverse_backreferences(object, visit_back_reference, &w);
}

}  // namespace

bool OM_for_all_referencing_top_objects(OM_object_s* object, int class_id,
                                        OM_referencing_top_fn_t fn, void* data) {
  return walk_back_references(object, BackWalk::kTopObjects, class_id, (void*)fn, data);
}

bool OM_for_all_linking_top_objects(OM_object_s* object, int class_id, OM_linking_top_fn_t fn,
                                    void* data) {
  return walk_back_references(object, BackWalk::kLinkingTopObjects, class_id, (void*)fn, data);
}

bool OM_for_all_referencing_objects(OM_object_s* object, int class_id, OM_referencing_fn_t fn,
                                    void* data) {
  return walk_back_references(object, BackWalk::kReferencingObjects, class_id, (void*)fn, data);
}

// ---- The objects an object refers to ----

namespace {

// With checking on: the objects no walk may start from.
void check_walk_start(const OM_object_s* object, bool bad_class_is_error) {
  // These tests cost something on each step of a recursive walk, so they run only when a checking
  // level is set. With checking off, passing a live, ordinary object is up to the caller.
  if (MACH__checking_level <= 0) return;
  const int isa = object->isa;
  if (isa < 0)
    ERROR_internal(ERROR_line, "Cannot traverse object &%p with -ve class-id %d", (const void*)object,
                   isa);
  // The class id is validated before the stub and tombstone tests. The flag only selects which
  // error a bad id gives: a raised one for the locating function, an internal one for the walks.
  if (!OM_valid_class_id(isa)) {
    if (bad_class_is_error) ERROR_raise(ERROR_line, OM__code_bad_class_id, "Bad class id %d", isa);
    ERROR_internal(ERROR_line, "Cannot traverse object &%p with invalid class id %d",
                   (const void*)object, isa);
  }
  if (OM__is_stub(object)) ERROR_internal(ERROR_line, "Cannot traverse stub &%p", (const void*)object);
  if (object == tombstone())
    ERROR_internal(ERROR_line, "Cannot traverse the tombstone &%p", (const void*)object);
}

// Whether an element may be walked into: not a stub or the tombstone, which hold nothing.
bool walkable(const OM_object_s* element) {
  return element != tombstone() && !OM__is_stub(element);
}

struct ReferenceWalk {
  int class_id;
  bool values_mode;
  OM_referenced_fn_t fn;
  void* data;

  bool report(OM_object_s* target, OM_object_s* referencing, int attribute_id,
              OM_attribute_s* deref) const {
    // In values mode nothing is reported as a reference; the callback is then called for arrays
    // alone, from walk_array_elements. Otherwise the null and tombstone test precedes the class
    // test, which reads the target.
    if (values_mode || !names_an_object(target) || !of_class(target, class_id)) return false;
    return fn(target, referencing, attribute_id, deref, data);
  }
  bool walk_into(OM_object_s* element) const {
    if (!walkable(element)) return false;
    // A subobject is walked as a starting point of its own: no owner and no attribute are passed,
    // so its references are reported with the subobject itself as the referencing object.
    return OM__traverse_referenced_objects(element, nullptr, nullptr, class_id, values_mode, fn,
                                           data);
  }
  bool walk_array(OM_object_s* array, OM_object_s* owner, OM_attribute_s* deref) const {
    if (!walkable(array)) return false;
    // An array is not a referencer by itself, so its owner and the attribute that holds it travel
    // along, and its elements are reported under those two.
    return OM__traverse_referenced_objects(array, owner, deref, class_id, values_mode, fn, data);
  }
};

// The elements of an array object, as the array's variable attribute gives them.
bool walk_array_elements(const ReferenceWalk& w, OM_object_s* array, const OM_class_s* klass,
                         OM_object_s* owner, OM_attribute_s* deref) {
  const OM_attribute_s* variable = klass->variable_attribute;
  // The elements of an array mean nothing without the attribute that holds it, since that
  // attribute decides about ownership and the id to report. A walk must therefore reach an array
  // through its holder and not start at one.
  if (deref == nullptr) {
    ERROR_assertion_failed(ERROR_line, "referencing_attribute != NULL");
    return false;
  }
  // In values mode an array of plain numbers or pointers is handed over whole, once, before its
  // elements are looked at; subobjects below are still walked so that their arrays are found too.
  if (w.values_mode) {
    const int t = deref->type;
    if ((t == OM_short_type || t == OM_int_type || t == OM_float_type || t == OM_double_type ||
         t == OM_pointer_type) &&
        w.fn(array, array, variable->id, deref, w.data))
      return true;
  }
  const int n = array_length(array);
  int size = 0;
  const char* elements = array_elements(array, &size);
  if (elements == nullptr || n <= 0) return false;
  // When the caller gave no owner, the array's own back pointer owner is reported as the
  // referencing object.
  if (owner == nullptr) owner = OM__back_pointer_owner(array);
  if (variable->type == OM_pointer_type) {
    for (int k = 0; k < n; ++k) {
      OM_object_s* element = pointer_at(elements + (size_t)k * size);
      if (element == nullptr) continue;
      if (deref->type == OM_relation_type && element == tombstone()) continue;
      // Ownership is read from the holding attribute, not from the array's variable attribute: the
      // same array class can serve owned subobjects, which are walked into, and mere references,
      // which are reported.
      if (owns_subobject(deref) ? w.walk_into(element)
                                : w.report(element, owner, deref->id, deref))
        return true;
    }
  } else if (variable->type == OM_tag_type) {
    for (int k = 0; k < n; ++k) {
      OM_object_s* target = object_of_tag(tag_at(elements + (size_t)k * size));
      if (w.report(target, owner, deref->id, deref)) return true;
    }
  }
  return false;
}

}  // namespace

bool OM__traverse_referenced_objects(OM_object_s* object, OM_object_s* owner,
                                     OM_attribute_s* deref_attribute, int class_id,
                                     bool values_mode, OM_referenced_fn_t fn, void* data) {
  check_walk_start(object, false);
  const ReferenceWalk w{class_id, values_mode, fn, data};
  const OM_class_s* klass = OM__ask_class(object->isa);
  // Inside an optional attribute's holder its attribute decides, and what the holder holds is
  // held by the holder's owner.
  const bool in_holder = is_a(object, OM_opt_att_value_c);
  OM_attribute_s* holder_attribute =
      in_holder ? ((OM_opt_att_value_s*)object)->attr_p : nullptr;
  OM_object_s* holder_owner = in_holder ? OM__back_pointer_owner(object) : nullptr;
  const FlatAttributes flat(klass);
  // A pointer array of subobjects takes two recursions: this loop finds the array field and calls
  // walk_array, the nested call skips the array's header fields and reaches walk_array_elements,
  // and that walks into each subobject. A true from the callback ends the walk at every level.
  for (int i = kFirstReferenceAttribute; i < flat.size(); ++i) {
    OM_attribute_s* a = flat[i];
    // A negative length marks the variable part of an array object. It is left to
    // walk_array_elements after the loop.
    if (a == nullptr || a->length < 0) continue;
    const char* field = (const char*)object + a->offset;
    // True for the field in which a holder keeps the value itself, as opposed to its header or
    // chain fields. Such a value is judged by the optional attribute and reported under the
    // holder's owner, so callbacks do not see the holder.
    const bool holder_value = in_holder && holder_attribute != nullptr && !is_header_field(a) &&
                              defining_class_id(a) != OM_opt_att_value_c;
    if (is_deref(a)) {
      for (int k = 0; k < a->length; ++k) {
        OM_object_s* array = pointer_at(field + (size_t)k * sizeof(void*));
        if (array == nullptr) continue;
        if (holder_value ? w.walk_array(array, holder_owner, holder_attribute)
                         : w.walk_array(array, object, a))
          return true;
      }
    } else if (a->type == OM_tag_type) {
      if (defining_class_id(a) == OM_tagged_object_c) continue;  // the object's own tag
      for (int k = 0; k < a->length; ++k) {
        OM_object_s* target = object_of_tag(tag_at(field + (size_t)k * sizeof(uint32_t)));
        if (holder_value ? w.report(target, holder_owner, holder_attribute->id, deref_attribute)
                         : w.report(target, object, a->id, deref_attribute))
          return true;
      }
    } else if (a->type == OM_pointer_type) {
      if (in_holder && !holder_value && !owns_subobject(a)) continue;  // the holder's own links
      const OM_attribute_s* acting = holder_value ? holder_attribute : a;
      for (int k = 0; k < a->length; ++k) {
        OM_object_s* element = pointer_at(field + (size_t)k * sizeof(void*));
        if (element == nullptr) continue;
        bool stop;
        if (owns_subobject(acting))
          stop = w.walk_into(element);
        else if (holder_value)
          stop = w.report(element, holder_owner, holder_attribute->id, deref_attribute);
        else
          stop = !is_header_field(a) && w.report(element, object, a->id, deref_attribute);
        if (stop) return true;
      }
    }
  }
  if (klass->variable_attribute != nullptr)
    return walk_array_elements(w, object, klass, owner, deref_attribute);
  return false;
}

bool OM_for_all_referenced_objects(OM_object_s* object, int class_id, OM_referenced_fn_t fn,
                                   void* data) {
  return OM__traverse_referenced_objects(object, nullptr, nullptr, class_id, false, fn, data);
}

// ---- Removing, clearing and locating one reference ----

namespace {

// Visits the elements of an array attribute in row-major order, each variable dimension's
// current extent asked below the subscripts before it, until visit answers true.
template <class Visit>
bool each_element(void* object, int attribute_id, int n_dims, int level, int* subscripts,
                  const Visit& visit) {
  if (level == n_dims) return visit(subscripts);
  // Asked afresh for each prefix of subscripts, so ragged arrays work: with rows of 3 and 1
  // elements the visits are [0,0], [0,1], [0,2], [1,0].
  const int extent = OM_ask_array_length(object, attribute_id, level, subscripts);
  for (int s = 0; s < extent; ++s) {
    // The subscript array is shared by all levels and rewritten as the walk goes on, so visit must
    // use the values during its call and not keep the pointer.
    subscripts[level] = s;
    if (each_element(object, attribute_id, n_dims, level + 1, subscripts, visit)) return true;
  }
  return false;
}

// Calls act with the subscripts of the first element of the pointer or tag array attribute
// that refers to referenced, in row-major order.
template <class Act>
void on_first_reference(void* object, int attribute_id, const OM_attribute_s* a,
                        const void* referenced, const Act& act) {
  const int n_dims = dims_of(a);
  // The subscript array has a fixed size, so an attribute with more dimensions than it can hold is
  // left alone.
  if (n_dims > OM__MAX_SUBSCRIPTS) return;
  const bool tag = a->type == OM_tag_type;
  // An object without a tag is named by no tag field; its tag is not made by asking.
  const uint32_t referenced_tag = tag ? OM_ask_object_tag_noalloc(referenced) : 0u;
  if (tag && referenced != nullptr && referenced_tag == 0) return;
  int subscripts[OM__MAX_SUBSCRIPTS] = {};
  each_element(object, attribute_id, n_dims, 0, subscripts, [&](const int* s) {
    const bool refers =
        tag ? OM_ask_tag_elem(object, attribute_id, n_dims, s) == referenced_tag
            : OM_ask_pointer_elem(object, attribute_id, n_dims, s) == referenced;
    // Returning true right after act ends the walk, which lets act change the very array being
    // walked, as removal does. One call therefore treats one occurrence; a second reference to the
    // same object stays.
    if (refers) act(s);
    return refers;
  });
}

}  // namespace

void OM_remove_reference(void* object, int attribute_id, void* referenced) {
  if (attribute_id == 0) return;
  const OM_attribute_s* a = OM_ask_attribute_p(((OM_object_s*)object)->isa, attribute_id);
  if (a->type == OM_relation_type) {
    // A relation keeps links in a link set, so removal goes to the link code and not through the
    // array elements below.
    OM_remove_link(object, attribute_id, referenced);
    return;
  }
  if (a->type != OM_tag_type && a->type != OM_pointer_type) return;
  const int n_dims = dims_of(a);
  // The value -1 marks a variable last dimension. Plain fields and fixed arrays cannot lose an
  // element and are refused; OM_reset_reference is the way to clear those.
  if (n_dims == 0 || a->dims->values[n_dims - 1] != -1)
    ERROR_raise(ERROR_line, OM__code_not_vla_attribute,
                "Trying to remove element of non-vla attribute\n");
  on_first_reference(object, attribute_id, a, referenced, [&](const int* s) {
    // The last subscript is the position to remove and the ones before it select the array. For a
    // match at [2,5], one element is removed at index 5 of the array under the prefix [2].
    OM_remove_elems(object, attribute_id, s[n_dims - 1], 1, n_dims - 1, s);
  });
}

void OM_reset_reference(void* object, int attribute_id, void* referenced) {
  if (attribute_id == 0) return;
  const OM_attribute_s* a = OM_ask_attribute_p(((OM_object_s*)object)->isa, attribute_id);
  if (a->type != OM_tag_type && a->type != OM_pointer_type) return;
  const bool tag = a->type == OM_tag_type;
  // An absent optional attribute holds nothing to clear; setting it would make it.
  if ((a->properties & OM_optional_property) != 0 && !OM_is_opt_att_present(object, attribute_id))
    return;
  const int n_dims = dims_of(a);
  if (n_dims == 0) {
    if (tag)
      OM_set_tag(object, attribute_id, 0);
    else
      OM_set_pointer(object, attribute_id, nullptr);
    return;
  }
  // The element found is overwritten in place with 0 or null, so the array keeps its length and
  // later elements keep their indexes, in contrast to OM_remove_reference.
  on_first_reference(object, attribute_id, a, referenced, [&](const int* s) {
    if (tag)
      OM_set_tag_elem(object, attribute_id, 0, n_dims, s);
    else
      OM_set_pointer_elem(object, attribute_id, nullptr, n_dims, s);
  });
}

bool OM_ask_att_id_and_index_of_ref(void* object, void* referenced, int* attribute_id_out,
                                    int* index_out) {
  auto* o = (OM_object_s*)object;
  check_walk_start(o, true);
  *index_out = -1;
  const OM_class_s* klass = OM__ask_class(o->isa);
  const FlatAttributes flat(klass);
  for (int i = kFirstReferenceAttribute; i < flat.size(); ++i) {
    const OM_attribute_s* a = flat[i];
    // Unlike the traversal, this search reads only the object and the arrays directly below it; it
    // does not enter subobjects.
    if (a == nullptr || a->length < 0 || is_header_field(a)) continue;
    const char* field = (const char*)o + a->offset;
    if (is_deref(a)) {
      for (int k = 0; k < a->length; ++k) {
        OM_object_s* array = pointer_at(field + (size_t)k * sizeof(void*));
        if (array == nullptr || !walkable(array)) continue;
        const OM_class_s* array_class = OM__live_class(array->isa);
        // The array's own variable attribute tells whether its elements are pointers or tags.
        // Elements of another type cannot match and give false.
        const OM_attribute_s* variable =
            array_class != nullptr ? array_class->variable_attribute : nullptr;
        int size = 0;
        const char* elements = array_elements(array, &size);
        if (variable == nullptr || elements == nullptr) continue;
        const int n = array_length(array);
        for (int e = 0; e < n; ++e) {
          const char* p = elements + (size_t)e * size;
          const bool found = variable->type == OM_pointer_type ? pointer_at(p) == referenced
                             : variable->type == OM_tag_type
                                 ? referenced != nullptr && object_of_tag(tag_at(p)) == referenced
                                 : false;
          if (!found) continue;
          *attribute_id_out = a->id;
          *index_out = e;
          return true;
        }
      }
    } else if (a->type == OM_pointer_type || a->type == OM_tag_type) {
      // The tag that identifies the object itself is a field of tag type too, but no reference;
      // without this test an object would be found to refer to itself.
      if (a->type == OM_tag_type && defining_class_id(a) == OM_tagged_object_c) continue;
      for (int k = 0; k < a->length; ++k) {
        const bool found =
            a->type == OM_pointer_type
                ? pointer_at(field + (size_t)k * sizeof(void*)) == referenced
                : referenced != nullptr &&
                      object_of_tag(tag_at(field + (size_t)k * sizeof(uint32_t))) == referenced;
        if (!found) continue;
        *attribute_id_out = a->id;
        // For a field stored in the object the index stays -1, also when the attribute is a fixed
        // array; only elements of separate array objects give an index. When nothing matches, the
        // attribute id is left unset.
        return true;
      }
    }
  }
  return false;
}

// ---- Replacing an object ----

namespace {

bool is_tagged(const void* object) {
  // The pointer is checked for validity before the class test reads the object.
  return object != nullptr && OM_valid_pointer(object) && is_a(object, OM_tagged_object_c);
}

// Points the first element of the pointer array that holds old at new_object, with the store
// rule but without back pointers: those follow the exchange of tags.
void replace_in_pointer_array(void* object, int attribute_id, const OM_attribute_s* record,
                              void* old_object, void* new_object) {
  const int n_dims = dims_of(record);
  on_first_reference(object, attribute_id, record, old_object, [&](const int* s) {
    OM__access_s a;
    OM__access_begin(&a, nullptr, object, attribute_id, false);
    OM_object_s* holding = nullptr;
    int offset = 0;
    // Optional values lie in the holder's values array, which has no nested arrays, so the
    // subscripts are folded into one flat index. Otherwise the access walk follows the dimensions
    // and returns the array that really holds the element.
    if (a.optional) {
      OM_object_s* holder = OM__access_holder(&a, false);
      OM_object_s* values = (OM_object_s*)OM__access_holder_values(holder);
      int size = 0;
      char* elements = array_elements(values, &size);
      holding = values;
      offset = (int)(elements - (char*)values +
                     OM__access_flat_index(&a, n_dims, s) * (int64_t)size);
    } else {
      OM_object_s* target = nullptr;
      char* field = OM__access_walk(&a, n_dims, s, &target);
      holding = target;
      offset = (int)(field - (char*)target);
    }
    OM__store_pointer(holding, offset, a.attribute, new_object, false);
  });
}

}  // namespace

void OM_replace_object(void* old_object, void* new_object) {
  const bool tagged = is_tagged(old_object) && is_tagged(new_object);
  const unsigned old_tag = tagged ? OM_ask_object_tag(old_object) : 0u;
  const unsigned new_tag = tagged ? OM_ask_object_tag(new_object) : 0u;
  // Both objects need a tag, the tags must differ and belong to the same file. The test for tagged
  // objects comes first, so no file is asked for tag 0.
  if (!tagged || old_tag == new_tag ||
      TAG_ask_file_id_of_tag(old_tag) != TAG_ask_file_id_of_tag(new_tag))
    ERROR_internal(ERROR_line, "Bad arguments (%u, %u) to OM_replace_object", old_tag, new_tag);
  int n = 0;
  OM_object_s** objects = nullptr;
  int* ids = nullptr;
  // Taken as a list before anything changes, since the loop rewrites the fields it was derived
  // from.
  OM_ask_referencing_objects((OM_object_s*)old_object, &n, &objects, &ids);
  struct Free {
    OM_object_s** objects;
    int* ids;
    ~Free() {
      SM_free(objects);
      SM_free(ids);
    }
  } free_arrays{objects, ids};
  for (int i = 0; i < n; ++i) {
    // An entry with id 0 names no attribute, so there is no field to rewrite.
    if (ids[i] == 0) continue;
    OM_object_s* referencing = objects[i];
    const OM_attribute_s* a = OM_ask_attribute_p(referencing->isa, ids[i]);
    // Only pointers and links are rewritten. Tag fields need no write: with old tag 7 and new tag
    // 9, a field holding 7 reaches new_object once the tags are exchanged.
    if (a->type == OM_pointer_type) {
      const int n_dims = dims_of(a);
      if (n_dims == 0)
        OM__set_pointer_no_bpm(referencing, ids[i], new_object);
      else
        replace_in_pointer_array(referencing, ids[i], a, old_object, new_object);
    } else if (a->type == OM_relation_type) {
      OM__replace_link(referencing, ids[i], old_object, new_object);
    }
  }
  // Back pointers are keyed by tag: after the exchange those recorded under the old tag
  // describe references to new_object, as they should, and those under new_object's own tag
  // would describe old_object. new_object's own referencers are taken out before the exchange
  // and recorded again after it, under the tag new_object then has.
  struct Record {
    OM_object_s* referencing;
    OM_attribute_s* attribute;
  };
  std::vector<Record> own;
  // The records are collected first and removed in a second loop, so the list being traversed is
  // not altered under the traversal. Answering false lets the traversal go on to the end.
  BPM_traverse_backreferences(
      (OM_object_s*)new_object,
      [](OM_object_s* referencing, OM_attribute_s* attribute, void* data) {
        static_cast<std::vector<Record>*>(data)->push_back({referencing, attribute});
        return false;
      },
      &own);
  for (const Record& r : own)
    BPM_remove_reference(r.referencing, (OM_object_s*)new_object, r.attribute);
  auto* old_tagged = (OM_tagged_object_s*)old_object;
  auto* new_tagged = (OM_tagged_object_s*)new_object;
  // The exchange is bracketed by the TAG calls, and each object is logged before its own tag field
  // changes. The table entry and the tag field of each object are changed together, so that tag 7
  // and new_object name each other at the end, as do tag 9 and old_object.
  TAG_before_replace_pointer(old_tag);
  TAG_set_tag_pointer(new_tag, old_object);
  OM__log_if_unlogged((OM_object_s*)old_object);
  old_tagged->tag = new_tag;
  TAG_set_tag_pointer(old_tag, new_object);
  OM__log_if_unlogged((OM_object_s*)new_object);
  new_tagged->tag = old_tag;
  TAG_after_replace_pointer(old_tag);
  // Oldest first, so that the records keep their order.
  for (auto r = own.rbegin(); r != own.rend(); ++r)
    BPM_add_reference(r->referencing, (OM_object_s*)new_object, r->attribute);
}

// ---- Subobjects ----

int OM_get_all_subobjects(void* object, OM_object_s*** subobjects_out) {
  auto* o = (OM_object_s*)object;
  check_walk_start(o, false);
  const OM_class_s* klass = OM__ask_class(o->isa);
  // Only direct subobjects are gathered: what a subobject owns in turn is not entered. The array
  // frees itself if it is not released.
  GrowingArray<OM_object_s*> found;
  const FlatAttributes flat(klass);
  for (int i = kFirstReferenceAttribute; i < flat.size(); ++i) {
    const OM_attribute_s* a = flat[i];
    if (a == nullptr || a->length < 0) continue;
    if (a->type != OM_pointer_type && !is_deref(a)) continue;
    const char* field = (const char*)o + a->offset;
    for (int k = 0; k < a->length; ++k) {
      OM_object_s* element = pointer_at(field + (size_t)k * sizeof(void*));
      if (element == nullptr) continue;
      if (MACH__checking_level > 0 && !OM_valid_pointer(element)) {
        OM_error_print_object(o);
        ERROR_assertion_failed(ERROR_line, "Invalid pointer %p in object %p", (void*)element,
                               (void*)o);
        continue;
      }
      // With an owning array the subobjects are its elements; the array object is not counted.
      // Null elements are skipped, so the result has no gaps and its indexes do not match those of
      // the array.
      if (is_deref(a) && owns_subobject(a)) {
        int size = 0;
        const char* elements = array_elements(element, &size);
        const int n = elements != nullptr ? array_length(element) : 0;
        for (int e = 0; e < n; ++e) {
          OM_object_s* sub = pointer_at(elements + (size_t)e * size);
          if (sub != nullptr) found.push(sub);
        }
      } else if (a == klass->om_opt_att_values_att) {
        // The holders of the optional attributes: only the values they keep are subobjects.
        for (auto* holder = (OM_opt_att_value_s*)element; holder != nullptr;
             holder = holder->next) {
          if (holder->attr_p == nullptr || !owns_subobject(holder->attr_p)) continue;
          // A holder of this class keeps its values in a separate array; other holders keep one
          // value in themselves, at an offset that depends on the holder.
          if (holder->isa == OM_opt_pointer_values_c) {
            OM_object_s* values =
                (OM_object_s*)OM__access_holder_values((OM_object_s*)holder);
            int size = 0;
            const char* elements = values != nullptr ? array_elements(values, &size) : nullptr;
            const int n = elements != nullptr ? array_length(values) : 0;
            for (int e = 0; e < n; ++e) {
              OM_object_s* sub = pointer_at(elements + (size_t)e * size);
              if (sub != nullptr) found.push(sub);
            }
          } else {
            OM_object_s* sub =
                pointer_at((const char*)holder + OM__opt_att_value_offset(holder));
            if (sub != nullptr) found.push(sub);
          }
        }
      } else if (owns_subobject(a)) {
        found.push(element);
      }
    }
  }
  const int count = found.count();
  // When the caller wants only the number, the gathered array stays with found, whose destructor
  // frees it. The count was read beforehand, because release() resets it.
  if (subobjects_out != nullptr) *subobjects_out = found.release();
  return count;
}

// ---- Every pointer or ki-tag value ----

namespace {

enum class ValueWalk { kAskPointers, kSetPointers, kAskKiTags };

// The state one walk carries through its recursion: kind, class_id and descend are settings, the
// two growing arrays collect results, and array, count and next are the supply of new values when
// pointers are set.
struct ValueVisit {
  explicit ValueVisit(ValueWalk k) : kind(k) {}
  ValueWalk kind;
  int class_id = 0;
  bool descend = false;
  GrowingArray<OM_object_s*> pointers;
  GrowingArray<unsigned> ki_tags;
  OM_object_s* const* array = nullptr;
  int count = 0;
  int next = 0;

  bool selects(const OM_attribute_s* a) const {
    if (kind == ValueWalk::kAskKiTags) return a->type == OM_ki_tag_type;
    return a->type == OM_pointer_type || a->type == OM_u_pointer_type;
  }
  // What pointer collection takes.
  bool takes(const OM_object_s* p) const {
    // The pointer is validated before the class test reads the object behind it. Setting uses the
    // same filter as asking, and this is what lines up the two sequences.
    return p != nullptr && p != tombstone() && OM_valid_pointer(p) && of_class(p, class_id);
  }
};

void walk_values(OM_object_s* object, ValueVisit& v);

// One element: a subobject to descend into, or a value to visit. acting is the attribute
// whose properties the value has (an optional attribute's for a value in its holder).
void visit_element(OM_object_s* holding, char* field, const OM_attribute_s* a,
                   const OM_attribute_s* acting, ValueVisit& v) {
  const bool pointer = a->type == OM_pointer_type || a->type == OM_u_pointer_type;
  // With descend set, an owned subobject is entered and its pointer is not itself a value, so it
  // is neither collected nor overwritten. Without descend the same pointer counts as an ordinary
  // value.
  if (v.descend && pointer && owns_subobject(acting)) {
    OM_object_s* sub = pointer_at(field);
    if (sub != nullptr && OM_valid_pointer(sub) && walkable(sub)) walk_values(sub, v);
    return;
  }
  if (a->type == OM_class_type)
    ERROR_internal(ERROR_line, "should not have any embedded classes any more, att &%p",
                   (const void*)a);
  if (!v.selects(a)) return;
  switch (v.kind) {
    case ValueWalk::kAskKiTags: {
      const uint32_t ki = tag_at(field);
      if (ki != 0) v.ki_tags.push(ki);
      return;
    }
    case ValueWalk::kAskPointers: {
      OM_object_s* p = pointer_at(field);
      if (v.takes(p)) v.pointers.push(p);
      return;
    }
    case ValueWalk::kSetPointers: {
      OM_object_s* old = pointer_at(field);
      // Values that asking would have left out use up no entry. If the fields hold p, null, q,
      // asking gives [p, q], and setting [x, y] leaves x, null, y.
      if (!v.takes(old)) return;
      // Running short is an error raised when the next value is needed, so fields before it are
      // already rewritten. Entries left over at the end are ignored.
      if (v.next >= v.count)
        ERROR_internal(ERROR_line, "Too many pointers - can only set %d", v.count);
      OM_object_s* value = v.array[v.next++];
      // The entry is consumed before this test, so an unchanged pointer still takes its place in
      // the sequence.
      if (value == old) return;
      const int offset = (int)(field - (char*)holding);
      const bool two_way = a->type == OM_pointer_type && is_two_way(acting);
      OM_object_s* owner = two_way ? OM__back_pointer_owner(holding) : nullptr;
      // The old target needs no further test: takes() has already excluded null and the tombstone.
      // As in copy_ref, the record and the stub reference go before the field is logged and
      // written.
      if (two_way) BPM__remove_reference(owner, old, acting);
      if (OM__is_stub(old)) OM__delete_stub_reference_from((OM_stub_s*)old, holding, offset);
      OM__log_if_unlogged(holding);
      write_pointer(field, value);
      if (two_way && names_an_object(value)) BPM__add_reference(owner, value, acting);
      return;
    }
  }
}

// The elements of an attribute over all its dimensions from level on; a variable dimension's
// field holds an array object whose entries continue the walk.
void visit_dimensions(OM_object_s* holding, char* p, const OM_attribute_s* a,
                      const OM_attribute_s* acting, int level, ValueVisit& v) {
  const int n_dims = dims_of(a);
  if (level == n_dims) {
    visit_element(holding, p, a, acting, v);
    return;
  }
  const int dim = a->dims->values[level];
  // The distance between neighbouring entries at this level: the recorded stride, or the size of
  // one element when the attribute has none for the level.
  const int stride = a->strides != nullptr && level < a->strides->number_of_elements
                         ? a->strides->values[level]
                         : element_size(a);
  if (dim > 0) {
    // A fixed dimension lies inside the same object, so holding stays the same and only the
    // address moves.
    for (int s = 0; s < dim; ++s)
      visit_dimensions(holding, p + (int64_t)s * stride, a, acting, level + 1, v);
    return;
  }
  OM_object_s* array = pointer_at(p);
  int size = 0;
  char* elements = array != nullptr ? array_elements(array, &size) : nullptr;
  // An array whose count runs past its block is not walked.
  if (elements == nullptr || !OM__array_within_block((const OM_variable_object_s*)array)) return;
  // The array counts basic elements, while one entry of this level may span several. With a stride
  // of 24 and elements of 8 bytes an entry takes 3, so an array of 12 elements has 4 entries.
  const int per_entry = size > 0 && stride > size ? stride / size : 1;
  const int extent = array_length(array) / per_entry;
  for (int s = 0; s < extent; ++s)
    visit_dimensions(array, elements + (int64_t)s * stride, a, acting, level + 1, v);
}

void walk_values(OM_object_s* object, ValueVisit& v) {
  // With checking on, the class lookup is the checked one; otherwise an object whose class is not
  // live is passed over quietly.
  const OM_class_s* klass =
      MACH__checking_level > 0 ? OM__ask_class(object->isa) : OM__live_class(object->isa);
  if (klass == nullptr) return;
  const bool in_holder = is_a(object, OM_opt_att_value_c);
  const OM_attribute_s* holder_attribute =
      in_holder ? ((OM_opt_att_value_s*)object)->attr_p : nullptr;
  const FlatAttributes flat(klass);
  for (int i = kFirstReferenceAttribute; i < flat.size(); ++i) {
    const OM_attribute_s* a = flat[i];
    if (a == nullptr || a->size <= 0 || is_header_field(a)) continue;
    const bool holder_link = in_holder && defining_class_id(a) == OM_opt_att_value_c;
    // The holders of optional attributes keep the object's own values: always walked, and
    // their own links are none of the object's references.
    if (a == klass->om_opt_att_values_att || (holder_link && owns_subobject(a))) {
      OM_object_s* holder = pointer_at((char*)object + a->offset);
      if (holder != nullptr && OM_valid_pointer(holder)) walk_values(holder, v);
      continue;
    }
    if (holder_link) continue;
    // Inside a holder the value's properties, such as ownership and two-way, come from the
    // optional attribute, while its type comes from the holder's own field.
    const OM_attribute_s* acting =
        in_holder && holder_attribute != nullptr ? holder_attribute : a;
    const bool pointer = a->type == OM_pointer_type || a->type == OM_u_pointer_type;
    // A pointer field must get through when descending even if its type is not collected: a ki-tag
    // walk with descend has to follow owned pointers to reach the tags in subobjects.
    if (!(v.descend && pointer) && a->type != OM_class_type && !v.selects(a)) continue;
    if (a->length < 0) {
      // A negative length is accepted only for the class's variable attribute, whose elements
      // follow the fixed part of this same object, and only if their count fits in the allocated
      // block.
      if (a != klass->variable_attribute ||
          !OM__array_within_block((const OM_variable_object_s*)object))
        continue;
      const int n = array_length(object);
      for (int k = 0; k < n; ++k)
        visit_element(object, (char*)object + a->offset + (int64_t)k * a->size, a, acting, v);
      continue;
    }
    visit_dimensions(object, (char*)object + a->offset, a, acting, 0, v);
  }
}

}  // namespace

int OM_ask_all_pointer_references(void* object, OM_object_s*** array_out, int class_id,
                                  bool descend) {
  ValueVisit v(ValueWalk::kAskPointers);
  v.class_id = class_id;
  v.descend = descend;
  walk_values((OM_object_s*)object, v);
  // The count is taken before release(), which sets it to zero. The array is null when nothing was
  // found and otherwise belongs to the caller.
  const int count = v.pointers.count();
  OM_object_s** array = v.pointers.release();
  if (array_out != nullptr)
    *array_out = array;
  else
    SM_free(array);
  return count;
}

void OM_set_all_pointer_references(void* object, OM_object_s* const* array, int count,
                                   int class_id, bool descend) {
  if (count <= 0) return;
  // A stub is stored only with its stub reference, which a plain rewrite cannot make.
  for (int i = 0; i < count; ++i)
    if (OM__is_stub(array[i])) ERROR_internal(ERROR_line, "creating ref to stub");
  ValueVisit v(ValueWalk::kSetPointers);
  v.class_id = class_id;
  v.descend = descend;
  v.array = array;
  v.count = count;
  // The walk visits fields in the same order as OM_ask_all_pointer_references, so a list obtained
  // there with the same class_id and descend can be altered entry by entry and given back.
  walk_values((OM_object_s*)object, v);
}

int OM_ask_all_ki_tag_references(void* object, unsigned** array_out, bool descend) {
  ValueVisit v(ValueWalk::kAskKiTags);
  // No class filter applies to ki-tags: each nonzero value is taken, in walk order and with
  // duplicates kept.
  v.descend = descend;
  walk_values((OM_object_s*)object, v);
  const int count = v.ki_tags.count();
  unsigned* array = v.ki_tags.release();
  if (array_out != nullptr)
    *array_out = array;
  else
    SM_free(array);
  return count;
}
