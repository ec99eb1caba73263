#ifndef KELP_OM_OM_XFER_H
#define KELP_OM_OM_XFER_H

/* The record that an object transfer (copying a group of objects into other files) hands to
   the transfer methods of every object it copies, and the two that every set answers. */

#include "kelp/om/maps/om_map.h"
#include "kelp/om/sets/om_set.h"

ZR_BEGIN_C

typedef struct OM_xfer_data_s OM_xfer_data_s;

/* Called before the copy for each object that an object being copied depends on. */
typedef void (*OM_xfer_prepare_dependent_fn_t)(OM_object_s* object, void* argument,
                                               OM_xfer_data_s* transfer);

struct OM_xfer_data_s {
  OM_set_s* object_set;
  OM_set_s* copy_set;
  OM_set_s* root_object_set;
  OM_object_bimap_s* object_bimap; /* each original to its copy */
  OM_object_map_s* root_object_map;
  OM_int_map_s* ki_tag_map;
  OM_tag_map_s* tag_map;
  OM_xfer_prepare_dependent_fn_t prepare_dependent;
  void* application_data;
};

/* Public slot 11 of every set: hands each member, in next-member order, to the transfer's
   prepare_dependent with the argument. */
ZR_EXPORT int OM_set_prepare_dependents(OM_set_s* set, void* argument, OM_xfer_data_s* transfer);
/* Public slot 13 of every set: removes from the copy every member of the source that the
   transfer's object_bimap records no copy of, so that a copied set holds only members copied
   with it. */
ZR_EXPORT int OM_set_after_transfer(OM_set_s* copy, OM_set_s* source, OM_xfer_data_s* transfer);

ZR_END_C

#endif
