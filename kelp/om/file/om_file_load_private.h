#ifndef KELP_OM_FILE_OM_FILE_LOAD_PRIVATE_H
#define KELP_OM_FILE_OM_FILE_LOAD_PRIVATE_H

/* Inside the library only: the loader of the object-file reader. It decides which records a
   read visits, makes their objects, has the record decoder fill them and binds what they refer
   to.

   A pointer to an object whose record comes later in the same read waits in a chain that runs
   through the waiting fields themselves: the object table's slot holds the address of the last
   field, each field the address of the one before. The chain is walked, and every field on it
   given the object, when the object is made. Until then those fields hold addresses of other
   fields, so no chain may outlive a read: a read that fails sets every field still on a chain
   to NULL (OM__abandon_loading), and the recovery after a bad record unlinks the fields it
   zeroes before zeroing them.

   The calls come from the read sequence in this order: OM__start_loading once the tables are
   read; the object-list preparation (before the file is opened); OM__load_objects; then the
   steps after the records (OM__rehash_read_link_sets, OM__finish_read_objects). On any failure
   OM__abandon_loading runs before the error passes on. */

#include "kelp/om/file/om_file_private.h"

#define OM__code_zero_sub_file_id 580108

ZR_BEGIN_C

/* Reduces an object-list request to the stubs among its tags: their sub-file ids sorted into
   data->requested_sub_file_ids, data->n_requested their number; their classes become the
   selected classes (negative count) when every stub knows its class. 580108 for a stub whose
   tag has sub-file id 0. False when no stub is left (nothing to read). */
bool OM__prepare_object_list(OM_read_data_s* data);

/* Makes the loader's state for the objects of the file (N known). */
void OM__start_loading(OM_read_data_s* data);

/* Reads the objects the request asks for: the format-4 roots first when they apply, then by
   object list, by class, the remaining ones or all. */
void OM__load_objects(OM_read_data_s* data);

/* The objects read and the tagged ones among them. */
long OM__count_objects_read(const OM_read_data_s* data);
long OM__count_tagged_objects_read(const OM_read_data_s* data);
/* Whether this read made the object. */
bool OM__made_by_this_read(const OM_read_data_s* data, const OM_object_s* object);
/* The object read for number i, or NULL. */
OM_object_s* OM__object_read(const OM_read_data_s* data, long i);
/* Sets the referenced mark of object number i (the convert-objects function's mark). */
void OM__mark_object_referenced(OM_read_data_s* data, long i);

/* Rehashes every link set that the read made. */
void OM__rehash_read_link_sets(OM_read_data_s* data);

/* Clears the traversal marks of the objects read, calls their post-read methods and, for the
   reads that ask for it, deletes the objects read that nothing refers to and that the root
   object does not reach. */
void OM__finish_read_objects(OM_read_data_s* data);

/* After a failure: every field still waiting on a chain is set to NULL and the traversal marks
   of the read are cleared. Raises nothing. */
void OM__abandon_loading(OM_read_data_s* data);

/* Notes one more object being filled (innermost first) as an error leaves its record: the
   recovery clears what was not read of it, and the diagnostics name it. */
void OM__note_failed_frame(OM_read_data_s* data, OM_object_s* holder, char* destination);
/* The first lines of the read diagnostics: the objects whose records the failure left, the
   innermost, the one that owns it and the top object being read. Nothing when none was noted. */
void OM__print_read_stack(OM_read_data_s* data);

ZR_END_C

#endif
