#include "kelp/rdebug/rdebug.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/rt_hash/rt_hash.h"
#include "kelp/sm/sm.h"
#include "testkit/kelp_test.h"

namespace {

using testkit::caught;
using testkit::Raised;

// Every test runs in a process of its own, so the environment and the module start afresh.
class Rdebug : public ::testing::Test {
 protected:
  void start(int level, const char* debug, int performance = 0) {
    MACH_init_module();
    MACH__checking_level = level;
    MACH__checking_performance = performance;
    if (debug != nullptr)
      ::setenv("ZRII_DEBUG", debug, 1);
    else
      ::unsetenv("ZRII_DEBUG");
    SM_init_module();
    RDEBUG_init_module();
  }
  void TearDown() override {
    if (log_ != nullptr) {
      ERROR__set_log_stream(nullptr);
      std::fclose(log_);
    }
    MACH__checking_level = 0;
    MACH__checking_performance = 0;
  }
  void capture_log() {
    log_ = std::tmpfile();
    ERROR__set_log_stream(log_);
  }
  std::string log_text() { return testkit::stream_text(log_); }
  static std::vector<std::string> names_with(int value) {
    char** list = nullptr;
    const int count = RDEBUG_get_list(&list, value);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.emplace_back(list[i]);
    RDEBUG_free_list(&list);
    EXPECT_EQ(nullptr, list);
    return names;
  }

