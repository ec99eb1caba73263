#ifndef KELP_OM_FILE_OM_FILE_REFS_PRIVATE_H
#define KELP_OM_FILE_OM_FILE_REFS_PRIVATE_H

/* Inside the library only: the file reference table (the other files a file's objects point
   into) and the external reference table (objects of those files, classes and attributes) of the
   object-file reader.

   The loader reads the object records first. A field whose value names external reference x is
   entered here with OM__wait_for_external_reference; it stays NULL (0 for a tag) until the
   external references are read and bound, after the objects. The read sequence then calls, in
   this order:
     OM__read_file_references       after the objects: the file reference table at
                                    data->files_offset, giving each file index its tag file and
                                    file history;
     OM__read_external_references   right after it: each reference resolved to an object, stub,
                                    class or attribute, written into its waiting fields;
     OM__complete_external_references  stub references settled for targets missing from fully
                                    loaded files, resolutions reported to the handlers;
     OM__clean_up_file_references   unused file histories and tag files without tags removed
                                    (skipped when the read yields a schema).
   OM__clear_external_waiting_fields runs when a read fails, so that no field is left holding
   the address of another field.

   Everything these functions keep lives in data->refs, under the read's storage mark. */

#include "kelp/om/file/om_file_private.h"

ZR_BEGIN_C

/* Enters a field read with external reference index x (0 to X-1). object is the top-level
   object being read; holder the object, holder or array whose field it is; field the field's
   address inside holder; attribute the attribute whose value it is (for an array element the
   attribute holding the array; a tag attribute, type 9, receives the target's tag). An index
   outside 0 to X-1 raises 580115, or under OM_IGNORE_BAD_POINTERS prints the holder and writes
   the same text as a note, the field staying as it is. */
void OM__wait_for_external_reference(OM_read_data_s* data, long x, OM_object_s* object,
                                     OM_object_s* holder, void* field,
                                     const OM_attribute_s* attribute);

/* A change of class moves an object read into a new one: the fields of the record that wait
   for external references and whose holder is the old object are the new one's. The mark is
   taken before the record; only fields entered since are looked at. */
const void* OM__external_waits_mark(const OM_read_data_s* data);
void OM__move_external_waits(OM_read_data_s* data, const void* mark, OM_object_s* from,
                             OM_object_s* to);

void OM__read_file_references(OM_read_data_s* data);
void OM__read_external_references(OM_read_data_s* data);
void OM__complete_external_references(OM_read_data_s* data);
void OM__clean_up_file_references(OM_read_data_s* data);

/* Sets every field still waiting for an external reference to NULL (0 for a tag). Raises
   nothing. */
void OM__clear_external_waiting_fields(OM_read_data_s* data);

ZR_END_C

#endif
