/*
 * Reads and changes what the operating system records about a file (header, owner, permission
 * bits, dates, file system kind) and also runs shell commands. Operations that take a name and a
 * type first pass both through form(), then give the resulting path to the stat, chmod or time
 * calls. Failures from form() and from errno stay internal statuses until CFI__PUBLIC turns them
 * into the codes callers see. Both protection converters walk one shared table, so reading and
 * changing permissions agree on each bit.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_channel_private.h"
#include "kelp/cfi/cfi_files_private.h"
#include "kelp/cfi/cfi_private.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/posix/posix.h"
#include "kelp/sm/sm.h"

namespace {

// One row per mode bit; write rows carry the delete bit too, so either stands for both.
struct ProtectionRow {
  unsigned mode;
  unsigned protection;
};
// The protection masks do not overlap and together fill 0xFFFF. That is why a mode turned into a
// protection word and back comes out unchanged; a new or edited row must keep the masks disjoint.
constexpr ProtectionRow kProtection[] = {
    {01, 0x4000},   {02, 0xA000},    {04, 0x1000},    {010, 0x0400},
    {020, 0x0A00},  {040, 0x0100},   {0100, 0x0040},  {0200, 0x00A0},
    {0400, 0x0010}, {01000, 0x0004}, {02000, 0x000A}, {04000, 0x0001},
};

// Forms a name as every attribute operation does (extension added, prefix directories). An
// internal status; the type the extension names on success.
int form(const char* name, int type, CFI__formed_s* spec) {
  if (name == nullptr) return -121;
  // Only the last three decimal digits of the type reach the name former, so 1002 is treated as 2.
  int ier = CFI_udsetspec(name, type % 1000,
                          CFI_SPEC_ADD_EXTENSION | CFI_SPEC_PREFIX | CFI_SPEC_RETURN_TYPE,
                          &spec->first, &spec->second);
  // Success without a path becomes a failure here, so callers need only test for a negative result
  // before using spec->first.
  if (ier >= 0 && spec->first == nullptr) ier = -5;
  return ier;
}

// Speaks up only when checking is on. With checking off, a failed condition passes silently, so
// callers repeat the null tests themselves and return an error code.
void assert_that(bool ok, const char* text) {
  if (!ok && MACH__checking_level >= 1) ERROR_assertion_failed(ERROR_line, "%s", text);
}

// Writes *ier only on failure, so the caller must set it to 0 beforehand.
bool change_mode(const char* path, mode_t mode, int* ier) {
  if (chmod(path, mode) != 0) {
    *ier = CFI__ERRNO(errno);
    return false;
  }
  return true;
}

struct KindRow {
  unsigned long magic;
  CFI_file_system_type_t kind;
};
// Magic numbers of statfs(2)'s f_type. FAT32 cannot be told from FAT, and no magic says "usb".
constexpr KindRow kKinds[] = {
    {0x6969, CFI_file_system_nfs},      {0x5346544E, CFI_file_system_ntfs},
    {0x7366746E, CFI_file_system_ntfs}, {0x4D44, CFI_file_system_fat},
    {0x9660, CFI_file_system_cd},       {0xEF53, CFI_file_system_unix},
    {0x58465342, CFI_file_system_unix}, {0x9123683E, CFI_file_system_unix},
    {0x01021994, CFI_file_system_unix}, {0x794C7630, CFI_file_system_unix},
    {0xF2F52010, CFI_file_system_unix}, {0x3153464A, CFI_file_system_unix},
    {0x52654973, CFI_file_system_unix}, {0x2FC12FC1, CFI_file_system_unix},
    {0x858458F6, CFI_file_system_unix}, {0xCA451A4E, CFI_file_system_unix},
    {0x137F, CFI_file_system_minix},    {0x138F, CFI_file_system_minix},
    {0x2468, CFI_file_system_minix},    {0x2478, CFI_file_system_minix},
    {0x4D5A, CFI_file_system_minix},
};

}  // namespace

// ORs together the masks of the bits that are set: 0644 gives 0x0010 | 0x00A0 | 0x0100 | 0x1000 =
// 0x11B0.
unsigned CFI__protection_of_mode(unsigned mode) {
  unsigned protection = 0;
  for (const ProtectionRow& row : kProtection)
    if ((mode & row.mode) != 0) protection |= row.protection;
  return protection;
}

// One shared bit is enough to select a row, so 0x0020 alone yields 0200. Converting that back
// gives 0x00A0, so a word holding half of a write pair comes back widened.
unsigned CFI__mode_of_protection(unsigned protection) {
  unsigned mode = 0;
  for (const ProtectionRow& row : kProtection)
    if ((protection & row.protection) != 0) mode |= row.mode;
  return mode;
}

extern "C" {

// Fills a local header and copies it out at the very end, so a failed call leaves *header as it
// was. A name already held in *header is overwritten, not freed; release it first with
// CFI_free_file_header.
int CFI_get_file_header(const char* name, int type, int mask, CFI_header_s* header) {
  assert_that(name != nullptr, "filename != NULL");
  assert_that(header != nullptr, "header != NULL");
  assert_that(mask > 0, "mask > 0");
  if (name == nullptr || header == nullptr) return CFI_err_bad_parameter;
  CFI__formed_s spec;
  int ier = form(name, type, &spec);
  if (ier < 0) return CFI__PUBLIC(ier);
  CFI_header_s h{};
  h.h_fmt = ier;
  ier = CFI__read_attributes(spec.first, &h);
  if (ier < 0) return CFI__PUBLIC(ier);
  // The persistent copy is made after the last step that can fail, so no error path has to free
  // it.
  h.h_nam = SM_string_copy_persistent(CFI_ask_os_leaf(spec.first));
  if ((mask & 0x40) != 0) h.h_cus.length = 0;
  if ((mask & 0x60) != 0) h.h_dsc.length = 0;
  *header = h;
  return 0;
}

void CFI_free_file_header(CFI_header_s* header) {
  if (header == nullptr || header->h_nam == nullptr) return;
  SM_free(header->h_nam);
  // Clearing the pointer makes a repeated call return at the null test instead of freeing twice.
  header->h_nam = nullptr;
}

// Only the class field can be changed, and it is read as octal permission digits. Mask bits not
// tested here are ignored and the call returns 0.
int CFI_set_file_header(const char* name, int type, int mask, const CFI_header_s* header) {
  assert_that(name != nullptr, "filename != NULL");
  assert_that(header != nullptr, "header != NULL");
  assert_that(mask > 0, "mask > 0");
  if (name == nullptr || header == nullptr) return CFI_err_bad_parameter;
  CFI__formed_s spec;
  int ier = form(name, type, &spec);
  if (ier < 0) return CFI__PUBLIC(ier);
  if ((mask & CFI_HDR_MACHINE) != 0) return CFI_err_invalid_request;
  int result = 0;
  if ((mask & CFI_HDR_OWNER) != 0) {
    if (header->h_own.length >= 16) return CFI_err_parameter_too_big;
    // The owner refusal is only remembered, not returned. If the class is requested too, its
    // outcome replaces this one, so owner plus a valid class can return 0.
    result = CFI_err_invalid_request;
  }
  if ((mask & CFI_HDR_CLASS) != 0) {
    const uint32_t n = header->h_cls.length;
    if (n >= 17) return CFI_err_parameter_too_big;
    // A partial parse would set whatever it gave, often mode 0: refuse anything but octal.
    unsigned long mode = 0;
    // An empty class is invalid from the start, since the loop would otherwise leave mode 0 and
    // strip the file of its permissions.
    bool valid = n > 0;
    for (uint32_t i = 0; i < n && valid; ++i) {
      const char c = header->h_cls.text[i];
      if (c < '0' || c > '7')
        valid = false;
      else
        mode = mode * 8 + static_cast<unsigned>(c - '0');
      // Testing after each digit stops the loop before mode can overflow: "17777" runs 1, 15, 127,
      // 1023, 8191 and fails at the last, while leading zeros as in "0644" do no harm.
      if (mode > 07777) valid = false;
    }
    if (!valid) return CFI_err_bad_parameter;
    int change = 0;
    change_mode(spec.first, static_cast<mode_t>(mode), &change);
    result = CFI__PUBLIC(change);
  }
  return result;
}

int CFI_ask_owner(const char* name, int type, int owner[2]) {
  if (owner == nullptr) return CFI_err_bad_parameter;
  CFI__formed_s spec;
  int ier = form(name, type, &spec);
  if (ier < 0) return CFI__PUBLIC(ier);
  struct stat st {};
  if (POSIX_filestat(spec.first, &st) != 0) return CFI__PUBLIC(CFI__ERRNO(errno));
  // The group comes first and the user second; callers rely on this order.
  owner[0] = static_cast<int>(st.st_gid);
  owner[1] = static_cast<int>(st.st_uid);
  return 0;
}

// Changing the owner is refused even for a well-formed name; a name that cannot be formed reports
// its own error instead.
int CFI_modify_owner(const char* name, int type, const int owner[2]) {
  (void)owner;
  CFI__formed_s spec;
  int ier = form(name, type, &spec);
  if (ier < 0) return CFI__PUBLIC(ier);
  return CFI_err_invalid_request;
}

// Takes the path as given, without form(). Null means either a failure or a user id with no
// account. A returned name is a persistent copy that the caller frees with SM_free.
char* CFI_ask_owner_name(const char* path) {
  if (path == nullptr) return nullptr;
  struct stat st {};
  if (POSIX_filestat(path, &st) != 0) {
    // Saved at once, because the logging calls below may change errno.
    const int e = errno;
    if (MACH__checking_level >= 1)
      ERROR_lprintf("%s line %d: Error %ld from %s: %s\n", __FILE__, __LINE__, static_cast<long>(e),
                    "stat", strerror(e));
    return nullptr;
  }
  // sysconf gives -1 when the system states no limit; 1024 bytes is then the starting size.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 1024);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc;
  // getpwuid_r reports ERANGE when the entry does not fit, so the buffer doubles and the call is
  // repeated. Growth ends once the size reaches 1 MiB. The error is in the return value, not in
  // errno.
  while ((rc = getpwuid_r(st.st_uid, &pw, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (rc != 0) {
    if (MACH__checking_level >= 1)
      ERROR_lprintf("%s line %d: Error %ld from %s: %s\n", __FILE__, __LINE__,
                    static_cast<long>(rc), "getpwuid_r", strerror(rc));
    return nullptr;
  }
  if (found == nullptr || found->pw_name == nullptr) return nullptr;
  // pw_name points into the local buffer, so it has to be copied before the function returns.
  return SM_string_copy_persistent(found->pw_name);
}

int CFI_ask_file_protection(const char* name, int type, int* protection) {
  if (protection == nullptr) return CFI_err_bad_parameter;
  CFI__formed_s spec;
  int ier = form(name, type, &spec);
  if (ier < 0) return CFI__PUBLIC(ier);
  struct stat st {};
  if (POSIX_filestat(spec.first, &st) != 0) return CFI__PUBLIC(CFI__ERRNO(errno));
  *protection = static_cast<int>(CFI__protection_of_mode(st.st_mode & 07777));
  return 0;
}

int CFI_modify_file_protection(const char* name, int type, int set, int clear) {
  CFI__formed_s spec;
  int ier = form(name, type, &spec);
  if (ier < 0) return CFI__PUBLIC(ier);
  struct stat st {};
  if (POSIX_filestat(spec.first, &st) != 0) return CFI__PUBLIC(CFI__ERRNO(errno));
  // Clearing is applied after setting, so a bit named in both words ends up off. With 0444, set
  // 0x00A0 and clear 0xA000 the result is 0644. The 07777 mask drops the file type bits that
  // st_mode also carries.
  const unsigned mode = ((st.st_mode & 07777) | CFI__mode_of_protection(set & 0xFFFF)) &
                        ~CFI__mode_of_protection(clear & 0xFFFF);
  ier = 0;
  change_mode(spec.first, static_cast<mode_t>(mode), &ier);
  return CFI__PUBLIC(ier);
}

int CFI_ask_file_dates(const char* name, int type, int64_t dates[3]) {
  if (dates == nullptr) return CFI_err_bad_parameter;
  CFI__formed_s spec;
  int ier = form(name, type, &spec);
  if (ier < 0) return CFI__PUBLIC(ier);
  struct stat st {};
  if (POSIX_filestat(spec.first, &st) != 0) return CFI__PUBLIC(CFI__ERRNO(errno));
  dates[0] = st.st_ctim.tv_sec;
  dates[1] = st.st_mtim.tv_sec;
  dates[2] = st.st_atim.tv_sec;
  return 0;
}

int CFI_set_file_dates(const char* name, int type, const int64_t dates[3]) {
  if (dates == nullptr) return CFI_err_bad_parameter;
  CFI__formed_s spec;
  int ier = form(name, type, &spec);
  if (ier < 0) return CFI__PUBLIC(ier);
  // dates[0] is not used. The modification time goes first and the access time second.
  const time_t times[2] = {static_cast<time_t>(dates[1]), static_cast<time_t>(dates[2])};
  if (POSIX_setfiletime(spec.first, times) != 0) return CFI__PUBLIC(CFI__ERRNO(errno));
  return 0;
}

// Returns 0 in each case; a caller learns of a failure only by finding *kind still unknown.
int CFI_ask_file_system_type(const char* path, CFI_file_system_type_t* kind) {
  if (kind == nullptr) return 0;
  *kind = CFI_file_system_unknown;
  // The nearest existing ancestor answers for a path that does not exist (yet).
  std::string p = path != nullptr && *path != '\0' ? path : ".";
  // An absolute path guarantees that the walk upwards below ends at "/".
  if (p[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return 0;
    p = std::string(cwd) + "/" + p;
  }
  struct statfs fs {};
  for (;;) {
    if (statfs(p.c_str(), &fs) == 0) break;
    // Only a missing component is worth a step up. Other errors, such as denied access, end the
    // search with unknown.
    if (errno != ENOENT && errno != ENOTDIR) return 0;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos || p == "/") return 0;
    // Cuts the last component: "/a/b" becomes "/a", and "/a" becomes "/" because the root slash is
    // kept.
    p.erase(slash == 0 ? 1 : slash);
  }
  // f_type is signed and its width depends on the platform. Keeping 32 bits stops sign extension
  // from spoiling a match for values such as 0x9123683E.
  const unsigned long magic = static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFul;
  for (const KindRow& row : kKinds) {
    if (row.magic == magic) {
      *kind = row.kind;
      return 0;
    }
  }
  char text[32];
  snprintf(text, sizeof text, "0x%lx", magic);
  ERROR_lprintf("Unknown filing system type %s\n", text);
  return 0;
}

// The texts are static, so callers must not free them. kNames is indexed by kind, so its order
// matters.
int CFI_ask_file_system_type_string(int kind, const char** text) {
  static const char* const kNames[] = {"unknown", "nfs",  "ntfs",  "fat", "fat32",
                                       "cd",      "unix", "minix", "usb"};
  if (text == nullptr) return 0;
  *text = kind >= 0 && kind <= 8 ? kNames[kind] : "???";
  return 0;
}

// A zero return says only that system() ran; how the command ended is in *result, or errno if
// system() itself failed.
int CFI_system(const char* command, int* result) {
  int local = 0;
  int* out = result != nullptr ? result : &local;
  const int status = system(command);
  if (status == -1) {
    *out = errno;
    return CFI_err_unknown_system_error;
  }
  // For a null command system() tells whether a shell is available, which is no wait status and so
  // is passed on undecoded. Otherwise a killing signal is reported as shells do, for example 128 +
  // 9 = 137.
  if (command == nullptr) {
    *out = status;
  } else if (WIFSIGNALED(status)) {
    *out = 128 + WTERMSIG(status);
  } else {
    *out = WEXITSTATUS(status);
  }
  return 0;
}

}  // extern "C"
