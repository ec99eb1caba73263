/*
 * Exercises how the tag manager keeps files and their tags: lookup by name, renaming, deletion,
 * groups, statistics, table growth and rollback. The tests share a fixture that registers one data
 * manager, whose number goes into nearly every call, and they use addresses in a static int array
 * as the tagged objects. Most rollback tests change something after a mark, undo to it, then ask
 * the same questions again and often validate the whole structure. The parameterised suite at the
 * end does this with plain undo markpoints, comparing text snapshots taken before the change and
 * after the rollback.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "kelp/env/env.h"
#include "kelp/om/om.h"
#include "kelp/tag/tag_test_support.h"
#include "testkit/files.h"

namespace {

using tagtest::CheckedTagTest;
using tagtest::TagTest;
using testkit::caught;

// Only the addresses of these ints matter, since a pointer minus the array start gives back the
// object's number. Indexes passed to file_obj must stay within 0 to 63.
int file_objects[64];
void* file_obj(int i) { return &file_objects[i]; }

class Files : public TagTest {
 protected:
  // The base set-up runs first because registering a data manager needs the module it prepares.
  // The number returned differs by data manager, so tests use dm_ and not a constant.
  void SetUp() override {
    TagTest::SetUp();
    dm_ = TAG_register_data_manager("OM", TAG_file, TAG_id_type_b);
  }
  // The statistics come back as an allocated block that the caller frees, so the size is copied
  // out before SM_free.
  int table_size() {
    TAG_hash_stat_s* s = TAG_ask_file_stats(dm_);
    const int size = s->table_size;
    SM_free(s);
    return size;
  }
  unsigned char dm_ = 0;
};

// The level is set in the constructor because gtest builds the fixture before it calls SetUp, so
// the value is already in place when the base set-up runs.
class CheckedFiles : public Files {
 protected:
  CheckedFiles() { checking_ = 1; }
};

TEST_F(Files, EstablishFindsTheFileAndCreateRefusesASecond) {
  TAG_file_s* a = TAG_establish_file(dm_, "part");
  EXPECT_EQ(a, TAG_establish_file(dm_, "part"));
  EXPECT_EQ(a, TAG_ask_file_id_of_filename(dm_, "part"));
  // caught runs the call and hands back the code and message of the error it raised, so the
  // refusal can be checked without ending the test.
  const testkit::Raised r = caught([&] { TAG_create_file(dm_, "part"); });
  EXPECT_EQ(590015, r.code);
  EXPECT_EQ("Attempt to register part more than once", r.message);
  // Names are per data manager and case-sensitive.
  const unsigned char other = TAG_register_data_manager("SC", TAG_file, TAG_id_type_b);
  EXPECT_NE(a, TAG_create_file(other, "part"));
  EXPECT_NE(a, TAG_create_file(dm_, "Part"));
  // Without multiple revisions an unconfigured file is the ordinary one.
  EXPECT_EQ(a, TAG_establish_unconfigured_file(dm_, "part"));
  EXPECT_EQ(a, TAG_ask_unconfig_file_id_of_filename_tol(dm_, "part"));
  EXPECT_FALSE(TAG_is_unconfigured_tag_file(a));
}

// Fixes the defaults that the undo tests rely on later: user data of -1, no user string and the
// not-loaded state.
TEST_F(Files, ANewFileStartsNotLoadedWithNothingSet) {
  TAG_file_s* f = TAG_create_file(dm_, "fresh");
  EXPECT_EQ(TAG_file_not_loaded, TAG_ask_load_state_of_file_id(f));
  EXPECT_EQ(-1, TAG_ask_iuser_data_of_file_id(f));
  EXPECT_EQ(nullptr, TAG_ask_user_string_of_file_id(f));
  EXPECT_EQ(nullptr, TAG_ask_group_of_file(f));
  EXPECT_EQ(nullptr, TAG_ask_placeholder_of_file_id(f));
  EXPECT_EQ(0, TAG_ask_num_tags_in_file(f));
  EXPECT_EQ(dm_, TAG_ask_dm_of_file_id(f));
  EXPECT_STREQ("fresh", TAG_ask_filename_of_file_id(f));
  // The stripped name is a fresh string that the caller must free, unlike the file name asked for
  // just above, which is used in place.
  char* stripped = TAG_ask_stripped_filename_of_file_id(f);
  EXPECT_STREQ("fresh", stripped);
  SM_free(stripped);
}

// The result has to be an SM allocation of its own, because the std::string that builds it is gone
// once the function returns.
char* map_to_lower_dir(const char* name, void*) {
  std::string s = "dir/" + std::string(name);
  return SM_string_copy(s.c_str());
}

// The table holds mapped names, and a name given to a lookup goes through the mapping too. A file
// created as "a" is therefore found by "a", while "dir/a" turns into "dir/dir/a" and finds
// nothing.
TEST_F(Files, TheMappingFunctionAppliesToLookupsCreationAndRenamingButNotUnmapped) {
  TAG_register_mapping_fn(map_to_lower_dir, nullptr);
  TAG_file_s* f = TAG_create_file(dm_, "a");
  EXPECT_STREQ("dir/a", TAG_ask_filename_of_file_id(f));
  EXPECT_EQ(f, TAG_ask_file_id_of_filename_tol(dm_, "a"));
  EXPECT_EQ(nullptr, TAG_ask_file_id_of_filename_tol(dm_, "dir/a"));  // mapped again
  TAG_set_filename(f, "b");
  EXPECT_STREQ("dir/b", TAG_ask_filename_of_file_id(f));
  // The unmapped rename stores "c" as it stands. Looking up "c" now searches for "dir/c" and
  // misses, until the mapping function is taken away below and the plain name matches again.
  TAG_set_filename_unmapped(f, "c");
  EXPECT_STREQ("c", TAG_ask_filename_of_file_id(f));
  EXPECT_EQ(nullptr, TAG_ask_file_id_of_filename_tol(dm_, "c"));
  TAG_register_mapping_fn(nullptr, nullptr);
  EXPECT_EQ(f, TAG_ask_file_id_of_filename_tol(dm_, "c"));
}

// The table starts with 128 chains and doubles when the entries reach eight per chain: 128 * 8 =
// 1024. With 1023 files it still has 128, and one more makes it 256.
TEST_F(Files, TheThousandAndTwentyFourthFileDoublesTheTableAndAnUndoGivesItBack) {
  std::vector<TAG_file_s*> files;
  for (int i = 0; i < 1023; ++i) files.push_back(TAG_create_file(dm_, ("f" + std::to_string(i)).c_str()));
  EXPECT_EQ(128, table_size());
  // The mark sits just before the file that triggers the growth, so the undo has to reverse both
  // the new entry and the rebuilt table.
  const int mp = tagtest::place_mark();
  files.push_back(TAG_create_file(dm_, "f1023"));
  EXPECT_EQ(256, table_size());
  // Growth moves entries to other chains, so each name is looked up again and must give the same
  // file pointer as before.
  for (int i = 0; i < 1024; ++i)
    ASSERT_EQ(files[i], TAG_ask_file_id_of_filename_tol(dm_, ("f" + std::to_string(i)).c_str()));
  TAG_hash_stat_s* s = TAG_ask_file_stats(dm_);
  EXPECT_EQ(1, s->times_regrown);
  EXPECT_EQ(1024, s->total_entries);
  SM_free(s);
  EXPECT_EQ(0, TAG_undo(dm_, mp));
  EXPECT_EQ(128, table_size());
  EXPECT_EQ(nullptr, TAG_ask_file_id_of_filename_tol(dm_, "f1023"));
  // The same check after the undo shows that the entries went back to the chains that fit 128, not
  // merely that the size was reset.
  for (int i = 0; i < 1023; ++i)
    ASSERT_EQ(files[i], TAG_ask_file_id_of_filename_tol(dm_, ("f" + std::to_string(i)).c_str()));
  TAG_validate_world(false);
}

// The index of a file starts with 8 buckets and doubles at four tags per bucket: 8 * 4 = 32. The
// loop makes 31 tags, with sub-file ids 0, 3, 6 up to 90, and the tag with id 1000 is the 32nd.
TEST_F(Files, TheThirtySecondTagDoublesTheIndexOfItsFile) {
  TAG_file_s* f = TAG_create_file(dm_, "part");
  for (int i = 0; i < 31; ++i) TAG_create_tag_for_pointer(f, unsigned(i * 3), 0, file_obj(i % 64));
  EXPECT_EQ(8u, f->tag_index.index->size);
  const int mp = tagtest::place_mark();
  const unsigned last = TAG_create_tag_for_pointer(f, 1000, 0, file_obj(1));
  EXPECT_EQ(16u, f->tag_index.index->size);
  EXPECT_EQ(1, f->tag_index.index->times_grown);
  TAG_validate_world(false);
  // A result of 0 means no tag was found, so this shows that the older tags can still be reached
  // after they were spread over 16 buckets.
  for (int i = 0; i < 31; ++i) EXPECT_NE(0u, TAG_ask_tag_of_handle_info_tol(f, unsigned(i * 3), 0));
  EXPECT_EQ(last, TAG_ask_tag_of_handle_info_tol(f, 1000, 0));
  EXPECT_EQ(0, TAG_undo(dm_, mp));
  EXPECT_EQ(8u, f->tag_index.index->size);
  EXPECT_EQ(0u, TAG_ask_tag_of_handle_info_tol(f, 1000, 0));
  TAG_validate_world(false);
}

// Filled in by the delete callback through its user data pointer, so the test can tell how often
// it ran and for which file.
struct Deleted {
  int calls = 0;
  TAG_file_s* file = nullptr;
};

// The undo must bring back the very same file pointer, with its name and user string, and not a
// new file of the same name.
TEST_F(Files, DeletingAnEmptyFileCallsTheDeleteFunctionAndAnUndoBringsItBack) {
  Deleted seen;
  TAG_register_delete_file_fn(
      [](TAG_file_s* f, void* d) {
        auto* s = static_cast<Deleted*>(d);
        ++s->calls;
        s->file = f;
      },
      &seen);
  TAG_file_s* f = TAG_create_file(dm_, "gone");
  TAG_set_user_string_of_file_id(f, "user text");
  const int mp = tagtest::place_mark();
  TAG_delete_file(f);
  EXPECT_EQ(1, seen.calls);
  EXPECT_EQ(f, seen.file);
  EXPECT_EQ(nullptr, TAG_ask_file_id_of_filename_tol(dm_, "gone"));
  EXPECT_EQ(0, TAG_undo(dm_, mp));
  EXPECT_EQ(f, TAG_ask_file_id_of_filename_tol(dm_, "gone"));
  EXPECT_STREQ("gone", TAG_ask_filename_of_file_id(f));
  EXPECT_STREQ("user text", TAG_ask_user_string_of_file_id(f));
  TAG_validate_world(false);
  // Without a markpoint the deletion is final at once.
  TAG_delete_file(f);
  // One call from each deletion makes two, so the undo in between did not call the function.
  EXPECT_EQ(2, seen.calls);
  EXPECT_EQ(nullptr, TAG_ask_file_id_of_filename_tol(dm_, "gone"));
  // The registered pointer refers to the local variable seen, so it is withdrawn before that
  // variable goes out of scope.
  TAG_register_delete_file_fn(nullptr, nullptr);
}

// Sets each attribute after the mark and expects all of them back. The user string is changed
// twice, so the undo has to return to "one", the value at the mark, and not to the intermediate
// "two".
TEST_F(Files, RenamesUserStringsAndStatesGoBackWithTheMark) {
  TAG_file_s* f = TAG_create_file(dm_, "before");
  TAG_set_user_string_of_file_id(f, "one");
  const int mp = tagtest::place_mark();
  TAG_set_filename(f, "after");
  TAG_set_user_string_of_file_id(f, "two");
  TAG_set_user_string_of_file_id(f, "three");
  TAG_set_iuser_data_of_file_id(f, 42);
  TAG_set_load_state_of_file_id(f, TAG_file_fully_loaded);
  EXPECT_EQ(f, TAG_ask_file_id_of_filename_tol(dm_, "after"));
  EXPECT_EQ(0, TAG_undo(dm_, mp));
  EXPECT_EQ(f, TAG_ask_file_id_of_filename_tol(dm_, "before"));
  EXPECT_EQ(nullptr, TAG_ask_file_id_of_filename_tol(dm_, "after"));
  EXPECT_STREQ("one", TAG_ask_user_string_of_file_id(f));
  EXPECT_EQ(-1, TAG_ask_iuser_data_of_file_id(f));
  EXPECT_EQ(TAG_file_not_loaded, TAG_ask_load_state_of_file_id(f));
  TAG_validate_world(false);
}

// These two settings keep their new values through a rollback. Code that sets them after a mark
// has to put them back itself if it wants the earlier state.
TEST_F(Files, ThePlaceholderAndTheDuplicatesSwitchAreOutsideUndo) {
  TAG_file_s* f = TAG_create_file(dm_, "held");
  const int mp = tagtest::place_mark();
  TAG_set_placeholder_of_file_id(f, file_obj(3));
  TAG_allow_duplicate_sub_file_ids(f);
  EXPECT_EQ(0, TAG_undo(dm_, mp));
  EXPECT_EQ(file_obj(3), TAG_ask_placeholder_of_file_id(f));
  EXPECT_TRUE(f->duplicate_sub_file_ids);
}

// The refusal must leave no half-done rename: the file keeps its name, is still found by it, and
// the tables pass validation.
TEST_F(Files, ARenameToATakenNameIsRefusedAndTheFileKeepsItsName) {
  TAG_file_s* a = TAG_create_file(dm_, "a");
  TAG_create_file(dm_, "b");
  EXPECT_EQ(590015, caught([&] { TAG_set_filename(a, "b"); }).code);
  EXPECT_STREQ("a", TAG_ask_filename_of_file_id(a));
  EXPECT_EQ(a, TAG_ask_file_id_of_filename_tol(dm_, "a"));
  TAG_validate_world(false);
}

// The stub check decides whether a tag left in a file may stay when the file is deleted. This one
// accepts any object, while accept_stubs accepts object 0 alone.
bool accept_all(void*) { return true; }
bool accept_stubs(void* o) { return o == file_obj(0); }
void print_object(void* o) {
  // Turns the address back into its number, so file_obj(3) prints as "object 3".
  ERROR_lprintf("object %d\n", int(static_cast<int*>(o) - file_objects));
}

// When the check accepts every remaining tag, deletion keeps the file and its tags and only sets
// the load state back to not loaded. The state is first set to fully loaded so that this change
// can be seen.
TEST_F(Files, AFileWhoseTagsAreAllAcceptedStaysRegisteredAndNotLoaded) {
  TAG_callbacks_s callbacks{};
  callbacks.stub_check = accept_all;
  TAG_register_callbacks(&callbacks);
  TAG_file_s* f = TAG_create_file(dm_, "stubs");
  TAG_set_load_state_of_file_id(f, TAG_file_fully_loaded);
  TAG_create_tag_for_pointer(f, 1, 0, file_obj(0));
  TAG_create_tag_for_pointer(f, 2, 0, file_obj(0));
  TAG_delete_file(f);
  EXPECT_EQ(f, TAG_ask_file_id_of_filename_tol(dm_, "stubs"));
  EXPECT_EQ(TAG_file_not_loaded, TAG_ask_load_state_of_file_id(f));
  EXPECT_EQ(2, TAG_ask_num_tags_in_file(f));
}

// The seven tags point at objects 1 to 7, none of which accept_stubs accepts, so all seven count
// as active. The message gives the full count while the log lists only five objects, and the file
// stays registered.
TEST_F(Files, AFileWithActiveTagsIsAnInternalErrorNamingTheFirstFiveObjects) {
  TAG_callbacks_s callbacks{};
  callbacks.stub_check = accept_stubs;
  callbacks.print_object = print_object;
  TAG_register_callbacks(&callbacks);
  TAG_file_s* f = TAG_create_file(dm_, "busy");
  for (int i = 0; i < 7; ++i) TAG_create_tag_for_pointer(f, unsigned(i), 0, file_obj(i + 1));
  // The text returned here is dropped, so the second call below covers just what the deletion
  // logged.
  log_since();
  const testkit::Raised r = caught([&] { TAG_delete_file(f); });
  EXPECT_EQ(ERROR_code_internal, r.code);
  EXPECT_EQ("File busy has some active tags (7) which could not be deleted", r.message);
  const std::string log = log_since();
  size_t lines = 0;
  // Counts the matches one by one. Stepping at past the start of a match keeps the next search
  // from finding it again, and the loop stops before the step once find returns npos.
  for (size_t at = 0; (at = log.find("The following object has not been unloaded properly:\nobject ", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(5u, lines) << log;
  EXPECT_EQ(f, TAG_ask_file_id_of_filename_tol(dm_, "busy"));
}

TEST_F(Files, ApplyStopsAtTheFirstTrueAnswer) {
  TAG_file_s* f = TAG_create_file(dm_, "many");
  for (int i = 0; i < 20; ++i) TAG_create_tag_for_pointer(f, unsigned(i), 0, nullptr);
  int calls = 0;
  // The callback answers true on its third call, so the walk ends there with 3 calls. The second
  // callback compares a growing count with zero, never answers true, and so sees all 20 tags.
  TAG_apply_to_tags_in_file(
      f, [](unsigned, void* d) { return ++*static_cast<int*>(d) == 3; }, &calls);
  EXPECT_EQ(3, calls);
  calls = 0;
  TAG_apply_to_tags_in_file(f, [](unsigned, void* d) { return ++*static_cast<int*>(d) < 0; }, &calls);
  EXPECT_EQ(20, calls);
}

TEST_F(Files, RaisesTheDocumentedCodesOfTheFileOperations) {
  TAG_file_s* f = TAG_create_file(dm_, "part");
  // A zeroed file that points at slot 15, which is not registered here, so the call fails on the
  // data manager before the file's other fields matter.
  TAG_file_s fake{};
  fake.data_manager = &TAG__module.dms[15];
  TAG_entry_s lonely{};
  struct Row {
    const char* what;
    std::function<void()> call;
    int code;
    std::string message;
  };
  // The lambdas capture the locals by reference, so the rows must be run inside this test, while
  // f, fake and lonely still exist.
  const Row rows[] = {
      {"null rename", [&] { TAG_set_filename(f, nullptr); }, 590007,
       "NULL filename passed to set filename"},
      {"unregistered dm", [&] { TAG_ask_tag_of_handle_info_tol(&fake, 1, 0); }, 590012,
       "Data manager 15 invalid"},
      {"duplicate", [&] { TAG_create_file(dm_, "part"); }, 590015,
       "Attempt to register part more than once"},
      {"null file of tag",
       [&] { TAG__remove_tag_from_file_index(&TAG__module.dms[dm_], nullptr, &lonely, 99); },
       590016, "Unexpected null file id for tag 99"},
      {"unknown", [&] { TAG_ask_file_id_of_filename(dm_, "nowhere"); }, 590017,
       "Haven't heard of file nowhere before"},
  };
  for (const Row& row : rows) {
    const testkit::Raised r = caught(row.call);
    EXPECT_EQ(row.code, r.code) << row.what;
    EXPECT_EQ(row.message, r.message) << row.what;
  }
}

TEST_F(CheckedFiles, ValidationFindsTagsOnTheWrongChainInTheWrongFileAndTwice) {
  TAG_file_s* f = TAG_create_file(dm_, "part");
  TAG_file_s* g = TAG_create_file(dm_, "other");
  const unsigned a = TAG_create_tag_for_pointer(f, 1, 0, file_obj(1));
  const unsigned b = TAG_create_tag_for_pointer(f, 9, 0, file_obj(2));
  // Tags sit in pages of 64 entries: the high bits choose the page and the low six bits the entry.
  // Tag 70, for example, is page 1, entry 6. The test needs the raw entries in order to damage
  // them.
  TAG_entry_s* ea = &TAG_all_pages[a >> 6].entries[a & 63];
  TAG_entry_s* eb = &TAG_all_pages[b >> 6].entries[b & 63];
  // Adding a tag that is there already.
  testkit::Raised r = caught([&] { TAG__add_tag_to_file_index(&TAG__module.dms[dm_], nullptr, ea, a); });
  EXPECT_EQ(ERROR_code_internal, r.code);
  EXPECT_EQ("tag " + std::to_string(a) + " already in table", r.message);
  // Sub-file ids 1 and 9 share bucket 1 of 8.
  eb->sub_file_id = 1;
  r = caught([] { TAG_validate_world(false); });
  EXPECT_EQ(ERROR_code_internal, r.code);
  // Only the start of the message is compared, because the object addresses that follow change
  // from run to run.
  EXPECT_EQ(0u, r.message.find("File part contains duplicate sub file ids 1 for objects &")) << r.message;
  // Once duplicates are allowed for this file, the same two entries with id 1 pass validation.
  TAG_allow_duplicate_sub_file_ids(f);
  TAG_validate_world(false);
  // Id 2 belongs in bucket 2 of 8, but changing the field directly does not move the entry, which
  // stays on chain 1.
  eb->sub_file_id = 2;
  r = caught([] { TAG_validate_world(false); });
  EXPECT_EQ(ERROR_code_internal, r.code);
  EXPECT_EQ("Tag " + std::to_string(b) + " has hash value 2 but is on chain 1", r.message);
  // The id is put back before the next damage is done, so each validation meets one inconsistency
  // and the expected message is certain.
  eb->sub_file_id = 9;
  ea->file = g;
  r = caught([] { TAG_validate_world(false); });
  EXPECT_EQ(ERROR_code_internal, r.code);
  EXPECT_EQ("Tag " + std::to_string(a) + " in file part says it is in other", r.message);
  ea->file = f;
  TAG_validate_world(false);
}

// ---- Statistics ----

TEST_F(Files, StatisticsPrintTheFiguresOfEachDataManager) {
  TAG_file_s* a = TAG_create_file(dm_, "alpha");
  TAG_file_s* b = TAG_create_file(dm_, "beta");
  TAG_set_load_state_of_file_id(a, TAG_file_fully_loaded);
  TAG_set_load_state_of_file_id(b, TAG_file_load_state_t(7));
  for (int i = 0; i < 3; ++i) TAG_create_tag_for_pointer(a, unsigned(i), 0, file_obj(i));
  const unsigned t = TAG_create_tag_for_pointer(b, 1, 0, file_obj(9));
  // These two calls are the lookups counted in the "Tag lookups = 2" line that ends the output.
  TAG_ask_pointer_of_tag(t);
  TAG_ask_pointer_of_tag(t);
  std::string out;
  TAG_custom_print_statistics(&out, testkit::print_to_string);
  // Addresses differ between runs, and a null pointer prints as (nil), so both forms become "&P"
  // before the text is compared.
  out = std::regex_replace(out, std::regex("&0x[0-9a-f]+|&\\(nil\\)"), "&P");
  // An empty table has a longest chain of 0, and all 128 chains have that length, which is why 128
  // shows up both as chains at maximum and as unused entries.
  const std::string rm_part =
      "Statistics for RM\nPages reserved = 0\nPages free = 0\nTags allocated = 0\nTags free = 0\n"
      "\nFile hashing stats\nTable size = 128\nTotal number of entries = 0\nLongest chain = 0\n"
      "Number of chain at max length = 128\nUnused entries = 128\nTable regrown 0 times\n"
      "Average chain length = 0\nTable is 0% full\n\nNumber of active files = 0\n\n";
  const std::string head = "\n\nTag Manager Statistics\n======================\n";
  // Two files on 128 chains give 2 / 128 = 0.015625 on average, and fill is measured against eight
  // per chain: 2 / 1024 = 0.1953%. The four tags are three in alpha and one in beta. Two chains of
  // length 1 also mean the two names fall on different chains.
  const std::string om_head =
      "Statistics for OM\nPages reserved = 1\nPages free = 0\nTags allocated = 4\nTags free = 0\n"
      "\nFile hashing stats\nTable size = 128\nTotal number of entries = 2\nLongest chain = 1\n"
      "Number of chain at max length = 2\nUnused entries = 126\nTable regrown 0 times\n"
      "Average chain length = 0.01562\nTable is 0.1953% full\n\nNumber of active files = 2\n";
  ASSERT_EQ(0u, out.find(head + om_head)) << out;
  EXPECT_NE(std::string::npos,
            out.find("    file_id &P (group &P) of filename \"alpha\" is fully loaded and has 3 active tags\n"))
      << out;
  EXPECT_NE(std::string::npos,
            out.find("    file_id &P (group &P) of filename \"beta\" is ??? loaded and has 1 active tags\n"))
      << out;
  const size_t rm = out.find(rm_part);
  EXPECT_NE(std::string::npos, rm) << out;
  // Comparing everything from this point to the end shows that RM comes last and that nothing
  // follows the lookup count.
  EXPECT_EQ(rm_part + "Tag lookups = 2\n", out.substr(rm)) << out;
}

// Recomputes the chain lengths in a separate Python script, so an error in the C++ hash cannot
// hide in a shared helper. Without python3 the test returns early and passes.
TEST_F(Files, TheFileHashAndItsChainsAgreeWithAnIndependentComputation) {
  if (!testkit::have("/usr/bin/python3", "python3")) return;
  testkit::TempDir dir("tagstats");
  std::string names;
  // Bytes above 0x7F count as negative in the hash: some names carry them.
  for (int i = 0; i < 300; ++i) {
    // Since 7919 and 1000 have no common factor, the 300 numbers are all different and no name is
    // created twice. For i = 1 the name is "/work/parts/p919.asmx".
    std::string name = "/work/parts/p" + std::to_string(i * 7919 % 1000) + (i % 3 == 0 ? "_\xc3\xa9" : "") +
                       (i % 5 == 0 ? ".prt" : ".asm") + std::string(size_t(i % 4), 'x');
    TAG_create_file(dm_, name.c_str());
    names += name + "\n";
  }
  testkit::spit(dir.path("names.txt"), names);
  // Each step multiplies by 27 and adds the byte as a signed value, kept to 32 bits; the low seven
  // bits pick the chain. For "ab" that is 97 * 27 + 98 = 2717, and 2717 & 127 = 29. The byte 0xC3
  // counts as 195 - 256 = -61.
  testkit::spit(dir.path("hash.py"),
                "import sys\n"
                "counts = [0] * 128\n"
                "for line in open(sys.argv[1], 'rb').read().split(b'\\n')[:-1]:\n"
                "    h = 0\n"
                "    for b in line:\n"
                "        h = (h * 27 + (b - 256 if b > 127 else b)) & 0xFFFFFFFF\n"
                "    counts[h & 127] += 1\n"
                "longest = max(counts)\n"
                "print(longest, counts.count(longest), counts.count(0))\n");
  const std::string expected = testkit::run_ok("/usr/bin/python3 " + dir.path("hash.py") + " " +
                                               dir.path("names.txt"));
  TAG_hash_stat_s* s = TAG_ask_file_stats(dm_);
  EXPECT_EQ(expected, std::to_string(s->longest_chain) + " " + std::to_string(s->chains_at_longest) +
                          " " + std::to_string(s->unused_entries));
  EXPECT_EQ(300, s->total_entries);
  EXPECT_EQ(128, s->table_size);
  EXPECT_DOUBLE_EQ(300.0 / 128.0, s->average_chain_length);
  // Full means eight entries on each of the 128 chains, 1024 in all, so 300 files make about
  // 29.3%.
  EXPECT_DOUBLE_EQ(300.0 / 1024.0 * 100.0, s->percent_full);
  SM_free(s);
}

}  // namespace

namespace {

// The group disappears when its last file is deleted, so the undo has to restore the group itself,
// under the same pointer, as well as the membership of both files.
TEST_F(Files, AFileLeavesItsGroupWhenDeletedAndTheGroupGoesWithItsLastFile) {
  TAG_file_s* f = TAG_create_file(dm_, "first");
  TAG_file_s* g = TAG_create_file(dm_, "second");
  TAG_file_group_s* group = TAG_establish_group("assembly");
  TAG_set_group_of_file(f, group);
  TAG_set_group_of_file(g, group);
  int count = 0;
  // Passing null for the list asks for the count alone, which leaves nothing to free.
  TAG_ask_files_in_group(group, &count, nullptr);
  EXPECT_EQ(2, count);
  const int mp = tagtest::place_mark();
  TAG_delete_file(f);
  TAG_ask_files_in_group(group, &count, nullptr);
  EXPECT_EQ(1, count);
  TAG_delete_file(g);
  EXPECT_EQ(nullptr, TAG_ask_group_of_name("assembly"));
  EXPECT_EQ(0, TAG_undo(dm_, mp));
  EXPECT_EQ(group, TAG_ask_group_of_name("assembly"));
  TAG_ask_files_in_group(group, &count, nullptr);
  EXPECT_EQ(2, count);
  EXPECT_EQ(group, TAG_ask_group_of_file(f));
  TAG_validate_world(false);
}

// Multiple revisions are decided once per process, so the cases with them on run in a child:
// 0 when every check held, else the number of the first that failed.
TEST(FilesWithRevisions, OrdinaryAndUnconfiguredFilesLiveSideBySideAndNamesLoseTheirRevision) {
  // The value returned by the lambda is the child's result. Anything the child changes, such as
  // the environment and the modules it starts, stays out of the test process.
  const int failed = testkit::in_child([] {
    FILE* log = std::tmpfile();
    if (log == nullptr) return 100;
    ERROR__set_log_stream(log);
    // The variables must be settled before the modules start and the setting is first asked for,
    // because the decision is then kept for the life of the process.
    setenv("ZRII_ENABLE_MULTIREVS", "1", 1);
    unsetenv("ZRII_DISABLE_MULTIREVS");
    SM_init_module();
    ENV_init_module();
    MACH__checking_level = 1;
    TAG_init_module();
    if (!OM_ask_multiple_revisions_supported()) return 1;
    const unsigned char dm = TAG_register_data_manager("OM", TAG_file, TAG_id_type_b);
    TAG_file_s* ordinary = TAG_establish_file(dm, "part%MRN=A 3");
    TAG_file_s* unconfigured = TAG_establish_unconfigured_file(dm, "part%MRN=A 3");
    if (ordinary == unconfigured) return 2;
    if (!TAG_is_unconfigured_tag_file(unconfigured) || TAG_is_unconfigured_tag_file(ordinary))
      return 3;
    if (TAG_ask_file_id_of_filename_tol(dm, "part%MRN=A 3") != ordinary) return 4;
    if (TAG_ask_unconfig_file_id_of_filename_tol(dm, "part%MRN=A 3") != unconfigured) return 5;
    // Only the last %MRN= marker is removed, from the percent sign up to the next space or the end
    // of the name. So "a b%MRN=B%MRN=C tail" keeps its first marker, and a name without one is
    // unchanged.
    const struct {
      const char* name;
      const char* stripped;
    } cases[] = {
        {"part%MRN=A 3", "part 3"},
        {"a b%MRN=B%MRN=C tail", "a b%MRN=B tail"},
        {"plain name", "plain name"},
        {"solo%MRN=7", "solo"},
    };
    // Counting from 10 keeps the failures of these rows, 10 to 13, apart from the codes 1 to 5
    // above and the 100 for a missing log.
    int row = 10;
    for (const auto& c : cases) {
      TAG_file_s* f = TAG_establish_file(dm, c.name);
      char* stripped = TAG_ask_stripped_filename_of_file_id(f);
      const bool same = std::strcmp(stripped, c.stripped) == 0;
      SM_free(stripped);
      if (!same) return row;
      ++row;
    }
    TAG_exit_module();
    SM_exit_module();
    return 0;
  });
  EXPECT_EQ(0, failed);
}

}  // namespace

namespace {

// ---- A markpoint set without a tag mark ----

// Callers may set a markpoint without a tag mark for every data manager (a schema search marks
// only the object manager's); rolling back to it must take back what the tag manager changed
// since, even where the same structure was already saved under an older markpoint.

struct BareMarkCase {
  const char* name;
  // A plain function pointer is enough because the lambdas below capture nothing. The test passes
  // in first, a file with three tags, empty, a file with none, and the three tags themselves.
  void (*change)(unsigned char dm, TAG_file_s* first, TAG_file_s* empty,
                 const std::vector<unsigned>& tags);
};

const BareMarkCase bare_mark_cases[] = {
    {"EstablishAFile",
     [](unsigned char dm, TAG_file_s*, TAG_file_s*, const std::vector<unsigned>&) {
       TAG_establish_file(dm, "second");
     }},
    {"CreateAFileAndTagIt",
     [](unsigned char dm, TAG_file_s*, TAG_file_s*, const std::vector<unsigned>&) {
       TAG_file_s* f = TAG_create_file(dm, "second");
       TAG_create_tag_for_pointer(f, 7, 0, file_obj(7));
       TAG_create_tag_for_pointer(f, 8, 0, file_obj(8));
     }},
    {"TagAnOlderFile",
     [](unsigned char, TAG_file_s* first, TAG_file_s*, const std::vector<unsigned>&) {
       // Forty more tags on top of the three already there take the file past 32, so the rollback
       // also has to undo the growth of its index.
       for (unsigned i = 20; i < 60; ++i) TAG_create_tag_for_pointer(first, i, 0, file_obj(int(i)));
     }},
    {"DeleteAndRepointTags",
     [](unsigned char, TAG_file_s*, TAG_file_s*, const std::vector<unsigned>& tags) {
       // Frees one tag and points another from object 1 to object 40, so both a lost entry and a
       // changed one must be restored.
       TAG_delete_tag(tags[0]);
       TAG_set_tag_pointer(tags[1], file_obj(40));
     }},
    {"RenameAndSetAttributes",
     [](unsigned char, TAG_file_s* first, TAG_file_s*, const std::vector<unsigned>&) {
       TAG_set_filename(first, "renamed");
       TAG_set_user_string_of_file_id(first, "changed");
       TAG_set_iuser_data_of_file_id(first, 99);
       TAG_set_load_state_of_file_id(first, TAG_file_fully_loaded);
     }},
    {"DeleteAnEmptyFile",
     [](unsigned char, TAG_file_s*, TAG_file_s* empty, const std::vector<unsigned>&) {
       TAG_delete_file(empty);
     }},
    {"GrowTheFileTable",
     [](unsigned char dm, TAG_file_s*, TAG_file_s*, const std::vector<unsigned>&) {
       // With "first" and "empty" this makes 1102 files, beyond the 1024 at which the table grows
       // from 128 to 256 chains.
       for (int i = 0; i < 1100; ++i) TAG_establish_file(dm, ("many " + std::to_string(i)).c_str());
     }},
};

// What went before the bare markpoint: under a tag mark of its own, or with no markpoint at all;
// and how the bare markpoint ends: rolled back, or forgotten and the older markpoint rolled back.
enum class Before { tag_mark, no_markpoint };
enum class Ending { roll_back, forget_then_roll_back_older };

// One combination to run. The last member has a default, so the lists that build these values can
// leave it out.
struct BareMarkParam {
  BareMarkCase c;
  Before before;
  Ending ending;
  // The markpoint comes with a tag mark for another data manager only.
  bool other_marked = false;
};

// gtest finds this function through the namespace of its argument and uses it to describe a
// failing parameter, so it must stay in the same namespace as BareMarkParam.
void PrintTo(const BareMarkParam& p, std::ostream* os) {
  *os << p.c.name << (p.before == Before::tag_mark ? " after a tag mark" : " with no markpoint before")
      << (p.ending == Ending::roll_back ? "" : ", forgotten into the older")
      << (p.other_marked ? ", another data manager marked" : "");
}

// Registers two data managers so that a mark can be set for other_ alone while the changes and the
// checks concern dm_.
class BareMarkpoint : public TagTest, public ::testing::WithParamInterface<BareMarkParam> {
 protected:
  void SetUp() override {
    TagTest::SetUp();
    dm_ = TAG_register_data_manager("OM", TAG_file, TAG_id_type_b);
    other_ = TAG_register_data_manager("SC", TAG_file, TAG_id_type_b);
  }

  // Everything a caller can see of the data manager's files and tags, as text; a file the table
  // holds must also be the one its name finds.
  std::string seen() {
    std::string out;
    int n = 0;
    TAG_file_s** list = nullptr;
    TAG_list_file_ids_of_dm(dm_, &n, &list);
    // Sorted by name, because the order in which files are listed may change when the table grows
    // or is rolled back, and that must not make two snapshots differ.
    std::map<std::string, std::string> files;
    for (int i = 0; i < n; ++i) {
      TAG_file_s* f = list[i];
      const char* name = TAG_ask_filename_of_file_id(f);
      const char* user = TAG_ask_user_string_of_file_id(f);
      std::string line = std::string(name) + " found " +
                         (TAG_ask_file_id_of_filename_tol(dm_, name) == f ? "itself" : "another") +
                         " user " + (user != nullptr ? user : "-") + " i " +
                         std::to_string(TAG_ask_iuser_data_of_file_id(f)) + " state " +
                         std::to_string(int(TAG_ask_load_state_of_file_id(f))) + " tags " +
                         std::to_string(TAG_ask_num_tags_in_file(f)) + ":";
      // A set puts the tags in numeric order for the same reason; the callback returns false so
      // that the walk covers the whole file.
      std::set<unsigned> tags;
      TAG_apply_to_tags_in_file(
          f,
          [](unsigned tag, void* d) {
            static_cast<std::set<unsigned>*>(d)->insert(tag);
            return false;
          },
          &tags);
      for (unsigned tag : tags) {
        const int* object = static_cast<int*>(TAG_ask_pointer_of_tag(tag));
        line += " " + std::to_string(tag) + "=" +
                (object != nullptr ? std::to_string(object - file_objects) : std::string("-"));
      }
      files[name] = line;
    }
    // Only the array is freed here; the files it points to still belong to the tag manager.
    SM_free(list);
    for (const auto& [name, line] : files) out += line + "\n";
    // A validation error becomes part of the text, so a comparison with an earlier valid snapshot
    // fails and shows the message.
    const testkit::Raised v = caught([] { TAG_validate_world(false); });
    if (v.code != 0) out += "invalid: " + v.message + "\n";
    return out;
  }

  // Lists the tags in use from 1 to below - 1. It starts at 1 because 0 stands for no tag.
  std::set<unsigned> allocated(unsigned below) {
    std::set<unsigned> tags;
    for (unsigned tag = 1; tag < below; ++tag)
      if (TAG_allocated_tag(tag)) tags.insert(tag);
    return tags;
  }

  unsigned char dm_ = 0;
  unsigned char other_ = 0;
};

// Takes a snapshot, makes two files and three tags, sets the bare markpoint, runs the change and
// then ends that markpoint in the way the parameter says. Where there is an older mark, rolling
// back to it must return to the state before anything was made.
TEST_P(BareMarkpoint, RollingBackToItTakesBackWhatTheTagManagerChanged) {
  const BareMarkParam& p = GetParam();
  const std::string at_start = seen();
  // Without an older markpoint this is 0, which also lets the check below require that the bare
  // one is greater than zero.
  const int older = p.before == Before::tag_mark ? tagtest::place_mark() : 0;
  TAG_file_s* first = TAG_establish_file(dm_, "first");
  TAG_file_s* empty = TAG_establish_file(dm_, "empty");
  TAG_set_user_string_of_file_id(first, "kept");
  std::vector<unsigned> tags;
  for (unsigned i = 0; i < 3; ++i) tags.push_back(TAG_create_tag_for_pointer(first, i, 0, file_obj(int(i))));
  const std::string before = seen();
  const std::set<unsigned> tags_before = allocated(1024);

  tagtest::EventRecorder events;
  // Set directly and not through place_mark, so no tag mark for dm_ goes with it; that is the
  // condition this suite is about.
  const int bare = UNDO_set_markpoint();
  ASSERT_GT(bare, older);
  if (p.other_marked) TAG_undo_mark_set(other_);
  p.c.change(dm_, first, empty, tags);
  const std::set<unsigned> tags_changed = allocated(1024);
  // Drops the events of the change itself, so the later take returns only those sent during the
  // rollback.
  events.take();

  if (p.ending == Ending::roll_back) {
    ASSERT_EQ(0, UNDO_to_markpoint(bare, nullptr, nullptr));
    // The answers of the lookups come first: the fault showed as a file the table still held.
    EXPECT_EQ(nullptr, TAG_ask_file_id_of_filename_tol(dm_, "second"));
    EXPECT_EQ(before, seen());
    EXPECT_EQ(tags_before, allocated(1024));
    // Exactly the creations and deletions since the markpoint are reported as undone.
    std::vector<tagtest::Event> expected;
    // Compares the tags in use before and after the change. Forty tags added give forty undone
    // creations; deleting tags[0] gives one undone deletion, and repointing tags[1] gives no
    // event.
    for (unsigned tag : tags_changed)
      if (tags_before.count(tag) == 0) expected.emplace_back(TAG_EVENT_CREATE_UNDONE, tag);
    for (unsigned tag : tags_before)
      if (tags_changed.count(tag) == 0) expected.emplace_back(TAG_EVENT_DELETE_UNDONE, tag);
    std::vector<tagtest::Event> got = events.take();
    // Both lists are sorted because the order in which the events arrive is not being tested.
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, got);
    // The file table works on: the name rolled back is free again.
    TAG_file_s* again = TAG_establish_file(dm_, "second");
    EXPECT_EQ(again, TAG_ask_file_id_of_filename_tol(dm_, "second"));
    const testkit::Raised v = caught([] { TAG_validate_world(false); });
    EXPECT_EQ(0, v.code) << v.message;
  } else {
    // Forgetting leaves the change in place, so the rollback to the older markpoint below has to
    // take back the change and the set-up together.
    ASSERT_EQ(0, UNDO_forget_markpoint(bare));
  }
  // This also runs after a rollback to the bare markpoint, so it has to remove the file "second"
  // that was established again above.
  if (p.before == Before::tag_mark) {
    ASSERT_EQ(0, UNDO_to_markpoint(older, nullptr, nullptr));
    EXPECT_EQ(nullptr, TAG_ask_file_id_of_filename_tol(dm_, "first"));
    EXPECT_EQ(at_start, seen());
    EXPECT_EQ(std::set<unsigned>{}, allocated(1024));
  }
}

// Four combinations for each of the seven changes, 28 in all. Forgetting is paired only with an
// older tag mark, because without one there would be nothing left to roll back to.
std::vector<BareMarkParam> bare_mark_params() {
  std::vector<BareMarkParam> params;
  for (const BareMarkCase& c : bare_mark_cases) {
    params.push_back({c, Before::tag_mark, Ending::roll_back});
    params.push_back({c, Before::no_markpoint, Ending::roll_back});
    params.push_back({c, Before::tag_mark, Ending::forget_then_roll_back_older});
    params.push_back({c, Before::tag_mark, Ending::roll_back, true});
  }
  return params;
}

INSTANTIATE_TEST_SUITE_P(Changes, BareMarkpoint, ::testing::ValuesIn(bare_mark_params()),
                         [](const ::testing::TestParamInfo<BareMarkParam>& info) {
                           // gtest requires parameter names to be unique and made of letters,
                           // digits and underscores, so the parts are joined without spaces, as in
                           // "EstablishAFileAfterATagMarkForgottenIntoTheOlder".
                           const BareMarkParam& p = info.param;
                           return std::string(p.c.name) +
                                  (p.before == Before::tag_mark ? "AfterATagMark"
                                                                : "WithNoMarkpointBefore") +
                                  (p.ending == Ending::roll_back ? "" : "ForgottenIntoTheOlder") +
                                  (p.other_marked ? "AndAnotherDataManagerMarked" : "");
                         });

}  // namespace

