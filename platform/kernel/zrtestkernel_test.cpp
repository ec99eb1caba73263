/*
 * Exercises the test kernel through its operation table as a host would, with files held in memory
 * behind the registered callbacks. A test stores built data in a map of files and receives it by
 * name, which makes the kernel call back to open, read and close; a transmit comes back through
 * the write callbacks into the same map, where a dump turns it into text that can be compared. The
 * callbacks are plain functions, so they find the current test's state through one global pointer
 * that the fixture sets and clears. In a session begun by STAMOD, the file callbacks must be
 * registered before the start and the memory callbacks before a list is handed out. The
 * zrtestkernel_ functions sit beside the table: they build and dump data, set versions and
 * failures, and count the blocks still held.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/kernel/zrtestkernel.h"

namespace {

// ---- a host's file layer in memory: files by name, the text header skipped on request

struct OpenRecord {
  // Key into Host::files. Reads look the data up under it each time, and a written file appears
  // under it only at close.
  std::string name;
  int guise = 0;
  // Format 2 makes ffread stop after each newline; with another format it fills the buffer
  // regardless of lines.
  int format = 0;
  bool writing = false;
  // Offset of the next byte to read, which starts behind the text header when the open asked to
  // skip it.
  size_t pos = 0;
  // Written bytes wait here until ffclos, so a transmit that is given up leaves Host::files as it
  // was.
  std::string out;
};

// State of one test's file layer. The callbacks change it, and tests preset the failure fields and
// read back the log and counters.
struct Host {
  std::map<std::string, std::string> files;
  // Keyed by the strid given out at open. An entry lives from open to close, so an empty map
  // proves that everything opened was also closed.
  std::map<int, OpenRecord> open;
  int next_id = 1;
  // One line for each open and close, in call order. Reads and writes are left out, so the
  // expected logs do not depend on the kernel's buffer size.
  std::vector<std::string> log;
  // Character count of each ffwrit call, including calls that are made to fail.
  std::vector<int> write_sizes;
  // How ffread behaves: as a normal file, with the end code already on the last bytes, with
  // success but no bytes on each call, with a count above the buffer size, or with an error.
  enum { kPlain, kEndWithLastBytes, kEmptyForEver, kTooMany, kReadError } read_mode = kPlain;
  int fail_write = 0;  // fail code of every write
  int fail_close = 0;  // fail code of every close
  int fstarts = 0;
  int fstops = 0;
  int fstart_fail = 0;
};
// Set in SetUp and null between tests; a callback that runs outside a test would dereference null.
Host* host = nullptr;

// Only the beginning of the header's last line. The line is padded with asterisks, so a reader
// must still look for the newline behind it.
const char kEndMark[] = "**END_OF_HEADER";

// Counts before it reports fstart_fail, so a refused start counts too.
void fstart(int* ifail) {
  ++host->fstarts;
  *ifail = host->fstart_fail;
}
void fstop(int* ifail) {
  ++host->fstops;
  *ifail = 0;
}

// Opens a file for reading. An unknown name gives fail code 2 and no strid, and creates no open
// record.
void ffoprd(int* guise, int* format, const char* name, int* namlen, int* skiphd, int* strid,
            int* ifail) {
  // The name is taken by its length, without relying on a terminating null.
  const std::string n(name, static_cast<size_t>(*namlen));
  // Logged before the lookup, so a failed open shows as an oprd line with no clos line after it.
  host->log.push_back("oprd " + std::to_string(*guise) + " " + std::to_string(*format) + " " + n +
                      " " + std::to_string(*skiphd));
  auto it = host->files.find(n);
  if (it == host->files.end()) {
    *ifail = 2;
    return;
  }
  OpenRecord r{n, *guise, *format, false, 0, {}};
  // Starts reading behind the header's end line. Without a mark the data starts at 0; a mark with
  // no newline after it gives 0 as well, because npos + 1 wraps around.
  if (*skiphd == 1) {
    const size_t at = it->second.find(kEndMark);
    r.pos = at == std::string::npos ? 0 : it->second.find('\n', at) + 1;
  }
  *strid = host->next_id++;
  host->open[*strid] = r;
  *ifail = 0;
}

// Opens a file for writing. The pd2 text goes only into the log, not into the file, so transmitted
// data in Host::files has no text header and dump must accept it that way.
void ffopwr(int* guise, int* format, const char* name, int* namlen, const char* pd2, int* pd2len,
            int* strid, int* ifail) {
  const std::string n(name, static_cast<size_t>(*namlen));
  host->log.push_back("opwr " + std::to_string(*guise) + " " + std::to_string(*format) + " " + n +
                      " " + std::string(pd2, static_cast<size_t>(*pd2len)));
  OpenRecord r{n, *guise, *format, true, 0, {}};
  *strid = host->next_id++;
  host->open[*strid] = r;
  *ifail = 0;
}

// Hands out the next piece of an open file. Success comes with a byte count, and fail code 4 means
// the end, normally on an extra call that delivers nothing.
void ffread(int* guise, int* strid, int* nmax, char* buffer, int* nactual, int* ifail) {
  // at() throws for a strid that is not open, so a read after close cannot go unnoticed.
  OpenRecord& r = host->open.at(*strid);
  EXPECT_EQ(*guise, r.guise);
  const std::string& data = host->files.at(r.name);
  *nactual = 0;
  // The odd modes return before the position moves or the buffer is written.
  switch (host->read_mode) {
    case Host::kEmptyForEver:
      *ifail = 0;
      return;
    // Claims one byte more than the buffer holds without writing any; a kernel that believed the
    // count would read past its own buffer.
    case Host::kTooMany:
      *nactual = *nmax + 1;
      *ifail = 0;
      return;
    case Host::kReadError:
      *ifail = 13;
      return;
    // kPlain and kEndWithLastBytes share the normal path and differ only in the fail code set at
    // its end.
    default:
      break;
  }
  if (r.pos >= data.size()) {
    *ifail = 4;
    return;
  }
  size_t n = std::min(static_cast<size_t>(*nmax), data.size() - r.pos);
  // Text is delivered at most one line per call, newline included. A line longer than nmax arrives
  // in several pieces, and a last line without a newline is given as it is.
  if (r.format == 2) {
    const size_t nl = data.find('\n', r.pos);
    if (nl != std::string::npos) n = std::min(n, nl + 1 - r.pos);
  }
  std::memcpy(buffer, data.data() + r.pos, n);
  r.pos += n;
  *nactual = static_cast<int>(n);
  *ifail = host->read_mode == Host::kEndWithLastBytes && r.pos == data.size() ? 4 : 0;
}

// Appends to the record's buffer. With fail_write set the size is still recorded, but no bytes are
// kept.
void ffwrit(int* guise, int* strid, int* nchars, const char* buffer, int* ifail) {
  OpenRecord& r = host->open.at(*strid);
  EXPECT_EQ(*guise, r.guise);
  host->write_sizes.push_back(*nchars);
  if (host->fail_write != 0) {
    *ifail = host->fail_write;
    return;
  }
  r.out.append(buffer, static_cast<size_t>(*nchars));
  *ifail = 0;
}

// Ends an open record. Action 1 on a written file stores it, and another action drops the bytes;
// for a file being read the action makes no difference.
void ffclos(int* guise, int* strid, int* action, int* ifail) {
  host->log.push_back("clos " + std::to_string(*guise) + " " + std::to_string(*action));
  auto it = host->open.find(*strid);
  // The assertion returns from this callback at once, so an unknown strid is neither erased nor
  // given a fail code here.
  ASSERT_NE(it, host->open.end());
  // The file is stored before fail_close is reported, so a failing close can still leave the file
  // in the map.
  if (it->second.writing && *action == 1) host->files[it->second.name] = it->second.out;
  host->open.erase(it);
  *ifail = host->fail_close;
}

// Value-initialised first, so the callbacks not assigned here are null.
QB_SESSION_frustrum_s host_frustrum() {
  QB_SESSION_frustrum_s f{};
  f.fstart = fstart;
  f.fstop = fstop;
  f.ffoprd = ffoprd;
  f.ffopwr = ffopwr;
  f.ffclos = ffclos;
  f.ffread = ffread;
  f.ffwrit = ffwrit;
  return f;
}

// Runs on across tests and is not reset, so a test compares it with a value it took at its own
// start.
int host_allocs = 0;
void* host_alloc(size_t n) {
  ++host_allocs;
  return std::malloc(n);
}
void host_free(void* p) { std::free(p); }

/* The operations as a host table gives them. */
ZRIOP_QB_interface_s qb{};

