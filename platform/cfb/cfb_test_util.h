// Helpers shared by the compound-file engine's tests.
#ifndef PLATFORM_CFB_CFB_TEST_UTIL_H
#define PLATFORM_CFB_CFB_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/cfb/cfb.h"

namespace cfbtest {

using namespace cfb;

// The modes of the storage layer's options: root 'R', 'W', 'N' and inner 'R', 'W', 'N'.
constexpr uint32_t kRootR = STGM_READ | STGM_SHARE_DENY_NONE | STGM_PRIORITY;  // 0x40040
constexpr uint32_t kRootW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;             // 0x12
constexpr uint32_t kRootN = kRootW | STGM_CREATE;                              // 0x1012
constexpr uint32_t kInR = STGM_READ | STGM_SHARE_EXCLUSIVE;                    // 0x10
constexpr uint32_t kInW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;               // 0x12
constexpr uint32_t kInN = kInW | STGM_CREATE;                                  // 0x1012

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
// Runs a shell command; returns its exit status and puts stdout and stderr into *out.
int run(const std::string& cmd, std::string* out = nullptr);
// Empty when the program exists, else a message naming the Debian package that provides it.
std::string missing_tool(const std::string& program, const std::string& package);
// The olefile module of Debian's Python, or a message naming python3-olefile.
std::string missing_olefile();

std::string pattern(size_t n, uint32_t seed);
// Equality of byte strings that reports sizes and the first difference instead of the bytes.
::testing::AssertionResult same_bytes(const std::string& a, const std::string& b);
#define EXPECT_SAME(a, b) EXPECT_TRUE(::cfbtest::same_bytes((a), (b)))
std::string read_all(Stream* s);
// Whole stream of a child, opened for reading; fails the test on any status.
std::string stream_bytes(Storage* parent, const std::u16string& name);
void put_stream(Storage* parent, const std::u16string& name, const std::string& data);

// A memory byte source holding bytes, with a reference owned by the caller.
MemoryLockBytes* memory(const std::string& bytes = {});

// Directory decoded from a file's bytes by hand, for checks of what the engine wrote.
struct RawEntry {
  std::u16string name;
  uint16_t name_len = 0;
  uint8_t type = 0, color = 0;
  uint32_t left = 0, right = 0, child = 0, start = 0, state = 0;
  uint64_t size = 0, ctime = 0, mtime = 0;
  std::string bytes;  // the 128 bytes
};
struct Decoded {
  std::string header;  // 512 bytes
  uint32_t sector_size = 0;
  std::vector<uint32_t> fat, minifat, fat_sectors, difat_sectors;
  std::vector<RawEntry> entries;
};
Decoded decode(const std::string& file);
// Empty when every sibling tree is a search tree in the format's order with a valid
// red-black colouring, else what is wrong.
std::string check_trees(const Decoded& d);

uint32_t le32(const std::string& s, size_t at);
FileTime filetime_now_for_test();
uint16_t le16(const std::string& s, size_t at);

}  // namespace cfbtest

#endif
