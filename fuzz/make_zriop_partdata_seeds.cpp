// Writes the seeds of corpus/zriop_partdata/ into the directory given: object partitions of kit
// parts (the sample, its older classes, big-endian, null colours and one-link areas, a looping
// area chain and entity chain, drawings, reference sets of one member, an empty part).
#include <cstdio>
#include <string>

#include "testkit/partdata/partdata.h"

namespace {

namespace pd = testkit::partdata;

void seed(const std::string& dir, const std::string& name, const pd::Part& p) {
  testkit::partfile::write_file(dir + "/" + name, pd::object_file(p).finish());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s directory\n", argv[0]);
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
  return 0;
}
