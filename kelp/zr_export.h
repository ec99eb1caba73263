#ifndef KELP_ZR_EXPORT_H
#define KELP_ZR_EXPORT_H

/* Sources are compiled with hidden visibility; what a shared library exports is marked. */
#define ZR_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define ZR_EXTERN_C extern "C"
#define ZR_BEGIN_C extern "C" {
#define ZR_END_C }
#else
#define ZR_EXTERN_C
#define ZR_BEGIN_C
#define ZR_END_C
#endif

#endif
