// Hand-laid compound-file images for tests: every header field, FAT entry and directory entry
// is set by the test and written out byte by byte, so damaged files and files of other writers'
// shapes can be made. Independent of the engine in platform/cfb.
#ifndef TESTKIT_CFB_BUILDER_H
#define TESTKIT_CFB_BUILDER_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

constexpr uint32_t kFreeSect = 0xFFFFFFFFu;
constexpr uint32_t kEndOfChain = 0xFFFFFFFEu;
constexpr uint32_t kFatSect = 0xFFFFFFFDu;
constexpr uint32_t kDifSect = 0xFFFFFFFCu;
constexpr uint32_t kNoStream = 0xFFFFFFFFu;

struct CfbEntry {
  std::u16string name;
  uint8_t type = 2;   // 1 storage, 2 stream, 5 root
  uint8_t color = 1;  // 0 red, 1 black
  uint32_t left = kNoStream;
  uint32_t right = kNoStream;
  uint32_t child = kNoStream;
  std::array<uint8_t, 16> clsid{};
  uint32_t state = 0;
  uint64_t ctime = 0;
  uint64_t mtime = 0;
  uint32_t start = kEndOfChain;
  uint64_t size = 0;
  int name_len = -1;  // bytes written to the length field; -1 for (units + 1) * 2
};

class CfbImage {
 public:
  explicit CfbImage(int major);  // 3: 512-byte sectors, 4: 4096-byte sectors

  uint32_t sector_size() const { return 1u << sector_shift; }

  // Header fields; layout() fills the counts and starts, tests may change any of them after.
  uint16_t minor = 0x003E;
  uint16_t major;
  uint16_t byte_order = 0xFFFE;
  uint16_t sector_shift;
  uint16_t mini_shift = 6;
  uint32_t num_dir_sectors = 0;
  uint32_t num_fat_sectors = 0;
  uint32_t dir_start = kEndOfChain;
  uint32_t cutoff = 4096;
  uint32_t minifat_start = kEndOfChain;
  uint32_t num_minifat = 0;
  uint32_t difat_start = kEndOfChain;
  uint32_t num_difat = 0;

  std::vector<std::string> sectors;  // body sectors, each sector_size() bytes
  std::vector<uint32_t> fat;         // one entry per sector (kFreeSect beyond)
  std::vector<uint32_t> minifat;
  std::string ministream;         // the mini stream's bytes, placed by layout()
  std::vector<CfbEntry> entries;  // entry 0 is the root
  std::vector<uint32_t> fat_sectors, difat_sectors, dir_sectors, minifat_sectors;

  uint32_t add_sector();
  // Stores data in a new chain of regular sectors and returns its first sector. With scatter,
  // the sectors are taken in reverse order with a gap between them, so the chain is neither
  // contiguous nor ascending.
  uint32_t put_regular(const std::string& data, bool scatter = false);
  // Stores data in new mini sectors and returns the first mini sector.
  uint32_t put_mini(const std::string& data);
  // Adds an entry and returns its index.
  uint32_t add_entry(const CfbEntry& e);
  // Links the given entries as the children of parent: a balanced search tree in the format's
  // order (names are plain ASCII here), all black.
  void set_children(uint32_t parent, std::vector<uint32_t> kids);
  // Places the mini stream, the directory, the mini FAT, the FAT and the DIFAT, and fills the
  // header. extra_fat adds FAT sectors beyond the needed ones (entries all free).
  void layout(uint32_t extra_fat = 0);
  // The file's bytes from the fields as they stand.
  std::string bytes() const;
};

// The format's name order for ASCII names: shorter first, then upper-cased units.
int cfb_ascii_compare(const std::u16string& a, const std::u16string& b);

}  // namespace testkit

#endif
