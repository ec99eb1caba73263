/* A stand-in for a crypto library that exports MD5_Init, MD5_Update and MD5_Final under the same
   plain names with a larger context of its own. Every call is counted and writes the whole of its
   context, so a libkelp caller bound here by mistake is seen twice: by the count, and by the
   sanitizer when the caller's smaller context is overrun. */

#include <stddef.h>
#include <string.h>

#define RIVAL_EXPORT __attribute__((visibility("default")))

typedef struct rival_md5_ctx {
  unsigned long long words[32];
} rival_md5_ctx;

static int calls;

RIVAL_EXPORT int md5_rival_calls(void) { return calls; }

RIVAL_EXPORT int MD5_Init(rival_md5_ctx* c) {
  ++calls;
  memset(c, 0xa5, sizeof *c);
  return 1;
}

RIVAL_EXPORT int MD5_Update(rival_md5_ctx* c, const void* data, size_t length) {
  (void)data;
  ++calls;
  c->words[31] += length;
  return 1;
}

RIVAL_EXPORT int MD5_Final(unsigned char* md, rival_md5_ctx* c) {
  ++calls;
  memset(md, 0xee, 16);
  memset(c, 0, sizeof *c);
  return 1;
}
