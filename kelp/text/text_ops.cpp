// Operations on texts: measuring, moving, cutting, searching, comparing, case, numbers, lines
// and formatting with %T.

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "kelp/str/str.h"
#include "kelp/text/text_private.h"

namespace {

// A TEXT_s pointer is the address of the text's first UTF-8 byte, so a cast is the whole
// conversion. The header pad sits at index -1, which is what the backward walks below look at.
const char* chars(const TEXT_s* t) { return reinterpret_cast<const char*>(t); }
char* chars(TEXT_s* t) { return reinterpret_cast<char*>(t); }
TEXT_s* as_text(const char* p) { return reinterpret_cast<TEXT_s*>(const_cast<char*>(p)); }

// Continuation bytes have the form 10xxxxxx, and the mask keeps the top two bits. In "é", stored
// as C3 A9, C3 gives C0 and starts a character, while A9 gives 80 and continues it.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
// Values 9 to 13 are tab, line feed, vertical tab, form feed and carriage return. The test ignores
// the locale, and bytes of 128 and up never match, so trimming cannot cut into a multi-byte
// character.
bool is_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }
// Header pads: an owned text (0xFE) or an object-manager string (0xFC); UTF-8 never holds
// 0xFC to 0xFE, so any of them marks a text's start.
bool is_start_pad(unsigned char c) { return c >= 0xFC && c <= 0xFE; }

// At level 0 this returns even for a null pointer, so a caller still needs its own fallback result
// behind the call. Passing a literal nullptr makes it a plain raise at level 1 and up.
void need(const void* p, const char* message) {
  if (p == nullptr && MACH__checking_level >= 1)
    ERROR_raise(ERROR_line, TEXT_err_null_pointer, "%s", message);
}

// A pointer into t is being handed out: its trailing pad says so, so that the pointer (which
// has no header pad) still validates.
void mark_pointed_into(const char* text) {
  // The pad lies one byte behind the NUL: for "abc" the NUL is at 3 and the pad at 4. A pointer
  // into the middle of the text works too, because it runs to the same NUL.
  auto* pad = reinterpret_cast<unsigned char*>(const_cast<char*>(text)) + std::strlen(text) + 1;
  // Only an owned pad is changed, so marking twice does nothing more and other pad values survive.
  if (*pad == TEXT__PAD_OWNED) *pad = TEXT__PAD_POINTED_INTO;
}
void mark_at_level2(const char* text) {
  if (MACH__checking_level >= 2) mark_pointed_into(text);
}

// Counting the bytes that start a character gives the number of characters without decoding: "aé"
// has three bytes, 61 C3 A9, and counts 2.
int count_chars(const char* s) {
  int n = 0;
  for (; *s != '\0'; ++s)
    if (!is_continuation(static_cast<unsigned char>(*s))) ++n;
  return n;
}

// Byte offset of character index n of s (the end when s has fewer).
size_t offset_of_char(const char* s, int n) {
  size_t i = 0;
  int seen = 0;
  while (s[i] != '\0') {
    if (!is_continuation(static_cast<unsigned char>(s[i]))) {
      // The test runs only on a byte that starts a character, so the result never splits one while
      // index n exists. For "aéb" and n = 2 the starts are at 0, 1 and 3, and 3 is returned. A
      // negative n matches nothing and gives the end.
      if (seen == n) return i;
      ++seen;
    }
    ++i;
  }
  return i;
}

// The converter gets a bare pointer without a length, so the codes must end in 0. One is added
// only when the list does not already end in it, and the work is done on a copy so the caller's
// list stays as it was.
TEXT_s* encode(const std::vector<unsigned>& codes) {
  std::vector<unsigned> z(codes);
  if (z.empty() || z.back() != 0) z.push_back(0);
  TEXT_s* t = nullptr;
  TEXT_cs_unicode_to_utf8(z.data(), &t);
  return t;
}

// There is one entry per character, so a position in this list is a character index in t.
// TEXT_find_string_i relies on that when it turns a hit back into a byte offset.
std::vector<unsigned> upper_runes(const TEXT_s* t) {
  std::vector<unsigned> r = TEXT__runes(t);
  for (unsigned& c : r) c = TEXT__to_upper_code(c);
  return r;
}

// Converted to the session code set; an incomplete conversion is logged.
std::string to_session(TEXT_s* t) {
  int status = 0;
  char* s = TEXT_cs_convert_to_codeset(t, -1, TEXT__session_codeset, &status);
  if (status != 0) ERROR_lprintf("Warning: The TEXT_p_t could not be translated completely\n");
  // The converted bytes are copied so that the storage manager's block can be freed here and
  // callers hold only a std::string. A null result becomes an empty string.
  std::string out = s != nullptr ? s : "";
  SM_free(s);
  return out;
}

// strcmp and strcoll promise only the sign of their result; this makes it exactly -1, 0 or 1.
int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// A text made for the operation's own use, freed however the operation ends.
class Scratch {
 public:
  explicit Scratch(TEXT_s* t = nullptr) : t_(t) {}
  // Two owners of one text would free it twice, so copying is ruled out.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { TEXT_free(t_); }
  TEXT_s* get() const { return t_; }

 private:
  TEXT_s* t_;
};

// Returns true when a null pointer settles the comparison: two nulls are equal, one null is not.
// On false, result is left unset and both pointers can be read, so callers look at result only
// after true.
bool null_pair(const void* a, const void* b, bool* result) {
  if (a == nullptr || b == nullptr) {
    *result = a == b;
    return true;
  }
  return false;
}

// Breaks text into lines of at most width characters, appended to lines.
void wrap_lines(int width, const char* text, TEXT_lines_s* lines);

// The capacity counts pointers and must include the slot for the closing null that wrap_lines
// writes behind the last line.
void lines_reserve(TEXT_lines_s* lines, int capacity) {
  // A refused resize keeps the list as it was.
  lines->lines = static_cast<TEXT_s**>(
      TEXT__mm_need(SM_realloc_persistent(lines->lines, size_t(capacity) * sizeof(TEXT_s*))));
}

}  // namespace

