// A part's object data from outside bytes: the input is a mode byte and the object partition of
// a part that the fixture kit (testkit/partdata) otherwise fills with a sample's bodies, facets
// and occurrences, under the kit's synthetic schemas. The mode byte's lowest bit chooses what is
// done with the data: 0 reads the object data under a mark and undoes it; 1 runs the body, group
// and attribute queries, which read and undo on their own. An empty input reads an empty
// partition in mode 0. The assembly and the box of its root occurrence, which the object data
// does not touch, are read once for the run in the set-up, and so are the older schemas that
// data of the kit's older classes names.
//
// Every status must be 0 or a documented code of the modules below the reader (the interface,
// the object manager, tags, schema conversion, the part-file layer, the file layer) or an
// internal error that the readers name for damage; the undo must succeed and leave as many
// objects as before; the records the read copied out must be consistent; nothing may crash, fail
// an assertion (at checking level 1) or hang, and after reads that succeeded the part's close
// leaves no storage-manager block behind but what the input was the first to need (a schema
// comparison kept for the run), which the same input read again does not add to.
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "kelp/conv/conv_classes.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_access.h"
#include "kelp/om/access/om_pointer.h"
#include "kelp/om/dictionary/om_layout_private.h"
#include "kelp/om/om.h"
#include "kelp/om/refs/om_stub.h"
#include "kelp/pfedit/pfedit.h"
#include "testkit/partdata/partdata.h"
#include "zriop/zriop_assembly.h"
#include "zriop/zriop_om.h"
#include "zriop/zriop_private.h"
#include "zriop_reader_fuzz.h"
#include "zriop_scratch.h"

