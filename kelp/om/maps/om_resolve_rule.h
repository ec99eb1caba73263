#ifndef KELP_OM_MAPS_OM_RESOLVE_RULE_H
#define KELP_OM_MAPS_OM_RESOLVE_RULE_H

/* Inter-part resolve rules: the abstract class OM_ip_resolve_rule of the schema
   "OM_RESOLVE_RULE", whose objects hold the stub references that wait, under multiple
   revisions, for the host to say which revision of a part they stand for. The host's
   subclasses fill evaluate_rule, equals and hash; the class answers the rest through its public
   slots:
   - 116 add(rule, reference), 117 remove(rule, reference): the governed references; removing
     the last deletes the rule unless its keep bit is set;
   - 121 ask(rule, OM_object_s*** out) -> count, out (when not null) a new flattened copy;
   - 122 set, 124 ask the resolved part (a tag of an object of the part);
   - 123 resolve_references(rule) -> bool: moves each reference to the file that the resolved
     part's group holds for the referenced file (the group's public slot 123); once none is
     left the rule deletes itself;
   - 126 set, 127 ask the placeholder; 128 ask, 129 set the keep bit;
   - 130 and 131 answer false; 125 and the abstract slots 118-120 are internal errors.
   Every write is undo-logged. */

#include <stdint.h>

#include "kelp/om/dictionary/om_meta.h"
#include "kelp/om/om.h"
#include "kelp/zr_export.h"

ZR_BEGIN_C

typedef struct OM_ip_resolve_rule_s {
  int16_t isa;
  uint16_t om_flags;
  OM_method_descriptor_s* om_method_descriptor;
  OM_root_object_s* root_object;
  int32_t save_label;
  OM_set_s* stub_refs;
  OM_object_s* placeholder;
  int32_t rule_status_flag; /* bit 0: kept alive without stub references */
  uint32_t resolved_part;
} OM_ip_resolve_rule_s;

#define OM_ip_resolve_rule_keep_bit 0x1

/* Public slots of the class. */
#define OM_ip_resolve_rule_add_slot 116
#define OM_ip_resolve_rule_remove_slot 117
#define OM_ip_resolve_rule_evaluate_slot 118
#define OM_ip_resolve_rule_ask_stub_refs_slot 121
#define OM_ip_resolve_rule_set_resolved_part_slot 122
#define OM_ip_resolve_rule_resolve_references_slot 123
#define OM_ip_resolve_rule_ask_resolved_part_slot 124
#define OM_ip_resolve_rule_set_placeholder_slot 126
#define OM_ip_resolve_rule_ask_placeholder_slot 127
#define OM_ip_resolve_rule_ask_keep_slot 128
#define OM_ip_resolve_rule_set_keep_slot 129

/* The host's answer to "which rule governs references to the object of this tag"; NULL switches
   the question off. */
typedef void* (*OM_ask_part_stubref_rule_fn_t)(unsigned tag);
ZR_EXPORT void OM_register_ask_part_stubref_rule_fn(OM_ask_part_stubref_rule_fn_t fn);

/* The registered function's rule for the stub's tag; NULL without a function (with checking on
   that is an assertion first). The default of OM_methodic_object's public slot 97. */
OM_object_s* OM__ask_default_stubref_resolve_rule(const OM_stub_s* stub);

ZR_END_C

#endif