extern "C" {

/* Measuring */

int TEXT_strlen(TEXT_s* t) {
  TEXT__trace_op("TEXT_strlen called validating the TEXT_p_t:\n", t);
  // The length is in bytes, not characters: "é" gives 2. A null text gives 0.
  return t == nullptr ? 0 : int(std::strlen(chars(t)));
}

int TEXT_count_characters(TEXT_s* t) {
  if (t == nullptr) {
    need(t, "The TEXT_p_t is NULL");
    return 0;
  }
  TEXT__trace_op("TEXT_count_characters called validating the TEXT_p_t:\n", t);
  int count = 0;
  // Validation and counting are one walk. At level 1 and up an invalid text raises; at level 0 the
  // problem is logged and the characters counted up to it are returned.
  if (!TEXT__validate_and_count(t, &count)) {
    if (MACH__checking_level >= 1) ERROR_raise(ERROR_line, TEXT_err_invalid_structure, "%s", "");
    ERROR_lprintf("TEXT_count_characters found invalid input after counting %d characters \n",
                  count);
  }
  return count;
}

int TEXT_count_substrings(TEXT_s* t, TEXT_s* sub) {
  TEXT__trace_op2("TEXT_count_substrings called validating the TEXT_p_t:\n", t, sub);
  if (t == nullptr || sub == nullptr) {
    need(nullptr, "A TEXT_p_t is NULL");
    return 0;
  }
  const size_t n = std::strlen(chars(sub));
  // strstr finds an empty string at once, and a step of 0 bytes would never move on, so the loop
  // below would not end.
  if (n == 0) return 0;
  int count = 0;
  // The search resumes behind the whole hit, so overlapping hits are not counted: "aa" occurs
  // twice in "aaaa", not three times.
  for (const char* p = std::strstr(chars(t), chars(sub)); p != nullptr;
       p = std::strstr(p + n, chars(sub)))
    ++count;
  return count;
}

bool TEXT_is_null_text(TEXT_s* t) {
  TEXT__trace_op("TEXT_is_null_text called validating the TEXT_p_t:\n", t);
  return t == nullptr || chars(t)[0] == '\0';
}

bool TEXT_is_ascii(TEXT_s* t, int* first) {
  TEXT__trace_op("TEXT_is_ascii called validating the TEXT_p_t:\n", t);
  if (first != nullptr) *first = 0;
  if (t == nullptr) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(chars(t));
  // first reports the leading byte on its own, whatever the rest of the text holds: "aé" sets it
  // to 97 although the function returns false. It stays 0 for a null or empty text and for one
  // that starts with a multi-byte character.
  if (first != nullptr && p[0] < 128) *first = p[0];
  for (; *p != 0; ++p)
    if (*p >= 128) return false;
  return true;
}

unsigned TEXT_to_rune(TEXT_s* t) {
  if (t == nullptr) return 0;
  if (MACH__checking_level >= 2) TEXT__trace_op("TEXT_to_rune called:\n", t);
  return TEXT__read_rune(chars(t), nullptr);
}

/* Moving */

TEXT_s* TEXT_skip_characters(TEXT_s* t, int n) {
  if (t == nullptr) return nullptr;
  if (MACH__checking_level >= 2) TEXT__trace_op("TEXT_skip_characters called:\n", t);
  const char* p = chars(t);
  if (n > 0) {
    // Going forward, a count beyond the text stops at its NUL without an error. Only the backward
    // walk reports running out of text.
    p += offset_of_char(p, n);
  } else if (n < 0) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    for (int i = 0; i < -n; ++i) {
      // Going back there is no index to compare with, so the start of the text is recognised by
      // the header pad in the byte before it. At level 1 and up this raises; at level 0 the walk
      // stops on the first character.
      if (is_start_pad(u[-1])) {
        if (MACH__checking_level >= 1)
          ERROR_raise(ERROR_line, TEXT_err_past_end,
                      "Tried to skip beyond the beginning of the text\n");
        break;
      }
      // One step back lands on the last byte of the previous character, and the loop behind it
      // goes on to its first byte. From the end of "aé", at offset 3, it goes to A9 at 2 and then
      // to C3 at 1.
      --u;
      while (is_continuation(*u) && !is_start_pad(u[-1])) --u;
    }
    p = reinterpret_cast<const char*>(u);
  }
  // With n = 0 the caller gets back the pointer it passed in, so no new pointer into the text has
  // been made and the pad can stay.
  if (n != 0) mark_at_level2(p);
  return as_text(p);
}

TEXT_s* TEXT_skip_bytes(TEXT_s* t, int n) {
  TEXT__trace_op("TEXT_skip_bytes called validating the TEXT_p_t:\n", t);
  if (t == nullptr) return nullptr;
  const char* p = chars(t);
  const auto length = long(std::strlen(p));
  // Unlike the other searches and moves, this marks the pad at every checking level, and before
  // the count is looked at, so even a skip of 0 bytes changes it.
  mark_pointed_into(p);
  if (n > 0) {
    // A skip of exactly the text's length is accepted and yields a pointer to the NUL. At level 0
    // a longer one is cut down to that same position.
    if (n > length) {
      if (MACH__checking_level >= 1)
        ERROR_raise(ERROR_line, TEXT_err_invalid_operation,
                    "Trying to skip beyond the end of the string\n");
      return as_text(p + length);
    }
    p += n;
  } else if (n < 0) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    for (int i = 0; i < -n; ++i) {
      if (is_start_pad(u[-1])) {
        if (MACH__checking_level >= 1)
          ERROR_raise(ERROR_line, TEXT_err_past_end,
                      "Tried to skip beyond the beginning of the text\n");
        break;
      }
      --u;
    }
    p = reinterpret_cast<const char*>(u);
  }
  auto* u = reinterpret_cast<const unsigned char*>(p);
  // A byte count can end inside a character, which raises at level 1 and up. At level 0 the
  // position goes on in the direction of travel: in "aéb", a skip of 2 from the start lands on A9
  // and moves up to "b", while a skip of -1 from "b" lands there too and moves back to "é".
  if (is_continuation(*u)) {
    if (MACH__checking_level >= 1)
      ERROR_raise(ERROR_line, TEXT_err_not_character_start,
                  "Trying to skip to the middle of a character\n");
    if (n > 0) {
      while (is_continuation(*u)) ++u;
    } else {
      while (is_continuation(*u) && !is_start_pad(u[-1])) --u;
    }
    p = reinterpret_cast<const char*>(u);
  }
  return as_text(p);
}

/* Cutting and extracting */

int TEXT_truncate(TEXT_s** result, TEXT_s* t, int n_bytes) {
  TEXT__trace_op("TEXT_truncate called validating the TEXT_p_t:\n", t);
  *result = nullptr;
  if (t == nullptr || n_bytes < 0) {
    if (MACH__checking_level >= 1)
      ERROR_raise(ERROR_line, TEXT_err_invalid_operation,
                  "Number of bytes to be skipped before truncation  should be > 0");
    return 0;
  }
  const auto* s = reinterpret_cast<const unsigned char*>(chars(t));
  const int length = int(std::strlen(chars(t)));
  // A cut inside a character is moved back to its first byte, so the result may be shorter than
  // asked. For "aéb" and 2 bytes, index 2 holds a continuation byte, so 1 byte is kept and the
  // result is "a". The returned number is what was really kept.
  int keep = n_bytes >= length ? length : n_bytes;
  while (keep < length && keep > 0 && is_continuation(s[keep])) --keep;
  *result = TEXT__make(chars(t), size_t(keep));
  return keep;
}

