#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_channel_private.h"
#include "kelp/cfi/cfi_private.h"
#include "kelp/cfi/cfi_spawn_private.h"
#include "kelp/clock/clock.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/posix/posix.h"
#include "kelp/rdebug/rdebug.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"

extern char** environ;

namespace {

std::vector<CFI__stream_s*> streams;
std::vector<FM_file_control_s*> channels;
SM__Hold channels_hold;  // the control blocks, their buffers and the streams' names
CFI__close_directory_fn_t close_directory_hook = nullptr;
void (*before_create_hook)(const char* path) = nullptr;

constexpr int kBufferSize = 4096;
constexpr const char* kAclAttribute = "system.posix_acl_access";

bool tracing() {
  return MACH__checking_level >= 1 && RDEBUG_ask_flag("file_management", 1) == RDEBUG_ON;
}

void free_string(char*& s) {
  if (s != nullptr) SM_free(s);
  s = nullptr;
}

int ier_of_errno(int error) { return CFI__ERRNO(error); }

// Creating opens never follow a name planted in a shared directory, and never truncate.
int open_retry(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void pack_date(const struct timespec& ts, CFI_date_t* out) {
  time_t t = ts.tv_sec;
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) {
    CLOCK_ask_zr_comp_time(&out->date, &out->time);
    return;
  }
  date_s d{};
  d.year = static_cast<short>(tm.tm_year + 1900);
  d.month = static_cast<unsigned char>(tm.tm_mon);
  d.day = static_cast<unsigned char>(tm.tm_mday);
  d.hour = static_cast<unsigned char>(tm.tm_hour);
  d.minute = static_cast<unsigned char>(tm.tm_min);
  d.second = static_cast<unsigned char>(tm.tm_sec);
  CLOCK_date_to_zr_comp(&d, &out->date, &out->time);
}

void set_counted16(CFI_counted16_s* s, const char* text) {
  size_t n = std::min(strlen(text), sizeof s->text - 1);
  memcpy(s->text, text, n);
  s->text[n] = '\0';
  s->length = static_cast<uint32_t>(n);
}

void fill_from_stat(const struct stat& st, CFI_header_s* h) {
  h->h_len = static_cast<uint32_t>(st.st_size);
  pack_date(st.st_ctim, &h->h_cdt);
  pack_date(st.st_mtim, &h->h_mdt);
  pack_date(st.st_atim, &h->h_adt);
  char cls[8];
  snprintf(cls, sizeof cls, "%03o", static_cast<unsigned>(st.st_mode & 0777));
  set_counted16(&h->h_cls, cls);
  set_counted16(&h->h_own, "");
  if (S_ISDIR(st.st_mode)) h->h_fmt = CFI_FILE_TYPE_DIRECTORY;
  h->h_rec = 512;
  h->h_mch = 0;
  h->h_sts = 0;
  h->h_flg = 0x1B;
}

// Attributes of an open file, read once at open. The creation time follows the POSIX layer:
// birth time, else modification time.
bool read_attributes(int fd, CFI_header_s* h) {
  struct stat st {};
  {
    struct statx sx {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
    auto ts = [](const struct statx_timestamp& t) {
      struct timespec r {};
      r.tv_sec = t.tv_sec;
      r.tv_nsec = t.tv_nsec;
      return r;
    };
    st.st_mode = sx.stx_mode;
    st.st_size = static_cast<off_t>(sx.stx_size);
    st.st_mtim = ts(sx.stx_mtime);
    st.st_atim = sx.stx_atime.tv_sec != 0 ? ts(sx.stx_atime) : st.st_mtim;
    st.st_ctim = (sx.stx_mask & STATX_BTIME) != 0 && sx.stx_btime.tv_sec != 0 ? ts(sx.stx_btime)
                                                                              : st.st_mtim;
  }
  fill_from_stat(st, h);
  return true;
}

// The directory part of a formed name, with its trailing "/".
std::string directory_of(const std::string& spec) {
  size_t slash = spec.rfind('/');
  if (slash == std::string::npos) return std::string();
  return spec.substr(0, slash + 1);
}

// The file that a name stands for once symbolic links in its last part are followed: what a
// replacement must take the place of, so that the name keeps pointing where it pointed. A
// dangling link gives the name of the file it would point to.
std::string link_target(const std::string& spec) {
  std::string current = spec;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    const ssize_t n = readlink(current.c_str(), buf.data(), buf.size());
    if (n < 0 || static_cast<size_t>(n) >= buf.size()) return current;
    std::string next(buf.data(), static_cast<size_t>(n));
    current = next.front() == '/' ? next : directory_of(current) + next;
  }
  return current;  // a loop of links: the rename then fails as the system says
}

// A new unique file in dir, created exclusively, private to the user.
int create_unique_in(const std::string& dir, std::string* path, int open_flags) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string leaf;
    int ier = CFI__unique_leaf(&leaf);
    if (ier < 0) return ier;
    std::string candidate =
        dir.empty() ? leaf : (dir.back() == '/' ? dir + leaf : dir + "/" + leaf);
    int fd = open_retry(candidate.c_str(), open_flags | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      *path = candidate;
      return fd;
    }
    if (errno != EEXIST) return ier_of_errno(errno);
  }
  return ier_of_errno(EEXIST);
}

