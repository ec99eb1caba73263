/* A kernel library for the binding tests: the 23 operations, each answering a marker of its
   own (900 + its place in the table) and doing nothing else. Built a second time without
   QB_ATTRIB_ask_nth_int, as a library that lacks an operation. */
#include <stddef.h>

/* The project builds with hidden visibility; a kernel exports its operations. */
#define MARK(name, n) \
  __attribute__((visibility("default"))) int name(void) { return 900 + (n); }

MARK(QB_SESSION_ask_kernel_version, 0)
MARK(STAMOD, 1)
MARK(STOMOD, 2)
MARK(QB_SESSION_register_frustrum, 3)
MARK(QB_SESSION_ask_frustrum, 4)
MARK(QB_MEMORY_register_callbacks, 5)
MARK(QB_MEMORY_free, 6)
MARK(QB_MEMORY_alloc, 7)
MARK(QB_PART_receive, 8)
MARK(QB_PART_transmit, 9)
MARK(QB_BODY_ask_faces, 10)
MARK(QB_ENTITY_ask_identifier, 11)
MARK(QB_ATTDEF_find, 12)
MARK(QB_ATTDEF_create, 13)
MARK(QB_ATTRIB_create_empty, 14)
MARK(QB_ATTRIB_set_doubles, 15)
MARK(QB_ATTRIB_set_ints, 16)
MARK(QB_ATTRIB_set_string, 17)
MARK(QB_ATTRIB_ask_string, 18)
#ifndef ZRKSTUB_WITHOUT_NTH_INT
MARK(QB_ATTRIB_ask_nth_int, 19)
#endif
MARK(QB_PART_ask_all_attribs, 20)
MARK(QB_ENTITY_ask_attribs, 21)
MARK(QB_SESSION_ask_precision, 22)
