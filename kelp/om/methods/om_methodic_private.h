#ifndef KELP_OM_OM_METHODIC_PRIVATE_H
#define KELP_OM_OM_METHODIC_PRIVATE_H

/* Inside the library only: the codes of the class checks and the name functions, and the
   method tables of the meta classes. */

#include "kelp/om/methods/om_descriptor.h"
#include "kelp/om/methods/om_methodic.h"

/* Not an object, or not of the class expected. */
#define OM__code_bad_object 580014
/* A name set on a NULL object. */
#define OM__code_name_on_null 580015
/* A name set on a deleted or invalid object. */
#define OM__code_name_on_dead 580057
/* set_maintenance_root called on an object that keeps no maintenance attributes. */
#define OM__code_maintenance_root 580023

ZR_BEGIN_C

/* The public method of the slot in the object's descriptor; an object without a descriptor, or
   whose descriptor ends before the slot, is an internal error. */
OM_function_fn_t OM__public_slot(const void* object, int slot);
/* The class name of a live class, else the name the class id answers to. */
const char* OM__class_name_of_object(const void* object);
/* Builds OM_set's descriptors the first time; later gives the class record them again. */
void OM_set__init_class(void);
/* Builds OM_2hash_set's descriptors the first time; later gives the class record them again. */
void OM_2hash_set__init_class(void);

/* Installs the method tables of the meta classes and gives every methodic meta class without
   tables of its own its nearest ancestor's descriptor; part of the meta schema's build. */
void OM__init_meta_schema_methods(void);
/* Gives every methodic object of the meta root's file its class's descriptor; the last step of
   the meta schema's build. */
void OM__give_meta_objects_descriptors(void);

ZR_END_C

#ifdef __cplusplus
#include "kelp/om/methods/om_cascade_private.h"
#endif

#endif
