// The reference handlers a client installs to take part in deciding what becomes of a reference
// when its object is read, gone or moved to another file, and the operations that rewrite
// references between files: replacing one reference by the same object of a group's other file,
// moving a reference from one stub to another, and transferring a root object's references from
// one tag file to another.

#include <cstring>

#include "kelp/callback/callback.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_access_hooks.h"
#include "kelp/om/dictionary/om_boot_private.h"
#include "kelp/om/refs/om_file_history_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/refs/om_link_set_private.h"
#include "kelp/om/refs/om_ref_handlers_private.h"
#include "kelp/om/refs/om_reference_private.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/refs/om_stub_private.h"
#include "kelp/om/access/om_tag_access_private.h"
#include "kelp/om/access/om_pointer_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/sm/sm.h"

namespace {

// Plain function pointers, not storage-manager memory: they outlive any run of it, and an undo
// leaves them as they are.
OM_ref_handlers_s handlers{};

// The public slot in which a root object group's class names its file standing for a given one.
constexpr int kGroupFileSlot = 123;

int attribute_id_of(const OM_attribute_s* attribute) {
  return attribute != nullptr ? attribute->id : 0;
}

bool by_tag(const OM_attribute_s* attribute) {
  return attribute != nullptr && attribute->type == OM_tag_type;
}

// The history a root object keeps for a file, or null.
OM_file_history_s* history_of_root(const OM_root_object_s* root, TAG_file_s* file) {
  if (root == nullptr || root->referenced_save_histories == nullptr) return nullptr;
  return (OM_file_history_s*)OM_2hash_set_lookup(root->referenced_save_histories, file);
}

// A temporary history, deleted however the operation ends.
struct TemporaryHistory {
  OM_file_history_s* history = nullptr;
  TemporaryHistory() = default;
  TemporaryHistory(const TemporaryHistory&) = delete;
  TemporaryHistory& operator=(const TemporaryHistory&) = delete;
  ~TemporaryHistory() {
    if (history == nullptr) return;
    try {
      OM_delete_object(history);
    } catch (...) {
      // Failing while another failure unwinds: the undo mark that the caller places takes it.
    }
  }
};

// One count held on a history until released, or until an unwinding failure passes.
class HeldHistory {
 public:
  explicit HeldHistory(OM_file_history_s* history) : history_(history) {
    if (history_ != nullptr) OM__add_file_history_reference(history_);
  }
  ~HeldHistory() {
    if (history_ == nullptr) return;
    try {
      OM__release_file_history(history_);
    } catch (...) {
      // Failing while another failure unwinds: the undo mark that the caller places takes it.
    }
  }
  void release() {
    OM_file_history_s* history = history_;
    history_ = nullptr;
    if (history != nullptr) OM__release_file_history(history);
  }
  HeldHistory(const HeldHistory&) = delete;
  HeldHistory& operator=(const HeldHistory&) = delete;

 private:
  OM_file_history_s* history_ = nullptr;
};

// The root object of a top object, when it is storable.
OM_root_object_s* root_of_top(OM_object_s* top) {
  return OM__is_of_class(top, OM_storable_object_c) ? OM_ask_root_object(top) : nullptr;
}

bool same_root(const OM_root_object_s* a, const OM_root_object_s* b) {
  if (a == nullptr || b == nullptr) return false;
  if (a == b) return true;
  return a->tag != 0 && a->tag == b->tag;
}

}  // namespace

// ---- The handler table ----

void OM_set_ref_handlers(const OM_ref_handlers_s* new_handlers) {
  if (new_handlers == nullptr)
    handlers = OM_ref_handlers_s{};
  else
    handlers = *new_handlers;
}

void OM_ask_ref_handlers(OM_ref_handlers_s* out) {
  if (out != nullptr) *out = handlers;
}

int OM__ref_deleted(OM_object_s* object, int attribute_id, unsigned tag) {
  if (handlers.ref_deleted == nullptr) return OM_REF_SET_NULL;
  return handlers.ref_deleted(object, attribute_id, tag);
}

void OM__ref_resolved(OM_object_s* object, int attribute_id, void* old_target) {
  if (handlers.ref_resolved != nullptr) handlers.ref_resolved(object, attribute_id, old_target);
}

