// Schema files read out of a structured-storage file: one made through the file layer and one
// made by gsf from a directory tree, checked with olefile and gsf, read through the input
// functions as the object-file reader reads them.

#include "kelp/conv/conv_storage_input.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <tuple>
#include <string>

#include "kelp/cfi/cfi.h"
#include "kelp/om/dictionary/om_io.h"
#include "platform/cfb/cfb.h"
#include "testkit/files.h"
#include "testkit/kelp_files_test.h"
#include "testkit/kelp_test.h"

namespace {

using testkit::caught;
using testkit::run_ok;
using testkit::shell_quoted;
namespace inject = cfb::testonly;

constexpr int kInternal = 65;

using Tree = std::map<std::string, std::map<std::string, std::string>>;

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) ^ (i >> 8));
  return s;
}

// Large and small streams (the small ones live in the mini stream), two storages.
Tree schema_tree(unsigned seed) {
  return {{"ts", {{"1", pattern(20000, seed)}, {"2", pattern(100, seed + 1)},
                  {"12", pattern(5000, seed + 2)}}},
          {"om_basic", {{"8", "basic schema " + std::to_string(seed)}}}};
}

struct Read {
  int fd;
  int error;
};

class ConvStorageInputTest : public testkit::TempDirTest {
 protected:
  ConvStorageInputTest() : TempDirTest("convss") {}
  void TearDown() override {
    inject::reset();
    OM_set_default_io_functions();
    TempDirTest::TearDown();
  }

  // Through the file layer.
  std::string make_ours(const std::string& leaf, const Tree& tree) {
    const std::string file = path(leaf);
    CFI__struct_store_s* root = CFI_open_storage_file(file.c_str(), "N");
    for (const auto& [storage_name, streams] : tree) {
      CFI__struct_store_s* storage = CFI_open_storage(root, storage_name.c_str(), "N");
      for (const auto& [stream_name, data] : streams) {
        CFI__struct_store_s* stream = CFI_open_stream(storage, stream_name.c_str(), "N");
        EXPECT_EQ(data.size(), CFI_write_to_stream(stream, (unsigned)data.size(), data.data()));
        EXPECT_EQ(0, CFI_close_stream(stream));
      }
      EXPECT_EQ(0, CFI_close_storage(storage));
    }
    EXPECT_EQ(0, CFI_close_storage(root));
    return file;
  }

  // By gsf, from a directory tree.
  std::string make_with_gsf(const std::string& leaf, const Tree& tree) {
    const std::string top = path("tree_" + leaf);
    run_ok("mkdir -p " + shell_quoted(top));
    std::string names;
    for (const auto& [storage_name, streams] : tree) {
      run_ok("mkdir -p " + shell_quoted(top + "/" + storage_name));
      for (const auto& [stream_name, data] : streams)
        testkit::spit(top + "/" + storage_name + "/" + stream_name, data);
      names += " " + shell_quoted(storage_name);
    }
    run_ok("cd " + shell_quoted(top) + " && gsf createole " + shell_quoted(path(leaf)) + names +
           " >/dev/null 2>&1");
    return path(leaf);
  }

  static std::string read_all(int fd) {
    std::string out;
    char buffer[777];
    for (;;) {
      const int n = CONV__ss_read(fd, buffer, sizeof buffer);
      if (n <= 0) {
        EXPECT_EQ(0, n);
        return out;
      }
      out.append(buffer, (size_t)n);
    }
  }

  static Read open(const char* name) {
    errno = 0;
    const int fd = CONV__ss_open(name, OM_io_read);
    return {fd, errno};
  }
};

bool have_checkers() {
  if (!testkit::have("/usr/bin/gsf", "libgsf-bin")) return false;
  if (std::system("/usr/bin/python3 -c 'import olefile' 2>/dev/null") != 0) {
    ADD_FAILURE() << "/usr/bin/python3 cannot import olefile: install the Debian package "
                     "python3-olefile";
    return false;
  }
  return true;
}