int TEXT_null_terminate(TEXT_s* t, int len) {
  TEXT__trace_op("TEXT_null_terminate called validating the TEXT_p_t:\n", t);
  if (t == nullptr) return 0;
  const int length = int(std::strlen(chars(t)));
  // A length that is negative or not below the current one leaves the text whole, so this call can
  // shorten a text but never extend it.
  if (len < 0 || len >= length) return length;
  const auto* s = reinterpret_cast<const unsigned char*>(chars(t));
  while (len > 0 && is_continuation(s[len])) --len;
  // The text is cut in place. TEXT__terminate also sets the trailing pad behind the new end, which
  // a bare NUL would leave missing.
  TEXT__terminate(chars(t), size_t(len));
  return len;
}

void TEXT_terminate_chars(TEXT_s* t, int n_chars) {
  TEXT__trace_op("TEXT_terminate_chars called validating the TEXT_p_t:\n", t);
  if (n_chars < 0) {
    ERROR_assertion_failed(ERROR_line, "num_chars >= 0");
    return;
  }
  if (t == nullptr) return;
  const size_t at = offset_of_char(chars(t), n_chars);
  // When the text has no more than n_chars characters, the offset is that of the NUL already there
  // and nothing is written.
  if (chars(t)[at] != '\0') TEXT__terminate(chars(t), at);
}

bool TEXT_extract_characters(TEXT_s** result, TEXT_s* t, int skip, int count) {
  TEXT__trace_op("TEXT_extract_characters called validating the TEXT_p_t:\n", t);
  // Shared by all calls for the life of the process: the first four skips beyond a text are raised
  // as notes, and later ones go to the log only.
  static int skip_notes = 0;
  *result = nullptr;
  if (count < 0 || skip < 0) {
    if (count < 0) ERROR_assertion_failed(ERROR_line, "count >= 0");
    if (skip < 0) ERROR_assertion_failed(ERROR_line, "num >= 0");
    return false;
  }
  if (t == nullptr) {
    need(t, "The TEXT_p_t is NULL");
    return false;
  }
  // This comes before the length check, so a request for no characters succeeds with an empty text
  // even when skip lies beyond the end.
  if (count == 0) {
    *result = TEXT__make("", 0);
    return true;
  }
  const char* s = chars(t);
  if (count_chars(s) < skip) {
    if (MACH__checking_level >= 1) {
      if (skip_notes < 4) {
        ++skip_notes;
        ERROR_note(ERROR_line, "The routine is being asked to skip beyond the  string");
      } else {
        ERROR_lprintf("TEXT_extract_characters being asked to skip beyond the end of the string");
      }
    }
    return false;
  }
  // Both counts are in characters and are turned into byte offsets here. For "aébc" with skip 1
  // and count 2, from is 1 and to is 1 + 3 = 4, which gives "éb".
  const size_t from = offset_of_char(s, skip);
  // Too few characters behind the skip is a plain false, without an error and without a partial
  // result.
  if (count_chars(s + from) < count) return false;
  const size_t to = from + offset_of_char(s + from, count);
  *result = TEXT__make(s + from, to - from);
  return true;
}

TEXT_s* TEXT_extract_between(TEXT_s* a, TEXT_s* b) {
  TEXT__trace_op2("TEXT_extract_between called validating the TEXT_p_t:\n", a, b);
  if (a == nullptr || b == nullptr || a == b) return TEXT__make("", 0);
  const char* pa = chars(a);
  const char* pb = chars(b);
  // Two positions in one text run to the same NUL, so their end addresses must be equal. That is
  // the only link between them that can be checked without knowing where the text starts.
  if (pa + std::strlen(pa) != pb + std::strlen(pb)) {
    if (MACH__checking_level >= 1)
      ERROR_raise(ERROR_line, TEXT_err_invalid_operation,
                  "The two TEXT_p_ts do not belong to the same UTF-8 string.\n");
    return TEXT__make("", 0);
  }
  // The arguments may come in either order. The earlier position is included and the later one is
  // not: positions 0 and 6 of "hello world" give "hello ".
  const char* low = pa < pb ? pa : pb;
  const char* high = pa < pb ? pb : pa;
  return TEXT__make(low, size_t(high - low));
}

void TEXT_strip_spaces(TEXT_s* t) {
  TEXT__trace_op("TEXT_strip_spaces called validating the TEXT_p_t:\n", t);
  if (t == nullptr) return;
  char* s = chars(t);
  size_t length = std::strlen(s);
  size_t start = 0;
  while (start < length && is_space(static_cast<unsigned char>(s[start]))) ++start;
  size_t end = length;
  while (end > start && is_space(static_cast<unsigned char>(s[end - 1]))) --end;
  if (start == 0 && end == length) return;
  // Source and target overlap, so memcpy would not do. For "  ab " start is 2 and end is 4, so two
  // bytes move to the front. A text of spaces only has start equal to end and becomes empty.
  std::memmove(s, s + start, end - start);
  TEXT__terminate(s, end - start);
}

// The text t is used up: the caller must go on with the returned pointer, which is t itself only
// when there was nothing to remove.
TEXT_s* TEXT_remove_ascii_substrings(TEXT_s* t, const char* s) {
  TEXT__trace_op("TEXT_remove_ascii_substrings called validating the TEXT_p_t:\n", t);
  if (t == nullptr) return nullptr;
  if (s == nullptr || s[0] == '\0') return t;  // nothing to remove (an empty match never moves)
  TEXT_s* sub = TEXT_init_string(s);
  const char* needle = sub != nullptr ? chars(sub) : s;
  const size_t n = std::strlen(needle);
  std::string out;
  const char* p = chars(t);
  // An empty needle would match at p again and again without moving it on, so the text is taken
  // over whole.
  if (n == 0) {
    out = p;
  } else {
    // Only the input is searched, never the joined output: removing "ab" from "aabb" leaves "ab".
    for (const char* hit = std::strstr(p, needle); hit != nullptr; hit = std::strstr(p, needle)) {
      out.append(p, size_t(hit - p));
      p = hit + n;
    }
    out.append(p);
  }
  TEXT_free(sub);
  // The result is made before t is freed, so a refused allocation leaves the caller's text in
  // place.
  TEXT_s* result = TEXT__make(out.data(), out.size());
  TEXT_free(t);
  return result;
}

