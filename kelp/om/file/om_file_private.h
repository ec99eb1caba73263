#ifndef KELP_OM_FILE_OM_FILE_PRIVATE_H
#define KELP_OM_FILE_OM_FILE_PRIVATE_H

/* Inside the library only: the object-file reader's state and its input layer.

   One OM_read_data_s lives for one read. Everything it points at is transient storage taken
   under the storage mark the read sets, and goes when the read releases the mark; nothing of
   it outlives the read except the returned array, which is moved out of the mark first.

   Counts read from a file are int32 in the file and int here; positions and sizes worked out
   from them are 64-bit, so that no count can wrap a size. */

#include <stdint.h>

#include "kelp/mach/mach.h"
#include "kelp/om/dictionary/om_io.h"
#include "kelp/om/file/om_read.h"
#include "kelp/om/om.h"
#include "kelp/tag/tag.h"

/* Codes the reader raises. */
#define OM__code_open_failed 580027
#define OM__code_read_failed 580028
#define OM__code_bad_format 580037
#define OM__code_close_failed 580038
#define OM__code_corrupt 580044
#define OM__code_not_om_file 580062
#define OM__code_end_of_file 580066
#define OM__code_seek_failed 580104
#define OM__code_bad_n_objects 580107
#define OM__code_no_root 580109
#define OM__code_string_too_long 580136
#define OM__code_bad_class_entry 580504

/* The two input buffers over the one open handle. */
#define OM__main_buffer 0
#define OM__offset_buffer 1
#define OM__buffer_size 8192
/* Entries of one page of the sub-file-id table that a partial read loads when it needs it. */
#define OM__sub_file_id_page 2048

/* Longest names of the class table and the optional-attribute table. */
#define OM__max_schema_name 18
#define OM__max_class_name 27

/* One value-holder entry per attribute type 0 to 19 and per form (scalar, array). */
#define OM__n_builtin_entries 40

/* Bits of the options word of the by-class entry points. */
#define OM__option_subclasses 0x1
#define OM__option_invert 0x2
#define OM__option_preprocess_stubs 0x4
#define OM__option_load_classes_pre_v7 0x8
#define OM__option_non_current_schemas 0x10

ZR_BEGIN_C

/* One of the two buffers. */
typedef struct OM__file_buffer_s {
  unsigned char* memory; /* NULL until the first fill */
  int size;              /* bytes of memory */
  int left;              /* bytes between the cursor and the end of the filled part */
  int filled;            /* bytes of the last fill */
  int cursor;            /* index of the next byte in memory */
  long position;         /* data position just after the last filled byte; -1 before a fill */
} OM__file_buffer_s;

/* One class-table entry (or a built-in value-holder entry). The file's fields are filled as
   the class table is read; the rest by class resolution, the choice of the current class and
   the instance layout. */
typedef struct OM__file_class_entry_s {
  int kind;                                  /* 2 or 6; 0 for a built-in entry */
  char schema_name[OM__max_schema_name + 1]; /* NUL-terminated, converted */
  int schema_version;                        /* after the adjuster and the transient rule */
  char class_name[OM__max_class_name + 1];
  int sub_file_id; /* kind 6 only, else 0 */
  int parent;      /* format 7: index of the superclass's entry or -1; older formats: -2 */
  int instance_count;

  /* Instance layout. */
  long first_object;
  long first_sub_file_id_index; /* tagged entries, else -1 */
  long first_untagged_index;    /* untagged entries, else -1 */

  /* Resolution. */
  bool resolved;
  OM_class_s* file_class;    /* the saved class (old classes have negative ids), or NULL */
  OM_class_s* current_class; /* the class to create the objects in, NULL when not read */
  int class_id_cache;        /* the class id found by name; OM_empty_c until asked */
  void* record_plan;         /* built by the record reader when first needed */
  void* change_class_fn;     /* the saved class's change-class function, or NULL */
  bool tagged;
  bool root_object_class;
  bool selected;
  bool explicitly_selected;
} OM__file_class_entry_s;

/* One optional-attribute handle table entry: what the file names, and the pair it resolves
   to. */
typedef struct OM__file_opt_att_entry_s {
  int kind; /* 3 or 7 (any other kind byte is read as 3) */
  char schema_name[OM__max_schema_name + 1];
  int schema_version;
  char class_name[OM__max_class_name + 1];
  char attribute_name[OM__max_class_name + 1];
  int sub_file_id; /* kind 7 only, else 0 */
  OM_attribute_s* old_attribute;
  OM_attribute_s* current_attribute;
} OM__file_opt_att_entry_s;

/* The per-object function of OM_selective_read_file_with_fn. */
typedef void (*OM__per_object_fn_t)(void* data, OM_object_s* object, int* n_tags,
                                    unsigned** tags);

