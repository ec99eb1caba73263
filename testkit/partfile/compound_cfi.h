// Compound part files written through our own file layer, the twins of write_compound_gsf's files
// written by Debian's gsf. Header-only, so that a test links it with the library it tests
// (libkelp's archive, or the part reader's that holds it).
#ifndef TESTKIT_PARTFILE_COMPOUND_CFI_H
#define TESTKIT_PARTFILE_COMPOUND_CFI_H

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kelp/cfi/cfi.h"

namespace testkit::partfile {

namespace compound_cfi_detail {

inline void expect(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("compound file not written: " + what);
}

// Writes a stream of the given bytes under root at path "a/b/c", making or opening the storages
// on the way; innermost first on the way back, since a storage commits what its children wrote.
inline void put_stream(CFI__struct_store_s* root, const std::string& where, const std::string& bytes) {
  std::vector<CFI__struct_store_s*> opened{root};
  size_t at = 0;
  for (size_t slash; (slash = where.find('/', at)) != std::string::npos; at = slash + 1) {
    const std::string name = where.substr(at, slash - at);
    CFI__struct_store_s* parent = opened.back();
    const bool there = CFI_ask_if_storage_child_exists(parent, name.c_str(), nullptr);
    opened.push_back(CFI_open_storage(parent, name.c_str(), there ? "W" : "N"));
    expect(opened.back() != nullptr, where);
  }
  CFI__struct_store_s* stream = CFI_open_stream(opened.back(), where.substr(at).c_str(), "N");
  expect(stream != nullptr, where);
  const unsigned n = static_cast<unsigned>(bytes.size());
  const bool written = CFI_write_to_stream(stream, n, bytes.data()) == n;
  bool closed = CFI_close_stream(stream) == 0;
  while (opened.size() > 1) {
    closed = CFI_close_storage(opened.back()) == 0 && closed;
    opened.pop_back();
  }
  expect(written && closed, where);
}

}  // namespace compound_cfi_detail

// Streams at the (storage path, bytes) pairs given, such as "ts/1", in a new compound file at
// path, through the file layer, which must be started. Throws std::runtime_error when a step
// fails.
inline void write_compound_tree_cfi(const std::string& path,
                                    const std::vector<std::pair<std::string, std::string>>& streams) {
  CFI__struct_store_s* root = CFI_open_storage_file(path.c_str(), "N");
  compound_cfi_detail::expect(root != nullptr, path);
  for (const auto& [where, data] : streams) compound_cfi_detail::put_stream(root, where, data);
  compound_cfi_detail::expect(CFI_close_storage(root) == 0, path);
}

// Writes bytes as stream `name` in storage `name` of a new compound file at path, and each extra
// (storage path, bytes) pair as a stream under storages made on the way; the file layer must be
// started. Throws std::runtime_error when a step fails.
inline void write_compound_cfi(const std::string& path, const std::string& bytes,
                               const std::string& name = "ZR_PART",
                               const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  std::vector<std::pair<std::string, std::string>> streams{{name + "/" + name, bytes}};
  streams.insert(streams.end(), extra.begin(), extra.end());
  write_compound_tree_cfi(path, streams);
}

}  // namespace testkit::partfile

#endif