// Version 2 options, whose fourth field is receive_version. LastOptionsKnob passes a version 1
// block that ends before that field.
const QB_PART_receive_o_t kReceive{2, 18222, false, 23440};

// Version 0 asks for the running kernel's own version; otherwise the number is major * 10 + minor,
// so 121 means 12.1.
QB_PART_transmit_o_t transmit_options(int version) { return {2, 18222, true, version, false}; }

// Copies the built data into a string and gives the kernel's block back at once. The copy goes by
// size because the binary form contains null bytes.
std::string build(const char* description, int text_form) {
  void* data = nullptr;
  size_t size = 0;
  const int status = zrtestkernel_build(description, text_form, &data, &size);
  EXPECT_EQ(status, 0) << zrtestkernel_message();
  std::string out(static_cast<const char*>(data), size);
  zrtestkernel_free(data);
  return out;
}

// Gives the canonical text of data in either form, with or without a text header, so results from
// different paths can be compared as strings.
std::string dump(const std::string& data) {
  char* text = nullptr;
  const int status = zrtestkernel_dump(data.data(), data.size(), &text);
  EXPECT_EQ(status, 0) << zrtestkernel_message();
  std::string out = text != nullptr ? text : "";
  zrtestkernel_free(text);
  return out;
}

// Names no schema, so the kernel's own version applies, and uses only definitions the kernel
// already has. The indentation is accepted in a description, while the text form of kernel data
// rejects an indented line.
const char kBody[] = R"(
  body 7
  attrib body_id i=42
  face 10
  attrib ZR2/CMOD_FACR_ATTRIBUTE i=3 i=17
  attrib VKL/RIDU_COLOUR r=0.5,1,0
  face 11
  attrib ZR2/CMOD_FACR_ATTRIBUTE i=4 i=1
)";

// What kBody must come out as after any path. Definitions are listed in the order of their first
// use on the walk from body to faces, and unused ones are left out.
const char kBodyDump[] =
    "schema SCH_1302000_1\n"
    "define body_id 5807 5006 i\n"
    "define ZR2/CMOD_FACR_ATTRIBUTE 5806 5004 i i\n"
    "define VKL/RIDU_COLOUR 5806 5004,5006 r\n"
    "body 7\n"
    "attrib body_id i=42\n"
    "face 10\n"
    "attrib ZR2/CMOD_FACR_ATTRIBUTE i=3 i=17\n"
    "attrib VKL/RIDU_COLOUR r=0.5,1,0\n"
    "face 11\n"
    "attrib ZR2/CMOD_FACR_ATTRIBUTE i=4 i=1\n";

// Gives each test a reset kernel, an empty file layer and a check for leaked blocks.
class Kernel : public ::testing::Test {
 protected:
  void SetUp() override {
    zrtestkernel_table(&qb);
    zrtestkernel_reset();
    host = &h;
    // A baseline rather than zero, because blocks still held survive a reset and stay counted.
    blocks_before = zrtestkernel_outstanding_blocks();
  }
  void TearDown() override {
    // A list or string that a test does not give back through QB_MEMORY_free makes that test fail
    // here.
    EXPECT_EQ(zrtestkernel_outstanding_blocks(), blocks_before);
    zrtestkernel_reset();
    host = nullptr;
  }

  /* A kernel started as the part reader starts it: its table, heap callbacks, STAMOD. */
  void start() {
    // A local table is enough, because the kernel keeps its own copy of it.
    const QB_SESSION_frustrum_s f = host_frustrum();
    // A failed assertion leaves only this helper; the calling test carries on.
    ASSERT_EQ(qb.QB_SESSION_register_frustrum(&f), 0);
    const QB_MEMORY_frustrum_s m{host_alloc, host_free};
    ASSERT_EQ(qb.QB_MEMORY_register_callbacks(&m), 0);
    ASSERT_EQ(qb.STAMOD(0, 0, nullptr), 0);
  }

  /* Receives the file of that name; its bodies. */
  std::vector<int> receive(const std::string& key, int expected_status = 0) {
    int n = -1;
    int* parts = nullptr;
    EXPECT_EQ(qb.QB_PART_receive(key.c_str(), &kReceive, &n, &parts), expected_status);
    // A failed call or an empty result leaves the pointer null. The count is then ignored, which
    // avoids arithmetic on a null pointer.
    std::vector<int> bodies(parts, parts + (parts != nullptr ? n : 0));
    // Runs after failed receives too, so it also checks that freeing null succeeds.
    EXPECT_EQ(qb.QB_MEMORY_free(parts), 0);
    return bodies;
  }

  // Turns a returned list into a vector and frees the block. Callers store the status in a
  // statement of its own first: with the kernel call written as an argument, n and items could be
  // copied before the call had filled them.
  std::vector<int> list(int status, int n, int* items) {
    EXPECT_EQ(status, 0);
    std::vector<int> out(items, items + (items != nullptr ? n : 0));
    EXPECT_EQ(qb.QB_MEMORY_free(items), 0);
    return out;
  }
  std::vector<int> faces(int body) {
    int n = 0;
    int* items = nullptr;
    const int status = qb.QB_BODY_ask_faces(body, &n, &items);
    return list(status, n, items);
  }
  // An unknown name is no error: the call succeeds and gives 0. Starting from -1 shows that the
  // result was really written.
  int attdef(const char* name) {
    int d = -1;
    EXPECT_EQ(qb.QB_ATTDEF_find(name, &d), 0);
    return d;
  }

  // The framework makes a new fixture object for each test, so files, log and failure settings
  // start fresh.
  Host h;
  int blocks_before = 0;
};

// ---- the format, against bytes written out by hand

