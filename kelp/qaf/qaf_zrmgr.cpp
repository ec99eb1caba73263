// The product-data manager's callbacks, and the export of a managed part's modified known
// folders as named-reference files at commit.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "kelp/cfi/cfi.h"
#include "kelp/env/env.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/qaf/qaf_private.h"
#include "kelp/sm/sm.h"
#include "kelp/str/str.h"

namespace {

// Process-wide, as the host registers it once; no storage-manager memory is kept.
QAF_zrmgr_interface_s g_callbacks = {};
// True once the environment has been looked at, so g_named_refs_enabled holds the cached answer
// until QAF__reset_zrmgr_flags.
bool g_named_refs_checked = false;
bool g_named_refs_enabled = true;
// Cleared when the import callback reports QAF_err_zrmgr_import_failed; from then on known folders
// are refused before a local file is made for them.
bool g_imports_possible = true;

constexpr const char* kBinaryType = "ZR-QuickAccess-Binary";
constexpr const char* kTextType = "ZR-QuickAccess-Text";

bool starts_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The variable's presence alone turns the export off, whatever its value. It is looked up on the
// first call, so a later change to the environment has no effect until the flags are reset.
bool named_refs_enabled() {
  if (!g_named_refs_checked) {
    g_named_refs_checked = true;
    if (ENV_translate_variable("ZRII_DISABLE_QAF_NAMED_REFS") != nullptr) g_named_refs_enabled = false;
  }
  return g_named_refs_enabled;
}

// Writes the whole block; false with errno set on failure.
bool write_all(int fd, const char* data, size_t n) {
  // One write may take only part of the block: if 4 of 10 bytes go out, data moves on by 4 and the
  // loop runs again for the other 6. With n of 0 nothing is written and the result is true.
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      // A signal that interrupts the call before any byte is written is no failure, so the same
      // bytes are tried again.
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= (size_t)w;
  }
  return true;
}

}  // namespace

// Replaces the whole set at once. A callback left null is allowed: the wrappers below test for it
// and fall back to false, nullptr or doing nothing.
void QAF_set_zrmgr_interface(QAF_zrmgr_interface_s callbacks) { g_callbacks = callbacks; }

// Leaves the three flags as they are; QAF__reset_zrmgr_flags is the call that restores those.
void QAF_clear_zrmgr_interface(void) { g_callbacks = QAF_zrmgr_interface_s{}; }

void QAF__reset_zrmgr_flags(void) {
  g_named_refs_checked = false;
  g_named_refs_enabled = true;
  g_imports_possible = true;
}

bool QAF__ask_if_zrmgr_filename(const char* filename) {
  return g_callbacks.is_zrmgr_filename != nullptr && g_callbacks.is_zrmgr_filename(filename);
}

char* QAF__zrmgr_ask_base_name(const char* filename) {
  return g_callbacks.ask_base_name != nullptr ? g_callbacks.ask_base_name(filename) : nullptr;
}

char* QAF__zrmgr_ask_folder_file(const char* filename, const char* location, bool binary) {
  return g_callbacks.ask_folder_file != nullptr
             ? g_callbacks.ask_folder_file(filename, location, binary)
             : nullptr;
}

void QAF__zrmgr_release_folder_file(const char* location, char** filename) {
  if (g_callbacks.release_folder_file != nullptr)
    g_callbacks.release_folder_file(location, 1, filename);
}

void QAF__zrmgr_ask_part_data_file(const char* filename, char** data_file, bool* from_db) {
  *data_file = nullptr;
  *from_db = false;
  // With no callback registered, the caller still gets the nullptr and false set above.
  if (g_callbacks.ask_part_data_file != nullptr)
    g_callbacks.ask_part_data_file(0, filename, data_file, from_db);
}

void QAF__zrmgr_close_part_data_file(const char* filename) {
  if (g_callbacks.close_part_data_file != nullptr)
    g_callbacks.close_part_data_file(0, 0, filename);
}

// Decides which folders are exported and, through binary, under which type. "qafmetadata" is the
// one known folder that counts as text; a null or unlisted location gives false.
bool QAF__is_known_folder(const char* location, bool* binary) {
  *binary = false;
  if (location == nullptr) return false;
  if (std::strcmp(location, "qafmetadata") == 0) return true;
  if (std::strcmp(location, "images/gif") == 0 || std::strcmp(location, "images/preview") == 0 ||
      starts_with(location, "images/drawings/") || starts_with(location, "images/model_views")) {
    *binary = true;
    return true;
  }
  return false;
}

// Makes a flat file name from a folder location. "images/drawings/Sheet 1/preview" is cut to
// "Sheet 1" and becomes "dwg_Sheet_1.qaf", while "images/preview" becomes "images_preview.qaf".
// The result is storage-manager memory that the caller must free.
char* QAF_ask_name_of_named_reference(const char* location) {
  std::string name = location;
  bool drawing = false;
  const char* prefix = "images/drawings/";
  if (starts_with(location, prefix)) {
    const std::string rest = location + std::strlen(prefix);
    const size_t at = rest.find("/preview");
    // A drawing location without "/preview" keeps its full path: "images/drawings/s1" gives
    // "images_drawings_s1.qaf".
    if (at != std::string::npos) {
      name = rest.substr(0, at);
      drawing = true;
    }
  }
  for (char& c : name)
    if (c == ' ' || c == '/' || c == '\\') c = '_';
  if (drawing) name = "dwg_" + name;
  name += ".qaf";
  return SM_string_copy(name.c_str());
}

