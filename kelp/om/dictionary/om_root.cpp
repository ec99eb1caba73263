// Root objects: the file each storable object belongs to, its status bits, and the walk over the
// objects of one file.

#include "kelp/om/dictionary/om_root.h"

#include <cstring>
#include <exception>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/om.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/methods/om_cascade_private.h"
#include "kelp/om/dictionary/om_class_private.h"
#include "kelp/om/methods/om_descriptor.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/dictionary/om_root_private.h"
#include "kelp/om/refs/om_save_audit.h"
#include "kelp/om/dictionary/om_schema_private.h"
#include "kelp/om/sets/om_set_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/sm/sm.h"

namespace {

// The width of status_flags: bits run from 0 to 31, and a shift by 32 or more would be undefined.
constexpr int kStatusBits = 32;

// Per process, as the modules that own the bits keep their numbers for good.
int next_status_bit = 0;
// Stays -1 until a caller first sets the state; OM_is_root_object_being_loaded takes -1 as "no
// root is being loaded" and uses up no bit by asking.
int being_loaded_bit = -1;
int text_conv_warning_bit = -1;

// The setters call this before they write to an object, since a record made after the write would
// already hold the new value.
void log(const void* object) { OM__log_if_unlogged((OM_object_s*)object); }

// Reads isa straight from the object, so the caller must know that the pointer is readable. A
// class id that is not positive, or an isa that is no valid class, answers false before
// OM_is_subclass is asked.
bool is_a(const void* object, int class_id) {
  const int isa = ((const OM_object_s*)object)->isa;
  return class_id > 0 && OM_valid_class_id(isa) && OM_is_subclass(isa, class_id);
}

// The order matters: isa may be read only after the null and pointer tests have passed.
bool valid_object_of(const void* object, int class_id) {
  return object != nullptr && OM_valid_pointer(object) && is_a(object, class_id);
}

// Serves error messages about objects that have just failed a check, so it tests the pointer and
// the class again and answers a placeholder for a bad one.
const char* class_name_of(const void* object) {
  if (object == nullptr || !OM_valid_pointer(object)) return "<invalid>";
  const int isa = ((const OM_object_s*)object)->isa;
  return OM_valid_class_id(isa) ? OM_ask_class_name(isa) : "<invalid class>";
}

// For callers that cannot go on without a root: the null that OM_ask_root_object gives for a null
// object, or for one in no file, becomes an internal error here.
OM_root_object_s* root_of(const void* object) {
  OM_root_object_s* root = OM_ask_root_object(object);
  if (root == nullptr) ERROR_internal(ERROR_line, "object &%p has no root object", object);
  return root;
}

// Takes a bit number on first use and keeps it in *bit, so a bit that is not needed is not taken
// from the 32.
int lazy_bit(int* bit) {
  if (*bit < 0) *bit = OM_alloc_root_obj_status_bit();
  return *bit;
}

bool test_bit(const OM_root_object_s* root, int bit) {
  return (((uint32_t)root->status_flags >> bit) & 1u) != 0;
}

void change_bit(OM_root_object_s* root, int bit, bool value) {
  // Unsigned, because bit 31 does not fit a signed shift. With flags 5, setting bit 1 gives 5 | 2
  // = 7, and clearing bit 0 gives 4.
  const uint32_t mask = 1u << bit;
  const uint32_t flags = (uint32_t)root->status_flags;
  const uint32_t changed = value ? flags | mask : flags & ~mask;
  // A bit that already has the wanted value causes neither a log record nor a write.
  if (changed == flags) return;
  log(root);
  root->status_flags = (int32_t)changed;
}

// Runs at every checking level, unlike the class checks, because the bit comes from the caller and
// goes straight into a shift.
void check_status_bit(int bit) {
  if (bit < 0 || bit >= kStatusBits) ERROR_internal(ERROR_line, "invalid root object status bit %d", bit);
}

void check_file_root(const OM_root_object_s* root, const char* what) {
  if (MACH__checking_level > 0 && !valid_object_of(root, OM_root_object_c))
    ERROR_internal(ERROR_line, "%s invalid file root &%p", what, (const void*)root);
}

}  // namespace

// ---- Root objects ----

