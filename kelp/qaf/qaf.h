#ifndef KELP_QAF_QAF_H
#define KELP_QAF_QAF_H

/* Quick-access folders: named pieces of data kept beside the part data in a compound part file
   (previews, drawing sheets, model views, metadata). This header holds the module's start, its
   error codes, the transacted half (file maps, transaction files, the storage-node tree and
   the commit of transacted data into a part file being written) and the interface to a
   product-data manager that keeps part files in a database ("Velt" in the messages).

   The module keeps its run-time state as transient objects of the schema "QAF" 0
   (kelp/qaf/classes/qaf_schema.h). Failures are raised with the codes below or with the file
   layer's codes; the commit returns the status of named-reference exports. */

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/cfi/cfi.h"
#include "kelp/om/dictionary/om_meta.h"
#include "kelp/qaf/classes/qaf_schema.h"
#include "kelp/zr_export.h"

#define QAF_ERROR_BASE 3315000
#define QAF_ERROR_COUNT 5000
#define QAF_err_not_structured_storage 3315000
#define QAF_err_needs_write_transacted 3315001
#define QAF_err_folder_not_found 3315002
#define QAF_err_folder_open_for_write 3315003
#define QAF_err_zrxml_load 3315004
#define QAF_err_invalid_mode 3315005
#define QAF_err_invalid_location 3315006
#define QAF_err_invalid_filename 3315007
#define QAF_err_direct_edit_of_zrmgr_part 3315008
#define QAF_err_invalid_temp_dir 3315009
#define QAF_err_mode_not_supported 3315010
#define QAF_err_not_for_zrmgr_parts 3315011
#define QAF_err_zrmgr_import_failed 3315012
#define QAF_err_locked_attributes 3315013
#define QAF_err_named_reference_file 3315014

/* Statuses of a storage node. */
#define QAF_NODE_UNINITTED (-1)
#define QAF_NODE_NOT_MODIFIED 0
#define QAF_NODE_DELETED 1
#define QAF_NODE_MODIFIED 2
#define QAF_NODE_IGNORE 3
#define QAF_NODE_DELETE_NON_MODIFIED 4

ZR_BEGIN_C

/* The module's objects; their fields are attributes of the schema "QAF". */
typedef struct OM_object_s QAF_module_root_s;
typedef struct OM_object_s QAF_folder_s;
typedef struct OM_object_s QAF_file_folders_s;
typedef struct OM_object_s QAF_file_map_s;
typedef struct OM_object_s QAF_ss_node_s;

/* The product-data manager's callbacks; any may be NULL. Strings handed back are new transient
   strings that the module frees with SM_free. */
typedef struct QAF_zrmgr_interface_s {
  bool (*is_zrmgr_filename)(const char* filename);
  char* (*ask_folder_file)(const char* filename, const char* location, bool binary);
  char* (*ask_base_name)(const char* filename);
  /* 0 imported; 3315012 the import failed and no later one is tried; else reported. kind 1
     text, 2 binary. The local file exists only during the call. */
  int (*import_qaf_data_cb)(const char* filename, const char* type, int kind,
                            const char* local_file);
  void (*release_folder_file)(const char* location, int one, char** filename);
  void (*ask_part_data_file)(int zero, const char* filename, char** data_file, bool* from_db);
  void (*close_part_data_file)(int zero1, int zero2, const char* filename);
} QAF_zrmgr_interface_s;

/* ---- Start ---- */

/* Standalone start: the error module (with its own system log, "qafXXXXXX.log" made anew in
   TMPDIR or /tmp, kept only when errors were logged unless QAF_DEBUG is set), the storage
   manager, the file interface and then the module. Failures come back as codes. The status of
   the file interface's start; 0 when the module was started before. */
ZR_EXPORT int QAF_init_module(void);
/* After a standalone start, closes every file channel and stops what the start started; the
   status of the channel close. Otherwise nothing, 0. */
