// Files the engine writes open in Debian's independent readers (python3-olefile, libgsf's gsf,
// libolecf's olecfinfo), and files their writers make open in the engine.
#include <set>
#include <sstream>

#include "platform/cfb/cfb_test_util.h"

namespace cfbtest {
namespace {

// Builds compound files, passes them to outside readers or writers, and compares what both sides
// see. The tests collect an Expect holding stream bytes by path, and storages_from_engine adds the
// class and times of the storages. check_readers then turns that Expect into the output each
// reader should give and compares the two. The engine's handles are released before a reader gets
// the file, and paths are joined with '/' and leave out the root.
const char* kPartClsid = "B3C91E61-60FA-11D1-8AD9-0800362FB302";
// The same class ID as kPartClsid in binary form: set_class takes this one, and the text form is
// compared with what olefile prints, so the two must change together.
const Clsid kPart{0xB3C91E61, 0x60FA, 0x11D1, {0x8A, 0xD9, 0x08, 0x00, 0x36, 0x2F, 0xB3, 0x02}};

// Takes the compound file and a manifest of "path<TAB>file with the expected bytes" lines.
// raise_defects makes olefile raise on files it could still parse but finds incorrect, which ends
// the script with a non-zero exit. check_readers rebuilds this output line for line, so a change
// to a print here needs the same change there.
const char* kOlefileCheck = R"PY(
import hashlib, sys, datetime, olefile
o = olefile.OleFileIO(sys.argv[1], raise_defects=olefile.DEFECT_INCORRECT)
print("SECTOR", o.sector_size)
print("ROOT", o.root.clsid)
for line in open(sys.argv[2]):
    path, exp = line.rstrip("\n").split("\t")
    data = o.openstream(path).read()
    want = open(exp, "rb").read()
    same = hashlib.md5(data).hexdigest() == hashlib.md5(want).hexdigest()
    print("STREAM", path, "ok" if same and o.get_size(path) == len(want) else "BAD")
def secs(t):
    return "none" if t is None else str(int(t.replace(tzinfo=datetime.timezone.utc).timestamp()))
for p in sorted("/".join(e) for e in o.listdir(streams=True, storages=True)):
    if o.get_type(p) == olefile.STGTY_STORAGE:
        print("STORAGE", p, o.getclsid(p) or "-", secs(o.getctime(p)), secs(o.getmtime(p)))
    else:
        print("ENTRY", p)
)PY";

// What the readers should find in one file. The sector size also decides which format version
// olecfinfo is expected to show.
struct Expect {
  uint32_t sector_size = 512;
  std::map<std::string, std::string> streams;  // path -> bytes
  // Storage path -> "CLSID ctime mtime" (seconds since 1970).
  std::map<std::string, std::string> storages;
};

// Turns 100 ns ticks since 1601 into whole seconds since 1970. For example 116444736000000000
// ticks are 11644473600 seconds, which gives "0". A zero time becomes "none", the word the olefile
// script prints for a missing time.
std::string unix_secs(FileTime t) {
  return t == 0 ? "none" : std::to_string(int64_t(t / 10000000ull) - 11644473600ll);
}

// Fills e.storages from what the engine reports for every storage of the file.
void storages_from_engine(const std::string& path, Expect& e) {
  // Walks the tree with a worklist instead of recursion: for A/B/C it takes the root, then "A",
  // "A/B" and "A/B/C". A failing ASSERT leaves just this function, so the calling test goes on
  // with whatever e.storages holds by then.
  Storage* root = nullptr;
  ASSERT_EQ(open_storage_file(path, kRootR, &root), S_OK);
  // A storage's release would revert its open children, so all stay open until the end.
  std::vector<std::pair<Storage*, std::string>> todo{{root, ""}};
  std::vector<Storage*> held;
  while (!todo.empty()) {
    auto [st, p] = todo.back();
    todo.pop_back();
    // Held before the enumeration, so a storage whose enumeration fails is still released at the
    // end.
    held.push_back(st);
    EnumStatStg* en = nullptr;
    if (st->enum_elements(&en) != S_OK) {
      ADD_FAILURE() << p;
      continue;
    }
    // One call for up to 64 elements is made per storage, so a test must not put more than that
    // into one storage. The largest here has 20.
    StatStg items[64];
    uint32_t got = 0;
    en->next(64, items, &got);
    en->release();
    for (uint32_t i = 0; i < got; ++i) {
      if (items[i].type != STGTY_STORAGE) continue;
      std::string sp = (p.empty() ? "" : p + "/") + to_utf8(items[i].name);
      char cls[64];
      const Clsid& c = items[i].clsid;
      // Upper case without braces, as olefile writes a class ID; the text is 36 characters and its
      // terminator.
      std::snprintf(cls, sizeof cls, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", c.data1,
                    c.data2, c.data3, c.data4[0], c.data4[1], c.data4[2], c.data4[3], c.data4[4],
                    c.data4[5], c.data4[6], c.data4[7]);
      // A zero class ID becomes "-", which the script prints when olefile gives an empty class.
      std::string cs = c == Clsid{} ? "-" : cls;
      e.storages[sp] = cs + " " + unix_secs(items[i].ctime) + " " + unix_secs(items[i].mtime);
      Storage* sub = nullptr;
      EXPECT_EQ(st->open_storage(items[i].name, kInR, &sub), S_OK);
      // EXPECT does not stop the function, so a storage that failed to open has to be kept off the
      // worklist here.
      if (sub) todo.emplace_back(sub, sp);
    }
  }
  // A parent enters held before its children, so going backwards releases the children first.
  for (auto it = held.rbegin(); it != held.rend(); ++it) (*it)->release();
}

// Checks the file with the three readers against what is expected.
void check_readers(const TempDir& t, const std::string& file, const Expect& e,
                   const std::string& root_clsid) {
  // A non-empty message stops the checks here, so a missing reader fails the test instead of being
  // passed over.
  for (const std::string& m : {missing_olefile(), missing_tool("/usr/bin/gsf", "libgsf-bin"),
                               missing_tool("/usr/bin/olecfinfo", "libolecf-utils")})
    ASSERT_EQ(m, "") << m;
  // Expected bytes go to files that the checks compare with.
  std::string manifest;
  // The files are numbered because a stream path can hold '/', which a file name cannot. In the
  // first test "A/B/C/deep" sorts first and gets expect0, and "A/beside" gets expect1.
  int i = 0;
  for (const auto& [path, bytes] : e.streams) {
    std::string f = t.file("expect" + std::to_string(i++));
    write_file(f, bytes);
    // The script splits each line at the tab into exactly two parts, so stream names must hold no
    // tab or newline.
    manifest += path + "\t" + f + "\n";
  }
  write_file(t.file("manifest"), manifest);
  write_file(t.file("check.py"), kOlefileCheck);

  // olefile, strict.
  std::string out;
  ASSERT_EQ(
      run("/usr/bin/python3 " + t.file("check.py") + " " + file + " " + t.file("manifest"), &out),
      0)
      << out;
  std::ostringstream want;
  want << "SECTOR " << e.sector_size << "\nROOT " << root_clsid << "\n";
  // The script prints its STREAM lines in manifest order, which is the order of this same map.
  for (const auto& kv : e.streams) want << "STREAM " << kv.first << " ok\n";
  std::set<std::string> all;
  for (const auto& kv : e.streams) all.insert("ENTRY " + kv.first);
  for (const auto& kv : e.storages) all.insert("STORAGE " + kv.first + " " + kv.second);
  // The script sorts by path, while the set sorts by the leading word. Keying each line by what
  // follows its first space restores path order: "STORAGE A/B ..." gets the key "A/B ..." and
  // lands before "ENTRY A/beside". UTF-8 bytes sort like code points, so names beyond ASCII agree
  // with Python's order too.
  std::map<std::string, std::string> sorted_lines;
  for (const std::string& l : all) sorted_lines[l.substr(l.find(' ') + 1)] = l;
  for (const auto& kv : sorted_lines) want << kv.second << "\n";
  EXPECT_EQ(out, want.str());

  // gsf list: the same names; gsf cat: the same bytes.
  ASSERT_EQ(run("/usr/bin/gsf list " + file, &out), 0) << out;
  std::set<std::string> listed, expected;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // An entry line has its kind, f or d, then a space, and ends with the path. The path is taken
    // from after the last space, so the names in these tests must hold none.
    if (line.size() < 3 || line[1] != ' ') continue;
    std::string name = line.substr(line.find_last_of(' ') + 1);
    // Expect does not list the root, so gsf's line for it is left out.
    if (name != "*root*") listed.insert(std::string(1, line[0]) + " " + name);
  }
  for (const auto& kv : e.streams) expected.insert("f " + kv.first);
  for (const auto& kv : e.storages) expected.insert("d " + kv.first);
  EXPECT_EQ(listed, expected);
  for (const auto& [path, bytes] : e.streams) {
    std::string f = t.file("cat");
    // The bytes go through a file that each turn overwrites. The quotes keep the shell from
    // reading characters in the path.
    ASSERT_EQ(run("/usr/bin/gsf cat " + file + " '" + path + "' > " + f), 0) << path;
    EXPECT_SAME(read_file(f), bytes) << path;
  }

