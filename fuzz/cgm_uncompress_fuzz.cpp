// Compressed drawing data from outside bytes: the input is handed to
// CGM_DRAWING_uncompress_cgm_data at checking level 1.
//
// Its answer is held against zlib's own inflate of the same bytes into fixed chunks: a stream
// that inflates to its end gives the inflated bytes less the last 40 (no block when nothing is
// left); a damaged stream raises 3, one that needs a dictionary 2, one whose input ends first 5,
// each with the data pointer null. Null-led and empty input give 0 without inflating. Nothing
// may crash, leak, or leave storage-manager blocks behind.
//
// The result is then read as a named-inside sheet: its name length must be what the header's
// bytes say in either byte order (0..31, within the data), else -1 with exactly one note.
#include <zlib.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "kelp/cgm/cgm.h"
#include "kelp/cgm/cgm_private.h"
#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

#include "fuzz_support.h"

namespace {

using fuzz_support::check;
using fuzz_support::live_blocks;

char* const kSentinel = reinterpret_cast<char*>(0x1);

struct Inflated {
  int code = 0;  // what the call must raise; 0 when the stream ends
  std::string bytes;
};

Inflated oracle(const uint8_t* data, size_t size) {
  Inflated r;
  z_stream z{};
  check(inflateInit(&z) == Z_OK);
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  unsigned char chunk[16384];
  for (;;) {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    const int status = inflate(&z, Z_NO_FLUSH);
    r.bytes.append(reinterpret_cast<char*>(chunk), sizeof chunk - z.avail_out);
    if (status == Z_STREAM_END) break;
    if (status == Z_NEED_DICT) {
      r.code = 2;
      break;
    }
    if (status == Z_DATA_ERROR) {
      r.code = 3;
      break;
    }
    if (status == Z_BUF_ERROR || z.avail_out != 0) {
      r.code = 5;
      break;
    }
    check(status == Z_OK);
  }
  inflateEnd(&z);
  return r;
}

int notes = 0;

void count_note(const char*, int, const char*, va_list) { ++notes; }

// The name length a sheet header gives, worked out from its four bytes; -1 when it has none.
int64_t header_name_length(const char* data, int length) {
  if (data == nullptr || length < 4) return -1;
  const auto* b = reinterpret_cast<const unsigned char*>(data);
  int64_t n = b[0] + (b[1] << 8) + (b[2] << 16) + (static_cast<int64_t>(b[3]) << 24);
  if (n > 31 && b[0] == 0) n = b[3];
  else if (n > 31 && b[3] == 0) n = b[0];
  return n <= 31 && n + 4 <= length ? n : -1;
}

bool start() {
  MACH_init_module();
  SM_init_module();
  ERROR_set_traceback(false);
  ERROR__set_log_stream(std::fopen("/dev/null", "w"));
  fuzz_support::abort_on_assertions();
  ERROR_set_note_handler(count_note);
  return true;
}

}  // namespace

namespace {

int one_input(const uint8_t* data, size_t size) {
  static const bool started = start();
  check(started);
  if (size > INT32_MAX) return 0;
  const int64_t before = live_blocks();
  char* out = kSentinel;
  int n = -1;
  int code = 0;
  std::string message;
  try {
    n = CGM_DRAWING_uncompress_cgm_data(reinterpret_cast<const char*>(data),
                                        static_cast<int>(size), &out);
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_quiet);
    code = ex.askCode();
    message = ex.askSyslogMessage();
    ex.doDefaultEndAction(ERROR_recover_quiet);
  }
  check(out != kSentinel);

  if (size == 0 || data[0] == 0) {
    check(code == 0 && n == 0 && out == nullptr);
  } else {
    const Inflated want = oracle(data, size);
    check(code == want.code);
    if (code != 0) {
      check(out == nullptr);
      check(message.find("Failed attempt to uncompress data.") != std::string::npos);
    } else if (want.bytes.size() <= CGM_DRAWING_END_TEXT_LENGTH) {
      check(n == 0 && out == nullptr);
    } else {
      const size_t length = want.bytes.size() - CGM_DRAWING_END_TEXT_LENGTH;
      check(n >= 0 && static_cast<size_t>(n) == length && out != nullptr);
      check(SM_length(out) == n + 1);
      check(std::memcmp(out, want.bytes.data(), length) == 0);
    }
  }
  const int have = out != nullptr ? n : 0;
  notes = 0;
  const int name_length = CGM__sheet_name_length(out, have);
  check(name_length == header_name_length(out, have));
  check(notes == (name_length < 0 ? 1 : 0));
  SM_free(out);
  fuzz_support::check_blocks(before);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_support::first_input_twice([&] { return one_input(data, size); });
}
