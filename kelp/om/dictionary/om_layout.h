#ifndef KELP_OM_OM_LAYOUT_H
#define KELP_OM_OM_LAYOUT_H

/* Class layout: the sizes and offsets of a class's attributes, its instance size, and its
   place in the attribute index through which typed access finds its attributes. Included by
   kelp/om/om.h. */

#include "kelp/zr_export.h"

ZR_BEGIN_C

/* Lays the class out unless it is laid out already: its superclasses first, then its
   attributes' sizes and offsets, its instance size and alignment, and its attribute index
   entries. 580039 "Bad class id %d" for an id of no live class. */
ZR_EXPORT void OM_initialise_class(int class_id);

ZR_END_C

#endif
