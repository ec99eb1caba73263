// The back-pointer manager. A hash table keyed by the tag of the referenced object holds one
// entry per object with back references, and each entry the list of records of the references
// to it, newest first. Table, entries and records are objects of the "BPM" schema: every change
// is undo-logged like any other change of the world.

#include "kelp/bpm/bpm.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kelp/bpm/bpm_errors.h"
#include "kelp/bpm/bpm_private.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_access_hooks.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/heap/om_delete_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/maps/om_rog.h"
#include "kelp/rdebug/rdebug.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/tag/tag.h"

namespace {

// A power of two, because buckets are picked by masking with size - 1. kGrowthFactor is 4, so the
// size stays a power of two through every growth.
constexpr int kInitialTableSize = 4096;
// The table grows once the entry count reaches this many times its size: at 4096 buckets that is
// the 32768th entry.
constexpr int kEntriesPerBucket = 8;
constexpr int kGrowthFactor = 4;
constexpr int kMaxTableSize = 2147483647;

// The operation bits of a watch. watch_check tests them against the operation of its caller, and
// the same flags word carries 0x10, 0x20 and 0x40 above them.
constexpr int kAddReference = 0x01;
constexpr int kRemoveReference = 0x02;
constexpr int kQuery = 0x04;
constexpr int kTraverseStep = 0x08;

// Flags of objects that may have back references: a tag of their own, or 0x4000.
constexpr uint16_t kMayHaveBackReferences = OM_owns_tag_flag | 0x4000;

// One watched object. The low bits of flags pick the operations; 0x10 matches the object as the
// referencing side and 0x20 as the referenced side, and without one of these two the watch never
// matches. 0x40 picks the form of the message. So 0x21 reports an added reference to the object.
struct Watch {
  OM_object_s* object;
  int flags;
  Watch* next;
};

// Where the fields of the schema's classes lie, read from the laid-out class records.
struct Offsets {
  // All zero until make_schema has run, so no field may be read or written through these before
  // that.
  int table = 0, table_size = 0, mask = 0, entry_count = 0, growths = 0;
  int entry_next = 0, entry_backpointers = 0, entry_tag = 0;
  int bp_next = 0, bp_att = 0, bp_referencing = 0;
};

// The module root lives in the object heap and the watch list in persistent storage: both are
// forgotten when the storage manager they were taken from has stopped.
struct State {
  // Set last but one in BPM_init_module, after everything a start needs. Watches can exist while
  // it is still false.
  bool running = false;
  OM_object_s* module_root = nullptr;
  int root_class = 0, entry_class = 0, backpointer_class = 0;
  int hash_table_attribute = 0;
  Offsets at;
  Watch* watches = nullptr;
};

State state;
SM__Hold hold;

// The entry point to the state. After a lapse the old pointers refer to storage that has gone, so
// they are dropped without being freed. Code that reads state directly relies on live() or root()
// having been called earlier on its path.
State& live() {
  if (hold.lapsed()) {
    state = State{};
    hold.drop();
  }
  return state;
}

// ---- Fields ----

template <typename T>
T get(const OM_object_s* object, int offset) {
  // Copying the bytes avoids reading the object through a pointer of an unrelated type. T must
  // match the type of the attribute, as nothing here checks the size at that offset.
  T value{};
  std::memcpy(&value, (const char*)object + offset, sizeof value);
  return value;
}

// The one way the fields of BPM objects are written. The object is logged before the bytes change,
// so that the undo log has the old value; a direct write would be missed by a rollback.
template <typename T>
void put(OM_object_s* object, int offset, T value) {
  OM__log_if_unlogged(object);
  std::memcpy((char*)object + offset, &value, sizeof value);
}

// Null until a start has finished and again after a stop. The accessors below it read through the
// result without a test, so public functions check it first, mostly with require_root.
OM_object_s* root() { return live().module_root; }

// Read afresh from the root at each call, so a table replaced or lengthened by grow_table is
// picked up at once.
OM_pointer_vla_s* table() { return get<OM_pointer_vla_s*>(root(), state.at.table); }
int table_size() { return get<int>(root(), state.at.table_size); }
int hash_mask() { return get<int>(root(), state.at.mask); }
int entry_count() { return get<int>(root(), state.at.entry_count); }
int growths() { return get<int>(root(), state.at.growths); }

OM_object_s* entry_next(const OM_object_s* e) { return get<OM_object_s*>(e, state.at.entry_next); }
OM_object_s* entry_list(const OM_object_s* e) {
  return get<OM_object_s*>(e, state.at.entry_backpointers);
}
unsigned entry_tag(const OM_object_s* e) { return get<uint32_t>(e, state.at.entry_tag); }
OM_object_s* bp_next(const OM_object_s* b) { return get<OM_object_s*>(b, state.at.bp_next); }
OM_attribute_s* bp_att(const OM_object_s* b) { return get<OM_attribute_s*>(b, state.at.bp_att); }
OM_object_s* bp_referencing(const OM_object_s* b) {
  return get<OM_object_s*>(b, state.at.bp_referencing);
}

// The head of a bucket, and where it is kept (the table is logged before a head changes).
OM_object_s* bucket_head(int index) { return (OM_object_s*)table()->values[index]; }
// The heads are kept in the array object and not in the root, so it is the array that must be
// logged here.
void set_bucket_head(int index, OM_object_s* head) {
  OM_pointer_vla_s* t = table();
  OM__log_if_unlogged((OM_object_s*)t);
  t->values[index] = head;
}

// Works as tag modulo size because the mask is size - 1 for a power of two. With 4096 buckets tag
// 5000 falls in 5000 & 4095 = 904.
int bucket_of(unsigned tag) { return (int)(tag & (unsigned)hash_mask()); }

// Raises when no start has been made, so callers may use the table accessors after it.
OM_object_s* require_root() {
  if (root() == nullptr)
    ERROR_raise(ERROR_line, BPM__code_not_initialised, "The BPM has not been initialised");
  return root();
}

// ---- Messages ----

bool checking() { return MACH__checking_level > 0; }

// Validates only when the checking level is above zero; at level zero a bad pointer goes on into
// the caller.
void assert_valid(const void* object, const char* text) {
  if (checking() && !OM_valid_pointer(object)) ERROR_assertion_failed(ERROR_line, "%s", text);
}

bool debugging() { return checking() && RDEBUG_ask_flag("BPM", 1) == RDEBUG_ON; }

// A debug name, freed however the caller ends.
class DebugName {
 public:
  // Takes over the text returned by OM_ask_debug_object_name; the destructor frees it. Copying is
  // deleted because two owners would free the same text twice.
  explicit DebugName(const void* object) : text_(OM_ask_debug_object_name((void*)object)) {}
  ~DebugName() { SM_free(text_); }
  DebugName(const DebugName&) = delete;
  DebugName& operator=(const DebugName&) = delete;
  const char* c_str() const { return text_ != nullptr ? text_ : "?"; }

