// The hand-coded records of formats 2 to 6: classes, attributes and constrained attributes, the
// format-4 root object and save audit, their flagged strings and arrays, over files the
// independent writer lays out field by field.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelp/bpm/bpm.h"
#include "kelp/om/file/om_file_classes.h"
#include "kelp/om/file/om_file_record_private.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_class_queries.h"
#include "kelp/om/heap/om_delete.h"
#include "kelp/om/dictionary/om_io.h"
#include "kelp/om/dictionary/om_meta.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/file/om_read.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/dictionary/om_schema.h"
#include "kelp/om/dictionary/om_schema_private.h"
#include "kelp/om/access/om_value_limits.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/om/refs/om_stub.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"
#include "testkit/files.h"
#include "testkit/om/memory_io.h"
#include "testkit/om/meta_world_test.h"
#include "testkit/omfile/hand_coded.h"
#include "testkit/omfile/omfile.h"
#include "testkit/omfile/schema_file.h"

namespace {

namespace of = testkit::omfile;
using Fields = std::map<std::string, std::vector<of::Value>>;

constexpr int kInternal = 65;
constexpr int kCorrupt = 580044;
constexpr int kEndOfFile = 580066;
constexpr int kBadPointer = 580143;
constexpr int kHandleIndex = 580115;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// What the decoder handed its sink, one line each.
struct Seen {
  std::vector<std::string> lines;
  static void pointer(void* data, OM_object_s*, OM_object_s* holder, void** field,
                      const OM_attribute_s* a, long index) {
    add(data, "pointer " + std::string(a != nullptr ? OM_ask_string_chars(a->name) : "?") +
                  (holder->isa == OM_pointer_vla_c ? "[]" : "") + " -> " + std::to_string(index));
    (void)field;
  }
  static void tagged(void* data, OM_object_s*, long id) { add(data, "tagged " + std::to_string(id)); }
  static void add(void* data, std::string line) { ((Seen*)data)->lines.push_back(std::move(line)); }
};

template <class T>
T field(const void* o, int attribute_id) {
  T v{};
  std::memcpy(&v, (const char*)o + OM_ask_attribute_offset(((const OM_object_s*)o)->isa, attribute_id),
              sizeof v);
  return v;
}

std::string text_of(const OM_string_s* s) { return s != nullptr ? OM_ask_string_chars(s) : "(null)"; }

std::string ints_of(const OM_int_vla_s* v) {
  if (v == nullptr) return "(null)";
  std::string out;
  for (int i = 0; i < v->number_of_elements; ++i) out += (i ? "," : "") + std::to_string(v->values[i]);
  return "[" + out + "]";
}

class HandCodedTest : public testkit::om::MetaWorldTest {
 protected:
  void SetUp() override {
    MetaWorldTest::SetUp();
    BPM_init_module();
    io_ = std::make_unique<testkit::om::MemoryIo>();
  }
  void TearDown() override {
    io_.reset();
    BPM_exit_module();
    MetaWorldTest::TearDown();
  }

  // Reads every record of the file into new objects of their entries' classes, in file order;
  // what was raised is returned and *end is where the last record read ended.
  testkit::Raised read_records(const std::string& bytes, std::vector<OM_object_s*>* objects,
                               Seen* seen, long* end = nullptr) {
    io_->add("part", bytes);
    OM__file_tables_request_s request;
    request.name = "part";
    OM__record_sink_s sink{seen, Seen::pointer, nullptr, Seen::tagged, nullptr, nullptr, nullptr};
    request.after_tables = [&](OM_read_data_s* data) {
      for (long i = 0; i < data->n_objects; ++i) {
        const int k = OM__file_entry_of_object(data, i);
        const long offset = OM__file_object_offset(data, i);
        OM__file_move(data, OM__main_buffer, offset - OM__file_position(data, OM__main_buffer));
        OM_object_s* o = OM_create_object(data->entries[k].current_class->id);
        objects->push_back(o);
        OM__read_object_record(data, k, o, i, &sink);
        if (end != nullptr) *end = OM__file_position(data, OM__main_buffer);
      }
    };
    OM__file_tables_dump_s dump;
    return testkit::caught([&] { OM__read_file_tables(request, &dump); });
  }

  // A file of one object of each class named, with these records (format 3: each record's
  // sub-file id in front of it).
  static of::File meta_file(int format, bool compact, const std::vector<std::string>& classes,
                            std::vector<std::vector<of::Value>> records) {
    of::File f;
    f.format = format;
    if (compact) f.flags |= of::kCompact;
    for (size_t i = 0; i < classes.size(); ++i) {
      f.classes.push_back(of::class_entry("OM", 1, classes[i], 1));
      if (format == 3)
        records[i].insert(records[i].begin(), of::i32(100 + (int32_t)i));
      else
        f.sub_file_ids.push_back(100 + (int32_t)i);
      f.records.push_back({(int32_t)i, records[i]});
    }
    return f;
  }

