// Compound part files written through this library's own file layer.
#include <cstddef>
#include <string>

#include "kelp/cfi/cfi.h"
#include "testkit/partfile/partfile.h"

namespace testkit::partfile {

namespace {

// Writes a stream of the given bytes under root at path "a/b/c", making or opening the storages
// on the way.
void put_stream(CFI__struct_store_s* root, const std::string& where, const std::string& bytes) {
  std::vector<CFI__struct_store_s*> opened{root};
  size_t at = 0;
  for (size_t slash; (slash = where.find('/', at)) != std::string::npos; at = slash + 1) {
    const std::string name = where.substr(at, slash - at);
    CFI__struct_store_s* parent = opened.back();
    const bool there = CFI_ask_if_storage_child_exists(parent, name.c_str(), nullptr);
    opened.push_back(CFI_open_storage(parent, name.c_str(), there ? "W" : "N"));
  }
  CFI__struct_store_s* stream = CFI_open_stream(opened.back(), where.substr(at).c_str(), "N");
  CFI_write_to_stream(stream, static_cast<unsigned>(bytes.size()), bytes.data());
  CFI_close_stream(stream);
  while (opened.size() > 1) {
    CFI_close_storage(opened.back());
    opened.pop_back();
  }
}

}  // namespace

void write_compound_cfi(const std::string& path, const std::string& bytes, const std::string& name,
                        const std::vector<std::pair<std::string, std::string>>& extra) {
  CFI__struct_store_s* root = CFI_open_storage_file(path.c_str(), "N");
  put_stream(root, name + "/" + name, bytes);
  for (const auto& [where, data] : extra) put_stream(root, where, data);
  CFI_close_storage(root);
}

}  // namespace testkit::partfile
