// Engine internals shared by the sources of platform/cfb (not installed for callers).
#ifndef PLATFORM_CFB_CFB_INTERNAL_H
#define PLATFORM_CFB_CFB_INTERNAL_H

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/cfb/cfb.h"

namespace cfb::detail {

constexpr uint32_t FREESECT = 0xFFFFFFFFu;
constexpr uint32_t ENDOFCHAIN = 0xFFFFFFFEu;
constexpr uint32_t FATSECT = 0xFFFFFFFDu;
constexpr uint32_t DIFSECT = 0xFFFFFFFCu;
constexpr uint32_t MAXREGSECT = 0xFFFFFFFAu;
constexpr uint32_t NOSTREAM = 0xFFFFFFFFu;
constexpr uint32_t kMiniSize = 64;
constexpr uint64_t kCutoff = 4096;
constexpr uint64_t kV3MaxStream = 0x80000000ull;
constexpr uint32_t kHeaderSize = 512;
constexpr uint32_t kEntrySize = 128;
constexpr uint32_t kHeaderDifat = 109;
constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

constexpr uint8_t TYPE_STORAGE = 1;
constexpr uint8_t TYPE_STREAM = 2;
constexpr uint8_t TYPE_ROOT = 5;
constexpr uint8_t COLOR_RED = 0;
constexpr uint8_t COLOR_BLACK = 1;

inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t get64(const uint8_t* p) { return get32(p) | (uint64_t(get32(p + 4)) << 32); }
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void put64(uint8_t* p, uint64_t v) {
  put32(p, uint32_t(v));
  put32(p + 4, uint32_t(v >> 32));
}
void put_clsid(uint8_t* p, const Clsid& c);
Clsid get_clsid(const uint8_t* p);

FileTime filetime_now();
bool valid_name(std::u16string_view name);

// Unicode's simple upper-case mapping of a UTF-16 code unit (cfb_upper_table.cpp, generated).
extern const uint8_t kUpperPage[256];
extern const uint16_t kUpperDelta[][256];
inline char16_t upper_unit(char16_t c) {
  return char16_t(c + kUpperDelta[kUpperPage[c >> 8]][c & 0xFF]);
}

// Fault injection hooks the engine calls (see cfb::testonly).
Status testonly_check(testonly::Op op);
bool testonly_short_write();
Status testonly_on_write_at();

// A run of sectors that follow each other in the file, [first, end).
using Span = std::pair<uint64_t, uint64_t>;

// One element of the tree in memory.
struct Node {
  std::u16string name;
  uint8_t type = TYPE_STREAM;
  Clsid clsid;
  uint32_t state_bits = 0;
  FileTime ctime = 0;
  FileTime mtime = 0;
  uint32_t start = ENDOFCHAIN;
  uint64_t size = 0;
  Node* parent = nullptr;
  std::vector<Node*> kids;  // in the format's name order
  void* handle = nullptr;   // the open StorageImpl or StreamImpl, at most one
  uint32_t index = 0;       // scratch for directory writing
  bool is_storage() const { return type != TYPE_STREAM; }
};

// A stream's sectors: regular sector ids, or mini sector ids for a stream below the cutoff.
// A read-only document keeps a regular stream's chain as runs of sectors that follow each other
// in the file instead: a stream written in one go is then one run, whatever its length, and
// each run is read with one source read. Those runs are walked as reads reach them (see
// Doc::walk_on), so opening a large stream costs what opening a small one does.
struct Chain {
  struct Run {
    uint32_t at;     // index in the chain of the run's first sector
    uint32_t first;  // its sector id
    uint32_t count;
  };
  std::vector<uint32_t> secs;
  std::vector<Run> runs;
  bool in_runs = false;
  bool mini = true;
  // Of a chain in runs: the runs cover its first `walked` of `total` sectors, and `next` is the
  // sector after them. While the runs climb through the file, each lies wholly above `top`;
  // once they turn back, `seen` notes every sector walked, a bit per sector in blocks of 4096.
  using Seen = std::unordered_map<uint32_t, std::array<uint64_t, 64>>;
  uint64_t walked = 0;
  uint64_t total = 0;
  uint32_t next = ENDOFCHAIN;
  uint64_t top = 0;
  bool climbs = true;
  Seen seen;
  Status damage = S_OK;  // found past the walked sectors
};

// Block device over a byte source. In transacted mode every write lands in an overlay of whole
// blocks (one block per sector, block 0 being the header sector) until publish().
class Dev {
 public:
  void init(LockBytes* lb, uint32_t block, uint64_t source_size) {
    lb_ = lb;
    bs_ = block;
    src_size_ = source_size;
    extent_ = source_size;
  }
  void set_block(uint32_t block) { bs_ = block; }
  // Bytes below extent belong to the committed file: a strict read of any of them that the
  // source does not hold is a read fault. Above it lie sectors the working state added, which
  // read as zeros until written.
  void set_extent(uint64_t extent) { extent_ = extent; }
  void set_transacted(bool on) { tx_ = on; }
  bool transacted() const { return tx_; }
  uint64_t source_size() const { return src_size_; }
  // A strict read is one of stream bytes; the others (metadata, the rest of a block or sector
  // around a write) take the bytes a file cut short lacks as zeros.
  Status read(uint64_t off, void* buf, uint64_t n, bool strict = false);
  Status write(uint64_t off, const void* buf, uint64_t n, uint64_t* done);
  // Makes everything written durable with the header written last; final_size is the file's
  // length in the new state.
  Status publish(const uint8_t* header, uint64_t final_size);
  void discard() { ov_.clear(); }

