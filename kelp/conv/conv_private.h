#ifndef KELP_CONV_CONV_PRIVATE_H
#define KELP_CONV_CONV_PRIVATE_H

/* Inside the schema converter only. */

#include "kelp/om/dictionary/om_meta.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"

/* A module's state that points into storage-manager memory: a run of the storage manager that
   has ended takes the memory with it, and the state starts afresh at its next use. */
template <class State>
class CONV__Kept {
 public:
  State& current() {
    if (hold_.lapsed()) forget();
    return state_;
  }
  /* Call on taking memory from the storage manager. */
  void take_storage() {
    if (!hold_.current()) hold_.take();
  }
  /* The state as it is, whatever run it belongs to (for undo handlers that only clear it). */
  State& unchecked() { return state_; }
  void forget() {
    state_ = State{};
    hold_.drop();
  }

 private:
  State state_{};
  SM__Hold hold_;
};

/* Frees the entries chained from each bucket through free_entry, then the bucket array; NULL
   buckets: nothing. */
template <class Entry, class FreeEntry>
void CONV__free_chains(Entry** buckets, int count, FreeEntry free_entry) {
  if (buckets == nullptr) return;
  for (int b = 0; b < count; ++b) {
    for (Entry* e = buckets[b]; e != nullptr;) {
      Entry* next = e->next;
      free_entry(e);
      e = next;
    }
  }
  SM_free(buckets);
}

/* True once a class comparison has been made (the comparison list has storage); schema
   directories may no longer change then. */
bool CONV__comparisons_exist();
/* At the converter's last stop: frees every comparison with its entries and the list. */
void CONV__free_comparisons();
/* At the converter's last stop: frees the class table and the attribute map, and the ids start
   again from the first. */
void CONV__free_ids();
/* At the converter's last stop: frees the class-version cache and forgets the special
   conversion schema. */
void CONV__free_class_versions();

/* Refuses (780013 "Schema name \"%s\" cannot name a schema transmit file", bytes that do not
   print shown as \xNN) a schema name that is empty or holds "/", "\\", "..", a byte below 0x20 or
   0x7F, and a transmit name (NULL: not checked) that is empty, holds "/" or is "." or "..".
   Called before any file or storage is opened for the name. */
void CONV__check_schema_name(const char* name, const char* transmit_name);

/* The schema directory (a ";"-separated list of places) and the special schema directory;
   NULL until set. */
const char* CONV__ask_schema_directory();
const char* CONV__ask_special_schema_dir();
/* The loading list: the schemas whose files are being read, nested reads included. Names
   compare without regard to case ("TS" and "ts" name one transmit file). Ending a name that is
   not loading is an internal error. */
bool CONV__is_loading(const char* name);
void CONV__start_loading(const char* name);
void CONV__end_loading(const char* name);

/* The comparison list of the schema search: pairs of an old schema read and the current schema
   of its name, waiting for CONV_schemas_loaded. Adding is undoable; 780016 for a NULL schema. */
void CONV__add_schema_pair(OM_schema_s* old_schema, OM_schema_s* current_schema);
int CONV__count_schema_pairs();

#endif
