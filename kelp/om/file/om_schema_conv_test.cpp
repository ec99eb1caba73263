// Reading parts saved under an old version of a schema: values steered into the current
// classes by the converter's comparison, converted, dropped or moved into new optional holders,
// arrays of another class, moved classes, change-class functions, and the conversions that
// cannot be made. The files are written by the independent writer; the old schemas are made at
// run time as a schema-file read leaves them.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "kelp/bpm/bpm.h"
#include "kelp/cfi/cfi.h"
#include "kelp/conv/conv_classes.h"
#include "kelp/conv/conv_compare.h"
#include "kelp/conv/conv.h"
#include "kelp/conv/conv_convert.h"
#include "kelp/om/access/om_access.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_meta.h"
#include "kelp/om/access/om_pointer_private.h"
#include "kelp/om/file/om_read.h"
#include "kelp/om/dictionary/om_schema.h"
#include "kelp/om/dictionary/om_schema_conversion.h"
#include "kelp/om/dictionary/om_layout_private.h"
#include "kelp/om/dictionary/om_schema_private.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/om/refs/om_stub.h"
#include "kelp/om/refs/om_stub_private.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"
#include "testkit/om/clean_world.h"
#include "testkit/files.h"
#include "testkit/om/memory_io.h"
#include "testkit/om/meta_world_test.h"
#include "testkit/om/old_schema.h"
#include "testkit/omfile/omfile.h"
#include "testkit/omfile/schema_file.h"

namespace {

namespace of = testkit::omfile;
using namespace testkit::om;
using Values = std::map<std::string, std::vector<of::Value>>;

constexpr int kCannotConvert = 580113;
constexpr int kInternal = 65;

// The record of an object of the class from its values by name (each name one or more values).
std::vector<of::Value> record(const OM_class_s* k, const Values& values) {
  std::vector<of::Value> out;
  for (const std::string& name : stored_attribute_names(k)) {
    auto found = values.find(name);
    if (found == values.end()) {
      ADD_FAILURE() << "no value for " << name;
      continue;
    }
    out.insert(out.end(), found->second.begin(), found->second.end());
  }
  return out;
}

const OM_attribute_s* attribute_of(const OM_object_s* o, const char* name) {
  const OM_attribute_s* a = attribute_in(OM_ask_class_of_class_id(o->isa), name);
  if (a == nullptr) ADD_FAILURE() << "no attribute " << name;
  return a;
}

template <class T>
T at(const OM_object_s* o, const char* name) {
  const OM_attribute_s* a = attribute_of(o, name);
  T v{};
  if (a != nullptr) std::memcpy(&v, (const char*)o + a->offset, sizeof v);
  return v;
}

std::string class_of(const OM_object_s* o) {
  return OM_ask_string_chars(OM_ask_class_of_class_id(o->isa)->name);
}

// The elements of an array of shorts.
std::vector<int> shorts(const OM_variable_object_s* vla) {
  std::vector<int> out;
  int fixed = 0, element = 0;
  if (vla == nullptr || !OM__ask_vla_layout(vla->isa, &fixed, &element)) return out;
  for (int i = 0; i < vla->number_of_elements; ++i) {
    int16_t v;
    std::memcpy(&v, (const char*)vla + fixed + (size_t)i * (size_t)element, sizeof v);
    out.push_back(v);
  }
  return out;
}

// The texts of an array of strings (8-bit or UTF-8, both keep their characters in values).
std::vector<std::string> texts(const OM_variable_object_s* vla) {
  std::vector<std::string> out;
  int fixed = 0, element = 0;
  if (vla == nullptr || !OM__ask_vla_layout(vla->isa, &fixed, &element)) return out;
  for (int i = 0; i < vla->number_of_elements; ++i) {
    const OM_utf8_string_s* s = nullptr;
    std::memcpy(&s, (const char*)vla + fixed + (size_t)i * (size_t)element, sizeof s);
    out.push_back(s != nullptr ? s->values : "(null)");
  }
  return out;
}

// What the host gives for an 8-bit text read into a UTF-8 attribute: marked, so that the test
// sees it went through here.
char* to_utf8(OM_root_object_s*, const char* text) {
  const std::string made = std::string("u8:") + text;
  auto* out = (char*)SM_alloc(made.size() + 1);
  std::memcpy(out, made.c_str(), made.size() + 1);
  return out;
}

// The object of sub-file id s of the file, or NULL.
OM_object_s* object_of(TAG_file_s* file, unsigned s) {
  const unsigned tag = TAG_ask_tag_of_handle_info_tol(file, s, 0);
  return tag != 0 ? (OM_object_s*)TAG_ask_pointer_of_tag(tag) : nullptr;
}

// A run of records of one class entry.
struct ClassRun {
  std::string schema;
  int version;
  std::string klass;
  std::vector<std::vector<of::Value>> records;
};

// A TS version-1 part; old_ref is an object number.
struct Part {
  int32_t count = 0;
  double weight = 0;
  int32_t remark = 0;
  std::string label;
  int64_t old_ref = -1;
};

class SchemaConvReadTest : public MetaWorldTest {
 protected:
  void SetUp() override {
    MetaWorldTest::SetUp();
    BPM_init_module();
    CONV_init_module();
    io_ = std::make_unique<MemoryIo>();
    OM_set_string_conversion_fn(to_utf8);
  }
  void TearDown() override {
    OM_set_string_conversion_fn(nullptr);
    io_.reset();
    CONV_exit_module();
    BPM_exit_module();
    MetaWorldTest::TearDown();
  }
  void restart() {
    TearDown();
    SetUp();
  }

  // TS version 2 current, version 1 read as old, TS_legacy declared moved to TS_modern.
  void make_ts() {
    current_ = make_current_schema("TS", 2, ts_v2_classes());
    old_ = make_old_schema("TS", 1, ts_v1_classes());
    OM_declare_class_moved("TS", 1, "TS_legacy", "TS", 2, "TS_modern", 1, ts_legacy_mapping);
  }

