// The object-record decoder over files the independent writer makes: every value kind, plain
// and compact, in both byte orders, and the refusals of damaged records.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kelp/clock/clock.h"
#include "kelp/om/file/om_file_classes.h"
#include "kelp/om/file/om_file_record_private.h"
#include "kelp/om/om_class.h"
#include "kelp/om/om_io.h"
#include "kelp/om/om_link_set_private.h"
#include "kelp/om/om_meta.h"
#include "kelp/om/om_meta_schema_table.h"
#include "kelp/om/om_pointer_private.h"
#include "kelp/om/om_read.h"
#include "kelp/om/om_schema.h"
#include "kelp/om/om_set.h"
#include "kelp/sm/sm.h"
#include "testkit/files.h"
#include "testkit/om/memory_io.h"
#include "testkit/om/meta_world_test.h"
#include "testkit/omfile/omfile.h"

namespace {

namespace of = testkit::omfile;
using testkit::caught;

constexpr int kInternal = 65;

[[maybe_unused]] bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// What the sink was handed, one line each.
struct Seen {
  std::vector<std::string> lines;
  static void pointer(void* data, OM_object_s*, OM_object_s* holder, void** field,
                      const OM_attribute_s* a, long index) {
    add(data, "pointer " + std::string(OM_ask_string_chars(a->name)) + " +" +
                  std::to_string((char*)field - (char*)holder) + " -> " + std::to_string(index));
  }
  static void tag(void* data, OM_object_s*, OM_object_s* holder, uint32_t* field,
                  const OM_attribute_s* a, long index) {
    add(data, "tag " + std::string(OM_ask_string_chars(a->name)) + " +" +
                  std::to_string((char*)field - (char*)holder) + " -> " + std::to_string(index));
  }
  static void tagged(void* data, OM_object_s*, long id) { add(data, "tagged " + std::to_string(id)); }
  static void link_set(void* data, OM_link_set_vla_s* set) {
    add(data, "link set of " + std::to_string(set->number_of_elements));
  }
  static void add(void* data, std::string line) { ((Seen*)data)->lines.push_back(std::move(line)); }
};

// Schema "S" 1:
//   S_nums under OM_object: one attribute of each number type, a fixed int array, a date;
//   S_refs under OM_tagged_object: pointers, a tag, a sub-object, strings, arrays;
//   S_part under OM_subobject: an int and a sub-object pointer to another S_part;
//   S_opt under OM_object: an int and optional int, pointer-array and string attributes.
class RecordTest : public testkit::om::MetaWorldTest {
 protected:
  void SetUp() override {
    MetaWorldTest::SetUp();
    OM_schema_s* schema = OM_create_schema("S", 1);
    nums_ = OM_create_class(schema, OM_object_c, "S_nums");
    const int three[] = {3};
    const int variable[] = {-1};
    for (auto [name, type] : std::vector<std::pair<const char*, int>>{
             {"l", OM_logical_type}, {"c", OM_char_type}, {"s", OM_short_type},
             {"i", OM_int_type}, {"f", OM_float_type}, {"d", OM_double_type},
             {"b", OM_byte_type}, {"dt", OM_date_type}})
      OM_create_attribute(nums_, name, type, 0, nullptr, 0, -1);
    OM_create_attribute(nums_, "trio", OM_int_type, 1, three, 0, -1);

    part_ = OM_create_class(schema, OM_subobject_c, "S_part");
    OM_create_attribute(part_, "x", OM_int_type, 0, nullptr, 0, -1);
    OM_create_attribute(part_, "inner", OM_pointer_type, 0, nullptr, OM_subobject_property, part_);

    refs_ = OM_create_class(schema, OM_tagged_object_c, "S_refs");
    OM_create_attribute(refs_, "p", OM_pointer_type, 0, nullptr, 0, -1);
    OM_create_attribute(refs_, "t", OM_tag_type, 0, nullptr, 0, -1);
    OM_create_attribute(refs_, "sub", OM_pointer_type, 0, nullptr, OM_subobject_property, part_);
    OM_create_attribute(refs_, "name", OM_string_type, 0, nullptr, 0, -1);
    OM_create_attribute(refs_, "shared", OM_string_type, 0, nullptr, 0x20000000, -1);
    OM_create_attribute(refs_, "wide", OM_string_type, 0, nullptr, OM_utf8_string_property, -1);
    OM_create_attribute(refs_, "ints", OM_int_type, 1, variable, 0, -1);
    OM_create_attribute(refs_, "ptrs", OM_pointer_type, 1, variable, 0, -1);
    OM_create_attribute(refs_, "fn", OM_function_type, 0, nullptr, 0, -1);

    opt_ = OM_create_class(schema, OM_object_c, "S_opt");
    OM_create_attribute(opt_, "n", OM_int_type, 0, nullptr, 0, -1);
    OM_create_attribute(opt_, "extra", OM_int_type, 0, nullptr, OM_optional_property, -1);
    OM_create_attribute(opt_, "many", OM_pointer_type, 1, variable, OM_optional_property, -1);
    for (int id : {nums_, part_, refs_, opt_}) OM_initialise_class(id);
    io_ = std::make_unique<testkit::om::MemoryIo>();
  }
  void TearDown() override {
    io_.reset();
    OM_set_string_conversion_fn(nullptr);
    OM_set_korean_conversion_fn(nullptr);
    MetaWorldTest::TearDown();
  }

