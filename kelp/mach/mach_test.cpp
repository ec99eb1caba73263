/*
 * Tests the MACH functions, which describe the machine, its memory, its type layout and its
 * addresses, against answers obtained by other means. Expected values come from system tools
 * started by run_checker, from /proc/meminfo, from tables written out here and from a vector file
 * that a Python script can regenerate. The module keeps its checking level, program name and
 * conversion pair in process-wide state, so tests call MACH_init_module before they plant or read
 * such values. A few tests also depend on what has already run in the same process. A missing
 * system tool makes a test fail instead of being skipped.
 */
#include "kelp/mach/mach.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelp/clock/clock.h"
#include "kelp/error/error.h"

namespace {

// Turns a plain number into a pointer, so address arithmetic can be tried on values such as 0 or
// 0x7FFC12345670 where no object need exist. The result is for computing with and must not be
// dereferenced.
const void* address(uintptr_t a) { return reinterpret_cast<const void*>(a); }

// ---- Running the Debian tools that check our answers ----

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  dirs += ":/usr/bin:/bin:/usr/sbin:/sbin";
  std::stringstream split(dirs);
  std::string dir;
  while (std::getline(split, dir, ':')) {
    // An unset PATH leaves the list starting with a colon, which yields an empty first entry;
    // without this skip the candidate would be "/name" in the root directory.
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Runs program with args in the C locale; fails the test naming the package when it is absent.
::testing::AssertionResult run_checker(const std::string& program, const std::string& args,
                                       const char* package, std::string* out) {
  // A name that starts with a slash is used as it stands and skips the search, which is why the
  // access test below is still needed for it.
  std::string path = program[0] == '/' ? program : find_program(program);
  if (path.empty() || access(path.c_str(), X_OK) != 0) {
    return ::testing::AssertionFailure()
           << "checker '" << program << "' not found: install the Debian package " << package;
  }
  // The C locale keeps labels such as "CPU family" untranslated, and dropping the error stream
  // leaves just the answer in the pipe. The string goes through a shell, which splits args into
  // separate arguments.
  std::string command = "LC_ALL=C " + path + " " + args + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return ::testing::AssertionFailure() << "cannot run " << command;
  // Output is gathered as raw bytes, and trailing line breaks come off only after a successful
  // end, so a one-line answer compares directly with a plain string. After a failed run out holds
  // whatever was printed before the end.
  out->clear();
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out->append(chunk, got);
  // This is a wait status and not the bare exit code: on Linux an exit code of 1 shows up here as
  // 256. A program killed by a signal also gives a nonzero value.
  int status = pclose(pipe);
  if (status != 0) {
    return ::testing::AssertionFailure() << command << " ended with status " << status;
  }
  while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
  return ::testing::AssertionSuccess();
}

// Returns the number after the key, as in "MemTotal:  16316412 kB" giving 16316412: strtoul skips
// the blanks and stops before the unit. A missing key records a failure without ending the test,
// and the caller goes on with 0.
unsigned long meminfo_kb(const char* key) {
  std::ifstream in("/proc/meminfo");
  std::string line;
  std::string wanted = std::string(key) + ":";
  while (std::getline(in, line)) {
    // The colon is part of the comparison, so a key cannot match a longer one that merely begins
    // with it, as "Active" would match "Active(anon)".
    if (line.compare(0, wanted.size(), wanted) == 0) {
      return std::strtoul(line.c_str() + wanted.size(), nullptr, 10);
    }
  }
  ADD_FAILURE() << key << " missing from /proc/meminfo";
  return 0;
}

// ---- Checking level ----

TEST(MachCheckingLevel, FromEnvironmentTable) {
  struct Case {
    const char* value;  // nullptr: the variable is unset
    int before;
    int after;
  };
  // Just the exact one-character texts 0, 1 and 2 set the level, and an unset variable sets it to
  // 0. Any other text here, including the empty one and those with blanks or a leading zero,
  // leaves the level as it was: " 1" with level 2 stays 2.
  const Case cases[] = {{nullptr, 2, 0}, {"0", 2, 0},  {"1", 0, 1},    {"2", 0, 2},  {"", 1, 1},
                        {"3", 1, 1},     {" 1", 2, 2}, {"1x", 0, 0},   {"1 ", 2, 2}, {"-1", 2, 2},
                        {"01", 1, 1},    {"2", 1, 2},  {nullptr, 1, 0}};
  // The first start in a process resets the level, so it has to happen before the loop plants its
  // own values.
  MACH_init_module();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? std::string("unset") : "\"" + std::string(c.value) + "\"");
    if (c.value == nullptr) {
      unsetenv("ZRII_CHECKING_LEVEL");
    } else {
      setenv("ZRII_CHECKING_LEVEL", c.value, 1);
    }
    // The planted level shows whether the call wrote anything: going from 2 to 0 proves a write,
    // while staying at 1 for "3" proves there was none.
    MACH__checking_level = c.before;
    MACH_set_checking_from_env("ZRII_CHECKING_LEVEL");
    EXPECT_EQ(MACH__checking_level, c.after);
  }
  // The environment belongs to the whole process, so the variable is removed again for tests that
  // run later.
  unsetenv("ZRII_CHECKING_LEVEL");
}

