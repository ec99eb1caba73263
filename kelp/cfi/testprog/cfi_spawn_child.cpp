// A child program for the tests of child programs: hands its first argument back to the
// parent through a return-status file ("-" hands nothing back). Exit 0 when that worked,
// 1 when the file interface refused, 2 for a wrong call.
#include <cstring>

#include "kelp/cfi/cfi.h"
#include "kelp/error/error.h"
#include "kelp/sm/sm.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  ERROR_init_module_no_log_file();
  SM_init_module();
  if (CFI_initialize() != 0) return 1;
  if (std::strcmp(argv[1], "-") == 0) return 0;
  C_LINE text{};
  const size_t n = std::strlen(argv[1]);
  if (n > CFI_LINE_MAX_LENGTH) return 2;
  std::memcpy(text.text, argv[1], n);
  text.length = static_cast<uint32_t>(n);
  int status = 0;
  fm2350(&text, &status);
  return status == 0 ? 0 : 1;
}
