#ifndef KELP_OM_OM_OBJECT_PRIVATE_H
#define KELP_OM_OM_OBJECT_PRIVATE_H

/* Inside the library only: the world's mirrors, class-record lookups, object sizes and the
   module-private entry points of objects, the world and traversal. */

#include <stdint.h>

#include "kelp/om/dictionary/om_class_queries.h" /* OM__ask_attribute_at_offset */
#include "kelp/om/om.h"

/* Codes raised by objects, the world and traversal. */
#define OM__code_attribute_not_in_class 580001
#define OM__code_bad_instantiation 580010
#define OM__code_bad_class_id 580039
#define OM__code_bad_attribute_id 580058
#define OM__code_variable_create 580068
#define OM__code_bad_attribute_type 580500

ZR_BEGIN_C

/* ---- The world and its mirrors ----

   The class table (the elements of class_index), the level-index table (the elements of
   level_index) and the class count OM_number_of_classes mirror the world for speed: whoever
   reallocates those arrays or changes the class count calls OM__refresh_world_mirrors in the
   same step. */
extern OM_class_s** OM__class_table;
extern OM_attribute_level_index_s** OM__level_index_table;

/* Makes world the object manager's world (null: none) and refreshes the mirrors. */
void OM__set_world(OM_world_s* world);
/* Re-reads the mirrors from the world; an internal error when its arrays are shorter than its
   counts. */
void OM__refresh_world_mirrors(void);
void OM__set_tag_data_manager_id(unsigned char id);

/* The live class record of the id, or null (negative ids included). */
OM_class_s* OM__live_class(int class_id);
/* As OM__live_class, but 580039 "Bad class id %d" instead of null. */
OM_class_s* OM__ask_class(int class_id);
/* Whether the class or a class on its chain of first superclass links has the id; the
   internal error "Superclass links of class %s form a loop" for a chain longer than the class
   count. */
bool OM__derives_from_class_id(const OM_class_s* klass, int ancestor);
/* The class's name, or "?" for a record without one. */
const char* OM__class_name(const OM_class_s* klass);
/* The record of the attribute id in the class's own attribute list, else, when asked, in its
   superclasses' in the order of its superclass links; null when none has it. 580039 "Class id
   %d has been deleted" for an empty slot, "Bad class id %d" for any other dead id. */
OM_attribute_s* OM__find_attribute_in_class(int class_id, int attribute_id,
                                            bool search_superclasses);

/* The record of the attribute id in the class's attribute index, as typed access looks it
   up: two indexings and their range checks, without the tests of the ids; null when the id is
   outside the index or has no entry for the class. */
OM_attribute_s* OM__indexed_attribute(const OM_class_s* klass, int attribute_id);

/* ---- Objects ---- */

/* The heap's class facts from the world's class records (kelp/om/heap/om_private.h). */
const struct OM__class_hooks_s* OM__world_class_hooks(void);

/* The same as OM__sizeof_object from the class and number_of_elements alone. */
int OM__instance_size(const OM_object_s* object);
/* Stores the initial values of the class's constrained attributes into a zeroed object. */
void initialise_object(OM_class_s* klass, OM_object_s* object);
/* The smallest power of two at or above n; 1 for n below 2. */
int OM__next_power_of_two(int n);
/* The elements a variable object has room for, by its capacity bits. */
int OM__ask_vla_capacity(const OM_variable_object_s* vla);
/* Whether the first creation has found the debug token JA_om_watch on. */
bool OM__watching_new_objects(void);
/* Forgets that the first creation has happened, so that the next one asks the token again. */
void OM__reset_first_creation(void);

/* ---- Traversal ---- */

/* Forgets every traversal mark without looking at objects: the heap is gone. */
void OM__reset_traversal_marks(void);

ZR_END_C

#endif