// Unlike the level, this switch ignores the text: both an empty value and "0" turn it on, and just
// removing the variable turns it off.
TEST(MachCheckingLevel, PerformanceSwitchNeedsOnlyPresence) {
  MACH_init_module();
  const char* name = "ZRII_MACH_TEST_PERFORMANCE";
  setenv(name, "", 1);
  MACH_set_checking_performance_from_env(name);
  EXPECT_EQ(MACH__checking_performance, 1);
  setenv(name, "0", 1);
  MACH_set_checking_performance_from_env(name);
  EXPECT_EQ(MACH__checking_performance, 1);
  unsetenv(name);
  MACH_set_checking_performance_from_env(name);
  EXPECT_EQ(MACH__checking_performance, 0);
}

// Needs a process in which MACH_init_module has not run yet. After an earlier start the values
// planted here would survive the first call, just as the level survives the second one, and the
// zero checks would fail.
TEST(MachCheckingLevel, FirstStartResetsAndLaterStartsKeep) {
  MACH__checking_level = 2;
  MACH__checking_performance = 1;
  MACH_init_module();
  EXPECT_EQ(MACH__checking_level, 0);
  EXPECT_EQ(MACH__checking_performance, 0);
  // The level is read from the environment after the first start; later starts by other
  // modules must not undo it.
  MACH__checking_level = 2;
  MACH_init_module();
  EXPECT_EQ(MACH__checking_level, 2);
}

// ---- Identification ----

TEST(MachIdentification, ProgramNameIsCutAt256) {
  // The placeholder is expected only while no name has been set in this process, so this check
  // must come before the first MACH_set_program_name.
  EXPECT_STREQ(MACH_ask_program_name(), "*** Program name not known ***");
  MACH_set_program_name("zriop_host");
  EXPECT_STREQ(MACH_ask_program_name(), "zriop_host");
  std::string long_name;
  // The repeating alphabet makes a shifted or shortened copy visible. Of the 300 characters, 256
  // are kept, the last being index 255, which is 'v' because 255 % 26 is 21.
  for (int i = 0; i < 300; ++i) long_name += static_cast<char>('a' + i % 26);
  MACH_set_program_name(long_name.c_str());
  EXPECT_EQ(std::string(MACH_ask_program_name()), long_name.substr(0, 256));
  // A null name is ignored, and the cut name from the previous call stays in place.
  MACH_set_program_name(nullptr);
  EXPECT_EQ(std::string(MACH_ask_program_name()), long_name.substr(0, 256));
}

