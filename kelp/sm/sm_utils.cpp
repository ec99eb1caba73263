// Marks over the transient chain, moving blocks between mark groups, and the string helpers
// that copy, append and format into any area.

#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm_private.h"
#include "kelp/str/str.h"

namespace {

// Every assertion and error raised here names this source.
constexpr const char* source = "kelp/sm/sm_utils";

// A mark is a transient block of its own: everything newer in the chain is its group.
struct Mark {
  int id;
  Mark* older;  // the previous newest mark
  Mark* newer;  // always null: the newest mark is module state
};

// The record's real size, which the byte statistics hide.
constexpr uint64_t mark_bytes = sizeof(Mark);

Mark* newest() { return static_cast<Mark*>(SM__newest_mark); }

// The live mark with this id, or null after reporting 905; *count receives the number of marks
// from the newest to it, itself included.
Mark* find_mark(int id, int* count) {
  int n = 0;
  for (Mark* m = newest(); m != nullptr; m = m->older) {
    ++n;
    if (m->id == id) {
      if (count != nullptr) *count = n;
      return m;
    }
  }
  SM__report(SM_err_bad_mark, nullptr, id);
  return nullptr;
}

SM__area_s& transient_record() { return *SM__ask_area_record(SM_transient_area); }

// Frees the chain head until the block just freed is last (or the chain is empty when last is
// null). False after reporting 914 when a free left the head where it was.
bool free_chain_down_to(const void* last) {
  for (;;) {
    void* head = SM__ask_transient_head();
    if (head == nullptr) return last == nullptr;
    SM_free(head);
    if (SM__ask_transient_head() == head) {
      SM__report(SM_err_corrupted, nullptr, __LINE__);
      return false;
    }
    if (head == last) return true;
  }
}

// An allocated transient block that the attach calls may move: false after reporting 908 for
// a free block or 910 for a block of another area (the queries report the rest).
bool movable(const void* p) {
  switch (SM_ask_type(p)) {
    case SM_type_transient:
      return true;
    case SM_type_persistent:
      SM__report(SM_err_persistent_block, p, 0);
      return false;
    default:
      return false;
  }
}

bool neighbours_valid(const void* p) {
  for (const void* n : {SM__ask_newer(p), SM__ask_older(p)})
    if (n != nullptr && SM__validate_block(n, SM__ACCEPT_ALLOCATED) != 0) return false;
  return true;
}

void* alloc_for(int area, size_t size) {
  switch (area) {
    case SM_transient_area:
      return SM_alloc(size);
    case SM_persistent_area:
      return SM_alloc_persistent(size);
    default:
      return SM_alloc_in_area(area, size);
  }
}

void* realloc_for(int area, void* p, size_t size) {
  switch (area) {
    case SM_transient_area:
      return SM_realloc(p, size);
    case SM_persistent_area:
      return SM_realloc_persistent(p, size);
    default:
      return SM_realloc_in_area(area, p, size);
  }
}

char* copy_in(int area, const char* s) {
  if (s == nullptr) return nullptr;
  const size_t n = std::strlen(s) + 1;
  char* copy = static_cast<char*>(alloc_for(area, n));
  if (copy != nullptr) std::memcpy(copy, s, n);
  return copy;
}

char* ncopy_in(int area, const char* s, int n) {
  if (s == nullptr) {
    if (n == 0) return nullptr;
    ERROR_internal(source, __LINE__, "Attempting to copy %d bytes of a NULL pointer", n);
  }
  // -1 would wrap to a request of 0 bytes, which answers NULL without a report.
  if (n < 0) {
    SM__report(SM_err_bad_size, nullptr, n);
    return nullptr;
  }
  const size_t size = static_cast<size_t>(n) + 1;
  char* copy = static_cast<char*>(alloc_for(area, size));
  if (copy == nullptr) return nullptr;
  std::strncpy(copy, s, size - 1);  // pads with zeros when s is shorter
  copy[size - 1] = '\0';
  return copy;
}

char* vsprintf_in(int area, const char* format, va_list args) {
  char trial[256];
  va_list again;
  va_copy(again, args);
  const int needed = STR__vsnprintf_quiet(trial, sizeof trial, format, args);
  char* result;
  if (needed < 0) {
    result = copy_in(area, "STR_vsnprintf failed");
  } else if (static_cast<size_t>(needed) == std::strlen(trial)) {
    result = copy_in(area, trial);
  } else {
    result = static_cast<char*>(alloc_for(area, static_cast<size_t>(needed) + 1));
    if (result != nullptr) STR_vsnprintf(result, static_cast<size_t>(needed) + 1, format, again);
  }
  va_end(again);
  return result;
}

}  // namespace

