#ifndef KELP_OM_OM_LEAK_TRACK_PRIVATE_H
#define KELP_OM_OM_LEAK_TRACK_PRIVATE_H

/* Inside the library only: what creation, deletion, the class dictionary and the world's
   verification ask of leak tracking. */

#include "kelp/om/check/om_print.h"
#include "kelp/om/om.h"

ZR_BEGIN_C

/* Registers (delta +1) or releases (-1) an object of a tracked class in the class's pool. */
void OM__track_object(OM_object_s* object, const OM_class_s* klass, int delta);
/* Registers an object just made when its class is tracked and checking is on. */
void OM__track_new_object(OM_object_s* object);
/* Releases an object about to be freed when its class is tracked and checking is on. */
void OM__untrack_freed_object(OM_object_s* object);
/* A class just made: when its name waits on the deferred list, it is tracked now. */
void OM__track_deferred_class(OM_class_s* klass);
/* Prints the object's creation site and a newline; false, printing nothing, for an object of an
   untracked class. */
bool OM__print_creation_site_to(void* destination, OM_print_fn_t print, const OM_object_s* object);
/* Deletes every pool, the tables and the deferred names; part of the object manager's
   shutdown. */
void OM__free_leak_tracking(void);

ZR_END_C

#endif
