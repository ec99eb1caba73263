#ifndef KELP_BPM_BPM_H
#define KELP_BPM_BPM_H

/* The back-pointer manager: which objects refer to an object, kept for references that are
   followed both ways. */

#include "kelp/zr_export.h"

ZR_BEGIN_C

/* Starts the module (the object manager's boot does); nothing when it runs already. For now the
   start registers the module's error texts (620000 to 624999) and nothing else. */
ZR_EXPORT void BPM_init_module(void);
/* Stops the module: its error codes raise without text until the next start. Nothing when it
   does not run. */
ZR_EXPORT void BPM_exit_module(void);

ZR_END_C

#endif
