// Writes the plain seeds of corpus/zriop_part/ into the directory given: part files of the
// test builder with object data, stored and compressed kernel partitions, a kernel partition
// that reuses the first header (h = 0), two partitions of one type, both byte orders, the old
// form, no partitions, and a cut header. The compound seed beside them was written once from
// the first of these by Debian's `gsf createole` (see fuzz/README.md).
#include <cstdio>
#include <string>

#include "testkit/partfile/partfile.h"
#include "zriop/zriop_sample_part.h"

namespace {

namespace pf = testkit::partfile;

pf::PartFile base() { return zriop_sample::sample_part(3000, 600); }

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
  seed(dir, "plain_le", base());

  pf::PartFile f = base();
  f.order = pf::Order::big;
  seed(dir, "plain_be", f);

  f = base();
  f.partitions.push_back(pf::kernel_partition(10, 20, "", pf::filler_text(500, 5), 9));
  f.partitions.push_back(pf::kernel_partition(14, 21, "", pf::filler_text(40, 6)));
  seed(dir, "h_zero", f);

  f = base();
  f.partitions.resize(2);
  f.partitions[1] = pf::kernel_partition(10, 5, "L9+", pf::filler_text(4000, 7), 9);
  f.hints = 8;
  f.units = 2;
  seed(dir, "compressed_hint8_inch", f);

  f = base();
  f.old_form = true;
  seed(dir, "old_form", f);

  f = base();
  f.partitions.clear();
  seed(dir, "no_partitions", f);

  f = base();
  f.release = 45;
  f.units = 3;
  seed(dir, "release_45_units_unknown", f);

  pf::write_file(dir + "/cut_header", base().build().substr(0, 300));
  return 0;
}
