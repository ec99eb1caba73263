/*
 * Exercises the attribute operations on real files and checks them against independent witnesses:
 * coreutils' stat, getent and direct mode reads. Most tests write a small file under the fixture's
 * directory, call the operation, then compare its answer or its effect. Error paths are covered
 * with missing files, null arguments and values just outside the accepted range.
 * MACH__checking_level decides whether bad arguments raise an assertion or return a code, so tests
 * that depend on it set it first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <sstream>
#include <string>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_files_private.h"
#include "kelp/cfi/cfi_files_testutil.h"
#include "kelp/clock/clock.h"
#include "kelp/sm/sm.h"
#include "testkit/kelp_test.h"

namespace {

using namespace cfi_files;

class Attributes : public cfi_files::FilesTest {};

// The packed local date of a system time, computed independently of the library's reader.
CFI_date_t packed(long long seconds) {
  // localtime_r applies the process's time zone, so the expected values are local dates, not UTC.
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  CFI_date_t d{};
  d.date = 0;
  date_s ds{};
  ds.year = static_cast<short>(tm.tm_year + 1900);
  // The month stays zero-based as in struct tm, while the year above is made a full one: January
  // 2020 is year 2020, month 0.
  ds.month = static_cast<unsigned char>(tm.tm_mon);
  ds.day = static_cast<unsigned char>(tm.tm_mday);
  ds.hour = static_cast<unsigned char>(tm.tm_hour);
  ds.minute = static_cast<unsigned char>(tm.tm_min);
  ds.second = static_cast<unsigned char>(tm.tm_sec);
  CLOCK_date_to_zr_comp(&ds, &d.date, &d.time);
  return d;
}

// Every mode bit alone, and mixes, both ways through the protection word.
TEST_F(Attributes, ProtectionWordAndModeBitsBothWays) {
  struct Case {
    unsigned mode;
    int protection;
  };
  // Mixed rows are the OR of the single-bit ones: 04755 gives 0x0001 | 0x00F0 | 0x0500 | 0x5000 =
  // 0x55F1, and 07777 fills the whole word.
  const Case cases[] = {
      {0, 0x0000},     {01, 0x4000},    {02, 0xA000},    {04, 0x1000},    {010, 0x0400},
      {020, 0x0A00},   {040, 0x0100},   {0100, 0x0040},  {0200, 0x00A0},  {0400, 0x0010},
      {01000, 0x0004}, {02000, 0x000A}, {04000, 0x0001}, {0644, 0x11B0},  {0755, 0x55F0},
      {0777, 0xFFF0},  {04755, 0x55F1}, {02755, 0x55FA}, {01777, 0xFFF4}, {07777, 0xFFFF},
  };
  const std::string f = path("p.dat");
  spit(f, "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(0, chmod(f.c_str(), c.mode));
    // Starts at -1, a value no row expects, so an output left unwritten would show.
    int protection = -1;
    ASSERT_EQ(0, CFI_ask_file_protection(f.c_str(), 0, &protection));
    EXPECT_EQ(c.protection, protection);
    // Back: from nothing, setting the word gives the mode again.
    ASSERT_EQ(0, chmod(f.c_str(), 0));
    // The file has no mode bits at this point, so whatever mode_of reports next came from the
    // protection word alone.
    ASSERT_EQ(0, CFI_modify_file_protection(f.c_str(), 0, c.protection, 0));
    EXPECT_EQ(c.mode, mode_of(f));
    char expected[8];
    snprintf(expected, sizeof expected, "%o", c.mode);
    // stat prints the mode in octal without leading zeros, which is what "%o" produces, so the two
    // can be compared as text.
    EXPECT_EQ(expected, run_ok("/usr/bin/stat -c %a " + shell_quoted(f)));
  }
}

// Write or delete alone stands for the write mode bit, in either direction.
TEST_F(Attributes, WriteAndDeleteStandForEachOther) {
  struct Case {
    int set;
    unsigned mode;
  };
  // Each write pair is split into its two halves, and both halves must lead to the same mode bit.
  // The rows cover user, group, others and the 02000 bit.
  const Case cases[] = {{0x0020, 0200}, {0x0080, 0200}, {0x0200, 020},   {0x0800, 020},
                        {0x2000, 02},   {0x8000, 02},   {0x0002, 02000}, {0x0008, 02000}};
  const std::string f = path("w.dat");
  spit(f, "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    ASSERT_EQ(0, chmod(f.c_str(), 0));
    ASSERT_EQ(0, CFI_modify_file_protection(f.c_str(), 0, c.set, 0));
    EXPECT_EQ(c.mode, mode_of(f));
    // Starting from a full mode shows that clearing one half removes the write bit and nothing
    // else: 0x0020 turns 07777 into 07577.
    ASSERT_EQ(0, chmod(f.c_str(), 07777));
    ASSERT_EQ(0, CFI_modify_file_protection(f.c_str(), 0, 0, c.set));
    EXPECT_EQ(07777u & ~c.mode, mode_of(f));
  }
}

TEST_F(Attributes, ModifyProtectionAddsAndRemoves) {
  const std::string f = path("m.dat");
  spit(f, "x");
  // 0444 gains the user's write bit from 0x00A0. Clearing 0xA000 changes nothing, as others had no
  // write bit, so the result is 0644.
  ASSERT_EQ(0, chmod(f.c_str(), 0444));
  EXPECT_EQ(0, CFI_modify_file_protection(f.c_str(), 0, 0x00A0, 0xA000));
  EXPECT_EQ(0644u, mode_of(f));
  // Here the set word changes nothing because 0200 is already on, and the clear word takes 02
  // away, giving 0664.
  ASSERT_EQ(0, chmod(f.c_str(), 0666));
  EXPECT_EQ(0, CFI_modify_file_protection(f.c_str(), 0, 0x00A0, 0xA000));
  EXPECT_EQ(0664u, mode_of(f));
  // The file must exist, since its current mode is read before the new one is worked out.
  EXPECT_EQ(CFI_err_file_not_found, CFI_modify_file_protection(path("none").c_str(), 0, 1, 0));
}

TEST_F(Attributes, HeaderOfFileAndDirectory) {
  const std::string f = path("a.prt");
  spit(f, std::string(1234, 'z'));
  ASSERT_EQ(0, chmod(f.c_str(), 0644));
  ASSERT_EQ(0, mkdir(path("sub").c_str(), 0750));

  CFI_header_s h{};
  // The type's extension is added to a name that lacks it.
  ASSERT_EQ(0, CFI_get_file_header(path("a").c_str(), 2, 0x1B, &h));
  EXPECT_STREQ("a.prt", h.h_nam);
  EXPECT_EQ(2, h.h_fmt);
  // This value is supplied by CFI__read_attributes; the mask argument is not passed to that
  // function, so the equal number in the call above is not its source.
  EXPECT_EQ(0x1B, h.h_flg);
  EXPECT_EQ(512, h.h_rec);
  // The length is in bytes, not in units of the 512 reported as h_rec.
  EXPECT_EQ(1234u, h.h_len);
  EXPECT_EQ(0, h.h_sts);
  EXPECT_EQ(0, h.h_mch);
  EXPECT_EQ(0u, h.h_own.length);
  EXPECT_EQ(3u, h.h_cls.length);
  EXPECT_STREQ("644", h.h_cls.text);
  CFI_free_file_header(&h);
  EXPECT_EQ(nullptr, h.h_nam);
  CFI_free_file_header(&h); /* a second free is harmless */

  // h can be reused because its name was freed above; the call overwrites the pointer without
  // releasing it.
  ASSERT_EQ(0, CFI_get_file_header(path("sub").c_str(), 0, 0x1B, &h));
  EXPECT_EQ(CFI_FILE_TYPE_DIRECTORY, h.h_fmt);
  EXPECT_STREQ("sub", h.h_nam);
  EXPECT_STREQ("750", h.h_cls.text);
  CFI_free_file_header(&h);

  CFI_header_s missing{};
  EXPECT_EQ(CFI_err_file_not_found, CFI_get_file_header(path("nothing").c_str(), 0, 1, &missing));
  // A failed call returns before the header is copied out, so the zeroed struct keeps its null
  // name.
  EXPECT_EQ(nullptr, missing.h_nam);
  EXPECT_EQ(CFI_err_bad_parameter, CFI_get_file_header(nullptr, 0, 1, &missing));
  EXPECT_EQ(CFI_err_bad_parameter, CFI_get_file_header(f.c_str(), 0, 1, nullptr));
}

