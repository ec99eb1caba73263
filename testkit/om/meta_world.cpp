#include "testkit/om/meta_world.h"

#include "kelp/mach/mach.h"
#include "kelp/om/om_meta_schema_table.h"
#include "kelp/om/om_object_private.h"
#include "kelp/om/om_private.h"
#include "kelp/om/om_root_private.h"
#include "kelp/om/om_schema_private.h"
#include "kelp/om/om_vla_private.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"

namespace testkit::om {

namespace {

// The tag manager started for the meta world, stopped when the world is forgotten.
int tag_starts = 0;

}  // namespace

void build_meta_world() {
  TAG_init_module();
  ++tag_starts;
  OM__init_object_tags();
  OM__init_function_registry();
  OM__create_meta_schema();
}

void start_meta_world_once() {
  static const bool started = [] {
    MACH_init_module();
    SM_init(nullptr);
    OM__set_class_hooks(nullptr);
    OM__boot_heap();
    build_meta_world();
    return true;
  }();
  (void)started;
}

void clear_meta_world() {
  OM__set_world(nullptr);
  OM__set_tag_data_manager_id(0);
  for (; tag_starts > 0; --tag_starts) TAG_exit_module();
  for (const OM__meta_class_row_s& row : OM__meta_classes) *row.id_variable = 0;
  for (const OM__meta_attribute_row_s& row : OM__meta_attributes) *row.id_variable = 0;
  OM__init_vla_class_table();
}

}  // namespace testkit::om
