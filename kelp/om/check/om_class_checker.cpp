// The checkers that classes add to the consistency checks of their instances.

#include "kelp/error/error.h"
#include "kelp/om/check/om_check_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"

namespace {

// Indexed by class id, grown to the world's number of classes; each entry the head of the
// class's list. Storage-manager memory, so taken under the hold.
OM__class_checker_s** table = nullptr;
int table_length = 0;
SM__Hold hold;

void forget_ended_run() {
  if (!hold.lapsed()) return;
  table = nullptr;
  table_length = 0;
  hold.drop();
}

// Only under a storage manager whose error handler returns instead of raising.
[[noreturn]] void raise_no_memory(int class_id) {
  ERROR_raise(ERROR_line, OM__code_out_of_space, "No memory for the checkers of class %d",
              class_id);
}

}  // namespace

void OM_add_class_checker(int class_id, OM_class_checker_fn_t fn, void* data) {
  forget_ended_run();
  const int n_classes = OM_ask_number_of_classes();
  if (class_id <= 0 || class_id >= n_classes)
    ERROR_internal(ERROR_line, "Bad class id %d passed to OM_add_class_checker", class_id);
  // Both allocations come first, so that a refusal leaves the table as it was.
  auto* checker = (OM__class_checker_s*)SM_alloc_persistent(sizeof(OM__class_checker_s));
  if (checker == nullptr) raise_no_memory(class_id);
  if (class_id >= table_length) {
    auto* grown = (OM__class_checker_s**)SM_calloc_persistent((size_t)n_classes, sizeof(OM__class_checker_s*));
    if (grown == nullptr) {
      SM_free(checker);
      raise_no_memory(class_id);
    }
    for (int i = 0; i < table_length; ++i) grown[i] = table[i];
    if (table != nullptr) SM_free(table);
    table = grown;
    table_length = n_classes;
    hold.take();
  }
  *checker = {fn, data, nullptr};
  OM__class_checker_s** tail = &table[class_id];
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = checker;
}

const OM__class_checker_s* OM__ask_class_checkers(int class_id) {
  forget_ended_run();
  if (class_id < 0 || class_id >= table_length) return nullptr;
  return table[class_id];
}

void OM__free_class_checkers(void) {
  forget_ended_run();
  for (int i = 0; i < table_length; ++i)
    for (OM__class_checker_s* c = table[i]; c != nullptr;) {
      OM__class_checker_s* next = c->next;
      SM_free(c);
      c = next;
    }
  if (table != nullptr) SM_free(table);
  table = nullptr;
  table_length = 0;
  hold.drop();
}
