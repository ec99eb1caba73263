// The object-record decoder: record plans and the value encodings of every attribute kind,
// plain and compact, formats 2 to 7.

#include <climits>
#include <cstdint>
#include <cstring>

#include "kelp/clock/clock.h"
#include "kelp/conv/conv_classes.h"
#include "kelp/conv/conv_convert.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_pointer_private.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_layout_private.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/file/om_codeset.h"
#include "kelp/om/file/om_file_classes.h"
#include "kelp/om/file/om_file_record_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/refs/om_link_set_private.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/om/sets/om_set_private.h"
#include "kelp/sm/sm.h"
#include "kelp/text/text_private.h"

namespace {

constexpr int kStoredNot = OM_optional_property | OM_classvar_property | OM_transient_property;
constexpr int kSharedStringProperty = 0x20000000;
constexpr long kZeroBlock = 1024;
constexpr int kShortText = 255;

// The kind of each type in compact mode; -1: read through the filing table.
constexpr int kCompactKind[20] = {0,  1,  OM__kind_compact_short, OM__kind_compact_int, 4,
                                  5,  OM__kind_compact_real, 7, 8, 9,
                                  -1, -1, -1, -1, 14, -1, -1, 17, -1, -1};

bool block_copyable_type(int type) {
  return type == OM_logical_type || type == OM_char_type || type == OM_short_type ||
         type == OM_int_type || type == OM_float_type || type == OM_double_type ||
         type == OM_byte_type;
}

const char* name_of(const OM_attribute_s* attribute) { return OM__attribute_label(attribute); }

const char* class_name_of(int class_id) {
  const OM_class_s* klass = class_id > 0 ? OM_ask_class_of_class_id(class_id) : nullptr;
  return klass != nullptr && klass->name != nullptr ? OM_ask_string_chars(klass->name) : "?";
}

bool compact(const OM_read_data_s* data) { return (data->flags & 0x4) != 0; }

// The kind by the properties, id and type of the attribute that decides the encoding.
int kind_for(const OM_read_data_s* data, const OM_attribute_s* a, bool subobject_elements) {
  if ((a->properties & OM_deref_property) != 0) return OM__kind_by_reference;
  if (a->type == OM_pointer_type &&
      ((a->properties & OM_subobject_property) != 0 || subobject_elements))
    return OM__kind_subobject;
  if (a->id == ATT_attr_p) return OM__kind_opt_handle;
  if (a->type < 0 || a->type >= 20) return OM__kind_filing;
  const int kind = compact(data) ? kCompactKind[a->type] : a->type;
  if (kind >= 10 && kind <= 19 && kind != 14) return OM__kind_filing;
  return kind;
}

// ---- Reading one value ----

struct Reader {
  OM_read_data_s* data;
  const OM__record_sink_s* sink;
  OM_object_s* top;
  long n_frames = 0;  // in data->frames
  bool in_utf8_vla = false;
  // The object whose holder chain a value that became optional has started.
  OM_object_s* has_holders = nullptr;
};

// ---- The frame stack ----
//
// Every record being filled (the object, and the sub-objects, arrays and holders nested in it)
// has a frame on a stack in the heap, and the values are read by one loop over the top frame: a
// nested record pushes its frame and is read to its end before its owner's next value. So a
// file's nesting costs heap, never the C++ stack, and as a frame stands for a record the file
// holds, the file's size bounds the depth.

enum Mode { kRead, kConvert, kDrop };

// The elements of one plan entry or array attribute, read one after the other.
struct Run {
  Mode mode;
  int kind;
  OM_object_s* object;  // owner of what the values make (arrays, sub-objects)
  OM_object_s* holder;  // whose field an element is (binding, messages)
  char* field;          // of the first element; NULL when the values are dropped
  int count;
  int element_size;
  const OM_attribute_s* a;        // kConvert: the saved attribute
  const OM_attribute_s* holding;  // kConvert: the current attribute
  CONV_conversion_fn_t convert;
  OM_opt_att_value_s* chain;  // a sub-object read joins the end of this holder chain
  bool whole;                 // all elements in one read
  int next;                   // the element to read next
};

enum FrameKind { kRecordFrame, kArrayFrame, kConvertedArrayFrame };

struct Frame {
  FrameKind kind;
  bool dropped;         // read and dropped: nothing is made, nothing named when it fails
  OM_object_s* object;  // the object, holder or array filled
  OM_object_s* owner;   // arrays: the object that owns the array
  char* cursor;         // the value being read, which a failure names
  int entry;            // the next plan entry or flat attribute
  const OM__record_plan_s* plan;  // records
  const OM_attribute_s* named;    // records: what the holder's attr_p named
  const OM_class_s* klass;        // arrays: the array class
  const OM_attribute_s* holding;  // arrays: the attribute that holds the array
  int n, fixed, element;          // arrays: count, header and element sizes
  bool subobjects;                // arrays: pointer elements are sub-objects
  bool utf8;                      // arrays: the elements of a UTF-8 string array
  Run run;
};

}  // namespace

// Blocks of 256 frames, added as the nesting deepens: a frame never moves, and a deep file costs
// no copying of the frames below.
struct OM__frame_stack_s {
  Frame** blocks;
  long n_blocks;
  long room;  // of blocks
};

