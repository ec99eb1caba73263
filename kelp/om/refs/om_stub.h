/* Stubs: placeholders for objects that are not in memory, and the stub references that record
   every field pointing to one. A field refers to a stub by address (pointer attributes) or by
   tag (tag attributes); each such field has one stub reference in the stub's tree, keyed by
   the field's address. */
#ifndef KELP_OM_OM_STUB_H
#define KELP_OM_OM_STUB_H

#include <stdbool.h>
#include <stdint.h>

#include "kelp/om/om.h"

ZR_BEGIN_C

/* Bits of a stub's om_flags (a stub reference uses OM_stub_red_flag for its colour). */
#define OM_stub_has_tag_flag 0x0002
#define OM_stub_being_resolved_flag 0x0080
#define OM_stub_red_flag 0x0080
#define OM_stub_alive_flag 0x0100

/* Events of the stub-reference callback. */
#define OM_stub_reference_made 1
#define OM_stub_reference_freed 2
#define OM_stub_reference_copied 3

typedef void (*OM_stub_reference_event_fn_t)(OM_stub_reference_s* reference, OM_stub_s* stub,
                                             int event);

/* True when p is not null and of the class OM_stub. */
ZR_EXPORT bool OM_is_stub(const void* p);
/* The class id of the object the stub stands for; -1 while unknown. */
ZR_EXPORT int OM_ask_stub_object_class(const OM_stub_s* stub);

/* What a stub reference records. */
ZR_EXPORT OM_object_s* OM_ask_stubref_object(const OM_stub_reference_s* reference);
ZR_EXPORT int OM_ask_stubref_offset(const OM_stub_reference_s* reference);
ZR_EXPORT int OM_ask_stubref_attribute_id(const OM_stub_reference_s* reference);
/* True when the field is a tag attribute. */
ZR_EXPORT bool OM_ask_stubref_reference_by_tag(const OM_stub_reference_s* reference);
/* The referenced object's major version when the reference of the field (object, offset) was
   made; 0 for none in particular. 580101 when stub is null or not a stub, or has no reference
   from that field. */
ZR_EXPORT int OM_ask_stub_reference_version(const OM_stub_s* stub, const void* object,
                                            int offset);

/* Removes and frees the stub reference of the field (object, offset) and clears the field; an
   inter-file stub left without references is deleted with its tag. 580101 when there is no
   such reference. */
ZR_EXPORT void OM_delete_stub_reference_from(OM_stub_s* stub, OM_object_s* object, int offset);
/* Re-keys the stub reference of a field that moved from (old_object, old_offset) to
   (new_object, new_offset). 580101 when there is no reference at the old field. */
ZR_EXPORT void OM_fixup_stub_reference(OM_stub_s* stub, OM_object_s* old_object, int old_offset,
                                       OM_object_s* new_object, int new_offset);

/* The callback told of references to inter-file stubs made, copied and freed; null: none.
   Replaces the previous one. */
ZR_EXPORT void OM_register_stub_reference_event_cb(OM_stub_reference_event_fn_t fn);

ZR_END_C

#endif
