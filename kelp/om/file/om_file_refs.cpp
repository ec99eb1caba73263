// File and external references of the object-file reader. Until they are read, a field that
// names another file's object stays NULL: only files whose objects stay within the file read
// completely.

#include "kelp/om/file/om_file_refs_private.h"

#include "kelp/error/error.h"

void OM__wait_for_external_reference(OM_read_data_s* data, long x, OM_object_s*, OM_object_s*,
                                     void*, const OM_attribute_s*) {
  if (x < 0 || x >= data->n_external)
    ERROR_raise(ERROR_line, 580115, "Handle index %ld is out of range for %d", x,
                data->n_external);
}

void OM__read_file_references(OM_read_data_s*) {}
void OM__read_external_references(OM_read_data_s*) {}
void OM__complete_external_references(OM_read_data_s*) {}
void OM__clean_up_file_references(OM_read_data_s*) {}
void OM__clear_external_waiting_fields(OM_read_data_s*) {}
