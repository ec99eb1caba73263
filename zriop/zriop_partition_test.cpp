// Partition byte streams: opened by type and by id, read, sought and asked for their size, and
// their bytes checked against what Python's zlib makes of the file.

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "kelp/pfedit/pfedit.h"
#include "testkit/files.h"
#include "zriop/zriop_parts_test_support.h"

namespace zriop_parts_test {
namespace {

using PartitionStream = PartTest;

// The first partition of a type is the one of the lowest index, though a later one has the
// type too; a type or id the part lacks gives 400014 and no stream.
TEST_F(PartitionStream, OpensByTypeAndById) {
  ZRIOP_part_s* part = open(write(sample()));
  ASSERT_NE(nullptr, part);
  CSTREAM_s* stream = nullptr;
  ASSERT_EQ(0, ZRIOP__open_partition(part, 6, &stream));
  EXPECT_EQ("first occurrences", read_stream(stream));
  EXPECT_EQ(0, ZRIOP_stream_close(stream));
  EXPECT_EQ("second occurrences", partition_bytes(part, 9));
  EXPECT_EQ("first occurrences", partition_bytes(part, 7));

  auto* sentinel = reinterpret_cast<CSTREAM_s*>(part);
  stream = sentinel;
  EXPECT_EQ(ZRIOP_err_no_such_body, ZRIOP__open_partition(part, 14, &stream));
  EXPECT_EQ(sentinel, stream);
  EXPECT_EQ(ZRIOP_err_no_such_body, ZRIOP__open_partition_of_id(part, 4, &stream));
  EXPECT_EQ(ZRIOP_err_no_such_body, ZRIOP__open_partition_of_id(part, -1, &stream));
  EXPECT_EQ(sentinel, stream);
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP__open_partition(nullptr, 6, &stream));
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP__open_partition_of_id(part, 7, nullptr));

  // A part that claims fewer partitions than its table holds reaches none beyond its count.
  part->n_partitions = 5;
  EXPECT_EQ(ZRIOP_err_no_such_body, ZRIOP__open_partition_of_id(part, 9, &stream));
  part->n_partitions = 0;
  EXPECT_EQ(ZRIOP_err_no_such_body, ZRIOP__open_partition(part, 1, &stream));
  part->n_partitions = 6;
  EXPECT_EQ(0, ZRIOP_close_part(part));
  EXPECT_EQ("ZR File Channels in use:\n", channel_users());
}

// An index outside the file's table opens nothing, and a stream that cannot be made leaves no
// partition open.
TEST_F(PartitionStream, NothingOpensOutsideTheTable) {
  ZRIOP_part_s* part = open(write(sample()));
  ASSERT_NE(nullptr, part);
  CSTREAM_s* kept = memory_stream("kept");
  const uint64_t blocks = testkit::live_blocks(1);
  for (int index : {6, 7, -1, 1 << 30}) {
    SCOPED_TRACE(index);
    CSTREAM_s* stream = kept;
    EXPECT_EQ(ZRIOP_err_no_such_body, ZRIOP__open_partition_index(part, index, &stream));
    EXPECT_EQ(kept, stream);
    EXPECT_EQ(blocks, testkit::live_blocks(1));
  }
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP__open_partition_index(part, 1, nullptr));
  EXPECT_EQ(blocks, testkit::live_blocks(1)) << "the partition stayed open";
  CSTREAM_s* stream = nullptr;
  ASSERT_EQ(0, ZRIOP__open_partition_index(part, 3, &stream));
  EXPECT_EQ("first occurrences", read_stream(stream));
  EXPECT_EQ(0, ZRIOP_stream_close(stream));
  EXPECT_EQ(blocks, testkit::live_blocks(1));
  EXPECT_EQ(0, ZRIOP_stream_close(kept));
  EXPECT_EQ(0, ZRIOP_close_part(part));
}

// A part file without partitions has no partition of any type.
TEST_F(PartitionStream, PartWithoutPartitionsHasNone) {
  pf::PartFile f = sample();
  f.partitions.clear();
  ZRIOP_part_s* part = open(write(f));
  ASSERT_NE(nullptr, part);
  EXPECT_EQ(0, part->n_partitions);
  CSTREAM_s* stream = nullptr;
  EXPECT_EQ(ZRIOP_err_no_such_body, ZRIOP__open_partition(part, 1, &stream));
  EXPECT_EQ(ZRIOP_err_no_such_body, ZRIOP__open_partition_of_id(part, 0, &stream));
  EXPECT_EQ(0, ZRIOP_close_part(part));
}