std::string be32(uint32_t v) {
  // Most significant byte first: 5806 is 0x16ae and becomes 00 00 16 ae.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

TEST_F(Kernel, BinaryFormIsTheDocumentedBytes) {
  const std::string data = build("body 7\nattrib VKL/RIDU_COLOUR r=0.5\nface -2\n", 0);
  // Searching with the leading newline finds the mark at the start of a line; the next newline
  // after it ends the header, and the data begins one byte further.
  const size_t at = data.find("\n**END_OF_HEADER");
  ASSERT_NE(at, std::string::npos);
  const std::string kd = data.substr(data.find('\n', at + 1) + 1);
  // Strings and lists carry a 32-bit count in front. An attribute holds its definition's index and
  // then the values of each field, with no field count, since the definition fixes that. The
  // double is built with an explicit length because its bytes include nulls, and -2 appears as
  // 0xfffffffe.
  const std::string expected =
      std::string("KD") + be32(12) + "zrtestkernel" + be32(13) + "SCH_1302000_1" +  //
      be32(1) + be32(15) + "VKL/RIDU_COLOUR" + be32(5806) + be32(2) + be32(5004) + be32(5006) +
      be32(1) + be32(5902) +                                       // the definition
      be32(1) + be32(7) +                                          // one body, identifier 7
      be32(1) + be32(0) + be32(1) + std::string("\x3f\xe0\0\0\0\0\0\0", 8) +  // 0.5
      be32(1) + be32(0xfffffffe) + be32(0) +                       // one face, -2, no attributes
      "END";
  EXPECT_EQ(kd, expected);
}

TEST_F(Kernel, BuiltDataCarriesTheTextHeader) {
  for (int text : {0, 1}) {
    const std::string data = build(kBody, text);
    const std::string form = text ? "text" : "binary";
    const std::string header =
        "**ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz**************************\n"
        "**KORVADINE !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~0123456789**************************\n"
        "**PART1;\nFORMAT=" + form + ";\nGUISE=transmit;\nKEY=zrtestkernel_build;\n"
        "**PART2;\nSCHEMA=SCH_1302000_1;\nFORM=" + form + ";\n**PART3;\n"
        "**END_OF_HEADER*****************************************************************\nKD";
    // The expected header ends in KD, so this also proves that the data follows the end line
    // directly.
    EXPECT_EQ(data.substr(0, header.size()), header) << form;
    EXPECT_EQ(dump(data), kBodyDump) << form;
  }
}

TEST_F(Kernel, TextFormIsTheDocumentedLines) {
  const std::string data = build("body 1\nattrib VKL/RIDU_COLOUR r=0.25,-1e+300\n"
                                 "define note 1 5006 s i\nattrib note s=\"a \\\"b\\\"\\\\\\x0a\" i=\n",
                                 1);
  const std::string kd = data.substr(data.find("\nKD\n") + 1);
  EXPECT_EQ(kd,
            "KD\nfree zrtestkernel\nschema SCH_1302000_1\n"
            "define VKL/RIDU_COLOUR 5806 5004,5006 r\n"
            "define note 1 5006 s i\n"
            "body 1\n"
            "attrib VKL/RIDU_COLOUR r=0.25,-1.0000000000000001e+300\n"
            "attrib note s=\"a \\\"b\\\"\\\\\\x0a\" i=\n"
            "end\n");
}

// A dump is itself a valid description and a fixed point: building it in either form and dumping
// again changes nothing.
TEST_F(Kernel, DumpIsADescriptionOfTheSameContent) {
  const std::string first = dump(build(kBody, 0));
  EXPECT_EQ(dump(build(first.c_str(), 1)), first);
  EXPECT_EQ(dump(build(first.c_str(), 0)), first);
}

TEST_F(Kernel, DescriptionsThatDoNotBuild) {
  // Each `why` is a fragment of the expected message, which shows that the case failed for its own
  // reason and not for another one.
  const struct {
    const char* description;
    const char* why;
  } cases[] = {
      {"face 1\n", "face before any body"},
      {"attrib body_id i=1\n", "attribute before any body"},
      {"body 1\nattrib nothing i=1\n", "unknown definition nothing"},
      {"body 1\nattrib body_id r=1\n", "field of another type"},
      {"body 1\nattrib body_id i=1 i=2\n", "needs 1 fields"},
      {"body 1\nface 2\nattrib body_id i=1\n", "class it does not allow"},
      {"body 1\nattrib ZR2/CMOD_FACR_ATTRIBUTE i=1 i=2\n", "class it does not allow"},
      {"body x\n", "bad body identifier"},
      {"body 1\nattrib body_id i=99999999999\n", "bad field"},
      {"body 1\nattrib VKL/RIDU_COLOUR r=1,,2\n", "bad field"},
      {"define a 1 5006 q\n", "bad field type"},
      {"define a\"b 1 5006 i\n", "bad define line"},
      {"define a 1 5006 i\ndefine a 1 5006 i\n", "twice"},
      {"body 1\nattrib VKL/RIDU_COLOUR s=\"open\n", "bad field"},
      {"body 1\nschema SCH_1\n", "unknown line"},
  };
  for (const auto& c : cases) {
    // Both results start out non-zero, so the checks below prove that a failed build clears them.
    void* data = reinterpret_cast<void*>(1);
    size_t size = 1;
    EXPECT_EQ(zrtestkernel_build(c.description, 0, &data, &size), ZRTESTKERNEL_err_bad_argument)
        << c.description;
    EXPECT_NE(std::string(zrtestkernel_message()).find(c.why), std::string::npos)
        << c.description << ": " << zrtestkernel_message();
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
  }
}

TEST_F(Kernel, DataThatDoesNotDecode) {
  const std::string good = build(kBody, 0);
  // Drops the text header so that the offsets below count from the K of KD.
  const std::string kd = good.substr(good.find("\nKD") + 1);
  std::string huge_count = kd;
  // The offset 35 passes KD (2), the free text's length (4) and its 12 characters, then the
  // schema's length (4) and its 13 characters. A count of 0x7fffffff far exceeds the bytes that
  // follow and must be reported as data cut short.
  huge_count.replace(2 + 4 + 12 + 4 + 13, 4, be32(0x7fffffff));  // the definition count
  std::string bad_type = kd;
  // Behind the seven letters of the name come four 32-bit numbers: class, owner count, the single
  // owner and field count. The next four bytes are the first field's type.
  bad_type.replace(bad_type.find("body_id") + 7 + 4 + 4 + 4 + 4, 4, be32(5904));
  const std::string text = build(kBody, 1);
  // Removing one byte damages only the END mark. Removing 20 takes END and 17 bytes of the last
  // 20-byte attribute, so the decoder runs out of data in the middle of a number.
  const struct {
    std::string data;
    const char* why;
  } cases[] = {
      {kd.substr(0, kd.size() - 1), "no END"},
      {kd.substr(0, kd.size() - 20), "cut short"},
      {kd + "x", "after the END"},
      {huge_count, "cut short"},
      {bad_type, "field type 5904"},
      {"KD\nfree x\nschema SCH_1302000_1\nbody 1\n", "no end line"},
      {"KD\nfree x\nbody 1\nend\n", "no schema line"},
      {"KD\nfree x\nschema S\nbody 1\nend\nbody 2\n", "after the end line"},
      {"KD\nfree x\nschema S\n body 1\nend\n", "unknown line"},
      {"KD\nfree x\nschema S\nbody 1\nattrib body_id i=1\nend\n", "unknown definition"},
      {"KD\nfree x\nschema S\nbody 1\nend\n" + std::string(1, '\0'), "null character"},
      {text.substr(0, text.find("**END_OF_HEADER")), "without its end line"},
  };
  for (const auto& c : cases) {
    // Starts out non-null so that the test sees a failed dump set it to null.
    char* out = reinterpret_cast<char*>(1);
    EXPECT_EQ(zrtestkernel_dump(c.data.data(), c.data.size(), &out), ZRTESTKERNEL_err_corrupt)
        << c.why;
    EXPECT_EQ(out, nullptr);
    EXPECT_NE(std::string(zrtestkernel_message()).find(c.why), std::string::npos)
        << c.why << ": " << zrtestkernel_message();
  }
}

// ---- exchange through the host's callbacks

TEST_F(Kernel, RoundTripThroughTheHostsFiles) {
  // Covers all four pairs of input and output form; the content must be the same whichever form it
  // passes through.
  for (int in_text : {0, 1})
    for (int out_text : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "in " << in_text << " out " << out_text);
      zrtestkernel_reset();
      // Assigns new contents to the same object, so the global host pointer stays valid.
      h = Host{};
      start();
      h.files["in"] = build(kBody, in_text);
      zrtestkernel_set_transmit_text(out_text);
      const std::vector<int> bodies = receive("in");
      ASSERT_EQ(bodies.size(), 1u);
      const QB_PART_transmit_o_t options = transmit_options(0);
      ASSERT_EQ(qb.QB_PART_transmit(1, bodies.data(), "out", &options), 0);
      EXPECT_EQ(dump(h.files["out"]), kBodyDump);
      EXPECT_EQ(zrtestkernel_outstanding_blocks(), blocks_before);
      ASSERT_EQ(qb.STOMOD(), 0);
    }
}

