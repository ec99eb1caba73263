// The object-file reader target with bad pointers ignored, as a host sets OM_IGNORE_BAD_POINTERS:
// the reader then recovers at the next record and declashes sub-file ids. The reader looks at the
// variable once per process, so it is set before anything runs.
#include <stdlib.h>

namespace {

[[maybe_unused]] const bool ignoring = setenv("OM_IGNORE_BAD_POINTERS", "1", 1) == 0;

}  // namespace
