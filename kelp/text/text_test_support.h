#ifndef KELP_TEXT_TEXT_TEST_SUPPORT_H
#define KELP_TEXT_TEXT_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/text/text.h"
#include "kelp/text/text_private.h"
#include "testkit/kelp_test.h"

namespace text_test {

// The system log as a temporary file, the storage manager, and the checking level the test
// names (set before anything of the text module starts).
class TextTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void start(int level);
  std::string log();
  FILE* log_ = nullptr;
};

class TextLevel0 : public TextTest {
 protected:
  void SetUp() override {
    TextTest::SetUp();
    start(0);
  }
};
class TextLevel1 : public TextTest {
 protected:
  void SetUp() override {
    TextTest::SetUp();
    start(1);
  }
};
class TextLevel2 : public TextTest {
 protected:
  void SetUp() override {
    TextTest::SetUp();
    start(2);
  }
};

using testkit::raised_quietly;

TEXT_s* T(const char* utf8);
std::string S(const TEXT_s* t);
// The bytes around a text: header pad, trailing pad, flags.
unsigned char header_pad(const TEXT_s* t);
unsigned char trailing_pad(const TEXT_s* t);
unsigned char flags(const TEXT_s* t);
// Runs iconv(1) and gives its output; fails the test naming libc-bin when it cannot run.
std::string run_iconv(const std::string& from, const std::string& to, const std::string& input,
                      bool* ok = nullptr);

}  // namespace text_test

#endif
