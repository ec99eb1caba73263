#ifndef KELP_PFEDIT_PFEDIT_H
#define KELP_PFEDIT_PFEDIT_H

/* Part files: the partitioned container of a part, either a whole plain file or the stream
   "ZR_PART" (user-defined features: "ZR_UDF") of the storage of that name in a compound file.

   A part file opens as a PFEDIT_stream_s, which reads its 540-byte header and its partition
   table on the first query that needs them; each partition opens as a byte stream of its own
   (kernel partitions inflated when compressed). Failures are raised, not returned: 1780001 a
   corrupt part file, 1780002 not a part file, 1780003 a file too old; file-layer failures with
   the file layer's code; a caller error or a broken inflater as an internal error (65).
   Records handed out are freed by the matching close; texts and summaries with SM_free. */

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/zr_export.h"

#define PFEDIT_ERROR_BASE 1780000
#define PFEDIT_ERROR_COUNT 5000
#define PFEDIT_err_corrupt 1780001
#define PFEDIT_err_not_a_part_file 1780002
#define PFEDIT_err_too_old 1780003
/* An operation this library does not offer for the part file given (an edit-copy from or onto a
   compound file). */
#define PFEDIT_err_not_supported 1780004

/* Sizes of the container format. */
#define PFEDIT_HEADER_SIZE 540
#define PFEDIT_UID_SIZE 104
#define PFEDIT_TEXT_MAX 132
#define PFEDIT_KD_HEADER_MAX 2048
#define PFEDIT_BUFFER_SIZE 8192

/* The storage class stamped on the root of a compound part file written by this system. */
#define PFEDIT_STORAGE_CLASS "{B3C91E61-60FA-11D1-8AD9-0800362FB302}"

ZR_BEGIN_C

/* Kinds of partition. 3 and 4 are further object-manager data, 5 other data: unnamed. */
typedef enum PART_partition_type_e {
  PART_PARTITION_PART_DATA = 1,
  PART_PARTITION_ASSEMBLY = 2,
  PART_PARTITION_OCCURRENCES = 6,
  PART_PARTITION_BODY = 10,
  PART_PARTITION_KERNEL_AUX = 12,
  PART_PARTITION_SHEET = 13,
  PART_PARTITION_TOOL = 14
} PART_partition_type_t;

/* Units of a part as the summary gives them (the header's own word is 0 old, 1 mm, 2 inch). */
typedef enum PART_units_e {
  PART_UNITS_MM = 0,
  PART_UNITS_INCH = 1,
  PART_UNITS_UNKNOWN = 2
} PART_units;

/* One entry of the in-memory partition table; new_offset is the edit-copy's. */
typedef struct PFEDIT_partition_s {
  int32_t id;
  int32_t type;
  int32_t offset;
  int32_t reserved;
  int32_t new_offset;
} PFEDIT_partition_s;

/* The header summary: one block with both texts after it, freed with SM_free. */
typedef struct PFEDIT_header_info_s {
  int release;
  PART_units units;
  char* description;
  char* customer_area;
  int status;
  int codeset;
  int file_contents_hints;
  int16_t extra_words[4]; /* words 412, 414, 416 as stored, then 416 again */
} PFEDIT_header_info_s;

struct CFI__struct_store_s;
struct CFI_header_s;

/* A compound part file: its root, part storage and part stream. */
typedef struct PFEDIT_storage_s {
  char* file_name;
  struct CFI__struct_store_s* file_storage;
  struct CFI__struct_store_s* part_storage;
  struct CFI__struct_store_s* current_stream;
  struct PFEDIT_storage_s* write_file; /* target of a temporary file; NULL otherwise */
  char mode[2];                        /* "R", "W" or "N" */
  int file_type;
  int file_id; /* channel over current_stream, -1 until asked */
  bool plain_target;
} PFEDIT_storage_s;

/* An open part file. The header copy has the release, units, status, lengths, codeset and
   hints words in local order and every other byte as stored. */
typedef struct PFEDIT_stream_s {
  int inchan;
  int outchan; /* -1: the output side of an edit-copy is not open here */
  PFEDIT_storage_s* in_storage;
  PFEDIT_storage_s* out_storage;
  unsigned char header[PFEDIT_HEADER_SIZE];
  int table_position;
  int index_format;
  int n_partitions;
  int table_reserved;
  PFEDIT_partition_s* partitions;
  char kd_header[PFEDIT_KD_HEADER_MAX];
  int kd_header_length; /* -1 until searched; 0 when no usable first header exists */
  bool header_read;
  bool byte_swapped;
  bool has_partition_table;
  /* Beyond the header copy: the part's size in bytes (-1 until asked), the room of the
     table, and the uid as a terminated text. */
  int64_t part_size;
  int partitions_room;
  char uid[PFEDIT_UID_SIZE + 1];
  int64_t out_position; /* where the next byte of the output goes */
} PFEDIT_stream_s;

