// Code sets: the session code set, the converters between each code set and code points, and
// the entry points that turn C strings into texts and back.

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "kelp/env/env.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/text/text_cs_tables.h"
#include "kelp/text/text_private.h"

// Converts between strings in any of the 22 code sets and 0-terminated arrays of code points, and
// from those to UTF-8. The kCodesets table picks the converters and mapping table for a code set.
// Inward, to_codes decodes the bytes and the codes are then written as UTF-8. Outward,
// TEXT__decode gives the codes and the record's from_unicode writes them through a reverse table.
// Mapping tables are built on first use and shared by later calls; the reverse ones lie in
// persistent storage and are rebuilt once reverse_hold has lapsed. The table-driven converters
// write "#" for a character they cannot map and return false.
static_assert(TEXT__SCRAMBLE_BASE % 256 == 0 && TEXT__SCRAMBLE_BASE >= 0xE000 &&
                  TEXT__SCRAMBLE_BASE + 0x80 <= 0xF900,
              "the test mapping's block lies in the private-use area");

namespace {

// Marks "no mapping" in the forward and the reverse tables and a miss in lookup_pair. It is the
// largest 16-bit value and no character in Unicode, so it cannot hide a real one.
constexpr unsigned kNone = 0xFFFF;

// The out array needs length + 1 entries, because a closing 0 follows the codes. In the other
// direction a negative max_bytes means no limit, and the limit leaves out the closing NUL, so a
// limited buffer needs max_bytes + 1 bytes.
typedef bool (*to_unicode_fn)(char* in, unsigned* out, int length, unsigned short* table);
typedef bool (*from_unicode_fn)(char* out, int max_bytes, unsigned* codes, int count,
                                unsigned short* table);

// Drops the table argument to fit to_unicode_fn; the EUC converter fetches the SJIS table itself.
bool euc_to_unicode(char* in, unsigned* out, int length, unsigned short*) {
  return TEXT__cs_euc_to_unicode(in, out, length);
}
// The length is not passed on, so the string must end with a NUL.
bool utf8_to_unicode(char* in, unsigned* out, int, unsigned short*) {
  return TEXT__cs_utf8_to_unicode(in, out, nullptr, true);
}

// A kSingle table has 256 entries indexed by the byte, a kDouble one is expanded from generated
// rows to 65536 entries, and a kNoTable converter ignores its table argument.
enum TableKind { kNoTable, kSingle, kDouble };

struct TEXT_cs_codeset_s {
  from_unicode_fn from_unicode;
  to_unicode_fn to_unicode;
  TableKind kind;
  const unsigned short* single; /* the byte table */
  const TEXT__cs_dbcs_data_s* dbcs;
};

// Indexed by the code set number, so the rows must stay in the order of TEXT_cs_codeset_e. ASCII
// has no to_unicode because to_codes handles it before it looks here.
const TEXT_cs_codeset_s kCodesets[TEXT_CODESET_COUNT] = {
    {TEXT__cs_unicode_to_ascii, nullptr, kNoTable, nullptr, nullptr},
    {TEXT__cs_unicode_to_single, TEXT__cs_single_to_unicode, kSingle, TEXT__cs_table_iso8859_1,
     nullptr},
    {TEXT__cs_unicode_to_euc, euc_to_unicode, kNoTable, nullptr, nullptr},
    {TEXT__cs_unicode_to_sjis, TEXT__cs_sjis_to_unicode, kDouble, nullptr, &TEXT__cs_dbcs_sjis},
    {TEXT__cs_unicode_to_single, TEXT__cs_single_to_unicode, kSingle, TEXT__cs_table_iso8859_4,
     nullptr},
    {TEXT__cs_unicode_to_single, TEXT__cs_single_to_unicode, kSingle, TEXT__cs_table_iso8859_5,
     nullptr},
    {TEXT__cs_unicode_to_single, TEXT__cs_single_to_unicode, kSingle, TEXT__cs_table_iso8859_8,
     nullptr},
    {TEXT__cs_unicode_to_big5, TEXT__cs_big5_to_unicode, kDouble, nullptr, &TEXT__cs_dbcs_big5},
    {TEXT__cs_unicode_to_single, TEXT__cs_single_to_unicode, kSingle, TEXT__cs_table_iso8859_1,
     nullptr},
    {TEXT__cs_unicode_to_single, TEXT__cs_single_to_unicode, kSingle, TEXT__cs_table_iso8859_2,
     nullptr},
    {TEXT__cs_unicode_to_single, TEXT__cs_single_to_unicode, kSingle, TEXT__cs_table_iso8859_1,
     nullptr},
    {TEXT__cs_unicode_to_single, TEXT__cs_single_to_unicode, kSingle, TEXT__cs_table_iso8859_1,
     nullptr},
    {TEXT__cs_unicode_to_ksc, TEXT__cs_ksc_to_unicode, kDouble, nullptr, &TEXT__cs_dbcs_ksc},
    {TEXT__cs_unicode_to_gb2312, TEXT__cs_gb2312_to_unicode, kDouble, nullptr,
     &TEXT__cs_dbcs_gb2312},
    {TEXT__cs_unicode_to_single, TEXT__cs_single_to_unicode, kSingle, TEXT__cs_table_cp1251,
     nullptr},
    {TEXT__cs_unicode_to_single, TEXT__cs_single_to_unicode, kSingle, TEXT__cs_table_cp1255,
     nullptr},
    {TEXT__cs_unicode_to_single, TEXT__cs_single_to_unicode, kSingle, TEXT__cs_table_cp1250,
     nullptr},
    {TEXT__cs_unicode_to_single, TEXT__cs_single_to_unicode, kSingle, TEXT__cs_table_cp1252,
     nullptr},
    {TEXT__cs_unicode_to_single, TEXT__cs_single_to_unicode, kSingle, TEXT__cs_table_iso8859_15,
     nullptr},
    {TEXT__cs_unicode_to_single, TEXT__cs_single_to_unicode, kSingle, TEXT__cs_table_cp1253,
     nullptr},
    {TEXT__cs_unicode_to_single, TEXT__cs_single_to_unicode, kSingle, TEXT__cs_table_iso8859_7,
     nullptr},
    {TEXT__cs_unicode_to_utf8_bytes, utf8_to_unicode, kNoTable, nullptr, nullptr},
};

// Filled for the double-byte code sets alone, at first use, and kept for the life of the process.
// Single-byte code sets use the table in their record directly.
unsigned short* forward_tables[TEXT_CODESET_COUNT];
unsigned short* reverse_tables[TEXT_CODESET_COUNT];  // in the persistent area, under reverse_hold
SM__Hold reverse_hold;

// TEXT_cs_get_codeset hands out a pointer to this buffer, so the caller must not free it, and the
// next call overwrites the name.
char code_page_name[64];
// Holds 437 until TEXT_cs_get_codeset resolves a locale; an empty code page name gives 437 too.
unsigned windows_code_page = 437;

bool valid_codeset(int codeset) { return codeset >= 0 && codeset < TEXT_CODESET_COUNT; }

// Expands the generated rows once into the full table of 65536 codes.
unsigned short* expand_dbcs(const TEXT__cs_dbcs_data_s* data) {
  auto* table = new unsigned short[65536];
  for (int i = 0; i < 65536; ++i) table[i] = kNone;
  // Single bytes take indexes 0 to 255 and a pair takes lead * 256 + trail, so the two share one
  // table without overlap as long as leads are not 0.
  for (int b = 0; b < 256; ++b) table[b] = data->singles[b];
  for (int r = 0; r < data->n_rows; ++r) {
    const unsigned lead = data->leads[r];
    // A row covers a fixed span of trail bytes; trails outside it keep kNone and are reported as
    // invalid.
    for (int i = 0; i < TEXT__CS_ROW_WIDTH; ++i)
      table[lead * 256 + TEXT__CS_ROW_FIRST_TRAIL + unsigned(i)] = data->rows[r][i];
  }
  return table;
}

// A bad character of a double-byte converter.
void log_invalid(const char* format, unsigned code) { ERROR_lprintf(format, code); }

// The double-byte converters share one walk; a lead byte takes the next byte with it. A lead
// at the end of the string (its trail the NUL or beyond length) gives "#" and ends the walk
// instead of reading past the terminator.
bool dbcs_to_unicode(const char* in, unsigned* out, int length, const unsigned short* table,
                     unsigned lead_first, unsigned lead_last, unsigned lead_first2,
                     unsigned lead_last2, const char* message, bool two_values) {
  const auto* p = reinterpret_cast<const unsigned char*>(in);
  int n = 0;
  bool complete = true;
  for (int i = 0; i < length && p[i] != 0; ++i) {
    const unsigned c = p[i];
    // A range whose first is above its last matches nothing; code sets with one lead range pass 1,
    // 0 for the second.
    const bool lead = (c >= lead_first && c <= lead_last) || (c >= lead_first2 && c <= lead_last2);
    unsigned code = c;
    if (lead) {
      if (i + 1 >= length || p[i + 1] == 0) {
        complete = false;
        out[n++] = '#';
        if (two_values)
          ERROR_lprintf(message, c, 0u);
        else
          log_invalid(message, c << 8);
        break;
      }
      // The trail is consumed here, so the loop goes on after the pair: 0x82 0xA0 gives index
      // 0x82A0. If the pair turns out invalid, both bytes together become one "#".
      code = c * 256 + p[++i];
    }
    const unsigned value = table[code];
    if (value == kNone) {
      complete = false;
      out[n++] = '#';
      if (two_values)
        ERROR_lprintf(message, code >> 8, code & 0xFF);
      else
        log_invalid(message, code);
    } else {
      out[n++] = value;
    }
  }
  // Each code uses up at least one byte, so the closing 0 lands at out[length] at the latest.
  out[n] = 0;
  return complete;
}

// One character of output within the limit: false when it would not fit.
bool fits(int used, int more, int max_bytes) { return max_bytes < 0 || used + more <= max_bytes; }

// Writes codes through a reverse table. The result is false when a character had no mapping;
// stopping at max_bytes does not change it.
bool dbcs_from_unicode(char* out, int max_bytes, const unsigned* codes, int count,
                       const unsigned short* reverse) {
  int n = 0;
  bool complete = true;
  for (int i = 0; i < count; ++i) {
    const unsigned c = codes[i];
    // Codes above 0xFFFF would index past the 65536 entries, so they count as unmapped.
    unsigned code = c <= 0xFFFF ? reverse[c] : kNone;
    if (code == kNone) {
      complete = false;
      ERROR_lprintf("Error: The following %x (in unicode) character invalid\n", c);
      code = '#';
    }
    const int width = code > 0xFF ? 2 : 1;
    // The whole character is tested before its first byte is written, so a pair is never split.
    // With max_bytes 3 and two double-byte characters, the first is written, 2 + 2 exceeds 3, and
    // the string ends after 2 bytes.
    if (!fits(n, width, max_bytes)) break;
    if (width == 2) out[n++] = char(code >> 8);
    out[n++] = char(code & 0xFF);
  }
  out[n] = '\0';
  return complete;
}

// The buffer needs 3 bytes for each code and one for the NUL. A code above 0xFFFF ends the string,
// since texts hold at most 3 bytes a character. The returned length leaves out the NUL.
size_t encode_utf8(const unsigned* codes, char* out) {
  size_t n = 0;
  for (; *codes != 0; ++codes) {
    const unsigned c = *codes;
    if (c > 0xFFFF) break;
    if (c < 0x80) {
      out[n++] = char(c);
    } else if (c < 0x800) {
      out[n++] = char(0xC0 | (c >> 6));
      out[n++] = char(0x80 | (c & 0x3F));
    } else {
      // Splits the 16 bits into 4, 6 and 6: 0x3042 becomes E3 81 82.
      out[n++] = char(0xE0 | (c >> 12));
      out[n++] = char(0x80 | ((c >> 6) & 0x3F));
      out[n++] = char(0x80 | (c & 0x3F));
    }
  }
  out[n] = '\0';
  return n;
}

// Code points of s in codeset; false when some became "#". ASCII bytes of 128 or more raise
// when ascii_raises, else become "#".
bool to_codes(const char* s, int codeset, std::vector<unsigned>& codes, bool ascii_raises) {
  const size_t length = std::strlen(s);
  // A character takes at least one byte, so length + 1 entries hold the codes and the closing 0.
  // The zero fill also provides that 0 for the ASCII branch, which does not write one.
  codes.assign(length + 1, 0);
  if (codeset == TEXT_CODESET_ASCII) {
    bool complete = true;
    for (size_t i = 0; i < length; ++i) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 128) {
        if (ascii_raises)
          ERROR_raise(ERROR_line, TEXT_err_ascii_8bit, "Unexpected ASCII character %c\n", c);
        complete = false;
        codes[i] = '#';
      } else {
        codes[i] = c;
      }
    }
    return complete;
  }
  // The table is null for EUC and UTF-8, whose adapters ignore it.
  return kCodesets[codeset].to_unicode(const_cast<char*>(s), codes.data(), int(length),
                                       TEXT__cs_table(codeset));
}

