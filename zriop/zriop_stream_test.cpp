// Byte streams, the stdio-file stream and memory buffers through the interface.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kelp/sm/sm.h"
#include "testkit/files.h"
#include "testkit/kelp_test.h"
#include "zriop/zriop.h"
#include "zriop/zriop_private.h"
#include "zriop/zriop_test_support.h"

namespace {

// The module is initialised after the base fixture is set up. As the check is an ASSERT, a failed
// initialisation skips the test body.
class ZriopStream : public zriop_test::InterfaceTest {
 protected:
  void SetUp() override {
    InterfaceTest::SetUp();
    ASSERT_EQ(0, ZRIOP_init_module());
  }
};

// A stream with no callbacks at all can be created and closed; what is missing shows only when it
// is used. Size reports a missing control and get line a missing read, because those are the
// callbacks they go through. The line is still terminated, hence the empty string.
TEST_F(ZriopStream, MissingCallbacksGiveTheInterfaceCodes) {
  CSTREAM_s* stream = nullptr;
  ASSERT_EQ(0, ZRIOP_stream_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &stream));
  char buffer[4];
  int n = -1;
  EXPECT_EQ(ZRIOP_err_no_read, ZRIOP_stream_read(stream, 4, buffer, &n));
  EXPECT_EQ(ZRIOP_err_no_write, ZRIOP_stream_write(stream, 4, "abcd", &n));
  EXPECT_EQ(ZRIOP_err_no_seek, ZRIOP_stream_seek(stream, 0, 0, &n));
  EXPECT_EQ(ZRIOP_err_no_control, ZRIOP_stream_control(stream, 2, 0, &n));
  EXPECT_EQ(ZRIOP_err_no_control, ZRIOP_stream_size(stream, &n));
  EXPECT_EQ(ZRIOP_err_no_read, ZRIOP_stream_get_line(stream, 4, buffer));
  EXPECT_STREQ("", buffer);
  EXPECT_EQ(0, ZRIOP_stream_close(stream));
}

// Null arguments give 400013 and leave every output as it was.
TEST_F(ZriopStream, NullArgumentsChangeNothing) {
  CSTREAM_s* stream = memory_stream("abc");
  CSTREAM_memory_buffer_s* buffer = nullptr;
  ASSERT_EQ(0, ZRIOP_create_memory_buffer(&buffer));
  // An address that is never followed. It only has to be recognisable, so that a call which wrote
  // its output despite failing is noticed below. The value of text serves the same purpose.
  auto* const marker = reinterpret_cast<CSTREAM_s*>(0x1234);
  CSTREAM_s* out = marker;
  int n = 77;
  char byte = 'q';
  char* text = reinterpret_cast<char*>(0x5678);
  // The calls run in order while this table is being filled, all on the same outputs. The loop
  // below only compares the statuses, and the checks after it cover the effects of the whole set.
  const struct {
    const char* name;
    int status;
  } calls[] = {
      {"create",
       ZRIOP_stream_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)},
      {"close", ZRIOP_stream_close(nullptr)},
      {"read stream", ZRIOP_stream_read(nullptr, 1, &byte, &n)},
      {"read count", ZRIOP_stream_read(stream, 1, &byte, nullptr)},
      {"read buffer", ZRIOP_stream_read(stream, 1, nullptr, &n)},
      {"read negative", ZRIOP_stream_read(stream, -1, &byte, &n)},
      {"write stream", ZRIOP_stream_write(nullptr, 1, "x", &n)},
      {"write count", ZRIOP_stream_write(stream, 1, "x", nullptr)},
      {"write buffer", ZRIOP_stream_write(stream, 1, nullptr, &n)},
      {"write negative", ZRIOP_stream_write(stream, -1, "x", &n)},
      {"seek stream", ZRIOP_stream_seek(nullptr, 0, 0, &n)},
      {"seek position", ZRIOP_stream_seek(stream, 1, 0, nullptr)},
      {"control", ZRIOP_stream_control(nullptr, 2, 0, &n)},
      {"size stream", ZRIOP_stream_size(nullptr, &n)},
      {"size out", ZRIOP_stream_size(stream, nullptr)},
      {"get line stream", ZRIOP_stream_get_line(nullptr, 4, &byte)},
      {"get line out", ZRIOP_stream_get_line(stream, 4, nullptr)},
      {"fopen name", ZRIOP_fopen(nullptr, "r", &out)},
      {"fopen mode", ZRIOP_fopen("/dev/null", nullptr, &out)},
      {"fopen out", ZRIOP_fopen("/dev/null", "r", nullptr)},
      {"buffer out", ZRIOP_create_memory_buffer(nullptr)},
      {"destroy", ZRIOP_destroy_memory_buffer(nullptr)},
      {"memory stream buffer", ZRIOP_create_memory_stream(nullptr, &out)},
      {"memory stream out", ZRIOP_create_memory_stream(buffer, nullptr)},
      {"uri file", ZRIOP_local_file_to_uri(nullptr, &text)},
      {"uri out", ZRIOP_local_file_to_uri("/x", nullptr)},
      {"file uri", ZRIOP_uri_to_local_file(nullptr, &text)},
      {"file out", ZRIOP_uri_to_local_file("file:///x", nullptr)},
  };
  for (const auto& call : calls) EXPECT_EQ(ZRIOP_err_bad_argument, call.status) << call.name;
  EXPECT_EQ(marker, out);
  EXPECT_EQ(77, n);
  EXPECT_EQ('\0', byte);  // the one get line whose line was given: terminated
  EXPECT_EQ(reinterpret_cast<char*>(0x5678), text);
  // Nothing was read, written or moved.
  char rest[8];
  // Had one of the refused reads or seeks taken effect, the line would start later than the "a".
  // The text has no newline, so it is returned as a last line with status 0.
  EXPECT_EQ(0, ZRIOP_stream_get_line(stream, sizeof rest, rest));
  EXPECT_STREQ("abc", rest);
  // The refused stream creation must not have been counted on the buffer, or the destroy that
  // follows would fail.
  EXPECT_EQ(0, buffer->open_streams);
  EXPECT_EQ(0, ZRIOP_destroy_memory_buffer(buffer));
  EXPECT_EQ(0, ZRIOP_stream_close(stream));
}

