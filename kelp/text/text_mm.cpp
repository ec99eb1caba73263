// Text memory: blocks of texts in the "Text_area", a pool of small blocks, and at checking
// level 1 or more a live list and creation sites, so leaks and damaged texts can be named.

#include <climits>
#include <cstdint>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/rdebug/rdebug.h"
#include "kelp/rsrctrk/rsrctrk.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/text/text_private.h"

namespace {

constexpr int kLeakReportLimit = 20;
constexpr int kTrackDepth = 20;

bool mm_started = false;
SM__Hold mm_hold;  // the area and the pool of small blocks
int text_area = -1;
void* free_list = nullptr;   // first word of a free small block links to the next
char* live_first = nullptr;  // texts, oldest first
char* live_last = nullptr;
RSRCTRK_pool_struct_s* pool = nullptr;
bool validation_messages = false;
bool utf8_check = true;
int leak_reports = 0;
int chunk_count = 0;  // chunks of small blocks taken

void leak_reporter(RSRCTRK_pool_struct_s* pool, const void* resource, void* data);
RSRCTRK_resource_fn_t warn_fn = leak_reporter;

unsigned char* block_of(const char* text) {
  return reinterpret_cast<unsigned char*>(const_cast<char*>(text)) - TEXT__HEADER_SIZE;
}

char* link_at(const char* text, int which) {
  char* p;
  std::memcpy(&p, block_of(text) + which * sizeof(void*), sizeof p);
  return p;
}

void set_link(char* text, int which, char* value) {
  std::memcpy(block_of(text) + which * sizeof(void*), &value, sizeof value);
}

unsigned char& flags_of(char* text) { return block_of(text)[TEXT__FLAGS_OFFSET]; }
unsigned char header_pad(const char* text) {
  return reinterpret_cast<const unsigned char*>(text)[-1];
}
unsigned char trailing_pad(const char* text) {
  return reinterpret_cast<const unsigned char*>(text)[std::strlen(text) + 1];
}

bool tokens_registered = false;

int track_depth() {
  TEXT__register_tokens();
  return RDEBUG_ask_flag("Text_memory_leak", 1) == RDEBUG_ON ? kTrackDepth : 0;
}

void create_pool() { pool = RSRCTRK_create_pool("TEXTPT", false, track_depth()); }

void add_chunk() {
  auto* chunk = static_cast<unsigned char*>(TEXT__mm_need(
      SM_alloc_in_area(text_area, TEXT__SMALL_BLOCK_SIZE * TEXT__CHUNK_BLOCKS)));
  ++chunk_count;
  // Linked in address order, so a fresh pool hands out ascending addresses.
  for (int i = TEXT__CHUNK_BLOCKS - 1; i >= 0; --i) {
    void* block = chunk + size_t(i) * TEXT__SMALL_BLOCK_SIZE;
    std::memcpy(block, &free_list, sizeof free_list);
    free_list = block;
  }
}

// Drops a creation site left behind by a text released with the storage manager's free.
void drop_stale_site(const void* address, bool note, const char* format) {
  if (!RSRCTRK_active_resource(pool, address)) return;
  char* site = nullptr;
  RSRCTRK_ask_creation_site(pool, address, &site);
  if (note)
    ERROR_note(ERROR_line, format, site != nullptr ? site : "");
  else
    ERROR_lprintf(format, site != nullptr ? site : "");
  SM_free(site);
  RSRCTRK_free_resource(pool, address);
}

void write_site(const char* format, const char* without, const void* text) {
  char* site = nullptr;
  if (pool != nullptr) RSRCTRK_ask_creation_site(pool, text, &site);
  if (site != nullptr) {
    ERROR_lprintf(format, site);
    SM_free(site);
  } else {
    ERROR_lprintf(without, text);
  }
}

void leak_reporter(RSRCTRK_pool_struct_s*, const void* resource, void* data) {
  if (MACH__checking_level < 1) return;
  *static_cast<bool*>(data) = false;
  if (leak_reports > kLeakReportLimit) return;
  ++leak_reports;
  if (leak_reports == kLeakReportLimit) {
    ++leak_reports;  // nothing is reported after the internal error
    ERROR_internal(ERROR_line,
                   "Excessive unfreed TEXT_p_t. Debug with runtime debugging flag "
                   "Text_memory_leak");
  }
  write_site("Unfreed TEXT_p_t created at: \n%s\n",
             "Unfreed TEXT_p_t %p found with no traceback available \n", resource);
}

// A block taken for a text that never reached its caller.
void give_back(unsigned char* block, bool small) {
  if (small) {
    std::memcpy(block, &free_list, sizeof free_list);
    free_list = block;
  } else {
    SM_free(block);
  }
}

// Links two texts of the live list (null: its start or end) with nothing between them.
void join_live(char* before, char* after) {
  if (before != nullptr)
    set_link(before, 0, after);
  else
    live_first = after;
  if (after != nullptr)
    set_link(after, 1, before);
  else
    live_last = before;
}

// Takes out of the live list the entry of a text released with the storage manager's free. Its
// own links went with its block, so its neighbours are found by what links to it.
void unlink_stale(char* text) {
  char* before = nullptr;
  if (live_first != text) {
    for (char* t = live_first; t != nullptr && before == nullptr; t = link_at(t, 0))
      if (link_at(t, 0) == text) before = t;
    if (before == nullptr) return;  // not in the list (a locale string, for one)
  }
  char* after = nullptr;
  if (live_last != text) {
    for (char* t = live_last; t != nullptr && after == nullptr; t = link_at(t, 1))
      if (link_at(t, 1) == text) after = t;
  }
  join_live(before, after);
}

// After the storage manager has stopped and started again, the area, the pool of small blocks,
// the live list and the tracking pool are gone with its memory: they are forgotten unread, and
// the next text starts the text memory afresh. The count of leak reports is no such memory; it
// lasts for the process.
void forget_lapsed_memory() {
  if (!mm_started || !mm_hold.lapsed()) return;
  free_list = nullptr;
  live_first = live_last = nullptr;
  pool = nullptr;
  tokens_registered = false;
  text_area = -1;
  chunk_count = 0;
  mm_started = false;
  mm_hold.drop();
}

}  // namespace

