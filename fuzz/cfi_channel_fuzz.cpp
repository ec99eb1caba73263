// Channel readers over outside file bytes: text lines, counted records, counted strings,
// locale lines and binary reads with positions.
//
// Input: byte 0 picks the reader (value modulo 6): 0 CFI_read_line, 1 fm1110, 2 variable-length
// fm1130, 3 fm1105a, 4 locale lines (CFI_read_iti_line and fm1110 under C.UTF-8), 5 binary
// transfers. The remaining bytes are the file. For binary transfers the file bytes are also the
// script: each 3 bytes are an operation (byte 0 modulo 4: fm1103, fm1109, fm1311a, fm1303) and
// a 16-bit little-endian count or position.
//
// Every reader stops at end of file or at a failure; results never exceed the caller's buffer,
// which is sized exactly so that the sanitizers see any write or read past it.
#include <sanitizer/asan_interface.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "kelp/text/text.h"

#include "fuzz_support.h"

namespace {

using fuzz_support::check;

fuzz_support::InputFile* input = nullptr;  // for the whole run
std::string file_path;

void text_lines(int chan, size_t limit) {
  for (size_t i = 0; i < limit; ++i) {
    char* line = nullptr;
    if (CFI_read_line(chan, &line) != 0) {
      check(line == nullptr);
      return;
    }
    SM_free(line);
  }
}

void short_lines(int chan, size_t limit) {
  for (size_t i = 0; i < limit; ++i) {
    std::vector<char> buffer(133);
    int length = -1, status = 0;
    fm1110(&chan, &length, buffer.data(), &status);
    if (status < 0 && status != -2) return;
    check(length >= 0 && length <= 132 && buffer[length] == '\0');
    if (status < 0) return;
  }
}

void counted_records(int chan, size_t limit) {
  for (size_t i = 0; i < limit; ++i) {
    std::vector<char> buffer(9999);
    int length = -1, status = 0;
    fm1130(&chan, &length, buffer.data(), &status);
    if (status < 0) return;
    check(length >= 0 && length <= 9999);
  }
}

void counted_strings(int chan, size_t limit, uint32_t capacity) {
  for (size_t i = 0; i < limit; ++i) {
    FSPEC s{};
    s.length = capacity;
    int status = 0;
    fm1105a(&chan, &s, &status);
    if (status < 0) return;
    check(s.length <= capacity && s.length <= CFI_FSPEC_MAX_LENGTH);
  }
}

void locale_lines(int chan, size_t limit) {
  for (size_t i = 0; i < limit; ++i) {
    TEXT_s* text = nullptr;
    const int code = CFI_read_iti_line(chan, &text);
    if (code == CFI_err_end_of_file) return;
    if (code != 0) {
      check(text == nullptr);
      continue;
    }
    check(text != nullptr);
    TEXT_free(text);
  }
}

// Room for one transfer: exactly n bytes (none for 0, as an empty vector gives), so that the
// sanitizer sees any byte written past them. It is one heap block for the whole run, its first n
// bytes open and the rest poisoned; a new block of up to 64 KiB for every operation of a script,
// taken from the sanitizer's allocator and cleared, cost more than the transfers.
char* room(size_t n) {
  constexpr size_t capacity = 65535 + 1;  // the largest count, and an odd destination
  static char* const block = new char[capacity];
  if (n == 0) return nullptr;
  ASAN_UNPOISON_MEMORY_REGION(block, n);
  ASAN_POISON_MEMORY_REGION(block + n, capacity - n);
  return block;
}

void binary_script(int chan, const uint8_t* script, size_t size) {
  for (size_t i = 0; i + 3 <= size; i += 3) {
    const int arg = script[i + 1] | (script[i + 2] << 8);
    int status = 0;
    switch (script[i] % 4) {
      case 0: {
        char* buffer = room(static_cast<size_t>(arg) + (script[i] & 4 ? 1 : 0));
        char* at = buffer + (script[i] & 4 ? 1 : 0);  // odd destinations too
        fm1103(&chan, &arg, at, &status);
        break;
      }
      case 1: {
        fm1109(&chan, &arg, room(static_cast<size_t>(arg)), &status);
        check(status <= arg);
        break;
      }
      case 2:
        fm1311a(&chan, &arg, &status);
        break;
      default:
        fm1303(&chan, &arg, &status);
        break;
    }
    if (status < 0 && (script[i] & 8) != 0) {
      const int zero = 0, code = 5;
      fm1441(&chan, &code, &zero, &status);  // clear a held failure and go on
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = [] {
    MACH_init_module();
    SM_init_module();
    setenv("LC_ALL", "C.UTF-8", 1);
    input = new fuzz_support::InputFile("cfichanfuzz", "in.dat");
    file_path = input->path();
    if (file_path.empty()) return false;
    return CFI_initialize() == 0;
  }();
  if (!started || size == 0) return 0;
  const int reader = data[0] % 6;
  const uint8_t* bytes = data + 1;
  const size_t n = size - 1;
  if (!input->write(bytes, n)) return 0;
  const size_t limit = n + 2;  // every record or line uses at least one byte
  int chan = -1;
  int code;
  switch (reader) {
    case 0:
    case 1:
      code = CFI_open_file(file_path.c_str(), 1, 0, 2, &chan);
      break;
    case 2:
      code = CFI_open_record_file(file_path.c_str(), 1, 0, 0, &chan);
      break;
    case 4:
      code = CFI_open_iti_text(file_path.c_str(), 1, 0, &chan);
      break;
    default:
      code = CFI_open_file(file_path.c_str(), 1, 0, 1, &chan);
      break;
  }
  check(code == 0);
  switch (reader) {
    case 0:
      text_lines(chan, limit);
      break;
    case 1:
      short_lines(chan, limit);
      break;
    case 2:
      counted_records(chan, limit);
      break;
    case 3:
      counted_strings(chan, limit, n > 0 ? bytes[0] * 3u : 0u);
      break;
    case 4:
      locale_lines(chan, limit / 2 + 1);
      short_lines(chan, limit / 2 + 1);
      break;
    default:
      binary_script(chan, bytes, n);
      break;
  }
  CFI_close_file(&chan, 1);
  return 0;
}
