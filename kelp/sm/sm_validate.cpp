// Validation of single blocks and of every block and free list, and the walk over all blocks.

#include <cstdint>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/sm/sm_private.h"

namespace {

constexpr size_t P = sizeof(void*);

SM__UNSEEN inline int32_t get32(const char* a) {
  int32_t v;
  std::memcpy(&v, a, sizeof v);
  return v;
}
SM__UNSEEN inline char* getp(const char* a) {
  char* v;
  std::memcpy(&v, a, sizeof v);
  return v;
}

// Before some reports the block's creation site goes to the log, one line at a time.
void print_creation_site(int area, const void* p) {
  const SM__area_s* a = SM__ask_area_record(area);
  if (a == nullptr || a->tracking == nullptr) return;
  char* text = nullptr;
  RSRCTRK_ask_creation_site(a->tracking, p, &text);
  if (text == nullptr) return;
  const char* line = text;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == '\n') {
      ERROR_lprintf("  %.*s\n", int(c - line), line);
      line = c + 1;
    }
  }
  // With check-on-free this free would validate everything first, find the same block again
  // and come back here without end: the text is a block of the tracker's own, validated on its
  // own by the free, and the caller reports the damage once.
  struct CheckOnFreeOff {
    bool was = SM_ask_check_on_free();
    CheckOnFreeOff() { SM_set_check_on_free(false); }
    ~CheckOnFreeOff() { SM_set_check_on_free(was); }
  } off;
  SM_free(text);
}

int fail(int code, const void* p, int value) {
  SM__report(code, p, value);
  return code;
}

}  // namespace

// Reads the pad bytes, which no caller owns.
SM__UNSEEN int SM__validate_block(const void* ptr, unsigned bits) {
  const char* p = static_cast<const char*>(ptr);
  const int bad_address = (bits & SM__ADDRESS_IS_901) ? SM_err_invalid_address : SM_err_corrupted;
  const int bad_address_value = bad_address == SM_err_corrupted ? __LINE__ : 0;
  if ((reinterpret_cast<uintptr_t>(p) & 7) != 0) return fail(SM_err_invalid_address, p, 0);
  const BSM_block_s* b = BSM__find_block(p - 8);
  if (b == nullptr) return fail(bad_address, p, bad_address_value);
  const int area = SM__area_of_pool(b->pool);
  if (area < 0) return fail(SM_err_corrupted, p, __LINE__);
  const int32_t sw = get32(p - 4);
  if (sw == 0) return fail(SM_err_zero_size, p, 0);
  if (sw < 0 && !(bits & SM__ACCEPT_ALLOCATED)) {
    print_creation_site(area, p);
    return fail(SM_err_corrupted, p, __LINE__);
  }
  if (sw > 0 && !(bits & SM__ACCEPT_FREE)) return fail(SM_err_free_block, p, 0);
  const size_t n = sw < 0 ? size_t(0u - uint32_t(sw)) : 0;
  const size_t R = sw < 0 ? SM__block_size(n) : size_t(sw) + 8;
  // The trailer and the next size word must lie in the same block-storage block.
  if (reinterpret_cast<uintptr_t>(p) + R > b->end) return fail(bad_address, p, bad_address_value);
  const int32_t trailer = get32(p + R - 8);
  if (sw < 0) {
    if (trailer != SM__TRAILER_BASE - area) {
      print_creation_site(area, p);
      return fail(SM_err_bad_trailer, p, trailer);
    }
    const SM__area_s* a = SM__ask_area_record(area);
    const size_t L = size_t(a->link_bytes);
    // No allocation stores a length shorter than the links it carries: such a size word is
    // damaged, and the pad would be looked for in front of the block.
    if (n < L) return fail(SM_err_corrupted, p, __LINE__);
    if (SM__ask_option_flags() & 2) {
      for (const char* c = p + (n - L); c < p + R - 8 - L; ++c) {
        if (static_cast<unsigned char>(*c) != SM__FILL_PAD) {
          print_creation_site(area, p);
          return fail(SM_err_overwritten, p, 0);
        }
      }
    }
    if (area == SM_transient_area) {
      const char* newer = getp(p + R - 8 - L);
      const char* older = getp(p + R - 8 - L / 2);
      if ((newer != nullptr && !BSM_valid_address(newer)) ||
          (older != nullptr && !BSM_valid_address(older))) {
        print_creation_site(area, p);
        return fail(SM_err_bad_trailer, p, trailer);
      }
    }
  } else if (trailer != sw) {
    return fail(SM_err_bad_trailer, p, trailer);
  }
  return 0;
}

int SM_validate(const void* p) {
  if (!SM__is_started())
    return SM__ask_start_failed() ? SM_err_init_failed : SM_err_not_initialised;
  return SM__validate_block(p, SM__ACCEPT_ALLOCATED | SM__ADDRESS_IS_901);
}

