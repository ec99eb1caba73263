/*
 * Binds the modelling kernel's operations into one table, taken from a shared library or, outside
 * thin builds, from a table the host supplies. The setters only record a choice;
 * initializeKorvadineInterface acts on it, so a missing library or operation shows up there and
 * not at the setter. It has to succeed before anything is called through ZRIOP__kernel. The loaded
 * image belongs to one run of the storage manager, so its handle is checked against that run
 * before use.
 */
#include <cstdio>
#include <cstring>
#include <new>

#include "kelp/ldr/ldr.h"
#include "kelp/sm/sm_private.h"
#include "zriop/zriop.h"
#include "zriop/zriop_private.h"
#include "zriop/zriop_qb.h"

namespace {

constexpr size_t kNameRoom = 256;
#ifndef ZRIOP_THIN
/* QB_MEMORY_alloc is bound but never called, so a host table may leave it out. */
constexpr int kAllocIndex = 7;
#endif

using Operation = void (*)(void);

// Name i is looked up for slot i, so the order must be that of the members of
// ZRIOP_QB_interface_s; kAllocIndex counts along this list too.
const char* const kOperationNames[ZRIOP_QB_OPERATION_COUNT] = {
    "QB_SESSION_ask_kernel_version",
    "STAMOD",
    "STOMOD",
    "QB_SESSION_register_frustrum",
#ifndef ZRIOP_THIN
    "QB_SESSION_ask_frustrum",
#endif
    "QB_MEMORY_register_callbacks",
    "QB_MEMORY_free",
    "QB_MEMORY_alloc",
    "QB_PART_receive",
    "QB_PART_transmit",
    "QB_BODY_ask_faces",
    "QB_ENTITY_ask_identifier",
    "QB_ATTDEF_find",
    "QB_ATTDEF_create",
    "QB_ATTRIB_create_empty",
    "QB_ATTRIB_set_doubles",
    "QB_ATTRIB_set_ints",
    "QB_ATTRIB_set_string",
    "QB_ATTRIB_ask_string",
    "QB_ATTRIB_ask_nth_int",
    "QB_PART_ask_all_attribs",
    "QB_ENTITY_ask_attribs",
#ifndef ZRIOP_THIN
    "QB_SESSION_ask_precision",
#endif
};

// slots() views the struct as an array, which fails with padding or extra members. Only the size
// is checked here: two swapped names would pass.
static_assert(sizeof(ZRIOP_QB_interface_s) == ZRIOP_QB_OPERATION_COUNT * sizeof(Operation),
              "the interface table is its operations and nothing else");

// The mode and the library's name outlast unload_kernel, so the first bind after a stop and a new
// start loads the same library again.
int mode = ZRIOP_KERNEL_NONE;
char library[kNameRoom] = "";
/* The loaded library; it lives in the loader's records, which a stop of the storage manager
   takes with it. */
LDR_image_s* image = nullptr;
ZRIOP__Hold image_hold;
#ifndef ZRIOP_THIN
ZRIOP_QB_interface_s host_table{};
#endif
ZRIOP_QB_interface_s bound{};

/* The table as an array of its operations, in order. */
Operation* slots(ZRIOP_QB_interface_s* table) { return reinterpret_cast<Operation*>(table); }

bool loaded() {
  if (image != nullptr && !image_hold.current()) {
    // Gone with the storage manager's run, and the loader has forgotten it too.
    image = nullptr;
    image_hold.drop();
    bound = ZRIOP_QB_interface_s{};
  }
  return image != nullptr;
}

void unload_kernel() {
  if (!loaded()) return;
  LDR_image_s* gone = image;
  // Cleared before the loader is called, so an unload that raises leaves no handle or operation of
  // the departing library behind.
  image = nullptr;
  image_hold.drop();
  bound = ZRIOP_QB_interface_s{};
  LDR_unload_image(gone, 0);
}

/* The library as named, with the loader's extension, and as "lib<name>.so" for a bare name; a
   form that would not fit the name's room is not tried, as its cut would name another file. */
LDR_image_s* load_library() {
  LDR_success_t outcome = LDR_success;
  if (LDR_image_s* found = LDR_load_user_image(library, LDR_MODE_PATH, &outcome)) return found;
  char name[kNameRoom];
  // snprintf returns the length it wanted: a name of 254 characters with ".so" gives 257, which
  // does not fit, and the form is skipped.
  const int n = std::snprintf(name, sizeof name, "%s%s", library, LDR_get_default_ext());
  if (n > 0 && static_cast<size_t>(n) < sizeof name)
    if (LDR_image_s* found = LDR_load_user_image(name, LDR_MODE_PATH, &outcome)) return found;
  const size_t length = std::strlen(library);
  const bool bare = std::strchr(library, '/') == nullptr && std::strncmp(library, "lib", 3) != 0 &&
                    !(length >= 3 && std::strcmp(library + length - 3, ".so") == 0);
  if (!bare) return nullptr;
  const int m = std::snprintf(name, sizeof name, "lib%s.so", library);
  if (m > 0 && static_cast<size_t>(m) < sizeof name)
    return LDR_load_user_image(name, LDR_MODE_PATH, &outcome);
  return nullptr;
}

// The loaded image's operations, bound by name; the image stays until the library stops.
void bind_image() {
  image_hold.take();
  ZRIOP__register_exit_work(ZRIOP__exit_unload_kernel, unload_kernel);
  // Filled aside and copied whole, so a lookup that raises halfway never leaves a partly filled
  // table in bound.
  ZRIOP_QB_interface_s table{};
  for (int i = 0; i < ZRIOP_QB_OPERATION_COUNT; ++i)
    slots(&table)[i] = reinterpret_cast<Operation>(LDR_find_symbol(image, kOperationNames[i]));
  bound = table;
}

int bind_library() {
  // A library already loaded is kept even if another name has been set since.
  if (loaded()) return 0;
#ifdef ZRIOP_THIN
  // Tells a library that was not found, where the protected call ends normally, from a failure
  // inside that call.
  bool found = false;
  int failed = 0;
  try {
    failed = ZRIOP__protect([&] {
      image = load_library();
      if (image == nullptr) return;
      found = true;
      bind_image();
    });
  } catch (Kez::Error::Exception& ex) {
    failed = ZRIOP__end_at_boundary(ex, ZRIOP__on_raise::raw);
  }
  if (failed == 0) return found ? 0 : ZRIOP_err_kernel_not_available;
#else
  try {
    image = load_library();
    if (image == nullptr) return ZRIOP_err_kernel_not_available;
    bind_image();
    return 0;
  } catch (Kez::Error::Exception& ex) {
    ZRIOP__end_at_boundary(ex, ZRIOP__on_raise::raw);
  } catch (std::bad_alloc&) {
  }
#endif
  // Reached when the bind failed, perhaps with the image loaded but an operation lacking, so the
  // image is let go. An error raised by the unload ends here too, and the caller still gets a
  // status.
  try {
    unload_kernel();
  } catch (Kez::Error::Exception& ex) {
    ZRIOP__end_at_boundary(ex, ZRIOP__on_raise::raw);
  }
  image = nullptr;
  image_hold.drop();
  return ZRIOP_err_kernel_not_available;
}

#ifndef ZRIOP_THIN
int bind_host_table() {
  for (int i = 0; i < ZRIOP_QB_OPERATION_COUNT; ++i)
    if (i != kAllocIndex && slots(&host_table)[i] == nullptr)
      return ZRIOP_err_kernel_not_available;
  bound = host_table;
  return 0;
}
#endif

}  // namespace

