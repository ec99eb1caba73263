// Leak tracking: for chosen classes, a resource-tracking pool in which every live instance is
// registered with the place it was created; and the class guard of API boundaries that prints
// the object it refuses.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/check/om_print.h"
#include "kelp/om/check/om_print_private.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/heap/om_leak_track_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/maps/om_init.h"
#include "kelp/om/methods/om_methodic.h"
#include "kelp/om/methods/om_methodic_private.h"
#include "kelp/om/om.h"
#include "kelp/rsrctrk/rsrctrk.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/undo/undo.h"

namespace {

constexpr int kTraceDepth = 30;
// Shared by the three refusals of OM_check_object_class: null, not a valid object, wrong class.
constexpr int kCodeBadObject = 580014;

// Indexed by class id; saved for system undo with its size, so that tracking set up after a
// markpoint goes with its undo. Persistent storage of one storage-manager run.
RSRCTRK_pool_struct_s** pools = nullptr;
// Length of the table, so the ids it covers run from 0 to n_pools - 1. It changes together with
// the pointer and is 0 while the pointer is null.
int n_pools = 0;

// Names of classes asked to be tracked before they exist.
struct Deferred {
  // The name lies in the same block, directly after this link, so one free releases both.
  Deferred* next;
  char name[];
};
Deferred* deferred = nullptr;
// Taken whenever a static here starts pointing into storage of the current run; once it has
// lapsed, those pointers must not be followed.
SM__Hold hold;

// Every table made in this run but the current one: an undo may bring any of them back, so
// they are all freed at the shutdown, not before.
std::vector<void*>& retired_tables() {
  static std::vector<void*> tables;
  return tables;
}

// Called first by the entry points that use the table or the deferred list. When the run that
// owned the storage has ended, the pointers are only dropped, not freed, because their storage
// went with that run.
void forget_ended_run() {
  if (!hold.lapsed()) return;
  pools = nullptr;
  n_pools = 0;
  deferred = nullptr;
  retired_tables().clear();
  hold.drop();
}


const char* name_of_class(const OM_class_s* klass) { return OM__class_name(klass); }

// Null means not tracked. That covers a null class, a class without the flag, an id outside the
// table and an empty entry, so callers can pass the result of a class lookup unchecked.
RSRCTRK_pool_struct_s* pool_of(const OM_class_s* klass) {
  if (klass == nullptr || (klass->state & OM_class_leak_tracked) == 0) return nullptr;
  return klass->id >= 0 && klass->id < n_pools ? pools[klass->id] : nullptr;
}

// A growth undone gives its table back: the table before it is current again, and no undo can
// want this one.
void undo_growth(void* table) {
  std::vector<void*>& retired = retired_tables();
  // The table can be on the list if a later growth, itself undone since, had retired it. Leaving
  // it there would free it a second time at the shutdown.
  retired.erase(std::remove(retired.begin(), retired.end(), table), retired.end());
  SM_free(table);
}

// Makes room for class_id. The new size is the largest of the class count, twice the old size and
// class_id + 1. With an empty table, 10 classes and id 10, wanted is 10, which covers ids 0 to 9
// only, so the size becomes 11.
void grow_table(int class_id) {
  const int wanted = std::max(OM_ask_number_of_classes(), 2 * n_pools);
  const int size = std::max(wanted, class_id + 1);
  // Zeroed, so the entries beyond the copied ones read as classes without a pool.
  auto* grown = (RSRCTRK_pool_struct_s**)SM_calloc_persistent((size_t)size, sizeof(void*));
  if (grown == nullptr)
    ERROR_raise(ERROR_line, OM__code_out_of_space, "No memory to track class %d", class_id);
  if (n_pools > 0) std::memcpy(grown, pools, sizeof(void*) * (size_t)n_pools);
  hold.take();
  // A table that an undone growth made current again is on the list already: listed twice, it
  // would be freed twice at the shutdown.
  std::vector<void*>& retired = retired_tables();
  if (pools != nullptr && std::find(retired.begin(), retired.end(), pools) == retired.end()) {
    try {
      // The old table has to outlive the growth, since undo records may hold addresses of entries
      // inside it. This step can fail, so it comes before the current pointer and size change; on
      // failure only the new table has to be given back.
      retired.push_back(pools);
    } catch (const std::bad_alloc&) {
      SM_free(grown);
      ERROR_raise(ERROR_line, OM__code_out_of_space, "No memory to track class %d", class_id);
    }
  }
  UNDO_save_bytes(&n_pools, (int)sizeof n_pools);
  UNDO_save_bytes((void*)&pools, (int)sizeof pools);
  pools = grown;
  n_pools = size;
  UNDO_set_handler(grown, undo_growth, nullptr);
}

// The class record is logged before its flag changes, so that an undo brings the old flag back
// along with the table entry.
void set_state(OM_class_s* klass, bool tracked) {
  OM__log_if_unlogged((OM_object_s*)klass);
  if (tracked)
    klass->state |= OM_class_leak_tracked;
  else
    klass->state &= ~OM_class_leak_tracked;
}

// Does nothing if the class has both the flag and a pool. A flag without a pool still gets one
// here, while a pool without the flag is an internal error.
void start_tracking(OM_class_s* klass) {
  if ((klass->state & OM_class_leak_tracked) != 0 && pool_of(klass) != nullptr) return;
  if (klass->id >= n_pools) grow_table(klass->id);
  if (pools[klass->id] != nullptr)
    ERROR_internal(ERROR_line, "class %s already has non-NULL RSRCTRK pool", name_of_class(klass));
  // The entry's address is taken after any growth, so that the undo record refers to the table now
  // in use.
  UNDO_save_bytes(&pools[klass->id], (int)sizeof(void*));
  pools[klass->id] = RSRCTRK_create_pool(name_of_class(klass), true, kTraceDepth);
  set_state(klass, true);
}

void free_deferred(void* cell) { SM_free(cell); }

void start_tracking_logged(OM_class_s* klass, const char* name) {
  start_tracking(klass);
  ERROR_lprintf("Tracking objects of class %s\n", name);
}

// Tracks the class of the name, or puts the name on the deferred list.
void track_or_defer(const char* name) {
  const int class_id = OM_lookup_class(name);
  OM_class_s* klass = class_id > 0 ? OM__live_class(class_id) : nullptr;
  if (klass != nullptr) {
    start_tracking_logged(klass, name);
    return;
  }
  ERROR_lprintf("Deferring tracking class of %s until it exists\n", name);
  const size_t length = std::strlen(name);
  // Room for the link, the characters and the terminating zero: a name of 3 characters adds 4
  // bytes to the structure.
  auto* d = (Deferred*)SM_alloc_persistent(sizeof(Deferred) + length + 1);
  if (d == nullptr) ERROR_raise(ERROR_line, OM__code_out_of_space, "No memory to track class %s", name);
  std::memcpy(d->name, name, length + 1);
  d->next = deferred;
  deferred = d;
  hold.take();
}

// The caller frees the result with SM_free. Only a methodic object whose method descriptor is set
// is asked for its own name; any other gets its class name and address.
char* debug_object_name(const OM_object_s* o) {
  if (OM_methodic_object_c > 0 && OM_is_subclass(o->isa, OM_methodic_object_c) &&
      ((const OM_methodic_object_s*)o)->om_method_descriptor != nullptr)
    return OM_ask_debug_object_name((void*)o);
  return SM_sprintf("<%s> &%p", OM__class_name(OM__live_class(o->isa)), (const void*)o);
}

}  // namespace

