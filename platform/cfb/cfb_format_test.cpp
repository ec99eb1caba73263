// What the engine writes, byte by byte, and what it reads from hand-laid files.
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/cfb/cfb_test_util.h"
#include "testkit/cfb_builder.h"

namespace cfbtest {
namespace {

// Checks the compound-file engine in both directions. Most tests build a document through the
// storage API on an in-memory byte source, then look at the header, FAT, mini FAT and directory as
// raw bytes or through decode(); the hand-built cases lay out an image themselves and read it back
// through the API. Bytes are inspected after a commit or the root's release, since that is when
// the file takes its final form. ByVersion runs its cases once with 512-byte sectors (major 3) and
// once with 4096-byte sectors (major 4). The last tests cover text conversion, the errno mapping
// and the byte sources below the engine.
struct Version {
  uint32_t sector_size;
  uint16_t major;
};
class ByVersion : public ::testing::TestWithParam<Version> {};
INSTANTIATE_TEST_SUITE_P(Versions, ByVersion, ::testing::Values(Version{512, 3}, Version{4096, 4}),
                         [](const auto& info) { return "v" + std::to_string(info.param.major); });

// A memory file built by fn and committed by the root's release.
template <typename F>
std::string build(uint32_t sector_size, F&& fn) {
  MemoryLockBytes* m = memory();
  Storage* root = nullptr;
  // A function that returns a value cannot use ASSERT_*, so a failed create is recorded here and
  // the null test below skips fn; the caller still gets whatever the source holds.
  EXPECT_EQ(create_storage_on_lock_bytes(m, kRootN, sector_size, &root), S_OK);
  if (root != nullptr) {
    fn(root);
    root->release();
  }
  // Copied after the root's release has committed the document and before the test gives up its
  // own reference to the source.
  std::string out = m->contents();
  m->release();
  return out;
}

// A failed open is recorded but does not end the test, so a caller that must not go on with a null
// root has to check for it. The root returned is the caller's to release.
Storage* open_mem(MemoryLockBytes* m, uint32_t mode = kRootR) {
  Storage* root = nullptr;
  EXPECT_EQ(open_storage_on_lock_bytes(m, mode, &root), S_OK);
  return root;
}

TEST_P(ByVersion, FreshFileHeaderAndDirectory) {
  const Version v = GetParam();
  std::string f = build(v.sector_size, [](Storage*) {});
  const uint32_t ss = v.sector_size;
  // The header takes a whole sector's room in version 4 too: 3 * 512 = 1536 bytes against 3 * 4096
  // = 12288. Fatal on failure, because the checks below index into f by offset.
  ASSERT_EQ(f.size(), 3u * ss);  // header, one directory sector, one FAT sector
  EXPECT_EQ(f.substr(0, 8), std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
  EXPECT_EQ(f.substr(8, 16), std::string(16, '\0'));  // header CLSID
  EXPECT_EQ(le16(f, 24), 0x003E);
  EXPECT_EQ(le16(f, 26), v.major);
  EXPECT_EQ(le16(f, 28), 0xFFFE);
  // Sizes are stored as powers of two: 1 << 9 is 512 and 1 << 12 is 4096. The 6 that follows gives
  // the 64-byte mini sector.
  EXPECT_EQ(le16(f, 30), v.major == 3 ? 9 : 12);
  EXPECT_EQ(le16(f, 32), 6);
  EXPECT_EQ(f.substr(34, 6), std::string(6, '\0'));
  EXPECT_EQ(le32(f, 40), v.major == 3 ? 0u : 1u);  // directory sectors: always 0 in v3
  EXPECT_EQ(le32(f, 44), 1u);                      // FAT sectors
  // Sector ids count from the block after the header, so sector s starts at byte (s + 1) * ss. The
  // directory and FAT ids read here are turned into offsets that way below.
  uint32_t dir = le32(f, 48);
  EXPECT_EQ(le32(f, 52), 0u);
  EXPECT_EQ(le32(f, 56), 4096u);
  EXPECT_EQ(le32(f, 60), 0xFFFFFFFEu);  // no mini FAT
  EXPECT_EQ(le32(f, 64), 0u);
  EXPECT_EQ(le32(f, 68), 0xFFFFFFFEu);  // no DIFAT sector
  EXPECT_EQ(le32(f, 72), 0u);
  uint32_t fatsec = le32(f, 76);
  // The header has room for 109 FAT sector ids. One FAT sector is in use, so the other 108 slots
  // must read as free.
  for (int i = 1; i < 109; ++i) EXPECT_EQ(le32(f, 76 + 4 * i), 0xFFFFFFFFu) << i;
  // The header's own fields end at byte 512. With 4096-byte sectors that leaves 3584 bytes before
  // sector 0, which must be zero; with 512-byte sectors nothing is left over.
  if (v.major == 4) {
    EXPECT_EQ(f.substr(512, 4096 - 512), std::string(4096 - 512, '\0'));
  }
  // The FAT marks its own sector and ends the directory chain.
  std::string fat = f.substr((fatsec + 1) * ss, ss);
  EXPECT_EQ(le32(fat, 4 * fatsec), 0xFFFFFFFDu);
  EXPECT_EQ(le32(fat, 4 * dir), 0xFFFFFFFEu);
  // Starts at 2 because the directory and the FAT take sectors 0 and 1, in whichever order. A FAT
  // sector holds ss / 4 entries, 128 or 1024, and the rest must be free.
  for (uint32_t i = 2; i < ss / 4; ++i) EXPECT_EQ(le32(fat, 4 * i), 0xFFFFFFFFu);
  // Root entry, then unused entries: zero with NOSTREAM links.
  std::string d = f.substr((dir + 1) * ss, ss);
  std::u16string name;
  for (int i = 0; i < 10; ++i) name += char16_t(le16(d, 2 * i));
  EXPECT_EQ(name, u"Root Entry");
  // The length is in bytes and counts the terminating zero unit: (10 + 1) * 2 = 22.
  EXPECT_EQ(le16(d, 64), 22);
  EXPECT_EQ(uint8_t(d[66]), 5);
  EXPECT_EQ(uint8_t(d[67]), 1);
  EXPECT_EQ(le32(d, 100), 0u);  // root creation time stays zero
  EXPECT_EQ(le32(d, 104), 0u);
  // Without small streams there is no mini stream, so the root's start is the end-of-chain mark.
  EXPECT_EQ(le32(d, 116), 0xFFFFFFFEu);
  // A directory sector holds ss / 128 entries, 4 or 32, and the root takes the first. Bytes 68 to
  // 79 of an entry are its left, right and child links, 4 bytes each, so an unused entry has 0xFF
  // there and zeros elsewhere.
  for (uint32_t e = 1; e < ss / 128; ++e) {
    std::string u = d.substr(e * 128, 128);
    std::string want(128, '\0');
    for (int k = 68; k < 80; ++k) want[k] = '\xFF';
    EXPECT_EQ(u, want) << "unused entry " << e;
  }
}

TEST_P(ByVersion, EntriesFatAndMiniFatAsWritten) {
  const Version v = GetParam();
  const Clsid cls{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  auto before = filetime_now_for_test();
  // An ASSERT that fails inside this lambda returns from the lambda alone; build() still releases
  // the root and the test goes on to decode the result.
  std::string f = build(v.sector_size, [&](Storage* root) {
    Storage* sub = nullptr;
    ASSERT_EQ(root->create_storage(u"sub", kInN, &sub), S_OK);
    ASSERT_EQ(sub->set_class(cls), S_OK);
    ASSERT_EQ(sub->set_state_bits(0xA5, 0xFF), S_OK);
    sub->release();
    // The sizes are zero, one byte below the 4096 cutoff, the cutoff itself and one byte above it,
    // so each side of the mini stream decision is covered.
    put_stream(root, u"empty", "");
    put_stream(root, u"s4095", pattern(4095, 1));
    put_stream(root, u"s4096", pattern(4096, 2));
    put_stream(root, u"s4097", pattern(4097, 3));
  });
  Decoded d = decode(f);
  std::map<std::u16string, RawEntry> by;
  for (const RawEntry& e : d.entries)
    if (e.type != 0) by[e.name] = e;
  // The root, one storage and four streams. The map is keyed by name, so two entries of the same
  // name would also show up as a wrong count.
  ASSERT_EQ(by.size(), 6u);
  for (auto& [name, e] : by) EXPECT_EQ(e.name_len, (name.size() + 1) * 2) << to_utf8(name);
  const RawEntry& sub = by[u"sub"];
  EXPECT_EQ(sub.type, 1);
  // The first three fields are stored little-endian, so 0x11223344 becomes 44 33 22 11, while the
  // last eight bytes keep their order.
  EXPECT_EQ(sub.bytes.substr(80, 16),
            std::string("\x44\x33\x22\x11\x66\x55\x88\x77\x01\x02\x03\x04\x05\x06\x07\x08", 16));
  EXPECT_EQ(sub.state, 0xA5u);
  EXPECT_GE(sub.ctime, before);
  EXPECT_GE(sub.mtime, sub.ctime);
  // A storage has no data of its own: its start is 0, unlike an empty stream's, which is the
  // end-of-chain mark.
  EXPECT_EQ(sub.start, 0u);
  EXPECT_EQ(sub.size, 0u);
  EXPECT_EQ(by[u"Root Entry"].ctime, 0u);
  for (const char16_t* s : {u"empty", u"s4095", u"s4096", u"s4097"}) {
    const RawEntry& e = by[s];
    EXPECT_EQ(e.type, 2);
    EXPECT_EQ(e.ctime, 0u);
    EXPECT_EQ(e.mtime, 0u);
    EXPECT_EQ(e.bytes.substr(80, 16), std::string(16, '\0'));
    EXPECT_EQ(e.child, 0xFFFFFFFFu);
  }
  EXPECT_EQ(by[u"empty"].size, 0u);
  EXPECT_EQ(by[u"empty"].start, 0xFFFFFFFEu);
  // Below the cutoff: 64 mini sectors chained in the mini FAT.
  uint32_t m = by[u"s4095"].start;
  int n = 0;
  // The bound of 100 ends the walk if the chain loops, and the ASSERT keeps a bad link from
  // indexing outside the table. 4095 bytes need 64 mini sectors: 63 hold 4032 and the last holds
  // the other 63.
  while (m != 0xFFFFFFFEu && n < 100) {
    ASSERT_LT(m, d.minifat.size());
    m = d.minifat[m];
    ++n;
  }
  EXPECT_EQ(n, 64);
  // The root's size is the length of the mini stream. s4095 is its sole user, so it is 64 sectors
  // of 64 bytes, whole sectors rather than the 4095 bytes in use.
  EXPECT_EQ(by[u"Root Entry"].size, 64u * 64u);
  // From the cutoff on: regular sectors.
  for (auto [name, size] : {std::pair{u"s4096", 4096u}, std::pair{u"s4097", 4097u}}) {
    uint32_t s = by[name].start;
    uint32_t count = 0;
    while (s != 0xFFFFFFFEu && count < 100) {
      ASSERT_LT(s, d.fat.size());
      s = d.fat[s];
      ++count;
    }
    // Rounded up to whole sectors: 4096 and 4097 bytes take 8 and 9 sectors of 512, or 1 and 2
    // sectors of 4096.
    EXPECT_EQ(count, (size + v.sector_size - 1) / v.sector_size) << to_utf8(name);
  }
  EXPECT_EQ(check_trees(d), "");
}

TEST_P(ByVersion, SiblingTreesAreRedBlackSearchTrees) {
  const Version v = GetParam();
  // Many of these counts sit next to a power of two, where a balanced tree's depth changes. The
  // root ends up with g + 1 children, since it also holds "nest", so each round checks two trees
  // of different size.
  for (int g : {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 20, 31, 33, 40}) {
    std::string f = build(v.sector_size, [&](Storage* root) {
      Storage* sub = nullptr;
      ASSERT_EQ(root->create_storage(u"nest", kInN, &sub), S_OK);
      // The number at the end, g - i, differs for each i, so the names stay distinct even when
      // case is ignored and no create should collide.
      for (int i = 0; i < g; ++i) {
        // Names of varied length and case, created out of order.
        std::u16string name = from_utf8(std::string(1 + (i * 7) % 5, char('a' + (i * 11) % 26)) +
                                        std::to_string(g - i));
        // Changes the case of the first letter alone, by the ASCII distance of 32. With g = 4 and
        // i = 3, "hh1" becomes "Hh1".
        if (i % 3 == 0) name[0] = char16_t(name[0] - 32);
        put_stream(sub, name, "x");
        put_stream(root, name, "y");
      }
      sub->release();
    });
    EXPECT_EQ(check_trees(decode(f)), "") << g << " children";
  }
}

TEST_P(ByVersion, CaseInsensitiveNamesInTheFormatsOrder) {
  MemoryLockBytes* m = memory();
  Storage* root = nullptr;
  ASSERT_EQ(create_storage_on_lock_bytes(m, kRootN, GetParam().sector_size, &root), S_OK);
  Storage* part = nullptr;
  ASSERT_EQ(root->create_storage(u"ZR_PART", kInN, &part), S_OK);
  part->release();
  ASSERT_EQ(root->open_storage(u"zr_part", kInW, &part), S_OK);
  StatStg st;
  ASSERT_EQ(part->stat(&st, STATFLAG_DEFAULT), S_OK);
  // The name reported is the one given at creation, not the spelling used to open the storage.
  EXPECT_EQ(st.name, u"ZR_PART");
  part->release();
  put_stream(root, u"a", "1");
  Stream* s = nullptr;
  // "A" and "a" are the same name here, so creating it must fail. No stream comes back, which is
  // why s is not released.
  EXPECT_EQ(root->create_stream(u"A", kInW, &s), STG_E_FILEALREADYEXISTS);
  for (const char16_t* n : {u"b", u"CC", u"aaa", u"B1"}) put_stream(root, n, "z");
  EnumStatStg* e = nullptr;
  ASSERT_EQ(root->enum_elements(&e), S_OK);
  StatStg items[16];
  uint32_t got = 0;
  EXPECT_EQ(e->next(16, items, &got), S_FALSE);
  e->release();
  std::vector<std::u16string> names;
  for (uint32_t i = 0; i < got; ++i) names.push_back(items[i].name);
  // Shorter names first, then by upper-cased units.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"a", u"b", u"B1", u"CC", u"aaa", u"ZR_PART"}));
  // Tells comparison by upper-cased units from comparison by raw ones: U+00E9 is above U+00CA, but
  // its upper case U+00C9 is below it.
  EXPECT_LT(compare_names(u"\u00e9", u"\u00ca"), 0);
  EXPECT_EQ(compare_names(u"\u00e9t\u00e9", u"\u00c9T\u00c9"), 0);
  EXPECT_EQ(compare_names(u"\u0436", u"\u0416"), 0);
  root->release();
  m->release();
}

TEST(CfbEnum, BatchesEndWithFalse) {
  // Each batch is the count and status expected from one next(16, ...) call. A full batch gives
  // S_OK even if nothing is left, so 16 children need a second call that returns 0 with S_FALSE,
  // while 20 give 16 and then 4 with S_FALSE.
  struct Case {
    int children;
    std::vector<std::pair<uint32_t, Status>> batches;
  };
  for (const Case& c : {Case{0, {{0, S_FALSE}}}, Case{16, {{16, S_OK}, {0, S_FALSE}}},
                        Case{20, {{16, S_OK}, {4, S_FALSE}}}}) {
    MemoryLockBytes* m = memory();
    Storage* root = nullptr;
    ASSERT_EQ(create_storage_on_lock_bytes(m, kRootN, 512, &root), S_OK);
    for (int i = 0; i < c.children; ++i) {
      // Name, type and size all follow from i: "s7" is a stream of 7 bytes and "g4" a storage. The
      // loop below can then work out what to expect from the name alone, whatever order the
      // elements are listed in.
      if (i % 2) {
        put_stream(root, from_utf8("s" + std::to_string(i)), pattern(i, i));
      } else {
        Storage* sub = nullptr;
        ASSERT_EQ(root->create_storage(from_utf8("g" + std::to_string(i)), kInN, &sub), S_OK);
        sub->release();
      }
    }
    EnumStatStg* e = nullptr;
    ASSERT_EQ(root->enum_elements(&e), S_OK);
    for (auto [want, status] : c.batches) {
      StatStg items[16];
      // Starts at a value no batch expects, so a next() that left the count unset would be
      // noticed, also when it should be 0.
      uint32_t got = 99;
      EXPECT_EQ(e->next(16, items, &got), status) << c.children;
      EXPECT_EQ(got, want);
      for (uint32_t i = 0; i < got; ++i) {
        int idx = std::stoi(to_utf8(items[i].name).substr(1));
        if (idx % 2) {
          EXPECT_EQ(items[i].type, STGTY_STREAM);
          EXPECT_EQ(items[i].size, uint64_t(idx));
          EXPECT_EQ(items[i].ctime, 0u);
        } else {
          EXPECT_EQ(items[i].type, STGTY_STORAGE);
          EXPECT_NE(items[i].ctime, 0u);
          EXPECT_NE(items[i].mtime, 0u);
        }
      }
    }
    e->release();
    root->release();
    m->release();
  }
}

TEST_P(ByVersion, SeeksGapsAndReadsPastTheEnd) {
  MemoryLockBytes* m = memory();
  Storage* root = nullptr;
  ASSERT_EQ(create_storage_on_lock_bytes(m, kRootN, GetParam().sector_size, &root), S_OK);
  Stream* s = nullptr;
  ASSERT_EQ(root->create_stream(u"s", kInN, &s), S_OK);
  uint32_t n = 0;
  ASSERT_EQ(s->write("0123456789", 10, &n), S_OK);
  uint64_t pos = 0;
  ASSERT_EQ(s->seek(0, STREAM_SEEK_CUR, &pos), S_OK);
  EXPECT_EQ(pos, 10u);
  // Seeking past the end is allowed, and the next write fills the gap with zeros: "x" lands at
  // byte 100 of a stream that held 10 bytes.
  ASSERT_EQ(s->seek(100, STREAM_SEEK_SET, &pos), S_OK);
  ASSERT_EQ(s->write("x", 1, &n), S_OK);
  ASSERT_EQ(s->seek(6000, STREAM_SEEK_SET, &pos), S_OK);  // across the cutoff
  ASSERT_EQ(s->write("y", 1, &n), S_OK);
  char buf[8];
  // The stream is 6001 bytes long, so 10 past its end is 6011. A read there succeeds with a count
  // of 0 rather than failing.
  ASSERT_EQ(s->seek(10, STREAM_SEEK_END, &pos), S_OK);
  EXPECT_EQ(pos, 6011u);
  EXPECT_EQ(s->read(buf, sizeof buf, &n), S_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(s->seek(-1, STREAM_SEEK_SET, &pos), STG_E_INVALIDFUNCTION);
  // 6001 - 6012 is -11, before the start of the stream, so it is refused like the negative
  // absolute position above. The origin 3 on the next line is none of the three defined ones.
  EXPECT_EQ(s->seek(-6012, STREAM_SEEK_END, &pos), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s->seek(0, 3, &pos), STG_E_INVALIDFUNCTION);
  // Position 5998 leaves 3 bytes, so a read that asks for 8 returns S_OK with 3.
  ASSERT_EQ(s->seek(-3, STREAM_SEEK_END, &pos), S_OK);
  EXPECT_EQ(s->read(buf, sizeof buf, &n), S_OK);
  EXPECT_EQ(n, 3u);
  s->release();
  // 10 digits and 90 zeros put "x" at byte 100; 6000 - 101 = 5899 more zeros put "y" at byte 6000,
  // for 6001 bytes in all. Compared once through the open root and once after a reopen from the
  // written bytes.
  std::string want =
      "0123456789" + std::string(90, '\0') + "x" + std::string(6000 - 101, '\0') + "y";
  EXPECT_SAME(stream_bytes(root, u"s"), want);
  root->release();
  Storage* again = open_mem(m);
  EXPECT_SAME(stream_bytes(again, u"s"), want);
  again->release();
  m->release();
}

TEST_P(ByVersion, StreamsCrossTheCutoffBothWays) {
  MemoryLockBytes* m = memory();
  Storage* root = nullptr;
  ASSERT_EQ(create_storage_on_lock_bytes(m, kRootN, GetParam().sector_size, &root), S_OK);
  put_stream(root, u"other", pattern(300, 9));  // keeps the mini stream in use
  Stream* s = nullptr;
  ASSERT_EQ(root->create_stream(u"s", kInN, &s), S_OK);
  std::string data = pattern(4000, 5);
  uint32_t n = 0;
  ASSERT_EQ(s->write(data.data(), 4000, &n), S_OK);
  // Each step: what to do, then the expected content.
  struct Step {
    std::function<void()> act;
    std::function<void(std::string&)> expect;
  };
  std::string extra = pattern(200, 6);
  // The size goes 4000, 4200, 100, 4096, 4095, 0 and back to 4000, so the stream moves between
  // mini and regular sectors in both directions and also stops on each side of the cutoff. Step 1
  // appends because the first write left the position at 4000; growing by set_size must give
  // zeros, not bytes left from before.
  std::vector<Step> steps = {
      {[] {}, [](std::string&) {}},
      {[&] { ASSERT_EQ(s->write(extra.data(), 200, &n), S_OK); },
       [&](std::string& d) { d += extra; }},
      {[&] { ASSERT_EQ(s->set_size(100), S_OK); }, [](std::string& d) { d.resize(100); }},
      {[&] { ASSERT_EQ(s->set_size(4096), S_OK); }, [](std::string& d) { d.resize(4096, '\0'); }},
      {[&] { ASSERT_EQ(s->set_size(4095), S_OK); }, [](std::string& d) { d.resize(4095); }},
      {[&] { ASSERT_EQ(s->set_size(0), S_OK); }, [](std::string& d) { d.clear(); }},
      {[&] {
         uint64_t p;
         // The write has to start at byte 0 whatever position the earlier steps left behind.
         ASSERT_EQ(s->seek(0, STREAM_SEEK_SET, &p), S_OK);
         ASSERT_EQ(s->write(data.data(), 4000, &n), S_OK);
       },
       [&](std::string& d) { d = data; }},
  };
  std::string want = data;
  for (size_t i = 0; i < steps.size(); ++i) {
    steps[i].act();
    steps[i].expect(want);
    // decode() and the second root below work on the source's bytes, so the stream's state has to
    // be committed before each check.
    ASSERT_EQ(s->commit(0), S_OK);
    Decoded d = decode(m->contents());
    const RawEntry* e = nullptr;
    for (const RawEntry& r : d.entries)
      if (r.type == 2 && r.name == u"s") e = &r;
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->size, want.size()) << "step " << i;
    // Where the stream lives follows its size: the mini FAT below 4096 bytes, the FAT from it on.
    if (want.empty()) {
      EXPECT_EQ(e->start, 0xFFFFFFFEu);
    } else if (want.size() < 4096) {
      // The start of a small stream is a mini sector id, so it is checked against the mini FAT's
      // size and not the FAT's.
      ASSERT_LT(e->start, d.minifat.size()) << "step " << i;
    } else {
      ASSERT_LT(e->start, d.fat.size());
      // The sum is 0xFFFFFFFF, the mark of a free sector, so any other entry passes. That includes
      // end-of-chain, which a stream of 4096 bytes has on its first sector when sectors are 4096
      // bytes.
      EXPECT_LT(d.fat[e->start], 0xFFFFFFFAu + 5) << "step " << i;
    }
    // A second root, read-only, is opened on the same bytes while the writing one is still open.
    // "other" is compared as well, since it shares the mini stream that "s" keeps entering and
    // leaving.
    Storage* r = open_mem(m);
    EXPECT_SAME(stream_bytes(r, u"s"), want) << "step " << i;
    EXPECT_SAME(stream_bytes(r, u"other"), pattern(300, 9));
    r->release();
  }
  s->release();
  root->release();
  m->release();
}

TEST(CfbReuse, RewritesStayWithinTwiceTheFirstSize) {
  for (uint32_t ss : {512u, 4096u}) {
    MemoryLockBytes* m = memory();
    Storage* root = nullptr;
    ASSERT_EQ(create_storage_on_lock_bytes(m, kRootN, ss, &root), S_OK);
    put_stream(root, u"keep", pattern(3000, 1));
    put_stream(root, u"big", pattern(100 * 1024, 0));
    ASSERT_EQ(root->commit(0), S_OK);
    // The yardstick for all rounds: the file's size with one committed copy of each stream.
    size_t first = m->contents().size();
    for (int i = 1; i <= 50; ++i) {
      put_stream(root, u"big", pattern(100 * 1024, i));
      // Every fifth round also replaces "keep" with a slightly longer version and makes and
      // removes a 5000-byte stream, so free space of other lengths appears among the sectors of
      // "big".
      if (i % 5 == 0) {
        ASSERT_EQ(root->destroy_element(u"keep"), S_OK);
        put_stream(root, u"keep", pattern(3000 + i, i));
        put_stream(root, from_utf8("tmp" + std::to_string(i)), pattern(5000, i));
        ASSERT_EQ(root->destroy_element(from_utf8("tmp" + std::to_string(i))), S_OK);
      }
      // Rewrite in place too: overwrite the middle of the stream.
      Stream* s = nullptr;
      ASSERT_EQ(root->open_stream(u"big", kInW, &s), S_OK);
      uint64_t p;
      ASSERT_EQ(s->seek(50000, STREAM_SEEK_SET, &p), S_OK);
      uint32_t n;
      ASSERT_EQ(s->write("rewrite", 7, &n), S_OK);
      s->release();
      ASSERT_EQ(root->commit(0), S_OK);
      // Sectors of the committed state are not overwritten, so the old and the new copy of "big"
      // exist side by side until the commit; hence twice the first size. Without reuse of freed
      // sectors, 50 rounds of 100 KiB would pass that bound within a few rounds.
      EXPECT_LE(m->contents().size(), 2 * first) << "round " << i << " sector size " << ss;
    }
    // Round 50 is the last and is also divisible by 5, so "big" has seed 50 with the 7-byte
    // overwrite, and "keep" is 3000 + 50 bytes with the same seed.
    std::string want = pattern(100 * 1024, 50);
    want.replace(50000, 7, "rewrite");
    EXPECT_SAME(stream_bytes(root, u"big"), want);
    EXPECT_SAME(stream_bytes(root, u"keep"), pattern(3050, 50));
    root->release();
    m->release();
  }
}

TEST(CfbLimits, Version3StreamsStopAtTwoGigabytes) {
  MemoryLockBytes* m = memory();
  Storage* root = nullptr;
  ASSERT_EQ(create_storage_on_lock_bytes(m, kRootN, 512, &root), S_OK);
  Stream* s = nullptr;
  ASSERT_EQ(root->create_stream(u"s", kInN, &s), S_OK);
  // The limit is 0x80000000 bytes, and this is one byte more.
  EXPECT_EQ(s->set_size(0x80000001ull), STG_E_DOCFILETOOLARGE);
  uint64_t p;
  ASSERT_EQ(s->seek(0x7FFFFFFFll, STREAM_SEEK_SET, &p), S_OK);
  uint32_t n = 9;
  // Two bytes from 0x7FFFFFFF would end at 0x80000001. The write is refused as a whole, although
  // its first byte would fit, and the count goes from 9 to 0.
  EXPECT_EQ(s->write("ab", 2, &n), STG_E_DOCFILETOOLARGE);
  EXPECT_EQ(n, 0u);
  s->release();
  root->release();
  Storage* other = nullptr;
  // The sector size must be 512 or 4096; another power of two is refused and the output pointer
  // stays null.
  EXPECT_EQ(create_storage_on_lock_bytes(m, kRootN, 1024, &other), STG_E_INVALIDPARAMETER);
  EXPECT_EQ(other, nullptr);
  m->release();
}

// Files laid out by hand: version 4 with a mini stream, a scattered chain and a FAT of two
// sectors whose second sector is in use; version 3 with junk in the high half of a size.
TEST(CfbHandBuilt, ReadsFilesOfOtherShapes) {
  for (int major : {3, 4}) {
    testkit::CfbImage img(major);
    const uint32_t ss = img.sector_size();
    std::string mini_a = pattern(100, 1), mini_b = pattern(3000, 2);
    // Regular streams must reach the cutoff, or readers look for them in the mini stream.
    std::string scattered = pattern(std::max<size_t>(5 * ss - 17, 4096 + 300), 3);
    // 4613 bytes in version 3 and 8197 in version 4, that is 10 and 3 sectors, the last one
    // holding 5 bytes.
    std::string far = pattern(4096 + ss + 5, 4);
    testkit::CfbEntry e;
    e.name = u"mini_a";
    e.start = img.put_mini(mini_a);
    e.size = mini_a.size();
    uint32_t ia = img.add_entry(e);
    // Stored in mixed case and opened below as "mini_b", so the lookup has to ignore case in files
    // from other writers too.
    e.name = u"Mini_B";
    e.start = img.put_mini(mini_b);
    e.size = mini_b.size();
    uint32_t ib = img.add_entry(e);
    e.name = u"scattered";
    e.start = img.put_regular(scattered, true);
    e.size = scattered.size();
    if (major == 3) e.size |= uint64_t(0xDEAD) << 32;  // junk a v3 reader ignores
    uint32_t is = img.add_entry(e);
    // Push the next stream past the first FAT sector's reach.
    uint32_t eps = ss / 4;
    while (img.sectors.size() < eps + 3) img.add_sector();
    e.name = u"far";
    e.start = img.put_regular(far);
    e.size = far.size();
    uint32_t ifar = img.add_entry(e);
    testkit::CfbEntry st;
    st.name = u"Storage";
    st.type = 1;
    st.clsid = {0x61, 0x1E, 0xC9, 0xB3, 0xFA, 0x60, 0xD1, 0x11,
                0x8A, 0xD9, 0x08, 0x00, 0x36, 0x2F, 0xB3, 0x02};
    st.state = 7;
    st.ctime = 132000000000000000ull;
    st.mtime = 132000000010000000ull;
    uint32_t ist = img.add_entry(st);
    e.name = u"inner";
    e.start = img.put_mini("hello");
    e.size = 5;
    e.mtime = 132000000020000000ull;  // other writers stamp streams too
    uint32_t iin = img.add_entry(e);
    img.set_children(0, {ia, ib, is, ifar, ist});
    img.set_children(ist, {iin});
    img.layout();
    // Guards the premise of the test: "far" starts at sector eps + 3 or later, 131 or 1027, while
    // one FAT sector describes just the first 128 or 1024 sectors.
    ASSERT_GE(img.fat_sectors.size(), 2u);
    std::string bytes = img.bytes();

    MemoryLockBytes* m = memory(bytes);
    Storage* root = open_mem(m);
    ASSERT_NE(root, nullptr) << major;
    SCOPED_TRACE(major);
    EXPECT_SAME(stream_bytes(root, u"mini_a"), mini_a);
    EXPECT_SAME(stream_bytes(root, u"mini_b"), mini_b);
    EXPECT_SAME(stream_bytes(root, u"scattered"), scattered);
    EXPECT_SAME(stream_bytes(root, u"far"), far);
    Storage* sub = nullptr;
    ASSERT_EQ(root->open_storage(u"Storage", kInR, &sub), S_OK);
    StatStg s;
    ASSERT_EQ(sub->stat(&s, STATFLAG_DEFAULT), S_OK);
    // The bytes 61 1E C9 B3 laid into the entry read back as 0xB3C91E61, the reverse of the order
    // that EntriesFatAndMiniFatAsWritten checks on writing.
    EXPECT_EQ(
        s.clsid,
        (Clsid{0xB3C91E61, 0x60FA, 0x11D1, {0x8A, 0xD9, 0x08, 0x00, 0x36, 0x2F, 0xB3, 0x02}}));
    EXPECT_EQ(s.state_bits, 7u);
    EXPECT_EQ(s.ctime, 132000000000000000ull);
    EXPECT_EQ(s.mtime, 132000000010000000ull);
    EXPECT_SAME(stream_bytes(sub, u"inner"), "hello");
    EnumStatStg* listing = nullptr;
    ASSERT_EQ(sub->enum_elements(&listing), S_OK);
    StatStg items[2];
    uint32_t got = 0;
    EXPECT_EQ(listing->next(2, items, &got), S_FALSE);
    ASSERT_EQ(got, 1u);
    EXPECT_EQ(items[0].mtime, 132000000020000000ull);  // listed as the entry holds it
    EXPECT_EQ(items[0].ctime, 0u);
    listing->release();
    sub->release();
    root->release();
    // A read-write open leaves the file untouched when nothing changes.
    ASSERT_EQ(open_storage_on_lock_bytes(m, kRootW, &root), S_OK);
    root->release();
    EXPECT_EQ(m->contents(), bytes);
    m->release();
  }
}

// A stream in pieces of sectors that follow each other, the pieces placed back to front with
// gaps: every read, whole or across a piece's end, gives the same bytes whether the file is
// open for reading or for writing (the two keep the chain in different forms).
TEST(CfbHandBuilt, ReadsAChainInPiecesInEveryMode) {
  for (int major : {3, 4}) {
    SCOPED_TRACE(major);
    testkit::CfbImage img(major);
    const uint32_t ss = img.sector_size();
    // Ten sectors in all. The data is 9 bytes short of filling them, so the last sector is partly
    // used, and at 512 bytes a sector it is 5111 bytes, still above the cutoff.
    const std::vector<uint32_t> pieces = {3, 1, 4, 2};
    uint32_t total = 0;
    for (uint32_t p : pieces) total += p;
    const std::string data = pattern(size_t(total) * ss - 9, 11);
    // Sectors for the pieces, last piece lowest, one unused sector after each piece.
    std::vector<std::vector<uint32_t>> placed(pieces.size());
    // Counts down to 0 with an unsigned index, testing before the decrement. Relative to the first
    // id handed out, the pieces land at 10-12, 8, 3-6 and 0-1, so the chain jumps backwards at
    // each piece's end.
    for (size_t k = pieces.size(); k-- > 0;) {
      for (uint32_t i = 0; i < pieces[k]; ++i) placed[k].push_back(img.add_sector());
      img.add_sector();
    }
    std::vector<uint32_t> chain;
    for (const auto& p : placed) chain.insert(chain.end(), p.begin(), p.end());
    for (size_t i = 0; i < chain.size(); ++i) {
      // A full sector for all but the last, which takes ss - 9 bytes.
      const size_t k = std::min<size_t>(ss, data.size() - i * ss);
      img.sectors[chain[i]].replace(0, k, data, i * ss, k);
      img.fat[chain[i]] = i + 1 < chain.size() ? chain[i + 1] : testkit::kEndOfChain;
    }
    testkit::CfbEntry e;
    e.name = u"pieces";
    e.start = chain[0];
    e.size = data.size();
    img.set_children(0, {img.add_entry(e)});
    img.layout();
    const std::string bytes = img.bytes();

    for (uint32_t mode : {kRootR, kRootW}) {
      SCOPED_TRACE(mode);
      MemoryLockBytes* m = memory(bytes);
      Storage* root = open_mem(m, mode);
      ASSERT_NE(root, nullptr);
      Stream* s = nullptr;
      ASSERT_EQ(root->open_stream(u"pieces", mode == kRootR ? kInR : kInW, &s), S_OK);
      EXPECT_SAME(read_all(s), data);
      // Each piece's end, read from a little before it to a little after the next one's start.
      uint64_t at = 0;
      for (uint32_t p : pieces) {
        at += uint64_t(p) * ss;
        // One byte before the boundary, three bytes into the last sector before it, and the
        // boundary itself. With ss + 7 bytes asked for, the second ends 10 bytes into the next
        // piece, and the first, at 3 * ss - 1, runs through the whole one-sector piece into the
        // one after it.
        for (uint64_t from : {at - 1, at - ss + 3, at}) {
          // At the last boundary the data ends 9 bytes earlier, so two of the three positions lie
          // past its end.
          if (from >= data.size()) continue;
          std::string got(ss + 7, '\0');
          uint64_t pos = 0;
          uint32_t n = 0;
          ASSERT_EQ(s->seek(int64_t(from), STREAM_SEEK_SET, &pos), S_OK);
          ASSERT_EQ(s->read(got.data(), uint32_t(got.size()), &n), S_OK);
          got.resize(n);
          EXPECT_SAME(got, data.substr(from, got.size())) << "from " << from;
        }
      }
      s->release();
      root->release();
      m->release();
    }
  }
}

TEST(CfbText, Utf8Conversions) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  for (const Case& c :
       {Case{"", u""}, Case{"ZR_PART", u"ZR_PART"}, Case{"\xC3\xA9t\xC3\xA9", u"\u00e9t\u00e9"},
        Case{"\xE2\x82\xAC", u"\u20ac"}, Case{"\xF0\x9F\x98\x80", u"\U0001F600"}}) {
    EXPECT_EQ(from_utf8(c.utf8), c.utf16);
    EXPECT_EQ(to_utf8(c.utf16), c.utf8);
  }
  // The literal is split because a hex escape takes as many hex digits as follow, and "\xFFb"
  // would be read as one escape. The stray byte becomes a single U+FFFD and the text after it
  // survives.
  EXPECT_EQ(from_utf8("a\xFF"
                      "b"),
            u"a\uFFFDb");
  EXPECT_EQ(from_utf8("\xC0\x80"), u"\uFFFD\uFFFD");  // overlong
  // A high surrogate without its partner has no UTF-8 form and comes out as U+FFFD, which is EF BF
  // BD.
  EXPECT_EQ(to_utf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(CfbStatus, ErrnoMappingAndTexts) {
  struct Case {
    int err;
    bool writing;
    Status want;
  };
  // EIO appears twice because its status depends on whether the call was writing. ENOEXEC has no
  // status of its own: the errno is placed in the low bits of 0x80070000, and status_text turns
  // such a value back into the system's message.
  for (const Case& c :
       {Case{ENOENT, false, STG_E_FILENOTFOUND}, Case{ENOTDIR, false, STG_E_PATHNOTFOUND},
        Case{EMFILE, false, STG_E_TOOMANYOPENFILES}, Case{ENFILE, false, STG_E_TOOMANYOPENFILES},
        Case{EACCES, false, STG_E_ACCESSDENIED}, Case{EPERM, true, STG_E_ACCESSDENIED},
        Case{EROFS, true, STG_E_ACCESSDENIED}, Case{ENOMEM, false, STG_E_INSUFFICIENTMEMORY},
        Case{EIO, false, STG_E_READFAULT}, Case{EIO, true, STG_E_WRITEFAULT},
        Case{ENOSPC, true, STG_E_MEDIUMFULL}, Case{EDQUOT, true, STG_E_MEDIUMFULL},
        Case{EFBIG, true, STG_E_MEDIUMFULL}, Case{ENETDOWN, false, STATUS_UNEXP_NET_ERR},
        Case{ENETRESET, false, STATUS_UNEXP_NET_ERR}, Case{ECONNRESET, false, STATUS_UNEXP_NET_ERR},
        Case{EHOSTDOWN, false, STATUS_UNEXP_NET_ERR}, Case{ESTALE, false, STATUS_UNEXP_NET_ERR},
        Case{ENOEXEC, false, make_status(0x80070000u | ENOEXEC)}}) {
    EXPECT_EQ(status_from_errno(c.err, c.writing), c.want) << c.err;
  }
  EXPECT_EQ(status_from_errno(ENAMETOOLONG, false), STG_E_INVALIDNAME);
  EXPECT_EQ(status_text(make_status(0x80070000u | ENOEXEC)), std::string(strerror(ENOEXEC)));
  EXPECT_EQ(status_text(STG_E_DOCFILECORRUPT), "Compound file is corrupt");
}

// A byte source of the caller's, counting its references.
class CountingSource : public LockBytes {
 public:
  // short_at is the offset from which the source stops delivering bytes; the default leaves files
  // below 4 GiB whole. destroyed must outlive the object, as the destructor writes through it.
  CountingSource(std::string bytes, bool* destroyed, uint32_t short_at = UINT32_MAX)
      : bytes_(std::move(bytes)), destroyed_(destroyed), short_at_(short_at) {}
  Status read_at(uint64_t off, void* buf, uint32_t count, uint32_t* read) override {
    uint32_t got =
        off < bytes_.size() ? uint32_t(std::min<uint64_t>(count, bytes_.size() - off)) : 0;
    // With a cut at 600, a read of 512 bytes at 512 gives 88, and one at 1024 gives none. The
    // status stays S_OK and stat() still reports the full size, so the count is the one sign that
    // bytes are missing.
    if (off + got > short_at_) got = off < short_at_ ? uint32_t(short_at_ - off) : 0;
    std::memcpy(buf, bytes_.data() + off, got);
    *read = got;
    return S_OK;
  }
  Status write_at(uint64_t, const void*, uint32_t, uint32_t*) override { return E_NOTIMPL; }
  Status flush() override { return S_OK; }
  Status set_size(uint64_t) override { return E_NOTIMPL; }
  Status stat(StatStg* out, uint32_t) override {
    *out = StatStg{};
    out->type = STGTY_LOCKBYTES;
    out->size = bytes_.size();
    return S_OK;
  }

 private:
  // Private, so the object ends through release() and not by a direct delete; the flag tells the
  // test when that happened.
  ~CountingSource() override { *destroyed_ = true; }
  std::string bytes_;
  bool* destroyed_;
  uint64_t short_at_;
};

TEST(CfbSource, StorageHoldsOneReferenceUntilReleased) {
  std::string f = build(512, [](Storage* root) { put_stream(root, u"s", pattern(5000, 1)); });
  bool destroyed = false;
  auto* src = new CountingSource(f, &destroyed);
  Storage* root = nullptr;
  ASSERT_EQ(open_storage_on_lock_bytes(src, kRootR, &root), S_OK);
  EXPECT_EQ(src->release(), 1u);  // the opener lets go; the storage keeps its reference
  EXPECT_FALSE(destroyed);
  EXPECT_SAME(stream_bytes(root, u"s"), pattern(5000, 1));
  // Writing through a source that cannot write is refused by the source, not hidden.
  root->release();
  EXPECT_TRUE(destroyed);

  // A source that delivers less than it holds is a read fault.
  bool d2 = false;
  auto* shorty = new CountingSource(f, &d2, 600);
  // The 512 header bytes arrive whole, but the sectors after them do not. The failed open must
  // also give back any reference it took, so the release below is the last one.
  EXPECT_EQ(open_storage_on_lock_bytes(shorty, kRootR, &root), STG_E_READFAULT);
  EXPECT_EQ(shorty->release(), 0u);
  EXPECT_TRUE(d2);
}

TEST(CfbSource, FileSourceReportsTheDevicesStatus) {
  LockBytes* lb = nullptr;
  // On Linux this device opens normally and fails writes with ENOSPC, which the mapping turns into
  // STG_E_MEDIUMFULL.
  ASSERT_EQ(open_file_lock_bytes("/dev/full", true, false, &lb), S_OK);
  uint32_t n = 7;
  EXPECT_EQ(lb->write_at(0, "abc", 3, &n), STG_E_MEDIUMFULL);
  EXPECT_EQ(n, 0u);
  lb->release();
  // The system reports ENOENT both here and for the missing file below, and the errno mapping
  // alone gives STG_E_FILENOTFOUND for it, so a missing directory has to be told apart separately.
  EXPECT_EQ(open_file_lock_bytes("/nonexistent-dir/x/y", false, false, &lb), STG_E_PATHNOTFOUND);
  TempDir t;
  EXPECT_EQ(open_file_lock_bytes(t.file("missing"), false, false, &lb), STG_E_FILENOTFOUND);
  // Region locks: a second description of the file cannot take a region the first holds.
  LockBytes* a = nullptr;
  LockBytes* b = nullptr;
  ASSERT_EQ(open_file_lock_bytes(t.file("f"), true, true, &a), S_OK);
  ASSERT_EQ(open_file_lock_bytes(t.file("f"), true, false, &b), S_OK);
  EXPECT_EQ(a->lock_region(100, 10, LOCKTYPE_EXCLUSIVE), S_OK);
  // [105, 115) overlaps the held [100, 110) in bytes 105 to 109, while [200, 210) does not. The
  // same request succeeds further down, once a has unlocked its region.
  EXPECT_EQ(b->lock_region(105, 10, LOCKTYPE_EXCLUSIVE), STG_E_LOCKVIOLATION);
  EXPECT_EQ(b->lock_region(200, 10, LOCKTYPE_EXCLUSIVE), S_OK);
  EXPECT_EQ(a->unlock_region(100, 10, LOCKTYPE_EXCLUSIVE), S_OK);
  EXPECT_EQ(b->lock_region(105, 10, LOCKTYPE_EXCLUSIVE), S_OK);
  StatStg st;
  // The count pointer may be null. The size is then read through b, so both handles must see the
  // same file.
  ASSERT_EQ(a->write_at(0, "abc", 3, nullptr), S_OK);
  ASSERT_EQ(b->stat(&st, STATFLAG_DEFAULT), S_OK);
  EXPECT_EQ(st.type, STGTY_LOCKBYTES);
  EXPECT_EQ(st.size, 3u);
  EXPECT_NE(st.mtime, 0u);
  EXPECT_EQ(to_utf8(st.name), t.file("f"));
  a->release();
  b->release();
}

}  // namespace
}  // namespace cfbtest
