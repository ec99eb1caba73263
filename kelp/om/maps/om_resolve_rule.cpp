// The inter-part resolve rule: the abstract base of the host's rules, which hold the stub
// references waiting for a revision of a part to be chosen and move them into that revision's
// file when asked; and the hook that finds the rule for a stub.

#include "kelp/om/maps/om_resolve_rule.h"

#include <cstdint>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_pointer.h"
#include "kelp/om/access/om_tag_access.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/heap/om_delete.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/maps/om_class_init.h"
#include "kelp/om/maps/om_map_private.h"
#include "kelp/om/maps/om_resolve_rule_schema.h"
#include "kelp/om/maps/om_rog.h"
#include "kelp/om/methods/om_cascade_private.h"
#include "kelp/om/methods/om_descriptor.h"
#include "kelp/om/methods/om_methodic.h"
#include "kelp/om/methods/om_methodic_private.h"
#include "kelp/om/refs/om_file_history.h"
#include "kelp/om/refs/om_file_history_private.h"
#include "kelp/om/refs/om_ref_handlers_private.h"
#include "kelp/om/refs/om_stub.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/rdebug/rdebug.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"

namespace {

using kelp::om::ClassCascade;
using kelp::om::slot_as;
using kelp::om::slot_word;
using Obj = void*;
using Rule = OM_ip_resolve_rule_s;

constexpr unsigned kPub = OM_public_descriptor_word;
constexpr unsigned kPriv = OM_private_descriptor_word;

constexpr int kCheckDispatch = 48, kCheckOwn = 49;
constexpr int kEquals = 119, kHash = 120, kNoInstance = 125, kSlot130 = 130, kUsesRule = 131;
// The group's answer to "your tag file for this file".
constexpr int kGroupFileSlot = 123;

OM_ask_part_stubref_rule_fn_t ask_part_stubref_rule_fn = nullptr;

bool checking() { return MACH__checking_level > 0; }
bool tracing() {
  return MACH__checking_level >= 1 && RDEBUG_ask_flag("MULTIREVS_resolve_rules", 1) == RDEBUG_ON;
}

bool is_a(const void* object, int class_id) {
  if (object == nullptr || class_id <= 0) return false;
  const int isa = ((const OM_object_s*)object)->isa;
  return OM_valid_class_id(isa) && OM_is_subclass(isa, class_id);
}

// A debug name for a trace line, freed when the line is written.
class DebugName {
 public:
  explicit DebugName(void* object) : text_(OM_ask_debug_object_name(object)) {}
  ~DebugName() { SM_free(text_); }
  DebugName(const DebugName&) = delete;
  DebugName& operator=(const DebugName&) = delete;
  const char* c_str() const { return text_; }

