/* File histories: what a stub reference remembers of the referenced file's saves, and the
   questions asked of it when the referenced object is read; the resolve rules of stub
   references. */
#ifndef KELP_OM_OM_FILE_HISTORY_H
#define KELP_OM_OM_FILE_HISTORY_H

#include <stdbool.h>

#include "kelp/om/om.h"

ZR_BEGIN_C

/* The answers of OM_ref_state_t (kelp/om/file/om_read.h): how a newly read object stands to a
   reference. */
#define OM_ref_state_other_object 0
#define OM_ref_state_other_version 1
#define OM_ref_state_same 2

/* The save time of the referenced file's save number version (from 1); 0 for a null history,
   an object that is not exactly a file history, or a version outside its saves. */
ZR_EXPORT int OM_ask_refd_time_from_history(const OM_file_history_s* history, int version);
/* The first save (from 0) at which the history and the file of the object part ways, looking
   no further than the object's major version; 0 when they agree or cannot be compared. */
ZR_EXPORT int OM_ask_fork_vers_from_history(const void* object, const OM_file_history_s* history);
/* The version of the stub reference of the field (object, offset) and the save time of that
   version in its history (0 when unknown). 580101 for a bad stub or a missing reference. */
ZR_EXPORT void OM_ask_stub_ref_vers_and_time(const OM_stub_s* stub, const void* object,
                                             int offset, int* version_out, int* time_out);
ZR_EXPORT int OM_ask_stub_ref_fork_version(const OM_stub_s* stub, const void* object,
                                           int offset, const void* target);

/* The inter-part resolve rule of a stub reference. Setting one tells the previous rule to drop
   the reference and the new one to add it. */
ZR_EXPORT void OM_set_stubref_resolve_rule(OM_stub_reference_s* reference, OM_object_s* rule);
ZR_EXPORT OM_object_s* OM_ask_stubref_resolve_rule(const OM_stub_reference_s* reference);
/* The rule the referencing object names for the reference, or null. */
ZR_EXPORT OM_object_s* OM_invoke_ask_stubref_resolve_rule(const OM_stub_reference_s* reference);
/* Whether the reference is governed by an inter-part resolve rule: false without multiple
   revisions. */
ZR_EXPORT bool OM_reference_uses_ip_resolve_rule(const OM_stub_reference_s* reference,
                                                 const OM_stub_s* stub);

/* Stored for the host; nothing in this library calls it. */
typedef bool (*OM_logical_customer_default_fn_t)(const char* name);
ZR_EXPORT void OM_register_ask_logical_customer_default_fn(OM_logical_customer_default_fn_t fn);

ZR_END_C

#endif
