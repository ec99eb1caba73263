// The session's and file's code sets and the translation of 8-bit strings between them.

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "kelp/om/file/om_codeset.h"
#include "testkit/files.h"
#include "testkit/kelp_test.h"

namespace {

// Exercises the 8-bit string translation through the two code sets that the library keeps as
// process-wide state. A test sets the file's and the session's code set, runs bytes through the
// read direction (in place) or the write direction (which may return a new block), and compares
// the result. Short strings pin single characters, the untranslated pairs and the ownership of the
// returned pointer; the last test compares all four tables with Python's codecs. As the code sets
// outlive a test, the teardown puts back their starting values, on which the assertion test
// relies.
class CodesetTest : public testkit::LoggedStorageTest {
 protected:
  void TearDown() override {
    OM_set_session_codeset(TEXT_CODESET_NOT_INITIALIZED);
    OM_set_file_codeset(TEXT_CODESET_ASCII);
    testkit::LoggedStorageTest::TearDown();
  }
  // The order is file, then session, and it matters: a table is found only with the ISO set on the
  // file's side and the Windows set on the session's.
  void pair(TEXT_cs_codeset_t file, TEXT_cs_codeset_t session) {
    OM_set_file_codeset(file);
    OM_set_session_codeset(session);
  }
  // All 256 bytes through the read (or write) translation.
  static std::string translated(bool read) {
    std::string all(256, '\0');
    for (int b = 0; b < 256; ++b) all[b] = (char)b;
    if (read) {
      OM_convert_8bit_string_read(all.data(), 256);
      return all;
    }
    char* out = OM_convert_8bit_string_write(all.data(), 256);
    std::string result(out, 256);
    // Holds in both cases: a new block ends in a NUL after its 256 bytes, and an untranslated
    // result is the string's own buffer, which has one there too.
    EXPECT_EQ('\0', out[256]);
    // Only a block made by the translation is the caller's to free; the bytes were copied into
    // result before this.
    if (out != all.data()) SM_free(out);
    return result;
  }
};

TEST_F(CodesetTest, NothingIsTranslatedWhileTheSessionCodesetIsUnset) {
  OM_set_file_codeset(TEXT_CODESET_ISO8859_5);
  char text[] = "\xB0\xD0 abc";
  OM_convert_8bit_string_read(text, 6);
  EXPECT_STREQ("\xB0\xD0 abc", text);
  EXPECT_EQ(text, OM_convert_8bit_string_write(text, 6));
}

TEST_F(CodesetTest, CyrillicCapitalAReadsAsItsWindowsByteAndAsciiStays) {
  pair(TEXT_CODESET_ISO8859_5, TEXT_CODESET_CP1251);
  char text[] = "\xB0 Az~09";
  // The length counts bytes without the NUL: 0xB0, the blank and the five ASCII characters make 7.
  OM_convert_8bit_string_read(text, 7);
  EXPECT_STREQ("\xC0 Az~09", text);
}

TEST_F(CodesetTest, AWindowsEuroSignWritesAsABlankForAGreekFile) {
  pair(TEXT_CODESET_ISO8859_7, TEXT_CODESET_CP1253);
  char text[] = "\x80\xC1x";  // euro, capital alpha, x
  char* out = OM_convert_8bit_string_write(text, 3);
  // Must stop the test on failure, since the same pointer would mean that SM_free below is given a
  // stack array.
  ASSERT_NE(text, out);
  EXPECT_STREQ(" \xC1x", out);
  EXPECT_STREQ("\x80\xC1x", text);  // the caller's text is left alone
  SM_free(out);
}

TEST_F(CodesetTest, OtherPairsGiveBackTheSamePointerAndLeaveTheBytes) {
  // Besides unrelated sets, these cover Cyrillic crossed with Greek, a known pair with its sides
  // swapped, and one set on both sides.
  const TEXT_cs_codeset_t pairs[][2] = {
      {TEXT_CODESET_ISO8859_5, TEXT_CODESET_CP1253}, {TEXT_CODESET_ISO8859_7, TEXT_CODESET_CP1251},
      {TEXT_CODESET_ASCII, TEXT_CODESET_CP1251},     {TEXT_CODESET_CP1251, TEXT_CODESET_ISO8859_5},
      {TEXT_CODESET_ISO8859_5, TEXT_CODESET_ISO8859_5}};
  for (const auto& p : pairs) {
    SCOPED_TRACE(testing::Message() << "file " << p[0] << " session " << p[1]);
    pair(p[0], p[1]);
    char text[] = "\xB0\xC1\x80";
    EXPECT_EQ(text, OM_convert_8bit_string_write(text, 3));
    OM_convert_8bit_string_read(text, 3);
    EXPECT_STREQ("\xB0\xC1\x80", text);
  }
}

TEST_F(CodesetTest, AskingAnUnsetCodesetWithCheckingOnIsAnAssertion) {
  EXPECT_EQ(TEXT_CODESET_NOT_INITIALIZED, OM_ask_session_codeset());  // checking off: the value
  EXPECT_EQ(TEXT_CODESET_ASCII, OM_ask_file_codeset());
  MACH__checking_level = 1;
  std::string message;
  EXPECT_NE(0, testkit::raised_quietly([] { OM_ask_session_codeset(); }, &message));
  EXPECT_NE(std::string::npos, message.find("session_codeset != TEXT_CODESET_NOT_INITIALIZED"));
  // The file's code set starts as ASCII, so it has to be unset by hand before asking for it can
  // fail.
  OM_set_file_codeset(TEXT_CODESET_NOT_INITIALIZED);
  EXPECT_NE(0, testkit::raised_quietly([] { OM_ask_file_codeset(); }, &message));
  EXPECT_NE(std::string::npos, message.find("part_codeset != TEXT_CODESET_NOT_INITIALIZED"));
  OM_set_session_codeset(TEXT_CODESET_CP1253);
  EXPECT_EQ(TEXT_CODESET_CP1253, OM_ask_session_codeset());
  // The fixture's own teardown resets only the code sets, so the checking level is put back here.
  MACH__checking_level = 0;
}

// The tables against Python's own codecs: every byte maps to the byte of the same character
// in the other code set, else a blank; the 1987 edition of ISO 8859-7 has no character at
// 0xA4, 0xA5 and 0xAA, which the codec (of the 2003 edition) has.
const char* const kPythonTables = R"PY(
gaps = {"iso8859_7": (0xA4, 0xA5, 0xAA)}
def char(codec, b):
    if b in gaps.get(codec, ()):
        return None
    try:
        return bytes([b]).decode(codec)
    except UnicodeDecodeError:
        return None
def table(source, target):
    out = []
    for b in range(256):
        c = char(source, b)
        t = 0x20
        if b < 0x80:
            t = b
        elif c is not None:
            for k in range(0x80, 0x100):
                if char(target, k) == c:
                    t = k
                    break
        out.append(t)
    return " ".join("%02X" % v for v in out)
for s, t in (("iso8859_5", "cp1251"), ("cp1251", "iso8859_5"),
             ("iso8859_7", "cp1253"), ("cp1253", "iso8859_7")):
    print(table(s, t))
)PY";