void OM__ref_resolution_done(OM_object_s* object, int attribute_id, void* target,
                             OM_ref_state_t state, int version, OM_file_history_s* history) {
  if (handlers.ref_resolution_done != nullptr)
    handlers.ref_resolution_done(object, attribute_id, target, state, version, history);
}

void OM__ref_before_replace(OM_object_s* object, int attribute_id, void* old_target, int flag) {
  if (handlers.ref_before_replace != nullptr)
    handlers.ref_before_replace(object, attribute_id, old_target, flag);
}

void OM__ref_after_replace(OM_object_s* object, int attribute_id, OM_stub_s* new_stub, int flag) {
  if (handlers.ref_after_replace != nullptr)
    handlers.ref_after_replace(object, attribute_id, new_stub, flag);
}

OM_object_s* OM__ref_deleted_object(OM_object_s* object) {
  if (OM__is_of_class(object, OM_reference_vla_c)) return ((OM_reference_vla_s*)object)->reference_vla_owner;
  return object;
}

// ---- Actions on a stub reference's field ----

OM__ref_field_value_s OM__read_ref_field(const OM_object_s* object, int offset,
                                         const OM_attribute_s* attribute) {
  OM__ref_field_value_s value{0, nullptr};
  const char* field = (const char*)object + offset;
  if (by_tag(attribute))
    std::memcpy(&value.tag, field, sizeof value.tag);
  else
    std::memcpy(&value.pointer, field, sizeof value.pointer);
  return value;
}

void OM__apply_ref_action(OM_object_s* object, int offset, const OM_attribute_s* attribute,
                          int action, OM__ref_field_value_s before, void* keep_target) {
  switch (action) {
    case OM_REF_KEEP: {
      // A handler that wrote the field itself has the last word.
      const OM__ref_field_value_s now = OM__read_ref_field(object, offset, attribute);
      if (now.tag == before.tag && now.pointer == before.pointer)
        OM__set_reference_target(object, offset, attribute, (OM_object_s*)keep_target);
      return;
    }
    case OM_REF_SET_NULL:
      OM__set_reference_target(object, offset, attribute, nullptr);
      return;
    case OM_REF_TOMBSTONE:
      OM__set_reference_target(object, offset, attribute, (OM_object_s*)OM_ask_tombstone());
      return;
    default:
      ERROR_internal(ERROR_line, "Unknow ref action %d", action);
  }
}

// ---- Replacing a reference by the same object of another file of a group ----

namespace {

struct ReplaceField {
  OM_object_s* holder;
  int offset;
};

// The field's holder and offset: the object's own field, or for a Deref attribute the element
// of the array the field points to.
ReplaceField replace_field(OM_object_s* object, const OM_attribute_s* attribute, int n_subscripts,
                           const int* subscripts) {
  if ((attribute->properties & OM_deref_property) == 0) return {object, attribute->offset};
  if (n_subscripts != 1 || subscripts == nullptr)
    ERROR_internal(ERROR_line, "can not cope with attribute %s in %s",
                   OM__attribute_label(attribute), OM_ask_class_name(object->isa));
  OM_object_s* array = nullptr;
  std::memcpy(&array, (const char*)object + attribute->offset, sizeof array);
  int fixed = 0, element = 0;
  if (array == nullptr || !OM__ask_vla_layout(array->isa, &fixed, &element) ||
      subscripts[0] < 0 || subscripts[0] >= ((OM_variable_object_s*)array)->number_of_elements)
    ERROR_internal(ERROR_line, "can not cope with attribute %s in %s",
                   OM__attribute_label(attribute), OM_ask_class_name(object->isa));
  return {array, fixed + element * subscripts[0]};
}

// Writes the field, or the element at the subscripts, through the typed setters.
void write_replaced(void* object, const OM_attribute_s* attribute, int n_subscripts,
                    const int* subscripts, unsigned tag, void* pointer) {
  const int id = attribute->id;
  if (by_tag(attribute)) {
    if (n_subscripts > 0)
      OM_set_tag_elem(object, id, tag, n_subscripts, subscripts);
    else
      OM_set_tag(object, id, tag);
  } else if (n_subscripts > 0) {
    OM_set_pointer_elem(object, id, pointer, n_subscripts, subscripts);
  } else {
    OM_set_pointer(object, id, pointer);
  }
}

// The reference is gone from the group's file: the handler's action, through the setters.
void replace_gone(void* object, const OM_attribute_s* attribute, unsigned tag, int n_subscripts,
                  const int* subscripts) {
  int action = OM__ref_deleted((OM_object_s*)object, attribute->id, tag);
  if (action != OM_REF_KEEP && action != OM_REF_SET_NULL && action != OM_REF_TOMBSTONE) {
    if (MACH__checking_level > 0)
      ERROR_assertion_failed(ERROR_line,
                             "ref_action == OM_REF_KEEP || ref_action == OM_REF_SET_NULL || "
                             "ref_action == OM_REF_TOMBSTONE");
    action = OM_REF_TOMBSTONE;
  }
  if (action == OM_REF_KEEP) return;
  if (action == OM_REF_SET_NULL)
    write_replaced(object, attribute, n_subscripts, subscripts, 0, nullptr);
  else
    write_replaced(object, attribute, n_subscripts, subscripts, OM_ask_tombstone_tag(),
                   OM_ask_tombstone());
}

}  // namespace

