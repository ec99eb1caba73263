// The UTF-8 text family of typed access. Texts live in OM_utf8_string objects, unshared or
// shared through the world's table; a read hands out the object's own characters, which sit
// between the same marker bytes as a text of the text module, so nothing is copied.

#include <climits>
#include <cstdarg>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/om/access/om_access_private.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/sets/om_set_private.h"
#include "kelp/om/access/om_text_access_private.h"
#include "kelp/om/access/om_value_limits.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/sm/sm.h"
#include "kelp/text/text.h"

namespace {

bool text_type(int type) { return type == OM_utf8_string_type; }

// The simple and plural forms say "UTF8 string", the element forms "string".
const OM__access_family_s kText = {OM__code_not_string,
                                   "Attribute \"%s:%s\" is not of UTF8 string type", text_type,
                                   true, "nsubscripts %d is too big"};
const OM__access_family_s kTextElem = {OM__code_not_string,
                                       "Attribute \"%s:%s\" is not of string type", text_type,
                                       true, "nsubscripts %d is too big"};

// The unset text: laid out as a string object's characters (status, pad, NUL, pad), so that
// TEXT_free never takes it for a text of its own.
const unsigned char kEmpty[4] = {OM_utf8_string_status, OM_utf8_string_marker, 0,
                                 OM_utf8_string_marker};

const TEXT_s* text_of(const OM_utf8_string_s* s) {
  return (const TEXT_s*)(s != nullptr ? (const char*)s->values : (const char*)kEmpty + 2);
}

// The two kinds of string object, and how each is made, shared and let go.
struct Plain {
  using S = OM_string_s;
  static S* create(const char* bytes) { return OM_create_string(bytes); }
  static S* intern(const char* bytes) { return OM__intern_string(bytes); }
  static void release(S* s) { OM__release_string(s); }
};
struct Utf8 {
  using S = OM_utf8_string_s;
  static S* create(const char* bytes) { return OM_create_utf8_string(bytes); }
  static S* intern(const char* bytes) { return OM__intern_utf8_string(bytes); }
  static void release(S* s) { OM__release_utf8_string(s); }
};

template <class K>
typename K::S* string_at(const char* field) {
  typename K::S* s = nullptr;
  std::memcpy(&s, field, sizeof s);
  return s;
}

template <class K>
void put(char* field, typename K::S* s) {
  std::memcpy(field, &s, sizeof s);
}

bool interned(const OM_attribute_s* attribute) {
  return (attribute->properties & OM_interned_string_property) != 0;
}

// A new reference to a string of the bytes: the table's, counted, for an interned attribute;
// else an unshared one. Null for null bytes.
template <class K>
typename K::S* make(const char* bytes, bool shared) {
  if (bytes == nullptr) return nullptr;
  if (!shared) return K::create(bytes);
  typename K::S* s = K::intern(bytes);
  OM__log_if_unlogged((OM_object_s*)s);
  ++s->reference_count;
  return s;
}

// The store rule of one field: the new value is taken before the old one is let go, so that a
// text stored again over itself keeps its shared string.
template <class K>
void store(OM_object_s* holding, char* field, const char* bytes, bool shared) {
  OM__log_if_unlogged(holding);
  typename K::S* old = string_at<K>(field);
  put<K>(field, make<K>(bytes, shared));
  K::release(old);
}

const char* bytes_of(const TEXT_s* text) { return text != nullptr ? TEXT_to_utf8(text) : nullptr; }

int holder_length(OM_object_s* holder) {
  const OM_variable_object_s* values = OM__access_holder_values(holder);
  return values != nullptr ? values->number_of_elements : 0;
}

// Steps 2 to 6 with this family's words for a wrong shape.
void check(OM__access_s* a, const OM__access_family_s* family, void* object, int attribute_id,
           OM__access_shape_t shape, int n_subscripts, const int* subscripts) {
  OM__access_begin(a, family, object, attribute_id, true);
  // An element beyond a variable dimension's current extent, or beyond a fixed extent of an
  // optional attribute, is refused naming the class too.
  a->class_in_variable_ranges = true;
  a->class_in_optional_ranges = true;
  if (shape == OM__access_simple && a->n_dims != 0)
    ERROR_raise(ERROR_line, OM__code_bad_subscripts, "Attribute \"%s:%s\" is not a simple string",
                OM__class_name(a->klass), OM__access_name(a));
  if (shape == OM__access_plural && a->n_dims != 1)
    ERROR_raise(ERROR_line, OM__code_bad_subscripts,
                "Attribute \"%s:%s\" is not a single array of strings", OM__class_name(a->klass),
                OM__access_name(a));
  OM__access_check_shape(a, family, shape, n_subscripts, subscripts);
}

// Lets go of the strings of a list of new ones and of the list.
template <class K>
void let_go(typename K::S** made, int n) {
  if (made == nullptr) return;
  for (int i = 0; i < n; ++i) K::release(made[i]);
  SM_free(made);
}

// The n new strings of a plural write or a replace, made into a transient storage-manager list
// before any field changes; a failure on the way lets go of those made and of the list. Null
// when n is 0.
template <class K, class Bytes>
typename K::S** make_all(int n, Bytes bytes, bool shared) {
  if (n <= 0) return nullptr;
  auto** made = (typename K::S**)SM_calloc((size_t)n, sizeof(typename K::S*));
  if (made == nullptr)
    ERROR_raise(ERROR_line, OM__code_out_of_space, "No room for a list of %d new strings", n);
  try {
    for (int i = 0; i < n; ++i) made[i] = make<K>(bytes(i), shared);
  } catch (...) {
    let_go<K>(made, n);
    throw;
  }
  return made;
}

// The elements a one-dimensional variable array of strings holds now, in the object or in an
// optional attribute's holder; 0 when there is none.
int current_length(const OM__access_s& a) {
  if (a.optional) {
    OM_object_s* holder = OM__access_holder(&a, false);
    return holder != nullptr ? holder_length(holder) : 0;
  }
  const OM_variable_object_s* vla = OM__access_vla_at((const char*)a.object + a.attribute->offset);
  return vla != nullptr ? vla->number_of_elements : 0;
}

[[noreturn]] void raise_bad_arguments(int start, int n, int length) {
  ERROR_raise(ERROR_line, OM__code_subscript_range,
              "Bad arguments to OM_ask_strings start = %d number = %d length of attribute = %d",
              start, n, length);
}

// The plural write of a one-dimensional array of strings, after the shape checks. Every new
// value exists before any field changes; a failure on the way lets them all go.
template <class K, class Bytes>
void set_run(OM__access_s& a, int start, int n, Bytes bytes) {
  const int fixed_length = a.dims[0];
  if (fixed_length > 0 && (start < 0 || n < 0 || (int64_t)start + n > fixed_length))
    raise_bad_arguments(start, n, fixed_length);
  // A variable array gives the length it has now; an optional one is refused before a holder
  // is made for it.
  if (start < 0 || n < 0) raise_bad_arguments(start, n, current_length(a));
  if (a.optional) {
    OM_object_s* holder = OM__access_holder(&a, true);
    if (fixed_length > 0 && holder_length(holder) == 0)
      OM__set_array_length(holder, ATT_values, a.attribute, fixed_length, 0, nullptr);
    // The holder's own attribute is never interned.
    OM__access_s h;
    OM__access_begin(&h, nullptr, holder, ATT_values, true);
    set_run<K>(h, start, n, bytes);
    return;
  }
  char* field = (char*)a.object + a.attribute->offset;
  if (fixed_length <= 0) {
    const OM_variable_object_s* vla = OM__access_vla_at(field);
    const int length = vla != nullptr ? vla->number_of_elements : 0;
    if ((int64_t)start + n > length && start > length)
      ERROR_raise(ERROR_line, OM__code_subscript_range,
                  "Attempt to leave gap in variable attribute: start = %u, length = %u",
                  (unsigned)start, (unsigned)length);
  }
  if (n == 0) return;
  typename K::S** made = make_all<K>(n, bytes, interned(a.attribute));
  try {
    if (fixed_length <= 0) {
      const OM_variable_object_s* vla = OM__access_vla_at(field);
      if ((int64_t)start + n > (vla != nullptr ? vla->number_of_elements : 0))
        OM__set_array_length(a.object, a.attribute_id, nullptr, start + n, 0, nullptr);
    }
  } catch (...) {
    let_go<K>(made, n);
    throw;
  }
  OM_object_s* holding = a.object;
  char* p = field;
  int element = a.strides[0];
  if (fixed_length <= 0) {
    OM_variable_object_s* vla = OM__access_vla_at(field);
    holding = (OM_object_s*)vla;
    p = OM__access_vla_elements(vla, &element);
  }
  OM__log_if_unlogged(holding);
  for (int i = 0; i < n; ++i) {
    char* f = p + (int64_t)(start + i) * element;
    typename K::S* old = string_at<K>(f);
    put<K>(f, made[i]);
    K::release(old);
  }
  SM_free(made);
}

}  // namespace

