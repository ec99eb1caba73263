// Classes and attributes: ids and names, the superclass test and its bit vectors, and the
// storable and tagged initialisers, over the hand-built fixture world.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kelp/mach/mach.h"
#include "kelp/om/om.h"
#include "kelp/om/om_class_private.h"
#include "kelp/om/om_object_private.h"
#include "kelp/om/om_undo.h"
#include "kelp/rdebug/rdebug.h"
#include "kelp/undo/undo.h"
#include "testkit/om/fixture_world_test.h"

namespace {

using testkit::caught;
using namespace testkit::om;

using ClassIdTest = FixtureWorldTest;

// Error code expected when an initialiser refuses its arguments; the class and attribute lookups
// refuse with codes of their own, such as 580039.
constexpr int kInternal = 65;
// A slot of the fixture's class index that holds no class.
constexpr int kEmptySlot = 4;

// kNumberOfClasses is the first id past the classes made so far, and kClassIndexLength the first
// past the index array, so both upper limits are tried. Id 0 lies inside the array but is never a
// class.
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

  // The walk gives the next live id strictly after its argument: -1 starts it and -1 ends it. From
  // slot 3 it skips the empty slot 4 and gives 5. A start beyond the array is answered with -1,
  // not refused.
  EXPECT_EQ(1, OM_next_class_id(-1));
  EXPECT_EQ(kEmptySlot + 1, OM_next_class_id(kEmptySlot - 1));
  EXPECT_EQ(kRich, OM_next_class_id(kVariable));
  EXPECT_EQ(-1, OM_next_class_id(kRich));
  EXPECT_EQ(-1, OM_next_class_id(kClassIndexLength + 3));

  EXPECT_EQ(fx_.klass(kPlain), OM_ask_class_of_class_id(kPlain));
  // A braced list in a range-for needs elements of one type, hence the cast to int.
  for (int id : {0, kEmptySlot, (int)kNumberOfClasses, -7}) {
    const auto r = caught([id] { OM_ask_class_of_class_id(id); });
    EXPECT_EQ(580039, r.code);
    EXPECT_NE(std::string::npos,
              r.message.find("OM_ask_class_of_class_id: bad class id " + std::to_string(id)));
  }
}

TEST_F(ClassIdTest, NamesOfClassesAndAttributes) {
  // The three sentinel ids get a descriptive text instead of an error, so a deleted or null object
  // can still be named. Other ids without a class raise 580039, as the loop below shows.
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
  // This id is within range but its name slot is null. The message checked below spells it as 4,
  // which holds while kAttIsa is 1; renumbering the fixture's attributes means changing that text
  // too.
  const int unnamed = kAttIsa + 3;
  ASSERT_EQ(nullptr, fx_.world->attribute_index->values[unnamed]);
  EXPECT_FALSE(OM_valid_attribute_id(unnamed));
  const auto deleted = caught([&] { OM_ask_attribute_name(unnamed); });
  EXPECT_EQ(580042, deleted.code);
  EXPECT_NE(std::string::npos, deleted.message.find("Attempt to get name of deleted attribute 4"));
  // Outside the table the code is 580058, whereas an id in range that has lost its name gives
  // 580042. Callers can tell the two cases apart.
  for (int id : {-1, (int)kNumberOfAttributeIds}) {
    EXPECT_FALSE(OM_valid_attribute_id(id));
    const auto r = caught([id] { OM_ask_attribute_name(id); });
    EXPECT_EQ(580058, r.code);
    EXPECT_NE(std::string::npos,
              r.message.find("Attempt to get name of bad attribute id " + std::to_string(id)));
  }
}

// Both lookups ignore case, and they miss differently: -1 for a class, 0 for an attribute. Null
// and empty names are plain misses, not errors.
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
    // A std::string must not be built from a null pointer, so the null row gets a printable label
    // for failure messages.
    const std::string name = r.name != nullptr ? r.name : "(null)";
    EXPECT_EQ(r.klass, OM_lookup_class(r.name)) << name;
    EXPECT_EQ(r.attribute, OM_lookup_attribute(r.name)) << name;
  }
  // A class record whose id is -1 counts as absent.
  fx_.klass(kVariable)->id = -1;
  // The name is still in the record and would match, so the miss comes from the id alone.
  EXPECT_EQ(-1, OM_lookup_class("fx_variable"));
  fx_.klass(kVariable)->id = kVariable;

  // The special forms store the answer, undoably.
  UNDO_init_module();
  // 12345 is neither a miss value nor an id expected here, so seeing it again after the undo
  // proves that the old contents came back.
  int class_cell = 12345, attribute_cell = 12345;
  const int markpoint = UNDO_set_markpoint();
  EXPECT_EQ(kRich, OM_special_lookup_class(&class_cell, "fx_rich"));
  EXPECT_EQ(kAttRatio, OM_special_lookup_attribute(&attribute_cell, "ratio"));
  EXPECT_EQ(kRich, class_cell);
  EXPECT_EQ(kAttRatio, attribute_cell);
  void* (*function)(void) = nullptr;
  void* reason = nullptr;
  EXPECT_EQ(0, UNDO_to_markpoint(markpoint, &function, &reason));
  EXPECT_EQ(12345, class_cell);
  EXPECT_EQ(12345, attribute_cell);
  // A miss is stored as well: the cells end as -1 and 0 instead of keeping 12345.
  EXPECT_EQ(-1, OM_special_lookup_class(&class_cell, "nothing"));
  EXPECT_EQ(0, OM_special_lookup_attribute(&attribute_cell, "nothing"));
  EXPECT_EQ(-1, class_cell);
  EXPECT_EQ(0, attribute_cell);
  UNDO_exit_module();
}

