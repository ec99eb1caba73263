/*
 * Checks the by-reference entry points against the C functions they wrap, the stat tool and the
 * state they leave behind. Arguments are built with counted, results are read back with text_of,
 * and a status starts at kUntouched wherever a missing write has to show. Several tests drive
 * tables of lambdas so that entry points with different signatures share one set of checks.
 * Expected channel numbers such as 0 rely on no other channel being open when a test starts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_channel_private.h"
#include "kelp/cfi/cfi_files_private.h"
#include "kelp/cfi/cfi_files_testutil.h"
#include "kelp/cfi/cfi_private.h"
#include "kelp/cfi/cfi_spawn_private.h"
#include "kelp/sm/sm.h"

namespace {

using namespace cfi_files;

// Cuts the text to the type's room. The zeroed value supplies the terminator, and the length comes
// from the std::string, so embedded zero bytes are kept.
template <class Counted>
Counted counted(const std::string& s) {
  Counted c{};
  const size_t n = std::min(s.size(), sizeof c.text - 1);
  memcpy(c.text, s.data(), n);
  c.length = static_cast<uint32_t>(n);
  return c;
}

// Checks the rules for a returned counted string: the length is below the room and a terminator
// stands right after the text. EXPECT does not stop the test, so the length is clamped again
// before it is used to read.
template <class Counted>
std::string text_of(const Counted& c) {
  EXPECT_LT(c.length, sizeof c.text);
  EXPECT_EQ('\0', c.text[std::min<size_t>(c.length, sizeof c.text - 1)]);
  return std::string(c.text, std::min<size_t>(c.length, sizeof c.text - 1));
}

// A string the C entry point handed out, freed; "(null)" for none.
std::string take(char* s) {
  if (s == nullptr) return "(null)";
  // Copied before the release, since the C string is gone after SM_free.
  std::string out = s;
  SM_free(s);
  return out;
}

// A value that none of the tests expects as a real result, so finding it afterwards proves that a
// call wrote nothing.
constexpr int kUntouched = 424242;

class ByRefTest : public cfi_files::FilesTest {};

// Pins both edges of the converted range. 1020121 becomes 1020000 - 1020121 = -121, and 1020188 is
// the last code in the table to be converted; 1020189 and the codes below 1020001 come through
// unchanged.
TEST(ByRefStatus, PublicCodesOfTheFileInterfaceBecomeNegative) {
  struct Case {
    int code, status;
  };
  const Case cases[] = {
      {0, 0},
      {1, 1},
      {1019999, 1019999},
      {1020001, -1},
      {1020121, -121},
      {1020188, -188},
      {1020189, 1020189},
      {1020198, 1020198},
      {1021001, 1021001},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, CFI__status_of_public(c.code)) << c.code;
}

TEST_F(ByRefTest, OpenGivesTheChannelOrANegativeStatus) {
  FSPEC missing = counted<FSPEC>(path("missing.bin"));
  int mode = CFI_MODE_READ, type = 0, status = kUntouched;
  fm1000(&missing, &mode, &type, &status);
  EXPECT_EQ(-1, status);

  spit(path("here.bin"), "data");
  FSPEC here = counted<FSPEC>(path("here.bin"));
  fm1000(&here, &mode, &type, &status);
  // The status is the channel here. The failed open before it gave its slot back and the lowest
  // free slot is taken, so this open gets 0 and not 1.
  EXPECT_EQ(0, status);
  int disposition = 0, closed = kUntouched;
  // The status of the open is passed on as the channel to close.
  fm1400(&status, &disposition, &closed);
  EXPECT_EQ(0, closed);
}

TEST_F(ByRefTest, ErrorTextsAsCountedLines) {
  struct Case {
    int code;
    const char* text;
  };
  // The first two rows show that a public code and its negative status give the same text; the
  // last shows that a code without a text gives an empty line.
  const Case cases[] = {
      {1020001, "File not found"},
      {-1, "File not found"},
      {1020037, "Invalid string length"},
      {5, ""},
  };
  for (const Case& c : cases) {
    C_LINE line{};
    // A stale length, so the row with the empty text fails unless fm1930 really resets it.
    line.length = 99;
    fm1930(&c.code, &line);
    EXPECT_EQ(c.text, text_of(line)) << c.code;
  }
}

// A given length beyond the type's room is refused before anything happens.
TEST_F(ByRefTest, OverlongGivenStringsGiveMinus37AndDoNothing) {
  FSPEC long_spec = counted<FSPEC>(path("made"));
  // Only the length lies; the text still names a usable path. An entry point that cut the name and
  // went on would therefore create "made", which is looked for after the calls.
  long_spec.length = CFI_FSPEC_MAX_LENGTH + 1;
  FNAME long_name = counted<FNAME>("x");
  long_name.length = CFI_FNAME_MAX_LENGTH + 1;
  FSPEC spec = counted<FSPEC>(path("a"));
  FNAME name = counted<FNAME>("a");
  FSPEC out{};
  FNAME out_name{};
  // The flag makes fm1060 read its pattern, without which the overlong pattern would go unnoticed.
  // The value 2 for which is a valid choice, so fm1555b can fail on the name alone.
  int type = 0, which = 2, flags = CFI_LIST_PATTERN, owner[2] = {0, 0}, protection = 0;
  int64_t value = 0;
  C_LINE long_line = counted<C_LINE>("UNX");
  long_line.length = CFI_LINE_MAX_LENGTH + 1;
  int machine = kUntouched, pid = static_cast<int>(getpid());
  // Creating opens would leave the file behind if the name were cut instead of refused.
  int create = CFI_MODE_CREATE, record_length = 0, mask = 0x2, result = kUntouched;
  // A channel holding one counted string, which neither a refused write nor a refused read
  // may move.
  const std::string held(
      "\x03\x00\x00\x00"
      "abc\x00",
      8);
  spit(path("held.bin"), held);
  FSPEC held_name = counted<FSPEC>(path("held.bin"));
  // One channel serves the refused write of fm1205 and the refused read of fm1105a, so its
  // position afterwards speaks for both.
  int update = CFI_MODE_UPDATE, chan = kUntouched;
  fm1000(&held_name, &update, &type, &chan);
  ASSERT_EQ(0, chan);

  // One row for each overlong argument. Where an entry point takes two strings, each gets its own
  // row with the other one valid, so that neither check can hide the absence of the other.
  const std::pair<const char*, std::function<void(int*)>> calls[] = {
      {"fm1510", [&](int* st) { fm1510(&long_spec, &type, st); }},
      {"fm1520", [&](int* st) { fm1520(&long_spec, &type, &spec, st); }},
      {"fm1520 new name", [&](int* st) { fm1520(&spec, &type, &long_spec, st); }},
      {"fm1530", [&](int* st) { fm1530(&long_spec, &type, st); }},
      {"fm1552", [&](int* st) { fm1552(&long_spec, &type, owner, st); }},
      {"fm1553", [&](int* st) { fm1553(&long_spec, &type, owner, st); }},
      {"fm1554", [&](int* st) { fm1554(&long_spec, &type, &protection, st); }},
      {"fm1555", [&](int* st) { fm1555(&long_spec, &type, &protection, &protection, st); }},
      {"fm1555b", [&](int* st) { fm1555b(&long_spec, &type, &which, &value, st); }},
      {"fm1610", [&](int* st) { fm1610(&which, &long_spec, st); }},
      {"fm1800", [&](int* st) { fm1800(&long_spec, &type, st); }},
      {"fm1801", [&](int* st) { fm1801(&long_spec, &type, st); }},
      {"fm1802", [&](int* st) { fm1802(&long_spec, &type, st); }},
      {"fm1820", [&](int* st) { fm1820(&long_spec, &type, &out, st); }},
      {"fm1821", [&](int* st) { fm1821(&long_spec, &type, &out, st); }},
      {"fm1830", [&](int* st) { fm1830(&long_spec, &type, &out, st); }},
      {"fm1831", [&](int* st) { fm1831(&long_spec, &type, &out, st); }},
      {"fm1840", [&](int* st) { fm1840(&long_name, &type, &out, st); }},
      {"fm1850", [&](int* st) { fm1850(&long_spec, &type, &out_name, st); }},
      {"fm1860 dir", [&](int* st) { fm1860(&long_spec, &type, &name, &out, st); }},
      {"fm1860 name", [&](int* st) { fm1860(&spec, &type, &long_name, &out, st); }},
      {"fm1861", [&](int* st) { fm1861(&long_spec, &type, &out, &out_name, st); }},
      {"fm1060 dir", [&](int* st) { fm1060(&long_spec, &flags, &spec, st); }},
      {"fm1060 pattern", [&](int* st) { fm1060(&spec, &flags, &long_spec, st); }},
      {"fm1000", [&](int* st) { fm1000(&long_spec, &create, &type, st); }},
      {"fm1010", [&](int* st) { fm1010(&long_spec, &create, &type, st); }},
      {"fm1020", [&](int* st) { fm1020(&long_spec, &create, &type, st); }},
      {"fm1030", [&](int* st) { fm1030(&long_spec, &create, &type, &record_length, st); }},
      {"fm1500", [&](int* st) { fm1500(&long_spec, &type, st); }},
      {"fm1555a", [&](int* st) { fm1555a(&long_spec, &type, &mask, st); }},
      {"fm1810", [&](int* st) { fm1810(&long_spec, &type, &result, st); }},
      {"fm2361", [&](int* st) { fm2361(&long_spec, st); }},
      {"fm1205", [&](int* st) { fm1205(&chan, &long_spec, st); }},
      {"fm1105a room", [&](int* st) { fm1105a(&chan, &long_spec, st); }},
      {"fm1874", [&](int* st) { fm1874(&long_line, &machine, st); }},
      {"fm2350", [&](int* st) { fm2350(&long_line, st); }},
      {"fm2351 room", [&](int* st) { fm2351(&pid, &long_line, st); }},
  };
  for (const auto& [name_of_call, call] : calls) {
    // Reset for every call, so a status left over from the row before cannot pass for this one's.
    int status = kUntouched;
    call(&status);
    EXPECT_EQ(-37, status) << name_of_call;
  }
  EXPECT_FALSE(exists(path("made")));
  // For fm1105a the length is the room offered on input, and a refused call must hand it back as
  // it was.
  EXPECT_EQ(CFI_FSPEC_MAX_LENGTH + 1u, long_spec.length);
  EXPECT_EQ(kUntouched, result);
  EXPECT_EQ(kUntouched, machine);
  // The same holds for the line whose room fm2351 was given.
  EXPECT_EQ(CFI_LINE_MAX_LENGTH + 1u, long_line.length);
  std::string status_dir;
  ASSERT_EQ(0, CFI__status_directory(&status_dir, -179));
  // The refused calls must not have left a status file named after this process.
  EXPECT_FALSE(exists(status_dir + "/spawn_" + std::to_string(pid) + ".tmp"));
  // Starts at -1 so that the expected 0 has to come from fm1310a.
  int position = -1, status = kUntouched;
  fm1310a(&chan, &position, &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ(0, position);
  // The channel still works: the string is read from the start, into the room given.
  FSPEC read_back{};
  // On input the length is the room: with 2, the stored "abc" comes back as "ab".
  read_back.length = 2;
  fm1105a(&chan, &read_back, &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ("ab", text_of(read_back));
  int disposition = 0;
  fm1400(&chan, &disposition, &status);
  EXPECT_EQ(0, status);
  // Compared after the close, when anything still buffered would have reached the file.
  EXPECT_EQ(held, slurp(path("held.bin")));

  // Without the pattern flag the pattern is not read at all.
  ASSERT_EQ(0, mkdir(path("listed").c_str(), 0755));
  FSPEC listed = counted<FSPEC>(path("listed"));
  int no_pattern = 0;
  status = kUntouched;
  // long_spec is still overlong here, so a status that is not negative proves that the pattern was
  // left unread.
  fm1060(&listed, &no_pattern, &long_spec, &status);
  EXPECT_GE(status, 0);
}

// Each debug number switches off only the entry point of its own number, which then leaves its
// status as it was.
TEST_F(ByRefTest, DebugNumbersTurnTheirEntryPointsOff) {
  spit(path("chan.bin"), std::string(100, 'c'));
  FSPEC name = counted<FSPEC>(path("chan.bin"));
  int mode = CFI_MODE_READ, type = 0, chan = -1;
  fm1000(&name, &mode, &type, &chan);
  ASSERT_EQ(0, chan);

  // Each of these numbers is set in turn and every call below is made under it, giving 25
  // combinations of which 5 must leave the status alone.
  const int numbers[] = {1320, 1420, 1430, 1441, 1920};
  // The first member is the number that switches the call off; the loop compares it with the
  // number in force.
  const std::pair<int, std::function<void(int*)>> calls[] = {
      {1320, [&](int* st) { fm1320(&chan, st); }},
      {1420, [&](int* st) { fm1420(&chan, st); }},
      {1430,
       [&](int* st) {
         const int records = 2;
         fm1430(&chan, &records, st);
       }},
      {1441,
       [&](int* st) {
         const int code = 8, value = 80;
         fm1441(&chan, &code, &value, st);
       }},
      {1920,
       [&](int* st) {
         const int code = 14;
         int value = 0;
         fm1920(&code, &value, st);
       }},
  };
  // Held constant, so that differences between the rounds come from the debug number alone.
  const int second = 0;
  for (int number : numbers) {
    fm1940(&number, &second);
    for (const auto& [own, call] : calls) {
      // A fresh sentinel for each call. Under a foreign number the test asks only that something
      // was written, not which status it was.
      int status = kUntouched;
      call(&status);
      if (own == number)
        EXPECT_EQ(kUntouched, status) << own << " under " << number;
      else
        EXPECT_NE(kUntouched, status) << own << " under " << number;
    }
  }
  // The switched-off fm1441 left the line length alone; under another number it sets it.
  FM_file_control_s* cb = CFI__find_channel(chan);
  // Stops the test here, because the next line reads through the pointer.
  ASSERT_NE(nullptr, cb);
  EXPECT_EQ(80, cb->text_record_length);
}

// The third column is the value seen as a signed 16-bit number: 0x18000 loses its top bit and
// leaves 0x8000, which is -32768, while -1 stays -1.
TEST_F(ByRefTest, DebugValuesAreSetDirectly) {
  struct Case {
    int number, value, second;
  };
  const Case cases[] = {{1320, 7, 7}, {0, 0x12345, 0x2345}, {2999, 0x18000, -32768}, {5, -1, -1}};
  for (const Case& c : cases) {
    fm1940(&c.number, &c.value);
    EXPECT_EQ(c.number, CFI__start_state().debug_number);
    EXPECT_EQ(c.second, CFI__start_state().second_debug_value) << c.value;
  }
}

TEST_F(ByRefTest, FileDatesAgainstStat) {
  require_tool("/usr/bin/stat", "coreutils");
  const std::string file = path("dated");
  spit(file, "d");
  // utimes takes the access time first and the modification time second. The two differ, so
  // swapped dates would show.
  const struct timeval times[2] = {{1600000000, 0}, {1500000000, 0}};
  ASSERT_EQ(0, utimes(file.c_str(), times));
  // Asks for birth, modification and access time in that order, which is also the order of which
  // from 1 to 3.
  const std::string stat_out = run_ok("/usr/bin/stat -c '%W %Y %X' " + shell_quoted(file));
  long long w = 0, y = 0, x = 0;
  ASSERT_EQ(3, sscanf(stat_out.c_str(), "%lld %lld %lld", &w, &y, &x)) << stat_out;
  // stat reports a birth time of 0 when the file system has none; the modification time is then
  // expected in its place.
  const long long want[] = {w > 0 ? w : y, y, x};
  // Confirms that the file system kept the times set above before they serve as a reference.
  ASSERT_EQ(1500000000, y);
  ASSERT_EQ(1600000000, x);

  FSPEC name = counted<FSPEC>(file);
  const int type = 0;
  for (int which = 1; which <= 3; ++which) {
    int64_t value = -1;
    int status = kUntouched;
    fm1555b(&name, &type, &which, &value, &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ(want[which - 1], value) << which;
  }
  // The values just outside 1 to 3 and a negative one. Besides the status, value has to keep its
  // -1, since a refused call may not write it.
  const int bad[] = {0, 4, -1};
  for (int which : bad) {
    int64_t value = -1;
    int status = kUntouched;
    fm1555b(&name, &type, &which, &value, &status);
    EXPECT_EQ(-121, status) << which;
    EXPECT_EQ(-1, value);
  }
  FSPEC missing = counted<FSPEC>(path("none"));
  // A valid which, so the -1 can only come from the missing file.
  int which = 2, status = kUntouched;
  int64_t value = -1;
  fm1555b(&missing, &type, &which, &value, &status);
  EXPECT_EQ(-1, status);
}

TEST_F(ByRefTest, OwnerProtectionAndDirectories) {
  require_tool("/usr/bin/stat", "coreutils");
  const std::string file = path("owned");
  spit(file, "o");
  chmod(file.c_str(), 0640);
  FSPEC name = counted<FSPEC>(file);
  const int type = 0;
  // Filled with -1 so that ids which were never written cannot match the output of stat.
  int owner[2] = {-1, -1}, status = kUntouched;
  fm1552(&name, &type, owner, &status);
  EXPECT_EQ(0, status);
  // Fixes the order of the pair: owner[0] is the group id and owner[1] the user id.
  EXPECT_EQ(run_ok("/usr/bin/stat -c '%g %u' " + shell_quoted(file)),
            std::to_string(owner[0]) + " " + std::to_string(owner[1]));
  fm1553(&name, &type, owner, &status);
  // Setting the owner is refused even though the pair is the one just read.
  EXPECT_EQ(-123, status);

  int protection = 0;
  fm1554(&name, &type, &protection, &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ(CFI__protection_of_mode(0640), static_cast<unsigned>(protection));
  // Protections have a form of their own, so the mode bits are converted first. Setting 0004 and
  // clearing 0040 turns 0640 into 0604, which shows that both masks are applied and the other bits
  // stay.
  const int set = static_cast<int>(CFI__protection_of_mode(0004));
  const int clear = static_cast<int>(CFI__protection_of_mode(0040));
  fm1555(&name, &type, &set, &clear, &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ("604", run_ok("/usr/bin/stat -c %a " + shell_quoted(file)));

  FSPEC dir = counted<FSPEC>(path("made"));
  fm1530(&dir, &type, &status);
  EXPECT_EQ(0, status);
  struct stat st {};
  ASSERT_EQ(0, stat(path("made").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The directory exists by now, and creating it again has to be reported as an error.
  fm1530(&dir, &type, &status);
  EXPECT_EQ(-4, status);

  const int slot = 2;
  fm1610(&slot, &dir, &status);
  EXPECT_EQ(0, status);
  FSPEC back{};
  fm1600(&slot, &back, &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ(path("made"), text_of(back));
  // back still holds the path from the call before, so the empty text below proves that a failed
  // fm1600 clears its output.
  const int bad_slot = 7;
  fm1600(&bad_slot, &back, &status);
  EXPECT_EQ(-121, status);
  EXPECT_EQ("", text_of(back));
}

TEST_F(ByRefTest, ListingsOpenAsChannels) {
  ASSERT_EQ(0, mkdir(path("top").c_str(), 0755));
  ASSERT_EQ(0, mkdir(path("top/sub").c_str(), 0755));
  spit(path("top/sub/inner.txt"), "i");
  spit(path("top/a.txt"), "a");
  spit(path("top/b.dat"), "b");
  FSPEC dir = counted<FSPEC>(path("top"));
  FSPEC pattern = counted<FSPEC>("*.txt");
  // The pattern applies to files only: b.dat is dropped, a.txt matches, and sub is listed although
  // it does not fit "*.txt".
  int flags = CFI_LIST_PATTERN | CFI_LIST_DIRECTORIES | CFI_LIST_NAMES_ONLY, chan = kUntouched;
  fm1060(&dir, &flags, &pattern, &chan);
  ASSERT_EQ(0, chan);

  std::set<std::string> names;
  CFI_header_s h{};
  CFI_header_s sub{};
  while (CFI_read_next_directory_entry(chan, nullptr, &h) == 0) {
    names.insert(h.h_nam);
    // h is filled again by the next read, so the name needed later gets its own persistent copy,
    // which is freed with sub at the end.
    if (strcmp(h.h_nam, "sub") == 0) sub.h_nam = SM_string_copy_persistent(h.h_nam);
  }
  CFI_free_file_header(&h);
  EXPECT_EQ((std::set<std::string>{"a.txt", "sub"}), names);

  // Without the entry there would be nothing to open below.
  ASSERT_NE(nullptr, sub.h_nam);
  int subchan = kUntouched;
  fm1061(chan, &sub, &subchan);
  // The parent listing is still open, so the new channel must be a different one.
  ASSERT_GE(subchan, 0);
  EXPECT_NE(chan, subchan);
  ASSERT_EQ(0, CFI_read_next_directory_entry(subchan, nullptr, &h));
  EXPECT_STREQ("inner.txt", h.h_nam);
  CFI_free_file_header(&h);
  CFI_free_file_header(&sub);

  int status = kUntouched;
  // No channel is open under this number, so the status is an error and not a channel.
  fm1061(chan + 5, &sub, &status);
  EXPECT_EQ(-14, status);
  FSPEC missing = counted<FSPEC>(path("none"));
  fm1060(&missing, &flags, &pattern, &status);
  EXPECT_LT(status, 0);
}

// The names come back as the C entry points give them, as terminated counted strings with the
// public code converted.
TEST_F(ByRefTest, NameOperationsMatchTheirCForms) {
  const std::string file = path("sub/part.prt");
  const int type = 2;
  // Pairs each entry point with its C function. Both get the same input, and the loop expects the
  // same text and the converted code, so the table needs no expected strings.
  struct Case {
    const char* entry;
    std::string given;
    std::function<void(const std::string&, std::string*, int*)> by_ref;
    std::function<int(const char*, char**)> c_form;
  };
  // Builds a by_ref function for the entry points that go from FSPEC to FSPEC. The inner lambda
  // captures by value because fm is a parameter of the outer one and is gone by the time the case
  // runs.
  auto fspec_to_fspec = [&](void (*fm)(const FSPEC*, const int*, FSPEC*, int*)) {
    return [=](const std::string& in, std::string* out, int* status) {
      FSPEC n = counted<FSPEC>(in);
      FSPEC o{};
      // A stale length that the entry point has to replace, even when the operation fails.
      o.length = 77;
      fm(&n, &type, &o, status);
      *out = text_of(o);
    };
  };
  const Case cases[] = {
      {"fm1820", "x/../part", fspec_to_fspec(fm1820),
       [&](const char* n, char** o) { return CFI_expand_filename(n, type, o); }},
      {"fm1821", "part", fspec_to_fspec(fm1821),
       [&](const char* n, char** o) { return CFI_resolve_link(n, type, o); }},
      {"fm1830", file.substr(0, file.size() - 4), fspec_to_fspec(fm1830),
       [&](const char* n, char** o) { return CFI_add_extension(n, type, o); }},
      {"fm1831", file, fspec_to_fspec(fm1831),
       [&](const char* n, char** o) { return CFI_remove_extension(n, type, o); }},
      {"fm1831 bad", "a*b", fspec_to_fspec(fm1831),
       [&](const char* n, char** o) { return CFI_remove_extension(n, type, o); }},
      {"fm1840", "global",
       [&](const std::string& in, std::string* out, int* status) {
         FNAME n = counted<FNAME>(in);
         FSPEC o{};
         fm1840(&n, &type, &o, status);
         *out = text_of(o);
       },
       [&](const char* n, char** o) { return CFI_form_global_filespec(n, type, o); }},
      {"fm1850", file,
       [&](const std::string& in, std::string* out, int* status) {
         FSPEC n = counted<FSPEC>(in);
         FNAME o{};
         fm1850(&n, &type, &o, status);
         *out = text_of(o);
       },
       [&](const char* n, char** o) { return CFI_get_simple_name(n, type, o); }},
      {"fm1860", "merged",
       [&](const std::string& in, std::string* out, int* status) {
         FSPEC d = counted<FSPEC>(dir_);
         FNAME n = counted<FNAME>(in);
         FSPEC o{};
         fm1860(&d, &type, &n, &o, status);
         *out = text_of(o);
       },
       [&](const char* n, char** o) { return CFI_merge_filespec(dir_.c_str(), n, type, o); }},
  };
  for (const Case& c : cases) {
    std::string got;
    int status = kUntouched;
    c.by_ref(c.given, &got, &status);
    char* want = nullptr;
    const int code = c.c_form(c.given.c_str(), &want);
    // The word "bad" in the entry marks a row that must fail; for the others the C function has to
    // succeed, so a row cannot pass by failing on both sides.
    EXPECT_EQ(strstr(c.entry, "bad") == nullptr, code == 0) << c.entry << " " << code;
    EXPECT_EQ(CFI__status_of_public(code), status) << c.entry;
    // On success take both yields the expected text and frees it. On failure the entry point must
    // return an empty string, and the next line frees whatever the C function left.
    EXPECT_EQ(code == 0 ? take(want) : "", got) << c.entry;
    if (code != 0) take(want);
  }

  struct Check {
    void (*fm)(const FSPEC*, const int*, int*);
    int (*c_form)(const char*, int);
    const char* given;
  };
  // Mixes plain and wildcard specifications, so the comparison covers more than one kind of
  // answer.
  const Check checks[] = {
      {fm1800, CFI_validate_file_specification, "/a/b.prt"},
      {fm1800, CFI_validate_file_specification, "/a/b*"},
      {fm1801, CFI_validate_directory_specification, "/a/b"},
      {fm1802, CFI_validate_wildcard_specification, "/a/b*"},
      {fm1802, CFI_validate_wildcard_specification, "/a*/b"},
  };
  for (const Check& c : checks) {
    FSPEC n = counted<FSPEC>(c.given);
    int status = kUntouched;
    c.fm(&n, &type, &status);
    EXPECT_EQ(CFI__status_of_public(c.c_form(c.given, type)), status) << c.given;
  }
  // The loop only shows that both forms agree; this pins one answer, that a wildcard is refused in
  // a file specification.
  FSPEC star = counted<FSPEC>("/a/b*");
  int status = kUntouched;
  fm1800(&star, &type, &status);
  EXPECT_LT(status, 0);
}

