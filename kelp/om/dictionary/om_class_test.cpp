// Classes and attributes: ids and names, the superclass test and its bit vectors, and the
// storable and tagged initialisers, over the hand-built fixture world.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kelp/conv/conv.h"
#include "kelp/mach/mach.h"
#include "kelp/om/dictionary/om_class_private.h"
#include "kelp/om/dictionary/om_layout.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/om.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/om/sets/om_set_private.h"
#include "kelp/rdebug/rdebug.h"
#include "kelp/sm/sm.h"
#include "kelp/undo/undo.h"
#include "testkit/om/fixture_world_test.h"
#include "testkit/om/meta_world_test.h"

namespace {

using testkit::caught;
using namespace testkit::om;

using ClassIdTest = FixtureWorldTest;

// The code expected where a refusal is not one of the 580xxx codes, for example an object named as
// its own file, a tagged object initialised twice, or a second superclass.
constexpr int kInternal = 65;
// A slot of the fixture's class index that holds no class.
constexpr int kEmptySlot = 4;

// An id is valid only while its slot holds a class, so the rows cover the negative ids, slot 0, an
// empty slot inside the table, and both ends past it: the first id not yet given out and the
// length of the index array. The heap reaches its answer through a hook, so the same rows go
// through that hook as well.
TEST_F(ClassIdTest, ValidIdsAreTheLiveSlotsOfTheClassTable) {
  struct Row {
    int id;
    bool valid;
  } rows[] = {{OM_not_in_use, false}, {-1, false},          {0, false},
              {-5, false},            {1, true},            {kEmptySlot, false},
              {kPlain, true},         {kRich, true},        {kNumberOfClasses, false},
              {kClassIndexLength, false}};
  for (const Row& r : rows) EXPECT_EQ(r.valid, OM_valid_class_id(r.id)) << r.id;
  // The heap's live-class answer is the same one.
  for (const Row& r : rows)
    EXPECT_EQ(r.valid, OM__ask_class_hooks()->valid_class(r.id)) << r.id;

  // The walk starts one past its argument and skips slots without a class. From -1 it passes slot
  // 0 and gives 1; from 3 it passes the empty slot 4 and gives 5. With no live class left it gives
  // -1, and a start beyond the index array gets the same -1 instead of an error.
  EXPECT_EQ(1, OM_next_class_id(-1));
  EXPECT_EQ(kEmptySlot + 1, OM_next_class_id(kEmptySlot - 1));
  EXPECT_EQ(kRich, OM_next_class_id(kVariable));
  EXPECT_EQ(-1, OM_next_class_id(kRich));
  EXPECT_EQ(-1, OM_next_class_id(kClassIndexLength + 3));

  EXPECT_EQ(fx_.klass(kPlain), OM_ask_class_of_class_id(kPlain));
  // A dead id is an error here, while OM_valid_class_id just answers false for it. The message has
  // to carry the id, since one code, 580039, covers each way an id can be bad.
  for (int id : {0, kEmptySlot, (int)kNumberOfClasses, -7}) {
    const auto r = caught([id] { OM_ask_class_of_class_id(id); });
    EXPECT_EQ(580039, r.code);
    EXPECT_NE(std::string::npos,
              r.message.find("OM_ask_class_of_class_id: bad class id " + std::to_string(id)));
  }
}

// The ids -2, -1 and 0 are answered with fixed texts and raise nothing, so a diagnostic can print
// the class of a deleted or null object. Other ids without a class raise 580039.
TEST_F(ClassIdTest, NamesOfClassesAndAttributes) {
  EXPECT_STREQ("Bad Class Id (OM_not_in_use) [Deleted Object?]", OM_ask_class_name(-2));
  EXPECT_STREQ("Bad Class Id (OM_null)", OM_ask_class_name(-1));
  EXPECT_STREQ("Bad Class Id (OM_invalid)", OM_ask_class_name(0));
  EXPECT_STREQ("fx_plain", OM_ask_class_name(kPlain));
  EXPECT_STREQ("OM_world", OM_ask_class_name(OM_world_c));
  for (int id : {kEmptySlot, (int)kNumberOfClasses}) {
    const auto r = caught([id] { OM_ask_class_name(id); });
    EXPECT_EQ(580039, r.code);
    EXPECT_NE(std::string::npos, r.message.find("Class id " + std::to_string(id) + " is invalid"));
  }

  EXPECT_EQ(kNumberOfAttributeIds, OM_ask_num_att_ids());
  EXPECT_STREQ("count", OM_ask_attribute_name(kAttCount));
  EXPECT_TRUE(OM_valid_attribute_id(kAttCount));
  // A live name in no class is still a valid id.
  EXPECT_TRUE(OM_valid_attribute_id(kAttUnused));
  // The assertion makes sure this slot is really empty. An id inside the table with no name
  // reports 580042, while one outside the table reports 580058, and only an empty slot inside it
  // reaches the first case. The 4 in the message is kAttIsa + 3.
  const int unnamed = kAttIsa + 3;
  ASSERT_EQ(nullptr, fx_.world->attribute_index->values[unnamed]);
  EXPECT_FALSE(OM_valid_attribute_id(unnamed));
  const auto deleted = caught([&] { OM_ask_attribute_name(unnamed); });
  EXPECT_EQ(580042, deleted.code);
  EXPECT_NE(std::string::npos, deleted.message.find("Attempt to get name of deleted attribute 4"));
  // Both ends just outside the table: -1, and the count itself, which is one past the last id.
  for (int id : {-1, (int)kNumberOfAttributeIds}) {
    EXPECT_FALSE(OM_valid_attribute_id(id));
    const auto r = caught([id] { OM_ask_attribute_name(id); });
    EXPECT_EQ(580058, r.code);
    EXPECT_NE(std::string::npos,
              r.message.find("Attempt to get name of bad attribute id " + std::to_string(id)));
  }
}

// Case is ignored in both lookups. A class that is not found gives -1 and an attribute gives 0, so
// a caller must not test both answers the same way. Empty and null names count as not found and
// raise nothing.
TEST_F(ClassIdTest, LookupsByName) {
  struct Row {
    const char* name;
    int klass;
    int attribute;
  } rows[] = {{"fx_plain", kPlain, 0},        {"FX_Plain", kPlain, 0},
              {"om_world", OM_world_c, 0},    {"count", -1, kAttCount},
              {"COUNT", -1, kAttCount},       {"no such name", -1, 0},
              {"", -1, 0},                    {nullptr, -1, 0}};
  for (const Row& r : rows) {
    // A std::string cannot be built from a null pointer, so the row without a name gets a
    // printable label for its failure message.
    const std::string name = r.name != nullptr ? r.name : "(null)";
    EXPECT_EQ(r.klass, OM_lookup_class(r.name)) << name;
    EXPECT_EQ(r.attribute, OM_lookup_attribute(r.name)) << name;
  }
  // A class record whose id is -1 counts as absent.
  fx_.klass(kVariable)->id = -1;
  EXPECT_EQ(-1, OM_lookup_class("fx_variable"));
  fx_.klass(kVariable)->id = kVariable;

  // The special forms store the answer, undoably.
  UNDO_init_module();
  // The starting value differs from every answer expected below, so both the store and its undoing
  // can be seen.
  int class_cell = 12345, attribute_cell = 12345;
  const int markpoint = UNDO_set_markpoint();
  EXPECT_EQ(kRich, OM_special_lookup_class(&class_cell, "fx_rich"));
  EXPECT_EQ(kAttRatio, OM_special_lookup_attribute(&attribute_cell, "ratio"));
  EXPECT_EQ(kRich, class_cell);
  EXPECT_EQ(kAttRatio, attribute_cell);
  void* (*function)(void) = nullptr;
  void* reason = nullptr;
  // The rollback writes the old values back through the addresses of the two cells, so it has to
  // run while they are still in scope.
  EXPECT_EQ(0, UNDO_to_markpoint(markpoint, &function, &reason));
  EXPECT_EQ(12345, class_cell);
  EXPECT_EQ(12345, attribute_cell);
  // A failed lookup is stored as well: the cells go from 12345 to -1 and 0 and do not keep what
  // they held.
  EXPECT_EQ(-1, OM_special_lookup_class(&class_cell, "nothing"));
  EXPECT_EQ(0, OM_special_lookup_attribute(&attribute_cell, "nothing"));
  EXPECT_EQ(-1, class_cell);
  EXPECT_EQ(0, attribute_cell);
  // Without a cell only the answer is given.
  EXPECT_EQ(kRich, OM_special_lookup_class(nullptr, "fx_rich"));
  EXPECT_EQ(kAttRatio, OM_special_lookup_attribute(nullptr, "ratio"));
  UNDO_exit_module();
}

// Two different refusals: a live class without a schema gives 580504, and an id without a class
// gives 580039. The id is therefore checked before the schema is looked for.
TEST_F(ClassIdTest, SchemaOfAClassNeedsItsFile) {
  // Classes of this world are in no file.
  const auto r = caught([] { OM_ask_class_schema(kPlain); });
  EXPECT_EQ(580504, r.code);
  EXPECT_NE(std::string::npos, r.message.find("OM_ask_class_schema: can't find schema from class"));
  EXPECT_EQ(580039, caught([] { OM_ask_class_schema(kEmptySlot); }).code);
}

// ---- The superclass test ----

TEST_F(ClassIdTest, SubclassAnswersFollowTheSuperclassChain) {
  // The pairs cover a class with itself, each level up fx_rich's chain, the reverse direction, and
  // an unrelated branch. An empty slot still answers true for itself and false for anything else,
  // so a true answer does not prove that the id is live.
  struct Row {
    int klass, superclass;
    bool answer;
  } rows[] = {
      {kRich, kRich, true},          {kRich, kPlain, true},
      {kRich, OM_methodic_object_c, true}, {kRich, OM_object_c, true},
      {kRich, OM_empty_c, true},     {kPlain, kRich, false},
      {kRich, OM_variable_object_c, false}, {OM_empty_c, OM_object_c, false},
      {OM_pointer_vla_c, OM_vla_c, true},   {kEmptySlot, kEmptySlot, true},
      {kEmptySlot, OM_object_c, false},     {0, OM_object_c, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.answer, OM_is_subclass(r.klass, r.superclass)) << r.klass << " " << r.superclass;
    // Asked again, the answer comes from the vector built by the first question.
    EXPECT_EQ(r.answer, OM_is_subclass(r.klass, r.superclass)) << r.klass << " " << r.superclass;
  }
  // A vector has one entry for each class id that existed when it was built, so its count records
  // the size of the class table at that moment.
  EXPECT_EQ(kNumberOfClasses, OM__superclass_vector_count(kRich));
  // An empty slot gets no vector.
  EXPECT_EQ(0, OM__superclass_vector_count(kEmptySlot));
}

// Each argument is checked and reported by its position. In the row where both are bad the message
// names argument 1, so the class is checked before the superclass. The number 91 in the texts is
// kNumberOfClasses, the first id past the table, and the texts must change if the fixture gains a
// class.
TEST_F(ClassIdTest, SubclassRefusesIdsOutsideTheTable) {
  struct Row {
    int klass, superclass;
    const char* message;
  } rows[] = {
      {kNumberOfClasses, kPlain, "Class id 91 is invalid (argument 1)"},
      {kPlain, kNumberOfClasses, "Superclass id 91 is invalid (argument 2)"},
      {kNumberOfClasses, kNumberOfClasses, "Class id 91 is invalid (argument 1)"},
      {kPlain, -1, "Superclass id -1 is invalid (argument 2)"},
      {kPlain, -6, "Superclass id -6 is invalid (argument 2)"},
  };
  for (const Row& r : rows) {
    const auto c = caught([&] { OM_is_subclass(r.klass, r.superclass); });
    EXPECT_EQ(580039, c.code) << r.message;
    EXPECT_NE(std::string::npos, c.message.find(r.message)) << c.message;
  }
  // Nothing was built for a refused question.
  EXPECT_EQ(0, OM__superclass_vector_count(kPlain));
  // A class of an old schema that the converter does not know answers only for itself.
  EXPECT_TRUE(OM_is_subclass(-5, -5));
  // Ids below the reserved negative ones are not refused when they come as the class, although the
  // table above shows -6 refused as the superclass of a current class.
  EXPECT_FALSE(OM_is_subclass(-5, kPlain));
}

// The vector of fx_rich holds entries 0 to 90. Raising the class count to 92 makes 91 an id that
// may be asked about, yet it lies outside that vector, so the answer has to come from comparing
// the id with the vector's count and not from reading past its end.
TEST_F(ClassIdTest, AVectorOutlivedByANewerClassAnswersFalseForIt) {
  EXPECT_TRUE(OM_is_subclass(kRich, kPlain));
  // A class made later has an id at or above the vector's count: the vector stays, and the
  // class cannot be a superclass of an older class.
  fx_.world->number_of_classes = kNumberOfClasses + 1;
  // The count was written straight into the world record, so the copies kept outside that record
  // are refreshed by hand. The same is done again below once the count is back, to leave the
  // fixture as it was.
  OM__refresh_world_mirrors();
  EXPECT_FALSE(OM_is_subclass(kRich, kNumberOfClasses));
  EXPECT_EQ(kNumberOfClasses, OM__superclass_vector_count(kRich));
  fx_.world->number_of_classes = kNumberOfClasses;
  OM__refresh_world_mirrors();
}

// A vector built after a markpoint disappears when that markpoint is rolled back, and the count
// drops to 0 so that nobody reads the freed memory. The next question builds it again, which means
// that a caller never has to know whether a vector exists.
TEST_F(ClassIdTest, VectorsAreFreedByUndoAndByShutdown) {
  UNDO_init_module();
  const int markpoint = UNDO_set_markpoint();
  // The rollback below needs a real markpoint, so the test stops here if none was given.
  ASSERT_GT(markpoint, 0);
  EXPECT_TRUE(OM_is_subclass(kRich, kPlain));
  EXPECT_EQ(kNumberOfClasses, OM__superclass_vector_count(kRich));
  void* (*function)(void) = nullptr;
  void* reason = nullptr;
  EXPECT_EQ(0, UNDO_to_markpoint(markpoint, &function, &reason));
  EXPECT_EQ(0, OM__superclass_vector_count(kRich));
  // Built again on the next question.
  EXPECT_TRUE(OM_is_subclass(kRich, kPlain));
  EXPECT_EQ(kNumberOfClasses, OM__superclass_vector_count(kRich));
  UNDO_exit_module();

  // The vector of fx_rich still exists from the question before, so two are now held and the call
  // below is shown to free more than the latest one.
  EXPECT_TRUE(OM_is_subclass(kPlain, OM_object_c));
  OM__free_superclass_vectors();
  EXPECT_EQ(0, OM__superclass_vector_count(kRich));
  EXPECT_EQ(0, OM__superclass_vector_count(kPlain));
  EXPECT_TRUE(OM_is_subclass(kRich, kPlain));
}

// Vectors live in the storage manager's memory. Once it has been stopped and started again their
// addresses mean nothing, so the count must read 0 and the freeing call must find nothing to free.
TEST_F(ClassIdTest, VectorsOfAStoppedStorageManagerAreForgotten) {
  EXPECT_TRUE(OM_is_subclass(kRich, kPlain));
  ASSERT_EQ(kNumberOfClasses, OM__superclass_vector_count(kRich));
  // The tables went with the storage manager; they are forgotten unread (ASan would see a read
  // or a second free).
  SM_exit_module();
  SM_init_module();
  EXPECT_EQ(0, OM__superclass_vector_count(kRich));
  OM__free_superclass_vectors();
}

// ---- Storable and tagged objects ----

class InitialiserTest : public FixtureWorldTest {
 protected:
  // Bytes after the OM_object_s header are filled with 0xA5, so a field that an initialiser
  // forgets shows as rubbish and not as a lucky zero. The class id, the flags and root_object are
  // then given real values, because the initialisers and the heap's checks may read them.
  OM_tagged_object_s* fresh_tagged() {
    auto* o = (OM_tagged_object_s*)OM__alloc_in_main_area((int)sizeof(OM_tagged_object_s));
    std::memset((char*)o + sizeof(OM_object_s), 0xA5, sizeof *o - sizeof(OM_object_s));
    o->isa = (int16_t)OM_tagged_object_c;  // its size is the record's
    o->om_flags = 0;
    o->root_object = nullptr;
    return o;
  }
  // Whether the first storable initialisation has happened is remembered outside the world. It is
  // cleared before the world goes, so that the next test starts with a first initialisation again.
  void TearDown() override {
    OM__reset_first_storable_init();
    FixtureWorldTest::TearDown();
  }
};

TEST_F(InitialiserTest, ObjectsInNoFileGetNoRootNoLabelAndNoTag) {
  OM_tagged_object_s* file_object = fresh_tagged();
  file_object->root_object = nullptr;
  // There are two ways to be in no file: no object is named at all, or the object named has no
  // root object itself. Both must replace the 0xA5 filling with null and zeros in all three
  // initialisers.
  for (const void* in_file : {(const void*)nullptr, (const void*)file_object}) {
    OM_tagged_object_s* o = fresh_tagged();
    OM_init_tagged_object(o, in_file);
    EXPECT_EQ(nullptr, o->root_object);
    EXPECT_EQ(0, o->save_label);
    EXPECT_EQ(0u, o->tag);
    // Only root_object and save_label are looked at here, since the tag belongs to the tagged
    // record and not to the storable one.
    auto* s = (OM_storable_object_s*)fresh_tagged();
    OM_init_storable_object(s, in_file);
    EXPECT_EQ(nullptr, s->root_object);
    EXPECT_EQ(0, s->save_label);
    OM_tagged_object_s* u = fresh_tagged();
    OM__init_tagged_object_unchecked(u, in_file);
    EXPECT_EQ(nullptr, u->root_object);
    EXPECT_EQ(0u, u->tag);
  }
}

// The object is copied before the calls and compared byte by byte after them, filling included, so
// even a write to a field that no other test reads would be noticed.
TEST_F(InitialiserTest, RefusalsChangeNothing) {
  OM_tagged_object_s* o = fresh_tagged();
  const OM_tagged_object_s before = *o;
  auto unchanged = [&] { return std::memcmp(&before, o, sizeof before) == 0; };

  // An object that is its own file has no root object while it is being made.
  auto self = caught([&] { OM_init_storable_object((OM_storable_object_s*)o, o); });
  EXPECT_EQ(kInternal, self.code);
  EXPECT_NE(std::string::npos, self.message.find("as object_in_file during its own creation"));
  EXPECT_TRUE(unchanged());

  // This flag marks a tagged object as already initialised, and a second initialisation is refused
  // for as long as it is set. The test set it by hand, so it is cleared again before the
  // comparison with the copy.
  o->om_flags |= OM_owns_tag_flag;
  auto again = caught([&] { OM_init_tagged_object(o, nullptr); });
  EXPECT_EQ(kInternal, again.code);
  EXPECT_NE(std::string::npos, again.message.find("Attempt to reinitialise tagged object"));
  o->om_flags &= (uint16_t)~OM_owns_tag_flag;
  EXPECT_TRUE(unchanged());
}

TEST_F(InitialiserTest, ASetNearAnObjectIsInItsFile) {
  OM_tagged_object_s* near = fresh_tagged();
  OM_set_s* set = OM_create_string_set((OM_object_s*)near);
  EXPECT_EQ(nullptr, set->root_object);
  EXPECT_EQ(0, set->save_label);
  EXPECT_EQ(0u, set->tag);
  EXPECT_EQ(OM_2hash_set_c, set->isa);
  // Near an object of a file it would take an object id; refused, it is not left behind.
  near->root_object = (OM_root_object_s*)near;
  const int sets = fx_.world->object_counts->values[OM_2hash_set_c];
  OM_statistics_s st;
  OM_ask_statistics(&st);
  // Blocks allocated minus blocks freed gives the number still live. Together with the instance
  // count and the storage check it shows that the half-made set was both freed and uncounted.
  const uint64_t live = st.n_allocs - st.n_frees;
  EXPECT_EQ(kInternal, caught([&] { OM_create_string_set((OM_object_s*)near); }).code);
  EXPECT_EQ(sets, fx_.world->object_counts->values[OM_2hash_set_c]);
  OM_ask_statistics(&st);
  EXPECT_EQ(live, st.n_allocs - st.n_frees);
  EXPECT_EQ(0, OM_check_storage());
}

// Objects are watched only when checking is on and the token is on. The decision is taken once, at
// the first initialisation, and kept for later ones whatever happens to the token, so each row
// clears that memory and starts over.
TEST_F(InitialiserTest, TheWatchTokenIsAskedAtTheFirstInitialisation) {
  MACH__checking_level = 1;
  RDEBUG_init_module();  // registers the checking tokens
  struct Row {
    int checking;
    int token;
    bool watched;
  } rows[] = {{0, RDEBUG_ON, false}, {1, RDEBUG_OFF, false}, {1, RDEBUG_ON, true}};
  for (const Row& r : rows) {
    OM__reset_first_storable_init();
    // The handler in place is taken out and kept. After the first object is made, the call that
    // puts it back also returns the handler that was installed meanwhile, which is how the test
    // sees whether the default one arrived.
    const OM_watch_handler_fn_t mine = OM_set_watch_handler(nullptr);
    MACH__checking_level = 1;
    RDEBUG_set_flag("JA_om_watch", r.token);
    // The token is set at checking level 1 in each row and the row's own level comes after it.
    // That lets the first row have the token on with checking off.
    MACH__checking_level = r.checking;
    OM_tagged_object_s* first = fresh_tagged();
    OM_init_tagged_object(first, nullptr);
    EXPECT_EQ(r.watched, OM_is_object_watched((OM_object_s*)first));
    // Watching storable objects installs the default handler.
    EXPECT_EQ(r.watched ? OM__default_watch_handler() : nullptr, OM_set_watch_handler(mine));
    // Later initialisations do not ask again.
    RDEBUG_set_flag("JA_om_watch", r.token == RDEBUG_ON ? RDEBUG_OFF : RDEBUG_ON);
    MACH__checking_level = 1;
    // Token and level now say the opposite of the row. In the second row the token was off for the
    // first object and is on for this one, and it still stays unwatched.
    OM_tagged_object_s* second = fresh_tagged();
    OM_init_storable_object((OM_storable_object_s*)second, nullptr);
    EXPECT_EQ(r.watched, OM_is_object_watched((OM_object_s*)second));
    // Watches are removed inside the row, so that none is left on these objects when the next row
    // changes the handler.
    if (r.watched) {
      OM_unwatch_object((OM_object_s*)first);
      OM_unwatch_object((OM_object_s*)second);
    }
    MACH__checking_level = 0;
  }
  MACH__checking_level = 1;
  RDEBUG_set_flag("JA_om_watch", RDEBUG_OFF);
  MACH__checking_level = 0;
}

}  // namespace

