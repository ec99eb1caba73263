// A body partition refiled through a kernel, from outside bytes: the stand-in kernel of
// platform/kernel is bound as the host's kernel, and the input after its first byte is the
// kernel partition of body 5 in a kit part that gives the body's faces colours. The first byte
// chooses the refile options (face colours, monikers), whether the partition is stored
// compressed, the version asked, and whether a kernel operation fails (named by the two bytes
// after it). At checking level 1 the saved version is asked, and the
// body's kernel stream is opened by the export and by the partition's id, read whole and closed.
//
// Every status must be 0, -1 (a saved version that does not decode), a documented code of the
// reader or the modules below it, an internal error that the object reader names for damage, or
// one of the stand-in kernel's statuses plus the kernel offset. A refile that succeeds received
// the input's data: the kernel's dump of the input and of the result both decode, with the same
// faces, and the result carries the version asked (the kernel's own for one newer than it). The
// two opens agree when no operation fails. Nothing may crash, and after every input the kernel holds no block it handed
// out, no file is left open, and no storage-manager block outlives the part.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "zriop_scratch.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "platform/kernel/zrtestkernel.h"
#include "testkit/partdata/partdata.h"
#include "zriop/zriop.h"
#include "zriop/zriop_bodystream.h"
#include "zriop/zriop_frustrum.h"
#include "zriop/zriop_om.h"
#include "zriop/zriop_private.h"
#include "zriop_reader_fuzz.h"

