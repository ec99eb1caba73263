/*
 * Exercises the channel layer against real files in a temporary directory: partial reads, counted
 * strings, 512-byte records, lower-cased names and texts in a locale. The fixtures start the
 * modules, open channels and clean up. Derived ones add an in-memory node that a channel's
 * transfers are redirected to, or a fixed locale. The fm calls report through a status argument,
 * where negative values are failures, while the CFI_ calls return public codes such as 1020014.
 * Several tests depend on a failure being held by its channel, so the order of calls on one
 * channel matters.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_channel_private.h"
#include "kelp/cfi/cfi_private.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "kelp/text/text.h"
#include "testkit/files.h"

namespace {

using testkit::exists;
using testkit::run;
using testkit::slurp;
using testkit::spit;

// The od dump of a file, the independent view of its bytes.
std::string od(const std::string& path) {
  // Offsets are decimal and bytes are single hex values, so the expected dumps do not depend on
  // the host's byte order. The last line of a dump is the file's length.
  const std::string out = run("od -A d -t x1 '" + path + "' 2>&1");
  EXPECT_FALSE(out.empty()) << "od missing: install the Debian package coreutils";
  return out;
}

// Gives 0 when f raises nothing, and leaves message untouched in that case. Exceptions of other
// types pass through to the test framework.
int raised_code(const std::function<void()>& f, std::string* message = nullptr) {
  try {
    f();
  } catch (Kez::Error::Exception& ex) {
    if (message != nullptr) *message = ex.askSyslogMessage();
    return ex.askCode();
  }
  return 0;
}

// The bytes run 7, 20, 33 and so on, modulo 256. Since 13 is odd, the sequence repeats only after
// 256 bytes, so data misplaced by a smaller distance shows up as a mismatch.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + 7);
  return s;
}

// Gives each test its own directory and a freshly initialised file interface. Tests may leave
// channels open at the end; the directory itself is removed in TearDown.
class ChannelIo : public ::testing::Test {
 protected:
  void SetUp() override {
    MACH_init_module();
    SM_init_module();
    char templ[] = "/tmp/cfiioXXXXXX";
    // mkdtemp fills in the X characters in place, which is why the template is a writable array
    // and not a string literal. dir_ keeps its own copy.
    dir_ = mkdtemp(templ);
    ASSERT_EQ(CFI_initialize(), 0);
  }
  void TearDown() override {
    int st = 0;
    fm1901(&st);
    run("rm -rf '" + dir_ + "'");
    // This level is a global that outlives the fixture, so it is put back to 0 to keep a test's
    // setting from reaching the next one.
    MACH__checking_level = 0;
  }
  std::string path(const std::string& leaf) const { return dir_ + "/" + leaf; }
  // A failed open is recorded but does not stop the test. chan starts at -1, so that is what the
  // caller gets if the call stores nothing. In these tests mode 1 reads an existing file and mode
  // 2 creates one.
  int open(const std::string& file, int mode, int format) {
    int chan = -1;
    EXPECT_EQ(CFI_open_file(file.c_str(), mode, 0, format, &chan), 0) << file;
    return chan;
  }
  std::string dir_;
};

// On success the status of fm1109 is the number of bytes read, which may be less than asked for.
// From offset 995 of 1000 a request for 10 gives 5. At offset 1000 the same request gives -23, yet
// a request for 0 bytes there gives 0, not end of file.
TEST_F(ChannelIo, ReadWhatIsLeftReturnsTheCount) {
  const std::string file = path("left.bin");
  const std::string data = pattern(1000);
  spit(file, data);
  const struct {
    int at, n, status;
  } cases[] = {
      {0, 10, 10},  {995, 10, 5},    {990, 10, 10},    {1000, 10, -23},
      {1000, 0, 0}, {0, 1000, 1000}, {500, 4096, 500},
  };
  for (const auto& c : cases) {
    // A new channel for each row, because an end of file is held by the channel and would spoil
    // the rows after it.
    const int chan = open(file, 1, 1);
    int status = 1;
    fm1311a(&chan, &c.at, &status);
    ASSERT_EQ(status, 0);
    // The extra element keeps a '#' after the requested range, so buf[c.status] is a valid index
    // even when all n bytes were read.
    std::vector<char> buf(c.n + 1, '#');
    fm1109(&chan, &c.n, buf.data(), &status);
    EXPECT_EQ(status, c.status) << "at " << c.at << " n " << c.n;
    // Only a positive status is a length. A negative one passed to the string constructor would
    // turn into a huge size.
    if (c.status > 0) {
      EXPECT_EQ(std::string(buf.data(), c.status), data.substr(c.at, c.status));
      EXPECT_EQ(buf[c.status], '#') << "nothing is written past the bytes read";
      int at = -1;
      fm1310a(&chan, &at, &status);
      EXPECT_EQ(at, c.at + c.status);
    }
    if (c.status == -23) {
      const int one = 1;
      fm1109(&chan, &one, buf.data(), &status);
      EXPECT_EQ(status, -23) << "end of file is held";
    }
    // The close takes a pointer to a modifiable channel number and chan is const, hence the copy.
    int copy = chan;
    CFI_close_file(&copy, 0);
  }
  spit(path("t.txt"), "x\n");
  const int text = open(path("t.txt"), 1, 2);
  int status = 1, n = 1;
  char b[2];
  // Counted reads of this kind are refused on a text channel with -14, the status that the wrong
  // format also gives elsewhere in these tests.
  fm1109(&text, &n, b, &status);
  EXPECT_EQ(status, -14);
}

// Writing pads each string to a multiple of 4, but reading does not skip that padding; the caller
// has to. For "hello" the writer puts out 4 + 5 + 3 = 12 bytes, while the reader stops after 9 and
// must move 3 further before the next length.
TEST_F(ChannelIo, CountedStringsWrittenAndRead) {
  const std::string file = path("s.bin");
  int chan = open(file, 2, 1);
  const struct {
    const char* text;
  } strings[] = {{"hello"}, {""}, {"abcd"}, {"xyzzy-longer-than-eight"}};
  for (const auto& s : strings) {
    FSPEC f{};
    // The length excludes the terminating null, which is not copied and does not appear in the
    // file.
    f.length = static_cast<uint32_t>(strlen(s.text));
    memcpy(f.text, s.text, f.length);
    int status = 1;
    fm1205(&chan, &f, &status);
    EXPECT_EQ(status, 0);
  }
  ASSERT_EQ(CFI_close_file(&chan, 0), 0);
  // 4-byte little-endian length, the characters, zero padding to a multiple of 4.
  EXPECT_EQ(od(file),
            "0000000 05 00 00 00 68 65 6c 6c 6f 00 00 00 00 00 00 00\n"
            "0000016 04 00 00 00 61 62 63 64 17 00 00 00 78 79 7a 7a\n"
            "0000032 79 2d 6c 6f 6e 67 65 72 2d 74 68 61 6e 2d 65 69\n"
            "0000048 67 68 74 00\n"
            "0000052\n");

  chan = open(file, 1, 1);
  const struct {
    uint32_t capacity;
    int status;
    const char* text;
    int skip;  // padding the caller skips to reach the next string
  } reads[] = {
      {200, 0, "hello", 3},
      {200, 0, "", 0},
      {200, 0, "abcd", 0},
      // A capacity smaller than the string reads only that much and leaves the rest.
      {5, 0, "xyzzy", 0},
  };
  for (const auto& r : reads) {
    FSPEC f{};
    // length works in both directions: going in it is the room available, coming back it is the
    // number of characters read. It must therefore be set again before every read.
    f.length = r.capacity;
    int status = 1;
    fm1105a(&chan, &f, &status);
    EXPECT_EQ(status, r.status) << r.text;
    EXPECT_EQ(std::string(f.text, f.length), r.text);
    EXPECT_EQ(f.text[f.length], '\0');
    fm1303(&chan, &r.skip, &status);
  }
  int at = 0, status = 1;
  fm1310a(&chan, &at, &status);
  // The fourth string starts at offset 24, so 4 bytes of length and 5 characters lead to 33. The
  // remaining 18 characters would be taken for a length by another counted read.
  EXPECT_EQ(at, 33) << "the rest of a longer string is not skipped";
  ASSERT_EQ(CFI_close_file(&chan, 0), 0);

  // Bad lengths written out by hand.
  const struct {
    // The sizes are given explicitly because a literal with zero bytes would otherwise end at the
    // first one. "abc" is a separate literal so that its letters are not absorbed into the hex
    // escape before it.
    std::string bytes;
    int status;
  } bad[] = {
      {std::string("\xff\xff\xff\xff", 4), -162},  // negative length
      {std::string("\x08\x00\x00\x00"
                   "abc",
                   7),
       -157},                                      // ends inside the characters
      {std::string("\x08\x00", 2), -23},           // ends inside the length
      {std::string("\x00\x00\x00\x80", 4), -162},  // the most negative length
  };
  for (const auto& b : bad) {
    spit(path("bad.bin"), b.bytes);
    chan = open(path("bad.bin"), 1, 1);
    FSPEC f{};
    f.length = CFI_FSPEC_MAX_LENGTH;
    fm1105a(&chan, &f, &status);
    EXPECT_EQ(status, b.status);
    if (b.status == -157) {
      // Item 5 is the status held by the channel, read with fm1440 and set with fm1441.
      int code = 5, value = 0;
      fm1440(&chan, &code, &value, &status);
      EXPECT_EQ(value, -157);
    }
    CFI_close_file(&chan, 1);
  }
  // A capacity the counted string cannot have is refused before anything is read; the room
  // itself is accepted.
  spit(path("big.bin"), std::string("\x00\x01\x00\x00", 4) + std::string(256, 'b'));
  chan = open(path("big.bin"), 1, 1);
  // Both refusals and the good read after them use the same channel. So -37 must not be held, the
  // position must stay at 0 and length must come back unchanged.
  for (uint32_t room : {0xFFFFFFFFu, CFI_FSPEC_MAX_LENGTH + 1u}) {
    FSPEC f{};
    f.length = room;
    fm1105a(&chan, &f, &status);
    EXPECT_EQ(status, -37) << room;
    EXPECT_EQ(f.length, room);
    fm1310a(&chan, &at, &status);
    EXPECT_EQ(at, 0);
  }
  FSPEC f{};
  f.length = CFI_FSPEC_MAX_LENGTH;
  fm1105a(&chan, &f, &status);
  EXPECT_EQ(status, 0);
  // The length bytes 00 01 00 00 are little-endian for 256.
  EXPECT_EQ(f.length, 256u);
  CFI_close_file(&chan, 0);
}

// Record r starts at byte r * 512 and a transfer may run over several records. The 700 bytes at
// record 0 reach into record 1, and the 4 bytes at record 3 occupy 1536 to 1539. Record 2 is never
// written and lies wholly in the gap.
TEST_F(ChannelIo, RecordChannels) {
  const std::string file = path("r.dat");
  int chan = open(file, 2, 3);
  const std::string a = pattern(700), b = "tail";
  int status = 1, rec = 0, n = static_cast<int>(a.size());
  fm1220(&chan, &rec, &n, a.data(), &status);
  EXPECT_EQ(status, 700);
  rec = 3;
  n = 4;
  fm1221(&chan, &rec, &n, b.data(), &status);
  EXPECT_EQ(status, 4);
  int code = 6, value = 0;
  fm1440(&chan, &code, &value, &status);
  // Item 6 gives 1540, where the furthest write ended.
  EXPECT_EQ(value, 3 * 512 + 4);

  // Record 4 would start at 2048, past the end at 1540, hence -23. Negative records and counts
  // give -121. For record 0x7FFFFFFF the offset does not fit in 32 bits: a wrapped product would
  // be 4294966784, so -143 is required instead.
  const struct {
    int record, n, status;
    std::string bytes;
  } reads[] = {
      {0, 700, 700, a},
      {1, 10, 10, a.substr(512, 10)},
      {2, 8, 8, std::string(8, '\0')},  // the hole reads as zeros
      {3, 100, 4, b},                   // what is there
      {4, 10, -23, ""},
      {-1, 10, -121, ""},
      {0, -1, -121, ""},
      {0x7FFFFFFF, 1, -143, ""},  // never a wrapped offset
  };
  for (const auto& r : reads) {
    // At least one element, so that a count of -1 is not converted into an enormous vector size.
    std::vector<char> buf(r.n > 0 ? r.n : 1);
    fm1120(&chan, &r.record, &r.n, buf.data(), &status);
    EXPECT_EQ(status, r.status) << "record " << r.record;
    if (r.status > 0) {
      EXPECT_EQ(std::string(buf.data(), r.status), r.bytes);
    }
  }
  // End of file is not held against later transfers; another failure is.
  rec = 0;
  n = 4;
  char buf[4];
  // This read follows rows that ended in -23, -121 and -143 on the same channel, so its success
  // shows that none of them was held.
  fm1120(&chan, &rec, &n, buf, &status);
  EXPECT_EQ(status, 4);
  code = 5;
  const int held = -120;
  // Plants a failure without needing a real one. Reads and writes must then both return -120 until
  // item 5 is set to 0 again.
  fm1441(&chan, &code, &held, &status);
  fm1120(&chan, &rec, &n, buf, &status);
  EXPECT_EQ(status, -120);
  fm1220(&chan, &rec, &n, buf, &status);
  EXPECT_EQ(status, -120);
  const int clear = 0;
  fm1441(&chan, &code, &clear, &status);
  ASSERT_EQ(CFI_close_file(&chan, 0), 0);
  // The gap from 700 to 1536 is 836 zero bytes, which makes the file 1540 bytes long.
  std::string want = a + std::string(3 * 512 - 700, '\0') + b;
  EXPECT_EQ(slurp(file), want);

  // Other formats are not record channels; record channels do not position.
  const int bin = open(file, 1, 1);
  fm1120(&bin, &rec, &n, buf, &status);
  EXPECT_EQ(status, -14);
  fm1220(&bin, &rec, &n, buf, &status);
  EXPECT_EQ(status, -14);
  chan = open(file, 1, 3);
  // A read-only record channel refuses writes with the file's own failure.
  fm1220(&chan, &rec, &n, buf, &status);
  // The exact status comes from the system's refusal, so only its sign is checked, and that it is
  // not the wrong-format status.
  EXPECT_LT(status, 0);
  EXPECT_NE(status, -14);
  // Clears whatever the refused write left held, so that the next call reports its own status.
  fm1441(&chan, &code, &clear, &status);
  fm1320(&chan, &status);
  EXPECT_EQ(status, -123);
  const int p = 0;
  fm1311a(&chan, &p, &status);
  EXPECT_EQ(status, -14);
  fm1120(&chan, &rec, &n, buf, &status);
  EXPECT_EQ(status, -14) << "the positioning failure is held";
}

/* A structured-storage stream held in memory. */
struct FakeNode {
  std::string data;
  // Reads and writes share this one position, as with a file descriptor.
  uint32_t position = 0;
  int fail = 0;  // public code of the next transfer
  // Counts failed calls too, so an unchanged count proves that the node was not called at all.
  int transfers = 0;
};