void OM_replace_reference(void* object, int attribute_id, unsigned tag, int n_subscripts,
                          const int* subscripts, OM_object_s* group) {
  using GroupFileFn = TAG_file_s* (*)(OM_object_s*, TAG_file_s*);
  const OM_function_fn_t slot = OM__ask_public_method(group, kGroupFileSlot);
  GroupFileFn group_file_of = nullptr;
  static_assert(sizeof group_file_of == sizeof slot);
  std::memcpy(&group_file_of, &slot, sizeof slot);
  TAG_file_s* group_file =
      group_file_of != nullptr ? group_file_of(group, TAG_ask_file_id_of_tag(tag)) : nullptr;
  if (group_file == nullptr) return;

  const unsigned new_tag =
      TAG_ask_tag_of_handle_info_tol(group_file, TAG_ask_sub_file_id_of_tag(tag), 0);
  auto* o = (OM_object_s*)object;
  const OM_attribute_s* attribute = OM_ask_attribute_p(o->isa, attribute_id);
  const ReplaceField f = replace_field(o, attribute, n_subscripts, subscripts);

  if (new_tag == 0) {
    replace_gone(object, attribute, tag, n_subscripts, subscripts);
    OM__tell_reference_replaced(o, attribute);
    return;
  }
  void* target = TAG_ask_pointer_of_tag(new_tag);
  // A tag without its object belongs to an object that was unloaded and kept its tag for the
  // next read: the file is not fully loaded, as with a stub, and the object is not gone.
  if (target == nullptr || OM_is_stub(target))
    ERROR_internal(ERROR_line, "Can only resolve references into fully loaded parts");

  void* old = TAG_ask_pointer_of_tag(tag);
  TemporaryHistory temporary;
  const OM_file_history_s* history = nullptr;
  int version = 0;
  if (old != nullptr && !OM_is_stub(old)) {
    temporary.history =
        OM__create_file_history_of_root(OM_ask_root_object(old), TAG_ask_file_id_of_tag(tag));
    history = temporary.history;
    version = OM__is_of_class(old, OM_versioned_object_c) ? OM_ask_major_version(old) : 0;
  } else if (OM_is_stub(old)) {
    const OM_stub_reference_s* ref = OM__ask_stub_reference((OM_stub_s*)old, f.holder, f.offset);
    if (MACH__checking_level > 0 && ref == nullptr)
      ERROR_assertion_failed(ERROR_line, "stub_ref != NULL");
    if (ref != nullptr) {
      history = ref->file_ref_history;
      version = ref->version;
    }
  }

  const OM_ref_state_t state = OM__evaluate_ref_state(f.holder, history, version, target);
  if (state == OM_ref_state_other_object) {
    replace_gone(object, attribute, tag, n_subscripts, subscripts);
    OM__tell_reference_replaced(o, attribute);
    return;
  }
  if (MACH__checking_level > 0) OM_check_tag_class(ERROR_line, tag, OM_object_c);
  // The write drops the stub reference the history came from, and with its last count the
  // history itself; the resolution-done handler is handed it afterwards, so a count is held
  // until the handler has returned.
  HeldHistory held(temporary.history == nullptr ? const_cast<OM_file_history_s*>(history)
                                                : nullptr);
  OM__ref_resolved(f.holder, attribute_id, old);
  write_replaced(object, attribute, n_subscripts, subscripts, new_tag, target);
  OM__tell_reference_replaced(o, attribute);
  OM__ref_resolution_done(f.holder, attribute_id, target, state, version,
                          const_cast<OM_file_history_s*>(history));
  held.release();
}

