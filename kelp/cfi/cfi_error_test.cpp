/*
 * Checks the error numbers and texts of the file interface: the table row by row, the decoding
 * rules, the errno mapping, the public codes and the logging of unmapped errnos. The fixture
 * starts the modules and registers the table before each test. The last unmapped errno and the
 * count of logged ones live for the whole process, so the test that raises ELOOP stands last,
 * after the one that expects no remembered errno.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_private.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

namespace {

// Runs the code in a separate interpreter and returns what it prints, without the trailing
// newlines. The shell sees the code between single quotes, so it must not contain one itself.
std::string python(const std::string& code) {
  const std::string exe = "/usr/bin/python3";
  if (access(exe.c_str(), X_OK) != 0) {
    ADD_FAILURE() << "/usr/bin/python3 missing: install the Debian package python3";
    return "";
  }
  FILE* pipe = popen((exe + " -c '" + code + "'").c_str(), "r");
  std::string out;
  char chunk[512];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
  // Waits for the interpreter to end; a script that raises exits with a non-zero status and fails
  // the test here.
  EXPECT_EQ(pclose(pipe), 0);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class CfiError : public ::testing::Test {
 protected:
  void SetUp() override {
    MACH_init_module();
    SM_init_module();
    CFI__register_error_table();
  }
  // The checking level is global, and some tests raise it to 1; left there, it would turn on
  // assertions in the tests that follow.
  void TearDown() override { MACH__checking_level = 0; }
};

// Every row of the table: codes ascending (so unique), every code of the file interface's own
// range present and only the structured-storage codes after it, a text for each, and the
// decoder giving that text for the code and for its ier.
TEST_F(CfiError, EveryRowDecodesToItsText) {
  const ERROR_code_message_s* table = CFI__ask_error_table();
  // Starts at the base, so the first row too must lie above it.
  int previous = CFI_ERROR_BASE;
  int own = 0, own_with_text = 0, structured_storage = 0;
  std::map<std::string, int> uses;
  for (const ERROR_code_message_s* row = table; row->code != 0; ++row) {
    SCOPED_TRACE(row->code);
    EXPECT_GT(row->code, previous);
    previous = row->code;
    const int ier = CFI_ERROR_BASE - row->code;
    const bool in_own = ier <= -1 && ier >= -202;
    EXPECT_TRUE(in_own || (ier <= CFI__SS_IER_FIRST && ier >= CFI__SS_IER_LAST));
    // Fatal, since the comparisons below read through the pointer.
    ASSERT_NE(row->message, nullptr);
    EXPECT_NE(row->message[0], '\0');
    const std::string fallback = "CFI error: " + std::to_string(ier);
    if (in_own) {
      // The running count predicts the next code. Were 1020008 missing, the row 1020009 would come
      // with own at 7 and be compared with 1020008.
      EXPECT_EQ(row->code, CFI_ERROR_BASE + 1 + own) << "a code of the own range is missing";
      ++own;
    } else {
      ++structured_storage;
      EXPECT_NE(row->message, fallback) << "only the own range has texts without words";
    }
    // Compares contents, as fallback is a std::string. Generated texts are left out of the counts
    // of real ones.
    if (row->message != fallback) {
      own_with_text += in_own;
      ++uses[row->message];
    }
    EXPECT_STREQ(CFI_decode_error(row->code), row->message);
    EXPECT_STREQ(ERROR_decode(row->code), row->message);
    EXPECT_STREQ(CFI_decode_error(ier), row->message);
  }
  // The numbers hang together: 62 own texts and 38 structured-storage texts make 100, and two
  // texts used twice leave 98 different ones. The other 140 own codes have generated texts. A row
  // added to the table changes these figures.
  EXPECT_EQ(own, 202);
  EXPECT_EQ(own_with_text, 62);
  EXPECT_EQ(structured_storage, 38);
  // Only two texts stand under two codes each.
  for (const auto& [text, count] : uses)
    EXPECT_EQ(count, text == "No write access" || text == "Out of memory" ? 2 : 1) << text;
  EXPECT_EQ(uses.size(), 98u);
}

// Rows whose texts users know word for word, blanks and stops included.
TEST_F(CfiError, KnownTexts) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {1020001, "File not found"},
      {1020042, "Directory not found. Check ZRII_OPTION setting."},
      {1020122, "Out of memory"},
      {1020151, "No write access"},
      {1020187,
       "Too many symbolic links trying to resolve filename.  ZRII_OPTION setting may cause this."},
      {1020202, "ZRII_TMP_DIR was set to a directory with an invalid (non-ASCII) character."},
      {1021005, "Access denied, check the permissions on the file."},
      {1021514, "Structured Storage Info: TRY OVERWRITE 0x202"},
  };
  for (const auto& c : cases) EXPECT_STREQ(CFI_decode_error(c.code), c.text) << c.code;
}

// 8, 12 and 197 are gaps in the message list, so their texts are generated; the ier -8 must lead
// to the same text as 1020008.
TEST_F(CfiError, CodesWithoutTextNameTheirIer) {
  EXPECT_STREQ(CFI_decode_error(1020008), "CFI error: -8");
  EXPECT_STREQ(CFI_decode_error(1020012), "CFI error: -12");
  EXPECT_STREQ(CFI_decode_error(1020197), "CFI error: -197");
  EXPECT_STREQ(CFI_decode_error(-8), "CFI error: -8");
}

TEST_F(CfiError, DecodeRules) {
  EXPECT_STREQ(CFI_decode_error(-5), "Invalid file name");
  EXPECT_STREQ(CFI_decode_error(1020005), "Invalid file name");
  EXPECT_STREQ(CFI_decode_error(1020198), "File is not in the users current locale");
  // Rule 1: a code below the range that is not the last system error.
  EXPECT_EQ(CFI_decode_error(12345), nullptr);
  EXPECT_EQ(CFI_get_error_text(12345), nullptr);
  // Rule 3: -code through the registry when 1020000 - code has nothing: -1001 is the
  // structured-storage failure "Unable to perform requested operation".
  EXPECT_STREQ(CFI_decode_error(-1001), "Unable to perform requested operation");
  // Codes of other modules decode through their own tables: 901 is the storage manager's.
  EXPECT_STREQ(CFI_decode_error(-901), ERROR_decode(901));
  // Both the offset and the negated value exceed INT_MAX, so neither lookup takes place.
  EXPECT_STREQ(CFI_decode_error(INT_MIN), "CFI error: unknown error code");
  char* text = CFI_get_error_text(-4);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "File already exists");
  EXPECT_TRUE(SM_is_transient(text));
  SM_free(text);
}

// A global, because the note handler has no argument through which a test could hand it a
// destination.
std::string captured_note;
void capture_note(const char*, int, const char* format, va_list args) {
  char buffer[256];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  captured_note = buffer;
}

// 1020300 lies between the own codes, which end at 1020202, and the structured-storage codes,
// which begin at 1021001: the range is registered but no row answers. The handler is cancelled at
// the end so that later notes are not captured.
TEST_F(CfiError, UnknownCodeGivesFallbackAndNote) {
  ERROR_set_note_handler(capture_note);
  EXPECT_STREQ(CFI_decode_error(1020300), "CFI error: unknown error code");
  EXPECT_EQ(captured_note, "Unknown CFI error code 1020300");
  ERROR_cancel_note_handler();
}

// SetUp has registered the table already, so this call must change nothing. The registered range
// ends at 1024999.
TEST_F(CfiError, RegistrationOnceWithOutOfMemoryCodes) {
  CFI__register_error_table();
  EXPECT_EQ(ERROR_ask_base(1024999), CFI_ERROR_BASE);
  EXPECT_EQ(ERROR_ask_base(1025000), 0);
  EXPECT_TRUE(ERROR_is_out_of_memory_code(1020122));
  EXPECT_TRUE(ERROR_is_out_of_memory_code(1021008));
}

TEST_F(CfiError, ErrnoTable) {
  const struct {
    int error, ier;
    const char* text;
  } cases[] = {
      {EPERM, -13, "Privilege violation"},
      {ENOENT, -1, "File not found"},
      {ENOMEM, -122, "Out of memory"},
      {EEXIST, -4, "File already exists"},
      {ENOTDIR, -21, "File is not a directory"},
      {EFBIG, -120, "Disk full or disk quota exceeded"},
      {ENOSPC, -120, "Disk full or disk quota exceeded"},
      {EACCES, -10, "No write access"},
      {EROFS, -10, "No write access"},
      {EILSEQ, -2, "Open for read access"},
      {EINVAL, -123, "Invalid request"},
  };
  for (const auto& c : cases) {
    // Follows the whole path: errno to ier, ier to public code, public code to text.
    const int ier = CFI__ERRNO(c.error);
    EXPECT_EQ(ier, c.ier) << c.error;
    EXPECT_STREQ(CFI_decode_error(CFI__PUBLIC(ier)), c.text) << c.error;
  }
  EXPECT_EQ(CFI__ERRNO(0), 0);
  // Holds because mapped errnos are not remembered.
  EXPECT_EQ(CFI__ask_last_system_error(), 0);
}

TEST_F(CfiError, ExistingFileCreationReportsFileExists) {
  char dir[] = "/tmp/cfi_errXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  errno = 0;
  const int failed = ::mkdir(dir, 0700);
  // errno is turned into a code before any other call can change it. The directory exists already,
  // so EEXIST gives -4 and then 1020004.
  const int code = CFI__PUBLIC(CFI__ERRNO(errno));
  EXPECT_EQ(failed, -1);
  EXPECT_EQ(code, 1020004);
  rmdir(dir);
}

TEST_F(CfiError, PublicCodes) {
  EXPECT_EQ(CFI__PUBLIC(0), 0);
  EXPECT_EQ(CFI__PUBLIC(7), 0);
  EXPECT_EQ(CFI__PUBLIC(-5), 1020005);
  EXPECT_EQ(CFI__PUBLIC(-188), 1020188);
  // Structured-storage failures pass even under checking.
  MACH__checking_level = 1;
  EXPECT_EQ(CFI__PUBLIC(-1001), 1021001);
  EXPECT_EQ(CFI__PUBLIC(-1514), 1021514);
}

TEST_F(CfiError, IerBelowRangeIsAssertionUnderChecking) {
  EXPECT_EQ(CFI__PUBLIC(-189), 1020189);  // level 0: no check
  MACH__checking_level = 1;
  // One value just past each edge: below the own range, above the first structured-storage ier and
  // below the last one. The name ier matters, since the expected message quotes the macro's
  // argument; if nothing is thrown, message stays empty and the search fails.
  for (int ier : {-189, -1000, -1515}) {
    std::string message;
    try {
      CFI__PUBLIC(ier);
    } catch (Kez::Error::Exception& ex) {
      message = ex.askSyslogMessage();
    }
    EXPECT_NE(message.find("((ier) < 0) && ((ier) >= ERRLST)"), std::string::npos) << ier;
  }
}

// An errno the table does not know: -59, remembered, decoded through the C library's text,
// logged as six notes with file and line and then as plain lines.
TEST_F(CfiError, UnmappedSystemErrorIsRememberedAndLogged) {
  char dir[] = "/tmp/cfi_logXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/system_log";
  ERROR_set_signals_enabled(false);
  ERROR_set_system_log(log.c_str());
  ERROR_init_module();
  ERROR_set_traceback(false);
  // Seven calls, one more than the six that are logged as notes, so that the last one shows the
  // plain form.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(CFI__ERRNO(ELOOP), -59);
  EXPECT_EQ(CFI__PUBLIC(-59), 1020059);
  EXPECT_EQ(CFI__ask_last_system_error(), ELOOP);
  // The expected text comes from another process, not from the code under test. The literal 40 is
  // ELOOP on Linux, which the next line confirms.
  const std::string expected = python("import os;print(os.strerror(40))");
  EXPECT_EQ(ELOOP, 40);
  EXPECT_EQ(std::string(CFI_decode_error(-59)), expected);
  // The remembered number itself decodes (rule 1 lets it through).
  EXPECT_NE(CFI_decode_error(ELOOP), nullptr);

  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  int notes = 0, lines = 0;
  std::istringstream rows(all);
  std::string row, previous;
  while (std::getline(rows, row)) {
    // A note takes two rows, a heading with NOTE:: and the file name and then the text after "+++
    // ", so the heading is looked for in the row before. A plain line has no such prefix.
    if (row == "+++ CFI -59 - system error 40") {
      ++notes;
      EXPECT_NE(previous.find("NOTE::"), std::string::npos) << previous;
      EXPECT_NE(previous.find("cfi_error_test.cpp"), std::string::npos) << previous;
    } else if (row == "CFI -59 - system error 40") {
      ++lines;
    }
    previous = row;
  }
  EXPECT_EQ(notes, 6) << all;
  EXPECT_EQ(lines, 1) << all;
  ERROR_set_log_file_status(ERROR_log_file_keep_if_errors);
  ERROR_exit_module();
  // The log goes first, because rmdir removes only an empty directory.
  std::remove(log.c_str());
  rmdir(dir);
}

}  // namespace
