#ifndef KELP_RM_RM_H
#define KELP_RM_RM_H

/* Object-manager files as a section of an open file channel: a 32-bit count, big-endian,
   followed by that many bytes. This is the form of an object-manager partition of a part file,
   so any object-manager file can be read from, or written as, such a section of any binary
   channel.

   RM_set_om_io_functions installs the five functions below in the object manager's I/O table
   (kelp/om/dictionary/om_io.h). The section's state is one for the whole process: one section at a time.
   Callers save the installed I/O functions first and put them back afterwards.

   Positions the object manager sees count from the first byte after the count word. Channel
   positions are unsigned 32-bit: a position outside 0 to 4294967295, or before the first byte
   of the section, is refused with errno EINVAL and moves nothing.

   A failing file-layer call writes one line naming the step to the system log, then the
   section's state, sets errno (file-layer -14 EBADF, -120 ENOSPC, -9, -10 and -11 EACCES, any
   other EIO) and gives -1. After a full disk further writes fail at once with ENOSPC, and the
   close leaves the count at its placeholder 0 and gives -1 with ENOSPC: a truncated section is
   never reported as written. */

#include "kelp/om/dictionary/om_io.h"
#include "kelp/zr_export.h"

ZR_BEGIN_C

/* The channel the next open takes its section from; -1 until set. */
ZR_EXPORT void RM_set_cfi_file(int channel);
ZR_EXPORT int RM_ask_cfi_file(void);

/* Installs RM_cfi_open, RM_cfi_read, RM_cfi_write, RM_cfi_close and RM_cfi_seek. */
ZR_EXPORT void RM_set_om_io_functions(void);

/* The section starts at the channel's current position. Reading (direction 0): reads the
   count; a negative count gives -1 with EIO. Writing (any other direction): writes a count of
   0 that the close replaces. name is not used. 0, or -1 with errno. */
ZR_EXPORT int RM_cfi_open(const char* name, OM_io_direction_t direction);
/* Bytes read, at most what is left of the section; 0 at or past its end and when the channel
   reports its end of file; -1 with errno. handle is not used, nor is it below. */
ZR_EXPORT int RM_cfi_read(int handle, void* buffer, unsigned count);
/* count, 0 when the channel reports its end of file, or -1 with errno (EINVAL for a count
   above 2147483647, which the channel cannot take in one call). */
ZR_EXPORT int RM_cfi_write(int handle, const void* bytes, unsigned count);
/* Writing: puts the section's length in the count word. The channel is left after the section.
   0, or -1 with errno. */
ZR_EXPORT int RM_cfi_close(int handle);
/* whence 0: to offset, which is the answer. whence 1: by offset, the answer the new offset
   (offset 0 only tells). whence 99: the channel position of the byte at offset, without
   moving. whence 2 raises 630025 "SEEK_END not implemented", any other whence 630025 "Invalid
   whence argument %d". Writing, moving past the end extends the section. -1 with errno on
   failure. */
ZR_EXPORT long RM_cfi_seek(int handle, long offset, int whence);

ZR_END_C

#endif