// ---- Moving a reference from one stub to another ----

void OM_replace_unloaded_reference(void* object, int attribute_id, OM_stub_s* old_stub,
                                   OM_stub_s* new_stub) {
  if (!OM_is_stub(new_stub))
    ERROR_internal(ERROR_line, "Object %p is not a stub", (void*)new_stub);
  auto* o = (OM_object_s*)object;
  OM_root_object_s* root = root_of_top(OM_ask_top_object(o));
  TAG_file_s* file = TAG_ask_file_id_of_tag(new_stub->tag);
  OM_file_history_s* history = history_of_root(root, file);
  const OM_attribute_s* attribute = OM_ask_attribute_p(o->isa, attribute_id);
  const int offset = attribute->offset;
  const OM_stub_reference_s* ref = OM__existing_stub_reference(old_stub, o, offset);
  const int version = ref->version;
  if (history == nullptr && root != nullptr)
    history = OM__copy_file_history_to_root(root, ref->file_ref_history, file);
  OM__ref_before_replace(o, attribute_id, old_stub, 0);
  if (by_tag(attribute))
    OM__store_unloaded_tag(o, attribute, offset, new_stub->tag, (uint32_t)version, history);
  else
    OM__store_unloaded_pointer(o, attribute, offset, new_stub, (uint32_t)version, history);
  OM__ref_after_replace(o, attribute_id, new_stub, 0);
}

// ---- Transfers between tag files ----

namespace {

// Clears the stub's being-resolved flag when ended, or when a failure unwinds past it.
class BeingResolved {
 public:
  explicit BeingResolved(OM_stub_s* stub) : stub_(stub) {}
  ~BeingResolved() {
    if (stub_ == nullptr) return;
    try {
      OM__set_stub_being_resolved(stub_, false);
    } catch (...) {
      // Failing while another failure unwinds: the first failure is the one to report.
    }
  }
  void end() {
    OM_stub_s* stub = stub_;
    stub_ = nullptr;
    OM__set_stub_being_resolved(stub, false);
  }
  BeingResolved(const BeingResolved&) = delete;
  BeingResolved& operator=(const BeingResolved&) = delete;

