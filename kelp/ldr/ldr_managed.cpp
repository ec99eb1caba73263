// Managed libraries have no runtime on this platform: every load answers that the runtime
// cannot be loaded, and no managed image ever holds a handle.
#include "kelp/ldr/ldr_private.h"
#include "kelp/sm/sm.h"

extern "C" {

LDR_success_t LDR__managed_load(const char*, void** handle, char** error_text) {
  if (handle != nullptr) *handle = nullptr;
  if (error_text != nullptr) *error_text = SM_string_copy("Cannot load mscoree.dll");
  return LDR_managed_runtime_not_loadable;
}

void LDR__managed_unload(void*) {}

bool LDR__managed_check(void*, const char*) { return false; }

char* LDR__managed_invoke(void*, const char*, const char*, int* result) {
  if (result != nullptr) *result = 0;
  return SM_string_copy("Invalid handle");
}

LDR_success_t LDR__managed_invoke_array(void*, const char*, int, const char* const*,
                                        int* result_count, char*** results) {
  if (result_count != nullptr) *result_count = 0;
  if (results != nullptr) *results = nullptr;
  return LDR_invalid_handle;
}

}  // extern "C"