namespace {

using fuzz_support::check;
namespace pd = testkit::partdata;
namespace pf = testkit::partfile;

constexpr int kBody = 5;
// The versions asked, by bits 3 to 5 of the first byte: the saved one, older ones, the
// kernel's own (13.2) and a newer one.
const int kVersions[] = {0, 70, 80, 90, 121, 130, 132, 140};
constexpr int kKernelVersion = 132;
// The schemas the kernel may read older data with.
const char* const kSchemas[] = {"sch_1203000_1", "sch_805000_1", "sch_704000_1", "sch_900000_1"};

bool kernel_status(int status) {
  if (status < ZRIOP_KERNEL_ERROR_OFFSET) return false;
  const int own = status - ZRIOP_KERNEL_ERROR_OFFSET;
  return (own >= ZRTESTKERNEL_err_bad_argument && own <= ZRTESTKERNEL_err_unknown_block) ||
         own == QB_err_no_session;
}

bool status_ok(int status) {
  return status == -1 || kernel_status(status) || zriop_reader_fuzz::status_ok(status);
}

// Body 5 with its own record and faces 11 to 13 with colours (13's outside the table), body 6
// beside it.
const pd::Part& colour_part() {
  static const pd::Part p = [] {
    pd::Part made;
    made.uid = "kit-part-uid-0001";
    made.solids = {{false, 5, 0, -1, 0, 3, 2, 1, -1, true},    {true, 5, 11, -1, 0, 3, 1, 1, 0, true},
                   {true, 5, 12, -1, 0, 3, 32767, 1, 0, true}, {true, 5, 13, -1, 0, 3, 9, 1, 0, true},
                   {false, 6, 0, -1, 0, 3, 4, 1, -1, true},    {true, 6, 21, -1, 0, 3, 3, 1, 4, true}};
    made.colors = std::vector<std::optional<pd::Rgb>>{pd::Rgb{0, 0, 0}, pd::Rgb{1, 0.25, 0},
                                                      pd::Rgb{0, 1, 0.5}, pd::Rgb{0, 0, 1},
                                                      pd::Rgb{0.5, 0.5, 0.5}};
    made.bodies.clear();
    return made;
  }();
  return p;
}

// What is made once for the run (the kit part laid out, the schemas that every read takes as
// current) is made in libFuzzer's second call: the coverage of its first, a probe, is not
// counted, and the once-only code is covered where it is counted. Until then every input
// makes them as it would without them kept.
bool g_kept = false;

// The part file with the bytes as body 5's kernel partition: the text header up to "KD" as the
// partition's header, the rest as its data, compressed when asked.
std::string part_bytes(const std::string& bytes, bool compressed) {
  const size_t kd = bytes.find("\nKD");
  const size_t cut = kd == std::string::npos ? 0 : kd + 1;
  // Once kept, the kit part is laid out once for the run; each input only adds its partition.
  static const pf::PartFile* kit = nullptr;
  if (g_kept && kit == nullptr) kit = new pf::PartFile(pd::part_file(colour_part()));
  pf::PartFile f = kit != nullptr ? *kit : pd::part_file(colour_part());
  std::optional<int> level;
  if (compressed) level = 6;
  f.partitions.insert(f.partitions.begin() + 1,
                      pf::kernel_partition(10, kBody, bytes.substr(0, cut), bytes.substr(cut), level));
  return f.build();
}

// The kernel's text dump of transmit data; false when it does not decode.
bool dump(const std::string& data, std::string* text) {
  char* out = nullptr;
  if (zrtestkernel_dump(data.data(), data.size(), &out) != 0) return false;
  *text = out;
  zrtestkernel_free(out);
  return true;
}

int faces(const std::string& text) {
  int n = 0;
  for (size_t at = 0; (at = text.find("\nface ", at)) != std::string::npos; ++at) ++n;
  return n;
}

// The stream an open gives, read whole and closed; its status.
template <class Open>
int drained(Open open, std::string* bytes) {
  CSTREAM_s* stream = nullptr;
  const int status = open(&stream);
  check(status_ok(status));
  check((status == 0) == (stream != nullptr));
  if (status != 0) return status;
  char buffer[4096];
  for (;;) {
    int got = 0;
    const int read = ZRIOP_stream_read(stream, sizeof buffer, buffer, &got);
    check(read == 0 || read == ZRIOP_err_end_of_stream);
    check(got >= 0 && got <= (int)sizeof buffer);
    bytes->append(buffer, (size_t)got);
    if (read != 0 || got == 0) break;
  }
  check(ZRIOP_stream_close(stream) == 0);
  return 0;
}

// With bit 6 of the first byte, the two bytes after it make one kernel operation fail: the
// first names it, the second gives the status (its low three bits) and from which of its calls
// on (the rest).
constexpr uint8_t kFailure = 64;
constexpr int kOperations = 23;
// The kernel's statuses, and one outside the kernel's range of codes.
const int kFailCodes[] = {ZRTESTKERNEL_err_bad_argument, ZRTESTKERNEL_err_no_memory,
                          ZRTESTKERNEL_err_corrupt, QB_err_no_session, 60000};

void run(fuzz_support::InputFile& input, const uint8_t* data, size_t size) {
  const uint8_t flags = size > 0 ? data[0] : 0;
  const bool failing = (flags & kFailure) != 0 && size >= 3;
  const size_t skip = failing ? 3 : size > 0 ? 1 : 0;
  const std::string body(reinterpret_cast<const char*>(data) + skip, size - skip);
  const int options = flags & (ZRIOP_option_face_colors | ZRIOP_option_monikers);
  const int version = kVersions[(flags >> 3) & 7];
  const std::string bytes = part_bytes(body, (flags & 4) != 0);
  check(input.write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  zrtestkernel_reset();
  ZRIOP_part_s* part = nullptr;
  check(ZRIOP_open_part(input.path().c_str(), &part) == 0);
  check(ZRIOP_set_options(part, options) == 0);

  int saved = -2;
  const int asked = ZRIOP_ask_saved_korvadine_version(part, 0, &saved);
  check(status_ok(asked));
  if (asked == 0) check(saved >= 0 && saved <= 9999);

  if (failing) {
    const int code = kFailCodes[(data[2] & 7) % (sizeof kFailCodes / sizeof kFailCodes[0])];
    check(zrtestkernel_set_failure(data[1] % kOperations, code, data[2] >> 3) == 0);
  }
  std::string by_export, by_id;
  const int exported = drained(
      [&](CSTREAM_s** s) { return ZRIOP_open_korvadine_stream(part, 0, version, s); }, &by_export);
  // The same body the same way: the same answer, unless a failing operation counts its calls.
  if (!failing) {
    const int opened = drained(
        [&](CSTREAM_s** s) { return ZRIOP__open_korvadine_stream_of_id(part, kBody, version, s); },
        &by_id);
    check(exported == opened && by_export == by_id);
  }
  const bool refiled = version != 0 || options != 0;
  if (exported == 0 && refiled) {
    std::string in, out;
    check(dump(body, &in));
    check(dump(by_export, &out));
    check(faces(in) == faces(out));
    if (version != 0) {
      QB_SESSION_kernel_version_t v{-1, -1, -1};
      check(ZRIOP__saved_version_of(by_export.data(), by_export.size(), &v) == 0);
      const int want = version > kKernelVersion ? kKernelVersion : version;
      check(10 * v.major + v.minor == want && v.build == 0);
    }
  }
  if (exported == 0 && !refiled) check(by_export == body);
  check(ZRIOP_close_part(part) == 0);
  check(zrtestkernel_outstanding_blocks() == 0);
  check(ZRIOP__count_open_files() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz_support::InputFile& input = []() -> fuzz_support::InputFile& {
    check(ZRIOP_init_module() == 0);
    zriop_scratch::remove_log_at_exit();
    ERROR__set_log_stream(fuzz_support::discarding_log());
    fuzz_support::name_time_zone();
    fuzz_support::abort_on_assertions();
    ERROR_set_assertion_handler(fuzz_support::assertion_stops);
    static fuzz_support::InputFile file("zriop_refile_fuzz_", "input.prt");
    check(!file.path().empty());
    // The kit's schemas and the kernel's in one directory.
    std::vector<std::pair<std::string, std::string>> kernel_schemas;
    for (const char* key : kSchemas)
      kernel_schemas.emplace_back(std::string(key) + ".sch_txt", "schema line\n");
    const std::string schemas =
        zriop_scratch::kit_schemas(file.path().substr(0, file.path().rfind('/')), kernel_schemas);
    check(ZRIOP_set_zr_schema_directory(schemas.c_str()) == 0);
    check(ZRIOP_set_kd_schema_directory(schemas.c_str()) == 0);
    ZRIOP_QB_interface_s table{};
    zrtestkernel_table(&table);
    check(ZRIOP_set_korvadine_functions(&table) == 0);
    return file;
  }();
  // The second call runs its input once as the first did, then keeps what is kept: the kit part
  // and the current schemas, read once for the run (read under an input's undo mark, they would
  // be read again for every input and taken away). What a read first keeps beside them is kept
  // by one more run of the input whose blocks are not counted.
  static int calls = 0;
  if (++calls == 2) {
    run(input, data, size);
    g_kept = true;
    check(ZRIOP__protect([] { ZRIOP__make_current_schemas(); }) == 0);
    run(input, data, size);
  }
  return fuzz_support::first_input_twice([&] {
    const int64_t blocks = fuzz_support::live_blocks();
    run(input, data, size);
    fuzz_support::check_blocks(blocks);
    return 0;
  });
}
