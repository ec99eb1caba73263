/*
 * Exercises the RT_HASH table through its calls, its fields and its internal helpers: slot choice,
 * adding, finding and deleting keys, walks, ball queries, growth, table deletion and printed
 * reports. The fixture starts the machine, storage and hash modules in that order, and a test then
 * builds a table, feeds it and compares counts, walk order or raised errors with values worked out
 * beforehand. A call expected to fail runs inside caught, which hands back the error's code and
 * message for comparison. Growth tests write the table's access counters directly, so the
 * threshold is reached in a few lookups. The checking level, the log stream and the storage
 * refusals are shared by all tests in the process, so whatever changes one has to put it back.
 */
#include "kelp/rt_hash/rt_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/str/str.h"
#include "testkit/kelp_test.h"
#include "testkit/refusing_storage.h"

namespace {

using testkit::caught;
using testkit::Raised;

// ZR_SOURCE_DIR is a string set by the build. The slash is added here, so callers pass a path
// without a leading one.
std::string source_file(const std::string& relative) {
  return std::string(ZR_SOURCE_DIR) + "/" + relative;
}

// Gives each test freshly started modules at checking level 0. Tests that need the hash module not
// started, or that restart the storage manager themselves, use plain TEST instead, because SetUp
// would already have run the start.
class RtHash : public ::testing::Test {
 protected:
  void SetUp() override { start(0); }
  // The order matters: the hash module keeps its tables in an area of the storage manager, so
  // SM_init_module has to come before RT_HASH_init_module. The level is set after
  // MACH_init_module, so that the value given here is the one in force when the test body starts.
  void start(int level) {
    MACH_init_module();
    MACH__checking_level = level;
    SM_init_module();
    RT_HASH_init_module();
  }
  // One test raises the level to 1 for the refusal of a regrowth and another for hash logging.
  // Going back to 0 here keeps that from reaching later tests, even when the raising test stops
  // early on a failed assertion.
  void TearDown() override { MACH__checking_level = 0; }

