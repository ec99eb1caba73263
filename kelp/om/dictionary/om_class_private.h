#ifndef KELP_OM_OM_CLASS_PRIVATE_H
#define KELP_OM_OM_CLASS_PRIVATE_H

/* Inside the library only: the dictionary's id rules, the superclass bit vectors, the array
   replacement rule of the world's indexes, and the unchecked and internal forms of the class
   operations. */

#include "kelp/om/om.h"

/* Codes raised by classes and attributes (the others are in om_object_private.h). */
#define OM__code_duplicate_name 580016
#define OM__code_name_too_long 580017
#define OM__code_not_variable_class 580018
#define OM__code_two_variable_attributes 580019
#define OM__code_bad_attribute_property 580020
#define OM__code_pom_only_property 580021
#define OM__code_cyclic_class 580022
#define OM__code_not_possible_yet 580023
#define OM__code_uninheritable 580031
#define OM__code_transient_classvar 580033
#define OM__code_class_has_subclasses 580035
#define OM__code_class_not_in_schema 580036
#define OM__code_deleted_attribute 580042
#define OM__code_class_not_in_table 580063
#define OM__code_inconsistent 580504

ZR_BEGIN_C

/* Gives the attribute its id by name: the id of the record of that name already in the world's
   attribute table, else the next id (the attribute index and level index grow by 256 when
   full); returns it. */
int OM__allocate_attribute_id(OM_attribute_s* attribute);

/* Builds (again) the class's superclass bit vector; an undo back over the building frees it. */
void OM__build_superclass_vector(OM_class_s* klass);
/* Removes the class's run-time-code pairs of the attribute, as undoable changes. */
void OM__drop_rtc_pairs_of(OM_class_s* klass, const OM_attribute_s* attribute);
/* Frees the vector of the class id, if built. */
void OM__free_superclass_vector(int class_id);
/* Frees every vector and both tables (the object manager's shutdown). */
void OM__free_superclass_vectors(void);
/* The number of classes the class id's vector was built for; 0 when none is built (tests). */
int OM__superclass_vector_count(int class_id);

/* The schema of the class, through its root object; 580504 when it has none. */
OM_schema_s* OM__ask_class_schema(const OM_class_s* klass);
/* A host's cache of schemas (an object of the class named "DDS_cache") stands for the object its
   attribute "cache_root" holds: that object; any other object (or NULL) itself. A cache class
   without "cache_root" is an internal error. */
void* OM__through_schema_cache(void* object);

/* OM_init_storable_object, then object id or tag 0, without the checks of
   OM_init_tagged_object. */
void OM__init_tagged_object_unchecked(OM_tagged_object_s* object, const void* object_in_file);

/* A class object's own part of its deletion or unloading: the refusals (580035 subclasses,
   580036 no schema) before anything changes; then the class is uninitialised (580073 while it
   has instances), its attributes are deleted, and it leaves its superclass's subclasses, its
   schema, the class table and the class index. Its id is not used again. */
void OM__delete_class(OM_class_s* klass);
/* An attribute object's own part of its deletion (unload true: of its unloading): its defining
   class is uninitialised and the attribute leaves the class's chain (580001 when it is not in
   it). When the attribute table holds it under its name, it leaves the table; another attribute
   of that name in any class (case ignored) takes its place and keeps the id, or else the id is
   released: its name in the attribute names and its entry of the attribute index go. */
void OM__delete_attribute(OM_attribute_s* attribute, bool unload);

/* The array-replacement rule of the world's indexes: a new array of class_id (the old array's
   class when class_id is 0) with n elements, the old elements copied and the rest zero, stored
   into *field of holder (both logged) and given owner as its reference_vla_owner when it holds
   references; the old array is then taken off the instance count and freed. The new one is in
   place before the old one goes, so the world's own object_counts can be replaced this way.
   An int array already of n elements or more is left unchanged. Returns the array in *field. */
OM_variable_object_s* OM__replace_array(OM_object_s* holder, OM_variable_object_s** field,
                                        int class_id, int n, OM_object_s* owner);

/* The next class id rule: gives the class the next id, growing the class index and
   object_counts by 64 when full; returns the id. The class is not put in the class table. */
int OM__allocate_class_id(OM_class_s* klass);

/* Whether the meta schema is complete (its root object exists); the checks of the
   initialisers that name classes wait for it. */
bool OM__meta_schema_complete(void);
/* Registers the hook of OM_create_class_version (NULL: none); returns the previous one. A
   process-wide setting, not undoable. */
OM_create_class_version_fn_t OM__set_create_class_version_fn(OM_create_class_version_fn_t fn);
/* Forgets that the first storable initialisation asked the debug token JA_om_watch (tests). */
void OM__reset_first_storable_init(void);

ZR_END_C

#endif
