#ifndef KELP_OM_OM_TAG_ACCESS_PRIVATE_H
#define KELP_OM_OM_TAG_ACCESS_PRIVATE_H

/* Inside the library only: the store rules of tag fields. */

#include <stdint.h>

#include "kelp/om/om.h"

ZR_BEGIN_C

/* Stores tag into the tag field at offset of the holding object by the store rule of the
   attribute record: the back pointers of a Two-Way attribute and the stub reference of the old
   tag follow the change. With checking on, the class of the new tag's object must be one the
   attribute allows. Refused, before any change, are a tag that leads to a stub and, unless
   tags may resolve to null, a new or old tag that leads to no object. The same tag again
   changes nothing and logs nothing. */
void OM__store_tag(const OM_attribute_s* attribute, OM_object_s* object, int offset, unsigned tag);
/* Stores the tag of a stub (or NULL_TAG) with its stub reference; the internal error
   "set_unloaded_tag called with loaded object %u" for any other tag, before any change. */
void OM__store_unloaded_tag(OM_object_s* object, const OM_attribute_s* attribute, int offset,
                            unsigned tag, uint32_t version, OM_file_history_s* file_history);

ZR_END_C

#endif
