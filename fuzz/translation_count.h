// The assertion handler of the targets that open many plain files. Every open once translated the
// machine-format variable, and the environment's count of translations stopped a long run at
// checking level 1; the file interface now reads it once, so the count stops the process here as
// every other failed assertion does (fuzz_support::assertion_stops).
#ifndef FUZZ_TRANSLATION_COUNT_H
#define FUZZ_TRANSLATION_COUNT_H

#include "fuzz_support.h"

namespace fuzz_support {

inline bool assertion_stops_but_translation_count(const char* file, int line, const char* text) {
  return assertion_stops(file, line, text);
}

}  // namespace fuzz_support

#endif