/* Searching */

namespace {

// Sets are compared byte by byte, so only ASCII characters can stand in one; the two searches
// word the refusal slightly apart.
bool ascii_set(const char* set, const char* refusal) {
  for (const char* c = set; *c != '\0'; ++c) {
    if (static_cast<unsigned char>(*c) >= 128) {
      // The refusal is used as the message format with the set as its argument, so it must hold
      // exactly one %s.
      if (MACH__checking_level >= 1)
        ERROR_raise(ERROR_line, TEXT_err_non_ascii_replace, refusal, set);
      return false;
    }
  }
  return true;
}

}  // namespace

bool TEXT_first_in_set(TEXT_s** pos, TEXT_s* t, const char* set) {
  TEXT__trace_op("TEXT_first_in_set called validating the TEXT_p_t:\n", t);
  *pos = nullptr;
  if (t == nullptr || chars(t)[0] == '\0') return false;
  if (set == nullptr || set[0] == '\0') {
    need(nullptr, "The character set is NULL");
    return false;
  }
  if (!ascii_set(set, "The set %s does not contain all ascii characters ")) return false;
  const char* s = chars(t);
  // All members of the set are ASCII by now, and no byte of a multi-byte character is, so the hit
  // is a character of its own.
  const size_t at = std::strcspn(s, set);
  if (s[at] == '\0') return false;
  mark_at_level2(s);
  *pos = as_text(s + at);
  return true;
}

bool TEXT_first_not_in_set(TEXT_s** pos, TEXT_s* t, const char* set) {
  TEXT__trace_op("TEXT_first_not_in_set called validating the TEXT_p_t:\n", t);
  *pos = nullptr;
  if (t == nullptr || chars(t)[0] == '\0') return false;
  // No character is in an empty set, so at level 0 the first one that is not in it is the start of
  // the text.
  if (set == nullptr || set[0] == '\0') {
    need(nullptr, "The character set  is NULL");
    *pos = t;
    return true;
  }
  if (!ascii_set(set, "The set %s does not contain all ascii characters")) return false;
  const char* s = chars(t);
  // The bytes passed over are all ASCII, so the first one outside the set begins a character even
  // when that character has several bytes.
  const size_t at = std::strspn(s, set);
  if (s[at] == '\0') return false;
  mark_at_level2(s);
  *pos = as_text(s + at);
  return true;
}

bool TEXT_find_string(TEXT_s** pos, TEXT_s* t, TEXT_s* sub) {
  TEXT__trace_op2("TEXT_find_string called validating the TEXT_p_t:\n", t, sub);
  *pos = nullptr;
  if (TEXT_is_null_text(t) || TEXT_is_null_text(sub)) return false;
  // Comparing bytes is enough, because in UTF-8 a character's first byte never looks like a
  // continuation byte, so a hit cannot begin inside a character. An empty sub was turned away
  // above; strstr would have found it at once.
  const char* hit = std::strstr(chars(t), chars(sub));
  if (hit == nullptr) return false;
  mark_at_level2(chars(t));
  *pos = as_text(hit);
  return true;
}

bool TEXT_find_string_i(TEXT_s** pos, TEXT_s* t, TEXT_s* sub) {
  TEXT__trace_op2("TEXT_find_string_i called validating the TEXT_p_t:\n", t, sub);
  *pos = nullptr;
  if (TEXT_is_null_text(t) || TEXT_is_null_text(sub)) return false;
  // Compared character by character: upper case can change a character's byte length, so a
  // byte offset in the upper-case copy would not be one in t.
  const std::vector<unsigned> hay = upper_runes(t);
  const std::vector<unsigned> needle = upper_runes(sub);
  if (needle.size() > hay.size()) return false;
  // The bound is written as a sum because the sizes are unsigned, and a difference could wrap
  // round.
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (std::equal(needle.begin(), needle.end(), hay.begin() + long(i))) {
      mark_at_level2(chars(t));
      *pos = as_text(chars(t) + offset_of_char(chars(t), int(i)));
      return true;
    }
  }
  return false;
}

/* Comparing */

bool TEXT_is_equal(TEXT_s* a, TEXT_s* b) {
  TEXT__trace_op2("TEXT_is_equal called validating the TEXT_p_t:\n", a, b);
  bool r;
  if (null_pair(a, b, &r)) return r;
  // Bytes are compared without any normalising, so an "é" stored as one code and an "e" with a
  // combining accent are different texts.
  return std::strcmp(chars(a), chars(b)) == 0;
}

bool TEXT_compare_ascii(TEXT_s* t, const char* s) {
  TEXT__trace_op("TEXT_compare_ascii called validating the TEXT_p_t:\n", t);
  bool r;
  if (null_pair(t, s, &r)) return r;
  return std::strcmp(chars(t), s) == 0;
}

bool TEXT_compare_ascii_characters(TEXT_s* t, const char* s, int n) {
  TEXT__trace_op("TEXT_compare_ascii_characters called validating the TEXT_p_t:\n", t);
  bool r;
  if (null_pair(t, s, &r)) return r;
  if (n <= 0) return true;
  // Here n counts bytes, and both strings must have that many: "ab" and "ab" with n = 3 are not
  // equal. The check also keeps memcmp inside both strings.
  if (std::strlen(chars(t)) < size_t(n) || std::strlen(s) < size_t(n)) return false;
  return std::memcmp(chars(t), s, size_t(n)) == 0;
}

bool TEXT_compare_i(TEXT_s* a, TEXT_s* b) {
  TEXT__trace_op2("TEXT_compare_i called validating the TEXT_p_t:\n", a, b);
  bool r;
  if (null_pair(a, b, &r)) return r;
  return upper_runes(a) == upper_runes(b);
}

bool TEXT_compare_characters_i(TEXT_s* a, TEXT_s* b, int n) {
  TEXT__trace_op2("TEXT_compare_characters_i called validating the TEXT_p_t:\n", a, b);
  if (n < 1) return true;
  bool r;
  if (null_pair(a, b, &r)) return r;
  std::vector<unsigned> ua = upper_runes(a), ub = upper_runes(b);
  // A text shorter than n is compared as it is, unlike in TEXT_compare_ascii_characters: "ab" and
  // "AB" with n = 5 are equal.
  if (ua.size() > size_t(n)) ua.resize(size_t(n));
  if (ub.size() > size_t(n)) ub.resize(size_t(n));
  return ua == ub;
}

