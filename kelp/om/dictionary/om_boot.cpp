// The object manager's boot and shutdown: the services it rests on, the meta schema, and its
// tables, callbacks and defaults, in one fixed order.

#include <cstring>

#include "kelp/bpm/bpm.h"
#include "kelp/callback/callback.h"
#include "kelp/conv/conv_convert.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/maps/om_schema_module.h"
#include "kelp/om/dictionary/om_boot_private.h"
#include "kelp/om/check/om_check_private.h"
#include "kelp/om/heap/om_leak_track_private.h"
#include "kelp/om/dictionary/om_class_private.h"
#include "kelp/om/heap/om_errors.h"
#include "kelp/om/dictionary/om_io.h"
#include "kelp/om/dictionary/om_io_private.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/methods/om_methodic.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/dictionary/om_root_private.h"
#include "kelp/om/dictionary/om_schema_private.h"
#include "kelp/om/refs/om_special_tag_private.h"
#include "kelp/om/refs/om_stub_private.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/tag/tag.h"
#include "kelp/undo/undo.h"

namespace {

int state = 0;

// The steps a boot has completed, so that the shutdown after a boot that raised part way stops
// exactly what was started and leaves the counts of other users of those modules alone.
enum Step : unsigned {
  step_storage = 1u << 0,
  step_undo = 1u << 1,
  step_tags = 1u << 2,
  step_data_manager = 1u << 3,
  step_callbacks = 1u << 4,
  step_conversion = 1u << 5,
  step_heap = 1u << 6,
  step_functions = 1u << 7,
  step_meta_schema = 1u << 8,
  step_error_table = 1u << 9,
  step_class_checker = 1u << 10,
  step_back_pointers = 1u << 11,
};
unsigned steps_done = 0;

int delete_tagged_reason = 0;
int can_update_reason = 0;
int tag_changed_reason = 0;

// The public slot of the check method that the class checker calls.
constexpr int kCheckSlot = 48;

double max_valid_real = 0;

// Everything the boot set up lives in the storage manager it started: when that stops under a
// booted object manager, what the boot kept is forgotten unread and the next boot starts afresh.
SM__Hold hold;

void forget_boot() {
  state = 0;
  steps_done = 0;
  delete_tagged_reason = 0;
  can_update_reason = 0;
  tag_changed_reason = 0;
  OM__set_tag_data_manager_id(0);
  hold.drop();
}

void forget_ended_run() {
  if (hold.lapsed()) forget_boot();
}

void done(Step step) { steps_done |= step; }
bool was_done(Step step) { return (steps_done & step) != 0; }

// The check of a methodic object: its own check method, with the control's status raised to the
// worse of what it was and what this object gave. A tombstone is never at fault: every instance
// of the class, not only the world's own, which its tag flag and tag do not describe.
OM_check_status_t check_methodic_object(OM_object_s* object, OM_check_control_s* control, void*) {
  if (OM_tombstone_c > 0 && object->isa == OM_tombstone_c) return 0;
  const OM_method_descriptor_s* d = ((const OM_methodic_object_s*)object)->om_method_descriptor;
  if (d == nullptr)
    ERROR_internal(ERROR_line, "object &%p has a NULL class descriptor", (void*)object);
  const OM_check_status_t saved = control->status;
  control->status = 0;
  using CheckFn = int (*)(void*, OM_check_control_s*);
  const OM_function_fn_t slot = d->methods[kCheckSlot - OM_public_descriptor_first_slot];
  CheckFn check;
  static_assert(sizeof check == sizeof slot);
  std::memcpy(&check, &slot, sizeof check);
  check(object, control);
  const OM_check_status_t status = control->status;
  // A clean object is no rise; under checking the escalation refuses 0.
  control->status = status != 0 ? OM_escalate_status(saved, status) : saved;
  return status;
}

}  // namespace

