// Texts: start, creation, freeing and export, and the UTF-8 rules every conversion uses.

#include <cstdarg>
#include <cstring>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/rdebug/rdebug.h"
#include "kelp/sm/sm.h"
#include "kelp/text/text_private.h"

// Set by the first TEXT_init_module. Later calls then only check that the message table is still
// registered.
bool TEXT__started = false;
// Chosen from the environment's codeset when the module starts, and 0 until then. The locale
// conversions call TEXT_init_module first so that they do not work with that initial value.
int TEXT__session_codeset = 0;
// While on, the functions that call the trace helpers validate their texts and log a line for each
// call.
bool TEXT__trace = false;
bool TEXT__cs_trace = false;

namespace {

bool raise_error_flag = true;

// The row of 0 and a null text ends the table. 1510009 has no row, so a row's index is not its
// code minus 1510000: code 1510010 stands at index 9.
const ERROR_code_message_s kMessages[] = {
    {1510000, "No translation exists for the given character"},
    {1510001, "Lead byte is invalid for UTF-8 character"},
    {1510002, "Lead byte indicates UTF-8 character with more than 3 bytes"},
    {1510003, "Tried to replace non-ascii character with ascii character"},
    {1510004, "The current locale is not yet supported"},
    {1510005, "A buffer was overwritten by the TEXT module"},
    {1510006, "A NULL pointer was passed to the TEXT module"},
    {1510007, "Tried to extract past the end of a string"},
    {1510008, "The TEXT_p_t structure was not freed"},
    {1510010, "An invalid character was detected in a character string"},
    {1510011, "An invalid structure pointer was received."},
    {1510012, "An invalid operation was attempted on a TEXT structure"},
    {1510013, "An invalid SJIS character was detected in a character string"},
    {1510014, "An invalid unicode character was detected in a TEXT structure"},
    {1510015, "An invalid input was received by a TEXT routine"},
    {1510016, "A pointer was incremented past the end of a TEXT structure"},
    {1510017, "A byte pointer did not point to the start of a character"},
    {1510018, "The Big5 character received was invalid "},
    {1510019, "The KSC5601 character received was invalid "},
    {1510020, "The GB2312 character received was invalid "},
    {1510021, "The ASCII locale does not support 8-bit characters. "},
    {0, nullptr}};

// A TEXT_s pointer is the address of the first UTF-8 byte, not of a struct with fields, so a text
// can go straight to the C string functions. The byte in front of it carries the ownership mark
// that TEXT_free reads.
const char* as_chars(const TEXT_s* t) { return reinterpret_cast<const char*>(t); }
char* as_chars(TEXT_s* t) { return reinterpret_cast<char*>(t); }

// The number of leading bytes of s that form whole, valid characters; *ok false when a bad
// character follows them.
size_t valid_prefix(const char* s, bool* ok) {
  size_t good = 0;
  *ok = true;
  // good moves only over whole characters, so at a fault it is still the length of the valid part.
  // The bytes "ab" followed by FF give 2 and false; an empty string gives 0 and true.
  while (s[good] != 0) {
    const TEXT__utf8_char_s c = TEXT__read_utf8(s + good);
    if (c.fault != TEXT__utf8_ok) {
      *ok = false;
      return good;
    }
    good += size_t(c.length);
  }
  return good;
}

// A decoding failure: raised by the strict form at checking level 1 or more, otherwise logged
// (strict) or noted (lenient).
void decode_failure(bool lenient, int code, const char* format, unsigned value) {
  if (lenient) {
    ERROR_note(ERROR_line, format, value);
  } else if (MACH__checking_level >= 1) {
    ERROR_raise(ERROR_line, code, format, value);
  } else {
    char message[64];
    std::snprintf(message, sizeof message, format, value);
    ERROR_lprintf("Error: %s", message);
  }
}

}  // namespace

