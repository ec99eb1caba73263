// Root object groups and the reference objects that count the references between them.

#include "kelp/om/maps/om_rog.h"

#include <cstdint>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_pointer.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/heap/om_delete.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/maps/om_basic_schema.h"
#include "kelp/om/maps/om_class_init.h"
#include "kelp/om/maps/om_init_private.h"
#include "kelp/om/maps/om_map_private.h"
#include "kelp/om/methods/om_cascade_private.h"
#include "kelp/om/methods/om_descriptor.h"
#include "kelp/om/methods/om_methodic_private.h"
#include "kelp/om/om.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/sm/sm.h"
#include "kelp/str/str.h"
#include "kelp/tag/tag_groups.h"

namespace {

using kelp::om::ClassCascade;
using kelp::om::slot_as;
using kelp::om::slot_word;
using Obj = void*;
using Group = OM_root_object_group_s;
using Ref = OM_root_object_group_ref_s;

constexpr unsigned kPriv = OM_private_descriptor_word;

// Public slots of the group class.
constexpr int kEstablish = 116, kAddRoot = 117, kRemoveRoot = 118, kAskRoots = 119,
              kAskRefs = 120, kAskTagFiles = 121, kAskReferencing = 122, kAskNothing = 123;
// Indexes the private block, unlike the constants above it, so it goes into B.priv. It is also
// what makes the group's private block 28 entries long.
constexpr int kAskRegistry = 27;
// Public slots of the reference class.
constexpr int kSetRog = 116, kAskRog = 117, kSetCheck = 118, kAskCheck = 119, kResetCount = 120,
              kAskCount = 121, kIncrease = 122, kDecrease = 123;
constexpr int kAskGroupSlot = 18;

bool checking() { return MACH__checking_level > 0; }
// Called before each direct field write in these functions, so that the object is logged while it
// still holds its old value. Fields set through OM_set_pointer have no such call beside them.
void log(void* object) { OM__log_if_unlogged((OM_object_s*)object); }

// A null object or a class id of zero or less gives false without reading the isa field or asking
// OM_is_subclass.
bool is_a(const void* object, int class_id) {
  return object != nullptr && class_id > 0 &&
         OM_is_subclass(((const OM_object_s*)object)->isa, class_id);
}

// ---- The reference objects ----

int ref_set_rog(Obj r, Obj group) {
  OM_set_pointer(r, ATT_rog__OM_BASIC6206, group);
  return 0;
}
Obj ref_ask_rog(Obj r) { return ((Ref*)r)->rog; }
int ref_set_check(Obj r, int n) {
  log(r);
  ((Ref*)r)->check_reference_count = n;
  return 0;
}
int ref_ask_check(Obj r) { return ((Ref*)r)->check_reference_count; }
int ref_reset_count(Obj r) {
  log(r);
  ((Ref*)r)->reference_count = 0;
  return 0;
}
int ref_ask_count(Obj r) { return ((Ref*)r)->reference_count; }
int ref_increase(Obj r) {
  log(r);
  ++((Ref*)r)->reference_count;
  return 0;
}
int ref_decrease(Obj r) {
  log(r);
  --((Ref*)r)->reference_count;
  return 0;
}

// The references of a group are keyed by the referenced group itself.
int refs_lookup_compare(const void* key, const void* member) {
  // Zero means a match and 1 means no match, with no ordering implied. The key is the address of
  // the target group, while the member is a reference object whose rog must be that same address.
  return key != (const void*)((const Ref*)member)->rog ? 1 : 0;
}
int refs_object_compare(const void* a, const void* b) {
  return OM_set_compare_identity(((const Ref*)a)->rog, ((const Ref*)b)->rog);
}
// This must give the same value as refs_object_hash for a matching pair, or lookups by group would
// miss. Both hash the address of the target group, never that of the reference object.
uint32_t refs_key_hash(const void* key) { return OM_hash_identity(key); }
uint32_t refs_object_hash(const void* member) {
  return OM_hash_identity(((const Ref*)member)->rog);
}

template <class F>
OM_function_s unnamed(F* fn) {
  // The cast passes through void (*)(void) because these comparers and hashers have differing
  // signatures, while OM_function_s stores a single function pointer type.
  return OM_function_s{nullptr, (OM_function_fn_t)(void (*)(void))fn};
}

OM_set_s* new_refs_set() {
  return OM_create_2hash_set(nullptr, unnamed(refs_lookup_compare), unnamed(refs_object_compare),
                             unnamed(refs_key_hash), unnamed(refs_object_hash), 0);
}

Ref* new_ref(Group* target) {
  // The target is set before the reference is handed back because the set hashes a member by its
  // rog. Inserting it, and adding the matching entry to the target's referencing_rogs, is left to
  // the caller.
  auto* r = (Ref*)OM_create_object(OM_root_object_group_ref_c);
  ref_set_rog(r, target);
  return r;
}

// Returns null both when the group has no reference set and when the set holds no entry for the
// target, so callers need not tell the two apart.
Ref* find_ref(Group* from, Group* to) {
  if (from->root_object_group_refs == nullptr) return nullptr;
  return (Ref*)OM_lookup_in_set(from->root_object_group_refs, to);
}

// ---- The group class ----

OM_set_s* registry(bool make) {
  // With make false this only looks, and may return null. With make true the first call builds the
  // set under a new root object and stores it in the world, and later calls return that same set.
  OM_world_s* world = OM_ask_world();
  if (world->root_object_group_set != nullptr || !make) return world->root_object_group_set;
  OM_root_object_s* root = OM_create_root_object(nullptr, nullptr);
  OM_set_s* set = OM_create_set(root);
  OM_set_file_head(set, set);
  log(world);
  world->root_object_group_set = set;
  return set;
}
Obj group_ask_registry(Obj) { return registry(true); }

// Gives a newly created group its registry entry and its three sets: its root objects, its counted
// references to other groups, and the groups that refer to it. Code that inserts into these sets
// relies on this having run. The tag file group may be null.
int group_establish(Obj g, TAG_file_group_s* tag_file_group) {
  OM_set_s* all = registry(true);
  OM_init_storable_object((OM_storable_object_s*)g, all);
  OM_insert_into_set(all, (OM_object_s*)g);
  OM_set_pointer(g, ATT_root_objects__OM_BASIC5827, OM_create_set(g));
  OM_set_pointer(g, ATT_root_object_g__OM_BASIC5815, new_refs_set());
  OM_set_pointer(g, ATT_referencing_ro__OM_BASIC620, OM_create_set(nullptr));
  log(g);
  ((Group*)g)->tag_file_group = tag_file_group;
  return 0;
}
int group_add_root(Obj g, Obj root) {
  OM_insert_into_set(((Group*)g)->root_objects, (OM_object_s*)root);
  return 0;
}
int group_remove_root(Obj g, Obj root) {
  OM_delete_from_set(((Group*)g)->root_objects, (OM_object_s*)root);
  return 0;
}
Obj group_ask_roots(Obj g) { return ((Group*)g)->root_objects; }
Obj group_ask_refs(Obj g) { return ((Group*)g)->root_object_group_refs; }
int group_ask_tag_files(Obj g, int* count, TAG_file_s*** files) {
  TAG_ask_files_in_group(((Group*)g)->tag_file_group, count, files);
  return 0;
}
Obj group_ask_referencing(Obj g) { return ((Group*)g)->referencing_rogs; }
// The group file asked of a resolve rule's group: a plain group holds none.
TAG_file_s* group_ask_nothing(Obj, TAG_file_s*) { return nullptr; }

void delete_set_field(Obj g, int attribute_id, OM_set_s* set) {
  // The field is cleared first so that the group never points at a deleted set. The caller reads
  // the pointer into the argument beforehand, so it is still at hand for the deletion.
  OM_set_pointer(g, attribute_id, nullptr);
  if (set != nullptr) OM_delete_object(set);
}

// Nothing may answer a group once it is gone: neither its tag file group, whose user data it
// is, nor a root object that kept it from an earlier ask.
void forget_group(Group* g) {
  // The user data is cleared only if it still names this group. If another group has since been
  // recorded there, that link stays.
  if (g->tag_file_group != nullptr && TAG_ask_group_user_data(g->tag_file_group) == g)
    TAG_set_group_user_data(g->tag_file_group, nullptr);
  // Walks every root object rather than just the group's own set, since by now that set has been
  // deleted and the cached pointer may sit on any root. The cost grows with the number of root
  // objects.
  for (OM_root_object_s* root = OM_next_root_object(nullptr); root != nullptr;
       root = OM_next_root_object(root)) {
    if (root->root_object_group != (OM_object_s*)g) continue;
    log(root);
    root->root_object_group = nullptr;
  }
}

// The own part of delete and of unload: the group leaves the registry, the callbacks see it
// whole, and then every reference to or from it goes.
int group_delete(Obj object) {
  auto* g = (Group*)object;
  // Looks without making, so deleting a group never creates a registry just to remove something
  // from it.
  if (OM_set_s* all = registry(false)) OM_delete_from_set(all, (OM_object_s*)g);
  OM__call_delete_rog_callbacks(g);
  // Outgoing half. If this group B refers to C, B leaves C's referencing_rogs and the B to C
  // reference is deleted. The members are copied to an array and the set emptied first, because
  // the set hashes and compares members by reading their rog, which must not happen once they are
  // deleted.
  if (OM_set_s* refs = g->root_object_group_refs) {
    int n = 0;
    OM_object_s** members = nullptr;
    OM_flatten_set(refs, &n, &members);
    OM_delete_all_from_set(refs);
    for (int i = 0; i < n; ++i) {
      auto* r = (Ref*)members[i];
      if (r->rog != nullptr && r->rog->referencing_rogs != nullptr)
        OM_delete_from_set(r->rog->referencing_rogs, (OM_object_s*)g);
      OM_delete_object(r);
    }
    SM_free(members);
    delete_set_field(g, ATT_root_object_g__OM_BASIC5815, refs);
  }
  // Incoming half. If A refers to this group B, A's reference to B is taken out of A's set and
  // deleted. The loop changes only the sets of the referring groups, not the set it is walking, so
  // stepping on from m stays valid.
  if (OM_set_s* referencing = g->referencing_rogs) {
    for (OM_object_s* m = OM_next_member_of_set_obj(referencing, nullptr); m != nullptr;
         m = OM_next_member_of_set_obj(referencing, m)) {
      if (checking()) OM_check_ptr_class(ERROR_line, m, OM_root_object_group_c);
      Ref* r = find_ref((Group*)m, g);
      if (r == nullptr) continue;
      // Removal comes before deletion because the set finds the member through its rog field.
      OM_delete_from_set(((Group*)m)->root_object_group_refs, (OM_object_s*)r);
      OM_delete_object(r);
    }
  }
  delete_set_field(g, ATT_root_objects__OM_BASIC5827, g->root_objects);
  delete_set_field(g, ATT_referencing_ro__OM_BASIC620, g->referencing_rogs);
  // Runs last, after the callbacks and the set clean-up, and needs the group's memory and its
  // tag_file_group still in place.
  forget_group(g);
  return 0;
}

// Descriptor blocks as om_map::build_class takes them; neither class has a creator.
struct GroupBlocks {
  // The public block has 124 entries so that the highest slot, kAskNothing at 123, fits. A new
  // public slot above that needs a larger array here.
  void* pub[124];
  void* prot[14];
  void* priv[28];
  void* init[2];
  void* creator[1];
};
// One private entry fewer than the group's block, as this class adds no private method. Public
// slots 116 to 123 are used by both classes with different meanings: 117 adds a root on a group
// but asks for the rog on a reference, so a slot number is only meaningful along with the object's
// class.
struct RefBlocks {
  void* pub[124];
  void* prot[14];
  void* priv[27];
  void* init[2];
  void* creator[1];
};
GroupBlocks group_blocks;
RefBlocks ref_blocks;

// The group of an object through its class's slot 18.
Group* group_of(const void* object) {
  if (object == nullptr) return nullptr;
  // Called as the methods are declared, on a non-const object.
  return (Group*)slot_as<intptr_t (*)(void*)>(OM__public_slot(object, kAskGroupSlot))(
      const_cast<void*>(object));
}

}  // namespace