extern "C" {

void* TEXT__mm_need(void* p) {
  if (p == nullptr) ERROR_raise(ERROR_line, TEXT_err_null_pointer, " Memory not available !! \n");
  return p;
}

void TEXT__register_tokens(void) {
  if (tokens_registered || MACH__checking_level < 1) return;
  tokens_registered = true;
  RDEBUG_init_module();
  RDEBUG_register_token("Text_validate");
  RDEBUG_register_token("Text_memory_leak");
}

void TEXT__mm_init(void) {
  forget_lapsed_memory();
  if (mm_started) return;
  text_area = SM_create_area("Text_area", TEXT__AREA_INITIAL_SIZE);
  mm_started = true;
  mm_hold.take();
  add_chunk();
  if (MACH__checking_level >= 1) create_pool();
}

int TEXT__mm_ask_area(void) { return text_area; }

size_t TEXT__mm_block_size(int n, bool* small) {
  *small = n <= TEXT__SMALL_MAX;
  if (*small) return TEXT__SMALL_BLOCK_SIZE;
  // Header, the bytes and the trailing pad, with room to spare, in whole 8-byte words.
  return (size_t(n) + TEXT__HEADER_SIZE + 8) & ~size_t(7);
}

char* TEXT__mm_alloc(size_t n) {
  TEXT__mm_init();
  if (n < 1) {
    if (MACH__checking_level >= 1)
      ERROR_raise(ERROR_line, TEXT_err_invalid_operation,
                  "Improper amount of space allocation requested \n");
    return nullptr;
  }
  // Lengths of texts are ints: a longer one is refused at every checking level, since every
  // caller goes on to write its bytes into the block.
  if (n > size_t(INT_MAX))
    ERROR_raise(ERROR_line, TEXT_err_invalid_operation,
                "Improper amount of space allocation requested \n");
  bool small = false;
  const size_t size = TEXT__mm_block_size(int(n), &small);
  unsigned char* block;
  if (small) {
    // A chunk refused at the start or when the list ran out is asked for again here.
    if (free_list == nullptr) add_chunk();
    block = static_cast<unsigned char*>(free_list);
    std::memcpy(&free_list, block, sizeof free_list);
    if (free_list == nullptr) {
      try {
        add_chunk();
      } catch (...) {
        give_back(block, true);
        throw;
      }
    }
  } else {
    block = static_cast<unsigned char*>(TEXT__mm_need(SM_alloc_in_area(text_area, size)));
  }
  char* text = reinterpret_cast<char*>(block + TEXT__HEADER_SIZE);
  std::memset(block, 0, TEXT__HEADER_SIZE);
  flags_of(text) = small ? TEXT__FLAG_SMALL : 0;
  block[TEXT__HEADER_SIZE - 1] = TEXT__PAD_OWNED;
  text[0] = '\0';
  text[1] = '\0';
  if (MACH__checking_level >= 1) {
    // The tracking is done before the text joins the live list: when it is refused, the block
    // goes back and nothing refers to it.
    try {
      if (pool == nullptr) create_pool();
      if (RSRCTRK_active_resource(pool, text)) {
        // Released with the storage manager's free: its entry in the live list has to leave
        // before the new text joins, or the list would run through the same address twice.
        unlink_stale(text);
        drop_stale_site(text, false,
                        "A TEXT_p_t was detected that was freed with SM_free, use TEXT_free "
                        "instead.  Created at: \n%s\n");
      }
      RSRCTRK_alloc_resource(pool, text);
    } catch (...) {
      give_back(block, small);
      throw;
    }
    set_link(text, 1, live_last);
    if (live_last != nullptr)
      set_link(live_last, 0, text);
    else
      live_first = text;
    live_last = text;
  }
  return text;
}

void TEXT__mm_free(char* text) {
  if (text == nullptr) {
    if (MACH__checking_level >= 1)
      ERROR_raise(ERROR_line, TEXT_err_null_pointer, "TEXT_p_t is NULL\n");
    return;
  }
  if (MACH__checking_level >= 1) {
    text[std::strlen(text) + 1] = 0;  // a freed text no longer validates
    if (pool != nullptr) RSRCTRK_free_resource(pool, text);
    char* next = link_at(text, 0);
    char* prev = link_at(text, 1);
    if (next != nullptr || prev != nullptr || live_first == text) join_live(prev, next);
  }
  unsigned char* block = block_of(text);
  if (flags_of(text) == TEXT__FLAG_SMALL) {
    flags_of(text) = 0;
    std::memcpy(block, &free_list, sizeof free_list);
    free_list = block;
  } else {
    SM_free(block);
  }
}

void TEXT__mm_track_locale(void* s) {
  if (MACH__checking_level < 1 || s == nullptr) return;
  TEXT__mm_init();
  if (pool == nullptr) create_pool();
  drop_stale_site(s, true,
                  "A TEXT_p_t or locale data was detected that was freed with SM_free, use "
                  "TEXT_free or TEXT_free_locale instead.  Originally created at: \n%s\n");
  RSRCTRK_alloc_resource(pool, s);
}

int TEXT__mm_live_count(void) {
  forget_lapsed_memory();
  int n = 0;
  for (char* t = live_first; t != nullptr; t = link_at(t, 0)) ++n;
  return n;
}

bool TEXT__validate_and_count(TEXT_s* t, int* count) {
  int dummy = 0;
  if (count == nullptr) count = &dummy;
  *count = 0;
  if (t == nullptr) return false;
  const bool say = TEXT__cs_trace;
  if (say) ERROR_lprintf("TEXT__validate_and_count called,validating chatacters.\n");
  const char* p = reinterpret_cast<const char*>(t);
  bool ok = true;
  while (*p != 0) {
    const TEXT__utf8_char_s c = TEXT__read_utf8(p);
    if (c.fault != TEXT__utf8_ok) {
      if (say && c.fault == TEXT__utf8_bad_lead) ERROR_lprintf("Invalid lead byte %x\n", c.byte);
      if (say && c.fault == TEXT__utf8_bad_trail)
        ERROR_lprintf("Invalid intermediate byte found %x \n", c.byte);
      if (say && c.fault == TEXT__utf8_overlong) ERROR_lprintf("Overlong form of %x\n", c.value);
      ok = false;
      break;
    }
    p += c.length;
    ++*count;
  }
  if (ok && MACH__checking_level >= 1) {
    const char* text = reinterpret_cast<const char*>(t);
    const unsigned char trail = trailing_pad(text);
    if (trail != TEXT__PAD_OWNED && trail != TEXT__PAD_POINTED_INTO &&
        trail != TEXT__PAD_OM_STRING) {
      if (say) ERROR_lprintf("Invalid trailing pad byte %x", trail);
      ok = false;
    } else if (MACH__checking_level >= 2 && trail == TEXT__PAD_OWNED) {
      const unsigned char head = header_pad(text);
      if (head != TEXT__PAD_OWNED && head != TEXT__PAD_OM_STRING) {
        if (say) ERROR_lprintf("Invalid header pad byte %x", head);
        ok = false;
      }
    }
  }
  if (say) ERROR_lprintf("TEXT__validate_and_count returning status %d\n", ok ? 1 : 0);
  return ok;
}

bool TEXT_mm_validate_string(TEXT_s* t) {
  if (MACH__checking_level < 1) return true;
  if (t == nullptr) {
    ERROR_lprintf("Error:NULL pointer");
    return false;
  }
  const char* text = reinterpret_cast<const char*>(t);
  const unsigned char trail = trailing_pad(text);
  if (trail != TEXT__PAD_OWNED && trail != TEXT__PAD_POINTED_INTO && trail != TEXT__PAD_OM_STRING) {
    if (validation_messages) ERROR_lprintf("Invalid trailing pad byte %x", trail);
    return false;
  }
  if (MACH__checking_level >= 2 && trail == TEXT__PAD_OWNED) {
    const unsigned char head = header_pad(text);
    if (head != TEXT__PAD_OWNED && head != TEXT__PAD_OM_STRING) {
      if (validation_messages) ERROR_lprintf("Invalid header pad byte %x", head);
      return false;
    }
  }
  if (utf8_check && !TEXT__validate_and_count(t, nullptr)) {
    write_site("Invalid TEXT_p_t created at: \n%s\n",
               "Invalid TEXT_p_t found with no traceback available \n", t);
    return false;
  }
  return true;
}

bool TEXT_mm_validate_all(void) {
  if (MACH__checking_level < 1) return true;
  forget_lapsed_memory();
  bool ok = true;
  for (char* t = live_first; t != nullptr; t = link_at(t, 0)) {
    if (!TEXT_mm_validate_string(reinterpret_cast<TEXT_s*>(t))) ok = false;
  }
  return ok;
}

bool TEXT_mm_validate_freed(void) {
  bool result = true;
  forget_lapsed_memory();
  struct Utf8Off {
    Utf8Off() { utf8_check = false; }
    ~Utf8Off() { utf8_check = true; }  // also when the leak reporter raises
  };
  {
    Utf8Off off;
    if (MACH__checking_level >= 1 && pool != nullptr && warn_fn != nullptr)
      RSRCTRK_for_all_live_resources(pool, warn_fn, &result);
  }
  TEXT__trace = false;
  TEXT__cs_trace = false;
  validation_messages = false;
  if (MACH__checking_level >= 1 && RDEBUG_ask_flag("Text_validate", 1) == RDEBUG_ON) {
    TEXT__trace = true;
    TEXT__cs_trace = true;
    validation_messages = true;
  }
  return result;
}

void TEXT_mm_mark_persistent(void* t) {
  forget_lapsed_memory();
  if (MACH__checking_level < 1 || t == nullptr || pool == nullptr) return;
  RSRCTRK_free_resource(pool, t);
}

void TEXT_mm_mark_all_persistent(void) {
  if (MACH__checking_level < 1) return;
  TEXT__mm_init();  // the new pool belongs to the running storage manager's text memory
  if (pool != nullptr) {
    RSRCTRK_pool_struct_s* old = pool;
    pool = nullptr;
    RSRCTRK_delete_pool(old);
  }
  create_pool();
}

void TEXT_mm_init_warn_fn(RSRCTRK_resource_fn_t warn) { warn_fn = warn; }

void TEXT__reset_leak_count(void) { leak_reports = 0; }

void TEXT__mm_census(int* chunks, int* small_in_use) {
  forget_lapsed_memory();
  int free_blocks = 0;
  for (void* b = free_list; b != nullptr; std::memcpy(&b, b, sizeof b)) ++free_blocks;
  *chunks = chunk_count;
  *small_in_use = chunk_count * TEXT__CHUNK_BLOCKS - free_blocks;
}

}  // extern "C"