// Reading to the end: the last read that delivers bytes succeeds, the next says end of stream
// with a count of 0. A request for no bytes is no end, before the end or in the middle.
TEST_F(PartitionStream, ReadsToTheEnd) {
  ZRIOP_part_s* part = open(write(sample()));
  ASSERT_NE(nullptr, part);
  for (int id : {5, 6, 7}) {
    SCOPED_TRACE(id);
    CSTREAM_s* stream = nullptr;
    ASSERT_EQ(0, ZRIOP__open_partition_of_id(part, id, &stream));
    int size = -1;
    ASSERT_EQ(0, ZRIOP_stream_size(stream, &size));
    ASSERT_GT(size, 10);
    std::vector<char> buffer(static_cast<size_t>(size) + 10);
    int got = -1;
    EXPECT_EQ(0, ZRIOP_stream_read(stream, 0, buffer.data(), &got));
    EXPECT_EQ(0, got);
    EXPECT_EQ(0, ZRIOP_stream_read(stream, 3, buffer.data(), &got));
    EXPECT_EQ(3, got);
    EXPECT_EQ(0, ZRIOP_stream_read(stream, 0, buffer.data(), &got));
    EXPECT_EQ(0, got);
    EXPECT_EQ(0, ZRIOP_stream_read(stream, size, buffer.data(), &got));
    EXPECT_EQ(size - 3, got);
    got = -1;
    EXPECT_EQ(ZRIOP_err_end_of_stream, ZRIOP_stream_read(stream, 1, buffer.data(), &got));
    EXPECT_EQ(0, got);
    EXPECT_EQ(0, ZRIOP_stream_read(stream, 0, buffer.data(), &got));
    EXPECT_EQ(0, got);
    EXPECT_EQ(0, ZRIOP_stream_close(stream));
  }
  ZRIOP_close_part(part);
}

// Seeks by origin, the size, unsupported controls and the missing write.
TEST_F(PartitionStream, SeekControlAndWrite) {
  ZRIOP_part_s* part = open(write(sample()));
  ASSERT_NE(nullptr, part);
  CSTREAM_s* stream = nullptr;
  ASSERT_EQ(0, ZRIOP__open_partition(part, 13, &stream));  // stored: seeks both ways
  const std::string all = partition_bytes(part, 6);
  int position = -1;
  EXPECT_EQ(0, ZRIOP_stream_seek(stream, 100, 0, &position));
  EXPECT_EQ(100, position);
  EXPECT_EQ(0, ZRIOP_stream_seek(stream, 50, 1, &position));
  EXPECT_EQ(150, position);
  position = -1;
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_stream_seek(stream, 0, 2, &position));
  EXPECT_EQ(-1, position);
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_stream_seek(stream, 0, -1, &position));
  // Before the start, from either origin.
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_stream_seek(stream, -1, 0, &position));
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_stream_seek(stream, -151, 1, &position));
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_stream_seek(stream, INT_MIN, 1, &position));
  EXPECT_EQ(-1, position);
  EXPECT_EQ(0, ZRIOP_stream_seek(stream, 0, 1, &position));
  EXPECT_EQ(150, position) << "a refused seek moved the stream";
  char bytes[10];
  int got = 0;
  EXPECT_EQ(0, ZRIOP_stream_read(stream, 10, bytes, &got));
  EXPECT_EQ(all.substr(150, 10), std::string(bytes, 10));
  EXPECT_EQ(0, ZRIOP_stream_seek(stream, 5, 0, &position));
  EXPECT_EQ(0, ZRIOP_stream_read(stream, 10, bytes, &got));
  EXPECT_EQ(all.substr(5, 10), std::string(bytes, 10));

  int size = -1;
  EXPECT_EQ(0, ZRIOP_stream_control(stream, 2, 0, &size));
  EXPECT_EQ(static_cast<int>(all.size()), size);
  EXPECT_EQ(ZRIOP_err_control_not_supported, ZRIOP_stream_control(stream, 1, 1, &size));
  EXPECT_EQ(ZRIOP_err_control_not_supported, ZRIOP_stream_control(stream, 3, 0, &size));
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_stream_control(stream, 2, 0, nullptr));
  int written = -1;
  EXPECT_EQ(ZRIOP_err_no_write, ZRIOP_stream_write(stream, 1, "x", &written));
  EXPECT_EQ(0, ZRIOP_stream_close(stream));

  // The size of a compressed partition is what its partition stream reports.
  ASSERT_EQ(0, ZRIOP__open_partition(part, 10, &stream));
  PFEDIT_partition_stream_s* ps = PFEDIT_partition_open(part->stream, 1);
  ASSERT_NE(nullptr, ps);
  EXPECT_EQ(0, ZRIOP_stream_size(stream, &size));
  EXPECT_EQ(PFEDIT_partition_size(ps), size);
  EXPECT_EQ(static_cast<int>(std::string("BODYHDR").size() + 20000), size);
  PFEDIT_partition_close(ps);
  EXPECT_EQ(0, ZRIOP_stream_close(stream));
  ZRIOP_close_part(part);
}

