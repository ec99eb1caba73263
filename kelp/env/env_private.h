#ifndef KELP_ENV_ENV_PRIVATE_H
#define KELP_ENV_ENV_PRIVATE_H

/* Inside the library only. */

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/env/env.h"

ZR_BEGIN_C

/* ENV_load_file with the locked flag of the definitions it makes (the master file's). */
int ENV__load_file(const char* path, bool locked);

/* Fuzzing only: forgets every definition, list and flag, as in a new process. */
void ENV__reset(void);

ZR_END_C

#endif
