#ifndef KELP_OM_OM_BOOT_PRIVATE_H
#define KELP_OM_OM_BOOT_PRIVATE_H

/* Inside the library only: what the boot keeps for the rest of the object manager. */

#include "kelp/om/dictionary/om_boot.h"

#define OM__code_half_initialised 580505

ZR_BEGIN_C

/* 0 not booted, 1 booting or a boot that raised part way, 2 booted. */
int OM__ask_boot_state(void);

/* The numbers of the three callback reasons the boot creates; 0 while not booted. */
int OM__delete_tagged_object_reason(void);
int OM__can_update_object_reason(void);
int OM__tag_changed_on_resolve_reason(void);

/* The bound set by OM_set_max_valid_reals; 0 means no test. */
double OM__ask_max_valid_real(void);

/* Forgets the world's class tables: the world and its mirrors, the superclass vectors, the
   array classes of the types, and the ids of the meta classes and attributes. The objects
   themselves go with the heap. */
void OM__free_class_tables(void);

ZR_END_C

#endif
