// Stop-watch timers and call-record sets.
//
// Timers live in one table in persistent storage whose slot numbers are the ids; the table
// grows ten slots at a time and is freed with the last live timer. Call records are kept per
// set in insertion order, which is also the order of equal times in the report.

#include <cstring>
#include <ctime>

#include "kelp/clock/clock.h"
#include "kelp/error/error.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"

namespace {

// Records name the source by its place in the tree, not by the build's path.
constexpr const char* source = "kelp/clock/clock_timer";

struct Snapshot {
  long long seconds = 0;
  long microseconds = 0; /* 0..999999 in totals */
  double user = 0.0;
  double system = 0.0;
  double spare1 = 0.0; /* no measurement on this platform */
  double spare2 = 0.0;
};

struct Timer {
  Snapshot start;
  Snapshot total;
  int state;
};

Timer* table = nullptr;
int slots = 0;
int live = 0;
int lowest_maybe_free = 0;  // no slot below this one is free
int id_limit = CLOCK_invalid_timer_id;
SM__Hold table_hold;

// The table lay in the persistent area of a run of the storage manager that has ended: its
// timers went with it, so their ids are no longer valid.
void start_afresh_if_lapsed() {
  if (!table_hold.lapsed()) return;
  table_hold.drop();
  table = nullptr;
  slots = 0;
  live = 0;
  lowest_maybe_free = 0;
}

// Kept to the microsecond rather than rounded down to whole milliseconds: the clock offers it,
// and a timer that spans many short runs would otherwise lose up to a millisecond per run.
Snapshot snapshot_now() {
  Snapshot s;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  s.seconds = ts.tv_sec;
  s.microseconds = ts.tv_nsec / 1000;
  CLOCK_cpu_times(&s.user, &s.system);
  return s;
}

// total += now - start, with the microseconds kept below a second.
void add_run(Snapshot* total, const Snapshot& start, const Snapshot& now) {
  long long seconds = now.seconds - start.seconds;
  long microseconds = now.microseconds - start.microseconds;
  if (microseconds < 0) {
    microseconds += 1000000;
    --seconds;
  }
  total->microseconds += microseconds;
  if (total->microseconds >= 1000000) {
    total->microseconds -= 1000000;
    ++seconds;
  }
  total->seconds += seconds;
  total->user += now.user - start.user;
  total->system += now.system - start.system;
  total->spare1 += now.spare1 - start.spare1;
  total->spare2 += now.spare2 - start.spare2;
}

Timer* timer_of(unsigned short id, const char* action) {
  start_afresh_if_lapsed();
  if (id == CLOCK_invalid_timer_id || id >= slots || table[id].state == CLOCK_timer_free)
    ERROR_raise(source, __LINE__, CLOCK_err_invalid_timer, "Attempt to %s invalid timer, id = %d",
                action, id);
  return &table[id];
}

void stop(Timer* t) {
  add_run(&t->total, t->start, snapshot_now());
  t->state = CLOCK_timer_stopped;
}

void fill_values(const Snapshot& s, CLOCK_timer_values_s* values) {
  if (values == nullptr) return;
  values->cpu_time = s.user + s.system;
  values->child_cpu_time = 0.0;
  values->real_time = static_cast<double>(s.seconds) + s.microseconds * 1e-6;
}

}  // namespace

void CLOCK__set_timer_id_limit(unsigned limit) {
  id_limit = limit < 1                        ? 1
             : limit > CLOCK_invalid_timer_id ? CLOCK_invalid_timer_id
                                              : static_cast<int>(limit);
}

int CLOCK__ask_timer_slots(void) {
  start_afresh_if_lapsed();
  return slots;
}