  // The class table every file here has, in this order (format 7 parents).
  static std::vector<of::ClassEntry> classes(int n_nums, int n_refs, int n_opt = 0) {
    return {of::class_entry("OM", 1, "OM_object", 0),           // 0
            of::class_entry("OM", 1, "OM_subobject", 0, 0),     // 1
            of::class_entry("OM", 1, "OM_tagged_object", 0, 0), // 2
            of::class_entry("S", 1, "S_nums", n_nums, 0),       // 3
            of::class_entry("S", 1, "S_part", 0, 1),            // 4
            of::class_entry("S", 1, "S_refs", n_refs, 2),       // 5
            of::class_entry("S", 1, "S_opt", n_opt, 0)};        // 6
  }
  static constexpr int kPartEntry = 4, kRefsEntry = 5, kTaggedEntry = 2;

  // Reads every record of the file into new objects; fn, when given, runs instead with the read
  // open. What was raised is returned.
  testkit::Raised read(const std::string& bytes, std::vector<OM_object_s*>* objects, Seen* seen,
                       std::function<void(OM_read_data_s*)> fn = nullptr) {
    io_->add("part", bytes);
    OM__file_tables_request_s request;
    request.name = "part";
    OM__record_sink_s sink{seen, Seen::pointer, Seen::tag, Seen::tagged, Seen::link_set};
    request.after_tables = [&](OM_read_data_s* data) {
      if (fn) {
        fn(data);
        return;
      }
      for (long i = 0; i < data->n_objects; ++i) {
        const int k = OM__file_entry_of_object(data, i);
        const long offset = OM__file_object_offset(data, i);
        OM__file_move(data, OM__main_buffer, offset - OM__file_position(data, OM__main_buffer));
        OM_object_s* o = OM_create_object(data->entries[k].current_class->id);
        objects->push_back(o);
        OM__read_object_record(data, k, o, i, &sink);
      }
    };
    OM__file_tables_dump_s dump;
    return caught([&] { OM__read_file_tables(request, &dump); });
  }

  template <class T>
  static T at(const OM_object_s* o, const char* name) {
    const OM_attribute_s* a = attribute(o->isa, name);
    T v;
    std::memcpy(&v, (const char*)o + a->offset, sizeof v);
    return v;
  }
  static const OM_attribute_s* attribute(int class_id, const char* name) {
    const OM_class_s* k = OM_ask_class_of_class_id(class_id);
    for (int i = 0; i < k->flat_attributes->number_of_elements; ++i) {
      const auto* a = (const OM_attribute_s*)k->flat_attributes->values[i];
      if (std::strcmp(OM_ask_string_chars(a->name), name) == 0) return a;
    }
    ADD_FAILURE() << "no attribute " << name;
    return nullptr;
  }

