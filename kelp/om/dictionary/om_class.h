// Room kelp/om/dictionary/ of the object manager: classes and attributes, class layout, the meta
// schema, schemas and their registry, class versions, schema conversion, boot, root objects.
#ifndef KELP_OM_OM_CLASS_H
#define KELP_OM_OM_CLASS_H

/* Classes and attributes: the world's dictionary of class and attribute records, found by name
   and by id, their creation, inheritance and renaming, the superclass test, and the initialisers
   of storable and tagged objects. Included by kelp/om/om.h.

   Class ids -2, -1 and 0 stand for a deleted object, no class and an invalid class; ids below
   -4 belong to classes of old schemas that the schema converter numbers. Names have at most 27
   characters. Failures are raised with the object manager's codes; nothing is changed before a
   check fails. */

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/om/dictionary/om_meta.h"
#include "kelp/zr_export.h"

ZR_BEGIN_C

#define OM_max_name_length 27

/* Class ids of no class in use. */
#define OM_null_class_id (-1)
#define OM_invalid_class_id 0

/* Class properties beyond those of kelp/om/dictionary/om_meta.h. */
#define OM_uninheritable_class_property 0x2
#define OM_pom_class_property 0x4

/* Attribute properties beyond those of kelp/om/dictionary/om_meta.h. */
#define OM_classvar_property 0x10
/* The properties only classes with OM_pom_class_property may give their attributes. */
#define OM_pom_only_properties 0x1C3D70

/* ---- Lookups: they answer without raising ---- */

/* The id of the current class of the name; -1 when none. */
ZR_EXPORT int OM_lookup_class(const char* name);
/* The same, also stored (undoably) into *id_cell. */
ZR_EXPORT int OM_special_lookup_class(int* id_cell, const char* name);
/* The attribute id of the name; 0 when unknown. */
ZR_EXPORT int OM_lookup_attribute(const char* name);
ZR_EXPORT int OM_special_lookup_attribute(int* id_cell, const char* name);
ZR_EXPORT bool OM_valid_class_id(int class_id);
ZR_EXPORT bool OM_valid_attribute_id(int attribute_id);
/* The next live class id above class_id (from 0 when class_id is -1); -1 when none. */
ZR_EXPORT int OM_next_class_id(int class_id);
ZR_EXPORT int OM_ask_num_att_ids(void);

/* ---- Class records and names ---- */

ZR_EXPORT OM_class_s* OM_ask_class_of_class_id(int class_id);
/* The name of the class, or the text of a special id (-2, -1, 0). */
ZR_EXPORT const char* OM_ask_class_name(int class_id);
ZR_EXPORT const char* OM_ask_attribute_name(int attribute_id);
/* The schema the class belongs to, found through its file. */
ZR_EXPORT OM_schema_s* OM_ask_class_schema(int class_id);

/* ---- Hierarchy ---- */

/* True when the class is the superclass or derives from it; one bit test after the first call
   for the class. */
ZR_EXPORT bool OM_is_subclass(int class_id, int superclass_id);
/* Lays the class out when it is not, then gives a new transient storage-manager array of the
   ids of its attributes in layout order (the caller frees it; null when there are none). */
ZR_EXPORT void OM_ask_class_attributes(int class_id, int* n, int** attribute_ids);

/* ---- Creation and change ---- */

/* A new current class of the schema (which may be null) under the superclass (-1: none);
   returns its id. */
ZR_EXPORT int OM_create_class(OM_schema_s* schema, int superclass_id, const char* name);
/* As OM_create_class on a class record the caller made. */
ZR_EXPORT void OM_init_class(OM_class_s* klass, OM_schema_s* schema, int superclass_id,
                             const char* name);
/* A new attribute of the class; returns its id. n_dims below 0 makes the class's variable
   attribute; pointer_class -1 leaves a pointer or tag attribute unrestricted. */
ZR_EXPORT int OM_create_attribute(int class_id, const char* name, int type, int n_dims,
                                  const int* dims, int properties, int pointer_class);
/* As OM_create_attribute on an attribute record the caller made. */
ZR_EXPORT void OM_init_attribute(OM_attribute_s* attribute, int class_id, const char* name,
                                 int type, int n_dims, const int* dims, int properties,
                                 int pointer_class);
/* Makes the superclass the class's one superclass. */
ZR_EXPORT void OM_inherit(int subclass_id, int superclass_id);
/* Gives an own pointer or tag attribute of the class the n classes it may refer to. */
ZR_EXPORT void OM_restrict_pointer_classes(int class_id, int attribute_id, int n,
                                           const int* class_ids);
ZR_EXPORT void OM_rename_class(int class_id, const char* name);

/* ---- Storable and tagged objects ---- */

/* Puts the object in the file of object_in_file (which may be null) with save label 0. */
ZR_EXPORT void OM_init_storable_object(OM_storable_object_s* object, const void* object_in_file);
/* As OM_init_storable_object; the tag is made when first asked for. */
ZR_EXPORT void OM_init_tagged_object(OM_tagged_object_s* object, const void* object_in_file);

/* ---- Deletion ---- */

ZR_EXPORT void OM_delete_class(int class_id);
ZR_EXPORT void OM_delete_attribute(int class_id, int attribute_id);

/* ---- Class versions ---- */

/* Makes, in the schema, a version of the class under another superclass. */
typedef OM_class_s* (*OM_create_class_version_fn_t)(OM_schema_s* schema, OM_class_s* klass,
                                                     OM_class_s* superclass);
/* The registered hook's class version. The internal error "create_class_version_fn != NULL"
   when no hook is registered, at every checking level, and an internal error when the hook
   makes none. */
ZR_EXPORT OM_class_s* OM_create_class_version(OM_schema_s* schema, OM_class_s* klass,
                                              OM_class_s* superclass);
/* Registers the builder that OM_create_class_version calls (NULL: none). OM_init_module
   registers the object manager's own. */
ZR_EXPORT void OM_register_create_class_version_fn(OM_create_class_version_fn_t fn);

ZR_END_C

#endif
