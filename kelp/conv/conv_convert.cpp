// The schema converter's start and stop, its convert-objects function, and the table of value
// conversions between attribute types.

#include "kelp/conv/conv_convert.h"

#include <cfloat>
#include <cstdint>
#include <cstring>

#include "kelp/conv/conv.h"
#include "kelp/conv/conv_errors.h"
#include "kelp/conv/conv_private.h"
#include "kelp/error/error.h"
#include "kelp/om/dictionary/om_io.h"
#include "kelp/om/dictionary/om_meta.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"

namespace {

constexpr int code_out_of_short_range = 780006;
constexpr int code_out_of_float_range = 780007;
constexpr int code_invalid_conversion = 780008;
constexpr int code_out_of_byte_range = 780017;

constexpr int n_types = 20;

// Values may sit at any address (a file's buffer), so each is moved with memcpy.
template <class T>
T load(const void* values, int i) {
  T v;
  std::memcpy(&v, static_cast<const unsigned char*>(values) + (size_t)i * sizeof(T), sizeof(T));
  return v;
}

template <class T>
void store(void* values, int i, T v) {
  std::memcpy(static_cast<unsigned char*>(values) + (size_t)i * sizeof(T), &v, sizeof(T));
}

// A logical is one byte; a byte is unsigned.
using logical_t = unsigned char;
using byte_t = unsigned char;

template <class From, class To>
void widen(int n, const void* old_values, void* new_values) {
  for (int i = 0; i < n; ++i) store<To>(new_values, i, (To)load<From>(old_values, i));
}

template <class From>
void to_logical(int n, const void* old_values, void* new_values) {
  for (int i = 0; i < n; ++i)
    store<logical_t>(new_values, i, load<From>(old_values, i) != 0 ? 1 : 0);
}

// Shorts and ints become bytes when they fit in 0 to 255.
template <class From>
void to_byte(int n, const void* old_values, void* new_values) {
  constexpr const char* from_name = sizeof(From) == sizeof(int16_t) ? "short" : "int";
  for (int i = 0; i < n; ++i) {
    const From v = load<From>(old_values, i);
    if (v < 0 || v > 255)
      ERROR_raise(ERROR_line, code_out_of_byte_range, "%s value %d is outside byte range",
                  from_name, (int)v);
    store<byte_t>(new_values, i, (byte_t)v);
  }
}

void int_to_short(int n, const void* old_values, void* new_values) {
  for (int i = 0; i < n; ++i) {
    const int32_t v = load<int32_t>(old_values, i);
    if (v < INT16_MIN || v > INT16_MAX)
      ERROR_raise(ERROR_line, code_out_of_short_range, "int value %d is outside short range", v);
    store<int16_t>(new_values, i, (int16_t)v);
  }
}

void double_to_float(int n, const void* old_values, void* new_values) {
  for (int i = 0; i < n; ++i) {
    const double v = load<double>(old_values, i);
    // Written so that a NaN passes: it compares false with both limits.
    if (v > (double)FLT_MAX || v < -(double)FLT_MAX)
      ERROR_raise(ERROR_line, code_out_of_float_range, "double value %f is outside float range",
                  v);
    store<float>(new_values, i, (float)v);
  }
}

void invalid_conversion(int, const void*, void*) {
  ERROR_raise(ERROR_line, code_invalid_conversion, "Invalid conversion");
}

struct Conversion {
  int old_type, new_type;
  CONV_conversion_fn_t fn;
};

constexpr Conversion conversions[] = {
    {0, 2, widen<logical_t, int16_t>}, {0, 3, widen<logical_t, int32_t>},
    {0, 7, widen<logical_t, byte_t>},  {2, 0, to_logical<int16_t>},
    {2, 3, widen<int16_t, int32_t>},   {2, 7, to_byte<int16_t>},
    {3, 0, to_logical<int32_t>},       {3, 2, int_to_short},
    {3, 7, to_byte<int32_t>},          {5, 6, widen<float, double>},
    {6, 5, double_to_float},           {7, 0, to_logical<byte_t>},
    {7, 2, widen<byte_t, int16_t>},    {7, 3, widen<byte_t, int32_t>},
};

struct ConversionTable {
  CONV_conversion_fn_t entries[n_types * n_types];
};

// Built when the library is compiled: the table answers before the first start as after it.
constexpr ConversionTable make_table() {
  ConversionTable table{};
  for (int old_type = 0; old_type < n_types; ++old_type)
    for (int new_type = 0; new_type < n_types; ++new_type)
      table.entries[old_type * n_types + new_type] =
          old_type == new_type ? nullptr : invalid_conversion;
  for (const Conversion& c : conversions) table.entries[c.old_type * n_types + c.new_type] = c.fn;
  return table;
}

constexpr ConversionTable conversion_table = make_table();

// The registered schema convertors, in registration order, in persistent storage of the
// storage manager: a run of the storage manager that has ended takes them with it.
struct Convertor {
  char* schema_name;
  int version;
  Convertor* next;
  CONV_schema_convertor_fn_t fn;
};

struct Convertors {
  Convertor* head = nullptr;
  Convertor* last = nullptr;
};

CONV__Kept<Convertors> convertors;

const char* schema_name_of(const OM_schema_s* schema) {
  return schema != nullptr && schema->name != nullptr && schema->name->number_of_elements > 0
             ? schema->name->values
             : "";
}

// After a read: each convertor runs once for every old schema of the read that it was
// registered for, in registration order, then in the order of the old schemas.
void convert_objects(OM_root_object_s* root, int n_objects, OM_object_s** objects,
                     int n_old_schemas, OM_schema_s** old_schemas, OM_mark_object_fn_t mark,
                     void* data) {
  for (const Convertor* c = convertors.current().head; c != nullptr; c = c->next)
    for (int i = 0; i < n_old_schemas; ++i) {
      const OM_schema_s* schema = old_schemas[i];
      if (schema != nullptr && std::strcmp(c->schema_name, schema_name_of(schema)) == 0 &&
          c->version >= schema->version)
        c->fn(root, n_objects, objects, mark, data);
    }
}

int reference_count = 0;
// The error table's range lives in storage-manager memory: a count from an ended run of the
// storage manager is forgotten, and the next start registers the table again.
SM__Hold hold;

void forget_ended_run() {
  if (hold.lapsed()) {
    reference_count = 0;
    hold.drop();
  }
}

}  // namespace

