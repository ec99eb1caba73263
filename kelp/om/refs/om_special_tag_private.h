#ifndef KELP_OM_OM_SPECIAL_TAG_PRIVATE_H
#define KELP_OM_OM_SPECIAL_TAG_PRIVATE_H

/* Inside the library only: the end of special tags with the object manager's run. */

#include "kelp/zr_export.h"

ZR_BEGIN_C

/* Forgets the special tags, their file and its counter without reading them: the tag manager
   and the heap they belong to are going. The undo records still standing then do nothing. */
void OM__forget_special_tags(void);

ZR_END_C

#endif
