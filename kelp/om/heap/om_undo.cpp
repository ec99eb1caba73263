// Undo marks: a stack of records in 16 KB units of the "OM rollback data" pool. Each records the
// objects allocated under it (AVL trees of allocation entries), the copies of objects taken
// before their first write or at their free (red-black trees of log entries, copies in backup
// blocks), and rolls them back, or merges them into the older mark when removed.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/om.h"
#include "kelp/om/methods/om_cascade_private.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/methods/om_descriptor.h"
#include "kelp/om/dictionary/om_meta.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/refs/om_stub_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/sm/bsm.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"

static_assert(sizeof(OM__mark_s) <= OM__ROLLBACK_UNIT);
static_assert(sizeof(OM__alloc_block_s) <= OM__ROLLBACK_UNIT);
static_assert(sizeof(OM__log_block_s) <= OM__ROLLBACK_UNIT);
static_assert(sizeof(OM__backup_block_s) == OM__ROLLBACK_UNIT);
// The AVL balance shares a word with the entry block's address.
static_assert(alignof(OM__alloc_block_s) >= 4);

namespace {

constexpr size_t kUnit = OM__ROLLBACK_UNIT;
constexpr uint16_t kLogged = OM__logged_flag;
constexpr uint16_t kAllocated = OM__allocated_in_mark_flag;
constexpr uint16_t kAltLogged = OM__alt_logged_flag;
constexpr uint16_t kWatched = OM__watched_flag;
constexpr uint16_t kLocked = OM__locked_flag;
constexpr uint16_t kMarkFlags = kLogged | kAllocated | kAltLogged;
// Reservations go to the block storage manager in pieces of at most this.
constexpr uint64_t kPiece = 1u << 20;
constexpr uint64_t kAllowanceCapKB = 524288;
constexpr uint64_t kKeptAllowanceSplit = 52428800;

// A piece of the rollback pool not yet cut into units; the header lies at its start.
struct BigBlock {
  uint64_t size;
  BigBlock* next;
};

struct FreeUnit {
  FreeUnit* next;
};

struct State {
  OM__mark_s* current;
  OM__mark_s* oldest;
  int n_marks;
  int64_t units_reserved;
  int64_t units_in_use;
  BigBlock* big;
  FreeUnit* free_units;
  bool merging;
  uint64_t allowance; // 0 until first needed
  int id_counter;
  bool watch_handler_set;
  OM_watch_handler_fn_t watch_handler;
  // At most one mark file is open: the current mark's, or the one being read or written.
  FILE* open_file;
  OM__mark_s* open_mark;
};

State st;
SM__Hold hold;

// Mark files. Kept outside the storage manager: the exit routine needs them after it stopped.
constexpr size_t kDirectoryMax = 220;
char directory[kDirectoryMax + 2];
char private_directory[kDirectoryMax + 8];
bool disk_marks;
bool exit_routine_registered;

void close_open_file() {
  if (st.open_file != nullptr) std::fclose(st.open_file);
  st.open_file = nullptr;
  st.open_mark = nullptr;
}

// Removes this process's mark files from a directory.
void remove_files_in(const char* dir) {
  if (dir[0] == 0) return;
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "htmark%d_", (int)getpid());
  DIR* d = opendir(dir);
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    const size_t n = std::strlen(e->d_name);
    if (std::strncmp(e->d_name, prefix, std::strlen(prefix)) != 0 || n < 7 ||
        std::strcmp(e->d_name + n - 7, ".om_bin") != 0)
      continue;
    char path[kDirectoryMax + 300];
    std::snprintf(path, sizeof path, "%s%s", dir, e->d_name);
    unlink(path);
  }
  closedir(d);
}

// Every mark file of this process, and the private directory.
void remove_mark_files() {
  remove_files_in(directory);
  if (std::strcmp(directory, private_directory) != 0) remove_files_in(private_directory);
  if (private_directory[0] != 0) {
    rmdir(private_directory);
    if (std::strcmp(directory, private_directory) == 0) directory[0] = 0;
    private_directory[0] = 0;
  }
}

void remove_mark_files_at_exit() { remove_mark_files(); }

// The private directory, made at the first mark file when no host gave one.
bool make_private_directory() {
  const char* tmp = std::getenv("TMPDIR");
  char name[kDirectoryMax + 1];
  if (tmp == nullptr || tmp[0] == 0 ||
      std::snprintf(name, sizeof name, "%s/om_marks_XXXXXX", tmp) > (int)kDirectoryMax)
    std::snprintf(name, sizeof name, "/tmp/om_marks_XXXXXX");
  if (mkdtemp(name) == nullptr) {
    ERROR_lprintf("could not open %s\n", name);
    return false;
  }
  std::snprintf(private_directory, sizeof private_directory, "%s/", name);
  OM_set_markpoint_directory(name);
  return true;
}

bool file_name(const OM__mark_s* m, char* out, size_t n) {
  if (directory[0] == 0 && !make_private_directory()) return false;
  std::snprintf(out, n, "%shtmark%d_%d.om_bin", directory, (int)getpid(), m->h.id);
  return true;
}

// The mark's file, open for reading and writing: created only where nothing is (not even a
// link), private to the user, and reopened without following a link planted since.
FILE* open_mark_file(OM__mark_s* m) {
  if (st.open_mark == m) return st.open_file;
  close_open_file();
  char name[kDirectoryMax + 64];
  if (!file_name(m, name, sizeof name)) return nullptr;
  const bool exists = m->h.file_exists;
  const int fd = exists ? open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC)
                        : open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  FILE* f = fd < 0 ? nullptr : fdopen(fd, exists ? "r+b" : "w+b");
  if (f == nullptr) {
    if (fd >= 0) {
      close(fd);
      if (!exists) unlink(name);
    }
    ERROR_lprintf("could not open %s\n", name);
    return nullptr;
  }
  setvbuf(f, nullptr, _IOFBF, 32768);
  m->h.file_exists = true;
  st.open_file = f;
  st.open_mark = m;
  return f;
}

void remove_mark_file(OM__mark_s* m) {
  if (st.open_mark == m) close_open_file();
  if (!m->h.file_exists) return;
  char name[kDirectoryMax + 64];
  if (file_name(m, name, sizeof name)) unlink(name);
  m->h.file_exists = false;
}

void default_watch_handler(OM_object_s* object, OM_watch_action_t action);

bool running() {
  if (hold.lapsed() || (st.current != nullptr && !OM__heap_is_running())) {
    // Everything went with the storage manager's run, the marks' files with it.
    close_open_file();
    remove_mark_files();
    st = State{};
    hold.drop();
  }
  return OM__heap_is_running();
}

OM_watch_handler_fn_t handler() {
  return st.watch_handler_set ? st.watch_handler : default_watch_handler;
}

inline bool watched_or_locked(const OM_object_s* o) {
  return (o->om_flags & (kWatched | kLocked)) != 0;
}
inline uint16_t logged_bit(const OM_object_s* o) {
  return watched_or_locked(o) ? kAltLogged : kLogged;
}
inline uintptr_t key_of(const void* p) { return (uintptr_t)p ^ OM__KEY_PATTERN; }
inline OM_object_s* object_of(uintptr_t key) { return (OM_object_s*)(key ^ OM__KEY_PATTERN); }
inline unsigned tree_hash(uintptr_t a) { return (unsigned)((((a >> 10) ^ a) >> 7)); }
inline unsigned alloc_tree_of(const void* p) { return tree_hash((uintptr_t)p) % OM__N_ALLOC_TREES; }
inline unsigned log_tree_of(const void* p) { return tree_hash((uintptr_t)p) % OM__N_LOG_TREES; }

uint64_t object_data_bytes() {
  return OM__heap.held_bytes + (OM__heap.n_cell_allocs - OM__heap.n_cell_frees) * OM__CELL_SIZE;
}

uint64_t rollback_pool_bytes() {
  BSM_pool_statistics pool;
  if (BSM_ask_pool_statistics(OM__heap.rollback_pool, &pool) != 0) return 0;
  return pool.n_bytes;
}

// ---- Rollback units ----

void give_back_unit(void* unit, OM__mark_s* mark) {
  FreeUnit* u = (FreeUnit*)unit;
  u->next = st.free_units;
  st.free_units = u;
  --st.units_in_use;
  if (mark != nullptr) --mark->h.units_held;
}

