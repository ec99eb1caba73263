#ifndef ZRIOP_ZRIOP_CONTEXT_H
#define ZRIOP_ZRIOP_CONTEXT_H

/* The records of a product-structure context, the same for both builds of the interface
   (zriop/zriop.h, zriop/thin/zriop_thin.h). */

typedef struct ZRIOP_context_spec_s {
  int version;
  const char* top_filename;
} ZRIOP_context_spec_s;

struct ZRIOP__context_parts;

typedef struct ZRIOP_context_s {
  int version;
  char* top_filename;
  /* The library's own: the parts whose bodies the context's links led to. */
  struct ZRIOP__context_parts* parts;
} ZRIOP_context_s;

#endif
