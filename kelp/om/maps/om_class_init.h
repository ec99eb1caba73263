#ifndef KELP_OM_MAPS_OM_CLASS_INIT_H
#define KELP_OM_MAPS_OM_CLASS_INIT_H

/* The class initialisers of the built-in schemas "OM_maps", "OM_BASIC" and "OM_RESOLVE_RULE":
   each installs its class's method tables. The schema's classes must exist. */

#include "kelp/zr_export.h"

ZR_BEGIN_C

/* The map classes, in the order OM_maps_init_methods runs them. */
ZR_EXPORT void OM_index_for_map__init_class(void);
ZR_EXPORT void OM_index_for_tag_map__init_class(void);
ZR_EXPORT void OM_tag_map__init_class(void);
ZR_EXPORT void OM_tag_int_map__init_class(void);
ZR_EXPORT void OM_index_for_object_map__init_class(void);
ZR_EXPORT void OM_object_map__init_class(void);
ZR_EXPORT void OM_object_string_map__init_class(void);
ZR_EXPORT void OM_object_bimap__init_class(void);
ZR_EXPORT void OM_index_for_int_map__init_class(void);
ZR_EXPORT void OM_int_map__init_class(void);
ZR_EXPORT void OM_one2many_object_map__init_class(void);
ZR_EXPORT void OM_one2many_tag_map__init_class(void);
ZR_EXPORT void OM_tag_object_map__init_class(void);
ZR_EXPORT void OM_int_object_map__init_class(void);
ZR_EXPORT void OM_int_string_map__init_class(void);
ZR_EXPORT void OM_index_for_string_map__init_class(void);
ZR_EXPORT void OM_string_object_map__init_class(void);
ZR_EXPORT void OM_string_object_bimap__init_class(void);
ZR_EXPORT void OM_one2many_tag_object_map__init_class(void);
ZR_EXPORT void OM_one2many_int_object_map__init_class(void);
ZR_EXPORT void OM_string_int_map__init_class(void);
ZR_EXPORT void OM_int_object_bimap__init_class(void);

/* "OM_BASIC". */
ZR_EXPORT void OM_root_object_group__init_class(void);
ZR_EXPORT void OM_root_object_group_ref__init_class(void);
ZR_EXPORT void OM_auto_set__init_class(void);
ZR_EXPORT void OM_tag_set__init_class(void);
ZR_EXPORT void OM_hash_set__init_class(void);
ZR_EXPORT void OM_tag_auto_set__init_class(void);

/* "OM_RESOLVE_RULE". */
ZR_EXPORT void OM_resolve_rule_set__init_class(void);
ZR_EXPORT void OM_ip_resolve_rule__init_class(void);

ZR_END_C

#endif
