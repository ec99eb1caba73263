#ifndef KELP_OM_OM_IO_H
#define KELP_OM_OM_IO_H

/* How the object manager reaches its files: the I/O table through which every object file and
   schema file is opened, read, positioned and closed, the filing-function table that reads and
   writes values of the host-defined attribute types 12 to 19, and the reader's settings that
   hosts and other modules install.

   Both tables are process-wide and not undoable: whoever installs functions for one operation
   asks for the installed ones first and puts them back afterwards. */

#include "kelp/om/om.h"

ZR_BEGIN_C

/* ---- The I/O table ---- */

/* 0 read, 1 write. */
typedef int OM_io_direction_t;
#define OM_io_read 0
#define OM_io_write 1

/* A handle >= 0, or a negative value when the file cannot be opened. */
typedef int (*OM_io_open_fn_t)(const char* name, OM_io_direction_t direction);
/* Bytes read, 0 at the end of the data, negative on error. */
typedef int (*OM_io_read_fn_t)(int handle, void* buffer, unsigned count);
/* Bytes written, negative on error. */
typedef int (*OM_io_write_fn_t)(int handle, const void* bytes, unsigned count);
/* Negative on error. */
typedef int (*OM_io_close_fn_t)(int handle);
/* whence 0 from the start, 1 from the current position: the new position, negative on error.
   whence 99: the position of the data's first byte in the physical file that holds it, or a
   value below 1 when there is no such file. */
typedef long (*OM_io_seek_fn_t)(int handle, long offset, int whence);

#define OM_io_seek_physical_base 99

typedef struct OM_io_functions_s {
  OM_io_open_fn_t open;
  OM_io_read_fn_t read;
  OM_io_write_fn_t write;
  OM_io_close_fn_t close;
  OM_io_seek_fn_t seek;
} OM_io_functions_s;

/* Installs all five. The table holds the defaults from the library's load on. */
ZR_EXPORT void OM_set_io_functions(OM_io_open_fn_t open, OM_io_read_fn_t read,
                                   OM_io_write_fn_t write, OM_io_close_fn_t close,
                                   OM_io_seek_fn_t seek);
/* The installed functions through the out-pointers that are not NULL. */
ZR_EXPORT void OM_ask_io_functions(OM_io_open_fn_t* open, OM_io_read_fn_t* read,
                                   OM_io_write_fn_t* write, OM_io_close_fn_t* close,
                                   OM_io_seek_fn_t* seek);
/* The defaults: OM_unix_open, then the C library's read, write, close and lseek (whose answer
   to whence 99 is an error, so positions are shown relative to the object data). */
ZR_EXPORT void OM_set_default_io_functions(void);
/* Direction 0 opens read-only; 1 write-only, created or truncated, with permissions 0666 less
   the umask; any other direction raises 580504. Handles are closed on exec. */
ZR_EXPORT int OM_unix_open(const char* name, OM_io_direction_t direction);

/* ---- The filing-function table ---- */

/* The highest attribute type; the filing table holds the types above MACH_type_max (11) up to
   it. */
#ifndef OM_type_max_used
#define OM_type_max_used 19
#endif

/* Hands over byte_count bytes of a value being written. */
typedef void (*OM_filing_put_fn_t)(void* put_data, int byte_count, const void* bytes);
/* Serialises one value through put. */
typedef void (*OM_filing_write_fn_t)(const void* value, OM_filing_put_fn_t put, void* put_data);
/* The reader's typed-item reader: reads one item of type 2 (short) or 3 (int) from the file
   being read into destination. */
typedef void (*OM_read_typed_item_fn_t)(void* reader_state, int type, void* destination);
/* Reads the value of the field at offset in object through read_item and stores it at field;
   a NULL field means the value is read and dropped. */
typedef void (*OM_filing_read_fn_t)(const OM_object_s* object, int offset, void* field,
                                    OM_read_typed_item_fn_t read_item, void* reader_state);

/* Both functions of a type from 12 to 19; NULL clears one. A type outside that range raises
   580029 (an assertion failure first, with checking on). Every slot is empty after the object
   manager's boot. */
ZR_EXPORT void OM_set_filing_fns_of_type(int type, OM_filing_write_fn_t write,
                                         OM_filing_read_fn_t read);
/* Both functions of the type through the out-pointers that are not NULL. */
ZR_EXPORT void OM_ask_filing_fns_of_type(int type, OM_filing_write_fn_t* write,
                                         OM_filing_read_fn_t* read);

/* ---- Reader settings ---- */

/* The mark function a convert-objects function is given: sets the referenced mark of an object
   of the file being read, by its number, so that the reader keeps it. */
typedef void (*OM_mark_object_fn_t)(void* reader_state, int object_number);
/* Called after a read that used old schemas, with the file's root object, the objects read and
   the old schemas. */
typedef void (*OM_convert_objects_fn_t)(OM_root_object_s* root, int n_objects,
                                        OM_object_s** objects, int n_old_schemas,
                                        OM_schema_s** old_schemas, OM_mark_object_fn_t mark,
                                        void* reader_state);
/* Installs fn (NULL: none); held until changed. */
ZR_EXPORT void OM_register_convert_objects_fn(OM_convert_objects_fn_t fn);

ZR_END_C

#endif
