#ifndef KELP_LDR_MANAGED_LDR_MANAGED_H
#define KELP_LDR_MANAGED_LDR_MANAGED_H

/* Inside the library only. The loader's calls into the managed component are declared in
   kelp/ldr/ldr_private.h. */

#include "kelp/zr_export.h"

ZR_BEGIN_C

/* The managed search path as a new transient text (SM_free), or NULL when neither
   ZRII_MANAGED_DLL_PATH nor a non-empty ZRII_ROOT_DIR is set. */
char* LDR__managed_search_path(void);

ZR_END_C

#endif