 private:
  char* text_;
};

// A transient block handed out by a flatten, freed however the walk over it ends.
struct Flattened {
  int n = 0;
  OM_object_s** members = nullptr;
  Flattened() = default;
  Flattened(const Flattened&) = delete;
  Flattened& operator=(const Flattened&) = delete;
  ~Flattened() {
    if (members != nullptr) SM_free(members);
  }
};

// Through the rule's own slots, so that a subclass's answer counts.
template <class Fn>
Fn pub(const void* rule, int slot) {
  return slot_as<Fn>(OM__public_slot(rule, slot));
}
bool keep_bit(Obj r) { return pub<bool (*)(Obj)>(r, OM_ip_resolve_rule_ask_keep_slot)(r); }
void set_keep_bit(Obj r, bool keep) {
  pub<int (*)(Obj, bool)>(r, OM_ip_resolve_rule_set_keep_slot)(r, keep);
}

int size_of(const Rule* r) { return r->stub_refs != nullptr ? OM_sizeof_set(r->stub_refs) : 0; }

// ---- Public methods ----

int check_own(Obj, OM_check_control_s* control) {
  if (OM_ask_multiple_revisions_supported()) return 0;
  OM_check_message(control, "Multiple revisions related objects are present in the session");
  OM_set_check_status(control, 3);
  return 3;
}

int add_stub_ref(Obj r, OM_stub_reference_s* reference) {
  auto* rule = (Rule*)r;
  if (rule->stub_refs == nullptr)
    OM_set_pointer(rule, ATT_stub_r__OM_RESOLVE_RULE4137, OM_create_set(nullptr));
  OM_insert_into_set(rule->stub_refs, (OM_object_s*)reference);
  return 0;
}

int remove_stub_ref(Obj r, OM_stub_reference_s* reference) {
  auto* rule = (Rule*)r;
  const bool removed =
      rule->stub_refs != nullptr && OM_delete_from_set(rule->stub_refs, (OM_object_s*)reference);
  if (!removed && tracing())
    ERROR_lprintf("--> '%s': FAILED TO REMOVE OM_stub_reference &%p", DebugName(r).c_str(),
                  (void*)reference);
  if (!keep_bit(r) && size_of(rule) == 0) {
    if (tracing())
      ERROR_lprintf("-->Delete '%s' - no more stub references\n", DebugName(r).c_str());
    OM_delete_object(r);
  }
  return 0;
}

[[noreturn]] void abstract(Obj r, const char* method) {
  ERROR_internal(ERROR_line, "Attempt to invoke abstract method %s on %s &%p", method,
                 OM__class_name_of_object(r), r);
}
int evaluate_rule(Obj r) { abstract(r, "evaluate_rule"); }
// Typed as the hash set calls them.
bool equals(OM_object_s* r, const OM_object_s*) { abstract(r, "equals"); }
uint32_t hash(OM_object_s* r) { abstract(r, "hash"); }

int ask_stub_refs(Obj r, OM_object_s*** out) {
  auto* rule = (Rule*)r;
  if (out == nullptr) return size_of(rule);
  *out = nullptr;
  if (rule->stub_refs == nullptr) return 0;
  int n = 0;
  OM_flatten_set(rule->stub_refs, &n, out);
  return n;
}

int set_resolved_part(Obj r, unsigned tag) {
  auto* rule = (Rule*)r;
  if (tracing())
    ERROR_lprintf("---> %s: set resolved part from %u to %u\n", DebugName(r).c_str(),
                  rule->resolved_part, tag);
  OM_set_tag(rule, ATT_resolv__OM_RESOLVE_RULE6538, tag);
  return 0;
}
unsigned ask_resolved_part(Obj r) { return ((Rule*)r)->resolved_part; }

int no_instances(Obj) {
  ERROR_internal(ERROR_line, "Objects of class OM_ip_resolve_rule should not exist");
}

int set_placeholder(Obj r, Obj placeholder) {
  OM_set_pointer(r, ATT_placeh__OM_RESOLVE_RULE6147, placeholder);
  return 0;
}
Obj ask_placeholder(Obj r) { return ((Rule*)r)->placeholder; }

bool ask_keep(Obj r) { return (((Rule*)r)->rule_status_flag & OM_ip_resolve_rule_keep_bit) != 0; }
int set_keep(Obj r, bool keep) {
  auto* rule = (Rule*)OM__log_if_unlogged((OM_object_s*)r);
  if (keep)
    rule->rule_status_flag |= OM_ip_resolve_rule_keep_bit;
  else
    rule->rule_status_flag &= ~OM_ip_resolve_rule_keep_bit;
  return 0;
}

bool answer_false(Obj) { return false; }
bool uses_rule(Obj, int, int, Obj) { return false; }

// ---- resolve_references ----

// The field of a reference as it reads after the reference moved, for the trace: what it
// refers to, or nothing worth naming.
void* field_target(OM_object_s* object, int offset, bool by_tag) {
  const char* field = (const char*)object + offset;
  void* target = nullptr;
  if (by_tag) {
    uint32_t tag = 0;
    std::memcpy(&tag, field, sizeof tag);
    if (tag != NULL_TAG && TAG_allocated_tag(tag)) target = TAG_ask_pointer_of_tag(tag);
  } else {
    std::memcpy(&target, field, sizeof target);
  }
  if (target == nullptr || OM_is_tombstone(target) || !is_a(target, OM_methodic_object_c))
    return nullptr;
  return target;
}

// The group's tag file for the file; NULL when the group holds none.
TAG_file_s* group_file_for(Obj group, TAG_file_s* file) {
  if (group == nullptr) return nullptr;
  const OM_function_fn_t slot = OM__ask_public_method(group, kGroupFileSlot);
  if (slot == nullptr) return nullptr;
  return slot_as<TAG_file_s* (*)(Obj, TAG_file_s*)>(slot)(group, file);
}

// Moves one governed reference when the group has another file for it; false when it stays.
bool transfer(Rule* rule, Obj group, OM_stub_reference_s* reference) {
  void* target = OM__ask_stubref_stub(reference);
  // Without checking a field that no longer refers to a stub is left alone: it has nothing to
  // move.
  if (!OM_is_stub(target)) return false;
  auto* stub = (OM_stub_s*)target;
  TAG_file_s* from = TAG_ask_file_id_of_tag(stub->tag);
  TAG_file_s* file = group_file_for(group, from);
  if (file == nullptr || file == from) return false;

  OM_object_s* object = reference->object;
  const int offset = reference->offset;
  const bool by_tag = OM_ask_stubref_reference_by_tag(reference);
  const int attribute_id = OM_ask_stubref_attribute_id(reference);
  OM_object_s* top = OM_ask_top_object(object);
  OM_root_object_s* root =
      is_a(top, OM_storable_object_c) ? OM_ask_root_object(top) : nullptr;
  // A transfer that moves the reference frees it, and freeing takes it out of its rule, so the
  // rule never holds a freed one and empties as its references move. One refused before
  // anything moved leaves the reference on its stub, still governed by the rule. A member that
  // names another rule is only this rule's by mistake: it leaves this one first.
  if (reference->resolve_rule != (OM_object_s*)rule)
    OM_delete_from_set(rule->stub_refs, (OM_object_s*)reference);
  OM__transfer_stub_reference(stub, reference, root, file);
  if (tracing()) {
    void* now = field_target(object, offset, by_tag);
    const DebugName top_name(top);
    if (now != nullptr) {
      ERROR_lprintf("-->\ttransfer reference\n\t\ttop object '%s'\tATT_%s\n\t\tto '%s'\n",
                    top_name.c_str(), OM_ask_attribute_name(attribute_id), DebugName(now).c_str());
    } else {
      ERROR_lprintf("-->\ttransfer reference\n\t\ttop object '%s'\tATT_%s\n\t\tto '%s'\n",
                    top_name.c_str(), OM_ask_attribute_name(attribute_id), "<Reference Deleted>");
    }
  }
  return true;
}

bool resolve_references(Obj r) {
  auto* rule = (Rule*)r;
  if (rule->resolved_part == NULL_TAG) return false;
  void* part = TAG_allocated_tag(rule->resolved_part) ? TAG_ask_pointer_of_tag(rule->resolved_part)
                                                      : nullptr;
  // A part that is not loaded has no group: nothing can move yet.
  Obj group = is_a(part, OM_methodic_object_c) ? (Obj)OM_ask_root_object_group(part) : nullptr;
  if (tracing()) ERROR_lprintf("--> '%s': resolve_references\n", DebugName(r).c_str());
  if (checking() && size_of(rule) <= 0)
    ERROR_assertion_failed(ERROR_line, "OM_sizeof_set (self->stub_refs) > 0");

  Flattened copy;
  if (rule->stub_refs != nullptr) OM_flatten_set(rule->stub_refs, &copy.n, &copy.members);
  set_keep_bit(r, true);

  bool all_resolved = true;
  try {
    for (int i = 0; i < copy.n; ++i) {
      auto* reference = (OM_stub_reference_s*)copy.members[i];
      if (rule->stub_refs == nullptr || !OM_is_member_of_set(rule->stub_refs, copy.members[i])) {
        if (tracing())
          ERROR_lprintf("    ---> %p is no longer referenced by the stubref resolve rule\n",
                        (void*)reference);
        continue;
      }
      if (!transfer(rule, group, reference)) all_resolved = false;
    }
  } catch (...) {
    // The bit only guards the walk: a kept rule would outlive the removal of its last reference.
    set_keep_bit(r, false);
    throw;
  }

  if (size_of(rule) == 0) {
    if (checking() && !all_resolved) ERROR_assertion_failed(ERROR_line, "all_resolved");
    if (tracing())
      ERROR_lprintf("-->\tAll references resolved. Deleting self '%s'\n", DebugName(r).c_str());
    OM_delete_object(r);
    return all_resolved;
  }
  set_keep_bit(r, false);
  return all_resolved;
}

// ---- Private methods ----

// The references still governed forget the rule first: none may keep naming a deleted rule.
int delete_own(Obj r) {
  auto* rule = (Rule*)r;
  if (rule->stub_refs != nullptr) {
    Flattened governed;
    OM_flatten_set(rule->stub_refs, &governed.n, &governed.members);
    for (int i = 0; i < governed.n; ++i) {
      auto* reference = (OM_stub_reference_s*)governed.members[i];
      if (reference->resolve_rule == (OM_object_s*)r)
        OM_set_pointer(reference, ATT_resolve_rule, nullptr);
    }
  }
  OM_delete_referenced_object(r, ATT_stub_r__OM_RESOLVE_RULE4137);
  return 0;
}

// 132 public, 14 protected and 27 private words; an initialiser record of 3 words; no creator.
struct RuleBlocks {
  void* pub[132];
  void* prot[14];
  void* priv[27];
  void* init[3];
  void* creator[1];
};
RuleBlocks rule_blocks;

}  // namespace

