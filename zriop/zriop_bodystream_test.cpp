// A body's kernel stream: the saved version behind the transmit header, the partition as stored,
// and the refile through the stand-in kernel with colours and body identities.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/pfedit/pfedit.h"
#include "kelp/sm/sm.h"
#include "platform/kernel/zrtestkernel.h"
#include "zriop/zriop_kernel_data_test.h"
#include "testkit/files.h"
#include "testkit/partdata/partdata.h"
#include "zriop/zriop_bodystream.h"
#include "zriop/zriop_frustrum.h"
#include "zriop/zriop_om.h"
#include "zriop/zriop_kit_test_support.h"

namespace {

namespace pd = testkit::partdata;
namespace pf = testkit::partfile;
using zriop_parts_test::read_stream;

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// A transmit header whose part-1 line is padded to `pad` characters, then "KD" and two strings.
std::string header_bytes(size_t pad = 0) {
  return "**ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*********************\n"
         "**PART1;KEY=" +
         std::string(pad, 'k') + ";\n**PART2;SCHEMA=x;\n**PART3;\n**END_OF_HEADER" +
         std::string(66, '*') + "\n";
}
std::string saved_bytes(const std::string& key, size_t pad = 0) {
  return header_bytes(pad) + "KD" + be32(12) + "zrtestkernel" + be32(uint32_t(key.size())) + key +
         be32(0);
}

int saved(const std::string& bytes, QB_SESSION_kernel_version_t* v) {
  // A copy of exactly that size, so that a read past it is the sanitizer's to see.
  std::vector<char> copy(bytes.begin(), bytes.end());
  return ZRIOP__saved_version_of(copy.data(), copy.size(), v);
}

TEST(SavedVersion, SchemaKeysDecodeByTheirDigitCount) {
  struct Case {
    const char* key;
    int status, major, minor, build;
  } cases[] = {
      {"SCH_1203045_1", 0, 12, 3, 45},    {"SCH_805001_1", 0, 8, 5, 1},
      {"SCH_0000000_9", 0, 0, 0, 0},      {"SCH_9999999_", 0, 99, 99, 999},
      {"SCH_12030_1", -1, 0, 0, 0},       {"SCH_12030450_1", -1, 0, 0, 0},
      {"SCH_+123456_1", -1, 0, 0, 0},     {"SCH_ 123456_1", -1, 0, 0, 0},
      {"SCH_12-3456_1", -1, 0, 0, 0},     {"SCH_1203045", -1, 0, 0, 0},
      {"SCH1203045", -1, 0, 0, 0},        {"", -1, 0, 0, 0},
      {"_1302000_", 0, 13, 2, 0},         {"SCH_12O3045_1", -1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    QB_SESSION_kernel_version_t v{-7, -7, -7};
    ASSERT_EQ(c.status, decode_version(c.key, &v));
    QB_SESSION_kernel_version_t w{-7, -7, -7};
    EXPECT_EQ(c.status, saved(saved_bytes(c.key), &w));
    if (c.status != 0) continue;
    EXPECT_EQ(c.major, v.major);
    EXPECT_EQ(c.minor, v.minor);
    EXPECT_EQ(c.build, v.build);
    EXPECT_EQ(c.major, w.major);
    EXPECT_EQ(c.minor, w.minor);
    EXPECT_EQ(c.build, w.build);
  }
}

TEST(SavedVersion, TransmitVersionOfTheSavedOne) {
  struct Case {
    int major, minor, want;
  } cases[] = {{12, 3, 121}, {13, 2, 130}, {8, 5, 80}, {7, 4, 71},  {9, 0, 90},
               {10, 1, 101}, {11, 0, 110}, {6, 3, 60}, {14, 7, 140}};
  for (const Case& c : cases) {
    const QB_SESSION_kernel_version_t v{c.major, c.minor, 0};
    EXPECT_EQ(c.want, ZRIOP__transmit_version(&v)) << c.major << "." << c.minor;
  }
}

TEST(SavedVersion, HeaderWindowAndBadLengths) {
  QB_SESSION_kernel_version_t v{};
  // The end line past the first kilobyte still decodes, within the window.
  const std::string late = saved_bytes("SCH_1203000_1", 3000);
  ASSERT_GT(late.find("**END_OF_HEADER"), 1024u);
  EXPECT_EQ(0, saved(late, &v));
  EXPECT_EQ(12, v.major);

  const std::string good = saved_bytes("SCH_1203000_1");
  const size_t kd = good.find("KD");
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"no end line", "**PART1;\nKD" + be32(0) + be32(13) + "SCH_1203000_1"},
      {"end line without its newline", good.substr(0, good.find("**END_OF_HEADER") + 20)},
      {"no KD", good.substr(0, kd) + "XD" + good.substr(kd + 2)},
      {"cut in the first length", good.substr(0, kd + 4)},
      {"first string past the data", good.substr(0, kd + 2) + be32(1000) + "zrtestkernel"},
      {"second string past the data", good.substr(0, kd + 2 + 4 + 12 + 4 + 5)},
      {"length of 2^31", good.substr(0, kd + 2) + be32(0x80000000u) + good.substr(kd + 6)},
      {"length of 2^32 - 1",
       good.substr(0, kd + 2 + 4 + 12) + be32(0xffffffffu) + good.substr(kd + 2 + 4 + 12 + 4)},
      {"empty", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ZRIOP_err_kernel_version_unreadable, saved(c.bytes, &v)) << c.what;
}

// How a body partition keeps its transmit data.
enum class Form { header_plus, header, compressed, first_header };
struct Body {
  int id;
  std::string description;
  Form form = Form::header_plus;
};

// The transmit header and the kernel's data of built transmit data.
std::pair<std::string, std::string> split(const std::string& data) {
  const size_t kd = data.find("\nKD") + 1;
  return {data.substr(0, kd), data.substr(kd)};
}

// Parts of the kit with body partitions of stand-in kernel data.
class BodyStream : public zriop_parts_test::KitPartTest {
 protected:
  void SetUp() override {
    KitPartTest::SetUp();
    if (HasFatalFailure()) return;
    // The kernel reads data of another version only with that version's schema.
    const std::string kd = dir_.path("kd_schemas");
    ASSERT_EQ(0, mkdir(kd.c_str(), 0700));
    for (const char* key : {"sch_1203000_1", "sch_805000_1", "sch_704000_1", "sch_900000_1"})
      testkit::spit(kd + "/" + key + ".sch_txt", "schema line\n");
    ASSERT_EQ(0, ZRIOP_set_kd_schema_directory(kd.c_str()));
    zrtestkernel_reset();
  }
  void TearDown() override {
    for (ZRIOP_part_s* p : parts_) ZRIOP_close_part(p);
    parts_.clear();
    EXPECT_EQ(0, zrtestkernel_outstanding_blocks());
    EXPECT_EQ(0, ZRIOP__count_open_files());
    zrtestkernel_reset();
    ZRIOP__forget_kernel();
    KitPartTest::TearDown();
  }

