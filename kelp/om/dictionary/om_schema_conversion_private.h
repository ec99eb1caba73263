#ifndef KELP_OM_OM_SCHEMA_CONVERSION_PRIVATE_H
#define KELP_OM_OM_SCHEMA_CONVERSION_PRIVATE_H

/* Inside the library only: the lookups the object-file reader and the schema converter make in
   the registries of moved classes and change-class functions. */

#include "kelp/om/dictionary/om_schema_conversion.h"

/* The current class declared for (schema name, version, class name): the newest declaration
   whose names are equal exactly and whose old version is not below the version. NULL when
   none; 580039 when its class name names no current class. */
OM_class_s* OM__lookup_moved_class_by_names(const char* schema_name, unsigned version,
                                            const char* class_name);
/* The change-class function of a class of an old schema, or NULL. */
OM_change_obj_class_fn_t OM__change_obj_class_fn_of(OM_class_s* klass);
/* The comparison of two loaded schemas, written to the system log (the first finding only). */
OM_schema_comparison_t OM__compare_loaded_schemas(OM_schema_s* current, OM_schema_s* other,
                                                  int* class_id);

#endif
