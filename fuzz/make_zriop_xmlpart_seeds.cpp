// Writes the seeds of corpus/zriop_xmlpart/ into the directory given: occurrence partitions of
// the kit's top assembly (testkit/partdata/xml_assembly.h) as it is, big-endian, with children
// that loop, with parents that loop, with a chain of occurrences nested deep, with its instances
// reordered, and the occurrence partitions of the files whose components refer back to them; and
// keys ("K" and the key) of bodies and facets, at and past their bounds and malformed.
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

#include "testkit/partdata/xml_assembly.h"

namespace {

namespace pd = testkit::partdata;

void seed(const std::string& dir, const std::string& name, const pd::Part& p) {
  testkit::partfile::write_file(dir + "/" + name, pd::occurrence_file(p).finish());
}

void key(const std::string& dir, const std::string& name, const std::string& k) {
  std::ofstream(dir + "/key_" + name, std::ios::binary) << 'K' << k;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s directory\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const pd::Part top = pd::xml_assembly_parts().at("assy.prt");
  seed(dir, "assembly", top);
  pd::Part p = top;
  p.order = testkit::omfile::ByteOrder::big;
  seed(dir, "big_endian", p);
  p = top;
  p.occurrences.occurrences[3].tree.children = std::vector<int>{4, 3};
  seed(dir, "children_loop", p);
  p = top;
  p.occurrences.occurrences[1].parent = 2;
  p.occurrences.occurrences[2].parent = 1;
  seed(dir, "parents_loop", p);
  p = top;
  for (int i = 0; i < 40; ++i) {
    pd::Occurrence o = p.occurrences.occurrences[1];
    o.parent = static_cast<int>(p.occurrences.occurrences.size()) - 1;
    o.tree.sub_file_id = 100 + i;
    p.occurrences.occurrences.push_back(o);
  }
  seed(dir, "deep", p);
  p = top;
  std::swap(p.assembly.instances[0], p.assembly.instances[2]);
  seed(dir, "instances_reordered", p);
  for (const auto& [leaf, part] : pd::xml_cycle_parts()) seed(dir, "cycle_" + leaf, part);
  const std::pair<const char*, std::string> keys[] = {
      {"body", "B5"}, {"body_max", "B2147483647"}, {"body_over", "B2147483648"},
      {"body_zeros", "B0000000000007"}, {"body_sign", "B-5"}, {"body_bare", "B"},
      {"facet", "F12-345"}, {"facet_max", "F2147483647-4294967295"},
      {"facet_over", "F1-4294967296"}, {"facet_no_dash", "F12"}, {"facet_empty_ends", "F-"},
      {"facet_two_dashes", "F1-2-3"}, {"facet_nul", std::string("F1-2\0x", 6)}};
  for (const auto& [name, k] : keys) key(dir, name, k);
  return 0;
}