  // A table of int keys and int data.
  static RT_HASH_table_s* ints(int expected, int comparisons = 1) {
    // The slot count becomes expected / comparisons + 1 in whole numbers, so ints(7) has 8 slots
    // and ints(3) has 4. Several tests rely on these counts.
    return RT_HASH_create_table(RT_HASH_key_int, RT_HASH_data_int, nullptr, nullptr, nullptr,
                                expected, comparisons);
  }
  // The slot a key went to: the slot a walk finds it in.
  static int slot_holding(RT_HASH_table_s* t, const void* key, size_t key_bytes) {
    // Finds the slot by walking the entire table rather than by hashing, so the answer shows where
    // the entry really lies and can be held against RT_HASH__slot_of. It restarts the table's
    // single walk and, on a match, leaves it standing on the entry found, so it must not be called
    // in the middle of another walk. The result is -1 when the key is not there.
    RT_HASH_rewind_table(t);
    // The walk copies keys and data out, so the buffers must hold the largest kind: 256 bytes for
    // a string key of 255 characters and its terminator, 24 bytes for three doubles.
    char k[256];
    char d[24];
    int end = 0;
    for (;;) {
      RT_HASH_get_next(t, k, d, &end);
      if (end != 0) return -1;
      // For string keys the caller counts the terminator in key_bytes, 3 for "ab" and 1 for the
      // empty string. Without it the empty string would match any key, and "ab" would match "abc".
      if (std::memcmp(k, key, key_bytes) == 0) return t->walk_slot;
    }
  }
};

// ---- Slots ----

TEST_F(RtHash, SlotCountFromExpectedKeysAndComparisons) {
  struct Row {
    int keys, comparisons, slots;
  };
  // Whole-number division comes first, then one is added: 10 keys at 3 comparisons give 10 / 3 + 1
  // = 4, and 1 key at 2 comparisons gives 0 + 1 = 1. The added one means that a table has at least
  // one slot.
  for (const Row& r : {Row{7, 1, 8}, Row{140, 1, 141}, Row{10, 3, 4}, Row{1, 2, 1}, Row{1, 1, 2}}) {
    RT_HASH_table_s* t = ints(r.keys, r.comparisons);
    EXPECT_EQ(r.slots, t->n_slots) << r.keys << "/" << r.comparisons;
    RT_HASH_delete_table(t);
  }
}

// Pins a few effective keys and slots by hand. The slot is not the key modulo the slot count:
// 12345 modulo 8 is 1, yet the key goes to slot 5, and 9603 modulo 8 is 3, yet "ab" goes to slot
// 7. Key 0 and the empty string both have effective key 0 and land in slot 0.
TEST_F(RtHash, DesignExamplesOfSlots) {
  RT_HASH_table_s* t =
      RT_HASH_create_table(RT_HASH_key_string, RT_HASH_data_int, nullptr, nullptr, nullptr, 7, 1);
  const int one = 1;
  RT_HASH_add_key(t, "", &one);
  RT_HASH_add_key(t, "ab", &one);
  EXPECT_EQ(0u, RT_HASH__effective_key(RT_HASH_key_string, ""));
  EXPECT_EQ(9603u, RT_HASH__effective_key(RT_HASH_key_string, "ab"));
  EXPECT_EQ(0, slot_holding(t, "", 1));
  EXPECT_EQ(7, slot_holding(t, "ab", 3));

  RT_HASH_table_s* n = ints(7);
  for (int key : {12345, 0, 65536}) RT_HASH_add_key(n, &key, &one);
  const int k12345 = 12345, k0 = 0;
  EXPECT_EQ(5, slot_holding(n, &k12345, 4));
  EXPECT_EQ(0, slot_holding(n, &k0, 4));
  EXPECT_EQ(RT_HASH__slot_of(RT_HASH_key_int, &k0, 8), 0);
}

// Effective keys and slots computed independently by the committed script.
TEST_F(RtHash, VectorsFromTheScript) {
  // Each row starts with a kind, followed by the key, the slot count and the expected results.
  // Rows for strings, integers and tags also carry the expected effective key and a flag for the
  // reduction, while the point rows carry the slot alone.
  std::ifstream in(source_file("kelp/rt_hash/testdata/rt_hash_vectors.txt"));
  ASSERT_TRUE(in) << "kelp/rt_hash/testdata/rt_hash_vectors.txt is missing";
  // Two hex digits stand for one byte. The empty string is written as "-", because reading with >>
  // skips blanks and would take the next field in place of an empty one.
  auto bytes_of = [](const std::string& hex) {
    std::string out;
    if (hex == "-") return out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  };
  auto check_key = [](int type, const void* key, int slots, unsigned k, int reduced, int slot,
                      const std::string& line) {
    const unsigned e = RT_HASH__effective_key(type, key);
    // RT_HASH__effective_key gives the key before any reduction, while a reduced row lists it
    // afterwards, so the same shift by 16 bits is done here. For example 2257515 >> 16 is 34, the
    // value the hash log prints for that key.
    EXPECT_EQ(k, reduced ? e >> 16 : e) << line;
    EXPECT_EQ(slot, RT_HASH__slot_of(type, key, slots)) << line;
  };
  std::string line;
  int rows = 0, reductions = 0;
  std::set<std::string> kinds;
  while (std::getline(in, line)) {
    // Blank lines and lines starting with # are passed over and do not count as rows.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string kind;
    f >> kind;
    kinds.insert(kind);
    int slots, reduced = 0, slot;
    unsigned k = 0;
    if (kind == "string") {
      std::string hex;
      f >> hex >> slots >> k >> reduced >> slot;
      check_key(RT_HASH_key_string, bytes_of(hex).c_str(), slots, k, reduced, slot, line);
    } else if (kind == "int") {
      int v;
      f >> v >> slots >> k >> reduced >> slot;
      // One row serves two kinds: an integer and a tag with the same four bytes must give the same
      // effective key and the same slot.
      check_key(RT_HASH_key_int, &v, slots, k, reduced, slot, line);
      check_key(RT_HASH_key_tag, &v, slots, k, reduced, slot, line);
    } else if (kind == "tags4") {
      uint32_t tags[4];
      f >> tags[0] >> tags[1] >> tags[2] >> tags[3] >> slots >> k >> reduced >> slot;
      check_key(RT_HASH_key_4tags, tags, slots, k, reduced, slot, line);
    } else if (kind == "point3d") {
      double p[3];
      // Coordinates are listed as the hex form of their bits and copied in with memcpy. Decimal
      // text could round to a neighbouring double, and a changed last bit could change the slot.
      for (double& c : p) {
        std::string hex;
        f >> hex;
        const uint64_t bits = std::stoull(hex, nullptr, 16);
        std::memcpy(&c, &bits, sizeof c);
      }
      f >> slots >> slot;
      EXPECT_EQ(slot, RT_HASH__slot_of(RT_HASH_key_3double, p, slots)) << line;
    } else if (kind == "point3f") {
      float p[3];
      // Same scheme as for doubles with 32-bit patterns; the narrowing to uint32_t makes the sizes
      // agree for memcpy.
      for (float& c : p) {
        std::string hex;
        f >> hex;
        const uint32_t bits = uint32_t(std::stoul(hex, nullptr, 16));
        std::memcpy(&c, &bits, sizeof c);
      }
      f >> slots >> slot;
      EXPECT_EQ(slot, RT_HASH__slot_of(RT_HASH_key_3float, p, slots)) << line;
    } else {
      ADD_FAILURE() << "unknown line " << line;
    }
    // reduced is 0 or 1, so the sum is the number of rows that took the reduction.
    reductions += reduced;
    ++rows;
  }
  // These three checks keep a cut-down data file from passing unnoticed: the loop alone would
  // succeed on an empty file. A new kind of row needs a branch above and an entry in the set
  // below.
  EXPECT_GT(rows, 100);
  EXPECT_GT(reductions, 0);  // some key takes the reduction (f <= 1e-7)
  EXPECT_EQ((std::set<std::string>{"int", "point3d", "point3f", "string", "tags4"}), kinds);
}

TEST_F(RtHash, PointerKeysHashTheirLowBitsAndCompareWhole) {
  if (sizeof(void*) < 8) GTEST_SKIP() << "needs 64-bit pointers";
  RT_HASH_table_s* t =
      RT_HASH_create_table(RT_HASH_key_pointer, RT_HASH_data_int, nullptr, nullptr, nullptr, 7, 1);
  EXPECT_EQ(8, t->key_size);
  // The two addresses differ only above bit 32, and both have 0x1234 as their low 32 bits. They
  // therefore share an effective key and a slot, and only a comparison of all eight bytes tells
  // them apart. A pointer key is handed over by the address of the variable holding it, hence &a
  // and not a.
  const void* a = reinterpret_cast<void*>(uintptr_t(0x100000001234));
  const void* b = reinterpret_cast<void*>(uintptr_t(0x200000001234));
  EXPECT_EQ(0x1234u, RT_HASH__effective_key(RT_HASH_key_pointer, &a));
  EXPECT_EQ(RT_HASH__slot_of(RT_HASH_key_pointer, &a, 8),
            RT_HASH__slot_of(RT_HASH_key_pointer, &b, 8));
  const int one = 1, two = 2;
  RT_HASH_add_key(t, &a, &one);
  RT_HASH_add_key(t, &b, &two);  // same slot, different key
  int got = 0;
  EXPECT_EQ(1, RT_HASH_find_key(t, &b, &got));
  EXPECT_EQ(2, got);
  EXPECT_EQ(2, RT_HASH_ask_number_of_keys(t));
}

// ---- Keys and data ----

TEST_F(RtHash, AddFindChangeDelete) {
  // Takes one string table through add, find, change and delete. Data is compared with memcmp
  // because the table has to give back the same bytes, not merely equal numbers.
  RT_HASH_table_s* t = RT_HASH_create_table(RT_HASH_key_string, RT_HASH_data_3double, nullptr,
                                            nullptr, nullptr, 4, 1);
  EXPECT_EQ(RT_HASH_key_string, RT_HASH_ask_key_type(t));
  EXPECT_EQ(RT_HASH_data_3double, RT_HASH_ask_data_type(t));
  const double p[3] = {1, 2, 3};
  const double q[3] = {-1, 0.5, 9};
  RT_HASH_add_key(t, "alpha", p);
  RT_HASH_add_key(t, "beta", q);
  double got[3] = {};
  ASSERT_EQ(1, RT_HASH_find_key(t, "alpha", got));
  EXPECT_EQ(0, std::memcmp(p, got, sizeof got));
  EXPECT_EQ(0, RT_HASH_find_key(t, "gamma", got));
  EXPECT_EQ(1, RT_HASH_is_key_present(t, "beta"));
  RT_HASH_change_data(t, "alpha", q);
  RT_HASH_find_key(t, "alpha", got);
  EXPECT_EQ(0, std::memcmp(q, got, sizeof got));
  RT_HASH_delete_key(t, "alpha");
  EXPECT_EQ(0, RT_HASH_is_key_present(t, "alpha"));
  EXPECT_EQ(1, RT_HASH_ask_number_of_keys(t));
}

// Contrasts the plain calls with the quiet ones. Adding an existing key raises 1470003 and keeps
// the old data, while the quiet add replaces the data and leaves the count at 1. Deleting a
// missing key raises 1470004, while the quiet delete returns without an error.
TEST_F(RtHash, ExistingAndMissingKeys) {
  RT_HASH_table_s* t = ints(7);
  const int key = 5, one = 1, two = 2;
  RT_HASH_add_key(t, &key, &one);
  const Raised r = caught([&] { RT_HASH_add_key(t, &key, &two); });
  EXPECT_EQ(1470003, r.code);
  EXPECT_EQ("Asked to add key for existing key 5", r.message);
  int got = 0;
  RT_HASH_find_key(t, &key, &got);
  EXPECT_EQ(1, got);  // untouched by the refused add
  RT_HASH_add_key_quietly(t, &key, &two);
  RT_HASH_find_key(t, &key, &got);
  EXPECT_EQ(2, got);
  EXPECT_EQ(1, RT_HASH_ask_number_of_keys(t));

  const int missing = 6;
  const int keys_before = t->n_keys;
  const int accesses_before = t->total_accesses;
  RT_HASH_delete_key_quietly(t, &missing);  // changes nothing
  EXPECT_EQ(keys_before, t->n_keys);
  // The search for the missing key is still counted as an access, and such counts feed the growth
  // check. A quiet delete therefore leaves the keys alone but not the statistics.
  EXPECT_EQ(accesses_before + 1, t->total_accesses);
  EXPECT_EQ(1470004, caught([&] { RT_HASH_delete_key(t, &missing); }).code);
  EXPECT_EQ("Asked to change data for missing key 6",
            caught([&] { RT_HASH_change_data(t, &missing, &one); }).message);
  EXPECT_STREQ("RT_HASH asked about missing key", ERROR_decode(1470004));
  EXPECT_STREQ("RT_HASH expected length less than required length", ERROR_decode(1470011));
}

// The error text formats the key according to the table's key kind. The values are picked to show
// a wrong format: 4000000000 printed as a signed int would be negative, 1e-9 with six decimals
// would read as zero, and a null pointer has to appear as 0x0.
TEST_F(RtHash, MessagesNameTheKeyInItsKind) {
  const int i4 = -7;
  const float f3[3] = {1.5f, -2, 0.25f};
  const double d3[3] = {1e-9, 2, -3.5};
  const void* ptr = reinterpret_cast<void*>(uintptr_t(0xabc123));
  const void* null_ptr = nullptr;
  const uint32_t tag = 4000000000u;
  const uint32_t tags[4] = {1, 2, 3000000000u, 4};
  struct Row {
    RT_HASH_key_t kind;
    const void* key;
    const char* missing;
  };
  const Row rows[] = {
      {RT_HASH_key_string, "name", "Asked to delete key for missing key name"},
      {RT_HASH_key_int, &i4, "Asked to delete key for missing key -7"},
      {RT_HASH_key_3float, f3, "Asked to delete key for missing key (1.500000,-2.000000,0.250000)"},
      {RT_HASH_key_3double, d3, "Asked to delete key for missing key (1e-09,2,-3.5)"},
      {RT_HASH_key_pointer, &ptr, "Asked to delete key for missing key 0xabc123"},
      {RT_HASH_key_pointer, &null_ptr, "Asked to delete key for missing key 0x0"},
      {RT_HASH_key_tag, &tag, "Asked to delete key for missing key 4000000000"},
      {RT_HASH_key_4tags, tags, "Asked to delete key for missing key (1,2,3000000000,4)"},
  };
  for (const Row& r : rows) {
    RT_HASH_table_s* t =
        RT_HASH_create_table(r.kind, RT_HASH_data_int, nullptr, nullptr, nullptr, 3, 1);
    const Raised missing = caught([&] { RT_HASH_delete_key(t, r.key); });
    EXPECT_EQ(1470004, missing.code);
    EXPECT_EQ(r.missing, missing.message);
    const int zero = 0;
    RT_HASH_add_key(t, r.key, &zero);
    // The add message differs from the delete message in its opening words only, so replacing that
    // prefix gives the expected text and keeps the formatted key from the row.
    std::string existing = r.missing;
    existing.replace(0, std::strlen("Asked to delete key for missing key"),
                     "Asked to add key for existing key");
    EXPECT_EQ(existing, caught([&] { RT_HASH_add_key(t, r.key, &zero); }).message);
    RT_HASH_delete_table(t);
  }
}

// Runs each pairing of key kind and data kind against a std::map that holds the same bytes.
// Expecting 16 keys at 2 comparisons gives 9 slots at the start, so up to 60 entries have to share
// chains.
TEST_F(RtHash, EveryKindRoundTrips) {
  std::mt19937 rng(3);
  for (int kind = 0; kind <= RT_HASH_key_4tags; ++kind)
    for (int data_kind = 0; data_kind <= RT_HASH_data_3double; ++data_kind) {
      RT_HASH_table_s* t = RT_HASH_create_table(RT_HASH_key_t(kind), RT_HASH_data_t(data_kind),
                                                nullptr, nullptr, nullptr, 16, 2);
      std::map<std::string, std::string> model;  // key bytes -> data bytes
      for (int i = 0; i < 60; ++i) {
        std::string key(size_t(t->key_size), '\0');
        if (kind == RT_HASH_key_string) {
          // With 60 draws from 40 names at least 20 adds meet an existing key, so the replacing
          // path of the quiet add is sure to run for strings. The terminator is made part of the
          // model's key as well.
          key = "k" + std::to_string(rng() % 40);
          key.push_back('\0');
        } else if (kind == RT_HASH_key_3float || kind == RT_HASH_key_3double) {
          for (int c = 0; c < 3; ++c) {
            // Coordinates are whole numbers from 0 to 3. The table treats very close points as one
            // key while the model compares bytes; points that are either equal or at least 1 apart
            // get the same answer from both.
            const double v = double(rng() % 4);
            if (kind == RT_HASH_key_3float) {
              const float fv = float(v);
              std::memcpy(&key[size_t(c) * 4], &fv, 4);
            } else {
              std::memcpy(&key[size_t(c) * 8], &v, 8);
            }
          }
        } else {
          for (char& c : key) c = char(rng() % 3);
        }
        std::string data(size_t(t->data_size), '\0');
        // Random bytes may form a NaN when read as floating point, which does not equal itself, so
        // data is handled and compared purely as bytes.
        for (char& c : data) c = char(rng());
        RT_HASH_add_key_quietly(t, key.data(), data.data());
        model[key] = data;
      }
      EXPECT_EQ(int(model.size()), RT_HASH_ask_number_of_keys(t)) << kind << "/" << data_kind;
      for (const auto& [key, data] : model) {
        // The buffer is filled with 0x55 beforehand, so data that is not written in full shows up
        // as a difference from the model.
        std::string got(size_t(t->data_size), '\x55');
        ASSERT_EQ(1, RT_HASH_find_key(t, key.data(), got.data())) << kind << "/" << data_kind;
        EXPECT_EQ(data, got);
      }
      RT_HASH_delete_table(t);
    }
}

TEST_F(RtHash, NearPointsAreOneKeyWithoutComparator) {
  // One slot, so that both points meet in the same chain.
  RT_HASH_table_s* t =
      RT_HASH_create_table(RT_HASH_key_3double, RT_HASH_data_int, nullptr, nullptr, nullptr, 1, 2);
  ASSERT_EQ(1, t->n_slots);
  const double a[3] = {1, 2, 3};
  const double b[3] = {1 + 5e-11, 2, 3};
  // Against a, point b is off by 5e-11 and counts as the same key, so adding it is refused as
  // existing. Point c is off by 2e-10 and counts as a different key. The tolerance lies between
  // the two.
  const double c[3] = {1 + 2e-10, 2, 3};
  const int one = 1;
  RT_HASH_add_key(t, a, &one);
  EXPECT_EQ(1, RT_HASH_is_key_present(t, b));
  EXPECT_EQ(1470003, caught([&] { RT_HASH_add_key(t, b, &one); }).code);
  EXPECT_EQ(0, RT_HASH_is_key_present(t, c));
}

TEST_F(RtHash, DataLengthCheck) {
  RT_HASH_table_s* t =
      RT_HASH_create_table(RT_HASH_key_int, RT_HASH_data_double, nullptr, nullptr, nullptr, 3, 1);
  const int key = 1;
  const double v = 2.5;
  RT_HASH_add_key(t, &key, &v);
  double got = 0;
  // An int-sized buffer of 4 bytes for 8 bytes of double data is refused with an error, which
  // protects a caller whose idea of the data type is wrong. A length equal to the data size
  // passes.
  const Raised r = caught([&] { RT_HASH_find_key_check_data_len(t, &key, &got, 4); });
  EXPECT_EQ(1470011, r.code);
  EXPECT_EQ("Caller expected length = 4, Function needs length = 8", r.message);
  EXPECT_EQ(1, RT_HASH_find_key_check_data_len(t, &key, &got, 8));
  EXPECT_EQ(2.5, got);
}

// Longer string keys would overrun the 256-byte key slots of the walks: refused at every level.
TEST_F(RtHash, LongStringKeysAreRefusedWithoutChecking) {
  ASSERT_EQ(0, MACH__checking_level);
  RT_HASH_table_s* t =
      RT_HASH_create_table(RT_HASH_key_string, RT_HASH_data_int, nullptr, nullptr, nullptr, 3, 1);
  // 255 characters and the terminator fill a 256-byte key buffer exactly, so this is the longest
  // key accepted; 256 characters would need 257 bytes.
  const std::string longest(255, 'x');
  const std::string too_long(256, 'y');
  const int one = 1;
  RT_HASH_add_key(t, longest.c_str(), &one);
  // Covers adding, changing, deleting and finding, in their quiet forms too, since each takes a
  // key from the caller. The quiet forms raise the error as well: quiet refers to existing or
  // missing keys, not to keys that are too long.
  const std::function<void()> uses[] = {
      [&] { RT_HASH_add_key(t, too_long.c_str(), &one); },
      [&] { RT_HASH_add_key_quietly(t, too_long.c_str(), &one); },
      [&] { RT_HASH_change_data(t, too_long.c_str(), &one); },
      [&] { RT_HASH_delete_key(t, too_long.c_str()); },
      [&] { RT_HASH_delete_key_quietly(t, too_long.c_str()); },
      [&] { RT_HASH_find_key(t, too_long.c_str(), nullptr); },
      [&] { RT_HASH_is_key_present(t, too_long.c_str()); },
  };
  for (const auto& use : uses) {
    const Raised r = caught(use);
    EXPECT_EQ(1470007, r.code);
    EXPECT_EQ("Key " + too_long + " too long", r.message);
  }
  // The refused calls must leave the table with its one valid key, which a walk then copies out at
  // full length.
  EXPECT_EQ(1, RT_HASH_ask_number_of_keys(t));
  char key[256];
  int data = 0, end = 0;
  RT_HASH_rewind_table(t);
  RT_HASH_get_next(t, key, &data, &end);
  EXPECT_EQ(longest, key);
}

// Type numbers outside the range, such as 8 and -1 for keys or 9 for data, are reported as
// "Invalid". Number 7 passes the range check for both but belongs to no usable kind, so a later
// step reports it as "Bad". The trailing space in the "Invalid" messages is part of the text
// compared.
TEST_F(RtHash, CreationArgumentsAreCheckedAtEveryLevel) {
  struct Row {
    int key_type, data_type, keys, comparisons;
    const char* message;
  };
  const Row rows[] = {
      {1, 0, 0, 1, "Invalid number of keys: 0 "},
      {1, 0, 5, 0, "Invalid number of comp: 0 "},
      {1, 0, 5, -2, "Invalid number of comp: -2 "},
      {8, 0, 5, 1, "Invalid key type: 8 "},
      {-1, 0, 5, 1, "Invalid key type: -1 "},
      {1, 9, 5, 1, "Invalid data type: 9 "},
      {7, 0, 5, 1, "Bad key type 7"},
      {1, 7, 5, 1, "Bad data type 7"},
  };
  for (const Row& r : rows) {
    const Raised e = caught([&] {
      RT_HASH_create_table(RT_HASH_key_t(r.key_type), RT_HASH_data_t(r.data_type), nullptr, nullptr,
                           nullptr, r.keys, r.comparisons);
    });
    EXPECT_EQ(ERROR_code_internal, e.code) << r.message;
    EXPECT_EQ(r.message, e.message);
  }
}

// The slot count is worked out in 64 bits: INT_MAX keys with one comparison is 2^31 slots,
// and a slot array the storage manager can never serve is refused before anything is taken,
// in the module's area as in an area of the table's own.
TEST_F(RtHash, SlotCountsBeyondWhatTheStorageManagerServesAreRefused) {
  struct Row {
    int keys, comparisons;
  };
  // By the slot formula these rows ask for 2^31, 2^30, 2^31 - 1 and 2^28 + 1 slots. The first does
  // not fit an int, so adding the one in 32 bits would overflow; the others fit but are still too
  // many to serve.
  for (const Row& r : {Row{INT_MAX, 1}, Row{INT_MAX, 2}, Row{INT_MAX - 1, 1}, Row{1 << 28, 1}})
    for (const bool own_area : {false, true}) {
      SCOPED_TRACE(std::to_string(r.keys) + "/" + std::to_string(r.comparisons));
      const int areas_before = SM__ask_area_count();
      const Raised e = caught([&] {
        if (own_area)
          RT_HASH_create_table_area(RT_HASH_key_int, RT_HASH_data_int, nullptr, nullptr, nullptr,
                                    r.keys, r.comparisons);
        else
          RT_HASH_create_table(RT_HASH_key_int, RT_HASH_data_int, nullptr, nullptr, nullptr,
                               r.keys, r.comparisons);
      });
      EXPECT_EQ(RT_HASH_err_cannot_create, e.code);
      // With an area of its own, a table needs that area before its blocks. The unchanged count
      // shows that a refused creation does not leave an empty area behind.
      EXPECT_EQ(areas_before, SM__ask_area_count());
    }
}

// A plain TEST, since the fixture would start the hash module. Without RT_HASH_init_module there
// is no area, which RT_HASH__ask_area reports as -1, and creating a table raises 1470009 instead
// of going on.
TEST(RtHashStart, TablesNeedTheModule) {
  MACH_init_module();
  SM_init_module();
  const Raised r = caught([] {
    RT_HASH_create_table(RT_HASH_key_int, RT_HASH_data_int, nullptr, nullptr, nullptr, 1, 1);
  });
  EXPECT_EQ(1470009, r.code);
  EXPECT_EQ("RT_HASH has not been initialized. Need to call RT_HASH_init_module", r.message);
  EXPECT_EQ(-1, RT_HASH__ask_area());
}

// A new run of the storage manager takes the old area with it; the module starts again.
TEST(RtHashStart, StartsAgainAfterTheStorageManagerRestarts) {
  MACH_init_module();
  SM_init_module();
  RT_HASH_init_module();
  const int first = RT_HASH__ask_area();
  EXPECT_STREQ("RT_HASH_AREA", SM_ask_area_name(first));
  RT_HASH_init_module();  // once per run
  EXPECT_EQ(first, RT_HASH__ask_area());
  SM_exit_module();
  // Once the storage manager has gone, the old area number must not be handed out, because a later
  // run could give that number to another area. Hence -1 until the hash module is started again.
  EXPECT_EQ(-1, RT_HASH__ask_area());
  SM_init_module();
  RT_HASH_init_module();
  ASSERT_GE(RT_HASH__ask_area(), 0);
  EXPECT_STREQ("RT_HASH_AREA", SM_ask_area_name(RT_HASH__ask_area()));
  // The module's error texts have to be available after the restart too, not just its area.
  EXPECT_STREQ("RT_HASH asked to add an existing key", ERROR_decode(1470003));
  RT_HASH_table_s* t =
      RT_HASH_create_table(RT_HASH_key_int, RT_HASH_data_int, nullptr, nullptr, nullptr, 1, 1);
  const int k = 1;
  RT_HASH_add_key(t, &k, &k);
  EXPECT_EQ(1, RT_HASH_is_key_present(t, &k));
  SM_exit_module();
}

// ---- Walks ----

std::vector<int> walk_ints(RT_HASH_table_s* t) {
  // The call that sets end delivers no entry, so end is tested before key is stored. Calling this
  // restarts the table's walk and runs it to its end, after which growth is no longer held back.
  std::vector<int> keys;
  RT_HASH_rewind_table(t);
  int key, data, end = 0;
  for (RT_HASH_get_next(t, &key, &data, &end); end == 0; RT_HASH_get_next(t, &key, &data, &end))
    keys.push_back(key);
  return keys;
}

TEST_F(RtHash, GetNextVisitsEveryEntryOnceThenEnds) {
  RT_HASH_table_s* t = ints(7);
  int key = 0, data = 0, end = 0;
  RT_HASH_rewind_table(t);
  RT_HASH_get_next(t, &key, &data, &end);
  EXPECT_EQ(1, end);  // empty table
  std::set<int> added;
  for (int k = 0; k < 30; ++k) {
    const int v = k * 10;
    RT_HASH_add_key(t, &k, &v);
    added.insert(k);
  }
  const std::vector<int> seen = walk_ints(t);
  // The set shows that no key was missed, and the equal sizes show that none came twice, which the
  // set alone would hide.
  EXPECT_EQ(added, std::set<int>(seen.begin(), seen.end()));
  EXPECT_EQ(added.size(), seen.size());
  for (int i = 0; i < 3; ++i) {
    // end is cleared before the call, so finding 1 afterwards proves that get_next set it again.
    // Only a rewind starts a new walk.
    end = 0;
    RT_HASH_get_next(t, &key, &data, &end);
    EXPECT_EQ(1, end);  // and again on every further call
  }
}

TEST_F(RtHash, DeletingTheWalksEntryKeepsTheWalkGoing) {
  RT_HASH_table_s* t = ints(3);  // 4 slots: chains of several entries
  for (int k = 0; k < 12; ++k) RT_HASH_add_key(t, &k, &k);
  // The counter goes up by one for each failed growth check and growth needs more than ten, so
  // from -1000000 it cannot get there in the few calls of this test.
  t->variance_exceeded = -1000000;  // no regrowth under this walk
  std::set<int> seen;
  RT_HASH_rewind_table(t);
  int key, data, end = 0;
  for (RT_HASH_get_next(t, &key, &data, &end); end == 0; RT_HASH_get_next(t, &key, &data, &end)) {
    seen.insert(key);
    // Deleting the entry just returned is allowed in a get_next walk: the next call still goes on
    // to the entry after it. All 12 keys are seen although the 6 even ones disappear on the way.
    // The same deletion inside RT_HASH_iterate_table raises an error.
    if (key % 2 == 0) RT_HASH_delete_key(t, &key);
  }
  EXPECT_EQ(12u, seen.size());
  EXPECT_EQ(6, RT_HASH_ask_number_of_keys(t));
}

// A table of 2 slots whose next lookup would regrow it: the growth check has failed 10 times.
RT_HASH_table_s* table_on_the_edge_of_growth() {
  RT_HASH_table_s* t = RT_HASH_create_table(RT_HASH_key_int, RT_HASH_data_int, nullptr, nullptr,
                                            nullptr, 1, 1);
  // Adds count as accesses, and with 2 slots the chains soon grow longer than the one comparison
  // asked for. After keys 0 to 26 the check has failed 10 times; one more failure would regrow the
  // table, so the loop must stop exactly here. The callers depend on the count of 27.
  for (int k = 0; t->variance_exceeded < 10; ++k) RT_HASH_add_key(t, &k, &k);
  EXPECT_EQ(27, RT_HASH_ask_number_of_keys(t));
  EXPECT_EQ(2, t->n_slots);
  return t;
}

// Looks up key 0 at each visit, which makes the table run its growth check while the iteration
// stands inside a chain. Returning 1 asks for the next entry.
int look_up_visited(RT_HASH_table_s* t, void* key, void*, void* user) {
  static_cast<std::vector<int>*>(user)->push_back(*static_cast<int*>(key));
  const int other = 0;
  RT_HASH_is_key_present(t, &other);
  return 1;
}

// Lookups are allowed while a walk goes on; the growth they earn waits until the walk is over,
// so that no entry moves under it.
TEST_F(RtHash, LookupsDuringAWalkVisitEveryKeyOnce) {
  std::vector<int> all(27);
  for (int k = 0; k < 27; ++k) all[size_t(k)] = k;
  {
    RT_HASH_table_s* t = table_on_the_edge_of_growth();
    std::vector<int> seen;
    // The callback form of the walk. 27 lookups happen inside it, far more than the single failure
    // still needed, and yet the slot count has to stay at 2 until it returns.
    RT_HASH_iterate_table(t, look_up_visited, &seen);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(all, seen);
    EXPECT_EQ(2, t->n_slots);
    const int k = 0;
    RT_HASH_is_key_present(t, &k);  // the walk is over: the table grows
    EXPECT_EQ(4, t->n_slots);
  }
  {
    RT_HASH_table_s* t = table_on_the_edge_of_growth();
    std::vector<int> seen;
    // The get_next form has no call that ends it explicitly. The walk is over once end has been
    // set, and the lookup after the loop is then free to double the slots from 2 to 4.
    RT_HASH_rewind_table(t);
    int key, data, end = 0;
    for (RT_HASH_get_next(t, &key, &data, &end); end == 0;
         RT_HASH_get_next(t, &key, &data, &end)) {
      seen.push_back(key);
      RT_HASH_is_key_present(t, &key);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(all, seen);
    const int k = 0;
    RT_HASH_is_key_present(t, &k);
    EXPECT_EQ(4, t->n_slots);
    EXPECT_EQ(all.size(), walk_ints(t).size());
  }
}

// A regrowth whose slots the storage refuses leaves the table as it was, and the change or
// lookup that earned it succeeds.
TEST_F(RtHash, ARefusedRegrowthKeepsTheTableAndTheChange) {
  RT_HASH_table_s* t = table_on_the_edge_of_growth();
  const int k = 100;
  refusing_storage::arm(2);  // the entry, then the new slots
  // The add counts as the eleventh failed check, so the entry is stored first and the regrowth is
  // tried after that. Only the second request is refused, and the caller must not see an error
  // because its key is already in place.
  EXPECT_EQ(0, testkit::raised_quietly([&] { RT_HASH_add_key(t, &k, &k); }));
  refusing_storage::disarm();
  // Without this check the test would also pass if the add had made no second request, and so had
  // not tried to grow at all.
  EXPECT_TRUE(refusing_storage::refused);
  EXPECT_EQ(2, t->n_slots);
  EXPECT_EQ(28, RT_HASH_ask_number_of_keys(t));
  for (int key = 0; key < 27; ++key) EXPECT_EQ(1, RT_HASH_is_key_present(t, &key));
  EXPECT_EQ(1, RT_HASH_is_key_present(t, &k));
  EXPECT_EQ(0, SM_validate_all());
}

// A table whose making is refused part way gives back what it had taken: its blocks, and an
// area of its own.
TEST_F(RtHash, ARefusedCreationGivesBackWhatItTook) {
  // Blocks handed out less blocks given back is the number still held, so equal values before and
  // after mean that nothing is left over.
  auto blocks = [] {
    SM_statistics_s s;
    SM_ask_statistics(&s);
    return s.persistent_allocs - s.persistent_frees;
  };
  auto areas = [] {
    int n = 0;
    // SM_next_area uses -2 both to ask for the first area and to say that there are no more.
    for (int a = SM_next_area(-2); a != -2; a = SM_next_area(a)) ++n;
    return n;
  };
  // Refuses the first, second and third storage request of a creation in turn, with and without an
  // area of its own. An error is expected in all six cases, so if creation ever made fewer than
  // three requests the last round would fail here and the bound would have to be lowered.
  for (const bool own_area : {false, true})
    for (long at = 1; at <= 3; ++at) {
      SCOPED_TRACE(at);
      const auto before = blocks();
      const int areas_before = areas();
      refusing_storage::arm(at);
      EXPECT_EQ(SM_err_out_of_memory, testkit::raised_quietly([&] {
                  if (own_area)
                    RT_HASH_create_table_area(RT_HASH_key_int, RT_HASH_data_int, nullptr,
                                              nullptr, nullptr, 10, 1);
                  else
                    ints(10);
                }));
      refusing_storage::disarm();
      EXPECT_EQ(before, blocks());
      EXPECT_EQ(areas_before, areas());
    }
}

// Collects what an iteration hands to record_visit. keys and data are filled in step, so the same
// index belongs to the same entry. The default stop_after is far above the six keys used, which
// lets the iteration run to its end.
struct Visit {
  std::vector<std::string> keys;
  std::vector<int> data;
  size_t stop_after = 1000;
};

// Fits tables with string keys and int data only, since it reads the key as text. The return value
// steers the iteration: with stop_after at 2, the first visit returns 1 because 1 < 2, the second
// returns 0, and so two entries are recorded.
int record_visit(RT_HASH_table_s*, void* key, void* data, void* user) {
  auto* v = static_cast<Visit*>(user);
  v->keys.emplace_back(static_cast<const char*>(key));
  int d;
  std::memcpy(&d, data, sizeof d);
  v->data.push_back(d);
  return v->keys.size() < v->stop_after ? 1 : 0;
}

// Receives two untyped pointers and returns a negative, zero or positive result, as a qsort
// comparator does. It reads the text straight from the pointer, so the string key has to lie at
// the very start of what is passed in.
int compare_records(const void* a, const void* b) {
  return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

TEST_F(RtHash, IterationInSlotOrderAndSorted) {
  RT_HASH_table_s* t = RT_HASH_create_table(RT_HASH_key_string, RT_HASH_data_int, compare_records,
                                            nullptr, nullptr, 5, 1);
  const char* names[] = {"pear", "apple", "fig", "kiwi", "date", "banana"};
  // The data is the index in names, which lets the sorted run show that data moves with its key:
  // "apple" has index 1 and comes first, "pear" has index 0 and comes last.
  for (int i = 0; i < 6; ++i) RT_HASH_add_key(t, names[i], &i);
  Visit plain;
  RT_HASH_iterate_table(t, record_visit, &plain);
  std::vector<std::string> walked;
  {
    RT_HASH_rewind_table(t);
    char key[256];
    int data, end = 0;
    for (RT_HASH_get_next(t, key, &data, &end); end == 0; RT_HASH_get_next(t, key, &data, &end))
      walked.emplace_back(key);
  }
  EXPECT_EQ(walked, plain.keys);  // slot 0 first, each chain from its head

  Visit sorted;
  RT_HASH_iterate_sorted_table(t, record_visit, &sorted);
  EXPECT_EQ((std::vector<std::string>{"apple", "banana", "date", "fig", "kiwi", "pear"}),
            sorted.keys);
  EXPECT_EQ((std::vector<int>{1, 5, 4, 2, 3, 0}), sorted.data);

  Visit stopped;
  stopped.stop_after = 2;
  RT_HASH_iterate_sorted_table(t, record_visit, &stopped);
  EXPECT_EQ((std::vector<std::string>{"apple", "banana"}), stopped.keys);
  Visit stopped_plain;
  stopped_plain.stop_after = 3;
  RT_HASH_iterate_table(t, record_visit, &stopped_plain);
  EXPECT_EQ(3u, stopped_plain.keys.size());

  RT_HASH_table_s* bare = ints(3);
  // The third argument at creation is the comparator, and ints passes null there, so sorting has
  // nothing to order by. The plain iteration works without one.
  const Raised r = caught([&] { RT_HASH_iterate_sorted_table(bare, record_visit, &plain); });
  EXPECT_EQ(1470008, r.code);
  EXPECT_EQ("Asked to sort and iterate with no comparator present.", r.message);
}

// Breaks the rule for iteration callbacks on purpose: lookups are allowed in them, deleting an
// entry is not.
int delete_as_visited(RT_HASH_table_s* t, void* key, void*, void*) {
  RT_HASH_delete_key(t, key);
  return 1;
}

TEST_F(RtHash, ChangingTheTableUnderAnIterationIsAnInternalError) {
  RT_HASH_table_s* t = ints(3);
  for (int k = 0; k < 8; ++k) RT_HASH_add_key(t, &k, &k);
  const Raised r = caught([&] { RT_HASH_iterate_table(t, delete_as_visited, nullptr); });
  EXPECT_EQ(ERROR_code_internal, r.code);
  EXPECT_EQ("RT_HASH table changed during iteration", r.message);
}

// ---- Ball query ----

TEST_F(RtHash, BallOfOtherKindsAndEmptyTables) {
  RT_HASH_table_s* t = ints(3);
  const double centre[3] = {0, 0, 0};
  int count = -1;
  // Both outputs start with values that a correct call has to overwrite; the address of count
  // merely serves as a pointer that is not null. Finding 0 and null afterwards shows that the call
  // sets them even when it has nothing to return.
  double* points = reinterpret_cast<double*>(&count);
  RT_HASH_ask_3d_ball(t, 1.0, centre, &count, &points);
  EXPECT_EQ(0, count);
  EXPECT_EQ(nullptr, points);
  const int k = 1;
  RT_HASH_add_key(t, &k, &k);
  // With an entry present the key kind matters: only point keys have a distance, so an int table
  // raises an error naming its kind. While the table was empty the same call succeeded.
  const Raised r = caught([&] { RT_HASH_ask_3d_ball(t, 1.0, centre, &count, &points); });
  EXPECT_EQ(1470010, r.code);
  EXPECT_EQ("RT_HASH_ask_3d_ball called on invalid table type: 1", r.message);
}

TEST_F(RtHash, BallAgainstBruteForce) {
  RT_HASH_table_s* t = RT_HASH_create_table(RT_HASH_key_3double, RT_HASH_data_int, nullptr, nullptr,
                                            nullptr, 200, 2);
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> coord(-10, 10);
  std::vector<std::array<double, 3>> all;
  for (int i = 0; i < 300; ++i) {
    std::array<double, 3> p{coord(rng), coord(rng), coord(rng)};
    RT_HASH_add_key(t, p.data(), &i);
    all.push_back(p);
  }
  all.push_back({3, 4, 0});  // exactly on the sphere of radius 5 round the origin
  // The data is irrelevant to the query, which returns points alone, so any int at hand will do.
  RT_HASH_add_key(t, all.back().data(), &t->n_keys);
  for (double radius : {0.0, 1.0, 5.0, 7.5, 100.0}) {
    const double centre[3] = {0, 0, 0};
    std::multiset<std::array<double, 3>> expected;
    // A plain scan with <= is the reference, so the ball includes its surface: (3, 4, 0) has
    // distance sqrt(9 + 16) = 5 and belongs to radius 5. Radius 100 takes in everything, as no
    // coordinate exceeds 10 in size.
    for (const auto& p : all)
      if (std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]) <= radius) expected.insert(p);
    int count = 0;
    double* points = nullptr;
    RT_HASH_ask_3d_ball(t, radius, centre, &count, &points);
    // Points come back in an order the test does not rely on, hence the multisets. The array is
    // flat, with three doubles to a point, so point i starts at index 3 * i.
    std::multiset<std::array<double, 3>> got;
    for (int i = 0; i < count; ++i)
      got.insert({points[3 * i], points[3 * i + 1], points[3 * i + 2]});
    EXPECT_EQ(expected, got) << radius;
    if (points != nullptr) {
      // The array is taken from the hash module's area and belongs to the caller, who frees it
      // with SM_free. The pointer is tested for null first, as it may be when no point lies in the
      // ball.
      EXPECT_EQ(RT_HASH__ask_area(), SM_ask_area(points));
      SM_free(points);
    }
  }
}

// ---- Growth ----

TEST_F(RtHash, GrowsAfterElevenFailedChecks) {
  RT_HASH_table_s* t = ints(7);
  for (int k = 0; k < 3; ++k) RT_HASH_add_key(t, &k, &k);
  // Lookups that have walked long chains so far, on a table loaded above 10 %.
  t->total_accesses = 1;
  // 1000 comparisons for one access is far above the one comparison asked for, and 3 keys in 8
  // slots is a load of 37.5 %. Even after ten more accesses the average is still about 91, so each
  // lookup below fails the check.
  t->total_comparisons = 1000;
  t->variance_exceeded = 0;
  const int k = 1;
  for (int i = 1; i <= 10; ++i) {
    RT_HASH_is_key_present(t, &k);
    EXPECT_EQ(i, t->variance_exceeded);
    EXPECT_EQ(8, t->n_slots);
  }
  // The eleventh failure doubles the slots from 8 to 16 and clears the statistics, so the chains
  // of the larger table are judged afresh.
  RT_HASH_is_key_present(t, &k);
  EXPECT_EQ(16, t->n_slots);
  EXPECT_EQ(1, t->times_rehashed);
  EXPECT_EQ(0, t->total_accesses);
  EXPECT_EQ(0, t->variance_exceeded);
  EXPECT_EQ(0, t->rehashing);
  EXPECT_EQ(3, RT_HASH_ask_number_of_keys(t));
  for (int key = 0; key < 3; ++key) {
    int d = -1;
    EXPECT_EQ(1, RT_HASH_find_key(t, &key, &d));
    EXPECT_EQ(key, d);
    // The slot depends on the slot count, so each entry has to be moved for 16 slots. An entry
    // left in its old chain would show here as a difference between the computed and the actual
    // slot.
    EXPECT_EQ(RT_HASH__slot_of(RT_HASH_key_int, &key, 16), slot_holding(t, &key, 4));
  }
}

TEST_F(RtHash, LightlyLoadedOrShortChainsDoNotGrow) {
  RT_HASH_table_s* t = ints(99);  // 100 slots
  const int k = 1;
  RT_HASH_add_key(t, &k, &k);  // 1 % loaded
  t->total_accesses = 1;
  t->total_comparisons = 1000;
  // After 30 more lookups the average is still above 30 comparisons, so long chains alone do not
  // count as a failure. The load is looked at as well, and below 10 % the counter stays at 0.
  for (int i = 0; i < 30; ++i) RT_HASH_is_key_present(t, &k);
  EXPECT_EQ(100, t->n_slots);
  EXPECT_EQ(0, t->variance_exceeded);
}

// Reaches growth through ordinary use, without touching the counters: 5000 keys go into a table
// made for one, with 2 slots. All of them must survive the repeated moves.
TEST_F(RtHash, ManyKeysGrowTheTable) {
  RT_HASH_table_s* t = ints(1);
  for (int k = 0; k < 5000; ++k) RT_HASH_add_key(t, &k, &k);
  for (int k = 0; k < 5000; ++k) ASSERT_EQ(1, RT_HASH_is_key_present(t, &k));
  EXPECT_GT(t->n_slots, 2);
  EXPECT_GT(t->times_rehashed, 0);
  EXPECT_EQ(5000, RT_HASH_ask_number_of_keys(t));
}

// Makes the next lookup the eleventh failed check. That works only while the table is loaded above
// 10 % and no walk is under way; with 3 keys the load is 37.5 % at 8 slots and 18.75 % at 16, so
// it can be used again after a regrowth.
void force_growth_test(RT_HASH_table_s* t) {
  t->total_accesses = 1;
  t->total_comparisons = 1000;
  t->variance_exceeded = 10;
  const int k = 1;
  RT_HASH_is_key_present(t, &k);
}

TEST_F(RtHash, TheHundredAndFirstRegrowthIsRefusedWithOneNote) {
  std::FILE* log = std::tmpfile();
  ERROR__set_log_stream(log);
  RT_HASH_table_s* t = ints(7);
  for (int k = 0; k < 3; ++k) RT_HASH_add_key(t, &k, &k);
  // Setting the count by hand saves doing 99 real regrowths, each of which would double the slots.
  t->times_rehashed = 99;
  force_growth_test(t);
  EXPECT_EQ(16, t->n_slots);  // the 100th is still made
  EXPECT_EQ(100, t->times_rehashed);
  const int notes = ERROR__ask_note_count();
  force_growth_test(t);
  EXPECT_EQ(16, t->n_slots);
  // A refused regrowth is still counted, so the number goes on from 101 to 102. The note is
  // written when the count reaches 101, which is why the second refusal stays silent.
  EXPECT_EQ(101, t->times_rehashed);
  EXPECT_EQ(notes + 1, ERROR__ask_note_count());
  force_growth_test(t);
  EXPECT_EQ(16, t->n_slots);
  EXPECT_EQ(102, t->times_rehashed);
  EXPECT_EQ(notes + 1, ERROR__ask_note_count());  // the first time only
  // Going back to the start is needed before reading, since a stream that was just written to must
  // be repositioned first.
  std::rewind(log);
  std::string text(4096, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), log));
  EXPECT_NE(std::string::npos,
            text.find("RT_HASH: rehashing a table 101 times. Maximum allowed: 100"));
  // The log is detached before the file is closed, so that later messages do not go to a closed
  // stream.
  ERROR__set_log_stream(nullptr);
  std::fclose(log);
}

