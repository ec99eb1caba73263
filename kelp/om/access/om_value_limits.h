#ifndef KELP_OM_OM_VALUE_LIMITS_H
#define KELP_OM_OM_VALUE_LIMITS_H

/* Value limits: the initial value, lower bound and upper bound of a constrained attribute, held
   as small value objects (OM_int_value, OM_logical_value, OM_real_value, OM_char_value,
   OM_date_value, OM_string_value), and the validity tests that the typed setters make before
   they store a value. A value out of bounds makes a test answer false; the setter raises. */

#include <stdint.h>

#include "kelp/clock/clock.h"
#include "kelp/om/om.h"

ZR_BEGIN_C

/* Any value object: a storable object whose class adds one attribute `value`. */
typedef struct OM_value_s {
  int16_t isa;
  uint16_t om_flags;
  OM_method_descriptor_s* om_method_descriptor;
  OM_root_object_s* root_object;
  int32_t save_label;
} OM_value_s;

/* An OM_constrained_attribute of the class, initialised like any attribute; returns its id. */
ZR_EXPORT int OM_create_constrained_attribute(int class_id, const char* name, int type, int n_dims,
                                              const int* dims, int properties, int pointer_class);
ZR_EXPORT void OM_init_constrained_attribute(OM_attribute_s* attribute, int class_id,
                                             const char* name, int type, int n_dims,
                                             const int* dims, int properties, int pointer_class);

/* A value object in the file of near (null: none), its value set through typed access. */
ZR_EXPORT OM_value_s* OM_create_int_value(const void* near_object, int value);
ZR_EXPORT OM_value_s* OM_create_logical_value(const void* near_object, bool value);
ZR_EXPORT OM_value_s* OM_create_real_value(const void* near_object, double value);
ZR_EXPORT OM_value_s* OM_create_date_value(const void* near_object, date_s value);
ZR_EXPORT OM_value_s* OM_create_char_value(const void* near_object, int value);
ZR_EXPORT OM_value_s* OM_create_string_value(const void* near_object, const char* value);
ZR_EXPORT void OM_init_int_value(OM_value_s* value_object, const void* near_object, int value);
ZR_EXPORT void OM_init_logical_value(OM_value_s* value_object, const void* near_object,
                                     bool value);
ZR_EXPORT void OM_init_real_value(OM_value_s* value_object, const void* near_object,
                                  double value);
ZR_EXPORT void OM_init_date_value(OM_value_s* value_object, const void* near_object,
                                  date_s value);
ZR_EXPORT void OM_init_char_value(OM_value_s* value_object, const void* near_object, int value);
ZR_EXPORT void OM_init_string_value(OM_value_s* value_object, const void* near_object,
                                    const char* value);

/* Set one limit after checking its type (580029) and its order against the other limits that
   are set (580047); the previous value object of the limit is deleted. A refused limit leaves
   the attribute unchanged. A plain attribute has no limit fields (580001). */
ZR_EXPORT void OM_set_attribute_lower_bound(int class_id, int attribute_id, OM_value_s* value);
ZR_EXPORT void OM_set_attribute_upper_bound(int class_id, int attribute_id, OM_value_s* value);
ZR_EXPORT void OM_set_attribute_initial_value(int class_id, int attribute_id, OM_value_s* value);
/* False when the limit is not set, leaving *value untouched; else stores it (maybe null). */
ZR_EXPORT bool OM_ask_attribute_lower_bound(int class_id, int attribute_id, OM_value_s** value);
ZR_EXPORT bool OM_ask_attribute_upper_bound(int class_id, int attribute_id, OM_value_s** value);
ZR_EXPORT bool OM_ask_attribute_initial_value(int class_id, int attribute_id, OM_value_s** value);

/* Whether every value the object holds in the attribute lies within its bounds. */
ZR_EXPORT bool OM_valid_constrained_value(const void* object, int attribute_id);

/* Whether one value of the type (in its stored form; for a string its characters) lies within
   the attribute's bounds. A type outside 1..17, or a type that takes no bounds when a bound is
   set, raises 580500. OM__valid_attribute_value (the setters' call) comes here unless a test
   installed a predicate of its own. */
bool OM__test_attribute_value(const OM_attribute_s* attribute, int type,
                              const void* value);
/* Whether writing n characters at offset into the current characters of a char or string
   attribute keeps its text within the bounds, without building the new text. */
bool OM__valid_constrained_chars(const OM_attribute_s* attribute, const char* current,
                                 int offset, int n, const char* chars);
/* The same with the current text's length given: it need not end in a NUL. */
bool OM__valid_constrained_run(const OM_attribute_s* attribute, const char* current,
                               int current_length, int offset, int n, const char* chars);

ZR_END_C

#endif