void OM_track_class(int class_id) {
  forget_ended_run();
  start_tracking(OM__ask_class(class_id));
}

void OM_track_class_by_name(const char* name) {
  forget_ended_run();
  if (name == nullptr) ERROR_internal(ERROR_line, "OM_track_class needs a class name");
  track_or_defer(name);
}

// A class that is not tracked is left as it is, without an error.
void OM_untrack_class(int class_id) {
  forget_ended_run();
  OM_class_s* klass = OM__ask_class(class_id);
  RSRCTRK_pool_struct_s* pool = pool_of(klass);
  if (pool == nullptr) return;
  RSRCTRK_delete_pool(pool);
  UNDO_save_bytes(&pools[class_id], (int)sizeof(void*));
  pools[class_id] = nullptr;
  set_state(klass, false);
}

void OM__track_deferred_class(OM_class_s* klass) {
  forget_ended_run();
  const char* name = OM__class_name(klass);
  // Walks the links rather than the cells, so the head and later cells are unlinked alike. In a
  // list a, b, c with b matching, at is the address of a's link, which then receives c.
  for (Deferred** at = &deferred; *at != nullptr; at = &(*at)->next) {
    if (std::strcmp((*at)->name, name) != 0) continue;
    // The name stays asked for until the tracking has started, and comes back with an undo of
    // the layout that started it: it was asked for before.
    start_tracking_logged(klass, name);
    Deferred* found = *at;
    UNDO_save_bytes(at, (int)sizeof *at);
    *at = found->next;
    // The cell is not freed at once, because the link just saved points to it and an undo would
    // put it back on the list.
    UNDO_set_delayed_call(found, free_deferred, nullptr);
    return;
  }
}

// Only the sign of delta counts: above zero registers the object, anything else releases it.
void OM__track_object(OM_object_s* object, const OM_class_s* klass, int delta) {
  forget_ended_run();
  if (MACH__checking_level > 0 && klass->id >= n_pools)
    ERROR_assertion_failed(ERROR_line, "classp->id < n_rsrctrk_pools");
  RSRCTRK_pool_struct_s* pool = pool_of(klass);
  if (pool == nullptr) return;
  if (delta > 0)
    RSRCTRK_alloc_resource(pool, object);
  else
    RSRCTRK_free_resource(pool, object);
}

