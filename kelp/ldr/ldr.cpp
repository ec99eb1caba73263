/*
 * Finds, loads, calls and unloads dynamic libraries, using dlopen for native ones and handing Java
 * and managed ones to their own components. A load looks for a record with the same name and mode,
 * then searches for a file, detects its type, and links a new record only once there is a handle.
 * Records form one doubly linked list in persistent storage, and the functions that call into or
 * unload a record first check that it is in that list. Failures are reported as an outcome code
 * with a text in the shared reason buffer, and some entry points turn them into raised errors. The
 * list, the reason buffer and the registered hooks are state shared by all calls.
 */
#include "kelp/ldr/ldr.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "kelp/cfi/cfi.h"
#include "kelp/env/env.h"
#include "kelp/error/error.h"
#include "kelp/ldr/ldr_private.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"

namespace {

// Texts exactly as users know them.
const ERROR_code_message_s kMessages[] = {
    {3600001, "Invalid attempt to load library"},
    {3600002, "Symbol not found in library"},
    {3600003, "Out of memory loading dynamic library"},
    {3600004, "Library not found"},
    {3600005, "Exception while loading library"},
    {3600006, "Invalid library type"},
    {3600007, "Invalid library handle"},
    {3600008, "Exception while invoking method in managed code"},
    {3600009, "Operation not supported on this platform"},
    {3600010,
     "Could not load the .NET Framework.\n"
     "Please ensure that this is correctly installed.\n"
     "See the current Ht Release Notes and\n"
     "contact your support representative for assistance."},
    {3600011,
     "Insufficient permission to load library.\n"
     "If your installation is on a network drive\n"
     "you may need to adjust .NET security settings.\n"
     "See the current Ht Release Notes for more information.\n"},
    {3600012, "Configuration problem, expected files are missing"},
    {3600013, "Can't initialize the Java Virtual Machine (JVM)"},
    {3600014, "Can't find the specified Java class"},
    {3600015,
     "The specified class has no Execute method, or the Execute method does not have the "
     "correct signature"},
    {3600016, "Can't run the Java garbage collector"},
    {3600017,
     "The environment variable ZRII_JVM_LIBRARY_DIR is not set.  Cannot execute Java program "
     "until this variable is set."},
    {3600018,
     "Could not locate the Java Virtual Machine (JVM) library.\n"
     "To correct this, first check whether the Java Runtime Environment is correctly "
     "installed.\n"
     "Then, set ZRII_JVM_LIBRARY_DIR to the directory where the Java Virtual Machine (JVM) "
     "library is located.  This can be done\n"
     "by changing the value using the Override Java Parameters command or by changing the value "
     "in the\n"
     "zrii_env file.  If you change the value in the zrii_env file, a restart is required in "
     "order for the\n"
     "change to take affect.  For more information, see the Ht Open for Java Programmer's "
     "Guide.\n"},
    {3600019,
     "Unsupported java version.\n"
     "The version of Java Runtime Environment (JRE) being used does not meet the minimum system "
     "requirements for this software.\n"
     "To correct this, set ZRII_JVM_LIBRARY_DIR to point to a version of the JRE that meets the "
     "minimum system requirements.\n"
     "To see which versions of the JRE meet the system requirements, look at the release notes "
     "for this software."},
    {3600020, "To set the classpath, use ZRII_CLASSPATH instead of using ZRII_JVM_OPTIONS."},
    {3600021,
     "A Java Virtual Machine (JVM) option is malformed.  Please check the syntax of the "
     "ZRII_JVM_OPTIONS."},
    {3600022,
     "A Java Virtual Machine (JVM) option has a mismatched quote.  Please check the syntax of "
     "the ZRII_JVM_OPTIONS."},
    {3600023,
     "Cannot install signal handlers after starting JVM.\n"
     "The most likely cause of this is that you did not add libjsig to LD_PRELOAD\n"
     "Check whether libjsig has been added to the LD_PRELOAD environment variable"},
    {3600024, "A java exception was encountered."},
    {3600025,
     "This executable cannot run java programs.\n"
     "Use the version of this executable in which java is enabled.\n"
     "For example, use zrgraf_java.aix instead of zrgraf.aix.\n"
     "For more information, see the Ht Open for Java Programmer's Guide.\n"},
    {3600028, "Cannot recognise the contents of the Java file."},
    {0, nullptr}};

// Codes of other modules that the loader raises.
constexpr int kNonNativeCode = 1020001;
constexpr int kBadVersionCode = 1020189;
constexpr int kSymbolCode = 1020190;
constexpr int kExternalErrorCode = 67;
constexpr int kBadProctype = 1105017;

// The flags these entry points have always passed; their 8 means nothing to the loader.
constexpr int kLoadImageFlags = 15;
constexpr int kLoadUserImageFlags = 10;

// Path lists nest at most this deep; a search at this level finds nothing.
constexpr int kMaxListLevel = 9;

// Head of the list, newest load first, because LDR__link_image adds at the front. Start a walk
// with first_image(), not with this pointer, which may refer to lapsed storage.
LDR_image_s* images = nullptr;  // in the persistent area, under images_hold
SM__Hold images_hold;
// Text of the latest recorded failure, with one extra byte for the terminator. An empty string
// means there is none; ldr_load clears it on entry and ldr_perror after printing.
char reason[LDR_REASON_MAX + 1];
// Consulted by ldr_load alone; LDR_load_imageEx and its wrappers load whatever this says.
bool loading_enabled = true;
// These four hooks are optional and stay null until registered, so each use tests for null first.
LDR_name_fn_t managed_name_fn = nullptr;
LDR_name_fn_t java_name_fn = nullptr;
LDR_ask_env_fn_t ask_env_fn = nullptr;
LDR_set_env_fn_t set_env_fn = nullptr;

// Guards work whose only product is log output, such as reading a module's signature.
bool log_open() { return ERROR_ask_system_log_stream() != nullptr; }

// Executables count as native for type tests and symbol look-up, but type_loader opens only
// LDR_type_native, so an executable passes its native_only test and still ends as an invalid
// library.
bool is_native_type(int type) { return type == LDR_type_executable || type == LDR_type_native; }
bool is_java_type(int type) { return type == LDR_type_java_archive || type == LDR_type_java_class; }
bool is_managed_type(int type) {
  return type == LDR_type_managed || type == LDR_type_managed_mixed;
}

// The records went with the storage manager's run they were taken in: the libraries stay
// mapped, and a later load of the same name maps them again under a new record.
LDR_image_s* first_image() {
  // The old head points into storage that is gone, so it is dropped without visiting or freeing
  // the records. The list walks in this code begin here so that none of them follows such a
  // pointer.
  if (images_hold.lapsed()) {
    images = nullptr;
    images_hold.drop();
  }
  return images;
}

// Callers hand records back; one that is not in the list is never touched.
bool is_loaded(const LDR_image_s* image) {
  // Only addresses are compared. The candidate is not read, so null gives false and a stale
  // pointer is not followed.
  for (const LDR_image_s* i = first_image(); i != nullptr; i = i->next)
    if (i == image) return true;
  return false;
}

// Releases the record only. The name goes with it because both share one block; the library handle
// is not closed here.
void free_image(LDR_image_s* image) { SM_free(image); }

// The image must be in the current list, which callers establish with is_loaded. Taking B out of
// A, B, C joins A and C; taking out A makes B the head.
void unlink_image(LDR_image_s* image) {
  if (image->prev != nullptr) image->prev->next = image->next;
  if (image->next != nullptr) image->next->prev = image->prev;
  if (images == image) images = image->next;
  image->next = image->prev = nullptr;
}

// ---- Search ----

bool exists(const std::string& path) {
  int status = 0;
  return CFI_is_access_permitted(path.c_str(), 0, &status);
}

// A relative candidate is taken from the current directory: dlopen must get a '/'.
bool make_absolute(std::string& path) {
  // Without a slash, dlopen would look in the system's library directories instead of opening the
  // file that exists() is asked about. With current directory /work, lib/a.so becomes
  // /work/lib/a.so; when the current directory is the root, its slash is already there and no
  // second one is added.
  if (!path.empty() && path[0] == '/') return true;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return false;
  std::string absolute = cwd;
  if (absolute.empty() || absolute.back() != '/') absolute += '/';
  path = absolute + path;
  return true;
}

// The found buffer must hold LDR_PATH_MAX + 1 bytes: a path of exactly LDR_PATH_MAX characters is
// accepted and its terminator takes the last byte. It is written only on success, so a failed
// candidate leaves it as it was. The length is tested after the path is made absolute, since that
// may lengthen it.
bool try_candidate(std::string candidate, char* found) {
  if (!make_absolute(candidate) || candidate.size() > LDR_PATH_MAX) return false;
  if (!exists(candidate)) return false;
  std::memcpy(found, candidate.c_str(), candidate.size() + 1);
  return true;
}

// Says whether a bare name should also be tried as a lib*.so file. "foo" qualifies; "sub/foo",
// "libfoo" and "foo.so" do not. The length test keeps name + n - 3 from pointing before the start
// of a short name.
bool wants_lib_form(const char* name) {
  const size_t n = std::strlen(name);
  if (std::strchr(name, '/') != nullptr) return false;
  if (std::strncmp(name, "lib", 3) == 0) return false;
  return !(n >= 3 && std::strcmp(name + n - 3, ".so") == 0);
}

// dir ends in '/' (or is empty for an absolute name).
bool try_in(const std::string& dir, const char* name, const char* extension, char* found) {
  // For /opt/, foo and .so this tries /opt/foo.so and then /opt/libfoo.so. The second form carries
  // .so whatever the extension, so a search with an empty extension can still find libfoo.so.
  if (try_candidate(dir + name + extension, found)) return true;
  return wants_lib_form(name) && try_candidate(dir + "lib" + name + ".so", found);
}

// An empty string would become the root directory, so callers rule out empty values first.
std::string with_separator(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

// Expands the text and tries it as one directory, or, if it contains ';', as a list whose segments
// go through the same steps. Because expansion is repeated at each level, a segment may be a
// variable that holds another list. Levels 0 to 8 are searched and level 9 gives up, which ends a
// variable that refers to itself. The first match wins.
bool search_list(const char* text, int level, const char* name, const char* extension,
                 char* found) {
  if (level >= kMaxListLevel) return false;
  int status = 0;
  char* expanded = ENV_expand_name(text, &status);
  if (expanded == nullptr) return false;
  // Copied so that the expanded buffer can be freed once, ahead of all the returns that follow.
  const std::string value = expanded;
  SM_free(expanded);
  if (status != 0 || value.empty()) return false;
  // In "/a;;/b" the empty middle segment is skipped, and a trailing ';' merely yields one more
  // empty segment. Segments of LDR_PATH_MAX characters or more are skipped too. The loop ends at
  // the last segment, so a value with a ';' is not itself tried as a directory.
  if (value.find(';') != std::string::npos) {
    size_t from = 0;
    for (;;) {
      const size_t end = value.find(';', from);
      const std::string segment =
          value.substr(from, end == std::string::npos ? std::string::npos : end - from);
      if (!segment.empty() && segment.size() < LDR_PATH_MAX &&
          search_list(segment.c_str(), level + 1, name, extension, found))
        return true;
      if (end == std::string::npos) return false;
      from = end + 1;
    }
  }
  return try_in(with_separator(value), name, extension, found);
}

bool executable_directory(std::string& dir) {
  char path[PATH_MAX];
  // readlink does not terminate what it writes, so one byte is held back for the terminator added
  // below.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return false;
  // Cutting just after the last slash keeps it, as try_in needs: /opt/bin/app gives /opt/bin/.
  slash[1] = '\0';
  dir = path;
  return true;
}

// ---- Loading ----

void native_load(LDR_image_s* image, const char* path, LDR_success_t* outcome) {
  // dlopen runs the library's static initialisers, and an error raised by one of them can come out
  // through it. Here that becomes an outcome and a reason instead of leaving the function.
  try {
    errno = 0;
    // Reading dlerror clears any older message, so the text fetched after a failure belongs to
    // this dlopen.
    dlerror();
    // RTLD_NOW makes an unresolved symbol fail here, where it can be reported, and not at some
    // later call. RTLD_LOCAL keeps the library's symbols from being used to resolve those of
    // libraries loaded later.
    image->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (image->handle == nullptr) {
      const char* why = dlerror();
      LDR__set_failure_reason("%s", why != nullptr ? why : "dlopen failed without a reason");
    }
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    image->handle = nullptr;
    *outcome = LDR_exception_loading;
    LDR__set_failure_reason("%s", ex.askSyslogMessage());
    ex.doDefaultEndAction(ERROR_recover_default);
  }
  if (image->handle == nullptr) {
    // An outcome set by the handler above is more precise and is kept; a plain dlopen failure
    // becomes LDR_invalid_library.
    if (*outcome == LDR_success) *outcome = LDR_invalid_library;
    return;
  }
  if (log_open()) {
    ERROR_lprintf("Successfully loaded dynamic module %s\n", path);
    struct link_map* map = nullptr;
    // A dlopen handle is opaque and need not be an address within the module. l_ld points to the
    // module's dynamic section, which is inside its mapping, so it is preferred and the handle is
    // only the fallback.
    const void* inside = image->handle;
    if (dlinfo(image->handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) inside = map->l_ld;
    uint64_t base = 0;
    unsigned long size = 0;
    unsigned long words[5];
    char debug_name[ERROR_DEBUG_NAME_SIZE];
    ERROR_GetPdbSignature(inside, &base, &size, words, debug_name);
    char signature[65];
    std::snprintf(signature, sizeof signature, "%" PRIx64, base);
    ERROR_lprintf("Module signature = %s %lx %lx-%lx-%lx-%lx-%lx%s%s\n", signature, size, words[0],
                  words[1], words[2], words[3], words[4], debug_name[0] != '\0' ? "=" : "",
                  debug_name);
  }
  ERROR_note_module_loaded(image->handle);
}

// The Java and managed components answer with an outcome and maybe a text; either is a failure.
void foreign_result(LDR_image_s* image, LDR_success_t* outcome, LDR_success_t result,
                    char* error_text) {
  // A text counts as failure even beside LDR_success. The outcome then stays LDR_success for the
  // moment, but the cleared handle makes type_loader change it to LDR_invalid_library.
  if (result != LDR_success || error_text != nullptr) {
    image->handle = nullptr;
    LDR__set_failure_reason("%s", error_text != nullptr ? error_text : "No error message");
    *outcome = result;
  }
  // Freed only now because the reason text is copied from it above; both components' texts are
  // released at this one place.
  SM_free(error_text);
}

// Creates the record, lets the loader for the file's type fill in the handle, and links the record
// at the end. The path is what gets opened, while name is what later look-ups compare. *outcome
// must be LDR_success on entry, because native_load and the final check fill in a general failure
// only then. A null return comes with an outcome other than LDR_success.
LDR_image_s* type_loader(const char* name, int mode, bool native_only, const char* path,
                         LDR_success_t* outcome) {
  LDR_image_s* image = LDR__new_image(name, mode, LDR_type_unknown);
  RTENV_ENV_e env = 0;
  try {
    if (ask_env_fn != nullptr) {
      env = ask_env_fn();
      if (env != 1 && set_env_fn != nullptr) set_env_fn(2);
    }
    image->library_type = LDR_ask_library_type(path);
    const int type = image->library_type;
    char* error_text = nullptr;
    // Set by ldr_load, which returns a plain function address and so has no use for Java or
    // managed code.
    if (native_only && !is_native_type(type)) {
      *outcome = LDR_invalid_library;
      LDR__set_failure_reason("Non-native library type %d for %s", type, path);
    } else if (type == LDR_type_native) {
      native_load(image, path, outcome);
    } else if (is_managed_type(type) || type == LDR_type_native_windows) {
      const LDR_success_t result = LDR__managed_load(path, &image->handle, &error_text);
      foreign_result(image, outcome, result, error_text);
    } else if (is_java_type(type)) {
      const LDR_success_t result = LDR_load_java_class(path, nullptr, &image->handle, &error_text);
      foreign_result(image, outcome, result, error_text);
    } else {
      *outcome = LDR_invalid_library;
      LDR__set_failure_reason("Invalid library type");
    }
    // Puts back the value read before the load. Both hooks are needed, since without ask_env_fn no
    // value was saved.
    if (ask_env_fn != nullptr && set_env_fn != nullptr) set_env_fn(env);
  } catch (...) {
    // The record is not in the list yet, so freeing it is enough and no unlinking is needed.
    free_image(image);
    throw;
  }
  if (image->handle == nullptr) {
    free_image(image);
    if (*outcome == LDR_success) *outcome = LDR_invalid_library;
    return nullptr;
  }
  // Linking comes last, so look-ups never meet a record from here that lacks a handle.
  LDR__link_image(image);
  return image;
}

// Turns the mode into a search. Module names get the default extension, library names get none,
// and a path is tried as it stands against the current directory.
bool search_by_mode(const char* name, int mode, const char* list, int flags, char* found) {
  const char* ext = LDR_get_default_ext();
  if (mode == LDR_MODE_MODULE) {
    const char* slash = std::strrchr(name, '/');
    // With the flag, tools/foo is searched as foo, and tools only serves as the directory below
    // the base that is tried last. The executable's directory and the path list are therefore
    // searched for foo, not tools/foo. An absolute name is left whole, because LDR__search handles
    // it directly.
    if ((flags & LDR_FLAG_SUBDIRECTORY) != 0 && slash != nullptr && name[0] != '/') {
      const std::string sub(name, static_cast<size_t>(slash - name));
      return LDR__search(slash + 1, list, sub.c_str(), ext, found);
    }
    if ((flags & LDR_FLAG_SUBDIRECTORY) != 0) return LDR__search(name, list, "zrii", ext, found);
    return LDR__search(name, list, nullptr, ext, found);
  }
  if (mode == LDR_MODE_LIBRARY) return LDR__search(name, list, nullptr, "", found);
  // A longer path is not cut: the shorter one would name some other file.
  if (std::strlen(name) > LDR_PATH_MAX) return false;
  return try_candidate(name, found);
}

// The table is registered first so that the raised code can be decoded. The cases need no break
// because ERROR_raise does not come back, and the default case relies on each remaining outcome
// value being the offset of its code from LDR_ERROR_BASE.
[[noreturn]] void raise_load_failure(const char* name, LDR_success_t outcome) {
  LDR_init_error_table();
  switch (outcome) {
    case LDR_invalid_library:
      ERROR_raise(ERROR_line, LDR_ERROR_BASE + 1, "Invalid library - %s: %s", name, reason);
    case LDR_library_not_found:
      ERROR_raise(ERROR_line, LDR_ERROR_BASE + 4, "No such file - %s", name);
    case LDR_exception_loading:
      ERROR_raise(ERROR_line, LDR_ERROR_BASE + 5, "Exception caught trying to load %s: %s", name,
                  reason);
    default:
      ERROR_raise(ERROR_line, LDR_ERROR_BASE + outcome, "Dynamic loading of %s library failed: %s",
                  name, reason);
  }
}

// What ldr_load returns while loading is disabled: callers still get something they can call, and
// it answers 0.
int do_nothing() { return 0; }

void* native_symbol(LDR_image_s* image, const char* name) {
  dlerror();
  void* address = dlsym(image->handle, name);
  if (address == nullptr) return nullptr;
  // dlsym also answers from the library's dependencies; only its own exports count.
  struct link_map* own = nullptr;
  struct link_map* holder = nullptr;
  Dl_info info;
  // Compares the object that contains the address with the one behind the handle. Looking up
  // malloc in a library that merely uses it finds the C library's function; the two link maps
  // differ, so the symbol counts as missing. If either query fails, the owner is unknown and the
  // answer is null as well.
  if (dlinfo(image->handle, RTLD_DI_LINKMAP, &own) != 0 ||
      dladdr1(address, &info, reinterpret_cast<void**>(&holder), RTLD_DL_LINKMAP) == 0 ||
      holder != own)
    return nullptr;
  return address;
}

}  // namespace

extern "C" {

// ---- Records ----

LDR_image_s* LDR__new_image(const char* name, int mode, LDR_library_type_t type) {
  // One block holds the record, the name and its terminator, so a single free releases them all.
  // The count starts at 1 for the caller who asked for the load, and the null handle means not
  // loaded yet.
  const size_t n = std::strlen(name);
  auto* image = static_cast<LDR_image_s*>(SM_alloc_persistent(sizeof(LDR_image_s) + n + 1));
  image->next = image->prev = nullptr;
  image->handle = nullptr;
  image->reference_count = 1;
  image->search_mode = mode;
  image->library_type = type;
  std::memcpy(image->name, name, n + 1);
  return image;
}

void LDR__link_image(LDR_image_s* image) {
  image->prev = nullptr;
  // first_image() must run before images is read below: it may discard a lapsed list, whose old
  // head must not be written to.
  image->next = first_image();
  if (images != nullptr) images->prev = image;
  images = image;
  // Taken with each new record, so that first_image can tell when the storage holding the list has
  // lapsed.
  images_hold.take();
}

// Replaces the previous text and cuts a longer one at LDR_REASON_MAX characters. No argument may
// point into reason itself, since vsnprintf must not read from the buffer it is writing.
void LDR__set_failure_reason(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(reason, sizeof reason, format, args);
  va_end(args);
}

bool LDR__search(const char* name, const char* path_list, const char* sub_directory,
                 const char* extension, char* found) {
  // An absolute name is tried in one place only, without the lib form: /opt/foo with .so means
  // /opt/foo.so and nothing else.
  if (name[0] == '/') return try_candidate(std::string(name) + extension, found);
  std::string dir;
  // The executable's own directory comes before the path list, so a library beside the program
  // wins over one of the same name elsewhere. The directory below the base is the last resort.
  if (executable_directory(dir) && try_in(dir, name, extension, found)) return true;
  if (path_list != nullptr && search_list(path_list, 0, name, extension, found)) return true;
  if (sub_directory == nullptr) return false;
  const char* base = ENV_translate_variable("ZRII_BASE_DIR");
  // An empty base would search below the current directory, which nobody asked for.
  if (base == nullptr || base[0] == '\0') return false;
  // With base /zr, sub-directory zrii, name foo and extension .so this tries /zr/zrii/foo.so, then
  // /zr/zrii/libfoo.so.
  return try_in(with_separator(base) + sub_directory + "/", name, extension, found);
}

// ---- Loading ----

LDR_image_s* LDR_load_imageEx(const char* name, int mode, const char* path_list, int flags,
                              LDR_success_t* outcome) {
  LDR_success_t local = LDR_success;
  // Binding to the caller's variable or to the local one spares later steps a null test. The reset
  // matters because type_loader expects LDR_success on entry.
  LDR_success_t& result = outcome != nullptr ? *outcome : local;
  result = LDR_success;
  // An invalid mode must not reach the look-up, where -1 would match any image.
  if (mode < LDR_MODE_MODULE || mode > LDR_MODE_PATH) {
    // This return comes before any raise, so a bad mode gives null even when LDR_FLAG_RAISE is
    // set.
    result = LDR_invalid_search_mode;
    return nullptr;
  }
  if (name == nullptr || name[0] == '\0') {
    result = LDR_invalid_library;
    LDR__set_failure_reason("No library name");
    if ((flags & LDR_FLAG_RAISE) != 0) raise_load_failure("", result);
    return nullptr;
  }
  const char* list = path_list != nullptr      ? path_list
                     : mode == LDR_MODE_MODULE ? "$ZRII_LIB_PATH"
                                               : "$ZRII_SHARE";
  // A repeated load shares the existing record and skips the file search. The match is on the name
  // as given, so one file loaded under two names has two records. The count stops at INT_MAX
  // because going further would overflow.
  if (LDR_image_s* image = LDR_find_image_by_name(name, mode)) {
    if (image->reference_count < INT_MAX) ++image->reference_count;
    return image;
  }
  char found[LDR_PATH_MAX + 1];
  LDR_image_s* image = nullptr;
  if (!search_by_mode(name, mode, list, flags, found)) {
    result = LDR_library_not_found;
  } else {
    // A path load is recorded as a module, so ldr_load and ldr_unload can find it by the same path
    // text. The look-up above asks for the caller's mode, so it does not match this record for
    // another LDR_MODE_PATH load, which gets a record of its own.
    const int recorded = mode == LDR_MODE_PATH ? LDR_MODE_MODULE : mode;
    try {
      image = type_loader(name, recorded, false, found, &result);
    } catch (std::bad_alloc&) {
      // The C library's allocation failure never leaves a C entry point as itself.
      image = nullptr;
      result = LDR_out_of_memory;
      LDR__set_failure_reason("Ran out of memory examining %s", found);
    }
    if ((flags & LDR_FLAG_DIAGNOSE) != 0 && result == LDR_invalid_library && log_open())
      LDR_check_image(found, ERROR_lprintf);
  }
  // Failures from the search and from the load meet here. Without the flag the caller gets null
  // and reads the outcome instead.
  if (image == nullptr && (flags & LDR_FLAG_RAISE) != 0) raise_load_failure(name, result);
  return image;
}

LDR_image_s* LDR_load_image(const char* name, int mode) {
  return LDR_load_imageEx(name, mode, nullptr, kLoadImageFlags, nullptr);
}

LDR_image_s* LDR_load_user_image(const char* name, int mode, LDR_success_t* outcome) {
  return LDR_load_imageEx(name, mode, nullptr, kLoadUserImageFlags, outcome);
}

int LDR_load_module(const char* name, const char* entry, int expected_version) {
  LDR_image_s* image = LDR_load_imageEx(name, LDR_MODE_MODULE, nullptr, kLoadImageFlags, nullptr);
  // A null image also ends here, as LDR_is_native answers false for it and LDR_unload_image
  // ignores it. The unload is forced, so an image that others had loaded goes as well.
  if (!LDR_is_native(image)) {
    LDR_unload_image(image, 1);
    ERROR_raise(ERROR_line, kNonNativeCode, "Attempt to load non-native library %s", name);
  }
  // The entry must have this signature: it stores its version through the pointer and returns the
  // value passed on to the caller.
  auto fn = reinterpret_cast<int (*)(int*)>(LDR_find_symbol(image, entry));
  int version = 0;
  const int value = fn(&version);
  // The thousands must agree and the rest must not be lower. With 12005 expected, 12007 passes,
  // while 12004 is too old and 13001 belongs to another thousand. An entry that stores nothing
  // leaves 0, which fails for any positive expected version.
  if (version < expected_version || version / 1000 != expected_version / 1000)
    ERROR_raise(ERROR_line, kBadVersionCode, "Old version (%d) of %s found.  Expected version %d",
                version, name, expected_version);
  return value;
}

ldr_entry_t ldr_load(const char* library, const char* entry, LDR_success_t* outcome) {
  LDR_success_t local = LDR_success;
  LDR_success_t& result = outcome != nullptr ? *outcome : local;
  result = LDR_success;
  // Cleared so that a text found after this call cannot stem from an earlier failure.
  reason[0] = '\0';
  // Comes before the argument check, so while loading is disabled even null names yield do_nothing
  // and LDR_success.
  if (!loading_enabled) return do_nothing;
  if (library == nullptr || entry == nullptr) {
    result = LDR_invalid_library;
    LDR__set_failure_reason("No library or entry name");
    return nullptr;
  }
  // An image already loaded is reused without raising its count. ldr_unload forces the unload
  // anyway, so the count does not matter to this pair.
  LDR_image_s* image = LDR_find_image_by_name(library, LDR_MODE_MODULE);
  if (image == nullptr) {
    char found[LDR_PATH_MAX + 1];
    if (!LDR__search(library, "$ZRII_SHARE", nullptr, "", found)) {
      LDR__set_failure_reason("Cannot find image '%s'", library);
      result = LDR_library_not_found;
      return nullptr;
    }
    try {
      image = type_loader(library, LDR_MODE_MODULE, true, found, &result);
    } catch (Kez::Error::Exception& ex) {
      ERROR_CATCH_START(ex, ERROR_recover_default);
      LDR__set_failure_reason("%s", ex.askSyslogMessage());
      result = LDR_exception_loading;
      ex.doDefaultEndAction(ERROR_recover_default);
      return nullptr;
    }
    if (image == nullptr) return nullptr;
  }
  // Uses the look-up that returns null instead of raising. If the entry is missing the library
  // stays loaded, and a later call with another entry name finds it without a new search.
  void* address = LDR_find_symbol_tol(image, entry);
  if (address == nullptr) {
    result = LDR_symbol_not_found;
    return nullptr;
  }
  return reinterpret_cast<ldr_entry_t>(address);
}

void ldr_enable(bool on) { loading_enabled = on; }
bool ldr_is_enabled(void) { return loading_enabled; }
void* ldr_load_module(const char*, void*) { return nullptr; }

// Matches only images recorded as LDR_MODE_MODULE and unloads them whatever their reference count.
// An unknown name is ignored.
void ldr_unload(const char* name) {
  if (name == nullptr) return;
  if (LDR_image_s* image = LDR_find_image_by_name(name, LDR_MODE_MODULE))
    LDR_unload_image(image, 1);
}

void ldr_unload_module(const char* name) { ldr_unload(name); }

// ---- Look-ups ----

LDR_image_s* LDR_find_image_by_name(const char* name, int mode) {
  if (name == nullptr) return nullptr;
  // Compares the exact name given at load time, not the path where the file was found. If several
  // records match, the newest is returned.
  for (LDR_image_s* i = first_image(); i != nullptr; i = i->next)
    if ((mode == LDR_MODE_ANY || i->search_mode == mode) && std::strcmp(i->name, name) == 0)
      return i;
  return nullptr;
}

int LDR_ask_image_count(int mode) {
  int n = 0;
  for (const LDR_image_s* i = first_image(); i != nullptr; i = i->next)
    if (mode == LDR_MODE_ANY || i->search_mode == mode) ++n;
  return n;
}

LDR_image_s* LDR_ask_nth_image(int n, int mode) {
  // Index 0 is the newest matching image. n counts down only on images of the right mode, because
  // && skips the decrement for others: with n = 1 the first match lowers it to 0 and the second is
  // returned. Loading or unloading shifts the numbering.
  if (n < 0) return nullptr;
  for (LDR_image_s* i = first_image(); i != nullptr; i = i->next)
    if ((mode == LDR_MODE_ANY || i->search_mode == mode) && n-- == 0) return i;
  return nullptr;
}

const char* LDR_ask_nth_image_name(int n, int mode) {
  // The returned name lies inside the record, so it is valid only until that image is unloaded.
  const LDR_image_s* image = LDR_ask_nth_image(n, mode);
  return image != nullptr ? image->name : nullptr;
}

bool LDR_has_loaded_images_of_type(LDR_library_type_t type) {
  for (const LDR_image_s* i = first_image(); i != nullptr; i = i->next)
    if (i->library_type == type) return true;
  return false;
}

// Reads the record without checking that it is in the list; a pointer of doubtful age must pass
// is_loaded first.
bool LDR_is_native(const LDR_image_s* image) {
  return image != nullptr && is_native_type(image->library_type);
}

bool LDR_is_java(const LDR_image_s* image) {
  return image != nullptr && is_java_type(image->library_type);
}

// ---- Entry points ----

void* LDR_find_symbol_tol(LDR_image_s* image, const char* name) {
  // The order matters: is_loaded compares addresses only, whereas LDR_is_native reads the record,
  // so membership has to be settled first.
  if (name == nullptr || !is_loaded(image) || !LDR_is_native(image)) return nullptr;
  void* address = native_symbol(image, name);
  if (address == nullptr && MACH__checking_level >= 1 && log_open())
    ERROR_lprintf("Entry %s not found, perhaps it is a mangling problem?\n", name);
  return address;
}

void* LDR_find_symbol(LDR_image_s* image, const char* name) {
  // Raises where LDR_find_symbol_tol returns null, so callers may use the result without a test.
  // The error table is registered here because this code is one of the loader's own, unlike
  // kSymbolCode.
  if (!is_loaded(image)) {
    LDR_init_error_table();
    ERROR_raise(ERROR_line, LDR_ERROR_BASE + LDR_invalid_handle, "Invalid library handle");
  }
  if (!LDR_is_native(image))
    ERROR_raise(ERROR_line, kSymbolCode, "Cannot lookup symbol in non-native library");
  void* address = name != nullptr ? LDR_find_symbol_tol(image, name) : nullptr;
  if (address == nullptr)
    ERROR_raise(ERROR_line, kSymbolCode, "Symbol %s not found", name != nullptr ? name : "");
  return address;
}

const char* LDR_map_function_name(LDR_library_type_t type, const char* name) {
  // Native names, and names of a kind whose hook is not registered, come back unchanged.
  if (is_java_type(type) && java_name_fn != nullptr) return java_name_fn(name);
  if (is_managed_type(type) && managed_name_fn != nullptr) return managed_name_fn(name);
  return name;
}

void LDR_register_managed_name_fn(LDR_name_fn_t fn) { managed_name_fn = fn; }
void LDR_register_java_name_fn(LDR_name_fn_t fn) { java_name_fn = fn; }

bool LDR_check_method(LDR_image_s* image, const char* name, char** error_text) {
  char* local = nullptr;
  // With no place to put it, the text lands in local and is freed before returning; otherwise it
  // passes to the caller. Setting it to null at once gives the early return a defined value too.
  char*& text = error_text != nullptr ? *error_text : local;
  text = nullptr;
  if (!is_loaded(image) || name == nullptr) return false;
  bool found;
  const char* mapped = LDR_map_function_name(image->library_type, name);
  if (LDR_is_native(image))
    found = native_symbol(image, name) != nullptr;
  else if (LDR_is_java(image))
    found = LDR_check_java_method(image->handle, mapped, &text) != 0;
  else
    found = LDR__managed_check(image->handle, mapped);
  if (error_text == nullptr) SM_free(local);
  return found;
}

int LDR_invoke(LDR_image_s* image, const char* name, int proctype, const char* text) {
  char* error_text = nullptr;
  int result = 0;
  try {
    // An unknown image, a null name and a missing native entry all answer 0, which callers cannot
    // tell from an entry that itself returned 0.
    if (!is_loaded(image) || name == nullptr) return 0;
    const int type = image->library_type;
    if (is_native_type(type)) {
      void* address = LDR_find_symbol_tol(image, name);
      if (address == nullptr) return 0;
      switch (proctype) {
        case LDR_proctype_void:
          reinterpret_cast<void (*)(void)>(address)();
          break;
        // The entry receives the text, a place for its result and the text's length. A null text
        // is passed on with length 0, since strlen must not be given null.
        case LDR_proctype_text:
          reinterpret_cast<void (*)(const char*, int*, int)>(address)(
              text, &result, text != nullptr ? static_cast<int>(std::strlen(text)) : 0);
          break;
        case LDR_proctype_int:
          result = reinterpret_cast<int (*)(void)>(address)();
          break;
        default:
          // The code is returned as the result, not raised, so it looks like any other value to
          // the caller.
          return kBadProctype;
      }
    } else if (is_java_type(type)) {
      error_text = LDR_run_java_method(image->name, image->handle,
                                       LDR_map_function_name(image->library_type, name), proctype,
                                       text, &result);
    } else if (is_managed_type(type)) {
      error_text = LDR__managed_invoke(
          image->handle, LDR_map_function_name(image->library_type, name), text, &result);
    }
    if (error_text != nullptr) {
      // The message is copied so that the buffer can be freed before the raise leaves this block.
      // Clearing error_text is essential: the raised exception passes through the handler below,
      // which would otherwise free it a second time.
      const std::string message = error_text;
      SM_free(error_text);
      error_text = nullptr;
      ERROR_raise(ERROR_line, kExternalErrorCode, "%s", message.c_str());
    }
  } catch (Kez::Error::Exception&) {
    SM_free(error_text);
    throw;
  } catch (abi::__forced_unwind&) {
    throw;  // a cancelled thread must finish unwinding
  } catch (std::exception& ex) {
    // Exceptions of other kinds from the called code are re-raised as the program's own error,
    // with their text as an argument so that a '%' in it is harmless.
    ERROR_raise(ERROR_line, kExternalErrorCode, "%s", ex.what());
  } catch (...) {
    ERROR_raise(ERROR_line, kExternalErrorCode, "Caught non-standard exception");
  }
  return result;
}

int LDR_invoke_string(LDR_image_s* image, const char* name, const char* text, char** result) {
  if (!is_loaded(image) || !is_managed_type(image->library_type))
    ERROR_internal(ERROR_line, "LDR_invoke_string called on wrong library type");
  int value = 0;
  char* out = LDR__managed_invoke(image->handle, LDR_map_function_name(image->library_type, name),
                                  text, &value);
  // The returned text passes to the caller through result; if the caller gave none, it is freed
  // here.
  if (result != nullptr)
    *result = out;
  else
    SM_free(out);
  return value;
}

LDR_success_t LDR_invoke_string_array(LDR_image_s* image, const char* name, int count,
                                      const char* const* texts, int* result_count,
                                      char*** results) {
  if (!is_loaded(image) || !is_managed_type(image->library_type))
    ERROR_internal(ERROR_line, "LDR_invoke_string called on wrong library type");
  return LDR__managed_invoke_array(image->handle, LDR_map_function_name(image->library_type, name),
                                   count, texts, result_count, results);
}

// ---- Unloading ----

void LDR_unload_image(LDR_image_s* image, int force) {
  if (image == nullptr) return;
  if (!is_loaded(image)) {
    LDR_init_error_table();
    ERROR_raise(ERROR_line, LDR_ERROR_BASE + LDR_invalid_handle, "Invalid library handle");
  }
  // An image loaded twice has count 2: the first plain unload lowers it to 1 and returns, the
  // second closes the library. A non-zero force closes it at once, so other holders' record
  // pointers and entry addresses must no longer be used.
  --image->reference_count;
  if (image->reference_count > 0 && force == 0) return;
  const int type = image->library_type;
  if (type == LDR_type_native)
    dlclose(image->handle);
  else if (is_managed_type(type))
    LDR__managed_unload(image->handle);
  else if (is_java_type(type))
    LDR_unload_java_program(image->handle);
  else
    ERROR_internal(ERROR_line, "Unknown library type %d", type);
  // The library is closed before this because its handle is in the record, and the record leaves
  // the list before it is freed so that no neighbour points to released storage.
  unlink_image(image);
  free_image(image);
  ERROR_shared_library_unloaded();
}

// ---- Failure reason ----

const char* LDR_ask_failure_reason(void) { return reason[0] != '\0' ? reason : nullptr; }

void ldr_perror(LDR_print_fn_t print) {
  // Prints a failure once: the text is cleared afterwards, so a second call is silent. With a null
  // print function the text is kept.
  if (reason[0] == '\0' || print == nullptr) return;
  // The reason may hold '%' (file names): it is an argument, never a format.
  print("%s", reason);
  reason[0] = '\0';
}

// ---- Hooks, start, extensions ----

void LMLDR__register_ask_env_fp(LDR_ask_env_fn_t fn) { ask_env_fn = fn; }
void LMLDR__register_set_env_fp(LDR_set_env_fn_t fn) { set_env_fn = fn; }

void LDR_init_error_table(void) {
  // Asked of the decoders, not remembered: a storage-manager stop forgets every range.
  if (ERROR_ask_base(LDR_ERROR_BASE + 1) == LDR_ERROR_BASE) return;
  // Has to run before a loader code is raised, or the code would have no text. kMessages is
  // static, so the decoder can go on using the pointer it is given here.
  ERROR_register_decoder_fn(LDR_ERROR_BASE, LDR_ERROR_COUNT, ERROR_decode_in_table, kMessages);
}

// Includes the dot because the search appends it directly to the name; the two functions below
// give extensions without one.
const char* LDR_get_default_ext(void) { return ".so"; }
const char* LDR_get_native_library_extension(void) { return "so"; }

// Returns the number of entries, and a null argument asks for that number alone. The array is
// static and must not be freed; the 3 has to change along with it.
int LDR_get_loadable_module_extensions(const char* const** extensions) {
  static const char* const kExtensions[] = {"so", "jar", "class"};
  if (extensions != nullptr) *extensions = kExtensions;
  return 3;
}

}  // extern "C"

namespace {

// The suppressor callback receives only a code, so the one it replaced is kept here for
// quiet_root_dir to reach.
ERROR_suppressor_fn_t outer_suppressor = nullptr;

bool quiet_root_dir(int code) {
  // Codes other than the missing root directory are still put to the previous suppressor, so
  // whatever it silenced stays silenced during this look-up.
  return code == ENV_err_no_root_dir || (outer_suppressor != nullptr && outer_suppressor(code));
}

}  // namespace

const char* LDR__ask_root_dir_quietly(void) {
  outer_suppressor = ERROR_set_error_suppressor(quiet_root_dir);
  const char* root = nullptr;
  try {
    root = ENV_translate_variable("ZRII_ROOT_DIR");
  } catch (Kez::Error::Exception& ex) {
    // Restored before the error is handled, so that a rethrown one meets the caller's suppressor
    // and not the temporary one.
    ERROR_set_error_suppressor(outer_suppressor);
    const bool unset = ex.askCode() == ENV_err_no_root_dir;
    // Only a missing root directory is swallowed, giving null; any other error is passed on to the
    // caller.
    ERROR_CATCH_START(ex, unset ? ERROR_recover_quiet : ERROR_recover_rethrow);
    ex.doDefaultEndAction(unset ? ERROR_recover_quiet : ERROR_recover_rethrow);
    return nullptr;
  }
  ERROR_set_error_suppressor(outer_suppressor);
  return root;
}
