// The function registry: names, declaration by name only, and its life.

#include <gtest/gtest.h>

#include <string>

#include "kelp/om/heap/om_private.h"
#include "kelp/om/om.h"
#include "testkit/kelp_test.h"

using testkit::raised_quietly;

namespace {

// The tests use these two as distinct addresses. Their bodies differ because a linker that folds
// identical functions could give both one address, and a conflicting declaration would then look
// like a repeat.
void* one(void) { return nullptr; }
void* two(void) { return (void*)&two; }

// Gives each test a freshly started registry and checks for leaks afterwards. A test may stop and
// restart the registry itself, as long as the blocks in area 0 are back at the starting count
// after the final exit.
class Registry : public testkit::LoggedStorageTest {
 protected:
  void SetUp() override {
    LoggedStorageTest::SetUp();
    // Counted after the base set-up and before the registry starts, so the difference at the end
    // is the registry's own memory and whatever the test left behind.
    area_blocks_ = testkit::live_blocks(0);
    OM__init_function_registry();
  }
  void TearDown() override {
    // Must run before the count is compared, since a live table would show up as a leak. Name
    // pointers obtained from the registry are dead from here on.
    OM__exit_function_registry();
    // Shutdown frees every entry, every name and the table.
    EXPECT_EQ(area_blocks_, testkit::live_blocks(0));
    // Last, mirroring SetUp: the baseline was taken with the base fixture in place, so the
    // comparison has to be made while it still is.
    LoggedStorageTest::TearDown();
  }
  uint64_t area_blocks_ = 0;
};

TEST_F(Registry, NamesUpTo31CharactersAreAccepted) {
  const struct {
    std::string name;
    int code;
  } cases[] = {
      {std::string(31, 'a'), 0},
      {std::string(32, 'b'), OM__code_function_name_too_long},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    std::string message;
    // An expected code of 0 means that nothing was raised. The limit excludes the terminator: 31
    // characters pass and 32 raise.
    EXPECT_EQ(c.code, raised_quietly([&] { OM_declare_function(c.name.c_str(), one); }, &message));
    EXPECT_EQ(c.code, raised_quietly([&] { OM_lookup_unique_function_name(c.name.c_str()); }));
    if (c.code != 0) {
      EXPECT_NE(std::string::npos,
                message.find("The name \"" + c.name + "\" is too long for a OM registered function"));
    }
    // A refused name leaves no entry, and looking up an overlong name yields null instead of
    // raising.
    EXPECT_EQ(c.code == 0 ? one : nullptr, OM_lookup_function(c.name.c_str()));
  }
}

TEST_F(Registry, ADeclarationKeepsItsFunction) {
  const char* name = OM_declare_function("compare", one);
  EXPECT_STREQ("compare", name);
  // Compares pointers, not text: repeating a declaration with the same function hands back the
  // same stored name, so callers can compare names by address.
  EXPECT_EQ(name, OM_declare_function("compare", one));
  std::string message;
  EXPECT_EQ(OM__code_inconsistent_function,
            raised_quietly([] { OM_declare_function("compare", two); }, &message));
  EXPECT_NE(std::string::npos, message.find("Inconsistent declaration of function compare"));
  // The refused declaration of two must not have replaced the first function.
  EXPECT_EQ(one, OM_lookup_function("compare"));
  const OM_function_s f = OM_lookup_function_t("compare");
  EXPECT_EQ(name, f.name);
  EXPECT_EQ(one, f.function);
  EXPECT_EQ(name, OM_lookup_unique_function_name("compare"));
  // Names differ by case.
  EXPECT_EQ(nullptr, OM_lookup_function("Compare"));
  EXPECT_NE(name, OM_declare_function("Compare", two));
  EXPECT_EQ(two, OM_lookup_function("Compare"));
  EXPECT_EQ(one, OM_lookup_function("compare"));
}

TEST_F(Registry, ANameDeclaredByNameOnlyIsNotAFunctionYet) {
  // Creates an entry that has a name but no function; the lookups below must tell this state from
  // a completed declaration.
  const char* name = OM_lookup_unique_function_name("hash");
  EXPECT_STREQ("hash", name);
  EXPECT_EQ(name, OM_lookup_unique_function_name("hash"));
  EXPECT_EQ(nullptr, OM_lookup_function("hash"));
  std::string message;
  // Where OM_lookup_function answers null, the _t variant raises, both for an entry without a
  // function and for a name not seen before.
  EXPECT_EQ(OM__code_function_not_declared,
            raised_quietly([] { OM_lookup_function_t("hash"); }, &message));
  EXPECT_NE(std::string::npos,
            message.find("Function hash not properly declared by OM_declare_function"));
  EXPECT_EQ(OM__code_function_not_declared, raised_quietly([] { OM_lookup_function_t("unknown"); }));
  EXPECT_EQ(nullptr, OM_lookup_function("unknown"));
  // Declaring later fills in the existing entry instead of adding another, so name pointers handed
  // out earlier stay good.
  EXPECT_EQ(name, OM_declare_function("hash", two));
  EXPECT_EQ(two, OM_lookup_function_t("hash").function);
}

TEST_F(Registry, NamesThatShareABucketStayApart) {
  // h = h * 2 ^ c: "b" (98) and "\x01\x60" (2 ^ 96 = 98) hash alike.
  OM_declare_function("b", one);
  // If the search compared hashes alone, this would find the entry of "b" with a different
  // function and raise an inconsistent declaration.
  OM_declare_function("\x01\x60", two);
  EXPECT_EQ(one, OM_lookup_function("b"));
  EXPECT_EQ(two, OM_lookup_function("\x01\x60"));
}

TEST_F(Registry, ThePlaceholderRefusesToBeCalled) {
  std::string message;
  // The first call returns the placeholder function; the second pair of parentheses calls it, and
  // that call raises.
  EXPECT_EQ(ERROR_code_internal, raised_quietly([] { OM__function_placeholder()(); }, &message));
  EXPECT_NE(std::string::npos, message.find("This function should never be called"));
}

TEST_F(Registry, ASecondBootKeepsTheTable) {
  const char* name = OM_declare_function("convert", one);
  // Starting a running registry changes nothing: the entry and its name pointer both survive.
  OM__init_function_registry();
  EXPECT_EQ(one, OM_lookup_function("convert"));
  EXPECT_EQ(name, OM_lookup_function_t("convert").name);
  // Starts are not counted, so one exit ends the registry despite two starts. The pointer in name
  // must not be used after this.
  OM__exit_function_registry();
  EXPECT_EQ(nullptr, OM_lookup_function("convert"));
  // With the registry stopped, lookup still answers null quietly but declaring raises.
  EXPECT_EQ(OM__code_not_initialised, raised_quietly([] { OM_declare_function("convert", one); }));
  OM__init_function_registry();
  EXPECT_EQ(nullptr, OM_lookup_function("convert"));
}

TEST_F(Registry, ANullNameIsNoFunction) {
  EXPECT_EQ(nullptr, OM_lookup_function(nullptr));
  EXPECT_EQ(nullptr, OM_lookup_unique_function_name(nullptr));
  EXPECT_EQ(OM__code_function_not_declared, raised_quietly([] { OM_lookup_function_t(nullptr); }));
  // Lookups treat a null name as unknown, while declaring one is an internal error.
  EXPECT_EQ(ERROR_code_internal, raised_quietly([] { OM_declare_function(nullptr, one); }));
}

TEST_F(Registry, FourNamesServeTheFamiliesTheyShareInTheirOwnPlaces) {
  void* (*three)(void) = [](void) -> void* { return nullptr; };
  // A strings family whose key hash also serves the UTF-8 strings, and an object compare that
  // serves two roles of one family.
  OM__declare_family_function("s_lc", one, OM__family_strings, OM__role_lookup_compare);
  OM__declare_family_function("s_oc", one, OM__family_strings, OM__role_object_compare);
  OM__declare_family_function("s_kh", two, OM__family_strings, OM__role_key_hash);
  // A second declaration with the same function adds a place to the entry, so s_kh now serves as
  // key hash in two families.
  OM__declare_family_function("s_kh", two, OM__family_utf8_strings, OM__role_key_hash);
  OM__declare_family_function("s_oh", two, OM__family_strings, OM__role_object_hash);
  OM__declare_family_function("id_cmp", three, OM__family_identity_sets, OM__role_lookup_compare);
  OM__declare_family_function("id_cmp", three, OM__family_identity_sets, OM__role_object_compare);
  OM__declare_family_function("id_hash", two, OM__family_identity_sets, OM__role_key_hash);
  OM__declare_family_function("id_hash", two, OM__family_identity_sets, OM__role_object_hash);
  OM_declare_function("h_lc", one);
  OM_declare_function("h_x", two);
  OM_lookup_unique_function_name("by_name_only");
  // Results are bit sets with one bit per family.
  constexpr uint32_t kStrings = 1u << OM__family_strings;
  constexpr uint32_t kIdentity = 1u << OM__family_identity_sets;
  constexpr uint32_t kHost = 1u << OM__family_host;
  // The four names stand in the order lookup compare, object compare, key hash, object hash. The
  // result holds the families that all four share, each in its own place. In the first case s_kh
  // also serves the UTF-8 strings, but the other three serve strings alone, so only kStrings
  // remains.
  const struct {
    const char* names[4];
    uint32_t families;
  } cases[] = {
      {{"s_lc", "s_oc", "s_kh", "s_oh"}, kStrings},
      {{"s_oc", "s_lc", "s_kh", "s_oh"}, 0},  // two compares swapped
      {{"s_lc", "s_oc", "s_oh", "s_kh"}, 0},  // two hashes swapped
      {{"s_lc", "s_oc", "id_hash", "s_oh"}, 0},
      {{"id_cmp", "id_cmp", "id_hash", "id_hash"}, kIdentity},
      {{"id_cmp", "id_cmp", "id_cmp", "id_hash"}, 0},
      // A host's functions serve its own sets in any place, but never with the system's.
      {{"h_lc", "h_x", "h_x", "h_x"}, kHost},
      {{"h_x", "h_lc", "h_lc", "h_x"}, kHost},
      {{"h_lc", "h_x", "s_kh", "h_x"}, 0},
      {{"h_lc", "h_x", "h_x", nullptr}, 0},
      {{"h_lc", "h_x", "h_x", "by_name_only"}, 0},
      {{"h_lc", "h_x", "h_x", "never_seen"}, 0},
  };
  for (const auto& c : cases) {
    // Only the first three names are traced, because the fourth is null in one case and cannot be
    // appended to a std::string.
    SCOPED_TRACE(std::string(c.names[0]) + " " + c.names[1] + " " + c.names[2]);
    EXPECT_EQ(c.families, OM__function_families_of(c.names));
  }
  EXPECT_EQ(two, OM__lookup_family_function("s_kh", OM__family_utf8_strings, OM__role_key_hash));
  // The place is family and role together: the right family with the wrong role finds nothing.
  EXPECT_EQ(nullptr, OM__lookup_family_function("s_kh", OM__family_utf8_strings,
                                                OM__role_object_hash));
  // A plain OM_declare_function gives a host function every role, so a compare is found even as an
  // object hash.
  EXPECT_EQ(one, OM__lookup_family_function("h_lc", OM__family_host, OM__role_object_hash));
  // A host declaring one of the system's names again gives it no host place.
  OM_declare_function("s_lc", one);
  EXPECT_EQ(nullptr, OM__lookup_family_function("s_lc", OM__family_host, OM__role_lookup_compare));
  const char* mixed[4] = {"s_lc", "h_x", "h_x", "h_x"};
  EXPECT_EQ(0u, OM__function_families_of(mixed));
  // The family rule never weakens the single declaration per name.
  EXPECT_EQ(OM__code_inconsistent_function,
            raised_quietly([] {
              OM__declare_family_function("s_lc", two, OM__family_strings, OM__role_lookup_compare);
            }));
  EXPECT_EQ(ERROR_code_internal, raised_quietly([] {
              // Name and function match the existing entry here, so it is the family that is
              // refused: host places come from OM_declare_function only.
              OM__declare_family_function("s_lc", one, OM__family_host, OM__role_lookup_compare);
            }));
  EXPECT_EQ(ERROR_code_internal, raised_quietly([] {
              OM__declare_family_function("s_lc", one, OM__family_count, OM__role_lookup_compare);
            }));
}

}  // namespace