// Reserves at least b bytes in pieces; true when at least one piece came.
bool reserve(uint64_t b) {
  uint64_t covered = 0;
  bool any = false;
  while (covered < b) {
    const uint64_t want = std::min<uint64_t>(kPiece, (b - covered + kUnit - 1) / kUnit * kUnit);
    int status = 0;
    void* p = BSM_pool_alloc(OM__heap.rollback_pool, (size_t)want, &status);
    if (p == nullptr || status != BSM_status_ok) break;
    uint64_t size = want;
    if (size % kUnit != 0) {
      ERROR_note(ERROR_line, "Got non-round value from BSM %lu rounding", (unsigned long)size);
      size -= size % kUnit;
    }
    covered += want;
    if (size == 0) continue;
    BigBlock* big = (BigBlock*)p;
    big->size = size;
    big->next = st.big;
    st.big = big;
    st.units_reserved += (int64_t)(size / kUnit);
    any = true;
  }
  return any;
}

void* carve(OM__mark_s* mark) {
  void* unit;
  if (st.free_units != nullptr) {
    unit = st.free_units;
    st.free_units = st.free_units->next;
  } else {
    BigBlock* big = st.big;
    if (big == nullptr) return nullptr;
    if (big->size < kUnit)
      ERROR_severe(ERROR_line, OM__code_undo_corrupt, "Inconsistent size %lu in big block chain",
                   (unsigned long)big->size);
    unit = big;
    if (big->size > kUnit) {
      BigBlock* rest = (BigBlock*)((char*)big + kUnit);
      rest->size = big->size - kUnit;
      rest->next = big->next;
      st.big = rest;
    } else {
      st.big = big->next;
    }
  }
  ++st.units_in_use;
  if (mark != nullptr) ++mark->h.units_held;
  return unit;
}

void discard_mark(OM__mark_s* mark);
void discard_dead_oldest(const OM__mark_s* keep);

uint64_t mark_bytes(const OM__mark_s* mark) {
  return mark == nullptr ? 0 : (uint64_t)(mark->h.units_held + mark->h.alloc_units) * kUnit;
}

// A unit for the mark (null for a new record); null when space cannot be had.
void* take_unit(OM__mark_s* mark) {
  if (!st.merging) discard_dead_oldest(mark);
  if (st.units_in_use < st.units_reserved - (st.merging ? 0 : 4)) return carve(mark);
  if (st.merging)
    ERROR_severe(ERROR_line, OM__code_undo_corrupt, "attempt to expand rollback space during merge");
  const uint64_t this_bytes = mark_bytes(mark);
  const uint64_t rollback = rollback_pool_bytes();
  const uint64_t data = object_data_bytes();
  if (st.allowance == 0) {
    // The machine's figure is in KB already.
    const uint64_t kb = std::min<uint64_t>(MACH_ask_physical_memory() / 4, kAllowanceCapKB);
    st.allowance = std::max<uint64_t>(kb, 1) * 1024;
    if (MACH__checking_level > 0)
      ERROR_lprintf("OM unchecked memory allowance is %uK\n", (unsigned)(st.allowance / 1024));
  }
  if (!BSM_check_for_low_memory(false) &&
      (data + rollback < st.allowance || (rollback < data && this_bytes > data / 2))) {
    if (reserve((uint64_t)(st.units_in_use - st.units_reserved + 68) * kUnit)) return carve(mark);
    if (MACH__checking_level > 0) ERROR_lprintf("OM tried for OM mark memory but failed\n");
  }
  if (st.oldest != st.current && st.oldest->h.unimportant) {
    if (MACH__checking_level > 0)
      ERROR_lprintf(
          "OM is deleting mark %d due to out of space. [rollback %uK, data %uK, this markpoint "
          "%uK]\n",
          st.oldest->h.id, (unsigned)(rollback / 1024), (unsigned)(data / 1024),
          (unsigned)(this_bytes / 1024));
    discard_mark(st.oldest);
    return carve(mark);
  }
  const int64_t more = std::max<int64_t>(st.units_in_use - st.units_reserved + 5, 1);
  if (reserve((uint64_t)more * kUnit)) return carve(mark);
  if (MACH__checking_level > 0)
    ERROR_lprintf("OM out of mark memory. [rollback %dK, data %dK, this markpoint %dK]\n",
                  (int)(rollback / 1024), (int)(data / 1024), (int)(this_bytes / 1024));
  return nullptr;
}

[[noreturn]] void raise_no_space() {
  ERROR_raise(ERROR_line, OM__code_no_rollback_space, "Can not guarantee space for one rollback");
}

// ---- Allocation trees (AVL) ----

inline OM__alloc_block_s* block_of(const OM__alloc_entry_s* e) {
  return (OM__alloc_block_s*)(e->block_and_balance & ~(uintptr_t)3);
}
inline int balance_of(const OM__alloc_entry_s* e) { return (int)(e->block_and_balance & 3); }
inline void set_balance(OM__alloc_entry_s* e, int b) {
  e->block_and_balance = (e->block_and_balance & ~(uintptr_t)3) | (uintptr_t)b;
}
// Balance codes: 0 balanced, 1 left subtree higher, 2 right subtree higher.
constexpr int kEven = 0, kLeftHigh = 1, kRightHigh = 2;

[[noreturn]] void path_limit() {
  ERROR_severe(ERROR_line, OM__code_path_limit, "OM_alloc.c: you hit PATH_LENGTH_MAX limit");
}

// A side of a node: false the left, true the right.
inline OM__alloc_entry_s*& child(OM__alloc_entry_s* n, bool right) {
  return right ? n->right : n->left;
}
inline int high(bool right) { return right ? kRightHigh : kLeftHigh; }

// Lifts the child on the side into *root's place.
void rotate(OM__alloc_entry_s** root, bool right) {
  OM__alloc_entry_s* c = child(*root, right);
  child(*root, right) = child(c, !right);
  child(c, !right) = *root;
  *root = c;
}

// The double rotation through the grandchild g on the other side of the child c of *root on the
// side; balances follow g's.
void rotate_twice(OM__alloc_entry_s** root, bool side) {
  OM__alloc_entry_s* n = *root;
  OM__alloc_entry_s* c = child(n, side);
  OM__alloc_entry_s* g = child(c, !side);
  const int b = balance_of(g);
  rotate(&child(n, side), !side);
  rotate(root, side);
  set_balance(n, b == high(side) ? high(!side) : kEven);
  set_balance(c, b == high(!side) ? high(side) : kEven);
  set_balance(g, kEven);
}

// After the subtree on the side of *root grew; returns whether *root's height grew.
bool grew(OM__alloc_entry_s** root, bool side) {
  OM__alloc_entry_s* n = *root;
  const int b = balance_of(n);
  if (b == high(!side)) {
    set_balance(n, kEven);
    return false;
  }
  if (b == kEven) {
    set_balance(n, high(side));
    return true;
  }
  OM__alloc_entry_s* c = child(n, side);
  if (balance_of(c) == high(side)) {
    rotate(root, side);
    set_balance(n, kEven);
    set_balance(c, kEven);
  } else {
    rotate_twice(root, side);
  }
  return false;
}

// After the subtree on the side of *root shrank; returns whether *root's height shrank.
bool shrank(OM__alloc_entry_s** root, bool side) {
  OM__alloc_entry_s* n = *root;
  const int b = balance_of(n);
  if (b == high(side)) {
    set_balance(n, kEven);
    return true;
  }
  if (b == kEven) {
    set_balance(n, high(!side));
    return false;
  }
  OM__alloc_entry_s* c = child(n, !side);
  const int cb = balance_of(c);
  if (cb == kEven) {
    rotate(root, !side);
    set_balance(n, high(!side));
    set_balance(c, high(side));
    return false;
  }
  if (cb == high(!side)) {
    rotate(root, !side);
    set_balance(n, kEven);
    set_balance(c, kEven);
    return true;
  }
  rotate_twice(root, !side);
  return true;
}

// One walk down, which remembers the link to the deepest node that leans to a side: only there
// can the tree need a rotation, and every node below it on the path was even and now leans
// towards the new entry. The tree comes out as a rebalancing on the way back up would leave it.
void avl_insert(OM__alloc_entry_s** root, OM__alloc_entry_s* e) {
  const uintptr_t key = e->key;
  OM__alloc_entry_s** top = root;
  OM__alloc_entry_s** link = root;
  for (int depth = 0; *link != nullptr;) {
    OM__alloc_entry_s* n = *link;
    if (balance_of(n) != kEven) top = link;
    link = key < n->key ? &n->left : &n->right;
    if (++depth >= OM__AVL_PATH_MAX) path_limit();
  }
  *link = e;
  OM__alloc_entry_s* const s = *top;
  if (s == e) return;
  const bool side = !(key < s->key);
  for (OM__alloc_entry_s* n = child(s, side); n != e;) {
    const bool right = !(key < n->key);
    set_balance(n, high(right));
    n = child(n, right);
  }
  const int b = balance_of(s);
  if (b == kEven)
    set_balance(s, high(side));
  else if (b == high(!side))
    set_balance(s, kEven);
  else
    grew(top, side);
}

