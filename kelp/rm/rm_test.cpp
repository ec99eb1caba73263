// Object-manager I/O over a section of a file channel: the section's bytes as written, reads,
// positions, refused positions, failures of the file layer as the log and errno show them, a
// full disk, and the object-file reader reading a file through the section.

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/error/error.h"
#include "kelp/om/file/om_file_private.h"
#include "kelp/rm/rm.h"
#include "testkit/files.h"
#include "testkit/kelp_files_test.h"
#include "testkit/kelp_test.h"
#include "testkit/om/memory_io.h"
#include "testkit/om/meta_world_test.h"
#include "testkit/omfile/omfile.h"
#include "testkit/partfile/partfile.h"

namespace {

using testkit::hex;
using testkit::run_ok;
using testkit::shell_quoted;
using testkit::slurp;
using testkit::spit;

// The count word takes channel positions 1000 to 1003 and the first data byte is at 1004, so
// offset n of a section is channel position 1004 + n.
constexpr int kStart = 1000;  // every section starts here, never at 0

// The default byte stands for what precedes a section and 0x5A for what follows it, so a stray
// write on either side shows as a changed byte.
std::string filler(size_t n, char c = '\xA5') { return std::string(n, c); }

// Braces build the string from four separate characters, so zero bytes are kept: be32(10) gives 00
// 00 00 0a, where a C string would end at the first zero.
std::string be32(uint32_t v) {
  return {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
}

int channel_position(int chan) {
  int at = -1, status = 0;
  fm1310a(&chan, &at, &status);
  EXPECT_EQ(status, 0);
  return at;
}

// A failing ASSERT returns from this helper alone; the calling test carries on with the failure
// recorded.
void put_channel_at(int chan, int at) {
  int status = 0;
  fm1311a(&chan, &at, &status);
  ASSERT_EQ(status, 0);
}

// The object manager's I/O table as it was, put back when the test ends.
class SavedIoTable {
 public:
  // Reads the table at construction, so the object has to be declared before
  // RM_set_om_io_functions is called; otherwise it would save and restore the section's own
  // functions.
  SavedIoTable() { OM_ask_io_functions(&open_, &read_, &write_, &close_, &seek_); }
  ~SavedIoTable() { OM_set_io_functions(open_, read_, write_, close_, seek_); }

 private:
  OM_io_open_fn_t open_ = nullptr;
  OM_io_read_fn_t read_ = nullptr;
  OM_io_write_fn_t write_ = nullptr;
  OM_io_close_fn_t close_ = nullptr;
  OM_io_seek_fn_t seek_ = nullptr;
};

// Puts a section at kStart of a scratch file and hands its channel to the module. The module's
// state is one for the whole process, so the teardown sets the channel back to -1 and a later test
// cannot pick up a closed one.
class SectionTest : public testkit::TempDirTest {
 protected:
  SectionTest() : TempDirTest("rm") {}
  void TearDown() override {
    if (chan_ >= 0) CFI_close_file(&chan_, 0);
    RM_set_cfi_file(-1);
    TempDirTest::TearDown();
  }

  // The file holds before, then after; the channel stands at kStart and is the section's.
  void open_at(const std::string& contents, int mode) {
    file_ = path("s.bin");
    spit(file_, contents);
    ASSERT_EQ(CFI_open_file(file_.c_str(), mode, 0, 1, &chan_), 0);
    // RM_cfi_open takes the section's start from wherever the channel stands, so the move has to
    // come before a test opens the section.
    put_channel_at(chan_, kStart);
    RM_set_cfi_file(chan_);
  }
  // A file of kStart filler bytes, a section of these bytes and 100 bytes after it.
  void open_section(const std::string& count_word, const std::string& data, int mode = 1) {
    // The count word and the data are given apart, so a test can make them disagree. Tests that
    // write pass an empty count word: the placeholder count then overwrites the first four bytes
    // of data.
    open_at(filler(kStart) + count_word + data + filler(100, '\x5A'), mode);
  }
  void close_channel() { ASSERT_EQ(CFI_close_file(&chan_, 0), 0); }
  // Reads the file itself, not the channel, so call close_channel first: written bytes may still
  // be in the channel's buffer.
  std::string section_bytes(size_t n) { return slurp(file_).substr(kStart, n); }
  // log_read_ remembers how far the log has been read. Calling this and dropping the result makes
  // the next call show what was logged in between and nothing older.
  std::string log_since() { return testkit::text_since(log_, &log_read_); }

  std::string file_;
  int chan_ = -1;
  long log_read_ = 0;
};

// ---- Writing ----

TEST_F(SectionTest, TenBytesWrittenGiveABigEndianCountAndTheBytes) {
  open_section("", filler(200, '\x5A'), 5);
  ASSERT_EQ(RM_cfi_open("ignored", OM_io_write), 0);
  EXPECT_EQ(RM_cfi_write(0, "0123456789", 10), 10);
  ASSERT_EQ(RM_cfi_close(0), 0);
  // 1000 + 4 for the count word + 10 bytes: the close goes back to write the count, then moves on
  // to the section's end.
  EXPECT_EQ(channel_position(chan_), kStart + 14);
  close_channel();
  ASSERT_TRUE(testkit::have("/usr/bin/od", "coreutils"));
  // The 20 bytes from 996 are four of the filler before the section, the count word, the ten
  // digits and two of the filler after it, so both edges are checked.
  EXPECT_EQ(run_ok("/usr/bin/od -A d -t x1 -j 996 -N 20 " + shell_quoted(file_)),
            "0000996 a5 a5 a5 a5 00 00 00 0a 30 31 32 33 34 35 36 37\n"
            "0001012 38 39 5a 5a\n"
            "0001016");
  // The file began with 1000 + 200 + 100 bytes; writing a section inside it neither lengthens nor
  // cuts it.
  EXPECT_EQ(slurp(file_).size(), (size_t)kStart + 300);
}

// The close computes the count as maximum - start - 4, and maximum only grows while a section is
// being written. A seek back followed by a shorter write therefore leaves the count alone, while a
// seek past the end raises it even when no write follows.
TEST_F(SectionTest, SectionsGrowToTheFurthestByteWritten) {
  const struct {
    const char* name;
    std::function<void()> write;
    std::string section;  // count word and bytes
    long channel_after;   // relative to kStart
  } cases[] = {
      {"nothing written", [] {}, be32(0), 4},
      {"rewriting after a seek back does not shrink",
       [] {
         EXPECT_EQ(RM_cfi_write(0, "0123456789", 10), 10);
         EXPECT_EQ(RM_cfi_seek(0, 2, 0), 2);
         // Replaces offsets 2 to 4 and leaves the position at 5. The furthest byte written is
         // still at offset 9, so the count stays 10.
         EXPECT_EQ(RM_cfi_write(0, "abc", 3), 3);
         EXPECT_EQ(RM_cfi_seek(0, 0, 1), 5);
       },
       be32(10) + "01abc56789", 14},
      {"a write past the end grows the section over what lay there",
       [] {
         EXPECT_EQ(RM_cfi_write(0, "0123", 4), 4);
         // Offsets 4 to 7 are skipped, not cleared: they keep the 0x5A bytes already in the file,
         // and the count becomes 8 + 2 = 10.
         EXPECT_EQ(RM_cfi_seek(0, 8, 0), 8);
         EXPECT_EQ(RM_cfi_write(0, "xy", 2), 2);
       },
       be32(10) + "0123" + filler(4, '\x5A') + "xy", 14},
      {"a relative seek past the end extends it",
       [] {
         EXPECT_EQ(RM_cfi_write(0, "01", 2), 2);
         // 2 + 5 = 7. The seek itself raises the maximum, so the close writes a count of 7
         // although two bytes were written.
         EXPECT_EQ(RM_cfi_seek(0, 5, 1), 7);
       },
       be32(7) + "01" + filler(5, '\x5A'), 11},
      {"an empty write moves nothing",
       [] {
         EXPECT_EQ(RM_cfi_write(0, "01", 2), 2);
         EXPECT_EQ(RM_cfi_write(0, "", 0), 0);
         EXPECT_EQ(RM_cfi_seek(0, 0, 1), 2);
       },
       be32(2) + "01", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_section("", filler(200, '\x5A'), 5);
    ASSERT_EQ(RM_cfi_open(nullptr, OM_io_write), 0);
    c.write();
    ASSERT_EQ(RM_cfi_close(0), 0);
    EXPECT_EQ(channel_position(chan_), kStart + c.channel_after);
    close_channel();
    // Compared as hex because the count word and the filler are not printable.
    EXPECT_EQ(hex(section_bytes(c.section.size())), hex(c.section));
  }
}

// ---- Reading and positions ----

TEST_F(SectionTest, ReadsStopAtTheSectionsEnd) {
  // The count says 5 while eight letters follow, so XYZ lies outside the section and must not
  // reach the reader.
  open_section(be32(5), "abcdeXYZ");
  ASSERT_EQ(RM_cfi_open(nullptr, OM_io_read), 0);
  char buffer[8] = {};
  EXPECT_EQ(RM_cfi_read(0, buffer, 8), 5);
  EXPECT_EQ(std::string(buffer, 5), "abcde");
  EXPECT_EQ(RM_cfi_read(0, buffer, 8), 0);
  // At the end and past it alike, nothing more of the file is read.
  EXPECT_EQ(RM_cfi_seek(0, 7, 0), 7);
  EXPECT_EQ(RM_cfi_read(0, buffer, 8), 0);
  EXPECT_EQ(RM_cfi_seek(0, 3, 0), 3);
  EXPECT_EQ(RM_cfi_read(0, buffer, 1), 1);
  EXPECT_EQ(buffer[0], 'd');
  // The close leaves the channel after the section.
  ASSERT_EQ(RM_cfi_close(0), 0);
  // 1000 + 4 + 5. The close goes to the section's end, not to where reading stopped (1008), and
  // the seek to offset 7 did not stretch that end because the section is open for reading.
  EXPECT_EQ(channel_position(chan_), kStart + 9);
}

TEST_F(SectionTest, ASectionCutShortByTheFileReadsToTheFilesEnd) {
  // The count promises 50 bytes but the file ends after three. A read of 64 is cut to 50 and runs
  // into the end of the file, which gives 0 bytes, not the three that are there.
  open_at(filler(kStart) + be32(50) + "abc", 1);
  ASSERT_EQ(RM_cfi_open(nullptr, OM_io_read), 0);
  char buffer[64];
  // The channel's end of file is the end of the data, not a failure.
  EXPECT_EQ(RM_cfi_read(0, buffer, 64), 0);
  // The read that met the end of the file left the section's position alone; this seek puts the
  // channel at a known byte again, and two bytes from there are within the file.
  EXPECT_EQ(RM_cfi_seek(0, 1, 0), 1);
  EXPECT_EQ(RM_cfi_read(0, buffer, 2), 2);
  // The close aims at 1000 + 4 + 50 = 1054, past the file's last byte. An end-of-file status from
  // that move counts as success.
  EXPECT_EQ(RM_cfi_close(0), 0);
  EXPECT_EQ(log_since(), "");
}

TEST_F(SectionTest, PositionsAndTheirAnswers) {
  open_section(be32(20), filler(20, 'q'));
  ASSERT_EQ(RM_cfi_open(nullptr, OM_io_read), 0);
  EXPECT_EQ(RM_cfi_seek(0, 0, 1), 0);
  EXPECT_EQ(RM_cfi_seek(0, 6, 0), 6);
  EXPECT_EQ(channel_position(chan_), kStart + 10);
  // whence 1 with offset 0 tells and moves nothing; whence 99 answers the channel position.
  EXPECT_EQ(RM_cfi_seek(0, 0, 1), 6);
  // whence 99 gives 1004 + offset as a channel position. The checks below show that neither the
  // channel nor the section's position followed it.
  EXPECT_EQ(RM_cfi_seek(0, 0, 99), kStart + 4);
  EXPECT_EQ(RM_cfi_seek(0, 9, 99), kStart + 13);
  EXPECT_EQ(channel_position(chan_), kStart + 10);
  EXPECT_EQ(RM_cfi_seek(0, 0, 1), 6);
  EXPECT_EQ(RM_cfi_seek(0, 4, 1), 10);
  EXPECT_EQ(RM_cfi_seek(0, -3, 1), 7);
  EXPECT_EQ(channel_position(chan_), kStart + 11);

  const struct {
    int whence;
    const char* message;
  } unknown[] = {{2, "SEEK_END not implemented"},
                 {7, "Invalid whence argument 7"},
                 {-1, "Invalid whence argument -1"}};
  for (const auto& u : unknown) {
    const testkit::Raised r = testkit::raised([&] { RM_cfi_seek(0, 0, u.whence); });
    EXPECT_EQ(r.code, 630025) << u.whence;
    EXPECT_NE(r.message.find(u.message), std::string::npos) << r.message;
  }
  // No table gives the code a text.
  EXPECT_EQ(ERROR_decode(630025), nullptr);
  // The raise comes before any move, so the position is still 10 - 3 = 7.
  EXPECT_EQ(RM_cfi_seek(0, 0, 1), 7);
}

TEST_F(SectionTest, PositionsOutsideTheSectionAreRefused) {
  // The cases start at offset 7, channel position 1011. By -8 the target is 1003, the last byte of
  // the count word; by -2000 it is negative; by LONG_MAX the 64-bit sum overflows, which is caught
  // before use. With whence 99, 4294966295 + 1004 is 4294967299, four past the last position.
  const struct {
    const char* name;
    long offset;
    int whence;
  } cases[] = {
      {"negative offset from the start", -1, 0},
      {"one before the first byte", -8, 1},
      {"into the count word", -10, 1},
      {"before the section", -2000, 1},
      {"before the file", LONG_MIN, 1},
      {"past the last channel position", (long)UINT32_MAX, 0},
      {"past the last channel position, relatively", LONG_MAX, 1},
      {"a physical position past the last", (long)UINT32_MAX - 1000, 99},
      {"a physical position before the file", -2000, 99},
  };
  open_section(be32(20), filler(20, 'q'));
  ASSERT_EQ(RM_cfi_open(nullptr, OM_io_read), 0);
  ASSERT_EQ(RM_cfi_seek(0, 7, 0), 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that the EINVAL below can only come from this seek.
    errno = 0;
    EXPECT_EQ(RM_cfi_seek(0, c.offset, c.whence), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(channel_position(chan_), kStart + 11);
    EXPECT_EQ(RM_cfi_seek(0, 0, 1), 7);
  }
  // The first byte itself is in reach.
  EXPECT_EQ(RM_cfi_seek(0, -7, 1), 0);
  char c = 0;
  EXPECT_EQ(RM_cfi_read(0, &c, 1), 1);
  EXPECT_EQ(c, 'q');
  // A refused position sets errno and writes nothing to the log, unlike a failure of the file
  // layer.
  EXPECT_EQ(log_since(), "");
}

// The lines in the order failed_with writes them. The last one shows the errno of the failure
// before, since the state is logged before the new error is stored; after a fresh open it is 0.
std::string state_lines(unsigned start, unsigned current, unsigned maximum, int writing,
                        int chan, int previous_errno) {
  return "start cfi offset " + std::to_string(start) + "\ncurrent cfi offset " +
         std::to_string(current) + "\nmaximum cfi offset " + std::to_string(maximum) +
         "\nwriting " + std::to_string(writing) + "\nstatic fd " + std::to_string(chan) +
         "\nerrno " + std::to_string(previous_errno) + "\n";
}

TEST_F(SectionTest, ANegativeCountIsRefused) {
  // 0xFFFFFFFE read as a signed 32-bit count is -2.
  open_section(be32(0xFFFFFFFE), filler(20, 'q'));
  errno = 0;
  EXPECT_EQ(RM_cfi_open(nullptr, OM_io_read), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(log_since(), "2: FM1103 - read start count - bad count = -2\n" +
                             state_lines(kStart, kStart + 4, kStart + 4, 0, chan_, 0));
  char buffer[4];
  // The open had set both current and maximum to 1004 before it refused the count, so the section
  // is empty and the read returns without asking the channel.
  EXPECT_EQ(RM_cfi_read(0, buffer, 4), 0);
}

// ---- Failures of the file layer ----

TEST_F(SectionTest, AFailingChannelCallIsLoggedAndMappedToErrno) {
  // The last two statuses have no case of their own in the mapping and come out as EIO.
  const struct {
    int status;
    int error;
  } mapping[] = {{-14, EBADF}, {-120, ENOSPC}, {-9, EACCES}, {-10, EACCES},
                 {-11, EACCES}, {-5, EIO},      {-59, EIO}};
  const int held = 5;
  for (const auto& m : mapping) {
    SCOPED_TRACE(m.status);
    open_section(be32(20), filler(20, 'q'));
    // The open comes before the failure is set up: it has to succeed, and it resets the remembered
    // error, which is why the first state block ends in errno 0.
    ASSERT_EQ(RM_cfi_open(nullptr, OM_io_read), 0);
    ASSERT_EQ(RM_cfi_seek(0, 3, 0), 3);
    log_since();
    int status = 0;
    // From here calls on this channel fail with m.status, until the same call with 0 clears it.
    fm1441(&chan_, &held, &m.status, &status);
    ASSERT_EQ(status, 0);
    errno = 0;
    char buffer[8];
    EXPECT_EQ(RM_cfi_read(0, buffer, 8), -1);
    EXPECT_EQ(errno, m.error);
    EXPECT_EQ(log_since(), "4: FM1103 - read 8 bytes - failed ier = " +
                               std::to_string(m.status) + "\n" +
                               state_lines(kStart, kStart + 7, kStart + 24, 0, chan_, 0));
    // The next failure shows the last one's errno.
    EXPECT_EQ(RM_cfi_seek(0, 1, 0), -1);
    // In the ENOSPC case too the seek asks the file layer and fails there; the remembered full
    // disk short-cuts writes and the close, not seeks.
    EXPECT_EQ(errno, m.error);
    // Offset 1 is channel position 1005. A failed move leaves current at 1007, where the first
    // seek put it.
    EXPECT_EQ(log_since(), "9: FM1311A - seek to 1005 - ier = " + std::to_string(m.status) +
                               "\n" +
                               state_lines(kStart, kStart + 7, kStart + 24, 0, chan_, m.error));
    const int clear = 0;
    fm1441(&chan_, &held, &clear, &status);
    close_channel();
  }
}

TEST_F(SectionTest, EachStepNamesItselfWhenItFails) {
  int status = 0;
  const int held = 5;
  const int bad = -5;
  // Open without a channel.
  RM_set_cfi_file(77);
  errno = 0;
  EXPECT_EQ(RM_cfi_open(nullptr, OM_io_read), -1);
  EXPECT_EQ(errno, EBADF);
  // Only the beginning is compared: the open failed before it set start, so the position lines
  // show whatever an earlier section left.
  EXPECT_EQ(log_since().rfind("1: FM1310A - read file position - failed ier = -14\nstart cfi", 0), 0u);

  // The count word beyond the end of the file.
  open_at(filler(kStart + 2), 1);
  // Two bytes follow kStart where the count word needs four. End of file, which a read of data
  // takes as 0 bytes, is a failure when it hits the count.
  EXPECT_EQ(RM_cfi_open(nullptr, OM_io_read), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(log_since(), "2: FM1103 - read start count - failed ier = -23\n" +
                             state_lines(kStart, kStart, kStart, 0, chan_, 0));
  close_channel();

  // The placeholder goes into the channel's buffer, where no file-layer failure reaches it
  // that would not already have failed the position asked before it.
  open_section("", filler(20), 5);
  ASSERT_EQ(RM_cfi_open(nullptr, OM_io_write), 0);
  fm1441(&chan_, &held, &bad, &status);
  EXPECT_EQ(RM_cfi_write(0, "abc", 3), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(log_since(),
            "5: FM1203 failed ier = -5\n" + state_lines(kStart, kStart + 4, kStart + 4, 1, chan_, 0));
  // The close cannot put the count in place: it fails too.
  EXPECT_EQ(RM_cfi_close(0), -1);
  EXPECT_EQ(errno, EIO);
  // The remembered EIO does not stop the close as ENOSPC would: it tries to go back to the count
  // word at 1000, and the state shows the errno of the failed write.
  EXPECT_EQ(log_since(), "6: FM1311A - seek to 1000 - ier = -5\n" +
                             state_lines(kStart, kStart + 4, kStart + 4, 1, chan_, EIO));
  const int clear = 0;
  fm1441(&chan_, &held, &clear, &status);
  close_channel();
}

TEST_F(SectionTest, AFullDiskIsNeverReportedAsAWrittenSection) {
  // The file may not grow past 1200 bytes: the section's data cannot all be written.
  const std::string file = path("full.bin");
  spit(file, filler(kStart));
  // Runs in a child so that the size limit does not bind the test process. The child reports by
  // its exit code: 1 to 6 name the step that went wrong, 0 means all went as expected.
  const int code = testkit::in_child_with_file_limit(1200, [&] {
    int chan = -1;
    if (CFI_open_file(file.c_str(), 5, 0, 1, &chan) != 0) return 1;
    int at = kStart, status = 0;
    fm1311a(&chan, &at, &status);
    if (status != 0) return 2;
    RM_set_cfi_file(chan);
    if (RM_cfi_open(nullptr, OM_io_write) != 0) return 3;
    // The placeholder count ends at 1004 and fits under the limit; these bytes would end at 5100
    // and do not.
    const std::string data(4096, 'd');
    errno = 0;
    if (RM_cfi_write(0, data.data(), 4096) != -1 || errno != ENOSPC) return 4;
    // Later writes fail at once, and so does the close.
    errno = 0;
    // One byte at this position would fit below 1200, so the failure comes from the remembered
    // ENOSPC, not from the disk.
    if (RM_cfi_write(0, "x", 1) != -1 || errno != ENOSPC) return 5;
    errno = 0;
    if (RM_cfi_close(0) != -1 || errno != ENOSPC) return 6;
    CFI_close_file(&chan, 0);
    return 0;
  });
  EXPECT_EQ(code, 0);
  // Whatever reached the file, the count is still the placeholder.
  const std::string written = slurp(file);
  // How much of the section reached the file is left open: possibly none of it, hence the size
  // check before the count word is looked at.
  ASSERT_GE(written.size(), (size_t)kStart);
  EXPECT_EQ(written.substr(0, kStart), filler(kStart));
  if (written.size() >= kStart + 4u) {
    EXPECT_EQ(hex(written.substr(kStart, 4)), hex(be32(0)));
  }
}

// ---- The object-file reader over a section ----

class ReaderOverSectionTest : public testkit::om::MetaWorldTest {
 protected:
  void SetUp() override {
    MetaWorldTest::SetUp();
    ASSERT_FALSE(dir_.name().empty());
    ASSERT_EQ(0, CFI_initialize());
  }
  void TearDown() override {
    if (chan_ >= 0) CFI_close_file(&chan_, 0);
    RM_set_cfi_file(-1);
    int st = 0;
    fm1901(&st);
    MetaWorldTest::TearDown();
  }

  // Steps 1 to 9 of a read of bytes, or what they raise, through the memory I/O table.
  std::string through_memory(const std::string& bytes, OM__file_tables_request_s request) {
    testkit::om::MemoryIo io;
    // The name has to be the one read puts in the request. The section route ignores it and uses
    // the channel.
    io.add("part", bytes);
    return read(request);
  }
  // The same, the bytes stored as a section at kStart of a larger file.
  std::string through_section(const std::string& bytes, OM__file_tables_request_s request) {
    const std::string file = dir_.path("part.bin");
    // The count matches the bytes exactly, and the 333 bytes behind them would show up in the
    // result if the reader ran past the section.
    spit(file, filler(kStart) + be32((uint32_t)bytes.size()) + bytes + filler(333, '\x5A'));
    EXPECT_EQ(CFI_open_file(file.c_str(), 1, 0, 1, &chan_), 0);
    put_channel_at(chan_, kStart);
    RM_set_cfi_file(chan_);
    // Declared before the section functions are installed; its destructor puts the old table back
    // when this function returns, after the read is over.
    SavedIoTable saved;
    RM_set_om_io_functions();
    // A raise comes back as text, so the check of the channel position below also holds the reader
    // to closing the section when it gives up on a damaged file.
    const std::string result = read(request);
    // The reader closed the section: the channel stands after it.
    EXPECT_EQ(channel_position(chan_), kStart + 4 + (int)bytes.size());
    EXPECT_EQ(CFI_close_file(&chan_, 0), 0);
    return result;
  }

  // Turns a raise into "raised" and its code, so that a failed read and a successful dump can be
  // compared as plain strings between the two routes.
  static std::string read(OM__file_tables_request_s request) {
    request.name = "part";
    OM__file_tables_dump_s d;
    const testkit::Raised r = testkit::raised([&] { OM__read_file_tables(request, &d); });
    if (r.code != 0) return "raised " + std::to_string(r.code);
    return d.text();
  }

  testkit::TempDir dir_{"rmread"};
  int chan_ = -1;
};

// Object i gets sub-file id 1000 + i and one data byte, i & 0x7F, which keeps the value within 0
// to 127 for any n.
testkit::omfile::File tagged_objects(int n) {
  using namespace testkit::omfile;
  File f;
  f.classes.push_back(class_entry("OM", 1, "OM_tagged_object", n));
  for (int i = 0; i < n; ++i) {
    f.records.push_back({i, {i8(i & 0x7F)}});
    f.sub_file_ids.push_back(1000 + i);
  }
  return f;
}

TEST_F(ReaderOverSectionTest, ReadsTheSameAsFromMemory) {
  const int tagged[] = {OM_tagged_object_c};
  OM__file_tables_request_s whole;
  OM__file_tables_request_s selective;
  selective.by_class = true;
  selective.classes = tagged;
  selective.n_classes = 1;
  // Lookups far apart make the reader page and seek about the section.
  selective.all_sub_file_ids = false;
  // The files of three objects are read with these lookups as well, where 5000 and 9999 lie beyond
  // the last object; both routes must still answer alike.
  selective.sub_file_id_lookups = {9999, 0, 5000};
  selective.all_offsets = false;
  selective.offset_lookups = {9999, 0, 5000};
  testkit::omfile::File big_endian = tagged_objects(3);
  // This changes the byte order of the object file alone; the section's count word is big-endian
  // for all the files.
  big_endian.order = testkit::omfile::ByteOrder::big;
  testkit::omfile::File damaged = tagged_objects(3);
  damaged.n_objects = -4;

  const struct {
    const char* name;
    std::string bytes;
    OM__file_tables_request_s request;
  } files[] = {
      {"hand-written root file",
       testkit::partfile::read_hex(std::string(ZR_SOURCE_DIR) + "/testdata/om/root_le.hex"),
       whole},
      {"ten thousand tagged objects", tagged_objects(10000).finish(), selective},
      {"big-endian", big_endian.finish(), selective},
      {"a negative object count", damaged.finish(), selective},
      {"cut short", tagged_objects(3).finish().substr(0, 70), selective},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const std::string want = through_memory(f.bytes, f.request);
    EXPECT_EQ(through_section(f.bytes, f.request), want);
  }
  // Guards the comparison above, which two identical failures would satisfy: the file with the
  // negative count must raise and the root file must not. The indexes follow the order of the
  // table.
  EXPECT_EQ(through_memory(files[3].bytes, files[3].request).rfind("raised ", 0), 0u);
  EXPECT_EQ(through_memory(files[0].bytes, files[0].request).rfind("raised ", 0), std::string::npos);
}

TEST_F(ReaderOverSectionTest, DiagnosticsShowPositionsInTheChannel) {
  // A class name whose length runs past the table: the reader stops after that length.
  testkit::omfile::File f = testkit::omfile::root_object_file();
  f.classes[0].name_length = 28;
  testkit::omfile::Layout layout;
  const std::string bytes = f.finish(&layout);
  // The widths add up to 11, so the reader should stop 11 bytes into the first class entry,
  // counted from the start of the object file.
  const long at = (long)layout.class_entries[0] + 1 + 2 + 2 + 4 + 2;
  const std::string file = dir_.path("part.bin");
  spit(file, filler(kStart) + be32((uint32_t)bytes.size()) + bytes);
  ASSERT_EQ(CFI_open_file(file.c_str(), 1, 0, 1, &chan_), 0);
  put_channel_at(chan_, kStart);
  RM_set_cfi_file(chan_);
  SavedIoTable saved;
  RM_set_om_io_functions();
  OM__file_tables_request_s request;
  request.name = "part";
  OM__file_tables_dump_s d;
  EXPECT_EQ(testkit::raised([&] { OM__read_file_tables(request, &d); }).code, 580044);
  char want[200];
  // The message speaks of the physical file, so the expected number is the offset in the object
  // file plus 1004, the answer whence 99 gives through the section.
  std::snprintf(want, sizeof want,
                "OM_read_file: main buffer currently at %ld (0x%lx) relative to start of "
                "physical file\n",
                kStart + 4 + at, (unsigned long)(kStart + 4 + at));
  const std::string log = testkit::stream_text(log_);
  EXPECT_NE(log.find(want), std::string::npos) << log;
}

TEST_F(ReaderOverSectionTest, InstallsItsFunctionsInSlotOrder) {
  SavedIoTable saved;
  RM_set_om_io_functions();
  OM_io_open_fn_t open = nullptr;
  OM_io_read_fn_t read = nullptr;
  OM_io_write_fn_t write = nullptr;
  OM_io_close_fn_t close = nullptr;
  OM_io_seek_fn_t seek = nullptr;
  OM_ask_io_functions(&open, &read, &write, &close, &seek);
  EXPECT_EQ(open, &RM_cfi_open);
  EXPECT_EQ(read, &RM_cfi_read);
  EXPECT_EQ(write, &RM_cfi_write);
  EXPECT_EQ(close, &RM_cfi_close);
  EXPECT_EQ(seek, &RM_cfi_seek);
  // Setting the channel just stores the number, so 12 need not be open; the teardown sets it back
  // to -1.
  RM_set_cfi_file(12);
  EXPECT_EQ(RM_ask_cfi_file(), 12);
}

}  // namespace