void OM_root_object_group_ref__init_class(void) {
  auto& B = ref_blocks;
  // The slots are filled only when build_class returns true; otherwise the block is left as it is.
  if (!om_map::build_class<ref_blocks>(OM_root_object_group_ref_c, OM_methodic_object_c)) return;
  B.pub[kSetRog] = slot_word(ref_set_rog);
  B.pub[kAskRog] = slot_word(ref_ask_rog);
  B.pub[kSetCheck] = slot_word(ref_set_check);
  B.pub[kAskCheck] = slot_word(ref_ask_check);
  B.pub[kResetCount] = slot_word(ref_reset_count);
  B.pub[kAskCount] = slot_word(ref_ask_count);
  B.pub[kIncrease] = slot_word(ref_increase);
  B.pub[kDecrease] = slot_word(ref_decrease);
}

void OM_root_object_group__init_class(void) {
  auto& B = group_blocks;
  if (!om_map::build_class<group_blocks>(OM_root_object_group_c, OM_storable_object_c)) return;
  B.pub[kEstablish] = slot_word(group_establish);
  B.pub[kAddRoot] = slot_word(group_add_root);
  B.pub[kRemoveRoot] = slot_word(group_remove_root);
  B.pub[kAskRoots] = slot_word(group_ask_roots);
  B.pub[kAskRefs] = slot_word(group_ask_refs);
  B.pub[kAskTagFiles] = slot_word(group_ask_tag_files);
  B.pub[kAskReferencing] = slot_word(group_ask_referencing);
  B.pub[kAskNothing] = slot_word(group_ask_nothing);
  using DeleteOwn = ClassCascade<om_map::start<group_blocks>, kPriv, 5, true, int, Obj>;
  using UnloadOwn = ClassCascade<om_map::start<group_blocks>, kPriv, 7, true, int, Obj>;
  // Slots 4 and 6 hold the cascades, instantiated with 5 and 7, the slots where the class's own
  // part sits. Delete and unload share group_delete as that part, so a change to it affects both.
  B.priv[4] = slot_word(DeleteOwn::run);
  B.priv[5] = slot_word(group_delete);
  B.priv[6] = slot_word(UnloadOwn::run);
  B.priv[7] = slot_word(group_delete);
  B.priv[kAskRegistry] = slot_word(group_ask_registry);
}