ZR_EXPORT int QAF_exit_module(void);
/* Loads and binds the XML library: its status (standalone), or its failure raised (hosted). */
ZR_EXPORT int QAF_init_zrxml(void);
ZR_EXPORT void QAF_exit_zrxml(void);
/* A new XML document handle through handle; 3315004 when the library does not load. */
ZR_EXPORT int init_zrxml_dom(void** handle);

/* Start inside a host that runs the error module, the storage manager and the file interface:
   the module root, the error table, the debug tokens "qaf" and "qaf_timer", and, when the host
   has the reason "ZRII: terminate", a callback on it that deletes every transaction file (the
   file maps stay). Does nothing when started before. */
ZR_EXPORT void QAF_init_module_zr(void);
/* The message text of any registered error code; NULL when none. */
ZR_EXPORT char* QAF_decode_error(int code);

/* ---- Folders ---- */

/* Opens the folder location ("images/preview": storages separated by '/', the last component a
   stream of at most 31 characters) of the part file in one of the modes "R", "W", "N" (read,
   write, write a new stream) or their transacted forms "RT", "WT", "NT", which go through the
   part's transaction file. *folder is the folder, or NULL on failure. 3315005, 3315006 and
   3315007 for a bad mode, location or file name; 3315002 for a location missing in a reading
   mode; 3315003 for a second writer; 3315000 for a plain part file written. */
ZR_EXPORT int QAF_open_folder(const char* filename, const char* location, const char* mode,
                              QAF_folder_s** folder);
/* Closes and frees the folder; NULL gives 0. */
ZR_EXPORT int QAF_close_folder(QAF_folder_s* folder);
/* Replace, or append to, the folder's bytes, and record the time in the part's metadata (not
   for "qafmetadata" itself). 3315010 for a folder opened for reading. */
ZR_EXPORT int QAF_write_data(QAF_folder_s* folder, int length, const void* data);
ZR_EXPORT int QAF_append_data(QAF_folder_s* folder, int length, const void* data);
/* The folder's bytes in a new transient block (SM_free), not set when the length is 0. */
ZR_EXPORT int QAF_ask_data(QAF_folder_s* folder, int* length, char** data);

/* ---- Schema ---- */

/* The module root made at start; NULL before. */
ZR_EXPORT QAF_module_root_s* QAF_ask_module_root(void);

/* ---- Transacted data ---- */

/* The directory of the transaction files, chosen on the first call of the process and kept:
   ZRII_QAF_TMP_DIR, else ZRII_TMP_DIR, else "" (the current directory). The first call raises
   3315009 when the directory may not be written. */
ZR_EXPORT const char* QAF_ask_temp_dir(void);

/* Builds the folder part of a part file being written: untouched folders are copied from
   filename_storage (the part file as it stood, may be NULL), modified ones from the part's
   transaction file, deleted ones and the part's own storages are left out. Afterwards the
   transaction file and the file map are gone. A NULL write_storage gives 0. Returns the first
   failing named-reference export's code, else 0; storage failures are raised and leave the
   transaction file and the file map in place. */
ZR_EXPORT int QAF_commit_transacted_data(const char* filename,
                                         CFI__struct_store_s* filename_storage,
                                         CFI__struct_store_s* write_storage);
/* True when the storage holds a child other than the part's own storages. */
ZR_EXPORT bool QAF_ask_has_unloaded_storages(CFI__struct_store_s* storage);

/* ---- Product-data manager ---- */

ZR_EXPORT void QAF_set_zrmgr_interface(QAF_zrmgr_interface_s callbacks);
ZR_EXPORT void QAF_clear_zrmgr_interface(void);
/* The file name of a folder's named reference, a new transient string:
   images/preview -> images_preview.qaf, images/drawings/Sheet 1/preview -> dwg_Sheet_1.qaf. */
ZR_EXPORT char* QAF_ask_name_of_named_reference(const char* location);
/* Exports one modified stream of a managed part as a named reference through callback [3]. */
ZR_EXPORT int ZRMGR__qaf_import_data(CFI__struct_store_s* transaction_storage,
                                     const char* filename, const char* stream_name,
                                     const char* location);

/* ---- Folders by name and the transacted state of a part ---- */