  // Every stored value of the object, one a line, nested values indented: equal texts mean
  // equal objects.
  static std::string describe(const OM_object_s* o, int depth = 0);

  int nums_ = 0, part_ = 0, refs_ = 0, opt_ = 0;
  std::unique_ptr<testkit::om::MemoryIo> io_;
};

std::string RecordTest::describe(const OM_object_s* o, int depth) {
  if (o == nullptr) return "null";
  std::string out;
  const std::string pad(2 * (size_t)depth, ' ');
  const OM_class_s* k = OM_ask_class_of_class_id(o->isa);
  out += pad + OM_ask_string_chars(k->name) + "\n";
  for (int i = 0; i < k->flat_attributes->number_of_elements; ++i) {
    const auto* a = (const OM_attribute_s*)k->flat_attributes->values[i];
    if ((a->properties & (OM_transient_property | OM_optional_property)) != 0) continue;
    const char* field = (const char*)o + a->offset;
    char line[256];
    std::string value;
    for (int e = 0; e < (a->length > 0 ? a->length : 1); ++e) {
      const char* p = field + (long)e * a->size;
      switch (a->type) {
        case OM_logical_type:
        case OM_char_type:
        case OM_byte_type:
          std::snprintf(line, sizeof line, " %d", (int)*(const signed char*)p);
          break;
        case OM_short_type:
          std::snprintf(line, sizeof line, " %d", (int)*(const int16_t*)p);
          break;
        case OM_int_type:
          if ((a->properties & OM_deref_property) != 0) {
            const auto* vla = *(const OM_int_vla_s* const*)p;
            std::string items = vla == nullptr ? " null" : " [";
            for (int j = 0; vla != nullptr && j < vla->number_of_elements; ++j)
              items += std::to_string(vla->values[j]) + (j + 1 < vla->number_of_elements ? " " : "");
            if (vla != nullptr) items += "]";
            std::snprintf(line, sizeof line, "%s", items.c_str());
          } else {
            std::snprintf(line, sizeof line, " %d", *(const int32_t*)p);
          }
          break;
        case OM_float_type:
          std::snprintf(line, sizeof line, " %.9g", (double)*(const float*)p);
          break;
        case OM_double_type:
          std::snprintf(line, sizeof line, " %.17g", *(const double*)p);
          break;
        case OM_date_type: {
          const auto* d = (const date_s*)p;
          std::snprintf(line, sizeof line, " %d-%d-%d %d:%d:%d", d->year, d->month, d->day,
                        d->hour, d->minute, d->second);
          break;
        }
        case OM_tag_type:
          std::snprintf(line, sizeof line, " %u", *(const uint32_t*)p);
          break;
        case OM_function_type: {
          const auto* f = (const OM_function_s*)p;
          std::snprintf(line, sizeof line, " fn(%s)", f->name != nullptr ? f->name : "null");
          break;
        }
        case OM_string_type: {
          const auto* s = *(const OM_string_s* const*)p;
          if (s == nullptr) {
            std::snprintf(line, sizeof line, " null");
          } else if ((a->properties & OM_utf8_string_property) != 0) {
            const auto* u = (const OM_utf8_string_s*)s;
            std::snprintf(line, sizeof line, " utf8 \"%s\" n %d count %d", u->values,
                          u->number_of_elements, u->reference_count);
          } else {
            std::snprintf(line, sizeof line, " \"%s\" n %d count %d", s->values,
                          s->number_of_elements, s->reference_count);
          }
          break;
        }
        case OM_pointer_type: {
          const auto* q = *(const OM_object_s* const*)p;
          if ((a->properties & OM_subobject_property) != 0) {
            out += pad + "  " + OM_ask_string_chars(a->name) + ":\n" + describe(q, depth + 2);
            line[0] = '\0';
            value = "-";
          } else if ((a->properties & OM_deref_property) != 0) {
            const auto* vla = (const OM_pointer_vla_s*)q;
            std::string items = vla == nullptr ? " null" : " [";
            for (int j = 0; vla != nullptr && j < vla->number_of_elements; ++j)
              items += vla->values[j] == nullptr ? "0 " : "obj ";
            if (vla != nullptr) items += "]";
            std::snprintf(line, sizeof line, "%s", items.c_str());
          } else {
            std::snprintf(line, sizeof line, " %s",
                          q == nullptr ? "null"
                          : q == (const OM_object_s*)OM_ask_world()->tombstone ? "tombstone"
                                                                               : "object");
          }
          break;
        }
        default:
          std::snprintf(line, sizeof line, " ?");
      }
      value += line;
    }
    if (value != "-") out += pad + "  " + OM_ask_string_chars(a->name) + value + "\n";
  }
  return out;
}

// ---- Numbers, logicals, characters, dates ----

// The stored order of S_nums as its layout gives it; the records below are written in it.
TEST_F(RecordTest, StoredOrderOfTheTestClasses) {
  auto order = [](int class_id) {
    std::string names;
    const OM_class_s* k = OM_ask_class_of_class_id(class_id);
    for (int i = 0; i < k->flat_attributes->number_of_elements; ++i) {
      const auto* a = (const OM_attribute_s*)k->flat_attributes->values[i];
      if ((a->properties & (OM_transient_property | OM_optional_property)) == 0)
        names += std::string(OM_ask_string_chars(a->name)) + " ";
    }
    return names;
  };
  EXPECT_EQ("d f i trio dt s c b l ", order(nums_));
  EXPECT_EQ("inner x ", order(part_));
  EXPECT_EQ("tag fn sub name shared wide ints ptrs p t ", order(refs_));
  EXPECT_EQ("om_opt_att_values n ", order(opt_));
}


// A file of S_nums objects with these records, in this representation and mode.
struct Form {
  const char* name;
  of::ByteOrder order;
  of::RealForm real;
  of::Charset charset;
  bool compact;
};
const Form kForms[] = {
    {"little plain", of::ByteOrder::little, of::RealForm::ieee, of::Charset::ascii, false},
    {"big plain", of::ByteOrder::big, of::RealForm::ieee, of::Charset::ascii, false},
    {"little compact", of::ByteOrder::little, of::RealForm::ieee, of::Charset::ascii, true},
    {"big compact", of::ByteOrder::big, of::RealForm::ieee, of::Charset::ascii, true},
    {"big IBM EBCDIC plain", of::ByteOrder::big, of::RealForm::ibm, of::Charset::ebcdic, false},
    {"big IBM EBCDIC compact", of::ByteOrder::big, of::RealForm::ibm, of::Charset::ebcdic, true},
};

of::File in_form(const Form& form) {
  of::File f;
  f.order = form.order;
  f.real = form.real;
  f.charset = form.charset;
  if (form.compact) f.flags |= of::kCompact;
  return f;
}

std::vector<of::Value> nums_record(double d, double fl, int i, int t0, int t1, int t2, int s,
                                   const char* c, int b, int l) {
  return {of::att_double(d), of::f32(fl), of::att_int(i), of::att_int(t0), of::att_int(t1),
          of::att_int(t2), of::date(2024, 1, 31, 23, 59, 58), of::att_short((int16_t)s),
          of::chars(c), of::i8(b), of::i8(l)};
}

TEST_F(RecordTest, NumbersReadAlikeInEveryByteOrderRealFormCharsetAndMode) {
  const std::string expected[2] = {
      "S_nums\n  d 0.375\n  f -2.25\n  i 123456\n  trio -1 0 70000\n  dt 2024-1-31 23:59:58\n"
      "  s -300\n  c 65\n  b -7\n  l 1\n",
      "S_nums\n  d -1024.5\n  f 1.5\n  i -2147483648\n  trio 126 4095 -4096\n"
      "  dt 2024-1-31 23:59:58\n  s 32767\n  c 122\n  b 127\n  l 0\n"};
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    of::File f = in_form(form);
    f.classes = classes(2, 0);
    f.records = {{0, nums_record(0.375, -2.25, 123456, -1, 0, 70000, -300, "A", -7, 1)},
                 {1, nums_record(-1024.5, 1.5, INT32_MIN, 126, 4095, -4096, 32767, "z", 127, 0)}};
    std::vector<OM_object_s*> objects;
    Seen seen;
    ASSERT_EQ(0, read(f.finish(), &objects, &seen).code);
    ASSERT_EQ(2u, objects.size());
    EXPECT_EQ(expected[0], describe(objects[0]));
    EXPECT_EQ(expected[1], describe(objects[1]));
    EXPECT_TRUE(seen.lines.empty());
  }
}