  // Deletes what a read made; a delete that raises fails the test. A class record read here
  // belongs to no schema, which class deletion asks for: it goes with the world.
  static void drop(const std::vector<OM_object_s*>& objects) {
    for (OM_object_s* o : objects) {
      if (OM_is_subclass(o->isa, OM_class_c)) continue;
      const testkit::Raised r = testkit::raised([&] { OM_delete_object(o); });
      EXPECT_EQ(0, r.code) << r.message;
    }
  }

  std::unique_ptr<testkit::om::MemoryIo> io_;
};

// A class record with every field set, read in every format that codes it by hand.
TEST_F(HandCodedTest, AClassRecordFillsItsFieldsInEveryFormatAndMode) {
  for (int format : {2, 3, 4, 5, 6}) {
    for (bool compact : {false, true}) {
      SCOPED_TRACE("format " + std::to_string(format) + (compact ? " compact" : " plain"));
      std::vector<of::Value> skipped;
      for (const of::Value& v : of::skipped_string("ab")) skipped.push_back(v);
      const std::vector<of::Value> cls = of::hand_coded_record(
          "OM_class",
          {{"skipped_1", of::skipped_string("", 0)},
           {"skipped_2", of::skipped_string("", -3)},  // a negative length: nothing follows
           {"skipped_3", of::skipped_string("old name")},
           {"skipped_5", skipped},
           {"next_class_in_schema", {of::index(0)}},
           {"attributes", {of::index(1)}},
           {"variable_attribute", {of::index(-2)}},
           {"name", {of::flagged_string("C_thing")}},
           {"second_name", {of::flagged_string("gone")}},
           {"flat_attributes", {of::flagged_array(std::vector<of::Value>{of::index(1), of::index(-1)})}},
           {"pointer_offsets", {of::flagged_array(std::vector<of::Value>{of::att_int(8), of::att_int(-16)})}},
           {"size", {of::att_int(40)}},
           {"state", {of::att_int(-1)}},
           {"properties", {of::att_int(0x10000)}},
           {"alignment", {of::att_int(8)}}});
      const std::vector<of::Value> att =
          of::hand_coded_record("OM_attribute", {{"name", {of::flagged_string("a")}}});
      std::vector<OM_object_s*> objects;
      Seen seen;
      long end = 0;
      of::Layout layout;
      const std::string bytes =
          meta_file(format, compact, {"OM_class", "OM_attribute"}, {cls, att}).finish(&layout);
      const testkit::Raised r = read_records(bytes, &objects, &seen, &end);
      ASSERT_EQ(0, r.code) << r.message;
      EXPECT_EQ(layout.files, (size_t)end);  // every byte of both records read
      OM_object_s* c = objects[0];
      EXPECT_EQ("C_thing", text_of(field<OM_string_s*>(c, ATT_name)));
      EXPECT_EQ((void*)OM_ask_world()->tombstone, field<void*>(c, ATT_variable_attribute));
      EXPECT_EQ(nullptr, field<void*>(c, ATT_vla_class));
      EXPECT_EQ("[8,-16]", ints_of(field<OM_int_vla_s*>(c, ATT_pointer_offsets)));
      EXPECT_EQ("(null)", ints_of(field<OM_int_vla_s*>(c, ATT_pointer_properties)));
      const auto* flat = field<OM_pointer_vla_s*>(c, ATT_flat_attributes);
      ASSERT_NE(nullptr, flat);
      EXPECT_EQ(2, flat->number_of_elements);
      EXPECT_EQ(40, field<int32_t>(c, ATT_size));
      EXPECT_EQ(-1, field<int32_t>(c, ATT_state));
      EXPECT_EQ(0x10000, field<int32_t>(c, ATT_properties));
      EXPECT_EQ(8, field<int32_t>(c, ATT_alignment));
      EXPECT_EQ("a", text_of(field<OM_string_s*>(objects[1], ATT_name)));
      const std::string tag = format == 3 ? "tagged 100" : "tagged -1";
      EXPECT_EQ((std::vector<std::string>{tag, "pointer next_class_in_schema -> 0",
                                          "pointer attributes -> 1", "pointer flat_attributes[] -> 1",
                                          format == 3 ? "tagged 101" : "tagged -1"}),
                seen.lines);
      drop(objects);
    }
  }
}

// Attributes and constrained attributes: the dropped second name and index, the three arrays,
// the ints, and the limits of a constrained one.
TEST_F(HandCodedTest, AttributeRecordsFillTheirFieldsAndDropWhatTheSchemaLacks) {
  for (bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compact" : "plain");
    const Fields common{{"name", {of::flagged_string("count")}},
                        {"second_name", {of::flagged_string("old count")}},
                        {"next_attribute", {of::index(1)}},
                        {"defining_class", {of::index(-1)}},
                        {"dropped_index", {of::index(0)}},
                        {"dims", {of::flagged_array(std::vector<of::Value>{of::att_int(-1)})}},
                        {"strides", {of::flagged_array(std::vector<of::Value>{of::att_int(4), of::att_int(12)})}},
                        {"size", {of::att_int(4)}},
                        {"length", {of::att_int(-1)}},
                        {"type", {of::att_int(3)}},
                        {"properties", {of::att_int(0x2000000)}}};
    Fields limits = common;
    limits["initial_value"] = {of::index(-1)};
    limits["lower_bound"] = {of::index(0)};
    limits["upper_bound"] = {of::index(-1)};
    std::vector<OM_object_s*> objects;
    Seen seen;
    const testkit::Raised r = read_records(
        meta_file(6, compact, {"OM_attribute", "OM_constrained_attribute"},
                  {of::hand_coded_record("OM_attribute", common),
                   of::hand_coded_record("OM_constrained_attribute", limits)})
            .finish(),
        &objects, &seen);
    ASSERT_EQ(0, r.code) << r.message;
    for (OM_object_s* a : objects) {
      EXPECT_EQ("count", text_of(field<OM_string_s*>(a, ATT_name)));
      EXPECT_EQ("[-1]", ints_of(field<OM_int_vla_s*>(a, ATT_dims)));
      EXPECT_EQ("[4,12]", ints_of(field<OM_int_vla_s*>(a, ATT_strides)));
      EXPECT_EQ(nullptr, field<void*>(a, ATT_pointer_classes));
      EXPECT_EQ(4, field<int32_t>(a, ATT_size));
      EXPECT_EQ(-1, field<int32_t>(a, ATT_length));
      EXPECT_EQ(3, field<int32_t>(a, ATT_type));
      EXPECT_EQ(0x2000000, field<int32_t>(a, ATT_properties));
    }
    EXPECT_EQ(nullptr, field<void*>(objects[1], ATT_upper_bound));
    // The dropped index is read but handed to no one.
    EXPECT_EQ((std::vector<std::string>{"tagged -1", "pointer next_attribute -> 1", "tagged -1",
                                        "pointer next_attribute -> 1", "pointer lower_bound -> 0"}),
              seen.lines);
    drop(objects);
  }
}

// A format-5 flagged array has four bytes between its count and its elements, whatever they
// hold; a format-6 one has none.
TEST_F(HandCodedTest, AFormat5FlaggedArrayPassesFourBytesAfterItsCount) {
  for (int format : {5, 6}) {
    SCOPED_TRACE(format);
    of::Value dims = of::flagged_array(std::vector<of::Value>{of::att_int(7), of::att_int(9)});
    if (format == 5) dims.pad = std::string("\x7F\x01\x02\x03", 4);
    std::vector<OM_object_s*> objects;
    Seen seen;
    long end = 0;
    of::Layout layout;
    const std::string bytes =
        meta_file(format, false, {"OM_attribute"},
                  {of::hand_coded_record("OM_attribute", {{"dims", {dims}}, {"size", {of::att_int(5)}}})})
            .finish(&layout);
    const testkit::Raised r = read_records(bytes, &objects, &seen, &end);
    ASSERT_EQ(0, r.code) << r.message;
    EXPECT_EQ("[7,9]", ints_of(field<OM_int_vla_s*>(objects[0], ATT_dims)));
    EXPECT_EQ(5, field<int32_t>(objects[0], ATT_size));
    EXPECT_EQ(layout.files, (size_t)end);
    OM_delete_object(objects[0]);
  }
}

// In a compact file the ints of a class or attribute record are compact, while the int32, int16
// and byte fields of a format-4 root record stay plain.
TEST_F(HandCodedTest, CompactMetaIntsAndPlainFormat4Ints) {
  for (bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compact" : "plain");
    of::Root root;
    root.name = "part";
    root.next_object_id = 0x01020304;
    root.version = 0x0506;
    root.read_only = true;
    const of::Format4Records four = of::format_4_records(root, -1, -1);
    const std::vector<of::Value> att = of::hand_coded_record(
        "OM_attribute", {{"size", {of::att_int(0x01020304)}}, {"length", {of::att_int(-70000)}},
                         {"type", {of::att_int(6)}}});
    std::vector<OM_object_s*> objects;
    Seen seen;
    long end = 0;
    of::Layout layout;
    const std::string bytes =
        meta_file(4, compact, {"OM_root_object", "OM_attribute"}, {four.root, att}).finish(&layout);
    const testkit::Raised r = read_records(bytes, &objects, &seen, &end);
    ASSERT_EQ(0, r.code) << r.message;
    EXPECT_EQ(layout.files, (size_t)end);
    const auto* rt = (const OM_root_object_s*)objects[0];
    EXPECT_EQ(0x01020304u, rt->next_object_id);
    EXPECT_EQ(0x0506, rt->version);
    EXPECT_TRUE(rt->read_only);
    EXPECT_FALSE(rt->modified);
    EXPECT_EQ("part", text_of(rt->name));
    EXPECT_EQ(0x01020304, field<int32_t>(objects[1], ATT_size));
    EXPECT_EQ(-70000, field<int32_t>(objects[1], ATT_length));
    EXPECT_EQ(6, field<int32_t>(objects[1], ATT_type));
    OM_delete_object(objects[1]);
  }
}

// The flag bytes of flagged strings and arrays other than theirs are internal errors.
TEST_F(HandCodedTest, AnUnknownFlagByteIsAnInternalError) {
  struct Case {
    const char* field;
    int flag;
    const char* message;
  };
  const Case cases[] = {
      {"name", 1, "Expected flag byte of 0 or 3 for string, found 1"},
      {"name", 4, "Expected flag byte of 0 or 3 for string, found 4"},
      {"second_name", 255, "Expected flag byte of 0 or 3 for string, found 255"},
      {"dims", 3, "Expected flag byte of 0 or 1 for VLA, found 3"},
      {"strides", 2, "Expected flag byte of 0 or 1 for VLA, found 2"},
      {"pointer_classes", 128, "Expected flag byte of 0 or 1 for VLA, found 128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + std::to_string(c.flag));
    std::vector<OM_object_s*> objects;
    Seen seen;
    const testkit::Raised r = read_records(
        meta_file(6, false, {"OM_attribute"},
                  {of::hand_coded_record("OM_attribute", {{c.field, {of::flag_byte(c.flag)}}})})
            .finish(),
        &objects, &seen);
    EXPECT_EQ(kInternal, r.code);
    EXPECT_TRUE(has(r.message, c.message)) << r.message;
    drop(objects);
  }
}

// Bad indices name the record's field; negative counts are corrupt data naming the field, and a
// count the data cannot hold ends the read before anything is sized by it.
TEST_F(HandCodedTest, BadIndicesAndCountsNameTheField) {
  auto negative = [](int64_t n) {
    of::Value v = of::flagged_array(std::vector<of::Value>{});
    v.count = n;
    return v;
  };
  struct Case {
    const char* klass;
    const char* field;
    of::Value value;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"OM_class", "next_class_in_schema", of::index(9), kHandleIndex, "next_class_in_schema"},
      {"OM_class", "vla_class", of::index(-7), kBadPointer, "vla_class"},
      {"OM_attribute", "defining_class", of::index(5), kHandleIndex, "defining_class"},
      {"OM_constrained_attribute", "lower_bound", of::index(-3), kBadPointer, "lower_bound"},
      {"OM_attribute", "dropped_index", of::index(77), kHandleIndex, "index after defining_class"},
      {"OM_class", "flat_attributes", negative(-1), kCorrupt, "flat_attributes"},
      {"OM_attribute", "dims", negative(-2147483647 - 1), kCorrupt, "dims"},
      {"OM_class", "pointer_offsets", negative(0x7FFFFFFF), kEndOfFile, "array count"},
      {"OM_attribute", "strides", negative(1000000), kEndOfFile, "array count"},
      {"OM_attribute", "name", [] {
         of::Value s = of::flagged_string("x");
         s.count = -4;
         return s;
       }(), kCorrupt, "name"},
      {"OM_class", "skipped_2", of::att_short(30000), kEndOfFile, "skipped string"},
  };
  for (bool compact : {false, true}) {
    for (const Case& c : cases) {
      // Indices below -2 have no compact form.
      if (compact && c.code == kBadPointer) continue;
      SCOPED_TRACE(std::string(c.klass) + " " + c.field + (compact ? " compact" : " plain"));
      std::vector<OM_object_s*> objects;
      Seen seen;
      const testkit::Raised r = read_records(
          meta_file(6, compact, {c.klass}, {of::hand_coded_record(c.klass, {{c.field, {c.value}}})})
              .finish(),
          &objects, &seen);
      EXPECT_EQ(c.code, r.code) << r.message;
      EXPECT_TRUE(has(r.message, c.text)) << r.message;
      drop(objects);
    }
  }
}

// A class made at run time below OM_attribute, with one int of its own: the hand-coded part is
// read first, then the added int as a planned record holds it.
TEST_F(HandCodedTest, ARunTimeSubclassOfAnAttributeReadsItsOwnIntAfterTheHandCodedPart) {
  OM_schema_s* schema = OM_create_schema("H", 1);
  const int sub = OM_create_class(schema, OM_attribute_c, "H_attribute");
  const int extra = OM_create_attribute(sub, "extra", OM_int_type, 0, nullptr, 0, -1);
  OM_initialise_class(sub);
  for (bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compact" : "plain");
    of::File f;
    f.format = 6;
    if (compact) f.flags |= of::kCompact;
    f.classes = {of::class_entry("H", 1, "H_attribute", 1)};
    f.sub_file_ids = {5};
    std::vector<of::Value> record = of::hand_coded_record(
        "OM_attribute", {{"name", {of::flagged_string("weight")}}, {"type", {of::att_int(6)}}});
    record.push_back(of::att_int(-123456));
    f.records = {{0, record}};
    of::Layout layout;
    const std::string bytes = f.finish(&layout);
    std::vector<OM_object_s*> objects;
    Seen seen;
    long end = 0;
    const testkit::Raised r = read_records(bytes, &objects, &seen, &end);
    ASSERT_EQ(0, r.code) << r.message;
    ASSERT_EQ(1u, objects.size());
    EXPECT_EQ(sub, objects[0]->isa);
    EXPECT_EQ("weight", text_of(field<OM_string_s*>(objects[0], ATT_name)));
    EXPECT_EQ(6, field<int32_t>(objects[0], ATT_type));
    EXPECT_EQ(-123456, field<int32_t>(objects[0], extra));
    EXPECT_EQ(layout.files, (size_t)end);
    EXPECT_EQ((std::vector<std::string>{"tagged -1"}), seen.lines);
    OM_delete_object(objects[0]);
  }
}

// ---- Whole files of every format ----

// A data file of a root object with a two-save audit trail and two nodes, written in each format
// as that format stores it: planned records with the trail inline from format 5 on and in format
// 3 (whose tagged records end in their sub-file ids), hand-coded root, trail and entry records
// of their own in format 4.
class FormatTwinTest : public HandCodedTest {
 protected:
  void SetUp() override {
    HandCodedTest::SetUp();
    OM_schema_s* schema = OM_create_schema("HN", 1);
    node_ = OM_create_class(schema, OM_tagged_object_c, "HN_node");
    value_ = OM_create_attribute(node_, "value", OM_int_type, 0, nullptr, 0, -1);
    next_ = OM_create_attribute(node_, "next", OM_pointer_type, 0, nullptr, 0, -1);
    label_ = OM_create_attribute(node_, "label", OM_string_type, 0, nullptr, 0, -1);
    const int variable[] = {-1};
    nums_ = OM_create_attribute(node_, "nums", OM_int_type, 1, variable, 0, -1);
    OM_initialise_class(node_);
  }

