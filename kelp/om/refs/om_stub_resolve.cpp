// Stub resolution and unloading: handing a stub's references to the object just read for it
// (each judged against the file history it carries), and the other way, turning references to a
// loaded object into references to a stub for its tag, or to the same sub-file id in another
// revision's file.

#include <algorithm>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_access_hooks.h"
#include "kelp/om/access/om_pointer_private.h"
#include "kelp/om/access/om_tag_access_private.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/refs/om_file_history_private.h"
#include "kelp/om/refs/om_link_set_private.h"
#include "kelp/om/refs/om_ref_handlers_private.h"
#include "kelp/om/refs/om_reference_private.h"
#include "kelp/om/refs/om_stub_private.h"
#include "kelp/sm/sm.h"

namespace {

int attribute_id_of(const OM_attribute_s* attribute) {
  // Handlers are given attribute id 0 for a reference that has no attribute.
  return attribute != nullptr ? attribute->id : 0;
}

// Frees a storage-manager block however the operation ends.
struct SmText {
  char* text = nullptr;
  explicit SmText(char* t) : text(t) {}
  SmText(const SmText&) = delete;
  SmText& operator=(const SmText&) = delete;
  ~SmText() {
    if (text != nullptr) SM_free(text);
  }
};

// The file an install-filename function names for a new revision of file; file itself without
// one, or when it names none.
TAG_file_s* installed_file(TAG_file_s* file) {
  const OM_install_filename_fn_t fn = OM_ask_install_filename_fn();
  if (fn == nullptr || file == nullptr) return file;
  const char* name = TAG_ask_filename_of_file_id(file);
  SmText leaf(OM_get_leafname_of_handle_name(name));
  SmText suffix(OM_get_suffix_of_handle_name(name));
  // The leaf and suffix texts are freed when this function returns, so the install function must
  // copy whatever it wants to keep of them.
  TAG_file_s* installed = fn(TAG_ask_dm_of_file_id(file), leaf.text,
                             TAG_ask_user_string_of_file_id(file), suffix.text);
  return installed != nullptr ? installed : file;
}

int history_length(const OM_file_history_s* history) {
  // The length is taken from the magic cookies; a history without that array counts as empty.
  return history->magic_cookie != nullptr ? history->magic_cookie->number_of_elements : 0;
}

// The root's history of file, made from target_root's saves when it has none, and brought up to
// date with them when they have moved on.
OM_file_history_s* root_history(OM_root_object_s* root, OM_root_object_s* target_root,
                                TAG_file_s* file) {
  OM_file_history_s* history =
      root->referenced_save_histories != nullptr
          ? (OM_file_history_s*)OM_2hash_set_lookup(root->referenced_save_histories, file)
          : nullptr;
  if (history == nullptr) {
    // A new history goes into the root's set at once, so the next reference from this root to the
    // same file finds it. A non-null result from the insertion means that it failed.
    history = OM__create_file_history_of_root(target_root, file);
    if (OM__add_referenced_save_history(root, history) != nullptr)
      ERROR_internal(ERROR_line,
                     "Couldn't insert file history &%p into set of root object &%p for file id &%p",
                     (void*)history, (void*)root, (void*)file);
    return history;
  }
  const OM_file_history_s* now = OM__create_file_history_of_root(target_root, file);
  const int n = history_length(now);
  // Only the length and the last cookie are compared. Held cookies {7, 9} against {7, 9, 12} are
  // stale by length, and against {7, 11} by the last value. An empty current history never
  // replaces the held one, and testing the lengths first keeps the index n - 1 within both arrays.
  const bool stale =
      n > 0 && (history_length(history) != n ||
                history->magic_cookie->values[n - 1] != now->magic_cookie->values[n - 1]);
  if (stale) {
    // The held history is rewritten in place rather than replaced, so stub references that already
    // point to it keep a valid pointer and see the new saves.
    OM_set_array_length(history, ATT_save_time, n, 0, nullptr);
    OM_set_ints(history, ATT_save_time, 0, n, now->save_time->values);
    OM_set_array_length(history, ATT_magic_cookie, n, 0, nullptr);
    OM_set_ints(history, ATT_magic_cookie, 0, n, now->magic_cookie->values);
  }
  OM_delete_object(const_cast<OM_file_history_s*>(now));
  return history;
}

}  // namespace

// ---- Resolving a stub ----

