// The undo module driven by an operation script against its model: byte 0 picks the arena
// size and the checking level, byte 1 one or two contexts, then four bytes an operation (see
// kelp/undo/undo_model.h). Any disagreement with the model stops the run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kelp/undo/undo_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int level = size > 0 && (data[0] & 0x80) != 0 ? 1 : 0;
  const std::string failure = undomodel::run_script(data, size, level);
  if (!failure.empty()) {
    std::fprintf(stderr, "undo model: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