TEST(MachIdentification, ConstantNamesAndCachedAnswers) {
  MACH_init_module();
  EXPECT_STREQ(MACH_ask_machine_name(), "Intel x86/Windows NT");
  EXPECT_STREQ(MACH_ask_os_symbol(), "ix86wnt");
  // Each answer is filled once and then handed out unchanged.
  EXPECT_EQ(MACH_ask_nodename(), MACH_ask_nodename());
  // On C strings EXPECT_EQ compares the pointers and not the text, so a second call must hand back
  // the same buffer and not merely an equal string.
  EXPECT_EQ(MACH_ask_machine(), MACH_ask_machine());
  EXPECT_EQ(MACH_ask_os_name(), MACH_ask_os_name());
  EXPECT_EQ(MACH_ask_os_version(), MACH_ask_os_version());
  EXPECT_EQ(MACH_ask_username(), MACH_ask_username());
}

TEST(MachIdentification, UserNameMatchesId) {
  std::string expected;
  ASSERT_TRUE(run_checker("id", "-un", "coreutils", &expected));
  EXPECT_EQ(std::string(MACH_ask_username()), expected);
}

TEST(MachIdentification, NodeNameIsLowerCaseHostname) {
  std::string expected;
  ASSERT_TRUE(run_checker("hostname", "", "hostname", &expected));
  // Only the expected side is lowered, so an upper-case letter in the module's answer fails the
  // test. The cast to unsigned char is needed because tolower is undefined for negative char
  // values.
  for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(std::string(MACH_ask_nodename()), expected);
}

// The answer holds the family in decimal and a hexadecimal revision made of the model in the upper
// part and the stepping in the low byte. For family 6, model 158 and stepping 10 the revision
// digits are 9e0a: 0x9e is 158 and 0x0a is 10.
TEST(MachIdentification, ProcessorMatchesLscpu) {
  std::string report;
  ASSERT_TRUE(run_checker("lscpu", "", "util-linux", &report));
  // Returns the value of the first line with this label, or an empty string when the label is
  // missing or has nothing after it.
  auto field = [&report](const std::string& key) -> std::string {
    std::stringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
      line.erase(0, line.find_first_not_of(" \t"));  // a terminal gets an indented tree
      // Including the colon keeps "Model" from matching the "Model name" line, whose text would
      // make the later std::stoul throw.
      if (line.compare(0, key.size() + 1, key + ":") != 0) continue;
      size_t start = line.find_first_not_of(" \t", key.size() + 1);
      return start == std::string::npos ? std::string() : line.substr(start);
    }
    return std::string();
  };
  std::string family = field("CPU family");
  std::string model = field("Model");
  std::string stepping = field("Stepping");
  // These must be fatal checks, because std::stoul throws on an empty string.
  ASSERT_FALSE(family.empty()) << "lscpu names no CPU family:\n" << report;
  ASSERT_FALSE(model.empty()) << "lscpu names no model:\n" << report;
  unsigned long revision_high = std::stoul(model);
  char prefix[64];
  // The final 0 belongs to the fixed text, so what follows the prefix is read as the revision
  // digits alone.
  std::snprintf(prefix, sizeof prefix, "Intel x86 Level %lu Revision 0", std::stoul(family));
  std::string machine = MACH_ask_machine();
  // A mismatch has to stop the test here: substr throws when the answer is shorter than the
  // prefix.
  ASSERT_EQ(machine.compare(0, std::strlen(prefix), prefix), 0) << machine;
  unsigned long revision = std::stoul(machine.substr(std::strlen(prefix)), nullptr, 16);
  EXPECT_EQ(revision >> 8, revision_high) << machine;
  // Some virtual machines report no stepping; the family and model are still checked then.
  if (!stepping.empty() && std::isdigit(static_cast<unsigned char>(stepping[0]))) {
    EXPECT_EQ(revision & 0xff, std::stoul(stepping)) << machine;
  }
}

