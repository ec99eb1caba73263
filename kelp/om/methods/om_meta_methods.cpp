// The method tables of the meta classes: which slots each meta class fills, what its own
// methods do (initialisers, deletion and unloading, after-read parts, checks, debug names, the
// root object group), and the order in which the meta schema installs them.

#include <cstdint>
#include <cstring>

#include "kelp/callback/callback.h"
#include "kelp/bpm/bpm.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/maps/om_basic_schema.h"
#include "kelp/om/sets/om_b2tree_set.h"
#include "kelp/om/dictionary/om_boot_private.h"
#include "kelp/om/dictionary/om_class_private.h"
#include "kelp/om/heap/om_delete_private.h"
#include "kelp/om/dictionary/om_layout_private.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/methods/om_methodic_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/access/om_opt_att.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/om/access/om_pointer_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/refs/om_reference.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/dictionary/om_root_private.h"
#include "kelp/om/dictionary/om_schema_private.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/om/refs/om_stub.h"
#include "kelp/om/refs/om_stub_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/refs/om_xfer.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"
#include "kelp/tag/tag_groups.h"

namespace {

using kelp::om::ClassCascade;
using kelp::om::slot_as;
using kelp::om::slot_word;
using Obj = void*;

constexpr size_t kWord = OM_DESCRIPTOR_WORD_SIZE;
// The builder refuses a block smaller than the superclass's, so one size serves all classes here.
// An initialiser block of two words is all header and has no slots.
constexpr int kProtectedWords = 14, kPrivateWords = 27, kInitWords = 2;
// The tagged classes have one public word more than the methodic ones: word 116, the slot that
// asks for the tag. The static public arrays have the largest size, and a class that needs more
// slots must raise it.
constexpr int kMethodicWords = 116, kTaggedWords = 117, kLargestWords = 117;
// These are the words of the public descriptor that point to the public and the private block,
// through which a cascade finds its slots at each class of the chain.
constexpr unsigned kPub = OM_public_descriptor_word;
constexpr unsigned kPriv = OM_private_descriptor_word;

// Public slots filled here.
constexpr int kAskGroup = 18, kCheckOwn = 49, kNotifyOwn = 62, kDebugClassName = 82,
              kDebugObjectName = 83, kDetails = 85, kAskTag = 116;
// Slots of a root object group: add and remove a root object.
constexpr int kGroupAdd = 117, kGroupRemove = 118;
// Where a stub keeps the class of the object it stands for when that class is gone.
constexpr int kDeletedClassId = -2, kBlockEndClassId = -3;

// Must come before a field is changed, so that the object's old contents are recorded for undo.
// Calling it again for an object already logged is allowed.
void log(void* object) { OM__log_if_unlogged((OM_object_s*)object); }

// ---- Descriptor blocks ----

// Each meta class with methods of its own keeps its descriptors as static data; the number
// names the class's blocks, so that each class has a descriptor function of its own for its
// dispatchers' caches.
enum Blocks {
  kStorable, kSubobject, kTagged, kVersioned, kClass, kAttribute, kSchema, kRoot, kStub,
  kOptValue, kOset, kConstrained
};

// Static storage starts out zeroed, which is how begin_class tells that a class has not been built
// yet. The blocks outlive the class records, so one set can be given to a new record later.
template <int N>
struct ClassBlocks {
  static inline void* public_block[kLargestWords];
  static inline void* protected_block[kProtectedWords];
  static inline void* private_block[kPrivateWords];
  static inline void* init_block[kInitWords];
  static OM_public_class_descriptor_s* descriptor() {
    return reinterpret_cast<OM_public_class_descriptor_s*>(public_block);
  }
};

// Builds the class's descriptors over its superclass's the first time and answers true, so that
// the caller fills its slots; afterwards the class record is only given them again.
template <int N>
bool begin_class(int class_id, int superclass_id, int public_words) {
  using B = ClassBlocks<N>;
  // Once built, word 0 is no longer NULL. The slots are still filled from the first time, so the
  // caller is told to leave them, and only the class record needs its descriptor.
  if (B::public_block[0] != nullptr) {
    OM_set_class_descriptor(class_id, B::descriptor());
    return false;
  }
  OM_init_class_descriptor(class_id, superclass_id, public_words * (int)kWord, B::public_block,
                           kProtectedWords * (int)kWord, B::protected_block,
                           kPrivateWords * (int)kWord, B::private_block, kInitWords * (int)kWord,
                           B::init_block, 0, nullptr);
  // By now the superclass's slots have been copied in, so the slots the caller sets next replace
  // inherited ones. Set before the building, they would be overwritten by the copy.
  return true;
}

// Slot numbers are word numbers counted from the start of the block, header included. The
// function's type is lost in the word, so whoever calls the slot must cast it back to the same
// signature.
template <int N, class F>
void set_public(int slot, F* fn) {
  ClassBlocks<N>::public_block[slot] = slot_word(fn);
}
template <int N, class F>
void set_private(int slot, F* fn) {
  ClassBlocks<N>::private_block[slot] = slot_word(fn);
}

// The class's own dispatcher for a cascading method whose own part it adds.
template <int N>
void own_check(int (*fn)(Obj, OM_check_control_s*)) {
  using D = ClassCascade<ClassBlocks<N>::descriptor, kPub, kCheckOwn, false, int, Obj,
                         OM_check_control_s*>;
  // The dispatcher goes into slot 48 and the own part into slot 49. A class that adds an own part
  // needs a dispatcher of its own, because the inherited one keeps the cache of the superclass's
  // chain, where the new part does not occur. The parts run downwards, superclass first.
  set_public<N>(kCheckOwn - 1, D::run);
  set_public<N>(kCheckOwn, fn);
}
template <int N>
void own_post_read(int (*fn)(Obj)) {
  using D = ClassCascade<ClassBlocks<N>::descriptor, kPriv, 3, false, int, Obj>;
  // Runs superclass first, so a class's own part finds the superclass's part of the object already
  // dealt with.
  set_private<N>(2, D::run);
  set_private<N>(3, fn);
}
template <int N>
void own_delete(int (*fn)(Obj)) {
  using D = ClassCascade<ClassBlocks<N>::descriptor, kPriv, 5, true, int, Obj>;
  // Runs upwards, most derived class first. A constrained attribute thus drops its values, then
  // goes through the attribute part, the tagged part that deletes the tag and the storable part
  // that clears the file head.
  set_private<N>(4, D::run);
  set_private<N>(5, fn);
}
template <int N>
void own_unload(int (*fn)(Obj)) {
  using D = ClassCascade<ClassBlocks<N>::descriptor, kPriv, 7, true, int, Obj>;
  // Unloading has a separate pair of slots with the same upward order as deletion, so a class may
  // do different work for the two or install one function in both.
  set_private<N>(6, D::run);
  set_private<N>(7, fn);
}
template <int N>
void own_post_copy(int (*fn)(Obj)) {
  using D = ClassCascade<ClassBlocks<N>::descriptor, kPriv, 11, false, int, Obj>;
  set_private<N>(10, D::run);
  set_private<N>(11, fn);
}

// The transfer cascades: prepare dependents (dispatcher 10, up) and after transfer
// (dispatcher 12, down).
template <int N>
void own_prepare_dependents(int (*fn)(Obj, Obj, Obj, int*)) {
  using D = ClassCascade<ClassBlocks<N>::descriptor, kPub, 11, true, int, Obj, Obj, Obj, int*>;
  set_public<N>(10, D::run);
  set_public<N>(11, fn);
}
template <int N>
void own_after_transfer(int (*fn)(Obj, Obj, Obj)) {
  using D = ClassCascade<ClassBlocks<N>::descriptor, kPub, 13, false, int, Obj, Obj, Obj>;
  set_public<N>(12, D::run);
  set_public<N>(13, fn);
}

OM_xfer_data_s* transfer_of(Obj object, Obj context) {
  // Both transfer methods get the transfer record as their last object argument. Without it there
  // is nowhere to note what is copied, so a NULL is an internal error.
  if (context == nullptr) ERROR_internal(ERROR_line, "Transfer of &%p has no transfer record", object);
  return (OM_xfer_data_s*)context;
}

// ---- Shared pieces ----

bool is_a(const void* object, int class_id) {
  // The order of the tests matters: the class id may not be assigned yet, and the object's class
  // may no longer be live, and OM_is_subclass is asked only when both are settled. The object
  // itself must be readable, as its isa is.
  return object != nullptr && class_id > 0 &&
         OM__live_class(((const OM_object_s*)object)->isa) != nullptr &&
         OM_is_subclass(((const OM_object_s*)object)->isa, class_id);
}

// The flag decides, not the tag field: the field can be 0 although the flag is set, a state that
// tagged_check reports.
bool owns_tag(const void* object) {
  return (((const OM_object_s*)object)->om_flags & OM_owns_tag_flag) != 0;
}

const char* debug_class_name(Obj object) {
  return slot_as<const char* (*)(Obj)>(OM__public_slot(object, kDebugClassName))(object);
}

const char* file_name_or(const TAG_file_s* file, const char* otherwise) {
  return file != nullptr ? TAG_ask_filename_of_file_id(file) : otherwise;
}

// The user data of the group of the tag's file: the root object group, or NULL.
void* group_of_tag(unsigned tag) {
  if (tag == 0 || !TAG_allocated_tag(tag)) return nullptr;
  const TAG_file_group_s* group = TAG_ask_group_of_tag(tag);
  return group != nullptr ? TAG_ask_group_user_data(group) : nullptr;
}

intptr_t ask_group(Obj object) {
  // Goes through the object's slot and not straight to a function above, so a root, a stub or a
  // subobject each answers in its own way.
  return slot_as<intptr_t (*)(Obj)>(OM__public_slot(object, kAskGroup))(object);
}

void call_group(void* group, int slot, void* root) {
  // Slots 117 and 118 lie past the largest block built here, so the object passed as the group
  // must be one whose class has the longer public block.
  slot_as<int (*)(Obj, Obj)>(OM__public_slot(group, slot))(group, root);
}

// ---- OM_storable_object ----

intptr_t storable_ask_group(Obj object) {
  OM_root_object_s* root = OM_ask_root_object(object);
  // An object that is its own root object would otherwise ask itself again without end.
  return root != nullptr && root != object ? ask_group(root) : 0;
}

char* storable_debug_name(Obj object) {
  const OM_root_object_s* root = OM_ask_root_object(object);
  const TAG_file_s* file = root != nullptr ? OM_ask_root_object_file_id(root) : nullptr;
  // The string is newly allocated and belongs to the caller, who releases it with SM_free, as
  // subobject_debug_name does with its owner's name.
  return SM_sprintf("<%s>: <%s> &%p", file_name_or(file, "Unknown File"),
                    debug_class_name(object), object);
}

// An object that heads its file leaves the root object without a head.
int storable_delete(Obj object) {
  if (OM_ask_root_object(object) != nullptr && OM_ask_file_head(object) == object)
    OM_set_file_head(object, nullptr);
  return 0;
}

// The files the transfer touches: the root object of each object it copies.
int storable_prepare_dependents(Obj object, Obj, Obj context, int*) {
  OM_xfer_data_s* transfer = transfer_of(object, context);
  // An object without a root object belongs to no file and adds nothing, and that is settled
  // before the set is asked for. For the others a missing set is an internal error.
  OM_root_object_s* root = ((OM_storable_object_s*)object)->root_object;
  if (root == nullptr) return 0;
  if (transfer->root_object_set == nullptr)
    ERROR_internal(ERROR_line, "Transfer of &%p has no root object set", object);
  OM_insert_into_set(transfer->root_object_set, (OM_object_s*)root);
  return 0;
}

void init_storable() {
  if (!begin_class<kStorable>(OM_storable_object_c, OM_methodic_object_c, kMethodicWords)) return;
  set_public<kStorable>(kAskGroup, storable_ask_group);
  set_public<kStorable>(kDebugObjectName, storable_debug_name);
  own_prepare_dependents<kStorable>(storable_prepare_dependents);
  // One function serves deletion and unloading, because in both cases the root object must not
  // keep a head that is going away.
  own_delete<kStorable>(storable_delete);
  own_unload<kStorable>(storable_delete);
}

// ---- OM_subobject ----

bool owned_subobject_delete_allowed() {
  // The permission can only be read by setting it: the call returns the previous value, which is
  // put back at once. For a moment it is false, so nothing that depends on it may run between the
  // two calls.
  const bool allowed = OM__allow_owned_subobject_delete(false);
  OM__allow_owned_subobject_delete(allowed);
  return allowed;
}

intptr_t subobject_ask_group(Obj object) {
  OM_object_s* top = OM_ask_top_object(object);
  // The slot can be looked up only in a methodic object. For a top object that is missing or of
  // another kind the answer is no group.
  return top != nullptr && is_a(top, OM_methodic_object_c) ? ask_group(top) : 0;
}

char* subobject_debug_name(Obj object) {
  OM_object_s* top = OM_ask_top_object(object);
  if (MACH__checking_level > 0) OM_check_ptr_class(ERROR_line, top, OM_object_c);
  char* owner = OM_ask_debug_object_name(top);
  // A longer text is cut at 255 characters, with its end mark kept. The owner's name is needed
  // only until the text is composed, so it is freed before the copy is returned.
  char text[256];
  std::snprintf(text, sizeof text, "<%s> &%p owned by %s", debug_class_name(object), object,
                owner);
  SM_free(owner);
  return SM_string_copy(text);
}

int subobject_check(Obj object, OM_check_control_s* control) {
  // Like the other checks, this reports through the control record, with a message and a status,
  // and returns 0 in either case.
  if (((const OM_subobject_s*)object)->subobject_owner == nullptr) {
    OM_check_message(control, "Subobject &%p has NULL owner", object);
    OM_set_check_status(control, 3);
  }
  return 0;
}

int subobject_delete(Obj object) {
  // The note is given only when an owner is still set and deleting owned subobjects is not
  // currently allowed. The function itself returns 0 in both cases.
  if (((const OM_subobject_s*)object)->subobject_owner != nullptr &&
      !owned_subobject_delete_allowed())
    ERROR_note(ERROR_line, "trying to delete subobject &%p of class %s that is still referenced by owner",
               object, OM__class_name_of_object(object));
  return 0;
}

void init_subobject() {
  if (!begin_class<kSubobject>(OM_subobject_c, OM_methodic_object_c, kMethodicWords)) return;
  set_public<kSubobject>(kAskGroup, subobject_ask_group);
  set_public<kSubobject>(kDebugObjectName, subobject_debug_name);
  own_check<kSubobject>(subobject_check);
  own_delete<kSubobject>(subobject_delete);
}

// ---- OM_tagged_object ----

unsigned tagged_ask_tag(Obj object) { return OM_ask_object_tag(object); }

intptr_t tagged_ask_group(Obj object) {
  const auto* o = (const OM_tagged_object_s*)object;
  // An object that owns its tag is in the group of that tag's file, even if its root object would
  // say otherwise.
  if (owns_tag(o)) return (intptr_t)group_of_tag(OM_ask_object_tag_noalloc(object));
  // Asking the group takes no tag (the checks ask it, and a check must not change what it
  // checks): an object without its tag is in the group of the file its tag would be made in.
  const OM_root_object_s* root = OM_ask_root_object(object);
  const TAG_file_s* file = root != nullptr ? OM_ask_root_object_file_id(root) : nullptr;
  const TAG_file_group_s* group = file != nullptr ? TAG_ask_group_of_file(file) : nullptr;
  return (intptr_t)(group != nullptr ? TAG_ask_group_user_data(group) : nullptr);
}

char* tagged_debug_name(Obj object) {
  const auto* o = (const OM_tagged_object_s*)object;
  const OM_root_object_s* root = o->root_object;
  const TAG_file_s* file = root != nullptr && is_a(root, OM_root_object_c)
                               ? OM_ask_root_object_file_id(root)
                               : nullptr;
  // The tag is printed as it is stored, 0 if none was taken, so that asking for a name does not
  // make a tag.
  if (file == nullptr)
    return SM_sprintf("<Unknown file>: <%s> &%p [%u]", debug_class_name(object), object, o->tag);
  return SM_sprintf("<%s>: <%s> &%p [%u]", TAG_ask_filename_of_file_id(file),
                    debug_class_name(object), object, o->tag);
}

int tagged_check(Obj object, OM_check_control_s* control) {
  const auto* o = (const OM_tagged_object_s*)object;
  // The tests run from the basic to the specific, and each returns on failure because the next
  // needs its result: a tag of 0 cannot be allocated, an unallocated one has no pointer, and a tag
  // that leads to another object says nothing about this one's file.
  if (!owns_tag(o)) return 0;
  const unsigned tag = o->tag;
  if (tag == 0) {
    OM_check_message(control, "Object &%p has its tag flag set but a NULL tag", object);
    OM_set_check_status(control, 3);
    return 0;
  }
  if (!TAG_allocated_tag(tag)) {
    OM_check_message(control, "Object &%p has its tag flag set but TAG doesn't think its tag is in use",
                     object);
    OM_set_check_status(control, 3);
    return 0;
  }
  void* target = TAG_ask_pointer_of_tag(tag);
  if (target != object) {
    OM_check_message(control, "Object &%p has a tag which resolves to &%p", object, target);
    OM_set_check_status(control, 3);
    return 0;
  }
  if (TAG_ask_location_of_dm(TAG_ask_dm_of_tag(tag)) == '@' && !OM_is_stub(object)) {
    const OM_root_object_s* root = OM_ask_root_object(object);
    TAG_file_s* om_file = root != nullptr ? OM_ask_root_object_file_id(root) : nullptr;
    TAG_file_s* tag_file = TAG_ask_file_id_of_tag(tag);
    // A missing root object or file counts as a NULL file here, so it is reported too unless the
    // tag has no file either.
    if (om_file != tag_file) {
      OM_check_message(control, "OM (&%p) and TAG (&%p) disagree on the file id of object &%p",
                       (void*)om_file, (void*)tag_file, object);
      OM_set_check_status(control, 3);
    }
  }
  return 0;
}

void log_referencers(OM_object_s* object) {
  BPM_traverse_backreferences(
      object,
      [](OM_object_s* referencing, OM_attribute_s*, void*) {
        OM_error_print_object_in_full(referencing);
        // The reference may sit in a subobject, which says little by itself, so the object that
        // owns it is printed as well.
        OM_object_s* top = OM_ask_top_object(referencing);
        if (top != referencing) {
          ERROR_lprintf("which is a subobject of\n");
          OM_error_print_object_in_full(top);
        }
        return false;
      },
      nullptr);
}

// Deletes the tag an object owns, or only empties it when a delete-tagged-object callback
// asks to keep it; with checking on, an object still referenced keeps its tag and the
// deletion stops.
void delete_owned_tag(Obj object, bool partial_file_check) {
  auto* o = (OM_tagged_object_s*)object;
  if (!owns_tag(o)) return;
  const unsigned tag = o->tag;
  // keep_tag starts as false, so the tag is deleted unless a callback sets it.
  OM_delete_tagged_object_cb_data_s record{(OM_object_s*)object, false};
  const int reason = OM__delete_tagged_object_reason();
  if (reason > 0) CALLBACK_call_list(reason, &record);
  // The tag stays allocated and resolves to NULL from now on. The replacement is framed by the
  // before and after calls. This path returns before the reference check, so a kept tag may still
  // have referencing objects.
  if (record.keep_tag) {
    TAG_before_replace_pointer(tag);
    TAG_set_tag_pointer(tag, nullptr);
    TAG_after_replace_pointer(tag);
    return;
  }
  if (MACH__checking_level > 0) {
    // Counted before the tag is touched, so an object that is refused still has its tag in working
    // order. The list of referencing objects is printed first because ERROR_internal ends the
    // deletion.
    const int n = OM_count_referencing_top_objects((OM_object_s*)object, OM_object_c);
    if (n > 0) {
      const char* name = OM__class_name_of_object(object);
      ERROR_lprintf("Trying to delete object %s &%p (tag %u) which has %d references from the "
                    "following objects\n",
                    name, object, tag, n);
      log_referencers((OM_object_s*)object);
      ERROR_internal(ERROR_line, "Object %s &%p (tag %u) has %d outstanding back references",
                     name, object, tag, n);
    }
  }
  // Only deletion asks for this check; tagged_unload passes false, so unloading may take a tag out
  // of a file that is only partly loaded.
  if (partial_file_check && TAG_allocated_tag(tag)) {
    const TAG_file_s* file = TAG_ask_file_id_of_tag(tag);
    if (file != nullptr && TAG_ask_load_state_of_file_id(file) == TAG_file_partially_loaded)
      ERROR_internal(ERROR_line, "trying to delete tag %u in partially loaded file %s", tag,
                     TAG_ask_filename_of_file_id(file));
  }
  TAG_delete_tag(tag);
}

int tagged_delete(Obj object) {
  delete_owned_tag(object, true);
  return 0;
}

int tagged_unload(Obj object) {
  // While an unload is in progress the tag survives its object: it is only made to resolve to
  // NULL, and neither the callbacks nor the reference check run. Outside of one, unloading a
  // single object removes the tag as deletion does.
  if (OM_is_unload_in_progress()) {
    if (owns_tag(object)) TAG_set_tag_pointer(((OM_tagged_object_s*)object)->tag, nullptr);
    return 0;
  }
  delete_owned_tag(object, false);
  return 0;
}

// The object's tag is gone, as part of its object's own deletion: the parts further up leave
// it alone.
void forget_owned_tag(Obj object) {
  auto* o = (OM_tagged_object_s*)object;
  log(o);
  // With the flag cleared, delete_owned_tag and tagged_unload return at their first test when the
  // cascade reaches the tagged part. If it stayed set, the same tag would be deleted a second
  // time.
  o->om_flags &= (uint16_t)~OM_owns_tag_flag;
  o->tag = 0;
}

void init_tagged() {
  if (!begin_class<kTagged>(OM_tagged_object_c, OM_storable_object_c, kTaggedWords)) return;
  set_public<kTagged>(kAskTag, tagged_ask_tag);
  set_public<kTagged>(kAskGroup, tagged_ask_group);
  set_public<kTagged>(kDebugObjectName, tagged_debug_name);
  own_check<kTagged>(tagged_check);
  own_delete<kTagged>(tagged_delete);
  own_unload<kTagged>(tagged_unload);
}

// ---- OM_versioned_object ----

int versioned_notify(Obj object) {
  OM_set_major_version(object);
  return 0;
}

int versioned_check(Obj object, OM_check_control_s* control) {
  const auto* o = (const OM_versioned_object_s*)object;
  // Both versions must be set, and the minor one may not be behind the major one. Major 5 with
  // minor 7 passes; major 5 with minor 3 is reported.
  if (o->major_version == 0 || o->minor_version == 0 || o->minor_version < o->major_version) {
    OM_check_message(control, "Versioned object &%p has invalid versions, major = %d and minor = %d\n",
                     object, o->major_version, o->minor_version);
    OM_set_check_status(control, 3);
  }
  // The tag is taken lazily and takes the object's major version when it is made: only an
  // object that holds its tag has a tag version to compare.
  const unsigned tag = OM_ask_object_tag_noalloc(object);
  // A tag that is held but not allocated counts as version 0, so it is reported as a difference
  // for an object whose major version is not 0.
  const int tag_version = tag != 0 && TAG_allocated_tag(tag) ? (int)TAG_ask_version_of_tag(tag) : 0;
  if (tag != 0 && o->major_version != tag_version) {
    OM_check_message(control, "Versioned object &%p has major version %d, TAG has version %d\n",
                     object, o->major_version, tag_version);
    OM_set_check_status(control, 3);
  }
  return 0;
}

void init_versioned() {
  if (!begin_class<kVersioned>(OM_versioned_object_c, OM_tagged_object_c, kTaggedWords)) return;
  using Notify = ClassCascade<ClassBlocks<kVersioned>::descriptor, kPub, kNotifyOwn, true, int, Obj>;
  set_public<kVersioned>(kNotifyOwn - 1, Notify::run);
  set_public<kVersioned>(kNotifyOwn, versioned_notify);
  own_check<kVersioned>(versioned_check);
}

// ---- OM_class ----

int class_post_read(Obj object) {
  // Level and index are not stored: a class comes in without a place in the attribute index,
  // not at level 0, index 0, where another class would meet it. A class kept initialised
  // through the read is given its place again like any other.
  auto* klass = (OM_class_s*)object;
  // A class that already has both values at -1 is not logged, as nothing in it changes here.
  if (klass->level != -1 || klass->index != -1) {
    log(klass);
    klass->level = -1;
    klass->index = -1;
  }
  OM__note_loaded_class(klass);
  return 0;
}

int class_delete(Obj object) {
  OM__delete_class((OM_class_s*)object);
  return 0;
}

void init_class() {
  if (!begin_class<kClass>(OM_class_c, OM_tagged_object_c, kTaggedWords)) return;
  own_post_read<kClass>(class_post_read);
  own_delete<kClass>(class_delete);
  own_unload<kClass>(class_delete);
}

// ---- OM_attribute ----

// Laid out again with its class.
int attribute_post_read(Obj object) {
  auto* a = (OM_attribute_s*)object;
  log(a);
  a->offset = -1;
  return 0;
}

int attribute_delete(Obj object) {
  // The flag tells the shared function which of the two is going on: false for deletion, true for
  // unloading in attribute_unload below.
  OM__delete_attribute((OM_attribute_s*)object, false);
  return 0;
}

int attribute_unload(Obj object) {
  OM__delete_attribute((OM_attribute_s*)object, true);
  return 0;
}

void init_attribute() {
  if (!begin_class<kAttribute>(OM_attribute_c, OM_tagged_object_c, kTaggedWords)) return;
  own_post_read<kAttribute>(attribute_post_read);
  own_delete<kAttribute>(attribute_delete);
  own_unload<kAttribute>(attribute_unload);
}

// ---- OM_constrained_attribute ----

int constrained_delete(Obj object) {
  auto* a = (OM_constrained_attribute_s*)object;
  for (OM_object_s** field : {&a->initial_value, &a->lower_bound, &a->upper_bound}) {
    OM_object_s* value = *field;
    if (value == nullptr) continue;
    // The field is emptied before its value is deleted, so the attribute does not point at the
    // value during its deletion, and a later pass over the same field finds NULL and skips it.
    log(a);
    *field = nullptr;
    OM_delete_object(value);
  }
  return 0;
}

void init_constrained() {
  if (!begin_class<kConstrained>(OM_constrained_attribute_c, OM_attribute_c, kTaggedWords)) return;
  own_delete<kConstrained>(constrained_delete);
  own_unload<kConstrained>(constrained_delete);
}

// ---- OM_schema ----

int schema_post_read(Obj object) {
  OM__add_read_schema((OM_schema_s*)object);
  return 0;
}

int schema_delete(Obj object) {
  auto* schema = (OM_schema_s*)object;
  // Deleting a class must take it out of the schema's chain, so the loop keeps deleting the first
  // one until none is left. If the head is unchanged after a deletion the loop would not end, so
  // that is an error, as is going round more often than there are classes.
  for (int n = 0; schema->first_class != nullptr; ++n) {
    OM_class_s* first = schema->first_class;
    if (n > OM_number_of_classes)
      ERROR_internal(ERROR_line, "Classes of schema &%p form a loop", object);
    OM_delete_object(first);
    if (schema->first_class == first)
      ERROR_internal(ERROR_line, "Class %s stays in its schema after its deletion",
                     OM__class_name(first));
  }
  OM__remove_schema_from_table(schema);
  // The tag is deleted here and not left to the tagged part further up, because the deletion of
  // the root object below also deletes its file, and the tag has to go before that. The flag is
  // then cleared so that the tagged part does nothing.
  delete_owned_tag(schema, true);
  if (owns_tag(schema)) forget_owned_tag(schema);
  OM_root_object_s* root = schema->root_object;
  // The root object goes last, when the classes and the tag no longer need it. If the schema heads
  // its file, the root's deletion also clears the schema's root_object, so the storable part that
  // follows finds no root to update.
  if (root != nullptr && root != (void*)schema) OM_delete_object(root);
  return 0;
}

void init_schema() {
  if (!begin_class<kSchema>(OM_schema_c, OM_tagged_object_c, kTaggedWords)) return;
  own_post_read<kSchema>(schema_post_read);
  own_delete<kSchema>(schema_delete);
  own_unload<kSchema>(schema_delete);
}

// ---- OM_root_object ----

intptr_t root_ask_group(Obj object) {
  auto* root = (OM_root_object_s*)object;
  // Root object groups are made by the object-manager start; until their class exists there
  // is no group to find.
  if (root->root_object_group != nullptr || OM_root_object_group_c <= 0)
    return (intptr_t)root->root_object_group;
  TAG_file_s* file = OM_ask_root_object_file_id(root);
  // A root object without a file id may still own a tag, and then that tag's file leads to the
  // group.
  if (file == nullptr && owns_tag(root)) file = TAG_ask_file_id_of_tag(root->tag);
  const TAG_file_group_s* group = file != nullptr ? TAG_ask_group_of_file(file) : nullptr;
  void* rog = group != nullptr ? TAG_ask_group_user_data(group) : nullptr;
  // A miss is not remembered, so the next question searches again and finds a group that was made
  // in the meantime.
  if (rog == nullptr) return 0;
  if (MACH__checking_level > 0 && !is_a(rog, OM_root_object_group_c))
    ERROR_assertion_failed(ERROR_line, "OM_is_subclass( OM_ask_object_class( rog ), OM_root_object_group_c )");
  // Although this only answers a question, it writes the group into the root object for the next
  // time, so the object is logged first.
  log(root);
  root->root_object_group = (OM_object_s*)rog;
  return (intptr_t)rog;
}

int root_post_read(Obj object) {
  auto* root = (OM_root_object_s*)object;
  // The root object is put on the world's chain before its group is told of it. Deletion begins by
  // checking that chain, so a root object that missed this step could not be deleted.
  OM__link_root_object_to_world(root);
  if (void* group = (void*)ask_group(root); group != nullptr) call_group(group, kGroupAdd, root);
  return 0;
}

void check_on_world_chain(const OM_root_object_s* root) {
  const OM_world_s* world = OM_ask_world();
  int n = 0;
  for (const OM_root_object_s* r = world != nullptr ? world->root_objects : nullptr; r != nullptr;
       r = r->world_next) {
    if (r == root) return;
    // The chain cannot have more members than there are allocations, so a longer walk means that
    // it runs in a circle.
    if (++n > (int)(OM__heap.n_allocs + 1))
      ERROR_internal(ERROR_line, "The world's root objects form a loop");
  }
  // Reached only when the whole chain was walked without meeting the root object. As this check is
  // the first step of the deletion, nothing has been changed when it raises.
  ERROR_raise(ERROR_line, OM__code_inconsistent, "Root object not hanging off world");
}

void unlink_from_world(OM_root_object_s* root) {
  OM_world_s* world = OM_ask_world();
  // Only the object whose link changes is logged: the world when the root object is first on the
  // chain, otherwise the one before it. The root's own link is needed for the joining, so it is
  // cleared last.
  if (world->root_objects == root) {
    log(world);
    world->root_objects = root->world_next;
  } else {
    for (OM_root_object_s* r = world->root_objects; r != nullptr; r = r->world_next) {
      if (r->world_next != root) continue;
      log(r);
      r->world_next = root->world_next;
      break;
    }
  }
  log(root);
  root->world_next = nullptr;
}

void free_untagged_stubs(OM_root_object_s* root) {
  OM_pointer_vla_s* untagged = root->untagged_objects;
  const int n = untagged != nullptr ? untagged->number_of_elements : 0;
  for (int i = 0; i < n; ++i) {
    auto* entry = (OM_object_s*)untagged->values[i];
    if (entry == nullptr) continue;
    // Only stubs are deleted here. Any other object in the array is merely dropped from it, and
    // its entry is emptied like theirs, while the number of elements stays as it was.
    if (OM_is_stub(entry)) {
      auto* stub = (OM_stub_s*)entry;
      if (MACH__checking_level > 0 && stub->referencers != nullptr)
        ERROR_assertion_failed(ERROR_line, "untagged_object->referencers == NULL");
      OM__delete_stub(stub, false);
    }
    log(untagged);
    untagged->values[i] = nullptr;
  }
}

void delete_save_histories(OM_root_object_s* root) {
  OM_set_s* histories = root->referenced_save_histories;
  if (histories == nullptr) return;
  int n = 0;
  OM_object_s** members = nullptr;
  OM_flatten_set(histories, &n, &members);
  try {
    // The members are deleted from a flattened copy, so the set is not walked while its members
    // go. The array is this function's to free, also when a deletion raises an error.
    for (int i = 0; i < n; ++i) OM_delete_object(members[i]);
  } catch (...) {
    SM_free(members);
    throw;
  }
  SM_free(members);
  log(root);
  // Cleared before the set is deleted, so that the root object does not keep the address of a
  // deleted set.
  root->referenced_save_histories = nullptr;
  OM_delete_object(histories);
}

void root_delete_or_unload(OM_root_object_s* root, bool unload) {
  // The order below matters. The tag goes before its file is deleted, and the group is asked for
  // while file_id is still set, because a group not yet noted in the root object is found through
  // that file.
  check_on_world_chain(root);
  free_untagged_stubs(root);
  if (MACH__checking_level > 0 && root->local_file_stubs != nullptr)
    ERROR_assertion_failed(ERROR_line, "self->local_file_stubs == NULL");
  if (owns_tag(root)) {
    // Deleted directly, without the callbacks, the reference check and the partial load check of
    // delete_owned_tag. Clearing the flag afterwards keeps the tagged part of the cascade from
    // deleting it again.
    TAG_delete_tag(root->tag);
    forget_owned_tag(root);
  }
  if (void* group = (void*)ask_group(root); group != nullptr) {
    call_group(group, kGroupRemove, root);
    log(root);
    // Emptied after the group has let go of the root object; otherwise ask_group would go on
    // answering with a group it no longer belongs to.
    root->root_object_group = nullptr;
  }
  if (root->file_id != nullptr) {
    // The address is kept aside because the root object's file id is emptied first, so the root
    // does not point to the file while it is being deleted.
    TAG_file_s* file = root->file_id;
    OM_nullify_root_object_file_id(root);
    TAG_delete_file(file);
  }
  // Unloading leaves the save histories alone; only a real deletion removes them and the set that
  // holds them.
  if (!unload) delete_save_histories(root);
  unlink_from_world(root);
  if (auto* head = (OM_storable_object_s*)root->file_head;
      head != nullptr && is_a(head, OM_storable_object_c) && head->root_object == root) {
    log(head);
    head->root_object = nullptr;
  }
}

int root_delete(Obj object) {
  root_delete_or_unload((OM_root_object_s*)object, false);
  return 0;
}
int root_unload(Obj object) {
  root_delete_or_unload((OM_root_object_s*)object, true);
  return 0;
}

void init_root() {
  if (!begin_class<kRoot>(OM_root_object_c, OM_tagged_object_c, kTaggedWords)) return;
  set_public<kRoot>(kAskGroup, root_ask_group);
  own_post_read<kRoot>(root_post_read);
  own_delete<kRoot>(root_delete);
  own_unload<kRoot>(root_unload);
}

// ---- OM_stub ----

intptr_t stub_ask_group(Obj object) {
  // The tag is read from the field whatever the ownership flag says; group_of_tag answers NULL for
  // a tag that is 0 or not allocated.
  return (intptr_t)group_of_tag(((const OM_stub_s*)object)->tag);
}

const char* missing_class_name(int class_id) {
  // A live class gives its own name. The two special ids are negative, so they fail the first test
  // and are matched below; 0 or the id of a class no longer live ends as unknown.
  if (class_id > 0 && OM__live_class(class_id) != nullptr) return OM_ask_class_name(class_id);
  if (class_id == kDeletedClassId) return "Deleted Object";
  if (class_id == kBlockEndClassId) return "OM_block_end";
  return "Unknown Class";
}

char* stub_debug_name(Obj object) {
  const auto* stub = (const OM_stub_s*)object;
  const unsigned tag = stub->tag;
  // A tag that is no longer allocated cannot be asked for its file. The name then says that the
  // file is unknown but still shows the tag number.
  const TAG_file_s* file = tag != 0 && TAG_allocated_tag(tag) ? TAG_ask_file_id_of_tag(tag) : nullptr;
  return SM_sprintf("<%s>: <%s> &%p [%u] for a <%s>", file_name_or(file, "Unknown File"),
                    debug_class_name(object), object, tag,
                    missing_class_name(OM_ask_stub_object_class(stub)));
}

char* stub_details(Obj) { return SM_string_copy(""); }

int stub_check(Obj object, OM_check_control_s* control) {
  OM_set_check_status(control, OM__check_stub((const OM_stub_s*)object, control));
  return 0;
}

void init_stub() {
  if (!begin_class<kStub>(OM_stub_c, OM_tagged_object_c, kTaggedWords)) return;
  set_public<kStub>(kAskGroup, stub_ask_group);
  set_public<kStub>(kDebugObjectName, stub_debug_name);
  set_public<kStub>(kDetails, stub_details);
  own_check<kStub>(stub_check);
}

// ---- OM_opt_att_value ----

int opt_value_check(Obj object, OM_check_control_s* control) {
  const auto* holder = (const OM_opt_att_value_s*)object;
  // A good holder returns here, before any name is made. Past this point both names are allocated
  // and freed again after the message.
  if (is_a(holder->attr_p, OM_attribute_c)) return 0;
  char* name = OM_ask_debug_object_name(object);
  char* owner = OM_ask_debug_object_name(OM__ask_opt_att_owner(object));
  // A pointer that is no attribute is not read for a name.
  OM_check_message(control, "The optional value object %s for attribute %s in %s is corrupt", name,
                   holder->attr_p == nullptr ? "<NULL>" : "<corrupt>", owner);
  SM_free(name);
  SM_free(owner);
  OM_set_check_status(control, 3);
  return 0;
}

void init_opt_value() {
  if (!begin_class<kOptValue>(OM_opt_att_value_c, OM_subobject_c, kMethodicWords)) return;
  own_check<kOptValue>(opt_value_check);
}

// ---- OM_oset ----

int oset_rebuild(Obj object) {
  // Serves after reading and after copying. The members are hashed by address, and in both cases
  // the table may have come from places where the addresses were different.
  if (MACH__checking_level > 0) OM_check_ptr_class(ERROR_line, object, OM_object_c);
  OM_rebuild_oset((OM_oset_s*)object);
  return 0;
}

int oset_check(Obj object, OM_check_control_s* control) {
  OM__check_oset((OM_oset_s*)object, control);
  return 0;
}

int oset_prepare_dependents(Obj object, Obj argument, Obj context, int*) {
  OM_xfer_data_s* transfer = transfer_of(object, context);
  if (transfer->prepare_dependent == nullptr)
    ERROR_internal(ERROR_line, "Transfer of oset &%p has no prepare_dependent function", object);
  auto* oset = (OM_oset_s*)object;
  // The member just handled serves as the cursor for the next one. Each member gets the argument
  // and the transfer record passed on, so the transfer reaches the members through the oset.
  for (OM_object_s* m = OM_next_member_of_oset(oset, nullptr); m != nullptr;
       m = OM_next_member_of_oset(oset, m))
    transfer->prepare_dependent(m, argument, transfer);
  return 0;
}

// Keeps in the new oset only the members that were copied with it.
int oset_after_transfer(Obj copy, Obj source, Obj context) {
  OM_xfer_data_s* transfer = transfer_of(source, context);
  if (transfer->object_bimap == nullptr)
    ERROR_internal(ERROR_line, "Transfer of oset &%p has no object bimap", source);
  int n = 0;
  OM_object_s** members = nullptr;
  // The members are taken from the source and removed from the copy, so the removals do not
  // disturb the list being walked. With members a, b and c in the source and only a and c in the
  // bimap, b is taken out of the copy.
  OM_flatten_oset((OM_oset_s*)source, &n, &members);
  try {
    for (int i = 0; i < n; ++i)
      if (OM_lookup_in_map(transfer->object_bimap, members[i]) == nullptr)
        OM_delete_from_oset((OM_oset_s*)copy, members[i]);
  } catch (...) {
    SM_free(members);
    throw;
  }
  SM_free(members);
  return 0;
}

// A replaced reference in the table is a member that changed identity (a stub resolved, an
// object unloaded to a stub): the members are hashed by address, so the table is rehashed at
// once or the member could no longer be found.
intptr_t oset_reference_replaced(Obj object, int) {
  OM__rehash_oset((OM_oset_s*)object);
  return 1;
}

void init_oset() {
  if (!begin_class<kOset>(OM_oset_c, OM_subobject_c, kMethodicWords)) return;
  set_public<kOset>(38, oset_reference_replaced);
  own_post_read<kOset>(oset_rebuild);
  // The same function stands in both cascades, so a change to oset_rebuild affects reading as well
  // as copying.
  own_post_copy<kOset>(oset_rebuild);
  own_prepare_dependents<kOset>(oset_prepare_dependents);
  own_after_transfer<kOset>(oset_after_transfer);
  own_check<kOset>(oset_check);
}

// ---- Classes that take another class's descriptor ----

void share(int class_id, int from_class_id) {
  // The class gets the very same descriptor, not a copy, so its class id remains that of the class
  // it was built for. The other class must have its descriptor by now, so a call to this comes
  // after that class's own set-up.
  OM_set_class_descriptor(class_id, OM_ask_class_descriptor(from_class_id));
}

bool is_holder_class(int class_id) {
  // The comparison leaves out the base class itself, which has tables of its own from
  // init_opt_value.
  return class_id > OM_opt_att_value_c && OM_is_subclass(class_id, OM_opt_att_value_c);
}

// The holders of tags, pointers and link sets have no tables of their own; they take their
// nearest ancestor's at their first creation.
bool holder_takes_later(int class_id) {
  return class_id == OM_opt_tag_value_c || class_id == OM_opt_tag_values_c ||
         class_id == OM_opt_pointer_value_c || class_id == OM_opt_pointer_values_c ||
         class_id == OM_opt_link_set_values_c;
}

}  // namespace