const TEXT_s* OM_ask_text(const void* object, int attribute_id) {
  OM__access_s a;
  check(&a, &kText, (void*)object, attribute_id, OM__access_simple, 0, nullptr);
  if (a.optional)
    return OM_ask_text(OM__access_present_holder(&a, OM__access_holder(&a, false)), ATT_value);
  return text_of(string_at<Utf8>((const char*)a.object + a.attribute->offset));
}

const TEXT_s* OM_set_text(void* object, int attribute_id, const TEXT_s* text) {
  OM__access_s a;
  check(&a, &kText, object, attribute_id, OM__access_simple, 0, nullptr);
  OM_object_s* holding = a.object;
  char* field = (char*)a.object + a.attribute->offset;
  if (a.optional) {
    // The holder's value is governed by the attribute's own property.
    holding = OM__access_holder(&a, true);
    OM__access_s h;
    OM__access_begin(&h, &kText, holding, ATT_value, true);
    field = (char*)holding + h.attribute->offset;
  }
  store<Utf8>(holding, field, bytes_of(text), interned(a.attribute));
  return text;
}

const TEXT_s* OM_ask_text_elem(const void* object, int attribute_id, int n_subscripts,
                               const int* subscripts) {
  OM__access_s a;
  check(&a, &kTextElem, (void*)object, attribute_id, OM__access_element, n_subscripts,
        subscripts);
  if (a.optional) {
    OM_object_s* holder = OM__access_present_holder(&a, OM__access_holder(&a, false));
    const int k = (int)OM__access_flat_index(&a, n_subscripts, subscripts);
    return OM_ask_text_elem(holder, ATT_values, 1, &k);
  }
  return text_of(string_at<Utf8>(OM__access_walk(&a, n_subscripts, subscripts, nullptr)));
}

const TEXT_s* OM_set_text_elem(void* object, int attribute_id, const TEXT_s* text,
                               int n_subscripts, const int* subscripts) {
  OM__access_s a;
  check(&a, &kTextElem, object, attribute_id, OM__access_element, n_subscripts, subscripts);
  if (a.optional) {
    OM_object_s* holder = OM__access_holder(&a, true);
    const int64_t length = holder_length(holder);
    const int64_t k = OM__access_flat_index(&a, n_subscripts, subscripts);
    // One row at a time: the whole array when it has one fixed dimension.
    const int64_t c =
        n_subscripts < 2 && a.dims[0] > 0 ? a.dims[0] : a.strides[0] / a.element_size;
    if (k >= length + c)
      ERROR_raise(ERROR_line, OM__code_subscript_range,
                  "Attempt to non-incrementally extend optional attribute \"%s\" from %u to %u "
                  "(more than max inc %u)",
                  OM__access_name(&a), (unsigned)length, (unsigned)k, (unsigned)c);
    if (k >= length) OM__access_grow_holder(&a, holder, length, c, OM__code_subscript_range);
    const int index = (int)k;
    return OM_set_text_elem(holder, ATT_values, text, 1, &index);
  }
  // Every element addressed must exist: a variable dimension is not lengthened here.
  OM_object_s* holding = nullptr;
  char* field = OM__access_walk(&a, n_subscripts, subscripts, &holding);
  store<Utf8>(holding, field, bytes_of(text), interned(a.attribute));
  return text;
}

const TEXT_s* OM_vask_text_elem(const void* object, int attribute_id, int n_subscripts, ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  OM__access_va_subscripts(&kTextElem, n_subscripts, args, subscripts);
  va_end(args);
  return OM_ask_text_elem(object, attribute_id, n_subscripts, subscripts);
}

const TEXT_s* OM_vset_text_elem(void* object, int attribute_id, const TEXT_s* text,
                                int n_subscripts, ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  OM__access_va_subscripts(&kTextElem, n_subscripts, args, subscripts);
  va_end(args);
  return OM_set_text_elem(object, attribute_id, text, n_subscripts, subscripts);
}

void OM_ask_texts(const void* object, int attribute_id, int start, int n, const TEXT_s** texts) {
  OM__access_s a;
  check(&a, &kText, (void*)object, attribute_id, OM__access_plural, 0, nullptr);
  if (a.optional) {
    OM_ask_texts(OM__access_present_holder(&a, OM__access_holder(&a, false)), ATT_values, start,
                 n, texts);
    return;
  }
  const char* p = (const char*)a.object + a.attribute->offset;
  int length = a.dims[0];
  int element = a.strides[0];
  if (length <= 0) {
    OM_variable_object_s* vla = OM__access_vla_at(p);
    length = vla != nullptr ? vla->number_of_elements : 0;
    if (vla != nullptr) p = OM__access_vla_elements(vla, &element);
  }
  if (start < 0 || n < 0 || (int64_t)start + n > length) raise_bad_arguments(start, n, length);
  for (int i = 0; i < n; ++i) texts[i] = text_of(string_at<Utf8>(p + (int64_t)(start + i) * element));
}

