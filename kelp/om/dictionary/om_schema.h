#ifndef KELP_OM_OM_SCHEMA_H
#define KELP_OM_OM_SCHEMA_H

/* Schemas: named, versioned collections of classes kept in the world's schema table, and the
   property bits of classes and attributes. Included by kelp/om/om.h. */

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/om/dictionary/om_meta.h"
#include "kelp/tag/tag.h"
#include "kelp/zr_export.h"

ZR_BEGIN_C

/* ---- Schemas ----

   The schema table holds one schema per name, found regardless of case; the other versions of
   a name hang from it through next, the newest added right behind it. */

/* The name of the file a schema version is transmitted in: a new transient storage-manager
   string that the caller frees. */
typedef char* (*OM_schema_transmit_name_fn_t)(const char* name, int version);

/* A new schema object in no file. 580016 for a name and version already in the table, 580048
   for a version outside 0..999; nothing is made then. */
ZR_EXPORT OM_schema_s* OM_create_schema(const char* name, int version);
/* Initialises an allocated schema object and enters it in the table, with the checks of
   OM_create_schema first. */
ZR_EXPORT void OM_init_schema(OM_schema_s* schema, const char* name, int version);
/* A schema read from another system's file: any version, a name of its own, and its root object
   on the given tag file. */
ZR_EXPORT OM_schema_s* OM_create_foreign_schema(const char* name, int version, TAG_file_s* file);
/* The schema of the name (case ignored) and exact version, or NULL. */
ZR_EXPORT OM_schema_s* OM_lookup_schema(const char* name, int version);
/* The first version in the name's chain whose first class has a current (positive) id, or
   NULL. */
ZR_EXPORT OM_schema_s* OM_lookup_current_schema(const char* name);
ZR_EXPORT int OM_ask_version_of_schema(const OM_schema_s* schema);
ZR_EXPORT void OM_set_version_of_schema(OM_schema_s* schema, int version);
/* The schema's class of exactly that name (case counts); 580063 when it has none. */
ZR_EXPORT OM_class_s* OM_find_class_in_schema(const OM_schema_s* schema, const char* class_name);
/* What the registered transmit-name function answers (by default the name in lower case, "_",
   the version and ".om_sch"). */
ZR_EXPORT char* OM_ask_schema_transmit_name(const char* name, int version);
/* NULL brings the default back. */
ZR_EXPORT void OM_register_transmit_name_fn(OM_schema_transmit_name_fn_t fn);
ZR_EXPORT OM_schema_transmit_name_fn_t OM_ask_transmit_name_fn(void);

/* ---- Properties ----

   A negative class id names a class of an old schema read by the schema converter. 580039 for
   a class id that names no class. Set and clear are undoable. */

ZR_EXPORT void OM_set_class_property(int class_id, int bits);
ZR_EXPORT void OM_clear_class_property(int class_id, int bits);
/* True when any of the bits is set. */
ZR_EXPORT bool OM_has_class_property(int class_id, int bits);
/* The same on the class's attribute record of the attribute id. */
ZR_EXPORT void OM_set_attribute_property(int class_id, int attribute_id, int bits);
ZR_EXPORT void OM_clear_attribute_property(int class_id, int attribute_id, int bits);
ZR_EXPORT bool OM_has_attribute_property(int class_id, int attribute_id, int bits);

ZR_END_C

#endif
