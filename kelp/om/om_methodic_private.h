#ifndef KELP_OM_OM_METHODIC_PRIVATE_H
#define KELP_OM_OM_METHODIC_PRIVATE_H

/* Inside the library only: the codes of the class checks and the name functions, and the
   method tables of the meta classes. */

#include "kelp/om/om_methodic.h"

/* Not an object, or not of the class expected. */
#define OM__code_bad_object 580014
/* A name set on a NULL object. */
#define OM__code_name_on_null 580015
/* A name set on a deleted or invalid object. */
#define OM__code_name_on_dead 580057
/* set_maintenance_root called on an object that keeps no maintenance attributes. */
#define OM__code_maintenance_root 580023

ZR_BEGIN_C

/* Installs the method tables of the meta classes and gives every methodic meta class without
   tables of its own its nearest ancestor's descriptor; part of the meta schema's build. */
void OM__init_meta_schema_methods(void);
/* Gives every methodic object of the meta root's file its class's descriptor; the last step of
   the meta schema's build. */
void OM__give_meta_objects_descriptors(void);

ZR_END_C

#endif