namespace {

using fuzz_support::check;
namespace pd = testkit::partdata;

using zriop_reader_fuzz::objects;
using zriop_reader_fuzz::status_ok;

// The code of a group member whose body partition the file lacks.
constexpr int kMemberLacking = 580044;

// Whether every read of the input succeeded: the object manager's reader keeps a few blocks
// after a read it refuses, so only then is the count of blocks compared.
bool g_all_read = true;

void read_objects(ZRIOP_part_s* part) {
  const int64_t before = objects();
  const int mark = ZRIOP__set_mark();
  const int status = ZRIOP__read_rm(part);
  check(status_ok(status));
  g_all_read = g_all_read && status == 0;
  check((status == 0) == (part->rm_part != nullptr));
  check(part->n_colors >= 0 && (part->n_colors == 0) == (part->colors == nullptr));
  check(part->solid_info_count >= 0 && part->solid_info_count <= part->max_solid_info_count);
  for (int i = 0; i < part->solid_info_count; ++i) {
    const ZRIOP_solid_info_s& r = part->solid_info[i];
    check(r.status == ZRIOP_SOLID_FLAG && r.object != nullptr && r.type != 0);
  }
  check(ZRIOP__undo(mark) == 0);
  check(objects() == before);
  part->rm_part = nullptr;
}

void read_assembly(ZRIOP_part_s* part) {
  const int64_t before = objects();
  const int mark = ZRIOP__set_mark();
  OCC_part_s* assy = nullptr;
  PART_units units = PART_UNITS_UNKNOWN;
  const int status = ZRIOP__read_assembly(part, &assy, &units);
  check(status_ok(status));
  g_all_read = g_all_read && status == 0;
  if (status == 0 && assy != nullptr && !OM_is_stub(assy)) {
    void* root = nullptr;
    const bool asked = fuzz_support::attempt(
        [&] { root = OM_ask_pointer(assy, OM_lookup_attribute("root_occurrence")); }, status_ok);
    if (asked && root != nullptr && !OM_is_stub(root)) {
      double box[6];
      const bool placed =
          ZRIOP__get_bounding_box(static_cast<OCC_part_occurrence_s*>(root), units, box);
      if (placed)
        for (int i = 0; i < 3; ++i) check(!(box[i] > box[i + 3]));
    }
  }
  check(ZRIOP__undo(mark) == 0);
  check(objects() == before);
}

// Every body and group query and the attributes: documented codes, each index answered within
// its range, and nothing of the collection's reads left in memory.
void query(ZRIOP_part_s* part) {
  const int64_t before = objects();
  int n = -1;
  int status = ZRIOP_ask_body_count(part, &n);
  check(status_ok(status));
  g_all_read = g_all_read && status == 0;
  if (status == 0) {
    check(n >= 0 && n <= part->n_partitions);
    char key[64];
    for (int b = 0; b <= n; ++b) {
      int type = -1, index = -2;
      const int k = ZRIOP_ask_body_key(part, b, key);
      check(k == (b < n ? 0 : ZRIOP_err_no_such_body));
      check(ZRIOP_ask_body_type(part, b, &type) == k);
      if (k == 0) {
        check(std::strlen(key) < sizeof key && type >= 0 && type <= 2);
        check(ZRIOP_ask_body_index_from_key(part, key, &index) == 0 && index >= 0 && index < n);
      }
    }
    int groups = -1;
    check(ZRIOP_ask_group_count(part, &groups) == 0 && groups == part->n_groups);
    for (int g = 0; g <= groups; ++g) {
      char name[64];
      int count = -1, body = -1;
      const int s = ZRIOP_ask_group_name(part, g, name);
      check(s == (g < groups ? 0 : ZRIOP_err_bad_argument));
      if (s != 0) continue;
      check(std::strlen(name) < sizeof name);
      check(ZRIOP_ask_group_body_count(part, g, &count) == 0 && count >= 0);
      // A member whose body partition the file lacks is damaged data.
      for (int i = 0; i < count; ++i) {
        const int member = ZRIOP_ask_group_body_index(part, g, i, &body);
        check(member == 0 || member == kMemberLacking);
        if (member == 0) check(body >= 0 && body < n);
      }
      check(ZRIOP_ask_group_body_index(part, g, count, &body) == ZRIOP_err_bad_argument);
    }
  }
  ZRIOP_attribute_s* attributes = nullptr;
  int count = -1;
  status = ZRIOP_ask_zr_attributes(part, &attributes, &count);
  check(status_ok(status));
  g_all_read = g_all_read && status == 0;
  check((count > 0) == (attributes != nullptr));
  if (status == 0) check(ZRIOP_free_zr_attributes(attributes, count) == 0);
  check(objects() == before);
}

// The sample with a body partition of each body, so that the groups' members are bodies of the
// part.
const pd::Part& sample() {
  static const pd::Part p = [] {
    pd::Part made = pd::sample_part();
    made.bodies = {{10, 1, "one"}, {13, 2, "two"}};
    pd::Occurrence root;
    root.display_flags = 64;
    root.box = pd::Box{};
    made.occurrences.occurrences = {root};
    return made;
  }();
  return p;
}

// What is done with the part: flags.
enum Mode : unsigned { kObjects = 1, kAssembly = 2, kQueries = 4 };

// The sample part with these bytes as its object partition, opened, read as the mode says and
// closed. The other partitions are made once for the run.
void run(fuzz_support::InputFile& input, const std::string& object_bytes, unsigned mode) {
  static const testkit::partfile::PartFile kit = pd::part_file(sample(), std::string());
  testkit::partfile::PartFile file = kit;
  file.partitions.front() = testkit::partfile::prefixed_partition(1, 1, object_bytes);
  const std::string bytes = file.build();
  check(input.write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  ZRIOP_part_s* part = nullptr;
  check(ZRIOP_open_part(input.path().c_str(), &part) == 0);
  if ((mode & kObjects) != 0) read_objects(part);
  if ((mode & kAssembly) != 0) read_assembly(part);
  if ((mode & kQueries) != 0) query(part);
  check(ZRIOP_close_part(part) == 0);
  check(ZRIOP__ask_depth() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz_support::InputFile& input = []() -> fuzz_support::InputFile& {
    check(ZRIOP_init_module() == 0);
    zriop_scratch::remove_log_at_exit();
    ERROR__set_log_stream(fuzz_support::discarding_log());
    fuzz_support::abort_on_assertions();
    fuzz_support::allow_damage_assertions(
        {"index != OM_ALREADY_IN_LINK_SET", "link_set->n_deleted_entries == link_set->size"});
    static fuzz_support::InputFile file("zriop_partdata_fuzz_", "input.prt");
    check(!file.path().empty());
    const std::string dir = file.path().substr(0, file.path().rfind('/')) + "/schemas";
    check(mkdir(dir.c_str(), 0700) == 0);
    pd::write_part_schemas(dir);
    check(ZRIOP_set_zr_schema_directory(dir.c_str()) == 0);
    // The schemas that every read takes as current, read once for the run: a read under an undo
    // mark would read them again each time and its undo take them away.
    check(ZRIOP__protect([] { ZRIOP__make_current_schemas(); }) == 0);
    // So are the older schemas that the kit's data of older classes names, as a read of such
    // data reads them: "ES_base" 11 has no current schema and becomes current; "ES_solids" 8
    // goes on the comparison list, which a read of a format-7 file empties without comparing.
    check(ZRIOP__protect([] {
      CONV_read_schema("ES_base", 11, 0, nullptr);
      CONV_read_schema("ES_solids", 8, 0, nullptr);
      OM__initialise_loaded_classes();
      CONV_schemas_loaded(true);
    }) == 0);
    return file;
  }();
  // The first reads keep what the object manager, the tags and the schemas take once. The
  // assembly is read and checked there only: the input is the object partition alone, and the
  // assembly's read is undone before anything else is read, so its answer is the same for every
  // input.
  static const bool warm = [] {
    const std::string kit_objects = pd::object_file(sample()).finish();
    g_all_read = true;
    for (int i = 0; i < 2; ++i) {
      run(input, kit_objects, kObjects | kAssembly);
      run(input, kit_objects, kQueries);
    }
    // The kit's own part reads whole.
    return g_all_read;
  }();
  check(warm);
  const unsigned mode = size > 0 && (data[0] & 1) != 0 ? kQueries : kObjects;
  const size_t skip = size > 0 ? 1 : 0;
  const std::string object_bytes(reinterpret_cast<const char*>(data) + skip, size - skip);
  const int64_t blocks = fuzz_support::live_blocks();
  g_all_read = true;
  run(input, object_bytes, mode);
  const int64_t after = fuzz_support::live_blocks();
  if (!g_all_read || after == blocks) return 0;
  // What an input is the first to need and the run keeps (a schema version it names, read once
  // for the run) is no leak: the same input again must leave the count where its first run left
  // it, as a leak would not.
  run(input, object_bytes, mode);
  if (g_all_read) check(fuzz_support::live_blocks() == after);
  return 0;
}
