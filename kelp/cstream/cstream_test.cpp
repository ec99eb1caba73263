/*
 * Tests the stream record and the memory buffer through the public calls, looking into the private
 * structs where block counts or stream state matter. Most tests use a fixture that owns one buffer
 * and the streams opened on it; two others build bare records to check callback dispatch and
 * close. The cases centre on block boundaries, refused operations that must change nothing,
 * streams sharing a buffer, and destruction. A final randomized run compares two streams with a
 * string model.
 */
#include "kelp/cstream/cstream.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kelp/cstream/cstream_private.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

namespace {

// Gives each test a new empty buffer and closes the streams it opened. A test that closes streams
// itself must clear the streams vector first, and one whose buffer was destroyed by the last close
// must set buffer to null, or TearDown would free them twice.
class Cstream : public ::testing::Test {
 protected:
  void SetUp() override {
    MACH_init_module();
    SM_init_module();
    ASSERT_EQ(CSTREAM_create_memory_buffer(&buffer), 0);
  }
  void TearDown() override {
    if (buffer != nullptr) {
      // Streams go first, because destroying the buffer is refused while any is open.
      for (CSTREAM_s* s : streams) CSTREAM_close(s);
      EXPECT_EQ(CSTREAM_destroy_memory_buffer(buffer), 0);
    }
  }
  CSTREAM_s* open() {
    CSTREAM_s* s = nullptr;
    EXPECT_EQ(CSTREAM_create_memory_stream(buffer, &s), 0);
    streams.push_back(s);
    return s;
  }
  // On success also checks that the reported count equals the text's size, so callers need only
  // compare the status.
  static int write(CSTREAM_s* s, const std::string& text) {
    int n = -1;
    int status = CSTREAM_write(s, static_cast<int>(text.size()), text.data(), &n);
    if (status == 0) {
      EXPECT_EQ(n, static_cast<int>(text.size()));
    }
    return status;
  }
  static std::string read(CSTREAM_s* s, int n, int* status) {
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    int got = -1;
    *status = CSTREAM_read(s, n, out.data(), &got);
    // Relies on CSTREAM_read setting the count to 0 before anything can fail; a count left at -1
    // would become a huge size here.
    out.resize(static_cast<size_t>(got));
    return out;
  }
  // Folds both results into one int: the new position on success, the negated status on failure.
  // Positions are not negative, so the two cannot be confused.
  static int seek(CSTREAM_s* s, int offset, int whence) {
    int position = -1;
    int status = CSTREAM_seek(s, offset, whence, &position);
    return status == 0 ? position : -status;
  }
  static int length(CSTREAM_s* s) {
    int n = -1;
    EXPECT_EQ(CSTREAM_control(s, CSTREAM_control_ask_length, 0, &n), 0);
    return n;
  }
  // Walks the links and counts real blocks, independently of the buffer's length.
  static int blocks(const CSTREAM_memory_buffer_s* b) {
    int count = 0;
    for (auto* block = b->first_block; block != nullptr; block = block->next) ++count;
    return count;
  }

  CSTREAM_memory_buffer_s* buffer = nullptr;
  std::vector<CSTREAM_s*> streams;
};

TEST_F(Cstream, BlockIsPointerLinkPlusDataBytes) {
  EXPECT_EQ(CSTREAM__block_size(), sizeof(void*) + 8188u);  // 8196 with 8-byte pointers
  CSTREAM_s* s = open();
  ASSERT_EQ(write(s, "x"), 0);
  // Checks a block that a write really allocated, not just the computed size.
  EXPECT_EQ(SM_length(buffer->first_block), static_cast<int>(sizeof(void*) + 8188));
}

TEST_F(Cstream, ReadOnNewEmptyBufferIsEndOfData) {
  CSTREAM_s* s = open();
  int status = 0;
  EXPECT_EQ(read(s, 10, &status), "");
  EXPECT_EQ(status, 1020023);
  // Asking for 0 bytes is end of data as well, not an empty success.
  EXPECT_EQ(read(s, 0, &status), "");
  EXPECT_EQ(status, 1020023);
}

TEST_F(Cstream, BlockBoundaries) {
  CSTREAM_s* s = open();
  ASSERT_EQ(write(s, std::string(8188, 'a')), 0);
  // A block filled exactly must not bring a second, empty one; the next byte does.
  EXPECT_EQ(blocks(buffer), 1);
  EXPECT_EQ(length(s), 8188);
  ASSERT_EQ(write(s, "b"), 0);
  EXPECT_EQ(blocks(buffer), 2);
  EXPECT_EQ(length(s), 8189);
}

TEST_F(Cstream, SeekToEndOfFullBlockThenWriteAppendsBlock) {
  CSTREAM_s* s = open();
  ASSERT_EQ(write(s, std::string(8188, 'a')), 0);
  EXPECT_EQ(seek(s, 0, 0), 0);
  // Position 8188 resolves to the first block with byte 8188, as no second block exists yet. The
  // write that follows has to append one.
  EXPECT_EQ(seek(s, 0, 2), 8188);
  ASSERT_EQ(write(s, "xyz"), 0);
  EXPECT_EQ(blocks(buffer), 2);
  EXPECT_EQ(seek(s, 8187, 0), 8187);
  int status = 0;
  // Starts on the last byte of the first block and crosses the link: one 'a', then the three bytes
  // of the second block.
  EXPECT_EQ(read(s, 10, &status), "axyz");
  EXPECT_EQ(status, 0);
}

TEST_F(Cstream, ShortReadThenEndOfData) {
  CSTREAM_s* s = open();
  ASSERT_EQ(write(s, "0123456789"), 0);
  EXPECT_EQ(seek(s, 0, 0), 0);
  int status = -1;
  EXPECT_EQ(read(s, 100, &status), "0123456789");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read(s, 100, &status), "");
  EXPECT_EQ(status, 1020023);
}

