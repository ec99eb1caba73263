// The compressed form of drawing data against Python's zlib, against hand-written bytes, and its
// failures.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kelp/cgm/cgm.h"
#include "kelp/cgm/cgm_private.h"
#include "kelp/error/error.h"
#include "kelp/sm/sm.h"
#include "testkit/files.h"
#include "testkit/kelp_test.h"

namespace {

using testkit::run_ok;
using testkit::shell_quoted;
using testkit::slurp;
using testkit::spit;

const std::string kEnd = "Drawing CGM end of compressed file sign\n";
const char kPython[] = "/usr/bin/python3";
char* const kSentinel = reinterpret_cast<char*>(0x1);

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// Clear-text CGM as drawings carry it: element lines with coordinates.
std::string cgm_text(size_t n) {
  std::string s = "BEGMF 'sheet 1';\nMFVERSION 1;\nBEGPIC 'Front view';\nBEGPICBODY;\n";
  uint32_t x = 7;
  char line[128];
  while (s.size() < n) {
    x = x * 1664525u + 1013904223u;
    const int k = std::snprintf(line, sizeof line, "LINE (%u.%02u,%u.%02u) (%u.%02u,%u.%02u);\n",
                                (x >> 20) % 500, (x >> 4) % 100, (x >> 12) % 400, x % 97,
                                (x >> 8) % 500, (x >> 16) % 100, (x >> 2) % 400, (x >> 24) % 100);
    s.append(line, static_cast<size_t>(k));
  }
  s.resize(n);
  return s;
}

uint64_t transient_live() {
  SM_statistics_s st;
  SM_ask_statistics(&st);
  return st.transient_allocs - st.transient_frees;
}

class CgmCompress : public testkit::LoggedStorageTest {
 protected:
  void SetUp() override {
    LoggedStorageTest::SetUp();
    ASSERT_FALSE(dir_.name().empty());
  }
  std::string path(const std::string& leaf) const { return dir_.path(leaf); }

  // Our compressed form of data; fails the test when compression fails.
  std::string compress(const std::string& data) {
    CGM_DRAWING_data_s block{static_cast<int>(data.size()), const_cast<char*>(data.data())};
    char* out = kSentinel;
    const int n = CGM_DRAWING_compress_cgm_data(&block, &out);
    EXPECT_GT(n, 0);
    EXPECT_NE(out, nullptr);
    if (n <= 0 || out == nullptr) return std::string();
    EXPECT_EQ(SM_length(out), n + 1);
    std::string form(out, static_cast<size_t>(n));
    SM_free(out);
    return form;
  }

  // Our data from a form, with the block's length checked; raises what the call raises.
  std::string uncompress(const std::string& form) {
    char* out = kSentinel;
    const int n = CGM_DRAWING_uncompress_cgm_data(form.data(), static_cast<int>(form.size()), &out);
    if (n == 0) {
      EXPECT_EQ(out, nullptr);
      return std::string();
    }
    EXPECT_NE(out, nullptr);
    EXPECT_EQ(SM_length(out), n + 1);
    std::string data(out, static_cast<size_t>(n));
    SM_free(out);
    return data;
  }

  // Runs a Python program with zlib; the files it names lie in the test's directory.
  std::string python(const std::string& program) {
    if (!testkit::have(kPython, "python3")) return std::string();
    spit(path("check.py"), "import sys, zlib\n" + program);
    return run_ok(std::string(kPython) + " " + shell_quoted(path("check.py")) + " " +
                  shell_quoted(dir_.name()));
  }

  // Python's form of data + end text at a level.
  std::string python_form(const std::string& data, int level) {
    spit(path("plain"), data + kEnd);
    python("d = sys.argv[1]\nopen(d + '/form', 'wb').write(zlib.compress(open(d + '/plain', "
           "'rb').read(), " + std::to_string(level) + "))\n");
    return slurp(path("form"));
  }

