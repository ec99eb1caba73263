// Undo contexts, the markpoint ring, roll back, forgetting and the markpoint limit.
//
// The ring of a context is kept consistent before any code that can raise is run (a record's
// function or remover, the error routine or handler, the database routine): records about to
// run are first detached from their slot, and a slot that a roll back or a flush empties is
// settled before the next one is touched. An escape, which the catch pattern throws on, then
// leaves a ring that later calls can use, and the backing scope clears the flag.

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/undo/undo_private.h"

UNDO__module_s UNDO__module;

namespace {

UNDO__module_s& m = UNDO__module;

const char* const anonymous = "<anon>";

// The current context when it is in use, else null.
UNDO_context_s* active() {
  UNDO_context_s* c = m.current_context;
  // A limit of -1 marks a retired context, and UNDO_forget_context can retire the one that is
  // still current. A limit of 0 is in use, though it sets no markpoints.
  return c != nullptr && c->markpoint_limit >= 0 ? c : nullptr;
}

bool is_absolute(const UNDO_record_s* r) {
  return r->kind == UNDO_record_absolute_handler || r->kind == UNDO_record_absolute_checker;
}

// The slot of a live markpoint, or null.
UNDO_markpoint_s* find_live(const UNDO_context_s* c, int id) {
  // Free slots carry the id -1, so an id below 1 is refused here; otherwise a search for -1 would
  // find a free slot.
  if (c->latest == nullptr || id < 1) return nullptr;
  UNDO_markpoint_s* s = c->latest;
  do {
    if (s->id == id) return s;
    s = s->older;
  } while (s != c->latest);
  return nullptr;
}

// Takes a slot out of the ring; the latest moves to its older neighbour.
void unlink_slot(UNDO_context_s* c, UNDO_markpoint_s* s) {
  if (s->older == s) {
    c->latest = nullptr;
  } else {
    s->newer->older = s->older;
    s->older->newer = s->newer;
    if (c->latest == s) c->latest = s->older;
  }
  s->older = s->newer = nullptr;
  c->slot_count--;
}

void free_slot(UNDO_markpoint_s* s) {
  UNDO__free(s->name);
  UNDO__free(s);
}

UNDO_record_s* detach_records(UNDO_markpoint_s* s) {
  UNDO_record_s* list = s->records;
  s->records = nullptr;
  return list;
}

// Puts a list (newest first) in front of a slot's records, so that it holds the newest.
void prepend(UNDO_markpoint_s* s, UNDO_record_s* list) {
  if (list == nullptr) return;
  // A list runs by next from newest to oldest. With 4, 3 in the list and 2, 1 in the slot, 3 is
  // linked to 2 and the slot then reads 4, 3, 2, 1.
  UNDO_record_s* tail = UNDO__list_tail(list);
  tail->next = s->records;
  if (s->records != nullptr) s->records->prev = tail;
  s->records = list;
}

char* copy_name(const char* name) {
  const size_t n = std::strlen(name) + 1;
  char* copy = static_cast<char*>(UNDO__alloc(n));
  if (copy != nullptr) std::memcpy(copy, name, n);
  return copy;
}

void init_context(UNDO_context_s* c) {
  std::memset(c, 0, sizeof *c);
  c->markpoint_limit = UNDO_DEFAULT_MARKPOINT_LIMIT;
}

void retire_context(UNDO_context_s* c) {
  std::memset(c, 0, sizeof *c);
  c->markpoint_limit = -1;
}

// Flushes every slot: the latest first, then from the oldest to the newest.
void flush_all_slots(UNDO_context_s* c) {
  UNDO_markpoint_s* first = c->latest;
  if (first == nullptr) return;
  // The records leave the slot before they run, so an escape cannot make them run twice; slots not
  // yet reached keep theirs.
  UNDO__flush_list(c, detach_records(first));
  for (UNDO_markpoint_s* s = first->newer; s != first; s = s->newer)
    UNDO__flush_list(c, detach_records(s));
}

// Database handlers that were never committed or cancelled go with their context.
void flush_pending_lists(UNDO_context_s* c) {
  UNDO_record_s* pending = c->pending_db_handlers;
  c->pending_db_handlers = nullptr;
  UNDO__flush_list(c, pending);
  UNDO_record_s* aborts = c->db_abort_handlers;
  c->db_abort_handlers = nullptr;
  UNDO__flush_list(c, aborts);
}

bool read_tracer_present() {
  // Linux gives the tracing process as TracerPid in this file, with 0 for none. Where the file
  // cannot be opened the answer is false.
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return false;
  char line[256];
  bool traced = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      traced = std::strtol(line + 10, nullptr, 10) != 0;
      break;
    }
  }
  std::fclose(f);
  return traced;
}

