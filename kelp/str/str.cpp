#include "kelp/str/str.h"

#include <array>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

namespace {

// The "C" locale's tables, so that the module gives sensible answers even before its start.
constexpr std::array<unsigned char, 256> c_locale_table(bool upper) {
  std::array<unsigned char, 256> t{};
  for (int b = 0; b < 256; ++b) {
    int v = b;
    if (upper && b >= 'a' && b <= 'z') v = b - 'a' + 'A';
    if (!upper && b >= 'A' && b <= 'Z') v = b - 'A' + 'a';
    t[b] = static_cast<unsigned char>(v);
  }
  return t;
}

std::array<unsigned char, 256> lower_table = c_locale_table(false);
std::array<unsigned char, 256> upper_table = c_locale_table(true);
bool c99 = true;

inline unsigned char up(char c) { return upper_table[static_cast<unsigned char>(c)]; }
inline int as_signed(unsigned char c) { return static_cast<signed char>(c); }

constexpr char leaf_prefix[] = "%UL=";
constexpr size_t leaf_prefix_length = sizeof leaf_prefix - 1;

bool is_leaf_form(const char* s) {
  return s != nullptr && std::strncmp(s, leaf_prefix, leaf_prefix_length) == 0;
}

// NULL sorts first; gives true with the answer in *result when either is NULL.
bool compare_nulls(const char* a, const char* b, int* result) {
  if (a != nullptr && b != nullptr) return false;
  *result = (a == nullptr ? 0 : 1) - (b == nullptr ? 0 : 1);
  return true;
}

// glibc's vsnprintf already returns the full needed length, so the scratch-file fallback that
// older C libraries needed is never taken here.
int format_bounded(char* buffer, size_t size, const char* format, va_list args) {
  if (format == nullptr) {
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
    return 0;
  }
  if (buffer == nullptr || size == 0) {
    char scratch[1024];
    return std::vsnprintf(scratch, sizeof scratch, format, args);
  }
  const int needed = std::vsnprintf(buffer, size, format, args);
  if (needed < 0) {
    // What a failed conversion leaves in the buffer is unspecified; never hand back an
    // unterminated string.
    buffer[size - 1] = '\0';
  }
  return needed;
}

// Kept apart from the formatting so that the argument list is closed before the report,
// which raises an internal error unless an assertion handler takes it.
void report_truncation(const char* buffer, size_t size, int needed) {
  if (buffer == nullptr || size == 0 || needed < 0 || MACH__checking_level < 1) return;
  if (static_cast<size_t>(needed) < size) return;
  const int provided = size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
  const int required = needed == INT_MAX ? INT_MAX : needed + 1;
  ERROR_assertion_failed(
      ERROR_line,
      "Formatted string is truncated: %d byte buffer provided, %d byte buffer required\n", provided,
      required);
}

int probe_format(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int probe_format(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

// One unit of a wildcard pattern. Patterns are read from their start, so an escape always
// belongs to the unit it begins and never to the one before.
enum class Unit { end, any_sequence, any_one, literal, dangling_escape };

struct PatternUnit {
  Unit kind;
  char c;
  int length;
};

PatternUnit unit_at(const char* p, char escape, char any_sequence, char any_one) {
  if (*p == '\0') return {Unit::end, 0, 0};
  if (*p == any_sequence) return {Unit::any_sequence, 0, 1};
  if (*p == any_one) return {Unit::any_one, 0, 1};
  if (escape != '\0' && *p == escape) {
    if (p[1] == '\0') return {Unit::dangling_escape, 0, 1};
    return {Unit::literal, p[1], 2};
  }
  return {Unit::literal, *p, 1};
}

// Matching that goes back only to the last any_sequence: once a later any_sequence has
// matched, whatever an earlier one took can be left as it is, so the results equal those of
// trying every split recursively without its exponential cost.
bool match_wildcard(char escape, char any_sequence, char any_one, const char* pattern,
                    const char* string, bool fold) {
  if (pattern == nullptr || string == nullptr) return false;
  const char* p = pattern;
  const char* s = string;
  const char* retry_p = nullptr;
  const char* retry_s = nullptr;
  while (*s != '\0') {
    const PatternUnit u = unit_at(p, escape, any_sequence, any_one);
    if (u.kind == Unit::any_sequence) {
      p += u.length;
      if (*p == '\0') return true;
      retry_p = p;
      retry_s = s;
      continue;
    }
    const bool same = u.kind == Unit::any_one ||
                      (u.kind == Unit::literal && (fold ? up(u.c) == up(*s) : u.c == *s));
    if (same) {
      p += u.length;
      ++s;
      continue;
    }
    if (retry_p == nullptr) return false;
    p = retry_p;
    s = ++retry_s;
  }
  while (*p != '\0' && *p == any_sequence) ++p;
  return *p == '\0';
}

bool is_white(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The bounds of s without leading and trailing white space.
void trim(const char* s, const char** begin, size_t* length) {
  const char* b = s;
  while (*b != '\0' && is_white(*b)) ++b;
  const char* e = b + std::strlen(b);
  while (e > b && is_white(e[-1])) --e;
  *begin = b;
  *length = static_cast<size_t>(e - b);
}

constexpr unsigned golden = 0x9E3779B7u;

}  // namespace

extern "C" {

const char STR_hex_digits[17] = "0123456789abcdef";
const unsigned char STR_hex_digit_values[256] = {
    0, 0,  0,  0,  0,  0,  0,  0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x00
    0, 0,  0,  0,  0,  0,  0,  0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x10
    0, 0,  0,  0,  0,  0,  0,  0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x20
    0, 1,  2,  3,  4,  5,  6,  7, 8, 9, 0, 0, 0, 0, 0, 0,  // 0x30
    0, 0,  0,  0,  0,  0,  0,  0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x40
    0, 0,  0,  0,  0,  0,  0,  0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x50
    0, 10, 11, 12, 13, 14, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x60
    0, 0,  0,  0,  0,  0,  0,  0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x70
    0, 0,  0,  0,  0,  0,  0,  0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x80
    0, 0,  0,  0,  0,  0,  0,  0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x90
    0, 0,  0,  0,  0,  0,  0,  0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xA0
    0, 0,  0,  0,  0,  0,  0,  0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xB0
    0, 0,  0,  0,  0,  0,  0,  0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xC0
    0, 0,  0,  0,  0,  0,  0,  0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xD0
    0, 0,  0,  0,  0,  0,  0,  0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xE0
    0, 0,  0,  0,  0,  0,  0,  0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xF0
};

void STR_init_module(void) {
  for (int b = 0; b < 256; ++b) {
    lower_table[b] = static_cast<unsigned char>(std::tolower(b));
    upper_table[b] = static_cast<unsigned char>(std::toupper(b));
  }
  // Older C libraries answer -1, or the size, for a cut output instead of the full length.
  static constexpr char probe[] = "Ite Ursi!";
  char buffer[5];
  static_assert(sizeof probe - 1 > sizeof buffer, "the probe must not fit");
  c99 = probe_format(buffer, sizeof buffer, "%s", probe) == static_cast<int>(sizeof probe - 1);
}

bool STR__ask_c99(void) { return c99; }

int STR_compare_i(const char* a, const char* b) {
  int result;
  if (compare_nulls(a, b, &result)) return result;
  for (; *b != '\0'; ++a, ++b) {
    const unsigned char ua = up(*a);
    const unsigned char ub = up(*b);
    if (ua != ub) return as_signed(ua) - as_signed(ub);
  }
  return as_signed(static_cast<unsigned char>(*a));
}

int STR_ncompare_i(const char* a, const char* b, int n) {
  if (n < 1) return 0;
  int result;
  if (compare_nulls(a, b, &result)) return result;
  for (int i = 0; i < n; ++i) {
    if (a[i] == '\0' && b[i] == '\0') return 0;
    if (a[i] == '\0') return -static_cast<int>(up(b[i]));
    if (b[i] == '\0') return up(a[i]);
    const unsigned char ua = up(a[i]);
    const unsigned char ub = up(b[i]);
    if (ua != ub) return as_signed(ua) - as_signed(ub);
  }
  return 0;
}

int STR_compare_leaf_i(const char* a, const char* b) {
  if (is_leaf_form(a) && is_leaf_form(b)) {
    const int c = std::strcmp(a, b);  // glibc compares as unsigned bytes
    return (c > 0) - (c < 0);
  }
  return STR_compare_i(a, b);
}

int STR_ncompare_leaf_i(const char* a, const char* b, int n) {
  if (n > static_cast<int>(leaf_prefix_length) && is_leaf_form(a) && is_leaf_form(b))
    return std::strncmp(a, b, static_cast<size_t>(n));
  return STR_ncompare_i(a, b, n);
}

bool STR_compare_wildcard(char escape, char any_sequence, char any_one, const char* pattern,
                          const char* string) {
  return match_wildcard(escape, any_sequence, any_one, pattern, string, false);
}

bool STR_compare_wildcard_i(char escape, char any_sequence, char any_one, const char* pattern,
                            const char* string) {
  return match_wildcard(escape, any_sequence, any_one, pattern, string, true);
}

int STR_tolower(int c) { return lower_table[static_cast<unsigned char>(c)]; }

int STR_toupper(int c) { return upper_table[static_cast<unsigned char>(c)]; }

void STR_copy_lc(char* dest, const char* src) {
  do {
    *dest++ = static_cast<char>(lower_table[static_cast<unsigned char>(*src)]);
  } while (*src++ != '\0');
}

void STR_copy_uc(char* dest, const char* src) {
  do {
    *dest++ = static_cast<char>(upper_table[static_cast<unsigned char>(*src)]);
  } while (*src++ != '\0');
}

char* STR_find_last_occurrence(const char* string, const char* sub) {
  if (string == nullptr || sub == nullptr) return nullptr;
  // An empty sub occurs at every place; searching on from one past each hit would walk off
  // the end, so answer the last place, the terminator.
  if (*sub == '\0') return const_cast<char*>(string + std::strlen(string));
  const char* last = nullptr;
  for (const char* hit = std::strstr(string, sub); hit != nullptr; hit = std::strstr(hit + 1, sub))
    last = hit;
  return const_cast<char*>(last);
}

char* STR_token_r(char* string, const char* delimiters, char** save) {
  if (save == nullptr) return nullptr;
  char* start = string != nullptr ? string : *save;
  if (start == nullptr) return nullptr;
  char* cut = delimiters != nullptr ? std::strpbrk(start, delimiters) : nullptr;
  if (cut != nullptr) {
    *cut = '\0';
    *save = cut + 1;
  } else {
    *save = nullptr;
  }
  return start;
}

char* STR_strip_ending_whitespace(const char* s) {
  if (s == nullptr) return nullptr;
  const char* begin;
  size_t length;
  trim(s, &begin, &length);
  if (length == 0) return nullptr;
  return SM_string_ncopy(begin, static_cast<int>(length));
}

bool STR_is_all_digits(const char* s, char** out) {
  if (out != nullptr) *out = nullptr;
  if (s == nullptr) return false;
  const char* begin;
  size_t length;
  trim(s, &begin, &length);
  if (length == 0) return false;
  for (size_t i = 0; i < length; ++i)
    if (!std::isdigit(static_cast<unsigned char>(begin[i]))) return false;
  if (out != nullptr) *out = SM_string_ncopy(begin, static_cast<int>(length));
  return true;
}

bool STR_is_ascii(const char* s) {
  if (s == nullptr) return false;
  for (; *s != '\0'; ++s)
    if (static_cast<unsigned char>(*s) >= 128) return false;
  return true;
}

int STR_snprintf(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int needed = format_bounded(buffer, size, format, args);
  va_end(args);
  report_truncation(buffer, size, needed);
  return needed;
}

int STR_vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
  const int needed = format_bounded(buffer, size, format, args);
  report_truncation(buffer, size, needed);
  return needed;
}

int STR__vsnprintf_quiet(char* buffer, size_t size, const char* format, va_list args) {
  return format_bounded(buffer, size, format, args);
}

unsigned OM_hash_string(const char* s) {
  unsigned h = 0;
  if (s == nullptr) return h;
  for (; *s != '\0'; ++s)
    h = h * 27u + static_cast<unsigned>(as_signed(static_cast<unsigned char>(*s)));
  return h;
}

unsigned OM_hash_string_i(const char* s) {
  unsigned h = 0;
  if (s == nullptr) return h;
  for (; *s != '\0'; ++s) h = h * 27u + lower_table[static_cast<unsigned char>(*s)];
  return h;
}

unsigned OM_hash_string_n(const char* s, int n) {
  unsigned h = 0;
  if (s == nullptr) return h;
  for (int i = 0; i < n && s[i] != '\0'; ++i)
    h = h * 27u + static_cast<unsigned>(as_signed(static_cast<unsigned char>(s[i])));
  return h;
}

unsigned OM_hash_string_leaf_i(const char* s) {
  return is_leaf_form(s) ? OM_hash_string(s) : OM_hash_string_i(s);
}

unsigned OM_hash_int(int v) { return static_cast<unsigned>(v) * golden; }

unsigned OM_hash_double(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return (static_cast<unsigned>(bits >> 32) ^ static_cast<unsigned>(bits)) * golden;
}

unsigned OM_hash_identity(const void* object) { return MACH_hash_address_unbounded(object); }

}  // extern "C"
