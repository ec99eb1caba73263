#ifndef ZRIOP_ZRIOP_H
#define ZRIOP_ZRIOP_H

/* The part reader's interface for a host.

   A host calls ZRIOP_init_module first and ZRIOP_exit_module last, from one thread at a time.
   Every function that returns an int returns a status: 0 for success, one of the codes below,
   or a code of a lower module passed on unchanged. No exception leaves these functions: a
   failure raised inside the library ends at the outermost interface call and comes back as
   its code. A null stream, buffer, output pointer, file name or URI gives ZRIOP_err_bad_argument
   and changes nothing.

   With ZRIOP_JOURNAL set when the library starts, every outermost call is written to that file
   ("-": the standard output), its entry line first and its result indented by four blanks.
   ZRIOP_DEBUG keeps the system log after every run and turns trace back and error signals on.

   The system log is a new file zriopXXXXXX in $TMPDIR (or /tmp), its name the entry line of
   ZRIOP_init_module in the journal. It is deleted at the stop unless a call failed (or
   ZRIOP_DEBUG is set). With trace back on (ZRIOP_set_tracebacks(1), or ZRIOP_DEBUG), each
   failure raised inside the library leaves a record there: a line "*** EXCEPTION: ...", then
   after "+++ " what went wrong in words, with the names and numbers involved, then the trace
   back; the last such record before a failed call is that call's. The codes a host can meet:

     400001-400017  this interface's own, listed below; what each means is said there.
     820000 and up  a failure of the modelling kernel: its own code plus
                    ZRIOP_KERNEL_ERROR_OFFSET, described by the kernel's documentation.
     580000-584999  the object manager: the part's object data cannot be read (damaged data,
                    a class or value the schemas do not describe). Text: the system log.
     780000-789999  the part-data schemas: a schema directory that is not set, missing, or does
                    not hold the schema file that the part's data were saved with (780013).
                    Text: the system log, which names the schema, its version and the directory.
     1780000-1789999  the part-file container: a corrupt part file (1780001), not a part file
                    (1780002), a file too old (1780003). Text: the system log.
     1020000-1029999  the file layer: a file that cannot be found, opened, read or written.
                    Text: the system log.
     65             an internal failure of the library (a broken assumption, a fault turned into
                    an error). Text: the system log, with a trace back under ZRIOP_DEBUG.
     60, 61, 903    at the start: the system log cannot be made or written; memory refused. */

#ifndef __cplusplus
#include <stdbool.h>
#endif
#include <stdint.h>

#include "kelp/cfi/cfi.h" /* UUID_t */
#include "kelp/cgm/cgm.h" /* CGM_DRAWING_data_s */
#include "kelp/cstream/cstream.h"
#include "kelp/zr_export.h"

/* Status codes of the interface. */
#define ZRIOP_err_end_of_stream 400001
#define ZRIOP_err_kernel_version_unreadable 400002
#define ZRIOP_err_no_read 400003
#define ZRIOP_err_no_write 400004
#define ZRIOP_err_cannot_open 400005
#define ZRIOP_err_no_control 400006
#define ZRIOP_err_control_not_supported 400007
#define ZRIOP_err_no_seek 400010
#define ZRIOP_err_file_not_found 400012
#define ZRIOP_err_bad_argument 400013
#define ZRIOP_err_no_such_body 400014
#define ZRIOP_err_kernel_not_available 400015
#define ZRIOP_err_unknown_property 400016
#define ZRIOP_err_not_a_part_file 400017
/* The part-file layer's code for a part file whose header or partition table is damaged or cut
   short, passed on unchanged. */
#define ZRIOP_err_damaged_part_file 1780001
/* A failure of the modelling kernel comes back as the kernel's own code plus the offset: kernel
   codes 1 to 49999 fill ZRIOP_KERNEL_ERROR_OFFSET to ZRIOP_KERNEL_ERROR_LAST, where no other
   module has codes. A kernel code outside them comes back as ZRIOP_err_kernel_code_out_of_range
   (the code itself is written to the system log). */