// Unlinks the leftmost entry of the subtree into *out; returns whether the subtree shrank.
bool avl_remove_min(OM__alloc_entry_s** root, OM__alloc_entry_s** out, int depth) {
  if (depth >= OM__AVL_PATH_MAX) path_limit();
  if ((*root)->left == nullptr) {
    *out = *root;
    *root = (*root)->right;
    return true;
  }
  return avl_remove_min(&(*root)->left, out, depth + 1) && shrank(root, false);
}

// Removes the entry with the key into *out (null when absent); returns whether the tree shrank.
bool avl_remove(OM__alloc_entry_s** root, uintptr_t key, OM__alloc_entry_s** out, int depth) {
  if (depth >= OM__AVL_PATH_MAX) path_limit();
  OM__alloc_entry_s* n = *root;
  if (n == nullptr) return false;
  if (key < n->key) return avl_remove(&n->left, key, out, depth + 1) && shrank(root, false);
  if (key > n->key) return avl_remove(&n->right, key, out, depth + 1) && shrank(root, true);
  *out = n;
  if (n->left == nullptr || n->right == nullptr) {
    *root = n->left != nullptr ? n->left : n->right;
    return true;
  }
  OM__alloc_entry_s* successor = nullptr;
  const bool shrank_right = avl_remove_min(&n->right, &successor, depth + 1);
  successor->left = n->left;
  successor->right = n->right;
  set_balance(successor, balance_of(n));
  *root = successor;
  return shrank_right && shrank(root, true);
}

OM__alloc_entry_s* avl_find(OM__alloc_entry_s* n, uintptr_t key) {
  while (n != nullptr && n->key != key) n = key < n->key ? n->left : n->right;
  return n;
}

// ---- Log trees (red-black) ----

inline bool red(const OM__log_entry_s* e) { return e != nullptr && (e->flags & OM__LOG_RED) != 0; }
inline void paint(OM__log_entry_s* e, bool is_red) {
  e->flags = is_red ? (e->flags | OM__LOG_RED) : (e->flags & ~OM__LOG_RED);
}

void rb_insert(OM__log_entry_s** root, OM__log_entry_s* e) {
  // path[i] is the link that leads to the i-th node of the path.
  OM__log_entry_s** path[OM__RB_PATH_MAX];
  int depth = 0;
  OM__log_entry_s** link = root;
  while (*link != nullptr) {
    if (depth >= OM__RB_PATH_MAX - 1) ERROR_internal(ERROR_line, "Corrupt red black tree");
    path[depth++] = link;
    link = e->key < (*link)->key ? &(*link)->left : &(*link)->right;
  }
  e->left = e->right = nullptr;
  paint(e, true);
  *link = e;
  path[depth] = link;
  // Walk up while a red node has a red parent.
  int i = depth;
  while (i >= 2 && red(*path[i - 1])) {
    OM__log_entry_s** grand_link = path[i - 2];
    OM__log_entry_s* grand = *grand_link;
    OM__log_entry_s* parent = *path[i - 1];
    OM__log_entry_s* node = *path[i];
    const bool parent_left = grand->left == parent;
    OM__log_entry_s* uncle = parent_left ? grand->right : grand->left;
    if (red(uncle)) {
      paint(parent, false);
      paint(uncle, false);
      paint(grand, true);
      i -= 2;
      continue;
    }
    const bool node_left = parent->left == node;
    OM__log_entry_s* top;
    if (parent_left && node_left) {
      grand->left = parent->right;
      parent->right = grand;
      top = parent;
    } else if (!parent_left && !node_left) {
      grand->right = parent->left;
      parent->left = grand;
      top = parent;
    } else if (parent_left) {
      parent->right = node->left;
      grand->left = node->right;
      node->left = parent;
      node->right = grand;
      top = node;
    } else {
      parent->left = node->right;
      grand->right = node->left;
      node->right = parent;
      node->left = grand;
      top = node;
    }
    paint(top, false);
    paint(grand, true);
    *grand_link = top;
    break;
  }
  paint(*root, false);
}

OM__log_entry_s* rb_find(OM__log_entry_s* n, uintptr_t key) {
  while (n != nullptr && n->key != key) n = key < n->key ? n->left : n->right;
  return n;
}

// ---- Log entries in order ----

// Walks a mark's log entries in the order their copies lie in its backup data.
struct LogWalk {
  OM__mark_s* mark;
  int index = 0;
  OM__log_block_s* block = nullptr;
  explicit LogWalk(OM__mark_s* m) : mark(m) {}
  OM__log_entry_s* next() {
    if (block == nullptr) {
      if (index < mark->h.n_inline) return &mark->inline_log[index++];
      block = mark->h.log_first;
      index = 0;
    }
    while (block != nullptr && index >= block->head.used) {
      block = block->head.next;
      index = 0;
    }
    return block == nullptr ? nullptr : &block->entries[index++];
  }
};

// Reads bytes from a mark's copies in order: its backup data, or its file for a mark on disk.
// With give_back set, every backup block it leaves goes back to the free units.
struct BackupReader {
  OM__mark_s* mark;
  OM__backup_block_s* block;
  uint64_t offset = 0;
  bool give_back = false;
  FILE* file = nullptr;
  uint64_t file_read = 0;
  explicit BackupReader(OM__mark_s* m) : mark(m), block(m->h.backup_first) {
    if (!m->h.on_disk) return;
    file = open_mark_file(m);
    if (file == nullptr || fseeko(file, 0, SEEK_SET) != 0)
      ERROR_internal(ERROR_line, "could not read %d bytes, read %u", (int)m->h.file_bytes, 0u);
  }
  bool read(void* out, uint64_t n) {
    if (file != nullptr) {
      unsigned char skip[4096];
      while (n > 0) {
        const size_t k = out != nullptr ? (size_t)n : (size_t)std::min<uint64_t>(n, sizeof skip);
        const size_t got = std::fread(out != nullptr ? out : skip, 1, k, file);
        file_read += got;
        if (got != k)
          ERROR_internal(ERROR_line, "could not read %d bytes, read %u", (int)k, (unsigned)got);
        if (out != nullptr) out = (unsigned char*)out + k;
        n -= k;
      }
      return true;
    }
    unsigned char* to = (unsigned char*)out;
    while (n > 0) {
      if (block == nullptr) return false;
      if (offset == block->head.used) {
        OM__backup_block_s* next = block->head.next;
        if (give_back) {
          give_back_unit(block, mark);
          mark->h.backup_first = next;
          if (next == nullptr) mark->h.backup_last = nullptr;
        }
        block = next;
        offset = 0;
        continue;
      }
      const uint64_t k = std::min<uint64_t>(n, block->head.used - offset);
      if (to != nullptr) {
        std::memcpy(to, block->data + offset, (size_t)k);
        to += k;
      }
      offset += k;
      n -= k;
    }
    return true;
  }
  // A file must have been read to its end.
  void finish() {
    if (file != nullptr && file_read != mark->h.file_bytes)
      ERROR_internal(ERROR_line, "inconsistency %u %u", (unsigned)file_read,
                     (unsigned)mark->h.file_bytes);
  }
};

// ---- Saving copies ----

struct SavePoint {
  OM__backup_block_s* backup_last;
  uint64_t backup_used;
  OM__log_block_s* log_last;
  int64_t log_used;
  int n_inline;
};

SavePoint save_point(const OM__mark_s* m) {
  return {m->h.backup_last, m->h.backup_last ? m->h.backup_last->head.used : 0, m->h.log_last,
          m->h.log_last ? m->h.log_last->head.used : 0, m->h.n_inline};
}

void restore(OM__mark_s* m, const SavePoint& p) {
  OM__backup_block_s* b = p.backup_last ? p.backup_last->head.next : m->h.backup_first;
  while (b != nullptr) {
    OM__backup_block_s* next = b->head.next;
    give_back_unit(b, m);
    b = next;
  }
  if (p.backup_last != nullptr) {
    p.backup_last->head.next = nullptr;
    p.backup_last->head.used = p.backup_used;
  } else {
    m->h.backup_first = nullptr;
  }
  m->h.backup_last = p.backup_last;
  if (p.log_last != m->h.log_last) {
    give_back_unit(m->h.log_last, m);
    m->h.log_last = p.log_last;
    if (p.log_last != nullptr)
      p.log_last->head.next = nullptr;
    else
      m->h.log_first = nullptr;
  }
  if (p.log_last != nullptr) p.log_last->head.used = p.log_used;
  m->h.n_inline = p.n_inline;
}

