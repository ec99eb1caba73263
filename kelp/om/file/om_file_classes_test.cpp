// The class side of the object-file reader over the meta world and a small schema of its own:
// class-table entries filled as the table reader leaves them, then resolved, given current
// classes, laid out and looked up.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "kelp/conv/conv.h"
#include "kelp/conv/conv_classes.h"
#include "kelp/conv/conv_compare.h"
#include "kelp/om/access/om_opt_att_private.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_class_private.h"
#include "kelp/om/dictionary/om_layout.h"
#include "kelp/om/dictionary/om_meta.h"
#include "kelp/om/dictionary/om_schema.h"
#include "kelp/om/dictionary/om_schema_private.h"
#include "kelp/om/file/om_file_classes.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/sm/sm.h"
#include "testkit/files.h"
#include "testkit/om/memory_io.h"
#include "testkit/om/meta_world_test.h"
#include "testkit/omfile/omfile.h"

namespace {

using testkit::caught;

constexpr int kInternal = 65;
constexpr int kCorrupt = 580044;
constexpr int kNoSchemaFile = 780013;

bool has(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// One read's tables: the entries as the class-table reader fills them.
struct Tables {
  OM_read_data_s data{};
  std::vector<OM__file_class_entry_s> entries;
  std::vector<int> classes;

  explicit Tables(int format = 7) { data.format = format; }
  ~Tables() {
    if (data.old_schemas_capacity > 0) SM_free(data.old_schemas);
  }
  int add(const char* schema, int version, const char* name, int parent = -1, int count = 1) {
    OM__file_class_entry_s e{};
    e.kind = 2;
    std::strncpy(e.schema_name, schema, sizeof e.schema_name - 1);
    e.schema_version = version;
    std::strncpy(e.class_name, name, sizeof e.class_name - 1);
    e.parent = data.format == 7 ? parent : -2;
    e.instance_count = count;
    entries.push_back(e);
    return (int)entries.size() - 1;
  }
  // The request: classes selected (negative: only those resolved) and options.
  void select(std::vector<int> ids, bool negative, int options) {
    classes = std::move(ids);
    data.classes = classes.data();
    data.n_classes = (int)classes.size();
    data.selects_classes = true;
    data.negative_count = negative;
    data.subclasses = (options & 0x1) != 0;
    data.invert = (options & 0x2) != 0;
    data.load_classes_pre_v7 = (options & 0x8) != 0;
    data.non_current_schemas = (options & 0x10) != 0;
  }
  void sync() {
    data.entries = entries.data();
    data.n_entries = (int)entries.size();
    long n = 0;
    for (const auto& e : entries) n += e.instance_count;
    data.n_objects = (int)n;
  }
  void resolve() {
    sync();
    OM__resolve_file_classes(&data);
    OM__choose_current_classes(&data);
  }
  long lay_out() {
    sync();
    return OM__lay_out_file_objects(&data);
  }
  OM__file_class_entry_s& operator[](int i) { return entries[(size_t)i]; }
};

// The meta world with schema "S" 1: S_base under OM_tagged_object (attribute "count"), S_leaf
// under S_base, S_plain under OM_object, S_part under OM_subobject, and S_hidden under
// OM_object (attribute "gone"), which is in the schema but no current class.
class FileClassesTest : public testkit::om::MetaWorldTest {
 protected:
  void SetUp() override {
    MetaWorldTest::SetUp();
    schema_ = OM_create_schema("S", 1);
    base_ = OM_create_class(schema_, OM_tagged_object_c, "S_base");
    OM_create_attribute(base_, "count", OM_int_type, 0, nullptr, 0, -1);
    leaf_ = OM_create_class(schema_, base_, "S_leaf");
    plain_ = OM_create_class(schema_, OM_object_c, "S_plain");
    part_ = OM_create_class(schema_, OM_subobject_c, "S_part");
    hidden_ = OM_create_class(schema_, OM_object_c, "S_hidden");
    OM_create_attribute(hidden_, "gone", OM_int_type, 0, nullptr, 0, -1);
    for (int id : {base_, leaf_, plain_, part_, hidden_}) OM_initialise_class(id);
    OM_2hash_set_remove((OM_set_s*)OM_ask_world()->class_table,
                        (OM_object_s*)OM_ask_class_of_class_id(hidden_));
    previous_hook_ = OM__set_create_class_version_fn(nullptr);
    // Schemas that are not loaded are looked for in an empty place: none is found (780013).
    CONV_set_schema_directory(no_schemas_.name().c_str());
  }
  void TearDown() override {
    OM__set_create_class_version_fn(previous_hook_);
    MetaWorldTest::TearDown();
  }
  static OM_class_s* klass(int id) { return OM_ask_class_of_class_id(id); }

  OM_schema_s* schema_ = nullptr;
  int base_ = 0, leaf_ = 0, plain_ = 0, part_ = 0, hidden_ = 0;
  OM_create_class_version_fn_t previous_hook_ = nullptr;
  testkit::TempDir no_schemas_{"noschemas"};
};

// ---- Built-in entries ----

TEST_F(FileClassesTest, EachTypeAndFormHasItsHolderEntry) {
  Tables t;
  OM__init_builtin_entries(&t.data);
  int filled = 0;
  for (int type = -1; type <= 20; ++type) {
    for (bool is_array : {false, true}) {
      SCOPED_TRACE("type " + std::to_string(type) + (is_array ? " array" : " scalar"));
      const int holder = OM__opt_att_value_class(type, is_array);
      OM__file_class_entry_s* e = OM__builtin_entry(&t.data, type, is_array);
      if (holder < 0) {
        EXPECT_EQ(nullptr, e);
        continue;
      }
      ++filled;
      ASSERT_NE(nullptr, e);
      EXPECT_EQ(holder, e->current_class->id);
      EXPECT_EQ(e->current_class, e->file_class);
      EXPECT_STREQ(OM_ask_class_name(holder), e->class_name);
      EXPECT_TRUE(e->resolved);
      EXPECT_FALSE(e->tagged);
      EXPECT_EQ(-1, e->first_sub_file_id_index);
      EXPECT_EQ(-1, e->first_untagged_index);
    }
  }
  // 15 types with both forms, the link set with its array form only.
  EXPECT_EQ(31, filled);
}

// ---- Resolution, format 7 ----

TEST_F(FileClassesTest, MetaEntriesResolveToTheirCurrentClasses) {
  Tables t;
  t.add("OM", 1, "OM_root_object");
  t.add("om", 1, "OM_save_audit_trail");
  t.resolve();
  EXPECT_EQ(klass(OM_root_object_c), t[0].file_class);
  EXPECT_EQ(klass(OM_root_object_c), t[0].current_class);
  EXPECT_EQ(klass(OM_save_audit_trail_c), t[1].current_class);

  // A meta class that does not exist: bad data under checking, not read otherwise.
  Tables bad;
  bad.add("OM", 1, "OM_no_such_class");
  MACH__checking_level = 1;
  const auto r = caught([&] { bad.resolve(); });
  EXPECT_EQ(580039, r.code);
  EXPECT_TRUE(has(r.message, "Bad class id -1")) << r.message;
  MACH__checking_level = 0;
  Tables quiet;
  quiet.add("OM", 1, "OM_no_such_class");
  quiet.resolve();
  EXPECT_TRUE(quiet[0].resolved);
  EXPECT_EQ(nullptr, quiet[0].current_class);
}

TEST_F(FileClassesTest, ClassesResolveBelowTheirParentsInAnyTableOrder) {
  Tables t;
  // Children before their parents: the parents are resolved first all the same.
  const int leaf = t.add("S", 1, "S_leaf", 1);
  const int base = t.add("S", 1, "S_base", 2);
  const int tagged = t.add("OM", 1, "OM_tagged_object", 3);
  t.add("OM", 1, "OM_storable_object", 4);
  t.add("OM", 1, "OM_methodic_object", 5);
  t.add("OM", 1, "OM_object", -1);
  t.resolve();
  EXPECT_EQ(klass(leaf_), t[leaf].current_class);
  EXPECT_EQ(klass(base_), t[base].current_class);
  EXPECT_EQ(klass(OM_tagged_object_c), t[tagged].current_class);
  for (const auto& e : t.entries) EXPECT_TRUE(e.resolved) << e.class_name;
  EXPECT_EQ(0, t.data.n_old_schemas);
}

TEST_F(FileClassesTest, AParentOtherThanTheSuperclassAsksForAClassVersion) {
  Tables t;
  t.add("OM", 1, "OM_object");
  t.add("S", 1, "S_base", 0);  // S_base's superclass is OM_tagged_object
  for (int level : {0, 1}) {
    MACH__checking_level = level;
    t.entries[0].resolved = t.entries[1].resolved = false;
    const auto r = caught([&] { t.resolve(); });
    EXPECT_EQ(kInternal, r.code) << level;
    EXPECT_TRUE(has(r.message, "create_class_version_fn != NULL")) << r.message;
  }
  MACH__checking_level = 0;

  // With a hook, the version is made in the special conversion schema under the file's
  // parent, kept for later lookups, and compared with the current class of its name.
  static struct {
    int calls;
    OM_schema_s* schema;
    OM_class_s* klass;
    OM_class_s* superclass;
  } seen;
  seen = {};
  OM__set_create_class_version_fn([](OM_schema_s* s, OM_class_s* k, OM_class_s* sup) {
    seen = {seen.calls + 1, s, k, sup};
    return OM_ask_class_of_class_id(OM_lookup_class("S_plain"));
  });
  for (int round = 1; round <= 2; ++round) {
    t.entries[0].resolved = t.entries[1].resolved = false;
    t.resolve();
    EXPECT_EQ(klass(plain_), t[1].file_class);
    EXPECT_EQ(1, seen.calls);
  }
  EXPECT_EQ(OM_lookup_schema("Special conversion schema", 1), seen.schema);
  EXPECT_EQ(klass(base_), seen.klass);
  EXPECT_EQ(klass(OM_object_c), seen.superclass);
  EXPECT_EQ(base_, CONV_ask_new_class(plain_));
}

TEST_F(FileClassesTest, AClassVersionIsMadeOnceAndKnowsItsSchema) {
  static int calls;
  calls = 0;
  OM__set_create_class_version_fn([](OM_schema_s*, OM_class_s*, OM_class_s*) {
    ++calls;
    return OM_ask_class_of_class_id(OM_lookup_class("S_plain"));
  });
  // S_hidden is no current class: its version needs no comparison.
  OM_class_s* under = klass(OM_tagged_object_c);
  OM_class_s* v = CONV_lookup_class_version("S_hidden", schema_, under);
  EXPECT_EQ(klass(plain_), v);
  EXPECT_EQ(v, CONV_lookup_class_version("S_hidden", schema_, under));
  EXPECT_EQ(1, calls);
  // Under its own superclass it is the schema's class itself.
  EXPECT_EQ(klass(hidden_), CONV_lookup_class_version("S_hidden", schema_, klass(OM_object_c)));
  EXPECT_EQ(nullptr, CONV_lookup_class_version("S_none", schema_, nullptr));
  EXPECT_EQ(1, calls);
  EXPECT_EQ(schema_, CONV_schema_of_class_version(klass(base_)));
}

TEST_F(FileClassesTest, ClassVersionsOfAnEarlierStorageRunAreForgotten) {
  static OM_schema_s* made_in;
  static int calls;
  calls = 0;
  const OM_create_class_version_fn_t hook = [](OM_schema_s* s, OM_class_s*, OM_class_s*) {
    ++calls;
    made_in = s;
    return OM_ask_class_of_class_id(OM_lookup_class("S_plain"));
  };
  OM__set_create_class_version_fn(hook);
  CONV_lookup_class_version("S_hidden", schema_, klass(OM_tagged_object_c));
  EXPECT_EQ(1, calls);
  // The storage manager stops and starts again with a new world: the cache and the special
  // schema of the earlier run went with its storage.
  TearDown();
  SetUp();
  OM__set_create_class_version_fn(hook);
  EXPECT_EQ(klass(plain_),
            CONV_lookup_class_version("S_hidden", schema_, klass(OM_tagged_object_c)));
  EXPECT_EQ(2, calls);
  EXPECT_EQ(OM_lookup_schema("Special conversion schema", 1), made_in);
  EXPECT_EQ(schema_, CONV_schema_of_class_version(klass(hidden_)));
}

TEST_F(FileClassesTest, ParentIndicesOutsideTheTableOrInACircleAreCorrupt) {
  const struct {
    const char* what;
    std::vector<int> parents;
    const char* message;
  } rows[] = {
      {"self", {-1, 1}, "parent indices of class entry 1 run in a circle"},
      {"pair", {1, 0}, "run in a circle"},
      {"long circle", {1, 2, 3, 1}, "run in a circle"},
      {"beyond", {-1, 2}, "class entry 1 has parent index 2 outside"},
      {"below -1", {-2}, "class entry 0 has parent index -2 outside"},
  };
  for (const auto& row : rows) {
    for (bool layout : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (layout ? " layout" : " resolve"));
      Tables t;
      for (int p : row.parents) t.entries[(size_t)t.add("OM", 1, "OM_object")].parent = p;
      const auto r = caught([&] { layout ? (void)t.lay_out() : t.resolve(); });
      EXPECT_EQ(kCorrupt, r.code);
      EXPECT_TRUE(has(r.message, row.message)) << r.message;
    }
  }
}

TEST_F(FileClassesTest, ALongParentChainIsWalkedWithoutRecursion) {
  Tables t;
  constexpr int n = 200000;
  // Each entry's parent is the next one; the last names OM_tagged_object, so all are tagged.
  for (int i = 0; i < n - 1; ++i) t.add("OM", 1, "no_such_class", i + 1);
  t.add("X", 1, "OM_tagged_object", -1);
  t.sync();
  EXPECT_EQ(0, t.lay_out());
  EXPECT_TRUE(t[0].tagged);
  EXPECT_EQ(n - 2, t[n - 2].first_sub_file_id_index);
  // The named entry itself has no class and no parent.
  EXPECT_FALSE(t[n - 1].tagged);
  // Resolution goes up the same chain (the meta classes are unknown: not read).
  t.entries.pop_back();
  t.add("OM", 1, "OM_object", -1);
  t.resolve();
  EXPECT_TRUE(t[0].resolved);
  EXPECT_EQ(nullptr, t[0].current_class);
  EXPECT_EQ(klass(OM_object_c), t[n - 1].current_class);
}

// ---- Selection during resolution ----

TEST_F(FileClassesTest, WithANegativeCountUnselectedClassesAreNotResolved) {
  // S 2 is not loaded: resolving an entry of it reads the schema, which cannot be done here, so
  // an entry that is resolved shows by 780013.
  enum Listed { kRoot, kBase, kLeaf };
  const struct {
    int format;
    Listed listed;
    int options;
    bool reads_schema;
  } rows[] = {
      {7, kRoot, 0, false},     {7, kBase, 0, false},  {7, kBase, 0x1, true},
      {7, kLeaf, 0, true},      {7, kLeaf, 0x2, false}, {7, kRoot, 0x2, true},
      {5, kRoot, 0, false},     {5, kRoot, 0x8, true},  // load_classes_pre_v7
      {5, kLeaf, 0, true},
  };
  for (const auto& row : rows) {
    Tables t(row.format);
    t.add("S", 2, "S_leaf", -1);
    const int listed = row.listed == kRoot ? OM_root_object_c : row.listed == kBase ? base_ : leaf_;
    t.select({listed}, true, row.options);
    SCOPED_TRACE("format " + std::to_string(row.format) + " options " +
                 std::to_string(row.options) + " class " + OM_ask_class_name(listed));
    const auto r = caught([&] { t.resolve(); });
    if (row.reads_schema) {
      EXPECT_EQ(kNoSchemaFile, r.code);
      EXPECT_TRUE(has(r.message, "version 2 of schema \"S\"")) << r.message;
    } else {
      EXPECT_EQ(0, r.code) << r.message;
      EXPECT_EQ(nullptr, t[0].current_class);
      if (row.format == 7) {
        EXPECT_FALSE(t[0].resolved);
      }
    }
  }
}

TEST_F(FileClassesTest, OlderFormatsUseTheCurrentClassOfTheSavedSchemaVersion) {
  Tables t(5);
  t.add("S", 1, "S_leaf");
  t.add("s", 1, "S_plain");
  t.add("OM", 1, "OM_root_object");
  t.select({OM_root_object_c}, true, 0);
  t.resolve();
  EXPECT_EQ(klass(leaf_), t[0].current_class);
  EXPECT_EQ(klass(plain_), t[1].current_class);
  EXPECT_EQ(klass(OM_root_object_c), t[2].current_class);
  EXPECT_EQ(0, t.data.n_old_schemas);

  // A class the schema version does not have.
  Tables missing(5);
  missing.add("S", 1, "S_none");
  const auto r = caught([&] { missing.resolve(); });
  EXPECT_EQ(580063, r.code);
  EXPECT_TRUE(has(r.message, "Class \"S_none\" not found in old schema \"S 1\"")) << r.message;

  // Subobject classes are resolved whatever is selected.
  Tables part(5);
  part.add("S", 2, "S_part");
  part.select({OM_root_object_c}, true, 0);
  EXPECT_EQ(kNoSchemaFile, caught([&] { part.resolve(); }).code);
}

TEST_F(FileClassesTest, OldClassesAreReadOnlyIntoThemselvesWhenAllowed) {
  // A class record with a converter id stands for a class of an old schema.
  auto* old = (OM_class_s*)OM__alloc_in_main_area((int)sizeof(OM_class_s));
  std::memset(old, 0, sizeof *old);
  old->isa = (int16_t)OM_class_c;
  ASSERT_LT(CONV_allocate_class_id(old), -4);
  for (int options : {0, 0x10}) {
    Tables t;
    t.add("S", 1, "S_old");
    t.sync();
    t[0].file_class = old;
    t.data.non_current_schemas = options != 0;
    OM__choose_current_classes(&t.data);
    EXPECT_EQ(options != 0 ? old : nullptr, t[0].current_class) << options;
    EXPECT_EQ(old, t[0].file_class);
  }
  OM__free(old, (int)sizeof(OM_class_s), false);
}

// ---- Layout ----

TEST_F(FileClassesTest, ObjectsAreNumberedByEntryWithTaggedAndUntaggedCounters) {
  Tables t;
  t.add("S", 1, "S_base", 4, 3);   // tagged: objects 0-2, sub-file ids 0-2
  t.add("S", 1, "S_plain", 5, 0);  // nothing
  t.add("S", 1, "S_plain", 5, 2);  // untagged: objects 3-4, untagged 0-1
  t.add("S", 1, "S_leaf", 0, 4);   // tagged: objects 5-8, sub-file ids 3-6
  t.add("OM", 1, "OM_tagged_object", -1, 0);
  t.add("OM", 1, "OM_object", -1, 1);  // untagged: object 9, untagged 2
  t.resolve();
  EXPECT_EQ(0, t.lay_out());
  const struct {
    long object;
    int entry;
    long sub_file_id_index;  // -1: untagged
    long untagged_index;
  } rows[] = {
      {0, 0, 0, -1}, {2, 0, 2, -1}, {3, 2, -1, 0}, {4, 2, -1, 1},
      {5, 3, 3, -1}, {8, 3, 6, -1}, {9, 5, -1, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE("object " + std::to_string(r.object));
    EXPECT_EQ(r.entry, OM__file_entry_of_object(&t.data, r.object));
    if (r.sub_file_id_index >= 0) {
      EXPECT_EQ(r.sub_file_id_index, OM__sub_file_id_index_of_object(&t.data, r.object));
      const auto e = caught([&] { OM__untagged_index_of_object(&t.data, r.object); });
      EXPECT_TRUE(has(e.message, "asking untagged index of tagged object")) << e.message;
    } else {
      EXPECT_EQ(r.untagged_index, OM__untagged_index_of_object(&t.data, r.object));
      const auto e = caught([&] { OM__sub_file_id_index_of_object(&t.data, r.object); });
      EXPECT_TRUE(has(e.message, "asking sub file id index of non-tagged object")) << e.message;
    }
    EXPECT_EQ(t[r.entry].current_class->id, OM__class_id_of_file_object(&t.data, r.object));
  }
  for (long bad : {-1L, 10L, (long)INT_MAX + 1}) {
    const auto e = caught([&] { OM__file_entry_of_object(&t.data, bad); });
    EXPECT_EQ(kInternal, e.code);
    EXPECT_TRUE(has(e.message, "outside of file")) << e.message;
  }
}

TEST_F(FileClassesTest, AnObjectWithoutACurrentClassHasTheClassOfItsName) {
  Tables t;
  t.add("OM", 1, "OM_root_object", -1, 1);
  t.add("S", 1, "S_plain", -1, 2);  // not selected: left without a class
  t.add("S", 9, "gone", -1, 1);
  t.select({OM_root_object_c}, true, 0);
  t.resolve();
  t.lay_out();
  ASSERT_EQ(nullptr, t[1].current_class);
  EXPECT_EQ(OM_root_object_c, OM__class_id_of_file_object(&t.data, 0));
  EXPECT_EQ(plain_, OM__class_id_of_file_object(&t.data, 2));
  EXPECT_EQ(plain_, t[1].class_id_cache);
  EXPECT_EQ(OM_null_class_id, OM__class_id_of_file_object(&t.data, 3));
}

TEST_F(FileClassesTest, EntriesWithoutAClassAreTaggedByTheirParents) {
  // Format 7: the parent chain reaches an entry named OM_tagged_object, or an entry decided
  // tagged before the entry (entries are decided in table order); else untagged. The gone_*
  // classes exist nowhere, so those entries have no class.
  Tables t;
  const struct {
    const char* name;
    int parent;
    bool tagged;
  } rows[] = {
      {"gone_a", 1, false},  // its parent is tagged, but decided after it
      {"OM_root_object", -1, true},
      {"gone_b", 1, true},  // the root entry is decided before it
      {"gone_c", 4, true},  // through gone_d to the root entry, decided before it
      {"gone_d", 1, true},
      {"gone_e", 6, true},  // by the name
      {"OM_tagged_object", -1, true},
      {"gone_f", 8, false},
      {"OM_object", -1, false},
      {"gone_g", -1, false},
  };
  for (const auto& r : rows) t.add(r.name[0] == 'g' ? "S" : "OM", 1, r.name, r.parent);
  t.select({OM_root_object_c}, true, 0);
  t.resolve();
  t.lay_out();
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(rows[i].tagged, t[(int)i].tagged) << rows[i].name;
    if (rows[i].name[0] == 'g') {
      EXPECT_EQ(nullptr, t[(int)i].current_class) << rows[i].name;
    }
  }

  Tables older(4);
  older.add("S", 9, "gone");
  older.add("S", 1, "S_plain");
  older.select({OM_root_object_c}, true, 0);
  older.resolve();
  older.lay_out();
  EXPECT_EQ(nullptr, older[0].current_class);
  EXPECT_TRUE(older[0].tagged);
  EXPECT_FALSE(older[1].tagged);
}

TEST_F(FileClassesTest, SelectionCountsOnlyTheListedClassesThemselves) {
  // Entries: root (1), audit trail (1), S_base (2), S_leaf (3), S_plain (4).
  auto make = [](Tables& t) {
    t.add("OM", 1, "OM_root_object", -1, 1);
    t.add("OM", 1, "OM_save_audit_trail", -1, 1);
    t.add("OM", 1, "OM_tagged_object", -1, 0);
    t.add("S", 1, "S_base", 2, 2);
    t.add("S", 1, "S_leaf", 3, 3);
    t.add("OM", 1, "OM_object", -1, 0);
    t.add("S", 1, "S_plain", 5, 4);
  };
  const struct {
    const char* what;
    int options;
    bool root_known;
    std::vector<bool> selected;  // root, audit, base, leaf, plain
    std::vector<bool> explicitly;
    long count;
  } rows[] = {
      {"listed only", 0, false, {1, 1, 1, 0, 0}, {0, 0, 1, 0, 0}, 2},
      {"with subclasses", 0x19, false, {1, 1, 1, 1, 0}, {0, 0, 1, 0, 0}, 2},
      {"inverted", 0x2, false, {1, 1, 0, 1, 1}, {0, 0, 1, 0, 0}, 0},
      {"inverted with subclasses", 0x3, false, {1, 1, 0, 0, 1}, {0, 0, 1, 0, 0}, 0},
      {"root known", 0, true, {0, 0, 1, 0, 0}, {0, 0, 1, 0, 0}, 2},
      {"root known, inverted", 0x2, true, {1, 1, 0, 1, 1}, {0, 0, 1, 0, 0}, 0},
  };
  const int rows_of_entries[] = {0, 1, 3, 4, 6};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Tables t;
    make(t);
    t.select({base_}, false, row.options);
    // Only whether a root is known counts here.
    t.data.root_object = row.root_known ? (OM_root_object_s*)&t : nullptr;
    t.resolve();
    EXPECT_EQ(row.count, t.lay_out());
    for (size_t k = 0; k < 5; ++k) {
      const auto& e = t[rows_of_entries[k]];
      EXPECT_EQ((bool)row.selected[k], e.selected) << e.class_name;
      EXPECT_EQ((bool)row.explicitly[k], e.explicitly_selected) << e.class_name;
    }
  }

