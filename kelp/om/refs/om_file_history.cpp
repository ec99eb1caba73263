// File histories: the save history of a referenced file as it was when a stub reference to one
// of its objects was made, shared by the references that hold it and kept in a set of the
// referencing root object; the judgement of a newly read object against a reference; and the
// resolve rules of stub references.

#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_access.h"
#include "kelp/om/access/om_pointer.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/heap/om_delete.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/methods/om_descriptor.h"
#include "kelp/om/methods/om_methodic.h"
#include "kelp/om/refs/om_file_history_private.h"
#include "kelp/om/refs/om_stub_private.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/sm/sm.h"

namespace {

OM_logical_customer_default_fn_t logical_customer_default = nullptr;

// Public method slots of resolve rules and of the objects that name them.
constexpr int kAskResolveRuleSlot = 97;
constexpr int kAddReferenceSlot = 116;
constexpr int kDropReferenceSlot = 117;
constexpr int kUsesRuleSlot = 131;

// Comes before a direct write to the fields of an existing object, so that undo can bring back the
// old values. A write placed ahead of this call would escape the log.
void log(const void* object) { OM__log_if_unlogged((OM_object_s*)object); }

// The class number stored in the object is validated before the subclass test uses it. A null
// object or a class id of 0 or less gives false, so callers can pass pointers they have not
// tested.
bool is_a(const void* object, int class_id) {
  if (object == nullptr || class_id <= 0) return false;
  const int isa = ((const OM_object_s*)object)->isa;
  return OM_valid_class_id(isa) && OM_is_subclass(isa, class_id);
}

// An array that was never set counts as length 0, which lets callers bound an index without a null
// test of their own.
int length_of(const OM_int_vla_s* v) { return v != nullptr ? v->number_of_elements : 0; }

// ---- Save entries of a root object, oldest first ----

struct Entries {
  // Null when n is 0. The accessors below do no range check, so i must lie in 0 to n - 1.
  const OM_untyped_pointer_vla_s* v;
  int n;
  const void* at(int i) const { return v->values[i]; }
  template <class T>
  static T field(const void* entry, int attribute_id) {
    // Entries are reached through untyped pointers, so each value is copied from the offset the
    // dictionary gives for the attribute. T must have the size of the stored attribute, since
    // sizeof value decides how many bytes are read.
    T value{};
    std::memcpy(&value,
                (const char*)entry + OM_ask_attribute_offset(OM_save_audit_trail_entry_c, attribute_id),
                sizeof value);
    return value;
  }
  int32_t time(int i) const { return field<int32_t>(at(i), ATT_save_time); }
  int32_t cookie(int i) const { return field<int32_t>(at(i), ATT_magic_cookie); }
  uint32_t max_id(int i) const { return field<uint32_t>(at(i), ATT_max_object_id); }
  uint16_t version(int i) const { return field<uint16_t>(at(i), ATT_version); }
};

Entries entries_of(const OM_root_object_s* root) {
  const auto* v = root != nullptr ? (const OM_untyped_pointer_vla_s*)root->sorted_entries : nullptr;
  return {v, v != nullptr ? v->number_of_elements : 0};
}

// Element i of the history agrees with entry i: equal cookies and, where the cookie is 0, equal
// save times.
bool agrees(const OM_file_history_s* h, const Entries& e, int i) {
  // The caller keeps i inside both the cookie array and the entries; only the save time is bounded
  // here. Cookies 7 and 7 agree whatever their times, while cookies 0 and 0 agree only if the
  // history has a time at i and it equals the entry's.
  const int32_t cookie = h->magic_cookie->values[i];
  if (cookie != e.cookie(i)) return false;
  return cookie != 0 || (i < length_of(h->save_time) && h->save_time->values[i] == e.time(i));
}

// Applies the rule of agrees to two histories. With cookies of 0, a time missing on either side
// counts as disagreement.
bool histories_agree_at(const OM_file_history_s* a, const OM_file_history_s* b, int i) {
  const int32_t cookie = a->magic_cookie->values[i];
  if (cookie != b->magic_cookie->values[i]) return false;
  if (cookie != 0) return true;
  return i < length_of(a->save_time) && i < length_of(b->save_time) &&
         a->save_time->values[i] == b->save_time->values[i];
}

// ---- The set's functions: keys are file ids ----

const void* file_of(const void* member) { return ((const OM_file_history_s*)member)->file_id; }
// Returns 0 for a match and 1 otherwise, with no ordering. File ids are compared as addresses, so
// two histories match only if they point to the same file record.
int lookup_compare(const void* key, const void* member) { return key == file_of(member) ? 0 : 1; }
int object_compare(const void* object, const void* member) {
  return file_of(object) == file_of(member) ? 0 : 1;
}
uint32_t key_hash(const void* key) { return MACH_hash_address(key, 0x7fffffff); }
// Hashes through key_hash so that a lookup by file id and an insertion of a member arrive at the
// same value. The file_id of a history must therefore stay unchanged while the history is in a
// set.
uint32_t object_hash(const void* object) { return key_hash(file_of(object)); }

// The set is made on first use, so a root without referenced histories carries a null field.
// Readers that must not create one test the field themselves.
OM_set_s* set_of(OM_root_object_s* root) {
  if (root->referenced_save_histories == nullptr) {
    OM_set_s* set = OM__create_file_history_set();
    log(root);
    root->referenced_save_histories = set;
  }
  return root->referenced_save_histories;
}

// The elements are left for the caller to fill. With n of 0 no array is made, and the new history
// is in no set until it is added to one.
OM_file_history_s* new_history(TAG_file_s* file_id, int n) {
  auto* h = (OM_file_history_s*)OM_create_object(OM_file_history_c);
  if (n > 0) {
    OM_set_array_length(h, ATT_save_time, n, 0, nullptr);
    OM_set_array_length(h, ATT_magic_cookie, n, 0, nullptr);
  }
  log(h);
  h->file_id = file_id;
  return h;
}

template <class Fn>
Fn as(OM_function_fn_t f) {
  // Fn must be the exact type the method was defined with, because calling a function through a
  // different type is undefined. The bytes are copied and the sizes are checked at compile time.
  Fn fn;
  static_assert(sizeof fn == sizeof f);
  std::memcpy(&fn, &f, sizeof fn);
  return fn;
}

// The object whose method is asked about the field of the reference, and the element index of
// the field when it lies in a reference array (else -1).
const OM_object_s* asking_object(const OM_stub_reference_s* reference, int* index) {
  const OM_object_s* object = reference->object;
  *index = -1;
  if (is_a(object, OM_reference_vla_c)) {
    *index = OM_ask_index_of_offset_in_vla((const OM_variable_object_s*)object, reference->offset);
    // The index has to be taken before this step, while object is still the array that the offset
    // refers to.
    object = ((const OM_reference_vla_s*)object)->reference_vla_owner;
  }
  return object;
}

// The first index after lo, up to hi, that reaches the key, when lo falls short and hi reaches
// it; each step is shown its bounds first.
template <class Reaches, class Step>
int bisect(int lo, int hi, Reaches reaches, Step step) {
  // Throughout the loop lo falls short and hi reaches the key, so when they are neighbours hi is
  // the answer. It relies on values that do not fall as the index rises. With highest ids 10, 20,
  // 30, 40 and key 25, the bounds go from 0 and 3 to 1 and 3, then to 1 and 2, and 2 is returned.
  while (hi > lo + 1) {
    step(lo, hi);
    const int mid = (lo + hi) / 2;
    if (reaches(mid))
      hi = mid;
    else
      lo = mid;
  }
  return hi;
}

}  // namespace

