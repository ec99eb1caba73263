// Trace back: frames, routine names, callers, the module list, debug signatures and demangling,
// checked against binutils (addr2line, c++filt, readelf, objcopy) where they can tell.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <regex.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "testkit/kelp_test.h"

namespace {

namespace fs = std::filesystem;

// Output of a shell command; a missing tool fails the test naming the Debian package.
std::string run(const std::string& command, int* status = nullptr) {
  // Standard error is not captured unless the command itself redirects it, which is why
  // linked_fixture adds 2>&1. If no pipe can be opened, the result is empty and *status keeps the
  // caller's value.
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // The loop above reads to end of file first, so the child cannot be left blocked on a full pipe
  // while pclose waits for it. The result is a wait status, not an exit code: a command that exits
  // with 1 gives 256, and 0 means success.
  const int rc = pclose(pipe);
  if (status != nullptr) *status = rc;
  return out;
}

// "command -v" is resolved by the shell itself. Its own output is discarded, so the text is "yes"
// plus echo's newline when the tool exists and empty when it does not.
bool have_tool(const char* tool) {
  return run(std::string("command -v ") + tool + " >/dev/null 2>&1 && echo yes") == "yes\n";
}
// A macro and not a function, because ASSERT_TRUE returns from the function it stands in: here
// that must be the test body, so that the rest of the test is skipped.
#define REQUIRE_BINUTILS(tool) \
  ASSERT_TRUE(have_tool(tool)) << tool << " is missing: install the Debian package binutils"

// Newlines are dropped and empty lines inside the text are kept. A last line without a newline
// still counts, and empty text gives no lines at all.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A file that cannot be opened reads as an empty string, so a caller that needs the file must
// check for that itself.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

using testkit::stream_text;

// One parsed frame line: "[%2d] %08lX %-60s (%s)".
struct FrameLine {
  int number = 0;
  // As printed: a return address, or the program counter itself for the first frame of a saved
  // context.
  uintptr_t address = 0;
  std::string text;
  std::string module;
};

bool parse_frame(const std::string& line, FrameLine* f) {
  regex_t re;
  // %08lX pads to at least eight digits and prints more for larger addresses, hence {8,}. The text
  // group also takes in the padding of %-60s, which is stripped below.
  regcomp(&re, "^\\[ *([0-9]+)\\] ([0-9A-F]{8,}) (.*) \\(([^()]*)\\)$", REG_EXTENDED);
  // Slot 0 is the whole match, slots 1 to 4 are the groups.
  regmatch_t m[5];
  const bool ok = regexec(&re, line.c_str(), 5, m, 0) == 0;
  regfree(&re);
  if (!ok) return false;
  auto group = [&](int i) {
    return line.substr(size_t(m[i].rm_so), size_t(m[i].rm_eo - m[i].rm_so));
  };
  f->number = std::stoi(group(1));
  f->address = std::stoull(group(2), nullptr, 16);
  f->text = group(3);
  while (!f->text.empty() && f->text.back() == ' ') f->text.pop_back();
  f->module = group(4);
  return true;
}

// Lines that do not have the frame format are dropped, so the result may be empty even when text
// was written. The tests print the raw text in that case.
std::vector<FrameLine> frames_of(const std::string& text) {
  std::vector<FrameLine> frames;
  for (const std::string& line : lines_of(text)) {
    FrameLine f;
    if (parse_frame(line, &f)) frames.push_back(f);
  }
  return frames;
}

std::string self_path() {
  char path[PATH_MAX];
  // readlink does not terminate what it writes, so one byte is held back for the terminator. A
  // failure gives an empty path.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  path[n > 0 ? n : 0] = '\0';
  return path;
}

// Module 1 is the program, because the dynamic loader reports it first. The start is the lowest
// loaded segment rounded down to a page. It serves as the load offset for addr2line, which holds
// for a position-independent program whose first segment is linked at address 0.
uintptr_t self_start() {
  uintptr_t start = 0, end = 0;
  char name[ERROR_LIBRARY_NAME_SIZE];
  EXPECT_TRUE(ERROR_get_shared_library_range(1, &start, &end, name));
  return start;
}

/* ---- a known stack ---- */

FILE* trace_stream = nullptr;
int trace_lines[3];  // the lines of the calls below: innermost first

// noinline gives the routine a frame of its own, and the empty asm after the call keeps the call
// from becoming a tail call, which would remove that frame from the stack. The two routines below
// rely on the same arrangement.
__attribute__((noinline)) void trace_innermost() {
  // The + 1 ties this statement to the line directly below it: the call must stay there, in this
  // routine and in the two that follow, or the expected line numbers go wrong.
  trace_lines[0] = __LINE__ + 1;
  ERROR_trace_back(trace_stream);
  __asm__ volatile("" ::: "memory");
}
__attribute__((noinline)) void trace_middle() {
  trace_lines[1] = __LINE__ + 1;
  trace_innermost();
  __asm__ volatile("" ::: "memory");
}
__attribute__((noinline)) void trace_outer() {
  trace_lines[2] = __LINE__ + 1;
  trace_middle();
  __asm__ volatile("" ::: "memory");
}

// Calls three nested routines and checks each printed frame twice: against the names and lines
// recorded here, and against addr2line. ERROR_trace_back passes on its own return address, and
// select_frames starts at the frame that holds it, so trace_innermost is number 1.
TEST(TraceBack, NestedFramesInOrderAgreeWithAddr2line) {
  REQUIRE_BINUTILS("addr2line");
  trace_stream = std::tmpfile();
  trace_outer();
  const std::string text = stream_text(trace_stream);
  std::fclose(trace_stream);
  const std::vector<FrameLine> frames = frames_of(text);
  // Three nested routines plus the test body that called them; frames[3] is read below.
  ASSERT_GE(frames.size(), 4u) << text;
  // The machinery is not shown: the first frame is the routine that asked.
  const char* names[] = {"trace_innermost()", "trace_middle()", "trace_outer()"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    const FrameLine& f = frames[size_t(i)];
    EXPECT_EQ(i + 1, f.number);
    EXPECT_EQ("error_test", f.module);
    // The layout comes from frame_text: file, backslash, routine, line, displacement. The
    // displacement depends on the generated code, so the comparison stops at "+0x". That part is
    // present because a return address lies past the routine's first byte.
    const std::string expected_text =
        "error_trace_back_test\\(anonymous namespace)::" + std::string(names[i]) + " Line " +
        std::to_string(trace_lines[i]) + " +0x";
    EXPECT_EQ(0u, f.text.find(expected_text)) << f.text;
    // addr2line reads the same debug information independently; a return address is looked
    // up one byte back, inside the call.
    char offset[32];
    // addr2line wants an address relative to the module. With a start of 0x555555554000, the
    // return address 0x5555555551A6 becomes 11a5.
    std::snprintf(offset, sizeof offset, "%" PRIxPTR, f.address - 1 - self_start());
    const std::vector<std::string> answer =
        lines_of(run("addr2line -f -C -e '" + self_path() + "' " + offset));
    // With -f, addr2line prints two lines for an address: the function, then file and line.
    ASSERT_EQ(2u, answer.size());
    EXPECT_EQ("(anonymous namespace)::" + std::string(names[i]), answer[0]);
    EXPECT_NE(std::string::npos,
              answer[1].find("error_trace_back_test.cpp:" + std::to_string(trace_lines[i])))
        << answer[1];
  }
  // The test body is a member of a class that gtest names after the suite and the test, joined by
  // an underscore.
  EXPECT_NE(std::string::npos, frames[3].text.find("TraceBack_NestedFramesInOrderAgreeWith"));
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(int(i) + 1, frames[i].number);
}

TEST(TraceBack, NullStreamGoesToStandardErrorBeforeTheLogAndToTheLogAfter) {
  // An array and not a pointer to a literal, because mkdtemp writes the final name over the X's.
  char dir[] = "/tmp/error_trace_test_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  char cwd[PATH_MAX];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  // The log is given below by a relative name, so it lands in the temporary directory. The old
  // directory is restored before this one is removed.
  ASSERT_EQ(0, chdir(dir));
  ERROR_set_signals_enabled(false);
  ERROR_init_module_no_log_file();
  ::testing::internal::CaptureStderr();
  ERROR_trace_back(nullptr);
  const std::string before = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(frames_of(before).empty()) << before;

  ERROR_set_system_log("trace_log");
  ERROR_init_module();
  // Opening the log may already have written to it. Taking the size now lets the test look at just
  // the part that the trace back appends.
  const size_t log_size = read_file("trace_log").size();
  ::testing::internal::CaptureStderr();
  ERROR_trace_back(nullptr);
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
  const std::string log = read_file("trace_log").substr(log_size);
  const std::vector<FrameLine> frames = frames_of(log);
  ASSERT_FALSE(frames.empty()) << log;
  EXPECT_NE(std::string::npos, frames[0].text.find("NullStreamGoesToStandardError"));

  ERROR_set_log_file_status(ERROR_log_file_keep);
  ERROR_exit_module();
  ASSERT_EQ(0, chdir(cwd));
  fs::remove_all(dir);
}

// Shows that a saved context replaces the usual starting point of a trace back and is consumed by
// it.
TEST(TraceBack, SavedContextStartsAtItsProgramCounter) {
  // A context captured here: the walk shows this test's frame first, the frame with the
  // context's program counter.
  ucontext_t context;
  // getcontext records the address just after its own call. The walk holds the return address of
  // the later ERROR_trace_back call instead, so select_frames finds no equal entry and puts the
  // program counter in as the first frame itself.
  ASSERT_EQ(0, getcontext(&context));
  // ERROR_save_context keeps the pointer and makes no copy, so the record and the context must
  // both live until the trace back has run.
  ERROR_context_s record{0, reinterpret_cast<const struct ucontext_t*>(&context)};
  // The return value is the context saved before. Null here also shows that no earlier test left
  // one behind.
  EXPECT_EQ(nullptr, ERROR_save_context(&record));
  FILE* f = std::tmpfile();
  ERROR_trace_back(f);
  const std::vector<FrameLine> frames = frames_of(stream_text(f));
  std::fclose(f);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(uintptr_t(context.uc_mcontext.gregs[REG_RIP]), frames[0].address);
  EXPECT_NE(std::string::npos, frames[0].text.find("SavedContextStartsAtItsProgramCounter"));
  // Used up by that trace back.
  EXPECT_EQ(nullptr, ERROR_save_context(nullptr));
}

/* ---- routine names ---- */

TEST(TraceBack, RoutineNames) {
  char name[ERROR_ROUTINE_NAME_SIZE];
  // An extern "C" function has an undecorated symbol, so the expected name is the plain
  // identifier. The address is looked up as it is, without the step back by one that return
  // addresses need.
  const void* start = reinterpret_cast<const void*>(&ERROR_cxx_demangle);
  EXPECT_EQ(0, ERROR_routine_name(start, name));
  EXPECT_STREQ("ERROR_cxx_demangle", name);
  EXPECT_EQ(0, ERROR_special_routine_name(start, name));
  EXPECT_STREQ("ERROR_cxx_demangle", name);

  // Inside a routine, the detailed name adds the line and the displacement.
  const void* inside = static_cast<const char*>(start) + 5;
  EXPECT_EQ(0, ERROR_ask_detailed_routine_name(inside, name));
  char module[ERROR_SYMBOL_MODULE_SIZE], file[ERROR_SYMBOL_FILE_SIZE];
  char routine[ERROR_SYMBOL_ROUTINE_SIZE];
  int line = 0, displacement = 0;
  // The same address is asked for through the other interface. The line it reports goes into the
  // expected detailed name, so no line number of the source is fixed here.
  ERROR_wnt_get_symbol_info(inside, module, file, routine, &line, &displacement);
  EXPECT_STREQ("error_test", module);
  EXPECT_STREQ("error_trace_back", file);
  EXPECT_STREQ("ERROR_cxx_demangle", routine);
  EXPECT_GT(line, 0);
  EXPECT_EQ(5, displacement);
  EXPECT_EQ("ERROR_cxx_demangle Line " + std::to_string(line) + " +0x5", std::string(name));

  // An address with no symbol: the module's base name and the address.
  const void* header = reinterpret_cast<const void*>(self_start() + 16);
  EXPECT_EQ(0, ERROR_routine_name(header, name));
  char expected[64];
  std::snprintf(expected, sizeof expected, "error_test! %08lX",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(header)));
  EXPECT_STREQ(expected, name);
}