  // A request that selects no classes selects no entry.
  Tables whole;
  make(whole);
  whole.resolve();
  EXPECT_EQ(0, whole.lay_out());
  for (const auto& e : whole.entries) EXPECT_FALSE(e.selected) << e.class_name;
}

// ---- Optional-attribute handle table ----

TEST_F(FileClassesTest, OptionalAttributeEntriesResolveToTheirAttributePair) {
  Tables t;
  auto entry = [](const char* schema, int version, const char* klass, const char* attribute) {
    OM__file_opt_att_entry_s e{};
    e.kind = 3;
    std::strncpy(e.schema_name, schema, sizeof e.schema_name - 1);
    e.schema_version = version;
    std::strncpy(e.class_name, klass, sizeof e.class_name - 1);
    std::strncpy(e.attribute_name, attribute, sizeof e.attribute_name - 1);
    return e;
  };
  const int count_id = OM_lookup_attribute("count");
  auto good = entry("S", 1, "S_leaf", "count");
  OM__resolve_opt_att_entry(&t.data, &good);
  EXPECT_EQ(OM_ask_attribute_p(leaf_, count_id), good.current_attribute);
  EXPECT_EQ(good.current_attribute, good.old_attribute);

  // While a schema file is read as current, any version names the current schema.
  Tables schema_file;
  schema_file.data.schema_file = true;
  schema_file.data.as_current = true;
  auto later = entry("S", 7, "S_leaf", "count");
  OM__resolve_opt_att_entry(&schema_file.data, &later);
  EXPECT_EQ(good.current_attribute, later.old_attribute);
  later = entry("S", 7, "S_leaf", "count");
  EXPECT_EQ(kNoSchemaFile, caught([&] { OM__resolve_opt_att_entry(&t.data, &later); }).code);

  const struct {
    OM__file_opt_att_entry_s e;
    int code;
    const char* message;
  } rows[] = {
      {entry("S", 1, "S_leaf", "missing"), 580067, "Old attribute \"missing\" not found"},
      // In the schema but not current: found there without regard to case, with no current
      // attribute to read it into.
      {entry("S", 1, "S_hidden", "GONE"), 580067, "Current attribute for \"GONE\" not found"},
      {entry("S", 1, "S_none", "count"), 580063, "Class \"S_none\" not found in old schema"},
      // A schema that is not loaded would be read, which cannot be done yet.
      {entry("T", 3, "S_leaf", "count"), kNoSchemaFile, "version 3 of schema \"T\""},
  };
  for (const auto& row : rows) {
    auto e = row.e;
    const auto r = caught([&] { OM__resolve_opt_att_entry(&t.data, &e); });
    EXPECT_EQ(row.code, r.code) << row.message;
    EXPECT_TRUE(has(r.message, row.message)) << r.message;
  }
}

