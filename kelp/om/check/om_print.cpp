// Printing objects: the dump of one object (its header line, a line per attribute value with
// arrays, dereferenced arrays and character strings expanded, and the marks of illegal values)
// and the entry points that choose its destination and options.
//
// The dump exists to report damaged objects, so it trusts no count or terminator it reads:
// every value is read only from the heap memory of the object or array that holds it (its size
// by class and element count, cut where the heap says no block can reach), and every text ends
// at its element count, its first NUL or the end of that memory, whichever comes first.

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kelp/clock/clock.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/check/om_print_private.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/om.h"
#include "kelp/om/refs/om_stub.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"

namespace {

constexpr int kShownBeforeCut = 10;
constexpr size_t kLabelSize = 512;

// The bytes values may be read from: the heap memory of the object or array they lie in.
struct Span {
  const char* begin = nullptr;
  const char* end = nullptr;

  bool holds(const void* p, size_t n) const {
    const char* c = (const char*)p;
    return c >= begin && c <= end && n <= (size_t)(end - c);
  }
  // How many of the n elements from p, stride bytes apart, start inside.
  int fitting(const char* p, int n, int stride) const {
    if (n <= 0 || !holds(p, 1)) return 0;
    if (stride == 0) return n;
    const int64_t room = stride > 0 ? end - p - 1 : p - begin;
    const int64_t step = stride > 0 ? stride : -(int64_t)stride;
    const int64_t fit = room / step + 1;
    return fit < n ? (int)fit : n;
  }
};

// A text to print with "%.*s".
struct Text {
  int length;
  const char* chars;
};

template <class T>
bool read_value(const Span& span, const void* at, T* out) {
  if (!span.holds(at, sizeof(T))) return false;
  std::memcpy(out, at, sizeof(T));
  return true;
}

// The memory an object of the heap can occupy: its size from its class and its element count,
// cut at what the heap can vouch for. A class without a size yet (a meta record before its
// class is laid out) leaves only the heap's bound.
Span span_of(const void* object) {
  const char* begin = (const char*)object;
  uint64_t claimed = UINT64_MAX;
  const OM_class_s* klass = OM__live_class(((const OM_object_s*)object)->isa);
  if (klass != nullptr && OM_valid_pointer(klass) && klass->size > 0) {
    claimed = (uint64_t)klass->size;
    const OM_attribute_s* variable = klass->variable_attribute;
    int32_t count = 0;
    if (variable != nullptr && OM_valid_pointer(variable) && variable->size > 0 &&
        OM__readable_heap_bytes(object, sizeof(OM_variable_object_s)) ==
            sizeof(OM_variable_object_s)) {
      std::memcpy(&count, begin + offsetof(OM_variable_object_s, number_of_elements),
                  sizeof count);
      if (count > 0) claimed += (uint64_t)count * (uint64_t)variable->size;
    }
  }
  const size_t n = OM__readable_heap_bytes(object, claimed > SIZE_MAX ? SIZE_MAX : (size_t)claimed);
  return {begin, begin + n};
}

// The characters of a string object from chars_offset: at most its element count, up to its
// first NUL, within its memory.
Text text_of(const void* object, size_t chars_offset) {
  const Span span = span_of(object);
  int32_t count = 0;
  const char* chars = span.begin + chars_offset;
  if (!read_value(span, span.begin + offsetof(OM_variable_object_s, number_of_elements), &count) ||
      count <= 0 || !span.holds(chars, 0))
    return {0, ""};
  const size_t room = (size_t)(span.end - chars);
  const size_t n = (size_t)count < room ? (size_t)count : room;
  return {(int)strnlen(chars, n), chars};
}

// The name of a class or attribute record.
Text name_of(const OM_string_s* name) {
  if (name == nullptr || !OM_valid_pointer(name)) return {1, "?"};
  return text_of(name, offsetof(OM_string_s, values));
}

bool is_a(const void* object, int class_id) {
  const int isa = ((const OM_object_s*)object)->isa;
  return class_id > 0 && OM_valid_class_id(isa) && OM_is_subclass(isa, class_id);
}

Text class_name_of(const void* object) {
  const OM_class_s* klass = OM__live_class(((const OM_object_s*)object)->isa);
  return klass != nullptr && OM_valid_pointer(klass) ? name_of(klass->name) : Text{1, "?"};
}

// The subscript array of one dump, shared by its attributes.
class Subscripts {
 public:
  Subscripts() = default;
  Subscripts(const Subscripts&) = delete;
  Subscripts& operator=(const Subscripts&) = delete;
  ~Subscripts() {
    if (values_ != nullptr) SM_free(values_);
  }
  // Room for n subscripts; null when the storage manager has none.
  int* reserve(int n) {
    if (n > capacity_) {
      auto* grown = (int*)SM_realloc(values_, (size_t)n * sizeof(int));
      if (grown == nullptr) return nullptr;
      values_ = grown;
      capacity_ = n;
    }
    return values_;
  }

