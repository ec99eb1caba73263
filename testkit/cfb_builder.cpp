/*
 * Assembles a compound-file image in memory and turns it into bytes. Stream data goes in through
 * put_regular or put_mini, whose returned start belongs in an entry, and set_children links the
 * entries into a tree. layout then claims sectors for the directory and the allocation tables, and
 * bytes writes the header and renders those tables into a copy of the sectors. Sector numbers tie
 * it all together, since sectors and fat grow in step. layout sizes its structures from what is
 * present, so data and entries must be added before it runs.
 */
#include "testkit/cfb_builder.h"

#include <algorithm>
#include <functional>

namespace testkit {

namespace {
// Writes the low byte first, so 0xFFFE becomes FE FF. The string must already reach past at + 1.
void put16(std::string& s, size_t at, uint16_t v) {
  s[at] = char(v & 0xFF);
  s[at + 1] = char(v >> 8);
}
void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char((v >> (8 * i)) & 0xFF);
}
void put64(std::string& s, size_t at, uint64_t v) {
  put32(s, at, uint32_t(v));
  put32(s, at + 4, uint32_t(v >> 32));
}
}  // namespace

int cfb_ascii_compare(const std::u16string& a, const std::u16string& b) {
  // Length outranks spelling, so "B" sorts before "AA".
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = char16_t(x - 32);
    if (y >= u'a' && y <= u'z') y = char16_t(y - 32);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Any version other than 4 gets 512-byte sectors. The root is pushed at once so that it takes
// index 0, where layout stores the mini stream's start and size.
CfbImage::CfbImage(int maj) : major(uint16_t(maj)), sector_shift(maj == 4 ? 12 : 9) {
  CfbEntry root;
  root.name = u"Root Entry";
  root.type = 5;
  entries.push_back(root);
}

uint32_t CfbImage::add_sector() {
  sectors.emplace_back(sector_size(), '\0');
  // A new sector is marked free until its caller links it into a chain or gives it a special mark.
  fat.resize(sectors.size(), kFreeSect);
  return uint32_t(sectors.size() - 1);
}

uint32_t CfbImage::put_regular(const std::string& data, bool scatter) {
  size_t ss = sector_size();
  // Rounds up: 1000 bytes need two 512-byte sectors. Empty data needs none and returns
  // kEndOfChain.
  size_t n = (data.size() + ss - 1) / ss;
  std::vector<uint32_t> chain;
  if (scatter) {
    // Reserve 2n sectors and use every other one, last first.
    uint32_t first = uint32_t(sectors.size());
    for (size_t i = 0; i < 2 * n; ++i) add_sector();
    // With n = 3 and first = 10, sectors 10 to 15 are added and the chain runs 14, 12, 10, while
    // 11, 13 and 15 stay free.
    for (size_t i = 0; i < n; ++i) chain.push_back(first + uint32_t(2 * (n - 1 - i)));
  } else {
    for (size_t i = 0; i < n; ++i) chain.push_back(add_sector());
  }
  for (size_t i = 0; i < n; ++i) {
    // The last piece may be short; the rest of its sector keeps the zeros from add_sector.
    size_t k = std::min(ss, data.size() - i * ss);
    sectors[chain[i]].replace(0, k, data, i * ss, k);
    fat[chain[i]] = i + 1 < n ? chain[i + 1] : kEndOfChain;
  }
  return n ? chain[0] : kEndOfChain;
}

uint32_t CfbImage::put_mini(const std::string& data) {
  size_t n = (data.size() + 63) / 64;
  uint32_t first = uint32_t(minifat.size());
  for (size_t i = 0; i < n; ++i) {
    // Mini sectors are always consecutive: 130 bytes starting at mini sector 5 give the entries 6,
    // 7 and end of chain.
    minifat.push_back(i + 1 < n ? first + uint32_t(i) + 1 : kEndOfChain);
    std::string piece = data.substr(i * 64, 64);
    // Padding to 64 bytes keeps mini sector i at offset i * 64 of the mini stream, which the
    // numbering by minifat.size() relies on.
    piece.resize(64, '\0');
    ministream += piece;
  }
  return n ? first : kEndOfChain;
}

uint32_t CfbImage::add_entry(const CfbEntry& e) {
  entries.push_back(e);
  return uint32_t(entries.size() - 1);
}

void CfbImage::set_children(uint32_t parent, std::vector<uint32_t> kids) {
  std::sort(kids.begin(), kids.end(), [&](uint32_t a, uint32_t b) {
    return cfb_ascii_compare(entries[a].name, entries[b].name) < 0;
  });
  // The middle of the sorted range lo to hi - 1 becomes the subtree's root and an empty range
  // gives kNoStream. Five kids put index 2 on top, with 1 and 4 below it and 0 and 3 as their left
  // children. Only color, left and right are overwritten, so a kid keeps its own child link.
  std::function<uint32_t(size_t, size_t)> build = [&](size_t lo, size_t hi) -> uint32_t {
    if (lo >= hi) return kNoStream;
    size_t mid = lo + (hi - lo) / 2;
    CfbEntry& e = entries[kids[mid]];
    e.color = 1;
    uint32_t l = build(lo, mid);
    uint32_t r = build(mid + 1, hi);
    entries[kids[mid]].left = l;
    entries[kids[mid]].right = r;
    return kids[mid];
  };
  entries[parent].child = build(0, kids.size());
}

void CfbImage::layout(uint32_t extra_fat) {
  const uint32_t ss = sector_size();
  const uint32_t eps = ss / 4;
  if (!ministream.empty()) {
    // The mini stream is itself an ordinary chain of regular sectors, found through the root
    // entry.
    entries[0].start = put_regular(ministream);
    entries[0].size = ministream.size();
  }
  auto chain = [&](size_t n) {
    std::vector<uint32_t> c;
    for (size_t i = 0; i < n; ++i) {
      c.push_back(add_sector());
      if (i > 0) fat[c[i - 1]] = c[i];
      fat[c[i]] = kEndOfChain;
    }
    return c;
  };
  // Entries take 128 bytes each, so five of them fill two 512-byte sectors. The root ensures at
  // least one sector, which the next line needs.
  dir_sectors = chain((entries.size() * 128 + ss - 1) / ss);
  dir_start = dir_sectors[0];
  // The format requires this count to be zero in version 3.
  num_dir_sectors = major == 4 ? uint32_t(dir_sectors.size()) : 0;
  minifat_sectors = chain((minifat.size() * 4 + ss - 1) / ss);
  minifat_start = minifat_sectors.empty() ? kEndOfChain : minifat_sectors[0];
  num_minifat = uint32_t(minifat_sectors.size());
  // FAT and DIFAT sectors need FAT entries too, so each one added can raise the demand, and the
  // sizes are recomputed until they hold. With 512-byte sectors, 128 sectors need one FAT sector;
  // adding it makes 129, which need a second, and 130 still fit in two.
  for (;;) {
    size_t need_fat = (sectors.size() + eps - 1) / eps + extra_fat;
    // The header lists 109 FAT sectors. Each DIFAT sector lists eps - 1 more, its last slot being
    // the link to the next, so with 512-byte sectors one is enough for up to 236.
    size_t need_dif = need_fat > 109 ? (need_fat - 109 + eps - 2) / (eps - 1) : 0;
    if (fat_sectors.size() >= need_fat && difat_sectors.size() >= need_dif) break;
    uint32_t s = add_sector();
    if (fat_sectors.size() < need_fat) {
      fat[s] = kFatSect;
      fat_sectors.push_back(s);
    } else {
      fat[s] = kDifSect;
      difat_sectors.push_back(s);
    }
  }
  num_fat_sectors = uint32_t(fat_sectors.size());
  num_difat = uint32_t(difat_sectors.size());
  difat_start = difat_sectors.empty() ? kEndOfChain : difat_sectors[0];
}

std::string CfbImage::bytes() const {
  // Sectors keep the size they were laid out with, whatever the shift field now says.
  const uint32_t ss = sectors.empty() ? sector_size() : uint32_t(sectors[0].size());
  const uint32_t eps = ss / 4;
  std::string out(std::max<uint32_t>(ss, 512), '\0');
  const uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  for (int i = 0; i < 8; ++i) out[i] = char(sig[i]);
  put16(out, 24, minor);
  put16(out, 26, major);
  put16(out, 28, byte_order);
  put16(out, 30, sector_shift);
  put16(out, 32, mini_shift);
  put32(out, 40, num_dir_sectors);
  put32(out, 44, num_fat_sectors);
  put32(out, 48, dir_start);
  put32(out, 56, cutoff);
  put32(out, 60, minifat_start);
  put32(out, 64, num_minifat);
  put32(out, 68, difat_start);
  put32(out, 72, num_difat);
  for (size_t i = 0; i < 109; ++i)
    put32(out, 76 + 4 * i, i < fat_sectors.size() ? fat_sectors[i] : kFreeSect);

  // The tables are rendered into a copy, from fat, minifat and entries as they are now, so edits
  // made after layout reach the output and the image itself stays unchanged.
  std::vector<std::string> body = sectors;
  for (size_t f = 0; f < fat_sectors.size(); ++f) {
    std::string& s = body[fat_sectors[f]];
    for (uint32_t i = 0; i < eps; ++i) {
      size_t idx = f * eps + i;
      put32(s, 4 * i, idx < fat.size() ? fat[idx] : kFreeSect);
    }
  }
  size_t next_fat = 109;
  for (size_t d = 0; d < difat_sectors.size(); ++d) {
    std::string& s = body[difat_sectors[d]];
    for (uint32_t i = 0; i + 1 < eps; ++i)
      put32(s, 4 * i, next_fat < fat_sectors.size() ? fat_sectors[next_fat++] : kFreeSect);
    put32(s, ss - 4, d + 1 < difat_sectors.size() ? difat_sectors[d + 1] : kEndOfChain);
  }
  for (size_t m = 0; m < minifat_sectors.size(); ++m) {
    std::string& s = body[minifat_sectors[m]];
    for (uint32_t i = 0; i < eps; ++i) {
      size_t idx = m * eps + i;
      put32(s, 4 * i, idx < minifat.size() ? minifat[idx] : kFreeSect);
    }
  }
  const uint32_t per = ss / 128;
  for (size_t d = 0; d < dir_sectors.size(); ++d) {
    std::string& s = body[dir_sectors[d]];
    for (uint32_t k = 0; k < per; ++k) {
      size_t idx = d * per + k;
      size_t at = k * 128;
      std::fill(s.begin() + at, s.begin() + at + 128, '\0');
      // Slots left over in the last directory sector stay zero, which marks them unused, apart
      // from their three links.
      if (idx >= entries.size()) {
        put32(s, at + 68, kNoStream);
        put32(s, at + 72, kNoStream);
        put32(s, at + 76, kNoStream);
        continue;
      }
      const CfbEntry& e = entries[idx];
      for (size_t c = 0; c < e.name.size() && c < 32; ++c) put16(s, at + 2 * c, e.name[c]);
      // The length counts bytes including the terminator, so "Root Entry" gives 22. A name_len of
      // zero or more is written as given, whatever the name's real length.
      put16(s, at + 64, e.name_len >= 0 ? uint16_t(e.name_len) : uint16_t((e.name.size() + 1) * 2));
      s[at + 66] = char(e.type);
      s[at + 67] = char(e.color);
      put32(s, at + 68, e.left);
      put32(s, at + 72, e.right);
      put32(s, at + 76, e.child);
      for (int c = 0; c < 16; ++c) s[at + 80 + c] = char(e.clsid[c]);
      put32(s, at + 96, e.state);
      put64(s, at + 100, e.ctime);
      put64(s, at + 108, e.mtime);
      put32(s, at + 116, e.start);
      put64(s, at + 120, e.size);
    }
  }
  for (const std::string& s : body) out += s;
  return out;
}

}  // namespace testkit
