// The storage manager for the rest of the system: its reports become raised errors, its codes
// decode through the error module, and a failed operating-system allocation writes memory
// reports to the system log.

#include <cstdio>
#include <exception>
#include <new>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/sm/sm_private.h"

namespace {

// Every error raised here names this source.
constexpr const char* source = "kelp/sm/sm_init";

const ERROR_code_message_s sm_messages[] = {
    {901, "Invalid address found in Storage Manager"},
    {902, "Bad size for allocation request in Storage Manager"},
    {903, "Out of memory"},
    {904, "Attempt to free already free memory in Storage Manager"},
    {905, "Invalid Storage Manager mark identifier specified"},
    {906, "Invalid trailer found in Storage Manager block"},
    {907, "Storage Manager overwritten"},
    {908, "Storage Manager operation attempted on free block"},
    {909, "Bad type passed to Storage Manager"},
    {910, "Operation attempted on persistant Storage Manager block"},
    {911, "Operation attempted on transient Storage Manager block"},
    {912, "Bad state passed to Storage Manager"},
    {913, "Unexpected zero size Storage Manager block found"},
    {914, "Storage Manager corrupted"},
    {917, "Found more transient Storage Manager blocks than expected"},
    {918, "Found more persistent Storage Manager blocks than expected"},
    {919, "Storage Manager free chain corrupt"},
    {920, "Invalid storage area identifier"},
    {921, "Operation invalid on system storage area"},
    {922, "Memory block not allocated in correct area"},
    {923, "Invalid Storage Manager option specified"},
    {924, "Internal Storage Manager assertion failure"},
    {925, "SM_free disabled on this area"},
    {926, "SM_free_in_area called with inconsistent arguments"},
    {0, nullptr},
};

int module_count = 0;
unsigned oom_handle = 0;
bool oom_details_written = false;

// The name of an area for a message, without a report of its own for an unknown area.
const char* area_name(int area) {
  const SM__area_s* a = SM__ask_area_record(area);
  const char* name = a != nullptr ? BSM_ask_pool_name(a->pool) : nullptr;
  return name != nullptr ? name : "(null)";
}

void sm_error_handler(int code, const void* a, int v) {
  switch (code) {
    case SM_err_invalid_address:
      ERROR_severe(source, __LINE__, code, "Invalid address (&%p) found in integrity check", a);
    case SM_err_bad_size:
      ERROR_raise(source, __LINE__, code, "Bad size (%d) for allocation request", v);
    case SM_err_out_of_memory:
      ERROR_raise(source, __LINE__, code,
                  "Run out of space whilst trying to allocate block of %d bytes", v);
    case SM_err_already_free:
      ERROR_raise(source, __LINE__, code, "Attempt to free already free block at &%p", a);
    case SM_err_bad_mark:
      ERROR_raise(source, __LINE__, code, "Invalid mark identifier (%d) specified", v);
    case SM_err_bad_trailer:
      ERROR_severe(source, __LINE__, code, "Invalid trailer (%d) found in block &%p", v, a);
    case SM_err_overwritten:
      ERROR_severe(source, __LINE__, code, "Block (&%p) overwritten", a);
    case SM_err_free_block:
      ERROR_raise(source, __LINE__, code, "Operation attempted on free block (&%p)", a);
    case SM_err_bad_type:
      ERROR_raise(source, __LINE__, code, "Bad storage type %d specified", v);
    case SM_err_persistent_block:
      ERROR_raise(source, __LINE__, code, "Operation attempted on persistant block (&%p)", a);
    case SM_err_transient_block:
      ERROR_raise(source, __LINE__, code, "Operation attempted on transient block (&%p)", a);
    case SM_err_bad_state:
      ERROR_raise(source, __LINE__, code, "Bad state %d found", v);
    case SM_err_zero_size:
      ERROR_severe(source, __LINE__, code, "Impossible zero size block found (&%p)", a);
    case SM_err_corrupted:
      ERROR_severe(source, __LINE__, code, "Storage manager corrupted sm line %d", v);
    case SM_err_not_initialised:
      ERROR_raise(source, __LINE__, code, "Storage manager called when not initialised");
    case SM_err_init_failed:
      ERROR_severe(source, __LINE__, code, "Storage manager initialisation failure");
    case SM_err_extra_transient:
      ERROR_raise(source, __LINE__, code, "Found %d more transient blocks than expected", v);
    case SM_err_extra_persistent:
      ERROR_raise(source, __LINE__, code, "Found %d more persistent blocks than expected", v);
    case SM_err_free_chain_corrupt:
      ERROR_severe(source, __LINE__, code, "SM free chain corrupt sm line %d", v);
    case SM_err_bad_area:
      ERROR_raise(source, __LINE__, code, "Invalid area identifier %d", v);
    case SM_err_system_area:
      ERROR_raise(source, __LINE__, code, "Can not perform operation on system area (%s %d)",
                  area_name(v), v);
    case SM_err_wrong_area:
      ERROR_raise(source, __LINE__, code, "Memory block &%p is not in area %s %d", a, area_name(v),
                  v);
    case SM_err_bad_option:
      ERROR_raise(source, __LINE__, code, "Bad SM option %d specified", v);
    case SM_err_assertion:
      ERROR_severe(source, __LINE__, code, "SM assertion failure on line %d", v);
    case SM_err_free_disabled:
      ERROR_raise(source, __LINE__, code,
                  "Attempt to use SM_free on &%p in area %s %d for which it is disabled", a,
                  area_name(v), v);
    case SM_err_free_in_wrong_area:
      ERROR_raise(source, __LINE__, code,
                  "SM_free_in_area called for &%p which is not in area %s %d", a, area_name(v), v);
    default:
      ERROR_raise(source, __LINE__, code, "Unknown error code from SM %d (address &%p in %d)", code,
                  a, v);
  }
}

// Runs f; a failure in it (a report that needs memory while there is none) is dropped.
template <class F>
void without_failure(F f) {
  try {
    f();
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_quiet);
    ex.doDefaultEndAction(ERROR_recover_quiet);
  } catch (std::exception&) {
  }
}