// The entries must stay in the order of the structure's members: read, write, set position, ask
// position. Lambdas without captures convert to plain function pointers, so all state travels
// through node.
const CFI__bridge_ops_s kFakeOps = {
    [](void* node, void* buffer, uint32_t n, uint32_t* got) {
      auto* f = static_cast<FakeNode*>(node);
      ++f->transfers;
      // A planned failure returns before the count, the data or the position is changed.
      if (f->fail != 0) return f->fail;
      // The unsigned subtraction is made only while the position is below the size, since it would
      // wrap otherwise. At or past the end, a read succeeds with a count of 0.
      const uint32_t size = static_cast<uint32_t>(f->data.size());
      *got = f->position < size ? std::min(n, size - f->position) : 0;
      memcpy(buffer, f->data.data() + f->position, *got);
      f->position += *got;
      return 0;
    },
    [](void* node, const void* buffer, uint32_t n) {
      auto* f = static_cast<FakeNode*>(node);
      ++f->transfers;
      if (f->fail != 0) return f->fail;
      // Writing past the end grows the data, and resize fills any gap with zeros.
      if (f->position + n > f->data.size()) f->data.resize(f->position + n);
      memcpy(f->data.data() + f->position, buffer, n);
      f->position += n;
      return 0;
    },
    [](void* node, uint32_t position) {
      static_cast<FakeNode*>(node)->position = position;
      return 0;
    },
    [](void* node, uint32_t* position) {
      *position = static_cast<FakeNode*>(node)->position;
      return 0;
    },
};

