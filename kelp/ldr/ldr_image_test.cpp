// Library-file recognition: PE files written by a script and checked by pefile, ELF files
// built by the compiler and checked by readelf, ELF headers laid out by hand, and Java names.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kelp/ldr/ldr.h"
#include "kelp/ldr/ldr_private.h"
#include "kelp/ldr/ldr_test_util.h"
#include "testkit/files.h"

namespace fs = std::filesystem;
using ldrtest::read_bytes;
using ldrtest::write_bytes;

namespace {

const std::string kFixtures = LDRT_FIXTURES;

const char kHeading[] = "\nThe reason %s failed to load was:\n";
const char kNativeAdvice[] =
    "Quick check did not show why image failed to load.\n"
    "Please check that all dependent libraries used\n"
    "by the image can be found by the loader and have\n"
    "all their symbols resolved\n"
    "\n";

std::string heading(const std::string& path) {
  char buf[4096];
  std::snprintf(buf, sizeof buf, kHeading, path.c_str());
  return buf;
}

class LdrImageTest : public ::testing::Test {
 protected:
  void SetUp() override { ldrtest::recorded().clear(); }
  ldrtest::TempDir dir_;
};

// ---- PE ----

struct PeCase {
  const char* file;
  LDR_library_type_t type;
  const char* printed;      // by the classification, for LDR_check_image
  const char* independent;  // what pefile reads
};

const PeCase kPeCases[] = {
    {"pe32_exe.exe", LDR_type_native_windows, "", "machine=0x14c magic=0x10b dll=0 runtime=-1"},
    {"pe32_dll.dll", LDR_type_native_windows, "", "machine=0x14c magic=0x10b dll=1 runtime=-1"},
    {"il_only.dll", LDR_type_managed, "", "machine=0x14c magic=0x10b dll=1 runtime=1"},
    {"mixed.dll", LDR_type_managed_mixed, "", "machine=0x14c magic=0x10b dll=1 runtime=16"},
    {"pe64_dll.dll", LDR_type_unknown, "64 bit image\nImage built for another type of machine\n",
     "machine=0x8664 magic=0x20b dll=1 runtime=-1"},
    {"lfanew_past_end.dll", LDR_type_unknown, "File does not look like an image\n",
     "not a PE file"},
    {"bad_signature.dll", LDR_type_unknown, "Bad NT header\nFile does not look like an image\n",
     "not a PE file"},
    {"short59.dll", LDR_type_unknown, "File does not look like an image\n", "not a PE file"},
};

TEST_F(LdrImageTest, PeFilesClassifyAndExplain) {
  for (const PeCase& c : kPeCases) {
    SCOPED_TRACE(c.file);
    const std::string path = kFixtures + "/" + c.file;
    EXPECT_EQ(LDR_ask_library_type(path.c_str()), c.type);
    ldrtest::recorded().clear();
    LDR_check_image(path.c_str(), ldrtest::record);
    EXPECT_EQ(ldrtest::recorded(), heading(path) + c.printed);
  }
}

TEST_F(LdrImageTest, PeFixturesAreWhatPefileReads) {
  std::string command = "/usr/bin/python3 " + kFixtures + "/describe_pe.py";
  std::string expected;
  for (const PeCase& c : kPeCases) {
    command += " " + kFixtures + "/" + c.file;
    expected += std::string(c.file) + ": " + c.independent + "\n";
  }
  int status = 0;
  const std::string out = ldrtest::run(command + " 2>&1", &status);
  ASSERT_NE(status, 3) << out;
  ASSERT_EQ(status, 0) << "install the Debian packages python3 and python3-pefile: " << out;
  // Each line belongs to the file at the same place.
  std::string named;
  size_t from = 0;
  for (const PeCase& c : kPeCases) {
    const size_t end = out.find('\n', from);
    named += std::string(c.file) + ": " + out.substr(from, end - from) + "\n";
    from = end == std::string::npos ? out.size() : end + 1;
  }
  EXPECT_EQ(named, expected);
}

TEST_F(LdrImageTest, PeFixturesAreWhatTheScriptWrites) {
  int status = 0;
  const std::string out = ldrtest::run(
      "/usr/bin/python3 " + kFixtures + "/make_pe_fixtures.py " + dir_.path() + " 2>&1", &status);
  ASSERT_EQ(status, 0) << "install the Debian package python3: " << out;
  for (const PeCase& c : kPeCases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(read_bytes(dir_.path() + "/" + c.file), read_bytes(kFixtures + "/" + c.file));
  }
}

// A fixture's bytes under another name: only ".class" and ".jar" change what a file is.
TEST_F(LdrImageTest, JavaNames) {
  const std::string pe = read_bytes(kFixtures + "/pe32_dll.dll");
  std::string class_bytes("\xCA\xFE\xBA\xBE\x00\x00\x00\x34", 8);
  std::string long_class = class_bytes + std::string(100, 'x');
  const struct {
    const char* name;
    std::string bytes;
    LDR_library_type_t type;
  } cases[] = {
      {"A.CLASS", class_bytes, LDR_type_java_class},
      {"B.class", long_class, LDR_type_java_class},
      {"c.class", "not a class file", LDR_type_unknown},
      {"d.class", std::string("\xCA\xFE\xBA", 3), LDR_type_unknown},
      {"e.JAR", "anything at all", LDR_type_java_archive},
      {"f.jar", "", LDR_type_java_archive},
      {"g.jar", pe, LDR_type_native_windows},
      {"h.jar.txt", "anything", LDR_type_unknown},
      {"i.class.so", class_bytes, LDR_type_unknown},
      {"noextension", class_bytes, LDR_type_unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.path() + "/" + c.name;
    write_bytes(path, c.bytes);
    EXPECT_EQ(LDR_ask_library_type(path.c_str()), c.type);
  }
}

TEST_F(LdrImageTest, CheckImageTexts) {
  const std::string jar = dir_.path() + "/prog.jar";
  write_bytes(jar, "PK\x03\x04");
  const std::string missing = dir_.path() + "/missing.so";
  const std::string not_dir = jar + "/inside.so";
  const struct {
    std::string path;
    std::string after_heading;
  } cases[] = {
      {jar, "Java classes not yet supported\n"},
      {LDRT_LIB, kNativeAdvice},
      {missing, "Image not found\n"},
      {not_dir, "Image canot be opened\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ldrtest::recorded().clear();
    LDR_check_image(c.path.c_str(), ldrtest::record);
    EXPECT_EQ(ldrtest::recorded(), heading(c.path) + c.after_heading);
  }
  EXPECT_EQ(LDR_ask_library_type(missing.c_str()), LDR_type_unknown);
}

// Only EPERM is "cannot be accessed"; a refused permission is one more failure to open. Root
// opens every file, so the errors are given here rather than provoked.
TEST_F(LdrImageTest, OpenFailureTexts) {
  const struct {
    int error;
    const char* text;
  } cases[] = {
      {EPERM, "Image cannot be accessed"}, {EACCES, "Image canot be opened"},
      {ENOENT, "Image not found"},         {ENOTDIR, "Image canot be opened"},
      {ELOOP, "Image canot be opened"},    {EISDIR, "Image canot be opened"},
  };
  for (const auto& c : cases) EXPECT_STREQ(LDR__open_failure_text(c.error), c.text) << c.error;
}

TEST_F(LdrImageTest, CheckImageTellsTheHeldReasonFirst) {
  LDR__set_failure_reason("dlopen says 100%% no");
  LDR_check_image(LDRT_LIB, ldrtest::record);
  EXPECT_EQ(ldrtest::recorded(), heading(LDRT_LIB) + "dlopen says 100% no\n");
}

// Nothing but a regular file is read: a FIFO would block, a directory cannot be read.
TEST_F(LdrImageTest, SpecialFilesAreUnknown) {
  const std::string fifo = dir_.path() + "/pipe.so";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(LDR_ask_library_type(fifo.c_str()), LDR_type_unknown);
  EXPECT_EQ(LDR_ask_library_type(dir_.path().c_str()), LDR_type_unknown);
  EXPECT_EQ(LDR_ask_library_type("/dev/zero"), LDR_type_unknown);
  EXPECT_EQ(LDR_ask_library_type(nullptr), LDR_type_unknown);
}

// The reasons as users read them; only 0, 4 and 6 can be printed on this platform.
TEST_F(LdrImageTest, ReasonTexts) {
  const char* const texts[] = {
      "File does not look like an image",
      "Image looks bad",
      "Image contains a bad magic number",
      "Image contains a bad version number",
      "Image built for another type of machine",
      "Ran out of memory examining image",
      "ELF error while examining image",
      "Image archive member not found",
      "Image is not a shared library",
      "Image contains native Windows code on non-Windows platform",
      "Image mixes managed and non-managed code",
      "Image contains managed (.NET) code",
  };
  for (int i = 0; i < 12; ++i) EXPECT_STREQ(LDR__reason_text(i), texts[i]) << i;
  EXPECT_EQ(LDR__reason_text(12), nullptr);
  EXPECT_EQ(LDR__reason_text(-1), nullptr);
}

// ---- ELF built by the compiler, checked by readelf ----

// What readelf makes of a file: type 0 for a program (EXEC, or DYN flagged PIE), 1 for a shared
// library.
int readelf_type(const std::string& path) {
  int status = 0;
  const std::string out = ldrtest::run("readelf -h -d " + path + " 2>&1", &status);
  EXPECT_EQ(status, 0) << "install the Debian package binutils: " << out;
  const bool exec = out.find("EXEC (Executable file)") != std::string::npos;
  const bool dyn = out.find("DYN (") != std::string::npos;
  const bool pie =
      out.find("FLAGS_1") != std::string::npos && out.find(" PIE") != std::string::npos;
  EXPECT_TRUE(exec || dyn) << out;
  return exec || pie ? 0 : 1;
}

TEST_F(LdrImageTest, ElfFilesAgreeWithReadelf) {
  const struct {
    const char* path;
    LDR_library_type_t type;
  } cases[] = {
      {LDRT_LIB, LDR_type_native},
      {LDRT_PIE, LDR_type_executable},
      {LDRT_NOPIE, LDR_type_executable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(readelf_type(c.path), c.type);
    EXPECT_EQ(LDR_ask_library_type(c.path), c.type);
  }
}

// ---- ELF laid out by hand ----

void put16(std::string& b, size_t at, uint16_t v) {
  for (int i = 0; i < 2; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void put64(std::string& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// A 64-bit little-endian x86-64 header of the given type, with one program header (at 64) that
// is PT_DYNAMIC for the entries at 120, when dynamic is not empty.
std::string elf(uint16_t type, const std::vector<std::pair<uint64_t, uint64_t>>& dynamic = {}) {
  std::string b(120 + 16 * dynamic.size(), '\0');
  b.replace(0, 4,
            "\x7f"
            "ELF");
  b[4] = 2;  // ELFCLASS64
  b[5] = 1;  // ELFDATA2LSB
  b[6] = 1;  // EV_CURRENT
  put16(b, 16, type);
  put16(b, 18, 62);  // EM_X86_64
  put32(b, 20, 1);
  put64(b, 32, 64);                       // e_phoff
  put16(b, 52, 64);                       // e_ehsize
  put16(b, 54, 56);                       // e_phentsize
  put16(b, 56, 1);                        // e_phnum
  put32(b, 64, dynamic.empty() ? 1 : 2);  // PT_LOAD or PT_DYNAMIC
  put64(b, 64 + 8, 120);
  put64(b, 64 + 32, 16 * dynamic.size());
  for (size_t i = 0; i < dynamic.size(); ++i) {
    put64(b, 120 + 16 * i, dynamic[i].first);
    put64(b, 120 + 16 * i + 8, dynamic[i].second);
  }
  return b;
}

constexpr uint64_t kDtFlags1 = 0x6ffffffb;
constexpr uint64_t kDf1Pie = 0x08000000;
constexpr uint64_t kDf1Now = 0x1;

TEST_F(LdrImageTest, HandMadeElfHeaders) {
  std::string elf32 = elf(3);
  elf32[4] = 1;  // ELFCLASS32
  std::string big_endian = elf(3);
  big_endian[5] = 2;
  std::string arm = elf(3);
  put16(arm, 18, 183);  // EM_AARCH64
  std::string phdrs_cut = elf(3, {{kDtFlags1, kDf1Now}, {0, 0}});
  put16(phdrs_cut, 56, 3);  // three program headers, room for one and a half
  std::string phdrs_wrap = elf(3);
  put64(phdrs_wrap, 32, ~uint64_t{0} - 8);
  std::string small_phent = elf(3);
  put16(small_phent, 54, 32);
  std::string dynamic_out = elf(3, {{0, 0}});
  put64(dynamic_out, 64 + 8, 1u << 20);
  std::string dynamic_huge = elf(3, {{0, 0}});
  put64(dynamic_huge, 64 + 32, ~uint64_t{0});
  const std::string short_header = elf(3).substr(0, 62);

  const std::string other = "Image built for another type of machine\n";
  const std::string bad = "ELF error while examining image\n";
  const struct {
    const char* name;
    std::string bytes;
    LDR_library_type_t type;
    std::string printed;
  } cases[] = {
      {"library", elf(3, {{kDtFlags1, kDf1Now}, {0, 0}}), LDR_type_native, kNativeAdvice},
      {"no dynamic section", elf(3), LDR_type_native, kNativeAdvice},
      {"pie", elf(3, {{kDtFlags1, kDf1Pie | kDf1Now}, {0, 0}}), LDR_type_executable, ""},
      {"flags after the end mark", elf(3, {{0, 0}, {kDtFlags1, kDf1Pie}}), LDR_type_native,
       kNativeAdvice},
      {"executable", elf(2), LDR_type_executable, ""},
      {"relocatable", elf(1), LDR_type_executable, ""},
      {"ELF32", elf32, LDR_type_unknown, other},
      {"big-endian", big_endian, LDR_type_unknown, other},
      {"aarch64", arm, LDR_type_unknown, other},
      {"program headers cut", phdrs_cut, LDR_type_unknown, bad},
      {"program headers wrap", phdrs_wrap, LDR_type_unknown, bad},
      {"small program header", small_phent, LDR_type_unknown, bad},
      {"dynamic beyond the end", dynamic_out, LDR_type_unknown, bad},
      {"dynamic of huge size", dynamic_huge, LDR_type_unknown, bad},
      {"header cut", short_header, LDR_type_unknown, bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.path() + "/lib.so";
    write_bytes(path, c.bytes);
    EXPECT_EQ(LDR_ask_library_type(path.c_str()), c.type);
    ldrtest::recorded().clear();
    LDR_check_image(path.c_str(), ldrtest::record);
    EXPECT_EQ(ldrtest::recorded(), heading(path) + c.printed);
  }
}

// A dynamic section that claims gigabytes of a sparse file is read no further than the
// recognition needs, within an address-space limit far below the claim.
TEST_F(LdrImageTest, SparseElfClaimingGigabytesIsReadInPieces) {
  for (const uint64_t claimed : {uint64_t{2} << 30, uint64_t{16} << 30}) {
    SCOPED_TRACE(claimed);
    const std::string path = dir_.path() + "/libsparse.so";
    std::string b = elf(3, {{kDtFlags1, kDf1Now}});
    put64(b, 64 + 32, claimed);
    write_bytes(path, b);
    ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(120 + claimed)));
    const int failed = testkit::in_child([&] {
      // Room for what runs now and a little more; nothing near the claim.
      std::ifstream status("/proc/self/status");
      std::string line;
      long long kib = 0;
      while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) kib = std::atoll(line.c_str() + 7);
      if (kib == 0) return 1;
      const rlim_t limit = static_cast<rlim_t>(kib + 256 * 1024) * 1024;
      const struct rlimit as = {limit, limit};
      if (setrlimit(RLIMIT_AS, &as) != 0) return 2;
      if (LDR_ask_library_type(path.c_str()) != LDR_type_native) return 3;
      ldrtest::recorded().clear();
      LDR_check_image(path.c_str(), ldrtest::record);
      return ldrtest::recorded() == heading(path) + kNativeAdvice ? 0 : 4;
    });
    EXPECT_EQ(0, failed) << "3: not a native library, 4: explained otherwise";
  }
}

// The section that holds the managed-code header decides where it is read; a header beyond the
// file's end is no image at all.
TEST_F(LdrImageTest, RuntimeHeaderOutsideTheFile) {
  std::string pe = read_bytes(kFixtures + "/il_only.dll");
  const size_t section = 0x80 + 248;
  put32(pe, section + 20, 0x7FFFFF00);  // PointerToRawData
  const std::string path = dir_.path() + "/far.dll";
  write_bytes(path, pe);
  EXPECT_EQ(LDR_ask_library_type(path.c_str()), LDR_type_unknown);
  put16(pe, 0x80 + 6, 0xFFFF);  // more sections than the file holds
  write_bytes(path, pe);
  EXPECT_EQ(LDR_ask_library_type(path.c_str()), LDR_type_unknown);
}

}  // namespace