OM_root_object_group_s* OM_create_root_object_group(TAG_file_group_s* tag_file_group) {
  auto* g = (Group*)OM_create_object(OM_root_object_group_c);
  // OM_create_object alone leaves the group without registry entry or sets; the establish method
  // supplies them. Only then is the group recorded as the user data of its tag file group, the
  // link that forget_group later undoes.
  slot_as<int (*)(Obj, TAG_file_group_s*)>(OM__public_slot(g, kEstablish))(g, tag_file_group);
  if (tag_file_group != nullptr) TAG_set_group_user_data(tag_file_group, g);
  return g;
}

OM_set_s* OM_ask_root_object_group_set(OM_root_object_s* root) {
  // Asking must not make the registry, nor a group.
  OM_root_object_group_s* group = root != nullptr ? group_of(root) : nullptr;
  return group != nullptr ? group->root_objects : nullptr;
}

OM_set_s* OM_ask_root_object_group_registry(void) { return registry(true); }

OM_root_object_group_s* OM_ask_root_object_group(const void* object) { return group_of(object); }

// Builds a new set of the target groups, not of the reference objects, and returns it empty when
// there are none. Nothing here keeps hold of it, so it is the caller's to dispose of. The group
// must not be null.
OM_set_s* OM_ask_referenced_rogs(OM_root_object_group_s* group) {
  OM_set_s* out = OM_create_set(nullptr);
  if (group->root_object_group_refs == nullptr) return out;
  for (OM_object_s* m = OM_next_member_of_set_obj(group->root_object_group_refs, nullptr);
       m != nullptr; m = OM_next_member_of_set_obj(group->root_object_group_refs, m))
    OM_insert_into_set(out, (OM_object_s*)((Ref*)m)->rog);
  return out;
}