class Bridge : public ChannelIo {
 protected:
  // A binary channel over a real file of size n whose transfers go to node.
  int bridged(FakeNode* node, size_t n, int mode = 5) {
    // The host file is all 'h', unlike the nodes' pattern, so bytes taken from the wrong source
    // are noticed. The callers give it the same size as the node's data.
    spit(path("host.bin"), std::string(n, 'h'));
    const int chan = open(path("host.bin"), mode, 1);
    // The bridge belongs to the stream, so the control block's stream index is used, not the
    // channel number. The stream keeps a bare pointer to node, which must live until the bridge is
    // detached.
    CFI__attach_bridge(CFI__find_channel(chan)->stream, node, &kFakeOps);
    return chan;
  }
  // The bridge is detached before the close, so the close does not call into the node. It goes
  // straight to CFI__close_channel because CFI_close_file raises an error for bridged entries.
  void unbridge_and_close(int chan) {
    FM_file_control_s* cb = CFI__find_channel(chan);
    ASSERT_NE(cb, nullptr);
    CFI__attach_bridge(cb->stream, nullptr, nullptr);
    CFI__close_channel(cb, 1);
  }
};

TEST_F(Bridge, TransfersGoThroughTheBridge) {
  FakeNode node;
  node.data = pattern(6000);
  const int chan = bridged(&node, 6000);
  std::vector<char> buf(6001);
  int status = 1, n = 6000;
  fm1103(&chan, &n, buf.data() + 1, &status);  // odd address: through the buffer
  ASSERT_EQ(status, 0);
  EXPECT_EQ(std::string(buf.data() + 1, 6000), node.data);
  int p = 0;
  fm1311a(&chan, &p, &status);
  n = 5120;
  fm1103(&chan, &n, buf.data(), &status);  // even and long: straight into the destination
  ASSERT_EQ(status, 0);
  EXPECT_EQ(std::string(buf.data(), 5120), node.data.substr(0, 5120));

  p = 100;
  fm1311a(&chan, &p, &status);
  n = 3;
  fm1203(&chan, &n, "XYZ", &status);
  ASSERT_EQ(status, 0);
  // A short write can stay in the channel's buffer, so the node is inspected only after a flush.
  ASSERT_EQ(CFI__flush(CFI__find_channel(chan)), 0);
  EXPECT_EQ(node.data.substr(100, 3), "XYZ");
  // Position 6000 is the end of the node's data, so this write must extend it, to 6000 + 1024 =
  // 7024 bytes.
  p = 6000;
  fm1311a(&chan, &p, &status);
  n = 1024;
  const std::string more(1024, 'm');
  fm1203(&chan, &n, more.data(), &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(CFI__flush(CFI__find_channel(chan)), 0);
  EXPECT_EQ(node.data.size(), 7024u);
  EXPECT_EQ(node.data.substr(6000), more);
  EXPECT_EQ(slurp(path("host.bin")), std::string(6000, 'h')) << "the host file is not touched";
  unbridge_and_close(chan);
}

// Most codes here lose their base of 1020000 and change sign: 1021003 becomes -1003 and 1020157
// becomes -157. 1021112 is mapped specially, to -120 instead of -1112.
TEST_F(Bridge, FailedTransfersMapToStatuses) {
  const struct {
    bool write;
    int code, ier;
  } cases[] = {
      {false, 1021112, -120}, {false, 1020001, -1},  {false, 1021003, -1003},
      {true, 1021112, -120},  {true, 1020157, -157}, {true, 1021514, -1514},
  };
  for (const auto& c : cases) {
    FakeNode node;
    node.data = pattern(2048);
    const int chan = bridged(&node, 2048);
    // Set only after the channel is open and bridged, so that the failure strikes the transfer
    // under test.
    node.fail = c.code;
    std::vector<char> buf(4096);
    int status = 1, n = c.write ? 4096 : 1024;  // a write reaches the file when the buffer fills
    if (c.write)
      fm1203(&chan, &n, buf.data(), &status);
    else
      fm1103(&chan, &n, buf.data(), &status);
    EXPECT_EQ(status, c.ier) << c.code;
    int code = 5, value = 0;
    fm1440(&chan, &code, &value, &status);
    EXPECT_EQ(value, c.ier) << "the failure is held";
    // The node would now succeed, so a failing status can only be the one the channel holds. In
    // the write rows this also shows that a failed write blocks later reads.
    node.fail = 0;
    const int before = node.transfers;
    n = 4;
    fm1103(&chan, &n, buf.data(), &status);
    EXPECT_EQ(status, c.ier);
    EXPECT_EQ(node.transfers, before) << "a held failure transfers nothing";
    unbridge_and_close(chan);
  }
  EXPECT_EQ(CFI__bridge_ier(0), 0);
}

TEST_F(Bridge, ClosingABridgedEntryIsRefused) {
  for (int disposition : {0, 1}) {
    FakeNode node;
    node.data = pattern(512);
    int chan = bridged(&node, 512);
    // Keeps the number for the cleanup and the table lookup, whatever the refused close does to
    // chan.
    const int was = chan;
    std::string message;
    // The refusal is raised as an exception and not returned, for either disposition.
    EXPECT_EQ(raised_code([&] { CFI_close_file(&chan, disposition); }, &message), 1020185);
    EXPECT_NE(message.find("File should be closed via stream"), std::string::npos) << message;
    // The stream layer still owns the entry: it closes it through its own path.
    unbridge_and_close(was);
    EXPECT_EQ(CFI__find_channel(was), nullptr);
  }
  // A format-3 entry is refused the same way.
  FakeNode node;
  spit(path("r.bin"), "r");
  int chan = open(path("r.bin"), 1, 3);
  const int was = chan;
  CFI__attach_bridge(CFI__find_channel(chan)->stream, &node, &kFakeOps);
  EXPECT_EQ(raised_code([&] { CFI_close_file(&chan, 0); }), 1020185);
  unbridge_and_close(was);
}

// The name is tried as given first, then with only its last part in lower case. The outcomes rely
// on a file system that distinguishes case. In the last row UPPER.TXT already exists, so creating
// it fails and the second try creates upper.txt beside it.
TEST_F(ChannelIo, TryLowerName) {
  ASSERT_EQ(mkdir(path("Sub").c_str(), 0700), 0);
  spit(path("Sub/lower.txt"), "l");
  spit(path("Sub/Mixed.TXT"), "m");
  spit(path("Sub/UPPER.TXT"), "U");
  const struct {
    const char* name;
    int mode, code;
    const char* contents;  // of the file opened
  } cases[] = {
      {"Sub/lower.txt", 1, 0, "l"},
      {"Sub/LOWER.TXT", 1, 0, "l"},  // only the lower-case name exists
      {"Sub/Mixed.TXT", 1, 0, "m"},  // found as given, never lowered
      {"Sub/UPPER.TXT", 1, 0, "U"},
      {"SUB/lower.txt", 1, 1020001, nullptr},  // the directory part is not lowered
      {"Sub/none.txt", 1, 1020001, nullptr},
      // The second try's result is returned: creating the lowered name succeeds.
      {"Sub/UPPER.TXT", 2, 0, ""},
  };
  for (const auto& c : cases) {
    const std::string name = path(c.name);
    int chan = -1;
    EXPECT_EQ(CFI_open_file_try_lower_name(name.c_str(), c.mode, 0, 1, &chan), c.code) << c.name;
    if (c.code != 0) continue;
    FM_file_control_s* cb = CFI__find_channel(chan);
    ASSERT_NE(cb, nullptr);
    // The block's name is the one that was really opened, so the contents show which of the two
    // tries succeeded.
    EXPECT_EQ(slurp(cb->name), c.contents) << cb->name;
    if (c.mode == 2) {
      EXPECT_EQ(std::string(cb->name), path("Sub/upper.txt"));
    }
    EXPECT_EQ(CFI_close_file(&chan, 0), 0);
  }
  // The failed first try must not have emptied or replaced the existing file.
  EXPECT_EQ(slurp(path("Sub/UPPER.TXT")), "U");
}

/* ---- texts through locale lines and binary channels ---- */

class ItiText : public ChannelIo {
 protected:
  void SetUp() override {
    // LC_ALL overrides LC_CTYPE and LANG, so the locale of the machine running the tests has no
    // influence on the texts.
    ChannelIo::SetUp();
    ASSERT_EQ(setenv("LC_ALL", "C.UTF-8", 1), 0);
  }
  void TearDown() override {
    unsetenv("LC_ALL");
    ChannelIo::TearDown();
  }
};

TEST_F(ItiText, LocaleLinesToTexts) {
  const std::string file = path("u.txt");
  // Covers a line ending in CR LF, where both bytes are dropped, a line that is not valid UTF-8,
  // and a last line without a newline. The invalid line fails with 1020198 but is still consumed,
  // so the next read returns "last" and the one after it reports the end, 1020023.
  spit(file, "gr\xc3\xbc\xc3\x9f\r\n\xe2\x82\xac 5\nbad\xff\xfeline\nlast");
  int chan = -1;
  ASSERT_EQ(CFI_open_iti_text(file.c_str(), 1, 0, &chan), 0);
  const struct {
    int code;
    const char* utf8;
  } lines[] = {
      {0, "gr\xc3\xbc\xc3\x9f"}, {0, "\xe2\x82\xac 5"}, {1020198, nullptr}, {0, "last"},
      {1020023, nullptr},
  };
  for (const auto& l : lines) {
    // A recognisable non-null value, so the null check on failure proves that the call itself
    // cleared the pointer.
    TEXT_s* text = reinterpret_cast<TEXT_s*>(1);
    EXPECT_EQ(CFI_read_iti_line(chan, &text), l.code);
    if (l.utf8 == nullptr) {
      EXPECT_EQ(text, nullptr);
      continue;
    }
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(TEXT_to_utf8(text), l.utf8);
    TEXT_free(text);
  }
  ASSERT_EQ(CFI_close_file(&chan, 0), 0);
  // Only locale channels carry texts.
  const int bin = open(file, 1, 1);
  TEXT_s* text = nullptr;
  EXPECT_EQ(CFI_read_iti_line(bin, &text), 1020014);
  EXPECT_EQ(CFI_read_iti_line(99, &text), 1020014);
  // The missing result pointer is reported ahead of the wrong format: this same channel gave
  // 1020014 above.
  EXPECT_EQ(CFI_read_iti_line(bin, nullptr), 1020121);
}

// The locale is the one the environment names at each read, however often it changes between
// reads of the same file.
TEST_F(ItiText, EachLineIsReadInTheLocaleNamedAtTheTime) {
  const std::string file = path("m.txt");
  std::string lines;
  for (int i = 0; i < 5; ++i) lines += "\xc3\xbc\n";  // one two-byte character a line
  spit(file, lines);
  // Each row reads one of the five identical lines, and a failed conversion uses up its line as
  // well. LC_ALL wins when both are set, which is why the last row succeeds although LC_CTYPE
  // names "C".
  const struct {
    const char* lc_all;  // null: unset
    const char* lc_ctype;
    int code;
  } rows[] = {
      {"C.UTF-8", nullptr, 0}, {"C", nullptr, 1020198}, {nullptr, "C.UTF-8", 0},
      {nullptr, "C", 1020198}, {"C.UTF-8", "C", 0},
  };
  int chan = -1;
  ASSERT_EQ(CFI_open_iti_text(file.c_str(), 1, 0, &chan), 0);
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.lc_all ? row.lc_all : "-") + " " +
                 (row.lc_ctype ? row.lc_ctype : "-"));
    if (row.lc_all != nullptr)
      setenv("LC_ALL", row.lc_all, 1);
    else
      unsetenv("LC_ALL");
    if (row.lc_ctype != nullptr)
      setenv("LC_CTYPE", row.lc_ctype, 1);
    else
      unsetenv("LC_CTYPE");
    TEXT_s* text = nullptr;
    EXPECT_EQ(CFI_read_iti_line(chan, &text), row.code);
    if (row.code == 0) {
      ASSERT_NE(text, nullptr);
      EXPECT_STREQ(TEXT_to_utf8(text), "\xc3\xbc");
    } else {
      EXPECT_EQ(text, nullptr);
    }
    if (text != nullptr) TEXT_free(text);
  }
  // TearDown removes only LC_ALL, so LC_CTYPE has to be removed here to keep it from later tests.
  unsetenv("LC_CTYPE");
  ASSERT_EQ(CFI_close_file(&chan, 0), 0);
}