/* Transacted delete: the folder (and every folder beneath it) leaves the part's metadata now
   and the part file when the part is next written. The metadata update's status. */
ZR_EXPORT int QAF_delete_folder(const char* filename, const char* location);
/* Deletes the element from the part file at once (a top-level storage with everything in it);
   3315002 when a nested location is not there, which is then left as it was. */
ZR_EXPORT int QAF_delete_folder_immediate(const char* filename, const char* location);
/* The host lends a storage it opened itself for the part file: the module reuses it for that
   file and never closes it. The folder made on it (NULL for a NULL argument). */
ZR_EXPORT QAF_folder_s* QAF_notify_open_cfi_storage(CFI__struct_store_s* storage,
                                                    const char* filename);
/* The host is about to close the storage it lent: the folder goes, the storage is not touched. */
ZR_EXPORT void QAF_notify_close_cfi_storage(QAF_folder_s* folder);
/* exists 1 when the folder is there for a reader (in the part file or its transaction file, and
   not deleted by a transacted delete); details (may be NULL) ORs 1 exists, 2 only in the
   transaction file, 4 in both files with its whole path transacted, 8 deleted. A part file that
   is missing or no compound file gives 0 and exists 0. */
ZR_EXPORT int QAF_does_folder_exist(const char* filename, const char* location, int* exists,
                                    int* details);
/* The streams directly in the storage location of a compound part file, named "location/name":
   new transient strings in a new transient array (NULL for none). Any other file, a missing
   location, or a location that names a stream gives 0 and no names. */
ZR_EXPORT int QAF_ask_streams_in_folder(const char* filename, const char* location, int* count,
                                        char*** names);
/* Forgets the part's transacted changes: its transaction file and file map go. 0 also without. */
ZR_EXPORT int QAF_discard_transacted_data(const char* filename);
/* The part's transaction file name (which need not exist yet), NULL without a file map. */
ZR_EXPORT const char* QAF_ask_transactions_filename(const char* filename);
/* The transacted changes of old_filename go to the part when it is saved as new_filename. */
ZR_EXPORT void QAF_prepare_for_saveas(const char* old_filename, const char* new_filename);
/* Carries the folders of one part file into the transacted changes of another, except the part's
   own storages and the top-level elements the target has changes for. A missing or plain source
   copies nothing. */
ZR_EXPORT void QAF_copy_storage_data(const char* from_filename, const char* to_filename);

/* ---- Folder metadata ---- */

/* The "qafmetadata" folder of a part file records, per folder location, when the folder was
   created and when its data was last written, as an XML document; times are seconds since
   1970-01-01 00:00:00 UTC and are stored as UTC texts such as 2001-09-09T01:46:40. */

#define QAF_STATS_CREATE_TIME 1
#define QAF_STATS_MODIFY_TIME 2

typedef struct QAF_folder_stats_s {
  int flags; /* on input, which times are given (QAF_STATS_...); 0 in results */
  char* location;
  int create_time; /* 0 when the entry has none */
  int modify_time; /* 0 when the entry has none */
  bool deletable;  /* false in results */
  bool unsaved;    /* false in results */
} QAF_folder_stats_s;

/* Records the given times of the folder; mode is the mode of the folder whose data changed
   ("W", "WT", "N", "NT"; the metadata folder is opened "W" or "WT"). */
ZR_EXPORT int QAF_meta_set_folder_stats(const char* filename, const char* folder, const char* mode,
                                        QAF_folder_stats_s* stats);
/* A new record for the entry with exactly this location, else NULL and status 0; free it with
   QAF_meta_free_stats. */
ZR_EXPORT int QAF_meta_ask_folder_stats(const char* filename, const char* folder,
                                        QAF_folder_stats_s** stats);
/* The location of every entry in document order: new transient strings in a new transient
   array (NULL when there are none), each freed with SM_free. A bookmark file gives none. */
ZR_EXPORT int QAF_meta_ask_folders(const char* filename, int* num_folders, char*** folders);
ZR_EXPORT void QAF_meta_free_stats(QAF_folder_stats_s* stats);


ZR_END_C

#endif
