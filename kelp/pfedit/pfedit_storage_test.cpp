// Compound part files: the part bytes in a stream of a structured-storage file, written by
// Debian's gsf and by our own file layer, read like their plain twins; update in place checked
// with Debian's python3-olefile.

#include "kelp/cfi/cfi_storage_private.h"
#include "kelp/pfedit/pfedit_testutil.h"
#include "kelp/rdebug/rdebug.h"
#include "platform/cfb/cfb.h"

namespace pfedit_test {
namespace {

using testkit::raised;

using CompoundTest = PartFileTest;

// The tests below depend on these values: the twin test looks for the description "compound twin",
// and the update tests expect a partition count of 4. A change here has to be carried into those
// checks.
pf::PartFile sample() {
  pf::PartFile f;
  f.description = "compound twin";
  f.uid = "uid-compound-1";
  f.units = 2;
  f.partitions.push_back(pf::prefixed_partition(1, 0, pf::om_start(1, 1, 4, 200)));
  f.partitions.push_back(pf::kernel_partition(10, 5, "BODYHDR+", text_of(20000, 2), 6));
  f.partitions.push_back(pf::kernel_partition(13, 6, "", text_of(3000, 3)));
  f.partitions.push_back(pf::kernel_partition(2, 7, "A", text_of(100, 4)));
  return f;
}

// Everything the queries give for a part file, as one text.
std::string everything(const std::string& path) {
  std::ostringstream out;
  PFEDIT_stream_s* s = PFEDIT_open_part(path.c_str());
  PFEDIT_header_info_s* info = PFEDIT_ask_header_info(s);
  out << info->release << ' ' << info->units << ' ' << info->description << '|'
      << info->customer_area << ' ' << info->status << ' ' << info->codeset << ' '
      << info->file_contents_hints << ' ' << PFEDIT_ask_uid(s) << '\n';
  // The header summary is the caller's to free, and so is the key fetched for a partition in the
  // loop below. Partition streams are closed before the stream they were opened from.
  SM_free(info);
  const int n = PFEDIT_ask_partition_count(s);
  for (int i = 0; i < n; ++i) {
    char* key = PFEDIT_ask_partition_key(s, i);
    PFEDIT_partition_stream_s* ps = PFEDIT_partition_open(s, i);
    out << i << ' ' << PFEDIT_ask_partition_type(s, i) << ' ' << PFEDIT_ask_partition_id(s, i)
        << ' ' << key << ' ' << PFEDIT_partition_size(ps) << ' ' << read_all(ps, 5000) << '\n';
    SM_free(key);
    PFEDIT_partition_close(ps);
  }
  PFEDIT_close_stream(s);
  return out.str();
}

// The same bytes are stored three ways, plain and in two compound files, so a difference between
// the texts can only come from the way the part was stored or reached.
TEST_F(CompoundTest, CompoundFilesReadLikeTheirPlainTwin) {
  const std::string bytes = sample().build();
  const std::string plain = write_bytes(bytes, "plain.prt");
  const std::string by_gsf = path("gsf.prt");
  pf::write_compound_gsf(by_gsf, bytes);
  const std::string by_cfi = path("cfi.prt");
  pf::write_compound_cfi(by_cfi, bytes);
  // Without these two checks a writer that produced a plain file would go unnoticed, as the
  // comparison would then be plain against plain.
  ASSERT_TRUE(CFI_is_storage_file(by_gsf.c_str()));
  ASSERT_TRUE(CFI_is_storage_file(by_cfi.c_str()));
  const std::string expect = everything(plain);
  // Guards the comparisons that follow: equal texts prove little if the queries returned no real
  // content.
  EXPECT_NE(std::string::npos, expect.find("compound twin"));
  EXPECT_EQ(expect, everything(by_gsf));
  EXPECT_EQ(expect, everything(by_cfi));
  EXPECT_TRUE(PFEDIT_validate_file(by_gsf.c_str()));
  EXPECT_TRUE(PFEDIT_validate_file(by_cfi.c_str()));
  PFEDIT_header_info_s* info = nullptr;
  EXPECT_EQ(0, PFEDIT_get_part_header_info(by_gsf.c_str(), &info));
  EXPECT_STREQ("compound twin", info->description);
  SM_free(info);
  // Every open of the test was closed again.
  EXPECT_EQ(nullptr, CFI__ss_tree());
}

TEST_F(CompoundTest, UserDefinedFeatureFilesUseTheirOwnName) {
  const std::string bytes = sample().build();
  const std::string udf = path("f.udf");
  pf::write_compound_gsf(udf, bytes, "ZR_UDF");
  // Type 98 makes part_name choose "ZR_UDF" for both the storage and the stream; mode 1 opens for
  // reading.
  PFEDIT_storage_s* pfs = PFEDIT_open_storage_file(udf.c_str(), 98, 1);
  ASSERT_NE(nullptr, pfs);
  EXPECT_NE(nullptr, PFEDIT_ask_storage(pfs));
  const int chan = PFEDIT_ask_storage_file_id(pfs);
  // The first call converts the stream to a channel and keeps it in file_id, so a second call must
  // return the same channel and not make another.
  EXPECT_EQ(chan, PFEDIT_ask_storage_file_id(pfs));
  std::string got(bytes.size(), '\0');
  const int n = static_cast<int>(bytes.size());
  int st = 0;
  fm1103(&chan, &n, got.data(), &st);
  EXPECT_EQ(0, st);
  EXPECT_EQ(bytes, got);
  EXPECT_EQ(0, PFEDIT_close_storage_file(pfs, false));
  // The same file is no part file of type 2: it has no "ZR_PART".
  EXPECT_NE(0, raised([&] { PFEDIT_open_storage_file(udf.c_str(), 2, 1); }).code);
}

// The root opens but the part storage does not, which exercises the cleanup of a half-finished
// open.
TEST_F(CompoundTest, CompoundFileWithoutThePartStreamLeavesNothingOpen) {
  const std::string p = path("other.prt");
  pf::write_compound_gsf(p, sample().build(), "OTHER");
  // Counted after the file is written and before the open, so the equality below covers just what
  // the failed open allocated.
  const uint64_t before = testkit::live_blocks(1);
  const testkit::Raised r = raised([&] { PFEDIT_open_part(p.c_str()); });
  EXPECT_GT(r.code, CFI_ERROR_BASE) << r.message;
  EXPECT_LT(r.code, CFI_ERROR_BASE + CFI_ERROR_COUNT) << r.message;
  EXPECT_EQ(before, testkit::live_blocks(1));
  EXPECT_EQ(nullptr, CFI__ss_tree());
  // Nothing holds the file: it opens for writing.
  CFI__struct_store_s* root = CFI_open_storage_file(p.c_str(), "W");
  EXPECT_EQ(0, CFI_close_storage(root));
}

TEST_F(CompoundTest, UnsupportedModesAreInternalErrors) {
  const std::string p = path("gsf.prt");
  pf::write_compound_gsf(p, sample().build());
  // Modes 1, 3 and 5 are the ones the switch accepts. These four reach its default branch, where
  // the record exists but no file has been opened yet.
  for (int mode : {2, 0, 4, 7}) {
    const testkit::Raised r = raised([&] { PFEDIT_open_storage_file(p.c_str(), 2, mode); });
    EXPECT_EQ(ERROR_code_internal, r.code);
    EXPECT_NE(std::string::npos,
              r.message.find("Unsupported CFI mode '" + std::to_string(mode) + "'"))
        << r.message;
  }
}

TEST_F(CompoundTest, UpdateInPlaceStampsTheClassAndKeepsThePartStream) {
  ASSERT_EQ(0, access("/usr/bin/python3", X_OK))
      << "/usr/bin/python3 is missing: install the Debian package python3";
  int status = -1;
  run("/usr/bin/python3 -c 'import olefile' 2>&1", &status);
  ASSERT_EQ(0, status) << "python3 cannot import olefile: install the Debian package "
                          "python3-olefile";
  const std::string bytes = sample().build();
  const std::string p = path("gsf.prt");
  pf::write_compound_gsf(p, bytes);
  // Opening for update sets the storage class on the root, and the close commits it, although the
  // test itself writes nothing to the part.
  PFEDIT_stream_s* s = PFEDIT_modify_part(p.c_str());
  EXPECT_EQ(4, PFEDIT_ask_partition_count(s));
  PFEDIT_close_stream(s);
  const std::string out =
      run("/usr/bin/python3 -c 'import olefile,sys,binascii; o=olefile.OleFileIO(sys.argv[1]); "
          "print(o.root.clsid); print(binascii.hexlify(o.openstream(\"ZR_PART/ZR_PART\").read())"
          ".decode())' " +
              shell_quoted(p),
          &status);
  ASSERT_EQ(0, status) << out;
  std::string hex;
  // The unsigned type matters: a plain char of 0x80 or more could be sign-extended and print as
  // eight digits. Byte 0x0a gives "0a", in lower case as hexlify prints it.
  for (unsigned char c : bytes) {
    char b[3];
    snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  // One line per print call: the class of the root, then the part stream in hex, which must equal
  // the bytes first stored.
  EXPECT_EQ("B3C91E61-60FA-11D1-8AD9-0800362FB302\n" + hex + "\n", out);
}

// An aborted close of a file opened for update skips the folder commit and closes as usual.
TEST_F(CompoundTest, AbortedCloseOfAnUpdateClosesEverything) {
  const std::string bytes = sample().build();
  const std::string p = path("gsf.prt");
  pf::write_compound_gsf(p, bytes);
  PFEDIT_storage_s* pfs = PFEDIT_open_storage_file(p.c_str(), 2, 5);
  // Asking for the channel makes the close release it first, before the transacted root is
  // reverted.
  EXPECT_GE(PFEDIT_ask_storage_file_id(pfs), 0);
  // After the revert no node is left for close_nodes to close, and an abort ignores the revert's
  // own status, so the result is 0.
  EXPECT_EQ(0, PFEDIT_close_storage_file(pfs, true));
  EXPECT_EQ(nullptr, CFI__ss_tree());
  EXPECT_EQ(everything(write_bytes(bytes, "plain.prt")), everything(p));
}

// A failed commit at the close of an update in place is reported, after the stream is freed.
TEST_F(CompoundTest, FailedCommitAtCloseIsReported) {
  const std::string p = path("gsf.prt");
  pf::write_compound_gsf(p, sample().build());
  PFEDIT_stream_s* s = PFEDIT_modify_part(p.c_str());
  EXPECT_EQ(4, PFEDIT_ask_partition_count(s));
  // Taken while the stream is still open; the count must drop below this even though the close
  // raises.
  const uint64_t open = testkit::live_blocks(1);
  cfb::testonly::fail_next(cfb::testonly::Op::commit, 3, cfb::E_FAIL);
  const testkit::Raised r = raised([&] { PFEDIT_close_stream(s); });
  // Clears the injected failure before anything else is opened or closed.
  cfb::testonly::reset();
  EXPECT_GT(r.code, CFI_ERROR_BASE) << r.message;
  EXPECT_NE(std::string::npos, r.message.find("trouble closing")) << r.message;
  EXPECT_LT(testkit::live_blocks(1), open);
  // Read-only closes commit nothing and give 0.
  PFEDIT_storage_s* pfs = PFEDIT_open_storage_file(p.c_str(), 2, 1);
  // The same failure is armed again; a record in mode 'R' skips commit_for_close, so it must not
  // show in the result.
  cfb::testonly::fail_next(cfb::testonly::Op::commit, 3, cfb::E_FAIL);
  EXPECT_EQ(0, PFEDIT_close_storage_file(pfs, false));
  cfb::testonly::reset();
}

TEST_F(CompoundTest, StorageTraces) {
  const std::string p = path("gsf.prt");
  pf::write_compound_gsf(p, sample().build());
  // Trace lines need both checking switched on and the "PFEDIT" flag set.
  MACH__checking_level = 1;
  RDEBUG_init_module();
  PFEDIT_init_module();
  RDEBUG_set_flag("PFEDIT", RDEBUG_ON);
  testing::internal::CaptureStdout();
  PFEDIT_stream_s* s = PFEDIT_open_part(p.c_str());
  PFEDIT_ask_storage(s->in_storage);
  PFEDIT_close_stream(s);
  const std::string out = testing::internal::GetCapturedStdout();
  // Restored before the assertions, since a failing ASSERT leaves the test at once and would keep
  // checking on for later tests.
  MACH__checking_level = 0;
  // The expected lines in call order. The spelling "PFEDIT_ask_stroage" is the text the code
  // really traces, so the two must change together.
  const std::string lines[] = {
      "open_part_file '" + p + "' 1 1\n",
      "PFEDIT_open_storage_file: '" + p + "' 2 mode 1\n",
      "init_storage\n",
      "open_storage_and_stream\n",
      "PFEDIT_ask_storage_file_id\n",
      "PFEDIT_ask_stroage\n",
      "PFEDIT_close_storage_file write 0 abort 0\n",
      "free_storage\n",
  };
  size_t at = 0;
  for (const std::string& l : lines) {
    // The search starts at the previous match, which enforces the order but lets other trace lines
    // stand in between.
    const size_t o = out.find(l, at);
    ASSERT_NE(std::string::npos, o) << l << " in\n" << out;
    at = o;
  }
}

}  // namespace
}  // namespace pfedit_test
