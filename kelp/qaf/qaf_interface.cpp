// The folder interface: opening a folder in one of the six modes (the kind of folder and the
// storage file chosen by mode and part), writing, appending, reading and closing, the binding of
// the XML library, and the traces and timings of the "qaf" and "qaf_timer" tokens.
//
// Standalone, failures raised inside come back as codes; in a host they pass on, except the
// open's "file not found" and "not a compound file", which are mapped by mode and returned.

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "kelp/clock/clock.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/om.h"
#include "kelp/qaf/qaf_private.h"
#include "kelp/rdebug/rdebug.h"
#include "kelp/sm/sm.h"
#include "kelp/zrxml/zrxml.h"

namespace {

constexpr int kNotStorageFile = 1021080;

const char* const kModes[] = {"R", "W", "N", "RT", "WT", "NT"};

bool valid_mode(const char* mode) {
  if (mode == nullptr) return false;
  for (const char* m : kModes)
    if (std::strcmp(mode, m) == 0) return true;
  return false;
}
bool is_mode(const char* mode, const char* what) {
  return mode != nullptr && std::strcmp(mode, what) == 0;
}
bool transacted_write(const char* mode) { return is_mode(mode, "WT") || is_mode(mode, "NT"); }

const char* text(const char* s) { return s != nullptr ? s : "(null)"; }

// The CPU and real time of one call, when "qaf_timer" is on.
class Timer {
 public:
  Timer() {
    if (MACH__checking_level > 0 && RDEBUG_ask_flag("qaf_timer", 1) == RDEBUG_ON) {
      id_ = CLOCK_create_timer(true);
      on_ = true;
    }
  }
  ~Timer() { drop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // Reads and deletes the timer; the values go into the line that format starts.
  template <class... A>
  void report(const char* format, A... args) {
    if (!on_) return;
    on_ = false;
    CLOCK_timer_values_s v{};
    CLOCK_read_timer(id_, CLOCK_read_timer_delete, &v);
    QAF__trace(format, args..., v.cpu_time, v.real_time);
  }
  void drop() {
    if (!on_) return;
    on_ = false;
    CLOCK_delete_timer(id_);
  }

 private:
  unsigned short id_ = 0;
  bool on_ = false;
};

// The end of a catch: in a host the failure passes on; otherwise (standalone, or before any
// start) the code comes back.
int caught(Kez::Error::Exception& ex, const char* where, Timer* timer) {
  const int code = ex.askCode();
  if (QAF__tracing()) QAF__trace("%s: error code %d\n", where, code);
  if (timer != nullptr) timer->drop();
  if (QAF__is_started() && !QAF__is_standalone()) throw;
  ERROR_CATCH_START(ex, ERROR_recover_default);
  ex.doDefaultEndAction(ERROR_recover_default);
  return code;
}

// Closes a folder that is being given up, keeping the first failure.
void give_up(QAF_folder_s* folder) {
  if (folder == nullptr) return;
  try {
    QAF__folder_close_and_delete(folder);
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_quiet);
    ex.doDefaultEndAction(ERROR_recover_quiet);
  }
}

// "File not found" and "not a compound file", by mode.
int map_open_code(int code, const char* mode) {
  if (code != kNotStorageFile && code != CFI_err_file_not_found) return code;
  if (is_mode(mode, "R")) return QAF_err_folder_not_found;
  if (is_mode(mode, "W") || is_mode(mode, "N")) return QAF_err_not_structured_storage;
  return code;
}

// A folder of a part the product-data manager keeps.
QAF_folder_s* open_zrmgr_folder(const char* filename, const char* location, const char* mode,
                                int* status) {
  QAF_module_root_s* root = QAF__establish_module_root();
  bool closable = true;
  const bool held = QAF__root_ask_shared_storage_file(root, filename, &closable) != nullptr;
  bool binary = false;
  const bool reading = is_mode(mode, "R") || is_mode(mode, "RT");
  if (reading && QAF__is_known_folder(location, &binary) && !held)
    return QAF__external_folder_open(filename, filename, location, mode, status);
  if (is_mode(mode, "W") || is_mode(mode, "N")) {
    *status = QAF_err_direct_edit_of_zrmgr_part;
    return nullptr;
  }
  char* data_file = nullptr;
  bool from_db = false;
  QAF__zrmgr_ask_part_data_file(filename, &data_file, &from_db);
  if (data_file == nullptr) {
    *status = QAF_err_folder_not_found;
    return nullptr;
  }
  QAF_folder_s* folder = nullptr;
  try {
    folder = QAF__sstg_folder_open(filename, data_file, true, false, location, mode, status);
    if (from_db) QAF__folder_set_from_db(folder, true);
  } catch (...) {
    SM_free(data_file);
    throw;
  }
  SM_free(data_file);
  return folder;
}

}  // namespace

