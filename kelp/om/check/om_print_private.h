#ifndef KELP_OM_OM_PRINT_PRIVATE_H
#define KELP_OM_OM_PRINT_PRIVATE_H

/* Inside the library only: the object dump with its options, for the printers of classes and
   structures. */

#include "kelp/om/om.h"

/* Print options, passed down through the whole dump of one object. */
#define OM_PRINT_NON_NULL 0x1  /* leave out zero, false, NULL and empty values */
#define OM_PRINT_ADDRESSES 0x2 /* string addresses beside their text; a dereferenced array by
                                  its address alone */
#define OM_PRINT_ONLY_BAD 0x4  /* print a leaf value only when it is illegal */
#define OM_PRINT_TRUNCATE 0x8  /* "..." after the first 10 elements of an array level */
#define OM_PRINT_CHECK_REST 0x10 /* with OM_PRINT_TRUNCATE: the rest of that level only-bad */

ZR_BEGIN_C

/* The print function of a FILE* destination: fprintf. */
int OM__print_to_stream(void* destination, const char* format, ...);

/* The dump of one object. Raises only 580039 "Bad class id %d", at checking level 1 or more,
   for the class id of the object or of an array it dereferences. */
void OM__print_object_with_options(void* destination, OM_print_fn_t print, const void* object,
                                   int options);
/* One attribute value of the object, or level `level` of its n_dims dimensions with the
   subscripts of the levels above it. A value inside the object is read only within the
   object; one outside it is the caller's to vouch for. */
void OM__print_attribute_value(void* destination, OM_print_fn_t print, int options,
                               const void* object, const void* value,
                               const OM_attribute_s* attribute, int level, int n_dims,
                               int* subscripts);

ZR_END_C

#endif