// Flushes a detached list; false when an error stopped it (the rest is abandoned).
bool flush_detached(UNDO_context_s* c, UNDO_record_s* list) {
  UNDO__Backing backing(c);
  // Works from the tail along prev, so the oldest record goes first: 3, 2, 1 is flushed as 1, 2,
  // 3.
  UNDO_record_s* r = UNDO__list_tail(list);
  UNDO_record_s* in_flight = nullptr;
  try {
    while (r != nullptr) {
      // The record is cut off before it runs, so list always holds exactly the records not yet run
      // and the error paths can abandon it as it stands. Taking the last record sets list to null.
      UNDO_record_s* newer = r->prev;
      if (newer != nullptr)
        newer->next = nullptr;
      else
        list = nullptr;
      r->prev = nullptr;
      in_flight = r;
      c->current_record = r;
      int answer = 0;
      // A flush makes changes final rather than undoing them, so only a delayed call has its
      // function run. The third argument is true where the record is about to be freed, here and
      // in undo_slot.
      const bool ok = UNDO__run_record(r, r->kind == UNDO_record_delayed_call, true, &answer);
      c->current_record = nullptr;
      in_flight = nullptr;
      UNDO__free(r);
      // An answer of 1 absorbs the error and the flush goes on with the next record.
      if (!ok && answer != 1) {
        UNDO__abandon_list(list);
        return false;
      }
      r = newer;
    }
  } catch (...) {
    UNDO__free(in_flight);
    UNDO__abandon_list(list);
    throw;
  }
  return true;
}

// The reason a markpoint cannot be rolled back to, or null.
const char* unusable_reason(const UNDO_context_s* c, int id) {
  // The order separates the cases: an id never handed out, one that could never exist, an empty
  // ring, and last an id that was valid but has been rolled back, forgotten or reused. The texts
  // are literals, which callers pass on as the reason and nobody may free.
  if (id > c->last_id) return "mark > markpoint_count";
  if (id < 1) return "mark < 1";
  if (c->latest == nullptr) return "undo context NULL";
  if (find_live(c, id) == nullptr) return "can not find roll_to mark";
  return nullptr;
}

// The check of a roll back. The out-arguments are null on entry.
int check_roll_back(UNDO_context_s* c, int id, void* (**function)(void), void** reason,
                    bool* needs_database) {
  *needs_database = false;
  if (const char* why = unusable_reason(c, id)) {
    *reason = const_cast<char*>(why);
    return UNDO_code_bad_markpoint;
  }
  bool database = false;
  {
    // The flag is set only while checkers run, so that they cannot start another roll back;
    // roll_back opens a scope of its own afterwards.
    UNDO__Backing backing(c);
    c->current_slot = nullptr;
    c->current_record = nullptr;
    c->target_id = id;
    UNDO_markpoint_s* s = c->latest;
    // Slots are visited from the latest down to the target. Free slots have id -1 and end the
    // walk; when the target is the oldest and no slot is free, the walk ends on coming round to
    // the latest: with ids 5, 4, 3 and target 3, the slot after 3 is 5 again.
    while (s->id >= id) {
      c->current_slot = s;
      for (UNDO_record_s* r = s->records; r != nullptr; r = r->next) {
        c->current_record = r;
        if (r->kind == UNDO_record_db_handler) {
          database = true;
        } else if ((r->kind == UNDO_record_checker || r->kind == UNDO_record_absolute_checker) &&
                   r->function != nullptr) {
          void* result = nullptr;
          int answer = 0;
          // The record stays in place, hence the false: this is a question, and a roll back may
          // not follow. An error answered with 1 counts as consent and the walk goes on.
          if (!UNDO__run_record(r, true, false, &answer, &result)) {
            if (answer == 1) continue;
            return UNDO_code_backing_failed;
          }
          if (result != nullptr) {
            *function = reinterpret_cast<void* (*)(void)>(r->function);
            *reason = result;
            return UNDO_code_checker_refused;
          }
        }
      }
      s = s->older;
      if (s == c->latest) break;
    }
  }
  if (database && c->database_routine == nullptr) {
    UNDO__report("want to undo a db handler, but no current_context->database_routine defined");
    return UNDO_code_no_database_routine;
  }
  *needs_database = database;
  return 0;
}

