#ifndef KELP_OM_OM_FILE_HISTORY_PRIVATE_H
#define KELP_OM_OM_FILE_HISTORY_PRIVATE_H

/* Inside the library only: the file histories that stub references hold, their counts and the
   per-root sets that keep them. */

#include <stdint.h>

#include "kelp/om/om.h"
#include "kelp/om/om_root.h"
#include "kelp/tag/tag.h"

ZR_BEGIN_C

/* A count that tells a history whose file is being unloaded: releases leave it alone. */
#define OM__FILE_HISTORY_BEING_UNLOADED (-1)

/* The fields of an OM_file_history in layout order. */
struct OM_file_history_s {
  int16_t isa;
  uint16_t om_flags;
  OM_int_vla_s* save_time;
  OM_int_vla_s* magic_cookie;
  TAG_file_s* file_id;
  int32_t reference_count;
  OM_root_object_s* root_object;
};

void OM__add_file_history_reference(OM_file_history_s* history);
/* Drops one count; the last takes the history out of its root's set and deletes it. */
void OM__release_file_history(OM_file_history_s* history);

/* The class id of inter-part resolve rules: 0 until the class exists. */
extern int OM_ip_resolve_rule_c;

/* Whether the object is an inter-part resolve rule. False while that class does not exist. */
bool OM__is_ip_resolve_rule(const void* object);

ZR_END_C

#endif