TEST_F(ItiText, TextsToLocaleLines) {
  const std::string file = path("w.txt");
  int chan = -1;
  ASSERT_EQ(CFI_open_iti_text(file.c_str(), 2, 0, &chan), 0);
  // An empty text still writes its newline, which gives the blank line in the expected file. The
  // texts remain the caller's to free after the write.
  for (const char* utf8 : {"plain", "gr\xc3\xbc\xc3\x9f", "", "\xe2\x82\xac"}) {
    TEXT_s* t = TEXT_create_string(utf8);
    EXPECT_EQ(CFI_write_iti_line(chan, t), 0);
    TEXT_free(t);
  }
  EXPECT_EQ(CFI_write_iti_line(chan, nullptr), 1020121);
  ASSERT_EQ(CFI_close_file(&chan, 0), 0);
  EXPECT_EQ(slurp(file), "plain\ngr\xc3\xbc\xc3\x9f\n\n\xe2\x82\xac\n");

  // In a one-byte locale a character it lacks ends the line's output.
  ASSERT_EQ(setenv("LC_ALL", "C", 1), 0);
  ASSERT_EQ(CFI_open_iti_text(path("c.txt").c_str(), 2, 0, &chan), 0);
  // The literal is split because "cd" would otherwise be read as further digits of the hex escape.
  TEXT_s* t = TEXT_create_string(
      "ab\xc3\xbc"
      "cd");
  EXPECT_EQ(CFI_write_iti_line(chan, t), 0);
  TEXT_free(t);
  ASSERT_EQ(CFI_close_file(&chan, 0), 0);
  // The write returned 0 even though the text was cut: output stops before the character that
  // cannot be converted, "cd" is lost too, and the newline still follows.
  EXPECT_EQ(slurp(path("c.txt")), "ab\n");

  const int bin = open(file, 1, 1);
  t = TEXT_create_string("x");
  EXPECT_EQ(CFI_write_iti_line(bin, t), 1020014);
  TEXT_free(t);
}

