#ifndef ZRIOP_ZRIOP_CONTEXT_H
#define ZRIOP_ZRIOP_CONTEXT_H

/* The records of a product-structure context, the same for both builds of the interface
   (zriop/zriop.h, zriop/thin/zriop_thin.h). */

typedef struct ZRIOP_context_spec_s {
  int version;
  const char* top_filename;
} ZRIOP_context_spec_s;

typedef struct ZRIOP_context_s {
  int version;
  char* top_filename;
} ZRIOP_context_s;

#endif