/* The reader state. */
typedef struct OM_read_data_s {
  /* ---- Request ---- */
  TAG_file_s* file;
  OM_root_object_s* root_object;
  OM_object_s* untagged_objects; /* the root's untagged-object vector, or NULL */
  const int* classes;            /* selected class ids */
  int n_classes;                 /* their number (absolute value) */
  bool selects_classes;          /* by class, or an object list whose classes are known */
  bool negative_count;
  bool subclasses;           /* option 0x1 */
  bool invert;               /* option 0x2 */
  bool preprocess_stubs;     /* option 0x4 */
  bool load_classes_pre_v7;  /* option 0x8 */
  bool non_current_schemas;  /* option 0x10 */
  const unsigned* requested_tags;
  int n_requested_tags;             /* the caller's count of requested_tags */
  int n_requested;                  /* the stubs among them: requested_sub_file_ids */
  unsigned* requested_sub_file_ids; /* sorted ascending */
  OM__per_object_fn_t per_object_fn;
  void* per_object_data;
  int* returned_count;            /* the caller's out-parameters, or NULL */
  OM_object_s*** returned_array;
  bool full_load;
  bool read_remaining;
  bool schema_file;
  bool as_current;
  OM_schema_s** old_schemas;
  int n_old_schemas;
  int old_schemas_capacity;
  int load_state;  /* the tag file's load state while reading */
  bool pim_hookup;
  bool ignore_bad_pointers;

  /* ---- Header ---- */
  const char* name;  /* the name opened */
  int format;
  int flags;
  bool conversion_needed;
  MACH_representation_s representation; /* the writer's */
  bool vms_names;                       /* the writer's machine named a VMS file system */
  int n_objects;                        /* N */
  int returned_object;                  /* the returned-object index */
  int n_entries;                        /* C */
  char* current_name;                   /* the open name cut at its last blank */
  char* saved_leaf;                     /* NULL when it equals the current name */
  int n_external;                       /* X */
  int n_files;                          /* F */
  long files_offset;                    /* of the file reference table */

  /* ---- Tables ---- */
  OM__file_class_entry_s* entries; /* C entries, grown as the class table is read */
  OM__file_class_entry_s builtin_entries[OM__n_builtin_entries];
  OM__file_opt_att_entry_s* opt_atts; /* H entries, grown as the table is read */
  int n_opt_atts;
  OM_object_s** objects;       /* N slots, allocated once the offset table is passed */
  unsigned char* referenced;   /* N bits */
  long offsets_position;       /* of the object offset table */
  unsigned* sub_file_ids;      /* S entries, paged for partial reads */
  int n_sub_file_ids;          /* S */
  int n_sub_file_ids_in_memory; /* entries read with the table; the rest is paged */
  long sub_file_ids_position;  /* of the first entry */
  unsigned char* page_loaded;  /* one flag per page, NULL without pages */
  int n_pages;
  long n_returned_size;        /* objects the returned array is made for */
  OM_object_s** returned;      /* the array being filled */
  long n_returned_filled;

  /* ---- Input ---- */
  int handle;     /* the open handle, -1 when not open */
  long base;      /* the seek function's answer right after open: position 0 of the data */
  OM__file_buffer_s buffers[2];
  int following;  /* the buffer whose fills the handle's position follows, -1: none */

  /* ---- Progress ---- */
  long current_object; /* number of the object being read, -1 when none */
  long n_created;
  bool resynchronise;
  bool preprocessed_stubs;

  /* ---- File and external references (om_file_refs.cpp) ---- */
  struct OM__file_refs_s* refs; /* NULL until that module needs it */

  void* result; /* the object the read returns */

  /* ---- The loader's state (om_file_load.cpp) ---- */
  struct OM__file_load_s* load; /* NULL until the object records are read */

  /* ---- Format-4 save-audit records (om_file_record.cpp) ---- */
  unsigned char* format_4_owned; /* N bits: a record a format-4 sub-object field already owns */
  /* The frames of the records being filled (om_file_record.cpp), in the read's storage mark;
     NULL until a record is read. */
  struct OM__frame_stack_s* frames;
} OM_read_data_s;

/* ---- Input layer ----

   Position 0 of the data is where the handle stood right after open (data->base); every seek
   is made from the start, to base + position. A move within the filled part of a buffer, and a
   move by 0, make no seek. */

/* Makes the state of a read that has nothing open and nothing filled. */
void OM__file_init_input(OM_read_data_s* data);
/* Refills buffer b, seeking first when the handle follows another buffer. */
void OM__file_fill(OM_read_data_s* data, int b);
/* n bytes of buffer b into destination, or skipped with a NULL destination. */
void OM__file_read_bytes(OM_read_data_s* data, int b, void* destination, long n);
/* Moves buffer b by k bytes. */
void OM__file_move(OM_read_data_s* data, int b, long k);
/* The data position of buffer b's cursor. */
long OM__file_position(const OM_read_data_s* data, int b);
/* Typed reads from buffer 0 in the writer's representation. */
int OM__file_read_int8(OM_read_data_s* data);
int OM__file_read_int16(OM_read_data_s* data);
int OM__file_read_int32(OM_read_data_s* data);
float OM__file_read_float(OM_read_data_s* data);
double OM__file_read_double(OM_read_data_s* data);
void OM__file_skip_int32(OM_read_data_s* data);
/* n characters of buffer 0 into destination, converted to the local character set. */
void OM__file_read_chars(OM_read_data_s* data, char* destination, long n);
/* Bytes up to and including a NUL, at most 255 characters before it, as a new unshared
   string. */