TEST(MachIdentification, OsNameAndVersionMatchUname) {
  std::string sysname, release, version;
  ASSERT_TRUE(run_checker("uname", "-s", "coreutils", &sysname));
  ASSERT_TRUE(run_checker("uname", "-r", "coreutils", &release));
  ASSERT_TRUE(run_checker("uname", "-v", "coreutils", &version));
  EXPECT_EQ(std::string(MACH_ask_os_name()), sysname);

  // Takes the first three runs of digits from the release and fills up with "0" when there are
  // fewer. "6.1.0-18-amd64" gives 6, 1 and 0, so the expected text starts "6.1  (Build 0"; the 18
  // is not reached.
  std::vector<std::string> numbers;
  for (size_t i = 0; i < release.size() && numbers.size() < 3;) {
    size_t end = i;
    while (end < release.size() && std::isdigit(static_cast<unsigned char>(release[end]))) ++end;
    if (end > i) numbers.push_back(release.substr(i, end - i));
    // Moves past the run just taken, or over one character that is not a digit, so the loop
    // advances on every pass.
    i = end > i ? end : i + 1;
  }
  while (numbers.size() < 3) numbers.push_back("0");
  // "%lu.%lu %s (Build %lu%s%s) %s": no product text, the kernel build text after ": ", no
  // suites, so the blanks around them stay.
  std::string expected = numbers[0] + "." + numbers[1] + "  (Build " + numbers[2] +
                         (version.empty() ? "" : ": " + version) + ") ";
  EXPECT_EQ(std::string(MACH_ask_os_version()), expected);
}

// The size counts the terminator: " Enterprise Terminal" has 20 characters and needs 21 bytes.
// When a suite does not fit, the text keeps those that did and its leading blank becomes a
// question mark, so size 20 gives "?Enterprise". If even the first does not fit, the question mark
// stands alone.
TEST(MachIdentification, SuiteTextFromMask) {
  struct Case {
    unsigned mask;
    size_t size;
    const char* text;
  };
  const Case cases[] = {
      {0x0000, 128, ""},
      {0x0012, 128, " Enterprise Terminal"},
      {0x0004 | 0x0400 | 0x0080 | 0x0002 | 0x0200 | 0x0001 | 0x0020 | 0x0010, 128,
       " Backoffice Web Datacenter Enterprise Home SBS SBSR Terminal"},
      {0x0008 | 0x0100 | 0x0800, 128, ""},   // bits with no suite
      {0x0012, 21, " Enterprise Terminal"},  // exactly fits with its terminator
      {0x0012, 20, "?Enterprise"},           // Terminal does not fit
      {0x0012, 16, "?Enterprise"},
      {0x0010, 5, "?"},             // nothing fits at all
      {0x0016, 12, "?Backoffice"},  // order of the list, not of the bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "mask 0x" << std::hex << c.mask << std::dec << " size " << c.size);
    char text[128];
    // Filling the buffer first makes a missing terminator show up as trailing x characters in the
    // comparison.
    std::memset(text, 'x', sizeof text);
    MACH__format_suite_text(c.mask, text, c.size);
    EXPECT_STREQ(text, c.text);
  }
}

// ---- Sizes ----

TEST(MachSizes, MatchGetconfAndMeminfo) {
  std::string processors, page;
  ASSERT_TRUE(run_checker("getconf", "_NPROCESSORS_ONLN", "libc-bin", &processors));
  ASSERT_TRUE(run_checker("getconf", "PAGESIZE", "libc-bin", &page));
  EXPECT_EQ(MACH_ask_number_of_processors(), std::stoi(processors));
  EXPECT_EQ(MACH_ask_page_size(), std::stoi(page));
  EXPECT_EQ(MACH_ask_allocation_size(), 65536);
  EXPECT_EQ(MACH_ask_physical_memory(), meminfo_kb("MemTotal"));
  // The start values differ from what a machine without swap must report, so an output the call
  // leaves untouched is noticed: there both numbers have to come back as 0, and the flag must be
  // cleared on any machine.
  unsigned long total = 1, free_kb = 1;
  bool flag = true;
  MACH_ask_swap_details(&total, &free_kb, &flag);
  EXPECT_EQ(total, meminfo_kb("SwapTotal"));
  // Free swap can change between two readings, so it is only held against the total and not
  // against a second reading.
  EXPECT_LE(free_kb, total);
  EXPECT_FALSE(flag);
}