#define ZRIOP_KERNEL_ERROR_OFFSET 820000
#define ZRIOP_KERNEL_ERROR_LAST 869999
#define ZRIOP_err_kernel_code_out_of_range 400018
#define ZRIOP_is_kernel_error(code) \
  ((code) >= ZRIOP_KERNEL_ERROR_OFFSET && (code) <= ZRIOP_KERNEL_ERROR_LAST)

ZR_BEGIN_C

/* Start and stop. The start returns 0, or the code of the step that failed: the status of the
   sockets' start when that is not 0, else the file interface's; the host goes on running either
   way, and ZRIOP_exit_module stops whatever was started.
   Starts are counted: a start while the library runs starts nothing again (it writes its
   journal lines and answers the sockets' status), and a stop stops the library only when it
   matches the first start; an earlier stop writes its journal line and does nothing else. A
   start that fails by a raised failure counts as none. The stop that stops the library closes
   the parts still open, as ZRIOP_close_part does; every stream, buffer and string it handed out
   is gone. After the stop, the library may be started again. */
ZR_EXPORT int ZRIOP_init_module(void);
ZR_EXPORT void ZRIOP_exit_module(void);
/* Trace back of ordinary errors into the system log; error signals (faults raised as errors). */
ZR_EXPORT void ZRIOP_set_tracebacks(int on);
ZR_EXPORT void ZRIOP_set_signals_enabled(int on);

/* Byte streams: five callbacks and a data pointer. A missing callback gives ZRIOP_err_no_read,
   ZRIOP_err_no_write, ZRIOP_err_no_seek or ZRIOP_err_no_control; a read at the end of the
   data gives ZRIOP_err_end_of_stream. The streams belong to the host until they are closed. */
ZR_EXPORT int ZRIOP_stream_create(CSTREAM_read_fn_t read, CSTREAM_write_fn_t write,
                                  CSTREAM_close_fn_t close, CSTREAM_seek_fn_t seek,
                                  CSTREAM_control_fn_t control, void* data, CSTREAM_s** stream);
/* The close callback's status; the stream is gone in every case. */
ZR_EXPORT int ZRIOP_stream_close(CSTREAM_s* stream);
/* A negative count, or a null buffer with a count above 0, gives ZRIOP_err_bad_argument. */
ZR_EXPORT int ZRIOP_stream_read(CSTREAM_s* stream, int count, void* buffer, int* got);
ZR_EXPORT int ZRIOP_stream_write(CSTREAM_s* stream, int count, const void* buffer, int* written);
/* origin 0 from the start, 1 from the current position, 2 from the end. */
ZR_EXPORT int ZRIOP_stream_seek(CSTREAM_s* stream, int offset, int origin, int* position);
ZR_EXPORT int ZRIOP_stream_control(CSTREAM_s* stream, int code, int value, void* pointer);
/* The size of the data (control code 2). */
ZR_EXPORT int ZRIOP_stream_size(CSTREAM_s* stream, int* size);
/* One line of at most max - 1 bytes into line, always terminated. A line ends after its newline;
   a carriage return before that newline is dropped unless it is all the line holds. The last
   line of a stream may lack its newline: it comes back with status 0, and the next call gives
   ZRIOP_err_end_of_stream. max below 2 gives ZRIOP_err_bad_argument. */
ZR_EXPORT int ZRIOP_stream_get_line(CSTREAM_s* stream, int max, char* line);
/* A stream over a file opened with the C library's fopen(name, mode); ZRIOP_err_cannot_open
   when it cannot be opened. Its seek moves the file position (ZRIOP_err_bad_argument for an
   unknown origin, a failing seek or a position beyond an int); it has no control operation. */
ZR_EXPORT int ZRIOP_fopen(const char* name, const char* mode, CSTREAM_s** stream);