// Codes that belong to the stream module come through unchanged, both from the raw functions and
// from the translated ones, while the end of the data has the interface's own code.
TEST_F(ZriopStream, MemoryBuffersGiveTheStreamModulesOwnCodes) {
  CSTREAM_memory_buffer_s* buffer = nullptr;
  ASSERT_EQ(0, ZRIOP_create_memory_buffer(&buffer));
  CSTREAM_s* stream = nullptr;
  ASSERT_EQ(0, ZRIOP_create_memory_stream(buffer, &stream));
  int n = -1;
  EXPECT_EQ(0, ZRIOP_stream_write(stream, 5, "hello", &n));
  EXPECT_EQ(5, n);
  EXPECT_EQ(CSTREAM_err_unknown_control, ZRIOP_stream_control(stream, 99, 0, nullptr));
  // The stream is still open, so the buffer must survive this call; the same destroy succeeds at
  // the end, once the stream is closed.
  EXPECT_EQ(CSTREAM_err_streams_open, ZRIOP_destroy_memory_buffer(buffer));
  int position = -1;
  // The buffer holds 5 bytes, so position 6 is past its end. The refused seek leaves position at
  // -1.
  EXPECT_EQ(CSTREAM_err_bad_seek, ZRIOP_stream_seek(stream, 6, 0, &position));
  EXPECT_EQ(-1, position);
  // Two back from the end of 5 bytes is position 3, where "lo" is left to read.
  EXPECT_EQ(0, ZRIOP_stream_seek(stream, -2, 2, &position));
  EXPECT_EQ(3, position);
  char two[2];
  EXPECT_EQ(0, ZRIOP_stream_read(stream, 2, two, &n));
  EXPECT_EQ(2, n);
  EXPECT_EQ("lo", std::string(two, 2));
  // The data is used up exactly, and the end is reported by the following read, which also sets
  // the count to 0.
  EXPECT_EQ(ZRIOP_err_end_of_stream, ZRIOP_stream_read(stream, 2, two, &n));
  EXPECT_EQ(0, n);
  int size = -1;
  EXPECT_EQ(0, ZRIOP_stream_size(stream, &size));
  EXPECT_EQ(5, size);
  EXPECT_EQ(0, ZRIOP_stream_close(stream));
  EXPECT_EQ(0, ZRIOP_destroy_memory_buffer(buffer));
}