// The count is in bytes and transfers occupy a multiple of 4. Writing "abc" with 3 adds one zero
// byte, while "long text" with 2 puts out "long", since the rounding takes more of the text when
// there is some. The file is 4 + 8 + 4 + 4 + 0 = 20 bytes.
TEST_F(ItiText, CharsOnBinaryChannels) {
  const std::string file = path("c.bin");
  int chan = open(file, 2, 1);
  const struct {
    const char* utf8;
    int n;
  } writes[] = {
      {"abc", 3},                 // padded to 4
      {"gr\xc3\xbc\xc3\x9f", 6},  // 6 bytes, padded to 8
      {"wxyz", 4},                // no padding
      {"long text", 2},           // n rounded up, of the text itself
      {"", 0},
  };
  for (const auto& w : writes) {
    TEXT_s* t = TEXT_create_string(w.utf8);
    EXPECT_EQ(CFI_write_iti_chars(chan, w.n, t), 0) << w.utf8;
    TEXT_free(t);
  }
  TEXT_s* t = TEXT_create_string("ab");
  // Both refusals write nothing, as the 20-byte dump below confirms.
  EXPECT_EQ(CFI_write_iti_chars(chan, -1, t), 1020121);
  EXPECT_EQ(CFI_write_iti_chars(chan, 1, nullptr), 1020121);
  TEXT_free(t);
  ASSERT_EQ(CFI_close_file(&chan, 0), 0);
  EXPECT_EQ(od(file),
            "0000000 61 62 63 00 67 72 c3 bc c3 9f 00 00 77 78 79 7a\n"
            "0000016 6c 6f 6e 67\n"
            "0000020\n");

  chan = open(file, 1, 1);
  // A read returns n bytes but moves past the whole group of 4. Asking for 2 gives "lo" and also
  // skips "ng", so the channel is then at the end: 0 bytes still succeed there and 1 byte gives
  // 1020023.
  const struct {
    int n, code;
    const char* utf8;
  } reads[] = {
      {3, 0, "abc"}, {6, 0, "gr\xc3\xbc\xc3\x9f"}, {4, 0, "wxyz"}, {2, 0, "lo"},
      {0, 0, ""},    {1, 1020023, nullptr},
  };
  for (const auto& r : reads) {
    TEXT_s* text = nullptr;
    // Starts at a value other than 0, so the later check shows that a successful read stored it.
    int count = 77;
    EXPECT_EQ(CFI_read_iti_chars(chan, r.n, &text, &count), r.code) << r.n;
    if (r.utf8 == nullptr) {
      EXPECT_EQ(text, nullptr);
      continue;
    }
    EXPECT_EQ(count, 0);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(TEXT_to_utf8(text), r.utf8);
    TEXT_free(text);
  }
  ASSERT_EQ(CFI_close_file(&chan, 0), 0);

  // Bytes that are not UTF-8 are not a text.
  spit(path("bad.bin"),
       "a\xff\xfe"
       "b");
  chan = open(path("bad.bin"), 1, 1);
  TEXT_s* text = nullptr;
  int count = 0;
  EXPECT_EQ(CFI_read_iti_chars(chan, 4, &text, &count), 1020198);
  EXPECT_EQ(text, nullptr);
  ASSERT_EQ(CFI_close_file(&chan, 0), 0);
  spit(path("t.txt"), "abcd\n");
  chan = open(path("t.txt"), 1, 2);
  // A text channel is refused just as the binary channels are by the line functions.
  EXPECT_EQ(CFI_read_iti_chars(chan, 4, &text, &count), 1020014);
}

}  // namespace
