#ifndef KELP_NLM_NLM_PRIVATE_H
#define KELP_NLM_NLM_PRIVATE_H

/* Inside the library only: the loaded-file records, reachable from the tests and the fuzz
   target, which build files without keeping them. */

#include "kelp/nat/nat.h"
#include "kelp/nlm/nlm.h"

struct NLM__entry_s {
  const char* source;
  char* translation; /* into the text area, or a persistent text of the module */
  int hits;
};

struct NLM__file_s {
  NLM__file_s* next;
  char* path;
  int version;
  NLM__entry_s* entries;
  char* texts;
  int count;
  char language[NAT_NAME_LENGTH];
  int text_size;
};

/* Opens, reads and builds one file without adding it to the loaded list; NULL with *status. */
NLM__file_s* NLM__read_file(const char* path, int* status);
void NLM__free_file(NLM__file_s* file);
/* The entry of the first n characters of key in one file, counted as used (a version-4
   translation is put into the session code set on its first use); NULL when absent. */
const char* NLM__lookup_in(NLM__file_s* file, const char* key, int n);
/* The loaded files in load order. */
NLM__file_s* NLM__ask_loaded_files();
/* The texts that are never reported, *count of them. */
const char* const* NLM__ask_exceptions(int* count);

#endif
