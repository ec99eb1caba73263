#ifndef KELP_CONV_CONV_CLASSES_H
#define KELP_CONV_CONV_CLASSES_H

/* What the object-file reader asks the schema converter about the classes of a file: class
   versions, the current class of a saved class, how an attribute of a saved class reaches the
   current layout, and the reading of schemas a file was saved under.

   Schema files are looked for in the special schema directory, then in the places of the
   schema directory in order (CONV_set_schema_directory); each file is read under undo marks,
   so a read that fails leaves nothing behind. */

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/conv/conv_convert.h"
#include "kelp/om/om.h"
#include "kelp/zr_export.h"

ZR_BEGIN_C

/* The class of the name in the schema as it is read under the given superclass (NULL: none):
   the schema's own class when its superclass is that one, else a class version made under it by
   OM_create_class_version and kept for later lookups until an undo takes it back or the
   converter stops for the last time. NULL when the schema has no class of the name. The class
   (or version) is compared with its declared moved class, else with the current class of its
   name when there is one. */
ZR_EXPORT OM_class_s* CONV_lookup_class_version(const char* name, OM_schema_s* schema,
                                                OM_class_s* superclass);

/* The current class of a saved class. Without a comparison: NULL, and *identical true (the
   class is current itself); compared with no class: NULL and *identical false; else the current
   class, and *identical true when the comparison has no entries. */
ZR_EXPORT OM_class_s* CONV_ask_new_class_p(OM_class_s* old_class, bool* identical);

/* Where an attribute of a saved class lands in the current class. For a class without a
   comparison: *changed false, *new_offset -1, *new_properties 0, *new_attribute NULL and no
   conversion function. Else the attribute's entry: *changed when its type changed (string to
   UTF-8 string counts as unchanged), the new offset (-1 for a dropped attribute), properties,
   attribute and the conversion function (none for a dropped attribute). 780005 for an
   attribute the comparison lacks, and for every attribute of a class compared identical. With
   checking on, an attribute id of 0 fails an assertion. */
ZR_EXPORT void CONV_ask_attribute_info(OM_class_s* old_class, OM_attribute_s* old_attribute,
                                       bool* changed, int* new_offset, int* new_properties,
                                       OM_attribute_s** new_attribute,
                                       CONV_conversion_fn_t* conversion);

/* The class's schema; for a class version, the schema it was made for. */
ZR_EXPORT OM_schema_s* CONV_schema_of_class_version(OM_class_s* klass);

/* The readers of schema files. Each refuses a name that cannot name a transmit file (780013)
   before anything is opened, and answers NULL, reading nothing, for a schema whose own file is
   being read now. A file is read as the current version of its schema when no current schema
   of the name is loaded (current and general readers), else as an old version; an old version
   read while a current one is loaded waits on the comparison list for CONV_schemas_loaded.
   780012 when the search reaches an unset schema directory; 780013 when no place holds the
   file; when a place holds a file that cannot be read, the last such failure's code with
   "Failed to read version %d of schema \"%s\" in directory \"%s\"". The count and old schemas
   are handed to the schema-file read. */
/* The loaded current schema when it has the version; else read. */
ZR_EXPORT OM_schema_s* CONV_read_current_schema(const char* name, int version);
ZR_EXPORT OM_schema_s* CONV_read_schema(const char* name, int version, int n_old_schemas,
                                        OM_schema_s** old_schemas);
/* Always as an old version. */
ZR_EXPORT OM_schema_s* CONV_read_non_current_schema(const char* name, int version,
                                                    int n_old_schemas,
                                                    OM_schema_s** old_schemas);
ZR_EXPORT OM_schema_s* CONV_read_old_schema(const char* name, int version);
/* The reader has resolved a file's classes: empties the comparison list, newest pair first,
   comparing each old schema with its current one unless told to skip (780011 when the two are
   one schema). Undoable. */
ZR_EXPORT void CONV_schemas_loaded(bool skip_comparison);

ZR_END_C

#endif
