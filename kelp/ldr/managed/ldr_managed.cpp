// Managed libraries. No managed runtime can be hosted on this platform, so a load goes as far
// as finding the managed loader and the library, and then reports that the runtime cannot be
// loaded. No managed handle is ever made: the check and the invokes answer as for an invalid
// handle whatever they are given, and never look behind it.
#include "kelp/ldr/managed/ldr_managed.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>

#include "kelp/env/env.h"
#include "kelp/error/error.h"
#include "kelp/ldr/ldr.h"
#include "kelp/ldr/ldr_private.h"
#include "kelp/sm/sm.h"

namespace {

const char kManagedLoader[] = "ManagedLoader.dll";

bool log_open() { return ERROR_ask_system_log_stream() != nullptr; }

std::string root_dir() {
  const char* root = LDR__ask_root_dir_quietly();
  return root != nullptr ? root : "";
}

// A relative path is taken from the current directory, and "." and ".." are resolved by name,
// as a full path is.
bool make_full(std::string& path) {
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return false;
    std::string full = cwd;
    if (full.back() != '/') full += '/';
    path = full + path;
  }
  path = std::filesystem::path(path).lexically_normal().string();
  return true;
}

bool is_regular_file(std::string path, std::string& found) {
  if (!make_full(path) || path.size() > LDR_MANAGED_PATH_MAX) return false;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  found = path;
  return true;
}

bool search(const char* name, std::string& found) {
  if (name == nullptr || name[0] == '\0') return false;
  if (std::strchr(name, '/') != nullptr) return is_regular_file(name, found);
  char* list = LDR__managed_search_path();
  if (list == nullptr) return false;
  const std::string path = list;
  SM_free(list);
  size_t from = 0;
  for (;;) {
    const size_t end = path.find(';', from);
    std::string dir = path.substr(from, end == std::string::npos ? std::string::npos : end - from);
    if (!dir.empty()) {
      if (dir.back() != '/') dir += '/';
      if (is_regular_file(dir + name, found)) return true;
    }
    if (end == std::string::npos) return false;
    from = end + 1;
  }
}

}  // namespace

extern "C" {

char* LDR__managed_search_path(void) {
  const char* own = ENV_translate_variable("ZRII_MANAGED_DLL_PATH");
  // An empty root would make "/managed" at the top of the file system, which nobody asked for.
  const std::string root = root_dir();
  if (own == nullptr && root.empty()) return nullptr;
  std::string path = own != nullptr ? own : "";
  if (!root.empty()) {
    if (own != nullptr) path += ';';
    path += root + "/managed";
  }
  return SM_string_copy(path.c_str());
}

char* LDR_find_managed_dll(const char* name) {
  std::string found;
  return search(name, found) ? SM_string_copy(found.c_str()) : nullptr;
}

LDR_success_t LDR__managed_load(const char* path, void** handle, char** error_text) {
  if (handle != nullptr) *handle = nullptr;
  if (error_text != nullptr) *error_text = nullptr;
  std::string loader;
  if (!search(kManagedLoader, loader)) {
    if (log_open()) ERROR_lprintf("%s not found\n", kManagedLoader);
    return LDR_configuration_problem;
  }
  if (log_open()) ERROR_lprintf("Using %s to load managed DLL\n", loader.c_str());
  std::string library;
  if (!search(path, library)) {
    if (log_open()) ERROR_lprintf("%s not found\n", path != nullptr ? path : "");
    return LDR_library_not_found;
  }
  if (log_open()) ERROR_lprintf("Trying to load %s\n", library.c_str());
  // The runtime would be hosted from here on; there is none to load, so nothing else is
  // touched (the floating-point settings included).
  if (error_text != nullptr) *error_text = SM_string_copy("Cannot load mscoree.dll");
  return LDR_managed_runtime_not_loadable;
}

void LDR__managed_unload(void*) {}

bool LDR__managed_check(void*, const char*) { return false; }

char* LDR__managed_invoke(void*, const char*, const char*, int* result) {
  if (result != nullptr) *result = 0;
  return SM_string_copy_persistent("Invalid handle");
}

LDR_success_t LDR__managed_invoke_array(void*, const char*, int, const char* const*,
                                        int* result_count, char*** results) {
  if (result_count != nullptr) *result_count = 0;
  if (results != nullptr) *results = nullptr;
  return LDR_invalid_handle;
}

}  // extern "C"
