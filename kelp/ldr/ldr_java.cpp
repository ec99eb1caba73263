// Java programs cannot run in this build: no virtual machine is started, so every load answers
// that this executable cannot run them, and no Java image ever holds a handle.
#include "kelp/error/error.h"
#include "kelp/ldr/ldr.h"
#include "kelp/sm/sm.h"

extern "C" {

LDR_success_t LDR_load_java_class(const char*, const char*, void** handle, char** error_text) {
  if (handle != nullptr) *handle = nullptr;
  LDR_init_error_table();
  const int code = LDR_ERROR_BASE + LDR_java_not_enabled;
  if (error_text != nullptr) *error_text = SM_string_copy(ERROR_decode(code));
  return LDR_java_not_enabled;
}

char* LDR_run_java_method(const char*, void*, const char*, int, const char*, int* result) {
  if (result != nullptr) *result = 0;
  LDR_init_error_table();
  return SM_string_copy(ERROR_decode(LDR_ERROR_BASE + LDR_java_not_enabled));
}

int LDR_check_java_method(void*, const char*, char** error_text) {
  if (error_text != nullptr) *error_text = nullptr;
  return 0;
}

void LDR_unload_java_program(void*) {}

}  // extern "C"
