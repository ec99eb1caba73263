#ifndef KELP_OM_OM_TAG_ACCESS_H
#define KELP_OM_OM_TAG_ACCESS_H

/* The tag family of typed access: tag attributes hold references by tag, so the referenced
   object may be loaded, unloaded (its tag then leads to a stub) or deleted. The family has the
   checks and forms of the other families; every store keeps the back pointers of Two-Way
   attributes and the stub references of the field consistent with the new tag, and with checking
   on tests the referenced object's class. Included by kelp/om/om.h. */

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/om/dictionary/om_meta.h"
#include "kelp/zr_export.h"

ZR_BEGIN_C

struct OM_attribute_s;

ZR_EXPORT unsigned OM_ask_tag(const void* object, int attribute_id);
ZR_EXPORT unsigned OM_ask_tag_elem(const void* object, int attribute_id, int n_subscripts,
                                   const int* subscripts);
ZR_EXPORT unsigned OM_vask_tag_elem(const void* object, int attribute_id, int n_subscripts, ...);
/* n_values consecutive elements from the subscripted one. */
ZR_EXPORT void OM__ask_tag_elems(const void* object, int attribute_id, int n_values,
                                 int n_subscripts, const int* subscripts, unsigned* values);
/* Elements start..start+n-1 of a one-dimensional attribute. */
ZR_EXPORT void OM_ask_tags(const void* object, int attribute_id, int start, int n,
                           unsigned* values);

/* The set forms return the tag given. A tag that leads to a stub is refused (the internal error
   "creating ref to stub"): a field refers to an unloaded object only through the unloaded
   forms. Every refusal comes before anything changes. */
ZR_EXPORT unsigned OM_set_tag(void* object, int attribute_id, unsigned tag);
ZR_EXPORT unsigned OM_set_tag_elem(void* object, int attribute_id, unsigned tag, int n_subscripts,
                                   const int* subscripts);
ZR_EXPORT unsigned OM_vset_tag_elem(void* object, int attribute_id, unsigned tag, int n_subscripts,
                                    ...);
ZR_EXPORT void OM_set_tags(void* object, int attribute_id, int start, int n,
                           const unsigned* values);
/* attribute, when not null, is the record whose properties the stores follow; unloaded makes
   every value go through the unloaded store with the version. */
ZR_EXPORT void OM__set_tag_elems(void* object, int attribute_id,
                                 const struct OM_attribute_s* attribute, int n_values,
                                 const unsigned* values, int n_subscripts, const int* subscripts,
                                 bool unloaded, uint32_t version);
/* Replaces n_delete elements of the variable dimension after the subscripts from start by the
   n_add tags. */
ZR_EXPORT void OM_replace_tag_elems(void* object, int attribute_id, int start, int n_delete,
                                    int n_add, const unsigned* values, int n_subscripts,
                                    const int* subscripts);
ZR_EXPORT void OM_vreplace_tag_elems(void* object, int attribute_id, int start, int n_delete,
                                     int n_add, const unsigned* values, int n_subscripts, ...);

/* Stores the tag of a stub (or NULL_TAG) with the field's stub reference; the internal error
   "set_unloaded_tag called with loaded object %u" for a tag that does not lead to a stub,
   before any change. Returns the tag. */
ZR_EXPORT unsigned OM_set_unloaded_tag(void* object, int attribute_id, unsigned tag,
                                       uint32_t version);
ZR_EXPORT unsigned OM_set_unloaded_tag_elem(void* object, int attribute_id, unsigned tag,
                                            int n_subscripts, const int* subscripts,
                                            uint32_t version);

/* Whether a store may name a tag that leads to no object (false at the start, for the
   process). */
ZR_EXPORT void OM_set_allow_tags_to_resolve_to_null(bool allow);
ZR_EXPORT bool OM_ask_allow_tags_to_resolve_to_null(void);

ZR_END_C

#endif