 private:
  char* text_;
};

// Safe to print for a null attribute, which is a legal value in a record, and for an attribute
// with no name or an empty one.
const char* attribute_name(const OM_attribute_s* attribute) {
  if (attribute == nullptr) return "Unknown att";
  return attribute->name != nullptr && attribute->name->number_of_elements > 0
             ? attribute->name->values
             : "?";
}

[[noreturn]] void raise_no_reference(const OM_object_s* referencing,
                                     const OM_object_s* referenced) {
  const DebugName from(referencing);
  const DebugName to(referenced);
  ERROR_raise(ERROR_line, BPM__code_no_reference, "There is no BPM reference from %s to %s",
              from.c_str(), to.c_str());
}

// Reports the call if a watch matches one of its objects in the right role and for this operation.
// Either object may be null, which means the caller has no such side, and it is then left out of
// both the match and the message.
void watch_check(const OM_object_s* referencing, const OM_object_s* referenced, int operation,
                 const char* name) {
  if (!checking()) return;
  for (const Watch* w = live().watches; w != nullptr; w = w->next) {
    const bool as_referencing =
        referencing != nullptr && w->object == referencing && (w->flags & 0x10) != 0;
    const bool as_referenced =
        referenced != nullptr && w->object == referenced && (w->flags & 0x20) != 0;
    // Both a role and an operation must match. A watch with flags 0x21 on an object passes for
    // kAddReference when it is the referenced one, but not for kRemoveReference.
    if (!(as_referencing || as_referenced) || (w->flags & operation) == 0) continue;
    const bool note = (w->flags & 0x40) != 0;
    // A fixed buffer is enough: snprintf cuts a longer text and still ends it with a zero.
    char text[256];
    if (referencing != nullptr && referenced != nullptr) {
      std::snprintf(text, sizeof text,
                    "BPM WATCH POINT: %s called on referencing_object %p and referenced_object %p",
                    name, (const void*)referencing, (const void*)referenced);
    } else if (referencing != nullptr) {
      std::snprintf(text, sizeof text, "BPM WATCH POINT: %s called on referencing_object %p", name,
                    (const void*)referencing);
    } else {
      std::snprintf(text, sizeof text, "BPM WATCH POINT: %s called on referenced_object %p", name,
                    (const void*)referenced);
    }
    if (note) {
      ERROR_note(ERROR_line, "%s", text);
    } else {
      ERROR_lprintf("%s\n", text);
    }
    // One message for each call, even if both objects are watched: the first matching watch, which
    // is the newest, decides its form.
    return;
  }
}

// ---- Entries ----

// The entry of the tag and the entry before it in its chain.
OM_object_s* find_entry(unsigned tag, OM_object_s** previous = nullptr) {
  // Starts as null, so a match at the head reports no previous entry. That is how
  // unlink_from_chain knows to change the bucket instead of an entry. *previous is left untouched
  // when nothing is found.
  OM_object_s* before = nullptr;
  for (OM_object_s* e = bucket_head(bucket_of(tag)); e != nullptr; e = entry_next(e)) {
    if (entry_tag(e) == tag) {
      if (previous != nullptr) *previous = before;
      return e;
    }
    before = e;
  }
  return nullptr;
}

// The entry of an object; an object that cannot have back references is not given a tag.
OM_object_s* entry_of_queried(const OM_object_s* referenced) {
  // The flags are tested before the tag is asked for, so that a query does not make the object
  // take a tag. Null and unflagged objects simply have no entry, and the queries answer zero or
  // false.
  if (referenced == nullptr || (referenced->om_flags & kMayHaveBackReferences) == 0) return nullptr;
  return find_entry(OM_ask_object_tag(referenced));
}

// The entry's own next field is left as it was; the caller sets it again or deletes the entry.
void unlink_from_chain(OM_object_s* e, OM_object_s* previous, int bucket) {
  if (previous == nullptr) {
    set_bucket_head(bucket, entry_next(e));
  } else {
    put<OM_object_s*>(previous, state.at.entry_next, entry_next(e));
  }
}

// Enlarges the table by kGrowthFactor and moves the entries whose bucket changes. Entries are
// relinked and not recreated, so their lists of records stay as they are.
void grow_table() {
  const int old_size = table_size();
  // Computed in 64 bits because the product can pass the int range: from 4096 the largest size
  // reached is 2^30, and the next step would be 2^32. Refusing is not an error for the caller;
  // chains just become longer.
  if ((int64_t)old_size * kGrowthFactor > kMaxTableSize) {
    ERROR_note(ERROR_line, "Can't extend BPM hash table");
    return;
  }
  OM_object_s* r = root();
  const int new_size = old_size * kGrowthFactor;
  put<int>(r, state.at.growths, growths() + 1);
  put<int>(r, state.at.table_size, new_size);
  put<int>(r, state.at.mask, new_size - 1);
  // The array must be long enough before the loop below, which stores heads at indexes up to
  // new_size - 1.
  OM_set_array_length(r, state.hash_table_attribute, new_size, 0, nullptr);
  const unsigned mask = (unsigned)(new_size - 1);
  // Only the old buckets need a visit. The new mask keeps the old bits, so an entry of bucket i
  // stays or goes to i plus a multiple of old_size. Tag 5000 leaves bucket 904 of 4096 for bucket
  // 5000 of 16384, beyond the end of this loop, and so is not met again.
  for (int i = 0; i < old_size; ++i) {
    OM_object_s* previous = nullptr;
    OM_object_s* e = bucket_head(i);
    while (e != nullptr) {
      // Read before the move, which overwrites the entry's next field with the head of the target
      // bucket.
      OM_object_s* next = entry_next(e);
      const int target = (int)(entry_tag(e) & mask);
      if (target != i) {
        unlink_from_chain(e, previous, i);
        put<OM_object_s*>(e, state.at.entry_next, bucket_head(target));
        set_bucket_head(target, e);
      } else {
        // Moves on only past entries that stay. After a move the previous entry is still the one
        // before the next, so it must not change.
        previous = e;
      }
      e = next;
    }
  }
}

// Adds an empty entry for the tag. The caller must have found that there is none, since no
// duplicate is looked for, and must give it a record, as BPM_check_structures rejects an entry
// with an empty list.
OM_object_s* make_entry(unsigned tag) {
  OM_object_s* r = root();
  // The new entry is counted first, so the test below includes it.
  put<int>(r, state.at.entry_count, entry_count() + 1);
  if (entry_count() >= kEntriesPerBucket * table_size()) grow_table();
  OM_object_s* e = OM_create_object(state.entry_class);
  put<uint32_t>(e, state.at.entry_tag, tag);
  // Worked out after a possible growth, which changes the mask; a bucket taken earlier could be
  // the wrong one.
  const int bucket = bucket_of(tag);
  put<OM_object_s*>(e, state.at.entry_next, bucket_head(bucket));
  set_bucket_head(bucket, e);
  return e;
}

// Takes the entry of the tag out of its chain and deletes it. Its list must already be empty,
// because the records are not deleted here.
void delete_entry(unsigned tag) {
  if (checking() && tag == 0)
    ERROR_internal(ERROR_line, "BPM: delete_hash_table_entry passed NULL");
  OM_object_s* previous = nullptr;
  OM_object_s* e = find_entry(tag, &previous);
  if (e == nullptr) {
    if (checking())
      ERROR_internal(ERROR_line,
                     "Attempt to delete backpointer list for tag %u that didn't have one", tag);
    return;
  }
  if (checking() && entry_list(e) != nullptr)
    ERROR_internal(ERROR_line,
                   "BPM: delete_hash_table_entry called for tag %u which still had backpointer "
                   "entries",
                   tag);
  unlink_from_chain(e, previous, bucket_of(tag));
  // Zero is not a tag that a live entry can have, so a stale pointer to this entry no longer
  // matches a lookup.
  put<uint32_t>(e, state.at.entry_tag, 0);
  OM__delete_object(e);
  put<int>(root(), state.at.entry_count, entry_count() - 1);
}

// The back-pointer record from referencing with the attribute (any for null when any_attribute)
// and the record before it.
OM_object_s* find_record(OM_object_s* entry, const OM_object_s* referencing,
                         const OM_attribute_s* attribute, bool any_attribute,
                         OM_object_s** previous) {
  // As in find_entry, null stands for a record at the head of the list, whose link is kept in the
  // entry and not in another record.
  OM_object_s* before = nullptr;
  for (OM_object_s* b = entry_list(entry); b != nullptr; b = bp_next(b)) {
    // A null attribute means any attribute when any_attribute is set; otherwise it matches just a
    // record that was stored with a null attribute.
    if (bp_referencing(b) == referencing &&
        ((any_attribute && attribute == nullptr) || bp_att(b) == attribute)) {
      *previous = before;
      return b;
    }
    before = b;
  }
  return nullptr;
}

// A back pointer between objects of two root object groups is one reference between the groups.
void count_group_reference(OM_object_s* referencing, OM_object_s* referenced,
                           const OM_attribute_s* attribute, int change) {
  if (change > 0)
    OM__add_rog_interpart_reference(referencing, referenced);
  else
    OM__remove_rog_interpart_reference(referencing, referenced, attribute);
}

// Common to both public ways to add: finds or makes the entry of the referenced object and puts a
// new record at the head of its list. count_groups tells whether the reference is also counted
// between root object groups.
void add(OM_object_s* referencing, OM_object_s* referenced, const OM_attribute_s* attribute,
         bool count_groups) {
  require_root();
  if (checking()) {
    assert_valid(referencing, "OM_valid_pointer(referencing_object)");
    watch_check(referencing, referenced, kAddReference, "BPM_add_reference_p");
  }
  if (debugging()) {
    const DebugName from(referencing);
    const DebugName to(referenced);
    ERROR_lprintf(
        "BPM: Adding backpointer for reference from object %s to object %s with att &%p "
        "%s\n",
        from.c_str(), to.c_str(), (const void*)attribute, attribute_name(attribute));
  }
  // The flags are not looked at first, unlike in the queries: an object that gets a back reference
  // needs a tag to be filed under.
  const unsigned tag = OM_ask_object_tag(referenced);
  // Entries never hold tag 0: it marks a deleted entry.
  if (tag == 0)
    ERROR_internal(ERROR_line, "BPM: no tag to keep a backpointer to object &%p under",
                   (void*)referenced);
  OM_object_s* e = find_entry(tag);
  if (e == nullptr) e = make_entry(tag);
  // No search for an equal record: adding the same reference twice gives two records, and each
  // needs its own removal.
  OM_object_s* b = OM_create_object(state.backpointer_class);
  put<OM_object_s*>(b, state.at.bp_referencing, referencing);
  put<const OM_attribute_s*>(b, state.at.bp_att, attribute);
  // The new record takes over the old list before the entry is pointed at it; the other way round
  // the old records would be lost.
  put<OM_object_s*>(b, state.at.bp_next, entry_list(e));
  put<OM_object_s*>(e, state.at.entry_backpointers, b);
  if (count_groups) count_group_reference(referencing, referenced, attribute, 1);
}

}  // namespace