  const OM_class_s* old_class(const char* name) const { return class_in(old_, name); }

  // A file whose entries 0 to 2 are the root object (object 0, sub-file id 1, file head object
  // 1), OM_object and OM_tagged_object; then one entry per (schema, version, class) with its
  // records, tagged objects numbered from sub-file id 10.
  static of::File file(const std::vector<ClassRun>& runs, int format, bool compact) {
    of::File f;
    f.format = format;
    if (compact) f.flags |= of::kCompact;
    f.classes = {of::class_entry("OM", 1, "OM_root_object", 1),
                 of::class_entry("OM", 1, "OM_object", 0),
                 of::class_entry("OM", 1, "OM_tagged_object", 0, 1)};
    of::Root root;
    root.file_head = 1;
    root.name = "part";
    root.next_object_id = 1000;
    f.records.push_back({0, of::root_values(root)});
    f.sub_file_ids.push_back(1);
    int32_t number = 1;
    for (const ClassRun& run : runs) {
      f.classes.push_back(
          of::class_entry(run.schema, run.version, run.klass, (int32_t)run.records.size(), 2));
      for (const auto& values : run.records) {
        f.records.push_back({number++, values});
        f.sub_file_ids.push_back(9 + number - 1);
      }
    }
    return f;
  }

  // The TS version-1 part file: the parts from object 1 on, then a holder of object 1 and a
  // legacy object.
  std::string ts_file(const std::vector<Part>& parts, int format, bool compact) const {
    std::vector<std::vector<of::Value>> part_records;
    for (const Part& p : parts)
      part_records.push_back(record(
          old_class("TS_part"),
          {{"count", {of::att_int(p.count)}},
           {"weight", {of::att_double(p.weight)}},
           {"remark", {of::att_int(p.remark)}},
           {"label", {of::ref_string(p.label)}},
           // Dropped values of every encoding: a number, a pointer to a later object, a
           // function name and a string.
           {"old_note", {of::att_int(99)}},
           {"old_ref", {of::index(p.old_ref)}},
           {"old_fn", {of::function("ts_dropped_function")}},
           {"old_text", {of::ref_string("dropped text")}}}));
    std::vector<of::Value> values;
    for (int v : {1, -2, 30000}) values.push_back(of::att_int(v));
    std::vector<of::Value> names;
    for (const char* n : {"na", "nb"}) names.push_back(of::ref_string(n));
    return file({{"TS", 1, "TS_part", part_records},
                 {"TS", 1, "TS_holder",
                  {record(old_class("TS_holder"), {{"part", {of::index(1)}},
                                                   {"values", {of::ref_array(values)}},
                                                   {"names", {of::ref_array(names)}}})}},
                 {"TS", 1, "TS_legacy", {record(old_class("TS_legacy"), {{"size_mm", {of::att_int(25)}}})}}},
                format, compact)
        .finish();
  }

  TAG_file_s* tag_file(const char* name = "part") {
    TAG_file_s* f = TAG_create_file(OM_ask_tag_data_manager_id(), name);
    TAG_set_load_state_of_file_id(f, TAG_file_not_loaded);
    return f;
  }

  // Reads every object of the current classes named, all kept (a whole read would delete
  // those that nothing refers to).
  // With `only_listed` (a negative class count) the classes not listed are not even resolved.
  testkit::Raised read(const std::string& bytes, TAG_file_s** file,
                       const std::vector<const char*>& classes, bool only_listed = false) {
    io_->add("part", bytes);
    TAG_file_s* f = tag_file();
    if (file != nullptr) *file = f;
    std::vector<int> ids;
    for (const char* name : classes) ids.push_back(OM_lookup_class(name));
    return testkit::raised([&] {
      int n = 0;
      OM_object_s** objects = nullptr;
      const int count = only_listed ? -(int)ids.size() : (int)ids.size();
      OM_read_file_by_class(nullptr, f, "part", count, ids.data(), 0, &n, &objects);
      if (objects != nullptr) SM_free(objects);
    });
  }
  testkit::Raised read_ts(const std::string& bytes, TAG_file_s** file = nullptr) {
    return read(bytes, file, {"TS_part", "TS_holder", "TS_modern"});
  }
  // The file's one TO_thing, sub-file id 10, read whole; null (with the failure reported) when
  // the read fails or leaves no such object.
  OM_object_s* read_to_thing(of::File& f) {
    f.sub_file_ids.push_back(10);
    TAG_file_s* tf = nullptr;
    const testkit::Raised r = read(f.finish(), &tf, {"TO_thing"});
    EXPECT_EQ(0, r.code) << r.message;
    return r.code == 0 ? object_of(tf, 10) : nullptr;
  }

  static int instances(int class_id) { return OM_ask_world()->object_counts->values[class_id]; }

