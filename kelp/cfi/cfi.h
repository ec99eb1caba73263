#ifndef KELP_CFI_CFI_H
#define KELP_CFI_CFI_H

/* The file interface. */

#include <stdint.h>

#include "kelp/zr_export.h"

/* Counted strings of the by-reference entry points: a 32-bit unsigned length, then the
   characters. A counted string handed in is not terminated; one handed back may be, so the
   room has a place for a terminator after the longest text. */
#define CFI_FSPEC_MAX_LENGTH 257

typedef struct CFI_fspec_s {
  uint32_t length;
  char text[CFI_FSPEC_MAX_LENGTH + 1];
} FSPEC;

#endif
