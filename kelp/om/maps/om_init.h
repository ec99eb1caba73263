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

/* Asks for the instances of the class of that name to be tracked for leaks. For now the name
   is only recorded. */
ZR_EXPORT void OM_track_class(const char* name);

ZR_END_C

#endif
