// The class initialisers of the built-in schemas.
//
// The classes here have no methods of their own yet: each answers every method as its
// superclass does, by sharing the superclass's descriptors. A class that gains methods builds
// its own descriptors (OM_init_class_descriptor) in place of the shared ones, as the index,
// map and bimap classes do in their own sources; the order in which the schemas run the
// initialisers, superclass first, stays as it is.

#include "kelp/om/maps/om_class_init.h"

#include "kelp/om/maps/om_basic_schema.h"
#include "kelp/om/maps/om_maps_schema.h"
#include "kelp/om/maps/om_resolve_rule_schema.h"
#include "kelp/error/error.h"
#include "kelp/om/om.h"
#include "kelp/om/om_class.h"
#include "kelp/om/om_descriptor.h"

namespace {

// Gives the class its superclass's public descriptor, which the superclass has by then.
void share_superclass_descriptor(int class_id) {
  // A bad class id is raised by the lookup.
  const OM_class_link_s* link = OM_ask_class_of_class_id(class_id)->superclass_links;
  if (link == nullptr || link->superclass == nullptr)
    ERROR_internal(ERROR_line, "Class %s has no superclass to share methods with",
                   OM_ask_class_name(class_id));
  OM_public_class_descriptor_s* descriptor = OM_ask_class_descriptor(link->superclass->id);
  if (descriptor == nullptr)
    ERROR_internal(ERROR_line, "The superclass of class %s has no methods yet",
                   OM_ask_class_name(class_id));
  OM_set_class_descriptor(class_id, descriptor);
}

}  // namespace

void OM_ip_resolve_rule__init_class(void) { share_superclass_descriptor(OM_ip_resolve_rule_c); }
