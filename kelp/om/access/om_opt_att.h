#ifndef KELP_OM_OM_OPT_ATT_H
#define KELP_OM_OM_OPT_ATT_H

/* Optional attributes: their values live in holder subobjects chained from the object, made
   when a value is first stored. Included by kelp/om/om.h. */

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/zr_export.h"

ZR_BEGIN_C

/* Whether the object holds a value of the optional attribute; false also for an attribute its
   class does not have. */
ZR_EXPORT bool OM_is_opt_att_present(void* object, int attribute_id);
/* Clears the attribute's value with the bookkeeping of its type, then unlinks and deletes its
   holder. Nothing for an attribute the class does not have; a note when no value is present. */
ZR_EXPORT void OM_remove_opt_att(void* object, int attribute_id);

ZR_END_C

#endif
