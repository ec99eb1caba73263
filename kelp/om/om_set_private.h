#ifndef KELP_OM_OM_SET_PRIVATE_H
#define KELP_OM_OM_SET_PRIVATE_H

/* Inside the library only: what sets and strings share with the arrays that hold them. */

#include "kelp/om/om_set.h"

ZR_BEGIN_C

/* Adds delta to the world's instance count of the class (logged); an internal error when the
   world has no count for it. */
void OM__count_instance(int class_id, int delta);
/* Frees an object of n bytes made without its class record (a set, a string or one of the
   arrays of a set), taking it off the world's instance count. With checking on and the class
   known its id is validated first. */
void OM__free_counted(OM_object_s* object, int n);

ZR_END_C

#endif
