// Writing compound part files: a new version through a temporary file that replaces the old one,
// a new file under a new name, an update in place; the folder commit at the close, and what is
// left on disk after every failure a close can meet. Results are read with Debian's
// python3-olefile.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "kelp/cfi/cfi_storage_private.h"
#include "kelp/pfedit/pfedit_testutil.h"
#include "kelp/qaf/qaf.h"
#include "kelp/rdebug/rdebug.h"
#include "platform/cfb/cfb.h"

namespace pfedit_test {
namespace {

using testkit::raised;
namespace inject = cfb::testonly;

pf::PartFile sample(const std::string& description = "compound twin") {
  pf::PartFile f;
  f.description = description;
  f.customer_area = "customer text";
  f.status = 3;
  f.uid = "uid-write-1";
  f.units = 2;
  f.partitions.push_back(pf::prefixed_partition(1, 0, pf::om_start(1, 1, 4, 200)));
  f.partitions.push_back(pf::kernel_partition(10, 5, "BODYHDR+", text_of(20000, 2), 6));
  return f;
}

// Folder storages and streams beside the part, as a part file keeps them.
const std::vector<std::pair<std::string, std::string>> kFolders = {
    {"images/gif", text_of(700, 11)},
    {"images/preview", text_of(5000, 12)},
    {"qafmetadata", text_of(90, 13)},
    {"Drawing QAF/Stream1", text_of(300, 14)},
};

// The folder changes a test has pending: a stream written (bytes) or an element deleted
// (nullopt), by path.
struct Pending {
  std::map<std::string, std::optional<std::string>> changes;
  int fail_code = 0;  // the commit fails with this code
  int commits = 0;
  std::vector<std::string> released;
  std::vector<bool> in_place;
  std::vector<bool> with_source;
  std::function<void(const char*)> on_release;
};
Pending* pending = nullptr;

void close_parents(std::vector<CFI__struct_store_s*>& opened) {
  while (opened.size() > 1) {
    CFI_close_storage(opened.back());
    opened.pop_back();
  }
}

// Opens or makes the storages of path's directories under root; the last is the parent.
std::vector<CFI__struct_store_s*> open_parents(CFI__struct_store_s* root, const std::string& path,
                                               bool make, std::string* leaf) {
  std::vector<CFI__struct_store_s*> opened{root};
  size_t at = 0;
  try {
    for (size_t slash; (slash = path.find('/', at)) != std::string::npos; at = slash + 1) {
      const std::string name = path.substr(at, slash - at);
      int kind = 0;
      const bool there = CFI_ask_if_storage_child_exists(opened.back(), name.c_str(), &kind);
      if (!there && !make) break;
      if (there && kind != CFI_STG_KIND_STORAGE) CFI_delete_element(opened.back(), name.c_str());
      opened.push_back(CFI_open_storage(opened.back(), name.c_str(),
                                        there && kind == CFI_STG_KIND_STORAGE ? "W" : "N"));
    }
  } catch (...) {
    close_parents(opened);
    throw;
  }
  *leaf = path.substr(at);
  return opened;
}

// A folder commit as the quick-access folders make it: what the new version lacks is copied
// from the old file, then the pending changes are applied.
int fake_commit(const char*, CFI__struct_store_s* source, CFI__struct_store_s* write,
                bool in_place) {
  Pending& p = *pending;
  ++p.commits;
  p.in_place.push_back(in_place);
  p.with_source.push_back(source != nullptr);
  if (p.fail_code != 0) ERROR_raise(ERROR_line, p.fail_code, "folder commit refused");
  if (source != nullptr) {
    UF_CFI_stg_stats_s* list = nullptr;
    const int n = CFI_ask_storage_contents(source, &list);
    for (int i = 0; i < n; ++i)
      if (!CFI_ask_if_storage_child_exists(write, list[i].name, nullptr))
        CFI_copy_storage_element(source, list[i].name, write, list[i].name, false);
    SM_free(list);
  }
  for (const auto& [where, bytes] : p.changes) {
    std::string leaf;
    std::vector<CFI__struct_store_s*> parents{write};
    // A failure closes what this commit opened, as the folders' own commit does.
    struct Closer {
      std::vector<CFI__struct_store_s*>& opened;
      ~Closer() { close_parents(opened); }
    } closer{parents};
    parents = open_parents(write, where, bytes.has_value(), &leaf);
    CFI__struct_store_s* parent = parents.back();
    if (parents.size() == static_cast<size_t>(std::count(where.begin(), where.end(), '/')) + 1) {
      if (CFI_ask_if_storage_child_exists(parent, leaf.c_str(), nullptr))
        CFI_delete_element(parent, leaf.c_str());
      if (bytes) {
        CFI__struct_store_s* s = CFI_open_stream(parent, leaf.c_str(), "N");
        try {
          CFI_write_to_stream(s, static_cast<unsigned>(bytes->size()), bytes->data());
        } catch (...) {
          CFI_close_stream(s);
          throw;
        }
        const int st = CFI_close_stream(s);
        if (st != 0) return st;
      }
    }
  }
  return 0;
}

void fake_release(const char* filename) {
  pending->released.push_back(filename);
  if (pending->on_release) pending->on_release(filename);
}

class WriteTest : public PartFileTest {
 protected:
  void SetUp() override {
    PartFileTest::SetUp();
    if (HasFatalFailure()) return;
    pending = &pending_;
    PFEDIT__set_folder_data_hooks(fake_commit, fake_release);
  }
  void ended() override {
    inject::reset();
    PFEDIT__set_folder_data_hooks(nullptr, nullptr);
    pending = nullptr;
    PartFileTest::ended();
  }
  // The names in the test's directory.
  std::string names() const {
    std::set<std::string> all;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      all.insert(e.path().filename().string());
    std::string out;
    for (const std::string& n : all) out += n + " ";
    return out;
  }
  // Writes the part bytes of a new version into the record's part stream.
  static void write_part(PFEDIT_storage_s* pfs, const std::string& bytes) {
    ASSERT_EQ(bytes.size(), CFI_write_to_stream(pfs->current_stream,
                                                static_cast<unsigned>(bytes.size()), bytes.data()));
  }
  // The streams a file made by gsf with the folders holds.
  static std::map<std::string, std::string> old_streams(const std::string& part) {
    std::map<std::string, std::string> m(kFolders.begin(), kFolders.end());
    m["ZR_PART/ZR_PART"] = part;
    return m;
  }
  Pending pending_;
};

// The pending changes of the tests and what they do to the old file's streams.
void apply_changes(std::map<std::string, std::string>* streams) {
  for (const auto& [where, bytes] : pending->changes) {
    for (auto it = streams->begin(); it != streams->end();)
      it = it->first == where || it->first.rfind(where + "/", 0) == 0 ? streams->erase(it)
                                                                      : std::next(it);
    if (bytes) (*streams)[where] = *bytes;
  }
}

void some_changes() {
  pending->changes = {
      {"images/preview", text_of(9000, 21)},
      {"images/drawings/s1", text_of(40, 22)},
      {"qafmetadata", std::nullopt},
      {"Drawing QAF", std::nullopt},
  };
}

TEST_F(WriteTest, NewVersionReplacesTheFileWithItsFoldersCommitted) {
  const std::string old_part = sample("old").build();
  const std::string new_part = sample("new").build();
  const std::string p = path("a.prt");
  pf::write_compound_gsf(p, old_part, "ZR_PART", kFolders);
  some_changes();
  std::string at_release;
  pending->on_release = [&](const char*) { at_release = sorted_listing(p); };

  PFEDIT_storage_s* pfs = PFEDIT_open_storage_file(p.c_str(), 2, 3);
  ASSERT_NE(nullptr, pfs->write_file);
  EXPECT_STREQ(p.c_str(), pfs->write_file->file_name);
  EXPECT_STREQ("W", pfs->write_file->mode);
  EXPECT_FALSE(pfs->write_file->plain_target);
  // The temporary file: a unique name beside the target, made now and stamped; the target is
  // not opened yet.
  EXPECT_EQ(dir_, std::filesystem::path(pfs->file_name).parent_path().string());
  EXPECT_STREQ("N", pfs->mode);
  EXPECT_EQ(nullptr, pfs->write_file->file_storage);
  const std::string temp = pfs->file_name;
  EXPECT_EQ("a.prt " + std::filesystem::path(temp).filename().string() + " ", names());
  write_part(pfs, new_part);
  EXPECT_EQ(0, PFEDIT_close_storage_file(pfs, false));

  std::map<std::string, std::string> want = old_streams(new_part);
  apply_changes(&want);
  EXPECT_EQ(listing_of(want), sorted_listing(p));
  EXPECT_EQ("a.prt ", names());
  EXPECT_EQ(1, pending->commits);
  EXPECT_EQ(std::vector<bool>{true}, pending->with_source);
  EXPECT_EQ(std::vector<bool>{false}, pending->in_place);
  // Released once, with the new file already in place.
  EXPECT_EQ(std::vector<std::string>{p}, pending->released);
  EXPECT_EQ(listing_of(want), at_release);
  EXPECT_EQ(nullptr, CFI__ss_tree());
}

// With no folder ever opened nothing is transacted: the new version takes the old file's folders
// as they stand, and writing it does not start the quick-access folders.
TEST_F(WriteTest, WithNothingTransactedANewVersionKeepsTheOldFolders) {
  PFEDIT__set_folder_data_hooks(nullptr, nullptr);
  const std::string old_part = sample("old").build();
  const std::string new_part = sample("new").build();
  const std::string p = path("a.prt");
  pf::write_compound_gsf(p, old_part, "ZR_PART", kFolders);
  PFEDIT_storage_s* pfs = PFEDIT_open_storage_file(p.c_str(), 2, 3);
  write_part(pfs, new_part);
  EXPECT_EQ(0, PFEDIT_close_storage_file(pfs, false));
  EXPECT_EQ(listing_of(old_streams(new_part)), sorted_listing(p));
  EXPECT_EQ("a.prt ", names());
  EXPECT_EQ(nullptr, QAF_ask_module_root());
  EXPECT_EQ(nullptr, CFI__ss_tree());
}

TEST_F(WriteTest, TargetsAndNewNamesGetTheClassStamp) {
  const std::string part = sample().build();
  const std::string plain = write_bytes(sample("plain").build(), "plain.prt");
  const std::string fresh = path("fresh.prt");
  for (const std::string& p : {plain, fresh}) {
    SCOPED_TRACE(p);
    PFEDIT_storage_s* pfs = PFEDIT_open_storage_file(p.c_str(), 2, 3);
    if (p == plain) {
      ASSERT_NE(nullptr, pfs->write_file);
      EXPECT_TRUE(pfs->write_file->plain_target);
    } else {
      // A new file too is written under a temporary name: nothing stands under its own name
      // before the close publishes it whole.
      ASSERT_NE(nullptr, pfs->write_file);
      EXPECT_STREQ(fresh.c_str(), pfs->write_file->file_name);
      EXPECT_FALSE(std::filesystem::exists(fresh));
    }
    write_part(pfs, part);
    EXPECT_EQ(0, PFEDIT_close_storage_file(pfs, false));
    EXPECT_EQ(listing_of({{"ZR_PART/ZR_PART", part}}), sorted_listing(p));
  }
  // Neither had a compound source to copy from.
  EXPECT_EQ((std::vector<bool>{false, false}), pending->with_source);
  EXPECT_EQ((std::vector<bool>{false, false}), pending->in_place);
  EXPECT_EQ((std::vector<std::string>{plain, fresh}), pending->released);
  EXPECT_EQ("fresh.prt plain.prt ", names());
  // User-defined features keep their part under their own name.
  const std::string udf = path("f.udf");
  PFEDIT_storage_s* pfs = PFEDIT_open_storage_file(udf.c_str(), 98, 3);
  write_part(pfs, part);
  EXPECT_EQ(0, PFEDIT_close_storage_file(pfs, false));
  EXPECT_EQ(listing_of({{"ZR_UDF/ZR_UDF", part}}), sorted_listing(udf));
}

// Two processes save the same part at once: the second writer is refused with the share
// violation while the first holds the file from its open through its rename, and the first
// one's version is the file. Plain and compound targets alike.
TEST_F(WriteTest, ASecondSaveWhileTheFirstRunsIsRefused) {
  for (const bool compound : {true, false}) {
    SCOPED_TRACE(compound ? "compound" : "plain");
    const std::string target = path("target.prt");
    if (compound)
      pf::write_compound_gsf(target, sample().build(), "ZR_PART", kFolders);
    else
      write_bytes(sample().build(), "target.prt");
    const std::string first = sample("first").build();
    int opened[2], go[2];
    ASSERT_EQ(0, pipe(opened));
    ASSERT_EQ(0, pipe(go));
    const pid_t writer = fork();
    ASSERT_NE(-1, writer);
    if (writer == 0) {
      int code = 1;
      testkit::raised_quietly([&] {
        PFEDIT_storage_s* pfs = PFEDIT_open_storage_file(target.c_str(), 2, 3);
        CFI_write_to_stream(pfs->current_stream, static_cast<unsigned>(first.size()),
                            first.data());
        char c = 'o';
        if (::write(opened[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) _exit(3);
        code = PFEDIT_close_storage_file(pfs, false) == 0 ? 0 : 2;
      });
      _exit(code);
    }
    char c = 0;
    ASSERT_EQ(1, ::read(opened[0], &c, 1));
    // 0 when the second writer's open is refused with the share violation.
    const int second = testkit::in_child([&] {
      std::string message;
      const int code = testkit::raised_quietly(
          [&] {
            PFEDIT_storage_s* pfs = PFEDIT_open_storage_file(target.c_str(), 2, 3);
            write_part(pfs, sample("second").build());
            PFEDIT_close_storage_file(pfs, false);
          },
          &message);
      return code == 1021032 ? 0 : code == 0 ? 1 : 2;
    });
    ASSERT_EQ(1, ::write(go[1], "g", 1));
    int status = 0;
    ASSERT_EQ(writer, waitpid(writer, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(0, second);
    for (int fd : {opened[0], opened[1], go[0], go[1]}) close(fd);
    EXPECT_EQ(listing_of(compound ? old_streams(first)
                                  : std::map<std::string, std::string>{{"ZR_PART/ZR_PART", first}}),
              sorted_listing(target));
    EXPECT_EQ("target.prt ", names());
    std::filesystem::remove(target);
  }
}

TEST_F(WriteTest, AbortedAndFailedClosesLeaveTheOldFile) {
  const std::string old_part = sample("old").build();
  const std::string gsf = path("gsf.prt");
  pf::write_compound_gsf(gsf, old_part, "ZR_PART", kFolders);
  const std::string plain = write_bytes(old_part, "plain.prt");
  const std::string fresh = path("fresh.prt");
  some_changes();
  for (const int fail : {0, 1021029}) {
    for (const std::string& p : {gsf, plain, fresh}) {
      SCOPED_TRACE(p + " fail " + std::to_string(fail));
      const std::string before = names();
      const std::string bytes = p == fresh ? "" : slurp(p);
      pending->fail_code = fail;
      const int commits = pending->commits;
      PFEDIT_storage_s* pfs = PFEDIT_open_storage_file(p.c_str(), 2, 3);
      write_part(pfs, sample("new").build());
      EXPECT_EQ(fail, PFEDIT_close_storage_file(pfs, fail == 0));
      // An aborted close commits nothing.
      EXPECT_EQ(commits + (fail != 0 ? 1 : 0), pending->commits);
      if (p == fresh) {
        EXPECT_NE(0, access(p.c_str(), F_OK));
      } else {
        EXPECT_EQ(bytes, slurp(p));
      }
      EXPECT_EQ(before, names());
    }
  }
  EXPECT_TRUE(pending->released.empty());
  EXPECT_EQ(nullptr, CFI__ss_tree());
}

TEST_F(WriteTest, WriteTraces) {
  const std::string p = path("a.prt");
  pf::write_compound_gsf(p, sample().build(), "ZR_PART", kFolders);
  MACH__checking_level = 1;
  RDEBUG_init_module();
  PFEDIT_init_module();
  RDEBUG_set_flag("PFEDIT", RDEBUG_ON);
  testing::internal::CaptureStdout();
  PFEDIT_storage_s* pfs = PFEDIT_open_storage_file(p.c_str(), 2, 3);
  const std::string temp = pfs->file_name;
  PFEDIT_storage_s* in = PFEDIT_open_storage_file(p.c_str(), 2, 1);
  PFEDIT_copy_remaining_storages(in, pfs);
  PFEDIT_close_storage_file(in, false);
  PFEDIT_close_storage_file(pfs, false);
  pfs = PFEDIT_open_storage_file(p.c_str(), 2, 3);
  PFEDIT_close_storage_file(pfs, true);
  const std::string out = testing::internal::GetCapturedStdout();
  MACH__checking_level = 0;
  const std::string lines[] = {
      "PFEDIT_open_storage_file: '" + p + "' 2 mode 3\n",
      "open_temporary_file\n",
      "\ttemporary file: '" + temp + "'\n",
      "open_storage_and_stream\n",
      "PFEDIT_copy_remaining_storages\n",
      "copy_storages &",
      "PFEDIT_close_storage_file write 1 abort 0\n",
      "replace_original_file '" + p + "' '" + temp + "'\n",
      "free_storage\n",
      "PFEDIT_close_storage_file write 1 abort 1\n",
      "delete_temp_file\n",
  };
  size_t at = 0;
  for (const std::string& l : lines) {
    const size_t o = out.find(l, at);
    ASSERT_NE(std::string::npos, o) << l << " in\n" << out;
    at = o;
  }
}

// The temporary file cannot be made: the open fails and leaves nothing behind.
TEST_F(WriteTest, FailedTemporaryFileLeavesTheTargetAlone) {
  const std::string gsf = path("gsf.prt");
  pf::write_compound_gsf(gsf, sample().build(), "ZR_PART", kFolders);
  const std::string plain = write_bytes(sample().build(), "plain.prt");
  const std::string fresh = path("fresh.prt");
  for (const std::string& p : {gsf, plain, fresh}) {
    for (const inject::Op op : {inject::Op::create_file, inject::Op::create_element}) {
      SCOPED_TRACE(p + " " + std::to_string(static_cast<int>(op)));
      const std::string before = p == fresh ? "" : slurp(p);
      const std::string names_before = names();
      const uint64_t blocks = testkit::live_blocks(1);
      inject::fail_next(op, 1, cfb::STG_E_MEDIUMFULL);
      const testkit::Raised r = raised([&] { PFEDIT_open_storage_file(p.c_str(), 2, 3); });
      inject::reset();
      EXPECT_NE(0, r.code);
      EXPECT_EQ(names_before, names());
      if (p != fresh) {
        EXPECT_TRUE(before == slurp(p));
      }
      EXPECT_EQ(blocks, testkit::live_blocks(1));
      EXPECT_EQ(nullptr, CFI__ss_tree());
    }
  }
}

// The replace fails: the new version stays on disk under its temporary name.
TEST_F(WriteTest, FailedReplaceKeepsTheTemporaryFile) {
  const std::string p = write_bytes(sample("old").build(), "plain.prt");
  PFEDIT_storage_s* pfs = PFEDIT_open_storage_file(p.c_str(), 2, 3);
  const std::string temp = pfs->file_name;
  write_part(pfs, sample("new").build());
  ASSERT_EQ(0, unlink(p.c_str()));
  ASSERT_EQ(0, mkdir(p.c_str(), 0755));
  pf::write_file(p + "/inside", "x");
  const testkit::Raised r = raised([&] { PFEDIT_close_storage_file(pfs, false); });
  EXPECT_GT(r.code, 640000) << r.message;
  EXPECT_LT(r.code, 640000 + 200) << r.message;
  EXPECT_NE(std::string::npos,
            r.message.find("Can not replace file '" + p + "' with temporary file '" + temp + "'"))
      << r.message;
  EXPECT_EQ(listing_of({{"ZR_PART/ZR_PART", sample("new").build()}}), sorted_listing(temp));
  EXPECT_TRUE(pending->released.empty());
  EXPECT_EQ(nullptr, CFI__ss_tree());
}

TEST_F(WriteTest, UpdateInPlaceCommitsIntoTheFileOrRevertsIt) {
  const std::string part = sample().build();
  const std::string p = path("a.prt");
  pf::write_compound_gsf(p, part, "ZR_PART", kFolders);
  some_changes();
  const std::string original = slurp(p);
  const std::string junk = text_of(3000, 30);
  // Aborted, then refused by the folder commit: the part stream written meanwhile goes too.
  for (const int fail : {0, 1021029}) {
    SCOPED_TRACE(fail);
    pending->fail_code = fail;
    PFEDIT_storage_s* pfs = PFEDIT_open_storage_file(p.c_str(), 2, 5);
    write_part(pfs, junk);
    EXPECT_EQ(fail, PFEDIT_close_storage_file(pfs, fail == 0));
    EXPECT_EQ(original, slurp(p));
  }
  pending->fail_code = 0;
  PFEDIT_storage_s* pfs = PFEDIT_open_storage_file(p.c_str(), 2, 5);
  EXPECT_EQ(0, PFEDIT_close_storage_file(pfs, false));
  std::map<std::string, std::string> want = old_streams(part);
  apply_changes(&want);
  EXPECT_EQ(listing_of(want), sorted_listing(p));
  EXPECT_EQ((std::vector<bool>{true, true}), pending->in_place);
  EXPECT_EQ(std::vector<std::string>{p}, pending->released);
  EXPECT_EQ("a.prt ", names());
}

TEST_F(WriteTest, CopyRemainingStoragesNeverOverwrites) {
  const std::string old_part = sample("old").build();
  const std::string new_part = sample("new").build();
  const std::string in = path("in.prt");
  auto folders = kFolders;
  folders.push_back({"ZR_PART/extra", "beside the part"});
  pf::write_compound_cfi(in, old_part, "ZR_PART", folders);
  const std::string out = path("out.prt");
  pf::write_compound_gsf(out, new_part, "ZR_PART", {{"images/gif", "own gif"}});
  PFEDIT_storage_s* input = PFEDIT_open_storage_file(in.c_str(), 2, 1);
  PFEDIT_storage_s* output = PFEDIT_open_storage_file(out.c_str(), 2, 5);
  PFEDIT_copy_remaining_storages(input, output);
  EXPECT_EQ(0, PFEDIT_close_storage_file(input, false));
  EXPECT_EQ(0, PFEDIT_close_storage_file(output, false));
  // The output's own "images" storage stays as it was: only whole missing elements are copied.
  EXPECT_EQ(listing_of({{"ZR_PART/ZR_PART", new_part},
                        {"ZR_PART/extra", "beside the part"},
                        {"images/gif", "own gif"},
                        {"qafmetadata", kFolders[2].second},
                        {"Drawing QAF/Stream1", kFolders[3].second}}),
            sorted_listing(out));
}

// Header fields of plain and compound twins, through the file attributes and the part header;
// the bytes checked with python's struct.
TEST_F(WriteTest, HeaderFieldsOfPlainAndCompoundTwins) {
  const std::string bytes = sample("twin").build();
  const std::string plain = write_bytes(bytes, "plain.prt");
  const std::string compound = path("compound.prt");
  pf::write_compound_gsf(compound, bytes, "ZR_PART", kFolders);
  const int mask = CFI_HDR_STATUS | CFI_HDR_DESCRIPTION | CFI_HDR_CUSTOMER;
  for (const std::string& p : {plain, compound}) {
    SCOPED_TRACE(p);
    CFI_header_s h{};
    ASSERT_EQ(0, PFEDIT_get_part_file_header(p.c_str(), mask, &h));
    EXPECT_EQ(2, h.h_fmt);
    EXPECT_EQ(3, h.h_sts);
    EXPECT_EQ("twin", std::string(h.h_dsc.text, h.h_dsc.length));
    EXPECT_EQ("customer text", std::string(h.h_cus.text, h.h_cus.length));
    CFI_free_file_header(&h);

    CFI_header_s set{};
    set.h_sts = 7;
    const std::string d = "described at " + std::filesystem::path(p).filename().string();
    set.h_dsc.length = static_cast<uint32_t>(d.size());
    memcpy(set.h_dsc.text, d.data(), d.size());
    set.h_cus.length = 2;
    memcpy(set.h_cus.text, "cc", 2);
    ASSERT_EQ(0, PFEDIT_set_part_file_header(p.c_str(), mask, &set));
    ASSERT_EQ(0, PFEDIT_get_part_file_header(p.c_str(), mask, &h));
    EXPECT_EQ(7, h.h_sts);
    EXPECT_EQ(d, std::string(h.h_dsc.text, h.h_dsc.length));
    CFI_free_file_header(&h);

    // Bytes 28-303 of the part as python reads them, little-endian words.
    const std::string program =
        "import sys, struct, olefile\n"
        "p = sys.argv[1]\n"
        "b = olefile.OleFileIO(p).openstream('ZR_PART/ZR_PART').read() "
        "if olefile.isOleFile(p) else open(p, 'rb').read()\n"
        "st, dl = struct.unpack_from('<hh', b, 30)\n"
        "cl, = struct.unpack_from('<h', b, 166)\n"
        "print(st, dl, b[34:34 + dl].decode(), cl, b[168:168 + cl].decode(), "
        "b[34 + dl:166].count(0) + (132 - dl) * 0, len(b[28:304]))\n";
    int status = 0;
    const std::string out =
        run("/usr/bin/python3 -c " + shell_quoted(program) + " " + shell_quoted(p), &status);
    ASSERT_EQ(0, status) << out;
    EXPECT_EQ("7 " + std::to_string(d.size()) + " " + d + " 2 cc " +
                  std::to_string(132 - d.size()) + " 276\n",
              out);
  }
  // The folders of the compound twin are still there.
  std::map<std::string, std::string> want = old_streams("");
  want.erase("ZR_PART/ZR_PART");
  const std::string got = sorted_listing(compound);
  for (const auto& [where, b] : want) EXPECT_NE(std::string::npos, got.find("F " + where + " "));
  // A refused field leaves the file as it was, compound twin included.
  for (const std::string& p : {plain, compound}) {
    const std::string before = slurp(p);
    CFI_header_s bad{};
    bad.h_dsc.length = 133;
    EXPECT_EQ(-143, PFEDIT_set_part_file_header(p.c_str(), CFI_HDR_DESCRIPTION, &bad)) << p;
    EXPECT_TRUE(before == slurp(p)) << p;
  }
  // A missing file is the file layer's error number, negative.
  CFI_header_s h{};
  EXPECT_EQ(-1, PFEDIT_get_part_file_header(path("missing.prt").c_str(), mask, &h));
  EXPECT_EQ(-1, PFEDIT_set_part_file_header(path("missing.prt").c_str(), mask, &h));
}

// Every failure a close can meet, in turn: the k-th write of the engine's byte sources
// (k = 1, 2, ... until the close succeeds), and each engine operation. After each, the close
// reports it, the part's name is as before (absent for a new name), no stray file is left, the
// folder data are not released, and a retry without the failure gives the new file.
class EveryFailureTest : public WriteTest {
 protected:
  enum Kind { over_existing, new_name, in_place };

  void sweep(Kind kind) {
    const std::string old_part = sample("old").build();
    const std::string new_part = sample("new").build();
    some_changes();
    const std::string p = path("a.prt");
    if (kind != new_name) pf::write_compound_gsf(p, old_part, "ZR_PART", kFolders);
    const std::string before = kind == new_name ? "" : slurp(p);
    const std::string old_listing = kind == new_name ? "" : sorted_listing(p);
    std::map<std::string, std::string> want =
        kind == new_name ? std::map<std::string, std::string>{} : old_streams(old_part);
    want["ZR_PART/ZR_PART"] = kind == in_place ? old_part : new_part;
    apply_changes(&want);
    const std::string expect = listing_of(want);
    // Files to read with olefile at the end, with the listing each must give.
    testkit::TempDir kept("sweep");
    std::vector<std::string> files, wanted;
    auto keep = [&](const std::string& listing) {
      files.push_back(kept.path(std::to_string(files.size())));
      pf::write_file(files.back(), slurp(p));
      wanted.push_back(listing);
    };
    auto restore = [&] {
      unlink(p.c_str());
      if (kind != new_name) pf::write_file(p, before);
    };
    // One close with the injection armed; true when it succeeded.
    auto close_once = [&](const std::function<void()>& arm) -> bool {
      const std::string names_before = names();
      const size_t released = pending->released.size();
      PFEDIT_storage_s* pfs = PFEDIT_open_storage_file(p.c_str(), 2, kind == in_place ? 5 : 3);
      if (kind != in_place) write_part(pfs, new_part);
      arm();
      int status = 0;
      const testkit::Raised r = raised([&] { status = PFEDIT_close_storage_file(pfs, false); });
      inject::reset();
      EXPECT_EQ(nullptr, CFI__ss_tree());
      if (r.code == 0 && status == 0) {
        EXPECT_EQ(released + 1, pending->released.size());
        return true;
      }
      if (kind == new_name) {
        EXPECT_NE(0, access(p.c_str(), F_OK));
      } else if (kind == in_place) {
        // Updated in place, the engine writes the new state into free sectors and past the
        // end and switches to it with the header, last: until then the old state is whole.
        EXPECT_TRUE(before.substr(0, 512) == slurp(p).substr(0, 512)) << "the header changed";
        keep(old_listing);
      } else {
        EXPECT_TRUE(before == slurp(p)) << "the file changed";
      }
      EXPECT_EQ(names_before, names());
      EXPECT_EQ(released, pending->released.size());
      return false;
    };
    auto succeed = [&] {
      keep(expect);
      restore();
    };
    int failures = 0;
    for (uint64_t k = 1;; ++k) {
      SCOPED_TRACE("write " + std::to_string(k));
      ASSERT_LT(k, 500u) << "the close never succeeds";
      if (close_once([k] { inject::fail_write_at(k, cfb::STG_E_WRITEFAULT, false); })) {
        succeed();
        break;
      }
      ++failures;
      EXPECT_TRUE(close_once([] {}));
      succeed();
    }
    EXPECT_GT(failures, 1);
    const std::pair<inject::Op, const char*> ops[] = {
        {inject::Op::open_file, "open_file"},
        {inject::Op::create_file, "create_file"},
        {inject::Op::open_element, "open_element"},
        {inject::Op::create_element, "create_element"},
        {inject::Op::read, "read"},
        {inject::Op::write, "write"},
        {inject::Op::set_size, "set_size"},
        {inject::Op::commit, "commit"},
    };
    for (const auto& [op, name] : ops) {
      SCOPED_TRACE(name);
      if (!close_once([op = op] { inject::fail_next(op, 1, cfb::STG_E_MEDIUMFULL); })) {
        ++failures;
        EXPECT_TRUE(close_once([] {}));
      }
      succeed();
    }
    const std::vector<std::string> got = pf::ole_listings(files);
    for (size_t i = 0; i < files.size(); ++i)
      EXPECT_EQ(wanted[i], sorted_lines(got[i])) << "file " << i;
  }
};

TEST_F(EveryFailureTest, NewVersionOverAnExistingFile) { sweep(over_existing); }
TEST_F(EveryFailureTest, NewFileUnderANewName) { sweep(new_name); }
TEST_F(EveryFailureTest, UpdateInPlace) { sweep(in_place); }

}  // namespace
}  // namespace pfedit_test