// ---- Start and stop ----

namespace {

// A class to create. object_id is forced onto its class record, so these numbers must not change
// or be shared once files hold them.
struct ClassRow {
  const char* name;
  unsigned object_id;
  const char* superclass;
};

// An attribute to create. klass is looked up inside the schema, while pointer_class is looked up
// by name alone, as it may be a class from outside, such as OM_attribute.
struct AttributeRow {
  const char* klass;
  const char* name;
  unsigned object_id;
  int type;
  int variable;  // 1: one variable dimension
  int properties;
  const char* pointer_class;  // null: unrestricted
};

// The schema "BPM" version 1, with the object ids its classes and attributes keep in files.
const ClassRow kClasses[] = {
    {"BPM_module_root", 10, "OM_tagged_object"},
    {"BPM_hash_table_entry", 11, "OM_object"},
    {"BPM_backpointer", 12, "OM_object"},
};

// All classes exist before the first of these rows is used, so a row may point to a class listed
// later, as hash_table does.
const AttributeRow kAttributes[] = {
    {"BPM_module_root", "hash_table", 13, OM_pointer_type, 1, 0x1000001, "BPM_hash_table_entry"},
    {"BPM_module_root", "current_table_size", 14, OM_int_type, 0, 0x1, nullptr},
    {"BPM_module_root", "hash_mask", 15, OM_int_type, 0, 0x1, nullptr},
    {"BPM_module_root", "current_entry_count", 16, OM_int_type, 0, 0x1, nullptr},
    {"BPM_module_root", "number_of_growths", 17, OM_int_type, 0, 0x1, nullptr},
    {"BPM_hash_table_entry", "next", 18, OM_pointer_type, 0, 0x1, "BPM_hash_table_entry"},
    {"BPM_hash_table_entry", "backpointers", 19, OM_pointer_type, 0, 0x1000001, "BPM_backpointer"},
    {"BPM_hash_table_entry", "tag_hashed", 20, OM_tag_type, 0, 0x3000001, nullptr},
    {"BPM_backpointer", "next", 21, OM_pointer_type, 0, 0x2000001, "BPM_backpointer"},
    {"BPM_backpointer", "att", 22, OM_pointer_type, 0, 0x3000001, "OM_attribute"},
    {"BPM_backpointer", "referencing_object", 23, OM_pointer_type, 0, 0x3000001, "OM_object"},
};

constexpr int kClassProperty = 0x1000;

int class_in(OM_schema_s* schema, const char* name) {
  return OM_find_class_in_schema(schema, name)->id;
}

// The classes of the schema, made once per world; a later start in the same world finds them.
void make_schema() {
  // A schema left by an earlier start is used as it is; the creation below is then skipped, but
  // the ids and offsets are read in both cases.
  OM_schema_s* schema = OM_lookup_schema("BPM", 1);
  if (schema == nullptr) {
    schema = OM_create_schema("BPM", 1);
    for (const ClassRow& row : kClasses) {
      const int id = OM_create_class(schema, OM_lookup_class(row.superclass), row.name);
      OM_force_set_object_id(OM_ask_class_of_class_id(id), row.object_id);
      OM_set_class_property(id, kClassProperty);
    }
    // The dimension list for the one variable dimension of hash_table; attributes without a
    // dimension pass null instead.
    const int variable[] = {-1};
    for (const AttributeRow& row : kAttributes) {
      const int klass = class_in(schema, row.klass);
      // -1 stands for no restriction on what the attribute may point to.
      const int pointer_class =
          row.pointer_class != nullptr ? OM_lookup_class(row.pointer_class) : -1;
      const int id = OM_create_attribute(klass, row.name, row.type, row.variable != 0 ? 1 : 0,
                                         row.variable != 0 ? variable : nullptr, row.properties,
                                         pointer_class);
      OM_force_set_object_id(OM_ask_attribute_p(klass, id), row.object_id);
    }
    // Done after all attributes are in place, as the offsets read below come from the laid-out
    // classes.
    for (const ClassRow& row : kClasses) OM_initialise_class(class_in(schema, row.name));
  }
  // state has been reset by any earlier stop, so these are filled at every start, even when the
  // schema was found.
  state.root_class = class_in(schema, "BPM_module_root");
  state.entry_class = class_in(schema, "BPM_hash_table_entry");
  state.backpointer_class = class_in(schema, "BPM_backpointer");
  state.hash_table_attribute = OM_lookup_attribute("hash_table");
  // The class is passed along with the attribute because "next" is used by both the entry and the
  // record class, and may lie at a different offset in each.
  const auto offset = [](int klass, const char* name) {
    return OM_ask_attribute_offset(klass, OM_lookup_attribute(name));
  };
  Offsets& at = state.at;
  at.table = offset(state.root_class, "hash_table");
  at.table_size = offset(state.root_class, "current_table_size");
  at.mask = offset(state.root_class, "hash_mask");
  at.entry_count = offset(state.root_class, "current_entry_count");
  at.growths = offset(state.root_class, "number_of_growths");
  at.entry_next = offset(state.entry_class, "next");
  at.entry_backpointers = offset(state.entry_class, "backpointers");
  at.entry_tag = offset(state.entry_class, "tag_hashed");
  at.bp_next = offset(state.backpointer_class, "next");
  at.bp_att = offset(state.backpointer_class, "att");
  at.bp_referencing = offset(state.backpointer_class, "referencing_object");
}

void free_watches() {
  Watch* w = state.watches;
  // The list is detached before any watch is freed, so state does not point at freed watches.
  state.watches = nullptr;
  while (w != nullptr) {
    Watch* next = w->next;
    SM_free(w);
    w = next;
  }
}

}  // namespace