namespace {

constexpr int kAskGroupSlot = 18, kGroupAddRootSlot = 117;

// The public method of the slot, null when the descriptor has none there.
OM_function_fn_t public_method(const void* object, int slot) {
  const OM_method_descriptor_s* d = ((const OM_methodic_object_s*)object)->om_method_descriptor;
  // Slots count pointer-sized words from the start of the descriptor: with 8-byte pointers slot 18
  // needs (18 + 1) * 8 = 152 bytes, and a shorter descriptor has no such method.
  if (d == nullptr || (uintptr_t)(slot + 1) * sizeof(void*) > d->size) return nullptr;
  // The methods array begins at the first public slot, so the slot number is shifted down to an
  // index.
  return d->methods[slot - OM_public_descriptor_first_slot];
}

// A root made in a tag file of a group is one of the group's roots from the start, as a root read
// from a file becomes one after its read.
void join_group(OM_root_object_s* root) {
  // Having no method to ask with, or no group in the answer, is the ordinary case and leaves the
  // root alone; a group that cannot add roots is an error.
  const OM_function_fn_t ask = public_method(root, kAskGroupSlot);
  if (ask == nullptr) return;
  void* group = (void*)kelp::om::slot_as<intptr_t (*)(void*)>(ask)(root);
  if (group == nullptr) return;
  const OM_function_fn_t add = public_method(group, kGroupAddRootSlot);
  if (add == nullptr)
    ERROR_internal(ERROR_line, "Root object group &%p cannot take root object &%p", group,
                   (void*)root);
  kelp::om::slot_as<int (*)(void*, void*)>(add)(group, root);
}

}  // namespace

// Both arguments may be null: a root can exist without a head or a tag file. A head that already
// has a root is refused, as its objects would otherwise be split between two id counters.
OM_root_object_s* OM_create_root_object(void* file_head, TAG_file_s* file) {
  if (file_head != nullptr && ((OM_storable_object_s*)file_head)->root_object != nullptr)
    ERROR_raise(ERROR_line, OM__code_two_roots, "Attempt to create two root objects for file head &%p",
                file_head);
  if (file_head != nullptr && MACH__checking_level > 0 &&
      !valid_object_of(file_head, OM_storable_object_c))
    ERROR_internal(ERROR_line, "OM_create_pool_root_object, first arg: &%p is not a storable object",
                   file_head);
  OM_world_s* world = OM_ask_world();
  if (world == nullptr) ERROR_internal(ERROR_line, "No world to hold a root object");
  auto* root = (OM_root_object_s*)OM_create_object(OM_root_object_c);
  // The link to itself marks the end of the chain that OM_ask_root_object follows; without it no
  // object of the file would find this root.
  root->root_object = root;
  root->file_head = file_head;
  root->name = nullptr;
  // Must be set before the first OM_alloc_object_id below. Starting at 1 keeps 0 free, which
  // OM_ask_object_id_of_object treats as an error when checking.
  root->next_object_id = 1;
  root->file_id = file;
  root->version = 1;
  log(world);
  root->world_next = world->root_objects;
  world->root_objects = root;

  // The root takes the first id, 1, from its own counter, which leaves the counter at 2.
  root->tag = OM_alloc_object_id(root);
  if (file != nullptr) {
    // The tag field changes meaning here, from plain id to a tag built on that id. The flag set
    // next tells OM_ask_object_id_of_object to translate the tag back instead of returning it as
    // the id.
    root->tag = TAG_create_tag_for_pointer(file, root->tag, 0, root);
    root->om_flags |= OM_owns_tag_flag;
    TAG_set_load_state_of_file_id(file, (TAG_file_load_state_t)0);
  }
  join_group(root);
  if (file_head != nullptr) {
    log(file_head);
    ((OM_storable_object_s*)file_head)->root_object = root;
    // Comes after the head is linked to the root, because OM_set_object_id finds the counter
    // through that link.
    if (is_a(file_head, OM_tagged_object_c)) OM_set_object_id(file_head);
  }
  // Every file but the meta schema's records the program that made it. A world built without
  // the meta classes (the fixture worlds of the tests) has no trail classes to record in.
  if (OM_save_audit_trail_c > 0 && OM_save_audit_trail_entry_c > 0 &&
      (file_head == nullptr || file_head != (void*)OM__ask_meta_schema()))
    OM_add_save_audit_entry(root);
  return root;
}