  // olecfinfo: version, sector size and every item with its size.
  ASSERT_EQ(run("/usr/bin/olecfinfo " + file, &out), 0) << out;
  EXPECT_NE(out.find(e.sector_size == 512 ? "Version\t\t\t: 3.62" : "Version\t\t\t: 4.62"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Sector size\t\t: " + std::to_string(e.sector_size)), std::string::npos)
      << out;
  // Items are looked up by leaf name and size alone; full paths are covered by the gsf list
  // comparison above.
  for (const auto& [path, bytes] : e.streams) {
    std::string leaf = path.substr(path.find_last_of('/') + 1);
    // olecfinfo shows the UTF-8 bytes of a name beyond ASCII as \xNN.
    std::string shown;
    // The unsigned type matters: as a signed char, byte 0xC2 would pass the < 0x80 test and would
    // otherwise print as \xffffffc2. The micro sign, bytes C2 B5, becomes \xc2\xb5.
    for (unsigned char ch : leaf) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", ch);
      shown += ch < 0x80 ? std::string(1, char(ch)) : std::string(hex);
    }
    EXPECT_NE(out.find(shown + " (" + std::to_string(bytes.size()) + " bytes)"), std::string::npos)
        << leaf;
  }
}

// The parameter is the sector size, so each test of this suite runs once with 512 and once with
// 4096 bytes.
class OursToReaders : public ::testing::TestWithParam<uint32_t> {};
INSTANTIATE_TEST_SUITE_P(Versions, OursToReaders, ::testing::Values(512u, 4096u),
                         [](const auto& info) { return info.param == 512 ? "v3" : "v4"; });

// Covers nested storages, a class ID on the root and on a storage, an empty stream, and sizes on
// both sides of 4096, where a stream moves from the mini stream to sectors of its own.
TEST_P(OursToReaders, ReadersSeeWhatWasWritten) {
  const uint32_t ss = GetParam();
  TempDir t;
  std::string file = t.file("ours.cfb");
  Expect e;
  e.sector_size = ss;
  Storage* root = nullptr;
  ASSERT_EQ(create_storage_file(file, kRootN, ss, &root), S_OK);
  ASSERT_EQ(root->set_class(kPart), S_OK);
  // Writes the stream and records the same bytes in the Expect, so the two cannot drift apart. An
  // empty dir stands for the root and adds no slash.
  auto add = [&](Storage* st, const std::string& dir, const std::string& name,
                 const std::string& data) {
    put_stream(st, from_utf8(name), data);
    e.streams[(dir.empty() ? "" : dir + "/") + name] = data;
  };
  Storage* a = nullptr;
  Storage* b = nullptr;
  Storage* c = nullptr;
  ASSERT_EQ(root->create_storage(u"A", kInN, &a), S_OK);
  ASSERT_EQ(a->create_storage(u"B", kInN, &b), S_OK);
  ASSERT_EQ(b->create_storage(u"C", kInN, &c), S_OK);
  ASSERT_EQ(c->set_class(kPart), S_OK);
  add(c, "A/B/C", "deep", pattern(100, 1));
  add(a, "A", "beside", pattern(4500, 2));
  c->release();
  b->release();
  a->release();
  add(root, "", "empty", "");
  add(root, "", "s4095", pattern(4095, 3));
  add(root, "", "s4096", pattern(4096, 4));
  add(root, "", "s4097", pattern(4097, 5));
  add(root, "", "big", pattern(8u << 20, 6));
  Storage* many = nullptr;
  ASSERT_EQ(root->create_storage(u"many", kInN, &many), S_OK);
  // The sizes run from 0 to 5700 in steps of 300 and cross the 4096 cutoff between c13 (3900) and
  // c14 (4200).
  for (int i = 0; i < 20; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "c%02d", i);
    add(many, "many", name, pattern(i * 300, 10 + i));
  }
  many->release();
  root->release();
  storages_from_engine(file, e);
  // A, A/B, A/B/C and many. This also catches an early return from storages_from_engine.
  ASSERT_EQ(e.storages.size(), 4u);
  for (const auto& kv : e.storages)
    EXPECT_EQ(kv.second.find("none"), std::string::npos) << kv.first;
  // 8 MiB are 16384 sectors of 512 bytes. A FAT sector maps 128 of them, so 128 FAT sectors are
  // needed where the header has room for 109. With 4096-byte sectors two or three FAT sectors are
  // enough, so the check would not hold there.
  if (ss == 512) {
    // 8 MiB in 512-byte sectors needs more FAT sectors than the header lists.
    Decoded d = decode(read_file(file));
    EXPECT_FALSE(d.difat_sectors.empty());
    // The FAT marks the sectors that hold the DIFAT and the FAT itself with values of their own,
    // so that they are not taken for free or for stream data.
    for (uint32_t s : d.difat_sectors) EXPECT_EQ(d.fat[s], 0xFFFFFFFCu);
    for (uint32_t s : d.fat_sectors) EXPECT_EQ(d.fat[s], 0xFFFFFFFDu);
    EXPECT_EQ(check_trees(d), "");
  }
  check_readers(t, file, e, kPartClsid);
}

