#include "zriop/zriop.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "kelp/cfi/cfi.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/maps/om_init.h"
#include "kelp/pfedit/pfedit.h"
#include "kelp/rdebug/rdebug.h"
#include "kelp/sm/sm.h"
#include "kelp/tc/tc.h"
#include "kelp/text/text.h"
#include "kelp/undo/undo.h"
#include "zriop/zriop_private.h"

namespace {

FILE* journal = nullptr;
int depth = 0;  // journalled exports running: only the outermost writes its lines
int calls = 0;  // exports running, journalled or not

/* What the start has done, so that the stop undoes exactly that, each module through its own
   stop, and a second start does not count a module twice. */
enum Step : unsigned {
  step_storage = 1u << 0,
  step_log = 1u << 1,
  step_undo = 1u << 2,
  step_files = 1u << 3,
  step_om = 1u << 4,
};
unsigned started_steps = 0;
/* Starts not yet stopped: a host whose parts each start and stop the library keeps it running
   until the last of them stops. */
int starts = 0;

constexpr int kCodeBase = 400000;
constexpr int kCodeCount = 100;
const ERROR_code_message_s kMessages[] = {
    {ZRIOP_err_end_of_stream, "End of stream"},
    {ZRIOP_err_kernel_version_unreadable,
     "The saved kernel version of the body cannot be read from its transmit data"},
    {ZRIOP_err_no_read, "The stream has no read operation"},
    {ZRIOP_err_no_write, "The stream has no write operation"},
    {ZRIOP_err_cannot_open, "The file could not be opened"},
    {ZRIOP_err_no_control, "The stream has no control operation"},
    {ZRIOP_err_control_not_supported, "The control code is not supported by this stream"},
    {ZRIOP_err_no_seek, "The stream has no seek operation"},
    {ZRIOP_err_file_not_found, "File not found"},
    {ZRIOP_err_bad_argument, "Bad argument"},
    {ZRIOP_err_no_such_body, "No such body or partition"},
    {ZRIOP_err_kernel_not_available, "The modelling kernel is not available"},
    {ZRIOP_err_unknown_property, "Unknown property code"},
    {ZRIOP_err_not_a_part_file, "The file is not a part file"},
    {ZRIOP_err_kernel_code_out_of_range,
     "The modelling kernel failed with a code outside the kernel's range"},
    {0, nullptr}};

struct ExitWork {
  void (*fns[ZRIOP__EXIT_WORK_MAX])(void);
  int count;
};
ExitWork exit_work[2] = {};

void write_line(const char* indent, const char* format, va_list args) {
  std::fputs(indent, journal);
  std::vfprintf(journal, format, args);
  std::fputc('\n', journal);
  // A journal is read after a crash too.
  std::fflush(journal);
}

void vjournal_in(const char* format, va_list args) {
  ++depth;
  if (journal != nullptr && depth <= 1) write_line("", format, args);
}

void vjournal_out(const char* format, va_list args) {
  --depth;
  if (journal != nullptr && depth <= 0) write_line("    ", format, args);
}

void open_journal() {
  const char* name = std::getenv("ZRIOP_JOURNAL");
  if (journal != nullptr && journal != stdout) std::fclose(journal);
  journal = nullptr;
  if (name == nullptr) return;
  journal = std::strcmp(name, "-") == 0 ? stdout : std::fopen(name, "w");
}

void close_journal() {
  if (journal != nullptr && journal != stdout) std::fclose(journal);
  journal = nullptr;
}

bool debugging() { return std::getenv("ZRIOP_DEBUG") != nullptr; }

/* A failure ends at the interface as a code: the log that tells what it was is kept at the
   stop. The error module counts only the errors nobody caught, so its own policy would not. */
void keep_log_of_failure() {
  if (ERROR_ask_log_file_status() == ERROR_log_file_keep_if_errors)
    ERROR_set_log_file_status(ERROR_log_file_keep);
}

/* The system log's name: a file we create ourselves, mode 0600, where no one else can have
   put a file or a link first. */
std::string make_log_name() {
  std::string dirs[2];
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && tmpdir[0] != '\0') dirs[0] = tmpdir;
  dirs[1] = "/tmp";
  for (const std::string& dir : dirs) {
    if (dir.empty()) continue;
    std::string name = dir + (dir.back() == '/' ? "" : "/") + "zriopXXXXXX";
    if (name.size() > ERROR_LOG_NAME_MAX) continue;
    const int fd = mkstemp(name.data());
    if (fd < 0) continue;
    close(fd);
    return name;
  }
  ERROR_raise(ERROR_line, ERROR_code_log_not_opened,
              "No temporary file for the system log could be made in $TMPDIR or /tmp");
}