// Climbs from a subobject through its owners to the top object, then along root links to the root
// that points to itself. The answer is null for a null object and for one in no file; other dead
// ends raise an error.
OM_root_object_s* OM_ask_root_object(const void* object) {
  if (object == nullptr) return nullptr;
  // Until the meta schema is complete the class tests below are bypassed and the field is read as
  // it stands, so owners of subobjects are not climbed either.
  if (!OM__meta_schema_complete()) return ((const OM_storable_object_s*)object)->root_object;
  const void* start = object;
  if (is_a(object, OM_subobject_c)) {
    int depth = 0;
    while (start != nullptr && is_a(start, OM_subobject_c)) {
      start = ((const OM_subobject_s*)start)->subobject_owner;
      // Ends a loop of owners, which would otherwise hang here.
      if (++depth > 1000000) break;
    }
    if (start == nullptr)
      ERROR_internal(ERROR_line, "Asking for root object of subobject &%p which has no top object",
                     object);
  }
  if (!is_a(start, OM_storable_object_c))
    ERROR_internal(ERROR_line, "Asking for root object of non-storable object &%p", start);
  const auto* at = (const OM_storable_object_s*)start;
  // An object made in no file has no root object.
  if (at->root_object == nullptr) return nullptr;
  // A loop of root links without a root that points to itself is a damaged file.
  for (int depth = 0; at->root_object != nullptr && at->root_object != (const void*)at; ++depth) {
    if (depth > 1000000) break;
    at = (const OM_storable_object_s*)at->root_object;
  }
  // The loop can also end on a null link or at the depth limit, so both the class and the self
  // link are tested before the answer is accepted.
  if (is_a(at, OM_root_object_c) && at->root_object == (const void*)at)
    return (OM_root_object_s*)at;
  OM_error_print_object(start);
  OM_error_print_object(at);
  ERROR_internal(ERROR_line,
                 "Asking for root object of non-storable object &%p ended up without a root object",
                 start);
}

// A null root is accepted and takes the object out of its file. Just the link changes: the object
// keeps its tag field, and no counter moves.
void OM_set_root_object(void* object, void* root) {
  if (root != nullptr && MACH__checking_level > 0 &&
      (!valid_object_of(root, OM_root_object_c) || !valid_object_of(object, OM_storable_object_c))) {
    OM_error_print_object(object);
    OM_error_print_object(root);
    ERROR_internal(ERROR_line, "OM_set_root_object(&%p,&%p)", object, root);
  }
  log(object);
  ((OM_storable_object_s*)object)->root_object = (OM_root_object_s*)root;
}

void* OM_ask_file_head(const void* object) {
  if (object == nullptr) return nullptr;
  if (MACH__checking_level > 0 && !valid_object_of(object, OM_storable_object_c))
    ERROR_internal(ERROR_line, "OM_ask_file_head &%p of class %s is not a storable object", object,
                   class_name_of(object));
  const OM_root_object_s* root = OM_ask_root_object(object);
  // Null can mean that the object is in no file or that its root has no head.
  return root != nullptr ? root->file_head : nullptr;
}

// Changes the head for every object that shares the root; the new head's own root link is left as
// it is.
void OM_set_file_head(void* object, void* head) {
  OM_root_object_s* root = root_of(object);
  log(root);
  root->file_head = head;
}

TAG_file_s* OM_ask_root_object_file_id(const OM_root_object_s* root) {
  return root != nullptr ? root->file_id : nullptr;
}

void OM_set_root_object_file_id(OM_root_object_s* root, TAG_file_s* file) {
  check_file_root(root, "OM_set_root_object_file_id");
  // Setting the same file again is accepted. To move to another file, the old one must first be
  // removed with OM_nullify_root_object_file_id.
  if (root->file_id != nullptr && root->file_id != file)
    ERROR_raise(ERROR_line, OM__code_file_id_set,
                "Cannot set the file_id of root object &%p to &%p, as it already has a file_id "
                "&%p\n",
                (void*)root, (void*)file, (void*)root->file_id);
  log(root);
  root->file_id = file;
}

void OM_nullify_root_object_file_id(OM_root_object_s* root) {
  check_file_root(root, "OM_set_root_object_file_id");
  log(root);
  root->file_id = nullptr;
}

// Answers an empty string rather than null when there is no root or name. Otherwise the text
// belongs to the root's name string, which the next OM_set_root_object_name frees.
const char* OM_ask_root_object_name(const void* object) {
  const OM_root_object_s* root = OM_ask_root_object(object);
  if (root == nullptr || root->name == nullptr || root->name->number_of_elements <= 0) return "";
  return root->name->values;
}

