// The object-file writer against bytes written out by hand, and its EBCDIC against coreutils' dd.
#include "testkit/omfile/omfile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/files.h"
#include "testkit/partfile/partfile.h"

namespace {

using namespace testkit::omfile;
using testkit::hex;
using testkit::unhex;
using testkit::omfile::index;  // not the C library's index()

std::string golden(const std::string& name) {
  return testkit::partfile::read_hex(std::string(ZR_SOURCE_DIR) + "/testdata/om/" + name);
}

// The file of one OM_root_object whose hand-written bytes are testdata/om/root_le.hex.
File root_file() {
  File f;
  f.classes.push_back(class_entry("OM", 1, "OM_root_object", 1));
  f.sub_file_ids = {1};
  f.records.push_back({0,
                       {index(-1),           // file_head
                        ref_string("part"),  // name
                        sub_null(),          // save_audit
                        att_int(2),          // next_object_id
                        att_short(1),        // version
                        i8(0),               // read_only
                        i8(0)}});            // modified
  return f;
}

TEST(OmFileWriter, RootObjectFileEqualsHandGolden) {
  const std::string want = golden("root_le.hex");
  ASSERT_EQ(want.size(), 133u);
  Layout layout;
  const std::string got = root_file().finish(&layout);
  EXPECT_EQ(hex(got), hex(want));
  EXPECT_EQ(layout.records, std::vector<size_t>{109});
  EXPECT_EQ(layout.files, 133u);
  EXPECT_EQ(layout.n, 1);
}

TEST(OmFileWriter, CompactTwinOfRootObjectFile) {
  File f = root_file();
  f.flags = kCompact;
  // The golden with flag 0x4, the file reference table at 122, and the compact record.
  std::string want = golden("root_le.hex").substr(0, 109);
  want.replace(11, 4, unhex("04 00 00 00"));
  want.replace(58, 4, unhex("7A 00 00 00"));
  want += unhex("FF 03 06 70 61 72 74 00 00 03 02 00 00");
  EXPECT_EQ(hex(f.finish()), hex(want));
}

TEST(OmFileWriter, CompactIntAndShortVectors) {
  const struct {
    int32_t v;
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
    SCOPED_TRACE(testing::Message() << c.v << " in " << c.following);
    EXPECT_EQ(hex(compact_int(c.v, c.following)), c.want);
  }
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

TEST(OmFileWriter, CompactRealVectors) {
  const struct {
    double v;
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
    EXPECT_EQ(hex(compact_real(c.v, c.form)), c.want);
  }
}

TEST(OmFileWriter, CompactObjectIndexVectors) {
  // Object 100 of a file of 500 is being written.
  const struct {
    int64_t n;
    IndexForm form;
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
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_THROW(cases[i](), std::invalid_argument);
  }
}

TEST(OmFileWriter, IbmHexadecimalReals) {
  const struct {
    double v;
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
    f.records.push_back({0, {f32(1.0), f64(1.0)}});
    Layout layout;
    const std::string got = f.finish(&layout);
    EXPECT_EQ(hex(got.substr(3, 4)), order == ByteOrder::big ? "00 02 02 00" : "01 02 02 00");
    EXPECT_EQ(hex(got.substr(layout.records[0], 12)),
              order == ByteOrder::big ? "41 10 00 00 41 10 00 00 00 00 00 00"
                                      : "00 00 10 41 00 00 00 00 00 00 10 41");
  }
}

TEST(OmFileWriter, EbcdicEqualsCoreutilsDd) {
  if (!testkit::have("/usr/bin/dd", "coreutils")) return;
  const std::string text = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";
  auto dd = [](const std::string& s) {
    int status = -1;
    const std::string out = testkit::run(
        "printf '%s' " + testkit::shell_quoted(s) + " | /usr/bin/dd conv=ebcdic status=none", &status);
    EXPECT_EQ(status, 0);
    return out;
  };
  const std::string want = dd(text);
  ASSERT_EQ(want.size(), text.size());
  EXPECT_EQ(hex(to_ebcdic(text)), hex(want));

  // Every character run of a file goes through the table; the magic does not.
  File f;
  f.order = ByteOrder::big;
  f.real = RealForm::ibm;
  f.charset = Charset::ebcdic;
  f.machine = "IBM_370";
  f.classes.push_back(class_entry("OM", 1, "OM_root_object", 1));
  f.records.push_back({0, {chars(text), f32(1.0), f64(1.0)}});
  Layout layout;
  const std::string got = f.finish(&layout);
  EXPECT_EQ(hex(got.substr(0, 7)), "4F 4D 01 00 02 02 01");
  EXPECT_EQ(hex(got.substr(23, 7)), hex(dd("IBM_370")));
  EXPECT_EQ(hex(got.substr(layout.class_entries[0] + 3, 2)), hex(dd("OM")));
  EXPECT_EQ(hex(got.substr(layout.class_entries[0] + 11, 14)), hex(dd("OM_root_object")));
  EXPECT_EQ(hex(got.substr(layout.records[0])),
            hex(want + unhex("41 10 00 00 41 10 00 00 00 00 00 00")));
}

// Big-endian from little-endian by the field widths written out by hand: a width above 1 is a
// number whose bytes turn round, -k is k single bytes.
std::string turned(const std::string& little, const std::vector<int>& fields) {
  std::string out;
  size_t at = 0;
  for (int w : fields) {
    const size_t n = static_cast<size_t>(w < 0 ? -w : w);
    std::string field = little.substr(at, n);
    if (w > 1) field.assign(field.rbegin(), field.rend());
    out += field;
    at += n;
  }
  EXPECT_EQ(at, little.size()) << "the field list does not cover the file";
  return out;
}

// A file with every table and most value kinds, for the byte-order twins.
File rich_file(ByteOrder order) {
  File f;
  f.order = order;
  f.flags = kOptAttTable;
  f.saved = "twin";
  f.classes.push_back(class_entry_id("OM", 1, "OM_root_object", 5, 1));
  f.classes.push_back(class_entry("app", 3, "thing", 1, 0));
  f.opt_atts.push_back(opt_att_id("app", 3, "thing", "colour", 9));
  f.sub_file_ids = {1};
  f.records.push_back({0, {index(-1), ref_string("twin"), sub_null(), att_int(2), att_short(1), i8(0), i8(0)}});
  f.records.push_back({1,
                       {i16(0x1234), i32(0x12345678), f32(1.5), f64(-2.25), date(2026, 12, 16, 17, 5, 9),
                        function("fn"), ref_array({index(0), index(2)})}});
  FileRef other;
  other.version = '2';
  other.name = "other";
  other.revision = "B";
  other.handle = "h1";
  other.history = {{100, 200}};
  f.files.push_back(other);
  f.externals = {ext_object(0, 7, 1), ext_class_id("app", 3, "thing", 4),
                 ext_attribute_id("app", 3, "thing", "colour", 9)};
  return f;
}

TEST(OmFileWriter, ByteOrderTwinsDifferOnlyInTheirNumbers) {
  const std::vector<int> root = {
      -7, 4, 4, 4, 4, -3, 4, -4, 4, 4, 4, 4,  // header
      4, 4, 4, 4,                             // body header
      2,                                      // parent
      -1, 2, -2, 4, 2, -14,                   // class entry
      4, 4, 4, 4,                             // count, offset, S, sub-file id
      4, -1, 4, -5, 2, 4, 2, -1, -1,          // record
  };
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
  const struct {
    const char* name;
    File little, big;
    const std::vector<int>& fields;
  } cases[] = {
      {"root", root_file(), root_file(), root},
      {"rich", rich_file(ByteOrder::little), rich_file(ByteOrder::big), rich},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    c.big.order = ByteOrder::big;
    const std::string little = c.little.finish();
    std::string want = turned(little, c.fields);
    want[3] = 0;  // the byte-order code itself
    EXPECT_EQ(hex(c.big.finish()), hex(want));
  }
}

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
    EXPECT_EQ(hex(got.substr(70)), files + names + c.object);
  }
}