TEST_F(ZriopStream, BufferGoesWithItsLastStreamWhenAsked) {
  // The count of live blocks is compared at the end, because the buffer is never destroyed
  // explicitly and a leak would show nowhere else.
  const uint64_t before = testkit::live_blocks(1);
  CSTREAM_memory_buffer_s* buffer = nullptr;
  ASSERT_EQ(0, ZRIOP_create_memory_buffer(&buffer));
  CSTREAM_s* first = nullptr;
  CSTREAM_s* second = nullptr;
  ASSERT_EQ(0, ZRIOP_create_memory_stream(buffer, &first));
  ASSERT_EQ(0, ZRIOP_create_memory_stream(buffer, &second));
  int n = 0;
  ASSERT_EQ(0, ZRIOP_stream_write(first, 3, "abc", &n));
  // Set through one stream, but it applies to the buffer they share: closing the first stream must
  // leave the data for the second, and closing the second must free it.
  EXPECT_EQ(0, ZRIOP_stream_control(second, CSTREAM_control_destroy_on_last_close, 1, nullptr));
  EXPECT_EQ(0, ZRIOP_stream_close(first));
  // Opened while the buffer was empty, the second stream reads the data once it has sought.
  int position = -1;
  EXPECT_EQ(0, ZRIOP_stream_seek(second, 0, 0, &position));
  char got[3];
  EXPECT_EQ(0, ZRIOP_stream_read(second, 3, got, &n));
  EXPECT_EQ("abc", std::string(got, 3));
  EXPECT_EQ(0, ZRIOP_stream_close(second));
  EXPECT_EQ(before, testkit::live_blocks(1));
}

// ---- the stdio-file stream ----

TEST_F(ZriopStream, StdioStreamReadsWritesAndHasNoSize) {
  // Writes a file, compares it on disk after the close, since stdio may hold the bytes back until
  // then, and reads it again.
  const std::string name = dir_.path("data.txt");
  CSTREAM_s* stream = nullptr;
  ASSERT_EQ(0, ZRIOP_fopen(name.c_str(), "w", &stream));
  int n = -1;
  EXPECT_EQ(0, ZRIOP_stream_write(stream, 11, "0123456789\n", &n));
  EXPECT_EQ(11, n);
  EXPECT_EQ(ZRIOP_err_no_control, ZRIOP_stream_size(stream, &n));
  EXPECT_EQ(0, ZRIOP_stream_close(stream));
  EXPECT_EQ("0123456789\n", testkit::slurp(name));

  ASSERT_EQ(0, ZRIOP_fopen(name.c_str(), "r", &stream));
  char buffer[16];
  // Asks for more than the file has: the 11 bytes come with status 0, and only the next read tells
  // of the end.
  EXPECT_EQ(0, ZRIOP_stream_read(stream, 16, buffer, &n));
  EXPECT_EQ(11, n);
  EXPECT_EQ(ZRIOP_err_end_of_stream, ZRIOP_stream_read(stream, 16, buffer, &n));
  EXPECT_EQ(0, n);
  EXPECT_EQ(0, ZRIOP_stream_close(stream));

  // A recognisable address, never followed, to show that a failed open leaves the output alone.
  stream = reinterpret_cast<CSTREAM_s*>(0x99);
  EXPECT_EQ(ZRIOP_err_cannot_open, ZRIOP_fopen(dir_.path("missing").c_str(), "r", &stream));
  EXPECT_EQ(reinterpret_cast<CSTREAM_s*>(0x99), stream);
}

