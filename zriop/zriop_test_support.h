// What the interface's tests share: a private temporary directory for the system log and the
// files of a test, with the environment of a plain host run, and the interface stopped after.
#ifndef ZRIOP_ZRIOP_TEST_SUPPORT_H
#define ZRIOP_ZRIOP_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "testkit/files.h"
#include "zriop/zriop.h"

namespace zriop_test {

class InterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.name().empty());
    setenv("TMPDIR", dir_.name().c_str(), 1);
    unsetenv("ZRIOP_JOURNAL");
    unsetenv("ZRIOP_DEBUG");
    unsetenv("ZRII_CHECKING_LEVEL");
  }
  void TearDown() override { ZRIOP_exit_module(); }

  // A memory stream over a new buffer that goes with the stream, holding bytes.
  static CSTREAM_s* memory_stream(const std::string& bytes) {
    CSTREAM_memory_buffer_s* buffer = nullptr;
    CSTREAM_s* stream = nullptr;
    EXPECT_EQ(0, ZRIOP_create_memory_buffer(&buffer));
    EXPECT_EQ(0, ZRIOP_create_memory_stream(buffer, &stream));
    EXPECT_EQ(0, ZRIOP_stream_control(stream, CSTREAM_control_destroy_on_last_close, 1, nullptr));
    int written = -1;
    EXPECT_EQ(0,
              ZRIOP_stream_write(stream, static_cast<int>(bytes.size()), bytes.data(), &written));
    EXPECT_EQ(static_cast<int>(bytes.size()), written);
    int position = -1;
    EXPECT_EQ(0, ZRIOP_stream_seek(stream, 0, 0, &position));
    return stream;
  }

  testkit::TempDir dir_{"zriop_test"};
};

}  // namespace zriop_test

#endif
