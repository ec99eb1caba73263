#ifndef KELP_OM_OM_POINTER_H
#define KELP_OM_OM_POINTER_H

/* The pointer family of typed access: pointer and untyped-pointer attributes, with the checks
   and forms of the other families. Every store keeps the owner links of subobjects, the back
   pointers of Two-Way attributes and the stub references consistent with the new value; an
   untyped pointer is only stored. Included by kelp/om/om.h. */

#include <stdint.h>

#include "kelp/om/dictionary/om_meta.h"
#include "kelp/zr_export.h"

ZR_BEGIN_C

typedef struct OM_stub_s OM_stub_s;
struct OM_attribute_s;

ZR_EXPORT void* OM_ask_pointer(const void* object, int attribute_id);
ZR_EXPORT void* OM_ask_pointer_elem(const void* object, int attribute_id, int n_subscripts,
                                    const int* subscripts);
ZR_EXPORT void* OM_vask_pointer_elem(const void* object, int attribute_id, int n_subscripts, ...);
/* n_values consecutive elements from the subscripted one. */
ZR_EXPORT void OM__ask_pointer_elems(const void* object, int attribute_id, int n_values,
                                     int n_subscripts, const int* subscripts, void** values);
/* Elements start..start+n-1 of a one-dimensional attribute. */
ZR_EXPORT void OM_ask_pointers(const void* object, int attribute_id, int start, int n,
                               void** values);

/* The set forms return the value given. */
ZR_EXPORT void* OM_set_pointer(void* object, int attribute_id, void* value);
/* As OM_set_pointer without the back-pointer steps. */
ZR_EXPORT void* OM__set_pointer_no_bpm(void* object, int attribute_id, void* value);
ZR_EXPORT void* OM_set_pointer_elem(void* object, int attribute_id, void* value, int n_subscripts,
                                    const int* subscripts);
ZR_EXPORT void* OM_vset_pointer_elem(void* object, int attribute_id, void* value,
                                     int n_subscripts, ...);
/* attribute, when not null, is the record whose properties the stores follow: the field is
   still found through attribute_id. */
ZR_EXPORT void OM__set_pointer_elems(void* object, int attribute_id,
                                     const OM_attribute_s* attribute, int n_values,
                                     void* const* values, int n_subscripts,
                                     const int* subscripts);
ZR_EXPORT void OM_set_pointers(void* object, int attribute_id, int start, int n,
                               void* const* values);
ZR_EXPORT void OM__set_pointers(void* object, int attribute_id, int start, int n,
                                void* const* values);
/* Replaces n_delete elements of the variable dimension after the subscripts from start by the
   n_add values; the removed elements are released (owned subobjects deleted). */
ZR_EXPORT void OM_replace_pointer_elems(void* object, int attribute_id, int start, int n_delete,
                                        int n_add, void* const* values, int n_subscripts,
                                        const int* subscripts);
ZR_EXPORT void OM_vreplace_pointer_elems(void* object, int attribute_id, int start, int n_delete,
                                         int n_add, void* const* values, int n_subscripts, ...);
/* Stores a stub (or null) into a simple attribute with its stub reference; returns the stub. */
ZR_EXPORT OM_stub_s* OM_set_unloaded_pointer(void* object, int attribute_id, OM_stub_s* stub,
                                             uint32_t version);

/* ---- Deleting what attributes refer to ---- */

/* Sets the pointer attribute to null and deletes what it referred to. 580005 for an attribute
   of another type; tag attributes come with the tag family. */
ZR_EXPORT void OM_delete_referenced_object(void* object, int attribute_id);
/* Deletes the subobject the pointer attribute refers to, then clears the field without the
   back-pointer and stub bookkeeping of a store. */
ZR_EXPORT void OM_delete_referenced_subobject(void* object, int attribute_id);
/* Sets n elements of the pointer array attribute from start to null and deletes each object
   they referred to, in array order. */
ZR_EXPORT void OM_delete_referenced_objects(void* object, int attribute_id, int start, int n);

ZR_END_C

#endif
