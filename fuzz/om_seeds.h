// What the seed writers of the object-file reader's fuzz targets share: the directory the seeds
// go into, one seed file (the target's mode byte, then the file), and the twins of a file in
// the other encodings and representations.
#ifndef FUZZ_OM_SEEDS_H
#define FUZZ_OM_SEEDS_H

#include <cstdio>
#include <fstream>
#include <string>

#include "testkit/omfile/omfile.h"

namespace om_seeds {

inline std::string out_dir;

// Takes the directory from the program's only argument; false (with the usage written) without.
inline bool take_directory(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return false;
  }
  out_dir = argv[1];
  return true;
}

inline void seed(const std::string& name, int mode, const std::string& bytes) {
  std::ofstream out(out_dir + "/" + name, std::ios::binary);
  out << (char)mode << bytes;
}

inline void seed(const std::string& name, int mode, const testkit::omfile::File& f) {
  seed(name, mode, f.finish());
}

// base(compact, order) gives the file: it is written plain and compact, big-endian plain and
// compact (read in pieces of at most 7 bytes, mode bit 0x02), and big-endian with IBM reals and
// EBCDIC text.
template <class Base>
void write_twins(Base base) {
  using testkit::omfile::ByteOrder;
  seed("plain", 0x00, base(false, ByteOrder::little));
  seed("compact", 0x00, base(true, ByteOrder::little));
  seed("big_plain", 0x00, base(false, ByteOrder::big));
  seed("big_compact_short_reads", 0x02, base(true, ByteOrder::big));
  testkit::omfile::File ibm = base(false, ByteOrder::big);
  ibm.real = testkit::omfile::RealForm::ibm;
  ibm.charset = testkit::omfile::Charset::ebcdic;
  seed("big_ibm_ebcdic", 0x00, ibm);
}

}  // namespace om_seeds

#endif
