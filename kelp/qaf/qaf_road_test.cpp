// A drawing reader's use of the folders, standalone as it starts the module: list the streams of
// "Drawing QAF" in a part file that gsf wrote, read each through a transacted open; and the
// one-shot operations' failures, which come back as codes here and are passed on in a host. Each
// test runs in its own process.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/error/error.h"
#include "kelp/qaf/qaf.h"
#include "kelp/qaf/qaf_commit_testutil.h"
#include "kelp/sm/sm.h"
#include "testkit/files.h"
#include "testkit/kelp_test.h"

namespace {

using qaf_test::kPartStream;

class Road : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.name().empty());
    setenv("TMPDIR", dir_.name().c_str(), 1);
    setenv("ZRII_QAF_TMP_DIR", dir_.name().c_str(), 1);
    unsetenv("QAF_DEBUG");
    setenv("ZRII_LIB_PATH", ZRXML_LIB_DIR, 1);
    ASSERT_EQ(0, QAF_init_module());
    part_ = dir_.path("drawing.prt");
    qaf_test::write_old_file(part_, {{kPartStream, "part data"},
                                     {"Drawing QAF/Stream 1", "first sheet"},
                                     {"Drawing QAF/Sheet two", std::string(5000, 's')},
                                     {"Drawing QAF/Views/v1", "a view"},
                                     {"images/preview", "preview"}});
  }
  void TearDown() override {
    EXPECT_EQ(0, QAF_exit_module());
    unsetenv("TMPDIR");
  }
  testkit::TempDir dir_{"qaf_road"};
  std::string part_;
};

TEST_F(Road, TheDrawingFoldersOfAGsfFileAreListedAndRead) {
  int n = 0;
  char** names = nullptr;
  ASSERT_EQ(0, QAF_ask_streams_in_folder(part_.c_str(), "Drawing QAF", &n, &names));
  std::vector<std::string> listed;
  std::vector<std::string> bytes;
  for (int i = 0; i < n; ++i) {
    listed.push_back(names[i]);
    QAF_folder_s* f = nullptr;
    EXPECT_EQ(0, QAF_open_folder(part_.c_str(), names[i], "RT", &f)) << names[i];
    int length = 0;
    char* data = nullptr;
    EXPECT_EQ(0, QAF_ask_data(f, &length, &data));
    bytes.emplace_back(data != nullptr ? data : "", (size_t)length);
    SM_free(data);
    EXPECT_EQ(0, QAF_close_folder(f));
    SM_free(names[i]);
  }
  SM_free(names);
  // The storage "Views" is no stream; the file's order puts the shorter name first.
  EXPECT_EQ((std::vector<std::string>{"Drawing QAF/Stream 1", "Drawing QAF/Sheet two"}), listed);
  EXPECT_EQ((std::vector<std::string>{"first sheet", std::string(5000, 's')}), bytes);
  // Nothing was transacted, so nothing is left behind.
  EXPECT_EQ(nullptr, QAF_ask_transactions_filename(part_.c_str()));
}

TEST_F(Road, FailuresOfTheOneShotOperationsAreCodes) {
  // The file held for writing elsewhere cannot be opened again.
  CFI__struct_store_s* held = CFI_open_storage_file(part_.c_str(), "W");
  ASSERT_NE(nullptr, held);
  int n = -1;
  char** names = (char**)1;
  EXPECT_NE(0, QAF_ask_streams_in_folder(part_.c_str(), "Drawing QAF", &n, &names));
  EXPECT_EQ(0, n);
  EXPECT_EQ(nullptr, names);
  EXPECT_NE(0, QAF_delete_folder_immediate(part_.c_str(), "images"));
  int exists = -1, details = -1;
  EXPECT_NE(0, QAF_does_folder_exist(part_.c_str(), "images", &exists, &details));
  EXPECT_EQ(0, exists);
  EXPECT_EQ(0, CFI_close_storage(held));
}

}  // namespace