TEST_F(ClassIdTest, SchemaOfAClassNeedsItsFile) {
  // Classes of this world are in no file.
  const auto r = caught([] { OM_ask_class_schema(kPlain); });
  EXPECT_EQ(580504, r.code);
  EXPECT_NE(std::string::npos, r.message.find("OM_ask_class_schema: can't find schema from class"));
  // An id with no class fails the id check with 580039, before any schema is looked for.
  EXPECT_EQ(580039, caught([] { OM_ask_class_schema(kEmptySlot); }).code);
}

// ---- The superclass test ----

TEST_F(ClassIdTest, SubclassAnswersFollowTheSuperclassChain) {
  // The rows cover a class as its own superclass, ancestors at several distances, the reversed
  // question and unrelated classes. Equal ids answer true even for the empty slot, which has no
  // class record.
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
  // The vector has an entry for every class id that existed when it was built, not just for the
  // ancestors of kRich.
  EXPECT_EQ(kNumberOfClasses, OM__superclass_vector_count(kRich));
  // An empty slot gets no vector.
  EXPECT_EQ(0, OM__superclass_vector_count(kEmptySlot));
}

// With both ids bad, argument 1 is the one reported. Two equal ids of 91 are refused although two
// equal empty slots answer true, so the upper range check comes before the shortcut for equal ids.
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
  // A negative id is accepted as the first argument and answers false here, while the rows above
  // refuse one as the superclass of a real class.
  EXPECT_FALSE(OM_is_subclass(-5, kPlain));
}

TEST_F(ClassIdTest, AVectorOutlivedByANewerClassAnswersFalseForIt) {
  EXPECT_TRUE(OM_is_subclass(kRich, kPlain));
  // A class made later has an id at or above the vector's count: the vector stays, and the
  // class cannot be a superclass of an older class.
  fx_.world->number_of_classes = kNumberOfClasses + 1;
  // The count was written straight into the world, so the library's mirrors have to be refreshed
  // before the question. With the old count, id 91 would be refused as in the test above.
  OM__refresh_world_mirrors();
  EXPECT_FALSE(OM_is_subclass(kRich, kNumberOfClasses));
  // The vector still has 91 entries, for ids 0 to 90, so id 91 falls just past its end and must be
  // answered without reading an entry.
  EXPECT_EQ(kNumberOfClasses, OM__superclass_vector_count(kRich));
  fx_.world->number_of_classes = kNumberOfClasses;
  OM__refresh_world_mirrors();
}

TEST_F(ClassIdTest, VectorsAreFreedByUndoAndByShutdown) {
  UNDO_init_module();
  const int markpoint = UNDO_set_markpoint();
  ASSERT_GT(markpoint, 0);
  // The vector is built after the markpoint, so going back to the mark has to take the vector away
  // with everything else made since.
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

  // A question about kPlain gives it a vector too, so the release below is checked for two
  // classes.
  EXPECT_TRUE(OM_is_subclass(kPlain, OM_object_c));
  OM__free_superclass_vectors();
  EXPECT_EQ(0, OM__superclass_vector_count(kRich));
  EXPECT_EQ(0, OM__superclass_vector_count(kPlain));
  EXPECT_TRUE(OM_is_subclass(kRich, kPlain));
}

TEST_F(ClassIdTest, VectorsOfAStoppedStorageManagerAreForgotten) {
  EXPECT_TRUE(OM_is_subclass(kRich, kPlain));
  ASSERT_EQ(kNumberOfClasses, OM__superclass_vector_count(kRich));
  // The tables went with the storage manager; they are forgotten unread (ASan would see a read
  // or a second free).
  SM_exit_module();
  // A storage manager is running again from here, so the fact that one runs cannot show that the
  // old vectors are gone. The count must still read 0, and the call after it has nothing to free.
  SM_init_module();
  EXPECT_EQ(0, OM__superclass_vector_count(kRich));
  OM__free_superclass_vectors();
}

// ---- Storable and tagged objects ----

class InitialiserTest : public FixtureWorldTest {
 protected:
  // Makes an object that belongs to no file, with known junk in the fields an initialiser should
  // set.
  OM_tagged_object_s* fresh_tagged() {
    auto* o = (OM_tagged_object_s*)OM__alloc_in_main_area((int)sizeof(OM_tagged_object_s));
    // The fill starts past the object header. A save_label or tag that reads 0 afterwards must
    // therefore have been written by the initialiser.
    std::memset((char*)o + sizeof(OM_object_s), 0xA5, sizeof *o - sizeof(OM_object_s));
    o->isa = (int16_t)OM_class_link_c;
    o->om_flags = 0;
    o->root_object = nullptr;
    return o;
  }
  // The watch token is read once and the answer is kept, so it is reset here to stop one test's
  // answer from reaching the next.
  void TearDown() override {
    OM__reset_first_storable_init();
    FixtureWorldTest::TearDown();
  }
};

