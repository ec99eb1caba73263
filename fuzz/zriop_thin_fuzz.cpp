// A part's object data from outside bytes through the thin library (libzriop_thin.so, over
// libkelp.so and libzrmath.so), whose records, groups, assembly adapter and body streams take
// paths of their own: the input is the object partition of the kit's sample part, as in the
// target zriop_partdata. At checking level 1 the part is opened and its format asked, every body
// and group is asked for, each body's saved kernel version is asked and its stream opened as
// stored and read whole, a refile is asked of a library with no kernel bound, and the assembly
// and its root's box are read under a mark and undone.
//
// Every status must be 0, -1 (a saved version that does not decode), a documented code of the
// interface or the modules below it, or an internal error that a reader names for damage. Each
// body index is answered within its range and its key leads back to it; a body's stream opens
// exactly when its saved version reads; a refile without a kernel is refused as such once the
// saved version reads. The undo leaves as many objects as before, and after an input whose
// every read succeeded no storage-manager block outlives the part: when the count moved, the
// input runs again and must leave it where its first run left it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "kelp/conv/conv_classes.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/om.h"
#include "kelp/om/access/om_access.h"
#include "kelp/om/refs/om_stub.h"
#include "testkit/partdata/partdata.h"
#include "zriop_scratch.h"
#include "zriop/thin/zriop_thin.h"
#include "zriop_reader_fuzz.h"

