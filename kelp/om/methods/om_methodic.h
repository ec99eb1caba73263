// Room kelp/om/methods/ of the object manager: class descriptors and method tables, the methodic
// base class, the meta classes' methods, version stamps and owners, class checks.
#ifndef KELP_OM_OM_METHODIC_H
#define KELP_OM_OM_METHODIC_H

/* The methodic-object base class and the services built on an object's class and descriptor:
   class checks of pointers and tags, the base class's default methods, the debug and user names
   of objects, version stamps, owner chains, the tombstone, and the calls of the private
   cascading methods. Included by kelp/om/om.h. */

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/om/dictionary/om_meta.h"
#include "kelp/zr_export.h"

ZR_BEGIN_C

/* ---- Class checks ---- */

/* The pointer when it is NULL or an object of the class or a subclass; otherwise 580014, raised
   at the given source place ("&%p is not a valid OM object" for anything that is not an object
   of the heap; "Object &%p is of class %s, not of class %s" after printing the object to the
   system log). */
ZR_EXPORT void* OM_check_ptr_class(const char* file, int line, void* pointer, int class_id);
/* The tag when it has no object or its object is of the class or a subclass. A stub's tag is
   checked against the class the stub records (unknown, -1, passes) unless the class asked is
   itself a stub class. Failures raise 580014 at the given source place. */
ZR_EXPORT unsigned OM_check_tag_class(const char* file, int line, unsigned tag, int class_id);

/* ---- Descriptors of objects ---- */

/* Gives the object its class's public descriptor and returns it. */
ZR_EXPORT OM_method_descriptor_s* OM__set_object_descriptor(void* object);

/* ---- The base class ---- */

/* Builds OM_methodic_object's descriptors with every default method the first time; later
   only gives the class record its descriptor again. */
ZR_EXPORT void OM_methodic_object__init_class(void);

/* Each calls one private cascading method of the object through its descriptor: after read,
   delete, unload, before delete and after copy. An object without a descriptor is an internal
   error. */
ZR_EXPORT void OM__call_post_read_methods(void* object);
ZR_EXPORT void OM__call_delete_methods(void* object);
ZR_EXPORT void OM__call_unload_methods(void* object);
ZR_EXPORT void OM__call_pre_delete_methods(void* object);
ZR_EXPORT void OM__call_post_copy_methods(void* object);
/* Reports a class or object without its descriptor, or an object holding another class's,
   then prints the object's descriptors. */
ZR_EXPORT void OM_print_method_descriptors(void* destination,
                                          int (*print)(void* destination, const char* format, ...),
                                          void* object);

/* ---- Names ----

   Every pointer is classified without reading anything outside the object heap's storage:
   NULL, not an object, OM_null, a deleted object, a block end, a storage-manager copy of an
   object, an object of an invalid class, of a class that is not methodic, or a methodic
   object, whose names its methods give. The strings returned as char* are new transient
   strings that the caller frees. */
ZR_EXPORT char* OM_ask_debug_object_name(void* object);
ZR_EXPORT const char* OM_ask_debug_class_name(void* object);
ZR_EXPORT char* OM_ask_user_object_name(void* object);
ZR_EXPORT char* OM_ask_user_class_name(void* object);
/* 0 once the object's method accepted the name. 580015 for NULL, 580014 for what is not an
   object or is OM_null, 580057 for a deleted or invalid object or one that is not methodic; a
   method's refusal r is raised as r. */
ZR_EXPORT int OM_set_user_object_name(void* object, const char* name);
/* The same through the object of a tag; the null tag and a tag not allocated have names of
   their own. */
ZR_EXPORT char* OM_ask_debug_object_name_of_tag(unsigned tag);
ZR_EXPORT const char* OM_ask_debug_class_name_of_tag(unsigned tag);
ZR_EXPORT char* OM_ask_user_object_name_of_tag(unsigned tag);
ZR_EXPORT char* OM_ask_user_class_name_of_tag(unsigned tag);
ZR_EXPORT int OM_set_user_object_name_of_tag(unsigned tag, const char* name);

/* ---- Versions ---- */

typedef struct OM_versioned_object_s {
  int16_t isa;
  uint16_t om_flags;
  OM_method_descriptor_s* om_method_descriptor;
  OM_root_object_s* root_object;
  int32_t save_label;
  uint32_t tag;
  int16_t major_version;
  int16_t minor_version;
} OM_versioned_object_s;

/* As OM_init_tagged_object; an object with a root object takes its file's version as both
   stamps. */
ZR_EXPORT void OM_init_versioned_object(OM_versioned_object_s* object, const void* near_object);
/* False when the stamp already holds the file's version; else stamps it (both for major) and
   answers true. */
ZR_EXPORT bool OM_set_major_version(void* object);
ZR_EXPORT bool OM_set_minor_version(void* object);
/* Never for a major version of 1; else whether the major version is the file's. */
ZR_EXPORT bool OM_is_object_modified(void* object);
ZR_EXPORT int OM_ask_major_version(void* object);
ZR_EXPORT int OM_ask_minor_version(void* object);
/* Whether the stamps differ; with checking on a major version above the minor one is an
   internal error. */
ZR_EXPORT bool OM_had_minor_modification(void* object);

/* ---- Owners ---- */

/* The subobject initialiser: the owner is set through OM_set_pointer, with its back-pointer
   bookkeeping. A NULL owner is an internal error. */
ZR_EXPORT void OM_init_subobject(OM_subobject_s* object, void* owner);

/* The owner of a subobject or reference array; with checking on anything else raises 580014. */
ZR_EXPORT OM_object_s* OM_ask_subobject_owner(void* object);
/* The first object up the owner chain that is neither a subobject nor a reference array; NULL
   for NULL or a chain that ends in a NULL owner. */
ZR_EXPORT OM_object_s* OM_ask_top_object(void* object);
/* Whether the walk up the object's owner chain stops on the owner: an object owns itself, and
   a NULL owner matches a chain that ends in NULL. */
ZR_EXPORT bool OM_is_an_owner(const void* owner, const void* object);
/* The first owner above the object that is not an optional-attribute value holder. */
ZR_EXPORT OM_object_s* OM__ask_opt_att_owner(void* object);

/* ---- The tombstone: the target of references to deleted objects ---- */

ZR_EXPORT OM_tombstone_s* OM_ask_tombstone(void);
ZR_EXPORT unsigned OM_ask_tombstone_tag(void);
ZR_EXPORT bool OM_is_tombstone(const void* object);

ZR_END_C

#endif