constexpr char kReplacementEnd[] = ".zrnew";

// The writer's process of a leaf "<stem>.<process id><end>"; 0 when the leaf is not of the
// pattern. *stem gets what comes before the process id.
pid_t dead_file_writer(const std::string& leaf, const char* end, std::string* stem) {
  const size_t end_length = std::strlen(end);
  if (leaf.size() <= end_length || leaf.compare(leaf.size() - end_length, end_length, end) != 0)
    return 0;
  const size_t digits_end = leaf.size() - end_length;
  size_t digits = digits_end;
  while (digits > 0 && leaf[digits - 1] >= '0' && leaf[digits - 1] <= '9') --digits;
  if (digits == digits_end || digits_end - digits > 9 || digits < 2 || leaf[digits - 1] != '.')
    return 0;
  *stem = leaf.substr(0, digits - 1);
  return static_cast<pid_t>(std::stol(leaf.substr(digits, digits_end - digits)));
}

}  // namespace

void CFI__remove_dead_files(const std::string& dir, const char* end,
                            void (*also)(int dir_fd, const std::string& stem)) {
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return;
  const int dfd = dirfd(d);
  while (const dirent* e = readdir(d)) {
    std::string stem;
    const pid_t writer = dead_file_writer(e->d_name, end, &stem);
    if (writer <= 0 || writer == getpid() || kill(writer, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid())
      continue;
    const int fd = openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {};
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && held.st_ino == st.st_ino &&
        held.st_dev == st.st_dev) {
      // What the file stands for goes first, while its lock still keeps others away.
      if (also != nullptr) also(dfd, stem);
      unlinkat(dfd, e->d_name, 0);
    }
    ::close(fd);
  }
  closedir(d);
}

