// Arbitrary 4- and 8-byte values through every pair of the 20 machine rows, and through a
// record of arbitrary codes, as a reader of a foreign file would convert them.
//
// Input: bytes 0-7 are the value (missing bytes are 0); bytes 8-11, when present, are the
// byte order, float, double and character codes of an extra representation (as signed
// bytes), converted from and to every row. All of the input also goes through the character
// and string forms.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"

#include "fuzz_support.h"

namespace {

using fuzz_support::check;

bool all_zero(const unsigned char* p, int n) {
  for (int i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

bool same(const MACH_representation_s& a, const MACH_representation_s& b) {
  return a.byte_order == b.byte_order && a.float_representation == b.float_representation &&
         a.double_representation == b.double_representation && a.character_set == b.character_set;
}

// The input's text, and room for its two converted forms made once per input (to the byte, so
// that the sanitizer sees a conversion that runs past them) rather than once per pair.
struct Texts {
  explicit Texts(std::vector<unsigned char> bytes)
      : text(std::move(bytes)), chars(text.size()), string(text.size() + 1) {}
  const std::vector<unsigned char> text;
  std::vector<unsigned char> chars;
  std::vector<unsigned char> string;  // the text and a NUL
};

void convert_pair(const MACH_representation_s& source, const MACH_representation_s& target,
                  const unsigned char value[8], Texts& texts) {
  const bool needed = MACH_set_conversion(&source, &target);
  check(needed == !same(source, target));

  unsigned char d[8], f[4], i64[8], i32[4], i16[2];
  std::memcpy(d, value, 8);
  std::memcpy(f, value, 4);
  std::memcpy(i64, value, 8);
  std::memcpy(i32, value, 4);
  std::memcpy(i16, value, 2);
  MACH_convert_double(d);
  MACH_convert_float(f);
  MACH_convert_int64(i64);
  MACH_convert_int(i32);
  MACH_convert_short(i16);
  if (!needed) {
    check(std::memcmp(d, value, 8) == 0 && std::memcmp(f, value, 4) == 0);
    check(std::memcmp(i64, value, 8) == 0);
  }

  unsigned char many[24];
  for (int k = 0; k < 3; ++k) std::memcpy(many + 8 * k, value, 8);
  MACH_convert_doubles(3, many);
  for (int k = 0; k < 3; ++k) check(std::memcmp(many + 8 * k, d, 8) == 0);
  for (int k = 0; k < 3; ++k) std::memcpy(many + 4 * k, value, 4);
  MACH_convert_floats(3, many);
  for (int k = 0; k < 3; ++k) check(std::memcmp(many + 4 * k, f, 4) == 0);

  const std::vector<unsigned char>& text = texts.text;
  std::vector<unsigned char>& chars = texts.chars;
  std::vector<unsigned char>& string = texts.string;
  std::copy(text.begin(), text.end(), chars.begin());
  std::copy(text.begin(), text.end(), string.begin());
  string.back() = 0;
  MACH_convert_chars(static_cast<int>(chars.size()), chars.data());
  MACH_convert_string(string.data());
  // The string form stops at the first NUL and keeps it.
  const size_t end = static_cast<size_t>(std::find(text.begin(), text.end(), 0) - text.begin());
  for (size_t k = 0; k < text.size(); ++k) {
    check(string[k] == (k < end ? chars[k] : text[k]));
  }

  // Converting a real back gives the value again or 0; with IEEE and VAX on one side and
  // IEEE or IBM doubles on the other, nothing of an IEEE double is lost on the way.
  MACH_set_conversion(&target, &source);
  unsigned char back[8];
  std::memcpy(back, d, 8);
  MACH_convert_double(back);
  if (source.double_representation == MACH_real_ieee && source.byte_order == MACH_little_endian &&
      (target.double_representation == MACH_real_vax ||
       target.double_representation == MACH_real_ibm || target.double_representation == 0)) {
    check(all_zero(d, 8) || std::memcmp(back, value, 8) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = [] {
    fuzz_support::name_time_zone();
    FILE* f = fuzz_support::discarding_log();
    ERROR__set_log_stream(f);
    return f;
  }();
  (void)sink;
  MACH_init_module();
  MACH_representation_s saved_source, saved_target;
  MACH_get_conversion(&saved_source, &saved_target);

  unsigned char value[8] = {};
  if (size > 0) std::memcpy(value, data, size < 8 ? size : 8);
  Texts text(std::vector<unsigned char>(data, data + (size < 256 ? size : 256)));

  for (int s = 0; s < MACH_machine_count; ++s) {
    for (int t = 0; t < MACH_machine_count; ++t) {
      convert_pair(*MACH_ask_machine_representation(s), *MACH_ask_machine_representation(t), value,
                   text);
    }
  }
  if (size >= 12) {
    const MACH_representation_s odd = {static_cast<int8_t>(data[8]), static_cast<int8_t>(data[9]),
                                       static_cast<int8_t>(data[10]),
                                       static_cast<int8_t>(data[11])};
    for (int r = 0; r < MACH_machine_count; ++r) {
      convert_pair(odd, *MACH_ask_machine_representation(r), value, text);
      convert_pair(*MACH_ask_machine_representation(r), odd, value, text);
    }
    convert_pair(odd, odd, value, text);
  }
  MACH_set_conversion(&saved_source, &saved_target);
  return 0;
}
