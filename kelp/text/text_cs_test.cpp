// Code sets, checked against the C library's own converters (iconv(3)) and case functions.

#include <iconv.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <map>
#include <set>

#include "kelp/sm/sm.h"
#include "kelp/text/text_cs_tables.h"
#include "kelp/text/text_test_support.h"

namespace text_test {
namespace {

// The same value that marks an empty entry in the tables, so a table entry, a decoded result and a
// pinned value compare directly.
constexpr unsigned kNone = 0xFFFF;

// The C library's reading of bytes in charset: one code point, or kNone when it rejects them,
// leaves bytes over or gives more than one code point.
class Glibc {
 public:
  // iconv_open takes the target first, hence the swapped arguments. UTF-32LE names its byte order,
  // so no byte-order mark is written and each character is exactly four bytes, low byte first.
  explicit Glibc(const char* charset, bool to_charset = false) {
    cd_ = to_charset ? iconv_open(charset, "UTF-32LE") : iconv_open("UTF-32LE", charset);
    if (cd_ == reinterpret_cast<iconv_t>(-1))
      ADD_FAILURE() << "iconv cannot convert " << charset
                    << ": install the Debian package libc-bin (gconv modules)";
  }
  ~Glibc() {
    if (ok()) iconv_close(cd_);
  }
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  // A failed run gives an empty string, so the size test covers failure as well as several
  // characters. The bytes are gathered from the highest down: 42 30 00 00 gives 0x3042.
  unsigned decode(const std::string& bytes) {
    std::string out = run(bytes);
    if (out.size() != 4) return kNone;
    unsigned c = 0;
    for (int i = 3; i >= 0; --i) c = c << 8 | static_cast<unsigned char>(out[size_t(i)]);
    return c;
  }
  // The reverse of decode for a descriptor opened with to_charset: 0x3042 goes in as 42 30 00 00.
  // The result is empty when the charset has no form for the character.
  std::string encode(unsigned c) {
    std::string in(4, '\0');
    for (int i = 0; i < 4; ++i) in[size_t(i)] = char(c >> (8 * i));
    return run(in, true);
  }