unsigned short CLOCK_create_timer(bool start) {
  start_afresh_if_lapsed();
  int id = lowest_maybe_free;
  while (id < slots && table[id].state != CLOCK_timer_free) ++id;
  if (id == slots) {
    // Ids are 16 bits and 65535 is never one: a full table must not hand out a wrapped id.
    if (slots >= id_limit)
      ERROR_internal(source, __LINE__, "Cannot create a timer: all %d timer ids are in use",
                     id_limit);
    const int grown = slots + 10 < id_limit ? slots + 10 : id_limit;
    void* p = table == nullptr ? SM_alloc_persistent(sizeof(Timer) * grown)
                               : SM_realloc_persistent(table, sizeof(Timer) * grown);
    if (p == nullptr) ERROR_internal(source, __LINE__, "No storage for %d timers", grown);
    table = static_cast<Timer*>(p);
    table_hold.take();
    for (int i = slots; i < grown; ++i) table[i] = Timer{Snapshot{}, Snapshot{}, CLOCK_timer_free};
    slots = grown;
  }
  lowest_maybe_free = id + 1;
  Timer& t = table[id];
  t.total = Snapshot{};
  t.start = Snapshot{};
  t.state = CLOCK_timer_stopped;
  ++live;
  if (start) {
    t.start = snapshot_now();
    t.state = CLOCK_timer_running;
  }
  return static_cast<unsigned short>(id);
}

void CLOCK_start_timer(unsigned short id) {
  Timer* t = timer_of(id, "start");
  if (t->state == CLOCK_timer_running)
    ERROR_raise(source, __LINE__, CLOCK_err_timer_running,
                "Attempt to start already running timer, id = %d", id);
  t->start = snapshot_now();
  t->state = CLOCK_timer_running;
}

void CLOCK_stop_timer(unsigned short id) {
  Timer* t = timer_of(id, "stop");
  if (t->state != CLOCK_timer_running)
    ERROR_raise(source, __LINE__, CLOCK_err_timer_stopped,
                "Attempt to stop already stopped timer, id = %d", id);
  stop(t);
}

void CLOCK_read_timer(unsigned short id, CLOCK_read_timer_opt_t option,
                      CLOCK_timer_values_s* values) {
  Timer* t = timer_of(id, "read");
  switch (option) {
    case CLOCK_read_timer_read: {
      Snapshot sum = t->total;
      if (t->state == CLOCK_timer_running) add_run(&sum, t->start, snapshot_now());
      fill_values(sum, values);
      return;
    }
    case CLOCK_read_timer_stop:
      if (t->state != CLOCK_timer_running)
        ERROR_raise(source, __LINE__, CLOCK_err_timer_stopped,
                    "Attempt to stop already stopped timer, id = %d", id);
      stop(t);
      fill_values(t->total, values);
      return;
    case CLOCK_read_timer_delete:
      if (t->state == CLOCK_timer_running) stop(t);
      fill_values(t->total, values);
      CLOCK_delete_timer(id);
      return;
  }
  ERROR_internal(source, __LINE__, "Invalid timer read option %d for timer %d",
                 static_cast<int>(option), id);
}

CLOCK_timer_state_t CLOCK_ask_state_of_timer(unsigned short id) {
  const Timer* t = timer_of(id, "ask state of");
  if (t->state != CLOCK_timer_stopped && t->state != CLOCK_timer_running)
    ERROR_internal(source, __LINE__, "Invalid timer state %d for timer %d", t->state, id);
  return static_cast<CLOCK_timer_state_t>(t->state);
}

void CLOCK_reset_timer(unsigned short id) {
  Timer* t = timer_of(id, "reset");
  t->total = Snapshot{};
  if (t->state == CLOCK_timer_running) t->start = snapshot_now();
}

void CLOCK_delete_timer(unsigned short id) {
  Timer* t = timer_of(id, "delete");
  t->state = CLOCK_timer_free;
  if (id < lowest_maybe_free) lowest_maybe_free = id;
  if (--live == 0) {
    SM_free(table);
    table = nullptr;
    slots = 0;
    lowest_maybe_free = 0;
  }
}

// To the nanosecond the clock gives, not to the millisecond: callers subtract two readings,
// and whole milliseconds would make short intervals read as 0.
double CLOCK_get_time_of_day(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec % 86400) + ts.tv_nsec * 1e-9;
}

// ---- call records -----------------------------------------------------------------------

CLOCK_function_record_set_s* CLOCK_new_function_record_set(void) {
  auto* set = static_cast<CLOCK_function_record_set_s*>(
      SM_alloc_persistent(sizeof(CLOCK_function_record_set_s)));
  if (set == nullptr) ERROR_internal(source, __LINE__, "No storage for a function record set");
  set->n_records = 0;
  set->records = nullptr;
  return set;
}

