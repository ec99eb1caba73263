// The kernel's file callbacks reading outside bytes, and GUID texts.
//
// Input: byte 0 chooses the format (bit 0: text) and whether the header is skipped (bit 1
// clear: skipped); bytes 1 to 4 give the read sizes (1 + 4 * byte, in turn); the rest is the
// data of a byte stream that the kernel opens by name with FFOPRD and reads with FFREAD to its
// end. The whole input, to its first NUL, is also a GUID text for string_to_guid.
//
// Checks: the open takes id 1 and skips exactly as far as a plain model of the skipping rule
// says, or ends it with 4; every read gives at most the size asked and writes nothing past it;
// binary reads give back the rest of the data byte for byte, text reads too when the data has
// no carriage return and no NUL; reading ends with 4 and the close leaves no file open. A GUID
// text, of any length, parses exactly when each of its eleven fields starts inside it with a hex
// digit, and each field holds the hex digits at its place; a GUID that is parsed writes out to
// the full 38-character form, which parses to the same GUID.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "zriop/zriop.h"
#include "zriop/zriop_frustrum.h"
#include "zriop/zriop_private.h"
#include "zriop_scratch.h"

namespace {

using fuzz_support::check;

// A line as the skipper reads it: at most 287 characters, through a newline, "\r\n" as "\n"
// in a line of three characters or more; only what comes before a NUL is looked at.
std::string next_line(const std::string& data, size_t* pos) {
  size_t n = 0;
  while (*pos + n < data.size() && n < 287) {
    ++n;
    if (data[*pos + n - 1] == '\n') break;
  }
  std::string line = data.substr(*pos, n);
  *pos += n;
  if (line.size() >= 3 && line.compare(line.size() - 2, 2, "\r\n") == 0)
    line.replace(line.size() - 2, 2, "\n");
  return line.substr(0, line.find('\0'));
}

// Where the data stands after skipping, and the fail code.
size_t model_skip(const std::string& data, int* ifail) {
  const std::string preamble = ZRIOP__header_line(0);
  size_t pos = 0;
  for (bool first = true;; first = false) {
    if (pos == data.size()) {
      *ifail = ZRIOP_KF_end_of_stream;
      return pos;
    }
    const std::string line = next_line(data, &pos);
    *ifail = 0;
    if (line.compare(0, 15, "**END_OF_HEADER") == 0) return pos;
    if (first && line.compare(0, preamble.size(), preamble) != 0) return pos;
  }
}

void check_files(const uint8_t* input, size_t size) {
  if (size < 5) return;
  const bool text = (input[0] & 1) != 0;
  const bool skip = (input[0] & 2) == 0;
  int sizes[4];
  for (int i = 0; i < 4; ++i) sizes[i] = 1 + 4 * input[1 + i];
  const std::string data(reinterpret_cast<const char*>(input + 5), size - 5);

  CSTREAM_memory_buffer_s* buffer = nullptr;
  CSTREAM_s* stream = nullptr;
  check(ZRIOP_create_memory_buffer(&buffer) == 0);
  check(ZRIOP_create_memory_stream(buffer, &stream) == 0);
  check(ZRIOP_stream_control(stream, CSTREAM_control_destroy_on_last_close, 1, nullptr) == 0);
  int n = 0;
  check(ZRIOP_stream_write(stream, static_cast<int>(data.size()), data.data(), &n) == 0);
  check(ZRIOP_stream_seek(stream, 0, 0, &n) == 0);
  ZRIOP__register_kernel_stream(stream);
  char name[ZRIOP_STREAM_NAME_ROOM];
  ZRIOP__kernel_stream_name(stream, name);

  int guise = ZRIOP_GUISE_transmit;
  int format = text ? ZRIOP_FORMAT_text : ZRIOP_FORMAT_binary;
  int namlen = static_cast<int>(std::strlen(name));
  int skiphd = skip ? 1 : 0;
  int strid = 0;
  int ifail = -1;
  FFOPRD(&guise, &format, name, &namlen, &skiphd, &strid, &ifail);
  check(strid == 1);
  size_t pos = 0;
  int expected = 0;
  if (skip) pos = model_skip(data, &expected);
  check(ifail == expected);

  std::string got;
  int status = 0;
  for (size_t k = 0; k <= data.size() + 1 && status == 0; ++k) {
    int nmax = sizes[k % 4];
    // Exactly nmax bytes, so that a write past them is caught.
    std::vector<char> chunk(static_cast<size_t>(nmax));
    int nactual = -1;
    FFREAD(&guise, &strid, &nmax, chunk.data(), &nactual, &status);
    check(nactual >= 0 && nactual <= nmax);
    check(status == 0 || status == ZRIOP_KF_end_of_stream);
    // A text line read up to a NUL gives nothing; every other read gives something.
    check(status != 0 || nactual > 0 || text);
    got.append(chunk.data(), static_cast<size_t>(nactual));
  }
  check(status == ZRIOP_KF_end_of_stream);
  const std::string rest = data.substr(pos);
  if (!text || rest.find_first_of(std::string("\r\0", 2)) == std::string::npos)
    check(got == rest);

  int action = 1;
  FFCLOS(&guise, &strid, &action, &ifail);
  check(ifail == 0);
  check(ZRIOP__count_open_files() == 0);
  check(ZRIOP__ask_depth() == 0);
}

void check_guid(const uint8_t* input, size_t size) {
  const std::string text(reinterpret_cast<const char*>(input),
                         strnlen(reinterpret_cast<const char*>(input), size));
  UUID_t guid{};
  const bool parsed = string_to_guid(text.c_str(), &guid);
  // The text's fields, read as the fixup reads a short text: each starts at its fixed place and
  // takes the hex digits there, up to its width. The text parses exactly when every field starts
  // inside it with a hex digit, whatever its length.
  static const size_t kPosition[11] = {1, 10, 15, 20, 22, 25, 27, 29, 31, 33, 35};
  static const size_t kWidth[11] = {8, 4, 4, 2, 2, 2, 2, 2, 2, 2, 2};
  unsigned field[11] = {};
  bool every_field = true;
  for (int i = 0; i < 11 && every_field; ++i) {
    size_t n = 0;
    for (; n < kWidth[i] && kPosition[i] + n < text.size(); ++n) {
      const char c = text[kPosition[i] + n];
      if (!std::isxdigit(static_cast<unsigned char>(c))) break;
      const char digit[2] = {c, 0};
      field[i] = field[i] * 16 + static_cast<unsigned>(std::strtoul(digit, nullptr, 16));
    }
    every_field = n > 0;
  }
  check(parsed == every_field);
  if (!parsed) return;
  check(guid.Data1 == field[0] && guid.Data2 == field[1] && guid.Data3 == field[2]);
  for (int i = 0; i < 8; ++i) check(guid.Data4[i] == field[3 + i]);
  char written[ZRIOP_GUID_TEXT_ROOM];
  guid_to_string(&guid, written);
  check(std::strlen(written) == 38);
  UUID_t again{};
  check(string_to_guid(written, &again));
  check(std::memcmp(&guid, &again, sizeof guid) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = [] {
    check(ZRIOP_init_module() == 0);
    zriop_scratch::remove_log_at_exit();
    return true;
  }();
  (void)started;
  check_files(data, size);
  check_guid(data, size);
  return 0;
}