int TEXT_strcmp(TEXT_s* a, TEXT_s* b) {
  TEXT__trace_op2("TEXT_strcmp called validating the TEXT_p_t:\n", a, b);
  // A null text sorts before every other one, and two nulls are equal.
  if (a == nullptr || b == nullptr) return a == b ? 0 : a == nullptr ? -1 : 1;
  TEXT_init_module();
  const std::string sa = to_session(a), sb = to_session(b);
  // Where the locale is not a multi-byte one, the order is that of the converted bytes. Otherwise
  // strcoll applies the locale's collation, so the same two texts may be ordered differently.
  if (!TEXT_is_multibyte_locale()) {
    return sign(std::strcmp(sa.c_str(), sb.c_str()));  // strcmp compares unsigned bytes
  }
  return sign(std::strcoll(sa.c_str(), sb.c_str()));
}

int TEXT_strcmp_i(TEXT_s* a, TEXT_s* b) {
  TEXT__trace_op2("TEXT_strcmp_i called validating the TEXT_p_t:\n", a, b);
  if (a == nullptr || b == nullptr) return a == b ? 0 : a == nullptr ? -1 : 1;
  // The upper-case copies are owned by Scratch, so the first is freed even when making the second
  // one raises.
  const Scratch ua(TEXT_to_upper(a));
  const Scratch ub(TEXT_to_upper(b));
  return TEXT_strcmp(ua.get(), ub.get());
}

int TEXT_strncmp(TEXT_s* a, TEXT_s* b, int n) {
  TEXT__trace_op2("TEXT_strncmp called validating the TEXT_p_t:\n", a, b);
  // This comes before the null check: zero characters of two texts are equal even when one text is
  // null.
  if (n == 0) return 0;
  if (n < 0) {
    ERROR_assertion_failed(ERROR_line, "count > 0");
    return 0;
  }
  if (a == nullptr || b == nullptr) return a == b ? 0 : a == nullptr ? -1 : 1;
  // n counts characters and the offset turns it into bytes, so no character is split. A text with
  // fewer than n is copied whole.
  const Scratch ca(TEXT__make(chars(a), offset_of_char(chars(a), n)));
  const Scratch cb(TEXT__make(chars(b), offset_of_char(chars(b), n)));
  return TEXT_strcmp(ca.get(), cb.get());
}

/* Changing */

TEXT_s* TEXT_append(TEXT_s* dest, TEXT_s* src) {
  TEXT__trace_op2("TEXT_append called validating the TEXT_p_t:\n", dest, src);
  if (src == nullptr) return dest;
  // A copy is handed out, not src itself, so the caller owns the result in both cases and src
  // stays with its owner.
  if (dest == nullptr) return TEXT_copy(src);
  const size_t nd = std::strlen(chars(dest)), ns = std::strlen(chars(src));
  char* text = TEXT__mm_alloc(nd + ns + 1);
  std::memcpy(text, chars(dest), nd);
  std::memcpy(text + nd, chars(src), ns);
  TEXT__terminate(text, nd + ns);
  // dest goes only after both parts are copied. A refused allocation therefore leaves it intact,
  // and src may even be the same text as dest.
  TEXT_free(dest);
  return as_text(text);
}

bool TEXT_replace_ascii(TEXT_s* t, char c) {
  TEXT__trace_op("TEXT_replace_ascii called validating the TEXT_p_t:\n", t);
  if (t == nullptr) return false;
  char* s = chars(t);
  // Only one byte is exchanged for one byte, so neither the length nor the position of the pad
  // changes. A multi-byte first character would need the rest of the text moved.
  if (static_cast<unsigned char>(s[0]) >= 128) {
    if (MACH__checking_level >= 1)
      ERROR_raise(ERROR_line, TEXT_err_non_ascii_replace,
                  "Tried to replace non-ascii character with ascii character\n");
    return false;
  }
  if (static_cast<unsigned char>(c) >= 128) {
    if (MACH__checking_level >= 1)
      ERROR_raise(ERROR_line, TEXT_err_non_ascii_replace,
                  "Tried to replace ascii character with non-ascii character\n");
    return false;
  }
  if (s[0] == '\0') return false;  // no first character to replace: the NUL stays
  if (c == '\0') {
    TEXT__terminate(s, 0);  // the text now ends here: its pad goes behind the new end
    return true;
  }
  s[0] = c;
  return true;
}

// The case is changed on decoded codes and the result is encoded as a new text, because a
// character may need a different number of bytes in the other case. t itself is left as it was.
TEXT_s* TEXT_to_lower(TEXT_s* t) {
  TEXT__trace_op("TEXT_to_lower called validating the TEXT_p_t:\n", t);
  if (t == nullptr) return nullptr;
  std::vector<unsigned> codes = TEXT__decode(t);
  for (unsigned& c : codes) c = TEXT__to_lower_code(c);
  return encode(codes);
}

TEXT_s* TEXT_to_upper(TEXT_s* t) {
  TEXT__trace_op("TEXT_to_upper called validating the TEXT_p_t:\n", t);
  if (t == nullptr) return nullptr;
  std::vector<unsigned> codes = TEXT__decode(t);
  for (unsigned& c : codes) c = TEXT__to_upper_code(c);
  return encode(codes);
}

/* Numbers */

// A number beyond an int is taken as the nearest int, never wrapped into another number.
int TEXT_atoi(TEXT_s* t) {
  TEXT__trace_op("TEXT_atoi called validating the TEXT_p_t:\n", t);
  if (t == nullptr) return 0;
  // strtol skips leading white space, takes a sign and stops at the first character that is no
  // digit: "12ab" gives 12, and a text without digits gives 0.
  const long value = std::strtol(chars(t), nullptr, 10);
  return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : int(value);
}
double TEXT_atof(TEXT_s* t) {
  TEXT__trace_op("TEXT_atof called validating the TEXT_p_t:\n", t);
  return t == nullptr ? 0.0 : std::atof(chars(t));
}

