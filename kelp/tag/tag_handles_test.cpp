/*
 * Checks the text form of tags, the handle, in both directions: made from a tag or from its parts,
 * and parsed, tested, looked up or used to create a tag. A handle is the two-character data
 * manager name, the file name, then the sub-file id and the version as eight hex digits each. The
 * fixture sets up a file-type data manager OM, a database-type one DB and a file named part. Its
 * version callback returns 3, which is why handles made from tags here end in 00000003. Strings
 * and lists that come back from the tag manager belong to the caller and go to SM_free.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kelp/tag/tag_test_support.h"

namespace {

using tagtest::TagTest;
using testkit::caught;

// Only the addresses matter: they stand for the objects behind tags, and the tests never read the
// ints.
int handle_objects[8];

unsigned version_three(void*) { return 3; }

class Handles : public TagTest {
 protected:
  void SetUp() override {
    TagTest::SetUp();
    om_ = TAG_register_data_manager("OM", TAG_file, TAG_id_type_b);
    db_ = TAG_register_data_manager("DB", TAG_database, TAG_id_type_b);
    part_ = TAG_create_file(om_, "part");
    TAG_callbacks_s callbacks{};
    callbacks.version = version_three;
    TAG_register_callbacks(&callbacks);
  }
  // Copies the text before giving the block back, so a test can compare handles without freeing
  // each one.
  std::string handle_of(unsigned tag) {
    char* h = TAG_ask_handle_of_tag(tag);
    std::string s = h;
    SM_free(h);
    return s;
  }
  unsigned char om_ = 0, db_ = 0;
  TAG_file_s* part_ = nullptr;
};

TEST_F(Handles, AHandleRunsTheDataManagerTheFileAndTheTwoNumbersTogether) {
  const unsigned tag = TAG_create_tag_for_pointer(part_, 0x1A, 0, &handle_objects[0]);
  EXPECT_EQ("OMpart0000001a00000003", handle_of(tag));
  char* stripped = TAG_ask_stripped_handle_of_tag(tag);
  EXPECT_STREQ("OMpart0000001a00000003", stripped);
  SM_free(stripped);
  // Here the version comes from the caller, not from the callback, so 0x10 appears as 00000010.
  char* composed = TAG_compose_handle(om_, "part", 0xDEADBEEF, 0x10);
  EXPECT_STREQ("OMpartdeadbeef00000010", composed);
  SM_free(composed);
  unsigned char dm = 9;
  char* name = nullptr;
  unsigned id = 0, version = 0;
  TAG_decompose_handle("OMpart0000001a00000003", &dm, &name, &id, &version);
  EXPECT_EQ(om_, dm);
  EXPECT_STREQ("part", name);
  EXPECT_EQ(0x1Au, id);
  EXPECT_EQ(3u, version);
  SM_free(name);
  // The file name may end in digits itself: the numbers are always the last sixteen.
  TAG_file_s* digits = TAG_create_file(om_, "a12345678");
  const unsigned other = TAG_create_tag_for_pointer(digits, 7, 0, &handle_objects[1]);
  // Split from the ends: of these 27 characters the first 2 are OM, the last 16 are 00000007 and
  // 00000003, and the 9 between them are the name a12345678.
  EXPECT_EQ("OMa123456780000000700000003", handle_of(other));
  EXPECT_EQ(other, TAG_ask_tag_of_handle_tol("OMa123456780000000700000003"));
}

TEST_F(Handles, UpperCaseDigitsPassTheTestAndDecodeToTheSameNumbers) {
  const unsigned tag = TAG_create_tag_for_pointer(part_, 0x1A, 0, &handle_objects[0]);
  unsigned char dm = 9;
  char* name = nullptr;
  EXPECT_TRUE(TAG_string_is_handle_tol("OMpart0000001A00000003", &dm, &name));
  EXPECT_STREQ("part", name);
  SM_free(name);
  unsigned id = 0, version = 0;
  // Null may be passed for parts that are not wanted; here only the two numbers are asked for.
  TAG_decompose_handle("OMpart0000001A0000000F", nullptr, nullptr, &id, &version);
  EXPECT_EQ(0x1Au, id);
  EXPECT_EQ(0xFu, version);
  EXPECT_EQ(tag, TAG_ask_tag_of_handle_tol("OMpart0000001A00000003"));
  EXPECT_EQ(tag, TAG_establish_tag_of_handle("OMpart0000001A00000003"));
}

// Two characters of data manager name and sixteen digits make 18, so the shortest handle with a
// file name has 19. The data manager name is matched by case, the hex digits are not.
TEST_F(Handles, EighteenCharactersAreNotAHandleNineteenAreWithAOneCharacterName) {
  struct Row {
    const char* text;
    bool handle;
  };
  const Row rows[] = {
      {"", false},
      {"OM", false},
      {"OM0000000100000002", false},    // 18: no name
      {"OMx0000000100000002", true},    // 19
      {"RMx0000000100000002", true},
      {"ZZx0000000100000002", false},   // no such data manager
      {"OMx000000010000000g", false},   // not a digit
      {"OMx 000000100000002", false},
      {"OMxABCDEF0100000002", true},
      {"Omx0000000100000002", false},
  };
  for (const Row& row : rows) {
    // Starts as a non-null value so that a rejected text passes only if the call itself writes
    // null.
    char* name = reinterpret_cast<char*>(1);
    EXPECT_EQ(row.handle, TAG_string_is_handle_tol(row.text, nullptr, &name)) << row.text;
    if (row.handle) {
      // Dropping the 18 fixed characters leaves the name: 19 - 18 = 1 character, the x.
      EXPECT_EQ(std::string(row.text).substr(2, std::string(row.text).size() - 18), name);
    } else {
      EXPECT_EQ(nullptr, name) << row.text;
    }
    SM_free(name);
  }
  // The tolerant test asks for the right form and a registered data manager; this one also needs
  // the file to exist, so its answer changes once x is created.
  EXPECT_FALSE(TAG_string_is_handle("OMx0000000100000002"));  // no file x
  TAG_create_file(om_, "x");
  EXPECT_TRUE(TAG_string_is_handle("OMx0000000100000002"));
  EXPECT_FALSE(TAG_string_is_handle_tol(nullptr, nullptr, nullptr));
  EXPECT_EQ(0u, TAG_ask_tag_of_handle_tol(nullptr));
}

TEST_F(Handles, LookupIgnoresTheVersionAndEstablishOnceCreateTwice) {
  const unsigned tag = TAG_create_tag_for_pointer(part_, 5, 0, nullptr);
  EXPECT_EQ(tag, TAG_ask_tag_of_handle_tol("OMpart00000005ffffffff"));
  EXPECT_EQ(tag, TAG_ask_tag_of_handle("OMpart0000000500000000"));
  // An unknown sub-file id and an unknown file both give 0 in the tolerant lookup, without an
  // error.
  EXPECT_EQ(0u, TAG_ask_tag_of_handle_tol("OMpart0000000600000000"));
  EXPECT_EQ(0u, TAG_ask_tag_of_handle_tol("OMnone0000000500000000"));
  // The first call makes the tag and the second finds it. A tag made from a handle has no object
  // yet, so its pointer is null.
  const unsigned a = TAG_establish_tag_of_handle("OMpart0000000900000001");
  EXPECT_EQ(a, TAG_establish_tag_of_handle("OMpart0000000900000001"));
  EXPECT_EQ(9u, TAG_ask_sub_file_id_of_tag(a));
  EXPECT_EQ(nullptr, TAG_ask_pointer_of_tag(a));
  // Needed before the two creations below, which give part two tags with the same sub-file id 0xa.
  TAG_allow_duplicate_sub_file_ids(part_);
  const unsigned b = TAG_create_tag_for_handle("OMpart0000000a00000001");
  const unsigned c = TAG_create_tag_for_handle("OMpart0000000a00000001");
  EXPECT_NE(b, c);
  unsigned* tags = nullptr;
  int count = 0;
  TAG_ask_all_tags_of_handle("OMpart0000000a00000002", &tags, &count);
  ASSERT_EQ(2, count);
  // Either order is accepted, so the order of the list is no part of the contract.
  EXPECT_TRUE((tags[0] == b && tags[1] == c) || (tags[0] == c && tags[1] == b));
  SM_free(tags);
  // With no match the tolerant form sets the count to 0 and the list to null, overwriting the
  // pointer just freed; the strict form raises 590014 instead.
  TAG_ask_all_tags_of_handle_tol("OMpart0000000b00000002", &tags, &count);
  EXPECT_EQ(0, count);
  EXPECT_EQ(nullptr, tags);
  TAG_validate_world(false);
}

// A database file holds a single tag, so the two numbers in the handle play no part in the lookup:
// ids 0, 7 and 99 all reach the same tag until it is deleted.
TEST_F(Handles, ADatabaseFileAnswersItsOneTag) {
  TAG_file_s* rec = TAG_create_file(db_, "rec");
  EXPECT_EQ(0u, TAG_ask_tag_of_handle_tol("DBrec0000000000000000"));
  const unsigned tag = TAG_establish_tag_of_handle("DBrec0000000000000000");
  EXPECT_EQ(tag, TAG_establish_tag_of_handle("DBrec0000000700000000"));
  EXPECT_EQ(tag, TAG_ask_tag_of_handle_info_tol(rec, 99, 0));
  unsigned* tags = nullptr;
  int count = 0;
  TAG_ask_all_tags_of_handle("DBrec0000000000000000", &tags, &count);
  ASSERT_EQ(1, count);
  EXPECT_EQ(tag, tags[0]);
  SM_free(tags);
  TAG_delete_tag(tag);
  EXPECT_EQ(0u, TAG_ask_tag_of_handle_tol("DBrec0000000000000000"));
}

TEST_F(Handles, NamesOfAnyLengthGoThrough) {
  // 1023, 1024 and 1025 lie on both sides of a likely buffer size, and 2000 goes well past it.
  for (size_t length : {size_t(1), size_t(1023), size_t(1024), size_t(1025), size_t(2000)}) {
    const std::string name(length, 'n');
    TAG_file_s* f = TAG_create_file(om_, name.c_str());
    const unsigned tag = TAG_create_tag_for_pointer(f, 0x77, 0, &handle_objects[2]);
    const std::string handle = "OM" + name + "0000007700000003";
    // Compared inside EXPECT_TRUE so that a failure prints the length and not two very long
    // strings.
    EXPECT_TRUE(handle == handle_of(tag)) << length;
    EXPECT_EQ(tag, TAG_ask_tag_of_handle_tol(handle.c_str())) << length;
    char* back = nullptr;
    TAG_decompose_handle(handle.c_str(), nullptr, &back, nullptr, nullptr);
    EXPECT_TRUE(name == back) << length;
    SM_free(back);
    EXPECT_TRUE(TAG_string_is_handle(handle.c_str()));
  }
}

TEST_F(Handles, RaisesTheDocumentedCodes) {
  // This must be the first tag made, as the "no file name" row expects 00000001 in its message.
  // Once deleted, the tag has no file to take a name from.
  const unsigned freed = TAG_create_tag_for_pointer(part_, 1, 0, nullptr);
  TAG_create_tag_for_pointer(part_, 2, 0, nullptr);
  TAG_delete_tag(freed);
  struct Row {
    const char* what;
    std::function<void()> call;
    int code;
    std::string message;
  };
  const std::string long_name(1500, 'q');
  const Row rows[] = {
      {"beyond the pages", [] { TAG_ask_handle_of_tag(64 * 500); }, 590010,
       "Invalid tag 32000 passed to TAG_ask_version_of_tag"},
      {"compose", [] { TAG_compose_handle(7, "x", 0, 0); }, 590012,
       "Data manager #7 is not registered"},
      {"decompose dm", [] { TAG_decompose_handle("ZZx0000000100000002", nullptr, nullptr, nullptr, nullptr); },
       590012, "Data manager ZZ is not registered"},
      {"create dm", [] { TAG_create_tag_for_handle("ZZx0000000100000002"); }, 590012,
       "Data manager ZZ is not registered"},
      {"no file name", [&] { TAG_ask_handle_of_tag(freed); }, 590013,
       "Can't hash a tag (00000001, DM:OM) until the file it is in has a name"},
      {"short", [] { TAG_decompose_handle("OM0000000100000002", nullptr, nullptr, nullptr, nullptr); },
       590014, "OM0000000100000002 is not a valid handle"},
      {"establish short", [] { TAG_establish_tag_of_handle("OMx"); }, 590014,
       "OMx is not a valid handle"},
      {"not found", [] { TAG_ask_tag_of_handle("OMpart0000006300000000"); }, 590014,
       "Failed to find tag for handle OMpart0000006300000000"},
      {"none found", [] { TAG_ask_all_tags_of_handle("OMpart0000006300000000", nullptr, nullptr); },
       590014, "Failed to find any tags for handle OMpart0000006300000000"},
      {"unknown file", [] { TAG_create_tag_for_handle("OMnope0000000100000002"); }, 590017,
       "Haven't heard of file nope before"},
      {"unknown long file",
       [&] { TAG_establish_tag_of_handle(("OM" + long_name + "0000000100000002").c_str()); },
       590017, "Haven't heard of file " + long_name + " before"},
  };
  for (const Row& row : rows) {
    const testkit::Raised r = caught(row.call);
    EXPECT_EQ(row.code, r.code) << row.what;
    // The expected text is cut to the same limit, so a message built from the 1500-character name
    // is compared up to ERROR_MESSAGE_MAX.
    EXPECT_EQ(row.message.substr(0, ERROR_MESSAGE_MAX), r.message) << row.what;
  }
}

}  // namespace