  OM_schema_s* current_ = nullptr;
  OM_schema_s* old_ = nullptr;
  std::unique_ptr<MemoryIo> io_;
};


// What a read of the standard TS file gave, for comparing reads.
struct TsObjects {
  std::vector<std::string> classes;
  std::vector<int> counts;
  std::vector<float> weights;
  std::vector<int> remarks;
  std::vector<std::string> labels;
  std::vector<int> flags;
  std::vector<int> values;
  std::vector<std::string> names;
  int length_mm = 0;
  bool operator==(const TsObjects&) const = default;
};

template <class T>
std::string joined(const std::vector<T>& items) {
  std::string out;
  for (const T& item : items) {
    std::ostringstream one;
    one << item;
    out += (out.empty() ? "" : ",") + one.str();
  }
  return "[" + out + "]";
}

void PrintTo(const TsObjects& t, std::ostream* os) {
  *os << "classes " << joined(t.classes) << " counts " << joined(t.counts) << " weights "
      << joined(t.weights) << " remarks " << joined(t.remarks) << " labels " << joined(t.labels)
      << " flags " << joined(t.flags) << " values " << joined(t.values) << " names "
      << joined(t.names) << " length_mm " << t.length_mm;
}

// The remark of a part: the value of the holder at the head of its holder chain, which must be
// the remark's.
int remark_of(const OM_object_s* part) {
  const OM_class_s* k = OM_ask_class_of_class_id(part->isa);
  const auto* chain = (const OM_attribute_s*)k->om_opt_att_values_att;
  if (chain == nullptr) {
    ADD_FAILURE() << "no holder chain";
    return 0;
  }
  OM_opt_att_value_s* head = nullptr;
  std::memcpy(&head, (const char*)part + chain->offset, sizeof head);
  const OM_attribute_s* remark = attribute_of(part, "remark");
  if (head == nullptr || head->attr_p != remark) {
    ADD_FAILURE() << "the remark is not at the head of the chain";
    return 0;
  }
  EXPECT_EQ(part, head->subobject_owner);
  return OM_ask_int(part, remark->id);
}

TsObjects ts_objects(TAG_file_s* f, int n_parts) {
  TsObjects t;
  for (int i = 0; i < n_parts; ++i) {
    OM_object_s* part = object_of(f, 10 + (unsigned)i);
    if (part == nullptr) {
      ADD_FAILURE() << "no part " << i;
      return t;
    }
    t.classes.push_back(class_of(part));
    t.counts.push_back(at<int16_t>(part, "count"));
    t.weights.push_back(at<float>(part, "weight"));
    t.remarks.push_back(remark_of(part));
    t.labels.push_back(OM_ask_string_chars(at<OM_string_s*>(part, "label")));
    t.flags.push_back(at<unsigned char>(part, "flag"));
  }
  OM_object_s* holder = object_of(f, 10 + (unsigned)n_parts);
  OM_object_s* legacy = object_of(f, 11 + (unsigned)n_parts);
  if (holder == nullptr || legacy == nullptr) {
    ADD_FAILURE() << "no holder or legacy object";
    return t;
  }
  t.classes.push_back(class_of(holder));
  EXPECT_EQ(object_of(f, 10), at<OM_object_s*>(holder, "part"));
  t.values = shorts(at<OM_variable_object_s*>(holder, "values"));
  const auto* names = at<OM_variable_object_s*>(holder, "names");
  if (names != nullptr) {
    EXPECT_EQ(OM_utf8_string_vla_c, names->isa);
  }
  t.names = texts(names);
  t.classes.push_back(class_of(legacy));
  t.length_mm = at<int32_t>(legacy, "length_mm");
  return t;
}

TsObjects expected_ts() {
  TsObjects t;
  t.classes = {"TS_part", "TS_part", "TS_holder", "TS_modern"};
  t.counts = {-5, 150};
  t.weights = {2.5f, -0.5f};
  t.remarks = {7, 8};
  t.labels = {"alpha", "beta"};
  t.flags = {0, 0};
  t.values = {1, -2, 30000};
  t.names = {"u8:na", "u8:nb"};
  t.length_mm = 25;
  return t;
}

const std::vector<Part> kTsParts = {{-5, 2.5, 7, "alpha", 3},
                                                       {150, -0.5, 8, "beta", -1}};

TEST_F(SchemaConvReadTest, TsVersion1DataComesInAsVersion2ObjectsInEveryFormAndFormat) {
  for (int format : {7, 6}) {
    for (bool compact : {false, true}) {
      SCOPED_TRACE(std::string(compact ? "compact" : "plain") + " format " + std::to_string(format));
      restart();
      make_ts();
      const int strings = instances(OM_string_c);
      const int utf8_strings = instances(OM_utf8_string_c);
      TAG_file_s* f = nullptr;
      const testkit::Raised r = read_ts(ts_file(kTsParts, format, compact), &f);
      ASSERT_EQ(0, r.code) << r.message;
      EXPECT_EQ(expected_ts(), ts_objects(f, 2));
      // Only the labels and the root's name became strings: the dropped strings, function
      // names, pointers and numbers left nothing behind.
      EXPECT_EQ(strings + 3, instances(OM_string_c));
      EXPECT_EQ(utf8_strings + 2, instances(OM_utf8_string_c));
      EXPECT_EQ(0, instances(OM_lookup_class("TS_special_part")));
      // The holder pointed to by the dropped old_ref was made once, by its own record.
      EXPECT_EQ(1, instances(OM_lookup_class("TS_holder")));
    }
  }
}

// A read that resolves only the listed classes selects a renamed class through its declared
// move: listing the new class reads the objects saved under the old name, and not listing it
// leaves them unread.
TEST_F(SchemaConvReadTest, OnlyListedClassesSelectARenamedClassThroughItsMove) {
  struct Case {
    std::vector<const char*> classes;
    int parts, modern;
  };
  const Case cases[] = {
      {{"TS_modern"}, 0, 1},
      {{"TS_part"}, 2, 0},
      {{"TS_part", "TS_modern"}, 2, 1},
  };
  for (int format : {7, 6}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("format " + std::to_string(format) + ", first listed " + c.classes[0] +
                   ", listed " + std::to_string(c.classes.size()));
      restart();
      make_ts();
      TAG_file_s* f = nullptr;
      const testkit::Raised r = read(ts_file(kTsParts, format, false), &f, c.classes, true);
      ASSERT_EQ(0, r.code) << r.message;
      EXPECT_EQ(c.parts, instances(OM_lookup_class("TS_part")));
      EXPECT_EQ(c.modern, instances(OM_lookup_class("TS_modern")));
      if (c.modern == 0) continue;
      OM_object_s* legacy = object_of(f, 13);
      ASSERT_NE(nullptr, legacy);
      EXPECT_EQ("TS_modern", class_of(legacy));
      EXPECT_EQ(25, at<int32_t>(legacy, "length_mm"));
    }
  }
}

