/*
 * Keeps hash tables whose key and data kinds are chosen at run time, with colliding entries
 * chained in singly linked lists. A keyed operation measures and checks its key, finds the slot
 * and entry with lookup, acts on the entry, and then normally lets check_growth decide whether the
 * slots should double. The counters that lookup keeps in the table drive that decision, while
 * walks in progress hold it back. Live tables are linked in a module list, so RT_HASH_init_module
 * must run before a table is created, and again after the storage manager starts a new run.
 * Entries come from the module's shared area or from an area owned by one table.
 */
#include "kelp/rt_hash/rt_hash.h"

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/rdebug/rdebug.h"
#include "kelp/sm/sm_private.h"
#include "kelp/str/str.h"

// One block holds the link, the data and the key. The data comes first because its size is fixed
// per table, so the key's offset is known without storing a length in each node, even for strings
// of varying length.
struct RT_HASH_node_s {
  RT_HASH_node_s* next;  // the data, then the key, follow at offset sizeof(RT_HASH_node_s)
};

namespace {

constexpr const char* source = "kelp/rt_hash/rt_hash";

const ERROR_code_message_s messages[] = {
    {1470001, "RT_HASH can not create hash table"},
    {1470002, "RT_HASH can not delete hash table"},
    {1470003, "RT_HASH asked to add an existing key"},
    {1470004, "RT_HASH asked about missing key"},
    {1470005, "RT_HASH has a corrupt table"},
    {1470006, "RT_HASH has a valid table"},
    {1470007, "RT_HASH string key is too long"},
    {1470008, "RT_HASH table missing comparator"},
    {1470009, "RT_HASH module not initialized"},
    {1470010, "RT_HASH table does not have 3DVEC keys"},
    {1470011, "RT_HASH expected length less than required length"},
    {0, nullptr},
};

// Valid kinds run from 0 to 6 for keys and for data alike. Both size tables are indexed by the
// kind, so their order has to follow the enumerators.
constexpr int n_kinds = 7;
// The extra byte is for the terminating NUL. The size assertion below fixes this at 280 - 24 = 256
// bytes, so the longest string key has 255 characters.
constexpr int string_key_bytes = RT_HASH_MAX_STRING_KEY + 1;
// The string entry is the upper limit, not what a node takes: insert stores only the bytes that
// key_length measured.
constexpr int key_sizes[n_kinds] = {string_key_bytes, 4, 12, 24, int(sizeof(void*)), 4, 16};
constexpr int data_sizes[n_kinds] = {4, 4, 8, 4, int(sizeof(void*)), 12, 24};
// Must stay the maximum of data_sizes, because iteration copies data into buffers of this size.
constexpr int largest_data = 24;
// A sorted-walk record: the key in the first 256 bytes, the data in the next 24.
constexpr size_t record_bytes = string_key_bytes + largest_data;
static_assert(record_bytes == 280, "sorted-walk records keep their size");
static_assert(sizeof(void*) <= largest_data, "a pointer fits the record's data part");

// The fraction of key times this constant scatters neighbouring keys: keys 1, 2 and 3 give about
// 0.618, 0.236 and 0.854, which in a table of 10 slots are slots 6, 2 and 8.
constexpr double golden_fraction = 0.6180339887;
// A product whose fraction is this close to zero would land in the first slot, so slot_of hashes a
// shortened key instead.
constexpr double reduce_below = 1e-7;
constexpr int max_rehash = 100;
// The count of costly checks must pass this, so the eleventh one makes a growth due.
constexpr int growth_patience = 10;
// Compared with a squared distance, so two points count as equal when they are at most 1e-10
// apart.
constexpr double point_tolerance = 1e-20;

// Module state.
struct TableLink {
  // Links are taken from the shared area even for a table with an area of its own, so they are
  // freed separately from the table.
  TableLink* newer;
  TableLink* older;
  RT_HASH_table_s* table;
};
bool started = false;
SM__Hold area_hold;  // the storage manager's run the module started in
int rt_area = -1;
TableLink* newest_table = nullptr;
int eff_key_shift = 16;
const unsigned long eff_key_mask = 0xFFFFFFFFul;

// The flag alone is not enough: it stays true when the storage manager begins a new run, while
// rt_area and the list still refer to the old one.
bool running() { return started && area_hold.current(); }

bool hash_debug() { return MACH__checking_level > 0 && RDEBUG_ask_hash_debug() == 1; }

// Addresses as "0x" and hex digits whatever the C library's %p prints.
uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// ---- Entries ----

char* data_of(RT_HASH_node_s* n) { return reinterpret_cast<char*>(n) + sizeof(RT_HASH_node_s); }
// Only valid with the table the node belongs to, since the offset depends on that table's data
// size.
char* key_of(const RT_HASH_table_s* t, RT_HASH_node_s* n) { return data_of(n) + t->data_size; }

// Copies instead of casting because a stored key may be misaligned: with 8-byte pointers and
// 4-byte data the key starts at offset 12, which is no place to read a double directly.
double get_double(const void* p, int i) {
  double v;
  std::memcpy(&v, static_cast<const char*>(p) + i * sizeof v, sizeof v);
  return v;
}
float get_float(const void* p, int i) {
  float v;
  std::memcpy(&v, static_cast<const char*>(p) + i * sizeof v, sizeof v);
  return v;
}
unsigned get_u32(const void* p, int i) {
  uint32_t v;
  std::memcpy(&v, static_cast<const char*>(p) + i * sizeof v, sizeof v);
  return v;
}
int get_i32(const void* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
const void* get_pointer(const void* p) {
  const void* v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// The coordinate i of a point key, widened to double.
double coordinate(int key_type, const void* key, int i) {
  return key_type == RT_HASH_key_3float ? double(get_float(key, i)) : get_double(key, i);
}

// ---- Argument checks ----

void check_table(const RT_HASH_table_s* t) {
  if (t == nullptr) ERROR_internal(source, __LINE__, "process_in_table called with bad input");
}

// Every operation that takes a key comes here first: a string key longer than the key slots
// of the sorted walk and of RT_HASH_get_next would overrun them, at any checking level.
size_t key_length(const RT_HASH_table_s* t, const void* key) {
  // Returns the number of bytes to copy for the key, including a string's NUL: "abc" gives 4,
  // while an int key gives its fixed 4.
  check_table(t);
  if (key == nullptr) ERROR_internal(source, __LINE__, "process_in_table called with bad input");
  if (t->key_type != RT_HASH_key_string) return size_t(t->key_size);
  const char* s = static_cast<const char*>(key);
  // The bounded scan stops after 256 bytes, so an overlong or unterminated string is not followed
  // further. A string of 255 characters passes and one of 256 is refused.
  const size_t n = strnlen(s, string_key_bytes);
  if (n >= string_key_bytes)
    ERROR_raise(source, __LINE__, RT_HASH_err_key_too_long, "Key %s too long", s);
  return n + 1;
}

// ---- Hashing ----

unsigned string_effective_key(const unsigned char* s) {
  unsigned k = 0;
  unsigned w = 1;
  for (int i = 0; s[i] != '\0'; ++i) {
    k += s[i] * w;
    w = i % 5 == 4 ? 1u : w * 97u;
  }
  return k;
}

// Dividing by the position makes order count: tags (1,0,0,0) sum to about 0.618 and (0,1,0,0) to
// about 0.309.
unsigned four_tags_effective_key(const void* key) {
  double s = 0.0;
  for (int i = 1; i <= 4; ++i) {
    double whole;
    s += std::modf(double(get_u32(key, i - 1)) * golden_fraction, &whole) / i;
  }
  // The sum stays below 1 + 1/2 + 1/3 + 1/4, about 2.0833, and the factor brings that to just
  // under 1. The scaled result therefore fits in 32 bits.
  return unsigned(uint64_t(std::trunc(s * 0.4798464491362764 * 4294967295.0)));
}

// The default case can assume four tags: slot_of sends point keys another way, and effective_key
// has already rejected unknown kinds before this is called.
void log_effective_key(int key_type, const void* key, unsigned k) {
  switch (key_type) {
    case RT_HASH_key_string:
      ERROR_lprintf("RT_HASH: String Key: %s yields effective key: %ld\n",
                    static_cast<const char*>(key), long(k));
      break;
    case RT_HASH_key_int:
      ERROR_lprintf("RT_HASH: Integer Key: %d yields effective key: %ld\n", get_i32(key), long(k));
      break;
    case RT_HASH_key_pointer:
      ERROR_lprintf("RT_HASH: Pointer Key: 0x%" PRIxPTR " yields effective key: %ld\n",
                    address(get_pointer(key)), long(k));
      break;
    case RT_HASH_key_tag:
      ERROR_lprintf("RT_HASH: Tag Key: %d yields effective key: %ld\n", get_i32(key), long(k));
      break;
    default:
      ERROR_lprintf("RT_HASH: 4 Tags Key: (%d,%d,%d,%d) yields effective key: %ld\n",
                    int(get_u32(key, 0)), int(get_u32(key, 1)), int(get_u32(key, 2)),
                    int(get_u32(key, 3)), long(k));
      break;
  }
}

// Reduces a key to 32 bits for slot_of. Signed ints are taken by their bits, so -1 becomes
// 4294967295. Point kinds have no effective key and end in the error of the default case.
unsigned effective_key(int key_type, const void* key) {
  switch (key_type) {
    case RT_HASH_key_string:
      return string_effective_key(static_cast<const unsigned char*>(key));
    case RT_HASH_key_int:
    case RT_HASH_key_tag:
      return get_u32(key, 0);
    case RT_HASH_key_pointer:
      // Only the low 32 bits take part; equality still compares the whole pointer.
      return unsigned(address(get_pointer(key)));
    case RT_HASH_key_4tags:
      return four_tags_effective_key(key);
    default:
      ERROR_internal(source, __LINE__, "Bad key type: %d", key_type);
  }
}

// Returns a slot from 0 to n_slots - 1. It depends on n_slots, so a slot number found before a
// regrowth means nothing after it.
int slot_of(int key_type, const void* key, int n_slots) {
  if (key_type == RT_HASH_key_3float || key_type == RT_HASH_key_3double) {
    unsigned h = 0;
    // The sum ignores the order of the coordinates, so (1,2,3) and (3,2,1) share a slot and are
    // told apart by keys_equal. Unsigned wrapping does no harm before the modulo.
    for (int i = 0; i < 3; ++i) h += OM_hash_double(coordinate(key_type, key, i));
    return int(h % unsigned(n_slots));
  }
  const bool debug = hash_debug();
  unsigned k = effective_key(key_type, key);
  if (debug) log_effective_key(key_type, key, k);
  double whole;
  double f = std::modf(double(k) * golden_fraction, &whole);
  // Zero is left out because shifting it changes nothing: its fraction stays 0 and it belongs in
  // slot 0. The shift is done once, and the new fraction is used whatever it is.
  if (f <= reduce_below && k != 0) {
    if (debug) ERROR_lprintf("RT_HASH: needs to reduce effective key from %ld\n", long(k));
    k = unsigned((k >> eff_key_shift) & eff_key_mask);
    if (debug) ERROR_lprintf("RT_HASH: to %ld\n", long(k));
    f = std::modf(double(k) * golden_fraction, &whole);
  }
  if (debug)
    ERROR_lprintf("RT_HASH: Effective key: %ld (%Lg) results in scale of %g\n", long(k),
                  static_cast<long double>(k) * static_cast<long double>(golden_fraction), f);
  // The fraction is below 1, so the result stays below n_slots. For key 3 and 101 slots, 0.8541 *
  // 101 is 86.27, which gives slot 86.
  return int(double(n_slots) * f);
}

// The table's comparator is consulted only for string and point keys, with the stored key first,
// and 0 means equal. It sees only keys of one chain, so it cannot make keys equal that hash to
// different slots.
bool keys_equal(const RT_HASH_table_s* t, const void* stored, const void* key) {
  switch (t->key_type) {
    case RT_HASH_key_string:
      if (t->compare != nullptr) return t->compare(stored, key) == 0;
      return std::strcmp(static_cast<const char*>(stored), static_cast<const char*>(key)) == 0;
    case RT_HASH_key_int:
    case RT_HASH_key_tag:
    case RT_HASH_key_pointer:
    case RT_HASH_key_4tags:
      return std::memcmp(stored, key, size_t(t->key_size)) == 0;
    case RT_HASH_key_3float:
    case RT_HASH_key_3double: {
      if (t->compare != nullptr) return t->compare(stored, key) == 0;
      double d2 = 0.0;
      for (int i = 0; i < 3; ++i) {
        const double d = coordinate(t->key_type, stored, i) - coordinate(t->key_type, key, i);
        d2 += d * d;
      }
      return d2 <= point_tolerance;
    }
    default:
      ERROR_internal(source, __LINE__, "Bad key type: %d", t->key_type);
  }
}

// Counts stay meaningful as a ratio: both halve rather than overflow on a long-lived table.
void count_access(RT_HASH_table_s* t, int comparisons) {
  // Tested before the additions, because signed overflow would be undefined.
  if (t->total_accesses >= INT_MAX - 1 || t->total_comparisons >= INT_MAX - comparisons) {
    t->total_accesses /= 2;
    t->total_comparisons /= 2;
  }
  t->total_accesses++;
  t->total_comparisons += comparisons;
}

// On a hit, previous is the entry before node, or null at the head of the chain. On a miss, node
// is null but slot is still right, so insert can use it without hashing again. It holds only until
// the table changes.
struct Found {
  int slot;
  RT_HASH_node_s* node;
  RT_HASH_node_s* previous;
};

// Counts an access for hits and misses alike. A miss compares the whole chain, and an empty slot
// adds an access with no comparisons, which lowers the average that check_growth reads.
Found lookup(RT_HASH_table_s* t, const void* key) {
  Found f{slot_of(t->key_type, key, t->n_slots), nullptr, nullptr};
  int comparisons = 0;
  for (RT_HASH_node_s* n = t->slots[f.slot]; n != nullptr; f.previous = n, n = n->next) {
    ++comparisons;
    if (keys_equal(t, key_of(t, n), key)) {
      f.node = n;
      break;
    }
  }
  count_access(t, comparisons);
  return f;
}

// ---- Growth ----

void print_statistics(const RT_HASH_table_s* t, int where, int quantity);

// Doubles the slots and relinks the existing nodes. No node is copied or freed, so node pointers
// held by a caller, such as the one in Found, stay valid, but slot numbers do not.
void regrow(RT_HASH_table_s* t) {
  const int old_slots = t->n_slots;
  // Guards the doubling: 1073741823 slots still double to 2147483646, and anything larger is
  // capped at INT_MAX. A table already at the cap has nowhere to grow.
  const int new_slots = old_slots > INT_MAX / 2 ? INT_MAX : old_slots * 2;
  if (new_slots == old_slots) return;
  if (hash_debug()) {
    ERROR_lprintf(
        "RT_HASH: Increasing slots for table with %d total accesses, %d active keys from %d to "
        "%d\n",
        t->total_accesses, t->n_keys, old_slots, new_slots);
    ERROR_lprintf("RT_HASH: Table before rehashing:\n");
    print_statistics(t, RT_HASH_output_syslog, RT_HASH_output_slots);
  }
  // A regrowth only makes lookups faster: when the storage refuses the new slots, the table
  // stays as it was, slower but whole, and the change that earned the regrowth stands. The
  // refusal is not passed on, and the growth is earned afresh before it is tried again.
  RT_HASH_node_s** slots = nullptr;
  try {
    slots = static_cast<RT_HASH_node_s**>(
        SM_calloc_in_area(t->area, size_t(new_slots), sizeof(RT_HASH_node_s*)));
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_quiet);
    ex.doDefaultEndAction(ERROR_recover_quiet);
  }
  // Null covers both ways of being refused, a null return and a raised exception. Nothing in the
  // table has changed yet, so resetting the counter is all that is needed.
  if (slots == nullptr) {
    t->variance_exceeded = 0;
    return;
  }
  // While this is set check_growth returns at once, so one growth cannot start inside another.
  t->rehashing = 1;
  RT_HASH_node_s** old = t->slots;
  t->slots = slots;
  t->n_slots = new_slots;
  t->total_comparisons = t->total_accesses = t->variance_exceeded = 0;
  const int keys = t->n_keys;
  t->n_keys = 0;
  t->walk_node = nullptr;
  t->walk_slot = 0;
  // The entries move as they are, slot by slot and each chain from its head, to the head of
  // their new chains: the order a re-add of each would give, without copying any of them.
  for (int s = 0; s < old_slots; ++s) {
    RT_HASH_node_s* n = old[s];
    while (n != nullptr) {
      // Read first, because the next lines overwrite the link when the node joins its new chain.
      RT_HASH_node_s* next = n->next;
      const int slot = slot_of(t->key_type, key_of(t, n), new_slots);
      n->next = t->slots[slot];
      t->slots[slot] = n;
      t->n_keys++;
      n = next;
    }
  }
  // Every entry must have been relinked before the old array goes, since that array is the only
  // other way to reach them.
  if (t->n_keys != keys) ERROR_internal(source, __LINE__, "process_in_table called with bad input");
  // Frees just the array; the nodes now hang from the new slots.
  SM_free(old);
  t->times_rehashed++;
  t->total_comparisons = t->total_accesses = t->variance_exceeded = 0;
  t->rehashing = 0;
}

// Decides after an operation whether chains have become too long. It runs last in its callers
// because a regrowth makes their slot numbers stale.
void check_growth(RT_HASH_table_s* t) {
  if (t->rehashing != 0 || t->total_accesses == 0) return;
  // Below 10 percent load, long chains come from colliding keys rather than from too few slots,
  // and doubling would spend memory for little. The product is taken in 64 bits because n_keys *
  // 100 can exceed an int.
  if (int64_t(t->n_keys) * 100 / t->n_slots < 10) return;
  // The average is truncated: with 2 desired comparisons the limit is 6, so an average of 6.9
  // still passes and 7 is the first that counts.
  if (t->total_comparisons / t->total_accesses <= 3 * int64_t(t->desired_comparisons)) return;
  // The count is not reset by a good check in between, so the costly checks need not be
  // consecutive. Only regrow sets it back.
  if (++t->variance_exceeded <= growth_patience) return;
  // A regrowth moves every entry and resets the walk position: a walk under way would miss
  // entries or see some twice. Lookups may come between its steps, so the growth they earn
  // waits until the walk is over; the counter keeps it due until then.
  if (t->iterating > 0 || t->stepping != 0) return;
  // Only completed growths count toward the limit; one that the storage refused leaves
  // times_rehashed alone.
  if (t->times_rehashed < max_rehash) {
    regrow(t);
    return;
  }
  const int times = t->times_rehashed;
  // Raised even though nothing was rehashed, so that the note below appears once: the first pass
  // sees 100 and later ones see 101 or more. It comes before the error, which would otherwise
  // leave the count unchanged.
  if (t->times_rehashed < INT_MAX) t->times_rehashed++;
  if (MACH__checking_level > 0)
    ERROR_internal(source, __LINE__, "RT_HASH: rehashing a table %d times. Maximum allowed: %d",
                   times + 1, max_rehash);
  if (times == max_rehash)
    ERROR_note(source, __LINE__, "RT_HASH: rehashing a table %d times. Maximum allowed: %d",
               times + 1, max_rehash);
}

// ---- Insertion and removal ----

[[noreturn]] void raise_key_error(const RT_HASH_table_s* t, int code, const char* operation,
                                  const void* key) {
  // Codes other than the existing-key one read as a missing key, so a new code needs its own
  // wording here. The cases have no break because ERROR_raise does not come back.
  const char* condition = code == RT_HASH_err_existing_key ? "existing key" : "missing key";
  switch (t->key_type) {
    case RT_HASH_key_string:
      ERROR_raise(source, __LINE__, code, "Asked to %s for %s %s", operation, condition,
                  static_cast<const char*>(key));
    case RT_HASH_key_int:
      ERROR_raise(source, __LINE__, code, "Asked to %s for %s %d", operation, condition,
                  get_i32(key));
    case RT_HASH_key_3float:
      ERROR_raise(source, __LINE__, code, "Asked to %s for %s (%f,%f,%f)", operation, condition,
                  double(get_float(key, 0)), double(get_float(key, 1)), double(get_float(key, 2)));
    case RT_HASH_key_3double:
      ERROR_raise(source, __LINE__, code, "Asked to %s for %s (%g,%g,%g)", operation, condition,
                  get_double(key, 0), get_double(key, 1), get_double(key, 2));
    case RT_HASH_key_pointer:
      ERROR_raise(source, __LINE__, code, "Asked to %s for %s 0x%" PRIxPTR, operation, condition,
                  address(get_pointer(key)));
    case RT_HASH_key_tag:
      ERROR_raise(source, __LINE__, code, "Asked to %s for %s %u", operation, condition,
                  get_u32(key, 0));
    case RT_HASH_key_4tags:
      ERROR_raise(source, __LINE__, code, "Asked to %s for %s (%u,%u,%u,%u)", operation, condition,
                  get_u32(key, 0), get_u32(key, 1), get_u32(key, 2), get_u32(key, 3));
    default:
      ERROR_internal(source, __LINE__, "Invalid key type: %d", t->key_type);
  }
}

// Does not look for duplicates: the caller must have had a miss from lookup, and the slot must
// come from that same lookup. With 8-byte pointers, int data and the key "abc", the block is 8 + 4
// + 4 = 16 bytes.
void insert(RT_HASH_table_s* t, int slot, const void* key, size_t key_bytes, const void* data) {
  auto* n = static_cast<RT_HASH_node_s*>(
      SM_alloc_in_area(t->area, sizeof(RT_HASH_node_s) + size_t(t->data_size) + key_bytes));
  // Checked before the table is touched, so a refused entry leaves the chains and counts as they
  // were.
  if (n == nullptr)
    ERROR_raise(source, __LINE__, RT_HASH_err_cannot_create, "RT_HASH can not create hash table");
  if (data != nullptr)
    std::memcpy(data_of(n), data, size_t(t->data_size));
  else
    std::memset(data_of(n), 0, size_t(t->data_size));
  std::memcpy(key_of(t, n), key, key_bytes);
  n->next = t->slots[slot];
  t->slots[slot] = n;
  t->n_keys++;
  // RT_HASH_iterate_table compares this counter to notice entries added or removed under its walk.
  t->changes++;
}

// Writes in place and leaves the changes counter alone, so an iteration callback may replace the
// data of keys in the table it is walking. Null data means zero bytes.
void set_data(const RT_HASH_table_s* t, RT_HASH_node_s* n, const void* data) {
  if (data != nullptr)
    std::memcpy(data_of(n), data, size_t(t->data_size));
  else
    std::memset(data_of(n), 0, size_t(t->data_size));
}

// Needs a hit from lookup with no change to the table since, because it relinks through
// f.previous.
void remove(RT_HASH_table_s* t, const Found& f) {
  // Runs while the entry is still linked and readable. The pointers passed lead into the node and
  // are dead once it is freed below, and the callback must not change this table, or f would go
  // stale.
  if (t->entry_callback != nullptr)
    t->entry_callback(t, key_of(t, f.node), data_of(f.node), t->user_data);
  if (f.previous != nullptr)
    f.previous->next = f.node->next;
  else
    t->slots[f.slot] = f.node->next;
  // A walk that stands on this entry goes on from the one before it, or from the start of
  // its slot, instead of from freed memory.
  if (t->walk_node == f.node) {
    t->walk_node = f.previous;
    // RT_HASH_get_next starts looking one slot after walk_slot. If the head of slot 5 goes,
    // walk_slot becomes 4 and the walk resumes with whatever now heads slot 5.
    if (f.previous == nullptr) t->walk_slot = f.slot - 1;
  }
  SM_free(f.node);
  t->n_keys--;
  t->changes++;
}

// ---- Tables ----

RT_HASH_table_s* create(int area_of_table, int key_type, int data_type,
                        RT_HASH_compare_fn_t compare, RT_HASH_entry_fn_t entry_callback,
                        void* user_data, int expected_keys, int desired_comparisons,
                        bool own_area) {
  if (!running())
    ERROR_raise(source, __LINE__, RT_HASH_err_not_initialised,
                "RT_HASH has not been initialized. Need to call RT_HASH_init_module");
  // Checked at every level: a kind out of range would index the size tables, and a count of
  // comparisons below 1 would divide by zero.
  if (key_type < 0 || key_type > n_kinds)
    ERROR_internal(source, __LINE__, "Invalid key type: %d ", key_type);
  if (data_type < 0 || data_type > n_kinds)
    ERROR_internal(source, __LINE__, "Invalid data type: %d ", data_type);
  if (expected_keys < 1)
    ERROR_internal(source, __LINE__, "Invalid number of keys: %d ", expected_keys);
  if (desired_comparisons < 1)
    ERROR_internal(source, __LINE__, "Invalid number of comp: %d ", desired_comparisons);
  // Kind 7 gets through the range checks above, yet it would read one past the seven entries of
  // the size tables.
  if (key_type == n_kinds) ERROR_internal(source, __LINE__, "Bad key type %d", key_type);
  if (data_type == n_kinds) ERROR_internal(source, __LINE__, "Bad data type %d", data_type);

  // In 64 bits: INT_MAX keys with one comparison is one slot more than an int holds. A slot
  // array the storage manager could never serve is refused before anything is taken.
  const int64_t wanted_slots = int64_t(expected_keys) / desired_comparisons + 1;
  if (wanted_slots * int64_t(sizeof(RT_HASH_node_s*)) >= int64_t(SM__MAX_REQUEST))
    ERROR_raise(source, __LINE__, RT_HASH_err_cannot_create,
                "RT_HASH can not create hash table of %lld slots", (long long)wanted_slots);
  // Aims at desired_comparisons keys per slot: 100 keys at 4 comparisons give 100 / 4 + 1 = 26
  // slots. The added 1 keeps a table with few keys from having no slots.
  const int n_slots = int(wanted_slots);
  int area = area_of_table;
  if (own_area) {
    area = SM_create_area("RT_HASH_TABLE", 1048576);
    if (area < 0)
      ERROR_raise(source, __LINE__, RT_HASH_err_cannot_create, "RT_HASH can not create hash table");
  }
  RT_HASH_table_s* t = nullptr;
  RT_HASH_node_s** slots = nullptr;
  TableLink* link = nullptr;
  // What was taken goes back when a later piece is refused, whether the storage manager's
  // handler returned or raised.
  auto give_back = [&] {
    // An own area takes the header and slots with it, so they are freed one by one only in the
    // shared area. The link is the last piece taken, so there is never one to give back.
    if (own_area) {
      SM_free_area(area);
    } else {
      SM_free(slots);
      SM_free(t);
    }
  };
  try {
    t = static_cast<RT_HASH_table_s*>(SM_calloc_in_area(area, 1, sizeof(RT_HASH_table_s)));
    if (t != nullptr)
      slots = static_cast<RT_HASH_node_s**>(
          SM_calloc_in_area(area, size_t(n_slots), sizeof(RT_HASH_node_s*)));
    if (slots != nullptr)
      link = static_cast<TableLink*>(SM_alloc_in_area(rt_area, sizeof(TableLink)));
  } catch (...) {
    give_back();
    throw;
  }
  // Each piece is requested only if the one before it was granted, so this single test covers all
  // three.
  if (link == nullptr) {
    give_back();
    ERROR_raise(source, __LINE__, RT_HASH_err_cannot_create, "RT_HASH can not create hash table");
  }
  // The header came zeroed, so the counters, the walk node and the flags not set here start at 0.
  t->key_type = key_type;
  t->key_size = key_sizes[key_type];
  t->data_type = data_type;
  t->data_size = data_sizes[data_type];
  t->compare = compare;
  t->entry_callback = entry_callback;
  t->user_data = user_data;
  t->desired_comparisons = desired_comparisons;
  t->n_slots = n_slots;
  t->slots = slots;
  // One before the first slot, so that a walk begins its search at slot 0.
  t->walk_slot = -1;
  t->double_precision = 14;
  t->area = area;
  link->table = t;
  link->newer = nullptr;
  link->older = newest_table;
  if (newest_table != nullptr) newest_table->newer = link;
  newest_table = link;
  return t;
}

// The table's place in the module's list; 1470002 for a table that is not live.
TableLink* link_of(const RT_HASH_table_s* t) {
  // Compares addresses without reading through t, so a null pointer or a table no longer listed
  // ends in the error instead of a read of freed memory. The cost grows with the number of live
  // tables.
  if (running())
    for (TableLink* l = newest_table; l != nullptr; l = l->older)
      if (l->table == t) return l;
  ERROR_raise(source, __LINE__, RT_HASH_err_cannot_delete, "RT_HASH can not delete hash table");
}

// Frees the link but not the table, so the caller must still release the table itself.
void unlink_table(TableLink* l) {
  if (l->newer != nullptr)
    l->newer->older = l->older;
  else
    newest_table = l->older;
  if (l->older != nullptr) l->older->newer = l->newer;
  SM_free(l);
}

// Hands each entry to the callback before any is freed. The loop reads n->next after the call, so
// the callback must not remove entries.
void call_entry_callbacks(RT_HASH_table_s* t) {
  if (t->entry_callback == nullptr) return;
  for (int s = 0; s < t->n_slots; ++s)
    for (RT_HASH_node_s* n = t->slots[s]; n != nullptr; n = n->next)
      t->entry_callback(t, key_of(t, n), data_of(n), t->user_data);
}

// Releases a table block by block, which the shared area requires because other tables live there.
// The header goes last, since it holds the slot pointer.
void free_blocks(RT_HASH_table_s* t) {
  for (int s = 0; s < t->n_slots; ++s) {
    RT_HASH_node_s* n = t->slots[s];
    while (n != nullptr) {
      RT_HASH_node_s* next = n->next;
      SM_free(n);
      n = next;
    }
  }
  SM_free(t->slots);
  SM_free(t);
}

// Frees a block of the table's area when a walk ends, raised or not.
struct AreaBlock {
  // Setting this to null hands the block over: the destructor then leaves it alone, as
  // RT_HASH_ask_3d_ball relies on.
  void* p = nullptr;
  ~AreaBlock() {
    if (p != nullptr) SM_free(p);
  }
};

// ---- Reports ----

void out(int where, const char* format, ...) __attribute__((format(printf, 2, 3)));
void out(int where, const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (where == RT_HASH_output_stdout) {
    std::vprintf(format, args);
  } else {
    char text[1024];
    STR__vsnprintf_quiet(text, sizeof text, format, args);
    // The text goes through "%s" because it may contain a percent sign from a string key, which
    // must not be read as a format.
    ERROR_lprintf("%s", text);
  }
  va_end(args);
}

// Leaves the line open for print_data to finish. Tags print as signed here but as unsigned in
// raise_key_error, so tag 4294967295 shows as -1 in a listing.
void print_key(int where, const RT_HASH_table_s* t, const void* key) {
  switch (t->key_type) {
    case RT_HASH_key_string:
      out(where, "Key = %s, ", static_cast<const char*>(key));
      break;
    case RT_HASH_key_int:
    case RT_HASH_key_tag:
      out(where, "Key = %d, ", get_i32(key));
      break;
    case RT_HASH_key_3float:
      out(where, "Key = (%f,%f,%f), ", double(get_float(key, 0)), double(get_float(key, 1)),
          double(get_float(key, 2)));
      break;
    case RT_HASH_key_3double:
      out(where, "Key = (%g,%g,%g), ", get_double(key, 0), get_double(key, 1), get_double(key, 2));
      break;
    case RT_HASH_key_pointer:
      out(where, "Key = 0x%" PRIxPTR ", ", address(get_pointer(key)));
      break;
    case RT_HASH_key_4tags:
      out(where, "Key = (%d,%d,%d,%d), ", int(get_u32(key, 0)), int(get_u32(key, 1)),
          int(get_u32(key, 2)), int(get_u32(key, 3)));
      break;
    default:
      out(where, "Key has INVALID TYPE: %d, ", t->key_type);
      break;
  }
}

void print_data(int where, const RT_HASH_table_s* t, const void* data) {
  switch (t->data_type) {
    case RT_HASH_data_int:
      out(where, " Data = %d\n", get_i32(data));
      break;
    case RT_HASH_data_unsigned:
      out(where, " Data = %u\n", get_u32(data, 0));
      break;
    case RT_HASH_data_double:
      out(where, "Data = %f\n", get_double(data, 0));
      break;
    case RT_HASH_data_float:
      out(where, "Data = %f\n", double(get_float(data, 0)));
      break;
    case RT_HASH_data_pointer:
      out(where, "Data = 0x%" PRIxPTR "\n", address(get_pointer(data)));
      break;
    case RT_HASH_data_3float:
      out(where, "Data = (%f,%f,%f)\n", double(get_float(data, 0)), double(get_float(data, 1)),
          double(get_float(data, 2)));
      break;
    case RT_HASH_data_3double:
      out(where, "Data = (%g,%g,%g)\n", get_double(data, 0), get_double(data, 1),
          get_double(data, 2));
      break;
    default:
      out(where, "Data has INVALID TYPE: %d\n", t->data_type);
      break;
  }
}

void print_statistics(const RT_HASH_table_s* t, int where, int quantity) {
  out(where, "Table resides at 0x%" PRIxPTR "\n", address(t));
  out(where, "Key type = %d, key size = %d\n", t->key_type, t->key_size);
  out(where, "Data type = %d, data size = %d\n", t->data_type, t->data_size);
  out(where, "Desired comparisons = %d\n", t->desired_comparisons);
  out(where, "Total comparisons = %d\n", t->total_comparisons);
  out(where, "Total accesses = %d\n", t->total_accesses);
  // The average is skipped before the first access, where it would divide by zero. It is an
  // integer, so 7 comparisons over 2 accesses print as 3.
  if (t->total_accesses != 0)
    out(where, "Average comparisons = %d\n", t->total_comparisons / t->total_accesses);
  out(where, "Number of times variance exceeded = %d\n", t->variance_exceeded);
  out(where, "Number of slots = %d\n", t->n_slots);
  out(where, "Number of active keys = %d\n", t->n_keys);
  out(where, "Rehashing ? %d\n", t->rehashing);
  out(where, "Times rehashed = %d\n", t->times_rehashed);
  out(where, "Last slot returned in 'get_next' = %d\n", t->walk_slot);
  out(where, "Last slot node in 'get_next' = 0x%" PRIxPTR "\n", address(t->walk_node));
  out(where, "Double precision = %d\n", t->double_precision);
  // The header fields cost the same for any table. What follows walks all chains, so its time
  // grows with the slots and keys.
  if (quantity == RT_HASH_output_summary) return;
  int active = 0;
  int longest = 0;
  for (int s = 0; s < t->n_slots; ++s) {
    int chain = 0;
    for (RT_HASH_node_s* n = t->slots[s]; n != nullptr; n = n->next) ++chain;
    if (chain == 0) continue;
    out(where, "Slot %d has %d keys\n", s, chain);
    ++active;
    if (chain > longest) longest = chain;
  }
  // The average is truncated too: 10 keys over 4 active slots print as 2, and an empty table
  // prints 0.
  out(where,
      "Number of slots = %d, Number of active slots = %d\nLongest chain = %d, Average chain over "
      "active slots = %d\n",
      t->n_slots, active, longest, active == 0 ? 0 : t->n_keys / active);
  // Relies on the order of the quantities: the entries level must be greater than the slots level
  // for a slots report to stop here.
  if (quantity < RT_HASH_output_entries) return;
  for (int s = 0; s < t->n_slots; ++s)
    for (RT_HASH_node_s* n = t->slots[s]; n != nullptr; n = n->next) {
      print_key(where, t, key_of(t, n));
      print_data(where, t, data_of(n));
    }
}

}  // namespace

extern "C" {

// Calling it again within the same run does nothing, so existing tables survive.
void RT_HASH_init_module(void) {
  if (running()) return;
  // Held in a local until it is known to be good, so a refused area leaves the module state
  // untouched.
  const int area = SM_create_area("RT_HASH_AREA", 1024);
  if (area < 0)
    ERROR_raise(source, __LINE__, RT_HASH_err_cannot_create, "RT_HASH can not create hash table");
  // A new run of the storage manager took the old area, its tables and the decoder ranges.
  rt_area = area;
  newest_table = nullptr;
  ERROR_unregister_decoder_fn(RT_HASH_error_base, RT_HASH_error_count);
  ERROR_register_decoder_fn(RT_HASH_error_base, RT_HASH_error_count, ERROR_decode_in_table,
                            messages);
  eff_key_shift = 16;
  started = true;
  // Ties the module to the storage manager's current run; running() is true only while this hold
  // is current.
  area_hold.take();
  if (hash_debug()) {
    ERROR_lprintf("RT_HASH: MaxEffKeyMask is: %lx\n", eff_key_mask);
    ERROR_lprintf("RT_HASH: MaxEffKeyShift is: %d\n", eff_key_shift);
  }
}

RT_HASH_table_s* RT_HASH_create_table(RT_HASH_key_t key_type, RT_HASH_data_t data_type,
                                      RT_HASH_compare_fn_t compare,
                                      RT_HASH_entry_fn_t entry_callback, void* user_data,
                                      int expected_keys, int desired_comparisons) {
  return create(rt_area, key_type, data_type, compare, entry_callback, user_data, expected_keys,
                desired_comparisons, false);
}

// Gives the table an area of its own, so that RT_HASH_delete_table_area can release it in one
// call. The -1 is a placeholder that create replaces.
RT_HASH_table_s* RT_HASH_create_table_area(RT_HASH_key_t key_type, RT_HASH_data_t data_type,
                                           RT_HASH_compare_fn_t compare,
                                           RT_HASH_entry_fn_t entry_callback, void* user_data,
                                           int expected_keys, int desired_comparisons) {
  return create(-1, key_type, data_type, compare, entry_callback, user_data, expected_keys,
                desired_comparisons, true);
}

void RT_HASH_delete_table(RT_HASH_table_s* table) {
  TableLink* l = link_of(table);
  // The callbacks see a table that is still whole and listed. If one of them raises, nothing has
  // been freed and the table can still be deleted.
  call_entry_callbacks(table);
  unlink_table(l);
  free_blocks(table);
}

// Freeing the area drops the entries, slots and header together without visiting the chains. The
// link lives in the shared area, which is why unlink_table still has to free it.
void RT_HASH_delete_table_area(RT_HASH_table_s* table) {
  TableLink* l = link_of(table);
  call_entry_callbacks(table);
  unlink_table(l);
  // A table made in the shared area has no area of its own: freeing that one would take
  // every other table with it.
  if (table->area == rt_area)
    free_blocks(table);
  else
    SM_free_area(table->area);
}

// An existing key raises before anything is stored; only the access counters have moved by then.
void RT_HASH_add_key(RT_HASH_table_s* table, const void* key, const void* data) {
  const size_t bytes = key_length(table, key);
  const Found f = lookup(table, key);
  if (f.node != nullptr) raise_key_error(table, RT_HASH_err_existing_key, "add key", key);
  insert(table, f.slot, key, bytes, data);
  check_growth(table);
}

void RT_HASH_add_key_quietly(RT_HASH_table_s* table, const void* key, const void* data) {
  const size_t bytes = key_length(table, key);
  const Found f = lookup(table, key);
  if (f.node != nullptr) {
    if (hash_debug()) ERROR_lprintf("RT_HASH asked to quietly add existing key.\n");
    // The stored key stays as it was first added and only the data is replaced. This matters where
    // the comparator or the point tolerance calls differing keys equal.
    set_data(table, f.node, data);
  } else {
    insert(table, f.slot, key, bytes, data);
  }
  check_growth(table);
}

void RT_HASH_change_data(RT_HASH_table_s* table, const void* key, const void* data) {
  // Called only for its checks: the length is not needed, but a null table, a null key or an
  // overlong string must be stopped before lookup.
  key_length(table, key);
  const Found f = lookup(table, key);
  if (f.node == nullptr) raise_key_error(table, RT_HASH_err_missing_key, "change data", key);
  set_data(table, f.node, data);
  check_growth(table);
}

void RT_HASH_delete_key(RT_HASH_table_s* table, const void* key) {
  key_length(table, key);
  const Found f = lookup(table, key);
  if (f.node == nullptr) raise_key_error(table, RT_HASH_err_missing_key, "delete key", key);
  remove(table, f);
  // Deleting can lead to a growth as well, since the lookup above added to the comparison counts.
  check_growth(table);
}

void RT_HASH_delete_key_quietly(RT_HASH_table_s* table, const void* key) {
  key_length(table, key);
  const Found f = lookup(table, key);
  if (f.node == nullptr) {
    if (hash_debug()) ERROR_lprintf("RT_HASH asked to quietly delete a missing key.\n");
    // A miss leaves without a growth check, but its comparisons are in the counters and weigh on
    // the next one.
    return;
  }
  remove(table, f);
  check_growth(table);
}

// Returns 1 on a hit and 0 on a miss, and leaves data_out untouched on a miss. data_out must have
// room for the table's data_size. A find updates the counters and can even regrow the table, so it
// is not a read-only operation.
int RT_HASH_find_key(RT_HASH_table_s* table, const void* key, void* data_out) {
  key_length(table, key);
  const Found f = lookup(table, key);
  if (f.node != nullptr && data_out != nullptr)
    std::memcpy(data_out, data_of(f.node), size_t(table->data_size));
  check_growth(table);
  // The node pointer is still good here, because a regrowth relinks nodes without moving them in
  // memory.
  return f.node != nullptr ? 1 : 0;
}

// A longer buffer is accepted and only a shorter one is refused: data of three doubles needs a
// length of at least 24.
int RT_HASH_find_key_check_data_len(RT_HASH_table_s* table, const void* key, void* data_out,
                                    int length) {
  check_table(table);
  if (length < table->data_size)
    ERROR_raise(source, __LINE__, RT_HASH_err_data_length,
                "Caller expected length = %d, Function needs length = %d", length,
                table->data_size);
  return RT_HASH_find_key(table, key, data_out);
}

int RT_HASH_is_key_present(RT_HASH_table_s* table, const void* key) {
  return RT_HASH_find_key(table, key, nullptr);
}

// Visits entries in slot order and passes copies, so writing to the key or data in the callback
// does not reach the table. The callback returns 1 to go on, and anything else ends the walk.
void RT_HASH_iterate_table(RT_HASH_table_s* table, RT_HASH_iterate_fn_t callback, void* user) {
  check_table(table);
  if (callback == nullptr) return;
  // Aligned so that the callback can read doubles or pointers straight from the buffers, which the
  // packed node does not allow.
  alignas(8) char key[string_key_bytes];
  alignas(8) char data[largest_data];
  const unsigned changes = table->changes;
  // Lowers the count on every way out, including a raise from the callback. It is a count and not
  // a flag because a callback may start another iteration of the same table.
  struct Iterating {
    RT_HASH_table_s* t;
    ~Iterating() { t->iterating--; }
  } iterating{table};
  table->iterating++;
  for (int s = 0; s < table->n_slots; ++s)
    for (RT_HASH_node_s* n = table->slots[s]; n != nullptr; n = n->next) {
      std::memcpy(key, key_of(table, n), key_length(table, key_of(table, n)));
      std::memcpy(data, data_of(n), size_t(table->data_size));
      // Leaving comes before the check for changes, so a callback may add or delete a key if it
      // then stops the walk by returning something other than 1.
      if (callback(table, key, data, user) != 1) return;
      // The chain under the walk may have lost the entry it stands on.
      if (table->changes != changes)
        ERROR_internal(source, __LINE__, "RT_HASH table changed during iteration");
    }
}

// Sorts copies of all entries and calls back from those, so unlike RT_HASH_iterate_table it
// tolerates a callback that adds or deletes keys. Such changes do not show in the walk under way.
void RT_HASH_iterate_sorted_table(RT_HASH_table_s* table, RT_HASH_iterate_fn_t callback,
                                  void* user) {
  check_table(table);
  if (table->compare == nullptr)
    ERROR_raise(source, __LINE__, RT_HASH_err_no_comparator,
                "Asked to sort and iterate with no comparator present.");
  if (callback == nullptr || table->n_keys == 0) return;
  AreaBlock records;
  const size_t count = size_t(table->n_keys);
  // Each entry takes a full 280 bytes whatever its kinds, so 1000 keys need 280000 bytes for the
  // length of the walk.
  records.p = SM_alloc_in_area(table->area, count * record_bytes);
  if (records.p == nullptr) return;
  char* r = static_cast<char*>(records.p);
  // Keys and data are often shorter than their parts of the record; the bytes left over are zero
  // rather than undefined.
  std::memset(r, 0, count * record_bytes);
  size_t i = 0;
  for (int s = 0; s < table->n_slots; ++s)
    for (RT_HASH_node_s* n = table->slots[s]; n != nullptr && i < count; n = n->next, ++i) {
      std::memcpy(r + i * record_bytes, key_of(table, n), key_length(table, key_of(table, n)));
      std::memcpy(r + i * record_bytes + string_key_bytes, data_of(n), size_t(table->data_size));
    }
  // The key stands at the start of a record, so the comparator receives key pointers, just as it
  // does from keys_equal. Records it calls equal come in no defined order.
  std::qsort(r, i, record_bytes, table->compare);
  for (size_t k = 0; k < i; ++k) {
    // 280 and 256 are both multiples of 8, so the key and data parts are as well aligned for
    // doubles as the block itself.
    char* rec = r + k * record_bytes;
    if (callback(table, rec, rec + string_key_bytes, user) != 1) break;
  }
}

void RT_HASH_rewind_table(RT_HASH_table_s* table) {
  check_table(table);
  table->walk_node = nullptr;
  table->walk_slot = -1;
  // Holds back growth until RT_HASH_get_next reports the end. A walk abandoned halfway keeps it
  // held back, so callers should step to the end.
  table->stepping = 1;
}

// Steps from the last entry returned, kept in the table, so a table has one such walk at a time.
// Either output may be null; key_out needs 256 bytes for string keys.
void RT_HASH_get_next(RT_HASH_table_s* table, void* key_out, void* data_out, int* end) {
  check_table(table);
  RT_HASH_node_s* n = table->walk_node != nullptr ? table->walk_node->next : nullptr;
  int slot = table->walk_slot;
  if (n == nullptr) {
    // The current chain is used up, so the search goes on after its slot. An entry added meanwhile
    // to the head of this chain or to an earlier slot is not seen.
    for (slot = table->walk_slot + 1; slot < table->n_slots; ++slot)
      if (table->slots[slot] != nullptr) break;
    if (slot >= table->n_slots) {
      // The key and data outputs are left alone at the end. The position stays too, so calling
      // again reports the end again unless later slots have gained entries.
      if (end != nullptr) *end = 1;
      table->stepping = 0;
      return;
    }
    n = table->slots[slot];
  }
  if (key_out != nullptr)
    std::memcpy(key_out, key_of(table, n), key_length(table, key_of(table, n)));
  if (data_out != nullptr) std::memcpy(data_out, data_of(n), size_t(table->data_size));
  if (end != nullptr) *end = 0;
  table->walk_node = n;
  table->walk_slot = slot;
  table->stepping = 1;
}

RT_HASH_key_t RT_HASH_ask_key_type(const RT_HASH_table_s* table) {
  check_table(table);
  return RT_HASH_key_t(table->key_type);
}

RT_HASH_data_t RT_HASH_ask_data_type(const RT_HASH_table_s* table) {
  check_table(table);
  return RT_HASH_data_t(table->data_type);
}

int RT_HASH_ask_number_of_keys(const RT_HASH_table_s* table) {
  check_table(table);
  return table->n_keys;
}

// Tests every entry, since hashing says nothing about nearness. The points come back as
// consecutive x, y, z triples in a block from the shared area that the caller then owns, or as 0
// and null when none lie in the ball.
void RT_HASH_ask_3d_ball(RT_HASH_table_s* table, double radius, const double centre[3], int* count,
                         double** points) {
  check_table(table);
  if (count == nullptr || points == nullptr || centre == nullptr)
    ERROR_internal(source, __LINE__, "process_in_table called with bad input");
  *count = 0;
  *points = nullptr;
  // Comes before the kind check, so an empty table of any key kind gives zero points rather than
  // an error.
  if (table->n_keys == 0) return;
  if (table->key_type != RT_HASH_key_3double)
    ERROR_raise(source, __LINE__, RT_HASH_err_not_3d_keys,
                "RT_HASH_ask_3d_ball called on invalid table type: %d", table->key_type);
  AreaBlock found;
  int used = 0;
  int capacity = 0;
  // A quarter of the keys, rounded up, so at most four enlargements are needed: 10 keys give a
  // step of 3 and capacities of 3, 6, 9 and 12. It is at least 1, as the table is not empty here.
  const int step = (table->n_keys + 3) / 4;
  for (int s = 0; s < table->n_slots; ++s)
    for (RT_HASH_node_s* n = table->slots[s]; n != nullptr; n = n->next) {
      const char* key = key_of(table, n);
      double d2 = 0.0;
      for (int i = 0; i < 3; ++i) {
        const double d = get_double(key, i) - centre[i];
        d2 += d * d;
      }
      // Points exactly on the surface are included. Written as a negated test so that a NaN
      // distance or radius is skipped; a plain greater-than would let it in.
      if (!(std::sqrt(d2) <= radius)) continue;
      if (used == capacity) {
        capacity += step;
        void* grown = SM_realloc_in_area(rt_area, found.p, size_t(capacity) * 3 * sizeof(double));
        // The outputs still hold 0 and null here, because they are set only after the full search.
        // The caller never sees a partial result.
        if (grown == nullptr) return;
        found.p = grown;
      }
      std::memcpy(static_cast<double*>(found.p) + 3 * used, key, 3 * sizeof(double));
      ++used;
    }
  *count = used;
  *points = static_cast<double*>(found.p);
  // Ownership has passed to the caller, so the destructor must not free the block.
  found.p = nullptr;
}

// The return value is the same for every table that passes the null check; it does not come from
// examining the chains.
int RT_HASH_print_statistics(const RT_HASH_table_s* table, RT_HASH_output_t where,
                             RT_HASH_output_qty_t quantity) {
  check_table(table);
  if (where != RT_HASH_output_stdout && where != RT_HASH_output_syslog)
    ERROR_internal(source, __LINE__, "RT_HASH_print_statistics passed bad where %d", int(where));
  print_statistics(table, where, quantity);
  if (where == RT_HASH_output_stdout) std::fflush(stdout);
  return RT_HASH_err_valid_table;
}

int RT_HASH_print_all_statistics(RT_HASH_output_t where, RT_HASH_output_qty_t quantity) {
  if (where != RT_HASH_output_stdout && where != RT_HASH_output_syslog)
    ERROR_internal(source, __LINE__, "RT_HASH_print_all_statistics passed bad where %d",
                   int(where));
  out(where, "\n\n-------------------RT_HASH--------------------------\n");
  out(where, "RT_HASH statistics for all currently defined tables.\n");
  out(where, "MaxEffKeyMask is: %lx\n", eff_key_mask);
  out(where, "MaxEffKeyShift is: %d\n", eff_key_shift);
  out(where, "-------------------RT_HASH--------------------------\n");
  // The area number is used only while the module runs. Otherwise the report still prints its
  // heading, with zero bytes and no tables.
  const SM__area_s* a = running() ? SM__ask_area_record(rt_area) : nullptr;
  out(where,
      "\nRT_HASH Storage Manager usage: Maximum bytes in use: %d, Current bytes in use: %d\n",
      a != nullptr ? int(a->max_requested) : 0, a != nullptr ? int(a->requested) : 0);
  int number = 0;
  if (running())
    for (TableLink* l = newest_table; l != nullptr; l = l->older) {
      out(where, "\n\nTable number: %d.\n", ++number);
      if (RT_HASH_print_statistics(l->table, where, quantity) != RT_HASH_err_valid_table) break;
    }
  if (where == RT_HASH_output_stdout) std::fflush(stdout);
  return RT_HASH_err_valid_table;
}

// Gives direct access to the hash with no argument checks: the key must be non-null and of the
// given kind, and a point kind ends in the error for bad key types.
unsigned RT_HASH__effective_key(int key_type, const void* key) {
  return effective_key(key_type, key);
}

// Shows where a key would go in a table of n_slots without needing one. n_slots must be at least
// 1, since point keys are reduced modulo it.
int RT_HASH__slot_of(int key_type, const void* key, int n_slots) {
  return slot_of(key_type, key, n_slots);
}

// The number from an earlier run of the storage manager is not handed out; -1 stands for no area.
int RT_HASH__ask_area(void) { return running() ? rt_area : -1; }

}  // extern "C"