 private:
  int* values_ = nullptr;
  int capacity_ = 0;
};

struct Printer {
  void* destination;
  OM_print_fn_t print;
};

// The attribute's name, then [%d] for each of the first n subscripts, then the tail.
void make_label(char* out, const OM_attribute_s* attribute, const int* subscripts, int n,
                const char* tail) {
  const Text name = name_of(attribute->name);
  int used = std::snprintf(out, kLabelSize, "%.*s", name.length, name.chars);
  for (int i = 0; i < n && used >= 0 && (size_t)used < kLabelSize; ++i)
    used += std::snprintf(out + used, kLabelSize - (size_t)used, "[%d]", subscripts[i]);
  if (used >= 0 && (size_t)used < kLabelSize)
    std::snprintf(out + used, kLabelSize - (size_t)used, "%s", tail);
}

// ---- Leaf values ----

// The tag field of OM_tagged_object's own tag attribute still holds the object's identifier
// within its file while the object owns no tag.
bool holds_sub_file_id(const void* object, const OM_attribute_s* attribute) {
  if ((((const OM_object_s*)object)->om_flags & OM_owns_tag_flag) != 0) return false;
  const OM_class_s* defining = attribute->defining_class;
  return ATT_tag > 0 && attribute->id == ATT_tag && defining != nullptr &&
         OM_valid_pointer(defining) && OM_tagged_object_c > 0 && defining->id == OM_tagged_object_c;
}

void print_string_leaf(const Printer& p, int options, const char* label, const void* string,
                       bool utf8) {
  if (string == nullptr) {
    if ((options & (OM_PRINT_NON_NULL | OM_PRINT_ONLY_BAD)) == 0)
      p.print(p.destination, "%-32s NULL\n", label);
    return;
  }
  if (!OM_valid_pointer(string)) {
    p.print(p.destination,
            utf8 ? "%-32s ILLEGAL UTF8 STRING POINTER &%p\n" : "%-32s ILLEGAL STRING POINTER &%p\n",
            label, string);
    return;
  }
  if ((options & OM_PRINT_ONLY_BAD) != 0) return;
  const Text text =
      text_of(string, utf8 ? offsetof(OM_utf8_string_s, values) : offsetof(OM_string_s, values));
  const char* kind = utf8 ? "UTF8 " : "";
  if ((options & OM_PRINT_ADDRESSES) != 0)
    p.print(p.destination, "%-32s &%p %s\"%.*s\"\n", label, string, kind, text.length, text.chars);
  else
    p.print(p.destination, "%-32s %s\"%.*s\"\n", label, kind, text.length, text.chars);
}

void print_pointer_leaf(const Printer& p, int options, const char* label, const void* target) {
  const bool valid = target != nullptr && OM_valid_pointer(target);
  if ((options & OM_PRINT_ONLY_BAD) != 0 ? target == nullptr || valid
                                         : (options & OM_PRINT_NON_NULL) != 0 && target == nullptr)
    return;
  const OM_world_s* world = OM_ask_world();
  if (target == nullptr) {
    p.print(p.destination, "%-32s NULL\n", label);
  } else if (world != nullptr && target == (const void*)world->tombstone) {
    p.print(p.destination, "%-32s TOMBSTONE\n", label);
  } else if (!valid) {
    p.print(p.destination, "%-32s ILLEGAL POINTER &%p\n", label, target);
  } else if (is_a(target, OM_string_c)) {
    const Text text = text_of(target, offsetof(OM_string_s, values));
    p.print(p.destination, "%-32s &%p \"%.*s\"\n", label, target, text.length, text.chars);
  } else if (is_a(target, OM_attribute_c)) {
    const auto* attribute = (const OM_attribute_s*)target;
    const OM_class_s* defining = attribute->defining_class;
    const Text klass = defining != nullptr && OM_valid_pointer(defining) ? name_of(defining->name)
                                                                         : Text{1, "?"};
    const Text name = name_of(attribute->name);
    p.print(p.destination, "%-32s &%p (%.*s:%.*s)\n", label, target, klass.length, klass.chars,
            name.length, name.chars);
  } else {
    const Text klass = class_name_of(target);
    p.print(p.destination, "%-32s &%p (%.*s)\n", label, target, klass.length, klass.chars);
  }
}

void print_tag_leaf(const Printer& p, int options, const char* label, uint32_t tag,
                    bool sub_file_id) {
  const bool illegal = !sub_file_id && !TAG_allocated_tag(tag);
  if ((options & OM_PRINT_ONLY_BAD) != 0 ? !illegal
                                         : (options & OM_PRINT_NON_NULL) != 0 && tag == 0)
    return;
  const OM_world_s* world = OM_ask_world();
  if (illegal)
    p.print(p.destination, "%-32s ILLEGAL TAG %d (0x%x)\n", label, (int)tag, tag);
  else if (!sub_file_id && tag != 0 && world != nullptr && tag == world->tombstone_tag)
    p.print(p.destination, "%-32s %s TOMBSTONE_TAG\n", label, "TAG");
  else
    p.print(p.destination, "%-32s %s %d (0x%x)\n", label, sub_file_id ? "SUB FILE ID" : "TAG",
            (int)tag, tag);
}

void print_double_leaf(const Printer& p, int options, const char* label, double value) {
  const MACH_real_classification_t kind = MACH_classify_double(&value);
  if ((options & OM_PRINT_ONLY_BAD) != 0) {
    if (kind == MACH_real_normal) return;
  } else if ((options & OM_PRINT_NON_NULL) != 0 && kind == MACH_real_normal && value == 0.0) {
    return;
  }
  switch (kind) {
    case MACH_real_negative_infinity: p.print(p.destination, "%-32s -Infinity\n", label); return;
    case MACH_real_normal: p.print(p.destination, "%-32s %-.17g\n", label, value); return;
    case MACH_real_positive_infinity: p.print(p.destination, "%-32s +Infinity\n", label); return;
    case MACH_real_nan: p.print(p.destination, "%-32s NaN\n", label); return;
    case MACH_real_denormal:
      p.print(p.destination, "%-32s %-.17g (denormalised) \n", label, value);
      return;
    default: p.print(p.destination, "%-32s ??? %-.17g\n", label, value); return;
  }
}

void print_date_leaf(const Printer& p, int options, const char* label, const date_s& date) {
  const bool valid = date.year == 0 || CLOCK_valid_date(&date);
  if ((options & OM_PRINT_ONLY_BAD) != 0 ? valid
                                         : (options & OM_PRINT_NON_NULL) != 0 && date.year == 0)
    return;
  char text[CLOCK_DATE_STRING_SIZE];
  if (date.year == 0)
    p.print(p.destination, "%-32s NULL DATE\n", label);
  else if (valid && CLOCK_get_date_string(&date, true, text) == 0)
    p.print(p.destination, "%-32s %s\n", label, text);
  else
    p.print(p.destination, "%-32s INVALID DATE\n", label);
}

// A short, int or byte; never illegal.
template <class T>
void print_integer(const Printer& p, int options, const char* label, const Span& span,
                   const char* at) {
  T v = 0;
  if (read_value(span, at, &v) && (options & OM_PRINT_ONLY_BAD) == 0 &&
      !((options & OM_PRINT_NON_NULL) != 0 && v == 0))
    p.print(p.destination, "%-32s %d\n", label, (int)v);
}

// One value of the attribute's type at `at`; nothing when it does not lie within the span.
void print_leaf(const Printer& p, int options, const void* object, const char* at,
                const Span& span, const OM_attribute_s* attribute, const char* label) {
  const bool non_null = (options & OM_PRINT_NON_NULL) != 0;
  const bool only_bad = (options & OM_PRINT_ONLY_BAD) != 0;
  switch (attribute->type) {
    case OM_logical_type: {
      unsigned char byte = 0;
      if (!read_value(span, at, &byte)) return;
      if (byte > 1)
        p.print(p.destination, "%-32s BAD LOGICAL (%d)\n", label, (int)byte);
      else if (!only_bad && !(non_null && byte == 0))
        p.print(p.destination, byte == 1 ? "%-32s TRUE\n" : "%-32s FALSE\n", label);
      return;
    }
    case OM_char_type: {
      unsigned char c = 0;
      if (!read_value(span, at, &c) || only_bad || (non_null && c == 0)) return;
      if (std::isprint(c))
        p.print(p.destination, "%-32s '%c'\n", label, (int)c);
      else
        p.print(p.destination, "%-32s '\\%03o'\n", label, (unsigned)c);
      return;
    }
    case OM_short_type: print_integer<int16_t>(p, options, label, span, at); return;
    case OM_int_type: print_integer<int32_t>(p, options, label, span, at); return;
    case OM_byte_type: print_integer<uint8_t>(p, options, label, span, at); return;
    case OM_float_type: {
      float v = 0;
      if (read_value(span, at, &v) && !only_bad && !(non_null && v == 0.0f))
        p.print(p.destination, "%-32s %-.9g\n", label, (double)v);
      return;
    }
    case OM_double_type: {
      double v = 0;
      if (read_value(span, at, &v)) print_double_leaf(p, options, label, v);
      return;
    }
    case OM_date_type: {
      date_s v{};
      if (read_value(span, at, &v)) print_date_leaf(p, options, label, v);
      return;
    }
    case OM_tag_type: {
      uint32_t v = 0;
      if (read_value(span, at, &v))
        print_tag_leaf(p, options, label, v, holds_sub_file_id(object, attribute));
      return;
    }
    case OM_ki_tag_type: {
      int32_t v = 0;
      if (read_value(span, at, &v) && !(non_null && v == 0))
        p.print(p.destination, "%-32s %d\n", label, (int)v);
      return;
    }
    case OM_pointer_type:
    case OM_relation_type: {
      const void* v = nullptr;
      if (read_value(span, at, &v)) print_pointer_leaf(p, options, label, v);
      return;
    }
    case OM_string_type:
    case OM_utf8_string_type: {
      const void* v = nullptr;
      if (read_value(span, at, &v))
        print_string_leaf(p, options, label, v, attribute->type == OM_utf8_string_type);
      return;
    }
    case OM_function_type: {
      OM_function_s v{};
      if (!read_value(span, at, &v)) return;
      // Names are the registry's own texts; any other address is printed, never read.
      if (v.name != nullptr && !OM__is_registered_function_name(v.name)) {
        p.print(p.destination, "%-32s ILLEGAL FUNCTION NAME POINTER &%p &%p\n", label,
                (const void*)v.name, (void*)v.function);
        return;
      }
      if (only_bad || (non_null && v.name == nullptr && v.function == nullptr)) return;
      p.print(p.destination, "%-32s FUNCTION \"%s\" &%p\n", label, v.name != nullptr ? v.name : "",
              (void*)v.function);
      return;
    }
    case OM_u_pointer_type: {
      const void* v = nullptr;
      if (!read_value(span, at, &v) || only_bad || (non_null && v == nullptr)) return;
      if (v == nullptr)
        p.print(p.destination, "%-32s (untyped) NULL\n", label);
      else
        p.print(p.destination, "%-32s (untyped) &%p\n", label, v);
      return;
    }
    case OM_descriptor_type: {
      const void* v = nullptr;
      if (read_value(span, at, &v) && !only_bad) p.print(p.destination, "%-32s (desc) &%p\n", label, v);
      return;
    }
    default:
      p.print(p.destination, "%-32s BAD ATTRIBUTE TYPE %d\n", label, attribute->type);
      return;
  }
}

// ---- Arrays ----

// The number of dimensions an attribute's records describe, and its dims and strides; 0 for a
// scalar, -1 when the records cannot be read.
int dimensions_of(const OM_attribute_s* attribute, const int32_t** dims, const int32_t** strides) {
  const OM_int_vla_s* d = attribute->dims;
  const OM_int_vla_s* s = attribute->strides;
  if (d == nullptr) return 0;
  if (s == nullptr || !OM_valid_pointer(d) || !OM_valid_pointer(s)) return -1;
  const Span ds = span_of(d), ss = span_of(s);
  const int n = ds.fitting((const char*)d->values, d->number_of_elements, (int)sizeof(int32_t));
  const int m = ss.fitting((const char*)s->values, s->number_of_elements, (int)sizeof(int32_t));
  const int usable = n < m ? n : m;
  // A dimension is read whole or not at all.
  int whole = 0;
  while (whole < usable && ds.holds(&d->values[whole], sizeof(int32_t)) &&
         ss.holds(&s->values[whole], sizeof(int32_t)))
    ++whole;
  *dims = d->values;
  *strides = s->values;
  return whole;
}

struct Walk {
  const Printer& printer;
  const void* object;
  const OM_attribute_s* attribute;
  int n_dims;
  const int32_t* dims;
  const int32_t* strides;
  int* subscripts;
};

void walk_level(const Walk& w, int options, const char* at, const Span& span, int level);

// The cut of OM_PRINT_TRUNCATE at element k of a level: false when the level ends here.
bool past_cut(const Printer& p, int* options, int k) {
  if ((*options & OM_PRINT_TRUNCATE) == 0 || k < kShownBeforeCut) return true;
  p.print(p.destination, "...\n");
  if ((*options & OM_PRINT_CHECK_REST) == 0) return false;
  *options = (*options | OM_PRINT_ONLY_BAD) & ~(OM_PRINT_TRUNCATE | OM_PRINT_CHECK_REST);
  return true;
}

// The n characters from `at` as one string line when every one is printable or NUL.
bool print_as_string(const Walk& w, int options, const char* at, int n, int level) {
  int first_nul = -1;
  for (int k = 0; k < n; ++k) {
    const unsigned char c = (unsigned char)at[k];
    if (c == 0) {
      if (first_nul < 0) first_nul = k;
    } else if (!std::isprint(c)) {
      return false;
    }
  }
  const int m = first_nul < 0 ? n : first_nul;
  if ((options & OM_PRINT_NON_NULL) != 0 && m == 0) return true;
  char tail[32];
  std::snprintf(tail, sizeof tail, "[%d..%d]", 0, m - 1);
  char label[kLabelSize];
  make_label(label, w.attribute, w.subscripts, level, tail);
  w.printer.print(w.printer.destination, "%-32s \"%.*s\"\n", label, m, at);
  return true;
}

// A dereferenced level: the array the field points to, or the lines that replace it. False
// when the level ends with those lines.
bool enter_array(const Walk& w, int options, const char* at, const Span& span, int level,
                 const char** start, int* n, Span* array_span) {
  const Printer& p = w.printer;
  const void* array = nullptr;
  if (!read_value(span, at, &array)) return false;
  char label[kLabelSize];
  make_label(label, w.attribute, w.subscripts, level, "");
  if (array != nullptr && !OM_valid_pointer(array)) {
    p.print(p.destination, "%-32s DEREF ILLEGAL POINTER &%p\n", label, array);
    return false;
  }
  if ((options & OM_PRINT_ADDRESSES) != 0) {
    p.print(p.destination, "%-32s DEREF &%p\n", label, array);
    return false;
  }
  const auto* vla = (const OM_variable_object_s*)array;
  *array_span = array != nullptr ? span_of(array) : Span{};
  int32_t length = 0;
  if (array != nullptr &&
      !read_value(*array_span, (const char*)array + offsetof(OM_variable_object_s, number_of_elements),
                  &length))
    length = 0;
  p.print(p.destination, "%-32s VLA &%p (length %d)\n", label, array, (int)length);
  if (array != nullptr && OM_link_set_vla_c > 0 && is_a(array, OM_link_set_vla_c)) {
    int32_t size = 0, deleted = 0;
    const char* base = (const char*)array;
    if (read_value(*array_span, base + offsetof(OM_link_set_vla_s, size), &size) &&
        read_value(*array_span, base + offsetof(OM_link_set_vla_s, n_deleted_entries), &deleted)) {
      p.print(p.destination, "%-32s size %d\n", label, (int)size);
      p.print(p.destination, "%-32s n_deleted_entries %d\n", label, (int)deleted);
    }
  }
  if (length <= 0) return false;
  if (MACH__checking_level >= 1 && !OM_valid_class_id(vla->isa))
    ERROR_raise(ERROR_line, OM__code_bad_class_id, "Bad class id %d", (int)vla->isa);
  const OM_class_s* klass = OM__live_class(vla->isa);
  const OM_attribute_s* variable = klass != nullptr && OM_valid_pointer(klass) ? klass->variable_attribute
                                                                              : nullptr;
  if (variable == nullptr || !OM_valid_pointer(variable)) return false;
  *start = (const char*)array + variable->offset;
  const int stride = w.strides[level], size = w.attribute->size;
  *n = length;
  if (stride != size && size > 0 && stride / size > 0) *n = length / (stride / size);
  return true;
}

void walk_level(const Walk& w, int options, const char* at, const Span& span, int level) {
  const int d = w.dims[level];
  const int stride = w.strides[level];
  const char* start = at;
  int n = d;
  Span level_span = span;
  if (d < 0 && !enter_array(w, options, at, span, level, &start, &n, &level_span)) return;
  n = level_span.fitting(start, n, stride);
  const bool last = level == w.n_dims - 1;
  if (last && w.attribute->type == OM_char_type && stride == 1 &&
      print_as_string(w, options, start, n, level))
    return;
  for (int k = 0; k < n; ++k) {
    w.subscripts[level] = k;
    if (!past_cut(w.printer, &options, k)) return;
    const char* element = start + (int64_t)k * stride;
    if (!last) {
      walk_level(w, options, element, level_span, level + 1);
    } else {
      char label[kLabelSize];
      make_label(label, w.attribute, w.subscripts, w.n_dims, "");
      print_leaf(w.printer, options, w.object, element, level_span, w.attribute, label);
    }
  }
}

void print_value(const Printer& p, int options, const void* object, const char* value,
                 const Span& span, const OM_attribute_s* attribute, Subscripts& subscripts) {
  const int32_t* dims = nullptr;
  const int32_t* strides = nullptr;
  const int n_dims = dimensions_of(attribute, &dims, &strides);
  if (n_dims < 0) return;
  if (n_dims == 0) {
    char label[kLabelSize];
    make_label(label, attribute, nullptr, 0, "");
    print_leaf(p, options, object, value, span, attribute, label);
    return;
  }
  int* subs = subscripts.reserve(n_dims);
  if (subs == nullptr) return;
  walk_level(Walk{p, object, attribute, n_dims, dims, strides, subs}, options, value, span, 0);
}

// The variable attribute's elements, each a leaf with one subscript.
void print_variable_part(const Printer& p, int options, const void* object, const Span& span,
                         const OM_attribute_s* attribute, Subscripts& subscripts) {
  int32_t count = 0;
  if (!read_value(span, (const char*)object + offsetof(OM_variable_object_s, number_of_elements),
                  &count))
    return;
  const char* start = (const char*)object + attribute->offset;
  const int n = span.fitting(start, count, attribute->size);
  int* subs = subscripts.reserve(1);
  if (subs == nullptr) return;
  for (int k = 0; k < n; ++k) {
    subs[0] = k;
    if (!past_cut(p, &options, k)) return;
    char label[kLabelSize];
    make_label(label, attribute, subs, 1, "");
    print_leaf(p, options, object, start + (int64_t)k * attribute->size, span, attribute, label);
  }
}

// ---- The header ----

// The tag an object that owns one keeps: in the field of tagged objects and stubs, else in its
// class's tag attribute; false when it has none.
bool owned_tag(const void* object, const Span& span, uint32_t* tag) {
  const char* base = (const char*)object;
  if (is_a(object, OM_tagged_object_c) || OM_is_stub(object))
    return read_value(span, base + offsetof(OM_tagged_object_s, tag), tag);
  if (ATT_tag <= 0) return false;
  const OM_class_s* klass = OM__live_class(((const OM_object_s*)object)->isa);
  const OM_attribute_s* attribute = klass != nullptr ? OM__indexed_attribute(klass, ATT_tag) : nullptr;
  return attribute != nullptr && OM_valid_pointer(attribute) && attribute->type == OM_tag_type &&
         read_value(span, base + attribute->offset, tag);
}

void print_header(const Printer& p, const void* object, const Span& span, const OM_class_s* klass) {
  const Text name = name_of(klass->name);
  if ((((const OM_object_s*)object)->om_flags & OM_owns_tag_flag) == 0) {
    p.print(p.destination, "Object &%p is an instance of %.*s\n", object, name.length, name.chars);
    return;
  }
  uint32_t tag = 0;
  owned_tag(object, span, &tag);
  // An owned tag of 0 is bad as well: the null tag belongs to no file, so there is no file to
  // name, and asking the tag module about it would only report it as unallocated.
  const TAG_file_s* file = tag != 0 && TAG_allocated_tag(tag) ? TAG_ask_file_id_of_tag(tag) : nullptr;
  if (file == nullptr) {
    p.print(p.destination, "Object &%p is an instance of %.*s and has a bad tag %u\n", object,
            name.length, name.chars, tag);
    return;
  }
  const char* filename = TAG_ask_filename_of_file_id(file);
  p.print(p.destination, "Object &%p is an instance of %.*s in file \"%s\"\n", object, name.length,
          name.chars, filename != nullptr ? filename : "");
}

// ---- Destinations ----

FILE* error_stream() {
  FILE* log = ERROR_ask_system_log_stream();
  return log != nullptr ? log : stderr;
}

void print_to_log(const void* object, int options) {
  FILE* log = error_stream();
  try {
    OM__print_object_with_options(log, OM__print_to_stream, object, options);
  } catch (...) {
    std::fflush(log);
    throw;
  }
  std::fflush(log);
}

}  // namespace

