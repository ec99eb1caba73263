// The quick-access folders of a part file from outside bytes: the input is written to a part
// file, and at checking level 1, in a host's start, its folders are listed and asked for through
// the metadata, every stream the file layer finds is asked for by name, opened for reading
// directly and through the transacted view and read; one is then changed through a transacted
// open, deleted by a transacted delete, carried over to another part, renamed by a save-as, read
// through a storage the host lends, and written and deleted directly in a copy of the file.
//
// Every failure must be a documented code of the quick-access module, the file layer or the XML
// library (raised, as in a host, or returned); the metadata's ask may end with the internal error
// it names for a stored time that does not convert. Whatever the file layer lists, the folders
// see: each stream exists, opens in both reading modes with the same bytes, and is listed in its
// storage; a transacted change is read back whole and leaves the part file as it was; a
// transacted delete hides the folder until it is discarded; what a copy carries over reads as
// the original; a direct write reads back as written. Nothing may crash, hang, leave a storage-
// manager block or object behind, or leave a stray file in the scratch directory.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/om/om.h"
#include "kelp/qaf/qaf.h"
#include "kelp/qaf/qaf_private.h"
#include "kelp/sm/sm.h"
#include "kelp/zrxml/zrxml.h"

#include "fuzz_support.h"
#include "qaf_host.h"

