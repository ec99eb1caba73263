// Value limits of constrained attributes: the value objects, the setting and asking of limits
// with their consistency checks, and the validity tests the typed setters make.

#include "kelp/om/access/om_value_limits.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_access.h"
#include "kelp/om/access/om_pointer.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/heap/om_delete.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/sets/om_set_private.h"

namespace {

constexpr int kCodeImproperLimit = 580029;
constexpr int kCodeBadClassId = 580039;
constexpr int kCodeInconsistentLimits = 580047;
constexpr int kCodeStringTooLong = 580050;
constexpr int kCodeBadType = 580500;
constexpr int kCodeCannotCompare = 580504;

// The mode tells how the second value given to compare_values must stand to the first; equal
// values satisfy both modes.
enum Mode { kAtMost = 1, kAtLeast = 2 };

// Stands in for a null string, so strlen and strcmp below get a real, empty text.
const char kNoText[1] = {0};

const char* string_chars(const OM_string_s* s) { return s != nullptr ? s->values : kNoText; }

int isa_of(const void* object) { return ((const OM_object_s*)object)->isa; }

// ---- The limits of a record ----

// Only a constrained attribute's record has limit fields: a plain record's bits say nothing
// that may be read.
const OM_constrained_attribute_s* constrained(const OM_attribute_s* attribute) {
  if (attribute == nullptr) return nullptr;
  // The exact class is tested first and needs no lookup. For another class id, the class must be
  // live before its ancestry is asked.
  if (attribute->isa != OM_constrained_attribute_c &&
      (OM__live_class(attribute->isa) == nullptr ||
       !OM_is_subclass(attribute->isa, OM_constrained_attribute_c)))
    return nullptr;
  return (const OM_constrained_attribute_s*)attribute;
}

// Null when the record is not constrained, when the property bit is clear, or when the stored
// pointer is null. Callers read all three as no lower limit.
const OM_object_s* lower_of(const OM_attribute_s* attribute) {
  const OM_constrained_attribute_s* c = constrained(attribute);
  return c != nullptr && (attribute->properties & OM_lower_bound_property) != 0 ? c->lower_bound
                                                                               : nullptr;
}
const OM_object_s* upper_of(const OM_attribute_s* attribute) {
  const OM_constrained_attribute_s* c = constrained(attribute);
  return c != nullptr && (attribute->properties & OM_upper_bound_property) != 0 ? c->upper_bound
                                                                               : nullptr;
}

// Gives -1 when there are no dimensions. A result of 0 or less from real dimensions means that the
// last one is variable.
int last_dimension(const OM_attribute_s* attribute) {
  const OM_int_vla_s* dims = attribute->dims;
  if (dims == nullptr || dims->number_of_elements <= 0) return -1;
  return dims->values[dims->number_of_elements - 1];
}
bool has_dims(const OM_attribute_s* attribute) {
  return attribute->dims != nullptr && attribute->dims->number_of_elements > 0;
}

// ---- The two internal checks ----

bool check_type(const OM_object_s* value, const OM_attribute_s* attribute) {
  // Null fits every type, as set_limit accepts it to take a limit's value away.
  if (value == nullptr) return true;
  const int isa = value->isa;
  switch (attribute->type) {
    case OM_logical_type: return isa == OM_logical_value_c;
    case OM_char_type: {
      if (isa == OM_char_value_c) return true;
      // A string may limit a character attribute only if that is an array; a single character
      // needs a character value.
      if (isa != OM_string_value_c || !has_dims(attribute)) return false;
      const int last = last_dimension(attribute);
      if (last <= 0) return true;  // a variable last dimension
      const size_t length = std::strlen(string_chars(((const OM_string_value_s*)value)->value));
      // The NUL must fit too: an extent of 4 takes "abc", which needs 4, and refuses "abcd", which
      // needs 5. This raises its own error, not the false that set_limit reports as an improper
      // type.
      if ((int64_t)last < (int64_t)length + 1)
        ERROR_raise(ERROR_line, kCodeStringTooLong,
                    "String value too long for fixed character attribute");
      return true;
    }
    // These four types share one value class, so their limits are all held as integers.
    case OM_short_type:
    case OM_int_type:
    case OM_byte_type:
    case OM_ki_tag_type: return isa == OM_int_value_c;
    case OM_float_type:
    case OM_double_type: return isa == OM_real_value_c;
    case OM_date_type: return isa == OM_date_value_c;
    case OM_string_type: return isa == OM_string_value_c;
    // No value object fits these types, so a limit other than null is refused.
    case OM_pointer_type:
    case OM_tag_type:
    case OM_class_type: return false;
    default: ERROR_raise(ERROR_line, kCodeBadType, "Bad type %d in check_type", attribute->type);
  }
}

// -1, 0 or 1 as b is below, equal to or above a.
template <class T>
int order(T a, T b) {
  return b < a ? -1 : a < b ? 1 : 0;
}

// Equal values pass in either mode. Otherwise b below a (-1) passes for kAtMost and fails for
// kAtLeast, and b above a (1) does the reverse.
bool answer(int b_against_a, Mode mode) {
  if (b_against_a == 0) return true;
  return (b_against_a < 0) == (mode == kAtMost);
}

// Whether b relates to a as the mode asks: at most a, or at least a.
bool compare_values(const OM_object_s* a, const OM_object_s* b, Mode mode) {
  if (a->isa != b->isa) {
    // The one mixed pair allowed is a character with a string, in either order, as both can limit
    // a character array.
    const bool a_char = a->isa == OM_char_value_c && b->isa == OM_string_value_c;
    const bool b_char = b->isa == OM_char_value_c && a->isa == OM_string_value_c;
    if (!a_char && !b_char)
      ERROR_raise(ERROR_line, kCodeCannotCompare, "Inconsistent values in compare_values");
    const char c = ((const OM_char_value_s*)(a_char ? a : b))->value;
    const char* s = string_chars(((const OM_string_value_s*)(a_char ? b : a))->value);
    // Each character of the string must pass on its own. With a = 'm', b = "abz" and kAtMost, 'a'
    // and 'b' pass but 'z' fails the whole string. An empty string passes.
    for (; *s != 0; ++s) {
      // The arguments swap with the roles, so the result is always b against a. Comparing as
      // signed char puts bytes of 128 and up below the ASCII characters, whatever sign plain char
      // has.
      const int b_against_a = a_char ? order<signed char>(c, *s) : order<signed char>(*s, c);
      if (!answer(b_against_a, mode)) return false;
    }
    return true;
  }
  int b_against_a = 0;
  if (a->isa == OM_real_value_c) {
    const double x = ((const OM_real_value_s*)a)->value, y = ((const OM_real_value_s*)b)->value;
    // A NaN cannot be ordered. It counts as equal here and so passes in both modes.
    b_against_a = std::isunordered(x, y) ? 0 : order(x, y);
  } else if (a->isa == OM_int_value_c) {
    b_against_a = order(((const OM_int_value_s*)a)->value, ((const OM_int_value_s*)b)->value);
  } else if (a->isa == OM_string_value_c) {
    // b goes first, so a negative result means that b is below a. strcmp compares bytes as
    // unsigned, unlike the character comparisons in this function.
    const int c = std::strcmp(string_chars(((const OM_string_value_s*)b)->value),
                              string_chars(((const OM_string_value_s*)a)->value));
    b_against_a = c < 0 ? -1 : c > 0 ? 1 : 0;
  } else if (a->isa == OM_char_value_c) {
    b_against_a = order<signed char>(((const OM_char_value_s*)a)->value,
                                     ((const OM_char_value_s*)b)->value);
  } else if (a->isa == OM_date_value_c) {
    const int c = CLOCK_compare_dates(&((const OM_date_value_s*)b)->value,
                                      &((const OM_date_value_s*)a)->value);
    b_against_a = c < 0 ? -1 : c > 0 ? 1 : 0;
  } else {
    // Values of one class that has no order here, such as two logical values, raise an error
    // instead of passing as equal.
    ERROR_raise(ERROR_line, kCodeCannotCompare, "Bad value type in compare_values");
  }
  return answer(b_against_a, mode);
}

// ---- Setting and asking ----

enum Limit { kLower, kUpper, kInitial };

// What set_limit and ask_limit need to know of one kind of limit, so that the same code serves the
// lower bound, the upper bound and the initial value.
struct LimitFacts {
  int property;
  // Points to the variable holding the attribute id, so the id is read when it is used.
  int* attribute;
  // A format with one %s, which receives the attribute's name.
  const char* improper;
};

LimitFacts facts(Limit limit) {
  switch (limit) {
    case kLower:
      return {OM_lower_bound_property, &ATT_lower_bound,
              "Improper type of lower bound for attribute \"%s\""};
    case kUpper:
      return {OM_upper_bound_property, &ATT_upper_bound,
              "Improper type of upper bound for attribute \"%s\""};
    // Leaves the switch for the return below, so every path out of the function returns a value.
    case kInitial: break;
  }
  return {OM_initial_value_property, &ATT_initial_value,
          "Improper type of initial value for attribute \"%s\""};
}

// The other limit when its bit is set and it is not null. Read through typed access, so a
// plain attribute record refuses.
const OM_object_s* other(OM_attribute_s* attribute, Limit limit) {
  const LimitFacts f = facts(limit);
  if ((attribute->properties & f.property) == 0) return nullptr;
  return (const OM_object_s*)OM_ask_pointer(attribute, *f.attribute);
}

// Raises the error for inconsistent limits unless the comparison held. The format must have one %s
// for the attribute's name.
void require(bool holds, const OM_attribute_s* attribute, const char* format) {
  if (!holds)
    ERROR_raise(ERROR_line, kCodeInconsistentLimits, format,
                OM_ask_attribute_name(attribute->id));
}

// Stores one limit of an attribute in three stages: the type check, the comparison with the other
// two limits, and the replacement of the old value object. Both kinds of check come before the
// first change, so a refused value leaves the attribute as it was. The attribute takes over the
// value object, since a later call with another value deletes it.
void set_limit(int class_id, int attribute_id, OM_value_s* value, Limit limit) {
  OM_attribute_s* attribute = OM_ask_attribute_p(class_id, attribute_id);
  const auto* v = (const OM_object_s*)value;
  const LimitFacts f = facts(limit);
  if (!check_type(v, attribute))
    ERROR_raise(ERROR_line, kCodeImproperLimit, f.improper, OM_ask_attribute_name(attribute_id));
  if (v != nullptr) {
    // The limit being set is left out of the comparison, because its old value is about to be
    // replaced.
    const OM_object_s* lower = limit != kLower ? other(attribute, kLower) : nullptr;
    const OM_object_s* upper = limit != kUpper ? other(attribute, kUpper) : nullptr;
    const OM_object_s* initial = limit != kInitial ? other(attribute, kInitial) : nullptr;
    switch (limit) {
      case kLower:
        // Asks whether v is at most the upper bound. With an upper bound of 10 and v = 12, order
        // gives 1, kAtMost fails and the error is raised.
        if (upper != nullptr)
          require(compare_values(upper, v, kAtMost), attribute,
                  "Attempt to set lower bound > upper bound for attribute \"%s\"");
        if (initial != nullptr)
          require(compare_values(initial, v, kAtMost), attribute,
                  "Attempt to set lower bound > initial value for attribute \"%s\"");
        break;
      case kUpper:
        // Here v is the first argument, so the question is whether the lower bound is at most v.
        // That is the same test as v being at least the lower bound.
        if (lower != nullptr)
          require(compare_values(v, lower, kAtMost), attribute,
                  "Attempt to set upper bound < lower bound for attribute \"%s\"");
        if (initial != nullptr)
          require(compare_values(initial, v, kAtLeast), attribute,
                  "Attempt to set upper bound < initial value for attribute \"%s\"");
        break;
      case kInitial:
        if (lower != nullptr)
          require(compare_values(lower, v, kAtLeast), attribute,
                  "Attempt to set initial value < lower bound for attribute \"%s\"");
        if (upper != nullptr)
          require(compare_values(upper, v, kAtMost), attribute,
                  "Attempt to set initial value > upper bound for attribute \"%s\"");
        break;
    }
  }
  // The old value is fetched whatever the property bit says, so the pointer alone decides whether
  // there is an object to delete.
  auto* previous = (OM_object_s*)OM_ask_pointer(attribute, *f.attribute);
  // Setting the limit it already holds must not delete it from under the attribute.
  if (previous != nullptr && previous != v) {
    // The pointer is cleared before the delete, so the attribute does not refer to an object that
    // is being deleted.
    OM_set_pointer(attribute, *f.attribute, nullptr);
    OM_delete_object(previous);
  }
  OM_set_pointer(attribute, *f.attribute, value);
  // The properties are changed directly and not through a typed setter, so the record has to be
  // logged before the write.
  OM__log_if_unlogged((OM_object_s*)attribute);
  // The bit is set for a null value too. ask_limit then answers true with a null value, while
  // lower_of and upper_of still report no bound.
  attribute->properties |= f.property;
}

// On false, *value is left untouched. On true it may still be null, so callers must test both. The
// object handed out remains the attribute's own.
bool ask_limit(int class_id, int attribute_id, OM_value_s** value, Limit limit) {
  OM_attribute_s* attribute = OM_ask_attribute_p(class_id, attribute_id);
  const LimitFacts f = facts(limit);
  if ((attribute->properties & f.property) == 0) return false;
  *value = (OM_value_s*)OM_ask_pointer(attribute, *f.attribute);
  return true;
}

// ---- One value against one bound ----

// -1, 0 or 1 as the value is below, at or above the bound; 0 also when the bound does not apply.
int against(int type, const void* value, const OM_object_s* bound) {
  // The class of the bound decides whether it applies. A string bound on a character array, for
  // instance, gives 0 for a single character and is tested over a whole run in
  // OM__valid_constrained_run.
  const int isa = bound->isa;
  switch (type) {
    case OM_char_type:
      if (isa != OM_char_value_c) return 0;
      // The bound goes first, so the sign tells on which side the value lies: with bound 'm', the
      // value 'c' gives -1.
      return order<signed char>(((const OM_char_value_s*)bound)->value, *(const char*)value);
    case OM_short_type:
      if (isa != OM_int_value_c) return 0;
      return order<int32_t>(((const OM_int_value_s*)bound)->value, *(const int16_t*)value);
    case OM_int_type:
    case OM_ki_tag_type:
      if (isa != OM_int_value_c) return 0;
      return order<int32_t>(((const OM_int_value_s*)bound)->value, *(const int32_t*)value);
    case OM_byte_type:
      if (isa != OM_int_value_c) return 0;
      // Read as unsigned, so a stored byte of 200 is compared as 200 and not as -56.
      return order<int32_t>(((const OM_int_value_s*)bound)->value, *(const unsigned char*)value);
    case OM_float_type:
    case OM_double_type: {
      if (isa != OM_real_value_c) return 0;
      // A float is widened and not rounded to the bound. The float nearest 0.1 is slightly above
      // the double 0.1, so an upper bound of 0.1 refuses it.
      const double x = type == OM_float_type ? (double)*(const float*)value : *(const double*)value;
      const double b = ((const OM_real_value_s*)bound)->value;
      // A NaN on either side gives 0, which passes both bounds.
      return std::isunordered(x, b) ? 0 : order(b, x);
    }
    case OM_date_type: {
      if (isa != OM_date_value_c) return 0;
      const int c = CLOCK_compare_dates((const date_s*)value, &((const OM_date_value_s*)bound)->value);
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    default: break;
  }
  return 0;
}

// A string against a bound: -1 when it fails a lower bound, 1 when it fails an upper one, as
// far as the bound's class asks. want is -1 for a lower test, 1 for an upper one.
bool string_passes(const char* text, const OM_object_s* bound, int want) {
  // An empty text passes every bound, even a lower bound such as "a" that strcmp would place above
  // it.
  if (*text == 0) return true;
  if (bound->isa == OM_string_value_c) {
    const int c = std::strcmp(text, string_chars(((const OM_string_value_s*)bound)->value));
    return want < 0 ? c >= 0 : c <= 0;
  }
  if (bound->isa == OM_char_value_c) {
    // A character bound applies to each character by itself, compared as signed. With a lower
    // bound of 'b', "cab" fails at its 'a'.
    const signed char b = ((const OM_char_value_s*)bound)->value;
    for (const char* p = text; *p != 0; ++p) {
      if (want < 0 && (signed char)*p < b) return false;
      if (want > 0 && (signed char)*p > b) return false;
    }
  }
  // Reached when every character passed, or when the bound is of a class that does not limit
  // strings.
  return true;
}

// Asked only after a bound was found, so values of these types pass without an error while the
// attribute has no bounds.
bool takes_no_bounds(int type) {
  return type == OM_pointer_type || (type >= 9 && type <= 16 && type != OM_string_type);
}

}  // namespace

// ---- Constrained attributes ----

int OM_create_constrained_attribute(int class_id, const char* name, int type, int n_dims,
                                    const int* dims, int properties, int pointer_class) {
  auto* attribute = (OM_attribute_s*)OM_create_object(OM_constrained_attribute_c);
  try {
    OM_init_constrained_attribute(attribute, class_id, name, type, n_dims, dims, properties,
                                  pointer_class);
  } catch (...) {
    // A refused attribute leaves no record behind.
    OM__free_counted((OM_object_s*)attribute, OM_ask_object_system_size((OM_object_s*)attribute));
    // The error goes on to the caller unchanged once the record's block is given back.
    throw;
  }
  return attribute->id;
}

void OM_init_constrained_attribute(OM_attribute_s* attribute, int class_id, const char* name,
                                   int type, int n_dims, const int* dims, int properties,
                                   int pointer_class) {
  // Sets no limits. They are added afterwards, once the attribute has an id, through the functions
  // that set bounds and initial values.
  OM_init_attribute(attribute, class_id, name, type, n_dims, dims, properties, pointer_class);
}

// ---- Value objects ----

namespace {

OM_value_s* new_value(int class_id) { return (OM_value_s*)OM_create_object(class_id); }

// Sets up the storable part of the object, with near_object passed on, before a typed setter
// writes the value.
void begin_value(OM_value_s* value_object, const void* near_object) {
  OM_init_storable_object((OM_storable_object_s*)value_object, near_object);
}

}  // namespace

// Like the other init functions below, this expects an object already created in the matching
// value class. It prepares the common part first and then writes ATT_value.
void OM_init_int_value(OM_value_s* v, const void* near_object, int value) {
  begin_value(v, near_object);
  OM_set_int(v, ATT_value, value);
}
void OM_init_logical_value(OM_value_s* v, const void* near_object, bool value) {
  begin_value(v, near_object);
  OM_set_logical(v, ATT_value, value);
}
void OM_init_real_value(OM_value_s* v, const void* near_object, double value) {
  begin_value(v, near_object);
  OM_set_real(v, ATT_value, value);
}
void OM_init_date_value(OM_value_s* v, const void* near_object, date_s value) {
  begin_value(v, near_object);
  OM_set_date(v, ATT_value, value);
}
void OM_init_char_value(OM_value_s* v, const void* near_object, int value) {
  begin_value(v, near_object);
  // The cast keeps the low eight bits of the int: 321 (0x141) is stored as 65.
  OM_set_char(v, ATT_value, (char)value);
}
void OM_init_string_value(OM_value_s* v, const void* near_object, const char* value) {
  begin_value(v, near_object);
  OM_set_string(v, ATT_value, value);
}

// The return type is the same for all kinds of value. The class id chosen here is what check_type
// and compare_values later go by, so it must match the init call.
OM_value_s* OM_create_int_value(const void* near_object, int value) {
  OM_value_s* v = new_value(OM_int_value_c);
  OM_init_int_value(v, near_object, value);
  return v;
}
OM_value_s* OM_create_logical_value(const void* near_object, bool value) {
  OM_value_s* v = new_value(OM_logical_value_c);
  OM_init_logical_value(v, near_object, value);
  return v;
}
OM_value_s* OM_create_real_value(const void* near_object, double value) {
  OM_value_s* v = new_value(OM_real_value_c);
  OM_init_real_value(v, near_object, value);
  return v;
}
OM_value_s* OM_create_date_value(const void* near_object, date_s value) {
  OM_value_s* v = new_value(OM_date_value_c);
  OM_init_date_value(v, near_object, value);
  return v;
}
OM_value_s* OM_create_char_value(const void* near_object, int value) {
  OM_value_s* v = new_value(OM_char_value_c);
  OM_init_char_value(v, near_object, value);
  return v;
}
OM_value_s* OM_create_string_value(const void* near_object, const char* value) {
  OM_value_s* v = new_value(OM_string_value_c);
  OM_init_string_value(v, near_object, value);
  return v;
}

// ---- Limits ----

void OM_set_attribute_lower_bound(int class_id, int attribute_id, OM_value_s* value) {
  set_limit(class_id, attribute_id, value, kLower);
}
void OM_set_attribute_upper_bound(int class_id, int attribute_id, OM_value_s* value) {
  set_limit(class_id, attribute_id, value, kUpper);
}
void OM_set_attribute_initial_value(int class_id, int attribute_id, OM_value_s* value) {
  set_limit(class_id, attribute_id, value, kInitial);
}
bool OM_ask_attribute_lower_bound(int class_id, int attribute_id, OM_value_s** value) {
  return ask_limit(class_id, attribute_id, value, kLower);
}
bool OM_ask_attribute_upper_bound(int class_id, int attribute_id, OM_value_s** value) {
  return ask_limit(class_id, attribute_id, value, kUpper);
}
bool OM_ask_attribute_initial_value(int class_id, int attribute_id, OM_value_s** value) {
  return ask_limit(class_id, attribute_id, value, kInitial);
}

// ---- Validity tests ----

bool OM__test_attribute_value(const OM_attribute_s* attribute, int type, const void* value) {
  // The range of the type is checked before the bounds are looked up, so a wrong number raises an
  // error even for an attribute without limits.
  if (type < 1 || type > 17)
    ERROR_raise(ERROR_line, kCodeBadType, "Bad type %d in OM__test_attribute_value", type);
  const OM_object_s* lower = lower_of(attribute);
  const OM_object_s* upper = upper_of(attribute);
  // Plain attributes leave here, before value is read at all.
  if (lower == nullptr && upper == nullptr) return true;
  if (takes_no_bounds(type))
    ERROR_raise(ERROR_line, kCodeBadType, "Bad type %d in OM__test_attribute_value", type);
  if (type == OM_string_type) {
    // A null value counts as an empty text and so passes every bound.
    const char* text = value != nullptr ? (const char*)value : kNoText;
    return (lower == nullptr || string_passes(text, lower, -1)) &&
           (upper == nullptr || string_passes(text, upper, 1));
  }
  // Here value is read as the given type and must not be null. With bounds 1 and 10 and a value of
  // 12, the first test gives 1 and passes, the second gives 1 and refuses.
  if (lower != nullptr && against(type, value, lower) < 0) return false;
  if (upper != nullptr && against(type, value, upper) > 0) return false;
  return true;
}

// Tells whether writing n characters at offset would keep a character array within its bounds,
// without making the write. A character bound is tested against each new character. A string bound
// is compared with the text as it would stand afterwards, in three parts: what lies before the
// run, the run itself, and what follows it.
bool OM__valid_constrained_run(const OM_attribute_s* attribute, const char* current,
                               int current_length, int offset, int n, const char* chars) {
  const OM_object_s* bounds[2] = {lower_of(attribute), upper_of(attribute)};
  for (int k = 0; k < 2; ++k) {
    const OM_object_s* bound = bounds[k];
    const int want = k == 0 ? -1 : 1;  // a lower bound refuses below, an upper one above
    if (bound == nullptr) continue;
    if (bound->isa == OM_char_value_c) {
      const signed char b = ((const OM_char_value_s*)bound)->value;
      // Only the characters being written are tested; those already in the array are not looked at
      // again.
      for (int i = 0; i < n; ++i)
        if (order<signed char>(b, chars[i]) == want) return false;
      continue;
    }
    if (bound->isa != OM_string_value_c) continue;
    const char* b = string_chars(((const OM_string_value_s*)bound)->value);
    const int64_t b_length = (int64_t)std::strlen(b);
    // The leading parts: a bound shorter than them differs from them.
    auto current_at = [&](int64_t i) -> unsigned char {
      return i < current_length ? (unsigned char)current[i] : 0;
    };
    auto bound_at = [&](int64_t i) -> unsigned char {
      return i < b_length ? (unsigned char)b[i] : 0;
    };
    bool same_lead = true;
    // Compares the part that the write leaves alone. With the lower bound "cat", the array "cab"
    // and "r" written at offset 2, the leads "ca" agree and the run decides: 'r' is below 't', so
    // the write is refused.
    for (int64_t i = 0; i < offset && same_lead; ++i)
      same_lead = current_at(i) == bound_at(i);
    // A difference before the run already settles the order, and the write cannot change it, so
    // this bound has nothing to say.
    if (!same_lead) continue;
    int c = 0;
    // Stops at the first difference. Bytes are compared as unsigned, as strcmp does, while the
    // character bound above uses signed order.
    for (int64_t i = 0; i < n && c == 0; ++i)
      c = order<int>(bound_at(offset + i), (unsigned char)chars[i]);
    if (c == 0) {
      // The rests after the run, each to its end.
      for (int64_t i = (int64_t)offset + n;; ++i) {
        // Past their ends both sides read as 0, so the loop stops at a difference or at the end of
        // the array's text. With the upper bound "cat" and "cat" written over the start of "cats",
        // the run is equal, then 's' against 0 gives 1 and the write is refused.
        const unsigned char x = current_at(i), y = bound_at(i);
        c = order<int>(y, x);
        if (c != 0 || x == 0) break;
      }
    }
    if (c == want) return false;
  }
  return true;
}

// The same test for an array whose length is not given. It is measured with strlen, so current
// must end in a NUL; null counts as empty.
bool OM__valid_constrained_chars(const OM_attribute_s* attribute, const char* current, int offset,
                                 int n, const char* chars) {
  const char* text = current != nullptr ? current : kNoText;
  const size_t length = std::strlen(text);
  // The run test takes an int length, so a longer text is cut to the largest one.
  return OM__valid_constrained_run(attribute, text, length > INT32_MAX ? INT32_MAX : (int)length,
                                   offset, n, chars);
}

namespace {

// A held string's text, never read past its block: a damaged string need not end in a NUL.
std::string held_text(const OM_string_s* s) {
  if (s == nullptr) return std::string();
  const int64_t block = OM_ask_object_system_size((const OM_object_s*)s);
  // The bytes left for characters once the fixed part of the string object is taken off its block.
  const int64_t room = block - (int64_t)offsetof(OM_string_s, values);
  // The smaller of the recorded count and the room wins, and a negative result becomes 0, so
  // memchr stays within the block.
  int64_t n = s->number_of_elements < room ? s->number_of_elements : room;
  if (n < 0) n = 0;
  const void* end = std::memchr(s->values, 0, (size_t)n);
  return std::string(s->values, end != nullptr ? (size_t)((const char*)end - s->values) : (size_t)n);
}

bool valid_text(const OM_attribute_s* attribute, const OM_string_s* s) {
  // The temporary string lives to the end of this statement, which covers the whole test that
  // reads its characters.
  return OM__test_attribute_value(attribute, OM_string_type, held_text(s).c_str());
}

// The values of one array object: its elements after its class's fixed part, as many as its
// count says and its block holds.
bool valid_array(const OM_attribute_s* attribute, const OM_variable_object_s* array) {
  // An array that was never made has no values to fail.
  if (array == nullptr) return true;
  // A string attribute's own text is the array it points to.
  if (attribute->type == OM_string_type && array->isa == OM_string_c)
    return valid_text(attribute, (const OM_string_s*)array);
  const OM_class_s* klass = OM__live_class(array->isa);
  if (klass == nullptr) {
    if (MACH__checking_level > 0)
      ERROR_raise(ERROR_line, kCodeBadClassId, "Bad class id %d", (int)array->isa);
    // Without a live class the layout of the elements is unknown, so with checking off the array
    // passes untested.
    return true;
  }
  const OM_attribute_s* variable = klass->variable_attribute;
  // With no variable part there are no elements to test, and a size of 0 must not reach the
  // division below.
  if (variable == nullptr || variable->size <= 0) return true;
  const int64_t block = OM_ask_object_system_size((const OM_object_s*)array);
  // The number of whole elements the block can hold: a block of 48 bytes with a fixed part of 16
  // and elements of 8 gives (48 - 16) / 8 = 4. A recorded count above 4 is cut to that.
  const int64_t fits = block > klass->size ? (block - klass->size) / variable->size : 0;
  const int64_t count = array->number_of_elements < fits ? array->number_of_elements : fits;
  const char* elements = (const char*)array + klass->size;
  for (int64_t i = 0; i < count; ++i) {
    const char* element = elements + i * variable->size;
    if (attribute->type == OM_string_type) {
      const OM_string_s* s;
      // The element is a pointer to a string object. It is copied out, so the read makes no demand
      // on the alignment of the raw bytes.
      std::memcpy(&s, element, sizeof s);
      if (!valid_text(attribute, s)) return false;
    } else if (!OM__test_attribute_value(attribute, attribute->type, element)) {
      return false;
    }
  }
  return true;
}

// One variable dimension is enough. The attribute's slots then hold pointers to array objects, and
// OM_valid_constrained_value goes through valid_array even without the dereference property.
bool variable_string(const OM_attribute_s* attribute) {
  if (attribute->type != OM_string_type || attribute->dims == nullptr) return false;
  for (int i = 0; i < attribute->dims->number_of_elements; ++i)
    if (attribute->dims->values[i] <= 0) return true;
  return false;
}

}  // namespace

// Tests every value that an object holds for one attribute, and stops at the first one out of
// bounds. The record is looked up through the object's own class. Values come either from separate
// arrays, reached through pointers, or from the object itself.
bool OM_valid_constrained_value(const void* object, int attribute_id) {
  const OM_attribute_s* attribute = OM_ask_attribute_p(isa_of(object), attribute_id);
  if (attribute->length < 1) return true;
  const char* values = (const char*)object + attribute->offset;
  if ((attribute->properties & OM_deref_property) != 0 || variable_string(attribute)) {
    for (int i = 0; i < attribute->length; ++i) {
      // Here each slot is a pointer, so the step is the size of a pointer and not the attribute's
      // element size.
      const OM_variable_object_s* array;
      std::memcpy(&array, values + (size_t)i * sizeof(void*), sizeof array);
      if (!valid_array(attribute, array)) return false;
    }
    return true;
  }
  // Here the values lie in the object one after another, attribute->size bytes apart. A string's
  // slot holds a pointer to its string object, and a null one is tested as an empty text.
  for (int i = 0; i < attribute->length; ++i) {
    const char* field = values + (int64_t)i * attribute->size;
    if (attribute->type == OM_string_type) {
      const OM_string_s* s;
      std::memcpy(&s, field, sizeof s);
      if (!valid_text(attribute, s)) return false;
    } else if (!OM__test_attribute_value(attribute, attribute->type, field)) {
      return false;
    }
  }
  return true;
}
