// The commit of transacted folder data over an old part file from outside bytes: the input is
// written to a temporary part file and, at checking level 1, a fixed set of transacted writes
// and deletes (some clashing in kind with elements such a file may hold) is committed from it
// into a new file, and again into a copy of it updated in place.
//
// Every failure must be a documented code of the quick-access module or the file layer, and
// leave the transacted data in place. A commit into a new file that succeeds writes every
// transacted stream with its bytes, none of the deleted folders and none of the part's own
// storages; an update in place that succeeds leaves a file that opens or is refused with a
// documented code. Nothing may crash, hang, leave transient blocks or objects behind, or leave a
// stray file in the scratch directory.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kelp/callback/callback.h"
#include "kelp/cfi/cfi.h"
#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/om/maps/om_init.h"
#include "kelp/om/om.h"
#include "kelp/qaf/qaf.h"
#include "kelp/qaf/qaf_pfedit_private.h"
#include "kelp/qaf/qaf_private.h"
#include "kelp/sm/sm.h"
#include "testkit/om/meta_world.h"

#include "fuzz_support.h"
#include "qaf_host.h"

namespace {

using fuzz_support::check;

bool documented(int code) {
  return fuzz_support::documented(code, {QAF_ERROR_BASE, CFI_ERROR_BASE});
}

template <class F>
bool attempt(F f) {
  return fuzz_support::attempt(f, documented);
}

// The transacted writes: location and bytes. "images/gif/inner" makes a storage of what an old
// file often holds as a stream; "qafmetadata" a stream where one may hold a storage.
const std::pair<const char*, const char*> kWrites[] = {
    {"images/preview", "preview bytes"},
    {"images/drawings/s1", "sheet one"},
    {"images/gif/inner", "inner"},
    {"qafmetadata", "<meta/>"},
};
// The transacted deletes, made before the writes.
const char* const kDeletes[] = {"images", "Drawing QAF", "ZR_PART/ZR_PART"};
// Deleted folders that no write brings back.
const char* const kGone[] = {"Drawing QAF"};

struct Scratch {
  fuzz_support::ScratchFile input{"qaf_commit_fuzz_", "old.prt"};
  std::string dir, out, in_place, transaction_bytes;
};

std::string slurp(const std::string& path) {
  std::string bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  char buffer[8192];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
  std::fclose(f);
  return bytes;
}

bool spit(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// The transaction file as the transacted writes leave it, written once through the file layer.
std::string make_transaction_bytes(const std::string& dir) {
  const std::string path = dir + "/transaction.cfb";
  CFI__struct_store_s* root = CFI_open_storage_file(path.c_str(), "N");
  for (const auto& [location, bytes] : kWrites) {
    std::vector<CFI__struct_store_s*> open{root};
    std::string loc = location;
    size_t at;
    while ((at = loc.find('/')) != std::string::npos) {
      const std::string name = loc.substr(0, at);
      loc = loc.substr(at + 1);
      open.push_back(CFI_open_storage(open.back(), name.c_str(),
                                      CFI_ask_if_storage_child_exists(open.back(), name.c_str(), nullptr) ? "W" : "N"));
    }
    CFI__struct_store_s* s = CFI_open_stream(open.back(), loc.c_str(), "N");
    CFI_write_to_stream(s, (unsigned)std::strlen(bytes), bytes);
    CFI_close_stream(s);
    while (open.size() > 1) {
      CFI_close_storage(open.back());
      open.pop_back();
    }
  }
  CFI_close_storage(root);
  std::string bytes = slurp(path);
  unlink(path.c_str());
  return bytes;
}

void record_transacted_data(const std::string& part, const Scratch& s) {
  QAF_file_map_s* map = QAF__ask_file_map(part.c_str(), true, nullptr);
  check(map != nullptr);
  check(spit(QAF__file_map_temp_filename(map), s.transaction_bytes));
  for (const char* location : kDeletes) QAF__file_map_set_node_status(map, location, QAF_NODE_DELETED);
  for (const auto& [location, bytes] : kWrites)
    QAF__file_map_set_node_status(map, location, QAF_NODE_MODIFIED);
}

Scratch& start() {
  static FILE* log = fuzz_support::discarding_log();
  fuzz_support::name_time_zone();
  ERROR__set_log_stream(log);
  ERROR_set_traceback(false);
  ERROR_set_signals_enabled(false);
  testkit::om::start_meta_world_once();
  check(CFI_initialize() == 0);
  OM_init_module();
  static Scratch s;
  check(!s.input.path().empty());
  s.dir = qaf_host::directory_of(s.input.path());
  s.out = s.dir + "/new.prt";
  s.in_place = s.dir + "/updated.prt";
  setenv("ZRII_QAF_TMP_DIR", s.dir.c_str(), 1);
  CALLBACK_add_reason("ZRII: terminate");
  QAF_init_module_zr();
  fuzz_support::abort_on_assertions();
  s.transaction_bytes = make_transaction_bytes(s.dir);
  check(!s.transaction_bytes.empty());
  // The registry of file maps is made on first use and kept: made here, before any input.
  record_transacted_data(s.dir + "/warm.prt", s);
  QAF__release_transacted_data((s.dir + "/warm.prt").c_str());
  return s;
}

bool stream_is(CFI__struct_store_s* root, const std::string& location, const char* bytes) {
  std::vector<CFI__struct_store_s*> open{root};
  std::string loc = location;
  size_t at;
  bool ok = true;
  while (ok && (at = loc.find('/')) != std::string::npos) {
    const std::string name = loc.substr(0, at);
    loc = loc.substr(at + 1);
    int kind = -1;
    ok = CFI_ask_if_storage_child_exists(open.back(), name.c_str(), &kind) && kind == CFI_STG_KIND_STORAGE;
    if (ok) open.push_back(CFI_open_storage(open.back(), name.c_str(), "R"));
  }
  int kind = -1;
  ok = ok && CFI_ask_if_storage_child_exists(open.back(), loc.c_str(), &kind) && kind == CFI_STG_KIND_STREAM;
  if (ok) {
    CFI__struct_store_s* s = CFI_open_stream(open.back(), loc.c_str(), "R");
    char* data = nullptr;
    const int n = QAF__read_stream_data(s, &data);
    ok = n == (int)std::strlen(bytes) && std::memcmp(data, bytes, (size_t)n) == 0;
    SM_free(data);
    CFI_close_stream(s);
  }
  while (open.size() > 1) {
    CFI_close_storage(open.back());
    open.pop_back();
  }
  return ok;
}

// What every successful commit gives, read back through the file layer.
void check_written(const std::string& path) {
  CFI__struct_store_s* root = nullptr;
  check(attempt([&] { root = CFI_open_storage_file(path.c_str(), "R"); }));
  check(attempt([&] {
    for (const auto& [location, bytes] : kWrites) check(stream_is(root, location, bytes));
    for (const char* gone : kGone) check(!CFI_ask_if_storage_child_exists(root, gone, nullptr));
    for (const char* own : {"ZR_PART", "ZR_UDF", "QV_DATA", "Spreadsheets", "DFA"})
        check(!CFI_ask_if_storage_child_exists(root, own, nullptr));
  }));
  CFI_close_storage(root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch& s = start();
  const std::string& old = s.input.path();
  check(s.input.write(data, size));
  // The object manager keeps undo records of the module's objects in its own area; what the
  // commit itself allocates and the objects it makes must all be gone again.
  SM_statistics_s before;
  SM_ask_statistics(&before);
  const int64_t objects_before = qaf_host::live_objects();

  // A new file from the old one.
  record_transacted_data(old, s);
  QAF_file_map_s* map = QAF__ask_file_map(old.c_str(), false, nullptr);
  const std::string temp = QAF__file_map_temp_filename(map);
  CFI__struct_store_s* source = nullptr;
  CFI__struct_store_s* write = nullptr;
  int status = -1;
  bool ok = attempt([&] { source = CFI_open_storage_file(old.c_str(), "R"); });
  if (ok) {
    check(attempt([&] { write = CFI_open_storage_file(s.out.c_str(), "N"); }));
    ok = attempt([&] { status = QAF__commit_for_close(old.c_str(), source, write, false); });
    ok = CFI_close_storage(write) == 0 && ok;
    CFI_close_storage(source);
  }
  // The transacted data stays until the caller releases it.
  check(QAF__ask_file_map(old.c_str(), false, nullptr) == map);
  check(access(temp.c_str(), F_OK) == 0);
  if (ok) {
    check(status == 0);
    check_written(s.out);
  }
  QAF__release_transacted_data(old.c_str());
  check(QAF__ask_file_map(old.c_str(), false, nullptr) == nullptr);
  check(access(temp.c_str(), F_OK) != 0);
  unlink(s.out.c_str());

  // The same changes applied to a copy in place.
  check(spit(s.in_place, std::string(reinterpret_cast<const char*>(data), size)));
  record_transacted_data(s.in_place, s);
  ok = attempt([&] { write = CFI_open_storage_file(s.in_place.c_str(), "W"); });
  if (ok) {
    ok = attempt([&] { status = QAF__commit_for_close(s.in_place.c_str(), nullptr, write, true); });
    ok = CFI_close_storage(write) == 0 && ok;
  }
  // The engine updates a damaged file as its tables say: a stream whose chain runs through
  // sectors marked free can lose them to a stream written in the same update, so only the
  // outcome is checked here, not the bytes.
  if (ok) {
    check(status == 0);
    CFI__struct_store_s* reread = nullptr;
    if (attempt([&] { reread = CFI_open_storage_file(s.in_place.c_str(), "R"); }))
      CFI_close_storage(reread);
  }
  QAF__release_transacted_data(s.in_place.c_str());
  unlink(s.in_place.c_str());

  check(qaf_host::entries(s.dir) == 1);
  SM_statistics_s after;
  SM_ask_statistics(&after);
  check(after.transient_bytes_in_use == before.transient_bytes_in_use);
  check(qaf_host::live_objects() == objects_before);
  return 0;
}