// ---- The schema converter's answers for current classes ----

TEST_F(FileClassesTest, CurrentClassesNeedNoConversion) {
  bool identical = false;
  EXPECT_EQ(nullptr, CONV_ask_new_class_p(klass(base_), &identical));
  EXPECT_TRUE(identical);

  OM_attribute_s* count = OM_ask_attribute_p(base_, OM_lookup_attribute("count"));
  bool changed = true;
  int offset = 0, properties = 1;
  OM_attribute_s* new_attribute = count;
  CONV_conversion_fn_t fn = [](int, const void*, void*) {};
  CONV_ask_attribute_info(klass(base_), count, &changed, &offset, &properties, &new_attribute,
                          &fn);
  EXPECT_FALSE(changed);
  EXPECT_EQ(-1, offset);
  EXPECT_EQ(0, properties);
  EXPECT_EQ(nullptr, new_attribute);
  EXPECT_EQ(nullptr, fn);

  OM_attribute_s null_attribute{};
  MACH__checking_level = 1;
  const auto r = caught([&] {
    CONV_ask_attribute_info(klass(base_), &null_attribute, &changed, &offset, &properties,
                            &new_attribute, &fn);
  });
  EXPECT_EQ(kInternal, r.code);
  EXPECT_TRUE(has(r.message, "attribute_id != OM_null_attribute")) << r.message;
}

