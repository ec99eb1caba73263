/*
 * Checks growable arrays against the storage manager and binary channels, covering resizing,
 * writing and reading back. Resizing tests compare length, capacity, contents and owning area.
 * File tests either write an array and dump the bytes, or lay down a handmade record and read it.
 * Block counts taken before and after an operation show what was freed or never allocated. Arrays
 * own their elements, so a test ends by resizing to length 0 those that still hold a block.
 */
#include "kelp/array/array.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "testkit/files.h"
#include "testkit/kelp_files_test.h"
#include "testkit/kelp_test.h"

namespace {

using testkit::raised_quietly;
using testkit::run;
using testkit::spit;

// Lays out the low byte first whatever the host's order. The shift is done on the unsigned value,
// so a negative number gives its two's complement bytes: -2 becomes FE FF FF FF.
std::string le32(int32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = char(uint32_t(v) >> (8 * i));
  return s;
}

// A record as a writer would lay it out, with 4 arbitrary bytes where the pointer lay.
std::string record(int32_t length, int32_t chunk, int32_t capacity) {
  // None of the last four bytes is zero, so the literal is appended whole and the record is 16
  // bytes long. A reader that took them into account would show up here.
  return le32(length) + le32(chunk) + le32(capacity) + "\xDE\xAD\xBE\xEF";
}

class ArrayTest : public testkit::TempDirTest {
 protected:
  ArrayTest() : TempDirTest("array") {}
  // Tests pass mode 2 to write a file and mode 1 to read one. A failed open is recorded but does
  // not stop the test.
  int open(const std::string& file, int mode) {
    int chan = -1;
    EXPECT_EQ(0, CFI_open_file(file.c_str(), mode, 0, 1, &chan)) << file;
    return chan;
  }
  void close(int chan) { EXPECT_EQ(0, CFI_close_file(&chan, 0)); }
};

TEST_F(ArrayTest, ResizingRoundsUpToTheChunkAndKeepsContents) {
  const uint64_t blocks = testkit::live_blocks(SM_persistent_area);
  ARRAY_char_t a = {0, 8, 0, nullptr};
  // Capacity is the length rounded up to 8: 9 gives (9 + 7) / 8 * 8 = 16. Lengths 1 and 8 keep the
  // capacity at 8 and so reallocate nothing, while 9, 3 and 17 each move to another size.
  const struct { int length, capacity; } steps[] = {{1, 8}, {8, 8}, {9, 16}, {3, 8}, {17, 24}};
  ASSERT_EQ(0, ARRAY_chg_siz_area(-1, &a, 1, 4));
  std::memcpy(a.data, "abcd", 4);
  for (const auto& s : steps) {
    EXPECT_EQ(0, ARRAY_chg_siz_area(-1, &a, s.length, 4));
    EXPECT_EQ(s.length, a.length);
    EXPECT_EQ(s.capacity, a.capacity) << "length " << s.length;
    ASSERT_NE(nullptr, a.data);
    EXPECT_EQ(0, std::memcmp(a.data, "abcd", 4)) << "contents kept at length " << s.length;
    EXPECT_EQ(SM_persistent_area, SM_ask_area(a.data));
  }
  EXPECT_EQ(0, ARRAY_chg_siz_area(-1, &a, 0, 4));
  EXPECT_EQ(0, a.capacity);
  EXPECT_EQ(0, a.length);
  EXPECT_EQ(nullptr, a.data);
  EXPECT_EQ(blocks, testkit::live_blocks(SM_persistent_area));
}

TEST_F(ArrayTest, NamedAreaHoldsTheElements) {
  const int area = SM_create_area("array test area", 0);
  ARRAY_char_t a = {0, 4, 0, nullptr};
  ARRAY_chg_siz_area(area, &a, 5, 2);
  EXPECT_EQ(area, SM_ask_area(a.data));
  EXPECT_EQ(1u, testkit::live_blocks(area));
  ARRAY_chg_siz_area(area, &a, 0, 2);
  EXPECT_EQ(0u, testkit::live_blocks(area));
}

// A request the storage manager refuses leaves the array as it was and is reported as 902.
TEST_F(ArrayTest, ResizeOverflowIsABadSize) {
  // In the first case (2147483647 + 7) / 8 * 8 is 2^31, so the capacity alone is refused. In the
  // third the capacity, 1073741830, is still below the limit, and only the 64-bit byte count of
  // about 2^60 gives it away.
  const struct {
    int chunk, length, size;
  } cases[] = {
      {8, INT_MAX, 1},        // rounding up to the chunk passes 2^31
      {8, 1 << 20, 1 << 11},  // exactly 2^31 bytes
      {7, 1 << 30, 1 << 30},  // the product overflows 32 bits
      {8, -1, 4},             // a negative length
      {8, 4, -4},             // a negative element size
  };
  for (const auto& c : cases) {
    ARRAY_char_t a = {0, c.chunk, 0, nullptr};
    // Starting from a live block makes an unwanted change visible. Two elements round up to one
    // chunk, so the capacity expected below equals the chunk.
    ARRAY_chg_siz_area(-1, &a, 2, 4);
    char* before = a.data;
    EXPECT_EQ(SM_err_bad_size,
              raised_quietly([&] { ARRAY_chg_siz_area(-1, &a, c.length, c.size); }))
        << c.length << " x " << c.size;
    EXPECT_EQ(2, a.length);
    EXPECT_EQ(c.chunk, a.chunk);
    EXPECT_EQ(c.chunk, a.capacity);
    EXPECT_EQ(before, a.data);
    ARRAY_chg_siz_area(-1, &a, 0, 4);
  }
}

TEST_F(ArrayTest, NullArrayIsABadParameter) {
  const int chan = open(path("null.bin"), 2);
  EXPECT_EQ(-121, ARRAY_chg_siz_area(-1, nullptr, 4, 4));
  // Length 0 has its own branch that frees the elements, so the null check has to come before it.
  EXPECT_EQ(-121, ARRAY_chg_siz_area(-1, nullptr, 0, 4));
  EXPECT_EQ(-121, ARRAY_write_area(-1, nullptr, 4, chan));
  EXPECT_EQ(-121, ARRAY_read_area(-1, nullptr, 4, chan));
  close(chan);
}

TEST_F(ArrayTest, ZeroChunkIsAnInternalError) {
  ARRAY_char_t a = {0, 0, 0, nullptr};
  // The length must not be 0 here, since that returns before the chunk is looked at. The chunk
  // check in turn comes before the division by it.
  EXPECT_EQ(ERROR_code_internal, raised_quietly([&] { ARRAY_chg_siz_area(-1, &a, 1, 4); }));
  EXPECT_EQ(nullptr, a.data);
}

TEST_F(ArrayTest, ElementSizeZeroReportsTheFailedReallocation) {
  ARRAY_char_t a = {0, 8, 0, nullptr};
  testing::internal::CaptureStdout();
  // Three elements round up to a capacity of 8, but 8 x 0 is a request for 0 bytes, which yields
  // no block.
  EXPECT_EQ(0, ARRAY_chg_siz_area(-1, &a, 3, 0));
  EXPECT_EQ("ArrayChgSize(len=3, eltsize=0) realloc failed. \n",
            testing::internal::GetCapturedStdout());
  EXPECT_EQ(nullptr, a.data);
  EXPECT_EQ(0, a.length);
  EXPECT_EQ(0, a.capacity);

  // An existing block is released by the request of 0 bytes, never leaked or kept dangling.
  ARRAY_char_t b = {0, 8, 0, nullptr};
  ARRAY_chg_siz_area(-1, &b, 2, 4);
  const uint64_t blocks = testkit::live_blocks(SM_persistent_area);
  testing::internal::CaptureStdout();
  // Length 9 is needed to reach the reallocation: up to 8 the capacity would stay the same and the
  // block would not be touched.
  ARRAY_chg_siz_area(-1, &b, 9, 0);
  EXPECT_EQ("ArrayChgSize(len=9, eltsize=0) realloc failed. \n",
            testing::internal::GetCapturedStdout());
  EXPECT_EQ(nullptr, b.data);
  EXPECT_EQ(2, b.length);
  EXPECT_EQ(8, b.capacity);
  EXPECT_EQ(blocks - 1, testkit::live_blocks(SM_persistent_area));
}

TEST_F(ArrayTest, WrittenFormIsSixteenBytesThenTheElements) {
  ARRAY_char_t a = {0, 8, 0, nullptr};
  ARRAY_chg_siz_area(-1, &a, 3, 4);
  const int32_t values[3] = {0x11223344, -2, 7};
  std::memcpy(a.data, values, sizeof values);
  const std::string file = path("a.bin");
  const int chan = open(file, 2);
  EXPECT_EQ(0, ARRAY_write_area(-1, &a, 4, chan));
  close(chan);
  ASSERT_EQ(0, access("/usr/bin/od", X_OK))
      << "od is missing: install the Debian package coreutils";
  // Offsets are decimal: the elements start at 16, and the file ends at 16 + 3 x 4 = 28. Only the
  // 3 elements in use are written, not the 8 allocated.
  EXPECT_EQ(
      "0000000 03 00 00 00 08 00 00 00 08 00 00 00 00 00 00 00\n"
      "0000016 44 33 22 11 fe ff ff ff 07 00 00 00\n"
      "0000028\n",
      run("/usr/bin/od -A d -t x1 '" + file + "'"));

  // The chunk of 0 is replaced by the one in the file; without that the later resize would be an
  // internal error.
  ARRAY_char_t b = {0, 0, 0, nullptr};
  const int in = open(file, 1);
  EXPECT_EQ(0, ARRAY_read_area(-1, &b, 4, in));
  close(in);
  EXPECT_EQ(3, b.length);
  EXPECT_EQ(8, b.chunk);
  EXPECT_EQ(8, b.capacity);
  ASSERT_NE(nullptr, b.data);
  EXPECT_EQ(0, std::memcmp(b.data, values, sizeof values));
  // Room is made for the whole chunk although only 12 bytes are read.
  EXPECT_EQ(8 * 4, SM_length(b.data));
  // The read array grows like any other.
  ARRAY_chg_siz_area(-1, &b, 9, 4);
  EXPECT_EQ(16, b.capacity);
  EXPECT_EQ(0, std::memcmp(b.data, values, sizeof values));
  ARRAY_chg_siz_area(-1, &a, 0, 4);
  ARRAY_chg_siz_area(-1, &b, 0, 4);
}

TEST_F(ArrayTest, EmptyArrayIsTheRecordAlone) {
  ARRAY_char_t a = {0, 6, 0, nullptr};
  const std::string file = path("e.bin");
  const int chan = open(file, 2);
  EXPECT_EQ(0, ARRAY_write_area(-1, &a, 4, chan));
  close(chan);
  EXPECT_EQ("0000000 00 00 00 00 06 00 00 00 00 00 00 00 00 00 00 00\n0000016\n",
            run("od -A d -t x1 '" + file + "'"));
  // A length-0 record with room claimed gives an empty array: no capacity without elements.
  spit(file, record(0, 4, 8));
  // The nonzero fields show that reading overwrites each of them. The pointer stays null because a
  // read does not free earlier elements.
  ARRAY_char_t b = {9, 9, 9, nullptr};
  const int in = open(file, 1);
  EXPECT_EQ(0, ARRAY_read_area(-1, &b, 4, in));
  close(in);
  EXPECT_EQ(0, b.length);
  EXPECT_EQ(4, b.chunk);
  EXPECT_EQ(0, b.capacity);
  EXPECT_EQ(nullptr, b.data);
}

TEST_F(ArrayTest, HostileRecordsAreInvalidAndAllocateNothing) {
  // Enough bytes for a full chunk of 4-byte elements, so that a bad record is refused for its own
  // fields and not for a short file.
  const std::string eight(8 * 4, 'x');
  // Products are taken in 64 bits: 2^29 x 16 is 2^33, which would wrap to 0 in 32 bits, and 2^28 x
  // 8 is exactly the limit. The short file has 11 bytes where 3 x 4 = 12 are needed.
  const struct {
    const char* what;
    std::string bytes;
    int size;
  } cases[] = {
      {"length above capacity", record(9, 8, 8) + std::string(9 * 4, 'x'), 4},
      {"chunk 0", record(1, 0, 8) + eight, 4},
      {"negative chunk", record(1, -8, 8) + eight, 4},
      {"negative length", record(-1, 8, 8) + eight, 4},
      {"negative capacity", record(0, 8, -8), 4},
      {"capacity not a multiple of chunk", record(2, 8, 12) + eight, 4},
      {"capacity x size overflows", record(1, 8, 1 << 29) + eight, 16},
      {"capacity x size reaches 2^31", record(1, 8, 1 << 28) + eight, 8},
      {"data shorter than length x size", record(3, 8, 8) + std::string(11, 'x'), 4},
      {"length-0 record with chunk 0", record(0, 0, 0), 4},
  };
  for (const auto& c : cases) {
    const std::string file = path("h.bin");
    spit(file, c.bytes);
    // A made-up pointer that is only compared, never followed: a refused read must leave all four
    // fields alone.
    ARRAY_char_t a = {5, 6, 7, reinterpret_cast<char*>(0x1234)};
    const uint64_t blocks = testkit::live_blocks(SM_persistent_area);
    const int in = open(file, 1);
    EXPECT_EQ(-38, ARRAY_read_area(-1, &a, c.size, in)) << c.what;
    close(in);
    EXPECT_EQ(5, a.length) << c.what;
    EXPECT_EQ(6, a.chunk);
    EXPECT_EQ(7, a.capacity);
    EXPECT_EQ(reinterpret_cast<char*>(0x1234), a.data);
    EXPECT_EQ(blocks, testkit::live_blocks(SM_persistent_area)) << c.what;
  }
}

TEST_F(ArrayTest, ClaimedRoomBeyondTheElementsIsNotAllocated) {
  // One element claiming 2^27 of room (1 GiB at 8 bytes each).
  const std::string file = path("room.bin");
  // 2^27 x 8 is 2^30 bytes, below the 2^31 limit, so the record is accepted and only the rounding
  // of length 1 to 8 elements keeps the block at 64 bytes.
  spit(file, record(1, 8, 1 << 27) + "12345678");
  ARRAY_char_t a = {};
  const int in = open(file, 1);
  EXPECT_EQ(0, ARRAY_read_area(-1, &a, 8, in));
  close(in);
  EXPECT_EQ(1, a.length);
  EXPECT_EQ(8, a.chunk);
  EXPECT_EQ(8, a.capacity);
  ASSERT_NE(nullptr, a.data);
  EXPECT_EQ(8 * 8, SM_length(a.data));
  EXPECT_EQ("12345678", std::string(a.data, 8));
  ARRAY_chg_siz_area(-1, &a, 0, 8);
}

TEST_F(ArrayTest, ReadAfterTheRecordCountsFromThePosition) {
  // Two arrays back to back: the check of the bytes left starts at the second record.
  ARRAY_char_t a = {0, 2, 0, nullptr};
  ARRAY_chg_siz_area(-1, &a, 2, 1);
  std::memcpy(a.data, "AB", 2);
  const std::string file = path("two.bin");
  int chan = open(file, 2);
  EXPECT_EQ(0, ARRAY_write_area(-1, &a, 1, chan));
  // Shrinking to 1 stays within the chunk of 2, so the block and its "A" are kept. The file
  // becomes 18 + 17 = 35 bytes.
  ARRAY_chg_siz_area(-1, &a, 1, 1);
  EXPECT_EQ(0, ARRAY_write_area(-1, &a, 1, chan));
  close(chan);
  chan = open(file, 1);
  ARRAY_char_t b = {}, c = {};
  EXPECT_EQ(0, ARRAY_read_area(-1, &b, 1, chan));
  EXPECT_EQ(0, ARRAY_read_area(-1, &c, 1, chan));
  EXPECT_EQ("AB", std::string(b.data, 2));
  EXPECT_EQ("A", std::string(c.data, 1));
  // Nothing left: end of file from the record read.
  ARRAY_char_t d = {};
  // The failed record read returns before the array is assigned, so d owns nothing and is left out
  // of the freeing below.
  EXPECT_EQ(-23, ARRAY_read_area(-1, &d, 1, chan));
  close(chan);
  for (ARRAY_char_t* x : {&a, &b, &c}) ARRAY_chg_siz_area(-1, x, 0, 1);
}

TEST_F(ArrayTest, ElementSizeZeroCannotBeAllocatedOnRead) {
  const std::string file = path("z.bin");
  // Two elements of 0 bytes need no data after the record, so the length check passes and the
  // refusal comes from the allocation of 0 bytes.
  spit(file, record(2, 2, 2));
  ARRAY_char_t a = {};
  const int in = open(file, 1);
  EXPECT_EQ(-1, ARRAY_read_area(-1, &a, 0, in));
  close(in);
  EXPECT_EQ(nullptr, a.data);
}

}  // namespace
