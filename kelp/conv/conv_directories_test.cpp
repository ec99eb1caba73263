// The schema places and the loading list.

#include <gtest/gtest.h>

#include <string>

#include "kelp/conv/conv.h"
#include "kelp/conv/conv_compare.h"
#include "kelp/conv/conv_convert.h"
#include "kelp/conv/conv_private.h"
#include "kelp/undo/undo.h"
#include "testkit/om/meta_world_test.h"
#include "testkit/om/old_schema.h"

namespace {

using testkit::caught;
using namespace testkit::om;

// The code expected from ERROR_internal, which CONV__end_loading calls for a name that is not in
// its list.
constexpr int kInternal = 65;

using ConvDirectoriesTest = MetaWorldTest;

// Building a std::string from a null pointer is undefined, so an unset directory gets a text of
// its own, distinct from an empty one.
std::string text(const char* s) { return s != nullptr ? s : "(null)"; }

TEST_F(ConvDirectoriesTest, TheDirectoriesAreCopiesThatAnUndoTakesBack) {
  const int markpoint = UNDO_set_markpoint();
  std::string places = "/a;;/b/om_schemas.schs";
  CONV_set_schema_directory(places.c_str());
  CONV_set_special_schema_dir("/special");
  // The caller's buffer changes after the call; the stored text must not follow it.
  places[1] = 'x';
  EXPECT_EQ("/a;;/b/om_schemas.schs", text(CONV__ask_schema_directory()));
  EXPECT_EQ("/special", text(CONV__ask_special_schema_dir()));
  const int second = UNDO_set_markpoint();
  CONV_set_schema_directory("/c");
  CONV_set_special_schema_dir(nullptr);
  EXPECT_EQ("/c", text(CONV__ask_schema_directory()));
  EXPECT_EQ("(null)", text(CONV__ask_special_schema_dir()));
  // The undo restores the saved pointers, so the texts they point to must still exist. That is why
  // set_text delays freeing a replaced text instead of freeing it at once.
  ASSERT_EQ(0, UNDO_to_markpoint(second, nullptr, nullptr));
  EXPECT_EQ("/a;;/b/om_schemas.schs", text(CONV__ask_schema_directory()));
  EXPECT_EQ("/special", text(CONV__ask_special_schema_dir()));
  ASSERT_EQ(0, UNDO_to_markpoint(markpoint, nullptr, nullptr));
  EXPECT_EQ("(null)", text(CONV__ask_schema_directory()));
  EXPECT_EQ("(null)", text(CONV__ask_special_schema_dir()));
  // The converter's last stop clears the list of places.
  CONV_set_schema_directory("/kept");
  EXPECT_EQ("/kept", text(CONV__ask_schema_directory()));
  // This must be the stop that brings the count to 0, as an earlier one returns before clearing
  // the directory. The start below restores the count.
  CONV_exit_module();
  EXPECT_EQ("(null)", text(CONV__ask_schema_directory()));
  CONV_init_module();
}

TEST_F(ConvDirectoriesTest, TheDirectoriesAreRefusedOnceAClassWasCompared) {
  const std::vector<ClassSpec> one = {{"DR_a", "OM_tagged_object", 10, {{"n", OM_int_type, 11}}}};
  std::vector<ClassSpec> two = one;
  two[0].attributes[0].type = OM_short_type;
  OM_schema_s* current = make_current_schema("DR", 2, two);
  OM_schema_s* old = make_old_schema("DR", 1, one);
  // Set before the comparison, because afterwards the setter raises.
  CONV_set_schema_directory("/before");
  CONV_compare_schemas(old, current);
  const struct {
    void (*set)(const char*);
    const char* message;
  } rows[] = {
      {CONV_set_schema_directory,
       "Cannot set the default schema directory - schemas are already loaded"},
      {CONV_set_special_schema_dir,
       "Cannot set the special schema directory - schemas are already loaded"},
  };
  for (const auto& r : rows) {
    const auto got = caught([&] { r.set("/after"); });
    EXPECT_EQ(780015, got.code);
    EXPECT_NE(std::string::npos, got.message.find(r.message)) << got.message;
  }
  // The setters raise before they reach set_text, so the earlier directory stays.
  EXPECT_EQ("/before", text(CONV__ask_schema_directory()));
}

TEST_F(ConvDirectoriesTest, TheLoadingListComparesNamesWithoutCase) {
  EXPECT_FALSE(CONV__is_loading("TS"));
  CONV__start_loading("TS");
  CONV__start_loading("Other");
  EXPECT_TRUE(CONV__is_loading("ts"));
  EXPECT_TRUE(CONV__is_loading("OTHER"));
  // New names go to the front, so the list is Other, TS. The search passes Other and unlinks TS
  // from behind it, leaving Other in place.
  CONV__end_loading("ts");
  EXPECT_FALSE(CONV__is_loading("TS"));
  EXPECT_TRUE(CONV__is_loading("other"));
  // TS was started once and has already ended, so a second end finds nothing and raises.
  const auto r = caught([] { CONV__end_loading("TS"); });
  EXPECT_EQ(kInternal, r.code);
  EXPECT_NE(std::string::npos, r.message.find("Could not find schema TS to delete from loading list"))
      << r.message;
  // Here the entry is the head, so the list's own pointer is relinked, and the list ends empty.
  CONV__end_loading("Other");
  EXPECT_FALSE(CONV__is_loading("other"));
}

}  // namespace