namespace {

constexpr long kFrameStep = 256;

Frame& frame_at(const Reader& r, long i) {
  return r.data->frames->blocks[i / kFrameStep][i % kFrameStep];
}

// A new zeroed frame on top.
Frame& push_frame(Reader& r) {
  OM_read_data_s* data = r.data;
  if (data->frames == nullptr) {
    data->frames = (OM__frame_stack_s*)SM_calloc(1, sizeof(OM__frame_stack_s));
    if (data->frames == nullptr)
      ERROR_raise(ERROR_line, OM__code_out_of_space, "No memory for the frames of a record");
  }
  OM__frame_stack_s& stack = *data->frames;
  if (r.n_frames == stack.n_blocks * kFrameStep) {
    if (stack.n_blocks == stack.room) {
      const long room = stack.room < 16 ? 16 : 2 * stack.room;
      auto* blocks = (Frame**)SM_alloc((size_t)room * sizeof(Frame*));
      if (blocks == nullptr)
        ERROR_raise(ERROR_line, OM__code_out_of_space, "No memory for %ld frames of nested records",
                    room * kFrameStep);
      if (stack.n_blocks > 0) std::memcpy(blocks, stack.blocks, (size_t)stack.n_blocks * sizeof(Frame*));
      if (stack.blocks != nullptr) SM_free(stack.blocks);
      stack.blocks = blocks;
      stack.room = room;
    }
    auto* block = (Frame*)SM_alloc((size_t)kFrameStep * sizeof(Frame));
    if (block == nullptr)
      ERROR_raise(ERROR_line, OM__code_out_of_space, "No memory for %ld frames of nested records",
                  (stack.n_blocks + 1) * kFrameStep);
    stack.blocks[stack.n_blocks++] = block;
  }
  Frame& f = frame_at(r, r.n_frames++);
  f = Frame{};
  return f;
}

void run_frames(Reader& r, long base);
void read_record(Reader& r, const OM__record_plan_s* plan, OM_object_s* object);

// A length or count: compact int in compact mode, else int32; refused when negative or longer
// than the data (every element takes at least one byte).
long read_count(Reader& r, const char* field, const OM_attribute_s* a) {
  const int n = compact(r.data) ? OM__read_compact_int(r.data) : OM__file_read_int32(r.data);
  if (n < 0)
    ERROR_raise(ERROR_line, OM__code_corrupt,
                "Corrupt data found when loading an OM file: %s %d of attribute %s", field, n,
                name_of(a));
  OM__file_check_available(r.data, n, field);
  return n;
}

void bad_reference(Reader& r, int code, const char* message) {
  if (!r.data->ignore_bad_pointers) ERROR_raise(ERROR_line, code, "%s", message);
  OM_error_print_object(r.top);
  ERROR_note(ERROR_line, "%s", message);
}

// label names the value in messages instead of the attribute.
void read_pointer(Reader& r, OM_object_s* holder, void** field, const OM_attribute_s* a,
                  const char* label = nullptr) {
  const long index = OM__read_object_index(r.data, false);
  *field = nullptr;
  const long n = r.data->n_objects;
  char message[400];
  if (index == -1) return;
  if (index == -2) {
    *field = OM_ask_world()->tombstone;
  } else if (index < -2) {
    std::snprintf(message, sizeof message,
                  "bad value for pointer attribute %s found in file %ld (0x%08lx)",
                  label != nullptr ? label : name_of(a),
                  index, (unsigned long)(uint32_t)index);
    bad_reference(r, OM__code_bad_pointer, message);
  } else if (index >= n && index - n >= r.data->n_external) {
    std::snprintf(message, sizeof message,
                  "Handle index %ld (%08lx in file) is out of range from offset %ld (att %s) of "
                  "%s &%p",
                  index - n, (unsigned long)(uint32_t)index, (long)((char*)field - (char*)holder),
                  label != nullptr ? label : name_of(a), class_name_of(r.top->isa), (void*)r.top);
    bad_reference(r, OM__code_handle_index, message);
  } else if (r.sink->pointer != nullptr) {
    r.sink->pointer(r.sink->data, r.top, holder, field, a, index);
  }
}

void read_tag(Reader& r, OM_object_s* holder, uint32_t* field, const OM_attribute_s* a) {
  const long index = OM__read_object_index(r.data, false);
  *field = 0;
  const long n = r.data->n_objects;
  if (index == -1) return;
  if (index < 0 || (index >= n && index - n >= r.data->n_external)) {
    char message[400];
    std::snprintf(message, sizeof message,
                  "Handle index %ld (%08lx in file) is out of range from offset %ld (att %s) of "
                  "%s &%p",
                  index < 0 ? index : index - n, (unsigned long)(uint32_t)index,
                  (long)((char*)field - (char*)holder), name_of(a), class_name_of(r.top->isa),
                  (void*)r.top);
    bad_reference(r, OM__code_handle_index, message);
    return;
  }
  if (r.sink->tag != nullptr) r.sink->tag(r.sink->data, r.top, holder, field, a, index);
}

void read_date(Reader& r, date_s* field) {
  date_s d{};
  d.year = (short)OM__file_read_int16(r.data);
  unsigned char rest[5];
  OM__file_read_bytes(r.data, OM__main_buffer, rest, 5);
  d.month = rest[0];
  d.day = rest[1];
  d.hour = rest[2];
  d.minute = rest[3];
  d.second = rest[4];
  *field = d;
}

void read_function(Reader& r, OM_function_s* field, const OM_attribute_s* a) {
  const int length = compact(r.data) ? OM__read_compact_short(r.data) : OM__file_read_int16(r.data);
  *field = OM_function_s{nullptr, nullptr};
  if (length < 0)
    ERROR_raise(ERROR_line, OM__code_corrupt,
                "Corrupt data found when loading an OM file: function name length %d of "
                "attribute %s",
                length, name_of(a));
  if (length == 0) return;
  OM__file_check_available(r.data, length, "function name length");
  // Sized by the length only now that the data holds it; the registry refuses a name over 31.
  auto* name = (char*)SM_alloc((size_t)length + 1);
  if (name == nullptr)
    ERROR_raise(ERROR_line, OM__code_out_of_space, "No memory for a function name of %d", length);
  try {
    OM__file_read_chars(r.data, name, length);
    name[length] = '\0';
    field->name = OM_lookup_unique_function_name(name);
  } catch (...) {
    SM_free(name);
    throw;
  }
  SM_free(name);
}

// The characters of a string value: n bytes, NUL added when the last is not one. The text is
// in *text (stack or storage manager; *owned when the latter) and its element count returned.
struct Text {
  char stack[kShortText + 2];
  char* chars = stack;
  bool owned = false;
  long n = 0;  // elements, the NUL counted
  ~Text() {
    if (owned) SM_free(chars);
  }
};

void read_text(Reader& r, Text& t, const OM_attribute_s* a, bool eight_bit) {
  const long n = read_count(r, "string length", a);
  if (n + 1 > (long)sizeof t.stack) {
    t.chars = (char*)SM_alloc((size_t)n + 1);
    if (t.chars == nullptr) {
      t.chars = t.stack;
      ERROR_raise(ERROR_line, OM__code_out_of_space, "No memory for a string of %ld bytes", n);
    }
    t.owned = true;
  }
  OM__file_read_chars(r.data, t.chars, n);
  if (eight_bit && (r.data->flags & 0x20) != 0) OM_convert_8bit_string_read(t.chars, (int)n);
  t.n = n;
  if (n == 0 || t.chars[n - 1] != '\0') {
    // Kept whole: the NUL is added after the last byte read, never over it.
    t.chars[n] = '\0';
    t.n = n + 1;
    ERROR_note(ERROR_line, "String of attribute %s in object %ld %s: a NUL was added",
               name_of(a), r.data->current_object, n == 0 ? "has length 0" : "lacks its NUL");
  }
}

// An unshared string of exactly the bytes read, NULs inside it kept.
OM_string_s* unshared_string(Text& t) {
  long inner = 0;
  for (long i = 0; i + 1 < t.n; ++i) inner += t.chars[i] == '\0';
  if (inner == 0) return OM_create_string(t.chars);
  // Made from a text without inner NULs of the same length, then given the real bytes.
  auto* bytes = (char*)SM_alloc((size_t)t.n);
  if (bytes == nullptr)
    ERROR_raise(ERROR_line, OM__code_out_of_space, "No memory for a string of %ld bytes", t.n);
  std::memcpy(bytes, t.chars, (size_t)t.n);
  for (long i = 0; i + 1 < t.n; ++i)
    if (t.chars[i] == '\0') t.chars[i] = '\1';
  OM_string_s* s = nullptr;
  try {
    s = OM_create_string(t.chars);
  } catch (...) {
    SM_free(bytes);
    throw;
  }
  std::memcpy(s->values, bytes, (size_t)t.n);
  SM_free(bytes);
  return s;
}

// The world's shared copy, with the field's reference added.
template <class S>
S* shared(S* s) {
  OM__log_if_unlogged((OM_object_s*)s);
  ++s->reference_count;
  return s;
}

// A UTF-8 string of the text: shared or new by the attribute's properties.
void* utf8_string(const char* text, const OM_attribute_s* a) {
  if ((a->properties & kSharedStringProperty) != 0) return shared(OM__intern_utf8_string(text));
  return OM_create_utf8_string(text);
}

// A UTF-8 string made from what a host's conversion function gave, which is freed after.
void* from_converted(char* converted, const OM_attribute_s* a, bool may_share) {
  if (converted == nullptr) ERROR_internal(ERROR_line, "text conversion function gave no text");
  void* made = nullptr;
  try {
    made = may_share ? utf8_string(converted, a) : OM_create_utf8_string(converted);
  } catch (...) {
    SM_free(converted);
    throw;
  }
  SM_free(converted);
  return made;
}

void read_8bit_string(Reader& r, void** field, const OM_attribute_s* a) {
  Text t;
  read_text(r, t, a, true);
  if ((a->properties & OM_utf8_string_property) != 0) {
    OM_string_conversion_fn_t convert = OM__ask_string_conversion_fn();
    if (convert == nullptr) ERROR_internal(ERROR_line, "no text conversion function registered");
    *field = from_converted(convert(r.data->root_object, t.chars), a, true);
    return;
  }
  if ((a->properties & kSharedStringProperty) != 0) {
    *field = shared(OM__intern_string(t.chars));
    return;
  }
  *field = unshared_string(t);
}

// Bytes that are not UTF-8 are damage at every checking level: a text made of them would be
// cut at the first bad byte wherever it is read as text.
void check_utf8(const Reader& r, const Text& t, const OM_attribute_s* a) {
  for (const char* p = t.chars; *p != '\0';) {
    const TEXT__utf8_char_s c = TEXT__read_utf8(p);
    if (c.fault != TEXT__utf8_ok)
      ERROR_raise(ERROR_line, OM__code_corrupt,
                  "Corrupt data found when loading an OM file: UTF-8 string of attribute %s in "
                  "object %ld is not UTF-8 at byte %ld (0x%02x)",
                  name_of(a), r.data->current_object, (long)(p - t.chars), (unsigned)c.byte);
    p += c.length;
  }
}

void read_utf8_string(Reader& r, void** field, const OM_attribute_s* a) {
  Text t;
  read_text(r, t, a, false);
  check_utf8(r, t, a);
  if ((a->properties & OM_utf8_string_property) == 0)
    ERROR_internal(ERROR_line, "Can not convert from UTF8 back to locale specific");
  if (OM_korean_conversion_fn_t korean = OM__ask_korean_conversion_fn()) {
    *field = from_converted(korean(t.chars), a, false);
    return;
  }
  *field = utf8_string(t.chars, a);
}

void read_value(Reader& r, int kind, OM_object_s* holder, char* field, int count,
                int element_size, const OM_attribute_s* a, const OM_attribute_s* holding);

// The frame of an array of n elements of the class, held by the attribute.
Frame& push_array_frame(Reader& r, const OM_class_s* klass, const OM_attribute_s* holding, int n) {
  Frame& f = push_frame(r);
  f.kind = kArrayFrame;
  f.klass = klass;
  f.holding = holding;
  f.n = n;
  f.subobjects = (holding->properties & OM_subobject_property) != 0;
  return f;
}

// Code 1: an array of the class the holding attribute calls for, stored into the field; its
// elements are read by the frame pushed for it.
void begin_array(Reader& r, OM_object_s* object, void** field, const OM_attribute_s* holding) {
  if (r.in_utf8_vla) {
    if (r.sink->utf8_corruption != nullptr) r.sink->utf8_corruption(r.sink->data);
    if (std::strcmp(class_name_of(r.top->isa), "ATTR_string_definition") == 0)
      ERROR_internal(ERROR_line, "UTF8 string corruption");
    ERROR_internal(ERROR_line, "UTF8 string VLA &%p contains a VLA", (void*)object);
  }
  const int n = compact(r.data) ? OM__read_compact_int(r.data) : OM__file_read_int32(r.data);
  if (n < 0)
    ERROR_raise(ERROR_line, OM__code_corrupt,
                "Corrupt data found when loading an OM file: array count %d of attribute %s", n,
                name_of(holding));
  if (r.data->format <= 5) OM__file_read_bytes(r.data, OM__main_buffer, nullptr, 4);
  // Every element takes at least one byte.
  OM__file_check_available(r.data, n, "array count");
  const int class_id = OM__ask_vla_class_of_attribute(holding);
  int fixed = 0, element = 0;
  if (class_id <= 0 || !OM__ask_vla_layout(class_id, &fixed, &element))
    ERROR_internal(ERROR_line, "No array class for attribute %s", name_of(holding));
  OM_variable_object_s* vla = OM__create_vla(class_id, n);
  // Made with its elements unset: a failed read must leave no stray pointer behind.
  std::memset((char*)vla + fixed, 0, (size_t)n * (size_t)element);
  OM__store_vla(object, (OM_variable_object_s**)field, vla);
  if (class_id == OM_link_set_vla_c) {
    OM__mark_link_set_unhashed((OM_link_set_vla_s*)vla);
    if (r.sink->link_set != nullptr) r.sink->link_set(r.sink->data, (OM_link_set_vla_s*)vla);
  }
  const OM_class_s* klass = OM_ask_class_of_class_id(class_id);
  if (klass->variable_attribute == nullptr)
    ERROR_internal(ERROR_line, "Array class %d has no elements", class_id);
  Frame& f = push_array_frame(r, klass, holding, n);
  f.object = (OM_object_s*)vla;
  f.owner = object;
  f.cursor = (char*)vla + fixed;
  f.fixed = fixed;
  f.element = element;
  f.utf8 = class_id == OM_utf8_string_vla_c;
}

// An array read whole, with everything nested in it, before the call returns.
void read_array(Reader& r, OM_object_s* object, void** field, const OM_attribute_s* holding) {
  const long base = r.n_frames;
  begin_array(r, object, field, holding);
  run_frames(r, base);
}

bool is_string_type(const OM_attribute_s* a) {
  return a->type == OM_string_type || a->type == OM_utf8_string_type;
}

bool has_variable_dimension(const OM_attribute_s* a) {
  if (a->dims == nullptr) return false;
  for (int i = 0; i < a->dims->number_of_elements; ++i)
    if (a->dims->values[i] <= 0) return true;
  return false;
}

// Whether the place a by-reference value goes to holds a string: a string attribute's own field,
// or an element of a string array (the array class's variable part, or a fixed array's slot).
// A field of an attribute with a variable dimension holds an array, whatever its type.
bool holds_string(const OM_attribute_s* place) {
  return is_string_type(place) && (place->length < 0 || !has_variable_dimension(place));
}

// place: the attribute that lays out where the value goes (the field's own, or the array
// class's element attribute); holding: the attribute whose rules make it. Code that follows
// the field takes what is there for what place declares, so a code that makes the other shape
// is refused: a string where an array or a non-string value belongs would be indexed by the
// array's element size, an array where a string belongs read as a string.
void read_by_reference(Reader& r, OM_object_s* object, void** field, const OM_attribute_s* place,
                       const OM_attribute_s* holding) {
  unsigned char code = 0;
  OM__file_read_bytes(r.data, OM__main_buffer, &code, 1);
  *field = nullptr;
  bool fits = true;
  // An array among the elements of a UTF-8 string array has a refusal of its own.
  if (code == 1) fits = r.in_utf8_vla || !holds_string(place);
  if (code == 3 || code == 4) fits = holds_string(place);
  if (!fits)
    ERROR_raise(ERROR_line, OM__code_bad_vla_code, "Bad VLA type code %d for attribute %s of %s",
                code, name_of(holding), class_name_of(r.top->isa));
  switch (code) {
    case 0:
      return;
    case 1:
      begin_array(r, object, field, holding);
      return;
    case 3:
      read_8bit_string(r, field, holding);
      return;
    case 4:
      read_utf8_string(r, field, holding);
      return;
    default:
      ERROR_raise(ERROR_line, OM__code_bad_vla_code, "Bad VLA type code %d for attribute %s of %s",
                  code, name_of(holding), class_name_of(r.top->isa));
  }
}

// Whether an object of class_id may stand in a pointer of attribute a: a is unrestricted, or the
// class is one of its pointer classes or below one.
bool holds_class(const OM_attribute_s* a, int class_id) {
  const OM_pointer_vla_s* classes = a != nullptr ? a->pointer_classes : nullptr;
  if (classes == nullptr || classes->number_of_elements == 0) return true;
  for (int i = 0; i < classes->number_of_elements; ++i) {
    const auto* k = (const OM_class_s*)classes->values[i];
    if (k != nullptr && OM_is_subclass(class_id, k->id)) return true;
  }
  return false;
}

void append_holders(OM_opt_att_value_s* chain, OM_opt_att_value_s* read);

// A sub-object stored into the field, or joined to the end of the holder chain when one is
// given; its record is read by the frame pushed for it.
void begin_subobject(Reader& r, OM_object_s* object, void** field, const OM_attribute_s* a,
                     OM_opt_att_value_s* chain) {
  const int k = compact(r.data) ? OM__read_compact_short(r.data) : OM__file_read_int16(r.data);
  if (chain == nullptr) *field = nullptr;
  if (k == -1) return;
  OM_read_data_s* data = r.data;
  if (k < -1 || k >= data->n_entries)
    ERROR_raise(ERROR_line, OM__code_subobject_index,
                "Subobject class index %d out of range, reading %s in %s", k, name_of(a),
                class_name_of(object->isa));
  OM__resolve_entry_now(data, k);
  const OM__file_class_entry_s& entry = data->entries[k];
  if (entry.current_class == nullptr)
    ERROR_raise(ERROR_line, OM__code_class_not_known,
                "Class corresponding to old class \"%s\" not found - has class been renamed?",
                entry.class_name);
  if (entry.tagged) {
    if (k == 0) {
      long zeros = 0;
      for (; zeros < kZeroBlock; ++zeros) {
        unsigned char byte = 0;
        OM__file_read_bytes(data, OM__main_buffer, &byte, 1);
        if (byte != 0) break;
      }
      if (zeros == kZeroBlock)
        ERROR_raise(ERROR_line, OM__code_zero_block,
                    "found invalid subobject of class \"%s\" indicating possible NFS corruption",
                    class_name_of(object->isa));
    }
    ERROR_raise(ERROR_line, OM__code_tagged_subobject,
                "while reading attribute %s found invalid subobject of class \"%s\", index %d, "
                "name %s",
                name_of(a), class_name_of(object->isa), k, entry.class_name);
  }
  if (entry.current_class->id == OM_string_c) {
    OM_string_s* text = OM__file_read_c_string(data);
    ERROR_lprintf("Subobject from %s was missaved as a string %s\n", name_of(a),
                  OM_ask_string_chars(text));
    OM__release_string(text);
    return;
  }
  // Code that follows the field takes the sub-object for what the attribute holds.
  if (!holds_class(a, entry.current_class->id))
    ERROR_raise(ERROR_line, OM__code_corrupt,
                "Corrupt data found when loading an OM file: a subobject of class %s in attribute "
                "%s of %s",
                class_name_of(entry.current_class->id), name_of(a), class_name_of(object->isa));
  // Planned only now: a string saved in its place has no record plan.
  const OM__record_plan_s* plan = OM__plan_class_record(data, k);
  OM__refuse_uninstantiable_entry(&entry);
  OM_object_s* sub = OM_create_object(entry.current_class->id);
  OM__log_if_unlogged(sub);
  ((OM_subobject_s*)sub)->subobject_owner = object;
  if (chain != nullptr)
    append_holders(chain, (OM_opt_att_value_s*)sub);
  else
    *field = sub;
  Frame& f = push_frame(r);
  f.kind = kRecordFrame;
  f.object = sub;
  f.cursor = (char*)sub;
  f.plan = plan;
}

void read_filed(Reader& r, OM_object_s* holder, char* field, const OM_attribute_s* a) {
  OM_filing_read_fn_t read = nullptr;
  if (a->type >= 12 && a->type <= OM_type_max_used) OM_ask_filing_fns_of_type(a->type, nullptr, &read);
  if (read == nullptr)
    ERROR_raise(ERROR_line, OM__code_bad_vla_code,
                "No read function registered for type %d of attribute %s of %s", a->type,
                name_of(a), class_name_of(r.top->isa));
  read(holder, (int)(field - (char*)holder), field, OM__read_typed_item, r.data);
  if (a->type == OM_ki_tag_type && r.data->format <= 4)
    OM__file_read_bytes(r.data, OM__main_buffer, nullptr, 2);
}

void convert_run(OM_read_data_s* data, int type, char* p, int count) {
  if (!data->conversion_needed) return;
  switch (type) {
    case OM_char_type:
      MACH_convert_chars(count, (unsigned char*)p);
      return;
    case OM_short_type:
      for (int i = 0; i < count; ++i) MACH_convert_short((unsigned char*)p + 2 * i);
      return;
    case OM_int_type:
      for (int i = 0; i < count; ++i) MACH_convert_int((unsigned char*)p + 4 * i);
      return;
    case OM_float_type:
      for (int i = 0; i < count; ++i) MACH_convert_float((unsigned char*)p + 4 * i);
      return;
    case OM_double_type:
      for (int i = 0; i < count; ++i) MACH_convert_double((unsigned char*)p + 8 * i);
      return;
    default:
      return;  // logicals and bytes are what they are
  }
}

// count values of one kind that nest nothing into field, element_size apart. a: the attribute
// whose values these are; holding: whose rules make strings of them.
void read_value(Reader& r, int kind, OM_object_s* holder, char* field, int count,
                int element_size, const OM_attribute_s* a, const OM_attribute_s* holding) {
  OM_read_data_s* data = r.data;
  switch (kind) {
    case OM__kind_block_copy:
      OM__file_read_bytes(data, OM__main_buffer, field, (long)count * element_size);
      return;
    case OM_logical_type:
    case OM_char_type:
    case OM_short_type:
    case OM_int_type:
    case OM_float_type:
    case OM_double_type:
    case OM_byte_type:
      OM__file_read_bytes(data, OM__main_buffer, field, (long)count * element_size);
      convert_run(data, kind, field, count);
      return;
    default:
      break;
  }
  for (int i = 0; i < count; ++i) {
    char* p = field + (long)i * element_size;
    switch (kind) {
      case OM__kind_compact_int: {
        const int32_t v = OM__read_compact_int(data);
        std::memcpy(p, &v, sizeof v);
        break;
      }
      case OM__kind_compact_short: {
        const int16_t v = (int16_t)OM__read_compact_short(data);
        std::memcpy(p, &v, sizeof v);
        break;
      }
      case OM__kind_compact_real: {
        const double v = OM__read_compact_real(data);
        std::memcpy(p, &v, sizeof v);
        break;
      }
      case OM_pointer_type:
        read_pointer(r, holder, (void**)p, holding);
        break;
      case OM_tag_type:
        read_tag(r, holder, (uint32_t*)p, holding);
        break;
      case OM_date_type:
        read_date(r, (date_s*)p);
        break;
      case OM_function_type:
        read_function(r, (OM_function_s*)p, a);
        break;
      case OM__kind_filing:
      case OM_ki_tag_type:
        read_filed(r, holder, p, a);
        break;
      default:
        ERROR_internal(ERROR_line, "Bad record plan kind %d for attribute %s", kind, name_of(a));
    }
  }
}

// ---- Values saved under an old definition of their class ----

int held_kind(OM_read_data_s* data, const OM_attribute_s* value, const OM_attribute_s* named);

[[noreturn]] void cannot_convert(const char* text) {
  ERROR_raise(ERROR_line, OM__code_cannot_convert, "%s", text);
}

// Bytes of one value of a block-read type in a plain record.
int disk_size(int type) {
  switch (type) {
    case OM_short_type:
      return 2;
    case OM_int_type:
    case OM_float_type:
      return 4;
    case OM_double_type:
      return 8;
    default:
      return 1;
  }
}

void skip_bytes(OM_read_data_s* data, long n) {
  OM__file_read_bytes(data, OM__main_buffer, nullptr, n);
}

// The element count of a code-1 array, with the pad of formats 2 to 5; refused when negative or
// longer than the data (every element takes at least one byte).
int read_array_count(Reader& r, const OM_attribute_s* holding) {
  const int n = compact(r.data) ? OM__read_compact_int(r.data) : OM__file_read_int32(r.data);
  if (n < 0)
    ERROR_raise(ERROR_line, OM__code_corrupt,
                "Corrupt data found when loading an OM file: array count %d of attribute %s", n,
                name_of(holding));
  if (r.data->format <= 5) skip_bytes(r.data, 4);
  OM__file_check_available(r.data, n, "array count");
  return n;
}

// The elements of a code-1 array whose field is gone, read by the array class of the saved
// attribute and dropped by the frame pushed for them: no array is made.
void begin_dropped_array(Reader& r, const OM_attribute_s* holding) {
  const int n = read_array_count(r, holding);
  const int class_id = OM__ask_vla_class_of_attribute(holding);
  const OM_class_s* klass = class_id > 0 ? OM_ask_class_of_class_id(class_id) : nullptr;
  if (klass == nullptr || klass->variable_attribute == nullptr)
    ERROR_internal(ERROR_line, "No array class for attribute %s", name_of(holding));
  push_array_frame(r, klass, holding, n).dropped = true;
}

// A sub-object whose field is gone: its record is read by its class entry's plan and dropped,
// by the frame pushed for it.
void begin_dropped_subobject(Reader& r, const OM_attribute_s* a) {
  OM_read_data_s* data = r.data;
  const int k = compact(data) ? OM__read_compact_short(data) : OM__file_read_int16(data);
  if (k == -1) return;
  if (k < -1 || k >= data->n_entries)
    ERROR_raise(ERROR_line, OM__code_subobject_index,
                "Subobject class index %d out of range, reading %s in %s", k, name_of(a),
                class_name_of(r.top->isa));
  OM__resolve_entry_now(data, k);
  const OM__record_plan_s* plan = OM__plan_class_record(data, k);
  Frame& f = push_frame(r);
  f.kind = kRecordFrame;
  f.dropped = true;
  f.plan = plan;
}

// One value read and dropped: nothing is made; an array or sub-object pushes the frame that
// consumes what it holds.
void skip_value(Reader& r, int kind, const OM_attribute_s* a, const OM_attribute_s* holding) {
  OM_read_data_s* data = r.data;
  switch (kind) {
    case OM_logical_type:
    case OM_char_type:
    case OM_short_type:
    case OM_int_type:
    case OM_float_type:
    case OM_double_type:
    case OM_byte_type:
      skip_bytes(data, disk_size(kind));
      return;
    case OM__kind_compact_int:
      (void)OM__read_compact_int(data);
      return;
    case OM__kind_compact_short:
      (void)OM__read_compact_short(data);
      return;
    case OM__kind_compact_real:
      (void)OM__read_compact_real(data);
      return;
    case OM_pointer_type:
    case OM_tag_type:
      (void)OM__read_object_index(data, false);
      return;
    case OM__kind_opt_handle:
      (void)OM__read_object_index(data, true);
      return;
    case OM_date_type:
      skip_bytes(data, 7);
      return;
    case OM_function_type: {
      const int length = compact(data) ? OM__read_compact_short(data) : OM__file_read_int16(data);
      if (length < 0)
        ERROR_raise(ERROR_line, OM__code_corrupt,
                    "Corrupt data found when loading an OM file: function name length %d of "
                    "attribute %s",
                    length, name_of(a));
      OM__file_check_available(data, length, "function name length");
      skip_bytes(data, length);
      return;
    }
    case OM__kind_by_reference: {
      unsigned char code = 0;
      OM__file_read_bytes(data, OM__main_buffer, &code, 1);
      if (code == 0) return;
      if (code == 1) {
        begin_dropped_array(r, holding);
        return;
      }
      if (code == 3 || code == 4) {
        skip_bytes(data, read_count(r, "string length", holding));
        return;
      }
      ERROR_raise(ERROR_line, OM__code_bad_vla_code, "Bad VLA type code %d for attribute %s of %s",
                  code, name_of(holding), class_name_of(r.top->isa));
    }
    case OM__kind_subobject:
      begin_dropped_subobject(r, holding);
      return;
    case OM__kind_filing:
    case OM_ki_tag_type: {
      // The read function is given no field: it reads the value and drops it.
      OM_filing_read_fn_t read = nullptr;
      if (a->type >= 12 && a->type <= OM_type_max_used)
        OM_ask_filing_fns_of_type(a->type, nullptr, &read);
      if (read == nullptr)
        ERROR_raise(ERROR_line, OM__code_bad_vla_code,
                    "No read function registered for type %d of attribute %s of %s", a->type,
                    name_of(a), class_name_of(r.top->isa));
      read(r.top, -1, nullptr, OM__read_typed_item, data);
      if (a->type == OM_ki_tag_type && data->format <= 4) skip_bytes(data, 2);
      return;
    }
    default:
      ERROR_internal(ERROR_line, "Bad record plan kind %d for attribute %s", kind, name_of(a));
  }
}

// The saved attribute of an entry: what decides the bytes in the file.
const OM_attribute_s* saved_attribute(const OM__plan_entry_s& e) {
  return e.file_attribute != nullptr ? e.file_attribute : e.attribute;
}

// The dropped values of one planned entry, as the run of its frame; false when they were passed
// over at once.
bool drop_entry(Reader& r, const OM__plan_entry_s& e, const OM_attribute_s* named, Run& run) {
  const OM_attribute_s* a = saved_attribute(e);
  if (e.kind == OM__kind_skip || e.kind == OM__kind_block_copy) {
    skip_bytes(r.data, e.byte_count);
    return false;
  }
  run = Run{};
  run.mode = kDrop;
  run.count = e.count;
  if (named != nullptr && (e.attribute->id == ATT_value || e.attribute->id == ATT_values)) {
    run.kind = held_kind(r.data, e.attribute, named);
    run.a = e.attribute;
    run.holding = named;
    return true;
  }
  run.kind = e.kind == OM__kind_new_optional ? kind_for(r.data, a, false) : e.kind;
  run.a = a;
  run.holding = a;
  return true;
}

// A holder's attr_p: the optional-attribute table entry it names goes into *named; false, with
// *named as it was, for none (-1).
bool read_opt_handle(OM_read_data_s* data, const OM_attribute_s** named) {
  const long index = OM__read_object_index(data, true);
  if (index == -1) return false;
  if (index < -1 || index >= data->n_opt_atts)
    ERROR_raise(ERROR_line, OM__code_bad_pointer, "optional attribute index %ld out of range",
                index);
  *named = data->opt_atts[index].current_attribute;
  return true;
}

// A scratch buffer: on the stack when small, else from the storage manager.
struct Scratch {
  char stack[256];
  char* bytes = stack;
  bool owned = false;
  explicit Scratch(long n) {
    if (n <= (long)sizeof stack) return;
    bytes = (char*)SM_alloc((size_t)n);
    if (bytes == nullptr)
      ERROR_raise(ERROR_line, OM__code_out_of_space, "No memory for %ld bytes of values", n);
    owned = true;
  }
  ~Scratch() {
    if (owned) SM_free(bytes);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

void begin_converted_array(Reader& r, OM_object_s* object, void** field,
                           const OM_attribute_s* saved, const OM_attribute_s* current);

// Values read one by one in the saved type, each converted into its field.
template <class Read>
void convert_each(int count, char* field, int element_size, CONV_conversion_fn_t convert,
                  Read read) {
  for (int i = 0; i < count; ++i) {
    const auto v = read();
    convert(1, &v, field + (long)i * element_size);
  }
}

// count values of a converted entry that nest nothing: read as the saved type, then converted
// into the current type's fields, element_size apart. Only numbers, characters and dates convert.
void read_converted(Reader& r, int kind, char* field, int count, int element_size,
                    const OM_attribute_s* current, CONV_conversion_fn_t convert) {
  OM_read_data_s* data = r.data;
  const bool current_by_reference = (current->properties & OM_deref_property) != 0;
  switch (kind) {
    case OM_pointer_type:
    case OM__kind_opt_handle:
      cannot_convert("Cannot convert pointers yet");
    case OM_tag_type:
      cannot_convert("Cannot convert tags yet");
    case OM_function_type:
      cannot_convert("Cannot convert function pointers yet");
    case OM__kind_subobject: {
      // No sub-object converts; an absent one stays absent.
      for (int i = 0; i < count; ++i) {
        const int k = compact(data) ? OM__read_compact_short(data) : OM__file_read_int16(data);
        if (k != -1) cannot_convert("Cannot convert sub object pointers yet");
        std::memset(field + (long)i * element_size, 0, (size_t)element_size);
      }
      return;
    }
    case OM__kind_filing:
    case OM_ki_tag_type:
      cannot_convert("Cannot convert generic types yet");
    default:
      // A value saved in the record itself cannot become an array or string held apart.
      if (current_by_reference) cannot_convert("can not convert non-VLA variable object");
      if (convert == nullptr)
        ERROR_internal(ERROR_line, "No conversion for attribute %s", name_of(current));
      break;
  }
  switch (kind) {
    case OM_logical_type:
    case OM_char_type:
    case OM_short_type:
    case OM_int_type:
    case OM_float_type:
    case OM_double_type:
    case OM_byte_type: {
      const long n = (long)count * disk_size(kind);
      Scratch buffer(n);
      OM__file_read_bytes(data, OM__main_buffer, buffer.bytes, n);
      convert_run(data, kind, buffer.bytes, count);
      convert(count, buffer.bytes, field);
      return;
    }
    case OM__kind_compact_int:
      convert_each(count, field, element_size, convert,
                   [&] { return (int32_t)OM__read_compact_int(data); });
      return;
    case OM__kind_compact_short:
      convert_each(count, field, element_size, convert,
                   [&] { return (int16_t)OM__read_compact_short(data); });
      return;
    case OM__kind_compact_real:
      convert_each(count, field, element_size, convert, [&] { return OM__read_compact_real(data); });
      return;
    case OM_date_type:
      convert_each(count, field, element_size, convert, [&] {
        date_s d{};
        read_date(r, &d);
        return d;
      });
      return;
    default:
      ERROR_internal(ERROR_line, "Bad record plan kind %d for attribute %s", kind, name_of(current));
  }
}

// One by-reference value of a converted entry: only an array converts, into an array of the
// current attribute's class read by the frame pushed for it.
void read_converted_reference(Reader& r, OM_object_s* object, void** field, int element_size,
                              const OM_attribute_s* saved, const OM_attribute_s* current) {
  if (is_string_type(saved)) cannot_convert("Can not convert strings yet");
  unsigned char code = 0;
  OM__file_read_bytes(r.data, OM__main_buffer, &code, 1);
  if (code == 1) {
    if ((current->properties & OM_deref_property) == 0)
      cannot_convert("Can not convert VLA into non-VLA");
    *field = nullptr;
    begin_converted_array(r, object, field, saved, current);
  } else if (code == 0) {
    std::memset(field, 0, (size_t)element_size);
  } else if (code == 3 || code == 4) {
    cannot_convert("Can not convert strings yet");
  } else {
    ERROR_raise(ERROR_line, OM__code_bad_vla_code, "Bad VLA type code %d for attribute %s of %s",
                code, name_of(saved), class_name_of(r.top->isa));
  }
}

// A code-1 array saved in the array class of `saved`, read into one of the array class of
// `current`: the elements of the saved class's variable attribute are converted to the current
// class's element type, by the frame pushed for them. A string array becomes a UTF-8 string
// array through the rules of the current attribute.
void begin_converted_array(Reader& r, OM_object_s* object, void** field,
                           const OM_attribute_s* saved, const OM_attribute_s* current) {
  const int saved_class_id = OM__ask_vla_class_of_attribute(saved);
  const int class_id = OM__ask_vla_class_of_attribute(current);
  if (class_id == saved_class_id ||
      (saved_class_id == OM_string_vla_c && class_id == OM_utf8_string_vla_c)) {
    begin_array(r, object, field, current);
    return;
  }
  const OM_class_s* saved_class =
      saved_class_id > 0 ? OM_ask_class_of_class_id(saved_class_id) : nullptr;
  const OM_class_s* klass = class_id > 0 ? OM_ask_class_of_class_id(class_id) : nullptr;
  int fixed = 0, element = 0;
  if (klass == nullptr || klass->variable_attribute == nullptr ||
      !OM__ask_vla_layout(class_id, &fixed, &element))
    cannot_convert("Can not convert VLA into non-VLA");
  if (saved_class == nullptr || saved_class->variable_attribute == nullptr)
    ERROR_internal(ERROR_line, "No array class for attribute %s", name_of(saved));
  // Only the elements convert; any other stored value of the saved class has nowhere to go.
  const OM_pointer_vla_s* flat = saved_class->flat_attributes;
  for (int i = 0; flat != nullptr && i < flat->number_of_elements; ++i) {
    const auto* att = (const OM_attribute_s*)flat->values[i];
    if ((att->properties & kStoredNot) != 0 || att->id == ATT_number_of_elements) continue;
    if (att != saved_class->variable_attribute)
      cannot_convert("can not convert non-VLA variable object");
  }
  const OM_attribute_s* saved_values = saved_class->variable_attribute;
  const OM_attribute_s* values = klass->variable_attribute;
  const int n = read_array_count(r, saved);
  OM_variable_object_s* vla = OM__create_vla(class_id, n);
  std::memset((char*)vla + fixed, 0, (size_t)n * (size_t)element);
  OM__store_vla(object, (OM_variable_object_s**)field, vla);
  if (class_id == OM_link_set_vla_c) {
    OM__mark_link_set_unhashed((OM_link_set_vla_s*)vla);
    if (r.sink->link_set != nullptr) r.sink->link_set(r.sink->data, (OM_link_set_vla_s*)vla);
  }
  const bool subobjects = (saved->properties & OM_subobject_property) != 0;
  const int kind = kind_for(r.data, saved_values, subobjects);
  CONV_conversion_fn_t convert = CONV_ask_conversion_function(saved_values->type, values->type);
  Frame& f = push_frame(r);
  f.kind = kConvertedArrayFrame;
  f.object = (OM_object_s*)vla;
  f.owner = object;
  f.cursor = (char*)vla + fixed;
  // Its one run, element by element.
  Run& run = f.run;
  run.kind = kind;
  run.object = object;
  run.field = (char*)vla + fixed;
  run.count = n;
  run.element_size = element;
  if (convert != nullptr) {
    run.mode = kConvert;
    run.a = saved_values;
    run.holding = values;
    run.convert = convert;
  } else {
    run.mode = kRead;
    run.holder = (OM_object_s*)vla;
    run.a = values;
    run.holding = current;
  }
}

// Kinds whose values are read as one run of bytes.
bool whole_read(int kind) {
  return kind == OM__kind_block_copy || (kind >= 0 && kind < 20 && block_copyable_type(kind));
}

// The value of an attribute stored in the saved class and optional in the current one: a new
// holder at the head of the object's holder chain receives it, as the run set up here.
void into_new_optional(Reader& r, const OM__plan_entry_s& e, OM_object_s* object, Run& run) {
  const OM_attribute_s* current = e.attribute;
  const OM_attribute_s* saved = saved_attribute(e);
  OM_opt_att_value_s* holder = OM__create_opt_att_value(object, current);
  const OM_class_s* holder_class = OM_ask_class_of_class_id(holder->isa);
  const OM_attribute_s* value = nullptr;
  for (const OM_attribute_s* a = holder_class->attributes; a != nullptr; a = a->next_attribute)
    if (a->id == ATT_value || a->id == ATT_values) value = a;
  if (value == nullptr)
    ERROR_internal(ERROR_line, "Optional value holder %s has no value", class_name_of(holder->isa));
  char* field = (char*)holder + value->offset;
  const int kind = kind_for(r.data, saved, false);
  const bool convert = e.converted && e.convert != nullptr;
  run = Run{};
  run.kind = kind;
  run.object = (OM_object_s*)holder;
  run.holding = current;
  run.convert = e.convert;
  // A value saved apart (a variable-length array) is what the holder's values hold: its code
  // and elements are read into them as they stand, not nested in an array of one.
  const bool saved_apart =
      kind == OM__kind_by_reference && e.count == 1 && !holds_string(saved);
  if (value->id == ATT_value || saved_apart) {
    run.field = field;
    run.count = 1;
    run.element_size = value->size;
    run.holder = (OM_object_s*)holder;
    run.mode = convert ? kConvert : kRead;
    run.a = convert ? saved : value;
    if (convert) run.holding = value;
  } else {
    // A fixed array becomes an array of its count in the holder.
    const int class_id = OM__ask_vla_class_of_attribute(current);
    int fixed = 0, element = 0;
    if (class_id <= 0 || !OM__ask_vla_layout(class_id, &fixed, &element))
      ERROR_internal(ERROR_line, "No array class for attribute %s", name_of(current));
    OM_variable_object_s* vla = OM__create_vla(class_id, e.count);
    std::memset((char*)vla + fixed, 0, (size_t)e.count * (size_t)element);
    OM__store_vla((OM_object_s*)holder, (OM_variable_object_s**)field, vla);
    run.field = (char*)vla + fixed;
    run.count = e.count;
    run.element_size = element;
    run.holder = (OM_object_s*)vla;
    run.mode = convert ? kConvert : kRead;
    run.a = saved;
  }
  run.whole = run.mode == kConvert ? kind != OM__kind_by_reference : whole_read(kind);
}

// Holders the record holds, chained behind those the record's earlier values made; as in any
// chain, each holder is owned by the one before it.
void append_holders(OM_opt_att_value_s* chain, OM_opt_att_value_s* read) {
  if (read == nullptr) return;
  OM_opt_att_value_s* last = chain;
  while (last->next != nullptr) last = last->next;
  OM__log_if_unlogged((OM_object_s*)last);
  last->next = read;
  OM__log_if_unlogged((OM_object_s*)read);
  read->subobject_owner = (OM_object_s*)last;
}

// The held value of a holder: encoded as the attribute attr_p named would be.
int held_kind(OM_read_data_s* data, const OM_attribute_s* value, const OM_attribute_s* named) {
  if (value->type != named->type)
    ERROR_internal(ERROR_line,
                   "Mismatch between optional attribute class %s type %d and optional attribute "
                   "%s type %d",
                   name_of(value), value->type, name_of(named), named->type);
  if (((named->properties | value->properties) & OM_deref_property) != 0)
    return OM__kind_by_reference;
  if (named->type == OM_pointer_type && (named->properties & OM_subobject_property) != 0)
    return OM__kind_subobject;
  return kind_for(data, named, false);
}

// Sets up the run of the record frame's next planned entry, passing over the entries that hold
// nothing to read element by element; false at the end of the plan. nested: the frame is not
// the record of the top-level object.
bool next_record_run(Reader& r, Frame& f, bool nested) {
  OM_read_data_s* data = r.data;
  OM_object_s* object = f.object;
  while (f.entry < f.plan->n) {
    const OM__plan_entry_s& e = f.plan->entries[f.entry++];
    if (f.dropped) {
      if (e.own_tag) continue;
      if (e.kind == OM__kind_opt_handle) {
        read_opt_handle(data, &f.named);
        continue;
      }
      if (drop_entry(r, e, f.named, f.run)) return true;
      continue;
    }
    // A dropped value has no field: a failure in it names the field before.
    if (e.offset >= 0) f.cursor = (char*)object + e.offset;
    char* field = f.cursor;
    if (e.kind == OM__kind_opt_handle) {
      // A dropped handle still names the values after it, but has no field: field is then
      // the one before, or the object's header.
      const bool held = read_opt_handle(data, &f.named);
      if (e.offset >= 0) *(const OM_attribute_s**)field = held ? f.named : nullptr;
      continue;
    }
    if (e.own_tag) {
      if (e.converted) cannot_convert("Cannot yet convert the tag of an object");
      if (nested)
        ERROR_internal(ERROR_line, "data->object_data_stack_top == data->object_data_stack + 1");
      if (data->format != 3 && r.sink->tagged != nullptr) r.sink->tagged(r.sink->data, object, -1);
      continue;
    }
    if (e.kind == OM__kind_new_optional) {
      into_new_optional(r, e, object, f.run);
      r.has_holders = object;
      return true;
    }
    if (e.offset < 0) {
      if (drop_entry(r, e, f.named, f.run)) return true;
      continue;
    }
    Run& run = f.run;
    run = Run{};
    run.object = object;
    run.holder = object;
    run.field = field;
    run.count = e.count;
    run.element_size = e.element_size;
    run.kind = e.kind;
    if (e.converted) {
      run.mode = kConvert;
      run.a = saved_attribute(e);
      run.holding = e.attribute;
      run.convert = e.convert;
      run.whole = e.kind != OM__kind_by_reference;
      return true;
    }
    run.mode = kRead;
    run.a = e.attribute;
    run.holding = e.attribute;
    if (e.kind == OM__kind_subobject && r.has_holders == object &&
        *(OM_opt_att_value_s**)field != nullptr) {
      // Holders that earlier values made head the chain: the record's own join its end.
      run.chain = *(OM_opt_att_value_s**)field;
      run.field = nullptr;
      run.count = 1;
    } else if (f.named != nullptr &&
               (e.attribute->id == ATT_value || e.attribute->id == ATT_values)) {
      run.kind = held_kind(data, e.attribute, f.named);
      run.holding = f.named;
    }
    run.whole = whole_read(run.kind);
    return true;
  }
  return false;
}

// Sets up the run of the array frame's next stored attribute; false after the last.
bool next_array_run(Reader& r, Frame& f) {
  const OM_pointer_vla_s* flat = f.klass->flat_attributes;
  while (flat != nullptr && f.entry < flat->number_of_elements) {
    const auto* att = (const OM_attribute_s*)flat->values[f.entry++];
    if ((att->properties & kStoredNot) != 0 || att->id == ATT_number_of_elements) continue;
    const bool variable = att == f.klass->variable_attribute;
    Run& run = f.run;
    run = Run{};
    run.kind = kind_for(r.data, att, variable && f.subobjects);
    run.count = variable ? f.n : att->length;
    run.a = att;
    // Strings in the array are made by the rules of the attribute that holds it.
    run.holding = variable ? f.holding : att;
    if (f.dropped) {
      run.mode = kDrop;
      return true;
    }
    run.mode = kRead;
    run.object = f.owner;
    run.holder = f.object;
    run.field = (char*)f.object + (variable ? f.fixed : att->offset);
    run.element_size = variable ? f.element : att->size;
    run.whole = whole_read(run.kind);
    f.cursor = run.field;
    return true;
  }
  return false;
}

// Reads the next element of the top frame's run (all of them for a run read whole). A value
// that holds a record pushes the record's frame on top, to be read before the next element.
void read_next_element(Reader& r, Frame& f) {
  Run& run = f.run;
  const Run now = run;
  if (run.whole) {
    run.next = run.count;
    if (now.mode == kRead)
      read_value(r, now.kind, now.holder, now.field, now.count, now.element_size, now.a,
                 now.holding);
    else
      read_converted(r, now.kind, now.field, now.count, now.element_size, now.holding,
                     now.convert);
    return;
  }
  const int e = run.next++;
  char* p = now.field != nullptr ? now.field + (long)e * now.element_size : nullptr;
  // A record's failure names the entry, an array's the element.
  if (f.kind != kRecordFrame && p != nullptr) f.cursor = p;
  r.in_utf8_vla = f.kind == kArrayFrame && f.utf8;
  switch (now.mode) {
    case kDrop:
      skip_value(r, now.kind, now.a, now.holding);
      return;
    case kConvert:
      if (now.kind == OM__kind_by_reference)
        read_converted_reference(r, now.object, (void**)p, now.element_size, now.a, now.holding);
      else
        read_converted(r, now.kind, p, 1, now.element_size, now.holding, now.convert);
      return;
    case kRead:
      break;
  }
  switch (now.kind) {
    case OM__kind_by_reference:
      read_by_reference(r, now.object, (void**)p, now.a, now.holding);
      return;
    case OM__kind_subobject:
      begin_subobject(r, now.object, (void**)p, now.holding, now.chain);
      return;
    default:
      read_value(r, now.kind, now.holder, p, 1, now.element_size, now.a, now.holding);
  }
}

// Reads the frames from base up, and every frame they push, until base's frame is done. On a
// failure each frame that fills something names the value it was at, innermost first, and the
// frames are let go.
void run_frames(Reader& r, long base) {
  try {
    while (r.n_frames > base) {
      const long top = r.n_frames - 1;
      Frame& f = frame_at(r, top);
      if (f.run.next < f.run.count) {
        read_next_element(r, f);
        continue;
      }
      bool more = false;
      if (f.kind == kRecordFrame)
        more = next_record_run(r, f, top > 0);
      else if (f.kind == kArrayFrame)
        more = next_array_run(r, f);
      if (!more) --r.n_frames;
    }
  } catch (...) {
    r.in_utf8_vla = false;
    for (long i = r.n_frames - 1; i >= base; --i) {
      const Frame& f = frame_at(r, i);
      if (!f.dropped && r.sink->failed != nullptr) r.sink->failed(r.sink->data, f.object, f.cursor);
    }
    r.n_frames = base;
    throw;
  }
  r.in_utf8_vla = false;
}

// The record of an object read whole, with everything nested in it.
void read_record(Reader& r, const OM__record_plan_s* plan, OM_object_s* object) {
  const long base = r.n_frames;
  Frame& f = push_frame(r);
  f.kind = kRecordFrame;
  f.object = object;
  f.cursor = (char*)object;
  f.plan = plan;
  run_frames(r, base);
}

// Objects whose records formats 2 to 6 code by hand.
bool hand_coded(const OM_read_data_s* data, const OM__file_class_entry_s& entry) {
  const OM_class_s* klass = entry.current_class != nullptr ? entry.current_class : entry.file_class;
  if (klass == nullptr || klass->id <= 0 || data->format >= 7) return false;
  auto is = [&](int superclass) { return superclass > 0 && OM_is_subclass(klass->id, superclass); };
  if (is(OM_class_c) || is(OM_attribute_c) || is(OM_constrained_attribute_c)) return true;
  return data->format == 4 &&
         (is(OM_root_object_c) || is(OM_save_audit_trail_c) || is(OM_save_audit_trail_entry_c));
}

int read_byte(OM_read_data_s* data) {
  unsigned char b = 0;
  OM__file_read_bytes(data, OM__main_buffer, &b, 1);
  return b;
}

// The n bytes after a compact first byte, most significant first.
uint32_t read_following(OM_read_data_s* data, int n, uint32_t v) {
  for (int i = 0; i < n; ++i) v = (v << 8) | (uint32_t)read_byte(data);
  return v;
}

int32_t sign_extend(uint32_t v, int bits) {
  const uint32_t sign = 1u << (bits - 1);
  return (int32_t)((v ^ sign) - sign);
}

uint16_t word(OM_read_data_s* data) { return (uint16_t)read_following(data, 2, 0); }

// Where a value of a class saved under an old definition lands, from the schema converter's
// comparison: dropped (offset -1, skipped when it is a run of bytes), into a new holder when the
// attribute became optional, else into the current attribute, converted when its type changed.
void plan_saved_attribute(OM_read_data_s* data, const OM__file_class_entry_s& entry,
                          OM_class_s* klass, const OM_attribute_s* a, OM__plan_entry_s& e,
                          bool& block) {
  if (entry.current_class == nullptr) {
    // Its objects are not made: whatever a record of it holds is passed over.
    e.offset = -1;
    if (block) e.kind = OM__kind_skip;
    return;
  }
  if (a == klass->om_opt_att_values_att) {
    // The holder chain is the current class's, wherever the current layout defines it: the
    // holders name their attributes themselves.
    const auto* chain = (const OM_attribute_s*)entry.current_class->om_opt_att_values_att;
    if (chain == nullptr) {
      e.offset = -1;
      return;
    }
    e.attribute = chain;
    e.element_size = chain->size;
    e.offset = chain->offset;
    return;
  }
  bool changed = false;
  int offset = -1, properties = 0;
  OM_attribute_s* current = nullptr;
  CONV_conversion_fn_t convert = nullptr;
  CONV_ask_attribute_info(klass, const_cast<OM_attribute_s*>(a), &changed, &offset, &properties,
                          &current, &convert);
  if ((properties & (OM_transient_property | OM_classvar_property)) != 0) offset = -1;
  if (offset < 0 || current == nullptr) {
    e.offset = -1;
    if (block) e.kind = OM__kind_skip;
    return;
  }
  e.attribute = current;
  e.element_size = current->size;
  e.offset = offset;
  e.convert = convert;
  // A value kept apart (an array or a string) and one kept in the record cannot stand for each
  // other, even when their types agree.
  const bool reshaped =
      ((a->properties ^ current->properties) & OM_deref_property) != 0 &&
      (current->properties & OM_optional_property) == 0;
  e.converted = changed || reshaped;
  if ((a->properties & OM_optional_property) == 0 &&
      (current->properties & OM_optional_property) != 0) {
    e.kind = OM__kind_new_optional;
    block = false;
    return;
  }
  if (current->length < a->length)
    ERROR_internal(ERROR_line,
                   "Array attribute %s::%s has been reduced from length %d to %d - this is not "
                   "supported",
                   entry.class_name, name_of(a), a->length, current->length);
  if (block && !e.converted && !data->conversion_needed)
    e.kind = OM__kind_block_copy;
  else
    block = false;
}

}  // namespace

int OM__read_compact_int(OM_read_data_s* data) {
  const int b = read_byte(data);
  if (b < 0x80) return b - 1;
  const int n = ((b >> 5) & 3) + 1;
  if (n == 4) return (int32_t)read_following(data, 4, 0);
  return sign_extend(read_following(data, n, (uint32_t)(b & 0x1F)), 5 + 8 * n);
}

int OM__read_compact_short(OM_read_data_s* data) {
  const int b = read_byte(data);
  if (b < 0x80) return b - 1;
  if (b < 0xC0) return (int16_t)sign_extend(read_following(data, 1, (uint32_t)(b & 0x3F)), 14);
  return (int16_t)read_following(data, 2, 0);
}

double OM__read_compact_real(OM_read_data_s* data) {
  const int b = read_byte(data);
  uint16_t w3 = 0, w2 = 0, w1 = 0, w0 = 0;
  switch (b & 0x60) {
    case 0x00: {
      static const uint16_t singles[5] = {0, 0x3FF0, 0x4000, 0x3FE0, 0x3FD0};
      if ((b & 0x1F) > 4) ERROR_internal(ERROR_line, "Bad single byte real value 0x%x", b);
      w3 = (uint16_t)(singles[b & 0x1F] | ((b & 0x80) != 0 ? 0x8000 : 0));
      break;
    }
    case 0x60:
      w3 = word(data);
      w2 = word(data);
      w1 = word(data);
      w0 = word(data);
      break;
    default: {
      const uint32_t e = ((uint32_t)b << 8) | (uint32_t)read_byte(data);
      w3 = (uint16_t)(((((e >> 4) & 0x1FF) + 0x2FE) << 4) | (e & 0x800F));
      if ((b & 0x60) == 0x20) {
        w2 = word(data);
        w1 = word(data);
        w0 = word(data);
      } else {
        const int c2 = read_byte(data);
        w2 = w1 = (uint16_t)(c2 << 8 | c2);
        w0 = (uint16_t)(c2 << 8 | read_byte(data));
      }
      break;
    }
  }
  const uint64_t bits = (uint64_t)w3 << 48 | (uint64_t)w2 << 32 | (uint64_t)w1 << 16 | w0;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

long OM__read_object_index(OM_read_data_s* data, bool opt_handle) {
  if (!compact(data)) return OM__file_read_int32(data);
  const int b = read_byte(data);
  if (b < 0x80) {
    const long v = data->current_object + b - 64;
    // Below -2 the index is bad data of the value's kind, which the value's reader refuses with
    // its own code (or notes, when bad pointers are ignored). The null and the tombstone have
    // codes of their own: as a neighbour they are corrupt.
    if (v == -1 || v == -2)
      ERROR_raise(ERROR_line, OM__code_corrupt,
                  "Corrupt data found when loading an OM file: relative object index %ld from "
                  "object %ld",
                  v, data->current_object);
    return v;
  }
  if (b < 0xC0) {
    const int n = ((b >> 4) & 3) + 1;
    long v = b & 0x0F;
    for (int i = 0; i < n; ++i) v = v * 256 + read_byte(data);
    if (v > INT_MAX)
      ERROR_raise(ERROR_line, OM__code_corrupt,
                  "Corrupt data found when loading an OM file: object index %ld", v);
    return v;
  }
  if (b >= 0xF0 && b <= 0xF3) {
    const int n = (b & 3) + 1;
    const uint32_t v = read_following(data, n, 0);
    if (opt_handle) return n == 4 ? (long)(int32_t)v : (long)v;
    return (long)data->n_objects + (long)v;
  }
  if (b == 0xFE) return -2;
  if (b == 0xFF) return -1;
  ERROR_internal(ERROR_line, "bad compacted data, raw byte %02x", b);
}

void OM__read_typed_item(void* reader_state, int type, void* destination) {
  auto* data = (OM_read_data_s*)reader_state;
  if (type == OM_short_type) {
    const int16_t v = (int16_t)(compact(data) ? OM__read_compact_short(data) : OM__file_read_int16(data));
    std::memcpy(destination, &v, sizeof v);
    return;
  }
  if (type == OM_int_type) {
    const int32_t v = compact(data) ? OM__read_compact_int(data) : OM__file_read_int32(data);
    std::memcpy(destination, &v, sizeof v);
    return;
  }
  ERROR_internal(ERROR_line, "type %d not supported", type);
}

const OM__record_plan_s* OM__plan_class_record(OM_read_data_s* data, int k) {
  if (k < 0 || k >= data->n_entries) ERROR_internal(ERROR_line, "class entry %d outside of file", k);
  OM__file_class_entry_s& entry = data->entries[k];
  if (entry.record_plan != nullptr) return (const OM__record_plan_s*)entry.record_plan;
  OM__resolve_entry_now(data, k);
  OM_class_s* klass = entry.file_class;
  if (klass == nullptr)
    ERROR_raise(ERROR_line, OM__code_class_not_known, "Class \"%s\" not found in old schema \"%s %d\"",
                entry.class_name, entry.schema_name, entry.schema_version);
  if ((klass->state & OM_class_initialised) == 0) OM__initialise_class(klass);
  const bool same_class = entry.current_class == klass;
  const OM_pointer_vla_s* flat = klass->flat_attributes;
  const int n = flat != nullptr ? flat->number_of_elements : 0;
  auto* plan = (OM__record_plan_s*)SM_calloc(
      1, sizeof(OM__record_plan_s) + (size_t)(n > 0 ? n : 1) * sizeof(OM__plan_entry_s));
  if (plan == nullptr)
    ERROR_raise(ERROR_line, OM__code_out_of_space, "No memory for the record plan of %s",
                entry.class_name);
  const bool merge = !compact(data);
  for (int i = 0; i < n; ++i) {
    const auto* a = (const OM_attribute_s*)flat->values[i];
    if ((a->properties & kStoredNot) != 0) continue;
    if (a->length < 0)
      ERROR_internal(ERROR_line, "Variable attribute %s of %s in a record plan", name_of(a),
                     entry.class_name);
    OM__plan_entry_s e{};
    e.kind = kind_for(data, a, false);
    e.offset = a->offset;
    e.count = a->length;
    e.element_size = a->size;
    e.byte_count = (long)a->length * a->size;
    e.attribute = a;
    e.file_attribute = a;
    e.own_tag = a->id == ATT_tag && a->defining_class != nullptr &&
                a->defining_class->id == OM_tagged_object_c;
    bool block = merge && e.kind == a->type && block_copyable_type(a->type);
    if (!same_class)
      plan_saved_attribute(data, entry, klass, a, e, block);
    else if (block && !data->conversion_needed)
      e.kind = OM__kind_block_copy;
    if (block && plan->n > 0) {
      OM__plan_entry_s& previous = plan->entries[plan->n - 1];
      if (previous.kind == e.kind &&
          (previous.kind == OM__kind_block_copy || previous.element_size == e.element_size) &&
          previous.attribute != nullptr && block_copyable_type(previous.attribute->type) &&
          previous.offset + previous.byte_count == e.offset) {
        previous.byte_count += e.byte_count;
        previous.count += e.count;
        if (previous.kind == OM__kind_block_copy) {
          previous.element_size = 1;
          previous.count = (int)previous.byte_count;
        }
        continue;
      }
    }
    if (e.kind == OM__kind_block_copy) {
      e.element_size = 1;
      e.count = (int)e.byte_count;
    }
    plan->entries[plan->n++] = e;
  }
  entry.record_plan = plan;
  return plan;
}

namespace {

// ---- Hand-coded records of formats 2 to 6 ----
//
// The classes and attributes of schema files, and in format 4 the root object with its save
// audit, have records of a fixed layout instead of a record plan. Their fields are found through
// the attribute records of the object's class, so that a run-time subclass lays them out as it
// will.

// A field of a hand-coded record: its attribute record in the object's class.
const OM_attribute_s* hand_field(const OM_object_s* object, int attribute_id) {
  const OM_attribute_s* a = OM_ask_attribute_p_ne(object->isa, attribute_id);
  if (a == nullptr)
    ERROR_internal(ERROR_line, "Class %s has no attribute %s for its hand-coded record",
                   class_name_of(object->isa), OM_ask_attribute_name(attribute_id));
  return a;
}

char* field_of(OM_object_s* object, const OM_attribute_s* a) { return (char*)object + a->offset; }

// The reader's place in a hand-coded record, for the recovery after an error in it.
struct HandRecord {
  Reader& r;
  OM_object_s* object;
  char* at;
  const OM_attribute_s* field(int attribute_id) {
    const OM_attribute_s* a = hand_field(object, attribute_id);
    at = field_of(object, a);
    return a;
  }
};

int read_hand_int(OM_read_data_s* data) {
  return compact(data) ? OM__read_compact_int(data) : OM__file_read_int32(data);
}

template <class T>
void store(HandRecord& h, int attribute_id, T value) {
  h.field(attribute_id);
  std::memcpy(h.at, &value, sizeof value);
}

// An object index bound as a pointer value. A bad index names the record's field.
void read_hand_index(HandRecord& h, int attribute_id, const char* label = nullptr) {
  const OM_attribute_s* a = h.field(attribute_id);
  read_pointer(h.r, h.object, (void**)h.at, a, label);
}

// An index, validated as any other, whose value nothing keeps; label names it in messages.
void read_dropped_index(HandRecord& h, int attribute_id, const char* label) {
  void** field = (void**)field_of(h.object, hand_field(h.object, attribute_id));
  void* kept = *field;
  const OM__record_sink_s* sink = h.r.sink;
  static const OM__record_sink_s none{};
  h.r.sink = &none;
  try {
    read_hand_index(h, attribute_id, label);
  } catch (...) {
    h.r.sink = sink;
    *field = kept;
    throw;
  }
  h.r.sink = sink;
  *field = kept;
}

// The string of a flagged string: flag byte 0 for NULL, or 3 and an 8-bit string value. a names
// the field in messages.
OM_string_s* read_flagged_string(Reader& r, bool shared_string, const OM_attribute_s* a) {
  const int flag = read_byte(r.data);
  if (flag == 0) return nullptr;
  if (flag != 3) ERROR_internal(ERROR_line, "Expected flag byte of 0 or 3 for string, found %d", flag);
  Text t;
  read_text(r, t, a, true);
  if (shared_string) return shared(OM__intern_string(t.chars));
  return unshared_string(t);
}

void read_hand_string(HandRecord& h, int attribute_id, bool shared_string) {
  const OM_attribute_s* a = h.field(attribute_id);
  *(OM_string_s**)h.at = nullptr;
  *(OM_string_s**)h.at = read_flagged_string(h.r, shared_string, a);
}

// A flagged string that the current schema has no field for.
void read_dropped_string(HandRecord& h, int attribute_id) {
  OM_string_s* s = read_flagged_string(h.r, true, hand_field(h.object, attribute_id));
  if (s != nullptr) OM__release_string(s);
}

// Stores NULL or a new array of the attribute's array class, its elements read, into field.
void read_flagged_vla(Reader& r, const OM_attribute_s* a, OM_object_s* object, void** field) {
  *field = nullptr;
  const int flag = read_byte(r.data);
  if (flag == 0) return;
  if (flag != 1) ERROR_internal(ERROR_line, "Expected flag byte of 0 or 1 for VLA, found %d", flag);
  const int class_id = OM__ask_vla_class_of_attribute(a);
  if (class_id <= 0 || !OM_valid_class_id(class_id))
    ERROR_raise(ERROR_line, OM__code_bad_class_id, "Bad class id %d", class_id);
  read_array(r, object, field, a);
}

void read_hand_vla(HandRecord& h, int attribute_id) {
  const OM_attribute_s* a = h.field(attribute_id);
  read_flagged_vla(h.r, a, h.object, (void**)h.at);
}

// A skipped string: a length, then that many characters when it is positive.
void skip_string(OM_read_data_s* data) {
  const int n = compact(data) ? OM__read_compact_short(data) : OM__file_read_int16(data);
  if (n <= 0) return;
  OM__file_check_available(data, n, "skipped string length");
  OM__file_read_bytes(data, OM__main_buffer, nullptr, n);
}

void read_class_record(HandRecord& h) {
  OM_read_data_s* data = h.r.data;
  for (int i = 0; i < 5; ++i) skip_string(data);
  read_hand_index(h, ATT_next_class_in_schema);
  read_hand_index(h, ATT_vla_class);
  read_hand_index(h, ATT_superclass_links);
  read_hand_index(h, ATT_attributes);
  read_hand_index(h, ATT_variable_attribute);
  read_hand_string(h, ATT_name, true);
  read_dropped_string(h, ATT_name);
  read_hand_vla(h, ATT_flat_attributes);
  read_hand_vla(h, ATT_pointer_offsets);
  read_hand_vla(h, ATT_pointer_properties);
  store<int32_t>(h, ATT_size, read_hand_int(data));
  store<int32_t>(h, ATT_state, read_hand_int(data));
  store<int32_t>(h, ATT_properties, read_hand_int(data));
  store<int32_t>(h, ATT_alignment, read_hand_int(data));
}

void read_attribute_record(HandRecord& h, bool constrained) {
  OM_read_data_s* data = h.r.data;
  read_hand_string(h, ATT_name, true);
  read_dropped_string(h, ATT_name);
  read_hand_index(h, ATT_next_attribute);
  read_hand_index(h, ATT_defining_class);
  read_dropped_index(h, ATT_defining_class, "the index after defining_class");
  read_hand_vla(h, ATT_pointer_classes);
  read_hand_vla(h, ATT_dims);
  read_hand_vla(h, ATT_strides);
  store<int32_t>(h, ATT_size, read_hand_int(data));
  store<int32_t>(h, ATT_length, read_hand_int(data));
  store<int32_t>(h, ATT_type, read_hand_int(data));
  store<int32_t>(h, ATT_properties, read_hand_int(data));
  if (!constrained) return;
  read_hand_index(h, ATT_initial_value);
  read_hand_index(h, ATT_lower_bound);
  read_hand_index(h, ATT_upper_bound);
}

// The values of the attributes that a subclass adds to its hand-coded class, as a planned record
// would hold them.
void read_added_attributes(Reader& r, OM_object_s* object, int hand_class) {
  const OM_class_s* klass = OM_ask_class_of_class_id(object->isa);
  if ((klass->state & OM_class_initialised) == 0) OM__initialise_class((OM_class_s*)klass);
  const OM_pointer_vla_s* flat = klass->flat_attributes;
  const int n = flat != nullptr ? flat->number_of_elements : 0;
  auto* plan = (OM__record_plan_s*)SM_calloc(
      1, sizeof(OM__record_plan_s) + (size_t)(n > 0 ? n : 1) * sizeof(OM__plan_entry_s));
  if (plan == nullptr)
    ERROR_raise(ERROR_line, OM__code_out_of_space, "No memory for the record of %s",
                class_name_of(object->isa));
  for (int i = 0; i < n; ++i) {
    const auto* a = (const OM_attribute_s*)flat->values[i];
    if ((a->properties & kStoredNot) != 0 || a->defining_class == nullptr ||
        OM_is_subclass(hand_class, a->defining_class->id))
      continue;
    if (a->length < 0) {
      SM_free(plan);
      ERROR_internal(ERROR_line, "Variable attribute %s of %s in a record plan", name_of(a),
                     class_name_of(object->isa));
    }
    OM__plan_entry_s& e = plan->entries[plan->n++];
    e.kind = kind_for(r.data, a, false);
    e.offset = a->offset;
    e.count = a->length;
    e.element_size = a->size;
    e.byte_count = (long)a->length * a->size;
    e.attribute = a;
  }
  try {
    read_record(r, plan, object);
  } catch (...) {
    SM_free(plan);
    throw;
  }
  SM_free(plan);
}

void tag_hand_coded(Reader& r, OM_object_s* object) {
  if (r.sink->tagged != nullptr) r.sink->tagged(r.sink->data, object, -1);
}

void read_format_6_object(Reader& r, OM_object_s* object) {
  OM_read_data_s* data = r.data;
  const int isa = object->isa;
  int hand_class = 0;
  if (OM_is_subclass(isa, OM_class_c))
    hand_class = OM_class_c;
  else if (OM_is_subclass(isa, OM_constrained_attribute_c))
    hand_class = OM_constrained_attribute_c;
  else if (OM_is_subclass(isa, OM_attribute_c))
    hand_class = OM_attribute_c;
  else
    ERROR_internal(ERROR_line, "unexpected object class in read_format_6_object");
  // Format 3 stores the sub-file id in front of a hand-coded record; 0 gives no tag.
  if (data->format == 3) {
    const long id = (uint32_t)OM__file_read_int32(data);
    if (id != 0 && r.sink->tagged != nullptr) r.sink->tagged(r.sink->data, object, id);
  } else {
    tag_hand_coded(r, object);
  }
  HandRecord h{r, object, (char*)object};
  try {
    if (hand_class == OM_class_c)
      read_class_record(h);
    else
      read_attribute_record(h, hand_class == OM_constrained_attribute_c);
  } catch (...) {
    if (r.sink->failed != nullptr) r.sink->failed(r.sink->data, object, h.at);
    throw;
  }
  if (isa != hand_class) read_added_attributes(r, object, hand_class);
}

// A field that the current schema holds as a sub-object pointer and a format-4 record as an
// index of a record of its own. It is bound as a plain pointer by this reader alone: the shared
// attribute record keeps its sub-object property, so that later reads of other formats still
// find the field's value inline. As the field owns what it points to, the record must be one of
// this file's of the field's class, owned by no other field and not the object itself.
void read_owned_index(HandRecord& h, int attribute_id, int target_class) {
  Reader& r = h.r;
  OM_read_data_s* data = r.data;
  const OM_attribute_s* a = h.field(attribute_id);
  auto** field = (void**)h.at;
  *field = nullptr;
  const long index = OM__read_object_index(data, false);
  if (index == -1) return;
  const long n = data->n_objects;
  const bool local = index >= 0 && index < n;
  const int class_id = local ? OM__class_id_of_file_object(data, index) : 0;
  const char* why = nullptr;
  if (!local)
    why = "is not an object of the file";
  else if (class_id <= 0 || !OM_is_subclass(class_id, target_class))
    why = "is of another class";
  else if (index == data->current_object)
    why = "is the object itself";
  if (why == nullptr) {
    if (data->format_4_owned == nullptr) {
      data->format_4_owned = (unsigned char*)SM_calloc(((size_t)n + 7) / 8, 1);
      if (data->format_4_owned == nullptr)
        ERROR_raise(ERROR_line, OM__code_out_of_space, "No memory to read %ld objects", n);
    }
    unsigned char& byte = data->format_4_owned[index >> 3];
    const auto mask = (unsigned char)(1u << (index & 7));
    if ((byte & mask) != 0) why = "is already owned by another field";
    else byte = (unsigned char)(byte | mask);
  }
  if (why != nullptr)
    ERROR_raise(ERROR_line, OM__code_corrupt,
                "Corrupt data found when loading an OM file: %s of %s in object %ld refers to "
                "object %ld, which %s",
                name_of(a), class_name_of(h.object->isa), data->current_object, index, why);
  if (r.sink->pointer != nullptr) r.sink->pointer(r.sink->data, r.top, h.object, field, a, index);
}

void read_format_4_object(Reader& r, OM_object_s* object) {
  OM_read_data_s* data = r.data;
  const int isa = object->isa;
  HandRecord h{r, object, (char*)object};
  try {
    if (OM_is_subclass(isa, OM_root_object_c)) {
      tag_hand_coded(r, object);
      read_hand_index(h, ATT_file_head);
      read_hand_string(h, ATT_name, false);
      read_owned_index(h, ATT_save_audit, OM_save_audit_trail_c);
      // The stubs of a file are made as it is read; an index stored for them names nothing
      // the root object could keep.
      read_dropped_index(h, ATT_local_file_stubs, "local_file_stubs");
      store<uint32_t>(h, ATT_next_object_id, (uint32_t)OM__file_read_int32(data));
      store<int16_t>(h, ATT_version, (int16_t)OM__file_read_int16(data));
      store<bool>(h, ATT_read_only, read_byte(data) != 0);
      store<bool>(h, ATT_modified, read_byte(data) != 0);
    } else if (OM_is_subclass(isa, OM_save_audit_trail_c)) {
      read_hand_string(h, ATT_program_version, true);
      read_owned_index(h, ATT_next, OM_save_audit_trail_c);
      read_owned_index(h, ATT_saves, OM_save_audit_trail_entry_c);
    } else if (OM_is_subclass(isa, OM_save_audit_trail_entry_c)) {
      read_hand_string(h, ATT_user, true);
      read_owned_index(h, ATT_previous_save, OM_save_audit_trail_entry_c);
      store<int32_t>(h, ATT_save_time, OM__file_read_int32(data));
      store<int16_t>(h, ATT_version, (int16_t)OM__file_read_int16(data));
      store<int16_t>(h, ATT_machine, (int16_t)OM__file_read_int16(data));
      store<int32_t>(h, ATT_magic_cookie, 0);
      store<int32_t>(h, ATT_max_object_id, 0);
    } else {
      ERROR_internal(ERROR_line, "unexpected object class in read_format_4_object");
    }
  } catch (...) {
    if (r.sink->failed != nullptr) r.sink->failed(r.sink->data, object, h.at);
    throw;
  }
}

}  // namespace

void OM__read_object_record(OM_read_data_s* data, int k, OM_object_s* object, long object_number,
                            const OM__record_sink_s* sink) {
  if (k < 0 || k >= data->n_entries) ERROR_internal(ERROR_line, "class entry %d outside of file", k);
  const OM__file_class_entry_s& entry = data->entries[k];
  static const OM__record_sink_s none{};
  if (hand_coded(data, entry)) {
    Reader r{data, sink != nullptr ? sink : &none, object};
    data->current_object = object_number;
    OM__log_if_unlogged(object);
    // The entry's class chooses the reader, which refuses an object of another class.
    const OM_class_s* klass = entry.current_class != nullptr ? entry.current_class : entry.file_class;
    const bool meta = OM_is_subclass(klass->id, OM_class_c) || OM_is_subclass(klass->id, OM_attribute_c);
    if (data->format == 4 && !meta)
      read_format_4_object(r, object);
    else
      read_format_6_object(r, object);
    return;
  }
  const OM__record_plan_s* plan = OM__plan_class_record(data, k);
  Reader r{data, sink != nullptr ? sink : &none, object};
  data->current_object = object_number;
  OM__log_if_unlogged(object);
  read_record(r, plan, object);
  if (data->format == 3 && entry.tagged) {
    const long id = (uint32_t)OM__file_read_int32(data);
    if (id != 0 && r.sink->tagged != nullptr) r.sink->tagged(r.sink->data, object, id);
  }
}