  testkit::TempDir dir_{"cgm"};
};

TEST_F(CgmCompress, OurFormsInflateInPythonToTheDataAndTheEndText) {
  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"abc", "abc"},
      {"5120 random", random_bytes(5120, 1)},
      {"65536 random", random_bytes(65536, 2)},
      {"1 MiB CGM text", cgm_text(1 << 20)},
  };
  std::string program = "d = sys.argv[1]\n";
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string form = compress(cases[i].data);
    ASSERT_GE(form.size(), 2u);
    // zlib's header for deflate with a 32 KiB window at its fastest level.
    EXPECT_EQ(static_cast<unsigned char>(form[0]), 0x78);
    EXPECT_EQ(static_cast<unsigned char>(form[1]), 0x01);
    const std::string n = std::to_string(i);
    spit(path("form" + n), form);
    // One stream, nothing after it.
    program += "o = zlib.decompressobj()\n"
               "out = o.decompress(open(d + '/form" + n + "', 'rb').read())\n"
               "assert o.eof and not o.unused_data\n"
               "open(d + '/out" + n + "', 'wb').write(out)\n";
  }
  python(program);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(slurp(path("out" + std::to_string(i))), cases[i].data + kEnd);
  }
}

TEST_F(CgmCompress, PythonFormsAtLevelsOneAndNineComeBack) {
  const std::string datas[] = {"x", "abc", random_bytes(5120, 3), cgm_text(200000)};
  for (int level : {1, 9}) {
    for (const std::string& data : datas) {
      SCOPED_TRACE(std::to_string(level) + "/" + std::to_string(data.size()));
      const std::string form = python_form(data, level);
      ASSERT_FALSE(form.empty());
      EXPECT_EQ(uncompress(form), data);
    }
  }
}

TEST_F(CgmCompress, OurFormsComeBackThroughOurs) {
  for (const std::string& data : {std::string("a"), random_bytes(70000, 4), cgm_text(300001)}) {
    SCOPED_TRACE(data.size());
    EXPECT_EQ(uncompress(compress(data)), data);
  }
}

// Forms far smaller than their data: the output room has to grow several times over.
TEST_F(CgmCompress, DataManyTimesTheFormComesBackWhole) {
  // A 100-byte form of n bytes: text after enough random bytes to bring the form to 100.
  if (!testkit::have(kPython, "python3")) return;
  for (int n : {900, 1500, 2500}) {
    SCOPED_TRACE(n);
    python("d = sys.argv[1]\nimport random\nend = b'" + std::string("Drawing CGM end of compressed file sign\\n") +
           "'\n"
           "for seed in range(200):\n"
           "  r = random.Random(seed)\n"
           "  for k in range(0, 80):\n"
           "    data = bytes(r.randrange(256) for _ in range(k)) + b'abcdefgh' * " +
           std::to_string(n) + "\n"
           "    data = data[:" + std::to_string(n) + "]\n"
           "    f = zlib.compress(data + end, 1)\n"
           "    if len(f) == 100:\n"
           "      open(d + '/plain', 'wb').write(data); open(d + '/form', 'wb').write(f); sys.exit(0)\n"
           "sys.exit(1)\n");
    const std::string form = slurp(path("form"));
    ASSERT_EQ(form.size(), 100u);
    EXPECT_EQ(uncompress(form), slurp(path("plain")));
  }
  // About 1000:1.
  const std::string zeros(8 << 20, '\0');
  const std::string form = python_form(zeros, 9);
  ASSERT_FALSE(form.empty());
  EXPECT_GT(zeros.size() / form.size(), 900u);
  EXPECT_EQ(uncompress(form), zeros);
}