  static of::Root root() {
    of::Root r;
    r.file_head = -1;  // set per format
    r.name = "twin";
    r.program_version = "program 7";
    // user, save time, version, machine, magic cookie, highest object id; newest first.
    r.saves = {of::Save{"second user", 2000, 3, 9, 0x1234, 41},
               of::Save{"first user", 1000, 2, 8, 0x99, 17}};
    r.next_object_id = 42;
    r.version = 3;
    r.modified = true;
    return r;
  }

  // The node's stored values by name, in its stored order.
  std::vector<of::Value> node_record(int32_t value, int64_t next, const std::string& label,
                                     std::vector<int32_t> nums) const {
    std::map<std::string, of::Value> by_name{{"value", of::att_int(value)},
                                             {"next", of::index(next)},
                                             {"label", of::ref_string(label)}};
    std::vector<of::Value> elements;
    for (int32_t n : nums) elements.push_back(of::att_int(n));
    by_name["nums"] = of::ref_array(elements);
    std::vector<of::Value> out;
    const OM_class_s* k = OM_ask_class_of_class_id(node_);
    for (int i = 0; i < k->flat_attributes->number_of_elements; ++i) {
      const auto* a = (const OM_attribute_s*)k->flat_attributes->values[i];
      auto found = by_name.find(OM_ask_string_chars(a->name));
      if (found != by_name.end()) out.push_back(found->second);
    }
    EXPECT_EQ(by_name.size(), out.size());
    return out;
  }

