// A commit never leaves a half-written file: a write that fails at any point, and every write
// after it (a crash), leaves the old state; the header goes last, after a flush.
#include "platform/cfb/cfb_test_util.h"

namespace cfbtest {
namespace {

// What a reader sees: every stream's bytes and every storage's class, by path.
std::map<std::string, std::string> dump(const std::string& bytes) {
  std::map<std::string, std::string> out;
  MemoryLockBytes* m = memory(bytes);
  Storage* root = nullptr;
  Status s = open_storage_on_lock_bytes(m, kRootR, &root);
  if (s != S_OK) {
    out["<open>"] = std::to_string(s);
    m->release();
    return out;
  }
  std::vector<std::pair<Storage*, std::string>> todo{{root, ""}};
  while (!todo.empty()) {
    auto [st, path] = todo.back();
    todo.pop_back();
    StatStg me;
    st->stat(&me, STATFLAG_NONAME);
    out[path + "/"] = std::to_string(me.clsid.data1) + ":" + std::to_string(me.state_bits);
    EnumStatStg* e = nullptr;
    st->enum_elements(&e);
    StatStg items[16];
    uint32_t got = 0;
    Status r;
    do {
      r = e->next(16, items, &got);
      for (uint32_t i = 0; i < got; ++i) {
        std::string p = path + "/" + to_utf8(items[i].name);
        if (items[i].type == STGTY_STREAM) {
          Stream* x = nullptr;
          Status o = st->open_stream(items[i].name, kInR, &x);
          out[p] = o == S_OK ? read_all(x) : "<" + std::to_string(o) + ">";
          if (x) x->release();
        } else {
          Storage* sub = nullptr;
          if (st->open_storage(items[i].name, kInR, &sub) == S_OK) todo.emplace_back(sub, p);
        }
      }
    } while (r == S_OK);
    e->release();
    if (st != root) st->release();
  }
  root->release();
  m->release();
  return out;
}

std::string base_file(uint32_t ss) {
  MemoryLockBytes* m = memory();
  Storage* root = nullptr;
  EXPECT_EQ(create_storage_on_lock_bytes(m, kRootN, ss, &root), S_OK);
  put_stream(root, u"a", pattern(12000, 1));
  put_stream(root, u"b", pattern(700, 2));
  put_stream(root, u"c", pattern(1000, 3));
  put_stream(root, u"d", pattern(8000, 4));
  Storage* g = nullptr;
  EXPECT_EQ(root->create_storage(u"g", kInN, &g), S_OK);
  put_stream(g, u"e", pattern(50, 5));
  g->release();
  root->release();
  std::string out = m->contents();
  m->release();
  return out;
}

// Overwrite in place, delete, add, grow past the cutoff and shrink below it; statuses are
// ignored because writes may be failing.
void scenario(Storage* root, bool commit) {
  Stream* s = nullptr;
  uint32_t n;
  uint64_t p;
  if (root->open_stream(u"a", kInW, &s) == S_OK) {
    s->seek(3000, STREAM_SEEK_SET, &p);
    std::string d = pattern(5000, 9);
    s->write(d.data(), uint32_t(d.size()), &n);
    s->release();
  }
  root->destroy_element(u"b");
  Storage* ns = nullptr;
  if (root->create_storage(u"n", kInN, &ns) == S_OK) {
    ns->set_state_bits(3, 3);
    if (ns->create_stream(u"x", kInN, &s) == S_OK) {
      s->write("new stream", 10, &n);
      s->release();
    }
    ns->release();
  }
  if (root->open_stream(u"c", kInW, &s) == S_OK) {
    s->seek(0, STREAM_SEEK_END, &p);
    std::string d = pattern(5000, 10);
    s->write(d.data(), uint32_t(d.size()), &n);
    s->release();
  }
  if (root->open_stream(u"d", kInW, &s) == S_OK) {
    s->set_size(100);
    s->release();
  }
  if (commit) root->commit(0);
}

TEST(CfbCommit, EveryFailedWriteLeavesTheOldState) {
  for (uint32_t ss : {512u, 4096u}) {
    for (bool transacted : {false, true}) {
      SCOPED_TRACE(std::to_string(ss) + (transacted ? " transacted" : " direct"));
      const uint32_t mode = kRootW | (transacted ? STGM_TRANSACTED : 0);
      const std::string base = base_file(ss);
      const auto old_state = dump(base);
      // A clean run gives the new state and the number of writes it takes.
      testonly::fail_write_at(0, S_OK, false);
      MemoryLockBytes* m = memory(base);
      Storage* root = nullptr;
      ASSERT_EQ(open_storage_on_lock_bytes(m, mode, &root), S_OK);
      scenario(root, true);
      root->release();
      const uint64_t writes = testonly::write_at_count();
      const auto new_state = dump(m->contents());
      m->release();
      ASSERT_NE(new_state, old_state);
      ASSERT_EQ(new_state.count("/n/x"), 1u);
      ASSERT_GT(writes, 3u);
      for (uint64_t k = 1; k <= writes; ++k) {
        testonly::fail_write_at(k, STG_E_WRITEFAULT, true);
        m = memory(base);
        ASSERT_EQ(open_storage_on_lock_bytes(m, mode, &root), S_OK);
        scenario(root, true);
        root->release();
        testonly::reset();
        EXPECT_EQ(dump(m->contents()), old_state) << "write " << k << " of " << writes;
        m->release();
      }
    }
  }
}

// A direct-mode root that discards its changes reads as it was committed, and its release
// then writes nothing of them; a storage below the root has nothing to discard.
TEST(CfbCommit, ADiscardedDirectRootKeepsTheCommittedState) {
  for (uint32_t ss : {SECTOR_SIZE_V3, SECTOR_SIZE_V4}) {
    SCOPED_TRACE(ss);
    const std::string before = base_file(ss);
    MemoryLockBytes* m = memory(before);
    Storage* root = nullptr;
    ASSERT_EQ(open_storage_on_lock_bytes(m, kRootW, &root), S_OK);
    scenario(root, false);
    Storage* g = nullptr;
    ASSERT_EQ(root->open_storage(u"g", kInW, &g), S_OK);
    EXPECT_EQ(g->discard(), STG_E_INVALIDFUNCTION);
    g->release();
    ASSERT_EQ(root->discard(), S_OK);
    EXPECT_SAME(stream_bytes(root, u"a"), pattern(12000, 1));
    root->release();
    EXPECT_EQ(dump(m->contents()), dump(before));
    m->release();
  }
}

TEST(CfbCommit, AFailedCommitCanBeRetried) {
  for (bool transacted : {false, true}) {
    const std::string base = base_file(512);
    const uint32_t mode = kRootW | (transacted ? STGM_TRANSACTED : 0);
    MemoryLockBytes* m = memory(base);
    Storage* root = nullptr;
    ASSERT_EQ(open_storage_on_lock_bytes(m, mode, &root), S_OK);
    scenario(root, false);
    testonly::fail_write_at(2, STG_E_MEDIUMFULL, false);  // one failure, then writes work
    EXPECT_EQ(root->commit(0), STG_E_MEDIUMFULL);
    testonly::reset();
    EXPECT_EQ(dump(m->contents()), dump(base));
    ASSERT_EQ(root->commit(0), S_OK);
    auto committed = dump(m->contents());
    EXPECT_EQ(committed.count("/n/x"), 1u);
    EXPECT_EQ(committed.count("/b"), 0u);
    EXPECT_EQ(committed["/c"], pattern(1000, 3) + pattern(5000, 10));
    root->release();
    m->release();
  }
}

// Records the order of the operations on a byte source.
class Recorder : public LockBytes {
 public:
  explicit Recorder(std::string bytes) : m_(memory(bytes)) {}
  std::vector<std::string> log;
  const std::string& contents() const { return m_->contents(); }
  Status read_at(uint64_t o, void* b, uint32_t c, uint32_t* r) override {
    return m_->read_at(o, b, c, r);
  }
  Status write_at(uint64_t o, const void* b, uint32_t c, uint32_t* w) override {
    log.push_back("write " + std::to_string(o) + " " + std::to_string(c));
    return m_->write_at(o, b, c, w);
  }
  Status flush() override {
    log.push_back("flush");
    return S_OK;
  }
  Status set_size(uint64_t s) override { return m_->set_size(s); }
  Status stat(StatStg* out, uint32_t f) override { return m_->stat(out, f); }