TEST_F(RtHash, TheHundredAndFirstRegrowthIsAnInternalErrorWhenChecking) {
  MACH__checking_level = 1;
  RT_HASH_table_s* t = ints(7);
  for (int k = 0; k < 3; ++k) RT_HASH_add_key(t, &k, &k);
  // At checking level 1 the same limit raises an error where level 0 writes a note and carries on.
  // The slots stay at 8 in both cases, as the refusal comes before any change.
  t->times_rehashed = 100;
  const Raised r = caught([&] { force_growth_test(t); });
  EXPECT_EQ(ERROR_code_internal, r.code);
  EXPECT_EQ("RT_HASH: rehashing a table 101 times. Maximum allowed: 100", r.message);
  EXPECT_EQ(8, t->n_slots);
}

// ---- Deleting tables ----

struct Gone {
  std::vector<int> keys;
};

// Runs once for each entry that leaves the table, while its key can still be read. The key arrives
// untyped and is copied out as an int, so this fits int tables only.
void note_gone(RT_HASH_table_s*, void* key, void*, void* user) {
  int k;
  std::memcpy(&k, key, sizeof k);
  static_cast<Gone*>(user)->keys.push_back(k);
}

TEST_F(RtHash, DeletingTablesCallsTheEntryCallback) {
  Gone gone;
  RT_HASH_table_s* t =
      RT_HASH_create_table(RT_HASH_key_int, RT_HASH_data_int, nullptr, note_gone, &gone, 7, 1);
  for (int k = 0; k < 5; ++k) RT_HASH_add_key(t, &k, &k);
  const int two = 2;
  RT_HASH_delete_key(t, &two);
  EXPECT_EQ(std::vector<int>{2}, gone.keys);
  // Key 2 has already gone, so the quiet delete finds no entry and the callback must not run a
  // second time.
  RT_HASH_delete_key_quietly(t, &two);
  EXPECT_EQ(1u, gone.keys.size());
  // The order has to be taken while the table still exists. Deleting the table reports the
  // remaining entries in walk order, and the comparison skips the first recorded key, which is the
  // 2 deleted earlier.
  const std::vector<int> order = walk_ints(t);
  RT_HASH_delete_table(t);
  EXPECT_EQ(order, std::vector<int>(gone.keys.begin() + 1, gone.keys.end()));
  const Raised again = caught([&] { RT_HASH_delete_table(t); });
  EXPECT_EQ(1470002, again.code);
}