void OM_set_texts(void* object, int attribute_id, int start, int n, const TEXT_s* const* texts) {
  OM__access_s a;
  check(&a, &kText, object, attribute_id, OM__access_plural, 0, nullptr);
  set_run<Utf8>(a, start, n, [&](int i) { return bytes_of(texts[i]); });
}

// ---- Strings: string attributes and character arrays read and written as text ----

namespace {

bool string_or_char_type(int type) { return type == OM_string_type || type == OM_char_type; }

const OM__access_family_s kString = {OM__code_not_string,
                                     "Attribute \"%s:%s\" is not of string/character type",
                                     string_or_char_type, true, "nsubscripts %d is too big"};
const OM__access_family_s kStringElem = {OM__code_not_string,
                                         "Attribute \"%s:%s\" is not of string type",
                                         string_or_char_type, true, "nsubscripts %d is too big"};
// The length of a text is asked of a character attribute: its refusal has the character code.
const OM__access_family_s kStringLength = {OM__code_not_character,
                                           "Attribute \"%s:%s\" is not of string/character type",
                                           string_or_char_type, true, "nsubscripts %d is too big"};

const char kNoText[1] = {0};

const char* chars_of(const OM_string_s* s) { return s != nullptr ? s->values : kNoText; }

// The element forms refuse a subscript beyond a variable dimension's current extent naming the
// class too.
void begin_elem(OM__access_s* a, const OM__access_family_s* family, const void* object,
                int attribute_id) {
  OM__access_begin(a, family, (void*)object, attribute_id, true);
  a->class_in_variable_ranges = true;
}

[[noreturn]] void raise_shape(const OM__access_s& a, const char* format) {
  ERROR_raise(ERROR_line, OM__code_bad_subscripts, format, OM__class_name(a.klass),
              OM__access_name(&a));
}

bool bounded(const OM_attribute_s* attribute) {
  return (attribute->properties & (OM_lower_bound_property | OM_upper_bound_property)) != 0;
}

// A text must lie within the bounds of a bounded attribute. A null text reads back as "" and
// is tested as that: it is never dereferenced.
void check_text_bounds(const OM__access_s& a, const char* text, bool class_in_name) {
  if (!bounded(a.attribute)) return;
  const char* t = text != nullptr ? text : "";
  if (OM__valid_attribute_value(a.attribute, OM_string_type, t)) return;
  if (class_in_name)
    ERROR_raise(ERROR_line, OM__code_out_of_limits,
                "Attempt to set attribute \"%s:%s\" to out of range value %s",
                OM__class_name(a.klass), OM__access_name(&a), t);
  ERROR_raise(ERROR_line, OM__code_out_of_limits,
              "Attempt to set attribute \"%s\" to out of range value %s", OM__access_name(&a), t);
}

// The bytes of a one-dimensional character array and their count: in the object (fixed), in
// its array, or in an optional attribute's holder; none when absent.
const char* char_array(const OM__access_s& a, int* length) {
  *length = 0;
  const char* field = (const char*)a.object + a.attribute->offset;
  if (a.optional) {
    OM_object_s* holder = OM__access_present_holder(&a, OM__access_holder(&a, false));
    OM_variable_object_s* values = OM__access_holder_values(holder);
    if (values == nullptr) return nullptr;
    int element = 0;
    *length = values->number_of_elements;
    return OM__access_vla_elements(values, &element);
  }
  if (a.dims[0] > 0) {
    *length = a.dims[0];
    return field;
  }
  OM_variable_object_s* vla = OM__access_vla_at(field);
  if (vla == nullptr) return nullptr;
  int element = 0;
  *length = vla->number_of_elements;
  return OM__access_vla_elements(vla, &element);
}

// The length of the text in n bytes; the array must hold its NUL, or the text would run on
// into whatever follows it.
int text_length(const char* bytes, int n, const char* operation) {
  const void* nul = bytes != nullptr ? std::memchr(bytes, 0, (size_t)n) : nullptr;
  if (n > 0 && nul == nullptr)
    ERROR_raise(ERROR_line, OM__code_no_nul, "%s on char array with no NULL in it", operation);
  return nul != nullptr ? (int)((const char*)nul - bytes) : 0;
}

// The text of the row of a character array at p, which the walk over every dimension but the
// last reached: the row in place when the last dimension is fixed, else the row's array.
const char* row_text(const OM__access_s& a, const char* p, const char* operation) {
  int length = a.dims[a.n_dims - 1];
  const char* bytes = p;
  if (length <= 0) {
    OM_variable_object_s* vla = OM__access_vla_at(p);
    length = vla != nullptr ? vla->number_of_elements : 0;
    int element = 0;
    bytes = vla != nullptr ? OM__access_vla_elements(vla, &element) : nullptr;
  }
  text_length(bytes, length, operation);
  return bytes != nullptr && length > 0 ? bytes : kNoText;
}

// The bytes of one row of an optional character array in its holder's values, which hold the
// rows flattened: row_length bytes from byte k.
char* holder_row(const OM__access_s& a, OM_object_s* holder, int64_t k, int row_length) {
  OM_variable_object_s* values = OM__access_holder_values(holder);
  const int length = values != nullptr ? values->number_of_elements : 0;
  if (k < 0 || k + row_length > length)
    ERROR_raise(ERROR_line, OM__code_subscript_range,
                "Trying to read %u values starting at index %u from attribute \"%s\" of length %u",
                (unsigned)row_length, (unsigned)k, OM__access_name(&a), (unsigned)length);
  int element = 0;
  return OM__access_vla_elements(values, &element) + k;
}

// The extent of the rows of an optional character array: its holder keeps them flattened, so
// they must be of one fixed length.
int optional_row_length(const OM__access_s& a) {
  const int row_length = a.dims[a.n_dims - 1];
  if (row_length <= 0)
    ERROR_internal(ERROR_line, "Optional character array %s of %s has rows of variable length",
                   OM__access_name(&a), OM__class_name(a.klass));
  return row_length;
}

[[noreturn]] void raise_too_long(const OM__access_s& a, bool fixed_row) {
  if (fixed_row)
    ERROR_raise(ERROR_line, OM__code_too_long, "String too long for fixed char array \"%s\"",
                OM__access_name(&a));
  ERROR_raise(ERROR_line, OM__code_too_long, "String too long for array of characters");
}

// Writes the text with its NUL over a character array or row at field, which owner holds: in
// place when it is fixed, else over the whole content of its array.
void set_char_array(const OM__access_s& a, OM_object_s* owner, char* field, int fixed_length,
                    const char* text, bool fixed_row) {
  const size_t n = std::strlen(text) + 1;
  if (fixed_length > 0) {
    if (n > (size_t)fixed_length) raise_too_long(a, fixed_row);
    OM__log_if_unlogged(owner);
    std::memcpy(field, text, n);
    return;
  }
  if (n > (size_t)INT_MAX) raise_too_long(a, false);
  const OM_variable_object_s* vla = OM__access_vla_at(field);
  OM__log_if_unlogged(owner);
  OM__access_replace_in_field(&a, owner, field, 0, vla != nullptr ? vla->number_of_elements : 0,
                              (int)n, text, OM__replace_as_bytes);
}

// A one-dimensional optional character array: its holder's values take the text as a variable
// array does, after the fixed extent's length test.
void set_optional_chars(const OM__access_s& a, const char* bytes) {
  OM_object_s* holder = OM__access_holder(&a, true);
  if (a.dims[0] > 0 && std::strlen(bytes) + 1 > (size_t)a.dims[0])
    raise_too_long(a, false);
  OM__access_s h;
  OM__access_begin(&h, nullptr, holder, ATT_values, true);
  set_char_array(h, holder, (char*)holder + h.attribute->offset, 0, bytes, false);
}

const char* or_empty(const char* text) { return text != nullptr ? text : ""; }

// Every row's text fits before the first is written: a run is stored whole or not at all. A
// null text is the empty one in a row, as in a whole character array.
void check_row_lengths(const OM__access_s& a, int row_length, int n, const char* const* texts) {
  if (row_length <= 0) return;
  for (int i = 0; i < n; ++i)
    if (std::strlen(or_empty(texts[i])) + 1 > (size_t)row_length) raise_too_long(a, false);
}

// Copies the texts with their NULs into rows first..first+n-1 of an optional character array's
// holder, lengthening its values to hold them.
void set_optional_rows(const OM__access_s& a, int64_t first_row, int n, const char* const* texts) {
  const int row_length = optional_row_length(a);
  check_row_lengths(a, row_length, n, texts);
  OM_object_s* holder = OM__access_holder(&a, true);
  const int64_t end = (first_row + n) * row_length;
  if (end > INT_MAX)
    ERROR_raise(ERROR_line, OM__code_subscript_range,
                "Attempt to write out of range of optional attribute \"%s\"", OM__access_name(&a));
  if (holder_length(holder) < end)
    OM__set_array_length(holder, ATT_values, a.attribute, (int)end, 0, nullptr);
  if (n == 0) return;
  OM__log_if_unlogged((OM_object_s*)OM__access_holder_values(holder));
  for (int i = 0; i < n; ++i) {
    const char* text = or_empty(texts[i]);
    std::memcpy(holder_row(a, holder, (first_row + i) * row_length, row_length), text,
                std::strlen(text) + 1);
  }
}

}  // namespace