TEST(OmFileWriter, OlderFormatClassTableAndOptionalAttributeTable) {
  File f;
  f.format = 6;
  f.flags = kOptAttTable;
  f.classes.push_back(class_entry_id("app", 3, "cog", 11, 0, 0));  // no parents in format 6
  f.opt_atts.push_back(opt_att("app", 3, "cog", "teeth"));
  f.opt_atts.push_back(opt_att_id("OM", 1, "OM_object", "om_flags", 40));
  const std::string got = f.finish();
  EXPECT_EQ(hex(got.substr(7, 4)), "06 00 00 00");
  EXPECT_EQ(hex(got.substr(66)),
            "06 03 00 61 70 70 03 00 00 00 03 00 63 6F 67 0B 00 00 00 "     // class entry, kind 6
            "6F 70 74 5F 61 74 74 02 00 00 00 "                             // "opt_att", 2 entries
            "03 03 00 61 70 70 03 00 00 00 03 00 63 6F 67 05 00 74 65 65 74 68 "
            "07 02 00 4F 4D 01 00 00 00 09 00 4F 4D 5F 6F 62 6A 65 63 74 "
            "08 00 6F 6D 5F 66 6C 61 67 73 28 00 00 00 "
            "00 00 00 00 "   // instance count
            "00 00 00 00");  // S
}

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
  File f;
  f.format = format;
  f.flags = flags;
  f.classes.push_back(class_entry("app", 1, "thing", 500));
  for (int32_t i = 0; i < 500; ++i)
    if (i != 100) f.records.push_back({i, {}});
  f.records.push_back({100, {v}});
  Layout layout;
  const std::string got = f.finish(&layout);
  return got.substr(layout.records.back(), layout.files - layout.records.back());
}