// The value is returned whatever the check finds; only ok tells whether it holds up. It turns true
// in one place, near the end, so each early return leaves it false.
double TEXT_validate_double(TEXT_s* t, bool* ok) {
  TEXT__trace_op("TEXT_validate_double called validating the TEXT_p_t:\n", t);
  if (ok != nullptr) *ok = false;
  if (t == nullptr) return 0.0;
  const char* s = chars(t);
  const double value = std::atof(s);
  const char* p = s;
  while (*p == ' ') ++p;
  if (*p == '+' || *p == '-') ++p;
  bool digit = false, point = false, exponent = false;
  // Together these give the decimal size of the number. "123.45E2" has 5 significant digits, scale
  // -2 and power 2, and 5 - 2 + 2 = 5 matches the five digits of 12345. For "0.005" the sum is 1 -
  // 3 = -2, since leading zeros are not significant.
  long significant = 0, scale = 0, power = 0;
  for (; *p != '\0'; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      if (c != '0' || significant > 0) ++significant;
      digit = true;
      if (point) --scale;
    } else if (c == '.') {
      // A second point spoils the number, as does a sign behind its first character. Another
      // character merely ends it, so "12 kg" still passes with the value 12.
      if (point) return value;
      point = true;
    } else if (c == '+' || c == '-') {
      return value;
    } else if (c == 'E') {
      exponent = true;
      ++p;
      break;
    } else {
      break;
    }
  }
  // Sound form: a text without any digit is no number.
  if (!digit) return value;
  if (exponent) {
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    for (; *p != '\0'; ++p) {
      if (*p >= '0' && *p <= '9') {
        // Digits are ignored once power has reached 100000, so it stays below a million and cannot
        // overflow however long the exponent is.
        if (power < 100000) power = power * 10 + (*p - '0');  // far beyond the range already
      } else if (*p == '+' || *p == '-' || *p == '.') {
        return value;
      } else {
        break;
      }
    }
    if (negative) power = -power;
  }
  const long magnitude = significant + scale + power;
  // The C library reads more forms than the check above (a lower-case exponent): whatever it
  // made of the text, a value that overflowed, or underflowed to zero from a nonzero text, is
  // no valid number.
  const bool same_class = std::isfinite(value) && (value != 0.0 || significant == 0);
  // Both ends are included: "1E36" has magnitude 1 + 36 = 37 and passes, "1E37" has 38 and does
  // not.
  if (magnitude >= -37 && magnitude <= 37 && same_class && ok != nullptr) *ok = true;
  return value;
}

/* Lines */

void TEXT_init_lines(int n, const TEXT_s* const* texts, TEXT_lines_s* lines) {
  // The list is emptied before anything can raise, so the caller finds an empty one after a
  // refusal. A list held there before is overwritten and not freed; that is up to the caller.
  lines->count = 0;
  lines->lines = nullptr;
  if (n <= 0) return;
  for (int i = 0; i < n; ++i) TEXT__trace_check(texts[i]);
  auto* array =
      static_cast<TEXT_s**>(TEXT__mm_need(SM_alloc_persistent(size_t(n) * sizeof(TEXT_s*))));
  // The list is handed over whole or not at all: a refused copy takes the others back.
  int made = 0;
  try {
    // made goes up only after a copy has succeeded, so the handler frees exactly the entries that
    // were filled in. The others still hold no value.
    for (; made < n; ++made) array[made] = TEXT_copy(texts[made]);
  } catch (...) {
    for (int i = 0; i < made; ++i) TEXT_free(array[i]);
    SM_free(array);
    throw;
  }
  lines->lines = array;
  lines->count = n;
}

void TEXT_copy_lines(const TEXT_lines_s* from, TEXT_lines_s* to) {
  TEXT_init_lines(from->count, from->lines, to);
}

bool TEXT_lines_are_equal(const TEXT_lines_s* a, const TEXT_lines_s* b) {
  if (a->count != b->count) return false;
  for (int i = 0; i < a->count; ++i)
    if (!TEXT_is_equal(a->lines[i], b->lines[i])) return false;
  return true;
}

TEXT_s* TEXT_lines_append_text(TEXT_s* separator, TEXT_lines_s* lines) {
  TEXT__trace_op("TEXT_lines_append_text called validating the TEXT_p_t:\n", separator);
  for (int i = 0; i < lines->count; ++i) TEXT__trace_check(lines->lines[i]);
  std::string out;
  for (int i = 0; i < lines->count; ++i) {
    // The separator goes between entries and not between non-null texts, so "a", null and "b"
    // joined with "," give "a,,b". An empty list gives an empty text.
    if (i > 0 && separator != nullptr) out += chars(separator);
    if (lines->lines[i] != nullptr) out += chars(lines->lines[i]);
  }
  return TEXT__make(out.data(), out.size());
}

void TEXT_lines_wrap_text(int width, const TEXT_s* t, TEXT_lines_s* lines) {
  TEXT__trace_op("TEXT_lines_wrap_text called validating the TEXT_p_t:\n", t);
  lines->count = 0;
  lines->lines = nullptr;
  if (width < 1) {
    // Nothing could ever be cut: there are no lines of such a width.
    if (MACH__checking_level >= 1)
      ERROR_raise(ERROR_line, TEXT_err_invalid_input, "The width is below 1");
    return;
  }
  if (t == nullptr) return;
  try {
    wrap_lines(width, chars(t), lines);
  } catch (...) {
    TEXT_free_lines(lines);  // whole or not at all
    throw;
  }
}

}  // extern "C"

namespace {

// Each round trims the rest, takes one line off its front and cuts that part away. After trimming,
// the first character is not a space and the width is at least 1, so every cut removes something
// and the loop ends.
void wrap_lines(int width, const char* text, TEXT_lines_s* lines) {
  std::string rest = text;
  int capacity = 0;
  for (;;) {
    size_t a = 0, b = rest.size();
    while (a < b && is_space(static_cast<unsigned char>(rest[a]))) ++a;
    while (b > a && is_space(static_cast<unsigned char>(rest[b - 1]))) --b;
    rest = rest.substr(a, b - a);
    if (rest.empty()) break;
    // A tab or line break ends the line whatever its length. The break stays in the rest and is
    // trimmed in the next round, so several in a row give no empty lines.
    const size_t end_of_line = rest.find_first_of("\t\v\f\r\n");
    const std::string candidate = rest.substr(0, end_of_line);
    size_t cut = candidate.size();
    if (count_chars(candidate.c_str()) >= width) {
      cut = offset_of_char(candidate.c_str(), width);
      // Looks backwards for a space to break at, else the line is cut at the full width. "hello
      // world" at width 8 finds the space at 5 and gives "hello" and "world". Index 0 needs no
      // look, since the rest has just been trimmed.
      for (int i = width - 1; i >= 1; --i) {
        const size_t at = offset_of_char(candidate.c_str(), i);
        if (candidate[at] == ' ') {
          cut = at;
          break;
        }
      }
    }
    // One slot is kept free for the closing null: with capacity 5, the fifth line already triggers
    // the growth to 10.
    if (lines->count + 1 >= capacity) {
      capacity += 5;
      lines_reserve(lines, capacity);
    }
    // Since C++17 the right side of an assignment runs first, so a refused line leaves count at
    // the finished ones. TEXT_lines_wrap_text depends on that when it frees the list.
    lines->lines[lines->count++] = TEXT__make(rest.data(), cut);
    rest.erase(0, cut);
  }
  if (lines->count == 0) {
    SM_free(lines->lines);
    lines->lines = nullptr;
    return;
  }
  // The array is cut to its exact size and closed with a null pointer that count leaves out. Lists
  // from TEXT_init_lines have no such closing entry.
  lines_reserve(lines, lines->count + 1);
  lines->lines[lines->count] = nullptr;
}

}  // namespace