// A class moved out of a schema that has no current version is compared with its moved class
// when the current class is chosen, in every format.
TEST_F(SchemaConvReadTest, AClassMovedOutOfASchemaWithoutCurrentVersionReadsIntoItsMovedClass) {
  static const OM_attribute_mapping_s mapping[1] = {{"size_mm", 62, "length_mm", 52}};
  for (int format : {7, 6}) {
    SCOPED_TRACE("format " + std::to_string(format));
    restart();
    make_current_schema("NS", 1, {{"NS_modern", "OM_tagged_object", 51,
                                   {{"length_mm", OM_int_type, 52}}}});
    OM_schema_s* os = make_old_schema(
        "OS", 1, {{"OS_legacy", "OM_tagged_object", 61, {{"size_mm", OM_int_type, 62}}}});
    OM_declare_class_moved("OS", 1, "OS_legacy", "NS", 1, "NS_modern", 1, mapping);
    const std::string bytes =
        file({{"OS", 1, "OS_legacy",
               {record(class_in(os, "OS_legacy"), {{"size_mm", {of::att_int(25)}}})}}},
             format, false)
            .finish();
    io_->add("part", bytes);
    TAG_file_s* f = tag_file();
    const int ids[] = {OM_lookup_class("NS_modern")};
    int n = 0;
    OM_object_s** objects = nullptr;
    const testkit::Raised r = testkit::raised(
        [&] { OM_read_file_by_class(nullptr, f, "part", -1, ids, 0x10, &n, &objects); });
    if (objects != nullptr) SM_free(objects);
    ASSERT_EQ(0, r.code) << r.message;
    EXPECT_EQ(1, n);
    OM_object_s* legacy = object_of(f, 10);
    ASSERT_NE(nullptr, legacy);
    EXPECT_EQ("NS_modern", class_of(legacy));
    EXPECT_EQ(25, at<int32_t>(legacy, "length_mm"));
  }
}

TEST_F(SchemaConvReadTest, AValueTheCurrentTypeCannotHoldFailsTheReadWithTheConvertersCode) {
  struct Case {
    int32_t count;
    double weight;
    int code;  // 0: read
  };
  const double big = 3.4028234663852886e38;
  const Case cases[] = {
      {-5, 1.0, 0},        {32767, 1.0, 0},   {40000, 1.0, 780006}, {-32769, 1.0, 780006},
      {1, 1e39, 780007},   {1, big, 0},       {1, -big, 0},         {1, -1e39, 780007},
      {1, (double)NAN, 0},
  };
  for (bool compact : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(compact ? "compact" : "plain") + " count " +
                   std::to_string(c.count) + " weight " + std::to_string(c.weight));
      restart();
      make_ts();
      TAG_file_s* f = nullptr;
      const testkit::Raised r =
          read_ts(ts_file({{c.count, c.weight, 1, "p", -1}}, 7, compact), &f);
      ASSERT_EQ(c.code, r.code) << r.message;
      if (c.code != 0) continue;
      OM_object_s* part = object_of(f, 10);
      ASSERT_NE(nullptr, part);
      EXPECT_EQ(c.count, at<int16_t>(part, "count"));
      const float weight = at<float>(part, "weight");
      if (std::isnan(c.weight))
        EXPECT_TRUE(std::isnan(weight));
      else
        EXPECT_EQ((float)c.weight, weight);
    }
  }
}

// A current class deleted after its old schema was compared leaves its old class mapping to
// no class: a later read of a file of the old schema drops that class's records as it drops
// those of any old class without a current one.
TEST_F(SchemaConvReadTest, AClassDeletedAfterTheComparisonHasItsOldRecordsDropped) {
  make_ts();
  CONV_compare_schemas(old_, current_);
  const OM_class_s* old_holder = old_class("TS_holder");
  OM_delete_class(OM_lookup_class("TS_holder"));
  EXPECT_EQ(-1, CONV_ask_new_class(old_holder->id));
  bool identical = true;
  EXPECT_EQ(nullptr, CONV_ask_new_class_p(const_cast<OM_class_s*>(old_holder), &identical));
  EXPECT_FALSE(identical);

  TAG_file_s* f = nullptr;
  const testkit::Raised r = read(ts_file(kTsParts, 7, false), &f, {"TS_part", "TS_modern"});
  ASSERT_EQ(0, r.code) << r.message;
  EXPECT_EQ(2, instances(OM_lookup_class("TS_part")));
  EXPECT_EQ(1, instances(OM_lookup_class("TS_modern")));
  ASSERT_NE(nullptr, object_of(f, 10));
  EXPECT_EQ(-5, at<int16_t>(object_of(f, 10), "count"));
  EXPECT_EQ(nullptr, object_of(f, 12));
  EXPECT_EQ(25, at<int32_t>(object_of(f, 13), "length_mm"));
}

// The change-class function of the TS tests: parts counting over 100 become special parts.
int special_when_many(OM_object_s* part) {
  return at<int16_t>(part, "count") > 100 ? OM_lookup_class("TS_special_part") : part->isa;
}

TEST_F(SchemaConvReadTest, AChangeClassFunctionMovesAPartIntoASubclassWithAllItsValues) {
  for (bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compact" : "plain");
    restart();
    make_ts();
    OM_register_change_obj_class_fn("TS", 1, "TS_part", special_when_many);
    TAG_file_s* f = nullptr;
    const testkit::Raised r = read_ts(ts_file(kTsParts, 7, compact), &f);
    ASSERT_EQ(0, r.code) << r.message;
    TsObjects expected = expected_ts();
    expected.classes[1] = "TS_special_part";
    // The moved part keeps every value read into it, its new holder among them.
    EXPECT_EQ(expected, ts_objects(f, 2));
    OM_object_s* special = object_of(f, 11);
    ASSERT_NE(nullptr, special);
    EXPECT_EQ(0, at<int32_t>(special, "grade"));
    EXPECT_EQ(object_of(f, 11), TAG_ask_pointer_of_tag(((OM_tagged_object_s*)special)->tag));
    // The object first read is gone: one object of each class.
    EXPECT_EQ(1, instances(OM_lookup_class("TS_part")));
    EXPECT_EQ(1, instances(OM_lookup_class("TS_special_part")));
  }
}

