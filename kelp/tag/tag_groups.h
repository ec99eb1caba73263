#ifndef KELP_TAG_TAG_GROUPS_H
#define KELP_TAG_TAG_GROUPS_H

/* Groups of tag files, and the textual form of a tag.

   Tag files can be gathered into named groups. A group lives while it has files: removing its
   last file deletes it. Groups are process-wide state of the tag manager; every change is
   recorded with the undo markpoints, so rolling back restores the groups, their names, their
   file lists and their user data, and storage given up is released only when the markpoint
   is committed. A file enters a group through TAG_set_group_of_file and leaves it when the
   file is deleted or the tag manager stops. */

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/zr_export.h"

ZR_BEGIN_C

typedef struct TAG_file_s TAG_file_s;
typedef struct TAG_file_group_s TAG_file_group_s;

/* Called with a group that is about to be deleted, while it can still be found by name. */
typedef void (*TAG_delete_group_fn_t)(TAG_file_group_s* group);

/* The group of that name (names are case sensitive), created without files when absent. */
ZR_EXPORT TAG_file_group_s* TAG_establish_group(const char* name);
/* The group of that name, or NULL. */
ZR_EXPORT TAG_file_group_s* TAG_ask_group_of_name(const char* name);
/* The group's own copy of its name. */
ZR_EXPORT const char* TAG_ask_group_name(const TAG_file_group_s* group);
/* Renames the group; the old name is released when the markpoint is committed. With checking
   on, a name that another group has is an assertion failure. */
ZR_EXPORT void TAG_set_group_name(TAG_file_group_s* group, const char* name);
ZR_EXPORT void* TAG_ask_group_user_data(const TAG_file_group_s* group);
ZR_EXPORT void TAG_set_group_user_data(TAG_file_group_s* group, void* data);
/* One function, or NULL for none; the tag manager's stop clears it. */
ZR_EXPORT void TAG_register_delete_group_fn(TAG_delete_group_fn_t fn);
/* The number of the group's files and, when files is given, a new transient array of them,
   the newest first, that the caller frees (NULL for a group without files). */
ZR_EXPORT void TAG_ask_files_in_group(const TAG_file_group_s* group, int* count,
                                      TAG_file_s*** files);

/* The tag as exactly 8 lower-case hexadecimal digits and a NUL in buffer (9 bytes); returns
   buffer. */
ZR_EXPORT char* TAG_textual_tag(unsigned tag, char* buffer);
/* True and the value in *tag when text is exactly 8 characters, each a digit or a lower-case
   letter a to f; false otherwise, upper-case letters included. */
ZR_EXPORT bool TAG_tag_from_text(const char* text, unsigned* tag);

ZR_END_C

#endif