// Undoes one slot's records in place. A record that stays (in the kept slot) is kept in order
// in front of the records not yet undone, so the slot is whole whenever this returns or
// throws. False when an error was not absorbed; *failed is the failing record's function.
bool undo_slot(UNDO_context_s* c, UNDO_markpoint_s* s, bool kept, UNDO__fn_t* failed) {
  // In the kept slot absolute records stay. Once an error has been absorbed, though, the rest of
  // the slot is removed, absolute or not.
  bool remove_all = !kept;
  UNDO_record_s* stay_head = nullptr;
  UNDO_record_s* stay_tail = nullptr;
  UNDO_record_s* in_flight = nullptr;
  // Joins the staying records, which are newer, to those not yet undone. With records 5, 4, 3, 2,
  // 1 where 5 and 3 are absolute, an unabsorbed error at 2 leaves 5, 3, 1.
  auto settle = [&] {
    if (stay_tail == nullptr) return;
    stay_tail->next = s->records;
    if (s->records != nullptr) s->records->prev = stay_tail;
    s->records = stay_head;
  };
  try {
    while (UNDO_record_s* r = s->records) {
      // The record is out of the slot before its function runs, so an escape cannot leave it to be
      // undone a second time.
      s->records = r->next;
      if (r->next != nullptr) r->next->prev = nullptr;
      r->next = r->prev = nullptr;
      in_flight = r;
      c->current_record = r;
      const bool stays = !remove_all && is_absolute(r);
      // Only these kinds act here. Checkers have had their say in check_roll_back and database
      // handlers are left to the database routine, so those and delayed calls are taken off
      // without a call to their function.
      const bool run_function = r->kind == UNDO_record_handler ||
                                r->kind == UNDO_record_db_abort_handler ||
                                r->kind == UNDO_record_absolute_handler;
      int answer = 0;
      const bool ok = UNDO__run_record(r, run_function, !stays, &answer);
      c->current_record = nullptr;
      const UNDO__fn_t function = r->function;
      in_flight = nullptr;
      if (stays) {
        r->prev = stay_tail;
        if (stay_tail != nullptr)
          stay_tail->next = r;
        else
          stay_head = r;
        stay_tail = r;
      } else {
        UNDO__free(r);
      }
      if (!ok) {
        if (answer == 1) {
          remove_all = true;
          continue;
        }
        *failed = function;
        settle();
        return false;
      }
    }
  } catch (...) {
    UNDO__free(in_flight);
    settle();
    throw;
  }
  settle();
  return true;
}

// Rolls back in three steps: the check, which may refuse while nothing has been undone; the
// database routine, if a database handler is among the records; then the slots, latest first. keep
// tells whether the target markpoint itself survives.
int roll_back(int id, void* (**function)(void), void** reason, bool keep) {
  void* (*function_out)(void) = nullptr;
  void* reason_out = nullptr;
  if (function == nullptr) function = &function_out;
  if (reason == nullptr) reason = &reason_out;
  *function = nullptr;
  *reason = nullptr;
  UNDO_context_s* c = active();
  if (c != nullptr && c->backing) {
    UNDO__report("undo to markpoint called while inside backing routine");
    *reason = const_cast<char*>("already backing");
    return UNDO_code_backing_failed;
  }
  bool database = false;
  int rc = -1;
  if (c == nullptr)
    UNDO__report("could_i_go_to_markpoint called for uninitialised UNDO system");
  else
    rc = check_roll_back(c, id, function, reason, &database);
  if (rc != 0) {
    ERROR_lprintf("error %d from could_i_go_to_markpoint\n", rc);
    return rc;
  }

  UNDO__Backing backing(c);
  // The database goes first because it can still refuse: no slot has been undone here yet.
  if (database) {
    c->database_result = nullptr;
    c->target_id = id;
    if (!c->database_routine(UNDO__run_db_handlers)) {
      *reason = c->database_result;
      *function = c->current_record != nullptr
                      ? reinterpret_cast<void* (*)(void)>(c->current_record->function)
                      : nullptr;
      return UNDO_code_database_refused;
    }
    c->current_record = nullptr;
  }

  // With ids 5, 4, 3 and target 4, slots 5 and 4 are undone and freed and 3 becomes the latest;
  // with keep, 5 is freed and 4 stays as the latest. With target 3 and no keep all three are
  // freed, and the latest is a free slot, which UNDO__has_live_markpoint and UNDO_set_markpoint
  // allow for.
  UNDO_markpoint_s* const first = c->latest;
  UNDO_markpoint_s* s = first;
  UNDO_markpoint_s* kept_slot = nullptr;
  UNDO_markpoint_s* stop = nullptr;
  try {
    for (;;) {
      if (s->id < id) {
        stop = s;
        break;
      }
      const bool kept = keep && s->id == id;
      c->current_slot = s;
      UNDO__fn_t failed = nullptr;
      if (!undo_slot(c, s, kept, &failed)) {
        // The slot keeps its markpoint and what was not undone; the newer ones are free.
        c->latest = s;
        *function = reinterpret_cast<void* (*)(void)>(failed);
        return UNDO_code_backing_failed;
      }
      if (kept)
        kept_slot = s;
      else
        s->id = -1;
      if (s->older == first) {
        stop = s;
        break;
      }
      s = s->older;
    }
  } catch (...) {
    // Slots newer than s are already marked free, so s becomes the latest and the ring matches
    // what has been undone.
    c->latest = s;
    throw;
  }
  c->latest = kept_slot != nullptr ? kept_slot : stop;
  return 0;
}

}  // namespace