void CONV_init_module(void) {
  forget_ended_run();
  if (reference_count++ > 0) return;
  CONV__init_error_table();
  hold.take();
  OM_register_convert_objects_fn(convert_objects);
}

void CONV_exit_module(void) {
  forget_ended_run();
  if (reference_count == 0) return;
  if (--reference_count > 0) return;
  CONV__free_comparisons();
  CONV__free_class_versions();
  CONV__free_ids();
  CONV_set_schema_directory(nullptr);
  CONV__exit_error_table();
  hold.drop();
}

CONV_conversion_fn_t CONV_ask_conversion_function(int old_type, int new_type) {
  if (old_type < 0 || old_type >= n_types || new_type < 0 || new_type >= n_types)
    return invalid_conversion;
  return conversion_table.entries[old_type * n_types + new_type];
}

void CONV_register_schema_convertor(const char* schema_name, int version,
                                    CONV_schema_convertor_fn_t fn) {
  if (schema_name == nullptr || fn == nullptr)
    ERROR_internal(ERROR_line, "CONV_register_schema_convertor: bad arguments");
  Convertors& list = convertors.current();
  auto* c = (Convertor*)SM_alloc_persistent(sizeof(Convertor));
  convertors.take_storage();
  *c = Convertor{SM_string_copy_persistent(schema_name), version, nullptr, fn};
  (list.last != nullptr ? list.last->next : list.head) = c;
  list.last = c;
}
