/*
 * Drives the listing entry points with nothing registered, with recording procedures registered
 * and with procedures cleared again, and compares captured standard output, statuses and recorded
 * arguments. The registered procedures are state of the whole process and the fixture does not put
 * them back, so a test that expects a default needs a process where no earlier test has replaced
 * it. The recorders are plain functions or lambdas without captures, as the registration takes
 * bare function pointers, and hence report through globals.
 */
#include "kelp/uistubs/uistubs.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

namespace {

class UistubsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("LC_ALL", "C", 1);  // an ASCII session code set, whatever the caller's locale
    log_ = std::tmpfile();
    ERROR__set_log_stream(log_);
    SM_init_module();
    MACH__checking_level = 0;
    TEXT_init_module();
  }
  void TearDown() override {
    // The stream is detached before the file is closed, so no later message can reach the closed
    // file.
    ERROR__set_log_stream(nullptr);
    std::fclose(log_);
  }
  FILE* log_ = nullptr;
};

TEST_F(UistubsTest, LineWriterDefaultsToTheStandardOutput) {
  const int length = 3;
  int text[2];
  // Six characters with no terminator; the length of 3 must cut the line after abc.
  std::memcpy(text, "abcdef", 6);
  // Not 0, so the check below proves that the status was written.
  int result = 7;
  testing::internal::CaptureStdout();
  g514(&length, text, &result);
  EXPECT_EQ("abc\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(0, result);
}

int last_length = 0;
std::string last_text;
// Answers 42, which the default writer never returns, so the status shows who wrote the line.
int recording_writer(int length, const char* text) {
  last_length = length;
  last_text.assign(text, size_t(length));
  return 42;
}

TEST_F(UistubsTest, RegisteredAndClearedLineWriter) {
  UISTUBS_set_list_device_procs(recording_writer, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr);
  const int length = 2;
  int text[1];
  std::memcpy(text, "xyzw", 4);
  int result = 0;
  g514(&length, text, &result);
  EXPECT_EQ(42, result);
  EXPECT_EQ("xy", last_text);
  // No place for the status: the line is written, nothing else.
  last_text.clear();
  g514(&length, text, nullptr);
  EXPECT_EQ("xy", last_text);
  UISTUBS_set_list_device_procs(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  result = 5;
  testing::internal::CaptureStdout();
  g514(&length, text, &result);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ(5, result);  // left untouched
}

TEST_F(UistubsTest, TextWriterDefaultWritesInTheSessionCodeSet) {
  // C3 A9 is one character in UTF-8, so a single # must stand for the two bytes.
  TEXT_s* t = TEXT_create_string("caf\xC3\xA9");
  testing::internal::CaptureStdout();
  LISTUI_add_iti_line(t);
  EXPECT_EQ("caf#\n", testing::internal::GetCapturedStdout());  // the "C" locale is ASCII
  TEXT_free(t);
}

// Each counting procedure adds its own power of ten, so the sum tells which ran and how often:
// five calls give 11111, a missed one a 0 digit, a repeated one a 2.
int calls = 0;
int layer_seen = 0;
void* open_seen[3];
int save(char* name) { return name != nullptr && std::strcmp(name, "list") == 0 ? 9 : -1; }

TEST_F(UistubsTest, ProceduresAreCalledOnlyWhenSet) {
  EXPECT_EQ(0, listUIsaveListing(const_cast<char*>("list")));
  LISTUI_open(nullptr, nullptr, nullptr);
  LISTUI_close();
  LISTUI_exit();
  listUIclear();
  bui_ftn_update_ui();
  UISTUBS_bui_update_wcs();
  const int layer = 12;
  bui_ftn_work_layer_update_ui(&layer);
  UISTUBS_set_list_device_procs(
      nullptr, nullptr, [] { calls += 1; }, [] { calls += 10; },
      [](void* a, void* b, void* c) {
        open_seen[0] = a;
        open_seen[1] = b;
        open_seen[2] = c;
      },
      save, [] { calls += 100; });
  UISTUBS_set_bui_update_ui([] { calls += 1000; }, [](int l) { layer_seen = l; },
                            [] { calls += 10000; });
  int x = 0, y = 0, z = 0;
  LISTUI_open(&x, &y, &z);
  EXPECT_EQ(&x, open_seen[0]);
  EXPECT_EQ(&z, open_seen[2]);
  LISTUI_close();
  LISTUI_exit();
  listUIclear();
  bui_ftn_update_ui();
  UISTUBS_bui_update_wcs();
  EXPECT_EQ(11111, calls);
  bui_ftn_work_layer_update_ui(&layer);
  EXPECT_EQ(12, layer_seen);
  EXPECT_EQ(9, listUIsaveListing(const_cast<char*>("list")));
  EXPECT_FALSE(LISTUI_ask_uf_lwin_open());
  LISTUI_set_uf_lwin_open(true);
  EXPECT_TRUE(LISTUI_ask_uf_lwin_open());
}

std::string printed;
void capture_printf(const char* format, va_list args) {
  char buffer[256];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  printed += buffer;
}

TEST_F(UistubsTest, PrintfGoesToTheStandardOutputOrTheRegisteredProcedure) {
  testing::internal::CaptureStdout();
  listUIprintf("%s %d\n", "hits", 3);
  EXPECT_EQ("hits 3\n", testing::internal::GetCapturedStdout());
  listUIprintf_register(capture_printf);
  testing::internal::CaptureStdout();
  // The long argument has to arrive through the va_list with its width intact.
  listUIprintf("%s=%ld", "n", 5L);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ("n=5", printed);
}

}  // namespace