const char* OM_ask_string(const void* object, int attribute_id) {
  OM__access_s a;
  OM__access_begin(&a, &kString, (void*)object, attribute_id, true);
  if (a.attribute->type == OM_string_type) {
    if (a.n_dims != 0) raise_shape(a, "Attribute \"%s:%s\" is not a simple string");
    if (a.optional)
      return OM_ask_string(OM__access_present_holder(&a, OM__access_holder(&a, false)),
                           ATT_value);
    return chars_of(string_at<Plain>((const char*)a.object + a.attribute->offset));
  }
  if (a.n_dims != 1) raise_shape(a, "Attribute \"%s:%s\" is not a character array");
  int length = 0;
  const char* bytes = char_array(a, &length);
  text_length(bytes, length, "OM_ask_string");
  return bytes != nullptr && length > 0 ? bytes : kNoText;
}

const char* OM_set_string(void* object, int attribute_id, const char* text) {
  OM__access_s a;
  OM__access_begin(&a, &kString, object, attribute_id, true);
  check_text_bounds(a, text, false);
  if (a.attribute->type == OM_string_type) {
    if (a.n_dims != 0) raise_shape(a, "Attribute \"%s:%s\" is not a simple string");
    OM_object_s* holding = a.object;
    char* field = (char*)a.object + a.attribute->offset;
    if (a.optional) {
      // The holder's value is governed by the attribute's own property.
      holding = OM__access_holder(&a, true);
      OM__access_s h;
      OM__access_begin(&h, nullptr, holding, ATT_value, true);
      field = (char*)holding + h.attribute->offset;
    }
    store<Plain>(holding, field, text, interned(a.attribute));
    return text;
  }
  if (a.n_dims != 1) raise_shape(a, "Attribute \"%s:%s\" is not a character array");
  // A null text is the empty one in a character array, which has no way to hold "none".
  const char* bytes = text != nullptr ? text : "";
  if (a.optional) {
    set_optional_chars(a, bytes);
    return text;
  }
  set_char_array(a, a.object, (char*)a.object + a.attribute->offset, a.dims[0], bytes, false);
  return text;
}

int OM_ask_string_length(const void* object, int attribute_id) {
  OM__access_s a;
  OM__access_begin(&a, &kStringLength, (void*)object, attribute_id, true);
  if (a.attribute->type == OM_string_type) {
    if (a.n_dims != 0) raise_shape(a, "Attribute \"%s:%s\" is not a simple string");
    if (a.optional)
      return OM_ask_string_length(OM__access_present_holder(&a, OM__access_holder(&a, false)),
                                  ATT_value);
    const OM_string_s* s = string_at<Plain>((const char*)a.object + a.attribute->offset);
    return s != nullptr ? s->number_of_elements - 1 : 0;
  }
  if (a.n_dims != 1) raise_shape(a, "Attribute \"%s:%s\" is not a one dimensional character array");
  int length = 0;
  const char* bytes = char_array(a, &length);
  return text_length(bytes, length, "OM_ask_string_length");
}

char* OM_ask_string_sm(const void* object, int attribute_id) {
  return SM_string_copy(OM_ask_string(object, attribute_id));
}

char* OM_ask_string_sm_persistent(const void* object, int attribute_id) {
  return SM_string_copy_persistent(OM_ask_string(object, attribute_id));
}

const char* OM_ask_string_elem(const void* object, int attribute_id, int n_subscripts,
                               const int* subscripts) {
  OM__access_s a;
  begin_elem(&a, &kStringElem, object, attribute_id);
  if (a.attribute->type == OM_string_type) {
    OM__access_check_shape(&a, &kStringElem, OM__access_element, n_subscripts, subscripts);
    if (a.optional) {
      OM_object_s* holder = OM__access_present_holder(&a, OM__access_holder(&a, false));
      const int k = (int)OM__access_flat_index(&a, n_subscripts, subscripts);
      return OM_ask_string_elem(holder, ATT_values, 1, &k);
    }
    return chars_of(string_at<Plain>(OM__access_walk(&a, n_subscripts, subscripts, nullptr)));
  }
  // A row of characters: every subscript but the last dimension's.
  OM__access_check_shape(&a, &kStringElem, OM__access_row, n_subscripts, subscripts);
  if (a.optional) {
    if (a.n_dims == 1) return OM_ask_string(object, attribute_id);
    OM_object_s* holder = OM__access_present_holder(&a, OM__access_holder(&a, false));
    const int row_length = optional_row_length(a);
    const char* row =
        holder_row(a, holder, OM__access_flat_index(&a, n_subscripts, subscripts), row_length);
    text_length(row, row_length, "OM_ask_string_elem");
    return row;
  }
  return row_text(a, OM__access_walk(&a, n_subscripts, subscripts, nullptr), "OM_ask_string_elem");
}

