// What the fuzz targets share: a failed check that the fuzzer sees as a crash, assertions that
// do the same, the test of a raised code against the modules' own tables and of an internal
// error against the texts a reader may end with, the count of live storage-manager blocks, a log
// that costs nothing, and the input written to a file in a private directory for the entry
// points that take a file name.
#ifndef FUZZ_FUZZ_SUPPORT_H
#define FUZZ_FUZZ_SUPPORT_H

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

namespace fuzz_support {

inline void check(bool ok) {
  if (!ok) __builtin_trap();
}

namespace detail {

// Whether text is an instance of format: each conversion (%d, %u, %p, %s, %02x, %.42s, ...)
// stands for any run of characters, the rest must be equal.
inline bool instance_of(const char* text, const char* format) {
  for (;;) {
    if (*format == '\0') return *text == '\0';
    if (*format == '%' && format[1] == '%') {
      if (*text != '%') return false;
      ++text;
      format += 2;
      continue;
    }
    if (*format == '%') {
      const char* rest = format + 1;
      while (*rest != '\0' && std::strchr("0123456789.-+ #lhz", *rest) != nullptr) ++rest;
      if (*rest != '\0') ++rest;
      for (const char* t = text;; ++t) {
        if (instance_of(t, rest)) return true;
        if (*t == '\0') return false;
      }
    }
    if (*text != *format) return false;
    ++text;
    ++format;
  }
}

}  // namespace detail

namespace detail {

inline std::vector<const char*>& damage_assertions() {
  static std::vector<const char*> texts;
  return texts;
}

}  // namespace detail

// The assertions that a reader documents as failing on damaged input (a set read with a member
// twice): they end the read with the internal error "Assertion handler requested internal error
// for: <text>" instead of stopping the process.
inline void allow_damage_assertions(const std::vector<const char*>& texts) {
  detail::damage_assertions() = texts;
}

// An assertion handler that stops the process as a failed check does: a broken invariant is
// never taken for a refused input. The environment's count of translations stops it too: a name
// looked up a thousand times is a caller that should keep its value, and no module looks one up
// per input any more.
inline bool assertion_stops(const char* file, int line, const char* text) {
  for (const char* t : detail::damage_assertions())
    if (std::strcmp(t, text) == 0) return true;
  std::fprintf(stderr, "assertion failed at %s:%d: %s\n", file, line, text);
  __builtin_trap();
}

namespace detail {

// The code and text of the last error thrown: the interfaces that catch an error and return its
// code keep nothing else of it.
struct Raised {
  int code = 0;
  std::string message;
  // The texts of the last internal errors thrown, the latest at the back: a caller that throws
  // the code of an internal error it caught again, with a text of its own, hides the first text.
  std::vector<std::string> internals;
};

inline Raised& raised() {
  static Raised r;
  return r;
}

inline void note_raise(int code, void*) {
  const Kez::Error::Exception* e = Kez::Error::Exception::askLastException();
  raised().code = code;
  raised().message = e != nullptr ? e->askSyslogMessage() : "";
  if (code == ERROR_code_internal) {
    std::vector<std::string>& internals = raised().internals;
    if (internals.size() == 8) internals.erase(internals.begin());
    internals.push_back(raised().message);
  }
}

}  // namespace detail

// Notes the text of every error thrown from now on, for last_named_internal.
inline void note_raises() {
  const ERROR_debug_handler_s note{detail::note_raise, nullptr};
  ERROR_set_debug_handler(&note);
}

// Checking level 1, where assertions are checked, and assertions that stop the process; and
// note_raises.
inline void abort_on_assertions() {
  MACH__checking_level = 1;
  ERROR_set_assertion_handler(assertion_stops);
  note_raises();
}

// Forgets the errors noted so far, so that an entry point's status is judged by what it threw.
inline void forget_raises() { detail::raised() = detail::Raised{}; }

// Whether nothing was thrown since forget_raises (every error code is above 0).
inline bool nothing_raised() { return detail::raised().code == 0; }

// The message may carry a leader line before the text.
inline bool named_internal(const char* message, const std::vector<const char*>& texts) {
  for (const char* m = message; *m != '\0'; ++m)
    for (const char* t : texts)
      if (detail::instance_of(m, t)) return true;
  return false;
}

// The same for the last error thrown, which must have the code status, for the entry points that
// return its code only (after note_raises). An internal error whose text is one of carried (a
// caller's text for the code of a call that failed) is named by the internal error before it.
inline bool last_named_internal(int status, const std::vector<const char*>& texts,
                                const std::vector<const char*>& carried = {}) {
  const detail::Raised& last = detail::raised();
  bool named = last.code == status && named_internal(last.message.c_str(), texts);
  if (last.code == status && status == ERROR_code_internal && !named) {
    auto i = last.internals.rbegin();
    while (i != last.internals.rend() && named_internal(i->c_str(), carried)) ++i;
    named = i != last.internals.rbegin() && i != last.internals.rend() &&
            named_internal(i->c_str(), texts);
  }
  if (!named)
    std::fprintf(stderr, "unexpected end %d: last thrown %d %s\n", status, last.code,
                 last.message.c_str());
  return named;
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

inline bool& warming() {
  static bool w = false;
  return w;
}

}  // namespace detail

// The live blocks are where they were before the input (before is live_blocks() then); not
// checked while the first input warms up.
inline void check_blocks(int64_t before) {
  if (!detail::warming()) check(live_blocks() == before);
}

// Runs f (one input) twice for the first input of the process, the first time without counting
// blocks: what a first use makes and keeps for later uses (tables made on demand) is no leak, and
// from then on every input must give back every block it took.
template <class F>
int first_input_twice(F f) {
  static bool warm = false;
  if (!warm) {
    warm = true;
    detail::warming() = true;
    f();
    detail::warming() = false;
  }
  return f();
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

inline int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  std::remove(path);
  return 0;  // go on
}

// Everything in the directory goes with it: it is the process's own, and a file a target made
// there and did not name for removal would otherwise stay behind every run, in memory on
// /dev/shm.
inline void remove_scratch() {
  if (!scratch().file.empty()) unlink(scratch().file.c_str());
  if (!scratch().dir.empty()) nftw(scratch().dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace detail

// A new private directory <prefix>XXXXXX in /dev/shm, or in /tmp where /dev/shm takes none,
// removed at exit with all that is in it; empty when none can be made. Called once per run. A
// file on a memory file system is written, synced and removed without the disk.
inline std::string scratch_directory(const char* prefix) {
  for (const char* parent : {"/dev/shm/", "/tmp/"}) {
    std::string templ = std::string(parent) + prefix + "XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) continue;
    detail::scratch().dir = templ;
    std::atexit(detail::remove_scratch);
    return templ;
  }
  return std::string();
}

// Files that stay for the run (schemas that are read as inputs need them), removed at exit with
// the directory dir that holds them.
inline void remove_at_exit(const std::vector<std::string>& paths, const std::string& dir) {
  static std::vector<std::string> kept;
  static std::string kept_dir;
  kept = paths;
  kept_dir = dir;
  std::atexit([] {
    for (const std::string& path : kept) unlink(path.c_str());
    rmdir(kept_dir.c_str());
  });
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

// The file leaf in a new scratch directory, written anew by its name for every input, for targets
// whose calls replace the file or write beside it (commits that sync their transaction files, which
// on /dev/shm do not wait for a disk). The file goes at exit with its directory. Made once per run.
class ScratchFile {
 public:
  ScratchFile(const char* prefix, const char* leaf) : path_(input_file(prefix, leaf)) {}
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // The file's name; empty when no directory could be made.
  const std::string& path() const { return path_; }

  // Makes the file hold exactly the size bytes at data; false when that fails.
  bool write(const uint8_t* data, size_t size) const {
    return !path_.empty() && write_input(path_, data, size);
  }

 private:
  std::string path_;
};

}  // namespace fuzz_support

#endif
