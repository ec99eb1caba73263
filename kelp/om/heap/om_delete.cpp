// Deleting and unloading objects: the checks and methods of the object, then a worker that
// collects everything the object owns on a list, takes every reference of the group out of the
// world's other records, and only then frees the group, so that no field of a freed object is
// ever read.

#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/heap/om_leak_track_private.h"
#include "kelp/om/access/om_access_hooks.h"
#include "kelp/om/heap/om_delete_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/access/om_pointer_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/sets/om_set_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/tag/tag.h"

namespace {

// A deletion of up to 128 entries works without allocating; the 129th push makes grow() move the
// list to arrays of 256.
constexpr int kInlineEntries = 128;
// The world's state while a traversal that checks its marks runs.
constexpr int kCheckedTraversalState = 0x1;

// Serves as the work queue of one deletion: entries are appended while earlier ones are still
// being processed. Slot i of both arrays describes the same entry, so the two are filled, grown
// and reset together. The pointers start on the struct's own inline slots, so a plain copy would
// point into its source.
struct DeletionList {
  int count = 0;
  int capacity = kInlineEntries;
  OM_object_s* inline_objects[kInlineEntries];
  int inline_properties[kInlineEntries];
  OM_object_s** objects = inline_objects;
  int* properties = inline_properties;