TEST_F(Kernel, ReceiveOpensReadsToTheEndAndCloses) {
  start();
  h.files["in"] = build(kBody, 0);
  // The zeros behind END make the data corrupt. The file must still be read through and closed,
  // which the log and the empty open map show.
  h.files["in"] += std::string(5000, '\0');  // more than one read
  receive("in", ZRTESTKERNEL_err_corrupt);
  EXPECT_EQ(h.log, (std::vector<std::string>{"oprd 4 1 in 1", "clos 4 1"}));
  EXPECT_TRUE(h.open.empty());
  h.log.clear();
  receive("absent", ZRTESTKERNEL_err_file);
  // A failed open gave no strid, so there must be no close.
  EXPECT_EQ(h.log, (std::vector<std::string>{"oprd 4 1 absent 1"}));
}

TEST_F(Kernel, HostReadsThatEndOrFailOddly) {
  start();
  h.files["in"] = build(kBody, 0);
  const struct {
    decltype(Host::read_mode) mode;
    int status;
  } cases[] = {
      {Host::kEndWithLastBytes, 0},
      {Host::kEmptyForEver, ZRTESTKERNEL_err_file},
      {Host::kTooMany, ZRTESTKERNEL_err_file},
      {Host::kReadError, ZRTESTKERNEL_err_file},
  };
  // The same good file is used for each mode, so a failure can only come from the way it is read.
  // kEmptyForEver would hang a kernel that waited for the end code without limit.
  for (const auto& c : cases) {
    h.read_mode = c.mode;
    h.log.clear();
    EXPECT_EQ(receive("in", c.status).size(), c.status == 0 ? 1u : 0u) << c.mode;
    // Whatever went wrong while reading, the file is closed last.
    EXPECT_EQ(h.log.back(), "clos 4 1") << c.mode;
  }
}

TEST_F(Kernel, TransmitOpensWritesAndCloses) {
  start();
  h.files["in"] = build(kBody, 0);
  const std::vector<int> bodies = receive("in");
  const QB_PART_transmit_o_t options = transmit_options(0);
  for (int text : {0, 1}) {
    SCOPED_TRACE(text);
    h.log.clear();
    h.write_sizes.clear();
    zrtestkernel_set_transmit_text(text);
    ASSERT_EQ(qb.QB_PART_transmit(1, bodies.data(), "out", &options), 0);
    const std::string form = text ? "text" : "binary";
    EXPECT_EQ(h.log, (std::vector<std::string>{"opwr 4 " + std::to_string(text ? 2 : 1) +
                                                   " out SCHEMA=SCH_1302000_1;FORM=" + form + ";",
                                               "clos 4 1"}));
    if (text) {
      // Every write is one whole line: the host drops writes of one character.
      size_t at = 0;
      // Walks the stored file by the recorded sizes; each write must end exactly on a newline.
      for (int n : h.write_sizes) {
        EXPECT_GE(n, 2);
        EXPECT_EQ(h.files["out"][at + static_cast<size_t>(n) - 1], '\n');
        at += static_cast<size_t>(n);
      }
      EXPECT_EQ(h.write_sizes.size(), 11u + 3u);  // the content lines and KD, free, end
    } else {
      EXPECT_EQ(h.write_sizes.size(), 1u);
    }
  }
  // A failed write closes with the delete action and fails; a failed close fails.
  h.log.clear();
  h.fail_write = 12;
  EXPECT_EQ(qb.QB_PART_transmit(1, bodies.data(), "bad", &options), ZRTESTKERNEL_err_file);
  EXPECT_EQ(h.log.back(), "clos 4 2");
  EXPECT_EQ(h.files.count("bad"), 0u);
  h.fail_write = 0;
  // ffclos has already stored the file when it reports this code, so only the returned status is
  // checked here.
  h.fail_close = 14;
  EXPECT_EQ(qb.QB_PART_transmit(1, bodies.data(), "bad", &options), ZRTESTKERNEL_err_file);
}

TEST_F(Kernel, LastOptionsKnob) {
  QB_PART_receive_o_t got_in{};
  QB_PART_transmit_o_t got_out{};
  // Returns 0 as long as the kernel has taken no options since the last reset.
  EXPECT_EQ(zrtestkernel_last_receive_options(&got_in), 0);
  EXPECT_EQ(zrtestkernel_last_transmit_options(&got_out), 0);
  start();
  h.files["in"] = build(kBody, 0);
  const std::vector<int> bodies = receive("in");
  ASSERT_EQ(zrtestkernel_last_receive_options(&got_in), 1);
  EXPECT_EQ(got_in.o_t_version, kReceive.o_t_version);
  EXPECT_EQ(got_in.transmit_format, kReceive.transmit_format);
  EXPECT_EQ(got_in.receive_user_fields, kReceive.receive_user_fields);
  EXPECT_EQ(got_in.receive_version, kReceive.receive_version);
  // 121 differs from the default 0, so a matching value shows that the options were really
  // recorded.
  const QB_PART_transmit_o_t options = transmit_options(121);
  ASSERT_EQ(qb.QB_PART_transmit(1, bodies.data(), "out", &options), 0);
  ASSERT_EQ(zrtestkernel_last_transmit_options(&got_out), 1);
  EXPECT_EQ(got_out.o_t_version, options.o_t_version);
  EXPECT_EQ(got_out.transmit_format, options.transmit_format);
  EXPECT_EQ(got_out.transmit_user_fields, options.transmit_user_fields);
  EXPECT_EQ(got_out.transmit_version, 121);
  EXPECT_EQ(got_out.transmit_nominal_geometry, options.transmit_nominal_geometry);

  // Options of version 1 stop after their third field; a block of exactly that size is read
  // no further (the sanitizer build would see a read past it).
  struct First {
    int o_t_version;
    int transmit_format;
    bool receive_user_fields;
  };
  auto* first = static_cast<First*>(std::malloc(sizeof(First)));
  *first = {1, 18222, true};
  int n = 0;
  int* parts = nullptr;
  EXPECT_EQ(qb.QB_PART_receive("in", reinterpret_cast<const QB_PART_receive_o_t*>(first), &n,
                               &parts),
            0);
  std::free(first);
  EXPECT_EQ(qb.QB_MEMORY_free(parts), 0);
  ASSERT_EQ(zrtestkernel_last_receive_options(&got_in), 1);
  EXPECT_EQ(got_in.o_t_version, 1);
  EXPECT_EQ(got_in.transmit_format, 18222);
  EXPECT_TRUE(got_in.receive_user_fields);
  // A field the version 1 block does not have reads as 0 and does not keep the value of the
  // receive before it.
  EXPECT_EQ(got_in.receive_version, 0);
  ASSERT_EQ(qb.STOMOD(), 0);
  zrtestkernel_reset();
  EXPECT_EQ(zrtestkernel_last_receive_options(&got_in), 0);
  EXPECT_EQ(got_in.o_t_version, 0);
}