// The seek moves the file: the next byte read is the one at the answered position. A failed
// seek moves nothing and leaves the position output alone.
TEST_F(ZriopStream, StdioSeekMovesByOrigin) {
  const std::string name = dir_.path("digits");
  testkit::spit(name, "0123456789");
  CSTREAM_s* stream = nullptr;
  ASSERT_EQ(0, ZRIOP_fopen(name.c_str(), "r", &stream));
  // The rows run on one stream, so each starts where the one before left it, including the byte
  // read after every seek.
  const struct {
    int offset, origin, status, position;
  } table[] = {
      {3, 0, 0, 3},                          // from the start
      {0, 3, ZRIOP_err_bad_argument, -1},    // no such origin
      {-1, -1, ZRIOP_err_bad_argument, -1},  // nor this
      {-20, 1, ZRIOP_err_bad_argument, -1},  // before the start
      {2, 1, 0, 9},                          // from 7, after the bytes read
      {0, 0, 0, 0},
      {-1, 2, 0, 9},  // from the end
  };
  // The digit expected next, equal to its position in the file. After the first row reads '3' it
  // is 4; the three refused seeks read '4', '5' and '6' and bring it to 7, so the row with offset
  // 2 from the current position lands on 9.
  int next = 0;
  for (const auto& row : table) {
    SCOPED_TRACE(testing::Message() << row.offset << " " << row.origin);
    int position = -1;
    EXPECT_EQ(row.status, ZRIOP_stream_seek(stream, row.offset, row.origin, &position));
    EXPECT_EQ(row.position, position);
    if (row.status == 0) next = row.position;
    char byte = 0;
    int n = 0;
    // The byte itself proves where the file is; the answered position alone could be right without
    // the file having moved.
    ASSERT_EQ(0, ZRIOP_stream_read(stream, 1, &byte, &n));
    EXPECT_EQ('0' + next, byte);
    ++next;
  }
  EXPECT_EQ(0, ZRIOP_stream_close(stream));
}

// A transfer the file system refuses is a failure, never a success with a short count.
TEST_F(ZriopStream, StdioFailuresAreReported) {
  CSTREAM_s* stream = nullptr;
  // Opening a directory for reading works on Linux, and the failure comes with the read. It must
  // be told apart from an end of file, which also brings no bytes.
  ASSERT_EQ(0, ZRIOP_fopen(dir_.name().c_str(), "r", &stream));  // a directory
  char buffer[8];
  int n = -1;
  EXPECT_EQ(1020029, ZRIOP_stream_read(stream, 8, buffer, &n));
  EXPECT_EQ(0, n);
  EXPECT_EQ(0, ZRIOP_stream_close(stream));

  const std::string name = dir_.path("full");
  // Runs in a child so that the limit does not touch the rest of the tests. The body answers with
  // a different number for each thing that can go wrong, and 0 when the failure was reported
  // properly.
  const int child = testkit::in_child_with_file_limit(100, [&] {
    CSTREAM_s* s = nullptr;
    if (ZRIOP_fopen(name.c_str(), "w", &s) != 0) return 1;
    const std::string data(10000, 'x');
    int written = 0;
    const int write_status = ZRIOP_stream_write(s, 10000, data.data(), &written);
    const int close_status = ZRIOP_stream_close(s);
    // Depending on buffering, the refusal may appear in the write or only in the close, so either
    // is accepted, but not success in both.
    if (write_status == 0 && close_status == 0) return 2;
    if (write_status != 0 && write_status != 1020029) return 3;
    if (close_status != 0 && close_status != 1020029) return 4;
    return 0;
  });
  EXPECT_EQ(0, child);
}

// ---- lines ----

// A host stream over fixed bytes whose read fails once the bytes are used up.
struct Failing {
  std::string bytes;
  size_t at = 0;
};
// Hands out at most what is left, then fails with an I/O code instead of reporting an end, so that
// get line can be seen to treat the two differently.
int failing_read(void* data, int count, void* buffer, int* got) {
  auto* f = static_cast<Failing*>(data);
  if (f->at >= f->bytes.size()) return 1020029;
  const int n = std::min<int>(count, static_cast<int>(f->bytes.size() - f->at));
  std::memcpy(buffer, f->bytes.data() + f->at, static_cast<size_t>(n));
  f->at += static_cast<size_t>(n);
  *got = n;
  return 0;
}

// One stream and what successive calls on it return. max is the size given to get line, terminator
// included.
struct LineCase {
  const char* name;
  std::string bytes;
  int max;
  std::vector<std::pair<int, std::string>> lines;  // status and line of each call in turn
};

