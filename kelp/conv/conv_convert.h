#ifndef KELP_CONV_CONV_CONVERT_H
#define KELP_CONV_CONV_CONVERT_H

/* The schema converter's start and stop, and the conversion of attribute values whose type
   changed between schema versions. */

#include "kelp/om/dictionary/om_io.h"
#include "kelp/zr_export.h"

ZR_BEGIN_C

/* Converts n consecutive values of the old type at old_values into the new type at new_values,
   in order; a value out of the new type's range raises at that value (780006, 780007, 780017),
   the values before it already stored. */
typedef void (*CONV_conversion_fn_t)(int n, const void* old_values, void* new_values);

/* Counted: the first start registers the converter's error table and its convert-objects
   function with the object manager; the last stop removes the table. A stop without a start
   does nothing. */
ZR_EXPORT void CONV_init_module(void);
ZR_EXPORT void CONV_exit_module(void);

/* NULL when the types are the same (nothing to convert); for a pair of types with no
   conversion, including any type outside 0 to 19, a function that raises 780008. */
ZR_EXPORT CONV_conversion_fn_t CONV_ask_conversion_function(int old_type, int new_type);

/* Runs over all objects read from a file saved under an old version of a schema: the file's
   root object, the objects and a function that marks an object (by number) as kept. */
typedef void (*CONV_schema_convertor_fn_t)(OM_root_object_s* root, int n_objects,
                                           OM_object_s** objects, OM_mark_object_fn_t mark,
                                           void* data);
/* Registers a convertor for files saved under the schema (name compared exactly) at versions
   up to the version; convertors run in registration order. */
ZR_EXPORT void CONV_register_schema_convertor(const char* schema_name, int version,
                                              CONV_schema_convertor_fn_t fn);

ZR_END_C

#endif