TEST_F(Attributes, NullArgumentsAreAssertionsUnderChecking) {
  MACH__checking_level = 1;
  CFI_header_s h{};
  const std::string f = path("n.dat");
  spit(f, "x");
  struct Case {
    const char* name;
    CFI_header_s* header;
    int mask;
    const char* text;
  };
  // Each row breaks exactly one argument, so the text found in the message identifies the
  // assertion that fired.
  for (const Case& c :
       {Case{nullptr, &h, 1, "filename != NULL"}, Case{f.c_str(), nullptr, 1, "header != NULL"},
        Case{f.c_str(), &h, 0, "mask > 0"}}) {
    SCOPED_TRACE(c.text);
    // raised() runs the call and captures the error it raises, so the test can go on to the next
    // row.
    const testkit::Raised r =
        testkit::raised([&] { CFI_get_file_header(c.name, 0, c.mask, c.header); });
    EXPECT_NE(0, r.code);
    EXPECT_NE(std::string::npos, r.message.find(c.text)) << r.message;
    const testkit::Raised s =
        testkit::raised([&] { CFI_set_file_header(c.name, 0, c.mask, c.header); });
    EXPECT_NE(std::string::npos, s.message.find(c.text)) << s.message;
  }
  // Without checking, nulls are refused and nothing is raised.
  MACH__checking_level = 0;
  EXPECT_EQ(CFI_err_bad_parameter, CFI_get_file_header(nullptr, 0, 1, &h));
  EXPECT_EQ(CFI_err_bad_parameter, CFI_set_file_header(f.c_str(), 0, 2, nullptr));
}