TEST_F(ZriopStream, GetLine) {
  // A line of 1048576 bytes. Its case gives max as that plus 2, exactly enough for the newline and
  // the terminator.
  const std::string mega(1 << 20, 'x');
  // CR LF is shortened only when both bytes arrive in one call after at least one other byte. In
  // "cr at cut" the first call is full after "abc\r", so the carriage return stays and the newline
  // comes alone with the next call.
  const LineCase cases[] = {
      {"crlf", "ab\r\n", 80, {{0, "ab\n"}, {ZRIOP_err_end_of_stream, ""}}},
      {"crlf alone", "\r\n", 80, {{0, "\r\n"}, {ZRIOP_err_end_of_stream, ""}}},
      {"last line", "one\ntwo", 80, {{0, "one\n"}, {0, "two"}, {ZRIOP_err_end_of_stream, ""}}},
      {"empty lines", "\n\n", 80, {{0, "\n"}, {0, "\n"}, {ZRIOP_err_end_of_stream, ""}}},
      {"empty stream", "", 80, {{ZRIOP_err_end_of_stream, ""}}},
      {"max 2", "ab\n", 2, {{0, "a"}, {0, "b"}, {0, "\n"}, {ZRIOP_err_end_of_stream, ""}}},
      {"max 1", "ab\n", 1, {{ZRIOP_err_bad_argument, ""}, {ZRIOP_err_bad_argument, ""}}},
      // Cut at max - 1 bytes with a carriage return before the last byte: all bytes kept.
      {"cr before cut", "ab\rcd\n", 5, {{0, "ab\rc"}, {0, "d\n"}}},
      {"cr at cut", "abc\r\nz", 5, {{0, "abc\r"}, {0, "\n"}, {0, "z"}}},
      {"lone cr", "a\rb\n", 80, {{0, "a\rb\n"}}},
      {"one mebibyte", mega + "\nend", (1 << 20) + 2, {{0, mega + "\n"}, {0, "end"}}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    CSTREAM_s* stream = memory_stream(c.bytes);
    // One byte larger than max and filled with '#', so a write past the allowed size shows in the
    // last byte: with max 5 the buffer has 6 bytes and line[5] must stay '#'. For max 1 the
    // terminator goes to line[0] and line[1] is the one watched.
    std::vector<char> line(static_cast<size_t>(std::max(c.max, 1)) + 1, '#');
    // The calls follow one another without a seek, so the text of a line also proves that the call
    // before it took no byte too many.
    for (const auto& [status, text] : c.lines) {
      EXPECT_EQ(status, ZRIOP_stream_get_line(stream, c.max, line.data()));
      EXPECT_EQ(text, std::string(line.data()));
      EXPECT_EQ('#', line[static_cast<size_t>(std::max(c.max, 1))]);  // nothing past max
    }
    EXPECT_EQ(0, ZRIOP_stream_close(stream));
  }
}

TEST_F(ZriopStream, GetLineEdges) {
  // max 0 writes nothing at all.
  CSTREAM_s* stream = memory_stream("abc");
  char untouched = '#';
  // With no room even for a terminator the byte must stay as it was, for a negative max just as
  // for 0.
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_stream_get_line(stream, 0, &untouched));
  EXPECT_EQ('#', untouched);
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_stream_get_line(stream, -5, &untouched));
  EXPECT_EQ('#', untouched);
  EXPECT_EQ(0, ZRIOP_stream_close(stream));

  // A read that fails leaves the bytes before it, terminated, and its code.
  Failing failing{"ab"};
  // The stream reads from the local object through its data pointer, so failing must outlive it.
  // It has no close callback, and closing frees nothing of the object.
  ASSERT_EQ(
      0, ZRIOP_stream_create(failing_read, nullptr, nullptr, nullptr, nullptr, &failing, &stream));
  char line[16];
  std::memset(line, '#', sizeof line);
  // The third read fails after "a" and "b". An end of stream at this point would give status 0
  // with the same text; a real failure must not be hidden that way.
  EXPECT_EQ(1020029, ZRIOP_stream_get_line(stream, sizeof line, line));
  EXPECT_STREQ("ab", line);
  EXPECT_EQ(0, ZRIOP_stream_close(stream));
}

}  // namespace