bool OM__is_ip_resolve_rule(const void* object) { return is_a(object, OM_ip_resolve_rule_c); }

OM_function_fn_t OM__ask_public_method(const void* object, int slot) {
  if (!is_a(object, OM_methodic_object_c)) return nullptr;
  const OM_method_descriptor_s* d = ((const OM_methodic_object_s*)object)->om_method_descriptor;
  // Descriptors differ in length, and size is measured in bytes from slot 0. With 8-byte pointers,
  // slot 97 needs a size of at least 98 * 8 = 784; a shorter descriptor does not have the slot.
  if (d == nullptr || (uintptr_t)(slot + 1) * sizeof(void*) > d->size) return nullptr;
  // The array begins at the first public slot, hence the subtraction; slot must not be below that.
  // The entry can itself be null, so callers test the result before calling it.
  return d->methods[slot - OM_public_descriptor_first_slot];
}

// ---- Reference counts ----

void OM__add_file_history_reference(OM_file_history_s* history) {
  // The count is tested only when checking is on. A history marked as being unloaded must not gain
  // references.
  if (MACH__checking_level > 0 && history->reference_count < 0)
    ERROR_assertion_failed(ERROR_line, "file_history->reference_count >= 0");
  log(history);
  ++history->reference_count;
}

// Gives up one reference, and the last one deletes the history. The caller must not use the
// pointer afterwards unless it holds another reference.
void OM__release_file_history(OM_file_history_s* history) {
  const int n = history->reference_count;
  if (MACH__checking_level > 0 && !(n >= 1 || n == OM__FILE_HISTORY_BEING_UNLOADED))
    ERROR_assertion_failed(
        ERROR_line,
        "file_history->reference_count >= 1 || file_history->reference_count == FILE_HISTORY_BEING_UNLOADED");
  // The marker stands in place of a count, so it is neither decremented nor taken as a last
  // reference.
  if (n == OM__FILE_HISTORY_BEING_UNLOADED) return;
  if (n > 1) {
    log(history);
    --history->reference_count;
    return;
  }
  OM_root_object_s* root = history->root_object;
  // A history that belongs to a root must leave the root's set before it is deleted. Otherwise the
  // set would keep a pointer to a deleted object, and removal needs the file_id that deletion
  // takes away. A history without a root goes straight to deletion.
  if (root != nullptr) {
    log(history);
    history->root_object = nullptr;
    const bool removed = root->referenced_save_histories != nullptr &&
                         OM_2hash_set_remove(root->referenced_save_histories, (OM_object_s*)history);
    if (MACH__checking_level > 0 && !removed)
      ERROR_internal(ERROR_line, "File history %p could not be removed from root object %p\n",
                     (void*)history, (void*)root);
  }
  OM_delete_object(history);
}