 private:
  ~Recorder() override { m_->release(); }
  MemoryLockBytes* m_;
};

TEST(CfbCommit, HeaderIsWrittenLastBetweenFlushes) {
  for (bool transacted : {false, true}) {
    auto* rec = new Recorder(base_file(4096));
    Storage* root = nullptr;
    ASSERT_EQ(open_storage_on_lock_bytes(rec, kRootW | (transacted ? STGM_TRANSACTED : 0), &root),
              S_OK);
    scenario(root, true);
    ASSERT_GE(rec->log.size(), 4u);
    size_t n = rec->log.size();
    EXPECT_EQ(rec->log[n - 3], "flush");
    EXPECT_EQ(rec->log[n - 2], "write 0 512");
    EXPECT_EQ(rec->log[n - 1], "flush");
    // No other write touches the header sector.
    for (size_t i = 0; i + 2 < n; ++i)
      EXPECT_NE(rec->log[i].rfind("write 0 ", 0), 0u) << rec->log[i];
    root->release();
    rec->release();
  }
}

// A sample of crashed files, checked by an independent reader as well.
TEST(CfbCommit, CrashedFilesStillOpenInOlefile) {
  std::string missing = missing_olefile();
  ASSERT_EQ(missing, "") << missing;
  TempDir t;
  const std::string base = base_file(512);
  testonly::fail_write_at(0, S_OK, false);
  MemoryLockBytes* m = memory(base);
  Storage* root = nullptr;
  ASSERT_EQ(open_storage_on_lock_bytes(m, kRootW, &root), S_OK);
  scenario(root, true);
  root->release();
  m->release();
  const uint64_t writes = testonly::write_at_count();
  for (uint64_t k : {uint64_t(1), writes / 2, writes - 1, writes}) {
    testonly::fail_write_at(k, STG_E_WRITEFAULT, true);
    m = memory(base);
    ASSERT_EQ(open_storage_on_lock_bytes(m, kRootW, &root), S_OK);
    scenario(root, true);
    root->release();
    testonly::reset();
    std::string f = t.file("crash" + std::to_string(k));
    write_file(f, m->contents());
    m->release();
    std::string out;
    int rc =
        run("/usr/bin/python3 -c \"import olefile,sys\n"
            "o=olefile.OleFileIO(sys.argv[1],raise_defects=olefile.DEFECT_INCORRECT)\n"
            "print(sorted('/'.join(p) for p in o.listdir(storages=True)))\" " +
                f,
            &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "['a', 'b', 'c', 'd', 'g', 'g/e']\n") << "write " << k;
  }
}

// A file cut short whose stream's chain runs on past its end, laid out by hand: version 3, the
// FAT in sector 0, the directory in sector 1, and stream "s" of 5000 bytes in sectors 2 to 11
// of which only 2 to 5 are in the file. last_entry is what the FAT holds for sector 11.
std::string cut_file(uint32_t last_entry) {
  std::string f(512 * 7, '\0');
  auto put16 = [&](size_t at, uint16_t v) {
    for (int k = 0; k < 2; ++k) f[at + k] = char(v >> (8 * k));
  };
  auto put32 = [&](size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) f[at + k] = char(v >> (8 * k));
  };
  const char signature[] = "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1";
  f.replace(0, 8, signature, 8);
  put16(24, 0x3E);       // minor version
  put16(26, 3);          // major version
  put16(28, 0xFFFE);     // byte order
  put16(30, 9);          // 512-byte sectors
  put16(32, 6);          // 64-byte mini sectors
  put32(44, 1);          // FAT sectors
  put32(48, 1);          // first directory sector
  put32(56, 0x1000);     // mini stream cutoff
  put32(60, 0xFFFFFFFE); // no mini FAT
  put32(68, 0xFFFFFFFE); // no DIFAT sectors
  for (size_t at = 76; at < 512; at += 4) put32(at, 0xFFFFFFFF);
  put32(76, 0);          // the FAT is sector 0
  const size_t fat = 512;
  for (size_t at = fat; at < fat + 512; at += 4) put32(at, 0xFFFFFFFF);
  put32(fat + 0, 0xFFFFFFFD);  // the FAT's own sector
  put32(fat + 4, 0xFFFFFFFE);  // the directory
  for (uint32_t s = 2; s < 11; ++s) put32(fat + 4 * s, s + 1);
  put32(fat + 4 * 11, last_entry);
  const size_t dir = 1024;
  for (int e = 0; e < 4; ++e)
    for (size_t at : {68, 72, 76}) put32(dir + 128 * e + at, 0xFFFFFFFF);
  const std::u16string root_name = u"Root Entry";
  for (size_t k = 0; k < root_name.size(); ++k) put16(dir + 2 * k, root_name[k]);
  put16(dir + 64, 22);
  f[dir + 66] = 5;  // root storage
  f[dir + 67] = 1;  // black
  put32(dir + 76, 1);
  put32(dir + 116, 0xFFFFFFFE);
  put16(dir + 128, u's');
  put16(dir + 128 + 64, 4);
  f[dir + 128 + 66] = 2;  // stream
  f[dir + 128 + 67] = 1;
  put32(dir + 128 + 116, 2);
  put32(dir + 128 + 120, 5000);
  const std::string data = pattern(4 * 512, 11);
  f.replace(512 * 3, data.size(), data);
  return f;
}

// Destroying a stream whose chain ran out of the file must not free the sectors a new stream
// took past the file's end: a sector there that the FAT marks free is refused for writing, as
// one inside the file is; a chain whose FAT entries past the end hold together is the stream's
// own, and the commit keeps the new stream, as an independent reader sees.
TEST(CfbCommit, ChainRunningPastTheEndOfTheFile) {
  const std::string missing = missing_olefile();
  ASSERT_EQ(missing, "") << missing;
  TempDir t;
  const struct {
    const char* name;
    uint32_t last_entry;
    Status writable;
  } cases[] = {
      {"last sector marked free", 0xFFFFFFFF, STG_E_DOCFILECORRUPT},
      {"chain ending past the end", 0xFFFFFFFE, S_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryLockBytes* m = memory(cut_file(c.last_entry));
    Storage* root = nullptr;
    ASSERT_EQ(open_storage_on_lock_bytes(m, kRootR, &root), S_OK);
    Stream* s = nullptr;
    EXPECT_EQ(root->open_stream(u"s", kInR, &s), STG_E_DOCFILECORRUPT);
    root->release();
    EXPECT_EQ(open_storage_on_lock_bytes(m, kRootW, &root), c.writable);
    if (root == nullptr) {
      m->release();
      continue;
    }
    const std::string written(5000, 'f');
    put_stream(root, u"fuzz", written);
    EXPECT_EQ(root->destroy_element(u"s"), S_OK);
    ASSERT_EQ(root->commit(0), S_OK);
    root->release();
    ASSERT_EQ(open_storage_on_lock_bytes(m, kRootR, &root), S_OK);
    EXPECT_SAME(stream_bytes(root, u"fuzz"), written);
    root->release();
    const std::string path = t.file("committed");
    write_file(path, m->contents());
    m->release();
    std::string out;
    const int rc = run(
        "/usr/bin/python3 -c \"import olefile,sys\n"
        "o=olefile.OleFileIO(sys.argv[1],raise_defects=olefile.DEFECT_INCORRECT)\n"
        "d=o.openstream('fuzz').read()\n"
        "print(o.listdir(), len(d), d==b'f'*5000)\" " +
            path,
        &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "[['fuzz']] 5000 True\n");
  }
}

}  // namespace
}  // namespace cfbtest