  bool spilled() const { return objects != inline_objects; }
  // Back to empty on the inline slots; arrays of another storage-manager run went with it.
  void reset(bool free_arrays) {
    // With free_arrays false the pointers are only dropped, since their memory is already gone and
    // must not be handed to SM_free again.
    if (spilled() && free_arrays) {
      SM_free(objects);
      SM_free(properties);
    }
    objects = inline_objects;
    properties = inline_properties;
    count = 0;
    capacity = kInlineEntries;
  }
};

// A list made for one deletion gives back its arrays whichever way the deletion ends.
struct LocalList : DeletionList {
  LocalList() = default;
  // A copy would share the spilled arrays, and both destructors would free them.
  LocalList(const LocalList&) = delete;
  LocalList& operator=(const LocalList&) = delete;
  ~LocalList() { reset(true); }
};

// At most one function can be registered. It sees each list entry before the contents of that
// entry are taken apart.
OM_predeletion_fn_t predeletion_fn = nullptr;
void* predeletion_data = nullptr;
bool traverse_on_delete_check = false;
bool unload_in_progress = false;
// Set only while OM__unload_delete_object runs. A group whose top equals it gets unload methods
// instead of delete methods, and its back pointers are left in place.
OM_object_s* unload_top = nullptr;
bool allow_owned_subobject_delete = false;

// The world's list keeps its arrays, once spilled, in the persistent area of the storage
// manager run that took them.
DeletionList world_list;
SM__Hold world_list_hold;

// Code in this namespace should reach the world list through here. Once the hold has lapsed the
// array pointers are stale, so they are dropped, not freed, before the list is used.
DeletionList& the_world_list() {
  if (world_list_hold.lapsed()) {
    world_list.reset(false);
    world_list_hold.drop();
  }
  return world_list;
}

bool checked_traversal_runs() {
  const OM_world_s* world = OM_ask_world();
  return world != nullptr && (world->state & kCheckedTraversalState) != 0;
}

// A class id of zero or less matches no object, and OM_is_subclass is not asked about it.
bool is_a(const OM_object_s* object, int class_id) {
  return class_id > 0 && OM_is_subclass(object->isa, class_id);
}

bool is_string(const OM_object_s* object) {
  return object->isa == OM_string_c || object->isa == OM_utf8_string_c;
}

using Holder = OM_opt_att_value_s;

// Doubles the capacity. Both new arrays must exist before the list is changed, so a failed
// allocation leaves the old list intact.
void grow(DeletionList& list, bool world) {
  const int64_t capacity = (int64_t)list.capacity * 2;
  // Keeps the byte size within an int. With 8-byte pointers the limit is 268435455 entries:
  // doubling from 128 can reach 134217728, and the next step to 268435456 raises the error.
  if (capacity > INT32_MAX / (int64_t)sizeof(void*))
    ERROR_raise(ERROR_line, OM__code_out_of_space, "OM out of space trying to allocate %lld",
                (long long)capacity * (long long)sizeof(void*));
  auto* objects = (OM_object_s**)SM_alloc_persistent((size_t)capacity * sizeof(OM_object_s*));
  int* properties = nullptr;
  try {
    properties = (int*)SM_alloc_persistent((size_t)capacity * sizeof(int));
  } catch (...) {
    // The first array is not yet in the list, so nobody else would free it.
    SM_free(objects);
    throw;
  }
  std::memcpy(objects, list.objects, (size_t)list.count * sizeof(OM_object_s*));
  std::memcpy(properties, list.properties, (size_t)list.count * sizeof(int));
  // Inline slots are part of the struct and must not go to SM_free.
  if (list.spilled()) {
    SM_free(list.objects);
    SM_free(list.properties);
  }
  list.objects = objects;
  list.properties = properties;
  list.capacity = (int)capacity;
  // Records which storage manager run owns the new arrays; the_world_list() depends on this to
  // notice that they have gone.
  if (world) world_list_hold.take();
}

void push(DeletionList& list, OM_object_s* object, int properties) {
  // An object leaving during a checked traversal takes its mark along. Clearing the flag and
  // lowering the count together keeps the count equal to the marks still set, and a second push of
  // the object does not count it twice.
  if (checked_traversal_runs() && (object->om_flags & OM__traversal_mark_flag) != 0) {
    object->om_flags &= (uint16_t)~OM__traversal_mark_flag;
    --OM__number_of_traversal_marks;
  }
  if (list.count == list.capacity) grow(list, &list == &world_list);
  list.objects[list.count] = object;
  list.properties[list.count] = properties;
  ++list.count;
}

// The top of the owner chain: the first object that is neither a subobject nor a reference
// array, or NULL for a chain that ends in no owner.
OM_object_s* top_of(OM_object_s* object) {
  OM_object_s* o = object;
  for (int depth = 0; o != nullptr; ++depth) {
    // Stops a damaged chain from looping forever. With n_allocs at 10, the step at depth 12 raises
    // the error.
    if ((uint64_t)depth > OM__heap.n_allocs + 1)
      ERROR_internal(ERROR_line, "Owner chain of &%p forms a loop", (void*)object);
    if (is_a(o, OM_subobject_c)) {
      o = ((OM_subobject_s*)o)->subobject_owner;
    } else if (is_a(o, OM_reference_vla_c)) {
      o = ((OM_reference_vla_s*)o)->reference_vla_owner;
    } else {
      break;
    }
  }
  return o;
}

// Must pass before anything looks up the object's class: the later code uses isa to find class
// records and instance counts. The free-memory test comes first because it needs only the address,
// while the others read the object.
void check_deletable(const OM_object_s* object) {
  // Where the heap can tell, a block freed and merged into its neighbour is not read.
  if (OM__lies_in_free_memory(object))
    ERROR_raise(ERROR_line, OM__code_free_already_free,
                "Attempt to free already free object at &%p", (const void*)object);
  if (object->isa < 0 || object->isa >= OM_number_of_classes) {
    if (object->isa == OM_not_in_use)
      ERROR_raise(ERROR_line, OM__code_free_already_free,
                  "Attempt to free already free object at &%p", (const void*)object);
    ERROR_raise(ERROR_line, OM__code_free_bad_object, "Attempt to free bad object at &%p isa %d",
                (const void*)object, object->isa);
  }
  if ((object->om_flags & OM_copy_flag) != 0)
    ERROR_raise(ERROR_line, OM__code_free_bad_object, "Attempt to free SM copy of object at &%p",
                (const void*)object);
}

bool is_methodic(const OM_object_s* object) {
  const OM_class_s* klass = OM__live_class(object->isa);
  return klass != nullptr && (klass->state & OM_class_methodic) != 0;
}

// Runs the methods while the object is still whole and not yet on a list. A NULL top is excluded
// explicitly, because unload_top is also NULL when no unload runs and the two would compare equal.
void pre_deletion(OM_object_s* object, const OM_object_s* top) {
  check_deletable(object);
  if (!is_methodic(object)) return;
  if (top != nullptr && top == unload_top) {
    OM__call_unload_methods(object);
  } else {
    OM__call_pre_delete_methods(object);
    OM__call_delete_methods(object);
  }
}

// Appends the subobject instead of descending into it; the loop in OM__delete_object reaches its
// contents later. The permission covers the methods and the special tag only, and goes back to its
// previous value on both ways out, so nested deletions keep theirs.
void delete_as_subobject(DeletionList& list, OM_object_s* subobject, const OM_object_s* top) {
  const bool previous = OM__allow_owned_subobject_delete(true);
  try {
    pre_deletion(subobject, top);
    OM_delete_special_tag(subobject);
  } catch (...) {
    OM__allow_owned_subobject_delete(previous);
    throw;
  }
  OM__allow_owned_subobject_delete(previous);
  // Properties of 0 mean that, if this entry is an array, its elements count neither as subobjects
  // nor as two-way references.
  push(list, subobject, 0);
}

void traverse_on_delete_note(const OM_object_s* object, int properties) {
  if (traverse_on_delete_check && (properties & OM_traverse_on_delete_property) != 0)
    ERROR_note(ERROR_line,
               "OM_delete_object called directly on object &%p with traverse_on_delete "
               "references",
               (const void*)object);
}

OM_object_s* pointer_at(const OM_object_s* object, int64_t offset) {
  OM_object_s* p = nullptr;
  // Copying the bytes works for any alignment of the field.
  std::memcpy(&p, (const char*)object + offset, sizeof p);
  return p;
}

uint32_t tag_at(const OM_object_s* object, int64_t offset) {
  uint32_t tag = 0;
  std::memcpy(&tag, (const char*)object + offset, sizeof tag);
  return tag;
}

bool is_stub_in_pool(const OM_object_s* object) {
  return OM__is_stub(object) && OM__is_in_stub_space(object);
}

// Set while objects that may point at each other are deleted one by one: a field may then lead
// to one of them deleted before, which has taken its references along and is not to be read.
bool tolerate_dead_targets = false;

// A tag reference of the group: its back pointer, and its stub reference when the object holds
// some.
void release_tag(OM_object_s* object, int64_t offset, uint32_t tag, bool tracked,
                 OM_object_s* owner, const OM_object_s* top) {
  // Tags that lead to no object are dropped first, so only an allocated tag is resolved to a
  // pointer.
  if (tag == 0 || tag == OM_ask_tombstone_tag() || !TAG_allocated_tag(tag)) return;
  auto* target = (OM_object_s*)TAG_ask_pointer_of_tag(tag);
  if (tracked) BPM__remove_reference(owner, target, nullptr);
  // Only an object that holds stub references needs a live target from here on; for others an
  // unresolved tag is no error.
  if ((object->om_flags & OM_has_stub_references_flag) == 0) return;
  if (target == nullptr) {
    // A tag whose object went with an orphan deleted before holds no stub reference any more.
    if (tolerate_dead_targets) return;
    OM_error_print_object(top);
    ERROR_internal(ERROR_line, "tag %u resolves to NULL", tag);
  }
  if (OM__is_stub(target)) OM__delete_stub_reference_from((OM_stub_s*)target, object, (int)offset);
}


bool dead_target(const OM_object_s* target) {
  // Validity is tested only while tolerance is on. Otherwise a non-null pointer is taken to be
  // live.
  return tolerate_dead_targets && !OM_valid_pointer(target);
}

// The properties come from the field that led to the array, as stored with its list entry. They
// decide whether elements are subobjects or two-way references, while the class's variable
// attribute gives the element type.
void delete_array_contents(DeletionList& list, OM_object_s* object, int properties,
                           const OM_class_s* klass, bool tracked, OM_object_s* owner,
                           const OM_object_s* top) {
  traverse_on_delete_note(object, properties);
  const OM_attribute_s* values = klass->variable_attribute;
  int fixed = 0, element = 0;
  if (!OM__ask_vla_layout(object->isa, &fixed, &element))
    ERROR_internal(ERROR_line, "Array &%p of class %s has no element layout", (void*)object,
                   OM__class_name(klass));
  const int n = ((const OM_variable_object_s*)object)->number_of_elements;
  const bool stubs = (object->om_flags & OM_has_stub_references_flag) != 0;
  switch (values->type) {
    case OM_pointer_type: {
      const bool subobjects = (properties & OM_subobject_property) != 0;
      // Plain references without back pointers or stubs leave nothing to undo, so the walk over
      // the elements is skipped.
      if (!subobjects && !tracked && !stubs) return;
      for (int i = 0; i < n; ++i) {
        // Element i starts after the fixed part. With a fixed part of 16 and elements of 8 bytes,
        // element 3 lies at offset 40.
        const int64_t offset = fixed + (int64_t)i * element;
        OM_object_s* e = pointer_at(object, offset);
        if (e == nullptr || dead_target(e)) continue;
        // The element is only listed here, not freed, so the tests after this can still read it.
        if (subobjects) delete_as_subobject(list, e, top);
        if (tracked && !OM_is_tombstone(e)) BPM__remove_reference(owner, e, nullptr);
        if (is_stub_in_pool(e)) OM__delete_stub_reference_from((OM_stub_s*)e, object, (int)offset);
      }
      return;
    }
    case OM_tag_type:
      if (!tracked && !stubs) return;
      for (int i = 0; i < n; ++i) {
        const int64_t offset = fixed + (int64_t)i * element;
        release_tag(object, offset, tag_at(object, offset), tracked, owner, top);
      }
      return;
    case OM_string_type:
    case OM_utf8_string_type:
      for (int i = 0; i < n; ++i) {
        OM_object_s* s = pointer_at(object, fixed + (int64_t)i * element);
        if (s == nullptr) continue;
        // The string's own class picks the release call, not the declared element type. These
        // strings never enter the list, so the predeletion function does not see them.
        if (s->isa == OM_utf8_string_c)
          OM__release_utf8_string((OM_utf8_string_s*)s);
        else
          OM__release_string((OM_string_s*)s);
      }
      return;
    case OM_class_type:
      if (object->isa != OM_attribute_data_c)
        ERROR_internal(ERROR_line, "class type attribute found!");
      return;
    default:
      return;
  }
}

// Walks the class's table of reference offsets. A negative entry is a tag field at the negated
// offset, so -24 means a tag at byte 24, while 40 means a pointer at byte 40.
void delete_fields(DeletionList& list, OM_object_s* object, const OM_class_s* klass,
                   OM_object_s* owner, const OM_object_s* top) {
  const OM_int_vla_s* offsets = klass->pointer_offsets;
  const OM_int_vla_s* field_properties = klass->pointer_properties;
  const int n = offsets != nullptr ? offsets->number_of_elements : 0;
  const bool holder = is_a(object, OM_opt_att_value_c);
  const auto* h = (const Holder*)object;
  for (int i = 0; i < n; ++i) {
    const int k = offsets->values[i];
    // A missing or shorter property table gives 0, which makes the field a plain reference.
    const int q = field_properties != nullptr && i < field_properties->number_of_elements
                      ? field_properties->values[i]
                      : 0;
    // In an attribute value holder, the attribute it points to describes the value, so its
    // properties replace the table's. The table's q still decides below whether the field is
    // dereferenced or a direct subobject.
    const int governing = holder && h->attr_p != nullptr ? h->attr_p->properties : q;
    // Back pointers stay when the group's top is being unloaded. Outside an unload, a NULL top
    // compares equal to unload_top as well, so nothing is tracked then either.
    const bool tracked = top != unload_top && (governing & OM_two_way_property) != 0;
    traverse_on_delete_note(object, governing);
    if (k < 0) {
      release_tag(object, -(int64_t)k, tag_at(object, -(int64_t)k), tracked, owner, top);
      continue;
    }
    OM_object_s* v = pointer_at(object, k);
    if (v == nullptr || dead_target(v)) continue;
    // Tested before the subobject property, because on such a field that property speaks of the
    // elements. The array is listed with the governing properties, and delete_array_contents
    // applies them when its turn comes.
    if ((q & OM_deref_property) != 0) {
      push(list, v, governing);
      continue;
    }
    if ((q & OM_subobject_property) != 0) {
      delete_as_subobject(list, v, top);
      continue;
    }
    const bool attribute = is_a(v, OM_attribute_c);
    // The holder's link back to its owner is among the pointers walked. Without this test, the
    // attribute's subobject property would put the owner itself up for deletion.
    const bool own_owner = holder && h->subobject_owner == v;
    if (holder && !attribute && (governing & OM_subobject_property) != 0 && !own_owner)
      delete_as_subobject(list, v, top);
    if (tracked && !attribute && !OM_is_tombstone(v) && !own_owner)
      BPM__remove_reference(owner, v, nullptr);
    if (is_stub_in_pool(v) && !OM__is_stub(object))
      OM__delete_stub_reference_from((OM_stub_s*)v, object, k);
  }
}

void delete_contents(DeletionList& list, int index, const OM_object_s* top) {
  // Object and properties are copied out first, because a push further down may grow the list and
  // free the arrays they came from.
  OM_object_s* object = list.objects[index];
  const int properties = list.properties[index];
  if (predeletion_fn != nullptr) predeletion_fn(object, predeletion_data);
  // Strings have no fields to take apart; free_entry releases them.
  if (is_string(object)) return;
  // A freed object's class id would index the instance counts.
  if (object->isa == OM_not_in_use)
    ERROR_internal(ERROR_line, "&%p is already deleted, top &%p (tag %u)", (void*)object,
                   (const void*)top,
                   top != nullptr && is_a(top, OM_tagged_object_c)
                       ? ((const OM_tagged_object_s*)top)->tag
                       : 0u);
  const OM_class_s* klass = OM__ask_class(object->isa);
  OM__untrack_freed_object(object);
  OM__count_instance(object->isa, -1);
  // Back pointers are recorded under this owner, not under the array or holder that physically
  // contains the reference.
  OM_object_s* owner = OM__back_pointer_owner(object);
  if (klass->variable_attribute != nullptr) {
    const bool tracked = top != unload_top && (properties & OM_two_way_property) != 0;
    delete_array_contents(list, object, properties, klass, tracked, owner, top);
  } else {
    delete_fields(list, object, klass, owner, top);
  }
}

// The size is asked of the object itself, so its header must still be intact at this point.
void free_entry(OM_object_s* object) {
  if (object->isa == OM_string_c) {
    OM__release_string((OM_string_s*)object);
  } else if (object->isa == OM_utf8_string_c) {
    OM__release_utf8_string((OM_utf8_string_s*)object);
  } else {
    OM__free(object, OM__sizeof_object(object), false);
  }
}

void free_world_list() {
  DeletionList& list = the_world_list();
  // Freed from a copy of the count: freeing touches no list entry again.
  for (int i = 0; i < list.count; ++i) free_entry(list.objects[i]);
  // Must come before the drop, since the hold decides whether the arrays may still be freed.
  list.reset(world_list_hold.current());
  world_list_hold.drop();
}

}  // namespace

