/*
 * Checks the conversion and classification routines of the mach module against byte strings
 * written out by hand, vectors read from a text file, and the output of dd. A test sets the global
 * source and target, converts a buffer in place and compares the bytes as hexadecimal text. Tests
 * on the fixture also send the system log to a temporary file, so that they can check which notes
 * a conversion wrote, or that it wrote none. Because the conversion is shared state, it has to be
 * set before the buffer is converted, and reading the notes uses them up, so the order of those
 * calls matters.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "testkit/kelp_test.h"

namespace {

using Bytes = std::vector<unsigned char>;

// "3F F0 00" or "3ff000": pairs of hexadecimal digits, blanks ignored.
Bytes hex(const std::string& text) {
  // Blanks are stripped first, so digits may be grouped in any way. The pairing loop stops before
  // a lone last digit; that digit is dropped, and the size check after the loop reports it as a
  // failure of the test.
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  EXPECT_EQ(digits.size() % 2, 0u) << text;
  return out;
}

// The inverse of hex for display: upper-case pairs with one blank between them. Comparing these
// strings instead of the vectors makes a failed check print readable bytes. A cell needs 4
// characters: two digits, the blank and the closing NUL.
std::string show(const Bytes& b) {
  std::string s;
  char cell[4];
  for (unsigned char c : b) {
    std::snprintf(cell, sizeof cell, "%02X ", c);
    s += cell;
  }
  // Takes off the blank left after the last byte. An empty vector has none, and pop_back on an
  // empty string is undefined, hence the test.
  if (!s.empty()) s.pop_back();
  return s;
}

// Representations outside the machine table, for unknown codes.
constexpr int unknown_le = 100;     // little-endian, reals of code 3
// Together with the little-endian record of the same code, this gives a pair that differs in byte
// order alone, which reaches the branch where an unreadable real is still reversed.
constexpr int unknown_be = 101;     // big-endian, reals of code 3
constexpr int unknown_minus = 102;  // little-endian, reals of code -1

// Turns a row number into a record by value. The unknown_* numbers are caught by the switch before
// the machine table is asked, so they must stay distinct from the table rows the tests use.
MACH_representation_s representation(int row) {
  switch (row) {
    case unknown_le:
      return {MACH_little_endian, 3, 3, MACH_chars_ascii};
    case unknown_be:
      return {MACH_big_endian, 3, 3, MACH_chars_ascii};
    case unknown_minus:
      return {MACH_little_endian, -1, -1, MACH_chars_ascii};
    default:
      return *MACH_ask_machine_representation(row);
  }
}

// Sets the conversion that the following MACH_convert_* calls obey. It stays in force until the
// next call, so a test that needs a certain pair must set it itself.
void set_conversion(int source, int target) {
  const MACH_representation_s s = representation(source), t = representation(target);
  MACH_set_conversion(&s, &t);
}

// Every test starts the module and reads back what it writes to the system log.
class MachConvert : public ::testing::Test {
 protected:
  // The log is redirected after the module is started, so the tests see what is written from here
  // on. The earlier stream is kept so that TearDown can put it back.
  void SetUp() override {
    MACH_init_module();
    log_ = std::tmpfile();
    ASSERT_NE(log_, nullptr);
    previous_ = ERROR__set_log_stream(log_);
  }
  void TearDown() override {
    // The old stream goes back before the temporary file is closed; in the other order the log
    // would for a moment point at a closed stream.
    ERROR__set_log_stream(previous_);
    std::fclose(log_);
  }

  // The log written since the last call.
  std::string new_log() { return testkit::text_since(log_, &read_); }

  // Messages of the notes written since the last call; each must name this module's source.
  std::vector<std::string> new_notes() {
    // A note is recognised by two lines: a header that starts with "*** NOTE:: in line " and,
    // later, a line that starts with "+++ " and carries the message. Lines of other kinds are
    // skipped. Reading line by line also takes off the newline that ends the overflow message, so
    // expected texts are written without one.
    std::vector<std::string> notes;
    std::stringstream lines(new_log());
    std::string line;
    bool in_note = false;
    while (std::getline(lines, line)) {
      // rfind with position 0 can match only at the start of the line, which makes it a prefix
      // test.
      if (line.rfind("*** NOTE:: in line ", 0) == 0) {
        EXPECT_NE(line.find(" of kelp/mach/mach_convert at "), std::string::npos) << line;
        in_note = true;
      } else if (in_note && line.rfind("+++ ", 0) == 0) {
        // Drops the four characters of "+++ ". Clearing in_note afterwards means that a further
        // "+++ " line counts only after a new header.
        notes.push_back(line.substr(4));
        in_note = false;
      }
    }
    return notes;
  }

  FILE* log_ = nullptr;
  FILE* previous_ = nullptr;
  // The place in the log up to which text has been read, passed by address to text_since. Google
  // Test builds a new fixture object for each test, so it starts at 0 together with the new
  // temporary file.
  long read_ = 0;
};

// ---- Reals ----

struct RealCase {
  // One conversion with its result and its log. For example -118.625 to IBM: the binary exponent
  // is 6, so the value is a fraction below 1 times 2^7; the exponent of 16 is (7 + 3) / 4 = 2, the
  // field is 66 or 0x42, and with the sign bit the first byte is C2. The fraction 118.625 / 256
  // gives 76 A0 00.
  const char* what;
  int source, target;  // machine rows, or the unknown_* records
  const char* input;   // 4 bytes: a float, 8 bytes: a double
  const char* expected;
  // The messages one conversion writes, in order. An empty list is a check too: the conversion has
  // to be silent.
  std::vector<std::string> notes;
};

const std::string nan_note = "IEEE Infinity and NaN not supported";
const std::string reserved_note = "Invalid VAX D number - reserved operand";
// The number is not on one scale. encode_ieee reports the unbiased exponent, while encode_vax and
// encode_ibm report the field they would have stored: 2^1023 to VAX D gives 1023 + 129 = 1152.
// Values too small for the target use the same wording, as with -128 for a VAX F going to an IEEE
// float.
std::string overflow(int exponent) {
  return "Floating point conversion overflow - exponent " + std::to_string(exponent);
}

// Zero bytes are what convert_real leaves for a zero and for a value it cannot convert. The three
// decoders all read them as zero, whatever the byte order.
const char* const zero4 = "00 00 00 00";
const char* const zero8 = "00 00 00 00 00 00 00 00";

// clang-format off
const RealCase real_cases[] = {
    // Rows 1 and 0 are big-endian IEEE, 15 and 7 little-endian IEEE, 2 VAX, 9 and 10 IBM.
    {"BE double 1.0 to local", 1, 15, "3F F0 00 00 00 00 00 00", "00 00 00 00 00 00 F0 3F", {}},
    {"VAX D 1.0 to local", 2, 15, "80 40 00 00 00 00 00 00", "00 00 00 00 00 00 F0 3F", {}},
    {"VAX F 1.0 to local", 2, 15, "80 40 00 00", "00 00 80 3F", {}},
    {"local +0.0 to VAX D", 15, 2, zero8, zero8, {}},
    {"local -0.0 to VAX D is +0", 15, 2, "00 00 00 00 00 00 00 80", zero8, {}},
    {"2^-200 to VAX D underflows silently", 15, 2, "00 00 00 00 00 00 70 33", zero8, {}},
    {"NaN to VAX D", 15, 2, "00 00 00 00 00 00 F8 7F", zero8, {nan_note}},
    {"NaN between IEEE byte orders",
     15, 1, "00 00 00 00 00 00 F8 7F", "7F F8 00 00 00 00 00 00", {}},
    {"float NaN between IEEE byte orders", 1, 15, "7F C0 00 01", "01 00 C0 7F", {}},
    {"NaN between IEEE rows of one byte order",
     15, 7, "01 02 03 04 05 06 F8 7F", "01 02 03 04 05 06 F8 7F", {}},
    {"largest double BE to VAX D", 1, 2, "7F EF FF FF FF FF FF FF", zero8, {overflow(1152)}},
    {"largest double BE to LE", 1, 15, "7F EF FF FF FF FF FF FF", "FF FF FF FF FF FF EF 7F", {}},

    // VAX layouts written out by hand: 16-bit little-endian words, sign and exponent first.
    {"VAX F -1.0", 2, 15, "80 C0 00 00", "00 00 80 BF", {}},
    {"VAX F -118.625", 2, 15, "ED C3 00 40", "00 40 ED C2", {}},
    {"VAX D -118.625", 2, 15, "ED C3 00 40 00 00 00 00", "00 00 00 00 00 A8 5D C0", {}},
    {"BE 1/3 to VAX D keeps every bit",
     1, 2, "3F D5 55 55 55 55 55 55", "AA 3F AA AA AA AA A8 AA", {}},
    {"VAX D 1/3 to BE", 2, 1, "AA 3F AA AA AA AA A8 AA", "3F D5 55 55 55 55 55 55", {}},
    {"local float -118.625 to VAX F", 15, 2, "00 40 ED C2", "ED C3 00 40", {}},
    {"IEEE infinity to VAX F", 15, 2, "00 00 80 7F", zero4, {nan_note}},
    {"IEEE denormal to VAX D is 0", 15, 2, "01 00 00 00 00 00 00 00", zero8, {}},
    {"VAX D reserved operand", 2, 15, "00 80 00 00 00 00 00 00", zero8, {reserved_note}},
    {"VAX F reserved operand is 0 silently", 2, 15, "00 80 00 00", zero4, {}},
    {"VAX D exponent 0 with a fraction", 2, 15, "7F 00 12 34 56 78 9A BC", zero8, {}},

    // Truncation: bits the target cannot hold are dropped, never rounded.
    {"VAX D bits below IEEE precision",
     2, 15, "80 40 00 00 00 00 07 00", "00 00 00 00 00 00 F0 3F", {}},
    {"VAX D lowest bit IEEE keeps",
     2, 15, "80 40 00 00 00 00 0F 00", "01 00 00 00 00 00 F0 3F", {}},
    {"IBM 56-bit fraction to IEEE",
     9, 15, "41 FF FF FF FF FF FF FF", "FF FF FF FF FF FF 2F 40", {}},
    {"IEEE float 1+2^-23 to IBM", 1, 9, "3F 80 00 01", "41 10 00 00", {}},
    {"IEEE float pi to IBM", 1, 9, "40 49 0F DB", "41 32 43 F6", {}},

    // Exponents out of range: e for an IEEE target, the field for VAX and IBM targets.
    {"IBM 2^127 to IEEE float", 9, 15, "60 80 00 00", zero4, {overflow(127)}},
    {"IBM 16^62 to IEEE float", 9, 15, "7F 10 00 00", zero4, {overflow(248)}},
    {"VAX F 2^-128 to IEEE float", 2, 15, "80 00 00 00", zero4, {overflow(-128)}},
    {"VAX F 2^-127 to IEEE float", 2, 1, "00 01 00 00", zero4, {overflow(-127)}},
    {"VAX F 2^-126 to IEEE float", 2, 1, "80 01 00 00", "00 80 00 00", {}},
    {"IEEE float 2^127 to VAX F", 1, 2, "7F 00 00 00", zero4, {overflow(256)}},
    {"IEEE float 2^126 to VAX F", 1, 2, "7E 80 00 00", "80 7F 00 00", {}},
    {"IBM 16^-63 to VAX F", 9, 2, "01 10 00 00", zero4, {overflow(-127)}},
    {"IBM 16^-63 to VAX D underflows silently", 9, 2, "01 10 00 00 00 00 00 00", zero8, {}},
    {"IEEE 2^127 to VAX D", 1, 2, "47 E0 00 00 00 00 00 00", zero8, {overflow(256)}},
    {"IEEE 2^126 to VAX D", 1, 2, "47 D0 00 00 00 00 00 00", "80 7F 00 00 00 00 00 00", {}},
    {"IEEE 2^252 to IBM", 15, 9, "00 00 00 00 00 00 B0 4F", zero8, {overflow(128)}},
    {"IEEE 2^251 to IBM", 15, 9, "00 00 00 00 00 00 A0 4F", "7F 80 00 00 00 00 00 00", {}},
    {"IEEE 2^-257 to IBM", 15, 10, "00 00 00 00 00 00 E0 2F", zero8, {overflow(0)}},
    {"IEEE 2^-256 to IBM", 15, 10, "00 00 00 00 00 00 F0 2F", "01 10 00 00 00 00 00 00", {}},

    // IBM hexadecimal, normalised: the first hexadecimal digit of the fraction is never 0.
    {"IBM float 1.0 out", 15, 9, "00 00 80 3F", "41 10 00 00", {}},
    {"IBM float -118.625 out", 15, 9, "00 40 ED C2", "C2 76 A0 00", {}},
    {"IBM float 0.5 out", 15, 9, "00 00 00 3F", "40 80 00 00", {}},
    {"IBM float 0.0625 out", 15, 10, "00 00 80 3D", "40 10 00 00", {}},
    {"IBM float 1.0 in", 9, 15, "41 10 00 00", "00 00 80 3F", {}},
    {"IBM float -118.625 in", 10, 15, "C2 76 A0 00", "00 40 ED C2", {}},
    {"IBM float 0.5 in", 9, 15, "40 80 00 00", "00 00 00 3F", {}},
    {"IBM float 0.0625 in", 9, 15, "40 10 00 00", "00 00 80 3D", {}},
    {"IBM double 1.0 out", 15, 9, "00 00 00 00 00 00 F0 3F", "41 10 00 00 00 00 00 00", {}},
    {"IBM double -118.625 out", 1, 9, "C0 5D A8 00 00 00 00 00", "C2 76 A0 00 00 00 00 00", {}},
    {"IBM double 0.5 out", 15, 10, "00 00 00 00 00 00 E0 3F", "40 80 00 00 00 00 00 00", {}},
    {"IBM double 0.0625 out", 15, 9, "00 00 00 00 00 00 B0 3F", "40 10 00 00 00 00 00 00", {}},
    {"IBM double pi out", 1, 9, "40 09 21 FB 54 44 2D 18", "41 32 43 F6 A8 88 5A 30", {}},
    {"IBM double 1.0 in", 9, 1, "41 10 00 00 00 00 00 00", "3F F0 00 00 00 00 00 00", {}},
    {"IBM double -118.625 in", 10, 15, "C2 76 A0 00 00 00 00 00", "00 00 00 00 00 A8 5D C0", {}},
    {"IBM double 0.5 in", 9, 15, "40 80 00 00 00 00 00 00", "00 00 00 00 00 00 E0 3F", {}},
    {"IBM double 0.0625 in", 9, 15, "40 10 00 00 00 00 00 00", "00 00 00 00 00 00 B0 3F", {}},
    {"IBM double pi in", 9, 1, "41 32 43 F6 A8 88 5A 30", "40 09 21 FB 54 44 2D 18", {}},
    {"IBM unnormalised 1/16 in", 9, 15, "41 01 00 00", "00 00 80 3D", {}},
    {"IBM zero", 9, 15, zero4, zero4, {}},
    {"IBM negative zero", 9, 15, "80 00 00 00", zero4, {}},
    {"IBM exponent and first fraction byte 0", 9, 15, "00 00 12 34", zero4, {}},
    {"IBM fraction 0", 9, 15, "42 00 00 00 00 00 00 00", zero8, {}},
    {"IBM 1.0 to VAX F", 9, 2, "41 10 00 00", "80 40 00 00", {}},
    {"IEEE -infinity to IBM", 15, 9, "00 00 80 FF", zero4, {nan_note}},
    {"IBM rows 9 and 10 share reals", 10, 9, "C2 76 A0 00", "C2 76 A0 00", {}},

    // Unknown representation codes.
    {"unknown double source",
     unknown_le, 15, "00 00 00 00 00 00 F0 3F", zero8, {"Unknown double representation 3"}},
    {"unknown float source",
     unknown_le, 15, "00 00 80 3F", zero4, {"Unknown float representation 3"}},
    {"unknown source, even for zero",
     unknown_le, 2, zero8, zero8, {"Unknown double representation 3"}},
    {"negative source code",
     unknown_minus, 15, "00 00 80 3F", zero4, {"Unknown float representation -1"}},
    {"unknown double target",
     15, unknown_le, "00 00 00 00 00 00 F0 3F", zero8, {"Unknown output double representation 3"}},
    {"unknown float target",
     1, unknown_be, "3F 80 00 00", zero4, {"Unknown output float representation 3"}},
    {"zero needs no target", 15, unknown_le, zero8, zero8, {}},
    {"same unknown code, byte orders differ",
     unknown_le, unknown_be, "01 02 03 04", "04 03 02 01", {}},
    {"same unknown code and byte order",
     unknown_le, unknown_le, "01 02 03 04 05 06 07 08", "01 02 03 04 05 06 07 08", {}},
};
// clang-format on

TEST_F(MachConvert, RealTable) {
  // Each case runs twice, through the single-value function and through the array function. The
  // two take different paths: convert_reals returns early when representation and byte order both
  // agree, while the single form goes into convert_real in that case as well.
  for (const RealCase& c : real_cases) {
    SCOPED_TRACE(c.what);
    set_conversion(c.source, c.target);
    const Bytes input = hex(c.input), expected = hex(c.expected);
    // The length of the input text selects float or double, so a mistyped case has to stop here
    // before a conversion touches 4 or 8 bytes of a shorter buffer.
    ASSERT_TRUE(input.size() == 4 || input.size() == 8);
    ASSERT_EQ(input.size(), expected.size());
    const bool is_float = input.size() == 4;

    // Conversion overwrites its buffer, so it works on a copy; the input is needed again for the
    // array.
    Bytes one = input;
    if (is_float) {
      MACH_convert_float(one.data());
    } else {
      MACH_convert_double(one.data());
    }
    EXPECT_EQ(show(one), show(expected));
    // Besides comparing, this call uses up the notes of the single conversion, so that the check
    // after the array counts the array's notes alone.
    EXPECT_EQ(new_notes(), c.notes);

    // The array form converts each value alike.
    constexpr int n = 3;
    Bytes many, many_expected;
    for (int i = 0; i < n; ++i) {
      many.insert(many.end(), input.begin(), input.end());
      many_expected.insert(many_expected.end(), expected.begin(), expected.end());
    }
    if (is_float) {
      MACH_convert_floats(n, many.data());
    } else {
      MACH_convert_doubles(n, many.data());
    }
    EXPECT_EQ(show(many), show(many_expected));
    // Notes are written per element and not gathered per call: a NaN repeated three times must
    // give the same note three times.
    std::vector<std::string> notes_n;
    for (int i = 0; i < n; ++i) notes_n.insert(notes_n.end(), c.notes.begin(), c.notes.end());
    EXPECT_EQ(new_notes(), notes_n);
  }
}

TEST_F(MachConvert, ArraysOfNothingAndNullPointers) {
  // IEEE to VAX with a NaN as data makes unwanted work visible: one converted element would turn
  // the bytes to zero and write a note. Unchanged bytes and an empty log therefore show that
  // counts of 0 and below do nothing.
  set_conversion(15, 2);
  Bytes data = hex("00 00 00 00 00 00 F8 7F");
  const Bytes before = data;
  MACH_convert_doubles(0, data.data());
  MACH_convert_doubles(-1, data.data());
  MACH_convert_floats(-5, data.data());
  EXPECT_EQ(data, before);
  // The null checks come before the conversion is looked up, so these calls return without a note,
  // even with a positive count.
  MACH_convert_float(nullptr);
  MACH_convert_double(nullptr);
  MACH_convert_doubles(3, nullptr);
  EXPECT_TRUE(new_notes().empty());
}

TEST_F(MachConvert, RealsFollowTheCurrentConversion) {
  // A reader saves the conversion, sets its own and puts the old one back.
  MACH_representation_s saved_source, saved_target;
  // Takes copies of both records, which is what allows the pair to be restored after another one
  // has been set.
  MACH_get_conversion(&saved_source, &saved_target);
  set_conversion(1, 15);
  Bytes one = hex("3F F0 00 00 00 00 00 00");
  MACH_convert_double(one.data());
  EXPECT_EQ(show(one), "00 00 00 00 00 00 F0 3F");
  MACH_set_conversion(&saved_source, &saved_target);
  // The starting pair agrees on doubles, so the bytes stay as they are. If the pair 1 to 15 were
  // still in force, this call would reverse them back to 3F F0 and so on.
  MACH_convert_double(one.data());
  EXPECT_EQ(show(one), "00 00 00 00 00 00 F0 3F");
}

// ---- IEEE vectors from Python's struct ----

std::string testdata_path() { return std::string(ZR_SOURCE_DIR) + "/kelp/mach/testdata"; }

// One line of the vector file. The fields big and little hold the same value in the two byte
// orders. The exponent is the unbiased binary one; zeros, denormals, infinities and NaNs have
// none, and has_exponent is then false.
struct IeeeVector {
  char kind;
  std::string name, value;
  bool has_exponent;
  int exponent;
  Bytes big, little;
};

// Uses EXPECT throughout because the ASSERT macros work only in functions that return void. A bad
// line is reported and reading goes on.
std::vector<IeeeVector> read_ieee_vectors() {
  std::vector<IeeeVector> vectors;
  std::ifstream in(testdata_path() + "/ieee_vectors.txt");
  EXPECT_TRUE(in) << "missing " << testdata_path() << "/ieee_vectors.txt";
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::stringstream fields(line);
    IeeeVector v;
    std::string kind, e, big, little;
    fields >> kind >> v.name >> v.value >> e >> big >> little;
    // The stream tests false if one of the six fields was absent, so this one check covers short
    // lines as well as an unknown kind.
    EXPECT_TRUE(fields && (kind == "d" || kind == "f")) << line;
    v.kind = kind[0];
    v.has_exponent = e != "-";
    // The dash stands for no exponent and must not reach std::stoi, which throws on text without
    // digits.
    v.exponent = v.has_exponent ? std::stoi(e) : 0;
    v.big = hex(big);
    v.little = hex(little);
    vectors.push_back(v);
  }
  // Without a lower bound, an empty or cut-off file would let the loops over the vectors pass
  // without checking anything.
  EXPECT_GT(vectors.size(), 20u);
  return vectors;
}

// Takes the bytes by value, so the caller's vector survives and can be compared later. The
// conversion it sets stays set after it returns.
Bytes convert(int source, int target, char kind, Bytes b) {
  set_conversion(source, target);
  if (kind == 'f') {
    MACH_convert_float(b.data());
  } else {
    MACH_convert_double(b.data());
  }
  return b;
}

TEST(MachConvertVectors, CommittedVectorsAreTheScriptsOutput) {
  const std::string script = testdata_path() + "/ieee_vectors.py";
  // Fails early and names the package, where otherwise the shell's exit status would be the only
  // hint.
  ASSERT_EQ(access("/usr/bin/python3", X_OK), 0) << "install the Debian package python3";
  FILE* pipe = popen(("/usr/bin/python3 " + script).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string generated;
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) generated.append(chunk, got);
  // pclose waits for the script and returns its status, so a script that stops halfway is reported
  // as such and not as a difference in the text.
  ASSERT_EQ(pclose(pipe), 0) << script;
  std::ifstream in(testdata_path() + "/ieee_vectors.txt");
  std::stringstream committed;
  committed << in.rdbuf();
  EXPECT_EQ(generated, committed.str()) << "regenerate ieee_vectors.txt with ieee_vectors.py";
}

TEST_F(MachConvert, IeeeVectorsMatchTheLocalValues) {
  for (const IeeeVector& v : read_ieee_vectors()) {
    SCOPED_TRACE(std::string(1, v.kind) + " " + v.name);
    Bytes local(v.kind == 'f' ? 4 : 8);
    if (v.kind == 'f') {
      // A float is parsed with strtof and not narrowed from a double, because rounding twice can
      // end on a neighbouring float. The bytes can be compared with the little-endian column
      // because the module asserts a little-endian IEEE machine at compile time.
      const float f = std::strtof(v.value.c_str(), nullptr);
      std::memcpy(local.data(), &f, sizeof f);
    } else {
      const double d = std::strtod(v.value.c_str(), nullptr);
      std::memcpy(local.data(), &d, sizeof d);
    }
    EXPECT_EQ(show(local), show(v.little));
  }
}

TEST_F(MachConvert, IeeeVectorsBetweenByteOrders) {
  // Infinities and NaNs included: between IEEE rows only the byte order changes.
  for (const IeeeVector& v : read_ieee_vectors()) {
    SCOPED_TRACE(std::string(1, v.kind) + " " + v.name);
    EXPECT_EQ(show(convert(1, 15, v.kind, v.big)), show(v.little));
    EXPECT_EQ(show(convert(15, 0, v.kind, v.little)), show(v.big));
    // Here and in the next line both rows are expected to agree in byte order, so the bytes must
    // come back as given, whereas the two pairs before them must reverse.
    EXPECT_EQ(show(convert(7, 12, v.kind, v.little)), show(v.little));
    EXPECT_EQ(show(convert(17, 3, v.kind, v.big)), show(v.big));
  }
  // No notes, even for infinities and NaNs: with equal representation codes convert_real reverses
  // or returns before a decoder could object.
  EXPECT_TRUE(new_notes().empty());
}

TEST_F(MachConvert, IeeeVectorsThroughVax) {
  // VAX F holds every IEEE single below 2^127 and VAX D every double from 2^-128 to below
  // 2^127, bit for bit; anything else becomes 0.
  for (const IeeeVector& v : read_ieee_vectors()) {
    SCOPED_TRACE(std::string(1, v.kind) + " " + v.name);
    const bool is_float = v.kind == 'f';
    const Bytes vax = convert(15, 2, v.kind, v.little);
    // Read before converting back, so that notes from the way out are not mixed with those of the
    // return trip.
    const std::vector<std::string> notes = new_notes();
    const Bytes back = convert(2, 15, v.kind, vax);
    EXPECT_TRUE(new_notes().empty());
    // The VAX exponent field is e + 129 and must lie in 1 to 255, which allows e from -128 to 126.
    // For singles the lower limit is -126 because normal IEEE singles go no lower.
    const bool fits = v.has_exponent && v.exponent >= (is_float ? -126 : -128) && v.exponent <= 126;
    if (fits) {
      EXPECT_EQ(show(back), show(v.little));
      EXPECT_TRUE(notes.empty());
      continue;
    }
    EXPECT_EQ(show(vax), show(Bytes(v.little.size(), 0)));
    if (!v.has_exponent) {
      // Only infinities and NaNs earn a note here. Zeros and denormals have a zero exponent field,
      // which decode_ieee turns into 0 in silence.
      const bool special = v.name.find("inf") != std::string::npos || v.name == "nan";
      EXPECT_EQ(notes.size(), special ? 1u : 0u);
    } else if (v.exponent > 126) {
      // The note carries the VAX field: 2^127 gives 127 + 129 = 256, one more than the field can
      // hold.
      EXPECT_EQ(notes, std::vector<std::string>{overflow(v.exponent + 129)});
    } else {
      EXPECT_TRUE(notes.empty());  // VAX D underflow
    }
  }
}

TEST_F(MachConvert, IeeeVectorsThroughIbm) {
  // 56 fraction bits hold any double's 53 after up to 3 bits of hexadecimal alignment, so
  // doubles come back whole; singles lose those bits, truncated towards zero.
  for (const IeeeVector& v : read_ieee_vectors()) {
    SCOPED_TRACE(std::string(1, v.kind) + " " + v.name);
    const bool is_float = v.kind == 'f';
    const Bytes ibm = convert(15, 9, v.kind, v.little);
    const std::vector<std::string> notes = new_notes();
    const Bytes back = convert(9, 15, v.kind, ibm);
    const std::vector<std::string> back_notes = new_notes();
    // The limits follow from the IBM field, which must lie in 1 to 127. For 2^251 the exponent of
    // 16 is (252 + 3) / 4 = 63 and the field 127; 2^252 would need 128. For 2^-256 it is -(255 /
    // 4) = -63 and the field 1; 2^-257 would need 0.
    const bool fits = v.has_exponent && v.exponent >= -256 && v.exponent <= 251;
    // The largest IEEE exponent counts as overflow, so 2^127 and above do not come back.
    if (fits && is_float && v.exponent == 127) {
      // The value fits IBM, so the overflow belongs to the way back, where encode_ieee accepts
      // exponents up to 126 for a float.
      EXPECT_EQ(back_notes, std::vector<std::string>{overflow(127)});
      EXPECT_EQ(show(back), "00 00 00 00");
      continue;
    }
    EXPECT_TRUE(back_notes.empty());
    if (!fits) {
      EXPECT_EQ(show(ibm), show(Bytes(v.little.size(), 0)));
      // Out of range, infinity or NaN: one note; zeros and denormals: silently 0.
      const bool special = v.name.find("inf") != std::string::npos || v.name == "nan";
      // The conditional operator binds more loosely than ||, so this reads as (has_exponent or
      // special) ? 1 : 0.
      EXPECT_EQ(notes.size(), v.has_exponent || special ? 1u : 0u);
      continue;
    }
    EXPECT_TRUE(notes.empty());
    // The top four bits of the first fraction byte are the first hexadecimal digit; a 0 there
    // would mean that the exponent of 16 was chosen one too large.
    EXPECT_NE(ibm[1] & 0xF0, 0) << "fraction not normalised: " << show(ibm);
    if (!is_float) {
      EXPECT_EQ(show(back), show(v.little));
      continue;
    }
    float original, returned;
    std::memcpy(&original, v.little.data(), 4);
    std::memcpy(&returned, back.data(), 4);
    // Truncation can only shrink the magnitude, so a returned value larger than the original would
    // mean that something was rounded up.
    EXPECT_LE(std::fabs(returned), std::fabs(original));
    EXPECT_EQ(std::signbit(returned), std::signbit(original));
    // A single has 24 significant bits and the IBM fraction 24 places, of which up to 3 are
    // leading zeros. At most 7 units of the last place are lost, that is 7 * 2^-23 of the value,
    // which is below 2^-20.
    EXPECT_LT(std::fabs(original - returned), std::ldexp(std::fabs(original), -20));
    // With the lowest three bits 0, even the largest alignment shift drops nothing, so the value
    // must return exactly. Pi as a float ends in DB and is shifted by 2, so it loses the bits 11
    // and is not checked here.
    if ((std::bit_cast<uint32_t>(original) & 7) == 0) {
      EXPECT_EQ(returned, original);
    }
  }
}

// ---- Classification ----

TEST(MachClassify, LocalReals) {
  // This is a plain TEST without the fixture's SetUp, and the classifiers ask the module for the
  // local representation, so the module is started here.
  MACH_init_module();
  const double inf = std::numeric_limits<double>::infinity();
  struct DoubleCase {
    double value;
    MACH_real_classification_t expected;
  };
  const DoubleCase doubles[] = {
      {-inf, MACH_real_negative_infinity},
      {inf, MACH_real_positive_infinity},
      {std::numeric_limits<double>::quiet_NaN(), MACH_real_nan},
      {-std::numeric_limits<double>::quiet_NaN(), MACH_real_nan},
      {std::numeric_limits<double>::signaling_NaN(), MACH_real_nan},
      {std::numeric_limits<double>::denorm_min(), MACH_real_denormal},
      {-std::numeric_limits<double>::denorm_min(), MACH_real_denormal},
      {std::numeric_limits<double>::min() - std::numeric_limits<double>::denorm_min(),
       MACH_real_denormal},
      {0.0, MACH_real_normal},
      {-0.0, MACH_real_normal},
      {1.0, MACH_real_normal},
      {std::numeric_limits<double>::min(), MACH_real_normal},
      {std::numeric_limits<double>::max(), MACH_real_normal},
  };
  for (const DoubleCase& c : doubles) {
    EXPECT_EQ(MACH_classify_double(&c.value), c.expected) << c.value;
    const float f = static_cast<float>(c.value);
    const bool float_denormal = f != 0 && std::fabs(f) < std::numeric_limits<float>::min();
    // These values keep their class when narrowed to float. A double denormal does not: it becomes
    // a float zero, which classifies as normal.
    if (!std::isfinite(c.value) || c.value == 0 || c.value == 1.0) {
      EXPECT_EQ(MACH_classify_float(&f), c.expected) << f;
    } else if (float_denormal) {
      EXPECT_EQ(MACH_classify_float(&f), MACH_real_denormal) << f;
    }
  }
  // The smallest float denormal is taken directly, since a double denormal is far too small to
  // become one by narrowing.
  const float float_denormal = std::numeric_limits<float>::denorm_min();
  EXPECT_EQ(MACH_classify_float(&float_denormal), MACH_real_denormal);
  EXPECT_EQ(MACH_classify_double(nullptr), MACH_real_unclassifiable);
  EXPECT_EQ(MACH_classify_float(nullptr), MACH_real_unclassifiable);
}

// Puts the first byte in the lowest bits, as a load on a little-endian machine does. This is the
// layout MACH__classify_bits expects: the first 16-bit word of a VAX D, with sign and exponent,
// lands in the low half. Four bytes leave the upper 32 bits at 0.
uint64_t little_endian(const Bytes& b) {
  uint64_t v = 0;
  for (size_t i = b.size(); i-- > 0;) v = v << 8 | b[i];
  return v;
}

TEST(MachClassify, OtherRepresentations) {
  // The bytes are in memory order and their count becomes the size argument. In the first case 00
  // 80 gives the word 0x8000: sign set and exponent field 0, the VAX reserved operand, which is
  // reported as a NaN.
  struct Case {
    const char* bytes;
    int representation;
    MACH_real_classification_t expected;
  };
  const Case cases[] = {
      {"00 80 00 00 00 00 00 00", MACH_real_vax, MACH_real_nan},  // reserved operand
      {"80 40 00 00 00 00 00 00", MACH_real_vax, MACH_real_normal},
      {"80 C0 00 00 00 00 00 00", MACH_real_vax, MACH_real_normal},
      {"00 00 00 00 00 00 00 00", MACH_real_vax, MACH_real_normal},
      {"00 80 00 00", MACH_real_vax, MACH_real_unclassifiable},  // VAX floats are not classified
      {"41 10 00 00 00 00 00 00", MACH_real_ibm, MACH_real_unclassifiable},
      {"41 10 00 00", MACH_real_ibm, MACH_real_unclassifiable},
      {"00 00 00 00 00 00 F0 3F", 3, MACH_real_unclassifiable},
      {"00 00 00 00 00 00 F0 FF", MACH_real_ieee, MACH_real_negative_infinity},
      {"00 00 80 7F", MACH_real_ieee, MACH_real_positive_infinity},
  };
  for (const Case& c : cases) {
    const Bytes b = hex(c.bytes);
    EXPECT_EQ(MACH__classify_bits(little_endian(b), static_cast<int>(b.size()), c.representation),
              c.expected)
        << c.bytes << " representation " << c.representation;
  }
  // Sizes other than 4 and 8 are refused before the representation is looked at, so even a known
  // one cannot be classified.
  EXPECT_EQ(MACH__classify_bits(0, 2, MACH_real_ieee), MACH_real_unclassifiable);
}

TEST_F(MachConvert, ValidDoublesAndTheDenormalLine) {
  const double denormal = std::numeric_limits<double>::denorm_min();
  const double values[] = {1.0, 0.0, denormal};
  for (double v : values) EXPECT_TRUE(MACH_is_valid_double(&v)) << v;
  const double invalid[] = {std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()};
  for (double v : invalid) EXPECT_FALSE(MACH_is_valid_double(&v)) << v;
  // A null pointer classifies as unclassifiable, which is neither normal nor denormal, so the
  // answer is false and the pointer is never read.
  EXPECT_FALSE(MACH_is_valid_double(nullptr));
  // The denormal has already been tested once by now. It counts as valid, and with the checking
  // level below 1 it leaves no line in the log.
  EXPECT_EQ(new_log(), "");

  MACH__checking_level = 1;
  EXPECT_TRUE(MACH_is_valid_double(&denormal));
  // The line is printed with ERROR_lprintf and not as a note, so the raw log is compared;
  // new_notes would not find it.
  EXPECT_EQ(new_log(), "MACH_is_valid_double: denormalized value 4.94066e-324\n");
  const double one = 1.0;
  EXPECT_TRUE(MACH_is_valid_double(&one));
  EXPECT_EQ(new_log(), "");
  // The level is a global that outlives the fixture. Left at 1, it would make later denormal
  // checks in the same process write to the log.
  MACH__checking_level = 0;
}

// ---- Integers ----

TEST_F(MachConvert, IntegersReverseOnlyAcrossByteOrders) {
  const MACH_representation_s* local = MACH_ask_machine_representation(15);
  // The return value tells whether the two records differ in a way that calls for conversion. Rows
  // 15 and 7 are both little-endian IEEE, so false is expected, and the integer below must stay as
  // it is.
  EXPECT_FALSE(MACH_set_conversion(local, MACH_ask_machine_representation(7)));
  Bytes same = hex("01 02 03 04");
  MACH_convert_int(same.data());
  EXPECT_EQ(show(same), "01 02 03 04");

  EXPECT_TRUE(MACH_set_conversion(local, MACH_ask_machine_representation(1)));
  // Pairs the single and the array function of one width; the length of the input text is that
  // width.
  struct Case {
    void (*one)(unsigned char*);
    void (*many)(int, unsigned char*);
    const char* input;
    const char* reversed;
  };
  const Case cases[] = {
      {MACH_convert_short, MACH_convert_shorts, "01 02", "02 01"},
      {MACH_convert_int, MACH_convert_ints, "01 02 03 04", "04 03 02 01"},
      {MACH_convert_int64, MACH_convert_int64s, "01 02 03 04 05 06 07 08",
       "08 07 06 05 04 03 02 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Bytes b = hex(c.input);
    c.one(b.data());
    EXPECT_EQ(show(b), c.reversed);

    const Bytes input = hex(c.input), reversed = hex(c.reversed);
    Bytes many = input, expected = reversed;
    many.insert(many.end(), input.begin(), input.end());
    expected.insert(expected.end(), reversed.begin(), reversed.end());
    many.push_back(0xEE);  // beyond the count: untouched
    expected.push_back(0xEE);
    // The count is in elements and not in bytes. The extra byte at the end would change if the
    // function stepped or counted too far.
    c.many(2, many.data());
    EXPECT_EQ(show(many), show(expected));
    Bytes untouched = input;
    c.many(0, untouched.data());
    c.many(-3, untouched.data());
    EXPECT_EQ(untouched, input);
    c.one(nullptr);
  }
  // Characters and reals of matching representations are left as they are.
  Bytes text = hex("41 42");
  // Rows 15 and 1 differ in byte order but share the ASCII set, so character_table returns null
  // and the text is left alone.
  MACH_convert_chars(2, text.data());
  EXPECT_EQ(show(text), "41 42");
  EXPECT_TRUE(new_notes().empty());
}

// ---- Characters ----

// Runs a Debian checker; fails naming the package when the program is missing.
::testing::AssertionResult run_dd(const std::string& conversion, const Bytes& input, Bytes* out) {
  if (access("/bin/dd", X_OK) != 0) {
    return ::testing::AssertionFailure()
           << "/bin/dd not found: install the Debian package coreutils";
  }
  // Has to be a writable array: mkstemp replaces the six X in place, and the resulting name is
  // used for the command and for the removal.
  char name[] = "/tmp/mach_convert_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return ::testing::AssertionFailure() << "mkstemp failed";
  const bool written = write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
  close(fd);
  if (!written) {
    // From mkstemp onwards each way out removes the file, the failing ones included.
    unlink(name);
    return ::testing::AssertionFailure() << "cannot write " << name;
  }
  const std::string command =
      std::string("LC_ALL=C /bin/dd if=") + name + " conv=" + conversion + " status=none";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    unlink(name);
    return ::testing::AssertionFailure() << "cannot run " << command;
  }
  // The 16 spare bytes let output longer than the input show up as a wrong size instead of being
  // cut to the expected one. The resize then keeps just what was read.
  out->assign(input.size() + 16, 0);
  out->resize(std::fread(out->data(), 1, out->size(), pipe));
  // pclose waits until dd has ended, so the input file is removed only when nothing reads it any
  // more.
  const int status = pclose(pipe);
  unlink(name);
  if (status != 0) return ::testing::AssertionFailure() << command << " ended with " << status;
  return ::testing::AssertionSuccess();
}

Bytes all_bytes() {
  Bytes b(256);
  for (int i = 0; i < 256; ++i) b[i] = static_cast<unsigned char>(i);
  return b;
}

// Converting the byte values 0 to 255 in order lays the table open: entry i of the result is what
// byte i turns into. For equal character sets the result is the identity.
Bytes table(int source, int target) {
  set_conversion(source, target);
  Bytes b = all_bytes();
  MACH_convert_chars(256, b.data());
  return b;
}

// One agreed difference from dd: the input byte, what this module gives for it, and what dd gives.
struct Pinned {
  unsigned char at, ours, dd;
};

void expect_dd_except(const Bytes& ours, const Bytes& dd, const std::vector<Pinned>& pinned) {
  ASSERT_EQ(dd.size(), 256u);
  ASSERT_EQ(ours.size(), 256u);
  int same = 0;
  for (int i = 0; i < 256; ++i) same += ours[i] == dd[i];
  // Counting the equal entries closes the list. With nine pinned entries exactly 247 must agree,
  // so a difference elsewhere fails here even though the loop below looks only at the pinned ones.
  EXPECT_EQ(same, 256 - static_cast<int>(pinned.size()));
  for (const Pinned& p : pinned) {
    SCOPED_TRACE(static_cast<int>(p.at));
    EXPECT_EQ(ours[p.at], p.ours);
    EXPECT_EQ(dd[p.at], p.dd);
  }
}

TEST_F(MachConvert, AsciiToEbcdicAgainstDd) {
  Bytes dd;
  ASSERT_TRUE(run_dd("ebcdic", all_bytes(), &dd));
  // In these nine places the two tables hand out the same nine EBCDIC codes in a different order:
  // for 0x21 this module gives 0x4F and dd gives 0x5A, while 0x4F is what dd gives for 0x7C.
  expect_dd_except(table(15, 10), dd,
                   {{0x21, 0x4F, 0x5A},
                    {0x5B, 0x4A, 0xAD},
                    {0x5D, 0x5A, 0xBD},
                    {0x5E, 0x5F, 0x9A},
                    {0x7C, 0x6A, 0x4F},
                    {0x7E, 0xA1, 0x5F},
                    {0xCB, 0x9A, 0x6A},
                    {0xD5, 0xAD, 0x4A},
                    {0xE5, 0xBD, 0xA1}});
}

TEST_F(MachConvert, EbcdicToAsciiAgainstDd) {
  Bytes dd;
  ASSERT_TRUE(run_dd("ascii", all_bytes(), &dd));
  // The pinned positions are the nine EBCDIC codes from the opposite direction, and each of our
  // values undoes the entry there: 0x21 went to 0x4F, and 0x4F comes back as 0x21.
  expect_dd_except(table(10, 15), dd,
                   {{0x4A, 0x5B, 0xD5},
                    {0x4F, 0x21, 0x7C},
                    {0x5A, 0x5D, 0x21},
                    {0x5F, 0x5E, 0x7E},
                    {0x6A, 0x7C, 0xCB},
                    {0x9A, 0xCB, 0x5E},
                    {0xA1, 0x7E, 0xE5},
                    {0xAD, 0xD5, 0x5B},
                    {0xBD, 0xE5, 0x5D}});
}

TEST_F(MachConvert, CharacterTablesArePermutationsAndInverses) {
  const Bytes to_ebcdic = table(1, 10), to_ascii = table(10, 1);
  std::vector<int> hits_e(256), hits_a(256);
  for (int i = 0; i < 256; ++i) {
    // Counts how often each output value occurs. If all 256 counts are 1, no two characters share
    // a code, so no text loses information on the way.
    ++hits_e[to_ebcdic[i]];
    ++hits_a[to_ascii[i]];
    EXPECT_EQ(to_ascii[to_ebcdic[i]], i);
    EXPECT_EQ(to_ebcdic[to_ascii[i]], i);
  }
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(hits_e[i], 1) << i;
    EXPECT_EQ(hits_a[i], 1) << i;
  }
  // Only the character sets matter: between two ASCII rows nothing changes.
  EXPECT_EQ(table(15, 9), all_bytes());
  // Two EBCDIC rows also leave the bytes alone: it is the agreement of the sets that matters, not
  // which set it is.
  EXPECT_EQ(table(10, 10), all_bytes());
}

TEST_F(MachConvert, CharactersAndStrings) {
  set_conversion(15, 10);
  unsigned char a[] = {'A'};
  MACH_convert_char(a);
  EXPECT_EQ(a[0], 0xC1);

  // The bytes after the NUL show where the string form stops: they must still read 41 42
  // afterwards, although A and B would become C1 and C2.
  unsigned char text[] = {'A', 'z', '0', 0, 'A', 'B'};
  MACH_convert_string(text);
  EXPECT_EQ(show(Bytes(text, text + sizeof text)), "C1 A9 F0 00 41 42");
  MACH_convert_string(nullptr);

  unsigned char counted[] = {'A', 'B', 'C'};
  // Goes by the count and not by a terminator, so the third character keeps its ASCII value 43.
  MACH_convert_chars(2, counted);
  EXPECT_EQ(show(Bytes(counted, counted + 3)), "C1 C2 43");
  MACH_convert_chars(0, counted);
  MACH_convert_chars(-1, counted);
  MACH_convert_chars(5, nullptr);
  EXPECT_EQ(show(Bytes(counted, counted + 3)), "C1 C2 43");

  set_conversion(10, 15);
  unsigned char back[] = {0xC1, 0xA9, 0xF0, 0x00, 0xC1};
  // The way back stops at the NUL as well: the C1 behind it stays, while the first C1 becomes 41.
  MACH_convert_string(back);
  EXPECT_EQ(show(Bytes(back, back + sizeof back)), "41 7A 30 00 C1");
}

}  // namespace
