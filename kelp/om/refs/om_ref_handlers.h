/* Reference handlers and the rewriting of references between files: what a client is told, and
   asked, while the object manager decides whether a referencing field still names the object it
   referred to; replacing a reference by the same object of another file of a root object
   group; moving references from one stub to another; transferring a root object's references
   from one tag file to another; turning a reference to a loaded object into a stub reference. */
#ifndef KELP_OM_OM_REF_HANDLERS_H
#define KELP_OM_OM_REF_HANDLERS_H

#include <stdbool.h>

#include "kelp/om/file/om_read.h"
#include "kelp/om/om.h"
#include "kelp/tag/tag.h"

ZR_BEGIN_C

/* What becomes of a reference whose object is gone: the answers of ref_deleted. */
typedef enum OM_ref_action_e {
  OM_REF_KEEP = 0,      /* the field is kept (what keeping writes depends on the operation) */
  OM_REF_SET_NULL = 1,  /* the field becomes NULL (0 for a tag field); the default */
  OM_REF_TOMBSTONE = 2  /* the field receives the world's tombstone (its tag for a tag field) */
} OM_ref_action_t;

/* Told that the field's target is gone; answers an OM_ref_action_t. The object is the owner of
   the field (the owner of a reference array that holds it). */
typedef int (*OM_ref_deleted_fn_t)(OM_object_s* object, int attribute_id, unsigned tag);
/* Told before a field is re-targeted to the object now standing for old_target (the stub, or
   the object loaded before). */
typedef void (*OM_ref_resolved_fn_t)(OM_object_s* object, int attribute_id, void* old_target);
/* Told after a field was re-targeted; state is 1 (another version) or 2 (the same), version and
   history those of the reference. */
typedef void (*OM_ref_resolution_done_fn_t)(OM_object_s* object, int attribute_id,
                                            void* new_target, OM_ref_state_t state, int version,
                                            OM_file_history_s* history);
/* Told before and after a field moves to another stub; flag 0 between stubs, 1 to a stub in
   another revision's file. */
typedef void (*OM_ref_before_replace_fn_t)(OM_object_s* object, int attribute_id,
                                           void* old_target, int flag);
typedef void (*OM_ref_after_replace_fn_t)(OM_object_s* object, int attribute_id,
                                          OM_stub_s* new_stub, int flag);

/* The five handlers, in this order; a NULL entry is no handler. */
typedef struct OM_ref_handlers_s {
  OM_ref_deleted_fn_t ref_deleted;
  OM_ref_resolved_fn_t ref_resolved;
  OM_ref_resolution_done_fn_t ref_resolution_done;
  OM_ref_before_replace_fn_t ref_before_replace;
  OM_ref_after_replace_fn_t ref_after_replace;
} OM_ref_handlers_s;

/* The handlers are process-wide and are not undone by an undo. NULL clears all five. */
ZR_EXPORT void OM_set_ref_handlers(const OM_ref_handlers_s* handlers);
/* Copies the current handlers; NULL asks nothing. */
ZR_EXPORT void OM_ask_ref_handlers(OM_ref_handlers_s* handlers);

/* Re-targets the reference (a field, or with subscripts an element, of a tag or pointer
   attribute) that refers to tag, to the object of the same sub-file id in the file that the
   group's class (public slot 123) answers for tag's file; nothing when it answers none. A
   reference that the object in that file is not judged to be goes to ref_deleted. Internal
   errors "can not cope with attribute %s in %s" (a Deref attribute with other than one
   subscript) and "Can only resolve references into fully loaded parts" (the other file's
   object is a stub). */
ZR_EXPORT void OM_replace_reference(void* object, int attribute_id, unsigned tag,
                                    int n_subscripts, const int* subscripts, OM_object_s* group);
/* Moves the field of the attribute that refers to old_stub over to new_stub. */
ZR_EXPORT void OM_replace_unloaded_reference(void* object, int attribute_id, OM_stub_s* old_stub,
                                             OM_stub_s* new_stub);

/* Chooses the references a transfer moves: true moves it. */
typedef bool (*OM_transfer_filter_fn_t)(OM_object_s* top_object, OM_object_s* object, int offset,
                                        bool by_tag, void* data);
/* Moves every reference that root_object's objects have into from_file over to the objects of
   the same sub-file ids in to_file (filter NULL: all of them); nothing when the files are the
   same. */
ZR_EXPORT void OM_transfer_stubs(OM_root_object_s* root_object, TAG_file_s* from_file,
                                 TAG_file_s* to_file, OM_transfer_filter_fn_t filter, void* data);

/* Makes the field (object, offset) of the referencing top object refer to a stub for tag, the
   tag of the loaded object in target_root's file, instead of to the object. Without
   new_revision the loaded object gives its tag up to a stub; with it the field moves to the
   same sub-file id in the file the install-filename function names (the same file without
   one). Internal errors "Can not create stub ref in %p as it has not root object" and "Tag %u
   resolves to 0x%p, but referenced_object resolves to 0x%p". */
ZR_EXPORT void OM_create_stub_ref_for_object(OM_object_s* top_object, OM_object_s* object,
                                             int offset, OM_root_object_s* target_root,
                                             unsigned tag, OM_object_s* referenced_object,
                                             int version, const OM_attribute_s* attribute,
                                             bool new_revision);

ZR_END_C

#endif