void OM__resolve_stub_references(OM_stub_s* stub, OM_object_s* new_object, bool evaluate) {
  if (!OM_is_stub(stub)) {
    OM_error_print_object_in_full(stub);
    OM_error_print_object_in_full(new_object);
    ERROR_internal(ERROR_line, "Object %p is not a stub", (void*)stub);
  }
  // Only a reference into another file carries a history to judge it by.
  if (stub->root_object != nullptr) evaluate = false;
  // While this flag is set, making a new reference to the stub is an internal error, so handlers
  // cannot feed the loop below with more work.
  OM__set_stub_being_resolved(stub, true);
  // Each pass starts again from the tree's root instead of stepping to a successor, since handlers
  // may remove references. A pass ends with its reference gone from the tree, so the loop comes to
  // an end.
  while (stub->referencers != nullptr) {
    // The reference's values are copied out here because the setter and the handlers called below
    // may free it; after them it is looked up again by its field.
    OM_stub_reference_s* reference = stub->referencers;
    OM_object_s* object = reference->object;
    const int offset = reference->offset;
    const OM_attribute_s* attribute = reference->attribute;
    const int attribute_id = attribute_id_of(attribute);
    const int version = reference->version;
    // Without evaluation the reference counts as still meaning the same object, so the field
    // simply receives new_object.
    const OM_ref_state_t state =
        evaluate ? OM__evaluate_ref_state(object, reference->file_ref_history, version, new_object)
                 : OM_ref_state_same;
    if (state != OM_ref_state_other_object) {
      if (evaluate) OM__ref_resolved(object, attribute_id, stub);
      OM__set_reference_target(object, offset, attribute, new_object);
    } else {
      // The field's value is read before the handler runs, since the handler may write the field
      // itself and OM__apply_ref_action needs the earlier value.
      const OM__ref_field_value_s before = OM__read_ref_field(object, offset, attribute);
      const int action = OM__ref_deleted(OM__ref_deleted_object(object), attribute_id, stub->tag);
      // A handler that took the reference away has dealt with the field.
      if (OM__ask_stub_reference(stub, object, offset) == nullptr) continue;
      OM__apply_ref_action(object, offset, attribute, action, before, new_object);
    }
    OM__tell_reference_replaced(object, attribute);
    reference = OM__ask_stub_reference(stub, object, offset);
    if (evaluate && state != OM_ref_state_other_object)
      OM__ref_resolution_done(object, attribute_id, new_object, state, version,
                              reference != nullptr ? reference->file_ref_history : nullptr);
    // The resolution-done handler may have removed the reference, hence another lookup. Freeing
    // what is left does not touch the field, which already holds its final value.
    reference = OM__ask_stub_reference(stub, object, offset);
    if (reference != nullptr) OM__free_stub_reference(stub, reference);
  }
  // The tag outlives the stub when the new object has taken it over. Under multiple revisions a
  // stub of tag 12 resolved to an object of tag 15 loses tag 12 with it; a null new_object also
  // lets the tag go.
  const bool owns_tag =
      new_object != nullptr && (!OM_ask_multiple_revisions_supported() ||
                                OM_ask_object_tag_noalloc(new_object) == stub->tag);
  OM__delete_stub(stub, !owns_tag);
}

// ---- A reference to a loaded object becomes a stub reference ----