// ---- Sets of histories ----

void OM__declare_file_history_functions(void) {
  // Puts the four differently typed functions into the one generic pointer type that the
  // declaration takes.
  const auto fn = [](auto f) { return (OM_function_fn_t)(void (*)(void))f; };
  // These names are looked up again as strings when a set is created, so both places must spell
  // them alike and the declarations must run before the first set is made.
  OM__declare_family_function("OM__file_history_lookup_compare", fn(lookup_compare),
                              OM__family_file_histories, OM__role_lookup_compare);
  OM__declare_family_function("OM__file_history_object_compare", fn(object_compare),
                              OM__family_file_histories, OM__role_object_compare);
  OM__declare_family_function("OM__file_history_key_hash", fn(key_hash),
                              OM__family_file_histories, OM__role_key_hash);
  OM__declare_family_function("OM__file_history_object_hash", fn(object_hash),
                              OM__family_file_histories, OM__role_object_hash);
}

OM_set_s* OM__create_file_history_set(void) {
  return OM_create_2hash_set(nullptr, OM_lookup_function_t("OM__file_history_lookup_compare"),
                             OM_lookup_function_t("OM__file_history_object_compare"),
                             OM_lookup_function_t("OM__file_history_key_hash"),
                             OM_lookup_function_t("OM__file_history_object_hash"), 16);
}