 private:
  // The input has to fit the 16 bytes of in, which are filled without a check; the callers here
  // pass one to four bytes.
  std::string run(const std::string& bytes, bool allow_many = false) {
    if (!ok()) return "";
    // Puts the descriptor back into its initial state, since it is reused for thousands of inputs
    // and a rejected one may leave state behind.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char in[16], out[64];
    std::memcpy(in, bytes.data(), bytes.size());
    char* ip = in;
    char* op = out;
    size_t il = bytes.size(), ol = sizeof out;
    if (iconv(cd_, &ip, &il, &op, &ol) == size_t(-1) || il != 0) return "";
    // A call without input flushes what the converter still holds. Some converters keep a
    // character back to see whether a combining one follows, and without this step that character
    // would be missing from the output.
    if (iconv(cd_, nullptr, nullptr, &op, &ol) == size_t(-1)) return "";
    (void)allow_many;
    return std::string(out, size_t(op - out));
  }
  iconv_t cd_;
};

// Ours: the code point a byte string gives in a code set (kNone when it became "#").
unsigned ours(int codeset, const std::string& bytes) {
  // Starts zeroed, with room beyond the input for the replacement character and the terminator, so
  // out[1] can be read for a one-byte input too.
  std::vector<unsigned> out(bytes.size() + 2);
  std::vector<char> in(bytes.begin(), bytes.end());
  // The NUL is not part of the length given to the converters; it only ends the buffer behind the
  // counted bytes.
  in.push_back('\0');
  bool complete;
  unsigned short* table = TEXT__cs_table(codeset);
  switch (codeset) {
    case 2:
      complete = TEXT__cs_euc_to_unicode(in.data(), out.data(), int(bytes.size()));
      break;
    case 3:
      complete = TEXT__cs_sjis_to_unicode(in.data(), out.data(), int(bytes.size()), table);
      break;
    case 7:
      complete = TEXT__cs_big5_to_unicode(in.data(), out.data(), int(bytes.size()), table);
      break;
    case 12:
      complete = TEXT__cs_ksc_to_unicode(in.data(), out.data(), int(bytes.size()), table);
      break;
    case 13:
      complete = TEXT__cs_gb2312_to_unicode(in.data(), out.data(), int(bytes.size()), table);
      break;
    default:
      complete = TEXT__cs_single_to_unicode(in.data(), out.data(), int(bytes.size()), table);
      break;
  }
  // A refused input has to leave exactly "#" and a terminator. It is then reported as kNone, which
  // is also what Glibc::decode gives for a rejected input, so both sides can be compared with one
  // EXPECT_EQ.
  if (!complete) {
    EXPECT_EQ(unsigned('#'), out[0]);
    EXPECT_EQ(0u, out[1]);
    return kNone;
  }
  // A pair wrongly read as two single bytes would leave a second character here.
  EXPECT_EQ(0u, out[1]) << "one character expected";
  return out[0];
}

// Ties a code set number to the iconv charset it is measured against. A byte in pinned is checked
// against the pinned value and iconv's answer is not asked for.
struct SingleByteSet {
  int codeset;
  const char* charset;
  std::map<unsigned, unsigned> pinned;  // byte -> the value the system keeps
};

// The list is built once and shared. Its order matters: the single-byte test reaches code set 9 by
// its position, index 5, so an entry added before that one would send the extra pins to another
// set.
const std::vector<SingleByteSet>& single_byte_sets() {
  static const std::vector<SingleByteSet> sets = {
      {1, "ISO-8859-1", {}},
      {4, "ISO-8859-4", {}},
      {5, "ISO-8859-5", {}},
      {6, "ISO-8859-8", {{0xAF, 0x203E}, {0xFD, kNone}, {0xFE, kNone}}},
      {8, "ISO-8859-1", {}},
      {9, "ISO-8859-2", {}},
      {10, "ISO-8859-1", {}},
      {11, "ISO-8859-1", {}},
      {14, "CP1251", {}},
      {15,
       "CP1255",
       {{0xA1, kNone},
        {0xAA, kNone},
        {0xB8, kNone},
        {0xBA, kNone},
        {0xBF, kNone},
        {0xD7, kNone},
        {0xD8, kNone},
        {0xCA, 0x05BA}}},
      {16, "CP1250", {{0xAC, kNone}}},
      {17, "CP1252", {}},
      {18, "ISO-8859-15", {}},
      {19, "CP1253", {}},
      {20, "ISO-8859-7", {{0xA4, kNone}, {0xA5, kNone}, {0xAA, kNone}}},
  };
  return sets;
}

struct DoubleByteSet {
  int codeset;
  const char* charset;
  // Two inclusive ranges of lead bytes. A set with one range gives 1, 0 for the second, which no
  // byte satisfies.
  unsigned lead_first, lead_last, lead_first2, lead_last2;
  std::map<unsigned, unsigned> pinned;
};

// Tells which Shift-JIS codes our converter is expected to know; CP932 in iconv accepts more. Of
// lead 0x87 only 0x8740 to 0x875D belong, so 0x875D passes and 0x875E does not. Leads 0x85, 0x86
// and those above 0xEA are out entirely, as are the single bytes 0x7F, 0x80 and 0xA0.
bool in_sjis_subset(unsigned code) {
  if (code < 0x100) return code <= 0x7E || (code >= 0xA1 && code <= 0xDF);
  const unsigned lead = code >> 8;
  return (lead >= 0x81 && lead <= 0x84) || (lead >= 0x88 && lead <= 0xEA) ||
         (code >= 0x8740 && code <= 0x875D);
}

using CodeSetTest = TextLevel0;

TEST_F(CodeSetTest, SingleByteSetsAgreeWithIconvOnEveryByte) {
  // These pins go into the shared list and stay there after the test; a repeated run writes the
  // same values again.
  for (int b = 0x80; b < 0xA0; ++b)  // the 1990s ISO 8859-2 has no C1 characters
    const_cast<SingleByteSet&>(single_byte_sets()[5]).pinned[unsigned(b)] = kNone;
  for (const SingleByteSet& set : single_byte_sets()) {
    Glibc glibc(set.charset);
    ASSERT_TRUE(glibc.ok());
    // Byte 0 is left out because it ends a string.
    for (unsigned b = 1; b < 256; ++b) {
      const unsigned got = ours(set.codeset, std::string(1, char(b)));
      auto pin = set.pinned.find(b);
      if (pin != set.pinned.end())
        EXPECT_EQ(pin->second, got) << "code set " << set.codeset << " byte " << b;
      else
        EXPECT_EQ(glibc.decode(std::string(1, char(b))), got)
            << "code set " << set.codeset << " byte " << b;
    }
  }
}

// Walks the whole code space of each set: first each byte that is not a lead on its own, then each
// lead with each trail from 1 to 255, including trails that are not valid. Agreement on what is
// rejected counts as much as agreement on characters.
TEST_F(CodeSetTest, DoubleByteSetsAgreeWithIconvOnEveryPair) {
  const std::vector<DoubleByteSet> sets = {
      {3, "CP932", 0x81, 0x9F, 0xE0, 0xEF, {}},
      {7, "CP950", 0xA1, 0xFE, 1, 0, {{0xA3E1, kNone}, {0xA2CC, kNone}, {0xA2CE, kNone}}},
      {12, "CP949", 0x81, 0xFE, 1, 0, {{0xA2E6, kNone}, {0xA2E7, kNone}}},
      {13, "CP936", 0x81, 0xFE, 1, 0, {}},
  };
  for (const DoubleByteSet& set : sets) {
    Glibc glibc(set.charset);
    ASSERT_TRUE(glibc.ok());
    int characters = 0;
    auto check = [&](unsigned code, const std::string& bytes) {
      const unsigned got = ours(set.codeset, bytes);
      unsigned want = glibc.decode(bytes);
      auto pin = set.pinned.find(code);
      // The order decides: a pin replaces iconv's answer, then the Shift-JIS subset can still turn
      // it into kNone, and only the final expectation is counted as a character.
      if (pin != set.pinned.end()) want = pin->second;
      if (set.codeset == 3 && !in_sjis_subset(code)) want = kNone;
      if (want != kNone) ++characters;
      EXPECT_EQ(want, got) << "code set " << set.codeset << " code 0x" << std::hex << code;
    };
    for (unsigned b = 1; b < 256; ++b) {
      const bool lead = (b >= set.lead_first && b <= set.lead_last) ||
                        (b >= set.lead_first2 && b <= set.lead_last2);
      // A lead byte alone is an incomplete character, not a code of its own, so it is left to the
      // pairs below.
      if (!lead) check(b, std::string(1, char(b)));
    }
    for (unsigned lead = 1; lead < 256; ++lead) {
      if (!((lead >= set.lead_first && lead <= set.lead_last) ||
            (lead >= set.lead_first2 && lead <= set.lead_last2)))
        continue;
      for (unsigned trail = 1; trail < 256; ++trail)
        check(lead * 256 + trail, std::string{char(lead), char(trail)});
    }
    // Guards against an empty success: if both sides rejected nearly everything, the comparisons
    // above would still pass.
    EXPECT_GT(characters, 7000) << "code set " << set.codeset;
  }
}

// There is no separate table to compare for EUC, so each EUC code is first turned into its
// Shift-JIS form. Where that form is in the subset and has a character, our result must equal
// iconv's; everywhere else it must be kNone, even if iconv knows the character.
TEST_F(CodeSetTest, EucAgreesWithIconvWhereItsShiftJisFormIsInTheSubset) {
  Glibc glibc("EUC-JP-MS");
  ASSERT_TRUE(glibc.ok());
  int agree = 0;
  auto check = [&](const std::string& bytes, unsigned sjis) {
    const unsigned got = ours(2, bytes);
    // The subset test alone is not enough, because codes inside it can be unassigned in the table.
    if (in_sjis_subset(sjis) && TEXT__cs_table(3)[sjis] != kNone) {
      EXPECT_EQ(glibc.decode(bytes), got) << std::hex << "sjis 0x" << sjis;
      if (glibc.decode(bytes) == got) ++agree;
    } else {
      EXPECT_EQ(kNone, got) << std::hex << "sjis 0x" << sjis;
    }
  };
  for (unsigned a = 0xA1; a <= 0xFE; ++a) {
    for (unsigned b = 0xA1; b <= 0xFE; ++b) {
      // Taking 0x80 off both bytes gives the JIS pair, which TEXT__cs_jis_to_sjis changes in
      // place. EUC A4 A2 becomes 24 22 and then 82 A0, so the code checked is 0x82A0.
      unsigned s1 = a - 0x80, s2 = b - 0x80;
      TEXT__cs_jis_to_sjis(&s1, &s2);
      check(std::string{char(a), char(b)}, s1 * 256 + s2);
    }
  }
  // After the prefix 0x8E, the second byte is itself the single-byte Shift-JIS code of the
  // katakana, so k is passed unchanged.
  for (unsigned k = 0xA1; k <= 0xDF; ++k) check(std::string{char(0x8E), char(k)}, k);
  EXPECT_EQ(6909 + 63, agree);  // 6909 double-byte pairs and the 63 half-width katakana
}

// Each character takes three routes that must agree with iconv: the plain encoder, the conversion
// from code set 21 and the conversion back to it. ASSERT is used so that a general fault stops at
// the first character instead of reporting some 63,000.
TEST_F(CodeSetTest, Utf8AgreesWithIconvOnTheWholeBmp) {
  Glibc glibc("UTF-8", true);
  ASSERT_TRUE(glibc.ok());
  for (unsigned c = 1; c <= 0xFFFF; ++c) {
    // Surrogates are halves of UTF-16 pairs and have no valid UTF-8 form, so there is nothing to
    // compare.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    unsigned codes[2] = {c, 0};
    TEXT_s* t = nullptr;
    TEXT_cs_unicode_to_utf8(codes, &t);
    const std::string want = glibc.encode(c);
    ASSERT_EQ(want, S(t)) << std::hex << c;
    // Starts at a value other than 0, so a conversion that never set the status would fail the
    // check.
    int status = -1;
    TEXT_s* back = TEXT_cs_convert_to_utf8(want.c_str(), 21, &status);
    ASSERT_EQ(0, status);
    ASSERT_EQ(want, S(back));
    // The -1 sets no byte limit. The result is a plain byte string released with SM_free, unlike
    // texts, which go to TEXT_free.
    char* bytes = TEXT_cs_convert_to_codeset(t, -1, 21, &status);
    ASSERT_EQ(want, bytes);
    SM_free(bytes);
    TEXT_free(back);
    TEXT_free(t);
  }
}

TEST_F(CodeSetTest, AsciiKeepsSevenBitsOnly) {
  std::string all;
  for (int b = 1; b < 128; ++b) all += char(b);
  int status = -1;
  TEXT_s* t = TEXT_cs_convert_to_utf8(all.c_str(), 0, &status);
  EXPECT_EQ(all, S(t));
  char* back = TEXT_cs_convert_to_codeset(t, -1, 0, &status);
  EXPECT_EQ(all, back);
  EXPECT_EQ(0, status);
  SM_free(back);
  TEXT_free(t);
  // Reading a byte above 0x7F as ASCII raises an error even though no status is asked for.
  EXPECT_EQ(TEXT_err_ascii_8bit,
            raised_quietly([] { TEXT_cs_convert_to_utf8("a\x80", 0, nullptr); }));
  // Writing to ASCII does not raise: the e acute, two bytes in UTF-8, becomes a single "#" and the
  // status carries the error.
  TEXT_s* e = T("a\xC3\xA9");
  back = TEXT_cs_convert_to_codeset(e, -1, 0, &status);
  EXPECT_STREQ("a#", back);
  EXPECT_EQ(TEXT_err_invalid_character, status);
  SM_free(back);
  TEXT_free(e);
}

// Every value with exactly one code converts back to it, and no code is longer than the
// UTF-8 form of its value.
TEST_F(CodeSetTest, ReverseTablesRoundTripAndNeverOutgrowUtf8) {
  for (int codeset : {1, 3, 4, 5, 6, 7, 9, 12, 13, 14, 15, 16, 17, 18, 19, 20}) {
    const unsigned short* forward = TEXT__cs_table(codeset);
    // The double-byte tables are indexed by the full 16-bit code, the others by one byte; walking
    // 65536 entries of the latter would run past their end.
    const int size = (codeset == 3 || codeset == 7 || codeset == 12 || codeset == 13) ? 65536 : 256;
    // Codes are added in ascending order, so back() is the highest code of a value.
    std::map<unsigned, std::vector<unsigned>> codes_of;
    for (int code = 1; code < size; ++code)
      if (forward[code] != kNone) codes_of[forward[code]].push_back(unsigned(code));
    const unsigned short* reverse = TEXT__cs_reverse_table(codeset);
    for (const auto& [value, codes] : codes_of) {
      EXPECT_EQ(codes.back(), reverse[value])
          << "code set " << codeset << " U+" << std::hex << value;  // the higher code wins
      // The values are 16-bit, so three bytes is the longest form. The check fails only for a
      // two-byte code whose value is below 0x80: 0x82A0 for U+3042 takes two bytes against three.
      const unsigned utf8_length = value < 0x80 ? 1 : value < 0x800 ? 2 : 3;
      EXPECT_LE(codes.back() > 0xFF ? 2u : 1u, utf8_length);
    }
    // Through the entry point, for a sample of single-code values.
    int checked = 0;
    for (const auto& [value, codes] : codes_of) {
      // The short circuit keeps the count to values with one code, so every 37th of those is
      // converted. A value with several codes may come back as a different code than the one it
      // started from.
      if (codes.size() != 1 || value == 0 || ++checked % 37 != 0) continue;
      unsigned text[2] = {value, 0};
      TEXT_s* t = nullptr;
      TEXT_cs_unicode_to_utf8(text, &t);
      int status = -1;
      char* bytes = TEXT_cs_convert_to_codeset(t, -1, codeset, &status);
      // A double-byte code is written lead first; the cast to char keeps the low byte, so 0x82A0
      // becomes 82 A0.
      std::string want = codes[0] > 0xFF ? std::string{char(codes[0] >> 8), char(codes[0])}
                                         : std::string(1, char(codes[0]));
      EXPECT_EQ(want, bytes);
      EXPECT_EQ(0, status);
      SM_free(bytes);
      TEXT_free(t);
    }
  }
  const unsigned short* sjis = TEXT__cs_reverse_table(3);
  // Characters that are written to a Shift-JIS code although that code reads as something else:
  // 0x8160 reads as U+FF5E, yet U+301C is also written as 0x8160. The round trip above cannot find
  // them, since it starts from the forward table.
  const unsigned extras[][2] = {{0x301C, 0x8160}, {0x2016, 0x8161}, {0x2212, 0x817C},
                                {0x00A2, 0x8191}, {0x00A3, 0x8192}, {0x00AC, 0x81CA}};
  for (const auto& e : extras) EXPECT_EQ(e[1], sjis[e[0]]) << std::hex << e[0];
}

// A reverse table lies in the persistent area of the run that built it: a later run of the
// storage manager builds it again, whatever the released memory now holds.
TEST_F(CodeSetTest, ReverseTablesAreBuiltAgainInANewRunOfTheStorageManager) {
  struct Case {
    int codeset;
    const char* utf8;
    const char* bytes;
  };
  const Case cases[] = {{17, "a\xC3\xA9", "a\xE9"},              // single-byte: a, e acute
                        {3, "\xE3\x80\x9C", "\x81\x60"},        // Shift-JIS, an added entry
                        {12, "\xEA\xB0\x80", "\xB0\xA1"}};      // KSC 5601: hangul ga
  // Runs once in each run of the storage manager. The cases cover a single-byte set, an added
  // Shift-JIS entry and another double-byte set.
  auto convert_all = [&] {
    for (const Case& c : cases) {
      TEXT_s* t = T(c.utf8);
      int status = -1;
      char* bytes = TEXT_cs_convert_to_codeset(t, -1, c.codeset, &status);
      EXPECT_STREQ(c.bytes, bytes) << "code set " << c.codeset;
      EXPECT_EQ(0, status) << "code set " << c.codeset;
      SM_free(bytes);
      TEXT_free(t);
    }
  };
  convert_all();
  // Ends the run that holds the tables built by the first pass; start(0) begins the next.
  SM_exit_module();
  start(0);
  std::vector<void*> others;
  // Fills 96 blocks of 128 KiB, 12 MiB in all, before converting again. A reverse table of 65536
  // two-byte entries is 128 KiB too. A pointer kept from the old run could otherwise still find
  // the right values in released memory and hide the error.
  for (int i = 0; i < 96; ++i) {
    others.push_back(SM_alloc_persistent(128 * 1024));
    std::memset(others.back(), 0x41, 128 * 1024);
  }
  convert_all();
  for (void* p : others) SM_free(p);
}

TEST_F(CodeSetTest, SpecExamples) {
  EXPECT_EQ(0xFF5Eu, ours(3, "\x81\x60"));
  TEXT_s* wave = T("\xE3\x80\x9C");  // U+301C
  int status = -1;
  char* bytes = TEXT_cs_convert_to_codeset(wave, -1, 3, &status);
  EXPECT_STREQ("\x81\x60", bytes);
  SM_free(bytes);
  TEXT_free(wave);
  EXPECT_EQ(0x3042u, ours(2, "\xA4\xA2"));
  EXPECT_EQ(0xFF71u, ours(2, "\x8E\xB1"));
  // EUC back: hiragana a and half-width katakana a.
  TEXT_s* kana = T("\xE3\x81\x82\xEF\xBD\xB1");
  bytes = TEXT_cs_convert_to_codeset(kana, -1, 2, &status);
  EXPECT_STREQ("\xA4\xA2\x8E\xB1", bytes);
  SM_free(bytes);
  TEXT_free(kana);
  // Two double-byte characters within 3 bytes: only the first.
  TEXT_s* two = T("\xE3\x81\x82\xE3\x81\x84");
  // The first 3 is the byte limit, the second the code set. The first character takes two bytes
  // and the next would bring it to four, so it is dropped whole rather than cut in half.
  bytes = TEXT_cs_convert_to_codeset(two, 3, 3, &status);
  EXPECT_STREQ("\x82\xA0", bytes);
  SM_free(bytes);
  TEXT_free(two);
}

// A lead byte whose trail is the NUL or beyond the length gives "#" and ends the walk.
TEST_F(CodeSetTest, LeadByteAtTheEndNeverReadsPastIt) {
  for (int codeset : {3, 7, 12, 13}) {
    // The length passed below is 2, which ends right after the lead byte. The 'b' behind it is
    // bait: a converter that looked past the length would take it as the trail.
    char in[4] = {'a', char(0xA4), 'b', '\0'};
    // Filled with 9 so that the terminator expected in out[2] must really have been written.
    unsigned out[4] = {9, 9, 9, 9};
    const bool ok = [&] {
      unsigned short* table = TEXT__cs_table(codeset);
      switch (codeset) {
        case 3:
          // 0xA4 is a complete half-width katakana in Shift-JIS, not a lead, so this set needs
          // another byte.
          in[1] = char(0x82);
          return TEXT__cs_sjis_to_unicode(in, out, 2, table);
        case 7:
          return TEXT__cs_big5_to_unicode(in, out, 2, table);
        case 12:
          return TEXT__cs_ksc_to_unicode(in, out, 2, table);
        default:
          return TEXT__cs_gb2312_to_unicode(in, out, 2, table);
      }
    }();
    EXPECT_FALSE(ok);
    EXPECT_EQ(unsigned('a'), out[0]) << codeset;
    EXPECT_EQ(unsigned('#'), out[1]) << codeset;
    EXPECT_EQ(0u, out[2]) << codeset;
    // The NUL as trail: the same.
    std::string s = std::string("a") + (codeset == 3 ? "\x82" : "\xA4");
    int status = 0;
    TEXT_s* t = TEXT_cs_convert_to_utf8(s.c_str(), codeset, &status);
    EXPECT_EQ("a#", S(t));
    EXPECT_EQ(1, status);
    TEXT_free(t);
  }
  EXPECT_NE(std::string::npos, log().find("Big5 character invalid"));
}

TEST_F(CodeSetTest, CaseTablesFollowTheCLibraryWithThePinnedValues) {
  // towupper and towlower follow LC_CTYPE; the plain "C" locale could not serve as a reference for
  // characters beyond ASCII.
  ASSERT_NE(nullptr, std::setlocale(LC_CTYPE, "C.UTF-8"))
      << "the C.UTF-8 locale is missing: install the Debian package libc-bin";
  // Left out of the comparison and checked one by one after the loop, because their expected
  // values are fixed here and do not depend on the C library.
  const std::set<unsigned> pinned = {0x0130, 0x0131, 0x00B5, 0x00DF};
  for (auto [first, last] : {std::pair{0x0000u, 0x05FFu}, {0x1E00u, 0x24FFu}, {0xFF00u, 0xFFFEu}}) {
    for (unsigned c = first; c <= last; ++c) {
      if (pinned.count(c) != 0) continue;
      const unsigned up = std::towupper(c), lo = std::towlower(c);
      // The tables hold 16-bit values, so a partner above 0xFFFF cannot be stored and the
      // character is expected to stay as it is.
      EXPECT_EQ(up <= 0xFFFF ? up : c, TEXT__to_upper_code(c)) << std::hex << c;
      EXPECT_EQ(lo <= 0xFFFF ? lo : c, TEXT__to_lower_code(c)) << std::hex << c;
    }
  }
  EXPECT_EQ(unsigned('i'), TEXT__to_lower_code(0x0130));
  EXPECT_EQ(unsigned('I'), TEXT__to_upper_code(0x0131));
  EXPECT_EQ(0x00B5u, TEXT__to_upper_code(0x00B5));
  EXPECT_EQ(0x00DFu, TEXT__to_upper_code(0x00DF));
  EXPECT_EQ(0x4E00u, TEXT__to_upper_code(0x4E00));  // outside the ranges: unchanged
  // The base is defined both in the code and in the generated tables. If they differ, the
  // scrambled letters checked below lose their case pairs.
  EXPECT_EQ(TEXT__SCRAMBLE_BASE, TEXT__cs_tables_scramble_base);
  for (unsigned c = 'a'; c <= 'z'; ++c) {
    // Scrambled letters keep the ASCII distance of 32: base + 'a' (97) pairs with base + 'A' (65).
    EXPECT_EQ(TEXT__SCRAMBLE_BASE + c - 32, TEXT__to_upper_code(TEXT__SCRAMBLE_BASE + c));
    EXPECT_EQ(TEXT__SCRAMBLE_BASE + c, TEXT__to_lower_code(TEXT__SCRAMBLE_BASE + c - 32));
  }
}

TEST_F(CodeSetTest, ScrambleMapsAsciiIntoThePrivateUseBlockAndBack) {
  TEXT_s* t = T("Az\xC3\xA9");
  TEXT_s* s = TEXT_cs_scramble(t);
  const std::vector<unsigned> runes = TEXT__decode(s);
  // One entry more than the three characters of the text.
  ASSERT_EQ(4u, runes.size());
  EXPECT_EQ(TEXT__SCRAMBLE_BASE + 'A', runes[0]);
  EXPECT_EQ(TEXT__SCRAMBLE_BASE + 'z', runes[1]);
  EXPECT_EQ(0xE9u, runes[2]);
  EXPECT_EQ(unsigned('A'), TEXT_to_rune(s));  // read back as the character it stands for
  TEXT_s* upper = T("AZ\xC3\xA9");
  // The comparison sees through the scrambling as well as case: scrambled "Az" matches plain "AZ",
  // while the e acute is the same on both sides.
  EXPECT_TRUE(TEXT_compare_i(s, upper));
  TEXT_s* d = TEXT_cs_descramble(s);
  EXPECT_EQ(S(t), S(d));
  TEXT_free_list(4, &t, &s, &d, &upper);
}

TEST_F(CodeSetTest, SessionCodeSetFromLocaleNames) {
  struct Case {
    const char* name;
    int codeset;
    unsigned code_page;
  };
  const Case cases[] = {
      {"", 0, 437},
      {"437", 0, 437},
      {"1252", 17, 1252},
      {"932", 3, 932},
      {"850", 1, 850},
      {"1251", 14, 1251},
      {"1253", 19, 1253},
      {"1255", 15, 1255},
      {"1250", 16, 1250},
      {"949", 12, 949},
      {"950", 7, 950},
      {"936", 13, 936},
      {"UTF-8", 21, 65001},
      {"utf8", 21, 65001},
      {"ISO-8859-1", 1, 28591},
      {"ISO8859-2", 9, 28592},
      {"iso88594", 4, 28594},
      {"ISO-8859-5", 5, 28595},
      {"ISO-8859-7", 20, 28597},
      {"ISO-8859-8", 6, 28598},
      {"ISO-8859-15", 18, 28605},
      {"eucJP", 2, 20932},
      {"EUC-JP", 2, 20932},
      {"SJIS", 3, 932},
      {"Shift_JIS", 3, 932},
      {"CP932", 3, 932},
      {"BIG5", 7, 950},
      {"CP950", 7, 950},
      {"EUC-KR", 12, 949},
      {"CP949", 12, 949},
      {"UHC", 12, 949},
      {"GB2312", 13, 936},
      {"GBK", 13, 936},
      {"CP936", 13, 936},
      {"CP1250", 16, 1250},
      {"cp1251", 14, 1251},
      {"CP1252", 17, 1252},
      {"CP1253", 19, 1253},
      {"CP1255", 15, 1255},
  };
  for (const Case& c : cases) {
    // Reset for each case, so a code page left over from the previous name cannot satisfy the
    // check.
    unsigned cp = 0;
    EXPECT_EQ(c.codeset, TEXT__cs_codeset_of_name(c.name, &cp)) << c.name;
    EXPECT_EQ(c.code_page, cp) << c.name;
  }
  unsigned cp = 0;
  // An unknown name gives -2 here, while TEXT__cs_resolve_codeset below gives -1 once the
  // environment variable offers no usable number either.
  EXPECT_EQ(-2, TEXT__cs_codeset_of_name("KOI8-R", &cp));
  // A value inherited from the environment of the test run would change the first result.
  unsetenv("ZRII_CODESET_NUMBER");
  EXPECT_EQ(-1, TEXT__cs_resolve_codeset("KOI8-R", &cp));
  setenv("ZRII_CODESET_NUMBER", "14", 1);
  EXPECT_EQ(14, TEXT__cs_resolve_codeset("KOI8-R", &cp));
  // 22 is not an accepted code set number, so the variable is treated as no help.
  setenv("ZRII_CODESET_NUMBER", "22", 1);
  EXPECT_EQ(-1, TEXT__cs_resolve_codeset("KOI8-R", &cp));
  unsetenv("ZRII_CODESET_NUMBER");

  char name[32];
  // The code set is what stands between the dot and the "@" modifier. A name without a dot, such
  // as "C", gives the empty string, which the cases above map to code set 0.
  TEXT__cs_code_page_of_locale("ja_JP.eucJP@euro", name, sizeof name);
  EXPECT_STREQ("eucJP", name);
  TEXT__cs_code_page_of_locale("C", name, sizeof name);
  EXPECT_STREQ("", name);
}

TEST_F(CodeSetTest, RealLocalesCAndCUtf8) {
  char* name = nullptr;
  setenv("LC_ALL", "C", 1);
  EXPECT_EQ(0, TEXT_cs_get_codeset(&name));
  EXPECT_EQ(437u, TEXT_get_windows_code_page());
  // The same process changes LC_ALL between the two queries, so the code set has to be worked out
  // again on each call, not remembered from the first.
  setenv("LC_ALL", "C.UTF-8", 1);
  EXPECT_EQ(21, TEXT_cs_get_codeset(&name));
  EXPECT_EQ(65001u, TEXT_get_windows_code_page());
  EXPECT_STREQ("UTF-8", name);
  TEXT_cs_print_codeset();
  EXPECT_NE(std::string::npos, log().find("Session is running in codeset UTF-8 21\n"));
  // Puts both the variable and the process locale back to "C", so that later tests do not run in
  // UTF-8.
  setenv("LC_ALL", "C", 1);
  std::setlocale(LC_ALL, "C");
}

TEST_F(CodeSetTest, OmStringOfTheSessionCodeSet) {
  int status = -1;
  unsigned char* s = TEXT_cs_init_om_string("abc", &status);
  EXPECT_STREQ("abc", reinterpret_cast<char*>(s));
  EXPECT_EQ(0, status);
  SM_free(s);
  // Unlike TEXT_cs_convert_to_utf8 with code set 0, this does not raise on an eight-bit byte: it
  // replaces the byte by "#" and reports through the status.
  s = TEXT_cs_init_om_string("a\xE9", &status);  // the session code set is ASCII
  EXPECT_STREQ("a#", reinterpret_cast<char*>(s));
  EXPECT_EQ(TEXT_err_lead_too_long, status);
  SM_free(s);
  EXPECT_EQ(nullptr, TEXT_cs_init_om_string(nullptr, &status));
  EXPECT_EQ(TEXT_err_locale_unsupported,
            raised_quietly([] { TEXT_cs_convert_to_utf8("x", 22, nullptr); }));
}

// The Korean table takes a character that Korean bytes gave when read as Big5 back to the
// character the KSC table gives for those bytes.
TEST_F(CodeSetTest, KoreanTableReadsBig5CodesAsKsc) {
  EXPECT_EQ(9847, TEXT__cs_korean_count);
  struct Position {
    unsigned from, to;
  };
  const Position positions[] = {
      {0x0000, 0x0000}, {0x0041, 0x0041}, {0x007F, 0x007F},  // ASCII to itself
      {0x00A7, 0x201D}, {0x00B0, 0xC929}, {0xFF01, 0xC8AE}, {0xFFFD, 0x260F},
      {0x2027, 0xC8AA},  // Big5 0xA145
      {0xFF5E, 0x25B2},  // Big5 0xA1E3
      {0x3105, 0xC9A8},  // Big5 0xA374, a bopomofo letter
      {0x4E01, 0xC9DF},  // Big5 0xA442
      {0x9F98, 0x701A},  // Big5 0xF9D5, the last hanzi
      {0xF6B1, 0xD264},  // Big5 0xC6A1, a user-defined code
      // Unchanged: no Big5 code, or no KSC character at the Big5 code.
      {0x0080, 0x0080}, {0x20AC, 0x20AC}, {0x3000, 0x3000}, {0x4E00, 0x4E00}, {0xAC00, 0xAC00},
  };
  for (const Position& p : positions)
    EXPECT_EQ(p.to, TEXT__korean_code(p.from)) << std::hex << "U+" << p.from;

  // Against the code-set tables: every entry, and every character they give one for.
  const unsigned short* big5_code = TEXT__cs_reverse_table(7);
  const unsigned short* ksc = TEXT__cs_table(12);
  int big5_read_as_ksc = 0;
  // Rebuilds the mapping from the two code-set tables: character to Big5 code, then that code read
  // as KSC. ASCII is left out, as its 128 entries map to themselves.
  for (unsigned c = 0x80; c < 0x10000; ++c) {
    const unsigned code = big5_code[c];
    // The test for kNone comes first; a single-byte code is no Korean pair, and a code without a
    // KSC character leaves the character unmapped.
    if (code == kNone || code < 0x100 || ksc[code] == kNone) continue;
    ++big5_read_as_ksc;
    ASSERT_EQ(ksc[code], TEXT__korean_code(c)) << std::hex << "U+" << c;
  }
  // With the count of 9847 this means 9718 characters from the tables, next to the 128 of ASCII
  // and U+FFFD. An entry the tables do not account for would break the sum.
  EXPECT_EQ(TEXT__cs_korean_count, 128 + big5_read_as_ksc + 1);  // and U+FFFD
  // Strictly ascending, so a duplicate first value fails as well as a wrong order.
  for (int i = 1; i < TEXT__cs_korean_count; ++i)
    ASSERT_LT(TEXT__cs_korean_pairs[i - 1][0], TEXT__cs_korean_pairs[i][0]) << i;
}

// Holds the converter handed to install. The hook is a plain function pointer and carries no state
// of its own, hence the variable at namespace level.
unsigned char* (*installed)(char*) = nullptr;
void install(TEXT_cs_korean_convert_fn_t fn) { installed = fn; }

TEST_F(CodeSetTest, KoreanHookOnlyInTheKoreanCodeSet) {
  testing::internal::CaptureStdout();
  TEXT_cs_set_korean_conversion(install);
  EXPECT_EQ("The -k option is only supported on Korean systems\n",
            testing::internal::GetCapturedStdout());
  // Outside code set 12 the message is printed and the installer is not called at all.
  EXPECT_EQ(nullptr, installed);
  // Sets the session's code set directly instead of going through a locale; 0 is put back at the
  // end for the tests that follow.
  TEXT__session_codeset = 12;
  TEXT_cs_set_korean_conversion(install);
  ASSERT_NE(nullptr, installed);
  char in[] = "A\xC2\xA7\xC2\xB0\xEF\xBC\x81\xEF\xBF\xBD\xE4\xB8\x80";  // A § ° ！ U+FFFD 一
  unsigned char* out = installed(in);
  // Each character goes through the Korean table: U+00A7 becomes U+201D and U+00B0 becomes U+C929,
  // while "A" and U+4E00 stay unchanged. The result is a new string that the caller frees with
  // SM_free.
  EXPECT_STREQ("A\xE2\x80\x9D\xEC\xA4\xA9\xEC\xA2\xAE\xE2\x98\x8F\xE4\xB8\x80",
               reinterpret_cast<char*>(out));
  SM_free(out);
  TEXT__session_codeset = 0;
}

}  // namespace
}  // namespace text_test
