// Facet partitions from outside bytes: the input is the file of the facet partition of a kit
// part, read through its key with every tolerance -1 (any model). With data, every accessor is
// asked over all the indices the data give (capped), and the neighbour walk from every corner.
//
// The read must end in 0 or a documented code: an interface code, a row of the object manager's,
// the tag manager's, the schema converter's, the part-file module's or the file layer's table,
// or an internal error that the object reader names for damage. Without data nothing of the
// read stays; with data, the delete answers 0 and leaves the object count where it was. No
// storage-manager block outlives the input (the blocks the storage manager hands out from its own
// mapped chunks, which the leak sanitizer does not see).
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "kelp/conv/conv_classes.h"
#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/om/om.h"
#include "kelp/pfedit/pfedit.h"
#include "testkit/partdata/partdata.h"
#include "zriop/zriop.h"
#include "zriop/zriop_om.h"
#include "zriop/zriop_private.h"
#include "zriop_reader_fuzz.h"
#include "zriop_scratch.h"

namespace {

using fuzz_support::check;

// Bounds that keep one input quick: the walk costs up to the facet count per corner.
constexpr int kMaxIndices = 3000;
constexpr int kMaxWalkFacets = 300;

using zriop_reader_fuzz::objects;
using zriop_reader_fuzz::status_ok;

int capped(int n) { return n < 0 ? 0 : n > kMaxIndices ? kMaxIndices : n; }

void ask_everything(ZRIOP_facet_data_s* data) {
  const int precision = ZRIOP_facet_get_precision(data);
  check(precision == 0 || precision == 1);
  const int vertices = ZRIOP_facet_get_vertex_length(data);
  const int normals = ZRIOP_facet_get_normal_length(data);
  check(vertices >= 0 && normals >= 0);
  for (int v = 0; v < capped(vertices); ++v)
    for (int a = 0; a < 3; ++a) ZRIOP_facet_get_vertex_value(data, v, a);
  for (int n = 0; n < capped(normals); ++n)
    for (int a = 0; a < 3; ++a) ZRIOP_facet_get_normal_value(data, n, a);
  const int entries = ZRIOP_facet_get_vertex_index_length(data);
  const int normal_entries = ZRIOP_facet_get_normal_index_length(data);
  check(entries >= 0 && normal_entries >= 0);
  for (int i = 0; i < capped(entries); ++i) {
    const int id = ZRIOP_facet_get_vertex_id(data, i);
    // -1 names an id from the file beyond the model's vertices.
    check(id == -1 || (id >= 0 && id <= 0x3FFFFFFF));
  }
  for (int i = 0; i < capped(normal_entries); ++i) {
    const int id = ZRIOP_facet_get_normal_id(data, i);
    check(id == -1 || (id >= 0 && id <= 0xFFFFFF));
  }
  for (int f = 0; f < capped(ZRIOP_facet_get_num_faces(data)); ++f) {
    const int index = ZRIOP_facet_get_index_of_face(data, f);
    check(index >= 0 && index <= 0x0FFFFFFF);
  }
  const int facets = entries / 3;
  if (facets > kMaxWalkFacets) return;
  for (int f = 0; f < facets; ++f)
    for (int k = 0; k < 3; ++k) {
      int flag = -1;
      const int next = ZRIOP_facet_get_next_facet_index(data, f, k, &flag);
      check(next >= 0 && next < facets);
      check(flag == -1 || flag == 0 || flag == 1);
    }
}

}  // namespace

namespace {

int one_input(const uint8_t* data, size_t size) {
  static fuzz_support::InputFile& input = []() -> fuzz_support::InputFile& {
    check(ZRIOP_init_module() == 0);
    zriop_scratch::remove_log_at_exit();
    ERROR__set_log_stream(fuzz_support::discarding_log());
    fuzz_support::abort_on_assertions();
    static fuzz_support::InputFile file("zriop_facet_fuzz_", "input.prt");
    check(!file.path().empty());
    const std::string schemas = file.path().substr(0, file.path().rfind('/')) + "/schemas";
    check(mkdir(schemas.c_str(), 0700) == 0);
    // The schemas are read as inputs need them (the conversion of older facets), so they stay
    // until the exit.
    fuzz_support::remove_at_exit(testkit::partdata::write_part_schemas(schemas), schemas);
    check(ZRIOP_set_zr_schema_directory(schemas.c_str()) == 0);
    return file;
  }();
  // The kit part is made once for the run; each input takes the place of its facet partition,
  // the one after its objects.
  static const testkit::partfile::PartFile kit = [] {
    testkit::partdata::Part part;
    part.leaf = "input.prt";
    part.facet_partitions = {{12, 345}};
    part.facet_partition_type = 3;
    part.facet_bytes[12] = std::string();
    return testkit::partdata::part_file(part);
  }();
  testkit::partfile::PartFile file = kit;
  file.partitions.at(1) = testkit::partfile::prefixed_partition(
      3, 12, std::string(reinterpret_cast<const char*>(data), size));
  const std::string bytes = file.build();
  check(input.write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));

  ZRIOP_part_s* record = nullptr;
  check(ZRIOP_open_part(input.path().c_str(), &record) == 0);
  const int64_t before = objects();
  ZRIOP_facet_data_s* facets = nullptr;
  const int status = ZRIOP_ask_facet_data_from_key(record, "F12-345", -1, -1, -1, -1, &facets);
  check(status_ok(status));
  check(status == 0 || facets == nullptr);
  if (facets != nullptr) {
    ask_everything(facets);
    check(ZRIOP_delete_facet_data(facets) == 0);
  }
  check(objects() == before);
  check(ZRIOP__ask_depth() == 0);
  check(ZRIOP_close_part(record) == 0);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The facets' current schema is read once for the run, as a host's first read of the part's
  // objects leaves it: read by each facet read under its undo mark, it was read again for every
  // input and taken away (an older facet's schema is still read for each input that names it).
  // It is read in libFuzzer's second call, after that call's input ran once as before: the
  // coverage of the first call, a probe, is not counted, and the read under the mark is covered
  // where it is. What a read first keeps beside it is kept by one more run of the input whose
  // blocks are not counted.
  static int calls = 0;
  if (++calls == 2) {
    one_input(data, size);
    check(ZRIOP__protect([] { CONV_read_current_schema("FACET", 23); }) == 0);
    one_input(data, size);
  }
  return fuzz_support::first_input_twice([&] {
    zriop_reader_fuzz::run_checking_blocks([&] { one_input(data, size); });
    return 0;
  });
}
