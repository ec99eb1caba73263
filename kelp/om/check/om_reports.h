// Room kelp/om/check/ of the object manager: the world checker, world verification, class checkers,
// printing of objects, statistics and reports.
#ifndef KELP_OM_OM_REPORTS_H
#define KELP_OM_OM_REPORTS_H

/* Reports on the object manager: a class's layout and its references, the allocator's and the
   heap's statistics, and the objects reachable from one object. Every report writes through a
   print function pair (kelp/om/check/om_print.h) and changes nothing it reports on; the reachability
   reports leave no traversal mark behind. Included by kelp/om/om.h. */

#include <stdbool.h>

#include "kelp/om/check/om_print.h"
#include "kelp/zr_export.h"

ZR_BEGIN_C

typedef struct OM_object_s OM_object_s;

/* ---- Classes ---- */

/* The class report: name, place in the class tree, size and layout figures, properties, the
   class's own attributes and, once laid out, the layout of all its attributes. At checking
   level 1 or more a bad class id raises 580039 "Bad class id %d". */
ZR_EXPORT void OM_custom_print_class(void* destination, OM_print_fn_t print, int class_id);
/* The class report on the standard output stream. */
ZR_EXPORT void OM_print_class(int class_id);
/* The class's own pointer and tag attributes with their reference properties in fixed columns;
   nothing at all for a class without one. */
ZR_EXPORT void OM_custom_print_class_refs(void* destination, OM_print_fn_t print, int class_id);

/* ---- Statistics ---- */

/* How the special and the reachability reports write and order their class rows. sort_by: 0
   by class id, 1 by class name (unnamed rows last), 2 by object count, 3 by total object size,
   4 by total system size; the larger first for 2 to 4. The flag is the caller's. */
typedef struct OM_special_print_options_s {
  void* destination;
  OM_print_fn_t print;
  int sort_by;
  bool flag;
} OM_special_print_options_s;

/* The allocator's totals, then the live objects of each class with their bytes, the variable
   arrays and their spare room, and the free blocks by size. */
ZR_EXPORT void OM_print_statistics(void);
ZR_EXPORT void OM_custom_print_statistics(void* destination, OM_print_fn_t print);
/* Standard output, fprintf, sort_by 0, flag false. */
ZR_EXPORT void OM_init_special_print_options(OM_special_print_options_s* options);
/* The totals, then per class the bytes as the allocator sees them, the separately allocated
   arrays its objects reference (by element type and referencing attribute), the stub references
   they hold, and shared and unshared strings apart; sorted by options->sort_by. Any other
   sort_by raises the internal error "Unexpected sort-by value: %d" before any row. */
ZR_EXPORT void OM_special_print_statistics(OM_special_print_options_s* options);

/* ---- Objects reachable from one object ---- */

/* The objects reachable from object, counted by class (the object itself included), sorted by
   options->sort_by: 0 by class id, 1 by name, any other by count. A failed traversal raises
   580127 after the marks are cleared. */
ZR_EXPORT void OM_print_object_counts(OM_object_s* object, OM_special_print_options_s* options);
/* Every object reachable from object, once each, dumped to the standard output stream. A failed
   traversal raises 580127 "OM_print_structure failed in traversal - see log file for details". */
ZR_EXPORT void OM_print_structure(OM_object_s* object);
/* As OM_print_structure through the caller's pair, leaving out (and not entering) the storable
   objects of other files than object's. A failed traversal raises the internal error
   "Traversing the objects failed". */
ZR_EXPORT void OM_custom_print_file_structure(void* destination, OM_print_fn_t print,
                                              OM_object_s* object);
ZR_EXPORT void OM_print_file_structure(OM_object_s* object);

/* ---- Consistency of the world ---- */

/* Checks every attribute value of the object against the object manager's rules, then runs the
   checkers of its classes; findings go to the system log. 580015 for an invalid pointer; a
   status other than clean raises 580130 (user warnings), 580132 (development warnings) or
   580097 (failed). */
ZR_EXPORT void OM_check_object(const void* object);
/* Checks every object reachable from the world object, the sub-object count and the counts of
   references between root object groups. Deletions asked for meanwhile wait for the end.
   Raises 580131, 580133 or 580098 after every mark is cleared. */
ZR_EXPORT void OM_check_world(void);
/* As OM_check_world over the objects of object's file reachable from it; raises 580130,
   580132 or 580097. */
ZR_EXPORT void OM_check_file_structure(OM_object_s* object);
/* True while a world or file check runs. */
ZR_EXPORT bool OM_world_being_checked(void);
/* Every object of the heap with a pointer, untyped pointer or tag field that refers to the
   target, once each in heap order, in a new transient array (given even when empty) that the
   caller frees. */
ZR_EXPORT void OM_find_referencers(OM_object_s* target, int* count, OM_object_s*** objects);
/* Every object of the heap once for each of its references to the ki tag, likewise. */
ZR_EXPORT void OM_find_ki_referencers(int ki_tag, int* count, OM_object_s*** objects);

/* ---- Verification and leaks ---- */

/* Reports to the system log every object of the heap that the world object does not reach
   (with its creation site when its class is tracked), then 580201 with checking on; and every
   class whose counted instances differ from the world's count, to the log and the standard
   output stream. Leaves no traversal mark. */
ZR_EXPORT void OM_verify_world(void);
/* The severe error 580014 unless object is a valid object of exactly the class; an object of
   another class is printed first. */
ZR_EXPORT void OM_check_object_class(void* object, int class_id);
/* The live instances of a tracked class (OM_track_class, kelp/om/maps/om_init.h) with their
   creation sites. */
ZR_EXPORT void OM_print_live_objects(void* stream, OM_print_fn_t print, int class_id);
/* The object's creation site to the system log, or why there is none. */
ZR_EXPORT void OM_print_creation_site(void* object);

ZR_END_C

#endif