int OM__print_to_stream(void* destination, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vfprintf((FILE*)destination, format, args);
  va_end(args);
  return n;
}

void OM__print_attribute_value(void* destination, OM_print_fn_t print, int options,
                               const void* object, const void* value,
                               const OM_attribute_s* attribute, int level, int n_dims,
                               int* subscripts) {
  const Printer p{destination, print};
  Span span = object != nullptr && OM_valid_pointer(object) ? span_of(object) : Span{};
  if (!span.holds(value, 1)) span = Span{(const char*)value, (const char*)UINTPTR_MAX};
  if (level >= n_dims) {
    char label[kLabelSize];
    make_label(label, attribute, subscripts, n_dims, "");
    print_leaf(p, options, object, (const char*)value, span, attribute, label);
    return;
  }
  const int32_t* dims = nullptr;
  const int32_t* strides = nullptr;
  const int described = dimensions_of(attribute, &dims, &strides);
  if (level < 0 || n_dims > described) return;
  walk_level(Walk{p, object, attribute, n_dims, dims, strides, subscripts}, options,
             (const char*)value, span, level);
}

void OM__print_object_with_options(void* destination, OM_print_fn_t print, const void* object,
                                   int options) {
  const Printer p{destination, print};
  if (object == nullptr) {
    print(destination, "OM_print_object passed NULL object\n");
    return;
  }
  // The valid-pointer test also rejects an object for its class id. An object whose place in
  // the heap is sound but whose class id is out of range or names a deleted class goes on to
  // the lines that say so: a report of damage needs them more than "bad pointer".
  const bool valid = OM_valid_pointer(object);
  if (!valid && !OM__lies_at_object_place(object)) {
    print(destination, "OM_print_object passed bad pointer to object &%p\n", object);
    return;
  }
  const int isa = ((const OM_object_s*)object)->isa;
  const OM_world_s* world = OM_ask_world();
  if (isa < 0 || world == nullptr || isa >= world->number_of_classes) {
    print(destination, "Object &%p has bad isa field %d\n", object, isa);
    return;
  }
  if (MACH__checking_level >= 1 && !OM_valid_class_id(isa))
    ERROR_raise(ERROR_line, OM__code_bad_class_id, "Bad class id %d", isa);
  const OM_class_s* klass = OM__live_class(isa);
  if (klass == nullptr) {
    print(destination, "Object &%p appears to be an instance of deleted class id %d\n", object, isa);
    return;
  }
  if (!OM_valid_pointer(klass)) {
    print(destination, "Object &%p appears to be an instance of corrupted class &%p\n", object,
          (const void*)klass);
    return;
  }
  // A live class the object may still not be an instance of (one that cannot have instances,
  // or a cell of another class than the stubs').
  if (!valid) {
    print(destination, "OM_print_object passed bad pointer to object &%p\n", object);
    return;
  }
  const Span span = span_of(object);
  print_header(p, object, span, klass);

  const OM_pointer_vla_s* flat = klass->flat_attributes;
  const OM_attribute_s* variable = klass->variable_attribute;
  Subscripts subscripts;
  if (flat != nullptr && OM_valid_pointer(flat)) {
    const Span flat_span = span_of(flat);
    const int n = flat_span.fitting((const char*)flat->values, flat->number_of_elements,
                                    (int)sizeof(void*));
    for (int i = 0; i < n; ++i) {
      const OM_attribute_s* attribute = nullptr;
      if (!read_value(flat_span, &flat->values[i], &attribute)) break;
      if (attribute == nullptr || !OM_valid_pointer(attribute) || attribute->size <= 0) continue;
      if (attribute == variable)
        print_variable_part(p, options, object, span, attribute, subscripts);
      else
        print_value(p, options, object, (const char*)object + attribute->offset, span, attribute,
                    subscripts);
    }
  }
  print(destination, "\n");
}

