// The part-file builder against bytes written out by hand, and its compound output against
// Debian's olefile.
#include "testkit/partfile/partfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/files.h"

namespace {

using namespace testkit::partfile;

using testkit::hex;
using testkit::unhex;

// The first offset where a and b differ (the shorter length when one is a prefix), -1 when equal.
long first_difference(const std::string& a, const std::string& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (a[i] != b[i]) return static_cast<long>(i);
  return a.size() == b.size() ? -1 : static_cast<long>(std::min(a.size(), b.size()));
}

std::string fixture(const std::string& name) {
  return read_hex(std::string(ZR_SOURCE_DIR) + "/testdata/pfedit/" + name);
}

// The values the hand fixtures were written with.
PartFile fixture_twin(Order order) {
  // Each multi-byte value here has bytes that differ from one another, 0x0A0B0C0D for instance, so
  // a field written in the wrong order shows up in the comparison. The one partition is stored
  // uncompressed and takes 8 + 2 + 3 = 13 bytes.
  PartFile f;
  f.order = order;
  f.release = 44;
  f.hints = 0x0123;
  f.status = 0x0205;
  f.description = "Gear housing rev2";
  f.customer_area = "cust-0042";
  f.save_day = 9876;
  f.save_time = 4321;
  f.uid = "uid-3f9c2a71-0005";
  f.codeset = 5;
  f.extra_words = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
  f.flags = 2;
  f.table_reserved = 0x0A0B0C0D;
  f.partitions.push_back(kernel_partition(10, 7, "T:", "xyz"));
  return f;
}

// Makes a fresh directory under /tmp and removes it with its contents at the end of the scope.
// file() only joins the path and creates nothing.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/partfile_test.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // With an error_code the removal reports failure without throwing; an exception leaving a
    // destructor would end the test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file that cannot be opened gives an empty string, so a missing output shows as a mismatch in
// the caller's comparison.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs /usr/bin/python3 with a program and returns its standard output; the test fails (naming
// the Debian package) when the interpreter or the module is missing or the program fails.
std::string python(const std::string& module, const std::string& package,
                   const std::string& program, const TempDir& dir) {
  if (access("/usr/bin/python3", X_OK) != 0) {
    // This records a failure without ending the test, and the empty string returned goes on to the
    // caller's own checks.
    ADD_FAILURE() << "/usr/bin/python3 is missing: install the Debian package python3";
    return {};
  }
  const std::string script = dir.file("check.py");
  // The stream is a temporary, destroyed at the end of this statement, so the script is flushed
  // and closed before the interpreter starts.
  std::ofstream(script) << "import sys\ntry:\n    import " << module
                        << "\nexcept ImportError:\n    sys.stdout.write('no module')\n"
                           "    sys.exit(3)\n"
                        << program;
  // The command goes through a shell unquoted, which works as long as the path has no blanks or
  // special characters, as with TempDir's template and "check.py".
  FILE* p = popen(("/usr/bin/python3 " + script).c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The pipe has been read to its end by now, so the child is not left blocked on output. The
  // result is a wait status, not a bare exit code, and is therefore compared with 0 only.
  const int status = pclose(p);
  if (status != 0 && out == "no module")
    ADD_FAILURE() << "python module " << module << " is missing: install the Debian package "
                  << package;
  else
    EXPECT_EQ(status, 0) << "python program failed:\n" << program;
  return out;
}

// The fixtures hold the header, the three table words and one entry, 540 + 12 + 16 = 568 bytes.
// The partition behind them is checked on its own against the prefix given with the case, followed
// by "T:" and "xyz".
TEST(PartFileBuilder, HeaderAndTableEqualHandFixtures) {
  const struct {
    Order order;
    const char* file;
    const char* prefix;  // the partition's prefix after the table
  } cases[] = {
      {Order::little, "header_le.hex", "02 00 00 00 03 00 00 00"},
      {Order::big, "header_be.hex", "00 00 00 02 00 00 00 03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string want = fixture(c.file);
    // Sizes are asserted before any substr, which throws when its start lies past the end.
    ASSERT_EQ(want.size(), 568u);
    const std::string got = fixture_twin(c.order).build();
    ASSERT_EQ(got.size(), 568u + 8 + 2 + 3);
    // On a mismatch the message shows eight bytes from the first difference. A result of -1 must
    // become 0 there, because the message's arguments must be valid offsets.
    const long at = first_difference(got.substr(0, 568), want);
    EXPECT_EQ(at, -1) << "builder " << hex(got.substr(at < 0 ? 0 : at, 8)) << ", fixture "
                      << hex(want.substr(at < 0 ? 0 : at, 8));
    EXPECT_EQ(hex(got.substr(568)), std::string(c.prefix) + " 54 3A 78 79 7A");
  }
}

// Traces the chain through three partitions. The units block takes 540 to 543, "abc" with its
// length word 544 to 550, a 12-byte block starts at 551, "de" at 563, the next block at 569 and
// the empty last partition at 581. The header must point to 551 (0x227) and the first block to 569
// (0x239).
TEST(PartFileBuilder, OldDirectoryChain) {
  const struct {
    Order order;
    const char* header16;  // first directory, high and low words
    const char* want;      // from offset 540
  } cases[] = {
      {Order::little, "00 00 27 02",
       "01 00 02 00 "                          // units block: count 1, inches
       "00 00 00 03 61 62 63 "                 // first partition, length-prefixed "abc"
       "05 00 03 00 00 00 39 02 07 00 09 00 "  // block: type 3, next 569, w3 7, w4 9
       "00 00 00 02 64 65 "                    // "de"
       "05 00 06 00 00 00 00 00 01 00 00 00 "  // block: type 6, end of chain
       "00 00 00 00"},
      {Order::big, "00 00 02 27",
       "00 01 00 02 "
       "00 00 00 03 61 62 63 "
       "00 05 00 03 00 00 02 39 00 07 00 09 "
       "00 00 00 02 64 65 "
       "00 05 00 06 00 00 00 00 00 01 00 00 "
       "00 00 00 00"},
  };
  for (const auto& c : cases) {
    PartFile f;
    f.order = c.order;
    f.old_form = true;
    f.units_block = {2};
    f.partitions = {prefixed_partition(1, 0, "abc"), prefixed_partition(3, 0, "de"),
                    prefixed_partition(6, 0, "")};
    // Differ from the defaults of 1 and 0, which the third partition keeps, so the expected bytes
    // show that the words come from the right partition.
    f.partitions[1].w3 = 7;
    f.partitions[1].w4 = 9;
    Layout lay;
    const std::string got = f.build(&lay);
    EXPECT_EQ(hex(got.substr(16, 4)), c.header16);
    EXPECT_EQ(hex(got.substr(408, 2)), "00 00");  // units word of an old file
    EXPECT_EQ(hex(got.substr(540)), c.want);
    EXPECT_EQ(lay.offsets, (std::vector<uint32_t>{544, 563, 581}));
    EXPECT_EQ(lay.blocks, (std::vector<uint32_t>{0, 551, 569}));
  }
}

// Shows that overrides change what is recorded without moving anything. With no units words the
// first partition starts at 542 and the first block at 546 (0x222). That block holds three words
// and one extra, so it takes 10 bytes although its count says 6.
TEST(PartFileBuilder, OldDirectoryOverrides) {
  PartFile f;
  f.old_form = true;
  f.units_block = {};
  f.units_block_count = -1;
  f.partitions = {prefixed_partition(1, 0, ""), prefixed_partition(2, 0, ""),
                  prefixed_partition(3, 0, "")};
  f.partitions[1].next_block = 1;  // points at itself
  f.partitions[1].block_words = 3;
  f.partitions[1].block_extra = {42};
  f.partitions[1].block_count = 6;
  // Split into a high word 0x0001 and a low word 0x2345, hence 01 00 45 23 in a little-endian
  // file.
  f.partitions[2].next_position = 0x00012345;
  EXPECT_EQ(hex(f.build().substr(540)),
            "FF FF "                                // units block count -1, no words
            "00 00 00 00 "                          // first partition
            "06 00 02 00 00 00 22 02 2A 00 "        // count 6; w0-w2 (next = 546, itself); 42
            "00 00 00 00 "                          // second partition
            "05 00 03 00 01 00 45 23 01 00 00 00 "  // next raw 0x12345
            "00 00 00 00");
  // Dropping the later partitions also drops their overrides. What remains has no directory block,
  // so the first-directory words must be zero.
  f.partitions.resize(1);
  EXPECT_EQ(hex(f.build().substr(16, 4)), "00 00 00 00");  // one partition: no directory
}

TEST(PartFileBuilder, KernelPartitions) {
  // Nine one-digit and sixteen two-digit numbers, a blank after each: 18 + 48 = 66 bytes, the 42
  // hex expected below.
  const std::string data = "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 ";
  // Stored form, both orders: word 0 is h, word 1 is d, then header text and data.
  Partition p = kernel_partition(13, 4, "HDR+", data);
  PartFile f;
  f.partitions = {p};
  EXPECT_EQ(hex(f.build().substr(568, 12)), "04 00 00 00 42 00 00 00 48 44 52 2B");
  f.order = Order::big;
  EXPECT_EQ(hex(f.build().substr(568, 12)), "00 00 00 04 00 00 00 42 48 44 52 2B");

  // Compressed at levels 1 and 9: bit 31, d the stored size, the trailer's length big-endian,
  // and the stored bytes a zlib stream of the data (checked by Python's zlib, one run for all).
  TempDir dir;
  // The loops below only append to this program, so one interpreter run checks the four streams.
  std::string program = "import sys, zlib\n";
  int streams = 0;
  for (int level : {1, 9}) {
    SCOPED_TRACE(level);
    for (Order order : {Order::little, Order::big}) {
      f.order = order;
      f.partitions = {kernel_partition(10, 1, "H", data, level)};
      const std::string got = f.build();
      const std::string prefix = got.substr(568, 8);
      // Reads a prefix word back in the file's own order, most significant byte first: for a
      // little-endian file it takes offsets 3, 2, 1, 0, so 01 00 00 80 becomes 0x80000001.
      const auto word = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
          const auto byte =
              static_cast<unsigned char>(prefix[at + (order == Order::big ? i : 3 - i)]);
          v = v << 8 | byte;
        }
        return v;
      };
      EXPECT_EQ(word(0), 0x80000001u);
      const uint32_t d = word(4);
      // Ties d to the real size: 568 bytes up to the partition, 8 of prefix, 1 of header text, d
      // stored bytes and 12 of trailer. It has to hold before d is used to cut the stream out at
      // 577.
      ASSERT_EQ(got.size(), 568u + 8 + 1 + d + 12);
      // The same bytes are expected for both orders, as the trailer does not follow the file's
      // order.
      EXPECT_EQ(hex(got.substr(got.size() - 12)), "00 00 00 00 00 00 00 42 00 00 00 00");
      // The counter gives each combination of level and order its own file, since they are all
      // read later, when the script runs.
      const std::string stored = dir.file("stored" + std::to_string(streams++) + ".z");
      write_file(stored, got.substr(577, d));
      program +=
          "sys.stdout.write(zlib.decompress(open('" + stored + "', 'rb').read()).decode())\n";
    }
  }
  // The script writes the decompressed texts with nothing between them, so the expected output is
  // the data once per stream.
  std::string want;
  for (int i = 0; i < streams; ++i) want += data;
  EXPECT_EQ(python("zlib", "python3", program, dir), want);
}

// Each case starts from a new file with one length-prefixed "abc", 575 bytes in all with the
// partition at 568, changes it, and compares only the bytes at the given offset.
TEST(PartFileBuilder, Overrides) {
  const struct {
    const char* name;
    std::function<void(PartFile&)> change;
    size_t at;
    const char* want;
  } cases[] = {
      {"magic", [](PartFile& f) { f.magic = "ZRIX"; }, 2, "5A 52 49 58 00 00"},
      {"word count", [](PartFile& f) { f.word_count = -1; }, 0, "FF FF"},
      {"description length",
       [](PartFile& f) {
         f.description = "ab";
         // 200 is C8 hex; the text after it is still the two bytes "ab", then padding.
         f.description_length = 200;
       },
       32, "C8 00 61 62 00"},
      {"customer length", [](PartFile& f) { f.customer_length = -3; }, 166, "FD FF"},
      {"uid without NUL", [](PartFile& f) { f.uid = std::string(110, 'u'); }, 406, "75 75 01 00"},
      {"units", [](PartFile& f) { f.units = 5; }, 408, "05 00"},
      {"first directory", [](PartFile& f) { f.first_directory = 0x00030004; }, 16, "03 00 04 00"},
      {"n_partitions", [](PartFile& f) { f.n_partitions = 1000; }, 544, "E8 03 00 00"},
      {"entry offset", [](PartFile& f) { f.partitions[0].entry_offset = -5; }, 560, "FB FF FF FF"},
      {"extra entry",
       [](PartFile& f) {
         // A second entry moves the end of the table from 568 to 584 (0x248), which is why the
         // first entry's offset changes too. The last four bytes expected are the length word of
         // "abc" at its new place.
         f.extra_entries = {{9, 12, 7000, 1}};
       },
       544,
       "02 00 00 00 00 00 00 00 00 00 00 00 05 00 00 00 48 02 00 00 00 00 00 00 "
       "09 00 00 00 0C 00 00 00 58 1B 00 00 01 00 00 00 00 00 00 03"},
      {"length word", [](PartFile& f) { f.partitions[0].length = -1; }, 568, "FF FF FF FF 61"},
      {"kernel words",
       [](PartFile& f) {
         f.partitions[0] = kernel_partition(10, 5, "ab", "cd");
         // 9000 is 0x2328 and 77 is 0x4D. Both words are wrong for the four bytes that follow,
         // which are written unchanged.
         f.partitions[0].h = 9000;
         f.partitions[0].d = 77;
       },
       568, "28 23 00 00 4D 00 00 00 61 62 63 64"},
      {"raw word 0",
       [](PartFile& f) {
         f.partitions[0] = kernel_partition(10, 5, "", "cd");
         // Sets bit 31 by hand without a level: the data stays as it is and d still gives its two
         // bytes.
         f.partitions[0].word0 = 0x80000000;
       },
       568, "00 00 00 80 02 00 00 00 63 64"},
      {"trailer length",
       [](PartFile& f) {
         // Empty data still compresses to an 8-byte zlib stream, so after the 8-byte prefix at 568
         // the trailer begins at 584.
         f.partitions[0] = kernel_partition(10, 5, "", "", 6);
         f.partitions[0].trailer_length = 0x01020304;
       },
       584, "00 00 00 00 01 02 03 04 00 00 00 00"},
      {"patch past the end",
       [](PartFile& f) {
         // The last byte, 'c', is at 574. Patching at 576 leaves a gap at 575, which must be
         // filled with a NUL.
         f.patches = {{576, "zz"}};
       },
       574, "63 00 7A 7A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PartFile f;
    f.partitions = {prefixed_partition(5, 0, "abc")};
    c.change(f);
    const std::string got = f.build();
    const std::string want = unhex(c.want);
    // Makes sure the whole range exists, so that a short image fails here and not as a puzzling
    // mismatch.
    ASSERT_GE(got.size(), c.at + want.size());
    EXPECT_EQ(hex(got.substr(c.at, want.size())), c.want);
  }
}

// Two entries end the table at 584. Partition 1 is placed first and takes 4 + 2 bytes there, so
// partition 0 lands at 590 (0x24E), while the entries keep the order of the partitions vector.
TEST(PartFileBuilder, PlacementOrdersBytesNotEntries) {
  PartFile f;
  f.partitions = {prefixed_partition(1, 1, "A"), prefixed_partition(3, 2, "BB")};
  f.placement = {1, 0};
  Layout lay;
  const std::string got = f.build(&lay);
  EXPECT_EQ(lay.offsets, (std::vector<uint32_t>{590, 584}));
  EXPECT_EQ(hex(got.substr(552)),
            "01 00 00 00 01 00 00 00 4E 02 00 00 00 00 00 00 "  // entry 0 at 590
            "02 00 00 00 03 00 00 00 48 02 00 00 00 00 00 00 "  // entry 1 at 584
            "00 00 00 02 42 42 00 00 00 01 41");
}

// The first call asks for a total of 0 and still gets the 11 fixed bytes. The second has a nonzero
// order byte, so its version is little-endian, and two 'x' bytes fill it up to 13.
TEST(PartFileBuilder, OmStart) {
  EXPECT_EQ(hex(om_start(1, 0, 3, 0)), "4F 4D 01 00 00 00 00 00 00 00 03");
  EXPECT_EQ(hex(om_start(2, 1, 8, 13)), "4F 4D 02 01 00 00 00 08 00 00 00 78 78");
}

// Wraps one image under two storage names, once with an extra stream in another storage, and has
// olefile list the streams and copy the part back out. One Python run serves both files.
TEST(PartFileBuilder, CompoundFormThroughGsf) {
  TempDir dir;
  PartFile f = fixture_twin(Order::little);
  const std::string part = f.build();
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> extra;
    const char* listing;
  } cases[] = {
      {"ZR_PART", {}, "ZR_PART/ZR_PART"},
      {"ZR_UDF", {{"images/preview", "png"}}, "ZR_UDF/ZR_UDF images/preview"},
  };
  // Each file's listing on a line, its part stream copied out beside it.
  std::string program;
  for (const auto& c : cases) {
    const std::string ole = dir.file(std::string(c.name) + ".ole");
    write_compound_gsf(ole, part, c.name, c.extra);
    program += "o = olefile.OleFileIO('" + ole + "')\n" +
               "print(' '.join(sorted('/'.join(e) for e in o.listdir())))\n" + "open('" + ole +
               ".bin', 'wb').write(o.openstream('" + c.name + "/" + c.name + "').read())\n";
  }
  // The script prints one line per file in the order of cases, so this loop must walk the same
  // array in the same order to match lines with names.
  std::istringstream listings(python("olefile", "python3-olefile", program, dir));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string listing;
    std::getline(listings, listing);
    EXPECT_EQ(listing, c.listing);
    // Compared as hex, so that a mismatch prints as readable text and not as raw bytes.
    EXPECT_EQ(hex(slurp(dir.file(std::string(c.name) + ".ole.bin"))), hex(part));
  }
}

// The good case has mixed-case digits, a comment that must end with its line, and a repeat. The
// refused ones are a single digit with a repeat, non-hex letters, a star without a count, and
// three digits.
TEST(PartFileBuilder, ReadHexRefusesBadTokens) {
  TempDir dir;
  const struct {
    const char* text;
    const char* want;  // empty: refused
  } cases[] = {
      {"0a FF # comment 11\n00*3\n", "0A FF 00 00 00"},
      {"0*3\n", ""},
      {"GG\n", ""},
      {"00*\n", ""},
      {"123\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Opening the file again truncates it, so no text from the case before is left, and the
    // temporary stream closes it before read_hex opens it.
    std::ofstream(dir.file("f.hex")) << c.text;
    if (*c.want == '\0')
      EXPECT_THROW(read_hex(dir.file("f.hex")), std::runtime_error);
    else
      EXPECT_EQ(hex(read_hex(dir.file("f.hex"))), c.want);
  }
}

}  // namespace
