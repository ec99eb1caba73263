#ifndef KELP_STR_STR_H
#define KELP_STR_STR_H

/* String helpers. The bounded formatter always reports the full length the output needs (the
   C99 rule) and always terminates what it writes. */

#include <stdarg.h>
#include <stddef.h>

#include "kelp/zr_export.h"

ZR_BEGIN_C

/* Formats into buffer, writing at most size bytes, terminated when size >= 1. Returns the
   length the complete output needs (without the terminator), or a negative value on a format
   error. A NULL buffer or a size of 0 formats into a scratch buffer of the call, so the result
   still gives the needed length. At checking level 1 or more a cut output is reported as an
   assertion failure (which raises an internal error unless an assertion handler takes it). */
ZR_EXPORT int STR_snprintf(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
ZR_EXPORT int STR_vsnprintf(char* buffer, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

/* Inside the library only: STR_vsnprintf without the truncation report, for callers that
   format once to learn the size they need. */
int STR__vsnprintf_quiet(char* buffer, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

ZR_END_C

#endif
