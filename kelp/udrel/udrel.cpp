// Release names and the current part-file revision.

#include "kelp/udrel/udrel.h"

#include <cstring>

#include "kelp/env/env.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"

namespace {

constexpr const char* source = "kelp/udrel/udrel";

// Display names only; nothing reads a release back from its name.
const char* const release_names[REL_NUM] = {
    "Release 1",  "Release 2",  "Release 3",  "Release 4",  "Release 5",  "Release 6",
    "Release 7",  "Release 8",  "Release 9",  "Release 10", "Release 11", "Release 12",
    "Release 13", "Release 14", "Release 15", "Release 16", "Release 17", "Release 18",
    "Release 19", "Release 20", "Release 21", "Release 22", "Release 23", "Release 24",
    "Release 25", "Release 26", "Release 27", "Release 28", "Release 29", "Release 30",
    "Release 31", "Release 32", "Release 33", "Release 34", "Release 35", "Release 36",
    "Release 37", "Release 38", "Release 39", "Release 40", "Release 41", "Release 42",
    "Release 43", "Release 44",
};

int rel_num = 0;  // 0 until first asked

}  // namespace

extern "C" {

void udrel(const int* release, FSPEC* name) {
  if (name == nullptr) return;
  const bool known = release != nullptr && *release >= 1 && *release <= REL_NUM;
  const char* text = known ? release_names[*release - 1] : "???";
  const size_t length = std::strlen(text);
  name->length = static_cast<uint32_t>(length);
  // One byte more than the stored length, so that the terminator is copied too.
  std::memcpy(name->text, text, length + 1);
}

int ZR_ask_current_part_revision(void) {
  if (rel_num == 0) {
    // Read on the first call and kept, so a later change of the variable has no effect in this
    // process.
    const char* value = ENV_translate_variable("ZRII_RUNNING_BENCHMARK");
    rel_num = value != nullptr && std::strcmp(value, "Platforms") == 0
                  ? REL_NUM + REL_BENCHMARK_OFFSET
                  : REL_NUM;
  } else if (MACH__checking_level > 0 && rel_num != REL_NUM &&
             rel_num != REL_NUM + REL_BENCHMARK_OFFSET) {
    // The kept value can be one of two numbers, so a third means that it was overwritten.
    ERROR_assertion_failed(source, __LINE__,
                           "(rel_num == REL_NUM) || (rel_num == (REL_NUM + 1000))");
  }
  return rel_num;
}

// May be the first call to read the variable, and so settles the revision for later callers too.
bool ZR_ask_benchmarking(void) { return ZR_ask_current_part_revision() != REL_NUM; }

}  // extern "C"