void OM_create_stub_ref_for_object(OM_object_s* top_object, OM_object_s* object, int offset,
                                   OM_root_object_s* target_root, unsigned tag,
                                   OM_object_s* referenced_object, int version,
                                   const OM_attribute_s* attribute, bool new_revision) {
  OM_root_object_s* root =
      OM__is_of_class(top_object, OM_storable_object_c) ? OM_ask_root_object(top_object) : nullptr;
  TAG_file_s* file = target_root != nullptr ? target_root->file_id : TAG_ask_file_id_of_tag(tag);
  // A holder without a root object is accepted only under multiple revisions and for an IP resolve
  // rule; its reference then carries no file history.
  if (root == nullptr &&
      !(OM_ask_multiple_revisions_supported() && OM__is_ip_resolve_rule(top_object))) {
    OM_error_print_object(top_object);
    ERROR_internal(ERROR_line, "Can not create stub ref in %p as it has not root object",
                   (void*)top_object);
  }
  if (new_revision) file = installed_file(file);
  OM_file_history_s* history =
      root != nullptr && target_root != nullptr ? root_history(root, target_root, file) : nullptr;

  void* current = TAG_ask_pointer_of_tag(tag);
  if (MACH__checking_level > 0 && !OM_valid_pointer(current))
    ERROR_assertion_failed(ERROR_line, "OM_valid_pointer(object_of_tag)");
  const uint32_t v = (uint32_t)version;
  // The tag may already lead to its stub, as it does after an earlier reference to the same object
  // went through the steps below. Then another reference is all that is needed.
  if (OM_is_stub(current) && ((OM_stub_s*)current)->tag == tag) {
    OM__create_stub_reference(object, OM__link_set_stub_offset(object, offset, (OM_stub_s*)current),
                              (OM_stub_s*)current, v, attribute, history, false);
    OM__tell_reference_replaced(object, attribute);
    return;
  }
  if (!new_revision) {
    if (referenced_object != nullptr && referenced_object != current)
      ERROR_internal(ERROR_line, "Tag %u resolves to 0x%p, but referenced_object resolves to 0x%p",
                     tag, current, (void*)referenced_object);
    // The tag passes from the loaded object to a new stub between the before and after calls. The
    // object is logged before its flags change, so that an undo restores its ownership of the tag.
    // Later references with this tag take the short path above.
    TAG_before_replace_pointer(tag);
    auto* loaded = (OM_object_s*)current;
    OM__log_if_unlogged(loaded);
    loaded->om_flags = (uint16_t)((loaded->om_flags & ~OM_owns_tag_flag) | OM_tag_passed_to_stub_flag);
    OM_stub_s* stub = OM__create_inter_file_stub(tag);
    TAG_set_tag_pointer(tag, stub);
    TAG_after_replace_pointer(tag);
    OM__create_stub_reference(object, OM__link_set_stub_offset(object, offset, stub), stub, v,
                              attribute, history, false);
    OM__tell_reference_replaced(object, attribute);
    return;
  }
  // In a new revision the loaded object keeps its tag, and the field is turned to the same
  // sub-file id in the other file. An existing tag there is used again, so references to one
  // object meet at one tag.
  const unsigned sub_file_id = TAG_ask_sub_file_id_of_tag(tag);
  unsigned new_tag = TAG_ask_tag_of_handle_info_tol(file, sub_file_id, 0);
  if (new_tag == 0) new_tag = TAG_create_tag_for_pointer(file, sub_file_id, 0, nullptr);
  auto* stub = (OM_stub_s*)TAG_ask_pointer_of_tag(new_tag);
  if (stub == nullptr) {
    // A tag without an object gets the stub that stands for it.
    stub = OM__create_inter_file_stub(new_tag);
    TAG_set_tag_pointer(new_tag, stub);
  }
  const int attribute_id = attribute_id_of(attribute);
  OM__ref_before_replace(object, attribute_id, current, 1);
  // The attribute must be given on this path, as its type decides whether the field receives the
  // new tag or an address. The before and after handlers enclose the store and see the old and the
  // new target.
  if (attribute->type == OM_tag_type)
    OM__store_unloaded_tag(object, attribute, offset, new_tag, v, history);
  else
    OM__store_unloaded_pointer(object, attribute, offset, stub, v, history);
  OM__tell_reference_replaced(object, attribute);
  OM__ref_after_replace(object, attribute_id, stub, 1);
}

// ---- All references to an object become stub references ----

namespace {

// The owner of an object one step up: of a subobject or of a reference array.
OM_object_s* owner_of(const OM_object_s* object) {
  if (OM__is_of_class(object, OM_reference_vla_c)) return ((const OM_reference_vla_s*)object)->reference_vla_owner;
  if (OM__is_of_class(object, OM_subobject_c)) return ((const OM_subobject_s*)object)->subobject_owner;
  return nullptr;
}

// An object without an owner has depth 0. A reference array owned by a subobject of a tagged
// object has depth 2.
int depth_of(const OM_object_s* object) {
  int depth = 0;
  // A cycle of owners would be a damaged world; the heap holds fewer objects than this.
  for (const OM_object_s* o = owner_of(object); o != nullptr && depth < (1 << 30); o = owner_of(o))
    ++depth;
  return depth;
}

struct Entry {
  OM_object_s* object;
  int depth;
};

// Sorts owners ahead of what they own and puts duplicates side by side. The sort and the binary
// search must share this order, or the search for owners would fail.
bool before(const Entry& a, const Entry& b) {
  if (a.depth != b.depth) return a.depth < b.depth;
  return (uintptr_t)a.object < (uintptr_t)b.object;
}

// One walk serves all the referencing objects: top is set anew for each of them, the other fields
// stay. It reads attributes to find fields that hold the object or its tag, and goes down into
// owned subobjects and arrays.
struct UnloadWalk {
  OM_object_s* object;
  OM_root_object_s* target_root;
  unsigned tag;
  int version;
  bool new_revision;
  OM_object_s* top;

