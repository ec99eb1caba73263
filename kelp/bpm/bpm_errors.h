#ifndef KELP_BPM_BPM_ERRORS_H
#define KELP_BPM_BPM_ERRORS_H

/* The back-pointer module's error codes, 620000 to 624999. */

/* Each start registers the texts once and each stop removes them once; between a stop and the
   next start the codes still raise, with no text. */
void BPM__init_error_table();
void BPM__exit_error_table();

#endif