TEST(OmFileWriter, RecordValues) {
  Value long_count = ref_string("ab");
  long_count.count = 9;
  Value padded = ref_array({i8(1)});
  padded.pad = "\x01\x02\x03\x04";
  const struct {
    const char* name;
    int32_t format;
    Value v;
    const char* plain;
    const char* compact;
  } cases[] = {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(record_bytes(c.format, 0, c.v)), c.plain);
    EXPECT_EQ(hex(record_bytes(c.format, kCompact, c.v)), c.compact);
  }
}

TEST(OmFileWriter, RecordsGoInTheOrderGiven) {
  File f;
  f.saved = "part";
  f.classes.push_back(class_entry("OM", 1, "X", 2));
  f.records = {{1, {i8(7)}}, {0, {i8(8)}}};
  Layout layout;
  const std::string got = f.finish(&layout);
  EXPECT_EQ(layout.records, (std::vector<size_t>{96, 97}));
  // Count 2, object 0 at 97, object 1 at 96, S = 0, the records.
  EXPECT_EQ(hex(got.substr(80)), "02 00 00 00 61 00 00 00 60 00 00 00 00 00 00 00 07 08");
  EXPECT_EQ(hex(got.substr(58, 4)), "62 00 00 00");
}

TEST(OmFileWriter, KnobsOverrideOneFieldAfterLayout) {
  const std::string base = golden("root_le.hex");
  const struct {
    const char* name;
    std::function<void(File&)> knob;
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
    File f = root_file();
    c.knob(f);
    std::string want = base;
    const std::string field = unhex(c.want);
    if (want.size() < c.at + field.size()) want.resize(c.at + field.size());
    want.replace(c.at, field.size(), field);
    EXPECT_EQ(hex(f.finish()), hex(want));
  }
}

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
    File f = root_file();
    cases[i](f);
    EXPECT_THROW(f.finish(), std::invalid_argument);
  }
  // An object without a record but with an offset given is fine.
  File f = root_file();
  f.records.clear();
  f.offsets[0] = 109;
  EXPECT_EQ(f.finish().size(), 109u);
}

}  // namespace
