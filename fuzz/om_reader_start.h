// What the object-file reader's fuzz targets set up once: a log that discards, no trace backs,
// faults left to the fuzzer, the meta world with the schema converter and the object manager's
// error table, checking level 0.
#ifndef FUZZ_OM_READER_START_H
#define FUZZ_OM_READER_START_H

#include "kelp/conv/conv_convert.h"
#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/om/om_errors.h"
#include "testkit/om/meta_world.h"

#include "fuzz_support.h"

namespace fuzz_support {

inline void start_om_reader() {
  static FILE* log = discarding_log();
  name_time_zone();
  ERROR__set_log_stream(log);
  ERROR_set_traceback(false);
  // A fault must reach the fuzzer, which keeps the input, not the error module.
  ERROR_set_signals_enabled(false);
  testkit::om::start_meta_world_once();
  CONV_init_module();
  OM__init_error_table();
  MACH__checking_level = 0;
}

}  // namespace fuzz_support

#endif
