#ifndef KELP_OM_OM_SCHEMA_CONVERSION_H
#define KELP_OM_OM_SCHEMA_CONVERSION_H

/* What clients tell the object manager about classes whose schema changed between versions:
   classes moved to another schema or name (with renamed attributes), functions that choose a
   new class for an object of an old class, and a comparison of an old version of a schema with
   the current one. The registries are process-wide, not undoable and never emptied while the
   storage manager runs. */

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/om/dictionary/om_meta.h"
#include "kelp/zr_export.h"

ZR_BEGIN_C

/* One attribute renamed or renumbered by a move: the old name and object id, the new name
   (NULL: the old name) and the new object id. */
typedef struct OM_attribute_mapping_s {
  const char* old_name;
  unsigned old_object_id;
  const char* new_name;
  unsigned new_object_id;
} OM_attribute_mapping_s;

/* Declares that the class of the old schema, up to the old version, is now the class
   new_class_name. The names are copied; the mappings stay the caller's and must outlive every
   read. The last declaration for a class wins. */
ZR_EXPORT void OM_declare_class_moved(const char* old_schema_name, unsigned old_version,
                                      const char* old_class_name, const char* new_schema_name,
                                      unsigned new_version, const char* new_class_name,
                                      int n_mappings, const OM_attribute_mapping_s* mappings);
/* The current class a class of an old schema was declared moved to, or NULL; 580039 when the
   declared class name names no current class. */
ZR_EXPORT OM_class_s* OM_lookup_moved_class(OM_class_s* klass);
/* The same with the given schema's name and version, also answering the declaration's
   mappings (0 and NULL when none matches). */
ZR_EXPORT OM_class_s* OM_lookup_moved_class_with_atts(OM_class_s* klass, OM_schema_s* schema,
                                                      int* n_mappings,
                                                      const OM_attribute_mapping_s** mappings);

/* Chooses the class an object of an old class is read into; returns the new class id. */
typedef int (*OM_change_obj_class_fn_t)(OM_object_s* object);
/* Registers the function for the class of the schema up to the version. A second function for
   the same schema and class names (case ignored) and version is an internal error. */
ZR_EXPORT void OM_register_change_obj_class_fn(const char* schema_name, unsigned version,
                                               const char* class_name,
                                               OM_change_obj_class_fn_t fn);

/* Whether two attributes, given by class and attribute id (converter ids allowed), are laid out
   alike in files: element count, type, optional property, for pointers the sub-object
   property, and dimensions. */
ZR_EXPORT bool OM_compare_att_disk_layout(int class_id_1, int attribute_id_1, int class_id_2,
                                          int attribute_id_2);

typedef enum OM_schema_comparison_t {
  OM_schema_not_read = 0,    /* the version could not be read: no file or no directory */
  OM_schema_differs = 1,     /* a finding was logged; the class id names the class */
  OM_schema_same = 2         /* the class id is -1 */
} OM_schema_comparison_t;

/* Compares version `version` of the schema with the current schema of the name, class by
   class, and writes the first difference to the system log. Everything read for it is undone
   again. */
ZR_EXPORT OM_schema_comparison_t OM_compare_schema_structures(const char* schema_name,
                                                              int version, int* class_id);

ZR_END_C

#endif