namespace {
// Reads the class id from the object's header, so a new object needs its header set before this
// call, and a freed one must still have it intact. Testing the flag here spares untracked classes
// the further call.
void track_if_tracked(OM_object_s* object, int delta) {
  if (MACH__checking_level <= 0) return;
  const OM_class_s* klass = OM__live_class(object->isa);
  if (klass != nullptr && (klass->state & OM_class_leak_tracked) != 0)
    OM__track_object(object, klass, delta);
}
}  // namespace

void OM__track_new_object(OM_object_s* object) { track_if_tracked(object, 1); }

void OM__untrack_freed_object(OM_object_s* object) { track_if_tracked(object, -1); }

// False means the class has no pool and nothing was printed. True can also come with an empty
// line, when the pool gives no text for the object.
bool OM__print_creation_site_to(void* destination, OM_print_fn_t print, const OM_object_s* object) {
  forget_ended_run();
  RSRCTRK_pool_struct_s* pool = pool_of(OM__live_class(object->isa));
  if (pool == nullptr) return false;
  char* text = nullptr;
  RSRCTRK_ask_creation_site(pool, object, &text);
  print(destination, "%s\n", text != nullptr ? text : "");
  if (text != nullptr) SM_free(text);
  return true;
}

void OM_print_live_objects(void* stream, OM_print_fn_t print, int class_id) {
  forget_ended_run();
  const OM_class_s* klass = OM__ask_class(class_id);
  RSRCTRK_pool_struct_s* pool = pool_of(klass);
  const char* name = name_of_class(klass);
  if (pool == nullptr) {
    print(stream, "Class %s is not being tracked for leaks\n", name);
    return;
  }
  // The callback captures nothing, so what it needs travels through its data pointer. The count n
  // serves twice: the heading is printed before the first object only, and a final 0 selects the
  // message that none are known.
  struct Walk {
    void* stream;
    OM_print_fn_t print;
    const char* name;
    int n;
  } walk{stream, print, name, 0};
  RSRCTRK_for_all_live_resources(
      pool,
      [](RSRCTRK_pool_struct_s* p, const void* address, void* data) {
        auto& w = *(Walk*)data;
        if (w.n++ == 0) {
          w.print(w.stream, "Live objects of class %s were allocated at:\n", w.name);
          w.print(w.stream, "-------------------------------------------\n");
        }
        w.print(w.stream, "Object &%p\n", address);
        w.print(w.stream, "================\n");
        char* text = nullptr;
        RSRCTRK_ask_creation_site(p, address, &text);
        w.print(w.stream, "%s\n", text != nullptr ? text : "");
        if (text != nullptr) SM_free(text);
      },
      &walk);
  if (walk.n == 0) print(stream, "No live objects of class %s known about.\n", name);
}

void OM_print_creation_site(void* object) {
  forget_ended_run();
  const auto* o = (const OM_object_s*)object;
  const OM_class_s* klass = OM__ask_class(o->isa);
  if (pool_of(klass) == nullptr) {
    ERROR_lprintf("Class %s not set up to allow printing of creation site\n",
                  name_of_class(klass));
    ERROR_lprintf("Use the OM_LEAK_CHECKING environment variable to activate the class\n");
    return;
  }
  char* name = debug_object_name(o);
  ERROR_lprintf("Object %s allocated at:\n", name);
  SM_free(name);
  FILE* log = ERROR_ask_system_log_stream();
  OM__print_creation_site_to(log != nullptr ? log : stderr, OM__print_to_stream, o);
}

// The class must match exactly; an instance of a subclass is refused too. The null and validity
// checks come first because the next test reads the object's header.
void OM_check_object_class(void* object, int class_id) {
  if (object == nullptr) ERROR_severe(ERROR_line, kCodeBadObject, "NULL object");
  if (!OM_valid_pointer(object))
    ERROR_severe(ERROR_line, kCodeBadObject, "&%p is not a valid OM object", object);
  if (((const OM_object_s*)object)->isa == class_id) return;
  // The object is printed before the error is raised, and once more to the system log if there is
  // one.
  OM_print_object(object);
  FILE* log = ERROR_ask_system_log_stream();
  if (log != nullptr) OM_custom_print_object(log, OM__print_to_stream, object);
  ERROR_severe(ERROR_line, kCodeBadObject, "That (&%p) is not an object of class %s",
               object, OM_ask_class_name(class_id));
}

// Deletes the pools while the table that lists them still exists, then frees the tables and the
// deferred names. Walking the current table is enough for the pools, since each growth copies the
// earlier entries into it.
void OM__free_leak_tracking(void) {
  forget_ended_run();
  for (int i = 0; i < n_pools; ++i)
    if (pools[i] != nullptr) RSRCTRK_delete_pool(pools[i]);
  std::vector<void*>& retired = retired_tables();
  // After an undone growth the current table may already be on the list, and the loop below then
  // frees it.
  if (pools != nullptr && std::find(retired.begin(), retired.end(), pools) == retired.end())
    SM_free(pools);
  for (void* t : retired) SM_free(t);
  retired.clear();
  pools = nullptr;
  n_pools = 0;
  while (deferred != nullptr) {
    Deferred* next = deferred->next;
    SM_free(deferred);
    deferred = next;
  }
  hold.drop();
}