TEST_F(Attributes, HeaderDatesAgainstStat) {
  require_tool("/usr/bin/stat", "coreutils");
  const std::string f = path("d.dat");
  spit(f, "x");
  // The first entry has no effect when dates are set; the other two differ, so swapping
  // modification and access time would be caught.
  const int64_t set[3] = {0, 1500000000, 1600000000};
  ASSERT_EQ(0, CFI_set_file_dates(f.c_str(), 0, set));
  EXPECT_EQ("1500000000 1600000000", run_ok("/usr/bin/stat -c '%Y %X' " + shell_quoted(f)));

  std::istringstream in(run_ok("/usr/bin/stat -c '%W %Y %X' " + shell_quoted(f)));
  long long birth, modified, accessed;
  in >> birth >> modified >> accessed;
  // stat prints 0 for %W when the birth time is not known. The modification time is then the
  // expected creation date.
  const long long created = birth > 0 ? birth : modified;

  int64_t dates[3] = {};
  ASSERT_EQ(0, CFI_ask_file_dates(f.c_str(), 0, dates));
  EXPECT_EQ(created, dates[0]);
  EXPECT_EQ(modified, dates[1]);
  EXPECT_EQ(accessed, dates[2]);

  CFI_header_s h{};
  ASSERT_EQ(0, CFI_get_file_header(f.c_str(), 0, 0x1B, &h));
  // The header carries the same three moments as packed local dates instead of seconds, so the
  // expected values go through packed() first.
  const CFI_date_t c = packed(created), m = packed(modified), a = packed(accessed);
  EXPECT_EQ(c.date, h.h_cdt.date);
  EXPECT_EQ(c.time, h.h_cdt.time);
  EXPECT_EQ(m.date, h.h_mdt.date);
  EXPECT_EQ(m.time, h.h_mdt.time);
  EXPECT_EQ(a.date, h.h_adt.date);
  EXPECT_EQ(a.time, h.h_adt.time);
  CFI_free_file_header(&h);

  EXPECT_EQ(CFI_err_file_not_found, CFI_set_file_dates(path("none").c_str(), 0, set));
}