// Keeps one history per file in a root. Null means the history was inserted; otherwise the history
// already present is returned, the one passed in is left unchanged, and the caller decides what
// becomes of it. Reference counts are not touched.
OM_file_history_s* OM__add_referenced_save_history(OM_root_object_s* root,
                                                   OM_file_history_s* history) {
  OM_set_s* set = set_of(root);
  auto* present = (OM_file_history_s*)OM_2hash_set_lookup(set, history->file_id);
  if (present != nullptr) return present;
  log(history);
  history->root_object = root;
  OM_2hash_set_insert(set, (OM_object_s*)history);
  return nullptr;
}

// Detaches without deleting and without changing the count, so the caller still has the history to
// move or dispose of.
void OM__remove_referenced_save_history(OM_root_object_s* root, OM_file_history_s* history) {
  log(history);
  history->root_object = nullptr;
  if (root->referenced_save_histories != nullptr)
    OM_2hash_set_remove(root->referenced_save_histories, (OM_object_s*)history);
}

// Copies the arrays but files the copy under the given file_id, which may differ from that of the
// source. The reference count is not copied; holders add their own references. A null history
// gives null, and a root that already has a history for the file is an internal error.
OM_file_history_s* OM__copy_file_history_to_root(OM_root_object_s* root,
                                                 const OM_file_history_s* history,
                                                 TAG_file_s* file_id) {
  if (history == nullptr) return nullptr;
  const int n_times = length_of(history->save_time);
  const int n_cookies = length_of(history->magic_cookie);
  auto* copy = (OM_file_history_s*)OM_create_object(OM_file_history_c);
  // The two arrays are sized separately because their lengths need not be equal, and an empty one
  // is left unset.
  if (n_times > 0) {
    OM_set_array_length(copy, ATT_save_time, n_times, 0, nullptr);
    OM_set_ints(copy, ATT_save_time, 0, n_times, history->save_time->values);
  }
  if (n_cookies > 0) {
    OM_set_array_length(copy, ATT_magic_cookie, n_cookies, 0, nullptr);
    OM_set_ints(copy, ATT_magic_cookie, 0, n_cookies, history->magic_cookie->values);
  }
  log(copy);
  copy->file_id = file_id;
  if (OM__add_referenced_save_history(root, copy) != nullptr)
    ERROR_internal(ERROR_line, "File history %p already exists in root_object %p", (void*)copy,
                   (void*)root);
  return copy;
}

// Element i is taken from entry i, oldest first, which is what lets later comparisons match saves
// by index. The result is not added to the root's set, and a root without entries gives a history
// without arrays.
OM_file_history_s* OM__create_file_history_of_root(const OM_root_object_s* root,
                                                   TAG_file_s* file_id) {
  const Entries e = entries_of(root);
  OM_file_history_s* h = new_history(file_id, e.n);
  if (e.n > 0) {
    // The arrays are objects of their own and are written directly below, so logging h alone would
    // not cover them.
    log(h->save_time);
    log(h->magic_cookie);
    for (int i = 0; i < e.n; ++i) {
      h->save_time->values[i] = e.time(i);
      h->magic_cookie->values[i] = e.cookie(i);
    }
  }
  return h;
}

// ---- Comparisons ----

bool OM__same_stripped_file(const OM_file_history_s* a, const OM_file_history_s* b) {
  // Without a file on both sides there is no name to compare, so even two null file ids are not
  // the same file.
  if (a->file_id == nullptr || b->file_id == nullptr) return false;
  char* name_a = TAG_ask_stripped_filename_of_file_id(a->file_id);
  char* name_b = TAG_ask_stripped_filename_of_file_id(b->file_id);
  const bool same = name_a != nullptr && name_b != nullptr && std::strcmp(name_a, name_b) == 0;
  // The names belong to the caller and are freed whether or not they match. Either may be null.
  if (name_a != nullptr) SM_free(name_a);
  if (name_b != nullptr) SM_free(name_b);
  return same;
}

