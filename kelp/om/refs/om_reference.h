// Room kelp/om/refs/ of the object manager: references and their handlers, stubs and their
// resolution, file histories, revisions, link sets, special tags, copying, save audits.
#ifndef KELP_OM_OM_REFERENCE_H
#define KELP_OM_OM_REFERENCE_H

/* An object's references as a whole: copying one reference between objects, the objects that
   refer to an object (from its back pointers, newest first) and the objects it refers to,
   removing, clearing and locating a reference, replacing an object in every reference to it,
   listing subobjects, and collecting or rewriting every pointer or ki-tag value an object
   holds. In every walk a callback answering true stops the walk, which then answers true. */

#include "kelp/om/om.h"

ZR_BEGIN_C

typedef bool (*OM_referencing_top_fn_t)(OM_object_s* top_object, void* data);
typedef bool (*OM_linking_top_fn_t)(OM_object_s* top_object, int attribute_id, void* data);
typedef bool (*OM_referencing_fn_t)(OM_object_s* referencing, int attribute_id, void* data);
/* referencing is the object that holds the reference (the owner of a reference array);
   deref_attribute the attribute whose array held it, null for a field of the object. */
typedef bool (*OM_referenced_fn_t)(OM_object_s* referenced, OM_object_s* referencing,
                                   int attribute_id, OM_attribute_s* deref_attribute, void* data);

/* Copies the reference at (from_object, from_attribute, from_subscript) into (to_object,
   to_attribute, to_subscript), converting between tag and pointer attributes, with the back
   pointer and the stub reference of the destination. A stub reference keeps its version and
   file history when the root object of context_object keeps that history for the file, and
   gets version 0 and that root's history (or none) otherwise. Refusals, each before anything is
   written: 580001 attribute not in the class, 580069 neither tag nor pointer, 580056 more than
   one dimension, 580009 subscript out of range, 580152 optional attribute absent. */
ZR_EXPORT void OM_copy_ref(void* from_object, int from_attribute, int from_subscript,
                           void* context_object, void* to_object, int to_attribute,
                           int to_subscript);
/* The same; a copied stub reference is told to the stub-reference event as a new one rather
   than as a copy. */
ZR_EXPORT void OM_copy_ref_dont_partition_stubrefs(void* from_object, int from_attribute,
                                                   int from_subscript, void* context_object,
                                                   void* to_object, int to_attribute,
                                                   int to_subscript);

/* Every back reference: the referencing objects and, when attribute_ids_out is given, their
   attribute ids (0 for a record without one), in new transient arrays (SM_free); null and 0
   when there are none. */
ZR_EXPORT void OM_ask_referencing_objects(OM_object_s* object, int* count_out,
                                          OM_object_s*** objects_out, int** attribute_ids_out);
/* The top objects of the referencing objects that are of the class or a subclass, one per back
   reference, duplicates included; null and 0 when there are none. */
ZR_EXPORT void OM_ask_referencing_top_objects(OM_object_s* object, int class_id, int* count_out,
                                              OM_object_s*** objects_out);
ZR_EXPORT int OM_count_referencing_top_objects(OM_object_s* object, int class_id);
ZR_EXPORT bool OM_for_all_referencing_top_objects(OM_object_s* object, int class_id,
                                                  OM_referencing_top_fn_t fn, void* data);
/* Only back references through attributes with a run-time code. */
ZR_EXPORT bool OM_for_all_linking_top_objects(OM_object_s* object, int class_id,
                                              OM_linking_top_fn_t fn, void* data);
/* The referencing objects themselves, when of the class. */
ZR_EXPORT bool OM_for_all_referencing_objects(OM_object_s* object, int class_id,
                                              OM_referencing_fn_t fn, void* data);
/* The objects of the class (not the tombstone) that the object refers to through its
   pointer, tag and link-set attributes, its reference arrays and optional attributes, and the
   subobjects it owns, which are walked in turn. */
ZR_EXPORT bool OM_for_all_referenced_objects(OM_object_s* object, int class_id,
                                             OM_referenced_fn_t fn, void* data);

/* Removes the first element referring to referenced from a pointer or tag attribute whose last
   dimension is variable (580150 for any other), or referenced from a link set. Nothing for
   attribute id 0 or other types. */
ZR_EXPORT void OM_remove_reference(void* object, int attribute_id, void* referenced);
/* Clears a scalar pointer or tag attribute whatever it holds, or the first element of an array
   attribute that refers to referenced. Nothing for attribute id 0 or other types. */
ZR_EXPORT void OM_reset_reference(void* object, int attribute_id, void* referenced);
/* The first attribute of the object that refers to referenced, and the index within the
   reference array that holds it (-1 for a reference held in the object itself). */
ZR_EXPORT bool OM_ask_att_id_and_index_of_ref(void* object, void* referenced,
                                              int* attribute_id_out, int* index_out);
/* Turns every reference to old_object into one to new_object and exchanges the two objects'
   tags, so that tag references follow too. Both must be tagged objects of one tag file. */
ZR_EXPORT void OM_replace_object(void* old_object, void* new_object);
/* The subobjects the object owns, in attribute order, in a new transient array (SM_free) when
   subobjects_out is given. */
ZR_EXPORT int OM_get_all_subobjects(void* object, OM_object_s*** subobjects_out);

/* Every non-null pointer value of the class (not the tombstone) the object holds, in attribute
   and element order, with descend also those its subobjects hold instead of the subobjects;
   in a new transient array (null for none). */
ZR_EXPORT int OM_ask_all_pointer_references(void* object, OM_object_s*** array_out, int class_id,
                                            bool descend);
/* Replaces the values OM_ask_all_pointer_references would give, in the same order, by the
   count pointers of array, with their back pointers; the internal error "Too many pointers -
   can only set %d" when the object holds more. */
ZR_EXPORT void OM_set_all_pointer_references(void* object, OM_object_s* const* array, int count,
                                             int class_id, bool descend);
/* Every non-zero ki-tag value, as OM_ask_all_pointer_references. */
ZR_EXPORT int OM_ask_all_ki_tag_references(void* object, unsigned** array_out, bool descend);

ZR_END_C

#endif