TEST_F(CodesetTest, WholeTablesEqualPythonsCodecsApartFromThe1987Gaps) {
  if (!testkit::have("/usr/bin/python3", "python3")) return;
  const std::string script = testing::TempDir() + "om_codeset_tables.py";
  testkit::spit(script, kPythonTables);
  std::istringstream lines(testkit::run_ok("/usr/bin/python3 " + testkit::shell_quoted(script)));
  std::string iso5_to_1251, cp1251_to_iso5, iso7_to_1253, cp1253_to_iso7;
  // The lines are taken in the order in which the script's last loop prints its tables.
  for (std::string* table : {&iso5_to_1251, &cp1251_to_iso5, &iso7_to_1253, &cp1253_to_iso7})
    std::getline(lines, *table);
  // 256 two-digit values with 255 blanks between them make 767 characters; if the script printed
  // fewer than four lines, the last string is empty and the test stops here.
  ASSERT_EQ(256u * 3 - 1, cp1253_to_iso7.size());

  pair(TEXT_CODESET_ISO8859_5, TEXT_CODESET_CP1251);
  EXPECT_EQ(iso5_to_1251, testkit::hex(translated(true)));
  EXPECT_EQ(cp1251_to_iso5, testkit::hex(translated(false)));
  pair(TEXT_CODESET_ISO8859_7, TEXT_CODESET_CP1253);
  const std::string read = translated(true), written = translated(false);
  EXPECT_EQ(iso7_to_1253, testkit::hex(read));
  EXPECT_EQ(cp1253_to_iso7, testkit::hex(written));
  // The pinned choices, spelled out.
  for (int gap : {0xA4, 0xA5, 0xAA}) EXPECT_EQ(0x20, (unsigned char)read[gap]) << gap;
  // In the other direction, no Windows byte may be written as one of the three positions that the
  // 1987 edition leaves empty.
  for (int b = 0; b < 256; ++b)
    for (int gap : {0xA4, 0xA5, 0xAA}) EXPECT_NE(gap, (unsigned char)written[b]) << b;
  // The single quotation marks have different bytes in the two Greek sets, 0xA1 and 0xA2 against
  // 0x91 and 0x92, and must survive a round trip.
  EXPECT_EQ(0x91, (unsigned char)read[0xA1]);
  EXPECT_EQ(0x92, (unsigned char)read[0xA2]);
  EXPECT_EQ(0xA1, (unsigned char)written[0x91]);
  EXPECT_EQ(0xA2, (unsigned char)written[0x92]);
}

}  // namespace