/* Memory buffers and streams over them, with the stream module's own codes: 10005 an unknown
   control code, 10006 a buffer that still has streams open on it, 10007 a seek outside the
   buffer. Control code 1 with a value other than 0 destroys the buffer with its last stream. */
ZR_EXPORT int ZRIOP_create_memory_buffer(CSTREAM_memory_buffer_s** buffer);
ZR_EXPORT int ZRIOP_destroy_memory_buffer(CSTREAM_memory_buffer_s* buffer);
ZR_EXPORT int ZRIOP_create_memory_stream(CSTREAM_memory_buffer_s* buffer, CSTREAM_s** stream);

/* File URIs. A file name becomes "file://" and its absolute form, every byte but letters, digits,
   "$-_.+!*'(),?:@&=" and "/" written as "%" and two lower-case hex digits; the result is 0 or
   the file interface's code for a name it cannot expand. A URI gives back a file name when it
   is "file:" with one slash or three or more, or two slashes and the host "localhost" or none,
   and a path; escapes of either case are decoded, "#" ends the name. Anything else, a bad
   escape or an escape of the byte 0 gives 1. The output is null unless the status is 0; free
   it with ZRIOP_free. The URI names the file the library itself opens for the name: the
   absolute form drops blanks that end the name, as every open of the file interface does, so
   "/t/a " gives "file:///t/a". */
ZR_EXPORT int ZRIOP_local_file_to_uri(const char* file, char** uri);
ZR_EXPORT int ZRIOP_uri_to_local_file(const char* uri, char** file);
ZR_EXPORT void ZRIOP_free(void* p);

/* ---- Parts ---- */

struct PFEDIT_stream_s;
struct OM_index_for_map_s;
struct OM_object_s;
struct RM_part_s;

/* Option bits of a part, 3 when it opens. */
#define ZRIOP_option_face_colors 1     /* refiled kernel faces take the part's face colours */
#define ZRIOP_option_monikers 2        /* refiled bodies carry face identities */
#define ZRIOP_option_all_partitions 4  /* every body partition is a body, on a layer or not */

#ifdef ZRIOP_THIN
/* The thin library's records. */
ZR_END_C
#include "zriop/thin/zriop_thin.h"
ZR_BEGIN_C
#else
/* One solid of the part's object data: a body or a face that carries a kernel tag, or a body
   partition counted without one. */
typedef struct ZRIOP_solid_info_s {
  short status;
  struct OM_object_s* object;
  int body;
  int entity;
  short type;
  short color; /* 32767: the colour of its body */
  short layer;
  int n_face_colors;
  int* face_color_indices;
  unsigned facet_sub_file_id;
  int facet_partition;
} ZRIOP_solid_info_s;

typedef struct ZRIOP_color_s {
  double red;
  double green;
  double blue;
} ZRIOP_color_s;

/* A layer (name null) or a reference set (layer -1) and the bodies in it. */
typedef struct ZRIOP_group_s {
  char* name;
  int layer;
  int n_bodies;
  int* bodies; /* body indices: -1 for a partition that is no reported body, -2 for one the
                  file lacks */
  int* solid_info_indices;
  int n_partition_bodies;
  int* partition_body_indices;
  int n_facets;
  int* facet_info_indices;
  bool is_named;
  void* next_alternative;
  void* xml_rep;
} ZRIOP_group_s;

/* An open part. The record and everything it points to belong to the library; the host reads
   it and hands it back to ZRIOP_close_part. Its file may be closed in between (stream null) and
   opens again when a query needs it. */
