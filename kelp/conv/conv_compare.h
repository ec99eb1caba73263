#ifndef KELP_CONV_CONV_COMPARE_H
#define KELP_CONV_CONV_COMPARE_H

/* Comparisons of the classes of old schemas with their current classes: for every old
   attribute where it lands in the current layout and with which type, for every new attribute
   that it is new. Everything made here is undone with the undo mark around the read that made
   it. */

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/conv/conv_convert.h"
#include "kelp/om/dictionary/om_meta.h"
#include "kelp/zr_export.h"

ZR_BEGIN_C

/* One entry: a matched pair, a dropped old attribute (new type -1, new id 0, no new attribute,
   new offset -1, new properties 0) or an added new attribute (old type -1, old id 0, old offset
   -1, old properties 0). */
typedef struct CONV_attribute_comparison_s {
  int old_type;
  int new_type;
  int old_attribute_id;
  int new_attribute_id;
  OM_attribute_s* new_attribute;
  int old_offset;
  int new_offset;
  int old_properties;
  int new_properties;
} CONV_attribute_comparison_s;

/* One compared old class. No entries means the layouts are identical. */
typedef struct CONV_class_comparison_s {
  int old_class_id;
  OM_schema_s* old_schema;
  int new_class_id; /* -1: the class no longer exists */
  CONV_attribute_comparison_s* attributes;
  int n_attributes;
} CONV_class_comparison_s;

typedef int (*CONV_compare_classes_fn_t)(const OM_class_s* a, const OM_class_s* b);
typedef int (*CONV_compare_attrs_fn_t)(const OM_attribute_s* a, const OM_attribute_s* b);

/* Compares every class of an old schema with its current class; once per old schema. */
ZR_EXPORT void CONV_compare_schemas(OM_schema_s* old_schema, OM_schema_s* current_schema);
/* Builds the comparison of one old class with a current class (-1: the class was deleted);
   nothing when the class is compared already. */
ZR_EXPORT void CONV_compare_classes(int old_class_id, int new_class_id);
/* The id of the class that stands in the old schema for a current class: the class and its
   superclasses within the current class's schema looked up, outermost first, as class versions.
   580063 when the old schema lacks one; an internal error beyond 64 levels. */
ZR_EXPORT int CONV_ask_old_class(OM_schema_s* old_schema, int current_class_id);
/* A current class was deleted: every comparison that maps to it maps to no class from now on. */
ZR_EXPORT void CONV_delete_class(int class_id);
/* The new class id of the comparison of an old class; -1 when there is none. */
ZR_EXPORT int CONV_ask_new_class(int old_class_id);
/* The old attribute id paired with a new one in the comparison of (old schema, new class); the
   new id itself when there is none. */
ZR_EXPORT int CONV_ask_old_attribute(OM_schema_s* old_schema, int new_class_id,
                                     int new_attribute_id);

typedef void (*CONV_filter_fn_t)(int old_type, int new_type, int old_attribute_id,
                                 int new_attribute_id, int old_offset, int new_offset,
                                 int old_properties, int new_properties, void* data);
/* Calls fn for each entry of the comparison of (the class's schema at the old version, the
   class). 780018 when that schema version is not loaded, 780003 when there is no comparison. */
ZR_EXPORT void CONV_filter_attributes(int class_id, int old_version, CONV_filter_fn_t fn,
                                      void* data);

/* Registering NULL brings the default back; each returns the previous function. The defaults
   order object ids as unsigned numbers (-1, 0, 1); equal class ids are told apart by schema
   name, equal attribute ids by their defining classes. */
ZR_EXPORT CONV_compare_classes_fn_t CONV_register_compare_classes(CONV_compare_classes_fn_t fn);
ZR_EXPORT CONV_compare_attrs_fn_t CONV_register_compare_attrs(CONV_compare_attrs_fn_t fn);

ZR_END_C

#endif
