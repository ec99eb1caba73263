#include "testkit/om/meta_world.h"

#include <cstdio>
#include <cstdlib>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/om/dictionary/om_boot.h"
#include "kelp/om/dictionary/om_boot_private.h"
#include "kelp/om/dictionary/om_root_private.h"
#include "kelp/om/dictionary/om_schema_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/tag/tag.h"

namespace testkit::om {

namespace {

// The tag manager started for the meta world, stopped when the world is forgotten.
int tag_starts = 0;
// The log the first boot opened.
FILE* boot_log = nullptr;

}  // namespace

void build_meta_world() {
  TAG_init_module();
  ++tag_starts;
  OM__init_object_tags();
  OM__init_function_registry();
  OM__create_meta_schema();
}

void boot_meta_world() {
  // Tests and benchmarks keep their log where they put it, and leave no log file behind.
  const bool opens_log = ERROR__ask_module_state() < 2;
  if (opens_log) ERROR_set_system_log("/dev/null");
  FILE* const current = ERROR_ask_system_log_stream();
  OM_boot_module();
  if (opens_log) {
    // The error module's stop at exit writes its last line to the log it opened.
    boot_log = ERROR_ask_system_log_stream();
    std::atexit([] { ERROR__set_log_stream(boot_log); });
  }
  if (current != nullptr) ERROR__set_log_stream(current);
}

void start_meta_world_once() {
  static const bool started = [] {
    OM__set_class_hooks(nullptr);
    boot_meta_world();
    return true;
  }();
  (void)started;
}

void clear_meta_world() {
  OM__free_class_tables();
  OM__set_tag_data_manager_id(0);
  for (; tag_starts > 0; --tag_starts) TAG_exit_module();
}

}  // namespace testkit::om