OM_string_s* OM__file_read_c_string(OM_read_data_s* data);
/* An int32 length, then that many characters, in new transient storage with a NUL added. The
   storage grows with what is read, so a length the data does not back ends in 580066. */
char* OM__file_read_counted_chars(OM_read_data_s* data, const char* field);
/* At the object offset table: primes the offset buffer with what buffer 0 holds of it and
   moves buffer 0 past the table's 4 N bytes. */
void OM__file_start_offsets(OM_read_data_s* data);
/* The offset of object i's record, through the offset buffer. */
long OM__file_object_offset(OM_read_data_s* data, long i);
/* After the offset table: reads the sub-file-id table, paged for a partial read. */
void OM__file_read_sub_file_ids(OM_read_data_s* data);
/* Entry k of the sub-file-id table, loading its page when needed. */
unsigned OM__file_sub_file_id(OM_read_data_s* data, long k);
/* The read diagnostics, to the system log. Raises nothing. */
void OM__file_write_diagnostics(OM_read_data_s* data);
/* A negative count or length from the file is corrupt data naming the field. */
int OM__file_check_count(int value, const char* field);
/* Raises 580066 naming the field when the data does not hold n more bytes after buffer 0's
   cursor, so that nothing is sized by a count before the data backs it. Reads one byte ahead at
   most; the cursor stays where it is. */
void OM__file_check_available(OM_read_data_s* data, long n, const char* field);

/* ---- The reader's settings, as the read sequence and the record reader use them ---- */

/* The saved schema version to use: through the adjuster, then 0 becomes 1 unless the schema
   was declared a saved transient one; always 1 for 0 while bad pointers are ignored. */
int OM__adjust_schema_version(const char* schema_name, int version);
/* Whether OM_IGNORE_BAD_POINTERS was set when the first read asked. */
bool OM__ask_ignore_bad_pointers(void);
bool OM__ask_pim_hookup_active(void);
OM_tag_file_post_read_fn_t OM__ask_tag_file_post_read(void);
OM_string_conversion_fn_t OM__ask_string_conversion_fn(void);
OM_korean_conversion_fn_t OM__ask_korean_conversion_fn(void);
OM_resolve_ref_callback_fn_t OM__ask_resolve_ref_callback(void);

ZR_END_C

#ifdef __cplusplus
#include <functional>
#include <string>
#include <vector>

/* A read of steps 1 to 9 for the tests and the fuzz target: whole, or by class. */
struct OM__file_tables_request_s {
  const char* name = nullptr;
  TAG_file_s* file = nullptr;  /* may be NULL: no load state is asked or set */
  OM_root_object_s* root = nullptr;
  bool by_class = false;
  int n_classes = 0; /* negative: unselected classes stay unresolved */
  const int* classes = nullptr;
  int options = 0;
  bool returned_array = false; /* as OM_read_file_by_class */
  /* Entries of the sub-file-id table and object offsets to look up; every one when all_. */
  bool all_sub_file_ids = true;
  std::vector<long> sub_file_id_lookups;
  bool all_offsets = true;
  std::vector<long> offset_lookups;
  /* Called with the read open after the tables, before the dump is taken: the record decoder's
     tests read records here. */
  std::function<void(OM_read_data_s*)> after_tables;
};

/* What steps 1 to 9 made of the file. */
struct OM__file_tables_dump_s {
  bool opened = false;
  int format = 0, flags = 0;
  bool conversion_needed = false, vms_names = false;
  std::string current_name, saved_leaf; /* saved_leaf "(none)" when dropped */
  bool has_saved_leaf = false;
  int n_objects = 0, returned_object = 0, n_entries = 0, n_external = 0, n_files = 0;
  long files_offset = 0;
  std::vector<OM__file_class_entry_s> entries;
  std::vector<OM__file_opt_att_entry_s> opt_atts;
  long offset_buffer_size = 0;
  std::vector<long> offsets;        /* in the order looked up */
  int n_sub_file_ids = 0, n_sub_file_ids_in_memory = 0, n_pages = 0;
  std::vector<unsigned> sub_file_ids; /* in the order looked up */
  long returned_size = 0;
  /* Everything above but the opened flag and the conversion, one fact a line, so that files
     that differ only in their representation give the same text. */
  std::string text() const;
};

void OM__read_file_tables(const OM__file_tables_request_s& request, OM__file_tables_dump_s* dump);
#endif

#endif