  of::File twin(int format, bool compact) const {
    of::File f;
    f.format = format;
    if (compact) f.flags |= of::kCompact;
    const bool four = format == 4;
    f.classes = {of::class_entry("OM", 1, "OM_root_object", 1),
                 of::class_entry("OM", 1, "OM_save_audit_trail", four ? 1 : 0),
                 of::class_entry("OM", 1, "OM_save_audit_trail_entry", four ? 2 : 0),
                 of::class_entry("OM", 1, "OM_object", 0),
                 of::class_entry("OM", 1, "OM_tagged_object", 0, 3),
                 of::class_entry("HN", 1, "HN_node", 2, 4)};
    const int64_t first_node = four ? 4 : 1;
    of::Root r = root();
    r.file_head = first_node;
    r.trail_class = 1;
    r.entry_class = 2;
    const std::optional<int32_t> root_id = format == 3 ? std::optional<int32_t>(1) : std::nullopt;
    if (four) {
      const of::Format4Records records = of::format_4_records(r, 1, 2);
      f.records.push_back({0, records.root});
      f.records.push_back({1, records.trail});
      f.records.push_back({2, records.entries[0]});
      f.records.push_back({3, records.entries[1]});
    } else {
      f.records.push_back({0, of::root_values(r), root_id});
    }
    const auto id = [&](int32_t v) {
      return format == 3 ? std::optional<int32_t>(v) : std::nullopt;
    };
    f.records.push_back({(int32_t)first_node, node_record(5, first_node + 1, "first", {1, -2, 3}), id(10)});
    f.records.push_back({(int32_t)first_node + 1, node_record(-6, first_node, "second", {}), id(11)});
    if (format != 3) f.sub_file_ids = {1, 10, 11};
    return f;
  }

