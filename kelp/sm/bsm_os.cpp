// The block storage manager's operating-system layer on Linux, behind one replaceable table.

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "kelp/sm/bsm_private.h"

namespace {

void* os_alloc(size_t size, bool high) {
  // Linux already places anonymous mappings from the top of the address space downwards, so
  // the hint needs nothing of its own.
  (void)high;
  if (size == 0) return nullptr;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

int os_release(void* address, size_t size) { return munmap(address, size) == 0 ? 0 : -1; }

void* os_reserve(size_t size) {
  if (size == 0) return nullptr;
  void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// x86-64 user space with four-level page tables; the kernel hands out nothing above it
// unless a caller asks for a hint beyond it, which nothing here does.
constexpr uintptr_t user_space_end = uintptr_t(1) << 47;

uintptr_t os_highest_user_address() { return user_space_end - 1; }

bool hex_field(const char*& s, const char* end, uintptr_t* value) {
  uintptr_t v = 0;
  const char* start = s;
  while (s < end) {
    const char c = *s;
    unsigned d;
    if (c >= '0' && c <= '9')
      d = unsigned(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = unsigned(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = unsigned(c - 'A' + 10);
    else
      break;
    if (v > (UINTPTR_MAX >> 4)) return false;
    v = v << 4 | d;
    ++s;
  }
  *value = v;
  return s != start;
}

struct walk_state {
  uintptr_t from;
  uintptr_t to;
  BSM__region_fn_t fn;
  void* data;
  uintptr_t cursor;  // where the next gap would start
  bool stopped;
};

// Hands one region to the caller, clipped to the walked range.
void emit(walk_state& w, uintptr_t base, uintptr_t end, BSM__region_state_t state,
          const char* perms, const char* path) {
  if (w.stopped || end <= w.from || base >= w.to || end <= base) return;
  BSM__region_s r;
  r.base = base < w.from ? w.from : base;
  const uintptr_t e = end > w.to ? w.to : end;
  r.size = e - r.base;
  r.state = state;
  std::memset(r.perms, 0, sizeof r.perms);
  if (perms != nullptr) std::memcpy(r.perms, perms, 4);
  r.path = path != nullptr ? path : "";
  if (!w.fn(&r, w.data)) w.stopped = true;
}

// One line of /proc/self/maps: "start-end perms offset dev inode   path".
bool parse_line(walk_state& w, char* line, size_t length) {
  const char* s = line;
  const char* end = line + length;
  uintptr_t start, stop;
  if (!hex_field(s, end, &start) || s >= end || *s != '-') return false;
  ++s;
  if (!hex_field(s, end, &stop) || s >= end || *s != ' ') return false;
  ++s;
  if (end - s < 4) return false;
  char perms[5] = {s[0], s[1], s[2], s[3], 0};
  s += 4;
  // Skip offset, device and inode; what follows the blanks is the path.
  for (int field = 0; field < 3; ++field) {
    while (s < end && *s == ' ') ++s;
    while (s < end && *s != ' ') ++s;
  }
  while (s < end && *s == ' ') ++s;
  line[length] = '\0';
  const char* path = s;

  if (start > w.cursor) emit(w, w.cursor, start, BSM__region_free, nullptr, nullptr);
  const bool no_access = perms[0] == '-' && perms[1] == '-' && perms[2] == '-';
  emit(w, start, stop, no_access ? BSM__region_reserved : BSM__region_committed, perms, path);
  if (stop > w.cursor) w.cursor = stop;
  return true;
}

bool os_walk(uintptr_t from, uintptr_t to, BSM__region_fn_t fn, void* data) {
  if (from >= to) return true;
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  walk_state w{from, to, fn, data, 0, false};
  // Lines longer than the buffer (very long paths) are cut; only the path suffers.
  char buffer[8192];
  char line[4352];
  size_t line_length = 0;
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n && !w.stopped; ++i) {
      const char c = buffer[i];
      if (c == '\n') {
        if (line_length > 0 && !parse_line(w, line, line_length)) ok = false;
        line_length = 0;
        continue;
      }
      if (line_length + 1 < sizeof line) line[line_length++] = c;
    }
    if (w.stopped || !ok) break;
  }
  if (ok && !w.stopped && line_length > 0 && !parse_line(w, line, line_length)) ok = false;
  close(fd);
  if (!ok) return false;
  // The space between the last mapping and the end of user space is free too.
  if (!w.stopped && w.cursor < user_space_end)
    emit(w, w.cursor, user_space_end, BSM__region_free, nullptr, nullptr);
  return true;
}

constexpr BSM__os_table_s linux_table = {os_alloc, os_release, os_reserve, os_highest_user_address,
                                         os_walk};

const BSM__os_table_s* current_table = &linux_table;

}  // namespace

const BSM__os_table_s* BSM__ask_default_os_table(void) { return &linux_table; }

const BSM__os_table_s* BSM__set_os_table(const BSM__os_table_s* table) {
  const BSM__os_table_s* previous = current_table;
  current_table = table != nullptr ? table : &linux_table;
  return previous;
}

const BSM__os_table_s* BSM__ask_os_table(void) { return current_table; }
