// The save audit trail: trails and entries are meta subobjects whose fields are reached through
// their attributes' offsets; every write is logged first, so an undo removes what was added,
// purged or sorted.

#include "kelp/om/refs/om_save_audit.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "kelp/clock/clock.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_access.h"
#include "kelp/om/access/om_pointer_private.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/heap/om_delete.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/sets/om_set_private.h"
#include "kelp/rand/rand.h"
#include "kelp/sm/sm.h"

namespace {

using Obj = OM_object_s*;

void log(const void* object) { OM__log_if_unlogged((OM_object_s*)object); }

// The offset is asked for on each access, so no field position is fixed in this code. The class
// must be the object's own, or the address lands in some other field.
char* at(const void* object, int class_id, int attribute_id) {
  return (char*)object + OM_ask_attribute_offset(class_id, attribute_id);
}

template <typename T>
T get(const void* object, int class_id, int attribute_id) {
  // The bytes are copied, so T must have the width of the stored field. That is why callers name
  // int16_t or int32_t and widen the result afterwards.
  T value;
  std::memcpy(&value, at(object, class_id, attribute_id), sizeof value);
  return value;
}

template <typename T>
void put(void* object, int class_id, int attribute_id, T value) {
  // Logging comes before the write, because undo needs the value as it was.
  log(object);
  std::memcpy(at(object, class_id, attribute_id), &value, sizeof value);
}

// Pointers go through the store rule, which keeps each owned subobject's owner link.
void put_pointer(void* object, int class_id, int attribute_id, void* value) {
  OM__store_pointer((OM_object_s*)object, OM_ask_attribute_offset(class_id, attribute_id),
                    OM_ask_attribute_p(class_id, attribute_id), value, false);
}

// Shared strings: the text's one string from the world's table, its count raised for this
// field and the old one's dropped.
void put_string(void* object, int class_id, int attribute_id, const char* text) {
  OM_string_s* old = get<OM_string_s*>(object, class_id, attribute_id);
  OM_string_s* string = OM__intern_string(text);
  // When the field already holds this string, nothing is logged or counted.
  if (string == old) return;
  if (string != nullptr) {
    log(string);
    // The new string is counted before the old one is released further down, so the field never
    // points to a string that it holds no count on.
    ++string->reference_count;
  }
  put(object, class_id, attribute_id, string);
  OM__release_string(old);
}

const char* string_of(const void* object, int class_id, int attribute_id) {
  const auto* s = get<const OM_string_s*>(object, class_id, attribute_id);
  return s != nullptr ? s->values : nullptr;
}

// ---- The two classes' fields ----

int trail_c() { return OM_save_audit_trail_c; }
int entry_c() { return OM_save_audit_trail_entry_c; }

Obj next_of(Obj trail) { return get<Obj>(trail, trail_c(), ATT_next); }
Obj saves_of(Obj trail) { return get<Obj>(trail, trail_c(), ATT_saves); }
const char* program_of(Obj trail) { return string_of(trail, trail_c(), ATT_program_version); }
Obj previous_of(Obj entry) { return get<Obj>(entry, entry_c(), ATT_previous_save); }
const char* user_of(Obj entry) { return string_of(entry, entry_c(), ATT_user); }
int time_of(Obj entry) { return get<int32_t>(entry, entry_c(), ATT_save_time); }
int cookie_of(Obj entry) { return get<int32_t>(entry, entry_c(), ATT_magic_cookie); }
int max_id_of(Obj entry) { return get<int32_t>(entry, entry_c(), ATT_max_object_id); }
int version_of(Obj entry) { return get<int16_t>(entry, entry_c(), ATT_version); }
int machine_of(Obj entry) { return get<int16_t>(entry, entry_c(), ATT_machine); }
// Events are written with both values zero. A save's fresh cookie is never zero, so a save is
// still recognised when its time is zero.
bool is_save(Obj entry) { return time_of(entry) != 0 || cookie_of(entry) != 0; }

// The root keeps the next id to hand out, so a next id of 101 means the highest one used is 100.
int highest_id(const OM_root_object_s* root) { return (int)(root->next_object_id - 1); }

// ---- Sorted entries: an array of untyped pointers on the root ----

OM_untyped_pointer_vla_s* sorted_of(const OM_root_object_s* root) {
  return (OM_untyped_pointer_vla_s*)root->sorted_entries;
}
int sorted_length(const OM_root_object_s* root) {
  const OM_untyped_pointer_vla_s* v = sorted_of(root);
  return v != nullptr ? v->number_of_elements : 0;
}
void set_sorted_length(OM_root_object_s* root, int n) {
  OM_set_array_length(root, ATT_sorted_entries, n, 0, nullptr);
}
void set_sorted(OM_root_object_s* root, int i, Obj entry) {
  OM_untyped_pointer_vla_s* v = sorted_of(root);
  // The array is an object apart from the root, so it is logged itself. The index is not checked
  // here: callers set the length first.
  log(v);
  v->values[i] = entry;
}

// ---- Cookies ----

int fresh_cookie() {
  // Seeded once per process from the clock, so two programs saving the same file draw apart.
  static bool seeded = false;
  if (!seeded) {
    RAND_srand48(CLOCK_gmt());
    seeded = true;
  }
  // Zero is drawn again because a zero cookie is part of what marks an event.
  long cookie = 0;
  while (cookie == 0) cookie = RAND_lrand48();
  return (int)cookie;
}

// ---- Making entries ----

// The user text stored last in the trail (walking its entries newest first), or null when no
// entry of the trail stores one.
const char* stored_user(Obj trail) {
  for (Obj e = saves_of(trail); e != nullptr; e = previous_of(e))
    if (user_of(e) != nullptr) return user_of(e);
  return nullptr;
}

// A new entry at the head of the trail. A null user stores none.
Obj make_entry(OM_root_object_s* root, Obj trail, int save_time, int cookie, const char* user) {
  Obj entry = OM_create_object(entry_c());
  put<int32_t>(entry, entry_c(), ATT_save_time, save_time);
  put<int32_t>(entry, entry_c(), ATT_magic_cookie, cookie);
  put<int32_t>(entry, entry_c(), ATT_max_object_id, highest_id(root));
  put<int16_t>(entry, entry_c(), ATT_version, root->version);
  put<int16_t>(entry, entry_c(), ATT_machine, (int16_t)MACH_ask_local_machine());
  if (user != nullptr) {
    // A user is stored on the trail's first entry, and later only when it differs from the last
    // one stored. Entries by ann, ann and bob store "ann", nothing and "bob"; readers find a
    // missing user by walking to older entries.
    bool store = saves_of(trail) == nullptr;
    if (!store) {
      const char* last = stored_user(trail);
      store = last != nullptr && std::strcmp(last, user) != 0;
    }
    if (store) put_string(entry, entry_c(), ATT_user, user);
  }
  // Read before the trail's pointer is cleared, or the older entries could no longer be reached.
  Obj previous = saves_of(trail);
  // The older entry changes owner: it is let go before its new owner takes it.
  put_pointer(trail, trail_c(), ATT_saves, nullptr);
  put_pointer(entry, entry_c(), ATT_previous_save, previous);
  put_pointer(trail, trail_c(), ATT_saves, entry);
  return entry;
}

// The caller must already have detached next from its former owner, because the new trail takes it
// over here.
Obj make_trail(const char* program_version, Obj next) {
  Obj trail = OM_create_object(trail_c());
  put_string(trail, trail_c(), ATT_program_version, program_version);
  put_pointer(trail, trail_c(), ATT_next, next);
  return trail;
}

void set_newest_trail(OM_root_object_s* root, Obj trail) {
  put_pointer(root, OM_root_object_c, ATT_save_audit, trail);
}

// Entries go into the newest trail while its program text matches; otherwise a new trail is put in
// front. If that matching trail's newest entry already has the root's version and highest id,
// nothing is added, be it a save or an event.
void add_entry(OM_root_object_s* root, const char* program_version, bool save) {
  if (root == nullptr) ERROR_internal(ERROR_line, "No root object to add a save entry to");
  Obj trail = root->save_audit;
  if (trail != nullptr && program_of(trail) != nullptr &&
      std::strcmp(program_of(trail), program_version) == 0) {
    Obj newest = saves_of(trail);
    if (newest != nullptr && version_of(newest) == root->version &&
        max_id_of(newest) == highest_id(root))
      return;
  } else {
    Obj older = trail;
    // The root lets go of the old trail first, so that the new trail can become its owner.
    set_newest_trail(root, nullptr);
    trail = make_trail(program_version, older);
    set_newest_trail(root, trail);
  }
  Obj entry = make_entry(root, trail, save ? CLOCK_gmt() : 0, save ? fresh_cookie() : 0,
                         MACH_ask_username());
  if (save) {
    // Saves are appended, which keeps the array oldest first. Events are not entered in it.
    const int n = sorted_length(root);
    set_sorted_length(root, n + 1);
    set_sorted(root, n, entry);
  }
}

void set_root_version(OM_root_object_s* root, int version) {
  log(root);
  root->version = (int16_t)version;
}

}  // namespace

