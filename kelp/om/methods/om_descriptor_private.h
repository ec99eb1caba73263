#ifndef KELP_OM_OM_DESCRIPTOR_PRIVATE_H
#define KELP_OM_OM_DESCRIPTOR_PRIVATE_H

/* Inside the library only: the cascading caches built so far. */

#include "kelp/om/methods/om_descriptor.h"

ZR_BEGIN_C

/* Sets every cascading cache built so far back to 0 and NULL, so that its dispatcher builds it
   again, and frees the arrays that belong to the running storage manager. Called when the
   object heap boots and shuts down: a cache of an earlier run of the storage manager would
   point into released storage. */
void OM__forget_cascading_caches(void);
/* The caches built and not forgotten, for tests. */
int OM__count_cascading_caches(void);

ZR_END_C

#endif