// Binary search, so the pairs must be in ascending order of their first column. A miss gives
// kNone, and so does an empty table.
unsigned lookup_pair(const unsigned short (*pairs)[2], int count, unsigned c) {
  int lo = 0, hi = count - 1;
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    if (pairs[mid][0] == c) return pairs[mid][1];
    if (pairs[mid][0] < c)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return kNone;
}

unsigned char* korean_convert(char* utf8) {
  if (utf8 == nullptr) return nullptr;
  std::vector<unsigned> codes(std::strlen(utf8) + 1);
  int count = 0;
  TEXT__cs_utf8_to_unicode(utf8, codes.data(), &count, false);
  for (int i = 0; i < count; ++i) codes[size_t(i)] = TEXT__korean_code(codes[size_t(i)]);
  // A mapped code may need more UTF-8 bytes than the one it replaces, so the size allows 3 bytes
  // for each input byte.
  auto* out =
      static_cast<char*>(TEXT__mm_need(SM_alloc_persistent(3 * std::strlen(utf8) + 1)));
  encode_utf8(codes.data(), out);
  return reinterpret_cast<unsigned char*>(out);
}

}  // namespace

extern "C" {

// The const is cast away only to fit the converters' signature: the single-byte tables are
// constant data and must not be written through this pointer. The result is null for an unknown
// code set and for one that uses no table.
unsigned short* TEXT__cs_table(int codeset) {
  if (!valid_codeset(codeset)) return nullptr;
  const TEXT_cs_codeset_s& record = kCodesets[codeset];
  if (record.kind == kSingle) return const_cast<unsigned short*>(record.single);
  if (record.kind == kDouble) {
    if (forward_tables[codeset] == nullptr) forward_tables[codeset] = expand_dbcs(record.dbcs);
    return forward_tables[codeset];
  }
  return nullptr;
}

unsigned short* TEXT__cs_reverse_table(int codeset) {
  if (!valid_codeset(codeset) || kCodesets[codeset].kind == kNoTable) return nullptr;
  // The tables went with the storage manager's run they were built in: build them again.
  if (reverse_hold.lapsed()) {
    // One hold covers the tables of all code sets, so they are all forgotten together, not just
    // the one asked for.
    std::fill(std::begin(reverse_tables), std::end(reverse_tables), nullptr);
    reverse_hold.drop();
  }
  if (reverse_tables[codeset] != nullptr) return reverse_tables[codeset];
  const unsigned short* forward = TEXT__cs_table(codeset);
  // A single-byte forward table ends at 256 entries, and reading on would overrun it. The reverse
  // table is full size in both cases because it is indexed by code point.
  const int size = kCodesets[codeset].kind == kSingle ? 256 : 65536;
  auto* reverse = static_cast<unsigned short*>(
      TEXT__mm_need(SM_alloc_persistent(65536 * sizeof(unsigned short))));
  for (int i = 0; i < 65536; ++i) reverse[i] = kNone;
  // Ascending, so the higher code wins where two share a character.
  for (int code = 0; code < size; ++code) {
    // Skipping kNone keeps unused codes from being entered as the mapping of 0xFFFF.
    if (forward[code] != kNone) reverse[forward[code]] = static_cast<unsigned short>(code);
  }
  // This follows the loop so that these entries win over what it stored. Only the outward
  // direction changes: decoding 0x8160 still gives what the forward table holds. EUC output passes
  // through this table and gets the same entries.
  if (codeset == TEXT_CODESET_SJIS) {
    // JIS X 0208's own code points, for text that came from a standard converter.
    reverse[0x301C] = 0x8160;
    reverse[0x2016] = 0x8161;
    reverse[0x2212] = 0x817C;
    reverse[0x00A2] = 0x8191;
    reverse[0x00A3] = 0x8192;
    reverse[0x00AC] = 0x81CA;
  }
  reverse_tables[codeset] = reverse;
  // Taken once the table is stored, so that a later call can tell through lapsed() whether the
  // storage behind it is still there.
  reverse_hold.take();
  return reverse;
}

// Takes the part between the first "." and an "@": "ja_JP.eucJP" gives "eucJP" and
// "de_DE.ISO-8859-15@euro" gives "ISO-8859-15". A locale without a dot, such as "C", gives an
// empty name, and a long name is cut to size - 1 bytes.
void TEXT__cs_code_page_of_locale(const char* locale, char* name, size_t size) {
  name[0] = '\0';
  if (locale == nullptr || size == 0) return;
  const char* dot = std::strchr(locale, '.');
  if (dot == nullptr) return;
  ++dot;
  size_t n = std::strcspn(dot, "@");
  if (n >= size) n = size - 1;
  std::memcpy(name, dot, n);
  name[n] = '\0';
}

// Gives the code set number, or -2 for a name in neither list, which TEXT__cs_resolve_codeset then
// settles. The Windows names must match exactly; the others are compared after folding, so
// "ISO-8859-15" becomes "iso885915" and gives 18 with code page 28605.
int TEXT__cs_codeset_of_name(const char* name, unsigned* windows_cp) {
  struct Entry {
    const char* name;
    int codeset;
    unsigned code_page;
  };
  static const Entry kWindows[] = {{"437", 0, 437},    {"932", 3, 932},    {"850", 1, 850},
                                   {"1251", 14, 1251}, {"1253", 19, 1253}, {"1255", 15, 1255},
                                   {"1250", 16, 1250}, {"949", 12, 949},   {"950", 7, 950},
                                   {"936", 13, 936},   {"1252", 17, 1252}};
  // Linux names, compared without case, "-" or "_".
  static const Entry kLinux[] = {
      {"utf8", 21, 65001},    {"iso88591", 1, 28591},   {"iso88592", 9, 28592},
      {"iso88594", 4, 28594}, {"iso88595", 5, 28595},   {"iso88597", 20, 28597},
      {"iso88598", 6, 28598}, {"iso885915", 18, 28605}, {"eucjp", 2, 20932},
      {"sjis", 3, 932},       {"shiftjis", 3, 932},     {"cp932", 3, 932},
      {"big5", 7, 950},       {"cp950", 7, 950},        {"euckr", 12, 949},
      {"cp949", 12, 949},     {"uhc", 12, 949},         {"gb2312", 13, 936},
      {"gbk", 13, 936},       {"cp936", 13, 936},       {"cp1250", 16, 1250},
      {"cp1251", 14, 1251},   {"cp1252", 17, 1252},     {"cp1253", 19, 1253},
      {"cp1255", 15, 1255}};
  unsigned dummy = 0;
  if (windows_cp == nullptr) windows_cp = &dummy;
  // No name, as with the "C" locale, means ASCII.
  if (name == nullptr || name[0] == '\0') {
    *windows_cp = 437;
    return 0;
  }
  *windows_cp = unsigned(std::strtoul(name, nullptr, 10));
  // The number just parsed stays in windows_cp when no entry matches: "1254" gives -2 with code
  // page 1254, and a name that starts with a letter gives 0.
  for (const Entry& e : kWindows) {
    if (std::strcmp(e.name, name) == 0) {
      *windows_cp = e.code_page;
      return e.codeset;
    }
  }
  char folded[64];
  size_t n = 0;
  for (const char* p = name; *p != '\0' && n + 1 < sizeof folded; ++p) {
    if (*p == '-' || *p == '_') continue;
    // Folds A to Z by hand, so the result does not depend on the locale being examined.
    folded[n++] = char((*p >= 'A' && *p <= 'Z') ? *p - 'A' + 'a' : *p);
  }
  folded[n] = '\0';
  for (const Entry& e : kLinux) {
    if (std::strcmp(e.name, folded) == 0) {
      *windows_cp = e.code_page;
      return e.codeset;
    }
  }
  return -2;
}

// Changes the locale of the whole process to the one from its environment, then works out the code
// set from the LC_CTYPE name.
TEXT_cs_codeset_t TEXT_cs_get_codeset(char** name) {
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_CTYPE, "");
  // Must come after the LC_ALL call, which would otherwise put back the environment's decimal
  // sign.
  std::setlocale(LC_NUMERIC, "C");  // numbers are written with a point
  TEXT__cs_code_page_of_locale(std::setlocale(LC_CTYPE, nullptr), code_page_name,
                               sizeof code_page_name);
  if (name != nullptr) *name = code_page_name;
  if (MACH__checking_level >= 2) ERROR_lprintf("Code page is %s\n", code_page_name);
  return static_cast<TEXT_cs_codeset_t>(
      TEXT__cs_resolve_codeset(code_page_name, &windows_code_page));
}

