#ifndef KELP_OM_OM_CHECK_PRIVATE_H
#define KELP_OM_OM_CHECK_PRIVATE_H

/* Inside the library only: the class checkers that the consistency checks run. */

#include "kelp/om/sets/om_set.h"

ZR_BEGIN_C

typedef struct OM__class_checker_s {
  OM_class_checker_fn_t fn;
  void* data;
  struct OM__class_checker_s* next;
} OM__class_checker_s;

/* The class's checkers in the order they were added; NULL when it has none. */
const OM__class_checker_s* OM__ask_class_checkers(int class_id);
/* Frees every checker and the table; part of the object manager's shutdown. */
void OM__free_class_checkers(void);

/* The world checker's lists of objects are chains of blocks of this many bytes, each holding
   the next block, a count and as many object pointers as fit after them. */
#define OM__CHECK_LIST_BLOCK_BYTES 32768
/* How many objects one list block holds. */
int OM__check_list_block_capacity(void);
/* Checks one object through the control: its attribute values, then the checkers of its
   classes from the outermost down. Returns the object's status. */
OM_check_status_t OM__check_object(OM_object_s* object, OM_check_control_s* control);
/* A control that prints to the system log's stream (the standard error stream while no log is
   open) with status 0. */
OM_check_control_s OM__log_check_control(void);
/* Frees the area of the checker's lists; part of the object manager's shutdown. */
void OM__free_check_area(void);
/* For tests: how a check message finds the address it names the routine of, in place of the
   stack walk (NULL restores it). Returns the lookup it replaces. */
typedef void* (*OM__check_caller_fn_t)(void);
OM__check_caller_fn_t OM__set_check_caller_lookup(OM__check_caller_fn_t lookup);

ZR_END_C

#endif