 private:
  Status src_read(uint64_t off, uint8_t* buf, uint64_t n, bool strict = false);
  Status src_write(uint64_t off, const uint8_t* buf, uint64_t n, uint64_t* done);
  LockBytes* lb_ = nullptr;
  uint32_t bs_ = 512;
  bool tx_ = false;
  uint64_t src_size_ = 0;
  uint64_t extent_ = 0;
  std::map<uint64_t, std::string> ov_;
};

struct ShareToken;
Status share_acquire(const FileId& id, uint32_t mode, int fd, ShareToken** out);
void share_release(ShareToken* t);

// One open compound file: the committed state as read from the header, and the working state.
class Doc {
 public:
  Doc(LockBytes* lb, uint32_t mode);
  ~Doc();
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;

  Status load();
  Status init_new(uint32_t sector_size);
  Status reload();
  Status commit();

  bool writable() const { return writable_; }
  bool transacted() const { return dev_.transacted(); }
  void set_transacted(bool on) { dev_.set_transacted(on); }
  uint32_t sector_size() const { return ss_; }
  uint16_t major() const { return major_; }
  Node* root() const { return root_; }
  void touch() { dirty_ = true; }

  Node* find(Node* parent, std::u16string_view name) const;
  Node* add_node(Node* parent, std::u16string_view name, uint8_t type);
  // Frees the chains of a subtree and deletes its nodes (handles must have been reverted).
  void destroy_subtree(Node* n);
  void unlink(Node* n);
  void link(Node* parent, Node* n);

  Status load_chain(const Node* n, Chain& c);
  Status stream_read(Node* n, Chain& c, uint64_t pos, void* buf, uint32_t count, uint32_t* got);
  Status stream_write(Node* n, Chain& c, uint64_t pos, const void* buf, uint32_t count,
                      uint32_t* written);
  Status stream_set_size(Node* n, Chain& c, uint64_t size);

  ShareToken* share = nullptr;
  std::u16string path;  // the file's name for stat of the root; empty on a byte source
  LockBytes* source() const { return lb_; }