// A compressed partition is sought backwards by inflating it again from its start, from either
// origin; forwards as before.
TEST_F(PartitionStream, ACompressedPartitionSeeksBackwards) {
  ZRIOP_part_s* part = open(write(sample()));
  ASSERT_NE(nullptr, part);
  const std::string all = partition_bytes(part, 5);
  ASSERT_GT(all.size(), 300u);
  CSTREAM_s* stream = nullptr;
  ASSERT_EQ(0, ZRIOP__open_partition(part, 10, &stream));
  char bytes[10];
  int got = 0;
  char skipped[200];
  ASSERT_EQ(0, ZRIOP_stream_read(stream, 200, skipped, &got));
  const struct {
    int offset, origin, want;
  } seeks[] = {{0, 0, 0}, {250, 0, 250}, {50, 0, 50}, {-30, 1, 30}, {100, 1, 140}};
  for (const auto& c : seeks) {
    SCOPED_TRACE(std::to_string(c.offset) + " from " + std::to_string(c.origin));
    int position = -1;
    ASSERT_EQ(0, ZRIOP_stream_seek(stream, c.offset, c.origin, &position));
    EXPECT_EQ(c.want, position);
    ASSERT_EQ(0, ZRIOP_stream_read(stream, 10, bytes, &got));
    EXPECT_EQ(all.substr(static_cast<size_t>(c.want), 10), std::string(bytes, 10));
  }
  EXPECT_EQ(0, ZRIOP_stream_close(stream));
  ZRIOP_close_part(part);
}

// Partition bytes as an independent reader makes them from the file: the header text without a
// final '+', then the data, inflated by Python's zlib when compressed.
TEST_F(PartitionStream, BytesMatchPythonZlib) {
  ASSERT_TRUE(testkit::have("/usr/bin/python3", "python3"));
  pf::PartFile f = sample();
  f.partitions.push_back(pf::kernel_partition(10, 20, "LEVEL9+", pf::filler_text(70000, 9), 9));
  f.partitions.push_back(pf::kernel_partition(10, 21, "STORED+", pf::filler_text(9000, 10)));
  f.partitions.push_back(pf::kernel_partition(13, 22, "S", pf::filler_text(17, 11), 1));
  pf::Layout layout;
  const std::string path = write(f, "a.prt", &layout);
  ZRIOP_part_s* part = open(path);
  ASSERT_NE(nullptr, part);
  const std::string oracle = std::string(ZR_SOURCE_DIR) + "/zriop/partition_oracle.py";
  const int ids[] = {5, 6, 8, 20, 21, 22};
  const size_t indices[] = {1, 2, 4, 6, 7, 8};
  for (size_t k = 0; k < 6; ++k) {
    SCOPED_TRACE(ids[k]);
    int status = -1;
    const std::string want = testkit::run(
        "/usr/bin/python3 " + testkit::shell_quoted(oracle) + " " + testkit::shell_quoted(path) +
            " " + std::to_string(layout.offsets[indices[k]]),
        &status);
    ASSERT_EQ(0, status) << want;
    EXPECT_EQ(want, testkit::hex(partition_bytes(part, ids[k])) + "\n");
  }
  // Read in uneven pieces, the bytes are the same.
  CSTREAM_s* stream = nullptr;
  ASSERT_EQ(0, ZRIOP__open_partition_of_id(part, 20, &stream));
  EXPECT_EQ(partition_bytes(part, 20), read_stream(stream, {1, 7, 8191, 8192, 8193, 100, 65536}));
  EXPECT_EQ(0, ZRIOP_stream_close(stream));
  ZRIOP_close_part(part);
}

}  // namespace
}  // namespace zriop_parts_test