struct z_stream_s;

/* An open partition. Positions are byte positions in the part; logical ones count delivered
   bytes. */
typedef struct PFEDIT_partition_stream_s {
  PFEDIT_stream_s* owner;
  bool compressed;
  int64_t start;
  int64_t end;
  int64_t position;
  int64_t logical_position;
  int header_left;
  char buffer[PFEDIT_BUFFER_SIZE];
  char* header_next;
  struct z_stream_s* z;
  int64_t size;
  /* What the header delivers in all (the stored or reused text without a final '+'), so that
     a seek back into it can restore it; where the data begin; whether the inflater has
     reached the end of its stream. */
  int header_length;
  int64_t data_start; /* where the stored data follow the stored header text */
  bool z_ended;
} PFEDIT_partition_stream_s;

/* Registers the error table 1780000 and the debug token "PFEDIT". */
ZR_EXPORT void PFEDIT_init_module(void);

/* Opens for reading (mode 1) or for update in place (mode 5); nothing is read yet. */
ZR_EXPORT PFEDIT_stream_s* PFEDIT_open_part(const char* file);
ZR_EXPORT PFEDIT_stream_s* PFEDIT_modify_part(const char* file);
/* Closes input and output and frees the stream; a failed close raises after the free. */
ZR_EXPORT void PFEDIT_close_stream(PFEDIT_stream_s* stream);

/* At most 104 characters, terminated; valid while the stream is open. */
ZR_EXPORT const char* PFEDIT_ask_uid(PFEDIT_stream_s* stream);
ZR_EXPORT PFEDIT_header_info_s* PFEDIT_ask_header_info(PFEDIT_stream_s* stream);
ZR_EXPORT int PFEDIT_ask_partition_count(PFEDIT_stream_s* stream);
/* An index outside the table is an internal error. */
ZR_EXPORT PART_partition_type_t PFEDIT_ask_partition_type(PFEDIT_stream_s* stream, int index);
/* -1 outside the table. */
ZR_EXPORT int PFEDIT_ask_partition_id(PFEDIT_stream_s* stream, int index);
/* A new transient text: "KDASSY", "BODY<id>", "SHEET<id>", "TOOL<id>" or "". An index outside
   the table is an internal error. */
ZR_EXPORT char* PFEDIT_ask_partition_key(PFEDIT_stream_s* stream, int index);
/* The first index with that key (case-sensitive) or id; -1 when none. */
ZR_EXPORT int PFEDIT_partition_lookup(PFEDIT_stream_s* stream, const char* key);
ZR_EXPORT int PFEDIT_partition_lookup_by_id(PFEDIT_stream_s* stream, int id);
ZR_EXPORT int PFEDIT_ask_stream_file_id(PFEDIT_stream_s* stream);

/* NULL for an index outside the table. Close every partition before its part file. */
ZR_EXPORT PFEDIT_partition_stream_s* PFEDIT_partition_open(PFEDIT_stream_s* stream, int index);
/* n is taken as unsigned; a NULL buffer skips. The count delivered, 0 at the end. */
ZR_EXPORT int PFEDIT_partition_read(PFEDIT_partition_stream_s* partition, int n, void* buffer);
/* whence 0 from the start, 1 from the current position; the new logical position. */
ZR_EXPORT int PFEDIT_partition_seek(PFEDIT_partition_stream_s* partition, int offset, int whence);
ZR_EXPORT int PFEDIT_partition_size(PFEDIT_partition_stream_s* partition);
ZR_EXPORT void PFEDIT_partition_close(PFEDIT_partition_stream_s* partition);

/* True when the file opens, its header and table read and every object-manager partition
   starts as one; raises nothing. */
ZR_EXPORT bool PFEDIT_validate_file(const char* file);

/* Compound part files: file type 2 (or another part-file type) or 98; access mode 1 read,
   5 update in place, 3 write: an existing file is replaced by a temporary file in its
   directory when the close succeeds, a new name is created directly. */
ZR_EXPORT PFEDIT_storage_s* PFEDIT_open_storage_file(const char* file, int file_type, int mode);
/* 0 or the first failure's code; frees the record. */
ZR_EXPORT int PFEDIT_close_storage_file(PFEDIT_storage_s* storage, bool abort);
/* Copies every element of the input's part storage, then of its root, that the output's lacks
   (the output's own elements are never overwritten). */