void OM_boot_module(void) {
  forget_ended_run();
  if (state == 2) return;
  if (state == 1)
    ERROR_raise(ERROR_line, OM__code_half_initialised, "OM_boot_module called when half initialised");
  state = 1;

  ERROR_init_module();
  MACH_init_module();
  SM_init_module();
  done(step_storage);
  hold.take();
  UNDO_init_module();
  done(step_undo);

  TAG_init_module();
  done(step_tags);
  OM__init_object_tags();
  done(step_data_manager);
  CALLBACK_init();
  done(step_callbacks);
  CONV_init_module();
  done(step_conversion);
  OM__boot_heap();
  done(step_heap);
  OM__init_function_registry();
  done(step_functions);
  // A build that raises part way has set class ids and the world already: its tables are freed
  // by the shutdown as well.
  done(step_meta_schema);
  OM__create_meta_schema();
  OM__clear_filing_fns();
  OM__init_error_table();
  done(step_error_table);
  OM_set_default_io_functions();
  OM_add_class_checker(OM_methodic_object_c, check_methodic_object, nullptr);
  done(step_class_checker);

  delete_tagged_reason = CALLBACK_add_reason("OM: delete tagged object reason");
  can_update_reason = CALLBACK_add_reason("OM: can update object reason");
  tag_changed_reason = CALLBACK_add_reason("OM: tag changed on resolve");

  state = 2;
  BPM_init_module();
  done(step_back_pointers);
}

void OM_shutdown_module(void) {
  forget_ended_run();
  if (state == 0) return;
  if (was_done(step_class_checker)) {
    OM__free_class_checkers();
    OM__free_check_area();
    OM__free_leak_tracking();
  }
  if (was_done(step_functions)) OM__exit_function_registry();
  if (was_done(step_conversion)) CONV_exit_module();
  if (was_done(step_callbacks)) CALLBACK_exit();
  if (was_done(step_back_pointers)) BPM_exit_module();
  // The tag manager may run on for other users: it must no longer call into the object manager.
  if (was_done(step_data_manager)) {
    TAG_register_callbacks(nullptr);
    OM__forget_special_tags();
  }
  if (was_done(step_tags)) TAG_exit_module();
  if (was_done(step_meta_schema)) OM__free_class_tables();
  if (was_done(step_heap)) {
    OM__reset_stubs();
    OM__shutdown_heap();
  }
  if (was_done(step_error_table)) OM__exit_error_table();
  if (was_done(step_undo)) UNDO_exit_module();
  if (was_done(step_storage)) SM_exit_module();
  forget_boot();
}

int OM__ask_boot_state(void) {
  forget_ended_run();
  return state;
}

namespace {

// A reason's number from the boot of the running storage manager, else 0.
int booted_reason(const int& number) {
  forget_ended_run();
  return number;
}

}  // namespace

int OM__delete_tagged_object_reason(void) { return booted_reason(delete_tagged_reason); }
int OM__can_update_object_reason(void) { return booted_reason(can_update_reason); }
int OM__tag_changed_on_resolve_reason(void) { return booted_reason(tag_changed_reason); }

CALLBACK_registered_fn_s* OM_add_can_update_obj_cb(CALLBACK_fn_t fn, void* data) {
  return CALLBACK_add_function(OM__can_update_object_reason(), fn, data);
}

CALLBACK_registered_fn_s* OM_add_tag_changed_on_resolve_cb(CALLBACK_fn_t fn, void* data) {
  return CALLBACK_add_function(OM__tag_changed_on_resolve_reason(), fn, data);
}

void OM_set_max_valid_reals(double first, double second) {
  (void)second;
  max_valid_real = first;
}

double OM__ask_max_valid_real(void) { return max_valid_real; }

void OM__free_class_tables(void) {
  OM__set_world(nullptr);
  OM__free_superclass_vectors();
  for (const OM__meta_class_row_s& row : OM__meta_classes) *row.id_variable = 0;
  for (const OM__meta_attribute_row_s& row : OM__meta_attributes) *row.id_variable = 0;
  OM__forget_schema_module_ids();
  OM__init_vla_class_table();
}
