#ifndef KELP_POSIX_POSIX_H
#define KELP_POSIX_POSIX_H

/* The POSIX calls the file interface is written against: directory searches, file status and
   times, sleep, process pipes and temporary files. On Linux these are the native calls, with
   their errno values; the few places where the layer adds something are said below. */

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/zr_export.h"

ZR_BEGIN_C

/* A directory search (persistent storage). The next entry is always fetched one ahead, so the
   search knows it is at its end when it hands out the last entry; the entry handed out last is
   the current one, whose status POSIX_dirstat gives. */
typedef struct POSIX_dir_s {
  DIR* handle;
  bool have_look_ahead;
  struct dirent look_ahead;
  bool have_current;
  struct dirent current;
  struct dirent entry; /* handed to the caller */
  bool at_end;
} POSIX_dir_s;

/* NULL with errno (ENOTDIR, ENOENT, EACCES, ...) when the directory cannot be searched. */
ZR_EXPORT POSIX_dir_s* POSIX_opendir(const char* path);
/* The next entry, "." and ".." included, or NULL at the end (errno unchanged) or on a failure
   (errno set). */
ZR_EXPORT struct dirent* POSIX_readdir(POSIX_dir_s* dir);
/* Ends the search and frees it: false when the handle was closed, true when it could not be. */
ZR_EXPORT bool POSIX_closedir(POSIX_dir_s* dir);

/* 0 and the status, or -1 with errno. Symbolic links are followed. st_ctime is the creation
   time: the birth time where the file system records one, else the modification time; an
   access time of 0 is the modification time too. */
ZR_EXPORT int POSIX_filestat(const char* path, struct stat* st);
/* The same for the current entry of a search; -1 with EINVAL before the first entry. */
ZR_EXPORT int POSIX_dirstat(POSIX_dir_s* dir, struct stat* st);
/* times[0] is the modification time, times[1] the access time (the reverse of utimbuf). The
   file must open for writing; 0, or -1 with errno. */
ZR_EXPORT int POSIX_setfiletime(const char* path, const time_t times[2]);

/* Sleeps the whole time, even when signals interrupt it; 0. */
ZR_EXPORT int POSIX_sleep(unsigned seconds);
ZR_EXPORT FILE* POSIX_popen(const char* command, const char* mode);
ZR_EXPORT int POSIX_pclose(FILE* stream);
ZR_EXPORT int POSIX_pipe(int fds[2]);
/* A stream open for reading and writing on a file with no name: it is gone when closed. Made
   in $TMPDIR when that is an absolute directory, else /tmp; NULL with errno when not even the
   C library's tmpfile can make one. */
ZR_EXPORT FILE* POSIX_tmpfile(void);

/* Keeps code as the last operating-system error and sets errno from the Windows error table
   (for codes that come from Windows-format data). */
ZR_EXPORT void POSIX_map_dos_error(unsigned long code);

/* Inside the library only. */
unsigned long POSIX__ask_last_os_error(void);
/* The errno of a Windows error code. */
int POSIX__errno_of_dos_error(unsigned long code);

ZR_END_C

#endif