// ---- The worker ----

OM_object_s* OM__back_pointer_owner(OM_object_s* holding) {
  // Steps out of a reference array, then out of any chain of attribute value holders. An array in
  // a holder owned by X gives X. Unlike top_of, it stops at an ordinary subobject, which is a
  // referrer in its own right.
  OM_object_s* owner = holding;
  if (owner != nullptr && is_a(owner, OM_reference_vla_c))
    owner = ((OM_reference_vla_s*)owner)->reference_vla_owner;
  for (int depth = 0; owner != nullptr && is_a(owner, OM_opt_att_value_c); ++depth) {
    if ((uint64_t)depth > OM__heap.n_allocs + 1)
      ERROR_internal(ERROR_line, "Owner chain of &%p forms a loop", (void*)holding);
    owner = ((OM_subobject_s*)owner)->subobject_owner;
  }
  return owner;
}

// Does the deletion without checking the object or running its own methods; callers do that first.
// NULL is a command here: it frees what the world list has gathered, unless a checked traversal is
// still running.
void OM__delete_object(void* object) {
  if (object == nullptr) {
    if (!checked_traversal_runs()) free_world_list();
    return;
  }
  auto* o = (OM_object_s*)object;
  const OM_object_s* top = top_of(o);
  // During a checked traversal, a group whose top is still marked, or that has no top, is not
  // freed yet but parked on the world list. This must be settled before the push below, which
  // clears the mark when the object is its own top.
  const bool to_world =
      checked_traversal_runs() &&
      (top == nullptr || (top->om_flags & OM__traversal_mark_flag) != 0);
  LocalList local;
  DeletionList& list = to_world ? the_world_list() : local;
  // Earlier deletions may have left entries on the world list whose contents are already dealt
  // with.
  const int start = list.count;
  OM_delete_special_tag(o);
  push(list, o, 0);
  // The count is read anew each round because entries are appended meanwhile. An object with two
  // subobjects starts at count 1, grows to 3 in the first round, and the loop then visits both.
  for (int i = start; i < list.count; ++i) delete_contents(list, i, top);
  if (to_world) return;
  // Freeing waits until the whole group has been processed, since members still read each other's
  // headers in the loop above.
  for (int i = 0; i < list.count; ++i) free_entry(list.objects[i]);
}

