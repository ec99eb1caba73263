// The bounded reader of a module file's debug link: any bytes as the file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"

namespace {

struct Bytes {
  const uint8_t* data;
  size_t size;
};

long read_bytes(void* source, uint64_t offset, void* buffer, size_t size) {
  const auto* b = static_cast<const Bytes*>(source);
  if (offset > b->size) std::abort();  // the reader must stay inside the file
  const size_t n = std::min<size_t>(size, b->size - size_t(offset));
  std::memcpy(buffer, b->data + offset, n);
  return long(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes bytes{data, size};
  char name[ERROR_DEBUG_NAME_SIZE];
  if (ERROR__elf_debuglink(read_bytes, &bytes, size, name, sizeof name) &&
      (name[0] == '\0' || std::strlen(name) >= sizeof name))
    std::abort();
  return 0;
}
