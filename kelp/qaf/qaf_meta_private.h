#ifndef KELP_QAF_QAF_META_PRIVATE_H
#define KELP_QAF_QAF_META_PRIVATE_H

/* Inside the library only: the "qafmetadata" document worked on in a buffer, beneath the
   operations that read and write it through the folder. data is the folder's content, length
   bytes; a NULL data is a folder without content, which holds an empty document.

   Each gives 0, or: 3315004 when the XML library cannot be bound or the document cannot be
   serialised; the library's own status when the data does not parse; 3340000 when the library
   reported nothing but left no document, or a document whose root is not "folderContents". A
   stored time text that does not convert raises an internal error. */

#include "kelp/qaf/qaf_private.h"

/* A trace line of the token "qaf", to the system log and to standard output. */
#define QAF_TRACE(...)                           \
  do {                                           \
    if (QAF__tracing()) QAF__trace(__VA_ARGS__); \
  } while (false)

ZR_BEGIN_C

/* Removes the metadata entries of folder and of every location beneath it from the part's
   metadata folder, opened "WT" (called by the transacted delete). */
int QAF__meta_delete_folder_entry(const char* filename, const char* folder);

/* Records the times that stats->flags mark as given for the location folder. *text receives the
   new document, a transient string for SM_free, or NULL on failure. */
int QAF__meta_set_in_buffer(const char* data, int length, const char* folder,
                            const QAF_folder_stats_s* stats, char** text);
/* Removes the entries of folder and of every location beneath it; *text as above. */
int QAF__meta_delete_in_buffer(const char* data, int length, const char* folder, char** text);
/* The record of the entry with exactly this location, or NULL when there is none. */
int QAF__meta_ask_in_buffer(const char* data, int length, const char* folder,
                            QAF_folder_stats_s** stats);
/* The locations of the entries in document order (NULL array for none). */
int QAF__meta_folders_in_buffer(const char* data, int length, int* num_folders, char*** folders);

ZR_END_C

#endif