/* ---- callers ---- */

void* volatile seen_caller = nullptr;
// Being volatile, these stores must really happen after the calls.
void* volatile stack_first = nullptr;

// ERROR_address_of_caller asks ERROR_get_stack for two addresses: the first leads back into this
// routine, the second into the routine that called it. The second is the one returned.
__attribute__((noinline)) void* callee_asks() {
  void* caller = ERROR_address_of_caller();
  seen_caller = caller;  // used after the call: no tail call
  __asm__ volatile("" ::: "memory");
  return caller;
}
__attribute__((noinline)) void* caller_of_callee() {
  void* caller = callee_asks();
  __asm__ volatile("" ::: "memory");
  return caller;
}
// ERROR_get_stack leaves out the address that leads back into this routine, so addresses[0] is
// where this routine itself returns to. A count of 4 needs that many frames above it, which the
// test runner supplies.
__attribute__((noinline)) void stack_asker() {
  void* addresses[4] = {};
  int count = 0;
  EXPECT_TRUE(ERROR_get_stack(nullptr, 4, &count, addresses));
  EXPECT_EQ(4, count);
  stack_first = addresses[0];
  __asm__ volatile("" ::: "memory");
}
__attribute__((noinline)) void stack_asker_caller() {
  stack_asker();
  __asm__ volatile("" ::: "memory");
}