TEST_F(Kernel, TransmitVersions) {
  ASSERT_EQ(zrtestkernel_set_version(13, 2, 7), 0);
  start();
  h.files["in"] = build("body 1\n", 0);
  const std::vector<int> bodies = receive("in");
  // On a 13.2.7 kernel, 0 and 132 both give its full schema, build number included. Older versions
  // get build 000, so 121 becomes 1201000 and 80 becomes 800000. 133 and 140 are newer than the
  // kernel and are refused, and a negative number is a bad argument.
  const struct {
    int version;
    int status;
    const char* schema;
  } cases[] = {
      {0, 0, "SCH_1302007_1"},   {132, 0, "SCH_1302007_1"}, {121, 0, "SCH_1201000_1"},
      {80, 0, "SCH_800000_1"},   {133, ZRTESTKERNEL_err_version, nullptr},
      {140, ZRTESTKERNEL_err_version, nullptr}, {-1, ZRTESTKERNEL_err_bad_argument, nullptr},
  };
  for (const auto& c : cases) {
    // Removes the output of the case before, so that it cannot pass for this one's.
    h.files.erase("out");
    const QB_PART_transmit_o_t options = transmit_options(c.version);
    EXPECT_EQ(qb.QB_PART_transmit(1, bodies.data(), "out", &options), c.status) << c.version;
    if (c.schema != nullptr) {
      EXPECT_EQ(dump(h.files["out"]), std::string("schema ") + c.schema + "\nbody 1\n");
    } else {
      EXPECT_EQ(h.files.count("out"), 0u) << c.version;
    }
  }
}

TEST_F(Kernel, ForeignSchemaIsReadLineByLine) {
  start();
  h.files["in"] = build("schema SCH_1201000_1\nbody 1\n", 1);
  // Absent schema: nothing is received.
  receive("in", ZRTESTKERNEL_err_file);
  // The schema is opened with guise 6 in text format and without header skipping, under its key as
  // the name.
  EXPECT_EQ(h.log.back(), "oprd 6 2 SCH_1201000_1 0");
  // ffread gives this long first line in pieces when the kernel's buffer is shorter than it, so
  // lines must not be assumed to fit one read.
  h.files["SCH_1201000_1"] = std::string(3000, 'x') + "\nline two\n";
  h.log.clear();
  EXPECT_EQ(receive("in").size(), 1u);
  // The data file is closed before the schema is opened; the two are not open at the same time.
  EXPECT_EQ(h.log, (std::vector<std::string>{"oprd 4 1 in 1", "clos 4 1",
                                             "oprd 6 2 SCH_1201000_1 0", "clos 6 1"}));
  // Its own version needs no schema.
  h.files["own"] = build("body 1\n", 0);
  h.log.clear();
  EXPECT_EQ(receive("own").size(), 1u);
  // Just the open and close of the data file.
  EXPECT_EQ(h.log.size(), 2u);
}

TEST_F(Kernel, AReceivedDefinitionMustMatchTheKnownOne) {
  start();
  // The kernel already knows body_id with an integer field, so the same name with a real field is
  // a conflict and the whole receive fails.
  h.files["in"] = build("define body_id 5807 5006 r\nbody 1\nattrib body_id r=1\n", 0);
  receive("in", ZRTESTKERNEL_err_conflict);
  h.files["new"] = build("define mine 9 5004 s\nbody 1\nface 2\nattrib mine s=\"x\"\n", 0);
  receive("new");
  // A definition the kernel did not know before is registered by the receive and can be found
  // afterwards.
  EXPECT_NE(attdef("mine"), 0);
}

// ---- sessions and knobs

TEST_F(Kernel, SessionStartAndStop) {
  double precision = 0.0;
  EXPECT_EQ(qb.QB_SESSION_ask_precision(&precision), QB_err_no_session);
  EXPECT_EQ(qb.STAMOD(0, 0, nullptr), ZRTESTKERNEL_err_no_frustrum);  // nothing registered

  QB_SESSION_frustrum_s f = host_frustrum();
  ASSERT_EQ(qb.QB_SESSION_register_frustrum(&f), 0);
  f.fstart = nullptr;  // the kernel keeps its own copy
  QB_SESSION_frustrum_s asked{};
  ASSERT_EQ(qb.QB_SESSION_ask_frustrum(&asked), 0);
  EXPECT_EQ(asked.fstart, &fstart);
  EXPECT_EQ(asked.ffread, &ffread);

  // The host's code 3 is not passed on: STAMOD answers with the kernel's own code, and no session
  // exists afterwards.
  h.fstart_fail = 3;
  EXPECT_EQ(qb.STAMOD(0, 0, nullptr), ZRTESTKERNEL_err_no_frustrum);
  EXPECT_EQ(qb.QB_SESSION_ask_precision(&precision), QB_err_no_session);
  h.fstart_fail = 0;
  ASSERT_EQ(qb.STAMOD(0, 0, nullptr), 0);
  EXPECT_EQ(h.fstarts, 2);
  // A second start is refused before the host's fstart is called, so the count stays at 2: one
  // refused start and one good one.
  EXPECT_EQ(qb.STAMOD(0, 0, nullptr), ZRTESTKERNEL_err_running);
  EXPECT_EQ(h.fstarts, 2);
  EXPECT_EQ(qb.QB_SESSION_ask_precision(&precision), 0);
  EXPECT_GT(precision, 0.0);
  ASSERT_EQ(qb.STOMOD(), 0);
  EXPECT_EQ(h.fstops, 1);
  EXPECT_EQ(qb.QB_SESSION_ask_precision(&precision), QB_err_no_session);
  EXPECT_EQ(qb.STOMOD(), QB_err_no_session);
  // Stopping a stopped kernel does not reach the host's fstop.
  EXPECT_EQ(h.fstops, 1);
}

TEST_F(Kernel, StopForgetsTheEntities) {
  start();
  h.files["in"] = build("body 1\n", 0);
  const std::vector<int> bodies = receive("in");
  ASSERT_EQ(qb.STOMOD(), 0);
  // Starts again without registering anything, so the callback table outlives a stop, but the body
  // tags of the old session do not.
  ASSERT_EQ(qb.STAMOD(0, 0, nullptr), 0);
  int n = 0;
  int* items = nullptr;
  EXPECT_EQ(qb.QB_BODY_ask_faces(bodies[0], &n, &items), ZRTESTKERNEL_err_bad_entity);
}

TEST_F(Kernel, VersionKnob) {
  QB_SESSION_kernel_version_t v{};
  ASSERT_EQ(qb.QB_SESSION_ask_kernel_version(&v), 0);
  // No session is needed to ask the version. The sum packs 13, 2, 0 as 130000 + 2000 + 0.
  EXPECT_EQ(v.major * 10000 + v.minor * 1000 + v.build, 132000);
  ASSERT_EQ(zrtestkernel_set_version(8, 5, 3), 0);
  ASSERT_EQ(qb.QB_SESSION_ask_kernel_version(&v), 0);
  EXPECT_EQ(v.major * 10000 + v.minor * 1000 + v.build, 85003);
  // The schema key packs the version as major * 100000 + minor * 1000 + build: 8, 5, 3 gives
  // 805003.
  EXPECT_EQ(dump(build("body 1\n", 0)), "schema SCH_805003_1\nbody 1\n");  // six digits
  // The first three are one past the limits of 99, 99 and 999, which keep each part within its
  // digits in the schema key. Rejected calls leave 8.5.3 in force.
  for (const auto& bad : {std::vector<int>{100, 0, 0}, {1, 100, 0}, {1, 0, 1000}, {-1, 0, 0}})
    EXPECT_EQ(zrtestkernel_set_version(bad[0], bad[1], bad[2]), ZRTESTKERNEL_err_bad_argument);
  ASSERT_EQ(qb.QB_SESSION_ask_kernel_version(&v), 0);
  EXPECT_EQ(v.major, 8);
}