const char* OM_vask_string_elem(const void* object, int attribute_id, int n_subscripts, ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  OM__access_va_subscripts(&kStringElem, n_subscripts, args, subscripts);
  va_end(args);
  return OM_ask_string_elem(object, attribute_id, n_subscripts, subscripts);
}

const char* OM_set_string_elem(void* object, int attribute_id, const char* text,
                               int n_subscripts, const int* subscripts) {
  OM__access_s a;
  begin_elem(&a, &kStringElem, object, attribute_id);
  const bool string = a.attribute->type == OM_string_type;
  OM__access_check_shape(&a, &kStringElem, string ? OM__access_element : OM__access_row,
                         n_subscripts, subscripts);
  check_text_bounds(a, text, true);
  if (a.optional) {
    OM_object_s* holder = OM__access_holder(&a, true);
    if (!string && a.n_dims == 1) {
      set_optional_chars(a, text != nullptr ? text : "");
      return text;
    }
    const int64_t length = holder_length(holder);
    const int64_t k = OM__access_flat_index(&a, n_subscripts, subscripts);
    const int64_t c = OM__access_growth_step(&a);
    if (k >= length + c)
      ERROR_raise(ERROR_line, OM__code_subscript_range,
                  "Attempt to non-incrementally extend optional attribute \"%s\" from %u to %u "
                  "(more than max inc %u)",
                  OM__access_name(&a), (unsigned)length, (unsigned)k, (unsigned)c);
    // A row that does not fit is refused before the holder grows for it.
    if (!string) check_row_lengths(a, optional_row_length(a), 1, &text);
    if (k >= length) OM__access_grow_holder(&a, holder, length, c, OM__code_subscript_range);
    if (string) {
      const int index = (int)k;
      return OM_set_string_elem(holder, ATT_values, text, 1, &index);
    }
    set_optional_rows(a, k / optional_row_length(a), 1, &text);
    return text;
  }
  OM_object_s* holding = nullptr;
  char* field = OM__access_walk(&a, n_subscripts, subscripts, &holding);
  if (string) {
    store<Plain>(holding, field, text, interned(a.attribute));
    return text;
  }
  set_char_array(a, holding, field, a.dims[a.n_dims - 1], text != nullptr ? text : "", true);
  return text;
}

const char* OM_vset_string_elem(void* object, int attribute_id, const char* text,
                                int n_subscripts, ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  OM__access_va_subscripts(&kStringElem, n_subscripts, args, subscripts);
  va_end(args);
  return OM_set_string_elem(object, attribute_id, text, n_subscripts, subscripts);
}

void OM_ask_strings(const void* object, int attribute_id, int start, int n, const char** texts) {
  OM__access_s a;
  OM__access_begin(&a, &kString, (void*)object, attribute_id, true);
  if (a.attribute->type == OM_char_type) {
    if (a.n_dims != 2) raise_shape(a, "Attribute \"%s:%s\" is not a 2 dimensional character array");
    if (a.optional) {
      OM_object_s* holder = OM__access_present_holder(&a, OM__access_holder(&a, false));
      const int row_length = optional_row_length(a);
      const int rows = holder_length(holder) / row_length;
      if (start < 0 || n < 0 || (int64_t)start + n > rows) raise_bad_arguments(start, n, rows);
      for (int i = 0; i < n; ++i) {
        const char* row = holder_row(a, holder, (int64_t)(start + i) * row_length, row_length);
        text_length(row, row_length, "OM_ask_strings");
        texts[i] = row;
      }
      return;
    }
    const int rows = OM__access_extent(&a, 0, (char*)a.object + a.attribute->offset);
    if (start < 0 || n < 0 || (int64_t)start + n > rows) raise_bad_arguments(start, n, rows);
    for (int i = 0; i < n; ++i) {
      const int row = start + i;
      texts[i] = row_text(a, OM__access_walk(&a, 1, &row, nullptr), "OM_ask_strings");
    }
    return;
  }
  if (a.n_dims != 1) raise_shape(a, "Attribute \"%s:%s\" is not a single array of strings");
  OM_object_s* holder =
      a.optional ? OM__access_present_holder(&a, OM__access_holder(&a, false)) : nullptr;
  const char* p = (const char*)a.object + a.attribute->offset;
  int length = holder == nullptr ? a.dims[0] : 0;
  int element = a.strides[0];
  if (length <= 0) {
    OM_variable_object_s* vla = holder != nullptr ? OM__access_holder_values(holder)
                                                  : OM__access_vla_at(p);
    length = vla != nullptr ? vla->number_of_elements : 0;
    if (vla != nullptr) p = OM__access_vla_elements(vla, &element);
  }
  if (start < 0 || n < 0 || (int64_t)start + n > length) raise_bad_arguments(start, n, length);
  for (int i = 0; i < n; ++i)
    texts[i] = chars_of(string_at<Plain>(p + (int64_t)(start + i) * element));
}

void OM_set_strings(void* object, int attribute_id, int start, int n, const char* const* texts) {
  OM__access_s a;
  OM__access_begin(&a, &kString, object, attribute_id, true);
  // Every text passes before any is stored.
  for (int i = 0; i < n; ++i) check_text_bounds(a, texts[i], true);
  if (a.attribute->type == OM_string_type) {
    if (a.n_dims != 1) raise_shape(a, "Attribute \"%s:%s\" is not a single array of strings");
    set_run<Plain>(a, start, n, [&](int i) { return texts[i]; });
    return;
  }
  if (a.n_dims != 2) raise_shape(a, "Attribute \"%s:%s\" is not a 2d character array");
  const int fixed_rows = a.dims[0];
  if (start < 0 || n < 0 || (fixed_rows > 0 && (int64_t)start + n > fixed_rows))
    raise_bad_arguments(start, n, fixed_rows);
  if (a.optional) {
    set_optional_rows(a, start, n, texts);
    return;
  }
  const int row_length = a.dims[1];
  check_row_lengths(a, row_length, n, texts);
  char* field = (char*)a.object + a.attribute->offset;
  if (fixed_rows <= 0) {
    const int present = OM__access_extent(&a, 0, field);
    if (start > present)
      ERROR_raise(ERROR_line, OM__code_subscript_range,
                  "Attempt to leave gap in variable attribute: start = %u, length = %u",
                  (unsigned)start, (unsigned)present);
    if ((int64_t)start + n > present)
      OM__set_array_length(a.object, attribute_id, nullptr, start + n, 0, nullptr);
  }
  for (int i = 0; i < n; ++i) {
    const int row = start + i;
    OM_object_s* holding = nullptr;
    char* p = OM__access_walk(&a, 1, &row, &holding);
    set_char_array(a, holding, p, row_length, or_empty(texts[i]), false);
  }
}

