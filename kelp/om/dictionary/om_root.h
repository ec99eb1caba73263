/* Root objects: one per file of objects in memory, and the object ids and tags they hand out. */
#ifndef KELP_OM_OM_ROOT_H
#define KELP_OM_OM_ROOT_H

#include <stdbool.h>
#include <stdint.h>

#include "kelp/om/dictionary/om_meta.h"
#include "kelp/tag/tag.h"

ZR_BEGIN_C

/* Fields after the tagged-object header, in the order of the class's attributes. */
struct OM_root_object_s {
  int16_t isa;
  uint16_t om_flags;
  OM_method_descriptor_s* om_method_descriptor;
  OM_root_object_s* root_object; /* itself */
  int32_t save_label;
  uint32_t tag;
  void* file_head;
  OM_string_s* name;
  OM_root_object_s* world_next;
  OM_object_s* save_audit;
  OM_object_s* local_file_stubs;
  TAG_file_s* file_id;
  OM_pointer_vla_s* untagged_objects;
  OM_object_s* storable_object_list;
  OM_set_s* referenced_save_histories;
  OM_object_s* sorted_entries;
  OM_object_s* root_object_group;
  uint32_t next_object_id;
  int32_t status_flags;
  int16_t version;
  bool read_only;
  bool modified;
};

/* ---- Root objects ---- */

/* Either argument may be null. 580040 when the file head has a root object already. */
ZR_EXPORT OM_root_object_s* OM_create_root_object(void* file_head, TAG_file_s* file);
/* The root object of a storable object or subobject; null for null. */
ZR_EXPORT OM_root_object_s* OM_ask_root_object(const void* object);
ZR_EXPORT void OM_set_root_object(void* object, void* root);
ZR_EXPORT void* OM_ask_file_head(const void* object);
ZR_EXPORT void OM_set_file_head(void* object, void* head);
ZR_EXPORT TAG_file_s* OM_ask_root_object_file_id(const OM_root_object_s* root);
/* 580088 when the root has another file id already. */
ZR_EXPORT void OM_set_root_object_file_id(OM_root_object_s* root, TAG_file_s* file);
ZR_EXPORT void OM_nullify_root_object_file_id(OM_root_object_s* root);
/* The name of the object's root object; "" when it has none. */
ZR_EXPORT const char* OM_ask_root_object_name(const void* object);
ZR_EXPORT void OM_set_root_object_name(void* object, const char* name);
ZR_EXPORT int OM_ask_root_object_version(const OM_root_object_s* root);
/* Only for a new root object (version 1); the new version must be 1 or more. */
ZR_EXPORT void OM_set_root_object_version(OM_root_object_s* root, int version);
/* The first root object of the world for null, else the next one. */
ZR_EXPORT OM_root_object_s* OM_next_root_object(const OM_root_object_s* root);

/* ---- Status bits of root objects ---- */

/* Bit numbers 0 to 31, each handed out once per process. */
ZR_EXPORT int OM_alloc_root_obj_status_bit(void);
ZR_EXPORT bool OM_ask_root_object_status(const void* object, int bit);
ZR_EXPORT void OM_set_root_object_status(void* object, int bit, bool value);
/* Returns the previous value. */
ZR_EXPORT bool OM_set_text_conv_warning_flag(OM_root_object_s* root, bool value);
ZR_EXPORT void OM_set_root_object_being_loaded(OM_root_object_s* root, bool value);
ZR_EXPORT bool OM_is_root_object_being_loaded(const OM_root_object_s* root);

/* ---- Objects of a file ---- */

/* The number of objects of the root's file, and a new transient array of them (null for none). */
ZR_EXPORT int OM_ask_objects_in_file(OM_root_object_s* root, OM_object_s*** objects);
/* Calls fn for each object of the root's file until fn returns true. */
ZR_EXPORT void OM_for_all_objects_in_file(OM_root_object_s* root,
                                          bool (*fn)(OM_object_s* object, void* data), void* data);

/* ---- Object ids ---- */

ZR_EXPORT unsigned OM_alloc_object_id(OM_root_object_s* root);
ZR_EXPORT void OM_set_object_id(void* object);
/* Stores a saved id; the root's counter is raised past it, but never beyond the last id that
   can be handed out, so that the counter cannot wrap to ids in use. */
ZR_EXPORT void OM_force_set_object_id(void* object, unsigned id);
ZR_EXPORT unsigned OM_increment_object_id(unsigned id, unsigned n);
ZR_EXPORT unsigned OM_ask_object_id_of_object(const void* object);
ZR_EXPORT unsigned OM_ask_object_id_of_attribute(int class_id, int attribute_id);

/* ---- Object tags ---- */

ZR_EXPORT void OM_allocate_object_tag(void* object);
/* 0 for null; a tagged object without a tag gets one now. */
ZR_EXPORT unsigned OM_ask_object_tag(const void* object);
/* As OM_ask_object_tag, but 0 for a tagged object without a tag. */
ZR_EXPORT unsigned OM_ask_object_tag_noalloc(const void* object);
ZR_EXPORT bool OM_is_tag_loaded(unsigned tag);
/* Moves the old object's tag to the new object, raising the tag events before-replace and
   after-replace. */
ZR_EXPORT void OM_replace_object_tag(void* old_object, void* new_object);

ZR_END_C

#endif
