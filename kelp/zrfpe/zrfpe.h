#ifndef KELP_ZRFPE_ZRFPE_H
#define KELP_ZRFPE_ZRFPE_H

/* Floating-point traps. Off unless asked for: fpinit decides once per process (checking level 1
   or more, or the variable ZRII_CONTINUE_ON_FPE beginning with "0" or "1"), the ZRFPE_
   operations switch them later. With traps on, an invalid operation, a division by zero, an
   overflow or a denormal operand raises a Kez::Error::Signal with code 8 and one of the messages
   "Floating Point Invalid Operation", "Floating Point Division By Zero" or
   "Floating Point Exception". Masking everything also sets rounding to nearest; the x87
   precision is left as it is (64 bits), because on x86-64 doubles are computed in the SSE unit
   and only long double uses the x87 unit, which a lower precision would merely spoil. */

#include "kelp/zr_export.h"

ZR_BEGIN_C

ZR_EXPORT void fpinit(void);
/* Traps on again, only after ZRFPE_disable_fpe_errors or ZRFPE_force_disable_fpe_errors. */
ZR_EXPORT void ZRFPE_enable_fpe_errors(void);
ZR_EXPORT void ZRFPE_disable_fpe_errors(void);
ZR_EXPORT void ZRFPE_force_disable_fpe_errors(void);
/* Traps on (on != 0) or off; returns the previous setting, 0 or 1. */
ZR_EXPORT int ZRFPE_force_note_flag(int on);
/* Each of the *n values that is an infinity or a NaN becomes 0.0. */
ZR_EXPORT void double_nan_to_zero(double* values, const int* n);
/* Nothing to do on this system. */
ZR_EXPORT void fpe_message(void);
ZR_EXPORT void ZRFPE_message(char* text);

ZR_END_C

#endif