void QAF__trace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char line[2048];
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  ERROR_lprintf("%s", line);
  std::fputs(line, stdout);
  std::fflush(stdout);
}

namespace {

// Whatever the transaction file of a map made by a failing open holds came from that open
// alone; without its map no one would ever commit, discard or delete it.
void drop_made_map(QAF_file_map_s* made) {
  const char* temp = QAF__file_map_temp_filename(made);
  QAF__release_transaction_file(temp);
  if (temp != nullptr) ::unlink(temp);
  OM_delete_object(made);
}

}  // namespace

QAF_folder_s* QAF_folder__init__open(const char* filename, const char* location,
                                     const char* mode, int* status) {
  *status = 0;
  QAF_file_map_s* made = nullptr;
  QAF_folder_s* folder = nullptr;
  try {
    if (transacted_write(mode)) {
      bool created = false;
      QAF_file_map_s* map = QAF__ask_file_map(filename, true, &created);
      if (created) made = map;
      const char* temp = QAF__file_map_temp_filename(map);
      // Whoever made the map, a transaction file that holds nothing yet is created here.
      const bool new_file = !QAF__transaction_file_created(temp);
      folder = QAF__sstg_folder_open(filename, temp, false, new_file, location, mode, status);
    } else {
      bool done = false;
      if (is_mode(mode, "RT")) {
        QAF_file_map_s* map = QAF__ask_file_map(filename, false, nullptr);
        if (map != nullptr && QAF__file_map_drops_path(map, location)) {
          // Deleted in the transaction: the part's old bytes, or an earlier transacted write,
          // are no longer the folder, whatever the tree holds of its path.
          *status = QAF_err_folder_not_found;
          return nullptr;
        }
        if (map != nullptr && QAF__file_map_has_path(map, location)) {
          const char* temp = QAF__file_map_temp_filename(map);
          bool closable = true;
          if (!QAF__transaction_file_created(temp) &&
              QAF__root_ask_shared_storage_file(QAF__establish_module_root(), temp, &closable) ==
                  nullptr) {
            // The tree knows the location but nothing was written there yet.
            *status = QAF_err_folder_not_found;
            return nullptr;
          }
          folder = QAF__sstg_folder_open(filename, temp, false, false, location, mode, status);
          done = true;
        }
      }
      if (!done) {
        if (!QAF__ask_if_zrmgr_filename(filename))
          folder = QAF__sstg_folder_open(filename, filename, false, false, location, mode, status);
        else
          folder = open_zrmgr_folder(filename, location, mode, status);
      }
    }
    if (*status == 0 && folder != nullptr)
      QAF__root_add_open_folder(QAF__establish_module_root(), folder);
    if (*status != 0 && made != nullptr) {
      // A failure given as a status leaves nothing either: the half-made folder lets go of the
      // transaction file before the file and its map go.
      QAF_folder_s* half = folder;
      folder = nullptr;
      if (half != nullptr) {
        try {
          QAF__folder_close_and_delete(half);
        } catch (Kez::Error::Exception& inner) {
          ERROR_CATCH_START(inner, ERROR_recover_quiet);
          inner.doDefaultEndAction(ERROR_recover_quiet);
        }
      }
      QAF_file_map_s* map = made;
      made = nullptr;
      drop_made_map(map);
    }
  } catch (Kez::Error::Exception& ex) {
    *status = ex.askCode();
    if (made != nullptr) drop_made_map(made);
    if (QAF__tracing()) QAF__trace("QAF_folder__init__open: error code %d\n", *status);
    throw;
  }
  return folder;
}

