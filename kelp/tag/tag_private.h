#ifndef KELP_TAG_TAG_PRIVATE_H
#define KELP_TAG_TAG_PRIVATE_H

/* Inside the tag manager only: the data-manager records, the tables of the tag files, the
   module state and the entry points its parts call in one another. */

#include <stddef.h>
#include <stdint.h>

#include "kelp/tag/tag.h"

#define TAG__code_out_of_space 590001
#define TAG__code_too_many_dms 590002
#define TAG__code_dm_registered 590003
#define TAG__code_bad_location 590004
#define TAG__code_bad_id_type 590005
#define TAG__code_illegal_file 590007
#define TAG__code_bad_dm_name 590009
#define TAG__code_bad_tag 590010
#define TAG__code_severe 590011
#define TAG__code_bad_dm 590012
#define TAG__code_no_filename 590013
#define TAG__code_bad_handle 590014
#define TAG__code_file_registered 590015
#define TAG__code_null_file 590016
#define TAG__code_unknown_file 590017
#define TAG__code_undo 590018

/* A stack of page numbers: a data manager's pages with free slots, its pages logged in the
   current mark, and the pages whose making was undone. */
typedef struct TAG__page_stack_s {
  int capacity;
  int count;
  unsigned* pages;
} TAG__page_stack_s;

typedef struct TAG__file_stack_s {
  int capacity;
  int count;
  TAG_file_s** files;
} TAG__file_stack_s;

/* A data manager's table of tag files by name. */
typedef struct TAG__file_table_s {
  TAG_file_s** buckets;
  uint32_t size;
  uint32_t count;
  uint8_t times_grown;
  bool logged;
} TAG__file_table_s;

/* A file's index of its tags by sub-file id; the chains run through the entries' links. */
struct TAG_file_index_s {
  unsigned* buckets;
  uint32_t size;
  uint32_t count;
  uint8_t times_grown;
  bool record_logged;
  bool buckets_logged;
};

struct TAG_data_manager_s {
  TAG__page_stack_s free_pages;
  TAG__page_stack_s logged_pages;
  TAG__file_stack_s logged_files;
  TAG__file_table_s* files;
  uint8_t location;
  char name[3];
  uint32_t tags_allocated;
  uint32_t pages_reserved;
  int32_t current_page;
  /* The three counts above are saved for undo in the current tag mark; saved with them, so that
     an undo that takes the save back also clears it. */
  bool counts_saved;
  void (*file_created)(TAG_file_s*);
  /* The latest markpoint when its current tag mark began. */
  int mark_markpoint;
};

/* The record of what a tag mark made and deleted on one page. */
typedef struct TAG_mark_record_s {
  uint64_t created;
  uint64_t deleted;
  unsigned first_tag;
} TAG_mark_record_s;

typedef struct TAG__watch_s {
  unsigned tag;
  int flags;
  struct TAG__watch_s* next;
} TAG__watch_s;

typedef struct TAG__module_s {
  int start_count;
  int area;
  bool reallocate;
  void* free_marker;
  TAG__page_stack_s global_free;
  int n_dms;
  TAG_data_manager_s* dms;
  unsigned page_capacity;
  TAG_callbacks_s callbacks;
  unsigned lookups;
  int page_table_growths;
  bool allow_reregistration;
  TAG__watch_s* watches;
  void (*watch_object_fn)(unsigned tag, bool watched);
} TAG__module_s;

extern TAG__module_s TAG__module;
/* Counts the module's first starts; an undo record of an earlier run does nothing. */
extern unsigned TAG__generation;

/* The address that marks a deleted tag once tags are not reallocated. */
extern const char TAG__deleted_sentinel;
#define TAG__DELETED ((void*)&TAG__deleted_sentinel)

ZR_BEGIN_C

/* Blocks in the TAG area, freed with SM_free. */
void* TAG__alloc(size_t bytes);
void* TAG__realloc(void* block, size_t bytes);
char* TAG__string_copy(const char* text);

/* Whether the module runs in the current run of the storage manager; a module of an ended run
   forgets its tables first. */
bool TAG__running(void);

/* The data manager of an index, raising 590012 for one not registered. */
TAG_data_manager_s* TAG__dm(unsigned char dm, const char* format);
unsigned char TAG__dm_index(const TAG_data_manager_s* dm);
/* The page's row when the tag's page exists, else null. */
TAG_page_s* TAG__row_of(unsigned tag);

/* Undo of the core. */
void TAG__log_page(TAG_data_manager_s* dm, TAG_page_s* row);
void TAG__note_created(TAG_page_s* row, unsigned tag);
void TAG__note_deleted(TAG_page_s* row, unsigned tag);
void TAG__install_undo_hooks(void);
/* Begins a new tag mark for the data manager when the latest markpoint is not the one its
   current mark began in, and saves its counts once in the mark. Every change to its pages,
   files and counts calls it first, before anything is changed. */
void TAG__follow_markpoint(TAG_data_manager_s* dm);

/* Watch points; op is one of the TAG_WATCH_ operation bits. */
void TAG__watch_check(unsigned tag, int op, const char* name);
bool TAG__watched_for_asks(unsigned tag);
void TAG__set_watches_from_text(const char* text);
void TAG__free_watches(void);

/* Tag files, for the core. */
void TAG__create_file_table(TAG_data_manager_s* dm);
void TAG__file_table_mark_set(TAG_data_manager_s* dm);
void TAG__file_index_mark_set(TAG_file_s* file);
void TAG__log_file(TAG_file_s* file);
void TAG__add_tag_to_file_index(TAG_data_manager_s* dm, TAG_page_s* row, TAG_entry_s* entry,
                                unsigned tag);
void TAG__remove_tag_from_file_index(TAG_data_manager_s* dm, TAG_page_s* row, TAG_entry_s* entry,
                                     unsigned tag);
void TAG__check_file_index(TAG_file_s* file, unsigned* count);
void TAG__reset_file_module(void);
void TAG__delete_tags_in_file(TAG_file_s* file);

/* Events. */
void TAG__raise_event(int event, unsigned tag);
/* Room in the table of event callbacks. */
int TAG__event_table_capacity(void);

/* Stacks grow from nothing to 64 entries and then double; a growth is undoable. */
void TAG__push_page(TAG__page_stack_s* stack, unsigned page);
unsigned TAG__pop_page(TAG__page_stack_s* stack);
void TAG__push_file(TAG__file_stack_s* stack, TAG_file_s* file);

ZR_END_C

#endif