  static bool is_reference_type(int type) {
    return type == OM_pointer_type || type == OM_u_pointer_type || type == OM_relation_type ||
           type == OM_tag_type;
  }

  // Header links to owners and roots are not references to be unloaded.
  static bool is_header_link(const OM_attribute_s* attribute) {
    const OM_class_s* defining = attribute->defining_class;
    if (defining == nullptr) return false;
    return defining->id == OM_subobject_c || defining->id == OM_reference_vla_c ||
           defining->id == OM_storable_object_c;
  }

  // attribute describes how the field is stored, while reported is the attribute recorded in the
  // stub reference and asked for the subobject property. They differ for the values of optional
  // attributes.
  void element(OM_object_s* holder, int offset, const OM_attribute_s* attribute,
               const OM_attribute_s* reported) {
    const char* field = (const char*)holder + offset;
    if (attribute->type == OM_tag_type) {
      uint32_t value = 0;
      std::memcpy(&value, field, sizeof value);
      if (value != 0 && value == tag)
        OM_create_stub_ref_for_object(top, holder, offset, target_root, tag, object, version,
                                      reported, new_revision);
      return;
    }
    OM_object_s* value = nullptr;
    std::memcpy(&value, field, sizeof value);
    if (value == nullptr) return;
    const bool owned = (attribute->type == OM_pointer_type || attribute->type == OM_relation_type) &&
                       (reported->properties & OM_subobject_property) != 0;
    // An owned subobject is walked as part of its holder. If it is the object being unloaded, the
    // owner's link stays as it is and its contents are not entered.
    if (owned) {
      if (value != object) fields(value);
      return;
    }
    // OM_u_pointer_type fields pass the type filter in fields() but are left unchanged here, like
    // the links to owners and roots.
    if (value == object && attribute->type != OM_u_pointer_type && !is_header_link(attribute))
      OM_create_stub_ref_for_object(top, holder, offset, target_root, tag, object, version,
                                    reported, new_revision);
  }

  // The elements from dimension level on, starting at the field; step is one element's size.
  void dimensions(OM_object_s* holder, int offset, const OM_attribute_s* attribute,
                  const OM_attribute_s* reported, int level) {
    const OM_int_vla_s* dims = attribute->dims;
    const int n_dims = dims != nullptr ? dims->number_of_elements : 0;
    if (level >= n_dims) {
      element(holder, offset, attribute, reported);
      return;
    }
    // The bytes of one entry at this level: a later variable dimension is one pointer wide.
    int64_t step = attribute->size;
    // For dimensions {3, 4} of 8-byte elements, the step at level 0 is 8 * 4 = 32, so the rows
    // start at 0, 32 and 64; at level 1 the step is 8.
    for (int k = n_dims - 1; k > level; --k)
      step = dims->values[k] < 0 ? (int64_t)sizeof(void*) : step * dims->values[k];
    // The number of stored elements that make up one entry. With dimensions {-1, 3} of 8-byte
    // elements the step is 24 and per is 3, so an array of 12 elements has 4 entries.
    const int64_t per = attribute->size > 0 && step % attribute->size == 0 ? step / attribute->size : 1;
    if (dims->values[level] >= 0) {
      for (int64_t i = 0; i < dims->values[level]; ++i)
        dimensions(holder, (int)(offset + i * step), attribute, reported, level + 1);
      return;
    }
    OM_object_s* array = nullptr;
    std::memcpy(&array, (const char*)holder + offset, sizeof array);
    int fixed = 0, element_size = 0;
    // A null array has no elements to visit. Otherwise fixed is the offset of the first element
    // inside the array object.
    if (array == nullptr || !OM__ask_vla_layout(array->isa, &fixed, &element_size)) return;
    const int64_t count = ((const OM_variable_object_s*)array)->number_of_elements / per;
    // The array becomes the holder, so a stub reference made for an element is keyed by the array
    // object and the offset in it, not by the object that owns the array.
    for (int64_t i = 0; i < count; ++i)
      dimensions(array, (int)(fixed + i * step), attribute, reported, level + 1);
  }