void OM_add_save_audit_entry(OM_root_object_s* root) {
  const char* program = MACH_ask_program_name();
  add_entry(root, program != nullptr ? program : "", true);
}

void OM_add_save_audit_entry_event(OM_root_object_s* root, const char* text) {
  add_entry(root, text != nullptr ? text : "", false);
}

// Steps to the next older entry, crossing into the next trail when this one is used up. The trail
// passed must be the one holding the entry. Only one trail is crossed, so an empty older trail
// gives null.
OM_object_s* OM__ask_previous_save_entry(OM_object_s* entry, OM_object_s* trail) {
  Obj previous = previous_of(entry);
  if (previous != nullptr) return previous;
  Obj older = trail != nullptr ? next_of(trail) : nullptr;
  return older != nullptr ? saves_of(older) : nullptr;
}

// Drops the newest entry when its highest object id equals that of the entry before it, even
// across trails. With ids 120 and 120 the newest goes; with 121 and 120 nothing changes. Versions
// are not compared.
void OM_purge_duplicate_save_audit(OM_root_object_s* root) {
  Obj trail = root->save_audit;
  if (trail == nullptr) return;
  Obj newest = saves_of(trail);
  if (newest == nullptr) return;
  Obj previous = OM__ask_previous_save_entry(newest, trail);
  if (previous == nullptr || max_id_of(newest) != max_id_of(previous)) return;
  Obj older_entry = previous_of(newest);
  // The older entries are cut from the newest one before the trail takes them over, so they have
  // one owner at a time and are no longer attached when the newest is deleted.
  put_pointer(newest, entry_c(), ATT_previous_save, nullptr);
  put_pointer(trail, trail_c(), ATT_saves, older_entry);
  // The purged entry leaves sorted_entries wherever it is (at the end, for a save); an event,
  // which was never there, takes no other entry with it.
  const int n = sorted_length(root);
  for (int i = n - 1; i >= 0; --i) {
    if (sorted_of(root)->values[i] != newest) continue;
    // Later entries move down one place before the array is cut: removing b from a, b, c gives a,
    // c, c and then a, c.
    for (int j = i; j + 1 < n; ++j) set_sorted(root, j, (Obj)sorted_of(root)->values[j + 1]);
    set_sorted_length(root, n - 1);
    break;
  }
  OM_delete_object(newest);
  // A trail that lost its last entry goes too. Its next link is cleared first, so the older trails
  // pass to the root and are not attached to the deleted one.
  if (saves_of(trail) == nullptr) {
    Obj older = next_of(trail);
    put_pointer(trail, trail_c(), ATT_next, nullptr);
    set_newest_trail(root, older);
    OM_delete_object(trail);
  }
  Obj first = root->save_audit;
  Obj entry = first != nullptr ? saves_of(first) : nullptr;
  // The root's version goes back to that of the entry now in front, or to 0 when there is none.
  set_root_version(root, entry != nullptr ? version_of(entry) : 0);
}