namespace {

using fuzz_support::check;

// What the file layer finds at most: enough for every seed, and a bound on the work per input.
constexpr size_t kMaxStreams = 12;
constexpr int kMaxDepth = 8;
// The folders whose metadata is asked for.
constexpr size_t kMaxAsked = 8;

const char kAppended[] = "+appended";
const char kNewFolder[] = "images/fuzz_new";
const char kWritten[] = "written directly";

bool documented(int code) {
  return fuzz_support::documented(code, {QAF_ERROR_BASE, CFI_ERROR_BASE, ZRXML_ERROR_BASE});
}

template <class F>
bool attempt(F f) {
  return fuzz_support::attempt(f, documented);
}

// The status of a call, returned or raised (as a host sees the module's failures).
template <class F>
int status_of(F f) {
  return qaf_host::status_of(f, documented);
}

// The metadata's ask may also end with the internal error named for a stored time.
template <class F>
bool attempt_ask(F f) {
  return fuzz_support::attempt(f, [](int code) {
    if (code == ERROR_code_internal)
      return fuzz_support::last_named_internal(
          code, {"Failed to get a valid %s time: time %.200s\n"});
    return documented(code);
  });
}

struct Scratch {
  fuzz_support::ScratchFile input{"qaf_folders_fuzz_", "part.prt"};
  std::string dir, copy, direct, managed;
};

Scratch& scratch();

// A product-data manager that keeps one part, "managed.prt": its known folders are plain files
// and its data file comes from the database, and both are the input itself.
bool is_managed(const char* filename) {
  return filename != nullptr && scratch().managed == filename;
}
char* folder_file(const char*, const char*, bool) {
  return SM_string_copy(scratch().input.path().c_str());
}
void part_data_file(int, const char*, char** data_file, bool* from_db) {
  *data_file = SM_string_copy(scratch().input.path().c_str());
  *from_db = true;
}

bool spit(const std::string& path, const uint8_t* data, size_t size) {
  return fuzz_support::write_input(path, data, size);
}

Scratch& scratch() {
  static Scratch s;
  return s;
}

Scratch& start() {
  Scratch& s = scratch();
  check(!s.input.path().empty());
  s.dir = qaf_host::directory_of(s.input.path());
  s.copy = s.dir + "/copy.prt";
  s.direct = s.dir + "/direct.prt";
  s.managed = s.dir + "/managed.prt";
  qaf_host::start(s.dir, ZRXML_LIB_DIR);
  QAF_zrmgr_interface_s manager{};
  manager.is_zrmgr_filename = is_managed;
  manager.ask_folder_file = folder_file;
  manager.ask_part_data_file = part_data_file;
  QAF_set_zrmgr_interface(manager);
  return s;
}

// The streams below a storage, as the file layer lists them: their locations, at most
// kMaxStreams, names a location can carry only.
void list_streams(CFI__struct_store_s* storage, const std::string& path, int depth,
                  std::vector<std::string>* streams) {
  UF_CFI_stg_stats_s* list = nullptr;
  int n = 0;
  if (!attempt([&] { n = CFI_ask_storage_contents(storage, &list); })) return;
  for (int i = 0; i < n && streams->size() < kMaxStreams; ++i) {
    const char* name = list[i].name;
    if (name[0] == '\0' || std::strchr(name, '/') != nullptr) continue;
    const std::string location = path.empty() ? name : path + "/" + name;
    if (list[i].kind == CFI_STG_KIND_STREAM) {
      streams->push_back(location);
    } else if (depth < kMaxDepth) {
      CFI__struct_store_s* child = nullptr;
      if (attempt([&] { child = CFI_open_storage(storage, name, "R"); })) {
        list_streams(child, location, depth + 1, streams);
        CFI_close_storage(child);
      }
    }
  }
  SM_free(list);
}

std::vector<std::string> streams_of(const std::string& path) {
  std::vector<std::string> streams;
  CFI__struct_store_s* root = nullptr;
  if (!attempt([&] { root = CFI_open_storage_file(path.c_str(), "R"); })) return streams;
  list_streams(root, "", 0, &streams);
  CFI_close_storage(root);
  return streams;
}

// The folder's bytes through an open in mode; false when the open or the read is refused.
bool read_folder(const std::string& file, const std::string& location, const char* mode,
                 std::string* bytes) {
  QAF_folder_s* folder = nullptr;
  int status = status_of([&] { return QAF_open_folder(file.c_str(), location.c_str(), mode, &folder); });
  check((status == 0) == (folder != nullptr));
  if (status != 0) return false;
  int length = -1;
  char* data = nullptr;
  status = status_of([&] { return QAF_ask_data(folder, &length, &data); });
  check(length >= 0 && (length == 0) == (data == nullptr));
  if (status == 0) bytes->assign(data != nullptr ? data : "", (size_t)length);
  SM_free(data);
  // A folder opened for reading commits nothing.
  check(status_of([&] { return QAF_close_folder(folder); }) == 0);
  return status == 0;
}

std::string parent_of(const std::string& location) {
  const size_t slash = location.rfind('/');
  return slash == std::string::npos ? std::string() : location.substr(0, slash);
}

// exists and details of a folder; false when the file layer refused the walk.
bool exists(const std::string& file, const std::string& location, int* found, int* details) {
  const int status =
      status_of([&] { return QAF_does_folder_exist(file.c_str(), location.c_str(), found, details); });
  if (status != 0) check(*found == 0 && *details == 0);
  return status == 0;
}

// The metadata: every listed folder is found again with its own location.
void metadata(const std::string& file) {
  int n = -1;
  char** names = nullptr;
  int status = -1;
  if (!attempt([&] { status = QAF_meta_ask_folders(file.c_str(), &n, &names); })) return;
  check(status == 0 || documented(status));
  check(n >= 0 && (n == 0) == (names == nullptr));
  if (status != 0) check(n == 0);
  std::vector<std::string> folders;
  for (int i = 0; i < n; ++i) {
    check(names[i] != nullptr);
    folders.push_back(names[i]);
    SM_free(names[i]);
  }
  SM_free(names);
  for (size_t i = 0; i < folders.size() && i < kMaxAsked; ++i) {
    QAF_folder_stats_s* stats = nullptr;
    int s = -1;
    if (attempt_ask([&] { s = QAF_meta_ask_folder_stats(file.c_str(), folders[i].c_str(), &stats); })) {
      check(s == 0 && stats != nullptr);
      check(folders[i] == stats->location);
      check(stats->flags == 0 && !stats->deletable && !stats->unsaved);
    }
    QAF_meta_free_stats(stats);
  }
}

// Each stream as a folder: there, listed in its storage, and the same bytes by both reads.
// The streams that read.
std::vector<std::pair<std::string, std::string>> read_streams(
    const std::string& file, const std::vector<std::string>& streams) {
  std::vector<std::pair<std::string, std::string>> read;
  for (const std::string& location : streams) {
    int found = -1, details = -1;
    if (!exists(file, location, &found, &details)) continue;
    check(found == 1 && details == 1);
    int count = -1;
    char** names = nullptr;
    int status = -1;
    const std::string parent = parent_of(location);
    if (attempt([&] {
          status = QAF_ask_streams_in_folder(file.c_str(), parent.c_str(), &count, &names);
        })) {
      check(status == 0 || documented(status));
      check(count >= 0 && (count == 0) == (names == nullptr));
      bool listed = false;
      for (int i = 0; i < count; ++i) {
        const std::string listed_name = parent.empty() ? std::string(names[i]).substr(1) : names[i];
        listed = listed || listed_name == location;
        SM_free(names[i]);
      }
      SM_free(names);
      if (status == 0) check(listed);
    }
    std::string direct, transacted;
    if (!read_folder(file, location, "R", &direct)) continue;
    check(read_folder(file, location, "RT", &transacted));
    check(direct == transacted);
    read.emplace_back(location, direct);
  }
  return read;
}

// A transacted change of a folder that reads: read back whole, the part file as it was, then
// deleted by a transacted delete, then discarded.
void transacted(const std::string& file, const std::string& location, const std::string& bytes) {
  QAF_folder_s* folder = nullptr;
  int status = status_of([&] { return QAF_open_folder(file.c_str(), location.c_str(), "WT", &folder); });
  check((status == 0) == (folder != nullptr));
  if (status == 0) {
    int length = -1;
    char* data = nullptr;
    check(status_of([&] { return QAF_ask_data(folder, &length, &data); }) == 0);
    check(std::string(data != nullptr ? data : "", (size_t)length) == bytes);
    SM_free(data);
    // The metadata's update may be refused for a document that does not parse; the bytes are
    // written all the same.
    status_of([&] { return QAF_append_data(folder, (int)std::strlen(kAppended), kAppended); });
    const int closed = status_of([&] { return QAF_close_folder(folder); });
    std::string after, direct;
    if (closed == 0 && read_folder(file, location, "RT", &after)) check(after == bytes + kAppended);
    if (read_folder(file, location, "R", &direct)) check(direct == bytes);
    // In both files, its whole path transacted.
    int found = -1, details = -1;
    if (closed == 0 && exists(file, location, &found, &details)) check(found == 1 && details == 5);
    check(QAF_ask_transactions_filename(file.c_str()) != nullptr);
    // Renamed by a save-as and back.
    const std::string saved = parent_of(file) + "/saved.prt";
    QAF_prepare_for_saveas(file.c_str(), saved.c_str());
    check(QAF_ask_transactions_filename(file.c_str()) == nullptr);
    check(QAF_ask_transactions_filename(saved.c_str()) != nullptr);
    QAF_prepare_for_saveas(saved.c_str(), file.c_str());
    check(QAF_ask_transactions_filename(file.c_str()) != nullptr);
  }
  // The map records the delete whatever the metadata's update gave.
  if (attempt([&] { status = QAF_delete_folder(file.c_str(), location.c_str()); })) {
    check(status == 0 || documented(status));
    int found = -1, details = -1;
    if (exists(file, location, &found, &details)) check(found == 0 && (details & 8) != 0);
  }
  check(status_of([&] { return QAF_discard_transacted_data(file.c_str()); }) == 0);
  check(QAF_ask_transactions_filename(file.c_str()) == nullptr);
  int found = -1, details = -1;
  if (exists(file, location, &found, &details)) check(found == 1 && details == 1);
}

// A new folder made through the transacted view: read back as written.
void new_transacted(const std::string& file) {
  QAF_folder_s* folder = nullptr;
  const int status = status_of([&] { return QAF_open_folder(file.c_str(), kNewFolder, "NT", &folder); });
  check((status == 0) == (folder != nullptr));
  if (status == 0) {
    status_of([&] { return QAF_write_data(folder, (int)std::strlen(kWritten), kWritten); });
    const int closed = status_of([&] { return QAF_close_folder(folder); });
    std::string bytes;
    if (closed == 0 && read_folder(file, kNewFolder, "RT", &bytes)) check(bytes == kWritten);
  }
  check(status_of([&] { return QAF_discard_transacted_data(file.c_str()); }) == 0);
}

// The part's folders carried into another part's transacted changes read as the originals.
void carried(const std::string& file, const std::string& copy,
             const std::vector<std::pair<std::string, std::string>>& read) {
  if (!attempt([&] { QAF_copy_storage_data(file.c_str(), copy.c_str()); })) {
    check(status_of([&] { return QAF_discard_transacted_data(copy.c_str()); }) == 0);
    return;
  }
  for (const auto& [location, bytes] : read) {
    if (QAF__is_part_storage(location.substr(0, location.find('/')).c_str())) continue;
    int found = -1, details = -1;
    if (!exists(copy, location, &found, &details)) continue;
    check(found == 1 && details == 3);
    std::string got;
    if (read_folder(copy, location, "RT", &got)) check(got == bytes);
  }
  check(status_of([&] { return QAF_discard_transacted_data(copy.c_str()); }) == 0);
}

// The part file as a storage the host opened and lends.
void lent(const std::string& file, const std::vector<std::pair<std::string, std::string>>& read) {
  CFI__struct_store_s* root = nullptr;
  if (!attempt([&] { root = CFI_open_storage_file(file.c_str(), "R"); })) return;
  QAF_folder_s* held = QAF_notify_open_cfi_storage(root, file.c_str());
  check(held != nullptr);
  for (size_t i = 0; i < read.size() && i < 2; ++i) {
    std::string got;
    if (read_folder(file, read[i].first, "R", &got)) check(got == read[i].second);
  }
  QAF_notify_close_cfi_storage(held);
  check(CFI_close_storage(root) == 0);
}

// A copy of the input written and deleted in place.
void direct(const std::string& path, const uint8_t* data, size_t size, const std::string& location) {
  check(spit(path, data, size));
  QAF_folder_s* folder = nullptr;
  int status = status_of([&] { return QAF_open_folder(path.c_str(), location.c_str(), "W", &folder); });
  check((status == 0) == (folder != nullptr));
  if (status == 0) {
    status = status_of([&] { return QAF_write_data(folder, (int)std::strlen(kWritten), kWritten); });
    const int closed = status_of([&] { return QAF_close_folder(folder); });
    // The engine updates a damaged file as its tables say; what it reads back afterwards is
    // only checked when the write went through whole.
    std::string bytes;
    if (status == 0 && closed == 0 && read_folder(path, location, "R", &bytes))
      check(bytes == kWritten);
  }
  status = status_of([&] { return QAF_delete_folder_immediate(path.c_str(), location.c_str()); });
  int found = -1, details = -1;
  if (status == 0 && exists(path, location, &found, &details)) check(found == 0);
  check(status_of([&] { return QAF_discard_transacted_data(path.c_str()); }) == 0);
  unlink(path.c_str());
}

// The managed part: a known folder reads the whole plain file (binary) or its text, the
// metadata is the input read as text, and any other folder is read from the data file as from
// the part itself.
void managed(const Scratch& s, const uint8_t* data, size_t size,
             const std::vector<std::pair<std::string, std::string>>& read) {
  std::string bytes;
  if (read_folder(s.managed, "images/preview", "R", &bytes))
    check(bytes == std::string(reinterpret_cast<const char*>(data), size));
  if (read_folder(s.managed, "qafmetadata", "R", &bytes)) check(bytes.size() <= size);
  metadata(s.managed);
  for (size_t i = 0; i < read.size() && i < 2; ++i) {
    const std::string& location = read[i].first;
    bool binary = false;
    if (QAF__is_known_folder(location.c_str(), &binary)) continue;
    if (read_folder(s.managed, location, "R", &bytes)) check(bytes == read[i].second);
  }
}

void run(Scratch& s, const uint8_t* data, size_t size) {
  const std::string& file = s.input.path();
  check(s.input.write(data, size));
  metadata(file);
  const std::vector<std::string> streams = streams_of(file);
  const auto read = read_streams(file, streams);
  if (!read.empty()) transacted(file, read[0].first, read[0].second);
  new_transacted(file);
  carried(file, s.copy, read);
  lent(file, read);
  managed(s, data, size, read);
  direct(s.direct, data, size, read.empty() ? std::string(kNewFolder) : read.back().first);
  check(QAF_ask_transactions_filename(file.c_str()) == nullptr);
  check(qaf_host::entries(s.dir) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch& s = start();
  if (size > (1u << 20)) return 0;
  return qaf_host::one_input([&] { run(s, data, size); });
}