// A missing history cannot contradict anything and counts as agreement. When multiple revisions
// are supported, an equal stripped file name settles the matter before any save is compared.
bool OM__file_histories_agree(const OM_file_history_s* a, const OM_file_history_s* b, int n) {
  if (a == nullptr) return true;
  if (b == nullptr) return true;
  if (OM_ask_multiple_revisions_supported() && OM__same_stripped_file(a, b)) return true;
  // Only saves that both histories have are compared, and at most n of them. Lengths 5 and 3 with
  // n of 4 give m of 3, so indices 0 to 2 are checked. If m is 0 or less, the histories agree.
  int m = length_of(a->magic_cookie);
  if (length_of(b->magic_cookie) < m) m = length_of(b->magic_cookie);
  if (n < m) m = n;
  for (int i = 0; i < m; ++i)
    if (!histories_agree_at(a, b, i)) return false;
  return true;
}

// Decides first whether target is the same object, by its id and the saves around its creation,
// and only then whether it has the wanted version. A different object is therefore reported as
// such even when its version differs too.
OM_ref_state_t OM__evaluate_ref_state(const void* referencing_object,
                                      const OM_file_history_s* history, int version,
                                      const void* target) {
  if (target == nullptr) return OM_ref_state_other_object;
  // A stub stands for an object that has not been read, so there is nothing yet to hold against
  // the reference.
  if (OM_is_stub(target)) return OM_ref_state_same;
  const int isa = ((const OM_object_s*)target)->isa;
  bool same_version = true;
  if (is_a(target, OM_versioned_object_c)) {
    // Version 0 in a reference asks for no particular version, so it matches whatever the object
    // has.
    same_version = version == 0 || OM_ask_major_version(const_cast<void*>(target)) == version;
  } else if (!is_a(target, OM_tagged_object_c)) {
    return OM_ask_attribute_p_ne(isa, ATT_tag) != nullptr ? OM_ref_state_other_object
                                                          : OM_ref_state_same;
  }
  const uint32_t id = TAG_ask_sub_file_id_of_tag(OM_ask_object_tag(target));
  // Without recorded saves the lineage cannot be checked, and the version number alone decides.
  if (history == nullptr || history->magic_cookie == nullptr)
    return same_version ? OM_ref_state_same : OM_ref_state_other_version;

  const OM_root_object_s* root = OM_ask_root_object(target);
  if (root == nullptr)
    ERROR_internal(ERROR_line, "evaluate ref state object &%p has no root object", target);
  const Entries e = entries_of(root);
  if (e.n == 0)
    ERROR_internal(ERROR_line,
                   "Root object &%p of evaluate ref state object &%p has no sorted entries",
                   (const void*)root, target);
  const int n = e.n;
  // No save of this root had assigned an id this high, so the object is not the one referred to.
  // The test also guarantees that the last entry reaches id, which bisect needs.
  if (id > e.max_id(n - 1)) return OM_ref_state_other_object;

  // The save that created the object: the first whose highest object id reaches it.
  const int c = id <= e.max_id(0) ? 0
                                   : bisect(0, n - 1, [&](int i) { return id <= e.max_id(i); },
                                            [](int, int) {});

  // The lineage: up to 5 saves at and before the creating one must agree.
  const int h_len = length_of(history->magic_cookie);
  // Starts at the creating save or at the last one the history knows, whichever is earlier. With c
  // of 7 and h_len of 20, saves 7 down to 3 are compared; with h_len of 4, saves 3 down to 0. An
  // empty history gives -1 and nothing is compared.
  int k = c < h_len ? c : h_len - 1;
  for (int looked = 0; looked < 5 && k >= 0; ++looked, --k)
    if (!agrees(history, e, k)) return OM_ref_state_other_object;

  // This comes after the lineage check on purpose: a reference without a version must still reject
  // an object from another line of saves.
  if (version == 0) return OM_ref_state_same;
  if (MACH__checking_level > 0 && version < 1) ERROR_assertion_failed(ERROR_line, "version >= 1");
  if (!same_version) return OM_ref_state_other_version;

  if (referencing_object != nullptr && history->file_id != nullptr) {
    const void* top = OM_ask_top_object(const_cast<void*>(referencing_object));
    if (is_a(top, OM_storable_object_c)) {
      // Two files that are in no group are alike in that too, and count as one group. A root
      // object without a file has no group to compare.
      const OM_root_object_s* own = OM_ask_root_object(top);
      if (own != nullptr && own->file_id != nullptr &&
          TAG_ask_group_of_file(own->file_id) == TAG_ask_group_of_file(history->file_id))
        return OM_ref_state_same;
    }
  }

  const uint32_t v = (uint32_t)version;
  const uint32_t vc = e.version(c);
  // Suppose the saves from c on have versions 3, 4 and 6. Version 2 precedes the creating save and
  // is accepted, 7 is later than the last save and is another version, and 4 leads to the save
  // whose cookie is compared below.
  if (v < vc) return OM_ref_state_same;
  if (v > e.version(n - 1)) return OM_ref_state_other_version;

  // The save of that version.
  const int s =
      v == vc ? c
              : bisect(c, n - 1, [&](int i) { return v <= e.version(i); },
                       [&](int lo, int hi) {
                         // The search depends on versions that rise between its bounds; with equal
                         // or falling versions it could settle on the wrong save.
                         if (MACH__checking_level > 0 && !(e.version(hi) > e.version(lo)))
                           ERROR_assertion_failed(
                               ERROR_line,
                               "OM__ASK_NTH_AUDIT_ENTRY(root_object, top)->version > "
                               "OM__ASK_NTH_AUDIT_ENTRY(root_object, bottom)->version");
                       });
  // No save carries exactly this version. With versions 3, 4 and 6, a search for 5 stops at the
  // save of 6, and with nothing to compare the object is accepted.
  if (e.version(s) != v) return OM_ref_state_same;
  // The history ends before this save, so the reference was made without knowing it.
  if (history->magic_cookie == nullptr || s >= h_len) return OM_ref_state_other_version;
  if (e.cookie(s) != history->magic_cookie->values[s]) return OM_ref_state_other_version;
  return OM_ref_state_same;
}