TEST(MachSizes, BasicTypeTableFollowsTheCompiler) {
  MACH_init_module();
  struct Row {
    int type;
    int alignment;
    int size;
  };
  // The 32-bit table's pointer row reads 4/4; the rule behind it is "a pointer's own alignment
  // and size", re-derived here with the real pointer (8/8 on LP64). The date row is the real
  // date_s (2/8), and a tag stays a 32-bit handle (4/4).
  const Row rows[] = {
      {MACH_type_logical, alignof(bool), sizeof(bool)},
      {MACH_type_char, alignof(char), sizeof(char)},
      {MACH_type_short, alignof(short), sizeof(short)},
      {MACH_type_int, alignof(int), sizeof(int)},
      {MACH_type_pointer, alignof(void*), sizeof(void*)},
      {MACH_type_float, alignof(float), sizeof(float)},
      {MACH_type_double, alignof(double), sizeof(double)},
      {MACH_type_byte, alignof(unsigned char), sizeof(unsigned char)},
      {MACH_type_date, alignof(date_s), sizeof(date_s)},
      {MACH_type_tag, alignof(uint32_t), sizeof(uint32_t)},
      {10, 0, 0},
      {11, 0, 0},
  };
  // Gathers the strictest alignment among the rows, which the module must report as its maximum.
  // The literal 8 checked afterwards pins that value separately from the table.
  int largest = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    EXPECT_EQ(MACH__ask_type_alignment(r.type), r.alignment);
    EXPECT_EQ(MACH__ask_type_size(r.type), r.size);
    largest = std::max(largest, r.alignment);
  }
  EXPECT_EQ(MACH_ask_max_alignment(), largest);
  EXPECT_EQ(MACH_ask_max_alignment(), 8);
  EXPECT_EQ(MACH__ask_min_alignment(), 1);
  // date_s is a short and five bytes, padded to its own alignment.
  EXPECT_EQ(MACH__ask_type_alignment(MACH_type_date), 2);
  // Two bytes for the short plus five make 7, rounded up to 8 as the next multiple of the
  // alignment 2.
  EXPECT_EQ(MACH__ask_type_size(MACH_type_date), 8);
  EXPECT_EQ(MACH__ask_type_size(MACH_type_tag), 4);
  // Numbers below zero or past the end of the table answer 0 instead of reading outside it.
  for (int outside : {-1, MACH_type_max + 1, 19}) {
    EXPECT_EQ(MACH__ask_type_alignment(outside), 0);
    EXPECT_EQ(MACH__ask_type_size(outside), 0);
  }
}

// ---- Machine table ----

TEST(MachTable, RowsTagsAndLocalMachine) {
  MACH_init_module();
  struct Row {
    int byte_order, float_rep, double_rep, chars;
    const char* tag;
  };
  // These two rows cover most machines and differ in byte order and tag alone. Tags are padded
  // with blanks to four characters, and the comparison includes the blanks.
  const Row unx = {0, 0, 0, 0, "UNX "}, ult = {1, 0, 0, 0, "ULT "};
  // The position in this array is the machine number, so the order of the rows matters as much as
  // their content.
  const Row rows[MACH_machine_count] = {{0, 0, 0, 0, "    "},
                                        unx,
                                        {1, 1, 1, 0, "DEC "},
                                        unx,
                                        unx,
                                        unx,
                                        unx,
                                        ult,
                                        unx,
                                        {0, 2, 2, 0, "DG  "},
                                        {0, 2, 2, 1, "IBM "},
                                        unx,
                                        ult,
                                        ult,
                                        ult,
                                        ult,
                                        ult,
                                        unx,
                                        ult,
                                        ult};
  for (int i = 0; i < MACH_machine_count; ++i) {
    SCOPED_TRACE(i);
    const MACH_representation_s* r = MACH_ask_machine_representation(i);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->byte_order, rows[i].byte_order);
    EXPECT_EQ(r->float_representation, rows[i].float_rep);
    EXPECT_EQ(r->double_representation, rows[i].double_rep);
    EXPECT_EQ(r->character_set, rows[i].chars);
    EXPECT_STREQ(MACH__ask_machine_tag(i), rows[i].tag);
  }
  // Valid numbers run from 0 to 19, so 20 is the first one past the end.
  EXPECT_EQ(MACH_ask_machine_representation(20), nullptr);
  EXPECT_EQ(MACH_ask_machine_representation(-1), nullptr);
  EXPECT_EQ(MACH__ask_machine_tag(20), nullptr);
  EXPECT_EQ(MACH_ask_local_machine(), 15);
  // Compares pointers: the local representation is the table entry for machine 15 itself, not an
  // equal copy.
  EXPECT_EQ(MACH_ask_machine_representation(15), MACH_ask_local_representation());
  EXPECT_EQ(MACH_ask_local_byte_order(), MACH_little_endian);
}

