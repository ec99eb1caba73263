// The schema registry and the property bits of classes and attributes.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "kelp/conv/conv.h"
#include "kelp/om/dictionary/om_schema_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/sets/om_set_private.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"
#include "testkit/om/fixture_world_test.h"
#include "testkit/om/meta_world_test.h"

namespace {

using testkit::caught;
using namespace testkit::om;

// What a refused call must leave as it was: every instance count and the schema table.
struct Snapshot {
  // The instance counts are copied byte for byte into a string, so one comparison covers all
  // classes and the copy keeps its values when the live counts change.
  std::string counts;
  // The table holds one entry per schema name, so a second version of a known name shows up in the
  // counts and not here.
  int schemas;
  static Snapshot take() {
    const OM_int_vla_s* c = OM_ask_world()->object_counts;
    return {std::string((const char*)c->values, sizeof(int32_t) * (size_t)c->number_of_elements),
            OM_set_sizeof(OM_ask_world()->schema_table)};
  }
  bool operator==(const Snapshot&) const = default;
};

class SchemaTest : public FixtureWorldTest {
 protected:
  // A class record in no schema, for the class search and the current-schema rule.
  OM_class_s* class_record(const char* name, int id) {
    // The record is made as a plain object rather than through class creation. Callers here pass
    // id 0 and, where the test needs a real id, let CONV_allocate_class_id assign one.
    auto* c = (OM_class_s*)OM_create_object(OM_class_c);
    c->name = OM_create_string(name);
    c->id = id;
    return c;
  }
};

TEST_F(SchemaTest, VersionsOutsideZeroTo999AreRefusedBeforeAnyChange) {
  // Both ends of the range and a middle value are accepted; the direct neighbours -1 and 1000 and
  // the two integer extremes are refused.
  const struct {
    int version;
    bool accepted;
  } rows[] = {{0, true},     {999, true},      {500, true},     {-1, false},
              {1000, false}, {INT_MIN, false}, {INT_MAX, false}};
  for (const auto& r : rows) {
    // Taken anew in each round, because every accepted row adds a schema and so changes the counts
    // that the next refusal is compared with.
    const Snapshot before = Snapshot::take();
    OM_schema_s* made = nullptr;
    const testkit::Raised got = caught([&] { made = OM_create_schema("RANGE", r.version); });
    if (r.accepted) {
      EXPECT_EQ(0, got.code) << r.version;
      ASSERT_NE(nullptr, made);
      EXPECT_EQ(r.version, OM_ask_version_of_schema(made));
      EXPECT_EQ(made, OM_lookup_schema("RANGE", r.version));
      continue;
    }
    EXPECT_EQ(580048, got.code) << r.version;
    // Only the first line of the message is compared. Without a newline, find gives npos and
    // substr keeps the whole text.
    EXPECT_EQ("attempt to create schema with invalid version " + std::to_string(r.version),
              got.message.substr(0, got.message.find('\n')));
    EXPECT_TRUE(before == Snapshot::take()) << r.version;
    EXPECT_EQ(nullptr, OM_lookup_schema("RANGE", r.version));
  }
}

TEST_F(SchemaTest, TheRecordHoldsItsNameVersionAndNoClasses) {
  OM_schema_s* s = OM_create_schema("OM_BASIC", 8);
  EXPECT_EQ(OM_schema_c, s->isa);
  EXPECT_STREQ("OM_BASIC", OM_ask_string_chars(s->name));
  // The name is the world's shared string, with this schema's reference.
  EXPECT_EQ(s->name, OM__intern_string("OM_BASIC"));
  // Interning the same text just above returned the shared string without adding a reference, so
  // the count is still the one held by the schema.
  EXPECT_EQ(1, s->name->reference_count);
  EXPECT_EQ(8, s->version);
  EXPECT_EQ(nullptr, s->first_class);
  EXPECT_EQ(nullptr, s->next);
  EXPECT_EQ(nullptr, s->root_object);
  EXPECT_EQ(0u, s->tag);
  EXPECT_FALSE(s->doing_schema_evolution);
  EXPECT_EQ(1, OM_ask_world()->object_counts->values[OM_schema_c]);
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(SchemaTest, ADuplicateNameAndVersionIsRefusedWhateverTheCase) {
  OM_create_schema("Dup", 1);
  const Snapshot before = Snapshot::take();
  // The refusal ignores case, yet its message repeats the name as the caller spelled it, so the
  // expected text is built from the loop variable.
  for (const char* name : {"Dup", "DUP", "dup"}) {
    const testkit::Raised got = caught([&] { OM_create_schema(name, 1); });
    EXPECT_EQ(580016, got.code) << name;
    EXPECT_EQ(std::string("attempt to create duplicate schema name \"") + name + "\" version 1",
              got.message.substr(0, got.message.find('\n')));
    EXPECT_TRUE(before == Snapshot::take()) << name;
  }
  // The duplicate check comes first: a duplicate with a bad version reports the duplicate.
  OM_schema_s* bad = OM_create_schema("Dup", 2);
  // Creation would refuse version 1000, so it is set on an existing schema. The next call then
  // breaks both rules at once, and the code 580016 instead of 580048 shows which check runs first.
  OM_set_version_of_schema(bad, 1000);
  EXPECT_EQ(580016, caught([] { OM_create_schema("Dup", 1000); }).code);
}

TEST_F(SchemaTest, VersionsChainBehindTheFirstNewestFirst) {
  OM_schema_s* v1 = OM_create_schema("Chain", 1);
  OM_schema_s* v2 = OM_create_schema("Chain", 2);
  OM_schema_s* v3 = OM_create_schema("CHAIN", 3);
  // Each new version goes in directly behind the head: 1, then 1-2, then 1-3-2. The head never
  // moves, and "CHAIN" joins the chain of "Chain" because names are matched without case.
  EXPECT_EQ(v3, v1->next);
  EXPECT_EQ(v2, v3->next);
  EXPECT_EQ(nullptr, v2->next);
  // One entry per name in the table.
  EXPECT_EQ(1, OM_set_sizeof(OM_ask_world()->schema_table));
  // Besides the three hits in different spellings, the rows cover a version that is absent from
  // the chain, a longer name that shares a prefix, and a null name, which answers null instead of
  // raising.
  const struct {
    const char* name;
    int version;
    OM_schema_s* expected;
  } rows[] = {{"Chain", 1, v1},      {"chain", 2, v2},       {"CHAIN", 3, v3},
              {"Chain", 4, nullptr}, {"Chains", 1, nullptr}, {nullptr, 1, nullptr}};
  for (const auto& r : rows)
    EXPECT_EQ(r.expected, OM_lookup_schema(r.name, r.version))
        << (r.name != nullptr ? r.name : "(null)") << " " << r.version;
}

TEST_F(SchemaTest, TheCurrentSchemaIsTheFirstWithAPositiveFirstClass) {
  OM_schema_s* v1 = OM_create_schema("Cur", 1);
  OM_schema_s* v2 = OM_create_schema("Cur", 2);
  OM_schema_s* v3 = OM_create_schema("Cur", 3);  // chain: 1, 3, 2
  // A schema without classes is never current, so three empty versions give no answer.
  EXPECT_EQ(nullptr, OM_lookup_current_schema("Cur"));
  OM_class_s* old = class_record("Old", 0);
  // The converter hands out a negative class id, which is what makes the search pass over v1
  // although it is the head of the chain.
  CONV_allocate_class_id(old);
  v1->first_class = old;  // an old schema read for conversion
  v2->first_class = fx_.klass(kPlain);
  // v3 has no classes.
  EXPECT_EQ(v2, OM_lookup_current_schema("cur"));
  // v3 stands before v2 in the chain, so once it has a class with a positive id the search stops
  // there and no longer reaches v2.
  v3->first_class = fx_.klass(kRich);
  EXPECT_EQ(v3, OM_lookup_current_schema("Cur"));
  EXPECT_EQ(nullptr, OM_lookup_current_schema("Other"));
}

TEST_F(SchemaTest, FindingAClassInASchemaCountsCase) {
  OM_schema_s* s = OM_create_schema("Old", 7);
  OM_class_s* alpha = class_record("Alpha", 0);
  OM_class_s* beta = class_record("Beta", 0);
  s->first_class = alpha;
  // The schema points at its first class only; the rest are reached through next_class_in_schema,
  // so Beta is found by walking past Alpha.
  alpha->next_class_in_schema = beta;
  EXPECT_EQ(alpha, OM_find_class_in_schema(s, "Alpha"));
  EXPECT_EQ(beta, OM_find_class_in_schema(s, "Beta"));
  EXPECT_EQ(beta, OM__lookup_class_in_schema(s, "Beta"));
  // Two spellings in the wrong case, a prefix and an unknown name. The lookup answers null for
  // each, while the find function raises an error that names the class and the schema with its
  // version.
  for (const char* name : {"beta", "BETA", "Bet", "Gamma"}) {
    EXPECT_EQ(nullptr, OM__lookup_class_in_schema(s, name)) << name;
    const testkit::Raised got = caught([&] { OM_find_class_in_schema(s, name); });
    EXPECT_EQ(580063, got.code) << name;
    EXPECT_EQ(std::string("Class \"") + name + "\" not found in old schema \"Old 7\"",
              got.message.substr(0, got.message.find('\n')));
  }
}

TEST_F(SchemaTest, AnUndoTakesSchemasAndVersionsBack) {
  OM_schema_s* kept = OM_create_schema("Kept", 1);
  const Snapshot before = Snapshot::take();
  // The mark comes after "Kept" 1 is created, so the undo must leave that schema standing and take
  // back only what follows.
  const int mark = OM_place_undo_mark();
  // Three different changes are undone together: a version linked behind an existing head, a new
  // name in the table, and a field of a schema older than the mark.
  OM_create_schema("Kept", 2);
  OM_create_schema("New", 1);
  OM_set_version_of_schema(kept, 5);
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_TRUE(before == Snapshot::take());
  EXPECT_EQ(1, OM_ask_version_of_schema(kept));
  EXPECT_EQ(nullptr, kept->next);
  EXPECT_EQ(nullptr, OM_lookup_schema("New", 1));
  EXPECT_EQ(nullptr, OM_lookup_schema("Kept", 2));
  EXPECT_EQ(0, OM_check_storage());
}

// The result comes from SM_alloc because whoever asks for a transmit name releases it with
// SM_free. The first snprintf only measures: for "QAF" and 3 it gives 5, and 6 bytes are allocated
// to hold the terminator.
char* custom_name(const char* name, int version) {
  const int n = std::snprintf(nullptr, 0, "%s-%d", name, version);
  auto* s = (char*)SM_alloc((size_t)n + 1);
  std::snprintf(s, (size_t)n + 1, "%s-%d", name, version);
  return s;
}

TEST_F(SchemaTest, TransmitNamesAreLowerCaseNameVersionAndExtension) {
  // Only letters change to lower case; the dot inside a name stays, and an empty name still gets
  // the underscore, version and extension.
  const struct {
    const char* name;
    int version;
    const char* expected;
  } rows[] = {{"OM_BASIC", 8, "om_basic_8.om_sch"},
              {"QAF", 0, "qaf_0.om_sch"},
              {"Mixed.Name", 999, "mixed.name_999.om_sch"},
              {"", 12, "_12.om_sch"}};
  for (const auto& r : rows) {
    char* got = OM_ask_schema_transmit_name(r.name, r.version);
    EXPECT_STREQ(r.expected, got);
    SM_free(got);
  }
  EXPECT_EQ(OM__default_schema_transmit_name, OM_ask_transmit_name_fn());
  // The registered function is shared by the whole process, so the test has to put the default
  // back before it ends.
  OM_register_transmit_name_fn(custom_name);
  EXPECT_EQ(custom_name, OM_ask_transmit_name_fn());
  char* got = OM_ask_schema_transmit_name("QAF", 3);
  EXPECT_STREQ("QAF-3", got);
  SM_free(got);
  // Registering none brings the default back rather than a call through null.
  OM_register_transmit_name_fn(nullptr);
  EXPECT_EQ(OM__default_schema_transmit_name, OM_ask_transmit_name_fn());
}

TEST_F(SchemaTest, TheSchemaFileIsEstablishedOnceByItsName) {
  // Establishing a schema file needs a running tag module and the object manager's data manager
  // id, so both are set up before the first call.
  TAG_init_module();
  const unsigned char dm = TAG_register_data_manager("OM", TAG_file, TAG_id_type_b);
  OM__set_tag_data_manager_id(dm);
  TAG_file_s* file = OM__establish_schema_file("OM_BASIC", 8);
  ASSERT_NE(nullptr, file);
  EXPECT_STREQ("OM schema OM_BASIC 8", TAG_ask_filename_of_file_id(file));
  // The file is identified by its name, so the same schema name and version give the same file
  // again, and another version gives a different one.
  EXPECT_EQ(file, OM__establish_schema_file("OM_BASIC", 8));
  EXPECT_NE(file, OM__establish_schema_file("OM_BASIC", 9));
  // The id is cleared before the module goes down, so that it does not outlive the registration it
  // refers to.
  OM__set_tag_data_manager_id(0);
  TAG_exit_module();
}

// A schema of the running system: its classes are made by class creation and chained from it.
using MetaWorldSchemaTest = MetaWorldTest;

TEST_F(MetaWorldSchemaTest, ClassesMadeInASchemaMakeItCurrentAndAreFoundByExactName) {
  // Version 0 is the head of the chain and stays without classes throughout, so the current schema
  // can only become version 1.
  OM_schema_s* old = OM_create_schema("QAF", 0);
  OM_schema_s* qaf = OM_create_schema("QAF", 1);
  EXPECT_EQ(nullptr, OM_lookup_current_schema("qaf"));
  const int thing = OM_create_class(qaf, OM_tagged_object_c, "QafThing");
  const int other = OM_create_class(qaf, thing, "QafOther");
  EXPECT_EQ(qaf, OM_lookup_current_schema("qaf"));
  EXPECT_EQ(thing, OM_find_class_in_schema(qaf, "QafThing")->id);
  EXPECT_EQ(other, OM_find_class_in_schema(qaf, "QafOther")->id);
  EXPECT_EQ(580063, caught([&] { OM_find_class_in_schema(qaf, "qafthing"); }).code);
  // The search covers just the schema it is given: the class belongs to version 1 and is not found
  // through version 0 of the same name.
  EXPECT_EQ(580063, caught([&] { OM_find_class_in_schema(old, "QafThing"); }).code);
  // The class lookup of the world ignores case where the schema's own search does not.
  EXPECT_EQ(thing, OM_lookup_class("qafthing"));
  char* name = OM_ask_schema_transmit_name("QAF", 0);
  EXPECT_STREQ("qaf_0.om_sch", name);
  SM_free(name);
}

// ---- Properties ----

using PropertyTest = SchemaTest;

TEST_F(PropertyTest, AnyOneOfTheBitsAskedAnswersTrue) {
  // The answer is true when the set and asked bits overlap: 0x200 against 0x201 share 0x200, while
  // 0x200 against 0x1 share nothing. Asking for 0 can never overlap.
  const struct {
    int set;
    int asked;
    bool expected;
  } rows[] = {{0x200, 0x200, true}, {0x200, 0x201, true},   {0x201, 0x1, true}, {0x200, 0x1, false},
              {0, 0xFFFF, false},   {0x4000, 0x4200, true}, {0x200, 0, false}};
  for (const auto& r : rows) {
    // Setting adds to the bits already there, so all are cleared first; otherwise one row would
    // leak into the next.
    OM_clear_class_property(kPlain, ~0);
    OM_set_class_property(kPlain, r.set);
    EXPECT_EQ(r.expected, OM_has_class_property(kPlain, r.asked)) << r.set << " " << r.asked;
    OM_clear_attribute_property(kPlain, kAttCount, ~0);
    OM_set_attribute_property(kPlain, kAttCount, r.set);
    EXPECT_EQ(r.expected, OM_has_attribute_property(kPlain, kAttCount, r.asked))
        << r.set << " " << r.asked;
  }
  OM_clear_class_property(kPlain, ~0);
  OM_set_class_property(kPlain, 0x3);
  // Clearing removes just the named bits: 0x3 without 0x1 leaves 0x2.
  OM_clear_class_property(kPlain, 0x1);
  EXPECT_EQ(0x2, fx_.klass(kPlain)->properties);
}

TEST_F(PropertyTest, ANegativeClassIdNamesTheConvertersRecord) {
  OM_class_s* old = class_record("Old", 0);
  const int id = CONV_allocate_class_id(old);
  auto* a = (OM_attribute_s*)OM_create_object(OM_attribute_c);
  // The attribute is entered under the converter's class id, and its own id is read from the
  // record afterwards, so this call must come before the attribute properties are used.
  CONV_allocate_attribute(id, a);
  OM_set_class_property(id, 0x200);
  EXPECT_EQ(0x200, old->properties);
  EXPECT_TRUE(OM_has_class_property(id, 0x201));
  // 0x10000 is bit 16, so this also shows that attribute properties hold more than 16 bits.
  OM_set_attribute_property(id, a->id, 0x10000);
  EXPECT_EQ(0x10000, a->properties);
  EXPECT_TRUE(OM_has_attribute_property(id, a->id, 0x10000));
  OM_clear_class_property(id, 0x200);
  EXPECT_FALSE(OM_has_class_property(id, 0x200));
}

TEST_F(PropertyTest, IdsThatNameNoClassOrAttributeAreRefused) {
  // Kept separately because a snapshot compares counts and table size, and would not notice a
  // changed property bit.
  const int plain_properties = fx_.klass(kPlain)->properties;
  // The class ids cover negative ones without a converter record, the first id past the end, a
  // hole and a far value. For attributes, one that exists but is not in the class raises 580001,
  // and an id that names none raises 580058.
  const struct {
    const char* what;
    std::function<void()> call;
    int code;
  } rows[] = {
      {"class -1", [] { OM_set_class_property(-1, 1); }, 580039},
      {"class -5 not handed out", [] { OM_has_class_property(-5, 1); }, 580039},
      {"class at the count", [] { OM_set_class_property(kNumberOfClasses, 1); }, 580039},
      {"a hole", [] { OM_clear_class_property(8, 1); }, 580039},
      {"class far out", [] { OM_has_class_property(INT_MAX, 1); }, 580039},
      {"attribute not in class", [] { OM_set_attribute_property(kPlain, kAttNext, 1); }, 580001},
      {"dead attribute id", [] { OM_has_attribute_property(kPlain, 10000, 1); }, 580058},
  };
  for (const auto& r : rows) {
    // The refusals must not depend on the checking level, so each call runs with checks at 0 and
    // at 1.
    for (int level : {0, 1}) {
      MACH__checking_level = level;
      const Snapshot before = Snapshot::take();
      EXPECT_EQ(r.code, caught(r.call).code) << r.what << " at level " << level;
      EXPECT_TRUE(before == Snapshot::take()) << r.what;
    }
    // The level is a global, so it is put back before later tests run.
    MACH__checking_level = 0;
  }
  EXPECT_EQ(plain_properties, fx_.klass(kPlain)->properties);
}

TEST_F(PropertyTest, AnUndoTakesPropertiesBack) {
  const int mark = OM_place_undo_mark();
  // A class record and an attribute record are changed after the mark, so the undo has to restore
  // both kinds of object.
  OM_set_class_property(kRich, 0x200);
  OM_set_attribute_property(kRich, kAttNext, 0x1);
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_FALSE(OM_has_class_property(kRich, 0x200));
  EXPECT_FALSE(OM_has_attribute_property(kRich, kAttNext, 0x1));
}

}  // namespace
