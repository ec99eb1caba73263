#ifndef KELP_OM_OM_VLA_PRIVATE_H
#define KELP_OM_OM_VLA_PRIVATE_H

/* Inside the library only: making, storing and resizing variable-length arrays. */

#include "kelp/om/om.h"

/* Codes raised by arrays. */
#define OM__code_bad_vla_args 580055
#define OM__code_vla_impossible 580089

ZR_BEGIN_C

/* Fills the type-to-class table from the class ids set now; a class id of 0 counts as none. */
void OM__init_vla_class_table(void);
/* The array class for the attribute's elements: by its type, except that a string attribute
   holding UTF-8 text takes OM_utf8_string_vla. */
int OM__ask_vla_class_of_attribute(const OM_attribute_s* attribute);

/* The bytes before the first element and the bytes of one element of instances of the class;
   false when the class is no array class the object manager can make. */
bool OM__ask_vla_layout(int class_id, int* fixed_size, int* element_size);
/* Whether the elements the array's count claims lie within its heap block. The block's extent
   is read from the heap, so a damaged count cannot send a walk of the elements past it. */
bool OM__array_within_block(const OM_variable_object_s* array);

/* A new array of the class with number_of_elements n, counted in the world; its elements are
   not cleared. The internal error "Bad element count %d for %s" for a negative n, 580089 for a
   class that is no array class, and the heap's 580012 for a size beyond the heap. */
OM_variable_object_s* OM__create_vla(int class_id, int n);
/* A new zeroed OM_int_vla (type 3) or OM_pointer_vla (type 4) of n elements; 580504 for any
   other type. */
OM_variable_object_s* OM__create_simple_vla(int type, int n);
/* Stores the array (or null) into the owner's field, making the owner the array's
   reference_vla_owner when it holds references; both are logged first. */
void OM__store_vla(OM_object_s* owner, OM_variable_object_s** field, OM_variable_object_s* vla);
/* Replaces the n_delete elements from start by n_add zero elements and returns the array that
   holds the result: the same one, a new one (the old one freed), or null when it is empty. A
   new array from null is of class_id; an existing one keeps its own class. The attribute, when
   given, is the one whose elements these are: the elements of a two-way, subobject or
   stub-holding array that are deleted leave the back-pointer records and stub references (owned
   subobjects are deleted), and moved ones take their stub references and owner links along,
   through the reference hooks (kelp/om/access/om_access_hooks.h). 580055 for arguments outside the
   array or a result of more than INT_MAX elements and 580012 for a block beyond the heap, both
   before any change. */
OM_variable_object_s* OM__adjust_vla(const OM_attribute_s* attribute, int class_id,
                                     OM_variable_object_s* vla, int start, int n_delete,
                                     int n_add);
/* The replace operations: OM__adjust_vla for (start, n_delete, n_add), then the n_add values
   stored from start. OM__replace_vla_elems copies values as bytes, element size each, into an
   array of the attribute's class (an internal assertion for pointer and tag attributes, which
   have their own); the byte and short forms keep the low 8 or 16 bits of each int, the float
   form rounds each double. */
OM_variable_object_s* OM__replace_vla_elems(const OM_attribute_s* attribute,
                                            OM_variable_object_s* vla, int start, int n_delete,
                                            int n_add, const void* values);
OM_variable_object_s* OM__replace_byte_vla_elems(OM_variable_object_s* vla, int start,
                                                 int n_delete, int n_add, const int* values);
OM_variable_object_s* OM__replace_short_vla_elems(OM_variable_object_s* vla, int start,
                                                  int n_delete, int n_add, const int* values);
OM_variable_object_s* OM__replace_float_vla_elems(OM_variable_object_s* vla, int start,
                                                  int n_delete, int n_add, const double* values);
/* The string forms: n_add strings made from the texts (null ones leave a null element), then
   stored into an OM_string_vla or OM_utf8_string_vla; the elements removed let go of their
   strings. Plain strings are shared through the world's table and counted once each when the
   attribute is given and interned, else new; UTF-8 strings are always new. The list of new
   strings is transient storage-manager memory (580012 when there is none). A failure while the
   strings are made or the array resized lets go of every string made and is raised again, with
   the array unchanged. */
OM_variable_object_s* OM__replace_string_vla_elems(const OM_attribute_s* attribute,
                                                   OM_variable_object_s* vla, int start,
                                                   int n_delete, int n_add,
                                                   const char* const* texts);
OM_variable_object_s* OM__replace_utf8_string_vla_elems(const OM_attribute_s* attribute,
                                                        OM_variable_object_s* vla, int start,
                                                        int n_delete, int n_add,
                                                        const char* const* texts);
/* Parts that a write into the array vla stores again: a resize of vla that drops one of them
   leaves it alive for the store. */
typedef struct OM__kept_parts_s {
  const OM_variable_object_s* vla;
  void* const* values;
  int n;
} OM__kept_parts_s;
/* Makes parts the kept parts and returns those kept before. */
OM__kept_parts_s OM__keep_parts(OM__kept_parts_s parts);
/* Forgets the two arrays resized last: the heap they were in is gone. */
void OM__forget_resized_vlas(void);

ZR_END_C

#endif