std::string routine_at(const void* return_address) {
  char routine[ERROR_SYMBOL_ROUTINE_SIZE];
  // One byte back puts the address inside the call, so a call that ends its routine is not
  // credited to the next one. The null outputs are allowed: copy_cut skips them, and the two
  // numbers are checked before they are written.
  ERROR_wnt_get_symbol_info(static_cast<const char*>(return_address) - 1, nullptr, nullptr, routine,
                            nullptr, nullptr);
  return routine;
}

TEST(TraceBack, CallersLandInTheRightRoutines) {
  const void* caller = caller_of_callee();
  ASSERT_NE(nullptr, caller);
  EXPECT_EQ("(anonymous namespace)::caller_of_callee()", routine_at(caller));
  // Asked by a routine X: the first address is X's own return address.
  stack_asker_caller();
  EXPECT_EQ("(anonymous namespace)::stack_asker_caller()", routine_at(stack_first));
  // Starts at -1 to show that the count is really written. A request for no addresses succeeds
  // before any stack is walked, so the null array does no harm.
  int count = -1;
  EXPECT_TRUE(ERROR_get_stack(nullptr, 0, &count, nullptr));
  EXPECT_EQ(0, count);
}

/* ---- modules ---- */

struct MapsLine {
  // Half open, as in the kernel's listing: end is the first address after the mapping.
  uintptr_t start, end;
  std::string path;
};

