/*
 * Maps keys of one to three 32-bit words to pointers by hashing the key to one of a fixed number
 * of buckets and scanning that bucket from its start. Setting, looking up and deleting share one
 * path: check the key length, hash, then find the key's index in the bucket. Entries stay packed
 * and in insertion order, and iteration relies on that. The cursor is kept in the table record, so
 * an iteration begins with a first call that resets it.
 */
#include "kelp/hashtable/hashtable.h"

#include <cstring>

#include "kelp/array/array.h"
#include "kelp/error/error.h"
#include "kelp/sm/sm.h"

namespace {

constexpr uint32_t kBuckets = HASHTABLE_NUM_BUCKETS;

/* The entry holds three words: any other key length would read or write past it. */
void check_key_length(const HASHTABLE_t* table) {
  if (table->key_length < 1 || table->key_length > HASHTABLE_MAX_KEY_WORDS)
    ERROR_internal(ERROR_line, "HASHTABLE: key length %d is not 1 to 3", table->key_length);
}

bool same_key(const HASHTABLE_entry_s& entry, const uint32_t* key, int n) {
  for (int i = 0; i < n; ++i)
    if (entry.key[i] != key[i]) return false;
  return true;
}

HASHTABLE_bucket_s& bucket_of(HASHTABLE_t* table, const uint32_t* key) {
  // Checked on every keyed call, not just at creation, because the length sits in a record the
  // caller owns and bounds every key read and copy.
  check_key_length(table);
  return table->buckets[HASHTABLE__bucket_of(key, table->key_length)];
}

int find(const HASHTABLE_bucket_s& bucket, const uint32_t* key, int n) {
  for (int i = 0; i < bucket.count; ++i)
    if (same_key(bucket.entries[i], key, n)) return i;
  return -1;
}

HASHTABLE_entry_s* advance(HASHTABLE_t* table) {
  // The cursor starts a bucket at -1 when reset, so stepping before looking lands on entry 0.
  // After the end the bucket number stays at 1009 and further calls return null again.
  ++table->cursor_position;
  // Checked against the current count: the table may have changed since the last step.
  while (table->cursor_bucket < HASHTABLE_NUM_BUCKETS &&
         table->cursor_position >= table->buckets[table->cursor_bucket].count) {
    ++table->cursor_bucket;
    table->cursor_position = 0;
  }
  if (table->cursor_bucket >= HASHTABLE_NUM_BUCKETS) return nullptr;
  return &table->buckets[table->cursor_bucket].entries[table->cursor_position];
}

// A null key is how the value-only iteration shares the key-and-value path.
void copy_key(const HASHTABLE_t* table, const HASHTABLE_entry_s* entry, uint32_t* key) {
  if (entry != nullptr && key != nullptr)
    std::memcpy(key, entry->key, sizeof(uint32_t) * static_cast<size_t>(table->key_length));
}

}  // namespace

int HASHTABLE__bucket_of(const uint32_t* key, int n) {
  uint32_t h = key[0] % kBuckets;
  // A remainder below 1009 fits in ten bits, so the OR joins the words without overlap, and three
  // words need only 30 bits. Key {1, 2, 3} gives 1, then 1026, then 1050627, which is 258 modulo
  // 1009.
  for (int i = 1; i < n; ++i) h = (h << 10) | (key[i] % kBuckets);
  if (n > 1) h %= kBuckets;
  return static_cast<int>(h);
}

void HASHTABLE_new(HASHTABLE_t* table, int key_length, int /*size*/) {
  table->key_length = key_length;
  check_key_length(table);
  for (HASHTABLE_bucket_s& bucket : table->buckets) bucket = {0, HASHTABLE_GROWTH_STEP, 0, nullptr};
  // Parks the cursor past the last bucket, so a next call made before any first call returns null.
  table->cursor_bucket = HASHTABLE_NUM_BUCKETS;
  table->cursor_position = -1;
}

void HASHTABLE_set_elt(HASHTABLE_t* table, const uint32_t* key, void* value) {
  HASHTABLE_bucket_s& bucket = bucket_of(table, key);
  const int n = table->key_length;
  const int at = find(bucket, key, n);
  if (at >= 0) {
    bucket.entries[at].value = value;
    return;
  }
  // The bucket is a growable array in the persistent area; its record keeps its own names.
  ARRAY_char_t array = {bucket.count, bucket.step, bucket.capacity,
                        reinterpret_cast<char*>(bucket.entries)};
  // Asks for room for one more entry. The bucket's own count goes up only below, once the capacity
  // is known to suffice.
  ARRAY_chg_siz_area(ARRAY_persistent_area, &array, bucket.count + 1,
                     int(sizeof(HASHTABLE_entry_s)));
  bucket.entries = reinterpret_cast<HASHTABLE_entry_s*>(array.data);
  bucket.capacity = array.capacity;
  // A refused growth that the storage manager's handler did not raise stores nothing.
  if (bucket.entries == nullptr || bucket.capacity <= bucket.count) return;
  HASHTABLE_entry_s& entry = bucket.entries[bucket.count++];
  entry = {value, {0, 0, 0}};
  std::memcpy(entry.key, key, sizeof(uint32_t) * static_cast<size_t>(n));
}

void* HASHTABLE_elt(HASHTABLE_t* table, const uint32_t* key) {
  HASHTABLE_bucket_s& bucket = bucket_of(table, key);
  const int at = find(bucket, key, table->key_length);
  return at >= 0 ? bucket.entries[at].value : nullptr;
}

void HASHTABLE_del_elt(HASHTABLE_t* table, const uint32_t* key) {
  HASHTABLE_bucket_s& bucket = bucket_of(table, key);
  const int at = find(bucket, key, table->key_length);
  if (at < 0) return;
  // The ranges overlap, hence memmove. With four entries and index 1 deleted, two entries move;
  // deleting the last moves none. The capacity stays as it was.
  std::memmove(&bucket.entries[at], &bucket.entries[at + 1],
               sizeof(HASHTABLE_entry_s) * static_cast<size_t>(bucket.count - at - 1));
  --bucket.count;
}

int HASHTABLE_size(const HASHTABLE_t* table) {
  int size = 0;
  for (const HASHTABLE_bucket_s& bucket : table->buckets) size += bucket.count;
  return size;
}

void* HASHTABLE_first_val(HASHTABLE_t* table) { return HASHTABLE_first_key_val(table, nullptr); }

void* HASHTABLE_next_val(HASHTABLE_t* table) { return HASHTABLE_next_key_val(table, nullptr); }

void* HASHTABLE_first_key_val(HASHTABLE_t* table, uint32_t* key) {
  table->cursor_bucket = 0;
  table->cursor_position = -1;
  return HASHTABLE_next_key_val(table, key);
}

void* HASHTABLE_next_key_val(HASHTABLE_t* table, uint32_t* key) {
  HASHTABLE_entry_s* entry = advance(table);
  if (entry == nullptr) return nullptr;
  copy_key(table, entry, key);
  return entry->value;
}

void HASHTABLE_delete(HASHTABLE_t* table) {
  for (HASHTABLE_bucket_s& bucket : table->buckets) {
    if (bucket.entries != nullptr) SM_free(bucket.entries);
    // With the pointer back to null, a second delete frees nothing.
    bucket = {0, HASHTABLE_GROWTH_STEP, 0, nullptr};
  }
  table->cursor_bucket = HASHTABLE_NUM_BUCKETS;
  table->cursor_position = -1;
}
