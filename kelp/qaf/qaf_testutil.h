// The quick-access module's tests share this fixture: the file interface over a private
// directory, the object manager booted with its schemas, and the module started in a host that
// has the reason "ZRII: terminate"; transaction files go to the directory's "tmp".
#ifndef KELP_QAF_QAF_TESTUTIL_H
#define KELP_QAF_QAF_TESTUTIL_H

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelp/callback/callback.h"
#include "kelp/om/dictionary/om_boot.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/maps/om_init.h"
#include "kelp/om/om.h"
#include "kelp/qaf/qaf.h"
#include "kelp/qaf/qaf_private.h"
#include "kelp/sm/sm.h"
#include "testkit/kelp_files_test.h"
#include "testkit/om/meta_world.h"

namespace qaf_test {

class QafTest : public testkit::TempDirTest {
 protected:
  QafTest() : TempDirTest("qaf") {}
  void SetUp() override {
    TempDirTest::SetUp();
    previous_hooks_ = OM__set_class_hooks(nullptr);
    testkit::om::boot_meta_world();
    OM_init_module();
    tmp_ = path("tmp");
    ASSERT_EQ(0, mkdir(tmp_.c_str(), 0700));
    setenv("ZRII_QAF_TMP_DIR", tmp_.c_str(), 1);
    QAF__forget_temp_dir();
    if (with_terminate_reason_) CALLBACK_add_reason("ZRII: terminate");
    QAF_init_module_zr();
  }
  void TearDown() override {
    QAF_clear_zrmgr_interface();
    MACH__checking_level = 0;
    OM_exit_module();
    OM_shutdown_module();
    OM__set_class_hooks(previous_hooks_);
    unsetenv("ZRII_QAF_TMP_DIR");
    QAF__forget_temp_dir();
    TempDirTest::TearDown();
    SM_exit_module();
  }

  bool with_terminate_reason_ = true;
  std::string tmp_;

 private:
  const OM__class_hooks_s* previous_hooks_ = nullptr;
};

// The whole content of an open folder.
inline std::string folder_data(QAF_folder_s* folder) {
  int length = -1;
  char* bytes = nullptr;
  EXPECT_EQ(0, QAF_ask_data(folder, &length, &bytes));
  std::string out(bytes != nullptr ? bytes : "", (size_t)length);
  SM_free(bytes);
  return out;
}

// The strings of a name array the module handed over, each and the array freed; checks that
// no names come as a NULL array.
inline std::vector<std::string> take_names(int n, char** names) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(names[i]);
    SM_free(names[i]);
  }
  if (n == 0) {
    EXPECT_EQ(nullptr, names);
  }
  SM_free(names);
  return out;
}

}  // namespace qaf_test

#endif