int initializeKorvadineInterface(void) {
  switch (mode) {
#ifndef ZRIOP_THIN
    case ZRIOP_KERNEL_HOST_TABLE:
      return bind_host_table();
#endif
    case ZRIOP_KERNEL_LIBRARY:
      return bind_library();
    default:
      return ZRIOP_err_kernel_not_available;
  }
}

// The address stays the same, but the operations are null until a bind succeeds.
const ZRIOP_QB_interface_s* ZRIOP__kernel(void) { return &bound; }
int ZRIOP__ask_kernel_mode(void) { return mode; }
const char* ZRIOP__ask_kernel_library(void) { return library; }
bool ZRIOP__kernel_loaded(void) { return loaded(); }

void ZRIOP__forget_kernel(void) {
  unload_kernel();
  mode = ZRIOP_KERNEL_NONE;
  library[0] = '\0';
#ifndef ZRIOP_THIN
  host_table = ZRIOP_QB_interface_s{};
#endif
  // unload_kernel returns early when no image is loaded, so a bound host table is cleared only
  // here.
  bound = ZRIOP_QB_interface_s{};
}

int ZRIOP_set_korvadine_library(const char* name) {
  ZRIOP__Call call("ZRIOP_set_korvadine_library %s", name != nullptr ? name : "(null)");
  int status = 0;
  // A refused name leaves the earlier name and mode in place. The longest accepted has 254
  // characters; 255 gives 1.
  if (name == nullptr) {
    status = ZRIOP_err_bad_argument;
  } else if (strnlen(name, kNameRoom) >= kNameRoom - 1) {
    status = 1;
  } else {
    std::strcpy(library, name);
    mode = ZRIOP_KERNEL_LIBRARY;
  }
  call.result("=> %d", status);
  return status;
}

#ifndef ZRIOP_THIN
int ZRIOP_set_korvadine_functions(const ZRIOP_QB_interface_s* table) {
  if (table == nullptr) return ZRIOP_err_bad_argument;
  host_table = *table;
  mode = ZRIOP_KERNEL_HOST_TABLE;
  return 0;
}
#endif