// ---- Versions and forks ----

int OM_ask_refd_time_from_history(const OM_file_history_s* history, int version) {
  // Versions count from 1 and elements from 0, so version 3 reads values[2]. Anything outside the
  // array gives 0. The class must match exactly; a subclass is not accepted.
  if (history == nullptr || history->isa != OM_file_history_c) return 0;
  if (version < 1 || version > length_of(history->save_time)) return 0;
  return history->save_time->values[version - 1];
}

// Returns the index of the first save at which the object's file departs from the history, which
// equals the number of saves they share before it. The result is also 0 when no difference is
// found or nothing can be compared.
int OM_ask_fork_vers_from_history(const void* object, const OM_file_history_s* history) {
  if (history == nullptr || history->magic_cookie == nullptr) return 0;
  if (history->isa != OM_file_history_c || !OM_valid_pointer(history->magic_cookie)) {
    ERROR_lprintf("!!! Found invalid file history\n");
    OM_error_print_object(history->magic_cookie);
    OM_error_print_object(history);
    // Its arrays cannot be read safely.
    return 0;
  }
  // The last recorded save is left out. The bound then shrinks to the number of entries and to the
  // object's major version. With 6 cookies, 10 entries and major version 4, m goes from 5 to 4 and
  // saves 0 to 3 are compared; a difference at index 2 returns 2.
  int m = length_of(history->magic_cookie) - 1;
  const Entries e = entries_of(OM_ask_root_object(object));
  if (e.n < m) m = e.n;
  const int major = is_a(object, OM_versioned_object_c)
                        ? OM_ask_major_version(const_cast<void*>(object))
                        : 0;
  // An object that is not versioned has major 0, so the loop does not run and the result is 0.
  if (major < m) m = major;
  for (int i = 0; i < m; ++i)
    if (!agrees(history, e, i)) return i;
  return 0;
}

