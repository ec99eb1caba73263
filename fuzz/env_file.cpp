// ENV_load_file over arbitrary bytes, at checking levels 0 and 1 (where a failed assertion stops
// the process). $ENV_FUZZ_CORPUS names the seed directory by its absolute path, so "#include
// $ENV_FUZZ_CORPUS/<seed>" reaches the other seeds wherever the fuzzer runs; the process's
// directory is never changed, so a corpus named by a relative path stays where it was given. Every
// load commits all or nothing, raises only the module's own codes, and ends: the include depth and
// the expansion bounds see to that.
#include <stdlib.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "kelp/env/env.h"
#include "kelp/env/env_private.h"
#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

#include "fuzz_support.h"

namespace {

using fuzz_support::check;

// Starts what the target needs, once; gives the file the input goes to.
fuzz_support::InputFile& start() {
  SM_init_module();
  ERROR_set_traceback(false);
  ERROR__set_log_stream(fuzz_support::discarding_log());
  static fuzz_support::InputFile input("env_file_fuzz_", "input.env");
  check(!input.path().empty());
#ifdef ENV_FILE_CORPUS
  setenv("ENV_FUZZ_CORPUS", ENV_FILE_CORPUS, 1);
#endif
  return input;
}

int rows = 0;
int count_rows(const char* format, ...) {
  (void)format;
  ++rows;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz_support::InputFile& input = start();
  const std::string& input_path = input.path();
  check(input.write(data, size));

  for (int level = 0; level < 2; ++level) {
    MACH__checking_level = level;
    ERROR_set_assertion_handler(level > 0 ? fuzz_support::assertion_stops : nullptr);
    ENV_init_module();  // its codes' table, which the reset below takes away again
    int code = 0;
    try {
      check(ENV_load_file(input_path.c_str()) == 0);
    } catch (Kez::Error::Exception& ex) {
      ERROR_CATCH_START(ex, ERROR_recover_default);
      code = ex.askCode();
      ex.doDefaultEndAction(ERROR_recover_default);
    }
    // The module's table, and the one code its header names as raised without a text there.
    check(code == 0 || code == ENV_err_else_without_if ||
          fuzz_support::documented(code, {ENV_error_base}));
    rows = 0;
    ENV_print_filtered(nullptr, count_rows, ENV_all_variables);
    if (code != 0) check(rows == 1);  // the heading only: nothing was committed
    ENV__reset();
  }
  ERROR_set_assertion_handler(nullptr);
  MACH__checking_level = 0;
  return 0;
}
