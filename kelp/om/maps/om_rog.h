#ifndef KELP_OM_MAPS_OM_ROG_H
#define KELP_OM_MAPS_OM_ROG_H

/* Root object groups: the root objects (files) whose tag files form one tag file group, with a
   count of the references from the group's objects to each other group. A group is the user
   data of its tag file group, and every object finds its group through public slot 18 of its
   class. Classes OM_root_object_group and OM_root_object_group_ref of the schema "OM_BASIC".
   Every change is undo-logged. */

#include "kelp/callback/callback.h"
#include "kelp/om/dictionary/om_meta.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/tag/tag.h"

ZR_BEGIN_C

typedef struct OM_root_object_group_s {
  int16_t isa;
  uint16_t om_flags;
  OM_method_descriptor_s* om_method_descriptor;
  OM_root_object_s* root_object;
  int32_t save_label;
  OM_set_s* root_objects;           /* the member root objects */
  OM_set_s* root_object_group_refs; /* one OM_root_object_group_ref per referenced group */
  TAG_file_group_s* tag_file_group;
  OM_set_s* referencing_rogs; /* the groups holding a reference object to this one */
} OM_root_object_group_s;

typedef struct OM_root_object_group_ref_s {
  int16_t isa;
  uint16_t om_flags;
  OM_method_descriptor_s* om_method_descriptor;
  OM_root_object_group_s* rog;
  int32_t reference_count;
  int32_t check_reference_count;
} OM_root_object_group_ref_s;

/* A new group for the tag file group, made its user data. The schema "OM_BASIC" must be ready
   (OM_init_module). */
ZR_EXPORT OM_root_object_group_s* OM_create_root_object_group(TAG_file_group_s* tag_file_group);
/* The root_objects set of the root object's group; NULL when the root object has no group. */
ZR_EXPORT OM_set_s* OM_ask_root_object_group_set(OM_root_object_s* root);
/* The world's set of every group, made on first use in a root object of its own. */
ZR_EXPORT OM_set_s* OM_ask_root_object_group_registry(void);
/* The group of a methodic object (its class's public slot 18); NULL when it has none. */
ZR_EXPORT OM_root_object_group_s* OM_ask_root_object_group(const void* object);
/* A new set in no file of the groups that the group's objects reference; the caller deletes it. */
ZR_EXPORT OM_set_s* OM_ask_referenced_rogs(OM_root_object_group_s* group);
/* The group's own set of the groups that reference it. */
ZR_EXPORT OM_set_s* OM_rog_ask_referencing_rogs(OM_root_object_group_s* group);
/* The reference object of the group to the other group; NULL when there is none. */
ZR_EXPORT OM_root_object_group_ref_s* OM_rog_ask_reference_to(OM_root_object_group_s* group,
                                                             OM_root_object_group_s* other);
/* Adds the reference counts of from's references to into's, except those to into itself; from
   is left as it was. */
ZR_EXPORT void OM_merge_rogs(OM_root_object_group_s* from, OM_root_object_group_s* into);
/* The tag files of the group the reference object points to: *files is a new transient array
   the caller frees. */
ZR_EXPORT void OM_ask_tag_files_of_obj_grp_ref(OM_root_object_group_ref_s* ref, int* count,
                                               TAG_file_s*** files);

/* fn(reason, group, data) is called when a group is deleted or unloaded, before its sets go.
   With checking on, registering before the object manager's start is an internal error. */
ZR_EXPORT CALLBACK_registered_fn_s* OM_register_delete_rog_fn(CALLBACK_fn_t fn, void* data);
ZR_EXPORT void OM__call_delete_rog_callbacks(OM_root_object_group_s* group);

/* Counting references between groups; nothing when either object has no group or both have the
   same. Add counts n more references from a's group to b's (check: adds to the checking count
   of an existing reference object instead; none is the internal error "check_count is
   true!\n"). */
ZR_EXPORT void OM__add_rog_reference(const void* a, const void* b, int n, bool check);
ZR_EXPORT void OM__add_rog_interpart_reference(const void* a, const void* b);
ZR_EXPORT void OM__check_rog_interpart_reference(const void* a, const void* b);
/* One reference fewer; the last deletes the reference object. A reference never counted is the
   internal error "Trying to remove an interpart reference ..." with checking on and nothing at
   level 0. Nothing unless both objects are methodic objects. */
ZR_EXPORT void OM__remove_rog_interpart_reference(const void* a, const void* b,
                                                  const OM_attribute_s* attribute);

/* Clears the root object's file head and deletes it. */
ZR_EXPORT void OM_delete_imported_root_object(OM_root_object_s* root);

ZR_END_C

#endif