/* Formatting */

namespace {

[[noreturn]] void refuse_directive(const std::string& directive) {
  ERROR_raise(ERROR_line, TEXT_err_invalid_input, "The format directive %s cannot be formatted",
              directive.c_str());
}

// A width or precision written in digits; false when it does not fit an int, as the C library
// requires of both.
bool count_of_digits(const std::string& digits, int* value) {
  long long n = 0;
  for (const char c : digits) {
    n = n * 10 + (c - '0');
    // Checked after every digit, so n cannot overflow on a long run of them. An empty string
    // counts as 0.
    if (n > INT_MAX) return false;
  }
  *value = int(n);
  return true;
}

// Formats one directive (with its stars) and the literal behind it onto buffer: sized by the C
// library first, so no output is ever cut. What the C library cannot format (a width beyond
// its limits, a wide character the locale cannot show) is refused, never dropped.
template <class V>
void put(std::string& buffer, const std::string& format, int stars, int s1, int s2, V value) {
  const char* f = format.c_str();
  int needed;
  // Each star in the format takes one int ahead of the value, so stars must match their number in
  // format: "%*.*d" needs s1, s2 and then the value.
  switch (stars) {
    case 0:
      needed = std::snprintf(nullptr, 0, f, value);
      break;
    case 1:
      needed = std::snprintf(nullptr, 0, f, s1, value);
      break;
    default:
      needed = std::snprintf(nullptr, 0, f, s1, s2, value);
      break;
  }
  if (needed < 0)
    refuse_directive(format.substr(0, format.find_first_of("diouxXcsCSpeEfFgGaA") + 1));
  const size_t old = buffer.size();
  // The extra byte is for the NUL that the formatter writes; the last resize takes it off again.
  // With 2 bytes in the buffer and 3 needed, the size goes to 6 and then to 5.
  buffer.resize(old + size_t(needed) + 1);
  char* out = &buffer[old];
  switch (stars) {
    case 0:
      STR_snprintf(out, size_t(needed) + 1, f, value);
      break;
    case 1:
      STR_snprintf(out, size_t(needed) + 1, f, s1, value);
      break;
    default:
      STR_snprintf(out, size_t(needed) + 1, f, s1, s2, value);
      break;
  }
  buffer.resize(old + size_t(needed));
}

// result followed by part; part is freed, also when the joining is refused (result then stays
// the caller's).
TEXT_s* append_piece(TEXT_s* result, TEXT_s* part) {
  const Scratch piece(part);
  return TEXT_append(result, piece.get());
}

TEXT_s* append_session(TEXT_s* result, const std::string& s) {
  if (s.empty()) return result;
  // Literals and the C library's output go through TEXT_init_string, while a %T value is put in by
  // TEXT__make, being a text's own bytes already.
  return append_piece(result, TEXT_init_string(s.c_str()));
}

}  // namespace