TEST_F(FileClassesTest, SchemasThatAreNotLoadedCannotBeRead) {
  for (bool non_current : {false, true}) {
    const auto r = caught([&] {
      non_current ? CONV_read_non_current_schema("Parts", 12, 0, nullptr)
                  : CONV_read_schema("Parts", 12, 0, nullptr);
    });
    EXPECT_EQ(kNoSchemaFile, r.code);
    const std::string expected =
        "Could not find schema transmit file for version 12 of schema \"Parts\" in directory \"" +
        no_schemas_.name() + "\"";
    EXPECT_TRUE(has(r.message, expected.c_str())) << r.message;
  }
  CONV_schemas_loaded(true);
  CONV_schemas_loaded(false);
}

TEST_F(FileClassesTest, AClassVersionNeedsItsHook) {
  for (int level : {0, 1}) {
    MACH__checking_level = level;
    const auto r = caught([&] { OM_create_class_version(schema_, klass(base_), nullptr); });
    EXPECT_EQ(kInternal, r.code);
    EXPECT_TRUE(has(r.message, "create_class_version_fn != NULL")) << r.message;
  }
  OM__set_create_class_version_fn([](OM_schema_s*, OM_class_s*, OM_class_s*) {
    return (OM_class_s*)nullptr;
  });
  const auto r = caught([&] { OM_create_class_version(schema_, klass(base_), nullptr); });
  EXPECT_EQ(kInternal, r.code);
  EXPECT_TRUE(has(r.message, "made no version of class S_base")) << r.message;
}