// A new unit at the end of one of the mark's chains of blocks; null when none can be had.
template <class Block>
Block* extend_chain(OM__mark_s* m, Block** first, Block** last) {
  Block* fresh = (Block*)take_unit(m);
  if (fresh == nullptr) return nullptr;
  fresh->head.next = nullptr;
  fresh->head.used = 0;
  if (*last == nullptr)
    *first = fresh;
  else
    (*last)->head.next = fresh;
  *last = fresh;
  return fresh;
}

// A new log entry at the end of the mark's order; null when no unit can be had.
OM__log_entry_s* new_log_entry(OM__mark_s* m) {
  if (m->h.n_inline < (int)OM__INLINE_LOG_ENTRIES && m->h.log_first == nullptr)
    return &m->inline_log[m->h.n_inline++];
  OM__log_block_s* b = m->h.log_last;
  if (b == nullptr || b->head.used == (int64_t)OM__LOG_ENTRIES_PER_UNIT)
    b = extend_chain(m, &m->h.log_first, &m->h.log_last);
  return b == nullptr ? nullptr : &b->entries[b->head.used++];
}

bool append(OM__mark_s* m, const void* from, uint64_t n) {
  const unsigned char* src = (const unsigned char*)from;
  while (n > 0) {
    OM__backup_block_s* b = m->h.backup_last;
    if (b == nullptr || b->head.used == OM__BACKUP_BYTES_PER_UNIT) {
      b = extend_chain(m, &m->h.backup_first, &m->h.backup_last);
      if (b == nullptr) return false;
    }
    const uint64_t k = std::min<uint64_t>(n, OM__BACKUP_BYTES_PER_UNIT - b->head.used);
    std::memcpy(b->data + b->head.used, src, (size_t)k);
    b->head.used += k;
    src += k;
    n -= k;
  }
  return true;
}

// The zero map's length for a compressed copy of the n bytes, 0 when the copy stays raw.
uint64_t zero_map_length(const unsigned char* p, uint64_t n) {
  uint64_t zeros = 0;
  uint64_t last = 0;
  bool any = false;
  for (uint64_t i = 0; i < n; ++i)
    if (p[i] == 0) {
      ++zeros;
      last = i;
      any = true;
    }
  if (!any) return 0;
  const uint64_t map = (last + 8) / 8;
  return map > zeros ? 0 : map;
}

// Appends the compressed form: the zero map, then the non-zero bytes in order.
bool append_compressed(OM__mark_s* m, const unsigned char* p, uint64_t n, uint64_t map) {
  unsigned char chunk[256];
  for (uint64_t j = 0; j < map; j += sizeof chunk) {
    const uint64_t k = std::min<uint64_t>(sizeof chunk, map - j);
    for (uint64_t t = 0; t < k; ++t) {
      unsigned char bits = 0;
      for (int i = 0; i < 8; ++i) {
        const uint64_t at = (j + t) * 8 + (uint64_t)i;
        if (at < n && p[at] == 0) bits = (unsigned char)(bits | (1u << i));
      }
      chunk[t] = bits;
    }
    if (!append(m, chunk, k)) return false;
  }
  uint64_t i = 0;
  while (i < n) {
    while (i < n && p[i] == 0) ++i;
    uint64_t j = i;
    while (j < n && p[j] != 0) ++j;
    if (j > i && !append(m, p + i, j - i)) return false;
    i = j;
  }
  return true;
}

// Copies n bytes of the object into the mark with a new log entry.
OM__log_entry_s* save_copy(OM__mark_s* m, OM_object_s* object, uint64_t n, bool freed) {
  const SavePoint point = save_point(m);
  const bool cell = (object->om_flags & OM_cell_object_flag) != 0;
  OM__log_entry_s* e = new_log_entry(m);
  bool ok = e != nullptr;
  uint64_t map = 0;
  if (ok && m->h.on_disk) {
    // New copies go to the file raw.
    FILE* f = open_mark_file(m);
    ok = f != nullptr && fseeko(f, (off_t)m->h.file_bytes, SEEK_SET) == 0 &&
         std::fwrite(object, 1, (size_t)n, f) == n && std::fflush(f) == 0;
    if (ok) m->h.file_bytes += n;
  } else if (ok) {
    const unsigned char* p = (const unsigned char*)object;
    map = m->h.compressed ? zero_map_length(p, n) : 0;
    ok = map != 0 ? append_compressed(m, p, n, map) : append(m, p, n);
  }
  if (!ok) {
    restore(m, point);
    raise_no_space();
  }
  uint64_t stored = n;
  if (map != 0) {
    uint64_t zeros = 0;
    for (uint64_t i = 0; i < n; ++i) zeros += ((const unsigned char*)object)[i] == 0;
    stored = map + (n - zeros);
  }
  e->left = e->right = nullptr;
  e->key = key_of(object);
  e->flags = (freed ? OM__LOG_FREED : 0u) | (cell ? OM__LOG_CELL : 0u) |
             (uint32_t)(map << OM__LOG_MAP_SHIFT);
  e->length = (uint32_t)stored;
  if (freed) {
    ++m->h.n_freed;
    return e;
  }
  rb_insert(&m->h.log_trees[log_tree_of(object)], e);
  ++m->h.n_live;
  return e;
}

// The object's size in bytes as the copy records it.
uint64_t size_for_copy(const OM_object_s* o) {
  if ((o->om_flags & OM_cell_object_flag) != 0) return OM__CELL_SIZE;
  const int n = OM__sizeof_object(o);
  if (n < 1)
    ERROR_internal(ERROR_line, "Object &%p has a size of %d bytes", (const void*)o, n);
  return (uint64_t)n;
}

// The raw size of a stored copy: the zero bytes the map records and the non-zero bytes.
uint64_t raw_size(OM__mark_s* m, const OM__log_entry_s* e, const unsigned char* map) {
  const uint64_t map_length = e->flags >> OM__LOG_MAP_SHIFT;
  if (map_length == 0) return e->length;
  uint64_t zeros = 0;
  for (uint64_t j = 0; j < map_length; ++j) zeros += (uint64_t)__builtin_popcount(map[j]);
  (void)m;
  return zeros + (e->length - map_length);
}

// ---- Flags on objects ----

void clear_flags(OM__mark_s* m) {
  for (OM__alloc_block_s* b = m->h.alloc_block; b != nullptr; b = b->head.next) {
    if (b->head.flagged == 0) continue;
    for (int i = 0; i < b->head.used; ++i)
      if (b->entries[i].key != OM__KEY_PATTERN)
        object_of(b->entries[i].key)->om_flags &= (uint16_t)~kMarkFlags;
    b->head.flagged = 0;
  }
  LogWalk walk(m);
  for (OM__log_entry_s* e = walk.next(); e != nullptr; e = walk.next())
    if ((e->flags & OM__LOG_FREED) == 0) object_of(e->key)->om_flags &= (uint16_t)~kMarkFlags;
  m->h.n_flagged = 0;
  m->h.flags_current = false;
}

// Gives the mark's objects its flags again: the mark became current after a newer one went.
void set_flags(OM__mark_s* m) {
  int flagged = 0;
  for (OM__alloc_block_s* b = m->h.alloc_block; b != nullptr; b = b->head.next) {
    int n = 0;
    for (int i = 0; i < b->head.used; ++i) {
      if (b->entries[i].key == OM__KEY_PATTERN) continue;
      OM_object_s* o = object_of(b->entries[i].key);
      o->om_flags |= (uint16_t)(kAllocated | logged_bit(o));
      ++n;
    }
    b->head.flagged = n;
    flagged += n;
  }
  LogWalk walk(m);
  for (OM__log_entry_s* e = walk.next(); e != nullptr; e = walk.next())
    if ((e->flags & OM__LOG_FREED) == 0) {
      OM_object_s* o = object_of(e->key);
      o->om_flags |= logged_bit(o);
    }
  m->h.n_flagged = flagged;
  m->h.flags_current = true;
}

// ---- Mark records ----

void init_tables(OM__mark_s* m) {
  m->h.alloc_block = nullptr;
  m->h.alloc_free = nullptr;
  std::memset(m->h.alloc_trees, 0, sizeof m->h.alloc_trees);
  m->h.log_last = m->h.log_first = nullptr;
  m->h.backup_last = m->h.backup_first = nullptr;
  std::memset(m->h.log_trees, 0, sizeof m->h.log_trees);
  m->h.alloc_units = 0;
  m->h.n_alloc = m->h.n_flagged = m->h.n_live = m->h.n_freed = 0;
  m->h.n_inline = 0;
}

