/*
 * Exercises a tag module in which numbered tags stand for object pointers inside files, and each
 * file belongs to a data manager. Tests create, delete, import or watch tags, then compare tag
 * numbers, event sequences, log text and raised errors with exact values. Errors are turned into a
 * code and message by caught, so a test can go on to prove that a refused call left the tables
 * intact, often with TAG_validate_world. Many expected numbers depend on the module starting empty
 * and on the order of earlier calls in the same test, so inserting a creation shifts the tags
 * after it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kelp/tag/tag_test_support.h"

namespace {

using tagtest::CheckedTagTest;
using tagtest::Event;
using tagtest::EventRecorder;
using tagtest::TagTest;
using testkit::caught;

// The tests use these elements for their addresses alone and never read or write the ints.
// Subtracting objects from an address gives the index back, which the version and print callbacks
// rely on. An index passed to obj must stay below 512.
int objects[512];
void* obj(int i) { return &objects[i]; }

// One row of an error table: call is run once, and both code and message must match what it
// raises, the message character for character. The text in what labels the row in a failure
// report.
struct Raise {
  const char* what;
  std::function<void()> call;
  int code;
  std::string message;
};

// Rows run in order against the same module state, so a call that wrongly succeeds can disturb the
// rows after it. EXPECT is used instead of ASSERT so that one bad row doesn't hide the results of
// the rest.
void expect_raises(const std::vector<Raise>& rows) {
  for (const Raise& row : rows) {
    const testkit::Raised r = caught(row.call);
    EXPECT_EQ(row.code, r.code) << row.what;
    EXPECT_EQ(row.message, r.message) << row.what;
  }
}

// ---- Tags ----

class Tags : public TagTest {
 protected:
  // The base set-up has to run first, since it leaves data manager RM registered at index 0. OM
  // therefore gets index 1.
  void SetUp() override {
    TagTest::SetUp();
    dm_ = TAG_register_data_manager("OM", TAG_file, TAG_id_type_b);
    file_ = TAG_create_file(dm_, "part");
  }
  unsigned char dm_ = 0;
  TAG_file_s* file_ = nullptr;
};

// A tag is a page number times 64 plus a slot, and tag 0 is NULL_TAG, so page 0 can hand out just
// 63 tags, 1 to 63. Tag 64 is the first slot of page 1, which is why the checks cluster around 63,
// 64 and 65.
TEST_F(Tags, HandsOutSlotsInOrderFromOneAndReusesTheLastFreedFirst) {
  std::vector<unsigned> tags;
  for (int i = 0; i < 66; ++i) tags.push_back(TAG_create_tag_for_pointer(file_, i, 0, obj(i)));
  EXPECT_EQ(1u, tags[0]);
  EXPECT_EQ(63u, tags[62]);
  EXPECT_EQ(64u, tags[63]);
  EXPECT_EQ(65u, tags[64]);
  EXPECT_EQ(66u, tags[65]);
  // Freed slots go to the front of the page's free chain. Deleting 65 and then 64 leaves the chain
  // as 64, 65, 67, so the next three creations get those numbers in that order.
  TAG_delete_tag(65);
  TAG_delete_tag(64);
  EXPECT_EQ(64u, TAG_create_tag_for_pointer(file_, 100, 0, obj(100)));
  EXPECT_EQ(65u, TAG_create_tag_for_pointer(file_, 101, 0, obj(101)));
  EXPECT_EQ(67u, TAG_create_tag_for_pointer(file_, 102, 0, obj(102)));
  // A slot of a full page goes to the data manager's free pages and is handed out once the
  // current page is full.
  TAG_delete_tag(5);
  // Tag 67 was the last one handed out, so this fills page 1 from 68 to 127 while slot 5 of page 0
  // waits.
  for (unsigned t = 68; t < 128; ++t)
    EXPECT_EQ(t, TAG_create_tag_for_pointer(file_, 1000 + t, 0, nullptr));
  EXPECT_EQ(5u, TAG_create_tag_for_pointer(file_, 200, 0, nullptr));
  // With page 1 full and slot 5 taken again no free slot is left, so a new page 2 begins at 2 * 64
  // = 128.
  EXPECT_EQ(128u, TAG_create_tag_for_pointer(file_, 201, 0, nullptr));
  TAG_validate_world(false);
}

// The creation event is raised while the creation can still be refused. An error from a listener
// must therefore take back the slot, the counts and the handle index entry together.
TEST_F(Tags, ACreationAListenerRefusesLeavesTheTablesAsTheyWere) {
  EXPECT_EQ(1u, TAG_create_tag_for_pointer(file_, 1, 0, obj(1)));
  const int id = TAG_register_event_cb(
      [](TAG_event_t e, unsigned, void*) {
        if (e == TAG_EVENT_CREATED) ERROR_raise(ERROR_line, 590010, "creation refused");
      },
      nullptr);
  const testkit::Raised r = caught([&] { TAG_create_tag_for_pointer(file_, 2, 0, obj(2)); });
  // The listener has to go before the retry below, which would otherwise be refused in the same
  // way.
  TAG_unregister_event_cb(id);
  EXPECT_EQ(590010, r.code);
  EXPECT_FALSE(TAG_allocated_tag(2));
  // The lookup answers 0 for a handle it doesn't hold, so 0 here shows that no index entry was
  // left behind for sub-file id 2.
  EXPECT_EQ(0u, TAG_ask_tag_of_handle_info_tol(file_, 2, 0));
  EXPECT_EQ(0, caught([] { TAG_validate_world(false); }).code);
  // Getting tag 2 again, for the same sub-file id, proves that the refused creation used up
  // neither the slot nor the handle.
  EXPECT_EQ(2u, TAG_create_tag_for_pointer(file_, 2, 0, obj(2)));
  EXPECT_EQ(obj(2), TAG_ask_pointer_of_tag(2));
  TAG_validate_world(false);
}

TEST_F(Tags, AnImportAcrossDataManagersOrIntoADatabaseIsRefusedAtEveryCheckingLevel) {
  const unsigned char other_dm = TAG_register_data_manager("XX", TAG_file, TAG_id_type_b);
  const unsigned char db = TAG_register_data_manager("DB", TAG_database, TAG_id_type_b);
  TAG_file_s* other = TAG_create_file(other_dm, "other");
  TAG_file_s* record = TAG_create_file(db, "record");
  const unsigned tag = TAG_create_tag_for_pointer(file_, 3, 0, obj(3));
  const unsigned in_record = TAG_create_tag_for_pointer(record, 4, 0, obj(4));
  // Both levels work on the same files, so the second pass also depends on the first refusals
  // having moved nothing.
  for (int level : {0, 1}) {
    MACH__checking_level = level;
    const testkit::Raised across = caught([&] { TAG_import_file(other, file_, nullptr, nullptr); });
    const testkit::Raised into_db = caught([&] { TAG_import_file(record, file_, nullptr, nullptr); });
    // The level goes back to 0 before the expectations, so the queries below run in the same way
    // on both passes.
    MACH__checking_level = 0;
    EXPECT_NE(0, across.code) << level;
    EXPECT_NE(0, into_db.code) << level;
    // The exact code is pinned at level 0 alone. With checking on, the test asks just for some
    // error.
    if (level == 0) {
      EXPECT_EQ(590007, across.code) << across.message;
      EXPECT_EQ(590007, into_db.code) << into_db.message;
    }
    // The counts are checked as well as the owner, because an import that stopped halfway could
    // have moved one without the other.
    EXPECT_EQ(file_, TAG_ask_file_id_of_tag(tag)) << level;
    EXPECT_EQ(1, file_->num_tags) << level;
    EXPECT_EQ(0, other->num_tags) << level;
    EXPECT_EQ(record, TAG_ask_file_id_of_tag(in_record)) << level;
  }
}

TEST_F(Tags, AnswersTheQueriesOfATag) {
  const unsigned tag = TAG_create_tag_for_pointer(file_, 0x1A, 3, obj(1));
  EXPECT_EQ(obj(1), TAG_ask_pointer_of_tag(tag));
  EXPECT_EQ(obj(1), TAG_ask_pointer_of_tag_checked(tag));
  EXPECT_EQ(0x1Au, TAG_ask_sub_file_id_of_tag(tag));
  EXPECT_EQ(file_, TAG_ask_file_id_of_tag(tag));
  EXPECT_EQ(dm_, TAG_ask_dm_of_tag(tag));
  EXPECT_EQ(nullptr, TAG_ask_group_of_tag(tag));
  EXPECT_EQ(0u, TAG_ask_version_of_tag(tag));  // no version callback
  EXPECT_TRUE(TAG_ask_tag_loaded(tag));
  EXPECT_TRUE(TAG_allocated_tag(tag));
  EXPECT_TRUE(TAG_allocated_tag(NULL_TAG));
  EXPECT_FALSE(TAG_allocated_tag(tag + 1));
  // 64 * 1000 is the first slot of page 1000, which doesn't exist here. The query must answer
  // false for it without reaching for a page, whereas tag + 1 is a free slot on a page that does
  // exist.
  EXPECT_FALSE(TAG_allocated_tag(64 * 1000));
  EXPECT_EQ(nullptr, TAG_ask_pointer_of_tag(NULL_TAG));
  EXPECT_EQ(nullptr, TAG_ask_pointer_of_tag(64 * 1000));
  EXPECT_EQ(nullptr, TAG_ask_pointer_of_tag_checked(NULL_TAG));
  TAG_set_tag_pointer(tag, obj(2));
  EXPECT_EQ(obj(2), TAG_ask_pointer_of_tag(tag));

  TAG_callbacks_s callbacks{};
  // The version is the index of the object plus 1000. The tag points at obj(2) by now, so the
  // details query below must answer 1002.
  callbacks.version = [](void* o) { return unsigned(static_cast<int*>(o) - objects) + 1000; };
  callbacks.is_loaded = [](unsigned t) { return t % 2 == 0; };
  TAG_register_callbacks(&callbacks);
  TAG_file_s* file = nullptr;
  unsigned id = 0, version = 0;
  // The first tag of a fresh module is 1, which is odd, so is_loaded answers false. Starting from
  // true shows that the query really wrote its result.
  bool loaded = true;
  TAG_ask_details_of_tag(tag, &file, &id, &version, &loaded);
  EXPECT_EQ(file_, file);
  EXPECT_EQ(0x1Au, id);
  EXPECT_EQ(1002u, version);
  EXPECT_EQ(tag % 2 == 0, loaded);
  TAG_set_tag_pointer(tag, nullptr);
  EXPECT_EQ(0u, TAG_ask_version_of_tag(tag));  // no object, no version
}

// The sub-file id 77 given at creation is dropped: a database file answers 0 for its tag.
// Validation runs both before and after the deletion, to cover the file with its tag and without
// it.
TEST_F(Tags, DatabaseDataManagersKeepOneTagPerFileAndNoSubFileIds) {
  const unsigned char db = TAG_register_data_manager("DB", TAG_database, TAG_id_type_b);
  TAG_file_s* f = TAG_create_file(db, "record");
  const unsigned tag = TAG_create_tag_for_pointer(f, 77, 0, obj(3));
  EXPECT_EQ(0u, TAG_ask_sub_file_id_of_tag(tag));
  EXPECT_EQ(TAG_database, TAG_ask_location_of_dm(db));
  int calls = 0;
  TAG_apply_to_tags_in_file(
      f,
      [](unsigned t, void* d) {
        EXPECT_NE(0u, t);
        ++*static_cast<int*>(d);
        return false;
      },
      &calls);
  EXPECT_EQ(1, calls);
  TAG_validate_world(false);
  TAG_delete_tag(tag);
  TAG_validate_world(false);
  EXPECT_EQ(0, TAG_ask_num_tags_in_file(f));
}

// A database file is visited once, with its one tag or with 0 when it has none; the check of
// its index counts the tag it holds, so that a file without one validates.
TEST_F(Tags, ADatabaseFileIsVisitedOnceWithItsTagOrNone) {
  const unsigned char db = TAG_register_data_manager("DB", TAG_database, TAG_id_type_b);
  TAG_file_s* f = TAG_create_file(db, "record");
  struct Row {
    const char* what;
    bool tagged;
  };
  // The order of the rows matters. The tag made by the second row is not deleted, so the row
  // without a tag has to come first.
  for (const Row row : {Row{"no tag", false}, Row{"one tag", true}}) {
    SCOPED_TRACE(row.what);
    const unsigned tag = row.tagged ? TAG_create_tag_for_pointer(f, 0, 0, obj(3)) : 0;
    std::vector<unsigned> seen;
    TAG_apply_to_tags_in_file(
        f,
        [](unsigned t, void* d) {
          static_cast<std::vector<unsigned>*>(d)->push_back(t);
          return false;
        },
        &seen);
    // For the untagged row tag is 0, so the expected list is {0}: one visit with 0, not an empty
    // list.
    EXPECT_EQ(std::vector<unsigned>{tag}, seen);
    // Starts at a value that neither row expects, so a check that forgets to write its count is
    // noticed.
    unsigned counted = 99;
    TAG__check_file_index(f, &counted);
    EXPECT_EQ(row.tagged ? 1u : 0u, counted);
    TAG_validate_world(false);
    // The listing names tags only.
    log_since();
    TAG_list_tags_in_file(f);
    EXPECT_EQ("Listing allocated tags in record\n" +
                  (row.tagged ? "    " + std::to_string(tag) + "\n" : std::string()),
              log_since());
  }
}

// While reallocation is on, a deleted slot returns to the free chain and is reused at once. After
// TAG_dont_reallocate_tags the slot is retired, so a stale tag can be told from a live one and its
// use raises an error that names it.
TEST_F(Tags, AfterReallocationIsSwitchedOffADeletedTagStaysDeleted) {
  const unsigned a = TAG_create_tag_for_pointer(file_, 1, 0, obj(1));
  TAG_delete_tag(a);
  EXPECT_EQ(a, TAG_create_tag_for_pointer(file_, 2, 0, obj(2)));  // reused while reallocating
  TAG_dont_reallocate_tags();
  TAG_delete_tag(a);
  const unsigned b = TAG_create_tag_for_pointer(file_, 3, 0, obj(3));
  EXPECT_NE(a, b);
  EXPECT_FALSE(TAG_allocated_tag(a));
  const testkit::Raised r = caught([&] { TAG_ask_pointer_of_tag(a); });
  EXPECT_EQ(590010, r.code);
  EXPECT_EQ("TAG_ask_pointer_of_tag called on deleted tag " + std::to_string(a), r.message);
  const std::string n = std::to_string(a);
  expect_raises({
      {"delete again", [&] { TAG_delete_tag(a); }, 590010, "Attempt to delete a deleted tag " + n},
      {"checked", [&] { TAG_ask_pointer_of_tag_checked(a); }, 590010,
       "TAG_ask_pointer_of_tag_checked called on deleted tag " + n},
      {"set", [&] { TAG_set_tag_pointer(a, nullptr); }, 590010,
       "TAG_set_tag_pointer called on deleted tag " + n},
      {"version", [&] { TAG_ask_version_of_tag(a); }, 590010,
       "Attempt to ask version of deleted tag " + n},
  });
  // The stack is a local one, so popping it leaves the module's own page stacks alone.
  const testkit::Raised r2 = caught([] {
    TAG__page_stack_s empty{};
    TAG__pop_page(&empty);
  });
  EXPECT_EQ(590011, r2.code);
  // The message goes on with text that follows the ampersand, so the test compares the beginning
  // alone; a find result of 0 means the message starts with this text.
  EXPECT_EQ(0u, r2.message.find("Attempt to pop empty stack &")) << r2.message;
  TAG_validate_world(false);
}

// Without reallocation a deleted slot on the free chain is counted apart from the chain; a chain
// that loops through such a slot must still end, as a fault of the page.
TEST_F(Tags, AFreeChainLoopingThroughADeletedSlotFailsValidation) {
  const unsigned a = TAG_create_tag_for_pointer(file_, 1, 0, obj(1));
  TAG_dont_reallocate_tags();
  TAG_delete_tag(a);
  TAG_page_s* r = TAG__row_of(a);
  ASSERT_NE(nullptr, r);
  // Tag a is 1, so its page is 1 >> 6 = 0 and its slot is 1 & 63 = 1.
  TAG_entry_s* e = &r->entries[a & 63];
  // The head of the chain is kept as a slot index and the links as entry pointers. Both are saved
  // here, as the page must be whole again for the last validation.
  const int16_t first_free = r->first_free;
  TAG_entry_s* const next = e->link.next_free;
  // Makes the deleted slot both the head of the chain and its own successor, a loop of length one.
  // A walk that counted reusable slots alone would never reach its limit here.
  r->first_free = int16_t(a & 63);
  e->link.next_free = e;
  const testkit::Raised got = caught([] { TAG_validate_world(false); });
  // The repair comes before the expectations, so a failed comparison can't leave the loop in
  // place.
  r->first_free = first_free;
  e->link.next_free = next;
  EXPECT_EQ(TAG__code_severe, got.code);
  EXPECT_EQ("Too many free tags on free chain for page " + std::to_string(a >> 6), got.message);
  TAG_validate_world(false);
}

// Linking a free slot into the chain a second time would make a loop and hand the same tag out
// twice. Both kinds of free slot are tried: tag 1, just deleted, and tag 6, which was never handed
// out.
TEST_F(Tags, RefusesAFreeSlotForDeletionWithoutTouchingTheChain) {
  const unsigned a = TAG_create_tag_for_pointer(file_, 1, 0, obj(1));
  TAG_delete_tag(a);
  EXPECT_EQ(590010, caught([&] { TAG_delete_tag(a); }).code);
  EXPECT_EQ(590010, caught([&] { TAG_delete_tag(a + 5); }).code);
  TAG_validate_world(false);
  // Getting 1 and then 2 shows that the chain still holds each slot once and in the old order.
  EXPECT_EQ(a, TAG_create_tag_for_pointer(file_, 2, 0, obj(2)));
  EXPECT_EQ(a + 1, TAG_create_tag_for_pointer(file_, 3, 0, obj(3)));
}

TEST_F(Tags, ImportMovesEveryTagWithNewSubFileIds) {
  TAG_file_s* other = TAG_create_file(dm_, "other");
  std::vector<unsigned> tags;
  for (int i = 0; i < 40; ++i) tags.push_back(TAG_create_tag_for_pointer(other, i, 0, obj(i)));
  unsigned next = 1000;
  // The callback is asked for a fresh sub-file id for each tag that moves, and next travels
  // through the void pointer. The 40 tags use up 1000 to 1039.
  TAG_import_file(file_, other, [](void* d) { return (*static_cast<unsigned*>(d))++; }, &next);
  EXPECT_EQ(0, TAG_ask_num_tags_in_file(other));
  EXPECT_EQ(40, TAG_ask_num_tags_in_file(file_));
  std::vector<unsigned> ids;
  for (unsigned t : tags) {
    EXPECT_EQ(file_, TAG_ask_file_id_of_tag(t));
    ids.push_back(TAG_ask_sub_file_id_of_tag(t));
  }
  // The test does not fix which tag receives which id, so it sorts them and checks that each
  // number from 1000 to 1039 occurs once.
  std::sort(ids.begin(), ids.end());
  for (unsigned i = 0; i < 40; ++i) EXPECT_EQ(1000 + i, ids[i]);
  TAG_validate_world(false);
  // The handle index must follow the move: the new id has to lead back to the same tag in the new
  // file.
  EXPECT_EQ(tags[3], TAG_ask_tag_of_handle_info_tol(file_, TAG_ask_sub_file_id_of_tag(tags[3]), 0));
}

TEST_F(Tags, ListsTheTagsOfAFileInTheLog) {
  TAG_create_tag_for_pointer(file_, 1, 0, obj(1));
  TAG_create_tag_for_pointer(file_, 2, 0, obj(2));
  // log_since returns the text logged since its last call. Calling it without using the result
  // throws away what earlier steps wrote, so the comparison sees the listing alone.
  log_since();
  TAG_list_tags_in_file(file_);
  EXPECT_EQ("Listing allocated tags in part\n    1\n    2\n", log_since());
}

// ---- Data managers ----

TEST_F(TagTest, RegistersUpToSixteenDataManagersWithTwoCharacterNames) {
  // RM counts as one of the sixteen. The loop below therefore adds fifteen, named Db to Dp with
  // indexes 1 to 15, and the next registration is the 17th.
  EXPECT_EQ(1, TAG_ask_registered_data_mgrs());
  unsigned char rm = 9;
  EXPECT_TRUE(TAG_ask_dm_of_name_tol("RM", &rm));
  EXPECT_EQ(0, rm);
  EXPECT_FALSE(TAG_ask_dm_of_name_tol("R", &rm));
  char name[3] = "";
  TAG_ask_name_of_dm(0, name);
  EXPECT_STREQ("RM", name);
  EXPECT_EQ(TAG_file, TAG_ask_location_of_dm(0));
  for (int i = 1; i < 16; ++i) {
    const char n[3] = {'D', char('a' + i), 0};
    EXPECT_EQ(i, TAG_register_data_manager(n, TAG_file, TAG_id_type_b));
  }
  expect_raises({
      {"17th", [] { TAG_register_data_manager("XX", TAG_file, TAG_id_type_b); }, 590002,
       "Too many data managers registered"},
  });
}

// Tag 6400 lies on page 100, which doesn't exist in a fresh module. The rows that name data
// manager 1 as invalid also prove that the refused registrations before them took no index.
TEST_F(TagTest, RaisesTheDocumentedCodesForBadRegistrationsAndQueries) {
  expect_raises({
      {"one character", [] { TAG_register_data_manager("O", TAG_file, TAG_id_type_b); }, 590009,
       "Invalid data manager name"},
      {"three characters", [] { TAG_register_data_manager("OMX", TAG_file, TAG_id_type_b); },
       590009, "Invalid data manager name"},
      {"second RM", [] { TAG_register_data_manager("RM", TAG_file, TAG_id_type_b); }, 590003,
       "Attempt to register data manager RM more than once"},
      {"location", [] { TAG_register_data_manager("OM", 66, TAG_id_type_b); }, 590004,
       "Invalid location"},
      {"id type", [] { TAG_register_data_manager("OM", TAG_file, 65); }, 590005,
       "Invalid identifier type given"},
      {"unknown name", [] { TAG_ask_dm_of_name("ZZ"); }, 590009,
       " Cannot find data manager for name ZZ\n"},
      {"name of dm", [] { char n[3]; TAG_ask_name_of_dm(1, n); }, 590012, " Data manager 1 invalid"},
      {"location of dm", [] { TAG_ask_location_of_dm(7); }, 590012, " Data manager 7 invalid"},
      {"null pointer", [] { TAG_set_tag_pointer(0, nullptr); }, 590010,
       "Can't set pointer of NULL_TAG"},
      {"set beyond", [] { TAG_set_tag_pointer(6400, nullptr); }, 590010,
       "Invalid tag 6400 passed to TAG_set_tag_pointer"},
      {"checked beyond", [] { TAG_ask_pointer_of_tag_checked(6400); }, 590010,
       "Invalid tag 6400 passed to TAG_ask_pointer_of_tag_checked"},
      {"version null", [] { TAG_ask_version_of_tag(0); }, 590010, "NULL_TAG doesn't have a version"},
      {"version beyond", [] { TAG_ask_version_of_tag(6400); }, 590010,
       "Invalid tag 6400 passed to TAG_ask_version_of_tag"},
      {"loaded null", [] { TAG_ask_tag_loaded(0); }, 590010,
       "Did you really mean to ask the loaded state of NULL_TAG?"},
      {"sub file id null", [] { TAG_ask_sub_file_id_of_tag(0); }, 590010,
       "NULL_TAG doesn't have a sub file id"},
      {"sub file id beyond", [] { TAG_ask_sub_file_id_of_tag(6400); }, 590010,
       "Invalid tag 6400 passed to TAG_ask_sub_file_id_of_tag"},
      {"file beyond", [] { TAG_ask_file_id_of_tag(6400); }, 590010,
       "Invalid tag 6400 passed to TAG_ask_file_id_of_tag"},
      {"group beyond", [] { TAG_ask_group_of_tag(6400); }, 590010,
       "Invalid tag 6400 passed to TAG_ask_group_of_tag"},
      {"delete beyond", [] { TAG_delete_tag(6400); }, 590010,
       "Invalid tag 6400 passed to TAG_delete_tag"},
      {"null file", [] { TAG_create_tag_for_pointer(nullptr, 1, 0, nullptr); }, 590011,
       "Trying to allocate tag in file for different data manager"},
  });
  EXPECT_EQ(590010, caught([] { TAG_ask_file_id_of_tag(0); }).code);
  EXPECT_EQ(590010, caught([] { TAG_ask_group_of_tag(0); }).code);
}

// Registering RM again is an error until it has been allowed. After that the call answers index 0,
// and the count stays at 1 because no second entry is made.
TEST_F(TagTest, ReregistrationOnceAllowedAnswersTheExistingIndex) {
  log_since();
  TAG_allow_dm_reregistration();
  EXPECT_EQ("TAG - allowing DMs to be re-registered.\n", log_since());
  EXPECT_EQ(0, TAG_register_data_manager("RM", TAG_file, TAG_id_type_b));
  EXPECT_EQ(1, TAG_ask_registered_data_mgrs());
}

TEST_F(TagTest, ASecondFileCreatedFunctionIsSevereAndTheFirstStays) {
  // The callbacks are plain functions and can't capture, so the counters have to be static. They
  // are cleared by hand because a static outlives a single run of the test.
  static int first = 0, second = 0;
  first = second = 0;
  TAG_register_create_file_fn(0, [](TAG_file_s*) { ++first; });
  const testkit::Raised r = caught([] { TAG_register_create_file_fn(0, [](TAG_file_s*) { ++second; }); });
  EXPECT_EQ(590011, r.code);
  EXPECT_EQ("Trying to register a file-created-fn for dm RM twice", r.message);
  TAG_create_file(0, "a");
  EXPECT_EQ(1, first);
  EXPECT_EQ(0, second);
}

// ---- Events ----

TEST(TagEvents, GrowTheTableOnceForSeventeenAndNeverReuseIds) {
  // The table holds nothing before the first registration, takes 16 entries at first and doubles
  // to 32 for the 17th.
  std::vector<int> ids;
  auto fn = [](TAG_event_t, unsigned, void*) {};
  // Each test runs in a process of its own: this is the process's first registration.
  EXPECT_EQ(0, TAG__event_table_capacity());
  for (int i = 0; i < 16; ++i) ids.push_back(TAG_register_event_cb(fn, nullptr));
  EXPECT_EQ(16, TAG__event_table_capacity());
  ids.push_back(TAG_register_event_cb(fn, nullptr));
  EXPECT_EQ(32, TAG__event_table_capacity());
  for (int i = 0; i < 17; ++i) EXPECT_EQ(i + 1, ids[i]);
  EXPECT_TRUE(TAG_unregister_event_cb(ids[3]));
  EXPECT_FALSE(TAG_unregister_event_cb(ids[3]));
  // The fourth id is already gone. Removing it again just answers false, so the loop needs no
  // exception for it.
  for (int id : ids) TAG_unregister_event_cb(id);
  // The table is empty again, yet the new id must be above 17. Reusing a number would let a holder
  // of an old id remove somebody else's callback.
  EXPECT_GT(TAG_register_event_cb(fn, nullptr), ids.back());
}

TEST_F(TagTest, EventsReachTheCallbacksInOrderAndACallbackMayRemoveItself) {
  static std::vector<std::string> calls;
  calls.clear();
  // The callback needs its own id to remove itself, but the id is known only once the registration
  // returns. A static variable bridges that gap.
  static int self = 0;
  const int a = TAG_register_event_cb([](TAG_event_t e, unsigned t, void*) {
    calls.push_back("a" + std::to_string(e) + ":" + std::to_string(t));
  }, nullptr);
  self = TAG_register_event_cb([](TAG_event_t e, unsigned, void*) {
    calls.push_back("self" + std::to_string(e));
    TAG_unregister_event_cb(self);
  }, nullptr);
  const int c = TAG_register_event_cb([](TAG_event_t e, unsigned, void*) {
    calls.push_back("c" + std::to_string(e));
  }, nullptr);
  // Raises event 6 and then event 7 for tag 9. An entry such as a6:9 names the callback, the event
  // and the tag.
  TAG_before_replace_pointer(9);
  TAG_after_replace_pointer(9);
  // The removal shifts the table under the walk: c moves into self's place and is skipped once.
  EXPECT_EQ((std::vector<std::string>{"a6:9", "self6", "a7:9", "c7"}), calls);
  TAG_unregister_event_cb(a);
  TAG_unregister_event_cb(c);
}

TEST_F(CheckedTagTest, ABeforeReplaceMustBeFollowedByItsAfterReplace) {
  EXPECT_EQ(0, caught([] { TAG_after_replace_pointer(4); }).code);  // 7 alone is fine
  EXPECT_EQ(0, caught([] {
              TAG_before_replace_pointer(4);
              TAG_after_replace_pointer(4);
            }).code);
  TAG_before_replace_pointer(4);
  testkit::Raised r = caught([] { TAG__raise_event(TAG_EVENT_DELETED, 4); });
  EXPECT_EQ(ERROR_code_internal, r.code);
  EXPECT_EQ("Last event was TAG_EVENT_BEFORE_REPLACE, this event is not TAG_EVENT_AFTER_REPLACE",
            r.message);
  // This call stands outside caught, so it counts on the refusal above having ended the pending
  // pair; the mismatch of tags is then tested from a fresh start.
  TAG_before_replace_pointer(4);
  r = caught([] { TAG_after_replace_pointer(5); });
  EXPECT_EQ(ERROR_code_internal, r.code);
  EXPECT_EQ("Last event was TAG_EVENT_BEFORE_REPLACE, but the last tag 4 doesn't match this one 5",
            r.message);
}

TEST_F(Tags, ReplacingAPointerBracketsTheChangeWithEventsSixAndSeven) {
  const unsigned tag = TAG_create_tag_for_pointer(file_, 1, 0, obj(1));
  // The recorder is made after the creation, so the list holds the two replacement events and
  // nothing from the set-up.
  EventRecorder events;
  TAG_replace_tag_pointer(tag, obj(2));
  EXPECT_EQ((std::vector<Event>{{6, tag}, {7, tag}}), events.take());
  EXPECT_EQ(obj(2), TAG_ask_pointer_of_tag(tag));
}

// ---- Undo ----

TEST_F(Tags, EventsFollowCreationsAndDeletionsThroughMarks) {
  // In the expected lists 0 is a creation, 1 a creation rolled back, 2 a deletion, 3 a deletion
  // rolled back, 4 a deletion made permanent and 5 a creation made permanent. Each take empties
  // the recorder, so each list covers just the steps since the one before.
  EventRecorder events;
  // Without a markpoint a change is permanent at once.
  const unsigned a = TAG_create_tag_for_pointer(file_, 1, 0, obj(1));
  EXPECT_EQ((std::vector<Event>{{0, a}, {5, a}}), events.take());

  int mp = tagtest::place_mark();
  const unsigned b = TAG_create_tag_for_pointer(file_, 2, 0, obj(2));
  EXPECT_EQ((std::vector<Event>{{0, b}}), events.take());
  EXPECT_EQ(0, TAG_undo(dm_, mp));
  EXPECT_EQ((std::vector<Event>{{1, b}}), events.take());
  EXPECT_FALSE(TAG_allocated_tag(b));
  TAG_validate_world(false);

  mp = tagtest::place_mark();
  const unsigned c = TAG_create_tag_for_pointer(file_, 3, 0, obj(3));
  EXPECT_EQ(0, UNDO_forget_markpoint(mp));
  EXPECT_EQ((std::vector<Event>{{0, c}, {5, c}}), events.take());

  // Made and deleted in one mark: neither rolled back nor made permanent.
  mp = tagtest::place_mark();
  // The creation and the deletion cancel out within the mark, so ending it, by undo here or by
  // forgetting below, adds no event after 0 and 2.
  const unsigned d = TAG_create_tag_for_pointer(file_, 4, 0, obj(4));
  TAG_delete_tag(d);
  EXPECT_EQ(0, TAG_undo(dm_, mp));
  EXPECT_EQ((std::vector<Event>{{0, d}, {2, d}}), events.take());
  mp = tagtest::place_mark();
  const unsigned e = TAG_create_tag_for_pointer(file_, 5, 0, obj(5));
  TAG_delete_tag(e);
  EXPECT_EQ(0, UNDO_forget_markpoint(mp));
  EXPECT_EQ((std::vector<Event>{{0, e}, {2, e}}), events.take());

  // A deletion rolled back brings the tag back, with its object, file and sub-file id.
  mp = tagtest::place_mark();
  TAG_delete_tag(a);
  EXPECT_EQ((std::vector<Event>{{2, a}}), events.take());
  EXPECT_EQ(0, TAG_undo(dm_, mp));
  EXPECT_EQ((std::vector<Event>{{3, a}}), events.take());
  EXPECT_EQ(obj(1), TAG_ask_pointer_of_tag(a));
  EXPECT_EQ(1u, TAG_ask_sub_file_id_of_tag(a));
  // The handle index has to be restored along with the slot, or the tag would exist but couldn't
  // be found by its sub-file id.
  EXPECT_EQ(a, TAG_ask_tag_of_handle_info_tol(file_, 1, 0));
  mp = tagtest::place_mark();
  TAG_delete_tag(a);
  EXPECT_EQ(0, UNDO_forget_markpoint(mp));
  EXPECT_EQ((std::vector<Event>{{2, a}, {4, a}}), events.take());
  TAG_validate_world(false);
}

// TAG_undo passes the undo module's refusal on as a return value and raises nothing, so callers
// have to look at the result. Both a used-up markpoint and a number that was never given out are
// tried.
TEST_F(Tags, TagUndoAnswersTheRefusalOfTheUndoModule) {
  const int mp = tagtest::place_mark();
  TAG_create_tag_for_pointer(file_, 1, 0, obj(1));
  EXPECT_EQ(0, TAG_undo(dm_, mp));
  // The markpoint is gone now: rolling back to it again is refused, not reported as done.
  EXPECT_EQ(UNDO_code_bad_markpoint, TAG_undo(dm_, mp));
  EXPECT_EQ(UNDO_code_bad_markpoint, TAG_undo(dm_, 9999));
}

TEST_F(Tags, RollingBackRestoresPagesCountsAndTheCurrentPage) {
  std::vector<unsigned> kept;
  for (int i = 0; i < 30; ++i) kept.push_back(TAG_create_tag_for_pointer(file_, i, 0, obj(i)));
  const int mp = tagtest::place_mark();
  // Takes tags 31 to 200, which fills page 0 and opens pages 1 to 3 inside the mark. The deletions
  // and the changed pointer below then alter tags older than the mark, so the roll back must both
  // drop new pages and restore an old one.
  for (int i = 30; i < 200; ++i) TAG_create_tag_for_pointer(file_, i, 0, obj(i));
  for (int i = 0; i < 10; ++i) TAG_delete_tag(kept[i]);
  TAG_set_tag_pointer(kept[20], obj(300));
  EXPECT_EQ(0, TAG_undo(dm_, mp));
  TAG_validate_world(false);
  EXPECT_EQ(30, TAG_ask_num_tags_in_file(file_));
  for (int i = 0; i < 30; ++i) EXPECT_EQ(obj(i), TAG_ask_pointer_of_tag(kept[i]));
  // Tag 31 shows that page 0 is the current page again and that its free chain starts where it did
  // at the mark. Together with the 40 creations below, 41 tags are needed while page 0 has 33
  // slots left, so another page must be taken.
  EXPECT_EQ(31u, TAG_create_tag_for_pointer(file_, 500, 0, nullptr));
  // The pages made in the mark are reused from the global stack.
  for (int i = 0; i < 40; ++i) TAG_create_tag_for_pointer(file_, 600 + i, 0, nullptr);
  TAG_validate_world(false);
}

TEST_F(Tags, ARollBackThatKeepsItsMarkpointCanBeRepeatedAndTheMarkpointStillUndoesAll) {
  const unsigned kept = TAG_create_tag_for_pointer(file_, 1, 0, obj(1));
  const int mp = tagtest::place_mark();
  // Each round's changes are saved again: the roll back before took the saves with it.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TAG_create_tag_for_pointer(file_, 2, 0, obj(2));
    TAG_set_tag_pointer(kept, obj(3));
    TAG_set_iuser_data_of_file_id(file_, round);
    // Unlike TAG_undo, this rolls back to the markpoint and keeps it. ASSERT ends the test on
    // failure, since the later rounds would start from a wrong state.
    ASSERT_EQ(0, UNDO_to_after_markpoint(mp, nullptr, nullptr));
    EXPECT_EQ(1, TAG_ask_num_tags_in_file(file_));
    EXPECT_EQ(obj(1), TAG_ask_pointer_of_tag(kept));
    // A file that was never given user data answers -1. The rounds store 0, 1 and 2, so a value
    // that wasn't restored shows even in the first round.
    EXPECT_EQ(-1, TAG_ask_iuser_data_of_file_id(file_));
    const testkit::Raised v = caught([] { TAG_validate_world(false); });
    EXPECT_EQ(0, v.code) << v.message;
  }
  TAG_create_tag_for_pointer(file_, 4, 0, obj(4));
  // The one tag left is kept, which was created before the markpoint.
  EXPECT_EQ(0, TAG_undo(dm_, mp));
  EXPECT_EQ(1, TAG_ask_num_tags_in_file(file_));
  const testkit::Raised v = caught([] { TAG_validate_world(false); });
  EXPECT_EQ(0, v.code) << v.message;
}

// An undo record that fails while rolling back.
void failing_record(void*) { ERROR_raise(ERROR_line, 590010, "a record that cannot be undone"); }

TEST_F(Tags, AFailedRollBackIsReportedAndTagUndoAnswersTheRefusal) {
  const int mp = tagtest::place_mark();
  TAG_create_tag_for_pointer(file_, 1, 0, obj(1));
  // The record is added after the creation, and its handler raises when the roll back runs it. The
  // undo module must turn that error into a log entry and a return code.
  UNDO_set_handler(nullptr, failing_record, nullptr);
  log_since();
  EXPECT_EQ(UNDO_code_backing_failed, TAG_undo(dm_, mp));
  const std::string log = log_since();
  EXPECT_NE(std::string::npos, log.find("Serious UNDO error 590010 encountered\n")) << log;
  EXPECT_NE(std::string::npos, log.find("***** SETTING routine name not available\n")) << log;
}

// With checking on, the undo module remembers which routine set a record and can name it, where
// the unchecked run above logs that the name is not available. The name itself isn't compared.
TEST_F(CheckedTagTest, TheUndoHandlerNamesTheRoutineThatSetTheFailingRecord) {
  const int mp = UNDO_set_markpoint();
  UNDO_set_handler(nullptr, failing_record, nullptr);
  log_since();
  EXPECT_EQ(UNDO_code_backing_failed, TAG_undo(0, mp));
  const std::string log = log_since();
  EXPECT_NE(std::string::npos, log.find("***** GUILTY SETTING routine was ")) << log;
}

TEST_F(TagTest, UndoMisuseRaisesTheSevereUndoError) {
  // Outside a roll back there is no record to blame: the undo module reports the misuse.
  const testkit::Raised r = caught([] { UNDO_who_was_responsible(nullptr); });
  EXPECT_EQ(590018, r.code);
  EXPECT_EQ("UNDO_who_was_responsible called while outside backing routine", r.message);
}

TEST_F(Tags, APageAlreadyMarkedCannotBeLoggedAgain) {
  const int mp = tagtest::place_mark();
  // The creation is the first change to this page inside the mark, so it saves the page and sets
  // mark_record. Saving the page again would replace the state from before the mark with a later
  // one, hence the severe error.
  const unsigned tag = TAG_create_tag_for_pointer(file_, 1, 0, obj(1));
  TAG_page_s* row = &TAG_all_pages[tag >> 6];
  ASSERT_NE(nullptr, row->mark_record);
  const testkit::Raised r = caught([&] { TAG__log_page(&TAG__module.dms[dm_], row); });
  EXPECT_EQ(590011, r.code);
  EXPECT_EQ("Page has mark data!", r.message);
  // The refused second save must not have harmed the first one, so the roll back still succeeds.
  EXPECT_EQ(0, TAG_undo(dm_, mp));
}

// ---- Watch points ----

TEST_F(CheckedTagTest, WatchTagsTextSetsTheFlagsAndLogsWhatItSets) {
  // The text lists tag numbers, each with optional letters after a colon. A watch from the text
  // always carries 0x10, the trace back; d adds 0x02 and s adds 0x08, which makes 0x1A for tag 12.
  // A number without a colon, such as 0x40 for tag 64, gets 0x1F.
  log_since();
  TAG__set_watches_from_text("12:ds 0x40");
  EXPECT_EQ(0x1A, TAG_ask_watch_activity_of_tag(12));
  EXPECT_EQ(0x1F, TAG_ask_watch_activity_of_tag(64));
  EXPECT_EQ(
      "TAG_WATCH_TAGS: setting watch (with traceback) on 12: deletion set\n"
      "TAG_WATCH_TAGS: setting watch (with traceback) on 64: all\n",
      log_since());
  int n = 0;
  unsigned* tags = nullptr;
  int* flags = nullptr;
  TAG_list_watched_tags(&n, &tags, &flags);
  ASSERT_EQ(2, n);
  EXPECT_EQ(64u, tags[0]);  // newest first
  EXPECT_EQ(0x1F, flags[0]);
  EXPECT_EQ(12u, tags[1]);
  // The listing allocates both arrays, and the caller has to free them.
  SM_free(tags);
  SM_free(flags);
}

TEST_F(CheckedTagTest, WatchTagsTextTable) {
  struct Row {
    const char* text;
    std::vector<std::pair<unsigned, int>> watches;
  };
  // Numbers follow the C prefixes, so 010 is octal for 8. Letters count in either case: A and K
  // together add 0x05, p and o together 0x60. A number may follow the letters directly, as 9 does
  // in 5:po9, but a comma ends the text, so the 4 after it is not read. A colon without letters
  // leaves just 0x10.
  const Row rows[] = {
      {"", {}},
      {"x12", {}},
      {"7", {{7, 0x1F}}},
      {"010:AK", {{8, 0x15}}},
      {"5:po9", {{5, 0x70}, {9, 0x1F}}},
      {"3:zq 4", {{3, 0x10}}},  // no number at the z: the text ends there
      {"3:d, 4", {{3, 0x12}}},
      {"1:", {{1, 0x10}}},
  };
  for (const Row& row : rows) {
    TAG__set_watches_from_text(row.text);
    int n = 0;
    unsigned* tags = nullptr;
    int* flags = nullptr;
    TAG_list_watched_tags(&n, &tags, &flags);
    EXPECT_EQ(int(row.watches.size()), n) << row.text;
    for (const auto& [tag, f] : row.watches) EXPECT_EQ(f, TAG_ask_watch_activity_of_tag(tag)) << row.text;
    // Watches add up from one text to the next, so each row removes its own before the next row
    // checks the count.
    for (int i = 0; i < n; ++i) TAG_unwatch_tag(tags[i]);
    SM_free(tags);
    SM_free(flags);
  }
}

TEST_F(CheckedTagTest, WatchedOperationsAreReportedInTheLog) {
  const unsigned char dm = TAG_register_data_manager("OM", TAG_file, TAG_id_type_b);
  TAG_file_s* f = TAG_create_file(dm, "w");
  // A watch belongs to the number, not to a living tag. It can be set before tag 1 exists and then
  // reports the creation itself.
  TAG_watch_tag(1, TAG_WATCH_ALLOCATION | TAG_WATCH_ASK | TAG_WATCH_SET | TAG_WATCH_DELETION);
  log_since();
  const unsigned tag = TAG_create_tag_for_pointer(f, 1, 0, obj(1));
  ASSERT_EQ(1u, tag);
  EXPECT_EQ("TAG WATCH POINT: TAG_create_tag_for_pointer called on tag 1\n", log_since());
  // A query is reported twice, on entry and again with its answer, while creating the tag or
  // setting its pointer gives one line.
  TAG_ask_sub_file_id_of_tag(tag);
  EXPECT_EQ(
      "TAG WATCH POINT: TAG_ask_sub_file_id_of_tag called on tag 1\n"
      "TAG WATCH POINT: TAG_ask_sub_file_id_of_tag returns 1 for tag 1\n",
      log_since());
  TAG_allocated_tag(tag);
  EXPECT_EQ(
      "TAG WATCH POINT: TAG_allocated_tag called on tag 1\n"
      "TAG WATCH POINT: TAG_allocated_tag returns TRUE for tag 1\n",
      log_since());
  TAG_set_tag_pointer(tag, obj(2));
  EXPECT_EQ("TAG WATCH POINT: TAG_set_tag_pointer called on tag 1\n", log_since());
  TAG_unwatch_tag(tag);
  TAG_delete_tag(tag);
  EXPECT_EQ("", log_since());
  // The starting values are deliberately wrong. An empty list must set the count to 0 and both
  // pointers to null, not leave them as they were.
  int n = 5;
  unsigned* tags = reinterpret_cast<unsigned*>(1);
  int* flags = reinterpret_cast<int*>(1);
  TAG_list_watched_tags(&n, &tags, &flags);
  EXPECT_EQ(0, n);
  EXPECT_EQ(nullptr, tags);
  EXPECT_EQ(nullptr, flags);
}

TEST_F(CheckedTagTest, TheWatchObjectFunctionHearsOfAllocatedTagsOnly) {
  static std::vector<std::pair<unsigned, bool>> heard;
  heard.clear();
  TAG_set_watch_object_fn([](unsigned t, bool w) { heard.emplace_back(t, w); });
  const unsigned char dm = TAG_register_data_manager("OM", TAG_file, TAG_id_type_b);
  TAG_file_s* f = TAG_create_file(dm, "w");
  // The flag is stored, but the function isn't told, because tag 1 has no object yet. The notice
  // follows when the tag is created.
  TAG_watch_tag(1, TAG_WATCH_OBJECT);  // not allocated yet
  EXPECT_TRUE(heard.empty());
  const unsigned tag = TAG_create_tag_for_pointer(f, 1, 0, obj(1));
  TAG_set_tag_pointer(tag, obj(2));
  TAG_watch_tag(tag, 0);
  TAG_watch_tag(tag, TAG_WATCH_OBJECT);
  TAG_unwatch_tag(tag);
  // In order: the creation, the new pointer, the flag cleared, the flag set again and the watch
  // removed. A new pointer counts as a new object to be watched, which explains the two notices
  // with true in a row.
  EXPECT_EQ((std::vector<std::pair<unsigned, bool>>{
                {1, true}, {1, true}, {1, false}, {1, true}, {1, false}}),
            heard);
  // Clears the registered function, so that later calls don't end up in this test's lambda.
  TAG_set_watch_object_fn(nullptr);
}

// Changing the object flag needs to know whether the tag is allocated. With TAG_WATCH_ASK set, an
// ordinary allocation query would be logged, so the module has to find out without reporting its
// own question.
TEST_F(CheckedTagTest, ChangingTheObjectFlagDoesNotReportItsOwnAllocationTest) {
  TAG_set_watch_object_fn([](unsigned, bool) {});
  const unsigned char dm = TAG_register_data_manager("OM", TAG_file, TAG_id_type_b);
  TAG_file_s* f = TAG_create_file(dm, "w");
  const unsigned tag = TAG_create_tag_for_pointer(f, 1, 0, obj(1));
  TAG_watch_tag(tag, TAG_WATCH_ASK);
  log_since();
  TAG_watch_tag(tag, TAG_WATCH_ASK | TAG_WATCH_OBJECT);
  TAG_watch_tag(tag, TAG_WATCH_ASK);
  EXPECT_EQ("", log_since());
  EXPECT_EQ(TAG_WATCH_ASK, TAG_ask_watch_activity_of_tag(tag));
  TAG_unwatch_tag(tag);
  TAG_set_watch_object_fn(nullptr);
}

// ---- Validation ----

TEST_F(Tags, ValidationPrintsNothingUnlessAskedAndRaisesOnDisagreement) {
  // The 70 tags fill the 63 usable slots of page 0 and take 7 of page 1, which leaves 64 - 7 = 57
  // free there.
  for (int i = 0; i < 70; ++i) TAG_create_tag_for_pointer(file_, i, 0, obj(i));
  testing::internal::CaptureStdout();
  TAG_validate_world(false);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  testing::internal::CaptureStdout();
  TAG_validate_world(true);
  EXPECT_EQ(
      "Data manager RM, 0 tags allocated\n"
      "Data manager OM, 70 tags allocated\n"
      "File part, 70 tags allocated\n"
      "Page 0 has 0 tags free\n"
      "Page 1 has 57 tags free\n",
      testing::internal::GetCapturedStdout());
  TAG_data_manager_s* dm = &TAG__module.dms[dm_];
  // The fields are altered by hand, one at a time, and each is put back before the next, so that
  // validation meets a single disagreement and the message is predictable.
  ++dm->tags_allocated;
  testing::internal::CaptureStdout();
  testkit::Raised r = caught([] { TAG_validate_world(false); });
  // Even a failing validation prints nothing when it wasn't asked to; the error alone carries the
  // finding.
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ(590011, r.code);
  EXPECT_EQ("File allocation (70) and dm->allocation (71) don't match", r.message);
  --dm->tags_allocated;
  // Here the file claims 71 tags while counting its slots finds 70. This is caught for the file
  // itself, before the totals of the data manager come into play.
  ++file_->num_tags;
  r = caught([] { TAG_validate_world(false); });
  EXPECT_EQ(590011, r.code);
  EXPECT_EQ("File part tag allocation mismatch 70 71", r.message);
  --file_->num_tags;
}

}  // namespace

namespace {

// The switches in the environment are read by the first start, with checking on only.
class Switches : public ::testing::TestWithParam<int> {
 protected:
  // The variables and the checking level have to be in place before TAG_init_module, which is
  // where they are read. The log goes to a temporary file first, so that messages from the start
  // itself are caught.
  void SetUp() override {
    log_ = std::tmpfile();
    ERROR__set_log_stream(log_);
    setenv("TAG_DONT_REALLOCATE_TAGS", "1", 1);
    setenv("TAG_WATCH_TAGS", "2:ds 0x40", 1);
    SM_init_module();
    MACH__checking_level = GetParam();
    TAG_init_module();
  }
  // The modules stop in the reverse order of their start. The log stream is detached before the
  // file is closed, so nothing can write to a closed file, and the variables and the level are
  // reset for whatever runs next.
  void TearDown() override {
    TAG_exit_module();
    SM_exit_module();
    unsetenv("TAG_DONT_REALLOCATE_TAGS");
    unsetenv("TAG_WATCH_TAGS");
    MACH__checking_level = 0;
    ERROR__set_log_stream(nullptr);
    std::fclose(log_);
  }
  FILE* log_ = nullptr;
};

TEST_P(Switches, AreReadAtTheFirstStartWithCheckingOnly) {
  const bool on = GetParam() >= 1;
  EXPECT_EQ(on ? 0x1A : 0, TAG_ask_watch_activity_of_tag(2));
  EXPECT_EQ(on ? 0x1F : 0, TAG_ask_watch_activity_of_tag(64));
  TAG_file_s* f = TAG_create_file(0, "env");
  TAG_create_tag_for_pointer(f, 1, 0, obj(1));
  const unsigned two = TAG_create_tag_for_pointer(f, 2, 0, obj(2));
  ASSERT_EQ(2u, two);
  // The first statistic counts the notes. Comparing it before and after the deletion isolates the
  // one note the watch should add, whatever the start had logged.
  int notes = 0;
  ERROR_ask_statistics(&notes, nullptr, nullptr);
  TAG_delete_tag(two);
  int notes_after = 0;
  ERROR_ask_statistics(&notes_after, nullptr, nullptr);
  // A watch set from the environment reports with a note, which carries a trace back.
  EXPECT_EQ(on ? notes + 1 : notes, notes_after);
  const std::string log = testkit::stream_text(log_);
  EXPECT_EQ(on, log.find("TAG WATCH POINT: TAG_delete_tag called on tag 2") != std::string::npos) << log;
  EXPECT_EQ(on, log.find("TAG_WATCH_TAGS: setting watch (with traceback) on 64: all\n") != std::string::npos);
  // Without reallocation the deleted slot is not handed out again.
  EXPECT_EQ(on ? 3u : 2u, TAG_create_tag_for_pointer(f, 3, 0, obj(3)));
}

// Runs the test once with checking off, where both variables must have no effect, and once with it
// on.
INSTANTIATE_TEST_SUITE_P(Checking, Switches, ::testing::Values(0, 1));

// Prints the index of the object within objects, which lets the log show which object the module
// passed in.
void print_watched(void* o) { ERROR_lprintf("printed object %d\n", int(static_cast<int*>(o) - objects)); }

TEST_F(CheckedTagTest, APrintWatchPrintsTheObjectBeforeTheReport) {
  TAG_callbacks_s callbacks{};
  callbacks.print_object = print_watched;
  TAG_register_callbacks(&callbacks);
  TAG_file_s* f = TAG_create_file(0, "printed");
  const unsigned tag = TAG_create_tag_for_pointer(f, 1, 0, obj(7));
  TAG_watch_tag(tag, TAG_WATCH_SET | TAG_WATCH_PRINT);
  log_since();
  TAG_set_tag_pointer(tag, obj(8));
  // The tag pointed at obj(7) before the call, so printing 8 shows that the report comes after the
  // new pointer is stored.
  EXPECT_EQ("printed object 8\nTAG WATCH POINT: TAG_set_tag_pointer called on tag 1\n", log_since());
  // A watch of object notices only reports nothing itself.
  TAG_watch_tag(tag, TAG_WATCH_OBJECT);
  TAG_set_tag_pointer(tag, obj(9));
  EXPECT_EQ("", log_since());
}

}  // namespace
