#ifndef KELP_TAG_TAG_GROUPS_PRIVATE_H
#define KELP_TAG_TAG_GROUPS_PRIVATE_H

/* The tag-file group table and what the tag core calls of it. */

#include <stdint.h>

#include "kelp/tag/tag_groups.h"

/* One file of a group: a persistent block. */
struct TAG__file_group_node_s {
  TAG_file_s* file;
  TAG__file_group_node_s* next;
};

/* A persistent block, saved whole for undo once per markpoint. */
struct TAG_file_group_s {
  char* name;
  TAG_file_group_s* next; /* in its hash bucket */
  TAG_file_group_s* previous;
  TAG__file_group_node_s* files; /* newest first */
  void* user_data;
  int markpoint; /* at which this record was last saved; -1 for a new record */
};

/* The hash of a group or file name: h * 27 plus each character as a signed char, whatever the
   platform's char; both tables place names by it. */
uint32_t TAG__hash_name(const char* name);

/* Pushes a node for file at the head of the group's files. */
void TAG__add_file_to_group(TAG_file_group_s* group, TAG_file_s* file);
/* Removes the file's node; a group left without files is deleted: the delete-group function
   runs, the group leaves the table, and its storage goes when the markpoint is committed. */
void TAG__remove_file_from_group(TAG_file_group_s* group, TAG_file_s* file);
/* The tag manager's start: an empty table. */
void TAG__reset_file_groups();
/* The tag manager's stop: clears the delete-group function and removes every file from every
   group, which deletes them all, then lets the table go. */
void TAG__drop_file_groups();

/* For tests: the table's bucket and group counts, and the bucket that holds the group. */
void TAG__ask_group_table(int* n_buckets, int* n_groups);
int TAG__ask_group_bucket(const TAG_file_group_s* group);
/* For tests: the release of a group record, which checks that it has no files. */
void TAG__free_file_group(TAG_file_group_s* group);

#endif
