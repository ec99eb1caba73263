#ifndef KELP_CONV_CONV_H
#define KELP_CONV_CONV_H

/* The schema converter: the ids of the classes and attributes of old schemas read to convert
   objects saved under them. Converter class ids count down from -5 and converter attribute ids
   from -1; -1 to -4 are never class ids. Every change is undoable through the markpoints of
   kelp/undo. */

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/om/om.h"
#include "kelp/zr_export.h"

ZR_BEGIN_C

/* True for an id below -4 that has been handed out. */
ZR_EXPORT bool CONV_valid_class_id(int id);
/* The most negative class id handed out so far; -4 while none has been. */
ZR_EXPORT int CONV_ask_min_class_id(void);
/* Gives the class the next converter class id (stored into its id) and enters it in the
   converter's class table; returns the id. */
ZR_EXPORT int CONV_allocate_class_id(OM_class_s* klass);
/* The class record of a converter class id, or of a current class id (0 and above) from the
   class table. 580039 for -1 to -4, for a dead current id, and for a converter id not handed
   out. */
ZR_EXPORT OM_class_s* CONV_ask_class_p(int id);
/* Gives the attribute the next converter attribute id when its id is 0, then enters
   (class id, attribute id) -> attribute in the converter's attribute map. 780002 for an id the
   converter has not handed out. */
ZR_EXPORT void CONV_allocate_attribute(int class_id, OM_attribute_s* attribute);
/* For a converter class id the record entered for the pair (780002 for an attribute id not
   handed out, 780001 for a pair not entered); for -1 to -4 an internal error; otherwise
   OM_ask_attribute_p. */
ZR_EXPORT OM_attribute_s* CONV_ask_attribute_p(int class_id, int attribute_id);
/* The in-memory offset of an attribute of a converter class; -1 until set. The errors of
   CONV_ask_attribute_p, and 580039 for a class id that is no converter id. */
ZR_EXPORT void CONV_set_attribute_offset(int class_id, int attribute_id, int offset);
ZR_EXPORT int CONV_ask_attribute_offset(int class_id, int attribute_id);

/* The places schema files are looked for: a ";"-separated list of directories and schema
   storage files, and one directory searched first. Copies are kept (NULL: none); an undo takes
   a change back. 780015 once a class comparison has been made. */
ZR_EXPORT void CONV_set_schema_directory(const char* directory);
ZR_EXPORT void CONV_set_special_schema_dir(const char* directory);

ZR_END_C

#endif