// Returns every unit the mark holds except its record.
void return_tables(OM__mark_s* m) {
  for (OM__alloc_block_s* b = m->h.alloc_block; b != nullptr;) {
    OM__alloc_block_s* next = b->head.next;
    give_back_unit(b, nullptr);
    b = next;
  }
  for (OM__log_block_s* b = m->h.log_first; b != nullptr;) {
    OM__log_block_s* next = b->head.next;
    give_back_unit(b, m);
    b = next;
  }
  for (OM__backup_block_s* b = m->h.backup_first; b != nullptr;) {
    OM__backup_block_s* next = b->head.next;
    give_back_unit(b, m);
    b = next;
  }
  init_tables(m);
}

void unlink_mark(OM__mark_s* m) {
  if (m->h.older != nullptr) m->h.older->h.newer = m->h.newer;
  if (m->h.newer != nullptr) m->h.newer->h.older = m->h.older;
  if (st.oldest == m) st.oldest = m->h.newer;
  if (st.current == m) st.current = m->h.older;
  if (!m->h.dead) --st.n_marks;
}

// Drops a mark and everything it recorded; nothing can be undone to it any more.
void discard_mark(OM__mark_s* m) {
  remove_mark_file(m);
  return_tables(m);
  unlink_mark(m);
  give_back_unit(m, nullptr);
}

// Removed marks that have become the oldest go now; the current one first loses its flags.
void discard_dead_oldest(const OM__mark_s* keep) {
  while (st.oldest != nullptr && st.oldest->h.dead && st.oldest != keep) {
    if (st.oldest == st.current && st.oldest->h.flags_current) clear_flags(st.oldest);
    discard_mark(st.oldest);
  }
}

OM__mark_s* find_live(int id) {
  if (!running()) return nullptr;
  for (OM__mark_s* m = st.current; m != nullptr; m = m->h.older)
    if (m->h.id == id) return m->h.dead ? nullptr : m;
  return nullptr;
}

[[noreturn]] void no_such_mark() {
  ERROR_raise(ERROR_line, OM__code_no_such_mark, "No such undo mark");
}

// ---- Recording allocations and frees ----

bool record_alloc(OM__mark_s* m, OM_object_s* object) {
  OM__alloc_entry_s* e = m->h.alloc_free;
  if (e != nullptr) {
    m->h.alloc_free = e->left;
  } else {
    OM__alloc_block_s* b = m->h.alloc_block;
    if (b == nullptr || b->head.used == (int32_t)OM__ALLOC_ENTRIES_PER_UNIT) {
      OM__alloc_block_s* fresh = (OM__alloc_block_s*)take_unit(m);
      if (fresh == nullptr) return false;
      // Allocation units are counted apart from the mark's own.
      --m->h.units_held;
      ++m->h.alloc_units;
      fresh->head.next = b;
      fresh->head.flagged = 0;
      fresh->head.used = 0;
      m->h.alloc_block = fresh;
      b = fresh;
    }
    e = &b->entries[b->head.used++];
    e->block_and_balance = (uintptr_t)b;
  }
  e->left = e->right = nullptr;
  e->key = key_of(object);
  set_balance(e, kEven);
  avl_insert(&m->h.alloc_trees[alloc_tree_of(object)], e);
  ++m->h.n_alloc;
  ++m->h.n_flagged;
  ++block_of(e)->head.flagged;
  return true;
}

// Takes the object's allocation entry out of the mark; false when it has none.
bool forget_alloc(OM__mark_s* m, const void* object, bool flagged) {
  OM__alloc_entry_s* e = nullptr;
  avl_remove(&m->h.alloc_trees[alloc_tree_of(object)], key_of(object), &e, 0);
  if (e == nullptr) return false;
  e->key = OM__KEY_PATTERN;
  e->right = nullptr;
  e->left = m->h.alloc_free;
  m->h.alloc_free = e;
  --m->h.n_alloc;
  if (flagged) {
    --m->h.n_flagged;
    --block_of(e)->head.flagged;
  }
  return true;
}

void record_free(OM__mark_s* m, OM_object_s* object, int n) {
  const uint16_t flags = object->om_flags;
  if ((flags & kAllocated) != 0) {
    if (!forget_alloc(m, object, true))
      ERROR_severe(ERROR_line, OM__code_undo_corrupt, "Failed to find object &%p in allocated tree",
                   (void*)object);
    return;
  }
  if ((flags & (kLogged | kAltLogged)) != 0) {
    OM__log_entry_s* e = rb_find(m->h.log_trees[log_tree_of(object)], key_of(object));
    if (e == nullptr)
      ERROR_severe(ERROR_line, OM__code_undo_corrupt,
                   "Failed to find entry for &%p in log tree for markpoint %d", (void*)object,
                   m->h.id);
    if ((e->flags & OM__LOG_FREED) != 0)
      ERROR_severe(ERROR_line, OM__code_undo_corrupt, "Entry already flagged deleted");
    e->flags |= OM__LOG_FREED;
    --m->h.n_live;
    ++m->h.n_freed;
    return;
  }
  save_copy(m, object, (uint64_t)n, true);
}

// ---- Roll-back ----

// Writes a stored copy back over the object: raw, or expanded from its zero map.
void write_back(OM__mark_s* m, BackupReader* reader, OM__log_entry_s* e, OM_object_s* object,
                const unsigned char* map, uint64_t map_length, uint64_t n) {
  unsigned char* to = (unsigned char*)object;
  if (map_length == 0) {
    if (!reader->read(to, n))
      ERROR_internal(ERROR_line, "could not read %d bytes, read %u", (int)n, 0u);
    return;
  }
  (void)m;
  (void)e;
  for (uint64_t i = 0; i < n; ++i) {
    const bool zero = i / 8 < map_length && (map[i / 8] >> (i % 8) & 1) != 0;
    if (zero)
      to[i] = 0;
    else if (!reader->read(&to[i], 1))
      ERROR_internal(ERROR_line, "could not read %d bytes, read %u", 1, 0u);
  }
}

// Undoes everything one mark recorded.
void roll_back_mark(OM__mark_s* m) {
  // Sizes, and under checking the blocks, first: freeing one object may take away what
  // another's size is read from (a class made under the mark, before its objects).
  for (OM__alloc_block_s* b = m->h.alloc_block; b != nullptr; b = b->head.next)
    for (int i = 0; i < b->head.used; ++i) {
      OM__alloc_entry_s& e = b->entries[i];
      if (e.key == OM__KEY_PATTERN) continue;
      if (MACH__checking_level > 0) OM__check_block(object_of(e.key));
      e.left = (OM__alloc_entry_s*)(uintptr_t)size_for_copy(object_of(e.key));
    }
  for (OM__alloc_block_s* b = m->h.alloc_block; b != nullptr; b = b->head.next)
    for (int i = 0; i < b->head.used; ++i) {
      OM__alloc_entry_s& e = b->entries[i];
      if (e.key == OM__KEY_PATTERN) continue;
      OM_object_s* o = object_of(e.key);
      OM__free(o, (int)(uintptr_t)e.left, true);
      e.key = OM__KEY_PATTERN;
    }

  OM__force_alloc_begin(m->h.n_freed);
  struct End {
    ~End() { OM__force_alloc_end(); }
  } end;
  BackupReader reader(m);
  unsigned char small_map[512];
  LogWalk walk(m);
  for (OM__log_entry_s* e = walk.next(); e != nullptr; e = walk.next()) {
    OM_object_s* o = object_of(e->key);
    const uint64_t map_length = e->flags >> OM__LOG_MAP_SHIFT;
    struct Map {
      unsigned char* p;
      unsigned char* small;
      ~Map() {
        if (p != small) SM_free(p);
      }
    } big{small_map, small_map};
    if (map_length > sizeof small_map) big.p = (unsigned char*)SM_alloc_persistent(map_length);
    unsigned char* map = big.p;
    if (map_length > 0 && !reader.read(map, map_length))
      ERROR_internal(ERROR_line, "could not read %d bytes, read %u", (int)map_length, 0u);
    const uint64_t n = raw_size(m, e, map);
    if ((e->flags & OM__LOG_FREED) != 0) OM__force_alloc(o, (int)n, (e->flags & OM__LOG_CELL) != 0);
    const uint16_t heap_bit = o->om_flags & OM_prev_block_is_free_flag;
    write_back(m, &reader, e, o, map, map_length, n);
    o->om_flags = (uint16_t)((o->om_flags & ~(OM_prev_block_is_free_flag | OM__traversal_mark_flag |
                                              kMarkFlags)) |
                             heap_bit);
    if ((o->om_flags & kWatched) != 0) {
      OM_watch_handler_fn_t h = handler();
      if (h != nullptr) h(o, OM_watch_roll_back);
    }
  }
  reader.finish();
  close_open_file();
  ++OM__heap.n_rollbacks;
  // The world itself may have been written back, so its arrays and class count may have moved.
  OM__refresh_world_mirrors();
  // The stub the walk of stubs stood at may have been freed.
  OM__check_stub_walk_after_undo();
}

