// The places schema files are looked for, and the schemas whose files are being read.
//
// The texts and the list live in persistent storage of the storage manager; a run of the
// storage manager that has ended takes them with it.

#include <strings.h>

#include <cstring>

#include "kelp/conv/conv.h"
#include "kelp/conv/conv_private.h"
#include "kelp/error/error.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/undo/undo.h"

namespace {

constexpr int kCodeAlreadyLoaded = 780015;

struct Loading {
  char* name;
  Loading* next;
};

struct State {
  char* schema_directory = nullptr;
  char* special_directory = nullptr;
  Loading* loading = nullptr;
};

CONV__Kept<State> kept;

State& current() { return kept.current(); }

void free_text(void* text) { SM_free(text); }

// The old text goes when no undo can want it back; an undo frees the new one.
void set_text(char** field, const char* text) {
  char* copy = nullptr;
  if (text != nullptr) {
    copy = SM_string_copy_persistent(text);
    kept.take_storage();
    UNDO_set_handler(copy, free_text, nullptr);
  }
  if (*field != nullptr) UNDO_set_delayed_call(*field, free_text, nullptr);
  UNDO_save_bytes(field, (int)sizeof *field);
  *field = copy;
}

}  // namespace

void CONV_set_schema_directory(const char* directory) {
  State& s = current();
  if (CONV__comparisons_exist())
    ERROR_raise(ERROR_line, kCodeAlreadyLoaded,
                "Cannot set the default schema directory - schemas are already loaded");
  set_text(&s.schema_directory, directory);
}

void CONV_set_special_schema_dir(const char* directory) {
  State& s = current();
  if (CONV__comparisons_exist())
    ERROR_raise(ERROR_line, kCodeAlreadyLoaded,
                "Cannot set the special schema directory - schemas are already loaded");
  set_text(&s.special_directory, directory);
}

const char* CONV__ask_schema_directory() { return current().schema_directory; }

const char* CONV__ask_special_schema_dir() { return current().special_directory; }

bool CONV__is_loading(const char* name) {
  for (const Loading* l = current().loading; l != nullptr; l = l->next)
    if (strcasecmp(l->name, name) == 0) return true;
  return false;
}

void CONV__start_loading(const char* name) {
  State& s = current();
  auto* l = (Loading*)SM_alloc_persistent(sizeof(Loading));
  *l = Loading{SM_string_copy_persistent(name), s.loading};
  kept.take_storage();
  s.loading = l;
}

void CONV__end_loading(const char* name) {
  State& s = current();
  for (Loading** link = &s.loading; *link != nullptr; link = &(*link)->next) {
    Loading* l = *link;
    if (strcasecmp(l->name, name) != 0) continue;
    *link = l->next;
    SM_free(l->name);
    SM_free(l);
    return;
  }
  ERROR_internal(ERROR_line, "Could not find schema %s to delete from loading list", name);
}