// ---- Characters: simple char attributes, single characters and runs of them ----

namespace {

bool char_type(int type) { return type == OM_char_type; }

const OM__access_family_s kChar = {OM__code_not_character,
                                   "Attribute \"%s:%s\" is not of character type", char_type, true,
                                   "nsubscripts %d is too big"};
const OM__access_family_s kCharElem = {OM__code_not_character,
                                       "Attribute \"%s:%s\" is not of char type",
                                       string_or_char_type, true, "nsubscripts %d is too big"};

// One character as a char value; a string bound does not decide it, the text the write makes
// does (check_run_bounds, check_char_at).
void check_char_bounds(const OM__access_s& a, char c) {
  if (!bounded(a.attribute)) return;
  if (!OM__valid_attribute_value(a.attribute, OM_char_type, &c))
    ERROR_raise(ERROR_line, OM__code_out_of_limits,
                "Attempt to set attribute \"%s:%s\" to out of range value %c",
                OM__class_name(a.klass), OM__access_name(&a), c);
}

// A run written into current characters is tested where it lands, against the text it makes.
void check_run_bounds(const OM__access_s& a, const char* current, int length, int start, int n,
                      const char* characters) {
  if (!bounded(a.attribute)) return;
  if (OM__valid_constrained_run(a.attribute, current, length, start, n, characters)) return;
  ERROR_raise(ERROR_line, OM__code_out_of_limits,
              "Attempt to set attribute \"%s:%s[%d..%d]\" to out of range value %.*s",
              OM__class_name(a.klass), OM__access_name(&a), start, start + n - 1, n, characters);
}

// A character written at index within the current characters of its row, tested against the
// text it makes, as a run of one.
void check_char_at(const OM__access_s& a, const char* current, int length, int index, char c) {
  if (!bounded(a.attribute) || OM__valid_constrained_run(a.attribute, current, length, index, 1, &c))
    return;
  ERROR_raise(ERROR_line, OM__code_out_of_limits,
              "Attempt to set attribute \"%s:%s\" to out of range value %c",
              OM__class_name(a.klass), OM__access_name(&a), c);
}

// The characters of a one-dimensional char array before a write: none while an optional
// attribute has no holder yet, so that a refused write creates none.
const char* current_char_array(const OM__access_s& a, int* length) {
  *length = 0;
  if (a.optional && OM__access_holder(&a, false) == nullptr) return nullptr;
  return char_array(a, length);
}

// The characters a run addresses: a one-dimensional char array's or a simple string's.
char* char_run(const OM__access_s& a, int* length, OM_string_s** string) {
  *string = nullptr;
  if (a.attribute->type == OM_string_type) {
    OM_object_s* holder =
        a.optional ? OM__access_present_holder(&a, OM__access_holder(&a, false)) : nullptr;
    const char* field = (const char*)a.object + a.attribute->offset;
    if (holder != nullptr) {
      OM__access_s h;
      OM__access_begin(&h, nullptr, holder, ATT_value, true);
      field = (const char*)holder + h.attribute->offset;
    }
    *string = string_at<Plain>(field);
    *length = *string != nullptr ? (*string)->number_of_elements - 1 : 0;
    return *string != nullptr ? (*string)->values : nullptr;
  }
  return (char*)char_array(a, length);
}

void check_run_shape(const OM__access_s& a) {
  if (a.attribute->type == OM_string_type) {
    if (a.n_dims != 0)
      ERROR_raise(ERROR_line, OM__code_array_supplied, "OM_ask_chars passed array of strings");
    return;
  }
  if (a.n_dims != 1) raise_shape(a, "Attribute \"%s:%s\" is not single dimensional");
}

// A string's characters are one dimension more: the subscripts but the last select the string.
void check_string_char_count(const OM__access_s& a, int n_subscripts) {
  if (n_subscripts != a.n_dims + 1 || n_subscripts < 1 || n_subscripts > OM__MAX_SUBSCRIPTS)
    ERROR_raise(ERROR_line, OM__code_bad_subscripts,
                "Bad number of subscripts %d for attribute \"%s:%s\"", n_subscripts,
                OM__class_name(a.klass), OM__access_name(&a));
}

// The last subscript picks a character of the string's text: 0 to its length - 1.
void check_char_index(const OM__access_s& a, int i, int length, int dimension) {
  if (i < 0 || i >= length)
    ERROR_raise(ERROR_line, OM__code_subscript_range,
                "%d out of range 0..%d for dimension %d of attribute \"%s:%s\"", i, length - 1,
                dimension, OM__class_name(a.klass), OM__access_name(&a));
}

}  // namespace

char OM_ask_char(const void* object, int attribute_id) {
  OM__access_s a;
  OM__access_begin(&a, &kChar, (void*)object, attribute_id, true);
  if (a.n_dims != 0) raise_shape(a, "Attribute \"%s:%s\" is not a simple character");
  if (a.optional)
    return OM_ask_char(OM__access_present_holder(&a, OM__access_holder(&a, false)), ATT_value);
  return *((const char*)a.object + a.attribute->offset);
}

char OM_set_char(void* object, int attribute_id, char c) {
  OM__access_s a;
  OM__access_begin(&a, &kChar, object, attribute_id, true);
  if (a.n_dims != 0) raise_shape(a, "Attribute \"%s:%s\" is not a simple character");
  check_char_bounds(a, c);
  if (a.optional) return OM_set_char(OM__access_holder(&a, true), ATT_value, c);
  OM__log_if_unlogged(a.object);
  *((char*)a.object + a.attribute->offset) = c;
  return c;
}

char OM_ask_char_elem(const void* object, int attribute_id, int n_subscripts,
                      const int* subscripts) {
  OM__access_s a;
  begin_elem(&a, &kCharElem, object, attribute_id);
  if (a.attribute->type == OM_char_type) {
    OM__access_check_shape(&a, &kCharElem, OM__access_element, n_subscripts, subscripts);
    if (a.optional) {
      OM_object_s* holder = OM__access_present_holder(&a, OM__access_holder(&a, false));
      const int k = (int)OM__access_flat_index(&a, n_subscripts, subscripts);
      return OM_ask_char_elem(holder, ATT_values, 1, &k);
    }
    return *OM__access_walk(&a, n_subscripts, subscripts, nullptr);
  }
  check_string_char_count(a, n_subscripts);
  const int last = n_subscripts - 1;
  const char* text = nullptr;
  if (last == 0) {
    text = OM_ask_string(object, attribute_id);
  } else {
    OM__access_check_shape(&a, &kCharElem, OM__access_element, last, subscripts);
    if (a.optional) {
      OM_object_s* holder = OM__access_present_holder(&a, OM__access_holder(&a, false));
      const int k = (int)OM__access_flat_index(&a, last, subscripts);
      text = OM_ask_string_elem(holder, ATT_values, 1, &k);
    } else {
      text = chars_of(string_at<Plain>(OM__access_walk(&a, last, subscripts, nullptr)));
    }
  }
  const int length = (int)std::strlen(text);
  check_char_index(a, subscripts[last], length, last);
  return text[subscripts[last]];
}