void OM_ask_stub_ref_vers_and_time(const OM_stub_s* stub, const void* object, int offset,
                                   int* version_out, int* time_out) {
  // The reference must exist, as its fields are read at once. Either output pointer may be null,
  // and the time is 0 when the history is missing or does not reach the version.
  const OM_stub_reference_s* ref = OM__existing_stub_reference(stub, object, offset);
  const OM_file_history_s* h = ref->file_ref_history;
  const int version = ref->version;
  if (version_out != nullptr) *version_out = version;
  if (time_out != nullptr)
    *time_out = version > 0 && h != nullptr && version <= length_of(h->save_time)
                    ? h->save_time->values[version - 1]
                    : 0;
}

int OM_ask_stub_ref_fork_version(const OM_stub_s* stub, const void* object, int offset,
                                 const void* target) {
  // The recorded side comes from the reference, while the saves it is compared with come from the
  // root object of target.
  const OM_stub_reference_s* ref = OM__existing_stub_reference(stub, object, offset);
  return OM_ask_fork_vers_from_history(target, ref->file_ref_history);
}

// ---- Merging ----

void OM__merge_referenced_save_histories(OM_root_object_s* to_root, OM_root_object_s* from_root) {
  OM_set_s* from = from_root->referenced_save_histories;
  if (from == nullptr) return;
  set_of(to_root);  // made when missing, even when nothing moves into it
  OM_object_s** members = nullptr;
  // The members are taken out into an array first because the loop removes them from the set it
  // would otherwise be walking.
  const int n = OM_set_flatten(from, &members);
  for (int i = 0; i < n; ++i) {
    auto* moving = (OM_file_history_s*)members[i];
    // Removal must come before the addition, since it clears root_object and would otherwise wipe
    // out the new root just set.
    OM__remove_referenced_save_history(from_root, moving);
    OM_file_history_s* existing = OM__add_referenced_save_history(to_root, moving);
    // Nothing for that file was there yet, so the history has moved whole, with its references and
    // count unchanged.
    if (existing == nullptr) continue;
    // The stubs of that file's tags: their references switch to the history kept.
    for (OM_stub_s* stub = (OM_stub_s*)OM_ask_world()->inter_file_stubs; stub != nullptr;
         stub = stub->next) {
      if (stub->tag == 0 || TAG_ask_file_id_of_tag(stub->tag) != moving->file_id) continue;
      for (OM_stub_reference_s* r = OM__first_stub_reference(stub); r != nullptr;
           r = OM__next_stub_reference(stub, r)) {
        if (r->file_ref_history != moving) continue;
        log(r);
        r->file_ref_history = existing;
        // Each switched reference moves one count across. If moving had 3 references and existing
        // had 2, they end at 0 and 5.
        OM__add_file_history_reference(existing);
        log(moving);
        // Decremented directly rather than through OM__release_file_history, which would delete
        // moving at its last reference while the loops still read it.
        --moving->reference_count;
      }
    }
    if (MACH__checking_level > 0 && moving->reference_count != 0)
      ERROR_assertion_failed(ERROR_line, "histories[i]->reference_count == 0");
    // By now moving is in no set and its references have been switched, so it can be deleted
    // without the removal step of a normal release.
    OM_delete_object(moving);
  }
  if (members != nullptr) SM_free(members);
}

// ---- Resolve rules ----

void OM_set_stubref_resolve_rule(OM_stub_reference_s* reference, OM_object_s* rule) {
  // Remembered before the field is overwritten, because the old rule still has to be told. Both
  // rules are called after the change, so their methods find the new rule in the reference.
  OM_object_s* previous = reference->resolve_rule;
  OM_set_pointer(reference, ATT_resolve_rule, rule);
  // Only a rule keeps its references; another object's slots hold methods of its own. Typed as
  // a rule's methods are defined.
  using RuleFn = int (*)(void*, OM_stub_reference_s*);
  // Setting the same rule again calls neither method, which keeps a rule from dropping or adding a
  // reference it already holds. The old rule is told before the new one.
  if (previous != nullptr && previous != rule && OM__is_ip_resolve_rule(previous)) {
    if (OM_function_fn_t f = OM__ask_public_method(previous, kDropReferenceSlot))
      as<RuleFn>(f)(previous, reference);
  }
  if (rule != nullptr && rule != previous && OM__is_ip_resolve_rule(rule)) {
    if (OM_function_fn_t f = OM__ask_public_method(rule, kAddReferenceSlot)) as<RuleFn>(f)(rule, reference);
  }
}

