#ifndef KELP_OM_MAPS_OM_INIT_PRIVATE_H
#define KELP_OM_MAPS_OM_INIT_PRIVATE_H

/* Inside the library only: the parts of the object manager's start that other modules and the
   tests reach. */

#include "kelp/om/dictionary/om_meta.h"
#include "kelp/zr_export.h"

ZR_BEGIN_C

/* The class-version builder that OM_init_module registers: copies the class, its first class
   link and its attributes (with their limits) into the schema's file, the copies keeping the
   object ids of their sources and owning no tag, links the copy at the head of the schema's
   classes under the superclass and lays it out as a class of an old schema. The
   "om_opt_att_values" attribute is not copied. Returns the copy. */
OM_class_s* OM__copy_class_version(OM_schema_s* schema, OM_class_s* klass, OM_class_s* superclass);

/* Adds the callback reason "ZRII: Delete Root Object Group" when the callback tables do not
   hold it; later calls do nothing. */
void OM__init_rog_reason(void);
/* The number of that reason; 0 while it is not added. */
int OM__ask_rog_reason(void);

/* The class names OM_LEAK_CHECKING handed to the tracker since the object manager's start, in the order
   handed over: their count, and the name at an index (NULL outside). */
int OM__ask_n_tracked_class_names(void);
const char* OM__ask_tracked_class_name(int index);

ZR_END_C

#endif