extern "C" {

// ---- Marks ----

int SM_set_mark(void) {
  const SM__area_s* before = SM__ask_area_record(SM_transient_area);
  const uint64_t peak = before != nullptr ? before->max_requested : 0;
  auto* m = static_cast<Mark*>(SM_alloc(sizeof(Mark)));
  if (m == nullptr) return -1;
  SM__area_s& a = transient_record();
  a.requested -= mark_bytes;
  a.max_requested = peak;
  m->id = ++SM__mark_counter;
  m->older = newest();
  m->newer = nullptr;
  SM__newest_mark = m;
  return m->id;
}

void SM_free_to_mark(int id) {
  int count = 0;
  Mark* m = find_mark(id, &count);
  if (m == nullptr) return;
  SM__newest_mark = m->older;
  if (m->older != nullptr) m->older->newer = nullptr;
  transient_record().requested += mark_bytes * static_cast<uint64_t>(count);
  free_chain_down_to(m);
}

void SM_free_all_transient(void) {
  if (SM__ask_area_record(SM_transient_area) == nullptr) return;
  SM_print_top_transient_users(5);
  int count = 0;
  for (Mark* m = newest(); m != nullptr; m = m->older) ++count;
  SM__newest_mark = nullptr;
  transient_record().requested += mark_bytes * static_cast<uint64_t>(count);
  free_chain_down_to(nullptr);
}

void SM_attach_to_mark(void* p, int id) {
  if (p == nullptr) return;
  Mark* m = find_mark(id, nullptr);
  if (m == nullptr) return;
  SM_attach_to_same_mark(p, m);
}

void SM_attach_to_previous_mark(void* p, int id) {
  if (p == nullptr) return;
  Mark* m = find_mark(id, nullptr);
  if (m == nullptr) return;
  if (SM_ask_option(SM_option_check)) {
    if (SM__validate_block(p, SM__ACCEPT_ALLOCATED | SM__ACCEPT_FREE | SM__ADDRESS_IS_901) != 0)
      return;
  }
  if (!movable(p) || p == m) return;
  if (SM_ask_option(SM_option_check)) {
    if (!neighbours_valid(p)) return;
    const void* older = SM__ask_older(m);
    if (older != nullptr && SM__validate_block(older, SM__ACCEPT_ALLOCATED) != 0) return;
  }
  SM__chain_move(p, m, false);
}

// ---- Strings ----

char* SM_string_copy(const char* s) { return copy_in(SM_transient_area, s); }

char* SM_string_copy_persistent(const char* s) { return copy_in(SM_persistent_area, s); }

char* SM_string_copy_in_area(int area, const char* s) { return copy_in(area, s); }

char* SM_string_ncopy(const char* s, int n) { return ncopy_in(SM_transient_area, s, n); }

char* SM_string_ncopy_persistent(const char* s, int n) {
  return ncopy_in(SM_persistent_area, s, n);
}

char* SM_string_ncopy_in_area(int area, const char* s, int n) { return ncopy_in(area, s, n); }

char* SM_string_nappend(char* s, const char* t, int n) {
  if (s == nullptr) ERROR_internal(source, __LINE__, "String to append cannot be NULL");
  if (t == nullptr) {
    if (n <= 0) return s;
    ERROR_internal(source, __LINE__, "Attempting to append %d bytes of a NULL pointer", n);
  }
  if (n <= 0) return s;
  const int area = SM_ask_area(s);
  if (area < 0) return nullptr;
  const size_t old_length = std::strlen(s);
  const size_t add = strnlen(t, static_cast<size_t>(n));
  // t may lie inside s, which the resize may move: keep its offset, not its address.
  const bool inside = t >= s && t <= s + old_length;
  const size_t offset = inside ? static_cast<size_t>(t - s) : 0;
  char* grown = static_cast<char*>(realloc_for(area, s, old_length + add + 1));
  if (grown == nullptr) return nullptr;
  std::memmove(grown + old_length, inside ? grown + offset : t, add);
  grown[old_length + add] = '\0';
  return grown;
}

char* SM_string_append(char* s, const char* t) {
  if (t == nullptr) return s;
  const size_t length = std::strlen(t);
  // A string of 2^31 bytes or more cannot be a block of this storage manager anyway.
  return SM_string_nappend(s, t, length > INT32_MAX ? INT32_MAX : static_cast<int>(length));
}

char* SM_vsprintf(const char* format, va_list args) {
  return vsprintf_in(SM_transient_area, format, args);
}

char* SM_vsprintf_persistent(const char* format, va_list args) {
  return vsprintf_in(SM_persistent_area, format, args);
}

char* SM_vsprintf_in_area(int area, const char* format, va_list args) {
  return vsprintf_in(area, format, args);
}

char* SM_sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* result = vsprintf_in(SM_transient_area, format, args);
  va_end(args);
  return result;
}

char* SM_sprintf_persistent(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* result = vsprintf_in(SM_persistent_area, format, args);
  va_end(args);
  return result;
}

char* SM_sprintf_in_area(int area, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* result = vsprintf_in(area, format, args);
  va_end(args);
  return result;
}

// ---- Leak check ----

void SM_check_no_transient_memory_in_use(void) {
  const SM__area_s* a = SM__ask_area_record(SM_transient_area);
  const uint64_t in_use = a != nullptr ? a->requested : 0;
  if (in_use == 0) return;
  SM_print_terse_statistics();
  SM_print_top_allocators(SM_type_transient);
  ERROR_lprintf("Transient memory bytes in use %lu. Should be 0\n",
                static_cast<unsigned long>(in_use));
  if (MACH__checking_level > 0)
    ERROR_assertion_failed(source, __LINE__, "sm_stats.transient_bytes_in_use == 0");
}

}  // extern "C"