TEST_F(RtHash, DeleteTableAreaFreesItsArea) {
  Gone gone;
  RT_HASH_table_s* t =
      RT_HASH_create_table_area(RT_HASH_key_int, RT_HASH_data_int, nullptr, note_gone, &gone, 7, 1);
  const int area = t->area;
  ASSERT_NE(RT_HASH__ask_area(), area);
  EXPECT_STREQ("RT_HASH_TABLE", SM_ask_area_name(area));
  for (int k = 0; k < 50; ++k) RT_HASH_add_key(t, &k, &k);
  RT_HASH_delete_table_area(t);
  // Freeing the area releases the blocks together, but the entries still have to be reported one
  // by one, because the callback may have cleaning up to do for each.
  EXPECT_EQ(50u, gone.keys.size());
  bool still_there = false;
  for (int a = SM_next_area(-2); a != -2; a = SM_next_area(a)) still_there |= a == area;
  EXPECT_FALSE(still_there);

  // A table of the shared area gives back only its own blocks.
  RT_HASH_table_s* keep = ints(3);
  RT_HASH_table_s* shared = ints(3);
  const int k = 1;
  RT_HASH_add_key(keep, &k, &k);
  RT_HASH_add_key(shared, &k, &k);
  // This table lives in the module's area, which other tables share. Freeing that area would take
  // keep away as well.
  RT_HASH_delete_table_area(shared);
  EXPECT_EQ(1, RT_HASH_is_key_present(keep, &k));
}

