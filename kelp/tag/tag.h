#ifndef KELP_TAG_TAG_H
#define KELP_TAG_TAG_H

/* The tag manager: persistent 32-bit handles of objects, the tag files they belong to, their
   handles as text and the events raised as tags come and go.

   A tag's page is tag >> 6 and its slot tag & 63; tag 0 never names an object. Every change is
   recorded with the system's undo markpoints, a page, a file or a table at most once per tag
   mark, so a caller that sets a markpoint also starts a tag mark for each data manager it
   changes (TAG_place_undo_mark, TAG_undo_mark_set). */

#ifndef __cplusplus
#include <stdbool.h>
#endif
#include <stdint.h>

#include "kelp/zr_export.h"
#include "kelp/tag/tag_groups.h"

#define NULL_TAG 0u
/* The number of entries of a tag page. */
#define TAG_PAGE_SIZE 64
/* The largest number of page rows. */
#define TAG_MAX_PAGES 0x3FFFFFF
/* The most data managers. */
#define TAG_MAX_DATA_MANAGERS 16
/* Locations of a data manager. */
#define TAG_file 64     /* '@': its tags live in tag files */
#define TAG_database 65 /* 'A': a database data manager, one tag per file */
/* The one identifier type. */
#define TAG_id_type_b 66

/* Watch flags. */
#define TAG_WATCH_ALLOCATION 0x1
#define TAG_WATCH_DELETION 0x2
#define TAG_WATCH_ASK 0x4
#define TAG_WATCH_SET 0x8
#define TAG_WATCH_TRACEBACK 0x10
#define TAG_WATCH_PRINT 0x20
#define TAG_WATCH_OBJECT 0x40

/* Bits of TAG_file_s.flags. */
#define TAG_FILE_LOGGED 0x1
#define TAG_FILE_UNCONFIGURED 0x8

ZR_BEGIN_C

typedef struct TAG_file_s TAG_file_s;
/* Built by the group module; the tag files only keep a pointer to it. */
typedef struct TAG_file_group_s TAG_file_group_s;
typedef struct TAG_data_manager_s TAG_data_manager_s;
typedef struct TAG_file_index_s TAG_file_index_s;

typedef enum TAG_file_load_state_e {
  TAG_file_fully_loaded = 0,
  TAG_file_partially_loaded = 1,
  TAG_file_not_loaded = 2
} TAG_file_load_state_t;

typedef enum TAG_event_e {
  TAG_EVENT_CREATED = 0,
  TAG_EVENT_CREATE_UNDONE = 1,
  TAG_EVENT_DELETED = 2,
  TAG_EVENT_DELETE_UNDONE = 3,
  TAG_EVENT_DELETE_PERMANENT = 4,
  TAG_EVENT_CREATE_PERMANENT = 5,
  TAG_EVENT_BEFORE_REPLACE = 6,
  TAG_EVENT_AFTER_REPLACE = 7
} TAG_event_t;

typedef void (*TAG_event_fn_t)(TAG_event_t event, unsigned tag, void* data);

/* One entry of a tag page: 32 bytes on LP64. While the entry is free its link is the next free
   entry of the page; while it is in use, the next tag of its bucket in its file's index. */
typedef struct TAG_entry_s {
  void* object;
  TAG_file_s* file;
  union {
    struct TAG_entry_s* next_free;
    uintptr_t next_tag;
  } link;
  uint32_t sub_file_id;
} TAG_entry_s;

/* Flags of a page row. */
#define TAG_PAGE_LOGGED 0x1
#define TAG_PAGE_STACKED 0x4

typedef struct TAG_page_s {
  TAG_entry_s* entries; /* null for an unused row */
  struct TAG_mark_record_s* mark_record;
  int16_t first_free; /* -1 when the page is full */
  uint8_t flags;
  uint8_t data_manager;
} TAG_page_s;

/* The page table and the number of rows in use. */
extern ZR_EXPORT TAG_page_s* TAG_all_pages;
extern ZR_EXPORT unsigned TAG_last_allocated_page;

/* A tag file (fields in this order). */
struct TAG_file_s {
  char* filename;
  char* user_string;
  TAG_file_s* hash_next;
  TAG_data_manager_s* data_manager;
  TAG_file_group_s* tag_file_group;
  union {
    TAG_file_index_s* index; /* '@' data managers */
    unsigned tag;            /* 'A' data managers: the file's one tag, 0 when none */
  } tag_index;
  void* placeholder;
  int32_t iuser_data;
  int32_t num_tags;
  int32_t load_state; /* a TAG_file_load_state_t; a caller may store any number */
  uint8_t flags;
  bool duplicate_sub_file_ids;
};

/* What the tag manager asks its client; each may be null. */
typedef struct TAG_callbacks_s {
  bool (*is_loaded)(unsigned tag);
  /* True when the object may stay while its tag file is deleted. */
  bool (*stub_check)(void* object);
  unsigned (*version)(void* object);
  /* Prints the object into the system log. */
  void (*print_object)(void* object);
} TAG_callbacks_s;

