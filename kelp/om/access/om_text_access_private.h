#ifndef KELP_OM_OM_TEXT_ACCESS_PRIVATE_H
#define KELP_OM_OM_TEXT_ACCESS_PRIVATE_H

/* Inside the library only: what the string and text families share. */

#include "kelp/om/om.h"

/* Refused: an attribute that is not of the family's string type. */
#define OM__code_not_string 580052
/* Refused: a text too long for its character array. */
#define OM__code_too_long 580050
/* Refused: a character array read as text that holds no NUL. */
#define OM__code_no_nul 580051
/* Refused: an array where a simple attribute was needed. */
#define OM__code_array_supplied 580053
/* Refused: an edit of the characters of a shared string. */
#define OM__code_shared_edit 580147

/* Attributes of this property hold strings shared through the world's tables. */
#define OM_interned_string_property 0x20000000

ZR_BEGIN_C

/* The replacement that copies the values as bytes, for the families whose values need no
   narrowing (see OM__access_replace_fn_t). */
OM_variable_object_s* OM__replace_as_bytes(const OM_attribute_s* attribute,
                                           OM_variable_object_s* vla, int start, int n_delete,
                                           int n_add, const void* values);

/* OM__replace_utf8_string_vla_elems for texts of the text module: new unshared strings of their
   UTF-8 bytes (null texts leave null elements). */
struct TEXT_s;
OM_variable_object_s* OM__replace_text_vla_elems(const OM_attribute_s* attribute,
                                                 OM_variable_object_s* vla, int start,
                                                 int n_delete, int n_add,
                                                 const struct TEXT_s* const* texts);

ZR_END_C

#endif