 private:
  OM_stub_s* stub_;
};

// Transfers the reference and answers whether the stub is still there.
bool transfer_reference(OM_stub_s* stub, OM_stub_reference_s* reference,
                        OM_root_object_s* root, TAG_file_s* to_file) {
  OM_object_s* object = reference->object;
  const int offset = reference->offset;
  const OM_attribute_s* attribute = reference->attribute;
  const int attribute_id = attribute_id_of(attribute);
  const int version = reference->version;
  OM_file_history_s* reference_history = reference->file_ref_history;
  if (MACH__checking_level > 0 && root == nullptr &&
      !(OM_ask_multiple_revisions_supported() &&
        OM__is_ip_resolve_rule(OM_ask_top_object(object))))
    ERROR_assertion_failed(ERROR_line,
                           "referencing_root_of_new != NULL || "
                           "is_ip_resolve_rule((OM_object_p_t)OM_ask_top_object(referencing_subobject))");

  OM_ref_state_t state = OM_ref_state_same;
  OM_file_history_s* history = history_of_root(root, to_file);
  if (history != nullptr && !OM__file_histories_agree(reference_history, history, version))
    state = OM_ref_state_other_object;

  OM__set_stub_being_resolved(stub, true);
  // A handler that refuses ends the transfer with the stub as it was, not flagged as being
  // resolved for good.
  BeingResolved resolving(stub);
  const unsigned sub_file_id = TAG_ask_sub_file_id_of_tag(stub->tag);
  unsigned new_tag = TAG_ask_tag_of_handle_info_tol(to_file, sub_file_id, 0);
  OM_object_s* target = nullptr;
  if (state == OM_ref_state_other_object) {
    if (new_tag != 0) target = (OM_object_s*)TAG_ask_pointer_of_tag(new_tag);
  } else if (new_tag != 0) {
    target = (OM_object_s*)TAG_ask_pointer_of_tag(new_tag);
    if (target == nullptr) {
      // The object was unloaded and kept its tag for the next read of its file: it is not
      // gone, and a stub stands for it meanwhile.
      target = (OM_object_s*)OM__create_inter_file_stub_of_tag(new_tag);
    } else if (MACH__checking_level > 0) {
      OM_check_tag_class(ERROR_line, new_tag, OM_object_c);
    }
  } else if ((root == nullptr || reference_history != nullptr || history != nullptr) &&
             TAG_ask_load_state_of_file_id(to_file) != TAG_file_fully_loaded) {
    // The object may yet be read from to_file: a stub stands for it meanwhile.
    new_tag = TAG_create_tag_for_pointer(to_file, sub_file_id, (unsigned)version, nullptr);
    target = (OM_object_s*)OM__create_inter_file_stub_of_tag(new_tag);
  } else {
    state = OM_ref_state_other_object;
  }

  if (state != OM_ref_state_other_object) {
    if (MACH__checking_level > 0 && new_tag == 0)
      ERROR_assertion_failed(ERROR_line, "dst_tag != NULL_TAG");
    state = OM__evaluate_ref_state(object, reference_history, version, target);
    if (state != OM_ref_state_other_object) {
      if (OM_is_stub(target))
        OM__ref_before_replace(object, attribute_id, stub, 0);
      else
        OM__ref_resolved(object, attribute_id, stub);
      OM__set_reference_target(object, offset, attribute, target);
    }
  }
  if (state == OM_ref_state_other_object) {
    const OM__ref_field_value_s before = OM__read_ref_field(object, offset, attribute);
    const int action = OM__ref_deleted(OM__ref_deleted_object(object), attribute_id, stub->tag);
    OM__apply_ref_action(object, offset, attribute, action, before, target);
    // The handler may have taken the reference away.
    reference = OM__ask_stub_reference(stub, object, offset);
    if (reference != nullptr) reference_history = reference->file_ref_history;
    // A kept field that now names a stub of to_file needs that stub's reference, or it would
    // point at a stub that does not know of it.
    if (OM_is_stub(target) && action == OM_REF_KEEP) {
      const OM__ref_field_value_s now = OM__read_ref_field(object, offset, attribute);
      const bool names_target = by_tag(attribute) ? now.tag == ((OM_stub_s*)target)->tag
                                                  : now.pointer == target;
      if (names_target &&
          OM__ask_stub_reference((OM_stub_s*)target, object, offset) == nullptr)
        OM__create_stub_reference(object, offset, (OM_stub_s*)target, (uint32_t)version,
                                  attribute, history, false);
    }
  }

  if (target != nullptr && state != OM_ref_state_other_object) {
    if (OM_is_stub(target)) {
      OM_file_history_s* kept = history;
      if (kept == nullptr && root != nullptr && reference_history != nullptr)
        kept = OM__copy_file_history_to_root(root, reference_history, to_file);
      // A link set has already moved the stub to where its hash leads; its reference goes there.
      OM__create_stub_reference(object, OM__link_set_stub_offset(object, offset, (OM_stub_s*)target),
                                (OM_stub_s*)target, (uint32_t)version, attribute, kept, false);
      OM__ref_after_replace(object, attribute_id, (OM_stub_s*)target, 0);
    } else {
      OM__ref_resolution_done(object, attribute_id, target, state, version, reference_history);
    }
    if (stub->tag != new_tag && OM__is_inter_file_stub(stub)) {
      const int reason = OM__tag_changed_on_resolve_reason();
      const unsigned record[2] = {stub->tag, new_tag};
      if (reason > 0) CALLBACK_call_list(reason, record);
    }
  }

  reference = OM__ask_stub_reference(stub, object, offset);
  if (reference != nullptr) OM__free_stub_reference(stub, reference);
  OM__tell_reference_replaced(object, attribute);
  resolving.end();
  if (OM__is_inter_file_stub(stub) && stub->referencers == nullptr) {
    OM__delete_stub(stub, true);
    return false;
  }
  return true;
}

struct CollectedTags {
  unsigned* tags = nullptr;
  int capacity = 0;
  int count = 0;
  CollectedTags() = default;
  CollectedTags(const CollectedTags&) = delete;
  CollectedTags& operator=(const CollectedTags&) = delete;
  ~CollectedTags() {
    if (tags != nullptr) SM_free(tags);
  }
};

bool collect_tag(unsigned tag, void* data) {
  auto* all = (CollectedTags*)data;
  // A file that holds more tags than it counted stops the collection at the room made.
  if (all->count >= all->capacity) return true;
  all->tags[all->count++] = tag;
  return false;
}

// Transfers the references of the root object to the stub of one tag of from_file.
void transfer_stub(unsigned tag, OM_root_object_s* root_object, TAG_file_s* to_file,
                   OM_transfer_filter_fn_t filter, void* data) {
  if (!TAG_allocated_tag(tag)) return;
  auto* stub = (OM_stub_s*)TAG_ask_pointer_of_tag(tag);
  if (!OM_is_stub(stub)) {
    if (MACH__checking_level > 0) ERROR_assertion_failed(ERROR_line, "OM_IS_STUB(ifp_stub)");
    return;
  }
  if (!OM__is_inter_file_stub(stub)) {
    if (MACH__checking_level > 0) ERROR_assertion_failed(ERROR_line, "INTER_FILE(ifp_stub)");
    return;
  }
  OM_stub_reference_s* reference = OM__first_stub_reference(stub);
  while (reference != nullptr) {
    OM_object_s* top = OM_ask_top_object(reference->object);
    OM_root_object_s* root = root_of_top(top);
    if (MACH__checking_level > 0 && reference->file_ref_history != nullptr &&
        reference->file_ref_history->file_id != TAG_ask_file_id_of_tag(tag))
      ERROR_assertion_failed(ERROR_line,
                             "ref->file_ref_history == NULL || ref->file_ref_history->file_id == "
                             "TAG_ask_file_id_of_tag(tag)");
    if (same_root(root, root_object) &&
        (filter == nullptr || filter(top, reference->object, reference->offset,
                                     by_tag(reference->attribute), data))) {
      // The tree changes under the transfer: begin again from its leftmost reference.
      if (!transfer_reference(stub, reference, root, to_file)) return;
      reference = OM__first_stub_reference(stub);
    } else {
      reference = OM__next_stub_reference(stub, reference);
    }
  }
}

}  // namespace