// Makes the schema if needed, then a root with a table of the initial size. A second call while
// running does nothing.
void BPM_init_module(void) {
  if (live().running) return;
  // Must come first: the class ids and offsets used below are set by it.
  make_schema();
  RDEBUG_init_module();
  RDEBUG_register_token("BPM");
  OM_object_s* r = OM_create_object(state.root_class);
  OM_init_tagged_object((OM_tagged_object_s*)r, nullptr);
  OM_create_root_object(r, nullptr);
  OM_set_array_length(r, state.hash_table_attribute, kInitialTableSize, 0, nullptr);
  // Written through r, since root() still gives null here. Size and mask must agree with the array
  // length set just above.
  put<int>(r, state.at.table_size, kInitialTableSize);
  put<int>(r, state.at.mask, kInitialTableSize - 1);
  BPM__init_error_table();
  // Published once the root is complete, so that no other function can see a root without its
  // table.
  state.module_root = r;
  state.running = true;
  hold.take();
}

void BPM_exit_module(void) {
  // Watches may be set before a start: they go at any stop.
  if (!live().running) {
    free_watches();
    hold.drop();
    return;
  }
  // Must come before state is reset, which would lose the head of the list and leave the watches
  // allocated.
  free_watches();
  BPM__exit_error_table();
  // The root object is forgotten, not deleted; a later start creates another one.
  state = State{};
  hold.drop();
}

