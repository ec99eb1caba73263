// A compound part file written through our own file layer, the twin of write_compound_gsf's
// file written by Debian's gsf. Header-only, so that a test links it with the library it tests
// (libkelp's archive, or the part reader's that holds it).
#ifndef TESTKIT_PARTFILE_COMPOUND_CFI_H
#define TESTKIT_PARTFILE_COMPOUND_CFI_H

#include <stdexcept>
#include <string>

#include "kelp/cfi/cfi.h"

namespace testkit::partfile {

// Writes bytes as stream name in storage name of a new compound file at path; the file layer
// must be started. Throws std::runtime_error when a step fails.
inline void write_compound_cfi(const std::string& path, const std::string& bytes,
                               const std::string& name = "ZR_PART") {
  CFI__struct_store_s* root = CFI_open_storage_file(path.c_str(), "N");
  CFI__struct_store_s* storage = CFI_open_storage(root, name.c_str(), "N");
  CFI__struct_store_s* stream = CFI_open_stream(storage, name.c_str(), "N");
  const unsigned n = static_cast<unsigned>(bytes.size());
  const bool written = CFI_write_to_stream(stream, n, bytes.data()) == n;
  // Innermost first: a storage commits what its children wrote.
  const int stream_closed = CFI_close_stream(stream);
  const int storage_closed = CFI_close_storage(storage);
  const int root_closed = CFI_close_storage(root);
  if (!written || stream_closed != 0 || storage_closed != 0 || root_closed != 0) throw std::runtime_error("compound file not written: " + path);
}

}  // namespace testkit::partfile

#endif
