// Damaged files, laid out by hand: each damage gives its status, and damage confined to one
// stream leaves the others readable.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "platform/cfb/cfb_test_util.h"
#include "testkit/cfb_builder.h"

namespace cfbtest {
namespace {

using testkit::CfbEntry;
using testkit::CfbImage;
using testkit::kEndOfChain;
using testkit::kNoStream;

// Root children in the format's order: bad, sub, good, mini1, mini2; sub holds inner.
struct Base {
  explicit Base(int major) : img(major) {
    auto stream = [&](const char16_t* name, const std::string& data) {
      CfbEntry e;
      e.name = name;
      e.start = data.size() < 4096 ? img.put_mini(data) : img.put_regular(data);
      e.size = data.size();
      return img.add_entry(e);
    };
    good = stream(u"good", pattern(5000, 1));
    bad = stream(u"bad", pattern(6000, 2));
    mini1 = stream(u"mini1", pattern(100, 3));
    mini2 = stream(u"mini2", pattern(300, 4));
    CfbEntry s;
    s.name = u"sub";
    s.type = 1;
    sub = img.add_entry(s);
    inner = stream(u"inner", pattern(70, 5));
    auto& E = img.entries;
    E[0].child = good;
    E[good].left = bad;
    E[bad].right = sub;
    E[good].right = mini1;
    E[mini1].right = mini2;
    E[sub].child = inner;
  }
  CfbImage img;
  uint32_t good, bad, mini1, mini2, sub, inner;
  std::map<std::u16string, std::string> content = {{u"good", pattern(5000, 1)},
                                                   {u"bad", pattern(6000, 2)},
                                                   {u"mini1", pattern(100, 3)},
                                                   {u"mini2", pattern(300, 4)}};
};

void patch32(std::string& f, uint64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = char(v >> (8 * i));
}

struct Case {
  const char* name;
  int major;
  std::function<void(Base&)> mutate;               // before layout()
  std::function<void(Base&)> after_layout;         // before bytes()
  std::function<void(std::string&, Base&)> patch;  // on the bytes
  Status open;
  std::vector<std::pair<const char16_t*, Status>> streams;  // only when the open succeeds
};

const std::vector<std::pair<const char16_t*, Status>> kAllGood = {
    {u"good", S_OK}, {u"bad", S_OK}, {u"mini1", S_OK}, {u"mini2", S_OK}};

std::vector<Case> cases() {
  auto second = [](Base& b, uint32_t e) { return b.img.fat[b.img.entries[e].start]; };
  std::vector<Case> c;
  auto bad_only = [](Status s) {
    return std::vector<std::pair<const char16_t*, Status>>{
        {u"bad", s}, {u"good", S_OK}, {u"mini1", S_OK}, {u"mini2", S_OK}};
  };
  c.push_back({"intact_v3", 3, nullptr, nullptr, nullptr, S_OK, kAllGood});
  c.push_back({"intact_v4", 4, nullptr, nullptr, nullptr, S_OK, kAllGood});
  c.push_back({"fat_cycle", 3, nullptr,
               [second](Base& b) { b.img.fat[second(b, b.bad)] = b.img.entries[b.bad].start; },
               nullptr, S_OK, bad_only(STG_E_DOCFILECORRUPT)});
  c.push_back({"fat_self_loop", 3, nullptr,
               [](Base& b) { b.img.fat[b.img.entries[b.bad].start] = b.img.entries[b.bad].start; },
               nullptr, S_OK, bad_only(STG_E_DOCFILECORRUPT)});
  c.push_back({"link_beyond_file", 4, nullptr,
               [](Base& b) { b.img.fat[b.img.entries[b.bad].start] = 50000; }, nullptr, S_OK,
               bad_only(STG_E_DOCFILECORRUPT)});
  c.push_back({"special_sector_as_link", 3, nullptr,
               [](Base& b) { b.img.fat[b.img.entries[b.bad].start] = testkit::kFatSect; }, nullptr,
               S_OK, bad_only(STG_E_DOCFILECORRUPT)});
  c.push_back({"chain_shorter_than_size", 3, nullptr,
               [](Base& b) { b.img.fat[b.img.entries[b.bad].start] = kEndOfChain; }, nullptr, S_OK,
               bad_only(STG_E_DOCFILECORRUPT)});
  c.push_back({"mini_sector_past_mini_stream",
               3,
               [](Base& b) { b.img.entries[b.mini2].start = 500; },
               nullptr,
               nullptr,
               S_OK,
               {{u"mini2", STG_E_DOCFILECORRUPT}, {u"mini1", S_OK}, {u"good", S_OK}}});
  c.push_back({"mini_chain_short",
               4,
               [](Base& b) { b.img.minifat[b.img.entries[b.mini2].start] = kEndOfChain; },
               nullptr,
               nullptr,
               S_OK,
               {{u"mini2", STG_E_DOCFILECORRUPT}, {u"mini1", S_OK}, {u"bad", S_OK}}});
  c.push_back({"mini_cycle",
               3,
               [](Base& b) {
                 uint32_t m = b.img.entries[b.mini2].start;
                 b.img.minifat[b.img.minifat[m]] = m;
               },
               nullptr,
               nullptr,
               S_OK,
               {{u"mini2", STG_E_DOCFILECORRUPT}, {u"mini1", S_OK}}});
  c.push_back({"size_2_to_the_40_v4",
               4,
               [](Base& b) { b.img.entries[b.good].size = 1ull << 40; },
               nullptr,
               nullptr,
               S_OK,
               {{u"good", STG_E_DOCFILECORRUPT}, {u"bad", S_OK}, {u"mini1", S_OK}}});
  c.push_back({"v3_size_high_half_ignored", 3,
               [](Base& b) { b.img.entries[b.good].size |= 7ull << 32; }, nullptr, nullptr, S_OK,
               kAllGood});
  c.push_back({"difat_cycle",
               3,
               nullptr,
               nullptr,
               [](std::string& f, Base& b) {
                 uint32_t d = b.img.difat_sectors[0];
                 patch32(f, (uint64_t(d) + 2) * 512 - 4, d);  // its next is itself
               },
               STG_E_DOCFILECORRUPT,
               {}});
  c.push_back({"fat_sector_beyond_file",
               3,
               nullptr,
               nullptr,
               [](std::string& f, Base&) { patch32(f, 76, 99999); },
               STG_E_DOCFILECORRUPT,
               {}});
  c.push_back({"no_fat_sector",
               3,
               nullptr,
               [](Base& b) { b.img.num_fat_sectors = 0; },
               nullptr,
               STG_E_DOCFILECORRUPT,
               {}});
  c.push_back({"fat_count_larger_than_file",
               4,
               nullptr,
               [](Base& b) { b.img.num_fat_sectors = 0x10000000; },
               nullptr,
               STG_E_DOCFILECORRUPT,
               {}});
  c.push_back({"directory_cycle",
               3,
               nullptr,
               [](Base& b) { b.img.fat[b.img.dir_sectors.back()] = b.img.dir_sectors[0]; },
               nullptr,
               STG_E_DOCFILECORRUPT,
               {}});
  c.push_back({"sibling_cycle",
               3,
               [](Base& b) { b.img.entries[b.mini2].right = b.mini1; },
               nullptr,
               nullptr,
               STG_E_DOCFILECORRUPT,
               {}});
  c.push_back({"child_index_out_of_range",
               3,
               [](Base& b) { b.img.entries[0].child = 999; },
               nullptr,
               nullptr,
               STG_E_DOCFILECORRUPT,
               {}});
  c.push_back({"entry_reached_twice",
               4,
               [](Base& b) { b.img.entries[b.sub].child = b.mini1; },
               nullptr,
               nullptr,
               STG_E_DOCFILECORRUPT,
               {}});
  c.push_back({"root_of_wrong_type",
               3,
               [](Base& b) { b.img.entries[0].type = 1; },
               nullptr,
               nullptr,
               STG_E_DOCFILECORRUPT,
               {}});
  c.push_back({"name_length_70",
               3,
               [](Base& b) { b.img.entries[b.good].name_len = 70; },
               nullptr,
               nullptr,
               STG_E_DOCFILECORRUPT,
               {}});
  // Another writer's order: the tree is read as it stands and sorted in memory.
  c.push_back({"siblings_out_of_order",
               3,
               [](Base& b) { b.img.entries[b.bad].name = u"xyz9"; },
               nullptr,
               nullptr,
               S_OK,
               {{u"good", S_OK}, {u"mini1", S_OK}, {u"mini2", S_OK}, {u"bad", STG_E_FILENOTFOUND}}});
  c.push_back({"name_length_cuts_the_name",  // "mini1" with a length of 5 units: no terminator
               3,
               [](Base& b) { b.img.entries[b.mini1].name_len = 10; },
               nullptr,
               nullptr,
               STG_E_DOCFILECORRUPT,
               {}});
  c.push_back({"name_with_a_nul_inside",
               4,
               [](Base& b) { b.img.entries[b.mini2].name = std::u16string(u"mini2\0x", 7); },
               nullptr,
               nullptr,
               STG_E_DOCFILECORRUPT,
               {}});
  c.push_back({"mini_fat_longer_than_the_header_says",
               3,
               nullptr,
               [](Base& b) { b.img.num_minifat = 0; },
               nullptr,
               STG_E_DOCFILECORRUPT,
               {}});
  c.push_back({"mini_fat_shorter_than_the_header_says",
               4,
               nullptr,
               [](Base& b) { b.img.num_minifat = 2; },
               nullptr,
               STG_E_DOCFILECORRUPT,
               {}});
  // A FAT that marks its own sector free is read as other readers read it; the sector is
  // never handed out (CfbDamage.FatSectorMarkedFreeIsNeverOverwritten shows the crash case).
  c.push_back({"fat_sector_marked_free", 3, nullptr,
               [](Base& b) { b.img.fat[b.img.fat_sectors[0]] = testkit::kFreeSect; }, nullptr,
               S_OK, kAllGood});
  c.push_back({"difat_sector_marked_free", 4, nullptr,
               [](Base& b) { b.img.fat[b.img.difat_sectors[0]] = testkit::kFreeSect; }, nullptr,
               S_OK, kAllGood});
  c.push_back({"difat_sector_marked_as_fat", 3, nullptr,
               [](Base& b) { b.img.fat[b.img.difat_sectors[0]] = testkit::kFatSect; }, nullptr,
               S_OK, kAllGood});
  c.push_back({"fat_sector_linked_into_a_chain", 3, nullptr,
               [](Base& b) { b.img.fat[b.img.fat_sectors[0]] = b.img.dir_sectors[0]; }, nullptr,
               STG_E_DOCFILECORRUPT, {}});
  c.push_back({"fat_sector_ends_a_chain", 4, nullptr,
               [](Base& b) { b.img.fat[b.img.fat_sectors[0]] = kEndOfChain; }, nullptr,
               STG_E_DOCFILECORRUPT, {}});
  c.push_back({"fat_sector_listed_twice",
               3,
               nullptr,
               nullptr,
               [](std::string& f, Base& b) {
                 patch32(f, 44, 2);
                 patch32(f, 80, b.img.fat_sectors[0]);
               },
               STG_E_DOCFILECORRUPT,
               {}});
  c.push_back({"mini_fat_in_the_directory",
               3,
               nullptr,
               [](Base& b) {
                 b.img.minifat_start = b.img.dir_sectors[0];
                 b.img.num_minifat = uint32_t(b.img.dir_sectors.size());
               },
               nullptr,
               STG_E_DOCFILECORRUPT,
               {}});
  c.push_back({"mini_stream_ends_in_the_fat",  // two sectors of mini stream in version 3
               3,
               nullptr,
               [](Base& b) { b.img.fat[b.img.entries[0].start] = b.img.fat_sectors[0]; },
               nullptr,
               STG_E_DOCFILECORRUPT,
               {}});
  c.push_back({"unused_entry_reached",
               3,
               [](Base& b) {
                 CfbEntry e;
                 e.name = u"zzzzzz";
                 e.type = 0;
                 b.img.entries[b.mini2].right = b.img.add_entry(e);
               },
               nullptr,
               nullptr,
               STG_E_DOCFILECORRUPT,
               {}});
  c.push_back({"truncated_file",
               3,
               nullptr,
               nullptr,
               [](std::string& f, Base&) { f.resize(f.size() / 2); },
               STG_E_DOCFILECORRUPT,
               {}});
  c.push_back({"shorter_than_a_header",
               3,
               nullptr,
               nullptr,
               [](std::string& f, Base&) { f.resize(300); },
               STG_E_FILEALREADYEXISTS,
               {}});
  c.push_back({"no_signature",
               3,
               nullptr,
               nullptr,
               [](std::string& f, Base&) { f[0] = 'P'; },
               STG_E_FILEALREADYEXISTS,
               {}});
  c.push_back({"byte_order",
               3,
               nullptr,
               [](Base& b) { b.img.byte_order = 0xFEFF; },
               nullptr,
               STG_E_INVALIDHEADER,
               {}});
  c.push_back(
      {"major_5", 3, nullptr, [](Base& b) { b.img.major = 5; }, nullptr, STG_E_OLDFORMAT, {}});
  c.push_back({"v3_with_4096_shift",
               3,
               nullptr,
               [](Base& b) { b.img.sector_shift = 12; },
               nullptr,
               STG_E_INVALIDHEADER,
               {}});
  c.push_back({"mini_shift_5",
               4,
               nullptr,
               [](Base& b) { b.img.mini_shift = 5; },
               nullptr,
               STG_E_INVALIDHEADER,
               {}});
  c.push_back({"cutoff_8192",
               3,
               nullptr,
               [](Base& b) { b.img.cutoff = 8192; },
               nullptr,
               STG_E_INVALIDHEADER,
               {}});
  return c;
}

std::string image_of(const Case& c, Base& b) {
  if (c.mutate) c.mutate(b);
  // The DIFAT case needs more than 109 FAT sectors.
  b.img.layout(std::string(c.name).find("difat") != std::string::npos ? 240 : 0);
  if (c.after_layout) c.after_layout(b);
  std::string f = b.img.bytes();
  if (c.patch) c.patch(f, b);
  return f;
}

TEST(CfbDamage, EachDamageGivesItsStatus) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Base b(c.major);
    std::string f = image_of(c, b);
    for (uint32_t mode : {kRootR, kRootW}) {
      MemoryLockBytes* m = memory(f);
      Storage* root = nullptr;
      ASSERT_EQ(open_storage_on_lock_bytes(m, mode, &root), c.open) << "mode " << mode;
      if (root == nullptr) {
        m->release();
        continue;
      }
      for (auto [name, want] : c.streams) {
        Stream* s = nullptr;
        EXPECT_EQ(root->open_stream(name, mode == kRootR ? kInR : kInW, &s), want) << to_utf8(name);
        if (s != nullptr) {
          EXPECT_SAME(read_all(s), b.content[name]);
          s->release();
        }
      }
      if (mode == kRootW) {
        // Writing elsewhere in a file with confined damage keeps the rest as it was.
        put_stream(root, u"new", pattern(9000, 7));
        ASSERT_EQ(root->commit(0), S_OK);
        root->release();
        ASSERT_EQ(open_storage_on_lock_bytes(m, kRootR, &root), S_OK);
        EXPECT_SAME(stream_bytes(root, u"new"), pattern(9000, 7));
        for (auto [name, want] : c.streams) {
          Stream* s = nullptr;
          EXPECT_EQ(root->open_stream(name, kInR, &s), want) << "after commit " << to_utf8(name);
          if (s != nullptr) {
            EXPECT_SAME(read_all(s), b.content[name]);
            s->release();
          }
        }
      }
      root->release();
      m->release();
    }
  }
}