// ---- Through the reader, from files the test writer lays out ----

namespace of = testkit::omfile;

// A file of the classes; each object has a one-byte record and a sub-file id.
std::string file_of(std::vector<of::ClassEntry> classes, int format = 7,
                    std::vector<of::OptAttEntry> opt_atts = {}) {
  of::File f;
  f.format = format;
  int n = 0;
  for (const auto& c : classes) n += c.count;
  f.classes = std::move(classes);
  if (!opt_atts.empty()) {
    f.flags |= of::kOptAttTable;
    f.opt_atts = std::move(opt_atts);
  }
  for (int i = 0; i < n; ++i) {
    f.records.push_back({i, {of::i8(0)}});
    f.sub_file_ids.push_back(100 + i);
  }
  return f.finish();
}

OM__file_tables_dump_s read_tables(const std::string& bytes, OM__file_tables_request_s request) {
  testkit::om::MemoryIo io;
  io.add("part", bytes);
  request.name = "part";
  OM__file_tables_dump_s d;
  OM__read_file_tables(request, &d);
  return d;
}

OM__file_tables_request_s by_class(const std::vector<int>& classes, bool negative, int options) {
  OM__file_tables_request_s r;
  r.by_class = true;
  r.classes = classes.data();
  r.n_classes = negative ? -(int)classes.size() : (int)classes.size();
  r.options = options;
  r.returned_array = true;
  return r;
}