bool roll_back(int id, bool keep_target) {
  if (!running() || st.current == nullptr) return false;
  if (const OM_world_s* w = OM_ask_world(); w != nullptr && (w->state & 1) != 0)
    ERROR_internal(ERROR_line, "Can not undo while checking the world");
  close_open_file();
  OM__mark_s* target = id == 0 ? (st.current->h.dead ? nullptr : st.current) : find_live(id);
  if (target == nullptr) return false;
  for (;;) {
    OM__mark_s* m = st.current;
    roll_back_mark(m);
    if (m == target && keep_target) {
      return_tables(m);
      m->h.file_bytes = 0;
      m->h.flags_current = true;
      return true;
    }
    discard_mark(m);
    if (m == target) break;
  }
  if (st.current == nullptr)
    OM__trim_storage();
  else
    set_flags(st.current);
  return true;
}

// ---- Merging a removed mark into the older one ----

void merge_into_older(OM__mark_s* x) {
  OM__mark_s* m = x->h.older;
  BackupReader reader(x);
  reader.give_back = true;
  unsigned char buffer[4096];
  LogWalk walk(x);
  for (OM__log_entry_s* e = walk.next(); e != nullptr; e = walk.next()) {
    OM_object_s* o = object_of(e->key);
    const bool freed = (e->flags & OM__LOG_FREED) != 0;
    bool keep = false;
    if (avl_find(m->h.alloc_trees[alloc_tree_of(o)], e->key) != nullptr) {
      if (freed) forget_alloc(m, o, false);
    } else if (OM__log_entry_s* mine = rb_find(m->h.log_trees[log_tree_of(o)], e->key)) {
      if (freed) {
        if ((mine->flags & OM__LOG_FREED) != 0)
          ERROR_severe(ERROR_line, OM__code_merge_corrupt, "Found unexpected deleted object");
        mine->flags |= OM__LOG_FREED;
        --m->h.n_live;
        ++m->h.n_freed;
      }
    } else {
      keep = true;
    }
    if (!keep) {
      if (!reader.read(nullptr, e->length))
        ERROR_severe(ERROR_line, OM__code_merge_corrupt, "Failed to find a backup data block");
      continue;
    }
    OM__log_entry_s* mine = new_log_entry(m);
    if (mine == nullptr)
      ERROR_severe(ERROR_line, OM__code_undo_corrupt, "Failed to get log tree entry in forget markpoint");
    *mine = *e;
    mine->left = mine->right = nullptr;
    for (uint64_t left = e->length; left > 0;) {
      const uint64_t k = std::min<uint64_t>(left, sizeof buffer);
      if (!reader.read(buffer, k))
        ERROR_severe(ERROR_line, OM__code_merge_corrupt, "Failed to find a backup data block");
      if (!append(m, buffer, k))
        ERROR_severe(ERROR_line, OM__code_undo_corrupt,
                     "Failed to write to backup data in forget markpoint");
      left -= k;
    }
    if (freed) {
      ++m->h.n_freed;
    } else {
      rb_insert(&m->h.log_trees[log_tree_of(o)], mine);
      ++m->h.n_live;
    }
  }

  // The smaller set of allocation entries goes into the larger set's trees.
  OM__alloc_block_s* smaller = x->h.alloc_block;
  if (x->h.n_alloc > m->h.n_alloc) {
    OM__alloc_entry_s* trees[OM__N_ALLOC_TREES];
    std::memcpy(trees, m->h.alloc_trees, sizeof trees);
    std::memcpy(m->h.alloc_trees, x->h.alloc_trees, sizeof trees);
    std::memcpy(x->h.alloc_trees, trees, sizeof trees);
    smaller = m->h.alloc_block;
  }
  for (OM__alloc_block_s* b = smaller; b != nullptr; b = b->head.next) {
    for (int i = 0; i < b->head.used; ++i) {
      OM__alloc_entry_s* e = &b->entries[i];
      if (e->key == OM__KEY_PATTERN) continue;
      e->left = e->right = nullptr;
      set_balance(e, kEven);
      avl_insert(&m->h.alloc_trees[alloc_tree_of(object_of(e->key))], e);
    }
  }
  // x's entry blocks follow m's; their freed entries join m's free list.
  if (x->h.alloc_block != nullptr) {
    OM__alloc_block_s** tail = &m->h.alloc_block;
    while (*tail != nullptr) tail = &(*tail)->head.next;
    *tail = x->h.alloc_block;
    OM__alloc_entry_s** free_tail = &m->h.alloc_free;
    while (*free_tail != nullptr) free_tail = &(*free_tail)->left;
    *free_tail = x->h.alloc_free;
    m->h.alloc_units += x->h.alloc_units;
    m->h.n_alloc += x->h.n_alloc;
    x->h.alloc_block = nullptr;
    x->h.alloc_free = nullptr;
    x->h.alloc_units = 0;
    x->h.n_alloc = 0;
  }
}

}  // namespace

// ---- The heap's hooks ----

bool OM__mark_is_current(void) { return running() && st.current != nullptr; }

bool OM__mark_record_alloc(OM_object_s* object, int) {
  if (!OM__mark_is_current()) return true;
  return record_alloc(st.current, object);
}

int OM__mark_note_alloc(OM_object_s* object) {
  // The heap runs, so only a lapse of this module's own hold can make it start afresh.
  if (hold.lapsed()) running();
  if (st.current == nullptr) return 0;
  return record_alloc(st.current, object) ? 1 : -1;
}

void OM__mark_record_free(OM_object_s* object, int n) {
  if (!OM__mark_is_current()) return;
  record_free(st.current, object, n);
}

bool OM__mark_reserve_rollback(void) {
  if (!running()) return true;
  BSM_pool_statistics pool;
  if (BSM_ask_pool_statistics(OM__heap.main_pool, &pool) != 0) return true;
  const uint64_t want = pool.n_bytes <= kKeptAllowanceSplit ? pool.n_bytes / 2 : pool.n_bytes / 3;
  const uint64_t have = (uint64_t)st.units_reserved * kUnit;
  if (have >= want) return true;
  hold.take();
  return reserve(want - have);
}

void OM__mark_trim_rollback(void) {
  if (!running() || st.current != nullptr) return;
  BSM_pool_statistics pool;
  if (BSM_ask_pool_statistics(OM__heap.main_pool, &pool) != 0) return;
  const uint64_t keep = pool.n_bytes <= kKeptAllowanceSplit ? pool.n_bytes / 2 : pool.n_bytes / 3;
  st.big = nullptr;
  st.free_units = nullptr;
  st.units_reserved = 0;
  st.units_in_use = 0;
  BigBlock** tail = &st.big;
  uint64_t kept = 0;
  BSM_pool_iterator_s it;
  if (BSM_pool_init_iterator(OM__heap.rollback_pool, &it) != 0) return;
  while (BSM_pool_next_iterator(&it)) {
    if (kept > keep) {
      BSM_pool_free_rest(&it);
      break;
    }
    const uint64_t size = it.size - it.size % kUnit;
    kept += it.size;
    if (size == 0) continue;
    BigBlock* big = (BigBlock*)it.start;
    big->size = size;
    big->next = nullptr;
    *tail = big;
    tail = &big->next;
    st.units_reserved += (int64_t)(size / kUnit);
  }
}

void OM__boot_marks(void) {
  running();
  st.current = st.oldest = nullptr;
  st.n_marks = 0;
  hold.take();
  directory[0] = 0;
  disk_marks = std::getenv("OM_DONT_USE_DISK_MARKS") == nullptr;
  if (disk_marks && !exit_routine_registered)
    exit_routine_registered = std::atexit(remove_mark_files_at_exit) == 0;
}

void OM__shutdown_marks(void) {
  running();
  close_open_file();
  if (disk_marks) remove_mark_files();
  // The next boot starts with the default watch handler, as the first did.
  st = State{};
  hold.drop();
}

int OM__count_marks(void) { return running() ? st.n_marks : 0; }