// Hands out the group's own live set, not a copy, so a caller must not delete it and will see
// later changes.
OM_set_s* OM_rog_ask_referencing_rogs(OM_root_object_group_s* group) {
  return group->referencing_rogs;
}

OM_root_object_group_ref_s* OM_rog_ask_reference_to(OM_root_object_group_s* group,
                                                   OM_root_object_group_s* other) {
  return find_ref(group, other);
}

void OM_merge_rogs(OM_root_object_group_s* from, OM_root_object_group_s* into) {
  // A group merged into itself would double its counts.
  if (from == into || from->root_object_group_refs == nullptr) return;
  OM_set_s* refs = from->root_object_group_refs;
  for (OM_object_s* m = OM_next_member_of_set_obj(refs, nullptr); m != nullptr;
       m = OM_next_member_of_set_obj(refs, m)) {
    auto* r = (Ref*)m;
    Group* target = r->rog;
    // A reference from the merged group to the receiving one would become a reference from a group
    // to itself, which OM__add_rog_reference refuses to record as well.
    if (target == into) continue;
    Ref* found = find_ref(into, target);
    if (found == nullptr) {
      found = new_ref(target);
      OM_insert_into_set(into->root_object_group_refs, (OM_object_s*)found);
      OM_insert_into_set(target->referencing_rogs, (OM_object_s*)into);
    }
    log(found);
    // Counts add up: 3 references to a target here and 2 already held by the receiving group leave
    // it with 5. The source group keeps its own references and counts.
    found->reference_count += r->reference_count;
  }
}