bool BPM__is_running(void) { return live().running; }

// ---- Adding and removing ----

void BPM_add_reference(OM_object_s* referencing, OM_object_s* referenced,
                       const OM_attribute_s* attribute) {
  add(referencing, referenced, attribute, true);
}

void BPM_add_reference_no_rog_ref(OM_object_s* referencing, OM_object_s* referenced,
                                  const OM_attribute_s* attribute) {
  add(referencing, referenced, attribute, false);
}

// Removes one record, the newest that matches; with a null attribute that is the newest from this
// object whatever its attribute. Raises if there is none, before anything has been changed.
void BPM_remove_reference(OM_object_s* referencing, OM_object_s* referenced,
                          const OM_attribute_s* attribute) {
  require_root();
  if (checking()) {
    assert_valid(referencing, "OM_valid_pointer(referencing_object)");
    assert_valid(referenced, "OM_valid_pointer(referenced_object)");
    watch_check(referencing, referenced, kRemoveReference, "BPM_remove_reference_p");
  }
  if (debugging()) {
    const DebugName from(referencing);
    const DebugName to(referenced);
    ERROR_lprintf(
        "BPM: Removing backpointer for reference from object %s to object %s with att "
        "&%p %s\n",
        from.c_str(), to.c_str(), (const void*)attribute, attribute_name(attribute));
  }
  const unsigned tag = OM_ask_object_tag(referenced);
  OM_object_s* e = find_entry(tag);
  OM_object_s* previous = nullptr;
  OM_object_s* b = e != nullptr ? find_record(e, referencing, attribute, true, &previous) : nullptr;
  if (b == nullptr) raise_no_reference(referencing, referenced);
  // The record is bypassed before it is deleted, so the list does not lead through a deleted
  // object.
  if (previous == nullptr) {
    put<OM_object_s*>(e, state.at.entry_backpointers, bp_next(b));
  } else {
    put<OM_object_s*>(previous, state.at.bp_next, bp_next(b));
  }
  // Read before the deletion, and used in place of the argument, which may be null for any
  // attribute while the record names the real one.
  const OM_attribute_s* recorded = bp_att(b);
  OM__delete_object(b);
  count_group_reference(referencing, referenced, recorded, -1);
  // An entry lives only as long as it has records. Queries would still work with an empty one, but
  // BPM_check_structures treats it as an error.
  if (entry_list(e) == nullptr) delete_entry(tag);
}

