#ifndef KELP_NAT_NAT_H
#define KELP_NAT_NAT_H

/* Translation files: message texts in one language, as a table of (source, translation) pairs
   sorted by source text, and a header naming the language. Files of type 84 ("LANG"), read in
   512-byte blocks through a record channel.

   Every reader returns a status: 0 on success, -38 ("Invalid file format") for a file that is
   not a translation file or whose header, index or text area does not fit the file, or the
   negative channel status of a failed read. Nothing here raises. */

#include <stdint.h>

#include "kelp/mach/mach.h"
#include "kelp/zr_export.h"

#define NAT_FILE_TYPE 84
#define NAT_NAME_LENGTH 20
#define NAT_BLOCK_SIZE 512
/* Bytes read through the channel at a time: 63 blocks. */
#define NAT_PIECE_SIZE 32256
#define NAT_NEW_HEADER_SIZE 72
#define NAT_OLD_HEADER_SIZE 56

ZR_BEGIN_C

/* The reader's form of the header. Block numbers keep their low 16 bits; the language name is
   NUL-terminated only when it is shorter than 20 characters. */
typedef struct NAT_file_header_s {
  int32_t file_type;
  int32_t version;
  int32_t carried;
  int16_t carried_short;
  int32_t entries;
  int16_t index_block;
  int32_t index_size;
  int16_t text_block;
  int32_t text_size;
  char language[NAT_NAME_LENGTH];
} NAT_file_header_s;

/* Byte offsets into the text area. */
typedef struct NAT_indextable_s {
  int32_t source;
  int32_t translation;
} NAT_indextable_s;

/* Opens name as a record channel of type 84; *channel is -1 until it opens. mode as
   CFI_open_file. */
ZR_EXPORT int NAT_open_file(const char* name, int mode, int* channel);
/* representation points at a pair: [0] the file's (the machine's own with the file's byte
   order), [1] the machine's. The new form sets both up; the old form, always in the machine's
   byte order, leaves them alone. */
ZR_EXPORT int NAT_read_header(int channel, MACH_representation_s* representation,
                              NAT_file_header_s* header);
/* *index: a new persistent block of header->entries pairs (NULL for none), freed by the
   caller; every offset lies inside the text area the header names. Pairs are in the file's
   byte order only from version 4 on; earlier versions are read in the machine's. */
ZR_EXPORT int NAT_read_indextable(int channel, const MACH_representation_s* representation,
                                  const NAT_file_header_s* header, NAT_indextable_s** index);
/* *texts: a new persistent block of the text area (NULL when it is empty), freed by the caller.
   The area must end with a NUL, so every text that starts in it ends in it. */
ZR_EXPORT int NAT_read_text(int channel, const MACH_representation_s* representation,
                            const NAT_file_header_s* header, const NAT_indextable_s* index,
                            char** texts);

ZR_END_C

#endif