// The FAT marks its own first sector free. A process writes a new stream without committing
// and dies: the sector holding the committed FAT must not have been taken for the stream.
TEST(CfbDamage, FatSectorMarkedFreeIsNeverOverwritten) {
  for (int major : {3, 4}) {
    SCOPED_TRACE(major);
    Base b(major);
    b.img.layout();
    b.img.fat[b.img.fat_sectors[0]] = testkit::kFreeSect;
    const std::string before = b.img.bytes();
    TempDir t;
    const std::string file = t.file("f.cfb");
    write_file(file, before);
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      Storage* root = nullptr;
      if (open_storage_file(file, kRootW, &root) != S_OK) _exit(2);
      Stream* s = nullptr;
      if (root->create_stream(u"new", kInN, &s) != S_OK) _exit(3);
      const std::string data = pattern(5000, 9);
      uint32_t n = 0;
      if (s->write(data.data(), uint32_t(data.size()), &n) != S_OK) _exit(4);
      kill(getpid(), SIGKILL);  // no release, no commit
      _exit(5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const std::string after = read_file(file);
    ASSERT_GE(after.size(), before.size());
    EXPECT_SAME(after.substr(0, before.size()), before);
    Storage* root = nullptr;
    ASSERT_EQ(open_storage_file(file, kRootR, &root), S_OK);
    for (const auto& [name, data] : b.content) EXPECT_SAME(stream_bytes(root, name), data);
    Stream* s = nullptr;
    EXPECT_EQ(root->open_stream(u"new", kInR, &s), STG_E_FILENOTFOUND);
    root->release();
  }
}

// A stream whose last sector (or last mini sector) the FAT (or mini FAT) marks free: read as
// before, but refused for writing, where the allocator would hand that sector to the next
// stream written and so overwrite the stream's end.
TEST(CfbDamage, ChainEndingInAFreeSectorIsRefusedForWriting) {
  struct Case {
    const char* name;
    int major;
    bool mini;
  };
  for (const Case& c : {Case{"regular_v3", 3, false}, Case{"regular_v4", 4, false},
                        Case{"mini_v3", 3, true}}) {
    SCOPED_TRACE(c.name);
    Base b(c.major);
    b.img.layout();
    std::vector<uint32_t>& table = c.mini ? b.img.minifat : b.img.fat;
    uint32_t s = b.img.entries[c.mini ? b.mini2 : b.bad].start;
    while (table[s] != kEndOfChain) s = table[s];
    table[s] = testkit::kFreeSect;
    const std::string f = b.img.bytes();
    MemoryLockBytes* m = memory(f);
    Storage* root = nullptr;
    ASSERT_EQ(open_storage_on_lock_bytes(m, kRootR, &root), S_OK);
    for (const auto& [name, data] : b.content) EXPECT_SAME(stream_bytes(root, name), data);
    root->release();
    EXPECT_EQ(open_storage_on_lock_bytes(m, kRootW, &root), STG_E_DOCFILECORRUPT);
    if (root != nullptr) {
      // What the refusal keeps from happening.
      put_stream(root, u"new", pattern(20000, 7));
      EXPECT_EQ(root->commit(0), S_OK);
      root->release();
      ASSERT_EQ(open_storage_on_lock_bytes(m, kRootR, &root), S_OK);
      for (const auto& [name, data] : b.content) EXPECT_SAME(stream_bytes(root, name), data);
      root->release();
    }
    m->release();
  }
}

// A stream whose last sector is the directory's is refused when it is opened, so the open
// never walks every chain of the file; the other streams read.
TEST(CfbDamage, StreamEndingInTheDirectoryIsRefusedAtItsOpen) {
  Base b(3);
  b.img.layout();
  uint32_t s = b.img.entries[b.bad].start;
  while (b.img.fat[b.img.fat[s]] != kEndOfChain) s = b.img.fat[s];
  b.img.fat[s] = b.img.dir_sectors.back();
  MemoryLockBytes* m = memory(b.img.bytes());
  Storage* root = nullptr;
  ASSERT_EQ(open_storage_on_lock_bytes(m, kRootR, &root), S_OK);
  Stream* st = nullptr;
  EXPECT_EQ(root->open_stream(u"bad", kInR, &st), STG_E_DOCFILECORRUPT);
  for (const char16_t* other : {u"good", u"mini1", u"mini2"})
    EXPECT_SAME(stream_bytes(root, other), b.content[other]);
  root->release();
  m->release();
}

// Streams longer than the 4096 sectors an open walks, their sectors following each other or
// scattered back to front, damaged at a link far into the chain: open for reading, the stream
// opens, its bytes before the damage read, and a read that reaches the damage fails and leaves
// the rest readable; open for writing, the whole chain is walked and the open refuses. A sound
// chain reads the same in both modes, from the front and from past the walked part first.
TEST(CfbDamage, DamageFarIntoALongStreamIsFoundByTheReadThatReachesIt) {
  constexpr uint32_t kSectors = 5000, kAt = 4500;  // the link out of chain sector kAt is bad
  struct Case {
    const char* name;
    // The new link out of sector kAt (or out of the last but one, for the directory case).
    std::function<uint32_t(const std::vector<uint32_t>& chain, const CfbImage& img)> link;
    bool at_the_end = false;
  };
  const std::vector<Case> cases = {
      {"sound", nullptr},
      {"cycle_to_the_first_sector", [](auto& chain, auto&) { return chain[0]; }},
      {"cross_link_to_an_earlier_sector", [](auto& chain, auto&) { return chain[kAt - 700]; }},
      {"self_loop", [](auto& chain, auto&) { return chain[kAt]; }},
      {"link_beyond_the_file", [](auto&, auto&) { return 5000000u; }},
      {"fat_marker_as_a_link", [](auto&, auto&) { return testkit::kFatSect; }},
      {"chain_shorter_than_the_size", [](auto&, auto&) { return kEndOfChain; }},
      {"last_sector_in_the_directory",
       [](auto&, auto& img) { return img.dir_sectors[0]; }, true},
  };
  for (bool scatter : {false, true}) {
    CfbImage img(3);
    const uint32_t ss = img.sector_size();
    const std::string data = pattern(size_t(kSectors) * ss - 100, 21);
    CfbEntry e;
    e.name = u"long";
    e.start = img.put_regular(data, scatter);
    e.size = data.size();
    img.set_children(0, {img.add_entry(e)});
    img.layout();
    std::vector<uint32_t> chain{e.start};
    while (img.fat[chain.back()] != kEndOfChain) chain.push_back(img.fat[chain.back()]);
    ASSERT_EQ(chain.size(), kSectors);
    // One byte source for every case, its link patched in place and put back after.
    const std::string sound = img.bytes();
    MemoryLockBytes* m = memory(sound);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (scatter ? " scattered" : " in one run"));
      const uint32_t from = c.at_the_end ? kSectors - 2 : kAt;
      const uint64_t at = (uint64_t(img.fat_sectors[chain[from] / (ss / 4)]) + 1) * ss +
                          4 * (chain[from] % (ss / 4));
      auto put_link = [&](uint32_t v) {
        const uint8_t le[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        uint32_t done = 0;
        ASSERT_EQ(m->write_at(at, le, 4, &done), S_OK);
      };
      if (c.link) put_link(c.link(chain, img));
      const uint64_t good = uint64_t(from + 1) * ss;  // bytes before the damage
      for (uint32_t mode : {kRootR, kRootW}) {
        SCOPED_TRACE(mode);
        Storage* root = nullptr;
        ASSERT_EQ(open_storage_on_lock_bytes(m, mode, &root), S_OK);
        Stream* s = nullptr;
        const Status opened = root->open_stream(u"long", mode == kRootR ? kInR : kInW, &s);
        if (c.link && mode == kRootW) {
          EXPECT_EQ(opened, STG_E_DOCFILECORRUPT);
        } else {
          ASSERT_EQ(opened, S_OK);
          auto read_at = [&](uint64_t pos, uint32_t n, std::string* got) {
            uint64_t now = 0;
            EXPECT_EQ(s->seek(int64_t(pos), STREAM_SEEK_SET, &now), S_OK);
            got->assign(n, '\0');
            uint32_t done = 0;
            const Status st = s->read(got->data(), n, &done);
            got->resize(done);
            return st;
          };
          std::string got;
          if (!c.link) {
            // Past the walked part first, then the whole stream.
            ASSERT_EQ(read_at(data.size() - 3000, 3000, &got), S_OK);
            EXPECT_SAME(got, data.substr(data.size() - 3000));
            ASSERT_EQ(read_at(0, uint32_t(data.size()), &got), S_OK);
            EXPECT_SAME(got, data);
          } else {
            // The damage is met by the read that reaches it, and by each one after that.
            EXPECT_EQ(read_at(good - 10, 20, &got), STG_E_DOCFILECORRUPT);
            EXPECT_EQ(got.size(), 0u);
            EXPECT_EQ(read_at(0, uint32_t(data.size()), &got), STG_E_DOCFILECORRUPT);
            ASSERT_EQ(read_at(0, uint32_t(good), &got), S_OK);
            EXPECT_SAME(got, data.substr(0, good));
            ASSERT_EQ(read_at(100, 5000, &got), S_OK);
            EXPECT_SAME(got, data.substr(100, 5000));
          }
          s->release();
        }
        root->release();
      }
      if (c.link) put_link(chain[from + 1]);
      ASSERT_TRUE(m->contents() == sound) << "the engine wrote to the file";
    }
    m->release();
  }
}