namespace {

int c_stream_open_flags(int mode) {
  switch (mode) {
    case 1:
      return O_RDONLY;
    case 2:
    case 3:
    case 7:
      return O_RDWR | O_CREAT | O_EXCL;
    case 4:
      return O_WRONLY | O_CREAT | O_APPEND;
    case 5:
      return O_RDWR;
    case 6:
      return O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
    default:
      return -1;
  }
}

const char* c_stream_mode(int mode) {
  switch (mode) {
    case 1:
      return "r";
    case 2:
    case 3:
    case 7:
      return "w+";
    case 4:
      return "a";
    case 5:
      return "r+";
    default:
      return "w";
  }
}

// Opens a path for one entry, descriptor or C stream. Returns an ier.
int open_path(CFI__stream_s* s, const char* path, int mode, int kind, bool scratch_unnamed) {
  const bool descriptor = kind == CFI__FMT_BINARY || kind == CFI__FMT_RECORD;
  int flags;
  mode_t perm = 0666;
  if (descriptor) {
    switch (mode) {
      case 1:
        flags = O_RDONLY;
        break;
      case 2:
      case 3:
      case 7:
        flags = O_RDWR | O_CREAT | O_EXCL;
        break;
      // No O_APPEND: positioned writes would ignore their offset with it.
      case 4:
        flags = O_RDWR;
        break;
      case 5:
        flags = O_RDWR;
        break;
      default:
        return -121;
    }
  } else {
    flags = c_stream_open_flags(mode);
    if (mode == 6) perm = 0600;
  }
  int fd;
  std::string made;
  if (scratch_unnamed) {
    const char* tmp = CFI_ask_temporary_directory();
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    if (templ.back() != '/') templ += '/';
    templ += "zrXXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    do {
      fd = mkostemp(buf.data(), O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return ier_of_errno(errno);
    made = buf.data();
    free_string(s->spec);
    s->spec = SM_string_copy_persistent(made.c_str());
  } else {
    fd = open_retry(path, flags, perm);
    if (fd < 0) return ier_of_errno(errno);
  }
  if (descriptor) {
    s->fd = fd;
    if (mode == 4 && lseek(fd, 0, SEEK_END) < 0) return ier_of_errno(errno);
  } else {
    FILE* fp = fdopen(fd, c_stream_mode(mode));
    if (fp == nullptr) {
      int e = errno;
      ::close(fd);
      return ier_of_errno(e);
    }
    s->fp = fp;
  }
  return 0;
}

int raw_fd(const CFI__stream_s* s) {
  if (s->fd >= 0) return s->fd;
  if (s->fp != nullptr) return fileno(s->fp);
  return -1;
}

// Opens the file of one stream entry. Returns an ier.
int open_entry(int index, const char* name, int mode, int type, int format_word, CFI_header_s* h) {
  CFI__stream_s* s = CFI__ask_stream(index);
  const int kind = format_word & 0x0F;
  const bool read_attrs = (format_word & 0x10) == 0;
  const bool descriptor = kind == CFI__FMT_BINARY || kind == CFI__FMT_RECORD;

  if (kind == CFI__FMT_DIRECTORY) return -121; /* directory listings are not built yet */
  if (descriptor && mode == 6) return -121;

  std::string spec;
  h->h_nam = nullptr;
  if (mode >= 1 && mode <= 5 && name != nullptr && name[0] == '<' &&
      (name[1] == '0' || name[1] == '1' || name[1] == '2') && name[2] == '\0') {
    // A standard stream is a C stream, and a binary or record channel transfers through a
    // descriptor of its own with a buffer the C stream does not share: mixing the two would
    // reorder or lose bytes, so such a channel is refused.
    if (descriptor) return -121;
    s->fp = name[1] == '0' ? stdin : name[1] == '1' ? stdout : stderr;
    s->standard = true;
    h->h_rec = -1;
    h->h_fmt = 0;
    h->h_flg = 0;
    h->h_len = 0;
    return 0;
  }
  const bool empty = name == nullptr || name[0] == '\0';
  bool scratch_unnamed = false;
  if (mode == 6) {
    if (!empty) {
      char* out1 = nullptr;
      char* out2 = nullptr;
      int ier = CFI_udsetspec(name, 0, CFI_SPEC_PREFIX, &out1, &out2);
      if (out2 != nullptr) SM_free(out2);
      if (ier < 0) {
        if (out1 != nullptr) SM_free(out1);
        return ier;
      }
      s->spec = out1;
    } else if (!CFI__state().default_directory[5].empty()) {
      s->spec = SM_string_copy_persistent(CFI__state().default_directory[5].c_str());
    }
  } else if (mode == 7 && empty) {
    scratch_unnamed = true;
  } else {
    char* out1 = nullptr;
    char* out2 = nullptr;
    const int flags = mode == 7 ? CFI_SPEC_PREFIX
                                : CFI_SPEC_ADD_EXTENSION | CFI_SPEC_PREFIX | CFI_SPEC_RETURN_TYPE;
    int ier = CFI_udsetspec(empty ? "" : name, type, flags, &out1, &out2);
    if (out2 != nullptr) SM_free(out2);
    if (ier < 0 || out1 == nullptr) {
      if (out1 != nullptr) SM_free(out1);
      return ier < 0 ? ier : -5;
    }
    spec = out1;
    s->spec = out1;
    if (read_attrs && mode != 7) h->h_fmt = ier;
  }

  std::string open_name = spec;
  if (mode == 2 || mode == 3) {
    struct stat st {};
    const bool exists = lstat(spec.c_str(), &st) == 0;
    if (mode == 2 && exists) {
      s->mode = 1; /* the discard of the failed open must delete nothing */
      return -4;
    }
    if (mode == 3) {
      std::string temp;
      int fd;
      if (!exists) {
        // A new file is written under a temporary name too and published whole at the close,
        // so that a writer killed part way never leaves half a file under the name. It gets
        // the permissions a file created under the name would have.
        s->publish_new = true;
        fd = CFI__create_replacement(directory_of(spec), &temp, O_RDWR, 0666);
      } else {
        int ier = CFI__probe_access(spec.c_str(), 'w');
        if (ier < 0) return ier;
        ier = CFI__claim_file(spec.c_str(), &s->claim);
        if (ier < 0) return ier;
        // Beside the file that is replaced, so that the rename at the close stays atomic.
        fd = CFI__create_replacement(directory_of(link_target(spec)), &temp, O_RDWR, 0600);
      }
      if (fd < 0) return fd;
      s->incomplete = temp;
      s->second = SM_string_copy_persistent(temp.c_str());
      if (descriptor) {
        s->fd = fd;
      } else {
        s->fp = fdopen(fd, "w+");
        if (s->fp == nullptr) {
          int e = errno;
          ::close(fd);
          return ier_of_errno(e);
        }
      }
      open_name.clear();
    }
  }
  if (mode == 6) {
    const char* tmp = CFI_ask_temporary_directory();
    std::string dir;
    if (tmp != nullptr && *tmp != '\0') {
      dir = tmp;
    } else if (const char* env = getenv("TMP"); env != nullptr && *env != '\0') {
      dir = env;
    } else {
      dir.assign(1, '.');
    }
    std::string temp;
    int fd = create_unique_in(dir, &temp, O_WRONLY);
    if (fd < 0) return fd;
    s->incomplete = temp;
    s->second = SM_string_copy_persistent(temp.c_str());
    s->fp = fdopen(fd, "w");
    if (s->fp == nullptr) {
      int e = errno;
      ::close(fd);
      return ier_of_errno(e);
    }
  } else if (!open_name.empty() || scratch_unnamed) {
    if (mode == 2 && before_create_hook != nullptr) before_create_hook(open_name.c_str());
    int ier = open_path(s, open_name.c_str(), mode, kind, scratch_unnamed);
    // The create is exclusive, so a failed one made nothing: should another process have
    // made the file since the check above, the discard of this open must not delete it.
    if (ier < 0 && mode == 2) s->mode = 1;
    if (ier >= 0 && mode == 2) s->incomplete = open_name;
    if (ier == -1 && mode == 1 && type != 0) {
      free_string(s->spec);  // the retry resolves the name afresh
      return open_entry(index, name, mode, 0, format_word, h);
    }
    if (ier == -10 && mode == 1) return -9;
    if (ier < 0) return ier;
  }
  if (mode == 7 && s->spec != nullptr) {
    unlink(s->spec);
  }
  if (read_attrs) {
    read_attributes(raw_fd(s), h);
  } else {
    struct stat st {};
    if (fstat(raw_fd(s), &st) == 0) h->h_len = static_cast<uint32_t>(st.st_size);
  }
  {
    struct stat st {};
    if (descriptor && fstat(raw_fd(s), &st) == 0 && st.st_size > static_cast<off_t>(UINT32_MAX))
      return -143; /* positions are 32-bit: never read at wrapped offsets */
  }
  switch (kind) {
    case CFI__FMT_BINARY:
    case CFI__FMT_RECORD:
    case CFI__FMT_DIRECTORY:
      h->h_rec = 512;
      break;
    case CFI__FMT_TEXT:
      h->h_rec = -1;
      break;
    case CFI__FMT_LOCALE_TEXT:
      h->h_rec = 511;
      break;
    default:
      break;
  }
  if (mode != 6 && s->spec != nullptr) {
    char* out1 = nullptr;
    char* out2 = nullptr;
    int ier = CFI_udsetspec(s->spec, 0, CFI_SPEC_ABSOLUTE, &out1, &out2);
    if (out2 != nullptr) SM_free(out2);
    if (ier >= 0 && out1 != nullptr) {
      h->h_nam = out1;
    } else {
      if (out1 != nullptr) SM_free(out1);
      h->h_nam = SM_string_copy_persistent(s->spec);
    }
  }
  return 0;
}

void log_line(const char* format, const char* a, unsigned long b) { ERROR_lprintf(format, b, a); }

// Runs the print program without a shell: the printer name is one argument, never a command.
int print_file(const char* printer, const char* file) {
  std::vector<const char*> argv = {"lp"};
  if (printer != nullptr && *printer != '\0') {
    argv.push_back("-d");
    argv.push_back(printer);
  }
  argv.push_back(file);
  argv.push_back(nullptr);
  pid_t pid;
  int rc =
      posix_spawnp(&pid, "lp", nullptr, nullptr, const_cast<char* const*>(argv.data()), environ);
  if (rc != 0) {
    ERROR_lprintf("CFI: could not start the print program for %s: %s\n", file, strerror(rc));
    return -181;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      ERROR_lprintf("CFI: lost the print program for %s\n", file);
      return -181;
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ERROR_lprintf("CFI: the print program failed for %s (status %d)\n", file, status);
    return -181;
  }
  return 0;
}

int fsync_directory_of(const char* path) {
  std::string dir = directory_of(path);
  if (dir.empty()) dir.assign(1, '.');  // not = ".": g++ 12 -O3 warns falsely (-Wrestrict)
  int fd = open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return 0;
  fsync(fd);
  ::close(fd);
  return 0;
}

// Closes one stream entry with a disposition (0 keep). Returns an ier.
int close_entry(int index, int disposition) {
  CFI__stream_s* s = CFI__ask_stream(index);
  if (s == nullptr) return 0;
  int ier = 0;
  const bool keep = disposition == 0;
  switch (s->kind) {
    case CFI__FMT_BINARY:
    case CFI__FMT_RECORD:
      if (s->bridge != nullptr)
        ERROR_raise(ERROR_line, 1020185, "File should be closed via stream");
      if (s->fd >= 0) {
        if (keep && s->mode >= 2 && s->mode <= 5 && fsync(s->fd) != 0 && errno != EINVAL)
          ier = ier_of_errno(errno);
        // A descriptor is released even when close reports EINTR, so it is never retried.
        if (::close(s->fd) != 0 && ier == 0 && errno != EINTR && !(errno == ENOSPC && !keep))
          ier = ier_of_errno(errno);
        s->fd = -1;
      }
      break;
    case CFI__FMT_TEXT:
    case CFI__FMT_COUNTED:
    case CFI__FMT_LOCALE_TEXT:
      if (s->fp != nullptr && !s->standard) {
        if (fflush(s->fp) != 0 && keep) ier = ier_of_errno(errno);
        // A write that failed earlier leaves nothing to flush: only the error flag tells.
        if (ier == 0 && keep && ferror(s->fp)) ier = ier_of_errno(errno != 0 ? errno : EIO);
        if (ier == 0 && keep && s->mode >= 2 && s->mode <= 5 && fsync(fileno(s->fp)) != 0 &&
            errno != EINVAL)
          ier = ier_of_errno(errno);
        if (fclose(s->fp) != 0 && ier == 0 && keep) ier = ier_of_errno(errno);
      } else if (s->fp != nullptr) {
        fflush(s->fp);
      }
      s->fp = nullptr;
      if (s->mode == 6 && s->second != nullptr) {
        if (keep && ier == 0) ier = print_file(s->spec, s->second);
        unlink(s->second);
      }
      break;
    case CFI__FMT_DIRECTORY:
      if (close_directory_hook != nullptr) ier = close_directory_hook(s);
      break;
    default:
      break;
  }
  // A keep whose close failed may have lost data: a new file goes, an original stays.
  if (!keep || ier < 0) {
    if (s->mode == 2 && s->spec != nullptr) unlink(s->spec);
    if (s->mode == 3 && s->second != nullptr) unlink(s->second);
  } else if (s->mode == 3 && s->second != nullptr && s->spec != nullptr) {
    ier = s->publish_new ? CFI__publish_file(s->spec, s->second, false)
                         : CFI_replace_file(s->spec, s->second);
  }
  CFI__free_stream(index);
  return ier;
}

void copy_security(const char* existing, const char* target) {
  ssize_t len = getxattr(existing, kAclAttribute, nullptr, 0);
  if (len < 0) {
    if (errno != ENOTSUP && errno != ENODATA)
      log_line("CFI_replace_file: could not get file security length %lu for %s\n", existing,
               static_cast<unsigned long>(errno));
    return;
  }
  std::vector<char> acl(static_cast<size_t>(len) + 1);
  len = getxattr(existing, kAclAttribute, acl.data(), acl.size());
  if (len < 0) {
    if (errno != ENOTSUP && errno != ENODATA)
      log_line("CFI_replace_file: could not get file security %lu for %s\n", existing,
               static_cast<unsigned long>(errno));
    return;
  }
  if (setxattr(target, kAclAttribute, acl.data(), static_cast<size_t>(len), 0) != 0 &&
      errno != ENOTSUP)
    log_line("CFI_replace_file: could not set file security %lu for %s\n", existing,
             static_cast<unsigned long>(errno));
}

}  // namespace

/* ---- stream table ---- */

namespace {

// The control blocks, their buffers and the names went with the storage manager's run they
// were taken in. What the system holds of each open channel is let go without reading them:
// its descriptor or C stream (what the released buffer held was lost with it), its listing,
// and, as a discard would, the file that only a kept close would have completed. A channel
// number handed out before is then refused as not open.
void forget_lapsed_channels() {
  if (!channels_hold.lapsed()) return;
  for (CFI__stream_s*& s : streams) {
    if (s == nullptr) continue;
    if (s->fd >= 0) ::close(s->fd);
    if (s->fp != nullptr && !s->standard) fclose(s->fp);
    if (s->kind == CFI__FMT_DIRECTORY) CFI__forget_listing(s);
    if (!s->incomplete.empty()) unlink(s->incomplete.c_str());
    CFI__release_claim(s->claim);
    delete s;
    s = nullptr;
  }
  channels.clear();
  channels_hold.drop();
}

}  // namespace

int CFI__alloc_stream(int mode, int kind) {
  forget_lapsed_channels();
  size_t i = 0;
  while (i < streams.size() && streams[i] != nullptr) ++i;
  if (i == streams.size()) streams.resize(streams.size() + 10, nullptr);
  auto* s = new CFI__stream_s;
  s->mode = mode;
  s->kind = kind;
  streams[i] = s;
  return static_cast<int>(i);
}

void CFI__free_stream(int index) {
  if (index < 0 || static_cast<size_t>(index) >= streams.size() || streams[index] == nullptr)
    return;
  CFI__stream_s* s = streams[index];
  CFI__release_claim(s->claim);
  free_string(s->spec);
  free_string(s->second);
  delete s;
  streams[index] = nullptr;
}

CFI__stream_s* CFI__ask_stream(int index) {
  forget_lapsed_channels();
  if (index < 0 || static_cast<size_t>(index) >= streams.size()) return nullptr;
  return streams[index];
}

void CFI__attach_bridge(int index, void* node, const CFI__bridge_ops_s* ops) {
  if (CFI__stream_s* s = CFI__ask_stream(index)) {
    s->bridge_node = node;
    s->bridge = ops;
  }
}

void CFI__set_close_directory_hook(CFI__close_directory_fn_t fn) { close_directory_hook = fn; }

void CFI__testonly_set_before_create(void (*fn)(const char* path)) { before_create_hook = fn; }

int CFI__read_attributes(const char* path, CFI_header_s* header) {
  struct stat st {};
  if (path == nullptr) return -121;
  if (POSIX_filestat(path, &st) != 0) return ier_of_errno(errno);
  // Sizes are 32-bit, as for binary and record opens: a wrapped size would be believed.
  if (st.st_size > static_cast<off_t>(UINT32_MAX)) return -143;
  fill_from_stat(st, header);
  return 0;
}

void CFI__header_from_stat(const struct stat* st, CFI_header_s* header) {
  fill_from_stat(*st, header);
}

int CFI__bridge_ier(int code) {
  if (code == 0) return 0;
  if (code == 1021112) return -120;
  return CFI_ERROR_BASE - code;
}

/* ---- channel table ---- */

int fmAlcChn(int mode, int format, FM_file_control_s** block) {
  forget_lapsed_channels();
  size_t i = 0;
  while (i < channels.size() && channels[i] != nullptr) ++i;
  if (i == channels.size()) channels.resize(channels.size() + 10, nullptr);
  auto* cb = static_cast<FM_file_control_s*>(SM_calloc_persistent(1, sizeof(FM_file_control_s)));
  cb->format = format;
  cb->channel = static_cast<int>(i);
  cb->organisation = 2;
  cb->mode = mode;
  cb->record_length = 512;
  cb->flags = mode != 1 ? CFI__CHAN_WRITING : 0;
  if (format == CFI__FMT_BINARY) {
    cb->buffer_size = kBufferSize;
    cb->buffer_start = static_cast<char*>(SM_alloc_persistent(kBufferSize));
    cb->buffer_cursor = cb->buffer_start;
    cb->buffer_end = cb->buffer_start;
    cb->buffer_limit = cb->buffer_start + kBufferSize;
  }
  cb->text_record_length = -1;
  cb->stream = -1;
  cb->parent = -1;
  channels[i] = cb;
  channels_hold.take();
  if (tracing()) {
    ERROR_lprintf("fmAlcChn: allocate channel %d\n", cb->channel);
    printf("fmAlcChn: allocate channel %d\n", cb->channel);
  }
  *block = cb;
  return cb->channel;
}

void FM_free_file_control(FM_file_control_s* cb) {
  if (cb == nullptr) return;
  if (tracing()) {
    ERROR_lprintf("FM_free_file_control: release channel %d\n", cb->channel);
    printf("FM_free_file_control: release channel %d\n", cb->channel);
  }
  if (cb->buffer_start != nullptr) SM_free(cb->buffer_start);
  free_string(cb->name);
  free_string(cb->name_copy);
  if (cb->channel >= 0 && static_cast<size_t>(cb->channel) < channels.size() &&
      channels[cb->channel] == cb)
    channels[cb->channel] = nullptr;
  SM_free(cb);
}

FM_file_control_s* CFI__find_channel(int chan) {
  forget_lapsed_channels();
  if (chan < 0 || static_cast<size_t>(chan) >= channels.size()) return nullptr;
  return channels[chan];
}

int CFI__channel_count() {
  forget_lapsed_channels();
  return static_cast<int>(channels.size());
}

void CFI__empty_channel_table() { channels.clear(); }

/* ---- open and close ---- */

int CFI__open(const char* name, int mode, int type, int format_word, CFI_header_s* header,
              int* chan) {
  const int kind = format_word & 0x0F;
  if (mode < 1 || mode > 7 || kind < 1 || kind > 6) return -174;
  CFI_header_s local{};
  CFI_header_s* h = header != nullptr ? header : &local;
  // The caller's record length of a counted-record file stays: the open reads the file's
  // attributes into the same header.
  const int caller_record_length = h->h_rec;
  FM_file_control_s* cb = nullptr;
  int c = fmAlcChn(mode, kind, &cb);
  int index = -1;
  int ier = 0;
  try {
    index = CFI__alloc_stream(mode, kind);
    if (kind == CFI__FMT_COUNTED) CFI__ask_stream(index)->record_length = caller_record_length;
    cb->stream = index;
    ier = open_entry(index, name, mode, type % 1000, format_word, h);
    if (h->h_nam != nullptr) {
      cb->name = SM_string_copy_persistent(h->h_nam);
      cb->name_copy = SM_string_copy_persistent(h->h_nam);
    }
  } catch (...) {
    // An open cut short (the heap refused a record) keeps no channel: each such failure
    // would take one for good.
    try {
      CFI__close_channel(cb, 1);
    } catch (...) {
    }
    if (h == &local && local.h_nam != nullptr) SM_free(local.h_nam);
    throw;
  }
  if (ier < 0) {
    CFI__close_channel(cb, 1);
    if (h == &local && local.h_nam != nullptr) SM_free(local.h_nam);
    return ier;
  }
  cb->file_size = h->h_len;
  cb->file_type = h->h_fmt;
  cb->record_length = kind == CFI__FMT_COUNTED ? caller_record_length : h->h_rec;
  cb->text_record_length = cb->record_length > 0 ? cb->record_length : -1;
  cb->created = h->h_cdt;
  cb->modified = h->h_mdt;
  cb->accessed = h->h_adt;
  if (CFI__ask_stream(index)->mode == 4 && (kind == CFI__FMT_BINARY || kind == CFI__FMT_RECORD)) {
    cb->position = cb->file_size;
    cb->buffer_offset = cb->file_size & ~511u;
    cb->underlying_position = cb->file_size;
  }
  cb->mode = CFI__ask_stream(index)->mode;
  if (h == &local && local.h_nam != nullptr) SM_free(local.h_nam);
  *chan = c;
  return 0;
}

int CFI__close_channel(FM_file_control_s* cb, int disposition) {
  if (cb->format == CFI__FMT_BINARY && disposition == 0 && cb->stream >= 0) CFI__flush(cb);
  const int held = cb->last_status;
  // Whatever its format, a file that a failed transfer left incomplete is never kept.
  if (cb->format != CFI__FMT_DIRECTORY && held < 0 && held != CFI__IER_EOF) disposition = 1;
  int ier = 0;
  if (cb->stream >= 0) ier = close_entry(cb->stream, disposition);
  cb->stream = -1;
  FM_free_file_control(cb);
  if (ier < 0) return ier;
  if (held < 0 && held != CFI__IER_EOF) return held;
  return 0;
}

int CFI__close_all_channels() {
  forget_lapsed_channels();
  int first_failure = 0;  // of a conversion
  for (size_t i = 0; i < channels.size(); ++i) {
    if (FM_file_control_s* cb = channels[i]) {
      // Each channel ends as its own close would: a kept file written for another machine is
      // converted, or it would stay in the local representation with nothing said.
      const int disposition = (cb->flags & CFI__CHAN_MARKED) != 0 ? 0 : 1;
      const int ier = CFI__close_channel(cb, disposition);
      const int converted = CFI__converted_close(static_cast<int>(i), disposition, ier >= 0);
      if (first_failure == 0 && converted < 0) first_failure = converted;
    }
  }
  channels.clear();
  channels.shrink_to_fit();
  return first_failure;
}

namespace {

// The new file of a replace or a publish, its data on disk before they take a name: its
// descriptor, or an ier (and, unless keep_new, the file gone).
int open_synced(const char* new_file, bool keep_new) {
  const int fd = open_retry(new_file, O_RDONLY, 0);
  if (fd < 0 || (fsync(fd) != 0 && errno != EINVAL)) {
    const int e = errno;
    if (fd >= 0) ::close(fd);
    if (!keep_new) unlink(new_file);
    return ier_of_errno(e);
  }
  return fd;
}

}  // namespace

int CFI_replace_file(const char* existing, const char* new_file) {
  return CFI__replace_file(existing, new_file, false);
}

int CFI__replace_file(const char* existing, const char* new_file, bool keep_new) {
  if (existing == nullptr || new_file == nullptr) return -121;
  // Through a symbolic link the file it points to is replaced, never the link.
  const std::string target = link_target(existing);
  const int fd = open_synced(new_file, keep_new);
  if (fd < 0) return fd;
  struct stat st {};
  if (stat(target.c_str(), &st) == 0) {
    fchmod(fd, st.st_mode & 07777);
    // Only a privileged process may give a file away; others keep their own ownership.
    if (fchown(fd, st.st_uid, st.st_gid) != 0) (void)fchown(fd, static_cast<uid_t>(-1), st.st_gid);
  }
  ::close(fd);
  copy_security(target.c_str(), new_file);
  if (rename(new_file, target.c_str()) != 0) {
    int e = errno;
    if (!keep_new) unlink(new_file);
    return e == EACCES || e == EPERM ? -10 : ier_of_errno(e);
  }
  fsync_directory_of(target.c_str());
  return 0;
}

bool CFI__held_by_storage_writer(int fd) {
  struct flock asked {};
  asked.l_type = F_RDLCK;  // only a writer's lock stands in the way of a read lock
  asked.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_GETLK, &asked) == 0 && asked.l_type != F_UNLCK;
}

