// Files whose header and directory claim far more than they hold: a sparse file of a huge
// apparent size is refused with the memory the open really needs, not with memory reserved for
// what the file claims. Each open runs in a child whose address space is limited to a little
// more than it already uses, so an open that reserves by the claims fails the child.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/cfb/cfb_test_util.h"
#include "testkit/files.h"

namespace cfbtest {
namespace {

constexpr uint32_t kShift = 12;  // version 4: 4096-byte sectors
constexpr uint32_t kSector = 1u << kShift;
constexpr uint32_t kFree = 0xFFFFFFFFu, kEnd = 0xFFFFFFFEu, kFatMark = 0xFFFFFFFDu;
// Two tebibytes: 2^29 sectors, so claims of hundreds of millions of sectors pass the
// checks against the file's size.
constexpr uint64_t kApparentSize = uint64_t(1) << 41;
// What the child may map beyond what it has mapped when it starts to open.
constexpr uint64_t kHeadroom = uint64_t(256) << 20;

void put16(std::string& f, size_t at, uint16_t v) {
  f[at] = char(v);
  f[at + 1] = char(v >> 8);
}
void put32(std::string& f, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = char(v >> (8 * i));
}
void put64(std::string& f, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) f[at + i] = char(v >> (8 * i));
}
size_t sector_at(uint32_t s) { return size_t(s + 1) * kSector; }

// A version 4 header in its 4096-byte sector, every DIFAT slot of the header free.
std::string header(uint32_t n_fat, uint32_t dir_start, uint32_t difat_start, uint32_t n_difat) {
  std::string f(kSector, '\0');
  const unsigned char signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(f.data(), signature, 8);
  put16(f, 24, 0x003E);
  put16(f, 26, 4);
  put16(f, 28, 0xFFFE);
  put16(f, 30, kShift);
  put16(f, 32, 6);
  put32(f, 44, n_fat);
  put32(f, 48, dir_start);
  put32(f, 56, 4096);
  put32(f, 60, kEnd);  // no mini FAT
  put32(f, 64, 0);
  put32(f, 68, difat_start);
  put32(f, 72, n_difat);
  for (int i = 0; i < 109; ++i) put32(f, 76 + 4 * i, kFree);
  return f;
}

// Writes bytes and extends the file, without writing, to the apparent size.
std::string sparse_file(const TempDir& dir, const std::string& bytes) {
  const std::string path = dir.file("claims.cfb");
  write_file(path, bytes);
  EXPECT_EQ(truncate(path.c_str(), off_t(kApparentSize)), 0);
  return path;
}

// The header claims a FAT sector for every other sector of the file. The header's 109 slots and
// each DIFAT sector name sector 0, and the only DIFAT sector names itself as the next.
std::string looping_difat() {
  std::string f = header(1u << 28, 0, 1, 1u << 18);
  for (int i = 0; i < 109; ++i) put32(f, 76 + 4 * i, 0);
  f.resize(sector_at(2), '\0');
  const size_t difat = sector_at(1);
  for (uint32_t i = 0; i + 1 < kSector / 4; ++i) put32(f, difat + 4 * i, 0);
  put32(f, difat + kSector - 4, 1);
  return f;
}

// A DIFAT chain of n_difat sectors that follow each other from sector 1, each naming sector 0
// in every slot, as the header's 109 slots do: a few bytes that claim a whole FAT.
std::string difat_naming_one_sector(uint32_t n_difat) {
  const uint32_t eps = kSector / 4;
  std::string f = header(109 + n_difat * (eps - 1), 0, 1, n_difat);
  for (int i = 0; i < 109; ++i) put32(f, 76 + 4 * i, 0);
  f.resize(sector_at(1 + n_difat), '\0');
  for (uint32_t d = 0; d < n_difat; ++d) {
    const size_t at = sector_at(1 + d);
    put32(f, at + kSector - 4, d + 1 < n_difat ? 2 + d : kEnd);
  }
  return f;
}

// One FAT sector (0), the directory (1) holding the root alone, and sector 2 for the mini
// stream, whose size the root gives and whose chain the FAT entry of sector 2 continues. The
// FAT entry of sector 1 continues the directory's chain.
std::string mini_stream_file(uint64_t size, uint32_t after_sector_2, uint32_t after_sector_1 = kEnd) {
  std::string f = header(1, 1, kEnd, 0);
  put32(f, 76, 0);
  f.resize(sector_at(3), '\0');
  const size_t fat = sector_at(0);
  for (uint32_t i = 0; i < kSector / 4; ++i) put32(f, fat + 4 * i, kFree);
  put32(f, fat + 0, kFatMark);
  put32(f, fat + 4, after_sector_1);
  put32(f, fat + 8, after_sector_2);
  const size_t root = sector_at(1);
  const std::u16string name = u"Root Entry";
  for (size_t i = 0; i < name.size(); ++i) put16(f, root + 2 * i, uint16_t(name[i]));
  put16(f, root + 64, uint16_t((name.size() + 1) * 2));
  f[root + 66] = 5;  // root
  f[root + 67] = 1;  // black
  put32(f, root + 68, kFree);
  put32(f, root + 72, kFree);
  put32(f, root + 76, kFree);
  put32(f, root + 116, 2);
  put64(f, root + 120, size);
  for (size_t e = root + 128; e < root + kSector; e += 128) {
    put32(f, e + 68, kFree);
    put32(f, e + 72, kFree);
    put32(f, e + 76, kFree);
  }
  return f;
}

// The address space this process has mapped, from the kernel's account.
uint64_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// What the open gives in a child limited to kHeadroom more address space than it has:
// "refused" for STG_E_DOCFILECORRUPT, "opened" for S_OK, else how the child ended.
std::string open_with_little_memory(const std::string& path, uint32_t mode = kRootR) {
  const int code = testkit::in_child([&] {
    // An open that walks a claimed length ends the child rather than the run.
    alarm(120);
    const uint64_t now = mapped_bytes();
    if (now == 0) return 200;
    const struct rlimit limit = {rlim_t(now + kHeadroom), rlim_t(now + kHeadroom)};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 201;
    Storage* root = nullptr;
    const Status s = open_storage_file(path, mode, &root);
    if (root != nullptr) root->release();
    return s == STG_E_DOCFILECORRUPT ? 10 : s == S_OK ? 20 : 30;
  });
  return code == 10 ? "refused" : code == 20 ? "opened" : "child ended with " + std::to_string(code);
}

TEST(CfbClaims, ALoopingDifatIsRefusedBeforeItsClaimsAreGathered) {
  TempDir dir;
  EXPECT_EQ(open_with_little_memory(sparse_file(dir, looping_difat())), "refused");
}

// 128 DIFAT sectors claim 131053 FAT sectors, half a gibibyte of table, all of them sector 0.
TEST(CfbClaims, AFatSectorNamedOverAndOverIsRefusedBeforeTheFatIsMade) {
  TempDir dir;
  const std::string path = sparse_file(dir, difat_naming_one_sector(128));
  EXPECT_EQ(open_with_little_memory(path, kRootR), "refused");
  EXPECT_EQ(open_with_little_memory(path, kRootW), "refused");
}

TEST(CfbClaims, ALoopingMiniStreamChainIsRefusedBeforeItsClaimedLength) {
  TempDir dir;
  // The same file with a chain that ends where the size says opens.
  EXPECT_EQ(open_with_little_memory(sparse_file(dir, mini_stream_file(kSector, kEnd))), "opened");
  EXPECT_EQ(open_with_little_memory(sparse_file(dir, mini_stream_file(kApparentSize - 4 * kSector, 2))),
            "refused");
}

TEST(CfbClaims, ALoopingDirectoryChainIsRefusedBeforeTheFilesLength) {
  TempDir dir;
  // A chain that ends nowhere is only bounded by the sectors the file seems to have.
  EXPECT_EQ(open_with_little_memory(sparse_file(dir, mini_stream_file(kSector, kEnd, 1))),
            "refused");
}

}  // namespace
}  // namespace cfbtest