  // What a read made of the twin, one fact a line; the magic cookies and highest object ids of
  // the saves only when with_ids.
  std::string dump(TAG_file_s* file, bool with_ids) const {
    std::string out;
    auto* r = (OM_root_object_s*)object_of(file, 1);
    if (r == nullptr) return "no root";
    out += "root " + text_of(r->name) + " version " + std::to_string(r->version) + " next id " +
           std::to_string(r->next_object_id) + " read only " + std::to_string(r->read_only) +
           " modified " + std::to_string(r->modified) + "\n";
    out += std::string("file head is node 10: ") + (r->file_head == object_of(file, 10) ? "yes" : "no") + "\n";
    for (OM_object_s* trail = r->save_audit; trail != nullptr;
         trail = field<OM_object_s*>(trail, ATT_next)) {
      // The read's own save, with its time and random cookie, is in a trail of its own.
      if (text_of(field<OM_string_s*>(trail, ATT_program_version)) != "program 7") continue;
      out += "trail " + text_of(field<OM_string_s*>(trail, ATT_program_version)) + "\n";
      for (auto* e = field<OM_object_s*>(trail, ATT_saves); e != nullptr;
           e = field<OM_object_s*>(e, ATT_previous_save)) {
        out += "  save by " + text_of(field<OM_string_s*>(e, ATT_user)) + " at " +
               std::to_string(field<int32_t>(e, ATT_save_time)) + " version " +
               std::to_string(field<int16_t>(e, ATT_version)) + " machine " +
               std::to_string(field<int16_t>(e, ATT_machine));
        if (with_ids)
          out += " cookie " + std::to_string(field<int32_t>(e, ATT_magic_cookie)) + " max id " +
                 std::to_string(field<int32_t>(e, ATT_max_object_id));
        out += "\n";
      }
    }
    for (unsigned s : {10u, 11u}) {
      OM_object_s* n = object_of(file, s);
      if (n == nullptr) {
        out += "no node " + std::to_string(s) + "\n";
        continue;
      }
      OM_object_s* next = field<OM_object_s*>(n, next_);
      out += "node " + std::to_string(s) + " value " + std::to_string(field<int32_t>(n, value_)) +
             " label " + text_of(field<OM_string_s*>(n, label_)) + " nums " +
             ints_of(field<OM_int_vla_s*>(n, nums_)) + " next " +
             (next == object_of(file, 10) ? "10" : next == object_of(file, 11) ? "11" : "?") + "\n";
    }
    return out;
  }

