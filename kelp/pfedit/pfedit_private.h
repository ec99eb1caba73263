#ifndef KELP_PFEDIT_PFEDIT_PRIVATE_H
#define KELP_PFEDIT_PFEDIT_PRIVATE_H

// Module-private steps of the part-file streams, shared by its sources and its tests.

#include <cstdint>

#include "kelp/error/error.h"
#include "kelp/pfedit/pfedit.h"

// Offsets of the header words the reader uses.
#define PFEDIT__OFF_MAGIC 2
#define PFEDIT__OFF_RELEASE 8
#define PFEDIT__OFF_FIRST_DIR_HIGH 16
#define PFEDIT__OFF_FIRST_DIR_LOW 18
#define PFEDIT__OFF_HINTS 20
#define PFEDIT__OFF_STATUS 30
#define PFEDIT__OFF_DESCRIPTION_LENGTH 32
#define PFEDIT__OFF_DESCRIPTION 34
#define PFEDIT__OFF_CUSTOMER_LENGTH 166
#define PFEDIT__OFF_CUSTOMER 168
#define PFEDIT__OFF_UID 304
#define PFEDIT__OFF_UNITS 408
#define PFEDIT__OFF_CODESET 410
#define PFEDIT__OFF_EXTRA 412

// The oldest release this reader understands.
#define PFEDIT__MIN_RELEASE 19

// Writes a trace line to the system log and to standard output when checking is on and the
// token "PFEDIT" is set.
void PFEDIT__trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool PFEDIT__tracing();

// Raises a failed file-layer call: "cfi error <status> - <text>", code 1020000 - status for a
// negative status, the status itself otherwise.
[[noreturn]] void PFEDIT__raise_cfi(const char* file, int line, int status, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Raises 1780001 with the message.
[[noreturn]] void PFEDIT__raise_corrupt(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Reads n bytes of the part at position into buffer; every read positions the channel first,
// since several partitions share it.
void PFEDIT__read_at(PFEDIT_stream_s* stream, int64_t position, int n, void* buffer);
// Writes n bytes at the output's end, or over bytes already written, the output then going on
// at its end.
void PFEDIT__write(PFEDIT_stream_s* stream, int n, const void* buffer);
void PFEDIT__write_at(PFEDIT_stream_s* stream, int64_t position, int n, const void* buffer);
// Ends a stream after a failure: the input closed (a compound file opened for update without
// its changes), the output discarded (an existing target stays), the record freed. Raises
// nothing.
void PFEDIT__abandon_stream(PFEDIT_stream_s* stream);
// The size of the part in bytes, asked once.
int64_t PFEDIT__part_size(PFEDIT_stream_s* stream);
// True when [position, position + length) lies inside the part.
bool PFEDIT__inside(PFEDIT_stream_s* stream, int64_t position, int64_t length);

void PFEDIT__read_header(PFEDIT_stream_s* stream);
void PFEDIT__read_partition_table(PFEDIT_stream_s* stream);

// Decoding of words in the byte order of the file, and big-endian ones.
uint16_t PFEDIT__file_u16(const PFEDIT_stream_s* stream, const unsigned char* p);
uint32_t PFEDIT__file_u32(const PFEDIT_stream_s* stream, const unsigned char* p);
uint32_t PFEDIT__big_u32(const unsigned char* p);
// A header word kept in local order in the header copy.
int16_t PFEDIT__header_word(const PFEDIT_stream_s* stream, int offset);

// The first-header search of kernel partitions; runs once per stream.
void PFEDIT__find_first_kernel_header(PFEDIT_stream_s* stream);

// Refuses an index outside the table: the assertion at checking level 1 or more, then, when
// refuse is set, an internal error; false for a bad index.
bool PFEDIT__check_index(PFEDIT_stream_s* stream, int index, bool refuse);

// Compound files. Whether a named file is a compound file.
bool PFEDIT__is_storage_file(const char* name);
// Opens file for writing a new version (access mode 3) that takes none of the folders of a
// compound file it replaces: its close commits as over a plain target, so only the part's
// transacted folder data goes in besides what the writer put there.
PFEDIT_storage_s* PFEDIT__open_storage_without_old_folders(const char* file, int file_type);
/* As PFEDIT_copy_remaining_storages, for an output that replaces its own input: only the part
   storage's elements and the part's own storages; the folders are the commit's. */
void PFEDIT__copy_part_storages(PFEDIT_storage_s* input, PFEDIT_storage_s* output);

// The seam to the quick-access folders at the close of a written file. The commit writes the
// part's transacted folder data into write (source: the old file's root when a new version
// replaces it; in_place: write is the part file itself, opened for update) and keeps the
// transacted data; 0 or a code. The release drops the data once the written file is in place.
int PFEDIT__commit_folder_data(const char* filename, CFI__struct_store_s* source,
                               CFI__struct_store_s* write, bool in_place);
void PFEDIT__release_folder_data(const char* filename);
// Tests: functions the seam calls instead (null: the seam's own behaviour).
typedef int (*PFEDIT__commit_folder_data_fn_t)(const char* filename, CFI__struct_store_s* source,
                                               CFI__struct_store_s* write, bool in_place);
typedef void (*PFEDIT__release_folder_data_fn_t)(const char* filename);
void PFEDIT__set_folder_data_hooks(PFEDIT__commit_folder_data_fn_t commit,
                                   PFEDIT__release_folder_data_fn_t release);

// The header summary built from an open stream's header copy.
PFEDIT_header_info_s* PFEDIT__build_header_info(PFEDIT_stream_s* stream);

#endif
