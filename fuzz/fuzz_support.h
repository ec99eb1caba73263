// What the fuzz targets share: a failed check that the fuzzer sees as a crash, the test of a
// raised code against the modules' own tables, the count of live storage-manager blocks, a log that costs nothing, and the input written
// to a file in a private directory for the entry points that take a file name.
#ifndef FUZZ_FUZZ_SUPPORT_H
#define FUZZ_FUZZ_SUPPORT_H

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "kelp/error/error.h"
#include "kelp/sm/sm.h"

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

// Runs f; a raised error must carry a code that documented(code) accepts. True when nothing was
// raised.
template <class F, class Documented>
bool attempt(F f, Documented documented) {
  try {
    f();
    return true;
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_quiet);
    const int code = ex.askCode();
    ex.doDefaultEndAction(ERROR_recover_quiet);
    check(documented(code));
    return false;
  }
}

// Storage-manager blocks allocated and not freed yet, in every area.
inline int64_t live_blocks() {
  SM_statistics_s s;
  SM_ask_statistics(&s);
  return static_cast<int64_t>(s.persistent_allocs - s.persistent_frees + s.transient_allocs -
                              s.transient_frees);
}

namespace detail {

inline ssize_t discard(void*, const char*, size_t size) { return static_cast<ssize_t>(size); }

}  // namespace detail

// A stream that takes every write and keeps nothing, for the error log: the log is flushed
// after every line, which with /dev/null cost a system call per line, more than many inputs
// take.
inline FILE* discarding_log() {
  cookie_io_functions_t io{};
  io.write = detail::discard;
  return fopencookie(nullptr, "w", io);
}

// Every log record is stamped with the local time, and with no TZ set the C library looks at the
// system's zone file again for each stamp. Naming that same file (when no zone is set) keeps the
// stamps as they were without the look. Not for a target whose input may read the environment.
inline void name_time_zone() { setenv("TZ", ":/etc/localtime", 0); }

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

// The file in a new scratch directory that every input is written to, rewritten in place: made
// empty and written again, a file on a disk would have its blocks freed (and discarded on the
// device) and allocated anew for every input, at more cost than most inputs take. The file goes
// at exit with its directory. Made once per run.
class InputFile {
 public:
  InputFile(const char* prefix, const char* leaf) : path_(input_file(prefix, leaf)) {
    if (!path_.empty()) fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // The file's name; empty when it could not be made.
  const std::string& path() const { return fd_ >= 0 ? path_ : empty_; }

  // Makes the file hold exactly the size bytes at data; false when that fails.
  bool write(const uint8_t* data, size_t size) {
    if (fd_ < 0) return false;
    size_t done = 0;
    while (done < size) {
      const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return ftruncate(fd_, static_cast<off_t>(size)) == 0;
  }

 private:
  std::string path_;
  std::string empty_;
  int fd_ = -1;
};

// Replaces the file at path with the size bytes at data; false when that fails.
inline bool write_input(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace fuzz_support

#endif
