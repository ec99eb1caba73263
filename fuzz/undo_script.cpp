// The undo module driven by an operation script against its model: byte 0 picks the arena
// size and the checking level, byte 1 one or two contexts, then four bytes an operation (see
// kelp/undo/undo_model.h). Any disagreement with the model stops the run, and so does a
// storage-manager block that a script leaves behind.
//
// The undo module starts afresh for every script. The storage manager stays started for the
// whole run with the checks of the script's level switched on or off before each script:
// starting it for each input mapped its pools and touched their pages again, and at level 1
// the free of each model arena filled the fresh megabyte behind it, several times the work of
// a script. It is started at level 1, so the blocks it keeps for the run carry the pads that a
// level-1 script's validation reads.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/undo/undo_model.h"

#include "fuzz_support.h"

namespace {

bool start() {
  MACH_init_module();
  MACH__checking_level = 1;
  SM_init_module();
  MACH__checking_level = 0;
  // Roll backs to dead markpoints and reuses at the limit are logged; the log is not checked.
  fuzz_support::name_time_zone();
  ERROR__set_log_stream(fuzz_support::discarding_log());
  return true;
}

// The checks a start of the storage manager at this level would switch on.
void use_checks_of_level(int level) {
  SM__options_s o{level > 0, level > 0, level > 0, -1};
  SM__parse_options(std::getenv("SM_OPTIONS"), &o);
  SM_set_option(SM_option_check, o.check);
  SM_set_option(SM_option_pad, o.pad);
  SM_set_option(SM_option_fill, o.fill);
}

int one_input(const uint8_t* data, size_t size) {
  const int level = size > 0 && (data[0] & 0x80) != 0 ? 1 : 0;
  use_checks_of_level(level);
  const int64_t before = fuzz_support::live_blocks();
  static const size_t bound = getenv("UNDO_BOUND") ? 2 + 4 * size_t(atoi(getenv("UNDO_BOUND"))) : SIZE_MAX;
  const std::string failure = undomodel::run_script(data, size < bound ? size : bound, level);
  if (!failure.empty()) {
    std::fprintf(stderr, "undo model: %s\n", failure.c_str());
    std::abort();
  }
  fuzz_support::check_blocks(before);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = start();
  (void)started;
  return fuzz_support::first_input_twice([&] { return one_input(data, size); });
}