std::vector<MapsLine> read_maps() {
  std::vector<MapsLine> maps;
  for (const std::string& line : lines_of(read_file("/proc/self/maps"))) {
    MapsLine m{};
    char path[PATH_MAX] = "";
    unsigned long long s = 0, e = 0;
    // Fields marked with * are skipped and not counted, so an anonymous mapping gives 2 and a
    // named one 3; less than 2 means no address range. The width 4095 leaves room for the
    // terminator in path.
    if (std::sscanf(line.c_str(), "%llx-%llx %*s %*s %*s %*s %4095s", &s, &e, path) < 2) continue;
    m.start = uintptr_t(s);
    m.end = uintptr_t(e);
    m.path = path;
    maps.push_back(m);
  }
  return maps;
}

TEST(TraceBack, ModuleListAgreesWithProcMaps) {
  const std::vector<MapsLine> maps = read_maps();
  char name[ERROR_LIBRARY_NAME_SIZE];
  uintptr_t start = 0, end = 0;
  ASSERT_TRUE(ERROR_get_shared_library_range(1, &start, &end, name));
  EXPECT_EQ(self_path(), name);
  int n = 1, checked = 0;
  for (; ERROR_get_shared_library_range(n, &start, &end, name); ++n) {
    SCOPED_TRACE(name);
    EXPECT_LT(start, end);
    if (name[0] != '/') continue;  // the vDSO
    // The loader may know a library by a symbolic link while the kernel lists the resolved file,
    // so both sides are made canonical before they are compared.
    const std::string real = fs::canonical(name).string();
    bool starts_here = false;
    int mappings = 0;
    for (const MapsLine& m : maps) {
      // The list also holds entries such as [heap] that are not files. With an error code,
      // canonical returns an empty path for them instead of throwing.
      std::error_code ignored;
      if (m.path.empty() || fs::canonical(m.path, ignored) != real) continue;
      ++mappings;
      // The reported range must enclose each mapping of the file, and one mapping must begin
      // exactly at its start. The end may lie beyond the last mapping of the file, since
      // zero-filled data can follow it.
      EXPECT_GE(m.start, start);
      EXPECT_LE(m.end, end);
      starts_here = starts_here || m.start == start;
    }
    EXPECT_GT(mappings, 0);
    EXPECT_TRUE(starts_here);
    ++checked;
  }
  EXPECT_GE(checked, 2);  // the program and libc at least
  // The loop stopped at the first n that was refused, one past the last module. Numbers count from
  // 1, so 0 is refused as well.
  EXPECT_FALSE(ERROR_get_shared_library_range(n, &start, &end, name));
  EXPECT_FALSE(ERROR_get_shared_library_range(0, &start, &end, name));
  EXPECT_TRUE(ERROR_note_module_loaded(nullptr));
  EXPECT_TRUE(ERROR_shared_library_unloaded());
}

