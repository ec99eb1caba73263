#ifndef KELP_OM_OM_PRINT_H
#define KELP_OM_OM_PRINT_H

/* Printing objects: a readable dump of one object, its header line naming the object, its
   class and the file of its tag, then one line per attribute value with arrays, dereferenced
   arrays and character strings expanded, then an empty line. Values that their type does not
   allow are marked, so that the same dump serves for looking at objects and for reporting
   damaged ones; nothing is read outside the heap memory the object can occupy. Included by
   kelp/om/om.h.

   The plain entry points write to the standard output stream; the error entry points to the
   system log stream, or the standard error stream while no log is open, and flush it after the
   object; the custom ones through the caller's print function. The plain and custom forms leave
   out zero, false, NULL and empty values, the _in_full forms print every value, and the
   truncated form also cuts each array after 10 elements and prints only the illegal values of
   the rest. */

#include "kelp/zr_export.h"

ZR_BEGIN_C

/* A print function: called as print(destination, format, ...), it formats as printf does and
   writes the text to the destination. */
typedef int (*OM_print_fn_t)(void* destination, const char* format, ...);

ZR_EXPORT void OM_print_object(const void* object);
ZR_EXPORT void OM_print_object_in_full(const void* object);
/* With 0 or a tag that is not allocated, only the line "OM_print_tagged_object passed bad tag
   %u" on the standard output stream. */
ZR_EXPORT void OM_print_tagged_object(unsigned int tag);
ZR_EXPORT void OM_custom_print_object(void* destination, OM_print_fn_t print, const void* object);
ZR_EXPORT void OM_custom_print_object_in_full(void* destination, OM_print_fn_t print,
                                              const void* object);
ZR_EXPORT void OM_error_print_object(const void* object);
ZR_EXPORT void OM_error_print_object_truncated(const void* object);
ZR_EXPORT void OM_error_print_object_in_full(const void* object);

/* The print name of an attribute type ("logical" .. "descriptor"); "<bad type>" for a code
   outside the types. A constant string. */
ZR_EXPORT const char* OM_ask_type_string(int type);

ZR_END_C

#endif
