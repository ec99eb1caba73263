#ifndef KELP_OM_OM_SET_PRIVATE_H
#define KELP_OM_OM_SET_PRIVATE_H

/* Inside the library only: what sets and strings share with the arrays that hold them. */

#include "kelp/om/sets/om_set.h"

ZR_BEGIN_C

/* Adds delta to the world's instance count of the class (logged); an internal error when the
   world has no count for it. */
void OM__count_instance(int class_id, int delta);
/* Frees an object of n bytes made without its class record (a set, a string or one of the
   arrays of a set), taking it off the world's instance count. With checking on and the class
   known its id is validated first. */
void OM__free_counted(OM_object_s* object, int n);

/* Frees a table of members (a pointer array), its elements cleared first so that an undo
   restores them with it. */
void OM__delete_member_array(OM_pointer_vla_s* table);

/* The free function of a set iterator whose state is one block: frees it and leaves the
   iterator exhausted. */
void OM__free_set_iterator_state(OM_set_iterator_s* iterator);
/* A new iterator record over the set, at no member yet, with the set's size now. */
OM_set_iterator_s* OM__new_set_iterator(OM_set_s* set, int size,
                                        OM_object_s* (*next_fn)(OM_set_iterator_s*),
                                        void (*free_fn)(OM_set_iterator_s*));

/* ---- The world's shared strings (sets and arrays of strings release through them) ---- */

/* Makes the world's string_table and utf8_string_table. */
void OM__create_string_tables(void);
/* The shared string of the text from the world's table, made (count 0) when absent; null for
   a null text. The caller adds its reference. */
OM_string_s* OM__intern_string(const char* text);
OM_utf8_string_s* OM__intern_utf8_string(const char* text);
/* Drops one reference; a shared string at 0 leaves its table; an unshared one is freed at
   once. Null is ignored. */
void OM__release_string(OM_string_s* string);
void OM__release_utf8_string(OM_utf8_string_s* string);

ZR_END_C

#endif
