// Tag events: the callbacks told when tags are made, deleted, replaced and when marks end.

#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm_private.h"
#include "kelp/tag/tag_private.h"

namespace {

struct Callback {
  TAG_event_fn_t fn;
  int id;
  void* data;
};

// The table lives for the process; in the persistent area while the storage manager runs,
// forgotten with the run that held it.
struct Events {
  Callback* table = nullptr;
  int count = 0;
  int capacity = 0;
  int last_event = -1;
  unsigned last_tag = 0;
};
Events ev;
SM__Hold table_hold;
int next_id = 0;  // ids are never reused in the process

void forget_lapsed_table() {
  if (ev.table != nullptr && table_hold.lapsed()) {
    SM__drop_system_tables(&table_hold);
    ev.table = nullptr;
    ev.count = ev.capacity = 0;
  }
}

}  // namespace

void TAG__raise_event(int event, unsigned tag) {
  if (MACH__checking_level >= 1) {
    if (ev.last_event == TAG_EVENT_BEFORE_REPLACE) {
      const unsigned last_tag = ev.last_tag;
      ev.last_event = -1;
      ev.last_tag = 0;
      if (event != TAG_EVENT_AFTER_REPLACE)
        ERROR_internal(ERROR_line,
                       "Last event was TAG_EVENT_BEFORE_REPLACE, this event is not "
                       "TAG_EVENT_AFTER_REPLACE");
      if (tag != last_tag)
        ERROR_internal(ERROR_line,
                       "Last event was TAG_EVENT_BEFORE_REPLACE, but the last tag %u doesn't match "
                       "this one %u",
                       last_tag, tag);
    }
    ev.last_event = event;
    ev.last_tag = tag;
  }
  forget_lapsed_table();
  // A callback may register or remove others: the table and its count are read again each time.
  for (int i = 0; i < ev.count; ++i) {
    const Callback c = ev.table[i];
    c.fn(TAG_event_t(event), tag, c.data);
  }
}

extern "C" {

int TAG_register_event_cb(TAG_event_fn_t fn, void* data) {
  forget_lapsed_table();
  if (ev.count >= ev.capacity) {
    const int capacity = ev.capacity == 0 ? 16 : ev.capacity * 2;
    auto* table = static_cast<Callback*>(
        SM__alloc_system_table(size_t(capacity) * sizeof(Callback), &table_hold));
    if (ev.count > 0) std::memcpy(table, ev.table, size_t(ev.count) * sizeof(Callback));
    SM__free_system_table(ev.table);
    ev.table = table;
    ev.capacity = capacity;
  }
  ev.table[ev.count++] = Callback{fn, ++next_id, data};
  return next_id;
}

bool TAG_unregister_event_cb(int id) {
  forget_lapsed_table();
  for (int i = 0; i < ev.count; ++i) {
    if (ev.table[i].id != id) continue;
    std::memmove(&ev.table[i], &ev.table[i + 1], size_t(ev.count - i - 1) * sizeof(Callback));
    --ev.count;
    return true;
  }
  return false;
}

void TAG_before_replace_pointer(unsigned tag) { TAG__raise_event(TAG_EVENT_BEFORE_REPLACE, tag); }

void TAG_after_replace_pointer(unsigned tag) { TAG__raise_event(TAG_EVENT_AFTER_REPLACE, tag); }

}  // extern "C"

int TAG__event_table_capacity(void) {
  forget_lapsed_table();
  return ev.capacity;
}