TEST_F(Kernel, FailureKnobFromTheNthCall) {
  QB_SESSION_kernel_version_t v{};
  ASSERT_EQ(qb.QB_SESSION_ask_kernel_version(&v), 0);
  // The third argument counts calls from this point on, not from the reset: the next two succeed,
  // and the third and later ones return 55.
  ASSERT_EQ(zrtestkernel_set_failure(ZRTESTKERNEL_OP_QB_SESSION_ask_kernel_version, 55, 3), 0);
  v = {};
  EXPECT_EQ(qb.QB_SESSION_ask_kernel_version(&v), 0);
  EXPECT_EQ(qb.QB_SESSION_ask_kernel_version(&v), 0);
  v = {};
  EXPECT_EQ(qb.QB_SESSION_ask_kernel_version(&v), 55);
  EXPECT_EQ(v.major, 0);  // a failing call does nothing
  EXPECT_EQ(qb.QB_SESSION_ask_kernel_version(&v), 55);
  // Failing calls count, and so does the one before the knob was set: 1 + 2 + 2.
  EXPECT_EQ(zrtestkernel_call_count(ZRTESTKERNEL_OP_QB_SESSION_ask_kernel_version), 5);
  // Code 0 removes the failure.
  ASSERT_EQ(zrtestkernel_set_failure(ZRTESTKERNEL_OP_QB_SESSION_ask_kernel_version, 0, 0), 0);
  EXPECT_EQ(qb.QB_SESSION_ask_kernel_version(&v), 0);

  // Every operation can be made to fail, STAMOD and STOMOD with their fail word.
  ASSERT_EQ(zrtestkernel_set_failure(ZRTESTKERNEL_OP_STAMOD, 77, 0), 0);
  // A start value of 0 fails from the first call on, as 1 does for QB_MEMORY_free below.
  EXPECT_EQ(qb.STAMOD(0, 0, nullptr), 77);
  ASSERT_EQ(zrtestkernel_set_failure(ZRTESTKERNEL_OP_QB_MEMORY_free, 78, 1), 0);
  EXPECT_EQ(qb.QB_MEMORY_free(nullptr), 78);
  // Operations are numbered 0 to 22, so 23 is the first number out of range.
  EXPECT_EQ(zrtestkernel_set_failure(23, 1, 0), ZRTESTKERNEL_err_bad_argument);
  EXPECT_EQ(zrtestkernel_set_failure(-1, 1, 0), ZRTESTKERNEL_err_bad_argument);
  EXPECT_EQ(zrtestkernel_call_count(23), -1);
  zrtestkernel_reset();
  EXPECT_EQ(qb.STAMOD(0, 0, nullptr), ZRTESTKERNEL_err_no_frustrum);
  // The reset cleared both the forced failure and the earlier calls, leaving only the call just
  // above.
  EXPECT_EQ(zrtestkernel_call_count(ZRTESTKERNEL_OP_STAMOD), 1);
}

TEST_F(Kernel, TableHoldsTheOperationsBoundByName) {
  // The order must match the slots of the table, since each name is compared with the slot at the
  // same position.
  const char* const names[ZRIOP_QB_OPERATION_COUNT] = {
      "QB_SESSION_ask_kernel_version", "STAMOD", "STOMOD", "QB_SESSION_register_frustrum",
      "QB_SESSION_ask_frustrum", "QB_MEMORY_register_callbacks", "QB_MEMORY_free",
      "QB_MEMORY_alloc", "QB_PART_receive", "QB_PART_transmit", "QB_BODY_ask_faces",
      "QB_ENTITY_ask_identifier", "QB_ATTDEF_find", "QB_ATTDEF_create", "QB_ATTRIB_create_empty",
      "QB_ATTRIB_set_doubles", "QB_ATTRIB_set_ints", "QB_ATTRIB_set_string",
      "QB_ATTRIB_ask_string", "QB_ATTRIB_ask_nth_int", "QB_PART_ask_all_attribs",
      "QB_ENTITY_ask_attribs", "QB_SESSION_ask_precision"};
  // RTLD_NOLOAD returns a handle only if the library is already in the process, so the symbols
  // compared are those of the copy in use and no second one is loaded. The versioned name is tried
  // before the plain one.
  void* library = dlopen("libzrtestkernel.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) library = dlopen("libzrtestkernel.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr) << dlerror();
  using Op = void (*)(void);
  // Reads the table as an array of function pointers, which rests on it holding nothing else.
  const Op* slots = reinterpret_cast<const Op*>(&qb);
  for (int i = 0; i < ZRIOP_QB_OPERATION_COUNT; ++i)
    EXPECT_EQ(reinterpret_cast<void*>(slots[i]), dlsym(library, names[i])) << names[i];
  // Even with RTLD_NOLOAD, dlopen adds a reference, which this gives back.
  dlclose(library);
}

TEST_F(Kernel, AlreadyRunningWithAHostTable) {
  const int allocs_before = host_allocs;
  const QB_SESSION_frustrum_s f = host_frustrum();
  // Puts the kernel into a running session without STAMOD, so the host's fstart is not called. The
  // null second argument leaves the kernel on its own heap.
  ASSERT_EQ(zrtestkernel_set_running(&f, nullptr), 0);
  EXPECT_EQ(h.fstarts, 0);
  QB_SESSION_frustrum_s asked{};
  ASSERT_EQ(qb.QB_SESSION_ask_frustrum(&asked), 0);
  EXPECT_EQ(asked.ffopwr, &ffopwr);
  double precision = 0.0;
  EXPECT_EQ(qb.QB_SESSION_ask_precision(&precision), 0);
  EXPECT_EQ(qb.STAMOD(0, 0, nullptr), ZRTESTKERNEL_err_running);
  EXPECT_EQ(zrtestkernel_set_running(&f, nullptr), ZRTESTKERNEL_err_running);
  EXPECT_NE(attdef("ZR2/CMOD_FACR_ATTRIBUTE"), 0);
  // The kernel's own heap serves it, and its blocks are counted as any others.
  h.files["in"] = build("body 1\nface 2\n", 0);
  const std::vector<int> bodies = receive("in");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(faces(bodies[0]).size(), 1u);
  EXPECT_EQ(host_allocs, allocs_before);
}