// gsf's writer makes the file; the engine reads it, changes it, and the readers still agree.
TEST(ReadersToOurs, GsfFilesReadAndModified) {
  ASSERT_EQ(missing_tool("/usr/bin/gsf", "libgsf-bin"), "");
  TempDir t;
  std::string dir = t.file("docs");
  ASSERT_EQ(run("mkdir -p " + dir + "/sub/deeper"), 0);
  std::map<std::string, std::string> files = {{"empty", ""},
                                              {"f100", pattern(100, 1)},
                                              {"f4095", pattern(4095, 2)},
                                              {"f4096", pattern(4096, 3)},
                                              {"f4097", pattern(4097, 4)},
                                              {"f70000", pattern(70000, 5)},
                                              {"sub/inner", pattern(300, 6)},
                                              {"sub/deeper/x", pattern(5000, 7)}};
  for (const auto& [name, data] : files) write_file(dir + "/" + name, data);
  std::string file = t.file("gsf.ole");
  std::string out;
  // Running inside the directory lets gsf get the plain name docs, which becomes the storage's
  // name in the file.
  ASSERT_EQ(run("cd " + t.path() + " && /usr/bin/gsf createole gsf.ole docs", &out), 0) << out;

  Storage* root = nullptr;
  ASSERT_EQ(open_storage_file(file, kRootR, &root), S_OK);
  Storage* docs = nullptr;
  ASSERT_EQ(root->open_storage(u"docs", kInR, &docs), S_OK);  // gsf adds the folder's own name
  for (const auto& [name, data] : files) {
    Storage* at = docs;
    std::vector<Storage*> opened;
    std::string rest = name;
    // Opens one storage per path part: "sub/deeper/x" opens sub, then deeper within it, and leaves
    // x as the stream name.
    while (rest.find('/') != std::string::npos) {
      Storage* sub = nullptr;
      ASSERT_EQ(at->open_storage(from_utf8(rest.substr(0, rest.find('/'))), kInR, &sub), S_OK);
      opened.push_back(sub);
      at = sub;
      rest = rest.substr(rest.find('/') + 1);
    }
    // The engine's bytes are compared both with what was put in and with what gsf reads from the
    // same file, so a difference shows which side is off.
    std::string got = stream_bytes(at, from_utf8(rest));
    EXPECT_SAME(got, data) << name;
    std::string cat = t.file("cat");
    ASSERT_EQ(run("/usr/bin/gsf cat " + file + " docs/" + name + " > " + cat), 0);
    EXPECT_SAME(got, read_file(cat)) << name;
    for (auto it = opened.rbegin(); it != opened.rend(); ++it) (*it)->release();
  }
  docs->release();
  root->release();

  // Overwrite in place, add, delete, grow past the cutoff and shrink back, over two commits.
  ASSERT_EQ(open_storage_file(file, kRootW, &root), S_OK);
  ASSERT_EQ(root->open_storage(u"docs", kInW, &docs), S_OK);
  Stream* s = nullptr;
  uint32_t n;
  uint64_t p;
  ASSERT_EQ(docs->open_stream(u"f4097", kInW, &s), S_OK);
  ASSERT_EQ(s->seek(1000, STREAM_SEEK_SET, &p), S_OK);
  ASSERT_EQ(s->write("OVERWRITTEN", 11, &n), S_OK);
  s->release();
  // The map follows each change to the file, because the final Expect is built from it. The write
  // lies inside the stream, so its length stays 4097.
  files["f4097"].replace(1000, 11, "OVERWRITTEN");
  put_stream(docs, u"added", pattern(2000, 8));
  files["added"] = pattern(2000, 8);
  ASSERT_EQ(docs->destroy_element(u"f100"), S_OK);
  files.erase("f100");
  // Starts at 4095 bytes, just under the cutoff, goes to 10000 and is committed there, then drops
  // to 50. The first 50 bytes must survive both moves, so the expected data is the old data cut to
  // 50.
  ASSERT_EQ(docs->open_stream(u"f4095", kInW, &s), S_OK);
  ASSERT_EQ(s->set_size(10000), S_OK);
  ASSERT_EQ(s->commit(0), S_OK);
  ASSERT_EQ(s->set_size(50), S_OK);
  s->release();
  files["f4095"].resize(50);
  docs->release();
  root->release();

  Expect e;
  for (const auto& [name, data] : files) e.streams["docs/" + name] = data;
  storages_from_engine(file, e);
  // docs, docs/sub and docs/sub/deeper.
  EXPECT_EQ(e.storages.size(), 3u);
  check_readers(t, file, e, "");
}