 private:
  std::FILE* log_ = nullptr;
};

TEST_F(Rdebug, NothingWithoutChecking) {
  start(0, "arch_env");
  EXPECT_EQ(-1, RT_HASH__ask_area());  // not even the hash tables were started
  for (const char* name : {"arch_env", "performance_BLEND", "unknown", ""})
    EXPECT_EQ(RDEBUG_INACTIVE, RDEBUG_ask_flag(name, 0)) << name;
  char** list = reinterpret_cast<char**>(&list);
  EXPECT_EQ(0, RDEBUG_get_list(&list, RDEBUG_ON));
  EXPECT_EQ(nullptr, list);
  RDEBUG_register_token("mine");  // nothing to register, and no complaint
  RDEBUG_set_flag("mine", 5);
  EXPECT_EQ(RDEBUG_INACTIVE, RDEBUG_ask_flag("mine", 0));
  // Checking switched on later: a later start still starts the module.
  MACH__checking_level = 1;
  RDEBUG_init_module();
  EXPECT_EQ(RDEBUG_ON, RDEBUG_ask_flag("arch_env", 0));
}

TEST_F(Rdebug, CheckingWithoutDebugListAnswersTwo) {
  start(1, nullptr);
  for (const char* name : {"arch_rdebug", "arch_env", "arch_env2", "structured_storage",
                           "file_management", "performance_BLEND", "Text_validate"})
    EXPECT_EQ(RDEBUG_INACTIVE, RDEBUG_ask_flag(name, 0)) << name;
  // Even an unknown name: no lookup is made until some token has been switched on.
  EXPECT_EQ(RDEBUG_INACTIVE, RDEBUG_ask_flag("never_registered", 0));
  EXPECT_EQ(20u, names_with(RDEBUG_OFF).size());
}

TEST_F(Rdebug, DebugListSwitchesTokensOn) {
  start(1, "arch_env,foo");
  EXPECT_EQ(RDEBUG_ON, RDEBUG_ask_flag("arch_env", 0));
  EXPECT_EQ(RDEBUG_ON, RDEBUG_ask_flag("foo", 0));  // unknown names become tokens
  EXPECT_EQ(RDEBUG_OFF, RDEBUG_ask_flag("file_management", 0));
  EXPECT_EQ(RDEBUG_OFF, RDEBUG_ask_flag("arch_env2", 0));
}

TEST_F(Rdebug, LaterRegistrationsMatchTheKeptList) {
  start(1, "alpha, beta_long,gamma");
  struct Row {
    const char* name;
    int value;
  };
  const Row rows[] = {
      {"alpha", RDEBUG_ON},  // followed by a comma
      {"gamma", RDEBUG_ON},  // at the end of the list
      {"beta", RDEBUG_OFF},  // only the first part of a longer word
      {"long", RDEBUG_ON},   // the character before is not looked at
      {"delta", RDEBUG_OFF},
  };
  for (const Row& r : rows) {
    RDEBUG_register_token(r.name);
    EXPECT_EQ(r.value, RDEBUG_ask_flag(r.name, 0)) << r.name;
  }
  RDEBUG_init_debug_flags("epsilon zeta");  // kept after the first list
  RDEBUG_register_token("zeta");
  EXPECT_EQ(RDEBUG_ON, RDEBUG_ask_flag("zeta", 0));
  EXPECT_EQ(RDEBUG_ON, RDEBUG_ask_flag("epsilon", 0));
  RDEBUG_register_token("alpha");  // once registered, a second registration changes nothing
  RDEBUG_set_flag("alpha", RDEBUG_OFF);
  RDEBUG_register_token("alpha");
  EXPECT_EQ(RDEBUG_OFF, RDEBUG_ask_flag("alpha", 0));
}

TEST_F(Rdebug, BlanksCommasAndEmptyWords) {
  start(1, " one,,two  three ,\t, ");
  // A tab is no separator: it stays a word of its own, and sorts first.
  EXPECT_EQ((std::vector<std::string>{"\t", "one", "three", "two"}), names_with(RDEBUG_ON));
  RDEBUG_init_debug_flags(",,, ,");
  EXPECT_EQ(4u, names_with(RDEBUG_ON).size());
  EXPECT_EQ(RDEBUG_INACTIVE, RDEBUG_ask_flag("", 1));  // an empty word names no token
}

TEST_F(Rdebug, OverlongWordsAreLeftOut) {
  const std::string word(300, 'w');
  start(1, ("short " + word).c_str());
  capture_log();
  RDEBUG_init_debug_flags(word.c_str());
  EXPECT_EQ(RDEBUG_ON, RDEBUG_ask_flag("short", 0));
  EXPECT_EQ(RDEBUG_INACTIVE, RDEBUG_ask_flag(word.c_str(), 1));
  EXPECT_NE(std::string::npos, log_text().find("Debug token longer than 255 characters ignored"));
}

TEST_F(Rdebug, PerformanceCheckingOnly) {
  start(0, nullptr, 1);
  EXPECT_EQ(RDEBUG_INACTIVE, RDEBUG_ask_flag("performance_BLEND", 0));  // nothing on yet
  RDEBUG_set_flag("performance_BLEND", RDEBUG_ON);
  EXPECT_EQ(RDEBUG_ON, RDEBUG_ask_flag("performance_BLEND", 0));
  EXPECT_EQ(RDEBUG_OFF, RDEBUG_ask_flag("performance_HOLLOW", 0));
  EXPECT_EQ(RDEBUG_INACTIVE, RDEBUG_ask_flag("arch_env", 0));
  RDEBUG_register_token("my_token");  // inactive: nothing happens
  RDEBUG_set_flag("my_token", RDEBUG_ON);
  EXPECT_EQ(RDEBUG_INACTIVE, RDEBUG_ask_flag("my_token", 0));
  RDEBUG_register_token("performance_MINE");
  EXPECT_EQ(RDEBUG_OFF, RDEBUG_ask_flag("performance_MINE", 0));
  EXPECT_EQ(8u, names_with(RDEBUG_OFF).size() + names_with(RDEBUG_ON).size());
}

TEST_F(Rdebug, Misuse) {
  MACH_init_module();
  MACH__checking_level = 1;
  SM_init_module();
  Raised r = caught([] { RDEBUG_register_token("early"); });
  EXPECT_EQ(ERROR_code_internal, r.code);
  EXPECT_EQ("RDEBUG_register_token called prior to RDEBUG_init_module\n", r.message);

  ::setenv("ZRII_DEBUG", "arch_env", 1);
  RDEBUG_init_module();
  r = caught([] { RDEBUG_set_flag("arch_env", 2); });
  EXPECT_EQ(ERROR_code_internal, r.code);
  EXPECT_EQ("RDEBUG_set_flag passed invalid value 2 for token arch_env", r.message);
  r = caught([] { RDEBUG_set_flag("unregistered", RDEBUG_ON); });
  EXPECT_EQ(1470004, r.code);
  r = caught([] { RDEBUG_ask_flag("unregistered", 0); });
  EXPECT_EQ(ERROR_code_internal, r.code);
  EXPECT_EQ("unregistered is not a registered debugging token", r.message);
  EXPECT_EQ(RDEBUG_INACTIVE, RDEBUG_ask_flag("unregistered", 1));
  r = caught([] { RDEBUG_get_list(nullptr, 1); });
  EXPECT_EQ(ERROR_code_internal, r.code);
  EXPECT_EQ("Null list passed to RDEBUG module\n", r.message);
  RDEBUG_register_token(nullptr);
  RDEBUG_init_debug_flags(nullptr);
  EXPECT_EQ(RDEBUG_INACTIVE, RDEBUG_ask_flag(nullptr, 0));
}

TEST_F(Rdebug, ArchRdebugLogsEveryQuestion) {
  start(1, "arch_rdebug,on_one");
  capture_log();
  RDEBUG_ask_flag("on_one", 0);
  RDEBUG_ask_flag("arch_env", 0);
  RDEBUG_ask_flag("missing", 1);
  RDEBUG_set_flag("arch_rdebug", RDEBUG_OFF);
  RDEBUG_ask_flag("on_one", 0);  // no longer logged
  EXPECT_EQ(
      "++++ Debug Token on_one is being used and has a value of RDEBUG_ON\n"
      "++++ Debug Token arch_env is being used and has a value of RDEBUG_OFF\n"
      "++++ Debug Token missing is being usedbut is not yet registered.\n",
      log_text());
}

TEST_F(Rdebug, ListsInCaseInsensitiveOrder) {
  start(1, "zeta Alpha beta,Gamma delta");
  RDEBUG_set_flag("delta", RDEBUG_OFF);
  EXPECT_EQ((std::vector<std::string>{"Alpha", "beta", "Gamma", "zeta"}), names_with(RDEBUG_ON));
  char** list = nullptr;
  const int count = RDEBUG_get_list(&list, RDEBUG_ON);
  ASSERT_EQ(4, count);
  // One transient block: the pointers, then one slot per name as wide as the longest token.
  EXPECT_EQ(SM_type_transient, SM_ask_type(list));
  const size_t width = std::strlen("performance_TRIMMED_SHEET") + 1;  // the longest built-in
  EXPECT_EQ(int(4 * sizeof(char*) + 4 * width), SM_length(list));
  const char* slots = reinterpret_cast<const char*>(list) + 4 * sizeof(char*);
  for (int i = 0; i < count; ++i) {
    const ptrdiff_t offset = list[i] - slots;
    EXPECT_EQ(0, offset % ptrdiff_t(width));
    EXPECT_LT(offset, ptrdiff_t(4 * width));
  }
  RDEBUG_free_list(&list);
  EXPECT_EQ(nullptr, list);
}

// NULL means no checking or no token at all; tokens without the value asked give an empty list.
TEST_F(Rdebug, NoTokenWithTheValueGivesAnEmptyList) {
  start(1, "zeta Alpha");
  char** list = nullptr;
  EXPECT_EQ(0, RDEBUG_get_list(&list, 7));
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(SM_type_transient, SM_ask_type(list));
  RDEBUG_free_list(&list);
  EXPECT_EQ(nullptr, list);
}

TEST_F(Rdebug, HashDebugIsReadOnce) {
  start(1, "x,RT_HASH");
  EXPECT_EQ(1, RDEBUG_ask_hash_debug());
  ::unsetenv("ZRII_DEBUG");
  EXPECT_EQ(1, RDEBUG_ask_hash_debug());  // cached
}

TEST_F(Rdebug, HashDebugOffWithoutTheWord) {
  start(1, "RT_HAS");
  EXPECT_EQ(0, RDEBUG_ask_hash_debug());
  MACH__checking_level = 0;
  EXPECT_EQ(0, RDEBUG_ask_hash_debug());  // the cached answer, not asked again
}

TEST_F(Rdebug, StartsAgainWithANewStorageManagerRun) {
  start(1, "arch_env");
  EXPECT_EQ(RDEBUG_ON, RDEBUG_ask_flag("arch_env", 0));
  SM_exit_module();
  EXPECT_EQ(RDEBUG_INACTIVE, RDEBUG_ask_flag("arch_env", 0));  // its table went with the run
  ::setenv("ZRII_DEBUG", "arch_env2", 1);
  SM_init_module();
  RDEBUG_init_module();
  EXPECT_EQ(RDEBUG_OFF, RDEBUG_ask_flag("arch_env", 0));
  EXPECT_EQ(RDEBUG_ON, RDEBUG_ask_flag("arch_env2", 0));
  SM_exit_module();
}

}  // namespace