TEST_F(FileClassesTest, AByClassReadSelectsAndCountsFromTheClassTable) {
  const std::string bytes = file_of({
      of::class_entry("OM", 1, "OM_root_object", 1),
      of::class_entry("OM", 1, "OM_tagged_object", 0),
      of::class_entry("S", 1, "S_base", 2, 1),
      of::class_entry("S", 1, "S_leaf", 3, 2),
      of::class_entry("OM", 1, "OM_object", 0),
      of::class_entry("S", 1, "S_plain", 4, 4),
  });
  const std::vector<int> base{base_};
  // As the part reader asks: only the listed classes and their subclasses are resolved.
  OM__file_tables_dump_s d = read_tables(bytes, by_class(base, true, 0x19));
  ASSERT_EQ(6u, d.entries.size());
  EXPECT_EQ(klass(leaf_), d.entries[3].current_class);
  EXPECT_FALSE(d.entries[5].resolved);
  EXPECT_EQ(nullptr, d.entries[5].current_class);
  const bool selected[] = {true, false, true, true, false, false};
  const bool explicitly[] = {false, false, true, false, false, false};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(selected[i], d.entries[i].selected) << d.entries[i].class_name;
    EXPECT_EQ(explicitly[i], d.entries[i].explicitly_selected) << d.entries[i].class_name;
  }
  EXPECT_EQ(2, d.returned_size);
  // Objects 1-5 of S_base and S_leaf are tagged, S_plain's are untagged.
  EXPECT_EQ(1, d.entries[2].first_sub_file_id_index);
  EXPECT_EQ(3, d.entries[3].first_sub_file_id_index);
  EXPECT_EQ(0, d.entries[5].first_untagged_index);

  // Inverted, with every class resolved: the listed class is not read and nothing is counted.
  d = read_tables(bytes, by_class(base, false, 0x3));
  const bool inverted[] = {true, false, false, false, false, true};
  for (size_t i = 0; i < 6; ++i)
    EXPECT_EQ(inverted[i], d.entries[i].selected) << d.entries[i].class_name;
  EXPECT_TRUE(d.entries[2].explicitly_selected);
  EXPECT_EQ(0, d.returned_size);
}