// ---- Reports ----

// The reports of a few small tables, with the addresses that change from run to run masked.
std::string masked(std::string text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "0x") == 0) {
      size_t j = i + 2;
      while (j < text.size() && std::isxdigit(static_cast<unsigned char>(text[j]))) ++j;
      if (j - i - 2 >= 6) {
        out += "0x<address>";
        i = j;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

TEST_F(RtHash, StatisticsReportsMatchTheGoldenFile) {
  std::FILE* log = std::tmpfile();
  ERROR__set_log_stream(log);
  RT_HASH_table_s* empty = ints(3);
  RT_HASH_table_s* words = RT_HASH_create_table(RT_HASH_key_string, RT_HASH_data_unsigned, nullptr,
                                                nullptr, nullptr, 3, 1);
  const unsigned u = 4000000000u;
  RT_HASH_add_key(words, "ab", &u);
  RT_HASH_add_key(words, "", &u);
  // Looking up a missing key adds an access, so the statistics of this table cover a failed search
  // as well as the two adds.
  RT_HASH_is_key_present(words, "zz");
  RT_HASH_table_s* points = RT_HASH_create_table(RT_HASH_key_3double, RT_HASH_data_3float, nullptr,
                                                 nullptr, nullptr, 1, 2);
  const double p[3] = {1.5, -2, 1e-3};
  const float f[3] = {0.5f, 1, -3};
  RT_HASH_add_key(points, p, f);
  RT_HASH_table_s* pointers = RT_HASH_create_table(RT_HASH_key_pointer, RT_HASH_data_pointer,
                                                   nullptr, nullptr, nullptr, 1, 1);
  const void* kp = reinterpret_cast<void*>(uintptr_t(0x10));
  const void* dp = nullptr;
  RT_HASH_add_key(pointers, &kp, &dp);
  RT_HASH_table_s* tags =
      RT_HASH_create_table(RT_HASH_key_4tags, RT_HASH_data_double, nullptr, nullptr, nullptr, 1, 1);
  const uint32_t t4[4] = {1, 2, 3, 4};
  const double d = 0.25;
  RT_HASH_add_key(tags, t4, &d);
  // One step into a walk, so that this table is reported while a walk stands on its only entry;
  // the other tables are reported at rest.
  RT_HASH_rewind_table(tags);
  int end = 0;
  uint32_t kbuf[4];
  double dbuf;
  RT_HASH_get_next(tags, kbuf, &dbuf, &end);

  for (RT_HASH_output_qty_t q :
       {RT_HASH_output_summary, RT_HASH_output_slots, RT_HASH_output_entries}) {
    ERROR_lprintf("=== quantity %d\n", int(q));
    // The golden file fixes the text for these five tables in this order, so adding a key or a
    // lookup above changes the expected output. The print calls return 1470006 when they have done
    // their work.
    for (RT_HASH_table_s* t : {empty, words, points, pointers, tags})
      EXPECT_EQ(1470006, RT_HASH_print_statistics(t, RT_HASH_output_syslog, q));
  }
  ERROR_lprintf("=== all\n");
  EXPECT_EQ(1470006, RT_HASH_print_all_statistics(RT_HASH_output_syslog, RT_HASH_output_summary));
  ERROR__set_log_stream(nullptr);
  std::rewind(log);
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, log)) > 0) text.append(buffer, n);
  std::fclose(log);
  text = masked(text);
  // The storage figures of the shared area depend on the block sizes; mask them too.
  const std::string usage = "Maximum bytes in use: ";
  const size_t at = text.find(usage);
  ASSERT_NE(std::string::npos, at);
  const size_t line_end = text.find('\n', at);
  text.replace(at, line_end - at, usage + "<n>, Current bytes in use: <n>");

  const std::string golden_path = source_file("kelp/rt_hash/testdata/statistics.golden");
  std::ifstream in(golden_path, std::ios::binary);
  // Read in binary so that line ends are compared as they are. If the file is missing, golden is
  // empty, the actual text is written out beside the build, and only then does the assertion on
  // the stream fail.
  const std::string golden((std::istreambuf_iterator<char>(in)), {});
  // What came out is left beside the build for a look when it differs.
  if (golden != text) std::ofstream(std::string(ZR_BINARY_DIR) + "/statistics.actual") << text;
  ASSERT_TRUE(in) << golden_path;
  EXPECT_EQ(golden, text);
}

