// The storage manager of a test program that refuses on request: armed with n, the n-th
// allocation from now is refused the way the storage manager refuses one (its error handler
// receives 903, and the call returns null when the handler returns). Only calls from outside the
// storage manager are counted. Include this header in one source file of a program linked with
// zr_refusing_storage(<program>), which routes the program's calls to the functions below.
#ifndef TESTKIT_REFUSING_STORAGE_H
#define TESTKIT_REFUSING_STORAGE_H

#include <climits>
#include <cstddef>

#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"

namespace refusing_storage {

inline long countdown = 0;  // 0: nothing is refused
inline long calls = 0;      // allocations seen since the last arm()
inline bool refused = false;

inline void arm(long n) {
  countdown = n;
  calls = 0;
  refused = false;
}
inline void disarm() { countdown = 0; }

inline bool refuse(size_t size) {
  ++calls;
  if (countdown <= 0 || --countdown != 0) return false;
  refused = true;
  SM__report(SM_err_out_of_memory, nullptr, size > INT_MAX ? -1 : int(size));
  return true;
}

}  // namespace refusing_storage

extern "C" {
void* __real_SM_alloc(size_t size);
void* __real_SM_alloc_persistent(size_t size);
void* __real_SM_alloc_in_area(int area, size_t size);
void* __real_SM_calloc_in_area(int area, size_t count, size_t size);
void* __real_SM_realloc_persistent(void* p, size_t size);
void* __real_SM_realloc_in_area(int area, void* p, size_t size);
char* __real_SM_string_copy(const char* s);
char* __real_SM_string_copy_persistent(const char* s);
char* __real_SM_string_append(char* s, const char* t);

void* __wrap_SM_alloc(size_t size) {
  return refusing_storage::refuse(size) ? nullptr : __real_SM_alloc(size);
}
void* __wrap_SM_alloc_persistent(size_t size) {
  return refusing_storage::refuse(size) ? nullptr : __real_SM_alloc_persistent(size);
}
void* __wrap_SM_alloc_in_area(int area, size_t size) {
  return refusing_storage::refuse(size) ? nullptr : __real_SM_alloc_in_area(area, size);
}
void* __wrap_SM_calloc_in_area(int area, size_t count, size_t size) {
  return refusing_storage::refuse(count * size) ? nullptr
                                                : __real_SM_calloc_in_area(area, count, size);
}
void* __wrap_SM_realloc_persistent(void* p, size_t size) {
  return refusing_storage::refuse(size) ? nullptr : __real_SM_realloc_persistent(p, size);
}
void* __wrap_SM_realloc_in_area(int area, void* p, size_t size) {
  return refusing_storage::refuse(size) ? nullptr : __real_SM_realloc_in_area(area, p, size);
}
char* __wrap_SM_string_copy(const char* s) {
  return refusing_storage::refuse(0) ? nullptr : __real_SM_string_copy(s);
}
char* __wrap_SM_string_copy_persistent(const char* s) {
  return refusing_storage::refuse(0) ? nullptr : __real_SM_string_copy_persistent(s);
}
char* __wrap_SM_string_append(char* s, const char* t) {
  return refusing_storage::refuse(0) ? nullptr : __real_SM_string_append(s, t);
}
}

#endif
