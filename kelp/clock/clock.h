#ifndef KELP_CLOCK_CLOCK_H
#define KELP_CLOCK_CLOCK_H

#include "kelp/zr_export.h"

ZR_BEGIN_C

/* A calendar date and time of day. A plain value: the object manager keeps it in date
   attributes, so its size and alignment are part of the class layout. */
typedef struct date_s {
  short year;           /* full year; 0 means no date */
  unsigned char month;  /* 0 = January .. 11 = December */
  unsigned char day;    /* 1..31 */
  unsigned char hour;   /* 0..23 */
  unsigned char minute; /* 0..59 */
  unsigned char second; /* 0..59 */
} date_s;

ZR_END_C

#endif
