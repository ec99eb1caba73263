#ifndef KELP_OM_OM_LAYOUT_PRIVATE_H
#define KELP_OM_OM_LAYOUT_PRIVATE_H

/* Inside the library only: the type facts of this machine, class levels and indexes, and the
   attribute index that typed access reads. */

#include "kelp/om/om.h"

/* Codes raised by class layout (580019 is in om_class_private.h). */
#define OM__code_zero_size_class 580024
#define OM__code_class_has_instances 580073

/* Class properties that decide how classes read from files are initialised. */
#define OM__class_kept_initialised_property 0x80
#define OM__class_fixed_object_ids_property 0x1000

ZR_BEGIN_C

/* ---- Type facts ----

   Pointer-sized types (pointer, string, u_pointer, utf8_string, relation, descriptor) take
   sizeof(void*); a function value is an OM_function_s. */

/* The bytes of one element; the internal error "Never heard of type %d before" for 10, 11, 12
   and any type outside 0..19. */
int OM__type_element_size(int type);
/* 580500 "Bad attribute type %d in get_alignment" for a type without an element size. */
int OM__type_alignment(int type);
/* The group the type sorts in among a class's own attributes (smaller first); 580500 "Bad
   attribute type %d in attribute_sort_value" for a type without an element size. */
int OM__type_sort_group(int type);
/* The attribute's sort value: 0 optional, 3 the optional-value holder, the pointer's group for
   Deref, else its type's group. */
int OM__attribute_sort_value(const OM_attribute_s* attribute);
/* The attribute's alignment: the pointer's for Deref, else its type's. */
int OM__attribute_alignment(const OM_attribute_s* attribute);

/* ---- The layout core ---- */

/* The order of n attributes by their sort values, smallest first: order[k] is the position in
   chain order of the attribute that comes k-th. held is the position of the optional-value
   holder (-1 when none), which the first of the three passes leaves where it is; attributes of
   equal value keep the order the passes leave them in, and a list already in order keeps it. */
void OM__order_by_sort_value(const int* values, int n, int held, int* order);

/* One field of an instance as layout places it. */
typedef struct OM__layout_field_s {
  int32_t length;    /* elements held in the instance; -1 for the variable part, which is last */
  int32_t size;      /* bytes of one element */
  int32_t alignment;
  bool deref;        /* each element is a pointer to storage of its own */
  int64_t offset;    /* set by OM__place_fields */
} OM__layout_field_s;

/* Places the fields one after another from offset 0, each field that holds elements at a
   multiple of its alignment, and answers the instance size: the end of the last field rounded
   up to the largest alignment, or with a variable part the offset where its elements start.
   *alignment gets the largest alignment, at least 1. Sizes are 64-bit: the caller refuses what
   an instance cannot hold. */
int64_t OM__place_fields(OM__layout_field_s* fields, int n, int* alignment);

/* ---- Levels, indexes and the attribute index ---- */

/* Gives a class without a level (level < 0) its level, one more than its deepest superclass
   (0 without one; superclasses first), and the next index of that level, growing the world's
   max_indices and n_levels for a new level. A class with a level is left alone. */
void OM__set_class_level_and_index(OM_class_s* klass);
/* Enters the attribute in the attribute index for the class's (level, index), growing the
   index arrays, or takes it out (insert false). The internal error "problem updating
   attribute index for %s" when another record of the id already holds the class's entry. */
void OM__update_attribute_index(OM_class_s* klass, OM_attribute_s* attribute, bool insert);

/* ---- Classes ---- */

/* Lays the class out as a current class: its superclasses first, element sizes and strides,
   the order of its own attributes, flat attributes, ids, offsets entered in the attribute
   index, instance size and alignment, reference offsets, state and superclass bit vector. A
   class laid out already (state 0x1) is left alone. 580019 for two variable attributes, 580024
   for a class without fields other than OM_empty, and the internal error "problem setting
   offset of ..." for an attribute a class before placed elsewhere; the class is then left as
   far as it got. */
void OM__initialise_class(OM_class_s* klass);
/* The same, with ids (a current class) or without (a class of an old schema, whose class and
   attribute ids and offsets the converter keeps; it counts as initialised from the start). */
void OM__layout_class(OM_class_s* klass, bool with_ids);
/* Undoes the layout of the class and of its subclasses (subclasses first): their attribute
   index entries and superclass bit vectors go, and so do their flat attributes and reference
   offsets. A class not laid out is left alone. 580073 for a class that has instances. */
void OM__uninitialise_class(OM_class_s* klass);
/* 580073 "Class \"%s\" still has existing instances" when the class itself has instances. */
void OM__refuse_class_with_instances(const OM_class_s* klass);

/* ---- Classes read from files ---- */

/* Notes a class record just read, for OM__initialise_loaded_classes. */
void OM__note_loaded_class(OM_class_s* klass);
/* Initialises every noted class and empties the list: the classes not kept initialised are
   uninitialised first, then each is given ids, links and layout, as an old class when its
   schema is being converted. A failure empties the list before it is raised again. */
void OM__initialise_loaded_classes(void);
/* How many notes have been made so far; a read that is undone takes its notes back with
   OM__forget_loaded_classes_since(the count before it), since its classes are gone. */
uint64_t OM__loaded_classes_noted(void);
void OM__forget_loaded_classes_since(uint64_t noted);
/* Initialises one class of an old schema as the converter numbers it: a converter class id for
   a class without one that has a superclass link (its superclasses first, each link pushed on
   its superclass's subclass links), then the layout. A class whose level is above 0 is done. */
void OM__initialise_old_loaded_class(OM_class_s* klass);

ZR_END_C

#endif