// Names whose order needs more than ASCII upper-casing: pairs that Unicode's simple mapping
// puts one way and a partial table the other (dotless i is I, long s is S, micro is mu, final
// sigma is sigma, alpha with tonos is capital alpha with tonos).
const std::vector<std::string> kUnicodeNames = {"\u0131", "J",      "\u017F", "T",      "\u00B5",
                                                "\u03BD", "\u03C2", "\u03C4", "\u03AC", "\u03B2",
                                                "\u0130", "a1",     "Z"};

// In every sibling tree of the file, the in-order names rise strictly by length and then by
// Python's upper case of each unit (where that is one unit): the readers' own view of the order.
const char* kOrderCheck = R"PY(
import sys, olefile
o = olefile.OleFileIO(sys.argv[1])
def key(name):
    return (len(name), tuple(ord(c.upper()) if len(c.upper()) == 1 else ord(c) for c in name))
def inorder(sid, out):
    while sid != olefile.NOSTREAM:
        e = o.direntries[sid]
        inorder(e.sid_left, out)
        out.append(e.name)
        sid = e.sid_right
for d in o.direntries:
    if d is None or d.entry_type not in (olefile.STGTY_STORAGE, olefile.STGTY_ROOT):
        continue
    names = []
    inorder(d.sid_child, names)
    keys = [key(n) for n in names]
    if any(a >= b for a, b in zip(keys, keys[1:])):
        print("out of order under", ascii(d.name), ascii(names))