extern "C" {

// ---- Shared by the module's sources ----

void UNDO__report(const char* message) {
  if (m.error_routine == nullptr) return;
  // The routine takes a writable char*, so it gets a copy, which dies when the call returns; a
  // routine that wants the text later must copy it.
  std::string text(message);
  m.error_routine(text.data());
}

int UNDO__handle_error(int code) {
  return m.error_handler != nullptr ? m.error_handler(code) : code;
}

void* UNDO__alloc(size_t size) { return SM_alloc_in_area(m.area, size); }

void UNDO__free(void* block) {
  if (block != nullptr) SM_free_in_area(m.area, block);
}

bool UNDO__has_live_markpoint(const UNDO_context_s* c) {
  // The latest can be a free slot, left when a roll back undid every markpoint, so its id has to
  // be looked at too.
  return c->markpoint_limit > 0 && c->latest != nullptr && c->latest->id >= 1;
}

UNDO_record_s* UNDO__list_tail(UNDO_record_s* list) {
  if (list == nullptr) return nullptr;
  while (list->next != nullptr) list = list->next;
  return list;
}

void* UNDO__call_function(const UNDO_record_s* r) {
  // The functions are stored under one type and must be cast back to their own before the call, as
  // calling through a wrong type is undefined. A new kind whose function returns void needs a case
  // here, or it falls to the void* branch.
  switch (r->kind) {
    case UNDO_record_handler:
    case UNDO_record_delayed_call:
    case UNDO_record_absolute_handler:
      reinterpret_cast<void (*)(void*)>(r->function)(r->data);
      return nullptr;
    default:
      return reinterpret_cast<void* (*)(void*)>(r->function)(r->data);
  }
}

// Takes over the list whatever happens: its records are run and freed, or abandoned. A failure is
// reported and not returned, so callers carry on with the next slot.
void UNDO__flush_list(UNDO_context_s* c, UNDO_record_s* list) {
  if (list == nullptr) return;
  if (!flush_detached(c, list)) UNDO__report("UNDO: could not flush old journals");
}

// Frees records without running their functions or removers. A saved-bytes record has a block that
// is also in a hash, so it is taken out of there first, and freed when UNDO__unhash_block answers
// true.
void UNDO__abandon_list(UNDO_record_s* list) {
  while (list != nullptr) {
    UNDO_record_s* next = list->next;
    if (list->function == reinterpret_cast<UNDO__fn_t>(UNDO__restore_saved_bytes)) {
      auto* block = static_cast<UNDO_saved_bytes_s*>(list->data);
      if (UNDO__unhash_block(block)) UNDO__free(block);
    }
    UNDO__free(list);
    list = next;
  }
}

int UNDO__ask_area(void) { return m.area; }

// ---- Module and contexts ----

void UNDO_init_module(void) {
  // Starts nest: a second start only counts, and UNDO_exit_module must be called as often before
  // the last one tears down.
  if (m.start_count > 0) {
    ++m.start_count;
    return;
  }
  m.error_handler = nullptr;
  m.error_routine = nullptr;
  m.current_context = nullptr;
  m.contexts_created = 0;
  m.stack_depth = 0;
  m.debugger_attached = read_tracer_present();
  SM_init(nullptr);
  if (!SM__is_started()) return;
  int area = -1;
  try {
    // Creating the area can fail by throwing or by a negative number; both ways give back the
    // SM_init above, and start_count is still 0, so the module stays unstarted.
    area = SM_create_area("UNDO area", 1024);
  } catch (...) {
    SM_exit();
    throw;
  }
  if (area < 0) {
    SM_exit();
    return;
  }
  m.area = area;
  for (UNDO_context_s& c : m.contexts) retire_context(&c);
  // Set before the default context is made, because UNDO_create_context refuses while the count is
  // 0. The first context gets index 0 and is the bottom of the stack.
  m.start_count = 1;
  UNDO_push_context(UNDO_create_context());
}

void UNDO_exit_module(void) {
  if (m.start_count == 0) return;
  if (m.start_count > 1) {
    --m.start_count;
    return;
  }
  // Looks at all contexts, not just the current one, before anything is flushed, so a refusal
  // leaves the module as it was.
  for (int i = 0; i < m.contexts_created; ++i) {
    if (m.contexts[i].markpoint_limit >= 0 && m.contexts[i].backing) {
      UNDO__report("UNDO_exit module called while inside backing routine");
      return;
    }
  }
  for (int i = 0; i < m.contexts_created; ++i) {
    UNDO_context_s* c = &m.contexts[i];
    if (c->markpoint_limit < 0) continue;
    if (c->markpoint_limit > 0) flush_all_slots(c);
    flush_pending_lists(c);
  }
  for (UNDO_context_s& c : m.contexts) retire_context(&c);
  m.contexts_created = 0;
  m.stack_depth = 0;
  m.current_context = nullptr;
  m.start_count = 0;
  SM_free_area(m.area);
  m.area = -1;
  SM_exit();
}

int UNDO_create_context(void) {
  if (m.start_count == 0) {
    UNDO__report("UNDO_create_context called for uninitialised UNDO system");
    return -1;
  }
  int k = -1;
  // New entries are used up first; retired ones are searched when the table is full, since
  // forgetting a context does not lower contexts_created. An index can therefore come to mean a
  // different context.
  if (m.contexts_created < UNDO_MAX_CONTEXTS) {
    k = m.contexts_created++;
  } else {
    for (int i = 0; i < UNDO_MAX_CONTEXTS; ++i) {
      if (m.contexts[i].markpoint_limit < 0) {
        k = i;
        break;
      }
    }
    if (k < 0) {
      UNDO__report("Requesting too many contexts");
      return -1;
    }
  }
  init_context(&m.contexts[k]);
  return k;
}

void UNDO_push_context(int context) {
  if (m.stack_depth >= UNDO_CONTEXT_STACK_SIZE) {
    UNDO__report("Stacking too many contexts");
    return;
  }
  if (context < 0 || context >= m.contexts_created || m.contexts[context].markpoint_limit < 0) {
    UNDO__report("Illegal context given to stack context");
    return;
  }
  m.stack[m.stack_depth++] = context;
  m.current_context = &m.contexts[context];
}

void UNDO_pop_context(void) {
  if (m.stack_depth <= 1) {
    UNDO__report("POP context on empty stack");
    return;
  }
  --m.stack_depth;
  m.current_context = &m.contexts[m.stack[m.stack_depth - 1]];
}

void UNDO_forget_context(int context) {
  if (context < 0 || context >= m.contexts_created || m.contexts[context].markpoint_limit < 0) {
    UNDO__report("Illegal context given to forget context");
    return;
  }
  if (context == 0) {
    UNDO__report("Can't forget the default context");
    return;
  }
  UNDO_context_s* c = &m.contexts[context];
  if (c->backing) {
    UNDO__report("UNDO_forget_context called while inside backing routine");
    return;
  }
  if (c->markpoint_limit > 0) flush_all_slots(c);
  while (c->latest != nullptr) {
    UNDO_markpoint_s* s = c->latest;
    unlink_slot(c, s);
    UNDO__abandon_list(detach_records(s));
    free_slot(s);
  }
  flush_pending_lists(c);
  retire_context(c);
}

// ---- Hooks ----

UNDO_error_routine_t UNDO_change_error_routine(UNDO_error_routine_t routine) {
  // The hooks must not change under a running roll back or flush. The null returned here is also
  // what a caller gets when no routine was set before.
  if (m.current_context != nullptr && m.current_context->backing) {
    UNDO__report("UNDO_change error routine called while inside backing routine");
    return nullptr;
  }
  const UNDO_error_routine_t previous = m.error_routine;
  m.error_routine = routine;
  return previous;
}

UNDO_error_handler_t UNDO_change_error_handler(UNDO_error_handler_t handler) {
  if (m.current_context != nullptr && m.current_context->backing) {
    UNDO__report("UNDO_change error handler called while inside backing routine");
    return nullptr;
  }
  const UNDO_error_handler_t previous = m.error_handler;
  m.error_handler = handler;
  return previous;
}

UNDO_database_routine_t UNDO_change_database_routine(UNDO_database_routine_t routine) {
  // This hook belongs to the current context, while the error routine and handler are shared by
  // all contexts.
  UNDO_context_s* c = active();
  if (c == nullptr) return nullptr;
  if (c->backing) {
    UNDO__report("UNDO_change database_routine called while inside backing routine");
    return nullptr;
  }
  const UNDO_database_routine_t previous = c->database_routine;
  c->database_routine = routine;
  return previous;
}

// ---- Markpoints ----

int UNDO_set_markpoint(void) {
  UNDO_context_s* c = active();
  if (c == nullptr) {
    UNDO__report("UNDO_set_markpoint called for uninitialised UNDO system");
    return -1;
  }
  if (c->backing) {
    UNDO__report("UNDO_set_markpoint called whilst backing");
    return -1;
  }
  // Ids are never used again within a context, so last_id climbs until no number is left.
  if (c->last_id == INT_MAX) {
    UNDO__report("Ran out of markpoint space in the UNDO system");
    return -1;
  }
  // 0 is neither a markpoint, as ids start at 1, nor the -1 of an error.
  if (c->markpoint_limit == 0) return 0;
  if ((c->slot_count == 0) != (c->latest == nullptr)) {
    UNDO__report("Consistency error, have 0 markpoints and non null list");
    return -1;
  }
  if (c->slot_count > c->markpoint_limit) {
    UNDO__report("Consistency error, have more markpoints than are in list");
    return -1;
  }
  UNDO_markpoint_s* slot = nullptr;
  if (c->slot_count < c->markpoint_limit) {
    // A free slot is taken before a new one is made. After a roll back that freed everything the
    // latest itself is free; otherwise free slots sit just newer than the latest, between it and
    // the oldest markpoint.
    if (c->latest != nullptr && c->latest->id < 0) {
      slot = c->latest;
    } else if (c->latest != nullptr && c->latest->newer->id < 0) {
      slot = c->latest->newer;
    } else {
      slot = static_cast<UNDO_markpoint_s*>(UNDO__alloc(sizeof(UNDO_markpoint_s)));
      if (slot == nullptr) {
        UNDO__report("SM_alloc persistent returns NULL");
        return -1;
      }
      std::memset(slot, 0, sizeof *slot);
      slot->id = -1;
      if (c->latest == nullptr) {
        slot->older = slot->newer = slot;
      } else {
        // The new slot goes between the latest and the oldest: with 3, 4, 5 in the ring it gets 5
        // as its older and 3 as its newer neighbour.
        slot->older = c->latest;
        slot->newer = c->latest->newer;
        c->latest->newer->older = slot;
        c->latest->newer = slot;
      }
      c->slot_count++;
    }
    // A free slot holds no records; anything left there is discarded for good.
    UNDO__flush_list(c, detach_records(slot));
  } else {
    // The limit is reached: the first free slot, or else the oldest markpoint, is reused. It
    // is made free first, so the ring stays whole while its records are flushed.
    slot = c->latest->newer;
    // With a limit of 3 and ids 4, 5, 6, the newer neighbour of 6 is 4, whose slot is flushed and
    // comes back as 7. Under a limit of 1 the slot is its own neighbour and replaces itself.
    const int old_id = slot->id;
    slot->id = -1;
    UNDO__flush_list(c, detach_records(slot));
    // A free slot taken again held no markpoint: there is no mark whose reuse to report.
    if (old_id >= 1)
      ERROR_lprintf("UNDO - Reusing mark %d on setting markpoint because limit %d reached\n",
                    old_id, c->markpoint_limit);
  }
  UNDO__free(slot->name);
  slot->name = nullptr;
  slot->records = nullptr;
  // Numbered and made the latest last of all, so an escape above uses up no id.
  slot->id = ++c->last_id;
  c->latest = slot;
  return slot->id;
}

int UNDO_forget_markpoint(int id) {
  UNDO_context_s* c = active();
  if (c == nullptr) {
    UNDO__report("UNDO_forget_markpoint called for uninitialised UNDO system");
    return -1;
  }
  if (c->backing) {
    UNDO__report("UNDO_forget_markpoint called while inside backing routine");
    return -1;
  }
  if (c->latest == nullptr || id > c->last_id || id < 1) return UNDO_code_bad_markpoint;
  UNDO_markpoint_s* s = find_live(c, id);
  if (s == nullptr) return UNDO_code_bad_markpoint;
  // Records go to the next older markpoint, if there is one. The ring wraps, so the neighbour's id
  // must be live and smaller: for 3 in 3, 4, 5 it is 5, and the records are flushed instead.
  UNDO_markpoint_s* older =
      s->older != s && s->older->id >= 1 && s->older->id < s->id ? s->older : nullptr;
  // The slot leaves the ring before anything runs; its records go on as a detached list.
  UNDO_record_s* list = detach_records(s);
  unlink_slot(c, s);
  free_slot(s);
  if (older == nullptr) {
    UNDO__flush_list(c, list);
  } else {
    // Absolute records belong to their own markpoint only: dropped, oldest first.
    UNDO_record_s* dropped = nullptr;
    UNDO_record_s* dropped_tail = nullptr;
    for (UNDO_record_s* r = list; r != nullptr;) {
      UNDO_record_s* next = r->next;
      if (is_absolute(r)) {
        if (r->prev != nullptr)
          r->prev->next = r->next;
        else
          list = r->next;
        if (r->next != nullptr) r->next->prev = r->prev;
        r->next = nullptr;
        r->prev = dropped_tail;
        if (dropped_tail != nullptr)
          dropped_tail->next = r;
        else
          dropped = r;
        dropped_tail = r;
      }
      r = next;
    }
    try {
      UNDO__Backing backing(c);
      UNDO__reconcile_saved_bytes(&list, older);
    } catch (...) {
      // After an escape the records still reach the older markpoint, so a roll back to it can undo
      // them.
      prepend(older, list);
      UNDO__abandon_list(dropped);
      throw;
    }
    // Joined before the dropped records are flushed, since that can escape and the list would be
    // lost.
    prepend(older, list);
    UNDO__flush_list(c, dropped);
  }
  if ((c->slot_count == 0) != (c->latest == nullptr)) {
    UNDO__report("Consistency error, have 0 markpoints and non null list");
    return -1;
  }
  return 0;
}

int UNDO_to_markpoint(int id, void* (**function)(void), void** reason) {
  return roll_back(id, function, reason, false);
}

// The target markpoint stays as the latest, still holding its absolute records unless an absorbed
// error removed them.
int UNDO_to_after_markpoint(int id, void* (**function)(void), void** reason) {
  return roll_back(id, function, reason, true);
}

int UNDO_could_i_go_to_markpoint(int id, void* (**function)(void), void** reason) {
  void* (*function_out)(void) = nullptr;
  void* reason_out = nullptr;
  if (function == nullptr) function = &function_out;
  if (reason == nullptr) reason = &reason_out;
  *function = nullptr;
  *reason = nullptr;
  UNDO_context_s* c = active();
  if (c == nullptr) {
    UNDO__report("could_i_go_to_markpoint called for uninitialised UNDO system");
    return -1;
  }
  if (c->backing) {
    UNDO__report("UNDO_could i go to markpoint called while inside backing routine");
    return -1;
  }
  // Runs the checkers, and so can have whatever effects they have, but removes no record. The
  // database flag is of no use here; a missing database routine still shows in the code returned.
  bool database = false;
  return check_roll_back(c, id, function, reason, &database);
}

// Answers from the kinds of the records, without calling their functions. False means just not
// certain: a checker that would agree is enough for it.
bool UNDO_sure_to_go_to_markpoint(int id) {
  UNDO_context_s* c = active();
  if (c == nullptr) return false;
  if (c->backing) {
    UNDO__report("UNDO_sure to go to markpoint called while inside backing routine");
    return false;
  }
  if (id > c->last_id || id < 1) {
    UNDO__report("bad markpoint passed to sure_to_go_to_markpoint");
    return false;
  }
  if (find_live(c, id) == nullptr) {
    UNDO__report("bad (old and thrown away) markpoint passed to sure_to_go_to_markpoint");
    return false;
  }
  UNDO_markpoint_s* s = c->latest;
  do {
    for (const UNDO_record_s* r = s->records; r != nullptr; r = r->next) {
      if (r->kind == UNDO_record_db_handler || r->kind == UNDO_record_checker ||
          r->kind == UNDO_record_absolute_checker)
        return false;
    }
    if (s->id == id) break;
    s = s->older;
  } while (s != c->latest);
  return true;
}

int UNDO_set_markpoint_limit(int limit) {
  UNDO_context_s* c = active();
  if (c == nullptr) {
    UNDO__report("UNDO_set_markpoint_limit called for uninitialised UNDO system");
    return 0;
  }
  if (c->backing) {
    UNDO__report("UNDO_set_markpoint_limit called while inside backing routine");
    return 0;
  }
  const int previous = c->markpoint_limit;
  if (limit < 0) {
    UNDO__report("UNDO_set_markpoint_limit called with -ve value");
    return previous;
  }
  if (limit == previous) return previous;
  if (limit < c->slot_count) {
    ERROR_lprintf("UNDO - Deleting some marks on resetting markpoint limit marks %d limit %d\n",
                  c->slot_count, limit);
    // Free slots go first, then the oldest markpoints.
    for (int n = c->slot_count - limit; n > 0; --n) {
      // The newer neighbour of the latest is a free slot or else the oldest markpoint, and it is
      // out of the ring before its records run. Going from 5 slots to a limit of 2 removes three;
      // the latest goes only for a limit of 0.
      UNDO_markpoint_s* s = c->latest->newer;
      UNDO_record_s* list = detach_records(s);
      unlink_slot(c, s);
      free_slot(s);
      UNDO__flush_list(c, list);
    }
  }
  // Set last, so an escape during the deletions leaves the old limit in force.
  c->markpoint_limit = limit;
  return previous;
}

int UNDO_ask_markpoint_limit(void) {
  UNDO_context_s* c = active();
  if (c == nullptr) {
    UNDO__report("UNDO_ask_markpoint_limit called for uninitialised UNDO system");
    return 0;
  }
  if (c->backing) {
    UNDO__report("UNDO_ask_markpoint_limit called while inside backing routine");
    return 0;
  }
  return c->markpoint_limit;
}

int UNDO_ask_markpoint_count(void) {
  UNDO_context_s* c = active();
  if (c == nullptr) {
    UNDO__report("UNDO_ask_markpoint_count called for uninitialised UNDO system");
    return 0;
  }
  if (c->backing) {
    UNDO__report("UNDO_ask_markpoint_count called while inside backing routine");
    return 0;
  }
  // Counts the slots in the ring, including those a roll back has freed.
  return c->slot_count;
}

int UNDO_ask_latest_markpoint(void) {
  UNDO_context_s* c = active();
  if (c == nullptr) {
    UNDO__report("UNDO_ask_latest_markpoint called for uninitialised UNDO system");
    return -1;
  }
  if (!UNDO__has_live_markpoint(c)) return -1;
  return c->latest->id;
}

bool UNDO_ask_markpoint_exists(int id) {
  UNDO_context_s* c = active();
  return c != nullptr && find_live(c, id) != nullptr;
}

void UNDO_ask_available_markpoints(int* count, int** ids, char*** names) {
  // The answer is cleared before anything can fail, so a refusal leaves no stale answer.
  if (count != nullptr) *count = 0;
  if (ids != nullptr) *ids = nullptr;
  if (names != nullptr) *names = nullptr;
  int count_out = 0;
  int* ids_out = nullptr;
  char** names_out = nullptr;
  UNDO_context_s* c = active();
  if (c == nullptr) {
    UNDO__report("UNDO_ask_available_markpoint called for uninitialised UNDO system");
  } else if (c->markpoint_limit > 0 && c->latest != nullptr) {
    const size_t slots = size_t(c->slot_count);
    ids_out = static_cast<int*>(SM_alloc(slots * sizeof(int)));
    try {
      names_out = static_cast<char**>(SM_alloc(slots * sizeof(char*)));
    } catch (...) {
      SM_free(ids_out);  // nobody would hold it
      throw;
    }
    if (ids_out != nullptr && names_out != nullptr) {
      UNDO_markpoint_s* s = c->latest;
      do {
        // Live markpoints lie together from the latest downwards, so the first free slot ends the
        // list. The names remain the markpoints' own: the caller gets the two arrays but not the
        // strings.
        if (s->id < 1) break;
        ids_out[count_out] = s->id;
        names_out[count_out] = s->name != nullptr ? s->name : const_cast<char*>(anonymous);
        ++count_out;
        s = s->older;
      } while (s != c->latest);
    } else {
      SM_free(ids_out);
      SM_free(names_out);
      ids_out = nullptr;
      names_out = nullptr;
    }
  }
  if (count != nullptr) *count = count_out;
  if (ids != nullptr)
    *ids = ids_out;
  else
    SM_free(ids_out);
  if (names != nullptr)
    *names = names_out;
  else
    SM_free(names_out);
}

void UNDO_set_markpoint_name(const char* name) {
  UNDO_context_s* c = active();
  if (c == nullptr) {
    UNDO__report("UNDO_set_markpoint_name called for uninitialised UNDO system");
    return;
  }
  if (!UNDO__has_live_markpoint(c)) {
    UNDO__report("UNDO_set_markpoint_name called with no markpoint set");
    return;
  }
  if (c->latest->name == nullptr && name != nullptr) c->latest->name = copy_name(name);
}

void UNDO_reset_markpoint_name(const char* name) {
  UNDO_context_s* c = active();
  if (c == nullptr) {
    UNDO__report("UNDO_reset_markpoint_name called for uninitialised UNDO system");
    return;
  }
  if (!UNDO__has_live_markpoint(c)) {
    UNDO__report("UNDO_reset_markpoint_name called with no markpoint set");
    return;
  }
  // Copied before the old name is freed, so name may be the old name itself, and an escape from
  // the allocation leaves it in place.
  char* copy = name != nullptr ? copy_name(name) : nullptr;
  UNDO__free(c->latest->name);
  c->latest->name = copy;
}

bool UNDO_ask_am_i_at_markpoint(void) {
  UNDO_context_s* c = active();
  if (c == nullptr) {
    UNDO__report("UNDO_ask_am_i_at_markpoint called for uninitialised UNDO system");
    return false;
  }
  if (c->markpoint_limit == 0 || c->latest == nullptr) return false;
  if (c->pending_db_handlers != nullptr) {
    UNDO__report("UNDO_ask_am_i_at_markpoint called with uncommitted db handlers");
    return false;
  }
  return c->latest->records == nullptr;
}

bool UNDO_is_backing(void) { return m.current_context != nullptr && m.current_context->backing; }

void UNDO_who_was_responsible(void* (**caller)(void)) {
  UNDO_context_s* c = m.current_context;
  void* (*who)(void) = nullptr;
  if (c != nullptr && c->backing) {
    // Null while no record is being run, for instance between two records.
    if (c->current_record != nullptr)
      who = reinterpret_cast<void* (*)(void)>(c->current_record->caller);
  } else {
    UNDO__report("UNDO_who_was_responsible called while outside backing routine");
  }
  if (caller != nullptr) *caller = who;
}

}  // extern "C"
