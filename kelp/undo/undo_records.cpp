// Registering undo records, saved bytes and database handlers.

#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/bsm.h"
#include "kelp/sm/sm.h"
#include "kelp/str/str.h"
#include "kelp/undo/undo_private.h"

namespace {

UNDO__module_s& m = UNDO__module;

UNDO_context_s* active() {
  UNDO_context_s* c = m.current_context;
  return c != nullptr && c->markpoint_limit >= 0 ? c : nullptr;
}

// Callers are recorded only while checking, and not under a debugger, which shows them anyway.
bool want_caller() { return MACH__checking_level >= 1 && !m.debugger_attached; }

// The caller of the exported function that expands this: the trace-back layer counts frames
// from its own caller, so it has to be called from that function's own body.
#define UNDO__CALLER() (want_caller() ? ERROR_address_of_caller() : nullptr)

void quiet_sm_handler(int, const void*, int) {}

// The type of a block handed in with SM_free as its remover. The storage manager's queries
// report a pointer that is no block to its error handler, which raises once the system runs;
// a registration must not raise, so the pointer is tested with a handler that keeps quiet,
// and only after the block storage says the address lies in one of its blocks.
SM_type_t quiet_block_type(const void* p) {
  if ((reinterpret_cast<uintptr_t>(p) & 7) != 0 || !BSM_valid_address(p)) return SM_type_invalid;
  const SM_error_handler_t previous = SM_change_error_handler(quiet_sm_handler);
  SM_type_t type = SM_type_invalid;
  if (SM_validate(p) == 0) type = SM_ask_type(p);
  SM_change_error_handler(previous);
  return type;
}

void register_record(UNDO_record_kind_t kind, void* data, UNDO__fn_t function,
                     void (*remover)(void*), void* caller) {
  if (remover == SM_free && data != nullptr) {
    const SM_type_t type = quiet_block_type(data);
    if (type == SM_type_transient) {
      UNDO__report("transient SM pointer given for arguments, should be persistent");
      return;
    }
    if (type != SM_type_persistent) {
      UNDO__report("invalid SM pointer given for arguments, but remover is SM_free");
      return;
    }
  }
  UNDO_context_s* c = active();
  if (c != nullptr && c->backing && kind != UNDO_record_db_abort_handler) {
    UNDO__report("UNDO: trying to set backer while inside backing routine");
    return;
  }
  if (c == nullptr || !UNDO__has_live_markpoint(c)) {
    // Nothing to roll back to: the change is permanent from the start.
    if (kind == UNDO_record_delayed_call && function != nullptr)
      reinterpret_cast<void (*)(void*)>(function)(data);
    if (remover != nullptr) remover(data);
    return;
  }
  auto* r = static_cast<UNDO_record_s*>(UNDO__alloc(sizeof(UNDO_record_s)));
  if (r == nullptr) {
    UNDO__report("SM_alloc persistent returns NULL");
    return;
  }
  UNDO_record_s** head = kind == UNDO_record_db_handler         ? &c->pending_db_handlers
                         : kind == UNDO_record_db_abort_handler ? &c->db_abort_handlers
                                                                : &c->latest->records;
  r->next = *head;
  r->prev = nullptr;
  r->function = function;
  r->remover = remover;
  r->data = data;
  r->kind = kind;
  r->caller = caller;
  if (*head != nullptr) (*head)->prev = r;
  *head = r;
}

UNDO__fn_t any(void (*f)(void*)) { return reinterpret_cast<UNDO__fn_t>(f); }
UNDO__fn_t any(void* (*f)(void*)) { return reinterpret_cast<UNDO__fn_t>(f); }

unsigned bucket_of(const void* address) {
  return MACH_hash_address(address, UNDO_SAVED_BYTES_BUCKETS);
}

unsigned char* bytes_of(UNDO_saved_bytes_s* block) {
  return reinterpret_cast<unsigned char*>(block) + sizeof(UNDO_saved_bytes_s);
}

int format_quiet(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int format_quiet(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = STR__vsnprintf_quiet(buffer, size, format, args);
  va_end(args);
  return n;
}

}  // namespace

extern "C" {

// ---- Registration ----

void UNDO_set_handler(void* data, void (*function)(void*), void (*remover)(void*)) {
  register_record(UNDO_record_handler, data, any(function), remover, UNDO__CALLER());
}

void UNDO_set_db_handler(void* data, void* (*function)(void*), void (*remover)(void*)) {
  register_record(UNDO_record_db_handler, data, any(function), remover, UNDO__CALLER());
}

void UNDO_set_db_abort_handler(void* data, void* (*function)(void*), void (*remover)(void*)) {
  register_record(UNDO_record_db_abort_handler, data, any(function), remover, UNDO__CALLER());
}

void UNDO_set_delayed_call(void* data, void (*function)(void*), void (*remover)(void*)) {
  register_record(UNDO_record_delayed_call, data, any(function), remover, UNDO__CALLER());
}

void UNDO_set_checker(void* data, void* (*function)(void*), void (*remover)(void*)) {
  register_record(UNDO_record_checker, data, any(function), remover, UNDO__CALLER());
}

void UNDO_set_absolute_handler(void* data, void (*function)(void*), void (*remover)(void*)) {
  register_record(UNDO_record_absolute_handler, data, any(function), remover, UNDO__CALLER());
}

void UNDO_set_absolute_checker(void* data, void* (*function)(void*), void (*remover)(void*)) {
  register_record(UNDO_record_absolute_checker, data, any(function), remover, UNDO__CALLER());
}

// ---- Saved bytes ----

void UNDO_save_bytes(void* address, int length) {
  UNDO_context_s* c = active();
  if (c == nullptr) return;
  if (c->backing) {
    UNDO__report("UNDO_save_bytes called while inside backing routine");
    return;
  }
  if (!UNDO__has_live_markpoint(c)) return;
  if (address == nullptr || length <= 0) {
    UNDO__report("UNDO_save_bytes called with a null address or a length below 1");
    return;
  }
  const int latest_id = c->latest->id;
  UNDO_saved_bytes_s** link = &c->saved_bytes[bucket_of(address)];
  UNDO_saved_bytes_s* found = *link;
  while (found != nullptr && (found->address != address || found->length != length)) {
    link = &found->next;
    found = *link;
  }
  // Saved since the latest markpoint was set: a roll back restores that earlier copy.
  if (found != nullptr && found->markpoint_id == latest_id) return;

  // Both blocks are taken before the table changes, so a failure leaves it as it was.
  auto* block =
      static_cast<UNDO_saved_bytes_s*>(UNDO__alloc(sizeof(UNDO_saved_bytes_s) + size_t(length)));
  auto* r =
      block != nullptr ? static_cast<UNDO_record_s*>(UNDO__alloc(sizeof(UNDO_record_s))) : nullptr;
  if (r == nullptr) {
    UNDO__free(block);
    UNDO__report("SM_alloc persistent returns NULL");
    return;
  }
  void* const caller = UNDO__CALLER();
  std::memcpy(bytes_of(block), address, size_t(length));
  block->address = address;
  block->length = length;
  block->markpoint_id = latest_id;
  block->older_save = found;
  if (found != nullptr) {
    block->next = found->next;
    found->next = nullptr;
  } else {
    block->next = nullptr;
  }
  *link = block;

  r->function = any(UNDO__restore_saved_bytes);
  r->remover = UNDO__unhash_saved_bytes;
  r->data = block;
  r->kind = UNDO_record_handler;
  r->caller = caller;
  r->prev = nullptr;
  r->next = c->latest->records;
  if (r->next != nullptr) r->next->prev = r;
  c->latest->records = r;
}

void UNDO__restore_saved_bytes(void* p) {
  auto* block = static_cast<UNDO_saved_bytes_s*>(p);
  std::memcpy(block->address, bytes_of(block), size_t(block->length));
}

bool UNDO__unhash_block(UNDO_saved_bytes_s* block) {
  const unsigned bucket = bucket_of(block->address);
  for (UNDO_context_s& c : m.contexts) {
    for (UNDO_saved_bytes_s** link = &c.saved_bytes[bucket]; *link != nullptr;
         link = &(*link)->next) {
      UNDO_saved_bytes_s* chained = *link;
      if (chained == block) {
        UNDO_saved_bytes_s* older = block->older_save;
        if (older != nullptr) {
          older->next = block->next;
          *link = older;
        } else {
          *link = block->next;
        }
        return true;
      }
      for (UNDO_saved_bytes_s** o = &chained->older_save; *o != nullptr; o = &(*o)->older_save) {
        if (*o == block) {
          *o = block->older_save;
          return true;
        }
      }
    }
  }
  return false;
}

void UNDO__unhash_saved_bytes(void* p) {
  auto* block = static_cast<UNDO_saved_bytes_s*>(p);
  if (UNDO__unhash_block(block)) {
    UNDO__free(block);
    return;
  }
  ERROR_lprintf("Value missing &%p in hash table %d\n", p, int(bucket_of(block->address)));
  UNDO__report("failed to find a saved_bytes data block in hash table");
}

void UNDO__reconcile_saved_bytes(UNDO_record_s** list, const UNDO_markpoint_s* older) {
  const UNDO__fn_t restore = any(UNDO__restore_saved_bytes);
  for (UNDO_record_s* r = *list; r != nullptr;) {
    UNDO_record_s* next = r->next;
    if (r->function == restore) {
      auto* block = static_cast<UNDO_saved_bytes_s*>(r->data);
      if (block->older_save != nullptr && block->older_save->markpoint_id == older->id) {
        // The older markpoint holds the earlier copy of these bytes already.
        if (r->prev != nullptr)
          r->prev->next = r->next;
        else
          *list = r->next;
        if (r->next != nullptr) r->next->prev = r->prev;
        r->next = r->prev = nullptr;
        UNDO__unhash_saved_bytes(block);
        UNDO__free(r);
      } else {
        block->markpoint_id = older->id;
      }
    }
    r = next;
  }
}

// ---- Database handlers ----

void UNDO_commit_db_handlers(void) {
  UNDO_context_s* c = active();
  if (c == nullptr) return;
  UNDO_record_s* aborts = c->db_abort_handlers;
  c->db_abort_handlers = nullptr;
  {
    // The flush is a backing of its own; the record whose function committed is still the
    // current one when it ends.
    UNDO_record_s* const record = c->current_record;
    UNDO_markpoint_s* const slot = c->current_slot;
    UNDO__flush_list(c, aborts);
    c->current_record = record;
    c->current_slot = slot;
  }
  UNDO_record_s* pending = c->pending_db_handlers;
  if (pending == nullptr) return;
  if (c->backing) {
    // Deliberately kept pending: put into the markpoints a roll back is taking apart, after
    // its database routine has run, they would be dropped with their slot and their change
    // neither undone nor kept. The commit or cancel after the roll back takes them.
    UNDO__report("UNDO_commit_db_handlers called while inside backing routine");
    return;
  }
  c->pending_db_handlers = nullptr;
  if (!UNDO__has_live_markpoint(c)) {
    UNDO__flush_list(c, pending);
    return;
  }
  UNDO_record_s* tail = UNDO__list_tail(pending);
  tail->next = c->latest->records;
  if (tail->next != nullptr) tail->next->prev = tail;
  c->latest->records = pending;
}

void UNDO_cancel_db_handlers(void) {
  UNDO_context_s* c = active();
  if (c == nullptr) return;
  UNDO__Backing backing(c);
  UNDO_record_s* pending = c->pending_db_handlers;
  c->pending_db_handlers = nullptr;
  UNDO__flush_list(c, pending);

  UNDO_record_s* aborts = c->db_abort_handlers;
  c->db_abort_handlers = nullptr;
  UNDO_record_s* in_flight = nullptr;
  try {
    while (aborts != nullptr) {
      UNDO_record_s* r = aborts;
      aborts = r->next;
      if (aborts != nullptr) aborts->prev = nullptr;
      r->next = nullptr;
      in_flight = r;
      c->current_record = r;
      int answer = 0;
      const bool ok = UNDO__run_record(r, true, true, &answer);
      c->current_record = nullptr;
      in_flight = nullptr;
      UNDO__free(r);
      if (!ok && answer != 1) break;
    }
  } catch (...) {
    UNDO__free(in_flight);
    UNDO__abandon_list(aborts);
    throw;
  }
  UNDO__abandon_list(aborts);
}

bool UNDO__run_db_handlers(void) {
  UNDO_context_s* c = active();
  if (c == nullptr || !c->backing || c->latest == nullptr) return false;
  UNDO_markpoint_s* s = c->latest;
  while (s->id >= c->target_id) {
    c->current_slot = s;
    for (UNDO_record_s* r = s->records; r != nullptr; r = r->next) {
      if (r->kind != UNDO_record_db_handler || r->function == nullptr) continue;
      c->current_record = r;
      void* result = nullptr;
      int answer = 0;
      if (!UNDO__run_record(r, true, false, &answer, &result)) {
        if (answer == 1) continue;
        return false;
      }
      c->database_result = result;
      if (result != nullptr) return false;
    }
    s = s->older;
    if (s == c->latest) break;
  }
  c->current_record = nullptr;
  return true;
}

void UNDO__format_uncommitted_message(char* buffer, size_t size, const char* setter,
                                      const char* function) {
  // Real routine names do not fit: the text is cut to the buffer by design.
  format_quiet(buffer, size, "UNDO_assert_no_uncommitted_db called after %s has set handler %s",
               setter, function);
}

void UNDO_assert_no_uncommitted_db(void) {
  if (m.error_routine == nullptr) return;
  UNDO_context_s* c = active();
  if (c == nullptr) return;
  const UNDO_record_s* r =
      c->pending_db_handlers != nullptr ? c->pending_db_handlers : c->db_abort_handlers;
  if (r == nullptr) return;
  if (r->caller == nullptr) {
    UNDO__report("UNDO_assert_no_uncommitted_db called when there are some");
    return;
  }
  char setter[ERROR_ROUTINE_NAME_SIZE] = "";
  char function[ERROR_ROUTINE_NAME_SIZE] = "";
  if (ERROR_special_routine_name(r->caller, setter) != 0) setter[0] = '\0';
  if (ERROR_routine_name(reinterpret_cast<const void*>(r->function), function) != 0)
    function[0] = '\0';
  char message[100];
  UNDO__format_uncommitted_message(message, sizeof message, setter, function);
  UNDO__report(message);
}

}  // extern "C"

// ---- Running records ----

bool UNDO__run_record(UNDO_record_s* r, bool function, bool remover, int* answer, void** result) {
  int code = 0;
  try {
    void* value = function && r->function != nullptr ? UNDO__call_function(r) : nullptr;
    if (result != nullptr) *result = value;
    if (remover && r->remover != nullptr) r->remover(r->data);
    return true;
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    code = ex.askCode();
    // An escape goes on from here; the callers put their state right as it passes.
    ex.doDefaultEndAction(ERROR_recover_default);
  }
  *answer = UNDO__handle_error(code);
  return false;
}