print("checked")
)PY";

// Each name gets its own length, from 100 to 700 bytes, and its own seed, so a lookup that finds
// the wrong sibling shows up as a difference in bytes.
TEST(ReadersToOurs, GsfFilesWithUnicodeNamesRead) {
  ASSERT_EQ(missing_tool("/usr/bin/gsf", "libgsf-bin"), "");
  TempDir t;
  ASSERT_EQ(run("mkdir -p " + t.file("docs")), 0);
  for (size_t i = 0; i < kUnicodeNames.size(); ++i)
    write_file(t.file("docs/" + kUnicodeNames[i]), pattern(100 + 50 * i, uint32_t(i)));
  std::string out;
  ASSERT_EQ(run("cd " + t.path() + " && /usr/bin/gsf createole gsf.ole docs", &out), 0) << out;
  Storage* root = nullptr;
  ASSERT_EQ(open_storage_file(t.file("gsf.ole"), kRootR, &root), S_OK);
  Storage* docs = nullptr;
  ASSERT_EQ(root->open_storage(u"docs", kInR, &docs), S_OK);
  for (size_t i = 0; i < kUnicodeNames.size(); ++i)
    EXPECT_SAME(stream_bytes(docs, from_utf8(kUnicodeNames[i])), pattern(100 + 50 * i, uint32_t(i)))
        << kUnicodeNames[i];
  docs->release();
  root->release();
}