// Visits entries newest trail first and newest entry first, and stops with true as soon as fn
// returns true. The links are read after fn returns, so fn must not delete the entry or trail it
// is being shown.
bool OM_for_all_save_audit_entries(OM_root_object_s* root, OM_save_audit_fn_t fn, void* data) {
  for (Obj trail = root->save_audit; trail != nullptr; trail = next_of(trail)) {
    const char* program = program_of(trail);
    for (Obj e = saves_of(trail); e != nullptr; e = previous_of(e)) {
      const char* user = nullptr;
      // An entry without a user takes it from the nearest older entry in the same trail that
      // stores one.
      for (Obj u = e; u != nullptr && user == nullptr; u = previous_of(u)) user = user_of(u);
      if (fn(program != nullptr ? program : "", user != nullptr ? user : "Unknown User",
             time_of(e), version_of(e), (unsigned)max_id_of(e), machine_of(e), data))
        return true;
    }
  }
  return false;
}

// Builds new trails and entries in order of time, then swaps them for the old ones. The old ones
// must live until the loop ends, since the pairs and previous_user point into them.
void OM__sort_save_audit_trails(OM_root_object_s* root) {
  struct Pair {
    Obj trail, entry;
  };
  std::vector<Pair> pairs;
  for (Obj trail = root->save_audit; trail != nullptr; trail = next_of(trail))
    for (Obj e = saves_of(trail); e != nullptr; e = previous_of(e)) pairs.push_back({trail, e});
  // Times come from files: compared, never subtracted, and equal times keep trail order.
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    return time_of(a.entry) < time_of(b.entry);
  });
  // The array gets its final length before the loop, which fills it by index, oldest first.
  set_sorted_length(root, (int)pairs.size());
  Obj current = nullptr;
  Obj previous_trail = nullptr;
  const char* previous_user = nullptr;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const Pair& p = pairs[i];
    // A new trail starts whenever neighbours in time come from different trails. Times 1 and 3
    // from trail A with 2 from trail B give three trails: A, B, A. Each new one goes in front, so
    // the latest ends up at the head.
    const bool new_trail = current == nullptr || p.trail != previous_trail;
    if (new_trail) current = make_trail(program_of(p.trail), current);
    const char* own = user_of(p.entry) != nullptr ? user_of(p.entry) : "";
    const char* passed =
        new_trail || previous_user == nullptr || std::strcmp(own, previous_user) != 0 ? own
                                                                                      : nullptr;
    // The copies get cookie 0, so is_save can tell them only by their time.
    Obj entry = make_entry(root, current, time_of(p.entry), 0, passed);
    // make_entry stamped the root's present version and the local machine, so the source entry's
    // own values are put back.
    put<int16_t>(entry, entry_c(), ATT_version, (int16_t)version_of(p.entry));
    put<int16_t>(entry, entry_c(), ATT_machine, (int16_t)machine_of(p.entry));
    set_sorted(root, (int)i, entry);
    previous_trail = p.trail;
    previous_user = own;
  }
  Obj old = root->save_audit;
  // The root lets go of the old chain before it takes the new one, and the old chain is deleted
  // only once nothing here needs it.
  set_newest_trail(root, nullptr);
  if (current != nullptr) set_newest_trail(root, current);
  if (old != nullptr) OM_delete_object(old);
}

