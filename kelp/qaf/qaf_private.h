#ifndef KELP_QAF_QAF_PRIVATE_H
#define KELP_QAF_QAF_PRIVATE_H

/* Inside the library only: the methods of the module's classes, the file maps, the node tree
   and the storage helpers that the commit and the export share. */

#include "kelp/qaf/qaf.h"
#include "kelp/qaf/qaf_pfedit_private.h"

ZR_BEGIN_C

/* ---- Module state ---- */

/* Whether the module was started in the running storage manager. */
bool QAF__is_started(void);
/* The module root of the running storage manager, made as the start makes it when missing. */
QAF_module_root_s* QAF__establish_module_root(void);
/* Whether the debug token "qaf" traces (checking level 1 or more and the token on). */
bool QAF__tracing(void);
/* Whether the module runs standalone (QAF_init_module), returning failures as codes. */
bool QAF__is_standalone(void);
/* A trace line of the interface: to the system log and to standard output. */
void QAF__trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* ---- Public method slots: the first slot of each class after its superclass's ---- */

/* QAF_folder's methods, as slot numbers counted from the class's first own slot. */
enum {
  QAF__folder_init_folder = 0,
  QAF__folder_close,
  QAF__folder_close_folder,
  QAF__folder_ask_filename,
  QAF__folder_ask_temp_filename,
  QAF__folder_ask_open_storage,
  QAF__folder_ask_open_stream,
  QAF__folder_ask_location,
  QAF__folder_ask_mode,
  QAF__folder_ask_is_new,
  QAF__folder_write_data,
  QAF__folder_read_data,
  QAF__folder_ask_root_storage,
  QAF__folder_ask_hijacked,
  QAF__folder_n_methods
};
/* The public descriptor word of a folder method. */
int QAF__folder_slot(int method);

/* Folder methods called through the folder's class descriptor. */
void QAF__folder_init(QAF_folder_s* folder, const char* filename, const char* temp_filename,
                      const char* location, const char* mode);
const char* QAF__folder_temp_filename(QAF_folder_s* folder);
const char* QAF__folder_location(QAF_folder_s* folder);
CFI__struct_store_s* QAF__folder_root_storage(QAF_folder_s* folder);
bool QAF__folder_hijacked(QAF_folder_s* folder);
const char* QAF__folder_filename(QAF_folder_s* folder);
const char* QAF__folder_mode(QAF_folder_s* folder);
bool QAF__folder_is_new(QAF_folder_s* folder);
int QAF__folder_write(QAF_folder_s* folder, int length, const void* data, bool append);
int QAF__folder_read(QAF_folder_s* folder, int* length, char** data);
CFI__struct_store_s* QAF__folder_open_storage(QAF_folder_s* folder, const char* path);
/* Only for a storage-stream folder: its data came from the manager's database. */
void QAF__folder_set_from_db(QAF_folder_s* folder, bool value);
/* close_folder, then out of the module root's open folders, then deleted. */
void QAF__folder_close_and_delete(QAF_folder_s* folder);

/* ---- QAF_sstg_folder and QAF_external_folder ---- */

/* The storage-stream folder's init "open": the storage file (the part file, the transaction file
   or the manager's data file; created when new_file), then the location's storages and stream
   opened or created as the mode says. The status: 0, 3315002 for a missing location in a
   reading mode, 3315003 for a second writer of a stream, 1020001, 1020005 and 1021032 from the
   file layer, 3315000 for a file that is no compound file. Other failures are raised after the
   half-made folder is closed and deleted. */
QAF_folder_s* QAF__sstg_folder_open(const char* filename, const char* storage_filename,
                                    bool zrmgr, bool new_file, const char* location,
                                    const char* mode, int* status);
/* Init "open_with_storage": a hijacked folder on a storage the host lent; nothing is walked. */
QAF_folder_s* QAF__sstg_folder_open_with_storage(CFI__struct_store_s* storage,
                                                 const char* filename, const char* location,
                                                 const char* mode, int* status);
/* The external folder of a manager's part: callback [1] names its plain file, else 3315002. */
QAF_folder_s* QAF__external_folder_open(const char* filename, const char* storage_filename,
                                        const char* location, const char* mode, int* status);