// A stored block written out by hand: "abc" and the end text, then their Adler-32.
TEST_F(CgmCompress, HandWrittenForms) {
  const std::string stored = std::string("\x78\x01\x01\x2B\x00\xD4\xFF", 7) + "abc" + kEnd +
                             std::string("\x4E\xF0\x0F\x26", 4);
  EXPECT_EQ(uncompress(stored), "abc");
  // Bytes after the stream's end are not the stream's.
  EXPECT_EQ(uncompress(stored + "trailing"), "abc");
  EXPECT_EQ(uncompress(stored + stored), "abc");
  // The end text alone, and fewer inflated bytes than the end text: no data, no block.
  const std::string only_end = std::string("\x78\x01\x01\x28\x00\xD7\xFF", 7) + kEnd +
                               std::string("\x1E\xB3\x0E\x00", 4);
  const std::string short_text = std::string("\x78\x01\x01\x03\x00\xFC\xFF", 7) + "abc" +
                                 std::string("\x02\x4D\x01\x27", 4);
  for (const std::string& form : {only_end, short_text}) {
    const uint64_t live = transient_live();
    char* out = kSentinel;
    EXPECT_EQ(CGM_DRAWING_uncompress_cgm_data(form.data(), static_cast<int>(form.size()), &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(transient_live(), live);
  }
}

TEST_F(CgmCompress, DamagedFormsRaiseWithZlibStatus) {
  const std::string good = std::string("\x78\x01\x01\x2B\x00\xD4\xFF", 7) + "abc" + kEnd +
                           std::string("\x4E\xF0\x0F\x26", 4);
  std::string bad_sum = good;
  bad_sum.back() = '\x27';
  std::string bad_nlen = good;
  bad_nlen[5] = '\xD5';
  const struct {
    const char* name;
    std::string form;
    int code;
  } cases[] = {
      {"header check", std::string("\x78\x00\x01\x2B", 4), 3},  // Z_DATA_ERROR
      {"not deflate", std::string("\x79\x9C\x01\x2B", 4), 3},
      {"Adler-32", bad_sum, 3},
      {"stored length", bad_nlen, 3},
      {"block type 3", std::string("\x78\x01\x07\x00\x00", 5), 3},
      {"preset dictionary", std::string("\x78\x20\x00\x00\x00\x01\x03\x00", 8), 2},  // Z_NEED_DICT
      {"text", std::string("BEGMF 'sheet';"), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t live = transient_live();
    char* out = kSentinel;
    const testkit::Raised r = testkit::raised([&] {
      CGM_DRAWING_uncompress_cgm_data(c.form.data(), static_cast<int>(c.form.size()), &out);
    });
    EXPECT_EQ(r.code, c.code);
    EXPECT_NE(r.message.find("Failed attempt to uncompress data."), std::string::npos) << r.message;
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(transient_live(), live);
  }
}

// Input that ends before its stream does: every cut of a small form, theirs and ours.
TEST_F(CgmCompress, EveryTruncationRaisesWithNoData) {
  const std::string data = cgm_text(1200);
  // A stack trace per raise would make the sweep slow.
  const bool traceback = ERROR_ask_traceback();
  ERROR_set_traceback(false);
  for (const std::string& form : {compress(data), python_form(data, 9)}) {
    ASSERT_GT(form.size(), 10u);
    const uint64_t live = transient_live();
    for (size_t cut = 1; cut < form.size(); ++cut) {
      SCOPED_TRACE(cut);
      char* out = kSentinel;
      const testkit::Raised r = testkit::raised(
          [&] { CGM_DRAWING_uncompress_cgm_data(form.data(), static_cast<int>(cut), &out); });
      ASSERT_EQ(r.code, 5);  // Z_BUF_ERROR
      EXPECT_NE(r.message.find("Failed attempt to uncompress data."), std::string::npos);
      EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(transient_live(), live);
  }
  ERROR_set_traceback(traceback);
}

TEST_F(CgmCompress, NoInputGivesNothing) {
  const char zero_first[] = {'\0', '\x78', '\x01'};
  const char form[] = {'\x78', '\x01'};
  const struct {
    const char* name;
    const char* input;
    int length;
  } cases[] = {
      {"null", nullptr, 10}, {"length 0", form, 0}, {"negative", form, -5},
      {"first byte 0", zero_first, 3}, {"lowest int", form, INT32_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t live = transient_live();
    char* out = kSentinel;
    int n = -1;
    EXPECT_EQ(testkit::raised([&] { n = CGM_DRAWING_uncompress_cgm_data(c.input, c.length, &out); })
                  .code,
              0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(transient_live(), live);
  }
  // Nowhere to put a result.
  EXPECT_EQ(testkit::raised([&] { CGM_DRAWING_uncompress_cgm_data(form, 2, nullptr); }).code, 2);
}

// The result must fit the int length and one storage block; the bound is lowered here so that
// the refusal needs no gigabytes.
TEST_F(CgmCompress, ResultLongerThanTheBoundRaises) {
  const std::string data = cgm_text(2500);
  const std::string form = compress(data);
  for (int64_t bound : {int64_t{0}, int64_t{1}, int64_t{2499}}) {
    SCOPED_TRACE(bound);
    const uint64_t live = transient_live();
    char* out = kSentinel;
    const testkit::Raised r = testkit::raised([&] {
      CGM__uncompress_cgm_data(form.data(), static_cast<int>(form.size()), &out, bound);
    });
    EXPECT_EQ(r.code, 5);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(transient_live(), live);
  }
  char* out = nullptr;
  ASSERT_EQ(CGM__uncompress_cgm_data(form.data(), static_cast<int>(form.size()), &out, 2500), 2500);
  EXPECT_EQ(std::string(out, 2500), data);
  SM_free(out);
  EXPECT_EQ(CGM__MAX_DATA_LENGTH + CGM_DRAWING_END_TEXT_LENGTH, int64_t{INT32_MAX});
}

// The address space this process has mapped, from the kernel's account.
uint64_t mapped_bytes() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  uint64_t kb = 0;
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::sscanf(line, "VmSize: %lu kB", &kb) == 1) break;
  std::fclose(status);
  return kb * 1024;
}

// Under a limit of headroom bytes more than the child has mapped: the code the uncompress
// raises (0 for none, 100 + a wrong length), or how the child ended.
int uncompress_with_little_memory(const std::string& form, int64_t expect, uint64_t headroom) {
  return testkit::in_child([&] {
    alarm(120);
    const uint64_t now = mapped_bytes();
    if (now == 0) return 200;
    const struct rlimit limit = {rlim_t(now + headroom), rlim_t(now + headroom)};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 201;
    char* out = nullptr;
    int n = 0;
    const testkit::Raised r = testkit::raised([&] {
      n = CGM_DRAWING_uncompress_cgm_data(form.data(), static_cast<int>(form.size()), &out);
    });
    if (r.code != 0) return r.code < 100 ? r.code : 99;
    const bool zeros = out != nullptr && std::all_of(out, out + n, [](char c) { return c == 0; });
    return n == expect && zeros ? 0 : 100;
  });
}

// A small form holding far more than itself costs what it holds, once: the data's block and
// no more; and a damaged one costs no block at all, however much it would inflate to.
TEST_F(CgmCompress, AFormCostsTheDataItHoldsAndADamagedOneNothing) {
  constexpr int64_t kData = 96 << 20;
  std::string form;
  {
    const std::string zeros(static_cast<size_t>(kData), '\0');
    form = compress(zeros);
  }
  ASSERT_FALSE(form.empty());
  ASSERT_LT(form.size(), size_t{1} << 20);
  EXPECT_EQ(0, uncompress_with_little_memory(form, kData, kData + (32 << 20)));
  std::string bad_sum = form;
  bad_sum.back() = static_cast<char>(bad_sum.back() ^ 1);
  EXPECT_EQ(3, uncompress_with_little_memory(bad_sum, kData, 32 << 20));
  EXPECT_EQ(5, uncompress_with_little_memory(form.substr(0, form.size() - 1), kData, 32 << 20));
  EXPECT_EQ(5, uncompress_with_little_memory(form.substr(0, form.size() / 2), kData, 32 << 20));
}

// Compression failures are logged, not raised, and give nothing.
TEST_F(CgmCompress, CompressionFailuresGiveZeroAndNoBlock) {
  char text[] = "abc";
  CGM_DRAWING_data_s negative{-1, text};
  CGM_DRAWING_data_s no_data{3, nullptr};
  CGM_DRAWING_data_s empty{0, nullptr};
  const struct {
    const char* name;
    CGM_DRAWING_data_s* data;
  } cases[] = {{"null record", nullptr}, {"negative length", &negative}, {"null data", &no_data}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    long read = 0;
    testkit::text_since(log_, &read);
    const uint64_t live = transient_live();
    char* out = kSentinel;
    int n = -1;
    EXPECT_EQ(testkit::raised([&] { n = CGM_DRAWING_compress_cgm_data(c.data, &out); }).code, 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(transient_live(), live);
    EXPECT_NE(testkit::text_since(log_, &read).find("Failed attempt to compress data."),
              std::string::npos);
  }
  EXPECT_EQ(CGM_DRAWING_compress_cgm_data(&empty, nullptr), 0);
  // An empty block with no data pointer is an empty block.
  char* out = nullptr;
  const int n = CGM_DRAWING_compress_cgm_data(&empty, &out);
  ASSERT_GT(n, 0);
  EXPECT_EQ(uncompress(std::string(out, static_cast<size_t>(n))), "");
  SM_free(out);
}

}  // namespace