// The environment variable is read only when the name is unknown, so it cannot override a
// recognised locale.
int TEXT__cs_resolve_codeset(const char* name, unsigned* windows_cp) {
  int codeset = TEXT__cs_codeset_of_name(name, windows_cp);
  if (codeset != -2) return codeset;
  const char* value = ENV_translate_variable("ZRII_CODESET_NUMBER");
  codeset = -1;
  if (value != nullptr) {
    char* end = nullptr;
    const long v = std::strtol(value, &end, 10);
    // The whole value must be a number in range: "21" selects UTF-8, while an empty value, "21x"
    // and "22" leave -1.
    if (end != value && *end == '\0' && v >= 0 && v < TEXT_CODESET_COUNT) codeset = int(v);
  }
  return codeset;
}

unsigned TEXT_get_windows_code_page(void) { return windows_code_page; }

void TEXT_cs_print_codeset(void) {
  char* name = nullptr;
  // Works the code set out again from the locale instead of reading TEXT__session_codeset, so
  // printing also sets the process's locale again.
  const int codeset = TEXT_cs_get_codeset(&name);
  ERROR_lprintf("Session is running in codeset %s %d\n", name, codeset);
}

bool TEXT__cs_single_to_unicode(char* in, unsigned* out, int length, unsigned short* table) {
  if (MACH__checking_level >= 1 && table == nullptr)
    ERROR_assertion_failed(ERROR_line, "conversion_table != NULL");
  const auto* p = reinterpret_cast<const unsigned char*>(in);
  int n = 0;
  bool complete = true;
  for (int i = 0; i < length && p[i] != 0; ++i) {
    // Without a table each byte becomes "#".
    const unsigned value = table != nullptr ? table[p[i]] : kNone;
    if (value == kNone) {
      complete = false;
      out[n++] = '#';
    } else {
      out[n++] = value;
    }
  }
  out[n] = 0;
  return complete;
}

