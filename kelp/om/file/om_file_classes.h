#ifndef KELP_OM_FILE_OM_FILE_CLASSES_H
#define KELP_OM_FILE_OM_FILE_CLASSES_H

/* Inside the library only: the class side of the object-file reader. It turns the class-table
   entries of OM_read_data_s into file classes and current classes, chooses what a selective
   read reads, numbers the saved objects and resolves the optional-attribute handle table.

   The class table, the parent indices, the instance counts and the optional-attribute entries
   are read (and their lengths, counts and index ranges checked) by the input side before these
   are called; the calls below come in this order from read step 9:

     OM__init_builtin_entries        once, before anything else of the read
     OM__resolve_file_classes        after the class table
     (CONV_schemas_loaded and the comparison of old schemas)
     OM__choose_current_classes
     OM__resolve_opt_att_entry       for each handle entry as it is read
     OM__lay_out_file_objects        after the instance counts  */

#include <stdbool.h>

#include "kelp/om/file/om_file_private.h"

/* Codes the class side raises. */
#define OM__code_opt_att_schema_missing 580064
#define OM__code_opt_att_missing 580067

ZR_BEGIN_C

/* Fills the 40 value-holder entries: entry 2 * type + form (0 scalar, 1 array) is resolved to
   the holder class of the pair with first indices -1, or left empty (no class) when the pair
   has none. */
void OM__init_builtin_entries(OM_read_data_s* data);
/* The value-holder entry of (type, form); NULL for a type outside 0 to 19 or a pair without a
   holder class. */
OM__file_class_entry_s* OM__builtin_entry(OM_read_data_s* data, int type, bool is_array);

/* Resolves every class-table entry to its file class: format 7 as class versions of the saved
   schema under the parent entry's class, formats 2 to 6 against the current and loaded schemas.
   With a negative class count, entries that are not selected stay unresolved and their schemas
   are not read. Schemas of objects saved under old schemas join data->old_schemas. A cycle of
   parent indices, or a parent index outside -1 to C-1, raises 580044. */
void OM__resolve_file_classes(OM_read_data_s* data);

/* Gives every entry the class its objects are created in, from its file class: the file class
   itself when it is current, else the schema converter's current class for it (with options
   bit 4, the old class itself when there is none). NULL when the objects are not read. */
void OM__choose_current_classes(OM_read_data_s* data);

/* Resolves entry k (and its unresolved parents) and chooses its current class, when a selective
   read left it unresolved and a record read needs it: a sub-object's class, or the class of a
   record the read reaches. Entries already resolved are left as they are. */
void OM__resolve_entry_now(OM_read_data_s* data, int k);

/* Refuses a record of the entry's current class when no object may be of it: an uninstantiable
   class, or OM_set, whose set methods are abstract though its class record leaves it
   instantiable. 580044 naming the class. */
void OM__refuse_uninstantiable_entry(const OM__file_class_entry_s* entry);

/* Resolves one optional-attribute handle entry to its (old attribute, current attribute)
   pair: 580064 when its schema cannot be found, 580063 for a class missing from an old schema,
   580067 when either attribute is missing. */
void OM__resolve_opt_att_entry(OM_read_data_s* data, OM__file_opt_att_entry_s* entry);

/* The schema a reference names: while a schema file is read as current, the current schema of
   the name; else the loaded schema of the name and version; else the one read (its classes
   initialised unless an old schema file is being read). NULL when there is none. */
OM_schema_s* OM__schema_for_reference(OM_read_data_s* data, const char* name, int version);
/* The attribute of the class or its superclasses whose name equals name without regard to
   case; NULL for a NULL class or when there is none. */
OM_attribute_s* OM__find_attribute_ignoring_case(const OM_class_s* klass, const char* name);

/* Lays out the saved objects over the entries (their instance counts set, adding up to N):
   each entry's first object, tagged-ness and root-object class, the selection of a read that
   selects classes, and the first sub-file-id or untagged index. Returns the number of objects
   of entries both selected and explicitly selected: the size of the returned array. */
long OM__lay_out_file_objects(OM_read_data_s* data);

/* Lookups over the layout. Each raises an internal error for an object number outside 0 to
   N-1; the sub-file-id index is asked of tagged objects only, the untagged index of untagged
   ones (internal errors otherwise). */
int OM__file_entry_of_object(const OM_read_data_s* data, long object);
long OM__sub_file_id_index_of_object(const OM_read_data_s* data, long object);
long OM__untagged_index_of_object(const OM_read_data_s* data, long object);
/* The class id of the object: its entry's current class's, else the current class of the
   entry's class name (cached in the entry), else the entry's moved class's; OM_null_class_id
   when there is none. */
int OM__class_id_of_file_object(OM_read_data_s* data, long object);

ZR_END_C

#endif
