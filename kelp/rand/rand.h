#ifndef KELP_RAND_RAND_H
#define KELP_RAND_RAND_H

/* The 48-bit linear congruential generator of the drand48 family: X = (a * X + c) mod 2^48.
   States and multipliers are three 16-bit parts, low part first. The module's own state is
   process-wide and unsynchronised; it starts at X = 0x1234ABCD330E, a = 0x5DEECE66D, c = 0xB. */

#include "kelp/zr_export.h"

ZR_BEGIN_C

/* One step of the module state; X / 2^48 in [0, 1). */
ZR_EXPORT double RAND_drand48(void);
/* One step; the top 31 bits of X, in [0, 2^31). */
ZR_EXPORT long RAND_lrand48(void);
/* One step; the top 32 bits of X as a signed 32-bit value, in [-2^31, 2^31). */
ZR_EXPORT long RAND_mrand48(void);

/* The same results stepped from the caller's state x, which receives the new state, with the
   module's a and c; the module's X is left alone. A null x gives 0 and steps nothing. */
ZR_EXPORT double RAND_erand48(unsigned short x[3]);
ZR_EXPORT long RAND_nrand48(unsigned short x[3]);
ZR_EXPORT long RAND_jrand48(unsigned short x[3]);

/* X = the low 32 bits of seed above the low part 0x330E; a and c go back to their start values. */
ZR_EXPORT void RAND_srand48(long seed);
/* X = x; a and c go back to their start values. Returns the previous X in a module buffer that
   stays valid until the next call. A null x changes nothing and gives NULL. */
ZR_EXPORT unsigned short* RAND_seed48(unsigned short x[3]);
/* X = p[0..2], a = p[3..5], c = p[6]. A null p changes nothing. */
ZR_EXPORT void RAND_lcong48(unsigned short p[7]);

ZR_END_C

#endif
