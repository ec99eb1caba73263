#ifndef KELP_QAF_QAF_QUERIES_PRIVATE_H
#define KELP_QAF_QAF_QUERIES_PRIVATE_H

/* Inside the library only: the path walk of the operations on folders by name. */

#include "kelp/qaf/qaf.h"

ZR_BEGIN_C

/* Whether every component of location is there in the storage file (a stream only as the
   last): *exists. A storage file that is missing or no compound file means "does not exist"
   with status 0; any other failure is the status, and is not raised. Everything the walk
   opened is closed again; a storage file an open folder holds stays open. */
int QAF__ask_path_exists(const char* storage_filename, const char* location, bool* exists);

ZR_END_C

#endif
