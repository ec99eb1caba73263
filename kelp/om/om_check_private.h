#ifndef KELP_OM_OM_CHECK_PRIVATE_H
#define KELP_OM_OM_CHECK_PRIVATE_H

/* Inside the library only: the class checkers that the consistency checks run. */

#include "kelp/om/om_set.h"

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

ZR_END_C

#endif
