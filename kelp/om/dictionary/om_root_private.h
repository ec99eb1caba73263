// Root objects, object ids and tags: what the rest of the object manager uses.
#ifndef KELP_OM_OM_ROOT_PRIVATE_H
#define KELP_OM_OM_ROOT_PRIVATE_H

#include "kelp/om/dictionary/om_root.h"

#define OM__code_no_file_root 580025
#define OM__code_not_tagged_object 580026
#define OM__code_two_roots 580040
#define OM__code_file_id_set 580088
#define OM__code_tagless_object_id 580096
#define OM__code_large_object_id 580145
#define OM__code_object_id_limit 580146

// The largest id a root hands out; one above it the counter stops.
#define OM__last_object_id 0xFFFFFED8u

// Status bits are handed out once per process; tests start the count again.
void OM__reset_root_status_bits(void);
// Forgets whether OM_ALLOW_LARGE_OBJECT_IDS was read, so that a test may set it.
void OM__reset_large_object_ids(void);
// Registers the data manager "OM" and the tag callbacks; the tag manager must be running.
void OM__init_object_tags(void);

// The tag manager's version callback: the major version of a versioned object, else 0.
unsigned OM__tag_version_of_object(void* object);

// Puts the root object at the head of the world's root objects unless it is on the list
// already (undo-logged). A root read from a file joins when the reader makes it, so that
// whatever asks for its group or deletes it during the read finds it there.
void OM__link_root_object_to_world(OM_root_object_s* root);

#endif