int CFI__claim_file(const char* existing, int* fd) {
  *fd = -1;
  if (existing == nullptr) return -121;
  const std::string target = link_target(existing);
  // The file the name stands for may be replaced between the open and the lock by the writer
  // that held it: the claim is good only on the file that the name still gives.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Write access alone: the lock needs no more, and a file that may be written but not read
    // may still be replaced.
    const int held = open_retry(target.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK, 0);
    if (held < 0) {
      const int e = errno;
      return e == EACCES || e == EPERM || e == EROFS || e == ETXTBSY ? -10 : ier_of_errno(e);
    }
    int locked;
    do {
      locked = flock(held, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      const int e = errno;
      ::close(held);
      return e == EWOULDBLOCK ? -1032 : ier_of_errno(e);
    }
    // A compound root that writes the file would commit into a file no longer under the name.
    if (CFI__held_by_storage_writer(held)) {
      ::close(held);
      return -1032;
    }
    struct stat mine {}, now {};
    if (fstat(held, &mine) == 0 && stat(target.c_str(), &now) == 0 && mine.st_dev == now.st_dev &&
        mine.st_ino == now.st_ino) {
      *fd = held;
      return 0;
    }
    ::close(held);
  }
  return -1032;
}

void CFI__release_claim(int fd) {
  if (fd >= 0) ::close(fd);
}

