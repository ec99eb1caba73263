#ifndef KELP_OM_OM_SCHEMA_PRIVATE_H
#define KELP_OM_OM_SCHEMA_PRIVATE_H

/* Inside the library only: the world's name sets, the schema registry's helpers and the build
   of the meta schema. */

#include "kelp/om/om.h"
#include "kelp/tag/tag.h"

/* Codes raised by schemas. */
#define OM__code_duplicate_name 580016
#define OM__code_bad_schema_version 580048
#define OM__code_schema_class_missing 580063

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

/* ---- The schema registry ---- */

/* The schema's class of exactly that name, or NULL. */
OM_class_s* OM__lookup_class_in_schema(const OM_schema_s* schema, const char* class_name);
/* Enters the schema in the world's schema table: the head of a new name, or right behind the
   head of its name's chain. */
void OM__add_schema_to_table(OM_schema_s* schema);
/* Establishes the tag file "OM schema <name> <version>" in the object manager's data
   manager. */
TAG_file_s* OM__establish_schema_file(const char* name, int version);
/* The default transmit name: the name in lower case, "_", the version, ".om_sch"; a new
   transient string of exactly that length. */
char* OM__default_schema_transmit_name(const char* name, int version);

ZR_END_C

#endif