TEST_F(ByRefTest, SplitFallsBackToTheDirectory) {
  const int type = 2;
  // Given without an extension; the split for this type returns the name as "part.prt".
  FSPEC spec = counted<FSPEC>(dir_ + "/part");
  FSPEC dir{};
  FNAME name{};
  int status = kUntouched;
  fm1861(&spec, &type, &dir, &name, &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ(dir_, text_of(dir));
  EXPECT_EQ("part.prt", text_of(name));

  // A wildcard is refused in the name part, but the directory is still handed back.
  spec = counted<FSPEC>(dir_ + "/pa*t");
  char* d = nullptr;
  char* n = nullptr;
  // Establishes that the split itself refuses this name, without which the fallback in fm1861
  // would not be reached.
  EXPECT_NE(0, CFI_split_filespec(text_of(spec).c_str(), type, &d, &n));
  // Frees whatever the failed split may have stored; null is accepted.
  take(d);
  take(n);
  // Old text that has to be gone afterwards, since the fallback fills the directory alone.
  name = counted<FNAME>("stale");
  fm1861(&spec, &type, &dir, &name, &status);
  // The status comes from the directory call that followed the refused split, hence 0.
  EXPECT_EQ(0, status);
  EXPECT_EQ(dir_, text_of(dir));
  EXPECT_EQ("", text_of(name));
}

}  // namespace