// Changes the referencing object of one record in place, so the record keeps its attribute and its
// position in the list. Unlike in BPM_remove_reference, a null attribute is matched exactly here
// and does not stand for any.
void BPM_replace_referencing_object(OM_object_s* old_referencing, OM_object_s* new_referencing,
                                    const OM_attribute_s* attribute, OM_object_s* referenced) {
  require_root();
  assert_valid(referenced, "OM_valid_pointer(referenced_object)");
  if (debugging()) {
    const DebugName to(referenced);
    const DebugName was(old_referencing);
    const DebugName is(new_referencing);
    ERROR_lprintf(
        "BPM: Replacing backpointer for reference to object %s: was object %s, is "
        "object %s\n",
        to.c_str(), was.c_str(), is.c_str());
  }
  if (old_referencing == nullptr)
    ERROR_internal(ERROR_line, "%p resolves to NULL", (void*)old_referencing);
  if (new_referencing == nullptr)
    ERROR_internal(ERROR_line, "%p resolves to NULL", (void*)new_referencing);
  // Reported as a removal for the old object and an addition for the new one, so a watch on either
  // side sees its half of the change.
  watch_check(old_referencing, referenced, kRemoveReference, "BPM_replace_referencing_object");
  watch_check(new_referencing, referenced, kAddReference, "BPM_replace_referencing_object");
  OM_object_s* e = find_entry(OM_ask_object_tag(referenced));
  OM_object_s* previous = nullptr;
  OM_object_s* b =
      e != nullptr ? find_record(e, old_referencing, attribute, false, &previous) : nullptr;
  if (b == nullptr) raise_no_reference(old_referencing, referenced);
  put<OM_object_s*>(b, state.at.bp_referencing, new_referencing);
}

// ---- Queries ----

bool BPM_has_reference(OM_object_s* referencing, OM_object_s* referenced,
                       const OM_attribute_s* attribute) {
  require_root();
  if (checking()) {
    assert_valid(referencing, "OM_valid_pointer(referencing_object)");
    assert_valid(referenced, "OM_valid_pointer(referenced_object)");
    watch_check(referencing, referenced, kQuery, "BPM_has_reference");
  }
  OM_object_s* e = entry_of_queried(referenced);
  OM_object_s* previous = nullptr;
  // Here too a null attribute asks for a reference with any attribute. The previous record is of
  // no use but find_record needs somewhere to write it.
  return e != nullptr && find_record(e, referencing, attribute, true, &previous) != nullptr;
}

// Counts records, not attributes: two records from the same object with the same attribute count
// twice.
int BPM_count_references(OM_object_s* referencing, OM_object_s* referenced) {
  require_root();
  if (checking()) {
    assert_valid(referencing, "OM_valid_pointer(referencing_object)");
    assert_valid(referenced, "OM_valid_pointer(referenced_object)");
    watch_check(referencing, referenced, kQuery, "BPM_count_references");
  }
  OM_object_s* e = entry_of_queried(referenced);
  int n = 0;
  for (OM_object_s* b = e != nullptr ? entry_list(e) : nullptr; b != nullptr; b = bp_next(b))
    if (bp_referencing(b) == referencing) ++n;
  return n;
}

int BPM_count_all_backreferences(OM_object_s* referenced) {
  require_root();
  if (checking()) {
    assert_valid(referenced, "OM_valid_pointer(referenced_object)");
    watch_check(nullptr, referenced, kQuery, "BPM_count_all_backreferences");
  }
  OM_object_s* e = entry_of_queried(referenced);
  int n = 0;
  // No count is kept in the entry, so this walks the whole list; the cost grows with the number of
  // references.
  for (OM_object_s* b = e != nullptr ? entry_list(e) : nullptr; b != nullptr; b = bp_next(b)) ++n;
  return n;
}

// Fills at most max elements of the arrays, newest reference first, but reports the full number of
// records. With five records and max 3, three are stored and *count_out is 5, so a call with max 0
// gives the size to allocate.
void BPM_ask_backreferences(OM_object_s* referenced, int max, OM_object_s** objects,
                            int* attribute_ids, int* count_out) {
  require_root();
  *count_out = 0;
  // Comes before the check of max, so an object without these flags answers 0 whatever max is.
  if (referenced == nullptr || (referenced->om_flags & kMayHaveBackReferences) == 0) return;
  const unsigned tag = OM_ask_object_tag(referenced);
  if (checking() && tag == 0) ERROR_assertion_failed(ERROR_line, "referenced_entity != NULL_TAG");
  if (max < 0)
    ERROR_raise(ERROR_line, BPM__code_negative_maximum,
                "Negative maximum number of returned references (%d) forbidden", max);
  OM_object_s* e = find_entry(tag);
  int n = 0;
  for (OM_object_s* b = e != nullptr ? entry_list(e) : nullptr; b != nullptr; b = bp_next(b)) {
    if (n < max) {
      objects[n] = bp_referencing(b);
      // attribute_ids may be null if the caller does not want them. A record without an attribute
      // gives 0.
      if (attribute_ids != nullptr) attribute_ids[n] = bp_att(b) != nullptr ? bp_att(b)->id : 0;
    }
    ++n;
  }
  *count_out = n;
}