 private:
  void clear();
  Status fat_get(uint32_t s, uint32_t* v);
  Status fat_put(uint32_t s, uint32_t v);
  uint64_t fat_size() const { return lazy_ ? lsize_ : fat_.size(); }
  Status fat_load_pages(uint64_t page, uint64_t want = 1);
  void fat_preload(std::vector<Span> runs);
  uint64_t in_structure(uint64_t first, uint64_t end) const;
  Status walk_until_end(uint32_t start, std::vector<uint32_t>& out);
  Status walk_regular(uint32_t start, uint64_t count, std::vector<uint32_t>& out);
  Status walk_on(Chain& c, uint64_t need);
  Status runs_read(Chain& c, uint64_t pos, uint8_t* buf, uint64_t n);
  Status walk_mini(uint32_t start, uint64_t count, std::vector<uint32_t>& out) const;
  Status read_sectors(const std::vector<uint32_t>& secs, uint8_t* out);
  Status load_tree(const std::string& dir);
  Status check_chain_ends();
  Status check_structure(const std::vector<Span>& fatruns, const std::vector<Span>& difruns,
                         const std::vector<uint32_t>& dirsecs,
                         const std::vector<uint32_t>& minisecs);
  bool is_free(uint32_t s) const;
  Status alloc(uint32_t pref, uint32_t* out);
  void free_sector(uint32_t s);
  Status reg_resize(std::vector<uint32_t>& c, uint64_t nsec);
  Status reg_read(const std::vector<uint32_t>& c, uint64_t pos, uint8_t* buf, uint64_t n);
  Status reg_write(std::vector<uint32_t>& c, uint64_t pos, const uint8_t* data, uint64_t n,
                   uint64_t* done);
  Status mini_alloc(uint32_t* out);
  Status mini_resize(std::vector<uint32_t>& c, uint64_t n);
  Status mini_read(const std::vector<uint32_t>& c, uint64_t pos, uint8_t* buf, uint64_t n);
  Status mini_write(const std::vector<uint32_t>& c, uint64_t pos, const uint8_t* data, uint64_t n,
                    uint64_t* done);
  Status chain_resize(Chain& c, uint64_t size);
  Status chain_write(Chain& c, uint64_t pos, const uint8_t* data, uint64_t n, uint64_t* done);
  Status chain_read(Chain& c, uint64_t pos, uint8_t* buf, uint64_t n);
  void chain_free(Chain& c);
  Status zero_fill(Chain& c, uint64_t from, uint64_t to);
  Status grow(Node* n, Chain& c, uint64_t size, uint64_t zero_from, uint64_t zero_to);
  void sync_root_start();
  void compact_mini();
  std::string serialize_dir();
  uint64_t sector_offset(uint32_t s) const { return (uint64_t(s) + 1) << shift_; }
  uint32_t range_lock_sector() const { return uint32_t(0x7FFFFF00ull / ss_) - 1; }

  LockBytes* lb_;
  Dev dev_;
  bool writable_;
  uint32_t ss_ = 512;
  uint32_t shift_ = 9;
  uint16_t major_ = 3;
  Node* root_ = nullptr;
  uint64_t limit_ = 0;          // sector ids below this exist (in the file or allocated)
  std::vector<uint32_t> fat_;   // working
  // A read-only document reads its FAT a page at a time as walks reach it: opening a large
  // file then costs what its structure and the chains followed cost, not what its FAT does.
  bool lazy_ = false;
  std::vector<uint32_t> fatsecs_;     // the FAT's sectors, in FAT order
  std::unique_ptr<uint32_t[]> lfat_;  // entries of the loaded pages; the others unset
  std::vector<uint8_t> lloaded_;      // per FAT page: read yet
  std::map<uint32_t, uint32_t> lextra_;  // marks past the FAT's own entries
  uint64_t lsize_ = 0;
  std::vector<uint32_t> cfat_;  // as committed; its used sectors are never overwritten
  std::vector<uint32_t> minifat_;
  Chain container_;             // the mini stream (the root's regular chain)
  std::vector<uint32_t> meta_;  // committed FAT, DIFAT, directory and mini-FAT sectors
  // Those and the mini stream's sectors, as sorted runs that do not touch: no stream's chain
  // may run through them.
  std::vector<Span> structure_;
  uint32_t hint_ = 0;
  uint32_t mini_hint_ = 0;
  bool dirty_ = false;
};

}  // namespace cfb::detail

#endif
