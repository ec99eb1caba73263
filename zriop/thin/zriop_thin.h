#ifndef ZRIOP_THIN_ZRIOP_THIN_H
#define ZRIOP_THIN_ZRIOP_THIN_H

/* The part reader's thin library, libzriop_thin.so: the interface in its earlier form, over the
   system services, the file interface, the object manager and the part-file layer of libkelp.so
   and the matrices of libzrmath.so.

   A host calls ZRIOP_init_module first and ZRIOP_exit_module last, from one thread at a time, and
   names the part schemas' directory (ZRIOP_set_zr_schema_directory) before it reads a part's
   bodies. Statuses are those of zriop/zriop.h. A part's file stays open from ZRIOP_open_part to
   ZRIOP_close_part. */

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/cstream/cstream.h"
#include "kelp/pfedit/pfedit.h" /* PART_units */
#include "kelp/zr_export.h"
#include "zriop/zriop_context.h"

/* The kernel's types without the full library's 23-operation table; this library's table is
   below. */
#define ZRIOP_QB_TABLE_THIN 1
#include "zriop/zriop_qb.h"

ZR_BEGIN_C

struct PFEDIT_stream_s;
struct OM_object_s;
struct RM_part_s;
struct OCC_part_s;
struct OCC_part_occurrence_s;

/* One solid of the part's object data: a body or a face that carries a kernel tag. */
typedef struct ZRIOP_solid_info_s {
  struct OM_object_s* object;
  int body;
  int entity;
  short type;
  short color; /* 32767: the colour of its body */
  short layer;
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
} ZRIOP_group_s;

/* An open part. The record and everything it points to belong to the library; the host reads
   it and hands it back to ZRIOP_close_part. */
typedef struct ZRIOP_part_s {
  struct PFEDIT_stream_s* stream;
  int last_save_time;
  int solid_info_count;
  int max_solid_info_count;
  ZRIOP_solid_info_s* solid_info; /* sorted by body, then type, then entity */
  int n_partitions;
  /* One byte per partition: 1 when it is no reported body, 0 when it is one. All 0 until the
     bodies are first asked for. */
  char* ignore;
  int n_colors;
  ZRIOP_color_s* colors;
  int n_groups;
  ZRIOP_group_s* groups;
  int options; /* 3 when the part opens: refiled bodies get face colours (1), identities (2) */
  struct RM_part_s* rm_part;
  bool has_drawings;
  bool process_refsets;
#ifdef ZRIOP_THIN
  /* The library's own bookkeeping, behind every field a host reads; a host's record ends
     above. */
  bool solid_info_sorted;
  int* solid_info_order;
  void* solid_info_map;
  char* leaf_name;
  bool keep_read_data;
  bool collected;
  struct ZRIOP__partition_index* partition_index;
#endif
} ZRIOP_part_s;

/* The kernel's operations, in table order; each member's name is the kernel's export of that
   name. */
typedef struct ZRIOP_QB_interface_s {
  int (*QB_SESSION_ask_kernel_version)(QB_SESSION_kernel_version_t* version);
  int (*STAMOD)(int option, int flags, const char* name);
  int (*STOMOD)(void);
  int (*QB_SESSION_register_frustrum)(const QB_SESSION_frustrum_s* frustrum);
  int (*QB_MEMORY_register_callbacks)(const QB_MEMORY_frustrum_s* callbacks);
  int (*QB_MEMORY_free)(void* memory);
  int (*QB_MEMORY_alloc)(size_t nbytes, void** memory);
  /* The options this library passes are the first three fields: {1, 18222, false}. */
  int (*QB_PART_receive)(const char* key, const QB_PART_receive_o_t* options, int* n_parts,
                         int** parts);
  int (*QB_PART_transmit)(int n_parts, const int* parts, const char* key,
                          const QB_PART_transmit_o_t* options);
  int (*QB_BODY_ask_faces)(int body, int* n_faces, int** faces);
  int (*QB_ENTITY_ask_identifier)(int entity, int* identifier);
  int (*QB_ATTDEF_find)(const char* name, int* attdef);
  int (*QB_ATTDEF_create)(const QB_ATTDEF_sf* definition, int* attdef);
  int (*QB_ATTRIB_create_empty)(int entity, int attdef, int* attribute);
  int (*QB_ATTRIB_set_doubles)(int attribute, int field, int n_values, const double* values);
  int (*QB_ATTRIB_set_ints)(int attribute, int field, int n_values, const int* values);
  int (*QB_ATTRIB_set_string)(int attribute, int field, const char* text);
  int (*QB_ATTRIB_ask_string)(int attribute, int field, char** text);
  int (*QB_ATTRIB_ask_nth_int)(int attribute, int field, int index, int* value);
  int (*QB_PART_ask_all_attribs)(int part, int attdef, int* n_attributes, int** attributes);
  int (*QB_ENTITY_ask_attribs)(int entity, int attdef, int* n_attributes, int** attributes);
} QB_interface_s;
typedef struct ZRIOP_QB_interface_s ZRIOP_QB_interface_s;

#define ZRIOP_QB_OPERATION_COUNT 21

/* Start and stop. The start returns the file interface's start status. Starts are counted and
   the stop closes the parts still open, as in zriop/zriop.h. */
ZR_EXPORT int ZRIOP_init_module(void);
ZR_EXPORT void ZRIOP_exit_module(void);

