// The assertion handler of targets that open many plain files: every open translates the
// machine-format variable, and at checking level 1 the environment stops a long run with its
// performance check after a thousand translations. That one check passes; every other assertion
// stops the process as fuzz_support::assertion_stops does.
#ifndef FUZZ_TRANSLATION_COUNT_H
#define FUZZ_TRANSLATION_COUNT_H

#include "fuzz_support.h"

namespace fuzz_support {

inline bool assertion_stops_but_translation_count(const char* file, int line, const char* text) {
  if (detail::instance_of(text, "count < 1000: %s: Environment variable translated more than 1000 "
                                "times, this is a performance problem"))
    return false;
  return assertion_stops(file, line, text);
}

}  // namespace fuzz_support

#endif