int CFI__publish_file(const char* target, const char* new_file, bool keep_new) {
  if (target == nullptr || new_file == nullptr) return -121;
  const int fd = open_synced(new_file, keep_new);
  if (fd < 0) return fd;
  ::close(fd);
  int e = 0;
  if (renameat2(AT_FDCWD, new_file, AT_FDCWD, target, RENAME_NOREPLACE) != 0) {
    e = errno;
    // A file system without the flag: a hard link is just as exclusive.
    if (e == EINVAL || e == ENOSYS) {
      e = link(new_file, target) == 0 ? 0 : errno;
      if (e == 0) unlink(new_file);
    }
  }
  if (e != 0) {
    if (!keep_new) unlink(new_file);
    return e == EEXIST ? -4 : e == EACCES || e == EPERM ? -10 : ier_of_errno(e);
  }
  fsync_directory_of(target);
  return 0;
}

int CFI__create_replacement(const std::string& dir, std::string* path, int open_flags,
                            mode_t perm) {
  CFI__remove_dead_files(dir, kReplacementEnd, nullptr);
  const std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  // Appended piece by piece: g++ 12 at -O3 cannot bound the insertion at the front that
  // "." + std::string would be, and warns of an overlapping copy.
  std::string end = ".";
  end += std::to_string(getpid());
  end += kReplacementEnd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string leaf;
    const int ier = CFI__unique_leaf(&leaf);
    if (ier < 0) return ier;
    const std::string candidate = prefix + leaf + end;
    const int fd = open_retry(candidate.c_str(), open_flags | O_CREAT | O_EXCL | O_NOFOLLOW, perm);
    if (fd >= 0) {
      // The lock tells a later writer that this file is in use, whatever its process id says.
      flock(fd, LOCK_EX | LOCK_NB);
      *path = candidate;
      return fd;
    }
    if (errno != EEXIST) return ier_of_errno(errno);
  }
  return ier_of_errno(EEXIST);
}