// Leads lie in two ranges with the single-byte katakana, 0xA1 to 0xDF, between them; those bytes
// are looked up on their own.
bool TEXT__cs_sjis_to_unicode(char* in, unsigned* out, int length, unsigned short* table) {
  return dbcs_to_unicode(in, out, length, table, 0x81, 0x9F, 0xE0, 0xEF,
                         "Error: The following %x %x SJIS character invalid\n", true);
}

bool TEXT__cs_big5_to_unicode(char* in, unsigned* out, int length, unsigned short* table) {
  return dbcs_to_unicode(in, out, length, table, 0xA1, 0xFE, 1, 0,
                         "Error: The following %x Big5 character invalid\n", false);
}

bool TEXT__cs_ksc_to_unicode(char* in, unsigned* out, int length, unsigned short* table) {
  return dbcs_to_unicode(in, out, length, table, 0x81, 0xFE, 1, 0,
                         "Error: The following %x ksc character invalid\n", false);
}

bool TEXT__cs_gb2312_to_unicode(char* in, unsigned* out, int length, unsigned short* table) {
  return dbcs_to_unicode(in, out, length, table, 0x81, 0xFE, 1, 0,
                         "Error: The following %x gb2312 character invalid\n", false);
}

// Both bytes must be 0x21 to 0x7E. Two JIS rows share one SJIS lead: the odd row takes the trails
// up to 0x9E, the even row those from 0x9F. For example 0x24 0x22 is an even row: 0x12 + 0x70 =
// 0x82, and 0x22 + 0x7D = 0x9F, which moves up to 0xA0.
void TEXT__cs_jis_to_sjis(unsigned* first, unsigned* second) {
  unsigned c1 = *first, c2 = *second;
  if (c1 & 1) {
    c1 = (c1 + 1) / 2 + 0x70;
    c2 += 0x1F;
  } else {
    c1 = c1 / 2 + 0x70;
    c2 += 0x7D;
  }
  // Leads jump from 0x9F to 0xE0 to leave room for the single-byte katakana.
  if (c1 >= 0xA0) c1 += 0x40;
  // 0x7F is not used as a trail byte, so the trails from there on move up by one.
  if (c2 >= 0x7F) c2 += 1;
  *first = c1;
  *second = c2;
}