// Copies one folder's stream to a temporary file in the part's directory, hands that file to the
// import callback and deletes it. Folders that are not known, and all folders when the export is
// off, give 0 with nothing done.
int ZRMGR__qaf_import_data(CFI__struct_store_s* transaction_storage, const char* filename,
                           const char* stream_name, const char* location) {
  bool binary = false;
  if (!QAF__is_known_folder(location, &binary)) return 0;
  if (!named_refs_enabled()) return 0;
  if (!g_imports_possible) return QAF_err_zrmgr_import_failed;
  char* local = nullptr;
  bool created = false;
  int fd = -1;
  int result = 0;
  try {
    char* dir = nullptr;
    const int dir_status = CFI_ask_directory(filename, 0, &dir);
    char* leaf = QAF_ask_name_of_named_reference(location);
    const int ifail = CFI_merge_filespec(dir_status == 0 && dir != nullptr ? dir : "", leaf, 0, &local);
    if (ifail != 0) {
      // The message needs both names after their buffers are freed, so they are copied first.
      // Clearing local keeps the handler below from freeing it again.
      std::string d = dir != nullptr ? dir : "", l = leaf;
      SM_free(dir);
      SM_free(leaf);
      SM_free(local);
      local = nullptr;
      ERROR_internal(ERROR_line, "could not merge filespecs %s %s - ifail = %d", d.c_str(), l.c_str(),
                     ifail);
    }
    SM_free(dir);
    SM_free(leaf);
    // A file of that name is the user's, and a link planted there must not be followed: only a
    // file made by this call is written and later deleted.
    fd = ::open(local, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // The path goes to the log only: the raise keeps the code's own text, which hosts match.
      ERROR_lprintf("Failed to create named reference file: %s\n", local);
      ERROR_lprintf("While saving file: %s\n", filename);
      // When checking is on, this raise lands in the handler below with created still false, so
      // the existing file is not deleted. Otherwise the code is returned, unlike later failures,
      // which the handler turns into 0.
      if (MACH__checking_level > 0)
        ERROR_raise(ERROR_line, QAF_err_named_reference_file,
                    "Failed to create quick access named reference file");
      SM_free(local);
      return QAF_err_named_reference_file;
    }
    created = true;
    char* data = nullptr;
    int length = 0;
    CFI__struct_store_s* stream = CFI_open_stream(transaction_storage, stream_name, "R");
    try {
      length = QAF__read_stream_data(stream, &data);
    } catch (...) {
      // The stream is closed on a raise too, before the outer handler deals with the file.
      CFI_close_stream(stream);
      throw;
    }
    CFI_close_stream(stream);
    const bool written = write_all(fd, data, (size_t)length);
    SM_free(data);
    // Some file systems report a failed write only at close, so its result counts as well. fd is
    // reset before the raise below, so the handler does not close it twice.
    const bool closed = ::close(fd) == 0;
    fd = -1;
    if (!written || !closed) ERROR_internal(ERROR_line, "failed to write into file %s", local);
    if (QAF__tracing())
      ERROR_lprintf("ZRMGR__qaf_import_data: importing file %s (binary = %s) for part %s\n", local,
                    binary ? "y" : "n", filename);
    if (g_callbacks.import_qaf_data_cb == nullptr)
      ERROR_internal(ERROR_line, "import_qaf_data_cb doesn't exist");
    result = g_callbacks.import_qaf_data_cb(filename, binary ? kBinaryType : kTextType,
                                            binary ? 2 : 1, local);
    // Only this code stops further imports; any other status is passed back and the next folder is
    // still tried.
    if (result == QAF_err_zrmgr_import_failed) g_imports_possible = false;
  } catch (Kez::Error::Exception& ex) {
    if (fd >= 0) ::close(fd);
    if (created) CFI_delete_file(local, 0);
    // With checking on, the exception goes on to the caller. Otherwise it is logged and ended
    // here, and 0 is returned so that one folder's failed export does not stop the save.
    if (MACH__checking_level > 0) {
      SM_free(local);
      throw;
    }
    ERROR_CATCH_START(ex, ERROR_recover_quiet);
    ERROR_lprintf("Failed to save folder %s in file %s\n", location, filename);
    ERROR_lprintf("Local file %s\n", local != nullptr ? local : "(none)");
    ERROR_lprintf("Failure %d. Allowing save processing to continue\n", ex.askCode());
    ex.doDefaultEndAction(ERROR_recover_quiet);
    SM_free(local);
    return 0;
  }
  // The file goes whatever status the callback gave, so the callback must be done with it when it
  // returns.
  CFI_delete_file(local, 0);
  SM_free(local);
  return result;
}
