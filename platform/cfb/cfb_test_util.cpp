/*
 * Gives the tests scratch directories, shell commands, repeatable data and short calls for whole
 * streams, plus a second reader of the compound-file format. That reader is the core: decode()
 * works on raw bytes with le16(), le32() and le64(), without the engine's parser, and
 * check_trees() then verifies the directory trees it returns. Only the name order comes from the
 * engine, through compare_names(). Helpers that touch streams report failures through gtest, while
 * the tool checks return a message that is empty when nothing is missing.
 */
#include "platform/cfb/cfb_test_util.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace cfbtest {

TempDir::TempDir() {
  char tmpl[] = "/tmp/cfbtest.XXXXXX";
  // mkdtemp fills in the X characters within tmpl and returns a pointer to it, so the path must be
  // copied before the array goes out of scope.
  const char* p = ::mkdtemp(tmpl);
  if (p == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

int run(const std::string& cmd, std::string* out) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int st = ::pclose(p);
  if (out) *out = text;
  // -1 stands for a shell that did not start or did not exit normally, so it cannot be confused
  // with an exit status of 0 to 255.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string missing_tool(const std::string& program, const std::string& package) {
  if (::access(program.c_str(), X_OK) == 0) return {};
  return program + " is missing: install the Debian package " + package;
}

std::string missing_olefile() {
  // The import is tried only if the interpreter is there, and any nonzero result counts as
  // missing.
  if (::access("/usr/bin/python3", X_OK) != 0 || run("/usr/bin/python3 -c 'import olefile'") != 0)
    return "/usr/bin/python3 cannot import olefile: install the Debian package python3-olefile";
  return {};
}

// Repeatable bytes from a linear congruential generator: the same seed gives the same data, and a
// shorter pattern is a prefix of a longer one.
std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // Takes the top byte because the low bits of such a generator repeat after short periods. Seed
    // 0 starts with 0xD3.
    s[i] = char(x >> 24);
  }
  return s;
}

::testing::AssertionResult same_bytes(const std::string& a, const std::string& b) {
  if (a == b) return ::testing::AssertionSuccess();
  // When one string is a prefix of the other, the offset reported is the length of the shorter.
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return ::testing::AssertionFailure()
         << "sizes " << a.size() << " and " << b.size() << ", first difference at offset " << i;
}

std::string read_all(Stream* s) {
  std::string out;
  char buf[65536];
  for (;;) {
    uint32_t got = 0;
    Status st = s->read(buf, sizeof buf, &got);
    EXPECT_EQ(st, S_OK);
    // S_OK with zero bytes marks the end. A failing read is recorded by the EXPECT above and ends
    // the loop too, returning what had arrived.
    if (st != S_OK || got == 0) break;
    out.append(buf, got);
  }
  return out;
}

std::string stream_bytes(Storage* parent, const std::u16string& name) {
  Stream* s = nullptr;
  Status st = parent->open_stream(name, kInR, &s);
  EXPECT_EQ(st, S_OK) << to_utf8(name);
  // A text in place of the data, so that a later comparison with an empty stream does not pass by
  // accident.
  if (st != S_OK) return "<open failed>";
  std::string out = read_all(s);
  s->release();
  return out;
}

void put_stream(Storage* parent, const std::u16string& name, const std::string& data) {
  Stream* s = nullptr;
  // ASSERT leaves only this function, so the calling test runs on after a failure unless it checks
  // for one.
  ASSERT_EQ(parent->create_stream(name, kInN, &s), S_OK) << to_utf8(name);
  size_t at = 0;
  while (at < data.size()) {
    // Writes at most 1 MiB at a time: 2.5 MiB go out as two full pieces and a half one.
    uint32_t k = uint32_t(std::min<size_t>(data.size() - at, 1 << 20));
    uint32_t put = 0;
    ASSERT_EQ(s->write(data.data() + at, k, &put), S_OK);
    ASSERT_EQ(put, k);
    at += k;
  }
  s->release();
}

MemoryLockBytes* memory(const std::string& bytes) {
  return MemoryLockBytes::create(bytes.data(), bytes.size());
}

// The casts to uint8_t stop bytes of 0x80 and above from being sign-extended. Bytes 78 56 34 12
// give 0x12345678. The caller must make sure that four bytes exist at this offset.
uint32_t le32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 |
         uint32_t(uint8_t(s[at + 2])) << 16 | uint32_t(uint8_t(s[at + 3])) << 24;
}
uint16_t le16(const std::string& s, size_t at) {
  return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8);
}
FileTime filetime_now_for_test() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) * 10000000ull + uint64_t(ts.tv_nsec) / 100 + 116444736000000000ull;
}

static uint64_t le64(const std::string& s, size_t at) {
  return le32(s, at) | uint64_t(le32(s, at + 4)) << 32;
}