void OM__transfer_stub_reference(OM_stub_s* stub, OM_stub_reference_s* reference,
                                 OM_root_object_s* referencing_root, TAG_file_s* to_file) {
  if (!OM_is_stub(stub)) ERROR_internal(ERROR_line, "Object %p is not a stub", (void*)stub);
  transfer_reference(stub, reference, referencing_root, to_file);
}

void OM_transfer_stubs(OM_root_object_s* root_object, TAG_file_s* from_file, TAG_file_s* to_file,
                       OM_transfer_filter_fn_t filter, void* data) {
  if (from_file == to_file) return;
  CollectedTags all;
  const int n_tags = TAG_ask_num_tags_in_file(from_file);
  if (n_tags > 0) {
    all.tags = (unsigned*)SM_alloc((size_t)n_tags * sizeof(unsigned));
    all.capacity = n_tags;
    TAG_apply_to_tags_in_file(from_file, collect_tag, &all);
  }
  if (MACH__checking_level > 0 && all.count != n_tags)
    ERROR_assertion_failed(ERROR_line, "all_tags.count == n_tags");
  for (int i = 0; i < all.count; ++i) transfer_stub(all.tags[i], root_object, to_file, filter, data);
  const auto* first = (const OM_stub_s*)OM_ask_world()->inter_file_stubs;
  if (MACH__checking_level > 0 && first != nullptr && first->referencers == nullptr)
    ERROR_assertion_failed(ERROR_line,
                           "OM_world->inter_file_stubs == NULL || "
                           "OM_world->inter_file_stubs->referencers != NULL");
  OM__delete_unreferenced_inter_file_stubs();
}