void QAF__sstg_close_folder(QAF_folder_s* self);
CFI__struct_store_s* QAF__sstg_ask_open_storage(QAF_folder_s* self, const char* path);
CFI__struct_store_s* QAF__sstg_ask_open_stream(QAF_folder_s* self, const char* location,
                                               bool* writable);
int QAF__sstg_write_data(QAF_folder_s* self, int length, const void* data, bool append);
int QAF__sstg_read_data(QAF_folder_s* self, int* length, char** data);
CFI__struct_store_s* QAF__sstg_ask_root_storage(QAF_folder_s* self);
bool QAF__sstg_ask_hijacked(QAF_folder_s* self);
void QAF__sstg_set_from_db(QAF_folder_s* self, bool value);
void QAF__external_close_folder(QAF_folder_s* self);
int QAF__external_write_data(QAF_folder_s* self, int length, const void* data, bool append);
int QAF__external_read_data(QAF_folder_s* self, int* length, char** data);

/* The open operation of QAF_folder: picks the kind of folder and its storage file by mode and
   part (transaction file, part file, manager's data file or external file). */
QAF_folder_s* QAF_folder__init__open(const char* filename, const char* location,
                                     const char* mode, int* status);

/* ---- QAF_file_folders ---- */

QAF_file_folders_s* QAF__file_folders_create(const char* filename);
const char* QAF__file_folders_filename(QAF_file_folders_s* entry);
void QAF__file_folders_add(QAF_file_folders_s* entry, QAF_folder_s* folder);
void QAF__file_folders_remove(QAF_file_folders_s* entry, QAF_folder_s* folder);
/* The count; with folders, a new transient array of them in order. */
int QAF__file_folders_ask(QAF_file_folders_s* entry, QAF_folder_s*** folders);

/* ---- QAF_module_root ---- */

/* The registry key of a part file name, a new transient string or NULL: the manager's base
   name for its own parts, else the expanded full name. */
char* QAF__registry_key(const char* filename);
void QAF__root_add_file_map(QAF_module_root_s* root, QAF_file_map_s* map);
void QAF__root_remove_file_map(QAF_module_root_s* root, QAF_file_map_s* map);
int QAF__root_ask_file_maps(QAF_module_root_s* root, QAF_file_map_s*** maps);
const char* QAF__root_ask_transactions_filename(QAF_module_root_s* root, const char* filename);
QAF_file_map_s* QAF__root_find_file_map(QAF_module_root_s* root, const char* filename);
void QAF__root_add_open_folder(QAF_module_root_s* root, QAF_folder_s* folder);
void QAF__root_remove_open_folder(QAF_module_root_s* root, QAF_folder_s* folder);
int QAF__root_ask_open_folders(QAF_module_root_s* root, const char* name,
                               QAF_folder_s*** folders);
CFI__struct_store_s* QAF__root_ask_shared_storage_file(QAF_module_root_s* root, const char* name,
                                                       bool* closable);
CFI__struct_store_s* QAF__root_ask_open_storage(QAF_module_root_s* root, const char* name,
                                                const char* location);
CFI__struct_store_s* QAF__root_ask_open_stream(QAF_module_root_s* root, const char* name,
                                               const char* location, bool* writable);

/* ---- QAF_file_map ---- */

/* Makes the map and registers it with the module root. */
QAF_file_map_s* QAF__file_map_create(const char* filename, const char* temp_filename);
const char* QAF__file_map_temp_filename(QAF_file_map_s* map);
const char* QAF__file_map_filename(QAF_file_map_s* map);
void QAF__file_map_set_node_status(QAF_file_map_s* map, const char* location, int status);
bool QAF__file_map_has_path(QAF_file_map_s* map, const char* location);
QAF_ss_node_s* QAF__file_map_root(QAF_file_map_s* map);
bool QAF__file_map_is_path_deleted(QAF_file_map_s* map, const char* location);
/* Whether the save leaves the location out: it, or a storage above it, is deleted, or it lies
   below a storage deleted and written again and was not written itself. */