TEST_P(OursToReaders, UnicodeNamesInTheReadersOrder) {
  ASSERT_EQ(missing_olefile(), "");
  const uint32_t ss = GetParam();
  TempDir t;
  std::string file = t.file("ours.cfb");
  Expect e;
  e.sector_size = ss;
  Storage* root = nullptr;
  ASSERT_EQ(create_storage_file(file, kRootN, ss, &root), S_OK);
  Storage* sub = nullptr;
  // The storage's own name is beyond ASCII as well, so paths are tested with such characters in a
  // parent as well as in a leaf.
  ASSERT_EQ(root->create_storage(u"\u03C3\u03C4", kInN, &sub), S_OK);
  for (size_t i = 0; i < kUnicodeNames.size(); ++i) {
    // The longest stream is 3600 bytes, so all of them stay below the 4096 cutoff; this test is
    // about the order of names.
    const std::string data = pattern(300 * i, uint32_t(i));
    put_stream(root, from_utf8(kUnicodeNames[i]), data);
    put_stream(sub, from_utf8(kUnicodeNames[i]), data);
    e.streams[kUnicodeNames[i]] = data;
    e.streams["\u03C3\u03C4/" + kUnicodeNames[i]] = data;
  }
  sub->release();
  root->release();
  storages_from_engine(file, e);
  write_file(t.file("order.py"), kOrderCheck);
  std::string out;
  ASSERT_EQ(run("/usr/bin/python3 " + t.file("order.py") + " " + file, &out), 0) << out;
  // The script prints a line for each sibling tree that is out of order before "checked", so this
  // one line alone means that all of them are in order.
  EXPECT_EQ(out, "checked\n");
  check_readers(t, file, e, "");
}

// olefile's writer changes a stream of one of our files in place; the engine reads it back.
TEST(ReadersToOurs, OlefileWriteStreamReadsBack) {
  ASSERT_EQ(missing_olefile(), "");
  // The new contents have the old lengths, 9000 and 200 bytes, because olefile's write_stream
  // replaces a stream without resizing it. The two lengths lie on either side of the 4096 cutoff,
  // so both kinds of storage are written.
  for (uint32_t ss : {512u, 4096u}) {
    TempDir t;
    std::string file = t.file("ours.cfb");
    Storage* root = nullptr;
    ASSERT_EQ(create_storage_file(file, kRootN, ss, &root), S_OK);
    put_stream(root, u"regular", pattern(9000, 1));
    put_stream(root, u"mini", pattern(200, 2));
    root->release();
    write_file(t.file("r"), pattern(9000, 3));
    write_file(t.file("m"), pattern(200, 4));
    std::string out;
    // The script stands inside double quotes for the shell, so its own strings use single quotes.
    ASSERT_EQ(run("/usr/bin/python3 -c \"import olefile,sys\n"
                  "o=olefile.OleFileIO(sys.argv[1],write_mode=True)\n"
                  "o.write_stream('regular',open(sys.argv[2],'rb').read())\n"
                  "o.write_stream('mini',open(sys.argv[3],'rb').read())\n"
                  "o.close()\" " +
                      file + " " + t.file("r") + " " + t.file("m"),
                  &out),
              0)
        << out;
    ASSERT_EQ(open_storage_file(file, kRootR, &root), S_OK);
    EXPECT_SAME(stream_bytes(root, u"regular"), pattern(9000, 3));
    EXPECT_SAME(stream_bytes(root, u"mini"), pattern(200, 4));
    root->release();
  }
}

}  // namespace
}  // namespace cfbtest