// The cases run in order on one stream, so relative offsets depend on earlier rows: 4 from the
// start, then 3 more gives 7, then -8 would give -1 and is refused. The INT_MAX and INT_MIN rows
// check that the sum does not wrap into range.
TEST_F(Cstream, SeekTargets) {
  CSTREAM_s* s = open();
  ASSERT_EQ(write(s, "0123456789"), 0);
  struct Case {
    int offset, whence, expected;  // expected: position, or -status
  } cases[] = {
      {0, 2, 10},
      {1, 2, -10007},
      {0, 3, -10007},
      {-1, 0, -10007},
      {11, 0, -10007},
      {4, 0, 4},
      {3, 1, 7},
      {-8, 1, -10007},
      {INT_MAX, 1, -10007},
      {INT_MIN, 1, -10007},
      {-10, 2, 0},
      {INT_MIN, 2, -10007},
  };
  for (const Case& c : cases) {
    // A seek by 0 from the current position serves as a query for it.
    int before = seek(s, 0, 1);
    EXPECT_EQ(seek(s, c.offset, c.whence), c.expected) << c.offset << " " << c.whence;
    if (c.expected < 0) {
      EXPECT_EQ(seek(s, 0, 1), before) << "a refused seek moved the stream";
    }
  }
}

TEST_F(Cstream, OverwriteInsideAndPastEnd) {
  CSTREAM_s* s = open();
  ASSERT_EQ(write(s, "0123456789"), 0);
  ASSERT_EQ(seek(s, 2, 0), 2);
  // Ends at 7, inside the existing 10 bytes, so the length must stay 10. The 12 bytes written from
  // 2 below end at 14 and extend it.
  ASSERT_EQ(write(s, "abcde"), 0);
  EXPECT_EQ(length(s), 10);
  ASSERT_EQ(seek(s, 2, 0), 2);
  ASSERT_EQ(write(s, "ABCDEFGHIJKL"), 0);
  EXPECT_EQ(length(s), 14);
  ASSERT_EQ(seek(s, 0, 0), 0);
  int status = 0;
  EXPECT_EQ(read(s, 20, &status), "01ABCDEFGHIJKL");
}