namespace {

// ---- Creating classes and attributes ----

// What a refused call must leave as it was: the dictionary's counts and tables, the instance
// counts, and the heap's live objects.
struct Snapshot {
  // The sizes of the class, attribute and string tables are kept beside the counts, because a
  // refused call could leave a name behind without using up an id.
  int classes = 0, attribute_ids = 0, class_table = 0, attribute_table = 0, strings = 0;
  int n_levels = 0;
  uint64_t live = 0;
  // Instance counts by class id, and below them the slots of the class index. Both are copied out
  // of the world, so a snapshot stays readable after a larger array has replaced the old one. The
  // slots are compared as addresses, which also shows a record that was swapped for another.
  std::vector<int> counts;
  std::vector<void*> class_index;

  // The world's tables are reached through the general set type to read their sizes. The call
  // allocates nothing in the heap it measures, so two snapshots in a row compare equal.
  static Snapshot take() {
    Snapshot s;
    const OM_world_s* w = OM_ask_world();
    s.classes = w->number_of_classes;
    s.attribute_ids = w->number_of_attribute_ids;
    s.class_table = ((OM_set_s*)w->class_table)->size;
    s.attribute_table = ((OM_set_s*)w->attribute_table)->size;
    s.strings = ((OM_set_s*)w->string_table)->size;
    s.n_levels = w->n_levels;
    OM_statistics_s st;
    OM_ask_statistics(&st);
    s.live = st.n_allocs - st.n_frees;
    s.counts.assign(w->object_counts->values,
                    w->object_counts->values + w->object_counts->number_of_elements);
    s.class_index.assign(w->class_index->values,
                         w->class_index->values + w->class_index->number_of_elements);
    return s;
  }
  // The defaulted comparison covers every member, so a field added to the struct is compared
  // without further work, provided that take() fills it.
  bool operator==(const Snapshot&) const = default;
};

// A class record's fields that a refused change must leave.
struct ClassState {
  // Links, attributes and the name are compared by address only. A change inside an attribute that
  // stays in place is not seen.
  OM_class_link_s* superclass_links;
  OM_class_link_s* subclass_links;
  OM_attribute_s* attributes;
  OM_attribute_s* variable_attribute;
  OM_string_s* name;
  int state, level, index;
  // The id must belong to a live class, because asking for the record of a dead one raises an
  // error. Tests whose rows contain dead ids ask OM_valid_class_id first. The values in the braces
  // must keep the order of the members above.
  static ClassState of(int id) {
    const OM_class_s* c = OM_ask_class_of_class_id(id);
    return {c->superclass_links, c->subclass_links, c->attributes, c->variable_attribute,
            c->name, c->state, c->level, c->index};
  }
  bool operator==(const ClassState&) const = default;
};

// The meta world with a few classes of its own: plain (count, ratio) under
// OM_methodic_object, rich (next) under plain, variable (a variable class, laid out), and a
// slot left empty as a deleted class leaves it.
class CreationTest : public MetaWorldTest {
 protected:
  // The base world must be up before anything is created. Order matters below too: the variable
  // class gets its attribute before it is laid out, since a class that is laid out refuses new
  // ones, and the counts are read last so that they include every class made here.
  void SetUp() override {
    MetaWorldTest::SetUp();
    plain_ = make("fx_plain", OM_methodic_object_c);
    att_count_ = attribute(plain_, "count");
    attribute(plain_, "ratio", OM_double_type);
    rich_ = make("fx_rich", plain_);
    attribute(rich_, "next", OM_pointer_type);
    variable_ = make("fx_variable", OM_variable_object_c);
    OM_create_attribute(variable_, "values", OM_double_type, -1, nullptr, 0, -1);
    OM_initialise_class(variable_);
    // The class is taken out of the name table and its slot is cleared, but its id is not given
    // back. The result is an empty slot below OM_number_of_classes, which is what the tests of
    // refused ids need: an id in range without a class.
    dead_ = make("fx_deleted");
    OM_2hash_set_remove((OM_set_s*)world()->class_table,
                        (OM_object_s*)OM_ask_class_of_class_id(dead_));
    world()->class_index->values[dead_] = nullptr;
    // This is also the id that the next created class will receive, and tests below count from it.
    classes_ = OM_number_of_classes;
    index_length_ = world()->class_index->number_of_elements;
  }
  static OM_world_s* world() { return OM_ask_world(); }
  // A fresh class under OM_object, with an own attribute when asked.
  int make(const char* name, int superclass = -2) {
    // The default is -2 because -1 already has a meaning: it is passed on and makes a class with
    // no superclass at all.
    return OM_create_class(nullptr, superclass == -2 ? OM_object_c : superclass, name);
  }
  // Makes a scalar attribute without a pointer class and returns its id. Tests that need
  // dimensions or a pointer class call OM_create_attribute directly.
  int attribute(int klass, const char* name, int type = OM_int_type, int properties = 0) {
    return OM_create_attribute(klass, name, type, 0, nullptr, properties, -1);
  }
  std::string dead() const { return std::to_string(dead_); }

