#ifndef KELP_OPL_OPL_H
#define KELP_OPL_OPL_H

/* The occurrence loader: the assembly data of a part file (its occurrence partition) read into
   objects of the occurrence and configuration schemas, straight from the part file of either
   outer form, with the header and the partition found here rather than by the part-file
   stream. On top of that, the component instances of an assembly and whether an assembly uses
   a part. The start also loads the schemas that reading a part needs.

   Listing and the use test run between undo marks that are undone before they return, so the
   objects read are gone again afterwards; what they hand out are storage-manager blocks
   (SM_alloc) that the caller frees. */

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/pfedit/pfedit.h"
#include "kelp/zr_export.h"

ZR_BEGIN_C

/* The base and size of the loader's range of error codes. */
#define OPL_ERROR_BASE 870000
#define OPL_ERROR_COUNT 5000

#define OPL_err_read 870001
#define OPL_err_open 870002
#define OPL_err_close 870003
#define OPL_err_pre_v10 870004
#define OPL_err_not_part 870005
#define OPL_err_cfi_init 870006
#define OPL_err_not_initialised 870007
#define OPL_err_no_assembly 870008
#define OPL_err_obsolete 870009
#define OPL_err_component_not_found 870010
#define OPL_err_bvr_not_synchronised 870011
#define OPL_err_no_dataset 870012
#define OPL_err_newer_version 870013
#define OPL_err_family_member 870014

/* The root object of an assembly's occurrence data. Reached through typed access only. */
typedef struct OCC_part_s OCC_part_s;

/* One listed instance. The texts are storage-manager blocks the caller frees (NULL when the
   instance has none); the transform is a row-major 4x4 matrix. */
typedef struct OPL_instance_data_s {
  char* handle;
  char* name;
  char* reference_set_name;
  double transform[16];
} OPL_instance_data_s;

/* Starts the loader once: the object manager, the schema directory (directory, else the value
   of ZRII_SCHEMA), the schemas "RM" 30, "OCC" 74, "RM_complex" 1 and "CONFG" 17, the data
   managers "CM" and "ES", the error table and the string conversion. Raises what fails. An undo
   to before the start makes the next call start again. */
ZR_EXPORT void OPL_init_with_schema_dir(const char* directory);
ZR_EXPORT void OPL_init(void);
/* Registers the loader's error texts (870000 to 874999) and nothing else. */
ZR_EXPORT void OPL_init_error_table(void);

/* Reads the occurrence data of the part file into *root. 0; the status of the name's expansion;
   870002 when it does not open; the header check's code; 65 with *root NULL when the file has
   no occurrence data; the code of a failure while reading, with *root NULL; 870003 when a
   plain file does not close. An old file without directory blocks gives 0 and leaves *root as
   it was. units, when not NULL, receives the part's units. */
ZR_EXPORT int OPL_load_occurrence_data(const char* file, OCC_part_s** root, PART_units* units);

/* The component instances of an assembly, in sibling order; an instance without a component
   takes no slot. *n_instances and the arrays asked for (any output but n_instances may be
   NULL) are filled: part names (the component's file name cut at the blank before its last
   word, without ".prt"), specifications, and the instance records. The arrays and their texts
   are the caller's. 0, the load's status, 870008 for an assembly without instances, 580044 for
   a chain of instances that loops. */
ZR_EXPORT int OPL_list_instances(const char* file, int* n_instances, const char*** part_names,
                                 const char*** part_specs, OPL_instance_data_s** instance_data);

/* Whether the assembly has an instance of the part named (exactly, as listing names parts):
   with count_all the number of such instances, else 1 at the first; 0 when none. -1 with
   *status the code when the assembly cannot be read or has no occurrence data. A NULL part
   name is an internal error. */
ZR_EXPORT int OPL_is_used(const char* assembly, const char* part_name, bool count_all,
                          int* status);

ZR_END_C

#endif
