// Signal handling is not there yet: the start's hook installs nothing, so faults and
// interrupts keep the process's own handling. The signal handlers replace this file.
#include "kelp/error/error_private.h"

extern "C" {

void ERROR__install_signal_handlers(void) {}

}  // extern "C"