bool QAF__file_map_drops_path(QAF_file_map_s* map, const char* location);
void QAF__file_map_rename(QAF_file_map_s* map, const char* filename);

/* The part's file map; with establish, made when missing, with its transaction file's name
   reserved (an empty file of mode 0600 that no one else held). */
QAF_file_map_s* QAF__ask_file_map(const char* filename, bool establish, bool* created);
/* Whether the transaction file holds transacted data: it exists and is more than the empty
   reservation. */
bool QAF__transaction_file_created(const char* temp_filename);
/* Deletes the map's transaction file and then the map (its tree and registry entry with it). */
void QAF__discard_file_map(QAF_file_map_s* map);
/* Lets go of this process's claim on a transaction file (none: nothing), just before the file
   is removed, so that no claim left behind can name a file someone else made under that name. */
void QAF__release_transaction_file(const char* temp_filename);
/* Forgets the chosen temporary directory, so that the next QAF_ask_temp_dir chooses again. */
void QAF__forget_temp_dir(void);

/* ---- QAF_ss_node ---- */

QAF_ss_node_s* QAF__ss_node_create(const char* name);
QAF_ss_node_s* QAF__ss_node_find_or_add_child(QAF_ss_node_s* node, const char* name, bool* added);
QAF_ss_node_s* QAF__ss_node_find_child(QAF_ss_node_s* node, const char* name);
void QAF__ss_node_print(QAF_ss_node_s* node);
void QAF__ss_node_set_status(QAF_ss_node_s* node, int status, bool recursive);
bool QAF__ss_node_collapse_deleted(QAF_ss_node_s* node);
void QAF__ss_node_sync_with_storage(QAF_ss_node_s* node, CFI__struct_store_s* storage,
                                    bool delete_below);
void QAF__ss_node_commit(QAF_ss_node_s* node, const char* filename,
                         CFI__struct_store_s* original_storage, CFI__struct_store_s* write_storage,
                         CFI__struct_store_s* transaction_storage, int* status);
int QAF__ss_node_status(QAF_ss_node_s* node);
const char* QAF__ss_node_name(QAF_ss_node_s* node);
QAF_ss_node_s* QAF__ss_node_children(QAF_ss_node_s* node);
QAF_ss_node_s* QAF__ss_node_next(QAF_ss_node_s* node);
/* The print text of a status; "unknown?" for none of them. */
const char* QAF__node_status_text(int status);

/* ---- Storage helpers ---- */

/* The components of a location (empty ones skipped): the count and a new transient array of
   new transient strings; free with QAF__free_path. */
int QAF__split_path(const char* location, char*** components);
void QAF__free_path(int n, char** components);
/* The storage file of a name: an open folder's handle when one holds it (closable false when
   that folder is hijacked), else opened in option. */
CFI__struct_store_s* QAF__open_storage_file(const char* filename, const char* option,
                                            bool* closable);
/* The whole stream in a new transient block and its length; the data is not set for 0. A
   short read raises 1021030; a stream over INT_MAX bytes 1021273. */
int QAF__read_stream_data(CFI__struct_store_s* stream, char** data);

/* ---- Product-data manager ---- */

bool QAF__ask_if_zrmgr_filename(const char* filename);
/* Named references enabled and imports possible again, ZRII_DISABLE_QAF_NAMED_REFS to be looked
   up anew: the process-wide flags as a new process has them. */
void QAF__reset_zrmgr_flags(void);
char* QAF__zrmgr_ask_base_name(const char* filename);
/* Callbacks [1], [4], [5] and [6]: [1] NULL and [5] no file when unset, [4] and [6] nothing. */
char* QAF__zrmgr_ask_folder_file(const char* filename, const char* location, bool binary);
void QAF__zrmgr_release_folder_file(const char* location, char** filename);
void QAF__zrmgr_ask_part_data_file(const char* filename, char** data_file, bool* from_db);
void QAF__zrmgr_close_part_data_file(const char* filename);
/* Whether the location is a known folder, and whether it is binary. */
bool QAF__is_known_folder(const char* location, bool* binary);

ZR_END_C

#endif