  static OM_object_s* object_of(TAG_file_s* file, unsigned s) {
    const unsigned tag = TAG_ask_tag_of_handle_info_tol(file, s, 0);
    return tag != 0 ? (OM_object_s*)TAG_ask_pointer_of_tag(tag) : nullptr;
  }

  TAG_file_s* read_file(const std::string& name, const std::string& bytes, testkit::Raised* r) {
    io_->add(name, bytes);
    TAG_file_s* f = TAG_create_file(OM_ask_tag_data_manager_id(), name.c_str());
    TAG_set_load_state_of_file_id(f, TAG_file_not_loaded);
    *r = testkit::raised([&] { OM_read_file(f, name.c_str()); });
    return f;
  }

  int node_ = 0, value_ = 0, next_ = 0, label_ = 0, nums_ = 0;
};

TEST_F(FormatTwinTest, TwinsOfEveryFormatReadAsTheFormat7FileDoes) {
  for (bool compact : {false, true}) {
    std::string seven, seven_without_ids;
    for (int format : {7, 6, 5, 4, 3, 2}) {
      SCOPED_TRACE("format " + std::to_string(format) + (compact ? " compact" : " plain"));
      TearDown();
      SetUp();
      testkit::Raised r;
      TAG_file_s* f = read_file("part", twin(format, compact).finish(), &r);
      ASSERT_EQ(0, r.code) << r.message;
      if (format == 7) {
        seven = dump(f, true);
        seven_without_ids = dump(f, false);
        EXPECT_TRUE(has(seven, "save by second user at 2000 version 3 machine 9 cookie 4660 max id 41"))
            << seven;
        EXPECT_TRUE(has(seven, "node 10 value 5 label first nums [1,-2,3] next 11")) << seven;
        continue;
      }
      if (format != 4) {
        EXPECT_EQ(seven, dump(f, true));
        continue;
      }
      // Format 4 stores no magic cookies and no highest object ids; the trail is rebuilt from
      // its entries, with cookies 0.
      EXPECT_EQ(seven_without_ids, dump(f, false));
      const std::string with_ids = dump(f, true);
      EXPECT_TRUE(has(with_ids, "cookie 0")) << with_ids;
      EXPECT_FALSE(has(with_ids, "cookie 4660")) << with_ids;
      EXPECT_EQ(OM__number_of_traversal_marks, 0);
    }
  }
}

// A format-4 read binds the save audit's sub-object fields as plain pointers without touching
// the shared attribute records: a format-7 file read after it still finds its trail inline.
TEST_F(FormatTwinTest, AFormat4ReadLeavesTheSaveAuditSubObjectPropertyToLaterReads) {
  testkit::Raised r;
  read_file("four", twin(4, false).finish(), &r);
  ASSERT_EQ(0, r.code) << r.message;
  struct Field {
    int class_id, attribute_id;
  };
  for (const Field& a : {Field{OM_save_audit_trail_c, ATT_next}, Field{OM_save_audit_trail_c, ATT_saves},
                         Field{OM_save_audit_trail_entry_c, ATT_previous_save},
                         Field{OM_root_object_c, ATT_save_audit}}) {
    SCOPED_TRACE(OM_ask_attribute_name(a.attribute_id));
    EXPECT_EQ(0x10000, OM_ask_attribute_properties(a.class_id, a.attribute_id) & 0x10000);
  }
  TAG_file_s* seven = read_file("seven", twin(7, false).finish(), &r);
  ASSERT_EQ(0, r.code) << r.message;
  const std::string text = dump(seven, true);
  EXPECT_TRUE(has(text, "trail program 7\n"
                        "  save by second user at 2000 version 3 machine 9 cookie 4660 max id 41\n"
                        "  save by first user at 1000 version 2 machine 8 cookie 153 max id 17\n"))
      << text;
}

// Format-4 trail and entry records refer to each other by index where the current schema has
// sub-objects, each owned by one field: anything else is corrupt data naming the field.
TEST_F(FormatTwinTest, Format4SaveAuditIndicesMustNameRecordsTheFieldCanOwn) {
  struct Case {
    const char* what;
    std::function<void(of::File&)> damage;
    const char* text;
  };
  const auto entry_previous = [](size_t record, int64_t v) {
    return [record, v](of::File& f) {
      f.records[record].values = of::hand_coded_record(
          "OM_save_audit_trail_entry", {{"user", {of::flagged_string("u")}},
                                        {"previous_save", {of::index(v)}},
                                        {"save_time", {of::i32(2000)}}});
    };
  };
  const Case cases[] = {
      {"save audit names a node", [](of::File& f) {
         f.records[0].values[2] = of::index(4);
       }, "save_audit of OM_root_object in object 0 refers to object 4, which is of another class"},
      {"an entry owns itself", entry_previous(2, 2), "previous_save of OM_save_audit_trail_entry in object 2 refers to object 2, which is the object itself"},
      {"the trail's first save owned twice", entry_previous(3, 2),
       "which is already owned by another field"},
      {"an entry names the trail", entry_previous(2, 1), "which is of another class"},
      {"an entry names another file", [](of::File& f) {
         f.records[3].values[1] = of::index(40);
       }, "which is not an object of the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    of::File f = twin(4, false);
    c.damage(f);
    testkit::Raised r;
    read_file("part", f.finish(), &r);
    EXPECT_EQ(kCorrupt, r.code) << r.message;
    EXPECT_TRUE(has(r.message, c.text)) << r.message;
  }
}

// The save audit records of a format-4 file are rebuilt once read, and what the read made for
// them deleted: a later record that refers to one of them gets NULL, never the deleted object.
TEST_F(FormatTwinTest, AReferenceToAFormat4SaveAuditRecordBindsNull) {
  for (int64_t target : {1, 3}) {  // the trail, the older entry
    SCOPED_TRACE(target);
    TearDown();
    SetUp();
    of::File f = twin(4, false);
    f.records[4].values = node_record(5, target, "first", {});
    testkit::Raised r;
    TAG_file_s* file = read_file("part", f.finish(), &r);
    ASSERT_EQ(0, r.code) << r.message;
    OM_object_s* node = object_of(file, 10);
    ASSERT_NE(nullptr, node);
    EXPECT_EQ(nullptr, field<OM_object_s*>(node, next_));
    EXPECT_EQ(OM__number_of_traversal_marks, 0);
    EXPECT_TRUE(has(dump(file, false), "save by first user at 1000")) << dump(file, false);
  }
}

// A by-class read of a format-4 file reads the root object and its save audit first, whatever
// classes it selects: the root's references to the save audit wait for those records, and one to
// an unselected untagged object gets its stand-in.
TEST_F(FormatTwinTest, AByClassReadOfAFormat4FileReadsTheRootAndItsSaveAuditFirst) {
  for (bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compact" : "plain");
    TearDown();
    SetUp();
    // A leaf class without tags, which the read does not select, as the root's file head.
    OM_schema_s* schema = OM_create_schema("HL", 1);
    const int leaf = OM_create_class(schema, OM_object_c, "HL_leaf");
    OM_create_attribute(leaf, "n", OM_int_type, 0, nullptr, 0, -1);
    OM_initialise_class(leaf);
    of::File f = twin(4, compact);
    f.classes.push_back(of::class_entry("HL", 1, "HL_leaf", 1, 3));
    f.records[0].values[0] = of::index(6);
    f.records.push_back({6, {of::att_int(8)}});
    io_->add("part", f.finish());
    TAG_file_s* file = TAG_create_file(OM_ask_tag_data_manager_id(), "part");
    TAG_set_load_state_of_file_id(file, TAG_file_not_loaded);
    int n = 0;
    OM_object_s** objects = nullptr;
    const testkit::Raised r = testkit::raised(
        [&] { OM_read_file_by_class(nullptr, file, "part", 1, &node_, 0, &n, &objects); });
    ASSERT_EQ(0, r.code) << r.message;
    EXPECT_EQ(2, n);
    SM_free(objects);
    const std::string text = dump(file, false);
    EXPECT_TRUE(has(text, "trail program 7\n"
                          "  save by second user at 2000 version 3 machine 9\n"
                          "  save by first user at 1000 version 2 machine 8\n"))
        << text;
    EXPECT_TRUE(has(text, "node 11 value -6 label second nums [] next 10")) << text;
    auto* root = (OM_root_object_s*)object_of(file, 1);
    ASSERT_NE(nullptr, root);
    ASSERT_NE(nullptr, root->file_head);
    EXPECT_TRUE(OM_is_stub((OM_object_s*)root->file_head));
    EXPECT_EQ(OM__number_of_traversal_marks, 0);
  }
}

// ---- Schema files ----

// The format-6 twin of the TS version 1 schema file, whose classes, attributes and constrained
// attribute are hand-coded records, loads the schema the format-7 file does.
class SchemaTwinTest : public HandCodedTest {
 protected:
  // Reads the bytes as TS version 1, as the current schema or an old one.
  std::string read_ts_1(const std::string& bytes, bool as_current) {
    const std::string name = of::schema_file_name("TS", 1);
    io_->add(name, bytes);
    OM_schema_s* schema = nullptr;
    const testkit::Raised r = testkit::raised([&] {
      TAG_file_s* file = OM__establish_schema_file("TS", 1);
      schema = OM_read_schema_file(file, name.c_str(), as_current, 0, nullptr);
    });
    EXPECT_EQ(0, r.code) << r.message;
    return schema != nullptr ? dump(schema) : "no schema";
  }

  static std::string name_of(const OM_string_s* s) { return s != nullptr ? OM_ask_string_chars(s) : "-"; }

  // The schema's structure, one fact a line: classes with their object ids and superclasses,
  // attributes with name, class, type, dimensions, properties, object id, pointer classes and
  // the bounds of constrained ones.
  static std::string dump(const OM_schema_s* schema) {
    std::string out = "schema " + name_of(schema->name) + " " + std::to_string(schema->version) +
                      " id " + std::to_string(OM_ask_object_id_of_object(schema)) + "\n";
    for (const OM_class_s* c = schema->first_class; c != nullptr; c = c->next_class_in_schema) {
      out += "class " + name_of(c->name) + " id " + std::to_string(OM_ask_object_id_of_object(c)) +
             " properties " + std::to_string(c->properties) + " superclasses";
      for (const OM_class_link_s* l = c->superclass_links; l != nullptr; l = l->next_superclass_link)
        out += " " + (l->superclass != nullptr ? name_of(l->superclass->name) : std::string("?"));
      out += "\n";
      for (const OM_attribute_s* a = c->attributes; a != nullptr; a = a->next_attribute) {
        out += "  " + name_of(a->name) + " of " +
               (a->defining_class != nullptr ? name_of(a->defining_class->name) : std::string("-")) +
               " isa " + OM_ask_class_name(a->isa) + " type " + std::to_string(a->type) +
               " size " + std::to_string(a->size) + " length " + std::to_string(a->length) +
               " dims " + ints_of(a->dims) + " strides " + ints_of(a->strides) + " properties " +
               std::to_string(a->properties) + " id " + std::to_string(OM_ask_object_id_of_object(a));
        for (int i = 0; a->pointer_classes != nullptr && i < a->pointer_classes->number_of_elements; ++i)
          out += " -> " + name_of(((const OM_class_s*)a->pointer_classes->values[i])->name);
        if (a->isa == OM_constrained_attribute_c) {
          const auto* limits = (const OM_constrained_attribute_s*)a;
          for (const OM_object_s* bound : {limits->initial_value, limits->lower_bound, limits->upper_bound}) {
            if (bound == nullptr) {
              out += " bound -";
              continue;
            }
            int32_t v = 0;
            std::memcpy(&v, (const char*)bound + OM_ask_attribute_offset(bound->isa, OM_lookup_attribute("value")),
                        sizeof v);
            out += std::string(" bound ") + OM_ask_class_name(bound->isa) + " " + std::to_string(v);
          }
        }
        out += "\n";
      }
    }
    return out;
  }
};

TEST_F(SchemaTwinTest, TheFormat6TwinOfTsVersion1LoadsTheSameSchema) {
  for (bool as_current : {true, false}) {
    for (bool compact : {false, true}) {
      SCOPED_TRACE(std::string(as_current ? "current" : "old") + (compact ? " compact" : " plain"));
      of::TsOptions options;
      options.compact = compact;
      const std::string seven_bytes = of::ts_schema_file_bytes(1, options);
      of::SchemaFileOptions file_options;
      file_options.compact = compact;
      const of::File planned = of::schema_file(of::ts_schema(1), file_options);
      const of::File six = of::hand_coded_twin(planned, 6);
      // Every class and attribute record is rewritten: 3 classes, 12 attributes.
      size_t rewritten = 0;
      for (size_t i = 0; i < six.records.size(); ++i)
        rewritten += six.records[i].values.size() != planned.records[i].values.size();
      EXPECT_EQ(15u, rewritten);
      TearDown();
      SetUp();
      const std::string seven = read_ts_1(seven_bytes, as_current);
      TearDown();
      SetUp();
      const std::string twin = read_ts_1(six.finish(), as_current);
      EXPECT_EQ(seven, twin);
      EXPECT_TRUE(has(seven, "class TS_holder id 20")) << seven;
      EXPECT_TRUE(has(seven, "  count of TS_part isa OM_constrained_attribute type 3")) << seven;
      EXPECT_TRUE(has(seven, "bound OM_int_value -100")) << seven;
      EXPECT_TRUE(has(seven, "-> TS_part")) << seven;
    }
  }
}

}  // namespace
