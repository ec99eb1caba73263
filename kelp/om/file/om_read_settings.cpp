// The object-file reader's process-wide settings, and the handle-name helpers.

#include <cstdlib>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/om/file/om_file_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"

namespace {

// Keeps single-slot callbacks and flags that other code sets through the registration functions
// and reads back through the ask functions, with null meaning none is set. It also records the
// names of saved transient schemas, which the version adjustment consults when a schema arrives
// with version 0. That list lives in storage-manager memory, so a lookup first discards it if its
// run has ended. The two handle-name helpers share none of this state and return newly allocated
// strings.
OM_install_filename_fn_t install_filename_fn = nullptr;
OM_tag_file_post_read_fn_t tag_file_post_read_fn = nullptr;
OM_string_conversion_fn_t string_conversion_fn = nullptr;
OM_korean_conversion_fn_t korean_conversion_fn = nullptr;
OM_schema_version_adjuster_fn_t schema_version_adjuster = nullptr;
OM_resolve_ref_callback_fn_t resolve_ref_callback = nullptr;
bool pim_hookup_active = false;

// The names of the transient schemas declared saved: persistent storage-manager copies in a
// persistent list, which go with the run of the storage manager that holds them.
struct TransientSchemas {
  char** names = nullptr;
  int count = 0;
  int capacity = 0;
};
TransientSchemas schemas;
SM__Hold schemas_hold;

// A list of an ended run is forgotten, never read or freed: its area went with that run.
void forget_lapsed_schemas() {
  if (!schemas_hold.lapsed()) return;
  // Resetting count and capacity along with the pointer makes the next addition allocate a fresh
  // array instead of writing into the old one.
  schemas = TransientSchemas{};
  schemas_hold.drop();
}

bool is_transient_schema_saved(const char* name) {
  forget_lapsed_schemas();
  for (int i = 0; i < schemas.count; ++i)
    if (std::strcmp(schemas.names[i], name) == 0) return true;
  return false;
}

[[noreturn]] void raise_no_memory(const char* schema_name) {
  ERROR_raise(ERROR_line, OM__code_out_of_space, "No memory to record transient schema %s",
              schema_name);
}

// Copies exactly n characters and adds the terminator itself, so text may continue past n.
char* copy_of(const char* text, size_t n) {
  auto* copy = (char*)SM_alloc(n + 1);
  std::memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

}  // namespace

void OM_register_install_filename_fn(OM_install_filename_fn_t fn) { install_filename_fn = fn; }
OM_install_filename_fn_t OM_ask_install_filename_fn(void) { return install_filename_fn; }
void OM_register_tag_file_post_read(OM_tag_file_post_read_fn_t fn) { tag_file_post_read_fn = fn; }
void OM_set_string_conversion_fn(OM_string_conversion_fn_t fn) { string_conversion_fn = fn; }
void OM_set_korean_conversion_fn(OM_korean_conversion_fn_t fn) { korean_conversion_fn = fn; }

OM_schema_version_adjuster_fn_t OM_register_schema_version_adjuster(
    OM_schema_version_adjuster_fn_t fn) {
  OM_schema_version_adjuster_fn_t previous = schema_version_adjuster;
  schema_version_adjuster = fn;
  return previous;
}

void OM_transient_schema_saved(const char* schema_name) {
  if (schema_name == nullptr) ERROR_internal(ERROR_line, "no schema name for OM_transient_schema_saved");
  // Besides skipping duplicates, this lookup drops a lapsed list, so the code below must not run
  // before it.
  if (is_transient_schema_saved(schema_name)) return;
  // Both blocks are taken before the list changes, so a refusal leaves it as it was.
  char* copy = SM_string_copy_persistent(schema_name);
  if (copy == nullptr) raise_no_memory(schema_name);
  if (schemas.count == schemas.capacity) {
    // Capacity goes 8, 16, 32: the ninth name finds count and capacity both 8 and moves the list
    // to 16 slots.
    const int capacity = schemas.capacity > 0 ? schemas.capacity * 2 : 8;
    auto** grown = (char**)SM_alloc_persistent(sizeof(char*) * (size_t)capacity);
    if (grown == nullptr) {
      SM_free(copy);
      raise_no_memory(schema_name);
    }
    // On the first growth names is still null, and memcpy must not be given a null source.
    if (schemas.count > 0) std::memcpy(grown, schemas.names, sizeof(char*) * (size_t)schemas.count);
    SM_free(schemas.names);
    schemas.names = grown;
    schemas.capacity = capacity;
  }
  schemas.names[schemas.count++] = copy;
  // Taken once the list points into the present run's storage, so that a later lapsed() check can
  // tell when that storage has gone.
  schemas_hold.take();
}

// There is one slot, so a second add replaces the first callback, and the remove clears whichever
// is set.
void OM_add_resolve_ref_callback(OM_resolve_ref_callback_fn_t fn) { resolve_ref_callback = fn; }
void OM_remove_resolve_ref_callback(void) { resolve_ref_callback = nullptr; }

// Returns the former value so that a caller can put it back afterwards.
bool OM_set_pim_hookup_active(bool active) {
  const bool previous = pim_hookup_active;
  pim_hookup_active = active;
  return previous;
}

bool OM__ask_pim_hookup_active(void) { return pim_hookup_active; }
OM_tag_file_post_read_fn_t OM__ask_tag_file_post_read(void) { return tag_file_post_read_fn; }
OM_string_conversion_fn_t OM__ask_string_conversion_fn(void) { return string_conversion_fn; }
OM_korean_conversion_fn_t OM__ask_korean_conversion_fn(void) { return korean_conversion_fn; }
OM_resolve_ref_callback_fn_t OM__ask_resolve_ref_callback(void) { return resolve_ref_callback; }

// Only the variable's presence counts, so setting it to 0 also turns this on.
bool OM__ask_ignore_bad_pointers(void) {
  // Read once, at the first read that asks: a host sets it before it reads anything.
  static const bool ignore = std::getenv("OM_IGNORE_BAD_POINTERS") != nullptr;
  return ignore;
}

// The adjuster runs first, so a 0 it returns is treated like a 0 passed in. That 0 survives only
// for a schema recorded as saved while bad pointers are not ignored; otherwise it becomes 1.
// Nonzero versions pass unchanged.
int OM__adjust_schema_version(const char* schema_name, int version) {
  if (schema_version_adjuster != nullptr) version = schema_version_adjuster(schema_name, version);
  if (version == 0 && (OM__ask_ignore_bad_pointers() || !is_transient_schema_saved(schema_name)))
    version = 1;
  return version;
}

// Cuts at the last blank: "a b 7" gives "a b", and a name without a blank is copied whole.
char* OM_get_leafname_of_handle_name(const char* name) {
  if (name == nullptr) return nullptr;
  const char* blank = std::strrchr(name, ' ');
  return copy_of(name, blank != nullptr ? (size_t)(blank - name) : std::strlen(name));
}

// The suffix keeps its leading blank, so "a b 7" gives " 7" and leaf name plus suffix rebuild the
// name. Without a blank the result is null, not an empty string.
char* OM_get_suffix_of_handle_name(const char* name) {
  if (name == nullptr) return nullptr;
  const char* blank = std::strrchr(name, ' ');
  return blank != nullptr ? copy_of(blank, std::strlen(blank)) : nullptr;
}