OM_object_s* OM_ask_stubref_resolve_rule(const OM_stub_reference_s* reference) {
  return reference->resolve_rule;
}

void* OM__ask_stubref_stub(const OM_stub_reference_s* reference) {
  const char* field = (const char*)reference->object + reference->offset;
  void* target = nullptr;
  // A tag field holds a 32-bit tag that must be turned into a pointer; other fields hold the
  // pointer itself. Reading a tag as a pointer would take in bytes beyond the field.
  if (reference->attribute != nullptr && reference->attribute->type == OM_tag_type) {
    uint32_t tag = 0;
    std::memcpy(&tag, field, sizeof tag);
    target = MACH__checking_level > 0 ? TAG_ask_pointer_of_tag_checked(tag)
                                      : TAG_ask_pointer_of_tag(tag);
  } else {
    std::memcpy(&target, field, sizeof target);
  }
  // Tested only when checking is on. Otherwise the target is returned as found, and the caller
  // relies on the reference still leading to a stub.
  if (MACH__checking_level > 0 && !OM_is_stub(target)) {
    ERROR_lprintf("Top object:\n");
    OM_error_print_object(OM_ask_top_object(reference->object));
    ERROR_lprintf("Referencing object:\n");
    OM_error_print_object(reference->object);
    ERROR_lprintf("Target:\n");
    OM_error_print_object(target);
    ERROR_internal(ERROR_line, "unexpected reference to non-stub object at offset %d",
                   reference->offset);
  }
  return target;
}

// Asks the referencing object, or the owner when the field lies in a reference array, for the rule
// to use. The answer is returned but not stored in the reference. Null is also the result when the
// object has no such method.
OM_object_s* OM_invoke_ask_stubref_resolve_rule(const OM_stub_reference_s* reference) {
  void* target = OM__ask_stubref_stub(reference);
  int index = -1;
  const OM_object_s* object = asking_object(reference, &index);
  const OM_function_fn_t f = OM__ask_public_method(object, kAskResolveRuleSlot);
  if (f == nullptr) return nullptr;
  // Typed as the slot's methods are defined: the object as a plain pointer.
  using AskFn = OM_object_s* (*)(void*, int, int, void*);
  return as<AskFn>(f)(const_cast<OM_object_s*>(object), OM_ask_stubref_attribute_id(reference),
                      index, target);
}

bool OM_reference_uses_ip_resolve_rule(const OM_stub_reference_s* reference,
                                       const OM_stub_s* stub) {
  if (!OM_ask_multiple_revisions_supported()) return false;
  const OM_object_s* top = OM_ask_top_object(reference->object);
  // Only a reference whose top object is itself a rule needs to be asked about. References from
  // other objects use resolve rules whenever multiple revisions are supported.
  if (!OM__is_ip_resolve_rule(top)) return true;
  int index = -1;
  // Called for the index alone. The method below belongs to the top object and is given
  // reference->object, which for an array element is the array and not its owner.
  asking_object(reference, &index);
  const OM_function_fn_t f = OM__ask_public_method(top, kUsesRuleSlot);
  // A rule without this method does not have its own references resolved by rule.
  if (f == nullptr) return false;
  using UsesFn = bool (*)(const OM_object_s*, int, int, const OM_stub_s*);
  return as<UsesFn>(f)(reference->object, OM_ask_stubref_attribute_id(reference), index, stub);
}

void OM_register_ask_logical_customer_default_fn(OM_logical_customer_default_fn_t fn) {
  logical_customer_default = fn;
}