/* A stop step that raises must not keep the steps after it from running. */
template <typename Fn>
void stop_step(const char* what, Fn&& step) {
  try {
    step();
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_catch_all);
    const int code = ex.askCode();
    ex.doDefaultEndAction(ERROR_recover_catch_all);
    ZRIOP__log_ended(what, code);
  }
}

void run_exit_work(ZRIOP__exit_stage_t stage) {
  const ExitWork& work = exit_work[stage];
  for (int i = 0; i < work.count; ++i) stop_step("ZRIOP_exit_module", work.fns[i]);
}

#ifdef ZRIOP_THIN
/* The earlier start: the system services and the file interface only. The object manager is
   started by the occurrence loader when the schema directory is named. */
int start(ZRIOP__Call& call) {
  open_journal();
  call.entry("ZRIOP_init_module");
  if (!debugging()) ERROR_set_signals_enabled(false);
  ERROR_init_module_no_log_file();
  if ((started_steps & step_storage) == 0) {
    SM_init_module();
    started_steps |= step_storage;
  }
  if ((started_steps & step_log) == 0) {
    const std::string log = make_log_name();
    ERROR_set_system_log(log.c_str());
    started_steps |= step_log;
    ERROR_init_module();
  }
  if (ERROR_ask_base(ZRIOP_err_bad_argument) != kCodeBase)
    ERROR_register_decoder_fn(kCodeBase, kCodeCount, ERROR_decode_in_table, kMessages);
  // The part-file layer's messages, for the codes its failures carry through the interface.
  PFEDIT_init_module();
  ERROR_set_log_file_status(ERROR_log_file_keep_if_errors);
  int status = 0;
  if ((started_steps & step_files) == 0) {
    CFI_enable_character_checking(false);
    status = CFI_initialize();
    started_steps |= step_files;
  }
  // Whoever starts the object manager, the stop takes it down with the rest.
  started_steps |= step_om;
  return status;
}
#else
int start(ZRIOP__Call& call) {
  open_journal();
  if (!debugging()) ERROR_set_signals_enabled(false);
  ERROR_disable_exit_handler();
  ERROR_init_module_no_log_file();
  if ((started_steps & step_storage) == 0) {
    SM_init_module();
    started_steps |= step_storage;
  }
  MACH_set_checking_from_env("ZRII_CHECKING_LEVEL");
  if ((started_steps & step_log) == 0) {
    const std::string log = make_log_name();
    call.entry("%s", log.c_str());
    ERROR_set_system_log(log.c_str());
    started_steps |= step_log;
    ERROR_init_module();
  }
  if (ERROR_ask_base(ZRIOP_err_bad_argument) != kCodeBase)
    ERROR_register_decoder_fn(kCodeBase, kCodeCount, ERROR_decode_in_table, kMessages);
  if ((started_steps & step_undo) == 0) {
    UNDO_init_module();
    started_steps |= step_undo;
  }
  if ((started_steps & step_om) == 0) {
    OM_init_module();
    started_steps |= step_om;
  }
  if (MACH__checking_level >= 1) RDEBUG_init_module();
  TEXT_init_module();
  // The part-file layer's messages, for the codes its failures carry through the interface.
  PFEDIT_init_module();
  if (debugging()) {
    ERROR_set_log_file_status(ERROR_log_file_keep);
    ERROR_set_traceback(true);
  } else {
    ERROR_set_log_file_status(ERROR_log_file_keep_if_errors);
    ERROR_set_traceback(false);
  }
  int status = 0;
  if ((started_steps & step_files) == 0) {
    CFI_enable_character_checking(false);
    CFI_enhance_filelength_limits();
    status = CFI_initialize();
    started_steps |= step_files;
  }
  const int sockets = tc_init();
  // The start answers for the sockets; a file interface that did not start is still no success.
  return sockets != 0 ? sockets : status;
}
#endif

}  // namespace