char OM_vask_char_elem(const void* object, int attribute_id, int n_subscripts, ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  OM__access_va_subscripts(&kCharElem, n_subscripts, args, subscripts);
  va_end(args);
  return OM_ask_char_elem(object, attribute_id, n_subscripts, subscripts);
}

char OM_set_char_elem(void* object, int attribute_id, char c, int n_subscripts,
                      const int* subscripts) {
  OM__access_s a;
  begin_elem(&a, &kCharElem, object, attribute_id);
  if (a.attribute->type == OM_char_type) {
    OM__access_check_shape(&a, &kCharElem, OM__access_element, n_subscripts, subscripts);
    check_char_bounds(a, c);
    const int last = n_subscripts - 1;
    if (a.optional) {
      const int64_t k = OM__access_flat_index(&a, n_subscripts, subscripts);
      if (bounded(a.attribute)) {
        // The row that holds the character, within the flattened values present.
        OM_object_s* present = OM__access_holder(&a, false);
        const int64_t have = present != nullptr ? holder_length(present) : 0;
        const int64_t row = k - subscripts[last];
        int64_t row_length = a.dims[last] > 0 ? a.dims[last] : have - row;
        if (row_length > have - row) row_length = have - row;
        if (row_length < 0) row_length = 0;
        const char* values = nullptr;
        if (row_length > 0) {
          int element = 0;
          values = OM__access_vla_elements(OM__access_holder_values(present), &element) + row;
        }
        check_char_at(a, values, (int)row_length, subscripts[last], c);
      }
      OM_object_s* holder = OM__access_holder(&a, true);
      const int64_t length = holder_length(holder);
      const int64_t step = OM__access_growth_step(&a);
      if (k >= length + step)
        ERROR_raise(ERROR_line, OM__code_bad_vla_args,
                    "Attempt to non-incrementally extend optional attribute \"%s\"",
                    OM__access_name(&a));
      if (k >= length) OM__access_grow_holder(&a, holder, length, step, OM__code_bad_vla_args);
      const int index = (int)k;
      return OM_set_char_elem(holder, ATT_values, c, 1, &index);
    }
    OM_object_s* holding = nullptr;
    if (a.dims[last] > 0) {
      char* p = OM__access_walk(&a, n_subscripts, subscripts, &holding);
      check_char_at(a, p - subscripts[last], a.dims[last], subscripts[last], c);
      OM__log_if_unlogged(holding);
      *p = c;
      return c;
    }
    // A variable last dimension takes its element in place, or one more at its end.
    char* field = OM__access_walk(&a, last, subscripts, &holding);
    if (bounded(a.attribute)) {
      OM_variable_object_s* vla = OM__access_vla_at(field);
      int element = 0;
      check_char_at(a, vla != nullptr ? OM__access_vla_elements(vla, &element) : nullptr,
                    vla != nullptr ? vla->number_of_elements : 0, subscripts[last], c);
    }
    OM__access_write_run(&a, holding, field, subscripts[last], 1, &c, OM__replace_as_bytes);
    return c;
  }
  check_string_char_count(a, n_subscripts);
  const int last = n_subscripts - 1;
  OM__access_check_shape(&a, &kCharElem, last == 0 ? OM__access_simple : OM__access_element, last,
                         subscripts);
  check_char_bounds(a, c);
  const char* field = (const char*)a.object + a.attribute->offset;
  if (a.optional) {
    OM_object_s* holder = OM__access_holder(&a, true);
    if (last == 0) {
      OM__access_s h;
      OM__access_begin(&h, nullptr, holder, ATT_value, true);
      field = (const char*)holder + h.attribute->offset;
    } else {
      const int64_t length = holder_length(holder);
      const int64_t k = OM__access_flat_index(&a, last, subscripts);
      if (k >= length + OM__access_growth_step(&a))
        ERROR_raise(ERROR_line, OM__code_bad_vla_args,
                    "Attempt to non-incrementally extend optional attribute \"%s\"",
                    OM__access_name(&a));
      // A character is only ever replaced: there is no string to put it in.
      if (k >= length)
        ERROR_raise(ERROR_line, OM__code_not_character,
                    "Trying to extend a string array in attribute \"%s\" with OM_set_char_elem",
                    OM__access_name(&a));
      int element = 0;
      field = OM__access_vla_elements(OM__access_holder_values(holder), &element) + k * element;
    }
  } else if (last > 0) {
    field = OM__access_walk(&a, last, subscripts, nullptr);
  }
  OM_string_s* s = string_at<Plain>(field);
  check_char_index(a, subscripts[last], s != nullptr ? s->number_of_elements - 1 : 0, last);
  if (bounded(a.attribute) &&
      !OM__valid_constrained_run(a.attribute, s->values, s->number_of_elements - 1,
                                 subscripts[last], 1, &c))
    ERROR_raise(ERROR_line, OM__code_out_of_limits,
                "Attempt to set attribute \"%s:%s\" to out of range value %c",
                OM__class_name(a.klass), OM__access_name(&a), c);
  // Every holder of a shared string would see the edit.
  if (interned(a.attribute) || s->reference_count != OM_unshared_string_count)
    ERROR_raise(ERROR_line, OM__code_shared_edit,
                "Attribute \"%s\" in \"%s\" is shared and can not be editted",
                OM__access_name(&a), OM__class_name(a.klass));
  OM__log_if_unlogged((OM_object_s*)s);
  s->values[subscripts[last]] = c;
  return c;
}

char OM_vset_char_elem(void* object, int attribute_id, char c, int n_subscripts, ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  OM__access_va_subscripts(&kCharElem, n_subscripts, args, subscripts);
  va_end(args);
  return OM_set_char_elem(object, attribute_id, c, n_subscripts, subscripts);
}

void OM_ask_chars(const void* object, int attribute_id, int start, int n, char* buffer) {
  OM__access_s a;
  OM__access_begin(&a, &kCharElem, (void*)object, attribute_id, true);
  check_run_shape(a);
  int length = 0;
  OM_string_s* string = nullptr;
  const char* chars = char_run(a, &length, &string);
  if (start < 0 || n < 0 || (int64_t)start + n > length)
    ERROR_raise(ERROR_line, OM__code_subscript_range,
                "Bad arguments to OM_ask_chars start = %d number = %d length of attribute = %d",
                start, n, length);
  if (n > 0) std::memcpy(buffer, chars + start, (size_t)n);
}

