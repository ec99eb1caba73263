/*
 * Deletes, renames and copies files that callers name by a string and a numeric type. The C
 * functions and the by-reference fm functions share one delete and one rename helper, which work
 * in negative internal status; the C side converts that through CFI__PUBLIC, while the fm side
 * stores it as it is. A copy runs in a fixed order: names and source header first, then both
 * channels are opened, blocks moved and both closed, and only then are header fields set and the
 * source deleted if a move was asked for.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_channel_private.h"
#include "kelp/cfi/cfi_files_private.h"
#include "kelp/cfi/cfi_private.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

namespace {

// Only the last three digits of the type count, so 1002 forms the name as type 2 does. A
// successful call that yields no name becomes -5, which lets callers use out->first after checking
// ier alone.
int form(const char* name, int type, int flags, CFI__formed_s* out) {
  int ier = CFI_udsetspec(name, type % 1000, flags, &out->first, &out->second);
  if (ier >= 0 && out->first == nullptr) ier = -5;
  return ier;
}

// This only reports, and only from checking level 1 up; callers still test the pointer and return
// a code themselves.
void assert_that(bool ok, const char* text) {
  if (!ok && MACH__checking_level >= 1) ERROR_assertion_failed(ERROR_line, "%s", text);
}

int delete_once(const char* name, int type) {
  CFI__formed_s f;
  int ier = form(name, type, CFI_SPEC_ADD_EXTENSION | CFI_SPEC_PREFIX, &f);
  if (ier < 0) return ier;
  struct stat st {};
  // lstat: a symbolic link is removed itself, never its target.
  if (lstat(f.first, &st) != 0) return errno == ENOENT ? -1 : CFI__ERRNO(errno);
  // rmdir takes only an empty directory, so a directory with contents ends in an error here.
  if (S_ISDIR(st.st_mode)) return rmdir(f.first) == 0 ? 0 : CFI__ERRNO(errno);
  if (S_ISREG(st.st_mode)) {
    // A compound root that writes the file would commit into a file no longer under the name.
    const int fd = open(f.first, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // A file that cannot be opened counts as not held and goes on to unlink, which does not need
    // read access to it.
    const bool held = fd >= 0 && CFI__held_by_storage_writer(fd);
    if (fd >= 0) close(fd);
    if (held) return -1032;
  }
  if (unlink(f.first) == 0) return 0;
  // Only a permission error is worth a second try with the write bit set. Links are left out
  // because chmod follows them and would change the target's mode.
  if ((errno != EACCES && errno != EPERM) || S_ISLNK(st.st_mode)) return CFI__ERRNO(errno);
  // Some file systems (CIFS) map a read-only attribute onto the mode.
  if (chmod(f.first, (st.st_mode & 07777) | S_IWUSR) != 0) return CFI__ERRNO(errno);
  if (unlink(f.first) == 0) return 0;
  // errno is saved first, since the chmod that restores the old mode may overwrite it.
  const int error = errno;
  chmod(f.first, st.st_mode & 07777);
  return CFI__ERRNO(error);
}

int delete_file(const char* name, int type) {
  int ier = delete_once(name, type);
  if (ier < 0 && type % 1000 != 0) ier = delete_once(name, 0);
  return ier;
}

// Never replaces an existing target; the caller is told -4 instead.
int rename_no_replace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno == EEXIST) return -4;
  // EINVAL is how a file system without support for RENAME_NOREPLACE answers; the steps below then
  // get the same refusal by other means.
  if (errno != EINVAL) return errno == EPERM ? -10 : CFI__ERRNO(errno);
  struct stat st {};
  if (lstat(from, &st) != 0) return CFI__ERRNO(errno);
  // Directories cannot be hard-linked, and a plain rename would replace an empty directory, so the
  // target is looked up first.
  if (S_ISDIR(st.st_mode)) {
    if (lstat(to, &st) == 0) return -4;
    if (rename(from, to) == 0) return 0;
    return errno == EPERM ? -10 : CFI__ERRNO(errno);
  }
  // link fails when the target exists, which gives the refusal that rename lacks. If the old name
  // then cannot be removed, the new one is taken away again so that the file does not keep two
  // names.
  if (link(from, to) != 0) return errno == EEXIST ? -4 : errno == EPERM ? -10 : CFI__ERRNO(errno);
  if (unlink(from) != 0) {
    const int error = errno;
    unlink(to);
    return error == EPERM ? -10 : CFI__ERRNO(error);
  }
  return 0;
}

// A new name without a directory stays beside the old file: sub/a.prt renamed to "b" with type 2
// becomes sub/b.prt. For that the old name is formed in full and split, and its directory part is
// merged with the new name.
int rename_once(const char* name, int type, const char* new_name) {
  CFI__formed_s old;
  int ier = form(name, type, CFI_SPEC_ADD_EXTENSION | CFI_SPEC_PREFIX, &old);
  if (ier < 0) return ier;
  CFI__formed_s old_parts;
  ier = form(old.first, type, CFI_SPEC_SPLIT, &old_parts);
  if (ier < 0) return ier;
  CFI__formed_s new_parts;
  ier = form(new_name, type, CFI_SPEC_SPLIT, &new_parts);
  if (ier < 0) return ier;
  CFI__formed_s target;
  if (new_parts.first[0] != '\0') {
    ier =
        form(new_name, type, CFI_SPEC_ABSOLUTE | CFI_SPEC_ADD_EXTENSION | CFI_SPEC_PREFIX, &target);
  } else {
    target.second = const_cast<char*>(new_name);  // read, never written, with the merge bit
    ier = CFI_udsetspec(old_parts.first, type % 1000,
                        CFI_SPEC_ADD_EXTENSION | CFI_SPEC_MERGE | CFI_SPEC_PREFIX, &target.first,
                        &target.second);
    // The pointer was only lent for the merge, so it is cleared before target goes out of scope.
    target.second = nullptr;
    if (ier >= 0 && target.first == nullptr) ier = -5;
  }
  if (ier < 0) return ier;
  return rename_no_replace(old.first, target.first);
}

int rename_file(const char* name, int type, const char* new_name) {
  int ier = rename_once(name, type, new_name);
  if (ier < 0 && type % 1000 != 0) ier = rename_once(name, 0, new_name);
  return ier;
}

// Puts the date above the time so that one comparison orders both: date 2, time 5 gives 131077,
// above date 1, time 65535 with 131071. This holds while the time stays below 65536.
uint64_t packed(const CFI_date_t& d) { return static_cast<uint64_t>(d.date) * 65536u + d.time; }

}  // namespace

extern "C" {

int CFI_delete_file(const char* name, int type) {
  assert_that(name != nullptr, "file != NULL");
  if (name == nullptr) return CFI_err_bad_parameter;
  return CFI__PUBLIC(delete_file(name, type));
}

void fm1510(const FSPEC* name, const int* type, int* status) {
  std::string n;
  const int ier = CFI__given_string(name, &n);
  *status = ier != 0 ? ier : delete_file(n.c_str(), type != nullptr ? *type : 0);
}

int CFI_rename_file(const char* name, int type, const char* new_name) {
  assert_that(name != nullptr, "file != NULL");
  assert_that(new_name != nullptr, "file2 != NULL");
  if (name == nullptr || new_name == nullptr) return CFI_err_bad_parameter;
  return CFI__PUBLIC(rename_file(name, type, new_name));
}

void fm1520(const FSPEC* name, const int* type, const FSPEC* new_name, int* status) {
  std::string n, m;
  int ier = CFI__given_string(name, &n);
  if (ier == 0) ier = CFI__given_string(new_name, &m);
  *status = ier != 0 ? ier : rename_file(n.c_str(), type != nullptr ? *type : 0, m.c_str());
}

// The low four bits of mode choose the copy: 0 creates, 1 overwrites, 2 overwrites only an older
// destination, 3 creates and carries over the class alone. Bit 0x20 deletes the source afterwards.
// The outcome refines a return of 0: 1 means nothing was copied, 2 that the header was not set, 3
// that the source was not deleted.
int CFI_copy_file(const char* from, const char* to, int mode, int from_type, int to_type,
                  int* outcome) {
  if (from == nullptr || to == nullptr || outcome == nullptr) return CFI_err_bad_parameter;
  *outcome = 0;
  const int copy_mode = mode & 0xF;
  if (copy_mode >= 4) return CFI_ERROR_BASE + 177;

  CFI__formed_s a, b;
  int code = CFI_expand_filename(from, from_type, &a.first);
  if (code != 0) return code;
  code = CFI_expand_filename(to, from_type, &b.first);
  if (code != 0) return code;
  if (strcmp(a.first, b.first) == 0) return CFI_err_file_exists;

  const int asked = copy_mode == 3 ? CFI_HDR_CLASS : CFI_HDR_OWNER | CFI_HDR_CLASS | CFI_HDR_DATES;
  CFI_header_s h{};
  code = CFI_get_file_header(from, from_type, asked, &h);
  if (code != 0) return code;
  struct Release {
    CFI_header_s* h;
    ~Release() { CFI_free_file_header(h); }
  } release{&h};
  if (h.h_fmt == 0)
    h.h_fmt = from_type % 500 != 0 ? from_type % 500 : to_type % 500 != 0 ? to_type % 500 : 4;

  // The first nonzero value wins: the caller's destination type, the source type, the format in
  // the header, then 4.
  int dest_type = to_type % 1000;
  if (dest_type == 0) dest_type = from_type % 1000;
  if (dest_type == 0) dest_type = h.h_fmt % 1000;
  if (dest_type == 0) dest_type = 4;

  // The same file under another name (a hard link, a symbolic link, "./") is no copy either.
  CFI__formed_s dest;
  if (CFI_expand_filename(to, dest_type, &dest.first) == 0) {
    struct stat s1 {
    }, s2{};
    if (stat(a.first, &s1) == 0 && stat(dest.first, &s2) == 0 && s1.st_dev == s2.st_dev &&
        s1.st_ino == s2.st_ino)
      return CFI_err_file_exists;
  }

  int open_mode = copy_mode == 1 ? CFI_MODE_WRITE : CFI_MODE_CREATE;
  int in = -1;
  code = CFI_open_file(from, CFI_MODE_READ, from_type, 3, &in);
  if (code != 0) return code;
  if (copy_mode == 2) {
    CFI_header_s d{};
    if (CFI_get_file_header(to, dest_type, CFI_HDR_DATES, &d) == 0) {
      CFI_free_file_header(&d);
      // Equal times count as not older, so nothing is copied. Without a readable destination
      // header the open mode stays at create.
      if (packed(d.h_cdt) >= packed(h.h_cdt)) {
        CFI_close_file(&in, 100);
        *outcome = 1;
        return 0;
      }
      open_mode = CFI_MODE_WRITE;
    }
  }
  int out = -1;
  code = CFI_open_file(to, open_mode, dest_type, 3, &out);
  if (code != 0) {
    CFI_close_file(&in, 101);
    return code;
  }

  char buffer[4096];
  int failure = 0;
  // The record number moves by 8 for each 4096-byte block, so a record is 512 bytes. A file of
  // 4097 bytes puts 4096 at record 0 and the last byte at record 8.
  for (int record = 0;; record += 8) {
    const int n = sizeof buffer;
    int got = 0;
    fm1120(&in, &record, &n, buffer, &got);
    // -23 marks the end of the file and is not a failure; any other negative count is.
    if (got == -23) break;
    if (got < 0) {
      failure = got;
      break;
    }
    int written = 0;
    fm1220(&out, &record, &got, buffer, &written);
    if (written < 0) {
      failure = written;
      break;
    }
  }
  // After a failure both channels are closed with 101 instead of 100, which keeps a half-written
  // destination from taking effect. The destination's close can itself fail, so its code is
  // returned; the source's is not looked at.
  const int disposition = failure == 0 ? 100 : 101;
  CFI_close_file(&in, disposition);
  const int closed = CFI_close_file(&out, disposition);
  if (failure != 0) return CFI__PUBLIC(failure);
  if (closed != 0) return closed;

  int settable = 0, status = 0;
  const int code21 = 21;
  fm1920(&code21, &settable, &status);
  // A field is set only if it was asked for, is present in the source header and is reported as
  // settable.
  const int fields = asked & h.h_flg & settable;
  // dest_type, not to_type: with a to_type of 0 the header would go to a file of another type
  // than the one just written.
  if (fields != 0 && CFI_set_file_header(to, dest_type, fields, &h) != 0) *outcome = 2;

  // Deletion waits until the destination has closed without error. It is tried even when the
  // outcome is already 2, and that 2 is then kept.
  if ((mode & 0x20) != 0 && CFI_delete_file(from, from_type) != 0 && *outcome != 2) *outcome = 3;
  return 0;
}

}  // extern "C"
