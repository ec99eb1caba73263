// Shared strings: their bytes, interning and release in the world's tables, and string sets.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kelp/mach/mach.h"
#include "kelp/om/sets/om_set_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/sets/om_set_testutil.h"
#include "kelp/str/str.h"
#include "testkit/om/fixture_world_test.h"

namespace {

using testkit::caught;
using namespace testkit::om;
using omtest::check_text;

using StringTest = FixtureWorldTest;

// Reads the live count from the world at each call, so tests compare it with a value taken
// earlier.
int string_counts_of(int class_id) { return OM_ask_world()->object_counts->values[class_id]; }
OM_set_s* string_table() { return (OM_set_s*)OM_ask_world()->string_table; }
OM_set_s* utf8_table() { return (OM_set_s*)OM_ask_world()->utf8_string_table; }

TEST_F(StringTest, TheObjectsBytesAreWrittenOutByHand) {
  OM_string_s* s = OM_create_string("abc");
  // In order: class id 13, four elements counting the NUL, the unshared count 0x7FFFFFFF, then the
  // text at byte 12. The integers are spelled low byte first.
  const unsigned char string_bytes[] = {13, 0, 0, 0, 4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F,
                                        'a', 'b', 'c', 0};
  EXPECT_EQ(0, std::memcmp(string_bytes, s, sizeof string_bytes));
  EXPECT_STREQ("abc", OM_ask_string_chars(s));

  OM_utf8_string_s* u = OM_create_utf8_string("h\xC3\xA9");
  // The text is three bytes long, so the count is again 4. Status and pad fill bytes 12 and 13,
  // the characters start at 14, and the closing marker follows the NUL as byte 18.
  const unsigned char utf8_bytes[] = {14, 0, 0, 0, 4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F,
                                      4, 0xFC, 'h', 0xC3, 0xA9, 0, 0xFC};
  EXPECT_EQ(0, std::memcmp(utf8_bytes, u, sizeof utf8_bytes));
  // The heap sizes both from their classes, so its walk agrees with what was allocated.
  EXPECT_EQ(0, OM_check_storage());
  // Both carry the unshared count, so one release frees each of them.
  OM__release_string(s);
  OM__release_utf8_string(u);
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(StringTest, NullGivesNull) {
  EXPECT_EQ(nullptr, OM_create_string(nullptr));
  EXPECT_EQ(nullptr, OM_create_utf8_string(nullptr));
  // Interning returns on null before it asks for a table.
  EXPECT_EQ(nullptr, OM__intern_string(nullptr));
  EXPECT_EQ(nullptr, OM__intern_utf8_string(nullptr));
  OM__release_string(nullptr);
  OM__release_utf8_string(nullptr);
}

TEST_F(StringTest, InterningTwiceGivesOneObjectAndCountsFollowTheReferences) {
  // The lambdas cast both kinds to OM_object_s*, so one loop can run the same steps on either
  // class and its table.
  const struct {
    const char* kind;
    int class_id;
    OM_object_s* (*intern)(const char*);
    void (*release)(OM_object_s*);
    OM_set_s* (*table)();
  } rows[] = {
      {"string", OM_string_c, [](const char* t) { return (OM_object_s*)OM__intern_string(t); },
       [](OM_object_s* s) { OM__release_string((OM_string_s*)s); }, string_table},
      {"utf8", OM_utf8_string_c,
       [](const char* t) { return (OM_object_s*)OM__intern_utf8_string(t); },
       [](OM_object_s* s) { OM__release_utf8_string((OM_utf8_string_s*)s); }, utf8_table},
  };
  for (const auto& r : rows) {
    const int before = string_counts_of(r.class_id);
    OM_object_s* a = r.intern("shared name");
    ASSERT_NE(nullptr, a) << r.kind;
    // The reference count is at byte 8 in both classes, after the four-byte header and the
    // four-byte element count.
    auto* count = (int32_t*)((char*)a + 8);
    EXPECT_EQ(0, *count) << r.kind;
    // A hit returns the same object and leaves its count alone. The three calls therefore make two
    // objects, which is what the instance count and table size below show.
    EXPECT_EQ(a, r.intern("shared name")) << r.kind;
    EXPECT_NE(a, r.intern("other name")) << r.kind;
    EXPECT_EQ(before + 2, string_counts_of(r.class_id)) << r.kind;
    EXPECT_EQ(2, OM_set_sizeof(r.table()));
    // Two callers add their references; the first release leaves the string in place.
    *count = 2;
    r.release(a);
    EXPECT_EQ(1, *count) << r.kind;
    EXPECT_EQ(a, r.intern("shared name")) << r.kind;
    EXPECT_EQ(before + 2, string_counts_of(r.class_id)) << r.kind;
    // This takes the count from 1 to 0, so the string leaves the table and is freed; a must not be
    // used after it.
    r.release(a);
    EXPECT_EQ(before + 1, string_counts_of(r.class_id)) << r.kind;
    EXPECT_EQ(nullptr, OM_2hash_set_lookup(r.table(), "shared name")) << r.kind;
    EXPECT_EQ(1, OM_set_sizeof(r.table()));
    EXPECT_EQ("", check_text(r.table())) << r.kind;
    // A new object is made for the text, and its count starts from 0 again whatever the old one
    // had reached.
    OM_object_s* again = r.intern("shared name");
    EXPECT_EQ(0, *(int32_t*)((char*)again + 8)) << r.kind;
    EXPECT_EQ(0, OM_check_storage());
  }
}

TEST_F(StringTest, AnUnsharedStringIsFreedWithoutLookingInATable) {
  OM_string_s* s = OM_create_string("alone");
  OM_utf8_string_s* u = OM_create_utf8_string("alone");
  // Taken after both strings exist, so each count should end one lower.
  const int strings = string_counts_of(OM_string_c), utf8 = string_counts_of(OM_utf8_string_c);
  // Without tables a lookup would be an internal error.
  OM_2hash_set_s* saved_strings = fx_.world->string_table;
  OM_2hash_set_s* saved_utf8 = fx_.world->utf8_string_table;
  fx_.world->string_table = nullptr;
  fx_.world->utf8_string_table = nullptr;
  EXPECT_EQ(0, caught([&] { OM__release_string(s); }).code);
  EXPECT_EQ(0, caught([&] { OM__release_utf8_string(u); }).code);
  // Interning does need its table, so with the field null it raises the internal error, code 65.
  // That shows the two releases above never asked for one.
  EXPECT_EQ(65, caught([&] { OM__intern_string("x"); }).code);
  fx_.world->string_table = saved_strings;
  fx_.world->utf8_string_table = saved_utf8;
  EXPECT_EQ(strings - 1, string_counts_of(OM_string_c));
  EXPECT_EQ(utf8 - 1, string_counts_of(OM_utf8_string_c));
}

TEST_F(StringTest, ACorruptCountOrAMissingEntryIsAnInternalError) {
  // Rows with a count below 1 fail the range check. Rows with count 1 pass it, drop to 0 and then
  // fail because the string was taken out of its table beforehand.
  const struct {
    bool utf8;
    int count;
    bool remove_from_table;
    const char* message;
  } rows[] = {
      {false, 0, false, "string &%p has invalid reference count 0"},
      {false, -3, false, "string &%p has invalid reference count -3"},
      {true, 0, false, "UTF8 string &%p has invalid reference count 0"},
      {false, 1, true, "failed to find reference counted string &%p in table"},
      {true, 1, true, "failed to find reference counted UTF8 string &%p in table"},
  };
  for (const auto& r : rows) {
    OM_object_s* s = r.utf8 ? (OM_object_s*)OM__intern_utf8_string("damaged")
                            : (OM_object_s*)OM__intern_string("damaged");
    *(int32_t*)((char*)s + 8) = r.count;
    if (r.remove_from_table) OM_2hash_set_remove(r.utf8 ? utf8_table() : string_table(), s);
    auto got = caught([&] {
      if (r.utf8) OM__release_utf8_string((OM_utf8_string_s*)s);
      else OM__release_string((OM_string_s*)s);
    });
    EXPECT_EQ(65, got.code) << r.message;
    char expected[128];
    // The message names the string by address, so the expected text is formatted with the same
    // pointer. The search then allows for other text around it.
    std::snprintf(expected, sizeof expected, r.message, (void*)s);
    EXPECT_NE(std::string::npos, got.message.find(expected)) << got.message;
    // Leave the tables without the damaged string.
    OM_2hash_set_remove(r.utf8 ? utf8_table() : string_table(), s);
  }
}

TEST_F(StringTest, StringSetsGoByCharacters) {
  const int sets = string_counts_of(OM_2hash_set_c);
  OM_set_s* set = OM_create_string_set(nullptr);
  EXPECT_EQ(sets + 1, string_counts_of(OM_2hash_set_c));
  // 9000 lies between 8192 and 16384, and the set takes the larger power of two.
  EXPECT_EQ(16384, ((OM_2hash_set_s*)set)->space);
  EXPECT_STREQ("string_object_hash", ((OM_2hash_set_s*)set)->object_hash.name);
  OM_string_s* a = OM_create_string("alpha");
  OM_string_s* a2 = OM_create_string("alpha");
  OM_string_s* b = OM_create_string("beta");
  EXPECT_TRUE(OM_insert_into_string_set(set, a));
  // a2 is a separate object with the same characters as a, so it is refused and a stays the
  // member.
  EXPECT_FALSE(OM_insert_into_string_set(set, a2));
  EXPECT_TRUE(OM_is_member_of_string_set(set, a2));
  EXPECT_FALSE(OM_is_member_of_string_set(set, b));
  EXPECT_TRUE(OM_insert_into_string_set(set, b));
  // Deleting by a2 removes a, as the next check shows; a second delete then finds nothing.
  EXPECT_TRUE(OM_delete_from_string_set(set, a2));
  EXPECT_FALSE(OM_is_member_of_string_set(set, a));
  EXPECT_FALSE(OM_delete_from_string_set(set, a));
  EXPECT_EQ("", check_text(set));

  OM_set_s* utf8 = OM_create_utf8_string_set(nullptr);
  // 1024 is a power of two already and is kept.
  EXPECT_EQ(1024, ((OM_2hash_set_s*)utf8)->space);
  OM_utf8_string_s* u = OM_create_utf8_string("\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(nullptr, OM_2hash_set_insert(utf8, (OM_object_s*)u));
  EXPECT_EQ((OM_object_s*)u, OM_2hash_set_lookup(utf8, "\xC3\xA9t\xC3\xA9"));
  // A refused insert returns the member that was there first, u, and not the new object.
  EXPECT_EQ((OM_object_s*)u,
            OM_2hash_set_insert(utf8, (OM_object_s*)OM_create_utf8_string("\xC3\xA9t\xC3\xA9")));
  // The comparison is of bytes, with no folding of accents, so the unaccented spelling is a
  // different string.
  EXPECT_EQ(nullptr, OM_2hash_set_lookup(utf8, "ete"));
}

TEST_F(StringTest, TheCompareFunctionsAnswerLikeStrcmpOnUnsignedBytes) {
  // The functions are local to their own source file, so the test reaches them through the names
  // they are registered under. The cast must match their real signature.
  auto compare = [](const char* name) {
    return (int (*)(const void*, const void*))(void (*)(void))OM_lookup_function(name);
  };
  // 0xC3 is 195 as an unsigned byte and sorts after 'a', which is 97. As a signed byte it would be
  // -61 and the order would turn round.
  OM_string_s* high = OM_create_string("\xC3");
  OM_string_s* low = OM_create_string("a");
  OM_utf8_string_s* u_high = OM_create_utf8_string("\xC3");
  OM_utf8_string_s* u_low = OM_create_utf8_string("a");
  EXPECT_EQ(1, compare("string_object_compare")(high, low));
  EXPECT_EQ(-1, compare("string_object_compare")(low, high));
  EXPECT_EQ(0, compare("string_object_compare")(low, low));
  // The key is the first operand, so 1 means that the key sorts after the member.
  EXPECT_EQ(1, compare("string_lookup_compare")("\xC3", low));
  EXPECT_EQ(-1, compare("string_lookup_compare")("a", high));
  EXPECT_EQ(1, compare("utf8_string_object_compare")(u_high, u_low));
  EXPECT_EQ(-1, compare("utf8_string_lookup_compare")("", u_low));
  EXPECT_EQ(0, compare("utf8_string_lookup_compare")("a", u_low));
  auto hash = [](const char* name) {
    return (uint32_t (*)(const void*))(void (*)(void))OM_lookup_function(name);
  };
  // Object and key hashes must both equal the plain hash of the characters, or members could not
  // be found by text.
  EXPECT_EQ(OM_hash_string("a"), hash("string_object_hash")(low));
  EXPECT_EQ(OM_hash_string("a"), hash("string_key_hash")("a"));
  EXPECT_EQ(OM_hash_string("a"), hash("utf8_string_object_hash")(u_low));
  EXPECT_EQ(OM_hash_string("a"), hash("utf8_string_key_hash")("a"));
}

TEST_F(StringTest, UnderCheckingAStringOfAnUnknownClassIsRefused) {
  MACH__checking_level = 1;
  const int saved = OM_utf8_string_c;
  // The class id is read from this variable at each creation, so changing it is enough to ask for
  // a class that does not exist. It is put back before the last check, which needs a working
  // class.
  OM_utf8_string_c = 120;  // no class record there
  EXPECT_EQ(580039, caught([] { OM_create_utf8_string("x"); }).code);
  OM_utf8_string_c = saved;
  EXPECT_NE(nullptr, OM_create_utf8_string("x"));
}

TEST_F(StringTest, InterningAndReleaseUnderAMarkAreUndone) {
  OM_string_s* kept = OM__intern_string("kept");
  // Set by hand before the mark, so that the release inside the mark takes the count from 1 to 0
  // and really removes and frees the string.
  kept->reference_count = 1;
  const int strings = string_counts_of(OM_string_c);
  const int mark = OM_place_undo_mark();
  OM_string_s* made = OM__intern_string("made in the mark");
  // Adds the reference that interning leaves to its caller.
  ++made->reference_count;
  OM__release_string(kept);
  EXPECT_EQ(nullptr, OM_2hash_set_lookup(string_table(), "kept"));
  // The undo must restore the instance counts, the table's entries and the reference count
  // together. After it, kept is valid again at its old address, while made no longer refers to a
  // live string.
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ(strings, string_counts_of(OM_string_c));
  EXPECT_EQ((OM_object_s*)kept, OM_2hash_set_lookup(string_table(), "kept"));
  EXPECT_EQ(1, kept->reference_count);
  EXPECT_EQ(nullptr, OM_2hash_set_lookup(string_table(), "made in the mark"));
  EXPECT_EQ("", check_text(string_table()));
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(StringTest, StringElementsReleaseTheirSharedStrings) {
  const struct {
    const char* kind;
    int vla_class;
    int string_class;
    OM_object_s* (*intern)(const char*);
    OM_set_s* (*table)();
  } rows[] = {
      {"string", OM_string_vla_c, OM_string_c,
       [](const char* t) { return (OM_object_s*)OM__intern_string(t); }, string_table},
      {"utf8", OM_utf8_string_vla_c, OM_utf8_string_c,
       [](const char* t) { return (OM_object_s*)OM__intern_utf8_string(t); }, utf8_table},
  };
  for (const auto& r : rows) {
    const int before = string_counts_of(r.string_class);
    OM_object_s* shared = r.intern("element");
    OM_object_s* other = r.intern("other element");
    // The first letter of kind tells the rows apart: "string" makes a plain string, "utf8" a UTF-8
    // one.
    OM_object_s* unshared = r.kind[0] == 's' ? (OM_object_s*)OM_create_string("own")
                                             : (OM_object_s*)OM_create_utf8_string("own");
    // Elements: shared, shared, other, unshared, null; each holds one reference.
    OM_variable_object_s* v = OM__adjust_vla(nullptr, r.vla_class, nullptr, 0, 0, 5);
    ASSERT_NE(nullptr, v) << r.kind;
    // The element pointers start right after the array's fixed part.
    auto** elements = (OM_object_s**)((char*)v + sizeof(OM_variable_object_s));
    elements[0] = shared;
    elements[1] = shared;
    elements[2] = other;
    elements[3] = unshared;
    elements[4] = nullptr;
    *(int32_t*)((char*)shared + 8) = 2;
    *(int32_t*)((char*)other + 8) = 1;
    // Five elements, but three string objects: shared fills two places and the last is null.
    EXPECT_EQ(before + 3, string_counts_of(r.string_class)) << r.kind;
    // Deleting one of the two references to shared leaves it interned.
    v = OM__adjust_vla(nullptr, r.vla_class, v, 0, 1, 0);
    // Removing element 0 releases shared once, from 2 to 1.
    EXPECT_EQ(1, *(int32_t*)((char*)shared + 8)) << r.kind;
    EXPECT_EQ(shared, r.intern("element")) << r.kind;
    // Deleting the rest frees the unshared string and both shared ones, which leave the table.
    v = OM__adjust_vla(nullptr, r.vla_class, v, 0, 4, 0);
    // Taking out the last four elements leaves the array empty, and an empty array comes back as
    // null.
    EXPECT_EQ(nullptr, v) << r.kind;
    // The remaining references to shared and other each drop from 1 to 0, and the unshared string
    // is freed directly, so all three objects are gone.
    EXPECT_EQ(before, string_counts_of(r.string_class)) << r.kind;
    EXPECT_EQ(nullptr, OM_2hash_set_lookup(r.table(), "element")) << r.kind;
    EXPECT_EQ(nullptr, OM_2hash_set_lookup(r.table(), "other element")) << r.kind;
    EXPECT_EQ("", check_text(r.table())) << r.kind;
    EXPECT_EQ(0, OM_check_storage()) << r.kind;
  }
}

}  // namespace