// Schema "TM": nodes pointing to nodes; version 2 makes n a short and adds TM_big, a node
// that holds more.
std::vector<ClassSpec> tm_v1() {
  return {{"TM_node", "OM_tagged_object", 50,
           {{"next", OM_pointer_type, 51}, {"n", OM_int_type, 52}, {"far", OM_pointer_type, 53}}}};
}
std::vector<ClassSpec> tm_v2() {
  return {{"TM_node", "OM_tagged_object", 50,
           {{"next", OM_pointer_type, 51}, {"n", OM_short_type, 52}, {"far", OM_pointer_type, 53}}},
          {"TM_big", "TM_node", 54, {{"extra", OM_int_type, 55}}}};
}

int big_when_large(OM_object_s* node) {
  return at<int16_t>(node, "n") > 100 ? OM_lookup_class("TM_big") : node->isa;
}

TEST_F(SchemaConvReadTest, AMovedObjectsFieldsThatWaitForLaterRecordsStillReceiveThem) {
  for (bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compact" : "plain");
    restart();
    make_current_schema("TM", 2, tm_v2());
    OM_schema_s* old = make_old_schema("TM", 1, tm_v1());
    OM_register_change_obj_class_fn("TM", 1, "TM_node", big_when_large);
    // Objects 1 to 4 (sub-file ids 10 to 13): n, next and far of each. Object 1 is moved and
    // waits for object 3 (moved too) and for an object of another file; object 3 waits for
    // itself; objects 2 and 4 refer back to object 1.
    struct Node {
      int32_t n;
      int64_t next;
      bool far;
    };
    const Node nodes[] = {{500, 3, true}, {1, 1, false}, {200, 3, false}, {2, 1, false}};
    of::File probe = file({}, 7, compact);
    of::FileRef gear;
    gear.name = "gear";
    const int32_t x = probe.refer(gear, 7, 1);
    std::vector<std::vector<of::Value>> records;
    for (const Node& n : nodes)
      records.push_back(record(class_in(old, "TM_node"),
                               {{"n", {of::att_int(n.n)}},
                                {"next", {of::index(n.next)}},
                                {"far", {n.far ? of::index(4 + 1 + x) : of::index(-1)}}}));
    of::File data = file({{"TM", 1, "TM_node", records}}, 7, compact);
    data.files = probe.files;
    data.externals = probe.externals;
    TAG_file_s* f = nullptr;
    const testkit::Raised r = read(data.finish(), &f, {"TM_node"});
    ASSERT_EQ(0, r.code) << r.message;
    OM_object_s* o[4];
    for (int i = 0; i < 4; ++i) {
      o[i] = object_of(f, 10 + (unsigned)i);
      ASSERT_NE(nullptr, o[i]);
      EXPECT_EQ(nodes[i].n, at<int16_t>(o[i], "n"));
    }
    EXPECT_EQ("TM_big", class_of(o[0]));
    EXPECT_EQ("TM_node", class_of(o[1]));
    EXPECT_EQ("TM_big", class_of(o[2]));
    EXPECT_EQ(o[2], at<OM_object_s*>(o[0], "next"));
    EXPECT_EQ(o[0], at<OM_object_s*>(o[1], "next"));
    EXPECT_EQ(o[2], at<OM_object_s*>(o[2], "next"));
    EXPECT_EQ(o[0], at<OM_object_s*>(o[3], "next"));
    // The reference to the other file is bound after the records, to the moved object's field.
    auto* stub = at<OM_stub_s*>(o[0], "far");
    ASSERT_TRUE(OM_is_stub(stub));
    EXPECT_NE(nullptr, OM__ask_stub_reference(stub, o[0], attribute_of(o[0], "far")->offset));
    EXPECT_EQ(2, instances(OM_lookup_class("TM_node")));
    EXPECT_EQ(2, instances(OM_lookup_class("TM_big")));
  }
}

