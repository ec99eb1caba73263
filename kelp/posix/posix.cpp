// The POSIX layer on Linux: the native calls, plus the look-ahead of directory searches, the
// creation time in st_ctime, the argument order of file times and a temporary file that never
// has a predictable name.

#include "kelp/posix/posix.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "kelp/sm/sm.h"

namespace {

unsigned long last_os_error = 0;

struct DosErrno {
  unsigned long code;
  int err;
};

// The C run time's table; the first match wins.
const DosErrno dos_errors[] = {
    {1, EINVAL},   {2, ENOENT},    {3, ENOENT},   {4, EMFILE},   {5, EACCES},   {6, EBADF},
    {7, ENOMEM},   {8, ENOMEM},    {9, ENOMEM},   {10, E2BIG},   {11, ENOEXEC}, {12, EINVAL},
    {13, EINVAL},  {15, ENOENT},   {16, EACCES},  {17, EXDEV},   {18, ENOENT},  {33, EACCES},
    {53, ENOENT},  {65, EACCES},   {67, ENOENT},  {80, EEXIST},  {82, EACCES},  {83, EACCES},
    {87, EINVAL},  {89, EAGAIN},   {108, EACCES}, {109, EPIPE},  {112, ENOSPC}, {114, EBADF},
    {128, ECHILD}, {129, ECHILD},  {130, EBADF},  {131, EINVAL}, {132, EACCES}, {145, ENOTEMPTY},
    {158, EACCES}, {161, ENOENT},  {164, EAGAIN}, {167, EACCES}, {183, EEXIST}, {206, ENOENT},
    {215, EAGAIN}, {1816, ENOMEM},
};

void copy_entry(struct dirent* to, const struct dirent* from) {
  to->d_ino = from->d_ino;
  to->d_off = from->d_off;
  to->d_type = from->d_type;
  to->d_reclen = static_cast<unsigned short>(sizeof *to);
  // Names are at most NAME_MAX bytes, but the entry the kernel returns may be shorter than
  // struct dirent, so only the name itself is read.
  const size_t n = strnlen(from->d_name, sizeof to->d_name - 1);
  memcpy(to->d_name, from->d_name, n);
  to->d_name[n] = '\0';
}

// Fetches the next entry as the look-ahead: 0, or 1 at the end, or -1 with errno.
int fetch(POSIX_dir_s* dir) {
  errno = 0;
  const struct dirent* e = readdir(dir->handle);
  if (e == nullptr) {
    dir->have_look_ahead = false;
    return errno == 0 ? 1 : -1;
  }
  copy_entry(&dir->look_ahead, e);
  dir->have_look_ahead = true;
  return 0;
}

struct timespec ts_of(const struct statx_timestamp& t) {
  struct timespec ts;
  ts.tv_sec = t.tv_sec;
  ts.tv_nsec = t.tv_nsec;
  return ts;
}

// The status of name relative to dirfd, with the creation time in st_ctim.
int status_of(int dirfd, const char* name, struct stat* st) {
  if (name == nullptr || st == nullptr) {
    errno = EINVAL;
    return -1;
  }
  struct statx sx;
  if (statx(dirfd, name, AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
    memset(st, 0, sizeof *st);
    st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st->st_ino = sx.stx_ino;
    st->st_mode = sx.stx_mode;
    st->st_nlink = sx.stx_nlink;
    st->st_uid = sx.stx_uid;
    st->st_gid = sx.stx_gid;
    st->st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st->st_size = static_cast<off_t>(sx.stx_size);
    st->st_blksize = static_cast<blksize_t>(sx.stx_blksize);
    st->st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
    st->st_atim = ts_of(sx.stx_atime);
    st->st_mtim = ts_of(sx.stx_mtime);
    st->st_ctim = (sx.stx_mask & STATX_BTIME) != 0 && sx.stx_btime.tv_sec != 0 ? ts_of(sx.stx_btime)
                                                                               : st->st_mtim;
  } else if (errno == ENOSYS) {
    // A kernel (or a sandbox) without statx: no birth time to be had.
    if (fstatat(dirfd, name, st, 0) != 0) return -1;
    st->st_ctim = st->st_mtim;
  } else {
    return -1;
  }
  if (st->st_atim.tv_sec == 0 && st->st_atim.tv_nsec == 0) st->st_atim = st->st_mtim;
  return 0;
}

std::string temporary_directory() {
  const char* dir = getenv("TMPDIR");
  struct stat st;
  if (dir != nullptr && dir[0] == '/' && stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  return "/tmp";
}

}  // namespace

unsigned long POSIX__ask_last_os_error(void) { return last_os_error; }

int POSIX__errno_of_dos_error(unsigned long code) {
  for (const DosErrno& e : dos_errors)
    if (e.code == code) return e.err;
  if (code >= 19 && code <= 36) return EACCES;
  if (code >= 188 && code <= 202) return ENOEXEC;
  return EINVAL;
}

void POSIX_map_dos_error(unsigned long code) {
  last_os_error = code;
  errno = POSIX__errno_of_dos_error(code);
}

POSIX_dir_s* POSIX_opendir(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // Whatever is not an existing directory, missing or not, answers alike; only a directory
  // that refuses its listing says why.
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return nullptr;
  }
  DIR* handle = opendir(path);
  if (handle == nullptr) return nullptr;
  auto* dir = static_cast<POSIX_dir_s*>(SM_alloc_persistent(sizeof(POSIX_dir_s)));
  if (dir == nullptr) {
    closedir(handle);
    errno = ENOMEM;
    return nullptr;
  }
  memset(dir, 0, sizeof *dir);
  dir->handle = handle;
  const int fetched = fetch(dir);
  if (fetched < 0) {
    const int saved = errno;
    closedir(handle);
    SM_free(dir);
    errno = saved;
    return nullptr;
  }
  dir->at_end = fetched == 1;
  return dir;
}

struct dirent* POSIX_readdir(POSIX_dir_s* dir) {
  if (dir == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  if (dir->at_end || !dir->have_look_ahead) return nullptr;
  copy_entry(&dir->entry, &dir->look_ahead);
  copy_entry(&dir->current, &dir->look_ahead);
  dir->have_current = true;
  const int fetched = fetch(dir);
  if (fetched != 0) {
    dir->at_end = true;
    if (fetched < 0) return nullptr;
  }
  return &dir->entry;
}

bool POSIX_closedir(POSIX_dir_s* dir) {
  if (dir == nullptr) {
    errno = EINVAL;
    return true;
  }
  const bool failed = dir->handle == nullptr || closedir(dir->handle) != 0;
  const int saved = errno;
  SM_free(dir);
  errno = saved;
  return failed;
}

int POSIX_filestat(const char* path, struct stat* st) { return status_of(AT_FDCWD, path, st); }

int POSIX_dirstat(POSIX_dir_s* dir, struct stat* st) {
  if (dir == nullptr || !dir->have_current) {
    errno = EINVAL;
    return -1;
  }
  return status_of(dirfd(dir->handle), dir->current.d_name, st);
}

int POSIX_setfiletime(const char* path, const time_t times[2]) {
  if (path == nullptr || times == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // O_NONBLOCK: a FIFO without a reader must not hold the call.
  const int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct timespec ts[2];
  ts[0].tv_sec = times[1];  // access
  ts[0].tv_nsec = 0;
  ts[1].tv_sec = times[0];  // modification
  ts[1].tv_nsec = 0;
  const int result = futimens(fd, ts);
  const int saved = errno;
  close(fd);
  errno = saved;
  return result == 0 ? 0 : -1;
}

int POSIX_sleep(unsigned seconds) {
  // sleep() answers what is left in whole seconds, dropping the fraction, so an interrupted
  // sleep would end early; nanosleep gives back the exact rest.
  struct timespec left {};
  left.tv_sec = static_cast<time_t>(seconds);
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  return 0;
}

FILE* POSIX_popen(const char* command, const char* mode) {
  if (command == nullptr || mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return popen(command, mode);
}

int POSIX_pclose(FILE* stream) {
  if (stream == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return pclose(stream);
}

int POSIX_pipe(int fds[2]) {
  if (fds == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return pipe(fds);
}

FILE* POSIX_tmpfile(void) {
  std::string name = temporary_directory() + "/kezXXXXXX";
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) {
    // Unlinked at once: nothing else can open it, and it goes when the stream closes.
    unlink(name.c_str());
    FILE* f = fdopen(fd, "r+");
    if (f != nullptr) return f;
    close(fd);
  }
  return tmpfile();
}
