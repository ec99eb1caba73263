#ifndef KELP_CONV_CONV_ERRORS_H
#define KELP_CONV_CONV_ERRORS_H

/* The schema converter's error codes, 780000 to 784999. */

/* Each start registers the texts once and each stop removes them once; between a stop and the
   next start the codes still raise, with no text. */
void CONV__init_error_table();
void CONV__exit_error_table();

#endif
