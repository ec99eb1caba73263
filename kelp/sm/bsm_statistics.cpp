// The block storage manager's report, the survey of the address space, the usage query and the
// memory-pressure test.

#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/bsm_private.h"

namespace {

// Has to be a power of two, because count_region rounds addresses with the mask ~(granule - 1).
constexpr uint64_t granule = BSM__UNIT;

// While this is "never", BSM_under_memory_pressure answers false without measuring anything.
BSM_memory_pressure_mode_t pressure_mode = BSM_memory_pressure_never;
// Latched by the first positive answer, so the message is logged once until
// BSM__forget_address_usage clears it.
bool pressure_logged = false;

// Guards the two values below. The survey behind them walks the whole address space, so later
// queries reuse its result.
bool usage_measured = false;
uint64_t usage_highest = 0;
uint64_t usage_fixed_bytes = 0;  // reserved + read-only or executable image bytes

// Anonymous resident and swapped kilobytes of this process (/proc/self/status): what it holds of
// its own, without address space merely reserved or sanitizer shadow.
bool system_private_bytes(uint64_t* bytes) {
  FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return false;
  char line[256];
  uint64_t anon = 0, swap = 0;
  bool have_anon = false;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    unsigned long long kb = 0;
    // The space in the format matches the run of blanks or tabs after the colon, and a result of 1
    // means that both the label and the number matched.
    if (std::sscanf(line, "RssAnon: %llu kB", &kb) == 1) {
      anon = kb;
      have_anon = true;
    } else if (std::sscanf(line, "VmSwap: %llu kB", &kb) == 1) {
      swap = kb;
    }
  }
  std::fclose(status);
  // Without an RssAnon line there is no answer and *bytes stays untouched, while a missing VmSwap
  // line counts as 0. With 300 kB anonymous and 20 kB swapped the result is 327680.
  if (!have_anon) return false;
  *bytes = (anon + swap) * 1024;
  return true;
}

// Not null at any time, since the setter puts this default in place of a null pointer; callers
// need no test.
BSM__private_bytes_fn_t private_bytes_source = system_private_bytes;

const char* executable_path() {
  static char path[PATH_MAX] = "";
  static bool known = false;
  if (!known) {
    // readlink writes no terminator, so one byte is kept back for it. A failure leaves an empty
    // path, which is remembered like a good one.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
    known = true;
  }
  return path;
}

// The loaded ELF files, by device and inode: the loader's names and the address-space list's
// names of one file differ (a merged /usr, a versioned real name behind a link), the file does
// not. Taken again at the start of each survey, since libraries come and go.
struct file_id {
  dev_t device;
  ino_t inode;
};
// A module whose name stat cannot resolve gets no entry. The vDSO is such a case, which is why
// is_image tests for it by name.
std::vector<file_id> module_ids;
// A file is mapped in several regions one after the other: the file system is asked once.
std::string last_path;
// Holds for last_path, and counts for nothing while that is empty.
bool last_answer = false;

// The loader reports the main program with an empty name, so its path comes from /proc instead.
// Returning 0 makes dl_iterate_phdr go on to the next module.
int collect_module(struct dl_phdr_info* info, size_t, void*) {
  const char* name = info->dlpi_name;
  if (name == nullptr || name[0] == '\0') name = executable_path();
  struct stat st;
  if (stat(name, &st) == 0) module_ids.push_back({st.st_dev, st.st_ino});
  return 0;
}

// The remembered path goes too: its answer was reached with the old module list and could be wrong
// for the new one.
void collect_modules() {
  module_ids.clear();
  last_path.clear();
  dl_iterate_phdr(collect_module, nullptr);
}

// A mapping of a loaded ELF file (the program, a shared library, the vDSO).
bool is_image(const char* path) {
  if (std::strcmp(path, "[vdso]") == 0) return true;
  if (path[0] != '/') return false;
  if (!last_path.empty() && last_path == path) return last_answer;
  struct stat st;
  bool found = false;
  // A path that no longer resolves, such as that of a deleted file, is no image; count_region then
  // counts it as mapped, as it still begins with a slash.
  if (stat(path, &st) == 0) {
    for (const file_id& id : module_ids)
      found = found || (id.device == st.st_dev && id.inode == st.st_ino);
  }
  last_path = path;
  last_answer = found;
  return found;
}

