/* A library linked against libkelp only, calling the digest functions by their plain names as
   the thin interface build does. Written in C, so it also keeps md5.h usable from C. */

#include "kelp/md5/md5.h"

ZR_EXPORT void md5_client_digest(const unsigned char* data, unsigned int length,
                                 unsigned char digest[16]) {
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, data, length);
  MD5_Final(digest, &ctx);
}