void OM_print_object(const void* object) {
  OM__print_object_with_options(stdout, OM__print_to_stream, object, OM_PRINT_NON_NULL);
}

void OM_print_object_in_full(const void* object) {
  OM__print_object_with_options(stdout, OM__print_to_stream, object, 0);
}

void OM_print_tagged_object(unsigned int tag) {
  if (tag == 0 || !TAG_allocated_tag(tag)) {
    std::printf("OM_print_tagged_object passed bad tag %u\n", tag);
    return;
  }
  OM_print_object(TAG_ask_pointer_of_tag(tag));
}

void OM_custom_print_object(void* destination, OM_print_fn_t print, const void* object) {
  OM__print_object_with_options(destination, print, object, OM_PRINT_NON_NULL);
}

void OM_custom_print_object_in_full(void* destination, OM_print_fn_t print, const void* object) {
  OM__print_object_with_options(destination, print, object, 0);
}

void OM_error_print_object(const void* object) { print_to_log(object, OM_PRINT_NON_NULL); }

void OM_error_print_object_truncated(const void* object) {
  print_to_log(object, OM_PRINT_NON_NULL | OM_PRINT_TRUNCATE | OM_PRINT_CHECK_REST);
}

void OM_error_print_object_in_full(const void* object) { print_to_log(object, 0); }

const char* OM_ask_type_string(int type) {
  static const char* const names[] = {
      "logical", "char",   "short",    "int",       "pointer",     "float",  "double",
      "byte",    "date",   "tag",      "dummy",     "dummy",       "class",  "string",
      "function", "u_pointer", "utf8_string", "ki_tag", "relation", "descriptor"};
  if (type < 0 || type >= (int)(sizeof names / sizeof names[0])) return "<bad type>";
  return names[type];
}