std::vector<unsigned> TEXT__decode(const TEXT_s* t, bool* complete) {
  const char* s = t != nullptr ? as_chars(t) : "";
  // Each decoding step consumes at least one byte and writes at most one code, so strlen plus one
  // for the closing 0 is enough. An "a" followed by the two-byte C3 A9 takes 3 bytes: 4 entries
  // are reserved, 2 codes are found, and the result has 3 entries with the 0 included. A null text
  // decodes like an empty one.
  std::vector<unsigned> codes(std::strlen(s) + 1);
  int count = 0;
  const bool whole = TEXT__cs_utf8_to_unicode(s, codes.data(), &count, false);
  if (complete != nullptr) *complete = whole;
  codes.resize(size_t(count) + 1);
  return codes;
}

extern "C" {

// A null text passes unchecked, which lets TEXT__trace_op reuse the two-text form with null as the
// second.
void TEXT__trace_check(const TEXT_s* t) {
  if (TEXT__trace && t != nullptr && !TEXT_mm_validate_string(const_cast<TEXT_s*>(t)))
    ERROR_raise(ERROR_line, TEXT_err_invalid_structure, "%s", "");
}

void TEXT__trace_op2(const char* line, const TEXT_s* a, const TEXT_s* b) {
  if (!TEXT__trace) return;
  TEXT__trace_check(a);
  TEXT__trace_check(b);
  ERROR_lprintf("----------------------------------------------------\n");
  ERROR_lprintf("%s", line);
}

void TEXT__trace_op(const char* line, const TEXT_s* t) { TEXT__trace_op2(line, t, nullptr); }

// Writes two bytes, the terminator at n and the pad mark right behind it. Anything that sets the
// length of a text must go through here, because the mark has to follow the terminator even if the
// buffer is longer.
void TEXT__terminate(char* text, size_t n) {
  text[n] = '\0';
  reinterpret_cast<unsigned char*>(text)[n + 1] = TEXT__PAD_OWNED;
}

// Copies without looking at the bytes: the caller must pass n so that it ends on a character
// boundary and covers no zero byte. The size requested covers the text and its terminator only,
// not the pads.
TEXT_s* TEXT__make(const char* s, size_t n) {
  char* text = TEXT__mm_alloc(n + 1);
  if (text == nullptr) return nullptr;
  // memcpy must not be given a null pointer even for 0 bytes, so the empty case skips it.
  if (n > 0) std::memcpy(text, s, n);
  TEXT__terminate(text, n);
  return reinterpret_cast<TEXT_s*>(text);
}

void TEXT_init_module(void) {
  if (TEXT__started) {
    // A stop of the storage manager took every registered message table with it; the module
    // itself needs no new start, but its messages must be found again.
    if (ERROR_ask_base(TEXT_error_base + 1) != TEXT_error_base)
      ERROR_register_decoder_fn(TEXT_error_base, TEXT_error_count, ERROR_decode_in_table,
                                kMessages);
    return;
  }
  // Set before the remaining steps, so a call back into this function during the start returns
  // early instead of starting again.
  TEXT__started = true;
  TEXT__mm_init();
  char* name = nullptr;
  const int codeset = TEXT_cs_get_codeset(&name);
  // An unsupported codeset does not stop the start: the session goes on as ASCII and a note names
  // the codeset that was refused.
  if (codeset < 0) {
    TEXT__session_codeset = TEXT_CODESET_ASCII;
    ERROR_note(ERROR_line, "The codeset %s is not supported, it has been set to ASCII",
               name != nullptr ? name : "");
  } else {
    TEXT__session_codeset = codeset;
  }
  ERROR_register_decoder_fn(TEXT_error_base, TEXT_error_count, ERROR_decode_in_table, kMessages);
  if (MACH__checking_level >= 1) TEXT__register_tokens();
}

int TEXT_ask_locale_index(void) { return TEXT__session_codeset; }

// Answers from the codeset picked at the start and does not start the module itself. Before
// TEXT_init_module the index is 0 and the answer is false.
bool TEXT_is_multibyte_locale(void) {
  switch (TEXT__session_codeset) {
    case 2:
    case 3:
    case 7:
    case 12:
    case 13:
    case 21:
      return true;
    default:
      return false;
  }
}

void TEXT_error_raise_error(bool on) { raise_error_flag = on; }
bool TEXT_ask_raise_error(void) { return raise_error_flag; }
void TEXT_set_scramble(int) {}

// Malformed input is treated by checking level. At 1 or more it raises before anything is
// allocated; at 0 the valid part in front of the fault becomes the text, so "ab", FF, "cd" gives
// "ab".
TEXT_s* TEXT_create_string(const char* utf8) {
  if (utf8 == nullptr) {
    if (MACH__checking_level >= 1)
      ERROR_raise(ERROR_line, TEXT_err_null_pointer,
                  "The input(char pointer) to the function TEXT_create_string is NULL");
    ERROR_lprintf("Warning:The input char pointer is NULL \n");
    return nullptr;
  }
  bool ok = false;
  const size_t n = valid_prefix(utf8, &ok);
  if (!ok && MACH__checking_level >= 1)
    ERROR_raise(ERROR_line, TEXT_err_invalid_structure,
                "The text pointed to by input pointer is not a UTF-8 string");
  TEXT_s* t = TEXT__make(utf8, n);
  TEXT__trace_op("TEXT_create_string called returning a new TEXT_p_t.\n", t);
  return t;
}

bool TEXT_create_string_quiet(TEXT_s** result, const char* utf8) {
  *result = nullptr;
  if (utf8 == nullptr) {
    if (MACH__checking_level >= 1)
      ERROR_raise(ERROR_line, TEXT_err_null_pointer,
                  "The input(char pointer) to the function TEXT_create_string_quiet is NULL");
    ERROR_lprintf("Warning:TEXT_create_string_quite The input char pointer is NULL \n");
    return true;
  }
  bool ok = false;
  const size_t n = valid_prefix(utf8, &ok);
  // Unlike TEXT_create_string, this form keeps no valid part: malformed input gives false and a
  // null result at every checking level. A null input, by contrast, counts as success once past
  // the raise.
  if (!ok) return false;
  *result = TEXT__make(utf8, n);
  return true;
}

// The input is in the session codeset, not UTF-8, so the module has to be started before the
// conversion.
TEXT_s* TEXT_init_string(const char* s) {
  TEXT_init_module();
  if (s == nullptr) {
    if (MACH__checking_level >= 1)
      ERROR_raise(ERROR_line, TEXT_err_null_pointer, "The input character pointer is NULL");
    return nullptr;
  }
  int status = 0;
  TEXT_s* t = TEXT_cs_convert_to_utf8(s, TEXT__session_codeset, &status);
  // At checking level 1 or more the partial text is freed before the raise, since the caller would
  // not receive it. At level 0 the partial text is returned and nothing tells the caller that it
  // is incomplete.
  if (status != 0 && MACH__checking_level >= 1) {
    TEXT_free(t);
    ERROR_raise(ERROR_line, TEXT_err_no_translation,
                " The instring %s  could not be completely converted to UTF-8", s);
  }
  return t;
}

bool TEXT_init_string_quiet(TEXT_s** result, const char* s) {
  *result = nullptr;
  if (s == nullptr) return true;
  TEXT_init_module();
  int status = 0;
  unsigned char* utf8 = TEXT_cs_init_om_string(s, &status);
  if (utf8 == nullptr) return false;
  // TEXT_create_string can raise, and the converted buffer belongs to this function, so it is
  // freed on that path too before the exception goes on.
  try {
    *result = TEXT_create_string(reinterpret_cast<char*>(utf8));
  } catch (...) {
    SM_free(utf8);
    throw;
  }
  SM_free(utf8);
  // False can come with a text: when the conversion was only partial, *result holds what was
  // converted and the caller still has to free it.
  return status == 0;
}

TEXT_s* TEXT_init_char(char c, int n) {
  // A byte above 127 is not a whole character in UTF-8, so repeating it would give an invalid
  // text. At checking level 0 it is replaced by '#'.
  if (static_cast<unsigned char>(c) > 127) {
    if (MACH__checking_level >= 1)
      ERROR_raise(ERROR_line, TEXT_err_invalid_input, "The initialisation character is not-ascii.");
    c = '#';
  }
  if (n < 0) {
    if (MACH__checking_level >= 1)
      ERROR_raise(ERROR_line, TEXT_err_invalid_input, "The input is negative");
    return nullptr;
  }
  // The addition is done in size_t, so the largest int does not overflow.
  char* text = TEXT__mm_alloc(size_t(n) + 1);
  if (text == nullptr) return nullptr;
  // The ASCII character 0 ends the text where it stands: the pad goes behind it.
  const size_t length = c == '\0' ? 0 : size_t(n);
  std::memset(text, c, length);
  TEXT__terminate(text, length);
  return reinterpret_cast<TEXT_s*>(text);
}

TEXT_s* TEXT_copy(const TEXT_s* t) {
  if (t == nullptr) return nullptr;
  TEXT__trace_op("TEXT_copy called validating the TEXT_p_t:\n", t);
  TEXT_s* copy = TEXT__make(as_chars(t), std::strlen(as_chars(t)));
  if (TEXT__trace) ERROR_lprintf("TEXT_p_t copied returning the copy.\n");
  return copy;
}

void TEXT_free(TEXT_s* t) {
  if (t == nullptr) return;
  TEXT__trace_op("TEXT_free called validating the TEXT_p_t:\n", t);
  char* text = as_chars(t);
  // The text is first checked without a report. If that fails, the check is run again with the
  // Text_validate flag on, its result ignored, before the raise.
  if (MACH__checking_level >= 1 && !TEXT__validate_and_count(t, nullptr)) {
    TEXT__register_tokens();
    RDEBUG_set_flag("Text_validate", RDEBUG_ON);
    TEXT_mm_validate_string(t);
    ERROR_raise(ERROR_line, TEXT_err_invalid_structure, "%s", "");
  }
  // The byte in front must be the ownership mark. For a pointer into the middle of a text, that
  // byte is one of the text's own characters, so nothing is freed; at checking level 0 the call
  // simply returns.
  if (reinterpret_cast<unsigned char*>(text)[-1] != TEXT__PAD_OWNED) {
    if (MACH__checking_level >= 1)
      ERROR_raise(ERROR_line, TEXT_err_invalid_structure,
                  "Did you try to free an OM text string or a pointer into the middle of "
                  "another TEXT_p_t?");
    return;
  }
  TEXT__mm_free(text);
}

// The arguments are addresses of TEXT_s pointer variables, not texts, and n must match their
// number, because a variadic call cannot check either.
void TEXT_free_list(int n, ...) {
  if (n <= 0) {
    if (MACH__checking_level >= 1)
      ERROR_raise(ERROR_line, TEXT_err_invalid_input, "The count of texts is not positive");
    return;
  }
  va_list args;
  va_start(args, n);
  for (int i = 0; i < n; ++i) {
    TEXT_s** variable = va_arg(args, TEXT_s**);
    if (variable != nullptr && *variable != nullptr) {
      // The variable is cleared before the free, so it does not keep a dead pointer even if
      // TEXT_free raises. The same variable listed twice is freed once, but two variables must not
      // hold the same text.
      TEXT_s* t = *variable;
      *variable = nullptr;
      TEXT_free(t);
    }
  }
  va_end(args);
}

void TEXT_free_locale(char* s) {
  if (s == nullptr) return;
  // The mark is changed while s is still allocated, so this has to come before SM_free.
  TEXT_mm_mark_persistent(s);
  SM_free(s);
}

// Frees the texts and their array but not the struct, which stays with the caller and is reset so
// that it does not point at freed memory.
void TEXT_free_lines(TEXT_lines_s* lines) {
  if (lines == nullptr) return;
  for (int i = 0; i < lines->count && lines->lines != nullptr; ++i) TEXT_free(lines->lines[i]);
  SM_free(lines->lines);
  lines->count = 0;
  lines->lines = nullptr;
}

// Returns the text's own bytes, not a copy: the pointer lasts only as long as the text and must
// not be freed separately. Null gives null.
const char* TEXT_to_utf8(const TEXT_s* t) {
  TEXT__trace_op("TEXT_to_utf8 called validating the TEXT_p_t:\n", t);
  return as_chars(t);
}

int TEXT_to_locale(char** result, TEXT_s* t) { return TEXT_to_locale_sized(result, t, -1); }

int TEXT_to_locale_sized(char** result, TEXT_s* t, int max_bytes) {
  *result = nullptr;
  if (t == nullptr) return 1;
  TEXT__trace_op("TEXT_to_locale_sized called validating the TEXT_p_t:\n", t);
  TEXT_init_module();
  // An empty text needs no conversion and gets a persistent empty string, without passing through
  // TEXT__mm_track_locale.
  if (as_chars(t)[0] == '\0') {
    *result = SM_string_copy_persistent("");
    return 1;
  }
  int status = 0;
  char* s = TEXT_cs_convert_to_codeset(t, max_bytes, TEXT__session_codeset, &status);
  try {
    TEXT__mm_track_locale(s);
  } catch (...) {
    SM_free(s);  // never handed out
    throw;
  }
  *result = s;
  // A lossy conversion returns 0 but still hands out the string, so the caller owns *result in
  // both cases.
  if (status != 0) {
    ERROR_lprintf("Warning: The TEXT_p_t could not be translated completely\n");
    return 0;
  }
  return 1;
}

unsigned short* TEXT_to_utf16(TEXT_s* t) {
  if (t == nullptr) return nullptr;
  TEXT__trace_op("TEXT_to_utf16 called validating the TEXT_p_t:\n", t);
  const std::vector<unsigned> codes = TEXT__decode(t);
  auto* out = static_cast<unsigned short*>(
      TEXT__mm_need(SM_alloc(codes.size() * sizeof(unsigned short))));
  // A decoded character has at most three bytes, which carry 4 + 6 + 6 = 16 bits, so each code
  // fits one unit and the cast loses nothing. The closing 0 is part of codes and ends the output
  // too.
  for (size_t i = 0; i < codes.size(); ++i) out[i] = static_cast<unsigned short>(codes[i]);
  return out;
}

// No size is passed, so the buffer must hold the whole text and its terminator.
void TEXT_strcpy(char* buffer, TEXT_s* t) {
  TEXT__trace_op("TEXT_strcpy called validating the TEXT_p_t:\n", t);
  if (t == nullptr) {
    buffer[0] = '\0';
    return;
  }
  std::strcpy(buffer, as_chars(t));
}

int TEXT_strncpy(char* buffer, TEXT_s* t, int n) {
  TEXT__trace_op("TEXT_strncpy called validating the TEXT_p_t:\n", t);
  if (t == nullptr || n < 0) {
    buffer[0] = '\0';
    return 0;
  }
  const auto* s = reinterpret_cast<const unsigned char*>(as_chars(t));
  const int length = int(std::strlen(as_chars(t)));
  int copied = n >= length ? length : n;
  // n counts bytes. For "a" followed by C3 A9 and n = 2, s[2] is A9, a trailing byte, so copied
  // goes back to 1 and only "a" is copied.
  if (copied < length) {
    // Never half a character: back to the lead byte of the one byte n falls into.
    while (copied > 0 && (s[copied] & 0xC0) == 0x80) --copied;
  }
  std::memcpy(buffer, s, size_t(copied));
  return copied;
}

TEXT__utf8_char_s TEXT__read_utf8(const char* s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  const unsigned char lead = p[0];
  if (lead < 0x80) return {lead, 1, TEXT__utf8_ok, 0};
  int more;
  unsigned value, least;
  if ((lead & 0xE0) == 0xC0) {
    more = 1;
    value = lead & 0x1Fu;
    // least is the smallest value that needs this many bytes. The pair C1 81 decodes to 0x41,
    // below 0x80, and is therefore reported as overlong.
    least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    more = 2;
    value = lead & 0x0Fu;
    least = 0x800;
  } else {
    // Reached by a stray trailing byte or a lead of F0 and above. The trailing bytes behind it are
    // skipped with it, so F0 9F 98 80 is one fault of length 4. The terminator is not a trailing
    // byte and stops the loop.
    int n = 1;
    while ((p[n] & 0xC0) == 0x80) ++n;
    return {0, n, TEXT__utf8_bad_lead, lead};
  }
  for (int i = 1; i <= more; ++i) {
    // The length leaves out the offending byte, so it is read again as a possible start: C3 41 is
    // a fault of length 1, followed by "A". If the text ends inside a character, the offending
    // byte is the terminator, and the caller does not step over it.
    if ((p[i] & 0xC0) != 0x80) return {0, i, TEXT__utf8_bad_trail, p[i]};
    value = (value << 6) | (p[i] & 0x3Fu);
  }
  if (value < least) return {value, more + 1, TEXT__utf8_overlong, lead};
  return {value, more + 1, TEXT__utf8_ok, 0};
}

// out must have room for strlen(in) + 1 entries. For "a", C3, "b" the lenient form writes a, '#',
// b, while the strict form at checking level 0 writes a, b; both return false. A bad lead byte
// leaves no '#' in either form.
bool TEXT__cs_utf8_to_unicode(const char* in, unsigned* out, int* count, bool lenient) {
  const char* p = in;
  int n = 0;
  bool complete = true;
  while (*p != 0) {
    const TEXT__utf8_char_s c = TEXT__read_utf8(p);
    p += c.length;
    switch (c.fault) {
      case TEXT__utf8_ok:
        out[n++] = c.value;
        break;
      case TEXT__utf8_bad_lead:
        complete = false;
        decode_failure(lenient, TEXT_err_lead_too_long, "unexpected lead byte %x\n", c.byte);
        break;
      case TEXT__utf8_bad_trail:
        complete = false;
        decode_failure(lenient, TEXT_err_invalid_lead, "Invalid trailing byte %x\n", c.byte);
        if (lenient) out[n++] = '#';
        break;
      case TEXT__utf8_overlong:
        complete = false;
        decode_failure(lenient, TEXT_err_invalid_lead, "Invalid rune %x\n", c.value);
        if (lenient) out[n++] = '#';
        break;
    }
  }
  out[n] = 0;
  if (count != nullptr) *count = n;
  return complete;
}

int TEXT_cs_unicode_to_utf8(unsigned* codes, TEXT_s** result) {
  size_t count = 0;
  while (codes[count] != 0) ++count;
  // A code up to 0xFFFF takes at most three bytes, so 3 * count covers the text and the extra 3
  // leaves room for its end.
  char* text = TEXT__mm_alloc(3 * count + 3);
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    const unsigned c = codes[i];
    // Larger codes would need a fourth byte. At checking level 1 or more the buffer is released
    // before the raise; at 0 the conversion stops here and the text keeps what came before.
    if (c > 0xFFFF) {
      if (MACH__checking_level >= 1) {
        TEXT__mm_free(text);
        ERROR_raise(ERROR_line, TEXT_err_lead_too_long, "unexpected unicode character %x\n", c);
      }
      ERROR_lprintf("Error: unexpected unicode character %x\n", c);
      break;
    }
    if (c < 0x80) {
      text[n++] = char(c);
    } else if (c < 0x800) {
      text[n++] = char(0xC0 | (c >> 6));
      text[n++] = char(0x80 | (c & 0x3F));
    } else {
      // 0x20AC splits into 2, 2 and 0x2C, which gives the bytes E2 82 AC.
      text[n++] = char(0xE0 | (c >> 12));
      text[n++] = char(0x80 | ((c >> 6) & 0x3F));
      text[n++] = char(0x80 | (c & 0x3F));
    }
  }
  TEXT__terminate(text, n);
  *result = reinterpret_cast<TEXT_s*>(text);
  // The length in bytes, terminator excluded, not the number of characters.
  return int(n);
}

}  // extern "C"
