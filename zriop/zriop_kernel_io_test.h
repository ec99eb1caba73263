// What the tests of the kernel's file callbacks share: a started interface, memory streams
// offered to the kernel by name, and the callbacks called as the kernel calls them.
#ifndef ZRIOP_ZRIOP_KERNEL_IO_TEST_H
#define ZRIOP_ZRIOP_KERNEL_IO_TEST_H

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>

#include "zriop/zriop.h"
#include "zriop/zriop_frustrum.h"
#include "zriop/zriop_private.h"
#include "zriop/zriop_test_support.h"

namespace zriop_kernel_test {

// An open's outcome: the stream id and the fail code.
struct Opened {
  int strid;
  int ifail;
};
inline bool operator==(const Opened& a, const Opened& b) {
  return a.strid == b.strid && a.ifail == b.ifail;
}
inline std::ostream& operator<<(std::ostream& out, const Opened& o) {
  return out << "{strid " << o.strid << ", ifail " << o.ifail << "}";
}

class KernelFiles : public zriop_test::InterfaceTest {
 protected:
  void SetUp() override {
    InterfaceTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(0, ZRIOP_init_module());
  }
  void TearDown() override {
    int ifail = -1;
    FSTOP(&ifail);
    EXPECT_EQ(0, ifail);
    ZRIOP_set_kd_schema_directory(nullptr);
    InterfaceTest::TearDown();
  }

  static std::string name_of(const CSTREAM_s* stream) {
    char name[ZRIOP_STREAM_NAME_ROOM];
    ZRIOP__kernel_stream_name(stream, name);
    return name;
  }

  // A memory stream holding bytes, offered to the kernel: its name.
  static std::string source(const std::string& bytes) {
    CSTREAM_s* stream = memory_stream(bytes);
    ZRIOP__register_kernel_stream(stream);
    return name_of(stream);
  }

  // A memory buffer that the kernel may write through a stream offered by name.
  class Sink {
   public:
    Sink() {
      EXPECT_EQ(0, ZRIOP_create_memory_buffer(&buffer_));
      EXPECT_EQ(0, ZRIOP_create_memory_stream(buffer_, &stream_));
      ZRIOP__register_kernel_stream(stream_);
      name_ = name_of(stream_);
    }
    const std::string& name() const { return name_; }
    CSTREAM_s* stream() const { return stream_; }
    // What the buffer holds.
    std::string bytes() const {
      CSTREAM_s* reader = nullptr;
      EXPECT_EQ(0, ZRIOP_create_memory_stream(buffer_, &reader));
      std::string out;
      char chunk[4096];
      for (;;) {
        int got = 0;
        const int status = ZRIOP_stream_read(reader, sizeof chunk, chunk, &got);
        out.append(chunk, static_cast<size_t>(got));
        if (status != 0) break;
      }
      EXPECT_EQ(0, ZRIOP_stream_close(reader));
      return out;
    }

   private:
    CSTREAM_memory_buffer_s* buffer_ = nullptr;
    CSTREAM_s* stream_ = nullptr;
    std::string name_;
  };

  static Opened open_read(int guise, int format, const std::string& name, int skiphd = 0) {
    Opened o{0, -1};
    int namlen = static_cast<int>(name.size());
    FFOPRD(&guise, &format, name.data(), &namlen, &skiphd, &o.strid, &o.ifail);
    return o;
  }
  static Opened open_write(int guise, int format, const std::string& name,
                           const std::string& pd2 = "") {
    Opened o{0, -1};
    int namlen = static_cast<int>(name.size());
    int pd2len = static_cast<int>(pd2.size());
    FFOPWR(&guise, &format, name.data(), &namlen, pd2.data(), &pd2len, &o.strid, &o.ifail);
    return o;
  }
  static int close_file(int strid, int action = 1, int guise = ZRIOP_GUISE_transmit) {
    int ifail = -1;
    FFCLOS(&guise, &strid, &action, &ifail);
    return ifail;
  }
  // The characters one read gives, and its fail code.
  static std::pair<std::string, int> read_file(int strid, int nmax,
                                               int guise = ZRIOP_GUISE_transmit) {
    std::string buffer(static_cast<size_t>(nmax) + 8, '#');
    int nactual = -1;
    int ifail = -1;
    FFREAD(&guise, &strid, &nmax, buffer.data(), &nactual, &ifail);
    EXPECT_GE(nactual, 0);
    EXPECT_LE(nactual, nmax);
    return {buffer.substr(0, static_cast<size_t>(nactual > 0 ? nactual : 0)), ifail};
  }
  static int write_file(int strid, const std::string& text, int guise = ZRIOP_GUISE_transmit) {
    int nchars = static_cast<int>(text.size());
    int ifail = -1;
    FFWRIT(&guise, &strid, &nchars, text.data(), &ifail);
    return ifail;
  }
};

}  // namespace zriop_kernel_test

#endif
