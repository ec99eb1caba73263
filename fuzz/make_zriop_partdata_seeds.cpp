// Writes the seeds of corpus/zriop_partdata/ into the directory given: object partitions of kit
// parts (the sample, its older classes, big-endian, null colours and one-link areas, a looping
// area chain and entity chain, drawings, reference sets of one member, an empty part). With
// --mode-bytes each partition is written twice behind the target's mode byte, "read_<name>" (0,
// the object read) and "query_<name>" (1, the queries), and a body on a layer and in the
// reference set that the target's part has no partition of and an attribute whose value is no
// UTF-8 are added; without, as they are (the seeds of corpus/zriop_thin/).
#include <cstdio>
#include <string>

#include "testkit/partdata/partdata.h"

namespace {

namespace pd = testkit::partdata;

bool g_mode_bytes = false;

void seed(const std::string& dir, const std::string& name, const pd::Part& p) {
  const std::string bytes = pd::object_file(p).finish();
  if (!g_mode_bytes) {
    testkit::partfile::write_file(dir + "/" + name, bytes);
    return;
  }
  testkit::partfile::write_file(dir + "/read_" + name, std::string(1, '\0') + bytes);
  testkit::partfile::write_file(dir + "/query_" + name, std::string(1, '\1') + bytes);
}

}  // namespace

int main(int argc, char** argv) {
  g_mode_bytes = argc == 3 && std::string(argv[2]) == "--mode-bytes";
  if (argc != 2 && !g_mode_bytes) {
    std::fprintf(stderr, "usage: %s directory [--mode-bytes]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  pd::Part p = pd::sample_part();
  seed(dir, "sample", p);
  p.old_solids = p.old_refsets = true;
  seed(dir, "old_classes", p);
  p = pd::sample_part();
  p.order = testkit::omfile::ByteOrder::big;
  seed(dir, "big_endian", p);
  p = pd::sample_part();
  p.colors = std::vector<std::optional<pd::Rgb>>{std::nullopt, pd::Rgb{1, 1, 1}};
  p.attributes_one_link = true;
  p.refsets[0].one_link = true;
  seed(dir, "null_colour_one_links", p);
  p = pd::sample_part();
  p.area_loop = true;
  seed(dir, "area_loop", p);
  p = pd::sample_part();
  p.chain_loop = {pd::kFacetChain, 0};
  p.facets.push_back(p.facets[0]);
  p.drawings = true;
  seed(dir, "chain_loop_drawings", p);
  seed(dir, "empty", pd::Part{});
  if (g_mode_bytes) {
    p = pd::sample_part();
    p.solids[3].body_id = 3;
    seed(dir, "body_without_partition", p);
    p = pd::sample_part();
    p.attributes = std::vector<pd::Attribute>{{"MATERIAL", "steel"}, {"MASS", "1.5\xff"}};
    seed(dir, "attribute_not_utf8", p);
  }
  return 0;
}