TEST(MachTable, ConversionHoldsSourceAndTarget) {
  MACH_init_module();
  MACH_representation_s source{}, target{};
  // Before any conversion is set, both sides read back as the local representation.
  MACH_get_conversion(&source, &target);
  EXPECT_EQ(std::memcmp(&source, MACH_ask_local_representation(), sizeof source), 0);
  EXPECT_EQ(std::memcmp(&target, MACH_ask_local_representation(), sizeof target), 0);

  // Entries 15 and 7 are separate rows with equal fields, so the result depends on content and not
  // on the pointers. Entry 1 differs from 15 in byte order, which is enough to require a
  // conversion.
  EXPECT_FALSE(
      MACH_set_conversion(MACH_ask_machine_representation(15), MACH_ask_machine_representation(7)));
  EXPECT_TRUE(
      MACH_set_conversion(MACH_ask_machine_representation(15), MACH_ask_machine_representation(1)));
  MACH_get_conversion(&source, &target);
  EXPECT_EQ(std::memcmp(&source, MACH_ask_machine_representation(15), sizeof source), 0);
  EXPECT_EQ(std::memcmp(&target, MACH_ask_machine_representation(1), sizeof target), 0);
  // Each field alone makes a conversion necessary.
  for (int field = 0; field < 4; ++field) {
    // Works on a copy, so the shared table stays intact. Flipping the lowest bit guarantees a
    // different value, and stepping from byte_order by index relies on the four fields having one
    // type and lying next to each other without gaps.
    MACH_representation_s other = *MACH_ask_local_representation();
    (&other.byte_order)[field] ^= 1;
    EXPECT_TRUE(MACH_set_conversion(MACH_ask_local_representation(), &other)) << field;
  }
  EXPECT_THROW(MACH_set_conversion(nullptr, MACH_ask_local_representation()), Kez::Error::Severe);
}

// ---- Address utilities ----

TEST(MachAddress, HashWithOneBucketAndLowBits) {
  // With one bucket the result must be 0 for any address. The inner loop shows that the lowest
  // three bits do not affect the hash, so all addresses within one 8-byte unit share a value.
  for (uintptr_t a : {uintptr_t{0}, uintptr_t{8}, uintptr_t{0x12345678}, uintptr_t{0x7FFC12345670},
                      ~uintptr_t{0}}) {
    EXPECT_EQ(MACH_hash_address(address(a), 1), 0u);
    for (uintptr_t low = 1; low < 8; ++low) {
      EXPECT_EQ(MACH_hash_address_unbounded(address(a & ~uintptr_t{7})),
                MACH_hash_address_unbounded(address((a & ~uintptr_t{7}) | low)));
    }
  }
  // A bucket count of zero is reported as a severe error instead of reaching a division.
  EXPECT_THROW(MACH_hash_address(address(64), 0), Kez::Error::Severe);
}

// Gives the directory and not a file; callers append the file name. ZR_SOURCE_DIR has to be
// defined by the build as a string.
std::string vectors_path() { return std::string(ZR_SOURCE_DIR) + "/kelp/mach/testdata"; }

