/* Compiled as C so that rand.h stays usable from C. */
#include "kelp/rand/rand.h"

long rand_c_first_lrand48(long seed) {
  RAND_srand48(seed);
  return RAND_lrand48();
}