/* ---- the journal and the interface's codes ---- */

void ZRIOP__journal_in(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vjournal_in(format, args);
  va_end(args);
}

void ZRIOP__journal_out(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vjournal_out(format, args);
  va_end(args);
}

int ZRIOP__ask_depth(void) { return calls; }

int ZRIOP__translate_error(int code) {
  switch (code) {
    case CSTREAM_err_no_read_callback:
      return ZRIOP_err_no_read;
    case CSTREAM_err_no_write_callback:
      return ZRIOP_err_no_write;
    case CSTREAM_err_no_seek_callback:
      return ZRIOP_err_no_seek;
    case CSTREAM_err_no_control_callback:
      return ZRIOP_err_no_control;
    case 641000:
    case 641002:
    case 1780002:
      return ZRIOP_err_not_a_part_file;
    case CFI_err_file_not_found:
      return ZRIOP_err_file_not_found;
    case CFI_err_end_of_file:
      return ZRIOP_err_end_of_stream;
    default:
      return code;
  }
}

// An export that writes no line does not count in the depth either, so that the exports it
// calls are journalled as the host's own would be.
ZRIOP__Call::ZRIOP__Call() : m_outermost(calls == 0), m_journalled(false) { ++calls; }

ZRIOP__Call::ZRIOP__Call(Start) : m_outermost(calls == 0) {
  ++calls;
  ++depth;
}

ZRIOP__Call::ZRIOP__Call(const char* format, ...) : m_outermost(calls == 0) {
  ++calls;
  va_list args;
  va_start(args, format);
  vjournal_in(format, args);
  va_end(args);
}

ZRIOP__Call::~ZRIOP__Call() {
  --calls;
  if (m_journalled && !m_done) --depth;
}

void ZRIOP__Call::entry(const char* format, ...) {
  if (journal == nullptr || depth > 1) return;
  va_list args;
  va_start(args, format);
  write_line("", format, args);
  va_end(args);
}

void ZRIOP__Call::result(const char* format, ...) {
  if (m_done) return;
  m_done = true;
  if (!m_journalled) return;
  va_list args;
  va_start(args, format);
  vjournal_out(format, args);
  va_end(args);
}

int ZRIOP__end_at_boundary(Kez::Error::Exception& ex, ZRIOP__on_raise how) {
  keep_log_of_failure();
  int code = ex.askCode();
  try {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    ex.doDefaultEndAction(ERROR_recover_default);
  } catch (Kez::Error::Exception& again) {
    // An escape, or the code that only a catch-all stops: past this frame is the host, which
    // cannot take an exception, so it ends here too.
    ERROR_CATCH_START(again, ERROR_recover_catch_all);
    code = again.askCode();
    again.doDefaultEndAction(ERROR_recover_catch_all);
  }
  return how == ZRIOP__on_raise::translate ? ZRIOP__translate_error(code) : code;
}

int ZRIOP__foreign_code(bool out_of_memory) {
  return out_of_memory ? SM_err_out_of_memory : ERROR_code_internal;
}

