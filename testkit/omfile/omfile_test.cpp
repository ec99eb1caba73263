// The object-file writer against bytes written out by hand, and its EBCDIC against coreutils' dd.
#include "testkit/omfile/omfile.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/files.h"
#include "testkit/omfile/meta_order.h"
#include "testkit/omfile/schema_file.h"
#include "testkit/partfile/partfile.h"

namespace {

using namespace testkit::omfile;
using testkit::hex;
using testkit::unhex;
using testkit::omfile::index;  // not the C library's index()

// Turns the named hex text under testdata/om into bytes, so the sizes and positions used in the
// tests count bytes of the object file, not hex digits. The path is built from ZR_SOURCE_DIR, so
// it does not depend on the working directory.
std::string golden(const std::string& name) {
  return testkit::partfile::read_hex(std::string(ZR_SOURCE_DIR) + "/testdata/om/" + name);
}


// One finish() call yields both the bytes and the positions, so the two are checked against each
// other as well as against the golden. The golden's size is asserted first, because a damaged or
// cut golden would make the later differences meaningless.
TEST(OmFileWriter, RootObjectFileEqualsHandGolden) {
  const std::string want = golden("root_le.hex");
  ASSERT_EQ(want.size(), 133u);
  Layout layout;
  const std::string got = root_object_file().finish(&layout);
  EXPECT_EQ(hex(got), hex(want));
  // The headers take 66 bytes, the parent 2, the class entry 25, and the count, offset, S and
  // sub-file id 16, which puts the record at 109. Its 24 bytes end at 133, where the empty file
  // reference table starts.
  EXPECT_EQ(layout.records, std::vector<size_t>{109});
  EXPECT_EQ(layout.files, 133u);
  EXPECT_EQ(layout.n, 1);
}

// Compact mode leaves the tables before the record at their size, so the first 109 bytes of the
// plain golden can be reused once the flags word and the table offset are replaced.
TEST(OmFileWriter, CompactTwinOfRootObjectFile) {
  File f = root_object_file();
  f.flags = kCompact;
  // The golden with flag 0x4, the file reference table at 122, and the compact record.
  std::string want = golden("root_le.hex").substr(0, 109);
  // The flags word follows the 7 leading bytes and the 4-byte format number, hence position 11.
  want.replace(11, 4, unhex("04 00 00 00"));
  // The compact record is 13 bytes long, so the file reference table moves from 133 to 109 + 13 =
  // 122, which is 7A.
  want.replace(58, 4, unhex("7A 00 00 00"));
  // By value: FF is the null file_head; 03 06 and five bytes are the string with its length 5
  // stored as 6; 00 is class index -1 for the absent trail; 03 and 02 are next_object_id 2 and
  // version 1; the last two bytes are the logicals, which stay plain.
  want += unhex("FF 03 06 70 61 72 74 00 00 03 02 00 00");
  EXPECT_EQ(hex(f.finish()), hex(want));
}

// Both encoders share the one-byte form, which stores v + 1 and so covers -1 to 126. They part
// ways after that: the longer forms of an int and of a short split the first byte's bits
// differently, so the two tables cannot be merged.
TEST(OmFileWriter, CompactIntAndShortVectors) {
  // With one following byte an int has 12 bits: 80 to 8F start the values from 0 to 4095, 90 to 9F
  // those from -4096 to -1. Two and three following bytes give 20 and 28 bits in the same way, and
  // four carry the whole int32. So 4096 no longer fits 8F FF and becomes A0 10 00.
  const struct {
    int32_t v;
    // Bytes after the first. A number here forces a longer form than needed, as 0 with 1 gives 80
    // 00 where the shortest form is 01.
    int following;
    const char* want;
  } ints[] = {
      {-1, kShortest, "00"}, {0, kShortest, "01"}, {126, kShortest, "7F"},
      {0, 1, "80 00"}, {4095, kShortest, "8F FF"}, {-1, 1, "9F FF"},
      {-4096, kShortest, "90 00"}, {256, 2, "A0 01 00"}, {0x12345678, kShortest, "E0 12 34 56 78"},
      // The shortest form at each boundary.
      {127, kShortest, "80 7F"}, {-2, kShortest, "9F FE"}, {4096, kShortest, "A0 10 00"},
      {-4097, kShortest, "BF EF FF"}, {(1 << 20) - 1, kShortest, "AF FF FF"},
      {1 << 20, kShortest, "C0 10 00 00"}, {(1 << 28) - 1, kShortest, "CF FF FF FF"},
      {-(1 << 28), kShortest, "D0 00 00 00"}, {1 << 28, kShortest, "E0 10 00 00 00"},
      {std::numeric_limits<int32_t>::min(), kShortest, "FF 80 00 00 00"},
  };
  for (const auto& c : ints) {
    // Names the value and the form in a failure message, since the loop reports the same source
    // line for each row.
    SCOPED_TRACE(testing::Message() << c.v << " in " << c.following);
    EXPECT_EQ(hex(compact_int(c.v, c.following)), c.want);
  }
  // With one following byte a short has 13 bits: 80 to 9F start 0 to 8191 and A0 to BF start -8192
  // to -1. Beyond that a prefix byte, C0 for positive and FF for negative values, precedes the
  // plain 16 bits, so 8192 is C0 20 00 and -8193 is FF DF FF.
  const struct {
    int16_t v;
    int following;
    const char* want;
  } shorts[] = {
      {0, 1, "80 00"}, {-1, 1, "BF FF"}, {-8192, kShortest, "A0 00"},
      {0x1234, 2, "C0 12 34"}, {-32768, kShortest, "FF 80 00"},
      {-1, kShortest, "00"}, {126, kShortest, "7F"}, {127, kShortest, "80 7F"},
      {8191, kShortest, "9F FF"}, {8192, kShortest, "C0 20 00"}, {-8193, kShortest, "FF DF FF"},
  };
  for (const auto& c : shorts) {
    SCOPED_TRACE(testing::Message() << c.v << " in " << c.following);
    EXPECT_EQ(hex(compact_short(c.v, c.following)), c.want);
  }
}

// The sign is bit 0x80 of the first byte in each form, which is why -0.0 is 80 and differs from
// 0.0. A few values such as 1, 2, 0.5 and 0.25 have a code of a single byte; the rest take the
// shortest form that gives back the same double.
TEST(OmFileWriter, CompactRealVectors) {
  const struct {
    double v;
    // The short-exponent and repeating forms keep 9 exponent bits, the IEEE exponent less 0x2FE:
    // 1.5 has 0x3FF, stored as 0x101. The repeating form then keeps the first mantissa digit and
    // two bytes, of which the former fills five bytes. For 0.1 the digit 9 and the bytes 99 9A
    // expand to 9 99 99 99 99 99 9A.
    CompactReal form;
    const char* want;
  } cases[] = {
      {1.0, CompactReal::shortest, "01"},
      {-0.5, CompactReal::shortest, "83"},
      {-0.0, CompactReal::shortest, "80"},
      {0.0, CompactReal::shortest, "00"},
      {2.0, CompactReal::shortest, "02"},
      {-0.25, CompactReal::shortest, "84"},
      {0.1, CompactReal::shortest, "4F D9 99 9A"},
      {1.0 / 3, CompactReal::shortest, "4F F5 55 55"},
      {1.5, CompactReal::short_exponent, "30 18 00 00 00 00 00 00"},
      {1.5, CompactReal::shortest, "50 18 00 00"},  // a zero mantissa repeats too
      {1e300, CompactReal::shortest, "60 7E 37 E4 3C 88 00 75 9C"},
      {0.1, CompactReal::full, "60 3F B9 99 99 99 99 99 9A"},
      {-2.25, CompactReal::short_exponent, "B0 22 00 00 00 00 00 00"},
      {1.0, CompactReal::repeating, "50 10 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.v << " form " << static_cast<int>(c.form));
    // Comparing hex text and not the numbers keeps the sign of zero and the chosen form in the
    // check, both of which a comparison of doubles would miss.
    EXPECT_EQ(hex(compact_real(c.v, c.form)), c.want);
  }
}

// The relative form stores n - 100 + 64 in seven bits here, so it reaches from object 36 (00) to
// object 163 (7F). Objects 35 and 164 are the first on either side that need the absolute form.
TEST(OmFileWriter, CompactObjectIndexVectors) {
  // Object 100 of a file of 500 is being written.
  const struct {
    // An object number, or for the external form the index itself. In the automatic form, 502 is
    // external reference 502 - 500 = 2 and gives F0 02, while 756 is number 256, which needs two
    // bytes: F1 01 00. The null and tombstone forms ignore it.
    int64_t n;
    IndexForm form;
    // The absolute form holds 12, 20, 28 or 32 bits with 1 to 4 following bytes. The external form
    // keeps no number bits in its first byte, so its limits are 8, 16, 24 and 32 bits.
    int following;
    const char* want;
  } cases[] = {
      {100, IndexForm::automatic, kShortest, "40"},
      {36, IndexForm::automatic, kShortest, "00"},
      {163, IndexForm::automatic, kShortest, "7F"},
      {256, IndexForm::automatic, kShortest, "81 00"},
      {502, IndexForm::automatic, kShortest, "F0 02"},
      {-1, IndexForm::automatic, kShortest, "FF"},
      {-2, IndexForm::automatic, kShortest, "FE"},
      {35, IndexForm::automatic, kShortest, "80 23"},
      {164, IndexForm::automatic, kShortest, "80 A4"},
      {499, IndexForm::automatic, kShortest, "81 F3"},
      {4095, IndexForm::absolute, kShortest, "8F FF"},
      {100, IndexForm::absolute, kShortest, "80 64"},
      {35, IndexForm::absolute, 2, "90 00 23"},
      {0x12345678, IndexForm::absolute, kShortest, "B0 12 34 56 78"},
      {0xFFFFF, IndexForm::absolute, kShortest, "9F FF FF"},
      {0x100000, IndexForm::absolute, kShortest, "A0 10 00 00"},
      {756, IndexForm::automatic, kShortest, "F1 01 00"},
      {7, IndexForm::external, kShortest, "F0 07"},
      {7, IndexForm::external, 4, "F3 00 00 00 07"},
      {0, IndexForm::null, kShortest, "FF"},
      {0, IndexForm::tombstone, kShortest, "FE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " form " << static_cast<int>(c.form));
    EXPECT_EQ(hex(compact_index(c.n, c.form, 100, 500, c.following)), c.want);
  }
}

// Refusing keeps a test from writing a wrong number unnoticed when it forces a form. Most cases
// lie one step past a limit, such as 127 in the one-byte form that ends at 126, or 4096 in an
// absolute index with 12 bits.
TEST(OmFileWriter, FormsThatCannotHoldTheValueAreRefused) {
  const std::vector<std::function<void()>> cases = {
      [] { compact_int(127, 0); },
      [] { compact_int(4096, 1); },
      [] { compact_int(1 << 28, 3); },
      [] { compact_short(-2, 0); },
      [] { compact_short(8192, 1); },
      [] { compact_real(0.3, CompactReal::single_byte); },
      [] { compact_real(1.2345, CompactReal::repeating); },
      [] { compact_real(1e-300, CompactReal::short_exponent); },
      [] { compact_index(200, IndexForm::relative, 100, 500); },
      [] { compact_index(4096, IndexForm::absolute, 0, 5000, 1); },
      [] { compact_index(256, IndexForm::external, 0, 1, 1); },
      [] { compact_index(-3, IndexForm::automatic, 0, 1); },
      [] { ibm_single(1e80); },
      [] { ibm_double(std::nan("")); },
  };
  // The cases have no names, so the trace gives the position in the list. The encoders' results
  // are dropped on purpose; the exception is what counts.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_THROW(cases[i](), std::invalid_argument);
  }
}

// The exponent counts powers of 16 from 64 and the fraction lies between 1/16 and 1. So 1.0 is 16
// times 1/16, giving 41 and the fraction 10 00 00, and 100.0 is 256 times 0x64/256, giving 42 64
// 00 00.
TEST(OmFileWriter, IbmHexadecimalReals) {
  const struct {
    double v;
    // The single form keeps 24 fraction bits and the double form 56. The last row needs 26, so it
    // rounds up in the first and is exact in the second.
    const char* single;
    const char* dbl;
  } cases[] = {
      {1.0, "41 10 00 00", "41 10 00 00 00 00 00 00"},
      {-1.0, "C1 10 00 00", "C1 10 00 00 00 00 00 00"},
      {0.5, "40 80 00 00", "40 80 00 00 00 00 00 00"},
      {100.0, "42 64 00 00", "42 64 00 00 00 00 00 00"},
      {0.1, "40 19 99 9A", "40 19 99 99 99 99 99 9A"},
      {0.0, "00 00 00 00", "00 00 00 00 00 00 00 00"},
      {1.0 / 16, "40 10 00 00", "40 10 00 00 00 00 00 00"},
      // The fraction rounds up to 1: renormalised into the next exponent.
      {1.0 - 1.0 / (1 << 26), "41 10 00 00", "40 FF FF FF C0 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(hex(ibm_single(c.v)), c.single);
    EXPECT_EQ(hex(ibm_double(c.v)), c.dbl);
  }
  // In a file, in the file's byte order.
  for (const ByteOrder order : {ByteOrder::big, ByteOrder::little}) {
    File f;
    f.order = order;
    f.real = RealForm::ibm;
    f.classes.push_back(class_entry("app", 1, "thing", 1));
    // Two plain reals and nothing else, so that the 12 bytes at the record's start are exactly the
    // 4-byte and the 8-byte form of 1.0.
    f.records.push_back({0, {f32(1.0), f64(1.0)}});
    Layout layout;
    const std::string got = f.finish(&layout);
    // The leading 00 or 01 is the byte order and the last byte the character set. Both orders name
    // the same IBM real form.
    EXPECT_EQ(hex(got.substr(3, 4)), order == ByteOrder::big ? "00 02 02 00" : "01 02 02 00");
    // A little-endian file turns round the whole 4 or 8 bytes of a real, so the sign and exponent
    // byte 41 comes last.
    EXPECT_EQ(hex(got.substr(layout.records[0], 12)),
              order == ByteOrder::big ? "41 10 00 00 41 10 00 00 00 00 00 00"
                                      : "00 00 10 41 00 00 00 00 00 00 10 41");
  }
}

TEST(OmFileWriter, EbcdicEqualsCoreutilsDd) {
  // Without dd there is nothing independent to compare with, so the test ends here instead of
  // failing.
  if (!testkit::have("/usr/bin/dd", "coreutils")) return;
  const std::string text = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";
  // Passes the text through the shell to dd. The printf format '%s' adds no newline and takes no
  // escapes from the text, and status=none keeps dd's transfer report out of the output.
  auto dd = [](const std::string& s) {
    int status = -1;
    const std::string out = testkit::run(
        "printf '%s' " + testkit::shell_quoted(s) + " | /usr/bin/dd conv=ebcdic status=none", &status);
    EXPECT_EQ(status, 0);
    return out;
  };
  const std::string want = dd(text);
  // The conversion is byte for byte, so a different length means the command went wrong, and the
  // comparison of the bytes would tell nothing.
  ASSERT_EQ(want.size(), text.size());
  EXPECT_EQ(hex(to_ebcdic(text)), hex(want));

  // Every character run of a file goes through the table; the magic does not.
  File f;
  f.order = ByteOrder::big;
  f.real = RealForm::ibm;
  f.charset = Charset::ebcdic;
  f.machine = "IBM_370";
  f.classes.push_back(class_entry("OM", 1, "OM_root_object", 1));
  // The text is a value of kind chars, so the writer converts it. The two reals behind it show
  // that converting characters leaves numbers untouched.
  f.records.push_back({0, {chars(text), f32(1.0), f64(1.0)}});
  Layout layout;
  const std::string got = f.finish(&layout);
  // 4F 4D is the magic in ASCII, although the last of the seven bytes announces EBCDIC.
  EXPECT_EQ(hex(got.substr(0, 7)), "4F 4D 01 00 02 02 01");
  EXPECT_EQ(hex(got.substr(23, 7)), hex(dd("IBM_370")));
  // A class entry has a kind byte and a 2-byte length before the schema name, hence + 3. The
  // 2-byte name, the 4-byte version and the next 2-byte length put the class name at + 11.
  EXPECT_EQ(hex(got.substr(layout.class_entries[0] + 3, 2)), hex(dd("OM")));
  EXPECT_EQ(hex(got.substr(layout.class_entries[0] + 11, 14)), hex(dd("OM_root_object")));
  // Reads to the end of the image: with no file or external references, nothing follows the
  // record.
  EXPECT_EQ(hex(got.substr(layout.records[0])),
            hex(want + unhex("41 10 00 00 41 10 00 00 00 00 00 00")));
}

// Big-endian from little-endian by the field widths written out by hand: a width above 1 is a
// number whose bytes turn round, -k is k single bytes.
std::string turned(const std::string& little, const std::vector<int>& fields) {
  std::string out;
  size_t at = 0;
  // Steps through the image one field at a time. The widths come from the caller and not from a
  // Layout, so a wrong position in the writer cannot hide itself here.
  for (int w : fields) {
    const size_t n = static_cast<size_t>(w < 0 ? -w : w);
    std::string field = little.substr(at, n);
    // Single bytes and character runs have the same order in both files, so a run given as a
    // negative width passes through unchanged.
    if (w > 1) field.assign(field.rbegin(), field.rend());
    out += field;
    at += n;
  }
  // A list that is too short would drop the tail of the file without notice, and one that is too
  // long would take a cut field; both leave at different from the size.
  EXPECT_EQ(at, little.size()) << "the field list does not cover the file";
  return out;
}

File holder_file();  // testdata/om/holder_chain_le.hex, below

// A file with every table and most value kinds, for the byte-order twins.
File rich_file(ByteOrder order) {
  File f;
  f.order = order;
  f.flags = kOptAttTable;
  f.saved = "twin";
  // Kind 6, so the entry ends with the extra sub-file id 5. The other class is kind 2, and the
  // twins thus cover both entry lengths.
  f.classes.push_back(class_entry_id("OM", 1, "OM_root_object", 5, 1));
  f.classes.push_back(class_entry("app", 3, "thing", 1, 0));
  f.opt_atts.push_back(opt_att_id("app", 3, "thing", "colour", 9));
  f.sub_file_ids = {1};
  // A root object's record written out value by value: no file_head, the name, no trail,
  // next_object_id 2, version 1 and the two logicals.
  f.records.push_back({0, {index(-1), ref_string("twin"), sub_null(), att_int(2), att_short(1), i8(0), i8(0)}});
  // One value of each remaining plain kind, with bytes that differ within a number so that a
  // missed swap shows. The file has two objects, so index(2) in the array is external reference 0.
  f.records.push_back({1,
                       {i16(0x1234), i32(0x12345678), f32(1.5), f64(-2.25), date(2026, 12, 16, 17, 5, 9),
                        function("fn"), ref_array({index(0), index(2)})}});
  FileRef other;
  // Version '2' makes the entry carry both a handle and a history, the longest form of a file
  // reference.
  other.version = '2';
  other.name = "other";
  other.revision = "B";
  other.handle = "h1";
  other.history = {{100, 200}};
  f.files.push_back(other);
  // Kinds 5, 6 and 7: an object, a class with id and an attribute with id, each with another run
  // of fields.
  f.externals = {ext_object(0, 7, 1), ext_class_id("app", 3, "thing", 4),
                 ext_attribute_id("app", 3, "thing", "colour", 9)};
  return f;
}

// Writes each file in both orders and expects the big-endian one to equal the little-endian one
// with its numbers turned round. This finds a number written without regard to the byte order,
// which goldens of one order cannot show.
TEST(OmFileWriter, ByteOrderTwinsDifferOnlyInTheirNumbers) {
  // These widths add up to the 133 bytes of the root golden. A new field in the format needs an
  // entry in these lists too.
  const std::vector<int> root = {
      -7, 4, 4, 4, 4, -3, 4, -4, 4, 4, 4, 4,  // header
      4, 4, 4, 4,                             // body header
      2,                                      // parent
      -1, 2, -2, 4, 2, -14,                   // class entry
      4, 4, 4, 4,                             // count, offset, S, sub-file id
      4, -1, 4, -5, 2, 4, 2, -1, -1,          // record
  };
  // Strings and numbers alternate as in the tables, so a length and its text are two entries: 2,
  // -5 is a 2-byte length and the five letters of "thing".
  const std::vector<int> rich = {
      -7, 4, 4, 4, 4, -3, 4, -4, 4, 4, 4, 4,     // header
      4, 4, 4, 4,                                // body header
      2, 2,                                      // parents
      -1, 2, -2, 4, 2, -14, 4,                   // class 0, kind 6
      -1, 2, -3, 4, 2, -5,                       // class 1
      -7, 4, -1, 2, -3, 4, 2, -5, 2, -6, 4,      // optional-attribute table
      4, 4, 4, 4, 4, 4,                          // counts, offsets, S, sub-file id
      4, -1, 4, -5, 2, 4, 2, -1, -1,             // record 0
      2, 4, 4, 8, 2, -5, 2, -2, -1, 4, 4, 4,     // record 1
      4, -10, 4, -2, 4, 4, 4,                    // file reference "2OMother B"
      -1, 4, 4, 4,                               // kind 5
      -1, 2, -3, 4, 2, -5, 4,                    // kind 6
      -1, 2, -3, 4, 2, -5, 2, -6, 4,             // kind 7
  };
  // clang-format off
  const std::vector<int> holders = {
      -7, 4, 4, 4, 4, -3, 4, -4, 4, 4, 4, 4,        // header
      4, 4, 4, 4,                                   // body header
      2, 2, 2,                                      // parents
      -1, 2, -3, 4, 2, -5,                          // class 0
      -1, 2, -2, 4, 2, -16,                         // class 1
      -1, 2, -2, 4, 2, -20,                         // class 2
      -7, 4,                                        // "opt_att", H
      -1, 2, -3, 4, 2, -5, 2, -6,                   // optional attribute 0
      -1, 2, -3, 4, 2, -5, 2, -6,                   // optional attribute 1
      4, 4, 4, 4, 4,                                // counts, offset, S
      2, 2, 2, 4, -1, 4, -1, 4, -2, -1, 4, 4, 4,    // record: the chain, then size
  };
  // clang-format on

  const struct {
    const char* name;
    File little, big;
    // A reference to one of the lists above, so the copy of a row made in the loop still uses the
    // same list.
    const std::vector<int>& fields;
  } cases[] = {
      {"root", root_object_file(), root_object_file(), root},
      {"rich", rich_file(ByteOrder::little), rich_file(ByteOrder::big), rich},
      {"holders", holder_file(), holder_file(), holders},
  };
  // Takes a copy because the table is const and the byte order of the big file is set in the loop.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // Two of the three rows are built as little-endian files in both columns and become big-endian
    // only here.
    c.big.order = ByteOrder::big;
    const std::string little = c.little.finish();
    std::string want = turned(little, c.fields);
    // Byte 3 lies in the leading run that is copied as it stands, so it still says little-endian
    // and has to be set by hand.
    want[3] = 0;  // the byte-order code itself
    EXPECT_EQ(hex(c.big.finish()), hex(want));
  }
}

// With no classes and no objects the reference tables start at a fixed place, and their bytes can
// be written out in full. The four file references cover a plain name, one with a revision, one
// with a handle, and one with handle and history.
TEST(OmFileWriter, ReferenceTables) {
  File f;
  f.classes.clear();
  FileRef plain, revised, one, two;
  plain.name = "gear";
  revised.manager = "RM";
  revised.name = "gear";
  revised.revision = "B";
  one.version = '1';
  one.name = "gear";
  one.handle = "h7";
  two.version = '2';
  two.name = "gear";
  two.revision = "C";
  two.handle = "hx";
  // The -1 is a legal magic cookie as far as the writer goes: the pairs are signed int32 and it
  // appears as FF FF FF FF.
  two.history = {{1000, 7}, {2000, -1}};
  f.files = {plain, revised, one, two};
  f.externals = {ext_class("OM", 1, "OM_set"), ext_class_id("app", 3, "cog", 11),
                 ext_attribute("app", 3, "cog", "teeth"), ext_attribute_id("app", 3, "cog", "teeth", 12),
                 ext_object(1, 300, 2)};
  const std::string files =
      "06 00 00 00 4F 4D 67 65 61 72 "
      "08 00 00 00 52 4D 67 65 61 72 20 42 "
      "07 00 00 00 31 4F 4D 67 65 61 72 02 00 00 00 68 37 "
      "09 00 00 00 32 4F 4D 67 65 61 72 20 43 02 00 00 00 68 78 "
      "02 00 00 00 E8 03 00 00 07 00 00 00 D0 07 00 00 FF FF FF FF ";
  const std::string names =
      "02 02 00 4F 4D 01 00 00 00 06 00 4F 4D 5F 73 65 74 "
      "06 03 00 61 70 70 03 00 00 00 03 00 63 6F 67 0B 00 00 00 "
      "03 03 00 61 70 70 03 00 00 00 03 00 63 6F 67 05 00 74 65 65 74 68 "
      "07 03 00 61 70 70 03 00 00 00 03 00 63 6F 67 05 00 74 65 65 74 68 0C 00 00 00 ";
  // The flag changes only the kind-5 entry. Its numbers 1, 300 and 2 shrink from 12 bytes to 02,
  // 81 2C and 03; the string lengths and versions of the other tables keep their fixed widths, so
  // their expected bytes serve both rows.
  const struct {
    int32_t flags;
    const char* object;  // the kind-5 entry
  } cases[] = {
      {0, "05 01 00 00 00 2C 01 00 00 02 00 00 00"},
      {kCompact, "05 02 81 2C 03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    f.flags = c.flags;
    Layout layout;
    const std::string got = f.finish(&layout);
    // No classes and no objects: S alone, then the file reference table at 70.
    EXPECT_EQ(hex(got.substr(46, 24)),
              "00 00 00 00 05 00 00 00 04 00 00 00 46 00 00 00 00 00 00 00 00 00 00 00");
    // Comparing up to the end of the image also shows that the externals follow the file
    // references directly and that nothing comes after them.
    EXPECT_EQ(hex(got.substr(70)), files + names + c.object);
  }
}

// Format 6 has no parents table, so the class entry starts at 66, right behind the headers. The
// optional-attribute table stands between the class table and the instance counts.
TEST(OmFileWriter, OlderFormatClassTableAndOptionalAttributeTable) {
  File f;
  f.format = 6;
  f.flags = kOptAttTable;
  f.classes.push_back(class_entry_id("app", 3, "cog", 11, 0, 0));  // no parents in format 6
  // One entry of kind 3 and one of kind 7, to show that just the second ends with a sub-file id,
  // 40 written as 28 00 00 00.
  f.opt_atts.push_back(opt_att("app", 3, "cog", "teeth"));
  f.opt_atts.push_back(opt_att_id("OM", 1, "OM_object", "om_flags", 40));
  const std::string got = f.finish();
  EXPECT_EQ(hex(got.substr(7, 4)), "06 00 00 00");
  // With no objects there is no offset between the instance count and S, so the image ends with
  // two zero words.
  EXPECT_EQ(hex(got.substr(66)),
            "06 03 00 61 70 70 03 00 00 00 03 00 63 6F 67 0B 00 00 00 "     // class entry, kind 6
            "6F 70 74 5F 61 74 74 02 00 00 00 "                             // "opt_att", 2 entries
            "03 03 00 61 70 70 03 00 00 00 03 00 63 6F 67 05 00 74 65 65 74 68 "
            "07 02 00 4F 4D 01 00 00 00 09 00 4F 4D 5F 6F 62 6A 65 63 74 "
            "08 00 6F 6D 5F 66 6C 61 67 73 28 00 00 00 "
            "00 00 00 00 "   // instance count
            "00 00 00 00");  // S
}

// The tail of an entry depends on its kind, and the tables are read in sequence, so one byte too
// many would shift what follows. Each unknown kind is built from an entry that has a sub-file id,
// to show that the id is left out.
TEST(OmFileWriter, UnknownKindsAreLaidOutAsTheReaderTakesThem) {
  File f;
  f.format = 6;
  f.flags = kOptAttTable;
  ClassEntry c = class_entry_id("a", 1, "b", 11, 0);
  c.kind = 3;  // no sub-file id: only kind 6 has one
  f.classes.push_back(c);
  OptAttEntry a = opt_att_id("a", 1, "b", "c", 12);
  a.kind = 9;  // read as kind 3: no sub-file id
  f.opt_atts.push_back(a);
  ExternalRef x = ext_class_id("a", 1, "b", 13);
  x.kind = 4;  // an error for the reader: the kind byte alone
  f.externals.push_back(x);
  EXPECT_EQ(hex(f.finish().substr(66)),
            "03 01 00 61 01 00 00 00 01 00 62 "                                    // class entry
            "6F 70 74 5F 61 74 74 01 00 00 00 09 01 00 61 01 00 00 00 01 00 62 01 00 63 "
            "00 00 00 00 00 00 00 00 "                                             // count, S
            "04");                                                                 // external
}

// The bytes of one record of object 100 in a file of 500 objects.
std::string record_bytes(int32_t format, int32_t flags, const Value& v) {
  // Puts the value into a full file instead of encoding it alone, because an index needs the
  // number of its own object and N to choose its form.
  File f;
  f.format = format;
  f.flags = flags;
  f.classes.push_back(class_entry("app", 1, "thing", 500));
  // The other 499 objects get empty records so that the objects are covered. They go in first,
  // which leaves object 100 last in the file.
  for (int32_t i = 0; i < 500; ++i)
    if (i != 100) f.records.push_back({i, {}});
  f.records.push_back({100, {v}});
  Layout layout;
  const std::string got = f.finish(&layout);
  // The record is the last one, so it runs up to the file reference table. Measuring it this way
  // takes in padding as well.
  return got.substr(layout.records.back(), layout.files - layout.records.back());
}

// One value and its bytes in a plain and a compact record of a file of the given format.
struct ValueCase {
  const char* name;
  // The format matters for the padding after an array count and after a kernel tag; other values
  // do not change with it in these cases.
  int32_t format;
  Value v;
  // Expected bytes with no flags set, in little-endian order.
  const char* plain;
  // Expected bytes with kCompact set. Kinds of fixed width repeat the plain bytes here, which
  // shows that the flag leaves them alone.
  const char* compact;
};

// Takes the array by reference so that its length is deduced and a table can grow without a count
// beside it.
template <size_t N>
void expect_value_bytes(const ValueCase (&cases)[N]) {
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(record_bytes(c.format, 0, c.v)), c.plain);
    EXPECT_EQ(hex(record_bytes(c.format, kCompact, c.v)), c.compact);
  }
}

TEST(OmFileWriter, RecordValues) {
  // The count replaces the written length alone: 9 appears as 09 in the plain file and 0A in the
  // compact one, while the two letters and the NUL stay as they are.
  Value long_count = ref_string("ab");
  long_count.count = 9;
  // Nonzero padding makes the four bytes visible behind the count. They are raw and stay four
  // bytes in a compact file too.
  Value padded = ref_array({i8(1)});
  padded.pad = "\x01\x02\x03\x04";
  // A compact count, length or class index is stored plus one when small. For the sub-object this
  // gives 02 for class 1, 06 for the 5, then 01 09 for the nested class 0 with its byte, and 00
  // for the null. Formats up to 5 have four extra bytes after an array count, formats 6 and 7
  // none.
  const ValueCase cases[] = {
      {"i8", 7, i8(-1), "FF", "FF"},
      {"i16", 7, i16(0x1234), "34 12", "34 12"},
      {"i32", 7, i32(-2), "FE FF FF FF", "FE FF FF FF"},
      {"f32", 7, f32(1.5), "00 00 C0 3F", "00 00 C0 3F"},
      {"f64", 7, f64(-2.25), "00 00 00 00 00 00 02 C0", "00 00 00 00 00 00 02 C0"},
      {"chars", 7, chars("ab"), "61 62", "61 62"},
      {"raw", 7, raw("\x01\x02"), "01 02", "01 02"},
      {"cint", 7, cint(-1, 1), "9F FF", "9F FF"},
      {"creal", 7, creal(1.5, CompactReal::short_exponent), "30 18 00 00 00 00 00 00",
       "30 18 00 00 00 00 00 00"},
      {"att_int", 7, att_int(300), "2C 01 00 00", "81 2C"},
      {"att_short", 7, att_short(-1), "FF FF", "00"},
      {"att_double", 7, att_double(0.1), "9A 99 99 99 99 99 B9 3F", "4F D9 99 9A"},
      {"index self", 7, index(100), "64 00 00 00", "40"},
      {"index far", 7, index(256), "00 01 00 00", "81 00"},
      {"index external", 7, index(502), "F6 01 00 00", "F0 02"},
      {"index null", 7, index(-1), "FF FF FF FF", "FF"},
      {"index tombstone", 7, index(-2), "FE FF FF FF", "FE"},
      {"index plain", 7, index(100, IndexForm::plain), "64 00 00 00", "64 00 00 00"},
      {"optional-attribute handle", 7, index(7, IndexForm::external), "07 00 00 00", "F0 07"},
      {"null form", 7, index(0, IndexForm::null), "FF FF FF FF", "FF"},
      {"absolute form", 7, index(35, IndexForm::absolute, 2), "23 00 00 00", "90 00 23"},
      {"ref null", 7, ref_null(), "00", "00"},
      {"ref string", 7, ref_string("ab"), "03 03 00 00 00 61 62 00", "03 04 61 62 00"},
      {"ref empty string", 7, ref_string(""), "03 01 00 00 00 00", "03 02 00"},
      {"ref utf8", 7, ref_utf8("\xC3\xA9"), "04 03 00 00 00 C3 A9 00", "04 04 C3 A9 00"},
      {"ref bad code", 7, ref_code(2), "02", "02"},
      {"ref count override", 7, long_count, "03 09 00 00 00 61 62 00", "03 0A 61 62 00"},
      {"ref array", 7, ref_array({index(0), index(-1)}), "01 02 00 00 00 00 00 00 00 FF FF FF FF",
       "01 03 80 00 FF"},
      {"ref array format 5", 5, ref_array({index(0), index(-1)}),
       "01 02 00 00 00 00 00 00 00 00 00 00 00 FF FF FF FF", "01 03 00 00 00 00 80 00 FF"},
      {"ref array pad", 4, padded, "01 01 00 00 00 01 02 03 04 01", "01 02 01 02 03 04 01"},
      {"ref array of strings", 6, ref_array({ref_string("a"), ref_null()}),
       "01 02 00 00 00 03 02 00 00 00 61 00 00", "01 03 03 03 61 00 00"},
      {"sub-object", 7, sub(1, {att_int(5), sub(0, {i8(9)}), sub_null()}),
       "01 00 05 00 00 00 00 00 09 FF FF", "02 06 01 09 00"},
      {"sub null", 7, sub_null(), "FF FF", "00"},
      {"date", 7, date(2026, 12, 16, 17, 5, 9), "EA 07 0C 10 11 05 09", "EA 07 0C 10 11 05 09"},
      {"function", 7, function("fn"), "02 00 66 6E", "03 66 6E"},
      {"null function", 7, function(""), "00 00", "01"},
  };
  expect_value_bytes(cases);
}

TEST(OmFileWriter, RecordsGoInTheOrderGiven) {
  File f;
  f.saved = "part";
  f.classes.push_back(class_entry("OM", 1, "X", 2));
  // Object 1 comes first, so file order and object order differ. The offset table must follow the
  // object number, while layout.records follows the file.
  f.records = {{1, {i8(7)}}, {0, {i8(8)}}};
  Layout layout;
  const std::string got = f.finish(&layout);
  EXPECT_EQ(layout.records, (std::vector<size_t>{96, 97}));
  // Count 2, object 0 at 97, object 1 at 96, S = 0, the records.
  EXPECT_EQ(hex(got.substr(80)), "02 00 00 00 61 00 00 00 60 00 00 00 00 00 00 00 07 08");
  // The records end at 98, which is 62 in hex, and the file reference table offset points there
  // although the table is empty.
  EXPECT_EQ(hex(got.substr(58, 4)), "62 00 00 00");
}

// Starts from the golden and replaces one field by hand, so a knob that moved another byte or
// changed a second field would fail the comparison of the whole image.
TEST(OmFileWriter, KnobsOverrideOneFieldAfterLayout) {
  const std::string base = golden("root_le.hex");
  const struct {
    const char* name;
    std::function<void(File&)> knob;
    // Byte position in the golden. The positions follow from its layout, for example 69 for the
    // schema name length, behind 66 bytes of headers, the parent and the kind byte.
    size_t at;
    const char* want;
  } cases[] = {
      {"N", [](File& f) { f.n_objects = 0x7FFFFFFF; }, 34, "FF FF FF 7F"},
      {"C", [](File& f) { f.n_classes = -1; }, 46, "FF FF FF FF"},
      {"X", [](File& f) { f.n_external = 3; }, 50, "03 00 00 00"},
      {"F", [](File& f) { f.n_files = 2; }, 54, "02 00 00 00"},
      {"file reference table offset", [](File& f) { f.files_offset = 1000; }, 58, "E8 03 00 00"},
      {"S", [](File& f) { f.n_sub_file_ids = 5; }, 101, "05 00 00 00"},
      {"machine name length", [](File& f) { f.machine_length = -1; }, 19, "FF FF FF FF"},
      {"saved name length", [](File& f) { f.saved_length = 300; }, 26, "2C 01 00 00"},
      {"object offset", [](File& f) { f.offsets[0] = 5; }, 97, "05 00 00 00"},
      {"schema name length", [](File& f) { f.classes[0].schema_length = 0; }, 69, "00 00"},
      {"class name length", [](File& f) { f.classes[0].name_length = 28; }, 77, "1C 00"},
      {"root label", [](File& f) { f.root_label = 1; }, 42, "01 00 00 00"},
      {"magic", [](File& f) { f.patches.push_back({0, "MO"}); }, 0, "4D 4F"},
      {"byte past the end", [](File& f) { f.patches.push_back({133, "\x01"}); }, 133, "01"},
      {"number in file order", [](File& f) { f.patches.push_back({7, f.number(8, 4)}); }, 7,
       "08 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh file for each case, so that no knob carries over to the next.
    File f = root_object_file();
    c.knob(f);
    std::string want = base;
    const std::string field = unhex(c.want);
    // The patch at 133 starts where the image ends, so the expected bytes have to grow before the
    // replacement.
    if (want.size() < c.at + field.size()) want.resize(c.at + field.size());
    want.replace(c.at, field.size(), field);
    EXPECT_EQ(hex(f.finish()), hex(want));
  }
}

// A record that is missing, doubled or outside the objects would leave an offset undefined, so
// finish() refuses the description. The last case shows that a value refused by its encoder stops
// the whole file as well.
TEST(OmFileWriter, RecordsMustCoverTheObjects) {
  const std::vector<std::function<void(File&)>> cases = {
      [](File& f) { f.records.clear(); },                         // object 0 has none
      [](File& f) { f.records.push_back(f.records[0]); },         // two of object 0
      [](File& f) { f.records[0].object = 1; },                   // outside 0..N-1
      [](File& f) { f.classes[0].count = -1; },                   // no N
      [](File& f) { f.records[0].values.push_back(cint(200, 0)); },  // a value no form holds
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    File f = root_object_file();
    cases[i](f);
    EXPECT_THROW(f.finish(), std::invalid_argument);
  }
  // An object without a record but with an offset given is fine.
  File f = root_object_file();
  f.records.clear();
  // The offset given stands in for the missing record. It points at 109, which is also the end of
  // the image, as there is no record to write.
  f.offsets[0] = 109;
  EXPECT_EQ(f.finish().size(), 109u);
}

// --- Holders, filing types, format-3 ids ------------------------------------------------------

// The file of testdata/om/holder_chain_le.hex: one "thing" whose holder chain holds colour = 5
// (an OM_opt_int_value) and labels = {"a", null} (an OM_opt_string_values), then size = 7.
File holder_file() {
  File f;
  f.flags = kOptAttTable;
  // The holder classes have instance count 0, since holders are nested in another record and are
  // not objects with a number. They are still in the class table because the nested records name
  // them by index.
  f.classes = {class_entry("app", 1, "thing", 1), class_entry("OM", 1, "OM_opt_int_value", 0),
               class_entry("OM", 1, "OM_opt_string_values", 0)};
  f.opt_atts = {opt_att("app", 1, "thing", "colour"), opt_att("app", 1, "thing", "labels")};
  // The first number of a holder is its class index and the second its entry in opt_atts: class 1
  // holds colour, entry 0, and class 2 holds labels, entry 1.
  f.records.push_back({0,
                       {holder_chain({holder(1, 0, {att_int(5)}),
                                      holder(2, 1, {ref_array({ref_string("a"), ref_null()})})}),
                        att_int(7)}});
  return f;
}

TEST(OmFileWriter, HolderChainFileEqualsHandGolden) {
  const std::string want = golden("holder_chain_le.hex");
  ASSERT_EQ(want.size(), 263u);
  Layout layout;
  EXPECT_EQ(hex(holder_file().finish(&layout)), hex(want));
  EXPECT_EQ(layout.records, std::vector<size_t>{228});

  // Compact: class indices as compact shorts, attr_p in the 0xF0 form giving the table index.
  File compact = holder_file();
  compact.flags |= kCompact;
  const std::string got = compact.finish(&layout);
  // The chain nests, so the inner holder is complete before the outer one goes on: 02 and 03 open
  // both holders, 00 ends the chain, F0 01 and the array belong to labels, F0 00 06 to colour. The
  // final 08 is size 7.
  EXPECT_EQ(hex(got.substr(layout.records[0])), "02 03 00 F0 01 01 03 03 03 61 00 00 F0 00 06 08");
}

TEST(OmFileWriter, HolderValues) {
  // The handle takes a table index directly, so no value of it depends on the 500 objects around.
  // In the last row the class indices run 1, 2, 3 and the held values come out as 3, 2, 1, because
  // next is the first field of a holder.
  const ValueCase cases[] = {
      {"attr_p 0", 7, attr_p(0), "00 00 00 00", "F0 00"},
      {"attr_p 300", 7, attr_p(300), "2C 01 00 00", "F1 01 2C"},
      {"attr_p 7 in 4 bytes", 7, attr_p(7, 4), "07 00 00 00", "F3 00 00 00 07"},
      {"attr_p null", 7, attr_p(-1), "FF FF FF FF", "FF"},
      {"attr_p tombstone", 7, attr_p(-2), "FE FF FF FF", "FE"},
      {"attr_p below -2", 7, attr_p(-3), "FD FF FF FF", "F3 FF FF FF FD"},
      {"attr_p above the largest int", 7, attr_p(0x80000000ll), "00 00 00 80", "F3 80 00 00 00"},
      {"empty chain", 7, holder_chain({}), "FF FF", "00"},
      // A holder whose value is not stored (an untyped pointer): next and attr_p alone.
      {"holder without value", 7, holder_chain({holder(4, 2, {})}), "04 00 FF FF 02 00 00 00",
       "05 00 F0 02"},
      {"three holders", 7,
       holder_chain({holder(1, 0, {i8(1)}), holder(2, 1, {i8(2)}), holder(3, 2, {i8(3)})}),
       "01 00 02 00 03 00 FF FF 02 00 00 00 03 01 00 00 00 02 00 00 00 00 01",
       "02 03 04 00 F0 02 03 F0 01 02 F0 00 01"},
  };
  expect_value_bytes(cases);
}

TEST(OmFileWriter, FilingTypeValuesAndKernelTagPad) {
  // Gives the two bytes behind the tag a value that can be seen; the default zeros could be taken
  // for part of a number.
  Value padded = kernel_tag(1, 2, 3);
  padded.pad = "\xAA\xBB";
  // Type 15 with an int item shows two things: item() follows the file's mode, 300 being 81 2C in
  // compact, and the padding depends on type 17 and not on the value being a filing type.
  const Value other_type = filed(15, [](ItemWriter& w) { w.item(3, 300); });
  // A lone C5 would open a compact int with three more bytes, but raw() adds nothing and ends the
  // record there.
  const Value hostile = filed(17, [](ItemWriter& w) { w.raw("\xC5"); });
  // The padding appears in formats 2 to 4 and is gone from format 5 on. In compact files the items
  // shrink and the padding keeps its two bytes.
  const ValueCase cases[] = {
      {"kernel tag", 7, kernel_tag(1, 2, 3), "01 00 00 00 02 00 00 00 03 00", "02 03 04"},
      {"kernel tag format 5", 5, kernel_tag(1, 2, 3), "01 00 00 00 02 00 00 00 03 00", "02 03 04"},
      {"kernel tag format 4", 4, kernel_tag(1, 2, 3), "01 00 00 00 02 00 00 00 03 00 00 00",
       "02 03 04 00 00"},
      {"kernel tag format 2", 2, kernel_tag(-1, 4096, 0), "FF FF FF FF 00 10 00 00 00 00 00 00",
       "00 A0 10 00 01 00 00"},
      {"pad given", 3, padded, "01 00 00 00 02 00 00 00 03 00 AA BB", "02 03 04 AA BB"},
      {"other filing type: no pad", 4, other_type, "2C 01 00 00", "81 2C"},
      {"raw bytes", 7, hostile, "C5", "C5"},
  };
  expect_value_bytes(cases);
  // The reader's typed items are shorts and ints only.
  EXPECT_THROW(record_bytes(7, 0, filed(17, [](ItemWriter& w) { w.item(4, 1); })),
               std::invalid_argument);
}

TEST(OmFileWriter, FormatThreeSubFileIdsFollowTheRecord) {
  // Runs both modes because the sub-file id does not follow the compact flag, though the value
  // before it does.
  for (const int32_t flags : {int32_t{0}, int32_t{kCompact}}) {
    SCOPED_TRACE(flags);
    File f;
    f.format = 3;
    f.flags = flags;
    f.classes.push_back(class_entry("app", 1, "cog", 3));
    // A tagged object, one whose id 0 gives no tag, and an untagged one; the same id twice is
    // a damaged file the writer lays out as asked.
    f.records = {{0, {att_int(5)}, 9}, {1, {att_int(6)}, 0}, {2, {att_int(7)}}};
    Layout layout;
    const std::string got = f.finish(&layout);
    const std::string five = flags ? "06" : "05 00 00 00";
    const std::string six = flags ? "07" : "06 00 00 00";
    const std::string seven = flags ? "08" : "07 00 00 00";
    // The third record has no id at all, not a zero, so the image ends right after its value.
    EXPECT_EQ(hex(got.substr(layout.records[0])),
              hex(unhex(five + " 09 00 00 00 " + six + " 00 00 00 00 " + seven)));
  }
  // A format-3 id in a file of another format would have no place in the layout, so it is refused
  // and not dropped.
  File f = root_object_file();
  f.records[0].sub_file_id = 1;
  EXPECT_THROW(f.finish(), std::invalid_argument);  // format 7 keeps ids in their table
}

// --- Root objects, multi-file sets --------------------------------------------------------------

const std::vector<Save> kGearSaves = {{"ann", 1000, 1, 2, 77, 8}};

// testdata/om/pair_b_le.hex: "gear" with its root (sub-file id 1) and a cog (sub-file id 7).
File gear_file() {
  File b;
  b.saved = "gear";
  // Object numbers follow the class table: the root's class has the first instance and becomes
  // object 0, the cog object 1. The two trail classes have no objects of their own and serve the
  // nested records.
  b.classes = {class_entry("OM", 1, "OM_root_object", 1), class_entry("app", 1, "cog", 1),
               class_entry("OM", 1, "OM_save_audit_trail", 0),
               class_entry("OM", 1, "OM_save_audit_trail_entry", 0)};
  b.sub_file_ids = {1, 7};
  Root root;
  root.file_head = 1;
  root.name = "gear";
  root.program_version = "v1";
  root.saves = kGearSaves;
  // These two are positions in the class list above. Reordering that list means changing them as
  // well.
  root.trail_class = 2;
  root.entry_class = 3;
  // One above the highest id in use, 7.
  root.next_object_id = 8;
  b.records = {{0, root_values(root)}, {1, {att_int(12)}}};
  return b;
}

// testdata/om/pair_a_le.hex: "asm", whose link (sub-file id 2) points at gear's cog.
File asm_file() {
  File a;
  a.saved = "asm";
  a.classes = {class_entry("OM", 1, "OM_root_object", 1), class_entry("app", 1, "link", 1)};
  a.sub_file_ids = {1, 2};
  FileRef gear;
  gear.version = '2';
  gear.name = "gear";
  gear.handle = "h-gear";
  // Derived from the same saves that gear_file() writes, so the history in the reference and the
  // trail in the other file agree: one pair, 1000 and 77.
  gear.history = history_of(kGearSaves);
  // Adds the file entry and a kind-5 entry for gear's sub-file id 7, and returns the index 0 of
  // the latter.
  const int32_t cog = a.refer(gear, 7, 1);
  Root root;
  root.file_head = 1;
  root.name = "asm";
  root.next_object_id = 3;
  // external() adds the number of objects to the index, here 2 + 0. The classes and their counts
  // must therefore be in place before it is called.
  a.records = {{0, root_values(root)}, {1, {a.external(cog)}}};
  return a;
}

TEST(OmFileWriter, FilePairEqualsHandGoldens) {
  const std::string a = golden("pair_a_le.hex"), b = golden("pair_b_le.hex");
  ASSERT_EQ(a.size(), 211u);
  ASSERT_EQ(b.size(), 283u);
  EXPECT_EQ(hex(asm_file().finish()), hex(a));
  EXPECT_EQ(hex(gear_file().finish()), hex(b));
}

TEST(OmFileWriter, ReferencesShareTheirFileEntry) {
  File a;
  a.classes.push_back(class_entry("app", 1, "link", 3));
  FileRef gear, renamed;
  gear.name = "gear";
  // A file saved as "asm" referring to its own objects under its saved name with a revision
  // suffix; read under another name, the reader redirects such references to itself.
  renamed.manager = "RM";
  renamed.name = "asm";
  renamed.revision = "A";
  // The return values count external references and so rise with each call, while the third call
  // finds gear's file entry and adds none.
  EXPECT_EQ(a.refer(gear, 5, 1), 0);
  EXPECT_EQ(a.refer(renamed, 9, 2), 1);
  EXPECT_EQ(a.refer(gear, 6, 1), 2);
  ASSERT_EQ(a.files.size(), 2u);
  EXPECT_EQ(a.files[1].field(), "RMasm A");
  EXPECT_EQ(a.objects(), 3);
  // With three objects the references are indices 3, 4 and 5 in a plain file. The values are built
  // once and serve both modes, since the form is chosen in finish().
  a.records = {{0, {a.external(0)}}, {1, {a.external(1)}}, {2, {a.external(2)}}};
  for (const int32_t flags : {int32_t{0}, int32_t{kCompact}}) {
    SCOPED_TRACE(flags);
    a.flags = flags;
    Layout layout;
    const std::string got = a.finish(&layout);
    EXPECT_EQ(hex(got.substr(layout.records[0], layout.files - layout.records[0])),
              flags ? "F0 00 F0 01 F0 02" : "03 00 00 00 04 00 00 00 05 00 00 00");
    // The first and last entry name file 0 and the middle one file 1. In compact form each number
    // is stored plus one, so 05 01 06 02 is kind 5, file 0, id 5, version 1.
    EXPECT_EQ(hex(got.substr(layout.externals)), flags ? "05 01 06 02 05 02 0A 03 05 01 07 02"
                                                       : "05 00 00 00 00 05 00 00 00 01 00 00 00 "
                                                         "05 01 00 00 00 09 00 00 00 02 00 00 00 "
                                                         "05 00 00 00 00 06 00 00 00 01 00 00 00");
  }
}

// --- Corruption knobs --------------------------------------------------------------------------

TEST(OmFileWriter, CorruptionKnobsInRecords) {
  // Takes the value by copy and returns it, so a count can be set within the table without a named
  // variable for each case.
  auto counted = [](Value v, int64_t count) {
    v.count = count;
    return v;
  };
  // An overridden count goes through the same encoding as a true one: -1 becomes FF FF FF FF or
  // the compact 00, and 0x7FFFFFFF needs the 5-byte form. The characters and elements written stay
  // those of the value.
  const ValueCase cases[] = {
      {"string length negative", 7, counted(ref_string("ab"), -1), "03 FF FF FF FF 61 62 00",
       "03 00 61 62 00"},
      {"string length past the data", 7, counted(ref_string("ab"), 0x7FFFFFFF),
       "03 FF FF FF 7F 61 62 00", "03 E0 7F FF FF FF 61 62 00"},
      {"string without its NUL counted", 7, counted(ref_utf8("ab"), 2), "04 02 00 00 00 61 62 00",
       "04 03 61 62 00"},
      {"array count negative", 7, counted(ref_array({i8(1)}), -5), "01 FB FF FF FF 01",
       "01 9F FB 01"},
      {"array count past the data", 7, counted(ref_array({}), 1000000), "01 40 42 0F 00",
       "01 AF 42 40"},
      {"function name length 32 over 1 character", 7, counted(function("f"), 32), "20 00 66",
       "21 66"},
      {"function name length negative", 7, counted(function("f"), -2), "FE FF 66", "BF FE 66"},
      {"sub-object index below -1", 7, sub(-2, {}), "FE FF", "BF FE"},
      {"sub-object index at C", 7, sub(1, {}), "01 00", "02"},
      {"absolute index above the largest int", 7, index(0x80000000ll, IndexForm::absolute),
       "00 00 00 80", "B0 80 00 00 00"},
  };
  expect_value_bytes(cases);

  // A relative index below 0: object 3 refers 64 back.
  File f;
  f.flags = kCompact;
  f.classes.push_back(class_entry("app", 1, "link", 4));
  // The stored byte is -61 - 3 + 64 = 0, a valid byte in itself that leads to an object number
  // below 0. Four objects are needed so that object 3 exists.
  f.records = {{0, {}}, {1, {}}, {2, {}}, {3, {index(-61, IndexForm::relative)}}};
  Layout layout;
  EXPECT_EQ(hex(f.finish(&layout).substr(layout.records[3])), "00");
}

TEST(OmFileWriter, CorruptionKnobsInTables) {
  const struct {
    const char* name;
    std::function<void(File&)> knob;
    // A function, because the position is known only once the file has been laid out with the knob
    // set.
    std::function<size_t(const Layout&)> at;
    const char* want;
  } cases[] = {
      {"duplicate sub-file ids",
       [](File& f) {
         f.sub_file_ids = {4, 4};
       },
       [](const Layout& l) { return l.sub_file_ids; }, "02 00 00 00 04 00 00 00 04 00 00 00"},
      {"file name field length", [](File& f) { f.files[0].field_length = -1; },
       [](const Layout& l) { return l.files; }, "FF FF FF FF 32 4F 4D 67"},
      {"handle text length", [](File& f) { f.files[0].handle_length = 1 << 30; },
       [](const Layout& l) { return l.files + 11; }, "00 00 00 40 68"},
      {"history count", [](File& f) { f.files[0].history_count = -1; },
       [](const Layout& l) { return l.files + 21; }, "FF FF FF FF E8 03 00 00"},
      {"schema name length",
       [](File& f) {
         // asm_file() already has one external reference, so the new one is entry 1.
         f.externals.push_back(ext_class("OM", 1, "OM_set"));
         f.externals.back().schema_length = 19;
       },
       [](const Layout& l) { return l.external_entries[1]; }, "02 13 00 4F 4D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    File f = asm_file();
    c.knob(f);
    Layout layout;
    const std::string got = f.finish(&layout);
    const size_t at = c.at(layout);
    // Compares as many bytes as are given. They reach past the changed field, which shows that the
    // data behind it has not moved.
    EXPECT_EQ(hex(got.substr(at, unhex(c.want).size())), c.want);
  }
}

// --- The meta-class order table -------------------------------------------------------------

// The layout's three sorting passes, run over a class's own attributes as the attribute table
// declares them, with the sort values of the layout. The table in meta_order.cpp was written out
// by hand; this derives the same orders mechanically.
struct Declared {
  const char* name;
  // Smaller values come first in the layout. It orders groups of attributes and does not settle
  // the order within a group.
  int sort;
  // An attribute that is not stored still takes part in the passes and is left out afterwards.
  bool stored;
};

std::vector<std::string> three_passes(std::vector<Declared> a) {
  // The list must have at least one entry, because the last pass starts from n - 1 in an unsigned
  // type.
  const size_t n = a.size();
  // Exchanging over a distance does not keep equal values in their declared order. With a and b of
  // value 5 and c of value 2, a changes places with c, and the result is c, b, a. A stable sort
  // would give another order and must not be put here.
  for (size_t i = 0; i + 1 < n; ++i)
    for (size_t j = i + 1; j < n; ++j)
      if (a[i].sort > a[j].sort) std::swap(a[i], a[j]);
  // This pass and the next compare neighbours, forward and then backward. After the first pass the
  // list is in order and they change nothing here; they matter in a layout where the first pass
  // skips an attribute.
  for (size_t i = 0; i + 1 < n; ++i)
    if (a[i].sort > a[i + 1].sort) std::swap(a[i], a[i + 1]);
  for (size_t i = n - 1; i-- > 0;)
    if (a[i].sort > a[i + 1].sort) std::swap(a[i], a[i + 1]);
  std::vector<std::string> out;
  // Filtering before the passes would be wrong: an unstored attribute can change places with a
  // stored one and so alter the order of the rest.
  for (const Declared& d : a)
    if (d.stored) out.push_back(d.name);
  return out;
}

std::vector<std::string> table_names(const std::string& cls) {
  const MetaClassOrder* c = meta_class_order(cls);
  // An ASSERT cannot be used in a function that returns a value, so the failure is recorded here
  // and the null pointer is kept out of the loop below.
  EXPECT_NE(c, nullptr) << cls;
  std::vector<std::string> out;
  // Leaves out tag and number_of_elements, which the declared lists in the tests do not contain.
  if (c)
    for (const MetaAttribute& a : c->attributes)
      if (a.name != "tag" && a.name != "number_of_elements") out.push_back(a.name);
  return out;
}

TEST(OmFileMetaOrder, HandTableAgreesWithTheSortingPasses) {
  // Sort values: pointer, string, untyped pointer and by-reference 2; int 5; short 6; logical 8.
  EXPECT_EQ(table_names("OM_root_object"), three_passes({{"file_head", 2, true},
                                                         {"name", 2, true},
                                                         {"world_next", 2, false},
                                                         {"save_audit", 2, true},
                                                         {"local_file_stubs", 2, false},
                                                         {"file_id", 2, false},
                                                         {"untagged_objects", 2, false},
                                                         {"storable_object_list", 2, false},
                                                         {"referenced_save_histories", 2, false},
                                                         {"sorted_entries", 2, false},
                                                         {"root_object_group", 2, false},
                                                         {"next_object_id", 5, true},
                                                         {"status_flags", 5, false},
                                                         {"version", 6, true},
                                                         {"read_only", 8, true},
                                                         {"modified", 8, true}}));
  EXPECT_EQ(table_names("OM_save_audit_trail_entry"), three_passes({{"user", 2, true},
                                                                    {"previous_save", 2, true},
                                                                    {"save_time", 5, true},
                                                                    {"version", 6, true},
                                                                    {"machine", 6, true},
                                                                    {"magic_cookie", 5, true},
                                                                    {"max_object_id", 5, true}}));
  EXPECT_EQ(table_names("OM_save_audit_trail"),
            three_passes({{"program_version", 2, true}, {"next", 2, true}, {"saves", 2, true}}));
  EXPECT_EQ(table_names("OM_file_history"), three_passes({{"save_time", 2, false},
                                                          {"magic_cookie", 2, false},
                                                          {"file_id", 2, false},
                                                          {"reference_count", 5, false},
                                                          {"root_object", 2, false}}));
  EXPECT_EQ(table_names("OM_link_set_vla"), std::vector<std::string>{"values"});

  // Every holder is next, attr_p and at most one value; every array number_of_elements and its
  // variable part.
  int holders = 0, arrays = 0;
  for (const MetaClassOrder& c : meta_class_orders()) {
    SCOPED_TRACE(c.name);
    // rfind with position 0 can match only at the start, so this is a test for the prefix.
    if (c.name.rfind("OM_opt_", 0) == 0) {
      ++holders;
      ASSERT_GE(c.attributes.size(), 2u);
      EXPECT_EQ(c.attributes[0].stored, Stored::sub_object);
      EXPECT_EQ(c.attributes[1].stored, Stored::opt_att_handle);
      EXPECT_LE(c.attributes.size(), 3u);
      // The names of holders for several values end in s. A holder of that sort with a value must
      // store it by reference.
      const bool array = c.name.back() == 's';
      if (c.attributes.size() == 3 && array) {
        EXPECT_EQ(c.attributes[2].stored, Stored::by_reference);
      }
    }
    // The length is tested first because size() - 4 would wrap round for a shorter name.
    if (c.name.size() > 4 && c.name.compare(c.name.size() - 4, 4, "_vla") == 0) {
      ++arrays;
      ASSERT_EQ(c.attributes.size(), 2u);
      EXPECT_EQ(c.attributes[0].name, "number_of_elements");
      EXPECT_TRUE(c.attributes[1].variable);
    }
  }
  // The totals keep the loop honest: if the prefix or suffix matched nothing, its checks would
  // pass without having looked at a class.
  EXPECT_EQ(holders, 32);  // OM_opt_att_value and its 31 subclasses
  EXPECT_EQ(arrays, 16);   // one array class per attribute type that has one
  EXPECT_EQ(meta_class_order("OM_class_s"), nullptr);

  // The classes of schema files, with the declaration orders of the attribute table.
  EXPECT_EQ(table_names("OM_class"), three_passes({{"next_class_in_schema", 2, true},
                                                   {"vla_class", 2, true},
                                                   {"superclass_links", 2, true},
                                                   {"subclass_links", 2, false},
                                                   {"attributes", 2, true},
                                                   {"variable_attribute", 2, true},
                                                   {"name", 2, true},
                                                   {"flat_attributes", 2, true},
                                                   {"pointer_offsets", 2, true},
                                                   {"pointer_properties", 2, true},
                                                   {"class_descriptor", 2, false},
                                                   {"units_ranges", 2, false},
                                                   {"rtc_to_att_table", 2, false},
                                                   {"om_opt_att_values_att", 2, false},
                                                   {"size", 5, true},
                                                   {"state", 5, true},
                                                   {"id", 5, false},
                                                   {"level", 5, false},
                                                   {"index", 5, false},
                                                   {"properties", 5, true},
                                                   {"alignment", 5, true}}));
  EXPECT_EQ(table_names("OM_class_link"), three_passes({{"next_superclass_link", 2, true},
                                                        {"next_subclass_link", 2, false},
                                                        {"superclass", 2, true},
                                                        {"subclass", 2, true}}));
  // Kept in a variable because the constrained attribute class below starts with the same
  // attributes.
  const std::vector<Declared> attribute = {
      {"name", 2, true},    {"next_attribute", 2, true}, {"defining_class", 2, true},
      {"pointer_classes", 2, true}, {"dims", 2, true},   {"strides", 2, true},
      {"size", 5, true},    {"length", 5, true},         {"type", 5, true},
      {"id", 5, false},     {"properties", 5, true},     {"offset", 5, false},
      {"rtc", 5, false}};
  EXPECT_EQ(table_names("OM_attribute"), three_passes(attribute));
  // Inherited attributes come first and the class's own follow, each part sorted by itself. One
  // sort over both lists would mix the three bounds and values, which also have sort value 2, with
  // the inherited ones.
  std::vector<std::string> constrained = three_passes(attribute);
  for (const auto& own : three_passes({{"initial_value", 2, true},
                                       {"lower_bound", 2, true},
                                       {"upper_bound", 2, true}}))
    constrained.push_back(own);
  EXPECT_EQ(table_names("OM_constrained_attribute"), constrained);
  EXPECT_EQ(table_names("OM_schema"), three_passes({{"first_class", 2, true},
                                                    {"name", 2, true},
                                                    {"next", 2, false},
                                                    {"version", 5, true},
                                                    {"doing_schema_evolution", 8, false}}));
  EXPECT_EQ(table_names("OM_int_value"), std::vector<std::string>{"value"});
}

// The root helper writes what the table says, value by value, also in the nested trail.
TEST(OmFileMetaOrder, RootValuesFollowTheTable) {
  // Reduces a stored kind to the three that can be told apart in a Value: by reference,
  // sub-object, and the rest as raw.
  auto kind_of = [](Stored s) {
    switch (s) {
      case Stored::by_reference:
        return Value::Kind::by_reference;
      case Stored::sub_object:
        return Value::Kind::subobject;
      default:
        return Value::Kind::raw;  // any plain value
    }
  };
  // Compares the sequence of kinds, not the values. Numbers and indices count as one kind, so what
  // is fixed is how many values there are and where the strings and sub-objects stand.
  auto check = [&](const std::string& cls, const std::vector<Value>& values) {
    SCOPED_TRACE(cls);
    std::vector<Value::Kind> want, got;
    // Attributes that are not stored have no value in the record and would shift the comparison.
    for (const MetaAttribute& a : meta_class_order(cls)->attributes)
      if (a.stored != Stored::nothing) want.push_back(kind_of(a.stored));
    for (const Value& v : values)
      got.push_back(v.kind == Value::Kind::by_reference || v.kind == Value::Kind::subobject
                        ? v.kind
                        : Value::Kind::raw);
    EXPECT_EQ(got, want);
  };
  Root root;
  // One save is enough to get a trail and an entry. Without it the trail would be a null
  // sub-object with nothing nested to look at.
  root.saves = kGearSaves;
  root.trail_class = 2;
  root.entry_class = 3;
  const std::vector<Value> values = root_values(root);
  check("OM_root_object", values);
  // The trail comes third, after file_head and name. Within it the saves come third again, after
  // program_version and the link to an older trail.
  const Value& trail = values[2];
  check("OM_save_audit_trail", trail.nested);
  check("OM_save_audit_trail_entry", trail.nested[2].nested);
}

}  // namespace

// --- Schema files ---------------------------------------------------------------------------

namespace {
namespace schema_order {

using namespace testkit::omfile;

std::vector<std::string> names(const std::vector<SchemaAttribute>& list) {
  std::vector<std::string> out;
  for (const SchemaAttribute& a : list) out.push_back(a.name);
  return out;
}

// Returns a reference into the schema passed in, so the caller has to keep that schema alive. A
// missing class throws, since there is no reference to return for it.
const SchemaClass& class_named(const Schema& s, const std::string& name) {
  for (const SchemaClass& c : s.classes)
    if (c.name == name) return c;
  throw std::runtime_error("no class " + name);
}

// The own-attribute orders of the TS classes, worked out by hand from the passes: equal sort
// values are not kept in declaration order, an optional attribute goes first, and the holder of
// the optional values is left alone by the first pass and moved by the other two.
TEST(SchemaFileOrder, OwnAttributesTakeTheLayoutsOrder) {
  const struct {
    int version;
    const char* klass;
    // The layout order has each attribute of the class, the record order those written in its
    // records. They differ for TS_part in version 2, where the optional remark has a place in the
    // layout but not in the record.
    std::vector<std::string> layout, record;
  } cases[] = {
      {1,
       "TS_part",
       {"weight", "old_fn", "old_ref", "label", "old_text", "remark", "count", "old_note"},
       {"weight", "old_fn", "old_ref", "label", "old_text", "remark", "count", "old_note"}},
      {1, "TS_holder", {"part", "values", "names"}, {"part", "values", "names"}},
      {2,
       "TS_part",
       {"remark", "label", "om_opt_att_values", "weight", "count", "flag"},
       {"label", "om_opt_att_values", "weight", "count", "flag"}},
      {2, "TS_special_part", {"grade"}, {"grade"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.klass) + " v" + std::to_string(c.version));
    // Held in a variable because the reference k taken next points into it.
    const Schema schema = ts_schema(c.version);
    const SchemaClass& k = class_named(schema, c.klass);
    EXPECT_EQ(names(layout_order(k)), c.layout);
    EXPECT_EQ(names(record_order(k)), c.record);
  }
  // What the builder adds: Deref on strings and variable arrays, utf8 strings' type, the
  // holder's property, class and derived id, the lower bound's property.
  const Schema ts1 = ts_schema(1), ts2 = ts_schema(2);
  const std::vector<SchemaAttribute> v2 = layout_order(class_named(ts2, "TS_holder"));
  // Index 1 is values and index 2 names, as in the layout order of version 1 above.
  EXPECT_EQ(v2[1].properties, 0x200);  // values short[-1]
  EXPECT_EQ(v2[2].type, kUtf8String);
  // The bit 0x200 that the array has, together with 0x10000000.
  EXPECT_EQ(v2[2].properties, 0x10000200);
  // The third attribute in the layout order above, om_opt_att_values.
  const SchemaAttribute holder = layout_order(class_named(ts2, "TS_part"))[2];
  EXPECT_EQ(holder.properties, 0x10000);
  EXPECT_EQ(holder.pointer_class, "OM_opt_att_value");
  EXPECT_EQ(holder.object_id, 0xC000000Au);
  // The seventh attribute of version 1's TS_part is count.
  EXPECT_EQ(layout_order(class_named(ts1, "TS_part"))[6].properties, 0x4);
}

}  // namespace schema_order
}  // namespace