// A file cut 511 bytes short inside its last sector, which holds the tail of a stream: that
// stream's missing bytes are a read fault, its bytes before them and the other streams read.
TEST(CfbDamage, FileCutInsideItsLastSector) {
  for (int major : {3, 4}) {
    SCOPED_TRACE(major);
    Base b(major);
    b.img.layout();
    // "bad" moves to sectors after the FAT, so that its tail is the file's last sector; the
    // tail is 100 bytes short of a whole sector.
    const uint32_t ss = b.img.sector_size();
    const uint32_t nsec = std::max<uint32_t>(2, (4096 + 100 + ss - 1) / ss);  // past the cutoff
    const std::string data = pattern(nsec * ss - 100, 11);
    b.img.entries[b.bad].start = b.img.put_regular(data);
    b.img.entries[b.bad].size = data.size();
    std::string f = b.img.bytes();
    ASSERT_EQ(f.size() % ss, 0u);
    f.resize(f.size() - 511);
    const uint32_t there = nsec * ss - 511;  // bytes of "bad" still in the file
    for (uint32_t mode : {kRootR, kRootW}) {
      MemoryLockBytes* m = memory(f);
      Storage* root = nullptr;
      ASSERT_EQ(open_storage_on_lock_bytes(m, mode, &root), S_OK);
      Stream* s = nullptr;
      ASSERT_EQ(root->open_stream(u"bad", mode == kRootR ? kInR : kInW, &s), S_OK);
      std::string got(data.size(), '\0');
      uint32_t n = 0;
      ASSERT_EQ(s->read(got.data(), there, &n), S_OK);
      EXPECT_EQ(n, there);
      EXPECT_SAME(got.substr(0, n), data.substr(0, n));
      EXPECT_EQ(s->read(got.data(), 1, &n), STG_E_READFAULT);
      EXPECT_EQ(n, 0u);
      uint64_t pos = 0;
      ASSERT_EQ(s->seek(0, STREAM_SEEK_SET, &pos), S_OK);
      EXPECT_EQ(s->read(got.data(), uint32_t(data.size()), &n), STG_E_READFAULT);
      s->release();
      for (const char16_t* other : {u"good", u"mini1", u"mini2"})
        EXPECT_SAME(stream_bytes(root, other), b.content[other]);
      root->release();
      m->release();
    }
  }
}

