// Writes the seeds of corpus/opl_load/ into the directory given: an assembly in part files of
// both byte orders, the same in the old chained directory, old directories whose chains loop (a
// block naming itself, two blocks naming each other), an assembly whose instances loop, one
// with a configuration manager, and a file without occurrence data.
#include <cstdio>
#include <string>

#include "testkit/partfile/partfile.h"
#include "testkit/schemas/opl_schemas.h"

namespace {

namespace pf = testkit::partfile;
namespace sc = testkit::schemas;

sc::Assembly assembly(pf::Order order) {
  sc::Assembly a;
  a.order = order == pf::Order::big ? testkit::omfile::ByteOrder::big
                                    : testkit::omfile::ByteOrder::little;
  auto instance = [](const char* file, const char* text, double first) {
    sc::Instance i;
    if (file != nullptr) i.component = sc::component_ref(file, text);
    i.name = "instance";
    i.reference_set_name = "MODEL";
    i.transform = sc::counting_transform(first);
    return i;
  };
  a.instances = {instance("B.prt", "%ZRMGR%B/A", 1), instance("C.PRT", "/parts", 101),
                 instance("B.prt 2", "", 201), instance(nullptr, "", 301)};
  return a;
}

pf::PartFile part(const sc::Assembly& a, pf::Order order, bool old) {
  pf::PartFile f;
  f.order = order;
  f.old_form = old;
  f.partitions.push_back(pf::prefixed_partition(1, 0, "part data"));
  f.partitions.push_back(pf::prefixed_partition(2, 1, "assembly"));
  f.partitions.push_back(pf::prefixed_partition(6, 2, sc::assembly_file(a).finish()));
  return f;
}

void seed(const std::string& dir, const std::string& name, const pf::PartFile& f) {
  pf::write_file(dir + "/" + name, f.build());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s directory\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  for (pf::Order order : {pf::Order::little, pf::Order::big}) {
    const std::string suffix = order == pf::Order::big ? "_be" : "_le";
    seed(dir, "assembly" + suffix, part(assembly(order), order, false));
    seed(dir, "old_assembly" + suffix, part(assembly(order), order, true));
  }

  pf::PartFile f = part(assembly(pf::Order::little), pf::Order::little, true);
  f.partitions[1].next_block = 1;
  seed(dir, "old_self_loop", f);

  f = part(assembly(pf::Order::little), pf::Order::little, true);
  f.partitions[2].type = 3;
  f.partitions[2].next_block = 1;
  seed(dir, "old_two_block_loop", f);

  sc::Assembly a = assembly(pf::Order::little);
  a.last_next = 1;
  seed(dir, "sibling_loop", part(a, pf::Order::little, false));

  a = assembly(pf::Order::little);
  a.positions = std::vector<sc::Position>{{0, sc::counting_transform(-1)}};
  seed(dir, "configured", part(a, pf::Order::little, false));

  f = part(assembly(pf::Order::little), pf::Order::little, false);
  f.partitions.resize(2);
  seed(dir, "no_occurrences", f);
  return 0;
}
