// File URIs and line reading of the part reader's interface over outside bytes.
//
// Input: the whole input, up to its first NUL, is a URI for ZRIOP_uri_to_local_file; a file name
// that comes back goes through ZRIOP_local_file_to_uri and back again. The same input is also
// the bytes of a memory stream read with ZRIOP_stream_get_line, max taken from its first byte
// and the stream's bytes from the rest.
//
// Checks: a URI converts or gives 1, with a name "/..." no longer than the URI; a name's URI
// holds only the safe characters, '/' and lower-case escapes, and converts back to exactly the
// name's expanded form. A line fits max - 1 bytes, is always terminated, and the lines give
// back the stream's bytes but for a carriage return dropped before a newline; the last call
// says end of stream. No call leaves the call depth raised.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "kelp/cfi/cfi.h"
#include "kelp/sm/sm.h"
#include "zriop/zriop.h"
#include "zriop/zriop_private.h"
#include "zriop_scratch.h"

namespace {

using fuzz_support::check;

bool uri_text_ok(const char* uri) {
  if (std::strncmp(uri, "file:///", 8) != 0) return false;
  for (const char* p = uri + 7; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '%') {
      for (int k = 1; k <= 2; ++k) {
        const char h = p[k];
        if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f'))) return false;
      }
      p += 2;
    } else if (!std::isalnum(c) && std::strchr("$-_.+!*'(),?:@&=/", c) == nullptr) {
      return false;
    }
  }
  return true;
}

void check_uri(const std::string& uri) {
  char* file = reinterpret_cast<char*>(1);
  const int status = ZRIOP_uri_to_local_file(uri.c_str(), &file);
  check(ZRIOP__ask_depth() == 0);
  check(status == 0 || status == 1);
  if (status != 0) {
    check(file == nullptr);
    return;
  }
  check(file != nullptr && file[0] == '/');
  check(std::strlen(file) <= uri.size());
  char* back = nullptr;
  const int encoded = ZRIOP_local_file_to_uri(file, &back);
  // A name the file interface cannot expand (too long, say) gives its own code.
  if (encoded != 0) {
    ZRIOP_free(file);
    check(back == nullptr && fuzz_support::documented(encoded, {1020000}));
    return;
  }
  check(uri_text_ok(back));
  // The URI stands for exactly the expanded name. (The expansion itself need not be stable:
  // "/a/ //" expands to "/a/ ", which expands again to "/a".)
  char* expanded = nullptr;
  check(CFI_expand_filename(file, 0, &expanded) == 0);
  char* again = nullptr;
  check(ZRIOP_uri_to_local_file(back, &again) == 0);
  check(std::strcmp(expanded, again) == 0);
  SM_free(expanded);
  ZRIOP_free(file);
  ZRIOP_free(back);
  ZRIOP_free(again);
}

void check_lines(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const int max = data[0];
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  CSTREAM_memory_buffer_s* buffer = nullptr;
  CSTREAM_s* stream = nullptr;
  check(ZRIOP_create_memory_buffer(&buffer) == 0);
  check(ZRIOP_create_memory_stream(buffer, &stream) == 0);
  check(ZRIOP_stream_control(stream, CSTREAM_control_destroy_on_last_close, 1, nullptr) == 0);
  int n = 0;
  check(ZRIOP_stream_write(stream, static_cast<int>(bytes.size()), bytes.data(), &n) == 0);
  check(ZRIOP_stream_seek(stream, 0, 0, &n) == 0);
  // Exactly max bytes, so that a write past them is caught.
  std::vector<char> line(static_cast<size_t>(max > 0 ? max : 1), '#');
  if (max < 2) {
    check(ZRIOP_stream_get_line(stream, max, line.data()) == ZRIOP_err_bad_argument);
    check(max == 0 || line[0] == '\0');
  } else {
    const bool text = bytes.find('\0') == std::string::npos;
    size_t at = 0;
    int status = 0;
    for (size_t calls = 0; calls <= bytes.size() + 1; ++calls) {
      status = ZRIOP_stream_get_line(stream, max, line.data());
      check(ZRIOP__ask_depth() == 0);
      check(std::memchr(line.data(), '\0', line.size()) != nullptr);
      if (status != 0) break;
      const size_t length = std::strlen(line.data());
      check(length <= static_cast<size_t>(max - 1));
      if (!text) continue;
      check(length > 0);
      const std::string got(line.data(), length);
      if (bytes.compare(at, length, got) == 0) {
        at += length;
      } else {
        // The one change a line may carry: "\r\n" read as "\n" in a line of three bytes or more.
        check(length >= 2 && got.back() == '\n' &&
              bytes.compare(at, length + 1, got.substr(0, length - 1) + "\r\n") == 0);
        at += length + 1;
      }
    }
    check(status == ZRIOP_err_end_of_stream);
    if (text) check(at == bytes.size());
  }
  check(ZRIOP_stream_close(stream) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = [] {
    check(ZRIOP_init_module() == 0);
    zriop_scratch::remove_log_at_exit();
    return true;
  }();
  (void)started;
  const char* text = reinterpret_cast<const char*>(data);
  check_uri(std::string(text, strnlen(text, size)));
  check_lines(data, size);
  return 0;
}