// ---- Logging ----

int OM__log(OM_object_s* object) {
  if (watched_or_locked(object)) {
    OM_watch_handler_fn_t h = handler();
    if (h != nullptr) h(object, OM_watch_write);
  }
  if (!OM__mark_is_current()) return 0;
  if ((object->om_flags & (kLogged | kAltLogged)) != 0) return 0;
  if (object->isa == OM_not_in_use)
    ERROR_raise(ERROR_line, OM__code_deleted_object, "Attempt to write to a deleted object - &%p",
                (void*)object);
  if (MACH__checking_level > 0) OM__check_block(object);
  if ((object->om_flags & OM__sm_copy_flag) != 0)
    ERROR_raise(ERROR_line, OM__code_sm_copy, "Attempt to write to an SM copy of an object - &%p",
                (void*)object);
  if ((object->om_flags & kAllocated) != 0)
    ERROR_severe(ERROR_line, OM__code_sm_copy, "Allocated flag set without logged flag - &%p",
                 (void*)object);
  save_copy(st.current, object, size_for_copy(object), false);
  object->om_flags |= logged_bit(object);
  return 0;
}

// ---- Marks ----

int OM_place_undo_mark(void) {
  if (!running())
    ERROR_raise(ERROR_line, OM__code_not_initialised, "The OM is not correctly initialised");
  if (st.id_counter == INT_MAX) ERROR_internal(ERROR_line, "Run out of mark point ids!");
  hold.take();
  ++OM__heap.n_marks_set;
  if (st.current != nullptr) clear_flags(st.current);
  close_open_file();
  const int id = ++st.id_counter;
  OM__mark_s* m = (OM__mark_s*)take_unit(st.current);
  while (m == nullptr) {
    if (st.oldest == nullptr) raise_no_space();
    // Space wins over importance here, but the host must be able to see that it happened.
    ERROR_lprintf("OM is force deleting mark %d due to out of space.\n", st.oldest->h.id);
    discard_mark(st.oldest);
    m = (OM__mark_s*)take_unit(st.current);
  }
  std::memset(&m->h, 0, sizeof m->h);
  init_tables(m);
  m->h.units_held = 1;
  m->h.id = id;
  m->h.unimportant = true;
  m->h.flags_current = true;
  m->h.older = st.current;
  if (st.current != nullptr) st.current->h.newer = m;
  st.current = m;
  if (st.oldest == nullptr) st.oldest = m;
  ++st.n_marks;
  return id;
}

bool OM_undo(int id) { return roll_back(id, false); }

bool OM_undo_to_after_mark(int id) { return roll_back(id, true); }

void OM_remove_undo_mark(int id) {
  OM__mark_s* x = find_live(id);
  if (x == nullptr) no_such_mark();
  // Copies on disk are not merged: the mark waits, dead, until it is the oldest.
  if (x != st.oldest && (x->h.on_disk || x->h.older->h.on_disk)) {
    x->h.dead = true;
    --st.n_marks;
    return;
  }
  const bool was_current = x == st.current;
  st.merging = true;
  struct Merging {
    ~Merging() { st.merging = false; }
  } merging;
  if (was_current) {
    close_open_file();
    clear_flags(x);
  }
  if (x == st.oldest) {
    discard_mark(x);
    discard_dead_oldest(nullptr);
    if (st.current == nullptr) OM__trim_storage();
    return;
  }
  OM__mark_s* m = x->h.older;
  merge_into_older(x);
  discard_mark(x);
  // The older mark's flags are set here at once rather than lazily at its next log: the walk
  // costs what the lazy scheme would cost at that log anyway, and the flags are then right
  // whenever they are read (the checks and the object walk read them too), with the same
  // logging either way.
  if (was_current) set_flags(m);
}

bool OM_set_undo_mark_importance(int id, bool important) {
  OM__mark_s* m = find_live(id);
  if (m == nullptr)
    ERROR_raise(ERROR_line, OM__code_no_such_mark, "No such undo mark: %d", id);
  const bool previous = !m->h.unimportant;
  m->h.unimportant = !important;
  return previous;
}

bool OM_ask_undo_mark_importance(int id) {
  OM__mark_s* m = find_live(id);
  if (m == nullptr) no_such_mark();
  return !m->h.unimportant;
}

bool OM_is_valid_undo_mark(int id) { return find_live(id) != nullptr; }

bool OM_is_at_undo_mark(void) {
  if (!running() || st.current == nullptr) return true;
  const OM__mark_s* m = st.current;
  return m->h.n_alloc == 0 && m->h.n_live == 0 && m->h.n_freed == 0;
}

int OM_ask_latest_undo_mark(void) {
  if (!running()) return -1;
  for (const OM__mark_s* m = st.current; m != nullptr; m = m->h.older)
    if (!m->h.dead) return m->h.id;
  return -1;
}

namespace {

constexpr int kUndoAllocateSlot = 77;

// The mark of the id, live or waiting dead to be discarded; null when none.
OM__mark_s* find_any(int id) {
  if (!running()) return nullptr;
  for (OM__mark_s* m = st.current; m != nullptr; m = m->h.older)
    if (m->h.id == id) return m;
  return nullptr;
}

// Whether the object, copied in a mark from m up to the current one, was freed there since.
bool freed_since(const OM__mark_s* m, const void* object) {
  for (; m != nullptr; m = m->h.newer) {
    const OM__log_entry_s* e = rb_find(m->h.log_trees[log_tree_of(object)], key_of(object));
    if (e != nullptr && (e->flags & OM__LOG_FREED) != 0) return true;
  }
  return false;
}

void notify_undo_allocate(OM_object_s* object) {
  if (OM_methodic_object_c <= 0 || !OM_valid_class_id(object->isa) ||
      !OM_is_subclass(object->isa, OM_methodic_object_c))
    return;
  const OM_method_descriptor_s* d = ((const OM_methodic_object_s*)object)->om_method_descriptor;
  if (d == nullptr) {
    if (MACH__checking_level > 0)
      ERROR_lprintf(
          "om_alloc.c: object %s %p has no descriptor, probably class and object both created in "
          "this mark\n",
          OM_ask_class_name(object->isa), (void*)object);
    return;
  }
  if ((uint64_t)(kUndoAllocateSlot + 1) * sizeof(void*) > d->size) return;
  const OM_function_fn_t fn = d->methods[kUndoAllocateSlot - OM_public_descriptor_first_slot];
  if (fn != nullptr) kelp::om::slot_as<void (*)(void*)>(fn)(object);
}

}  // namespace

void OM_notify_on_undo_allocate(int id) {
  OM__mark_s* mark = find_any(id);
  if (mark == nullptr) no_such_mark();
  if (mark->h.dead || mark->h.notified) return;
  for (const OM__mark_s* m = mark->h.newer; m != nullptr; m = m->h.newer)
    if (!m->h.dead && m->h.n_freed > 0)
      ERROR_internal(ERROR_line, "Calling OM_notify_on_undo_allocate on bad markpoint");
  mark->h.notified = true;
  // The objects are gathered first: a method may allocate or free, which changes the trees.
  // Each is told once, however many marks lie above the one it was made in.
  std::vector<OM_object_s*> objects;
  objects.reserve((size_t)mark->h.n_alloc);
  for (const OM__alloc_block_s* b = mark->h.alloc_block; b != nullptr; b = b->head.next)
    for (int i = 0; i < b->head.used; ++i)
      if (b->entries[i].key != OM__KEY_PATTERN) objects.push_back(object_of(b->entries[i].key));
  for (OM_object_s* object : objects) {
    if (freed_since(mark, object)) continue;
    notify_undo_allocate(object);
  }
}

namespace {

// Moves the mark's copies, in their stored forms, to its file; the mark stays in memory when the
// file cannot be had or written.
void move_to_disk(OM__mark_s* m) {
  FILE* f = open_mark_file(m);
  if (f == nullptr) return;
  uint64_t written = 0;
  bool ok = fseeko(f, 0, SEEK_SET) == 0;
  for (OM__backup_block_s* b = m->h.backup_first; ok && b != nullptr; b = b->head.next) {
    ok = std::fwrite(b->data, 1, (size_t)b->head.used, f) == b->head.used;
    written += b->head.used;
  }
  if (!ok || std::fflush(f) != 0) {
    ERROR_lprintf("could not write %d bytes\n", (int)written);
    remove_mark_file(m);
    return;
  }
  for (OM__backup_block_s* b = m->h.backup_first; b != nullptr;) {
    OM__backup_block_s* next = b->head.next;
    give_back_unit(b, m);
    b = next;
  }
  m->h.backup_first = m->h.backup_last = nullptr;
  m->h.file_bytes = written;
  m->h.on_disk = true;
  if (m != st.current) close_open_file();
}

}  // namespace

