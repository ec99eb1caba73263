#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_private.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

namespace {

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
  void TearDown() override { MACH__checking_level = 0; }
};

// Every code with a text of its own, texts copied from the table users know.
TEST_F(CfiError, EveryOwnMessage) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {1020001, "File not found"},
      {1020002, "Open for read access"},
      {1020003, "Open for write access"},
      {1020004, "File already exists"},
      {1020005, "Invalid file name"},
      {1020006, "Invalid path name"},
      {1020007, "Cannot set current directory"},
      {1020009, "No read access"},
      {1020010, "No write access"},
      {1020011, "No supervisor access"},
      {1020013, "Privilege violation"},
      {1020014, "File not open"},
      {1020015, "Directory not empty"},
      {1020016, "File in use"},
      {1020020, "Directory not open"},
      {1020021, "File is not a directory"},
      {1020022, "Too many files open"},
      {1020023, "End of file on read"},
      {1020029, "Disk I/O system error"},
      {1020037, "Invalid string length"},
      {1020038, "Invalid file format"},
      {1020039, "Already initialized"},
      {1020042, "Directory not found. Check ZRII_OPTION setting."},
      {1020044, "Level too deep"},
      {1020059, "Unknown System Error"},
      {1020070, "Stale NFS handle"},
      {1020071, "Network timed out"},
      {1020096, "Conversion error"},
      {1020120, "Disk full or disk quota exceeded"},
      {1020121, "Bad parameter"},
      {1020122, "Out of memory"},
      {1020123, "Invalid request"},
      {1020142, "Not initialized"},
      {1020143, "Parameter too big"},
      {1020149, "Not a text file"},
      {1020150, "Not a part file"},
      {1020151, "No write access"},
      {1020153, "Editor file not initialized."},
      {1020157, "Unexpected end of file"},
      {1020158, "No more records"},
      {1020171, "Filename out of range"},
      {1020172, "Filespec out of range"},
      {1020174, "Invalid open mode"},
      {1020177, "Invalid copy mode"},
      {1020178, "Cannot get process id"},
      {1020179, "Cannot set return status"},
      {1020180, "Cannot get return status"},
      {1020181, "Operation failed"},
      {1020182, "Illegal format"},
      {1020183, "Part file is a pre-V9 file"},
      {1020184, "Could not set to file position"},
      {1020185, "Incorrect call used to close file"},
      {1020186, "Structured Storage not available"},
      {1020187,
       "Too many symbolic links trying to resolve filename.  ZRII_OPTION setting may cause this."},
      {1020188,
       "A sub-directory or filename of the file specification exceeds the allowed maximum length."},
      {1020189, "Library has invalid version"},
      {1020190, "Library symbol not found"},
      {1020198, "File is not in the users current locale"},
      {1020199, "Unrecognized operating system error see syslog"},
      {1020200, "An unexpected network error occurred"},
      {1020201, "The URI references an unrecognized file type."},
      {1020202, "ZRII_TMP_DIR was set to a directory with an invalid (non-ASCII) character."},
      {1021001, "Unable to perform requested operation"},
      {1021002, "Structured Storage Error: Object not found in file"},
      {1021003, "Structured Storage Error: Path could not be found"},
      {1021004, "There are insufficient resources to open another file"},
      {1021005, "Access denied, check the permissions on the file."},
      {1021006, "Structured Storage Error: Operation on invalid object"},
      {1021008, "Out of memory"},
      {1021009, "Structured Storage Error: Invalid pointer"},
      {1021018, "There are no more entries to return"},
      {1021019, "Structured Storage Error: Write-protected"},
      {1021025, "An error occurred during a seek operation"},
      {1021029, "A disk error occurred during a write operation"},
      {1021030, "A disk error occurred during a read operation"},
      {1021032, "Structured Storage Error: A share violation occurred"},
      {1021033, "Structured Storage Error: A lock violation occurred"},
      {1021080, "Structured Storage Error: File already exists"},
      {1021087, "Structured Storage Error: Invalid parameter"},
      {1021112, "There is insufficient disk space to complete operation"},
      {1021121, "Structured Storage Error: I/O timeout"},
      {1021250, "Structured Storage Error: Abnormal exit from API"},
      {1021251, "Structured Storage Error: Not a valid compound file"},
      {1021252, "Structured Storage Error: Name is not valid"},
      {1021253, "Structured Storage Error: Unexpected error"},
      {1021254, "Structured Storage Error: Function not implemented"},
      {1021255, "Structured Storage Error: Invalid flag"},
      {1021256, "Structured Storage Error: Object is busy"},
      {1021257, "The storage has been changed since last commit"},
      {1021258, "Attempted to use an object that has ceased to exist"},
      {1021259, "Structured Storage Error: Can not save"},
      {1021260, "Structured Storage Error: File has invalid version"},
      {1021261, "Structured Storage Error: File was created by newer version"},
      {1021262, "Share.exe or equivalent required for operation"},
      {1021263, "Illegal operation called on non-file based storage"},
      {1021265, "Structured Storage Error: File is corrupt"},
      {1021273, "Structured Storage Error: File size is too large"},
      {1021512, "Structured Storage Info: CONVERTED 0x200"},
      {1021513, "Structured Storage Info: BUFFER OVERFLOW 0x201"},
      {1021514, "Structured Storage Info: TRY OVERWRITE 0x202"},
  };
  EXPECT_EQ(std::size(cases), 62u + 38u);
  for (const auto& c : cases) {
    ASSERT_NE(CFI_decode_error(c.code), nullptr) << c.code;
    EXPECT_STREQ(CFI_decode_error(c.code), c.text) << c.code;
    EXPECT_STREQ(ERROR_decode(c.code), c.text) << c.code;
  }
}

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
  EXPECT_STREQ(CFI_decode_error(INT_MIN), "CFI error: unknown error code");
  char* text = CFI_get_error_text(-4);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "File already exists");
  EXPECT_TRUE(SM_is_transient(text));
  SM_free(text);
}

std::string captured_note;
void capture_note(const char*, int, const char* format, va_list args) {
  char buffer[256];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  captured_note = buffer;
}

TEST_F(CfiError, UnknownCodeGivesFallbackAndNote) {
  ERROR_set_note_handler(capture_note);
  EXPECT_STREQ(CFI_decode_error(1020300), "CFI error: unknown error code");
  EXPECT_EQ(captured_note, "Unknown CFI error code 1020300");
  ERROR_cancel_note_handler();
}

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
    const int ier = CFI__ERRNO(c.error);
    EXPECT_EQ(ier, c.ier) << c.error;
    EXPECT_STREQ(CFI_decode_error(CFI__PUBLIC(ier)), c.text) << c.error;
  }
  EXPECT_EQ(CFI__ERRNO(0), 0);
  EXPECT_EQ(CFI__ask_last_system_error(), 0);
}

TEST_F(CfiError, ExistingFileCreationReportsFileExists) {
  char dir[] = "/tmp/cfi_errXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  errno = 0;
  const int failed = ::mkdir(dir, 0700);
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
  for (int i = 0; i < 7; ++i) EXPECT_EQ(CFI__ERRNO(ELOOP), -59);
  EXPECT_EQ(CFI__PUBLIC(-59), 1020059);
  EXPECT_EQ(CFI__ask_last_system_error(), ELOOP);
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
  std::remove(log.c_str());
  rmdir(dir);
}

}  // namespace