TEST_F(ConvStorageInputTest, BothStorageFilesHoldTheSameTreeAndServeTheSameBytes) {
  if (!have_checkers()) return;
  const Tree tree = schema_tree(3);
  const std::string ours = make_ours("om_schemas.schs", tree);
  const std::string theirs = make_with_gsf("gsf.schs", tree);
  const std::string script =
      "import sys, hashlib, olefile\n"
      "o = olefile.OleFileIO(sys.argv[1], raise_defects=olefile.DEFECT_INCORRECT)\n"
      "for e in sorted(o.listdir(streams=True, storages=True)):\n"
      "  n = '/'.join(e)\n"
      "  if o.get_type(e) == olefile.STGTY_STREAM:\n"
      "    print(n, o.get_size(e), hashlib.md5(o.openstream(e).read()).hexdigest())\n"
      "  else:\n"
      "    print(n)\n";
  const std::string listing = run_ok("/usr/bin/python3 -c " + shell_quoted(script) + " " +
                                     shell_quoted(ours));
  EXPECT_EQ(listing, run_ok("/usr/bin/python3 -c " + shell_quoted(script) + " " +
                            shell_quoted(theirs)));
  EXPECT_NE(std::string::npos, listing.find("ts/12 5000 ")) << listing;
  EXPECT_EQ(tree.at("ts").at("1"), testkit::run("gsf cat " + shell_quoted(ours) + " ts/1"));

  for (const std::string& file : {ours, theirs}) {
    CONV__ss_set_storage_file(file.c_str());
    OM_io_open_fn_t o = nullptr;
    OM_io_write_fn_t w = [](int, const void*, unsigned) { return 0; };
    OM_ask_io_functions(&o, nullptr, &w, nullptr, nullptr);
    EXPECT_EQ(CONV__ss_open, o);
    EXPECT_EQ(nullptr, w);
    for (const auto& [name, storage, stream] :
         {std::tuple{"ts_1.om_sch", "ts", "1"}, std::tuple{"ts_2.om_sch", "ts", "2"},
          std::tuple{"ts_12.om_sch", "ts", "12"},
          std::tuple{"om_basic_8.om_sch", "om_basic", "8"}}) {
      const Read r = open(name);
      ASSERT_EQ(0, r.fd) << name;
      EXPECT_EQ(tree.at(storage).at(stream), read_all(r.fd)) << file << " " << name;
      EXPECT_EQ(0, CONV__ss_close(r.fd));
      CONV__ss_set_storage_file(file.c_str());
    }
  }
  CONV__ss_restore_io();
  OM_io_open_fn_t o = nullptr;
  OM_ask_io_functions(&o, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(OM_unix_open, o);
}

TEST_F(ConvStorageInputTest, SeeksMoveTheStreamAndTheReadsFollow) {
  if (!have_checkers()) return;
  const Tree tree = schema_tree(5);
  const std::string file = make_with_gsf("om_schemas.schs", tree);
  const std::string bytes = testkit::run("gsf cat " + shell_quoted(file) + " ts/1");
  ASSERT_EQ(tree.at("ts").at("1"), bytes);
  CONV__ss_set_storage_file(file.c_str());
  const int fd = open("ts_1.om_sch").fd;
  ASSERT_EQ(0, fd);
  char buffer[16];
  auto read16 = [&] {
    const int n = CONV__ss_read(fd, buffer, sizeof buffer);
    return std::string(buffer, n > 0 ? (size_t)n : 0);
  };
  // The reader's base: the position asked after open.
  EXPECT_EQ(0, CONV__ss_seek(fd, 0, 1));
  EXPECT_EQ(bytes.substr(0, 16), read16());
  EXPECT_EQ(16, CONV__ss_seek(fd, 0, 1));
  // Forward and backward moves from the start, as a reader refilling its buffer makes.
  EXPECT_EQ(10000, CONV__ss_seek(fd, 10000, 0));
  EXPECT_EQ(bytes.substr(10000, 16), read16());
  EXPECT_EQ(10016, CONV__ss_seek(fd, 0, 1));
  EXPECT_EQ(5, CONV__ss_seek(fd, 5, 0));
  EXPECT_EQ(bytes.substr(5, 16), read16());
  EXPECT_EQ(24, CONV__ss_seek(fd, 3, 1));
  EXPECT_EQ(bytes.substr(24, 16), read16());
  EXPECT_EQ(30, CONV__ss_seek(fd, -10, 1));
  EXPECT_EQ(bytes.substr(30, 16), read16());
  // A move to 0 goes to 0.
  EXPECT_EQ(0, CONV__ss_seek(fd, 0, 0));
  EXPECT_EQ(bytes.substr(0, 16), read16());
  // A stream has no single place in the physical file.
  EXPECT_EQ(0, CONV__ss_seek(fd, 0, OM_io_seek_physical_base));
  EXPECT_EQ(16, CONV__ss_seek(fd, 0, 1));
  // The end of the stream reads nothing.
  EXPECT_EQ(20000, CONV__ss_seek(fd, 20000, 0));
  EXPECT_EQ("", read16());
  // Targets outside the stream's range change nothing.
  for (const auto& [offset, origin] :
       {std::pair{-1L, 0}, std::pair{-20001L, 1}, std::pair{(long)UINT32_MAX + 1, 0}}) {
    errno = 0;
    EXPECT_EQ(-1, CONV__ss_seek(fd, offset, origin)) << offset << " " << origin;
    EXPECT_EQ(22, errno);
  }
  EXPECT_EQ(20000, CONV__ss_seek(fd, 0, 1));
  const auto r = caught([&] { CONV__ss_seek(fd, 0, 2); });
  EXPECT_EQ(kInternal, r.code);
  EXPECT_NE(std::string::npos, r.message.find("seek operation 0 2 not supported")) << r.message;
  EXPECT_EQ(0, CONV__ss_close(fd));
}

TEST_F(ConvStorageInputTest, SixteenStreamsOpenAtMostAndCloseInReverse) {
  Tree tree = schema_tree(1);
  for (int i = 0; i < 17; ++i) tree["s" + std::to_string(i)]["1"] = "schema " + std::to_string(i);
  const std::string file = make_ours("om_schemas.schs", tree);
  CONV__ss_set_storage_file(file.c_str());
  // Two streams of one storage, then fourteen storages.
  ASSERT_EQ(0, open("ts_2.om_sch").fd);
  ASSERT_EQ(1, open("ts_12.om_sch").fd);
  for (int i = 2; i < 16; ++i) ASSERT_EQ(i, open(("s" + std::to_string(i) + "_1.om_sch").c_str()).fd);
  const Read seventeenth = open("s16_1.om_sch");
  EXPECT_EQ(-1, seventeenth.fd);
  EXPECT_EQ(23, seventeenth.error);
  // Nothing changed: the streams read from their starts.
  EXPECT_EQ("schema 15", read_all(15));
  EXPECT_EQ(tree.at("ts").at("12"), read_all(1));
  EXPECT_EQ(tree.at("ts").at("2"), read_all(0));
  const auto r = caught([] { CONV__ss_close(3); });
  EXPECT_EQ(kInternal, r.code);
  EXPECT_NE(std::string::npos, r.message.find("unexpected close order")) << r.message;
  for (int i = 15; i >= 0; --i) ASSERT_EQ(0, CONV__ss_close(i)) << i;
  // The last close forgot the path: a new one must be handed over.
  const Read after = open("ts_2.om_sch");
  EXPECT_EQ(-1, after.fd);
  EXPECT_EQ(2, after.error);
  // Bad descriptors.
  char c;
  for (int fd : {-1, 0, 16, INT_MAX}) {
    errno = 0;
    EXPECT_EQ(-1, CONV__ss_read(fd, &c, 1));
    EXPECT_EQ(9, errno);
    errno = 0;
    EXPECT_EQ(-1, CONV__ss_seek(fd, 0, 1));
    EXPECT_EQ(9, errno);
    errno = 0;
    EXPECT_EQ(-1, CONV__ss_close(fd));
    EXPECT_EQ(9, errno);
  }
}

TEST_F(ConvStorageInputTest, WhatCannotBeOpenedCountsAsAMissingFileAndChangesNothing) {
  const std::string file = make_ours("om_schemas.schs", schema_tree(2));
  CONV__ss_set_storage_file(file.c_str());
  for (const char* name : {"ts.om_sch", "ts", "zz_1.om_sch", "ts_99.om_sch", "ts_1_.om_sch",
                           "1.om_sch", "a_very_long_storage_name_beyond_thirty_one_bytes_1.om_sch"}) {
    const Read r = open(name);
    EXPECT_EQ(-1, r.fd) << name;
    EXPECT_EQ(2, r.error) << name;
  }
  // Still nothing open: the next open is descriptor 0.
  ASSERT_EQ(0, open("ts_1.om_sch").fd);
  EXPECT_EQ(0, CONV__ss_close(0));
  CONV__ss_set_storage_file(path("absent.schs").c_str());
  EXPECT_EQ(2, open("ts_1.om_sch").error);
  CONV__ss_set_storage_file(nullptr);
  EXPECT_EQ(2, open("ts_1.om_sch").error);
}

TEST_F(ConvStorageInputTest, ANestedOpenReadsTheStorageFileItWasOpenedIn) {
  const std::string outer = make_ours("outer.schs", schema_tree(10));
  const std::string inner = make_ours("inner.schs", schema_tree(20));
  CONV__ss_set_storage_file(outer.c_str());
  ASSERT_EQ(0, open("ts_1.om_sch").fd);
  // A nested read served by the second place.
  CONV__ss_set_storage_file(inner.c_str());
  ASSERT_EQ(1, open("ts_1.om_sch").fd);
  // And one more from the first, which shares the open file.
  CONV__ss_set_storage_file(outer.c_str());
  ASSERT_EQ(2, open("ts_12.om_sch").fd);
  EXPECT_EQ(schema_tree(10).at("ts").at("12"), read_all(2));
  EXPECT_EQ(schema_tree(20).at("ts").at("1"), read_all(1));
  EXPECT_EQ(schema_tree(10).at("ts").at("1"), read_all(0));
  for (int fd : {2, 1, 0}) EXPECT_EQ(0, CONV__ss_close(fd));
}

TEST_F(ConvStorageInputTest, AFailedStreamReadAnswersAnInputOutputError) {
  const std::string file = make_ours("om_schemas.schs", schema_tree(4));
  CONV__ss_set_storage_file(file.c_str());
  const int fd = open("ts_1.om_sch").fd;
  ASSERT_EQ(0, fd);
  char buffer[64];
  inject::fail_next(inject::Op::read, 1, cfb::STG_E_READFAULT);
  errno = 0;
  EXPECT_EQ(-1, CONV__ss_read(fd, buffer, sizeof buffer));
  EXPECT_EQ(5, errno);
  EXPECT_EQ(0, CONV__ss_seek(fd, 0, 1));
  EXPECT_EQ(64, CONV__ss_read(fd, buffer, sizeof buffer));
  EXPECT_EQ(schema_tree(4).at("ts").at("1").substr(0, 64), std::string(buffer, 64));
  EXPECT_EQ(0, CONV__ss_close(fd));
}

TEST_F(ConvStorageInputTest, PlacesAreDirectoriesOrFilesAndAbsenceCoversAMissingDirectory) {
  const std::string file = make_ours("om_schemas.schs", schema_tree(1));
  EXPECT_TRUE(CONV__ss_is_directory(dir_.c_str()));
  EXPECT_FALSE(CONV__ss_is_directory(file.c_str()));
  EXPECT_FALSE(CONV__ss_is_directory(path("absent").c_str()));
  EXPECT_FALSE(CONV__ss_file_absent(file.c_str()));
  EXPECT_TRUE(CONV__ss_file_absent(path("absent.schs").c_str()));
  EXPECT_TRUE(CONV__ss_file_absent(path("absent/ts_1.om_sch").c_str()));
}

}  // namespace