TEST_F(Kernel, LeakCounter) {
  start();
  h.files["in"] = build("body 1\nface 2\nface 3\n", 0);
  int n = 0;
  int* parts = nullptr;
  ASSERT_EQ(qb.QB_PART_receive("in", &kReceive, &n, &parts), 0);
  // One block for the list of bodies; the bodies themselves do not count as blocks.
  EXPECT_EQ(zrtestkernel_outstanding_blocks(), blocks_before + 1);
  int* face_list = nullptr;
  ASSERT_EQ(qb.QB_BODY_ask_faces(parts[0], &n, &face_list), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(zrtestkernel_outstanding_blocks(), blocks_before + 2);
  // Memory the kernel did not hand out is refused, not passed to the host's free.
  int mine = 0;
  EXPECT_EQ(qb.QB_MEMORY_free(&mine), ZRTESTKERNEL_err_unknown_block);
  EXPECT_EQ(qb.QB_MEMORY_free(face_list), 0);
  // The kernel forgets a block once it is freed, so freeing it twice is refused as unknown.
  EXPECT_EQ(qb.QB_MEMORY_free(face_list), ZRTESTKERNEL_err_unknown_block);
  // A reset leaves blocks the host still holds counted, and they can still be freed.
  zrtestkernel_reset();
  EXPECT_EQ(zrtestkernel_outstanding_blocks(), blocks_before + 1);
  EXPECT_EQ(qb.QB_MEMORY_free(parts), 0);
  EXPECT_EQ(zrtestkernel_outstanding_blocks(), blocks_before);
  // QB_MEMORY_alloc is counted too; an empty list is no block at all.
  start();
  void* block = nullptr;
  ASSERT_EQ(qb.QB_MEMORY_alloc(16, &block), 0);
  EXPECT_EQ(zrtestkernel_outstanding_blocks(), blocks_before + 1);
  EXPECT_EQ(qb.QB_MEMORY_free(block), 0);
  h.files["bare"] = build("body 1\n", 0);
  const std::vector<int> bodies = receive("bare");
  // Starts out non-null, so the null below must have been written by the call.
  face_list = reinterpret_cast<int*>(1);
  ASSERT_EQ(qb.QB_BODY_ask_faces(bodies[0], &n, &face_list), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(face_list, nullptr);
}

TEST_F(Kernel, NoMemoryCallbacksNoLists) {
  const QB_SESSION_frustrum_s f = host_frustrum();
  ASSERT_EQ(qb.QB_SESSION_register_frustrum(&f), 0);
  ASSERT_EQ(qb.STAMOD(0, 0, nullptr), 0);
  h.files["in"] = build("body 1\n", 0);
  // The start succeeds without memory callbacks; the receive fails because it has nowhere to
  // allocate the list it returns.
  receive("in", ZRTESTKERNEL_err_no_memory);
  // An allocator without its matching free is refused.
  const QB_MEMORY_frustrum_s half{host_alloc, nullptr};
  EXPECT_EQ(qb.QB_MEMORY_register_callbacks(&half), ZRTESTKERNEL_err_bad_argument);
}

// ---- definitions and attributes

TEST_F(Kernel, PredefinedDefinitions) {
  start();
  for (const char* name : {"ZR2/CMOD_FACR_ATTRIBUTE", "body_id", "VKL/RIDU_COLOUR"})
    EXPECT_NE(attdef(name), 0) << name;
  // This name is not among the kernel's own definitions; CreatingDefinitions adds it by hand.
  EXPECT_EQ(attdef("MONIKER/MONIKER_DATA_ATTRIB"), 0);
  // Their shapes, as a transmit writes them.
  h.files["in"] = build("body 1\nface 2\n", 0);
  const std::vector<int> bodies = receive("in");
  const int face = faces(bodies[0])[0];
  int a = 0;
  const int one = 1;
  const double colour[3] = {0.1, 0.2, 0.3};
  ASSERT_EQ(qb.QB_ATTRIB_create_empty(face, attdef("ZR2/CMOD_FACR_ATTRIBUTE"), &a), 0);
  // Sets only field 1. Field 0 stays empty and is written as a bare i= in the dump.
  ASSERT_EQ(qb.QB_ATTRIB_set_ints(a, 1, 1, &one), 0);
  ASSERT_EQ(qb.QB_ATTRIB_create_empty(bodies[0], attdef("body_id"), &a), 0);
  ASSERT_EQ(qb.QB_ATTRIB_create_empty(bodies[0], attdef("VKL/RIDU_COLOUR"), &a), 0);
  ASSERT_EQ(qb.QB_ATTRIB_set_doubles(a, 0, 3, colour), 0);
  const QB_PART_transmit_o_t options = transmit_options(0);
  ASSERT_EQ(qb.QB_PART_transmit(1, bodies.data(), "out", &options), 0);
  // The face attribute was created first but its definition comes last, because the order follows
  // the walk of the body and then its faces, not creation.
  EXPECT_EQ(dump(h.files["out"]),
            "schema SCH_1302000_1\n"
            "define body_id 5807 5006 i\n"
            "define VKL/RIDU_COLOUR 5806 5004,5006 r\n"
            "define ZR2/CMOD_FACR_ATTRIBUTE 5806 5004 i i\n"
            "body 1\n"
            "attrib body_id i=\n"
            "attrib VKL/RIDU_COLOUR r=0.10000000000000001,0.20000000000000001,0.29999999999999999\n"
            "face 2\n"
            "attrib ZR2/CMOD_FACR_ATTRIBUTE i= i=1\n");
  ASSERT_EQ(qb.STOMOD(), 0);

  // Without the face-record definition, until data brings it.
  zrtestkernel_set_cmod_defined(0);
  // The setting is made between two sessions, since the kernel makes its definitions when it
  // starts.
  ASSERT_EQ(qb.STAMOD(0, 0, nullptr), 0);
  EXPECT_EQ(attdef("ZR2/CMOD_FACR_ATTRIBUTE"), 0);
  EXPECT_NE(attdef("body_id"), 0);
  h.files["cmod"] = build("body 1\nface 2\nattrib ZR2/CMOD_FACR_ATTRIBUTE i=1 i=2\n", 0);
  receive("cmod");
  EXPECT_NE(attdef("ZR2/CMOD_FACR_ATTRIBUTE"), 0);
}

TEST_F(Kernel, CreatingDefinitions) {
  start();
  const int owners[] = {QB_CLASS_face, 5002, 5001};
  const int fields[] = {QB_FIELD_TYPE_integer, QB_FIELD_TYPE_integer, QB_FIELD_TYPE_string};
  const int bad_fields[] = {QB_FIELD_TYPE_integer, 5904};
  // The order matters: the second case repeats the first and is refused only because the first one
  // registered the name.
  const struct {
    QB_ATTDEF_sf sf;
    int status;
  } cases[] = {
      {{"MONIKER/MONIKER_DATA_ATTRIB", 5806, 3, owners, 3, fields}, 0},
      {{"MONIKER/MONIKER_DATA_ATTRIB", 5806, 3, owners, 3, fields}, ZRTESTKERNEL_err_name_taken},
      {{"body_id", 5807, 1, owners, 1, fields}, ZRTESTKERNEL_err_name_taken},
      {{"x", 1, 1, owners, 2, bad_fields}, ZRTESTKERNEL_err_bad_argument},
      {{"x", 1, 0, owners, 1, fields}, ZRTESTKERNEL_err_bad_argument},
      {{"x", 1, 1, nullptr, 1, fields}, ZRTESTKERNEL_err_bad_argument},
      {{"x", 1, 1, owners, -1, fields}, ZRTESTKERNEL_err_bad_argument},
      {{"x", 1, 1, owners, 1, nullptr}, ZRTESTKERNEL_err_bad_argument},
      {{"", 1, 1, owners, 1, fields}, ZRTESTKERNEL_err_bad_argument},
      {{"a b", 1, 1, owners, 1, fields}, ZRTESTKERNEL_err_bad_argument},
      {{nullptr, 1, 1, owners, 1, fields}, ZRTESTKERNEL_err_bad_argument},
  };
  for (const auto& c : cases) {
    int d = -1;
    // The null name is replaced for the message, as streaming a null character pointer is not
    // allowed.
    EXPECT_EQ(qb.QB_ATTDEF_create(&c.sf, &d), c.status) << (c.sf.name ? c.sf.name : "(null)");
    if (c.status == 0) {
      EXPECT_EQ(attdef(c.sf.name), d);
    }
  }
  // None of the refused definitions left a trace under the name x.
  EXPECT_EQ(attdef("x"), 0);
}

TEST_F(Kernel, AttributeOwnersAndFieldTypes) {
  start();
  h.files["in"] = build("body 1\nface 2\n", 0);
  // The helper frees the list it received; the body's tag stays valid without it.
  const int body = receive("in")[0];
  const int face = faces(body)[0];
  const int owners[] = {QB_CLASS_body};
  const int fields[] = {QB_FIELD_TYPE_string, QB_FIELD_TYPE_real, QB_FIELD_TYPE_integer};
  const QB_ATTDEF_sf sf{"mixed", 5806, 1, owners, 3, fields};
  int mixed = 0;
  ASSERT_EQ(qb.QB_ATTDEF_create(&sf, &mixed), 0);

  int a = 0;
  EXPECT_EQ(qb.QB_ATTRIB_create_empty(face, mixed, &a), ZRTESTKERNEL_err_bad_owner);
  EXPECT_EQ(qb.QB_ATTRIB_create_empty(body, attdef("ZR2/CMOD_FACR_ATTRIBUTE"), &a),
            ZRTESTKERNEL_err_bad_owner);
  // A body is no definition, a definition is no owner and, further down, an attribute cannot carry
  // attributes. These are bad entities, while a body or face of a class the definition does not
  // list is a bad owner.
  EXPECT_EQ(qb.QB_ATTRIB_create_empty(body, body, &a), ZRTESTKERNEL_err_bad_entity);
  EXPECT_EQ(qb.QB_ATTRIB_create_empty(mixed, mixed, &a), ZRTESTKERNEL_err_bad_entity);
  ASSERT_EQ(qb.QB_ATTRIB_create_empty(body, mixed, &a), 0);
  int on_attribute = 0;
  EXPECT_EQ(qb.QB_ATTRIB_create_empty(a, mixed, &on_attribute), ZRTESTKERNEL_err_bad_entity);

  const int ints[] = {5, 6};
  const double reals[] = {1.5};
  // The calls run while this table is initialised, from top to bottom, and the loop only compares
  // their results. The refused ones must therefore leave intact the values set by the first three,
  // which are read back below.
  const struct {
    const char* what;
    int status;
    int got;
  } cases[] = {
      {"string 0", 0, qb.QB_ATTRIB_set_string(a, 0, "abc")},
      {"doubles 1", 0, qb.QB_ATTRIB_set_doubles(a, 1, 1, reals)},
      {"ints 2", 0, qb.QB_ATTRIB_set_ints(a, 2, 2, ints)},
      {"ints 0", ZRTESTKERNEL_err_bad_field, qb.QB_ATTRIB_set_ints(a, 0, 1, ints)},
      {"doubles 2", ZRTESTKERNEL_err_bad_field, qb.QB_ATTRIB_set_doubles(a, 2, 1, reals)},
      {"string 1", ZRTESTKERNEL_err_bad_field, qb.QB_ATTRIB_set_string(a, 1, "x")},
      {"ints 3", ZRTESTKERNEL_err_bad_field, qb.QB_ATTRIB_set_ints(a, 3, 1, ints)},
      {"ints -1", ZRTESTKERNEL_err_bad_field, qb.QB_ATTRIB_set_ints(a, -1, 1, ints)},
      {"ints count", ZRTESTKERNEL_err_bad_argument, qb.QB_ATTRIB_set_ints(a, 2, -1, ints)},
      {"ints none", ZRTESTKERNEL_err_bad_argument, qb.QB_ATTRIB_set_ints(a, 2, 1, nullptr)},
      {"string none", ZRTESTKERNEL_err_bad_argument, qb.QB_ATTRIB_set_string(a, 0, nullptr)},
      {"not an attribute", ZRTESTKERNEL_err_bad_entity, qb.QB_ATTRIB_set_ints(body, 2, 1, ints)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.status) << c.what;

  int value = 0;
  EXPECT_EQ(qb.QB_ATTRIB_ask_nth_int(a, 2, 1, &value), 0);
  // Both indexes count from 0: value 1 of field 2, holding 5 and 6, is 6, and index 2 is already
  // past the end.
  EXPECT_EQ(value, 6);
  EXPECT_EQ(qb.QB_ATTRIB_ask_nth_int(a, 2, 2, &value), ZRTESTKERNEL_err_bad_field);
  EXPECT_EQ(qb.QB_ATTRIB_ask_nth_int(a, 2, -1, &value), ZRTESTKERNEL_err_bad_field);
  EXPECT_EQ(qb.QB_ATTRIB_ask_nth_int(a, 1, 0, &value), ZRTESTKERNEL_err_bad_field);
  char* text = nullptr;
  EXPECT_EQ(qb.QB_ATTRIB_ask_string(a, 2, &text), ZRTESTKERNEL_err_bad_field);
  ASSERT_EQ(qb.QB_ATTRIB_ask_string(a, 0, &text), 0);
  EXPECT_STREQ(text, "abc");
  // Only the successful call allocated a block; the one refused just before it did not.
  EXPECT_EQ(zrtestkernel_outstanding_blocks(), blocks_before + 1);
  EXPECT_EQ(qb.QB_MEMORY_free(text), 0);

  int identifier = 0;
  EXPECT_EQ(qb.QB_ENTITY_ask_identifier(face, &identifier), 0);
  EXPECT_EQ(identifier, 2);
  EXPECT_EQ(qb.QB_ENTITY_ask_identifier(a, &identifier), ZRTESTKERNEL_err_bad_entity);
}

TEST_F(Kernel, AllAttributesOfAPartWalkItsFaces) {
  start();
  // The definition names both owner classes, so one definition can sit on bodies and faces, and
  // the values 0 to 4 identify each attribute in the results.
  h.files["in"] = build(R"(
    define both 1 5004,5006 i
    body 1
    attrib both i=0
    attrib body_id i=5
    face 2
    attrib both i=1
    attrib both i=2
    face 3
    face 4
    attrib both i=3
    body 9
    attrib both i=4
  )", 0);
  const std::vector<int> bodies = receive("in");
  ASSERT_EQ(bodies.size(), 2u);
  const int both = attdef("both");
  // Reads the first integer of each attribute, turning tags that differ from run to run into
  // values that can be compared.
  auto values = [&](std::vector<int> attributes) {
    std::vector<int> out;
    for (int a : attributes) {
      int v = -1;
      EXPECT_EQ(qb.QB_ATTRIB_ask_nth_int(a, 0, 0, &v), 0);
      out.push_back(v);
    }
    return out;
  };
  int n = 0;
  int* items = nullptr;
  int status = qb.QB_PART_ask_all_attribs(bodies[0], both, &n, &items);
  // The body's own attribute comes first, then those of its faces in order. The body_id attribute
  // is filtered out, the face without attributes adds nothing, and body 9 is not touched.
  EXPECT_EQ(values(list(status, n, items)), (std::vector<int>{0, 1, 2, 3}));
  status = qb.QB_ENTITY_ask_attribs(bodies[0], both, &n, &items);
  // The entity query does not descend, so the attributes of the faces are missing here.
  EXPECT_EQ(values(list(status, n, items)), (std::vector<int>{0}));
  const std::vector<int> face_list = faces(bodies[0]);
  status = qb.QB_ENTITY_ask_attribs(face_list[0], both, &n, &items);
  EXPECT_EQ(values(list(status, n, items)), (std::vector<int>{1, 2}));
  status = qb.QB_ENTITY_ask_attribs(face_list[1], both, &n, &items);
  EXPECT_EQ(list(status, n, items).size(), 0u);
  status = qb.QB_PART_ask_all_attribs(bodies[1], both, &n, &items);
  EXPECT_EQ(values(list(status, n, items)), (std::vector<int>{4}));
  // Only a body counts as a part, and the filter must be a definition.
  EXPECT_EQ(qb.QB_PART_ask_all_attribs(face_list[0], both, &n, &items), ZRTESTKERNEL_err_bad_entity);
  EXPECT_EQ(qb.QB_PART_ask_all_attribs(bodies[0], bodies[1], &n, &items), ZRTESTKERNEL_err_bad_entity);
  EXPECT_EQ(qb.QB_ENTITY_ask_attribs(both, both, &n, &items), ZRTESTKERNEL_err_bad_entity);
}

TEST_F(Kernel, EntityOperationsNeedARunningKernel) {
  int d = 0;
  int n = 0;
  int* items = nullptr;
  EXPECT_EQ(qb.QB_ATTDEF_find("body_id", &d), QB_err_no_session);
  // The missing session is reported before the arguments are judged: 1 is no valid body here, and
  // the transmit below passes no parts at all.
  EXPECT_EQ(qb.QB_BODY_ask_faces(1, &n, &items), QB_err_no_session);
  EXPECT_EQ(qb.QB_PART_receive("in", &kReceive, &n, &items), QB_err_no_session);
  const QB_PART_transmit_o_t options = transmit_options(0);
  EXPECT_EQ(qb.QB_PART_transmit(0, nullptr, "out", &options), QB_err_no_session);
}

}  // namespace