TEST_F(Attributes, OwnerAndOwnerNameAgainstStat) {
  require_tool("/usr/bin/stat", "coreutils");
  const std::string f = path("o.dat");
  spit(f, "x");
  // Both slots start at -1 so that one left unwritten cannot pass for a real id.
  int owner[2] = {-1, -1};
  ASSERT_EQ(0, CFI_ask_owner(f.c_str(), 0, owner));
  // %g before %u mirrors the result order, group first and then user.
  EXPECT_EQ(run_ok("/usr/bin/stat -c '%g %u' " + shell_quoted(f)),
            std::to_string(owner[0]) + " " + std::to_string(owner[1]));
  char* name = CFI_ask_owner_name(f.c_str());
  ASSERT_NE(nullptr, name);
  EXPECT_EQ(run_ok("/usr/bin/stat -c %U " + shell_quoted(f)), name);
  // The name is a persistent copy owned by the caller, hence the SM_free.
  SM_free(name);

  EXPECT_EQ(CFI_err_invalid_request, CFI_modify_owner(f.c_str(), 0, owner));
  EXPECT_EQ(CFI_err_file_not_found, CFI_ask_owner(path("none").c_str(), 0, owner));

  // The failure is logged only when checking is on. Without this line the call would still return
  // null, but the log would not hold the text looked for below.
  MACH__checking_level = 1;
  EXPECT_EQ(nullptr, CFI_ask_owner_name(path("none").c_str()));
  EXPECT_NE(std::string::npos, log_text().find("from stat: No such file or directory"))
      << log_text();
}

TEST_F(Attributes, OwnerNameOfUidWithoutAccount) {
  // Giving a file away needs root; as another user, our own files always have an account.
  if (geteuid() != 0) {
    char* name = CFI_ask_owner_name(dir_.c_str());
    EXPECT_NE(nullptr, name);
    SM_free(name);
    return;
  }
  require_tool("/usr/bin/getent", "libc-bin");
  const std::string f = path("orphan.dat");
  spit(f, "x");
  // getent exits with 0 while the id has an account, so the loop counts up from an arbitrary start
  // to the first id without one.
  uid_t uid = 54321;
  while (std::system(("/usr/bin/getent passwd " + std::to_string(uid) + " >/dev/null").c_str()) ==
         0)
    ++uid;
  // A group of -1 tells chown to leave the group alone; only the user changes.
  ASSERT_EQ(0, chown(f.c_str(), uid, static_cast<gid_t>(-1)));
  // An id without an account is not an error for getpwuid_r: it returns 0 and finds no entry,
  // which ends in the same null result.
  EXPECT_EQ(nullptr, CFI_ask_owner_name(f.c_str()));
}