// Committed and reserved regions enter the figures twice, once by state and once by kind (image,
// mapped or private). Free regions return early, as they have no kind.
bool count_region(const BSM__region_s* r, void* data) {
  auto* s = static_cast<BSM__address_space_s*>(data);
  const uint64_t size = r->size;
  switch (r->state) {
    case BSM__region_free: {
      ++s->free_regions;
      s->free_bytes += size;
      if (size > s->largest_free) s->largest_free = size;
      // Only whole, aligned granules are usable. Were the granule 0x10000, a free region from
      // 0x11000 to 0x40000 would start at 0x20000 after rounding and add 0x20000.
      const uint64_t start = (uint64_t(r->base) + granule - 1) & ~(granule - 1);
      const uint64_t end = uint64_t(r->base) + size;
      // The subtraction is unsigned, so a start rounded up past the end has to be ruled out first.
      if (size >= granule && end > start) s->usable_free += (end - start) & ~(granule - 1);
      return true;
    }
    case BSM__region_committed:
      ++s->committed_regions;
      s->committed_bytes += size;
      break;
    case BSM__region_reserved:
      ++s->reserved_regions;
      s->reserved_bytes += size;
      break;
  }
  const char* path = r->path != nullptr ? r->path : "";
  if (is_image(path)) {
    ++s->image_regions;
    s->image_bytes += size;
    // Writable image pages turn into private copies once written, and RssAnon counts those.
    // Leaving them out here keeps the usage query from adding them twice.
    const bool writable = r->perms[1] == 'w';
    const bool readable_or_exec = r->perms[0] == 'r' || r->perms[2] == 'x';
    if (!writable && readable_or_exec) s->image_read_or_exec_bytes += size;
  } else if (path[0] == '/') {
    ++s->mapped_regions;
    s->mapped_bytes += size;
  } else {
    // Anonymous memory arrives with a null or empty path; bracketed names such as [heap] and
    // [stack] end up here as well.
    ++s->private_regions;
    s->private_bytes += size;
  }
  return true;
}

// Holds the text of one number. The largest 64-bit value needs 20 digits, 6 commas and the
// terminator, 27 bytes in all.
struct counts_text {
  char text[32];
};

const char* count_of(counts_text& t, uint64_t value) {
  return BSM__format_count(value, t.text, sizeof t.text);
}
const char* bytes_of(counts_text& t, uint64_t value) {
  return BSM__format_bytes(value, t.text, sizeof t.text);
}

}  // namespace

// Builds the text backwards from the end of the buffer, so the result usually points inside the
// buffer and not at its start: callers must use the returned pointer. 1234567 becomes 1,234,567.
// When the room runs out, '?' replaces the leading character: 1234 in 4 bytes gives ?34.
const char* BSM__format_count(uint64_t value, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return "";
  char* p = buffer + size - 1;
  *p = '\0';
  int digits = 0;
  // The test comes at the end so that 0 still yields one digit.
  do {
    if (digits > 0 && digits % 3 == 0) {
      if (p == buffer) {
        buffer[0] = '?';
        return buffer;
      }
      *--p = ',';
    }
    if (p == buffer) {
      buffer[0] = '?';
      return buffer;
    }
    *--p = char('0' + value % 10);
    value /= 10;
    ++digits;
  } while (value != 0);
  return p;
}

// Shows plain bytes below 10240, then kb up to 102400 kb, then Mb, and each division drops the
// remainder. 10239 gives 10239b, 10240 gives 10kb, 104857600 gives 102,400kb, and 1024 bytes more
// give 100Mb.
const char* BSM__format_bytes(uint64_t value, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return "";
  if (value < 10240) {
    std::snprintf(buffer, size, "%ub", unsigned(value));
    return buffer;
  }
  value /= 1024;
  const char* unit = "kb";
  if (value > 102400) {
    value /= 1024;
    unit = "Mb";
  }
  // A buffer apart from the caller's, because snprintf must not read its argument from the memory
  // it is writing.
  char digits[32];
  std::snprintf(buffer, size, "%s%s", BSM__format_count(value, digits, sizeof digits), unit);
  return buffer;
}

// The record is cleared first, so a table without a walk yields false and zero figures.
bool BSM__survey_address_space(BSM__address_space_s* survey) {
  std::memset(survey, 0, sizeof *survey);
  const BSM__os_table_s* os = BSM__ask_os_table();
  if (os->walk == nullptr) return false;
  // Must come before the walk, whose callback compares each file mapping with this list.
  collect_modules();
  const uintptr_t highest = os->highest_user_address();
  // The bound is one past the highest address; adding 1 to UINTPTR_MAX would wrap to 0 and leave
  // an empty range.
  const uintptr_t top = highest == UINTPTR_MAX ? UINTPTR_MAX : highest + 1;
  return os->walk(0, top, count_region, survey);
}

// A used value of 0 means unknown, and then the manager's own bytes are compared with physical
// memory. Otherwise there is pressure from 81 percent of the total, or above one and a half times
// physical memory. The percentage is truncated: 809 of 1000 counts as 80 and passes, 810 does not.
bool BSM__pressure_rule(uint64_t total, uint64_t used, uint64_t physical, uint64_t bsm_in_use) {
  if (used != 0) {
    const bool share_ok = total != 0 && used * 100 / total < 81;
    const bool physical_ok = used <= physical + physical / 2;
    return !(share_ok && physical_ok);
  }
  return bsm_in_use > physical;
}

BSM__private_bytes_fn_t BSM__set_private_bytes_source(BSM__private_bytes_fn_t fn) {
  const BSM__private_bytes_fn_t previous = private_bytes_source;
  private_bytes_source = fn != nullptr ? fn : system_private_bytes;
  return previous;
}

// After this the next usage query surveys again and the pressure message may appear once more. The
// mode and the private-bytes source stay as they were.
void BSM__forget_address_usage(void) {
  usage_measured = false;
  usage_highest = 0;
  usage_fixed_bytes = 0;
  pressure_logged = false;
}

