#ifndef KELP_TAG_TAG_ERRORS_H
#define KELP_TAG_TAG_ERRORS_H

/* The tag module's error codes, 590000 to 594999. */

/* Each start registers the texts once and each stop removes them once; between a stop and the
   next start the codes still raise, with no text. */
void TAG__init_error_table();
void TAG__exit_error_table();

#endif