void OM_ask_tag_files_of_obj_grp_ref(OM_root_object_group_ref_s* ref, int* count,
                                     TAG_file_s*** files) {
  Obj group = slot_as<Obj (*)(Obj)>(OM__public_slot(ref, kAskRog))(ref);
  slot_as<int (*)(Obj, int*, TAG_file_s***)>(OM__public_slot(group, kAskTagFiles))(group, count,
                                                                                 files);
}

CALLBACK_registered_fn_s* OM_register_delete_rog_fn(CALLBACK_fn_t fn, void* data) {
  const int reason = OM__ask_rog_reason();
  if (reason == 0 && checking())
    ERROR_internal(ERROR_line,
                   "Trying to register function when root object groups haven't been initialized");
  return CALLBACK_add_function(reason, fn, data);
}

void OM__call_delete_rog_callbacks(OM_root_object_group_s* group) {
  const int reason = OM__ask_rog_reason();
  // A reason of zero means the callback list was never set up, so there is nothing to call.
  if (reason != 0) CALLBACK_call_list(reason, group);
}

// Records n references from a's group to b's group. Two facts are kept in step: the from group
// holds one reference object per target, and the target lists the from group in referencing_rogs.
// Null objects, objects without a group and pairs within one group are ignored. With check set,
// the separate check count is raised and the real count stays untouched.
void OM__add_rog_reference(const void* a, const void* b, int n, bool check) {
  Group* from = group_of(a);
  Group* to = group_of(b);
  if (from == nullptr || to == nullptr || from == to) return;
  Ref* r = find_ref(from, to);
  if (r == nullptr) {
    if (check) ERROR_internal(ERROR_line, "check_count is true!\n");
    r = new_ref(to);
    OM_insert_into_set(from->root_object_group_refs, (OM_object_s*)r);
  }
  if (check) {
    ref_set_check(r, r->check_reference_count + n);
  } else {
    // A count of zero or less adds nothing in this loop, though the reference object and the back
    // link are still made.
    for (int i = 0; i < n; ++i) ref_increase(r);
  }
  OM_insert_into_set(to->referencing_rogs, (OM_object_s*)from);
}

void OM__add_rog_interpart_reference(const void* a, const void* b) {
  OM__add_rog_reference(a, b, 1, false);
}

void OM__check_rog_interpart_reference(const void* a, const void* b) {
  OM__add_rog_reference(a, b, 1, true);
}

void OM__remove_rog_interpart_reference(const void* a, const void* b,
                                        const OM_attribute_s* attribute) {
  (void)attribute;
  if (a == nullptr || b == nullptr) return;
  if (checking()) {
    OM_check_ptr_class(ERROR_line, (void*)a, OM_methodic_object_c);
    OM_check_ptr_class(ERROR_line, (void*)b, OM_methodic_object_c);
  }
  // group_of calls a public slot on the object, so anything that is not a methodic object is
  // turned away first, whether or not checking is on.
  if (!is_a(a, OM_methodic_object_c) || !is_a(b, OM_methodic_object_c)) return;
  Group* from = group_of(a);
  Group* to = group_of(b);
  if (from == nullptr || to == nullptr || from == to) return;
  Ref* r = find_ref(from, to);
  if (r == nullptr) {
    // Never counted: there is nothing to take away.
    if (checking())
      ERROR_internal(ERROR_line,
                     "Trying to remove an interpart reference from &%p rog &%p to &%p rog &%p "
                     "that we never knew about",
                     a, (void*)from, b, (void*)to);
    return;
  }
  // With a count of 2 the first removal leaves 1 and the reference stays. The next removal finds 1
  // and drops the reference object and the back link together, so no entry lingers with a count of
  // zero.
  if (r->reference_count > 1) {
    ref_decrease(r);
    return;
  }
  OM_delete_from_set(from->root_object_group_refs, (OM_object_s*)r);
  OM_delete_object(r);
  OM_delete_from_set(to->referencing_rogs, (OM_object_s*)from);
}

void OM_delete_imported_root_object(OM_root_object_s* root) {
  OM_set_file_head(root, nullptr);
  OM_delete_object(root);
}