int QAF_open_folder(const char* filename, const char* location, const char* mode,
                    QAF_folder_s** folder) {
  if (folder != nullptr) *folder = nullptr;
  if (!valid_mode(mode)) return QAF_err_invalid_mode;
  if (location == nullptr) return QAF_err_invalid_location;
  if (filename == nullptr) return QAF_err_invalid_filename;
  if (folder == nullptr) return CFI_err_bad_parameter;
  const bool trace = QAF__tracing();
  if (trace)
    QAF__trace("QAF_open_folder: filename '%s', folder '%s', mode '%s'\n", filename, location,
               mode);
  Timer timer;
  int status = 0;
  try {
    QAF_folder_s* opened = QAF_folder__init__open(filename, location, mode, &status);
    *folder = opened;
    if (status != 0) {
      status = map_open_code(status, mode);
      *folder = nullptr;
      if (opened != nullptr) give_up(opened);
    }
  } catch (Kez::Error::Exception& ex) {
    QAF_folder_s* opened = *folder;
    *folder = nullptr;
    give_up(opened);
    const int code = ex.askCode();
    if (code == kNotStorageFile || code == CFI_err_file_not_found) {
      if (trace) QAF__trace("QAF_open_folder: error code %d\n", code);
      ERROR_CATCH_START(ex, ERROR_recover_quiet);
      ex.doDefaultEndAction(ERROR_recover_quiet);
      status = map_open_code(code, mode);
    } else {
      status = caught(ex, "QAF_open_folder", &timer);
    }
  } catch (const std::bad_alloc&) {
    QAF_folder_s* opened = *folder;
    *folder = nullptr;
    give_up(opened);
    status = CFI_err_out_of_memory;
  }
  if (trace) {
    if (status == 0)
      QAF__trace("\tQAF_open_folder: folder &%p opened in filename %s\n", (void*)*folder,
                 text(QAF__folder_temp_filename(*folder)));
    else
      QAF__trace("\tQAF_open_folder failed: error code %d\n", status);
  }
  timer.report("QAF_open_folder (filename %s folder %s): CPU time: %6.3f secs, Real time: %6.3f secs\n",
               filename, location);
  return status;
}

namespace {

int write_or_append(QAF_folder_s* folder, int length, const void* data, bool append) {
  if (folder == nullptr || length < 0 || (length > 0 && data == nullptr))
    return CFI_err_bad_parameter;
  Timer timer;
  const char* filename = nullptr;
  const char* location = nullptr;
  int result = 0;
  try {
    filename = QAF__folder_filename(folder);
    const char* mode = QAF__folder_mode(folder);
    location = QAF__folder_location(folder);
    if (QAF__tracing())
      QAF__trace("QAF_write_data: filename '%s', temp filename '%s', folder '%s', mode '%s'\n",
                 text(filename), text(QAF__folder_temp_filename(folder)), text(location),
                 text(mode));
    QAF_file_map_s* map = nullptr;
    if (transacted_write(mode)) {
      map = QAF__ask_file_map(filename, false, nullptr);
      if (MACH__checking_level > 0 && map == nullptr)
        ERROR_internal(ERROR_line, "assertion failed: map != NULL");
    }
    if (is_mode(mode, "R") || is_mode(mode, "RT")) {
      result = QAF_err_mode_not_supported;
    } else {
      QAF__folder_write(folder, length, data, append);
      // Marked only once written: a failed write must not make the save take what it left of
      // the transacted copy in place of the part's own folder.
      if (map != nullptr) QAF__file_map_set_node_status(map, location, QAF_NODE_MODIFIED);
      if (location != nullptr && std::strcmp(location, "qafmetadata") != 0) {
        QAF_folder_stats_s stats{};
        stats.flags = QAF_STATS_MODIFY_TIME;
        stats.modify_time = CLOCK_gmt();
        if (QAF__folder_is_new(folder)) {
          stats.flags |= QAF_STATS_CREATE_TIME;
          stats.create_time = stats.modify_time;
        }
        result = QAF_meta_set_folder_stats(filename, location, mode, &stats);
      }
    }
    if (result != 0 && QAF__tracing()) QAF__trace("QAF_write_data: error code %d\n", result);
  } catch (Kez::Error::Exception& ex) {
    return caught(ex, "QAF_write_data", &timer);
  } catch (const std::bad_alloc&) {
    return CFI_err_out_of_memory;
  }
  timer.report("QAF_write_data (filename %s folder %s): CPU time: %6.3f secs, Real time: %6.3f secs\n",
               text(filename), text(location));
  return result;
}

}  // namespace

