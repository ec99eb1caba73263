#ifndef KELP_OM_OM_OPT_ATT_PRIVATE_H
#define KELP_OM_OM_OPT_ATT_PRIVATE_H

/* Inside the library only: optional attributes, whose values live in holder subobjects chained
   from their object. */

#include <stdbool.h>

#include "kelp/om/om.h"

ZR_BEGIN_C

/* The holder class for a value of the attribute type: the array holder when is_array, the
   scalar holder otherwise; -1 for a type without one (a link set has an array holder only) and
   while the meta schema's class ids are not set. */
int OM__opt_att_value_class(OM_type_t type, bool is_array);

ZR_END_C

#endif
