#ifndef KELP_OM_OM_DELETE_H
#define KELP_OM_OM_DELETE_H

/* Deleting and unloading objects with everything they own. Included by kelp/om/om.h. */

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/om/dictionary/om_meta.h"
#include "kelp/zr_export.h"

ZR_BEGIN_C

/* Deletes the object, the arrays, strings and subobjects it owns, and what those own, after its
   delete methods; the world's other records lose their references to them. Nothing for NULL.
   580013 for an object already freed, 580014 for anything else that is no live object or for a
   storage-manager copy; both before any change. Every change is undo-logged. */
ZR_EXPORT void OM_delete_object(void* object);
/* As OM_delete_object after the object's unload methods instead of its delete methods; while
   those run OM_is_unload_in_progress answers true. */
ZR_EXPORT void OM_unload_object(void* object);
ZR_EXPORT bool OM_is_unload_in_progress(void);
/* The record the callbacks of "OM: delete tagged object reason" receive when a tagged object
   that owns a tag is deleted: a callback that sets keep_tag keeps the tag allocated, emptied of
   its object, instead of deleting it. */
typedef struct OM_delete_tagged_object_cb_data_s {
  OM_object_s* object;
  bool keep_tag;
} OM_delete_tagged_object_cb_data_s;
typedef void (*OM_predeletion_fn_t)(OM_object_s* object, void* data);
/* The function is called with every object whose contents are deleted, before anything of it
   changes. One at a time: installing one while another is installed is an internal error; NULL
   removes it. */
ZR_EXPORT void OM_set_predeletion_fn(OM_predeletion_fn_t fn, void* data);
/* With the check on, deleting an array object found through a field that is traversed on
   deletion, or the fields of such an attribute, writes a note. */
ZR_EXPORT void OM_set_traverse_on_delete_check(bool on);

ZR_END_C

#endif
