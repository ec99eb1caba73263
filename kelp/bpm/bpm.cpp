// The back-pointer manager's start and stop.

#include "kelp/bpm/bpm.h"

#include "kelp/bpm/bpm_errors.h"
#include "kelp/sm/sm_private.h"

namespace {

// The error table's range lives in storage-manager memory: a start recorded in an ended run of
// the storage manager is forgotten, and the next start registers the table again.
bool running = false;
SM__Hold hold;

bool is_running() {
  if (hold.lapsed()) {
    running = false;
    hold.drop();
  }
  return running;
}

}  // namespace

void BPM_init_module(void) {
  if (is_running()) return;
  BPM__init_error_table();
  hold.take();
  running = true;
}

void BPM_exit_module(void) {
  if (!is_running()) return;
  BPM__exit_error_table();
  hold.drop();
  running = false;
}