// Runs before a failed operating-system allocation is tried again; it frees nothing. It is one
// of several handlers and must let the others run: what it cannot write for want of memory
// (the creation sites of a tracked area that cannot grow) is left out.
void out_of_memory_report(BSM_out_of_memory_info_t* info) {
  FILE* log = ERROR_ask_system_log_stream();
  if (log == nullptr) log = stderr;
  without_failure([&] { BSM_custom_print_statistics(log, std::fprintf); });
  if (!SM__oom_report_wants_details(info)) return;
  without_failure([&] { SM__custom_print_statistics_part(log, std::fprintf); });
  for (int area = SM_next_area(-2); area >= 0; area = SM_next_area(area)) {
    const SM__area_s* a = SM__ask_area_record(area);
    if (a != nullptr && a->tracking != nullptr)
      without_failure([&] { SM_lprint_top_allocators_in_area(area); });
  }
}

// Every system table handed out, with its owner and where it came from: the persistent area
// of one run of the storage manager, or the C++ heap while the storage manager was not
// running. A table is freed only into the allocator, and the run, it came from; tables of an
// earlier run went with that run's areas.
struct system_table {
  void* address;
  unsigned session;  // 0: the C++ heap
  SM__Hold* owner;
};
std::vector<system_table>& system_tables() {
  static std::vector<system_table> tables;
  return tables;
}

void release(const system_table& t) {
  if (t.session == 0)
    ::operator delete(t.address);
  else if (SM__is_started() && t.session == SM__ask_session())
    SM_free(t.address);
}

}  // namespace

bool SM__oom_report_wants_details(const BSM_out_of_memory_info_t* info) {
  if (info->large || info->status == BSM_status_low_memory || oom_details_written) return false;
  oom_details_written = true;
  return true;
}

SM_error_handler_t SM__ask_system_error_handler(void) { return sm_error_handler; }

void SM_init_module(void) {
  if (module_count > 0) {
    ++module_count;
    return;
  }
  ERROR_init_module_no_log_file();
  // A failed start raises 916 through the handler here, and the count stays 0 for a retry.
  if (!SM_init(sm_error_handler)) {
    // Someone else (the undo module, say) started the storage manager first.
    const SM_error_handler_t previous = SM_change_error_handler(sm_error_handler);
    if (previous != nullptr && previous != sm_error_handler)
      ERROR_collapse(source, __LINE__, "Attempt to set up conflicting error handlers for the SM");
  }
  BSM_register_out_of_memory_handler(out_of_memory_report, &oom_handle);
  ERROR_register_decoder_fn(SM_error_base, SM_error_count, ERROR_decode_in_table, sm_messages);
  ERROR_register_out_of_memory_code(SM_err_out_of_memory);
  module_count = 1;
}

void SM_exit_module(void) {
  if (module_count == 0) return;
  if (--module_count > 0) return;
  BSM_unregister_out_of_memory_handler(oom_handle);
  oom_handle = 0;
  ERROR_unregister_decoder_fn(SM_error_base, SM_error_count);
  // The decoder ranges and other system tables lay in the persistent area just released.
  if (SM_exit()) ERROR_reset_all_decoder_fns();
}

void* SM__alloc_system_table(size_t size, SM__Hold* owner) {
  if (size == 0) size = 1;
  void* p = nullptr;
  unsigned session = 0;
  if (SM__is_started()) {
    p = SM_alloc_persistent(size);
    if (p != nullptr) {
      session = SM__ask_session();
      owner->take();
    }
  }
  if (p == nullptr) p = ::operator new(size);
  system_tables().push_back({p, session, owner});
  return p;
}

void SM__free_system_table(void* table) {
  if (table == nullptr) return;
  auto& tables = system_tables();
  for (auto it = tables.begin(); it != tables.end(); ++it) {
    if (it->address != table) continue;
    const system_table t = *it;
    tables.erase(it);
    release(t);
    return;
  }
}

void SM__drop_system_tables(SM__Hold* owner) {
  auto& tables = system_tables();
  std::erase_if(tables, [owner](const system_table& t) {
    if (t.owner != owner) return false;
    release(t);
    return true;
  });
  owner->drop();
}
