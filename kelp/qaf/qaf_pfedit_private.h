#ifndef KELP_QAF_QAF_PFEDIT_PRIVATE_H
#define KELP_QAF_QAF_PFEDIT_PRIVATE_H

/* Inside the library only: the commit of transacted folder data as the part-file layer runs it
   when it writes a part file. Unlike QAF_commit_transacted_data it keeps the transaction file
   and the file map, so that a close that fails after the commit loses nothing; the part-file
   layer releases them once the written file is in place. */

#include "kelp/cfi/cfi.h"

ZR_BEGIN_C

/* The commit into write from source (NULL when there is none). in_place: write is the part
   file's own root being updated (source is ignored): the tree is completed from write itself,
   and deleted folders and deleted elements below rebuilt storages are destroyed in it. The
   status as QAF_commit_transacted_data gives it; failures are raised. */
int QAF__commit_for_close(const char* filename, CFI__struct_store_s* source,
                          CFI__struct_store_s* write, bool in_place);
/* Deletes the part's transaction file and file map, as a discard does. Raises nothing. */
void QAF__release_transacted_data(const char* filename);
/* Whether a name is one of the part's own storages, among the children of a part file's root. */
bool QAF__is_part_storage(const char* name);

ZR_END_C

#endif
