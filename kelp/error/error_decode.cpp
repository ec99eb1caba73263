// Ranges of error codes and the decoders that turn a code into its message text.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm_private.h"

namespace {

struct decoder_range {
  int base;
  int count;
  ERROR_decoder_fn_t decoder;
  const void* data;
};

constexpr int first_room = 20;
constexpr int largest_ordinary_count = 5000;
// The one module allowed a range wider than largest_ordinary_count.
constexpr int wide_range_base = 820000;

// The error module's own codes: signal numbers, the internal error, the user abort and the
// failures of external libraries, and the two ways the start can fail to make a log.
const ERROR_code_message_s system_table[] = {
    {2, "Interrupt"},
    {4, "Internal error: illegal instruction"},
    {8, "Floating point error"},
    {11, "Internal error: memory access violation"},
    {22, "Internal error: abort signal"},
    {ERROR_code_log_not_opened, "Failed to open the log file"},
    {ERROR_code_log_not_written, "Error writing the header information to the log file"},
    {65, "Internal error"},
    {66, "User abort"},
    {67, "Error in external library. See system log for details"},
    {0, nullptr},
};

constexpr int system_codes_last = 67;

decoder_range* ranges = nullptr;  // registration order
int range_count = 0;
int range_room = 0;
SM__Hold ranges_hold;

int out_of_memory_codes[ERROR_MAX_OUT_OF_MEMORY_CODES];
int no_out_of_memory_codes = 0;

// Wide arithmetic: base + count may pass INT_MAX.
bool same_range(const decoder_range& a, const decoder_range& b) {
  return a.base == b.base && a.count == b.count && a.decoder == b.decoder && a.data == b.data;
}

bool holds(const decoder_range& range, int code) {
  return code >= range.base &&
         static_cast<int64_t>(code) < static_cast<int64_t>(range.base) + range.count;
}

bool overlap(int base_a, int count_a, int base_b, int count_b) {
  const int64_t end_a = static_cast<int64_t>(base_a) + count_a;
  const int64_t end_b = static_cast<int64_t>(base_b) + count_b;
  return count_a > 0 && count_b > 0 && base_a < end_b && base_b < end_a;
}

void forget_ranges() {
  ERROR__drop_tables(&ranges_hold);
  ranges = nullptr;
  range_count = 0;
  range_room = 0;
  no_out_of_memory_codes = 0;
}

// The ranges lay in the persistent area of a run of the storage manager that has ended: they
// went as at the storage manager's last stop, whoever stopped it.
void start_afresh_if_lapsed() {
  if (ranges_hold.lapsed()) forget_ranges();
}

void make_room() {
  if (range_count < range_room) return;
  const int room = range_room == 0 ? first_room : range_room * 2;
  auto* grown =
      static_cast<decoder_range*>(ERROR__alloc_table(sizeof(decoder_range) * room, &ranges_hold));
  if (range_count > 0) std::memcpy(grown, ranges, sizeof(decoder_range) * range_count);
  ERROR__free_table(ranges);
  ranges = grown;
  range_room = room;
}

}  // namespace

extern "C" {

void* ERROR__alloc_table(size_t size, SM__Hold* owner) {
  // The persistent area while the storage manager runs (its handler raises 903 on failure),
  // else the C++ heap.
  return SM__alloc_system_table(size, owner);
}

void ERROR__free_table(void* table) { SM__free_system_table(table); }

void ERROR__drop_tables(SM__Hold* owner) { SM__drop_system_tables(owner); }

void ERROR_register_decoder_fn(int base, int count, ERROR_decoder_fn_t decoder, const void* data) {
  start_afresh_if_lapsed();
  if (MACH__checking_level >= 1) {
    if (count > largest_ordinary_count && base != wide_range_base) {
      ERROR_assertion_failed(ERROR_line, "Module has registered %d error numbers, starting at %d",
                             count, base);
    }
    for (int i = 0; i < range_count; ++i) {
      if (ranges[i].base != base && overlap(base, count, ranges[i].base, ranges[i].count)) {
        ERROR_assertion_failed(
            ERROR_line,
            "Module range of %d numbers starting from %d overlaps with existing range "
            "starting from %d",
            count, base, ranges[i].base);
      }
    }
  }
  make_room();
  ranges[range_count++] = decoder_range{base, count, decoder, data};
}

void ERROR_unregister_decoder_fn(int base, int count) {
  start_afresh_if_lapsed();
  for (int i = 0; i < range_count; ++i) {
    if (ranges[i].base == base && ranges[i].count == count) {
      std::memmove(ranges + i, ranges + i + 1, sizeof(decoder_range) * (range_count - i - 1));
      --range_count;
      return;
    }
  }
}

void ERROR_reset_all_decoder_fns(void) { forget_ranges(); }

const char* ERROR_decode_in_table(int code, const void* table) {
  if (table == nullptr) return nullptr;
  for (auto* row = static_cast<const ERROR_code_message_s*>(table); row->code != 0; ++row) {
    if (row->code == code) return row->message;
  }
  return nullptr;
}

const char* ERROR_decode(int code) {
  if (code >= 1 && code <= system_codes_last) return ERROR_decode_in_table(code, system_table);
  start_afresh_if_lapsed();
  // By index: a decoder may register or unregister ranges while it answers. When the range
  // asked is no longer where it was, the walk goes on after where it is now, or, when it went,
  // at its old place, which the next range has moved into.
  for (int i = 0; i < range_count;) {
    if (!holds(ranges[i], code) || ranges[i].decoder == nullptr) {
      ++i;
      continue;
    }
    const decoder_range range = ranges[i];
    const char* text = range.decoder(code, range.data);
    if (text != nullptr) return text;
    int next = i;
    if (i < range_count && same_range(ranges[i], range)) {
      next = i + 1;
    } else {
      for (int j = std::min(i, range_count) - 1; j >= 0; --j) {
        if (same_range(ranges[j], range)) {
          next = j + 1;
          break;
        }
      }
    }
    i = next;
  }
  return nullptr;
}

int ERROR_ask_base(int code) {
  if (code >= 1 && code <= system_codes_last) return 0;
  start_afresh_if_lapsed();
  for (int i = 0; i < range_count; ++i) {
    if (holds(ranges[i], code)) return ranges[i].base;
  }
  return 0;
}

void ERROR_register_out_of_memory_code(int code) {
  start_afresh_if_lapsed();
  if (ERROR_is_out_of_memory_code(code)) return;
  if (no_out_of_memory_codes >= ERROR_MAX_OUT_OF_MEMORY_CODES) {
    if (MACH__checking_level >= 1) {
      ERROR_assertion_failed(ERROR_line,
                             "no_out_of_memory_codes < N_ELEMENTS(out_of_memory_codes)");
    }
    return;
  }
  out_of_memory_codes[no_out_of_memory_codes++] = code;
}

bool ERROR_is_out_of_memory_code(int code) {
  start_afresh_if_lapsed();
  for (int i = 0; i < no_out_of_memory_codes; ++i) {
    if (out_of_memory_codes[i] == code) return true;
  }
  return false;
}

}  // extern "C"
