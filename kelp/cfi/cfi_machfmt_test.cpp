/*
 * Checks the machine-format code through its outer calls, with a small Python script in the
 * converter's place. The script logs its switches, and runs() reads and empties that log, so a
 * test can tell whether the converter ran and with what. The machine format is picked up by
 * CFI_initialize, so a test that changes the variable must start again before it counts. Header
 * tests patch copies of 304-byte fixtures and compare whole files, and plain tests cover the
 * converting transfers and the machine tags. The expected bytes assume a little-endian host.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_files_testutil.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

namespace {

using namespace cfi_files;

constexpr const char* kPython = "/usr/bin/python3";

// Records its switches as one JSON line, then converts 32-bit words between the byte orders,
// from IN to OUT or in place in TEMPLATE; ZR2MCON_EXIT makes it fail.
constexpr const char* kFakeConverter =
    "#!/usr/bin/python3\n"
    "import json, os, struct, sys\n"
    "with open(os.environ['ZR2MCON_LOG'], 'a') as f: f.write(json.dumps(sys.argv[1:]) + '\\n')\n"
    "code = int(os.environ.get('ZR2MCON_EXIT', '0'))\n"
    "if code: sys.exit(code)\n"
    "sw = dict(a[1:].partition(':')[::2] for a in sys.argv[1:])\n"
    "def swap(d):\n"
    "    n = len(d) // 4\n"
    "    return struct.pack('<%dI' % n, *struct.unpack('>%dI' % n, d[:4*n])) + d[4*n:]\n"
    "if 'TEMPLATE' in sw:\n"
    "    p = sw['TEMPLATE']; d = open(p, 'rb').read(); open(p, 'wb').write(swap(d))\n"
    "else:\n"
    "    open(sw['OUT'], 'wb').write(swap(open(sw['IN'], 'rb').read()))\n";

// Built by shifting, so the result does not depend on the host: {7} gives 00 00 00 07 here and 07
// 00 00 00 from le_words.
std::string be_words(std::initializer_list<uint32_t> words) {
  std::string s;
  for (uint32_t w : words)
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((w >> shift) & 0xFF);
  return s;
}

std::string le_words(std::initializer_list<uint32_t> words) {
  std::string s;
  for (uint32_t w : words)
    for (int shift = 0; shift <= 24; shift += 8) s += static_cast<char>((w >> shift) & 0xFF);
  return s;
}

// Gives a test its own root directory holding the script, an empty temporary directory and a log.
// The foreign format is UNX unless a test changes it; the local tag is ULT.
class MachFmtTest : public cfi_files::FilesTest {
 protected:
  void SetUp() override {
    cfi_files::FilesTest::SetUp();
    root_ = path("root");
    tmp_ = path("tmp");
    ASSERT_EQ(0, mkdir(root_.c_str(), 0700));
    ASSERT_EQ(0, mkdir(tmp_.c_str(), 0700));
    spit(root_ + "/zr2mcon", kFakeConverter);
    ASSERT_EQ(0, chmod((root_ + "/zr2mcon").c_str(), 0755));
    setenv("ZRII_ROOT_DIR", root_.c_str(), 1);
    setenv("ZRII_TMP_DIR", tmp_.c_str(), 1);
    setenv("ZR2MCON_LOG", path("conv.log").c_str(), 1);
    // A value left over from a test that stopped halfway would make the converter fail here.
    unsetenv("ZR2MCON_EXIT");
    setenv("ZRII_MACHINE_FORMAT", "UNX", 1);
    ASSERT_EQ(0, CFI_initialize());  // which reads the machine format
  }
  // The converter's runs, one JSON line each, and forgets them.
  std::vector<std::string> runs() {
    std::vector<std::string> lines;
    std::istringstream in(slurp(path("conv.log")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    unlink(path("conv.log").c_str());
    return lines;
  }
  std::string root_, tmp_;
};

TEST_F(MachFmtTest, ReadingAForeignFileReadsAConvertedCopy) {
  require_tool(kPython, "python3");
  const std::string file = path("my model;x.mdf");  // one argument, blank and all
  const std::string original = be_words({1, 2, 0x01020304});
  // The third word has four different bytes, so a mistake in the order within a word shows as
  // well.
  spit(file, original);
  int chan = -1;
  ASSERT_EQ(0, CFI_open_file(file.c_str(), 1, 26, 1, &chan));
  int values[3] = {}, n = 3, st = 0;
  fm1101(&chan, &n, values, &st);
  EXPECT_EQ(0, st);
  EXPECT_EQ(1, values[0]);
  EXPECT_EQ(2, values[1]);
  EXPECT_EQ(0x01020304, values[2]);
  const std::vector<std::string> calls = runs();
  ASSERT_EQ(1u, calls.size());
  // The list ends in a quote and a bracket. Without those two characters it is the part of the
  // logged line that is known beforehand, up to -OUT:.
  const std::string head =
      json_of({"-FILET:3", "-BATCH", "-SOURCE:UNX", "-DEST:ULT", "-IN:" + file, "-OUT:"});
  const std::string& call = calls[0];
  ASSERT_EQ(head.substr(0, head.size() - 2), call.substr(0, head.size() - 2)) << call;
  // The path lies between that prefix, head.size() - 2 long, and the two closing characters, which
  // leaves call.size() - head.size() characters.
  const std::string copy = call.substr(head.size() - 2, call.size() - head.size());
  // 7 is the length of "/zrconv"; what follows it is chosen by mkdtemp.
  EXPECT_EQ(tmp_ + "/zrconv", copy.substr(0, tmp_.size() + 7)) << copy;
  EXPECT_TRUE(exists(copy));
  ASSERT_EQ(0, CFI_close_file(&chan, 0));
  // Closing the channel must remove the copy and then its directory, while the source file keeps
  // its foreign bytes.
  EXPECT_FALSE(exists(copy));
  EXPECT_FALSE(exists(copy.substr(0, copy.rfind('/'))));
  EXPECT_EQ("", run_ok("ls -A " + shell_quoted(tmp_)));
  EXPECT_EQ(original, slurp(file));
}

TEST_F(MachFmtTest, OpensThatNeedNoConverter) {
  const std::string file = path("a.clf");
  spit(file, be_words({7}));
  struct Case {
    const char* format;  // ZRII_MACHINE_FORMAT, null unset
    int mode;
    int type;
    int code;
  } const cases[] = {
      {"ULT", 1, 21, 0},                             // the local representation
      {"ULT ", 1, 21, 0},  {"UNX", 101, 21, 0},      // conversion skipped
      {"UNX", 1, 0, 0},                              // not a machine-dependent type
      {nullptr, 1, 21, 0}, {"XYZ", 1, 21, 1020182},  // no machine has this tag
      {"", 1, 21, 0},
  };
  for (const Case& c : cases) {
    if (c.format != nullptr)
      setenv("ZRII_MACHINE_FORMAT", c.format, 1);
    else
      unsetenv("ZRII_MACHINE_FORMAT");
    // Without a new start the cases would go on with the format read earlier, UNX from the setup.
    ASSERT_EQ(0, CFI_initialize());
    int chan = -1;
    // 1020182 is the internal status -182 as the public call reports it.
    EXPECT_EQ(c.code, CFI_open_file(file.c_str(), c.mode, c.type, 1, &chan))
        << (c.format ? c.format : "(unset)") << " " << c.mode;
    if (c.code == 0) {
      EXPECT_EQ(0, CFI_close_file(&chan, 0));
    }
    EXPECT_TRUE(runs().empty()) << (c.format ? c.format : "(unset)");
  }
  EXPECT_EQ(be_words({7}), slurp(file));
}

std::vector<std::string> assertions;
// Collects the texts so that the test can examine them after its loop.
bool note_assertion(const char*, int, const char* text) {
  assertions.emplace_back(text);
  return false;
}

// The machine format is an installation setting that the start reads, like the options: a
// host that opens many part files does not translate it for each, which the checked build
// reports as a performance problem after a thousand.
TEST_F(MachFmtTest, TheStartReadsTheMachineFormat) {
  const std::string file = path("k.clf");
  spit(file, be_words({7}));
  setenv("ZRII_MACHINE_FORMAT", "ULT", 1);  // the local machine: nothing to convert
  ASSERT_EQ(0, CFI_initialize());
  // The checking level and the handler are global, so both are put back after the loop.
  MACH__checking_level = 1;
  assertions.clear();
  ERROR_set_assertion_handler(note_assertion);
  // 1100 opens go past the thousand at which repeated translations are reported.
  for (int k = 0; k < 1100; ++k) {
    int chan = -1;
    ASSERT_EQ(0, CFI_open_file(file.c_str(), 1, 21, 1, &chan));
    ASSERT_EQ(0, CFI_close_file(&chan, 0));
  }
  ERROR_set_assertion_handler(nullptr);
  MACH__checking_level = 0;
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(assertions.empty()) << assertions.front();

  // A change reaches the opens at the next start.
  setenv("ZRII_MACHINE_FORMAT", "XYZ", 1);  // no machine's tag
  // The code still holds ULT from the last start, so this open succeeds without a converter.
  int chan = -1;
  ASSERT_EQ(0, CFI_open_file(file.c_str(), 1, 21, 1, &chan));
  ASSERT_EQ(0, CFI_close_file(&chan, 0));
  ASSERT_EQ(0, CFI_initialize());
  EXPECT_EQ(1020182, CFI_open_file(file.c_str(), 1, 21, 1, &chan));
  EXPECT_TRUE(runs().empty());
}

TEST_F(MachFmtTest, ConverterFailures) {
  const std::string file = path("b.clf");
  spit(file, be_words({1}));
  int chan = -1;
  setenv("ZR2MCON_EXIT", "3", 1);
  // Exit code 3 becomes status -96 and so 1020096. The script logs its run before it exits, hence
  // one run, but it writes no copy, and the private directory must be gone again.
  EXPECT_EQ(1020096, CFI_open_file(file.c_str(), 1, 21, 1, &chan));
  EXPECT_EQ("", run_ok("ls -A " + shell_quoted(tmp_)));
  EXPECT_EQ(1u, runs().size());
  // Written for the other machine: the close reports it, the file stays local.
  ASSERT_EQ(0, CFI_open_file(path("c.clf").c_str(), 2, 21, 1, &chan));
  int w = 9, n = 1, st = 0;
  // fm1201 writes local bytes and leaves the foreign form to the close. The converter fails there,
  // so the file keeps 09 00 00 00.
  fm1201(&chan, &n, &w, &st);
  EXPECT_EQ(1020096, CFI_close_file(&chan, 0));
  EXPECT_EQ(le_words({9}), slurp(path("c.clf")));
  EXPECT_EQ(1u, runs().size());
  unsetenv("ZR2MCON_EXIT");
  unsetenv("ZRII_ROOT_DIR");
  // Two ways of not reaching the converter give different codes: no root directory set at all, and
  // a root that does not exist. In the first the script is not started, so the log stays empty.
  EXPECT_EQ(CFI_err_file_not_found, CFI_open_file(file.c_str(), 1, 21, 1, &chan));
  EXPECT_TRUE(runs().empty());
  setenv("ZRII_ROOT_DIR", path("nowhere").c_str(), 1);
  EXPECT_EQ(CFI_err_unknown_system_error, CFI_open_file(file.c_str(), 1, 21, 1, &chan));
}

TEST_F(MachFmtTest, WrittenFilesAreConvertedAtClose) {
  // Pairs an open mode with a close disposition. A nonzero disposition cancels the conversion in
  // modes 2 and 3; modes 4 and 5 convert either way, and the scratch file of mode 7 does not
  // convert at all.
  struct Case {
    int mode;
    int disposition;
    bool converts;
  } const cases[] = {
      {2, 0, true}, {2, 1, false}, {3, 0, true},  {3, 1, false},   {4, 1, true},
      {5, 0, true}, {5, 1, true},  {7, 0, false}, {2, 100, false},
  };
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.mode) + "/" + std::to_string(c.disposition);
    // The name carries both numbers, as in w2_0.clf, so no case meets a file left by another.
    const std::string file =
        path("w" + std::to_string(c.mode) + "_" + std::to_string(c.disposition) + ".clf");
    const std::string original = be_words({1, 2});
    // Mode 2 creates its file, so it starts without one; the others get existing contents.
    if (c.mode != 2) spit(file, original);
    int chan = -1;
    ASSERT_EQ(0, CFI_open_file(c.mode == 7 ? nullptr : file.c_str(), c.mode, 21, 1, &chan)) << what;
    if (c.mode == 2) {
      const int words[2] = {5, 6};
      int n = 2, st = 0;
      fm1201(&chan, &n, words, &st);
      ASSERT_EQ(0, st);
    }
    EXPECT_EQ(0, CFI_close_file(&chan, c.disposition)) << what;
    const std::vector<std::string> calls = runs();
    if (!c.converts) {
      EXPECT_TRUE(calls.empty()) << what;
      // Discarding in mode 3 must leave the earlier contents as they were, neither rewritten nor
      // swapped.
      if (c.mode == 3) {
        EXPECT_EQ(original, slurp(file)) << what;
      }
      continue;
    }
    ASSERT_EQ(1u, calls.size()) << what;
    EXPECT_EQ(json_of({"-FILET:1", "-BATCH", "-DEST:UNX", "-SOURCE:ULT", "-TEMPLATE:" + file}),
              calls[0]);
    // Only mode 2 wrote words in local order. The other files were big-endian from the start, so
    // their bytes after the script's swap prove nothing about the format.
    if (c.mode == 2) {
      EXPECT_EQ(be_words({5, 6}), slurp(file)) << what;
    }
  }
}

// Ending the file interface keeps a marked channel and converts what it wrote for the other
// machine, as its own close would; only a converter failure leaves the file local, and says so.
// An unmarked channel is discarded, with nothing to convert.
TEST_F(MachFmtTest, EndingTheFileInterfaceConvertsAMarkedWrittenFile) {
  // When told to fail, the script exits before it touches the file, so that case expects the words
  // still in little-endian order.
  struct Case {
    const char* converter_exit;  // null: the converter succeeds
    std::string bytes;
    int status;
  } const cases[] = {
      {nullptr, be_words({5, 6}), 0},
      {"3", le_words({5, 6}), -96},  // the status form of 1020096
  };
  for (const Case& c : cases) {
    const std::string what = c.converter_exit != nullptr ? "failing" : "succeeding";
    if (c.converter_exit != nullptr) setenv("ZR2MCON_EXIT", c.converter_exit, 1);
    const std::string kept = path("kept_" + what + ".clf");
    const std::string dropped = path("dropped_" + what + ".clf");
    int marked = -1, unmarked = -1;
    ASSERT_EQ(0, CFI_open_file(kept.c_str(), 2, 21, 1, &marked)) << what;
    ASSERT_EQ(0, CFI_open_file(dropped.c_str(), 2, 21, 1, &unmarked)) << what;
    const int words[2] = {5, 6};
    int n = 2, st = 0;
    fm1201(&marked, &n, words, &st);
    ASSERT_EQ(0, st) << what;
    fm1201(&unmarked, &n, words, &st);
    ASSERT_EQ(0, st) << what;
    // Only this channel is marked. The other one received the same words, so a single converter
    // run and a missing file show that it was dropped unconverted.
    fm1420(&marked, &st);
    ASSERT_EQ(0, st) << what;
    // A value that neither case expects, so a status that was never set would show.
    int status = 12345;
    fm1901(&status);
    EXPECT_EQ(c.status, status) << what;
    EXPECT_EQ(c.bytes, slurp(kept)) << what;
    EXPECT_FALSE(exists(dropped)) << what;
    const std::vector<std::string> calls = runs();
    ASSERT_EQ(1u, calls.size()) << what;
    EXPECT_EQ(json_of({"-FILET:1", "-BATCH", "-DEST:UNX", "-SOURCE:ULT", "-TEMPLATE:" + kept}),
              calls[0]);
    unsetenv("ZR2MCON_EXIT");
    // fm1901 ended the file interface, so the next case needs a new start.
    ASSERT_EQ(0, CFI_initialize());
  }
}

// Uses no fixture class, so it starts the modules and makes its directory itself. Python packs the
// reference file, which keeps the expected bytes independent of the code being checked.
TEST(MachFmtTransfers, ConvertWithBigEndianIeee) {
  require_tool(kPython, "python3");
  require_tool("/usr/bin/od", "coreutils");
  MACH_init_module();
  SM_init_module();
  ASSERT_EQ(0, CFI_initialize());
  char templ[] = "/tmp/cfimachXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(templ));
  const std::string dir = templ;
  const std::string reference = dir + "/ref.bin", written = dir + "/out.bin";
  run_ok(
      std::string(kPython) +
      " -c \"import math,struct,sys; open(sys.argv[1],'wb').write("
      "struct.pack('>3i',1,-2,0x12345678)+struct.pack('>2f',1.5,-0.25)+"
      "struct.pack('>2d',math.pi,-1e300)+struct.pack('>3h',1,-2,0x1234)+struct.pack('>i',7))\" " +
      shell_quoted(reference));

  // The reads follow the reference in order: 12 bytes of ints, 8 of floats, 16 of doubles, 6 of
  // shorts and 4 for the last int, 46 in all. A transfer of the wrong size would upset the ones
  // after it.
  int chan = -1, st = 0;
  ASSERT_EQ(0, CFI_open_file(reference.c_str(), 101, 0, 1, &chan));
  int ints[3] = {}, one[1] = {};
  float floats[2] = {};
  double doubles[2] = {};
  int16_t shorts[3] = {};
  int n3 = 3, n2 = 2, n1 = 1;
  fm1101u(&chan, &n3, ints, &st);
  EXPECT_EQ(0, st);
  fm1106u(&chan, &n2, floats, &st);
  fm1102u(&chan, &n2, doubles, &st);
  fm1107u(&chan, &n3, shorts, &st);
  fm1104u(&chan, &n1, one, &st);
  EXPECT_EQ(0, st);
  EXPECT_EQ((std::vector<int>{1, -2, 0x12345678}), std::vector<int>(ints, ints + 3));
  EXPECT_EQ(1.5f, floats[0]);
  EXPECT_EQ(-0.25f, floats[1]);
  EXPECT_EQ(M_PI, doubles[0]);
  EXPECT_EQ(-1e300, doubles[1]);
  EXPECT_EQ((std::vector<int16_t>{1, -2, 0x1234}), std::vector<int16_t>(shorts, shorts + 3));
  EXPECT_EQ(7, one[0]);
  // A failed read converts nothing.
  int past[1] = {42};
  // The 46 bytes are used up, so this read fails with -23. An untouched 42 shows that nothing was
  // swapped; a conversion would have made it 0x2A000000.
  fm1101u(&chan, &n1, past, &st);
  EXPECT_EQ(-23, st);
  EXPECT_EQ(42, past[0]);
  ASSERT_EQ(0, CFI_close_file(&chan, 0));

  ASSERT_EQ(0, CFI_open_file(written.c_str(), 102, 0, 1, &chan));
  // The buffers still hold the values read above, so writing them in the same order must reproduce
  // the reference file.
  fm1201u(&chan, &n3, ints, &st);
  EXPECT_EQ(0, st);
  EXPECT_EQ(static_cast<int>(__builtin_bswap32(1)), ints[0]);  // stays converted
  fm1206u(&chan, &n2, floats, &st);
  fm1202u(&chan, &n2, doubles, &st);
  fm1207u(&chan, &n3, shorts, &st);
  EXPECT_EQ(static_cast<int16_t>(0x3412), shorts[2]);
  fm1204u(&chan, &n1, one, &st);
  EXPECT_EQ(0, st);
  ASSERT_EQ(0, CFI_close_file(&chan, 0));
  const std::string od = "od -A d -t x1 ";
  EXPECT_EQ(run_ok(od + shell_quoted(reference)), run_ok(od + shell_quoted(written)));
  // Fixed bytes, so that two equally wrong files could not pass: 1, -2 and 0x12345678, then 1.5 as
  // 3f c0 00 00.
  EXPECT_EQ("0000000 00 00 00 01 ff ff ff fe 12 34 56 78 3f c0 00 00",
            run_ok(od + shell_quoted(written) + " | head -1"));
  run_ok("rm -rf " + shell_quoted(dir));
}

// Works on numbered copies, so a test may write to one and compare it with another patched by
// hand. A patch overwrites as many bytes as it brings, so the offsets after it hold, and keep cuts
// the file short.
class HeaderTest : public cfi_files::FilesTest {
 protected:
  // A copy of a fixture with some bytes replaced.
  std::string fixture(const char* name, std::initializer_list<std::pair<int, std::string>> patches,
                      size_t keep = std::string::npos) {
    std::string bytes = slurp(std::string(ZR_SOURCE_DIR) + "/testdata/cfi/" + name);
    EXPECT_EQ(304u, bytes.size()) << name;
    for (const auto& [at, with] : patches)
      bytes.replace(static_cast<size_t>(at), with.size(), with);
    const std::string out = path(std::to_string(++count_) + "_" + name);
    spit(out, bytes.substr(0, keep));
    return out;
  }
  int open(const std::string& file, int mode) {
    int chan = -1;
    EXPECT_EQ(0, CFI_open_file(file.c_str(), mode, 0, 1, &chan)) << file;
    return chan;
  }
  bool same(const std::string& a, const std::string& b) {
    return std::system(("cmp -s " + shell_quoted(a) + " " + shell_quoted(b)).c_str()) == 0;
  }
  int count_ = 0;
};

TEST_F(HeaderTest, ReadsBothByteOrders) {
  int chan = open(fixture("oldhdr_be.prt", {}), 1);
  // A position inside the header and away from 0, so a call that did not restore it would be
  // noticed.
  int at = 7, st = 0;
  fm1311a(&chan, &at, &st);
  CFI_header_s h{};
  // 0xF4 asks for status 0x04, dates 0x10, description 0x20, customer 0x40 and machine 0x80.
  ASSERT_EQ(0, CFI_get_part_file_header(chan, 0xF4, &h));
  EXPECT_EQ(0xF4, h.h_flg);
  EXPECT_EQ(4, h.h_mch);
  EXPECT_EQ(0x1234, h.h_sts);
  EXPECT_EQ("Hello", std::string(h.h_dsc.text, h.h_dsc.length));
  EXPECT_EQ("ACM", std::string(h.h_cus.text, h.h_cus.length));
  EXPECT_EQ(20000u, h.h_cdt.date);
  EXPECT_EQ(1234u, h.h_cdt.time);
  int position = -1;
  fm1310a(&chan, &position, &st);
  EXPECT_EQ(7, position);
  const int machine_code = 13, version_code = 14;
  int value = -1;
  fm1440(&chan, &machine_code, &value, &st);
  EXPECT_EQ(0, st);
  EXPECT_EQ(4, value);
  fm1440(&chan, &version_code, &value, &st);
  EXPECT_EQ(0, st);
  EXPECT_EQ(11, value);
  CFI_close_file(&chan, 0);

  chan = open(fixture("oldhdr_le.prt", {}), 1);
  CFI_header_s l{};
  ASSERT_EQ(0, CFI_get_part_file_header(chan, 0xF4, &l));
  EXPECT_EQ(0xE4, l.h_flg);  // a date of 0 is no date
  EXPECT_EQ(15, l.h_mch);
  EXPECT_EQ(-2, l.h_sts);
  // 132 characters fill the text completely, and the customer text below is empty, so both ends of
  // the allowed length are covered.
  EXPECT_EQ(std::string(132, 'd'), std::string(l.h_dsc.text, l.h_dsc.length));
  EXPECT_EQ(0u, l.h_cus.length);
  fm1440(&chan, &version_code, &value, &st);
  EXPECT_EQ(12, value);
  CFI_close_file(&chan, 0);

  // Machine 10 writes EBCDIC characters.
  chan = open(
      fixture("oldhdr_be.prt", {{28, std::string("\x00\x04", 2)}, {34, "\xC8\x85\x93\x93\x96"}}),
      1);
  CFI_header_s e{};
  ASSERT_EQ(0, CFI_get_part_file_header(chan, 0x20 | 0x80, &e));
  EXPECT_EQ(10, e.h_mch);
  // The patch set code 4, which is machine 10, and put five EBCDIC letters at 34, right after the
  // two-byte length at 32, which still says 5.
  EXPECT_EQ("Hello", std::string(e.h_dsc.text, e.h_dsc.length));
  CFI_close_file(&chan, 0);
}

TEST_F(HeaderTest, BadHeaders) {
  // The values sit at the edges: 0x010C is 268, one below the minimum length; 0x85 is 133, one
  // above the text room; 0x0303 is the same in both byte orders; 0x54 is 84, one past the last
  // code. The file cut at 200 bytes passes the probe but ends before the dates at 300.
  struct Case {
    const char* what;
    std::initializer_list<std::pair<int, std::string>> patches;
    int mask;
    int code;
    size_t keep;
  } const cases[] = {
      {"magic", {{2, "ZRIX"}}, 0x04, 1020150, std::string::npos},
      {"version 10", {{8, std::string("\x00\x0A", 2)}}, 0x04, 1020183, std::string::npos},
      {"version 0x0A00", {{8, std::string("\x0A\x00", 2)}}, 0x04, 1020183, std::string::npos},
      {"length 268", {{0, std::string("\x01\x0C", 2)}}, 0x04, 1020150, std::string::npos},
      {"length 0xFFFF", {{0, "\xFF\xFF"}}, 0x04, 1020150, std::string::npos},
      {"description 133", {{32, std::string("\x00\x85", 2)}}, 0x20, 1020143, std::string::npos},
      {"description 0xFFFF", {{32, "\xFF\xFF"}}, 0x20, 1020143, std::string::npos},
      {"customer 133", {{166, std::string("\x00\x85", 2)}}, 0x40, 1020143, std::string::npos},
      {"machine 0x0303", {{28, "\x03\x03"}}, 0x04, 1020182, std::string::npos},
      {"machine 0x5400", {{28, std::string("\x54\x00", 2)}}, 0x04, 1020182, std::string::npos},
      {"short file", {}, 0x10, 1020181, 200},
      {"no header", {}, 0x04, 1020181, 5},
  };
  for (const Case& c : cases) {
    const std::string file = fixture("oldhdr_be.prt", c.patches, c.keep);
    int chan = open(file, 1);
    CFI_header_s h{};
    EXPECT_EQ(c.code, CFI_get_part_file_header(chan, c.mask, &h)) << c.what;
    int position = -1, st = 0;
    // A transfer past the end would leave a failure held on the channel, so a status of 0 here
    // shows that the refusal came before one was tried.
    fm1310a(&chan, &position, &st);
    EXPECT_EQ(0, st) << c.what;
    EXPECT_EQ(0, position) << c.what;
    CFI_close_file(&chan, 0);
  }
  int chan = -1;
  // The header itself is valid, but the channel is opened with format 2 rather than 1, so the call
  // stops at -14 without reading.
  ASSERT_EQ(0, CFI_open_file(fixture("oldhdr_be.prt", {}).c_str(), 1, 0, 2, &chan));
  CFI_header_s h{};
  EXPECT_EQ(1020014, CFI_get_part_file_header(chan, 0x04, &h));
  const int code = 14;
  int value = 0, st = 0;
  fm1440(&chan, &code, &value, &st);
  EXPECT_EQ(-14, st);
  CFI_close_file(&chan, 0);
}

TEST_F(HeaderTest, WritesInTheHeadersOwnRepresentation) {
  require_tool("/usr/bin/cmp", "diffutils");
  const std::string pristine = fixture("oldhdr_be.prt", {});
  const std::string file = fixture("oldhdr_be.prt", {});
  int chan = open(file, 5);
  CFI_header_s h{};
  h.h_sts = 0x0102;
  h.h_dsc.length = 3;
  memcpy(h.h_dsc.text, "Bye", 3);
  h.h_cdt.date = 1;
  h.h_cdt.time = 2;
  // Refusals change nothing.
  EXPECT_EQ(CFI_err_invalid_request, CFI_set_part_file_header(chan, 0x80 | 0x04, &h));
  CFI_header_s big = h;
  big.h_cus.length = 133;
  // The status in the same mask is acceptable, yet it must not be written once the customer length
  // is refused. The comparison after the close checks this for both refusals.
  EXPECT_EQ(CFI_err_parameter_too_big, CFI_set_part_file_header(chan, 0x04 | 0x40, &big));
  ASSERT_EQ(0, CFI_close_file(&chan, 0));
  EXPECT_TRUE(same(pristine, file));

  chan = open(file, 5);
  ASSERT_EQ(0, CFI_set_part_file_header(chan, 0x04 | 0x20 | 0x10, &h));
  ASSERT_EQ(0, CFI_close_file(&chan, 0));
  // The literal is split because B is a hex digit and would be drawn into the \x03 escape. The two
  // zeros after Bye cover the last letters of the fixture's Hello.
  const std::string expected =
      fixture("oldhdr_be.prt", {{30, std::string("\x01\x02", 2)},
                                {32, std::string("\x00\x03"
                                                 "Bye\x00\x00",
                                                 7)},
                                {300, std::string("\x00\x01\x00\x02", 4)}});
  EXPECT_TRUE(same(expected, file));

  // At 302 bytes the date fits and the time does not. The status at 30 would fit too, but the
  // range is checked as a whole, so the file must stay as it was.
  const std::string cut = fixture("oldhdr_be.prt", {}, 302);
  chan = open(cut, 5);
  EXPECT_EQ(1020181, CFI_set_part_file_header(chan, 0x04 | 0x10, &h));
  int position = -1, st = 0;
  fm1310a(&chan, &position, &st);
  EXPECT_EQ(0, st);
  ASSERT_EQ(0, CFI_close_file(&chan, 0));
  EXPECT_TRUE(same(fixture("oldhdr_be.prt", {}, 302), cut));

  const std::string le = fixture("oldhdr_le.prt", {});
  chan = open(le, 5);
  // -3 is 0xFFFD in 16 bits, stored low byte first in this little-endian header.
  h.h_sts = -3;
  ASSERT_EQ(0, CFI_set_part_file_header(chan, 0x04, &h));
  ASSERT_EQ(0, CFI_close_file(&chan, 0));
  EXPECT_TRUE(same(fixture("oldhdr_le.prt", {{30, "\xFD\xFF"}}), le));
}

TEST(MachFmtTags, TagsAndMachines) {
  MACH_init_module();
  struct TagCase {
    int machine;
    const char* tag;
  } const tags[] = {{15, "ULT "}, {0, "    "}, {74, "IBM "}, {100, "????"}, {-1, "????"}};
  for (const TagCase& c : tags) {
    // Filled without a terminator, so the comparison gives the length of 4.
    char name[4];
    fm1873(&c.machine, name);
    EXPECT_EQ(std::string(c.tag), std::string(name, 4)) << c.machine;
  }
  // The first tag that begins with the name wins: D stops at machine 2, DG goes on to 9. A single
  // blank matches the blank tag of machine 0, an empty name matches nothing, and case counts.
  struct NameCase {
    const char* name;
    int machine;
    int status;
  } const names[] = {{"UNX", 1, 0},  {"ULT ", 7, 0},    {"IBM EXTRA", 10, 0},
                     {"D", 2, 0},    {"DG", 9, 0},      {" ", 0, 0},
                     {"", -1, -182}, {"XYZ", -1, -182}, {"unx", -1, -182}};
  for (const NameCase& c : names) {
    C_LINE l{};
    l.length = static_cast<uint32_t>(strlen(c.name));
    memcpy(l.text, c.name, l.length);
    // Both starting values matter: -1 must survive a failed lookup, and 5 must be replaced by a
    // status in either outcome.
    int machine = -1, st = 5;
    fm1874(&l, &machine, &st);
    EXPECT_EQ(c.status, st) << c.name;
    EXPECT_EQ(c.machine, machine) << c.name;
  }
}

}  // namespace
