#ifndef KELP_BPM_BPM_PRIVATE_H
#define KELP_BPM_BPM_PRIVATE_H

/* Inside the library only: the back-pointer manager's codes and what the object manager asks
   of it. */

#include "kelp/om/om.h"

#define BPM__code_no_reference 620001
#define BPM__code_not_initialised 620002
#define BPM__code_negative_maximum 620004

ZR_BEGIN_C

/* True for an entry or a back-pointer record of the manager: the world's checks pass them by. */
bool BPM__is_bpm_object(const void* object);
/* Whether the module runs in the running storage manager. */
bool BPM__is_running(void);
/* The one module root; null before the start. */
OM_object_s* BPM__ask_module_root(void);

ZR_END_C

#endif
