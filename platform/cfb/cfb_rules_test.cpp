// Modes, share rules, element rules, move and copy, transacted mode and the fault hooks.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>

#include "platform/cfb/cfb_test_util.h"
#include "testkit/files.h"

namespace cfbtest {
namespace {

// A v3 file at path with a stream "s" and a storage "g" holding a stream "t".
void make_sample(const std::string& path, uint32_t ss = 512) {
  // The ASSERT macros return from this helper alone, so a caller carries on after a failure here.
  // The 5000 bytes of "s" lie above the format's 4096-byte cutoff and go to ordinary sectors,
  // while the five bytes of "inner" go to the mini stream, so the sample has both kinds of
  // storage.
  Storage* root = nullptr;
  ASSERT_EQ(create_storage_file(path, kRootN, ss, &root), S_OK);
  put_stream(root, u"s", pattern(5000, 1));
  Storage* g = nullptr;
  ASSERT_EQ(root->create_storage(u"g", kInN, &g), S_OK);
  put_stream(g, u"t", "inner");
  // Children are released before the root, whose release reverts handles still open below it. That
  // release also writes the file, as no commit is called here.
  g->release();
  root->release();
}

TEST(CfbModes, RootModesAreChecked) {
  TempDir t;
  std::string p = t.file("a.cfb");
  make_sample(p);
  struct Case {
    uint32_t mode;
    Status want;
  };
  // The first five modes open the file. The rest are refused for the flags alone, since the file
  // itself is valid: kRootN fails because it asks for creation, and STGM_PRIORITY fails once
  // joined with write access or transacted mode.
  for (const Case& c :
       {Case{kRootR, S_OK}, Case{kRootW, S_OK}, Case{STGM_READ, S_OK},
        Case{STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_TRANSACTED, S_OK},
        Case{STGM_READ | STGM_SHARE_DENY_WRITE, S_OK}, Case{3, STG_E_INVALIDFLAG},
        Case{0x50, STG_E_INVALIDFLAG}, Case{0x70, STG_E_INVALIDFLAG},
        Case{0x20000, STG_E_INVALIDFLAG}, Case{0x4000000, STG_E_INVALIDFLAG},
        Case{0x8, STG_E_INVALIDFLAG}, Case{STGM_PRIORITY | STGM_READWRITE, STG_E_INVALIDFLAG},
        Case{STGM_PRIORITY | STGM_TRANSACTED, STG_E_INVALIDFLAG},
        Case{kRootN, STG_E_INVALIDFLAG}}) {
    // A fresh null pointer for each case tells a refused open from a successful one. A root that
    // did open has to be released before the next case, or its share mode could turn the next
    // answer into a share violation.
    Storage* root = nullptr;
    EXPECT_EQ(open_storage_file(p, c.mode, &root), c.want) << std::hex << c.mode;
    if (root) root->release();
  }
  Storage* root = nullptr;
  // Creation needs write access, so STGM_READ is refused even with STGM_CREATE.
  EXPECT_EQ(create_storage_file(t.file("b"), STGM_READ | STGM_CREATE, 512, &root),
            STG_E_INVALIDFLAG);
  // The format has sectors of 512 bytes in version 3 and 4096 in version 4. 1024 lies between them
  // and is refused as a parameter, not as a flag.
  EXPECT_EQ(create_storage_file(t.file("b"), kRootN, 1024, &root), STG_E_INVALIDPARAMETER);
  EXPECT_EQ(create_storage_file(p, kRootW, 512, &root), STG_E_FILEALREADYEXISTS);  // no CREATE
  EXPECT_EQ(root, nullptr);
}

TEST(CfbModes, FilesThatAreNotCompoundFiles) {
  TempDir t;
  // 2000 bytes are more than the 512-byte header, so this file is refused for its content and not
  // for its length.
  write_file(t.file("text"), std::string(2000, 'x'));
  // Just the eight signature bytes with no header behind them. The two calls differ on it:
  // is_storage_file looks at the signature and answers S_OK, while opening needs a whole header
  // and refuses.
  write_file(t.file("short"), std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
  write_file(t.file("empty"), "");
  make_sample(t.file("ours"));
  Storage* root = nullptr;
  EXPECT_EQ(open_storage_file(t.file("text"), kRootR, &root), STG_E_FILEALREADYEXISTS);
  EXPECT_EQ(open_storage_file(t.file("short"), kRootR, &root), STG_E_FILEALREADYEXISTS);
  EXPECT_EQ(open_storage_file(t.file("missing"), kRootR, &root), STG_E_FILENOTFOUND);
  // A missing directory on the way gives a different status from a missing file in a directory
  // that exists.
  EXPECT_EQ(open_storage_file(t.file("nodir/x"), kRootR, &root), STG_E_PATHNOTFOUND);
  EXPECT_EQ(open_storage_file(t.path(), kRootR, &root), STG_E_ACCESSDENIED);
  EXPECT_EQ(is_storage_file(t.file("ours")), S_OK);
  EXPECT_EQ(is_storage_file(t.file("short")), S_OK);
  EXPECT_EQ(is_storage_file(t.file("text")), S_FALSE);
  EXPECT_EQ(is_storage_file(t.file("empty")), S_FALSE);
  EXPECT_EQ(is_storage_file(t.file("missing")), STG_E_FILENOTFOUND);
}

// Only a regular file is looked into: a FIFO without a writer answers at once, in a child that
// an alarm ends if it waits.
TEST(CfbModes, WhatIsNoRegularFileIsNoCompoundFile) {
  TempDir t;
  // Opening a FIFO for reading normally blocks until a writer comes, so the type has to be settled
  // without such a wait.
  ASSERT_EQ(mkfifo(t.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(t.file("dir").c_str(), 0700), 0);
  // The link is followed, so the type that counts is that of the character device behind it, whose
  // zero bytes have no end.
  ASSERT_EQ(symlink("/dev/zero", t.file("device").c_str()), 0);
  for (const char* leaf : {"fifo", "dir", "device"}) {
    SCOPED_TRACE(leaf);
    const std::string path = t.file(leaf);
    EXPECT_EQ(testkit::in_child([&] {
                // Left at its default action, the alarm signal kills the child, so a call that
                // hangs cannot yield the expected 0.
                alarm(10);
                return is_storage_file(path) == S_FALSE ? 0 : 1;
              }),
              0);
  }
}

// Every inner-element rule once.
TEST(CfbModes, InnerElementRules) {
  MemoryLockBytes* m = memory();
  Storage* root = nullptr;
  ASSERT_EQ(create_storage_on_lock_bytes(m, kRootN, 512, &root), S_OK);
  put_stream(root, u"s", "old data");
  Storage* g = nullptr;
  ASSERT_EQ(root->create_storage(u"g", kInN, &g), S_OK);
  put_stream(g, u"t", "t");
  g->release();
  ASSERT_EQ(root->commit(0), S_OK);
  // The lambdas below capture these two by reference and share them. Both must still be null after
  // each refused call, otherwise the checks of the following cases would fail for a handle that an
  // earlier case left behind.
  Stream* s = nullptr;
  Storage* st = nullptr;
  struct Case {
    const char* what;
    std::function<Status()> call;
    Status want;
  };
  // Every call here is refused, so the table leaves "s" and "g" as they were and the cases do not
  // depend on their order. "S" and "G" collide with "s" and "g" because names compare by upper
  // case. The directory entry has room for 32 units including the closing null, which is why a
  // name of 32 is too long.
  std::vector<Case> cases = {
      {"share deny none",
       [&] { return root->open_stream(u"s", STGM_READ | STGM_SHARE_DENY_NONE, &s); },
       STG_E_ACCESSDENIED},
      {"share deny write",
       [&] { return root->open_storage(u"g", STGM_READ | STGM_SHARE_DENY_WRITE, &st); },
       STG_E_ACCESSDENIED},
      {"transacted inner", [&] { return root->open_storage(u"g", kInR | STGM_TRANSACTED, &st); },
       STG_E_INVALIDFLAG},
      {"create flag on open", [&] { return root->open_stream(u"s", kInN, &s); }, STG_E_INVALIDFLAG},
      {"priority inner", [&] { return root->open_stream(u"s", kInR | STGM_PRIORITY, &s); },
       STG_E_INVALIDFLAG},
      {"missing", [&] { return root->open_stream(u"nope", kInR, &s); }, STG_E_FILENOTFOUND},
      {"stream is a storage", [&] { return root->open_stream(u"g", kInR, &s); },
       STG_E_FILENOTFOUND},
      {"storage is a stream", [&] { return root->open_storage(u"s", kInR, &st); },
       STG_E_FILENOTFOUND},
      {"exists without CREATE", [&] { return root->create_stream(u"S", kInW, &s); },
       STG_E_FILEALREADYEXISTS},
      {"empty name", [&] { return root->create_stream(u"", kInN, &s); }, STG_E_INVALIDNAME},
      {"32 units", [&] { return root->create_stream(std::u16string(32, u'x'), kInN, &s); },
       STG_E_INVALIDNAME},
      {"slash", [&] { return root->create_stream(u"a/b", kInN, &s); }, STG_E_INVALIDNAME},
      {"backslash", [&] { return root->create_stream(u"a\\b", kInN, &s); }, STG_E_INVALIDNAME},
      {"colon", [&] { return root->create_storage(u"a:b", kInN, &st); }, STG_E_INVALIDNAME},
      {"bang", [&] { return root->create_storage(u"a!b", kInN, &st); }, STG_E_INVALIDNAME},
      {"destroy missing", [&] { return root->destroy_element(u"nope"); }, STG_E_FILENOTFOUND},
      {"rename missing", [&] { return root->rename_element(u"nope", u"x"); }, STG_E_FILENOTFOUND},
      {"rename onto existing", [&] { return root->rename_element(u"s", u"G"); },
       STG_E_FILEALREADYEXISTS},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.want) << c.what;
    EXPECT_EQ(s, nullptr) << c.what;
    EXPECT_EQ(st, nullptr) << c.what;
  }
  // 31 units is the longest name.
  ASSERT_EQ(root->create_stream(std::u16string(31, u'x'), kInN, &s), S_OK);
  s->release();

  // A second open of an open element, and a rename of it, are refused.
  ASSERT_EQ(root->open_stream(u"s", kInW, &s), S_OK);
  // A second pointer, because s holds the open handle that causes the three refusals and is still
  // to be released.
  Stream* s2 = nullptr;
  EXPECT_EQ(root->open_stream(u"S", kInR, &s2), STG_E_ACCESSDENIED);
  EXPECT_EQ(root->rename_element(u"s", u"s9"), STG_E_ACCESSDENIED);
  EXPECT_EQ(root->create_stream(u"s", kInN, &s2), STG_E_ACCESSDENIED);  // CREATE of an open one
  // The handle has to go before the next create: with "s" open, the same call was just refused
  // with STG_E_ACCESSDENIED.
  s->release();

  // CREATE replaces: "N on an existing stream recreates it empty", also a storage by a stream.
  ASSERT_EQ(root->create_stream(u"s", kInN, &s), S_OK);
  StatStg stat;
  ASSERT_EQ(s->stat(&stat, STATFLAG_DEFAULT), S_OK);
  // The stream held the eight bytes of "old data" before, so a size of 0 shows that CREATE emptied
  // it.
  EXPECT_EQ(stat.size, 0u);
  EXPECT_EQ(stat.type, STGTY_STREAM);
  EXPECT_EQ(stat.name, u"s");
  // Opened with kInN but reported as kInW: the create flag acts once and is not part of the mode
  // that stat gives back.
  EXPECT_EQ(stat.mode, kInW);
  EXPECT_EQ(stat.ctime, 0u);
  s->release();
  ASSERT_EQ(root->rename_element(u"s", u"renamed"), S_OK);
  // The lookup ignores case, so the new name is found in capitals too.
  EXPECT_EQ(stream_bytes(root, u"RENAMED"), "");

  // A read-only parent gives read-only children, and no writes.
  root->release();
  ASSERT_EQ(open_storage_on_lock_bytes(m, kRootR, &root), S_OK);
  EXPECT_EQ(root->open_storage(u"g", kInW, &st), STG_E_ACCESSDENIED);
  // The mode asks for read access only, so the refusal comes from the parent being read-only and
  // not from the child wanting more than its parent has.
  EXPECT_EQ(root->create_stream(u"new", STGM_READ | STGM_SHARE_EXCLUSIVE | STGM_CREATE, &s),
            STG_E_ACCESSDENIED);
  EXPECT_EQ(root->destroy_element(u"g"), STG_E_ACCESSDENIED);
  EXPECT_EQ(root->set_class(Clsid{}), STG_E_ACCESSDENIED);
  ASSERT_EQ(root->open_storage(u"g", kInR, &st), S_OK);
  ASSERT_EQ(st->open_stream(u"t", kInR, &s), S_OK);
  // Preset to a value other than 0, so the check below proves that a refused write sets the count
  // itself.
  uint32_t n = 5;
  EXPECT_EQ(s->write("x", 1, &n), STG_E_ACCESSDENIED);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(s->set_size(0), STG_E_ACCESSDENIED);
  s->release();
  st->release();
  root->release();
  m->release();
}

TEST(CfbModes, DestroyWhileOpenRevertsTheHandles) {
  MemoryLockBytes* m = memory();
  Storage* root = nullptr;
  ASSERT_EQ(create_storage_on_lock_bytes(m, kRootN, 4096, &root), S_OK);
  // Three levels, g over h over s. Destroying "g" has to reach the handles at every depth, not
  // just the one on the destroyed element.
  Storage* g = nullptr;
  ASSERT_EQ(root->create_storage(u"g", kInN, &g), S_OK);
  Storage* h = nullptr;
  ASSERT_EQ(g->create_storage(u"h", kInN, &h), S_OK);
  Stream* s = nullptr;
  ASSERT_EQ(h->create_stream(u"s", kInN, &s), S_OK);
  uint32_t n;
  ASSERT_EQ(s->write("abc", 3, &n), S_OK);
  Stream* top = nullptr;
  ASSERT_EQ(root->create_stream(u"top", kInN, &top), S_OK);

  // The folder layer destroys the stream its own open folder holds.
  ASSERT_EQ(root->destroy_element(u"top"), S_OK);
  // The handle object outlives its element. Calls on it answer STG_E_REVERTED, and its holder
  // still has to release it.
  EXPECT_EQ(top->write("x", 1, &n), STG_E_REVERTED);
  ASSERT_EQ(root->destroy_element(u"g"), S_OK);
  char buf[4];
  StatStg st;
  uint64_t pos;
  EXPECT_EQ(s->read(buf, 3, &n), STG_E_REVERTED);
  EXPECT_EQ(s->seek(0, STREAM_SEEK_SET, &pos), STG_E_REVERTED);
  EXPECT_EQ(s->stat(&st, 0), STG_E_REVERTED);
  EXPECT_EQ(s->commit(0), STG_E_REVERTED);
  EXPECT_EQ(h->stat(&st, 0), STG_E_REVERTED);
  Stream* none = nullptr;
  EXPECT_EQ(g->create_stream(u"x", kInN, &none), STG_E_REVERTED);
  EXPECT_EQ(g->commit(0), STG_E_REVERTED);
  // Reverted handles are still owned by the caller, so each one obtained above gets its release.
  s->release();
  h->release();
  g->release();
  top->release();

  // Releasing a storage reverts what is open below it.
  ASSERT_EQ(root->create_storage(u"g2", kInN, &g), S_OK);
  ASSERT_EQ(g->create_stream(u"s", kInN, &s), S_OK);
  // "g2" itself stays in the file. Only the handles below it are cut off, unlike the destroy
  // above, which removed the element as well.
  g->release();
  EXPECT_EQ(s->write("x", 1, &n), STG_E_REVERTED);
  s->release();
  // Releasing the root reverts everything.
  ASSERT_EQ(root->open_storage(u"g2", kInW, &g), S_OK);
  root->release();
  EXPECT_EQ(g->open_stream(u"s", kInR, &s), STG_E_REVERTED);
  g->release();
  ASSERT_EQ(open_storage_on_lock_bytes(m, kRootR, &root), S_OK);
  EnumStatStg* e = nullptr;
  ASSERT_EQ(root->enum_elements(&e), S_OK);
  StatStg items[4];
  // Four items are asked for and one is there, so next fills one, sets n to 1 and answers S_FALSE.
  // "g" and "top" were destroyed, which leaves "g2".
  EXPECT_EQ(e->next(4, items, &n), S_FALSE);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(items[0].name, u"g2");
  e->release();
  root->release();
  m->release();
}

// Move and copy: across files of both versions, replace, merge, and the refusals.
TEST(CfbModes, MoveAndCopy) {
  const Clsid cls{0xB3C91E61, 0x60FA, 0x11D1, {0x8A, 0xD9, 0x08, 0x00, 0x36, 0x2F, 0xB3, 0x02}};
  // Both directions between the two sector sizes, then equal sizes. A copy between versions cannot
  // take over sector chains as they are, because the data has to be cut into sectors of another
  // length.
  for (auto [src_ss, dst_ss] :
       {std::pair{512u, 4096u}, std::pair{4096u, 512u}, std::pair{512u, 512u}}) {
    SCOPED_TRACE(std::to_string(src_ss) + " to " + std::to_string(dst_ss));
    MemoryLockBytes* ma = memory();
    MemoryLockBytes* mb = memory();
    Storage* a = nullptr;
    Storage* b = nullptr;
    ASSERT_EQ(create_storage_on_lock_bytes(ma, kRootN, src_ss, &a), S_OK);
    ASSERT_EQ(create_storage_on_lock_bytes(mb, kRootN, dst_ss, &b), S_OK);
    // 70000 bytes take 137 sectors of 512 bytes, more than the 128 entries one allocation table
    // sector holds, so the chain runs over two table sectors. With 4096-byte sectors it takes 18.
    put_stream(a, u"big", pattern(70000, 1));
    put_stream(a, u"small", pattern(10, 2));
    Storage* g = nullptr;
    ASSERT_EQ(a->create_storage(u"folder", kInN, &g), S_OK);
    ASSERT_EQ(g->set_class(cls), S_OK);
    // The second argument is the mask of bits to change. With 0x5 under the mask 0xF the low four
    // bits become 0101, which the copy must carry over.
    ASSERT_EQ(g->set_state_bits(0x5, 0xF), S_OK);
    put_stream(g, u"x", "new x");
    put_stream(g, u"y", pattern(5000, 3));
    Storage* deep = nullptr;
    ASSERT_EQ(g->create_storage(u"deep", kInN, &deep), S_OK);
    put_stream(deep, u"z", "z");
    deep->release();
    g->release();
    // The target already has folder/x (replaced), folder/keep (kept), and "small" (replaced).
    ASSERT_EQ(b->create_storage(u"FOLDER", kInN, &g), S_OK);
    put_stream(g, u"x", "old x");
    put_stream(g, u"keep", "kept");
    g->release();
    put_stream(b, u"small", "old");
    Storage* other = nullptr;
    // A storage for the case where a stream is copied onto it. Replacing works between two streams
    // and merging between two storages, but not across the two kinds.
    ASSERT_EQ(b->create_storage(u"other", kInN, &other), S_OK);
    other->release();

    EXPECT_EQ(a->move_element_to(u"big", b, u"big", STGMOVE_COPY), S_OK);
    EXPECT_EQ(a->move_element_to(u"small", b, u"small", STGMOVE_COPY), S_OK);
    EXPECT_EQ(a->move_element_to(u"folder", b, u"folder", STGMOVE_COPY), S_OK);
    EXPECT_EQ(a->move_element_to(u"small", b, u"other", STGMOVE_COPY), STG_E_FILEALREADYEXISTS);
    EXPECT_EQ(a->move_element_to(u"folder", b, u"big", STGMOVE_COPY), STG_E_FILEALREADYEXISTS);
    EXPECT_EQ(a->move_element_to(u"missing", b, u"m", STGMOVE_COPY), STG_E_FILENOTFOUND);
    EXPECT_SAME(stream_bytes(b, u"big"), pattern(70000, 1));
    EXPECT_EQ(stream_bytes(b, u"small"), pattern(10, 2));
    ASSERT_EQ(b->open_storage(u"folder", kInR, &g), S_OK);
    StatStg st;
    ASSERT_EQ(g->stat(&st, 0), S_OK);
    // Merging into a storage that already existed still takes the class and state bits from the
    // source.
    EXPECT_EQ(st.clsid, cls);
    EXPECT_EQ(st.state_bits, 0x5u);
    EXPECT_EQ(stream_bytes(g, u"x"), "new x");
    EXPECT_EQ(stream_bytes(g, u"keep"), "kept");
    EXPECT_SAME(stream_bytes(g, u"y"), pattern(5000, 3));
    ASSERT_EQ(g->open_storage(u"deep", kInR, &deep), S_OK);
    EXPECT_EQ(stream_bytes(deep, u"z"), "z");
    deep->release();
    g->release();
    // Copy keeps the source; move removes it, within one file and across files.
    EXPECT_SAME(stream_bytes(a, u"big"), pattern(70000, 1));
    // The move also renames, and "big" is already in the target from the copy, so "moved" is a new
    // element there.
    EXPECT_EQ(a->move_element_to(u"big", b, u"moved", STGMOVE_MOVE), S_OK);
    EXPECT_SAME(stream_bytes(b, u"moved"), pattern(70000, 1));
    Stream* s = nullptr;
    EXPECT_EQ(a->open_stream(u"big", kInR, &s), STG_E_FILENOTFOUND);
    // An open storage may be the target of a move. It is the element being moved or copied that
    // must not be open.
    ASSERT_EQ(b->open_storage(u"folder", kInW, &g), S_OK);
    EXPECT_EQ(b->move_element_to(u"moved", g, u"inside", STGMOVE_MOVE), S_OK);
    EXPECT_SAME(stream_bytes(g, u"inside"), pattern(70000, 1));
    // Into its own subtree, onto itself, or from an open source: refused.
    EXPECT_EQ(b->move_element_to(u"folder", g, u"again", STGMOVE_COPY), STG_E_ACCESSDENIED);
    // "small" and "SMALL" are one name in the format's order, so source and target are the same
    // element.
    EXPECT_EQ(b->move_element_to(u"small", b, u"SMALL", STGMOVE_COPY), STG_E_ACCESSDENIED);
    // The target is another file, so nothing overlaps. The refusal comes from g, which still holds
    // "folder" open.
    EXPECT_EQ(b->move_element_to(u"folder", a, u"f2", STGMOVE_COPY), STG_E_ACCESSDENIED);
    g->release();
    ASSERT_EQ(a->open_stream(u"small", kInR, &s), S_OK);
    EXPECT_EQ(a->move_element_to(u"small", b, u"s2", STGMOVE_COPY), STG_E_ACCESSDENIED);
    s->release();
    // Into a read-only destination: refused.
    ASSERT_EQ(b->commit(0), S_OK);
    Storage* ro = nullptr;
    // A second byte source over the committed bytes, as b still has mb open. The commit just
    // before is needed: in direct mode the changes reach the bytes at a commit or at the root's
    // release.
    MemoryLockBytes* mc = memory(mb->contents());
    ASSERT_EQ(open_storage_on_lock_bytes(mc, kRootR, &ro), S_OK);
    EXPECT_EQ(a->move_element_to(u"small", ro, u"s3", STGMOVE_COPY), STG_E_ACCESSDENIED);
    ro->release();
    mc->release();
    a->release();
    // The root's release comes before the reopen, so the bytes in mb are final when they are read
    // again.
    b->release();
    // All of it survives a reopen.
    ASSERT_EQ(open_storage_on_lock_bytes(mb, kRootR, &b), S_OK);
    ASSERT_EQ(b->open_storage(u"folder", kInR, &g), S_OK);
    EXPECT_SAME(stream_bytes(g, u"inside"), pattern(70000, 1));
    EXPECT_EQ(stream_bytes(g, u"keep"), "kept");
    g->release();
    b->release();
    ma->release();
    mb->release();
  }
}

TEST(CfbShare, RootOpensFollowTheShareRule) {
  TempDir t;
  std::string p = t.file("a.cfb");
  make_sample(p);
  const std::string before = read_file(p);
  Storage* r1 = nullptr;
  Storage* r2 = nullptr;
  Storage* w = nullptr;
  ASSERT_EQ(open_storage_file(p, kRootR, &r1), S_OK);
  ASSERT_EQ(open_storage_file(p, kRootR, &r2), S_OK);  // 'R' twice
  // The rule works both ways: what the new open wants to do is held against what earlier opens
  // deny, and what it denies against what they already do.
  EXPECT_EQ(open_storage_file(p, kRootW, &w), STG_E_SHAREVIOLATION);
  EXPECT_EQ(create_storage_file(p, kRootN, 512, &w), STG_E_SHAREVIOLATION);
  EXPECT_EQ(read_file(p), before);  // the refused create truncated nothing
  // The same file under another name is the same file.
  ASSERT_EQ(::link(p.c_str(), t.file("b.cfb").c_str()), 0);
  // A hard link shares device and inode with the first name, so opens are matched by these and not
  // by path.
  EXPECT_EQ(open_storage_file(t.file("b.cfb"), kRootW, &w), STG_E_SHAREVIOLATION);
  // A byte source named by the file's identity joins the rule.
  struct stat sb {};
  ASSERT_EQ(::stat(p.c_str(), &sb), 0);
  FileId id{uint64_t(sb.st_dev), uint64_t(sb.st_ino)};
  // These are separate bytes in memory. Nothing but the id passed with them ties them to the file
  // and its open handles.
  MemoryLockBytes* m = memory(before);
  EXPECT_EQ(open_storage_on_lock_bytes(m, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, &w, &id),
            STG_E_SHAREVIOLATION);
  ASSERT_EQ(open_storage_on_lock_bytes(m, kRootR, &w, &id), S_OK);
  w->release();
  m->release();
  // Closing the third reader leaves the first one working.
  EXPECT_SAME(stream_bytes(r1, u"s"), pattern(5000, 1));
  r1->release();
  r2->release();
  ASSERT_EQ(open_storage_file(p, kRootW, &w), S_OK);
  EXPECT_EQ(open_storage_file(p, kRootR, &r1), STG_E_SHAREVIOLATION);
  w->release();
  ASSERT_EQ(open_storage_file(p, STGM_READ | STGM_SHARE_DENY_WRITE, &r1), S_OK);
  // The writer denies nothing, so the refusal comes from the reader's STGM_SHARE_DENY_WRITE alone.
  EXPECT_EQ(open_storage_file(p, STGM_READWRITE | STGM_SHARE_DENY_NONE, &w), STG_E_SHAREVIOLATION);
  ASSERT_EQ(open_storage_file(p, kRootR, &r2), S_OK);
  r1->release();
  r2->release();
  // Two writers that both allow sharing may both open (in one process).
  ASSERT_EQ(open_storage_file(p, STGM_READWRITE | STGM_SHARE_DENY_NONE, &w), S_OK);
  ASSERT_EQ(open_storage_file(p, STGM_READWRITE | STGM_SHARE_DENY_NONE, &r1), S_OK);
  r1->release();
  w->release();
}

// Another process holds a lock on the file: a shared one blocks writers, an exclusive one
// blocks everyone.
TEST(CfbShare, OtherProcessesAreHeldOffByOfdLocks) {
  TempDir t;
  std::string p = t.file("a.cfb");
  make_sample(p);
  const std::string before = read_file(p);
  for (short type : {short(F_RDLCK), short(F_WRLCK)}) {
    // The child reports through go that it has tried the lock, and waits on done until the parent
    // has finished its checks.
    int go[2], done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // An open file description lock belongs to the open itself, so the child needs its own open
      // call. The lock ends when the child exits.
      int fd = ::open(p.c_str(), O_RDWR);
      // The zeroed fields matter: start 0 with length 0 covers the whole file however far it
      // grows, and l_pid has to be 0 for this kind of lock.
      struct flock fl {};
      fl.l_type = type;
      fl.l_whence = SEEK_SET;
      char c = ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 'y' : 'n';
      (void)!::write(go[1], &c, 1);
      (void)!::read(done[0], &c, 1);
      ::_exit(0);
    }
    char c = 0;
    // Blocks until the child has answered. Without this wait the opens below could run before the
    // lock is in place.
    ASSERT_EQ(::read(go[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    Storage* s = nullptr;
    EXPECT_EQ(open_storage_file(p, kRootW, &s), STG_E_SHAREVIOLATION);
    EXPECT_EQ(create_storage_file(p, kRootN, 4096, &s), STG_E_SHAREVIOLATION);
    EXPECT_EQ(read_file(p), before);
    Status r = open_storage_file(p, kRootR, &s);
    // A shared lock held elsewhere goes together with a reader here, while an exclusive one keeps
    // the reader out as well.
    EXPECT_EQ(r, type == F_RDLCK ? S_OK : STG_E_SHAREVIOLATION);
    if (s) s->release();
    (void)!::write(done[1], "x", 1);
    int st = 0;
    ::waitpid(pid, &st, 0);
    for (int fd : {go[0], go[1], done[0], done[1]}) ::close(fd);
  }
  // And while this process holds the file, another one cannot lock it for writing.
  Storage* r = nullptr;
  ASSERT_EQ(open_storage_file(p, kRootR, &r), S_OK);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The fork also copied the descriptor behind r, but a lock through that one would share its
    // description and not conflict. A new open makes the child a real rival.
    int fd = ::open(p.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    ::_exit(::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 1 : 0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the other process got a write lock";
  // Held until the child has been waited for, otherwise its attempt could come after the lock was
  // gone.
  r->release();
}

TEST(CfbTransacted, OnlyTheRootCommitPublishes) {
  TempDir t;
  std::string p = t.file("a.cfb");
  make_sample(p, 4096);
  const std::string before = read_file(p);
  const uint32_t tmode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_TRANSACTED;
  // Makes one change of each kind: a new stream, new content for a nested stream and a removed
  // stream. A partial publish would therefore show up in the comparison with the bytes read
  // before.
  auto change = [](Storage* root) {
    put_stream(root, u"added", pattern(9000, 4));
    Storage* g = nullptr;
    ASSERT_EQ(root->open_storage(u"g", kInW, &g), S_OK);
    put_stream(g, u"t", pattern(3000, 5));
    ASSERT_EQ(g->commit(0), S_OK);  // inner commit: nothing published yet
    g->release();
    ASSERT_EQ(root->destroy_element(u"s"), S_OK);
  };
  // Release without commit: the file is byte for byte what it was.
  Storage* root = nullptr;
  ASSERT_EQ(open_storage_file(p, tmode, &root), S_OK);
  change(root);
  // Checked while the root is still open, so changes written early and undone on release would be
  // seen as well.
  EXPECT_EQ(read_file(p), before);
  root->release();
  EXPECT_EQ(read_file(p), before);
  // Revert: the same, and the handles below the root are reverted.
  ASSERT_EQ(open_storage_file(p, tmode, &root), S_OK);
  change(root);
  Stream* open_one = nullptr;
  // "added" exists only in the uncommitted state, so the revert takes the element away from under
  // its handle.
  ASSERT_EQ(root->open_stream(u"added", kInR, &open_one), S_OK);
  ASSERT_EQ(root->revert(), S_OK);
  uint32_t n;
  char c;
  EXPECT_EQ(open_one->read(&c, 1, &n), STG_E_REVERTED);
  open_one->release();
  // The root stays usable after revert and shows the last committed state, in which the destroyed
  // "s" is back.
  EXPECT_SAME(stream_bytes(root, u"s"), pattern(5000, 1));
  EXPECT_EQ(root->open_stream(u"added", kInR, &open_one), STG_E_FILENOTFOUND);
  root->release();
  EXPECT_EQ(read_file(p), before);
  // Commit publishes.
  ASSERT_EQ(open_storage_file(p, tmode, &root), S_OK);
  change(root);
  ASSERT_EQ(root->commit(0), S_OK);
  root->release();
  ASSERT_EQ(open_storage_file(p, kRootR, &root), S_OK);
  EXPECT_SAME(stream_bytes(root, u"added"), pattern(9000, 4));
  EXPECT_EQ(root->open_stream(u"s", kInR, &open_one), STG_E_FILENOTFOUND);
  root->release();
}

TEST(CfbDirect, AnyCommitOrTheRootsReleasePublishes) {
  TempDir t;
  std::string p = t.file("a.cfb");
  make_sample(p);
  Storage* root = nullptr;
  ASSERT_EQ(open_storage_file(p, kRootW, &root), S_OK);
  Stream* s = nullptr;
  ASSERT_EQ(root->open_stream(u"s", kInW, &s), S_OK);
  uint32_t n;
  ASSERT_EQ(s->write("HEAD", 4, &n), S_OK);
  ASSERT_EQ(s->commit(0), S_OK);  // a stream's commit commits the file
  // Read while s and the root are still open, so the bytes hold what the stream's commit published
  // and nothing of the root's release.
  std::string mid = read_file(p);
  s->release();
  put_stream(root, u"late", "late");
  root->release();  // the root's release commits the rest
  Storage* r = nullptr;
  // The snapshot is opened from memory because the release above has rewritten the file at the
  // path.
  MemoryLockBytes* m = memory(mid);
  ASSERT_EQ(open_storage_on_lock_bytes(m, kRootR, &r), S_OK);
  EXPECT_EQ(stream_bytes(r, u"s").substr(0, 4), "HEAD");
  r->release();
  m->release();
  ASSERT_EQ(open_storage_file(p, kRootR, &r), S_OK);
  EXPECT_EQ(stream_bytes(r, u"late"), "late");
  StatStg st;
  ASSERT_EQ(r->stat(&st, STATFLAG_DEFAULT), S_OK);
  // The root's own name in stat is the path it was opened by.
  EXPECT_EQ(to_utf8(st.name), p);
  EXPECT_EQ(st.type, STGTY_STORAGE);
  r->release();
}

TEST(CfbFaults, InjectedStatusesAndShortWrites) {
  TempDir t;
  std::string p = t.file("a.cfb");
  make_sample(p);
  testonly::fail_next(testonly::Op::open_file, 1, STG_E_INSUFFICIENTMEMORY);
  Storage* root = nullptr;
  EXPECT_EQ(open_storage_file(p, kRootR, &root), STG_E_INSUFFICIENTMEMORY);
  EXPECT_EQ(root, nullptr);
  ASSERT_EQ(open_storage_file(p, kRootW, &root), S_OK);
  // The count says how many of the next calls of this kind fail: the two opens below are refused
  // and the third goes through.
  testonly::fail_next(testonly::Op::open_element, 2, STG_E_ACCESSDENIED);
  Stream* s = nullptr;
  EXPECT_EQ(root->open_stream(u"s", kInW, &s), STG_E_ACCESSDENIED);
  EXPECT_EQ(root->open_stream(u"s", kInW, &s), STG_E_ACCESSDENIED);
  ASSERT_EQ(root->open_stream(u"s", kInW, &s), S_OK);
  testonly::short_write_next(1);
  uint32_t n = 0;
  EXPECT_EQ(s->write("abcdefgh", 8, &n), S_OK);
  // A short write still answers S_OK, so only the count tells the caller that four of the eight
  // bytes went in.
  EXPECT_EQ(n, 4u);
  // Writing goes on at offset 4, right behind the bytes that were taken, so the stream now begins
  // with "abcd" and then "12345678".
  EXPECT_EQ(s->write("12345678", 8, &n), S_OK);
  EXPECT_EQ(n, 8u);
  testonly::fail_next(testonly::Op::read, 1, STG_E_READFAULT);
  char buf[4];
  EXPECT_EQ(s->read(buf, 4, &n), STG_E_READFAULT);
  // The failure is used up by the stream's commit. The changes stay pending, and the root's
  // release writes them, which is why the reopened file holds all twelve bytes.
  testonly::fail_next(testonly::Op::commit, 1, STG_E_MEDIUMFULL);
  EXPECT_EQ(s->commit(0), STG_E_MEDIUMFULL);
  s->release();
  root->release();
  ASSERT_EQ(open_storage_file(p, kRootR, &root), S_OK);
  EXPECT_EQ(stream_bytes(root, u"s").substr(0, 12), "abcd12345678");
  root->release();
}

}  // namespace
}  // namespace cfbtest