typedef struct ZRIOP_part_s {
  struct PFEDIT_stream_s* stream;
  int last_save_time;
  int solid_info_count;
  int max_solid_info_count;
  ZRIOP_solid_info_s* solid_info;
  bool solid_info_sorted;
  struct OM_index_for_map_s* solid_info_map;
  struct OM_index_for_map_s* facet_info_map;
  int n_partitions;
  int* partition_flags;
  int n_colors;
  ZRIOP_color_s* colors;
  int n_groups;
  ZRIOP_group_s* groups;
  int options;
  struct RM_part_s* rm_part;
  bool has_drawings;
  bool process_refsets;
  bool keep_read_data;
  double bounding_box[6];
  char* filename;
  char* leaf_name;
  /* The record count it was made for, then solid_info's indices in the order of the refile's
     colour search; made once (then solid_info_sorted is set). The records themselves never
     move, since indices into them are kept all over the record. */
  int* solid_info_order;
  /* Private: the object data have been collected into the record. */
  bool collected;
  /* Private: what the partition table says of each partition, read once. */
  struct ZRIOP__partition_index* partition_index;
} ZRIOP_part_s;
#endif

/* Where the part-data schemas are read: the file "om_schemas.schs" in that directory when it
   holds one, else the directory itself; a name that is no directory is used as it is. 0, or the
   code of the failure. */
ZR_EXPORT int ZRIOP_set_zr_schema_directory(const char* directory);

/* Opens a part file, plain or compound: 0 with the record in *part, or
     ZRIOP_err_bad_argument      a null file name or record pointer;
     ZRIOP_err_file_not_found    no such file;
     ZRIOP_err_cannot_open       a directory, or a file that cannot be read (permissions, a
                                 compound file held by a writer);
     ZRIOP_err_not_a_part_file   a file whose header is no part file's, what is no regular
                                 file (a FIFO, a device), or a compound file without the
                                 part's storage;
     ZRIOP_err_damaged_part_file a part file whose header or partition table is cut short or
                                 damaged, or a damaged compound file;
     1780003                     a part file older than this library reads;
     903 (the storage manager's out-of-memory code) when memory runs out.
   *part is null unless the status is 0. */
ZR_EXPORT int ZRIOP_open_part(const char* filename, ZRIOP_part_s** part);
/* Frees the record and closes its file: 0, whatever the close meets. Null is ignored (0). A
   record that is not open, one closed already by this call or by the stop of the library, gives
   ZRIOP_err_bad_argument and is not touched; the host must not use it, since a later open may
   be given the same address. */
ZR_EXPORT int ZRIOP_close_part(ZRIOP_part_s* part);
ZR_EXPORT int ZRIOP_set_options(ZRIOP_part_s* part, int options);
ZR_EXPORT int ZRIOP_ask_options(ZRIOP_part_s* part, int* options);
/* The release number of the file and its name (name holds 32 bytes; "???" for a release this
   library does not name). */
ZR_EXPORT int ZRIOP_ask_part_format(ZRIOP_part_s* part, int* release, char* name);

/* Integer properties of a part, from its file's header:
     1: 1 when the header's content hint 8 is clear, 0 when it is set;
     2: 1 when the part holds drawings, else 0;
     3: units, 1 millimetres, 2 inches or not known.
   An unknown property gives ZRIOP_err_unknown_property; *value is set only on success. */
ZR_EXPORT int ZRIOP_ask_int_property(ZRIOP_part_s* part, int property, int* value);

/* ---- Bodies, groups and attributes ----

   The first of these queries collects what the part's object data say of its bodies into the
   record (once); a failure of that comes back from every query that needs it. Damaged object
   data give 580044. */

/* The reported bodies: the body partitions (types 10, 13 and 2) that a solid on a layer from 1
   to 256 names, or all of them with ZRIOP_option_all_partitions. A body index outside them
   gives ZRIOP_err_no_such_body. */
ZR_EXPORT int ZRIOP_ask_body_count(ZRIOP_part_s* part, int* count);
/* The body's partition key, at most 63 characters and a NUL (key holds 64); empty on failure. */
ZR_EXPORT int ZRIOP_ask_body_key(ZRIOP_part_s* part, int body, char* key);
/* 2 for a body partition, 1 for a sheet, 0 otherwise. */
ZR_EXPORT int ZRIOP_ask_body_type(ZRIOP_part_s* part, int body, int* type);
/* The body index of the partition of exactly that key (ZRIOP_err_no_such_body when none), or -1
   when that partition is no reported body. */