  int plain_ = 0, rich_ = 0, variable_ = 0, dead_ = 0, classes_ = 0, index_length_ = 0;
  int att_count_ = 0;
};

// These classes come from the world's own start-up and not from this fixture, so the test shows
// that the dictionary answers about the classes it is itself built of. OM_object_c under
// OM_class_c must be false although every class record is an object.
TEST_F(CreationTest, MetaClassesAnswerByTheirTree) {
  struct Row {
    int klass, superclass;
    bool answer;
  } rows[] = {
      {OM_2hash_set_c, OM_set_c, true},          {OM_2hash_set_c, OM_tagged_object_c, true},
      {OM_class_c, OM_storable_object_c, true},  {OM_class_c, OM_empty_c, true},
      {OM_int_vla_c, OM_variable_object_c, true}, {OM_class_c, OM_variable_object_c, false},
      {OM_object_c, OM_class_c, false},          {OM_real_value_c, OM_value_c, true},
      {OM_constrained_attribute_c, OM_attribute_c, true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.answer, OM_is_subclass(r.klass, r.superclass)) << r.klass << " " << r.superclass;
    EXPECT_EQ(r.answer, OM_is_subclass(r.klass, r.superclass)) << r.klass << " " << r.superclass;
  }
  EXPECT_EQ(OM_class_c, OM_lookup_class("om_class"));
  EXPECT_EQ(ATT_size, OM_lookup_attribute("SIZE"));
  EXPECT_STREQ("OM_world", OM_ask_class_name(OM_world_c));
  EXPECT_EQ(1, OM_next_class_id(-1));
  int n = 0;
  int* ids = nullptr;
  // The array is allocated for the caller, who frees it with SM_free. The assertion on the length
  // comes before the elements are read.
  OM_ask_class_attributes(OM_class_c, &n, &ids);
  ASSERT_GT(n, 2);
  EXPECT_EQ(ATT_isa, ids[0]);
  EXPECT_EQ(ATT_om_flags, ids[1]);
  SM_free(ids);
}

// One class has a superclass and the other has none, so two class records are expected but only
// one link record. The ids follow each other directly, and OM_number_of_classes is always the next
// one to be given.
TEST_F(CreationTest, AClassGetsTheNextIdANameAndItsSuperclass) {
  const int before = OM_number_of_classes;
  const int classes = world()->object_counts->values[OM_class_c];
  const int links = world()->object_counts->values[OM_class_link_c];
  // The schema is an ordinary zeroed local. Creation uses it to hang the new classes on, each put
  // in front of the one before.
  OM_schema_s schema{};
  const int first = OM_create_class(&schema, plain_, "made_here");
  const int second = OM_create_class(&schema, -1, "made_next");
  EXPECT_EQ(before, first);
  EXPECT_EQ(before + 1, second);
  EXPECT_EQ(before + 2, OM_number_of_classes);
  EXPECT_EQ(first, OM_lookup_class("MADE_HERE"));
  EXPECT_EQ(classes + 2, world()->object_counts->values[OM_class_c]);
  EXPECT_EQ(links + 1, world()->object_counts->values[OM_class_link_c]);
  OM_class_s* c = OM_ask_class_of_class_id(first);
  EXPECT_STREQ("made_here", OM_ask_class_name(first));
  EXPECT_EQ(OM_class_c, c->isa);
  EXPECT_EQ(first, c->id);
  // Level and index of -1 and a state of 0 belong to a class that has not been laid out yet.
  EXPECT_EQ(-1, c->level);
  EXPECT_EQ(-1, c->index);
  EXPECT_EQ(0, c->state);
  EXPECT_EQ(0u, c->tag);
  EXPECT_EQ(nullptr, c->root_object);
  // The booted world has several schemas (the meta schema and the back-pointer manager's), so
  // a new class record takes its class's descriptor.
  EXPECT_EQ(OM_ask_class_of_class_id(OM_class_c)->class_descriptor, c->om_method_descriptor);
  EXPECT_GE(c->name->reference_count, 1);
  // The schema's chain starts with the newest class.
  EXPECT_EQ(OM_ask_class_of_class_id(second), schema.first_class);
  EXPECT_EQ(c, schema.first_class->next_class_in_schema);
  EXPECT_EQ(nullptr, c->next_class_in_schema);
  // One link, in both chains.
  ASSERT_NE(nullptr, c->superclass_links);
  // A link record joins a class to its superclass and stands in two chains at once, the subclass's
  // list of superclasses and the superclass's list of subclasses. The same address is therefore
  // expected from both ends, and taking a class away must unlink it from both.
  EXPECT_EQ(OM_ask_class_of_class_id(plain_), c->superclass_links->superclass);
  EXPECT_EQ(c, c->superclass_links->subclass);
  EXPECT_EQ(c->superclass_links, OM_ask_class_of_class_id(plain_)->subclass_links);
  EXPECT_EQ(nullptr, OM_ask_class_of_class_id(second)->superclass_links);
  EXPECT_TRUE(OM_is_subclass(first, first));
  EXPECT_TRUE(OM_is_subclass(first, plain_));
  EXPECT_TRUE(OM_is_subclass(first, OM_object_c));
  EXPECT_FALSE(OM_is_subclass(plain_, first));
  // The second class was made with -1, so even OM_object_c is not above it.
  EXPECT_FALSE(OM_is_subclass(second, OM_object_c));
  EXPECT_EQ(580039, caught([&] { OM_is_subclass(plain_, OM_number_of_classes); }).code);
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(CreationTest, TheClassIndexAndInstanceCountsGrowTogether) {
  // The first name interned gives the string table its arrays.
  make("grown_first");
  const Snapshot before = Snapshot::take();
  ASSERT_EQ(index_length_, (int)before.class_index.size());
  int last = 0;
  // The loop stops with the class that no longer fitted. Ids run from 0 to the index length minus
  // 1, so the class whose id equals the length is the one that forces the growth, and it is the
  // last one made.
  for (int i = 0; OM_number_of_classes <= index_length_; ++i)
    last = make(("grown_" + std::to_string(i)).c_str());
  EXPECT_EQ(index_length_, last);
  const Snapshot after = Snapshot::take();
  // The index and the instance counts are both read by class id, so they must reach the same new
  // length, 64 more than before. If only one grew, the newest id would point past the end of the
  // other.
  EXPECT_EQ(index_length_ + 64, (int)after.class_index.size());
  EXPECT_EQ(index_length_ + 64, (int)after.counts.size());
  // The library also keeps the address of the slot array outside the world record. It has to
  // follow the new array, since the old one has been freed.
  EXPECT_EQ(world()->class_index->values, (void**)OM__class_table);
  // The old elements were copied; every class is found by id and name.
  for (int id = 1; id < classes_; ++id) EXPECT_EQ(before.class_index[id], after.class_index[id]);
  EXPECT_EQ(rich_, OM_lookup_class("fx_rich"));
  // The class made before the loop took the id classes_, so grown_0 has classes_ + 1 and the
  // number in the last name is last - classes_ - 1.
  EXPECT_EQ(last, OM_lookup_class(("grown_" + std::to_string(last - classes_ - 1)).c_str()));
  // The replaced arrays left the counts: one class index and one count array remain.
  EXPECT_EQ(before.counts[OM_pointer_vla_c], after.counts[OM_pointer_vla_c]);
  EXPECT_EQ(before.counts[OM_int_vla_c], after.counts[OM_int_vla_c]);
  // The snapshot already counted the class made before the loop, which leaves the ids from
  // classes_ + 1 to last, that is last - classes_ new records.
  EXPECT_EQ(before.counts[OM_class_c] + last - classes_, after.counts[OM_class_c]);
  EXPECT_EQ(0, OM_check_storage());
}

// A name may have 27 characters and not 28, and it must be unique without regard to case. An
// attribute name has to be unique within its class and everything the class inherits, but may
// appear again in unrelated classes.
TEST_F(CreationTest, NamesOfClassesAndAttributes) {
  const std::string name27(27, 'c'), name28(28, 'c');
  const int klass = make(name27.c_str());
  EXPECT_EQ(klass, OM_lookup_class(name27.c_str()));
  const Snapshot before = Snapshot::take();
  auto too_long = caught([&] { make(name28.c_str()); });
  EXPECT_EQ(580017, too_long.code);
  EXPECT_NE(std::string::npos,
            too_long.message.find("Attempt to define a class \"" + name28 +
                                  "\" with too long a name (> 27 characters)"));
  auto twice = caught([&] { make("FX_PLAIN"); });
  EXPECT_EQ(580016, twice.code);
  EXPECT_NE(std::string::npos, twice.message.find("Attempt to create two classes named \"FX_PLAIN\""));
  EXPECT_EQ(before, Snapshot::take());

  const std::string att27(27, 'a'), att28(28, 'a');
  EXPECT_GT(attribute(klass, att27.c_str()), 0);
  const Snapshot with_one = Snapshot::take();
  const ClassState state = ClassState::of(klass);
  auto long_attribute = caught([&] { attribute(klass, att28.c_str()); });
  EXPECT_EQ(580017, long_attribute.code);
  EXPECT_NE(std::string::npos,
            long_attribute.message.find("Attempt to define an attribute \"" + att28 +
                                        "\" with too long a name in class \"" + name27 +
                                        "\" (> 27 characters)"));
  // A name differing only in case from the class's own or an inherited one.
  const int sub = make("sub_of_plain", plain_);
  // The first pair repeats a name in the same class. The other two clash, in another case, with
  // attributes that the subclass only inherits, so the check has to climb the superclass chain.
  for (auto [k, n] : {std::pair{klass, att27.c_str()}, std::pair{sub, "COUNT"}, std::pair{sub, "Ratio"}}) {
    const Snapshot s = Snapshot::take();
    auto dup = caught([&] { attribute(k, n); });
    EXPECT_EQ(580016, dup.code) << n;
    EXPECT_NE(std::string::npos, dup.message.find("Attempt to define two attributes named \"" +
                                                  std::string(n) + "\" in class"));
    EXPECT_EQ(s, Snapshot::take());
  }
  EXPECT_EQ(state, ClassState::of(klass));
  (void)with_one;
}

TEST_F(CreationTest, ClassesShareTheIdOfAnAttributeName) {
  const int a = make("with_weight_a");
  const int b = make("with_weight_b", plain_);
  const int before = OM_ask_num_att_ids();
  const int weight = attribute(a, "weight", OM_double_type);
  // A new attribute name takes the current count as its id, but never 0, because 0 is what a
  // lookup answers for a name it does not know.
  EXPECT_EQ(std::max(before, 1), weight);
  EXPECT_EQ(before + 1, OM_ask_num_att_ids());
  // The index arrays grow by 256 when a new id finds them full.
  const int length = world()->attribute_index->number_of_elements;
  EXPECT_EQ(length, world()->level_index->number_of_elements);
  // The loop runs until the number of ids is greater than the old length, so the last name made is
  // the one that needed larger arrays. Both arrays are read by attribute id and must grow
  // together.
  for (int i = 0; OM_ask_num_att_ids() <= length; ++i)
    attribute(a, ("filler_" + std::to_string(i)).c_str());
  EXPECT_EQ(length + 256, world()->attribute_index->number_of_elements);
  EXPECT_EQ(length + 256, world()->level_index->number_of_elements);
  EXPECT_EQ((OM_attribute_level_index_s**)world()->level_index->values, OM__level_index_table);
  EXPECT_STREQ("weight", OM_ask_attribute_name(weight));
  const int ids = OM_ask_num_att_ids();
  // The same name in another case gives the same id and adds none. The shared index keeps the
  // first spelling, while each class's own record keeps the spelling and the type it was declared
  // with: double in one class, int in the other.
  EXPECT_EQ(weight, attribute(b, "WEIGHT", OM_int_type));
  EXPECT_EQ(ids, OM_ask_num_att_ids());
  EXPECT_EQ(weight, OM_lookup_attribute("weight"));
  EXPECT_STREQ("weight", OM_ask_attribute_name(weight));
  // An attribute of a name the world knows takes its id: count is an id of the fixture.
  EXPECT_EQ(att_count_, attribute(a, "count"));
  // Each class finds its own record through the attribute index.
  OM_attribute_s* in_a = OM_ask_attribute_p(a, weight);
  OM_attribute_s* in_b = OM_ask_attribute_p(b, weight);
  EXPECT_NE(in_a, in_b);
  EXPECT_EQ(OM_ask_class_of_class_id(a), in_a->defining_class);
  EXPECT_EQ(OM_double_type, in_a->type);
  EXPECT_EQ(OM_int_type, in_b->type);
  EXPECT_STREQ("WEIGHT", OM_ask_string_chars(in_b->name));
  EXPECT_EQ(0, OM_check_storage());
}

// Each row gives a declaration and the record it must produce. The length counts fixed elements: 3
// by 4 gives 12, while {5, -1, 2} gives 5, as counting stops at the first dimension of -1.
// Variable arrays, strings and relations gain the deref property without being asked for it.
TEST_F(CreationTest, AttributeRecordsFollowTheirDeclaration) {
  const int vclass = make("var_holder", OM_variable_object_c);
  const int dims2[] = {3, 4};
  const int dims_var[] = {5, -1, 2};
  struct Row {
    const char* name;
    int type, n_dims;
    const int* dims;
    int properties;
    int type_made, length, properties_made, n_dims_made;
  } rows[] = {
      {"scalar", OM_int_type, 0, nullptr, 0, OM_int_type, 1, 0, 0},
      {"matrix", OM_double_type, 2, dims2, 0, OM_double_type, 12, 0, 2},
      {"ragged", OM_short_type, 3, dims_var, 0, OM_short_type, 5, OM_deref_property, 3},
      {"text", OM_string_type, 0, nullptr, 0, OM_string_type, 1, OM_deref_property, 0},
      {"wide", OM_string_type, 0, nullptr, OM_utf8_string_property, OM_utf8_string_type, 1,
       OM_utf8_string_property | OM_deref_property, 0},
      {"links", OM_relation_type, 0, nullptr, 0, OM_relation_type, 1, OM_deref_property, 1},
      {"maybe", OM_int_type, 0, nullptr, OM_optional_property, OM_int_type, 0,
       OM_optional_property, 0},
      {"elements", OM_float_type, -1, nullptr, 0, OM_float_type, -1, 0, 0},
  };
  for (const Row& r : rows) {
    // The wide row shows that the UTF-8 property changes the type stored, and the links row that a
    // relation without dimensions gets one of -1. An optional attribute has length 0, and an
    // n_dims of -1 marks the class's variable attribute, with length -1 and no deref property.
    const int id = OM_create_attribute(vclass, r.name, r.type, r.n_dims, r.dims, r.properties, -1);
    const OM_attribute_s* a = OM_ask_attribute_p(vclass, id);
    EXPECT_EQ(r.type_made, a->type) << r.name;
    EXPECT_EQ(r.length, a->length) << r.name;
    EXPECT_EQ(r.properties_made, a->properties) << r.name;
    // Size and offset stay at -1 until the class is laid out, so code that reads them must make
    // sure that this has happened.
    EXPECT_EQ(-1, a->size) << r.name;
    EXPECT_EQ(-1, a->offset) << r.name;
    if (r.n_dims_made == 0) {
      EXPECT_EQ(nullptr, a->dims) << r.name;
      continue;
    }
    ASSERT_NE(nullptr, a->dims) << r.name;
    ASSERT_EQ(r.n_dims_made, a->dims->number_of_elements);
    ASSERT_EQ(r.n_dims_made, a->strides->number_of_elements);
    // A row without dimensions reaches this line only if one was supplied for it, and that one
    // must be -1.
    for (int i = 0; i < r.n_dims_made; ++i)
      EXPECT_EQ(r.dims != nullptr ? r.dims[i] : -1, a->dims->values[i]) << r.name << " " << i;
  }
  // The chain holds the fixed attributes in creation order and the variable one last.
  std::string chain;
  for (const OM_attribute_s* a = OM_ask_class_of_class_id(vclass)->attributes; a != nullptr;
       a = a->next_attribute)
    chain += std::string(OM_ask_string_chars(a->name)) + " ";
  EXPECT_EQ("scalar matrix ragged text wide links maybe elements ", chain);
  EXPECT_EQ(OM_lookup_attribute("elements"),
            OM_ask_class_of_class_id(vclass)->variable_attribute->id);
  // A subclass made afterwards inherits the variable attribute, and a fixed attribute made in
  // it goes in front of nothing of its own.
  const int sub = make("var_sub", vclass);
  // The variable attribute is shared and not copied: both classes point to one record, which the
  // superclass defines.
  EXPECT_EQ(OM_ask_class_of_class_id(vclass)->variable_attribute,
            OM_ask_class_of_class_id(sub)->variable_attribute);
  attribute(sub, "extra");
  EXPECT_EQ(0, OM_check_storage());
}

// Each row breaks one rule, and the call must find out before it changes anything. The snapshot
// covers the dictionary and the heap, and ClassState the record of the class that was to receive
// the attribute.
TEST_F(CreationTest, RefusedAttributesChangeNothing) {
  const int plain = make("refusing");
  const int vclass = make("refusing_var", OM_variable_object_c);
  OM_create_attribute(vclass, "elements", OM_int_type, -1, nullptr, 0, -1);
  const int laid_out = variable_;  // initialised in the fixture
  // These arrays hold a negative dimension other than -1, two variable dimensions where one is
  // allowed, and a product of 65536 * 65536 = 4294967296, which a 32-bit count cannot hold.
  const int bad_dims[] = {2, -3};
  const int two_var[] = {-1, -1};
  const int huge[] = {65536, 65536};
  struct Row {
    int klass;
    const char* name;
    int type, n_dims;
    const int* dims;
    int properties, pointer_class;
    int code;
    std::string message;
  } rows[] = {
      {classes_ + 30, "x", OM_int_type, 0, nullptr, 0, -1, 580039,
       "Deleted or invalid class_id " + std::to_string(classes_ + 30)},
      {dead_, "x", OM_int_type, 0, nullptr, 0, -1, 580039, "Deleted or invalid class_id " + dead()},
      {plain, "x", OM_int_type, -1, nullptr, 0, -1, 580018,
       "Attempt to add variable attribute to non-variable class \"refusing\""},
      {laid_out, "x", OM_int_type, 0, nullptr, 0, -1, 580023,
       "NYI: Attempt to define attribute named \"x\" in already initialised class \"fx_variable\""},
      {plain, "x", OM_int_type, 0, nullptr, 0x20, -1, 580021,
       "Attribute property 32 only meaningful in POM classes"},
      {plain, "x", OM_int_type, 0, nullptr, 0x40000 | 0x1, -1, 580021,
       "Attribute property 262144 only meaningful in POM classes"},
      {plain, "x", OM_int_type, 0, nullptr, OM_subobject_property, -1, 580020,
       "subobject property only allowed on pointer attributes"},
      {plain, "x", OM_relation_type, 2, two_var, 0, -1, 580020, "bad link_set array specification"},
      {plain, "x", OM_relation_type, 1, bad_dims, 0, -1, 580020, "bad link_set array specification"},
      {plain, "x", OM_int_type, 2, bad_dims, 0, -1, 580020, "Bad dimension -3"},
      {plain, "x", OM_int_type, 2, huge, 0, -1, 580020, "more elements than an object can hold"},
      {vclass, "more", OM_int_type, -1, nullptr, 0, -1, 580019,
       "Attempt to have two variable attributes in class \"refusing_var\""},
      {plain, "x", OM_pointer_type, 0, nullptr, 0, dead_, 580039,
       "Deleted or invalid class_id " + dead()},
  };
  // In the row with properties 0x40000 | 0x1 the message names 262144 alone, which is 0x40000. It
  // reports the offending bit and not the whole value of 262145.
  for (const Row& r : rows) {
    const Snapshot before = Snapshot::take();
    // A row with a dead class has no record to read, so its state is left empty and is not
    // compared.
    const bool live = OM_valid_class_id(r.klass);
    const ClassState state = live ? ClassState::of(r.klass) : ClassState{};
    auto c = caught([&] {
      OM_create_attribute(r.klass, r.name, r.type, r.n_dims, r.dims, r.properties,
                          r.pointer_class);
    });
    EXPECT_EQ(r.code, c.code) << r.message;
    EXPECT_NE(std::string::npos, c.message.find(r.message)) << c.message;
    EXPECT_EQ(before, Snapshot::take()) << r.message;
    if (live) {
      EXPECT_EQ(state, ClassState::of(r.klass)) << r.message;
    }
  }
  // Classvar with Transient, in a class that allows Classvar.
  OM_ask_class_of_class_id(plain)->properties |= OM_pom_class_property;
  const Snapshot before = Snapshot::take();
  auto c = caught([&] {
    OM_create_attribute(plain, "x", OM_int_type, 0, nullptr,
                        OM_classvar_property | OM_transient_property, -1);
  });
  EXPECT_EQ(580033, c.code);
  EXPECT_NE(std::string::npos, c.message.find("Transient class variables not allowed"));
  EXPECT_EQ(before, Snapshot::take());
  // The bit 0x20 that this same class refused in the table above is accepted now that the class
  // has the property, so the earlier refusal was about the class and not the bit.
  EXPECT_GT(OM_create_attribute(plain, "pom_only", OM_int_type, 0, nullptr, 0x20, -1), 0);
}

// A pointer class given at creation is kept as an array with one element, and a restriction made
// later replaces the whole array. No array at all means that nothing is restricted, both when -1
// is given and when the type is neither pointer nor tag.
TEST_F(CreationTest, PointerClassesRestrictPointerAndTagAttributes) {
  const int holder = make("pointing");
  const int to_plain =
      OM_create_attribute(holder, "to_plain", OM_pointer_type, 0, nullptr, 0, plain_);
  const int to_tagged = OM_create_attribute(holder, "to_tag", OM_tag_type, 0, nullptr, 0, rich_);
  const int any = OM_create_attribute(holder, "to_any", OM_pointer_type, 0, nullptr, 0, -1);
  // Other types take no pointer class.
  const int number = OM_create_attribute(holder, "number", OM_int_type, 0, nullptr, 0, plain_);
  auto classes_of = [&](int att) { return OM_ask_attribute_p(holder, att)->pointer_classes; };
  ASSERT_NE(nullptr, classes_of(to_plain));
  EXPECT_EQ(1, classes_of(to_plain)->number_of_elements);
  EXPECT_EQ(OM_ask_class_of_class_id(plain_), classes_of(to_plain)->values[0]);
  // The array points back to the attribute that owns it, so it must not be shared between two
  // attributes.
  EXPECT_EQ((OM_object_s*)OM_ask_attribute_p(holder, to_plain),
            classes_of(to_plain)->reference_vla_owner);
  EXPECT_EQ(OM_ask_class_of_class_id(rich_), classes_of(to_tagged)->values[0]);
  EXPECT_EQ(nullptr, classes_of(any));
  EXPECT_EQ(nullptr, classes_of(number));

  // The number of arrays is taken while to_plain and to_tag have one each. Replacing the array of
  // one by an array of two leaves the number as it was, and a list of length 0 removes the array,
  // which gives one fewer.
  const int arrays = world()->object_counts->values[OM_pointer_vla_c];
  const int two[] = {plain_, OM_world_c};
  OM_restrict_pointer_classes(holder, to_plain, 2, two);
  ASSERT_EQ(2, classes_of(to_plain)->number_of_elements);
  EXPECT_EQ(OM_ask_class_of_class_id(OM_world_c), classes_of(to_plain)->values[1]);
  // The old array went.
  EXPECT_EQ(arrays, world()->object_counts->values[OM_pointer_vla_c]);
  OM_restrict_pointer_classes(holder, to_plain, 0, nullptr);
  EXPECT_EQ(nullptr, classes_of(to_plain));
  EXPECT_EQ(arrays - 1, world()->object_counts->values[OM_pointer_vla_c]);

  // Refusals: an attribute the class does not define itself, a dead class in the list.
  const int sub = make("pointing_sub", holder);
  // The first id is good and the second is dead, so the refusal also shows that the whole list is
  // checked before the old array is given up.
  const int with_dead[] = {plain_, dead_};
  struct Row {
    int klass, attribute, n;
    const int* ids;
    int code;
    std::string message;
  } rows[] = {
      {sub, to_tagged, 1, two, 580058, "Deleted or invalid attribute_id"},
      {holder, att_count_, 1, two, 580058, "Deleted or invalid attribute_id"},
      {holder, to_tagged, 2, with_dead, 580039, "Deleted or invalid class_id " + dead()},
      {dead_, to_tagged, 1, two, 580039, "Deleted or invalid class_id " + dead()},
  };
  // The subclass inherits to_tag but does not define it, and only the defining class may restrict
  // an attribute. The array must be the very same one after each refusal, not an equal copy.
  for (const Row& r : rows) {
    const Snapshot before = Snapshot::take();
    OM_pointer_vla_s* kept = classes_of(to_tagged);
    auto c = caught([&] { OM_restrict_pointer_classes(r.klass, r.attribute, r.n, r.ids); });
    EXPECT_EQ(r.code, c.code) << r.message;
    EXPECT_NE(std::string::npos, c.message.find(r.message)) << c.message;
    EXPECT_EQ(before, Snapshot::take());
    EXPECT_EQ(kept, classes_of(to_tagged));
  }
  EXPECT_EQ(0, OM_check_storage());
}

// ---- Inheritance ----

TEST_F(CreationTest, InheritRefusalsChangeNothing) {
  const int top = make("inherit_top");
  const int middle = make("inherit_middle", top);
  const int bottom = make("inherit_bottom", middle);
  const int lone = make("inherit_lone", -1);
  const int with_attribute = make("inherit_attributed", -1);
  attribute(with_attribute, "early");
  const int closed = make("inherit_closed", -1);
  // No class made here is closed to inheritance by default, so the property is set in the record
  // by hand.
  OM_ask_class_of_class_id(closed)->properties |= OM_uninheritable_class_property;
  struct Row {
    int sub, super;
    int code;
    std::string message;
  } rows[] = {
      {lone, dead_, 580039, "Deleted or invalid superclass_id " + dead()},
      {dead_, lone, 580039, "Deleted or invalid subclass_id " + dead()},
      {lone, closed, 580031,
       "Attempt to inherit \"inherit_lone\" from uninheritable class \"inherit_closed\""},
      {with_attribute, top, 580023,
       "For the moment you must call OM_inherit before defining any attributes"},
      {top, bottom, 580022, "Attempt to create a cyclic class structure"},
      {top, top, 580022, "Attempt to create a cyclic class structure"},
      {bottom, lone, kInternal, "multiple inheritance is no longer supported"},
  };
  for (const Row& r : rows) {
    const Snapshot before = Snapshot::take();
    const ClassState sub = OM_valid_class_id(r.sub) ? ClassState::of(r.sub) : ClassState{};
    const ClassState super = OM_valid_class_id(r.super) ? ClassState::of(r.super) : ClassState{};
    auto c = caught([&] { OM_inherit(r.sub, r.super); });
    EXPECT_EQ(r.code, c.code) << r.message;
    EXPECT_NE(std::string::npos, c.message.find(r.message)) << c.message;
    EXPECT_EQ(before, Snapshot::take()) << r.message;
    if (OM_valid_class_id(r.sub)) {
      EXPECT_EQ(sub, ClassState::of(r.sub)) << r.message;
    }
    if (OM_valid_class_id(r.super)) {
      EXPECT_EQ(super, ClassState::of(r.super)) << r.message;
    }
  }
  // The same refusals at creation leave nothing made.
  const Snapshot before = Snapshot::take();
  EXPECT_EQ(580031, caught([&] { make("under_closed", closed); }).code);
  EXPECT_EQ(580039, caught([&] { make("under_nothing", dead_); }).code);
  EXPECT_EQ(before, Snapshot::take());
  EXPECT_EQ(-1, OM_lookup_class("under_closed"));
}

// The superclass is given after a subclass already exists and after a question has been answered
// with false. If the vectors built for that answer stayed, the subclass would go on denying its
// new ancestors.
TEST_F(CreationTest, InheritingLaterLinksTheClassAndRefreshesItsAnswers) {
  const int variable_base = make("late_base", OM_variable_object_c);
  OM_create_attribute(variable_base, "items", OM_int_type, -1, nullptr, 0, -1);
  const int late = make("late", -1);
  const int below = make("late_below", late);
  // Answers asked before the change are not kept after it.
  EXPECT_FALSE(OM_is_subclass(below, variable_base));
  EXPECT_NE(0, OM__superclass_vector_count(below));
  // At checking level 1 such a late change is refused outright, and the class is left without a
  // superclass. The question was asked of the class below, yet it is enough to have the change
  // refused for this one.
  MACH__checking_level = 1;
  auto c = caught([&] { OM_inherit(late, variable_base); });
  EXPECT_EQ(kInternal, c.code);
  EXPECT_NE(std::string::npos,
            c.message.find("Attempt to change superclass after having set up subclass bitmap for late"));
  EXPECT_EQ(nullptr, OM_ask_class_of_class_id(late)->superclass_links);
  MACH__checking_level = 0;
  // The same call succeeds at level 0, and it drops the vector of the class below as well, not
  // only that of the class that changed.
  OM_inherit(late, variable_base);
  EXPECT_EQ(0, OM__superclass_vector_count(below));
  EXPECT_TRUE(OM_is_subclass(below, variable_base));
  EXPECT_TRUE(OM_is_subclass(late, OM_variable_object_c));
  // The subclass takes the superclass's variable attribute.
  EXPECT_EQ(OM_ask_class_of_class_id(variable_base)->variable_attribute,
            OM_ask_class_of_class_id(late)->variable_attribute);
}

// ---- Renaming and deleting ----

TEST_F(CreationTest, RenamingMovesTheClassToItsNewName) {
  const int klass = make("old_name");
  OM_string_s* old_name = OM_ask_class_of_class_id(klass)->name;
  const int strings = ((OM_set_s*)world()->string_table)->size;
  OM_rename_class(klass, "new_name");
  EXPECT_EQ(-1, OM_lookup_class("old_name"));
  EXPECT_EQ(klass, OM_lookup_class("NEW_NAME"));
  EXPECT_STREQ("new_name", OM_ask_class_name(klass));
  // The old name's only reference went with it.
  EXPECT_EQ(strings, ((OM_set_s*)world()->string_table)->size);
  EXPECT_NE(old_name, OM_ask_class_of_class_id(klass)->name);

  const std::string name28(28, 'r');
  struct Row {
    const char* name;
    int code;
    std::string message;
  } rows[] = {
      {name28.c_str(), 580017, "with too long a name (> 27 characters)"},
      {"fx_plain", 580016, "Attempt to create two classes named \"fx_plain\""},
      {"New_Name", 580016, "Attempt to create two classes named \"New_Name\""},
  };
  for (const Row& r : rows) {
    const Snapshot before = Snapshot::take();
    auto c = caught([&] { OM_rename_class(klass, r.name); });
    EXPECT_EQ(r.code, c.code) << r.message;
    EXPECT_NE(std::string::npos, c.message.find(r.message)) << c.message;
    EXPECT_EQ(before, Snapshot::take());
    EXPECT_STREQ("new_name", OM_ask_class_name(klass));
  }
  // A class missing from the table is refused before its name changes.
  OM_2hash_set_remove((OM_set_s*)world()->class_table, (OM_object_s*)OM_ask_class_of_class_id(klass));
  auto missing = caught([&] { OM_rename_class(klass, "third_name"); });
  EXPECT_EQ(580063, missing.code);
  EXPECT_NE(std::string::npos, missing.message.find("Class new_name not found in hash table"));
  EXPECT_STREQ("new_name", OM_ask_class_name(klass));
}

// The parent has a subclass and is in no schema either, and the answer is 580035, so the
// subclasses are looked at first. An attribute can be deleted only through the class that defines
// it.
TEST_F(CreationTest, RefusedDeletionsChangeNothing) {
  const int parent = make("deleting_parent");
  make("deleting_child", parent);
  const int lone = make("deleting_lone");
  const int att = attribute(lone, "deleting_att");
  struct Row {
    // The rows call different functions, so each holds a callable. The lambdas refer to the ids
    // above by reference and are run while those are still in scope.
    std::function<void()> call;
    int code;
    std::string message;
  } rows[] = {
      {[&] { OM_delete_class(parent); }, 580035,
       "OM__delete_class: class \"deleting_parent\" has subclasses"},
      {[&] { OM_delete_class(lone); }, 580036,
       "OM__delete_class: class id \"deleting_lone\" not in a schema!"},
      {[&] { OM_delete_class(dead_); }, 580039, "Previously deleted or invalid class_id " + dead()},
      {[&] { OM_delete_attribute(dead_, att); }, 580039,
       "Previously deleted or invalid class_id " + dead()},
      {[&] { OM_delete_attribute(parent, att); }, 580058, "Deleted or invalid attribute_id"},
  };
  for (const Row& r : rows) {
    const Snapshot before = Snapshot::take();
    const ClassState p = ClassState::of(parent), l = ClassState::of(lone);
    auto c = caught(r.call);
    EXPECT_EQ(r.code, c.code) << r.message;
    EXPECT_NE(std::string::npos, c.message.find(r.message)) << c.message;
    EXPECT_EQ(before, Snapshot::take()) << r.message;
    EXPECT_EQ(p, ClassState::of(parent));
    EXPECT_EQ(l, ClassState::of(lone));
  }
  // With checking on, the dead id is caught by another check with its own wording, so the text of
  // the message depends on the checking level.
  MACH__checking_level = 1;
  EXPECT_NE(std::string::npos,
            caught([&] { OM_delete_class(dead_); }).message.find("Bad class id " + dead()));
  MACH__checking_level = 0;
}

// A class its schema's chain or its superclass's chain has lost cannot be taken out of them: the
// deletion is refused, not reported done, and the class stays whole.
TEST_F(CreationTest, ADeletionRefusesAClassItsChainsHaveLost) {
  // A real schema is needed here, as a class without one is refused before either chain is
  // searched.
  OM_schema_s* schema = OM_create_schema("chains", 1);
  const int parent = OM_create_class(schema, OM_object_c, "chain_parent");
  const int lost = OM_create_class(schema, OM_object_c, "chain_lost");
  const int child = OM_create_class(schema, parent, "chain_child");
  OM_class_s* lost_record = OM_ask_class_of_class_id(lost);
  // New classes go to the front, so the chain reads child, lost, parent. The loop lets child point
  // straight to parent, while the record of the lost class still believes that it belongs to the
  // schema.
  for (OM_class_s* c = schema->first_class; c != nullptr; c = c->next_class_in_schema)
    if (c->next_class_in_schema == lost_record) c->next_class_in_schema = lost_record->next_class_in_schema;
  // Only one end of the link is cut: the child still has its link to the parent, but the parent's
  // list no longer contains it.
  OM_ask_class_of_class_id(parent)->subclass_links = nullptr;
  struct Row {
    int klass, code;
    std::string message;
  } rows[] = {
      {lost, 580036, "OM__delete_class: can't find class id " + std::to_string(lost) + " in its schema"},
      {child, 580504, "OM__delete_class: link chains in a mess"},
  };
  for (const Row& r : rows) {
    const Snapshot before = Snapshot::take();
    const ClassState state = ClassState::of(r.klass);
    const auto c = caught([&] { OM_delete_class(r.klass); });
    EXPECT_EQ(r.code, c.code) << r.message;
    EXPECT_NE(std::string::npos, c.message.find(r.message)) << c.message;
    EXPECT_TRUE(OM_valid_class_id(r.klass));
    EXPECT_EQ(before, Snapshot::take()) << r.message;
    EXPECT_EQ(state, ClassState::of(r.klass)) << r.message;
  }
}

// ---- Undo ----

TEST_F(CreationTest, AnUndoBackOverCreationRestoresTheDictionary) {
  UNDO_init_module();
  const Snapshot before = Snapshot::take();
  // Two marks are set because the state lies in two places: OM_undo takes back the heap, and the
  // markpoint takes back what was recorded through UNDO. Both are rolled back, the later one
  // first, before the new snapshot is taken.
  const int markpoint = UNDO_set_markpoint();
  const int mark = OM_place_undo_mark();
  OM_class_link_s* plain_subclasses = OM_ask_class_of_class_id(plain_)->subclass_links;
  // Enough classes to replace the class index, and a new attribute name to grow its index.
  int last = 0;
  for (int i = 0; OM_number_of_classes <= index_length_; ++i)
    last = make(("undone_" + std::to_string(i)).c_str(), plain_);
  const int att = attribute(last, "undone_attribute");
  EXPECT_TRUE(OM_is_subclass(last, plain_));
  EXPECT_NE(0, OM__superclass_vector_count(last));
  OM_rename_class(last, "renamed_in_mark");

  EXPECT_TRUE(OM_undo(mark));
  void* (*function)(void) = nullptr;
  void* reason = nullptr;
  EXPECT_EQ(0, UNDO_to_markpoint(markpoint, &function, &reason));
  EXPECT_EQ(before, Snapshot::take());
  EXPECT_EQ(classes_, OM_number_of_classes);
  EXPECT_EQ(-1, OM_lookup_class("undone_0"));
  EXPECT_EQ(plain_, OM_lookup_class("fx_plain"));
  EXPECT_EQ(-1, OM_lookup_class("renamed_in_mark"));
  EXPECT_EQ(0, OM_lookup_attribute("undone_attribute"));
  EXPECT_FALSE(OM_valid_attribute_id(att));
  // The newest link stood at the front of this list, so the old front must be back, or the list
  // would begin with a freed link.
  EXPECT_EQ(plain_subclasses, OM_ask_class_of_class_id(plain_)->subclass_links);
  EXPECT_EQ(0, OM__superclass_vector_count(last));
  EXPECT_EQ(0, OM_check_storage());
  // The ids are handed out again, and their vectors are built afresh.
  const int again = make("made_again", OM_methodic_object_c);
  // The counter of class ids went back as well. The first class made now gets classes_, the id of
  // undone_0, so an old vector kept under that id would give wrong answers.
  EXPECT_EQ(classes_, again);
  EXPECT_FALSE(OM_is_subclass(again, plain_));
  EXPECT_TRUE(OM_is_subclass(again, OM_methodic_object_c));
  UNDO_exit_module();
}

// At checking level 1 every freed block is checked: an undo frees a class made in its mark
// before the instances made after it, and the instances' check must not read the class.
TEST_F(CreationTest, AnUndoAtCheckingLevelOneFreesInstancesAfterTheirClasses) {
  const int mark = OM_place_undo_mark();
  const int fixed = make("undone_fixed", plain_);
  attribute(fixed, "undone_count");
  // The class is laid out before its instances are made, so the undo has a class, its layout and
  // two objects to free.
  OM_initialise_class(fixed);
  ASSERT_NE(nullptr, OM_create_object(fixed));
  ASSERT_NE(nullptr, OM_create_object(fixed));
  // Checking is turned on for the roll-back alone, since it is the freeing of the blocks that is
  // under test.
  MACH__checking_level = 1;
  EXPECT_TRUE(OM_undo(mark));
  EXPECT_EQ(0, OM_check_storage());
  MACH__checking_level = 0;
  EXPECT_EQ(-1, OM_lookup_class("undone_fixed"));
}

// There is no markpoint in this test, so the rollback of UNDO cannot clear the vector. The old
// class was under fx_plain and the new one has no superclass, so with the same id a vector left
// over would answer true where false is right.
TEST_F(CreationTest, AnIdMadeAgainAfterAnUndoMarkAlonePutsNoOldVectorInUse) {
  const int mark = OM_place_undo_mark();
  const int first = make("first_holder", plain_);
  EXPECT_TRUE(OM_is_subclass(first, plain_));
  EXPECT_TRUE(OM_undo(mark));
  const int again = make("second_holder", -1);
  // The test means something only if the id is really used twice, so it stops here otherwise.
  ASSERT_EQ(first, again);
  EXPECT_FALSE(OM_is_subclass(again, plain_));
  // With checking on, taking a superclass does not find the old class's vector either.
  const int mark2 = OM_place_undo_mark();
  EXPECT_TRUE(OM_is_subclass(make("third_holder", plain_), plain_));
  EXPECT_TRUE(OM_undo(mark2));
  // At this level a class that already has a vector refuses a new superclass. A vector left from
  // the undone class would therefore make this creation fail.
  MACH__checking_level = 1;
  const int fourth = make("fourth_holder", OM_variable_object_c);
  MACH__checking_level = 0;
  EXPECT_FALSE(OM_is_subclass(fourth, plain_));
  EXPECT_TRUE(OM_is_subclass(fourth, OM_variable_object_c));
}

// At checking level 1 every block is checked as it is freed, and an object's check reads its
// class: a roll-back that frees a class made under the mark before that class's objects must not
// read the class it has just freed.
TEST_F(CreationTest, ObjectsOfAClassMadeUnderAMarkRollBackWithItAtCheckingLevelOne) {
  OM_statistics_s st;
  OM_ask_statistics(&st);
  // The live blocks are counted before the mark is placed, so the class, its name and its two
  // objects all fall under the roll-back.
  const uint64_t live = st.n_allocs - st.n_frees;
  const int mark = OM_place_undo_mark();
  const int klass = make("made_in_mark", plain_);
  ASSERT_NE(nullptr, OM_create_object(klass));
  ASSERT_NE(nullptr, OM_create_object(klass));
  MACH__checking_level = 1;
  EXPECT_TRUE(OM_undo(mark));
  MACH__checking_level = 0;
  OM_ask_statistics(&st);
  EXPECT_EQ(live, st.n_allocs - st.n_frees);
  EXPECT_EQ(0, OM_check_storage());
}

// Asking for the list lays the class out if that has not been done, so a question changes the
// class here: afterwards it accepts no new attributes.
TEST_F(CreationTest, TheAttributeListLaysTheClassOutFirst) {
  const int klass = make("listed");
  const int a = attribute(klass, "listed_a", OM_int_type);
  const int b = attribute(klass, "listed_b", OM_double_type);
  const int c = attribute(klass, "listed_c", OM_pointer_type);
  const int d = attribute(klass, "listed_d", OM_char_type);
  int n = 0;
  int* ids = nullptr;
  OM_ask_class_attributes(klass, &n, &ids);
  EXPECT_NE(0, OM_ask_class_of_class_id(klass)->state & OM_class_initialised);
  // Inherited attributes first, then the own ones in layout order.
  const std::vector<int> expected = {ATT_isa, ATT_om_flags, b, c, a, d};
  EXPECT_EQ(expected, std::vector<int>(ids, ids + n));
  SM_free(ids);
  // Asked again, the class is not laid out again.
  const Snapshot before = Snapshot::take();
  OM_ask_class_attributes(klass, &n, &ids);
  EXPECT_EQ(6, n);
  SM_free(ids);
  EXPECT_EQ(before, Snapshot::take());
  auto bad = caught([&] { OM_ask_class_attributes(dead_, &n, &ids); });
  EXPECT_EQ(580039, bad.code);
  EXPECT_NE(std::string::npos, bad.message.find("Deleted or invalid class_id " + dead()));
}

// ---- Records made by the caller, and classes of old schemas ----

// A class record as a reader makes it: an object of OM_class with nothing set.
OM_class_s* blank_class_record() {
  auto* c = (OM_class_s*)OM__alloc_in_main_area((int)sizeof(OM_class_s));
  std::memset((char*)c + sizeof(OM_object_s), 0xA5, sizeof *c - sizeof(OM_object_s));
  c->isa = (int16_t)OM_class_c;
  c->om_flags = 0;
  c->root_object = nullptr;
  OM__count_instance(OM_class_c, 1);
  return c;
}

// The caller supplies the memory and OM_init_class does the rest: it gives the next id, enters the
// name and links the superclass. Each null, zero and -1 expected below replaces the 0xA5 filling,
// so a field that is missed would show.
TEST_F(CreationTest, ARecordMadeByTheCallerIsInitialisedAsACurrentClass) {
  OM_class_s* c = blank_class_record();
  OM_init_class(c, nullptr, plain_, "read_in");
  EXPECT_EQ(OM_number_of_classes - 1, c->id);
  EXPECT_EQ(c, OM_ask_class_of_class_id(c->id));
  EXPECT_EQ(c->id, OM_lookup_class("read_in"));
  EXPECT_EQ(nullptr, c->attributes);
  EXPECT_EQ(nullptr, c->flat_attributes);
  EXPECT_EQ(nullptr, c->class_descriptor);
  EXPECT_EQ(nullptr, c->next_class_in_schema);
  EXPECT_EQ(nullptr, c->subclass_links);
  EXPECT_EQ(0, c->size);
  EXPECT_EQ(0, c->state);
  EXPECT_EQ(0, c->properties);
  EXPECT_EQ(-1, c->level);
  EXPECT_EQ(0, c->save_label);
  EXPECT_TRUE(OM_is_subclass(c->id, plain_));
  // The attribute record is made in the same way, filled and counted by hand. It must become the
  // class's own first attribute at this address, not a copy.
  auto* a = (OM_attribute_s*)OM__alloc_in_main_area((int)sizeof(OM_attribute_s));
  std::memset((char*)a + sizeof(OM_object_s), 0xA5, sizeof *a - sizeof(OM_object_s));
  a->isa = (int16_t)OM_attribute_c;
  a->om_flags = 0;
  OM__count_instance(OM_attribute_c, 1);
  OM_init_attribute(a, c->id, "read_attribute", OM_char_type, 0, nullptr, 0, -1);
  EXPECT_EQ(a, OM_ask_attribute_p(c->id, a->id));
  EXPECT_EQ(a, c->attributes);
  EXPECT_EQ(nullptr, a->next_attribute);
  EXPECT_EQ(nullptr, a->pointer_classes);
  EXPECT_EQ(0, a->rtc);
  EXPECT_EQ(0u, a->tag);
  EXPECT_EQ(0, OM_check_storage());
}

// Such classes have negative ids below -4 and are kept by the converter, not in the world's class
// index. The usual OM calls take these ids and answer from the converter's records, which is why
// the ordinary rules on names, variable attributes and inheritance are tested again.
TEST_F(CreationTest, ClassesOfOldSchemasAreTheConvertersOwn) {
  UNDO_init_module();  // the converter keeps its ids under undo
  OM_class_s* base = blank_class_record();
  // No initialising call runs for this record, so everything from next_class_in_schema on is
  // cleared by hand. Otherwise the 0xA5 filling would be followed as links and attributes.
  std::memset((char*)base + offsetof(OM_class_s, next_class_in_schema), 0,
              sizeof *base - offsetof(OM_class_s, next_class_in_schema));
  base->name = OM__intern_string("old_base");
  // The record now holds the interned string, so the reference is counted here by hand.
  ++base->name->reference_count;
  const int old_base = CONV_allocate_class_id(base);
  ASSERT_LT(old_base, -4);
  OM_class_s* derived = blank_class_record();
  std::memset((char*)derived + offsetof(OM_class_s, next_class_in_schema), 0,
              sizeof *derived - offsetof(OM_class_s, next_class_in_schema));
  const int old_derived = CONV_allocate_class_id(derived);

  EXPECT_TRUE(OM_valid_class_id(old_base));
  // Ids are handed out downwards, so one below the latest belongs to no class yet.
  EXPECT_FALSE(OM_valid_class_id(old_derived - 1));
  EXPECT_EQ(base, OM_ask_class_of_class_id(old_base));
  EXPECT_STREQ("old_base", OM_ask_class_name(old_base));
  EXPECT_EQ(580039, caught([&] { OM_ask_class_name(old_derived - 1); }).code);

  const Snapshot before = Snapshot::take();
  const int att = OM_create_attribute(old_base, "old_field", OM_int_type, 0, nullptr, 0, -1);
  // The attribute's id is negative like the class's, and the world's count and name lookup know
  // nothing of it. Only the converter, given the class and the id, finds the record.
  EXPECT_LT(att, 0);
  // The world's attribute ids are for current classes only.
  EXPECT_EQ(before.attribute_ids, Snapshot::take().attribute_ids);
  EXPECT_EQ(0, OM_lookup_attribute("old_field"));
  OM_attribute_s* record = CONV_ask_attribute_p(old_base, att);
  EXPECT_EQ(base->attributes, record);
  EXPECT_EQ(-1, CONV_ask_attribute_offset(old_base, att));

  // The attribute was given to the base first, which is allowed, but the derived class must have
  // none of its own yet. From here on the derived class also answers for the base's names, so
  // OLD_FIELD is refused in it.
  OM_inherit(old_derived, old_base);
  EXPECT_TRUE(OM_is_subclass(old_derived, old_base));
  EXPECT_TRUE(OM_is_subclass(old_derived, old_derived));
  EXPECT_FALSE(OM_is_subclass(old_base, old_derived));
  EXPECT_FALSE(OM_is_subclass(old_derived, plain_));
  EXPECT_EQ(580016, caught([&] {
              OM_create_attribute(old_derived, "OLD_FIELD", OM_int_type, 0, nullptr, 0, -1);
            }).code);
  EXPECT_EQ(580018, caught([&] {
              OM_create_attribute(old_derived, "old_items", OM_int_type, -1, nullptr, 0, -1);
            }).code);
  // This would also close a cycle, but the base already has an attribute, and that is what gets
  // reported: 580023 and not 580022.
  EXPECT_EQ(580023, caught([&] { OM_inherit(old_base, old_derived); }).code);
  UNDO_exit_module();
}

}  // namespace
