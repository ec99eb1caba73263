// The world's name sets, and the meta schema built by OM__create_meta_schema.

#include <gtest/gtest.h>

#include <string>

#include "kelp/om/om_schema_private.h"
#include "kelp/om/om_set_private.h"
#include "kelp/om/om_undo.h"
#include "kelp/str/str.h"
#include "testkit/om/fixture_world_test.h"

namespace {

using namespace testkit::om;

using NameSetTest = FixtureWorldTest;

OM_set_s* as_set(void* p) { return (OM_set_s*)p; }

// Reads the sets as the fixture's world holds them, and checks both halves of each function
// record: the registered name and the pointer behind it.
TEST_F(NameSetTest, TheThreeSetsStandUnderTheirRegisteredFunctions) {
  const OM_world_s* w = OM_ask_world();
  const struct {
    const char* kind;
    const OM_2hash_set_s* set;
    int space;  // the initial size rounded up to a power of two
  } rows[] = {{"class", w->class_table, 4096},
              {"attribute", w->attribute_table, 8192},
              {"schema", (const OM_2hash_set_s*)w->schema_table, 512}};
  for (const auto& r : rows) {
    ASSERT_NE(nullptr, r.set) << r.kind;
    EXPECT_EQ(OM_2hash_set_c, r.set->isa) << r.kind;
    EXPECT_EQ(r.space, r.set->space) << r.kind;
    // These pointers and the suffixes below run in the same order, since one index picks both the
    // function and the name it must have.
    const OM_function_s* f[] = {&r.set->lookup_compare, &r.set->object_compare, &r.set->key_hash,
                                &r.set->object_hash};
    const char* suffix[] = {"lookup_compare", "object_compare", "key_hash", "object_hash"};
    for (int i = 0; i < 4; ++i) {
      const std::string name = std::string(r.kind) + "_" + suffix[i];
      EXPECT_STREQ(name.c_str(), f[i]->name);
      // A set read back from a file finds the same function by its name.
      EXPECT_EQ(f[i]->function, OM_lookup_function(name.c_str())) << name;
    }
  }
}

TEST_F(NameSetTest, NamesAreFoundWhateverTheirCase) {
  auto* classes = as_set(OM_ask_world()->class_table);
  auto* attributes = as_set(OM_ask_world()->attribute_table);
  EXPECT_EQ((OM_object_s*)fx_.klass(OM_class_c), OM_2hash_set_lookup(classes, "om_class"));
  EXPECT_EQ((OM_object_s*)fx_.klass(OM_class_c), OM_2hash_set_lookup(classes, "OM_CLASS"));
  EXPECT_EQ((OM_object_s*)fx_.klass(kPlain), OM_2hash_set_lookup(classes, "FX_Plain"));
  // A longer name that merely starts like a known one, and an empty key, both give null; a lookup
  // never settles for a near match.
  EXPECT_EQ(nullptr, OM_2hash_set_lookup(classes, "OM_classes"));
  EXPECT_EQ(nullptr, OM_2hash_set_lookup(classes, ""));
  auto* count = (OM_attribute_s*)OM_2hash_set_lookup(attributes, "COUNT");
  ASSERT_NE(nullptr, count);
  EXPECT_EQ(kAttCount, count->id);
  // One record per name: every array class's values share one entry.
  auto* values = (OM_attribute_s*)OM_2hash_set_lookup(attributes, "values");
  ASSERT_NE(nullptr, values);
  EXPECT_EQ(kAttValues, values->id);
}

// The compare and hash functions as registered, on records made here: the rule of "%UL=" names
// and the three kinds reading the name field of their own record.
TEST_F(NameSetTest, CompareAndHashFollowTheLeafNameRule) {
  using Compare = int (*)(const void*, const void*);
  using Hash = uint32_t (*)(const void*);
  // The functions are fetched by their registered names and cast back to their real signatures,
  // because the templates behind them are local to another source file.
  auto compare = [](const char* name) { return (Compare)(void*)OM_lookup_function(name); };
  auto hash = [](const char* name) { return (Hash)(void*)OM_lookup_function(name); };

  OM_class_s klass{};
  OM_attribute_s attribute{};
  OM_schema_s schema{};
  OM_class_s other{};
  // The expected value is the order of key against name. "a" against "B" gives -1 because case is
  // ignored; by character code it would be 1, as 97 is above 66. With "%UL=" in capitals on both
  // sides the case counts, so "%UL=Abc" sorts before "%UL=abc". Where either prefix is in small
  // letters, the rows expect case to be ignored again.
  const struct {
    const char* key;
    const char* name;
    int expected;
  } rows[] = {
      {"om_class", "OM_class", 0},   {"OM_class", "OM_class", 0}, {"a", "B", -1},
      {"B", "a", 1},                 {"", "", 0},                 {"%UL=Abc", "%UL=abc", -1},
      {"%UL=abc", "%UL=abc", 0},     {"%UL=abc", "%ul=ABC", 0},   {"%ul=abc", "%UL=abc", 0},
  };
  for (const auto& r : rows) {
    OM_string_s* name = OM_create_string(r.name);
    OM_string_s* key_name = OM_create_string(r.key);
    // One string serves all three kinds of record, so a compare function that read the wrong field
    // for its kind would not find this name.
    klass.name = attribute.name = schema.name = name;
    other.name = key_name;
    const std::string where = std::string(r.key) + " / " + r.name;
    EXPECT_EQ(r.expected, compare("class_lookup_compare")(r.key, &klass)) << where;
    EXPECT_EQ(r.expected, compare("attribute_lookup_compare")(r.key, &attribute)) << where;
    EXPECT_EQ(r.expected, compare("schema_lookup_compare")(r.key, &schema)) << where;
    // The record holding the key's characters goes first, so the same expected sign holds as for
    // the lookup compares above.
    EXPECT_EQ(r.expected, compare("class_object_compare")(&other, &klass)) << where;
    // Key hash and object hash must agree for one name. Otherwise a lookup by characters would
    // search in a different place from where the record was stored.
    const uint32_t h = OM_hash_string_i(r.name);
    for (const char* kind : {"class_key_hash", "attribute_key_hash", "schema_key_hash"})
      EXPECT_EQ(h, hash(kind)(r.name)) << kind;
    EXPECT_EQ(h, hash("class_object_hash")(&klass)) << where;
    EXPECT_EQ(h, hash("attribute_object_hash")(&attribute)) << where;
    EXPECT_EQ(h, hash("schema_object_hash")(&schema)) << where;
    // The records on the stack still point at these strings after the release, so nothing may read
    // their names until they are set again.
    OM__release_string(name);
    OM__release_string(key_name);
  }
  // A record without a name hashes and compares as the empty name.
  klass.name = nullptr;
  // The name helper turns the null into "", whose hash is 0, so the record also equals an empty
  // key.
  EXPECT_EQ(0u, hash("class_object_hash")(&klass));
  EXPECT_EQ(0, compare("class_lookup_compare")("", &klass));
}

// Builds a second group of sets inside a mark, then checks that the undo restores the class table
// pointer and removes the new sets.
TEST_F(NameSetTest, AnUndoTakesTheSetsBack) {
  OM_world_s* w = OM_ask_world();
  OM_2hash_set_s* before = w->class_table;
  const int sets_before = w->object_counts->values[OM_2hash_set_c];
  const int mark = OM_place_undo_mark();
  OM__create_world_name_sets(w);
  EXPECT_NE(before, w->class_table);
  // One new set each for classes, attributes and schemas. The former sets still count, because
  // replacing the world's pointers does not delete them.
  EXPECT_EQ(sets_before + 3, w->object_counts->values[OM_2hash_set_c]);
  ASSERT_TRUE(OM_undo(mark));
  // This holds only because the world was logged before its table fields were assigned.
  EXPECT_EQ(before, w->class_table);
  EXPECT_EQ(sets_before, w->object_counts->values[OM_2hash_set_c]);
  EXPECT_EQ(0, OM_check_storage());
}

}  // namespace