/* Parts: as in zriop/zriop.h, with these records. */
ZR_EXPORT int ZRIOP_open_part(const char* filename, ZRIOP_part_s** part);
ZR_EXPORT int ZRIOP_close_part(ZRIOP_part_s* part);
ZR_EXPORT int ZRIOP_set_options(ZRIOP_part_s* part, int options);
ZR_EXPORT int ZRIOP_ask_part_format(ZRIOP_part_s* part, int* release, char* name);
ZR_EXPORT int ZRIOP_ask_int_property(ZRIOP_part_s* part, int property, int* value);

/* The reported bodies: the body partitions that a solid on a layer from 1 to 256 names. */
ZR_EXPORT int ZRIOP_ask_body_count(ZRIOP_part_s* part, int* count);
ZR_EXPORT int ZRIOP_ask_body_key(ZRIOP_part_s* part, int body, char* key);
ZR_EXPORT int ZRIOP_ask_body_type(ZRIOP_part_s* part, int body, int* type);
ZR_EXPORT int ZRIOP_ask_body_index_from_key(ZRIOP_part_s* part, const char* key, int* body);
ZR_EXPORT int ZRIOP_ask_group_count(ZRIOP_part_s* part, int* count);
ZR_EXPORT int ZRIOP_ask_group_name(ZRIOP_part_s* part, int group, char* name);
ZR_EXPORT int ZRIOP_ask_group_body_count(ZRIOP_part_s* part, int group, int* count);
ZR_EXPORT int ZRIOP_ask_group_body_index(ZRIOP_part_s* part, int group, int i, int* body);

/* The modelling kernel, always a shared library loaded on first use. The saved version of the
   body is read before anything else, so a body whose transmit header cannot be read gives
   ZRIOP_err_kernel_version_unreadable even for the stored bytes. */
ZR_EXPORT int ZRIOP_ask_saved_korvadine_version(ZRIOP_part_s* part, int body, int* version);
ZR_EXPORT int ZRIOP_open_korvadine_stream(ZRIOP_part_s* part, int body, int version,
                                          CSTREAM_s** stream);
ZR_EXPORT int ZRIOP_set_korvadine_library(const char* name);
ZR_EXPORT int ZRIOP_set_kd_schema_directory(const char* directory);
ZR_EXPORT int ZRIOP_set_zr_schema_directory(const char* directory);

/* Byte streams, memory buffers and file URIs: as in zriop/zriop.h. */
ZR_EXPORT int ZRIOP_stream_create(CSTREAM_read_fn_t read, CSTREAM_write_fn_t write,
                                  CSTREAM_close_fn_t close, CSTREAM_seek_fn_t seek,
                                  CSTREAM_control_fn_t control, void* data, CSTREAM_s** stream);
ZR_EXPORT int ZRIOP_stream_close(CSTREAM_s* stream);
ZR_EXPORT int ZRIOP_stream_read(CSTREAM_s* stream, int count, void* buffer, int* got);
ZR_EXPORT int ZRIOP_stream_write(CSTREAM_s* stream, int count, const void* buffer, int* written);
ZR_EXPORT int ZRIOP_stream_seek(CSTREAM_s* stream, int offset, int origin, int* position);
ZR_EXPORT int ZRIOP_stream_control(CSTREAM_s* stream, int code, int value, void* pointer);
ZR_EXPORT int ZRIOP_stream_get_line(CSTREAM_s* stream, int max, char* line);
ZR_EXPORT int ZRIOP_stream_size(CSTREAM_s* stream, int* size);
ZR_EXPORT int ZRIOP_fopen(const char* name, const char* mode, CSTREAM_s** stream);
ZR_EXPORT int ZRIOP_create_memory_buffer(CSTREAM_memory_buffer_s** buffer);
ZR_EXPORT int ZRIOP_destroy_memory_buffer(CSTREAM_memory_buffer_s* buffer);
ZR_EXPORT int ZRIOP_create_memory_stream(CSTREAM_memory_buffer_s* buffer, CSTREAM_s** stream);
ZR_EXPORT int ZRIOP_local_file_to_uri(const char* file, char** uri);
ZR_EXPORT int ZRIOP_uri_to_local_file(const char* uri, char** file);
ZR_EXPORT void ZRIOP_free(void* p);

/* Product structure by URI: as in zriop/zriop.h; the document's author is "Calvermoore " and
   the environment's version string. */
ZR_EXPORT int ZRIOP_create_context(const ZRIOP_context_spec_s* spec, ZRIOP_context_s** context);
ZR_EXPORT int ZRIOP_destroy_context(ZRIOP_context_s* context);
ZR_EXPORT int ZRIOP_ask_ext_stream(ZRIOP_context_s* context, const char* uri, CSTREAM_s** stream);
ZR_EXPORT int ZRIOP_ask_xt_stream(ZRIOP_context_s* context, const char* uri, CSTREAM_s** stream);

/* Undo marks around a read of object data, the occurrence objects of an assembly part, and the
   boxes and transforms of its occurrences (zriop/zriop_om.h, zriop/zriop_assembly.h). */
ZR_EXPORT int ZRIOP__set_mark(void);
ZR_EXPORT int ZRIOP__undo(int mark);
ZR_EXPORT int ZRIOP__read_assembly(ZRIOP_part_s* part, struct OCC_part_s** assy,
                                   PART_units* units);
ZR_EXPORT bool ZRIOP__get_bounding_box(struct OCC_part_occurrence_s* occ, PART_units units,
                                       double box[6]);
ZR_EXPORT bool ZRIOP__transform_zr_to_kd(const double in[4][4], PART_units units,
                                         double out[4][4]);

ZR_END_C

#endif
