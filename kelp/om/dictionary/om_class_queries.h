#ifndef KELP_OM_OM_CLASS_QUERIES_H
#define KELP_OM_OM_CLASS_QUERIES_H

/* Questions to the dictionary: the class tree, the facts of a class's attributes, the classes
   of a schema and the units tables that schema modules install. Every array answered is a new
   transient storage-manager block that the caller frees. Included by kelp/om/om.h. */

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/om/dictionary/om_meta.h"
#include "kelp/zr_export.h"

ZR_BEGIN_C

/* ---- Units tables: constant data of the schema module that defines a class ---- */

typedef struct OM_att_count_range_s {
  uint32_t min_count;
  uint32_t max_count;
} OM_att_count_range_s;

typedef struct OM_units_range_s {
  const OM_att_count_range_s* att_counts;
  int n_att_counts;
  uint32_t units;
  unsigned char no_convert;
  int* class_id;
  int* att_id;
} OM_units_range_s;

/* A table is an array of these; the last entry has n_ranges <= 0. */
typedef struct OM_class_units_s {
  int n_ranges;
  const OM_units_range_s* ranges;
} OM_class_units_s;

typedef void (*OM_class_units_fn_t)(OM_object_s* object, void* address, int count, int type,
                                    const OM_units_range_s* range, void* data);

/* ---- Class tree (current class ids only) ---- */

/* The classes at the other end of the class's own links, in chain order; null when none. */
ZR_EXPORT void OM_ask_direct_superclasses(int class_id, int* n, int** class_ids);
ZR_EXPORT void OM_ask_direct_subclasses(int class_id, int* n, int** class_ids);
/* The class itself, then every class reachable through the links, depth first, each once. */
ZR_EXPORT void OM_ask_superclasses(int class_id, int* n, int** class_ids);
ZR_EXPORT void OM_ask_subclasses(int class_id, int* n, int** class_ids);
ZR_EXPORT bool OM_has_subclass(int class_id);

/* ---- Attributes of a class ---- */

/* Found in the class or its superclasses: 580001 when neither has it. */
ZR_EXPORT int OM_ask_attribute_type(int class_id, int attribute_id);
ZR_EXPORT int OM_ask_attribute_properties(int class_id, int attribute_id);
/* Found through the attribute index, as OM_ask_attribute_p finds it. */
ZR_EXPORT int OM_ask_defining_class_of_att(int class_id, int attribute_id);
ZR_EXPORT bool OM_is_variable_attribute(int class_id, int attribute_id);
ZR_EXPORT int OM_ask_rtc_of_att(int class_id, int attribute_id);
/* The number of dimensions and, when dims is not null, a copy of them (-1: variable). */
ZR_EXPORT void OM_ask_array_description(int class_id, int attribute_id, int* n_dims, int** dims);
/* The classes a pointer or tag attribute may refer to; 0 and null when unrestricted. */
ZR_EXPORT void OM_ask_pointer_classes(int class_id, int attribute_id, int* n, int** class_ids);

/* ---- Schemas ---- */

/* The ids of the schema's classes in chain order. */
ZR_EXPORT int* OM_ask_classes_in_schema(const OM_schema_s* schema, int* n);

/* ---- Units ---- */

ZR_EXPORT void OM_init_class_units(int class_id, OM_class_units_s* units);
/* Calls fn for every quantity of the object that a units table of its class or of a
   superclass describes. */
ZR_EXPORT void OM_for_all_class_units(OM_object_s* object, OM_class_units_fn_t fn, void* data);

/* ---- Offsets ---- */

/* The attribute that holds the byte offset of the object. A reference array answers the
   attribute of its owner whose slots hold it, whatever the offset; null when none does. */
ZR_EXPORT OM_attribute_s* OM__ask_attribute_at_offset(OM_object_s* object, int offset);

ZR_END_C

#endif