TEST_F(Attributes, SetHeaderClassAndRefusals) {
  require_tool("/usr/bin/stat", "coreutils");
  const std::string f = path("c.dat");
  spit(f, "x");
  // Builds a header whose lengths state the full string sizes while at most 16 bytes of each text
  // are copied. An oversized string can therefore be announced without being stored whole.
  auto header = [](const char* cls, const char* own) {
    CFI_header_s h{};
    h.h_cls.length = static_cast<uint32_t>(strlen(cls));
    memcpy(h.h_cls.text, cls, std::min<size_t>(strlen(cls), 16));
    h.h_own.length = static_cast<uint32_t>(strlen(own));
    memcpy(h.h_own.text, own, std::min<size_t>(strlen(own), 16));
    return h;
  };
  struct Case {
    int mask;
    const char* cls;
    const char* own;
    int expected;
    // Rows run in order on one file, so a refused row expects the mode left by the last row that
    // succeeded. Inserting or moving a row means checking the ones after it.
    const char* mode_after; /* stat -c %a */
  };
  // The 17 zeros fail on length before any digit is read, and a 16-character owner is just too
  // long. Mask 0x80 is refused before the class is applied, so "600" has no effect there. Owner
  // with class returns 0 because the class result replaces the owner refusal. Mask 0x10 selects
  // nothing the function acts on, so it returns 0 and keeps 640.
  const Case cases[] = {
      {0x02, "600", "", 0, "600"},
      {0x02, "4751", "", 0, "4751"},
      {0x02, "0644", "", 0, "644"},
      {0x02, "7777", "", 0, "7777"},
      // Not an octal number up to 07777: nothing changes.
      {0x02, "", "", CFI_err_bad_parameter, "7777"},
      {0x02, "8", "", CFI_err_bad_parameter, "7777"},
      {0x02, "64a", "", CFI_err_bad_parameter, "7777"},
      {0x02, "17777", "", CFI_err_bad_parameter, "7777"},
      {0x02, "-1", "", CFI_err_bad_parameter, "7777"},
      {0x02, "00000000000000000", "", CFI_err_parameter_too_big, "7777"},
      {0x80 | 0x02, "600", "", CFI_err_invalid_request, "7777"},
      {0x01, "600", "root", CFI_err_invalid_request, "7777"},
      {0x01, "600", "0123456789abcdef", CFI_err_parameter_too_big, "7777"},
      {0x01 | 0x02, "640", "root", 0, "640"},
      {0x10, "600", "", 0, "640"},
  };
  // A known starting mode, so the first row shows a real change to 600.
  ASSERT_EQ(0, chmod(f.c_str(), 07777));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cls) + " mask " + std::to_string(c.mask));
    CFI_header_s h = header(c.cls, c.own);
    if (strlen(c.cls) > 16) h.h_cls.length = static_cast<uint32_t>(strlen(c.cls));
    EXPECT_EQ(c.expected, CFI_set_file_header(f.c_str(), 0, c.mask, &h));
    EXPECT_EQ(c.mode_after, run_ok("/usr/bin/stat -c %a " + shell_quoted(f)));
  }
  CFI_header_s h = header("600", "");
  // Setting the class does no stat first; the missing file is reported through the failed chmod.
  EXPECT_EQ(CFI_err_file_not_found, CFI_set_file_header(path("none").c_str(), 0, 2, &h));
}

