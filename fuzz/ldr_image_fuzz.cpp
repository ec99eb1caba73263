// Arbitrary bytes as a library file: named as a shared library, a Java class and a Java
// archive, classified from the file, and explained as a failed load would be.
#include <stdlib.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelp/ldr/ldr.h"
#include "kelp/ldr/ldr_private.h"

#include "fuzz_support.h"

namespace {

struct Memory {
  const uint8_t* data;
  size_t size;
};

bool read_memory(void* source, uint64_t offset, void* buffer, size_t count) {
  const Memory* m = static_cast<const Memory*>(source);
  if (offset > m->size || count > m->size - offset) __builtin_trap();  // the checker's bound
  std::memcpy(buffer, m->data + offset, count);
  return true;
}

// Formats like a real printer, so every argument is used as its conversion says.
int print(const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return n;
}

const std::string& directory() {
  static const std::string dir = [] {
    const std::string made = fuzz_support::scratch_directory("ldr_image_fuzz_");
    return made.empty() ? std::string("/tmp") : made;
  }();
  return dir;
}

LDR_library_type_t from_check(int check) {
  switch (check) {
    case LDR__CHECK_NOT_SHARED:
      return LDR_type_executable;
    case LDR__CHECK_NATIVE_LIBRARY:
      return LDR_type_native;
    case LDR__CHECK_MANAGED:
      return LDR_type_managed;
    case LDR__CHECK_MIXED:
      return LDR_type_managed_mixed;
    case LDR__CHECK_WINDOWS_NATIVE:
      return LDR_type_native_windows;
    default:
      return LDR_type_unknown;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Memory memory{data, size};
  const int check = LDR__check_header(read_memory, &memory, size, print);
  for (const char* name : {"/input.so", "/input.class", "/input.jar"}) {
    const std::string path = directory() + name;
    if (!fuzz_support::write_input(path, data, size)) continue;
    const LDR_library_type_t type = LDR_ask_library_type(path.c_str());
    if (type < LDR_type_executable || type > LDR_type_unknown) __builtin_trap();
    // Only the name's extension may change what the headers said, and only for Java files.
    if (std::strcmp(name, "/input.so") == 0 && type != from_check(check)) __builtin_trap();
    LDR_check_image(path.c_str(), print);
    unlink(path.c_str());
  }
  return 0;
}