int SM__walk_start(SM__walk_s* w, int area, SM_type_t type, SM_state_t state) {
  std::memset(w, 0, sizeof *w);
  w->area = area;
  w->type = type;
  w->state = state;
  w->done = true;
  if (type != SM_type_persistent && type != SM_type_transient && type != SM_type_all)
    return fail(SM_err_bad_type, nullptr, int(type));
  if (state != SM_state_allocated && state != SM_state_free && state != SM_state_both)
    return fail(SM_err_bad_state, nullptr, int(state));
  w->current_area = area != SM_any_area ? area : type == SM_type_persistent ? 1 : 0;
  const SM__area_s* a = SM__ask_area_record(w->current_area);
  w->done = false;
  if (a == nullptr) {
    if (area != SM_any_area) {
      w->done = true;
      return 0;
    }
    w->it.pool = -1;
    w->it.index = 1 << 30;  // exhausted: the next call moves on
  } else {
    BSM_pool_init_iterator(a->pool, &w->it);
  }
  w->p = nullptr;
  return 0;
}

void* SM__walk_next(SM__walk_s* w) {
  while (!w->done) {
    if (w->p == nullptr) {
      if (w->it.pool >= 0 && BSM_pool_next_iterator(&w->it)) {
        w->p = static_cast<char*>(w->it.start) + 8;
        w->chunk_end = static_cast<char*>(w->it.start) + w->it.size;
        continue;
      }
      // This area's pool is exhausted.
      if (w->area != SM_any_area || w->type == SM_type_transient) {
        w->done = true;
        return nullptr;
      }
      int next = SM_next_area(w->current_area);
      if (next == SM_transient_area) next = SM_next_area(next);
      if (next < 0) {
        w->done = true;
        return nullptr;
      }
      w->current_area = next;
      BSM_pool_init_iterator(SM__ask_area_record(next)->pool, &w->it);
      continue;
    }
    char* p = w->p;
    const int32_t sw = get32(p - 4);
    // The end marker sits in the last size-word slot of the chunk.
    if (p == w->chunk_end && sw == SM__CHUNK_MARKER) {
      w->p = nullptr;
      continue;
    }
    size_t R;
    if (sw < 0)
      R = SM__block_size(size_t(0u - uint32_t(sw)));
    else
      R = size_t(sw) + 8;
    if (sw == 0 || p + R > w->chunk_end) {
      w->damaged = true;
      w->p = nullptr;
      if (sw != 0) continue;
      // A zero size word would never advance; the caller learns of it by validation.
      return p;
    }
    w->p = p + R;
    const bool allocated = sw < 0;
    if ((allocated && (w->state & SM_state_allocated)) ||
        (!allocated && (w->state & SM_state_free)))
      return p;
  }
  return nullptr;
}

int SM_validate_all(void) {
  if (!SM__is_started())
    return SM__ask_start_failed() ? SM_err_init_failed : SM_err_not_initialised;
  // The free lists of every used area.
  for (int area = SM_next_area(-2); area >= 0; area = SM_next_area(area)) {
    const SM__area_s* a = SM__ask_area_record(area);
    const uint64_t limit = a->kept_chunks + 2 * (a->allocs - a->frees);
    for (int k = 0; k < SM__N_LISTS; ++k) {
      const char* head = reinterpret_cast<const char*>(&a->heads[k]);
      const char* prev = head;
      uint64_t count = 0;
      for (const char* e = static_cast<const char*>(a->heads[k].next); e != head;) {
        if (e == nullptr) return fail(SM_err_free_chain_corrupt, prev, __LINE__);
        if (++count > limit) return fail(SM_err_free_chain_corrupt, e, __LINE__);
        const int code = SM__validate_block(e, SM__ACCEPT_FREE);
        if (code != 0) return code;
        const char* back = getp(e + P);
        if (back == nullptr) return fail(SM_err_free_chain_corrupt, e, __LINE__);
        if (back != head && !BSM_valid_address(back))
          return fail(SM_err_free_chain_corrupt, e, __LINE__);
        if (back != prev || getp(back) != e) return fail(SM_err_free_chain_corrupt, e, __LINE__);
        prev = e;
        e = getp(e);
      }
    }
  }
  // Every block of every area.
  SM__walk_s w;
  SM__walk_start(&w, SM_any_area, SM_type_all, SM_state_both);
  uint64_t transient_found = 0, persistent_found = 0;
  for (void* v = SM__walk_next(&w); v != nullptr; v = SM__walk_next(&w)) {
    const char* p = static_cast<const char*>(v);
    const int code = SM__validate_block(p, SM__ACCEPT_FREE | SM__ACCEPT_ALLOCATED);
    if (code != 0) return code;
    const int32_t sw = get32(p - 4);
    if (sw < 0) {
      const int32_t trailer = get32(p + SM__block_size(size_t(0u - uint32_t(sw))) - 8);
      if (trailer == SM__TRAILER_BASE)
        ++transient_found;
      else
        ++persistent_found;
    }
  }
  if (w.damaged) return fail(SM_err_corrupted, nullptr, __LINE__);
  uint64_t transient_expected = 0, persistent_expected = 0;
  for (int area = SM_next_area(-2); area >= 0; area = SM_next_area(area)) {
    const SM__area_s* a = SM__ask_area_record(area);
    (area == SM_transient_area ? transient_expected : persistent_expected) += a->allocs - a->frees;
  }
  int result = 0;
  if (transient_found != transient_expected) {
    result = SM_err_extra_transient;
    SM__report(result, nullptr, int(int64_t(transient_found - transient_expected)));
  }
  if (persistent_found != persistent_expected) {
    result = SM_err_extra_persistent;
    SM__report(result, nullptr, int(int64_t(persistent_found - persistent_expected)));
  }
  return result;
}
