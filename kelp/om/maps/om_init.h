#ifndef KELP_OM_MAPS_OM_INIT_H
#define KELP_OM_MAPS_OM_INIT_H

/* The object manager's start and stop for hosts and other subsystems: the boot, then the
   built-in schemas "OM_maps", "OM_BASIC" and "OM_RESOLVE_RULE" made ready. */

#include "kelp/zr_export.h"

ZR_BEGIN_C

/* Boots the object manager and makes the built-in schemas ready; registers the class-version
   builder and the reason "ZRII: Delete Root Object Group"; hands each class name of the
   environment variable OM_LEAK_CHECKING (names split at single blanks) to OM_track_class.
   Later calls change nothing of what the first made. */
ZR_EXPORT void OM_init_module(void);
/* Stops what OM_init_module started; a later OM_init_module starts afresh. */
ZR_EXPORT void OM_exit_module(void);

/* Tracks the live instances of the class for leaks, each with the place it was created (with
   checking on); a class tracked already stays as it is. */
ZR_EXPORT void OM_track_class(int class_id);
/* The same for the class of the name; a name no class has yet is kept until a class of that
   name is made. */
ZR_EXPORT void OM_track_class_by_name(const char* name);
/* Stops tracking the class and forgets its live instances. */
ZR_EXPORT void OM_untrack_class(int class_id);

ZR_END_C

#ifdef __cplusplus
/* Tracking by name under the name tracking by class id has. */
inline void OM_track_class(const char* name) { OM_track_class_by_name(name); }
#endif

#endif
