/*
 * Exercises the hash table through its C interface and, where placement or growth matters, by
 * reading the bucket records directly. The fixture initialises the machine and storage modules,
 * then gives each case a fresh table with one-word keys, which a case can swap for longer ones.
 * Small integers cast to pointers serve as values. Bucket numbers are also compared with a
 * committed vector file, and that file with the output of the script that generates it.
 */
#include "kelp/hashtable/hashtable.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

namespace {

constexpr char kVectors[] = ZR_SOURCE_DIR "/kelp/hashtable/testdata/bucket_vectors.txt";
constexpr char kVectorScript[] = ZR_SOURCE_DIR "/kelp/hashtable/testdata/bucket_vectors.py";

// Gives the code of the library exception that f raises, or 0 when f returns normally. Exceptions
// of other types pass through and fail the test.
int raised_code(const std::function<void()>& f) {
  try {
    f();
  } catch (Kez::Error::Exception& ex) {
    return ex.askCode();
  }
  return 0;
}

// The table stores these pointers without following them, so any number will do. Zero becomes a
// null value, which ends an iteration early.
void* value(uintptr_t v) { return reinterpret_cast<void*>(v); }

class Hashtable : public ::testing::Test {
 protected:
  void SetUp() override {
    MACH_init_module();
    SM_init_module();
    table = std::make_unique<HASHTABLE_t>();
    HASHTABLE_new(table.get(), 1, 100);
  }
  void TearDown() override { HASHTABLE_delete(table.get()); }
  void renew(int words) {
    // The old table must be deleted first: HASHTABLE_new overwrites the entry pointers without
    // freeing them.
    HASHTABLE_delete(table.get());
    HASHTABLE_new(table.get(), words, 0);
  }
  // Stops at the first null, so it lists the whole table only when no stored value is null.
  std::vector<uintptr_t> values() {
    std::vector<uintptr_t> out;
    for (void* v = HASHTABLE_first_val(table.get()); v != nullptr;
         v = HASHTABLE_next_val(table.get()))
      out.push_back(reinterpret_cast<uintptr_t>(v));
    return out;
  }
  std::unique_ptr<HASHTABLE_t> table;
};

TEST_F(Hashtable, EntryIsPointerAndThreeWords) {
  // The three key words take 12 bytes, rounded up to pointer alignment: 8 + 16 = 24 with 8-byte
  // pointers, 4 + 12 = 16 with 4-byte ones.
  EXPECT_EQ(sizeof(HASHTABLE_entry_s),
            sizeof(void*) + ((3 * 4 + alignof(void*) - 1) / alignof(void*)) * alignof(void*));
}

TEST_F(Hashtable, SetTwiceKeepsOneEntry) {
  uint32_t key = 7;
  HASHTABLE_set_elt(table.get(), &key, value(1));
  HASHTABLE_set_elt(table.get(), &key, value(2));
  EXPECT_EQ(HASHTABLE_size(table.get()), 1);
  EXPECT_EQ(HASHTABLE_elt(table.get(), &key), value(2));
}

TEST_F(Hashtable, KeysOfOneBucketStaySeparate) {
  uint32_t zero = 0, wrap = 1009;
  EXPECT_EQ(HASHTABLE__bucket_of(&wrap, 1), 0);
  HASHTABLE_set_elt(table.get(), &zero, value(10));
  HASHTABLE_set_elt(table.get(), &wrap, value(20));
  EXPECT_EQ(table->buckets[0].count, 2);
  EXPECT_EQ(HASHTABLE_elt(table.get(), &zero), value(10));
  EXPECT_EQ(HASHTABLE_elt(table.get(), &wrap), value(20));
  // 2018 is twice 1009, so this key also falls in bucket 0, and the look-up must compare and
  // reject both entries instead of meeting an empty bucket.
  uint32_t absent = 2018;
  EXPECT_EQ(HASHTABLE_elt(table.get(), &absent), nullptr);
}

TEST_F(Hashtable, BucketGrowsBySix) {
  const HASHTABLE_bucket_s& b = table->buckets[5];
  EXPECT_EQ(b.capacity, 0);
  EXPECT_EQ(b.entries, nullptr);
  for (uint32_t i = 0; i < 7; ++i) {
    // The keys 5, 1014, 2023 and so on to 6059 all leave remainder 5, so one bucket takes all
    // seven entries.
    uint32_t key = 5 + 1009 * i;
    HASHTABLE_set_elt(table.get(), &key, value(i + 1));
    EXPECT_EQ(b.capacity, i < 6 ? 6 : 12) << "after entry " << i + 1;
  }
  EXPECT_EQ(b.count, 7);
  EXPECT_EQ(b.step, 6);
}

TEST_F(Hashtable, NullValueLooksAbsent) {
  uint32_t key = 3;
  HASHTABLE_set_elt(table.get(), &key, nullptr);
  // The size counts entries and not values, so it still shows the key that the look-up and the
  // iteration can't tell from an absent one.
  EXPECT_EQ(HASHTABLE_size(table.get()), 1);
  EXPECT_EQ(HASHTABLE_elt(table.get(), &key), nullptr);
  EXPECT_EQ(HASHTABLE_first_val(table.get()), nullptr);
}

TEST_F(Hashtable, DeleteEmptiesAndAllowsReuse) {
  // The value is k + 1 because key 0 would otherwise store null.
  for (uint32_t k = 0; k < 50; ++k) HASHTABLE_set_elt(table.get(), &k, value(k + 1));
  HASHTABLE_delete(table.get());
  EXPECT_EQ(HASHTABLE_first_val(table.get()), nullptr);
  EXPECT_EQ(HASHTABLE_size(table.get()), 0);
  uint32_t k = 4;
  HASHTABLE_set_elt(table.get(), &k, value(9));
  EXPECT_EQ(HASHTABLE_elt(table.get(), &k), value(9));
}

TEST_F(Hashtable, IterationOrderBucketsThenInsertionAfterDeletion) {
  // Bucket 2 gets 2, 1011, 2020, 3029; bucket 1 gets 1; then 1011 is deleted.
  for (uint32_t k : {2u, 1011u, 2020u, 1u, 3029u}) HASHTABLE_set_elt(table.get(), &k, value(k));
  uint32_t gone = 1011;
  HASHTABLE_del_elt(table.get(), &gone);
  HASHTABLE_del_elt(table.get(), &gone);  // absent: ignored
  EXPECT_EQ(table->buckets[2].capacity, 6);
  // Key 1 was inserted fourth but comes first, since bucket 1 is visited before bucket 2. The
  // capacity of 6 above shows that deletion doesn't shrink a bucket.
  EXPECT_EQ(values(), (std::vector<uintptr_t>{1, 2, 2020, 3029}));
  uint32_t k = 1011;
  HASHTABLE_set_elt(table.get(), &k, value(k));  // re-entered at the end of its bucket
  EXPECT_EQ(values(), (std::vector<uintptr_t>{1, 2, 2020, 3029, 1011}));
}

TEST_F(Hashtable, KeyValIterationCopiesKeys) {
  renew(3);
  uint32_t a[3] = {1, 2, 3}, b[3] = {1, 2, 4};
  HASHTABLE_set_elt(table.get(), a, value(1));
  HASHTABLE_set_elt(table.get(), b, value(2));
  EXPECT_EQ(HASHTABLE_size(table.get()), 2);
  std::vector<std::vector<uint32_t>> keys;
  uint32_t key[3];
  for (void* v = HASHTABLE_first_key_val(table.get(), key); v != nullptr;
       v = HASHTABLE_next_key_val(table.get(), key))
    keys.push_back({key[0], key[1], key[2]});
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_NE(keys[0], keys[1]);
  // The two keys hash to different buckets, so their order follows the hash and not the insertion;
  // the test accepts either order.
  for (const auto& k : keys)
    EXPECT_TRUE(k == std::vector<uint32_t>({1, 2, 3}) || k == std::vector<uint32_t>({1, 2, 4}));
}

// Emptying a bucket under the cursor never reads past its entries.
TEST_F(Hashtable, ChangingTableDuringIteration) {
  for (uint32_t k : {3u, 1012u, 2021u, 9u}) HASHTABLE_set_elt(table.get(), &k, value(k));
  EXPECT_EQ(HASHTABLE_first_val(table.get()), value(3));
  EXPECT_EQ(HASHTABLE_next_val(table.get()), value(1012));
  // The cursor stands at position 1 of bucket 3 when that bucket becomes empty. The next step
  // compares position 2 with a count of 0 and moves on to bucket 9.
  for (uint32_t k : {3u, 1012u, 2021u}) HASHTABLE_del_elt(table.get(), &k);
  EXPECT_EQ(HASHTABLE_next_val(table.get()), value(9));
  EXPECT_EQ(HASHTABLE_next_val(table.get()), nullptr);
  EXPECT_EQ(HASHTABLE_next_val(table.get()), nullptr);
}

TEST_F(Hashtable, KeyLengthOutsideOneToThreeIsInternalError) {
  for (int n : {0, 4, -1}) {
    HASHTABLE_t other;
    EXPECT_EQ(raised_code([&] { HASHTABLE_new(&other, n, 0); }), 65) << n;
    uint32_t key[4] = {1, 2, 3, 4};
    // HASHTABLE_new stores the length before it checks it, so the bad length is still in the
    // record here. The check raises before the buckets, which were never set up, are touched.
    EXPECT_EQ(raised_code([&] { HASHTABLE_set_elt(&other, key, value(1)); }), 65) << n;
  }
}

TEST_F(Hashtable, MultiWordKeysCompareAllWords) {
  renew(2);
  // The second key differs only in its last word and the third has the first one's words swapped,
  // so both the position and the value of each word must count.
  uint32_t a[2] = {5, 6}, b[2] = {5, 7}, c[2] = {6, 5};
  HASHTABLE_set_elt(table.get(), a, value(1));
  HASHTABLE_set_elt(table.get(), b, value(2));
  HASHTABLE_set_elt(table.get(), c, value(3));
  EXPECT_EQ(HASHTABLE_elt(table.get(), a), value(1));
  EXPECT_EQ(HASHTABLE_elt(table.get(), b), value(2));
  EXPECT_EQ(HASHTABLE_elt(table.get(), c), value(3));
  EXPECT_EQ(HASHTABLE_size(table.get()), 3);
}

TEST(HashtableVectors, BucketsMatchCommittedVectors) {
  std::ifstream in(kVectors);
  ASSERT_TRUE(in) << "missing bucket_vectors.txt";
  std::string line;
  int lines = 0;
  // Each line holds the number of key words, the words themselves and the expected bucket.
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    int n = 0;
    fields >> n;
    ASSERT_TRUE(n >= 1 && n <= 3) << line;
    uint32_t key[3] = {0, 0, 0};
    for (int i = 0; i < n; ++i) fields >> key[i];
    int bucket = -1;
    fields >> bucket;
    EXPECT_EQ(HASHTABLE__bucket_of(key, n), bucket) << line;
    ++lines;
  }
  // An empty or cut-off file would otherwise pass with few or no comparisons made.
  EXPECT_GT(lines, 100);
}

TEST(HashtableVectors, VectorsAreTheScriptsOutput) {
  const std::string python = "/usr/bin/python3";
  // Checked before the pipe is opened, because popen starts a shell and can succeed even when the
  // interpreter is absent.
  ASSERT_EQ(access(python.c_str(), X_OK), 0) << "install the Debian package python3";
  FILE* pipe = popen((python + " " + kVectorScript).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string generated;
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) generated.append(chunk, got);
  // The output has been read to its end by now. A zero status means that the script ran and exited
  // normally, so a partial output isn't taken for the full one.
  ASSERT_EQ(pclose(pipe), 0);
  std::ifstream in(kVectors);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(generated, text.str()) << "regenerate bucket_vectors.txt with bucket_vectors.py";
}

}  // namespace