// Whatever the bytes, opening, walking, reading and writing end with a status: no crash, no
// hang, no read outside the data (the sanitizers watch).
TEST(CfbDamage, RandomlyFlippedBytesNeverCrash) {
  for (int major : {3, 4}) {
    Base b(major);
    b.img.layout();
    const std::string base = b.img.bytes();
    uint32_t x = 2463534242u;
    auto rnd = [&] {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      return x;
    };
    for (int round = 0; round < 300; ++round) {
      std::string f = base;
      int flips = 1 + rnd() % 8;
      for (int i = 0; i < flips; ++i) {
        // Mostly in the header and the metadata at the end, where damage matters most.
        size_t at =
            (rnd() % 2) ? rnd() % 512 : f.size() - 1 - rnd() % std::min<size_t>(f.size(), 3 * 4096);
        f[at] = char(rnd());
      }
      MemoryLockBytes* m = memory(f);
      Storage* root = nullptr;
      if (open_storage_on_lock_bytes(m, kRootW, &root) == S_OK) {
        std::vector<Storage*> todo{root};
        int budget = 100;
        while (!todo.empty() && budget-- > 0) {
          Storage* st = todo.back();
          todo.pop_back();
          EnumStatStg* e = nullptr;
          if (st->enum_elements(&e) == S_OK) {
            StatStg items[16];
            uint32_t got = 0;
            while (e->next(16, items, &got) == S_OK || got > 0) {
              for (uint32_t i = 0; i < got; ++i) {
                if (items[i].type == STGTY_STREAM) {
                  Stream* s = nullptr;
                  if (st->open_stream(items[i].name, kInW, &s) == S_OK) {
                    char buf[512];
                    uint32_t n;
                    while (s->read(buf, sizeof buf, &n) == S_OK && n > 0) {
                    }
                    s->write("abc", 3, &n);
                    s->release();
                  }
                } else {
                  Storage* sub = nullptr;
                  if (st->open_storage(items[i].name, kInW, &sub) == S_OK) todo.push_back(sub);
                }
              }
              if (got < 16) break;
            }
            e->release();
          }
          if (st != root) st->release();
        }
        for (Storage* st : todo)
          if (st != root) st->release();
        root->commit(0);
        root->release();
      }
      m->release();
    }
  }
}

}  // namespace
}  // namespace cfbtest