std::string signature_text(const unsigned long signature[5]) {
  // Five words of eight digits make 40 characters plus the terminator. Each word holds 32 bits
  // although unsigned long is wider here.
  char text[48];
  std::snprintf(text, sizeof text, "%08lx%08lx%08lx%08lx%08lx", signature[0], signature[1],
                signature[2], signature[3], signature[4]);
  return text;
}

TEST(TraceBack, BuildIdAgreesWithReadelf) {
  REQUIRE_BINUTILS("readelf");
  const std::string notes = run("readelf -n '" + self_path() + "'");
  const size_t at = notes.find("Build ID: ");
  ASSERT_NE(std::string::npos, at) << "the test program has no build id";
  // "Build ID: " is 10 characters long, and a 20-byte id prints as 40 digits. The signature packs
  // four bytes to a word, first byte highest, so the bytes 12 34 56 78 become 0x12345678 and print
  // in the order readelf uses.
  const std::string id = notes.substr(at + 10, 40);
  uint64_t base = 0;
  unsigned long size = 0, signature[5];
  // Filled beforehand, so that the empty string expected below proves the function cleared it.
  char debug_name[ERROR_DEBUG_NAME_SIZE] = "x";
  ERROR_GetPdbSignature(reinterpret_cast<const void*>(&ERROR_GetPdbSignature), &base, &size,
                        signature, debug_name);
  EXPECT_EQ(id, signature_text(signature));
  uintptr_t start = 0, end = 0;
  ASSERT_TRUE(ERROR_get_shared_library_range(1, &start, &end, nullptr));
  EXPECT_EQ(uint64_t(start), base);
  EXPECT_EQ(end - start, size);
  EXPECT_STREQ("", debug_name);  // no debug link

  // No module at all: everything zero.
  ERROR_GetPdbSignature(nullptr, &base, &size, signature, debug_name);
  EXPECT_EQ(0u, base);
  EXPECT_EQ("0000000000000000000000000000000000000000", signature_text(signature));
}

// A copy of the fixture library named file_name with a debug link to link_name, loaded.
void* linked_fixture(const fs::path& dir, const std::string& file_name,
                     const std::string& link_name) {
  const fs::path library = dir / file_name;
  fs::copy_file(ZR_TRACE_FIXTURE, library, fs::copy_options::overwrite_existing);
  // objcopy reads this file to compute the checksum it stores in the link, so it must exist first.
  // The temporary stream closes, and so flushes, at the end of the statement.
  std::ofstream(dir / link_name) << "debug data";
  int status = 0;
  run("cd '" + dir.string() + "' && objcopy --add-gnu-debuglink='" + link_name + "' '" + file_name +
          "' 2>&1",
      &status);
  EXPECT_EQ(0, status);
  // The path contains a slash, so the loader opens this very copy and does not search for it. The
  // caller owns the handle and must close it; it is null if loading failed.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(nullptr, handle) << dlerror();
  return handle;
}