ZR_EXPORT int ZRIOP_ask_body_index_from_key(ZRIOP_part_s* part, const char* key, int* body);
/* Layer groups in ascending layer order, then reference sets. A group or body position out of
   range gives ZRIOP_err_bad_argument. The name (64 bytes) is the set's, cut to at most 63 bytes (the limit counts bytes, not
   characters) before a UTF-8 character that would not fit whole,
   or "Layer <n>" for a layer group. */
ZR_EXPORT int ZRIOP_ask_group_count(ZRIOP_part_s* part, int* count);
ZR_EXPORT int ZRIOP_ask_group_name(ZRIOP_part_s* part, int group, char* name);
ZR_EXPORT int ZRIOP_ask_group_body_count(ZRIOP_part_s* part, int group, int* count);
ZR_EXPORT int ZRIOP_ask_group_body_index(ZRIOP_part_s* part, int group, int i, int* body);

/* A title/value attribute of the part, its texts as code points. */
typedef struct ZRIOP_attribute_s {
  uint32_t* title;
  int n_title;
  uint32_t* value;
  int n_value;
} ZRIOP_attribute_s;

/* The part's attributes: null and 0 when it has none. Free them with ZRIOP_free_zr_attributes. */
ZR_EXPORT int ZRIOP_ask_zr_attributes(ZRIOP_part_s* part, ZRIOP_attribute_s** attributes,
                                      int* count);
ZR_EXPORT int ZRIOP_free_zr_attributes(ZRIOP_attribute_s* attributes, int count);

/* ---- The modelling kernel ---- */

struct ZRIOP_QB_interface_s;

/* The kernel is a shared library loaded on first use: name as given, then with ".so" added,
   then, for a bare name, "lib" name ".so". 1 and nothing changed for a name of 255 characters
   or more, else 0. */
ZR_EXPORT int ZRIOP_set_korvadine_library(const char* name);
/* The host's own kernel: the table (zriop/zriop_qb.h) is copied. ZRIOP_err_bad_argument and
   nothing changed for a null table, else 0. A table lacking an operation the library calls is
   refused, as ZRIOP_err_kernel_not_available, when the kernel is first used. */
ZR_EXPORT int ZRIOP_set_korvadine_functions(const struct ZRIOP_QB_interface_s* table);
/* Where the kernel's schema files are read ("<directory>/<key in lower case>.sch_txt"); null
   clears it, and the files are then looked for in the working directory. Always 0 (the
   system's out-of-memory code when the text cannot be kept). Writes no journal line. */
ZR_EXPORT int ZRIOP_set_kd_schema_directory(const char* directory);
/* Gives the body received by the kernel and its faces persistent names: a table of part GUIDs
   on the body (guid with Data1 the originating part's key, or that key's sub-file id, and
   Data2 0) and, on each face, the index of its part and its face number, from the faces'
   face-record attributes. A body that has them already only gets its GUID texts written in
   lower case. Kernel failures are passed over; always 0. */
ZR_EXPORT int ZRIOP_add_moniker_data(struct ZRIOP_QB_interface_s* qbif, int body, UUID_t guid,
                                     bool use_sub_file_id);

/* The body's kernel transmit data as a stream the host reads and closes. With version 0 and
   neither ZRIOP_option_face_colors nor ZRIOP_option_monikers set, the partition as stored and
   no kernel needed; otherwise refiled through the kernel at that version (10 x major + minor;
   0: the saved one), with the part's face colours and the body identities as the options ask.
   ZRIOP_err_no_such_body for a body index outside the reported ones,
   ZRIOP_err_kernel_version_unreadable or -1 for a saved version that cannot be read,
   ZRIOP_err_kernel_not_available without a kernel, a kernel status + 820000. On any failure
   *stream is null. */