// The second in_file value is a real object whose own root_object is null. It is in no file
// itself, so the result must match that for a null pointer.
TEST_F(InitialiserTest, ObjectsInNoFileGetNoRootNoLabelAndNoTag) {
  OM_tagged_object_s* file_object = fresh_tagged();
  file_object->root_object = nullptr;
  for (const void* in_file : {(const void*)nullptr, (const void*)file_object}) {
    OM_tagged_object_s* o = fresh_tagged();
    OM_init_tagged_object(o, in_file);
    EXPECT_EQ(nullptr, o->root_object);
    EXPECT_EQ(0, o->save_label);
    EXPECT_EQ(0u, o->tag);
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

TEST_F(InitialiserTest, RefusalsChangeNothing) {
  OM_tagged_object_s* o = fresh_tagged();
  const OM_tagged_object_s before = *o;
  // Comparing the whole object catches a partial write even in a field that the test does not
  // name.
  auto unchanged = [&] { return std::memcmp(&before, o, sizeof before) == 0; };

  // An object that is its own file has no root object while it is being made.
  auto self = caught([&] { OM_init_storable_object((OM_storable_object_s*)o, o); });
  EXPECT_EQ(kInternal, self.code);
  EXPECT_NE(std::string::npos, self.message.find("as object_in_file during its own creation"));
  EXPECT_TRUE(unchanged());

  // An object of a file would take an object id and a tag, which come with root objects.
  OM_tagged_object_s* filed = fresh_tagged();
  // A non-null root_object is enough to make this count as an object of a file; pointing it at
  // itself avoids building a real root object.
  filed->root_object = (OM_root_object_s*)filed;
  for (auto init : {OM_init_tagged_object, OM__init_tagged_object_unchecked}) {
    auto r = caught([&] { init(o, filed); });
    EXPECT_EQ(kInternal, r.code);
    EXPECT_NE(std::string::npos, r.message.find("object ids not available"));
    EXPECT_TRUE(unchanged());
  }

  // The flag marks an object that already owns a tag. A null file is acceptable on its own, so the
  // flag is the sole cause of the refusal.
  o->om_flags |= OM_owns_tag_flag;
  auto again = caught([&] { OM_init_tagged_object(o, nullptr); });
  EXPECT_EQ(kInternal, again.code);
  EXPECT_NE(std::string::npos, again.message.find("Attempt to reinitialise tagged object"));
  // The snapshot was taken with the flag clear, so it is cleared before comparing. The cast is
  // there because ~ works on the promoted int.
  o->om_flags &= (uint16_t)~OM_owns_tag_flag;
  EXPECT_TRUE(unchanged());
}

// Objects are watched when checking is on and the token is on; the first two rows each lack one of
// these.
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
    // Clears the handler and keeps the earlier one. The call that later puts it back returns what
    // the first initialisation left: null, or the default handler.
    const OM_watch_handler_fn_t mine = OM_set_watch_handler(nullptr);
    MACH__checking_level = 1;
    RDEBUG_set_flag("JA_om_watch", r.token);
    // Set after the token, so that the row's level is in force at the first initialisation. In the
    // first row the token is on, yet level 0 leaves the object unwatched.
    MACH__checking_level = r.checking;
    OM_tagged_object_s* first = fresh_tagged();
    OM_init_tagged_object(first, nullptr);
    EXPECT_EQ(r.watched, OM_is_object_watched((OM_object_s*)first));
    // Watching storable objects installs the default handler.
    EXPECT_EQ(r.watched ? OM__default_watch_handler() : nullptr, OM_set_watch_handler(mine));
    // Later initialisations do not ask again.
    RDEBUG_set_flag("JA_om_watch", r.token == RDEBUG_ON ? RDEBUG_OFF : RDEBUG_ON);
    MACH__checking_level = 1;
    OM_tagged_object_s* second = fresh_tagged();
    // The token is now reversed. In the second row it went from off to on at level 1, so asking
    // again would watch this object; in the third it went off, yet the object is still watched.
    // Both kinds of initialiser share the one kept answer.
    OM_init_storable_object((OM_storable_object_s*)second, nullptr);
    EXPECT_EQ(r.watched, OM_is_object_watched((OM_object_s*)second));
    // Takes both objects off watch so that neither carries over into the next row or the teardown.
    if (r.watched) {
      OM_unwatch_object((OM_object_s*)first);
      OM_unwatch_object((OM_object_s*)second);
    }
    MACH__checking_level = 0;
  }
  // The token and the level outlive this test, so both are left off for the tests that follow.
  MACH__checking_level = 1;
  RDEBUG_set_flag("JA_om_watch", RDEBUG_OFF);
  MACH__checking_level = 0;
}

}  // namespace
