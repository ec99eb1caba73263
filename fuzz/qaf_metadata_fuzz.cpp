// The folders' metadata document from outside bytes: the input is the stored "qafmetadata"
// document, and at checking level 1 its folders are listed, each asked for, one folder's times
// set and a storage's entries deleted, all on the buffer.
//
// Every status must be 0 or a documented code of the quick-access module or the XML library,
// and the same for every operation over the same bytes. A raise is allowed only where a stored
// time text does not convert (an internal error of the ask). What a set writes lists the same
// folders plus the one set, and gives back exactly the times set; what a delete writes lists the
// same folders less those at or below the storage deleted. Nothing may crash or leave transient
// blocks behind.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/qaf/qaf.h"
#include "kelp/qaf/qaf_meta_private.h"
#include "kelp/sm/sm.h"
#include "kelp/zrxml/zrxml.h"

#include "fuzz_support.h"

namespace {

using fuzz_support::check;

constexpr int kInternal = 65;
const char kSet[] = "images/preview";
const char kDeleted[] = "images";
constexpr int kCreate = 1000000000;
constexpr int kModify = 1700000000;

bool documented(int code) {
  return fuzz_support::documented(code, {QAF_ERROR_BASE, ZRXML_ERROR_BASE});
}

void start() {
  static bool started = false;
  if (started) return;
  started = true;
  static FILE* log = fuzz_support::discarding_log();
  fuzz_support::name_time_zone();
  ERROR__set_log_stream(log);
  ERROR_set_traceback(false);
  ERROR_set_signals_enabled(false);
  SM_init_module();
  setenv("ZRII_LIB_PATH", ZRXML_LIB_DIR, 1);
  fuzz_support::abort_on_assertions();
  // The library is bound once and stays bound; so are its tables.
  check(QAF_init_zrxml() == 0);
}

// Runs f; a raise must be an internal error where allowed, else a documented code. True when
// nothing was raised.
template <class F>
bool attempt(F f, bool internal_allowed) {
  return fuzz_support::attempt(
      f, [&](int code) { return internal_allowed ? code == kInternal : documented(code); });
}

int list(const char* data, int length, std::vector<std::string>* out) {
  int n = -1;
  char** names = nullptr;
  const int status = QAF__meta_folders_in_buffer(data, length, &n, &names);
  check(n >= 0);
  check((n == 0) == (names == nullptr));
  check(status == 0 || n == 0);
  for (int i = 0; i < n; ++i) {
    check(names[i] != nullptr);
    out->push_back(names[i]);
    SM_free(names[i]);
  }
  SM_free(names);
  return status;
}

bool at_or_below(const std::string& location, const std::string& storage) {
  return location.compare(0, storage.size(), storage) == 0 &&
         (location.size() == storage.size() || location[storage.size()] == '/');
}

}  // namespace

namespace {

int one_input(const uint8_t* bytes, size_t size) {
  if (size > (1u << 20)) return 0;
  start();
  const int64_t live = fuzz_support::live_blocks();
  const char* data = reinterpret_cast<const char*>(bytes);
  const int length = (int)size;
  // An empty input stands for a folder without data.
  const char* input = size == 0 ? nullptr : data;

  std::vector<std::string> folders;
  const int status = list(input, length, &folders);
  check(status == 0 || documented(status));

  // Every listed folder is found again, unless its stored times do not convert.
  for (size_t i = 0; i < folders.size() && i < 8; ++i) {
    QAF_folder_stats_s* stats = nullptr;
    int s = -1;
    if (attempt([&] { s = QAF__meta_ask_in_buffer(input, length, folders[i].c_str(), &stats); },
                true)) {
      check(s == 0 && stats != nullptr);
      check(folders[i] == stats->location);
      check(stats->flags == 0 && !stats->deletable && !stats->unsaved);
    }
    QAF_meta_free_stats(stats);
  }

  // Set: the same folders (plus the one set when it was new) and exactly the times set.
  char* text = nullptr;
  int s = -1;
  QAF_folder_stats_s given{QAF_STATS_CREATE_TIME | QAF_STATS_MODIFY_TIME, nullptr, kCreate, kModify,
                           false, false};
  if (attempt([&] { s = QAF__meta_set_in_buffer(input, length, kSet, &given, &text); }, false)) {
    check(s == status);
    check((s == 0) == (text != nullptr));
    if (text != nullptr) {
      std::vector<std::string> after;
      check(list(text, (int)std::strlen(text), &after) == 0);
      std::vector<std::string> want = folders;
      bool present = false;
      for (const std::string& f : folders) present = present || f == kSet;
      if (!present) want.push_back(kSet);
      check(after == want);
      QAF_folder_stats_s* stats = nullptr;
      if (attempt([&] { s = QAF__meta_ask_in_buffer(text, (int)std::strlen(text), kSet, &stats); },
                  true)) {
        check(s == 0 && stats != nullptr);
        check(stats->create_time == kCreate && stats->modify_time == kModify);
      }
      QAF_meta_free_stats(stats);
    }
  }
  SM_free(text);
  text = nullptr;

  // Delete: the same folders less those at or below the storage.
  if (attempt([&] { s = QAF__meta_delete_in_buffer(input, length, kDeleted, &text); }, false)) {
    check(s == status);
    check((s == 0) == (text != nullptr));
    if (text != nullptr) {
      std::vector<std::string> after, want;
      check(list(text, (int)std::strlen(text), &after) == 0);
      for (const std::string& f : folders)
        if (!at_or_below(f, kDeleted)) want.push_back(f);
      check(after == want);
    }
  }
  SM_free(text);

  fuzz_support::check_blocks(live);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_support::first_input_twice([&] { return one_input(data, size); });
}
