#ifndef KELP_OM_OM_SCHEMA_PRIVATE_H
#define KELP_OM_OM_SCHEMA_PRIVATE_H

/* Inside the library only: the world's name sets, the schema registry's helpers and the build
   of the meta schema. */

#include "kelp/om/om.h"

ZR_BEGIN_C

/* Sizes the world's three name sets start with. */
#define OM__class_table_size 4000
#define OM__attribute_table_size 8000
#define OM__schema_table_size 500

/* Makes the world's class_table, attribute_table and schema_table: two-function hash sets of
   class, attribute and schema objects keyed by name, case ignored except between two "%UL="
   names. Their twelve functions are registered by name ("class_lookup_compare" ...
   "schema_object_hash") first, so that sets read back resolve them. */
void OM__create_world_name_sets(OM_world_s* world);

ZR_END_C

#endif