extern "C" {

// print is called with fprintf's conventions and gets file passed through unchanged.
void BSM_custom_print_statistics(FILE* file, BSM_print_fn_t print) {
  if (print == nullptr) return;
  BSM_statistics_s s;
  BSM_ask_statistics(&s);
  // Two buffers, because a line with two numbers has both texts alive during one print call. They
  // are reused from one call to the next.
  counts_text a, b;
  print(file, "Basic Storage Manager statistics\n");
  print(file, "================================\n");
  print(file, "bytes in use: %s (max %s), ", count_of(a, s.bytes_in_use),
        count_of(b, s.max_bytes_in_use));
  print(file, "n_allocs: %s, ", count_of(a, s.n_allocs));
  print(file, "n_frees: %s, ", count_of(a, s.n_frees));
  print(file, "overhead: %s \n\n", count_of(a, s.overhead));
  // -2 asks for the first pool and is also what comes back after the last, so a negative id ends
  // the loop.
  for (int pool = BSM_next_pool(-2); pool >= 0; pool = BSM_next_pool(pool)) {
    BSM_pool_statistics p;
    if (BSM_ask_pool_statistics(pool, &p) != BSM_status_ok) continue;
    print(file, "Pool %s, id %d\n", BSM_ask_pool_name(pool), pool);
    print(file, "============================\n");
    print(file, "n_allocs: %s, ", count_of(a, p.n_allocs));
    print(file, "n_frees: %s, ", count_of(a, p.n_frees));
    print(file, "n_bytes: %s (max %s), ", count_of(a, p.n_bytes), count_of(b, p.max_n_bytes));
    print(file, "n_blocks: %s (max %s), ", count_of(a, p.n_blocks), count_of(b, p.max_n_blocks));
    print(file, "overhead: %s\n\n", count_of(a, p.overhead));
  }
  BSM__address_space_s r;
  BSM__survey_address_space(&r);
  counts_text c;
  print(file, "Windows address space information\n");
  print(file, "=================================\n");
  print(file, "%6u  commit regions containing %s\n", r.committed_regions,
        bytes_of(a, r.committed_bytes));
  print(file, "%6u reserve regions containing %s\n", r.reserved_regions,
        bytes_of(a, r.reserved_bytes));
  print(file, "%6u    free regions containing %s (max block %s)\n", r.free_regions,
        bytes_of(a, r.free_bytes), bytes_of(b, r.largest_free));
  print(file, "                usable free space %s\n", bytes_of(a, r.usable_free));
  // Adds the three states only; the kinds listed below split the same committed and reserved bytes
  // again.
  print(file, "%s of address space\n",
        bytes_of(c, r.committed_bytes + r.reserved_bytes + r.free_bytes));
  print(file, "%6u   image regions containing %s\n", r.image_regions, bytes_of(a, r.image_bytes));
  print(file, "%6u  mapped regions containing %s\n", r.mapped_regions, bytes_of(a, r.mapped_bytes));
  print(file, "%6u private regions containing %s\n", r.private_regions,
        bytes_of(a, r.private_bytes));
}

void BSM_print_statistics(void) { BSM_custom_print_statistics(stdout, std::fprintf); }

// The total and the fixed bytes are measured once and kept, while the private bytes are read
// afresh on each call that asks for used. A used of 0 reports that they could not be learnt.
// Either pointer may be null.
void BSM_get_process_address_usage(uint64_t* total, uint64_t* used) {
  if (!usage_measured) {
    usage_highest = BSM__ask_os_table()->highest_user_address();
    BSM__address_space_s r;
    BSM__survey_address_space(&r);
    usage_fixed_bytes = r.reserved_bytes + r.image_read_or_exec_bytes;
    usage_measured = true;
  }
  if (total != nullptr) *total = usage_highest;
  if (used == nullptr) return;
  uint64_t private_bytes = 0;
  *used = private_bytes_source(&private_bytes) && private_bytes != 0
              ? usage_fixed_bytes + private_bytes
              : 0;
}

BSM_memory_pressure_mode_t BSM_set_memory_pressure_mode(BSM_memory_pressure_mode_t mode) {
  const BSM_memory_pressure_mode_t previous = pressure_mode;
  pressure_mode = mode;
  return previous;
}

bool BSM_under_memory_pressure(void) {
  if (pressure_mode == BSM_memory_pressure_never) return false;
  bool pressure = true;
  if (pressure_mode != BSM_memory_pressure_always) {
    uint64_t total = 0, used = 0;
    BSM_get_process_address_usage(&total, &used);
    BSM_statistics_s s;
    BSM_ask_statistics(&s);
    // Widened before the multiplication, so that the conversion from kilobytes is done in 64 bits.
    const uint64_t physical = uint64_t(MACH_ask_physical_memory()) * 1024;
    pressure = BSM__pressure_rule(total, used, physical, s.bytes_in_use);
  }
  if (pressure && !pressure_logged) {
    pressure_logged = true;
    ERROR_lprintf("++++ The system is under memory pressure\n");
  }
  return pressure;
}

}  // extern "C"