bool OM_set_markpoint_compressed(int id, bool compress) {
  OM__mark_s* m = find_live(id);
  if (m == nullptr) no_such_mark();
  if (m->h.on_disk) return true;
  const bool previous = m->h.compressed;
  if (compress && disk_marks && BSM_under_memory_pressure()) {
    move_to_disk(m);
    return previous;
  }
  m->h.compressed = compress;
  return previous;
}

void OM_set_markpoint_directory(const char* name) {
  const size_t n = std::strlen(name);
  if (n > kDirectoryMax) ERROR_internal(ERROR_line, "directory name %s too long", name);
  std::snprintf(directory, sizeof directory, "%s%s", name,
                n > 0 && name[n - 1] == '/' ? "" : "/");
}

// ---- Lock and watch ----

namespace {

// The current mark is about to treat the object's logged flag as the alternative one.
void to_alternative(OM_object_s* o) {
  if (!OM__mark_is_current()) return;
  if ((o->om_flags & kAltLogged) != 0 && !watched_or_locked(o))
    ERROR_internal(ERROR_line, "Object &%p has alternative logged flag unexpectedly set", (void*)o);
  if ((o->om_flags & (kLogged | kAltLogged)) == 0) {
    save_copy(st.current, o, size_for_copy(o), false);
    o->om_flags |= kLogged;
  }
  if ((o->om_flags & kLogged) != 0) o->om_flags = (uint16_t)((o->om_flags & ~kLogged) | kAltLogged);
}

void from_alternative(OM_object_s* o, uint16_t leaving) {
  if (!OM__mark_is_current()) return;
  if ((o->om_flags & kLogged) != 0)
    ERROR_internal(ERROR_line, "Object &%p shouldnt have its logged flag set", (void*)o);
  if ((o->om_flags & kAltLogged) == 0) {
    save_copy(st.current, o, size_for_copy(o), false);
    o->om_flags |= kAltLogged;
  }
  if ((o->om_flags & (kWatched | kLocked) & ~leaving) == 0)
    o->om_flags = (uint16_t)((o->om_flags & ~kAltLogged) | kLogged);
}

void default_watch_handler(OM_object_s* object, OM_watch_action_t action) {
  switch (action) {
    case OM_watch_write:
      if (object->isa == OM_not_in_use)
        ERROR_raise(ERROR_line, OM__code_freed_write, "Attempt to write to freed object &%p",
                    (void*)object);
      if ((object->om_flags & kLocked) != 0) {
        OM_error_print_object(object);
        ERROR_raise(ERROR_line, OM__code_locked_write, "Attempt to write to locked object &%p",
                    (void*)object);
      }
      ERROR_note(ERROR_line, "OM_WATCH: Writing to watched object &%p", (void*)object);
      return;
    case OM_watch_free:
      ERROR_note(ERROR_line, "OM_WATCH: Freeing watched object &%p", (void*)object);
      return;
    case OM_watch_roll_back:
      ERROR_note(ERROR_line, "OM_WATCH: Rolling back watched object &%p", (void*)object);
      return;
    case OM_watch_roll_back_and_free:
      ERROR_note(ERROR_line, "OM_WATCH: Rolling back and freeing watched object &%p",
                 (void*)object);
      return;
  }
  ERROR_internal(ERROR_line, "Invalid watch action");
}

}  // namespace

void OM_lock_object(OM_object_s* object) {
  if ((object->om_flags & kLocked) != 0) return;
  to_alternative(object);
  object->om_flags |= kLocked;
}

void OM_unlock_object(OM_object_s* object) {
  if ((object->om_flags & kLocked) == 0) return;
  from_alternative(object, kLocked);
  object->om_flags &= (uint16_t)~kLocked;
}

bool OM_is_object_locked(const OM_object_s* object) { return (object->om_flags & kLocked) != 0; }

void OM_watch_object(OM_object_s* object) {
  if ((object->om_flags & kWatched) != 0) return;
  ERROR_lprintf("OM_WATCH: Watching object &%p\n", (void*)object);
  to_alternative(object);
  object->om_flags |= kWatched;
}

void OM_unwatch_object(OM_object_s* object) {
  if ((object->om_flags & kWatched) == 0) return;
  ERROR_lprintf("OM_WATCH: Unwatching object &%p\n", (void*)object);
  from_alternative(object, kWatched);
  object->om_flags &= (uint16_t)~kWatched;
}

bool OM_is_object_watched(const OM_object_s* object) { return (object->om_flags & kWatched) != 0; }

OM_watch_handler_fn_t OM__default_watch_handler(void) { return default_watch_handler; }

OM_watch_handler_fn_t OM__watch_handler(void) { return handler(); }

OM_watch_handler_fn_t OM_set_watch_handler(OM_watch_handler_fn_t h) {
  const OM_watch_handler_fn_t previous = handler();
  st.watch_handler = h;
  st.watch_handler_set = true;
  return previous;
}

// ---- For tests ----

OM__mark_s* OM__ask_current_mark(void) { return running() ? st.current : nullptr; }

OM__mark_s* OM__find_mark(int id) { return find_live(id); }

OM__log_entry_s* OM__find_log_entry(OM__mark_s* mark, const void* object) {
  LogWalk walk(mark);
  for (OM__log_entry_s* e = walk.next(); e != nullptr; e = walk.next())
    if (e->key == key_of(object)) return e;
  return nullptr;
}

void OM__read_stored_copy(OM__mark_s* mark, const OM__log_entry_s* entry, void* out) {
  BackupReader reader(mark);
  LogWalk walk(mark);
  for (OM__log_entry_s* e = walk.next(); e != nullptr; e = walk.next()) {
    if (e == entry) {
      reader.read(out, e->length);
      return;
    }
    reader.read(nullptr, e->length);
  }
}

int OM__ask_rollback_units_reserved(void) { return running() ? (int)st.units_reserved : 0; }
int OM__ask_rollback_units_in_use(void) { return running() ? (int)st.units_in_use : 0; }

void OM__set_mark_id_counter(int id) {
  running();
  st.id_counter = id;
}

bool OM__mark_file_name(const OM__mark_s* mark, char* out, size_t size) {
  return file_name(mark, out, size);
}

uint64_t OM__stored_copy_offset(OM__mark_s* mark, const OM__log_entry_s* entry) {
  uint64_t offset = 0;
  LogWalk walk(mark);
  for (OM__log_entry_s* e = walk.next(); e != nullptr && e != entry; e = walk.next())
    offset += e->length;
  return offset;
}

const char* OM__ask_private_mark_directory(void) { return private_directory; }

namespace {

// Returns the subtree's height, counting what breaks the AVL rules or the key order.
int avl_check(const OM__alloc_entry_s* n, uintptr_t lo, uintptr_t hi, int* faults, int* count) {
  if (n == nullptr) return 0;
  ++*count;
  if (n->key < lo || n->key > hi) ++*faults;
  const int l = avl_check(n->left, lo, n->key, faults, count);
  const int r = avl_check(n->right, n->key, hi, faults, count);
  const int want = l == r ? kEven : l == r + 1 ? kLeftHigh : r == l + 1 ? kRightHigh : -1;
  if (want != balance_of(n)) ++*faults;
  return std::max(l, r) + 1;
}

// Returns the subtree's black height, counting what breaks the red-black rules or the order.
int rb_check(const OM__log_entry_s* n, uintptr_t lo, uintptr_t hi, int* faults) {
  if (n == nullptr) return 1;
  if (n->key < lo || n->key > hi) ++*faults;
  if (red(n) && (red(n->left) || red(n->right))) ++*faults;
  const int l = rb_check(n->left, lo, n->key, faults);
  const int r = rb_check(n->right, n->key, hi, faults);
  if (l != r) ++*faults;
  return l + (red(n) ? 0 : 1);
}

}  // namespace

int OM__check_undo_trees(void) {
  int faults = 0;
  if (!running()) return 0;
  for (const OM__mark_s* m = st.current; m != nullptr; m = m->h.older) {
    int count = 0;
    for (const OM__alloc_entry_s* root : m->h.alloc_trees)
      avl_check(root, 0, UINTPTR_MAX, &faults, &count);
    if (count != m->h.n_alloc) ++faults;
    for (const OM__log_entry_s* root : m->h.log_trees) {
      if (red(root)) ++faults;
      rb_check(root, 0, UINTPTR_MAX, &faults);
    }
  }
  return faults;
}