// The kind of file system against coreutils' name of it.
TEST_F(Attributes, FileSystemKindsAgainstStat) {
  require_tool("/usr/bin/stat", "coreutils");
  struct Name {
    const char* stat_name;
    CFI_file_system_type_t kind;
  };
  // stat's own name for the file system is the key. Running on one that is not listed fails the
  // lookup below, and a row has to be added here.
  const Name names[] = {{"nfs", CFI_file_system_nfs},        {"ntfs", CFI_file_system_ntfs},
                        {"msdos", CFI_file_system_fat},      {"isofs", CFI_file_system_cd},
                        {"ext2/ext3", CFI_file_system_unix}, {"xfs", CFI_file_system_unix},
                        {"btrfs", CFI_file_system_unix},     {"tmpfs", CFI_file_system_unix},
                        {"overlayfs", CFI_file_system_unix}, {"f2fs", CFI_file_system_unix},
                        {"zfs", CFI_file_system_unix},       {"ramfs", CFI_file_system_unix},
                        {"minix", CFI_file_system_minix},    {"proc", CFI_file_system_unknown}};
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  for (const std::string& p :
       {std::string(cwd), dir_, std::string("/dev/shm"), std::string("/proc")}) {
    SCOPED_TRACE(p);
    const std::string stat_name = run_ok("/usr/bin/stat -f -c %T " + shell_quoted(p));
    const Name* row = nullptr;
    for (const Name& n : names)
      if (stat_name == n.stat_name) row = &n;
    ASSERT_NE(nullptr, row) << "file system " << stat_name << " is not in the test's table";
    // Starts as usb, a kind that no magic number maps to, so an output left unwritten cannot
    // match.
    CFI_file_system_type_t kind = CFI_file_system_usb;
    EXPECT_EQ(0, CFI_ask_file_system_type(p.c_str(), &kind));
    EXPECT_EQ(row->kind, kind);
  }
  // The /proc step of the loop left this line: its magic number is not in the library's table, so
  // the number is logged and the kind stays unknown.
  EXPECT_NE(std::string::npos, log_text().find("Unknown filing system type 0x9fa0\n"))
      << log_text();

  // A path that does not exist yet is answered by its nearest existing ancestor; a relative
  // one against the current directory.
  CFI_file_system_type_t here = CFI_file_system_usb, below = CFI_file_system_usb;
  CFI_ask_file_system_type(dir_.c_str(), &here);
  EXPECT_EQ(0, CFI_ask_file_system_type(path("no/such/dir/x.prt").c_str(), &below));
  EXPECT_EQ(here, below);
  // The two start with different values, so they can only be equal if the calls wrote them.
  CFI_file_system_type_t rel = CFI_file_system_usb, abs = CFI_file_system_unknown;
  CFI_ask_file_system_type(cwd, &abs);
  // Neither component is expected to exist, so the search climbs from the joined path back to the
  // current directory.
  EXPECT_EQ(0, CFI_ask_file_system_type("not-there/x", &rel));
  EXPECT_EQ(abs, rel);
}

TEST_F(Attributes, FileSystemKindTexts) {
  const char* const expected[] = {"unknown", "nfs",  "ntfs",  "fat", "fat32",
                                  "cd",      "unix", "minix", "usb"};
  for (int k = 0; k <= 8; ++k) {
    const char* text = nullptr;
    EXPECT_EQ(0, CFI_ask_file_system_type_string(k, &text));
    EXPECT_STREQ(expected[k], text);
  }
  // -1 and 9 lie just outside the valid range of 0 to 8, and the call still returns 0 with a
  // placeholder text.
  for (int k : {-1, 9, 1000}) {
    const char* text = nullptr;
    EXPECT_EQ(0, CFI_ask_file_system_type_string(k, &text));
    EXPECT_STREQ("???", text);
  }
}

TEST_F(Attributes, SystemGivesExitStatusOrSignal) {
  struct Case {
    const char* command;
    int result;
  };
  // $$ is the shell's own process id, so that command kills the shell itself and yields 128 + 9.
  // The 127 is what the shell exits with when it cannot find a program, so the call as a whole
  // still returns 0.
  for (const Case& c : {Case{"exit 3", 3}, Case{"true", 0}, Case{"kill -KILL $$", 128 + 9},
                        Case{"/nonexistent/program 2>/dev/null", 127}}) {
    SCOPED_TRACE(c.command);
    int result = -1;
    EXPECT_EQ(0, CFI_system(c.command, &result));
    EXPECT_EQ(c.result, result);
  }
  // A file created by the command proves that it really ran, which an exit status alone would not.
  const std::string marker = path("ran");
  int result = -1;
  EXPECT_EQ(0, CFI_system(("touch " + shell_quoted(marker)).c_str(), &result));
  EXPECT_TRUE(exists(marker));
}

}  // namespace