TEST(TraceBack, DebugLinkNameOnlyWhenItDiffersFromTheModule) {
  REQUIRE_BINUTILS("objcopy");
  char dir[] = "/tmp/error_debuglink_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  // Names are compared by stem, the part before the last dot. "libcase" and "LIBCASE" are equal
  // without case, so the result stays empty; "libother" and "separate" differ, so the link's stem
  // is returned.
  const struct {
    const char* file;
    const char* link;
    const char* expected;
  } rows[] = {
      {"libfix.so", "libfix.debug", ""},  // same base name
      {"libcase.so", "LIBCASE.pdb", ""},  // compared without case
      {"libother.so", "separate.debug", "separate"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    void* handle = linked_fixture(dir, row.file, row.link);
    ASSERT_NE(nullptr, handle);
    void* function = dlsym(handle, "trace_fixture_answer");
    ASSERT_NE(nullptr, function);
    ERROR_note_module_loaded(handle);
    uint64_t base = 0;
    unsigned long size = 0, signature[5];
    char debug_name[ERROR_DEBUG_NAME_SIZE] = "x";
    ERROR_GetPdbSignature(function, &base, &size, signature, debug_name);
    EXPECT_STREQ(row.expected, debug_name);
    // The function must lie within base and base + size, which shows that the fixture's range was
    // returned and not the program's.
    EXPECT_LE(base, reinterpret_cast<uintptr_t>(function));
    EXPECT_GT(base + size, reinterpret_cast<uintptr_t>(function));
    // The library's own routine is named from its symbol table.
    char name[ERROR_ROUTINE_NAME_SIZE];
    ERROR_routine_name(function, name);
    EXPECT_STREQ("trace_fixture_answer", name);
    dlclose(handle);
    ERROR_shared_library_unloaded();
  }
  fs::remove_all(dir);
}

// Names found for an address are kept between lookups; a library unloaded and another loaded in
// its place (the loader tends to reuse the room) must be named afresh, whether or not the caller
// notes the change.
TEST(TraceBack, AnotherLibraryAtTheSameAddressIsNamedAfresh) {
  char dir[] = "/tmp/error_reload_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  // The three copies hold the same routine, so only the module name can reveal an answer kept from
  // the library before. The first two rows are not noted: there the cache must notice by itself
  // that the module list differs.
  const struct {
    const char* file;
    const char* module;
    bool noted;
  } rows[] = {
      {"libfirst.so", "libfirst", false},
      {"libsecond.so", "libsecond", false},
      {"libthird.so", "libthird", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    const fs::path library = fs::path(dir) / row.file;
    fs::copy_file(ZR_TRACE_FIXTURE, library, fs::copy_options::overwrite_existing);
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle) << dlerror();
    if (row.noted) ERROR_note_module_loaded(handle);
    const void* function = dlsym(handle, "trace_fixture_answer");
    ASSERT_NE(nullptr, function);
    // The first round looks the address up, and the second can be answered from the cache; both
    // must agree.
    for (int again = 0; again < 2; ++again) {
      char module[ERROR_SYMBOL_MODULE_SIZE], routine[ERROR_SYMBOL_ROUTINE_SIZE];
      int displacement = -1;
      ERROR_wnt_get_symbol_info(function, module, nullptr, routine, nullptr, &displacement);
      EXPECT_STREQ(row.module, module);
      EXPECT_STREQ("trace_fixture_answer", routine);
      EXPECT_EQ(0, displacement);
    }
    dlclose(handle);
    if (row.noted) ERROR_shared_library_unloaded();
  }
  fs::remove_all(dir);
}

// Follows the contract that read_exact relies on: the number of bytes delivered, short at the end
// of the data and 0 beyond it. A short count makes the reader give up.
long memory_read(void* source, uint64_t offset, void* buffer, size_t size) {
  const auto* bytes = static_cast<const std::string*>(source);
  if (offset >= bytes->size()) return 0;
  const size_t n = std::min<size_t>(size, bytes->size() - size_t(offset));
  std::memcpy(buffer, bytes->data() + offset, n);
  return long(n);
}

TEST(TraceBack, DebugLinkReaderIsBoundedByTheFile) {
  REQUIRE_BINUTILS("objcopy");
  char dir[] = "/tmp/error_debuglink_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  void* handle = linked_fixture(dir, "libread.so", "some.debug");
  // Only the bytes of the file are needed from here on, not the loaded library.
  if (handle != nullptr) dlclose(handle);
  std::string bytes = read_file(std::string(dir) + "/libread.so");
  // Eight bytes hold seven characters and the terminator, so "some.debug" comes out as "some.de".
  char name[8];
  ASSERT_TRUE(ERROR__elf_debuglink(memory_read, &bytes, bytes.size(), name, sizeof name));
  EXPECT_STREQ("some.de", name);  // cut to the buffer
  // A file cut anywhere gives no name and reads nothing past its end.
  for (size_t cut : {size_t(0), size_t(10), size_t(64), bytes.size() / 2, bytes.size() - 1}) {
    // Cuts at 0 and 10 fail on the 64-byte header. At 64 the header is whole, but the section
    // table it points to lies past the end. The last cut matters where the table ends the file:
    // one missing byte leaves room for one entry fewer than the header counts.
    std::string part = bytes.substr(0, cut);
    EXPECT_FALSE(ERROR__elf_debuglink(memory_read, &part, part.size(), name, sizeof name)) << cut;
  }
  // The fixture itself has no debug link; a text file is no ELF file.
  std::string plain = read_file(ZR_TRACE_FIXTURE);
  EXPECT_FALSE(ERROR__elf_debuglink(memory_read, &plain, plain.size(), name, sizeof name));
  // The text is longer than 64 bytes, so the header read succeeds and the refusal comes from the
  // check of the ELF magic.
  std::string text = "not an ELF file at all, but long enough to hold a header of 64 bytes....";
  EXPECT_FALSE(ERROR__elf_debuglink(memory_read, &text, text.size(), name, sizeof name));
  fs::remove_all(dir);
}

TEST(TraceBack, DebugLinkReaderOnFilesLaidOutByHand) {
  // The seeds of the reader's fuzz target, written byte by byte by
  // fuzz/make_elf_debuglink_seeds.py.
  const std::string dir = ZR_SOURCE_DIR "/fuzz/corpus/elf_debuglink/";
  const struct {
    const char* file;
    const char* name;  // null: none
  } rows[] = {{"debuglink", "libfix.debug"},
              {"extended_numbering", "libfix.debug"},
              {"unterminated_link", nullptr},
              {"cut_in_section_headers", nullptr},
              {"not_elf", nullptr}};
  for (const auto& row : rows) {
    std::string bytes = read_file(dir + row.file);
    // read_file returns an empty string for a missing file, and the rows that expect no name would
    // then pass without testing anything.
    ASSERT_FALSE(bytes.empty()) << row.file;
    char name[ERROR_DEBUG_NAME_SIZE];
    const bool found = ERROR__elf_debuglink(memory_read, &bytes, bytes.size(), name, sizeof name);
    EXPECT_EQ(row.name != nullptr, found) << row.file;
    if (row.name != nullptr) {
      EXPECT_STREQ(row.name, name);
    }
  }
}

/* ---- demangling ---- */

TEST(TraceBack, DemangleAgreesWithCxxfilt) {
  REQUIRE_BINUTILS("c++filt");
  // "i" is a valid type code that a demangler could turn into "int", and "_Znot_really" has the
  // prefix but is no valid mangling. Both must come back unchanged.
  const char* names[] = {"_Z3fooi",
                         "_ZN3Kez5Error9Exception5resetEv",
                         "_ZNSt6vectorIiSaIiEE9push_backERKi",
                         "_ZN1a1bC2Ev",
                         "main",
                         "i",
                         "_Znot_really"};
  std::string input;
  for (const char* n : names) input += std::string(n) + "\n";
  const std::vector<std::string> expected = lines_of(run("printf '%s' '" + input + "' | c++filt"));
  ASSERT_EQ(std::size(names), expected.size());
  for (size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i]);
    char out[256];
    const bool decorated = ERROR_cxx_demangle(names[i], out, sizeof out);
    EXPECT_EQ(expected[i], out);
    // The result tells whether the text was changed, not whether the name had the "_Z" prefix.
    EXPECT_EQ(expected[i] != names[i], decorated);
  }
  // A short output is cut, and still counts as undecorated.
  char small[5];
  // "foo(int)" is cut to four characters. The function compares that cut text with the start of
  // the decorated name, and "foo(" differs from "_Z3f", so the result is still true.
  EXPECT_TRUE(ERROR_cxx_demangle("_Z3fooi", small, sizeof small));
  EXPECT_STREQ("foo(", small);
  EXPECT_FALSE(ERROR_cxx_demangle("plain_name", small, sizeof small));
  EXPECT_STREQ("plai", small);
  // With a size of 0 the function returns before it writes even a terminator.
  EXPECT_FALSE(ERROR_cxx_demangle("x", small, 0));
}

}  // namespace
