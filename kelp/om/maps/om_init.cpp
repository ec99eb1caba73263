// The object manager's start and stop: the boot, the built-in schemas and what the start
// registers beside them.

#include "kelp/om/maps/om_init.h"

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "kelp/callback/callback.h"
#include "kelp/error/error.h"
#include "kelp/om/dictionary/om_boot.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_class_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/maps/om_basic_schema.h"
#include "kelp/om/maps/om_init_private.h"
#include "kelp/om/maps/om_maps_schema.h"
#include "kelp/om/maps/om_resolve_rule_schema.h"
#include "kelp/sm/sm.h"

namespace {

constexpr const char* kRogReason = "ZRII: Delete Root Object Group";

// The names handed to OM_track_class, kept on the C++ heap: they outlive no object-manager run
// (OM_exit_module forgets them) and point into nothing a storage-manager restart releases.
std::vector<std::string>& tracked_names() {
  static std::vector<std::string> names;
  return names;
}

void record_tracked_name(const char* name) {
  try {
    tracked_names().emplace_back(name);
  } catch (const std::bad_alloc&) {
    ERROR_raise(ERROR_line, OM__code_out_of_space, "No memory to track class %s", name);
  }
}

// Hands each blank-separated piece of OM_LEAK_CHECKING to the leak tracker. Single blanks
// separate; two in a row hand over an empty name; the walk ends when no text is left.
void track_leak_checking_classes() {
  const char* value = std::getenv("OM_LEAK_CHECKING");
  if (value == nullptr) return;
  char* copy = SM_string_copy(value);
  char* rest = copy;
  while (*rest != '\0') {
    char* blank = rest;
    while (*blank != '\0' && *blank != ' ') ++blank;
    const bool more = *blank == ' ';
    *blank = '\0';
    try {
      record_tracked_name(rest);
      OM_track_class_by_name(rest);
    } catch (...) {
      SM_free(copy);
      throw;
    }
    if (!more) break;
    rest = blank + 1;
  }
  SM_free(copy);
}

}  // namespace

void OM__init_rog_reason(void) {
  if (CALLBACK_ask_reason_number(kRogReason) == 0) CALLBACK_add_reason(kRogReason);
}

int OM__ask_rog_reason(void) { return CALLBACK_ask_reason_number(kRogReason); }

int OM__ask_n_tracked_class_names(void) { return (int)tracked_names().size(); }

const char* OM__ask_tracked_class_name(int index) {
  const std::vector<std::string>& names = tracked_names();
  return index >= 0 && (size_t)index < names.size() ? names[(size_t)index].c_str() : nullptr;
}

void OM_init_module(void) {
  OM_boot_module();
  OM_maps_init_schema();
  OM_register_create_class_version_fn(OM__copy_class_version);
  OM_BASIC_init_schema();
  OM__init_rog_reason();
  OM_RESOLVE_RULE_init_schema();
  track_leak_checking_classes();
}

void OM_exit_module(void) {
  OM_shutdown_module();
  // The builder belongs to this start: a later boot without OM_init_module finds none.
  const OM_create_class_version_fn_t previous = OM__set_create_class_version_fn(nullptr);
  if (previous != OM__copy_class_version) OM__set_create_class_version_fn(previous);
  tracked_names().clear();
}
