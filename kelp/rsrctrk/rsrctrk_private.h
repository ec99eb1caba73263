#ifndef KELP_RSRCTRK_RSRCTRK_PRIVATE_H
#define KELP_RSRCTRK_RSRCTRK_PRIVATE_H

/* Inside the library only: the pool record, for the tests. */

#include "kelp/rsrctrk/rsrctrk.h"

#define RSRCTRK__INITIAL_BUCKETS 2048
#define RSRCTRK__AREA_SIZE 32768

ZR_BEGIN_C

typedef struct RSRCTRK__record_s RSRCTRK__record_s;

struct RSRCTRK_pool_struct_s {
  char name[RSRCTRK_NAME_MAX + 1];
  int area;
  int depth;
  int live;
  int bucket_count;
  RSRCTRK__record_s** buckets;
  bool undoable;
  bool deleted;
};

/* Tests only: the recorded return addresses of a live resource (depth entries), or null. */
void** RSRCTRK__recorded_stack(RSRCTRK_pool_struct_s* pool, const void* address);

ZR_END_C

#endif