/* ---- public opens ---- */

extern "C" {

int CFI_open_file(const char* name, int mode, int type, int format, int* chan) {
  if (chan == nullptr) return CFI_err_bad_parameter;
  const int fmt = format == 2 ? CFI__FMT_TEXT : format == 3 ? CFI__FMT_RECORD : CFI__FMT_BINARY;
  if (mode < 100) {
    bool handled = false;
    const int ier = CFI__converted_open(name, mode, type, chan, &handled);
    if (handled) return CFI__PUBLIC(ier);
  }
  if (mode >= 100) mode %= 100;
  CFI_header_s h{};
  int ier = CFI__open(name, mode, type, fmt, &h, chan);
  if (h.h_nam != nullptr) SM_free(h.h_nam);
  return CFI__PUBLIC(ier);
}

int CFI_open_record_file(const char* name, int mode, int type, int record_length, int* chan) {
  if (chan == nullptr) return CFI_err_bad_parameter;
  if (mode >= 100) mode %= 100;
  CFI_header_s h{};
  h.h_rec = record_length;
  int ier = CFI__open(name, mode, type, CFI__FMT_COUNTED, &h, chan);
  if (h.h_nam != nullptr) SM_free(h.h_nam);
  return CFI__PUBLIC(ier);
}

int CFI_open_iti_text(const char* name, int mode, int type, int* chan) {
  if (chan == nullptr) return CFI_err_bad_parameter;
  *chan = -1;
  if (mode >= 100) mode %= 100;
  CFI_header_s h{};
  int got = -1;
  int ier = CFI__open(name, mode, type, CFI__FMT_LOCALE_TEXT, &h, &got);
  if (h.h_nam != nullptr) SM_free(h.h_nam);
  if (ier >= 0) *chan = got;
  return CFI__PUBLIC(ier);
}

int CFI_open_file_try_lower_name(const char* name, int mode, int type, int format, int* chan) {
  int code = CFI_open_file(name, mode, type, format, chan);
  if (code == 0) return 0;
  char* dir = nullptr;
  char* leaf = nullptr;
  if (CFI_split_filespec(name, type, &dir, &leaf) != 0) {
    if (dir != nullptr) SM_free(dir);
    if (leaf != nullptr) SM_free(leaf);
    return code;
  }
  foldwn(leaf);
  char* merged = nullptr;
  int m = CFI_merge_filespec(dir, leaf, type, &merged);
  SM_free(dir);
  SM_free(leaf);
  if (m != 0) {
    if (merged != nullptr) SM_free(merged);
    return code;
  }
  code = CFI_open_file(merged, mode, type, format, chan);
  SM_free(merged);
  return code;
}

int CFI_close_file(int* chan, int disposition) {
  if (chan == nullptr) return CFI_err_bad_parameter;
  FM_file_control_s* cb = CFI__find_channel(*chan);
  if (cb == nullptr) return CFI_ERROR_BASE + 14;
  const int number = *chan;
  *chan = -1;
  const bool convert = disposition < 100;
  if (disposition >= 100) disposition %= 100;
  const int ier = CFI__close_channel(cb, disposition == 0 ? 0 : 1);
  const int converted = CFI__converted_close(number, disposition == 0 ? 0 : 1, convert && ier >= 0);
  return CFI__PUBLIC(ier < 0 ? ier : converted);
}

void CFI_print_channel_users(void* stream, CFI_print_fn_t print) {
  if (print == nullptr) return;
  print(stream, "ZR File Channels in use:\n");
  forget_lapsed_channels();
  for (FM_file_control_s* cb : channels) {
    if (cb == nullptr) continue;
    const char* name = cb->name != nullptr ? cb->name : "";
    print(stream, "Channel %d '%.*s'\n", cb->channel, static_cast<int>(strlen(name)), name);
    const char* copy = cb->name_copy != nullptr ? cb->name_copy : "";
    if (strcmp(name, copy) != 0)
      print(stream, "          ['%.*s']\n", static_cast<int>(strlen(copy)), copy);
  }
}

}  // extern "C"