typedef struct TAG_hash_stat_s {
  double average_chain_length;
  double percent_full;
  int table_size;
  int total_entries;
  int longest_chain;
  int chains_at_longest;
  int unused_entries;
  int times_regrown;
} TAG_hash_stat_s;

typedef struct TAG_tag_stats_s {
  char* name;
  unsigned char data_manager;
  int pages_reserved;
  int tags_allocated;
  int pages_free;
  int tags_free;
  int n_files;
  TAG_file_s** files;
  struct TAG_tag_stats_s* next;
} TAG_tag_stats_s;

typedef int (*TAG_print_fn_t)(void* destination, const char* format, ...);

/* ---- Start, data managers, callbacks ---- */

ZR_EXPORT void TAG_init_module(void);
ZR_EXPORT void TAG_exit_module(void);
ZR_EXPORT unsigned char TAG_register_data_manager(const char* name, int location, int id_type);
ZR_EXPORT void TAG_allow_dm_reregistration(void);
ZR_EXPORT bool TAG_ask_dm_of_name_tol(const char* name, unsigned char* dm);
ZR_EXPORT unsigned char TAG_ask_dm_of_name(const char* name);
ZR_EXPORT void TAG_ask_name_of_dm(unsigned char dm, char* name);
ZR_EXPORT int TAG_ask_location_of_dm(unsigned char dm);
ZR_EXPORT int TAG_ask_registered_data_mgrs(void);
ZR_EXPORT void TAG_register_callbacks(const TAG_callbacks_s* callbacks);
ZR_EXPORT void TAG_register_create_file_fn(unsigned char dm, void (*fn)(TAG_file_s*));
ZR_EXPORT void TAG_dont_reallocate_tags(void);

/* ---- Tags ---- */

ZR_EXPORT unsigned TAG_create_tag_for_pointer(TAG_file_s* file, unsigned sub_file_id,
                                              unsigned version, void* object);
ZR_EXPORT void TAG_delete_tag(unsigned tag);
ZR_EXPORT void TAG_import_file(TAG_file_s* file, TAG_file_s* imported_file,
                               unsigned (*next_id)(void*), void* data);
ZR_EXPORT void TAG_list_tags_in_file(TAG_file_s* file);

ZR_EXPORT void* TAG_ask_pointer_of_tag(unsigned tag);
ZR_EXPORT void* TAG_ask_pointer_of_tag_checked(unsigned tag);
ZR_EXPORT void TAG_set_tag_pointer(unsigned tag, void* object);
ZR_EXPORT void TAG_replace_tag_pointer(unsigned tag, void* object);
ZR_EXPORT bool TAG_allocated_tag(unsigned tag);
ZR_EXPORT unsigned TAG_ask_version_of_tag(unsigned tag);
ZR_EXPORT bool TAG_ask_tag_loaded(unsigned tag);
ZR_EXPORT unsigned TAG_ask_sub_file_id_of_tag(unsigned tag);
ZR_EXPORT TAG_file_s* TAG_ask_file_id_of_tag(unsigned tag);
ZR_EXPORT TAG_file_group_s* TAG_ask_group_of_tag(unsigned tag);
ZR_EXPORT unsigned char TAG_ask_dm_of_tag(unsigned tag);
ZR_EXPORT void TAG_ask_details_of_tag(unsigned tag, TAG_file_s** file, unsigned* sub_file_id,
                                      unsigned* version, bool* loaded);

/* ---- Watch points, undo marks, validation, statistics ---- */

ZR_EXPORT void TAG_watch_tag(unsigned tag, int flags);
ZR_EXPORT void TAG_unwatch_tag(unsigned tag);
ZR_EXPORT int TAG_ask_watch_activity_of_tag(unsigned tag);
/* Both arrays are transient blocks (SM_alloc) that the caller frees. */
ZR_EXPORT void TAG_list_watched_tags(int* n, unsigned** tags, int** flags);
ZR_EXPORT void TAG_set_watch_object_fn(void (*fn)(unsigned tag, bool watched));

ZR_EXPORT void TAG_undo_mark_set(unsigned char dm);
ZR_EXPORT int TAG_place_undo_mark(unsigned char dm);
/* 0, or the undo module's refusal (420001 to 420005) when it cannot roll back. */
ZR_EXPORT int TAG_undo(unsigned char dm, int markpoint);

ZR_EXPORT void TAG_validate_world(bool verbose);
/* The caller frees each record, its name and its file array (SM_free). */
ZR_EXPORT TAG_tag_stats_s* TAG_tag_statistics(void);
ZR_EXPORT void TAG_custom_print_statistics(void* destination, TAG_print_fn_t print);
ZR_EXPORT void TAG_print_statistics(void);

/* ---- Tag files ---- */

ZR_EXPORT TAG_file_s* TAG_create_file(unsigned char dm, const char* name);
ZR_EXPORT TAG_file_s* TAG_establish_file(unsigned char dm, const char* name);
ZR_EXPORT TAG_file_s* TAG_establish_unconfigured_file(unsigned char dm, const char* name);
ZR_EXPORT TAG_file_s* TAG_ask_file_id_of_filename_tol(unsigned char dm, const char* name);
ZR_EXPORT TAG_file_s* TAG_ask_unconfig_file_id_of_filename_tol(unsigned char dm,
                                                                 const char* name);
