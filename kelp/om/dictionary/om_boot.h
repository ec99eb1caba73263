#ifndef KELP_OM_OM_BOOT_H
#define KELP_OM_OM_BOOT_H

/* Bringing the object manager up and taking it down: the services it rests on, the meta schema,
   its tables, callbacks and defaults, in one fixed order, once per process. */

#include "kelp/callback/callback.h"
#include "kelp/zr_export.h"

ZR_BEGIN_C

/* What the functions registered for the reason "OM: can update object reason" receive: a
   function clears can_update (which starts at 1) to forbid the update of the object. */
typedef struct OM_can_update_obj_cb_data_s {
  void* object;
  unsigned char can_update;
} OM_can_update_obj_cb_data_s;

/* Boots the object manager; once booted, later calls do nothing. A boot that raised part way
   leaves the object manager half initialised: every later boot raises 580505 until
   OM_shutdown_module has stopped what that boot started. */
ZR_EXPORT void OM_boot_module(void);
/* Stops what the boot started, in the reverse dependency order, and leaves the object manager
   not booted; the error module and the machine data stay up. Nothing when not booted. */
ZR_EXPORT void OM_shutdown_module(void);

/* Registers fn(reason, OM_can_update_obj_cb_data_s*, data) for the reason "OM: can update
   object reason", which the boot creates. */
ZR_EXPORT CALLBACK_registered_fn_s* OM_add_can_update_obj_cb(CALLBACK_fn_t fn, void* data);
/* Registers fn(reason, object, data) for the reason "OM: tag changed on resolve". */
ZR_EXPORT CALLBACK_registered_fn_s* OM_add_tag_changed_on_resolve_cb(CALLBACK_fn_t fn, void* data);
/* The first value becomes the largest magnitude of real attribute values that the world checker
   accepts (0, the value until set, switches that test off); the second is not used. */
ZR_EXPORT void OM_set_max_valid_reals(double first, double second);

ZR_END_C

#endif