// Undoes TEXT__cs_jis_to_sjis: 0x82 0xA0 has a trail of at least 0x9F, so it is an even row, (0x82
// - 0x81) * 2 + 0x22 = 0x24, and 0xA0 - 0x7E = 0x22.
void TEXT__cs_sjis_to_jis(unsigned* first, unsigned* second) {
  unsigned c1 = *first, c2 = *second;
  // The second base closes the gap in the leads: 0x9F gives rows 0x5D and 0x5E, and 0xE0 goes on
  // with 0x5F and 0x60.
  const unsigned base = c1 < 0xA0 ? 0x81 : 0xC1;
  if (c2 < 0x9F) {
    c1 = (c1 - base) * 2 + 0x21;
    c2 -= c2 > 0x7F ? 0x20 : 0x1F;
  } else {
    c1 = (c1 - base) * 2 + 0x22;
    c2 -= 0x7E;
  }
  *first = c1;
  *second = c2;
}

// Rewrites the string as SJIS and decodes that, so EUC needs no table of its own. The SJIS form is
// never longer than the input, which is why length + 1 bytes are enough.
bool TEXT__cs_euc_to_unicode(char* in, unsigned* out, int length) {
  const auto* p = reinterpret_cast<const unsigned char*>(in);
  std::vector<char> sjis(size_t(length) + 1);
  size_t n = 0;
  bool complete = true;
  for (int i = 0; i < length && p[i] != 0; ++i) {
    const unsigned c = p[i];
    const unsigned next = i + 1 < length ? p[i + 1] : 0u;
    if (c >= 0xA1 && c <= 0xFE && next >= 0xA1 && next <= 0xFE) {
      // EUC is JIS with the high bit set: 0xA4 0xA2 becomes 0x24 0x22, then SJIS 0x82 0xA0.
      unsigned a = c - 0x80, b = next - 0x80;
      TEXT__cs_jis_to_sjis(&a, &b);
      sjis[n++] = char(a);
      sjis[n++] = char(b);
      ++i;
    } else if (c == 0x8E && next >= 0xA1 && next <= 0xDF) {
      // 0x8E announces a half-width katakana, which SJIS writes as the same byte without a prefix.
      sjis[n++] = char(next);
      ++i;
    } else if (c >= 0x01 && c <= 0x7E) {
      sjis[n++] = char(c);
    } else {
      // Only the bad byte is replaced and the next is examined afresh, so 0xA4 0x41 gives "#A".
      complete = false;
      sjis[n++] = '#';
      if (next == 0 && (c == 0x8E || (c >= 0xA1 && c <= 0xFE))) break;  // its partner was the NUL
    }
  }
  sjis[n] = '\0';
  // Runs before the results are combined, because out must be filled even when the first step
  // already met a bad byte.
  const bool converted =
      TEXT__cs_sjis_to_unicode(sjis.data(), out, int(n), TEXT__cs_table(TEXT_CODESET_SJIS));
  return complete && converted;
}

