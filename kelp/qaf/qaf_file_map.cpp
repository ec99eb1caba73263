// File maps: the transaction file of each part with transacted folder data, where it lies and
// how its name is taken, and the part's node tree as the map answers about it.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_channel_private.h"
#include "kelp/env/env.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/om.h"
#include "kelp/qaf/qaf_private.h"
#include "kelp/sm/sm.h"
#include "kelp/str/str.h"

namespace {

// Chosen once per process: a part's transaction file must be found where it was made.
bool g_temp_dir_chosen = false;
std::string g_temp_dir;

// A transaction file's name is handed to hosts and cannot carry its writer, so each one that
// this process reserved has a claim beside it, "<transaction file>.<process id>.qaftx", locked
// for as long as the transaction file lives. A later process that finds a claim whose writer
// is gone and whose lock no one holds removes both; a transaction file without a claim (one of
// an older writer, or someone else's) is never touched. A claim goes before its file does, so
// that no claim outlives the file it names and comes to name another's under a name reused.
constexpr char kClaimEnd[] = ".qaftx";

struct Claim {
  int fd = -1;
  std::string path;
};
// Keyed by the transaction file's full name.
std::map<std::string, Claim>& claims() {
  static std::map<std::string, Claim> held;
  return held;
}

// The transaction file of a dead writer's claim, while that claim's lock is held: only a
// regular file of this user, never through a link.
void remove_claimed_transaction_file(int dir_fd, const std::string& stem) {
  struct stat st {};
  if (fstatat(dir_fd, stem.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      st.st_uid == geteuid())
    unlinkat(dir_fd, stem.c_str(), 0);
}

// Claims the transaction file just reserved; its errno on failure.
int claim_transaction_file(const char* full) {
  Claim claim;
  claim.path = std::string(full) + "." + std::to_string(getpid()) + kClaimEnd;
  claim.fd = ::open(claim.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (claim.fd < 0) return errno;
  flock(claim.fd, LOCK_EX | LOCK_NB);
  try {
    claims()[full] = claim;
  } catch (...) {
    ::unlink(claim.path.c_str());
    ::close(claim.fd);
    throw;
  }
  return 0;
}

// The predictable unique leaf could be planted by someone else; the name is ours only once we
// created the file ourselves, empty and private.
constexpr int kMaxReservationTries = 1000;

char* reserve_transaction_file(const char* dir) {
  CFI__remove_dead_files(dir, kClaimEnd, remove_claimed_transaction_file);
  for (int attempt = 0; attempt < kMaxReservationTries; ++attempt) {
    char* leaf = nullptr;
    int ifail = CFI_create_unique_filename(&leaf);
    if (ifail != 0) {
      SM_free(leaf);
      ERROR_internal(ERROR_line, "could not create unique file - ifail = %d", ifail);
    }
    char* full = nullptr;
    ifail = CFI_merge_filespec(dir, leaf, 0, &full);
    if (ifail != 0) {
      SM_free(full);
      char copy[64];
      std::snprintf(copy, sizeof copy, "%s", leaf);
      SM_free(leaf);
      ERROR_internal(ERROR_line, "could not merge filespecs %s %s - ifail = %d", dir, copy, ifail);
    }
    SM_free(leaf);
    const int fd = ::open(full, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    int err = 0;
    if (fd >= 0) {
      ::close(fd);
      // Reserved before claimed: a writer killed in between leaves an unclaimed file, never a
      // claim on a file that someone else may hold under that name.
      try {
        err = claim_transaction_file(full);
      } catch (...) {
        ::unlink(full);
        SM_free(full);
        throw;
      }
      if (err == 0) return full;
      ::unlink(full);
    } else {
      err = errno;
    }
    if (err == EEXIST) {
      SM_free(full);
      continue;
    }
    std::string name = full;
    SM_free(full);
    if (err == EACCES || err == EROFS || err == EPERM)
      ERROR_raise(ERROR_line, QAF_err_invalid_temp_dir, "Must have write permission to directory %s",
                  dir);
    ERROR_raise(ERROR_line, QAF_err_invalid_temp_dir, "Cannot create transaction file %s: %s",
                name.c_str(), std::strerror(err));
  }
  ERROR_raise(ERROR_line, QAF_err_invalid_temp_dir,
              "No free transaction file name in directory %s", dir);
}

}  // namespace

const char* QAF_ask_temp_dir(void) {
  if (g_temp_dir_chosen) return g_temp_dir.c_str();
  const char* value = ENV_translate_variable("ZRII_QAF_TMP_DIR");
  if (value == nullptr) value = CFI_ask_temporary_directory();
  g_temp_dir = value != nullptr ? value : "";
  g_temp_dir_chosen = true;
  int status = 0;
  const char* checked = g_temp_dir.empty() ? "." : g_temp_dir.c_str();
  if (!CFI_is_access_permitted(checked, 2, &status))
    ERROR_raise(ERROR_line, QAF_err_invalid_temp_dir, "Must have write permission to directory %s",
                g_temp_dir.c_str());
  return g_temp_dir.c_str();
}

void QAF__forget_temp_dir(void) {
  g_temp_dir_chosen = false;
  g_temp_dir.clear();
}

QAF_file_map_s* QAF__ask_file_map(const char* filename, bool establish, bool* created) {
  if (created != nullptr) *created = false;
  QAF_module_root_s* root = QAF_ask_module_root();
  if (MACH__checking_level > 0 && root == nullptr)
    ERROR_internal(ERROR_line, "assertion failed: qaf_root != NULL");
  if (root == nullptr && establish) root = QAF__establish_module_root();
  QAF_file_map_s* map = root != nullptr ? QAF__root_find_file_map(root, filename) : nullptr;
  if (map == nullptr && establish) {
    char* full = reserve_transaction_file(QAF_ask_temp_dir());
    try {
      map = QAF__file_map_create(filename, full);
    } catch (...) {
      QAF__release_transaction_file(full);
      ::unlink(full);
      SM_free(full);
      throw;
    }
    SM_free(full);
    if (created != nullptr) *created = true;
  }
  if (QAF__tracing())
    ERROR_lprintf("QAF__ask_file_map: filename %s, establish %s: returned map &%p\n", filename,
                  establish ? "y" : "n", (void*)map);
  return map;
}

bool QAF__transaction_file_created(const char* temp_filename) {
  if (temp_filename == nullptr) return false;
  struct stat st;
  if (::lstat(temp_filename, &st) != 0) return false;
  return !(S_ISREG(st.st_mode) && st.st_size == 0);
}

void QAF__discard_file_map(QAF_file_map_s* map) {
  const char* temp = QAF__file_map_temp_filename(map);
  QAF__release_transaction_file(temp);
  if (temp != nullptr && CFI_ask_file_exist(temp) == 0) CFI_delete_file(temp, 0);
  OM_delete_object(map);
}

void QAF__release_transaction_file(const char* temp_filename) {
  if (temp_filename == nullptr) return;
  const auto it = claims().find(temp_filename);
  if (it == claims().end()) return;
  ::unlink(it->second.path.c_str());
  ::close(it->second.fd);
  claims().erase(it);
}

// ---- Locations ----

int QAF__split_path(const char* location, char*** components) {
  *components = nullptr;
  if (location == nullptr) return 0;
  int n = 0;
  for (const char* p = location; *p != '\0';) {
    while (*p == '/') ++p;
    if (*p == '\0') break;
    ++n;
    while (*p != '\0' && *p != '/') ++p;
  }
  char** out = (char**)SM_alloc((size_t)(n > 0 ? n : 1) * sizeof(char*));
  int i = 0;
  for (const char* p = location; *p != '\0';) {
    while (*p == '/') ++p;
    if (*p == '\0') break;
    const char* start = p;
    while (*p != '\0' && *p != '/') ++p;
    const size_t len = (size_t)(p - start);
    out[i] = (char*)SM_alloc(len + 1);
    std::memcpy(out[i], start, len);
    out[i][len] = '\0';
    ++i;
  }
  *components = out;
  return n;
}

void QAF__free_path(int n, char** components) {
  for (int i = 0; i < n; ++i) SM_free(components[i]);
  SM_free(components);
}

// ---- The map's node tree ----

namespace {

// The components of a location in turn, the empty ones between slashes left out, read in place:
// a status is set for every transacted write, so the path is not copied into blocks of its own.
class Components {
 public:
  explicit Components(const char* location) : at_(location != nullptr ? location : "") {}

  // The next component, or null after the last.
  const char* next() {
    while (*at_ == '/') ++at_;
    if (*at_ == '\0') return nullptr;
    const char* start = at_;
    while (*at_ != '\0' && *at_ != '/') ++at_;
    part_.assign(start, at_);
    return part_.c_str();
  }

  // Whether the component next gave last is the location's last.
  bool at_last() const {
    const char* p = at_;
    while (*p == '/') ++p;
    return *p == '\0';
  }

 private:
  const char* at_;
  std::string part_;
};

}  // namespace

void QAF__file_map_set_node_status(QAF_file_map_s* map, const char* location, int status) {
  if (MACH__checking_level > 0) {
    if (map == nullptr) ERROR_internal(ERROR_line, "assertion failed: map != NULL");
    if (location == nullptr) ERROR_internal(ERROR_line, "assertion failed: folder_locn != NULL");
    if (status < -1 || status > 4)
      ERROR_internal(ERROR_line, "assertion failed: status from -1 to 4 (%d)", status);
  }
  QAF_ss_node_s* node = QAF__file_map_root(map);
  if (node == nullptr) {
    node = QAF__ss_node_create(nullptr);
    OM_set_pointer(map, ATT_root__QAF7894, node);
  }
  Components parts(location);
  while (const char* part = parts.next()) {
    bool added = false;
    node = QAF__ss_node_find_or_add_child(node, part, &added);
    const int was = added ? QAF_NODE_UNINITTED : QAF__ss_node_status(node);
    const bool was_deleted = was == QAF_NODE_DELETED;
    // A storage deleted and written again must keep dropping its old elements whatever is
    // written or deleted below it later, and a delete below a deleted storage deletes nothing
    // more: marking either path modified would bring the old elements back.
    if (status == QAF_NODE_DELETED) {
      if (parts.at_last())
        QAF__ss_node_set_status(node, QAF_NODE_DELETED, true);
      else if (was_deleted)
        break;
      else if (was != QAF_NODE_DELETE_NON_MODIFIED)
        QAF__ss_node_set_status(node, QAF_NODE_MODIFIED, false);
    } else if (was == QAF_NODE_DELETE_NON_MODIFIED && status == QAF_NODE_MODIFIED) {
      continue;
    } else if (was_deleted) {
      if (status == QAF_NODE_MODIFIED || status == QAF_NODE_IGNORE)
        QAF__ss_node_set_status(node, QAF_NODE_DELETE_NON_MODIFIED, false);
    } else {
      QAF__ss_node_set_status(node, status, false);
    }
  }
}

namespace {

// The last node of the location walked from the root, or NULL where a component is missing;
// with stop_at_deleted, the first deleted node on the way.
QAF_ss_node_s* walk(QAF_file_map_s* map, const char* location, bool stop_at_deleted) {
  QAF_ss_node_s* node = QAF__file_map_root(map);
  if (node == nullptr) return nullptr;
  char** parts = nullptr;
  const int n = QAF__split_path(location, &parts);
  for (int i = 0; i < n && node != nullptr; ++i) {
    node = QAF__ss_node_find_child(node, parts[i]);
    if (stop_at_deleted && node != nullptr && QAF__ss_node_status(node) == QAF_NODE_DELETED) break;
  }
  QAF__free_path(n, parts);
  return node;
}

}  // namespace

bool QAF__file_map_has_path(QAF_file_map_s* map, const char* location) {
  return walk(map, location, false) != nullptr;
}

bool QAF__file_map_drops_path(QAF_file_map_s* map, const char* location) {
  QAF_ss_node_s* node = QAF__file_map_root(map);
  if (node == nullptr) return false;
  char** parts = nullptr;
  const int n = QAF__split_path(location, &parts);
  bool rewritten = false;
  bool dropped = false;
  for (int i = 0; i < n; ++i) {
    node = QAF__ss_node_find_child(node, parts[i]);
    // Below a storage deleted and written again, only what was written again is kept.
    if (node == nullptr) {
      dropped = rewritten;
      break;
    }
    const int status = QAF__ss_node_status(node);
    if (status == QAF_NODE_DELETED) {
      dropped = true;
      break;
    }
    if (status == QAF_NODE_DELETE_NON_MODIFIED) rewritten = true;
  }
  QAF__free_path(n, parts);
  return dropped;
}

bool QAF__file_map_is_path_deleted(QAF_file_map_s* map, const char* location) {
  QAF_ss_node_s* node = walk(map, location, true);
  return node != nullptr && QAF__ss_node_status(node) == QAF_NODE_DELETED;
}