Decoded decode(const std::string& f) {
  Decoded d;
  d.header = f.substr(0, 512);
  d.sector_size = 1u << le16(f, 30);
  const uint32_t ss = d.sector_size;
  // The header takes up the place of one sector, hence the + 1: sector 0 starts at 512 or at 4096,
  // depending on the sector size.
  auto sector = [&](uint32_t s) { return f.substr((uint64_t(s) + 1) * ss, ss); };
  uint32_t nfat = le32(f, 44);
  for (uint32_t i = 0; i < nfat && i < 109; ++i) d.fat_sectors.push_back(le32(f, 76 + 4 * i));
  uint32_t dif = le32(f, 68);
  // The header lists the first 109 FAT sectors; the rest come from chained DIFAT sectors, whose
  // last word names the next one. With 512-byte sectors that is 127 entries and the link at offset
  // 508. Values from 0xFFFFFFFA up are markers, not sectors.
  while (d.fat_sectors.size() < nfat && dif < 0xFFFFFFFAu) {
    d.difat_sectors.push_back(dif);
    std::string sec = sector(dif);
    for (uint32_t i = 0; i + 1 < ss / 4 && d.fat_sectors.size() < nfat; ++i)
      d.fat_sectors.push_back(le32(sec, 4 * i));
    dif = le32(sec, ss - 4);
  }
  for (uint32_t s : d.fat_sectors) {
    std::string sec = sector(s);
    for (uint32_t i = 0; i < ss / 4; ++i) d.fat.push_back(le32(sec, 4 * i));
  }
  auto chain = [&](uint32_t s) {
    std::string out;
    // The end marker is larger than any FAT index and so ends the walk; the guard stops a chain
    // that loops. The FAT has to be complete before the first call.
    for (size_t guard = 0; s < d.fat.size() && guard < d.fat.size(); ++guard) {
      out += sector(s);
      s = d.fat[s];
    }
    return out;
  };
  std::string mf = chain(le32(f, 60));
  for (size_t i = 0; i + 4 <= mf.size(); i += 4) d.minifat.push_back(le32(mf, i));
  std::string dir = chain(le32(f, 48));
  // Unused entries are kept as well, because left, right and child are positions in this list.
  for (size_t at = 0; at + 128 <= dir.size(); at += 128) {
    RawEntry e;
    e.bytes = dir.substr(at, 128);
    e.name_len = le16(e.bytes, 64);
    // name_len counts bytes including the terminator, so "AB" has 6 and the loop reads offsets 0
    // and 2.
    for (size_t i = 0; i + 2 < e.name_len && i < 64; i += 2) e.name += char16_t(le16(e.bytes, i));
    e.type = uint8_t(e.bytes[66]);
    e.color = uint8_t(e.bytes[67]);
    e.left = le32(e.bytes, 68);
    e.right = le32(e.bytes, 72);
    e.child = le32(e.bytes, 76);
    e.state = le32(e.bytes, 96);
    e.ctime = le64(e.bytes, 100);
    e.mtime = le64(e.bytes, 108);
    e.start = le32(e.bytes, 116);
    e.size = le64(e.bytes, 120);
    d.entries.push_back(e);
  }
  return d;
}

std::string check_trees(const Decoded& d) {
  std::ostringstream err;
  std::vector<int> seen(d.entries.size(), 0);
  // Returns the black height of the subtree, or -1 after reporting a fault.
  std::function<int(uint32_t, const std::u16string*, const std::u16string*, bool)> walk =
      [&](uint32_t i, const std::u16string* lo, const std::u16string* hi, bool parent_red) -> int {
    // An absent child counts as black height 1. A black entry with two red leaves then gets 1 from
    // each side and returns 2.
    if (i == 0xFFFFFFFFu) return 1;
    // The range is tested before seen is touched. Marks are shared by the trees of all storages,
    // so an entry reachable from two of them is reported too.
    if (i >= d.entries.size() || seen[i]++) {
      err << "entry " << i << " out of range or reached twice; ";
      return -1;
    }
    const RawEntry& e = d.entries[i];
    // lo and hi are the nearest ancestors on either side, both exclusive, so a duplicate name
    // counts as out of order.
    if ((lo && compare_names(*lo, e.name) >= 0) || (hi && compare_names(e.name, *hi) >= 0)) {
      err << "entry " << to_utf8(e.name) << " out of order; ";
      return -1;
    }
    bool red = e.color == 0;
    if (red && parent_red) {
      err << "red entry " << to_utf8(e.name) << " under a red parent; ";
      return -1;
    }
    int l = walk(e.left, lo, &e.name, red);
    int r = walk(e.right, &e.name, hi, red);
    if (l < 0 || r < 0) return -1;
    if (l != r) {
      err << "black heights differ below " << to_utf8(e.name) << "; ";
      return -1;
    }
    if (e.type == 1 && e.child != 0xFFFFFFFFu) {
      if (d.entries[e.child].color == 0)
        err << "red root of the tree under " << to_utf8(e.name) << "; ";
      // A storage's children form a separate tree, so bounds and colour start afresh. Its height
      // has no bearing on this one and the result is dropped; faults still reach err.
      walk(e.child, nullptr, nullptr, false);
    }
    return l + (red ? 0 : 1);
  };
  const RawEntry& root = d.entries.at(0);
  if (root.child != 0xFFFFFFFFu) {
    if (d.entries[root.child].color == 0) err << "red root of the root's tree; ";
    walk(root.child, nullptr, nullptr, false);
  }
  return err.str();
}

}  // namespace cfbtest