int QAF_write_data(QAF_folder_s* folder, int length, const void* data) {
  return write_or_append(folder, length, data, false);
}

int QAF_append_data(QAF_folder_s* folder, int length, const void* data) {
  return write_or_append(folder, length, data, true);
}

int QAF_ask_data(QAF_folder_s* folder, int* length, char** data) {
  if (folder == nullptr || length == nullptr || data == nullptr) return CFI_err_bad_parameter;
  *length = 0;
  *data = nullptr;
  Timer timer;
  const char* filename = nullptr;
  const char* location = nullptr;
  try {
    filename = QAF__folder_filename(folder);
    location = QAF__folder_location(folder);
    if (QAF__tracing())
      QAF__trace("QAF_ask_data: filename '%s', folder '%s', mode '%s'\n", text(filename),
                 text(location), text(QAF__folder_mode(folder)));
    const int status = QAF__folder_read(folder, length, data);
    if (status != 0) {
      if (QAF__tracing()) QAF__trace("QAF_ask_data: error code %d\n", status);
      return status;
    }
  } catch (Kez::Error::Exception& ex) {
    *length = 0;
    *data = nullptr;
    return caught(ex, "QAF_ask_data", &timer);
  } catch (const std::bad_alloc&) {
    return CFI_err_out_of_memory;
  }
  timer.report(
      "QAF_ask_data (filename %s folder %s): length = %d, CPU time: %6.3f secs, Real time: %6.3f secs\n",
      text(filename), text(location), *length);
  return 0;
}

int QAF_close_folder(QAF_folder_s* folder) {
  if (folder == nullptr) return 0;
  Timer timer;
  try {
    if (QAF__tracing())
      QAF__trace("QAF_close_folder: filename '%s', folder '%s', mode '%s'\n",
                 text(QAF__folder_filename(folder)), text(QAF__folder_location(folder)),
                 text(QAF__folder_mode(folder)));
    QAF__folder_close_and_delete(folder);
  } catch (Kez::Error::Exception& ex) {
    return caught(ex, "QAF_close_folder", &timer);
  } catch (const std::bad_alloc&) {
    return CFI_err_out_of_memory;
  }
  timer.report("QAF_close_folder: CPU time: %6.3f secs, Real time: %6.3f secs\n");
  return 0;
}

// ---- The XML library ----

int QAF_init_zrxml(void) {
  try {
    return ZRXML_init();
  } catch (Kez::Error::Exception& ex) {
    return caught(ex, "QAF_init_zrxml", nullptr);
  }
}

void QAF_exit_zrxml(void) {
  try {
    ZRXML_exit();
  } catch (Kez::Error::Exception& ex) {
    caught(ex, "QAF_exit_zrxml", nullptr);
  }
}

int init_zrxml_dom(void** handle) {
  int status = 0;
  try {
    if (handle == nullptr) {
      status = CFI_err_bad_parameter;
    } else if (QAF_init_zrxml() != 0) {
      status = QAF_err_zrxml_load;
    } else {
      *handle = pvtbl_zrxml->XERCES_DOM_init(&status, 0, 0);
    }
  } catch (Kez::Error::Exception& ex) {
    status = caught(ex, "init_zrxml_dom", nullptr);
  }
  if (status != 0 && QAF__tracing()) QAF__trace("init_zrxml_dom: returned error %d\n", status);
  return status;
}
