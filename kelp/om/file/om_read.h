#ifndef KELP_OM_OM_READ_H
#define KELP_OM_OM_READ_H

/* The object-file reader: the entry points that read an object-manager file through the I/O
   table (kelp/om/dictionary/om_io.h) into the object world, and the reader's process-wide settings.

   Every entry point returns the object the read yields, or NULL, and raises its failures. A
   failed read closes the file, writes what it was reading to the system log, puts the
   machine-data conversion back as it was and releases what it allocated; objects it had
   already made stay for the caller's undo mark to remove. */

/* Before om.h, whose public headers use it. 0 the target is not the object referred to; 1 it
   is, in another version; 2 it is. */
typedef int OM_ref_state_t;

#include "kelp/om/om.h"
#include "kelp/tag/tag.h"

ZR_BEGIN_C

/* Bits of the options word of the by-class entry points. */
#define OM_read_subclasses 0x1          /* a listed class also selects its subclasses */
#define OM_read_invert 0x2              /* read every class except the listed ones */
#define OM_read_preprocess_stubs 0x4    /* preprocess stubs */
#define OM_read_load_classes_pre_v7 0x8 /* load the classes of older files even when not selected */
#define OM_read_non_current_schemas 0x10 /* old schemas may be read as non-current ones */

/* Called for each object a by-class pass read, with its data; it may add tags (storage-manager
   memory) to *tags and *n_tags for the reader to read next. */
typedef void (*OM_read_object_fn_t)(void* data, OM_object_s* object, int* n_tags,
                                    unsigned** tags);

/* Whole read of the named file into file; the file's top object. */
ZR_EXPORT void* OM_read_file(TAG_file_s* file, const char* name);
/* The objects of the chosen classes (n_classes of them; a negative count leaves the classes
   that are not selected unresolved, so their schemas are not loaded). A count of 0 is an
   internal error. The file opened is the tag file's; name only when file is NULL. */
ZR_EXPORT void* OM_selective_read_file(OM_root_object_s* root, TAG_file_s* file, const char* name,
                                       int n_classes, const int* classes, int options);
/* As OM_selective_read_file; also hands back, in a new array that the caller owns, the objects
   of the listed classes themselves (not of classes selected only as subclasses or by
   inversion), and their number. Both are 0 and NULL after a failure. */
ZR_EXPORT void* OM_read_file_by_class(OM_root_object_s* root, TAG_file_s* file, const char* name,
                                      int n_classes, const int* classes, int options,
                                      int* n_objects, OM_object_s*** objects);
/* As OM_selective_read_file; fn is then called for each object read and the tags it hands back
   are read next. */
ZR_EXPORT void* OM_selective_read_file_with_fn(OM_root_object_s* root, TAG_file_s* file,
                                               const char* name, int n_classes,
                                               const int* classes, OM_read_object_fn_t fn,
                                               void* fn_data, int options);
/* The listed objects (tags of stubs of file's objects); n_tags below 1 raises 580107. */
ZR_EXPORT void* OM_selective_read_objects(OM_root_object_s* root, TAG_file_s* file, int n_tags,
                                          const unsigned* tags, OM_read_object_fn_t fn,
                                          void* fn_data);
/* As OM_selective_read_objects, with the options bits 0x8 and 0x10. */
ZR_EXPORT void* OM_selective_read_objects_with_option(OM_root_object_s* root, TAG_file_s* file,
                                                      int n_tags, const unsigned* tags,
                                                      OM_read_object_fn_t fn, void* fn_data,
                                                      int options);
/* Every object of a partially read file that is not read yet. */
ZR_EXPORT void* OM_read_remaining_objects(OM_root_object_s* root, TAG_file_s* file);
/* Whole read of a schema file; its schema object. An open failure raises 580027 without
   reporting it, so that a caller may try the next place. */
ZR_EXPORT OM_schema_s* OM_read_schema_file(TAG_file_s* file, const char* name, bool as_current,
                                           int n_old_schemas, OM_schema_s** old_schemas);

/* A handle name up to its last blank (the whole name without one), as a new string. */
ZR_EXPORT char* OM_get_leafname_of_handle_name(const char* name);
/* A handle name from its last blank on, the blank included, as a new string; NULL without a
   blank. */
ZR_EXPORT char* OM_get_suffix_of_handle_name(const char* name);

/* ---- Settings, each held until changed ---- */

/* Gives the tag file of a referenced file whose name carries a revision suffix. */
typedef TAG_file_s* (*OM_install_filename_fn_t)(unsigned char data_manager, const char* leaf,
                                                const char* handle_text, const char* suffix);
ZR_EXPORT void OM_register_install_filename_fn(OM_install_filename_fn_t fn);
ZR_EXPORT OM_install_filename_fn_t OM_ask_install_filename_fn(void);

/* Called for each file reference with the current file's name, and may change the handle name
   and text. */
typedef void (*OM_tag_file_post_read_fn_t)(const char* current_name, char** handle_name,
                                           char** handle_text);
ZR_EXPORT void OM_register_tag_file_post_read(OM_tag_file_post_read_fn_t fn);

/* Converts 8-bit texts saved in another encoding; gives a new text. */
typedef char* (*OM_string_conversion_fn_t)(OM_root_object_s* root, const char* text);
ZR_EXPORT void OM_set_string_conversion_fn(OM_string_conversion_fn_t fn);
/* Converts UTF-8 texts; gives a new text. */
typedef char* (*OM_korean_conversion_fn_t)(const char* text);
ZR_EXPORT void OM_set_korean_conversion_fn(OM_korean_conversion_fn_t fn);

/* Gives the version to use for a saved schema's version. */
typedef int (*OM_schema_version_adjuster_fn_t)(const char* schema_name, int version);
/* Returns the previous adjuster. */
ZR_EXPORT OM_schema_version_adjuster_fn_t OM_register_schema_version_adjuster(
    OM_schema_version_adjuster_fn_t fn);
/* Declares that the transient schema of this name is saved: its saved version 0 stays 0. */
ZR_EXPORT void OM_transient_schema_saved(const char* schema_name);

/* Gives the tag of an object of another file that a reference names, or 0. */
typedef unsigned (*OM_resolve_ref_callback_fn_t)(TAG_file_s* file, unsigned sub_file_id,
                                                 unsigned version, OM_ref_state_t* state);
ZR_EXPORT void OM_add_resolve_ref_callback(OM_resolve_ref_callback_fn_t fn);
ZR_EXPORT void OM_remove_resolve_ref_callback(void);

/* While set, the saved name's leaf is the whole saved name. Returns the previous value. */
ZR_EXPORT bool OM_set_pim_hookup_active(bool active);

ZR_END_C

#endif