// A plain file of the same class and byte order reads its numbers with one block copy per run
// of adjacent fields; a swapped one converts the same runs element by element.
TEST_F(RecordTest, PlansMergeAdjacentBlockFieldsOfAnUnchangedClass) {
  for (const Form& form : {kForms[0], kForms[1], kForms[2]}) {
    SCOPED_TRACE(form.name);
    of::File f = in_form(form);
    f.classes = classes(1, 0);
    f.records = {{0, nums_record(1, 1, 1, 1, 1, 1, 1, "a", 1, 1)}};
    std::vector<std::string> kinds;
    ASSERT_EQ(0, read(f.finish(), nullptr, nullptr, [&](OM_read_data_s* data) {
                   const OM__record_plan_s* plan = OM__plan_class_record(data, 3);
                   for (int i = 0; i < plan->n; ++i)
                     kinds.push_back(std::to_string(plan->entries[i].kind) + "x" +
                                     std::to_string(plan->entries[i].count));
                 }).code);
    std::string text;
    for (const auto& k : kinds) text += k + " ";
    if (form.compact)  // every number decoded one by one
      EXPECT_EQ("22x1 5x1 20x1 20x3 8x1 21x1 1x1 7x1 0x1 ", text);
    else if (form.order == of::ByteOrder::little)  // double..trio, then short..logical
      EXPECT_EQ("26x28 8x1 26x5 ", text);
    else  // runs of one type merge; conversion is per element
      EXPECT_EQ("6x1 5x1 3x4 8x1 2x1 1x1 7x1 0x1 ", text);
  }
}