void OM__forget_world_deletion_list(void) {
  // The listed objects themselves are not freed; only the list's arrays are, and only if they
  // belong to the current storage manager run.
  world_list.reset(world_list_hold.current());
  world_list_hold.drop();
}

// Returns the old setting so that a caller can restore it and nest safely inside another.
bool OM__tolerate_dead_targets(bool tolerate) {
  const bool previous = tolerate_dead_targets;
  tolerate_dead_targets = tolerate;
  return previous;
}

bool OM__allow_owned_subobject_delete(bool allow) {
  const bool previous = allow_owned_subobject_delete;
  allow_owned_subobject_delete = allow;
  return previous;
}

void OM__delete_owned_subobject(void* object) {
  const bool previous = OM__allow_owned_subobject_delete(true);
  try {
    OM_delete_object(object);
  } catch (...) {
    OM__allow_owned_subobject_delete(previous);
    throw;
  }
  OM__allow_owned_subobject_delete(previous);
}

// run_methods governs only the object itself. Its subobjects still get their unload methods
// through delete_as_subobject when the object is the top of its own group. The previous top is
// restored even on an error, so unloads can nest.
void OM__unload_delete_object(void* object, bool run_methods) {
  OM_object_s* previous = unload_top;
  unload_top = (OM_object_s*)object;
  try {
    if (run_methods)
      pre_deletion(unload_top, unload_top);
    else
      check_deletable(unload_top);
    OM__delete_object(object);
  } catch (...) {
    unload_top = previous;
    throw;
  }
  unload_top = previous;
}