// Calls fn for each record, newest first, until fn returns true, which is then the result; false
// means the list ran out, also when it was empty. Records that fn adds go to the head and are not
// visited. fn may remove the record in hand but not the one after it, which is already held in
// next.
bool BPM_traverse_backreferences(OM_object_s* referenced, BPM_traverse_fn_t fn, void* data) {
  require_root();
  assert_valid(referenced, "OM_valid_pointer(referenced_object)");
  OM_object_s* e = entry_of_queried(referenced);
  OM_object_s* b = e != nullptr ? entry_list(e) : nullptr;
  while (b != nullptr) {
    OM_object_s* referencing = bp_referencing(b);
    watch_check(referencing, referenced, kTraverseStep, "BPM_traverse_backreferences");
    // Read first: fn may remove the record it is given.
    OM_object_s* next = bp_next(b);
    if (fn(referencing, bp_att(b), data)) return true;
    // Uses neither the old record nor the entry, which BPM_remove_reference deletes together with
    // its last record.
    b = next;
  }
  return false;
}

// ---- Statistics and checks ----

BPM_statistics_s BPM_ask_statistics(void) {
  require_root();
  BPM_statistics_s s{};
  const int size = table_size();
  for (int i = 0; i < size; ++i) {
    int chain = 0;
    for (OM_object_s* e = bucket_head(i); e != nullptr; e = entry_next(e)) {
      ++chain;
      int n = 0;
      for (OM_object_s* b = entry_list(e); b != nullptr; b = bp_next(b)) ++n;
      s.n_backreferences += n;
      if (n > s.max_backreferences) s.max_backreferences = n;
    }
    if (chain > s.longest_chain) s.longest_chain = chain;
  }
  // The kept counter, not a count made by the walk above; BPM_check_structures is what compares
  // the two.
  s.n_entries = entry_count();
  s.hash_table_size = size;
  s.n_growths = growths();
  return s;
}

// Takes all the figures before the first line is printed. print_fn gets a format and one int, so
// headings pass an unused 0.
void BPM_custom_print_statistics(void* stream, BPM_print_fn_t print_fn) {
  const BPM_statistics_s s = BPM_ask_statistics();
  print_fn(stream, "\n\nBackpointer Manager Statistics\n", 0);
  print_fn(stream, "==============================\n", 0);
  print_fn(stream, "Number of backreferences stored %d\n", s.n_backreferences);
  print_fn(stream, "Most backreferences from a single object %d\n", s.max_backreferences);
  print_fn(stream, "Number of objects with backreferences %d\n", s.n_entries);
  print_fn(stream, "Hashtable size %d\n", s.hash_table_size);
  print_fn(stream, "Longest hashtable chain %d\n", s.longest_chain);
  print_fn(stream, "Number of times hashtable grown %d\n", s.n_growths);
}

namespace {

// Two links of a chain with the same successor: a chain that runs into itself. Floyd's walk
// finds the loop; its entry point is then reached from two links, which the message names.
template <typename Next>
void check_chain(OM_object_s* head, Next next, const char* message) {
  // fast takes two links for each one of slow, so in a loop they must meet, while a sound chain
  // brings fast to its end. No memory is needed and no mark is set in the objects.
  OM_object_s* slow = head;
  OM_object_s* fast = head;
  while (fast != nullptr && next(fast) != nullptr) {
    slow = next(slow);
    fast = next(next(fast));
    if (slow == fast) break;
  }
  if (fast == nullptr || next(fast) == nullptr) return;
  // The loop's first link, and the two links that lead to it.
  OM_object_s* before_start = nullptr;
  // One walker from the head and one from the meeting place, at equal speed, meet at the first
  // link of the loop. For A, B, C, D and back to B the walkers above meet at D; one step later
  // both are at B, with A as before_start and D as last.
  OM_object_s* a = head;
  OM_object_s* b = slow;
  while (a != b) {
    before_start = a;
    a = next(a);
    b = next(b);
  }
  OM_object_s* last = a;
  while (next(last) != a) last = next(last);
  // When the loop includes the head, nothing leads into it from outside, and the last link is
  // named twice. message is a format that must take two pointers.
  ERROR_internal(ERROR_line, message, (void*)(before_start != nullptr ? before_start : last),
                 (void*)last);
}

// A transient table of the entries met by the check, given back however the check ends.
struct Seen {
  // Plain data, so that SM_realloc may move the rows by copying their bytes.
  struct Row {
    unsigned tag;
    OM_object_s* list;
  };
  Row* rows = nullptr;
  int count = 0;
  int capacity = 0;
  Seen() = default;
  Seen(const Seen&) = delete;
  Seen& operator=(const Seen&) = delete;
  ~Seen() { SM_free(rows); }
  void add(unsigned tag, OM_object_s* list) {
    if (count == capacity) {
      // Doubling keeps the number of reallocations small: 256 rows first, then 512 when the 257th
      // arrives.
      capacity = capacity == 0 ? 256 : capacity * 2;
      rows = (Row*)SM_realloc(rows, sizeof(Row) * (size_t)capacity);
    }
    rows[count++] = Row{tag, list};
  }
};

}  // namespace

