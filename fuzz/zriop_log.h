// The part reader keeps its system log (a new file in $TMPDIR or /tmp) once a failure came back
// as a code; the failures of a fuzzing run are its inputs', so a target that starts the reader
// removes the log of its run at exit.
#ifndef FUZZ_ZRIOP_LOG_H
#define FUZZ_ZRIOP_LOG_H

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kelp/error/error.h"

namespace zriop_log {

// After the reader's start, which named the log.
inline void remove_at_exit() {
  static const std::string log = ERROR_ask_system_log() != nullptr ? ERROR_ask_system_log() : "";
  std::atexit([] {
    if (!log.empty()) unlink(log.c_str());
  });
}

}  // namespace zriop_log

#endif
