// The edit-copy of part files from outside bytes: the input is written to a temporary ".prt"
// and, at checking level 1, its referenced parts are listed, it is copied with cleared options
// into a temporary output, and it is copied again with a fixed set of renames, once only counting
// and once writing.
//
// Every failure must be one of the documented codes: a row of the part-file module's table or of
// the file layer's. A copy with cleared options has the part bytes of the input but for bit 0 of
// the header's flags word (for a compound input: the bytes of its part stream); a count without
// output agrees with the copy, failure for failure and count for count, but that the copy of a
// compound input may also fail on the folders it copies; a copy of a file that validates
// validates; a failed copy leaves no output and no temporary file. Nothing may crash, hang, or
// leave storage-manager blocks behind.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "kelp/cfi/cfi.h"
#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/pfedit/pfedit.h"
#include "kelp/rdebug/rdebug.h"
#include "kelp/sm/sm.h"
#include "kelp/str/str.h"

#include "fuzz_support.h"

namespace {

using fuzz_support::check;
using fuzz_support::live_blocks;

bool documented(int code) {
  return fuzz_support::documented(code, {PFEDIT_ERROR_BASE, CFI_ERROR_BASE});
}

// Runs f; a raised error must carry a documented code. True when nothing was raised.
template <class F>
bool attempt(F f) {
  return fuzz_support::attempt(f, documented);
}

bool read_file(const std::string& path, std::string* bytes) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  bytes->clear();
  char buffer[8192];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes->append(buffer, n);
  std::fclose(f);
  return true;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The part bytes of a compound part file: its stream ZR_PART in storage ZR_PART.
bool read_part_stream(const std::string& path, std::string* bytes) {
  bytes->clear();
  return attempt([&] {
    CFI__struct_store_s* root = CFI_open_storage_file(path.c_str(), "R");
    CFI__struct_store_s* storage = nullptr;
    CFI__struct_store_s* stream = nullptr;
    try {
      storage = CFI_open_storage(root, "ZR_PART", "R");
      stream = CFI_open_stream(storage, "ZR_PART", "R");
      char buffer[8192];
      unsigned n;
      while ((n = CFI_read_from_stream(stream, sizeof buffer, buffer)) > 0) bytes->append(buffer, n);
    } catch (...) {
      if (stream != nullptr) CFI_close_stream(stream);
      if (storage != nullptr) CFI_close_storage(storage);
      CFI_close_storage(root);
      throw;
    }
    CFI_close_stream(stream);
    CFI_close_storage(storage);
    CFI_close_storage(root);
  });
}

// The entries of the scratch directory besides "." and "..".
int entries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
  closedir(d);
  return n;
}

// A copy with cleared options differs from its input in bit 0 of the flags word at most, in the
// byte of that word that holds bit 0 in the input's byte order.
bool only_marked(const std::string& in, const std::string& out) {
  if (in.size() != out.size() || in.size() < 540) return false;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == out[i]) continue;
    if ((i != 426 && i != 427) || (in[i] ^ out[i]) != 1 || (out[i] & 1) == 0) return false;
  }
  return true;
}

struct Options {
  PFEDIT_options_s cleared;
  PFEDIT_options_s renames;
};

Options& options() {
  static Options o = [] {
    Options made;
    PFEDIT_init_options(&made.cleared);
    PFEDIT_options_s& r = made.renames;
    PFEDIT_init_options(&r);
    // Kept for the run: every input's blocks are counted from after them.
    for (const auto& [from, to] : {std::pair<const char*, const char*>{"part", "renamed_part_longer"},
                                  {"bracket", "b"},
                                  {"bolt", "bolt_m8%MRN=2"},
                                  {"washer_big", nullptr},
                                  {"pin", ""}})
      PFEDIT_add_name_pair(&r.name_pairs, from, to);
    PFEDIT_add_name_pair(&r.directory_pairs, "/dir", "/a/much/longer/directory");
    PFEDIT_add_name_pair(&r.directory_pairs, "/old/dir", "/n");
    PFEDIT_add_name_pair(&r.part_directories, "keep", "/kept");
    r.lower_case_names = true;
    r.lower_case_directories = true;
    r.strip_revisions = true;
    return made;
  }();
  return o;
}

