// The saved kernel version read from the first bytes of a body partition.
//
// Input: a kernel partition's logical bytes (text header, then the kernel's data), of which the
// reader sees at most its window. The whole input, to its first NUL, is also a schema key.
//
// Checks: the reader gives 0, -1 or 400002 and reads nothing outside a copy of exactly the
// bytes it is given; a version it reads has major and minor 0 to 99 and build 0 to 999, and is
// what the key decoder makes of the key behind the header. A key the decoder reads has six or
// seven digits between its first two '_', and those digits give its fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "zriop/zriop.h"
#include "zriop/zriop_bodystream.h"

namespace {

using fuzz_support::check;

bool in_range(const QB_SESSION_kernel_version_t& v) {
  return v.major >= 0 && v.major <= 99 && v.minor >= 0 && v.minor <= 99 && v.build >= 0 &&
         v.build <= 999;
}

void check_key(const std::string& key) {
  QB_SESSION_kernel_version_t v{-1, -1, -1};
  const int status = decode_version(key.c_str(), &v);
  check(status == 0 || status == -1);
  const size_t first = key.find('_');
  const size_t second = first == std::string::npos ? first : key.find('_', first + 1);
  const std::string digits =
      second == std::string::npos ? std::string() : key.substr(first + 1, second - first - 1);
  const bool digits_only = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
  const bool readable = digits_only && (digits.size() == 6 || digits.size() == 7);
  check((status == 0) == readable);
  if (status != 0) return;
  check(in_range(v));
  const size_t m = digits.size() - 5;
  check(v.major == std::atoi(digits.substr(0, m).c_str()));
  check(v.minor == std::atoi(digits.substr(m, 2).c_str()));
  check(v.build == std::atoi(digits.substr(m + 2, 3).c_str()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t seen = size < ZRIOP_SAVED_VERSION_WINDOW ? size : ZRIOP_SAVED_VERSION_WINDOW;
  // A heap copy of exactly the bytes given, so that a read past them is the sanitizer's to see.
  std::vector<uint8_t> copy(data, data + seen);
  QB_SESSION_kernel_version_t v{-1, -1, -1};
  const int status = ZRIOP__saved_version_of(copy.data(), copy.size(), &v);
  check(status == 0 || status == -1 || status == ZRIOP_err_kernel_version_unreadable);
  if (status == 0) check(in_range(v));

  const std::string text(reinterpret_cast<const char*>(data), size);
  check_key(text.substr(0, text.find('\0')));
  return 0;
}