void CLOCK_del_function_record_set(CLOCK_function_record_set_s* set) {
  if (set == nullptr) return;
  for (int i = 0; i < set->n_records; ++i) {
    SM_free(set->records[i]->name);
    SM_free(set->records[i]);
  }
  SM_free(set->records);
  SM_free(set);
}

void CLOCK_add_function_call_record(CLOCK_function_record_set_s* set, const char* name, double cpu,
                                    double real) {
  if (set == nullptr || name == nullptr)
    ERROR_internal(source, __LINE__, "Function call record needs a set and a name");
  CLOCK_function_record_s* record = nullptr;
  for (int i = 0; i < set->n_records && record == nullptr; ++i)
    if (strcmp(set->records[i]->name, name) == 0) record = set->records[i];
  if (record == nullptr) {
    if (set->n_records % 16 == 0) {
      const size_t size = sizeof(CLOCK_function_record_s*) * (set->n_records + 16);
      void* p = set->records == nullptr ? SM_alloc_persistent(size)
                                        : SM_realloc_persistent(set->records, size);
      if (p == nullptr) ERROR_internal(source, __LINE__, "No storage for function call records");
      set->records = static_cast<CLOCK_function_record_s**>(p);
    }
    record = static_cast<CLOCK_function_record_s*>(SM_alloc_persistent(sizeof *record));
    if (record == nullptr)
      ERROR_internal(source, __LINE__, "No storage for a function call record");
    record->name = SM_string_copy_persistent(name);
    record->calls = 0;
    record->cpu = 0.0;
    record->real = 0.0;
    set->records[set->n_records++] = record;
  }
  ++record->calls;
  record->cpu += cpu;
  record->real += real;
}

void CLOCK_total_function_record_set(const CLOCK_function_record_set_s* set, int* calls,
                                     double* cpu, double* real) {
  int c = 0;
  double u = 0.0, r = 0.0;
  for (int i = 0; set != nullptr && i < set->n_records; ++i) {
    c += set->records[i]->calls;
    u += set->records[i]->cpu;
    r += set->records[i]->real;
  }
  if (calls != nullptr) *calls = c;
  if (cpu != nullptr) *cpu = u;
  if (real != nullptr) *real = r;
}

void CLOCK_print_real_time_report(const CLOCK_function_record_set_s* set, int top,
                                  const char* title) {
  static const char rule[] = "----------------------------------------------------------------\n";
  static const char double_rule[] =
      "================================================================\n";
  const int n_records = set != nullptr ? set->n_records : 0;
  // More entries than records would stay empty, so the list is never larger than the set.
  const int size = top < 1 ? 0 : top < n_records ? top : n_records;
  const CLOCK_function_record_s** best = nullptr;
  if (size > 0) {
    best = static_cast<const CLOCK_function_record_s**>(
        SM_calloc(static_cast<size_t>(size), sizeof *best));
    if (best == nullptr) ERROR_internal(source, __LINE__, "No storage for the real-time report");
  }
  int filled = 0;
  for (int i = 0; i < n_records && size > 0; ++i) {
    const CLOCK_function_record_s* r = set->records[i];
    int at = 0;
    while (at < size && best[at] != nullptr && best[at]->real >= r->real) ++at;
    if (at == size) continue;
    for (int j = size - 1; j > at; --j) best[j] = best[j - 1];
    best[at] = r;
    if (filled < size) ++filled;
  }

  ERROR_lprintf("%s", double_rule);
  ERROR_lprintf("%s: report for top %d calls in operation:\n", title != nullptr ? title : "",
                filled);
  ERROR_lprintf("\n");
  ERROR_lprintf("%s", rule);
  ERROR_lprintf("Function Name                      Calls   CPU total  Real total\n");
  ERROR_lprintf("%s", rule);
  for (int i = 0; i < filled; ++i)
    ERROR_lprintf("%-32s%8d%12.2f%12.2f\n", best[i]->name, best[i]->calls, best[i]->cpu,
                  best[i]->real);
  ERROR_lprintf("%s", rule);
  int calls;
  double cpu, real;
  CLOCK_total_function_record_set(set, &calls, &cpu, &real);
  ERROR_lprintf("%-32s%8d%12.2f%12.2f\n", "TOTALS ACROSS ALL CALLS", calls, cpu, real);
  ERROR_lprintf("%s", double_rule);
  SM_free(best);
}
