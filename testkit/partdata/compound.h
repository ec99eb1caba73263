// Compound files of the kit written through the compound-file engine of platform/cfb: the
// structured-storage schema file "om_schemas.schs" and compound part files. Header-only, so that
// a test links it with the library that holds the engine.
#ifndef TESTKIT_PARTDATA_COMPOUND_H
#define TESTKIT_PARTDATA_COMPOUND_H

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/cfb/cfb.h"
#include "testkit/partdata/partdata.h"

namespace testkit::partdata {

namespace compound_detail {

inline void check(cfb::Status s, const std::string& what) {
  if (cfb::failed(s)) throw std::runtime_error("compound file not written: " + what);
}

// Releases a storage or stream on every way out.
template <class T>
struct Held {
  T* p = nullptr;
  ~Held() {
    if (p != nullptr) p->release();
  }
};

}  // namespace compound_detail

// Streams at the (storage path "a/b", bytes) pairs given, in a new compound file at path; one
// level of storage, in order of first mention.
inline void write_compound(const std::string& path,
                           const std::vector<std::pair<std::string, std::string>>& streams) {
  using compound_detail::check;
  const uint32_t mode = cfb::STGM_READWRITE | cfb::STGM_SHARE_EXCLUSIVE | cfb::STGM_CREATE;
  compound_detail::Held<cfb::Storage> root;
  check(cfb::create_storage_file(path, mode, 512, &root.p), path);
  std::vector<std::pair<std::string, cfb::Storage*>> storages;
  try {
    for (const auto& [where, bytes] : streams) {
      const size_t slash = where.find('/');
      if (slash == std::string::npos || where.find('/', slash + 1) != std::string::npos)
        throw std::invalid_argument("a stream path is storage/stream: " + where);
      const std::string storage = where.substr(0, slash);
      cfb::Storage* parent = nullptr;
      for (auto& s : storages)
        if (s.first == storage) parent = s.second;
      if (parent == nullptr) {
        check(root.p->create_storage(cfb::from_utf8(storage), mode, &parent), where);
        storages.emplace_back(storage, parent);
      }
      compound_detail::Held<cfb::Stream> stream;
      check(parent->create_stream(cfb::from_utf8(where.substr(slash + 1)), mode, &stream.p), where);
      uint32_t written = 0;
      check(stream.p->write(bytes.data(), static_cast<uint32_t>(bytes.size()), &written), where);
      if (written != bytes.size()) throw std::runtime_error("compound file not written: " + where);
    }
    for (auto& s : storages) check(s.second->commit(0), s.first);
    check(root.p->commit(0), path);
  } catch (...) {
    for (auto& s : storages) s.second->release();
    throw;
  }
  for (auto& s : storages) s.second->release();
}

// "om_schemas.schs" of the kit's schemas in dir; returns its path.
inline std::string write_schema_storage(const std::string& dir) {
  const std::string path = dir + "/om_schemas.schs";
  write_compound(path, part_schema_streams());
  return path;
}

// A compound part file: the part's bytes as stream "ZR_PART" of storage "ZR_PART".
inline void write_compound_part(const std::string& path, const Part& part) {
  write_compound(path, {{"ZR_PART/ZR_PART", part_bytes(part)}});
}

}  // namespace testkit::partdata

#endif
