// The quick-access module started standalone, as a drawing reader starts it: its own system log,
// failures returned as codes, and a stop that ends what the start began. Each test runs in its
// own process.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/qaf/qaf.h"
#include "kelp/qaf/qaf_commit_testutil.h"
#include "kelp/rdebug/rdebug.h"
#include "kelp/sm/sm.h"
#include "testkit/files.h"

namespace qaf_test {
namespace {

class StandaloneTest : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/qaf_standalone_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(name));
    dir_ = name;
    setenv("TMPDIR", dir_.c_str(), 1);
    setenv("ZRII_QAF_TMP_DIR", dir_.c_str(), 1);
    unsetenv("QAF_DEBUG");
    setenv("ZRII_LIB_PATH", ZRXML_LIB_DIR, 1);
  }
  void TearDown() override {
    testkit::run("rm -rf " + testkit::shell_quoted(dir_));
    unsetenv("TMPDIR");
  }
  // The names in the directory matching the shell pattern.
  std::string ls(const std::string& pattern) {
    return testkit::run("cd " + testkit::shell_quoted(dir_) + " && ls -d " + pattern +
                        " 2>/dev/null");
  }
  std::string dir_;
};

TEST_F(StandaloneTest, TheLogIsANewPrivateQafFileInTMPDIR) {
  ASSERT_EQ(0, QAF_init_module());
  const std::string log = ERROR_ask_system_log();
  EXPECT_EQ(0u, log.rfind(dir_ + "/qaf", 0)) << log;
  ASSERT_GT(log.size(), 4u);
  EXPECT_EQ(".log", log.substr(log.size() - 4));
  EXPECT_EQ(dir_.size() + 1 + 13, log.size()) << log;  // "qaf" + 6 + ".log"
  struct stat st;
  ASSERT_EQ(0, stat(log.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777u);
  EXPECT_EQ(ERROR_log_file_keep_if_errors, ERROR_ask_log_file_status());
  // A second start is nothing.
  EXPECT_EQ(0, QAF_init_module());
  EXPECT_EQ(log, ERROR_ask_system_log());
  EXPECT_EQ(0, QAF_exit_module());
  // With no error logged the log goes at the stop.
  EXPECT_EQ("", ls("qaf*.log"));
  EXPECT_EQ(0, QAF_exit_module());
}

// A host that started the error module with a log of its own, as the part reader does, keeps
// writing to it: the start makes no log that nothing would ever write or remove.
TEST_F(StandaloneTest, UnderAHostsLogNoLogOfItsOwnIsLeft) {
  const std::string host_log = dir_ + "/host.log";
  ERROR_set_system_log(host_log.c_str());
  ERROR_init_module();
  SM_init_module();
  ASSERT_EQ(0, QAF_init_module());
  EXPECT_EQ(host_log, ERROR_ask_system_log());
  EXPECT_EQ("", ls("qaf*"));
}

TEST_F(StandaloneTest, WithQAF_DEBUGTheLogIsKept) {
  setenv("QAF_DEBUG", "1", 1);
  ASSERT_EQ(0, QAF_init_module());
  EXPECT_EQ(ERROR_log_file_keep, ERROR_ask_log_file_status());
  const std::string log = ERROR_ask_system_log();
  EXPECT_EQ(0, QAF_exit_module());
  EXPECT_TRUE(testkit::exists(log));
}

TEST_F(StandaloneTest, FoldersWorkAndFailuresComeBackAsCodes) {
  ASSERT_EQ(0, QAF_init_module());
  const std::string part = dir_ + "/part.prt";
  write_old_file(part, {{kPartStream, "part data"}, {"Drawing QAF/Stream 1", "sheet"}});
  QAF_folder_s* f = nullptr;
  ASSERT_EQ(0, QAF_open_folder(part.c_str(), "Drawing QAF/Stream 1", "RT", &f));
  int length = 0;
  char* data = nullptr;
  ASSERT_EQ(0, QAF_ask_data(f, &length, &data));
  EXPECT_EQ("sheet", std::string(data, (size_t)length));
  SM_free(data);
  ASSERT_EQ(0, QAF_close_folder(f));
  // A failure raised inside is a code here: a component over 31 characters.
  const std::string bad = "images/" + std::string(32, 'x');
  const int code = QAF_open_folder(part.c_str(), bad.c_str(), "W", &f);
  EXPECT_NE(0, code);
  EXPECT_EQ(nullptr, f);
  // And so is the file layer's: a stream where a storage should be.
  EXPECT_NE(0, QAF_open_folder(part.c_str(), "Drawing QAF/Stream 1/x", "R", &f));
  EXPECT_EQ(nullptr, f);
  // Writes in the standalone setting.
  ASSERT_EQ(0, QAF_open_folder(part.c_str(), "images/preview", "W", &f));
  ASSERT_EQ(0, QAF_write_data(f, 3, "png"));
  ASSERT_EQ(0, QAF_close_folder(f));
  EXPECT_EQ(0, QAF_exit_module());
  EXPECT_EQ("png", testkit::run_ok("/usr/bin/python3 -c \"import olefile,sys; "
                                   "print(olefile.OleFileIO(sys.argv[1]).openstream("
                                   "'images/preview').read().decode(), end='')\" " +
                                   testkit::shell_quoted(part)));
}

TEST_F(StandaloneTest, TracesGoToTheLogAndToStandardOutput) {
  setenv("QAF_DEBUG", "1", 1);
  ASSERT_EQ(0, QAF_init_module());
  // The start takes the checking level of the environment; the tokens exist from level 1.
  MACH__checking_level = 1;
  RDEBUG_init_module();
  RDEBUG_register_token("qaf");
  RDEBUG_set_flag("qaf", RDEBUG_ON);
  const std::string log = ERROR_ask_system_log();
  testing::internal::CaptureStdout();
  QAF_folder_s* f = nullptr;
  EXPECT_EQ(QAF_err_folder_not_found,
            QAF_open_folder((dir_ + "/absent.prt").c_str(), "images/preview", "R", &f));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(0, QAF_exit_module());
  MACH__checking_level = 0;
  const std::string line = "\tQAF_open_folder failed: error code 3315002\n";
  EXPECT_NE(std::string::npos, out.find(line)) << out;
  EXPECT_NE(std::string::npos, testkit::slurp(log).find(line));
}

TEST_F(StandaloneTest, AStartAfterAStopStartsAfresh) {
  const std::string part = dir_ + "/part.prt";
  write_old_file(part, {{kPartStream, "part data"}, {"images/gif", "GIF"}});
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(0, QAF_init_module());
    QAF_module_root_s* root = QAF_ask_module_root();
    ASSERT_NE(nullptr, root);
    QAF_folder_s* f = nullptr;
    ASSERT_EQ(0, QAF_open_folder(part.c_str(), "images/gif", "WT", &f));
    ASSERT_EQ(0, QAF_append_data(f, 1, "!"));
    ASSERT_EQ(0, QAF_close_folder(f));
    EXPECT_EQ(0, QAF_exit_module());
    EXPECT_EQ(0, QAF_exit_module());
  }
}

}  // namespace
}  // namespace qaf_test