void OM_set_root_object_name(void* object, const char* name) {
  OM_root_object_s* root = root_of(object);
  // The new string is made before the old one goes, so a failure leaves the old name.
  OM_string_s* fresh = name != nullptr ? OM_create_string(name) : nullptr;
  OM_string_s* old = root->name;
  log(root);
  root->name = fresh;
  // Freed last, when the root no longer points to it. A null name therefore simply removes the old
  // one.
  if (old != nullptr) OM__free_counted((OM_object_s*)old, OM__sizeof_object((OM_object_s*)old));
}

int OM_ask_root_object_version(const OM_root_object_s* root) { return root->version; }

void OM_set_root_object_version(OM_root_object_s* root, int version) {
  // Version 1, given at creation, stands for "not yet set": after a change from 1 to 5, a further
  // call is refused.
  if (root->version != 1)
    ERROR_internal(ERROR_line,
                   "OM_set_root_object_version only expected to be used for newly created "
                   "root_object");
  if (version < 1) ERROR_internal(ERROR_line, "OM_set_root_object_version invalid version");
  // The field is 16 bits wide, so 32767 is the highest version that survives the cast below.
  if (version > INT16_MAX) ERROR_internal(ERROR_line, "OM_set_root_object_version invalid version");
  log(root);
  root->version = (int16_t)version;
}

void OM__link_root_object_to_world(OM_root_object_s* root) {
  OM_world_s* world = OM_ask_world();
  if (world == nullptr) ERROR_internal(ERROR_line, "No world to hold a root object");
  // Linking a root twice would damage the list: a root already at its front would get itself as
  // world_next, and walks over the roots would not end.
  for (const OM_root_object_s* r = world->root_objects; r != nullptr; r = r->world_next)
    if (r == root) return;
  log(root);
  root->world_next = world->root_objects;
  log(world);
  world->root_objects = root;
}

// Null asks for the first root, and null comes back after the last, so a loop can start and end
// with null.
OM_root_object_s* OM_next_root_object(const OM_root_object_s* root) {
  if (root != nullptr) return root->world_next;
  const OM_world_s* world = OM_ask_world();
  return world != nullptr ? world->root_objects : nullptr;
}

// ---- Status bits ----

int OM_alloc_root_obj_status_bit(void) {
  // Numbers go out from 0 upwards and are not returned, so the 32nd call gets bit 31 and the 33rd
  // fails.
  if (next_status_bit >= kStatusBits)
    ERROR_internal(ERROR_line, "too many root object status bits asked for");
  return next_status_bit++;
}

void OM__reset_root_status_bits(void) {
  next_status_bit = 0;
  // The remembered numbers must go together with the counter, or a bit still in use here would be
  // handed to the next module that asks. Bits already set in existing roots are not cleared.
  being_loaded_bit = -1;
  text_conv_warning_bit = -1;
}

bool OM_ask_root_object_status(const void* object, int bit) {
  if (MACH__checking_level > 0 && !valid_object_of(object, OM_storable_object_c))
    ERROR_internal(ERROR_line, "OM_is_subclass(OM_ask_object_class(object), OM_storable_object_c)");
  check_status_bit(bit);
  return test_bit(root_of(object), bit);
}

void OM_set_root_object_status(void* object, int bit, bool value) {
  if (MACH__checking_level > 0 && !valid_object_of(object, OM_storable_object_c))
    ERROR_internal(ERROR_line, "OM_is_subclass(OM_ask_object_class(object), OM_storable_object_c)");
  check_status_bit(bit);
  // The bit lives on the root, so setting it through one object sets it for the whole file.
  change_bit(root_of(object), bit, value);
}

bool OM_set_text_conv_warning_flag(OM_root_object_s* root, bool value) {
  const int bit = lazy_bit(&text_conv_warning_bit);
  // Read before the change, so that the caller can put the old value back later.
  const bool previous = test_bit(root, bit);
  change_bit(root, bit, value);
  return previous;
}

void OM_set_root_object_being_loaded(OM_root_object_s* root, bool value) {
  change_bit(root, lazy_bit(&being_loaded_bit), value);
}

bool OM_is_root_object_being_loaded(const OM_root_object_s* root) {
  // The first test also keeps -1 from being used as a shift.
  return being_loaded_bit >= 0 && test_bit(root, being_loaded_bit);
}

// ---- Objects of a file ----

