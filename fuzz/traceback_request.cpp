// The trace-back server's request check: any bytes a local client may send.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kelp/error/error_private.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char name[ERROR__TRACEBACK_REQUEST_MAX + 1];
  const char* text = reinterpret_cast<const char*>(data);
  if (ERROR__traceback_request_name(text, size, name)) {
    // What is accepted is a plain name of the directory, nothing else.
    const size_t length = std::strlen(name);
    if (length == 0 || length > ERROR__TRACEBACK_REQUEST_MAX || std::strchr(name, '/') != nullptr ||
        std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
        std::memcmp(name, text, length) != 0)
      std::abort();
  }
  return 0;
}
