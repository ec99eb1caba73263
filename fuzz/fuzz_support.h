// What the fuzz targets share: a failed check that the fuzzer sees as a crash, the test of a
// raised code against the modules' own tables, and the input written to a file in a private
// directory for the entry points that take a file name.
#ifndef FUZZ_FUZZ_SUPPORT_H
#define FUZZ_FUZZ_SUPPORT_H

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "kelp/error/error.h"

namespace fuzz_support {

inline void check(bool ok) {
  if (!ok) __builtin_trap();
}

// True when code is a row of the message table of one of the modules whose code ranges start
// at the given bases, as those modules registered it with the error module (so the module must
// have been started). A target accepts exactly what the modules document, and a new row in a
// module's table is accepted without touching the target.
inline bool documented(int code, std::initializer_list<int> bases) {
  if (ERROR_decode(code) == nullptr) return false;
  const int base = ERROR_ask_base(code);
  for (int b : bases)
    if (b != 0 && b == base) return true;
  return false;
}

namespace detail {

struct Scratch {
  std::string dir;
  std::string file;
};

// Made before the removal is registered, so that it is still there when the removal runs.
inline Scratch& scratch() {
  static Scratch s;
  return s;
}

inline void remove_scratch() {
  if (!scratch().file.empty()) unlink(scratch().file.c_str());
  if (!scratch().dir.empty()) rmdir(scratch().dir.c_str());
}

}  // namespace detail

// A new private directory /tmp/<prefix>XXXXXX, removed at exit once the files put in it are
// gone; empty when none can be made. Called once per run.
inline std::string scratch_directory(const char* prefix) {
  std::string templ = std::string("/tmp/") + prefix + "XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) return std::string();
  detail::scratch().dir = templ;
  std::atexit(detail::remove_scratch);
  return templ;
}

// The file leaf in a new scratch directory; the file goes at exit with its directory. Empty
// when no directory can be made. Called once per run.
inline std::string input_file(const char* prefix, const char* leaf) {
  const std::string dir = scratch_directory(prefix);
  if (dir.empty()) return dir;
  detail::scratch().file = dir + "/" + leaf;
  return detail::scratch().file;
}

// Replaces the file at path with the size bytes at data; false when that fails.
inline bool write_input(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace fuzz_support

#endif