void OM_init_subobject(OM_subobject_s* object, void* owner) {
  // Refused before the pointer is set, as subobject_check reports a subobject without an owner as
  // an error.
  if (owner == nullptr) ERROR_internal(ERROR_line, "Subobject %p created with no owner", (void*)object);
  OM_set_pointer(object, ATT_subobject_owner, owner);
}

// Building copies the superclass's slots as they are at that moment, so each superclass comes
// before its subclasses: storable, then tagged, then the classes under it, with constrained
// attributes after attributes. A slot set in a superclass after its subclass was built would not
// reach the subclass. Each shared descriptor likewise comes after the class it is taken from.
void OM__init_meta_schema_methods(void) {
  OM_methodic_object__init_class();
  init_subobject();
  init_storable();
  share(OM_class_link_c, OM_storable_object_c);
  init_tagged();
  init_versioned();
  init_class();
  init_attribute();
  init_schema();
  init_root();
  OM_set__init_class();
  OM_2hash_set__init_class();
  share(OM_b2tree_node_c, OM_storable_object_c);
  OM_b2tree_set__init_class();
  share(OM_save_audit_trail_entry_c, OM_subobject_c);
  share(OM_save_audit_trail_c, OM_subobject_c);
  init_stub();
  share(OM_tombstone_c, OM_tagged_object_c);
  init_opt_value();
  // The schema may leave ids without a live class, so each id is tested for that before its class
  // is asked about. This loop follows init_opt_value because it hands out the descriptor made
  // there.
  for (int id = OM_opt_att_value_c + 1; id < OM_number_of_classes; ++id)
    if (OM__live_class(id) != nullptr && is_holder_class(id) && !holder_takes_later(id))
      share(id, OM_opt_att_value_c);
  init_oset();
  init_constrained();
  share(OM_value_c, OM_storable_object_c);
  // OM_value_c has just been given the storable descriptor, so the value classes end up with that
  // one as well.
  for (int id : {OM_string_value_c, OM_date_value_c, OM_logical_value_c, OM_char_value_c,
                 OM_int_value_c, OM_real_value_c})
    share(id, OM_value_c);
}