TEST_F(Cstream, NonPositiveWriteSucceedsWithCount) {
  CSTREAM_s* s = open();
  int n = 99;
  EXPECT_EQ(CSTREAM_write(s, 0, "", &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(CSTREAM_write(s, -3, "", &n), 0);
  // The count echoes the request, negative value included, and no block is allocated for it.
  EXPECT_EQ(n, -3);
  EXPECT_EQ(buffer->first_block, nullptr);
}

TEST_F(Cstream, NullBufferIsABadParameterBothWays) {
  CSTREAM_s* s = open();
  ASSERT_EQ(write(s, "abc"), 0);
  ASSERT_EQ(seek(s, 0, 0), 0);
  int n = 99;
  EXPECT_EQ(CSTREAM_read(s, 2, nullptr, &n), CSTREAM_err_bad_parameter);
  // The 99 is replaced by 0 even though the call is refused.
  EXPECT_EQ(n, 0);
  EXPECT_EQ(CSTREAM_write(s, 2, nullptr, &n), CSTREAM_err_bad_parameter);
  int status = 0;
  EXPECT_EQ(read(s, 3, &status), "abc") << "the refused calls moved nothing";
}

TEST_F(Cstream, TwoStreamsShareData) {
  CSTREAM_s* first = open();
  CSTREAM_s* second = open();
  ASSERT_EQ(write(first, "hello"), 0);
  int status = 0;
  // The second stream was opened on an empty buffer, so it must seek before it can see the data.
  ASSERT_EQ(seek(second, 0, 0), 0);
  EXPECT_EQ(read(second, 5, &status), "hello");
  EXPECT_EQ(status, 0);
}

// A stream opened while the buffer was empty has no block of its own: it reads end-of-data,
// whatever another stream wrote since, until a seek places it in the chain.
TEST_F(Cstream, StreamOpenedOnEmptyBufferReadsEndOfDataUntilItSeeks) {
  CSTREAM_s* early = open();
  CSTREAM_s* writer = open();
  ASSERT_EQ(write(writer, "abcdef"), 0);
  int status = 0;
  EXPECT_EQ(read(early, 3, &status), "");
  EXPECT_EQ(status, CSTREAM_err_end_of_data);
  ASSERT_EQ(seek(early, 0, 0), 0);
  EXPECT_EQ(read(early, 3, &status), "abc");
  EXPECT_EQ(status, 0);
}

TEST_F(Cstream, StreamOpenedOnEmptyBufferWritesAtItsOwnPosition) {
  CSTREAM_s* early = open();
  CSTREAM_s* writer = open();
  ASSERT_EQ(write(writer, "abcdef"), 0);
  // The stream has no block yet, so the write first resolves its position 0 in the chain the other
  // stream built. It overwrites "ab", and the length stays 6.
  ASSERT_EQ(write(early, "XY"), 0);
  EXPECT_EQ(length(writer), 6);
  ASSERT_EQ(seek(writer, 0, 0), 0);
  int status = 0;
  EXPECT_EQ(read(writer, 10, &status), "XYcdef");
}

TEST_F(Cstream, DestroyRefusedWhileStreamOpen) {
  CSTREAM_s* s = open();
  ASSERT_EQ(write(s, "keep"), 0);
  EXPECT_EQ(CSTREAM_destroy_memory_buffer(buffer), 10006);
  EXPECT_EQ(length(s), 4);  // nothing was freed
  // Keeps TearDown from closing the stream again. The buffer is left set, because closing does not
  // destroy it without the flag and TearDown still has to.
  streams.clear();
  EXPECT_EQ(CSTREAM_close(s), 0);
  EXPECT_EQ(buffer->open_streams, 0);
}

TEST_F(Cstream, DestroyOnLastClose) {
  CSTREAM_s* first = open();
  CSTREAM_s* second = open();
  ASSERT_EQ(write(first, "data"), 0);
  // The flag belongs to the buffer, not to the stream it was set through, so the close of the
  // second stream acts on it.
  ASSERT_EQ(CSTREAM_control(first, CSTREAM_control_destroy_on_last_close, 1, nullptr), 0);
  streams.clear();
  EXPECT_EQ(CSTREAM_close(first), 0);
  EXPECT_EQ(buffer->open_streams, 1);  // still there
  EXPECT_EQ(length(second), 4);
  EXPECT_EQ(CSTREAM_close(second), 0);  // frees the buffer; the sanitizer sees any leak
  buffer = nullptr;
}

TEST_F(Cstream, ControlOperations) {
  CSTREAM_s* s = open();
  ASSERT_EQ(write(s, "abc"), 0);
  EXPECT_EQ(length(s), 3);
  EXPECT_EQ(CSTREAM_control(s, 3, 0, nullptr), 10005);
  EXPECT_EQ(CSTREAM_control(s, CSTREAM_control_ask_length, 0, nullptr), 1020121);
  EXPECT_EQ(CSTREAM_control(s, CSTREAM_control_destroy_on_last_close, 7, nullptr), 0);
  EXPECT_TRUE(buffer->destroy_on_last_close);
  EXPECT_EQ(CSTREAM_control(s, CSTREAM_control_destroy_on_last_close, 0, nullptr), 0);
  EXPECT_FALSE(buffer->destroy_on_last_close);
}

int closes = 0;
// Returns a nonzero status, distinct from the 0 that CSTREAM_close gives when there is no
// callback.
int count_close(void*) {
  ++closes;
  return 42;
}

// A record may be created without callbacks; each operation then fails with its own code, and read
// and write still clear the count.
TEST(CstreamRecord, MissingCallbacks) {
  MACH_init_module();
  SM_init_module();
  CSTREAM_s* s = nullptr;
  ASSERT_EQ(CSTREAM_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &s), 0);
  char byte = 0;
  int n = 5;
  EXPECT_EQ(CSTREAM_read(s, 1, &byte, &n), 10001);
  EXPECT_EQ(n, 0);
  n = 5;
  EXPECT_EQ(CSTREAM_write(s, 1, &byte, &n), 10002);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(CSTREAM_seek(s, 0, 0, &n), 10003);
  EXPECT_EQ(CSTREAM_control(s, 2, 0, &n), 10004);
  // No close callback: the record is freed and the close succeeds.
  EXPECT_EQ(CSTREAM_close(s), 0);
  EXPECT_EQ(CSTREAM_close(nullptr), 1020121);
}

TEST(CstreamRecord, CloseReturnsCallbackStatus) {
  MACH_init_module();
  SM_init_module();
  CSTREAM_s* s = nullptr;
  ASSERT_EQ(CSTREAM_create(nullptr, nullptr, count_close, nullptr, nullptr, nullptr, &s), 0);
  EXPECT_EQ(CSTREAM_close(s), 42);
  EXPECT_EQ(closes, 1);
}

// A write that would carry the position past INT_MAX is refused and changes nothing. The
// buffer is made to look that long; the refusal comes before any block is touched.
TEST_F(Cstream, WritePastIntMaxRefused) {
  CSTREAM_s* s = open();
  ASSERT_EQ(write(s, "abc"), 0);
  auto* state = static_cast<CSTREAM__memory_stream_s*>(s->data);
  // The state is faked by changing position alone; block and byte still point into the real block,
  // so the allowed 2-byte write lands there. The saved copy and the true length are put back
  // before the teardown.
  const auto saved = *state;
  buffer->length = INT_MAX - 2;
  state->position = INT_MAX - 2;
  int n = -1;
  EXPECT_EQ(CSTREAM_write(s, 3, "xyz", &n), 1020143);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(buffer->length, INT_MAX - 2);
  EXPECT_EQ(state->position, INT_MAX - 2);
  EXPECT_EQ(CSTREAM_write(s, 2, "xy", &n), 0) << "up to INT_MAX is still allowed";
  EXPECT_EQ(buffer->length, INT_MAX);
  *state = saved;
  buffer->length = 3;
  EXPECT_EQ(blocks(buffer), 1);
}

// Random writes, seeks and reads through two streams against a std::string model.
TEST_F(Cstream, ModelRun) {
  CSTREAM_s* s[2] = {open(), open()};
  std::string model;
  int pos[2] = {0, 0};
  std::mt19937 rng(20240611);
  // Sizes around 8188 make operations end just before, on and just after block boundaries, while
  // the others shift the alignment.
  const int sizes[] = {1, 8187, 8188, 8189, 17, 3000};
  while (model.size() < 1000000) {
    const int which = static_cast<int>(rng() % 2);
    const int op = static_cast<int>(rng() % 3);
    const int size = sizes[rng() % 6];
    if (op == 0) {
      std::string data(static_cast<size_t>(size), '\0');
      for (char& c : data) c = static_cast<char>(rng());
      ASSERT_EQ(write(s[which], data), 0);
      // The model grows only when the write passes its end, as the buffer's length does; replace
      // then overwrites in place.
      if (model.size() < static_cast<size_t>(pos[which] + size))
        model.resize(static_cast<size_t>(pos[which] + size));
      model.replace(static_cast<size_t>(pos[which]), data.size(), data);
      pos[which] += size;
    } else if (op == 1) {
      // The + 1 makes the end itself a possible target, and keeps the modulus above zero while the
      // model is empty.
      const int target = static_cast<int>(rng() % (model.size() + 1));
      ASSERT_EQ(seek(s[which], target, 0), target);
      pos[which] = target;
    } else {
      int status = 0;
      std::string got = read(s[which], size, &status);
      // At the end of the model substr gives an empty string, which stands for the end-of-data
      // status expected below.
      std::string want = model.substr(static_cast<size_t>(pos[which]), static_cast<size_t>(size));
      ASSERT_EQ(status, want.empty() ? 1020023 : 0);
      ASSERT_EQ(got, want);
      pos[which] += static_cast<int>(want.size());
    }
    ASSERT_EQ(buffer->length, static_cast<int>(model.size()));
  }
  // Rounds up to whole blocks: 8188 bytes need 1 and 8189 need 2, so a spare block at the end
  // would show.
  EXPECT_EQ(blocks(buffer), static_cast<int>((model.size() + 8187) / 8188));
  ASSERT_EQ(seek(s[0], 0, 0), 0);
  std::string all;
  int status = 0;
  while (true) {
    // One byte more than a block, so each full read crosses a link and the next starts one byte
    // further into its block.
    std::string part = read(s[0], 8189, &status);
    if (status != 0) break;
    all += part;
  }
  EXPECT_EQ(all, model);
  ASSERT_EQ(CSTREAM_control(s[1], CSTREAM_control_destroy_on_last_close, 1, nullptr), 0);
  streams.clear();
  EXPECT_EQ(CSTREAM_close(s[0]), 0);
  EXPECT_EQ(CSTREAM_close(s[1]), 0);
  buffer = nullptr;
}

}  // namespace