TEST(MachAddress, HashMatchesIndependentVectors) {
  std::ifstream in(vectors_path() + "/hash_vectors.txt");
  ASSERT_TRUE(in) << "missing " << vectors_path() << "/hash_vectors.txt";
  std::string line;
  int checked = 0, above_4g = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    unsigned long long a = 0, n = 0, unbounded = 0, bounded = 0;
    // Each line holds the address in hexadecimal, then the bucket count, the unbounded hash and
    // the bounded hash in decimal. A line with fewer than four readable fields ends the test.
    ASSERT_EQ(std::sscanf(line.c_str(), "%llx %llu %llu %llu", &a, &n, &unbounded, &bounded), 4)
        << line;
    EXPECT_EQ(MACH_hash_address_unbounded(address(a)), unbounded) << line;
    EXPECT_EQ(MACH_hash_address(address(a), static_cast<unsigned>(n)), bounded) << line;
    ++checked;
    if (a >= (1ull << 32)) ++above_4g;
  }
  // Without these two checks a file holding only comments, or only addresses below 4 GiB, would
  // pass unnoticed.
  EXPECT_GT(checked, 0);
  EXPECT_GT(above_4g, 0);
}

TEST(MachAddress, CommittedVectorsAreTheScriptsOutput) {
  std::string generated;
  ASSERT_TRUE(
      run_checker("/usr/bin/python3", vectors_path() + "/hash_vectors.py", "python3", &generated));
  std::ifstream in(vectors_path() + "/hash_vectors.txt");
  std::stringstream committed;
  committed << in.rdbuf();
  // run_checker has already removed the trailing line breaks from the script's output, so they
  // must come off here too before the two texts can be equal.
  std::string text = committed.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  EXPECT_EQ(generated, text) << "regenerate hash_vectors.txt with hash_vectors.py";
}

TEST(MachAddress, Alignment) {
  for (uintptr_t a = 0; a < 64; ++a) {
    EXPECT_EQ(MACH_test_alignment(address(a), 8), a % 8 == 0) << a;
    EXPECT_TRUE(MACH_test_alignment(address(a), 1)) << a;
  }
  EXPECT_TRUE(MACH_test_alignment(address(0x7FFC12345000), 4096));
  // The address ends in 008, so it is a multiple of 8 but leaves 8 when divided by 16.
  EXPECT_FALSE(MACH_test_alignment(address(0x7FFC12345008), 16));
}

// An address counts as out of scope when it lies 1 to 65535 bytes below the frame. The frame
// itself, the address exactly 65536 below and anything above it are not.
TEST(MachAddress, OutOfScopeWindowBelowFrame) {
  MACH_init_module();
  const uintptr_t f = 0x7FFC00100000;
  EXPECT_FALSE(MACH_is_out_of_scope(address(f), address(f)));
  EXPECT_TRUE(MACH_is_out_of_scope(address(f), address(f - 16)));
  EXPECT_TRUE(MACH_is_out_of_scope(address(f), address(f - 65535)));
  EXPECT_FALSE(MACH_is_out_of_scope(address(f), address(f - 65536)));
  EXPECT_FALSE(MACH_is_out_of_scope(address(f), address(f + 16)));
  // A frame near the bottom of the address space must not wrap around.
  EXPECT_FALSE(MACH_is_out_of_scope(address(16), address(~uintptr_t{0} - 16)));
}

// A local whose address is passed keeps this frame alive during the call: with the frame address
// alone, an optimised build turns the call into a jump and the callee's frame takes this one's place.
__attribute__((noinline)) bool frame_is_on_stack() {
  // Because the function is not inlined, this variable sits in a frame of its own, deeper than the
  // caller's. The cast only removes volatile to fit the parameter.
  volatile char local = 0;
  return MACH_is_address_on_stack(const_cast<char*>(&local));
}

TEST(MachAddress, StackTest) {
  CPUTHREAD_init_module();
  MACH_init_module();
  // Frames called after the start lie between the current frame and the reference.
  EXPECT_TRUE(frame_is_on_stack());
  // The heap object and the static variable below lie outside the thread's stack, so both must be
  // refused even though they are valid addresses.
  auto heap = std::make_unique<int>(0);
  EXPECT_FALSE(MACH_is_address_on_stack(heap.get()));
  static int global;
  EXPECT_FALSE(MACH_is_address_on_stack(&global));
  // The reference belongs to the main thread's stack.
  bool on_other_thread = true;
  std::thread([&on_other_thread] { on_other_thread = frame_is_on_stack(); }).join();
  EXPECT_FALSE(on_other_thread);
}

}  // namespace