  void bind_kernel() {
    ZRIOP_QB_interface_s table{};
    zrtestkernel_table(&table);
    ASSERT_EQ(0, ZRIOP_set_korvadine_functions(&table));
  }

  static std::string build(const std::string& description) {
    return zriop_kernel_test::kernel_data(description, false);
  }
  static std::string dump(const std::string& data) { return zriop_kernel_test::kernel_dump(data); }

  // Body 5: its own record (colour 2), faces 11 (colour 1), 12 (its body's colour), 13 (a
  // colour outside the table), and kernel face 14 without a record. Body 6: face 21 (colour 3).
  static pd::Part colour_part() {
    pd::Part p;
    p.uid = "kit-part-uid-0001";
    pd::Solid body5{false, 5, 0, -1, 0, 3, 2, 1, -1, true};
    pd::Solid body6{false, 6, 0, -1, 0, 3, 4, 1, -1, true};
    p.solids = {body5,
                {true, 5, 11, -1, 0, 3, 1, 1, 0, true},
                {true, 5, 12, -1, 0, 3, 32767, 1, 0, true},
                {true, 5, 13, -1, 0, 3, 9, 1, 0, true},
                body6,
                {true, 6, 21, -1, 0, 3, 3, 1, 4, true}};
    p.colors = std::vector<std::optional<pd::Rgb>>{pd::Rgb{0, 0, 0}, pd::Rgb{1, 0.25, 0},
                                                   pd::Rgb{0, 1, 0.5}, pd::Rgb{0, 0, 1},
                                                   pd::Rgb{0.5, 0.5, 0.5}};
    return p;
  }
  static std::vector<Body> colour_bodies() {
    return {{5, body_five("SCH_1203000_1")}, {6, body_six()}};
  }
  static std::string body_five(const std::string& key) {
    return "schema " + key +
           "\nbody 5\nattrib body_id i=5\n"
           "face 11\nattrib ZR2/CMOD_FACR_ATTRIBUTE i=7 i=1\n"
           "face 12\nattrib ZR2/CMOD_FACR_ATTRIBUTE i=7 i=2\n"
           "face 13\nattrib ZR2/CMOD_FACR_ATTRIBUTE i=9 i=1\n"
           "face 14\n";
  }
  static std::string body_six() {
    return "schema SCH_805000_1\nbody 6\nattrib body_id i=6\n"
           "face 21\nattrib ZR2/CMOD_FACR_ATTRIBUTE i=7 i=3\n";
  }

  // The part's file with its body partitions after the object partition.
  static pf::PartFile kit_file(pd::Part p, const std::vector<Body>& bodies) {
    p.bodies.clear();
    pf::PartFile f = pd::part_file(p);
    std::vector<pf::Partition> kernel;
    for (const Body& b : bodies) {
      const auto [header, data] = split(build(b.description));
      switch (b.form) {
        case Form::header_plus:
          kernel.push_back(pf::kernel_partition(10, b.id, header + "+", data));
          break;
        case Form::header:
          kernel.push_back(pf::kernel_partition(10, b.id, header, data));
          break;
        case Form::compressed:
          kernel.push_back(pf::kernel_partition(10, b.id, header, data, 9));
          break;
        case Form::first_header:
          kernel.push_back(pf::kernel_partition(10, b.id, "", data, 6));
          break;
      }
    }
    f.partitions.insert(f.partitions.begin() + 1, kernel.begin(), kernel.end());
    return f;
  }

  ZRIOP_part_s* open_part(const pf::PartFile& f, pf::Layout* layout = nullptr) {
    ZRIOP_part_s* part = open(write(f, "a.prt", layout));
    if (part != nullptr) parts_.push_back(part);
    return part;
  }

  // The stream an opener gives, read whole and closed; none, and a null stream, on failure.
  template <typename Open>
  static std::string drained(Open&& open, int* status) {
    CSTREAM_s* stream = reinterpret_cast<CSTREAM_s*>(&stream);
    *status = open(&stream);
    if (*status != 0) {
      EXPECT_EQ(nullptr, stream);
      return {};
    }
    const std::string bytes = read_stream(stream, {1000});
    EXPECT_EQ(0, ZRIOP_stream_close(stream));
    return bytes;
  }
  // The stream of the partition of that id.
  static std::string body(ZRIOP_part_s* part, int id, int version, int* status) {
    return drained(
        [&](CSTREAM_s** s) { return ZRIOP__open_korvadine_stream_of_id(part, id, version, s); },
        status);
  }
  // The same through the export, by body index.
  static std::string exported(ZRIOP_part_s* part, int index, int version, int* status) {
    return drained(
        [&](CSTREAM_s** s) { return ZRIOP_open_korvadine_stream(part, index, version, s); },
        status);
  }

  // The part's records, read under a mark whose objects are undone after, as the collection
  // reads them; the records take the colours of the kit's solids, as the collection gives them.
  static void collect(ZRIOP_part_s* part) {
    const int mark = ZRIOP__set_mark();
    EXPECT_EQ(0, ZRIOP__read_rm(part));
    EXPECT_EQ(0, ZRIOP__undo(mark));
    const pd::Part kit = colour_part();
    for (int i = 0; i < part->solid_info_count; ++i)
      for (const pd::Solid& solid : kit.solids)
        if (solid.body_id == part->solid_info[i].body && solid.entity == part->solid_info[i].entity)
          part->solid_info[i].color = solid.color;
  }

