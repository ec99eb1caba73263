#include "kelp/callback/callback.h"

#include <cstring>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm_private.h"

namespace {

struct reason_record {
  char name[CALLBACK_MAX_NAME + 1];
  CALLBACK_registered_fn_s* head;  // newest registration first
  int reason_number;
  bool active;  // removed reasons stay, so that their name keeps its number
};

const ERROR_code_message_s error_table[] = {
    {CALLBACK_err_name_too_long, "Reason name too long"},
    {CALLBACK_err_empty_name, "Null or empty Reason name supplied"},
    {CALLBACK_err_name_in_use, "Reason name already in use"},
    {CALLBACK_err_invalid_reason, "Reason number is invalid"},
    {CALLBACK_err_reason_removed, "Reason has been removed"},
    {CALLBACK_err_null_function, "Null function pointer supplied"},
    {CALLBACK_err_invalid_registration, "Invalid registration pointer for reason"},
    {CALLBACK_err_corrupt_registration, "Invalid or Corrupt Function pointer"},
    {CALLBACK_err_reason_not_available, "Reason not yet available"},
    {0, nullptr},
};

constexpr int room_step = 16;
// A name quoted in a message is cut here, so that the message always fits an exception's
// and the error raised stays the one about the name.
constexpr int quoted_name_max = 900;

reason_record* reasons = nullptr;  // indexed by reason number; index 0 is not used
int reason_count = 0;
int reason_room = 0;
bool started = false;
SM__Hold tables_hold;  // the reasons and the registrations

// Registrations removed while a list is being called: their function is cleared so that the
// call passes over them, and they are freed when the outermost call ends.
CALLBACK_registered_fn_s* retired = nullptr;  // linked through next
int call_depth = 0;

// The tables lay in the persistent area of a run of the storage manager that has ended, and
// the decoder range went with it: start afresh, as before the first start.
void start_afresh_if_lapsed() {
  if (!tables_hold.lapsed()) return;
  ERROR__drop_tables(&tables_hold);
  reasons = nullptr;
  reason_count = 0;
  reason_room = 0;
  retired = nullptr;
  started = false;
}

reason_record& look_up(int reason, int out_of_range_code) {
  start_afresh_if_lapsed();
  if (reason < 1 || reason > reason_count) {
    ERROR_raise(ERROR_line, out_of_range_code, "Reason number %d not > 0 and less than %d", reason,
                reason_count);
  }
  reason_record& record = reasons[reason];
  if (!record.active) {
    ERROR_raise(ERROR_line, CALLBACK_err_reason_removed, "Reason number %d has been removed",
                reason);
  }
  if (MACH__checking_level >= 1 && record.reason_number != reason) {
    ERROR_assertion_failed(ERROR_line, "reason_p->reason_number == reason_number");
  }
  return record;
}

void release(CALLBACK_registered_fn_s* registration) {
  if (call_depth > 0) {
    registration->function = nullptr;
    registration->next = retired;
    retired = registration;
  } else {
    ERROR__free_table(registration);
  }
}

void release_list(CALLBACK_registered_fn_s* head) {
  while (head != nullptr) {
    CALLBACK_registered_fn_s* next = head->next;
    release(head);
    head = next;
  }
}

void free_retired() {
  while (retired != nullptr) {
    CALLBACK_registered_fn_s* next = retired->next;
    ERROR__free_table(retired);
    retired = next;
  }
}

void check_name(const char* name) {
  if (name == nullptr || name[0] == '\0') {
    ERROR_raise(ERROR_line, CALLBACK_err_empty_name, "Invalid empty name");
  }
}

// Unlinks the registration that matches from the list, or gives NULL.
template <class Match>
CALLBACK_registered_fn_s* unlink(reason_record& record, Match match) {
  for (CALLBACK_registered_fn_s** link = &record.head; *link != nullptr; link = &(*link)->next) {
    if (match(*link)) {
      CALLBACK_registered_fn_s* found = *link;
      *link = found->next;
      return found;
    }
  }
  return nullptr;
}

}  // namespace

