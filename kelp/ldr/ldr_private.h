#ifndef KELP_LDR_LDR_PRIVATE_H
#define KELP_LDR_LDR_PRIVATE_H

#include <stddef.h>
#include <stdint.h>

#include "kelp/ldr/ldr.h"

ZR_BEGIN_C

/* A new record (count 1, no handle, not in the list) and linking it at the list's front. */
LDR_image_s* LDR__new_image(const char* name, int mode, LDR_library_type_t type);
void LDR__link_image(LDR_image_s* image);

/* Sets the failure reason (cut to LDR_REASON_MAX characters); "" clears it. */
void LDR__set_failure_reason(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* The file search of modes 0 and 1: the found path into found (LDR_PATH_MAX + 1 bytes) and
   true, or false. sub_directory may be NULL; extension is "" for none. */
bool LDR__search(const char* name, const char* path_list, const char* sub_directory,
                 const char* extension, char* found);

/* The header check of a file's bytes (read through the callback, never past size): the reason
   index, LDR__CHECK_NATIVE_LIBRARY for a native shared library. print may be NULL. */
#define LDR__CHECK_NOT_IMAGE 0
#define LDR__CHECK_OTHER_MACHINE 4
#define LDR__CHECK_ELF_ERROR 6
#define LDR__CHECK_NOT_SHARED 8
#define LDR__CHECK_WINDOWS_NATIVE 9
#define LDR__CHECK_MIXED 10
#define LDR__CHECK_MANAGED 11
#define LDR__CHECK_NATIVE_LIBRARY 12
typedef bool (*LDR__read_fn_t)(void* source, uint64_t offset, void* buffer, size_t count);
int LDR__check_header(LDR__read_fn_t read, void* source, uint64_t size, LDR_print_fn_t print);
/* The reason text of a header-check result, or NULL. */
const char* LDR__reason_text(int index);
/* The text of a failure to open an image, from the system's error number. */
const char* LDR__open_failure_text(int error);

/* The managed component's load, unload, check and invokes (kelp/ldr/managed). With no managed
   runtime on this platform the load gives 12 without the managed loader, 4 without the
   library, and otherwise 10 with "Cannot load mscoree.dll"; no handle ever exists, so the
   others answer as for an invalid one: false, "Invalid handle" (persistent), 7, nothing. */
LDR_success_t LDR__managed_load(const char* path, void** handle, char** error_text);
void LDR__managed_unload(void* handle);
bool LDR__managed_check(void* handle, const char* method);
char* LDR__managed_invoke(void* handle, const char* method, const char* text, int* result);
LDR_success_t LDR__managed_invoke_array(void* handle, const char* method, int count,
                                        const char* const* texts, int* result_count,
                                        char*** results);

/* ZRII_ROOT_DIR, or NULL when it is unset. The environment module raises for an unset one; to
   the Java and managed searches it only means there is no installation directory to search,
   which is no error worth a report, so that one code is suppressed around the lookup. */
const char* LDR__ask_root_dir_quietly(void);

ZR_END_C

#endif