namespace {

// State shared by the two passes of walk_file: mark counts the objects, then unmark either fills
// the array or calls fn.
struct FileWalk {
  const OM_root_object_s* root;
  // Marked objects without the stubs, and so the capacity of the array.
  int count;
  OM_object_s** objects;
  int filled;
  bool (*fn)(OM_object_s*, void*);
  void* data;
  // Set once fn has answered true; from then on unmark clears marks without calling fn.
  bool stopped;
};

bool of_another_file(const OM_object_s* object, const OM_root_object_s* root) {
  // An object that is not storable has no root link to compare, so it counts as part of whichever
  // file's walk reaches it. A storable object with a null root counts as foreign.
  if (!is_a(object, OM_storable_object_c)) return false;
  const OM_root_object_s* own = ((const OM_storable_object_s*)object)->root_object;
  return own != root;
}

// Answers true where the walk must not enter.
bool mark(OM_object_s* object, void* data) {
  auto* walk = (FileWalk*)data;
  // Already visited: this ends cycles and keeps an object with several referrers from being
  // counted twice.
  if ((object->om_flags & OM__traversal_mark_flag) != 0) return true;
  if (object != (OM_object_s*)walk->root && of_another_file(object, walk->root)) return true;
  if (is_a(object, OM_stub_reference_c)) return true;
  object->om_flags |= OM__traversal_mark_flag;
  ++OM__number_of_traversal_marks;
  // Stubs are marked and entered like other objects but left out of the result.
  if (!is_a(object, OM_stub_c)) ++walk->count;
  return false;
}

bool unmark(OM_object_s* object, void* data) {
  auto* walk = (FileWalk*)data;
  // The marks left by the first pass are the map for this one: an unmarked object is either
  // outside the file or already handled, so the tests of mark need no repeat.
  if ((object->om_flags & OM__traversal_mark_flag) == 0) return true;
  object->om_flags &= (uint16_t)~OM__traversal_mark_flag;
  --OM__number_of_traversal_marks;
  if (is_a(object, OM_stub_c)) return false;
  if (walk->objects != nullptr) {
    if (walk->filled < walk->count) walk->objects[walk->filled++] = object;
  } else if (walk->fn != nullptr && !walk->stopped) {
    // Objects still to come carry their marks while fn runs, so fn must not start another walk.
    // The traversal also continues into this object afterwards, so fn must not free it.
    walk->stopped = walk->fn(object, walk->data);
  }
  return false;
}

void walk_file(FileWalk* walk, bool allocate) {
  if (walk->root == nullptr) ERROR_internal(ERROR_line, "No root object to walk");
  // Marks left over from an earlier walk would make mark skip objects, so they are dealt with
  // first.
  if (!OM_validate_traversal()) OM_recover_from_traversal_fail(true);
  std::exception_ptr held;
  try {
    OM_traverse((void*)walk->root, mark, 0, walk);
  } catch (...) {
    // Held rather than passed on, because the marks set so far must still be cleared by the second
    // pass.
    held = std::current_exception();
  }
  // The size is known only between the passes. A failed allocation is held as well, and the second
  // pass then just removes the marks.
  if (held == nullptr && allocate && walk->count > 0) {
    try {
      walk->objects = (OM_object_s**)SM_alloc((size_t)walk->count * sizeof(OM_object_s*));
    } catch (...) {
      held = std::current_exception();
    }
  }
  try {
    OM_traverse((void*)walk->root, unmark, 0, walk);
  } catch (...) {
    // The second pass itself broke off, perhaps through an exception from fn, so marks remain that
    // it can no longer clear.
    OM_recover_from_traversal_fail(true);
    if (walk->objects != nullptr) SM_free(walk->objects);
    walk->objects = nullptr;
    throw;
  }
  if (held != nullptr) {
    if (walk->objects != nullptr) SM_free(walk->objects);
    walk->objects = nullptr;
    std::rethrow_exception(held);
  }
}

}  // namespace

int OM_ask_objects_in_file(OM_root_object_s* root, OM_object_s*** objects) {
  FileWalk walk{root, 0, nullptr, 0, nullptr, nullptr, false};
  walk_file(&walk, true);
  *objects = walk.objects;
  // The array comes from SM_alloc and passes to the caller; it is null when the count is 0. If the
  // walk throws, *objects is not written.
  return walk.filled;
}

void OM_for_all_objects_in_file(OM_root_object_s* root, bool (*fn)(OM_object_s*, void*),
                                void* data) {
  FileWalk walk{root, 0, nullptr, 0, fn, data, false};
  // Without an array to fill, the second pass calls fn for each object until it answers true.
  walk_file(&walk, false);
}