extern "C" {

TEXT_s* TEXT_format_string(const char* format, ...) {
  va_list args;
  va_start(args, format);
  TEXT_s* t;
  // va_end has to run in the function that called va_start, also when the formatting raises, so
  // the error is caught and passed on.
  try {
    t = TEXT_vsformat_string(format, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
  return t;
}

TEXT_s* TEXT_vsformat_string(const char* format, va_list args_in) {
  TEXT_init_module();
  if (format == nullptr) {
    need(nullptr, "The format is NULL");
    return nullptr;
  }
  va_list args;
  va_copy(args, args_in);
  TEXT_s* result = TEXT__make("", 0);
  std::string buffer;
  buffer.reserve(std::strlen(format) + 5000);
  try {
    const char* p = format;
    const char* first = std::strchr(p, '%');
    if (first == nullptr) {
      TEXT_free(result);
      // Cleared before the next call because that call may raise: the handler below frees result,
      // and the old text is already gone.
      result = nullptr;
      result = TEXT_init_string(format);
      va_end(args);
      return result;
    }
    buffer.append(p, size_t(first - p));
    p = first;
    // At the top of each round p stands on a "%" or on the final NUL, and every branch must leave
    // it so.
    while (*p == '%') {
      const char* d = p + 1;
      if (*d == '%') {
        // The search starts behind the second "%", which would otherwise be taken as the start of
        // a new directive.
        const char* next = std::strchr(d + 1, '%');
        const char* end = next != nullptr ? next : d + 1 + std::strlen(d + 1);
        buffer += '%';
        buffer.append(d + 1, size_t(end - d - 1));
        p = end;
        continue;
      }
      // The directive: its flags, numbers, points and stars in any order, then a length, then
      // the conversion. The first number is the width, a second one or one after "." the
      // precision; a "*" stands for the width when it comes first, else for the precision.
      std::string flags;
      bool left = false;
      int stars = 0, star_values[2] = {0, 0};
      bool width_star = false, precision_star = false, has_precision = false;
      int width = 0, precision = 0;
      std::string width_text, precision_text;
      int numbers = 0;
      // The test for the NUL is needed, because strchr also finds the terminator of its own list.
      while (*d != '\0' && std::strchr(" \t.*+-#'0123456789", *d) != nullptr) {
        if (*d >= '0' && *d <= '9') {
          // In "%5.2f" the 5 comes first and is the width, and the point sends the 2 to the
          // precision. A leading zero stays part of the digits, so "%05d" is rebuilt with its
          // zero.
          const bool to_precision = has_precision || width_star || numbers > 0;
          std::string& digits = to_precision ? precision_text : width_text;
          if (to_precision) has_precision = true;
          while (*d >= '0' && *d <= '9') digits += *d++;
          ++numbers;
          continue;
        }
        switch (*d) {
          case '.':
            has_precision = true;
            break;
          case '*':
            if (stars < 2) {
              if (!has_precision && !width_star && numbers == 0) {
                width_star = true;
              } else {
                precision_star = true;
                has_precision = true;
              }
              // Star arguments are read as they come up, ahead of the value, since a variable
              // argument list can be read only in order.
              star_values[stars++] = va_arg(args, int);
            }
            break;
          case '\t':
            break;
          default:
            // left matters only to %T, which pads by itself; the last of "-" and "+" decides. The
            // C library gets the flags, each of them once.
            if (*d == '-') left = true;
            if (*d == '+') left = false;
            if (flags.find(*d) == std::string::npos) flags += *d;
            break;
        }
        ++d;
      }
      std::string length;
      // I64, I32 and q are lengths from other C libraries. They are rewritten in standard form,
      // "ll" or, for I32, nothing, which means a plain int.
      if (d[0] == 'I' && d[1] == '6' && d[2] == '4') {
        length = "ll";
        d += 3;
      } else if (d[0] == 'I' && d[1] == '3' && d[2] == '2') {
        d += 3;
      } else {
        while (*d != '\0' && std::strchr("hlLqjzt", *d) != nullptr) {
          length += *d == 'q' ? std::string("ll") : std::string(1, *d);
          ++d;
        }
      }
      const char conversion = *d;
      const char* literal = conversion != '\0' ? d + 1 : d;
      const char* next = std::strchr(literal, '%');
      const char* end = next != nullptr ? next : literal + std::strlen(literal);
      const std::string literal_text(literal, size_t(end - literal));
      if (conversion == '\0') {  // a lone directive at the end: kept as it stands
        buffer.append(p, size_t(end - p));
        p = end;
        continue;
      }
      if (!count_of_digits(width_text, &width) || !count_of_digits(precision_text, &precision))
        refuse_directive(std::string(p, size_t(literal - p)));
      if (width_star) width = star_values[0];
      // The precision's star is the second one only if the width took the first: "%*.*T" uses
      // values 0 and 1, "%.*T" uses value 0.
      if (precision_star) precision = star_values[width_star ? 1 : 0];
      if (conversion == 'T') {
        TEXT_s* arg = va_arg(args, TEXT_s*);
        TEXT__trace_check(arg);
        // What has gathered so far must be joined before the value, or the pieces would come out
        // in the wrong order.
        result = append_session(result, buffer);
        buffer.clear();
        // As in printf, a negative width from a star means left alignment at its absolute value.
        if (width < 0) {
          left = true;
          width = -width;
        }
        std::string value = arg != nullptr ? chars(arg) : "";
        // The precision counts characters: "%.2T" of "éab" gives "éa", which is three bytes. A
        // precision of 0 or less leaves the value whole.
        if (has_precision && precision > 0 && count_chars(value.c_str()) > precision)
          value.resize(offset_of_char(value.c_str(), precision));
        const int n = count_chars(value.c_str());
        // Padding is counted in characters too, so "%5T" of "abé" gets two spaces although the
        // value has four bytes.
        if (n < width) {
          const std::string fill(size_t(width - n), ' ');
          value = left ? value + fill : fill + value;
        }
        result = append_piece(result, TEXT__make(value.data(), value.size()));
        result = append_session(result, literal_text);
        p = end;
        continue;
      }
      // The directive is put together again in the order the C library expects: "%-8.3I64d"
      // becomes "%-8.3lld".
      std::string spec = "%" + flags;
      spec += width_star ? std::string("*") : width_text;
      if (has_precision) spec += "." + (precision_star ? std::string("*") : precision_text);
      std::string directive = spec + length + conversion;
      // The literal carries no "%"; it is formatted as it stands.
      std::string f = directive + literal_text;
      const int s1 = star_values[0], s2 = star_values[1];
      // "h" and "hh" match none of these and fall to the int cases, which is right because char
      // and short arguments are passed as int.
      const bool l = length == "l", ll = length == "ll", j = length == "j", z = length == "z",
                 tt = length == "t", big = length == "L";
      switch (conversion) {
        // The type read must match the length, or this value and the ones behind it would be read
        // wrongly.
        case 'd':
        case 'i':
          if (ll)
            put(buffer, f, stars, s1, s2, va_arg(args, long long));
          else if (l)
            put(buffer, f, stars, s1, s2, va_arg(args, long));
          else if (j)
            put(buffer, f, stars, s1, s2, va_arg(args, intmax_t));
          else if (z || tt)
            put(buffer, f, stars, s1, s2, va_arg(args, ptrdiff_t));
          else
            put(buffer, f, stars, s1, s2, va_arg(args, int));
          break;
        case 'o':
        case 'u':
        case 'x':
        case 'X':
          if (ll)
            put(buffer, f, stars, s1, s2, va_arg(args, unsigned long long));
          else if (l)
            put(buffer, f, stars, s1, s2, va_arg(args, unsigned long));
          else if (j)
            put(buffer, f, stars, s1, s2, va_arg(args, uintmax_t));
          else if (z || tt)
            put(buffer, f, stars, s1, s2, va_arg(args, size_t));
          else
            put(buffer, f, stars, s1, s2, va_arg(args, unsigned));
          break;
        case 'c':
          if (l)
            put(buffer, f, stars, s1, s2, va_arg(args, wint_t));
          else
            put(buffer, f, stars, s1, s2, va_arg(args, int));
          break;
        case 'C':  // as the C library takes it: %lc
          put(buffer, f, stars, s1, s2, va_arg(args, wint_t));
          break;
        case 'S':  // %ls
          put(buffer, f, stars, s1, s2, va_arg(args, const wchar_t*));
          break;
        case 's':
          if (l)
            put(buffer, f, stars, s1, s2, va_arg(args, const wchar_t*));
          else
            put(buffer, f, stars, s1, s2, va_arg(args, const char*));
          break;
        case 'p':
          put(buffer, f, stars, s1, s2, va_arg(args, void*));
          break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
          if (big)
            put(buffer, f, stars, s1, s2, va_arg(args, long double));
          else
            put(buffer, f, stars, s1, s2, va_arg(args, double));
          break;
        // The pointer is still taken from the list so that the directives behind this one find
        // their own arguments.
        case 'n':
          (void)va_arg(args, void*);  // never written through: only the literal goes out
          buffer += literal_text;
          break;
        default:  // not a conversion: it still takes its argument, and stays as written
          (void)va_arg(args, int);
          buffer.append(p, size_t(end - p));
          break;
      }
      p = end;
    }
    result = append_session(result, buffer);
  } catch (...) {
    // result is still whole here: TEXT_append frees its old text only once the new one is
    // complete, and the assignment takes place after that.
    va_end(args);
    TEXT_free(result);
    throw;
  }
  va_end(args);
  return result;
}

}  // extern "C"
