// The example host: a program outside the repository built against the installed libraries.
// It starts the modules in the order they need each other, prints an MD5 digest and a unit
// vector, lists the partitions of a part file, shows how a failure arrives, and stops again.
//
//   host <part file>
#include <cstdio>
#include <cstring>

#include "kelp/cfi/cfi.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/md5/md5.h"
#include "kelp/pfedit/pfedit.h"
#include "kelp/sm/sm.h"
#include "zrmath/zrmath.h"

namespace {

void print_md5(const char* text) {
  MD5_CTX context;
  unsigned char digest[16];
  MD5_Init(&context);
  MD5_Update(&context, reinterpret_cast<const unsigned char*>(text),
             static_cast<unsigned int>(std::strlen(text)));
  MD5_Final(digest, &context);
  std::printf("md5(\"%s\") = ", text);
  for (unsigned char byte : digest) std::printf("%02x", byte);
  std::printf("\n");
}

void print_unit(double x, double y, double z) {
  const VEC3_s v = {{x, y, z}};
  VEC3_s unit;
  double length = 0;
  VEC3_unitize(&v, 1e-10, &length, &unit);
  std::printf("unit(%g, %g, %g) = (%g, %g, %g), length %g\n", x, y, z, unit.v3[0], unit.v3[1],
              unit.v3[2], length);
}

// The library raises its failures as Kez::Error exceptions; a host catches them with the
// recovery pattern and gets the code. Records already handed out are the host's to close.
int list_partitions(const char* file) {
  PFEDIT_stream_s* part = nullptr;
  try {
    part = PFEDIT_open_part(file);
    const int count = PFEDIT_ask_partition_count(part);
    const char* slash = std::strrchr(file, '/');
    std::printf("%s: %d partitions\n", slash != nullptr ? slash + 1 : file, count);
    for (int i = 0; i < count; ++i) {
      char* key = PFEDIT_ask_partition_key(part, i);
      PFEDIT_partition_stream_s* partition = PFEDIT_partition_open(part, i);
      const int size = PFEDIT_partition_size(partition);
      PFEDIT_partition_close(partition);
      std::printf("  %d: id %d, type %d, key \"%s\", %d bytes\n", i,
                  PFEDIT_ask_partition_id(part, i), static_cast<int>(PFEDIT_ask_partition_type(part, i)),
                  key, size);
      SM_free(key);
    }
    PFEDIT_close_stream(part);
    return 0;
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_quiet);
    const int code = ex.askCode();
    const char* slash = std::strrchr(file, '/');
    std::printf("%s: error %d (%s)\n", slash != nullptr ? slash + 1 : file, code,
                ERROR_decode(code) != nullptr ? ERROR_decode(code) : "no text");
    ex.doDefaultEndAction(ERROR_recover_quiet);
    if (part != nullptr) PFEDIT_close_stream(part);
    return code;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <part file>\n", argv[0]);
    return 2;
  }
  // Start: the machine facts first, then the storage manager (which starts the error module
  // without a log), the file interface and the part-file module.
  MACH_init_module();
  SM_init_module();
  ERROR_set_traceback(false);
  if (const int code = CFI_initialize(); code != 0) {
    std::fprintf(stderr, "the file interface did not start: %d\n", code);
    return 1;
  }
  PFEDIT_init_module();

  print_md5("abc");
  print_unit(3, 4, 0);
  const int listed = list_partitions(argv[1]);
  // A failure on the way: the file is not there.
  const int missing = list_partitions("/nonexistent/missing.prt");

  // Stop in the reverse order, once every part file is closed.
  int status = 0;
  fm1901(&status);
  SM_exit_module();
  return listed == 0 && missing != 0 && status == 0 ? 0 : 1;
}
