#ifndef KELP_UDREL_UDREL_H
#define KELP_UDREL_UDREL_H

/* Release numbers of part files: their names for display, and the revision the current program
   writes. */

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/cfi/cfi.h"
#include "kelp/zr_export.h"

/* The current release; the revision is raised by 1000 in a benchmarking configuration. */
#define REL_NUM 44
#define REL_BENCHMARK_OFFSET 1000

ZR_BEGIN_C

/* The name of release *release (1 to REL_NUM) into name, with a terminator after its length
   characters; any other number, or a NULL release, gives "???". A NULL name is left alone. */
ZR_EXPORT void udrel(const int* release, FSPEC* name);

/* REL_NUM, or REL_NUM + 1000 when ZRII_RUNNING_BENCHMARK is exactly "Platforms"; the variable
   is read on the first call only. */
ZR_EXPORT int ZR_ask_current_part_revision(void);
ZR_EXPORT bool ZR_ask_benchmarking(void);

ZR_END_C

#endif