ZR_EXPORT int ZRIOP_open_korvadine_stream(ZRIOP_part_s* part, int body, int version,
                                          CSTREAM_s** stream);
/* The version of the kernel that wrote the body, 10 x major + minor; 0 with the failure
   (ZRIOP_err_kernel_version_unreadable, or -1 for a schema key that does not decode). */
ZR_EXPORT int ZRIOP_ask_saved_korvadine_version(ZRIOP_part_s* part, int body, int* version);

/* Drawing sheets and 3D annotation data of a part file, by its name: each call is passed on
   unchanged to the drawing module (kelp/cgm/cgm.h), null arguments included, and returns its
   result, with no journal line and no code translated. They need no ZRIOP_init_module: the
   drawing functions start what they use themselves. A failure that the drawing module raises
   to its caller ends here, as for every export, and gives the "nothing" result (0, false, or
   no effect), its code written to the system log as "<function> ended error <code> (<text>)".
   A damaged sheet is listed with a null name beside the sheets that read, and is passed over
   when a sheet is looked up by name: 0 sheets means a part without drawings. */
ZR_EXPORT int ZRIOP_ANN3D_ask_plmxml_data(const char* filename, char** data);
ZR_EXPORT int ZRIOP_ANN3D_free_plmxml_data(char* data);
ZR_EXPORT int ZRIOP_DRAWING_ask_cgm_drawing_sheets(const char* filename, char*** sheets);
ZR_EXPORT bool ZRIOP_DRAWING_ask_cgm_drawing_info(const char* filename, const char* sheet,
                                                  int row, CGM_DRAWING_data_s* data);
ZR_EXPORT void ZRIOP_DRAWING_free_cgm_drawing_data(CGM_DRAWING_data_s* data);

/* ---- Facets ----

   The tessellation of one facetted model, read from its facet partition: the topology object
   and the undo mark under which it was read. It lives until ZRIOP_delete_facet_data. */
typedef struct ZRIOP_facet_data_s {
  struct OM_object_s* topology;
  int mark;
} ZRIOP_facet_data_s;

/* key "F<partition id>-<sub-file id>" (decimal digits only); anything else gives
   ZRIOP_err_bad_argument. A tolerance of -1.0 accepts any model; otherwise the model's must be
   smaller. Unsupported classes and too coarse models give 0 and no data. */
ZR_EXPORT int ZRIOP_ask_facet_data_from_key(ZRIOP_part_s* part, const char* key, double t1,
                                            double t2, double t3, double t4,
                                            ZRIOP_facet_data_s** data);
ZR_EXPORT int ZRIOP_delete_facet_data(ZRIOP_facet_data_s* data);

/* The accessors check none of the caller's indices; the caller keeps them in range. A vertex or
   normal index outside the model gives a quiet NaN value. An id that a damaged file gives
   beyond the model's vertices or normals comes back as -1. */
ZR_EXPORT int ZRIOP_facet_get_num_faces(ZRIOP_facet_data_s* data);
ZR_EXPORT int ZRIOP_facet_get_precision(ZRIOP_facet_data_s* data);
ZR_EXPORT int ZRIOP_facet_get_vertex_length(ZRIOP_facet_data_s* data);
ZR_EXPORT double ZRIOP_facet_get_vertex_value(ZRIOP_facet_data_s* data, int vertex, int axis);
ZR_EXPORT int ZRIOP_facet_get_normal_length(ZRIOP_facet_data_s* data);
ZR_EXPORT double ZRIOP_facet_get_normal_value(ZRIOP_facet_data_s* data, int normal, int axis);
ZR_EXPORT int ZRIOP_facet_get_vertex_index_length(ZRIOP_facet_data_s* data);
ZR_EXPORT int ZRIOP_facet_get_vertex_id(ZRIOP_facet_data_s* data, int i);
ZR_EXPORT int ZRIOP_facet_get_normal_index_length(ZRIOP_facet_data_s* data);
ZR_EXPORT int ZRIOP_facet_get_normal_id(ZRIOP_facet_data_s* data, int i);
ZR_EXPORT int ZRIOP_facet_get_index_of_face(ZRIOP_facet_data_s* data, int face);
ZR_EXPORT int ZRIOP_facet_get_next_facet_index(ZRIOP_facet_data_s* data, int facet, int corner,
                                               int* flag);