TEST_F(SchemaConvReadTest, AChangeOfTypeThatCannotBeConvertedFailsTheReadNamingIt) {
  // TC_thing keeps attribute a (id 61) across versions with another type or shape, and a
  // number z after it.
  struct Case {
    const char* name;
    AttributeSpec saved, current;
    of::Value value;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"pointer", {"a", OM_pointer_type, 61}, {"a", OM_int_type, 61}, of::index(-1),
       kCannotConvert, "Cannot convert pointers yet"},
      {"tag", {"a", OM_tag_type, 61}, {"a", OM_int_type, 61}, of::index(-1), kCannotConvert,
       "Cannot convert tags yet"},
      {"function", {"a", OM_function_type, 61}, {"a", OM_int_type, 61}, of::function(""),
       kCannotConvert, "Cannot convert function pointers yet"},
      {"generic type", {"a", OM_ki_tag_type, 61}, {"a", OM_int_type, 61},
       of::kernel_tag(1, 2, 3), kCannotConvert, "Cannot convert generic types yet"},
      {"string", {"a", OM_string_type, 61}, {"a", OM_int_type, 61}, of::ref_string("text"),
       kCannotConvert, "Can not convert strings yet"},
      {"sub-object pointer", {"a", OM_pointer_type, 61, {}, OM_subobject_property},
       {"a", OM_int_type, 61}, of::sub(1, {}), kCannotConvert,
       "Cannot convert sub object pointers yet"},
      {"array into a number", {"a", OM_int_type, 61, {-1}}, {"a", OM_short_type, 61},
       of::ref_array({of::att_int(1)}), kCannotConvert, "Can not convert VLA into non-VLA"},
      {"array into a number of its type", {"a", OM_int_type, 61, {-1}}, {"a", OM_int_type, 61},
       of::ref_array({of::att_int(1)}), kCannotConvert, "Can not convert VLA into non-VLA"},
      {"number into an array", {"a", OM_int_type, 61}, {"a", OM_int_type, 61, {-1}},
       of::att_int(1), kCannotConvert, "can not convert non-VLA variable object"},
      {"shrunk array", {"a", OM_int_type, 61, {3}}, {"a", OM_int_type, 61, {2}}, of::att_int(1),
       kInternal, "Array attribute TC_thing::a has been reduced from length 3 to 2 - this is not supported"},
  };
  for (bool compact : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(compact ? "compact " : "plain ") + c.name);
      restart();
      make_current_schema("TC", 2, {{"TC_thing", "OM_tagged_object", 60,
                                     {c.current, {"z", OM_int_type, 62}}}});
      OM_schema_s* old = make_old_schema(
          "TC", 1, {{"TC_thing", "OM_tagged_object", 60, {c.saved, {"z", OM_int_type, 62}}}});
      std::vector<of::Value> a{c.value};
      // A fixed array stores one value per element.
      const int elements = c.saved.dims.empty() || c.saved.dims[0] < 0 ? 1 : c.saved.dims[0];
      for (int e = 1; e < elements; ++e) a.push_back(c.value);
      const std::string bytes =
          file({{"TC", 1, "TC_thing",
                 {record(class_in(old, "TC_thing"), {{"a", a}, {"z", {of::att_int(5)}}})}}},
               7, compact)
              .finish();
      const testkit::Raised r = read(bytes, nullptr, {"TC_thing"});
      EXPECT_EQ(c.code, r.code) << r.message;
      EXPECT_NE(std::string::npos, r.message.find(c.text)) << r.message;
    }
  }
}

TEST_F(SchemaConvReadTest, AValueOfAnAttributeMadeOptionalHeadsTheHoldersTheRecordHolds) {
  // o1 is optional in both versions; r is stored in version 1 and optional in version 2. In the
  // second layout r is the superclass's, so the record holds it before the holder chain.
  struct Layout {
    const char* name;
    std::vector<ClassSpec> saved, current;
  };
  const Layout layouts[] = {
      {"one class",
       {{"TO_thing", "OM_tagged_object", 70,
         {{"o1", OM_int_type, 71, {}, OM_optional_property},
          {"r", OM_int_type, 72},
          {"z", OM_int_type, 73}}}},
       {{"TO_thing", "OM_tagged_object", 70,
         {{"o1", OM_int_type, 71, {}, OM_optional_property},
          {"r", OM_int_type, 72, {}, OM_optional_property},
          {"z", OM_int_type, 73}}}}},
      {"inherited",
       {{"TO_base", "OM_tagged_object", 74, {{"r", OM_int_type, 72}}},
        {"TO_thing", "TO_base", 70,
         {{"o1", OM_int_type, 71, {}, OM_optional_property}, {"z", OM_int_type, 73}}}},
       {{"TO_base", "OM_tagged_object", 74, {{"r", OM_int_type, 72, {}, OM_optional_property}}},
        {"TO_thing", "TO_base", 70,
         {{"o1", OM_int_type, 71, {}, OM_optional_property}, {"z", OM_int_type, 73}}}}},
  };
  for (const Layout& layout : layouts) {
    for (bool compact : {false, true}) {
      SCOPED_TRACE(std::string(compact ? "compact " : "plain ") + layout.name);
      restart();
      make_current_schema("TO", 2, layout.current);
      OM_schema_s* old = make_old_schema("TO", 1, layout.saved);
      const OM_class_s* saved = class_in(old, "TO_thing");
      ASSERT_NE(nullptr, saved->om_opt_att_values_att);
      const std::string chain_name =
          OM_ask_string_chars(((const OM_attribute_s*)saved->om_opt_att_values_att)->name);
      of::File f = file({}, 7, compact);
      f.flags |= of::kOptAttTable;
      f.opt_atts = {of::opt_att("TO", 1, "TO_thing", "o1")};
      // Entry 3: the holder class of an int; then the classes of the records.
      f.classes.push_back(of::class_entry("OM", 1, "OM_opt_int_value", 0, 1));
      int16_t parent = 2;
      if (layout.saved.size() == 2) {
        f.classes.push_back(of::class_entry("TO", 1, "TO_base", 0, 2));
        parent = 4;
      }
      f.classes.push_back(of::class_entry("TO", 1, "TO_thing", 1, parent));
      f.records.push_back(
          {1, record(saved, {{chain_name, {of::holder_chain({of::holder(3, 0, {of::att_int(11)})})}},
                             {"r", {of::att_int(22)}},
                             {"z", {of::att_int(33)}}})});
      OM_object_s* thing = read_to_thing(f);
      ASSERT_NE(nullptr, thing);
      const OM_class_s* k = OM_ask_class_of_class_id(thing->isa);
      OM_opt_att_value_s* head = nullptr;
      std::memcpy(&head,
                  (const char*)thing + ((const OM_attribute_s*)k->om_opt_att_values_att)->offset,
                  sizeof head);
      ASSERT_NE(nullptr, head);
      EXPECT_EQ(attribute_of(thing, "r"), head->attr_p);
      EXPECT_EQ(thing, head->subobject_owner);
      ASSERT_NE(nullptr, head->next);
      EXPECT_EQ(attribute_of(thing, "o1"), head->next->attr_p);
      EXPECT_EQ(nullptr, head->next->next);
      // Each holder of a chain is owned by the one before it.
      EXPECT_EQ((OM_object_s*)head, head->next->subobject_owner);
      EXPECT_EQ(22, OM_ask_int(thing, attribute_of(thing, "r")->id));
      EXPECT_EQ(11, OM_ask_int(thing, attribute_of(thing, "o1")->id));
      EXPECT_EQ(33, at<int32_t>(thing, "z"));
    }
  }
}