// Counts the saves, then fills the array from its end, because the walk meets the newest first.
// Three saves land at 2, 1 and 0. Both walks must use the same test, or the index would miss 0 at
// the end.
void OM__rebuild_sorted_save_entries(OM_root_object_s* root) {
  int n = 0;
  for (Obj trail = root->save_audit; trail != nullptr; trail = next_of(trail))
    for (Obj e = saves_of(trail); e != nullptr; e = previous_of(e)) n += is_save(e) ? 1 : 0;
  set_sorted_length(root, n);
  int i = n;
  for (Obj trail = root->save_audit; trail != nullptr; trail = next_of(trail))
    for (Obj e = saves_of(trail); e != nullptr; e = previous_of(e))
      if (is_save(e)) set_sorted(root, --i, e);
}

// Passes over events, which may lie in front of the newest save. Without any save it returns null
// if quiet and raises an error otherwise.
OM_object_s* OM__ask_newest_save_entry(OM_root_object_s* root, bool quiet) {
  for (Obj trail = root->save_audit; trail != nullptr; trail = next_of(trail))
    for (Obj e = saves_of(trail); e != nullptr; e = previous_of(e))
      if (is_save(e)) return e;
  if (quiet) return nullptr;
  ERROR_internal(ERROR_line, "Could not find save entry for root object &%p", (void*)root);
}

// Refreshes the time and highest id of the newest save, which must exist. The version is only
// compared, so after a change of the root's version OM__update_save_entry_version has to run
// first.
void OM__stamp_save_entry(OM_root_object_s* root) {
  Obj entry = OM__ask_newest_save_entry(root, false);
  put<int32_t>(entry, entry_c(), ATT_save_time, CLOCK_gmt());
  put<int32_t>(entry, entry_c(), ATT_max_object_id, highest_id(root));
  if (version_of(entry) != root->version)
    ERROR_internal(ERROR_line, "Entry version %d != root_object->version %d for root_object &%p",
                   version_of(entry), (int)root->version, (void*)root);
}

void OM__update_save_entry_version(OM_root_object_s* root) {
  Obj entry = OM__ask_newest_save_entry(root, false);
  put<int16_t>(entry, entry_c(), ATT_version, root->version);
}

// Unlike the two functions above, this one accepts a root without a save and then does nothing.
void OM__update_save_entry_max_object_id(OM_root_object_s* root) {
  Obj entry = OM__ask_newest_save_entry(root, true);
  if (entry != nullptr) put<int32_t>(entry, entry_c(), ATT_max_object_id, highest_id(root));
}

// Accepts exactly one trail with one entry and raises an error for anything else. All the checks
// come before the first change, so a refused trail is left as it was.
void OM__clear_save_audit(OM_root_object_s* root) {
  Obj trail = root->save_audit;
  if (trail == nullptr)
    ERROR_internal(ERROR_line, "Audit trail of root object &%p is NULL", (void*)root);
  Obj entry = saves_of(trail);
  // An empty trail is a damage of its own, not one of too many entries.
  if (entry == nullptr)
    ERROR_internal(ERROR_line, "Audit trail of root object &%p has no entry", (void*)root);
  if (previous_of(entry) != nullptr || next_of(trail) != nullptr)
    ERROR_internal(ERROR_line, "Audit trail of root object &%p has more than one entry",
                   (void*)root);
  set_newest_trail(root, nullptr);
  OM_delete_object(trail);
  // The array is emptied as well, or it would keep a pointer to the deleted entry.
  set_sorted_length(root, 0);
}