int ZRIOP__code_of_current(void) {
  keep_log_of_failure();
  try {
    throw;
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    const int code = ex.askCode();
    ex.doDefaultEndAction(ERROR_recover_default);
    return code;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (std::bad_alloc&) {
    return ZRIOP__foreign_code(true);
  } catch (...) {
    return ZRIOP__foreign_code(false);
  }
}

#ifdef ZRIOP_THIN
bool ZRIOP__run_at_point(void (*work)(void*), void* data, int* code) {
  ERROR_handler_s point;
  ERROR_set_handler(&point);
  bool returned = false;
  try {
    returned = ERROR_run_protected(work, data);
  } catch (...) {
    ERROR_cancel_handler(&point);
    try {
      throw;
    } catch (Kez::Error::Exception&) {
      throw;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (std::bad_alloc&) {
      *code = ZRIOP__foreign_code(true);
    } catch (...) {
      *code = ZRIOP__foreign_code(false);
    }
    return false;
  }
  if (!returned) {
    *code = ERROR_ask_failure_code(&point);
    try {
      ERROR_acknowledge_handled(&point);
    } catch (...) {
      ERROR_cancel_handler(&point);
      throw;
    }
  }
  ERROR_cancel_handler(&point);
  return returned;
}
#endif

int ZRIOP__returned(int status) {
  // The end of a stream is how every read loop stops, not a failure.
  if (status != 0 && status != ZRIOP_err_end_of_stream) keep_log_of_failure();
  return status;
}

void ZRIOP__log_ended(const char* function, int code) {
  if (ERROR_ask_system_log_stream() == nullptr) return;
  const char* text = ERROR_decode(code);
  ERROR_lprintf("%s ended error %d (%s)\n", function, code, text != nullptr ? text : "no text");
}

void ZRIOP__register_exit_work(ZRIOP__exit_stage_t stage, void (*fn)(void)) {
  if (fn == nullptr || (stage != ZRIOP__exit_unload_kernel && stage != ZRIOP__exit_clear_caches))
    ERROR_internal(ERROR_line, "No stop work %p at stage %d", reinterpret_cast<void*>(fn),
                   static_cast<int>(stage));
  ExitWork& work = exit_work[stage];
  for (int i = 0; i < work.count; ++i)
    if (work.fns[i] == fn) return;
  if (work.count == ZRIOP__EXIT_WORK_MAX)
    ERROR_internal(ERROR_line, "More than %d functions for one stage of the stop",
                   ZRIOP__EXIT_WORK_MAX);
  work.fns[work.count++] = fn;
}

/* ---- start and stop ---- */

int ZRIOP_init_module(void) {
  ZRIOP__Call call{ZRIOP__Call::Start{}};
  const int status = ZRIOP__guard(call, ZRIOP__on_raise::raw, [&] {
    if (starts > 0) {
      // Running already: counted, and nothing started twice; the journal goes on.
#ifdef ZRIOP_THIN
      call.entry("ZRIOP_init_module");
      const int again = 0;
#else
      const char* log = ERROR_ask_system_log();
      call.entry("%s", log != nullptr ? log : "");
      const int again = tc_init();
#endif
      ++starts;
      return again;
    }
    // A start that raised is not counted: the next stop undoes what it did all the same.
    const int first = start(call);
    starts = 1;
    return first;
  });
  call.result("=> %d", status);
  return status;
}

void ZRIOP_exit_module(void) {
  ZRIOP__Call call("ZRIOP_exit_module");
  if (starts > 1) {
    --starts;
    return;
  }
  starts = 0;
  close_journal();
  ZRIOP__guard_void(call, "ZRIOP_exit_module", [] {
    // Their records and files live in what the steps below release.
    stop_step("ZRIOP_close_part", ZRIOP__close_open_parts);
    run_exit_work(ZRIOP__exit_unload_kernel);
    if ((started_steps & step_files) != 0) {
      stop_step("fm1901", [] {
        int status = 0;
        fm1901(&status);
      });
      started_steps &= ~step_files;
    }
    // Before the undo module and the storage manager, whose marks and memory its world holds.
    if ((started_steps & step_om) != 0) {
      stop_step("OM_exit_module", OM_exit_module);
      started_steps &= ~step_om;
    }
    if ((started_steps & step_undo) != 0) {
      stop_step("UNDO_exit_module", UNDO_exit_module);
      started_steps &= ~step_undo;
    }
    if ((started_steps & step_log) != 0) {
      stop_step("ERROR_exit_module", ERROR_exit_module);
      started_steps &= ~step_log;
    }
    if ((started_steps & step_storage) != 0) {
      stop_step("SM_exit_module", SM_exit_module);
      started_steps &= ~step_storage;
    }
    run_exit_work(ZRIOP__exit_clear_caches);
  });
}

void ZRIOP_set_tracebacks(int on) {
  ZRIOP__Call call;
  ZRIOP__guard_void(call, "ZRIOP_set_tracebacks", [&] { ERROR_set_traceback(on != 0); });
}

void ZRIOP_set_signals_enabled(int on) {
  ZRIOP__Call call("ZRIOP_SET_SIGNALS_ENABLED %d\n", on);
  ZRIOP__guard_void(call, "ZRIOP_set_signals_enabled", [&] { ERROR_set_signals_enabled(on != 0); });
  call.result("=>");
}
