// File histories: the save history of a referenced file as it was when a stub reference to one
// of its objects was made, shared by the references that hold it and kept in a set of the
// referencing root object.

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/om_class.h"
#include "kelp/om/om_delete.h"
#include "kelp/om/om_file_history_private.h"
#include "kelp/om/om_set.h"
#include "kelp/om/om_undo.h"

// The class of inter-part resolve rules is made with the built-in schemas; until then no
// object is one.
int OM_ip_resolve_rule_c = 0;

namespace {

void log(const void* object) { OM__log_if_unlogged((OM_object_s*)object); }

}  // namespace

bool OM__is_ip_resolve_rule(const void* object) {
  if (OM_ip_resolve_rule_c <= 0 || object == nullptr) return false;
  const int isa = ((const OM_object_s*)object)->isa;
  return OM_valid_class_id(isa) && OM_is_subclass(isa, OM_ip_resolve_rule_c);
}

void OM__add_file_history_reference(OM_file_history_s* history) {
  if (MACH__checking_level > 0 && history->reference_count < 0)
    ERROR_assertion_failed(ERROR_line, "file_history->reference_count >= 0");
  log(history);
  ++history->reference_count;
}

void OM__release_file_history(OM_file_history_s* history) {
  const int n = history->reference_count;
  if (MACH__checking_level > 0 && !(n >= 1 || n == OM__FILE_HISTORY_BEING_UNLOADED))
    ERROR_assertion_failed(
        ERROR_line,
        "file_history->reference_count >= 1 || file_history->reference_count == FILE_HISTORY_BEING_UNLOADED");
  if (n == OM__FILE_HISTORY_BEING_UNLOADED) return;
  if (n > 1) {
    log(history);
    --history->reference_count;
    return;
  }
  OM_root_object_s* root = history->root_object;
  if (root != nullptr) {
    log(history);
    history->root_object = nullptr;
    const bool removed = root->referenced_save_histories != nullptr &&
                         OM_set_remove(root->referenced_save_histories, (OM_object_s*)history);
    if (MACH__checking_level > 0 && !removed)
      ERROR_internal(ERROR_line, "File history %p could not be removed from root object %p\n",
                     (void*)history, (void*)root);
  }
  OM_delete_object(history);
}
