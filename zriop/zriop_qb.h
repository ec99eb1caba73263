#ifndef ZRIOP_ZRIOP_QB_H
#define ZRIOP_ZRIOP_QB_H

/* The modelling kernel as the part reader calls it: 23 operations in a table, either looked up
   by name in the kernel's shared library or handed over filled by the host
   (ZRIOP_set_korvadine_functions in zriop/zriop.h).

   Every kernel entity (part, body, face, attribute, attribute definition) is one int handle,
   0 for none; a part the kernel receives is a body. Every operation returns an int status, 0
   for success; a failure reaches the host as that status plus ZRIOP_KERNEL_ERROR_OFFSET. Lists
   and texts the kernel hands out are freed with QB_MEMORY_free. STAMOD and STOMOD return the
   kernel's fail word instead, 0 for success. */

#include <stddef.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Entity classes. */
#define QB_CLASS_face 5004
#define QB_CLASS_body 5006
/* Field types of attribute definitions. */
#define QB_FIELD_TYPE_integer 5901
#define QB_FIELD_TYPE_real 5902
#define QB_FIELD_TYPE_string 5903
/* The answer of QB_SESSION_ask_precision while no kernel session runs. */
#define QB_err_no_session 931

typedef struct QB_SESSION_kernel_version_s {
  int major;
  int minor;
  int build;
} QB_SESSION_kernel_version_t;

/* The kernel's callbacks into its host. Each takes its arguments by address and gives its fail
   word through the last one. */
typedef void (*QB_FRUSTRUM_fn_t)(void);
typedef struct QB_SESSION_frustrum_s {
  void (*fstart)(int* ifail);
  void (*fabort)(int* ifail);
  void (*fstop)(int* ifail);
  void (*fmallo)(int* nbytes, char** memory, int* ifail);
  void (*fmfree)(int* nbytes, char** memory, int* ifail);
  QB_FRUSTRUM_fn_t gosgmt;
  QB_FRUSTRUM_fn_t goopsg;
  QB_FRUSTRUM_fn_t goclsg;
  QB_FRUSTRUM_fn_t gopixl;
  QB_FRUSTRUM_fn_t gooppx;
  QB_FRUSTRUM_fn_t goclpx;
  void (*ffoprd)(int* guise, int* format, const char* name, int* namlen, int* skiphd, int* strid,
                 int* ifail);
  void (*ffopwr)(int* guise, int* format, const char* name, int* namlen, const char* pd2hdr,
                 int* pd2len, int* strid, int* ifail);
  void (*ffclos)(int* guise, int* strid, int* action, int* ifail);
  void (*ffread)(int* guise, int* strid, int* nmax, char* buffer, int* nactual, int* ifail);
  void (*ffwrit)(int* guise, int* strid, int* nchars, const char* buffer, int* ifail);
  QB_FRUSTRUM_fn_t ffoprb;
  QB_FRUSTRUM_fn_t ffseek;
  QB_FRUSTRUM_fn_t fftell;
  QB_FRUSTRUM_fn_t fgcrcu;
  QB_FRUSTRUM_fn_t fgcrsu;
  QB_FRUSTRUM_fn_t fgevcu;
  QB_FRUSTRUM_fn_t fgevsu;
  QB_FRUSTRUM_fn_t fgprcu;
  QB_FRUSTRUM_fn_t fgprsu;
  QB_FRUSTRUM_fn_t ucoprd;
  QB_FRUSTRUM_fn_t ucopwr;
} QB_SESSION_frustrum_s;

/* The kernel's memory comes from its host. */
typedef struct QB_MEMORY_frustrum_s {
  void* (*alloc_fn)(size_t nbytes);
  void (*free_fn)(void* memory);
} QB_MEMORY_frustrum_s;

/* How parts are received: the reader passes {2, 18222, false, 23440}. */
typedef struct QB_PART_receive_o_s {
  int o_t_version;
  int transmit_format;
  bool receive_user_fields;
  int receive_version;
} QB_PART_receive_o_t;

/* How parts are transmitted: the reader passes {2, 18222, true, version, false}. */
typedef struct QB_PART_transmit_o_s {
  int o_t_version;
  int transmit_format;
  bool transmit_user_fields;
  int transmit_version;
  bool transmit_nominal_geometry;
} QB_PART_transmit_o_t;

/* A new attribute definition. */
typedef struct QB_ATTDEF_sf_s {
  const char* name;
  int attdef_class;
  int n_owner_types;
  const int* owner_types;
  int n_fields;
  const int* field_types;
} QB_ATTDEF_sf;

#if defined(ZRIOP_THIN) || defined(ZRIOP_QB_TABLE_THIN)
/* The thin library's table, of 21 operations, is in zriop/thin/zriop_thin.h. */
#else
/* The operations, in table order; each member's name is the kernel's export of that name. */
typedef struct ZRIOP_QB_interface_s {
  int (*QB_SESSION_ask_kernel_version)(QB_SESSION_kernel_version_t* version);
  /* Starts the kernel; the options are 0 and the name null. */
  int (*STAMOD)(int option, int flags, const char* name);
  int (*STOMOD)(void);
  int (*QB_SESSION_register_frustrum)(const QB_SESSION_frustrum_s* frustrum);
  int (*QB_SESSION_ask_frustrum)(QB_SESSION_frustrum_s* frustrum);
  int (*QB_MEMORY_register_callbacks)(const QB_MEMORY_frustrum_s* callbacks);
  int (*QB_MEMORY_free)(void* memory);
  /* Never called by the reader; a host table may leave it null. */
  int (*QB_MEMORY_alloc)(size_t nbytes, void** memory);
  /* The key names the byte stream to read, "stream:" and its address in hexadecimal. */
  int (*QB_PART_receive)(const char* key, const QB_PART_receive_o_t* options, int* n_parts,
                         int** parts);
  int (*QB_PART_transmit)(int n_parts, const int* parts, const char* key,
                          const QB_PART_transmit_o_t* options);
  int (*QB_BODY_ask_faces)(int body, int* n_faces, int** faces);
  int (*QB_ENTITY_ask_identifier)(int entity, int* identifier);
  /* 0 in *attdef when the kernel has no definition of that name. */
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
  /* QB_err_no_session while no session runs. */
  int (*QB_SESSION_ask_precision)(double* precision);
} ZRIOP_QB_interface_s;

#define ZRIOP_QB_OPERATION_COUNT 23
#endif

#ifdef __cplusplus
}
#endif

#if defined(ZRIOP_THIN) && !defined(ZRIOP_QB_TABLE_THIN)
#include "zriop/thin/zriop_thin.h"
#endif

#endif