bool TEXT__cs_unicode_to_ascii(char* out, int max_bytes, unsigned* codes, int count,
                               unsigned short*) {
  int n = 0;
  bool complete = true;
  for (int i = 0; i < count && fits(n, 1, max_bytes); ++i) {
    if (codes[i] < 128) {
      out[n++] = char(codes[i]);
    } else {
      complete = false;
      out[n++] = '#';
    }
  }
  out[n] = '\0';
  return complete;
}

bool TEXT__cs_unicode_to_single(char* out, int max_bytes, unsigned* codes, int count,
                                unsigned short* table) {
  if (MACH__checking_level >= 1 && table == nullptr)
    ERROR_assertion_failed(ERROR_line, "conversion_table != NULL");
  int n = 0;
  bool complete = true;
  for (int i = 0; i < count && fits(n, 1, max_bytes); ++i) {
    if (MACH__checking_level >= 1 && codes[i] >= 65536)
      ERROR_assertion_failed(ERROR_line, "unicode_in_string[inx]< 65536");
    // Here the table is the reverse one with 65536 entries, indexed by code point; a larger code
    // or a missing table gives "#".
    const unsigned b = (table != nullptr && codes[i] < 65536) ? table[codes[i]] : kNone;
    if (b == kNone) {
      complete = false;
      out[n++] = '#';
    } else {
      out[n++] = char(b);
    }
  }
  out[n] = '\0';
  return complete;
}

// The four double-byte code sets differ on output only in the reverse table handed in, which the
// caller gets from TEXT__cs_reverse_table.
bool TEXT__cs_unicode_to_sjis(char* out, int max_bytes, unsigned* codes, int count,
                              unsigned short* table) {
  return dbcs_from_unicode(out, max_bytes, codes, count, table);
}
bool TEXT__cs_unicode_to_big5(char* out, int max_bytes, unsigned* codes, int count,
                              unsigned short* table) {
  return dbcs_from_unicode(out, max_bytes, codes, count, table);
}
bool TEXT__cs_unicode_to_ksc(char* out, int max_bytes, unsigned* codes, int count,
                             unsigned short* table) {
  return dbcs_from_unicode(out, max_bytes, codes, count, table);
}
bool TEXT__cs_unicode_to_gb2312(char* out, int max_bytes, unsigned* codes, int count,
                                unsigned short* table) {
  return dbcs_from_unicode(out, max_bytes, codes, count, table);
}

