// What the part tests share: a started interface, part files laid out byte by byte, and the
// bytes of a partition read through the interface.
#ifndef ZRIOP_ZRIOP_PARTS_TEST_SUPPORT_H
#define ZRIOP_ZRIOP_PARTS_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "testkit/kelp_test.h"
#include "testkit/partfile/partfile.h"
#include "zriop/zriop.h"
#include "zriop/zriop_private.h"
#include "zriop/zriop_sample_part.h"
#include "zriop/zriop_test_support.h"

namespace zriop_parts_test {

namespace pf = testkit::partfile;

inline pf::PartFile sample() { return zriop_sample::sample_part(); }

class PartTest : public zriop_test::InterfaceTest {
 protected:
  void SetUp() override {
    InterfaceTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(0, ZRIOP_init_module());
  }

  std::string write(const pf::PartFile& part, const std::string& leaf = "a.prt",
                    pf::Layout* layout = nullptr) {
    const std::string p = dir_.path(leaf);
    pf::write_file(p, part.build(layout));
    return p;
  }

  ZRIOP_part_s* open(const std::string& path) {
    ZRIOP_part_s* part = nullptr;
    EXPECT_EQ(0, ZRIOP_open_part(path.c_str(), &part)) << path;
    return part;
  }

  // The channels the file interface has open, as it lists them.
  static std::string channel_users() {
    std::string users;
    CFI_print_channel_users(&users, testkit::print_to_string);
    return users;
  }
};

// Every byte of a stream, read in requests that cycle through chunks; the status that ended it
// must be the end of the stream.
inline std::string read_stream(CSTREAM_s* stream, const std::vector<int>& chunks = {4096}) {
  std::string out;
  std::vector<char> buffer(65536);
  for (size_t k = 0;; ++k) {
    const int n = chunks[k % chunks.size()];
    int got = -1;
    const int status = ZRIOP_stream_read(stream, n, buffer.data(), &got);
    if (status != 0) {
      EXPECT_EQ(ZRIOP_err_end_of_stream, status);
      EXPECT_EQ(0, got);
      break;
    }
    EXPECT_GT(got, 0);
    out.append(buffer.data(), static_cast<size_t>(got));
  }
  return out;
}

// The bytes of the partition of that id, through the interface.
inline std::string partition_bytes(ZRIOP_part_s* part, int id) {
  CSTREAM_s* stream = nullptr;
  const int status = ZRIOP__open_partition_of_id(part, id, &stream);
  EXPECT_EQ(0, status) << "partition " << id;
  if (status != 0) return {};
  const std::string bytes = read_stream(stream);
  EXPECT_EQ(0, ZRIOP_stream_close(stream));
  return bytes;
}

}  // namespace zriop_parts_test

#endif