TEST_F(FileClassesTest, AClassOfASchemaNobodyHasIsReadOnlyWhenSelected) {
  const std::string bytes = file_of({
      of::class_entry("OM", 1, "OM_root_object", 1),
      of::class_entry("Gone", 4, "G_thing", 2),
  });
  const std::vector<int> root{OM_root_object_c};
  OM__file_tables_dump_s d = read_tables(bytes, by_class(root, true, 0));
  EXPECT_FALSE(d.entries[1].resolved);
  EXPECT_EQ(nullptr, d.entries[1].current_class);
  EXPECT_FALSE(d.entries[1].tagged);
  // Without the negative count every entry is resolved: the schema would have to be read.
  const auto r = caught([&] { read_tables(bytes, by_class(root, false, 0)); });
  EXPECT_EQ(kNoSchemaFile, r.code);
  EXPECT_TRUE(has(r.message, "version 4 of schema \"Gone\"")) << r.message;
}

TEST_F(FileClassesTest, AnOlderFormatResolvesCurrentClassesAndCountsTheRestTagged) {
  const std::string bytes = file_of(
      {
          of::class_entry("OM", 1, "OM_root_object", 1),
          of::class_entry("Gone", 4, "G_thing", 2),
          of::class_entry("S", 1, "S_plain", 1),
      },
      5);
  const std::vector<int> root{OM_root_object_c};
  const OM__file_tables_dump_s d = read_tables(bytes, by_class(root, true, 0));
  EXPECT_EQ(nullptr, d.entries[1].current_class);
  EXPECT_TRUE(d.entries[1].tagged);
  EXPECT_EQ(1, d.entries[1].first_sub_file_id_index);
  EXPECT_EQ(klass(plain_), d.entries[2].current_class);
  EXPECT_EQ(0, d.entries[2].first_untagged_index);
  // load_classes_pre_v7 reads the schema of the unselected class too.
  EXPECT_EQ(kNoSchemaFile, caught([&] { read_tables(bytes, by_class(root, true, 0x8)); }).code);
}

TEST_F(FileClassesTest, TheReaderResolvesItsOptionalAttributeTable) {
  const std::vector<of::ClassEntry> classes{of::class_entry("OM", 1, "OM_root_object", 1)};
  const OM__file_tables_dump_s d =
      read_tables(file_of(classes, 7, {of::opt_att("S", 1, "S_leaf", "count")}), {});
  ASSERT_EQ(1u, d.opt_atts.size());
  EXPECT_EQ(OM_ask_attribute_p(leaf_, OM_lookup_attribute("count")),
            d.opt_atts[0].current_attribute);
  EXPECT_EQ(d.opt_atts[0].current_attribute, d.opt_atts[0].old_attribute);

  const auto r = caught([&] {
    read_tables(file_of(classes, 7,
                        {of::opt_att("S", 1, "S_leaf", "count"),
                         of::opt_att("S", 1, "S_hidden", "gone")}),
                {});
  });
  EXPECT_EQ(580067, r.code);
  EXPECT_TRUE(has(r.message, "Current attribute for \"gone\" not found")) << r.message;
}

}  // namespace