struct Scratch {
  fuzz_support::InputFile input{"pfedit_edit_fuzz_", "input.prt"};
  std::string dir;
  std::string output;
};

Scratch& start() {
  MACH_init_module();
  SM_init_module();
  ERROR_set_traceback(false);
  fuzz_support::name_time_zone();
  ERROR__set_log_stream(fuzz_support::discarding_log());
  RDEBUG_init_module();
  check(CFI_initialize() == 0);
  PFEDIT_init_module();
  fuzz_support::abort_on_assertions();
  unsetenv("ZRII_ZRMGR_ALLOW_PFM_IMPORT_EXPORT");
  unsetenv("ZRII_ENABLE_MULTIREVS");
  static Scratch s;
  check(!s.input.path().empty());
  s.dir = s.input.path().substr(0, s.input.path().rfind('/'));
  s.output = s.dir + "/output.prt";
  options();
  // The file layer keeps state from the first compound part it opens on: made here, it is not
  // counted against the first input.
  PFEDIT_close_storage_file(PFEDIT_open_storage_file(s.output.c_str(), 2, CFI_MODE_WRITE), false);
  PFEDIT_close_stream(PFEDIT_open_part(s.output.c_str()));
  unlink(s.output.c_str());
  return s;
}

}  // namespace

namespace {

int one_input(const uint8_t* data, size_t size) {
  static Scratch& scratch = start();
  const std::string& in = scratch.input.path();
  const std::string& out = scratch.output;
  check(scratch.input.write(data, size));
  const std::string input(reinterpret_cast<const char*>(data), size);
  const Options& o = options();
  const int64_t before = live_blocks();

  PFEDIT_part_dir_list_s list{};
  attempt([&] { PFEDIT_ask_referenced_parts(in.c_str(), &list); });
  // Each part once.
  for (int i = 0; i < list.count; ++i) {
    check(list.parts[i].part != nullptr && list.parts[i].directory != nullptr);
    for (int j = 0; j < i; ++j) check(STR_compare_leaf_i(list.parts[i].part, list.parts[j].part) != 0);
  }
  for (int i = 0; i < list.count; ++i) {
    SM_free(list.parts[i].part);
    SM_free(list.parts[i].directory);
  }
  SM_free(list.parts);

  const bool compound = CFI_is_storage_file(in.c_str());
  int changes = -1;
  if (attempt([&] { changes = PFEDIT_edit_part_file(&o.cleared, in.c_str(), out.c_str()); })) {
    check(changes == 0);
    std::string part, copy;
    if (compound) {
      check(read_part_stream(in, &part));
      check(CFI_is_storage_file(out.c_str()) && read_part_stream(out, &copy));
    } else {
      part = input;
      check(read_file(out, &copy));
    }
    check(only_marked(part, copy));
  } else {
    check(!exists(out));
  }
  check(entries(scratch.dir) == (exists(out) ? 2 : 1));
  unlink(out.c_str());

  int counted = -1;
  const bool count_ok =
      attempt([&] { counted = PFEDIT_edit_part_file(&o.renames, in.c_str(), nullptr); });
  check(entries(scratch.dir) == 1);
  const bool copy_ok =
      attempt([&] { changes = PFEDIT_edit_part_file(&o.renames, in.c_str(), out.c_str()); });
  check(count_ok == copy_ok || (compound && count_ok));
  if (copy_ok) {
    check(changes == counted && changes >= 0);
    check(!PFEDIT_validate_file(in.c_str()) || PFEDIT_validate_file(out.c_str()));
  } else {
    check(!exists(out));
  }
  check(entries(scratch.dir) == (copy_ok ? 2 : 1));
  unlink(out.c_str());
  fuzz_support::check_blocks(before);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_support::first_input_twice([&] { return one_input(data, size); });
}
