#ifndef KELP_OM_OM_SPECIAL_TAG_H
#define KELP_OM_OM_SPECIAL_TAG_H

/* Special tags: a tag for any object address on request, for objects without a tag of their
   own (subobjects, for instance) that other code must still hold by tag. The tags live in one
   tag file of the object manager's data manager, "Special file for subobject JA tags", made on
   the first request, and stay with the address until the object's deletion removes them. Both
   calls are undoable. Included by kelp/om/om.h. */

#include "kelp/zr_export.h"

ZR_BEGIN_C

/* The object's special tag, made on the first request; 0 for NULL. */
ZR_EXPORT unsigned OM_ask_special_tag(void* object);
/* Deletes the object's special tag, when it has one. */
ZR_EXPORT void OM_delete_special_tag(void* object);

ZR_END_C

#endif
