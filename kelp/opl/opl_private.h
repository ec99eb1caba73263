#ifndef KELP_OPL_OPL_PRIVATE_H
#define KELP_OPL_OPL_PRIVATE_H

/* The loader's own steps, for its tests and for the part reader. */

#include "kelp/opl/opl.h"

ZR_BEGIN_C

/* Checks the 540-byte header at the channel's position and leaves the channel after it, with
   the machine-data conversion set from the file's byte order to the local one (found from the
   word count, word 0). 0, 870001 (short), 870004 (word count, or a release before 15), 870005
   (no "ZRII"), 870009 (release 15), 870013 (newer than this system). Out: the first directory
   position, whether the file has a partition table, the units when asked. */
int OPL__validate_part_file_hdr(int channel, int* first_directory, bool* has_table,
                                PART_units* units);

/* Walks the old chained directory from first_directory (type 1: from the channel's position)
   to the first block of the type; true with the channel at that partition, false at the end of
   the chain. Each next block must lie after the current one: a chain that turns back, like a
   count outside 1 to 100 or a position of 0 or less, is an internal error. Read and move
   failures raise "File Read error" and "File move error" with the file layer's status. */
bool OPL__old_find_partition(int channel, int first_directory, PART_partition_type_t type);

/* How the configuration manager places instances, which belongs to the configuration schema:
   the manager's active position set or NULL, and what a position set makes of an instance (by
   its tag) as a row-major 4x4 transform written into a buffer of zeros. Without both, an
   instance keeps its stored transform. */
typedef void* (*OPL__position_set_fn_t)(void* configuration_manager);
typedef void (*OPL__instance_transform_fn_t)(void* position_set, unsigned instance_tag,
                                             double transform[16]);
void OPL__set_configuration_fns(OPL__position_set_fn_t position_set_of_manager,
                                OPL__instance_transform_fn_t transform_of_instance);

ZR_END_C

#endif
