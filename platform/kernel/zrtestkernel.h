#ifndef PLATFORM_KERNEL_ZRTESTKERNEL_H
#define PLATFORM_KERNEL_ZRTESTKERNEL_H

/* libzrtestkernel.so: a stand-in modelling kernel for tests. It exports the 23 operations of
   zriop/zriop_qb.h under their own names, a function that fills the operation table, and the
   knobs below. Its transmit format is described in platform/kernel/FORMAT.md.

   Every knob acts at once on the one process-wide kernel. Statuses are 0 for success and
   otherwise one of ZRTESTKERNEL_err_* or QB_err_no_session. */

#include <stddef.h>

#include "zriop/zriop_qb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses of the operations and knobs. */
#define ZRTESTKERNEL_err_bad_argument 701     /* null pointer, negative count, bad text */
#define ZRTESTKERNEL_err_bad_entity 702       /* no entity of the needed class has that handle */
#define ZRTESTKERNEL_err_bad_field 703        /* field or index out of range, or of another type */
#define ZRTESTKERNEL_err_bad_owner 704        /* the definition does not allow that owner class */
#define ZRTESTKERNEL_err_name_taken 705       /* a definition of that name exists already */
#define ZRTESTKERNEL_err_no_memory 706        /* no memory callbacks, or they gave nothing */
#define ZRTESTKERNEL_err_file 707             /* a file callback failed or is missing */
#define ZRTESTKERNEL_err_corrupt 708          /* transmit data that does not decode */
#define ZRTESTKERNEL_err_conflict 709         /* received definition differs from the known one */
#define ZRTESTKERNEL_err_version 710          /* transmit version newer than the kernel */
#define ZRTESTKERNEL_err_running 711          /* STAMOD while running, or a knob that needs it stopped */
#define ZRTESTKERNEL_err_no_frustrum 712      /* STAMOD without a start callback, or it failed */
#define ZRTESTKERNEL_err_unknown_block 713    /* QB_MEMORY_free of memory the kernel did not hand out */

/* Operations by their place in ZRIOP_QB_interface_s, for the failure and call-count knobs. */
enum zrtestkernel_operation_e {
  ZRTESTKERNEL_OP_QB_SESSION_ask_kernel_version = 0,
  ZRTESTKERNEL_OP_STAMOD = 1,
  ZRTESTKERNEL_OP_STOMOD = 2,
  ZRTESTKERNEL_OP_QB_SESSION_register_frustrum = 3,
  ZRTESTKERNEL_OP_QB_SESSION_ask_frustrum = 4,
  ZRTESTKERNEL_OP_QB_MEMORY_register_callbacks = 5,
  ZRTESTKERNEL_OP_QB_MEMORY_free = 6,
  ZRTESTKERNEL_OP_QB_MEMORY_alloc = 7,
  ZRTESTKERNEL_OP_QB_PART_receive = 8,
  ZRTESTKERNEL_OP_QB_PART_transmit = 9,
  ZRTESTKERNEL_OP_QB_BODY_ask_faces = 10,
  ZRTESTKERNEL_OP_QB_ENTITY_ask_identifier = 11,
  ZRTESTKERNEL_OP_QB_ATTDEF_find = 12,
  ZRTESTKERNEL_OP_QB_ATTDEF_create = 13,
  ZRTESTKERNEL_OP_QB_ATTRIB_create_empty = 14,
  ZRTESTKERNEL_OP_QB_ATTRIB_set_doubles = 15,
  ZRTESTKERNEL_OP_QB_ATTRIB_set_ints = 16,
  ZRTESTKERNEL_OP_QB_ATTRIB_set_string = 17,
  ZRTESTKERNEL_OP_QB_ATTRIB_ask_string = 18,
  ZRTESTKERNEL_OP_QB_ATTRIB_ask_nth_int = 19,
  ZRTESTKERNEL_OP_QB_PART_ask_all_attribs = 20,
  ZRTESTKERNEL_OP_QB_ENTITY_ask_attribs = 21,
  ZRTESTKERNEL_OP_QB_SESSION_ask_precision = 22
};

/* Fills every slot of the table with the kernel's operations (a host table, binding mode 3). */
void zrtestkernel_table(ZRIOP_QB_interface_s* table);

/* Back to the state of a fresh load: stopped without calling fstop, no callback tables, no
   entities, version 13.2.0, no failures, call counts 0, binary transmit, the face-record
   definition present. Blocks handed out and not yet freed stay counted: they are the host's. */
void zrtestkernel_reset(void);

/* The version QB_SESSION_ask_kernel_version answers and whose schema key the kernel writes;
   major and minor 0-99, build 0-999. */
int zrtestkernel_set_version(int major, int minor, int build);

/* From the from_call-th call of the operation after this one (1 or 0: the next call) on, the
   operation does nothing and returns code; code 0 ends the failure. */
int zrtestkernel_set_failure(int operation, int code, int from_call);

/* How often the operation has been called since the last reset, failed calls included; -1 for
   an operation that does not exist. */
int zrtestkernel_call_count(int operation);

/* Makes the kernel run as if its host had started it: the tables are installed as copies (a
   null frustrum installs an empty one, null memory callbacks the kernel's own heap pair) and
   the predefined definitions made; fstart is not called. ZRTESTKERNEL_err_running when the
   kernel runs already. */
int zrtestkernel_set_running(const QB_SESSION_frustrum_s* frustrum,
                             const QB_MEMORY_frustrum_s* memory);

/* Non-zero: QB_PART_transmit writes the text form; 0 (the default): the binary form. */
void zrtestkernel_set_transmit_text(int text);

/* 0: the next start leaves out the definition "ZR2/CMOD_FACR_ATTRIBUTE" (received data that
   carries it still defines it); non-zero (the default): it is made with the others. */
void zrtestkernel_set_cmod_defined(int defined);

/* The options of the last QB_PART_receive (QB_PART_transmit) since the reset that got past its
   argument checks: 1 and the options, or 0 and all fields 0 when there was none. A receive
   takes only the fields its options version has: version 1 ends after receive_user_fields, and
   receive_version then comes back 0. */
int zrtestkernel_last_receive_options(QB_PART_receive_o_t* options);
int zrtestkernel_last_transmit_options(QB_PART_transmit_o_t* options);

/* Blocks handed out through the registered alloc_fn and not yet given back by QB_MEMORY_free. */
int zrtestkernel_outstanding_blocks(void);

/* The canonical text dump of transmit data (with or without the text header ahead of it): the
   schema key, the definitions, then each body and its faces with identifiers and attributes
   with their fields, one per line, in the description language of zrtestkernel_build. *text is
   terminated and freed with zrtestkernel_free. ZRTESTKERNEL_err_corrupt for data that does not
   decode (zrtestkernel_message says why). */
int zrtestkernel_dump(const void* data, size_t size, char** text);

/* Transmit data, text header included, from a body description (FORMAT.md), in the text form
   when text_form is non-zero, else the binary form. *data is freed with zrtestkernel_free.
   ZRTESTKERNEL_err_bad_argument for a description that does not parse (zrtestkernel_message
   says why). */
int zrtestkernel_build(const char* description, int text_form, void** data, size_t* size);

/* Frees what zrtestkernel_dump and zrtestkernel_build gave. */
void zrtestkernel_free(void* memory);

/* Why the last zrtestkernel_build or zrtestkernel_dump failed; "" after a success. */
const char* zrtestkernel_message(void);

#ifdef __cplusplus
}
#endif

#endif
