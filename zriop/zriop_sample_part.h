// The part file that the part reader's tests and fuzz seeds start from, laid out by the test
// builder: object data, a compressed body, a stored sheet, two partitions of type 6 (indices 3
// and 5) and an assembly. Test-only.
#ifndef ZRIOP_ZRIOP_SAMPLE_PART_H
#define ZRIOP_ZRIOP_SAMPLE_PART_H

#include <cstddef>

#include "testkit/partfile/partfile.h"

namespace zriop_sample {

namespace pf = testkit::partfile;

// body_bytes and sheet_bytes: the inflated sizes of the body and the sheet.
inline pf::PartFile sample_part(size_t body_bytes = 20000, size_t sheet_bytes = 3000) {
  pf::PartFile f;
  f.description = "parts of the reader";
  f.uid = "uid-zriop-1";
  f.partitions.push_back(pf::prefixed_partition(1, 1, pf::om_start(1, 1, 4, 200)));
  f.partitions.push_back(pf::kernel_partition(10, 5, "BODYHDR+", pf::filler_text(body_bytes, 2), 6));
  f.partitions.push_back(pf::kernel_partition(13, 6, "SHEET", pf::filler_text(sheet_bytes, 3)));
  f.partitions.push_back(pf::prefixed_partition(6, 7, "first occurrences"));
  f.partitions.push_back(pf::kernel_partition(2, 8, "A", pf::filler_text(100, 4)));
  f.partitions.push_back(pf::prefixed_partition(6, 9, "second occurrences"));
  return f;
}

}  // namespace zriop_sample

#endif
