#ifndef KELP_OM_OM_ERRORS_H
#define KELP_OM_OM_ERRORS_H

/* The object manager's error codes, 580000 to 584999. The start also marks 580012 and 580077
   as running out of memory, so that recovery treats them as exhaustion; they stay marked after
   the stop, since a failure raised with them may still be on its way. */

/* Each start registers the texts once and each stop removes them once; between a stop and the
   next start the codes still raise, with no text. */
void OM__init_error_table();
void OM__exit_error_table();

#endif
