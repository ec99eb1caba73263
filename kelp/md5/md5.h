#ifndef KELP_MD5_MD5_H
#define KELP_MD5_MD5_H

/* MD5 digests (RFC 1321). Body identities turn a part's unique identifier into the 16 bytes of
   a GUID with these. Crypto libraries export the same three names with a larger context of
   their own. libkelp binds its own calls among these inside itself, and its exports carry the
   version KELP_1, so a crypto library loaded first captures neither libkelp's calls nor those of
   libraries linked against libkelp, provided it versions its names as crypto libraries do. */

#include <stdint.h>

#include "kelp/zr_export.h"

ZR_BEGIN_C

typedef struct MD5_CTX {
  uint32_t state[4];        /* A, B, C, D */
  uint32_t count[2];        /* bits hashed so far, modulo 2^64, low word first */
  unsigned char buffer[64]; /* input not yet transformed */
} MD5_CTX;

/* A null context or digest is ignored, as is a null input. */
ZR_EXPORT void MD5_Init(MD5_CTX* context);
ZR_EXPORT void MD5_Update(MD5_CTX* context, const unsigned char* input, unsigned int length);
/* Writes the digest and clears the whole context to zero. */
ZR_EXPORT void MD5_Final(unsigned char digest[16], MD5_CTX* context);

ZR_END_C

#endif
