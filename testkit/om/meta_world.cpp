#include "testkit/om/meta_world.h"

#include "kelp/mach/mach.h"
#include "kelp/om/om_meta_schema_table.h"
#include "kelp/om/om_object_private.h"
#include "kelp/om/om_private.h"
#include "kelp/om/om_schema_private.h"
#include "kelp/om/om_vla_private.h"
#include "kelp/sm/sm.h"

namespace testkit::om {

void build_meta_world() {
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
  for (const OM__meta_class_row_s& row : OM__meta_classes) *row.id_variable = 0;
  for (const OM__meta_attribute_row_s& row : OM__meta_attributes) *row.id_variable = 0;
  OM__init_vla_class_table();
}

}  // namespace testkit::om
