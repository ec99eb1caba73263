// The kernel's file callbacks and the text header ahead of its data: the header against an
// independent writer, skipping it, and the callbacks' fail codes.

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <new>
#include <cstring>
#include <string>
#include <vector>

#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/undo/undo.h"
#include "testkit/files.h"
#include "zriop/zriop_kernel_io_test.h"

// Allocation through operator new that can be made to fail, for the callbacks' handling of
// std::bad_alloc; otherwise the next definition (the sanitizer's or the library's) allocates.
namespace {
bool refuse_new = false;
}  // namespace
void* operator new(std::size_t size) {
  using New = void* (*)(std::size_t);
  static const New next = reinterpret_cast<New>(dlsym(RTLD_NEXT, "_Znwm"));
  if (refuse_new || next == nullptr) throw std::bad_alloc();
  return next(size);
}

namespace zriop_kernel_test {
namespace {

// The header as the independent script writes it.
std::string expected_header(int guise, int format, const std::string& key,
                            const std::string& file, const std::string& pd2) {
  if (!testkit::have("/usr/bin/python3", "python3")) return "";
  int status = -1;
  const std::string out = testkit::run(
      "/usr/bin/python3 " + testkit::shell_quoted(KD_HEADER_SCRIPT) + " " +
          std::to_string(guise) + " " + std::to_string(format) + " " +
          testkit::shell_quoted(key) + " " + testkit::shell_quoted(file) + " " +
          testkit::shell_quoted(pd2),
      &status);
  EXPECT_EQ(0, status);
  return out;
}

// The lines between "**PART2;" and "**PART3;".
std::vector<std::string> part2_lines(const std::string& header) {
  const size_t from = header.find("**PART2;\n");
  const size_t to = header.find("**PART3;\n");
  std::vector<std::string> lines;
  if (from == std::string::npos || to == std::string::npos) return lines;
  for (size_t at = from + 9; at < to;) {
    const size_t end = header.find('\n', at);
    lines.push_back(header.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

TEST_F(KernelFiles, FixedHeaderLinesAre80CharactersAndANewline) {
  for (int i = 0; i < 3; ++i) {
    const std::string line = ZRIOP__header_line(i);
    EXPECT_EQ(81u, line.size()) << i;
    EXPECT_EQ('\n', line.back()) << i;
  }
  EXPECT_EQ(0, std::strncmp(ZRIOP__header_line(2), "**END_OF_HEADER***", 18));
}

// Every guise and format name, long keys and names, and part-2 texts of every shape, byte for
// byte against the script.
TEST_F(KernelFiles, HeaderMatchesTheIndependentWriter) {
  const std::string key255(255, 'K');
  const std::string name255 = std::string(250, 'n') + ".file";
  const std::string long_piece = "LONG=" + std::string(395, 'v') + ";";
  struct Case {
    int guise;
    int format;
    std::string key;
    std::string name;
    std::string pd2;
  } cases[] = {
      {1, 1, "k", "f", ""},
      {2, 2, "k", "f", "A=1;"},
      {3, 1, "k", "f", "A=1;B=2;C=3;tail"},
      {4, 2, "stream:1234abcd", "stream:1234abcd", "TRANSMIT_VERSION=13;SCH=SCH_1302000_13006;"},
      {6, 2, "SCH_1302000_13006", "/s/sch_1302000_13006.sch_txt", ""},
      {8, 1, "k", "f", ";;"},
      {9, 2, "k", "f", "X=1"},
      {10, 2, "k", "f", ""},
      {7, 3, "k", "f", ""},
      {0, 0, key255, name255, long_piece},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.guise) + "/" + std::to_string(c.format) + " " + c.pd2);
    Sink sink;
    file_s file{};
    file.guise = c.guise;
    file.format = c.format;
    file.access = 2;
    std::strcpy(file.key, c.key.c_str());
    std::strcpy(file.name, c.name.c_str());
    file.stream = sink.stream();
    int ifail = -1;
    write_header(&file, c.pd2.data(), static_cast<int>(c.pd2.size()), &ifail);
    EXPECT_EQ(0, ifail);
    EXPECT_EQ(0, ZRIOP_stream_close(sink.stream()));
    const std::string got = sink.bytes();
    EXPECT_EQ(expected_header(c.guise, c.format, c.key, c.name, c.pd2), got);
  }
}

TEST_F(KernelFiles, PartTwoGivesALinePerItem) {
  const std::string long_piece = "LONG=" + std::string(395, 'v') + ";";
  const struct {
    std::string pd2;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"A=1;B=2;C=3;", {"A=1;", "B=2;", "C=3;"}},
      {"A=1;B=2;C=3;tail", {"A=1;", "B=2;", "C=3;"}},
      {long_piece, {long_piece}},
  };
  for (const auto& c : cases) {
    Sink sink;
    const Opened o = open_write(ZRIOP_GUISE_transmit, ZRIOP_FORMAT_binary, sink.name(), c.pd2);
    ASSERT_EQ(0, o.ifail) << c.pd2;
    EXPECT_EQ(0, close_file(o.strid));
    const std::string header = sink.bytes();
    EXPECT_EQ(c.lines, part2_lines(header)) << c.pd2;
    EXPECT_EQ(expected_header(4, 1, sink.name(), sink.name(), c.pd2), header);
  }
}

TEST_F(KernelFiles, XmlDeclarationStandsAlone) {
  Sink sink;
  file_s file{};
  file.guise = ZRIOP_GUISE_debug_report;
  file.format = ZRIOP_FORMAT_text;
  file.stream = sink.stream();
  int ifail = -1;
  write_xml_declaration(&file, &ifail);
  EXPECT_EQ(0, ifail);
  EXPECT_EQ(0, ZRIOP_stream_close(sink.stream()));
  EXPECT_EQ("<?xml version=\"1.0\" ?>", sink.bytes());
}

// A header write that the stream refuses ends the header with 12.
TEST_F(KernelFiles, FailedHeaderWriteGives12) {
  CSTREAM_s* stream = nullptr;
  ASSERT_EQ(0, ZRIOP_stream_create(
                   nullptr, [](void*, int, const void*, int* n) { return *n = 0, 5; }, nullptr,
                   nullptr, nullptr, nullptr, &stream));
  ZRIOP__register_kernel_stream(stream);
  const Opened o = open_write(ZRIOP_GUISE_transmit, ZRIOP_FORMAT_text, name_of(stream));
  EXPECT_EQ(ZRIOP_KF_short_write, o.ifail);
  EXPECT_EQ(1, o.strid);  // left open for the kernel to close
  EXPECT_EQ(1, ZRIOP__count_open_files());
  EXPECT_EQ(0, close_file(o.strid));
}

// Callbacks whose work is cut short by a failed allocation never report success.
TEST_F(KernelFiles, FailedAllocationIsNoSuccess) {
  Sink sink;
  const std::string name = sink.name();
  int guise = ZRIOP_GUISE_transmit;
  int format = ZRIOP_FORMAT_text;
  int namlen = static_cast<int>(name.size());
  int pd2len = 0;
  int strid = 0;
  int ifail = -1;
  refuse_new = true;
  FFOPWR(&guise, &format, name.data(), &namlen, "", &pd2len, &strid, &ifail);
  refuse_new = false;
  EXPECT_NE(0, ifail);
  EXPECT_EQ(1, strid);  // left open for the kernel to close
  EXPECT_EQ(0, close_file(strid));
}

std::string full_header() {
  return std::string(ZRIOP__header_line(0)) + ZRIOP__header_line(1) +
         "**PART1;\nKEY=x;\n**PART2;\n**PART3;\n" + ZRIOP__header_line(2);
}

TEST_F(KernelFiles, SkippingTheHeader) {
  const std::string long_line = std::string(1000, 'x') + "\n";
  const struct {
    const char* what;
    std::string bytes;
    int ifail;
    std::string next;  // what a read of 8 bytes gives after the skip
  } cases[] = {
      {"header", full_header() + "DATA", 0, "DATA"},
      {"crlf header", std::string(ZRIOP__header_line(0)).insert(80, "\r") + "**END_OF_HEADER\r\nZ", 0,
       "Z"},
      {"no header", "first line\nsecond", 0, "second"},
      {"preamble cut short", std::string(ZRIOP__header_line(0), 79) + "\nrest", 0, "rest"},
      {"long line", std::string(ZRIOP__header_line(0)) + long_line + ZRIOP__header_line(2) + "Z",
       0, "Z"},
      {"ends early", std::string(ZRIOP__header_line(0)) + "**PART1;\n", ZRIOP_KF_end_of_stream,
       ""},
      {"empty", "", ZRIOP_KF_end_of_stream, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Opened o = open_read(ZRIOP_GUISE_transmit, ZRIOP_FORMAT_binary, source(c.bytes), 1);
    EXPECT_EQ(c.ifail, o.ifail);
    ASSERT_GT(o.strid, 0);
    if (c.ifail == 0) {
      EXPECT_EQ(c.next, read_file(o.strid, 8).first);
    }
    EXPECT_EQ(0, close_file(o.strid));
  }
}

TEST_F(KernelFiles, ThirtyThirdOpenFailsAndIdsAreReused) {
  std::vector<int> ids;
  for (int i = 0; i < 32; ++i) {
    const Opened o = open_read(ZRIOP_GUISE_transmit, ZRIOP_FORMAT_binary, source("x"));
    ASSERT_EQ(0, o.ifail);
    ids.push_back(o.strid);
  }
  for (int i = 0; i < 32; ++i) EXPECT_EQ(i + 1, ids[static_cast<size_t>(i)]);
  const std::string spare = source("y");
  EXPECT_EQ((Opened{-1, ZRIOP_KF_no_file}),
            open_read(ZRIOP_GUISE_transmit, ZRIOP_FORMAT_binary, spare));
  Sink sink;
  EXPECT_EQ((Opened{-1, ZRIOP_KF_no_file}),
            open_write(ZRIOP_GUISE_transmit, ZRIOP_FORMAT_binary, sink.name()));
  EXPECT_EQ(32, ZRIOP__count_open_files());
  // The refused names stay offered: they were not taken.
  EXPECT_EQ(0, close_file(1));
  EXPECT_EQ(0, close_file(3));
  EXPECT_EQ((Opened{1, 0}), open_read(ZRIOP_GUISE_transmit, ZRIOP_FORMAT_binary, spare));
  EXPECT_EQ((Opened{3, 0}), open_write(ZRIOP_GUISE_transmit, ZRIOP_FORMAT_binary, sink.name()));
}

// In an empty directory of its own, so that a name is a file there or nothing.
class KernelFileNames : public KernelFiles {
 protected:
  void SetUp() override {
    KernelFiles::SetUp();
    ASSERT_NE(nullptr, getcwd(saved_, sizeof saved_));
    ASSERT_EQ(0, chdir(dir_.name().c_str()));
  }
  void TearDown() override {
    EXPECT_EQ(0, chdir(saved_));
    KernelFiles::TearDown();
  }
  char saved_[PATH_MAX] = "";
};

TEST_F(KernelFileNames, NameLimits) {
  const std::string n255(255, 'a');
  testkit::spit(n255, "data");
  EXPECT_EQ(0, open_read(1, ZRIOP_FORMAT_binary, n255).ifail);
  EXPECT_EQ(ZRIOP_KF_name_too_long, open_read(1, ZRIOP_FORMAT_binary, n255 + "a").ifail);
  EXPECT_EQ(ZRIOP_KF_name_too_long,
            open_write(ZRIOP_GUISE_transmit, ZRIOP_FORMAT_binary, n255 + "a").ifail);
  // A schema name counts with its directory and extension.
  EXPECT_EQ(ZRIOP_KF_name_too_long,
            open_read(ZRIOP_GUISE_schema, ZRIOP_FORMAT_text, std::string(248, 's')).ifail);
  EXPECT_EQ(1, ZRIOP__count_open_files());
}

TEST_F(KernelFileNames, SchemaFilesInTheirDirectory) {
  ASSERT_EQ(0, mkdir("schemas", 0700));
  testkit::spit("schemas/sch_1302000_13006.sch_txt", "SCHEMA\n");
  testkit::spit("sch_1302000_13006.sch_txt", "HERE\n");
  const struct {
    const char* directory;
    const char* key;
    int ifail;
    const char* name;
  } cases[] = {
      {"schemas", "SCH_1302000_13006", 0, "schemas/sch_1302000_13006.sch_txt"},
      {"schemas/", "SCH_1302000_13006", 0, "schemas/sch_1302000_13006.sch_txt"},
      {nullptr, "SCH_1302000_13006", 0, "sch_1302000_13006.sch_txt"},
      {"schemas", "../sch_1302000_13006", ZRIOP_KF_cannot_open, nullptr},
      {"schemas", "..", ZRIOP_KF_cannot_open, nullptr},
      {"schemas", "sub/x", ZRIOP_KF_cannot_open, nullptr},
      {"schemas", "missing", ZRIOP_KF_cannot_open, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_EQ(0, ZRIOP_set_kd_schema_directory(c.directory));
    const Opened o = open_read(ZRIOP_GUISE_schema, ZRIOP_FORMAT_text, c.key);
    EXPECT_EQ(c.ifail, o.ifail);
    if (c.ifail != 0) continue;
    const file_s* file = ZRIOP__find_open_file(o.strid);
    ASSERT_NE(nullptr, file);
    EXPECT_STREQ(c.name, file->name);
    EXPECT_STREQ(c.key, file->key);
    EXPECT_EQ(0, close_file(o.strid, 1, ZRIOP_GUISE_schema));
  }
  // No schema file or debug report is ever written.
  const int open_before = ZRIOP__count_open_files();
  for (const int guise : {ZRIOP_GUISE_schema, ZRIOP_GUISE_debug_report}) {
    SCOPED_TRACE(guise);
    const Opened o = open_write(guise, ZRIOP_FORMAT_text, "SCH_1302000_13006");
    EXPECT_EQ(ZRIOP_KF_not_writable, o.ifail);
    EXPECT_EQ(-1, o.strid);
    EXPECT_EQ(open_before, ZRIOP__count_open_files());
  }
}

// Only a stream the library offered is opened by its name; any other "stream:" name is an
// ordinary file name for reading and refused for writing.
TEST_F(KernelFileNames, StreamNames) {
  CSTREAM_s* unoffered = memory_stream("secret");
  const std::string unoffered_name = name_of(unoffered);
  const std::string offered = source("data");
  const std::string names[] = {"stream:0", "stream:", unoffered_name, offered + "g",
                               "stream:" + std::string(17, '1'), "stream:-1"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ZRIOP_KF_cannot_open, open_read(ZRIOP_GUISE_transmit, 1, name).ifail);
    EXPECT_EQ(ZRIOP_KF_no_file, open_write(ZRIOP_GUISE_transmit, 1, name).ifail);
  }
  // A disk file of such a name is what is read.
  testkit::spit("stream:0", "disk");
  const Opened disk = open_read(ZRIOP_GUISE_transmit, 1, "stream:0");
  EXPECT_EQ(0, disk.ifail);
  EXPECT_EQ("disk", read_file(disk.strid, 8).first);
  // An offered stream is the kernel's from its open: a second open does not find it.
  const Opened once = open_read(ZRIOP_GUISE_transmit, 1, offered);
  EXPECT_EQ(0, once.ifail);
  EXPECT_EQ(ZRIOP_KF_cannot_open, open_read(ZRIOP_GUISE_transmit, 1, offered).ifail);
  EXPECT_EQ("data", read_file(once.strid, 8).first);
  // Only the transmit guise names streams.
  EXPECT_EQ(ZRIOP_KF_cannot_open, open_read(1, 1, source("x")).ifail);
  // Taken off the list before its open, a stream is no longer found.
  CSTREAM_s* withdrawn = memory_stream("w");
  ZRIOP__register_kernel_stream(withdrawn);
  ZRIOP__unregister_kernel_stream(withdrawn);
  EXPECT_EQ(ZRIOP_KF_cannot_open, open_read(ZRIOP_GUISE_transmit, 1, name_of(withdrawn)).ifail);
  EXPECT_EQ(0, ZRIOP_stream_close(withdrawn));
  EXPECT_EQ(0, ZRIOP_stream_close(unoffered));
}

TEST_F(KernelFiles, StreamNamesAreLowerCaseHex) {
  CSTREAM_s* stream = memory_stream("");
  const std::string name = name_of(stream);
  char expected[64];
  std::snprintf(expected, sizeof expected, "stream:%lx", reinterpret_cast<unsigned long>(stream));
  EXPECT_EQ(expected, name);
  EXPECT_EQ(std::string::npos, name.find_first_not_of("0123456789abcdef", 7));
  EXPECT_EQ(0, ZRIOP_stream_close(stream));
}

TEST_F(KernelFiles, TextAndBinaryReads) {
  const Opened text = open_read(ZRIOP_GUISE_transmit, ZRIOP_FORMAT_text, source("abc\r\nmore\nx"));
  ASSERT_EQ(0, text.ifail);
  EXPECT_EQ((std::pair<std::string, int>{"abc\n", 0}), read_file(text.strid, 80));
  EXPECT_EQ((std::pair<std::string, int>{"m", 0}), read_file(text.strid, 1));
  EXPECT_EQ((std::pair<std::string, int>{"or", 0}), read_file(text.strid, 2));  // in pieces
  EXPECT_EQ((std::pair<std::string, int>{"e\n", 0}), read_file(text.strid, 80));
  EXPECT_EQ((std::pair<std::string, int>{"x", 0}), read_file(text.strid, 80));
  EXPECT_EQ(ZRIOP_KF_end_of_stream, read_file(text.strid, 80).second);

  const Opened binary = open_read(ZRIOP_GUISE_transmit, ZRIOP_FORMAT_binary, source("ab\r\ncd"));
  EXPECT_EQ((std::pair<std::string, int>{"ab\r\nc", 0}), read_file(binary.strid, 5));
  EXPECT_EQ((std::pair<std::string, int>{"d", 0}), read_file(binary.strid, 5));
  EXPECT_EQ(ZRIOP_KF_end_of_stream, read_file(binary.strid, 5).second);

  // The wrong guise, an unknown id and a file opened for reading written to leave 99.
  EXPECT_EQ(ZRIOP_KF_unset, read_file(binary.strid, 5, 6).second);
  EXPECT_EQ(ZRIOP_KF_unset, read_file(17, 5).second);
  EXPECT_EQ(ZRIOP_KF_unset, write_file(binary.strid, "xy"));
}

// A text read gives the line's bytes as they were read: a NUL byte is data, not the line's end.
TEST_F(KernelFiles, TextReadsCountTheirBytes) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string bytes;
    int nmax;
    std::vector<std::string> reads;  // what the reads give, in turn, before the end
  } cases[] = {
      {"a NUL inside", "ab\0cd\nnext\n"s, 80, {"ab\0cd\n"s, "next\n"}},
      {"a NUL first", "\0bc\nnext\n"s, 80, {"\0bc\n"s, "next\n"}},
      {"NUL bytes only", "\0\0\n"s, 80, {"\0\0\n"s}},
      {"a NUL before a carriage return", "a\0\r\nb"s, 80, {"a\0\n"s, "b"}},
      {"a line of exactly nmax bytes", "a\0cd\nx\n"s, 5, {"a\0cd\n"s, "x\n"}},
      {"a line longer than nmax", "a\0cdef\n"s, 4, {"a\0cd"s, "ef\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Opened o = open_read(ZRIOP_GUISE_transmit, ZRIOP_FORMAT_text, source(c.bytes));
    ASSERT_EQ(0, o.ifail);
    for (const std::string& want : c.reads)
      EXPECT_EQ((std::pair<std::string, int>{want, 0}), read_file(o.strid, c.nmax));
    EXPECT_EQ(ZRIOP_KF_end_of_stream, read_file(o.strid, c.nmax).second);
    EXPECT_EQ(0, close_file(o.strid));
  }
}

TEST_F(KernelFiles, TextWritesDropSingleCharacters) {
  Sink sink;
  const Opened o = open_write(ZRIOP_GUISE_transmit, ZRIOP_FORMAT_text, sink.name());
  ASSERT_EQ(0, o.ifail);
  const size_t header = sink.bytes().size();
  EXPECT_EQ(0, write_file(o.strid, "\n"));
  EXPECT_EQ(0, write_file(o.strid, "ab"));
  EXPECT_EQ(0, write_file(o.strid, "c"));
  EXPECT_EQ(0, write_file(o.strid, "line\n"));
  EXPECT_EQ(ZRIOP_KF_unset, read_file(o.strid, 4).second);  // not open for reading
  EXPECT_EQ(0, close_file(o.strid));
  EXPECT_EQ("abline\n", sink.bytes().substr(header));
}

// A stream that takes at most two bytes a write, and fails a write once told to.
struct Stingy {
  bool fail = false;
  static int write(void* data, int n, const void*, int* written) {
    auto* self = static_cast<Stingy*>(data);
    *written = self->fail ? 0 : (n < 2 ? n : 2);
    return self->fail ? 7 : 0;
  }
};

TEST_F(KernelFiles, FailedOrShortWritesGive12) {
  for (int format : {ZRIOP_FORMAT_text, ZRIOP_FORMAT_binary}) {
    SCOPED_TRACE(format);
    Stingy stingy;
    stingy.fail = true;
    CSTREAM_s* stream = nullptr;
    ASSERT_EQ(0, ZRIOP_stream_create(nullptr, Stingy::write, nullptr, nullptr, nullptr, &stingy,
                                     &stream));
    ZRIOP__register_kernel_stream(stream);
    // The header fails, and the file stays open.
    const Opened o = open_write(ZRIOP_GUISE_transmit, format, name_of(stream));
    ASSERT_EQ(ZRIOP_KF_short_write, o.ifail);
    EXPECT_EQ(ZRIOP_KF_short_write, write_file(o.strid, "abcd"));
    stingy.fail = false;
    EXPECT_EQ(0, write_file(o.strid, "ab"));
    EXPECT_EQ(ZRIOP_KF_short_write, write_file(o.strid, "abc"));
    EXPECT_EQ(0, close_file(o.strid));
  }
}

// A stream whose close fails, once.
int failing_close(void*) { return 9; }

TEST_F(KernelFileNames, Closing) {
  EXPECT_EQ(ZRIOP_KF_close_failed, close_file(5));

  // An aborted write reports 14; the record is gone, and no file of the stream's name is
  // touched.
  Sink sink;
  testkit::spit(sink.name(), "keep");
  const Opened w = open_write(ZRIOP_GUISE_transmit, ZRIOP_FORMAT_binary, sink.name());
  ASSERT_EQ(0, w.ifail);
  EXPECT_EQ(ZRIOP_KF_close_failed, close_file(w.strid, 2));
  EXPECT_EQ(nullptr, ZRIOP__find_open_file(w.strid));
  EXPECT_EQ(0, ZRIOP__count_open_files());
  EXPECT_EQ("keep", testkit::slurp(sink.name()));

  // A failing close keeps the record and its id; the kernel's stop frees both.
  CSTREAM_s* stream = nullptr;
  ASSERT_EQ(0, ZRIOP_stream_create([](void*, int, void*, int* n) { return *n = 0, 0; }, nullptr,
                                   failing_close, nullptr, nullptr, nullptr, &stream));
  ZRIOP__register_kernel_stream(stream);
  const Opened r = open_read(ZRIOP_GUISE_transmit, ZRIOP_FORMAT_binary, name_of(stream));
  ASSERT_EQ((Opened{1, 0}), r);
  EXPECT_EQ(ZRIOP_KF_close_failed, close_file(r.strid));
  EXPECT_EQ(1, ZRIOP__count_open_files());
  EXPECT_EQ(2, open_read(ZRIOP_GUISE_transmit, ZRIOP_FORMAT_binary, source("x")).strid);
  EXPECT_EQ(ZRIOP_KF_close_failed, close_file(r.strid));  // its stream is gone
  EXPECT_EQ(ZRIOP_KF_read_failed, read_file(r.strid, 1).second);
  int ifail = -1;
  FSTOP(&ifail);
  EXPECT_EQ(0, ifail);
  EXPECT_EQ(0, ZRIOP__count_open_files());
  EXPECT_EQ(1, open_read(ZRIOP_GUISE_transmit, ZRIOP_FORMAT_binary, source("x")).strid);
}

TEST_F(KernelFiles, KernelMemory) {
  int nbytes = 100;
  char* memory = nullptr;
  int ifail = -1;
  FMALLO(&nbytes, &memory, &ifail);
  ASSERT_EQ(0, ifail);
  ASSERT_NE(nullptr, memory);
  std::memset(memory, 1, 100);
  FMFREE(&nbytes, &memory, &ifail);
  EXPECT_EQ(0, ifail);
  nbytes = -1;
  FMALLO(&nbytes, &memory, &ifail);
  EXPECT_EQ(ZRIOP_KF_no_memory, ifail);
  void* p = allocate_memory(16);
  ASSERT_NE(nullptr, p);
  free_memory(p);
}

// Files the kernel left open when the library stops are closed with it, and a later start
// begins without them.
TEST_F(KernelFiles, LibraryStopClosesOpenFiles) {
  const Opened o = open_read(ZRIOP_GUISE_transmit, ZRIOP_FORMAT_binary, source("x"));
  ASSERT_EQ(0, o.ifail);
  ZRIOP_exit_module();
  ASSERT_EQ(0, ZRIOP_init_module());
  EXPECT_EQ(0, ZRIOP__count_open_files());
  EXPECT_EQ(1, open_read(ZRIOP_GUISE_transmit, ZRIOP_FORMAT_binary, source("y")).strid);
}

// A stop of the storage manager underneath takes every stream with it: the open files and the
// offered names are forgotten, never used, and a later open starts from id 1.
TEST_F(KernelFiles, StorageManagerStopForgetsFilesAndOfferedStreams) {
  const int status = testkit::in_child([&] {
    const std::string offered = source("offered");
    const Opened o = open_read(ZRIOP_GUISE_transmit, ZRIOP_FORMAT_binary, source("open"));
    if (o.ifail != 0 || o.strid != 1) return 1;
    Sink sink;
    const Opened w = open_write(ZRIOP_GUISE_transmit, ZRIOP_FORMAT_binary, sink.name());
    if (w.ifail != 0 || w.strid != 2) return 2;
    for (int i = 0; i < 20 && SM__is_started(); ++i) {
      UNDO_exit_module();
      SM_exit_module();
    }
    if (SM__is_started()) return 3;
    SM_init_module();
    if (ZRIOP__count_open_files() != 0) return 4;
    // The name of a stream that went with the storage manager is no stream now.
    if (open_read(ZRIOP_GUISE_transmit, ZRIOP_FORMAT_binary, offered).ifail != ZRIOP_KF_cannot_open)
      return 5;
    if (close_file(1) != ZRIOP_KF_close_failed) return 6;
    int nactual = -1;
    int ifail = -1;
    int guise = ZRIOP_GUISE_transmit;
    int strid = 2;
    int nchars = 3;
    FFWRIT(&guise, &strid, &nchars, "abc", &ifail);
    if (ifail != ZRIOP_KF_unset) return 7;
    int nmax = 4;
    char buffer[4];
    strid = 1;
    FFREAD(&guise, &strid, &nmax, buffer, &nactual, &ifail);
    if (ifail != ZRIOP_KF_unset || nactual != 0) return 8;
    const Opened again = open_read(ZRIOP_GUISE_transmit, ZRIOP_FORMAT_binary, source("again"));
    if (again.ifail != 0 || again.strid != 1) return 9;
    FSTOP(&ifail);
    return ifail == 0 ? 0 : 10;
  });
  EXPECT_EQ(0, status);
}

}  // namespace
}  // namespace zriop_kernel_test