// ---- Compact encodings, from hand-written bytes ----

// Decodes the bytes, written as object 0's record of a compact file, with fn while object
// `current` of `n` objects is read.
std::string compact_file(const std::string& bytes) {
  of::File f;
  f.flags = of::kCompact;
  f.classes = {of::class_entry("OM", 1, "OM_object", 0), of::class_entry("S", 1, "S_nums", 1, 0)};
  f.records = {{0, {of::raw(bytes)}}};
  return f.finish();
}

TEST_F(RecordTest, CompactVectorsDecode) {
  using testkit::unhex;
  const struct {
    const char* bytes;
    char decoder;  // i int, s short, r real, x object index, o optional handle
    double value;
  } cases[] = {
      {"00", 'i', -1}, {"01", 'i', 0}, {"7F", 'i', 126}, {"80 00", 'i', 0}, {"8F FF", 'i', 4095},
      {"9F FF", 'i', -1}, {"90 00", 'i', -4096}, {"A0 01 00", 'i', 256},
      {"E0 12 34 56 78", 'i', 0x12345678}, {"C0 00 00 00", 'i', 0}, {"DF FF FF FF", 'i', -1},
      {"80 00", 's', 0}, {"BF FF", 's', -1}, {"A0 00", 's', -8192}, {"C0 12 34", 's', 0x1234},
      {"FF 80 00", 's', -32768}, {"05", 's', 4},
      {"01", 'r', 1.0}, {"83", 'r', -0.5}, {"80", 'r', -0.0}, {"4F D9 99 9A", 'r', 0.1},
      {"4F F5 55 55", 'r', 1.0 / 3}, {"30 18 00 00 00 00 00 00", 'r', 1.5},
      {"60 40 09 21 FB 54 44 2D 18", 'r', 3.141592653589793}, {"04", 'r', 0.25},
      {"40", 'x', 100}, {"00", 'x', 36}, {"7F", 'x', 163}, {"81 00", 'x', 256},
      {"F0 02", 'x', 502}, {"FF", 'x', -1}, {"FE", 'x', -2}, {"B0 00 00 01 00", 'x', 256},
      {"F0 02", 'o', 2}, {"F3 FF FF FF FD", 'o', -3}, {"FF", 'o', -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bytes) + " as " + c.decoder);
    const std::string bytes = unhex(c.bytes);
    double got = 0;
    long consumed = 0;
    ASSERT_EQ(0, read(compact_file(bytes), nullptr, nullptr, [&](OM_read_data_s* data) {
                   const long offset = OM__file_object_offset(data, 0);
                   OM__file_move(data, OM__main_buffer, offset - OM__file_position(data, OM__main_buffer));
                   data->current_object = 100;
                   data->n_objects = 500;
                   switch (c.decoder) {
                     case 'i': got = OM__read_compact_int(data); break;
                     case 's': got = OM__read_compact_short(data); break;
                     case 'r': got = OM__read_compact_real(data); break;
                     case 'x': got = (double)OM__read_object_index(data, false); break;
                     default: got = (double)OM__read_object_index(data, true); break;
                   }
                   consumed = OM__file_position(data, OM__main_buffer) - offset;
                   data->n_objects = 1;
                 }).code);
    if (c.decoder == 'r') {
      EXPECT_DOUBLE_EQ(c.value, got);
    } else {
      EXPECT_EQ(c.value, got);
    }
    EXPECT_EQ((long)bytes.size(), consumed);
    if (c.value == 0 && c.decoder == 'r') {
      EXPECT_EQ(std::signbit(c.value), std::signbit(got));
    }
  }
}