// ---- Entry points ----

void OM_delete_object(void* object) {
  // Needed because OM__delete_object would take NULL as the order to free the world list.
  if (object == nullptr) return;
  auto* o = (OM_object_s*)object;
  // Comes before top_of, which already reads the object's class.
  check_deletable(o);
  pre_deletion(o, top_of(o));
  OM__delete_object(o);
}

// Only the object itself gets unload methods. unload_top is not set here, so its subobjects go
// through delete methods and two-way references are taken out as in a deletion.
void OM_unload_object(void* object) {
  if (object == nullptr) return;
  auto* o = (OM_object_s*)object;
  check_deletable(o);
  if (is_methodic(o)) {
    unload_in_progress = true;
    try {
      OM__call_unload_methods(o);
    } catch (...) {
      unload_in_progress = false;
      throw;
    }
    unload_in_progress = false;
  }
  OM__delete_object(o);
}

bool OM_is_unload_in_progress(void) { return unload_in_progress; }

// Replacing a function takes two calls, first with NULL and then with the new one; registering
// over an existing one is an error.
void OM_set_predeletion_fn(OM_predeletion_fn_t fn, void* data) {
  if (fn != nullptr && predeletion_fn != nullptr)
    ERROR_internal(ERROR_line, "Predeletion function already registered");
  predeletion_fn = fn;
  predeletion_data = fn != nullptr ? data : nullptr;
}

void OM_set_traverse_on_delete_check(bool on) { traverse_on_delete_check = on; }