extern "C" {

void CALLBACK_init(void) {
  start_afresh_if_lapsed();
  if (started) return;
  ERROR_register_decoder_fn(CALLBACK_error_base, CALLBACK_error_count, ERROR_decode_in_table,
                            error_table);
  started = true;
}

void CALLBACK_exit(void) {
  start_afresh_if_lapsed();
  // Reasons added before a start are freed too.
  for (int i = 1; i <= reason_count; ++i) release_list(reasons[i].head);
  ERROR__free_table(reasons);
  reasons = nullptr;
  reason_count = 0;
  reason_room = 0;
  if (started) ERROR_unregister_decoder_fn(CALLBACK_error_base, CALLBACK_error_count);
  started = false;
}

int CALLBACK_add_reason(const char* name) {
  start_afresh_if_lapsed();
  check_name(name);
  if (strnlen(name, CALLBACK_MAX_NAME + 1) > CALLBACK_MAX_NAME) {
    ERROR_raise(ERROR_line, CALLBACK_err_name_too_long, "Name supplied '%.*s'", quoted_name_max,
                name);
  }
  for (int i = 1; i <= reason_count; ++i) {
    if (std::strcmp(reasons[i].name, name) != 0) continue;
    if (reasons[i].active) {
      ERROR_raise(ERROR_line, CALLBACK_err_name_in_use, "CALLBACK reason '%s' is already used",
                  name);
    }
    reasons[i].active = true;
    return i;
  }
  if (reason_count + 1 >= reason_room) {
    const int room = reason_room + room_step;
    auto* grown = static_cast<reason_record*>(ERROR__alloc_table(sizeof(reason_record) * room, &tables_hold));
    if (reasons != nullptr) std::memcpy(grown, reasons, sizeof(reason_record) * reason_room);
    ERROR__free_table(reasons);
    reasons = grown;
    reason_room = room;
  }
  const int number = reason_count + 1;
  reason_record& record = reasons[number];
  std::strcpy(record.name, name);
  record.head = nullptr;
  record.reason_number = number;
  record.active = true;
  reason_count = number;
  return number;
}

void CALLBACK_remove_reason(int reason) {
  reason_record& record = look_up(reason, CALLBACK_err_invalid_reason);
  CALLBACK_registered_fn_s* head = record.head;
  record.head = nullptr;
  record.active = false;
  release_list(head);
}

int CALLBACK_ask_reason_number(const char* name) {
  start_afresh_if_lapsed();
  check_name(name);
  for (int i = 1; i <= reason_count; ++i) {
    if (std::strcmp(reasons[i].name, name) == 0) return i;
  }
  return 0;
}

char* CALLBACK_ask_reason_name(int reason, char* buffer) {
  const reason_record& record = look_up(reason, CALLBACK_err_invalid_reason);
  if (buffer != nullptr) std::memcpy(buffer, record.name, std::strlen(record.name) + 1);
  return buffer;
}

CALLBACK_registered_fn_s* CALLBACK_add_function(int reason, CALLBACK_fn_t fn, void* user_data) {
  if (fn == nullptr) {
    ERROR_raise(ERROR_line, CALLBACK_err_null_function, "No function pointer supplied");
  }
  reason_record& record = look_up(reason, CALLBACK_err_invalid_reason);
  auto* registration =
      static_cast<CALLBACK_registered_fn_s*>(ERROR__alloc_table(sizeof(CALLBACK_registered_fn_s), &tables_hold));
  registration->function = fn;
  registration->user_data = user_data;
  registration->next = record.head;
  registration->reason_number = reason;
  record.head = registration;
  return registration;
}

void CALLBACK_remove_function(CALLBACK_registered_fn_s* registration) {
  if (registration == nullptr) return;
  start_afresh_if_lapsed();
  // A handle that is in no list may be one already freed, with its reason or by a stop of
  // the storage manager, so it is only compared, never read.
  for (int i = 1; i <= reason_count; ++i) {
    if (!reasons[i].active) continue;
    CALLBACK_registered_fn_s* found =
        unlink(reasons[i],
               [registration](const CALLBACK_registered_fn_s* r) { return r == registration; });
    if (found == nullptr) continue;
    if (MACH__checking_level >= 1 && found->reason_number != i) {
      ERROR_assertion_failed(ERROR_line, "registration->reason_number == reason_number");
    }
    release(found);
    return;
  }
  ERROR_raise(ERROR_line, CALLBACK_err_invalid_registration,
              "Attempt to remove a callback function that does not exist");
}

void CALLBACK_remove_function_udata(int reason, CALLBACK_fn_t fn, void* user_data) {
  if (MACH__checking_level >= 1 && fn == nullptr) {
    ERROR_assertion_failed(ERROR_line, "function != NULL");
  }
  reason_record& record = look_up(reason, CALLBACK_err_invalid_reason);
  CALLBACK_registered_fn_s* found =
      unlink(record, [fn, user_data](const CALLBACK_registered_fn_s* r) {
        return r->function == fn && r->user_data == user_data;
      });
  if (found != nullptr) release(found);
}

void CALLBACK_call_list(int reason, const void* call_data) {
  const reason_record& record = look_up(reason, CALLBACK_err_invalid_reason);
  // The list as it is now, oldest first. The functions may change the list, the reason or
  // the whole table; the registrations in the snapshot stay readable until the outermost call
  // ends, and a removed one has no function any more.
  std::vector<CALLBACK_registered_fn_s*> snapshot;
  for (CALLBACK_registered_fn_s* r = record.head; r != nullptr; r = r->next) snapshot.push_back(r);
  struct Depth {
    Depth() { ++call_depth; }
    ~Depth() {
      if (--call_depth == 0) free_retired();
    }
  } depth;
  for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
    CALLBACK_registered_fn_s* registration = *it;
    if (registration->function != nullptr) {
      registration->function(reason, call_data, registration->user_data);
    }
  }
}

}  // extern "C"