ZR_EXPORT void PFEDIT_copy_remaining_storages(PFEDIT_storage_s* input, PFEDIT_storage_s* output);
/* Header fields of a named part file (the mask bits of CFI_get_file_header), from its file
   attributes and its part header. 0, or the file layer's codes 1020001 to 1020188 as the
   negative numbers 1020000 - code (a missing file: -1), other codes unchanged. */
ZR_EXPORT int PFEDIT_get_part_file_header(const char* file, int mask,
                                          struct CFI_header_s* header);
ZR_EXPORT int PFEDIT_set_part_file_header(const char* file, int mask,
                                          const struct CFI_header_s* header);
/* A channel over the part stream, made on first use and released by the close. */
ZR_EXPORT int PFEDIT_ask_storage_file_id(PFEDIT_storage_s* storage);
ZR_EXPORT struct CFI__struct_store_s* PFEDIT_ask_storage(PFEDIT_storage_s* storage);
/* 0 and a new summary in *info, which the caller frees with SM_free. */
ZR_EXPORT int PFEDIT_get_part_header_info(const char* file, PFEDIT_header_info_s** info);

/* ---- Edit-copy ---- */

/* A pair of texts: an old name and its new name, or a part and its directory. Each text and
   the array are transient blocks, as PFEDIT_add_name_pair and PFEDIT_add_part_dir make them;
   the owner frees them with SM_free. */
typedef struct PFEDIT_name_pair_s {
  char* old_name;
  char* new_name; /* NULL: the name is known but not renamed */
} PFEDIT_name_pair_s;

typedef struct PFEDIT_name_pair_list_s {
  int count;
  PFEDIT_name_pair_s* pairs;
} PFEDIT_name_pair_list_s;

typedef struct PFEDIT_part_dir_s {
  char* part;
  char* directory;
} PFEDIT_part_dir_s;

typedef struct PFEDIT_part_dir_list_s {
  int count;
  PFEDIT_part_dir_s* parts;
} PFEDIT_part_dir_list_s;

/* What an edit-copy changes. Names are compared as leaf names, case ignored; a lookup takes the
   first pair whose old name matches. Case changes touch ASCII letters only. */
typedef struct PFEDIT_options_s {
  bool clear_directories;      /* every reference's directory becomes empty */
  bool upper_case_names;       /* names not renamed: upper case (after lower case) */
  bool lower_case_names;       /* names not renamed: lower case */
  bool lower_case_directories; /* directories not replaced: lower case */
  PFEDIT_name_pair_list_s directory_pairs; /* old directory -> new directory */
  PFEDIT_name_pair_list_s name_pairs;      /* old part name -> new part name */
  PFEDIT_name_pair_list_s part_directories; /* part name -> its directory */
  bool strip_revisions;                     /* new names are stored without their revision */
  /* The lookup name of a reference from its recorded directory: a new transient block that the
     edit frees, or NULL to use the recorded name. */
  char* (*name_from_spec)(const char* spec);
} PFEDIT_options_s;

/* Clears every field; strip_revisions follows OM_ask_multiple_revisions_supported. */
ZR_EXPORT void PFEDIT_init_options(PFEDIT_options_s* options);
/* Append transient copies (a NULL text stays NULL), growing the array by one. */
ZR_EXPORT void PFEDIT_add_name_pair(PFEDIT_name_pair_list_s* list, const char* old_name,
                                    const char* new_name);
ZR_EXPORT void PFEDIT_add_part_dir(PFEDIT_part_dir_list_s* list, const char* part,
                                   const char* directory);
/* Copies the part file `file` to new_file, renaming the part and the parts it references
   and rewriting their directories as options say; every length, offset and table entry that
   moves is corrected. new_file may name file itself or an existing file, which is replaced only
   when the copy is complete; NULL writes nothing and only counts. NULL options are the cleared
   ones of PFEDIT_init_options. Gives the number of changes.
   The copy has the outer form of its input: a compound input gives a compound file holding the
   input's storages and streams beside the copied part, and none of the file it replaces.
   On failure nothing is written and an existing target stays as it was. */
ZR_EXPORT int PFEDIT_edit_part_file(const PFEDIT_options_s* options, const char* file,
                                    const char* new_file);
/* Appends to list each part that file references, once, with the first non-empty directory
   recorded for it; writes nothing. */
ZR_EXPORT void PFEDIT_ask_referenced_parts(const char* file, PFEDIT_part_dir_list_s* list);

ZR_END_C

#endif
