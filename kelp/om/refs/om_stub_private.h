#ifndef KELP_OM_OM_STUB_PRIVATE_H
#define KELP_OM_OM_STUB_PRIVATE_H

/* Inside the library only: making and deleting stubs, the trees of their references, the
   world's list of inter-file stubs and the root objects' lists of local-file stubs. */

#include <stdint.h>

#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/om.h"
#include "kelp/om/refs/om_stub.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/tag/tag.h"

ZR_BEGIN_C

#define OM__code_no_stub_reference 580101

/* The deepest path of a stub's tree; a longer one is a damaged tree. */
#define OM__STUB_PATH_MAX 126

/* A stub for the tag of an object of another file (tag 0: no tag), at the head of the world's
   inter-file list; the stub-created event is told when the tag is of its file. */
OM_stub_s* OM__create_inter_file_stub(unsigned tag);
/* Gives an existing stub reference the version and file history a store of the same stub
   into its field names, logged for undo; the history it held loses its count. */
void OM__renew_stub_reference(OM_stub_reference_s* reference, uint32_t version,
                              OM_file_history_s* file_history);
/* The same for a tag that leads to nothing yet: the tag is made to lead to the stub before the
   event is told, so that a listener finds the stub through its tag. */
OM_stub_s* OM__create_inter_file_stub_of_tag(unsigned tag);
/* A stub for an untagged object of the file of root_object, left out by a selective read. */
OM_stub_s* OM__create_local_file_stub(OM_root_object_s* root_object, int save_label);

/* Makes the stub reference of the field (object, offset) and writes the field: the stub's
   address, or for a tag attribute the stub's tag under multiple revisions (else the field
   keeps its tag). The reference holds one count of file_history (may be null). Internal errors
   for a stub being resolved, a duplicate field and a tree too deep. The defaults of the
   reference hooks call it. */
OM_stub_reference_s* OM__make_stub_reference(OM_object_s* object, int offset, OM_stub_s* stub,
                                             uint32_t version, const OM_attribute_s* attribute,
                                             OM_file_history_s* file_history, bool copied);
/* The reference of the field (object, offset), or null; the internal error "Object %p is not a
   stub" when stub is not one. */
OM_stub_reference_s* OM__ask_stub_reference(const OM_stub_s* stub, const void* object,
                                            int offset);
/* The same for a stub given from outside: 580101 "%p is not a stub" when it is null or not a
   stub, and 580101 "There is no stub reference from %p to %p" when the field has none. */
OM_stub_reference_s* OM__existing_stub_reference(const OM_stub_s* stub, const void* object,
                                                 int offset);
/* The key of a field in a stub's tree; keys are compared as unsigned pointer-wide numbers. */
static inline uintptr_t OM__stub_reference_key(const void* object, int offset) {
  return (uintptr_t)object + (uintptr_t)(intptr_t)offset;
}
/* The first reference of the stub in key order, and the one after reference; null at the end.
   The successor raises "Could not find stub ref &%p under stub &%p" for a reference not in the
   stub's tree. */
OM_stub_reference_s* OM__first_stub_reference(const OM_stub_s* stub);
OM_stub_reference_s* OM__next_stub_reference(const OM_stub_s* stub,
                                             const OM_stub_reference_s* reference);

/* Takes the reference out of the stub's tree (when it is there) and frees it; the field is left
   as it is, for the caller who has written it already. The stub itself stays. */
void OM__free_stub_reference(OM_stub_s* stub, OM_stub_reference_s* reference);
/* Sets or clears the stub's being-resolved flag (OM_stub_being_resolved_flag). */
void OM__set_stub_being_resolved(OM_stub_s* stub, bool being_resolved);

bool OM__is_inter_file_stub(const void* p);
int OM__is_stub_alive(const OM_stub_s* stub);
void OM__set_stub_alive(OM_stub_s* stub);

/* Deletes a stub: a tagged one leaves the world list and, with delete_tag, takes its tag (and
   its tag file when that is left empty) with it; an untagged one leaves its root object's list
   and must have no references ("Deleting referenced stub"). */
void OM__delete_stub(OM_stub_s* stub, bool delete_tag);
void OM__delete_local_file_stub(OM_stub_s* stub);
/* From the head of the world list, deletes the stubs without references (with their tags)
   until the first referenced one; a stub being resolved stays. */
void OM__delete_unreferenced_inter_file_stubs(void);

/* The walk of the world's inter-file list; the walker may delete the stub it holds. */
OM_stub_s* OM__first_inter_file_stub(void);
OM_stub_s* OM__next_inter_file_stub(void);
void OM__end_inter_file_stub_walk(void);
/* After an undo: a walk whose stub is no longer on the world list starts again from its head. */
void OM__check_stub_walk_after_undo(void);

typedef void (*OM__stub_created_fn_t)(OM_stub_s* stub, void* data);
/* Only inside an open undo markpoint, and only one at a time ("Only one stub created event
   allowed"); the markpoint's undo or discard frees the record. */
void OM__register_stub_created_event(TAG_file_s* file_id, OM__stub_created_fn_t fn, void* data);
void OM__unregister_stub_created_event(TAG_file_s* file_id);

/* The consistency check of one stub: 0 clean, 3 failed; messages through the control (the
   tree's colour and height faults only when there is one). */
OM_check_status_t OM__check_stub(const OM_stub_s* stub, OM_check_control_s* control);

/* Forgets the module's process state (cursor, callbacks, event) at a shutdown. */
void OM__reset_stubs(void);

ZR_END_C

#endif