  void fields(OM_object_s* holder) {
    const OM_class_s* klass = OM__live_class(holder->isa);
    if (klass == nullptr || klass->flat_attributes == nullptr) return;
    const OM_pointer_vla_s* flat = klass->flat_attributes;
    const bool value_holder = OM__is_of_class(holder, OM_opt_att_value_c);
    for (int i = 2; i < flat->number_of_elements; ++i) {
      const auto* attribute = (const OM_attribute_s*)flat->values[i];
      if (attribute == nullptr || attribute->size <= 0 || !is_reference_type(attribute->type))
        continue;
      const OM_attribute_s* reported = attribute;
      // In an optional-attribute value the stored field is generic, so the attribute it stands
      // for, attr_p, is reported instead. Fields from the subobject and value classes themselves
      // keep their own attribute.
      if (value_holder && attribute->defining_class != nullptr &&
          attribute->defining_class->id != OM_subobject_c &&
          attribute->defining_class->id != OM_opt_att_value_c) {
        const OM_attribute_s* own = ((const OM_opt_att_value_s*)holder)->attr_p;
        if (own != nullptr) reported = own;
      }
      // The variable attribute's elements lie inside the object itself, one after another from its
      // offset, so they are stepped through directly and not through an array pointer.
      if (attribute == klass->variable_attribute) {
        const int n = ((const OM_variable_object_s*)holder)->number_of_elements;
        for (int k = 0; k < n; ++k)
          element(holder, attribute->offset + k * attribute->size, attribute, reported);
      } else {
        dimensions(holder, attribute->offset, attribute, reported, 0);
      }
    }
  }
};

}  // namespace

void OM__unload_references_to_object(OM_object_s* object, OM_root_object_s* target_root,
                                     int count, OM_object_s** referencing_objects) {
  if (count <= 0 || referencing_objects == nullptr) return;
  const unsigned tag = OM_ask_object_tag(object);
  const int version = (int)TAG_ask_version_of_tag(tag);
  auto* entries = (Entry*)SM_alloc((size_t)count * sizeof(Entry));
  struct Release {
    Entry* entries;
    ~Release() { SM_free(entries); }
  } release{entries};
  // A null entry gets depth -1 and so sorts to the front, which lets the single test of entries[0]
  // below find it.
  for (int i = 0; i < count; ++i)
    entries[i] = {referencing_objects[i],
                  referencing_objects[i] != nullptr ? depth_of(referencing_objects[i]) : -1};
  std::sort(entries, entries + count, before);
  // The caller's array is rewritten in sorted order, duplicates included, so callers must not
  // count on its old order.
  for (int i = 0; i < count; ++i) referencing_objects[i] = entries[i].object;
  if (entries[0].object == nullptr)
    ERROR_internal(ERROR_line, "Object referencing object %u is NULL", tag);

  UnloadWalk walk{object, target_root, tag, version, OM_ask_multiple_revisions_supported(),
                  nullptr};
  int deepest = 0;
  for (int i = 0; i < count; ++i) {
    // Equal objects are neighbours after the sort, so comparing with the previous entry is enough
    // to skip a duplicate.
    if (i > 0 && entries[i].object == entries[i - 1].object) continue;
    if (entries[i].depth < deepest) ERROR_internal(ERROR_line, "sort order problem");
    deepest = entries[i].depth;
    // An entry inside another entry is covered by that one's walk.
    bool covered = false;
    for (OM_object_s* o = owner_of(entries[i].object); o != nullptr && !covered; o = owner_of(o)) {
      // An owner is less deep than what it owns, so if listed it lies before position i and
      // searching that part is enough. With holder A at depth 0 and its array V at depth 1 both
      // listed, A's walk already visits V, and V is skipped.
      const Entry key{o, depth_of(o)};
      covered = std::binary_search(entries, entries + i, key, before);
    }
    if (covered) continue;
    // The top object, not the entry, supplies the root object whose file histories the new
    // references use.
    walk.top = OM_ask_top_object(entries[i].object);
    walk.fields(entries[i].object);
  }
}