namespace {

using fuzz_support::check;
namespace pd = testkit::partdata;

using zriop_reader_fuzz::objects;

// The thin header's statuses are the full interface's; the ones asked for here by value.
constexpr int kEndOfStream = 400001;
constexpr int kVersionUnreadable = 400002;
constexpr int kBadArgument = 400013;
constexpr int kNoSuchBody = 400014;
constexpr int kKernelNotAvailable = 400015;
constexpr int kMemberLacking = 580044;
constexpr int kFaceColors = 1;
// Bodies whose streams are read, at most.
constexpr int kMaxBodies = 4;

// Whether every read of the input succeeded: the object manager's reader keeps a few blocks
// after a read it refuses, so only then is the count of blocks compared.
bool g_all_read = true;

bool status_ok(int status) {
  g_all_read = g_all_read && status == 0;
  return status == -1 || zriop_reader_fuzz::status_ok(status);
}

// Every body and group asked for: statuses in range and keys that lead back.
void bodies_and_groups(ZRIOP_part_s* part) {
  int n = -1;
  const int status = ZRIOP_ask_body_count(part, &n);
  check(status_ok(status));
  if (status != 0) return;
  check(n >= 0);
  char key[64];
  for (int b = 0; b <= n; ++b) {
    int type = -1, index = -2;
    const int k = ZRIOP_ask_body_key(part, b, key);
    check(k == (b < n ? 0 : kNoSuchBody));
    check(ZRIOP_ask_body_type(part, b, &type) == k);
    if (k != 0) continue;
    check(std::strlen(key) < sizeof key && type >= 0 && type <= 2);
    check(ZRIOP_ask_body_index_from_key(part, key, &index) == 0 && index >= 0 && index < n);
  }
  int groups = -1;
  check(ZRIOP_ask_group_count(part, &groups) == 0 && groups >= 0);
  for (int g = 0; g <= groups; ++g) {
    char name[64];
    int count = -1, body = -1;
    const int s = ZRIOP_ask_group_name(part, g, name);
    check(s == (g < groups ? 0 : kBadArgument));
    if (s != 0) continue;
    check(std::strlen(name) < sizeof name);
    check(ZRIOP_ask_group_body_count(part, g, &count) == 0 && count >= 0);
    // The thin library reports only the bodies on a layer: a reference set's member that is on
    // none is answered as a member whose body the file lacks.
    for (int i = 0; i < count; ++i) {
      const int member = ZRIOP_ask_group_body_index(part, g, i, &body);
      check(member == 0 || member == kMemberLacking);
      if (member == 0) check(body >= 0 && body < n);
    }
    check(ZRIOP_ask_group_body_index(part, g, count, &body) == kBadArgument);
  }
}

// The stream an open gives, read whole and closed; its status.
int drained(ZRIOP_part_s* part, int body, int version) {
  CSTREAM_s* stream = nullptr;
  const int status = ZRIOP_open_korvadine_stream(part, body, version, &stream);
  check(status_ok(status));
  check((status == 0) == (stream != nullptr));
  if (status != 0) return status;
  int size = -1;
  check(ZRIOP_stream_size(stream, &size) == 0 && size >= 0);
  char buffer[4096];
  int total = 0;
  for (;;) {
    int got = 0;
    const int read = ZRIOP_stream_read(stream, sizeof buffer, buffer, &got);
    check(read == 0 || read == kEndOfStream);
    check(got >= 0 && got <= (int)sizeof buffer);
    total += got;
    if (read != 0 || got == 0) break;
  }
  check(total == size);
  check(ZRIOP_stream_close(stream) == 0);
  return 0;
}

// Each body's saved version and stream: the stream as stored opens exactly when the version
// reads, and a refile then finds no kernel.
void streams(ZRIOP_part_s* part) {
  int n = 0;
  if (ZRIOP_ask_body_count(part, &n) != 0) return;
  // Whatever options the part opened with: the streams as stored first.
  check(ZRIOP_set_options(part, 0) == 0);
  for (int b = 0; b < n && b < kMaxBodies; ++b) {
    int version = -1;
    const int saved = ZRIOP_ask_saved_korvadine_version(part, b, &version);
    check(status_ok(saved));
    if (saved == 0) check(version >= 0 && version <= 9999);
    const int stored = drained(part, b, 0);
    check((saved == 0) == (stored == 0));
    if (saved == -1 || saved == kVersionUnreadable) check(stored == saved);
    check(ZRIOP_set_options(part, kFaceColors) == 0);
    // The refusal of the refile is no refused read.
    const bool all_read = g_all_read;
    const int refiled = drained(part, b, 0);
    g_all_read = all_read;
    check(ZRIOP_set_options(part, 0) == 0);
    check(refiled == (saved == 0 ? kKernelNotAvailable : stored));
  }
}

void assembly(ZRIOP_part_s* part) {
  const int64_t before = objects();
  const int mark = ZRIOP__set_mark();
  OCC_part_s* assy = nullptr;
  PART_units units = PART_UNITS_UNKNOWN;
  const int status = ZRIOP__read_assembly(part, &assy, &units);
  check(status_ok(status));
  if (status == 0 && assy != nullptr && !OM_is_stub(assy)) {
    void* root = nullptr;
    const bool asked = fuzz_support::attempt(
        [&] { root = OM_ask_pointer(assy, OM_lookup_attribute("root_occurrence")); }, status_ok);
    if (asked && root != nullptr && !OM_is_stub(root)) {
      double box[6];
      if (ZRIOP__get_bounding_box(static_cast<OCC_part_occurrence_s*>(root), units, box))
        for (int i = 0; i < 3; ++i) check(!(box[i] > box[i + 3]));
    }
  }
  check(ZRIOP__undo(mark) == 0);
  check(objects() == before);
}

// A transmit header, and behind its "KD" the kernel's free text and the schema key.
std::string kernel_data(const std::string& key) {
  const auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  return "**ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*********************\n"
         "**PART1;KEY=body;\n**PART2;SCHEMA=x;\n**PART3;\n**END_OF_HEADER" +
         std::string(66, '*') + "\nKD" + be32(12) + "zrtestkernel" + be32(uint32_t(key.size())) +
         key + be32(0);
}

// The sample's two bodies on their layers with body partitions: the first's key reads, the
// second's does not decode.
const pd::Part& sample() {
  static const pd::Part p = [] {
    pd::Part made = pd::sample_part();
    made.bodies.clear();
    made.solids[0].entity = 0;
    pd::Occurrence root;
    root.display_flags = 64;
    root.box = pd::Box{};
    made.occurrences.occurrences = {root};
    return made;
  }();
  return p;
}

// The sample's part file with its two body partitions behind the object partition, made once for
// the run; each input takes the place of the object partition.
const testkit::partfile::PartFile& kit() {
  namespace pf = testkit::partfile;
  static const pf::PartFile made = [] {
    pf::PartFile file = pd::part_file(sample(), std::string());
    const std::string keys[] = {"SCH_1302000_1", "SCH_13020_1"};
    for (int id = 1; id <= 2; ++id) {
      const std::string data = kernel_data(keys[id - 1]);
      const size_t kd = data.find("\nKD") + 1;
      file.partitions.insert(file.partitions.begin() + id,
                             pf::kernel_partition(10, id, data.substr(0, kd), data.substr(kd)));
    }
    return file;
  }();
  return made;
}

void run(fuzz_support::InputFile& input, const std::string& object_bytes) {
  testkit::partfile::PartFile file = kit();
  file.partitions.front() = testkit::partfile::prefixed_partition(1, 1, object_bytes);
  const std::string bytes = file.build();
  check(input.write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  ZRIOP_part_s* part = nullptr;
  check(ZRIOP_open_part(input.path().c_str(), &part) == 0);
  int release = -1;
  char name[256];
  check(status_ok(ZRIOP_ask_part_format(part, &release, name)));
  bodies_and_groups(part);
  streams(part);
  assembly(part);
  check(ZRIOP_close_part(part) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz_support::InputFile& input = []() -> fuzz_support::InputFile& {
    check(ZRIOP_init_module() == 0);
    zriop_scratch::remove_log_at_exit();
    // The thin library's host has only the exported settings: the log goes nowhere.
    ERROR_set_system_log("/dev/null");
    fuzz_support::name_time_zone();
    fuzz_support::abort_on_assertions();
    ERROR_set_assertion_handler(fuzz_support::assertion_stops);
    static fuzz_support::InputFile file("zriop_thin_fuzz_", "input.prt");
    check(!file.path().empty());
    const std::string schemas =
        zriop_scratch::kit_schemas(file.path().substr(0, file.path().rfind('/')));
    check(ZRIOP_set_zr_schema_directory(schemas.c_str()) == 0);
    // The schemas that every read of the thin library takes as current, read once for the run
    // as a host that keeps them does: a read under an undo mark would read them from their files
    // each time and its undo take them away. The thin library keeps its own start of them to
    // itself, so they are asked of the schema converter beneath it.
    check(fuzz_support::attempt(
        [] {
          CONV_read_current_schema("ES_solids", 10);
          CONV_read_current_schema("SOLID", 4);
        },
        [](int) { return false; }));
    return file;
  }();
  // The first reads keep what the object manager, the tags and the schemas take once, the
  // conversions of the older classes and of the other byte order among them.
  static const bool warm = [] {
    pd::Part older = sample();
    older.old_solids = older.old_refsets = true;
    pd::Part swapped = sample();
    swapped.order = testkit::omfile::ByteOrder::big;
    const std::initializer_list<const pd::Part*> parts{&sample(), &older, &swapped, &sample()};
    for (const pd::Part* p : parts) run(input, pd::object_file(*p).finish());
    return true;
  }();
  check(warm);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const int64_t blocks = fuzz_support::live_blocks();
  g_all_read = true;
  run(input, bytes);
  if (!g_all_read) return 0;
  // An input may drop what the runs before it kept: a schema read under a mark lays out
  // classes again, and the undo takes their superclass vectors away, to be built again when
  // asked. A second run must then leave the count where the first left it, as a leak would not.
  const int64_t after = fuzz_support::live_blocks();
  if (after == blocks) return 0;
  run(input, bytes);
  fuzz_support::check_blocks(after);
  return 0;
}