/* ---- Product structure by URI ----

   A context names the top file of a product structure. ZRIOP_ask_ext_stream gives the PLMXML
   document of the top file (uri null) or of the part file a "file:" URI names (its fragment
   is ignored), as a memory stream that frees itself when closed; the part behind it is closed
   before the call returns. The document's body locations, "file:" URIs with the fragment
   "#PLMXML(ZRPrt-doc/XT/<key>)", lead through ZRIOP_ask_xt_stream to the body's kernel stream,
   as ZRIOP_open_korvadine_stream gives it at version 0. A part whose bodies a context's links
   lead to is read once and kept with the context until ZRIOP_destroy_context (its file open
   while one of its streams is), as long as the file at its path stays the same file (device,
   inode, size and modification time); a file replaced or rewritten is read again, and a call
   that fails keeps nothing of its part. A stream still open keeps its part until it is closed.
   Attribute values of the document are XML-escaped. ZRIOP_err_bad_argument for a null
   context, URI or output, a fragment that is not that prefix, a key and ')', or a key of
   64 characters or more; 1 for a URI that is not "file:"; ZRIOP_err_no_such_body for a key the
   part does not have; otherwise the code of the failing step. On failure *stream is null. */
ZR_END_C
#include "zriop/zriop_context.h"
ZR_BEGIN_C

/* ZRIOP_err_bad_argument and a null context without a top file name. */
ZR_EXPORT int ZRIOP_create_context(const ZRIOP_context_spec_s* spec, ZRIOP_context_s** context);
/* Null is ignored. Always 0. */
ZR_EXPORT int ZRIOP_destroy_context(ZRIOP_context_s* context);
ZR_EXPORT int ZRIOP_ask_ext_stream(ZRIOP_context_s* context, const char* uri, CSTREAM_s** stream);
ZR_EXPORT int ZRIOP_ask_xt_stream(ZRIOP_context_s* context, const char* uri, CSTREAM_s** stream);

/* ---- The XML part description ----

   A part file and, for an assembly, every component file it uses, described in one storage
   area that the host reads directly and releases with ZRIOP_free_xml_part of the top record.
   Nothing in it needs an open part: keys lead back to data through ZRIOP_open_xt_stream_from_key
   ("B<kernel body id>") and ZRIOP_ask_facet_data_from_key ("F<partition id>-<sub-file id>") on a
   part the host opens itself. */

struct ZRIOP_xml_part_s;
struct ZRIOP_xml_components_s;
struct HASHTABLE_s;

#define ZRIOP_XML_KEY_SIZE 64

/* One kernel body, face or facetted model of a representation. */
typedef struct ZRIOP_xml_item_s {
  struct ZRIOP_xml_part_s* owner; /* the description of the file that holds its data */
  char key[ZRIOP_XML_KEY_SIZE];
  ZRIOP_color_s* color; /* null: its body's colour, or none */
  int is_face;          /* a face of a body; entity is then its kernel entity id */
  int entity;
  int is_kernel_body; /* 1 for a "B" key, 0 for an "F" key */
} ZRIOP_xml_item_s;

/* A reference set in one form. alternative leads round the ring of the same content in other
   forms (solid, facetted), or is null. */
