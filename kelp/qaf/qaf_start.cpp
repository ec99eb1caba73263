// The module's start inside a host, its error table and its module root.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "kelp/callback/callback.h"
#include "kelp/cfi/cfi.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/dictionary/om_boot_private.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/dictionary/om_schema.h"
#include "kelp/om/maps/om_init.h"
#include "kelp/om/om.h"
#include "kelp/qaf/qaf_private.h"
#include "kelp/rdebug/rdebug.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/tag/tag.h"

namespace {

const ERROR_code_message_s kMessages[] = {
    {3315000, "Part file is not structured storage."},
    {3315001, "Folder needs to be opened as write-transacted."},
    {3315002, "Folder does not exist in file."},
    {3315003, "Folder already open for write."},
    {3315004, "Problems loading zrxml library."},
    {3315005, "Invalid mode parameter."},
    {3315006, "Invalid folder location parameter."},
    {3315007, "Invalid filename parameter."},
    {3315008, "Direct editting of quick access data is not supported for Velt parts."},
    {3315009, "Invalid temporary directory."},
    {3315010, "Folder mode does not support operation."},
    {3315011, "This routine is not supported for Velt parts."},
    {3315012, "Failed to import quick access data into Velt."},
    {3315013, "Locked attributes cannot be edited."},
    {3315014, "Failed to create quick access named reference file."},
    {0, nullptr}};

// The module root lives in the object heap of one storage-manager run: a later run, or a
// world booted again without the schema, starts the module afresh.
SM__Hold g_hold;
bool g_started = false;
// Set only by the standalone start, which then owns the error module, the storage manager and
// the file channels it started.
bool g_standalone = false;
QAF_module_root_s* g_root = nullptr;
// The standalone log this module made, until its stop: removed there when nothing was written.
std::string g_log;

// An empty log says nothing; it goes, as the error module's own empty log goes.
void remove_if_empty(std::string& name) {
  struct stat st {};
  if (!name.empty() && lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
    unlink(name.c_str());
  name.clear();
}

bool root_is_current() {
  return g_root != nullptr && g_hold.current() && OM__ask_boot_state() == 2 &&
         OM_lookup_schema("QAF", 0) != nullptr && QAF_module_root_c > 0 &&
         OM_lookup_class("QAF_module_root") == QAF_module_root_c;
}

void forget_if_lapsed() {
  if (g_root != nullptr && !root_is_current()) {
    g_root = nullptr;
    g_started = false;
    g_standalone = false;
    g_hold.drop();
  }
}

void make_module_root() {
  // A new root has no file maps, so no transaction file of an earlier run need be found where
  // it was made: the directory is chosen again, from the settings of this run.
  QAF__forget_temp_dir();
  OM_init_module();
  QAF_init_schema();
  OM_object_s* root = OM_create_object(QAF_module_root_c);
  if (root == nullptr)
    ERROR_internal(ERROR_line, "couldn't create the quick access folders module root");
  TAG_file_s* file = TAG_establish_file(0, "QAF module root");
  OM_create_root_object(root, file);
  g_root = root;
  g_hold.take();
}

// The host is ending: the transacted data of every part goes with it, the maps stay.
void delete_transaction_files(int, const void*, void*) {
  forget_if_lapsed();
  if (g_root == nullptr) return;
  QAF_file_map_s** maps = nullptr;
  const int n = QAF__root_ask_file_maps(g_root, &maps);
  for (int i = 0; i < n; ++i) {
    const char* name = QAF__file_map_temp_filename(maps[i]);
    QAF__release_transaction_file(name);
    if (name != nullptr && CFI_ask_file_exist(name) == 0) CFI_delete_file(name, 0);
  }
  SM_free(maps);
}

}  // namespace

bool QAF__is_started(void) {
  forget_if_lapsed();
  return g_started && g_root != nullptr;
}

QAF_module_root_s* QAF__establish_module_root(void) {
  forget_if_lapsed();
  if (g_root == nullptr) make_module_root();
  return g_root;
}

bool QAF__tracing(void) {
  return MACH__checking_level > 0 && RDEBUG_ask_flag("qaf", 1) == RDEBUG_ON;
}

QAF_module_root_s* QAF_ask_module_root(void) {
  forget_if_lapsed();
  return g_root;
}

namespace {

// Shared by both starts: the module root, the error table and the debug tokens.
void common_start() {
  QAF__establish_module_root();
  ERROR_unregister_decoder_fn(QAF_ERROR_BASE, QAF_ERROR_COUNT);
  ERROR_register_decoder_fn(QAF_ERROR_BASE, QAF_ERROR_COUNT, ERROR_decode_in_table, kMessages);
  RDEBUG_init_module();
  RDEBUG_register_token("qaf");
  RDEBUG_register_token("qaf_timer");
  g_started = true;
}

// The standalone log: a new file of mode 0600 that no one else held, "qafXXXXXX.log" in TMPDIR,
// else /tmp. Empty when none could be made; the error module then keeps its default name.
std::string make_log_name() {
  const char* dir = getenv("TMPDIR");
  if (dir == nullptr || dir[0] == '\0') dir = "/tmp";
  std::string name = dir;
  if (name.back() != '/') name += '/';
  name += "qafXXXXXX.log";
  if (name.size() > ERROR_LOG_NAME_MAX) return std::string();
  const int fd = mkstemps(name.data(), 4);
  if (fd < 0) return std::string();
  ::close(fd);
  return name;
}

}  // namespace

bool QAF__is_standalone(void) { return g_standalone && QAF__is_started(); }

int QAF_init_module(void) {
  if (QAF__is_started()) return 0;
  try {
    g_standalone = true;
    const bool debug = getenv("QAF_DEBUG") != nullptr;
    if (!debug) ERROR_set_signals_enabled(false);
    ERROR_disable_exit_handler();
    ERROR_init_module_no_log_file();
    SM_init_module();
    g_log = make_log_name();
    if (!g_log.empty()) ERROR_set_system_log(g_log.c_str());
    // A host that started the error module first keeps its own log: this one is never written.
    if (g_log != ERROR_ask_system_log()) remove_if_empty(g_log);
    ERROR_init_module();
    ERROR_set_log_file_status(debug ? ERROR_log_file_keep : ERROR_log_file_keep_if_errors);
    const int status = CFI_initialize();
    common_start();
    return status;
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    const int code = ex.askCode();
    ex.doDefaultEndAction(ERROR_recover_default);
    return code;
  } catch (const std::bad_alloc&) {
    return CFI_err_out_of_memory;
  }
}

int QAF_exit_module(void) {
  forget_if_lapsed();
  if (!g_standalone) return 0;
  g_standalone = false;
  g_started = false;
  // The objects stay in the world, but the storage they live in may be released by the stops
  // below or by whoever started it first: a later start makes a root of its own.
  g_root = nullptr;
  g_hold.drop();
  int status = 0;
  try {
    fm1901(&status);
    ERROR_exit_module();
    SM_exit_module();
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    status = ex.askCode();
    ex.doDefaultEndAction(ERROR_recover_default);
  }
  remove_if_empty(g_log);
  return status;
}

void QAF_init_module_zr(void) {
  if (QAF__is_started()) return;
  common_start();
  // The host adds its reason before it starts its modules; adding to reason 0 would raise.
  const int reason = CALLBACK_ask_reason_number("ZRII: terminate");
  if (reason == 0) {
    ERROR_note(ERROR_line,
               "QAF_init_module_zr: the host has no reason \"ZRII: terminate\"; transaction files "
               "are not deleted when it ends");
    return;
  }
  CALLBACK_add_function(reason, delete_transaction_files, nullptr);
}

char* QAF_decode_error(int code) { return (char*)ERROR_decode(code); }