  // A refile of the partition, its records collected first.
  static std::string refile(ZRIOP_part_s* part, int id, int version, int* status) {
    if (part->solid_info_count == 0) collect(part);
    CSTREAM_s* in = nullptr;
    EXPECT_EQ(0, ZRIOP__open_partition_of_id(part, id, &in));
    CSTREAM_s* out = reinterpret_cast<CSTREAM_s*>(&out);
    *status = refileKorvadine(part, in, id, version, &out);
    if (*status != 0) {
      EXPECT_EQ(nullptr, out);
      return {};
    }
    const std::string bytes = read_stream(out, {1000});
    EXPECT_EQ(0, ZRIOP_stream_close(out));
    return bytes;
  }

  // The refiles the system log has recorded.
  static int refiling_lines() {
    const char* log = ERROR_ask_system_log();
    if (log == nullptr) return -1;
    const std::string text = testkit::slurp(log);
    int n = 0;
    for (size_t at = text.find("Refiling korvadine\n"); at != std::string::npos;
         at = text.find("Refiling korvadine\n", at + 1))
      ++n;
    return n;
  }
};

// Options 0 and no version: the partition's bytes as an independent reader makes them from the
// file: behind a header text with and without a final '+', compressed, and with the file's first
// header (h = 0). No kernel is bound.
TEST_F(BodyStream, AsStoredEqualsThePythonOracle) {
  ASSERT_TRUE(testkit::have("/usr/bin/python3", "python3"));
  const std::vector<Body> bodies = {{5, body_five("SCH_1203000_1"), Form::header_plus},
                                    {6, body_six(), Form::header},
                                    {7, body_five("SCH_1302000_1"), Form::compressed},
                                    {8, body_six(), Form::first_header}};
  pd::Part p = colour_part();
  p.solids.push_back({false, 7, 0, -1, 0, 3, 2, 1, -1, true});
  p.solids.push_back({false, 8, 0, -1, 0, 3, 2, 1, -1, true});
  pf::Layout layout;
  ZRIOP_part_s* part = open_part(kit_file(p, bodies), &layout);
  ASSERT_NE(nullptr, part);
  ASSERT_EQ(0, ZRIOP_set_options(part, 0));
  ASSERT_EQ(ZRIOP_KERNEL_NONE, ZRIOP__ask_kernel_mode());
  const std::string oracle = std::string(ZR_SOURCE_DIR) + "/zriop/partition_oracle.py";
  const std::string first_header = split(build(bodies[0].description)).first;
  for (size_t k = 0; k < bodies.size(); ++k) {
    SCOPED_TRACE(bodies[k].id);
    int status = -1;
    std::string want = testkit::run("/usr/bin/python3 " + testkit::shell_quoted(oracle) + " " +
                                        testkit::shell_quoted(dir_.path("a.prt")) + " " +
                                        std::to_string(layout.offsets[k + 1]),
                                    &status);
    ASSERT_EQ(0, status) << want;
    // The oracle knows no file-wide header; one with none takes the first partition's.
    if (bodies[k].form == Form::first_header) want = testkit::hex(first_header) + " " + want;
    const std::string got = body(part, bodies[k].id, 0, &status);
    ASSERT_EQ(0, status);
    EXPECT_EQ(want, testkit::hex(got) + "\n");
    EXPECT_EQ(got, exported(part, static_cast<int>(k), 0, &status));
    EXPECT_EQ(0, status);
    const std::string data = split(build(bodies[k].description)).second;
    ASSERT_GE(got.size(), data.size());
    EXPECT_EQ(data, got.substr(got.size() - data.size()));
  }
  EXPECT_EQ(ZRIOP_KERNEL_NONE, ZRIOP__ask_kernel_mode());
}

// A stream as stored belongs to the host until the host closes it, and may outlive its part:
// after the part's close it answers with a failure, and closing it touches nothing the part
// freed. Body 5 is stored plain, body 7 compressed. The run is a child that exits 0 only when
// every call answers so.
TEST_F(BodyStream, AStreamAsStoredOutlivesItsPart) {
  pd::Part p = colour_part();
  p.solids.push_back({false, 7, 0, -1, 0, 3, 2, 1, -1, true});
  const pf::PartFile file = kit_file(p, {{5, body_five("SCH_1203000_1"), Form::header},
                                         {6, body_six(), Form::header},
                                         {7, body_five("SCH_1203000_1"), Form::compressed}});
  for (int index : {0, 2}) {
    SCOPED_TRACE(index);
    EXPECT_EXIT(
        {
          ZRIOP_part_s* part = open(write(file, "a.prt"));
          bool ok = part != nullptr && ZRIOP_set_options(part, 0) == 0;
          CSTREAM_s* s = nullptr;
          ok = ok && ZRIOP_open_korvadine_stream(part, index, 0, &s) == 0;
          char buf[16384];
          int got = -1;
          ok = ok && ZRIOP_stream_read(s, 4, buf, &got) == 0 && got == 4;
          ok = ok && ZRIOP_close_part(part) == 0;
          const int late = ZRIOP_stream_read(s, sizeof buf, buf, &got);
          ok = ok && late != 0 && got == 0;
          int position = -1;
          ok = ok && ZRIOP_stream_seek(s, 0, 0, &position) != 0;
          ok = ok && ZRIOP_stream_close(s) == 0 && ZRIOP__count_open_files() == 0;
          std::fflush(stderr);
          std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(BodyStream, UnknownIdAndUnboundKernelLeaveNoStream) {
  ZRIOP_part_s* part = open_part(kit_file(colour_part(), colour_bodies()));
  ASSERT_NE(nullptr, part);
  int status = 0;
  body(part, 77, 0, &status);
  EXPECT_EQ(ZRIOP_err_no_such_body, status);
  // Binding mode 1: an asked version needs the kernel.
  ASSERT_EQ(0, ZRIOP_set_options(part, 0));
  const int logged = refiling_lines();
  body(part, 5, 120, &status);
  EXPECT_EQ(ZRIOP_err_kernel_not_available, status);
  EXPECT_EQ(logged, refiling_lines());
  EXPECT_EQ(0, ZRIOP__count_open_files());
}

// The saved version read from the partitions of a file: an end line past the first kilobyte is
// found, in a long header text or deep in the data; one past the 64 KiB window is not. The
// partitions are read inflated.
TEST_F(BodyStream, SavedVersionOfPartitions) {
  pf::PartFile f = kit_file(colour_part(), {{5, body_five("SCH_1203000_1"), Form::compressed}});
  const auto [header, data] = split(build(body_five("SCH_805000_1")));
  std::string padded = header;
  padded.insert(header.find("KEY=") + 4, std::string(3000, 'k'));
  const std::vector<pf::Partition> more = {
      pf::kernel_partition(10, 6, padded, data, 9),
      pf::kernel_partition(10, 7, "**PART1;\n", std::string(30000, 'x') + header + data, 9),
      pf::kernel_partition(10, 8, "**PART1;\n",
                           std::string(ZRIOP_SAVED_VERSION_WINDOW, 'x') + header + data, 9)};
  f.partitions.insert(f.partitions.begin() + 2, more.begin(), more.end());
  ZRIOP_part_s* part = open_part(f);
  ASSERT_NE(nullptr, part);
  struct Case {
    int id, status, major, minor;
  } cases[] = {{5, 0, 12, 3},
               {6, 0, 8, 5},
               {7, 0, 8, 5},
               {8, ZRIOP_err_kernel_version_unreadable, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    QB_SESSION_kernel_version_t v{};
    const int index = PFEDIT_partition_lookup_by_id(ZRIOP__part_file(part), c.id);
    ASSERT_GE(index, 0);
    ASSERT_EQ(c.status, get_saved_version(ZRIOP__part_file(part), index, &v));
    if (c.status != 0) continue;
    EXPECT_EQ(c.major, v.major);
    EXPECT_EQ(c.minor, v.minor);
  }
}

// The schema key the kernel writes, by the saved key, the asked version and the kernel's own.
TEST_F(BodyStream, TransmittedVersions) {
  bind_kernel();
  struct Case {
    const char* saved;
    int asked;
    int kernel_major, kernel_minor;
    const char* written;
  } cases[] = {
      {"SCH_1203000_1", 0, 13, 2, "SCH_1201000_1"},  {"SCH_1302000_1", 0, 13, 2, "SCH_1300000_1"},
      {"SCH_805000_1", 0, 13, 2, "SCH_800000_1"},    {"SCH_704000_1", 0, 13, 2, "SCH_701000_1"},
      {"SCH_900000_1", 0, 13, 2, "SCH_900000_1"},    {"SCH_1203000_1", 140, 13, 2, "SCH_1302000_1"},
      {"SCH_1203000_1", 140, 14, 0, "SCH_1400000_1"}, {"SCH_1203000_1", 110, 13, 2, "SCH_1100000_1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.saved) + " asked " + std::to_string(c.asked));
    ASSERT_EQ(0, zrtestkernel_set_version(c.kernel_major, c.kernel_minor, 0));
    ZRIOP_part_s* part = open(write(kit_file(colour_part(), {{5, body_five(c.saved)}}),
                                    "v" + std::to_string(n++) + ".prt"));
    ASSERT_NE(nullptr, part);
    int status = -1;
    std::string out;
    if (c.asked == 0) {
      // Refiled at the saved version, as the stream is when the options ask for a refile.
      QB_SESSION_kernel_version_t v{};
      ASSERT_EQ(0, get_saved_version(ZRIOP__part_file(part), 1, &v));
      out = refile(part, 5, ZRIOP__transmit_version(&v), &status);
    } else {
      ASSERT_EQ(0, ZRIOP_set_options(part, 0));
      out = body(part, 5, c.asked, &status);
    }
    EXPECT_EQ(0, ZRIOP_close_part(part));
    ASSERT_EQ(0, status);
    const std::string text = dump(out);
    EXPECT_NE(std::string::npos, text.find(std::string("schema ") + c.written + "\n")) << text;
  }
}

// Option 1 alone: a face of its own colour takes it, a face of colour 32767 its body's, a face
// without a record or with a colour outside the table none. The records do not move.
TEST_F(BodyStream, ColoursOfThePartOnTheRefiledFaces) {
  bind_kernel();
  ZRIOP_part_s* part = open_part(kit_file(colour_part(), colour_bodies()));
  ASSERT_NE(nullptr, part);
  part->options = ZRIOP_option_face_colors;
  int status = -1;
  const int logged = refiling_lines();
  const std::string text = dump(refile(part, 5, 0, &status));
  ASSERT_EQ(0, status);
  EXPECT_EQ(logged + 1, refiling_lines());
  EXPECT_EQ(
      "schema SCH_1302000_1\n"
      "define body_id 5807 5006 i\n"
      "define ZR2/CMOD_FACR_ATTRIBUTE 5806 5004 i i\n"
      "define VKL/RIDU_COLOUR 5806 5004,5006 r\n"
      "body 5\n"
      "attrib body_id i=5\n"
      "face 11\n"
      "attrib ZR2/CMOD_FACR_ATTRIBUTE i=7 i=1\n"
      "attrib VKL/RIDU_COLOUR r=1,0.25,0\n"
      "face 12\n"
      "attrib ZR2/CMOD_FACR_ATTRIBUTE i=7 i=2\n"
      "attrib VKL/RIDU_COLOUR r=0,1,0.5\n"
      "face 13\n"
      "attrib ZR2/CMOD_FACR_ATTRIBUTE i=9 i=1\n"
      "face 14\n",
      text);
  // The search order is kept beside the records, which stay where the reader put them.
  ASSERT_TRUE(part->solid_info_sorted);
  ASSERT_NE(nullptr, part->solid_info_order);
  const std::vector<std::pair<int, int>> stored = {{5, 0}, {6, 0}, {5, 11}, {5, 12}, {5, 13}, {6, 21}};
  ASSERT_EQ(static_cast<int>(stored.size()), part->solid_info_count);
  for (int i = 0; i < part->solid_info_count; ++i) {
    EXPECT_EQ(stored[i].first, part->solid_info[i].body) << i;
    EXPECT_EQ(stored[i].second, part->solid_info[i].entity) << i;
  }
  const std::vector<int> order(part->solid_info_order, part->solid_info_order + 7);
  EXPECT_EQ((std::vector<int>{6, 2, 3, 4, 0, 5, 1}), order);

  // Records dropped or added since: the order is made anew, and the search still finds them.
  part->solid_info_count = 3;
  const std::string fewer = dump(refile(part, 5, 0, &status));
  ASSERT_EQ(0, status);
  EXPECT_EQ(std::string::npos, fewer.find("r=0,1,0.5")) << fewer;  // face 12's record is gone
  EXPECT_NE(std::string::npos, fewer.find("r=1,0.25,0")) << fewer;
  EXPECT_EQ(3, part->solid_info_order[0]);
  part->solid_info_count = 6;
  EXPECT_EQ(text, dump(refile(part, 5, 0, &status)));
  EXPECT_EQ(6, part->solid_info_order[0]);
}

// Option 2 alone: the body's identity and a GUID per part key, in the order the keys first
// appear on the faces, made from the MD5 digest of the part's unique id as Python makes it.
TEST_F(BodyStream, MonikersOfTheBody) {
  ASSERT_TRUE(testkit::have("/usr/bin/python3", "python3"));
  bind_kernel();
  ZRIOP_part_s* part = open_part(kit_file(colour_part(), colour_bodies()));
  ASSERT_NE(nullptr, part);
  part->options = ZRIOP_option_monikers;
  int status = -1;
  const std::string text = dump(refile(part, 5, 0, &status));
  ASSERT_EQ(0, status);
  const std::string script =
      "import hashlib, uuid\n"
      "d = hashlib.md5(b'kit-part-uid-0001').digest()\n"
      "for key in (7, 9):\n"
      "    u = uuid.UUID(fields=(key, 0, (d[6] << 8) | d[7], d[8], d[9],\n"
      "                          int.from_bytes(d[10:16], 'big')))\n"
      "    print('{%s}' % u)\n";
  const std::string guids = testkit::run("/usr/bin/python3 -c " + testkit::shell_quoted(script),
                                         &status);
  ASSERT_EQ(0, status) << guids;
  const size_t cut = guids.find('\n');
  const std::string first = guids.substr(0, cut), second = guids.substr(cut + 1, cut);
  EXPECT_EQ(
      "schema SCH_1302000_1\n"
      "define body_id 5807 5006 i\n"
      "define MONIKER/BODY_ID_ATTRIB 5807 5006 r s\n"
      "define MONIKER/GUID_TABLE_ATTRIB 5806 5006 s s i\n"
      "define ZR2/CMOD_FACR_ATTRIBUTE 5806 5004 i i\n"
      "define MONIKER/MONIKER_DATA_ATTRIB 5806 5004,5002,5001 i i s\n"
      "body 5\n"
      "attrib body_id i=5\n"
      "attrib MONIKER/BODY_ID_ATTRIB r=5 s=\"ZRIOP\"\n"
      "attrib MONIKER/GUID_TABLE_ATTRIB s=\"" + first + "\" s=\"Calvermoore\" i=0\n"
      "attrib MONIKER/GUID_TABLE_ATTRIB s=\"" + second + "\" s=\"Calvermoore\" i=1\n"
      "face 11\n"
      "attrib ZR2/CMOD_FACR_ATTRIBUTE i=7 i=1\n"
      "attrib MONIKER/MONIKER_DATA_ATTRIB i=0 i=1 s=\"\"\n"
      "face 12\n"
      "attrib ZR2/CMOD_FACR_ATTRIBUTE i=7 i=2\n"
      "attrib MONIKER/MONIKER_DATA_ATTRIB i=0 i=2 s=\"\"\n"
      "face 13\n"
      "attrib ZR2/CMOD_FACR_ATTRIBUTE i=9 i=1\n"
      "attrib MONIKER/MONIKER_DATA_ATTRIB i=1 i=1 s=\"\"\n"
      "face 14\n",
      text);

  // The GUID itself: Data1 0, the digest's bytes 4 to 15.
  UUID_t guid{};
  construct_guid(part, &guid);
  EXPECT_EQ(0u, guid.Data1);
  EXPECT_EQ(first.substr(1 + 9 + 5, 4), [&] {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04x", guid.Data3);
    return std::string(hex);
  }());
}

// Data from which the kernel receives no part: with both options the refile colours and names
// nothing, asks the kernel about no face, and still transmits what it received.
TEST_F(BodyStream, DataWithoutABodyIsRefiledWithNothingAdded) {
  bind_kernel();
  std::vector<Body> bodies = colour_bodies();
  bodies.push_back({7, "schema SCH_1203000_1\n"});
  ZRIOP_part_s* part = open_part(kit_file(colour_part(), bodies));
  ASSERT_NE(nullptr, part);
  ASSERT_EQ(0, ZRIOP_set_options(part, ZRIOP_option_face_colors | ZRIOP_option_monikers));
  int status = -1;
  const std::string out = body(part, 7, 0, &status);
  ASSERT_EQ(0, status);
  EXPECT_EQ("schema SCH_1201000_1\n", dump(out));
  EXPECT_EQ(1, zrtestkernel_call_count(ZRTESTKERNEL_OP_QB_PART_receive));
  EXPECT_EQ(1, zrtestkernel_call_count(ZRTESTKERNEL_OP_QB_PART_transmit));
  for (int op : {ZRTESTKERNEL_OP_QB_BODY_ask_faces, ZRTESTKERNEL_OP_QB_ENTITY_ask_identifier,
                 ZRTESTKERNEL_OP_QB_ATTDEF_find, ZRTESTKERNEL_OP_QB_ATTDEF_create,
                 ZRTESTKERNEL_OP_QB_ATTRIB_create_empty})
    EXPECT_EQ(0, zrtestkernel_call_count(op)) << op;
  // The same part's body is refiled with its colours and names after it.
  const std::string five = dump(body(part, 5, 0, &status));
  ASSERT_EQ(0, status);
  EXPECT_NE(std::string::npos, five.find("attrib VKL/RIDU_COLOUR r=1,0.25,0\n")) << five;
  EXPECT_NE(std::string::npos, five.find("attrib MONIKER/BODY_ID_ATTRIB r=5")) << five;
}

// An injected kernel failure n of an operation the refile depends on gives n + 820000 and no
// stream; a failure in the colours or monikers does not change the refile. Either way the kernel
// is left as it was found (stopped, or running with its own callbacks), every stream and file
// is closed and every kernel block given back.
TEST_F(BodyStream, KernelFailuresAndWhatIsLeftAfter) {
  bind_kernel();
  ZRIOP_part_s* part = open_part(kit_file(colour_part(), colour_bodies()));
  ASSERT_NE(nullptr, part);
  struct Case {
    int operation;
    bool changes_status;
  } cases[] = {
      {ZRTESTKERNEL_OP_STAMOD, true},
      {ZRTESTKERNEL_OP_QB_PART_receive, true},
      {ZRTESTKERNEL_OP_QB_SESSION_ask_kernel_version, true},
      {ZRTESTKERNEL_OP_QB_PART_transmit, true},
      {ZRTESTKERNEL_OP_QB_BODY_ask_faces, false},
      {ZRTESTKERNEL_OP_QB_ATTDEF_find, false},
      {ZRTESTKERNEL_OP_QB_ENTITY_ask_identifier, false},
      {ZRTESTKERNEL_OP_QB_ATTRIB_create_empty, false},
      {ZRTESTKERNEL_OP_QB_ATTRIB_set_doubles, false},
      {ZRTESTKERNEL_OP_QB_ATTDEF_create, false},
      {ZRTESTKERNEL_OP_QB_ATTRIB_set_string, false},
  };
  ZRIOP_QB_interface_s kernel{};
  zrtestkernel_table(&kernel);
  for (bool running : {false, true}) {
    QB_SESSION_frustrum_s before{};
    if (running) {
      ASSERT_EQ(0, zrtestkernel_set_running(nullptr, nullptr));
      ASSERT_EQ(0, kernel.QB_SESSION_ask_frustrum(&before));
    }
    for (const Case& c : cases) {
      if (running && c.operation == ZRTESTKERNEL_OP_STAMOD) continue;
      SCOPED_TRACE(std::to_string(c.operation) + (running ? " running" : " stopped"));
      const int code = 50 + c.operation;
      ASSERT_EQ(0, zrtestkernel_set_failure(c.operation, code, 0));
      int status = -1;
      const std::string out = refile(part, 5, 0, &status);
      ASSERT_EQ(0, zrtestkernel_set_failure(c.operation, 0, 0));
      EXPECT_EQ(c.changes_status ? code + 820000 : 0, status);
      if (status == 0) {
        EXPECT_NE(std::string::npos, dump(out).find("body 5\n"));
      }
      double precision = 0;
      if (running) {
        EXPECT_EQ(0, kernel.QB_SESSION_ask_precision(&precision));
        QB_SESSION_frustrum_s after{};
        ASSERT_EQ(0, kernel.QB_SESSION_ask_frustrum(&after));
        EXPECT_EQ(0, std::memcmp(&before, &after, sizeof before));
      } else {
        EXPECT_EQ(QB_err_no_session, kernel.QB_SESSION_ask_precision(&precision));
      }
      EXPECT_EQ(0, zrtestkernel_outstanding_blocks());
      EXPECT_EQ(0, ZRIOP__count_open_files());
    }
  }
}

// Kernel codes fill a range of their own above the offset; a kernel code too large for it, or
// below 1, would pass for another module's code (960001 for the part-file layer's 1780001) and
// comes back as the out-of-range code instead.
TEST_F(BodyStream, KernelCodesStayInTheirRange) {
  bind_kernel();
  ZRIOP_part_s* part = open_part(kit_file(colour_part(), colour_bodies()));
  ASSERT_NE(nullptr, part);
  const int largest = ZRIOP_KERNEL_ERROR_LAST - ZRIOP_KERNEL_ERROR_OFFSET;
  const struct {
    int kernel;
    int host;
  } cases[] = {{1, ZRIOP_KERNEL_ERROR_OFFSET + 1},
               {ZRTESTKERNEL_err_corrupt, ZRIOP_KERNEL_ERROR_OFFSET + ZRTESTKERNEL_err_corrupt},
               {largest, ZRIOP_KERNEL_ERROR_LAST},
               {largest + 1, ZRIOP_err_kernel_code_out_of_range},
               {PFEDIT_err_corrupt - ZRIOP_KERNEL_ERROR_OFFSET, ZRIOP_err_kernel_code_out_of_range},
               {-5, ZRIOP_err_kernel_code_out_of_range}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kernel);
    ASSERT_EQ(0, zrtestkernel_set_failure(ZRTESTKERNEL_OP_QB_PART_receive, c.kernel, 0));
    int status = -1;
    refile(part, 5, 0, &status);
    ASSERT_EQ(0, zrtestkernel_set_failure(ZRTESTKERNEL_OP_QB_PART_receive, 0, 0));
    EXPECT_EQ(c.host, status);
    EXPECT_TRUE(ZRIOP_is_kernel_error(status) == (c.host != ZRIOP_err_kernel_code_out_of_range));
  }
  for (int code : {400001, 580044, PFEDIT_err_corrupt, CFI_err_file_not_found, 870001})
    EXPECT_FALSE(ZRIOP_is_kernel_error(code)) << code;
}

// The journal lines of the stream exports, with pointers masked: a stream, and an id that names
// no partition.
TEST_F(BodyStream, JournalLines) {
  const std::string path = write(kit_file(colour_part(), colour_bodies()));
  ZRIOP_exit_module();
  const std::string journal = dir_.path("journal.txt");
  setenv("ZRIOP_JOURNAL", journal.c_str(), 1);
  ASSERT_EQ(0, ZRIOP_init_module());
  ASSERT_EQ(0, ZRIOP_set_zr_schema_directory(schemas_.c_str()));
  ZRIOP_part_s* part = open(path);
  ASSERT_NE(nullptr, part);
  ASSERT_EQ(0, ZRIOP_set_options(part, 0));
  int status = -1;
  body(part, 6, 0, &status);
  EXPECT_EQ(0, status);
  body(part, 77, 0, &status);
  EXPECT_EQ(ZRIOP_err_no_such_body, status);
  exported(part, 1, 0, &status);
  EXPECT_EQ(0, status);
  int version = 0;
  EXPECT_EQ(0, ZRIOP_ask_saved_korvadine_version(part, 0, &version));
  EXPECT_EQ(ZRIOP_err_no_such_body, ZRIOP_ask_saved_korvadine_version(part, 2, &version));
  ZRIOP_close_part(part);
  ZRIOP_exit_module();
  unsetenv("ZRIOP_JOURNAL");

  std::string text = testkit::slurp(journal);
  text = std::regex_replace(text, std::regex("0x[0-9a-f]+"), "P");
  const size_t from = text.find("ZRIOP__open");
  ASSERT_NE(std::string::npos, from) << text;
  text = text.substr(from, text.find("ZRIOP_close_part") - from);
  EXPECT_EQ(0u, text.find("ZRIOP__open_korvadine_stream_of_id P 6 0\n"
                          "    P => 0\n")) << text;
  EXPECT_NE(std::string::npos, text.find("ZRIOP__open_korvadine_stream_of_id P 77 0\n"
                                         "    (nil) => 400014\n"));
  EXPECT_NE(std::string::npos, text.find("ZRIOP_open_korvadine_stream P 1 0\n"
                                         "    P => 0\n")) << text;
  EXPECT_NE(std::string::npos, text.find("ZRIOP_ask_saved_korvadine_version P 0\n"
                                         "    123 => 0\n")) << text;
  EXPECT_NE(std::string::npos, text.find("ZRIOP_ask_saved_korvadine_version P 2\n"
                                         "    0 => 400014\n")) << text;
}

// What the refile does after each kernel call: a stream offered and never opened is closed and
// no longer openable by its name; one the kernel opened and left open is closed through its
// file, whose record goes; one the kernel closed is not touched again.
TEST_F(BodyStream, StreamsTheKernelLeftAreClosedOnce) {
  const char data[] = "**PART1;\n**END_OF_HEADER\nKD";
  auto offered = [&] {
    CSTREAM_memory_buffer_s* buffer = nullptr;
    EXPECT_EQ(0, ZRIOP_create_memory_buffer(&buffer));
    CSTREAM_s* stream = nullptr;
    EXPECT_EQ(0, ZRIOP_create_memory_stream(buffer, &stream));
    int written = 0;
    EXPECT_EQ(0, ZRIOP_stream_write(stream, sizeof data - 1, data, &written));
    int position = -1;
    EXPECT_EQ(0, ZRIOP_stream_seek(stream, 0, 0, &position));
    EXPECT_EQ(0, ZRIOP_stream_control(stream, 1, 1, nullptr));  // the buffer goes with it
    ZRIOP__register_kernel_stream(stream);
    return stream;
  };
  auto open_by_name = [](CSTREAM_s* stream, int* strid) {
    char name[ZRIOP_STREAM_NAME_ROOM];
    ZRIOP__kernel_stream_name(stream, name);
    int guise = ZRIOP_GUISE_transmit, format = ZRIOP_FORMAT_binary, length = int(strlen(name));
    int skip = 0, ifail = -1;
    FFOPRD(&guise, &format, name, &length, &skip, strid, &ifail);
    return ifail;
  };
  int strid = 0;

  // Never opened.
  CSTREAM_s* never = offered();
  EXPECT_TRUE(ZRIOP__close_kernel_stream(never));
  EXPECT_EQ(0, ZRIOP__count_open_files());
  // Opened and left open.
  CSTREAM_s* left = offered();
  ASSERT_EQ(0, open_by_name(left, &strid));
  EXPECT_EQ(1, ZRIOP__count_open_files());
  EXPECT_TRUE(ZRIOP__close_kernel_stream(left));
  EXPECT_EQ(0, ZRIOP__count_open_files());
  EXPECT_EQ(nullptr, ZRIOP__find_open_file(strid));
  // Opened and closed by the kernel.
  CSTREAM_s* closed = offered();
  ASSERT_EQ(0, open_by_name(closed, &strid));
  int guise = ZRIOP_GUISE_transmit, action = 1, ifail = -1;
  FFCLOS(&guise, &strid, &action, &ifail);
  ASSERT_EQ(0, ifail);
  EXPECT_FALSE(ZRIOP__close_kernel_stream(closed));
  EXPECT_EQ(0, ZRIOP__count_open_files());
}

}  // namespace

namespace {

// The saved version of each reported body, and what an unreadable header, a body index outside
// the reported ones and a missing kernel give through the exports: no stream, version 0.
TEST_F(BodyStream, SavedVersionsAndRefusalsThroughTheExports) {
  pd::Part p = colour_part();
  p.solids.push_back({false, 9, 0, -1, 0, 3, 2, 1, -1, true});
  pf::PartFile f = kit_file(p, colour_bodies());
  f.partitions.insert(f.partitions.begin() + 3,
                      pf::kernel_partition(10, 9, "**PART1;\n", "no end line here"));
  ZRIOP_part_s* part = open_part(f);
  ASSERT_NE(nullptr, part);
  int n = 0;
  ASSERT_EQ(0, ZRIOP_ask_body_count(part, &n));
  ASSERT_EQ(3, n);
  struct Case {
    int body, status, version;
  } cases[] = {{0, 0, 123},
               {1, 0, 85},
               {2, ZRIOP_err_kernel_version_unreadable, 0},
               {3, ZRIOP_err_no_such_body, 0},
               {-1, ZRIOP_err_no_such_body, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    int version = -7;
    EXPECT_EQ(c.status, ZRIOP_ask_saved_korvadine_version(part, c.body, &version));
    EXPECT_EQ(c.version, version);
  }
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_ask_saved_korvadine_version(part, 0, nullptr));
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_open_korvadine_stream(part, 0, 0, nullptr));

  // A refile that cannot read the saved version, and one without a kernel (binding mode 1).
  int status = 0;
  exported(part, 2, 0, &status);
  EXPECT_EQ(ZRIOP_err_kernel_version_unreadable, status);
  exported(part, 3, 0, &status);
  EXPECT_EQ(ZRIOP_err_no_such_body, status);
  ASSERT_EQ(0, ZRIOP_set_options(part, 0));
  exported(part, 0, 120, &status);
  EXPECT_EQ(ZRIOP_err_kernel_not_available, status);
  EXPECT_EQ(0, ZRIOP__count_open_files());
}

// The default options through the export: the collection's colours and the monikers together,
// at the saved version.
TEST_F(BodyStream, RefiledThroughTheExportWithColoursAndMonikers) {
  bind_kernel();
  ZRIOP_part_s* part = open_part(kit_file(colour_part(), colour_bodies()));
  ASSERT_NE(nullptr, part);
  int options = 0;
  ASSERT_EQ(0, ZRIOP_ask_options(part, &options));
  ASSERT_EQ(ZRIOP_option_face_colors | ZRIOP_option_monikers, options);
  int status = -1;
  const std::string text = dump(exported(part, 0, 0, &status));
  ASSERT_EQ(0, status);
  const size_t guid = text.find("s=\"{");
  ASSERT_NE(std::string::npos, guid) << text;
  std::string masked = std::regex_replace(text, std::regex("\\{[0-9a-f-]{36}\\}"), "{G}");
  EXPECT_EQ(
      "schema SCH_1201000_1\n"
      "define body_id 5807 5006 i\n"
      "define MONIKER/BODY_ID_ATTRIB 5807 5006 r s\n"
      "define MONIKER/GUID_TABLE_ATTRIB 5806 5006 s s i\n"
      "define ZR2/CMOD_FACR_ATTRIBUTE 5806 5004 i i\n"
      "define VKL/RIDU_COLOUR 5806 5004,5006 r\n"
      "define MONIKER/MONIKER_DATA_ATTRIB 5806 5004,5002,5001 i i s\n"
      "body 5\n"
      "attrib body_id i=5\n"
      "attrib MONIKER/BODY_ID_ATTRIB r=5 s=\"ZRIOP\"\n"
      "attrib MONIKER/GUID_TABLE_ATTRIB s=\"{G}\" s=\"Calvermoore\" i=0\n"
      "attrib MONIKER/GUID_TABLE_ATTRIB s=\"{G}\" s=\"Calvermoore\" i=1\n"
      "face 11\n"
      "attrib ZR2/CMOD_FACR_ATTRIBUTE i=7 i=1\n"
      "attrib VKL/RIDU_COLOUR r=1,0.25,0\n"
      "attrib MONIKER/MONIKER_DATA_ATTRIB i=0 i=1 s=\"\"\n"
      "face 12\n"
      "attrib ZR2/CMOD_FACR_ATTRIBUTE i=7 i=2\n"
      "attrib VKL/RIDU_COLOUR r=0,1,0.5\n"
      "attrib MONIKER/MONIKER_DATA_ATTRIB i=0 i=2 s=\"\"\n"
      "face 13\n"
      "attrib ZR2/CMOD_FACR_ATTRIBUTE i=9 i=1\n"
      "attrib MONIKER/MONIKER_DATA_ATTRIB i=1 i=1 s=\"\"\n"
      "face 14\n",
      masked);
  // Body 6, saved by 8.5, is written as 8.0 with its one face's colour.
  const std::string six = dump(exported(part, 1, 0, &status));
  ASSERT_EQ(0, status);
  EXPECT_EQ(0u, six.find("schema SCH_800000_1\n")) << six;
  EXPECT_NE(std::string::npos, six.find("face 21\nattrib ZR2/CMOD_FACR_ATTRIBUTE i=7 i=3\n"
                                        "attrib VKL/RIDU_COLOUR r=0,0,1\n"))
      << six;
}

// Every answer the part gives of its bodies, groups and facets.
std::string answers(ZRIOP_part_s* part) {
  std::string out;
  auto add = [&out](int value) { out += std::to_string(value) + " "; };
  int n = -1;
  add(ZRIOP_ask_body_count(part, &n));
  add(n);
  out += "bodies\n";
  for (int b = 0; b < n; ++b) {
    char key[64] = "";
    int type = -1, index = -2;
    add(ZRIOP_ask_body_key(part, b, key));
    add(ZRIOP_ask_body_type(part, b, &type));
    add(type);
    add(ZRIOP_ask_body_index_from_key(part, key, &index));
    add(index);
    out += std::string(key) + "\n";
  }
  int groups = -1;
  add(ZRIOP_ask_group_count(part, &groups));
  add(groups);
  out += "groups\n";
  for (int g = 0; g < groups; ++g) {
    char name[64] = "";
    int count = -1;
    add(ZRIOP_ask_group_name(part, g, name));
    add(ZRIOP_ask_group_body_count(part, g, &count));
    out += std::string(name) + ":";
    for (int i = 0; i < count; ++i) {
      int body = -2;
      add(ZRIOP_ask_group_body_index(part, g, i, &body));
      add(body);
    }
    out += "\n";
  }
  ZRIOP_facet_data_s* data = nullptr;
  add(ZRIOP_ask_facet_data_from_key(part, "F100-2", -1, -1, -1, -1, &data));
  if (data != nullptr) {
    add(ZRIOP_facet_get_num_faces(data));
    EXPECT_EQ(0, ZRIOP_delete_facet_data(data));
  }
  out += "facets\n";
  return out;
}

// A refile orders the records for its colour search beside them; every query of the part's
// bodies, groups and facets answers afterwards as it did before.
TEST_F(BodyStream, QueriesAnswerTheSameAfterARefile) {
  bind_kernel();
  // Body 2's record ahead of body 1's, so that records sorted in place would move under the
  // reference set's member indices and the faces' owners.
  pd::Part p = pd::sample_part();
  const std::vector<pd::Solid> kit = p.solids;
  p.solids = {kit[3], kit[0], kit[1], kit[2]};
  p.solids[1].entity = 0;
  p.solids[2].owner = p.solids[3].owner = 1;
  p.refsets[0].members = {{pd::Member::Kind::solid, 1}, {pd::Member::Kind::solid, 0},
                          {pd::Member::Kind::facet, 0}};
  const std::vector<Body> bodies = {
      {1, "schema SCH_1302000_1\nbody 1\nattrib body_id i=1\n"
          "face 11\nattrib ZR2/CMOD_FACR_ATTRIBUTE i=7 i=1\n"
          "face 12\nattrib ZR2/CMOD_FACR_ATTRIBUTE i=7 i=2\n"},
      {2, "schema SCH_1302000_1\nbody 2\nattrib body_id i=2\n"}};
  ZRIOP_part_s* part = open_part(kit_file(p, bodies));
  ASSERT_NE(nullptr, part);
  const std::string before = answers(part);
  ASSERT_EQ(0u, before.find("0 2 bodies\n")) << before;
  ASSERT_NE(std::string::npos, before.find("MODEL")) << before;
  std::vector<std::pair<int, int>> records;
  for (int i = 0; i < part->solid_info_count; ++i)
    records.push_back({part->solid_info[i].body, part->solid_info[i].entity});
  for (int b = 0; b < 2; ++b) {
    int status = -1;
    const std::string text = dump(exported(part, b, 0, &status));
    ASSERT_EQ(0, status);
    EXPECT_NE(std::string::npos, text.find("MONIKER/BODY_ID_ATTRIB")) << text;
  }
  ASSERT_TRUE(part->solid_info_sorted);
  EXPECT_EQ(before, answers(part));
  ASSERT_EQ(static_cast<int>(records.size()), part->solid_info_count);
  for (int i = 0; i < part->solid_info_count; ++i) {
    EXPECT_EQ(records[i].first, part->solid_info[i].body) << i;
    EXPECT_EQ(records[i].second, part->solid_info[i].entity) << i;
  }
}

}  // namespace