typedef struct ZRIOP_xml_rep_s {
  char* name; /* null in an occurrence's override */
  int n_colors;
  ZRIOP_color_s** colors;
  int n_bodies;
  ZRIOP_xml_item_s* bodies;
  int n_partition_bodies;
  ZRIOP_xml_item_s* partition_bodies;
  int n_facets;
  ZRIOP_xml_item_s* facets;
  int n_faces;
  ZRIOP_xml_item_s* faces; /* faces whose colour differs from their body's */
  struct ZRIOP_xml_rep_s* alternative;
} ZRIOP_xml_rep_s;

/* An instance of an assembly's root part. */
typedef struct ZRIOP_xml_instance_s {
  struct ZRIOP_xml_part_s* component; /* null when its file could not be loaded */
  double transform[4][4];             /* row order, translation in metres */
  char* label;                        /* "O <sub-file id>" */
} ZRIOP_xml_instance_s;

/* A node of an assembly's occurrence tree. */
typedef struct ZRIOP_xml_occurrence_s {
  double transform[4][4];
  struct ZRIOP_xml_occurrence_s* first_child;
  struct ZRIOP_xml_occurrence_s* next;
  ZRIOP_xml_instance_s** instance_path; /* depth entries, top level first; null for depth 0 */
  int depth;
  struct ZRIOP_xml_part_s* part; /* null without a part reference */
  ZRIOP_xml_rep_s** reps;
  int n_reps;
  ZRIOP_xml_rep_s* override; /* items shown in colours of the occurrence's own, or null */
  ZRIOP_color_s* color;      /* the occurrence's own colour, or null */
  char* label;               /* "O <sub-file id>" */
} ZRIOP_xml_occurrence_s;

typedef struct ZRIOP_xml_part_s {
  ZRIOP_part_s* part; /* used while loading only; null once the description is made */
  char* filename;
  char* directory;
  int units; /* 1 millimetres, 2 inches */
  int is_assembly;
  int has_drawings;
  char* id;      /* "rootpart" */
  char* label;   /* "<file name>/<unique id>" */
  char* version; /* the last save time */
  ZRIOP_xml_rep_s* reps;
  int n_reps;
  ZRIOP_xml_instance_s* instances;
  int n_instances;
  ZRIOP_xml_occurrence_s* root_occurrence;
  char* view_label; /* "PV<sub-file id of the root occurrence>", or "" */
  double box[6];
  ZRIOP_attribute_s* attributes;
  int n_attributes;
  struct ZRIOP_xml_part_s* top;
  struct ZRIOP_xml_components_s* components; /* the top's only */
  struct HASHTABLE_s* instance_table;         /* the top's only */
  int* area;                                  /* the top's only */
} ZRIOP_xml_part_s;

/* Option bit of ZRIOP_ask_xml_part: sub-assemblies get occurrence trees of their own. */
#define ZRIOP_option_subassembly_trees 8

/* Loads the file and its components: 0 with the description in *xml_part, or the failure and
   null. options are ZRIOP_set_options' bits for every part, with the bit above. The file name
   is used as given. */
ZR_EXPORT int ZRIOP_ask_xml_part(const char* filename, ZRIOP_xml_part_s** xml_part, int options);
/* Releases a description made by ZRIOP_ask_xml_part; null is ignored. */
ZR_EXPORT void ZRIOP_free_xml_part(ZRIOP_xml_part_s* xml_part);
/* key "B<digits>" only; anything else gives ZRIOP_err_bad_argument and a null stream. Then as
   ZRIOP_open_korvadine_stream for the body partition of that id. */
ZR_EXPORT int ZRIOP_open_xt_stream_from_key(ZRIOP_part_s* part, const char* key, int version,
                                            CSTREAM_s** stream);

/* The library's timers and system log. A timer that cannot be made is 65535; stopping an
   unknown timer gives its error code and logs nothing. */
ZR_EXPORT int ZRIOP_start_timing(void);
ZR_EXPORT int ZRIOP_stop_timing(int timer, const char* label);
/* Writes to the system log; the characters written. */
ZR_EXPORT int ZRIOP_log_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

ZR_END_C

#endif
