#ifndef KELP_OM_OM_DELETE_PRIVATE_H
#define KELP_OM_OM_DELETE_PRIVATE_H

/* Inside the library only: the deletion worker and the switches around it. */

#include "kelp/om/om.h"

/* Codes deletion raises. */
#define OM__code_free_already_free 580013
#define OM__code_free_bad_object 580014

/* Attribute property: the references of the attribute are followed when an object is deleted
   by a walk of its own. */
#define OM_traverse_on_delete_property 0x800000

ZR_BEGIN_C

/* The deletion worker, without the checks and methods of the object itself; with NULL it frees
   the objects that deletions during a checked traversal left on the world's list, unless such a
   traversal still runs. */
void OM__delete_object(void* object);
/* Lets an owned subobject be deleted while its owner still refers to it; returns the previous
   setting, which the caller restores. */
bool OM__allow_owned_subobject_delete(bool allow);
/* Lets deletions pass over pointer fields that lead to objects deleted already (for a set of
   objects that point at each other, deleted one by one); returns the previous setting, which the
   caller restores. */
bool OM__tolerate_dead_targets(bool tolerate);
/* Deletes a subobject its owner still refers to, with owned-subobject deletion allowed around
   the deletion. */
void OM__delete_owned_subobject(void* object);
/* Deletes the object as unloading does: the object becomes the unload top, and its unload
   methods run first when run_methods is true. */
void OM__unload_delete_object(void* object, bool run_methods);
/* The object that owns references in the user's sense: a reference array's owner, followed up
   from optional-value holders to the object that has the attribute. */
OM_object_s* OM__back_pointer_owner(OM_object_s* holding);
/* Forgets the world's deletion list: the heap it pointed into is gone. Frees its arrays when
   they belong to the running storage manager. */
void OM__forget_world_deletion_list(void);

ZR_END_C

#endif