ZR_EXPORT TAG_file_s* TAG_ask_file_id_of_filename(unsigned char dm, const char* name);
/* A transient array (SM_alloc) that the caller frees; null when the count is 0. */
ZR_EXPORT void TAG_list_file_ids_of_dm(unsigned char dm, int* count, TAG_file_s*** files);
/* A transient record that the caller frees. */
ZR_EXPORT TAG_hash_stat_s* TAG_ask_file_stats(unsigned char dm);

ZR_EXPORT const char* TAG_ask_filename_of_file_id(const TAG_file_s* file);
/* A transient copy that the caller frees. */
ZR_EXPORT char* TAG_ask_stripped_filename_of_file_id(const TAG_file_s* file);
ZR_EXPORT void TAG_set_filename(TAG_file_s* file, const char* name);
ZR_EXPORT void TAG_set_filename_unmapped(TAG_file_s* file, const char* name);
ZR_EXPORT const char* TAG_ask_user_string_of_file_id(const TAG_file_s* file);
ZR_EXPORT void TAG_set_user_string_of_file_id(TAG_file_s* file, const char* text);
ZR_EXPORT int TAG_ask_iuser_data_of_file_id(const TAG_file_s* file);
ZR_EXPORT void TAG_set_iuser_data_of_file_id(TAG_file_s* file, int value);
ZR_EXPORT void* TAG_ask_placeholder_of_file_id(const TAG_file_s* file);
/* Not recorded for undo. */
ZR_EXPORT void TAG_set_placeholder_of_file_id(TAG_file_s* file, void* placeholder);
ZR_EXPORT TAG_file_load_state_t TAG_ask_load_state_of_file_id(const TAG_file_s* file);
ZR_EXPORT void TAG_set_load_state_of_file_id(TAG_file_s* file, TAG_file_load_state_t state);
ZR_EXPORT int TAG_ask_num_tags_in_file(const TAG_file_s* file);
ZR_EXPORT unsigned char TAG_ask_dm_of_file_id(const TAG_file_s* file);
ZR_EXPORT TAG_file_group_s* TAG_ask_group_of_file(const TAG_file_s* file);
ZR_EXPORT void TAG_set_group_of_file(TAG_file_s* file, TAG_file_group_s* group);
ZR_EXPORT bool TAG_is_unconfigured_tag_file(const TAG_file_s* file);
/* Not recorded for undo. */
ZR_EXPORT void TAG_allow_duplicate_sub_file_ids(TAG_file_s* file);

ZR_EXPORT void TAG_delete_file(TAG_file_s* file);
/* The function returns a block (SM_alloc) that the tag manager frees. */
ZR_EXPORT void TAG_register_mapping_fn(char* (*fn)(const char* name, void* data), void* data);
ZR_EXPORT void TAG_register_delete_file_fn(void (*fn)(TAG_file_s* file, void* data), void* data);
/* Stops at the first true answer. */
ZR_EXPORT void TAG_apply_to_tags_in_file(TAG_file_s* file, bool (*fn)(unsigned tag, void* data),
                                         void* data);

/* ---- Handles ---- */

/* Persistent blocks (SM_alloc_persistent) that the caller frees. */
ZR_EXPORT char* TAG_ask_handle_of_tag(unsigned tag);
ZR_EXPORT char* TAG_ask_stripped_handle_of_tag(unsigned tag);
ZR_EXPORT char* TAG_compose_handle(unsigned char dm, const char* name, unsigned sub_file_id,
                                   unsigned version);
ZR_EXPORT void TAG_decompose_handle(const char* handle, unsigned char* dm, char** name,
                                    unsigned* sub_file_id, unsigned* version);
/* On true the name is a transient copy (SM_alloc) that the caller frees. */
ZR_EXPORT bool TAG_string_is_handle_tol(const char* string, unsigned char* dm, char** name);
ZR_EXPORT bool TAG_string_is_handle(const char* string);
ZR_EXPORT unsigned TAG_ask_tag_of_handle_tol(const char* handle);
ZR_EXPORT unsigned TAG_ask_tag_of_handle(const char* handle);
ZR_EXPORT void TAG_ask_all_tags_of_handle_tol(const char* handle, unsigned** tags, int* count);
ZR_EXPORT void TAG_ask_all_tags_of_handle(const char* handle, unsigned** tags, int* count);
ZR_EXPORT unsigned TAG_create_tag_for_handle(const char* handle);
ZR_EXPORT unsigned TAG_establish_tag_of_handle(const char* handle);
ZR_EXPORT unsigned TAG_ask_tag_of_handle_info_tol(TAG_file_s* file, unsigned sub_file_id,
                                                  unsigned version);

/* ---- Events ---- */

ZR_EXPORT int TAG_register_event_cb(TAG_event_fn_t fn, void* data);
ZR_EXPORT bool TAG_unregister_event_cb(int id);
ZR_EXPORT void TAG_before_replace_pointer(unsigned tag);
ZR_EXPORT void TAG_after_replace_pointer(unsigned tag);

ZR_END_C

#endif