bool TEXT__cs_unicode_to_euc(char* out, int max_bytes, unsigned* codes, int count,
                             unsigned short*) {
  std::vector<char> sjis(size_t(count) * 2 + 1);
  // No limit applies at this step, since max_bytes counts EUC bytes and the lengths differ: a
  // half-width katakana is one byte in SJIS but two in EUC.
  bool complete =
      dbcs_from_unicode(sjis.data(), -1, codes, count, TEXT__cs_reverse_table(TEXT_CODESET_SJIS));
  const auto* p = reinterpret_cast<const unsigned char*>(sjis.data());
  int n = 0;
  for (size_t i = 0; p[i] != 0; ++i) {
    const unsigned c = p[i];
    unsigned char bytes[2];
    int width;
    if (c >= 0xA1 && c <= 0xDF) {
      bytes[0] = 0x8E;
      bytes[1] = static_cast<unsigned char>(c);
      // Looking at p[i + 1] is within bounds because the string ends with a NUL, which also fails
      // the trail test.
      width = 2;
    } else if (((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xEF)) && p[i + 1] >= 0x40 &&
               p[i + 1] <= 0xFC) {
      unsigned a = c, b = p[++i];
      // Reverses the inward path: 0x82 0xA0 becomes 0x24 0x22 and, with the high bits set, 0xA4
      // 0xA2.
      TEXT__cs_sjis_to_jis(&a, &b);
      bytes[0] = static_cast<unsigned char>(a + 0x80);
      bytes[1] = static_cast<unsigned char>(b + 0x80);
      width = 2;
    } else if (c >= 0x01 && c <= 0x7E) {
      bytes[0] = static_cast<unsigned char>(c);
      width = 1;
    } else {
      // Also reached by 0x7F, which is outside the accepted single bytes.
      complete = false;
      bytes[0] = '#';
      width = 1;
    }
    if (!fits(n, width, max_bytes)) break;
    for (int k = 0; k < width; ++k) out[n++] = char(bytes[k]);
  }
  out[n] = '\0';
  return complete;
}

bool TEXT__cs_unicode_to_utf8_bytes(char* out, int max_bytes, unsigned* codes, int count,
                                    unsigned short*) {
  int n = 0;
  for (int i = 0; i < count; ++i) {
    const unsigned c = codes[i];
    // Such a code would need a fourth byte, so the output ends before it.
    if (c > 0xFFFF) {
      if (MACH__checking_level >= 1)
        ERROR_raise(ERROR_line, TEXT_err_lead_too_long, "unexpected unicode character %x\n", c);
      ERROR_lprintf("Error: unexpected unicode character %x\n", c);
      break;
    }
    const int width = c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
    if (!fits(n, width, max_bytes)) break;
    // encode_utf8 takes a 0-terminated list, so each code is wrapped in one; going code by code
    // lets the limit be tested before each character.
    const unsigned one[2] = {c, 0};
    n += int(encode_utf8(one, out + n));
  }
  out[n] = '\0';
  return true;
}

// The status is 1 when some characters became "#"; the text is still returned and belongs to the
// caller.
TEXT_s* TEXT_cs_convert_to_utf8(const char* s, int codeset, int* status) {
  if (status != nullptr) *status = 0;
  if (s == nullptr) {
    if (MACH__checking_level >= 1)
      ERROR_raise(ERROR_line, TEXT_err_null_pointer, "A null string has been passed\n");
    return nullptr;
  }
  if (!valid_codeset(codeset))
    ERROR_raise(ERROR_line, TEXT_err_locale_unsupported, "The locale is not supported \n ");
  if (codeset == TEXT_CODESET_ASCII) {
    std::vector<unsigned> unused;
    // Called only for its check. ASCII bytes are already valid UTF-8, so the string is then copied
    // unchanged.
    to_codes(s, codeset, unused, true);  // raises on an 8-bit byte
    return TEXT__make(s, std::strlen(s));
  }
  std::vector<unsigned> codes;
  const bool complete = to_codes(s, codeset, codes, true);
  if (status != nullptr) *status = complete ? 0 : 1;
  TEXT_s* t = nullptr;
  TEXT_cs_unicode_to_utf8(codes.data(), &t);
  return t;
}

char* TEXT_cs_convert_to_codeset(TEXT_s* t, int max_bytes, int codeset, int* status) {
  if (status != nullptr) *status = 0;
  if (t == nullptr) {
    if (MACH__checking_level >= 1)
      ERROR_raise(ERROR_line, TEXT_err_null_pointer, "A null string has been passed\n");
    return nullptr;
  }
  if (!valid_codeset(codeset))
    ERROR_raise(ERROR_line, TEXT_err_locale_unsupported, "The locale is not supported \n ");
  const char* bytes = reinterpret_cast<const char*>(t);
  bool decoded = true;
  std::vector<unsigned> codes = TEXT__decode(t, &decoded);
  // Null for ASCII, EUC and UTF-8, whose converters take no table.
  unsigned short* reverse = TEXT__cs_reverse_table(codeset);
  // No code set writes more bytes for a character than its UTF-8 form has.
  auto* out = static_cast<char*>(TEXT__mm_need(SM_alloc_persistent(std::strlen(bytes) + 1)));
  // The decoded array ends with a 0 that is not a character, hence size() - 1. The decoded flag
  // stands last so that the conversion runs, and out is filled, even if decoding met a fault.
  const bool complete = kCodesets[codeset].from_unicode(out, max_bytes, codes.data(),
                                                        int(codes.size() - 1), reverse) &&
                        decoded;
  if (status != nullptr) *status = complete ? 0 : TEXT_err_invalid_character;
  return out;
}