// A variable-length array saved as a stored value and read for an attribute made optional: the
// holder's values are the saved array itself, as typed access reads them back.
TEST_F(SchemaConvReadTest, AnArrayMadeOptionalIsHeldAsTheArraySaved) {
  auto le32 = [](int32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += (char)((uint32_t)v >> (8 * i));
    return out;
  };
  for (bool compact : {false, true}) {
    for (bool by_hand : {false, true}) {
      SCOPED_TRACE(std::string(compact ? "compact" : "plain") + (by_hand ? " by hand" : ""));
      restart();
      make_current_schema("TO", 2, {{"TO_thing", "OM_tagged_object", 70,
                                     {{"r", OM_int_type, 72, {-1}, OM_optional_property},
                                      {"z", OM_int_type, 73}}}});
      OM_schema_s* old = make_old_schema(
          "TO", 1, {{"TO_thing", "OM_tagged_object", 70,
                     {{"r", OM_int_type, 72, {-1}}, {"z", OM_int_type, 73}}}});
      // Reference code 1, the count 3 and the elements 4, 5, 6.
      const of::Value array =
          !by_hand ? of::ref_array({of::att_int(4), of::att_int(5), of::att_int(6)})
          : compact ? of::raw("\x01\x04\x05\x06\x07")
                    : of::raw("\x01" + le32(3) + le32(4) + le32(5) + le32(6));
      of::File f = file({}, 7, compact);
      f.classes.push_back(of::class_entry("TO", 1, "TO_thing", 1, 2));
      f.records.push_back(
          {1, record(class_in(old, "TO_thing"), {{"r", {array}}, {"z", {of::att_int(33)}}})});
      OM_object_s* thing = read_to_thing(f);
      ASSERT_NE(nullptr, thing);
      const int id = attribute_of(thing, "r")->id;
      ASSERT_EQ(3, OM_ask_array_length(thing, id, 0, nullptr));
      int values[3] = {};
      OM_ask_ints(thing, id, 0, 3, values);
      EXPECT_EQ((std::vector<int>{4, 5, 6}), std::vector<int>(values, values + 3));
      EXPECT_EQ(33, at<int32_t>(thing, "z"));
    }
  }
}

// ---- With the schemas read from schema files ----

// The objects of the TS data file read under TS version 2: every value where version 2 keeps it;
// with the change-class function, the parts counting over 100 in TS_special_part.
void expect_ts_data(TAG_file_s* f, const of::TsData& data, bool special) {
  for (const of::TsPart& p : data.parts) {
    SCOPED_TRACE(p.label);
    OM_object_s* part = object_of(f, p.sub_file_id);
    ASSERT_NE(nullptr, part);
    EXPECT_EQ(special && p.count > 100 ? "TS_special_part" : "TS_part", class_of(part));
    EXPECT_EQ(p.count, at<int16_t>(part, "count"));
    EXPECT_EQ((float)p.weight, at<float>(part, "weight"));
    EXPECT_EQ(p.remark, remark_of(part));
    EXPECT_EQ(p.label, OM_ask_string_chars(at<OM_string_s*>(part, "label")));
    EXPECT_EQ(0, at<unsigned char>(part, "flag"));
  }
  for (const of::TsHolder& h : data.holders) {
    OM_object_s* holder = object_of(f, h.sub_file_id);
    ASSERT_NE(nullptr, holder);
    EXPECT_EQ(h.part < 0 ? nullptr : object_of(f, data.parts[(size_t)h.part].sub_file_id),
              at<OM_object_s*>(holder, "part"));
    EXPECT_EQ(std::vector<int>(h.values.begin(), h.values.end()),
              shorts(at<OM_variable_object_s*>(holder, "values")));
    std::vector<std::string> names;
    for (const std::string& n : h.names) names.push_back("u8:" + n);
    EXPECT_EQ(names, texts(at<OM_variable_object_s*>(holder, "names")));
  }
  OM_object_s* legacy = object_of(f, data.legacies[0].sub_file_id);
  ASSERT_NE(nullptr, legacy);
  EXPECT_EQ("TS_modern", class_of(legacy));
  EXPECT_EQ(data.legacies[0].size_mm, at<int32_t>(legacy, "length_mm"));
}


class SchemaFileConvReadTest : public SchemaConvReadTest {
 protected:
  // Reads the TS schema file of the version, as the current schema or as an old one whose
  // classes are then laid out, as the reader does with a schema it had read.
  testkit::Raised read_ts_schema(int version, bool as_current) {
    const std::string name = of::schema_file_name("TS", version);
    io_->add(name, of::ts_schema_file_bytes(version));
    return testkit::raised([&] {
      TAG_file_s* file = OM__establish_schema_file("TS", version);
      OM_read_schema_file(file, name.c_str(), as_current, 0, nullptr);
      if (!as_current) OM__initialise_loaded_classes();
    });
  }
};

TEST_F(SchemaFileConvReadTest, TsVersion1DataReadsAgainstSchemasReadFromTheirFiles) {
  for (bool special : {false, true}) {
    for (bool compact : {false, true}) {
      SCOPED_TRACE(std::string(compact ? "compact" : "plain") + (special ? " changing class" : ""));
      restart();
      testkit::Raised r = read_ts_schema(2, true);
      ASSERT_EQ(0, r.code) << r.message;
      r = read_ts_schema(1, false);
      ASSERT_EQ(0, r.code) << r.message;
      OM_declare_class_moved("TS", 1, "TS_legacy", "TS", 2, "TS_modern", 1, ts_legacy_mapping);
      if (special) OM_register_change_obj_class_fn("TS", 1, "TS_part", special_when_many);
      const of::TsData data = of::ts_data();
      of::TsDataOptions options;
      options.compact = compact;
      TAG_file_s* f = nullptr;
      r = read_ts(of::ts_data_file(data, options).finish(), &f);
      ASSERT_EQ(0, r.code) << r.message;
      expect_ts_data(f, data, special);
    }
  }
}