void OM_set_chars(void* object, int attribute_id, int start, int n, const char* characters) {
  OM__access_s a;
  OM__access_begin(&a, &kCharElem, object, attribute_id, true);
  if (a.attribute->type == OM_string_type) {
    if (interned(a.attribute))
      ERROR_raise(ERROR_line, OM__code_shared_edit,
                  "Attribute \"%s\" in \"%s\" is shared and can not be editted",
                  OM__access_name(&a), OM__class_name(a.klass));
    if (a.n_dims != 0) raise_shape(a, "Attribute \"%s:%s\" is not a simple string");
  } else if (a.n_dims != 1) {
    raise_shape(a, "Attribute \"%s:%s\" is not single dimensional");
  } else if (a.optional) {
    const int fixed_length = a.dims[0];
    if (fixed_length > 0 &&
        (start < 0 || (int64_t)start + n < 0 || (int64_t)start + n > fixed_length))
      ERROR_raise(ERROR_line, OM__code_subscript_range,
                  "Attempt to write out of range 0..%d of optional attribute \"%s\"",
                  fixed_length - 1, OM__access_name(&a));
    for (int i = 0; i < n; ++i) check_char_bounds(a, characters[i]);
    if (n > 0 && bounded(a.attribute)) {
      int length = 0;
      const char* current = current_char_array(a, &length);
      check_run_bounds(a, current, length, start, n, characters);
    }
    OM_object_s* holder = OM__access_holder(&a, true);
    if (fixed_length > 0 && holder_length(holder) == 0)
      OM__set_array_length(holder, ATT_values, a.attribute, fixed_length, 0, nullptr);
    // The holder's values are a variable array, without bounds of their own.
    OM_set_chars(holder, ATT_values, start, n, characters);
    return;
  } else if (a.dims[0] <= 0) {
    for (int i = 0; i < n; ++i) check_char_bounds(a, characters[i]);
    if (n > 0 && bounded(a.attribute)) {
      int length = 0;
      const char* current = char_array(a, &length);
      check_run_bounds(a, current, length, start, n, characters);
    }
    // Existing characters are overwritten and the rest appended; a gap is refused there.
    OM__access_write_run(&a, a.object, (char*)a.object + a.attribute->offset, start, n,
                         characters, OM__replace_as_bytes);
    return;
  }
  int length = 0;
  OM_string_s* string = nullptr;
  char* chars = char_run(a, &length, &string);
  if (start < 0 || n < 0 || (int64_t)start + n > length)
    ERROR_raise(ERROR_line, OM__code_subscript_range,
                "Bad arguments to OM_set_chars start = %d number = %d length of attribute = %d",
                start, n, length);
  if (n == 0) return;
  check_run_bounds(a, chars, length, start, n, characters);
  // A string keeps its length: its bytes change in place.
  OM__log_if_unlogged(string != nullptr ? (OM_object_s*)string : a.object);
  std::memcpy(chars + start, characters, (size_t)n);
}

// ---- Replacing elements of variable arrays: characters, strings and texts ----

void OM_replace_char_elems(void* object, int attribute_id, int start, int n_delete, int n_add,
                           const char* values, int n_subscripts, const int* subscripts) {
  OM__replace_elems(object, attribute_id, OM_char_type, start, n_delete, n_add, values,
                    n_subscripts, subscripts);
}

void OM_vreplace_char_elems(void* object, int attribute_id, int start, int n_delete, int n_add,
                            const char* values, int n_subscripts, ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  OM__access_va_subscripts(&kCharElem, n_subscripts, args, subscripts);
  va_end(args);
  OM_replace_char_elems(object, attribute_id, start, n_delete, n_add, values, n_subscripts,
                        subscripts);
}

void OM_replace_string_elems(void* object, int attribute_id, int start, int n_delete, int n_add,
                             const char* const* texts, int n_subscripts, const int* subscripts) {
  OM__replace_elems(object, attribute_id, OM_string_type, start, n_delete, n_add, texts,
                    n_subscripts, subscripts);
}

void OM_vreplace_string_elems(void* object, int attribute_id, int start, int n_delete,
                              int n_add, const char* const* texts, int n_subscripts, ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  OM__access_va_subscripts(&kStringElem, n_subscripts, args, subscripts);
  va_end(args);
  OM_replace_string_elems(object, attribute_id, start, n_delete, n_add, texts, n_subscripts,
                          subscripts);
}

void OM_replace_text_elems(void* object, int attribute_id, int start, int n_delete, int n_add,
                           const TEXT_s* const* texts, int n_subscripts, const int* subscripts) {
  OM__replace_elems(object, attribute_id, OM_utf8_string_type, start, n_delete, n_add, texts,
                    n_subscripts, subscripts);
}

void OM_vreplace_text_elems(void* object, int attribute_id, int start, int n_delete, int n_add,
                            const TEXT_s* const* texts, int n_subscripts, ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  OM__access_va_subscripts(&kTextElem, n_subscripts, args, subscripts);
  va_end(args);
  OM_replace_text_elems(object, attribute_id, start, n_delete, n_add, texts, n_subscripts,
                        subscripts);
}

// ---- Arrays of strings replaced by texts ----

namespace {

// Every new string exists before the array changes; a failure while they are made or the array
// resized lets go of those made, so neither a string nor a count is left behind.
template <class K, class Bytes>
OM_variable_object_s* replace_strings(const OM_attribute_s* attribute, int class_id, bool shared,
                                      OM_variable_object_s* vla, int start, int n_delete,
                                      int n_add, Bytes bytes) {
  typename K::S** made = make_all<K>(n_add, bytes, shared);
  OM_variable_object_s* result = nullptr;
  try {
    result = OM__adjust_vla(attribute, class_id, vla, start, n_delete, n_add);
  } catch (...) {
    let_go<K>(made, n_add);
    throw;
  }
  if (made == nullptr) return result;
  // The added elements were zeroed by the resize: nothing there to let go.
  int element = 0;
  char* p = OM__access_vla_elements(result, &element);
  for (int i = 0; i < n_add; ++i) put<K>(p + (int64_t)(start + (int64_t)i) * element, made[i]);
  SM_free(made);
  return result;
}

}  // namespace

OM_variable_object_s* OM__replace_string_vla_elems(const OM_attribute_s* attribute,
                                                   OM_variable_object_s* vla, int start,
                                                   int n_delete, int n_add,
                                                   const char* const* texts) {
  return replace_strings<Plain>(attribute, OM_string_vla_c, attribute != nullptr && interned(attribute),
                                vla, start, n_delete, n_add, [&](int i) { return texts[i]; });
}

OM_variable_object_s* OM__replace_utf8_string_vla_elems(const OM_attribute_s* attribute,
                                                        OM_variable_object_s* vla, int start,
                                                        int n_delete, int n_add,
                                                        const char* const* texts) {
  return replace_strings<Utf8>(attribute, OM_utf8_string_vla_c, false, vla, start, n_delete, n_add,
                               [&](int i) { return texts[i]; });
}

OM_variable_object_s* OM__replace_text_vla_elems(const OM_attribute_s* attribute,
                                                 OM_variable_object_s* vla, int start,
                                                 int n_delete, int n_add,
                                                 const TEXT_s* const* texts) {
  return replace_strings<Utf8>(attribute, OM_utf8_string_vla_c, false, vla, start, n_delete, n_add,
                               [&](int i) { return bytes_of(texts[i]); });
}