TEST_F(RtHash, StatisticsToStandardOutput) {
  RT_HASH_table_s* t = ints(3);
  testing::internal::CaptureStdout();
  EXPECT_EQ(1470006, RT_HASH_print_statistics(t, RT_HASH_output_stdout, RT_HASH_output_summary));
  const std::string text = testing::internal::GetCapturedStdout();
  EXPECT_EQ(0u, text.find("Table resides at 0x"));
  EXPECT_NE(std::string::npos, text.find("Number of slots = 4\n"));
  EXPECT_EQ(std::string::npos, text.find("Average comparisons"));  // no accesses yet

  // Values on both sides of the valid range are tried, 2 here and -1 below. Each message names the
  // function that was called.
  const Raised bad =
      caught([&] { RT_HASH_print_statistics(t, RT_HASH_output_t(2), RT_HASH_output_summary); });
  EXPECT_EQ(ERROR_code_internal, bad.code);
  EXPECT_EQ("RT_HASH_print_statistics passed bad where 2", bad.message);
  EXPECT_EQ("RT_HASH_print_all_statistics passed bad where -1",
            caught([] {
              RT_HASH_print_all_statistics(RT_HASH_output_t(-1), RT_HASH_output_summary);
            }).message);
}

TEST_F(RtHash, HashDebuggingLogsEachStep) {
  ::setenv("ZRII_DEBUG", "RT_HASH", 1);
  MACH__checking_level = 1;
  std::FILE* log = std::tmpfile();
  ERROR__set_log_stream(log);
  const int key = 2257515;  // reduced: f is below 1e-7
  // Hashed before the table exists, so that the lines of this one call stand at the very start of
  // the log, where the comparison below expects them.
  RT_HASH__slot_of(RT_HASH_key_int, &key, 8);
  RT_HASH_table_s* t = ints(3);
  // The first add stores the key, and the second finds it there and logs that an existing key was
  // added quietly.
  RT_HASH_add_key_quietly(t, &key, &key);
  RT_HASH_add_key_quietly(t, &key, &key);
  // Any int that is not a key will do: the slot count of ints(3) is 4, while the table holds only
  // 2257515.
  RT_HASH_delete_key_quietly(t, &t->n_slots);
  ERROR__set_log_stream(nullptr);
  std::rewind(log);
  std::string text(8192, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), log));
  std::fclose(log);
  EXPECT_EQ(0u, text.find("RT_HASH: Integer Key: 2257515 yields effective key: 2257515\n"
                          "RT_HASH: needs to reduce effective key from 2257515\n"
                          "RT_HASH: to 34\n"
                          "RT_HASH: Effective key: 34 ("))
      << text;
  EXPECT_NE(std::string::npos, text.find("RT_HASH asked to quietly add existing key.\n"));
  EXPECT_NE(std::string::npos, text.find("RT_HASH asked to quietly delete a missing key.\n"));
}

}  // namespace