// The converted objects make a world the checker and the verification accept.
TEST_F(SchemaFileConvReadTest, TheWorldOfConvertedObjectsChecksAndVerifiesClean) {
  ASSERT_EQ(0, read_ts_schema(2, true).code);
  ASSERT_EQ(0, read_ts_schema(1, false).code);
  OM_declare_class_moved("TS", 1, "TS_legacy", "TS", 2, "TS_modern", 1, ts_legacy_mapping);
  // A whole read: what nothing refers to is not kept, so every object read hangs from the world.
  io_->add("part", of::ts_data_file(of::ts_data(), of::TsDataOptions{}).finish());
  TAG_file_s* f = tag_file();
  void* top = nullptr;
  testkit::Raised r = testkit::raised([&] { top = OM_read_file(f, "part"); });
  ASSERT_EQ(0, r.code) << r.message;
  testkit::om::expect_clean_world(log_, top, true);
}

// ---- With the schemas found by the schema search ----

class SearchConvReadTest : public SchemaConvReadTest {
 protected:
  void SetUp() override {
    SchemaConvReadTest::SetUp();
    ASSERT_FALSE(temp_.name().empty());
    ASSERT_EQ(0, CFI_initialize());
    of::write_ts_schemas(temp_.name());
    CONV_set_schema_directory(temp_.name().c_str());
  }
  void TearDown() override {
    int status = 0;
    fm1901(&status);
    SchemaConvReadTest::TearDown();
  }
  testkit::TempDir temp_{"schemaconv"};
};

TEST_F(SearchConvReadTest, TheCurrentVersionReadFromItsFileComparesTheSameAsItself) {
  ASSERT_NE(nullptr, CONV_read_current_schema("TS", 2));
  int class_id = 0;
  const testkit::Raised r = testkit::raised(
      [&] { EXPECT_EQ(OM_schema_same, OM_compare_schema_structures("TS", 2, &class_id)); });
  EXPECT_EQ(0, r.code) << r.message;
  EXPECT_EQ(-1, class_id);
}

TEST_F(SearchConvReadTest, TsVersion1DataFindsItsOldSchemaThroughTheSearch) {
  // TS 2 current from its file, or made at run time with the same object ids; TS 1 is read by
  // the search when the data needs it.
  for (bool from_file : {true, false}) {
    for (bool compact : {false, true}) {
      SCOPED_TRACE(std::string(compact ? "compact" : "plain") +
                   (from_file ? ", TS 2 read" : ", TS 2 made"));
      restart();
      if (from_file) {
        ASSERT_NE(nullptr, CONV_read_current_schema("TS", 2));
      } else {
        make_current_schema("TS", 2, ts_v2_classes());
        int class_id = 0;
        EXPECT_EQ(OM_schema_same, OM_compare_schema_structures("TS", 2, &class_id));
        EXPECT_EQ(-1, class_id);
      }
      ASSERT_EQ(nullptr, OM_lookup_schema("TS", 1));
      OM_declare_class_moved("TS", 1, "TS_legacy", "TS", 2, "TS_modern", 1, ts_legacy_mapping);
      const of::TsData data = of::ts_data();
      of::TsDataOptions options;
      options.compact = compact;
      TAG_file_s* f = nullptr;
      const testkit::Raised r = read_ts(of::ts_data_file(data, options).finish(), &f);
      ASSERT_EQ(0, r.code) << r.message;
      OM_schema_s* old = OM_lookup_schema("TS", 1);
      ASSERT_NE(nullptr, old);
      EXPECT_TRUE(old->doing_schema_evolution);
      expect_ts_data(f, data, false);
    }
  }
}

// A read of objects saved under an old schema version ends by handing them to the convertors
// registered for that version, once, with the file's root object; a convertor of a later version
// does not run.
struct ConvertorCall {
  OM_root_object_s* root = nullptr;
  int n_objects = 0;
  int parts = 0;
};
std::vector<ConvertorCall>* convertor_calls = nullptr;

void record_convertor(OM_root_object_s* root, int n_objects, OM_object_s** objects,
                      OM_mark_object_fn_t, void*) {
  ConvertorCall call{root, n_objects, 0};
  const int part = OM_lookup_class("TS_part");
  for (int i = 0; i < n_objects; ++i)
    if (objects[i] != nullptr && objects[i]->isa == part) ++call.parts;
  convertor_calls->push_back(call);
}

TEST_F(SearchConvReadTest, TheConvertorsOfTheOldVersionRunOnceOverTheObjectsRead) {
  std::vector<ConvertorCall> calls;
  convertor_calls = &calls;
  ASSERT_NE(nullptr, CONV_read_current_schema("TS", 2));
  CONV_register_schema_convertor("TS", 1, record_convertor);
  CONV_register_schema_convertor("TS", 0, [](OM_root_object_s*, int, OM_object_s**, OM_mark_object_fn_t,
                                             void*) { ADD_FAILURE() << "a convertor of version 0 ran"; });
  OM_declare_class_moved("TS", 1, "TS_legacy", "TS", 2, "TS_modern", 1, ts_legacy_mapping);
  const of::TsData data = of::ts_data();
  TAG_file_s* f = nullptr;
  const testkit::Raised r = read_ts(of::ts_data_file(data).finish(), &f);
  ASSERT_EQ(0, r.code) << r.message;
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(f, OM_ask_root_object_file_id(calls[0].root));
  EXPECT_EQ(1 + (int)(data.parts.size() + data.holders.size() + data.legacies.size()), calls[0].n_objects);
  EXPECT_EQ((int)data.parts.size(), calls[0].parts);
  convertor_calls = nullptr;
}

}  // namespace