// Checks the chains, the lists and the entry counter against each other without changing them, and
// reports a broken rule with ERROR_internal.
void BPM_check_structures(void) {
  if (root() == nullptr)
    ERROR_raise(ERROR_line, BPM__code_not_initialised, "The BPM has not been initialised");
  const int size = table_size();
  const unsigned mask = (unsigned)hash_mask();
  // Every entry's tag and list, sorted afterwards to find two entries with one tag or one list.
  Seen seen;
  // Checkers run this after every change they test, and most of the table's buckets are empty:
  // the table is looked up once, not twice per bucket.
  const OM_pointer_vla_s* heads = table();
  for (int i = 0; i < size; ++i) {
    OM_object_s* const head = (OM_object_s*)heads->values[i];
    if (head == nullptr) continue;
    // Comes before the walk below, which would not end in a chain that loops.
    check_chain(head, entry_next,
                "loop in hash table chain: elements &%p and &%p have the same successor");
    for (OM_object_s* e = head; e != nullptr; e = entry_next(e)) {
      const unsigned tag = entry_tag(e);
      // An entry in the wrong bucket would be missed by find_entry, and the next reference to its
      // object would get a second entry.
      if ((int)(tag & mask) != i)
        ERROR_internal(ERROR_line, "Mismatched hash value %d instead of %d for tag %u",
                       (int)(tag & mask), i, tag);
      OM_object_s* list = entry_list(e);
      if (list == nullptr)
        ERROR_internal(ERROR_line, "tag %u is in BPM but has no internal data structures", tag);
      check_chain(list, bp_next,
                  "loop in backpointer list chain: elements &%p and &%p have the same successor");
      seen.add(tag, list);
    }
  }
  Seen::Row* rows = seen.rows;
  const int n = seen.count;
  // Sorting brings equal tags next to each other, so one pass over neighbours finds duplicates
  // without comparing every pair.
  std::sort(rows, rows + n, [](const Seen::Row& x, const Seen::Row& y) { return x.tag < y.tag; });
  for (int k = 1; k < n; ++k)
    if (rows[k].tag == rows[k - 1].tag)
      ERROR_internal(ERROR_line, "tag %u has two entries in hash table", rows[k].tag);
  // The same rows sorted again by the address of the list head: two entries with the same first
  // record would share, and later delete, the same records.
  std::sort(rows, rows + n, [](const Seen::Row& x, const Seen::Row& y) {
    return (uintptr_t)x.list < (uintptr_t)y.list;
  });
  for (int k = 1; k < n; ++k)
    if (rows[k].list == rows[k - 1].list)
      ERROR_internal(ERROR_line, "tag %u and tag %u sharing internal BPM data", rows[k - 1].tag,
                     rows[k].tag);
  if (n != entry_count())
    ERROR_internal(ERROR_line,
                   "Error in BPM statistics: BPM currently stores information for %d pointers, "
                   "not %d",
                   n, entry_count());
}

// ---- Watch list ----

void BPM_watch_object(OM_object_s* object, int flags) {
  State& s = live();
  for (Watch* w = s.watches; w != nullptr; w = w->next) {
    if (w->object == object) {
      w->flags = flags;
      return;
    }
  }
  auto* w = (Watch*)SM_alloc_persistent(sizeof(Watch));
  *w = Watch{object, flags, s.watches};
  s.watches = w;
  // Before a start nothing else has taken the hold, and live() needs it to notice that the storage
  // of the watch has gone.
  if (!s.running) hold.take();
}

// Walks the links and not the watches, so the first watch needs no special case. An object without
// a watch is ignored.
void BPM_unwatch_object(OM_object_s* object) {
  for (Watch** at = &live().watches; *at != nullptr; at = &(*at)->next) {
    if ((*at)->object == object) {
      Watch* w = *at;
      *at = w->next;
      SM_free(w);
      return;
    }
  }
}

// Gives two parallel arrays, newest watch first, which pass to the caller; they are copies, so
// later changes to the watches do not show in them. With no watches the count is 0 and both arrays
// are null.
void BPM_list_watched_objects(int* count_out, OM_object_s*** objects_out, int** flags_out) {
  int n = 0;
  for (const Watch* w = live().watches; w != nullptr; w = w->next) ++n;
  *count_out = n;
  *objects_out = nullptr;
  *flags_out = nullptr;
  if (n == 0) return;
  auto** objects = (OM_object_s**)SM_alloc(sizeof(OM_object_s*) * (size_t)n);
  auto* flags = (int*)SM_alloc(sizeof(int) * (size_t)n);
  int i = 0;
  // Safe to read state directly, as live() was called for the count above.
  for (const Watch* w = state.watches; w != nullptr; w = w->next, ++i) {
    objects[i] = w->object;
    flags[i] = w->flags;
  }
  *objects_out = objects;
  *flags_out = flags;
}

// ---- Classes ----

int BPM_ask_backpointer_class(void) { return live().backpointer_class; }

// True for entries and records; the module root is not included. Any other non-null pointer must
// still lead to an object, since its class is read from it.
bool BPM__is_bpm_object(const void* object) {
  if (object == nullptr || !live().running) return false;
  const int isa = ((const OM_object_s*)object)->isa;
  return isa == state.entry_class || isa == state.backpointer_class;
}

// Null when the module is not running, so a caller must test the result.
OM_object_s* BPM__ask_module_root(void) { return root(); }