void OM_ip_resolve_rule__init_class(void) {
  auto& B = rule_blocks;
  if (!om_map::build_class<rule_blocks>(OM_ip_resolve_rule_c, OM_storable_object_c)) return;
  using Check =
      ClassCascade<om_map::start<rule_blocks>, kPub, kCheckOwn, false, int, Obj, OM_check_control_s*>;
  using DeleteOwn = ClassCascade<om_map::start<rule_blocks>, kPriv, 5, true, int, Obj>;
  B.pub[kCheckDispatch] = slot_word(Check::run);
  B.pub[kCheckOwn] = slot_word(check_own);
  B.pub[OM_ip_resolve_rule_add_slot] = slot_word(add_stub_ref);
  B.pub[OM_ip_resolve_rule_remove_slot] = slot_word(remove_stub_ref);
  B.pub[OM_ip_resolve_rule_evaluate_slot] = slot_word(evaluate_rule);
  B.pub[kEquals] = slot_word(equals);
  B.pub[kHash] = slot_word(hash);
  B.pub[OM_ip_resolve_rule_ask_stub_refs_slot] = slot_word(ask_stub_refs);
  B.pub[OM_ip_resolve_rule_set_resolved_part_slot] = slot_word(set_resolved_part);
  B.pub[OM_ip_resolve_rule_resolve_references_slot] = slot_word(resolve_references);
  B.pub[OM_ip_resolve_rule_ask_resolved_part_slot] = slot_word(ask_resolved_part);
  B.pub[kNoInstance] = slot_word(no_instances);
  B.pub[OM_ip_resolve_rule_set_placeholder_slot] = slot_word(set_placeholder);
  B.pub[OM_ip_resolve_rule_ask_placeholder_slot] = slot_word(ask_placeholder);
  B.pub[OM_ip_resolve_rule_ask_keep_slot] = slot_word(ask_keep);
  B.pub[OM_ip_resolve_rule_set_keep_slot] = slot_word(set_keep);
  B.pub[kSlot130] = slot_word(answer_false);
  B.pub[kUsesRule] = slot_word(uses_rule);
  B.priv[4] = slot_word(DeleteOwn::run);
  B.priv[5] = slot_word(delete_own);
}

void OM_register_ask_part_stubref_rule_fn(OM_ask_part_stubref_rule_fn_t fn) {
  ask_part_stubref_rule_fn = fn;
}

OM_object_s* OM__ask_default_stubref_resolve_rule(const OM_stub_s* stub) {
  if (ask_part_stubref_rule_fn == nullptr) {
    if (checking()) ERROR_assertion_failed(ERROR_line, "ask_part_stubref_rule_fn != NULL");
    return nullptr;
  }
  // Only a stub has a tag to ask about.
  if (!OM_is_stub(stub)) return nullptr;
  return (OM_object_s*)ask_part_stubref_rule_fn(stub->tag);
}