TEST_F(RecordTest, CompactRefusals) {
  using testkit::unhex;
  const struct {
    const char* bytes;
    char decoder;
    long current;
    int code;
    const char* text;
  } cases[] = {
      {"05", 'r', 0, kInternal, "Bad single byte real value 0x5"},
      {"9F", 'r', 0, kInternal, "Bad single byte real value 0x9f"},
      {"C5", 'x', 0, kInternal, "bad compacted data, raw byte c5"},
      {"F4", 'x', 0, kInternal, "bad compacted data, raw byte f4"},
      // A neighbour before object 0 is bad data, whatever the checking level.
      {"3F", 'x', 0, 580044, "relative object index -1 from object 0"},
      {"00", 'x', 63, 580044, "relative object index -1 from object 63"},
      // Computed in 64 bits: one above the largest int is bad data.
      {"BF FF FF FF FF", 'x', 0, 580044, "object index 68719476735"},
      {"B0 80 00 00 00", 'x', 0, 580044, "object index 2147483648"},
      {"80", 'i', 0, 580066, "Unexpected end of file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The record is followed by nothing but section 10, so a short value runs off the data.
    const testkit::Raised r =
        read(compact_file(unhex(c.bytes)).substr(0, std::string::npos), nullptr, nullptr,
             [&](OM_read_data_s* data) {
               const long offset = OM__file_object_offset(data, 0);
               OM__file_move(data, OM__main_buffer, offset - OM__file_position(data, OM__main_buffer));
               data->current_object = c.current;
               switch (c.decoder) {
                 case 'i': OM__read_compact_int(data); break;
                 case 'r': OM__read_compact_real(data); break;
                 default: OM__read_object_index(data, false); break;
               }
             });
    EXPECT_EQ(c.code, r.code);
    EXPECT_TRUE(has(r.message, c.text)) << r.message;
  }
}

}  // namespace