// Converts from the session code set without raising on 8-bit bytes under ASCII: problems are
// reported through status. A session code set that is unsupported or not yet chosen gives null.
unsigned char* TEXT_cs_init_om_string(const char* s, int* status) {
  if (status != nullptr) *status = 0;
  if (s == nullptr) {
    if (MACH__checking_level >= 1)
      ERROR_raise(ERROR_line, TEXT_err_null_pointer, "A null string has been passed\n");
    return nullptr;
  }
  const int codeset = TEXT__session_codeset;
  if (!valid_codeset(codeset)) {
    if (status != nullptr) *status = TEXT_err_locale_unsupported;
    return nullptr;
  }
  std::vector<unsigned> codes;
  const bool complete = to_codes(s, codeset, codes, false);
  if (!complete) {
    // The conversion goes on after this, so the caller gets a string with "#" in it as well as a
    // non-zero status.
    if (status != nullptr) *status = TEXT_err_lead_too_long;
    if (TEXT__cs_trace) ERROR_lprintf("***Failing string is :%s:\n", s);
  }
  // One byte of a code set can become a character of 3 UTF-8 bytes.
  auto* out = static_cast<char*>(TEXT__mm_need(SM_alloc_persistent(3 * std::strlen(s) + 1)));
  encode_utf8(codes.data(), out);
  return reinterpret_cast<unsigned char*>(out);
}

// Moves codes 1 to 127 up into the private-use block and leaves others alone, including the
// closing 0. A moved character grows from one UTF-8 byte to three, so the result is built as a new
// text.
TEXT_s* TEXT_cs_scramble(TEXT_s* t) {
  if (t == nullptr) return nullptr;
  std::vector<unsigned> codes = TEXT__decode(t);
  for (unsigned& c : codes)
    if (c >= 1 && c <= 127) c += TEXT__SCRAMBLE_BASE;
  TEXT_s* result = nullptr;
  TEXT_cs_unicode_to_utf8(codes.data(), &result);
  return result;
}

// Inverse of TEXT_cs_scramble over the same 127 codes; the argument is left as it is and a new
// text is returned.
TEXT_s* TEXT_cs_descramble(TEXT_s* t) {
  if (t == nullptr) return nullptr;
  std::vector<unsigned> codes = TEXT__decode(t);
  for (unsigned& c : codes)
    if (c >= TEXT__SCRAMBLE_BASE + 1 && c <= TEXT__SCRAMBLE_BASE + 127) c -= TEXT__SCRAMBLE_BASE;
  TEXT_s* result = nullptr;
  TEXT_cs_unicode_to_utf8(codes.data(), &result);
  return result;
}

// The session code set must already be chosen, or the request is refused with a message on
// standard output.
void TEXT_cs_set_korean_conversion(void (*install)(TEXT_cs_korean_convert_fn_t convert)) {
  if (TEXT__session_codeset != TEXT_CODESET_KSC5601) {
    std::fputs("The -k option is only supported on Korean systems\n", stdout);
    std::fflush(stdout);
    return;
  }
  if (install != nullptr) install(korean_convert);
}

// A code without a pair comes back unchanged. Since a miss is kNone, a pair cannot map to 0xFFFF.
unsigned TEXT__korean_code(unsigned c) {
  const unsigned v = lookup_pair(TEXT__cs_korean_pairs, TEXT__cs_korean_count, c);
  return v == kNone ? c : v;
}

// Maps one code to one code, so case changes that alter the number of characters cannot be
// expressed.
unsigned TEXT__to_upper_code(unsigned c) {
  const unsigned v = lookup_pair(TEXT__cs_upper_pairs, TEXT__cs_upper_count, c);
  return v == kNone ? c : v;
}

unsigned TEXT__to_lower_code(unsigned c) {
  const unsigned v = lookup_pair(TEXT__cs_lower_pairs, TEXT__cs_lower_count, c);
  return v == kNone ? c : v;
}

// Reads one character and gives its byte length, which is at least 1 for a malformed byte, so a
// caller stepping by it keeps moving.
unsigned TEXT__read_rune(const char* s, int* length) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  // A byte that does not start a valid character is read as itself.
  const TEXT__utf8_char_s r = TEXT__read_utf8(s);
  unsigned c = r.fault == TEXT__utf8_ok ? r.value : p[0];
  const int n = r.fault == TEXT__utf8_ok ? r.length : 1;
  // The byte after the character must not be of the form 10xxxxxx; if it is, the pointer was
  // inside a character or the sequence is too long.
  if (MACH__checking_level >= 1 && (p[n] & 0xC0) == 0x80)
    ERROR_assertion_failed(ERROR_line, "!INTERMEDIATE_BYTE(ptr)");
  // A scrambled character is reported as its ASCII original, while the length stays that of the
  // bytes actually read.
  if (c > TEXT__SCRAMBLE_BASE && c < TEXT__SCRAMBLE_BASE + 128) c -= TEXT__SCRAMBLE_BASE;
  if (length != nullptr) *length = n;
  return c;
}

}  // extern "C"

static_assert(sizeof(unsigned short) == 2, "16-bit table entries");

// Unlike the code arrays used by the converters, the result has no closing 0, so its size is the
// number of characters. A null text gives an empty vector.
std::vector<unsigned> TEXT__runes(const TEXT_s* t) {
  std::vector<unsigned> runes;
  if (t == nullptr) return runes;
  const char* p = reinterpret_cast<const char*>(t);
  while (*p != '\0') {
    int n = 1;
    runes.push_back(TEXT__read_rune(p, &n));
    p += n;
  }
  return runes;
}
